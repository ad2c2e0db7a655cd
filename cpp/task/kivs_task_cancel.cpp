// Task cancel and the clean-up of cancelled tasks. The sender cancels an open task: the task and
// its open files stop, a send approval still waiting for it closes, the approval attachments filed
// for it live at most seven days, and its storage reservation and content are given back. The
// transfer-finalize worker repeats that release for every task cancelled over an hour ago that
// still holds a reference, an artifact or a reservation, so a release that failed at cancel time
// converges later. Every release is guarded by the state it changes, so repeats are harmless.
#include "task/kivs_task.h"

#include "approval/kivs_approval_task_close.h"
#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_request_context.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_task_approval_records.h"
#include "storage/kivs_task_ends.h"

#include <QDateTime>
#include <QSqlQuery>

#include <limits>

namespace {

constexpr qint64 kAttachmentLifeAfterCancel = 7 * 86400;
constexpr qint64 kBackgroundGraceSeconds = 3600;
constexpr int kBackgroundBatch = 100;

bool isWaitingApproval(const QString &approvalStatus)
{
    return approvalStatus == QLatin1String("pending") || approvalStatus == QLatin1String("awaiting_files");
}

// An ordinary transaction of the request's connection.
bool beginTx(QSqlDatabase db, QString *dbErr)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("BEGIN")))
        return true;
    *dbErr = q.lastError().text();
    return false;
}

bool commitTx(QSqlDatabase db, QString *dbErr)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("COMMIT")))
        return true;
    *dbErr = q.lastError().text();
    rollbackSql(db);
    return false;
}

} // namespace

