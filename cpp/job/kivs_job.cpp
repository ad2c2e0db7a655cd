// The durable job queue over backend_job: enqueue, claim, progress, success and failure.
#include "job/kivs_job.h"

#include "base/kivs_error.h"
#include "base/kivs_ids.h"
#include "base/kivs_time.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

#include <QDateTime>
#include <QUuid>

namespace {

// Both texts are stored in scope_type as well as compared in code, so changing one would cut the
// queue off from the rows already written under it.
const QString kTenant = QStringLiteral("tenant");
const QString kPlatform = QStringLiteral("platform");

// "platform" for platform scope, the tenant id for tenant scope; empty for anything else.
QString scopeKeyFor(const QString &scopeType, qint64 scopeId)
{
    // The scope id is ignored here: all platform jobs share one scope key, so job type and
    // idempotency key alone must tell them apart.
    if (scopeType == kPlatform)
        return kPlatform;
    // Tenant ids start at 1. Tenant 42 gives "42", while an unset id of 0 falls through to the
    // empty key, which enqueue, claim and loadProgress reject before they touch the table.
    if (scopeType == kTenant && scopeId >= 1)
        return QString::number(scopeId);
    return {};
}

// Must run before scopeKeyFor and before the scope type is bound, so that a job enqueued with an
// empty scope type and one claimed as "tenant" meet in the same row. An unknown scope type passes
// through unchanged and then fails for want of a key.
QString effectiveScope(const QString &scopeType) { return scopeType.isEmpty() ? kTenant : scopeType; }

// The guard every write of a claim holder carries: binds job id, owner, token, content version
// and now, in that order.
const char *const kClaimGuard = " WHERE job_id=? AND claim_owner=? AND claim_token=? AND content_version=? "
                                "AND status='running' AND claim_expires_at > ?";

// Ends one abandoned running job (lease expired, no attempts left) of the four-part key.
bool endAbandonedByKey(QSqlDatabase db, const QString &scopeType, const QString &scopeKey, const QString &jobType,
                       const QString &idempotencyKey, qint64 now, QString *err)
{
    // The WHERE clause tests the state again, so a row that was finished or queued anew since the
    // caller looked is left alone. The boundary fits the claim guard: with a lease ending at 1000,
    // a holder's write at 1000 is refused (it needs > now) and this update at 1000 applies (<=
    // now), so the two never overlap.
    KivsSql q(db,
              QStringLiteral("UPDATE backend_job SET status='dead', phase='failed', reason_code=?, "
                             "failure_retryable=1, last_error=?, claim_owner=NULL, claim_token=NULL, "
                             "claim_started_at=NULL, claim_expires_at=NULL, finished_at=?, updated_at=? "
                             "WHERE scope_type=? AND scope_key=? AND job_type=? AND idempotency_key=? "
                             "AND status='running' AND claim_expires_at IS NOT NULL AND claim_expires_at<=? "
                             "AND attempt_count>=max_attempts"),
              {kKivsJobLeaseExpiredReason, kKivsJobLeaseExpiredReason, now, now, scopeType, scopeKey, jobType,
               idempotencyKey, now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("backend_job_abandoned_end_failed:") + q.error());
        return false;
    }
    // True means that the statement ran, not that a job was ended; changing no row is the normal
    // outcome when the job was not abandoned.
    return true;
}

} // namespace

// A QSqlDatabase is a handle, so the copy uses the caller's connection and takes part in a
// transaction open on it. Qt ties a connection to a thread, and the service is bound by that too.
KivsJobService::KivsJobService(QSqlDatabase db)
    : m_db(db)
{
}

