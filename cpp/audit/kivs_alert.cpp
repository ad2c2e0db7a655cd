/*
 * Turns audit records into alerts. evaluatePending reads the records after a stored cursor in id
 * order and hands each to the login rule, the repeat rule or neither. A rule loads the tenant's
 * policy and the state row of its subject, raises or extends an alert through
 * createOrAggregateAlert, then writes the state back. Alerts, states and the cursor move in one
 * transaction, so a failed run undoes its whole batch and the records are read again.
 * kivsAlertEvaluationTick runs this under a mutex; the request methods check a permission first
 * and stay within the user's tenant.
 */
#include "audit/kivs_alert.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_sql.h"
#include "permission/kivs_permission_check.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace {

const QString kLoginRule = QStringLiteral("login_origin_changed");
const QString kRepeatRule = QStringLiteral("repeated_operation");
// Names the cursor row. Under a new key evaluation would start again at id 0 and go through the
// whole audit table.
const QString kCursorKey = QStringLiteral("audit-alert-v1");

QString compactJson(const QJsonObject &object)
{
    return kivsCompactJsonText(object);
}

// Local time of this machine, written without an offset, so the text alone does not tell the zone.
QString isoLocal(qint64 seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toString(Qt::ISODate);
}

// "ruleKey": a trimmed text, or the integer part of a number.
QString ruleKeyOf(const QJsonObject &request)
{
    return kivsReqString(request, QStringLiteral("ruleKey"));
}

// A missing row is an error here, not a disabled rule, so ensurePolicies has to run first; the
// callers keep that order. `policy` is written only on success.
bool readPolicy(QSqlDatabase db, qint64 tenantId, const QString &ruleKey, AlertPolicy *policy, QString *err)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT enabled, lookback_seconds, threshold, window_seconds, cooldown_seconds"
                             " FROM audit_alert_policy WHERE tenant_id=? AND rule_key=?"));
    q.addBindValue(tenantId);
    q.addBindValue(ruleKey);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("alert_policy_read_failed:%1").arg(q.lastError().text()));
        return false;
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("alert_policy_missing"));
        return false;
    }
    policy->enabled = q.value(0).toLongLong() != 0;
    policy->lookbackSeconds = q.value(1).toInt();
    policy->threshold = q.value(2).toInt();
    policy->windowSeconds = q.value(3).toInt();
    policy->cooldownSeconds = q.value(4).toInt();
    return true;
}

// Zero and negative ids become SQL NULL. Reading NULL back with toLongLong gives 0, so the round
// trip keeps 0 as the value for "none".
QVariant nullableId(qint64 id)
{
    return id > 0 ? QVariant(id) : QVariant(QMetaType::fromType<qlonglong>());
}
QVariant nullableText(const QString &text, bool present)
{
    return present ? QVariant(text) : QVariant(QMetaType::fromType<QString>());
}

struct Record {
    qint64 id = 0;
    QString eventType;
    qint64 tenantId = 0;
    QString corpId;
    qint64 userId = 0;
    QString username;
    QString sourceIp;
    QString actionKey;
    QString targetFingerprint;
    QString requestIdentity;
    QString status;
    qint64 createdAt = 0;
};

// Where a subject's alerting stands: the last alert raised for it and the end of its cooldown.
struct AlertCooldown {
    // Row id in audit_alert_event, not the "ALT-" text; 0 means none was raised.
    qint64 lastAlertId = 0;
    qint64 until = 0;
};

// The networks a login-origin alert compares; empty for other rules.
struct LoginNetworks {
    QString previous;
    QString current;
};

