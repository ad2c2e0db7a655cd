// The archive run of one finished task (the body of an "archive_task" job) and the job loop that
// claims and runs those jobs on the archive worker's thread.
#include "archive/kivs_archive_internal.h"
#include "archive/kivs_archive_volume.h"

#include "antivirus/kivs_security_pipeline.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "content/kivs_content_leases.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_reclaim.h"
#include "db/kivs_db_audit.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "job/kivs_job.h"
#include "modules/kivs_module_capability.h"
#include "storage/kivs_storage_capacity.h"

#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QSet>

using namespace kivsarchive;

namespace {

// Works through the archive jobs in the database: the loop ends jobs interrupted on their last
// attempt, then claims the next due job, reads the task id from its payload and runs that task. A
// run picks the files to archive, sets their waiting records to running, then takes them one by
// one: open the step, archive, commit the outcome, converge the stored content. A failed file does
// not stop the ones after it, but it fails the run and so the job. The job row and the file
// records are the state shared between attempts, and when a job is dead its waiting records are
// failed with it. During a run the loop's progress reporter renews the job's claim.
bool markArchiveRecordRunningForFile(QSqlDatabase db, qint64 taskPk, qint64 filePk, const QString &triggerReason,
                                     QString *err)
{
    // Only queued and failed records are touched, so a finished or deleted one keeps its status
    // and dates. Matching no row is no error: a file without a record gets one from the insert in
    // writeRunRecord.
    KivsSql q(db,
              QStringLiteral("UPDATE file_archive_record SET status='running', error_code=NULL, error_message=NULL, "
                             "trigger_reason=?, archive_started_at=CAST(strftime('%s','now') AS INTEGER), "
                             "updated_at=CAST(strftime('%s','now') AS INTEGER), archived_at=NULL "
                             "WHERE task_pk=? AND file_pk=? AND status IN ('queued','failed')"),
              {triggerReason, taskPk, filePk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("archive_record_mark_file_running_failed:%1").arg(q.error()));
        return false;
    }
    return true;
}

// The record of one file's outcome, its unlinking from a reclaimed artifact and its audit event,
// in one transaction.
bool writeRunRecord(const KivsConfig &config, QSqlDatabase db, const FileStepInput &in, const QString &archiveRelPath,
                    const FileOutcome &o, QString *err)
{
    const TaskFactsRow &task = *in.task;
    const FileRowData &file = *in.file;
    const QString &archiveId = in.archiveId;
    const QString &plainFinalPath = in.plainFinalPath;
    const QString &triggerReason = in.triggerReason;
    // Taken once outside the lambda, so a repeated attempt writes the same times as the first.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString root = config.archive.rootDir.trimmed();
    // The lambda can be run more than once, so each failure after BEGIN rolls back before it
    // returns. Otherwise the next BEGIN would meet a transaction that is still open.
    return runLockedDbWriteWithRetry(
        QStringLiteral("archive_record_audit_commit_failed"),
        [&](QString *e) {
            {
                // IMMEDIATE takes SQLite's write lock at the start, so a busy database is noticed
                // here, before any row has been written.
                KivsSql begin(db, QStringLiteral("BEGIN IMMEDIATE"));
                if (!begin.ok()) {
                    kivsSetErr(e, QStringLiteral("archive_record_audit_tx_begin_failed:%1").arg(begin.error()));
                    return false;
                }
            }
            const auto rollback = [&db] { KivsSql q(db, QStringLiteral("ROLLBACK")); };
            {
                // One row per tenant, task and file. On a conflict, columns outside the SET list,
                // such as archive_id, file_name and created_at, keep their first values. COALESCE
                // keeps an earlier artifact id or recovery time when this outcome has none: a
                // record linked to artifact 7 stays linked to 7 after a failed run that reports id
                // 0. A record in status 'deleted' is left as it is, without an error.
                KivsSql q(db,
                          QStringLiteral(
                              "INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, "
                              "task_id, display_no, file_id, file_name, file_size, src_node, dst_node, src_user, "
                              "dst_user, archive_root, archive_rel_path, source_final_path, source_sha256, "
                              "archive_sha256, archive_artifact_id, status, error_code, error_message, trigger_reason, "
                              "created_at, updated_at, archive_started_at, archived_at, recovered_at) "
                              "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
                              "ON CONFLICT(tenant_id, task_id, file_id) DO UPDATE SET "
                              "archive_root=excluded.archive_root, archive_rel_path=excluded.archive_rel_path, "
                              "source_final_path=excluded.source_final_path, source_sha256=excluded.source_sha256, "
                              "archive_sha256=excluded.archive_sha256, "
                              "archive_artifact_id=COALESCE(excluded.archive_artifact_id, "
                              "file_archive_record.archive_artifact_id), status=excluded.status, "
                              "error_code=excluded.error_code, error_message=excluded.error_message, "
                              "trigger_reason=excluded.trigger_reason, updated_at=excluded.updated_at, "
                              "archive_started_at=excluded.archive_started_at, archived_at=excluded.archived_at, "
                              "recovered_at=COALESCE(excluded.recovered_at, file_archive_record.recovered_at) "
                              "WHERE file_archive_record.status<>'deleted'"),
                          {archiveId, task.corpId, task.tenantId, task.taskPk, file.filePk, task.taskId,
                           task.displayNo, file.fileId, file.name, file.size, task.srcNode,
                           kivsSqlNullIfEmpty(task.dstNode), task.srcUser, task.dstUser, root,
                           kivsSqlNullIfEmpty(archiveRelPath), plainFinalPath, kivsSqlNullIfEmpty(o.sourceSha256),
                           kivsSqlNullIfEmpty(o.archiveSha256), kivsSqlNullIfNotPositive(o.archiveArtifactId),
                           o.status, kivsSqlNullIfEmpty(o.errorCode), kivsSqlNullIfEmpty(o.errorMessage),
                           triggerReason, now, now, kivsSqlNullIfNotPositive(o.archiveStartedAt),
                           kivsSqlNullIfNotPositive(o.archivedAt), kivsSqlNullIfNotPositive(o.rebuiltAt)});
                if (!q.ok()) {
                    // The error text is copied before the statement is finished and the
                    // transaction rolled back, since both come before the report.
                    const QString text = q.error();
                    q.finish();
                    rollback();
                    kivsSetErr(e, QStringLiteral("archive_record_upsert_failed:%1").arg(text));
                    return false;
                }
            }
            // The upsert would keep the old artifact id when the outcome brings none, so a
            // reclaimed artifact has to be unlinked explicitly. This has to follow the upsert
            // because it tests the status just written, and a successful record keeps its link.
            if (o.archiveArtifactReclaimed) {
                KivsSql q(db,
                          QStringLiteral("UPDATE file_archive_record SET archive_artifact_id=NULL WHERE tenant_id=? AND "
                                         "task_id=? AND file_id=? AND status<>'success'"),
                          {task.tenantId, task.taskId, file.fileId});
                if (!q.ok()) {
                    const QString text = q.error();
                    rollback();
                    kivsSetErr(e, QStringLiteral("archive_record_reclaimed_artifact_unlink_failed:%1").arg(text));
                    return false;
                }
            }
            // Any status other than "success" is audited as a failure with severity "warning".
            const bool success = o.status == QLatin1String("success");
            AuditEvent outcome;
            outcome.eventType = success ? QStringLiteral("archive_success") : QStringLiteral("archive_failed");
            outcome.severity = success ? QStringLiteral("info") : QStringLiteral("warning");
            outcome.corpId = task.corpId;
            outcome.tenantId = task.tenantId;
            outcome.nodeId = config.nodeId;
            outcome.taskId = task.taskId;
            outcome.fileId = file.fileId;
            outcome.srcNode = task.srcNode;
            outcome.dstNode = task.dstNode;
            outcome.srcAddress = task.srcUser;
            outcome.dstAddress = task.dstUser;
            outcome.status = o.status;
            outcome.errorCode = o.errorCode;
            outcome.details = {{QStringLiteral("archiveId"), archiveId},
                               {QStringLiteral("archiveRelPath"), archiveRelPath},
                               {QStringLiteral("triggerReason"), triggerReason}};
            // The event is inserted before COMMIT, so if it cannot be written the record's change
            // is undone as well.
            if (!insertArchiveAuditEvent(config, db, outcome, e)) {
                rollback();
                return false;
            }
            KivsSql commit(db, QStringLiteral("COMMIT"));
            // In SQLite a COMMIT refused as busy leaves the transaction open, hence the rollback
            // here too.
            if (!commit.ok()) {
                const QString text = commit.error();
                rollback();
                kivsSetErr(e, QStringLiteral("archive_record_audit_commit_failed:%1").arg(text));
                return false;
            }
            return true;
        },
        err);
}

// Go lets the file be archived. Skip passes over it without writing an outcome or failing the run.
// Fail makes the run fail, though the files after it still get their turn.
enum class FileStep { Go, Skip, Fail };

// Whether a file's step of an archive run may go on. An administrator may have deleted the file's
// copy for good, or begun to, while the files before it were copied: it is not brought back (the
// run's start skips what was deleted before it). Only a record of a finished archive can be
// deleted so. Its copy is leased for the step, so a deletion that starts later is refused until
// the step ends (it refuses while the content is leased); one that began earlier shows as
// "deleting", and the lease is not granted on bytes being deleted. Any other record's copy is left
// unleased, since the step may have to reclaim it; while the clean-up removes it the step would
// adopt bytes that are going, so it fails and the job tries again once they are gone.
FileStep openFileStep(QSqlDatabase db, const KivsContentLeases &leases, const TaskFactsRow &task,
                      const FileRowData &f, ArchiveLeaseGuard *stepLease, QString *err)
{
    qint64 artifactId = 0;
    {
        // The left join keeps records that have no artifact: they come back with id 0 and an empty
        // state. A file with no record at all yields no row and ends as Go, without a lease.
        KivsSql q(db,
                  QStringLiteral("SELECT r.status, COALESCE(r.archive_artifact_id, 0), COALESCE(a.state, '') "
                                 "FROM file_archive_record r LEFT JOIN content_artifact a ON "
                                 "a.id=r.archive_artifact_id WHERE r.task_pk=? AND r.file_pk=? LIMIT 1"),
                  {task.taskPk, f.filePk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("archive_deleted_records_lookup_failed:%1").arg(q.error()));
            return FileStep::Fail;
        }
        if (q.next()) {
            const QString status = q.value(0).toString();
            const QString copyState = q.value(2).toString();
            const bool finished = status == QLatin1String("success");
            if (status == QLatin1String("deleted") || (finished && copyState == QLatin1String("deleting")))
                return FileStep::Skip;
            // Reached only by unfinished records, as a finished one in this state was skipped just
            // above.
            if (copyState == QLatin1String("deleting")) {
                kivsSetErr(err, QStringLiteral("archive_copy_reclaim_in_progress"));
                return FileStep::Fail;
            }
            // Only a finished record with a copy still present yields an id to lease. With status
            // "success" and artifact 12 the lease is for 12, but if the state of 12 is already
            // "deleted" the id stays 0 and the step goes on without a lease.
            if (finished && copyState != QLatin1String("deleted"))
                artifactId = q.value(1).toLongLong();
        }
    }
    if (artifactId < 1 || f.contentObjectId < 1)
        return FileStep::Go;
    QString leaseErr;
    // The last part of the lease's reference is built from the task and the file: task 5 and file
    // 9 give "5:9:step", the same text on every attempt.
    const QString leaseId = leases.acquireLease(
        f.contentObjectId, artifactId, task.tenantId, task.corpId, KivsLeaseType::Archive,
        QStringLiteral("archive_job"), QStringLiteral("%1:%2:step").arg(task.taskPk).arg(f.filePk), 7200, &leaseErr);
    // Has to be tested before the empty lease id, or a deletion that has just begun would count as
    // a failure and send the job into a retry.
    if (leaseErr == QLatin1String("processing_lease_artifact_unavailable"))
        return FileStep::Skip; // its deletion began since the read above
    if (leaseId.isEmpty()) {
        kivsSetErr(err, leaseErr);
        return FileStep::Fail;
    }
    // The guard belongs to the caller's loop body, so it lasts through the archiving, the record
    // write and the convergence of this file. It is filled only once a lease has been granted.
    stepLease->leases = &leases;
    stepLease->leaseId = leaseId;
    return FileStep::Go;
}

} // namespace

