// Export job runs on the background thread: claim a due job, rebuild its frozen filter and
// snapshot, write its file while keeping the lease alive, record the outcome on the settings row
// with an audit record, and finish the job; the pending scan, the schedules and the timer entry.
#include "retention/kivs_export_internal.h"
#include "retention/kivs_audit_export.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_thread.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace kivs_retention {

namespace {

// Length in seconds of the claim taken in claimAndRunExportJob. The pending scan picks up a
// running job once its claim_expires_at has passed, so a long write has to keep renewing its claim
// through ExportLease.
constexpr int kLeaseSeconds = 600;

// One scanned backend_job row, copied out of the query so that the scan's statement is gone before
// any job runs. The field order matters: processPendingJobs fills it by position from the SELECT.
struct PendingExportJob {
    qint64 tenantId = 0;
    QString corpId;
    QString key;
    QString payload;
};


// Gives back the frozen log snapshot, or an empty object when it is incomplete.
// claimAndRunExportJob treats the empty object as "no snapshot", so a partly filled one cannot
// start a run.
QJsonObject logExportSnapshotFromPayload(const QJsonObject &payload)
{
    const QJsonValue value = payload.value(QStringLiteral("snapshot"));
    if (!value.isObject())
        return {};
    const QJsonObject snapshot = value.toObject();
    // These names have to match the keys operationLogSnapshot writes; a key added or renamed on
    // one side makes the run fail as snapshot_unavailable. The creation time goes through the same
    // test as the ids, since it too must be a non-negative number.
    for (const char *key : {"taskHighWaterId", "taskFileHighWaterId", "securityHighWaterId",
                            "approvalRequestHighWaterId", "approvalStepHighWaterId", "approvalEventHighWaterId",
                            "taskEventHighWaterId", "archiveHighWaterId", "auditHighWaterId", "snapshotCreatedAt"}) {
        if (!snapshot.contains(QLatin1String(key)) || !validHighWater(snapshot.value(QLatin1String(key))))
            return {};
    }
    return snapshot;
}

// The run's audit record of its outcome.
bool writeOutcomeEvent(const KivsConfig &config, QSqlDatabase db, const ExportKindInfo &kind, qint64 tenantId,
                       const QString &corpId, bool ok, const QString &errorCode, const QJsonObject &details,
                       QString *err)
{
    AuditEvent event;
    // The prefix follows the kind and the suffix the outcome, so a failed log export is recorded
    // as "log.export.failure" with severity "warning".
    const QString base = kind.kind == ExportKind::Audit ? QStringLiteral("audit.export.") : QStringLiteral("log.export.");
    event.eventType = base + (ok ? QStringLiteral("success") : QStringLiteral("failure"));
    event.severity = ok ? QStringLiteral("info") : QStringLiteral("warning");
    event.corpId = corpId;
    event.nodeId = config.nodeId;
    event.tenantId = tenantId;
    event.status = ok ? QStringLiteral("success") : QStringLiteral("failure");
    event.errorCode = errorCode;
    event.details = details;
    return KivsAuditService(config, db).writeAuditEvent(event, err);
}

// The second connection the lease renewals go through: the writer may hold a read transaction on
// the service's own.
QSqlDatabase leaseConnection(const KivsConfig &config, QSqlDatabase own)
{
    // Without a side connection the renewals fall back to the service's own one, so the run goes
    // on instead of failing here. The error text of that attempt is dropped.
    QString err;
    KivsDb *side = kivsThreadSideDb(config, &err);
    return side ? side->db() : own;
}

// Runs up to `limit` due jobs of one kind, oldest id first. Returns -1 when the scan query itself
// fails. A job that fails does not stop the ones after it: its error is collected in `err` while
// the count of completed calls is still returned, so a caller has to look at both.
int processPendingJobs(const KivsConfig &config, QSqlDatabase db, ExportKind kindId, const QString &owner, int limit,
                       QString *err)
{
    const ExportKindInfo &kind = exportKind(kindId);
    const qint64 now = kivsNowSecs();
    QList<PendingExportJob> jobs;
    {
        // Due means no next_run_at or one that has been reached, with attempts left. Besides
        // queued and failed jobs this takes running ones whose claim has expired, which is how a
        // job abandoned by a stopped process is resumed. At now=1000 a running job with
        // claim_expires_at 990 is picked, one with 1200 is not. A limit of zero or less becomes
        // 10.
        KivsSql q(db,
                  QStringLiteral("SELECT tenant_id, COALESCE(corp_id, ''), idempotency_key, "
                                 "COALESCE(payload_json, '{}') FROM backend_job WHERE scope_type='tenant' AND "
                                 "job_type=? AND tenant_id IS NOT NULL AND (next_run_at IS NULL OR next_run_at <= ?) "
                                 "AND attempt_count < max_attempts AND (status IN ('queued','failed') OR "
                                 "(status='running' AND claim_expires_at IS NOT NULL AND claim_expires_at <= ?)) "
                                 "ORDER BY id LIMIT ?"),
                  {QLatin1String(kind.jobType), now, now, limit > 0 ? limit : 10});
        if (!q.ok()) {
            kivsSetErr(err, exportCode(kind, "pending_query_failed:") + q.error());
            return -1;
        }
        while (q.next())
            jobs.append({q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(), q.value(3).toString()});
    }
    int done = 0;
    QStringList errors;
    for (const PendingExportJob &job : jobs) {
        QString runErr;
        // The braces fill ExportJobRun by position, so the values must stay in the order of its
        // fields. A job that another owner claimed since the scan also returns true here and is
        // counted.
        if (claimAndRunExportJob(config, db,
                                 {kindId, job.tenantId, job.corpId, job.key, exportJobForce(job.payload, job.key),
                                  job.payload, owner},
                                 &runErr))
            ++done;
        else
            errors << job.corpId + QLatin1Char(':') + runErr;
    }
    if (!errors.isEmpty())
        kivsSetErr(err, errors.join(QStringLiteral("; ")));
    return done;
}

// Enqueues the tenant's scheduled export if it is due and runs it at once on this thread. True
// also covers the cases where nothing was written: the schedule is off, not yet due, or the job
// was claimed elsewhere.
bool runExportForJob(const KivsConfig &config, QSqlDatabase db, ExportKind kindId, qint64 tenantId,
                     const QString &corpId, QString *err)
{
    QString key;
    if (!enqueueExport(db, kindId, tenantId, corpId, false, nullptr, &key, err))
        return false;
    // enqueueExport succeeds with an empty key when no export is due, which is not an error.
    if (key.isEmpty())
        return true;
    // An audit run reads its payload from the job row inside claimAndRunExportJob, so the empty
    // object is enough for it. A log run uses the payload it is handed, which therefore has to be
    // fetched here by the key just enqueued.
    QString payload = QStringLiteral("{}");
    if (kindId == ExportKind::Log) {
        KivsSql q(db,
                  QStringLiteral("SELECT payload_json FROM backend_job WHERE scope_type='tenant' AND scope_key=? AND "
                                 "job_type='log_export' AND idempotency_key=? LIMIT 1"),
                  {QString::number(tenantId), key});
        if (!q.ok() || !q.next())
            return kivsFailed(err, nullptr, QStringLiteral("log_export_job_payload_unavailable:") + q.error(), 0);
        payload = q.value(0).toString();
    }
    return claimAndRunExportJob(config, db,
                                {kindId, tenantId, corpId, key, false, payload, QStringLiteral("retention-scheduler")},
                                err);
}

// One pass of the schedule for a kind. Jobs already waiting are worked off first, then every
// enabled tenant gets its due check. The result adds both counts, and since runExportForJob also
// returns true for a tenant that is not due, it is not a number of files written.
int runScheduledExports(const KivsConfig &config, QSqlDatabase db, ExportKind kindId, QString *err)
{
    const ExportKindInfo &kind = exportKind(kindId);
    QString pendingErr;
    const int pending = processPendingJobs(config, db, kindId, QStringLiteral("retention-scheduler"), 10, &pendingErr);
    // Only a failed scan ends the pass. Errors of single pending jobs arrive in pendingErr with a
    // count of zero or more and are reported together with the tenants' errors below.
    if (pending < 0) {
        kivsSetErr(err, pendingErr);
        return -1;
    }
    // The tenants are read into a list first, so the query over the settings table is closed
    // before the runs update that same table.
    QList<QPair<qint64, QString>> tenants;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT tenant_id, corp_id FROM %1 WHERE enabled=1 AND tenant_id IS NOT NULL")
                      .arg(QLatin1String(kind.table)));
        if (!q.ok()) {
            kivsSetErr(err, exportCode(kind, "jobs_query_failed:") + q.error());
            return -1;
        }
        while (q.next())
            tenants.append({q.value(0).toLongLong(), q.value(1).toString()});
    }
    int done = 0;
    QStringList errors;
    if (!pendingErr.isEmpty())
        errors << pendingErr;
    for (const auto &[tenantId, corpId] : tenants) {
        QString runErr;
        if (runExportForJob(config, db, kindId, tenantId, corpId, &runErr))
            ++done;
        else
            errors << corpId + QLatin1Char(':') + runErr;
    }
    if (!errors.isEmpty())
        kivsSetErr(err, errors.join(QStringLiteral("; ")));
    return done + pending;
}

} // namespace