bool KivsJobService::enqueue(const KivsJobRequest &job, QString *err) const
{
    const QString &jobType = job.jobType;
    const qint64 scopeId = job.scopeId;
    const QString &corpId = job.corpId;
    const QString &idempotencyKey = job.idempotencyKey;
    const QString &payloadJson = job.payloadJson;
    const QString &contentVersion = job.contentVersion;
    const int maxAttempts = job.maxAttempts;
    const QString scopeType = effectiveScope(job.scopeType);
    const QString scopeKey = scopeKeyFor(scopeType, scopeId);
    // A corp id is demanded for tenant scope only; a platform job passes without one.
    if (jobType.isEmpty() || idempotencyKey.isEmpty() || scopeKey.isEmpty()
        || (scopeType == kTenant && corpId.isEmpty())) {
        kivsSetErr(err, QStringLiteral("bad_backend_job"));
        return false;
    }
    // Platform rows get NULL for tenant_id and corp_id, even when the request carries values for
    // them.
    const bool tenant = scopeType == kTenant;
    const qint64 now = kivsNowSecs();
    // The upsert relies on a unique constraint over the four conflict columns, which lets
    // concurrent producers of one key end up with one row. On conflict the new job id is
    // discarded, and status, attempt_count and max_attempts stay, so enqueuing again grants no
    // fresh attempts. Each CASE sees the status from before the update. A running row must keep
    // its content_version, since the claim guard compares it: replacing it would make every later
    // write of the worker miss.
    KivsSql q(m_db,
              QStringLiteral(
                  "INSERT INTO backend_job (job_id, scope_type, scope_key, job_type, tenant_id, corp_id, "
                  "idempotency_key, status, subject_type, subject_id, payload_json, content_version, "
                  "progress_current, progress_total, progress_mode, phase, reason_code, failure_retryable, "
                  "attempt_count, max_attempts, next_run_at, result_json, created_at, updated_at) "
                  "VALUES (?,?,?,?,?,?,?,'queued',?,?,?,?,0,0,'indeterminate','queued','',0,0,?,?,'{}',?,?) "
                  "ON CONFLICT(scope_type, scope_key, job_type, idempotency_key) DO UPDATE SET "
                  "next_run_at=CASE WHEN status IN ('queued','failed') THEN excluded.next_run_at ELSE next_run_at END, "
                  "subject_type=CASE WHEN status IN ('queued','failed') THEN excluded.subject_type ELSE subject_type END, "
                  "subject_id=CASE WHEN status IN ('queued','failed') THEN excluded.subject_id ELSE subject_id END, "
                  "payload_json=CASE WHEN status IN ('queued','failed') THEN excluded.payload_json ELSE payload_json END, "
                  "content_version=CASE WHEN status IN ('queued','failed') THEN excluded.content_version "
                  "ELSE content_version END, updated_at=excluded.updated_at"),
              {makeTaskId(), scopeType, scopeKey, jobType, tenant ? QVariant(scopeId) : QVariant(),
               tenant ? QVariant(corpId) : QVariant(), idempotencyKey, kivsSqlNullIfEmpty(job.subjectType),
               kivsSqlNullIfEmpty(job.subjectId), payloadJson.isEmpty() ? QStringLiteral("{}") : payloadJson,
               contentVersion.isEmpty() ? QStringLiteral("") : contentVersion, maxAttempts < 1 ? 3 : maxAttempts,
               job.nextRunAt, now, now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("backend_job_enqueue_failed:") + q.error());
        return false;
    }
    return true;
}

