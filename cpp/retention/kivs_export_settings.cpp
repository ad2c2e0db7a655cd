// Export job settings, enqueueing and results: the per-corp settings rows of the two export kinds,
// the job-state views over backend_job, the enqueue that freezes a job's snapshot, the manual and
// filtered exports of the routes, and the verified download of a finished file.
#include "retention/kivs_export_internal.h"
#include "retention/kivs_audit_export.h"
#include "retention/kivs_retention_request.h"

#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "job/kivs_job.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QUuid>

using namespace kivs_retention;

namespace {

// jobKeys reads these columns by position, 0 to 12. A new column belongs at the end, and
// backendJobStateByIdempotency, which appends payload_json as column 13, has to move with it.
const char *const kJobColumns = "SELECT job_id, status, progress_current, progress_total, attempt_count, "
                                "max_attempts, COALESCE(last_error, ''), COALESCE(result_json, '{}'), "
                                "idempotency_key, created_at, started_at, updated_at, finished_at";


// Keeps SQL NULL apart from zero: a job that has not started answers null for jobStartedAt and not
// the epoch.
QJsonValue nullableInt(const QVariant &v)
{
    return v.isNull() ? QJsonValue() : QJsonValue(v.toLongLong());
}

// The 14 job keys of a row selected with kJobColumns; `jobResult` as given.
QJsonObject jobKeys(KivsSql &q, const QString &jobType, const QJsonValue &jobResult)
{
    return QJsonObject{{QStringLiteral("jobId"), q.value(0).toString()},
                       {QStringLiteral("jobType"), jobType},
                       {QStringLiteral("jobState"), q.value(1).toString()},
                       {QStringLiteral("jobProgressCurrent"), q.value(2).toInt()},
                       {QStringLiteral("jobProgressTotal"), q.value(3).toInt()},
                       {QStringLiteral("jobAttemptCount"), q.value(4).toInt()},
                       {QStringLiteral("jobMaxAttempts"), q.value(5).toInt()},
                       {QStringLiteral("jobLastError"), q.value(6).toString()},
                       {QStringLiteral("jobResult"), jobResult},
                       {QStringLiteral("jobIdempotencyKey"), q.value(8).toString()},
                       {QStringLiteral("jobCreatedAt"), q.value(9).toLongLong()},
                       {QStringLiteral("jobUpdatedAt"), q.value(11).toLongLong()},
                       {QStringLiteral("jobStartedAt"), nullableInt(q.value(10))},
                       {QStringLiteral("jobFinishedAt"), nullableInt(q.value(12))}};
}

// backend_job.scope_key holds the tenant id as decimal text, so lookups bind this string and not
// the number.
QString tenantKey(qint64 tenantId)
{
    return QString::number(tenantId);
}

// The state of the newest job by id, whatever its status. Here jobResult stays the raw JSON text,
// whereas backendJobStateByIdempotency delivers it as a parsed object. No job, or a failed query,
// gives an empty object.
QJsonObject latestBackendJobState(QSqlDatabase db, qint64 tenantId, const QString &jobType)
{
    KivsSql q(db,
              QLatin1String(kJobColumns)
                  + QStringLiteral(" FROM backend_job WHERE scope_type='tenant' AND scope_key=? AND job_type=? "
                                   "ORDER BY id DESC LIMIT 1"),
              {tenantKey(tenantId), jobType});
    if (!q.ok() || !q.next())
        return {};
    return jobKeys(q, jobType, q.value(7).toString());
}

// Separate from the latest job, because a newer queued or failed one would otherwise hide the last
// good export. Jobs that finished in the same second are ordered by id.
QJsonObject latestSuccessfulLogExport(QSqlDatabase db, qint64 tenantId)
{
    KivsSql q(db,
              QStringLiteral("SELECT COALESCE(result_json, '{}') FROM backend_job WHERE scope_type='tenant' AND "
                             "scope_key=? AND job_type='log_export' AND status='succeeded' "
                             "ORDER BY finished_at DESC, id DESC LIMIT 1"),
              {tenantKey(tenantId)});
    return q.ok() && q.next() ? kivsParseJsonObject(q.value(0).toString()) : QJsonObject();
}

// The full view of one job for the export routes: the common job keys, the same values under
// shorter names, and the details of the result. An empty object means that the job was not found
// or the query failed.
QJsonObject backendJobStateByIdempotency(QSqlDatabase db, qint64 tenantId, const QString &jobType,
                                         const QString &key)
{
    KivsSql q(db,
              QLatin1String(kJobColumns)
                  + QStringLiteral(", COALESCE(payload_json, '{}') FROM backend_job WHERE scope_type='tenant' AND "
                                   "scope_key=? AND job_type=? AND idempotency_key=? LIMIT 1"),
              {tenantKey(tenantId), jobType, key});
    if (!q.ok() || !q.next())
        return {};
    const QJsonObject result = kivsParseJsonObject(q.value(7).toString());
    const QJsonObject payload = kivsParseJsonObject(q.value(13).toString());
    QJsonObject state = jobKeys(q, jobType, result);
    state.insert(QStringLiteral("exportType"), jobType == QLatin1String("audit_export") ? QStringLiteral("system")
                                                                                        : QStringLiteral("transfer"));
    state.insert(QStringLiteral("state"), state.value(QStringLiteral("jobState")));
    state.insert(QStringLiteral("createdAt"), state.value(QStringLiteral("jobCreatedAt")));
    state.insert(QStringLiteral("startedAt"), state.value(QStringLiteral("jobStartedAt")));
    // The time the writer put into the result is preferred; the finish time of the job row is the
    // fallback, and null until the job has finished.
    state.insert(QStringLiteral("completedAt"), result.contains(QStringLiteral("completedAt"))
                                                    ? result.value(QStringLiteral("completedAt"))
                                                    : state.value(QStringLiteral("jobFinishedAt")));
    // The summary in the result describes the filter of a finished export. Before that the filter
    // frozen in the payload is shown, and a full export that has neither gets no filterSnapshot
    // key.
    if (result.value(QStringLiteral("filterSummary")).isObject())
        state.insert(QStringLiteral("filterSnapshot"), result.value(QStringLiteral("filterSummary")));
    else if (payload.contains(QStringLiteral("filter")))
        state.insert(QStringLiteral("filterSnapshot"), payload.value(QStringLiteral("filter")));
    // Copied only when present, so a job without a result yet lacks these keys instead of showing
    // empty values.
    for (const char *key : {"fileName", "size", "sha256", "taskCount", "rowCount", "sourceCounts"}) {
        if (result.contains(QLatin1String(key)))
            state.insert(QLatin1String(key), result.value(QLatin1String(key)));
    }
    return state;
}

// Resolves a job id given by a client to its type and key. The tenant is part of the condition, so
// the id of another tenant's job finds nothing, and job types other than the two exports are left
// out.
QJsonObject backendJobStateById(QSqlDatabase db, qint64 tenantId, const QString &jobId)
{
    KivsSql q(db,
              QStringLiteral("SELECT job_type, idempotency_key FROM backend_job WHERE scope_type='tenant' AND "
                             "scope_key=? AND job_id=? AND job_type IN ('audit_export','log_export') LIMIT 1"),
              {tenantKey(tenantId), jobId});
    if (!q.ok() || !q.next())
        return {};
    const QString type = q.value(0).toString(), key = q.value(1).toString();
    // Both values are already copied, so the statement can be released before the next query runs
    // on the same connection.
    q.finish();
    return backendJobStateByIdempotency(db, tenantId, type, key);
}

// The tenant guard of a settings row: a free slot, the tenant's own row, or a row without tenant
// (bound to this one now); another tenant's row is the kind's conflict.
bool prepareExportJobSlot(QSqlDatabase db, const ExportKindInfo &kind, const QString &corpId, qint64 tenantId,
                          QString *err, int *status)
{
    const QString table = QLatin1String(kind.table);
    KivsSql q(db, QStringLiteral("SELECT tenant_id FROM %1 WHERE corp_id=? LIMIT 1").arg(table), {corpId});
    if (!q.ok())
        return kivsFailed(err, status, table + QStringLiteral("_slot_lookup_failed:") + q.error(), 500);
    if (!q.next())
        return true;
    // The owner is copied before finish(), because the query's values are no longer available
    // after it.
    const QVariant owner = q.value(0);
    q.finish();
    if (owner.isNull()) {
        KivsSql bind(db, QStringLiteral("UPDATE %1 SET tenant_id=? WHERE corp_id=? AND tenant_id IS NULL").arg(table),
                     {tenantId, corpId});
        if (!bind.ok())
            return kivsFailed(err, status, table + QStringLiteral("_tenant_backfill_failed:") + bind.error(), 500);
        return true;
    }
    if (owner.toLongLong() == tenantId)
        return true;
    // Stopping here matters to exportSettingsMod: its upsert overwrites tenant_id on a corp_id
    // conflict and would otherwise take over the other tenant's row.
    return kivsFailed(err, status, QLatin1String(kind.conflictCode), 409);
}

// Makes sure enqueueExport finds a settings row. A new row gets enabled=0 and a daily interval of
// 86400 seconds, so a single filtered export does not switch on the schedule. For an existing corp
// the INSERT is ignored and its settings stay as they are.
bool ensureExportJobForRequest(const KivsConfig &config, QSqlDatabase db, const ExportKindInfo &kind,
                               const QString &corpId, qint64 tenantId, QString *err, int *status)
{
    if (!prepareExportJobSlot(db, kind, corpId, tenantId, err, status))
        return false;
    KivsSql q(db,
              QStringLiteral("INSERT OR IGNORE INTO %1(corp_id, tenant_id, enabled, export_dir, interval_seconds, "
                             "updated_at) VALUES(?,?,0,?,86400,strftime('%s','now'))")
                  .arg(QLatin1String(kind.table)),
              {corpId, tenantId, exportRoot(config, kind)});
    if (!q.ok())
        return kivsFailed(err, status, exportCode(kind, "job_init_failed:") + q.error(), 500);
    return true;
}

// Turns a settings row into its answer. Server paths stay out of it: exportDir and lastFile are
// present but empty, and lastFileName carries only the last path part, so "/srv/exports/a.csv"
// becomes "a.csv". The columns are read by the positions of the SELECT in exportJobRow.
QJsonObject settingsObject(KivsSql &q)
{
    const QString lastFile = q.value(7).toString();
    QJsonObject o{{QStringLiteral("corpId"), q.value(0).toString()},
                  {QStringLiteral("enabled"), q.value(1).toInt() != 0},
                  {QStringLiteral("exportDir"), QString()},
                  {QStringLiteral("exportLocation"), QStringLiteral("服务端留存目录")},
                  {QStringLiteral("intervalSeconds"), q.value(3).toInt()},
                  {QStringLiteral("lastExportAt"), nullableInt(q.value(4))},
                  {QStringLiteral("lastStatus"), q.value(5).toString()},
                  {QStringLiteral("lastError"), q.value(6).toString()},
                  {QStringLiteral("lastFile"), QString()},
                  {QStringLiteral("lastFileName"), lastFile.isEmpty() ? QString() : QFileInfo(lastFile).fileName()},
                  {QStringLiteral("updatedAt"), q.value(8).toLongLong()}};
    return o;
}

// The settings of the tenant merged with the state of its newest job. Reading creates no row: a
// tenant without one gets the defaults, disabled and daily.
QJsonObject exportJobRow(QSqlDatabase db, const ExportKindInfo &kind, qint64 tenantId, const QString &corpId,
                         QString *err, int *status)
{
    // Success is set first and replaced by kivsFail if the query breaks.
    kivsSetStatus(status, 200);
    QJsonObject answer;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT corp_id, enabled, export_dir, interval_seconds, last_export_at, last_status, "
                                 "last_error, last_file, updated_at FROM %1 WHERE tenant_id=?")
                      .arg(QLatin1String(kind.table)),
                  {tenantId});
        if (!q.ok())
            return kivsFail(err, status, exportCode(kind, "job_query_failed:") + q.error(), 500);
        if (q.next())
            answer = settingsObject(q);
        else
            answer = QJsonObject{{QStringLiteral("corpId"), corpId},
                                 {QStringLiteral("enabled"), false},
                                 {QStringLiteral("exportDir"), QString()},
                                 {QStringLiteral("exportLocation"), QStringLiteral("服务端留存目录")},
                                 {QStringLiteral("intervalSeconds"), 86400},
                                 {QStringLiteral("lastStatus"), QString()},
                                 {QStringLiteral("lastError"), QString()},
                                 {QStringLiteral("lastFile"), QString()},
                                 {QStringLiteral("lastFileName"), QString()},
                                 {QStringLiteral("updatedAt"), 0}};
    }
    const QJsonObject job = latestBackendJobState(db, tenantId, QLatin1String(kind.jobType));
    // The job's keys all start with "job", so they do not overwrite a settings key. Without a job
    // there is nothing to merge and those keys are absent.
    for (auto it = job.begin(); it != job.end(); ++it)
        answer.insert(it.key(), it.value());
    if (kind.kind == ExportKind::Log)
        answer.insert(QStringLiteral("latestSuccessful"), latestSuccessfulLogExport(db, tenantId));
    return answer;
}

