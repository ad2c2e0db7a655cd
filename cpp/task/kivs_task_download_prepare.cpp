// Download preparation: which plain bytes a task-file download may serve, or how far their
// decryption has got. A request never decrypts: an encrypted file is served from a prepared copy
// of its current content version, made by a decrypt-on-download job of the job queue.
#include "task/kivs_task_download.h"

#include "task/kivs_task_file_crypto.h"

#include "base/kivs_error.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "base/kivs_worker_wake.h"
#include "content/kivs_content_artifact_book.h"
#include "content/kivs_content_leases.h"
#include "content/kivs_content_ledger.h"
#include "crypto/kivs_crypto_types.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "db/kivs_db_tenant.h"
#include "job/kivs_job.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <functional>

#include <sys/stat.h>

namespace {

// Used both to enqueue the job and to load its progress; the two must agree or the job just queued
// would not be found.
const QString kDecryptJobType = QStringLiteral("decrypt_on_download");

// The prepared copy's "prepared_ready" lease keeps it for this long after the latest call that
// served it: every call lengthens the lease.
constexpr qint64 kPreparedReadyLeaseSeconds = 900;

// One key for each content version of a file, without session or platform, so all downloads of the
// same content share one decrypt job, and changed content gets a new one. Example:
// "download-decrypt:7:n1:t1:f1:ab12". The five values go into one `arg` call, which does not
// replace place markers found inside the values themselves.
QString decryptIdempotencyKey(qint64 tenantId, const QString &srcNode, const QString &taskId, const QString &fileId,
                              const QString &version)
{
    return QStringLiteral("download-decrypt:%1:%2:%3:%4:%5")
        .arg(QString::number(tenantId), srcNode, taskId, fileId, version);
}

QString absoluteUnderDataRoot(const KivsConfig &config, const QString &relativePath)
{
    // The leading slash has to go because `QDir::filePath` returns an absolute path unchanged.
    // With the root "/data", "/t1/a.bin" becomes "/data/t1/a.bin"; without this step it would stay
    // "/t1/a.bin".
    QString rel = relativePath;
    if (rel.startsWith(QLatin1Char('/')))
        rel.remove(0, 1);
    return QDir::cleanPath(QDir(config.dataRoot).filePath(rel));
}

} // namespace

// Asks the ledger first and falls back to the path the caller computed. The fallback is not
// checked on disk, so callers must test for the file themselves. An `artifactId` of 0 marks the
// fallback. False means that the ledger could not be read, not that it has no artifact.
bool resolveTaskFileArtifact(const KivsConfig &config, QSqlDatabase db, qint64 filePk,
                             const QList<KivsArtifactType> &types, const KivsTaskFileLocation &fallback,
                             KivsTaskFileLocation *found, QString *err)
{
    const KivsContentLedger ledger(config, db);
    KivsContentArtifactLocation location;
    if (!ledger.resolveReadableArtifact(filePk, types, &location, err))
        return false;
    if (location.found)
        *found = {location.absolutePath, location.dataRootUri, location.artifactId};
    else
        *found = {fallback.path, fallback.proxyPath, 0};
    return true;
}

// Owner read and write, group read: the front proxy serves the file as the group.
bool makeDownloadReadable(const QString &path, QString *err)
{
    const QByteArray native = QFile::encodeName(path);
    // In octal this is 0640. Bits are only added, so a file at 0600 becomes 0640, while one at
    // 0644 has them all already and is not touched.
    constexpr mode_t kReadable = S_IRUSR | S_IWUSR | S_IRGRP;
    struct stat st {};
    // A file that has the bits already is left alone: a chmod writes the inode's change time,
    // and every state poll of a prepared copy comes here.
    if (::stat(native.constData(), &st) != 0
        || ((st.st_mode & kReadable) != kReadable && ::chmod(native.constData(), st.st_mode | kReadable) != 0)) {
        kivsSetErr(err, QStringLiteral("download_chmod_failed:") + path);
        return false;
    }
    return true;
}