QJsonObject KivsTaskService::taskCancel(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    KivsRequestContext ctx;
    QString taskId;
    if (!readTaskRequest(user, body, QStringLiteral("bad_task_cancel_request"), &ctx, &taskId, err, status))
        return QJsonObject();

    qint64 taskPk = 0;
    qint64 creator = 0;
    QString dstUser, dstNode, srcNode, approvalStatus, approvalRequestId;
    KivsTaskStatus taskStatus = KivsTaskStatus::Other;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT id, COALESCE(creator_user_id, 0), COALESCE(dst_user, ''), status, "
                                 "COALESCE(approval_status, 'approved'), COALESCE(approval_request_id, ''), "
                                 "COALESCE(dst_node, ''), COALESCE(src_node, '') FROM task WHERE local_node=? AND "
                                 "tenant_id=? AND task_id=? ORDER BY id DESC LIMIT 1"),
                  {m_config.nodeId, ctx.tenantId, taskId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("task_cancel_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("not_found"), 404);
        taskPk = q.value(0).toLongLong();
        creator = q.value(1).toLongLong();
        dstUser = q.value(2).toString();
        taskStatus = kivsParseTaskStatus(q.value(3).toString());
        approvalStatus = q.value(4).toString();
        approvalRequestId = q.value(5).toString();
        dstNode = q.value(6).toString();
        srcNode = q.value(7).toString();
    }
    if (!userCanReadTask(m_db, taskPk, ctx.tenantId, creator, dstUser, dstNode, m_config.nodeId, user))
        return kivsFail(err, status, QStringLiteral("forbidden"), 403);
    // The recipient of a task received from another node is recorded as its creator; cancelling it
    // here would leave the sender's task waiting for a pull that never comes.
    if (!userIsTaskSender(creator, srcNode, m_config.nodeId, user))
        return kivsFail(err, status, QStringLiteral("only_sender_can_cancel"), 403);

    bool existing = false;
    QString dbErr;
    if (taskStatus == KivsTaskStatus::Cancelled) {
        existing = true;
        if (!approvalRequestId.isEmpty() && isWaitingApproval(approvalStatus)) {
            if (!beginTx(m_db, &dbErr))
                return kivsFail(err, status, QStringLiteral("task_cancel_repair_tx_begin_failed:%1").arg(dbErr), 500);
            QString closeErr;
            if (!closePendingApprovalForCanceledTask(m_db, ctx.tenantId, approvalRequestId, user.userId,
                                                     QDateTime::currentSecsSinceEpoch(), &closeErr)) {
                rollbackSql(m_db);
                return kivsFail(err, status, closeErr, 500);
            }
            if (!commitTx(m_db, &dbErr))
                return kivsFail(err, status, QStringLiteral("task_cancel_repair_commit_failed:%1").arg(dbErr), 500);
        }
    } else if (taskStatus == KivsTaskStatus::Finished) {
        return kivsFail(err, status, QStringLiteral("state_conflict"), 409);
    } else {
        if (!beginTx(m_db, &dbErr))
            return kivsFail(err, status, QStringLiteral("task_cancel_tx_begin_failed:%1").arg(dbErr), 500);
        const auto abort = [&](const QString &code, int http) {
            rollbackSql(m_db);
            return kivsFail(err, status, code, http);
        };
        QString lifecycleErr;
        if (!KivsLifecycleService(m_db).cancelOpenTask(taskPk, &lifecycleErr)) {
            rollbackSql(m_db);
            kivsSetErr(err, lifecycleErr);
            kivsSetLifecycleHttpStatus(&lifecycleErr, status, 500);
            return QJsonObject();
        }
        {
            // Read again under the write lock the cancel now holds: the finalisation may have filed
            // the send approval since the lookup above, and that request must close with the task.
            KivsSql q(m_db,
                      QStringLiteral("SELECT COALESCE(approval_status, 'approved'), COALESCE(approval_request_id, '') "
                                     "FROM task WHERE id=?"),
                      {taskPk});
            if (!q.ok() || !q.next())
                return abort(QStringLiteral("task_cancel_lookup_failed:%1").arg(q.error()), 500);
            approvalStatus = q.value(0).toString();
            approvalRequestId = q.value(1).toString();
        }
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        {
            // Attachments live at most seven days from their filing; notes keep their expiry.
            QString materialErr;
            if (!limitApprovalAttachmentsOfCanceledTask(m_db, ctx.tenantId, taskId, kAttachmentLifeAfterCancel, now,
                                                        &materialErr))
                return abort(materialErr, 500);
        }
        if (isWaitingApproval(approvalStatus) || !approvalRequestId.isEmpty()) {
            QString closeErr;
            if (!approvalRequestId.isEmpty()
                && !closePendingApprovalForCanceledTask(m_db, ctx.tenantId, approvalRequestId, user.userId, now,
                                                        &closeErr))
                return abort(closeErr, 500);
            QString statusErr;
            if (!KivsTaskApprovalRecords(m_db).cancelWaitingTask(taskPk, now, &statusErr))
                return abort(QStringLiteral("task_cancel_approval_status_failed:%1").arg(statusErr), 500);
        }
        if (!commitTx(m_db, &dbErr))
            return kivsFail(err, status, QStringLiteral("task_cancel_commit_failed:%1").arg(dbErr), 500);
    }

    // The release runs after the commit: its failure does not undo the cancel, the background pass
    // takes the task up again.
    QString cleanupErr;
    const qint64 released = cleanupCancelledTaskFiles(taskPk, 0, &cleanupErr);
    QJsonObject answer{{QStringLiteral("taskId"), taskId},
                       {QStringLiteral("status"), kivsTaskStatusName(KivsTaskStatus::Cancelled)},
                       {QStringLiteral("existing"), existing}};
    if (released >= 0) {
        answer.insert(QStringLiteral("cleanupStatus"), QStringLiteral("done"));
        answer.insert(QStringLiteral("cleanupTaskCount"), released);
    } else {
        answer.insert(QStringLiteral("cleanupStatus"), QStringLiteral("failed"));
        answer.insert(QStringLiteral("cleanupError"), cleanupErr);
    }
    return answer;
}

QJsonObject KivsTaskService::taskCancelRecorded(const AuthUser &user, const QJsonObject &body,
                                                const QString &sourceIp, QString *err, int *status) const
{
    QString opErr;
    const QJsonObject result = taskCancel(user, body, &opErr, status);
    AuditEvent ev = kivsUserOperationEvent(user, m_config.nodeId, sourceIp, QStringLiteral("task.cancel"),
                                           QStringLiteral("task.cancel.failure"), opErr);
    ev.taskId = body.value(QStringLiteral("taskId")).toString();
    ev.details = QJsonObject{{QStringLiteral("existing"), result.value(QStringLiteral("existing")).toBool(false)}};
    recordOperation(ev, opErr, "task cancel", err);
    return result;
}

