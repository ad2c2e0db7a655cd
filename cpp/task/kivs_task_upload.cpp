// Chunk acknowledgement and recording: where the server first looks at an uploaded chunk's bytes.
// The chunk is checked on disk against what the client claims (outside any lock), then recorded in
// one write under the upload-control mutex: bitmap and counter (through the lifecycle service,
// which makes a complete file ready), the verified digest in the upload manifest and, with
// storage admission on, its bytes against the task's reservation and the file's chunk artifact.
// A chunk acknowledged but gone from disk fails its file at once, since it can no longer be
// scanned. Nothing here assembles or finalises a file.
#include "task/kivs_task.h"

#include "antivirus/kivs_antivirus.h"
#include "antivirus/kivs_security_pipeline.h"
#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_request_context.h"
#include "base/kivs_storage_paths.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_storage_capacity.h"
#include "upload/kivs_upload_manifest.h"

#include <QDateTime>

namespace {

const QString kTransferStage = QStringLiteral("transfer");

// What the recorder reads of a task file before it looks at the disk.
struct ChunkTarget {
    QString srcNode;
    qint64 tenantId = 0;
    QString taskId;
    QString taskStatus;
    bool cancelled = false;
    QString fileId;
    qint64 size = 0;
    qint64 chunkSize = 0;
    qint64 chunkCount = 0;
    QString fileStatus;
    QString reservationId;
};

// The state of file and task inside the write transaction.
struct ChunkState {
    qint64 finCount = 0;
    QByteArray bitmap;
    QString fileStatus;
    QString taskStatus;
    bool cancelled = false;
};

} // namespace

