// Task retry. A task waiting for storage space is woken (its next attempt moved to now), and so is
// a cross-node send parked by its peer's refusal or waiting for its next counted attempt, since
// the cause may have been mended on the peer; a failed
// task is restarted: its reservation is replaced by a new one sized from what the old one had
// been granted and not yet used, on the same volumes under the same operation, then the task and
// its failed files go back to waiting and its transfer diagnostic is reset. A file that failed on
// the whole-file digest its sender declared waits for all its chunks again (the same bytes would
// fail again), and the new reservation holds room for them. The new reservation
// lives as "retry_pending" until the lifecycle attaches it to the task; a failed restart releases it.
// The security pipeline's stages the failed attempt left active or failed go back to waiting.
#include "task/kivs_task.h"

#include "antivirus/kivs_security_pipeline.h"
#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_task_waits.h"
#include "storage/kivs_xfer_diagnostics.h"

#include <QDateTime>
#include <QUuid>

namespace {

// What the replacement reservation is computed from.
struct TaskRetryReservationFacts {
    QString reservationId;
    QString operationType;
    bool hasActiveRow = false;
    bool receivingNode = false;
    KivsStoragePeakPlan plan;
};

bool factsFail(QString *err, const QString &dbError = QString())
{
    kivsSetErr(err, dbError.isEmpty() ? QStringLiteral("storage_metadata_unavailable")
                                      : QStringLiteral("storage_metadata_unavailable:%1").arg(dbError));
    return false;
}

bool loadTaskRetryReservationFacts(QSqlDatabase db, qint64 taskPk, qint64 tenantId, const QString &taskId,
                                   qint64 totalSize, qint64 fileCnt, bool uploadWindowValid,
                                   TaskRetryReservationFacts *facts, QString *err)
{
    if (taskPk <= 0 || tenantId <= 0 || taskId.isEmpty() || !uploadWindowValid)
        return factsFail(err);
    TaskRetryReservationFacts f;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT COALESCE(storage_reservation_id, ''), COALESCE(local_node, ''), "
                                 "COALESCE(src_node, ''), COALESCE(dst_node, ''), COALESCE(stage, '') FROM task "
                                 "WHERE id=? AND tenant_id=? AND task_id=?"),
                  {taskPk, tenantId, taskId});
        if (!q.ok())
            return factsFail(err, q.error());
        if (!q.next())
            return factsFail(err);
        f.reservationId = q.value(0).toString();
        const QString local = q.value(1).toString();
        const QString src = q.value(2).toString();
        const QString dst = q.value(3).toString();
        f.receivingNode = kivsParseTaskStage(q.value(4).toString()) == KivsTaskStage::Transfer && !local.isEmpty()
            && dst == local && local != src;
    }
    // A task created while admission was off carries a placeholder, not a reservation.
    if (f.reservationId.isEmpty() || f.reservationId == QLatin1String("admission-disabled"))
        return factsFail(err);
    qint64 files = 0, sizeSum = 0, chunkSum = 0;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT COUNT(*), COALESCE(SUM(size), 0), COALESCE(SUM(chunk_cnt), 0) FROM task_file "
                                 "WHERE task_pk=?"),
                  {taskPk});
        if (!q.ok())
            return factsFail(err, q.error());
        if (!q.next())
            return factsFail(err);
        files = q.value(0).toLongLong();
        sizeSum = q.value(1).toLongLong();
        chunkSum = q.value(2).toLongLong();
    }
    if (files < 1 || fileCnt < 1 || files != fileCnt || sizeSum < 0 || chunkSum < 1)
        return factsFail(err);
    QHash<QString, qint64> remaining;
    QString ownerType;
    bool archiveRole = false;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT COALESCE(volume_role, ''), COALESCE(operation_type, ''), "
                                 "COALESCE(owner_type, ''), tenant_id, COALESCE(owner_key, ''), "
                                 "COALESCE(granted_bytes, 0), COALESCE(consumed_bytes, 0), COALESCE(state, '') "
                                 "FROM storage_reservation WHERE reservation_id=? ORDER BY id"),
                  {f.reservationId});
        if (!q.ok())
            return factsFail(err, q.error());
        int rows = 0;
        while (q.next()) {
            const QString role = q.value(0).toString();
            const QString operation = q.value(1).toString();
            const QString owner = q.value(2).toString();
            const qint64 granted = q.value(5).toLongLong();
            const qint64 consumed = q.value(6).toLongLong();
            const QString state = q.value(7).toString();
            const bool sideOk = f.receivingNode
                ? operation == QLatin1String("cross_node_receive")
                      && (owner == QLatin1String("task") || owner == QLatin1String("node_transfer"))
                : owner == QLatin1String("task")
                      && (operation == QLatin1String("send") || operation == QLatin1String("library_upload"));
            if (role.isEmpty() || remaining.contains(role) || operation.isEmpty()
                || (rows > 0 && (operation != f.operationType || owner != ownerType)) || q.value(3).isNull()
                || q.value(3).toLongLong() != tenantId || !sideOk || q.value(4).toString() != taskId || granted < 0
                || consumed < 0 || consumed > granted
                || !(state == QLatin1String("active") || state == QLatin1String("released")
                     || state == QLatin1String("committed") || state == QLatin1String("expired")
                     || state == QLatin1String("failed")))
                return factsFail(err);
            remaining.insert(role, granted - consumed);
            f.operationType = operation;
            ownerType = owner;
            if (state == QLatin1String("active"))
                f.hasActiveRow = true;
            if (role == QLatin1String("archive"))
                archiveRole = true;
            ++rows;
        }
        if (rows == 0)
            return factsFail(err);
    }
    if (totalSize < 0 || totalSize != sizeSum)
        return factsFail(err);
    bool encrypt = false;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT COUNT(*), COUNT(p.id), COUNT(s.id), "
                                 "COALESCE(SUM(CASE WHEN s.applicable=1 THEN 1 ELSE 0 END), 0) FROM task_file f "
                                 "LEFT JOIN file_security_processing_plan p ON p.file_pk=f.id "
                                 "LEFT JOIN file_security_processing_plan_stage s ON s.plan_pk=p.id AND "
                                 "s.step_key='crypto' WHERE f.task_pk=?"),
                  {taskPk});
        if (!q.ok())
            return factsFail(err, q.error());
        if (!q.next())
            return factsFail(err);
        if (q.value(0).toLongLong() != files || q.value(1).toLongLong() != files || q.value(2).toLongLong() != files)
            return factsFail(err);
        encrypt = q.value(3).toLongLong() > 0;
    }
    KivsStoragePeakRequest request;
    request.operation = f.operationType;
    request.bytes = totalSize;
    request.inputBytes = 0;
    request.databaseBytes = 0;
    request.fileCount = static_cast<int>(files);
    request.chunkCount = static_cast<int>(chunkSum);
    request.encrypted = encrypt;
    request.archived = archiveRole;
    request.archiveEncrypted = encrypt && archiveRole;
    const KivsStoragePeakPlan calculated = KivsStoragePeakCalculator::calculate(request);
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
        const QString &role = it.key();
        qint64 minimum = 0;
        if (role == QLatin1String("data"))
            minimum = 4 * files + chunkSum;
        else if (role == QLatin1String("archive"))
            minimum = (encrypt ? 3 : 2) * files;
        else if (role == QLatin1String("database"))
            minimum = 4;
        else
            return factsFail(err);
        f.plan.bytesByRole.insert(role, it.value());
        f.plan.inodesByRole.insert(role, std::max(calculated.inodesByRole.value(role, 0), minimum));
    }
    *facts = f;
    return true;
}