// The UPDATE both decides and takes, so of two workers after the same job only one changes the
// row; a SELECT then reads the claim back. Callers must check claimed as well as the return value,
// because a job that is absent, not due or held by another worker also returns true.
bool KivsJobService::claim(const QString &scopeTypeIn, const QString &jobType, qint64 scopeId,
                           const QString &idempotencyKey, const QString &claimOwner, int leaseSeconds,
                           KivsJobClaim *claim, QString *err) const
{
    KivsJobClaim local;
    KivsJobClaim &c = claim ? *claim : local;
    // Cleared before anything can fail, and claimed is set last, so a reused struct never shows an
    // older claim's token after an early return.
    c = KivsJobClaim();
    const qint64 now = kivsNowSecs();
    const int lease = leaseSeconds < 1 ? 300 : leaseSeconds;
    const QString scopeType = effectiveScope(scopeTypeIn);
    const QString scopeKey = scopeKeyFor(scopeType, scopeId);
    if (scopeKey.isEmpty()) {
        kivsSetErr(err, QStringLiteral("bad_backend_job"));
        return false;
    }
    // A fresh token for each claim sets apart two claims by the same owner: if a worker loses its
    // lease and takes the job again, writes still carrying the first token match no row.
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Attempts are counted when the job is taken, not when it fails, so a worker that crashes has
    // used one up. With max_attempts 3, claims succeed at counts 0, 1 and 2 and leave 1, 2 and 3;
    // a fourth is refused. started_at keeps the time of the first claim.
    KivsSql q(m_db,
              QStringLiteral("UPDATE backend_job SET status='running', started_at=COALESCE(started_at, ?), "
                             "claim_owner=?, claim_token=?, claim_started_at=?, claim_expires_at=?, claim_boot_id=?, "
                             "phase='initializing', reason_code='', failure_retryable=0, "
                             "attempt_count=attempt_count+1, updated_at=? "
                             "WHERE scope_type=? AND scope_key=? AND job_type=? AND idempotency_key=? "
                             "AND (next_run_at IS NULL OR next_run_at<=?) AND attempt_count<max_attempts "
                             "AND (status IN ('queued','failed') OR (status='running' AND claim_expires_at IS NOT "
                             "NULL AND claim_expires_at<=?))"),
              {now, claimOwner, token, now, now + lease, kivsProcessBootId(), now, scopeType, scopeKey, jobType,
               idempotencyKey, now, now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("backend_job_claim_failed:") + q.error());
        return false;
    }
    if (q.rows() != 1) {
        // Not claimable. A running job whose worker vanished after its last allowed attempt ends here
        // as dead (retryable), so nothing waits on it for ever.
        return endAbandonedByKey(m_db, scopeType, scopeKey, jobType, idempotencyKey, now, err);
    }
    // The content version comes from the row because guarded writes must present exactly the
    // stored one. The attempt count is already raised, so the first claim reports 1.
    KivsSql r(m_db,
              QStringLiteral("SELECT job_id, scope_key, claim_owner, claim_token, content_version, claim_expires_at, "
                             "attempt_count FROM backend_job WHERE scope_type=? AND scope_key=? AND job_type=? AND "
                             "idempotency_key=? LIMIT 1"),
              {scopeType, scopeKey, jobType, idempotencyKey});
    // The row has already been taken at this point. After a failed read the caller holds no token,
    // and unless its transaction is rolled back the job stays 'running' until the lease ends.
    if (!r.ok() || !r.next()) {
        kivsSetErr(err, QStringLiteral("backend_job_claim_read_failed:") + (r.ok() ? QStringLiteral("no row") : r.error()));
        return false;
    }
    c.jobId = r.value(0).toString();
    c.scopeKey = r.value(1).toString();
    c.claimOwner = r.value(2).toString();
    c.claimToken = r.value(3).toString();
    c.contentVersion = r.value(4).toString();
    c.claimExpiresAt = r.value(5).toLongLong();
    c.attemptCount = r.value(6).toInt();
    c.claimed = true;
    return true;
}

int KivsJobService::takeOverEarlierProcessClaims(QString *err) const
{
    return endClaims(KivsBootWork::EarlierProcesses, err);
}

int KivsJobService::giveBackThisProcessClaims(QString *err) const
{
    return endClaims(KivsBootWork::ThisProcess, err);
}

int KivsJobService::endClaims(KivsBootWork work, QString *err) const
{
    // The claim ends now: the next pass claims the job again, or ends it when no attempt is left.
    const qint64 now = kivsNowSecs();
    // Only the comparison text is spliced into the SQL; the boot id itself is bound. COALESCE is
    // needed because a comparison with NULL is never true, so a row without a boot id would match
    // neither way. Setting the expiry to now makes the job claimable in this same second and
    // refuses further writes of its holder. It also gives an expiry to running rows that have
    // none, which claim and the abandoned-job updates would otherwise pass over. Owner, token and
    // attempt count stay.
    KivsSql q(m_db,
              QStringLiteral("UPDATE backend_job SET claim_expires_at=?, updated_at=? WHERE status='running' "
                             "AND (claim_expires_at IS NULL OR claim_expires_at>?) AND COALESCE(claim_boot_id, '')%1?")
                  .arg(kivsBootIdComparison(work)),
              {now, now, now, kivsProcessBootId()});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("backend_job_takeover_failed:") + q.error());
        return -1;
    }
    return q.rows();
}

