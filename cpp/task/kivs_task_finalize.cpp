// File finalisation on the transfer-finalize worker: a completely received task file is
// assembled, checked against its hashes, scanned, encrypted where its frozen plan says so, and
// committed; the last file of a task moves the task on by its approval state and destination.
#include "task/kivs_task_finalizer.h"

#include "base/kivs_task_state.h"
#include "task/kivs_task.h"

#include "antivirus/kivs_antivirus.h"
#include "antivirus/kivs_antivirus_scans.h"
#include "approval/kivs_approval.h"
#include "archive/kivs_archive.h"
#include "antivirus/kivs_security_pipeline.h"
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "db/kivs_db.h"
#include "content/kivs_content_leases.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_reclaim.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_sql.h"
#include "modules/kivs_module_capability.h"
#include "storage/kivs_library_records.h"
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_storage_capacity.h"
#include "task/kivs_task_crypto_meta.h"
#include "task/kivs_task_file_crypto.h"
#include "task/kivs_task_finalize.h"
#include "task/kivs_task_finalize_stream.h"
#include "upload/kivs_upload_manifest.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <optional>

namespace {

// A scanner outage is waited out for this long after the file's first such failure; then the
// file fails with the outage's last reason.
constexpr qint64 kTransientScanWindowSeconds = 24 * 3600;

// Reasons of a scan attempt that say the scanner could not be asked, not what it found: the
// connection, the stream, the answer, the version evidence, or another live attempt on the same
// content (left by a process that stopped mid-scan, until its lease ends).
bool isTransientScanReason(const QString &reason)
{
    // A reason counts only as a whole string. An empty reason, or a code with a detail appended,
    // is not transient, and scanStep then fails the file instead of waiting.
    static const QStringList transient{
        QStringLiteral("clamav_socket_unavailable"),   QStringLiteral("clamav_connect_timeout"),
        QStringLiteral("clamav_connect_failed"),       QStringLiteral("clamav_command_write_failed"),
        QStringLiteral("clamav_stream_write_failed"),  QStringLiteral("clamav_stream_finish_failed"),
        QStringLiteral("clamav_response_timeout"),     QStringLiteral("clamav_bad_response"),
        QStringLiteral("clamav_version_evidence_unavailable"), QStringLiteral("antivirus_scan_active_attempt")};
    return transient.contains(reason);
}

// The reasons above, without the active-attempt one, written for an IN clause. A reason added to
// the list above makes scanStep wait, but its records count towards the start of the outage only
// when it is added here too.
QString transientReasonListSql()
{
    // Fixed literals put into the statement through arg(), so the bound parameters of the query
    // keep their positions.
    return QStringLiteral("'clamav_socket_unavailable','clamav_connect_timeout','clamav_connect_failed',"
                          "'clamav_command_write_failed','clamav_stream_write_failed','clamav_stream_finish_failed',"
                          "'clamav_response_timeout','clamav_bad_response','clamav_version_evidence_unavailable'");
}

// The send approval of a task whose files are all final: its request is created (or the task is
// released at once when its workflow has no level). A task that names no approval level has
// nothing to submit, which is no failure of its finalisation.
bool ensureFinalizedTaskSendApproval(const KivsConfig &config, QSqlDatabase db, qint64 taskPk, QString *err,
                                     int *status)
{
    // The service's code goes into a local string first, so that the harmless "not required"
    // answer never reaches the caller's `err`.
    QString approvalErr;
    if (KivsApprovalService(config, db).ensureFinalizedTaskSendApproval(taskPk, nullptr, &approvalErr, status))
        return true;
    if (approvalErr == QLatin1String("send_task_approval_not_required"))
        return true;
    kivsSetErr(err, approvalErr);
    return false;
}

} // namespace

// Three outcomes: true with `library` set, false with a lookup error, false with "task_not_found".
// `library` is written only on success and must not be null.
bool isLibraryTask(QSqlDatabase db, qint64 taskPk, bool *library, QString *err)
{
    KivsSql q(db, QStringLiteral("SELECT dst_type FROM task WHERE id=? LIMIT 1"), {taskPk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("library_task_type_lookup_failed:%1").arg(q.error()));
        return false;
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("task_not_found"));
        return false;
    }
    *library = q.value(0).toString() == QLatin1String("library");
    return true;
}

namespace {

// When the file's scanner outage began: its oldest outage record after its last verdict and after
// the task's last retry by hand (an outage that failed the file before the retry is over; the
// retry waits out a new one); now when it has none.
qint64 firstTransientScanFailureAt(QSqlDatabase db, const FinalizeCandidate &c)
{
    // Worked example: outage record 10, clean record 12, outage records 15 (begun at 1000) and 16
    // (begun at 1300). Record 10 is passed over because its id is below 12, and MIN gives 1000.
    // With a retry by hand at 1200, record 15 drops out as well and the outage starts at 1300.
    KivsSql q(db,
              QStringLiteral("SELECT MIN(COALESCE(scan_started_at, updated_at)) FROM antivirus_scan_record "
                             "WHERE file_pk=? AND reason_code IN (%1) AND id > COALESCE((SELECT MAX(id) FROM "
                             "antivirus_scan_record WHERE file_pk=? AND status IN ('clean','infected','skipped')), 0) "
                             "AND COALESCE(scan_started_at, updated_at) >= COALESCE((SELECT MAX(created_at) FROM "
                             "task_event WHERE tenant_id=? AND task_id=? AND event_type='task.manual_retry'), 0)")
                  .arg(transientReasonListSql()),
              {c.filePk, c.filePk, c.tenantId, c.taskId});
    // MIN without matching records still returns one row, holding NULL. Without the null check the
    // outage would seem to start at 0 and the waiting window would be over at once.
    if (q.ok() && q.next() && !q.value(0).isNull())
        return q.value(0).toLongLong();
    // Also reached when the query failed. "Now" makes the elapsed time zero, so the caller waits
    // rather than failing the file over a lookup error.
    return QDateTime::currentSecsSinceEpoch();
}

// The chunk files of a candidate in index order.
QStringList candidateChunkPaths(const KivsConfig &config, const FinalizeCandidate &c, const QString &segment,
                                int chunkCount)
{
    // The paths are only computed; whether the files exist is left to the assembly or the upload
    // probe. Indexes run from 0 to chunkCount - 1, and a count of 0 gives an empty list.
    QStringList paths;
    for (int i = 0; i < chunkCount; ++i)
        paths << chunkPath(config, c.srcNode, segment, c.taskId, c.fileId, i);
    return paths;
}

// The user sees the stage's code; the operator reads here which setting stops the stage.
void logCryptoStageBlocked(const KivsConfig &config, const FinalizeCandidate &c, const QString &code)
{
    // The cause follows the configuration alone, while encryptStep asks for the module first. With
    // encryption off and the module off too, the log therefore shows the module's code beside the
    // configuration's cause.
    const char *cause = config.crypto.enabled
        ? "the quantum_crypto module is not enabled or not ready for this tenant"
        : "content encryption is off in the configuration (crypto.enabled is false; a sending node needs "
          "crypto.enabled with a bulkProvider and a masterKeyPath)";
    qWarning("finalize crypto stage cannot run task=%s file=%s code=%s: %s", qUtf8Printable(c.taskId),
             qUtf8Printable(c.fileId), qUtf8Printable(code), cause);
}

} // namespace

