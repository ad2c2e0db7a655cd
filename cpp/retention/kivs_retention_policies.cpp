// Audit retention rules and legal holds of a tenant: the rule per slot that decides when an audit
// record expires, and the holds that keep matching records beyond it.
#include "retention/kivs_retention.h"
#include "retention/kivs_retention_internal.h"
#include "retention/kivs_retention_request.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_ids.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

using namespace kivs_retention;

namespace {

// retentionPolicy() gives a tenant one rule per entry, with severity and sensitivity "*" and 365
// days. An entry added here reaches existing tenants the next time their policies are listed.
const char *const kDefaultCategories[] = {"system", "transfer", "alert"};

// Rolls back and reports; the empty answer of a failed operation.
QJsonObject rollbackFail(QSqlDatabase db, QString *err, int *status, const QString &code, int httpStatus)
{
    // The arguments, including any statement's error text, are already built when this runs, so
    // the rollback cannot change the reported message. Use it only between a successful begin and
    // the commit; refusals before the begin go straight to kivsFail.
    db.rollback();
    return kivsFail(err, status, code, httpStatus);
}

// A governance record of the retention rules and holds: system, info, restricted, success.
AuditEvent governanceEvent(const QString &type, const AuthUser &user, const QString &corpId, qint64 tenantId,
                           const QJsonObject &details)
{
    // corpId and tenantId name the scope that was changed, while userId and username name who
    // changed it. The two can belong to different tenants when the permission check resolves a
    // scope other than the user's own.
    AuditEvent event;
    event.eventType = type;
    event.eventCategory = QStringLiteral("system");
    event.severity = QStringLiteral("info");
    event.sensitivityLevel = QStringLiteral("restricted");
    event.corpId = corpId;
    event.userId = user.userId;
    event.username = user.username;
    event.tenantId = tenantId;
    event.status = QStringLiteral("success");
    event.details = details;
    return event;
}


} // namespace

namespace kivs_retention {

// QUuid::Id128 prints the UUID without braces or hyphens, so "ALH" gives an id of 3 + 32 = 35
// characters. Only the digits are upper-cased; the prefix stays as the caller wrote it.
QString prefixedUuidId(const char *prefix)
{
    return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

// Appends without clearing the list, and a read that breaks off midway leaves the holds read so
// far in it. On false the caller must therefore discard the list and delete nothing on the
// strength of it.
bool loadAuditLegalHolds(QSqlDatabase db, qint64 tenantId, QList<AuditLegalHoldRule> *holds, QString *err)
{
    KivsSql q(db,
              QStringLiteral("SELECT category, severity, sensitivity_level, criteria_json FROM audit_legal_hold "
                             "WHERE tenant_id=? AND active=1 ORDER BY id"),
              {tenantId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("audit_legal_hold_query_failed:") + q.error());
        return false;
    }
    while (q.next()) {
        const QJsonObject criteria = kivsParseJsonObject(q.value(3).toString());
        AuditLegalHoldRule hold;
        hold.category = q.value(0).toString();
        hold.severity = q.value(1).toString();
        hold.sensitivityLevel = q.value(2).toString();
        // The scope comes from columns, the event type and the window from the stored criteria. A
        // key absent there becomes an empty string or 0, which matches() takes as no restriction,
        // so a hold with criteria {} covers every event type and time within its scope.
        hold.eventType = reqString(criteria, QStringLiteral("eventType"), QString());
        hold.createdFrom = reqInt64(criteria, QStringLiteral("createdFrom"), 0);
        hold.createdUntil = reqInt64(criteria, QStringLiteral("createdUntil"), 0);
        holds->append(hold);
    }
    // A hold the read never reached would let its records be deleted.
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("audit_legal_hold_query_failed:") + q.error());
        return false;
    }
    return true;
}

