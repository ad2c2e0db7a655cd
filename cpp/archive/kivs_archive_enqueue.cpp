// The archive decision of one file and the enqueue of a finished task's archive job.
#include "archive/kivs_archive.h"
#include "archive/kivs_archive_internal.h"
#include "archive/kivs_archive_volume.h"

#include "antivirus/kivs_security_pipeline.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_write_scope.h"
#include "job/kivs_job.h"
#include "modules/kivs_module_capability.h"

#include <QDateTime>

namespace kivsarchive {

// Decides for each finished file whether it must be archived, then writes its archive record and
// one job per task. A file's answer comes from its frozen security plan or, without one, from the
// tenant's current policy, and the module capability is asked last. enqueueArchiveTask reads the
// task and its files, lets splitArchivableFiles turn the decisions into skips and archivable
// files, upserts a record for each of the latter and queues the job, with the writes in one write
// scope. enqueueMissedArchiveTasks feeds the same path with finished tasks that have no job yet.
// Failures travel as code strings through err, while "nothing to do" counts as success.
bool markArchiveRecordSkippedForFile(QSqlDatabase db, qint64 tenantId, qint64 taskPk, qint64 filePk,
                                     const QString &triggerReason, const QString &errorCode,
                                     const QString &errorMessage, QString *err)
{
    // The status list leaves finished work alone: a record in "success" or "deleted" is not turned
    // into a skipped one, and a record already "skipped" keeps its first reason. Clearing both
    // timestamps stops a skipped record from looking started or archived.
    KivsSql q(db,
              QStringLiteral("UPDATE file_archive_record SET status='skipped', error_code=?, error_message=?, "
                             "trigger_reason=?, archive_started_at=NULL, updated_at=CAST(strftime('%s','now') AS "
                             "INTEGER), archived_at=NULL WHERE tenant_id=? AND task_pk=? AND file_pk=? AND status IN "
                             "('captured','queued','running','failed')"),
              {errorCode, errorMessage, triggerReason, tenantId, taskPk, filePk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("archive_record_mark_file_skipped_failed:%1").arg(q.error()));
        return false;
    }
    // No row changed means there is no record, or one outside the listed states. That is no
    // failure, and the capture is left alone because a record in another state may still refer to
    // it.
    if (q.rows() < 1)
        return true;
    // The plain copy taken for this archive before encryption served nothing else: a skipped
    // record never reads it, so it goes, as for a cancelled task.
    QString releaseErr;
    // The status update has already run when this fails, so the caller needs both in one
    // transaction to avoid a skipped record whose capture remains. enqueueArchiveTask calls this
    // inside its write scope.
    if (!KivsContentTaskFiles::releaseFileCapture(db, filePk, &releaseErr)) {
        kivsSetErr(err, QStringLiteral("archive_record_mark_file_skipped_failed:%1").arg(releaseErr));
        return false;
    }
    return true;
}

// True on the sending node alone. With source A and destination B it holds where the local node is
// A; on B the local node differs from the source, so the receiving side answers false. An empty
// destination counts as a local send.
bool isCrossNodeSendFromHere(const QString &localNode, const QString &srcNode, const QString &dstNode)
{
    return localNode == srcNode && !dstNode.isEmpty() && dstNode != localNode;
}

// Starts from the path computed by the layout and lets the content ledger override it when that
// knows a readable final artifact. The computed path is returned without a look at the disk, so a
// caller must still test that the file exists.
QString plainFinalPathFor(const KivsConfig &config, const KivsContentLedger &ledger, qint64 filePk,
                          const QString &srcNode, const QString &tenantSegment, const QString &taskId,
                          const QString &fileId, QString *err)
{
    QString path = finalPath(config, srcNode, tenantSegment, taskId, fileId);
    KivsContentArtifactLocation location;
    // An empty result here means the lookup failed, not that the file is absent. Callers tell the
    // two apart by the error text, as enqueueArchiveTask does with lookupErr.
    if (!ledger.resolveReadableArtifact(filePk, {KivsArtifactType::Final}, &location, err))
        return QString();
    if (location.found && !location.absolutePath.isEmpty())
        path = location.absolutePath;
    return path;
}

// Reads the common task facts for the enqueue and the run.
TaskReadResult readFinishedTask(const KivsConfig &config, QSqlDatabase db, qint64 taskPk, TaskFactsRow *task,
                                QString *err)
{
    // Only tasks held by this node, finished and not cancelled, come back. A NULL approval status
    // reads as approved, and "xfer_ack_at IS NULL" arrives as 1 or 0 in column 11, which becomes
    // ackMissing. The values below are read by position, so a change to the column list must move
    // them too.
    KivsSql q(db,
              QStringLiteral("SELECT id, local_node, src_node, COALESCE(dst_node, ''), corp_id, tenant_id, task_id, "
                             "COALESCE(display_no, ''), COALESCE(src_user, ''), COALESCE(dst_user, ''), "
                             "COALESCE(approval_status, 'approved'), xfer_ack_at IS NULL, "
                             "COALESCE(storage_reservation_id, '') FROM task WHERE id=? AND local_node=? AND "
                             "status='F' AND cancelled_at IS NULL LIMIT 1"),
              {taskPk, config.nodeId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("archive_task_query_failed:%1").arg(q.error()));
        return TaskReadResult::Failed;
    }
    // An unknown, unfinished, cancelled or foreign task lands here and is not an error;
    // enqueueArchiveTask answers true for it and writes nothing.
    if (!q.next())
        return TaskReadResult::NotReady;
    task->taskPk = q.value(0).toLongLong();
    task->localNode = q.value(1).toString();
    task->srcNode = q.value(2).toString();
    task->dstNode = q.value(3).toString();
    task->corpId = q.value(4).toString();
    task->tenantId = q.value(5).toLongLong();
    task->taskId = q.value(6).toString();
    task->displayNo = q.value(7).toString();
    task->srcUser = q.value(8).toString();
    task->dstUser = q.value(9).toString();
    task->approvalStatus = q.value(10).toString();
    task->ackMissing = q.value(11).toLongLong() != 0;
    task->reservationId = q.value(12).toString();
    if (task->approvalStatus != QLatin1String("approved"))
        return TaskReadResult::NotReady;
    // A sender waits for the other node's acknowledgement. On A, a task from A to B without
    // xfer_ack_at is not ready; the same task seen on B passes, because the send did not start
    // there.
    if (isCrossNodeSendFromHere(task->localNode, task->srcNode, task->dstNode) && task->ackMissing)
        return TaskReadResult::NotReady;
    return TaskReadResult::Ready;
}

// Appends the finished files in id order and leaves whatever the list already held. A task without
// such files gives true and an empty list. A NULL content object becomes 0, a value that
// ArchiveFileRun::checkPreconditions later refuses.
bool readFinishedFiles(QSqlDatabase db, qint64 taskPk, QList<FileRowData> *files, QString *err)
{
    KivsSql q(db,
              QStringLiteral("SELECT id, COALESCE(content_object_id, 0), file_id, name, size, "
                             "COALESCE(sha256_server, '') FROM task_file WHERE task_pk=? AND status='F' ORDER BY id"),
              {taskPk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("archive_file_query_failed:%1").arg(q.error()));
        return false;
    }
    while (q.next()) {
        FileRowData f;
        f.filePk = q.value(0).toLongLong();
        f.contentObjectId = q.value(1).toLongLong();
        f.fileId = q.value(2).toString();
        f.name = q.value(3).toString();
        f.size = q.value(4).toLongLong();
        f.serverSha256 = q.value(5).toString();
        files->append(f);
    }
    return true;
}

} // namespace kivsarchive