// Also returns true when there was nothing to do. Each file's outcome is committed on its own, so
// after a false return the files that were archived keep their records, and err carries a single
// error for the whole run.
bool KivsArchiveService::archiveSuccessfulTaskIfNeeded(qint64 taskPk, const QString &triggerReason, QString *err)
{
    TaskFactsRow task;
    switch (readFinishedTask(m_config, m_db, taskPk, &task, err)) {
    case TaskReadResult::Failed:
        return false;
    // Not an error: the job loop will mark the job as succeeded, and no file record is changed
    // here.
    case TaskReadResult::NotReady:
        return true;
    case TaskReadResult::Ready:
        break;
    }
    QList<FileRowData> files;
    if (!readFinishedFiles(m_db, taskPk, &files, err))
        return false;
    QList<FileRowData> toArchive;
    if (!splitArchivableFiles(*this, m_config, m_db, task, files, triggerReason,
                              {QStringLiteral("archive_process_gate"), QStringLiteral("archive.process.skipped"), false},
                              &toArchive, err))
        return false;
    {
        // A file whose archived copy an administrator deleted for good is not archived again: the
        // copy would come back with a record that says it is gone, and could not be deleted again.
        KivsSql q(m_db,
                  QStringLiteral("SELECT file_pk FROM file_archive_record WHERE task_pk=? AND status='deleted' AND "
                                 "file_pk IS NOT NULL"),
                  {taskPk});
        // Going on without this list could bring deleted copies back, so a failed lookup ends the
        // run before any file is marked.
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("archive_deleted_records_lookup_failed:%1").arg(q.error()));
            return false;
        }
        QSet<qint64> deleted;
        while (q.next())
            deleted.insert(q.value(0).toLongLong());
        toArchive.removeIf([&deleted](const FileRowData &f) { return deleted.contains(f.filePk); });
    }
    // The task's archive reservation is given back even when no file is left to archive. A failed
    // release is not reported here, unlike the one at the end of a full run, which decides the
    // result.
    if (toArchive.isEmpty()) {
        releaseCurrentTaskReservationRole(m_config, m_db, taskPk, QStringLiteral("archive"),
                                          QStringLiteral("archive_not_applicable"), nullptr);
        return true;
    }
    // Has to be read before the files are marked as running, because that update sets error_code
    // to NULL. A file without a readable record gets no entry, and the lookup below then yields an
    // empty string.
    QHash<qint64, QString> previousErrors;
    for (const FileRowData &f : std::as_const(toArchive)) {
        ArchiveRecordSourceRow before;
        if (loadArchiveRecordSource(m_db, task.tenantId, task.taskId, f.fileId, &before, nullptr))
            previousErrors.insert(f.filePk, before.errorCode);
    }
    // All files are marked before the first one is copied. If a mark fails, the files already
    // marked stay running for the next attempt or, once the job is dead, for
    // failWaitingArchiveRecords.
    for (const FileRowData &f : std::as_const(toArchive)) {
        if (!markArchiveRecordRunningForFile(m_db, taskPk, f.filePk, triggerReason, err))
            return false;
    }

    const QString segment = tenantStorageSegment(task.tenantId);
    const KivsContentLedger ledger(m_config, m_db);
    const KivsContentLeases leases(m_db);
    const QString root = m_config.archive.rootDir.trimmed();
    // result only ever changes to false. Of several errors runErr reports one: errors from opening
    // a step, looking up a path or writing a record replace it, while convergence errors and
    // failed outcomes fill it only when it is empty.
    bool result = true;
    QString runErr;
    for (const FileRowData &f : std::as_const(toArchive)) {
        if (m_progress)
            m_progress(QStringLiteral("archiving"));
        // Declared inside the loop, so that each file has a guard of its own and no lease is
        // carried over to the next file.
        ArchiveLeaseGuard stepLease;
        switch (openFileStep(m_db, leases, task, f, &stepLease, &runErr)) {
        case FileStep::Skip:
            // This continue belongs to the for loop, not to the switch. The skipped record needs
            // no repair: it is finished or deleted, and the marking above leaves both alone.
            continue;
        case FileStep::Fail:
            result = false;
            continue;
        case FileStep::Go:
            break;
        }
        FileStepInput in;
        in.task = &task;
        in.file = &f;
        in.tenantSegment = segment;
        // The same on every run: task "T1" and file "F2" give "T1-F2".
        in.archiveId = QStringLiteral("%1-%2").arg(task.taskId, f.fileId);
        in.triggerReason = triggerReason;
        in.previousErrorCode = previousErrors.value(f.filePk);
        QString lookupErr;
        in.plainFinalPath =
            plainFinalPathFor(m_config, ledger, f.filePk, task.srcNode, segment, task.taskId, f.fileId, &lookupErr);
        // The error text decides, not the path: an empty path without an error is passed on to
        // archiveOneFile.
        if (!lookupErr.isEmpty()) {
            runErr = lookupErr;
            result = false;
            continue;
        }
        const QString relPath = archiveRelPathFor(task.srcNode, segment, task.taskId, f.fileId);
        in.archivePath = archiveJoin(root, relPath);
        // A failure comes back as an outcome too, so failed files also get a record and an audit
        // event below.
        const FileOutcome o = archiveOneFile(m_config, m_db, ledger, in, m_progress);

        QString writeErr;
        // The record has to be committed before any stored content is given up. If the write
        // fails, the continue skips both steps below, so the capture is not made reclaimable on
        // the strength of an unrecorded archive.
        if (!writeRunRecord(m_config, m_db, in, relPath, o, &writeErr)) {
            runErr = writeErr;
            result = false;
            continue;
        }
        const bool success = o.status == QLatin1String("success");
        // Once the archive is recorded as successful, the capture taken for it may be reclaimed.
        // Its size is read from the source file, or taken from the file's row if the source is no
        // longer there.
        if (success && o.capture.captureArtifactId > 0) {
            const QFileInfo sourceInfo(o.sourcePath);
            QString convergeErr;
            if (!ledger.updateArtifact(o.capture.captureArtifactId,
                                       sourceInfo.isFile() ? sourceInfo.size() : f.size, o.capture.captureSha256,
                                       KivsManifestState::Verified, KivsArtifactState::Reclaimable, false,
                                       &convergeErr)) {
                qWarning("archive capture convergence failed task=%s file=%s code=%s", qUtf8Printable(task.taskId),
                         qUtf8Printable(f.fileId), qUtf8Printable(convergeErr));
                if (runErr.isEmpty())
                    runErr = convergeErr;
                result = false;
            }
        }
        {
            QString convergeErr;
            // Runs after failed outcomes as well. An error here fails the run although the file's
            // record is already committed, so the job is tried again while it has attempts left.
            if (!KivsContentReclaim(m_config, m_db).convergeFile(f.filePk, &convergeErr)) {
                qWarning("content convergence after archive completion failed task=%s file=%s code=%s",
                         qUtf8Printable(task.taskId),
                         qUtf8Printable(f.fileId), qUtf8Printable(convergeErr));
                if (runErr.isEmpty())
                    runErr = convergeErr;
                result = false;
            }
        }
        if (!success) {
            // The job keeps the error it already has, while the log names this file's own: after a
            // first failure "a", a second file failing with "b" is logged as "b" and the job still
            // reports "a".
            if (runErr.isEmpty())
                runErr = o.errorCode.isEmpty() ? QStringLiteral("archive_failed") : o.errorCode;
            qWarning("archive of file failed task=%s file=%s code=%s", qUtf8Printable(task.taskId),
                     qUtf8Printable(f.fileId), qUtf8Printable(o.errorCode.isEmpty() ? runErr : o.errorCode));
            result = false;
        }
    }
    if (!result) {
        kivsSetErr(err, runErr);
        return false;
    }
    // Reached only if no file failed, so a failed run does not release the reservation here. If
    // the release fails, the run fails too, even though all its files are done.
    return releaseCurrentTaskReservationRole(m_config, m_db, taskPk, QStringLiteral("archive"),
                                             QStringLiteral("archive_task_durable"), err);
}

