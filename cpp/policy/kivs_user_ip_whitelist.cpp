/*
 * Turns typed address lists into checked entries, stores them as a deny rule in access_policy and
 * reads them back for one or many users. Text goes through split, then normalize, and the result
 * is what write expects, since write stores entries as given. A rule is found under an id made
 * from the user id, or under an older id made from the username. The reads and the legacy clean-up
 * both test the username inside the stored conditions before they use or delete a rule.
 */
#include "policy/kivs_user_ip_whitelist.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_json_writer.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_statement.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// Built from the numeric id, so a renamed user keeps the same row: user 42 has "USER-IP-ID-42"
// under any username.
QString policyIdFor(qint64 userId)
{
    return QStringLiteral("USER-IP-ID-%1").arg(userId);
}

// Must build the id exactly as the stored legacy rows have it, or they are no longer found.
// Different names can share one id: "a.b" and "a_b" both give "USER-IP-a_b". Callers therefore
// confirm the owner with conditionsForUsername.
QString legacyPolicyId(const QString &username)
{
    QString id = username;
    for (QChar &c : id) {
        const ushort u = c.unicode();
        // Tested by ASCII range, so accented or Chinese letters become "_" too, one for each
        // UTF-16 unit.
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_'
            || u == '-';
        if (!keep)
            c = QLatin1Char('_');
    }
    return QStringLiteral("USER-IP-") + id;
}

// The ownership test of a stored rule: its conditions name exactly this user and carry an
// entry array.
bool conditionsForUsername(const QByteArray &conditionsJson, const QString &username, QJsonArray *entries)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(conditionsJson, &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject c = doc.object();
    const QJsonValue name = c.value(QLatin1String("username"));
    const QJsonValue list = c.value(QLatin1String("sourceIpNotIn"));
    // The name is compared exactly, case included. A missing key yields an undefined value, which
    // fails these type tests like a wrong type does.
    if (!name.isString() || name.toString() != username || !list.isArray())
        return false;
    // Filled only once every test has passed, so a false result leaves the caller's array
    // untouched. Null asks about ownership alone.
    if (entries)
        *entries = list.toArray();
    return true;
}

// Deletes the rule under the username's legacy id only if its conditions name this user. Having
// nothing to delete counts as success.
bool removeMatchingLegacyPolicy(QSqlDatabase db, const QString &corpId, const QString &username, QString *err)
{
    const QString legacyId = legacyPolicyId(username);
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT conditions_json FROM access_policy WHERE corp_id=? AND policy_id=? LIMIT 1"));
    q.addBindValue(corpId);
    q.addBindValue(legacyId);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("ip_whitelist_legacy_lookup_failed:%1").arg(q.lastError().text()));
        return false;
    }
    // A row that names someone else, or cannot be parsed, stays: its id may come from another
    // username that maps to the same text.
    if (!q.next() || !conditionsForUsername(q.value(0).toString().toUtf8(), username, nullptr))
        return true;
    // Ends the select before the delete runs on the same connection, so no read of the table is
    // still open.
    q.finish();
    QSqlQuery d(db);
    d.prepare(QStringLiteral("DELETE FROM access_policy WHERE corp_id=? AND policy_id=?"));
    d.addBindValue(corpId);
    d.addBindValue(legacyId);
    if (!d.exec()) {
        kivsSetErr(err, QStringLiteral("ip_whitelist_legacy_delete_failed:%1").arg(d.lastError().text()));
        return false;
    }
    return true;
}

} // namespace

QStringList KivsUserIpWhitelist::split(const QString &text)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,;\\x{FF0C}\\x{FF1B}]+"));
    return text.split(separators, Qt::SkipEmptyParts);
}

