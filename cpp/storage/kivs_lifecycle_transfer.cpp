// Cross-node transfer transitions and the manual retry of a failed task.
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_lifecycle_internal.h"

#include "content/kivs_content_artifact_book.h"
#include "db/kivs_db_sql.h"

#include <utility>

using namespace kivs_lifecycle;

namespace {

QString now() { return QLatin1String(kDbNow); }

const QString kClearStorageWait = QStringLiteral(
    "storage_block_code=NULL, storage_block_volume_role=NULL, storage_required_bytes=NULL,"
    " storage_available_bytes=NULL, storage_first_blocked_at=NULL, storage_last_checked_at=NULL,"
    " storage_next_retry_at=NULL, storage_wait_deadline_at=NULL, storage_wait_attempt=0");

// The files of a failed task that failed on the whole-file digest their sender declared: their
// chunks are the bytes that hashed wrong, and under that digest no chunk can be told from another,
// so a retry that hashed them again would fail the same way. Each takes all its chunks again (its
// bitmap cleared, its count 0) and so waits for its sender to upload it anew; the bytes its chunk
// artifact booked for them go back. The chunk files stay until the new ones replace them.
bool reopenMismatchedUploads(QSqlDatabase db, qint64 taskPk, QString *err)
{
    QList<std::pair<qint64, qint64>> files;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT id, size FROM task_file WHERE task_pk=? AND status='E' AND "
                                 "error_code='hash_mismatch' AND hash_scheme='whole-sha256-v0'"),
                  {taskPk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("task_retry_reopen_failed:%1").arg(q.error()));
            return false;
        }
        while (q.next())
            files.append({q.value(0).toLongLong(), q.value(1).toLongLong()});
    }
    for (const auto &[filePk, size] : std::as_const(files)) {
        const StatementResult r = execBound(db,
            QStringLiteral("UPDATE task_file SET chunk_bitmap=zeroblob(length(chunk_bitmap)), chunk_fin_cnt=0,"
                           " updated_at=%1 WHERE id=?").arg(now()),
            {filePk});
        if (!r.ok) {
            kivsSetErr(err, QStringLiteral("task_retry_reopen_failed:%1").arg(r.error));
            return false;
        }
        // Without storage admission the chunks booked nothing: no row has the bytes to give back.
        QString bookErr;
        if (KivsContentArtifactBook::giveBackChunkArtifactBytes(db, filePk, size, &bookErr) < 0) {
            kivsSetErr(err, QStringLiteral("task_retry_reopen_failed:%1").arg(bookErr));
            return false;
        }
    }
    return true;
}

} // namespace

