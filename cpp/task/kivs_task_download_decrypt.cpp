// The decrypt-on-download worker step: takes due "decrypt_on_download" jobs one at a time,
// decrypts the file's cipher file into a prepared copy under storage admission, registers the copy
// in the content ledger and publishes it, which completes the job. Runs first in every tick of
// the transfer-finalize worker, on that worker's thread and connection.
#include "task/kivs_task_download.h"

#include "task/kivs_task_file_crypto.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "content/kivs_content_leases.h"
#include "content/kivs_content_ledger.h"
#include "crypto/kivs_crypto.h"
#include "db/kivs_db_sql.h"
#include "job/kivs_job.h"
#include "storage/kivs_storage_capacity.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace {

// The claimable query, the claim and the clean-up of abandoned jobs in
// processPendingDownloadDecryptJobs() share this value, so a pass touches jobs of this one type.
const QString kJobType = QStringLiteral("decrypt_on_download");
// Used for the job claim, for each renewal through markProgress() and for the decrypt lease on the
// copy's artifact. A worker that dies keeps its job for at most this long after its last renewal;
// then the claimable query may offer the running row again.
constexpr int kLeaseSeconds = 300;
// Progress reports from the decrypt are written at most this often (a phase change always is);
// each one also renews the 300 s lease, so a report every few seconds keeps it comfortably alive.
constexpr qint64 kProgressIntervalMs = 2000;

// Meant for error texts that carry detail behind their code: "zvl_load_failed:<detail>" still
// matches the prefix "zvl_load_failed". The comparison is case-sensitive.
bool startsWithAny(const QString &text, std::initializer_list<const char *> prefixes)
{
    for (const char *p : prefixes)
        if (text.startsWith(QLatin1String(p)))
            return true;
    return false;
}

// Whole-text match for codes that come without detail. A code that gains a ":<detail>" suffix no
// longer matches here and drops through to the later, more general rules of the classification.
bool equalsAny(const QString &text, std::initializer_list<const char *> values)
{
    for (const char *v : values)
        if (text == QLatin1String(v))
            return true;
    return false;
}

// A payload member that must be a string.
bool payloadText(const QJsonObject &payload, const char *key, QString *out)
{
    const QJsonValue v = payload.value(QLatin1String(key));
    if (!v.isString())
        return false;
    *out = v.toString();
    return true;
}

// Numbers travel in the payload as decimal text: "42" gives 42, while the JSON number 42 is
// refused because payloadText() accepts strings only. Text that is not a number, or that overflows
// 64 bits, returns false and leaves 0 in `out`, so callers must look at the result first.
bool payloadNumber(const QJsonObject &payload, const char *key, qint64 *out)
{
    QString text;
    if (!payloadText(payload, key, &text))
        return false;
    bool ok = false;
    *out = text.toLongLong(&ok, 10);
    return ok;
}

} // namespace

// Maps an error text to the reason code stored on the job and to whether the job may run again.
// The first matching rule wins, so exact and narrow rules must stay above broad prefixes. The same
// reason can come with either flag: "crypto_provider_unavailable" is final for "zvl_load_failed"
// but retryable for "rado_load_failed". Callers therefore need both members of the result.
KivsDownloadPreparationFailure classifyDownloadPreparationFailure(const QString &t)
{
    if (kivsIsStorageSpaceFailure(t))
        return {QStringLiteral("download_preparation_storage_insufficient"), true};
    if (startsWithAny(t, {"zvl_bad_", "zvl_field_too_long"}) || t == QLatin1String("zvl_wrap_missing_key_id"))
        return {QStringLiteral("crypto_metadata_invalid"), false};
    if (equalsAny(t, {"zvl_config_incomplete", "zvl_library_unavailable", "zvl_missing_symbol"})
        || t.startsWith(QLatin1String("zvl_load_failed")))
        return {QStringLiteral("crypto_provider_unavailable"), false};
    if (equalsAny(t, {"key_service_unavailable", "zvl_call_in_flight", "zvl_circuit_open", "zvl_client_failed",
                      "zvl_timeout", "zvl_unavailable"})
        || startsWithAny(t, {"receiver_fallback_envelope_missing", "zvl_init_failed", "zvl_wrap_failed",
                             "zvl_unwrap_failed", "receiver_zvl_"}))
        return {QStringLiteral("key_service_unavailable"), true};
    if (t.startsWith(QLatin1String("rado_load_failed")) || t == QLatin1String("rado_missing_symbol"))
        return {QStringLiteral("crypto_provider_unavailable"), true};
    // This reason is a signal to the callers in this file rather than an outcome to store: they
    // test for it and leave the job row alone, since another worker may hold the job by now.
    if (equalsAny(t, {"backend_job_claim_invalid", "backend_job_progress_state_conflict", "crypto_progress_rejected"}))
        return {QStringLiteral("preparation_claim_lost"), true};
    // Has to stand before the broad "crypto_plain_" and "crypto_frame_" prefixes further down,
    // which would otherwise report a digest, size or HMAC mismatch as a plain
    // "crypto_decrypt_failed".
    if (t.startsWith(QLatin1String("crypto_frame_hmac_mismatch"))
        || equalsAny(t, {"crypto_plain_sha256_mismatch", "crypto_plain_size_mismatch"}))
        return {QStringLiteral("crypto_integrity_failed"), false};
    if (equalsAny(t, {"crypto_bad_decrypt_file_request", "download_decrypt_payload_invalid",
                      "crypto_master_key_invalid"})
        || t.startsWith(QLatin1String("rado_bad_")))
        return {QStringLiteral("crypto_metadata_invalid"), false};
    // File system failures may pass, so they are retryable. They share prefixes with the next
    // rule: "crypto_cipher_open_failed" is caught here as "preparation_io_failed" and retried,
    // whereas any other "crypto_cipher_" text reaches the next rule and is final. Swapping the two
    // rules would turn a short I/O fault into a final failure.
    if (startsWithAny(t, {"crypto_master_key_open_failed", "crypto_master_key_dir_failed",
                          "crypto_master_key_create_failed", "crypto_master_key_write_failed",
                          "crypto_master_key_commit_failed", "crypto_cipher_open_failed", "crypto_plain_dir_failed",
                          "crypto_plain_open_failed", "crypto_plain_write_failed", "crypto_plain_close_failed"}))
        return {QStringLiteral("preparation_io_failed"), true};
    if (startsWithAny(t, {"crypto_cipher_", "crypto_plain_", "crypto_frame_", "crypto_magic_", "rado_decrypt_",
                          "rado_hmac_"}))
        return {QStringLiteral("crypto_decrypt_failed"), false};
    // An unknown text counts as retryable, so a new error code that nobody has classified costs
    // further attempts instead of ending the download at once.
    return {QStringLiteral("crypto_decrypt_failed"), true};
}

