// Office preview jobs, the producer side: a preview request for an office document is answered
// from the cached PDF, or makes sure exactly one "preview_office_pdf" job of its key is queued.
//
// Which jobs a request brings back into the queue (each with a fresh storage reservation, the
// stale one given back):
//   - a dead or failed job whose last error is a storage refusal: at once;
//   - a succeeded job whose cached PDF is gone (the content ledger reclaims previews nobody leases);
//   - a job whose claim ran out with no attempt left, whether the queue already ended it
//     ("backend_job_lease_expired") or it still reads "running": at once, at most three times;
//   - "conversion_timeout" and "preview_worker_unavailable": once the job ended more than 60 s
//     ago, at most three times, after which the last error is reported; but not a conversion that
//     had the converter's whole minute ("conversion_timeout:converter_limit"), which is reported at
//     once: the document is beyond the conversion's limits, and another minute of the one worker
//     would end the same way while every other office preview waits;
//   - "decrypt_pending": once the job ended more than 60 s ago, every time (the decryption goes
//     on by itself).
// The three-times bound is counted per key in the job payload ("retryCount"). A running job under
// a live claim is never taken: every re-queue update carries the guard of the state it decided on.
// A job queued or brought back takes its requester's next turn on the one conversion line, so one
// user's many documents do not hold everyone else's behind them.
#include "preview/kivs_preview_service.h"

#include "base/kivs_error.h"
#include "base/kivs_file_preview.h"
#include "base/kivs_storage_error.h"
#include "base/kivs_time.h"
#include "base/kivs_worker_wake.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "job/kivs_job.h"
#include "preview/kivs_preview_internal.h"
#include "preview/kivs_preview_spool.h"
#include "storage/kivs_storage_capacity.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>

namespace {

// A failed conversion is tried again no sooner than this after it ended.
constexpr qint64 kRetryDelaySeconds = 60;
// How often a key's conversion may be brought back after a timeout, an absent worker or a lost claim.
constexpr int kMaxBoundedRetries = 3;

const QString kRetryCountKey = QStringLiteral("retryCount");

// The job row of one key as the decision reads it.
struct OfficeJobRow {
    bool found = false;
    QString jobId;
    QString status;
    QString lastError;
    QString payloadJson;
    qint64 finishedAt = 0;
    qint64 claimExpiresAt = 0;
    int attemptCount = 0;
    int maxAttempts = 1;
};

enum class CacheState { Missing, Found };

// What a request does with a job row it found.
enum class JobDecision {
    Answer,        // the source is settled from the row alone
    CheckCache,    // succeeded: the cached PDF decides
    Requeue,       // back into the queue now, not counted
    RequeueCounted // back into the queue now, counted against the bound
};

QString errorCode(const QString &error) { return error.section(QLatin1Char(':'), 0, 0); }

bool lookupJob(QSqlDatabase db, qint64 tenantId, const QString &key, OfficeJobRow *row, QString *err)
{
    KivsCachedSql q(db,
                    QStringLiteral("SELECT job_id, status, COALESCE(last_error, ''), COALESCE(payload_json, ''), "
                             "COALESCE(finished_at, 0), COALESCE(claim_expires_at, 0), attempt_count, max_attempts "
                             "FROM backend_job WHERE scope_type='tenant' AND scope_key=? AND job_type=? AND "
                             "idempotency_key=? LIMIT 1"),
              {QString::number(tenantId), kKivsPreviewOfficeJobType, key});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("preview_job_lookup_failed:%1").arg(q.error()));
        return false;
    }
    *row = OfficeJobRow();
    if (!q.next())
        return true;
    row->found = true;
    row->jobId = q.value(0).toString();
    row->status = q.value(1).toString();
    row->lastError = q.value(2).toString();
    row->payloadJson = q.value(3).toString();
    row->finishedAt = q.value(4).toLongLong();
    row->claimExpiresAt = q.value(5).toLongLong();
    row->attemptCount = q.value(6).toInt();
    row->maxAttempts = q.value(7).toInt();
    return true;
}