namespace {

// The files of a task that an ended archive job leaves queued or running (no run will take them
// any more) fail with its error, so that their archive can be retried by hand.
bool failWaitingArchiveRecords(QSqlDatabase db, qint64 taskPk, const QString &code, const QString &message,
                               QString *err)
{
    // Records that already failed in the run are not matched, so they keep their own, more exact
    // error.
    KivsSql q(db,
              QStringLiteral("UPDATE file_archive_record SET status='failed', error_code=?, error_message=?, updated_at=? "
                             "WHERE task_pk=? AND status IN ('running','queued')"),
              {code, message, QDateTime::currentSecsSinceEpoch(), taskPk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("archive_record_interrupted_mark_failed:%1").arg(q.error()));
        return false;
    }
    return true;
}

// "archive-task:42" gives 42. Another prefix, or a rest that is not a number, gives 0, which the
// callers treat as no task.
qint64 archiveJobTaskPk(const QString &idempotencyKey)
{
    const QString prefix = QStringLiteral("archive-task:");
    return idempotencyKey.startsWith(prefix) ? idempotencyKey.mid(prefix.size()).toLongLong() : 0;
}

// A job whose process died during its last attempt is never claimed again: it is ended, and the
// files it had set running are failed, so that their archive can be retried by hand.
bool endAbandonedArchiveJobs(QSqlDatabase db, QString *err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The task ids have to be collected before the jobs are ended, because an ended job is no
    // longer 'running' and this query would not find it again.
    QList<qint64> tasks;
    {
        // Through the partial index of the claimable jobs (its condition repeated so it may be
        // used): this runs before every pass, and the ended jobs of the whole history are never read.
        KivsSql q(db,
                  QStringLiteral("SELECT idempotency_key FROM backend_job INDEXED BY idx_backend_job_claimable WHERE "
                                 "job_type='archive_task' AND status IN ('queued','failed','running') AND status='running' AND "
                                 "claim_expires_at IS NOT NULL AND "
                                 "claim_expires_at<=? AND attempt_count>=max_attempts"),
                  {now});
        // With INDEXED BY, SQLite refuses the statement if the index is missing or cannot serve
        // it, so a change to that index or to this condition shows up as an error here.
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("archive_job_abandoned_lookup_failed:%1").arg(q.error()));
            return false;
        }
        while (q.next()) {
            if (const qint64 taskPk = archiveJobTaskPk(q.value(0).toString()); taskPk > 0)
                tasks << taskPk;
        }
    }
    if (tasks.isEmpty())
        return true;
    // A negative result means failure. The records are failed only after their jobs have been
    // ended.
    if (KivsJobService(db).endAbandonedJobs(QStringLiteral("archive_task"), err) < 0)
        return false;
    for (qint64 taskPk : std::as_const(tasks)) {
        if (!failWaitingArchiveRecords(db, taskPk, QStringLiteral("archive_job_interrupted"),
                                       QStringLiteral("the archive run ended with its process"), err))
            return false;
        qWarning("archive job ended after its last attempt was interrupted task_pk=%lld", taskPk);
    }
    return true;
}

} // namespace