// All conditions must hold together, so each field that is filled in narrows the hold. The
// parameters are named differently from the header's because category, severity and the others
// would otherwise hide the members they are compared with.
bool AuditLegalHoldRule::matches(const QString &eventCategory, const QString &eventSeverity,
                                 const QString &eventSensitivity, const QString &type, qint64 createdAt) const
{
    // The wildcard works only on the rule's side: a record whose own value is "*" does not fit a
    // rule that says "system". The comparison is exact and case-sensitive.
    const auto fits = [](const QString &rule, const QString &value) {
        return rule == QLatin1String("*") || rule == value;
    };
    // A negative creation time counts as 0. Without this, a record with createdAt -5 would fail
    // time >= createdFrom even for a hold whose createdFrom is 0, and so escape a hold with no
    // lower bound.
    const qint64 time = createdAt < 0 ? 0 : createdAt;
    // Both ends of the window are inclusive: with createdFrom 100 and createdUntil 200, records at
    // 100 and 200 match and one at 201 does not. With createdUntil 0 the record at 201 matches
    // too.
    return fits(category, eventCategory) && fits(severity, eventSeverity) && fits(sensitivityLevel, eventSensitivity)
           && (eventType.isEmpty() || eventType == type) && time >= createdFrom
           && (createdUntil <= 0 || time <= createdUntil);
}

} // namespace kivs_retention

// Copies of a QSqlDatabase refer to the same connection. The statements and the audit service that
// the methods build from m_db therefore take part in whatever transaction the method has opened on
// it.
KivsRetentionService::KivsRetentionService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config), m_db(db), m_access(config, db)
{
}

// Listing also writes: missing default rules are inserted before the read, so a new tenant never
// sees an empty table merely because nobody has set a rule yet. Being const covers the service
// object, not the database.
QJsonObject KivsRetentionService::retentionPolicy(const AuthUser &user, QString *err, int *status) const
{
    if (!m_access.requirePermission(user, QStringLiteral("audit:retention_manage"), err, status))
        return {};
    const QString corpId = user.corpId.isEmpty() ? m_config.tenant.corpId : user.corpId;
    // OR IGNORE leaves a slot that is already taken as it is, so a category set to 90 days keeps
    // its 90 and is not put back to 365. The inserts share no transaction here; if a later one
    // fails, the earlier rows stay and the next call fills in the rest.
    for (const char *category : kDefaultCategories) {
        KivsSql q(m_db,
                  QStringLiteral("INSERT OR IGNORE INTO audit_retention_policy(corp_id, tenant_id, category, severity, "
                                 "sensitivity_level, retention_days, legal_hold, updated_at) "
                                 "VALUES(?, ?, ?, '*', '*', 365, 0, strftime('%s','now'))"),
                  {corpId, user.tenantId, QString::fromLatin1(category)});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("retention_policy_default_failed:") + q.error(), 500);
    }
    KivsSql q(m_db,
              QStringLiteral("SELECT id, corp_id, category, severity, sensitivity_level, retention_days, updated_at "
                             "FROM audit_retention_policy WHERE tenant_id=? "
                             "ORDER BY category, severity, sensitivity_level"),
              {user.tenantId});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("retention_policy_query_failed:") + q.error(), 500);
    QJsonArray rows;
    while (q.next()) {
        // The id travels as a string because many JSON readers hold numbers as doubles, which are
        // exact only up to 2^53.
        rows.append(QJsonObject{{QStringLiteral("id"), QString::number(q.value(0).toLongLong())},
                                {QStringLiteral("corpId"), q.value(1).toString()},
                                {QStringLiteral("category"), q.value(2).toString()},
                                {QStringLiteral("severity"), q.value(3).toString()},
                                {QStringLiteral("sensitivityLevel"), q.value(4).toString()},
                                {QStringLiteral("retentionDays"), q.value(5).toInt()},
                                {QStringLiteral("updatedAt"), q.value(6).toLongLong()}});
    }
    return QJsonObject{{QStringLiteral("rows"), rows}, {QStringLiteral("total"), rows.size()}};
}

