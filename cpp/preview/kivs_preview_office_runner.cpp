// The office preview job runner: runs the queued "preview_office_pdf" jobs on the preview worker
// thread. Each job is claimed, gets its storage checked (or reserved again), its task file's plain
// bytes made ready, its document converted through the spool, its PDF registered in the content
// ledger with the storage settled, and is finished in the queue. Every failure of a job is the
// queue's retryable failure with its code; with its one attempt spent the job is dead, and the
// preview requests of its key decide whether it runs again.
#include "preview/kivs_preview_service.h"

#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_tenant.h"
#include "job/kivs_job.h"
#include "preview/kivs_preview_internal.h"
#include "storage/kivs_storage_capacity.h"
#include "task/kivs_task_download.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kClaimLeaseSeconds = 180;
constexpr qint64 kRetryDelaySeconds = 60;
// Claims that keep slipping away to another worker end the pass for this tick.
constexpr int kMaxMissedClaims = 8;
const QString kDataRole = QStringLiteral("data");

struct DueJob {
    qint64 tenantId = 0;
    QString key;
};

// The next due office job, the lowest turn on the line first (kKivsPreviewLineTurnKey), then the
// one due first; false on a failed query (`err`), true with an empty key when none is due.
bool nextDueJob(QSqlDatabase db, DueJob *job, QString *err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Through the partial index of the jobs that can still be claimed, whatever ANALYZE made of the
    // statistics: the ended jobs of the whole history are never walked.
    KivsSql q(db,
              QStringLiteral("SELECT tenant_id, idempotency_key FROM backend_job INDEXED BY idx_backend_job_claimable "
                             "WHERE job_type=? AND scope_type='tenant' AND status IN ('queued','failed','running') AND "
                             "COALESCE(next_run_at, 0)<=? AND attempt_count<max_attempts AND (status IN "
                             "('queued','failed') OR (status='running' AND claim_expires_at IS NOT NULL AND "
                             "claim_expires_at<=?)) ORDER BY " KIVS_PREVIEW_LINE_TURN_SQL ", COALESCE(next_run_at, 0), id LIMIT 1"),
              {kKivsPreviewOfficeJobType, now, now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("preview_job_next_failed:") + q.error());
        return false;
    }
    if (q.next()) {
        job->tenantId = q.value(0).toLongLong();
        job->key = q.value(1).toString();
    }
    return true;
}

qint64 payloadInteger(const QJsonObject &payload, const char *key)
{
    const QJsonValue v = payload.value(QLatin1String(key));
    if (!v.isDouble() || !std::isfinite(v.toDouble()))
        return 0;
    return static_cast<qint64>(std::trunc(std::clamp(v.toDouble(), -9.2e18, 9.2e18)));
}

// The source the job was queued for, as its payload describes it.
KivsPreviewService::Source sourceFromPayload(const QJsonObject &payload, const QString &corpDefault,
                                             const QString &jobKey)
{
    const auto text = [&](const char *key, const QString &def = QString()) {
        const QJsonValue v = payload.value(QLatin1String(key));
        return v.isString() ? v.toString() : def;
    };
    KivsPreviewService::Source s;
    s.downloadAllowed = false;
    s.sourceType = text("sourceType");
    s.corpId = text("corpId", corpDefault);
    s.srcNode = text("srcNode");
    s.taskId = text("taskId");
    s.fileId = text("fileId");
    s.fileName = text("fileName");
    s.sha256 = text("sha256");
    s.filePath = text("filePath");
    s.tenantId = payloadInteger(payload, "tenantId");
    s.filePk = payloadInteger(payload, "filePk");
    s.fileSize = payloadInteger(payload, "fileSize");
    s.ownerUserId = payloadInteger(payload, "ownerUserId");
    s.previewJobKey = jobKey;
    s.mimeType = QStringLiteral("application/pdf");
    s.previewType = QStringLiteral("pdf");
    return s;
}

// One claimed job from its payload to its end in the queue.
class OfficeJobRun {
public:
    OfficeJobRun(const KivsPreviewService &service, QSqlDatabase db, KivsStorageCapacity &capacity,
                 const KivsJobClaim &claim)
        : m_service(service), m_db(db), m_capacity(capacity), m_jobs(db), m_claim(claim)
    {
    }

    // Fails the job at once (a refused expansion permit).
    void fail(const QString &error) const
    {
        m_jobs.markFailed(m_claim, error, true, QDateTime::currentSecsSinceEpoch() + kRetryDelaySeconds, nullptr);
    }

