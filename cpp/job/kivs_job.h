// KivsJobService: the server's one durable background job queue, over the table backend_job, and
// the registry of prepared decrypted copies of task files (prepared_file_artifact).
//
// Producers enqueue a job idempotently under their own key (scope type, scope key, job type,
// idempotency key); workers claim a due job under a time-limited lease, report progress (which
// extends the lease) and finish it as succeeded, failed (retry scheduled) or dead. Nothing is kept
// in memory: every later write of a worker is guarded by the claim (job id, owner, token, content
// version, status 'running', unexpired lease) and must change exactly one row, so a worker that
// lost its lease never overwrites the one that took the job over. A guarded write that changes no
// row means the claim was lost, which is no job failure. Each claim also carries the boot
// identity of the claiming process, by which a restarted server ends the claims of its own
// earlier process at once.
//
// A running job whose lease ran out with no attempts left would stay 'running' for ever, since no
// claim may take it again; the queue ends it as 'dead' with a retryable failure
// ("backend_job_lease_expired"), so a producer that offers retries (download preparation) can
// queue it again. It does so when it meets such a row: in claim, in loadProgress and in
// endAbandonedJobs (called by a worker pass).
//
// The service is a plain value over one connection, built for one request, worker tick or job.
// Every operation is one or two single statements in the caller's transaction, if any; only the
// publish of a prepared copy opens a transaction of its own. No operation throws, retries or logs.
#pragma once
#include "base/kivs_ids.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>

struct KivsJobClaim {
    bool claimed = false;
    QString jobId;
    QString scopeKey;
    QString claimOwner;
    QString claimToken;
    QString contentVersion;
    qint64 claimExpiresAt = 0;
    qint32 attemptCount = 0;
};

struct KivsJobProgress {
    QString jobId;
    QString status;
    QString progressMode = QStringLiteral("indeterminate");
    QString phase = QStringLiteral("queued");
    QString reasonCode;
    QString contentVersion;
    qint64 progressCurrent = 0;
    qint64 progressTotal = 0;
    bool retryable = false;
    bool terminal = false;
};

// One ready prepared copy as the registry holds it.
struct KivsPreparedFileArtifact {
    bool found = false;
    QString artifactId;
    qint64 contentArtifactId = 0;
    qint64 contentObjectId = 0;
    QString contentVersion;
    QString claimToken;
    QString relativePath;
    QString sha256;
    qint64 size = 0;
};

// One job as a producer enqueues it; the scope type, job type, scope id and idempotency key make
// its key. An empty payload is stored as "{}", fewer than one attempt as 3.
struct KivsJobRequest {
    QString scopeType;
    QString jobType;
    qint64 scopeId = 0;
    QString corpId;
    QString idempotencyKey;
    qint64 nextRunAt = 0;
    int maxAttempts = 3;
    QString payloadJson;
    QString subjectType;
    QString subjectId;
    QString contentVersion;
};

// A decrypted copy a worker made, as it registers it.
struct KivsPreparedCopy {
    qint64 tenantId = 0;
    QString corpId;
    qint64 filePk = 0;
    QString contentVersion;
    QString relativePath;
    QString sha256;
    qint64 size = 0;
    qint64 contentArtifactId = 0;
};

// The reason written on a running job that its worker left with no attempts remaining.
inline const QString kKivsJobLeaseExpiredReason = QStringLiteral("backend_job_lease_expired");

class KivsJobService {
public:
    explicit KivsJobService(QSqlDatabase db);

    // ---- Queue ----
    // Insert-or-update on the four-part key. A row in 'queued' or 'failed' takes the new schedule,
    // subject, payload and content version; any other row only its updated_at. Errors:
    // "bad_backend_job", "backend_job_enqueue_failed:<db>".
    bool enqueue(const KivsJobRequest &job, QString *err = nullptr) const;