// All or nothing: `out` is set only when every entry passes, and keeps its old content on failure.
// An empty input gives an empty list, which write takes as removal of the rule.
bool KivsUserIpWhitelist::normalize(const QStringList &entries, QStringList *out, QString *err)
{
    static const QRegularExpression wildcardPattern(QStringLiteral("^[0-9A-Fa-f:.*]+$"));
    QStringList kept;
    for (const QString &raw : entries) {
        QString entry = raw.trimmed();
        if (entry.isEmpty())
            continue;
        bool valid = false;
        if (entry.contains(QLatin1Char('*'))) {
            valid = entry.size() <= 64 && wildcardPattern.match(entry).hasMatch();
            // Lower case matches the form QHostAddress gives IPv6 text, so "2001:DB8:*" is kept as
            // "2001:db8:*".
            entry = entry.toLower();
        } else {
            // One whole address; a prefix length or range is no entry, since entries are
            // compared with the source address as text. That text is the address's canonical
            // form, so an entry is kept in it: "2001:0DB8::1" would never meet "2001:db8::1".
            // An IPv4 entry must already be that form: the parser also reads "10.1", "167772161"
            // and octal parts ("192.168.1.010" is 192.168.1.8), and would keep an address other
            // than the one the administrator wrote.
            QHostAddress address;
            valid = !entry.contains(QLatin1Char('/')) && address.setAddress(entry)
                    && (address.protocol() != QAbstractSocket::IPv4Protocol || address.toString() == entry);
            if (valid)
                entry = address.toString();
        }
        if (!valid) {
            kivsSetErr(err, QStringLiteral("bad_ip_whitelist"));
            return false;
        }
        // Compared after conversion, so "2001:DB8::1" and "2001:db8:0::1" count as one entry.
        // Coming before the size check, a repeat never fails a list that already holds 64 entries;
        // a 65th distinct one does.
        if (kept.contains(entry))
            continue;
        if (kept.size() == kMaxEntries) {
            kivsSetErr(err, QStringLiteral("ip_whitelist_too_many_entries"));
            return false;
        }
        kept.append(entry);
    }
    if (out)
        *out = kept;
    if (err)
        err->clear();
    return true;
}

// Returns false if either the rule or the legacy clean-up fails. The rule may already be changed
// by then, so the caller has to roll its transaction back.
bool KivsUserIpWhitelist::write(QSqlDatabase db, qint64 tenantId, const QString &corpId, qint64 userId,
                                const QString &username, const QStringList &entries, QString *err)
{
    if (err)
        err->clear();
    const QString policyId = policyIdFor(userId);
    if (!entries.isEmpty()) {
        QJsonArray list;
        for (const QString &e : entries)
            list.append(e);
        const QString conditions = kivsCompactJsonText(
            QJsonObject{{QStringLiteral("sourceIpNotIn"), list}, {QStringLiteral("username"), username}});
        // One reading for both created_at and updated_at. On a conflict created_at is not in the
        // update list, so the row keeps its first creation time while policy_version goes up by
        // one.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, policy_version, subject_type, subject_key,"
            " action_key, source_ip, timezone, schedule_json, effect, conditions_json, enabled, priority, created_at,"
            " updated_at) VALUES(?,?,?,?,1,'user',?,'*',NULL,'UTC','{}','deny',?,1,10,?,?)"
            " ON CONFLICT(corp_id, policy_id) DO UPDATE SET tenant_id=excluded.tenant_id, name=excluded.name,"
            " subject_type=excluded.subject_type, subject_key=excluded.subject_key, action_key=excluded.action_key,"
            " source_ip=excluded.source_ip, timezone=excluded.timezone, schedule_json=excluded.schedule_json,"
            " effect=excluded.effect, conditions_json=excluded.conditions_json, enabled=excluded.enabled,"
            " priority=excluded.priority, updated_at=excluded.updated_at, policy_version=policy_version+1"));
        // Binds follow the column order, corp before tenant, unlike this method's parameters.
        q.addBindValue(corpId);
        q.addBindValue(tenantId);
        q.addBindValue(policyId);
        q.addBindValue(QStringLiteral("%1 IP 白名单").arg(username));
        q.addBindValue(QString::number(userId));
        q.addBindValue(conditions);
        q.addBindValue(now);
        q.addBindValue(now);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("ip_whitelist_write_failed:%1").arg(q.lastError().text()));
            return false;
        }
    } else {
        // Deleting a rule that does not exist is no error, so clearing an empty list succeeds.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM access_policy WHERE tenant_id=? AND corp_id=? AND policy_id=?"));
        q.addBindValue(tenantId);
        q.addBindValue(corpId);
        q.addBindValue(policyId);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("ip_whitelist_delete_failed:%1").arg(q.lastError().text()));
            return false;
        }
    }
    // Needed after a removal as well: with no rule under the user id, readMany falls back to the
    // legacy one, and the cleared list would come back.
    return removeMatchingLegacyPolicy(db, corpId, username, err);
}