// The caller's corp and tenant for an export operation: "audit:read" and the tenant scope.
bool exportScope(const KivsRetentionAccess &access, const AuthUser &user, const QString &requestedCorp, QString *corpId,
                 qint64 *tenantId, QString *err, int *status)
{
    return access.requireScopedPermission(user, QStringLiteral("audit:read"), requestedCorp, corpId, tenantId, err,
                                       status);
}

// The scope of the result and download: a refused corp reads as a missing job.
bool exportJobScope(const KivsRetentionAccess &access, const AuthUser &user, const QString &requestedCorp,
                    QString *corpId, qint64 *tenantId, QString *err, int *status)
{
    // The permission is checked on its own first, so a user without "audit:read" gets that refusal
    // unchanged. Only the scope check after it has its 403 turned into a 404.
    if (!access.requirePermission(user, QStringLiteral("audit:read"), err, status))
        return false;
    int scopeStatus = 200;
    if (access.validateTenantScope(user, requestedCorp, corpId, tenantId, err, &scopeStatus))
        return true;
    // A caller therefore cannot tell a corp outside their scope from a job that does not exist.
    // Other statuses, such as a server error, are passed on as they are.
    if (scopeStatus == 403)
        return kivsFailed(err, status, QStringLiteral("export_job_not_found"), 404);
    kivsSetStatus(status, scopeStatus);
    return false;
}