bool KivsJobService::loadProgress(const QString &scopeTypeIn, const QString &jobType, qint64 scopeId,
                                  const QString &idempotencyKey, KivsJobProgress *progress, QString *err) const
{
    KivsJobProgress local;
    KivsJobProgress &p = progress ? *progress : local;
    p = KivsJobProgress();
    const QString scopeType = effectiveScope(scopeTypeIn);
    const QString scopeKey = scopeKeyFor(scopeType, scopeId);
    if (scopeKey.isEmpty()) {
        kivsSetErr(err, QStringLiteral("bad_backend_job"));
        return false;
    }
    // A read that may write: the first pass ends an abandoned job, the second reads the resulting
    // 'dead' row so that the caller sees the final state. Two passes are the limit, so it cannot
    // loop.
    for (int pass = 0; pass < 2; ++pass) {
        const qint64 now = kivsNowSecs();
        // The time is bound first because its placeholder stands in the select list, ahead of the
        // key. Column 9 repeats the conditions of endAbandonedByKey and must change with them.
        // NULLIF turns a blank reason_code into NULL, which lets last_error show instead.
        KivsCachedSql q(m_db,
                  "SELECT job_id, status, progress_current, progress_total, "
                                 "COALESCE(progress_mode, 'indeterminate'), COALESCE(phase, 'queued'), "
                                 "COALESCE(NULLIF(reason_code, ''), last_error, ''), COALESCE(failure_retryable, 0), "
                                 "COALESCE(content_version, ''), status='running' AND claim_expires_at IS NOT NULL "
                                 "AND claim_expires_at<=? AND attempt_count>=max_attempts "
                                 "FROM backend_job WHERE scope_type=? AND scope_key=? AND job_type=? AND "
                                 "idempotency_key=? LIMIT 1",
                  {now, scopeType, scopeKey, jobType, idempotencyKey});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("backend_job_progress_lookup_failed:") + q.error());
            return false;
        }
        // No row is a success with the defaults left in place. The default phase reads "queued"
        // even then, so test jobId and not phase to learn whether the job exists.
        if (!q.next())
            return true;
        const bool abandoned = q.value(9).toInt() != 0;
        if (abandoned && pass == 0) {
            // Ends the open read before the same table is updated over the same connection; q is
            // still in scope here.
            q.finish();
            if (!endAbandonedByKey(m_db, scopeType, scopeKey, jobType, idempotencyKey, now, err))
                return false;
            continue;
        }
        p.jobId = q.value(0).toString();
        p.status = q.value(1).toString();
        p.progressCurrent = q.value(2).toLongLong();
        p.progressTotal = q.value(3).toLongLong();
        p.progressMode = q.value(4).toString();
        p.phase = q.value(5).toString();
        p.reasonCode = q.value(6).toString();
        p.retryable = q.value(7).toInt() != 0;
        p.contentVersion = q.value(8).toString();
        // 'failed' is not terminal, since the job is due again at next_run_at. A 'dead' job can be
        // terminal and retryable at once: the queue will not run it again by itself, but it may be
        // requeued.
        p.terminal = p.status == QLatin1String("succeeded") || p.status == QLatin1String("dead");
        return true;
    }
    return true;
}