namespace {

// One claimed job from its payload to its publish. Every outcome is written on the job through
// the claim, except a lost claim, which belongs to whoever holds the job now.
class DecryptJobRun {
public:
    // Keeps references to the service and its configuration, so the service must outlive the run.
    // `startedAt` is the time at which the pass looked for the job, and fail() counts its delays
    // from it.
    DecryptJobRun(const KivsTaskDownloadService &service, const KivsJobClaim &claim, qint64 startedAt)
        : m_svc(service)
        , m_cfg(service.config())
        , m_db(service.db())
        , m_jobs(m_db)
        , m_claim(claim)
        , m_t(startedAt)
    {
    }

    // False only when the pass must stop; the error then names why.
    bool run(const QString &permitRefusal, QString *passErr);

private:
    // Writes the outcome through the claim, with the next run at m_t plus `delay`: a job picked at
    // 1000 with a delay of 60 is due from 1060. The ids in the log line are empty when the run
    // ends before loadPayload() has filled them, as with a refused permit. A failure to write the
    // outcome is ignored.
    void fail(const QString &reason, bool retryable, qint64 delay)
    {
        qWarning("download preparation failed task=%s file=%s code=%s retryable=%d", qUtf8Printable(m_taskId),
                 qUtf8Printable(m_fileId), qUtf8Printable(reason), retryable ? 1 : 0);
        QString ignored;
        m_jobs.markFailed(m_claim, reason, retryable, m_t + delay, &ignored);
    }
    // The route for texts from called services. A lost claim writes nothing, because the row may
    // already describe another worker's attempt.
    void failClassified(const QString &text, qint64 delay)
    {
        const KivsDownloadPreparationFailure f = classifyDownloadPreparationFailure(text);
        if (f.reasonCode == QLatin1String("preparation_claim_lost"))
            return;
        fail(f.reasonCode, f.retryable, delay);
    }
    // Lets the artifact row go without touching files. It does nothing until registerCopy() has
    // set the id, so it can be called at any stage.
    void abandonArtifact() const
    {
        if (m_artifactId <= 0)
            return;
        const KivsContentLedger ledger(m_cfg, m_db);
        QString ignored;
        ledger.updateArtifact(m_artifactId, 0, m_meta.plainSha256, KivsManifestState::Abandoned,
                              KivsArtifactState::Reclaimable, false, &ignored);
    }
    // Undoes an attempt once files may exist: the copy, its ".tmp" sibling, then the row. It does
    // not write the job's outcome or release the "prepared_ready" lease; the caller does both
    // where they apply.
    void cleanUp() const
    {
        if (!m_copyPath.isEmpty()) {
            QFile::remove(m_copyPath);
            QFile::remove(m_copyPath + QStringLiteral(".tmp"));
        }
        abandonArtifact();
    }
    // Copies that attempts of a killed process left of this file: each attempt writes under a
    // folder of its own claim, so no later attempt would overwrite them. They hold plain bytes of
    // an encrypted file, whole or cut short, and go at once; their rows are let go. A live
    // attempt holds its decrypt lease, so only dead ones are found.
    void removeEarlierAttempts() const;
    bool loadPayload();
    // The steps of run(); each returns false when it ended the attempt (the outcome written on
    // the job), true to go on.
    // The stored content is still the version the job was made for, and its cipher file is known.
    bool checkContent();
    bool reserveSpace(KivsStorageCapacity &capacity, KivsStorageReservation *reservation);
    // The copy's artifact and the decrypt lease on it.
    bool registerCopy(const KivsContentLedger &ledger, QString *decryptLease);
    bool decryptCopy(KivsStorageCapacity &capacity);
    // The copy booked, pinned by its "prepared_ready" lease and marked verified.
    bool markReady(KivsStorageCapacity &capacity, const KivsStorageReservation &reservation,
                   const KivsContentLedger &ledger);
    // Registers the copy and completes the job; false only when the pass must stop.
    bool publish(KivsStorageCapacity &capacity, const KivsStorageReservation &reservation,
                 KivsReservationReleaseGuard &reservationGuard, const KivsContentLeases &leases, QString *passErr);