// A succeeded job of the tenant, else the code of its state.
bool succeededJob(QSqlDatabase db, qint64 tenantId, const QString &jobId, QJsonObject *state, QString *err,
                  int *status)
{
    if (jobId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("export_job_id_required"), 400);
    *state = backendJobStateById(db, tenantId, jobId);
    if (state->isEmpty())
        return kivsFailed(err, status, QStringLiteral("export_job_not_found"), 404);
    const QString jobState = state->value(QStringLiteral("jobState")).toString();
    if (jobState == QLatin1String("succeeded"))
        return true;
    // Failed and dead jobs share one code. Everything else, such as queued or running, reads as
    // not ready, which tells the client to ask again later.
    const bool failed = jobState == QLatin1String("failed") || jobState == QLatin1String("dead");
    return kivsFailed(err, status, failed ? QStringLiteral("export_job_failed") : QStringLiteral("export_job_not_ready"),
                      409);
}

// Saves the settings of one kind and answers with the stored row. Only the directory falls back to
// its stored value when the body leaves it out; a missing `enabled` is saved as off and a missing
// interval as 86400.
QJsonObject exportSettingsMod(const KivsConfig &config, QSqlDatabase db, const ExportKindInfo &kind,
                              const QJsonObject &body, const QString &corpId, qint64 tenantId, QString *err,
                              int *status)
{
    // The directory is taken from exportDir, then export_dir, then the stored row, and last from
    // the kind's root. Each step is used only if the ones before it gave an empty value.
    QString dir = reqString(body, QStringLiteral("exportDir"), reqString(body, QStringLiteral("export_dir"), QString()));
    if (dir.isEmpty()) {
        KivsSql q(db, QStringLiteral("SELECT export_dir FROM %1 WHERE tenant_id=?").arg(QLatin1String(kind.table)),
                  {tenantId});
        if (q.ok() && q.next())
            dir = q.value(0).toString();
    }
    if (dir.isEmpty())
        dir = exportRoot(config, kind);
    const int interval =
        reqInt(body, QStringLiteral("intervalSeconds"), reqInt(body, QStringLiteral("interval_seconds"), 86400));
    // The directory is held below the kind's root: a relative value lies below it, and what is
    // stored is the absolute directory, so writers and download use the same one.
    const QString confined = confinedExportDir(config, kind, dir);
    // Intervals from one second to 31536000 seconds, which is 365 days, are accepted. The lower
    // bound keeps zero out, which enqueueExport could not use to divide time into slots. The check
    // comes before prepareExportJobSlot, so a bad request does not bind a row to the tenant.
    if (confined.isEmpty() || interval < 1 || interval > 31536000)
        return kivsFail(err, status, QLatin1String(kind.badCode), 400);
    if (!prepareExportJobSlot(db, kind, corpId, tenantId, err, status))
        return {};
    // One row per corp. On conflict only the settings columns are replaced, so last_export_at,
    // last_status, last_error and last_file survive a change of settings.
    KivsSql q(db,
              QStringLiteral("INSERT INTO %1(corp_id, tenant_id, enabled, export_dir, interval_seconds, updated_at) "
                             "VALUES(?,?,?,?,?,strftime('%s','now')) ON CONFLICT(corp_id) DO UPDATE SET "
                             "tenant_id=excluded.tenant_id, enabled=excluded.enabled, "
                             "export_dir=excluded.export_dir, interval_seconds=excluded.interval_seconds, "
                             "updated_at=excluded.updated_at")
                  .arg(QLatin1String(kind.table)),
              {corpId, tenantId, reqBool(body, QStringLiteral("enabled"), false) ? 1 : 0, confined, interval});
    if (!q.ok())
        return kivsFail(err, status, exportCode(kind, "job_mod_failed:") + q.error(), 500);
    return exportJobRow(db, kind, tenantId, corpId, err, status);
}

