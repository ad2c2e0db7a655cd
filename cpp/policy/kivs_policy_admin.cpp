// Administration of a tenant's access and rate-limit rules: search, create, update, delete,
// enable or disable, and reorder. Every statement is bound to the caller's tenant.
#include "base/kivs_error.h"
#include "db/kivs_db_like.h"
#include "policy/kivs_policy.h"
#include "policy/kivs_policy_rules.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

using namespace kivspolicy;

namespace {

// Accepts the rule id as "policyId" or, failing that, as "id", so a request may use either name.
QString ruleIdOf(const QJsonObject &item)
{
    return reqString(item, QStringLiteral("policyId"), reqString(item, QStringLiteral("id"), QString()));
}

// The comparison is case-sensitive. The prefix marks rules that this service lists but does not
// update, delete, enable or reorder.
bool isSystemRuleId(const QString &id)
{
    return id.startsWith(QLatin1String(kivsUserIpPolicyPrefix));
}

// Only the subject type "all" may come without a key; a "user" rule with an empty key is refused.
// The rate flag is passed on because validSubjectType judges the type per rule kind.
bool subjectOk(const QString &type, const QString &key, bool rate)
{
    return validSubjectType(type, rate) && (type == QLatin1String("all") || !key.isEmpty());
}

// Keeps "not sent" apart from "sent empty": an absent key becomes a typed NULL for the column,
// while a present one goes through reqString with an empty default.
QVariant textOrNull(const QJsonObject &request, const QString &key)
{
    if (!request.contains(key))
        return QVariant(QMetaType::fromType<QString>());
    return reqString(request, key, QString());
}

// Common head of update, delete and enable: scope, category, rule id, and the system rules.
bool commonHead(const KivsPolicyService &service, const AuthUser &user, const QJsonObject &request,
                qint64 *tenantId, PolicyTable *table, QString *ruleId, QString *err, int *status)
{
    // The corp is required by validateAdminRequest but not handed on, since the callers'
    // statements select by tenant and rule id alone.
    QString corpId;
    if (!service.validateAdminRequest(user, request, &corpId, tenantId, err, status))
        return false;
    // An absent category is passed on as an empty string, and whatever tableForCategory does not
    // accept ends in 400. The table name later placed in the SQL text therefore comes from the
    // resolved PolicyTable and not straight from the request.
    if (!tableForCategory(reqString(request, QStringLiteral("category"), QString()), table)) {
        kivsFail(err, status, QStringLiteral("bad_category"), 400);
        return false;
    }
    *ruleId = ruleIdOf(request);
    if (ruleId->isEmpty()) {
        kivsFail(err, status, QStringLiteral("missing_policy_id"), 400);
        return false;
    }
    // Checked after the id is known to be present and before the caller touches the database, so
    // update, delete and enable all refuse a system rule with 409 whether or not it exists.
    if (isSystemRuleId(*ruleId)) {
        kivsFail(err, status, QStringLiteral("system_policy_readonly"), 409);
        return false;
    }
    return true;
}

// Binds by position, so the list must hold its values in the exact order of the question marks in
// the prepared statement.
void bindAll(QSqlQuery &q, const QVariantList &values)
{
    for (const QVariant &v : values)
        q.addBindValue(v);
}

} // namespace