// Sets the retention days of one slot, the combination of corp, category, severity and
// sensitivity. Everything that can be refused from the request alone is refused before the
// transaction; the slot's ownership is judged inside it, together with the write and its audit
// record.
QJsonObject KivsRetentionService::retentionPolicyMod(const AuthUser &user, const QJsonObject &body, QString *err,
                                                     int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!m_access.requireScopedPermission(user, QStringLiteral("audit:retention_manage"),
                                          reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                                          err, status))
        return {};
    const QString category = reqString(body, QStringLiteral("category"), QStringLiteral("system"));
    const QString severity = reqString(body, QStringLiteral("severity"), QStringLiteral("*"));
    const QString sensitivity = reqString(
        body, QStringLiteral("sensitivityLevel"),
        reqString(body, QStringLiteral("sensitivity_level"), QStringLiteral("*")));
    // The camel-case key wins over the snake-case one, and 365 applies when neither is given. The
    // sensitivity above is read the same way, with "*" as its last resort.
    const int days = reqInt(body, QStringLiteral("retentionDays"), reqInt(body, QStringLiteral("retention_days"), 365));
    // The limits are inclusive: 30 and 3650 days pass, 29 and 3651 are refused. The category is
    // checked with false here, whereas hold creation passes true and defaults its category to "*".
    if (!validAuditCategory(category, false) || !validAuditSeverity(severity) || !validAuditSensitivity(sensitivity)
        || days < 30 || days > 3650)
        return kivsFail(err, status, QStringLiteral("bad_retention_policy"), 400);
    // The mere presence of either key is refused, even with the value false, so a caller cannot
    // believe that a policy change placed or lifted a hold. Holds live in audit_legal_hold, and
    // the upsert below writes legal_hold as 0.
    if (body.contains(QStringLiteral("legalHold")) || body.contains(QStringLiteral("legal_hold")))
        return kivsFail(err, status, QStringLiteral("audit_legal_hold_requires_separate_record"), 400);

    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("retention_policy_tx_begin_failed"), 5))
        return kivsFail(err, status, txErr, 500);
    // The lookup goes by corp and not by tenant, because the unique key of the table has no tenant
    // in it. It runs inside the write transaction so that the owner found here is still the owner
    // when the upsert runs.
    KivsSql slot(m_db,
                 QStringLiteral("SELECT tenant_id FROM audit_retention_policy WHERE corp_id=? AND category=? "
                                "AND severity=? AND sensitivity_level=? LIMIT 1"),
                 {corpId, category, severity, sensitivity});
    if (!slot.ok())
        return rollbackFail(m_db, err, status, QStringLiteral("retention_policy_slot_lookup_failed:") + slot.error(),
                            500);
    if (slot.next()) {
        // The value is copied out before finish() ends the read; the branches below need it after
        // the statement has let go of its row.
        const QVariant owner = slot.value(0);
        slot.finish();
        // A slot without a tenant is taken over by the caller's tenant. The IS NULL condition in
        // the update keeps the claim from ever replacing an owner that is already set.
        if (owner.isNull()) {
            KivsSql claim(m_db,
                          QStringLiteral("UPDATE audit_retention_policy SET tenant_id=? WHERE corp_id=? AND category=? "
                                         "AND severity=? AND sensitivity_level=? AND tenant_id IS NULL"),
                          {tenantId, corpId, category, severity, sensitivity});
            if (!claim.ok())
                return rollbackFail(m_db, err, status,
                                    QStringLiteral("retention_policy_tenant_backfill_failed:") + claim.error(), 500);
        } else if (owner.toLongLong() != tenantId) {
            // The upsert overwrites tenant_id on conflict, so without this refusal a request could
            // move another tenant's rule to its own tenant.
            return rollbackFail(m_db, err, status, QStringLiteral("retention_policy_tenant_mismatch"), 409);
        }
    }
    // A free slot gets a new row, a taken one is changed in place. Setting 90 days on a slot that
    // holds 365 keeps its row and id and replaces the days and the update time. The conflict
    // columns must stay the same as those of the slot lookup above, or the ownership check would
    // judge a different row.
    KivsSql upsert(m_db,
                   QStringLiteral("INSERT INTO audit_retention_policy(corp_id, tenant_id, category, severity, "
                                  "sensitivity_level, retention_days, legal_hold, updated_at) "
                                  "VALUES(?, ?, ?, ?, ?, ?, 0, strftime('%s','now')) "
                                  "ON CONFLICT(corp_id, category, severity, sensitivity_level) DO UPDATE SET "
                                  "tenant_id=excluded.tenant_id, retention_days=excluded.retention_days, "
                                  "legal_hold=0, updated_at=excluded.updated_at"),
                   {corpId, tenantId, category, severity, sensitivity, days});
    if (!upsert.ok())
        return rollbackFail(m_db, err, status, QStringLiteral("retention_policy_mod_failed:") + upsert.error(), 500);
    QString auditErr;
    const AuditEvent event = governanceEvent(
        QStringLiteral("audit.retention.policy.updated"), user, corpId, tenantId,
        QJsonObject{{QStringLiteral("category"), category},
                    {QStringLiteral("severity"), severity},
                    {QStringLiteral("sensitivityLevel"), sensitivity},
                    {QStringLiteral("retentionDays"), days}});
    // The audit record is written before the commit, on the same connection. If it fails, the
    // policy change is rolled back with it, so no rule changes without a trace.
    if (!KivsAuditService(m_config, m_db).writeAuditEvent(event, &auditErr))
        return rollbackFail(m_db, err, status, auditErr, 500);
    if (!kivsCommitOrRollback(m_db, &txErr, QStringLiteral("retention_policy_tx_commit_failed")))
        return kivsFail(err, status, txErr, 500);
    return retentionPolicy(user, err, status);
}