// The manual full export of the run routes: forced, unfiltered, answered with the job's state.
QJsonObject exportRun(const KivsRetentionAccess &access, QSqlDatabase db, const ExportKindInfo &kind,
                      const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!exportScope(access, user, reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId, err, status))
        return {};
    QString key;
    if (!enqueueExport(db, kind.kind, tenantId, corpId, true, nullptr, &key, err))
        return kivsFail(err, status, err ? *err : QString(), 500);
    // The state is read back from the stored row by its key, so the answer carries the real job id
    // for later result and download calls.
    QJsonObject state = backendJobStateByIdempotency(db, tenantId, QLatin1String(kind.jobType), key);
    if (key.isEmpty() || state.isEmpty())
        return kivsFail(err, status, exportCode(kind, "job_identity_unavailable"), 500);
    state.insert(QStringLiteral("corpId"), corpId);
    kivsSetStatus(status, 200);
    return state;
}

// The filtered export of the export routes: the settings row ensured, then a forced job.
QJsonObject directExport(const KivsConfig &config, const KivsRetentionAccess &access, QSqlDatabase db,
                         const ExportKindInfo &kind, const AuthUser &user, const QJsonObject &query,
                         const QJsonObject &filter, QString *errOut, int *statusOut)
{
    // Local error and status variables let the steps below work when the caller passes no
    // pointers, and let an empty error be replaced by a fitting code.
    QString err, corpId;
    int status = 200;
    qint64 tenantId = 0;
    if (!exportScope(access, user, reqString(query, QStringLiteral("corpId"), QString()), &corpId, &tenantId, &err,
                     &status))
        return kivsFail(errOut, statusOut, err.isEmpty() ? QStringLiteral("permission_denied") : err, status);
    if (!ensureExportJobForRequest(config, db, kind, corpId, tenantId, &err, &status))
        return kivsFail(errOut, statusOut, err.isEmpty() ? exportCode(kind, "job_failed") : err, status);
    QString key;
    // The filter travels inside the job payload, so the later run applies exactly what was asked
    // for here. Force skips the schedule check, which matters because a row created just above is
    // disabled.
    if (!enqueueExport(db, kind.kind, tenantId, corpId, true, &filter, &key, &err))
        return kivsFail(errOut, statusOut, err.isEmpty() ? exportCode(kind, "failed") : err, 500);
    QJsonObject state = backendJobStateByIdempotency(db, tenantId, QLatin1String(kind.jobType), key);
    if (key.isEmpty() || state.isEmpty())
        return kivsFail(errOut, statusOut, exportCode(kind, "job_identity_unavailable"), 500);
    state.insert(QStringLiteral("corpId"), corpId);
    state.insert(QStringLiteral("directExport"), true);
    kivsSetStatus(statusOut, 200);
    return state;
}