// Reads every matching rule of the chosen tables into one array and cuts the page from it in
// memory. This way the total and the paging span both rule kinds, at the price of reading all
// matches for each page.
QJsonObject KivsPolicyService::policySrh(const AuthUser &user, const QJsonObject &request, QString *err, int *status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!validateAdminRequest(user, request, &corpId, &tenantId, err, status))
        return {};
    // Pages count from 0. A page may hold 1 to 500 rows, and values outside that are refused
    // rather than clamped.
    const int pageIdx = reqInt(request, QStringLiteral("pageIdx"), 0);
    const int pageRow = reqInt(request, QStringLiteral("pageRow"), 25);
    if (pageIdx < 0)
        return kivsFail(err, status, QStringLiteral("bad_page_idx"), 400);
    if (pageRow < 1 || pageRow > 500)
        return kivsFail(err, status, QStringLiteral("bad_page_row"), 400);
    QList<PolicyTable> tables;
    const QString category = reqString(request, QStringLiteral("category"), QString());
    if (category.isEmpty()) {
        // Without a category both tables are searched, access rules first. The result keeps that
        // order: rows are sorted by priority within each table, not across the two.
        tables << PolicyTable{QStringLiteral("access"), QStringLiteral("access_policy")}
               << PolicyTable{QStringLiteral("rateLimit"), QStringLiteral("rate_limit_policy")};
    } else {
        PolicyTable t;
        if (!tableForCategory(category, &t))
            return kivsFail(err, status, QStringLiteral("bad_category"), 400);
        tables << t;
    }
    const QString kw = reqString(request, QStringLiteral("kw"), QString());
    const QJsonValue enabledValue = request.value(QStringLiteral("enabled"));
    // An absent or null "enabled" means no filter, so both states are listed. Only a real value
    // restricts the search, and false then lists the disabled rules.
    const bool filterEnabled = request.contains(QStringLiteral("enabled")) && !enabledValue.isNull()
        && !enabledValue.isUndefined();
    const bool enabled = reqBool(request, QStringLiteral("enabled"));

    QJsonArray all;
    for (const PolicyTable &t : tables) {
        const bool rate = t.category == QLatin1String("rateLimit");
        // The tenant condition is always the first one, and its value the first bind. Each
        // condition added below must append its values in the same order as its question marks.
        QStringList conditions{QStringLiteral("tenant_id=?")};
        QVariantList binds{tenantId};
        if (!kw.isEmpty()) {
            // The searchable columns differ because the tables do: rate-limit rules have a mode
            // and direction, access rules an effect.
            const QStringList columns = rate ? QStringList{QStringLiteral("policy_id"), QStringLiteral("name"),
                                                           QStringLiteral("mode"), QStringLiteral("direction"),
                                                           QStringLiteral("subject_type")}
                                             : QStringList{QStringLiteral("policy_id"), QStringLiteral("name"),
                                                           QStringLiteral("effect")};
            QStringList alternatives;
            for (const QString &c : columns) {
                // One bind is added per column, so a keyword on an access search binds the same
                // pattern three times and on a rate-limit search five times. The ESCAPE clause
                // names the backslash as the character that makes a wildcard literal.
                alternatives << c + QStringLiteral(" LIKE ? ESCAPE '\\'");
                binds << kivsLikePattern(kw);
            }
            // The parentheses are needed: without them the OR alternatives would escape the tenant
            // condition joined by AND and match other tenants' rules.
            conditions << QLatin1Char('(') + alternatives.join(QStringLiteral(" OR ")) + QLatin1Char(')');
        }
        if (filterEnabled) {
            conditions << QStringLiteral("enabled=?");
            binds << (enabled ? 1 : 0);
        }
        // Both lists begin with the same eight columns, with the literal 'limit' standing in the
        // effect position for rate-limit rules, so policyRow gets one layout for either table. The
        // columns from position 8 on differ and are read by number below; inserting one shifts all
        // later positions.
        const QString columns = rate
            ? QStringLiteral("id, policy_id, name, 'limit', enabled, priority, updated_at, policy_version, direction,"
                             " subject_type, subject_key, metric, limit_value, window_seconds, mode, timezone,"
                             " schedule_json, exception_json")
            : QStringLiteral("id, policy_id, name, effect, enabled, priority, updated_at, policy_version,"
                             " subject_type, subject_key, action_key, source_ip, timezone, schedule_json,"
                             " conditions_json");
        QSqlQuery q(m_db);
        // The rows are read once from first to last, so the driver need not keep earlier ones for
        // going back.
        q.setForwardOnly(true);
        // Only fixed column lists, the table name and fixed condition text are put into the
        // statement. The keyword and the other request values reach it as binds.
        q.prepare(QStringLiteral("SELECT %1 FROM %2 WHERE %3 ORDER BY priority ASC, policy_id ASC, id ASC")
                      .arg(columns, t.table, conditions.join(QStringLiteral(" AND "))));
        bindAll(q, binds);
        if (!q.exec())
            return kivsFail(err, status, QStringLiteral("policy_query_failed:%1").arg(q.lastError().text()), 500);
        while (q.next()) {
            QJsonObject row = policyRow(q, t.category);
            row.insert(QStringLiteral("version"), q.value(7).toLongLong());
            // Adds the fields that only one rule kind has. The stored JSON texts are returned as
            // objects, so a client does not have to parse a string inside the answer.
            if (rate) {
                row.insert(QStringLiteral("direction"), q.value(8).toString());
                row.insert(QStringLiteral("subjectType"), q.value(9).toString());
                row.insert(QStringLiteral("subjectKey"), q.value(10).toString());
                row.insert(QStringLiteral("metric"), q.value(11).toString());
                row.insert(QStringLiteral("limitValue"), q.value(12).toLongLong());
                row.insert(QStringLiteral("windowSeconds"), q.value(13).toLongLong());
                row.insert(QStringLiteral("mode"), q.value(14).toString());
                row.insert(QStringLiteral("timezone"), q.value(15).toString());
                row.insert(QStringLiteral("schedule"), jsonObjectFromText(q.value(16).toString()));
                row.insert(QStringLiteral("exceptions"), jsonObjectFromText(q.value(17).toString()));
                // Rate-limit rows are always reported as editable in the listing; the system
                // prefix is examined only for access rules.
                row.insert(QStringLiteral("systemGenerated"), false);
                row.insert(QStringLiteral("readonly"), false);
            } else {
                // Both flags come from the id prefix alone, the same test that makes the changing
                // requests answer "system_policy_readonly", so the listing and those refusals
                // agree.
                const bool system = isSystemRuleId(q.value(1).toString());
                row.insert(QStringLiteral("subjectType"), q.value(8).toString());
                row.insert(QStringLiteral("subjectKey"), q.value(9).toString());
                row.insert(QStringLiteral("actionKey"), q.value(10).toString());
                row.insert(QStringLiteral("sourceIp"), q.value(11).toString());
                row.insert(QStringLiteral("timezone"), q.value(12).toString());
                row.insert(QStringLiteral("schedule"), jsonObjectFromText(q.value(13).toString()));
                row.insert(QStringLiteral("conditions"), jsonObjectFromText(q.value(14).toString()));
                row.insert(QStringLiteral("systemGenerated"), system);
                row.insert(QStringLiteral("readonly"), system);
            }
            all.append(row);
        }
    }
    QJsonArray page;
    // Widened to 64 bits before multiplying, since a large page index times 500 can exceed an int.
    // With pageIdx 2 and pageRow 25 the page holds entries 50 to 74. A start beyond the end gives
    // an empty page that still carries the full total.
    const qint64 start = qint64(pageIdx) * pageRow;
    for (qint64 i = start; i < all.size() && i < start + pageRow; ++i)
        page.append(all.at(static_cast<int>(i)));
    return pageData(all.size(), pageIdx, pageRow, page);
}