using namespace kivsarchive;

// Answers with an object whose "state" is "query_error", "inapplicable" or "applicable". Callers
// must look at the state first, since a query error carries no "frozen" or "moduleBlocked" and
// would otherwise read as false for both. It writes nothing itself; recording a skip is left to
// splitArchivableFiles.
QJsonObject KivsArchiveService::resolveArchiveFileDecision(qint64 taskPk, qint64 filePk, qint64 tenantId) const
{
    const ArchivePlanDecision plan =
        KivsSecurityPipelineService(m_config, m_db).archivePlanDecision(taskPk, filePk, tenantId);
    // A disabled module does not change the state: the file stays "applicable" with moduleBlocked
    // set. That keeps "this file should be archived but the module is off" apart from "this file
    // needs no archive", and skipFor gives the two different codes.
    const auto moduleAnswer = [&](bool frozen) {
        QString reason;
        const bool enabled =
            KivsModuleCapabilityService(m_config, m_db).isModuleEnabled(tenantId, QStringLiteral("archive"), &reason);
        QJsonObject o{{QStringLiteral("state"), QStringLiteral("applicable")},
                      {QStringLiteral("frozen"), frozen},
                      {QStringLiteral("moduleBlocked"), !enabled},
                      {QStringLiteral("moduleReason"), reason}};
        if (!enabled && !reason.isEmpty())
            o.insert(QStringLiteral("errorCode"), reason);
        return o;
    };
    switch (plan.kind) {
    case ArchivePlanDecision::Refused:
        return QJsonObject{{QStringLiteral("state"), QStringLiteral("query_error")},
                           {QStringLiteral("errorCode"), plan.error.isEmpty()
                                                             ? QStringLiteral("security_archive_plan_query_failed")
                                                             : plan.error}};
    // The plan itself ruled the archive out, so the module is not asked and cannot be named as the
    // cause.
    case ArchivePlanDecision::Skip: {
        QJsonObject o{{QStringLiteral("state"), QStringLiteral("inapplicable")},
                      {QStringLiteral("frozen"), true},
                      {QStringLiteral("moduleBlocked"), false}};
        if (!plan.configuration.isEmpty())
            o.insert(QStringLiteral("configuration"), plan.configuration);
        return o;
    }
    case ArchivePlanDecision::Archive:
        return moduleAnswer(true);
    // The only kind that leaves the switch; the others return their answer from within it.
    case ArchivePlanDecision::UseCurrentPolicy:
        break;
    }
    // No frozen plan (or one from before plans froze the archive facts): the current policy.
    QString localNode, srcNode, dstNode;
    {
        // The braces end this query before the policy query starts, and let both use the name q.
        KivsSql q(m_db,
                  QStringLiteral("SELECT COALESCE(local_node, ''), COALESCE(src_node, ''), COALESCE(dst_node, '') "
                                 "FROM task WHERE id=? AND tenant_id=? LIMIT 1"),
                  {taskPk, tenantId});
        if (!q.ok())
            return QJsonObject{{QStringLiteral("state"), QStringLiteral("query_error")},
                               {QStringLiteral("errorCode"),
                                QStringLiteral("archive_legacy_task_query_failed:%1").arg(q.error())}};
        // A task that is missing, or belongs to another tenant, is reported as an error. Answering
        // "inapplicable" would let the caller mark the file skipped on the strength of a task
        // nobody found.
        if (!q.next())
            return QJsonObject{{QStringLiteral("state"), QStringLiteral("query_error")},
                               {QStringLiteral("errorCode"), QStringLiteral("archive_legacy_task_not_found")}};
        localNode = q.value(0).toString();
        srcNode = q.value(1).toString();
        dstNode = q.value(2).toString();
    }
    // Wider than isCrossNodeSendFromHere, because it also covers the receiving node. With source A
    // and destination B it is true on A and on B alike; it is false only where the local node is
    // the source and the destination is empty or that same node.
    const bool crossNode = !(localNode == srcNode && (dstNode.isEmpty() || dstNode == localNode));
    KivsSql q(m_db,
              QStringLiteral("SELECT enabled, archive_local_sends, archive_cross_node_sends FROM file_archive_policy "
                             "WHERE tenant_id=? LIMIT 1"),
              {tenantId});
    if (!q.ok())
        return QJsonObject{{QStringLiteral("state"), QStringLiteral("query_error")},
                           {QStringLiteral("errorCode"),
                            QStringLiteral("archive_legacy_policy_query_failed:%1").arg(q.error())}};
    // A tenant without a policy row archives nothing, because q.next() fails first. With the row
    // enabled=1, local=0, cross-node=1, a send inside one node does not apply, while one between
    // two nodes does.
    const bool applies = q.next() && q.value(0).toLongLong() != 0
        && (crossNode ? q.value(2).toLongLong() != 0 : q.value(1).toLongLong() != 0);
    if (!applies)
        return QJsonObject{{QStringLiteral("state"), QStringLiteral("inapplicable")},
                           {QStringLiteral("frozen"), false},
                           {QStringLiteral("moduleBlocked"), false}};
    return moduleAnswer(false);
}