// The nine high-water ids of the operation-log export; the table names are constants.
bool operationLogSnapshot(QSqlDatabase db, qint64 tenantId, QJsonObject *snapshot, QString *err)
{
    const struct {
        const char *key, *table;
        // Tables marked false are queried without a tenant condition, so their id is the highest
        // across all tenants. It serves as an upper limit and does not by itself select a tenant's
        // rows.
        bool tenantOnly;
    } sources[] = {{"taskHighWaterId", "task", true},
                   {"taskFileHighWaterId", "task_file", false},
                   {"securityHighWaterId", "task_security_processing", false},
                   {"approvalRequestHighWaterId", "approval_request", false},
                   {"approvalStepHighWaterId", "approval_step", false},
                   {"approvalEventHighWaterId", "approval_event", false},
                   {"taskEventHighWaterId", "task_event", true},
                   {"archiveHighWaterId", "file_archive_record", true},
                   {"auditHighWaterId", "audit_event", true}};
    for (const auto &s : sources) {
        // An empty table gives 0 through COALESCE, which validHighWater accepts, so a new tenant
        // can still export.
        KivsSql q(db,
                  QStringLiteral("SELECT COALESCE(MAX(id),0) FROM %1%2")
                      .arg(QLatin1String(s.table), s.tenantOnly ? QStringLiteral(" WHERE tenant_id=?") : QString()),
                  s.tenantOnly ? QVariantList{tenantId} : QVariantList{});
        if (!q.ok() || !q.next())
            return kivsFailed(err, nullptr,
                              QStringLiteral("log_export_snapshot_failed:%1:%2").arg(QLatin1String(s.table), q.error()),
                              0);
        // Ids are stored as strings because a JSON number is held as a double and is exact only up
        // to 2^53.
        snapshot->insert(QLatin1String(s.key), QString::number(q.value(0).toLongLong()));
    }
    snapshot->insert(QStringLiteral("snapshotCreatedAt"), kivsNowSecs());
    return true;
}

} // namespace