    // Runs the job to its end in the queue. False only when its success could not be written (the
    // queue's error in `err`), which ends the pass.
    bool run(const QString &jobKey, QString *err)
    {
        Source source;
        QString error;
        if (!loadSource(jobKey, &source, &error)) {
            fail(error);
            return true;
        }
        m_jobs.markProgress(m_claim, 0, 1, nullptr);
        const QString reservationId = settleReservation(source, &error);
        if (reservationId.isEmpty()) {
            fail(error);
            return true;
        }
        KivsPreviewReservationGuard guard(&m_capacity, reservationId);
        if (readyPlainBytes(&source, &error) && m_service.convertOfficePreview(&source, &error))
            commitCachedPdf(source, reservationId, guard, &error);
        if (error.isEmpty() && !source.ready)
            error = QStringLiteral("conversion_failed");
        if (!error.isEmpty()) {
            fail(error);
            return true;
        }
        const QJsonObject result{{QStringLiteral("previewJobKey"), jobKey},
                                 {QStringLiteral("cachePath"), source.filePath},
                                 {QStringLiteral("fileId"), source.fileId},
                                 {QStringLiteral("fileName"), source.fileName}};
        return m_jobs.markSucceeded(m_claim, kivsPreviewCompactJson(result), err);
    }

private:
    using Source = KivsPreviewService::Source;

    bool loadSource(const QString &jobKey, Source *source, QString *error)
    {
        KivsSql q(m_db, QStringLiteral("SELECT payload_json, COALESCE(corp_id, '') FROM backend_job WHERE job_id=?"),
                  {m_claim.jobId});
        if (!q.ok()) {
            *error = QStringLiteral("preview_job_payload_failed:") + q.error();
            return false;
        }
        if (!q.next()) {
            *error = QStringLiteral("preview_job_payload_missing");
            return false;
        }
        const QJsonDocument doc = QJsonDocument::fromJson(q.value(0).toString().toUtf8());
        if (!doc.isObject()) {
            *error = QStringLiteral("preview_job_payload_invalid");
            return false;
        }
        *source = sourceFromPayload(doc.object(), q.value(1).toString(), jobKey);
        const QJsonValue reservation = doc.object().value(QStringLiteral("storageReservationId"));
        m_queuedReservation = reservation.isString() ? reservation.toString() : QString();
        return true;
    }

    // The job's reservation while it still covers the source, else a new one; empty with the
    // storage code when none is to be had.
    QString settleReservation(const Source &source, QString *error) const
    {
        KivsStoragePeakRequest request;
        request.operation = QStringLiteral("preview");
        request.bytes = source.fileSize;
        const qint64 required = KivsStoragePeakCalculator::calculate(request).bytesByRole.value(kDataRole, 0);
        if (!m_queuedReservation.isEmpty()
            && m_capacity.validateReservation(m_queuedReservation, source.tenantId, source.previewJobKey, kDataRole,
                                              required))
            return m_queuedReservation;
        QString reserveErr;
        const QString id = m_service.reservePreviewStorage(source, &reserveErr);
        if (id.isEmpty())
            *error = reserveErr.isEmpty() ? QStringLiteral("source_storage_space_insufficient")
                                          : reserveErr.section(QLatin1Char(':'), 0, 0);
        return id;
    }

    // A task file stored encrypted is converted from its prepared decrypted copy.
    bool readyPlainBytes(Source *source, QString *error) const
    {
        if (source->sourceType != QLatin1String("task"))
            return true;
        bool decrypted = false;
        QString plainPath;
        if (m_service.ensureTaskPlain(source->filePk, source->srcNode, source->tenantId, source->taskId,
                                      source->fileId, &decrypted, &plainPath, error)) {
            if (decrypted)
                source->filePath = plainPath;
            error->clear();
            return true;
        }
        if (error->isEmpty())
            *error = QStringLiteral("decrypt_pending");
        return false;
    }