    // Positional initialisation in the member order of KivsTaskFileRef. Several neighbours are
    // QString, so a swapped task and file id would still compile; keep both orders in step.
    KivsTaskFileRef fileRef() const { return {m_filePk, m_srcNode, m_tenantId, m_corpId, m_taskId, m_fileId}; }

    const KivsTaskDownloadService &m_svc;
    const KivsConfig &m_cfg;
    QSqlDatabase m_db;
    KivsJobService m_jobs;
    KivsJobClaim m_claim;
    // Base for the next run time in fail(). It stays at the pick time during the attempt, except
    // that publish() moves it to the current time for stale content.
    qint64 m_t = 0;

    // The identity and size of the file, filled by loadPayload() and constant from then on.
    // m_version is the content version the job was made for, against which both checkContent() and
    // publish() compare the stored one.
    qint64 m_filePk = 0;
    qint64 m_tenantId = 0;
    qint64 m_fileSize = 0;
    QString m_srcNode, m_corpId, m_taskId, m_fileId, m_version;
    // Filled by the version check in checkContent() and handed on to the fallback envelope step,
    // so it must not be read earlier. Its plain digest is what the copy is registered and
    // published under.
    KivsCryptoFileMeta m_meta;
    QString m_cipherFile;
    qint64 m_cipherSize = 0;
    // Absolute path of the copy for file operations; m_copyRel is the same place relative to the
    // data root, with one leading character that the ledger does not take. Both contain the claim
    // token, which gives each attempt a path of its own.
    QString m_copyPath;
    QString m_copyRel;
    qint64 m_artifactId = 0;
    qint64 m_contentObjectId = 0;
    // Owner text of the "prepared_ready" lease, file key and version: file 42 with version "abc"
    // gives "42:abc". publish() needs it again to release the lease when publishing fails.
    QString m_readyOwner;
};

// Reads the payload from the job row and refuses it as a whole on the first bad member; run() then
// ends the job for good. Members are filled as they are read, so after a false result they may be
// partly set.
bool DecryptJobRun::loadPayload()
{
    KivsSql q(m_db, QStringLiteral("SELECT payload_json, COALESCE(corp_id, '') FROM backend_job WHERE job_id=?"),
              {m_claim.jobId});
    if (!q.ok() || !q.next())
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(q.value(0).toString().toUtf8());
    const QString rowCorp = q.value(1).toString();
    if (!doc.isObject())
        return false;
    const QJsonObject p = doc.object();
    if (!payloadNumber(p, "filePk", &m_filePk) || m_filePk <= 0)
        return false;
    if (!payloadText(p, "srcNode", &m_srcNode) || m_srcNode.isEmpty())
        return false;
    if (!payloadNumber(p, "tenantId", &m_tenantId) || m_tenantId <= 0)
        return false;
    // The row's corp id steps in only when the payload has no such string. An empty string in the
    // payload is not replaced and makes the payload invalid.
    if (!payloadText(p, "corpId", &m_corpId))
        m_corpId = rowCorp;
    if (m_corpId.isEmpty())
        return false;
    if (!payloadText(p, "taskId", &m_taskId) || m_taskId.isEmpty())
        return false;
    if (!payloadText(p, "fileId", &m_fileId) || m_fileId.isEmpty())
        return false;
    // Zero is allowed here, unlike for the ids: an empty file is still a file that can be
    // prepared.
    if (!payloadNumber(p, "fileSize", &m_fileSize) || m_fileSize < 0)
        return false;
    // The payload and the claim must name the same version, since the copy's path and its publish
    // use the payload's while the claim carries its own.
    if (!payloadText(p, "contentVersion", &m_version) || m_version.isEmpty() || m_version != m_claim.contentVersion)
        return false;
    return true;
}

// Takes the job through its steps in a fixed order: content check, space, artifact and lease,
// decrypt, ready mark, publish. A step that ends the attempt has already dealt with the job, so
// run() returns true and the pass goes on to the next one. Only publish() can stop the pass.
bool DecryptJobRun::run(const QString &permitRefusal, QString *passErr)
{
    // A refused storage permit is recorded on the claimed job, before the payload is even read.
    // The two storage reasons known here are kept as they are and everything else becomes the
    // general lack-of-space reason; the job is due again after 60 s.
    if (!permitRefusal.isEmpty()) {
        const bool known = permitRefusal == QLatin1String("storage_volume_unavailable")
                           || permitRefusal == QLatin1String("storage_metadata_unavailable");
        fail(known ? permitRefusal : QStringLiteral("download_preparation_storage_insufficient"), true, 60);
        return true;
    }
    if (!loadPayload()) {
        fail(QStringLiteral("download_decrypt_payload_invalid"), false, 60);
        return true;
    }
    QString err;
    // Without a renewed claim the attempt must not write anything more, so the run ends without
    // fail(). If the row is still running, the claimable query offers it again once its claim has
    // expired, as long as attempts remain.
    if (!m_jobs.markProgress(m_claim, 0, 0, QStringLiteral("indeterminate"), QStringLiteral("initializing"), QString(),
                             kLeaseSeconds, &err))
        return true;
    if (!checkContent())
        return true;
    KivsStorageCapacity capacity(m_cfg, m_db);
    KivsStorageReservation reservation;
    if (!reserveSpace(capacity, &reservation))
        return true;
    // The guard takes over as soon as the reservation exists, ahead of every later early return.
    // publish() dismisses it after releasing the reservation itself.
    KivsReservationReleaseGuard reservationGuard(&capacity, reservation.reservationId);
    const KivsContentLedger ledger(m_cfg, m_db);
    const KivsContentLeases leases(m_db);
    QString decryptLease;
    if (!registerCopy(ledger, &decryptLease))
        return true;
    KivsProcessingLeaseGuard leaseGuard(&leases, decryptLease);
    if (!decryptCopy(capacity) || !markReady(capacity, reservation, ledger))
        return true;
    return publish(capacity, reservation, reservationGuard, leases, passErr);
}

// Runs before any space is reserved or row registered, so its failures have nothing to undo.
bool DecryptJobRun::checkContent()
{
    QString err;
    {
        QString version;
        qint64 size = 0;
        const bool ok = m_svc.currentPreparationContentVersion(fileRef(), &version, &m_meta, nullptr, &size, &err);
        // Tells a changed file from a failed lookup. A lookup that fails with no version also
        // differs from m_version, but its empty version sends it on to the classified error below.
        // A version that was computed and differs, or a different size, means this job's content
        // is gone, and repeating the job could not help: the failure is final.
        if (version != m_version || size != m_fileSize) {
            if (ok || !version.isEmpty()) {
                fail(QStringLiteral("prepared_content_changed"), false, 60);
                return false;
            }
        }
        if (!ok) {
            failClassified(err, 60);
            return false;
        }
    }
    {
        QString text;
        if (!KivsTaskFileCrypto(m_cfg, m_db)
                 .ensureReceiverFallbackEnvelope(m_filePk, m_taskId, m_fileId, &m_meta, &text, &err)) {
            failClassified(err, 60);
            return false;
        }
    }
    const QString segment = tenantStorageSegment(m_tenantId);
    KivsTaskFileLocation cipherLocation;
    if (!resolveTaskFileArtifact(m_cfg, m_db, m_filePk, {KivsArtifactType::Cipher},
                                 {cipherPath(m_cfg, m_srcNode, segment, m_taskId, m_fileId), QString(), 0}, &cipherLocation,
                                 &err)) {
        failClassified(err, 60);
        return false;
    }
    m_cipherFile = cipherLocation.path;
    m_cipherSize = std::max<qint64>(0, QFileInfo(m_cipherFile).size());
    // The claim token in the path keeps two attempts at the same version from writing to one file,
    // even if a worker whose claim has expired is still busy.
    m_copyPath = preparedPlainPath(m_cfg, m_srcNode, segment, m_taskId, m_fileId, m_version, m_claim.claimToken);
    m_copyRel = preparedPlainRelPath(m_srcNode, segment, m_taskId, m_fileId, m_version, m_claim.claimToken);
    if (m_copyPath.isEmpty() || m_copyRel.isEmpty()) {
        fail(QStringLiteral("download_decrypt_payload_invalid"), false, 60);
        return false;
    }
    return true;
}

// Asks for the peak need of a decrypt, worked out from the plain size as output and the cipher
// size as input. The reservation's key joins job id and version, so it names this job's content
// rather than this attempt.
bool DecryptJobRun::reserveSpace(KivsStorageCapacity &capacity, KivsStorageReservation *reservation)
{
    KivsStoragePeakRequest peak;
    peak.operation = QStringLiteral("decrypt");
    peak.bytes = m_fileSize;
    peak.inputBytes = m_cipherSize;
    *reservation =
        capacity.reserve(m_tenantId, m_corpId, QStringLiteral("decrypt_on_download"), QStringLiteral("backend_job"),
                         m_claim.jobId, QStringLiteral("decrypt:%1:%2").arg(m_claim.jobId, m_version),
                         KivsStoragePeakCalculator::calculate(peak), 600);
    if (!reservation->reservationId.isEmpty() && !reservation->error.isSet())
        return true;
    KivsStorageError e = reservation->error;
    // The general storage code is turned into the one that download callers know, and the message
    // is replaced with it so that code and text still agree.
    if (e.code == QLatin1String("source_storage_space_insufficient")) {
        e.code = QStringLiteral("download_preparation_storage_insufficient");
        e.message = KivsStorageCapacity::messageForCode(e.code);
    }
    KivsStorageCapacity::rememberError(e);
    // The storage side may ask for a longer wait but not a shorter one: a hint of 10 s becomes 60
    // s, one of 300 s stays 300 s.
    fail(e.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : e.code, e.retryable,
         std::max(60, e.retryAfterSeconds));
    return false;
}

// Registers the row before the file exists, as staging and building with size 0, so that a process
// killed during the decrypt leaves a row by which removeEarlierAttempts() can find the file. The
// failures here call abandonArtifact() alone, since nothing is on disk yet.
bool DecryptJobRun::registerCopy(const KivsContentLedger &ledger, QString *decryptLease)
{
    const KivsContentLeases leases(m_db);
    QString err;
    KivsArtifactRegistration reg;
    reg.filePk = m_filePk;
    reg.type = KivsArtifactType::Prepared;
    reg.relativePath = m_copyRel.mid(1);
    reg.volumeRole = KivsVolumeRole::Data;
    reg.physicalSize = 0;
    reg.sha256 = m_meta.plainSha256;
    reg.manifestState = KivsManifestState::Building;
    reg.state = KivsArtifactState::Staging;
    if (!ledger.registerArtifact(reg, &m_artifactId, &err)) {
        fail(QStringLiteral("storage_metadata_unavailable"), true, 60);
        return false;
    }
    {
        KivsSql q(m_db, QStringLiteral("SELECT content_object_id FROM content_artifact WHERE id=?"), {m_artifactId});
        if (q.ok() && q.next())
            m_contentObjectId = q.value(0).toLongLong();
    }
    // Both leases need the content object's id, which registerArtifact() does not return here.
    // Without it the copy could not be protected, so the attempt ends.
    if (m_contentObjectId <= 0) {
        abandonArtifact();
        fail(QStringLiteral("storage_metadata_unavailable"), true, 60);
        return false;
    }
    *decryptLease = leases.acquireLease(m_contentObjectId, m_artifactId, m_tenantId, m_corpId, KivsLeaseType::Decrypt,
                                        QStringLiteral("backend_job"), m_claim.jobId, kLeaseSeconds, &err);
    if (decryptLease->isEmpty()) {
        abandonArtifact();
        fail(QStringLiteral("storage_metadata_unavailable"), true, 60);
        return false;
    }
    return true;
}

void DecryptJobRun::removeEarlierAttempts() const
{
    // The rows are collected first and the query closed before the loop updates the same table.
    // Rows with an active, unexpired lease are left out, as is this attempt's own row.
    QList<QPair<qint64, QString>> left;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT a.id, a.relative_path FROM content_artifact a WHERE a.file_pk=? AND "
                                 "a.artifact_type='prepared' AND a.state='staging' AND a.manifest_state='building' AND "
                                 "a.id<>? AND NOT EXISTS(SELECT 1 FROM processing_lease l WHERE l.artifact_id=a.id AND "
                                 "l.state='active' AND l.expires_at>?)"),
                  {m_filePk, m_artifactId, QDateTime::currentSecsSinceEpoch()});
        while (q.ok() && q.next())
            left.append({q.value(0).toLongLong(), q.value(1).toString()});
    }
    const KivsContentLedger ledger(m_cfg, m_db);
    const QString ownRoot = QDir::cleanPath(QDir(m_cfg.dataRoot).filePath(QStringLiteral("task")));
    for (const auto &[id, rel] : std::as_const(left)) {
        const QString path = QDir::cleanPath(QDir(m_cfg.dataRoot).filePath(rel));
        // The path comes from a table row and leads to a delete, so it is normalised first and
        // must lie under the data root's "task" folder and in a prepared folder. A row such as
        // "task/../x" normalises to a place outside and deletes nothing. The row is let go either
        // way.
        if (path.startsWith(ownRoot + QLatin1Char('/')) && rel.contains(QLatin1String("/plain/prepared/"))) {
            QFile::remove(path);
            QFile::remove(path + QStringLiteral(".tmp"));
        }
        QString ignored;
        ledger.updateArtifact(id, 0, m_meta.plainSha256, KivsManifestState::Abandoned, KivsArtifactState::Reclaimable,
                              false, &ignored);
        qInfo("download preparation removed an interrupted copy task=%s file=%s artifact=%lld",
              qUtf8Printable(m_taskId), qUtf8Printable(m_fileId), id);
    }
}

