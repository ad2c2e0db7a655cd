// Chunk acknowledgement: the uploading user reports a chunk written through the front proxy, and
// the chunk recorder (KivsChunkRecorder) checks and records it.
#include "task/kivs_task.h"

#include "task/kivs_chunk_recorder.h"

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
#include "db/kivs_db_statement.h"
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_storage_capacity.h"
#include "upload/kivs_upload_manifest.h"

#include <QDateTime>

// Takes an uploader's claim about one chunk, has it recorded and reports how far the file has
// come. sendAck first resolves the public ids to row keys in one joined query that also holds the
// access and state checks, then hands those keys to the recorder, and only afterwards reads the
// file row for the reply. sendAckRecorded wraps it and decides from the error text and the
// fileDone flag whether an audit event is written. Failures travel through err and status, next to
// an object without result fields.
QJsonObject KivsTaskService::sendAck(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return QJsonObject();
    const QString taskId = body.value(QStringLiteral("taskId")).toString();
    const QString fileId = body.value(QStringLiteral("fileId")).toString();
    // The -1 default makes a missing index fail the check below, while 0 stays valid as the first
    // chunk.
    const int chunkIdx = kivsReqWholeNumber(body, QStringLiteral("chunkIdx"), -1);
    // -1 stands for "no length claimed". The claim is handed to the recorder in either case, but
    // the reply echoes length and digest only when a length was given.
    const qint64 claimedLength = jsonInteger(body.value(QStringLiteral("chunkLength")), -1);
    const QString claimedSha256 = kivsReqString(body, QStringLiteral("chunkSha256"));
    if (taskId.isEmpty() || fileId.isEmpty() || chunkIdx < 0)
        return kivsFail(err, status, QStringLiteral("bad_send_ack_request"), 400);

    qint64 taskPk = 0;
    qint64 filePk = 0;
    {
        KivsCachedSql q(m_db,
                        "SELECT t.id, t.creator_user_id, tf.id, tf.chunk_cnt, tf.status, "
                        "COALESCE(tf.error_code, ''), COALESCE(t.src_node, '') FROM task t JOIN task_file tf "
                        "ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=?",
                        {user.tenantId, taskId, fileId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("send_ack_query_failed:%1").arg(q.error()), 500);
        // Only the node a file is uploaded to takes acknowledgements of its chunks, as only it takes
        // the chunks: a received task's chunks come from its pull, and an acknowledgement of one not
        // yet pulled would fail the incoming file.
        if (!q.next() || q.value(6).toString() != m_config.nodeId)
            return kivsFail(err, status, QStringLiteral("not_found"), 404);
        // The query is already limited to the caller's tenant, so a task of another tenant ends as
        // not_found above, and forbidden is seen only within one tenant.
        if (user.role != QLatin1String("admin") && q.value(1).toLongLong() != user.userId)
            return kivsFail(err, status, QStringLiteral("forbidden"), 403);
        // Indexes start at zero: with chunk_cnt 4, indexes 0 to 3 pass and 4 is answered as
        // not_found.
        if (chunkIdx >= q.value(3).toLongLong())
            return kivsFail(err, status, QStringLiteral("not_found"), 404);
        // A failed file takes no further chunks. The client gets the error code stored with the
        // file, and file_error only when none was stored.
        if (kivsParseTaskStatus(q.value(4).toString()) == KivsTaskStatus::Failed) {
            const QString stored = q.value(5).toString();
            return kivsFail(err, status, stored.isEmpty() ? QStringLiteral("file_error") : stored, 409);
        }
        taskPk = q.value(0).toLongLong();
        filePk = q.value(2).toLongLong();
    }

    QString recordErr;
    if (!KivsChunkRecorder(m_config, m_db).recordChunk(taskPk, filePk, chunkIdx, &recordErr, claimedLength, claimedSha256)) {
        return kivsFail(err, status, recordErr,
                        recordErr.contains(QLatin1String("not_found")) ? 404 : 409);
    }

    // The counters are read after the recorder has returned, because values taken from the first
    // query would not include this chunk.
    KivsCachedSql q(m_db,
                    "SELECT chunk_fin_cnt, chunk_cnt, status, hash_scheme, manifest_state FROM task_file "
                    "WHERE id=?",
                    {filePk});
    // A failed query and a vanished row share this error; for the vanished row the part after the
    // colon stays empty.
    if (!q.ok() || !q.next())
        return kivsFail(err, status,
                        QStringLiteral("send_ack_state_query_failed:%1").arg(q.ok() ? QString() : q.error()), 500);
    const qint64 finCount = q.value(0).toLongLong();
    const qint64 chunkCount = q.value(1).toLongLong();
    const KivsTaskStatus fileStatus = kivsParseTaskStatus(q.value(2).toString());
    const QString hashScheme = q.value(3).toString();
    const bool chunksVerified = finCount == chunkCount;
    // With all 4 of 4 chunks recorded, a whole-sha256-v0 file is done at once, whereas a file of
    // another scheme reports fileDone only when its status is finished.
    QJsonObject reply{{QStringLiteral("taskId"), taskId},
                      {QStringLiteral("fileId"), fileId},
                      {QStringLiteral("chunkIdx"), chunkIdx},
                      {QStringLiteral("chunkFinCnt"), finCount},
                      {QStringLiteral("chunkCnt"), chunkCount},
                      {QStringLiteral("chunksVerified"), chunksVerified},
                      {QStringLiteral("hashScheme"), hashScheme},
                      {QStringLiteral("manifestState"), q.value(4).toString()},
                      {QStringLiteral("fileDone"),
                       fileStatus == KivsTaskStatus::Finished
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
    // A separate string keeps text already in the caller's err from being taken for a failure of
    // this acknowledgement.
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
    // After a failure the result has no counters, so both counts are audited as 0.
    ev.details = QJsonObject{
        {QStringLiteral("chunkIdx"), kivsReqWholeNumber(body, QStringLiteral("chunkIdx"), 0)},
        {QStringLiteral("chunkFinCnt"), result.value(QStringLiteral("chunkFinCnt")).toInteger(0)},
        {QStringLiteral("chunkCnt"), result.value(QStringLiteral("chunkCnt")).toInteger(0)}};
    recordOperation(ev, opErr, "send ack", err);
    return result;
}