bool KivsJobService::markProgress(const KivsJobClaim &claim, qint64 current, qint64 total,
                                  const QString &progressMode, const QString &phase, const QString &reasonCode,
                                  int leaseSeconds, QString *err) const
{
    const qint64 now = kivsNowSecs();
    const qint64 expires = now + (leaseSeconds < 1 ? 300 : leaseSeconds);
    QString mode;
    // With a known total the count is held within it: 12 of 10 becomes 10, and -1 becomes 0.
    // Without one, the count stands alone and the mode is forced to indeterminate whatever the
    // caller asked for.
    if (total > 0) {
        current = current < 1 ? 0 : std::min(current, total);
        mode = progressMode == QLatin1String("determinate") ? QStringLiteral("determinate")
                                                             : QStringLiteral("indeterminate");
    } else {
        total = 0;
        current = std::max<qint64>(current, 0);
        mode = QStringLiteral("indeterminate");
    }
    // Values for the SET part come first, then the five of the guard appended to the text. With 7
    // of 10 stored, a report of 4 leaves 7. As claim does not reset progress, a later attempt also
    // starts from the highest value reached before. For the lease, with 1300 stored and now 1100,
    // 60 seconds gives 1160 and changes nothing, while 300 gives 1400 and is taken.
    KivsSql q(m_db,
              QStringLiteral("UPDATE backend_job SET progress_current=MAX(progress_current, ?), "
                             "progress_total=MAX(progress_total, ?), progress_mode=?, phase=?, reason_code=?, "
                             "claim_expires_at=CASE WHEN claim_expires_at IS NULL OR claim_expires_at<? THEN ? "
                             "ELSE claim_expires_at END, updated_at=?")
                  + QLatin1String(kClaimGuard),
              {current, total, mode, phase.isEmpty() ? QStringLiteral("running") : phase,
               reasonCode.left(128).isEmpty() ? QStringLiteral("") : reasonCode.left(128), expires, expires, now,
               claim.jobId, claim.claimOwner, claim.claimToken, claim.contentVersion, now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("backend_job_progress_failed:") + q.error());
        return false;
    }
    // The guard names a job id, so a miss means that some part of the claim no longer holds, even
    // if the lease ended this very second. markFailed would meet the same guard, so the worker can
    // only stop.
    if (q.rows() != 1) {
        kivsSetErr(err, QStringLiteral("backend_job_progress_state_conflict"));
        return false;
    }
    return true;
}

// Each call sets the phase to "running" and blanks the stored reason code; use the longer form to
// keep either.
bool KivsJobService::markProgress(const KivsJobClaim &claim, qint64 current, qint64 total, QString *err) const
{
    return markProgress(claim, current, total,
                        total < 1 ? QStringLiteral("indeterminate") : QStringLiteral("determinate"),
                        QStringLiteral("running"), QString(), 300, err);
}

bool KivsJobService::claimIsValid(const KivsJobClaim &claim, const QString &contentVersion, QString *err) const
{
    // The version tested is the caller's, not the one in the claim, so a worker can check the
    // content it now sees against the job. A null QString would bind as NULL and match no row,
    // hence the empty string, which is what enqueue stores for a missing version. The answer holds
    // only for this moment; later writes still carry the guard.
    KivsSql q(m_db, QStringLiteral("SELECT 1 FROM backend_job") + QLatin1String(kClaimGuard),
              {claim.jobId, claim.claimOwner, claim.claimToken, contentVersion.isNull() ? QStringLiteral("") : contentVersion,
               kivsNowSecs()});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("backend_job_claim_validate_failed:") + q.error());
        return false;
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("backend_job_claim_invalid"));
        return false;
    }
    return true;
}