QJsonObject payloadObject(const QString &json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

// The decision for a row that is not "succeeded"; fills the source's answer when it is Answer.
JobDecision decideForRow(const OfficeJobRow &row, qint64 now, KivsPreviewService::Source *s)
{
    const bool ended = row.status == QLatin1String("failed") || row.status == QLatin1String("dead");
    const int retries = payloadObject(row.payloadJson).value(kRetryCountKey).toInt();
    const auto pending = [s](const QString &reason) {
        s->processing = true;
        s->reason = reason;
        return JobDecision::Answer;
    };
    const auto lastError = [s, &row]() {
        s->reason = row.lastError.isEmpty() ? QStringLiteral("conversion_failed") : row.lastError;
        return JobDecision::Answer;
    };
    if (row.status == QLatin1String("succeeded"))
        return JobDecision::CheckCache;
    if (row.status == QLatin1String("running")) {
        // A claim that ran out with no attempt left is a conversion nobody finishes.
        const bool abandoned =
            row.claimExpiresAt > 0 && row.claimExpiresAt <= now && row.attemptCount >= row.maxAttempts;
        if (!abandoned)
            return pending(QStringLiteral("conversion_pending"));
        if (retries < kMaxBoundedRetries)
            return JobDecision::RequeueCounted;
        s->reason = kKivsJobLeaseExpiredReason;
        return JobDecision::Answer;
    }
    if (!ended)
        return pending(QStringLiteral("conversion_pending"));
    const QString code = errorCode(row.lastError);
    if (KivsStorageErrors::isStorageErrorCode(code))
        return JobDecision::Requeue;
    if (code == kKivsJobLeaseExpiredReason)
        return retries < kMaxBoundedRetries ? JobDecision::RequeueCounted : lastError();
    if (row.lastError == QLatin1String(kivsspool::kConverterLimitTimeout))
        return lastError();
    const bool waited = row.finishedAt + kRetryDelaySeconds < now;
    if (code == QLatin1String("decrypt_pending"))
        return waited ? JobDecision::Requeue : pending(QStringLiteral("decrypt_pending"));
    if (code == QLatin1String("conversion_timeout") || code == QLatin1String("preview_worker_unavailable")) {
        if (retries >= kMaxBoundedRetries)
            return lastError();
        return waited ? JobDecision::RequeueCounted : pending(QStringLiteral("conversion_pending"));
    }
    return lastError();
}

// The cached PDF of the key: a file that does not start like a PDF is removed and counts as missing.
CacheState checkCache(const QString &cachePath, KivsPreviewService::Source *s)
{
    QFile file(cachePath);
    if (!file.exists())
        return CacheState::Missing;
    if (!file.open(QIODevice::ReadOnly) || file.read(5) != QByteArrayLiteral("%PDF-")) {
        file.close();
        QFile::remove(cachePath);
        return CacheState::Missing;
    }
    s->filePath = cachePath;
    s->processing = false;
    const qint64 limit = kivsPreviewLimitFor(QStringLiteral("pdf"));
    if (limit > 0 && file.size() > limit) {
        s->ready = false;
        s->reason = QStringLiteral("preview_too_large");
    } else {
        s->ready = true;
        s->reason.clear();
    }
    return CacheState::Found;
}

QJsonObject jobPayload(const KivsPreviewService::Source &s, const QString &reservationId)
{
    return QJsonObject{{QStringLiteral("sourceType"), s.sourceType},
                       {QStringLiteral("corpId"), s.corpId},
                       {QStringLiteral("tenantId"), s.tenantId},
                       {QStringLiteral("srcNode"), s.srcNode},
                       {QStringLiteral("taskId"), s.taskId},
                       {QStringLiteral("fileId"), s.fileId},
                       {QStringLiteral("filePk"), s.filePk},
                       {QStringLiteral("fileName"), s.fileName},
                       {QStringLiteral("fileSize"), s.fileSize},
                       {QStringLiteral("sha256"), s.sha256},
                       {QStringLiteral("filePath"), s.filePath},
                       {QStringLiteral("ownerUserId"), s.ownerUserId},
                       {QStringLiteral("storageReservationId"), reservationId}};
}

// The turn on the conversion line of a job that `s`'s requester queues now (kKivsPreviewLineTurnKey).
// A user is the requester within the source's tenant (the public previews of a tenant are one);
// the line holds the jobs waiting to run and the ones running, not one whose claim ran out with no
// attempt left, which never runs again.
bool lineTurnFor(QSqlDatabase db, const KivsPreviewService::Source &s, qint64 now, qint64 *turn, QString *err)
{
    KivsCachedSql q(db,
                    QStringLiteral("SELECT MIN(t), MAX(CASE WHEN tenant_id=? AND owner=? THEN t END) FROM (SELECT "
                                   KIVS_PREVIEW_LINE_TURN_SQL " AS t, tenant_id, COALESCE(CASE WHEN "
                                   "json_valid(payload_json) THEN CAST(json_extract(payload_json, '$.ownerUserId') "
                                   "AS INTEGER) END, 0) AS owner FROM backend_job INDEXED BY "
                                   "idx_backend_job_claimable WHERE job_type=? AND scope_type='tenant' AND status "
                                   "IN ('queued','failed','running') AND ((status IN ('queued','failed') AND "
                                   "attempt_count<max_attempts) OR (status='running' AND (attempt_count<max_attempts "
                                   "OR claim_expires_at IS NULL OR claim_expires_at>?))))"),
                    {s.tenantId, s.ownerUserId, kKivsPreviewOfficeJobType, now});
    if (!q.ok() || !q.next()) {
        kivsSetErr(err, QStringLiteral("preview_job_lookup_failed:%1").arg(q.error()));
        return false;
    }
    const qint64 earliest = q.value(0).isNull() ? 0 : q.value(0).toLongLong();
    *turn = q.value(1).isNull() ? earliest : std::max(earliest, q.value(1).toLongLong() + 1);
    return true;
}

} // namespace