// The task row a retry decides on.
struct RetryTarget {
    qint64 taskPk = 0;
    qint64 creator = 0;
    qint64 deadline = 0;
    qint64 totalSize = 0;
    qint64 fileCnt = 0;
    qint64 uploadDays = 0;
    qint64 nextRetryAt = 0;
    QString dstUser;
    QString dstNode;
    QString srcNode;
    KivsTaskStatus taskStatus = KivsTaskStatus::Other;
    QString blockCode;
    QString reservationId;
};

bool loadRetryTarget(QSqlDatabase db, qint64 tenantId, const QString &taskId, RetryTarget *t, QString *err, int *status)
{
    KivsSql q(db,
              QStringLiteral("SELECT id, COALESCE(creator_user_id, 0), COALESCE(dst_user, ''), status, "
                             "COALESCE(storage_block_code, ''), COALESCE(storage_wait_deadline_at, 0), "
                             "COALESCE(storage_reservation_id, ''), COALESCE(total_size, 0), COALESCE(file_cnt, 0), "
                             "COALESCE(incomplete_upload_days, 0), COALESCE(dst_node, ''), COALESCE(next_retry_at, 0), "
                             "COALESCE(src_node, '') FROM task "
                             "WHERE tenant_id=? AND task_id=? ORDER BY id DESC LIMIT 1"),
              {tenantId, taskId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("task_retry_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("not_found"), 404);
    t->taskPk = q.value(0).toLongLong();
    t->creator = q.value(1).toLongLong();
    t->dstUser = q.value(2).toString();
    t->taskStatus = kivsParseTaskStatus(q.value(3).toString());
    t->blockCode = q.value(4).toString();
    t->deadline = q.value(5).toLongLong();
    t->reservationId = q.value(6).toString();
    t->totalSize = q.value(7).toLongLong();
    t->fileCnt = q.value(8).toLongLong();
    t->uploadDays = q.value(9).toLongLong();
    t->dstNode = q.value(10).toString();
    t->nextRetryAt = q.value(11).toLongLong();
    t->srcNode = q.value(12).toString();
    return true;
}

// A send of this node to another node.
bool crossNodeSend(const RetryTarget &t, const QString &localNode)
{
    return !t.dstNode.isEmpty() && t.dstNode != localNode && (t.srcNode.isEmpty() || t.srcNode == localNode);
}

// Wakes a task waiting for storage: it is tried again now.
QJsonObject wakeStorageWait(QSqlDatabase db, const AuthUser &user, const KivsRequestContext &ctx,
                            const QString &taskId, const RetryTarget &t, bool crossNode, QString *err, int *status)
{
    const qint64 taskPk = t.taskPk;
    const QString &blockCode = t.blockCode;
    const KivsTaskStatus taskStatus = t.taskStatus;
    const qint64 deadline = t.deadline;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (taskStatus == KivsTaskStatus::Failed || (deadline > 0 && deadline <= now))
        return kivsFail(err, status, QStringLiteral("storage_wait_expired"), 409);
    // A peer without storage admission is no wait for room, but on a send to it the peer may have
    // been set up since.
    if (taskStatus != KivsTaskStatus::Waiting || !KivsStorageErrors::isStorageErrorCode(blockCode)
        || (blockCode == QLatin1String("peer_storage_admission_unsupported") && !crossNode))
        return kivsFail(err, status, QStringLiteral("storage_wait_not_retryable"), 409);
    QString wakeErr;
    if (!KivsTaskWaits(db).wakeStorageWait(taskPk, blockCode, {ctx.tenantId, taskId, user.userId}, now, &wakeErr)) {
        // A wait the task left meanwhile, or whose row refused the wake, is a conflict.
        const bool refused = wakeErr == QLatin1String("storage_wait_retry_state_conflict")
                             || wakeErr.startsWith(QLatin1String("storage_wait_retry_update_failed:"));
        return kivsFail(err, status, wakeErr, refused ? 409 : 500);
    }
    return QJsonObject{{QStringLiteral("taskId"), taskId},
                       {QStringLiteral("status"), kivsTaskStatusName(KivsTaskStatus::Waiting)},
                       {QStringLiteral("storageWaitState"), QStringLiteral("waiting_for_storage")},
                       {QStringLiteral("storageBlockCode"), blockCode},
                       {QStringLiteral("storageNextRetryAt"), now}};
}

// Wakes a cross-node send waiting for its next counted attempt: it is tried again now, its count
// of failures kept.
QJsonObject wakeXferRetryWait(QSqlDatabase db, const AuthUser &user, const KivsRequestContext &ctx,
                              const QString &taskId, const RetryTarget &t, QString *err, int *status)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QString wakeErr;
    if (!KivsTaskWaits(db).wakeXferRetry(t.taskPk, {ctx.tenantId, taskId, user.userId}, now, &wakeErr))
        return kivsFail(err, status, wakeErr, wakeErr == QLatin1String("state_conflict") ? 409 : 500);
    qInfo("task retry woke cross-node send task=%s dst=%s user=%lld", qUtf8Printable(taskId),
          qUtf8Printable(t.dstNode), user.userId);
    return QJsonObject{{QStringLiteral("taskId"), taskId},
                       {QStringLiteral("status"), kivsTaskStatusName(KivsTaskStatus::Waiting)},
                       {QStringLiteral("nextRetryAt"), now}};
}

// The bytes of the files the restart reopens for a new upload (those that failed on the whole-file
// digest their sender declared, KivsLifecycleService::markTaskManualRetry): their chunks are sent
// again, so the new reservation holds room for them besides what the old one still lacked.
bool reopenedUploadBytes(QSqlDatabase db, qint64 taskPk, qint64 *bytes, QString *err)
{
    KivsSql q(db,
              QStringLiteral("SELECT COALESCE(SUM(size), 0) FROM task_file WHERE task_pk=? AND status='E' AND "
                             "error_code='hash_mismatch' AND hash_scheme='whole-sha256-v0'"),
              {taskPk});
    if (!q.ok() || !q.next())
        return factsFail(err, q.error());
    *bytes = q.value(0).toLongLong();
    return true;
}

// Restarts a failed task, with a fresh reservation sized from what the old one still lacked.
QJsonObject restartFailedTask(const KivsConfig &config, QSqlDatabase db, const KivsRequestContext &ctx,
                              const QString &taskId, const RetryTarget &t, QString *err, int *status)
{
    const qint64 taskPk = t.taskPk;
    const qint64 uploadDays = t.uploadDays;
    KivsStorageCapacity capacity(config, db);
    QString previousReservationId = t.reservationId;
    QString newReservationId;
    QString ownerKey;
    qint64 expiresAt = 0;
    if (capacity.enabled()) {
        TaskRetryReservationFacts facts;
        QString factsErr;
        qint64 reopened = 0;
        if (!loadTaskRetryReservationFacts(db, taskPk, ctx.tenantId, taskId, t.totalSize, t.fileCnt,
                                           uploadDays >= 1 && uploadDays <= 7, &facts, &factsErr)
            || !reopenedUploadBytes(db, taskPk, &reopened, &factsErr))
            return kivsFail(err, status, factsErr, 503);
        if (reopened > 0 && facts.plan.bytesByRole.contains(QStringLiteral("data")))
            facts.plan.bytesByRole[QStringLiteral("data")] += reopened;
        if (facts.hasActiveRow) {
            // A download, archive or decrypt job still using the content keeps its reservation.
            KivsSql q(db,
                      QStringLiteral("SELECT 1 FROM task_file f JOIN processing_lease l ON "
                                     "l.content_object_id=f.content_object_id WHERE f.task_pk=? AND l.state='active' AND "
                                     "(l.expires_at IS NULL OR l.expires_at>CAST(strftime('%s','now') AS INTEGER)) LIMIT 1"),
                      {taskPk});
            if (!q.ok())
                return kivsFail(err, status, QStringLiteral("storage_metadata_unavailable:%1").arg(q.error()), 503);
            if (q.next())
                return kivsFail(err, status, QStringLiteral("task_retry_active_processing_lease"), 409);
            q.finish();
            QString releaseErr;
            if (!capacity.releaseReservation(facts.reservationId, QStringLiteral("task_retry_replaced"), &releaseErr))
                return kivsFail(err, status,
                                releaseErr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : releaseErr, 503);
        }
        const QString unique = QUuid::createUuid().toString(QUuid::Id128).toUpper();
        ownerKey = QStringLiteral("retry_pending:") + unique;
        const QString idempotencyKey = QStringLiteral("task-retry:%1:%2").arg(taskId, unique);
        const KivsStorageReservation reservation =
            capacity.reserve(ctx.tenantId, ctx.corpId, facts.operationType, QStringLiteral("retry_pending"), ownerKey,
                             idempotencyKey, facts.plan, 300);
        if (reservation.reservationId.isEmpty() || reservation.error.isSet()) {
            KivsStorageError refusal = reservation.error;
            if (refusal.code.isEmpty())
                refusal.code = QStringLiteral("storage_metadata_unavailable");
            if (facts.receivingNode && refusal.code == QLatin1String("source_storage_space_insufficient")) {
                refusal.code = QStringLiteral("target_storage_space_insufficient");
                refusal.message = KivsStorageErrors::messageForCode(refusal.code);
            }
            KivsStorageErrors::rememberError(refusal);
            return kivsFail(err, status, refusal.code, 507);
        }
        newReservationId = reservation.reservationId;
        previousReservationId = facts.reservationId;
        expiresAt = QDateTime::currentSecsSinceEpoch() + uploadDays * 86400;
    }
    KivsReservationReleaseGuard guard(newReservationId.isEmpty() ? nullptr : &capacity, newReservationId);
    QString lifecycleErr;
    if (!KivsLifecycleService(db).markTaskManualRetry(taskPk, previousReservationId, newReservationId, ownerKey,
                                                        expiresAt, &lifecycleErr)) {
        kivsSetErr(err, lifecycleErr);
        kivsSetLifecycleHttpStatus(&lifecycleErr, status, 500);
        return QJsonObject();
    }
    guard.dismiss();
    // What the failed attempt left active or failed is to be done again: the pipeline the sender
    // and the approver see shows it waiting, and the new attempt's reports move it on.
    KivsSecurityPipelineService(config, db).restartSteps(taskPk, 0, QStringLiteral("task_retry_requested"));
    QString diagErr;
    if (!KivsXferDiagnostics(db).resetForRestart(taskPk, &diagErr))
        return kivsFail(err, status, QStringLiteral("task_retry_diag_update_failed:%1").arg(diagErr), 500);
    return QJsonObject{{QStringLiteral("taskId"), taskId},
                       {QStringLiteral("status"), kivsTaskStatusName(KivsTaskStatus::Waiting)}};
}

} // namespace

QJsonObject KivsTaskService::taskRetry(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    KivsRequestContext ctx;
    QString taskId;
    if (!readTaskRequest(user, body, QStringLiteral("bad_task_retry_request"), &ctx, &taskId, err, status))
        return QJsonObject();
    RetryTarget t;
    if (!loadRetryTarget(m_db, ctx.tenantId, taskId, &t, err, status))
        return QJsonObject();
    if (!userCanReadTask(m_db, t.taskPk, ctx.tenantId, t.creator, t.dstUser, t.dstNode, m_config.nodeId, user))
        return kivsFail(err, status, QStringLiteral("forbidden"), 403);
    // The recipient of a task received from another node is recorded as its creator, not its sender.
    if (user.role != QLatin1String("admin") && !userIsTaskSender(t.creator, t.srcNode, m_config.nodeId, user))
        return kivsFail(err, status, QStringLiteral("only_sender_can_retry"), 403);
    const bool crossNode = crossNodeSend(t, m_config.nodeId);
    if (!t.blockCode.isEmpty())
        return wakeStorageWait(m_db, user, ctx, taskId, t, crossNode, err, status);
    if (crossNode && t.taskStatus == KivsTaskStatus::Waiting && t.nextRetryAt > QDateTime::currentSecsSinceEpoch())
        return wakeXferRetryWait(m_db, user, ctx, taskId, t, err, status);
    if (t.taskStatus != KivsTaskStatus::Failed)
        return kivsFail(err, status, QStringLiteral("state_conflict"), 409);
    return restartFailedTask(m_config, m_db, ctx, taskId, t, err, status);
}

QJsonObject KivsTaskService::taskRetryRecorded(const AuthUser &user, const QJsonObject &body, const QString &sourceIp,
                                               QString *err, int *status) const
{
    QString opErr;
    const QJsonObject result = taskRetry(user, body, &opErr, status);
    AuditEvent ev = kivsUserOperationEvent(user, m_config.nodeId, sourceIp, QStringLiteral("task.retry"),
                                           QStringLiteral("task.retry.failure"), opErr);
    ev.taskId = body.value(QStringLiteral("taskId")).toString();
    ev.details = QJsonObject{{QStringLiteral("status"), result.value(QStringLiteral("status")).toString()}};
    recordOperation(ev, opErr, "task retry", err);
    return result;
}