// Writes the plain copy to this attempt's own path. On failure it removes files and row before it
// records the outcome, so no partial plain text stays behind a failed job.
bool DecryptJobRun::decryptCopy(KivsStorageCapacity &capacity)
{
    removeEarlierAttempts();
    QFile::remove(m_copyPath);
    QFile::remove(m_copyPath + QStringLiteral(".tmp"));

    QString err;
    RadoCryptoProvider provider;
    if (!provider.load(m_cfg.crypto, &err)) {
        cleanUp();
        failClassified(err, 60);
        return false;
    }
    KivsLocalKeyStore keyStore(&provider);
    KivsCryptoFileService files(&provider, &keyStore, &m_cfg.crypto);
    files.setEnvelopeContext(m_cfg.nodeId, m_taskId, m_fileId);

    QElapsedTimer sinceReport;
    sinceReport.start();
    QString lastPhase;
    // Called by the decrypt as it advances. Within one phase, a report 500 ms after the last is
    // skipped and answers true; one after 2000 ms is written. A new phase is written at once. A
    // false answer means that the claim could not be renewed, and it must reach the decrypt so
    // that the work stops.
    const KivsCryptoProgress progress = [&](qint64 done, qint64 total, const QString &phase, QString *message) {
        if (phase == lastPhase && sinceReport.elapsed() < kProgressIntervalMs)
            return true;
        QString perr;
        const bool ok = m_jobs.markProgress(m_claim, done, total,
                                            total <= 0 ? QStringLiteral("indeterminate") : QStringLiteral("determinate"),
                                            phase, QString(), kLeaseSeconds, &perr);
        if (!ok && message)
            *message = perr;
        lastPhase = phase;
        sinceReport.restart();
        return ok;
    };
    QString cerr;
    // The front proxy walks to the copy through the shared group.
    bool decrypted = kivsMakeFolders(QFileInfo(m_copyPath).absolutePath(), KivsFileAccess::ProxyGroup, &cerr)
                     && files.decryptFile(m_cipherFile, m_copyPath, m_cfg.crypto.masterKeyPath, m_meta, m_fileSize,
                                          progress, &cerr);
    // Part of the success condition: a copy that the download side cannot read is useless, so a
    // failure here is treated like a failed decrypt and the copy is removed.
    if (decrypted)
        decrypted = makeDownloadReadable(m_copyPath, &cerr);
    if (!decrypted) {
        cleanUp();
        // A rejected progress report stops the decrypt with the report's own text; either way the
        // claim is gone.
        const KivsDownloadPreparationFailure f = classifyDownloadPreparationFailure(cerr);
        // Running out of space despite the reservation is also reported for the "data" volume, so
        // that the capacity side learns of it and not just this job.
        if (f.reasonCode == QLatin1String("download_preparation_storage_insufficient"))
            capacity.volumes().reportIoFailure(QStringLiteral("data"), f.reasonCode);
        if (f.reasonCode != QLatin1String("preparation_claim_lost"))
            fail(f.reasonCode, f.retryable, 60);
        return false;
    }
    recordReceiverFallbackUseBestEffort(m_cfg, m_db, m_filePk, m_tenantId, m_taskId, m_fileId, m_meta, files);
    return true;
}

