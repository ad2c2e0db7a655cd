// Storage waits, acknowledgement retries and the wakes by hand of cross-node tasks.
#include "storage/kivs_task_waits.h"

#include "base/kivs_error.h"
#include "base/kivs_task_state.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_xfer_diagnostics.h"

namespace {

// The failure of an open write transaction: rolled back, `code` reported.
bool abandon(QSqlDatabase db, const QString &code, QString *err)
{
    kivs_storage::rollbackSql(db);
    kivsSetErr(err, code);
    return false;
}

// The event of a wake by hand: the task stays waiting.
bool insertWakeEvent(QSqlDatabase db, qint64 taskPk, const KivsTaskWaker &by, const char *eventType,
                     const QString &reason, const char *message, qint64 now, QString *dbErr)
{
    KivsSql q(db,
              QStringLiteral("INSERT INTO task_event(task_pk, tenant_id, task_id, user_id, actor_type, actor_id, "
                             "event_type, from_state, to_state, reason_code, message, details_json, created_at) "
                             "VALUES(?, ?, ?, ?, 'user', ?, ?, 'W', 'W', ?, ?, '{}', ?)"),
              {taskPk, by.tenantId, by.taskId, by.userId, QString::number(by.userId), QLatin1String(eventType), reason,
               QLatin1String(message), now});
    if (q.ok())
        return true;
    *dbErr = q.error();
    return false;
}

} // namespace

KivsTaskWaits::KivsTaskWaits(QSqlDatabase db)
    : m_db(std::move(db))
{
}

bool KivsTaskWaits::park(const KivsStoragePark &p, QString *err) const
{
    if (!kivsBeginWriteTransaction(m_db, err, QStringLiteral("storage_wait_tx_begin_failed"), 5))
        return false;
    const QVariant next = p.waiting ? QVariant(p.nextTryAt) : QVariant();
    KivsSql q(m_db,
              QStringLiteral("UPDATE task SET status=?, storage_block_code=?, storage_block_volume_role=?, "
                             "storage_required_bytes=?, storage_available_bytes=?, storage_first_blocked_at=?, "
                             "storage_last_checked_at=?, storage_next_retry_at=?, storage_wait_deadline_at=?, "
                             "storage_wait_attempt=COALESCE(storage_wait_attempt, 0)+1, next_retry_at=?, "
                             "error_code=?, updated_at=? WHERE id=? AND status<>'C' AND cancelled_at IS NULL"),
              {kivsTaskStatusName(p.waiting ? KivsTaskStatus::Waiting : KivsTaskStatus::Failed), p.code, p.volumeRole,
               p.requiredBytes, p.availableBytes, p.firstBlockedAt, p.now, next, p.deadline, next, p.code, p.now,
               p.taskPk});
    if (!q.ok())
        return abandon(m_db, QStringLiteral("storage_wait_update_failed:%1").arg(q.error()), err);
    if (q.rows() != 1)
        return abandon(m_db, QStringLiteral("storage_wait_state_conflict"), err);
    return kivsCommitOrRollback(m_db, err, QStringLiteral("storage_wait_tx_commit_failed"));
}

bool KivsTaskWaits::scheduleAckRetry(qint64 taskPk, qint64 nextRetryAt, const QString &errorCode, qint64 now,
                                     QString *err) const
{
    KivsSql q(m_db,
              QStringLiteral("UPDATE task SET next_retry_at=?, error_code=?, updated_at=? WHERE id=? AND "
                             "status='F' AND xfer_ack_at IS NULL AND cancelled_at IS NULL"),
              {nextRetryAt, errorCode.left(128), now, taskPk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("xfer_ack_retry_update_failed:%1").arg(q.error()));
        return false;
    }
    if (q.rows() != 1) {
        kivsSetErr(err, QStringLiteral("xfer_ack_retry_state_conflict"));
        return false;
    }
    return true;
}

bool KivsTaskWaits::wakeStorageWait(qint64 taskPk, const QString &blockCode, const KivsTaskWaker &by, qint64 now,
                                    QString *err) const
{
    if (!kivsBeginWriteTransaction(m_db, err, QStringLiteral("storage_wait_retry_tx_begin_failed"), 3))
        return false;
    {
        KivsSql q(m_db,
                  QStringLiteral("UPDATE task SET next_retry_at=?, storage_next_retry_at=?, updated_at=? WHERE id=? "
                                 "AND status='W' AND storage_block_code=? AND cancelled_at IS NULL AND "
                                 "(storage_wait_deadline_at IS NULL OR storage_wait_deadline_at>?)"),
                  {now, now, now, taskPk, blockCode, now});
        if (!q.ok())
            return abandon(m_db, QStringLiteral("storage_wait_retry_update_failed:%1").arg(q.error()), err);
        if (q.rows() != 1)
            return abandon(m_db, QStringLiteral("storage_wait_retry_state_conflict"), err);
    }
    QString dbErr;
    if (!KivsXferDiagnostics(m_db).markWoken(taskPk, QStringLiteral("manual_storage_retry"), now, false, &dbErr))
        return abandon(m_db, QStringLiteral("storage_wait_retry_diag_update_failed:%1").arg(dbErr), err);
    if (!insertWakeEvent(m_db, taskPk, by, "task.storage_manual_retry", blockCode, "storage wait manually awakened",
                         now, &dbErr))
        return abandon(m_db, QStringLiteral("storage_wait_retry_event_failed:%1").arg(dbErr), err);
    return kivsCommitOrRollback(m_db, err, QStringLiteral("storage_wait_retry_tx_commit_failed"));
}

bool KivsTaskWaits::wakeXferRetry(qint64 taskPk, const KivsTaskWaker &by, qint64 now, QString *err) const
{
    if (!kivsBeginWriteTransaction(m_db, err, QStringLiteral("xfer_retry_wake_tx_begin_failed"), 3))
        return false;
    {
        KivsSql q(m_db,
                  QStringLiteral("UPDATE task SET next_retry_at=?, updated_at=? WHERE id=? AND status='W' AND "
                                 "cancelled_at IS NULL AND next_retry_at>?"),
                  {now, now, taskPk, now});
        if (!q.ok())
            return abandon(m_db, QStringLiteral("xfer_retry_wake_update_failed:%1").arg(q.error()), err);
        if (q.rows() != 1)
            return abandon(m_db, QStringLiteral("state_conflict"), err);
    }
    QString dbErr;
    if (!KivsXferDiagnostics(m_db).markWoken(taskPk, QStringLiteral("manual_retry"), now, true, &dbErr))
        return abandon(m_db, QStringLiteral("xfer_retry_wake_diag_update_failed:%1").arg(dbErr), err);
    if (!insertWakeEvent(m_db, taskPk, by, "task.xfer_manual_retry", QString(), "transfer retry manually awakened",
                         now, &dbErr))
        return abandon(m_db, QStringLiteral("xfer_retry_wake_event_failed:%1").arg(dbErr), err);
    return kivsCommitOrRollback(m_db, err, QStringLiteral("xfer_retry_wake_tx_commit_failed"));
}