    // Takes the job when it is due, has attempts left and is queued, failed, or running under an
    // expired lease. False only on a bad scope or a database failure ("bad_backend_job",
    // "backend_job_claim_failed:<db>", "backend_job_claim_read_failed:<db>"); `claim->claimed`
    // tells whether the job was taken.
    bool claim(const QString &scopeType, const QString &jobType, qint64 scopeId, const QString &idempotencyKey,
               const QString &claimOwner, int leaseSeconds, KivsJobClaim *claim, QString *err = nullptr) const;
    // At start-up: the running jobs claimed by this node's earlier process (another boot identity,
    // or none) have their claim end now, so the next pass takes them again instead of waiting out
    // the lease. The number taken over, -1 on failure ("backend_job_takeover_failed:<db>").
    int takeOverEarlierProcessClaims(QString *err = nullptr) const;
    // At an ordered stop, once no worker of this process runs any more: the claims this process
    // holds (its boot identity) on running jobs end now alike. The number given back, -1 on
    // failure ("backend_job_takeover_failed:<db>").
    int giveBackThisProcessClaims(QString *err = nullptr) const;
    // The job's progress; an empty jobId means there is no such job. Errors: "bad_backend_job",
    // "backend_job_progress_lookup_failed:<db>".
    bool loadProgress(const QString &scopeType, const QString &jobType, qint64 scopeId,
                      const QString &idempotencyKey, KivsJobProgress *progress, QString *err = nullptr) const;
    // Progress never falls, the lease is only extended. "backend_job_progress_failed:<db>",
    // "backend_job_progress_state_conflict" (claim lost).
    bool markProgress(const KivsJobClaim &claim, qint64 current, qint64 total, const QString &progressMode,
                      const QString &phase, const QString &reasonCode, int leaseSeconds,
                      QString *err = nullptr) const;
    bool markProgress(const KivsJobClaim &claim, qint64 current, qint64 total, QString *err = nullptr) const;
    // "backend_job_claim_invalid", "backend_job_claim_validate_failed:<db>".
    bool claimIsValid(const KivsJobClaim &claim, const QString &contentVersion, QString *err = nullptr) const;
    // "backend_job_success_failed:<db>", "backend_job_success_state_conflict".
    bool markSucceeded(const KivsJobClaim &claim, const QString &resultJson, QString *err = nullptr) const;
    // 'dead' when not retryable or no attempts are left, else 'failed' due at `nextRunAt`.
    // "backend_job_failure_failed:<db>", "backend_job_failure_state_conflict".
    bool markFailed(const KivsJobClaim &claim, const QString &error, bool retryable, qint64 nextRunAt,
                    QString *err = nullptr) const;
    bool markFailed(const KivsJobClaim &claim, const QString &error, qint64 nextRunAt, QString *err = nullptr) const;
    // Ends every running job of the type whose lease expired with no attempts left (dead, retryable,
    // "backend_job_lease_expired"). Returns the number ended, -1 on failure
    // ("backend_job_abandoned_end_failed:<db>").
    int endAbandonedJobs(const QString &jobType, QString *err = nullptr) const;

    // ---- Queued again (kivs_job_requeue.cpp) ----
    // Each puts an ended job of its kind back in the queue, due at `now` with its attempts
    // afresh and no claim, guarded by the state its caller saw; the number of rows queued, or -1
    // with the driver's text in `dbErr`.
    // A decrypt job of one content version in `fromStatus` (a dead one only when its failure was
    // retryable), waiting without a known total for `reason`.
    int requeueDecryptJob(const QString &jobId, const QString &contentVersion, const QString &fromStatus,
                          const QString &reason, qint64 now, QString *dbErr) const;
    // The archive job of a tenant's task (its idempotency key) that succeeded or died.
    int requeueArchiveJob(qint64 tenantId, const QString &idempotencyKey, qint64 now, QString *dbErr) const;
    // An office preview job in `fromStatus`, with its new payload; a running one only when its
    // claim ran out with no attempt left.
    int requeuePreviewJob(const QString &jobId, const QString &fromStatus, const QString &payloadJson, qint64 now,
                          QString *dbErr) const;

    // ---- Prepared copies ----
    // The ready 'decrypted_plain' copy of a file and content version, touched on a hit (its
    // last_accessed_at is refreshed when older than a minute). "prepared_artifact_lookup_failed:<db>",
    // "prepared_artifact_touch_failed:<db>".
    bool findPreparedArtifact(qint64 filePk, const QString &contentVersion, KivsPreparedFileArtifact *artifact,
                              QString *err = nullptr) const;
    // Retires the ready copy of that version (its content artifact reclaimable) and stamps the
    // reason on the decrypt jobs of that file and version. Three statements, no transaction.
    bool markPreparedArtifactStale(qint64 filePk, const QString &contentVersion, const QString &reasonCode,
                                   QString *err = nullptr) const;
    // Registers the copy and completes the claimed job in one transaction, after re-checking the
    // claim and, through `revalidate`, the content. See the implementation for the error codes.
    bool publishPreparedArtifact(const KivsJobClaim &claim, const KivsPreparedCopy &copy, const QString &resultJson,
                                 const std::function<bool(QString *)> &revalidate, QString *err = nullptr) const;
    // The ready copies of the file's other content versions become stale (the driver's text on
    // failure); their content artifacts are the ledger's to retire.
    bool markOtherVersionsStale(qint64 filePk, const QString &contentVersion, qint64 now, QString *dbErr) const;

private:
    int endClaims(KivsBootWork work, QString *err) const;

    QSqlDatabase m_db;
};