bool KivsPreviewService::ensureOfficePreviewJob(Source *s, QString *err) const
{
    s->previewType = QStringLiteral("pdf");
    s->mimeType = QStringLiteral("application/pdf");
    s->previewJobKey = previewJobKey(*s);
    const QString cachePath = previewCachePath(*s);

    // Two passes at most: a re-queue that lost a race reads the row once more and answers by it.
    for (int pass = 0; pass < 2; ++pass) {
        OfficeJobRow row;
        if (!lookupJob(m_db, s->tenantId, s->previewJobKey, &row, err))
            return false;
        const qint64 now = kivsNowSecs();
        JobDecision decision = row.found ? decideForRow(row, now, s) : JobDecision::CheckCache;
        if (decision == JobDecision::Answer)
            return true;
        if (decision == JobDecision::CheckCache) {
            if (checkCache(cachePath, s) == CacheState::Found) {
                if (!s->ready || registerPreviewCache(*s, cachePath, nullptr, err))
                    return true;
                // A cached PDF the content ledger does not hold would be served under no viewing
                // lease: the source is not available, with the ledger's error as its reason.
                s->ready = false;
                s->filePath.clear();
                return false;
            }
            // A succeeded job whose PDF the content ledger reclaimed converts again.
            decision = JobDecision::Requeue;
        }
        qint64 turn = 0;
        if (!lineTurnFor(m_db, *s, now, &turn, err))
            return false;
        KivsStorageCapacity capacity(m_config, m_db);
        const QString reservationId = reservePreviewStorage(*s, err);
        if (reservationId.isEmpty())
            return false;
        KivsPreviewReservationGuard guard(&capacity, reservationId);
        if (!row.found) {
            KivsJobRequest job;
            job.scopeType = QStringLiteral("tenant");
            job.jobType = kKivsPreviewOfficeJobType;
            job.scopeId = s->tenantId;
            job.corpId = s->corpId;
            job.idempotencyKey = s->previewJobKey;
            job.nextRunAt = now;
            job.maxAttempts = 1;
            QJsonObject payload = jobPayload(*s, reservationId);
            payload.insert(kKivsPreviewLineTurnKey, turn);
            job.payloadJson = kivsPreviewCompactJson(payload);
            job.subjectType = QStringLiteral("preview");
            job.subjectId = s->previewJobKey;
            if (!KivsJobService(m_db).enqueue(job, err))
                return false;
            guard.commit();
            kivsWakeWorker(KivsWorkerKind::Preview);
            qInfo("office preview job queued key=%s file=%s task=%s tenant=%lld", qPrintable(s->previewJobKey),
                  qPrintable(s->fileId), qPrintable(s->taskId), s->tenantId);
            s->processing = true;
            s->reason = QStringLiteral("conversion_pending");
            return true;
        }

        QJsonObject payload = payloadObject(row.payloadJson);
        const QString staleReservation = payload.value(QStringLiteral("storageReservationId")).toString();
        payload.insert(QStringLiteral("filePath"), s->filePath);
        payload.insert(QStringLiteral("ownerUserId"), s->ownerUserId);
        payload.insert(QStringLiteral("storageReservationId"), reservationId);
        payload.insert(kKivsPreviewLineTurnKey, turn);
        if (decision == JobDecision::RequeueCounted)
            payload.insert(kRetryCountKey, payload.value(kRetryCountKey).toInt() + 1);
        // The guard is the state the decision was made on: an ended job, or a running one whose
        // claim ran out with no attempt left. A live conversion never matches it.
        QString requeueErr;
        const int requeued = KivsJobService(m_db).requeuePreviewJob(row.jobId, row.status,
                                                                   kivsPreviewCompactJson(payload), now, &requeueErr);
        if (requeued < 0) {
            kivsSetErr(err, QStringLiteral("preview_job_retry_failed:%1").arg(requeueErr));
            return false;
        }
        if (requeued == 1) {
            guard.commit();
            kivsWakeWorker(KivsWorkerKind::Preview);
            if (!staleReservation.isEmpty() && staleReservation != reservationId)
                capacity.releaseReservation(staleReservation, QStringLiteral("preview_job_requeued"));
            qInfo("office preview job requeued key=%s file=%s task=%s was=%s code=%s", qPrintable(s->previewJobKey),
                  qPrintable(s->fileId), qPrintable(s->taskId), qPrintable(row.status),
                  qPrintable(errorCode(row.lastError)));
            s->processing = true;
            s->reason = QStringLiteral("conversion_pending");
            return true;
        }
        // Another request took the row first; its job may carry this very reservation (the
        // reservation is idempotent per key), which must then stay.
        OfficeJobRow now2;
        if (lookupJob(m_db, s->tenantId, s->previewJobKey, &now2, nullptr) && now2.found
            && payloadObject(now2.payloadJson).value(QStringLiteral("storageReservationId")).toString()
                   == reservationId)
            guard.commit();
    }
    kivsSetErr(err, QStringLiteral("preview_job_retry_conflict"));
    return false;
}