    // The PDF must fit the reservation, is registered in the ledger, and its bytes are consumed
    // from the reservation before the rest of the reservation is given back.
    void commitCachedPdf(const Source &source, const QString &reservationId, KivsPreviewReservationGuard &guard,
                         QString *error) const
    {
        const qint64 size = QFileInfo(source.filePath).size();
        KivsStorageError refusal;
        if (!m_capacity.validateReservation(reservationId, source.tenantId, source.previewJobKey, kDataRole, size,
                                            &refusal)) {
            *error = refusal.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : refusal.code;
            QFile::remove(source.filePath);
            return;
        }
        if (!m_service.registerPreviewCache(source, source.filePath, nullptr, error)) {
            QFile::remove(source.filePath);
            return;
        }
        QString storageErr;
        if (!m_capacity.consumeReservation(reservationId, kDataRole, size, &storageErr)
            || !m_capacity.releaseReservationRole(reservationId, kDataRole, QStringLiteral("preview_cache_committed"),
                                                  &storageErr)) {
            *error = storageErr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : storageErr;
            return;
        }
        guard.commit();
    }

    const KivsPreviewService &m_service;
    QSqlDatabase m_db;
    KivsStorageCapacity &m_capacity;
    KivsJobService m_jobs;
    KivsJobClaim m_claim;
    QString m_queuedReservation; // the payload's "storageReservationId"
};

} // namespace

int KivsPreviewService::processPendingOfficePreviewJobs(const QString &owner, int maxJobs, QString *err) const
{
    const int limit = std::max(1, maxJobs);
    const QString claimOwner = owner.isEmpty() ? QStringLiteral("preview-worker") : owner;
    const KivsJobService jobs(m_db);
    int count = 0;
    int missed = 0;
    const auto passFailed = [&](const QString &error) {
        kivsSetErr(err, error);
        return count > 0 ? count : -1;
    };
    while (count < limit) {
        DueJob due;
        QString error;
        if (!nextDueJob(m_db, &due, &error))
            return passFailed(error);
        if (due.key.isEmpty())
            return count;
        // Held for the whole job: the conversion grows the data volume.
        KivsStorageCapacity capacity(m_config, m_db);
        KivsStorageExpansionPermit permit;
        QString permitErr;
        if (!capacity.tryAcquireExpansionPermit({kDataRole}, &permit, &permitErr)) {
            if (permitErr == QLatin1String("storage_expansion_busy"))
                return count;
            if (permitErr != QLatin1String("storage_volume_unavailable")
                && permitErr != QLatin1String("storage_metadata_unavailable"))
                permitErr = QStringLiteral("download_preparation_storage_insufficient");
        }
        KivsJobClaim claim;
        if (!jobs.claim(QStringLiteral("tenant"), kKivsPreviewOfficeJobType, due.tenantId, due.key, claimOwner,
                        kClaimLeaseSeconds, &claim, &error))
            return passFailed(error);
        if (!claim.claimed) {
            if (++missed >= kMaxMissedClaims)
                return count;
            continue;
        }
        OfficeJobRun run(*this, m_db, capacity, claim);
        if (!permitErr.isEmpty()) {
            run.fail(permitErr);
            ++count;
            continue;
        }
        if (!run.run(due.key, &error))
            return passFailed(error);
        ++count;
    }
    return count;
}

bool KivsPreviewService::ensureTaskPlain(qint64 filePk, const QString &srcNode, qint64 tenantId, const QString &taskId,
                                         const QString &fileId, bool *decryptedCopy, QString *plainPath,
                                         QString *err) const
{
    if (decryptedCopy)
        *decryptedCopy = false;
    if (plainPath)
        plainPath->clear();
    KivsTaskFileRef file{filePk, srcNode, tenantId, QString(), taskId, fileId};
    QString lookupErr;
    if (!kivsTenantCorpId(m_db, tenantId, &file.corpId, &lookupErr)) {
        kivsSetErr(err, QStringLiteral("tenant_lookup_failed:") + lookupErr);
        return false;
    }
    if (file.corpId.isEmpty()) {
        kivsSetErr(err, QStringLiteral("tenant_not_found"));
        return false;
    }
    // Allowed to queue the decryption (or queue it again after a retryable failure): the job runs
    // again once the copy is ready.
    KivsFilePreparationState state;
    if (!KivsTaskDownloadService(m_config, m_db).prepareDownloadPlain(file, true, &state, err))
        return false;
    if (decryptedCopy)
        *decryptedCopy = state.decryptRequired;
    if (plainPath)
        *plainPath = state.plainPath;
    if (state.ready)
        return true;
    kivsSetErr(err, state.reasonCode.isEmpty() ? QStringLiteral("decrypt_pending") : state.reasonCode);
    return false;
}