// Checks the fields common to both kinds first, then those of the chosen kind, and prepares one of
// two inserts that share the execution and error handling at the end. Nothing is written until
// every check has passed.
QJsonObject KivsPolicyService::policyAdd(const AuthUser &user, const QJsonObject &request, QString *err, int *status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!validateAdminRequest(user, request, &corpId, &tenantId, err, status))
        return {};
    PolicyTable table;
    if (!tableForCategory(reqString(request, QStringLiteral("category"), QString()), &table))
        return kivsFail(err, status, QStringLiteral("bad_category"), 400);
    const bool rate = table.category == QLatin1String("rateLimit");
    // An empty id could never be addressed again; it gets a generated one like an absent id.
    QString policyId = reqString(request, QStringLiteral("policyId"), QString());
    // The generated id is "P" followed by the current time in milliseconds. Two requests in the
    // same millisecond would get the same id, and the duplicate handling below then applies to it
    // as to any chosen id.
    if (policyId.isEmpty())
        policyId = QStringLiteral("P%1").arg(QDateTime::currentMSecsSinceEpoch());
    // The whitelist's system rules are read-only here; an administrator's rule must never take that
    // prefix (in any letter case, as the access decision orders them case-insensitively).
    if (policyId.startsWith(QLatin1String(kivsUserIpPolicyPrefix), Qt::CaseInsensitive))
        return kivsFail(err, status, QStringLiteral("system_policy_readonly"), 409);
    const QString name = reqString(request, QStringLiteral("name"), QString());
    // A rule sent without a subject type applies to everyone, and then needs no key.
    const QString subjectType = reqString(request, QStringLiteral("subjectType"), QStringLiteral("all"));
    // Held as a variant so that an absent key is stored as NULL; toString() gives an empty string
    // for it in the subject check below.
    const QVariant subjectKey = textOrNull(request, QStringLiteral("subjectKey"));
    const QString timezone = reqString(request, QStringLiteral("timezone"), QStringLiteral("Asia/Shanghai"));
    if (name.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_name"), 400);
    if (!subjectOk(subjectType, subjectKey.toString(), rate))
        return kivsFail(err, status, QStringLiteral("bad_policy_subject"), 400);
    if (!validTimezone(timezone))
        return kivsFail(err, status, QStringLiteral("bad_policy_timezone"), 400);
    // Receives the detail text of the validators. The schedule and rate-limit checks answer with a
    // fixed code instead, while the conditions check passes this text on as the error.
    QString e;
    // The time zone is checked first because the schedule is validated against it.
    if (!validateSchedule(request.value(QStringLiteral("schedule")), timezone, &e))
        return kivsFail(err, status, QStringLiteral("bad_policy_schedule"), 400);
    // Taken once, so created_at and updated_at of a new rule are equal.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const int enabled = reqBool(request, QStringLiteral("enabled")) ? 1 : 0;
    // The default of 1000 puts a rule without a priority behind any rule with a smaller number, as
    // lower numbers are evaluated first.
    const int priority = reqInt(request, QStringLiteral("priority"), 1000);
    // An absent schedule is stored as an empty JSON object rather than NULL.
    const QString schedule = compactJson(request.value(QStringLiteral("schedule")), QStringLiteral("{}"));
    QSqlQuery q(m_db);
    if (!rate) {
        const QString effect = reqString(request, QStringLiteral("effect"), QStringLiteral("allow"));
        // Without an action key the rule gets "*", and the default is validated like a sent value.
        const QString actionKey = reqString(request, QStringLiteral("actionKey"), QStringLiteral("*"));
        if (!validEffect(effect))
            return kivsFail(err, status, QStringLiteral("bad_policy_effect"), 400);
        if (!validActionKey(actionKey))
            return kivsFail(err, status, QStringLiteral("bad_policy_action"), 400);
        if (!validateConditions(request.value(QStringLiteral("conditions")), &e))
            return kivsFail(err, status, e, 400);
        // policy_version starts as the literal 1 and has no bind of its own, so the list below
        // goes straight from the name to the subject type.
        q.prepare(QStringLiteral(
            "INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, policy_version, subject_type,"
            " subject_key, action_key, source_ip, timezone, schedule_json, effect, conditions_json, enabled,"
            " priority, created_at, updated_at) VALUES(?,?,?,?,1,?,?,?,?,?,?,?,?,?,?,?,?)"));
        bindAll(q, {corpId, tenantId, policyId, name, subjectType, subjectKey, actionKey,
                    textOrNull(request, QStringLiteral("sourceIp")), timezone, schedule, effect,
                    compactJson(request.value(QStringLiteral("conditions")), QStringLiteral("{}")), enabled, priority,
                    now, now});
    } else {
        const QString direction = reqString(request, QStringLiteral("direction"), QString());
        const QString metric = reqString(request, QStringLiteral("metric"), QString());
        const QString mode = reqString(request, QStringLiteral("mode"), QStringLiteral("shared"));
        const qint64 bytesPerSec = reqLongLong(request, QStringLiteral("limitBytesPerSec"), 0);
        // limitValue wins when both limits are sent; limitBytesPerSec only serves as its default.
        // A request with nothing but limitBytesPerSec 1048576 thus gets the limit 1048576, and one
        // with neither gets 0, which goes to the validation below.
        const qint64 limit = reqLongLong(request, QStringLiteral("limitValue"), bytesPerSec);
        // One second is the default window, which makes the limit a per-second rate unless the
        // request says otherwise.
        const int window = reqInt(request, QStringLiteral("windowSeconds"), 1);
        if (!validateRateLimitFields(direction, metric, mode, window, limit, &e))
            return kivsFail(err, status, QStringLiteral("bad_rate_limit_policy"), 400);
        if (!validateExceptions(request.value(QStringLiteral("exceptions")), &e))
            return kivsFail(err, status, QStringLiteral("bad_rate_limit_policy"), 400);
        // Written as INSERT ... SELECT so that it can carry the NOT EXISTS condition. The last two
        // question marks, the corp and rule id of the duplicate test, are bound after all column
        // values.
        q.prepare(QStringLiteral(
            "INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, policy_version, direction,"
            " subject_type, subject_key, metric, limit_value, window_seconds, limit_bytes_per_sec, mode, timezone,"
            " schedule_json, exception_json, enabled, priority, created_at, updated_at)"
            " SELECT ?,?,?,?,1,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?"
            " WHERE NOT EXISTS (SELECT 1 FROM rate_limit_policy WHERE corp_id=? AND policy_id=?)"));
        // The per-second column repeats the limit only for a byte limit over a one-second window;
        // any other combination stores 0 there. A limit of 5000 bytes over 10 seconds gives 0,
        // while 5000 bytes over 1 second gives 5000.
        bindAll(q, {corpId, tenantId, policyId, name, direction, subjectType, subjectKey, metric, limit, window,
                    (metric == QLatin1String("bytes") && window == 1) ? limit : qint64(0), mode, timezone, schedule,
                    compactJson(request.value(QStringLiteral("exceptions")), QStringLiteral("{}")), enabled, priority,
                    now, now, corpId, policyId});
    }
    if (!q.exec()) {
        const QString text = q.lastError().text();
        // A duplicate id in the access table shows up as a constraint error, recognised by the
        // word UNIQUE in the driver's text, and is answered with 409 instead of 500.
        if (text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return kivsFail(err, status, QStringLiteral("policy_id_exists"), 409);
        return kivsFail(err, status, QStringLiteral("policy_add_failed:%1").arg(text), 500);
    }
    // The rate-limit table has no unique key on the rule id, so the insert itself refuses a
    // duplicate (one statement, so no second writer slips in between).
    if (q.numRowsAffected() < 1)
        return kivsFail(err, status, QStringLiteral("policy_id_exists"), 409);
    // The row id is returned as a string, since a JSON number read as a double cannot hold every
    // 64-bit integer exactly.
    return QJsonObject{{QStringLiteral("policyId"), policyId},
                       {QStringLiteral("category"), table.category},
                       {QStringLiteral("id"), QString::number(q.lastInsertId().toLongLong())}};
}

// A partial update: only the fields present in the request are written. The stored subject and
// time zone are read first, because a changed field may be valid only together with one that the
// request leaves out.
QJsonObject KivsPolicyService::policyMod(const AuthUser &user, const QJsonObject &request, QString *err, int *status)
{
    qint64 tenantId = 0;
    PolicyTable table;
    QString ruleId;
    if (!commonHead(*this, user, request, &tenantId, &table, &ruleId, err, status))
        return {};
    const bool rate = table.category == QLatin1String("rateLimit");
    QString storedType;
    QString storedKey;
    QString storedZone;
    {
        // The inner block ends this query before the update is prepared on the same connection, so
        // no read stays open. It also yields the 404 for an unknown rule before any field is
        // checked.
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT subject_type, subject_key, timezone FROM %1 WHERE tenant_id=? AND policy_id=?")
                      .arg(table.table));
        bindAll(q, {tenantId, ruleId});
        if (!q.exec())
            return kivsFail(err, status, QStringLiteral("policy_query_failed:%1").arg(q.lastError().text()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("policy_not_found"), 404);
        storedType = q.value(0).toString();
        storedKey = q.value(1).toString();
        storedZone = q.value(2).toString();
    }
    // Presence decides, not content: a field sent empty counts as a change and is validated or
    // stored as such.
    const auto has = [&](const char *key) { return request.contains(QLatin1String(key)); };
    const auto text = [&](const char *key, const QString &def) { return reqString(request, QLatin1String(key), def); };
    // The checks run on the values the rule would have afterwards. Changing only subjectType from
    // "all" to "user" while the stored key is empty fails, because the merged rule would be a user
    // rule without a user.
    const QString subjectType = has("subjectType") ? text("subjectType", QString()) : storedType;
    const QString subjectKey = has("subjectKey") ? text("subjectKey", QString()) : storedKey;
    const QString timezone = has("timezone") ? text("timezone", QString()) : storedZone;
    if (!subjectOk(subjectType, subjectKey, rate))
        return kivsFail(err, status, QStringLiteral("bad_policy_subject"), 400);
    if (!validTimezone(timezone))
        return kivsFail(err, status, QStringLiteral("bad_policy_timezone"), 400);
    QString e;
    // Checks only a schedule sent in this request, in the time zone that will apply afterwards;
    // the stored schedule is not read here.
    if (!validateSchedule(request.value(QStringLiteral("schedule")), timezone, &e))
        return kivsFail(err, status, QStringLiteral("bad_policy_schedule"), 400);

    QStringList sets;
    QVariantList binds;
    // Appends the column and its value together, so the SET list and the binds stay in step. The
    // column names are literals from the calls below, not request text.
    const auto assign = [&](const char *column, const QVariant &value) {
        sets << QLatin1String(column) + QStringLiteral("=?");
        binds << value;
    };
    const QString badRate = QStringLiteral("bad_rate_limit_policy");
    if (has("name"))
        assign("name", text("name", QString()));
    // Fields of the other rule kind are passed over without an error. A request that sends only
    // "effect" for a rate-limit rule therefore ends in "no_policy_changes".
    if (!rate && has("effect")) {
        const QString effect = text("effect", QString());
        if (!validEffect(effect))
            return kivsFail(err, status, QStringLiteral("bad_policy_effect"), 400);
        assign("effect", effect);
    }
    if (has("enabled"))
        assign("enabled", reqBool(request, QStringLiteral("enabled")) ? 1 : 0);
    if (has("priority"))
        assign("priority", reqInt(request, QStringLiteral("priority"), 1000));
    if (!rate && has("conditions")) {
        if (!validateConditions(request.value(QStringLiteral("conditions")), &e))
            return kivsFail(err, status, e, 400);
        assign("conditions_json", compactJson(request.value(QStringLiteral("conditions")), QStringLiteral("{}")));
    }
    // The merged values were checked above, but each is written only if it was sent, so an
    // untouched column keeps what it holds, including NULL.
    if (has("subjectType"))
        assign("subject_type", subjectType);
    if (has("subjectKey"))
        assign("subject_key", subjectKey);
    if (has("timezone"))
        assign("timezone", timezone);
    if (has("schedule"))
        assign("schedule_json", compactJson(request.value(QStringLiteral("schedule")), QStringLiteral("{}")));
    if (!rate && has("actionKey")) {
        // The "*" here is the default handed to reqString; a request without the key never gets
        // this far and leaves the stored action alone.
        const QString actionKey = text("actionKey", QStringLiteral("*"));
        if (!validActionKey(actionKey))
            return kivsFail(err, status, QStringLiteral("bad_policy_action"), 400);
        assign("action_key", actionKey);
    }
    if (!rate && has("sourceIp"))
        assign("source_ip", text("sourceIp", QString()));
    // Each rate-limit field is checked on its own as it is sent, and all of these refusals share
    // one error code.
    if (rate) {
        if (has("direction")) {
            const QString v = text("direction", QString());
            if (v != QLatin1String("upload") && v != QLatin1String("download") && v != QLatin1String("crossNode"))
                return kivsFail(err, status, badRate, 400);
            assign("direction", v);
        }
        if (has("metric")) {
            const QString v = text("metric", QString());
            if (v != QLatin1String("requests") && v != QLatin1String("bytes"))
                return kivsFail(err, status, badRate, 400);
            assign("metric", v);
        }
        if (has("limitValue") || has("limitBytesPerSec")) {
            // As on creation, limitValue takes precedence over limitBytesPerSec. The nested
            // default of 0 falls below the minimum of 1, so a missing number is refused instead of
            // stored.
            const qint64 limit = reqLongLong(request, QStringLiteral("limitValue"),
                                             reqLongLong(request, QStringLiteral("limitBytesPerSec"), 0));
            if (limit < 1)
                return kivsFail(err, status, badRate, 400);
            assign("limit_value", limit);
            if (has("limitBytesPerSec"))
                assign("limit_bytes_per_sec", limit);
        }
        if (has("windowSeconds")) {
            // The window runs from 1 second to one day, 86400 seconds. The default of 0 is outside
            // that range and leads to the refusal.
            const int v = reqInt(request, QStringLiteral("windowSeconds"), 0);
            if (v < 1 || v > 86400)
                return kivsFail(err, status, badRate, 400);
            assign("window_seconds", v);
        }
        if (has("mode")) {
            const QString v = text("mode", QString());
            if (v != QLatin1String("shared") && v != QLatin1String("exclusive"))
                return kivsFail(err, status, badRate, 400);
            assign("mode", v);
        }
        if (has("exceptions")) {
            if (!validateExceptions(request.value(QStringLiteral("exceptions")), &e))
                return kivsFail(err, status, badRate, 400);
            assign("exception_json", compactJson(request.value(QStringLiteral("exceptions")), QStringLiteral("{}")));
        }
    }
    // Must come before the two bookkeeping columns are added, since after that the list is never
    // empty and a request without changes would still raise the version.
    if (sets.isEmpty())
        return kivsFail(err, status, QStringLiteral("no_policy_changes"), 400);
    // The version is raised inside the statement from the stored value, so two updates running one
    // after the other both count and no earlier read can go stale.
    sets << QStringLiteral("policy_version=policy_version+1") << QStringLiteral("updated_at=?");
    // The order follows the finished statement: updated_at closes the SET list, then come the
    // tenant and rule id of the WHERE clause.
    binds << QDateTime::currentSecsSinceEpoch() << tenantId << ruleId;
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE %1 SET %2 WHERE tenant_id=? AND policy_id=?")
                  .arg(table.table, sets.join(QStringLiteral(", "))));
    bindAll(q, binds);
    if (!q.exec())
        return kivsFail(err, status, QStringLiteral("policy_mod_failed:%1").arg(q.lastError().text()), 500);
    // The rule was found above, but it can be deleted before this statement runs; then no row is
    // affected and the answer is the same 404.
    if (q.numRowsAffected() < 1)
        return kivsFail(err, status, QStringLiteral("policy_not_found"), 404);
    return QJsonObject{{QStringLiteral("policyId"), ruleId},
                       {QStringLiteral("category"), table.category},
                       {QStringLiteral("updated"), true}};
}

