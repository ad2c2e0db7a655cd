// The request layer around chunk uploads: upload capabilities, the chunk manifest's batches and
// commit for "chunk-merkle-v1" files, and the resume of an interrupted upload. The manifest itself
// (storage, checks, root recomputation, resume preparation) is KivsUploadManifestService's; this
// file resolves the caller's scope, finds the task file, serialises the upload-control writes and
// turns errors into HTTP statuses (409 for refusals of state and content, 500 for query,
// transaction and lock failures).
#include "task/kivs_task.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_request_context.h"
#include "base/kivs_storage_paths.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_lifecycle.h"
#include "upload/kivs_upload_manifest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace {

// Checks each upload-control request, maps its public ids to task and file rows, and passes the
// work on with row keys. A client learns the schemes and limits from uploadCapabilities, sends its
// chunk list in batches, and then commits the list with a leaf count and a root. Batch and commit
// share uploadFileForUser for access and state, while sendResume has its own lookup because it
// identifies files by name, size and digest instead of by id. Refusals leave through kivsFail, and
// service errors get their status from manifestErrorStatus.
constexpr int kManifestBatchLimit = 128;

// The status depends on the text alone: "query_failed:locked" gives 500, while "state_conflict",
// or a code ending in "_failed" without the colon, gives 409. A new error code must follow this
// pattern to get the right status.
int manifestErrorStatus(const QString &error)
{
    return error.contains(QLatin1String("_failed:")) ? 500 : 409;
}

// The task file a batch or commit names, for its creator or a tenant administrator, while neither
// task nor file is cancelled or failed.
bool uploadFileForUser(QSqlDatabase db, const AuthUser &user, const QString &taskId, const QString &fileId,
                       qint64 *taskPk, qint64 *filePk, QString *err, int *status)
{
    // The checks run in the order existence, ownership, state, so a user who does not own the task
    // gets forbidden and learns nothing about its state.
    KivsSql q(db,
              QStringLiteral("SELECT t.id, t.creator_user_id, t.status, t.cancelled_at IS NOT NULL, tf.id, tf.status "
                             "FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND "
                             "tf.file_id=? LIMIT 1"),
              {user.tenantId, taskId, fileId});
    if (!q.ok()) {
        kivsFail(err, status, QStringLiteral("upload_file_query_failed:%1").arg(q.error()), 500);
        return false;
    }
    if (!q.next()) {
        kivsFail(err, status, QStringLiteral("not_found"), 404);
        return false;
    }
    if (user.role != QLatin1String("admin") && q.value(1).toLongLong() != user.userId) {
        kivsFail(err, status, QStringLiteral("forbidden"), 403);
        return false;
    }
    const KivsTaskStatus taskStatus = kivsParseTaskStatus(q.value(2).toString());
    const KivsTaskStatus fileStatus = kivsParseTaskStatus(q.value(5).toString());
    if (taskStatus == KivsTaskStatus::Cancelled || q.value(3).toInt() == 1 || fileStatus == KivsTaskStatus::Cancelled
        || fileStatus == KivsTaskStatus::Failed) {
        kivsFail(err, status, QStringLiteral("state_conflict"), 409);
        return false;
    }
    // taskPk may be null for callers that need only the file, but filePk must point to a variable.
    // Both are written only on success.
    if (taskPk)
        *taskPk = q.value(0).toLongLong();
    *filePk = q.value(4).toLongLong();
    return true;
}

// An empty digest passes because a resume entry may leave it out; the whole-sha256-v0 branch of
// sendResume asks for it later.
bool isLowerHexOrEmpty(const QString &text)
{
    return text.isEmpty() || isLowerHexSha256(text);
}

} // namespace