namespace kivs_retention {

// The lenient reader next to validHighWater: an unreadable value becomes 0 instead of an error, so
// "42" gives 42 and "x" gives 0. claimAndRunExportJob therefore validates the mark before it calls
// this.
qint64 snapshotId(const QJsonObject &object, const QString &key)
{
    const QJsonValue v = object.value(key);
    if (v.isString()) {
        bool ok = false;
        const qint64 id = v.toString().toLongLong(&ok, 10);
        return ok ? id : 0;
    }
    const qint64 id = qint64(v.toDouble(-1));
    return id < 0 ? 0 : id;
}

// Tells a manual job from a scheduled one. The flag in the payload decides; without it the key
// does, since enqueueExport builds manual keys as "7:manual:..." and scheduled ones as
// "7:scheduled:...".
bool exportJobForce(const QString &payload, const QString &idempotencyKey)
{
    const QJsonDocument doc = QJsonDocument::fromJson(payload.toUtf8());
    if (doc.isObject() && doc.object().contains(QStringLiteral("force")))
        return reqBool(doc.object(), QStringLiteral("force"), false);
    return idempotencyKey.contains(QStringLiteral(":manual:"));
}

// Queues one export with everything its run needs frozen in the payload. A true result with an
// empty jobKey means that nothing was due. A null filterSnapshot asks for a full export, and an
// empty one still counts as filtered.
bool enqueueExport(QSqlDatabase db, ExportKind kindId, qint64 tenantId, const QString &corpId, bool force,
                   const QJsonObject *filterSnapshot, QString *jobKey, QString *err)
{
    const ExportKindInfo &kind = exportKind(kindId);
    const QString table = QLatin1String(kind.table);
    bool enabled = false;
    qint64 interval = 0, lastExport = 0;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT enabled, export_dir, interval_seconds, last_export_at FROM %1 WHERE tenant_id=?")
                      .arg(table),
                  {tenantId});
        if (!q.ok())
            return kivsFailed(err, nullptr, exportCode(kind, "job_lookup_failed:") + q.error(), 0);
        if (!q.next())
            return kivsFailed(err, nullptr, exportCode(kind, "job_not_found"), 0);
        enabled = q.value(0).toInt() != 0;
        interval = q.value(2).toLongLong();
        // A NULL last_export_at reads as 0 and marks a tenant that has not exported yet, which is
        // due as soon as it is enabled.
        lastExport = q.value(3).toLongLong();
    }
    const qint64 now = kivsNowSecs();
    // Cleared before the first successful return, so a key left over from the caller is not taken
    // for a queued job.
    if (jobKey)
        jobKey->clear();
    // With a last export at 1000000 and an interval of 3600, the next one is due from 1003600 on;
    // at 1003000 the call returns without a job. A forced export ignores both the switch and the
    // interval.
    if (!force && (!enabled || (lastExport > 0 && lastExport + interval > now)))
        return true;
    // Scheduled keys number the interval slots since the epoch, so repeated calls in one slot name
    // the same job: at now=1000000 with an interval of 86400, tenant 7 gets "7:scheduled:11".
    // Manual keys carry the milliseconds and a UUID, so two requests at the same moment remain two
    // jobs.
    const QString suffix =
        force ? QStringLiteral("manual:%1:%2")
                    .arg(QDateTime::currentMSecsSinceEpoch())
                    .arg(QUuid::createUuid().toString(QUuid::Id128))
              : QStringLiteral("scheduled:%1").arg(interval > 0 ? now / interval : now);
    const QString key = QStringLiteral("%1:%2").arg(tenantId).arg(suffix);
    QJsonObject payload{{QStringLiteral("force"), force},
                        {QStringLiteral("mode"), filterSnapshot ? QStringLiteral("filtered") : QStringLiteral("full")}};
    // The audit export reads a single table and keeps its mark at the top level of the payload,
    // while the log export nests its ids under "snapshot". claimAndRunExportJob looks in these two
    // places.
    if (kindId == ExportKind::Audit) {
        KivsSql q(db, QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM audit_event WHERE tenant_id=?"), {tenantId});
        if (!q.ok() || !q.next())
            return kivsFailed(err, nullptr, QStringLiteral("audit_export_snapshot_failed:") + q.error(), 0);
        payload.insert(QStringLiteral("snapshotHighWaterId"), QString::number(std::max<qint64>(q.value(0).toLongLong(), 0)));
        payload.insert(QStringLiteral("snapshotCreatedAt"), kivsNowSecs());
    } else {
        QJsonObject snapshot;
        if (!operationLogSnapshot(db, tenantId, &snapshot, err))
            return false;
        payload.insert(QStringLiteral("snapshot"), snapshot);
    }
    // Left out entirely for a full export, because the run decides by the presence of this object
    // whether to build a filter.
    if (filterSnapshot)
        payload.insert(QStringLiteral("filter"), *filterSnapshot);
    KivsJobRequest job;
    job.scopeType = QStringLiteral("tenant");
    job.jobType = QLatin1String(kind.jobType);
    job.scopeId = tenantId;
    job.corpId = corpId;
    job.idempotencyKey = key;
    // The job is due at once, so a pending scan can take it as soon as it is stored.
    job.nextRunAt = now;
    job.maxAttempts = 3;
    job.payloadJson = QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact));
    job.subjectType = QLatin1String(kind.subjectType);
    job.subjectId = corpId;
    if (!KivsJobService(db).enqueue(job, err))
        return false;
    // The settings row shows the waiting job and loses its old error. last_export_at is left
    // alone, because the run sets it when it records its outcome.
    KivsSql mark(db,
                 QStringLiteral("UPDATE %1 SET last_status='queued', last_error=NULL, updated_at=? WHERE tenant_id=?")
                     .arg(table),
                 {now, tenantId});
    if (!mark.ok())
        return kivsFailed(err, nullptr, exportCode(kind, "job_queue_status_failed:") + mark.error(), 0);
    // Handed out last, so a non-empty key means that the job is stored and the settings row is
    // marked.
    if (jobKey)
        *jobKey = key;
    return true;
}

} // namespace kivs_retention

