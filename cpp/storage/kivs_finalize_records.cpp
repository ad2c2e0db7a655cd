// The finalize worker's claims, pauses and failure records on task files.
#include "storage/kivs_finalize_records.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_storage_capacity.h"

namespace {

// Runs the SQL that records claims, pauses and failures of finalisation, one statement per call
// except for the failed approval submission, which changes three tables in one transaction. In
// finalize_started_at, NULL means no claim, 0 a claim that was taken over or given back, and
// another value a held claim. The WHERE clauses guard the changes, so a row in the wrong state is
// left alone and shows only in the affected row count. The counting methods return 0 when nothing
// matched and -1 on a database error, while clearStaleClaim, deferFile and clearDeferral return
// true even when no row changed.
bool failed(QString *err, const char *code, const QString &text)
{
    kivsSetErr(err, QStringLiteral("%1:%2").arg(QLatin1String(code), text));
    return false;
}

} // namespace

KivsFinalizeRecords::KivsFinalizeRecords(QSqlDatabase db)
    : m_db(std::move(db))
{
}

bool KivsFinalizeRecords::clearStaleClaim(qint64 filePk, qint64 now, QString *err) const
{
    // A file that finished or left 'R' since the caller looked at it is not touched, and the call
    // still succeeds. This is the one update of claims or pauses here that also moves updated_at.
    KivsSql q(m_db,
              QStringLiteral("UPDATE task_file SET finalize_started_at=NULL, finalize_boot_id=NULL, updated_at=? "
                             "WHERE id=? AND status='R' AND finished_at IS NULL"),
              {now, filePk});
    return q.ok() || failed(err, "stale_finalize_clear_failed", q.error());
}

int KivsFinalizeRecords::takeOverEarlierProcessClaims(const QString &bootId, QString *err) const
{
    // COALESCE makes a claim without a boot id count as another process's; a plain comparison with
    // NULL would skip it. A claim started at 1700 by 'a' becomes 0 under 'b', and a second call
    // for 'b' passes over it because of the <>0 test.
    KivsSql q(m_db,
              QStringLiteral("UPDATE task_file SET finalize_started_at=0, finalize_boot_id=? WHERE "
                             "finalize_started_at IS NOT NULL AND finalize_started_at<>0 AND finished_at IS NULL AND "
                             "status NOT IN ('F','E','C') AND COALESCE(finalize_boot_id, '')<>?"),
              {bootId, bootId});
    if (!q.ok()) {
        failed(err, "finalize_takeover_failed", q.error());
        return -1;
    }
    return q.rows();
}

int KivsFinalizeRecords::giveBackClaimsOf(const QString &bootId, QString *err) const
{
    // The boot id stays on the row and only the start time changes. A claim without a boot id
    // never equals the bound one, so it is not given back here.
    KivsSql q(m_db,
              QStringLiteral("UPDATE task_file SET finalize_started_at=0 WHERE finalize_started_at IS NOT NULL AND "
                             "finalize_started_at<>0 AND finished_at IS NULL AND status NOT IN ('F','E','C') AND "
                             "finalize_boot_id=?"),
              {bootId});
    if (!q.ok()) {
        // The code is the one the takeover uses, so a caller cannot tell the two steps apart by
        // the error alone.
        failed(err, "finalize_takeover_failed", q.error());
        return -1;
    }
    return q.rows();
}

bool KivsFinalizeRecords::deferFile(qint64 filePk, const QString &code, qint64 pauseSeconds, qint64 retryAt,
                                    QString *err) const
{
    // Claim and pause change in one statement, so the file is never seen released but without its
    // retry time. retryAt is stored as given and not worked out from pauseSeconds; the caller
    // keeps the two in step.
    KivsSql q(m_db,
              QStringLiteral("UPDATE task_file SET finalize_started_at=NULL, finalize_boot_id=NULL, "
                             "finalize_deferred_code=?, finalize_backoff_sec=?, finalize_retry_at=? "
                             "WHERE id=? AND status='R' AND finished_at IS NULL"),
              {code, pauseSeconds, retryAt, filePk});
    return q.ok() || failed(err, "finalize_deferral_failed", q.error());
}