// Raises an alert of `ruleKey` for the audit record `r`, or counts it into the last alert while
// that alert's cooldown lasts; `cooldown` moves on to the alert it ends in.
bool createOrAggregateAlert(QSqlDatabase db, const KivsConfig &config, const QString &ruleKey, const Record &r,
                            const LoginNetworks &networks, qint32 cooldownSeconds, AlertCooldown *cooldown,
                            QString *err)
{
    const qint64 tenantId = r.tenantId;
    const QString &corpId = r.corpId;
    const qint64 userId = r.userId;
    const QString &username = r.username;
    const qint64 auditId = r.id;
    const qint64 eventTime = r.createdAt;
    const qint64 lastAlertId = cooldown->lastAlertId;
    // The end is inclusive. With a cooldown of 600, an alert raised at 1000 lasts until 1600: a
    // record at 1600 is counted into it, one at 1601 raises a new alert. Counting does not move
    // the end, so a steady stream cannot hold one alert open for good. The record's own time is
    // compared, not the clock, so a backlog evaluated late is grouped the same way.
    if (lastAlertId > 0 && cooldown->until >= eventTime) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE audit_alert_event SET occurrence_count=occurrence_count+1, last_seen_at=?,"
                                 " last_audit_event_id=?, updated_at=? WHERE id=?"));
        q.addBindValue(eventTime);
        q.addBindValue(auditId);
        q.addBindValue(eventTime);
        q.addBindValue(lastAlertId);
        if (!q.exec() || q.numRowsAffected() != 1) {
            kivsSetErr(err, QStringLiteral("alert_event_aggregate_failed:%1").arg(q.lastError().text()));
            return false;
        }
        return true;
    }
    const bool login = ruleKey == kLoginRule;
    const QString alertId = QStringLiteral("ALT-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const qint64 newCooldown = eventTime + cooldownSeconds;
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "INSERT INTO audit_alert_event(alert_id, corp_id, tenant_id, rule_key, user_id, username, action_key,"
        " target_fingerprint, previous_source_network, source_network, occurrence_count, first_seen_at,"
        " last_seen_at, cooldown_until, last_audit_event_id, created_at, updated_at)"
        " VALUES(?,?,?,?,?,?,?,?,?,?,1,?,?,?,?,?,?)"));
    q.addBindValue(alertId);
    q.addBindValue(corpId);
    q.addBindValue(tenantId);
    q.addBindValue(ruleKey);
    q.addBindValue(nullableId(userId));
    q.addBindValue(username);
    q.addBindValue(nullableText(r.actionKey, !login));
    q.addBindValue(nullableText(r.targetFingerprint, !login));
    q.addBindValue(nullableText(networks.previous, login));
    q.addBindValue(nullableText(networks.current, login));
    q.addBindValue(eventTime);
    q.addBindValue(eventTime);
    q.addBindValue(newCooldown);
    q.addBindValue(auditId);
    q.addBindValue(eventTime);
    q.addBindValue(eventTime);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("alert_event_insert_failed:%1").arg(q.lastError().text()));
        return false;
    }
    // The row id goes into the subject's state, where later records find the alert to count into;
    // without it the cooldown could not work.
    const qint64 rowId = q.lastInsertId().toLongLong();
    if (rowId <= 0) {
        kivsSetErr(err, QStringLiteral("alert_event_insert_identity_missing"));
        return false;
    }
    // The alert leaves an audit record of its own. evaluatePending recognises the type
    // alert.created and passes it over, so an alert cannot cause further alerts.
    AuditEvent ev;
    ev.eventType = QStringLiteral("alert.created");
    ev.eventCategory = QStringLiteral("system");
    ev.severity = QStringLiteral("warning");
    ev.corpId = corpId;
    ev.tenantId = tenantId;
    ev.nodeId = config.nodeId;
    ev.username = username;
    ev.userId = userId;
    ev.status = QStringLiteral("created");
    ev.details = QJsonObject{{QStringLiteral("alertId"), alertId}, {QStringLiteral("ruleKey"), ruleKey}};
    if (!KivsAuditService(config, db).writeAuditEvent(ev, err))
        return false;
    cooldown->lastAlertId = rowId;
    cooldown->until = newCooldown;
    return true;
}

// The indexes follow the SELECT list in evaluatePending, so a column added there must keep these
// places. Index 11, event_category, is not carried over. A list shorter than 13 gives an empty
// Record, which both rules ignore because its userId is 0.
Record recordFrom(const QVariantList &v)
{
    Record r;
    if (v.size() < 13)
        return r;
    r.id = v.at(0).toLongLong();
    r.eventType = v.at(1).toString();
    r.tenantId = v.at(2).toLongLong();
    r.corpId = v.at(3).toString();
    r.userId = v.at(4).toLongLong();
    r.username = v.at(5).toString();
    r.sourceIp = v.at(6).toString();
    r.actionKey = v.at(7).toString();
    r.targetFingerprint = v.at(8).toString();
    r.requestIdentity = v.at(9).toString();
    r.status = v.at(10).toString();
    r.createdAt = v.at(12).toLongLong();
    return r;
}

} // namespace

// Reduces an address to its network, so a change of host within one network does not look like a
// new origin. An empty result means the text is no usable address, and the login rule then skips
// the record.
QString kivsAlertSourceNetwork(const QString &address)
{
    QString text = address.trimmed();
    const int zone = text.indexOf(QLatin1Char('%'));
    if (zone >= 0)
        text = text.left(zone);
    QHostAddress host;
    if (text.isEmpty() || !host.setAddress(text))
        return QString();
    bool isV4 = false;
    // An IPv4-mapped IPv6 address also converts here, so a client gives the same /24 in either
    // notation. The shifts take the first three octets; the fourth is written as 0.
    const quint32 v4 = host.toIPv4Address(&isV4);
    if (isV4)
        return QStringLiteral("%1.%2.%3.0/24").arg((v4 >> 24) & 0xff).arg((v4 >> 16) & 0xff).arg((v4 >> 8) & 0xff);
    if (host.protocol() != QAbstractSocket::IPv6Protocol)
        return QString();
    Q_IPV6ADDR bytes = host.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString().toLower() + QStringLiteral("/64");
}