// What one finalisation carries from step to step.
struct FinalizeWork {
    // All services share the one connection, so what they write inside commitStep's transaction
    // belongs to that transaction. The object stays in place for the whole finalisation, because
    // the lease guard is handed a pointer to one of its members.
    FinalizeWork(const KivsConfig &config, QSqlDatabase db)
        : capacity(config, db)
        , ledger(config, db)
        , leases(db)
        , pipeline(config, db)
        , scanRecords(config, db)
    {
    }

    // The file's row as the claim step reads it.
    qint64 size = 0;
    // Empty when the client declared no digest. That decides in assembleStep whether the final is
    // built before or during the pass, and in hashStep whether there is anything to compare with.
    QString clientSha;
    qint64 chunkSize = 0;
    int chunkCount = 0;
    QString hashScheme;
    qint64 contentObjectId = 0;
    // Can change twice: claimStep replaces a reservation that needs a refresh, and commitStep
    // takes over the one the task holds by then. followUpStep releases whichever is left here.
    QString reservationId;

    QString segment;
    QString finalFile;
    QString locator;
    KivsStorageCapacity capacity;
    KivsStorageExpansionPermit permit;
    KivsContentLedger ledger;
    // Must stay declared before `lease`, whose guard gets a pointer to it: members are destroyed
    // in reverse order, so the guard goes first.
    KivsContentLeases leases;
    KivsSecurityPipelineService pipeline;
    KivsScanRecordStore scanRecords;
    // The ledger row claimStep registers as staging; commitStep turns the same row into its end
    // state.
    qint64 finalArtifactId = 0;
    // The streaming pass: the digest the scan and a left cipher file are judged by before the pass
    // (the client's, else one read ahead), the scan begun on it (or why it could not begin), the
    // encryption run during the pass, and what the pass found.
    QString expectedSha;
    std::optional<KivsTaskFileStreamScan> scan;
    // False also when streamStep stopped before trying a scan. In that case `stream.hashErr` is
    // set and hashStep ends the run before scanStep looks at this.
    bool scanBegun = false;
    QString scanBeginErr;
    int scanBeginStatus = 200;
    QString scanBeginReason;
    std::optional<KivsFinalEncryption> encryption;
    // The streaming pass builds the final as well (see assembleStep).
    bool assembleInPass = false;
    KivsFinalStreamOutcome stream;
    std::optional<KivsProcessingLeaseGuard> lease;
    // The digest the pass computed. It is filled by hashStep, so the steps after it may use it and
    // the ones before it may not.
    QString serverSha;
    QString merkleRoot;
    // Set once the cipher file is committed, at which point the plain final is gone. commitStep
    // uses it to choose the stage, the artifact's state and whether to charge the reservation.
    bool encrypted = false;
    bool allFinal = false;
    bool approvalDue = false;
    bool result = false; // what finalizeFile answers when a step ends it

    // Records how a stage stands for the file. Nothing comes back from here, so a step's outcome
    // does not depend on whether the record could be written.
    void fact(qint64 taskPk, qint64 filePk, const QString &stage, const QString &status, const QString &reason,
              const QJsonObject &details = {})
    {
        pipeline.upsertStep(taskPk, filePk, stage, status, reason, details);
    }
};