bool KivsFinalizeRecords::clearDeferral(qint64 filePk, QString *err) const
{
    // The OR group limits the write to rows that still carry part of a pause, so repeating the
    // call changes nothing. There is no status test: a pause is cleared whatever state the file is
    // in.
    KivsSql q(m_db,
              QStringLiteral("UPDATE task_file SET finalize_deferred_code=NULL, finalize_backoff_sec=0, "
                             "finalize_retry_at=NULL WHERE id=? AND (finalize_deferred_code IS NOT NULL "
                             "OR finalize_backoff_sec<>0 OR finalize_retry_at IS NOT NULL)"),
              {filePk});
    return q.ok() || failed(err, "finalize_deferral_failed", q.error());
}

int KivsFinalizeRecords::endWaitsFor(const QString &code, QString *err) const
{
    // Only pauses with exactly this code end; files waiting for another reason keep their backoff
    // and retry time.
    KivsSql q(m_db,
              QStringLiteral("UPDATE task_file SET finalize_deferred_code=NULL, finalize_backoff_sec=0, "
                             "finalize_retry_at=NULL WHERE finalize_deferred_code=? AND status='R'"),
              {code});
    if (!q.ok()) {
        failed(err, "finalize_deferral_failed", q.error());
        return -1;
    }
    return q.rows();
}

bool KivsFinalizeRecords::recordFinalizeFailure(qint64 taskPk, qint64 filePk, const QString &reason, qint64 now,
                                                QString *err) const
{
    // The ids are copied from the joined rows, so the event cannot pair a task with a file of
    // another task: such a pair selects nothing and inserts nothing. The file's own status is not
    // changed here.
    KivsSql q(m_db,
              QStringLiteral("INSERT INTO task_event(task_pk, file_pk, tenant_id, task_id, file_id, actor_type, "
                             "event_type, from_state, to_state, reason_code, message, details_json, created_at) "
                             "SELECT t.id, f.id, t.tenant_id, t.task_id, f.file_id, 'system', "
                             "'file.finalize_failed', NULL, 'E', ?, 'file finalize failed', '{}', ? "
                             "FROM task t JOIN task_file f ON f.task_pk=t.id WHERE t.id=? AND f.id=?"),
              {reason, now, taskPk, filePk});
    if (!q.ok())
        return failed(err, "finalize_failure_event_failed", q.error());
    // An INSERT from an empty SELECT succeeds with zero rows, so ok() alone would hide a missing
    // file.
    if (q.rows() != 1) {
        kivsSetErr(err, QStringLiteral("finalize_failure_event_state_conflict"));
        return false;
    }
    return true;
}

bool KivsFinalizeRecords::failApprovalSubmission(qint64 taskPk, const QString &code, qint64 now, QString *err) const
{
    // One attempt: the caller's retry waits out a locked database.
    if (!kivsBeginWriteTransaction(m_db, err, QStringLiteral("approval_submission_error_tx_begin_failed"), 1))
        return false;
    // The argument is built before the call, so the database's error text is already copied when
    // the rollback runs.
    const auto abort = [&](const QString &text) {
        kivs_storage::rollbackSql(m_db);
        kivsSetErr(err, text);
        return false;
    };
    {
        // The days are held between 1 and 30: a setting of 45 gives now + 30 * 86400 = now +
        // 2592000, a setting of 0 gives now + 86400. An expiry already set is kept. A NULL
        // approval_status reads as 'approved' and so matches nothing, which ends in the state
        // conflict.
        KivsSql q(m_db,
                  // The task's files wait no longer than a filed approval would have: until then a
                  // retry may file it again, after it the expiry of pending approvals ends the task
                  // and lets go of its files and archive copies.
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
        // Without its event the status change is rolled back too.
        if (q.rows() != 1)
            return abort(QStringLiteral("approval_submission_error_event_missing"));
    }
    {
        // The row count is deliberately not tested below: a task without a reservation, or with
        // one already released, matches no row and that is no error. COALESCE keeps an earlier
        // release time and reason.
        KivsSql q(m_db,
                  QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, "
                                 "reserved_inodes=0, released_at=COALESCE(released_at, ?), "
                                 "release_reason=COALESCE(release_reason, ?), updated_at=? "
                                 "WHERE reservation_id=(SELECT storage_reservation_id FROM task WHERE id=?) "
                                 "AND state='active'"),
                  {now, code, now, taskPk});
        if (!q.ok())
            return abort(QStringLiteral("approval_submission_error_reservation_release_failed:%1").arg(q.error()));
    }
    return kivsCommitOrRollback(m_db, err, QStringLiteral("approval_submission_error_tx_commit_failed"));
}