// Deletes by tenant and rule id after the common checks, so another tenant's rule with the same id
// is not touched.
QJsonObject KivsPolicyService::policyDel(const AuthUser &user, const QJsonObject &request, QString *err, int *status)
{
    qint64 tenantId = 0;
    PolicyTable table;
    QString ruleId;
    if (!commonHead(*this, user, request, &tenantId, &table, &ruleId, err, status))
        return {};
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("DELETE FROM %1 WHERE tenant_id=? AND policy_id=?").arg(table.table));
    bindAll(q, {tenantId, ruleId});
    if (!q.exec())
        return kivsFail(err, status, QStringLiteral("policy_del_failed:%1").arg(q.lastError().text()), 500);
    // An unknown id is not an error: the request succeeds with "deleted" false, which makes
    // repeating a delete harmless. policyEnable answers 404 in the same situation.
    return QJsonObject{{QStringLiteral("policyId"), ruleId},
                       {QStringLiteral("category"), table.category},
                       {QStringLiteral("deleted"), q.numRowsAffected() > 0}};
}

// Switches a rule on or off without reading or validating its other fields. Disabled rules are
// left out when the access rules are read for a decision.
QJsonObject KivsPolicyService::policyEnable(const AuthUser &user, const QJsonObject &request, QString *err,
                                            int *status)
{
    qint64 tenantId = 0;
    PolicyTable table;
    QString ruleId;
    if (!commonHead(*this, user, request, &tenantId, &table, &ruleId, err, status))
        return {};
    const bool enabled = reqBool(request, QStringLiteral("enabled"));
    QSqlQuery q(m_db);
    // Writes the flag and the change time but leaves policy_version as it is, unlike policyMod.
    q.prepare(QStringLiteral("UPDATE %1 SET enabled=?, updated_at=? WHERE tenant_id=? AND policy_id=?").arg(table.table));
    bindAll(q, {enabled ? 1 : 0, QDateTime::currentSecsSinceEpoch(), tenantId, ruleId});
    if (!q.exec())
        return kivsFail(err, status, QStringLiteral("policy_enable_failed:%1").arg(q.lastError().text()), 500);
    // The WHERE clause does not look at the current state, so no affected row means that the
    // tenant has no such rule, not that it was already in the requested state.
    if (q.numRowsAffected() < 1)
        return kivsFail(err, status, QStringLiteral("policy_not_found"), 404);
    return QJsonObject{{QStringLiteral("policyId"), ruleId},
                       {QStringLiteral("category"), table.category},
                       {QStringLiteral("enabled"), enabled}};
}

