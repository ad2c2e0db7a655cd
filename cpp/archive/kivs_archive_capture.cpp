// The capture: before finalisation encrypts a task file and removes its plain final, a file that
// is to be archived is copied, verified, into the capture area of the archive volume, registered
// in the content ledger and recorded as "captured", so the archive run has a plain source later.
#include "archive/kivs_archive_internal.h"
#include "archive/kivs_archive_volume.h"

#include "base/kivs_error.h"
#include "base/kivs_ids.h"
#include "content/kivs_content_lifecycle.h"
#include "db/kivs_db_sql.h"
#include "modules/kivs_module_capability.h"
#include "storage/kivs_storage_capacity.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

using namespace kivsarchive;

bool KivsArchiveService::captureArchiveSourceBeforePlainFinalRemoval(qint64 taskPk, qint64 filePk,
                                                                     const QString &plainFinalPath,
                                                                     const QString &plainSha256, QString *err)
{
    QString srcNode, dstNode, corpId, taskId, displayNo, srcUser, dstUser, reservationId;
    qint64 tenantId = 0;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT COALESCE(src_node, ''), COALESCE(dst_node, ''), COALESCE(corp_id, ''), "
                                 "tenant_id, task_id, COALESCE(display_no, ''), COALESCE(src_user, ''), "
                                 "COALESCE(dst_user, ''), COALESCE(storage_reservation_id, '') FROM task WHERE id=? "
                                 "AND local_node=? AND cancelled_at IS NULL LIMIT 1"),
                  {taskPk, m_config.nodeId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("archive_capture_task_query_failed:%1").arg(q.error()));
            return false;
        }
        if (!q.next())
            return true;
        srcNode = q.value(0).toString();
        dstNode = q.value(1).toString();
        corpId = q.value(2).toString();
        tenantId = q.value(3).toLongLong();
        taskId = q.value(4).toString();
        displayNo = q.value(5).toString();
        srcUser = q.value(6).toString();
        dstUser = q.value(7).toString();
        reservationId = q.value(8).toString();
    }
    QString fileId, fileName;
    qint64 fileSize = 0;
    {
        KivsSql q(m_db, QStringLiteral("SELECT file_id, name, size FROM task_file WHERE id=? AND task_pk=? LIMIT 1"),
                  {filePk, taskPk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("archive_capture_file_query_failed:%1").arg(q.error()));
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("archive_capture_file_missing"));
            return false;
        }
        fileId = q.value(0).toString();
        fileName = q.value(1).toString();
        fileSize = q.value(2).toLongLong();
    }
    const QJsonObject decision = resolveArchiveFileDecision(taskPk, filePk, tenantId);
    const QString state = decision.value(QStringLiteral("state")).toString();
    if (state == QLatin1String("query_error")) {
        kivsSetErr(err, decision.value(QStringLiteral("errorCode")).toString());
        return false;
    }
    if (state != QLatin1String("applicable"))
        return true;
    if (decision.value(QStringLiteral("moduleBlocked")).toBool()) {
        if (!decision.value(QStringLiteral("frozen")).toBool()) {
            const QString reason = decision.value(QStringLiteral("moduleReason")).toString();
            KivsModuleCapabilityService(m_config, m_db)
                .recordModuleEvent(tenantId, corpId, QStringLiteral("archive"), QStringLiteral("archive.capture.skipped"),
                                   QStringLiteral("success"), reason,
                                   {{QStringLiteral("taskId"), taskId},
                                    {QStringLiteral("filePk"), QString::number(filePk)},
                                    {QStringLiteral("reason"), reason}});
        }
        return true;
    }
    const QString root = m_config.archive.rootDir.trimmed();
    if (root.isEmpty()) {
        kivsSetErr(err, QStringLiteral("archive_root_not_configured"));
        return false;
    }

    const QString archiveId = QStringLiteral("%1-%2").arg(taskId, fileId);
    const QString segment = tenantStorageSegment(tenantId);
    const QString archiveRel = archiveRelPathFor(srcNode, segment, taskId, fileId);
    const QString captureRel = captureRelPathFor(srcNode, segment, taskId, fileId);
    const QString capturePath = archiveJoin(root, captureRel);
    qint64 capturedAt = QDateTime::currentSecsSinceEpoch();
    QString status = QStringLiteral("captured");
    QString errorCode;
    QString errorMessage;
    QString measuredSha;
    qint64 artifactId = 0;
    const auto fail = [&](const QString &code, const QString &message) {
        status = QStringLiteral("failed");
        errorCode = code;
        errorMessage = message;
        capturedAt = 0;
    };

    {
        KivsStorageCapacity capacity(m_config, m_db);
        ArchiveReservationGuard reservationGuard;
        const KivsContentLifecycle ledger(m_config, m_db);
        if (captureRel.isEmpty()) {
            fail(QStringLiteral("archive_path_outside_root"), archiveId);
        } else if (!QFileInfo(plainFinalPath).isFile()) {
            fail(QStringLiteral("archive_source_missing"), plainFinalPath);
        } else {
            KivsStoragePeakRequest request;
            request.operation = QStringLiteral("archive");
            request.bytes = fileSize;
            const KivsStoragePeakPlan plan = KivsStoragePeakCalculator::calculate(request);
            QString useId;
            bool own = false;
            KivsStorageError kept;
            if (!reservationId.isEmpty()) {
                KivsStorageError validation;
                if (capacity.validateReservation(reservationId, tenantId, taskId, QStringLiteral("archive"), fileSize,
                                                 &validation)) {
                    useId = reservationId;
                } else if (KivsStorageCapacity::isRefreshableReservationError(validation.code)) {
                    const KivsStorageReservation refreshed =
                        capacity.refreshTaskReservation(taskPk, QStringLiteral("archive"), plan, 7200);
                    if (!refreshed.reservationId.isEmpty() && refreshed.error.code.isEmpty())
                        useId = refreshed.reservationId;
                } else if (validation.code != QLatin1String("storage_metadata_unavailable")) {
                    kept = validation;
                }
            }
            if (useId.isEmpty() && !kept.isSet()) {
                const KivsStorageReservation r = capacity.reserve(
                    tenantId, corpId, QStringLiteral("archive_capture"), QStringLiteral("task_file"),
                    QString::number(filePk), QStringLiteral("archive-capture:%1:%2:%3").arg(taskPk).arg(filePk).arg(plainSha256),
                    plan, 7200);
                if (r.reservationId.isEmpty() || r.error.isSet())
                    kept = r.error;
                else {
                    useId = r.reservationId;
                    own = true;
                }
            }
            if (useId.isEmpty() || kept.isSet()) {
                fail(kept.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : kept.code, kept.message);
                KivsStorageCapacity::rememberError(kept);
            } else {
                reservationGuard.capacity = &capacity;
                reservationGuard.reservationId = useId;
                reservationGuard.disarmed = !own;
                KivsArtifactRegistration reg;
                reg.filePk = filePk;
                reg.type = KivsArtifactType::Capture;
                reg.externalPath = capturePath;
                reg.volumeRole = KivsVolumeRole::Archive;
                reg.sha256 = plainSha256;
                reg.soleRetrySource = true;
                QString ledgerErr;
                if (!ledger.registerArtifact(reg, &artifactId, &ledgerErr)) {
                    artifactId = 0;
                    fail(QStringLiteral("storage_metadata_unavailable"), ledgerErr);
                } else {
                    qint64 contentObjectId = 0;
                    {
                        KivsSql q(m_db, QStringLiteral("SELECT content_object_id FROM content_artifact WHERE id=?"),
                                  {artifactId});
                        if (q.ok() && q.next())
                            contentObjectId = q.value(0).toLongLong();
                        else
                            ledgerErr = q.ok() ? QStringLiteral("content_object_missing") : q.error();
                    }
                    ArchiveLeaseGuard leaseGuard;
                    const QString leaseId =
                        contentObjectId > 0
                            ? ledger.acquireLease(contentObjectId, 0, tenantId, corpId, KivsLeaseType::Archive,
                                                  QStringLiteral("archive_capture"),
                                                  QStringLiteral("%1:%2").arg(taskPk).arg(filePk), 7200, &ledgerErr)
                            : QString();
                    if (leaseId.isEmpty()) {
                        fail(QStringLiteral("storage_metadata_unavailable"), ledgerErr);
                    } else {
                        leaseGuard.ledger = &ledger;
                        leaseGuard.leaseId = leaseId;
                        // A capture stopped mid-copy left its temporary beside the capture path.
                        removeStaleArchiveTemporaries(capturePath, QString());
                        QString copyErr;
                        if (!copyAndVerifyArchiveSource(plainFinalPath, capturePath, plainSha256, &measuredSha, nullptr,
                                                        &copyErr)) {
                            const bool space = isStorageSpaceFailure(copyErr);
                            fail(space                ? QStringLiteral("archive_storage_space_insufficient")
                                 : !copyErr.isEmpty() ? errorCodePart(copyErr)
                                                      : QStringLiteral("archive_capture_failed"),
                                 copyErr.isEmpty() ? capturePath : copyErr);
                            if (space)
                                capacity.reportIoFailure(QStringLiteral("archive"), errorCode);
                        } else {
                            QString stepErr;
                            if (!capacity.consumeReservation(useId, QStringLiteral("archive"), fileSize, &stepErr)
                                || !ledger.updateArtifact(artifactId, fileSize, measuredSha, KivsManifestState::Verified,
                                                          KivsArtifactState::Verified, true, &stepErr)) {
                                QFile::remove(capturePath);
                                fail(QStringLiteral("storage_metadata_unavailable"), stepErr);
                            } else if (own && capacity.releaseReservationRole(useId, QStringLiteral("archive"),
                                                                              QStringLiteral("capture_durable"))) {
                                reservationGuard.disarmed = true;
                            }
                        }
                    }
                }
                if (status == QLatin1String("failed") && artifactId > 0) {
                    QFile::remove(capturePath);
                    ledger.updateArtifact(artifactId, 0, measuredSha, KivsManifestState::Abandoned,
                                          KivsArtifactState::Reclaimable, false);
                }
            }
        }
    }

    const bool captured = status == QLatin1String("captured");
    const QString sha = captured ? measuredSha : QString();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QString writeErr;
    const bool written = runLockedDbWriteWithRetry(
        QStringLiteral("archive_capture_record_upsert_failed"),
        [&](QString *e) {
            KivsSql q(m_db,
                      QStringLiteral(
                          "INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, "
                          "display_no, file_id, file_name, file_size, src_node, dst_node, src_user, dst_user, "
                          "archive_root, archive_rel_path, source_final_path, source_sha256, archive_sha256, "
                          "capture_rel_path, capture_sha256, capture_artifact_id, captured_at, status, error_code, "
                          "error_message, trigger_reason, created_at, updated_at) "
                          "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,NULL,?,?,?,?,?,?,?,'capture',?,?) "
                          "ON CONFLICT(tenant_id, task_id, file_id) DO UPDATE SET task_pk=excluded.task_pk, "
                          "file_pk=excluded.file_pk, display_no=excluded.display_no, file_name=excluded.file_name, "
                          "file_size=excluded.file_size, src_node=excluded.src_node, dst_node=excluded.dst_node, "
                          "src_user=excluded.src_user, dst_user=excluded.dst_user, archive_root=excluded.archive_root, "
                          "archive_rel_path=excluded.archive_rel_path, source_final_path=excluded.source_final_path, "
                          "source_sha256=COALESCE(excluded.source_sha256, file_archive_record.source_sha256), "
                          "capture_rel_path=COALESCE(excluded.capture_rel_path, file_archive_record.capture_rel_path), "
                          "capture_sha256=COALESCE(excluded.capture_sha256, file_archive_record.capture_sha256), "
                          "capture_artifact_id=COALESCE(excluded.capture_artifact_id, "
                          "file_archive_record.capture_artifact_id), "
                          "captured_at=COALESCE(excluded.captured_at, file_archive_record.captured_at), "
                          "status=CASE WHEN file_archive_record.status='success' THEN 'success' ELSE excluded.status END, "
                          "error_code=CASE WHEN file_archive_record.status='success' THEN file_archive_record.error_code "
                          "ELSE excluded.error_code END, "
                          "error_message=CASE WHEN file_archive_record.status='success' THEN "
                          "file_archive_record.error_message ELSE excluded.error_message END, "
                          "archive_started_at=CASE WHEN file_archive_record.status='success' THEN "
                          "file_archive_record.archive_started_at ELSE NULL END, "
                          "archived_at=CASE WHEN file_archive_record.status='success' THEN "
                          "file_archive_record.archived_at ELSE NULL END, "
                          "trigger_reason='capture', updated_at=excluded.updated_at "
                          "WHERE file_archive_record.status<>'deleted'"),
                      {archiveId, corpId, tenantId, taskPk, filePk, taskId, displayNo, fileId, fileName, fileSize,
                       srcNode, kivsSqlNullIfEmpty(dstNode), srcUser, dstUser, root, kivsSqlNullIfEmpty(archiveRel),
                       plainFinalPath, kivsSqlNullIfEmpty(sha), captured ? kivsSqlNullIfEmpty(captureRel) : QVariant(),
                       kivsSqlNullIfEmpty(sha), captured ? kivsSqlNullIfNotPositive(artifactId) : QVariant(),
                       kivsSqlNullIfNotPositive(capturedAt), status, kivsSqlNullIfEmpty(errorCode),
                       kivsSqlNullIfEmpty(errorMessage), now, now});
            if (!q.ok()) {
                kivsSetErr(e, QStringLiteral("archive_capture_record_upsert_failed:%1").arg(q.error()));
                return false;
            }
            return true;
        },
        &writeErr);
    if (!written) {
        kivsSetErr(err, writeErr);
        return false;
    }
    if (!captured) {
        kivsSetErr(err, errorCode.isEmpty() ? QStringLiteral("archive_capture_failed") : errorCode);
        return false;
    }
    return true;
}