// Computes the content version: a SHA-256 over the recorded facts of the file and the size of its
// stored bytes. It names the prepared copy and the decrypt job, so it must come out the same for
// as long as the content is unchanged.
bool KivsTaskDownloadService::currentPreparationContentVersion(const KivsTaskFileRef &file, QString *contentVersion,
                                                               KivsCryptoFileMeta *metaOut, QString *cipherRelPathOut,
                                                               qint64 *fileSizeOut, QString *err) const
{
    const qint64 filePk = file.filePk;
    const QString &srcNode = file.srcNode;
    const qint64 tenantId = file.tenantId;
    const QString &taskId = file.taskId;
    const QString &fileId = file.fileId;
    // The outputs are cleared first, so a failure on the way does not leave values of an earlier
    // call in them.
    kivsSetErr(contentVersion, QString());
    kivsSetErr(cipherRelPathOut, QString());
    if (fileSizeOut)
        *fileSizeOut = 0;
    if (metaOut)
        *metaOut = KivsCryptoFileMeta();

    qint64 size = 0;
    QString fileSha;
    {
        // The server's hash wins and an empty one counts as missing: '' with the client hash 'ab'
        // gives 'ab'. The row must match both the key and the file id; a mismatch is answered with
        // file_not_found.
        KivsCachedSql q(m_db,
                  "SELECT size, COALESCE(NULLIF(sha256_server, ''), sha256_client, '') FROM task_file "
                                 "WHERE id=? AND file_id=?",
                  {filePk, fileId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("preparation_file_version_lookup_failed:") + q.error());
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("file_not_found"));
            return false;
        }
        size = q.value(0).toLongLong();
        fileSha = q.value(1).toString();
    }
    KivsCryptoFileMeta meta;
    QString cipherRel;
    bool crypto = false;
    if (!KivsTaskFileCrypto(m_config, m_db).loadOptionalCryptoMeta(filePk, &meta, &cipherRel, &crypto, err))
        return false;
    const QString segment = tenantStorageSegment(tenantId);
    // The version must depend on the bytes the content is made from: the cipher file if the file
    // is encrypted, else the final file. Looking at the prepared plain copy instead would change
    // the version as soon as that copy appeared.
    const QString expected = crypto ? cipherPath(m_config, srcNode, segment, taskId, fileId)
                                    : finalPath(m_config, srcNode, segment, taskId, fileId);
    KivsTaskFileLocation located;
    if (!resolveTaskFileArtifact(m_config, m_db, filePk, {crypto ? KivsArtifactType::Cipher : KivsArtifactType::Final},
                                 {expected, QString(), 0}, &located, err))
        return false;
    const QString &stored = located.path;
    const QFileInfo info(stored);
    // -1 stands for a missing file, which keeps it apart from an empty one of size 0. Thus the
    // version also changes when the stored file vanishes or its size changes.
    const qint64 storedSize = !stored.isEmpty() && info.exists() ? info.size() : -1;

    // `QJsonObject` keeps its keys sorted, so the order of the inserts does not affect the hash.
    // The names and the set of keys do: adding, renaming or reformatting a fact changes the
    // version of every file, which retires the prepared copies and causes new decrypt jobs.
    QJsonObject facts;
    facts.insert(QStringLiteral("algorithm"), meta.algorithm);
    facts.insert(QStringLiteral("cipherRelPath"), cipherRel);
    facts.insert(QStringLiteral("cipherSha256"), meta.cipherSha256);
    facts.insert(QStringLiteral("contentPathSize"), storedSize);
    facts.insert(QStringLiteral("crypto"), crypto);
    facts.insert(QStringLiteral("fileId"), fileId);
    facts.insert(QStringLiteral("filePk"), QString::number(filePk));
    facts.insert(QStringLiteral("fileSha256"), fileSha);
    facts.insert(QStringLiteral("frameSize"), meta.frameSize);
    facts.insert(QStringLiteral("plainSha256"), meta.plainSha256);
    facts.insert(QStringLiteral("schema"), QStringLiteral("task-file-content-v1"));
    facts.insert(QStringLiteral("size"), size);
    const QByteArray digest =
        QCryptographicHash::hash(QJsonDocument(facts).toJson(QJsonDocument::Compact), QCryptographicHash::Sha256);

    // Set only after every lookup has succeeded, so a non-empty version is a complete one.
    kivsSetErr(contentVersion, QString::fromLatin1(digest.toHex()));
    if (metaOut)
        *metaOut = meta;
    kivsSetErr(cipherRelPathOut, cipherRel);
    if (fileSizeOut)
        *fileSizeOut = size;
    return true;
}