// Accepts a high-water value as a decimal string or as a JSON number and stores it in `id` if
// given. Zero is valid, because an empty table has a high-water id of 0. "42" gives 42, while "-1"
// and "abc" are refused.
bool validHighWater(const QJsonValue &v, qint64 *id)
{
    qint64 value = -1;
    if (v.isString()) {
        bool ok = false;
        value = v.toString().toLongLong(&ok, 10);
        if (!ok)
            return false;
    } else {
        value = qint64(v.toDouble(-1));
    }
    if (value < 0)
        return false;
    if (id)
        *id = value;
    return true;
}

namespace {

// The file of a run whose job does not name it.
void removeLostRunFile(const QString &path, qint64 tenantId, const QString &key)
{
    // Writers that got no path, or whose file is already gone, leave nothing to do. A removal that
    // fails is only logged, since the caller is already returning its own error.
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    if (!QFile::remove(path))
        qWarning("export file of a lost run could not be removed tenant=%lld key=%s path=%s", tenantId,
                 qUtf8Printable(key), qUtf8Printable(path));
}

} // namespace

// Runs one job from claim to finish. The order is fixed: claim, check the snapshot, write under
// the lease, confirm the claim, update the settings row, write the audit record, mark the job.
// True means the job succeeded or was not ours to claim; in every other case `err` is handed the
// reason.
bool claimAndRunExportJob(const KivsConfig &config, QSqlDatabase db, const ExportJobRun &job, QString *err,
                          const ExportLease::Clock &clock)
{
    const ExportKindInfo &kind = exportKind(job.kind);
    const bool audit = job.kind == ExportKind::Audit;
    const qint64 tenantId = job.tenantId;
    const QString &corpId = job.corpId;
    const QString &key = job.idempotencyKey;
    const QString table = QLatin1String(kind.table);
    QString dir, payload = job.payload;
    qint64 interval = 0;
    {
        // The audit variant reads the job's payload in the same query, as the third column, with
        // '{}' standing in for a missing job row. Its bind values follow the placeholders: tenant
        // and key for the inner SELECT, tenant again for the outer one.
        KivsSql q(db,
                  audit ? QStringLiteral("SELECT export_dir, interval_seconds, COALESCE((SELECT payload_json FROM "
                                         "backend_job WHERE scope_type='tenant' AND scope_key=CAST(? AS TEXT) AND "
                                         "job_type='audit_export' AND idempotency_key=? LIMIT 1), '{}') "
                                         "FROM audit_export_job WHERE tenant_id=?")
                        : QStringLiteral("SELECT export_dir, interval_seconds FROM log_export_job WHERE tenant_id=?"),
                  audit ? QVariantList{tenantId, key, tenantId} : QVariantList{tenantId});
        if (!q.ok())
            return kivsFailed(err, nullptr, exportCode(kind, "job_lookup_failed:") + q.error(), 0);
        if (!q.next())
            return kivsFailed(err, nullptr, exportCode(kind, "job_not_found"), 0);
        dir = q.value(0).toString();
        interval = q.value(1).toLongLong();
        if (audit)
            payload = q.value(2).toString();
    }
    const qint64 start = kivsNowSecs();
    // The retry time passed on after a failed write is one interval after the start, or 300
    // seconds if no interval is set. A start of 10000 gives 13600 with an interval of 3600, and
    // 10300 with 0.
    const qint64 retryAt = start + (interval > 0 ? interval : 300);
    KivsJobService jobs(db);
    KivsJobClaim claim;
    if (!jobs.claim(QStringLiteral("tenant"), QLatin1String(kind.jobType), tenantId, key, job.owner, kLeaseSeconds,
                    &claim, err))
        return false;
    // The call worked but the claim was not granted. Nothing has been written yet, so leaving
    // quietly is correct.
    if (!claim.claimed)
        return true;
    if (!jobs.markProgress(claim, 0, 1, err))
        return false;

    const QJsonObject payloadObject = kivsParseJsonObject(payload);
    // An absent filter and an empty one both read as an empty object, so hasFilter is what tells a
    // full export from a filtered one.
    const QJsonObject filterSnapshot = payloadObject.value(QStringLiteral("filter")).toObject();
    const bool hasFilter = payloadObject.value(QStringLiteral("filter")).isObject();
    const QJsonObject logSnapshot = audit ? QJsonObject() : logExportSnapshotFromPayload(payloadObject);
    const QJsonValue auditMark = payloadObject.value(QStringLiteral("snapshotHighWaterId"));
    const bool snapshotOk = !payloadObject.isEmpty()
                            && (audit ? validHighWater(auditMark)
                                      : !logSnapshot.isEmpty());
    // Without its frozen ids the export has no upper bound, and rows added after the enqueue would
    // slip in. Such a job is marked failed before a writer starts, and neither the settings row
    // nor the audit trail is touched.
    if (!snapshotOk) {
        const QString code = exportCode(kind, "snapshot_unavailable");
        QString markErr;
        if (!jobs.markFailed(claim, code, false, 0, &markErr))
            return kivsFailed(err, nullptr, markErr, 0);
        return kivsFailed(err, nullptr, code, 0);
    }

    // The lease is handed to the writer, which can renew the claim through it during the write;
    // its connection also serves the claim check afterwards.
    ExportLease lease(leaseConnection(config, db), claim, clock);
    const ExportDestination destination{tenantId, corpId, dir};
    ExportWritten file;
    QString writeErr;
    const bool written =
        audit ? writeAuditExportFile(config, db, destination,
                                     snapshotId(payloadObject, QStringLiteral("snapshotHighWaterId")),
                                     hasFilter ? kivsAuditLogFilterFromSnapshot(filterSnapshot) : KivsAuditLogFilter(),
                                     &lease, &file, &writeErr)
              : writeLogExportFile(config, db, destination,
                                   hasFilter ? kivsOperationLogFilterFromSnapshot(filterSnapshot)
                                             : KivsOperationLogFilter(),
                                   logSnapshot, &lease, &file, &writeErr);
    const QString &path = file.path;
    const QJsonObject &result = file.result;
    // A run that lost its claim during the write (its lease could not be renewed, or another
    // owner took the job) records nothing: the claim's new owner writes the outcome. What it
    // wrote is named by no job, and no retention run would ever remove it: it goes.
    QString claimErr;
    if (!KivsJobService(lease.connection()).claimIsValid(claim, claim.contentVersion, &claimErr)) {
        qWarning("export job lost its claim during the write tenant=%lld key=%s err=%s", tenantId,
                 qUtf8Printable(key), qUtf8Printable(claimErr));
        if (written)
            removeLostRunFile(path, tenantId, key);
        return kivsFailed(err, nullptr, written ? claimErr : writeErr, 0);
    }
    // The log kind stores only the code in front of the first colon: "write_failed:disk full" is
    // recorded as "write_failed". The caller still gets the full text through `err`.
    const QString recorded = written ? QString() : (audit ? writeErr : writeErr.section(QLatin1Char(':'), 0, 0));
    // last_export_at takes the start time, not the end, and is set on failure as well, so the next
    // scheduled export is counted from this start either way. A failed log run keeps the previous
    // last_file through the CASE, while an audit run replaces it with its own path.
    KivsSql outcome(db,
                    audit ? QStringLiteral("UPDATE audit_export_job SET last_export_at=?, last_status=?, last_error=?, "
                                           "last_file=?, updated_at=? WHERE tenant_id=?")
                          : QStringLiteral("UPDATE log_export_job SET last_export_at=?, last_status=?, last_error=?, "
                                           "last_file=CASE WHEN ? THEN ? ELSE last_file END, updated_at=? "
                                           "WHERE tenant_id=?"),
                    audit ? QVariantList{start, written ? QStringLiteral("success") : QStringLiteral("failure"),
                                         written ? QVariant() : QVariant(recorded), kivsSqlNullIfEmpty(path), start,
                                         tenantId}
                          : QVariantList{start, written ? QStringLiteral("success") : QStringLiteral("failure"),
                                         written ? QVariant() : QVariant(recorded), written ? 1 : 0,
                                         kivsSqlNullIfEmpty(path), start, tenantId});
    if (!outcome.ok())
        return kivsFailed(err, nullptr, table + QStringLiteral("_status_failed:") + outcome.error(), 0);
    QJsonObject details{{QStringLiteral("automatic"), !job.force}};
    if (audit) {
        details.insert(QStringLiteral("exportDir"), dir);
        details.insert(QStringLiteral("filePath"), path);
    } else if (written) {
        details.insert(QStringLiteral("fileName"), result.value(QStringLiteral("fileName")));
        details.insert(QStringLiteral("filterSummary"), result.value(QStringLiteral("filterSummary")));
    }
    QString auditErr;
    // An outcome that cannot be recorded in the audit trail makes the run a failed one, even if
    // the file was written.
    if (!writeOutcomeEvent(config, db, kind, tenantId, corpId, written, recorded, details, &auditErr)) {
        jobs.markFailed(claim, auditErr, retryAt);
        return kivsFailed(err, nullptr, auditErr, 0);
    }
    if (!written) {
        jobs.markFailed(claim, recorded, retryAt);
        return kivsFailed(err, nullptr, writeErr, 0);
    }
    // The claim may still be lost between the check and the success: then too the job does not
    // name the file.
    if (!jobs.markProgress(claim, 1, 1, err)
        || !jobs.markSucceeded(claim, QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact)), err)) {
        removeLostRunFile(path, tenantId, key);
        return false;
    }
    return true;
}

} // namespace kivs_retention