KivsTaskFinalizer::KivsTaskFinalizer(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Runs the steps as one chain in which the first false ends the run. The answer is then
// `w.result`: still false for an error, set to true where stopping is no failure, such as a file
// someone else has claimed, or set to what the deferral answered. A true answer therefore does not
// prove the file is final; `claimedOut` tells whether this call took it.
bool KivsTaskFinalizer::finalizeFile(const FinalizeCandidate &c, QString *err, bool *claimedOut) const
{
    // Cleared before anything can return, so an early exit never leaves the caller's old value
    // standing.
    if (claimedOut)
        *claimedOut = false;
    FinalizeWork w(m_config, m_db);
    // The order is binding: each step reads what earlier ones left in `w`. Scan and encryption
    // begin in streamStep, but their results are accepted only in scanStep and encryptStep, after
    // hashStep has confirmed the digest.
    if (claimStep(c, w, err, claimedOut) && assembleStep(c, w, err) && streamStep(c, w, err) && hashStep(c, w, err)
        && scanStep(c, w, err) && encryptStep(c, w, err) && commitStep(c, w, err) && followUpStep(c, w, err))
        return true;
    return w.result;
}

// Puts everything that can refuse without touching the file's state first: row, reservation,
// content object, expansion permit, artifact row. Only then is the file claimed and the lease
// taken. Refusals before the claim therefore return plainly, without failFile.
bool KivsTaskFinalizer::claimStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err, bool *claimedOut) const
{
    {
        // The join also requires that the file belongs to the task. No such row gives
        // "finalize_query_failed:" with nothing after the colon, while a database error puts its
        // text there.
        KivsSql q(m_db,
                  QStringLiteral("SELECT f.size, COALESCE(f.sha256_client, ''), f.chunk_size, f.chunk_cnt, f.hash_scheme, "
                                 "COALESCE(f.content_object_id, 0), COALESCE(t.storage_reservation_id, ''), f.name "
                                 "FROM task_file f JOIN task t ON t.id=f.task_pk WHERE t.id=? AND f.id=? LIMIT 1"),
                  {c.taskPk, c.filePk});
        if (!q.ok() || !q.next()) {
            kivsSetErr(err, QStringLiteral("finalize_query_failed:%1").arg(q.ok() ? QString() : q.error()));
            return false;
        }
        w.size = q.value(0).toLongLong();
        w.clientSha = q.value(1).toString();
        w.chunkSize = q.value(2).toLongLong();
        w.chunkCount = q.value(3).toInt();
        w.hashScheme = q.value(4).toString();
        w.contentObjectId = q.value(5).toLongLong();
        w.reservationId = q.value(6).toString();
    }
    w.segment = tenantStorageSegment(c.tenantId);
    w.finalFile = finalPath(m_config, c.srcNode, w.segment, c.taskId, c.fileId);
    // The form the artifact row and the library row store, as opposed to `finalFile`, which the
    // file operations use. Node n1, segment s1, task t1 and file f1 give "task/n1/s1/t1/f1/final".
    w.locator = QStringLiteral("task/%1/%2/%3/%4/final").arg(c.srcNode, w.segment, c.taskId, c.fileId);

    if (w.capacity.enabled()) {
        KivsStorageError refusal;
        // The reservation must cover the whole file in the data role before a byte is written.
        if (!w.capacity.validateReservation(w.reservationId, c.tenantId, c.taskId, QStringLiteral("data"), w.size,
                                            &refusal)) {
            // Some refusals can be mended by a new reservation and go on below; all others end the
            // attempt with their own code.
            if (!KivsStorageCapacity::isRefreshableReservationError(refusal.code)) {
                kivsSetErr(err, refusal.code);
                return false;
            }
            KivsStoragePeakRequest request;
            request.operation = QStringLiteral("finalize");
            request.bytes = w.size;
            const KivsStoragePeakPlan plan = KivsStoragePeakCalculator::calculate(request);
            const KivsStorageReservation refreshed =
                w.capacity.refreshTaskReservation(c.taskPk, QStringLiteral("finalize"), plan, 86400);
            // An empty id counts as a failure even when no error code came with it, since the
            // later charge and release need an id.
            if (refreshed.reservationId.isEmpty() || refreshed.error.isSet()) {
                kivsSetErr(err, refreshed.error.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable")
                                                               : refreshed.error.code);
                return false;
            }
            w.reservationId = refreshed.reservationId;
        }
    }
    // The query turns a missing id into 0. The processing lease is taken on the content object, so
    // without one the file is not claimed at all.
    if (w.contentObjectId < 1) {
        kivsSetErr(err, QStringLiteral("content_object_missing"));
        return false;
    }

    {
        QString permitErr;
        // Asked for before the claim and kept in `w`, so the permit object lives through assembly,
        // pass and commit, the time in which the volumes grow.
        if (!w.capacity.tryAcquireExpansionPermit({QStringLiteral("data"), QStringLiteral("archive")}, &w.permit,
                                                  &permitErr)) {
            // Busy is no error: the answer is true with the file unclaimed, which leaves it as it
            // was for another attempt.
            if (permitErr == QLatin1String("storage_expansion_busy")) {
                w.result = true;
                return false;
            }
            kivsSetErr(err, permitErr.isEmpty() ? QStringLiteral("source_storage_space_insufficient") : permitErr);
            return false;
        }
    }

    {
        // The row exists before the first byte of the final does, marked building and staging, so
        // a final left by a stopped run is known to the ledger. commitStep moves it to verified.
        KivsArtifactRegistration a;
        a.filePk = c.filePk;
        a.type = KivsArtifactType::Final;
        a.relativePath = w.locator;
        a.volumeRole = KivsVolumeRole::Data;
        a.manifestState = KivsManifestState::Building;
        a.state = KivsArtifactState::Staging;
        if (!w.ledger.registerArtifact(a, &w.finalArtifactId, err))
            return false;
    }

    // Two separate answers: a false return is an error of the claim itself, while `claimed`
    // staying false means the file was not to be had. The second ends the run quietly with a true
    // result.
    bool claimed = false;
    if (!KivsLifecycleService(m_db).tryBeginFinalize(c.filePk, &claimed, err))
        return false;
    if (!claimed) {
        w.result = true;
        return false;
    }
    if (claimedOut)
        *claimedOut = true;

    // The lease lasts as long as a finalisation may run before it counts as stale, but at least 60
    // seconds: a setting of 20 gives 60, a setting of 900 gives 900.
    const qint64 ttl = std::max<qint64>(60, m_config.xfer.finalizeStaleSec);
    QString leaseErr;
    const QString leaseId =
        w.leases.acquireLease(w.contentObjectId, 0, c.tenantId, c.corpId, KivsLeaseType::Finalize,
                              QStringLiteral("task_file"), QString::number(c.filePk), ttl, &leaseErr);
    if (leaseId.isEmpty()) {
        kivsSetErr(err, leaseErr.isEmpty() ? QStringLiteral("processing_lease_failed") : leaseErr);
        return false;
    }
    // The guard takes charge of the lease for the rest of the run, so the later steps have no
    // lease handling on their many exits.
    w.lease.emplace(&w.leases, leaseId);
    return true;
}

// Ends the file's finalisation for good and always returns false. `eventReason` goes to the task's
// event and the stage record, `fileError` to the file's row, `returned` to the log and the caller.
// They can differ: an unreadable layout is the event "hash_failed", while the row and the caller
// get the precise error. An empty `stage` means the caller has already recorded the failed stage.
bool KivsTaskFinalizer::failFile(const FinalizeCandidate &c, FinalizeWork &w, const QString &eventReason,
                                 const QString &stage, const QString &fileError, const QString &returned,
                                 QString *err) const
{
    // A write that found the data volume full is no fault of the file: it waits for room.
    if (kivsIsStorageSpaceFailure(returned) || kivsIsStorageSpaceFailure(eventReason))
        return waitForLater(c, w, QStringLiteral("source_storage_space_insufficient"), err);
    recordFinalizeFailure(c.taskPk, c.filePk, eventReason);
    if (!stage.isEmpty())
        w.fact(c.taskPk, c.filePk, stage, QStringLiteral("failed"), eventReason);
    // Only the assembled final goes; the chunk files are not touched here.
    QFile::remove(w.finalFile);
    markFileError(c.taskPk, c.filePk, fileError);
    // A library upload that failed is no longer on its way to "ready": its library row says so.
    QString libErr;
    // Called for every task, library or not. Its failure is only logged, because the file's own
    // error is already stored and must remain the one reported.
    if (!KivsLibraryRecords(m_db).followUploadTask(c.taskPk, c.fileId, QStringLiteral("error"), QString(), QString(),
                                                   &libErr))
        qWarning("library error status update failed task=%s file=%s code=%s", qUtf8Printable(c.taskId),
                 qUtf8Printable(c.fileId), qUtf8Printable(libErr));
    qWarning("finalize failed task=%s file=%s code=%s", qUtf8Printable(c.taskId), qUtf8Printable(c.fileId),
             qUtf8Printable(returned));
    kivsSetErr(err, returned);
    return false;
}