bool DecryptJobRun::markReady(KivsStorageCapacity &capacity, const KivsStorageReservation &reservation,
                              const KivsContentLedger &ledger)
{
    const KivsContentLeases leases(m_db);
    QString err;
    // Renews the claim before the bookkeeping starts and stays one short of the total: 1000 cipher
    // bytes and 900 plain bytes report 1900 of 1901. Progress thus does not look complete while
    // the copy is still unpublished. If the claim is gone, the copy is removed and the job row
    // left alone.
    if (!m_jobs.markProgress(m_claim, std::max<qint64>(0, m_cipherSize + m_fileSize), m_cipherSize + m_fileSize + 1,
                             QStringLiteral("determinate"), QStringLiteral("publishing"), QString(), kLeaseSeconds,
                             &err)) {
        cleanUp();
        return false;
    }
    // Books the plain bytes now on disk against the reservation. This happens before the artifact
    // row gets its real size.
    if (!capacity.consumeReservation(reservation.reservationId, QStringLiteral("data"), m_fileSize, &err)) {
        cleanUp();
        fail(QStringLiteral("storage_metadata_unavailable"), true, 60);
        return false;
    }
    m_readyOwner = QStringLiteral("%1:%2").arg(QString::number(m_filePk), m_version);
    const QString readyLease = leases.acquireLease(m_contentObjectId, m_artifactId, m_tenantId, m_corpId,
                                                   KivsLeaseType::Download, QStringLiteral("prepared_ready"),
                                                   m_readyOwner, 900, &err);
    // The lease must come first. The update makes the artifact reclaimable, and from then on the
    // "prepared_ready" lease is what holds the copy for downloads; in the other order the copy
    // would be open to reclaiming for a moment.
    if (!readyLease.isEmpty()
        && ledger.updateArtifact(m_artifactId, m_fileSize, m_meta.plainSha256, KivsManifestState::Verified,
                                 KivsArtifactState::Reclaimable, false, &err))
        return true;
    QString ignored;
    leases.releaseLeases(QStringLiteral("prepared_ready"), m_readyOwner, QStringLiteral("prepared_publish_failed"),
                         &ignored);
    cleanUp();
    fail(QStringLiteral("storage_metadata_unavailable"), true, 60);
    return false;
}

