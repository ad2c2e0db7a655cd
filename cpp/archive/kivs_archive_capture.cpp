// The capture: before finalisation encrypts a task file and removes its plain final, a file that
// is to be archived is copied, verified, into the capture area of the archive volume, registered
// in the content ledger and recorded as "captured", so the archive run has a plain source later.
#include "archive/kivs_archive_internal.h"
#include "archive/kivs_archive_volume.h"

#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_ids.h"
#include "content/kivs_content_leases.h"
#include "content/kivs_content_ledger.h"
#include "db/kivs_db_sql.h"
#include "modules/kivs_module_capability.h"
#include "storage/kivs_storage_capacity.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

using namespace kivsarchive;

namespace {

// The task and file a capture is about.
struct CaptureTarget {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    // reservationId is empty when the task holds no storage reservation; the capture then reserves
    // space for itself.
    QString srcNode, dstNode, corpId, taskId, displayNo, srcUser, dstUser, reservationId;
    qint64 tenantId = 0;
    QString fileId, fileName;
    qint64 fileSize = 0;
};

// The task (of this node, not cancelled: `found`) and its file.
bool loadCaptureTarget(QSqlDatabase db, const QString &nodeId, qint64 taskPk, qint64 filePk, CaptureTarget *t,
                       bool *found, QString *err)
{
    *found = false;
    t->taskPk = taskPk;
    t->filePk = filePk;
    {
        // The node and cancellation conditions sit in the query, so a task of another node or a
        // cancelled one looks the same as a missing task.
        KivsSql q(db,
                  QStringLiteral("SELECT COALESCE(src_node, ''), COALESCE(dst_node, ''), COALESCE(corp_id, ''), "
                                 "tenant_id, task_id, COALESCE(display_no, ''), COALESCE(src_user, ''), "
                                 "COALESCE(dst_user, ''), COALESCE(storage_reservation_id, '') FROM task WHERE id=? "
                                 "AND local_node=? AND cancelled_at IS NULL LIMIT 1"),
                  {taskPk, nodeId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("archive_capture_task_query_failed:%1").arg(q.error()));
            return false;
        }
        // No row is a normal result: `found` stays false and the caller ends without a capture.
        // Only a failed query or, further down, a missing file is an error.
        if (!q.next())
            return true;
        t->srcNode = q.value(0).toString();
        t->dstNode = q.value(1).toString();
        t->corpId = q.value(2).toString();
        t->tenantId = q.value(3).toLongLong();
        t->taskId = q.value(4).toString();
        t->displayNo = q.value(5).toString();
        t->srcUser = q.value(6).toString();
        t->dstUser = q.value(7).toString();
        t->reservationId = q.value(8).toString();
    }
    // The file is looked up by its own key and the task's, so a file key belonging to another task
    // ends as "archive_capture_file_missing".
    KivsSql q(db, QStringLiteral("SELECT file_id, name, size FROM task_file WHERE id=? AND task_pk=? LIMIT 1"),
              {filePk, taskPk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("archive_capture_file_query_failed:%1").arg(q.error()));
        return false;
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("archive_capture_file_missing"));
        return false;
    }
    *found = true;
    t->fileId = q.value(0).toString();
    t->fileName = q.value(1).toString();
    t->fileSize = q.value(2).toLongLong();
    return true;
}

// What a capture attempt came to, as its record stores it.
struct CaptureOutcome {
    // An outcome starts as a success, and the first step that goes wrong turns it into a failure
    // through fail(). The later steps decide by failed(), not by return values alone.
    QString status = QStringLiteral("captured");
    QString errorCode;
    QString errorMessage;
    QString measuredSha;
    qint64 artifactId = 0;
    qint64 capturedAt = QDateTime::currentSecsSinceEpoch();

    void fail(const QString &code, const QString &message)
    {
        status = QStringLiteral("failed");
        errorCode = code;
        errorMessage = message;
        // Zero is written to the record as NULL, and the upsert then keeps the time of an earlier
        // capture. The artifact id and the measured hash are left alone here, because the cleanup
        // in the calling method still needs them.
        capturedAt = 0;
    }
    bool failed() const { return status == QLatin1String("failed"); }
};