// True means no error, not that a job exists: a task that is not ready and a task whose files are
// all skipped both return true. It can be repeated for one task, since the records are upserted
// and the job has a fixed key.
bool KivsArchiveService::enqueueArchiveTask(qint64 taskPk, const QString &triggerReason, QString *err, bool resetJob)
{
    TaskFactsRow task;
    switch (readFinishedTask(m_config, m_db, taskPk, &task, err)) {
    case TaskReadResult::Failed:
        return false;
    case TaskReadResult::NotReady:
        return true;
    case TaskReadResult::Ready:
        break;
    }
    // Skip marks, records and the job belong together, so they share this scope. A return between
    // here and a commit() leaves it uncommitted; a new write step belongs after this line and
    // before the commit that ends its path.
    KivsWriteScope savepoint(m_db, QStringLiteral("archive_task_enqueue"),
                             QStringLiteral("archive_task_enqueue_begin_failed"), err);
    if (!savepoint.active())
        return false;
    QList<FileRowData> files;
    if (!readFinishedFiles(m_db, taskPk, &files, err))
        return false;
    const QString segment = tenantStorageSegment(task.tenantId);
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    QList<FileRowData> remaining;
    if (!splitArchivableFiles(*this, m_config, m_db, task, files, triggerReason,
                              {QStringLiteral("archive_enqueue_gate"), QStringLiteral("archive.task.skipped"), true},
                              &remaining, err))
        return false;
    // This is also the way out for a task with no finished files. Skips may have been written
    // already, so the scope must still be committed. The release of the archive role gets no error
    // pointer and its result is not looked at, so it cannot hold those skips back.
    if (remaining.isEmpty()) {
        releaseCurrentTaskReservationRole(m_config, m_db, taskPk, QStringLiteral("archive"),
                                          QStringLiteral("archive_not_applicable"), nullptr);
        return savepoint.commit(QStringLiteral("archive_task_enqueue_commit_failed"), err);
    }
    const KivsContentLedger ledger(m_config, m_db);
    const QString root = m_config.archive.rootDir.trimmed();
    int queued = 0;
    for (const FileRowData &f : std::as_const(remaining)) {
        // Task "T1" and file "F2" give "T1-F2". On a conflict the update leaves archive_id and
        // created_at as they were first written.
        const QString archiveId = QStringLiteral("%1-%2").arg(task.taskId, f.fileId);
        QString lookupErr;
        const QString source =
            plainFinalPathFor(m_config, ledger, f.filePk, task.srcNode, segment, task.taskId, f.fileId, &lookupErr);
        // The error text decides here, not the path: the path is stored as a hint and the file
        // behind it need not exist when the record is queued.
        if (!lookupErr.isEmpty()) {
            kivsSetErr(err, lookupErr);
            return false;
        }
        const QString relPath = archiveRelPathFor(task.srcNode, segment, task.taskId, f.fileId);
        // One record exists per tenant, task and file. A repeat refreshes paths, names and trigger
        // but treats the state by case: "success" keeps its status, error fields and times,
        // "failed" or "captured" goes back to "queued" with those cleared, and the closing WHERE
        // leaves a "deleted" row untouched. The values are bound by position, with 'queued'
        // written literally between source and triggerReason.
        KivsSql q(m_db,
                  QStringLiteral("INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, "
                                 "task_id, display_no, file_id, file_name, file_size, src_node, dst_node, src_user, "
                                 "dst_user, archive_root, archive_rel_path, source_final_path, status, trigger_reason, "
                                 "created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'queued',?,?,?) "
                                 "ON CONFLICT(tenant_id, task_id, file_id) DO UPDATE SET task_pk=excluded.task_pk, "
                                 "file_pk=excluded.file_pk, display_no=excluded.display_no, "
                                 "file_name=excluded.file_name, file_size=excluded.file_size, "
                                 "src_node=excluded.src_node, dst_node=excluded.dst_node, src_user=excluded.src_user, "
                                 "dst_user=excluded.dst_user, archive_root=excluded.archive_root, "
                                 "archive_rel_path=excluded.archive_rel_path, "
                                 "source_final_path=excluded.source_final_path, "
                                 "status=CASE WHEN file_archive_record.status='success' THEN 'success' ELSE 'queued' END, "
                                 "error_code=CASE WHEN file_archive_record.status='success' THEN "
                                 "file_archive_record.error_code ELSE NULL END, "
                                 "error_message=CASE WHEN file_archive_record.status='success' THEN "
                                 "file_archive_record.error_message ELSE NULL END, "
                                 "trigger_reason=excluded.trigger_reason, "
                                 "archive_started_at=CASE WHEN file_archive_record.status='success' THEN "
                                 "file_archive_record.archive_started_at ELSE NULL END, "
                                 "updated_at=excluded.updated_at, "
                                 "archived_at=CASE WHEN file_archive_record.status='success' THEN "
                                 "file_archive_record.archived_at ELSE NULL END "
                                 "WHERE file_archive_record.status<>'deleted'"),
                  {archiveId, task.corpId, task.tenantId, taskPk, f.filePk, task.taskId, task.displayNo, f.fileId,
                   f.name, f.size, task.srcNode, kivsSqlNullIfEmpty(task.dstNode), task.srcUser, task.dstUser, root,
                   kivsSqlNullIfEmpty(relPath), source, triggerReason, now, now});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("archive_pending_record_upsert_failed:%1").arg(q.error()));
            return false;
        }
        // Counts each upsert that ran without error, including those for records that stay
        // "success" or "deleted". The payload's fileCount is therefore the number of archivable
        // files, not of copies still to be made.
        ++queued;
    }
    // Task 42 gives "archive-task:42". The query in enqueueMissedArchiveTasks builds the same text
    // in SQL to find tasks without a job, so the two must change together.
    const QString idempotencyKey = QStringLiteral("archive-task:%1").arg(taskPk);
    // An existing job under this key is requeued before the enqueue below. Only a negative result
    // is an error, so finding no job to requeue does not stop the enqueue.
    if (resetJob) {
        QString resetErr;
        if (KivsJobService(m_db).requeueArchiveJob(task.tenantId, idempotencyKey, now, &resetErr) < 0) {
            kivsSetErr(err, QStringLiteral("archive_job_reset_failed:%1").arg(resetErr));
            return false;
        }
    }
    // The task key travels as text, which keeps all its digits; a JSON number read as a double is
    // exact only up to 2^53.
    const QJsonObject payload{{QStringLiteral("taskPk"), QString::number(taskPk)},
                              {QStringLiteral("triggerReason"), triggerReason},
                              {QStringLiteral("taskId"), task.taskId},
                              {QStringLiteral("fileCount"), queued}};
    if (!KivsJobService(m_db).enqueue({QStringLiteral("tenant"), QStringLiteral("archive_task"), task.tenantId,
                                       task.corpId, idempotencyKey, now, 5, kivsCompactJsonText(payload),
                                       QStringLiteral("task"), task.taskId, QString()},
                                      err))
        return false;
    return savepoint.commit(QStringLiteral("archive_task_enqueue_commit_failed"), err);
}

