// Library uploads: the start (library row, upload task, reservation, security plan, content
// registration, chunk directory), the chunk acknowledgement, the resume and the cancellation.
// Chunks reach the disk through the front proxy's file channel like those of any task upload, and
// the finalize worker finishes the file; nothing here assembles or scans.
#include "library/kivs_file_store.h"
#include "library/kivs_file_store_internal.h"

#include "antivirus/kivs_security_pipeline.h"
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "storage/kivs_library_records.h"
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_task_ends.h"
#include "storage/kivs_task_factory.h"
#include "task/kivs_chunk_recorder.h"
#include "task/kivs_task.h"
#include "upload/kivs_upload_manifest.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <limits>

using kivslibrary::isAdmin;

namespace {

// Typed as qint64 so that the retention days multiplied by it are worked out in 64 bits: 30 days
// give 2592000 seconds for the storage reservation in fileAdd.
constexpr qint64 kDaySeconds = 86400;
// The scheme a start request falls back to when it names none. The scheme decides which hash
// fields a request may carry, which manifest state the file starts in, and how a resume is
// checked; it is stored with the file and compared again there, so changing either text would cut
// off uploads already started.
const QString kWholeScheme = QStringLiteral("whole-sha256-v0");
const QString kMerkleScheme = QStringLiteral("chunk-merkle-v1");

// What a start request asks for, once read and checked.
struct UploadRequest {
    QString name;
    QString mimeType;
    qint64 size = 0;
    QString hashScheme;
    // Filled under the whole-file scheme, where the start demands it. Under the merkle scheme it
    // may be empty, because the client need not know the whole file's hash when it starts.
    QString contentSha256;
    // Follows from the scheme: "legacy" for a whole-file hash, "building" for a merkle upload. The
    // resume of a whole-file upload insists on finding "legacy" again.
    QString manifestState;
    qint64 chunkCount = 0;
};

// The tenant's retention settings, copied onto the upload task.
struct RetentionSnapshot {
    // Besides being stored on the task, this one sets how long fileAdd asks for the storage
    // reservation to last.
    int incompleteUploadDays = 0;
    int pendingApprovalFileDays = 0;
    int completedFileDays = 0;
    int crossNodeCapacityWaitDays = 0;
};

bool hasAny(const QJsonObject &body, std::initializer_list<const char *> keys)
{
    // Presence alone counts, not the value: a key sent as null or as an empty string is still
    // found, so a conflicting field cannot slip by because it is blank.
    for (const char *key : keys)
        if (body.contains(QLatin1String(key)))
            return true;
    return false;
}

// Reads and checks the start request in the order its refusals are promised.
bool readUploadRequest(const KivsConfig &config, const QJsonObject &body, UploadRequest *r, QString *err, int *status)
{
    // The fields are written as they are read, so after a refusal the request is only partly
    // filled and must not be used.
    r->name = kivsReqString(body, QStringLiteral("name"));
    r->mimeType = kivsReqString(body, QStringLiteral("mimeType"), kivsReqString(body, QStringLiteral("mime_type")));
    r->size = kivsReqInt64(body, QStringLiteral("size"), 0);
    r->hashScheme = kivsReqString(body, QStringLiteral("hashScheme"), kWholeScheme);
    // Separators and line breaks are refused at once, ahead of the size and hash checks, while the
    // other control characters wait until the end. A name with a tab and a size of 0 therefore
    // gets bad_file_metadata, not bad_file_name.
    if (r->name.isEmpty() || r->name.contains(QLatin1Char('/')) || r->name.contains(QLatin1Char('\\'))
        || r->name.contains(QLatin1Char('\r')) || r->name.contains(QLatin1Char('\n')))
        return kivsFailed(err, status, QStringLiteral("bad_file_name"), 400);
    // This call takes only the description of the file. A body that carries a content field is
    // refused even when that field is empty.
    if (hasAny(body, {"contentB64", "contentBase64"}))
        return kivsFailed(err, status, QStringLiteral("file_content_must_use_data_plane"), 400);
    // A missing size reads as 0 and is refused with the empty file. From here on the size is at
    // least 1, which the rounding of the chunk count below relies on.
    if (r->size < 1)
        return kivsFailed(err, status, QStringLiteral("bad_file_metadata"), 400);
    if (r->hashScheme == kWholeScheme) {
        // The two schemes spell the content hash differently: "sha256" here,
        // "expectedContentSha256" for merkle. Each branch refuses the other's spelling, so a
        // client that mixes them gets a conflict instead of having one hash quietly ignored. Chunk
        // hashes and the merkle root are refused in both, as neither belongs to the start.
        if (hasAny(body, {"expectedContentSha256", "chunkSha256", "merkleRoot"}))
            return kivsFailed(err, status, QStringLiteral("hash_scheme_fields_conflict"), 400);
        r->contentSha256 = kivsReqString(body, QStringLiteral("sha256"));
        r->manifestState = QStringLiteral("legacy");
        if (!isLowerHexSha256(r->contentSha256))
            return kivsFailed(err, status, QStringLiteral("bad_file_sha256"), 400);
    } else if (r->hashScheme == kMerkleScheme) {
        if (hasAny(body, {"sha256", "chunkSha256", "merkleRoot"}))
            return kivsFailed(err, status, QStringLiteral("hash_scheme_fields_conflict"), 400);
        r->contentSha256 = kivsReqString(body, QStringLiteral("expectedContentSha256"));
        r->manifestState = QStringLiteral("building");
        // An empty hash is accepted here, unlike in the branch above; a hash that is given must
        // still be 64 lower-case hex digits.
        if (!r->contentSha256.isEmpty() && !isLowerHexSha256(r->contentSha256))
            return kivsFailed(err, status, QStringLiteral("bad_file_sha256"), 400);
    } else {
        return kivsFailed(err, status, QStringLiteral("hash_scheme_unsupported"), 400);
    }
    const qint64 chunkSize = config.transfer.chunkSize;
    // Rounds up without overflowing. With chunks of 4 bytes, a size of 10 gives (10 + 3) / 4 = 3
    // chunks and a size of 8 gives 11 / 4 = 2. The test in front keeps the sum within qint64 and
    // avoids dividing by zero; where it fails the count becomes 0.
    r->chunkCount = chunkSize > 0 && r->size <= std::numeric_limits<qint64>::max() - chunkSize
                        ? (r->size + chunkSize - 1) / chunkSize
                        : 0;
    // The lower bound catches the 0 that stands for an unusable chunk size or a size too near the
    // qint64 limit, so those cases share the code of a file with too many chunks.
    if (r->chunkCount < 1 || r->chunkCount > config.transfer.maxChunkCount)
        return kivsFailed(err, status, QStringLiteral("bad_chunk_count"), 400);
    // The name is listed, shared, downloaded under and previewed: no control character at all and
    // no bidirectional control, as no task file's name holds one. Checked after the request's other
    // refusals, so that those keep their codes.
    if (hasControlOrBidiCharacter(r->name))
        return kivsFailed(err, status, QStringLiteral("bad_file_name"), 400);
    return true;
}

bool readRetention(QSqlDatabase db, qint64 tenantId, RetentionSnapshot *out, QString *err, int *status)
{
    KivsCachedSql q(db,
                    "SELECT incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                    "cross_node_capacity_wait_days FROM tenant_storage_policy WHERE tenant_id=?",
                    {tenantId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("storage_policy_lookup_failed:%1").arg(q.error()), 500);
    // A tenant without a policy row is refused with a 500 and gets no default days: the gap is in
    // the server's data, not in the request.
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("storage_policy_missing"), 500);
    out->incompleteUploadDays = q.value(0).toInt();
    out->pendingApprovalFileDays = q.value(1).toInt();
    out->completedFileDays = q.value(2).toInt();
    out->crossNodeCapacityWaitDays = q.value(3).toInt();
    return true;
}

// One upload as the acknowledgement, the resume and the cancellation find it: the library row of
// the caller's tenant and corp, its library upload task and that task's file.
struct UploadRow {
    qint64 libraryPk = 0;
    qint64 ownerUserId = 0;
    // The upload has three states side by side: this one of the library row, the task's and the
    // file's. They are tested separately below, because a handler may accept one and refuse
    // another.
    QString libraryStatus;
    qint64 taskPk = 0;
    KivsTaskStatus taskStatus = KivsTaskStatus::Waiting;
    // Taken from the cancellation time, not from the task status. The resume tests both, so either
    // mark is enough to refuse it.
    bool taskCancelled = false;
    QString srcNode;
    QString reservationId;
    qint64 filePk = 0;
    QString name;
    qint64 size = 0;
    QString clientSha256;
    KivsTaskStatus fileStatus = KivsTaskStatus::Waiting;
    QString hashScheme;
    QString manifestState;
    // Frozen when the upload started. The acknowledgement and the resume use this count and not
    // the configured chunk size, so a later change of the setting does not shift the chunks of an
    // open upload.
    qint64 chunkCount = 0;
    qint64 chunkFinished = 0;
};

// Finds the upload; false with "<lookupCode>:<db>" 500 or "file_not_found" 404, then the owner
// rule ("forbidden" 403) and a deleted row ("file_not_found" 404).
bool loadUpload(QSqlDatabase db, const AuthUser &user, const QString &corpId, const QString &taskId,
                const QString &fileId, const QString &lookupCode, UploadRow *row, QString *err, int *status)
{
    // The join ties the ids together: the task must belong to the same tenant and be a library
    // upload, and its file must carry the same file id. A real task id paired with another
    // upload's file id thus finds nothing and gets a 404. The task id is bound first because its
    // placeholder stands in the join, before those of the WHERE clause.
    KivsCachedSql q(db,
                    "SELECT f.id, f.owner_user_id, f.status, t.id, t.status, t.cancelled_at IS NOT NULL, t.src_node, "
                    "COALESCE(t.storage_reservation_id, ''), tf.id, tf.name, tf.size, COALESCE(tf.sha256_client, ''), "
                    "tf.status, tf.hash_scheme, tf.manifest_state, tf.chunk_cnt, tf.chunk_fin_cnt FROM file_library f "
                    "JOIN task t ON t.tenant_id=f.tenant_id AND t.task_id=? AND t.dst_type='library' "
                    "JOIN task_file tf ON tf.task_pk=t.id AND tf.file_id=f.file_id "
                    "WHERE f.tenant_id=? AND f.corp_id=? AND f.file_id=? LIMIT 1",
                    {taskId, user.tenantId, corpId, fileId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("%1:%2").arg(lookupCode, q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
    row->libraryPk = q.value(0).toLongLong();
    row->ownerUserId = q.value(1).toLongLong();
    row->libraryStatus = q.value(2).toString();
    row->taskPk = q.value(3).toLongLong();
    row->taskStatus = kivsParseTaskStatus(q.value(4).toString());
    row->taskCancelled = q.value(5).toInt() == 1;
    row->srcNode = q.value(6).toString();
    row->reservationId = q.value(7).toString();
    row->filePk = q.value(8).toLongLong();
    row->name = q.value(9).toString();
    row->size = q.value(10).toLongLong();
    row->clientSha256 = q.value(11).toString();
    row->fileStatus = kivsParseTaskStatus(q.value(12).toString());
    row->hashScheme = q.value(13).toString();
    row->manifestState = q.value(14).toString();
    row->chunkCount = q.value(15).toLongLong();
    row->chunkFinished = q.value(16).toLongLong();
    // An administrator may act on another user's upload, though still within the tenant and corp
    // of the query. This test comes before the one for deleted rows, so a stranger gets 403
    // whether or not the row is deleted, and only the owner or an administrator gets the 404.
    if (!isAdmin(user.role) && row->ownerUserId != user.userId)
        return kivsFailed(err, status, QStringLiteral("forbidden"), 403);
    if (row->libraryStatus == QLatin1String("deleted"))
        return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
    return true;
}

void rollbackWith(QSqlDatabase db, QString *err, int *status, const QString &code)
{
    // Rolls back before reporting, so the write lock is gone by the time the handler returns. The
    // status is fixed at 500; a failure that needs another status has to set it itself.
    rollbackSql(db);
    kivsSetErr(err, code);
    kivsSetStatus(status, 500);
}

} // namespace

// ---- start ----

namespace {

// One upload start as it is written: who, what, under which ids and reservation.
struct UploadStart {
    // A reference, not a copy: the struct must not outlive the user it was built from. In fileAdd
    // that is the caller's argument, which lasts for the whole call.
    const AuthUser &user;
    QString corpId;
    UploadRequest request;
    QString fileId;
    QString taskId;
    RetentionSnapshot retention;
    QVariant reservationId; // NULL with storage admission off
};

// The library row, the upload task with its display number, its file, the frozen security plan
// and the content registration with the library's reference, inside the caller's transaction.
// The library row id goes to `libraryPk` and the task's to `taskPk`; on failure the code is in
// `err` and the caller rolls back.
bool writeUploadRows(const KivsConfig &config, QSqlDatabase db, const UploadStart &u, qint64 now, qint64 *libraryPk,
                     qint64 *taskPk, QString *err)
{
    const UploadRequest &r = u.request;
    const QString nodeId = config.nodeId;
    {
        // The values are given by position, so their order must match the record's members. The
        // storage key names the file's final place and is worked out from the ids alone, before a
        // single byte has arrived.
        const KivsNewLibraryUpload row{u.corpId, u.user.tenantId, u.fileId, u.user.userId, u.user.username, r.name,
                                       r.size, r.contentSha256, r.mimeType,
                                       kivsTaskFinalStorageKey(nodeId, u.user.tenantId, u.taskId, u.fileId), now};
        if (!KivsLibraryRecords(db).insertUpload(row, libraryPk, err))
            return false;
    }
    // The library upload task takes its number from the tenant's transfer numbering on this node.
    QString stepErr;
    const qint64 seq = KivsTaskService(config, db).nextDisplaySeq(nodeId, u.user.tenantId, &stepErr);
    // Numbers start at 1, so anything lower is a failure. If the service left no code, a fallback
    // is used so that the caller does not report an empty error. The status pointer is null in
    // this function because the caller sets the status when it rolls back.
    if (seq < 1)
        return kivsFailed(err, nullptr, stepErr.isEmpty() ? QStringLiteral("display_seq_read_failed:") : stepErr, 500);
    const RetentionSnapshot &k = u.retention;
    KivsNewTask t;
    // The upload stays on this node: local, source and destination are the same. The source node
    // is read back at the resume to find the chunk files.
    t.localNode = nodeId;
    t.srcNode = nodeId;
    t.dstNode = nodeId;
    t.corpId = u.corpId;
    t.tenantId = u.user.tenantId;
    t.taskId = u.taskId;
    t.displayNo = makeDisplayNo(seq);
    t.creatorUserId = u.user.userId;
    t.srcUser = u.user.username;
    t.dstUser = u.user.username;
    // The lookup for acknowledgement, resume and cancellation joins only tasks with this
    // destination type. With another value here, those calls would answer file_not_found for the
    // upload.
    t.dstType = QStringLiteral("library");
    t.dstAddress = QStringLiteral("library:") + u.fileId;
    t.subject = QStringLiteral("file-library:") + r.name;
    t.stage = KivsTaskStage::Upload;
    t.status = KivsTaskStatus::Waiting;
    t.fileCount = 1;
    t.totalSize = r.size;
    t.retention = {k.incompleteUploadDays, k.pendingApprovalFileDays, k.completedFileDays, k.crossNodeCapacityWaitDays};
    // With storage admission off the variant is null and becomes an empty string, so the task
    // carries no reservation id.
    t.storageReservationId = u.reservationId.toString();
    // The task is created already approved, so an upload to the library starts without waiting for
    // an approval.
    t.approvalStatus = QStringLiteral("approved");
    t.now = now;
    KivsNewTaskFile file;
    file.fileId = u.fileId;
    file.name = r.name;
    file.size = r.size;
    file.sha256Client = r.contentSha256;
    file.chunkSize = config.transfer.chunkSize;
    file.chunkCount = r.chunkCount;
    file.hashScheme = r.hashScheme;
    file.manifestState = r.manifestState;
    t.files.append(file);
    t.codes = {QStringLiteral("file_library_task_insert_failed"), QString(),
               QStringLiteral("file_library_task_file_insert_failed")};
    // Handed to the factory, which supplies the row ids of the new task and file. The index is
    // ignored because the task has a single file. The lambda captures locals by reference, so it
    // must not be kept beyond this function. A failure without a code is given one, so that the
    // error passed up is not blank.
    const auto planFile = [&](int, qint64 taskPk, qint64 filePk, QString *planErr) {
        if (KivsSecurityPipelineService(config, db).materializeFilePlan(taskPk, filePk, u.user.tenantId, planErr))
            return true;
        if (planErr->isEmpty())
            *planErr = QStringLiteral("file_library_security_plan_failed");
        return false;
    };
    KivsCreatedTask made;
    if (!KivsTaskFactory(config, db).create(t, planFile, &made, &stepErr))
        return kivsFailed(err, nullptr, stepErr, 500);
    *taskPk = made.taskPk;
    const qint64 filePk = made.filePks.value(0);
    const KivsContentLedger ledger(config, db);
    // Comes after the task is created because it needs the file's row id. The reference is held
    // under the library file id and marked persistent, which ties the content to the library entry
    // and not just to the upload task.
    if (!ledger.ensureFileReference(filePk, KivsReferenceType::Library, u.fileId, 0,
                                    QJsonObject{{QStringLiteral("retention"), QStringLiteral("persistent")}},
                                    &stepErr))
        return kivsFailed(err, nullptr, stepErr, 500);
    // Last, because it joins the two rows written above: the library row and the task's file. As
    // everything shares one transaction, a failure here takes the rows, the plan and the reference
    // back with it.
    return KivsLibraryRecords(db).bindUploadContent(*libraryPk, filePk, now, err);
}

// An upload committed without its chunk folder takes no chunk: its reservation goes back, its task
// is cancelled with the reason and its library row shows the upload failed. Each step is tried
// whatever the one before gave; what fails is logged.
void endUnprepared(QSqlDatabase db, KivsStorageCapacity &capacity, const QString &reservationId, qint64 taskPk,
                   const QString &fileId)
{
    const QString reason = QStringLiteral("chunk_dir_create_failed");
    QString stepErr;
    // Done before the transaction is opened, so the reserved space is given back even if the
    // database then refuses the write. A failure is logged and the task is still ended.
    if (!capacity.releaseReservation(reservationId, reason, &stepErr))
        qWarning("library upload reservation not released task_pk=%lld file=%s code=%s", taskPk,
                 qUtf8Printable(fileId), qUtf8Printable(stepErr));
    if (!kivsBeginWriteTransaction(db, &stepErr, QStringLiteral("file_library_end_tx_begin_failed"), 3)) {
        qWarning("library upload not ended task_pk=%lld file=%s code=%s", taskPk, qUtf8Printable(fileId),
                 qUtf8Printable(stepErr));
        return;
    }
    // The second call runs only if the first succeeded, and a failure of either undoes both. The
    // task and the library row therefore change together: there is no cancelled task beside a
    // library row that still looks open.
    if (!KivsTaskEnds(db).cancelUnprepared(taskPk, reason, QDateTime::currentSecsSinceEpoch(), &stepErr)
        || !KivsLibraryRecords(db).followUploadTask(taskPk, fileId, QStringLiteral("error"), QString(), QString(),
                                                    &stepErr)) {
        rollbackSql(db);
        qWarning("library upload not ended task_pk=%lld file=%s code=%s", taskPk, qUtf8Printable(fileId),
                 qUtf8Printable(stepErr));
        return;
    }
    if (!kivsCommitOrRollback(db, &stepErr, QStringLiteral("file_library_end_commit_failed")))
        qWarning("library upload not ended task_pk=%lld file=%s code=%s", taskPk, qUtf8Printable(fileId),
                 qUtf8Printable(stepErr));
}

} // namespace

QJsonObject KivsFileStoreService::fileAdd(const AuthUser &user, const QJsonObject &body, QString *err,
                                          int *status) const
{
    // The ids are made before anything is checked; a refused request just drops them. The
    // reservation, the rows and the chunk folder all use these same two ids.
    UploadStart u{user, {}, {}, kivslibrary::newLibraryFileId(), makeTaskId(), {}, {}};
    // The checks stop at the first refusal, which has already set the error and status. They all
    // come before the reservation, so a bad request takes up no storage and leaves nothing to
    // undo.
    if (!validateCorp(user, body, &u.corpId, err, status) || !readUploadRequest(m_config, body, &u.request, err, status)
        || !readRetention(m_db, user.tenantId, &u.retention, err, status))
        return QJsonObject();

    KivsStorageCapacity capacity(m_config, m_db);
    KivsStoragePeakRequest peak;
    peak.operation = QStringLiteral("library_upload");
    peak.bytes = u.request.size;
    peak.fileCount = 1;
    peak.chunkCount = static_cast<int>(u.request.chunkCount);
    // Reserved before the write transaction opens, so that the space is held before any row
    // promises it. The last argument is the tenant's limit for incomplete uploads in seconds; 7
    // days become 604800.
    const KivsStorageReservation reservation =
        capacity.reserve(user.tenantId, u.corpId, QStringLiteral("library_upload"), QStringLiteral("task"), u.taskId,
                         QStringLiteral("library-upload:%1").arg(u.taskId), KivsStoragePeakCalculator::calculate(peak),
                         static_cast<int>(u.retention.incompleteUploadDays * kDaySeconds));
    if (reservation.reservationId.isEmpty() || reservation.error.isSet()) {
        // An answer with neither an id nor an error also counts as a refusal and is given a code
        // of its own, so the client gets a 507 with a reason in either case.
        KivsStorageError refusal = reservation.error;
        if (!refusal.isSet())
            refusal.code = QStringLiteral("storage_metadata_unavailable");
        KivsStorageCapacity::rememberError(refusal);
        return kivsFail(err, status, refusal.code, 507);
    }
    // Gives the space back on each return between here and the dismissal: a failed begin, write or
    // commit. It points at the capacity object, so it must be declared after it, to be destroyed
    // first.
    KivsReservationReleaseGuard guard(&capacity, reservation.reservationId,
                                      QStringLiteral("library_upload_not_committed"));
    // An id is required above even with admission off. What the switch decides is whether that id
    // is stored on the task and shown to the client.
    const bool admission = capacity.enabled();
    if (admission)
        u.reservationId = reservation.reservationId;

    QString beginErr;
    if (!kivsBeginWriteTransaction(m_db, &beginErr, QStringLiteral("file_library_tx_begin_failed"), 3))
        return kivsFail(err, status, beginErr, 500);
    qint64 libraryPk = 0;
    qint64 taskPk = 0;
    QString writeErr;
    // The rollback runs inside this branch and the guard releases the reservation only as the
    // function returns, so the release is not part of the transaction being undone.
    if (!writeUploadRows(m_config, m_db, u, QDateTime::currentSecsSinceEpoch(), &libraryPk, &taskPk, &writeErr)) {
        rollbackWith(m_db, err, status, writeErr);
        return QJsonObject();
    }
    QString commitErr;
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("file_library_commit_failed")))
        return kivsFail(err, status, commitErr, 500);
    // The reservation now belongs to the committed upload task.
    guard.dismiss();
    // The chunk folder is made after the commit, so no other writer waits on the file system for
    // it; an upload whose folder cannot be made ends at once.
    const QString folder = fileDir(m_config, m_config.nodeId, tenantStorageSegment(user.tenantId), u.taskId, u.fileId);
    // An empty folder means that no path could be built, and it must stay empty: appending to it
    // would give "/chunk" at the root of the file system. The next test treats it like a folder
    // that could not be made.
    const QString chunkDir = folder.isEmpty() ? QString() : folder + QStringLiteral("/chunk");
    // The front proxy walks these folders through the shared group to write the chunks.
    if (chunkDir.isEmpty() || !kivsMakeFolders(chunkDir, KivsFileAccess::ProxyGroup)) {
        // The guard is already dismissed and the rows are committed, so neither a return nor a
        // rollback would clean up; the reservation, the task and the library row have to be ended
        // explicitly.
        endUnprepared(m_db, capacity, reservation.reservationId, taskPk, u.fileId);
        return kivsFail(err, status, QStringLiteral("chunk_dir_create_failed:%1").arg(chunkDir), 500);
    }
    qInfo("library upload started tenant=%lld file=%s task=%s size=%lld", user.tenantId, qUtf8Printable(u.fileId),
          qUtf8Printable(u.taskId), u.request.size);

    // Read back by row id after the commit, so the reply shows what was stored. If this read fails
    // the client gets an error, yet the upload exists and stays open.
    QJsonObject view = fileRow(libraryPk, err, status);
    if (view.isEmpty())
        return view;
    view.insert(QStringLiteral("uploadKind"), QStringLiteral("chunked"));
    view.insert(QStringLiteral("uploadBasePath"), QLatin1String(kivslibrary::kUploadBasePath));
    view.insert(QStringLiteral("uploadAckPath"), QLatin1String(kivslibrary::kUploadAckPath));
    view.insert(QStringLiteral("taskId"), u.taskId);
    view.insert(QStringLiteral("fileId"), u.fileId);
    // The client must cut the file by this size for its chunks to match the stored count. The
    // finished count of 0 and the empty bitmap below tell it that every chunk is still to be sent.
    view.insert(QStringLiteral("chunkSize"), m_config.transfer.chunkSize);
    view.insert(QStringLiteral("chunkCnt"), u.request.chunkCount);
    view.insert(QStringLiteral("chunkFinCnt"), 0);
    view.insert(QStringLiteral("chunkBitmap"), QString());
    view.insert(QStringLiteral("hashScheme"), u.request.hashScheme);
    view.insert(QStringLiteral("manifestState"), u.request.manifestState);
    if (admission)
        view.insert(QStringLiteral("storageReservation"), reservation.toJson());
    return view;
}

// ---- acknowledgement ----

QJsonObject KivsFileStoreService::fileUploadAck(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status) const
{
    QString corpId;
    if (!validateCorp(user, body, &corpId, err, status))
        return QJsonObject();
    const QString taskId = kivsReqStringChain(body, QStringLiteral("taskId"), QStringLiteral("task_id"));
    const QString fileId = kivsReqStringChain(body, QStringLiteral("fileId"), QStringLiteral("file_id"));
    // The default of -1 tells a missing index from 0, which is the valid index of the first chunk.
    const int chunkIdx = kivsReqWholeNumber(body, QStringLiteral("chunkIdx"), -1);
    // An absent length becomes -1, which keeps "not stated" apart from a stated 0. The value goes
    // to the recorder as it is and is echoed in the reply, so a client that sent none reads -1
    // back.
    const qint64 chunkLength =
        body.contains(QStringLiteral("chunkLength")) ? kivsReqInt64(body, QStringLiteral("chunkLength"), 0) : -1;
    const QString chunkSha256 = kivsReqString(body, QStringLiteral("chunkSha256"));
    if (taskId.isEmpty() || fileId.isEmpty() || chunkIdx < 0)
        return kivsFail(err, status, QStringLiteral("bad_file_library_ack_request"), 400);
    UploadRow row;
    if (!loadUpload(m_db, user, corpId, taskId, fileId, QStringLiteral("file_library_ack_lookup_failed"), &row, err,
                    status))
        return QJsonObject();
    // Indexes count from 0: with 3 chunks, 0 to 2 pass and 3 gets a 404. The test precedes the
    // recorder, so an index outside the file is not recorded.
    if (chunkIdx >= row.chunkCount)
        return kivsFail(err, status, QStringLiteral("not_found"), 404);
    if (row.fileStatus == KivsTaskStatus::Failed)
        return kivsFail(err, status, QStringLiteral("file_error"), 409);
    QString recordErr;
    // The recorder reports only a code, so the status is read from its text: one containing
    // "not_found" gives 404, any other 409. Renaming a recorder code can therefore change the
    // status a client sees.
    if (!KivsChunkRecorder(m_config, m_db).recordChunk(row.taskPk, row.filePk, chunkIdx, &recordErr, chunkLength,
                                                       chunkSha256))
        return kivsFail(err, status, recordErr, recordErr.contains(QLatin1String("not_found")) ? 404 : 409);

    // The row loaded above dates from before this chunk was recorded, so its count would be out of
    // date: if it held 2 of 3 and this was the last chunk, the reply must say 3. Hence the second
    // read.
    KivsCachedSql q(m_db, "SELECT chunk_fin_cnt, chunk_cnt, status, hash_scheme, manifest_state FROM task_file WHERE id=?",
                    {row.filePk});
    if (!q.ok() || !q.next())
        return kivsFail(err, status,
                        QStringLiteral("file_library_ack_state_query_failed:%1").arg(q.ok() ? QString() : q.error()),
                        500);
    const qint64 finished = q.value(0).toLongLong();
    const qint64 chunkCount = q.value(1).toLongLong();
    const bool fileDone = kivsParseTaskStatus(q.value(2).toString()) == KivsTaskStatus::Finished;
    const QString hashScheme = q.value(3).toString();
    const QString manifestState = q.value(4).toString();
    // The values have been copied out, so the statement is closed before fileRow runs its own
    // query on the same connection.
    q.finish();
    QJsonObject view = fileRow(row.libraryPk, err, status);
    if (view.isEmpty())
        return view;
    view.insert(QStringLiteral("taskId"), taskId);
    view.insert(QStringLiteral("fileId"), fileId);
    view.insert(QStringLiteral("chunkIdx"), chunkIdx);
    view.insert(QStringLiteral("chunkLength"), chunkLength);
    view.insert(QStringLiteral("chunkSha256"), chunkSha256);
    view.insert(QStringLiteral("chunkFinCnt"), finished);
    view.insert(QStringLiteral("chunkCnt"), chunkCount);
    // Only compares the two counts, while fileDone reports the file's status. The two can differ:
    // all chunks may be in while the finalize worker has yet to finish the file.
    view.insert(QStringLiteral("chunksVerified"), finished == chunkCount);
    view.insert(QStringLiteral("hashScheme"), hashScheme);
    view.insert(QStringLiteral("manifestState"), manifestState);
    view.insert(QStringLiteral("fileDone"), fileDone);
    return view;
}

// ---- resume ----

QJsonObject KivsFileStoreService::fileUploadResume(const AuthUser &user, const QJsonObject &body, QString *err,
                                                   int *status) const
{
    QString corpId;
    if (!validateCorp(user, body, &corpId, err, status))
        return QJsonObject();
    const QString taskId = kivsReqStringChain(body, QStringLiteral("taskId"), QStringLiteral("task_id"));
    const QString fileId = kivsReqStringChain(body, QStringLiteral("fileId"),
                                              QStringLiteral("file_id"),
                                              kivsReqString(body, QStringLiteral("id")));
    if (taskId.isEmpty() || fileId.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_file_library_resume_request"), 400);
    const QJsonArray list =
        body.value(QStringLiteral("fileList")).toObject().value(QStringLiteral("fileList")).toArray();
    // The file's description may come in a nested list or directly in the body. Missing levels
    // read as empty, which selects the body. Only the first entry of a list counts; if it is not
    // an object its name is empty and the next test refuses it.
    const QJsonObject descriptor = list.isEmpty() ? body : list.first().toObject();
    const QString name = kivsReqString(descriptor, QStringLiteral("name"));
    const qint64 size = kivsReqInt64(descriptor, QStringLiteral("size"), 0);
    const QString sha256 = kivsReqString(descriptor, QStringLiteral("sha256"));
    // A description that could not match any stored upload gets the same 409 as one that differs
    // from it, and does so before the database is asked. The hash may be absent here because only
    // the whole-file scheme demands it.
    if (name.isEmpty() || size < 1 || (!sha256.isEmpty() && !isLowerHexSha256(sha256)))
        return kivsFail(err, status, QStringLiteral("resume_file_mismatch"), 409);
    UploadRow row;
    if (!loadUpload(m_db, user, corpId, taskId, fileId, QStringLiteral("file_library_resume_lookup_failed"), &row, err,
                    status))
        return QJsonObject();
    if (row.taskStatus == KivsTaskStatus::Cancelled || row.taskCancelled || row.fileStatus == KivsTaskStatus::Cancelled)
        return kivsFail(err, status, QStringLiteral("state_conflict"), 409);
    // Name and size must equal those stored at the start. Otherwise chunks of a different file
    // could be mixed with those already received.
    if (row.name != name || row.size != size)
        return kivsFail(err, status, QStringLiteral("resume_file_mismatch"), 409);

    QJsonObject resume;
    if (row.hashScheme == kWholeScheme) {
        // Nothing but this hash shows that the client still holds the same content, so it is
        // required even though the start already stored it. A missing hash has its own code, which
        // lets a client tell "send it" from "it differs".
        if (sha256.isEmpty())
            return kivsFail(err, status, QStringLiteral("resume_content_sha256_required"), 409);
        if (sha256 != row.clientSha256 || row.manifestState != QLatin1String("legacy"))
            return kivsFail(err, status, QStringLiteral("resume_file_mismatch"), 409);
        resume = QJsonObject{{QStringLiteral("hashScheme"), row.hashScheme},
                             {QStringLiteral("manifestState"), row.manifestState}};
    } else if (row.hashScheme == kMerkleScheme) {
        // One path per chunk in index order, so the position in the list is the chunk's index. The
        // paths use the node stored with the task and the ids that the lookup has just matched.
        QStringList chunkPaths;
        const QString segment = tenantStorageSegment(user.tenantId);
        for (qint64 i = 0; i < row.chunkCount; ++i)
            chunkPaths << chunkPath(m_config, row.srcNode, segment, taskId, fileId, static_cast<qint32>(i));
        QString resumeErr;
        // Fills the resume answer from the file's record and the chunk paths. Again the status
        // comes from the code's text: "_failed:" marks a server failure and gives 500, anything
        // else is a conflict and gives 409.
        if (!KivsUploadManifestService(m_db, m_config.storage.admissionEnabled)
                 .prepareCommittedResume(row.filePk, chunkPaths, &resume, &resumeErr, false))
            return kivsFail(err, status, resumeErr, resumeErr.contains(QLatin1String("_failed:")) ? 500 : 409);
    } else {
        return kivsFail(err, status, QStringLiteral("hash_scheme_unsupported"), 409);
    }

    QJsonObject view = fileRow(row.libraryPk, err, status);
    if (view.isEmpty())
        return view;
    view.insert(QStringLiteral("uploadKind"), QStringLiteral("chunked"));
    view.insert(QStringLiteral("uploadBasePath"), QLatin1String(kivslibrary::kUploadBasePath));
    view.insert(QStringLiteral("uploadAckPath"), QLatin1String(kivslibrary::kUploadAckPath));
    view.insert(QStringLiteral("taskId"), taskId);
    view.insert(QStringLiteral("fileId"), fileId);
    if (m_config.storage.admissionEnabled)
        view.insert(QStringLiteral("storageReservationId"), row.reservationId);
    // Merged last, so where a key of the resume answer also exists in the view, the resume
    // answer's value replaces it.
    for (auto it = resume.constBegin(); it != resume.constEnd(); ++it)
        view.insert(it.key(), it.value());
    return view;
}

// ---- cancellation ----

QJsonObject KivsFileStoreService::fileUploadCancel(const AuthUser &user, const QJsonObject &body, QString *err,
                                                   int *status) const
{
    QString corpId;
    if (!validateCorp(user, body, &corpId, err, status))
        return QJsonObject();
    const QString taskId = kivsReqStringChain(body, QStringLiteral("taskId"), QStringLiteral("task_id"));
    const QString fileId = kivsReqStringChain(body, QStringLiteral("fileId"),
                                              QStringLiteral("file_id"),
                                              kivsReqString(body, QStringLiteral("id")));
    if (taskId.isEmpty() || fileId.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_file_library_cancel_request"), 400);
    UploadRow row;
    if (!loadUpload(m_db, user, corpId, taskId, fileId, QStringLiteral("file_library_cancel_lookup_failed"), &row, err,
                    status))
        return QJsonObject();
    // A finished upload is a library file: it is deleted, not cancelled.
    if (row.libraryStatus == QLatin1String("ready") || row.taskStatus == KivsTaskStatus::Finished)
        return kivsFail(err, status, QStringLiteral("state_conflict"), 409);

    QString beginErr;
    // Ending the task and deleting the library row share one transaction, so a failure between
    // them cannot leave an ended upload whose library row is still listed.
    if (!kivsBeginWriteTransaction(m_db, &beginErr, QStringLiteral("file_library_cancel_tx_begin_failed"), 3))
        return kivsFail(err, status, beginErr, 500);
    const KivsLifecycleService lifecycle(m_db);
    QString stepErr;
    // A task that is already cancelled skips this step but still goes on to the deletion. That
    // lets the user clear a library row left behind by an upload that ended earlier, for instance
    // one without a chunk folder.
    if (row.taskStatus != KivsTaskStatus::Cancelled && !lifecycle.cancelOpenTask(row.taskPk, &stepErr)) {
        rollbackSql(m_db);
        kivsSetErr(err, stepErr);
        // Unlike the other failures here, this one takes its status from the lifecycle code, since
        // a task that cannot be cancelled need not be a server error. That is why rollbackWith,
        // with its fixed 500, is not used.
        kivsSetLifecycleHttpStatus(&stepErr, status, 500);
        return QJsonObject();
    }
    int deleted = 0;
    if (!lifecycle.markLibraryFileDeleted(user.tenantId, fileId, QDateTime::currentSecsSinceEpoch(), &deleted,
                                          &stepErr)) {
        rollbackWith(m_db, err, status, stepErr);
        return QJsonObject();
    }
    QString commitErr;
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("file_library_cancel_commit_failed")))
        return kivsFail(err, status, commitErr, 500);
    qInfo("library upload cancelled tenant=%lld file=%s task=%s user=%lld", user.tenantId, qUtf8Printable(fileId),
          qUtf8Printable(taskId), user.userId);
    // "canceled" is true whenever the commit succeeded, while "deleted" tells whether a library
    // row was really changed; a count of 0 is not treated as an error.
    return QJsonObject{{QStringLiteral("fileId"), fileId},
                       {QStringLiteral("taskId"), taskId},
                       {QStringLiteral("canceled"), true},
                       {QStringLiteral("deleted"), deleted > 0}};
}