namespace {

// An unencrypted file serves its final file: ready when it is there.
bool plainFinalState(const KivsConfig &config, QSqlDatabase db, const KivsTaskFileRef &file, qint64 fileSize,
                     KivsFilePreparationState *state, QString *err)
{
    KivsFilePreparationState &s = *state;
    const QString segment = tenantStorageSegment(file.tenantId);
    KivsTaskFileLocation located;
    if (!resolveTaskFileArtifact(config, db, file.filePk, {KivsArtifactType::Final},
                                 {finalPath(config, file.srcNode, segment, file.taskId, file.fileId),
                                  finalDownloadRelPath(file.srcNode, segment, file.taskId, file.fileId)},
                                 &located, err))
        return false;
    // A missing file is not an error of the call: the function returns true with a terminal state,
    // and false is kept for a failed lookup. The state is retryable, as a later evaluation looks
    // at the disk again.
    s.ready = !located.path.isEmpty() && QFileInfo::exists(located.path);
    s.plainPath = located.path;
    s.plainRelPath = located.proxyPath;
    if (s.ready) {
        s.state = QStringLiteral("ready");
        s.phase = QStringLiteral("ready");
        s.progressMode = QStringLiteral("determinate");
        // Nothing has to be prepared, so the progress is shown as complete: a file of 500 bytes
        // gives 500 of 500.
        s.workDone = s.workTotal = fileSize;
    } else {
        s.state = QStringLiteral("failed");
        s.phase = QStringLiteral("failed");
        s.progressMode = QStringLiteral("indeterminate");
        s.retryable = true;
        s.terminal = true;
        s.reasonCode = QStringLiteral("file_content_unavailable");
    }
    return true;
}

// Ready prepared copies of another content version are stale: their artifacts become reclaimable.
bool retireOtherPreparedVersions(QSqlDatabase db, qint64 filePk, const QString &version, QString *err)
{
    // A plain read decides whether there is anything to retire. Each poll of an encrypted file
    // comes through here, and mostly without an older copy, so the locked write is kept for the
    // case that needs it. The inner block ends the query before that write starts.
    bool olderReady = false;
    {
        KivsCachedSql q(db,
                        "SELECT 1 FROM prepared_file_artifact WHERE file_pk=? AND artifact_type='decrypted_plain' "
                        "AND content_version<>? AND status='ready' LIMIT 1",
                        {filePk, version});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("prepared_artifact_version_lookup_failed:") + q.error());
            return false;
        }
        olderReady = q.next();
    }
    if (!olderReady)
        return true;
    return runLockedDbWriteWithRetry(
        QStringLiteral("prepared_content_version_invalidate_failed"),
        [&](QString *e) {
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            QString artifactErr;
            // Only a negative result is a failure; 0 is accepted. The artifacts are handled before
            // the prepared rows, and if this step fails the rows are not marked.
            if (KivsContentArtifactBook::retirePreparedArtifacts(db, filePk, version, false, now, &artifactErr) < 0) {
                kivsSetErr(e, QStringLiteral("prepared_content_version_invalidate_failed:") + artifactErr);
                return false;
            }
            QString staleErr;
            if (!KivsJobService(db).markOtherVersionsStale(filePk, version, now, &staleErr)) {
                kivsSetErr(e, QStringLiteral("prepared_artifact_version_invalidate_failed:") + staleErr);
                return false;
            }
            return true;
        },
        err);
}

