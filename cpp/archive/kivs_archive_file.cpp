// Archiving one task file: from the best source it has (the plain final, the captured copy, or a
// plain file rebuilt from the cipher file), past the antivirus gate, under a storage reservation
// and a processing lease, copied and verified onto the archive volume and registered in the
// content ledger. Never fails as a whole: every failure is a "failed" outcome.
#include "archive/kivs_archive_internal.h"
#include "archive/kivs_archive_volume.h"

#include "antivirus/kivs_antivirus.h"
#include "base/kivs_time.h"
#include "content/kivs_content_lifecycle.h"
#include "storage/kivs_storage_capacity.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

namespace kivsarchive {

namespace {

bool isFile(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

} // namespace

FileOutcome archiveOneFile(const KivsConfig &config, QSqlDatabase db, const KivsContentLifecycle &ledger,
                           const FileStepInput &in, const std::function<void(const QString &)> &progress)
{
    const TaskFactsRow &task = *in.task;
    const FileRowData &file = *in.file;
    FileOutcome out;
    out.archiveStartedAt = kivsNowSecs();
    const auto failed = [&out] { return out.status != QLatin1String("success"); };
    const auto fail = [&out](const QString &code, const QString &message) {
        out.status = QStringLiteral("failed");
        out.errorCode = code;
        out.errorMessage = message;
    };
    const QString root = config.archive.rootDir.trimmed();

    // Antivirus gate.
    {
        QString gateErr;
        int status = 200;
        if (!KivsAntivirusService(config, db).requireTaskFileClean(file.filePk, &gateErr, &status)) {
            fail(gateErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : gateErr,
                 QStringLiteral("Archive blocked because the source file has not passed virus scan"));
            return out;
        }
    }
    if (root.isEmpty()) {
        fail(QStringLiteral("archive_root_not_configured"), QStringLiteral("Archive root is not configured"));
        return out;
    }
    if (file.contentObjectId < 1) {
        fail(QStringLiteral("storage_metadata_unavailable"), QStringLiteral("Content object is missing"));
        return out;
    }
    {
        QString readErr;
        if (!loadArchiveRecordSource(db, task.tenantId, task.taskId, file.fileId, &out.capture, &readErr)) {
            fail(QStringLiteral("archive_record_source_query_failed"), readErr);
            return out;
        }
    }
    if (in.archivePath.isEmpty()) {
        // A layout segment that could leave its directory level.
        fail(QStringLiteral("archive_path_outside_root"), in.archiveId);
        return out;
    }
    // An attempt that was stopped (a killed process) left its temporaries in this file's own
    // directories; nothing else writes there.
    const QString recoveryProbe = recoveryTmpRelPathFor(task.srcNode, in.tenantSegment, task.taskId, file.fileId);
    removeStaleArchiveTemporaries(in.archivePath,
                                  QFileInfo(archiveJoin(root, recoveryProbe)).absolutePath());

    // An existing copy with the right content is adopted.
    if (isFile(in.archivePath)) {
        QString hashErr;
        const QString existing = sha256FileHex(in.archivePath, &hashErr);
        if (!existing.isEmpty() && (file.serverSha256.isEmpty() || file.serverSha256 == existing)) {
            out.archiveSha256 = existing;
            out.sourceSha256 = file.serverSha256.isEmpty() ? existing : file.serverSha256;
            KivsArtifactRegistration reg;
            reg.filePk = file.filePk;
            reg.type = KivsArtifactType::Archive;
            reg.externalPath = in.archivePath;
            reg.volumeRole = KivsVolumeRole::Archive;
            reg.physicalSize = QFileInfo(in.archivePath).size();
            reg.sha256 = existing;
            reg.manifestState = KivsManifestState::Verified;
            reg.state = KivsArtifactState::Verified;
            QString ledgerErr;
            if (!ledger.registerArtifact(reg, &out.archiveArtifactId, &ledgerErr)
                || !ledger.ensureFileReference(file.filePk, KivsReferenceType::Archive, in.archiveId, 0,
                                               {{QStringLiteral("retention"), QStringLiteral("permanent")}},
                                               &ledgerErr)) {
                fail(QStringLiteral("storage_metadata_unavailable"), ledgerErr);
                return out;
            }
            out.archivedAt = kivsNowSecs();
            return out;
        }
    }

    // The source.
    QString source;
    bool captureIsSource = false;
    if (isFile(in.plainFinalPath)) {
        source = in.plainFinalPath;
    } else if (!out.capture.captureRelPath.isEmpty() && isFile(archiveJoin(root, out.capture.captureRelPath))) {
        source = archiveJoin(root, out.capture.captureRelPath);
        captureIsSource = true;
    }
    bool recovery = source.isEmpty();
    const bool recoverAtOnce = in.triggerReason == QLatin1String("retry")
        || in.triggerReason == QLatin1String("clone_delivery") || in.triggerReason == QLatin1String("history_recovery");
    if (recovery && !recoverAtOnce && in.previousErrorCode != QLatin1String("archive_source_missing")) {
        recovery = false;
        fail(QStringLiteral("archive_source_missing"), in.plainFinalPath);
        return out;
    }

    // Space on the archive volume: the task's reservation, else one of the file's own.
    KivsStorageCapacity capacity(config, db);
    KivsStoragePeakRequest request;
    request.operation = QStringLiteral("archive");
    request.bytes = file.size;
    request.fileCount = 1;
    request.archiveEncrypted = recovery;
    const KivsStoragePeakPlan plan = KivsStoragePeakCalculator::calculate(request);
    QString reservationId;
    bool taskReservation = false;
    KivsStorageError storageError;
    if (!task.reservationId.isEmpty()) {
        KivsStorageError validation;
        if (capacity.validateReservation(task.reservationId, task.tenantId, task.taskId, QStringLiteral("archive"),
                                         recovery ? file.size * 2 : file.size, &validation)) {
            reservationId = task.reservationId;
            taskReservation = true;
        } else if (KivsStorageCapacity::isRefreshableReservationError(validation.code)) {
            const KivsStorageReservation refreshed =
                capacity.refreshTaskReservation(task.taskPk, QStringLiteral("archive"), plan, 7200);
            if (!refreshed.reservationId.isEmpty() && refreshed.error.code.isEmpty()) {
                reservationId = refreshed.reservationId;
                taskReservation = true;
            }
        } else if (validation.code != QLatin1String("storage_metadata_unavailable")) {
            storageError = validation;
        }
    }
    if (reservationId.isEmpty() && !storageError.isSet()) {
        const KivsStorageReservation own = capacity.reserve(
            task.tenantId, task.corpId, QStringLiteral("archive"), QStringLiteral("task_file"),
            QString::number(file.filePk),
            QStringLiteral("archive:%1:%2:%3").arg(task.taskPk).arg(file.filePk).arg(file.serverSha256), plan, 7200);
        if (own.reservationId.isEmpty() || own.error.isSet())
            storageError = own.error;
        else
            reservationId = own.reservationId;
    }
    if (reservationId.isEmpty() || storageError.isSet()) {
        fail(storageError.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : storageError.code,
             storageError.message);
        KivsStorageCapacity::rememberError(storageError);
        return out;
    }
    ArchiveReservationGuard reservationGuard;
    reservationGuard.capacity = &capacity;
    reservationGuard.reservationId = taskReservation ? QString() : reservationId;

    QString recoveryPath;
    qint64 recoveryArtifactId = 0;
    const auto finish = [&] {
        if (!recoveryPath.isEmpty())
            QFile::remove(recoveryPath);
        if (recoveryArtifactId > 0) {
            ledger.updateArtifact(recoveryArtifactId, 0, out.sourceSha256, KivsManifestState::Abandoned,
                                  KivsArtifactState::Reclaimable, false);
            ledger.convergeFile(file.filePk);
        }
    };

    {
        KivsArtifactRegistration reg;
        reg.filePk = file.filePk;
        reg.type = KivsArtifactType::Archive;
        reg.externalPath = in.archivePath;
        reg.volumeRole = KivsVolumeRole::Archive;
        reg.physicalSize = 0;
        reg.sha256 = file.serverSha256;
        reg.manifestState = KivsManifestState::Building;
        reg.state = KivsArtifactState::Staging;
        QString ledgerErr;
        if (!ledger.registerArtifact(reg, &out.archiveArtifactId, &ledgerErr)) {
            out.archiveArtifactId = 0;
            fail(QStringLiteral("storage_metadata_unavailable"), ledgerErr);
            finish();
            return out;
        }
    }
    {
        ArchiveLeaseGuard leaseGuard;
        QString leaseErr;
        const QString leaseId = ledger.acquireLease(file.contentObjectId, 0, task.tenantId, task.corpId,
                                                    KivsLeaseType::Archive, QStringLiteral("archive_job"),
                                                    QStringLiteral("%1:%2").arg(task.taskPk).arg(file.filePk), 7200,
                                                    &leaseErr);
        if (leaseId.isEmpty()) {
            fail(QStringLiteral("storage_metadata_unavailable"), leaseErr);
        } else {
            leaseGuard.ledger = &ledger;
            leaseGuard.leaseId = leaseId;

            if (recovery) {
                recoveryPath = archiveJoin(root, recoveryProbe);
                KivsArtifactRegistration reg;
                reg.filePk = file.filePk;
                reg.type = KivsArtifactType::Plain;
                reg.externalPath = recoveryPath;
                reg.volumeRole = KivsVolumeRole::Archive;
                reg.sha256 = file.serverSha256;
                QString ledgerErr;
                if (!ledger.registerArtifact(reg, &recoveryArtifactId, &ledgerErr)) {
                    recoveryArtifactId = 0;
                    fail(QStringLiteral("storage_metadata_unavailable"), ledgerErr);
                } else {
                    if (progress)
                        progress(QStringLiteral("recovering"));
                    QString rebuilt;
                    QString recoveryErr;
                    if (recoverHistoricalArchiveSource(config, db, file.filePk, task.srcNode, in.tenantSegment,
                                                       task.taskId, file.fileId, recoveryPath, file.serverSha256,
                                                       &rebuilt, &out.sourceSha256, &recoveryErr, progress)) {
                        source = rebuilt;
                        out.rebuiltAt = kivsNowSecs();
                        ledger.updateArtifact(recoveryArtifactId, QFileInfo(rebuilt).size(), out.sourceSha256,
                                              KivsManifestState::Verified, KivsArtifactState::Staging, false);
                    } else {
                        fail(isStorageSpaceFailure(recoveryErr) ? QStringLiteral("archive_storage_space_insufficient")
                             : !recoveryErr.isEmpty()          ? errorCodePart(recoveryErr)
                                                               : QStringLiteral("archive_source_missing"),
                             recoveryErr.isEmpty() ? in.plainFinalPath : recoveryErr);
                    }
                }
            }

            if (!failed()) {
                out.sourcePath = source;
                QString copyErr;
                const KivsArchiveCopyProgress copyProgress = [&progress] {
                    if (progress)
                        progress(QStringLiteral("copying"));
                };
                if (!copyAndVerifyArchiveSource(source, in.archivePath, file.serverSha256, &out.sourceSha256,
                                                &out.archiveSha256, &copyErr, copyProgress)) {
                    fail(isStorageSpaceFailure(copyErr) ? QStringLiteral("archive_storage_space_insufficient")
                         : !copyErr.isEmpty()          ? errorCodePart(copyErr)
                                                       : QStringLiteral("archive_copy_failed"),
                         copyErr.isEmpty() ? in.archivePath : copyErr);
                } else if (captureIsSource && !out.capture.captureSha256.isEmpty()
                           && out.capture.captureSha256 != out.sourceSha256) {
                    fail(QStringLiteral("archive_capture_hash_mismatch"),
                         QStringLiteral("captured source sha256 does not match archive source sha256"));
                } else {
                    QString stepErr;
                    if (!capacity.consumeReservation(reservationId, QStringLiteral("archive"), file.size, &stepErr)
                        || !ledger.updateArtifact(out.archiveArtifactId, file.size, out.archiveSha256,
                                                  KivsManifestState::Verified, KivsArtifactState::Verified, false,
                                                  &stepErr)
                        || !ledger.ensureFileReference(file.filePk, KivsReferenceType::Archive, in.archiveId, 0,
                                                       {{QStringLiteral("retention"), QStringLiteral("permanent")}},
                                                       &stepErr)) {
                        fail(QStringLiteral("storage_metadata_unavailable"), stepErr);
                    } else {
                        out.archivedAt = kivsNowSecs();
                        if (!taskReservation
                            && capacity.releaseReservationRole(reservationId, QStringLiteral("archive"),
                                                               QStringLiteral("archive_durable")))
                            reservationGuard.disarmed = true;
                    }
                }
            }
            if (out.errorCode == QLatin1String("archive_storage_space_insufficient"))
                capacity.reportIoFailure(QStringLiteral("archive"), out.errorCode);
        }
    }
    if (failed() && out.archiveArtifactId > 0) {
        const QFileInfo left(in.archivePath);
        if (ledger.updateArtifact(out.archiveArtifactId, left.isFile() ? left.size() : 0, out.archiveSha256,
                                  KivsManifestState::Abandoned, KivsArtifactState::Reclaimable, false)) {
            KivsArtifactEligibility eligibility;
            if (ledger.reclaimArtifact(out.archiveArtifactId, QString(), &eligibility) && eligibility.eligible)
                out.archiveArtifactReclaimed = true;
        }
    }
    finish();
    return out;
}

} // namespace kivsarchive