// Last step, with the copy already verified and leased. A failure therefore has to take back the
// lease as well as the files and the row.
bool DecryptJobRun::publish(KivsStorageCapacity &capacity, const KivsStorageReservation &reservation,
                            KivsReservationReleaseGuard &reservationGuard, const KivsContentLeases &leases,
                            QString *passErr)
{
    QJsonObject result;
    result.insert(QStringLiteral("taskId"), m_taskId);
    result.insert(QStringLiteral("fileId"), m_fileId);
    result.insert(QStringLiteral("plainRelPath"), m_copyRel);
    result.insert(QStringLiteral("contentVersion"), m_version);
    result.insert(QStringLiteral("sha256"), m_meta.plainSha256);
    result.insert(QStringLiteral("size"), m_fileSize);
    const QString usedSha = m_meta.plainSha256;
    // The file may have changed during a long decrypt, so version, size and plain digest are
    // compared once more as part of publishing. It reads into a separate `now`, which keeps m_meta
    // as the record of what was really decrypted.
    const auto revalidate = [&](QString *why) {
        QString version;
        qint64 size = 0;
        KivsCryptoFileMeta now;
        QString verr;
        if (!m_svc.currentPreparationContentVersion(fileRef(), &version, &now, nullptr, &size, &verr)) {
            kivsSetErr(why, verr);
            return false;
        }
        if (version != m_version || size != m_fileSize || now.plainSha256 != usedSha) {
            kivsSetErr(why, QStringLiteral("prepared_artifact_version_stale"));
            return false;
        }
        return true;
    };
    QString perr;
    if (m_jobs.publishPreparedArtifact(m_claim,
                                       {m_tenantId, m_corpId, m_filePk, m_version, m_copyRel, usedSha, m_fileSize,
                                        m_artifactId},
                                       jsonCompact(result), revalidate, &perr)) {
        QString rerr;
        // The guard is dismissed only if this release worked; otherwise it stays in charge of the
        // reservation.
        if (capacity.releaseReservation(reservation.reservationId, QStringLiteral("prepared_published"), &rerr))
            reservationGuard.dismiss();
        return true;
    }
    QString ignored;
    leases.releaseLeases(QStringLiteral("prepared_ready"), m_readyOwner, QStringLiteral("prepared_publish_failed"),
                         &ignored);
    cleanUp();
    // Matches the text set by the revalidation above. The failure is final, as in checkContent(),
    // and m_t is moved to the present because the decrypt may have taken minutes since the job was
    // picked.
    if (perr.contains(QLatin1String("version_stale"))) {
        m_t = QDateTime::currentSecsSinceEpoch();
        fail(QStringLiteral("prepared_content_changed"), false, 0);
    }
    // These outcomes concern this job alone, so the pass may go on. For a lost claim nothing is
    // written on the job.
    if (perr.contains(QLatin1String("claim_invalid")) || perr.contains(QLatin1String("claim_lost"))
        || perr.contains(QLatin1String("version_stale")))
        return true;
    // Any other publish error stops the pass and is handed to the caller. The job is not marked
    // failed here; if its row is still running, it can be claimed again after the claim expires,
    // while attempts remain.
    kivsSetErr(passErr, perr);
    return false;
}

} // namespace