// Places a new hold and answers with its id, which auditLegalHoldRelease() needs later. No equal
// hold is looked for: a repeated request gets a fresh id, and releasing one of two equal holds
// leaves the other in force.
QJsonObject KivsRetentionService::auditLegalHoldCreate(const AuthUser &user, const QJsonObject &body, QString *err,
                                                       int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!m_access.requireScopedPermission(user, QStringLiteral("audit:legal_hold_manage"),
                                          reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                                          err, status))
        return {};
    const QString category = reqString(body, QStringLiteral("category"), QStringLiteral("*"));
    const QString severity = reqString(body, QStringLiteral("severity"), QStringLiteral("*"));
    const QString sensitivity = reqString(body, QStringLiteral("sensitivityLevel"), QStringLiteral("*"));
    const QString reason = reqString(body, QStringLiteral("reason"), QString());
    // Criteria that are missing or not a JSON object become {}, which means a hold without limits
    // on event type or time. The result errs towards keeping more records.
    const QJsonValue criteriaValue = body.value(QStringLiteral("criteria"));
    const QJsonObject criteria = criteriaValue.isObject() ? criteriaValue.toObject() : QJsonObject();
    const QString eventType = reqString(criteria, QStringLiteral("eventType"), QString());
    const qint64 createdFrom = reqInt64(criteria, QStringLiteral("createdFrom"), 0);
    const qint64 createdUntil = reqInt64(criteria, QStringLiteral("createdUntil"), 0);
    // Equal bounds are allowed and cover a single second, while createdFrom 200 with createdUntil
    // 100 is refused because no record could match it. createdUntil 0 skips that comparison, as it
    // stands for an open end. A reason is mandatory.
    if (!validAuditCategory(category, true) || !validAuditSeverity(severity) || !validAuditSensitivity(sensitivity)
        || reason.isEmpty() || eventType.size() > 160 || createdFrom < 0 || createdUntil < 0
        || (createdUntil > 0 && createdUntil < createdFrom))
        return kivsFail(err, status, QStringLiteral("bad_audit_legal_hold"), 400);
    // The reason is listed with the hold and kept in the audit trail; it may run over several lines
    // and holds no other control character. The event type, a code listed with the hold's
    // criteria, holds none at all. Checked after every rule of the hold, the last refusal before
    // the write.
    if (hasControlCharacterBesidesLineBreaks(reason) || hasControlCharacter(eventType))
        return kivsFail(err, status, QStringLiteral("bad_audit_legal_hold"), 400);

    const QString holdId = prefixedUuidId("ALH");
    // One reading of the clock serves created_at, updated_at and the answer, so the caller sees
    // exactly the time that was stored.
    const qint64 now = kivsNowSecs();
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("audit_legal_hold_tx_begin_failed"), 5))
        return kivsFail(err, status, txErr, 500);
    // The criteria are stored as the whole object received, including keys that are not examined
    // here, and auditLegalHoldSearch() hands them back. loadAuditLegalHolds() later picks out
    // eventType, createdFrom and createdUntil, so those key names must agree in both places.
    KivsSql insert(m_db,
                   QStringLiteral("INSERT INTO audit_legal_hold(hold_id, corp_id, tenant_id, category, severity, "
                                  "sensitivity_level, criteria_json, reason, active, created_by, created_at, "
                                  "updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?)"),
                   {holdId, corpId, tenantId, category, severity, sensitivity,
                    QString::fromUtf8(QJsonDocument(criteria).toJson(QJsonDocument::Compact)), reason,
                    kivsSqlNullIfNotPositive(user.userId), now, now});
    if (!insert.ok())
        return rollbackFail(m_db, err, status, QStringLiteral("audit_legal_hold_create_failed:") + insert.error(),
                            500);
    QString auditErr;
    const AuditEvent event =
        governanceEvent(QStringLiteral("audit.legal_hold.created"), user, corpId, tenantId,
                        QJsonObject{{QStringLiteral("holdId"), holdId},
                                    {QStringLiteral("category"), category},
                                    {QStringLiteral("severity"), severity},
                                    {QStringLiteral("sensitivityLevel"), sensitivity},
                                    {QStringLiteral("reason"), reason}});
    // As with a policy change, a failed audit record undoes the hold, and the caller gets an error
    // instead of a hold id.
    if (!KivsAuditService(m_config, m_db).writeAuditEvent(event, &auditErr))
        return rollbackFail(m_db, err, status, auditErr, 500);
    if (!kivsCommitOrRollback(m_db, &txErr, QStringLiteral("audit_legal_hold_tx_commit_failed")))
        return kivsFail(err, status, txErr, 500);
    return QJsonObject{{QStringLiteral("holdId"), holdId},
                       {QStringLiteral("active"), true},
                       {QStringLiteral("createdAt"), now}};
}