KivsAuditExportService::KivsAuditExportService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config), m_db(db), m_access(config, db)
{
}

// The scope check yields the corp and tenant used from here on; the corpId in the body is only a
// request. The other settings routes follow the same pattern.
QJsonObject KivsAuditExportService::auditExportJob(const AuthUser &user, const QJsonObject &body, QString *err,
                                                 int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!exportScope(m_access, user, reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId, err, status))
        return {};
    return exportJobRow(m_db, exportKind(ExportKind::Audit), tenantId, corpId, err, status);
}

QJsonObject KivsAuditExportService::logExportJob(const AuthUser &user, const QJsonObject &body, QString *err,
                                               int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!exportScope(m_access, user, reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId, err, status))
        return {};
    return exportJobRow(m_db, exportKind(ExportKind::Log), tenantId, corpId, err, status);
}

QJsonObject KivsAuditExportService::auditExportJobMod(const AuthUser &user, const QJsonObject &body, QString *err,
                                                    int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!exportScope(m_access, user, reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId, err, status))
        return {};
    return exportSettingsMod(m_config, m_db, exportKind(ExportKind::Audit), body, corpId, tenantId, err, status);
}

QJsonObject KivsAuditExportService::logExportJobMod(const AuthUser &user, const QJsonObject &body, QString *err,
                                                  int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!exportScope(m_access, user, reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId, err, status))
        return {};
    return exportSettingsMod(m_config, m_db, exportKind(ExportKind::Log), body, corpId, tenantId, err, status);
}

QJsonObject KivsAuditExportService::auditExportRun(const AuthUser &user, const QJsonObject &body, QString *err,
                                                 int *status) const
{
    return exportRun(m_access, m_db, exportKind(ExportKind::Audit), user, body, err, status);
}

QJsonObject KivsAuditExportService::logExportRun(const AuthUser &user, const QJsonObject &body, QString *err,
                                               int *status) const
{
    return exportRun(m_access, m_db, exportKind(ExportKind::Log), user, body, err, status);
}

QJsonObject KivsAuditExportService::auditExport(const AuthUser &user, const QJsonObject &query, QString *err,
                                              int *status) const
{
    // Only these fields are taken from the query. They pass through the filter type, and its
    // snapshot is what gets stored, in the form kivsAuditLogFilterFromSnapshot reads back during
    // the run.
    QJsonObject request;
    for (const char *key : {"kw", "eventType", "severity", "username", "taskId", "fileId", "hash", "begin", "end"})
        request.insert(QLatin1String(key), reqString(query, QLatin1String(key), QString()));
    return directExport(m_config, m_access, m_db, exportKind(ExportKind::Audit), user, query,
                        kivsAuditLogFilter(request).snapshot(), err, status);
}

QJsonObject KivsAuditExportService::logExport(const AuthUser &user, const QJsonObject &query, QString *err,
                                            int *status) const
{
    // Captures the query by reference, which is fine because the lambda is used only within this
    // call.
    const auto value = [&query](const char *key) { return reqString(query, QLatin1String(key), QString()); };
    const KivsOperationLogFilter filter =
        kivsOperationLogFilter(value("kw"), value("hash"), value("begin"), value("end"));
    return directExport(m_config, m_access, m_db, exportKind(ExportKind::Log), user, query, filter.snapshot(), err,
                        status);
}

// Answers for succeeded jobs only; a job that is still waiting is refused with 409, so a client
// can poll this route until it gets an answer.
QJsonObject KivsAuditExportService::exportJobResult(const AuthUser &user, const QJsonObject &body, QString *err,
                                                  int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!exportJobScope(m_access, user, reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId, err,
                        status))
        return {};
    QJsonObject state;
    if (!succeededJob(m_db, tenantId, reqString(body, QStringLiteral("jobId"), QString()), &state, err, status))
        return {};
    state.insert(QStringLiteral("corpId"), corpId);
    kivsSetStatus(status, 200);
    return state;
}