// The reservation a capture uses, and whether it is the file's own.
struct CaptureSpace {
    QString useId;
    // True only for a reservation made by this capture, which then has to be released here. The
    // task's own reservation is used but left to the task.
    bool own = false;
};

// Space for the capture: the task's reservation, else one of the file's own (`own`).
bool reserveCaptureSpace(KivsStorageCapacity &capacity, const CaptureTarget &t, const QString &plainSha256,
                         CaptureSpace *space, CaptureOutcome *out)
{
    QString *useId = &space->useId;
    bool *own = &space->own;
    KivsStoragePeakRequest request;
    request.operation = QStringLiteral("archive");
    request.bytes = t.fileSize;
    const KivsStoragePeakPlan plan = KivsStoragePeakCalculator::calculate(request);
    KivsStorageError kept;
    if (!t.reservationId.isEmpty()) {
        KivsStorageError validation;
        // Validation has four ways out. A valid reservation is used as it is; a refreshable error
        // leads to a refresh; "storage_metadata_unavailable" falls through to a reservation of the
        // file's own; any other error is kept and ends the attempt.
        if (capacity.validateReservation(t.reservationId, t.tenantId, t.taskId, QStringLiteral("archive"), t.fileSize,
                                         &validation)) {
            *useId = t.reservationId;
        } else if (KivsStorageCapacity::isRefreshableReservationError(validation.code)) {
            const KivsStorageReservation refreshed =
                capacity.refreshTaskReservation(t.taskPk, QStringLiteral("archive"), plan, 7200);
            // A refresh that yields nothing sets no error, so the file's own reservation is tried
            // next.
            if (!refreshed.reservationId.isEmpty() && refreshed.error.code.isEmpty())
                *useId = refreshed.reservationId;
        } else if (validation.code != QLatin1String("storage_metadata_unavailable")) {
            kept = validation;
        }
    }
    // Reached without a usable reservation and without a final refusal. A kept error must block
    // this step, or a refusal for the task would be bypassed by reserving anew for the file.
    if (useId->isEmpty() && !kept.isSet()) {
        // The key binds the reservation to task, file and content: task 12, file 34 and hash "ab"
        // give "archive-capture:12:34:ab", and changed content asks under a different key.
        const KivsStorageReservation r = capacity.reserve(
            t.tenantId, t.corpId, QStringLiteral("archive_capture"), QStringLiteral("task_file"),
            QString::number(t.filePk),
            QStringLiteral("archive-capture:%1:%2:%3").arg(t.taskPk).arg(t.filePk).arg(plainSha256), plan, 7200);
        if (r.reservationId.isEmpty() || r.error.isSet())
            kept = r.error;
        else {
            *useId = r.reservationId;
            *own = true;
        }
    }
    if (!useId->isEmpty() && !kept.isSet())
        return true;
    // A reservation that comes back with neither id nor error leaves `kept` empty, so a general
    // code is filled in; the record then never shows a failure without a code.
    out->fail(kept.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : kept.code, kept.message);
    KivsStorageCapacity::rememberError(kept);
    return false;
}