// Returns the number of jobs brought to an end in this pass, failed ones included. A maxJobs below
// 1 counts as 1.
int KivsArchiveService::processPendingArchiveJobs(const QString &owner, int maxJobs, QString *err)
{
    const int limit = std::max(maxJobs, 1);
    int count = 0;
    const KivsJobService jobs(m_db);
    // An error must not hide work already done: if the lookup fails after two jobs the pass
    // returns 2, with the error in err, but if it fails on the first job the pass returns -1.
    const auto passResult = [&count] { return count > 0 ? count : -1; };
    if (!endAbandonedArchiveJobs(m_db, err))
        return -1;
    while (count < limit) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // These only name a candidate. The select does not take the job; the claim further down
        // does, and it can still come back without one.
        qint64 tenantId = 0;
        QString idempotencyKey;
        {
            // Through the partial index of the jobs that can still be claimed, whatever ANALYZE
            // made of the statistics: the ended jobs of the whole history are never walked.
            KivsSql q(m_db,
                      QStringLiteral("SELECT tenant_id, idempotency_key FROM backend_job INDEXED BY "
                                     "idx_backend_job_claimable WHERE job_type='archive_task' AND scope_type='tenant' "
                                     "AND status IN ('queued','failed','running') AND COALESCE(next_run_at, 0)<=? AND "
                                     "tenant_id IS NOT NULL AND attempt_count<max_attempts AND (status IN "
                                     "('queued','failed') OR (status='running' AND claim_expires_at IS NOT NULL AND "
                                     "claim_expires_at<=?)) ORDER BY COALESCE(next_run_at, 0), id LIMIT 1"),
                      {now, now});
            if (!q.ok()) {
                kivsSetErr(err, QStringLiteral("archive_job_next_failed:%1").arg(q.error()));
                return passResult();
            }
            if (!q.next())
                return count;
            tenantId = q.value(0).toLongLong();
            idempotencyKey = q.value(1).toString();
        }
        // The permit is declared inside the loop body, so it lasts for the whole run of this one
        // job.
        KivsStorageCapacity capacity(m_config, m_db);
        KivsStorageExpansionPermit permit;
        QString permitErr;
        const bool permitted = capacity.tryAcquireExpansionPermit({QStringLiteral("archive")}, &permit, &permitErr);
        // Returns before claiming, so the job stays as it was for a later pass. Other refusals go
        // on to the claim, because the failure can be recorded only on a claimed job.
        if (!permitted && permitErr == QLatin1String("storage_expansion_busy"))
            return count;
        KivsJobClaim claim;
        if (!jobs.claim(QStringLiteral("tenant"), QStringLiteral("archive_task"), tenantId, idempotencyKey,
                        owner.isEmpty() ? QStringLiteral("archive-worker") : owner, kArchiveJobLeaseSeconds, &claim,
                        err))
            return passResult();
        // The job was not granted, so the next round looks for a candidate again. Nothing is
        // counted.
        if (!claim.claimed)
            continue;
        // A failure on the job's last attempt ends it; files queued meanwhile (a retry by hand
        // while this attempt ran) or left running by it would otherwise wait behind it for ever.
        const auto failJob = [&](const QString &error) {
            // The next attempt is due in 60 seconds at the earliest, which keeps the loop from
            // choosing the same job again in its next round.
            jobs.markFailed(claim, error, QDateTime::currentSecsSinceEpoch() + 60);
            ++count;
            // The statement is done with before the records are written (an open one keeps a read
            // snapshot on which the write would fail as "database is locked").
            bool dead = false;
            {
                // Whether that was the last attempt is read back from the job row, not worked out
                // from the attempt counts. If the read fails, the job is taken as still alive and
                // its records stay as they are.
                KivsSql q(m_db, QStringLiteral("SELECT 1 FROM backend_job WHERE job_id=? AND status='dead'"),
                          {claim.jobId});
                dead = q.ok() && q.next();
            }
            // The task id comes from the job's key, because failJob may run before the payload has
            // been read or when it is invalid.
            const qint64 taskPk = archiveJobTaskPk(idempotencyKey);
            QString markErr;
            if (dead && taskPk > 0
                && !failWaitingArchiveRecords(m_db, taskPk, errorCodePart(error), error, &markErr))
                qWarning("archive records of ended job %s task_pk=%lld stay waiting: %s", qUtf8Printable(claim.jobId),
                         taskPk, qUtf8Printable(markErr));
        };
        // Two volume codes are kept as they are. Every other refusal is reported as a lack of
        // space.
        if (!permitted) {
            const QString code = errorCodePart(permitErr);
            failJob(code == QLatin1String("storage_volume_unavailable") || code == QLatin1String("storage_metadata_unavailable")
                        ? code
                        : QStringLiteral("archive_storage_space_insufficient"));
            continue;
        }
        QString payloadText;
        {
            // The payload is read after the claim, so that a missing or unreadable one can be
            // recorded as this job's failure.
            KivsSql q(m_db, QStringLiteral("SELECT payload_json FROM backend_job WHERE job_id=? LIMIT 1"), {claim.jobId});
            if (!q.ok()) {
                failJob(QStringLiteral("archive_job_payload_failed:%1").arg(q.error()));
                continue;
            }
            if (!q.next()) {
                failJob(QStringLiteral("archive_job_payload_missing"));
                continue;
            }
            payloadText = q.value(0).toString();
        }
        const QJsonDocument doc = QJsonDocument::fromJson(payloadText.toUtf8());
        // Text that is not valid JSON, empty text included, gives a null document and is caught
        // here as well.
        if (!doc.isObject()) {
            failJob(QStringLiteral("archive_job_payload_invalid"));
            continue;
        }
        const QJsonObject payload = doc.object();
        qint64 taskPk = 0;
        // The id has to be a JSON string: "42" gives 42, while the number 42 leaves 0 and the job
        // fails as invalid. A string keeps a 64-bit id exact, which a JSON double cannot do above
        // 2^53.
        if (payload.value(QStringLiteral("taskPk")).isString())
            taskPk = payload.value(QStringLiteral("taskPk")).toString().toLongLong();
        const QJsonValue triggerValue = payload.value(QStringLiteral("triggerReason"));
        const QString trigger = triggerValue.isString() ? triggerValue.toString() : QStringLiteral("background");
        if (taskPk <= 0) {
            failJob(QStringLiteral("archive_job_payload_invalid"));
            continue;
        }
        jobs.markProgress(claim, 0, 1);
        // A run may outlast the claim's lease: it reports progress on this connection (never inside
        // a record transaction) between files and from the copy loop, each report renewing the lease
        // to the full claim length, so the success write still finds an unexpired claim.
        QElapsedTimer sinceReport;
        sinceReport.start();
        // Only "copying" reports are held back by the interval. The "archiving" report at the
        // start of each file always goes through and restarts the timer.
        setProgressReporter([&jobs, &claim, &sinceReport](const QString &phase) {
            if (sinceReport.elapsed() < kArchiveProgressIntervalMs && phase == QLatin1String("copying"))
                return;
            jobs.markProgress(claim, 0, 1, QStringLiteral("indeterminate"), phase, QString(), kArchiveJobLeaseSeconds);
            sinceReport.restart();
        });
        // Kept apart from err: a failed run is recorded on its job, and the pass goes on with the
        // next one.
        QString runErr;
        const bool ok = archiveSuccessfulTaskIfNeeded(taskPk, trigger, &runErr);
        // The reporter holds references to claim and sinceReport, which end with this round, so it
        // has to be cleared before either the failure or the success path leaves it.
        setProgressReporter({});
        if (!ok) {
            failJob(runErr.isEmpty() ? QStringLiteral("archive_task_failed") : runErr);
            continue;
        }
        jobs.markProgress(claim, 1, 1);
        const QJsonObject result{{QStringLiteral("taskPk"), QString::number(taskPk)},
                                 {QStringLiteral("triggerReason"), trigger}};
        // The file records are already committed by now. If this write fails the job is not
        // counted, and a row left running becomes a candidate again once its claim has expired, if
        // it has attempts left.
        if (!jobs.markSucceeded(claim, kivsCompactJsonText(result), err))
            return passResult();
        ++count;
    }
    return count;
}