qint64 KivsTaskService::cleanupCancelledTaskFiles(qint64 taskPk, qint64 graceSeconds, QString *err) const
{
    qint64 fileCount = 0;
    QString reservationId;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT t.id, (SELECT COUNT(*) FROM task_file f WHERE f.task_pk=t.id), "
                                 "COALESCE(t.storage_reservation_id, '') FROM task t WHERE t.id=? AND t.status='C' "
                                 "AND t.cancelled_at IS NOT NULL AND "
                                 "t.cancelled_at<=CAST(strftime('%s','now') AS INTEGER)-?"),
                  {taskPk, graceSeconds});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("cancel_cleanup_query_failed:%1").arg(q.error()));
            return -1;
        }
        if (!q.next())
            return 0;
        fileCount = q.value(1).toLongLong();
        reservationId = q.value(2).toString();
    }
    QString releaseErr;
    if (!reservationId.isEmpty()
        && !KivsStorageCapacity(m_config, m_db).releaseReservation(reservationId, QStringLiteral("task_cancelled"),
                                                                   &releaseErr)) {
        kivsSetErr(err, QStringLiteral("cancel_cleanup_reservation_release_failed:%1").arg(releaseErr));
        return -1;
    }
    if (!KivsContentTaskFiles(m_config, m_db).releaseTerminalTask(taskPk, QStringLiteral("task_cancelled"), err))
        return -1;
    if (!KivsTaskEnds(m_db).recordCleanupRequested(taskPk, err))
        return -1;
    return fileCount;
}

bool KivsTaskService::cleanupCancelledTasks(qint64 now, std::optional<qint64> cancelledSince,
                                            KivsCancelledCleanupPass *pass, QString *err) const
{
    *pass = KivsCancelledCleanupPass{};
    QList<QPair<qint64, QString>> tasks;
    {
        // Every tick reads through the partial index of the rows waiting for this pass. Left to
        // itself, the planner may scan the whole task history once ANALYZE has run. An artifact
        // already given to reclaim counts as released: the maintenance run deletes it.
        KivsSql q(m_db,
                  QStringLiteral(
                      "SELECT t.id, t.task_id FROM task t INDEXED BY idx_task_cancelled_at WHERE t.status='C' AND "
                      "t.cancelled_at IS NOT NULL AND t.cancelled_at>=? AND t.cancelled_at<? AND ("
                      "EXISTS (SELECT 1 FROM content_reference r WHERE r.task_pk=t.id AND r.active=1 AND "
                      "r.reference_type IN ('sender','receiver')) OR "
                      "EXISTS (SELECT 1 FROM content_artifact a JOIN task_file f ON f.id=a.file_pk WHERE f.task_pk=t.id "
                      "AND a.artifact_type IN ('chunk','prepared','plain','capture') AND "
                      "a.state NOT IN ('deleted','deleting','reclaimable')) OR "
                      "EXISTS (SELECT 1 FROM storage_reservation s WHERE s.reservation_id=t.storage_reservation_id AND "
                      "s.state='active')) ORDER BY t.cancelled_at, t.id LIMIT ?"),
                  {cancelledSince.value_or(std::numeric_limits<qint64>::min()), now - kBackgroundGraceSeconds,
                   kBackgroundBatch});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("cancel_cleanup_query_failed:%1").arg(q.error()));
            return false;
        }
        while (q.next())
            tasks.append({q.value(0).toLongLong(), q.value(1).toString()});
    }
    pass->tasks = int(tasks.size());
    pass->batchFull = tasks.size() >= kBackgroundBatch;
    // One task whose release keeps failing must not keep the rest of the batch waiting behind it.
    QString firstErr;
    for (const auto &[taskPk, taskId] : std::as_const(tasks)) {
        QString taskErr;
        const qint64 n = cleanupCancelledTaskFiles(taskPk, kBackgroundGraceSeconds, &taskErr);
        if (n >= 0) {
            pass->released += n;
            continue;
        }
        qWarning("cancelled task clean-up failed task=%s code=%s", qUtf8Printable(taskId), qUtf8Printable(taskErr));
        if (firstErr.isEmpty())
            firstErr = taskErr;
    }
    kivsSetErr(err, firstErr);
    return true;
}

qint64 KivsCancelledTaskSweep::run(const KivsTaskService &tasks, qint64 now, QString *err)
{
    // A clock set back makes the next read a full one too.
    const bool full = !m_lastFullAt || now - *m_lastFullAt >= kFullReadSeconds || now < *m_lastFullAt;
    const std::optional<qint64> since =
        full ? std::nullopt : std::optional<qint64>(*m_lastFullAt - kBackgroundGraceSeconds);
    KivsCancelledCleanupPass pass;
    QString passErr;
    if (!tasks.cleanupCancelledTasks(now, since, &pass, &passErr)) {
        kivsSetErr(err, passErr);
        return -1;
    }
    // A full read that took up less than a batch has seen every task out of its grace hour. One
    // whose release failed is tried again by the next full read, or by every pass while its grace
    // hour ended after that read.
    if (full && !pass.batchFull)
        m_lastFullAt = now;
    kivsSetErr(err, passErr);
    return passErr.isEmpty() ? pass.released : -1;
}