bool KivsTaskService::markChunkDoneAndMaybeFinalize(qint64 taskPk, qint64 filePk, qint32 chunkIdx, QString *err,
                                                    qint64 claimedLength, const QString &claimedSha256) const
{
    ChunkTarget t;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT t.src_node, t.tenant_id, t.corp_id, t.task_id, t.status, t.cancelled_at IS NOT "
                                 "NULL, tf.file_id, tf.size, tf.chunk_size, tf.chunk_cnt, tf.status, "
                                 "COALESCE(t.storage_reservation_id, '') FROM task t JOIN task_file tf ON "
                                 "tf.task_pk=t.id WHERE t.id=? AND tf.id=?"),
                  {taskPk, filePk});
        if (!q.ok() || !q.next()) {
            kivsSetErr(err, QStringLiteral("mark_chunk_query_failed:%1").arg(q.ok() ? QString() : q.error()));
            return false;
        }
        t.srcNode = q.value(0).toString();
        t.tenantId = q.value(1).toLongLong();
        t.taskId = q.value(3).toString();
        t.taskStatus = q.value(4).toString();
        t.cancelled = q.value(5).toInt() == 1;
        t.fileId = q.value(6).toString();
        t.size = q.value(7).toLongLong();
        t.chunkSize = q.value(8).toLongLong();
        t.chunkCount = q.value(9).toLongLong();
        t.fileStatus = q.value(10).toString();
        t.reservationId = q.value(11).toString();
    }
    if (t.taskStatus == QLatin1String("C") || t.cancelled || t.fileStatus == QLatin1String("C")) {
        kivsSetErr(err, QStringLiteral("state_conflict"));
        return false;
    }
    if (chunkIdx < 0 || chunkIdx >= t.chunkCount) {
        kivsSetErr(err, QStringLiteral("not_found"));
        return false;
    }
    if (t.fileStatus == QLatin1String("E")) {
        kivsSetErr(err, QStringLiteral("file_error"));
        return false;
    }

    const QString path =
        chunkPath(m_config, t.srcNode, tenantStorageSegment(t.tenantId), t.taskId, t.fileId, chunkIdx);
    const qint64 expectedLength = kivsExpectedChunkLength(t.size, t.chunkSize, t.chunkCount, chunkIdx);

    KivsStorageCapacity capacity(m_config, m_db);
    const bool admission = capacity.enabled();
    const KivsUploadManifestService manifest(m_db, admission);
    KivsUploadChunkInspection inspection;
    QString inspectErr;
    if (!manifest.inspectChunkOnDisk(filePk, chunkIdx, claimedLength, claimedSha256, path, &inspection, &inspectErr)) {
        const QString base = baseErrorCode(inspectErr);
        if ((base == QLatin1String("not_found") || base == QLatin1String("chunk_not_found")) && expectedLength > 0)
            return failMissingChunk(taskPk, filePk, chunkIdx, expectedLength, claimedSha256, err);
        kivsSetErr(err, inspectErr);
        return false;
    }

    const int byteIndex = chunkIdx / 8;
    const unsigned char bit = static_cast<unsigned char>(1u << (chunkIdx % 8));
    int finCount = 0;
    bool allReceived = false;
    // One complete write: begin, re-read, record, commit. A failure rolls everything back, so the
    // bitmap, counter, manifest entry, reservation and artifact change together or not at all.
    const auto lockedWrite = [&](QString *e) -> bool {
        if (!kivsBeginWriteTransaction(m_db, e, QStringLiteral("tx_begin_immediate_failed"), 1))
            return false;
        const auto abort = [&](const QString &code) {
            rollbackSql(m_db);
            *e = code;
            return false;
        };
        ChunkState s;
        {
            KivsSql q(m_db,
                      QStringLiteral("SELECT tf.chunk_fin_cnt, tf.chunk_bitmap, tf.status, t.status, t.cancelled_at IS "
                                     "NOT NULL FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE tf.id=?"),
                      {filePk});
            if (!q.ok() || !q.next())
                return abort(QStringLiteral("mark_chunk_current_query_failed:%1").arg(q.ok() ? QString() : q.error()));
            s.finCount = q.value(0).toLongLong();
            s.bitmap = q.value(1).toByteArray();
            s.fileStatus = q.value(2).toString();
            s.taskStatus = q.value(3).toString();
            s.cancelled = q.value(4).toInt() == 1;
        }
        if (byteIndex >= s.bitmap.size())
            return abort(QStringLiteral("bad_chunk_bitmap"));
        if (s.taskStatus == QLatin1String("C") || s.cancelled || s.fileStatus == QLatin1String("C"))
            return abort(QStringLiteral("state_conflict"));
        if (s.fileStatus == QLatin1String("E"))
            return abort(QStringLiteral("file_error"));
        allReceived = s.finCount == t.chunkCount;
        finCount = static_cast<int>(s.finCount);
        QString stepErr;
        const bool recorded = static_cast<unsigned char>(s.bitmap.at(byteIndex)) & bit;
        if (recorded) {
            // A repeated acknowledgement: at most the verified digest of an entry is filled in.
            if (!manifest.recordVerifiedChunk(filePk, chunkIdx, inspection, &stepErr))
                return abort(stepErr);
        } else {
            if (s.fileStatus == QLatin1String("F"))
                return abort(QStringLiteral("state_conflict"));
            if (!manifest.recordVerifiedChunk(filePk, chunkIdx, inspection, &stepErr))
                return abort(stepErr);
            s.bitmap[byteIndex] = static_cast<char>(static_cast<unsigned char>(s.bitmap.at(byteIndex)) | bit);
            finCount = static_cast<int>(s.finCount + 1);
            allReceived = finCount == t.chunkCount;
            if (!KivsLifecycleService(m_db).markChunkProgress(taskPk, filePk, s.bitmap, finCount, allReceived,
                                                              &stepErr))
                return abort(stepErr);
            if (admission) {
                if (!capacity.consumeReservation(t.reservationId, QStringLiteral("data"), inspection.chunkLength,
                                                 &stepErr)) {
                    rollbackSql(m_db);
                    // Only a failing metadata write says something about the volume; a reservation
                    // that does not cover the chunk, or a lock another writer holds, does not.
                    if (baseErrorCode(stepErr) == QLatin1String("storage_reservation_consume_failed")
                        && !kivsIsSqliteLockedError(stepErr))
                        capacity.reportIoFailure(QStringLiteral("data"), QStringLiteral("storage_metadata_unavailable"));
                    *e = stepErr;
                    return false;
                }
                const qint64 now = QDateTime::currentSecsSinceEpoch();
                KivsSql q(m_db,
                          QStringLiteral("UPDATE content_artifact SET physical_size=physical_size+?, "
                                         "manifest_state=CASE WHEN ? THEN 'committed' ELSE manifest_state END, "
                                         "version=version+1, updated_at=?, last_used_at=? WHERE file_pk=? AND "
                                         "artifact_type='chunk' AND state<>'deleted'"),
                          {inspection.chunkLength, allReceived ? 1 : 0, now, now, filePk});
                if (!q.ok())
                    return abort(QStringLiteral("chunk_artifact_update_failed:%1").arg(q.error()));
                if (q.rows() < 1)
                    return abort(QStringLiteral("chunk_artifact_missing"));
            }
        }
        return kivsCommitOrRollback(m_db, e, QStringLiteral("tx_commit_failed"));
    };

    QString writeErr;
    {
        KivsUploadControlLock lock;
        if (!lock.retryWhileLocked(lockedWrite, &writeErr)) {
            kivsSetErr(err, writeErr);
            return false;
        }
    }
    // The stage fact is best effort and has its own lock retry; recorded after the mutex is let go
    // so its back-off never holds up the node's other uploads (a done or failed fact is never moved
    // back, so the order of two recordings does not matter).
    const QJsonObject details{{QStringLiteral("chunkIdx"), chunkIdx},
                              {QStringLiteral("chunkFinCnt"), finCount},
                              {QStringLiteral("chunkCnt"), t.chunkCount}};
    KivsSecurityPipelineService pipeline(m_config, m_db);
    if (allReceived)
        pipeline.recordStepDone(taskPk, filePk, kTransferStage, QStringLiteral("all_chunks_received"), details);
    else
        pipeline.recordStepStarted(taskPk, filePk, kTransferStage, QStringLiteral("chunk_received"), details);
    return true;
}