KivsAlertService::KivsAlertService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Sets status 200 first, so success needs no further write, and 403 on refusal. A user without a
// tenant is refused before the permission lookup, because the queries that follow filter by
// tenantId.
bool KivsAlertService::validatePermission(const AuthUser &user, const QString &permissionKey, QString *err,
                                          int *status) const
{
    kivsSetStatus(status, 200);
    if (user.tenantId < 1) {
        kivsSetErr(err, QStringLiteral("permission_denied"));
        kivsSetStatus(status, 403);
        return false;
    }
    QString permErr;
    if (kivsHasPermission(m_config, m_db, user, permissionKey, &permErr))
        return true;
    kivsSetErr(err, permErr.isEmpty() ? QStringLiteral("permission_denied") : permErr);
    kivsSetStatus(status, 403);
    return false;
}

// Seeds the default policy of both rules and can run as often as needed: OR IGNORE keeps a row
// that is there, edited or disabled, which relies on the table allowing one row per tenant and
// rule. The defaults are enabled, a lookback of 2592000 s (30 days), threshold 5 and a window of
// 60 s; the cooldown is a day for the login rule and ten minutes for the repeat rule.
bool KivsAlertService::ensurePolicies(qint64 tenantId, const QString &corpId, QString *err)
{
    const std::pair<QString, int> rules[] = {{kLoginRule, 86400}, {kRepeatRule, 600}};
    for (const auto &rule : rules) {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral(
            "INSERT OR IGNORE INTO audit_alert_policy(corp_id, tenant_id, rule_key, enabled, lookback_seconds,"
            " threshold, window_seconds, cooldown_seconds, created_at, updated_at)"
            " VALUES(?,?,?,1,2592000,5,60,?,strftime('%s','now'),strftime('%s','now'))"));
        q.addBindValue(corpId);
        q.addBindValue(tenantId);
        q.addBindValue(rule.first);
        q.addBindValue(rule.second);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("alert_policy_seed_failed:%1").arg(q.lastError().text()));
            return false;
        }
    }
    return true;
}

QJsonObject KivsAlertService::policiesRead(const AuthUser &user, const QJsonObject &, QString *err, int *status)
{
    kivsSetErr(err, QString());
    if (!validatePermission(user, QStringLiteral("audit:read"), err, status))
        return {};
    QString seedErr;
    if (!ensurePolicies(user.tenantId, user.corpId, &seedErr))
        return kivsFail(err, status, seedErr, 500);
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT rule_key, enabled, lookback_seconds, threshold, window_seconds,"
                             " cooldown_seconds, updated_at FROM audit_alert_policy WHERE tenant_id=?"
                             " ORDER BY rule_key"));
    q.addBindValue(user.tenantId);
    if (!q.exec())
        return kivsFail(err, status, QStringLiteral("alert_policy_read_failed:%1").arg(q.lastError().text()), 500);
    QJsonArray rows;
    while (q.next()) {
        rows.append(QJsonObject{{QStringLiteral("ruleKey"), q.value(0).toString()},
                                {QStringLiteral("enabled"), q.value(1).toLongLong() != 0},
                                {QStringLiteral("lookbackDays"), q.value(2).toLongLong() / 86400},
                                {QStringLiteral("threshold"), q.value(3).toLongLong()},
                                {QStringLiteral("windowSeconds"), q.value(4).toLongLong()},
                                {QStringLiteral("cooldownSeconds"), q.value(5).toLongLong()},
                                {QStringLiteral("updatedAt"), isoLocal(q.value(6).toLongLong())}});
    }
    return QJsonObject{{QStringLiteral("rows"), rows}, {QStringLiteral("total"), rows.size()}};
}

