/*
 * Builds one JSON health report per request from SQL counts, the loaded configuration and
 * properties of the running process. The caller's rights are settled first and become a Scope,
 * which decides whether a count covers the whole node or one tenant. The summaries then run one
 * after another on the same connection and share one error string. That string, not the returned
 * value, tells whether a summary failed, because an empty object or array can also be a valid
 * result. The first failure ends the request, so a partly filled answer is never returned.
 */
#include "supervision/kivs_system_diagnostics.h"

#include "base/kivs_error.h"
#include "base/kivs_request_context.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "permission/kivs_permission_check.h"
#include "storage/kivs_storage_capacity.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <QSqlError>
#include <QVariant>

namespace {

// The code the caller gets for a failed query, whichever summary ran it; the log line written by
// setQueryErr holds the database's own text.
const QString kUnavailable = QStringLiteral("system_diagnostics_unavailable");

// What one summary reads: the connection and the tenant it is limited to (0: the whole node).
struct Scope {
    QSqlDatabase db;
    qint64 tenantId = 0;
    // Zero and negative ids both mean the whole node, so a missing tenant id would widen the
    // counts instead of emptying them. read() therefore refuses a tenant-scope user without a
    // positive id before it fills the Scope.
    bool node() const { return tenantId <= 0; }
};

// Reads a dynamic property of the application object. Without an application, or while the
// property has never been set, the lookup yields `def`, so a readiness flag asked for with false
// reads as not ready until something sets it.
QVariant runtimeProperty(const char *name, const QVariant &def)
{
    const QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return def;
    const QVariant v = app->property(name);
    return v.isValid() ? v : def;
}

// Splits a failure in two: the database text goes to the log, the stable code alone to the caller.
void setQueryErr(QString *err, const QString &code, const QString &dbError)
{
    qWarning("system diagnostics query failed code=%s detail=%s", qUtf8Printable(code), qUtf8Printable(dbError));
    kivsSetErr(err, code);
}

// Runs a query whose first column is one number. -1 marks a failure, which works because the
// counts and the schema version asked for here are not expected below zero; callers test for `<
// 0`. An aggregate without GROUP BY yields exactly one row, so a missing row is treated as an
// error too.
qint64 countRows(QSqlDatabase db, const QString &sql, const QVariantList &binds, QString *err)
{
    KivsSql q(db, sql, binds);
    if (!q.ok() || !q.next()) {
        setQueryErr(err, kUnavailable, q.error());
        return -1;
    }
    return q.value(0).toLongLong();
}

// `sql` with " AND tenant_id=?" (or " WHERE tenant_id=?") in tenant scope.
QString scoped(const Scope &s, const QString &sql, QVariantList *binds, bool hasWhere)
{
    // In node scope neither the text nor the binds change, so the placeholders and the list stay
    // in step.
    if (s.node())
        return sql;
    *binds << s.tenantId;
    // The tenant placeholder comes last in the text and its value last in `binds`, so values for
    // earlier placeholders must already be in the list. `sql` must end where a condition can
    // follow, not in ORDER BY or LIMIT, and `hasWhere` must match it: a wrong flag gives invalid
    // SQL.
    return sql + (hasWhere ? QStringLiteral(" AND tenant_id=?") : QStringLiteral(" WHERE tenant_id=?"));
}

// One count per job state, with the state as the JSON key. A state without jobs is still present
// with 0, and a job in a state outside the list is not counted.
QJsonObject queueSummary(const Scope &s, QString *err)
{
    QJsonObject o;
    for (const char *state : {"queued", "running", "failed"}) {
        QVariantList binds;
        QString sql = QStringLiteral("SELECT COUNT(*) FROM backend_job");
        if (s.node()) {
            sql += QStringLiteral(" WHERE status=?");
        } else {
            // The tenant placeholder stands before the status here, unlike in scoped(), so the
            // tenant id has to be bound before the state below.
            sql += QStringLiteral(" WHERE tenant_id=? AND status=?");
            binds << s.tenantId;
        }
        binds << QString::fromLatin1(state);
        const qint64 n = countRows(s.db, sql, binds, err);
        if (n < 0)
            return QJsonObject();
        o.insert(QLatin1String(state), n);
    }
    return o;
}

// Counts tasks twice, in full and without the ended ones. Active is defined by exclusion: a status
// the list does not name counts as active, so a new end status must be added to it. With the
// statuses 'F', 'completed' and 'running', total is 3 and active is 1. A NULL status would count
// in the total only, since NOT IN is then not true.
QJsonObject taskSummary(const Scope &s, QString *err)
{
    QVariantList totalBinds;
    const qint64 total = countRows(s.db, scoped(s, QStringLiteral("SELECT COUNT(*) FROM task"), &totalBinds, false),
                                   totalBinds, err);
    if (total < 0)
        return QJsonObject();
    QVariantList activeBinds;
    const qint64 active = countRows(
        s.db,
        scoped(s,
               QStringLiteral("SELECT COUNT(*) FROM task WHERE status NOT IN ('F','C','X','failed','cancelled',"
                              "'completed','expired')"),
               &activeBinds, true),
        activeBinds, err);
    if (active < 0)
        return QJsonObject();
    return QJsonObject{{QStringLiteral("total"), total}, {QStringLiteral("active"), active}};
}

// Both queries return the same three columns, so one loop reads either. For the node, a module
// with rows enabled=1, 0, 1 gives enabledCount 2 and tenantCount 3; tenants without a row for it
// are not counted. For one tenant the columns are that row's own flag and a constant 1.
QJsonArray moduleSummary(const Scope &s, QString *err)
{
    const QString sql = s.node() ? QStringLiteral("SELECT module_key, SUM(CASE WHEN enabled=1 THEN 1 ELSE 0 END), "
                                                  "COUNT(*) FROM tenant_module_capability GROUP BY module_key "
                                                  "ORDER BY module_key")
                                 : QStringLiteral("SELECT module_key, enabled, 1 FROM tenant_module_capability "
                                                  "WHERE tenant_id=? ORDER BY module_key");
    KivsSql q(s.db, sql, s.node() ? QVariantList() : QVariantList{s.tenantId});
    if (!q.ok()) {
        setQueryErr(err, kUnavailable, q.error());
        return QJsonArray();
    }
    QJsonArray rows;
    while (q.next())
        rows.append(QJsonObject{{QStringLiteral("module"), q.value(0).toString()},
                                {QStringLiteral("enabledCount"), q.value(1).toInt()},
                                {QStringLiteral("tenantCount"), q.value(2).toInt()}});
    return rows;
}

// Reads one tenant's sign-in rules, so it makes sense in tenant scope only. Having no row is not
// an error: `*found` turns false and `err` stays untouched. When the query itself fails, `*found`
// is not written, so the caller must initialise it.
QJsonObject accountPolicy(const Scope &s, bool *found, QString *err)
{
    KivsSql q(s.db,
              QStringLiteral("SELECT password_min_len, password_complexity, force_initial_password_change, "
                             "password_max_age_days, failed_login_limit, lockout_seconds, "
                             "idle_session_timeout_seconds, concurrent_session_limit, captcha_enabled, sms_enabled "
                             "FROM account_policy WHERE tenant_id=? ORDER BY id LIMIT 1"),
              {s.tenantId});
    if (!q.ok()) {
        setQueryErr(err, kUnavailable, q.error());
        return QJsonObject();
    }
    *found = q.next();
    if (!*found)
        return QJsonObject();
    // The columns are read by position; a change to the SELECT list must be mirrored in these
    // indexes.
    return QJsonObject{{QStringLiteral("passwordMinLength"), q.value(0).toInt()},
                       {QStringLiteral("passwordComplexity"), q.value(1).toString()},
                       {QStringLiteral("forceInitialPasswordChange"), q.value(2).toInt() != 0},
                       {QStringLiteral("passwordMaxAgeDays"), q.value(3).toInt()},
                       {QStringLiteral("failedLoginLimit"), q.value(4).toInt()},
                       {QStringLiteral("lockoutSeconds"), q.value(5).toInt()},
                       {QStringLiteral("idleSessionTimeoutSeconds"), q.value(6).toInt()},
                       {QStringLiteral("concurrentSessionLimit"), q.value(7).toInt()},
                       {QStringLiteral("captchaEnabled"), q.value(8).toInt() != 0},
                       {QStringLiteral("smsEnabled"), q.value(9).toInt() != 0}};
}

// Counts sessions neither revoked nor expired, and challenges neither consumed, failed nor
// expired. Expiry is compared with the database's clock in epoch seconds. The policy is added in
// tenant scope only, as there is no single policy for a whole node.
QJsonObject authenticationSummary(const KivsConfig &config, const Scope &s, QString *err)
{
    QVariantList sessionBinds;
    const qint64 sessions = countRows(
        s.db,
        scoped(s,
               QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE revoked_at IS NULL AND "
                              "expires_at>strftime('%s','now')"),
               &sessionBinds, true),
        sessionBinds, err);
    if (sessions < 0)
        return QJsonObject();
    QVariantList challengeBinds;
    const qint64 challenges = countRows(
        s.db,
        scoped(s,
               QStringLiteral("SELECT COUNT(*) FROM auth_mfa_challenge WHERE consumed_at IS NULL AND failed_at IS NULL "
                              "AND expires_at>strftime('%s','now')"),
               &challengeBinds, true),
        challengeBinds, err);
    if (challenges < 0)
        return QJsonObject();
    QJsonObject o{{QStringLiteral("activeSessions"), sessions},
                  {QStringLiteral("pendingMfaChallenges"), challenges},
                  {QStringLiteral("smsConfigured"), config.smsConfigured()}};
    if (!s.node()) {
        bool found = false;
        const QJsonObject policy = accountPolicy(s, &found, err);
        // An empty policy object may mean no row or a failed query; the error text tells them
        // apart. This needs `err` to be empty on entry, which read() ensures by stopping at the
        // first error.
        if (err && !err->isEmpty())
            return QJsonObject();
        if (found)
            o.insert(QStringLiteral("policy"), policy);
    }
    return o;
}

