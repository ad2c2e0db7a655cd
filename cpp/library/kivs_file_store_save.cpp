// Save a task file into the library: a "reference" row on the task file's content object and a
// "library" content reference that keeps the bytes alive after the task's own references end. No
// byte is copied.
#include "library/kivs_file_store.h"
#include "library/kivs_file_store_internal.h"

#include "antivirus/kivs_antivirus.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_ledger.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "filepolicy/kivs_file_policy.h"
#include "storage/kivs_library_records.h"
#include "task/kivs_task.h"

#include <QDateTime>

namespace {

// The task file a save names, as the caller may reach it.
struct SourceFile {
    qint64 taskPk = 0;
    QString taskId;
    QString srcNode;
    qint64 creatorUserId = 0;
    KivsTaskStatus taskStatus = KivsTaskStatus::Other;
    QString approvalStatus;
    qint64 filePk = 0;
    QString fileId;
    QString name;
    qint64 size = 0;
    QString sha256;
    KivsTaskStatus fileStatus = KivsTaskStatus::Other;
    // 0 stands for a task file without a content object, which cannot be saved.
    qint64 contentObjectId = 0;
    // Both expiry times are Unix seconds, and 0 means no expiry. The first applies to the task's
    // creator, the second to a recipient.
    qint64 fileExpiresAt = 0;
    qint64 recipientExpiresAt = 0;
    bool recipient = false;
};

// The task by its id or its display number (an exact task id first), restricted to tasks the
// caller created or is a recipient of on this node.
bool loadSourceFile(QSqlDatabase db, const KivsConfig &config, const AuthUser &user, const QString &corpId,
                    const QString &taskId, const QString &fileId, SourceFile *s, QString *err, int *status)
{
    // The values bind by position: the user name and node go in twice, once for each recipient
    // subquery, and the task id three times. If "T7" is the task id of one task and the display
    // number of another, the first wins; otherwise the newest row does. The server's hash is
    // preferred to the client's, and a task without an approval status counts as approved.
    KivsCachedSql q(db,
                    "SELECT t.id, t.task_id, t.src_node, t.creator_user_id, t.status, "
                    "COALESCE(t.approval_status, 'approved'), tf.id, tf.file_id, tf.name, tf.size, "
                    "COALESCE(NULLIF(tf.sha256_server, ''), NULLIF(tf.sha256_client, ''), ''), tf.status, "
                    "COALESCE(tf.content_object_id, 0), COALESCE(tf.expires_at, 0), "
                    "(SELECT COALESCE(r.file_expires_at, 0) FROM task_recipient r WHERE r.task_pk=t.id "
                    "AND r.tenant_id=t.tenant_id AND r.username=? AND r.dst_node=? ORDER BY r.id LIMIT 1), "
                    "EXISTS (SELECT 1 FROM task_recipient r WHERE r.task_pk=t.id AND r.tenant_id=t.tenant_id "
                    "AND r.username=? AND r.dst_node=?) AS is_recipient "
                    "FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.corp_id=? "
                    "AND (t.task_id=? OR t.display_no=?) AND tf.file_id=? AND (t.creator_user_id=? OR is_recipient) "
                    "ORDER BY t.task_id=? DESC, t.id DESC LIMIT 1",
                    {user.username, config.nodeId, user.username, config.nodeId, user.tenantId, corpId, taskId,
                     taskId, fileId, user.userId, taskId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("task_file_save_lookup_failed:%1").arg(q.error()), 500);
    // A task that the caller neither created nor received yields no row, so it looks the same as
    // one that does not exist.
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
    s->taskPk = q.value(0).toLongLong();
    s->taskId = q.value(1).toString();
    s->srcNode = q.value(2).toString();
    s->creatorUserId = q.value(3).toLongLong();
    s->taskStatus = kivsParseTaskStatus(q.value(4).toString());
    s->approvalStatus = q.value(5).toString();
    s->filePk = q.value(6).toLongLong();
    s->fileId = q.value(7).toString();
    s->name = q.value(8).toString();
    s->size = q.value(9).toLongLong();
    s->sha256 = q.value(10).toString();
    s->fileStatus = kivsParseTaskStatus(q.value(11).toString());
    s->contentObjectId = q.value(12).toLongLong();
    s->fileExpiresAt = q.value(13).toLongLong();
    // The subquery is NULL when the caller is no recipient, and that reads as 0.
    s->recipientExpiresAt = q.value(14).toLongLong();
    s->recipient = q.value(15).toInt() == 1;
    return true;
}

} // namespace

// The checks run from access to state, expiry, outbound policy and antivirus, all before the write
// lock is taken. Under the lock the method either finds the caller's existing row for the content
// or writes a library row and its content reference together.
QJsonObject KivsFileStoreService::fileSaveFromTask(const AuthUser &user, const QJsonObject &body, QString *err,
                                                   int *status) const
{
    kivsSetStatus(status, 200);
    QString corpId;
    if (!validateCorp(user, body, &corpId, err, status))
        return QJsonObject();
    const QString taskId = kivsReqStringChain(body, QStringLiteral("taskId"), QStringLiteral("task_id"));
    const QString fileId = kivsReqStringChain(body, QStringLiteral("fileId"), QStringLiteral("file_id"));
    if (taskId.isEmpty() || fileId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_task_file_id"), 400);
    SourceFile src;
    if (!loadSourceFile(m_db, m_config, user, corpId, taskId, fileId, &src, err, status))
        return QJsonObject();
    // A task received from another node records its recipient as creator; its rules are still the
    // sender's, so only the creator of a task sent from here takes the file out unasked.
    const bool creator = userIsTaskSender(src.creatorUserId, src.srcNode, m_config.nodeId, user);
    // The query also admits a caller by the creator column alone, so a recorded creator who is not
    // the sender and has no recipient row is refused here.
    if (!creator && !src.recipient)
        return kivsFail(err, status, QStringLiteral("forbidden"), 403);
    // The content object is required because the search for an existing row below is keyed on it.
    if (src.taskStatus != KivsTaskStatus::Finished || src.fileStatus != KivsTaskStatus::Finished
        || src.approvalStatus != QLatin1String("approved") || src.contentObjectId <= 0)
        return kivsFail(err, status, QStringLiteral("file_not_ready"), 409);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A creator who is also a recipient is held to the file's own expiry. The limit itself is
    // already too late: with an expiry of 1000, a save at 999 passes and one at 1000 gets 410.
    const qint64 expiresAt = creator ? src.fileExpiresAt : src.recipientExpiresAt;
    if (expiresAt > 0 && now >= expiresAt)
        return kivsFail(err, status, QStringLiteral("download_cache_expired"), 410);
    // A recipient takes the file out of the task as a download would, so the task's outbound
    // policy decides; nothing of it is spent.
    if (!creator && !KivsFilePolicyService(m_config, m_db).canDownload(user, corpId, src.taskId, src.fileId, false, err,
                                                                       status))
        return QJsonObject();
    // This applies to the creator as well, and it goes by the task file's row key because no
    // library row exists yet.
    if (!KivsAntivirusService(m_config, m_db).requireTaskFileClean(src.filePk, err, status))
        return QJsonObject();
    // The policy and antivirus checks were handed the same status pointer, so the success value is
    // set again after them.
    kivsSetStatus(status, 200);

    // Both outcomes read the row back through this, and only after the transaction has ended. If
    // the read fails after a commit, the save still stands, and repeating the request finds the
    // row as an existing one.
    const auto answer = [&](qint64 rowId, bool existing) {
        QJsonObject view = fileRow(rowId, err, status);
        if (view.isEmpty())
            return view;
        view.insert(QStringLiteral("saved"), true);
        view.insert(QStringLiteral("existing"), existing);
        // These name the task file of this request, which can differ from the one an existing row
        // was first saved from.
        view.insert(QStringLiteral("sourceTaskId"), src.taskId);
        view.insert(QStringLiteral("sourceFileId"), src.fileId);
        return view;
    };
    // The look for the caller's row of this content is made under the write lock: two saves at
    // once would otherwise both find none and list the file twice.
    QString beginErr;
    if (!kivsBeginWriteTransaction(m_db, &beginErr, QStringLiteral("task_file_save_tx_begin_failed"), 3))
        return kivsFail(err, status, beginErr, 500);
    // Failures between the begin and the commit leave through here, so that neither a half-made
    // save nor the write lock stays behind.
    const auto abort = [&](const QString &code) {
        rollbackSql(m_db);
        return kivsFail(err, status, code, 500);
    };
    {
        // Rows match by content object, not by task: the same content received in two tasks is
        // listed once per owner. A deleted row does not count, so saving again after a deletion
        // makes a new one.
        KivsCachedSql q(m_db,
                        "SELECT id FROM file_library WHERE tenant_id=? AND owner_user_id=? AND content_object_id=? "
                        "AND status!='deleted' ORDER BY id DESC LIMIT 1",
                        {user.tenantId, user.userId, src.contentObjectId});
        if (!q.ok())
            return abort(QStringLiteral("task_file_save_existing_lookup_failed:%1").arg(q.error()));
        if (q.next()) {
            const qint64 rowId = q.value(0).toLongLong();
            // The id is copied out and the statement finished before the transaction ends. Nothing
            // has been written yet, so the rollback only gives up the lock.
            q.finish();
            rollbackSql(m_db);
            return answer(rowId, true);
        }
    }
    const QString libraryFileId = kivslibrary::newLibraryFileId();
    qint64 rowId = 0;
    QString writeErr;
    // The fields are filled by position, and neighbours of the same type, such as the task id and
    // file id, would still compile if swapped. The storage key is built from the source node, task
    // and file, so the row points at the task's stored file.
    const KivsNewLibraryReference row{corpId, user.tenantId, libraryFileId, user.userId, user.username, src.name,
                                      src.size, src.sha256,
                                      kivsTaskFinalStorageKey(src.srcNode, user.tenantId, src.taskId, src.fileId),
                                      src.contentObjectId, src.taskPk, src.taskId, src.fileId, now};
    if (!KivsLibraryRecords(m_db).insertReference(row, &rowId, &writeErr))
        return abort(writeErr);
    QString refErr;
    // The reference carries the id of the row just inserted and shares its transaction. A row
    // committed without it would lose its bytes once the task's own references end.
    if (!KivsContentLedger(m_config, m_db)
             .ensureOwnedFileReference(src.filePk, KivsReferenceType::Library, libraryFileId, user.userId, 0,
                                       QJsonObject{{QStringLiteral("retention"), QStringLiteral("persistent")},
                                                   {QStringLiteral("sourceTaskId"), src.taskId},
                                                   {QStringLiteral("sourceFileId"), src.fileId}},
                                       &refErr))
        return abort(refErr);
    QString commitErr;
    // The helper rolls back by itself when the commit fails, so this path does not go through
    // abort.
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("task_file_save_commit_failed")))
        return kivsFail(err, status, commitErr, 500);
    qInfo("task file saved to library tenant=%lld file=%s task=%s task_file=%s user=%lld", user.tenantId,
          qUtf8Printable(libraryFileId), qUtf8Printable(src.taskId), qUtf8Printable(src.fileId), user.userId);
    return answer(rowId, false);
}