// Works as a partial change: the stored policy is read first and supplies the fallback for fields
// the request leaves out, then all the settings are written together.
QJsonObject KivsAlertService::policiesUpdate(const AuthUser &user, const QJsonObject &request, QString *err,
                                             int *status)
{
    kivsSetErr(err, QString());
    if (!validatePermission(user, QStringLiteral("audit:alert_manage"), err, status))
        return {};
    QString e;
    if (!ensurePolicies(user.tenantId, user.corpId, &e))
        return kivsFail(err, status, e, 500);
    const QString ruleKey = ruleKeyOf(request);
    if (ruleKey != kLoginRule && ruleKey != kRepeatRule)
        return kivsFail(err, status, QStringLiteral("bad_alert_rule"), 400);
    AlertPolicy stored;
    if (!readPolicy(m_db, user.tenantId, ruleKey, &stored, &e))
        return kivsFail(err, status, e, 500);

    // A flag must be a boolean or the text "true"/"false"; anything else is refused rather than
    // read as "off", which would silently disable the rule.
    bool enabled = stored.enabled;
    if (request.contains(QStringLiteral("enabled"))) {
        const QJsonValue v = request.value(QStringLiteral("enabled"));
        const QString text = v.isString() ? v.toString().trimmed().toLower() : QString();
        if (v.isBool())
            enabled = v.toBool();
        else if (text == QLatin1String("true"))
            enabled = true;
        else if (text == QLatin1String("false"))
            enabled = false;
        else
            return kivsFail(err, status, QStringLiteral("bad_alert_policy"), 400);
    }
    const int lookbackDays = kivsReqWholeNumber(request, QStringLiteral("lookbackDays"), stored.lookbackSeconds / 86400);
    int threshold = kivsReqWholeNumber(request, QStringLiteral("threshold"), stored.threshold);
    int windowSeconds = kivsReqWholeNumber(request, QStringLiteral("windowSeconds"), stored.windowSeconds);
    const int cooldown = kivsReqWholeNumber(request, QStringLiteral("cooldownSeconds"), stored.cooldownSeconds);
    bool ok = true;
    // The login rule allows 1 to 365 days of lookback and a cooldown of 5 minutes to 7 days. It
    // does not use threshold or window, so the stored values replace whatever the request sent
    // instead of failing it.
    if (ruleKey == kLoginRule) {
        ok = lookbackDays >= 1 && lookbackDays <= 365 && cooldown >= 300 && cooldown <= 604800;
        threshold = stored.threshold;
        windowSeconds = stored.windowSeconds;
    } else {
        // A threshold below 2 would alert on a single operation, since the count starts at 1. The
        // window may be 10 seconds to an hour, the cooldown a minute to a day.
        ok = windowSeconds >= 10 && windowSeconds <= 3600 && threshold >= 2 && threshold <= 100 && cooldown >= 60
            && cooldown <= 86400;
    }
    if (!ok)
        return kivsFail(err, status, QStringLiteral("bad_alert_policy"), 400);
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE audit_alert_policy SET enabled=?, lookback_seconds=?, threshold=?,"
                             " window_seconds=?, cooldown_seconds=?, updated_by=?, updated_at=?"
                             " WHERE tenant_id=? AND rule_key=?"));
    q.addBindValue(enabled ? 1 : 0);
    q.addBindValue(qint64(lookbackDays) * 86400);
    q.addBindValue(threshold);
    q.addBindValue(windowSeconds);
    q.addBindValue(cooldown);
    q.addBindValue(nullableId(user.userId));
    q.addBindValue(QDateTime::currentSecsSinceEpoch());
    q.addBindValue(user.tenantId);
    q.addBindValue(ruleKey);
    if (!q.exec() || q.numRowsAffected() != 1)
        return kivsFail(err, status, QStringLiteral("alert_policy_update_failed:%1").arg(q.lastError().text()), 500);
    return QJsonObject{{QStringLiteral("ruleKey"), ruleKey},           {QStringLiteral("enabled"), enabled},
                       {QStringLiteral("lookbackDays"), lookbackDays}, {QStringLiteral("threshold"), threshold},
                       {QStringLiteral("windowSeconds"), windowSeconds},
                       {QStringLiteral("cooldownSeconds"), cooldown}};
}

// ---------------------------------------------------------------- evaluation

