// Jobs put back in the queue by the services whose work they are, and the stale marking of the
// prepared copies of older content versions.
#include "job/kivs_job.h"

#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"

namespace {

// Separates the two ways of changing nothing: 0 means no row was in the expected state, -1 means
// the statement failed and dbErr has the text.
int changedRows(const KivsSql &q, QString *dbErr)
{
    if (q.ok())
        return q.rows();
    kivsSetErr(dbErr, q.error());
    return -1;
}

} // namespace

// Acts as a compare-and-set: the job moves only if it still has the given version and status,
// otherwise the result is 0. Clearing the claim columns makes a former worker's token stop
// matching.
int KivsJobService::requeueDecryptJob(const QString &jobId, const QString &contentVersion, const QString &fromStatus,
                                      const QString &reason, qint64 now, QString *dbErr) const
{
    // A dead job is requeued only if its failure was retryable. The WHERE clause sees the old
    // value, so setting failure_retryable=1 in the same statement does not satisfy the test by
    // itself.
    KivsSql q(m_db,
              QStringLiteral("UPDATE backend_job SET status='queued', progress_current=0, progress_total=0, "
                             "progress_mode='indeterminate', phase='queued', reason_code=?, failure_retryable=1, "
                             "attempt_count=0, claim_owner=NULL, claim_token=NULL, claim_started_at=NULL, "
                             "claim_expires_at=NULL, finished_at=NULL, next_run_at=?, updated_at=? WHERE job_id=? "
                             "AND content_version=? AND status=?")
                  + (fromStatus == QLatin1String("dead") ? QStringLiteral(" AND failure_retryable=1") : QString()),
              {reason, now, now, jobId, contentVersion, fromStatus});
    return changedRows(q, dbErr);
}

// Finds the job by tenant and idempotency key instead of job id. A job still queued or running
// does not match, so it is left undisturbed and the result is 0.
int KivsJobService::requeueArchiveJob(qint64 tenantId, const QString &idempotencyKey, qint64 now, QString *dbErr) const
{
    KivsSql q(m_db,
              QStringLiteral("UPDATE backend_job SET status='queued', progress_current=0, progress_total=0, "
                             "attempt_count=0, claim_owner=NULL, claim_token=NULL, claim_started_at=NULL, "
                             "claim_expires_at=NULL, next_run_at=?, last_error=NULL, finished_at=NULL, "
                             "updated_at=? WHERE scope_type='tenant' AND scope_key=? AND job_type='archive_task' "
                             "AND idempotency_key=? AND status IN ('succeeded','dead')"),
              {now, now, QString::number(tenantId), idempotencyKey});
    return changedRows(q, dbErr);
}

int KivsJobService::requeuePreviewJob(const QString &jobId, const QString &fromStatus, const QString &payloadJson,
                                      qint64 now, QString *dbErr) const
{
    // A running job is taken back only when its claim has run out and its attempts are used up. At
    // now=1000, a claim that expired at 900 with 3 of 3 attempts is requeued; with 2 of 3 it is
    // not.
    KivsSql q(m_db,
              QStringLiteral("UPDATE backend_job SET status='queued', phase='queued', reason_code='', "
                             "failure_retryable=0, attempt_count=0, next_run_at=?, claim_owner=NULL, "
                             "claim_token=NULL, claim_started_at=NULL, claim_expires_at=NULL, finished_at=NULL, "
                             "last_error=NULL, payload_json=?, updated_at=? WHERE job_id=? AND status=? AND "
                             "(status<>'running' OR (claim_expires_at IS NOT NULL AND claim_expires_at<=? AND "
                             "attempt_count>=max_attempts))"),
              {now, payloadJson, now, jobId, fromStatus, now});
    return changedRows(q, dbErr);
}

// Leaves the row of the given version alone, and rows already stale keep their updated_at. Unlike
// markPreparedArtifactStale, this writes no job reason and does not call the content artifact
// book.
bool KivsJobService::markOtherVersionsStale(qint64 filePk, const QString &contentVersion, qint64 now,
                                            QString *dbErr) const
{
    KivsSql p(m_db,
              QStringLiteral("UPDATE prepared_file_artifact SET status='stale', updated_at=? WHERE file_pk=? "
                             "AND artifact_type='decrypted_plain' AND content_version<>? AND status='ready'"),
              {now, filePk, contentVersion});
    if (p.ok())
        return true;
    kivsSetErr(dbErr, p.error());
    return false;
}