// Works through the tasks in pages by id. With limit 50, a full page moves the cursor to its last
// id, while a page of 12 sets it to 0, so the next call starts from the beginning. Tasks that
// failed are passed over until then. A failed query returns -1 and leaves the cursor where it was;
// otherwise the result is the number of tasks handled.
int KivsArchiveService::enqueueMissedArchiveTasks(qint64 graceSeconds, int limit, qint64 *cursor, QString *err)
{
    // A capture is taken just before its task finishes, and the enqueue follows the finishing
    // commit at once; the grace keeps this pass out of that window. The conditions are those of
    // readFinishedTask, so a task it would answer "not ready" is not picked up again and again. A
    // file is waiting when its plain capture is, or when its frozen plan archives it and nothing
    // of its archive exists yet: no record and no decision that skipped it.
    QList<qint64> tasks;
    {
        // At time 10000 with a grace of 300, only tasks finished and captures last updated at 9700
        // or earlier qualify.
        const qint64 settled = QDateTime::currentSecsSinceEpoch() - graceSeconds;
        // A job row in any state rules a task out, so this pass does not restart failed jobs. A
        // plan without a version counts as version 1 and fails the ">=2" test, so a file covered
        // by such a plan is found only through its captured record. The two "settled" values
        // belong to the task's time and the capture's time, in that order.
        KivsSql q(m_db,
                  QStringLiteral(
                      "SELECT t.id FROM task t WHERE t.id>? AND t.status='F' AND t.cancelled_at IS NULL AND "
                      "t.local_node=? AND COALESCE(t.approval_status, 'approved')='approved' AND NOT ("
                      "t.src_node=t.local_node AND "
                      "COALESCE(t.dst_node, '')<>'' AND t.dst_node<>t.local_node AND t.xfer_ack_at IS NULL) AND "
                      "COALESCE(t.finished_at, t.updated_at)<=? AND NOT EXISTS(SELECT 1 FROM backend_job j WHERE "
                      "j.scope_type='tenant' AND j.scope_key=CAST(t.tenant_id AS TEXT) AND "
                      "j.job_type='archive_task' AND j.idempotency_key='archive-task:' || t.id) AND "
                      "EXISTS(SELECT 1 FROM task_file f WHERE f.task_pk=t.id AND f.status='F' AND ("
                      "EXISTS(SELECT 1 FROM file_archive_record r WHERE r.file_pk=f.id AND r.status='captured' AND "
                      "r.updated_at<=?) OR (NOT EXISTS(SELECT 1 FROM file_archive_record r WHERE r.file_pk=f.id) "
                      "AND EXISTS(SELECT 1 FROM file_security_processing_plan p JOIN "
                      "file_security_processing_plan_stage s ON s.plan_pk=p.id WHERE p.task_pk=t.id AND "
                      "p.file_pk=f.id AND COALESCE(p.plan_version, 1)>=2 AND s.step_key='archive' AND "
                      "s.applicable=1) AND NOT EXISTS(SELECT 1 FROM task_security_processing x WHERE "
                      "x.task_pk=t.id AND x.file_pk=f.id AND x.step_key='archive' AND x.status='done')))) "
                      "ORDER BY t.id LIMIT ?"),
                  {*cursor, m_config.nodeId, settled, settled, limit});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("archive_missed_task_query_failed:%1").arg(q.error()));
            return -1;
        }
        // The ids are gathered first so that the query has ended before enqueueArchiveTask opens
        // its write scope on the same connection.
        while (q.next())
            tasks.append(q.value(0).toLongLong());
    }
    *cursor = tasks.size() < limit ? 0 : tasks.last();
    int handled = 0;
    for (const qint64 taskPk : std::as_const(tasks)) {
        QString taskErr;
        // No job reset is needed, since the query picked only tasks without a job. The count
        // includes tasks for which the call succeeded by skipping every file.
        if (!enqueueArchiveTask(taskPk, QStringLiteral("recovery"), &taskErr, false)) {
            qWarning("archive recovery enqueue failed task_pk=%lld err=%s", taskPk, qUtf8Printable(taskErr));
            // One failing task must not hold up those behind it in the page.
            continue;
        }
        qInfo("archive recovery enqueued task_pk=%lld", taskPk);
        ++handled;
    }
    return handled;
}