int KivsAlertService::evaluatePending(int batchSize, QString *err, KivsAlertRunState *state)
{
    // Returns the number of records examined, 0 when none wait, or -1 with the reason in `err`.
    // Skipped records count as examined.
    kivsSetErr(err, QString());
    {
        // This look comes before the write transaction: with no record past the cursor the run
        // ends here and never asks for the write lock. Without a cursor row the code goes on,
        // because the transaction below creates it.
        QSqlQuery probe(m_db);
        probe.prepare(QStringLiteral("SELECT last_audit_event_id FROM audit_alert_cursor WHERE worker_key=?"));
        probe.addBindValue(kCursorKey);
        if (!probe.exec()) {
            kivsSetErr(err, QStringLiteral("alert_cursor_probe_failed:%1").arg(probe.lastError().text()));
            return -1;
        }
        if (probe.next()) {
            const qint64 position = probe.value(0).toLongLong();
            probe.finish();
            QSqlQuery any(m_db);
            any.prepare(QStringLiteral("SELECT 1 FROM audit_event WHERE id>? LIMIT 1"));
            any.addBindValue(position);
            if (!any.exec()) {
                kivsSetErr(err, QStringLiteral("alert_event_probe_failed:%1").arg(any.lastError().text()));
                return -1;
            }
            if (!any.next())
                return 0;
        }
    }
    QString beginErr;
    if (!kivsBeginWriteTransaction(m_db, &beginErr, QStringLiteral("alert_evaluate_begin_failed"), 3)) {
        kivsSetErr(err, beginErr);
        return -1;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    qint64 failingRecord = 0;
    // The rollback comes first and undoes the batch; the error is written after it, outside that
    // transaction, so it stays. On conflict last_audit_event_id is left alone, so the next run
    // starts at the same place. The 0 in VALUES takes effect only if the rollback also removed a
    // cursor row seeded in this run. Whether this write succeeds is not checked, and the caller
    // gets the first error.
    const auto failRun = [&](const QString &error) {
        m_db.rollback();
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("INSERT INTO audit_alert_cursor(worker_key, last_audit_event_id, last_run_at,"
                                 " last_error, updated_at) VALUES(?,0,?,?,?) ON CONFLICT(worker_key) DO UPDATE SET"
                                 " last_run_at=excluded.last_run_at, last_error=excluded.last_error,"
                                 " updated_at=excluded.updated_at"));
        q.addBindValue(kCursorKey);
        q.addBindValue(now);
        q.addBindValue(error.left(2048));
        q.addBindValue(now);
        q.exec();
        // Only a rule that failed on a record is counted; cursor and scan errors leave
        // failingRecord at 0. Another record's failure starts the count again at 1.
        if (state && failingRecord > 0) {
            if (state->failingRecordId == failingRecord) {
                ++state->failures;
            } else {
                state->failingRecordId = failingRecord;
                state->failures = 1;
            }
        }
        kivsSetErr(err, error);
        return -1;
    };
    {
        QSqlQuery seed(m_db);
        seed.prepare(QStringLiteral("INSERT OR IGNORE INTO audit_alert_cursor(worker_key, last_audit_event_id,"
                                    " last_run_at, last_error, updated_at) VALUES(?,0,NULL,NULL,?)"));
        seed.addBindValue(kCursorKey);
        seed.addBindValue(now);
        if (!seed.exec())
            return failRun(QStringLiteral("alert_cursor_seed_failed:%1").arg(seed.lastError().text()));
    }
    qint64 position = 0;
    {
        // Read again inside the write transaction, since another connection may have moved the
        // cursor after the probe.
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT last_audit_event_id FROM audit_alert_cursor WHERE worker_key=?"));
        q.addBindValue(kCursorKey);
        if (!q.exec() || !q.next())
            return failRun(QStringLiteral("alert_cursor_read_failed:%1").arg(q.lastError().text()));
        position = q.value(0).toLongLong();
    }
    // The rows are copied out and the query is closed before the rules run, because a rule may
    // insert into audit_event, the table being scanned.
    QList<QVariantList> batch;
    {
        QSqlQuery q(m_db);
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT id, event_type, tenant_id, corp_id, user_id, username, source_ip,"
                                 " action_key, target_fingerprint, request_identity, status, event_category,"
                                 " created_at FROM audit_event WHERE id>? ORDER BY id ASC LIMIT ?"));
        q.addBindValue(position);
        q.addBindValue(qBound(1, batchSize, 50));
        if (!q.exec())
            return failRun(QStringLiteral("alert_event_scan_failed:%1").arg(q.lastError().text()));
        while (q.next()) {
            QVariantList row;
            for (int i = 0; i < 13; ++i)
                row << q.value(i);
            batch << row;
        }
    }
    int examined = 0;
    for (const QVariantList &row : batch) {
        const qint64 id = row.at(0).toLongLong();
        const QString eventType = row.at(1).toString();
        position = id;
        ++examined;
        // A record that keeps failing would block all later ones, as each run starts at the
        // cursor. Once its failures reach the limit, the next run logs it and steps over it. The
        // count lives in `state`, so a null `state` means no skipping.
        if (state && state->failingRecordId == id && state->failures >= kivsAlertMaxRecordTries) {
            qWarning("alert evaluation skipped audit record id=%lld after %d failed runs", id, state->failures);
            continue;
        }
        QString ruleErr;
        bool ok = true;
        // The order matters. A successful session goes to the login rule only; other records with
        // an action key, including a session event without success, go to the repeat rule.
        // alert.created is sorted out before the action key is looked at.
        if (eventType == QLatin1String("login.session_issued") && row.at(10).toString() == QLatin1String("success"))
            ok = evaluateLoginOrigin(row, &ruleErr);
        else if (eventType == QLatin1String("alert.created"))
            continue;
        else if (!row.at(7).toString().isEmpty())
            ok = evaluateRepeatedOperation(row, &ruleErr);
        if (!ok) {
            failingRecord = id;
            return failRun(err ? ruleErr : QStringLiteral("alert_evaluate_failed"));
        }
    }
    {
        // Written in the transaction that holds the alerts and states, so a record is never
        // counted in a state while the cursor still stands before it.
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("UPDATE audit_alert_cursor SET last_audit_event_id=?, last_run_at=?, updated_at=?,"
                                 " last_error=NULL WHERE worker_key=?"));
        q.addBindValue(position);
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(kCursorKey);
        if (!q.exec() || q.numRowsAffected() != 1)
            return failRun(QStringLiteral("alert_cursor_write_failed:%1").arg(q.lastError().text()));
    }
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("alert_evaluate_commit_failed")))
        return -1;
    // Once the cursor has passed the failing record, by success or by skipping, its count is of no
    // more use and is cleared.
    if (state && state->failingRecordId > 0 && state->failingRecordId <= position)
        *state = KivsAlertRunState();
    return examined;
}