// Size as a decimal string, "0" for a file that does not exist. That is a normal case for the
// write-ahead log, which SQLite keeps only in WAL mode and usually deletes when the last
// connection closes.
QString fileBytes(const QString &path)
{
    const QFileInfo info(path);
    return QString::number(info.exists() ? info.size() : 0);
}

// Reports the highest recorded schema version beside the one this build expects, so a reader can
// see a mismatch; nothing is compared here. An empty version table gives 0 through COALESCE.
QJsonObject databaseSummary(const KivsConfig &config, QSqlDatabase db, QString *err)
{
    const qint64 schema = countRows(db, QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_version"), {}, err);
    if (schema < 0)
        return QJsonObject();
    QString journal;
    {
        KivsSql q(db, QStringLiteral("PRAGMA journal_mode"));
        if (q.ok() && q.next())
            journal = q.value(0).toString();
    }
    return QJsonObject{{QStringLiteral("schema"), schema},
                       {QStringLiteral("expectedSchema"), kivsCurrentSchemaVersion()},
                       {QStringLiteral("journalMode"), journal},
                       {QStringLiteral("databaseBytes"), fileBytes(config.dbPath)},
                       {QStringLiteral("walBytes"), fileBytes(config.dbPath + QStringLiteral("-wal"))},
                       {QStringLiteral("writable"), db.isOpen() && !db.isOpenError()}};
}

// Lists the recorded state of the node's volumes from the table, without touching the disks. The
// sort uses volume_key too, which keeps volumes of the same role in a steady order although the
// key itself is not sent.
QJsonArray volumeSummary(QSqlDatabase db, QString *err)
{
    KivsSql q(db,
              QStringLiteral("SELECT volume_role, state, bytes_total, bytes_available, inodes_available, "
                             "stop_line_bytes, recovery_line_bytes, reserve_target_bytes, reserve_allocated_bytes, "
                             "reserve_target_inodes, reserve_allocated_inodes, state_since, updated_at "
                             "FROM storage_volume_state ORDER BY volume_role, volume_key"));
    if (!q.ok()) {
        setQueryErr(err, kUnavailable, q.error());
        return QJsonArray();
    }
    // Reads from the row `q` stands on, so it is valid only after a successful next(). Strings
    // keep each digit for JSON readers that hold numbers as doubles, which are exact only up to
    // 2^53 = 9007199254740992.
    const auto decimal = [&q](int i) { return QString::number(q.value(i).toLongLong()); };
    QJsonArray rows;
    while (q.next()) {
        rows.append(QJsonObject{{QStringLiteral("role"), q.value(0).toString()},
                                {QStringLiteral("state"), q.value(1).toString()},
                                {QStringLiteral("bytesTotal"), decimal(2)},
                                {QStringLiteral("bytesAvailable"), decimal(3)},
                                {QStringLiteral("inodesAvailable"),
                                 q.value(4).isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(decimal(4))},
                                {QStringLiteral("stopLineBytes"), decimal(5)},
                                {QStringLiteral("recoveryLineBytes"), decimal(6)},
                                {QStringLiteral("reserveTargetBytes"), decimal(7)},
                                {QStringLiteral("reserveAllocatedBytes"), decimal(8)},
                                {QStringLiteral("reserveTargetInodes"), q.value(9).toInt()},
                                {QStringLiteral("reserveAllocatedInodes"), q.value(10).toInt()},
                                {QStringLiteral("stateSince"), q.value(11).toLongLong()},
                                {QStringLiteral("updatedAt"), q.value(12).toLongLong()}});
    }
    return rows;
}

// Takes the tenant's status from the storage service and strips it before it is sent. A failure
// passes on the service's own error text instead of kUnavailable.
QJsonObject tenantStorageSummary(const KivsConfig &config, QSqlDatabase db, qint64 tenantId, QString *err)
{
    QString storageErr;
    QJsonObject storage = KivsStorageCapacity(config, db).statusForTenant(tenantId, &storageErr);
    if (!storageErr.isEmpty()) {
        kivsSetErr(err, storageErr);
        return QJsonObject();
    }
    // Server paths and internal error texts stay on the server.
    QJsonArray volumes;
    // Removal works by name and on the top level of each volume only. A new field with a path or
    // internal text in the service's answer would go out unless its key is added here.
    for (const QJsonValue &v : storage.value(QStringLiteral("volumes")).toArray()) {
        QJsonObject volume = v.toObject();
        for (const char *key : {"rootPath", "rootPaths", "controlRootPath", "error"})
            volume.remove(QLatin1String(key));
        volumes.append(volume);
    }
    // The loop changed copies, so the stripped list has to replace the original one; without this
    // the paths would still be in the answer.
    storage.insert(QStringLiteral("volumes"), volumes);
    storage.remove(QStringLiteral("paths"));
    return storage;
}

// Says which build and node is answering. The build id comes from the process environment, and its
// key is left out when the variable is unset or blank.
QJsonObject identitySummary(const KivsConfig &config)
{
    QJsonObject o{{QStringLiteral("productVersion"), QStringLiteral("1.4.1")},
                  {QStringLiteral("nodeId"), config.nodeId},
                  {QStringLiteral("tenantMode"), kivsTenantModeName(config)},
                  {QStringLiteral("supervisionRole"), config.supervision.role}};
    const QString buildId = QString::fromUtf8(qgetenv("J5KIV_BUILD_ID")).trimmed();
    if (!buildId.isEmpty())
        o.insert(QStringLiteral("buildId"), buildId);
    return o;
}

// Mixes two live readiness flags with configured settings. The `enabled` values of transfer,
// finalizer, download decryption and preview are constants, not measurements; whether workers are
// up shows in `workersReady`.
QJsonObject workersSummary(const KivsConfig &config)
{
    const auto &sync = config.supervision.sync;
    // Sync counts as managed by a worker only if it is enabled and the role is exactly one of
    // these two; the comparison is case-sensitive.
    const bool supervising = config.supervision.role == QLatin1String("regulator")
                             || config.supervision.role == QLatin1String("park");
    return QJsonObject{
        {QStringLiteral("databaseReady"), runtimeProperty("kivsDrogonDbReady", false).toBool()},
        {QStringLiteral("workersReady"), runtimeProperty("kivsDrogonWorkersReady", false).toBool()},
        {QStringLiteral("transfer"),
         QJsonObject{{QStringLiteral("enabled"), true},
                     {QStringLiteral("pollIntervalMs"), config.xfer.pollIntervalMs},
                     {QStringLiteral("concurrency"), config.xfer.xferConcurrency},
                     {QStringLiteral("finalizer"),
                      QJsonObject{{QStringLiteral("enabled"), true},
                                  {QStringLiteral("staleFinalizeSeconds"), config.xfer.finalizeStaleSec}}},
                     {QStringLiteral("downloadDecryption"),
                      QJsonObject{{QStringLiteral("enabled"), true},
                                  {QStringLiteral("cryptoEnabled"), config.crypto.enabled},
                                  {QStringLiteral("decryptOnDownload"), config.crypto.decryptOnDownload}}}}},
        {QStringLiteral("preview"),
         QJsonObject{{QStringLiteral("enabled"), true},
                     {QStringLiteral("pollIntervalMs"), std::max(1000, config.xfer.pollIntervalMs)}}},
        {QStringLiteral("supervisionSync"),
         QJsonObject{{QStringLiteral("enabled"), sync.enabled},
                     {QStringLiteral("workerManaged"), sync.enabled && supervising},
                     {QStringLiteral("intervalSeconds"), sync.intervalSeconds}}},
        {QStringLiteral("maintenance"),
         QJsonObject{{QStringLiteral("intervalSeconds"), config.maintenance.intervalSeconds},
                     {QStringLiteral("lifecycleCleanupEnabled"), config.maintenance.contentLifecycleCleanupEnabled}}}};
}

// Gives switches as booleans and no configured values. The archive has no flag of its own here: a
// non-empty root directory counts as enabled, without checking that the directory exists.
QJsonObject configurationSummary(const KivsConfig &config)
{
    return QJsonObject{{QStringLiteral("storageAdmissionEnabled"), config.storage.admissionEnabled},
                       {QStringLiteral("recoveryReserveEnabled"), config.storage.recoveryReserveEnabled},
                       {QStringLiteral("antivirusEnabled"), config.antivirus.enabled},
                       {QStringLiteral("archiveEnabled"), !config.archive.rootDir.isEmpty()},
                       {QStringLiteral("cryptoEnabled"), config.crypto.enabled},
                       {QStringLiteral("supervisionSyncEnabled"), config.supervision.sync.enabled}};
}

} // namespace