// The ready prepared copy of the current version, pinned by a "prepared_ready" lease: `ready`
// tells whether it was found usable (a copy gone or changed on disk is marked stale).
bool usePreparedCopy(const KivsConfig &config, QSqlDatabase db, const KivsTaskFileRef &file,
                     const KivsCryptoFileMeta &meta, const QString &jobKey, KivsFilePreparationState *state,
                     bool *ready, QString *err)
{
    // Three outcomes: false is an error, true with `ready` false means there is no usable copy and
    // a job is needed, and true with `ready` true means the state is filled in completely.
    KivsFilePreparationState &s = *state;
    *ready = false;
    const KivsJobService jobs(db);
    KivsPreparedFileArtifact copy;
    if (!jobs.findPreparedArtifact(file.filePk, s.contentVersion, &copy, err))
        return false;
    if (!copy.found)
        return true;
    // The record alone is not trusted, as the file may have gone or changed since. The copy must
    // be a regular file, not a symbolic link, of the recorded size, and its recorded hash must
    // equal the plain hash of the current metadata. The file itself is not hashed here. Making it
    // readable comes last, so the mode is changed only on a file that passed the other tests.
    const QString abs = absoluteUnderDataRoot(config, copy.relativePath);
    const QFileInfo info(abs);
    const bool usable = info.exists() && info.isFile() && !info.isSymLink() && info.size() == copy.size
                        && copy.sha256 == meta.plainSha256 && makeDownloadReadable(abs);
    // Success here returns true with `ready` still false, which sends the caller on to the decrypt
    // job.
    if (!usable)
        return jobs.markPreparedArtifactStale(file.filePk, s.contentVersion,
                                              QStringLiteral("prepared_artifact_missing"), err);
    // Without both ids no lease can be taken, and an unpinned copy could be reclaimed while it is
    // being served. The call fails rather than hand out such a copy.
    if (copy.contentObjectId <= 0 || copy.contentArtifactId <= 0) {
        kivsSetErr(err, QStringLiteral("storage_metadata_unavailable"));
        return false;
    }
    // File and content version together name the lease holder, so all requests for the same copy
    // lengthen one lease instead of each adding its own.
    const QString ownerKey = QStringLiteral("%1:%2").arg(QString::number(file.filePk), s.contentVersion);
    // The holder's live lease is lengthened (never shortened), else a new one taken.
    QString lerr;
    if (KivsContentLeases(db)
            .acquireLease(copy.contentObjectId, copy.contentArtifactId, file.tenantId, file.corpId,
                          KivsLeaseType::Download, QStringLiteral("prepared_ready"), ownerKey,
                          kPreparedReadyLeaseSeconds, &lerr)
            .isEmpty()) {
        kivsSetErr(err, lerr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : lerr);
        return false;
    }
    s.ready = true;
    s.state = QStringLiteral("ready");
    s.phase = QStringLiteral("ready");
    s.progressMode = QStringLiteral("determinate");
    // The job only supplies its id and the progress figures here; the copy is ready whatever the
    // job says. If the job has no figures, the size of the copy is used: a copy of 1000 bytes with
    // 0 of 0 recorded shows 1000 of 1000.
    KivsJobProgress job;
    if (!jobs.loadProgress(QStringLiteral("tenant"), kDecryptJobType, file.tenantId, jobKey, &job, err))
        return false;
    s.sharedJobId = job.jobId;
    s.workDone = job.progressCurrent > 0 ? job.progressCurrent : copy.size;
    s.workTotal = job.progressTotal > 0 ? job.progressTotal : s.workDone;
    s.plainPath = abs;
    s.plainRelPath = copy.relativePath;
    s.contentObjectId = copy.contentObjectId;
    s.contentArtifactId = copy.contentArtifactId;
    *ready = true;
    return true;
}

