// Resources of a group: clean task files and library files shared into an active group by its
// owner or leader, listed to whoever may read the group, and removed again. Every shared file
// gets a "group" content reference keyed "<group>:<resource>:<file>", which keeps its content
// alive while shared; removal revokes those references and, after its commit, the resource's
// download entry "group:<group>:<resource>", which cuts the downloads open under it.
#include "workspace/kivs_workspace.h"
#include "workspace/kivs_workspace_internal.h"

#include "antivirus/kivs_antivirus.h"
#include "base/kivs_error.h"
#include "base/kivs_group_permission_mode.h"
#include "base/kivs_hash.h"
#include "base/kivs_http.h"
#include "base/kivs_task_state.h"
#include "base/kivs_time.h"
#include "content/kivs_content_download_access.h"
#include "content/kivs_content_reference_book.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "storage/kivs_workspace_records.h"
#include "task/kivs_task.h"

#include <QJsonArray>

using namespace kivsworkspace;

namespace {

// Shares a resource in three stages: the request is read into a ShareRequest, the caller's rights
// and the files are checked, then the row and its references are written in one transaction. The
// checks run before the write lock is taken, and writeSharedResource repeats those on the group's
// status and the library file's status under it. Removal also uses one transaction and finds the
// references by the key prefix that sharing gave them, so both sides must build that prefix alike.
// The listing pages through the stored rows and joins in library file details.
constexpr int kWriteAttempts = 5;

// What one share names after its checks.
struct ShareRequest {
    // corpId and tenantId come from validateCorp, the rest from the request body. A library share
    // needs fileId; in a task share an empty fileId stands for all files of the task.
    QString corpId, groupId, resourceType, taskId, fileId;
    KivsGroupPermissionMode mode = KivsGroupPermissionMode::Read;
    qint64 tenantId = 0;
    // Stays 0 for a task share; checkSharedLibraryFile succeeds only with a value of 1 or more
    // here.
    qint64 libraryContentObjectId = 0; // library path
};

// Reads the status afresh on each call: 500 when the query fails, 404 when the tenant has no such
// group, 409 with a code derived from the status when it is not active. It neither opens nor ends
// a transaction, so a caller that holds one must roll back itself, as writeSharedResource does.
bool requireActiveGroup(QSqlDatabase db, qint64 tenantId, const QString &groupId, QString *err, int *status)
{
    KivsCachedSql q(db, "SELECT status FROM project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1",
                    {tenantId, groupId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("workspace_status_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("not_found"), 404);
    const QString groupStatus = q.value(0).toString();
    if (groupStatus != QLatin1String("active"))
        return kivsFailed(err, status, kivsWorkspaceInactiveErrCode(groupStatus), 409);
    return true;
}

// The type goes into the JSON text without escaping, so it must be a plain literal like the two
// that insertGroupReferences passes. For "task" the result is
// {"source":"workspace","resourceType":"task"}.
QString policySnapshot(const char *resourceType)
{
    return QStringLiteral("{\"source\":\"workspace\",\"resourceType\":\"%1\"}").arg(QLatin1String(resourceType));
}

// The group's references to what the resource shares: the library file's content, or each file of
// the task (one named file, or all). False when none was written; `dbErr` says when that failed.
bool insertGroupReferences(QSqlDatabase db, const ShareRequest &r, bool library, qint64 resourceId, qint64 userId,
                           qint64 now, QString *dbErr)
{
    KivsGroupReference g;
    g.corpId = r.corpId;
    g.tenantId = r.tenantId;
    // For group g1 and resource 42 the prefix is "g1:42:". workspaceResourceDel builds the same
    // text to find these references, so changing the form here alone would leave them active after
    // a removal.
    g.keyPrefix = QStringLiteral("%1:%2:").arg(r.groupId).arg(resourceId);
    g.ownerUserId = userId;
    g.policySnapshot = policySnapshot(library ? "libraryFile" : "task");
    g.contentObjectId = r.libraryContentObjectId;
    // fileId fills both the library and the task field; the library flag below decides which
    // method receives the structure.
    g.libraryFileId = r.fileId;
    g.taskId = r.taskId;
    g.taskFileId = r.fileId;
    const qint64 rows = library ? KivsContentReferenceBook::addGroupLibraryReference(db, g, now, dbErr)
                                : KivsContentReferenceBook::addGroupTaskReferences(db, g, now, dbErr);
    // Zero rows counts as failure too, since the resource would then be listed without a reference
    // that keeps its content.
    return rows > 0;
}

// The members of a share request after the caller's corp and tenant: the group, what is shared
// and the permission mode it is shared with.
bool readShareRequest(const QJsonObject &body, ShareRequest *r, QString *err, int *status)
{
    r->groupId = groupIdFromReq(body);
    if (r->groupId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_workspace_id"), 400);
    // With the defaults, a body holding just a group id and a taskId shares the whole task in
    // "read" mode. Missing task and file ids are not refused here, because which of them is
    // required depends on the type; the two check functions decide that.
    r->resourceType = kivsReqString(body, QStringLiteral("resourceType"), QStringLiteral("task"));
    r->taskId = kivsReqString(body, QStringLiteral("taskId"));
    r->fileId = kivsReqString(body, QStringLiteral("fileId"));
    const auto mode =
        kivsGroupPermissionModeFrom(kivsReqString(body, QStringLiteral("permissionMode"), QStringLiteral("read")));
    // The result has to be tested before it is dereferenced below, as a text that names no mode
    // yields no value.
    if (!mode)
        return kivsFailed(err, status, QStringLiteral("bad_permission_mode"), 400);
    r->mode = *mode;
    return true;
}

// A library file is shared by its owner (or an administrator) once it is stored, whole and clean;
// its content object is kept for the group's reference.
bool checkSharedLibraryFile(const KivsConfig &config, QSqlDatabase db, const AuthUser &user, ShareRequest *r,
                            QString *err, int *status)
{
    if (r->fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_file_id"), 400);
    KivsSql q(db,
              QStringLiteral("SELECT owner_user_id, COALESCE(storage_key, ''), status, COALESCE(content_object_id, 0) "
                             "FROM file_library WHERE tenant_id=? AND file_id=? AND status<>'deleted' LIMIT 1"),
              {r->tenantId, r->fileId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("workspace_library_file_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
    // Ownership is judged before the file's state, so another user's file answers 403 whether or
    // not it is ready. A file marked deleted never gets this far: the query leaves it out and the
    // answer is 404.
    if (user.role != QLatin1String("admin") && q.value(0).toLongLong() != user.userId)
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    const QString storageKey = q.value(1).toString();
    r->libraryContentObjectId = q.value(3).toLongLong();
    // All three are needed: the storage key for the antivirus check, the content object for the
    // group's reference, and the status "ready". COALESCE turns a NULL key or object id into "" or
    // 0, which are refused here.
    if (storageKey.isEmpty() || r->libraryContentObjectId < 1 || q.value(2).toString() != QLatin1String("ready"))
        return kivsFailed(err, status, QStringLiteral("file_content_unavailable"), 409);
    if (!KivsAntivirusService(config, db).requireStorageClean(r->tenantId, storageKey, err, status))
        return false;
    // A client may send a taskId along with a library file. Clearing it keeps it out of the stored
    // row, where workspaceTransferSrh would otherwise join it to a task and list that task as
    // shared.
    r->taskId.clear();
    return true;
}

// A transfer's files are shared by its creator, its sender or one of its recipients on this node
// (or an administrator): the one named file, or all of them, each clean.
bool checkSharedTaskFiles(const KivsConfig &config, QSqlDatabase db, const AuthUser &user, const ShareRequest &r,
                          QString *err, int *status)
{
    // With both ids empty the request names nothing at all. Past this test an empty taskId means
    // that a file was named without its task, which gets a code of its own.
    if (r.taskId.isEmpty() && r.fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("bad_resource_request"), 400);
    if (r.taskId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_task_id"), 400);
    // User name and node id are bound first because the EXISTS in the column list stands before
    // the WHERE clause. Its result is column 6, read below as the second way of being a recipient.
    KivsSql q(db,
              QStringLiteral("SELECT id, COALESCE(creator_user_id, 0), COALESCE(src_user, ''), COALESCE(dst_user, ''), "
                             "COALESCE(src_node, ''), COALESCE(dst_node, ''), EXISTS(SELECT 1 FROM task_recipient rc "
                             "WHERE rc.task_pk=task.id AND rc.username=? AND rc.dst_node=?) FROM task WHERE "
                             // A library upload task is no transfer: its file is shared as the
                             // library file it is, which a deletion of that file reaches.
                             "tenant_id=? AND task_id=? AND " KIVS_SQL_TRANSFER_TASK("") " "
                             "LIMIT 1"),
              {user.username, config.nodeId, r.tenantId, r.taskId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("workspace_resource_task_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("task_not_found"), 404);
    // task_file rows point to this numeric key and not to the task_id text that the client sent.
    const qint64 taskPk = q.value(0).toLongLong();
    // A user name alone does not make the caller the sender or a recipient: the account must
    // be this node's, or a local namesake of a remote user could share that user's files.
    const bool creator = user.userId >= 1 && q.value(1).toLongLong() == user.userId;
    const bool sender = q.value(2).toString() == user.username && q.value(4).toString() == config.nodeId;
    // A recipient is named either on the task itself (dst_user with dst_node) or by a row in
    // task_recipient; name and node must match in both cases.
    const bool recipient = (q.value(3).toString() == user.username && q.value(5).toString() == config.nodeId)
        || q.value(6).toBool();
    // One tie to the task is enough. The creator test above asks for a user id of at least 1
    // because COALESCE gives 0 for a task without a creator, which an id of 0 would match.
    if (user.role != QLatin1String("admin") && !creator && !sender && !recipient)
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    // The keys are collected first and checked afterwards, so the file query is already gone when
    // the antivirus service is called.
    QList<qint64> filePks;
    if (!r.fileId.isEmpty()) {
        // The task_pk condition ties the file to the task whose rights were just checked; a file
        // id from another task answers 404.
        KivsSql f(db, QStringLiteral("SELECT id FROM task_file WHERE task_pk=? AND file_id=? LIMIT 1"), {taskPk, r.fileId});
        if (!f.ok())
            return kivsFailed(err, status, QStringLiteral("workspace_resource_file_lookup_failed:%1").arg(f.error()), 500);
        if (!f.next())
            return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
        filePks << f.value(0).toLongLong();
    } else {
        KivsSql f(db, QStringLiteral("SELECT id FROM task_file WHERE task_pk=? ORDER BY id"), {taskPk});
        if (!f.ok())
            return kivsFailed(err, status,
                              QStringLiteral("workspace_resource_file_scan_lookup_failed:%1").arg(f.error()), 500);
        while (f.next())
            filePks << f.value(0).toLongLong();
    }
    const KivsAntivirusService antivirus(config, db);
    // The first refused file ends the share, with err and status left to the antivirus service. A
    // task without files passes this loop with nothing checked; writeSharedResource then refuses
    // the share if no reference is written.
    for (qint64 filePk : std::as_const(filePks))
        if (!antivirus.requireTaskFileClean(filePk, err, status))
            return false;
    return true;
}

// The resource row and its references, written together, with the group and a library file
// judged again under the write lock: a group closed or a file deleted since the checks would
// otherwise be left with a reference that nothing can end. Nothing is left on failure.
bool writeSharedResource(QSqlDatabase db, const AuthUser &user, const ShareRequest &r, bool library,
                         qint64 *resourceId, QString *err, int *status)
{
    QString txErr;
    // When the transaction does not begin there is nothing to undo, so this path reports without a
    // ROLLBACK.
    if (!kivsBeginWriteTransaction(db, &txErr, QStringLiteral("workspace_resource_tx_begin_failed"), kWriteAttempts))
        return kivsFailed(err, status, txErr, 500);
    const auto rollback = [&] { KivsSql(db, QStringLiteral("ROLLBACK")); };
    const auto fail = [&](const QString &code, int httpStatus) {
        rollback();
        return kivsFailed(err, status, code, httpStatus);
    };
    // requireActiveGroup has already set err and status. Going through fail() would put another
    // code over them, so this path only rolls back.
    if (!requireActiveGroup(db, r.tenantId, r.groupId, err, status)) {
        rollback();
        return false;
    }
    if (library) {
        KivsSql q(db,
                  QStringLiteral("SELECT 1 FROM file_library WHERE tenant_id=? AND file_id=? AND status='ready' LIMIT 1"),
                  {r.tenantId, r.fileId});
        // Outcome and error text are copied before finish() ends the query, and the query is ended
        // before a ROLLBACK can follow. ready is false for a failed query as well as for a missing
        // row; ok tells the two apart, giving 500 or 409.
        const bool ok = q.ok();
        const bool ready = ok && q.next();
        const QString text = q.error();
        q.finish();
        if (!ready)
            return ok ? fail(QStringLiteral("file_content_unavailable"), 409)
                      : fail(QStringLiteral("workspace_library_file_lookup_failed:%1").arg(text), 500);
    }
    // The row and its references share this one time stamp.
    const qint64 now = kivsNowSecs();
    {
        const KivsNewWorkspaceResource row{r.corpId, r.tenantId, r.groupId, r.resourceType, r.taskId, r.fileId,
                                           kivsGroupPermissionModeText(r.mode), user.userId, now};
        QString insertErr;
        // The row has to come first: insertResource supplies the resource id that the reference
        // keys are built from.
        if (!KivsWorkspaceRecords(db).insertResource(row, resourceId, &insertErr))
            return fail(insertErr, 500);
    }
    QString referenceErr;
    if (!insertGroupReferences(db, r, library, *resourceId, user.userId, now, &referenceErr)) {
        // An empty text means that no reference was written although the database reported no
        // error, hence 409 below and not 500.
        if (!referenceErr.isEmpty())
            return fail(QStringLiteral("workspace_resource_reference_failed:%1").arg(referenceErr), 500);
        return fail(QStringLiteral("workspace_resource_content_missing"), 409);
    }
    KivsSql commit(db, QStringLiteral("COMMIT"));
    // A failed COMMIT can leave the transaction open, so fail() sends a ROLLBACK to keep later
    // work on this connection from running inside it.
    if (!commit.ok()) {
        const QString text = commit.error();
        return fail(QStringLiteral("workspace_resource_commit_failed:%1").arg(text), 500);
    }
    return true;
}

} // namespace

// The type "libraryFile" selects the library checks; otherwise the task checks run. The first
// refusal ends the call, and nothing is written before writeSharedResource.
QJsonObject KivsWorkspaceService::workspaceResourceShare(const AuthUser &user, const QJsonObject &body, QString *err,
                                                         int *status) const
{
    ShareRequest r;
    if (!validateCorp(user, body, &r.corpId, &r.tenantId, err, status) || !readShareRequest(body, &r, err, status))
        return QJsonObject();
    const bool library = r.resourceType == QLatin1String("libraryFile");
    if (library) {
        // An inactive group is refused early here, while a task share leaves that test to
        // writeSharedResource. The request is passed by pointer because checkSharedLibraryFile
        // adds the content object id and clears taskId, so it must run before the write.
        if (!requireActiveGroup(m_db, r.tenantId, r.groupId, err, status)
            || !canManageWorkspace(user, r.tenantId, r.groupId, err, status)
            || !checkSharedLibraryFile(m_config, m_db, user, &r, err, status))
            return QJsonObject();
    } else if (!canManageWorkspace(user, r.tenantId, r.groupId, err, status)
               || !checkSharedTaskFiles(m_config, m_db, user, r, err, status)) {
        return QJsonObject();
    }
    qint64 resourceId = 0;
    if (!writeSharedResource(m_db, user, r, library, &resourceId, err, status))
        return QJsonObject();
    qInfo("workspace resource shared group=%s resource=%lld task=%s file=%s by=%lld", qPrintable(r.groupId), resourceId,
          qPrintable(r.taskId), qPrintable(r.fileId), user.userId);
    // The mode is returned as the text of the parsed value. For a library file taskId is empty,
    // even if the client sent one.
    return QJsonObject{{"id", QString::number(resourceId)},
                       {"groupId", r.groupId},
                       {"taskId", r.taskId},
                       {"fileId", r.fileId},
                       {"permissionMode", kivsGroupPermissionModeText(r.mode)}};
}

// Unlike sharing and listing, removal does not call requireActiveGroup. The row and its references
// change in one transaction, so a failure halfway leaves the resource shared as it was.
QJsonObject KivsWorkspaceService::workspaceResourceDel(const AuthUser &user, const QJsonObject &body, QString *err,
                                                       int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    QString groupId;
    if (!groupStart(*this, user, body, GroupAccess::Manage, &corpId, &tenantId, &groupId, err, status))
        return QJsonObject();
    bool numeric = false;
    // "id" is the fallback for "resourceId", but groupIdFromReq also falls back to "id", so a
    // request that names the resource by "id" has to send "groupId" as well. An empty text, "4x"
    // and "0x2A" all fail the base 10 conversion and are refused below.
    const qint64 resourceId = kivsReqString(body, QStringLiteral("resourceId"), kivsReqString(body, QStringLiteral("id")))
                                  .toLongLong(&numeric, 10);
    if (!numeric || resourceId < 1)
        return kivsFail(err, status, QStringLiteral("missing_workspace_resource_id"), 400);
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("workspace_resource_delete_tx_begin_failed"), kWriteAttempts))
        return kivsFail(err, status, txErr, 500);
    auto rollback = [&](const QString &code, int httpStatus) {
        KivsSql(m_db, QStringLiteral("ROLLBACK"));
        return kivsFail(err, status, code, httpStatus);
    };
    const qint64 now = kivsNowSecs();
    {
        QString deleteErr;
        const int removed = KivsWorkspaceRecords(m_db).deleteResource(tenantId, groupId, resourceId, &deleteErr);
        // A negative count is a database error; any other count but 1 is answered as not found,
        // and the rollback undoes whatever the delete did.
        if (removed < 0)
            return rollback(deleteErr, 500);
        if (removed != 1)
            return rollback(QStringLiteral("workspace_resource_not_found"), 404);
    }
    const QString prefix = QStringLiteral("%1:%2:").arg(groupId).arg(resourceId);
    {
        // The trailing ":" keeps resource 4 away from the references of resource 42.
        QString revokeErr;
        // Only a negative result is a failure. A count of 0 passes, so a resource with no active
        // references left can still be removed.
        if (KivsContentReferenceBook::deactivateGroupReferences(m_db, tenantId, prefix,
                                                                QStringLiteral("workspace_resource_removed"), now,
                                                                &revokeErr)
            < 0)
            return rollback(QStringLiteral("workspace_resource_reference_revoke_failed:%1").arg(revokeErr), 500);
    }
    if (!kivsCommitOrRollback(m_db, &txErr, QStringLiteral("workspace_resource_delete_commit_failed")))
        return kivsFail(err, status, txErr, 500);
    // This waits for the commit because cutting downloads cannot be rolled back: after a failed
    // commit the resource is still shared. The entry is one exact name, such as "group:g1:42", and
    // so has no trailing ":".
    KivsDownloadAccessRegistry::revokeDownloadEntry(tenantId, QStringLiteral("group:%1:%2").arg(groupId).arg(resourceId));
    qInfo("workspace resource removed group=%s resource=%lld by=%lld", qPrintable(groupId), resourceId, user.userId);
    return QJsonObject{{"groupId", groupId}, {"resourceId", QString::number(resourceId)}, {"status", "removed"}};
}

// An inactive group is reported before bad page values, since the page is read last.
QJsonObject KivsWorkspaceService::workspaceResourceSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                                       int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    QString groupId;
    if (!groupStart(*this, user, body, GroupAccess::Read, &corpId, &tenantId, &groupId, err, status)
        || !requireActiveGroup(m_db, tenantId, groupId, err, status))
        return QJsonObject();
    int pageIdx = 0, pageRow = 0;
    if (!readGroupPage(body, &pageIdx, &pageRow, err, status))
        return QJsonObject();
    int total = 0;
    {
        KivsCachedSql q(m_db, "SELECT COUNT(*) FROM project_workspace_resource WHERE tenant_id=? AND workspace_id=?",
                        {tenantId, groupId});
        if (!q.ok() || !q.next())
            return kivsFail(err, status, QStringLiteral("workspace_resource_count_failed:%1").arg(q.error()), 500);
        total = q.value(0).toInt();
    }
    // The LEFT JOIN keeps resources without a library row, so a task share comes out with an empty
    // fileName and size 0. Shares made in the same second have equal created_at; r.id settles
    // their order, or a row could appear on two pages or on none. Page 2 with 25 rows starts at
    // offset 50. The product is computed in 64 bits because 500 * 5000000 already exceeds an int.
    KivsCachedSql q(m_db,
                    "SELECT r.id, r.resource_type, COALESCE(r.task_id, ''), COALESCE(r.file_id, ''), "
                    "COALESCE(r.permission_mode, ''), COALESCE(r.created_by, 0), r.created_at, COALESCE(f.name, ''), "
                    "COALESCE(f.size, 0), COALESCE(f.sha256, ''), COALESCE(f.owner_username, '') FROM "
                    "project_workspace_resource r LEFT JOIN file_library f ON r.resource_type='libraryFile' AND "
                    "f.tenant_id=r.tenant_id AND f.file_id=r.file_id WHERE r.tenant_id=? AND r.workspace_id=? ORDER BY "
                    "r.created_at DESC, r.id DESC LIMIT ? OFFSET ?",
                    {tenantId, groupId, pageRow, qint64(pageRow) * pageIdx});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("workspace_resource_query_failed:%1").arg(q.error()), 500);
    QJsonArray rows;
    while (q.next()) {
        const QString sha = q.value(9).toString();
        // The numbers are positions in the SELECT list, so a column added in its middle shifts
        // those after it. Ids are sent as strings because a JSON reader that uses doubles loses
        // exact integers above 2^53.
        rows.append(QJsonObject{{"id", QString::number(q.value(0).toLongLong())},
                                {"groupId", groupId},
                                {"resourceType", q.value(1).toString()},
                                {"taskId", q.value(2).toString()},
                                {"fileId", q.value(3).toString()},
                                {"permissionMode", q.value(4).toString()},
                                {"createdBy", QString::number(q.value(5).toLongLong())},
                                {"createdAt", q.value(6).toLongLong()},
                                {"fileName", q.value(7).toString()},
                                {"size", q.value(8).toLongLong()},
                                {"sha256", sha},
                                {"hash", kivSha256HexToBase58(sha)},
                                {"ownerUsername", q.value(10).toString()}});
    }
    return kivsPageData(total, pageIdx, pageRow, rows);
}