// A network counts as new for a user when it has no state row or was last seen before the
// lookback. An alert also needs an earlier state row of that user, so the first sign-in only
// stores the baseline.
bool KivsAlertService::evaluateLoginOrigin(const QVariantList &values, QString *err)
{
    const Record r = recordFrom(values);
    const QString network = kivsAlertSourceNetwork(r.sourceIp);
    // Records without a tenant (platform sign-ins) have no alert policy to apply.
    if (r.userId <= 0 || network.isEmpty() || r.tenantId < 1)
        return true;
    if (!ensurePolicies(r.tenantId, r.corpId, err))
        return false;
    AlertPolicy policy;
    if (!readPolicy(m_db, r.tenantId, kLoginRule, &policy, err))
        return false;
    if (!policy.enabled)
        return true;
    // The closing "|network:" keeps users apart in the prefix search: "user:1|network:" does not
    // match the rows of user 12.
    const QString prefix = QStringLiteral("user:%1|network:").arg(r.userId);
    const QString subject = prefix + network;

    bool isNew = true;
    AlertCooldown cooldown;
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT last_seen_at, cooldown_until, last_alert_event_id FROM audit_alert_state"
                                 " WHERE tenant_id=? AND rule_key=? AND subject_key=?"));
        q.addBindValue(r.tenantId);
        q.addBindValue(kLoginRule);
        q.addBindValue(subject);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("alert_login_state_read_failed:%1").arg(q.lastError().text()));
            return false;
        }
        if (q.next()) {
            // With a lookback of 2592000, a network last seen exactly 30 days before the record is
            // still known; one second more makes it new. Without a row isNew stays true.
            isNew = q.value(0).toLongLong() < r.createdAt - policy.lookbackSeconds;
            cooldown.until = q.value(1).toLongLong();
            cooldown.lastAlertId = q.value(2).toLongLong();
        }
    }
    // Finds the network this user was last seen on. It has to run before the upsert below, which
    // would make the current network the newest row and turn a first sign-in into a change.
    QSqlQuery baseline(m_db);
    baseline.prepare(QStringLiteral("SELECT context_json FROM audit_alert_state WHERE tenant_id=? AND rule_key=?"
                                    " AND subject_key LIKE ? ESCAPE '\\' ORDER BY last_seen_at DESC, id DESC LIMIT 1"));
    baseline.addBindValue(r.tenantId);
    baseline.addBindValue(kLoginRule);
    baseline.addBindValue(kivsLikePattern(prefix, KivsLikeMatch::StartsWith));
    if (!baseline.exec()) {
        kivsSetErr(err, QStringLiteral("alert_login_baseline_read_failed:%1").arg(baseline.lastError().text()));
        return false;
    }
    if (baseline.next()) {
        const QJsonDocument doc = QJsonDocument::fromJson(baseline.value(0).toString().toUtf8());
        const QString previous = doc.isObject() ? doc.object().value(QStringLiteral("sourceNetwork")).toString()
                                                : QString();
        // A known network counts too while its last alert is in cooldown, so the alert shows how
        // often it was used. Example: an alert at 1000 with a cooldown of 86400 lasts until 87400.
        // A sign-in at 5000 is counted into it; one at 90000 finds the network known and the
        // cooldown over, and raises nothing.
        const bool due = isNew || (cooldown.until >= r.createdAt && cooldown.lastAlertId > 0);
        if (due
            && !createOrAggregateAlert(m_db, m_config, kLoginRule, r, LoginNetworks{previous, network},
                                       policy.cooldownSeconds, &cooldown, err))
            return false;
    }
    baseline.finish();
    // Runs with or without an alert. An update moves last_seen_at, so each sign-in renews the
    // lookback of its network, while first_seen_at, window_started_at and created_at keep the
    // values of the first one. `cooldown` holds either the values read above or those of a new
    // alert.
    QSqlQuery up(m_db);
    up.prepare(QStringLiteral(
        "INSERT INTO audit_alert_state(corp_id, tenant_id, rule_key, subject_key, window_started_at,"
        " occurrence_count, first_seen_at, last_seen_at, cooldown_until, last_alert_event_id, context_json,"
        " created_at, updated_at) VALUES(?,?,?,?,?,1,?,?,?,?,?,?,?)"
        " ON CONFLICT(tenant_id, rule_key, subject_key) DO UPDATE SET occurrence_count=occurrence_count+1,"
        " last_seen_at=excluded.last_seen_at, cooldown_until=excluded.cooldown_until,"
        " last_alert_event_id=excluded.last_alert_event_id, context_json=excluded.context_json,"
        " updated_at=excluded.updated_at"));
    up.addBindValue(r.corpId);
    up.addBindValue(r.tenantId);
    up.addBindValue(kLoginRule);
    up.addBindValue(subject);
    up.addBindValue(r.createdAt);
    up.addBindValue(r.createdAt);
    up.addBindValue(r.createdAt);
    up.addBindValue(cooldown.until);
    up.addBindValue(nullableId(cooldown.lastAlertId));
    up.addBindValue(compactJson(QJsonObject{{QStringLiteral("sourceNetwork"), network}}));
    up.addBindValue(r.createdAt);
    up.addBindValue(r.createdAt);
    if (!up.exec()) {
        kivsSetErr(err, QStringLiteral("alert_login_state_write_failed:%1").arg(up.lastError().text()));
        return false;
    }
    return true;
}