using namespace kivs_retention;

// Works off the waiting jobs of both kinds. Each kind gets the full `limit`, so up to twice that
// many jobs can run, and its own owner suffix, so a claim shows which of the two scans took it.
int KivsAuditExportService::processPendingExports(const QString &owner, int limit, QString *err) const
{
    QString auditErr, logErr;
    const int audit = processPendingJobs(m_config, m_db, ExportKind::Audit, owner + QStringLiteral(":audit"), limit,
                                         &auditErr);
    const int log = processPendingJobs(m_config, m_db, ExportKind::Log, owner + QStringLiteral(":log"), limit, &logErr);
    QStringList errors;
    if (!auditErr.isEmpty())
        errors << auditErr;
    if (!logErr.isEmpty())
        errors << logErr;
    if (audit < 0 && auditErr.isEmpty())
        errors << QStringLiteral("audit_export_pending_failed");
    if (log < 0 && logErr.isEmpty())
        errors << QStringLiteral("log_export_pending_failed");
    // Any collected error turns the whole result into -1, including that of a single job, even
    // when other jobs completed. The counts are then not reported.
    if (!errors.isEmpty()) {
        kivsSetErr(err, errors.join(QStringLiteral("; ")));
        return -1;
    }
    return audit + log;
}

int KivsAuditExportService::runScheduledAuditExports(QString *err) const
{
    return runScheduledExports(m_config, m_db, ExportKind::Audit, err);
}

int KivsAuditExportService::runScheduledLogExports(QString *err) const
{
    return runScheduledExports(m_config, m_db, ExportKind::Log, err);
}