// Under the capture lease: the copy, verified, booked on the reservation and the artifact. True
// when the file's own reservation was let go once the capture was durable.
bool copyIntoCapture(QSqlDatabase db, const KivsContentLedger &ledger, KivsStorageCapacity &capacity,
                     const CaptureTarget &t, const CaptureSpace &space, const QString &plainFinalPath,
                     const QString &plainSha256, const QString &capturePath, CaptureOutcome *out)
{
    // The order matters: find the content object, lease it, clear leftovers, copy and check, then
    // book the result. A false return does not by itself mean failure, since a good capture on the
    // task's reservation also returns false; the caller has to ask out->failed().
    const QString &useId = space.useId;
    QString ledgerErr;
    qint64 contentObjectId = 0;
    {
        // The lease is taken on the content object, not on the artifact, so the id is looked up
        // first. If it stays 0 no lease is attempted, and the reason noted here becomes the
        // failure message.
        KivsSql q(db, QStringLiteral("SELECT content_object_id FROM content_artifact WHERE id=?"), {out->artifactId});
        if (q.ok() && q.next())
            contentObjectId = q.value(0).toLongLong();
        else
            ledgerErr = q.ok() ? QStringLiteral("content_object_missing") : q.error();
    }
    const KivsContentLeases leases(db);
    ArchiveLeaseGuard leaseGuard;
    const QString leaseId =
        contentObjectId > 0
            ? leases.acquireLease(contentObjectId, 0, t.tenantId, t.corpId, KivsLeaseType::Archive,
                                  QStringLiteral("archive_capture"),
                                  QStringLiteral("%1:%2").arg(t.taskPk).arg(t.filePk), 7200, &ledgerErr)
            : QString();
    if (leaseId.isEmpty()) {
        out->fail(QStringLiteral("storage_metadata_unavailable"), ledgerErr);
        return false;
    }
    // The guard is armed only once a lease exists. It points at `leases`, so it has to be declared
    // after it: locals are destroyed in reverse order, and the guard goes first.
    leaseGuard.leases = &leases;
    leaseGuard.leaseId = leaseId;
    // A capture stopped mid-copy left its temporary beside the capture path.
    removeStaleArchiveTemporaries(capturePath, QString());
    QString copyErr;
    if (!copyAndVerifyArchiveSource(plainFinalPath, capturePath, plainSha256, &out->measuredSha, nullptr, &copyErr)) {
        const bool noSpace = kivsIsStorageSpaceFailure(copyErr);
        // Lack of space gets a code of its own and is also reported for the archive volume below.
        // Other errors keep the code part of the copy's message; with no message at all, the
        // general code is stored along with the capture path.
        out->fail(noSpace              ? QStringLiteral("archive_storage_space_insufficient")
                  : !copyErr.isEmpty() ? errorCodePart(copyErr)
                                       : QStringLiteral("archive_capture_failed"),
                  copyErr.isEmpty() ? capturePath : copyErr);
        if (noSpace)
            capacity.volumes().reportIoFailure(QStringLiteral("archive"), out->errorCode);
        return false;
    }
    QString stepErr;
    // The reservation is consumed before the artifact becomes verified, and a failure in the first
    // call skips the second. Either failure deletes the finished copy, so no capture file stays
    // behind that the ledger does not show as verified.
    if (!capacity.consumeReservation(useId, QStringLiteral("archive"), t.fileSize, &stepErr)
        || !ledger.updateArtifact(out->artifactId, t.fileSize, out->measuredSha, KivsManifestState::Verified,
                                  KivsArtifactState::Verified, true, &stepErr)) {
        QFile::remove(capturePath);
        out->fail(QStringLiteral("storage_metadata_unavailable"), stepErr);
        return false;
    }
    // For the task's reservation the release call is skipped and the result is false. For the
    // file's own it is true only if the release succeeded, which tells the caller whether its
    // guard still has work.
    return space.own
           && capacity.releaseReservationRole(useId, QStringLiteral("archive"), QStringLiteral("capture_durable"));
}

// The capture's paths on the archive volume.
struct CapturePaths {
    // The record stores the root and the relative paths apart, while file operations use
    // capturePath, the root joined with captureRel.
    QString root;
    QString archiveId;
    QString archiveRel;
    QString captureRel;
    QString capturePath;
};