// The plain copy a decrypt job makes: of which file, its size and content version, under which key.
struct DecryptJobTarget {
    // A reference, so a target must not outlive the file it was made from. It is built in the call
    // to `ensureDecryptJob` and used only during that call.
    const KivsTaskFileRef &file;
    qint64 fileSize = 0;
    QString contentVersion;
    QString jobKey;
};

// The decrypt job of the current version: enqueued when missing; one that succeeded (its copy is
// gone) or died retryably (on request) is queued again. `job` receives its progress. A job that
// succeeded may have published its copy after the caller looked for one (the copy and the job's
// success are committed together): `copyReady` looks again, and when the copy is there now
// `*ready` is set and nothing is queued.
bool ensureDecryptJob(QSqlDatabase db, const DecryptJobTarget &target, bool retryRequested,
                      const std::function<bool(bool *ready, QString *err)> &copyReady, bool *ready,
                      KivsJobProgress *jobOut, QString *err)
{
    const KivsTaskFileRef &file = target.file;
    const qint64 fileSize = target.fileSize;
    const QString &contentVersion = target.contentVersion;
    const QString &jobKey = target.jobKey;
    const KivsJobService jobs(db);
    KivsJobProgress &job = *jobOut;
    const qint64 tenantId = file.tenantId;
    if (!jobs.loadProgress(QStringLiteral("tenant"), kDecryptJobType, tenantId, jobKey, &job, err))
        return false;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Puts the existing job back in the queue instead of adding a second one under the same key. A
    // negative count is an error. With 0 rows changed the worker is not woken, but the call still
    // goes on and reports the job as queued.
    const auto requeue = [&](const QString &reason, const QString &fromStatus, const QString &errCode) {
        QString requeueErr;
        const int queued = jobs.requeueDecryptJob(job.jobId, contentVersion, fromStatus, reason, now, &requeueErr);
        if (queued < 0) {
            kivsSetErr(err, errCode + requeueErr);
            return false;
        }
        if (queued > 0)
            kivsWakeWorker(KivsWorkerKind::Finalize);
        // The job is described here as newly queued without loading it again, so that the answer
        // does not show the figures of the former run. The reason is kept as well: a lost copy is
        // reported as "queued" with prepared_artifact_missing.
        job.status = QStringLiteral("queued");
        job.progressMode = QStringLiteral("indeterminate");
        job.phase = QStringLiteral("queued");
        job.reasonCode = reason;
        job.retryable = true;
        job.progressCurrent = job.progressTotal = 0;
        return true;
    };
    if (!job.jobId.isEmpty()) {
        if (job.status == QLatin1String("succeeded")) {
            // This second look has to come after the job was seen as succeeded. Requeueing
            // straight away would decrypt again when the job finished between the caller's first
            // look and the loading of its progress.
            if (!copyReady(ready, err))
                return false;
            if (*ready)
                return true;
            return requeue(QStringLiteral("prepared_artifact_missing"), QStringLiteral("succeeded"),
                           QStringLiteral("download_decrypt_job_reset_failed:"));
        }
        // All three conditions are needed. A poll passes `retryRequested` false and so only
        // reports the dead job; a job that died for good stays dead even on request.
        if (job.status == QLatin1String("dead") && job.retryable && retryRequested)
            return requeue(QStringLiteral("preparation_retry_requested"), QStringLiteral("dead"),
                           QStringLiteral("download_decrypt_job_retry_failed:"));
        // A job that is queued, running, waiting after a failure or dead is left alone; its
        // progress is already in `job`.
        return true;
    }
    // Everything the worker needs to find the file again. The 64-bit numbers are written as
    // strings, because a JSON reader that uses doubles would lose digits above 2^53.
    QJsonObject payload;
    payload.insert(QStringLiteral("filePk"), QString::number(file.filePk));
    payload.insert(QStringLiteral("srcNode"), file.srcNode);
    payload.insert(QStringLiteral("tenantId"), QString::number(tenantId));
    payload.insert(QStringLiteral("corpId"), file.corpId);
    payload.insert(QStringLiteral("taskId"), file.taskId);
    payload.insert(QStringLiteral("fileId"), file.fileId);
    payload.insert(QStringLiteral("fileSize"), QString::number(fileSize));
    payload.insert(QStringLiteral("contentVersion"), contentVersion);
    if (!jobs.enqueue({QStringLiteral("tenant"), kDecryptJobType, tenantId, file.corpId, jobKey, now, 3,
                       jsonCompact(payload), QStringLiteral("task_file"),
                       QStringLiteral("%1:%2").arg(file.taskId, file.fileId), contentVersion},
                      err))
        return false;
    // Woken only after the job was stored, so that the worker finds it. The progress is then
    // loaded again, since `job` is still empty from the first look and the caller needs the job's
    // id.
    kivsWakeWorker(KivsWorkerKind::Finalize);
    return jobs.loadProgress(QStringLiteral("tenant"), kDecryptJobType, tenantId, jobKey, &job, err);
}

