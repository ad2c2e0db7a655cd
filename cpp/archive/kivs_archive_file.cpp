// Archiving one task file: from the best source it has (the plain final, the captured copy, or a
// plain file rebuilt from the cipher file), past the antivirus gate, under a storage reservation
// and a processing lease, copied and verified onto the archive volume and registered in the
// content ledger. Never fails as a whole: every failure is a "failed" outcome.
#include "archive/kivs_archive_internal.h"
#include "archive/kivs_archive_volume.h"

#include "antivirus/kivs_antivirus.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_time.h"
#include "content/kivs_content_leases.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_reclaim.h"
#include "storage/kivs_storage_capacity.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace kivsarchive {

namespace {

// Runs one file through the steps of ArchiveFileRun, which archiveOneFile calls in a fixed order.
// The first four settle whether a copy is needed, from where and on which reservation; a false
// from one of them ends the run with the outcome in m_out, which is a success when an existing
// copy was adopted. After that the artifact is registered, the copy is made under the lease, and
// cleanUp follows whatever the result. The steps hand facts on through members: chooseSource sets
// m_recovery, which doubles the space asked for and makes copyUnderLease rebuild the source first.
bool isFile(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// One file's archive run: each step returns false once the outcome is decided (failed, or an
// existing copy adopted).
class ArchiveFileRun {
public:
    // The configuration, ledger, input, task, file and progress callback are kept as references,
    // so they must outlive the run. archiveOneFile meets this by holding the run as a local
    // variable.
    ArchiveFileRun(const KivsConfig &config, QSqlDatabase db, const KivsContentLedger &ledger,
                   const FileStepInput &in, const std::function<void(const QString &)> &progress)
        : m_config(config)
        , m_db(db)
        , m_ledger(ledger)
        , m_leases(db)
        , m_reclaim(config, db)
        , m_in(in)
        , m_task(*in.task)
        , m_file(*in.file)
        , m_progress(progress)
        , m_root(config.archive.rootDir.trimmed())
        , m_capacity(config, db)
    {
        // Set before any check, so even a file refused at the first gate reports when its attempt
        // began.
        m_out.archiveStartedAt = kivsNowSecs();
    }

    // The antivirus gate, the configuration and the record's capture facts.
    bool checkPreconditions();
    // An existing copy with the right content is adopted.
    bool adoptExistingCopy();
    // The plain final, else the captured copy; without either, a rebuild from the cipher file where
    // the trigger allows one.
    bool chooseSource();
    // Space on the archive volume: the task's reservation, else one of the file's own.
    bool reserveSpace();
    bool registerArchiveArtifact();
    // Under the archive lease: the rebuild when needed, then the copy, verified and booked.
    void copyUnderLease();
    // A failed copy's artifact is abandoned and its bytes reclaimed; the rebuild's leftovers go.
    void cleanUp();

    FileOutcome &outcome() { return m_out; }

private:
    // No step assigns "success"; the run relies on FileOutcome starting with that status and on
    // fail() being what changes it.
    bool failed() const { return m_out.status != QLatin1String("success"); }
    // Always returns false, so a step can record the failure and end itself in one statement. A
    // later call overwrites the earlier code and message.
    bool fail(const QString &code, const QString &message)
    {
        m_out.status = QStringLiteral("failed");
        m_out.errorCode = code;
        m_out.errorMessage = message;
        return false;
    }
    void rebuildSource();
    void copyAndBook();

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    const KivsContentLedger &m_ledger;
    const KivsContentLeases m_leases;
    const KivsContentReclaim m_reclaim;
    const FileStepInput &m_in;
    const TaskFactsRow &m_task;
    const FileRowData &m_file;
    const std::function<void(const QString &)> &m_progress;
    const QString m_root;
    FileOutcome m_out;
    // Relative to the archive root and known from the preconditions on, whereas m_recoveryPath
    // stays empty until a rebuild begins. cleanUp uses that difference to tell whether there is a
    // file to remove.
    QString m_recoveryProbe;
    QString m_source;
    bool m_captureIsSource = false;
    bool m_recovery = false;
    KivsStorageCapacity m_capacity;
    QString m_reservationId;
    // Marks the reservation as the task's, shared with its other files, so this run may consume
    // from it but must not release it.
    bool m_taskReservation = false;
    // Declared after m_capacity, which it points to: members are destroyed in reverse order, so
    // the guard goes first, while the capacity object still exists.
    ArchiveReservationGuard m_reservationGuard;
    QString m_recoveryPath;
    qint64 m_recoveryArtifactId = 0;
};

bool ArchiveFileRun::checkPreconditions()
{
    {
        QString gateErr;
        int status = 200;
        // The gate's error text becomes the outcome's code, with "virus_scan_unavailable" where it
        // gives none. This comes before any hashing or copying of the file.
        if (!KivsAntivirusService(m_config, m_db).requireTaskFileClean(m_file.filePk, &gateErr, &status))
            return fail(gateErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : gateErr,
                        QStringLiteral("Archive blocked because the source file has not passed virus scan"));
    }
    if (m_root.isEmpty())
        return fail(QStringLiteral("archive_root_not_configured"), QStringLiteral("Archive root is not configured"));
    if (m_file.contentObjectId < 1)
        return fail(QStringLiteral("storage_metadata_unavailable"), QStringLiteral("Content object is missing"));
    {
        QString readErr;
        // Fills the capture's path and hash: chooseSource needs the first, copyAndBook compares
        // the second.
        if (!loadArchiveRecordSource(m_db, m_task.tenantId, m_task.taskId, m_file.fileId, &m_out.capture, &readErr))
            return fail(QStringLiteral("archive_record_source_query_failed"), readErr);
    }
    if (m_in.archivePath.isEmpty()) {
        // A layout segment that could leave its directory level.
        return fail(QStringLiteral("archive_path_outside_root"), m_in.archiveId);
    }
    // An attempt that was stopped (a killed process) left its temporaries in this file's own
    // directories; nothing else writes there.
    m_recoveryProbe = recoveryTmpRelPathFor(m_task.srcNode, m_in.tenantSegment, m_task.taskId, m_file.fileId);
    // Needs the root and the archive path, so it follows their checks. It also comes before the
    // rebuild and the copy, which create new files in these same places.
    removeStaleArchiveTemporaries(m_in.archivePath, QFileInfo(archiveJoin(m_root, m_recoveryProbe)).absolutePath());
    return true;
}

// True means "carry on", not "adopted". A missing file, one that cannot be hashed and one whose
// hash differs from the server's all return true and leave the replacement to the later copy.
bool ArchiveFileRun::adoptExistingCopy()
{
    if (!isFile(m_in.archivePath))
        return true;
    QString hashErr;
    const QString existing = sha256FileHex(m_in.archivePath, &hashErr);
    if (existing.isEmpty() || (!m_file.serverSha256.isEmpty() && m_file.serverSha256 != existing))
        return true;
    m_out.archiveSha256 = existing;
    m_out.sourceSha256 = m_file.serverSha256.isEmpty() ? existing : m_file.serverSha256;
    // Registered as verified with its real size at once, because the bytes on disk have just been
    // hashed. registerArchiveArtifact, by contrast, books a copy that does not exist yet.
    KivsArtifactRegistration reg;
    reg.filePk = m_file.filePk;
    reg.type = KivsArtifactType::Archive;
    reg.externalPath = m_in.archivePath;
    reg.volumeRole = KivsVolumeRole::Archive;
    reg.physicalSize = QFileInfo(m_in.archivePath).size();
    reg.sha256 = existing;
    reg.manifestState = KivsManifestState::Verified;
    reg.state = KivsArtifactState::Verified;
    QString ledgerErr;
    if (!m_ledger.registerArtifact(reg, &m_out.archiveArtifactId, &ledgerErr)
        || !m_ledger.ensureFileReference(m_file.filePk, KivsReferenceType::Archive, m_in.archiveId, 0,
                                         {{QStringLiteral("retention"), QStringLiteral("permanent")}}, &ledgerErr))
        return fail(QStringLiteral("storage_metadata_unavailable"), ledgerErr);
    m_out.archivedAt = kivsNowSecs();
    // Ends the run while the status is still "success", so no space is reserved and no lease is
    // taken for a copy already in place.
    return false;
}

bool ArchiveFileRun::chooseSource()
{
    if (isFile(m_in.plainFinalPath)) {
        m_source = m_in.plainFinalPath;
    } else if (!m_out.capture.captureRelPath.isEmpty() && isFile(archiveJoin(m_root, m_out.capture.captureRelPath))) {
        m_source = archiveJoin(m_root, m_out.capture.captureRelPath);
        m_captureIsSource = true;
    }
    m_recovery = m_source.isEmpty();
    // These triggers rebuild on the first attempt; others must have failed with
    // "archive_source_missing" before. A run triggered by "recovery" that finds neither source
    // fails with that code, and a later run that is given it as previousErrorCode goes on to the
    // rebuild.
    const bool recoverAtOnce = m_in.triggerReason == QLatin1String("retry")
        || m_in.triggerReason == QLatin1String("clone_delivery")
        || m_in.triggerReason == QLatin1String("history_recovery");
    if (m_recovery && !recoverAtOnce && m_in.previousErrorCode != QLatin1String("archive_source_missing")) {
        m_recovery = false;
        return fail(QStringLiteral("archive_source_missing"), m_in.plainFinalPath);
    }
    return true;
}

// Tries the task's reservation as it stands, then a refreshed one, then one for this file alone. A
// failure to refresh is not final, since the file's own reservation is still open to it.
bool ArchiveFileRun::reserveSpace()
{
    KivsStoragePeakRequest request;
    request.operation = QStringLiteral("archive");
    request.bytes = m_file.size;
    request.fileCount = 1;
    request.archiveEncrypted = m_recovery;
    const KivsStoragePeakPlan plan = KivsStoragePeakCalculator::calculate(request);
    KivsStorageError storageError;
    if (!m_task.reservationId.isEmpty()) {
        KivsStorageError validation;
        // A rebuild puts the plain file on the archive volume beside the final copy, so both must
        // fit at once: a file of 100 MB needs 200 MB, against 100 MB when the source already
        // exists.
        if (m_capacity.validateReservation(m_task.reservationId, m_task.tenantId, m_task.taskId,
                                           QStringLiteral("archive"), m_recovery ? m_file.size * 2 : m_file.size,
                                           &validation)) {
            m_reservationId = m_task.reservationId;
            m_taskReservation = true;
        } else if (KivsStorageCapacity::isRefreshableReservationError(validation.code)) {
            const KivsStorageReservation refreshed =
                m_capacity.refreshTaskReservation(m_task.taskPk, QStringLiteral("archive"), plan, 7200);
            if (!refreshed.reservationId.isEmpty() && refreshed.error.code.isEmpty()) {
                m_reservationId = refreshed.reservationId;
                m_taskReservation = true;
            }
        } else if (validation.code != QLatin1String("storage_metadata_unavailable")) {
            // Stored only for errors that must stop the file, because a set storageError blocks
            // the fallback below. Unavailable metadata is left out on purpose of that rule and
            // leads to a reservation of the file's own.
            storageError = validation;
        }
    }
    if (m_reservationId.isEmpty() && !storageError.isSet()) {
        // The key joins task, file and server hash, as in "archive:42:7:" followed by the hash, so
        // repeated attempts on the same content present the same key.
        const KivsStorageReservation own = m_capacity.reserve(
            m_task.tenantId, m_task.corpId, QStringLiteral("archive"), QStringLiteral("task_file"),
            QString::number(m_file.filePk),
            QStringLiteral("archive:%1:%2:%3").arg(m_task.taskPk).arg(m_file.filePk).arg(m_file.serverSha256), plan,
            7200);
        if (own.reservationId.isEmpty() || own.error.isSet())
            storageError = own.error;
        else
            m_reservationId = own.reservationId;
    }
    // Also catches a reservation that came back with neither an id nor an error, which is then
    // reported as unavailable metadata.
    if (m_reservationId.isEmpty() || storageError.isSet()) {
        fail(storageError.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : storageError.code,
             storageError.message);
        KivsStorageCapacity::rememberError(storageError);
        return false;
    }
    m_reservationGuard.capacity = &m_capacity;
    // The guard gets an empty id for the task's reservation, so that the end of this one file does
    // not give up space the other files count on.
    m_reservationGuard.reservationId = m_taskReservation ? QString() : m_reservationId;
    return true;
}

// Books the copy as "staging" with size 0 before a byte is written, so that a copy that breaks off
// already has an artifact for cleanUp to abandon and reclaim.
bool ArchiveFileRun::registerArchiveArtifact()
{
    KivsArtifactRegistration reg;
    reg.filePk = m_file.filePk;
    reg.type = KivsArtifactType::Archive;
    reg.externalPath = m_in.archivePath;
    reg.volumeRole = KivsVolumeRole::Archive;
    reg.physicalSize = 0;
    reg.sha256 = m_file.serverSha256;
    reg.manifestState = KivsManifestState::Building;
    reg.state = KivsArtifactState::Staging;
    QString ledgerErr;
    if (m_ledger.registerArtifact(reg, &m_out.archiveArtifactId, &ledgerErr))
        return true;
    // Zero tells cleanUp that there is no artifact to abandon.
    m_out.archiveArtifactId = 0;
    return fail(QStringLiteral("storage_metadata_unavailable"), ledgerErr);
}

void ArchiveFileRun::copyUnderLease()
{
    // A local of this method, so it covers the rebuild and the copy and has ended by the time
    // archiveOneFile calls cleanUp. It is filled only once a lease id exists.
    ArchiveLeaseGuard leaseGuard;
    QString leaseErr;
    const QString leaseId = m_leases.acquireLease(m_file.contentObjectId, 0, m_task.tenantId, m_task.corpId,
                                                  KivsLeaseType::Archive, QStringLiteral("archive_job"),
                                                  QStringLiteral("%1:%2").arg(m_task.taskPk).arg(m_file.filePk),
                                                  7200, &leaseErr);
    if (leaseId.isEmpty()) {
        fail(QStringLiteral("storage_metadata_unavailable"), leaseErr);
        return;
    }
    leaseGuard.leases = &m_leases;
    leaseGuard.leaseId = leaseId;
    if (m_recovery)
        rebuildSource();
    // A failed rebuild leaves m_source empty, so the copy must not start.
    if (!failed())
        copyAndBook();
    // Checked after both steps, because the rebuild and the copy each write to the archive volume
    // and either can run out of space.
    if (m_out.errorCode == QLatin1String("archive_storage_space_insufficient"))
        m_capacity.volumes().reportIoFailure(QStringLiteral("archive"), m_out.errorCode);
}

void ArchiveFileRun::rebuildSource()
{
    // Set before the first step that can fail, so cleanUp removes a half-written rebuild too.
    m_recoveryPath = archiveJoin(m_root, m_recoveryProbe);
    KivsArtifactRegistration reg;
    reg.filePk = m_file.filePk;
    reg.type = KivsArtifactType::Plain;
    reg.externalPath = m_recoveryPath;
    reg.volumeRole = KivsVolumeRole::Archive;
    reg.sha256 = m_file.serverSha256;
    QString ledgerErr;
    if (!m_ledger.registerArtifact(reg, &m_recoveryArtifactId, &ledgerErr)) {
        m_recoveryArtifactId = 0;
        fail(QStringLiteral("storage_metadata_unavailable"), ledgerErr);
        return;
    }
    if (m_progress)
        m_progress(QStringLiteral("recovering"));
    QString rebuilt;
    QString recoveryErr;
    if (recoverHistoricalArchiveSource(m_config, m_db,
                                       {m_file.filePk, m_task.srcNode, m_in.tenantSegment, m_task.taskId,
                                        m_file.fileId, m_recoveryPath, m_file.serverSha256},
                                       &rebuilt, &m_out.sourceSha256, &recoveryErr, m_progress)) {
        // From here on copyAndBook treats the rebuilt file like any other source; cleanUp deletes
        // it once the copy is done.
        m_source = rebuilt;
        m_out.rebuiltAt = kivsNowSecs();
        m_ledger.updateArtifact(m_recoveryArtifactId, QFileInfo(rebuilt).size(), m_out.sourceSha256,
                                KivsManifestState::Verified, KivsArtifactState::Staging, false);
        return;
    }
    // Lack of space comes first, since copyUnderLease looks for exactly that code. Other errors
    // keep their own code, and a rebuild that fails without a text counts as a missing source.
    fail(kivsIsStorageSpaceFailure(recoveryErr) ? QStringLiteral("archive_storage_space_insufficient")
         : !recoveryErr.isEmpty()          ? errorCodePart(recoveryErr)
                                           : QStringLiteral("archive_source_missing"),
         recoveryErr.isEmpty() ? m_in.plainFinalPath : recoveryErr);
}

void ArchiveFileRun::copyAndBook()
{
    m_out.sourcePath = m_source;
    QString copyErr;
    const std::function<void(const QString &)> &progress = m_progress;
    const KivsArchiveCopyProgress copyProgress = [&progress] {
        if (progress)
            progress(QStringLiteral("copying"));
    };
    if (!copyAndVerifyArchiveSource(m_source, m_in.archivePath, m_file.serverSha256, &m_out.sourceSha256,
                                    &m_out.archiveSha256, &copyErr, copyProgress)) {
        fail(kivsIsStorageSpaceFailure(copyErr) ? QStringLiteral("archive_storage_space_insufficient")
             : !copyErr.isEmpty()          ? errorCodePart(copyErr)
                                           : QStringLiteral("archive_copy_failed"),
             copyErr.isEmpty() ? m_in.archivePath : copyErr);
        return;
    }
    // Can only be checked now, because the source's hash is a result of the copy. On a mismatch
    // the copy is already on the volume; the failed status makes cleanUp abandon it.
    if (m_captureIsSource && !m_out.capture.captureSha256.isEmpty()
        && m_out.capture.captureSha256 != m_out.sourceSha256) {
        fail(QStringLiteral("archive_capture_hash_mismatch"),
             QStringLiteral("captured source sha256 does not match archive source sha256"));
        return;
    }
    QString stepErr;
    // The chain stops at the first failure, so the permanent reference is added only after the
    // space is booked and the artifact is marked verified. A failure at any of the three fails the
    // file even though its bytes were copied.
    if (!m_capacity.consumeReservation(m_reservationId, QStringLiteral("archive"), m_file.size, &stepErr)
        || !m_ledger.updateArtifact(m_out.archiveArtifactId, m_file.size, m_out.archiveSha256,
                                    KivsManifestState::Verified, KivsArtifactState::Verified, false, &stepErr)
        || !m_ledger.ensureFileReference(m_file.filePk, KivsReferenceType::Archive, m_in.archiveId, 0,
                                         {{QStringLiteral("retention"), QStringLiteral("permanent")}}, &stepErr)) {
        fail(QStringLiteral("storage_metadata_unavailable"), stepErr);
        return;
    }
    m_out.archivedAt = kivsNowSecs();
    // Only the file's own reservation is released here. The guard is disarmed only if that release
    // worked; otherwise it stays armed.
    if (!m_taskReservation
        && m_capacity.releaseReservationRole(m_reservationId, QStringLiteral("archive"),
                                             QStringLiteral("archive_durable")))
        m_reservationGuard.disarmed = true;
}

void ArchiveFileRun::cleanUp()
{
    if (failed() && m_out.archiveArtifactId > 0) {
        const QFileInfo left(m_in.archivePath);
        // Books the size of whatever is still on disk, or 0 when the copy left no file. Reclaiming
        // is tried only after the artifact has been marked abandoned and reclaimable.
        if (m_ledger.updateArtifact(m_out.archiveArtifactId, left.isFile() ? left.size() : 0, m_out.archiveSha256,
                                    KivsManifestState::Abandoned, KivsArtifactState::Reclaimable, false)) {
            KivsArtifactEligibility eligibility;
            // Reported as reclaimed only when the call succeeded and the artifact was eligible;
            // otherwise the flag keeps its initial value.
            if (m_reclaim.reclaimArtifact(m_out.archiveArtifactId, QString(), &eligibility) && eligibility.eligible)
                m_out.archiveArtifactReclaimed = true;
        }
    }
    if (!m_recoveryPath.isEmpty())
        QFile::remove(m_recoveryPath);
    // Applies after a success as well: the rebuilt plain file was only a stepping stone and has
    // just been removed, so its artifact is closed with size 0.
    if (m_recoveryArtifactId > 0) {
        m_ledger.updateArtifact(m_recoveryArtifactId, 0, m_out.sourceSha256, KivsManifestState::Abandoned,
                                KivsArtifactState::Reclaimable, false);
        m_reclaim.convergeFile(m_file.filePk);
    }
}

} // namespace

FileOutcome archiveOneFile(const KivsConfig &config, QSqlDatabase db, const KivsContentLedger &ledger,
                           const FileStepInput &in, const std::function<void(const QString &)> &progress)
{
    ArchiveFileRun run(config, db, ledger, in, progress);
    // The order carries the dependencies: the preconditions load the capture facts that
    // chooseSource reads, and the choice of source sets the size that reserveSpace asks for.
    if (!run.checkPreconditions() || !run.adoptExistingCopy() || !run.chooseSource() || !run.reserveSpace())
        return run.outcome();
    if (run.registerArchiveArtifact())
        run.copyUnderLease();
    // Runs after a failed registration too; with the artifact id at 0 and no rebuild begun, it
    // then finds nothing to do.
    run.cleanUp();
    // The outcome is copied into the return value before the run, and with it the reservation
    // guard, is destroyed.
    return run.outcome();
}

} // namespace kivsarchive