// The file_archive_record row of the capture (an archived record keeps its success).
bool writeCaptureRecord(QSqlDatabase db, const CaptureTarget &t, const CapturePaths &paths,
                        const QString &plainFinalPath, const CaptureOutcome &o, QString *err)
{
    // A failed attempt binds NULL for the hash, path, artifact and time, and the COALESCE terms
    // then keep the stored values. If a row has capture artifact 7 and a repeat fails, the status
    // becomes "failed" but capture_artifact_id stays 7.
    const bool captured = o.status == QLatin1String("captured");
    const QString sha = captured ? o.measuredSha : QString();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return runLockedDbWriteWithRetry(
        QStringLiteral("archive_capture_record_upsert_failed"),
        [&](QString *e) {
            // One row exists per tenant, task and file, so a repeated capture updates it. SQLite
            // evaluates every SET expression against the row as it was before the update, so the
            // later CASE tests still see the old status although status is assigned first. A
            // "deleted" row fails the final WHERE and stays untouched, and the statement still
            // succeeds. Columns absent from the SET list, such as archive_id, archive_sha256 and
            // created_at, keep their first values.
            KivsSql q(db,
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
                      {paths.archiveId, t.corpId, t.tenantId, t.taskPk, t.filePk, t.taskId, t.displayNo, t.fileId,
                       t.fileName, t.fileSize, t.srcNode, kivsSqlNullIfEmpty(t.dstNode), t.srcUser, t.dstUser,
                       paths.root, kivsSqlNullIfEmpty(paths.archiveRel), plainFinalPath, kivsSqlNullIfEmpty(sha),
                       captured ? kivsSqlNullIfEmpty(paths.captureRel) : QVariant(), kivsSqlNullIfEmpty(sha),
                       captured ? kivsSqlNullIfNotPositive(o.artifactId) : QVariant(),
                       kivsSqlNullIfNotPositive(o.capturedAt), o.status, kivsSqlNullIfEmpty(o.errorCode),
                       kivsSqlNullIfEmpty(o.errorMessage), now, now});
            if (!q.ok()) {
                kivsSetErr(e, QStringLiteral("archive_capture_record_upsert_failed:%1").arg(q.error()));
                return false;
            }
            return true;
        },
        err);
}

} // namespace