// Ends a hold by clearing its active flag; the row stays, so the search still lists it with its
// release time. From then on loadAuditLegalHolds() skips it, and records kept only by this hold
// fall back to their retention rule.
QJsonObject KivsRetentionService::auditLegalHoldRelease(const AuthUser &user, const QJsonObject &body, QString *err,
                                                        int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!m_access.requireScopedPermission(user, QStringLiteral("audit:legal_hold_manage"),
                                          reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                                          err, status))
        return {};
    const QString holdId = reqString(body, QStringLiteral("holdId"), QString());
    const QString reason = reqString(body, QStringLiteral("reason"), QString());
    if (holdId.isEmpty() || reason.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_audit_legal_hold_release"), 400);
    {
        // The tenant is part of the condition, so the id of another tenant's hold is answered with
        // 404, just like an id that does not exist. The surrounding block ends the read before the
        // write transaction begins.
        KivsSql lookup(m_db, QStringLiteral("SELECT active FROM audit_legal_hold WHERE tenant_id=? AND hold_id=?"),
                       {tenantId, holdId});
        if (!lookup.ok())
            return kivsFail(err, status, QStringLiteral("audit_legal_hold_lookup_failed:") + lookup.error(), 500);
        if (!lookup.next())
            return kivsFail(err, status, QStringLiteral("audit_legal_hold_not_found"), 404);
        // Releasing twice is not an error. The repeated call answers at once and writes neither a
        // row nor an audit record, so the first release time and releasing user are kept.
        if (lookup.value(0).toInt() == 0)
            return QJsonObject{{QStringLiteral("holdId"), holdId},
                               {QStringLiteral("active"), false},
                               {QStringLiteral("alreadyReleased"), true}};
    }
    // The reason goes into the audit trail: checked as a hold's reason is, once the release is
    // known to write.
    if (hasControlCharacterBesidesLineBreaks(reason))
        return kivsFail(err, status, QStringLiteral("bad_audit_legal_hold_release"), 400);
    const qint64 now = kivsNowSecs();
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("audit_legal_hold_release_tx_begin_failed"), 5))
        return kivsFail(err, status, txErr, 500);
    // The lookup ran outside this transaction, so active=1 is tested again here. Otherwise a
    // second release arriving in between would overwrite released_by and released_at.
    KivsSql update(m_db,
                   QStringLiteral("UPDATE audit_legal_hold SET active=0, released_by=?, released_at=?, updated_at=? "
                                  "WHERE tenant_id=? AND hold_id=? AND active=1"),
                   {kivsSqlNullIfNotPositive(user.userId), now, now, tenantId, holdId});
    // If two calls both saw the hold active, the first updates one row and the second none; the
    // second then ends here with 409 and hold_state_changed, before any audit record is written. A
    // failed statement takes the same path with the database's text instead.
    if (!update.ok() || update.rows() != 1)
        return rollbackFail(m_db, err, status,
                            QStringLiteral("audit_legal_hold_conflict:")
                                + (update.ok() ? QStringLiteral("hold_state_changed") : update.error()),
                            409);
    QString auditErr;
    const AuditEvent event = governanceEvent(QStringLiteral("audit.legal_hold.released"), user, corpId, tenantId,
                                             QJsonObject{{QStringLiteral("holdId"), holdId},
                                                         {QStringLiteral("reason"), reason}});
    if (!KivsAuditService(m_config, m_db).writeAuditEvent(event, &auditErr))
        return rollbackFail(m_db, err, status, auditErr, 500);
    if (!kivsCommitOrRollback(m_db, &txErr, QStringLiteral("audit_legal_hold_release_tx_commit_failed")))
        return kivsFail(err, status, txErr, 500);
    return QJsonObject{{QStringLiteral("holdId"), holdId},
                       {QStringLiteral("active"), false},
                       {QStringLiteral("releasedAt"), now}};
}