// The configuration is held by reference and must outlive the service. The database handle is a
// copy that shares the caller's connection, and Qt allows a connection to be used only in the
// thread that owns it.
KivsSystemDiagnosticsService::KivsSystemDiagnosticsService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

QJsonObject KivsSystemDiagnosticsService::read(const AuthUser &user, const QJsonObject &, QString *err,
                                               int *status) const
{
    // Clears what an earlier call may have left in the caller's variables, so success ends with an
    // empty error and status 200.
    kivsSetErr(err, QString());
    kivsSetStatus(status, 200);
    QString why;
    if (!kivsHasPermission(m_config, m_db, user, QStringLiteral("system:diagnostics"), &why))
        return kivsFail(err, status, why.isEmpty() ? QStringLiteral("permission_denied") : why, 403);
    // Node scope goes to platform actors, and on a single-tenant installation to anyone who passed
    // the permission check.
    const bool node = kivsIsPlatformActor(m_config, user) || m_config.tenant.mode == KivsTenantMode::Single;
    // Must come before the Scope is filled: id 0 there means the whole node, so this user would
    // otherwise get counts across tenants.
    if (!node && user.tenantId <= 0)
        return kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    Scope s;
    s.db = m_db;
    s.tenantId = node ? 0 : user.tenantId;

    // Errors are collected in a local string, which can be tested whatever the caller passed as
    // `err`. The lambda captures it by reference and so reports the text present at the time of
    // the failure.
    QString e;
    const auto failed = [&] { return kivsFail(err, status, e, 500); };
    const QJsonObject queues = queueSummary(s, &e);
    if (!e.isEmpty())
        return failed();
    const QJsonObject tasks = taskSummary(s, &e);
    if (!e.isEmpty())
        return failed();
    const QJsonArray modules = moduleSummary(s, &e);
    if (!e.isEmpty())
        return failed();
    const QJsonObject authentication = authenticationSummary(m_config, s, &e);
    if (!e.isEmpty())
        return failed();
    QJsonObject answer{{QStringLiteral("scope"), node ? QStringLiteral("node") : QStringLiteral("tenant")},
                       {QStringLiteral("queues"), queues},
                       {QStringLiteral("tasks"), tasks},
                       {QStringLiteral("modules"), modules},
                       {QStringLiteral("authentication"), authentication},
                       {QStringLiteral("generatedAt"), kivsNowSecs()}};
    // The node's answer adds identity, configuration and hardware state; a tenant's gets only its
    // own storage status. The two branches use different keys, `storageVolumes` and `storage`, so
    // a client should look at `scope` first.
    if (node) {
        const QJsonObject database = databaseSummary(m_config, m_db, &e);
        if (!e.isEmpty())
            return failed();
        answer.insert(QStringLiteral("identity"), identitySummary(m_config));
        answer.insert(QStringLiteral("database"), database);
        answer.insert(QStringLiteral("workers"), workersSummary(m_config));
        answer.insert(QStringLiteral("configuration"), configurationSummary(m_config));
        const QJsonArray volumes = volumeSummary(m_db, &e);
        if (!e.isEmpty())
            return failed();
        answer.insert(QStringLiteral("storageVolumes"), volumes);
    } else {
        const QJsonObject storage = tenantStorageSummary(m_config, m_db, user.tenantId, &e);
        if (!e.isEmpty())
            return failed();
        answer.insert(QStringLiteral("storage"), storage);
    }
    return answer;
}