bool KivsTaskService::failMissingChunk(qint64 taskPk, qint64 filePk, qint32 chunkIdx, qint64 expectedLength,
                                       const QString &claimedSha256, QString *err) const
{
    const QString reason = QStringLiteral("virus_scan_pre_scan_content_unavailable");
    const QJsonObject details{{QStringLiteral("phase"), QStringLiteral("ack_before_scan")},
                              {QStringLiteral("contentAvailable"), false},
                              {QStringLiteral("scanExecuted"), false},
                              {QStringLiteral("chunkIdx"), chunkIdx},
                              {QStringLiteral("expectedChunkLength"), expectedLength},
                              {QStringLiteral("publicReasonCode"), reason},
                              {QStringLiteral("adminReasonCode"), QStringLiteral("pre_scan_content_unavailable")}};
    KivsSecurityPipelineService pipeline(m_config, m_db);
    QString recordErr;
    if (KivsAntivirusService(m_config, m_db)
            .recordPreScanContentUnavailable(taskPk, filePk, chunkIdx, expectedLength, claimedSha256, &recordErr)) {
        pipeline.recordStepFailed(taskPk, filePk, QStringLiteral("virus"), reason, details);
        QString markErr;
        kivsSetErr(err, markFileError(taskPk, filePk, reason, &markErr) ? reason : markErr);
        return false;
    }
    QString code = baseErrorCode(recordErr);
    if (code.isEmpty())
        code = QStringLiteral("antivirus_scan_record_failed");
    pipeline.recordStepFailed(taskPk, filePk, QStringLiteral("virus"), code, details);
    QString ignored;
    markFileError(taskPk, filePk, code, &ignored);
    kivsSetErr(err, code);
    return false;
}