int KivsTaskDownloadService::processPendingDownloadDecryptJobs(const QString &workerName, int limit, QString *err) const
{
    const QString owner = workerName.isEmpty() ? QStringLiteral("download-decrypt-worker") : workerName;
    // A limit of zero or less still handles one job.
    limit = std::max(1, limit);
    int handled = 0;
    const KivsJobService jobs(m_db);
    QString passErr;
    int missed = 0;
    // A running job whose worker vanished during its last attempt can never be claimed again; end
    // it (dead, retryable) so its download shows a failure that the user may retry.
    jobs.endAbandonedJobs(kJobType, nullptr);
    while (handled < limit) {
        // Taken anew for each job, so that jobs which became due during a long decrypt are seen
        // and the delays of the next run start from a fresh time.
        const qint64 t = QDateTime::currentSecsSinceEpoch();
        qint64 tenantId = 0;
        QString key;
        {
            // Due means queued, failed with a retryable reason, or running with an expired claim,
            // in each case with attempts left; the longest due comes first. INDEXED BY makes
            // SQLite reject the statement if it cannot use that index, so a change to the
            // conditions must keep the index usable. The block closes the query before the claim
            // writes to the table.
            KivsSql q(m_db,
                      QStringLiteral("SELECT tenant_id, idempotency_key FROM backend_job INDEXED BY "
                                     "idx_backend_job_claimable WHERE job_type=? AND "
                                     "scope_type='tenant' AND status IN ('queued','failed','running') AND "
                                     "COALESCE(next_run_at, 0)<=? AND attempt_count<max_attempts AND "
                                     "(status='queued' OR (status='failed' AND failure_retryable=1) OR "
                                     "(status='running' AND claim_expires_at IS NOT NULL AND claim_expires_at<=?)) "
                                     "ORDER BY COALESCE(next_run_at, 0), id LIMIT 1"),
                      {kJobType, t, t});
            if (!q.ok()) {
                passErr = QStringLiteral("download_decrypt_job_next_failed:") + q.error();
                break;
            }
            if (!q.next())
                break;
            tenantId = q.value(0).toLongLong();
            key = q.value(1).toString();
        }
        KivsStorageCapacity capacity(m_config, m_db);
        KivsStorageExpansionPermit permit;
        QString permitErr;
        // Tried before the claim: when another expansion is under way the pass ends with the job
        // untouched. Any other refusal still goes on to claim the job, so that run() can record
        // the reason and move its next run. Otherwise the same row would come up first again and
        // again.
        if (!capacity.tryAcquireExpansionPermit({QStringLiteral("data")}, &permit, &permitErr)) {
            if (permitErr == QLatin1String("storage_expansion_busy"))
                break;
            if (permitErr.isEmpty())
                permitErr = QStringLiteral("download_preparation_storage_insufficient");
        }
        KivsJobClaim claim;
        QString cerr;
        if (!jobs.claim(QStringLiteral("tenant"), kJobType, tenantId, key, owner, kLeaseSeconds, &claim, &cerr)) {
            passErr = cerr;
            break;
        }
        if (!claim.claimed) {
            // Another worker was faster; a row that keeps slipping away ends the pass for this tick.
            if (++missed >= 8)
                break;
            continue;
        }
        DecryptJobRun run(*this, claim, t);
        const bool goOn = run.run(permitErr, &passErr);
        // Counts jobs that failed as well as those published, so the result says how many were
        // worked on, not how many copies exist.
        ++handled;
        if (!goOn)
            break;
    }
    // An error can come with a positive result: two jobs handled and then a failed query return 2
    // with `err` set. Only a pass that handled none returns -1, so a caller that tests for -1
    // alone misses the error text.
    if (!passErr.isEmpty()) {
        kivsSetErr(err, passErr);
        return handled == 0 ? -1 : handled;
    }
    return handled;
}