bool KivsLifecycleService::markXferRequestOk(qint64 taskPk, QString *err) const
{
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("xfer_req_ok_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    // Only a task waiting for its transfer (X/W) becomes running; a failed or finished task
    // stays where it is.
    const StatementResult r = execBound(m_db,
        QStringLiteral("UPDATE task SET status='R', xfer_req_at=%1, retry_count=0, next_retry_at=NULL, %2,"
                       " error_code=NULL, updated_at=%1"
                       " WHERE id=? AND stage='X' AND status='W' AND cancelled_at IS NULL").arg(now(), kClearStorageWait),
        {taskPk});
    if (!r.ok || r.rows != 1)
        return failStatement(scope, r, QStringLiteral("xfer_req_ok_update_failed"),
                             QStringLiteral("xfer_req_ok_state_conflict"), err);
    if (!insertTaskEvent(m_db, taskPk, 0, QStringLiteral("task.xfer_request_ok"), QString(),
                         kivsTaskStatusName(KivsTaskStatus::Ready), QStringLiteral("xfer_req_ok"), QString(), err))
        return abandon(scope);
    return scope.commit(QStringLiteral("xfer_req_ok_tx_commit_failed"), err);
}

bool KivsLifecycleService::markXferAckFinished(qint64 taskPk, QString *err) const
{
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("xfer_ack_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    // The destination's acknowledgement is the end of a transfer, whatever attempt the source
    // was at; the finish time is kept from the first acknowledgement.
    const StatementResult r = execBound(m_db,
        QStringLiteral("UPDATE task SET status='F', xfer_ack_at=%1, finished_at=COALESCE(finished_at, %1),"
                       " updated_at=%1 WHERE id=? AND stage='X' AND status<>'C' AND cancelled_at IS NULL").arg(now()),
        {taskPk});
    if (!r.ok || r.rows != 1)
        return failStatement(scope, r, QStringLiteral("xfer_ack_update_failed"),
                             QStringLiteral("xfer_ack_state_conflict"), err);
    if (!insertTaskEvent(m_db, taskPk, 0, QStringLiteral("task.xfer_ack_finished"), QString(),
                         kivsTaskStatusName(KivsTaskStatus::Finished), QStringLiteral("xfer_ack"), QString(), err))
        return abandon(scope);
    return scope.commit(QStringLiteral("xfer_ack_tx_commit_failed"), err);
}

bool KivsLifecycleService::markReceiveAckOk(qint64 taskPk, QString *err) const
{
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("receive_ack_ok_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    const StatementResult r = execBound(m_db,
        QStringLiteral("UPDATE task SET xfer_ack_at=%1, retry_count=0, next_retry_at=NULL, error_code=NULL,"
                       " updated_at=%1 WHERE id=? AND status='F'").arg(now()),
        {taskPk});
    if (!r.ok)
        return failWith(scope, QStringLiteral("receive_ack_update_failed:%1").arg(r.error), err);
    return scope.commit(QStringLiteral("receive_ack_ok_tx_commit_failed"), err);
}

bool KivsLifecycleService::markXferRetryScheduled(qint64 taskPk, qint64 nextRetryAt, const QString &errorCode,
                                                  int maxRetryCount, QString *err) const
{
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("xfer_retry_schedule_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    // A failed task is already at its end; only a waiting, running or finished (acknowledgement
    // pending) transfer counts another failure.
    const StatementResult r = execBound(m_db,
        QStringLiteral("UPDATE task SET retry_count=retry_count+1, next_retry_at=?, error_code=?,"
                       " status=CASE WHEN status='F' THEN 'F' WHEN retry_count+1 >= ? THEN 'E' ELSE 'W' END,"
                       " updated_at=%1 WHERE id=? AND status IN ('W','R','F') AND cancelled_at IS NULL").arg(now()),
        {nextRetryAt, errorCode.left(128), maxRetryCount, taskPk});
    if (!r.ok || r.rows != 1)
        return failStatement(scope, r, QStringLiteral("xfer_req_fail_update_failed"),
                             QStringLiteral("xfer_req_fail_state_conflict"), err);
    // Failed by its attempts, not by a storage wait that ran out: a wait it was in is over, so
    // the sender's retry starts it again instead of finding a wait to wake.
    const StatementResult ended = execBound(
        m_db, QStringLiteral("UPDATE task SET %1 WHERE id=? AND status='E'").arg(kClearStorageWait), {taskPk});
    if (!ended.ok)
        return failWith(scope, QStringLiteral("xfer_req_fail_update_failed:%1").arg(ended.error), err);
    // Its unfinished files fail with it: a retry takes them up again, and until then the expiry of
    // failed uploads reaches the chunks a received task pulled.
    const StatementResult files = execBound(m_db,
        QStringLiteral("UPDATE task_file SET status='E', error_code=?, updated_at=%1 WHERE task_pk=?"
                       " AND status IN ('W','R') AND EXISTS (SELECT 1 FROM task t WHERE t.id=? AND t.status='E')")
            .arg(now()),
        {errorCode.left(128), taskPk, taskPk});
    if (!files.ok)
        return failWith(scope, QStringLiteral("xfer_req_fail_file_update_failed:%1").arg(files.error), err);
    if (!insertTaskEvent(m_db, taskPk, 0, QStringLiteral("task.xfer_retry_scheduled"), QString(),
                         QStringLiteral("retry_wait"), errorCode, QString(), err))
        return abandon(scope);
    return scope.commit(QStringLiteral("xfer_retry_schedule_tx_commit_failed"), err);
}

bool KivsLifecycleService::clearXferRetry(qint64 taskPk, QString *err) const
{
    const auto transition = [&](QString *e) -> bool {
        LifecycleScope scope(m_db, kSavepointName, QStringLiteral("xfer_retry_clear_tx_begin_failed"), e);
        if (!scope.active())
            return false;
        // Only a transfer between attempts (W) or running (R) is revived by a pulled chunk.
        const StatementResult r = execBound(m_db,
            QStringLiteral("UPDATE task SET status='R', retry_count=0, next_retry_at=NULL, %2, error_code=NULL,"
                           " updated_at=%1 WHERE id=? AND status IN ('W','R') AND cancelled_at IS NULL")
                .arg(now(), kClearStorageWait),
            {taskPk});
        if (!r.ok || r.rows != 1)
            return failStatement(scope, r, QStringLiteral("xfer_retry_clear_failed"),
                                 QStringLiteral("xfer_retry_clear_state_conflict"), e);
        if (!insertTaskEvent(m_db, taskPk, 0, QStringLiteral("task.xfer_retry_cleared"), QString(),
                             kivsTaskStatusName(KivsTaskStatus::Ready), QStringLiteral("retry_cleared"), QString(), e))
            return abandon(scope);
        return scope.commit(QStringLiteral("xfer_retry_clear_tx_commit_failed"), e);
    };
    return runLifecycleLockedDbWriteWithRetry(transition, err);
}

bool KivsLifecycleService::markTaskManualRetry(qint64 taskPk, QString *err) const
{
    return markTaskManualRetry(taskPk, QString(), QString(), QString(), 0, err);
}

bool KivsLifecycleService::markTaskManualRetry(qint64 taskPk, const QString &expectedReservationId,
                                               const QString &reservationId, const QString &pendingOwnerKey,
                                               qint64 expiresAt, QString *err) const
{
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("task_retry_tx_begin_failed"), err);
    if (!scope.active())
        return false;

    if (!reservationId.isEmpty()) {
        if (pendingOwnerKey.isEmpty() || expiresAt <= 0)
            return failWith(scope, QStringLiteral("task_retry_pending_reservation_invalid"), err);
        const StatementResult att = execBound(m_db,
            QStringLiteral("UPDATE storage_reservation SET owner_type='task',"
                           " owner_key=(SELECT task_id FROM task WHERE id=?), expires_at=?, updated_at=%1"
                           " WHERE reservation_id=? AND owner_type='retry_pending' AND owner_key=? AND state='active'"
                           " AND NOT EXISTS (SELECT 1 FROM storage_reservation o WHERE o.reservation_id=?"
                           " AND (o.owner_type IS NOT 'retry_pending' OR o.owner_key IS NOT ? OR o.state IS NOT 'active'))")
                .arg(now()),
            {taskPk, expiresAt, reservationId, pendingOwnerKey, reservationId, pendingOwnerKey});
        if (!att.ok || att.rows < 1)
            return failStatement(scope, att, QStringLiteral("task_retry_reservation_attach_failed"),
                                 QStringLiteral("task_retry_reservation_state_conflict"), err);
    }

    const StatementResult t = execBound(m_db,
        // An approval whose filing failed is filed afresh, with a waiting time of its own.
        QStringLiteral("UPDATE task SET status='W', retry_count=0, next_retry_at=NULL, error_code=NULL,"
                       " approval_expires_at=CASE WHEN approval_status='awaiting_files' AND approval_request_id IS NULL"
                       " THEN NULL ELSE approval_expires_at END,"
                       " storage_reservation_id=CASE WHEN COALESCE(?,'')<>'' THEN ? ELSE storage_reservation_id END,"
                       " updated_at=%1 WHERE id=? AND status='E'"
                       " AND (COALESCE(?,'')='' OR COALESCE(storage_reservation_id,'')=?)").arg(now()),
        {reservationId, reservationId, taskPk, expectedReservationId, expectedReservationId});
    if (!t.ok || t.rows != 1)
        return failStatement(scope, t, QStringLiteral("task_retry_update_failed"),
                             QStringLiteral("task_retry_state_conflict"), err);

    if (!reopenMismatchedUploads(m_db, taskPk, err))
        return abandon(scope);
    const StatementResult f = execBound(m_db,
        QStringLiteral("UPDATE task_file SET status=CASE WHEN chunk_cnt > 0 AND chunk_fin_cnt >= chunk_cnt"
                       " THEN 'R' ELSE 'W' END, error_code=NULL, finalize_started_at=NULL, updated_at=%1"
                       " WHERE task_pk=? AND status='E'").arg(now()),
        {taskPk});
    if (!f.ok)
        return failWith(scope, QStringLiteral("task_retry_file_update_failed:%1").arg(f.error), err);

    if (!insertTaskEvent(m_db, taskPk, 0, QStringLiteral("task.manual_retry"),
                         kivsTaskStatusName(KivsTaskStatus::Failed), kivsTaskStatusName(KivsTaskStatus::Waiting),
                         QStringLiteral("manual_retry"), QStringLiteral("task retry requested"), err))
        return abandon(scope);
    return scope.commit(QStringLiteral("task_retry_tx_commit_failed"), err);
}