// Answers from constants and configuration once the tenant context is accepted, without a query of
// its own. The preferred scheme has to be one of the supported ones, and a scheme added here also
// needs a branch in sendResume, which refuses names it does not know.
QJsonObject KivsTaskService::uploadCapabilities(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status) const
{
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return QJsonObject();
    return QJsonObject{{QStringLiteral("supportedHashSchemes"),
                        QJsonArray{QStringLiteral("whole-sha256-v0"), QStringLiteral("chunk-merkle-v1")}},
                       {QStringLiteral("preferredHashScheme"), QStringLiteral("chunk-merkle-v1")},
                       {QStringLiteral("chunkSize"), static_cast<qint64>(m_config.transfer.chunkSize)},
                       {QStringLiteral("manifestBatchLimit"), kManifestBatchLimit}};
}

// Adds one part of a file's chunk list. The ids are put into the service's result only after
// appendBatch succeeds, so a failed batch returns just its error.
QJsonObject KivsTaskService::chunkManifestBatch(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status) const
{
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return QJsonObject();
    const QString taskId = kivsReqString(body, QStringLiteral("taskId"));
    const QString fileId = kivsReqString(body, QStringLiteral("fileId"));
    // A missing value or one that is not an array becomes an empty array here, and so ends as
    // bad_manifest_batch.
    const QJsonArray chunks = body.value(QStringLiteral("chunks")).toArray();
    if (taskId.isEmpty() || fileId.isEmpty() || chunks.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_manifest_batch"), 400);
    qint64 filePk = 0;
    if (!uploadFileForUser(m_db, user, taskId, fileId, nullptr, &filePk, err, status))
        return QJsonObject();
    QJsonObject result;
    QString batchErr;
    if (!KivsUploadManifestService(m_db).appendBatch(filePk, chunks, &result, &batchErr))
        return kivsFail(err, status, batchErr, manifestErrorStatus(batchErr));
    result.insert(QStringLiteral("taskId"), taskId);
    result.insert(QStringLiteral("fileId"), fileId);
    return result;
}

// Closes the chunk list in two steps that must keep their order: the service commits the manifest,
// then the lifecycle service moves task and file on. Success is reported only when both have
// succeeded.
QJsonObject KivsTaskService::chunkManifestCommit(const AuthUser &user, const QJsonObject &body, QString *err,
                                                 int *status) const
{
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return QJsonObject();
    const QString taskId = kivsReqString(body, QStringLiteral("taskId"));
    const QString fileId = kivsReqString(body, QStringLiteral("fileId"));
    const QString merkleRoot = kivsReqString(body, QStringLiteral("merkleRoot"));
    // The -1 default tells a missing count from a given one. A count of 0 passes this check and is
    // left to the service to judge.
    const int leafCount = kivsReqWholeNumber(body, QStringLiteral("manifestLeafCount"), -1);
    if (taskId.isEmpty() || fileId.isEmpty() || leafCount < 0 || merkleRoot.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_manifest_commit"), 400);
    qint64 taskPk = 0;
    qint64 filePk = 0;
    if (!uploadFileForUser(m_db, user, taskId, fileId, &taskPk, &filePk, err, status))
        return QJsonObject();

    // No chunk acknowledgement or batch of this process runs between the commit and the ready
    // transition; the commit's own back-off lets the mutex go while it sleeps.
    KivsUploadControlLock lock;
    QJsonObject result;
    QString stepErr;
    // The service gets the lock itself, not just its protection, because it has to release it
    // during its back-off.
    if (!KivsUploadManifestService(m_db).commit(filePk, leafCount, merkleRoot, &result, &stepErr, &lock))
        return kivsFail(err, status, stepErr, manifestErrorStatus(stepErr));
    // This step needs the task key as well as the file key, which is why uploadFileForUser is
    // asked for both here. A refusal without any text is answered with 409.
    if (!KivsLifecycleService(m_db).markManifestCommitted(taskPk, filePk, &stepErr))
        return kivsFail(err, status, stepErr, stepErr.isEmpty() ? 409 : manifestErrorStatus(stepErr));
    // Both steps are over and the rest only fills in the reply, so other upload-control work need
    // not wait for it.
    lock.unlock();
    result.insert(QStringLiteral("taskId"), taskId);
    result.insert(QStringLiteral("fileId"), fileId);
    return result;
}

// Matches the client's file list against the stored task and tells it, file by file, how to
// continue. The list is first checked against itself, then the task is looked up, then each entry
// is tied to one file row. A single entry that does not fit refuses the whole request, so a reply
// covers every entry.
QJsonObject KivsTaskService::sendResume(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return QJsonObject();
    const QString taskId = body.value(QStringLiteral("taskId")).toString();
    if (taskId.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_send_resume_request"), 400);
    // The name occurs twice: the outer fileList is an object with the totals, and the inner one is
    // the array of entries.
    const QJsonObject list = body.value(QStringLiteral("fileList")).toObject();
    const int fileCount = kivsReqWholeNumber(list, QStringLiteral("fileCnt"), -1);
    const qint64 totalSize = jsonInteger(list.value(QStringLiteral("totalSize")), -1);
    const QJsonArray entries = list.value(QStringLiteral("fileList")).toArray();
    // The declared count must equal the real number of entries, so a list cut short on its way is
    // refused before any query.
    if (fileCount < 1 || entries.isEmpty() || entries.size() != fileCount)
        return kivsFail(err, status, QStringLiteral("empty_file_list"), 400);

    // One file as the client describes it. Once it is in the list, its name is not empty, its size
    // is at least 1, and its digest is either empty or lower-case hex.
    struct Entry {
        QString name;
        qint64 size = 0;
        QString sha256;
    };
    QList<Entry> wanted;
    qint64 sum = 0;
    for (const QJsonValue &v : entries) {
        const QJsonObject o = v.toObject();
        Entry e;
        e.name = o.value(QStringLiteral("name")).toString();
        e.size = jsonInteger(o.value(QStringLiteral("size")), 0);
        e.sha256 = kivsReqString(o, QStringLiteral("sha256"));
        // An entry that is not an object reads as one without a name and is refused here too.
        if (e.name.isEmpty() || e.size < 1 || !isLowerHexOrEmpty(e.sha256))
            return kivsFail(err, status, QStringLiteral("resume_file_mismatch"), 409);
        sum += e.size;
        wanted.append(e);
    }
    // Sizes 10 and 20 need a totalSize of 30. A missing total reads as -1 and is refused.
    if (sum != totalSize)
        return kivsFail(err, status, QStringLiteral("resume_file_mismatch"), 409);

    qint64 taskPk = 0;
    QString reservationId;
    {
        // Both node columns must name this node, which leaves out tasks received from another one:
        // their uploads are not resumed here.
        KivsSql q(m_db,
                  QStringLiteral("SELECT id, creator_user_id, status, COALESCE(storage_reservation_id, '') FROM task "
                                 "WHERE local_node=? AND src_node=? AND tenant_id=? AND task_id=?"),
                  {m_config.nodeId, m_config.nodeId, user.tenantId, taskId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("send_resume_task_query_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("not_found"), 404);
        if (user.role != QLatin1String("admin") && q.value(1).toLongLong() != user.userId)
            return kivsFail(err, status, QStringLiteral("forbidden"), 403);
        if (kivsParseTaskStatus(q.value(2).toString()) == KivsTaskStatus::Cancelled)
            return kivsFail(err, status, QStringLiteral("state_conflict"), 409);
        taskPk = q.value(0).toLongLong();
        reservationId = q.value(3).toString();
    }

    // The same setting is given to the manifest service and decides whether the reply names a
    // reservation.
    const bool admission = m_config.storage.admissionEnabled;
    const QString segment = tenantStorageSegment(user.tenantId);
    QJsonArray files;
    // A task may hold several files of one name and size: each entry takes a file no earlier entry
    // took, the one with its digest first.
    QJsonArray matched;
    for (const Entry &e : std::as_const(wanted)) {
        // The ids already taken travel as one JSON array, so the statement text stays the same
        // however many there are. The digest comparison yields 1 or 0 and sorts matches first,
        // then the lowest id wins. With rows 7 (digest A) and 9 (digest B), an entry with digest B
        // takes 9, and a later one with digest A takes 7.
        KivsSql q(m_db,
                  QStringLiteral("SELECT id, file_id, chunk_size, chunk_cnt, chunk_bitmap, COALESCE(sha256_client, ''), "
                                 "hash_scheme, manifest_state FROM task_file WHERE task_pk=? AND name=? AND size=? "
                                 "AND id NOT IN (SELECT value FROM json_each(?)) "
                                 "ORDER BY COALESCE(sha256_client, '')=? DESC, id LIMIT 1"),
                  {taskPk, e.name, e.size, QString::fromUtf8(QJsonDocument(matched).toJson(QJsonDocument::Compact)),
                   e.sha256});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("send_resume_file_query_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("resume_file_mismatch"), 409);
        const qint64 filePk = q.value(0).toLongLong();
        // Without this, two entries of equal name and size could both be given the same row.
        matched.append(filePk);
        const QString fileId = q.value(1).toString();
        const qint64 chunkSize = q.value(2).toLongLong();
        const qint64 chunkCount = q.value(3).toLongLong();
        const QByteArray bitmap = q.value(4).toByteArray();
        const QString clientSha256 = q.value(5).toString();
        const QString scheme = q.value(6).toString();
        const QString manifestState = q.value(7).toString();
        // All columns have been copied by now, so the statement is released before the manifest
        // service works on the same database.
        q.finish();
        QJsonObject out{{QStringLiteral("fileId"), fileId},
                        {QStringLiteral("name"), e.name},
                        {QStringLiteral("size"), e.size},
                        {QStringLiteral("chunkSize"), chunkSize},
                        {QStringLiteral("chunkCnt"), chunkCount}};
        if (scheme == QLatin1String("whole-sha256-v0")) {
            // This scheme has no chunk manifest to compare, so the whole-file digest is the only
            // evidence that the client still holds the same content.
            if (e.sha256.isEmpty())
                return kivsFail(err, status, QStringLiteral("resume_content_sha256_required"), 409);
            // The query only prefers a matching digest and may return a row with another one, so
            // equality has to be tested here.
            if (manifestState != QLatin1String("legacy") || clientSha256 != e.sha256)
                return kivsFail(err, status, QStringLiteral("resume_file_mismatch"), 409);
            // With 4 chunks and bits 0 and 2 set, the list is [1, 3]. A file with all its bits set
            // gets an empty list.
            QJsonArray missing;
            for (qint64 i = 0; i < chunkCount; ++i) {
                if (!kivsChunkBitSet(bitmap, i))
                    missing.append(i);
            }
            out.insert(QStringLiteral("sha256"), e.sha256);
            out.insert(QStringLiteral("hashScheme"), scheme);
            out.insert(QStringLiteral("manifestState"), manifestState);
            out.insert(QStringLiteral("missingChunks"), missing);
        } else if (scheme == QLatin1String("chunk-merkle-v1")) {
            // The list is in chunk order, with the path of chunk i at position i, and it has an
            // entry for every chunk, whether or not that chunk has arrived.
            QStringList paths;
            paths.reserve(static_cast<qsizetype>(chunkCount));
            for (qint64 i = 0; i < chunkCount; ++i)
                paths.append(chunkPath(m_config, m_config.nodeId, segment, taskId, fileId, static_cast<qint32>(i)));
            QJsonObject resumed;
            QString resumeErr;
            if (!KivsUploadManifestService(m_db, admission)
                     .prepareCommittedResume(filePk, paths, &resumed, &resumeErr, false))
                return kivsFail(err, status, resumeErr, manifestErrorStatus(resumeErr));
            // Inserting replaces a key that already exists, so where the service returns a field
            // set above, its value wins.
            for (auto it = resumed.constBegin(); it != resumed.constEnd(); ++it)
                out.insert(it.key(), it.value());
        } else {
            return kivsFail(err, status, QStringLiteral("hash_scheme_unsupported"), 409);
        }
        files.append(out);
    }

    // The files stand in the order of the request, so the client can pair them with its own list
    // by position.
    QJsonObject reply{{QStringLiteral("taskId"), taskId}, {QStringLiteral("files"), files}};
    // The id is an empty string when the task has no reservation stored.
    if (admission)
        reply.insert(QStringLiteral("storageReservationId"), reservationId);
    return reply;
}