// The preparation state a decrypt job's progress stands for.
void applyDecryptJobState(const KivsJobProgress &job, KivsFilePreparationState *state)
{
    // Maps the job's status to the state shown to clients. "failed" means that another run is to
    // come, so it becomes "retry_wait" and is not terminal; "dead" becomes a terminal "failed" and
    // keeps the job's own retryable flag. An empty reason is filled in for every status except
    // "failed".
    KivsFilePreparationState &s = *state;
    s.sharedJobId = job.jobId;
    s.progressMode = job.progressMode;
    s.phase = job.phase;
    s.workDone = job.progressCurrent;
    s.workTotal = job.progressTotal;
    s.reasonCode = job.reasonCode;
    s.retryable = job.retryable;
    if (job.status == QLatin1String("running")) {
        s.state = QStringLiteral("preparing");
        if (s.reasonCode.isEmpty())
            s.reasonCode = QStringLiteral("decrypt_pending");
    } else if (job.status == QLatin1String("failed")) {
        s.state = QStringLiteral("retry_wait");
        s.retryable = true;
    } else if (job.status == QLatin1String("dead")) {
        s.state = QStringLiteral("failed");
        s.terminal = true;
        if (s.reasonCode.isEmpty())
            s.reasonCode = QStringLiteral("crypto_decrypt_failed");
    } else {
        // Takes "queued" and any status not named above. Phase and mode are overwritten because
        // the job may still carry those of an earlier run.
        s.state = QStringLiteral("queued");
        s.phase = QStringLiteral("queued");
        s.progressMode = QStringLiteral("indeterminate");
        if (s.reasonCode.isEmpty())
            s.reasonCode = QStringLiteral("decrypt_pending");
    }
}

} // namespace