bool KivsJobService::markSucceeded(const KivsJobClaim &claim, const QString &resultJson, QString *err) const
{
    const qint64 now = kivsNowSecs();
    // A known total is filled up, so 7 of 10 ends as 10 of 10, determinate; with total 0 the count
    // and mode stay. Since the status changes and the token is cleared, a second call with the
    // same claim reports a state conflict.
    KivsSql q(m_db,
              QStringLiteral("UPDATE backend_job SET status='succeeded', "
                             "progress_current=CASE WHEN progress_total>0 THEN progress_total ELSE progress_current END, "
                             "progress_mode=CASE WHEN progress_total>0 THEN 'determinate' ELSE progress_mode END, "
                             "phase='ready', reason_code='', failure_retryable=0, claim_owner=NULL, claim_token=NULL, "
                             "claim_started_at=NULL, claim_expires_at=NULL, last_error=NULL, result_json=?, "
                             "finished_at=?, updated_at=?")
                  + QLatin1String(kClaimGuard),
              {resultJson.isEmpty() ? QStringLiteral("{}") : resultJson, now, now, claim.jobId, claim.claimOwner,
               claim.claimToken, claim.contentVersion, now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("backend_job_success_failed:") + q.error());
        return false;
    }
    if (q.rows() != 1) {
        kivsSetErr(err, QStringLiteral("backend_job_success_state_conflict"));
        return false;
    }
    return true;
}

bool KivsJobService::markFailed(const KivsJobClaim &claim, const QString &error, bool retryable, qint64 nextRunAt,
                                QString *err) const
{
    const qint64 now = kivsNowSecs();
    // The same text is kept twice, cut to 128 characters as the reason code and 512 as the last
    // error. loadProgress prefers the shorter one.
    const QString reason = error.left(128);
    const QString last = error.left(512);
    // attempt_count already includes the current attempt. With max_attempts 3, a retryable failure
    // at count 2 gives 'failed', and at count 3 gives 'dead' with failure_retryable still 1. A
    // failure that is not retryable gives 'dead' at any count. finished_at is set only for 'dead'.
    // The retryable flag is bound three times, once for each CASE and once for its own column.
    KivsSql q(m_db,
              QStringLiteral("UPDATE backend_job SET status=CASE WHEN ?=0 OR attempt_count>=max_attempts THEN 'dead' "
                             "ELSE 'failed' END, phase='failed', reason_code=?, failure_retryable=?, "
                             "claim_owner=NULL, claim_token=NULL, claim_started_at=NULL, claim_expires_at=NULL, "
                             "next_run_at=?, last_error=?, finished_at=CASE WHEN ?=0 OR attempt_count>=max_attempts "
                             "THEN ? ELSE finished_at END, updated_at=?")
                  + QLatin1String(kClaimGuard),
              {retryable ? 1 : 0, reason.isEmpty() ? QStringLiteral("") : reason, retryable ? 1 : 0, nextRunAt,
               last.isEmpty() ? QStringLiteral("") : last, retryable ? 1 : 0, now, now, claim.jobId,
               claim.claimOwner, claim.claimToken, claim.contentVersion, now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("backend_job_failure_failed:") + q.error());
        return false;
    }
    if (q.rows() != 1) {
        kivsSetErr(err, QStringLiteral("backend_job_failure_state_conflict"));
        return false;
    }
    return true;
}

// Treats the failure as retryable, so only used-up attempts can end the job.
bool KivsJobService::markFailed(const KivsJobClaim &claim, const QString &error, qint64 nextRunAt, QString *err) const
{
    return markFailed(claim, error, true, nextRunAt, err);
}

int KivsJobService::endAbandonedJobs(const QString &jobType, QString *err) const
{
    const qint64 now = kivsNowSecs();
    // The same end as endAbandonedByKey, but for one job type across all scopes; keep the two
    // statements and the test in loadProgress alike. Ended rows are no longer 'running', so
    // repeating the call does not count them again.
    KivsSql q(m_db,
              QStringLiteral("UPDATE backend_job SET status='dead', phase='failed', reason_code=?, "
                             "failure_retryable=1, last_error=?, claim_owner=NULL, claim_token=NULL, "
                             "claim_started_at=NULL, claim_expires_at=NULL, finished_at=?, updated_at=? "
                             "WHERE job_type=? AND status='running' AND claim_expires_at IS NOT NULL AND "
                             "claim_expires_at<=? AND attempt_count>=max_attempts"),
              {kKivsJobLeaseExpiredReason, kKivsJobLeaseExpiredReason, now, now, jobType, now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("backend_job_abandoned_end_failed:") + q.error());
        return -1;
    }
    return q.rows();
}