// Counts how often one user does the same action on the same target within a window that starts at
// its first operation and does not slide. A record lacking one of the five values tested below is
// passed over without an error.
bool KivsAlertService::evaluateRepeatedOperation(const QVariantList &values, QString *err)
{
    const Record r = recordFrom(values);
    if (r.userId <= 0 || r.actionKey.isEmpty() || r.targetFingerprint.isEmpty() || r.requestIdentity.isEmpty()
        || r.tenantId < 1)
        return true;
    {
        // A record that repeats the identity and action of an earlier one belongs to the same
        // request, so it is not a new operation. Only smaller ids are searched, which lets the
        // first record of a request count.
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT 1 FROM audit_event WHERE tenant_id=? AND request_identity=? AND action_key=?"
                                 " AND id<? LIMIT 1"));
        q.addBindValue(r.tenantId);
        q.addBindValue(r.requestIdentity);
        q.addBindValue(r.actionKey);
        q.addBindValue(r.id);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("alert_replay_read_failed:%1").arg(q.lastError().text()));
            return false;
        }
        if (q.next())
            return true;
    }
    if (!ensurePolicies(r.tenantId, r.corpId, err))
        return false;
    AlertPolicy policy;
    if (!readPolicy(m_db, r.tenantId, kRepeatRule, &policy, err))
        return false;
    if (!policy.enabled)
        return true;
    const QString subject = QStringLiteral("user:%1|action:%2|target:%3").arg(r.userId).arg(r.actionKey,
                                                                                           r.targetFingerprint);
    qint64 windowStart = r.createdAt;
    qint64 count = 1;
    AlertCooldown cooldown;
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT window_started_at, occurrence_count, cooldown_until, last_alert_event_id"
                                 " FROM audit_alert_state WHERE tenant_id=? AND rule_key=? AND subject_key=?"));
        q.addBindValue(r.tenantId);
        q.addBindValue(kRepeatRule);
        q.addBindValue(subject);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("alert_repeat_state_read_failed:%1").arg(q.lastError().text()));
            return false;
        }
        if (q.next()) {
            cooldown.until = q.value(2).toLongLong();
            cooldown.lastAlertId = q.value(3).toLongLong();
            const qint64 storedStart = q.value(0).toLongLong();
            // With a window of 60 started at 1000, a record at 1059 still counts and one at 1060
            // starts a new window at 1. The cooldown read above is carried over in both cases.
            if (r.createdAt - storedStart < policy.windowSeconds) {
                windowStart = storedStart;
                count = q.value(1).toLongLong() + 1;
            }
        }
    }
    // At or above the threshold, so records after the one that raised the alert are still counted
    // into it. With threshold 5, window 60 and cooldown 600, records at 1000, 1010, 1020, 1030 and
    // 1040 raise an alert at 1040, and one at 1050 adds to it. A record at 1060 opens a new window
    // with count 1 and adds nothing, though the cooldown lasts until 1640.
    if (count >= policy.threshold
        && !createOrAggregateAlert(m_db, m_config, kRepeatRule, r, LoginNetworks{}, policy.cooldownSeconds, &cooldown,
                                   err))
        return false;
    // The count is stored as computed, not raised by one in SQL as in the login rule, because a
    // new window has to bring it back to 1. Reading and writing it in separate statements works
    // since evaluatePending runs both in one write transaction.
    QSqlQuery up(m_db);
    up.prepare(QStringLiteral(
        "INSERT INTO audit_alert_state(corp_id, tenant_id, rule_key, subject_key, window_started_at,"
        " occurrence_count, first_seen_at, last_seen_at, cooldown_until, last_alert_event_id, context_json,"
        " created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)"
        " ON CONFLICT(tenant_id, rule_key, subject_key) DO UPDATE SET window_started_at=excluded.window_started_at,"
        " occurrence_count=excluded.occurrence_count, last_seen_at=excluded.last_seen_at,"
        " cooldown_until=excluded.cooldown_until, last_alert_event_id=excluded.last_alert_event_id,"
        " context_json=excluded.context_json, updated_at=excluded.updated_at"));
    up.addBindValue(r.corpId);
    up.addBindValue(r.tenantId);
    up.addBindValue(kRepeatRule);
    up.addBindValue(subject);
    up.addBindValue(windowStart);
    up.addBindValue(count);
    up.addBindValue(r.createdAt);
    up.addBindValue(r.createdAt);
    up.addBindValue(cooldown.until);
    up.addBindValue(nullableId(cooldown.lastAlertId));
    up.addBindValue(compactJson(QJsonObject{{QStringLiteral("actionKey"), r.actionKey},
                                            {QStringLiteral("targetFingerprint"), r.targetFingerprint}}));
    up.addBindValue(r.createdAt);
    up.addBindValue(r.createdAt);
    if (!up.exec()) {
        kivsSetErr(err, QStringLiteral("alert_repeat_state_write_failed:%1").arg(up.lastError().text()));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- search

QJsonObject KivsAlertService::eventsSearch(const AuthUser &user, const QJsonObject &request, QString *err, int *status)
{
    kivsSetErr(err, QString());
    if (!validatePermission(user, QStringLiteral("audit:read"), err, status))
        return {};
    const int pageIdx = kivsReqWholeNumber(request, QStringLiteral("pageIdx"), 0);
    const int pageRow = kivsReqWholeNumber(request, QStringLiteral("pageRow"), 25);
    if (pageIdx < 0 || pageRow < 1 || pageRow > 200)
        return kivsFail(err, status, QStringLiteral("bad_page"), 400);
    // One condition text and one list of values serve both the count and the page query, so the
    // total fits the rows. Only fixed text is joined into the SQL; the values are bound.
    QString where = QStringLiteral("tenant_id=?");
    QVariantList binds{user.tenantId};
    const QString ruleKey = ruleKeyOf(request);
    if (!ruleKey.isEmpty()) {
        if (ruleKey != kLoginRule && ruleKey != kRepeatRule)
            return kivsFail(err, status, QStringLiteral("bad_alert_rule"), 400);
        where += QStringLiteral(" AND rule_key=?");
        binds << ruleKey;
    }
    QSqlQuery count(m_db);
    count.prepare(QStringLiteral("SELECT COUNT(*) FROM audit_alert_event WHERE ") + where);
    for (const QVariant &b : binds)
        count.addBindValue(b);
    if (!count.exec() || !count.next())
        return kivsFail(err, status, QStringLiteral("alert_event_count_failed:%1").arg(count.lastError().text()), 500);
    const qint64 total = count.value(0).toLongLong();
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    // The id breaks ties between equal last_seen_at values; without it rows could swap between
    // pages.
    q.prepare(QStringLiteral("SELECT alert_id, rule_key, username, action_key, target_fingerprint,"
                             " previous_source_network, source_network, occurrence_count, first_seen_at,"
                             " last_seen_at FROM audit_alert_event WHERE ")
              + where + QStringLiteral(" ORDER BY last_seen_at DESC, id DESC LIMIT ? OFFSET ?"));
    for (const QVariant &b : binds)
        q.addBindValue(b);
    q.addBindValue(pageRow);
    // pageIdx counts from 0, so page 2 of 25 rows skips 50. The product is formed in 64 bits, as a
    // large pageIdx times 200 can exceed an int.
    q.addBindValue(qint64(pageIdx) * pageRow);
    if (!q.exec())
        return kivsFail(err, status, QStringLiteral("alert_event_search_failed:%1").arg(q.lastError().text()), 500);
    QJsonArray rows;
    while (q.next()) {
        const QString rule = q.value(1).toString();
        // Columns left NULL for a rule come out as empty strings: a login alert has no actionKey,
        // a repeat alert no networks.
        rows.append(QJsonObject{
            {QStringLiteral("alertId"), q.value(0).toString()},
            {QStringLiteral("ruleKey"), rule},
            {QStringLiteral("title"), rule == kLoginRule ? QStringLiteral("登录来源发生变化") : QStringLiteral("短时间重复操作")},
            {QStringLiteral("username"), q.value(2).toString()},
            {QStringLiteral("actionKey"), q.value(3).toString()},
            {QStringLiteral("targetFingerprint"), q.value(4).toString()},
            {QStringLiteral("previousSourceNetwork"), q.value(5).toString()},
            {QStringLiteral("sourceNetwork"), q.value(6).toString()},
            {QStringLiteral("occurrenceCount"), q.value(7).toLongLong()},
            {QStringLiteral("firstSeenAt"), isoLocal(q.value(8).toLongLong())},
            {QStringLiteral("lastSeenAt"), isoLocal(q.value(9).toLongLong())}});
    }
    return kivsPageData(static_cast<int>(qMin<qint64>(total, std::numeric_limits<int>::max())), pageIdx, pageRow,
                        rows);
}

// ---------------------------------------------------------------- background job

int kivsAlertEvaluationTick(const KivsConfig &config, QSqlDatabase db, QString *err)
{
    // Shared by all callers in the process: the mutex lets one evaluation run at a time and guards
    // `state`, which must live on between ticks to count failures. After a restart the count
    // begins again at 0.
    static QMutex mutex;
    static KivsAlertRunState state;
    QMutexLocker lock(&mutex);
    return KivsAlertService(config, db).evaluatePending(50, err, &state);
}

// `ids` are row ids, not "ALT-" texts. Each DELETE also names the tenant, so an id of another
// tenant removes nothing, and the result can be lower than the length of the list.
qint64 kivsAlertDeleteEvents(QSqlDatabase db, qint64 tenantId, const QList<qint64> &ids, QString *dbErr)
{
    if (ids.isEmpty())
        return 0;
    KivsSqlStatement del(db, QStringLiteral("DELETE FROM audit_alert_event WHERE tenant_id=? AND id=?"));
    qint64 deleted = 0;
    for (const qint64 id : ids) {
        if (!del.run({tenantId, id})) {
            // Deletions made before the failure are not undone here; that is left to a transaction
            // of the caller.
            kivsSetErr(dbErr, del.error());
            return -1;
        }
        deleted += del.rows();
    }
    return deleted;
}