namespace kivsarchive {

// Turns a decision object into a yes or no with the code and message stored on the record. An
// applicable file with its module enabled is the one case that is not skipped.
SkipDecision skipFor(const QJsonObject &decision)
{
    SkipDecision s;
    s.frozen = decision.value(QStringLiteral("frozen")).toBool();
    if (decision.value(QStringLiteral("state")).toString() == QLatin1String("applicable")) {
        if (!decision.value(QStringLiteral("moduleBlocked")).toBool())
            return s;
        s.skip = true;
        s.moduleBlocked = true;
        s.moduleReason = decision.value(QStringLiteral("moduleReason")).toString();
        // The module's own reason serves as the code when it gives one, so the record shows the
        // specific cause; otherwise the general code keeps the field from being empty.
        s.code = s.moduleReason.isEmpty() ? QStringLiteral("archive_module_disabled") : s.moduleReason;
        s.message = QStringLiteral("Archive module is not enabled for this enterprise");
        return s;
    }
    // Any state other than "applicable" ends here, a query error included, which is why
    // splitArchivableFiles sorts errors out before it calls this.
    s.skip = true;
    if (s.frozen) {
        s.code = QStringLiteral("archive_frozen_not_applicable");
        s.message = QStringLiteral("Frozen processing plan does not require this file to be archived");
    } else {
        s.code = QStringLiteral("archive_policy_disabled");
        s.message = QStringLiteral("Archive policy does not require this file to be archived");
    }
    return s;
}

// Files to archive are appended in their given order; the others get their skip recorded here. On
// false, the list may be partly filled and some skips already written, so the caller has to drop
// both, as enqueueArchiveTask does by leaving without a commit.
bool splitArchivableFiles(const KivsArchiveService &service, const KivsConfig &config, QSqlDatabase db,
                          const TaskFactsRow &task, const QList<FileRowData> &files, const QString &triggerReason,
                          const ArchiveSkipGate &gate, QList<FileRowData> *archivable, QString *err)
{
    // Every decision first: one failed lookup leaves no file half recorded.
    QList<QJsonObject> decisions;
    for (const FileRowData &f : files) {
        const QJsonObject d = service.resolveArchiveFileDecision(task.taskPk, f.filePk, task.tenantId);
        if (d.value(QStringLiteral("state")).toString() == QLatin1String("query_error")) {
            kivsSetErr(err, d.value(QStringLiteral("errorCode")).toString());
            return false;
        }
        decisions.append(d);
    }
    // The two lists run in step, because the loop above appended exactly one decision per file or
    // returned.
    for (int i = 0; i < files.size(); ++i) {
        const FileRowData &f = files.at(i);
        const SkipDecision skip = skipFor(decisions.at(i));
        if (!skip.skip) {
            archivable->append(f);
            continue;
        }
        if (skip.moduleBlocked) {
            // A frozen plan that includes the archive stage needs an end for that stage, so the
            // skip is recorded as a done step and a failure stops the run. Without a frozen plan
            // there is no stage to close, and the block is noted as a module event whose result is
            // not checked.
            if (skip.frozen) {
                if (!KivsSecurityPipelineService(config, db)
                         .recordStepDone(task.taskPk, f.filePk, QStringLiteral("archive"),
                                         QStringLiteral("archive_skipped"),
                                         {{QStringLiteral("source"), gate.factSource},
                                          {QStringLiteral("reasonCode"), skip.code}})) {
                    kivsSetErr(err, QStringLiteral("archive_security_fact_update_failed"));
                    return false;
                }
            } else {
                // The module's answer is passed on as it came, which can be empty, or replaced by
                // skip.code, which has a fallback.
                const QString reason = gate.reportModuleReason ? skip.moduleReason : skip.code;
                KivsModuleCapabilityService(config, db)
                    .recordModuleEvent(task.tenantId, task.corpId, QStringLiteral("archive"), gate.moduleEventType,
                                       QStringLiteral("success"), reason,
                                       {{QStringLiteral("taskId"), task.taskId},
                                        {QStringLiteral("filePk"), QString::number(f.filePk)},
                                        {QStringLiteral("triggerReason"), triggerReason},
                                        {QStringLiteral("reason"), reason}});
            }
        }
        // Each skipped file passes through here, whatever the cause. For a file that its plan or
        // policy rules out, this is the only write.
        if (!markArchiveRecordSkippedForFile(db, task.tenantId, task.taskPk, f.filePk, triggerReason, skip.code,
                                             skip.message, err))
            return false;
    }
    return true;
}

} // namespace kivsarchive