// Puts the file back without failing it: what the attempt built is removed, its stage records
// restart and a later attempt is scheduled. It returns false to stop the chain, while the answer
// of finalizeFile is what the deferral returned, so failFile can pass its return value on
// unchanged.
bool KivsTaskFinalizer::waitForLater(const FinalizeCandidate &c, FinalizeWork &w, const QString &code,
                                     QString *err) const
{
    QFile::remove(w.finalFile);
    QFile::remove(downloadPlainPath(m_config, c.srcNode, w.segment, c.taskId, c.fileId));
    w.pipeline.restartSteps(c.taskPk, c.filePk, code);
    // The capacity service learns that a write met a full volume.
    if (code == QLatin1String("source_storage_space_insufficient"))
        w.capacity.volumes().reportIoFailure(QStringLiteral("data"), code);
    w.result = deferFile(c, code, Pause::Grow, err);
    return false;
}

// Answers whether an integrity error came from chunks that must be sent again. When true, the
// upload is open for them and the caller must return without failFile, since marking the file
// failed would contradict the reopened upload. When false, the caller fails the file.
bool KivsTaskFinalizer::reopenCommittedUpload(const FinalizeCandidate &c, const FinalizeWork &w,
                                              const QString &error) const
{
    // Other hash schemes are not probed, so their errors fail the file directly.
    if (w.hashScheme != QLatin1String("chunk-merkle-v1"))
        return false;
    QJsonObject result;
    QString probeErr;
    // Success alone is not enough. If the probe finds no chunk missing, the error has another
    // cause and sending again would not mend it.
    if (KivsUploadManifestService(m_db, w.capacity.enabled())
            .prepareCommittedResume(c.filePk, candidateChunkPaths(m_config, c, w.segment, w.chunkCount), &result,
                                    &probeErr, true)
        && !result.value(QStringLiteral("missingChunks")).toArray().isEmpty()) {
        // Built from the chunks now found wanting, so it must not outlive them; the next attempt
        // assembles a new one.
        QFile::remove(w.finalFile);
        w.pipeline.restartSteps(c.taskPk, c.filePk, QStringLiteral("upload_reopened"));
        qWarning("committed upload reopened missing chunks task=%s file=%s code=%s missing=%s",
                 qUtf8Printable(c.taskId), qUtf8Printable(c.fileId), qUtf8Printable(error),
                 qUtf8Printable(jsonCompact(QJsonObject{{QStringLiteral("m"), result.value(QStringLiteral("missingChunks"))}})));
        return true;
    }
    // A "state_conflict" means the upload was not in a state to be reopened, which is an ordinary
    // answer and not worth a warning.
    if (!probeErr.isEmpty() && probeErr != QLatin1String("state_conflict"))
        qWarning("committed upload recovery probe failed task=%s file=%s code=%s probe=%s", qUtf8Printable(c.taskId),
                 qUtf8Printable(c.fileId), qUtf8Printable(error), qUtf8Printable(probeErr));
    return false;
}

// Chooses when the final comes into being. One chunk is cloned or copied at once. Several chunks
// with a declared digest are left to streamStep, which saves reading the final again. Several
// without one are assembled here, since the digest must be read from the finished file first.
bool KivsTaskFinalizer::assembleStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const
{
    w.fact(c.taskPk, c.filePk, QStringLiteral("transfer"), QStringLiteral("done"), QStringLiteral("all_chunks_received"),
           QJsonObject{{QStringLiteral("source"), QStringLiteral("finalize_worker")}});
    w.fact(c.taskPk, c.filePk, QStringLiteral("hash"), QStringLiteral("active"), QStringLiteral("hash_started"));

    // The scan and the verdict to reuse go by the declared digest; without one the final must be
    // read before the pass, so it is built first.
    if (w.chunkCount > 1 && !w.clientSha.isEmpty()) {
        // No final exists yet when this returns. streamStep therefore repeats the two checks
        // skipped here, for the assembly error and for the file mode.
        w.assembleInPass = true;
        return true;
    }
    QString assemblyErr;
    // A single chunk already is the whole file, so no merging is needed. A later step may delete
    // the final without losing the chunk.
    const bool ok = w.chunkCount == 1
                        ? cloneOrCopyFile(chunkPath(m_config, c.srcNode, w.segment, c.taskId, c.fileId, 0),
                                          w.finalFile, &assemblyErr)
                        : assembleFinalFromChunks(finalAssembly(c, w), &assemblyErr);
    if (!ok)
        return assemblyFailed(c, w, assemblyErr.isEmpty() ? QStringLiteral("finalize_merge_failed") : assemblyErr, err);
    return finalReadable(c, w, err);
}

// Describes the assembly for both ways of building the final. The follower is left unset; only the
// streaming pass adds one.
KivsFinalAssembly KivsTaskFinalizer::finalAssembly(const FinalizeCandidate &c, const FinalizeWork &w) const
{
    KivsFinalAssembly a;
    a.chunkPaths = candidateChunkPaths(m_config, c, w.segment, w.chunkCount);
    a.chunkSize = w.chunkSize;
    a.chunkCount = w.chunkCount;
    a.size = w.size;
    a.finalPath = w.finalFile;
    a.timeoutMs = m_config.xfer.finalizeCommandTimeoutMs;
    return a;
}

// Shared by assembleStep and streamStep. The failed integrity record is written first, because
// reopening the upload restarts the stage records and would otherwise be overwritten by it.
bool KivsTaskFinalizer::assemblyFailed(const FinalizeCandidate &c, FinalizeWork &w, const QString &error,
                                       QString *err) const
{
    w.fact(c.taskPk, c.filePk, QStringLiteral("integrity"), QStringLiteral("failed"), error);
    if (reopenCommittedUpload(c, w, error)) {
        kivsSetErr(err, error);
        return false;
    }
    // The empty stage keeps failFile from writing the integrity record a second time.
    return failFile(c, w, error, QString(), error, error, err);
}