// Sets new priorities for one or more rules of a single category. It does not use commonHead,
// because the rule ids sit in the items and are checked one by one.
QJsonObject KivsPolicyService::policyReorder(const AuthUser &user, const QJsonObject &request, QString *err,
                                             int *status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!validateAdminRequest(user, request, &corpId, &tenantId, err, status))
        return {};
    PolicyTable table;
    if (!tableForCategory(reqString(request, QStringLiteral("category"), QString()), &table))
        return kivsFail(err, status, QStringLiteral("bad_category"), 400);
    QJsonArray items = request.value(QStringLiteral("items")).toArray();
    // Without an "items" list the request itself is taken as the only item, so {"category":
    // "access", "policyId": "P1", "priority": 10} works for a single rule.
    if (items.isEmpty())
        items = QJsonArray{request};
    // One time for the whole request, so all rules moved together carry the same updated_at.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    qint64 updated = 0;
    for (const QJsonValue &value : items) {
        // An item that is not an object becomes an empty one, has no id, and is refused as
        // "missing_policy_id".
        const QJsonObject item = value.toObject();
        const QString ruleId = ruleIdOf(item);
        if (ruleId.isEmpty())
            return kivsFail(err, status, QStringLiteral("missing_policy_id"), 400);
        // Repeats the system rule test for each item, as a list may mix ordinary ids with reserved
        // ones.
        if (isSystemRuleId(ruleId))
            return kivsFail(err, status, QStringLiteral("system_policy_readonly"), 409);
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("UPDATE %1 SET priority=?, updated_at=? WHERE tenant_id=? AND policy_id=?")
                      .arg(table.table));
        // An item without a priority is set to 1000, the default for new rules, rather than
        // keeping its present value. Priorities need not be unique; equal ones are ordered by
        // policy_id.
        bindAll(q, {reqInt(item, QStringLiteral("priority"), 1000), now, tenantId, ruleId});
        if (!q.exec())
            return kivsFail(err, status, QStringLiteral("policy_reorder_failed:%1").arg(q.lastError().text()), 500);
        // Qt reports -1 when the number of rows is not known, and the lower bound of 0 keeps that
        // from reducing the sum. An unknown rule id adds 0 and raises no error.
        updated += qMax(0, q.numRowsAffected());
    }
    // "updated" is a count here, where policyMod returns a boolean under the same name. A count
    // below the number of items sent tells the client that some rules were not found.
    return QJsonObject{{QStringLiteral("category"), table.category}, {QStringLiteral("updated"), updated}};
}