// Finds the way to the plain bytes: the final file of an unencrypted file, else a prepared copy,
// else a decrypt job. It returns true for every state it could determine, "failed" included, so
// callers must look at `state` and not only at the result. It does not wait for the job.
bool KivsTaskDownloadService::prepareDownloadPlain(const KivsTaskFileRef &file, bool retryRequested,
                                                   KivsFilePreparationState *state, QString *err) const
{
    if (!state) {
        kivsSetErr(err, QStringLiteral("bad_file_preparation_state"));
        return false;
    }
    KivsFilePreparationState &s = *state;
    s = KivsFilePreparationState();
    KivsCryptoFileMeta meta;
    QString cipherRel;
    qint64 fileSize = 0;
    if (!currentPreparationContentVersion(file, &s.contentVersion, &meta, &cipherRel, &fileSize, err))
        return false;
    // No provider in the metadata means that the file is not encrypted, so neither a copy nor a
    // job is involved.
    if (meta.provider.isEmpty())
        return plainFinalState(m_config, m_db, file, fileSize, &s, err);

    s.decryptRequired = true;
    const QString jobKey =
        decryptIdempotencyKey(file.tenantId, file.srcNode, file.taskId, file.fileId, s.contentVersion);
    // Done before the search for a copy, so that copies of older content are given up even if the
    // current version still has to be decrypted.
    if (!retireOtherPreparedVersions(m_db, file.filePk, s.contentVersion, err))
        return false;
    bool ready = false;
    // Used twice: for the first look, and again inside `ensureDecryptJob` for a copy published in
    // between. Both write to the same state, so a copy found on the second look fills it just as
    // the first would.
    const auto copyReady = [&](bool *isReady, QString *copyErr) {
        return usePreparedCopy(m_config, m_db, file, meta, jobKey, &s, isReady, copyErr);
    };
    if (!copyReady(&ready, err))
        return false;
    if (ready)
        return true;
    KivsJobProgress job;
    if (!ensureDecryptJob(m_db, {file, fileSize, s.contentVersion, jobKey}, retryRequested, copyReady, &ready, &job,
                          err))
        return false;
    // The job had finished meanwhile and its copy is in the state already; applying the job's
    // progress now would overwrite "ready".
    if (ready)
        return true;
    applyDecryptJobState(job, &s);
    return true;
}

// Returns true both for a ready file and for one still being prepared, so callers must read
// `result->ready`. For a file in preparation `reason` is set although the call succeeded, e.g. to
// decrypt_pending. Only a terminal state or an error returns false.
bool KivsTaskDownloadService::ensureDownloadPlainJob(const KivsTaskFileRef &file, bool retryRequested,
                                                     KivsDownloadPlainJobResult *result, QString *reason) const
{
    KivsFilePreparationState s;
    if (!prepareDownloadPlain(file, retryRequested, &s, reason))
        return false;
    // Filled before the outcome is judged, so the caller also gets the full state when a terminal
    // failure returns false. After an error of the preparation itself `result` is untouched.
    if (result) {
        result->ready = s.ready;
        result->decryptRequired = s.decryptRequired;
        result->state = s;
    }
    if (s.ready)
        return true;
    if (s.terminal) {
        kivsSetErr(reason, s.reasonCode.isEmpty() ? QStringLiteral("crypto_decrypt_failed") : s.reasonCode);
        return false;
    }
    kivsSetErr(reason, s.reasonCode.isEmpty() ? QStringLiteral("decrypt_pending") : s.reasonCode);
    return true;
}

// The strict variant: true only if the plain file can be served now. A file still being decrypted
// returns false with a reason such as decrypt_pending, and the call has by then made sure of the
// job, so asking again later can succeed.
bool KivsTaskDownloadService::ensureDownloadPlain(const KivsTaskFileRef &fileRef, QString *reason) const
{
    // A copy is needed because the corp id is replaced by the one recorded for the tenant;
    // `corpId` below refers into this copy. The caller's own value is not used for the lease or
    // the job.
    KivsTaskFileRef file = fileRef;
    const qint64 tenantId = file.tenantId;
    QString &corpId = file.corpId;
    QString lookupErr;
    if (!kivsTenantCorpId(m_db, tenantId, &corpId, &lookupErr)) {
        kivsSetErr(reason, QStringLiteral("tenant_lookup_failed:") + lookupErr);
        return false;
    }
    // The lookup can succeed without finding a corp id. This is reported apart from a failed
    // lookup.
    if (corpId.isEmpty()) {
        kivsSetErr(reason, QStringLiteral("tenant_not_found"));
        return false;
    }
    KivsFilePreparationState s;
    if (!prepareDownloadPlain(file, true, &s, reason))
        return false;
    if (s.ready)
        return true;
    kivsSetErr(reason, s.reasonCode.isEmpty() ? QStringLiteral("decrypt_pending") : s.reasonCode);
    return false;
}