namespace {

// The verified file of a succeeded export job: under the kind's root, of the recorded size and
// digest; its canonical path, else the refusal.
bool verifiedExportFile(const KivsConfig &config, QSqlDatabase db, const AuthUser &user,
                        const KivsRetentionAccess &access, const QString &corpIdIn, const QString &jobId,
                        QString *target, QString *err, int *status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!exportJobScope(access, user, corpIdIn, &corpId, &tenantId, err, status))
        return false;
    // The tenant comes from the checked scope and not from the job, so a job id from elsewhere
    // ends here as not found.
    QJsonObject state;
    if (!succeededJob(db, tenantId, jobId.trimmed(), &state, err, status))
        return false;
    // succeededJob lets only the two export types through, so anything that is not an audit export
    // is a log export. The kind selects the settings table and the root directory used below.
    const ExportKindInfo &kind = exportKind(state.value(QStringLiteral("jobType")).toString()
                                                    == QLatin1String("audit_export")
                                                ? ExportKind::Audit
                                                : ExportKind::Log);
    QString storedDir;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT export_dir FROM %1 WHERE tenant_id=? AND corp_id=? LIMIT 1")
                      .arg(QLatin1String(kind.table)),
                  {tenantId, corpId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("export_job_download_lookup_failed:") + q.error(), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("export_file_unavailable"), 410);
        // The directory comes from the current settings row and only the file name from the job's
        // result, because the result is expected to hold a bare name.
        storedDir = q.value(0).toString();
    }
    const QString unavailable = QStringLiteral("export_file_unavailable");
    const QJsonObject result = state.value(QStringLiteral("jobResult")).toObject();
    const QString fileName = result.value(QStringLiteral("fileName")).toString();
    // The name must be a single path part. "../a.csv" is refused because its last part "a.csv"
    // differs from it; the backslash is tested separately, as it is a separator only on some
    // platforms.
    if (fileName.isEmpty() || fileName != QFileInfo(fileName).fileName() || fileName.contains(QLatin1Char('\\'))
        || fileName == QLatin1String(".") || fileName == QLatin1String(".."))
        return kivsFailed(err, status, unavailable, 410);
    // The directory the writers use: the stored one, held below the kind's root.
    const QString dir = confinedExportDir(config, kind, storedDir);
    // canonicalFilePath resolves links and returns an empty string for a path that does not exist,
    // so a missing directory or file is caught by the empty checks below.
    const QString canonicalDir = dir.isEmpty() ? QString() : QFileInfo(dir).canonicalFilePath();
    const QString candidate = QDir(dir).absoluteFilePath(fileName);
    const QFileInfo candidateInfo(candidate);
    const QString canonical = candidateInfo.canonicalFilePath();
    // The closing slash makes the prefix test stop at a directory border: without it
    // "/exp/ab/x.csv" would count as lying below "/exp/a". A root that already ends in a slash
    // does not get a second one.
    const QString prefix = canonicalDir.endsWith(QLatin1Char('/')) ? canonicalDir : canonicalDir + QLatin1Char('/');
    // A link is refused even if it points inside the directory, and so is anything that is not a
    // regular file. The answer is the same 410 as for a missing file, so it does not reveal which
    // check failed.
    if (canonicalDir.isEmpty() || canonical.isEmpty() || candidateInfo.isSymLink() || !candidateInfo.isFile()
        || !canonical.startsWith(prefix))
        return kivsFailed(err, status, unavailable, 410);
    bool sizeOk = false;
    const qint64 size = result.value(QStringLiteral("size")).toString().toLongLong(&sizeOk, 10);
    // Compared before the digest, because a wrong length can be found without reading the file.
    if (sizeOk && size != QFileInfo(canonical).size())
        return kivsFailed(err, status, QStringLiteral("export_job_file_integrity_failed"), 409);
    const QString expected = result.value(QStringLiteral("sha256")).toString().trimmed().toLower();
    if (!expected.isEmpty()) {
        QFile in(canonical);
        if (!in.open(QIODevice::ReadOnly))
            return kivsFailed(err, status, unavailable, 410);
        KivsSha256 sha;
        for (;;) {
            // Reading in blocks of 1048576 bytes keeps memory use flat for large exports.
            const QByteArray block = in.read(1048576);
            if (block.isEmpty()) {
                // read() returns an empty block both at the end of the file and on an error, so
                // the error state has to be asked. Otherwise a broken read would be hashed as a
                // shorter file and reported as an integrity failure instead of an unavailable
                // file.
                if (in.error() != QFileDevice::NoError)
                    return kivsFailed(err, status, unavailable, 410);
                break;
            }
            sha.addData(block);
        }
        if (sha.resultHex() != expected)
            return kivsFailed(err, status, QStringLiteral("export_job_file_integrity_failed"), 409);
    }
    *target = canonical;
    return true;
}

} // namespace

// Turns the verified path into a grant for the file. `granted` is set only after every check has
// passed; a refusal carries the code and status of the check that failed.
KivsDownloadGrant KivsAuditExportService::exportJobDownload(const AuthUser &user, const QJsonObject &query) const
{
    QString path;
    QString err;
    int status = 200;
    if (!verifiedExportFile(m_config, m_db, user, m_access, reqString(query, QStringLiteral("corpId"), QString()),
                            reqString(query, QStringLiteral("jobId"), QString()), &path, &err, &status))
        return KivsDownloadGrant::refused(err, status);
    KivsDownloadGrant g;
    g.granted = true;
    g.source = KivsDownloadSource::File;
    // The canonical path that was checked is the one handed on, so the download does not resolve
    // the name a second time from the job's result.
    g.path = path;
    g.fileName = QFileInfo(path).fileName();
    g.contentType = QStringLiteral("text/csv; charset=utf-8");
    return g;
}
