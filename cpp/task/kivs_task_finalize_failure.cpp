// What finalisation records when a task file cannot be finalised or a finalised task cannot enter
// its send approval: the failed file's event, the error state of file and task with the file's
// outputs abandoned, and the error state of a task whose approval submission failed for good.
#include "task/kivs_task_finalizer.h"

#include "task/kivs_task.h"

#include "base/kivs_error.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_lifecycle.h"

#include <QDateTime>

bool KivsTaskFinalizer::recordFinalizeFailure(qint64 taskPk, qint64 filePk, const QString &reason, QString *err) const
{
    return runLockedDbWriteWithRetry(
        QStringLiteral("finalize_failure_event_failed"),
        [&](QString *attemptErr) {
            KivsSql q(m_db,
                      QStringLiteral("INSERT INTO task_event(task_pk, file_pk, tenant_id, task_id, file_id, actor_type, "
                                     "event_type, from_state, to_state, reason_code, message, details_json, created_at) "
                                     "SELECT t.id, f.id, t.tenant_id, t.task_id, f.file_id, 'system', "
                                     "'file.finalize_failed', NULL, 'E', ?, 'file finalize failed', '{}', ? "
                                     "FROM task t JOIN task_file f ON f.task_pk=t.id WHERE t.id=? AND f.id=?"),
                      {reason, QDateTime::currentSecsSinceEpoch(), taskPk, filePk});
            if (!q.ok()) {
                *attemptErr = QStringLiteral("finalize_failure_event_failed:%1").arg(q.error());
                return false;
            }
            if (q.rows() != 1) {
                *attemptErr = QStringLiteral("finalize_failure_event_state_conflict");
                return false;
            }
            return true;
        },
        err);
}

bool KivsTaskFinalizer::markFileError(qint64 taskPk, qint64 filePk, const QString &reason, QString *err) const
{
    if (!KivsLifecycleService(m_db).markFileAndTaskError(taskPk, filePk, reason, err))
        return false;
    // A failed file waits for nothing any more; a retry starts it without a pause.
    KivsSql q(m_db,
              QStringLiteral("UPDATE task_file SET finalize_deferred_code=NULL, finalize_backoff_sec=0, "
                             "finalize_retry_at=NULL WHERE id=? AND (finalize_deferred_code IS NOT NULL "
                             "OR finalize_backoff_sec<>0 OR finalize_retry_at IS NOT NULL)"),
              {filePk});
    return KivsContentTaskFiles(m_config, m_db).abandonFailedTaskFileOutputs(taskPk, filePk, reason, err);
}

bool KivsTaskFinalizer::markTaskApprovalSubmissionError(qint64 taskPk, const QString &error, QString *err) const
{
    const QString code = baseErrorCode(error);
    return runLockedDbWriteWithRetry(
        QStringLiteral("approval_submission_error_update_failed"),
        [&](QString *attemptErr) {
            QSqlQuery begin(m_db);
            if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
                *attemptErr = QStringLiteral("approval_submission_error_tx_begin_failed:%1").arg(begin.lastError().text());
                return false;
            }
            const auto abort = [&](const QString &text) {
                rollbackSql(m_db);
                *attemptErr = text;
                return false;
            };
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            {
                KivsSql q(m_db,
                          // The task's files wait no longer than a filed approval would have: until
                          // then a retry may file it again, after it the expiry of pending approvals
                          // ends the task and lets go of its files and archive copies.
                          QStringLiteral("UPDATE task SET status='E', error_code=?, updated_at=?, "
                                         "approval_expires_at=COALESCE(approval_expires_at, ? + MAX(1, MIN(30, "
                                         "pending_approval_file_days)) * 86400) WHERE id=? "
                                         "AND status<>'C' AND cancelled_at IS NULL "
                                         "AND COALESCE(approval_status, 'approved') IN ('awaiting_files','pending')"),
                          {code, now, now, taskPk});
                if (!q.ok())
                    return abort(QStringLiteral("approval_submission_error_update_failed:%1").arg(q.error()));
                if (q.rows() != 1)
                    return abort(QStringLiteral("approval_submission_error_state_conflict"));
            }
            {
                KivsSql q(m_db,
                          QStringLiteral("INSERT INTO task_event(task_pk, tenant_id, task_id, actor_type, event_type, "
                                         "from_state, to_state, reason_code, message, details_json, created_at) "
                                         "SELECT id, tenant_id, task_id, 'system', 'task.approval_submission_failed', "
                                         "NULL, 'E', ?, 'approval submission failed', '{}', ? FROM task WHERE id=?"),
                          {code, now, taskPk});
                if (!q.ok())
                    return abort(QStringLiteral("approval_submission_error_event_failed:%1").arg(q.error()));
                if (q.rows() != 1)
                    return abort(QStringLiteral("approval_submission_error_event_missing"));
            }
            {
                KivsSql q(m_db,
                          QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, "
                                         "reserved_inodes=0, released_at=COALESCE(released_at, ?), "
                                         "release_reason=COALESCE(release_reason, ?), updated_at=? "
                                         "WHERE reservation_id=(SELECT storage_reservation_id FROM task WHERE id=?) "
                                         "AND state='active'"),
                          {now, code, now, taskPk});
                if (!q.ok())
                    return abort(
                        QStringLiteral("approval_submission_error_reservation_release_failed:%1").arg(q.error()));
            }
            QSqlQuery commit(m_db);
            if (!commit.exec(QStringLiteral("COMMIT"))) {
                return abort(QStringLiteral("approval_submission_error_tx_commit_failed:%1").arg(commit.lastError().text()));
            }
            return true;
        },
        err);
}