// Lists the holds of the one tenant that the permission check resolved, both active and released
// unless the request narrows it. Nothing is written.
QJsonObject KivsRetentionService::auditLegalHoldSearch(const AuthUser &user, const QJsonObject &body, QString *err,
                                                       int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!m_access.requireScopedPermission(user, QStringLiteral("audit:legal_hold_manage"),
                                          reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                                          err, status))
        return {};
    // Only fixed text is added to the condition; request values go into binds. Each added "?"
    // needs its value appended in the same order, with the tenant first.
    QString where = QStringLiteral("tenant_id=?");
    QVariantList binds{tenantId};
    // The presence of the key decides, not its value: false asks for released holds only, and
    // leaving the key out returns both kinds.
    if (body.contains(QStringLiteral("active"))) {
        where += QStringLiteral(" AND active=?");
        binds << (reqBool(body, QStringLiteral("active"), true) ? 1 : 0);
    }
    // This compares the stored text and does not ask which holds would apply: a search for
    // "system" leaves out holds whose category is "*", although these cover system records too.
    const QString category = reqString(body, QStringLiteral("category"), QString());
    if (!category.isEmpty()) {
        where += QStringLiteral(" AND category=?");
        binds << category;
    }
    // Active holds come first, so the limit of 1000 cuts off released ones before any active one.
    // The id settles the order of holds created in the same second.
    KivsSql q(m_db,
              QStringLiteral("SELECT hold_id, category, severity, sensitivity_level, criteria_json, reason, active, "
                             "created_at, released_at, updated_at FROM audit_legal_hold WHERE ")
                  + where + QStringLiteral(" ORDER BY active DESC, created_at DESC, id DESC LIMIT 1000"),
              binds);
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("audit_legal_hold_search_failed:") + q.error(), 500);
    QJsonArray rows;
    while (q.next()) {
        // A hold that was never released gets JSON null as releasedAt; converting the empty column
        // to a number would give 0, which reads as a real time.
        rows.append(QJsonObject{
            {QStringLiteral("holdId"), q.value(0).toString()},
            {QStringLiteral("category"), q.value(1).toString()},
            {QStringLiteral("severity"), q.value(2).toString()},
            {QStringLiteral("sensitivityLevel"), q.value(3).toString()},
            {QStringLiteral("criteria"), kivsParseJsonObject(q.value(4).toString())},
            {QStringLiteral("reason"), q.value(5).toString()},
            {QStringLiteral("active"), q.value(6).toInt() != 0},
            {QStringLiteral("createdAt"), q.value(7).toLongLong()},
            {QStringLiteral("releasedAt"), q.value(8).isNull() ? QJsonValue() : QJsonValue(q.value(8).toLongLong())},
            {QStringLiteral("updatedAt"), q.value(9).toLongLong()}});
    }
    // total counts the rows in this answer, not all holds that match, and so never exceeds 1000.
    return QJsonObject{{QStringLiteral("corpId"), corpId}, {QStringLiteral("rows"), rows},
                       {QStringLiteral("total"), rows.size()}};
}