// Sets the mode downloads need while the file is still being finalised. If that fails, the file's
// row gets the general code and the caller the detailed error.
bool KivsTaskFinalizer::finalReadable(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const
{
    QString chmodErr;
    if (!makeDownloadReadable(w.finalFile, &chmodErr)) {
        const QString code = QStringLiteral("download_chmod_failed");
        return failFile(c, w, code, QStringLiteral("integrity"), code, chmodErr, err);
    }
    return true;
}

// Reads the final once for hashing, scanning and, where wanted, encryption. Errors of the layout,
// the hashes, the scan and the encryption do not end this step: they stay in `w` and the step
// answers true, so that hashStep, scanStep and encryptStep judge them in their order. Only a
// failed assembly or file mode ends the run here.
bool KivsTaskFinalizer::streamStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const
{
    KivsFinalStreamJobs jobs;
    jobs.finalPath = w.finalFile;
    if (w.assembleInPass) {
        // The description is captured by value, so the job does not lean on this function's
        // variables. It is mutable because the follower is handed in only when the pass runs, and
        // the pointer to it is used within that call alone.
        jobs.assemble = [assembly = finalAssembly(c, w)](const KivsAssemblyFollower &follower, QString *e) mutable {
            assembly.follower = &follower;
            return assembleFinalFromChunks(assembly, e);
        };
    }
    {
        const KivsUploadManifestService manifest(m_db, w.capacity.enabled());
        QString layoutErr;
        // Without a layout there is nothing to hash by, so the pass is skipped; hashStep finds the
        // error and reopens the upload or fails the file.
        if (!manifest.finalHashLayout(c.filePk, &jobs.layout, &layoutErr)) {
            w.stream.hashErr = layoutErr;
            return true;
        }
        // Without a declared digest, the verdict to reuse and the scan record need it first.
        w.expectedSha = w.clientSha;
        // This reads a final that exists: with an empty client digest, assembleStep has always
        // built it already.
        if (w.expectedSha.isEmpty()
            && !manifest.finalHashes(c.filePk, w.finalFile, &w.expectedSha, nullptr, &w.stream.hashErr))
            return true;
    }
    w.scan.emplace(w.scanRecords, m_config, m_db, c.taskPk, c.filePk, w.locator);
    // A refused scan is not reported here. The pass still runs for the hashes, and scanStep takes
    // up the stored error, so a digest mismatch is reported ahead of a scanner problem.
    w.scanBegun = w.scan->begin(w.expectedSha, &w.scanBeginErr, &w.scanBeginStatus, &w.scanBeginReason);
    jobs.scan = w.scanBegun ? &*w.scan : nullptr;
    // The encryption runs during the pass only where the encryption step will want it; a file
    // whose scan could not begin is not encrypted in vain.
    QString moduleReason;
    // encryptStep tests plan, module and configuration again and turns a refusal into a failure.
    // Here a refusal merely leaves the encryption out of the pass.
    if (w.scanBegun && m_config.crypto.enabled
        && w.pipeline.isPlannedStageApplicable(c.taskPk, c.filePk, QStringLiteral("crypto"))
        && KivsModuleCapabilityService(m_config, m_db).isModuleEnabled(c.tenantId, QStringLiteral("quantum_crypto"),
                                                                       &moduleReason)) {
        w.encryption.emplace(m_config, m_db);
        QString prepareErr;
        // The error is dropped on purpose of the flow: with `encryption` reset, encryptStep
        // encrypts the final in a run of its own, which reports any lasting error itself.
        if (w.encryption->prepare(c.filePk, c.srcNode, w.segment, c.taskId, c.fileId, w.finalFile, w.expectedSha,
                                  &prepareErr))
            jobs.encryption = &*w.encryption;
        else
            w.encryption.reset();
    }
    w.stream = runFinalStream(jobs);
    if (!w.assembleInPass)
        return true;
    // Checked before the file mode, since there may be no complete final to change. The scan saw
    // only part of the content and is given up before the failure is recorded.
    if (!w.stream.assemblyErr.isEmpty()) {
        if (w.scan)
            w.scan->abandon();
        return assemblyFailed(c, w, w.stream.assemblyErr, err);
    }
    if (!finalReadable(c, w, err)) {
        if (w.scan)
            w.scan->abandon();
        return false;
    }
    return true;
}

// Decides whether the bytes are the ones that were sent. Nothing the scan or the encryption
// produced during the pass is accepted before this step has passed.
bool KivsTaskFinalizer::hashStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const
{
    if (!w.stream.hashErr.isEmpty()) {
        const QString &error = w.stream.hashErr;
        if (w.scan)
            w.scan->abandon();
        w.fact(c.taskPk, c.filePk, QStringLiteral("hash"), QStringLiteral("failed"), error);
        // A chunk damaged after it was received shows up here as a hash error; sending it again
        // spares the user a failed file.
        if (reopenCommittedUpload(c, w, error)) {
            kivsSetErr(err, error);
            return false;
        }
        return failFile(c, w, QStringLiteral("hash_failed"), QString(), error, error, err);
    }
    w.serverSha = w.stream.sha256;
    w.merkleRoot = w.stream.merkleRoot;
    // Without a declared digest there is nothing to compare, and the computed one becomes the
    // file's digest.
    if (!w.clientSha.isEmpty() && w.clientSha != w.serverSha) {
        // What was scanned is not what the client declared: the scan leaves no record.
        if (w.scan)
            w.scan->abandon();
        const QString mismatch = QStringLiteral("hash_mismatch");
        return failFile(c, w, mismatch, QStringLiteral("hash"), mismatch, mismatch, err);
    }
    QJsonObject details{{QStringLiteral("sha256"), w.serverSha}, {QStringLiteral("hashScheme"), w.hashScheme}};
    // Left out of the details when the pass produced none, rather than stored as an empty value.
    if (!w.merkleRoot.isEmpty())
        details.insert(QStringLiteral("merkleRoot"), w.merkleRoot);
    w.fact(c.taskPk, c.filePk, QStringLiteral("hash"), QStringLiteral("done"), QStringLiteral("hash_verified"), details);
    QString libErr;
    // Only the progress shown for a library upload; a failure is logged and the file goes on.
    if (!KivsLibraryRecords(m_db).followUploadTask(c.taskPk, c.fileId, QStringLiteral("processing"), QString(),
                                                   QString(), &libErr))
        qWarning("library processing status update failed task=%s file=%s code=%s", qUtf8Printable(c.taskId),
                 qUtf8Printable(c.fileId), qUtf8Printable(libErr));
    return true;
}

// Turns the scan into one of three ends: go on, wait for the scanner, or fail. Failing differs by
// destination, because a library upload also has to show its verdict on its library row.
bool KivsTaskFinalizer::scanStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const
{
    // The values of the failed begin are the starting point: when `scanBegun` is false, finish is
    // never called and they are judged below just as a failed finish would be.
    QString scanErr = w.scanBeginErr;
    QString scanReason = w.scanBeginReason;
    int scanStatus = w.scanBeginStatus;
    // The scan was begun on the expected digest; finish gets the computed one, so the verdict is
    // tied to the content actually read.
    if (w.scanBegun && w.scan->finish(w.serverSha, &scanErr, &scanStatus, &scanReason)) {
        // A verdict (not a skip by the plan) shows the scanner answers again.
        if (scanReason != QLatin1String("virus_scan_skipped_policy"))
            endScannerOutage();
        return true;
    }
    // A scanner the configuration never set up is no outage that waiting mends: the file fails at
    // once, under the reason that names what the configuration lacks.
    const bool unconfigured = kivsAntivirusNotConfigured(scanReason);
    // Order of choice: the reason naming the missing setup, then the scan's own error, then
    // "virus_scan_unavailable" when the scan gave no error at all.
    const QString error = unconfigured          ? scanReason
                          : scanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable")
                                              : scanErr;
    // A scanner outage is not a verdict: the file waits for the scanner, with a pause of its own,
    // until a day after the outage began.
    if (isTransientScanReason(scanReason)
        && QDateTime::currentSecsSinceEpoch() - firstTransientScanFailureAt(m_db, c)
               < kTransientScanWindowSeconds) {
        // The window is 24 * 3600 = 86400 seconds. An outage begun at 1000000 still waits at
        // 1086399 (86399 elapsed); from 1086400 on the file takes the failing path below. The
        // final is rebuilt by the next attempt.
        QFile::remove(w.finalFile);
        w.pipeline.restartSteps(c.taskPk, c.filePk, QStringLiteral("virus_scan_service_unavailable"),
                                {QStringLiteral("virus")});
        // The deferral carries the general code, with the scanner's exact reason beside it.
        w.result = deferFile(c, QStringLiteral("virus_scan_service_unavailable"), Pause::Grow, err, scanReason);
        return false;
    }
    QFile::remove(w.finalFile);
    qWarning("finalize failed task=%s file=%s code=%s", qUtf8Printable(c.taskId), qUtf8Printable(c.fileId),
             qUtf8Printable(error));
    recordFinalizeFailure(c.taskPk, c.filePk, error);
    bool library = false;
    if (!isLibraryTask(m_db, c.taskPk, &library, err))
        return false;
    // Tells a finding about the content from a scan that gave none; the library row shows
    // "blocked" for the first and "scan_failed" for the second.
    const bool blocked =
        error == QLatin1String("virus_scan_blocked") || error == QLatin1String("virus_signature_detected");
    // Tasks with another destination, and errors that have no public access reason, need no
    // library verdict: the error on the file's row is enough.
    if (!library || KivsAntivirusService::publicAccessReason(error).isEmpty()) {
        markFileError(c.taskPk, c.filePk, error);
    } else {
        QString libraryErr;
        // The library row is written before the file is marked failed. If that write fails for
        // another reason than a deleted library file, the step returns the library error and
        // leaves the file unmarked.
        if (!KivsLibraryRecords(m_db).followUploadTask(c.taskPk, c.fileId,
                                                       blocked ? QStringLiteral("blocked")
                                                               : QStringLiteral("scan_failed"),
                                                       QString(), QString(), &libraryErr)) {
            // Its library file was deleted meanwhile: the upload ends with its verdict.
            if (libraryErr == QLatin1String("library_file_deleted")) {
                // With the library file gone no row is left to show the verdict, so the file takes
                // it and the caller gets the scan error instead of "library_file_deleted".
                markFileError(c.taskPk, c.filePk, error);
                libraryErr = error;
            }
            kivsSetErr(err, libraryErr);
            return false;
        }
        // What reaches here every later attempt would meet again (an outage is waited out above):
        // the upload ends, its library file showing why, instead of being scanned again and again.
        markFileError(c.taskPk, c.filePk, error);
    }
    kivsSetErr(err, error);
    return false;
}

// Replaces the plain final by a cipher file when the plan asks for it. A planned stage that cannot
// run fails the file; it is never passed on unencrypted.
bool KivsTaskFinalizer::encryptStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const
{
    if (!w.pipeline.isPlannedStageApplicable(c.taskPk, c.filePk, QStringLiteral("crypto")))
        return true;
    {
        QString captureErr;
        // Has to come before the encryption, which removes the plain final the archive reads from.
        // On failure the step returns without failFile, so the final stays and the file is not
        // marked failed.
        if (!KivsArchiveService(m_config, m_db)
                 .captureArchiveSourceBeforePlainFinalRemoval(c.taskPk, c.filePk, w.finalFile, w.serverSha,
                                                              &captureErr)) {
            const QString error = captureErr.isEmpty() ? QStringLiteral("archive_capture_failed") : captureErr;
            w.fact(c.taskPk, c.filePk, QStringLiteral("archive"), QStringLiteral("failed"), error);
            qWarning("finalize archive capture failed task=%s file=%s code=%s", qUtf8Printable(c.taskId),
                     qUtf8Printable(c.fileId), qUtf8Printable(error));
            kivsSetErr(err, error);
            return false;
        }
    }
    QString moduleReason;
    // Asked again although streamStep asked too: there a refusal only left the encryption out,
    // here it gets its code and its failure.
    if (!KivsModuleCapabilityService(m_config, m_db).isModuleEnabled(c.tenantId, QStringLiteral("quantum_crypto"),
                                                                     &moduleReason)) {
        const QString error = moduleReason.isEmpty() ? QStringLiteral("module_config_missing") : moduleReason;
        logCryptoStageBlocked(m_config, c, error);
        return failFile(c, w, error, QStringLiteral("crypto"), error, error, err);
    }
    if (!m_config.crypto.enabled) {
        const QString error = QStringLiteral("crypto_runtime_disabled");
        logCryptoStageBlocked(m_config, c, error);
        return failFile(c, w, error, QStringLiteral("crypto"), error, error, err);
    }
    {
        QString startErr;
        // The file's state must say that encryption began before the plain final can be replaced.
        // If this cannot be stored, nothing has been encrypted into place yet.
        if (!KivsLifecycleService(m_db).markFileCryptoStarted(c.filePk, &startErr)) {
            w.fact(c.taskPk, c.filePk, QStringLiteral("crypto"), QStringLiteral("failed"),
                   QStringLiteral("crypto_state_start_failed"));
            kivsSetErr(err, startErr);
            return false;
        }
    }
    w.fact(c.taskPk, c.filePk, QStringLiteral("crypto"), QStringLiteral("active"), QStringLiteral("crypto_started"));
    bool reused = false;
    // An encryption error from the pass settles the matter: the test below then tries neither
    // commit nor a second encryption.
    QString cryptoErr = w.stream.cryptoErr;
    // The pass encrypted the final (or found a left cipher file to adopt); otherwise it is done now.
    const bool fromPass = w.encryption && (w.stream.encrypted || !w.encryption->readsPlain());
    // Three cases. The pass encrypted: commit puts that file in place. A left cipher file is
    // adopted: the pass had nothing to read, and commit is still due. No encryption was prepared:
    // the final is read once more and encrypted now, under the verified digest.
    const bool encrypted = cryptoErr.isEmpty()
                           && (fromPass ? w.encryption->commit(&reused, &cryptoErr)
                                        : KivsTaskFileCrypto(m_config, m_db)
                                              .encryptFinalIfConfigured(c.filePk, c.srcNode, w.segment, c.taskId,
                                                                        c.fileId, w.finalFile, w.serverSha, &reused,
                                                                        &cryptoErr));
    if (!encrypted) {
        const QString error = cryptoErr.isEmpty() ? QStringLiteral("crypto_encrypt_failed") : cryptoErr;
        return failFile(c, w, error, QStringLiteral("crypto"), error, error, err);
    }
    // `reused` covers both a key that existed before and a cipher file left by a stopped run, and
    // both are recorded as recovered.
    w.fact(c.taskPk, c.filePk, QStringLiteral("crypto"), QStringLiteral("done"),
           reused ? QStringLiteral("crypto_meta_recovered") : QStringLiteral("crypto_encrypted"));
    w.encrypted = true;
    return true;
}

// Makes file, manifest, artifact, reservation, library row and, for the last file, the task change
// in one transaction, so no reader finds a final file beside an unfinished task whose files are
// all done.
bool KivsTaskFinalizer::commitStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const
{
    // Encryption decides first; otherwise a file sent from this node has the stage Upload and one
    // that came from another node has Transfer.
    const KivsTaskStage fileStage = w.encrypted                   ? KivsTaskStage::Encrypted
                                    : c.srcNode == m_config.nodeId ? KivsTaskStage::Upload
                                                                   : KivsTaskStage::Transfer;
    w.fact(c.taskPk, c.filePk, QStringLiteral("integrity"), QStringLiteral("active"),
           QStringLiteral("finalize_commit_started"));
    QString commitErr;
    const bool committed = runLockedDbWriteWithRetry(
        QStringLiteral("finalize_db_update_failed"),
        [&](QString *e) {
            // The function may run again after a locked database, so what an earlier attempt set
            // must not carry over into this one.
            w.allFinal = false;
            w.approvalDue = false;
            // One attempt: the surrounding retry already waits out a locked database.
            if (!kivsBeginWriteTransaction(m_db, e, QStringLiteral("finalize_tx_begin_failed"), 1))
                return false;
            // Every exit between begin and commit goes through here; a plain return would leave
            // the transaction open on the shared connection.
            const auto abort = [&](const QString &text) {
                rollbackSql(m_db);
                *e = text;
                return false;
            };
            QString stepErr;
            // Must precede the count of open files below, which relies on seeing this file as
            // final within the same transaction.
            if (!KivsLifecycleService(m_db).markFileFinalized(c.filePk, fileStage, w.serverSha, &stepErr))
                return abort(stepErr);
            if (!KivsUploadManifestService(m_db, w.capacity.enabled()).markVerified(c.filePk, w.merkleRoot, &stepErr))
                return abort(stepErr);
            // After encryption the plain artifact is recorded as deleted with size 0, as its file
            // is gone; otherwise it is durable with its full size. The plain digest is kept in
            // both cases.
            if (!w.ledger.updateArtifact(w.finalArtifactId, w.encrypted ? 0 : w.size, w.serverSha,
                                         KivsManifestState::Verified,
                                         w.encrypted ? KivsArtifactState::Deleted : KivsArtifactState::Durable, false,
                                         &stepErr))
                return abort(stepErr);
            if (w.capacity.enabled()) {
                // Another writer of the task may have replaced its reservation while this file was
                // assembled and scanned (the old one ran out): the replacement carries what was
                // left of the old one, and the file is charged to (and the task's data role later
                // released from) whichever the task holds now. A cipher file was charged so already.
                KivsSql q(m_db, QStringLiteral("SELECT COALESCE(storage_reservation_id, '') FROM task WHERE id=?"),
                          {c.taskPk});
                if (!q.ok() || !q.next())
                    return abort(QStringLiteral("finalize_task_query_failed:%1").arg(q.ok() ? QString() : q.error()));
                const QString current = q.value(0).toString();
                // Ends the read before the same connection goes on to write.
                q.finish();
                // A task without a current reservation keeps the one claimStep validated or
                // refreshed.
                if (!current.isEmpty())
                    w.reservationId = current;
                if (!w.encrypted
                    && !w.capacity.consumeReservation(w.reservationId, QStringLiteral("data"), w.size, &stepErr))
                    return abort(stepErr);
            }
            // Unlike the earlier library updates this one can abort the commit: "ready" and the
            // final file have to appear together.
            if (!KivsLibraryRecords(m_db).followUploadTask(c.taskPk, c.fileId, QStringLiteral("ready"),
                                                           w.serverSha, w.locator, &stepErr))
                return abort(stepErr);
            qint64 open = 0;
            {
                // With three files, two of them final before, the third was marked above and the
                // count is 0: this is the run that moves the task on. With one still open it is 1
                // and the task stays as it is.
                KivsSql q(m_db, QStringLiteral("SELECT COUNT(*) FROM task_file WHERE task_pk=? AND status!='F'"),
                          {c.taskPk});
                if (!q.ok() || !q.next())
                    return abort(QStringLiteral("finalize_count_failed:%1").arg(q.error()));
                open = q.value(0).toLongLong();
            }
            if (open == 0) {
                w.allFinal = true;
                QString src, dst, approval;
                KivsTaskStage stage = KivsTaskStage::Other;
                {
                    // Read inside the transaction, so the task moves on by the approval state that
                    // holds at the commit.
                    KivsSql q(m_db,
                              QStringLiteral("SELECT src_node, dst_node, stage, COALESCE(approval_status, 'approved') "
                                             "FROM task WHERE id=?"),
                              {c.taskPk});
                    if (!q.ok() || !q.next())
                        return abort(QStringLiteral("finalize_task_query_failed:%1").arg(q.ok() ? QString() : q.error()));
                    src = q.value(0).toString();
                    dst = q.value(1).toString();
                    stage = kivsParseTaskStage(q.value(2).toString());
                    approval = q.value(3).toString();
                }
                // Only noted here; the approval request is created in followUpStep, once the
                // commit stands. A task without an approval status reads as approved and has none
                // due.
                w.approvalDue = approval == QLatin1String("awaiting_files");
                if (!KivsLifecycleService(m_db).markTaskAfterAllFilesFinalized(c.taskPk, m_config.nodeId, src, dst,
                                                                              stage, approval, fileStage, &stepErr))
                    return abort(stepErr);
            }
            return kivsCommitOrRollback(m_db, e, QStringLiteral("finalize_tx_commit_failed"));
        },
        &commitErr);
    // Reached when the retries are used up or a write was refused. Nothing of the transaction
    // remains, so the file fails here, or waits if the error was lack of space.
    if (!committed) {
        const QString error = commitErr.isEmpty() ? QStringLiteral("finalize_db_update_failed") : commitErr;
        return failFile(c, w, error, QStringLiteral("archive"), error, error, err);
    }
    w.fact(c.taskPk, c.filePk, QStringLiteral("integrity"), QStringLiteral("done"), QStringLiteral("finalized"),
           QJsonObject{{QStringLiteral("sha256"), w.serverSha}});
    return true;
}

// Runs once the file is committed, so nothing here can undo that. Retention, convergence,
// reservation and archive problems are only logged; the approval alone can make the step, and with
// it finalizeFile, answer false.
bool KivsTaskFinalizer::followUpStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const
{
    qInfo("file finalized task=%s file=%s size=%lld sha256=%s encrypted=%d", qUtf8Printable(c.taskId),
          qUtf8Printable(c.fileId), w.size, qUtf8Printable(w.serverSha), w.encrypted ? 1 : 0);
    // Clears the waiting state that earlier attempts of this file may have left.
    endDeferral(c);
    QString followErr;
    // Waits for the last file, since the call concerns all files of the task together.
    if (w.allFinal
        && !KivsContentTaskFiles(m_config, m_db)
                .markTaskFilesDownloadable(c.taskPk, QDateTime::currentSecsSinceEpoch(), &followErr))
        qWarning("content retention activation after finalize failed task=%s file=%s code=%s",
                 qUtf8Printable(c.taskId), qUtf8Printable(c.fileId), qUtf8Printable(followErr));
    followErr.clear();
    if (!KivsContentReclaim(m_config, m_db).convergeFile(c.filePk, &followErr))
        qWarning("content convergence after finalize failed task=%s file=%s code=%s", qUtf8Printable(c.taskId),
                 qUtf8Printable(c.fileId), qUtf8Printable(followErr));
    followErr.clear();
    // Released only after the last file, because the files still to come are charged to the same
    // reservation. The id is the one commitStep found on the task.
    if (w.allFinal && w.capacity.enabled()
        && !w.capacity.releaseReservationRole(w.reservationId, QStringLiteral("data"),
                                              QStringLiteral("pipeline_durable"), &followErr))
        qWarning("storage reservation release after finalize failed task=%s file=%s code=%s",
                 qUtf8Printable(c.taskId), qUtf8Printable(c.fileId), qUtf8Printable(followErr));
    // Planned but not possible is recorded as a failed ledger stage; the file itself stays final.
    if (w.pipeline.isPlannedStageApplicable(c.taskPk, c.filePk, QStringLiteral("ledger"))) {
        QString reason;
        if (KivsModuleCapabilityService(m_config, m_db).isModuleEnabled(c.tenantId, QStringLiteral("blockchain_log"),
                                                                        &reason))
            w.pipeline.recordLedgerNotarization(c.taskPk, c.filePk, w.serverSha);
        else
            w.fact(c.taskPk, c.filePk, QStringLiteral("ledger"), QStringLiteral("failed"), reason);
    }
    if (w.approvalDue) {
        QString approvalErr;
        int approvalStatus = 200;
        if (!ensureFinalizedTaskSendApproval(m_config, m_db, c.taskPk, &approvalErr, &approvalStatus)) {
            // A workflow error that trying again cannot change is stored on the task. Any other
            // error leaves the task unmarked. Either way the step answers false and the archive
            // below is not triggered.
            if (isPermanentApprovalWorkflowError(approvalErr)) {
                QString markErr;
                if (!markTaskApprovalSubmissionError(c.taskPk, approvalErr, &markErr)) {
                    kivsSetErr(err, markErr);
                    return false;
                }
            }
            kivsSetErr(err, approvalErr);
            return false;
        }
    }
    followErr.clear();
    // Called after each finalised file, not just the last, and after any approval that was due has
    // been settled.
    if (!KivsArchiveService(m_config, m_db).enqueueArchiveTask(c.taskPk, QStringLiteral("finalize"), &followErr, false))
        qWarning("archive finalize trigger failed task=%s file=%s code=%s", qUtf8Printable(c.taskId),
                 qUtf8Printable(c.fileId), qUtf8Printable(followErr));
    return true;
}