bool KivsArchiveService::captureArchiveSourceBeforePlainFinalRemoval(qint64 taskPk, qint64 filePk,
                                                                     const QString &plainFinalPath,
                                                                     const QString &plainSha256, QString *err)
{
    // Returns true also when there is nothing to capture: the task is not found, the file is not
    // to be archived, or the module is blocked. False comes with an error after a failed lookup, a
    // missing root, a failed capture or a failed record write.
    CaptureTarget t;
    bool found = false;
    if (!loadCaptureTarget(m_db, m_config.nodeId, taskPk, filePk, &t, &found, err))
        return false;
    if (!found)
        return true;
    const QJsonObject decision = resolveArchiveFileDecision(taskPk, filePk, t.tenantId);
    const QString state = decision.value(QStringLiteral("state")).toString();
    // An undecided state must not pass for "inapplicable": true would tell the caller that nothing
    // has to be kept before the plain final goes.
    if (state == QLatin1String("query_error")) {
        kivsSetErr(err, decision.value(QStringLiteral("errorCode")).toString());
        return false;
    }
    if (state != QLatin1String("applicable"))
        return true;
    if (decision.value(QStringLiteral("moduleBlocked")).toBool()) {
        // A block under a frozen decision is passed over silently; under the tenant's current
        // policy the skip is recorded as a module event with its reason.
        if (!decision.value(QStringLiteral("frozen")).toBool()) {
            const QString reason = decision.value(QStringLiteral("moduleReason")).toString();
            KivsModuleCapabilityService(m_config, m_db)
                .recordModuleEvent(t.tenantId, t.corpId, QStringLiteral("archive"),
                                   QStringLiteral("archive.capture.skipped"), QStringLiteral("success"), reason,
                                   {{QStringLiteral("taskId"), t.taskId},
                                    {QStringLiteral("filePk"), QString::number(filePk)},
                                    {QStringLiteral("reason"), reason}});
        }
        return true;
    }
    CapturePaths paths;
    paths.root = m_config.archive.rootDir.trimmed();
    // Without a root no path can be formed, so this ends before anything is reserved, registered
    // or written to the record.
    if (paths.root.isEmpty()) {
        kivsSetErr(err, QStringLiteral("archive_root_not_configured"));
        return false;
    }
    // Task "T1" and file "F2" give the archive id "T1-F2".
    paths.archiveId = QStringLiteral("%1-%2").arg(t.taskId, t.fileId);
    const QString segment = tenantStorageSegment(t.tenantId);
    paths.archiveRel = archiveRelPathFor(t.srcNode, segment, t.taskId, t.fileId);
    paths.captureRel = captureRelPathFor(t.srcNode, segment, t.taskId, t.fileId);
    paths.capturePath = archiveJoin(paths.root, paths.captureRel);

    // Declared outside the block so that it outlives the guards: they are destroyed at the block's
    // end, before the record is written. Inside, `capacity` comes before the guard that points to
    // it.
    CaptureOutcome o;
    {
        KivsStorageCapacity capacity(m_config, m_db);
        ArchiveReservationGuard reservationGuard;
        const KivsContentLedger ledger(m_config, m_db);
        CaptureSpace space;
        // The cheap checks run first. A failure here leaves artifactId at 0, so the cleanup below
        // is skipped, yet the failure still reaches the record.
        if (paths.captureRel.isEmpty()) {
            o.fail(QStringLiteral("archive_path_outside_root"), paths.archiveId);
        } else if (!QFileInfo(plainFinalPath).isFile()) {
            o.fail(QStringLiteral("archive_source_missing"), plainFinalPath);
        } else if (reserveCaptureSpace(capacity, t, plainSha256, &space, &o)) {
            reservationGuard.capacity = &capacity;
            reservationGuard.reservationId = space.useId;
            // The guard acts only on the file's own reservation; the task's must survive this
            // capture.
            reservationGuard.disarmed = !space.own;
            // Registration comes before the copy, as the lease needs the content object behind the
            // artifact. The hash given here is the expected one; the measured one follows once the
            // copy is verified.
            KivsArtifactRegistration reg;
            reg.filePk = filePk;
            reg.type = KivsArtifactType::Capture;
            reg.externalPath = paths.capturePath;
            reg.volumeRole = KivsVolumeRole::Archive;
            reg.sha256 = plainSha256;
            reg.soleRetrySource = true;
            QString ledgerErr;
            if (!ledger.registerArtifact(reg, &o.artifactId, &ledgerErr)) {
                // Resetting the id keeps the cleanup from touching an artifact that was not
                // registered.
                o.artifactId = 0;
                o.fail(QStringLiteral("storage_metadata_unavailable"), ledgerErr);
            } else {
                // True means the reservation has already been released, so the guard is disarmed
                // and does not release it again.
                if (copyIntoCapture(m_db, ledger, capacity, t, space, plainFinalPath, plainSha256, paths.capturePath,
                                    &o))
                    reservationGuard.disarmed = true;
            }
            // After a failure past registration, the file is removed and its artifact is closed
            // with size 0 as abandoned and reclaimable.
            if (o.failed() && o.artifactId > 0) {
                QFile::remove(paths.capturePath);
                ledger.updateArtifact(o.artifactId, 0, o.measuredSha, KivsManifestState::Abandoned,
                                      KivsArtifactState::Reclaimable, false);
            }
        }
    }
    QString writeErr;
    // Failed captures are recorded too, so the error code and message can be read later. If the
    // write itself fails, its error is returned in place of the capture's.
    if (!writeCaptureRecord(m_db, t, paths, plainFinalPath, o, &writeErr)) {
        kivsSetErr(err, writeErr);
        return false;
    }
    // The caller gets the bare code, such as "archive_storage_space_insufficient"; the longer
    // message is kept only in the record.
    if (o.status != QLatin1String("captured")) {
        kivsSetErr(err, o.errorCode.isEmpty() ? QStringLiteral("archive_capture_failed") : o.errorCode);
        return false;
    }
    return true;
}