QJsonObject KivsTaskService::sendAck(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return QJsonObject();
    const QString taskId = body.value(QStringLiteral("taskId")).toString();
    const QString fileId = body.value(QStringLiteral("fileId")).toString();
    const int chunkIdx = kivsReqWholeNumber(body, QStringLiteral("chunkIdx"), -1);
    const qint64 claimedLength = jsonInteger(body.value(QStringLiteral("chunkLength")), -1);
    const QString claimedSha256 = kivsReqString(body, QStringLiteral("chunkSha256"));
    if (taskId.isEmpty() || fileId.isEmpty() || chunkIdx < 0)
        return kivsFail(err, status, QStringLiteral("bad_send_ack_request"), 400);

    qint64 taskPk = 0;
    qint64 filePk = 0;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT t.id, t.creator_user_id, tf.id, tf.chunk_cnt, tf.status, "
                                 "COALESCE(tf.error_code, '') FROM task t JOIN task_file tf ON tf.task_pk=t.id "
                                 "WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=?"),
                  {user.tenantId, taskId, fileId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("send_ack_query_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("not_found"), 404);
        if (user.role != QLatin1String("admin") && q.value(1).toLongLong() != user.userId)
            return kivsFail(err, status, QStringLiteral("forbidden"), 403);
        if (chunkIdx >= q.value(3).toLongLong())
            return kivsFail(err, status, QStringLiteral("not_found"), 404);
        if (q.value(4).toString() == QLatin1String("E")) {
            const QString stored = q.value(5).toString();
            return kivsFail(err, status, stored.isEmpty() ? QStringLiteral("file_error") : stored, 409);
        }
        taskPk = q.value(0).toLongLong();
        filePk = q.value(2).toLongLong();
    }

    QString recordErr;
    if (!markChunkDoneAndMaybeFinalize(taskPk, filePk, chunkIdx, &recordErr, claimedLength, claimedSha256)) {
        return kivsFail(err, status, recordErr,
                        recordErr.contains(QLatin1String("not_found")) ? 404 : 409);
    }

    KivsSql q(m_db,
              QStringLiteral("SELECT chunk_fin_cnt, chunk_cnt, status, hash_scheme, manifest_state FROM task_file "
                             "WHERE id=?"),
              {filePk});
    if (!q.ok() || !q.next())
        return kivsFail(err, status,
                        QStringLiteral("send_ack_state_query_failed:%1").arg(q.ok() ? QString() : q.error()), 500);
    const qint64 finCount = q.value(0).toLongLong();
    const qint64 chunkCount = q.value(1).toLongLong();
    const QString fileStatus = q.value(2).toString();
    const QString hashScheme = q.value(3).toString();
    const bool chunksVerified = finCount == chunkCount;
    QJsonObject reply{{QStringLiteral("taskId"), taskId},
                      {QStringLiteral("fileId"), fileId},
                      {QStringLiteral("chunkIdx"), chunkIdx},
                      {QStringLiteral("chunkFinCnt"), finCount},
                      {QStringLiteral("chunkCnt"), chunkCount},
                      {QStringLiteral("chunksVerified"), chunksVerified},
                      {QStringLiteral("hashScheme"), hashScheme},
                      {QStringLiteral("manifestState"), q.value(4).toString()},
                      {QStringLiteral("fileDone"),
                       fileStatus == QLatin1String("F")
                           || (hashScheme == QLatin1String("whole-sha256-v0") && chunksVerified)}};
    if (claimedLength >= 0) {
        reply.insert(QStringLiteral("chunkLength"), claimedLength);
        reply.insert(QStringLiteral("chunkSha256"), claimedSha256);
    }
    return reply;
}

QJsonObject KivsTaskService::sendAckRecorded(const AuthUser &user, const QJsonObject &body, const QString &sourceIp,
                                             QString *err, int *status) const
{
    QString opErr;
    const QJsonObject result = sendAck(user, body, &opErr, status);
    const bool failed = !opErr.isEmpty();
    // Only the interesting acknowledgements are audited: a failure, and the one that completes a file.
    if (!failed && !result.value(QStringLiteral("fileDone")).toBool())
        return result;
    AuditEvent ev = kivsUserOperationEvent(user, m_config.nodeId, sourceIp, QStringLiteral("send.file.complete"),
                                           QStringLiteral("send.ack.failure"), opErr);
    ev.taskId = body.value(QStringLiteral("taskId")).toString();
    ev.fileId = body.value(QStringLiteral("fileId")).toString();
    ev.details = QJsonObject{
        {QStringLiteral("chunkIdx"), kivsReqWholeNumber(body, QStringLiteral("chunkIdx"), 0)},
        {QStringLiteral("chunkFinCnt"), result.value(QStringLiteral("chunkFinCnt")).toInteger(0)},
        {QStringLiteral("chunkCnt"), result.value(QStringLiteral("chunkCnt")).toInteger(0)}};
    recordOperation(ev, opErr, "send ack", err);
    return result;
}