// Called after a successful decrypt, with the same `files` object, because that object remembers
// how the key was unwrapped. Nothing here can fail the download: errors are logged and the
// function returns nothing.
void recordReceiverFallbackUseBestEffort(const KivsConfig &config, QSqlDatabase db, qint64 filePk, qint64 tenantId,
                                         const QString &taskId, const QString &fileId, const KivsCryptoFileMeta &meta,
                                         const KivsCryptoFileService &files)
{
    const QString zvl = QStringLiteral("zvl-client");
    if (meta.actualProvider != zvl && meta.provider != zvl)
        return;
    // Only a key taken from the local wrap after the key service failed counts as a fallback use.
    if (files.lastUnwrapProvider() != QLatin1String("rado") || files.lastFallbackReason().isEmpty())
        return;
    const QString reason = files.lastFallbackReason().left(256);
    {
        // A failed update is logged and the audit event is still attempted, so one record can
        // exist without the other.
        KivsSql q(db,
                  QStringLiteral("UPDATE task_file_crypto SET provider_status='receiver_fallback', fallback_reason=?, "
                                 "updated_at=? WHERE file_pk=?"),
                  {reason, QDateTime::currentSecsSinceEpoch(), filePk});
        if (!q.ok())
            qWarning("receiver fallback use not recorded file=%lld err=%s", filePk, qUtf8Printable(q.error()));
    }
    AuditEvent e;
    {
        KivsSql q(db, QStringLiteral("SELECT corp_id, src_node, dst_node FROM task WHERE tenant_id=? AND task_id=? LIMIT 1"),
                  {tenantId, taskId});
        // The event needs the task's corp and nodes. Without a task row it is dropped silently;
        // only a query error is logged.
        if (!q.ok() || !q.next()) {
            if (!q.ok())
                qWarning("receiver fallback audit skipped file=%lld err=%s", filePk, qUtf8Printable(q.error()));
            return;
        }
        e.corpId = q.value(0).toString();
        e.srcNode = q.value(1).toString();
        e.dstNode = q.value(2).toString();
    }
    e.eventType = QStringLiteral("zvl.crypto.fallback");
    e.severity = QStringLiteral("warning");
    e.tenantId = tenantId;
    e.nodeId = config.nodeId;
    e.taskId = taskId;
    e.fileId = fileId;
    e.status = QStringLiteral("receiver_fallback");
    e.errorCode = reason;
    // The audit record gets a digest of the key id, not the id itself. A missing id gives an empty
    // value, so that it cannot be taken for the digest of a real one.
    const QString keyIdSha = meta.zvlKeyId.isEmpty()
                                 ? QString()
                                 : QString::fromLatin1(
                                       QCryptographicHash::hash(meta.zvlKeyId.toUtf8(), QCryptographicHash::Sha256).toHex());
    e.details = QJsonObject{{QStringLiteral("actualProvider"), zvl},
                            {QStringLiteral("fallbackProvider"), QStringLiteral("rado")},
                            {QStringLiteral("fallbackReason"), reason},
                            {QStringLiteral("keyIDSha256"), keyIdSha},
                            {QStringLiteral("localWrapNodeId"), meta.localWrapNodeId}};
    QString auditErr;
    if (!KivsAuditService(config, db).writeAuditEvent(e, &auditErr))
        qWarning("receiver fallback audit not written file=%lld err=%s", filePk, qUtf8Printable(auditErr));
}