// An empty array means either no rule or a failed read; only `err` tells them apart.
QJsonArray KivsUserIpWhitelist::read(QSqlDatabase db, qint64 tenantId, const QString &corpId, qint64 userId,
                                     const QString &username, QString *err)
{
    return readMany(db, tenantId, corpId, {{userId, username}}, err).value(userId);
}

QHash<qint64, QJsonArray> KivsUserIpWhitelist::readMany(QSqlDatabase db, qint64 tenantId, const QString &corpId,
                                                        const QList<Account> &accounts, QString *err)
{
    if (err)
        err->clear();
    QHash<qint64, QJsonArray> lists;
    if (accounts.isEmpty())
        return lists;
    // Each account's two rule ids, made once: they are listed for the statement and looked up in
    // its rows.
    struct Ids {
        // `own` is the id from the user id, `legacy` the one from the username.
        QString own, legacy;
    };
    QList<Ids> idsOf;
    idsOf.reserve(accounts.size());
    KivsJsonArrayWriter ids;
    for (const Account &a : accounts) {
        // Appended in account order, because the result loop pairs idsOf and accounts by index.
        idsOf.append({policyIdFor(a.userId), legacyPolicyId(a.username)});
        ids.text(idsOf.last().own);
        ids.text(idsOf.last().legacy);
    }
    const QByteArray idList = ids.finish();
    // One text whatever the number of accounts, so the connection keeps the statement prepared.
    // A null corp binds as the empty text, as the Qt reads of the same rules bind it.
    KivsRawStatement q(db, "SELECT policy_id, conditions_json FROM access_policy WHERE tenant_id=? AND corp_id=? AND "
                           "enabled=1 AND policy_id IN (SELECT value FROM json_each(?))");
    q.bind(1, tenantId);
    q.bind(2, corpId.isNull() ? QStringLiteral("") : corpId);
    // json_each turns the one bound array into rows, so two ids for each account need no
    // placeholders of their own.
    q.bind(3, QString::fromUtf8(idList));
    QHash<QString, QByteArray> conditionsById;
    // Read as Qt reads a column (bad sequences replaced), so a stored rule parses as it always has.
    while (q.next())
        conditionsById.insert(q.text(0), q.text(1).toUtf8());
    // The loop ends on a failure as well as after the last row, so partial rows are discarded here
    // instead of passing for missing rules.
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("ip_whitelist_read_failed:%1").arg(q.error()));
        return {};
    }
    q.finish();
    lists.reserve(accounts.size());
    for (qsizetype i = 0; i < accounts.size(); ++i) {
        const Account &a = accounts.at(i);
        // The rule under the user id decides; only without one does a legacy rule under the name.
        QJsonArray entries;
        const auto own = conditionsById.constFind(idsOf.at(i).own);
        if (own != conditionsById.cend()) {
            // Strict, unlike the legacy case below: a rule under the user's own id that names
            // another user or cannot be parsed is an error, not an empty list.
            if (!conditionsForUsername(*own, a.username, &entries)) {
                kivsSetErr(err, QStringLiteral("ip_whitelist_policy_invalid"));
                return {};
            }
        } else {
            // A legacy rule that names someone else is ignored, since its id may be shared between
            // usernames.
            const auto legacy = conditionsById.constFind(idsOf.at(i).legacy);
            if (legacy != conditionsById.cend() && !conditionsForUsername(*legacy, a.username, &entries))
                entries = QJsonArray();
        }
        // Accounts without a rule get an empty array, so a successful read has a key for each user
        // id passed in.
        lists.insert(a.userId, entries);
    }
    return lists;
}
