// Task, library and group-resource preview sources, and the readiness steps every source takes.
#include "preview/kivs_preview_sources.h"

#include "antivirus/kivs_antivirus.h"
#include "approval/kivs_approval.h"
#include "base/kivs_error.h"
#include "base/kivs_file_preview.h"
#include "base/kivs_group_permission_mode.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "base/kivs_task_state.h"
#include "base/kivs_time.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "db/kivs_db_tenant.h"
#include "filepolicy/kivs_extract_grant.h"
#include "library/kivs_file_store_internal.h"
#include "preview/kivs_preview_internal.h"
#include "task/kivs_task_download.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

using kivs_preview::reqString;

namespace {

// The task and file row of a task preview.
struct TaskFileRow {
    // Key of the task row, bound to `task_recipient.task_pk` when the recipient list is searched.
    // It is the numeric row key, not the `task_id` text that the request carries.
    qint64 taskPk = 0;
    QString srcNode;
    qint64 creatorUserId = 0;
    QString dstUser;
    QString dstNode;
    QString taskStatus;
    bool cancelled = false;
    // A NULL column is read as 'approved' by the task query, so a task with no approval state is
    // treated like an approved one and goes on to the outbound policy.
    QString approvalStatus;
    QString approvalRequestId;
    qint64 filePk = 0;
    QString fileName;
    qint64 fileSize = 0;
    QString fileStatus;
    // Lower-cased hash. The server's value is preferred, and the client's is used only when the
    // server's is NULL or empty.
    QString sha256;
    QString errorCode;
};

// A library file row as the library and group-resource resolvers read it.
struct LibraryRow {
    // Filled only by the library query. The group-resource query selects no owner, so this stays 0
    // there and access rests on workspace membership instead.
    qint64 ownerUserId = 0;
    QString name;
    qint64 size = 0;
    QString sha256;
    QString mimeType;
    QString storageBackend;
    QString storageKey;
    QString status;
};

// Whether the caller is a recipient of the task on this node. A recipient row is matched by user
// name and this node's id, so a local namesake of a remote recipient is no participant.
bool isTaskParticipant(QSqlDatabase db, const KivsConfig &config, const AuthUser &user, const TaskFileRow &row,
                       bool *participant, QString *err)
{
    *participant = false;
    KivsCachedSql q(db,
                    QStringLiteral("SELECT 1 FROM task_recipient WHERE task_pk=? AND tenant_id=? AND username=? AND "
                                   "dst_node=? LIMIT 1"),
                    {row.taskPk, user.tenantId, user.username, config.nodeId});
    // The return value reports whether the lookup worked, not its answer. A caller who is no
    // recipient gets true with `*participant` false, so both must be checked.
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("task_recipient_lookup_failed:%1").arg(q.error()));
        return false;
    }
    *participant = q.next();
    return true;
}

// The outbound policy of the file (a file-specific row first, then the newest task-wide one) and
// what it lets the viewer do. Refusals end the resolution.
bool applyOutboundPolicy(QSqlDatabase db, qint64 tenantId, const QString &taskId, const QString &fileId,
                         bool *downloadAllowed, QString *err, int *status)
{
    // `fileId` is bound twice, once for the filter and once for the sort. The CASE ranks before
    // `updated_at`, so specificity beats age: a file row updated at 100 wins over a task-wide row
    // updated at 200. Among rows of equal rank the latest update wins, then the highest id.
    KivsCachedSql q(db,
                    QStringLiteral("SELECT revoked_at IS NOT NULL, COALESCE(approval_status, ''), "
                                   "COALESCE(valid_from, 0), COALESCE(valid_until, 0), COALESCE(permission_mode, '') "
                                   "FROM file_outbound_policy WHERE tenant_id=? AND task_id=? AND (file_id=? OR "
                                   "file_id IS NULL OR file_id='') ORDER BY CASE WHEN file_id=? THEN 0 ELSE 1 END, "
                                   "updated_at DESC, id DESC LIMIT 1"),
                    {tenantId, taskId, fileId, fileId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("preview_policy_lookup_failed:%1").arg(q.error()), 500);
    // No policy row at all means no restriction, so the download is allowed. This differs from a
    // row whose mode is empty, which is refused at the end of this function.
    if (!q.next()) {
        *downloadAllowed = true;
        return true;
    }
    // Revocation and approval are settled before the time window and the mode, so their refusal is
    // the one reported when several apply. The call sets `err` and `status` itself.
    if (!KivsExtractGrant::requireApprovedPolicyState(q.value(0).toBool(), q.value(1).toString(), err, status))
        return false;
    const qint64 now = qMax<qint64>(0, kivsNowSecs());
    const qint64 validFrom = q.value(2).toLongLong();
    const qint64 validUntil = q.value(3).toLongLong();
    // Both ends are inclusive: with `valid_until` 1000, a request at 1000 passes and one at 1001
    // is refused. A NULL or 0 end means no expiry, and a start of 0 holds nobody back because
    // `now` is clamped to at least 0. A window that has not opened yet gives the same
    // `policy_expired` code.
    if (now < validFrom || (validUntil > 0 && now > validUntil))
        return kivsFailed(err, status, QStringLiteral("policy_expired"), 403);
    const QString mode = q.value(4).toString();
    if (mode == QLatin1String("download")) {
        *downloadAllowed = true;
        return true;
    }
    // The only mode that lets resolution continue while withholding the file itself.
    if (mode == QLatin1String("previewOnly")) {
        *downloadAllowed = false;
        return true;
    }
    if (mode == QLatin1String("disabled"))
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    // Reached by an unknown mode and by a NULL one, which the query turned into an empty string.
    // Neither is read as permission.
    return kivsFailed(err, status, QStringLiteral("bad_permission_mode"), 409);
}

// Ties an approval payload to one file. Text that is empty, malformed or not a JSON object names
// nothing and gives false, which the library resolver turns into a refusal.
bool payloadNamesFile(const QString &payloadJson, const QString &fileId)
{
    const QJsonDocument doc = QJsonDocument::fromJson(payloadJson.toUtf8());
    if (!doc.isObject())
        return false;
    const QJsonObject payload = doc.object();
    const QString named = reqString(payload, QStringLiteral("fileId"), reqString(payload, QStringLiteral("file_id")));
    if (named == fileId)
        return true;
    // A request may cover several files. A missing or non-array `fileIds` converts to an empty
    // array, so the loop is skipped, and entries that are not strings are ignored rather than
    // converted.
    for (const QJsonValue &v : payload.value(QStringLiteral("fileIds")).toArray()) {
        if (v.isString() && v.toString() == fileId)
            return true;
    }
    return false;
}

} // namespace

// The preview service is built on the same configuration and database connection, so office
// conversion jobs work against the same data as the lookups here.
KivsPreviewSources::KivsPreviewSources(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
    , m_previews(config, db)
{
}

// Two kinds of outcome leave the resolvers. False means the request is refused or failed, with
// `err` and `status` set. True means the source was identified and access granted, but it may
// still not be viewable: then `source->reason` says why, and `source->processing` marks work in
// progress.
bool KivsPreviewSources::resolve(const AuthUser &user, const QJsonObject &body, Source *source, QString *err,
                                 int *status) const
{
    source->ownerUserId = user.userId;
    // `sourceType` wins as soon as it is a string or a number, even an empty string. Otherwise
    // `type` is read: `{"sourceType": null, "type": "taskFile"}` yields "taskFile", which is then
    // mapped to "task".
    const QJsonValue typed = body.value(QStringLiteral("sourceType"));
    QString type = typed.isString() || typed.isDouble() ? reqString(body, QStringLiteral("sourceType"))
                                                        : reqString(body, QStringLiteral("type"));
    if (type == QLatin1String("taskFile"))
        type = QStringLiteral("task");
    else if (type == QLatin1String("fileLibrary"))
        type = QStringLiteral("library");
    if (type == QLatin1String("task"))
        return resolveTask(user, body, source, err, status);
    if (type == QLatin1String("library"))
        return resolveLibrary(user, body, source, err, status);
    if (type == QLatin1String("approval_material"))
        return resolveApprovalMaterial(user, body, source, err, status);
    return kivsFailed(err, status, QStringLiteral("missing_preview_source"), 400);
}

// In single-tenant mode only the configured corp passes, and the caller's role or own corp makes
// no difference. Otherwise a platform admin may name any corp, and everyone else only their own.
// The emptiness test keeps a user without a corp from matching an empty `corpId`.
bool KivsPreviewSources::canAccessCorp(const AuthUser &user, const QString &corpId) const
{
    if (m_config.tenant.mode == KivsTenantMode::Single)
        return corpId == m_config.tenant.corpId;
    if (user.actorType == KivsActorType::Platform && user.role == QLatin1String("admin"))
        return true;
    return !user.corpId.isEmpty() && user.corpId == corpId;
}

// The request's corp comes first, then the caller's, then the configured one in single-tenant
// mode. Outside that mode the result can be empty, so the resolvers test for it before calling
// `canAccessCorp`.
QString KivsPreviewSources::effectiveCorp(const AuthUser &user, const QJsonObject &body) const
{
    QString corp = reqString(body, QStringLiteral("corpId"), user.corpId);
    if (corp.isEmpty() && m_config.tenant.mode == KivsTenantMode::Single)
        corp = m_config.tenant.corpId;
    return corp;
}

// Answers whether the caller requested this approval or is tied to one of its steps. The answer is
// in `*linked`; a false return means only that the query failed. Without a `targetId` the request
// may concern any target, so the caller must then check the payload itself.
bool KivsPreviewSources::linkedToApproval(const AuthUser &user, const QString &requestId, const QString &approvalType,
                                          QString *payloadJson, bool *linked, QString *lookupErr,
                                          const QString &targetId) const
{
    *linked = false;
    // The values must follow the order of the placeholders in the SQL below. The optional target
    // goes in third place from the end of the fixed part, between the approval type and the user
    // values, exactly where its condition is inserted.
    QVariantList binds{user.tenantId, requestId, approvalType};
    if (!targetId.isEmpty())
        binds << targetId;
    // The first user id fills `requester_user_id`; the remaining five values fill the placeholders
    // of the step condition. If that condition changes its placeholders, this list must change
    // with it.
    binds << user.userId << user.userId << user.role << user.userId << user.userId << user.userId;
    KivsCachedSql q(m_db,
                    QStringLiteral("SELECT COALESCE(r.payload_json, '') FROM approval_request r WHERE r.tenant_id=? "
                                   "AND r.request_id=? AND r.approval_type=? AND r.status<>'canceled' AND ")
                        + (targetId.isEmpty() ? QString() : QStringLiteral("r.target_id=? AND "))
                        + QStringLiteral("(r.requester_user_id=? OR ") + kivsApprovalStepLinkCondition(QStringLiteral("r"))
                        + QStringLiteral(") LIMIT 1"),
                    binds);
    if (!q.ok()) {
        kivsSetErr(lookupErr, q.error());
        return false;
    }
    if (q.next()) {
        *linked = true;
        // The payload is optional: the task resolver passes a null pointer because it matches on
        // the target id instead.
        if (payloadJson)
            *payloadJson = q.value(0).toString();
    }
    return true;
}

// ---- Task files ---------------------------------------------------------------------------

bool KivsPreviewSources::resolveTask(const AuthUser &user, const QJsonObject &body, Source *source, QString *err,
                                     int *status) const
{
    const QString corpId = effectiveCorp(user, body);
    const QString taskId = reqString(body, QStringLiteral("taskId"), reqString(body, QStringLiteral("id")));
    const QString fileId = reqString(body, QStringLiteral("fileId"));
    if (corpId.isEmpty() || taskId.isEmpty() || fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_preview_params"), 400);
    if (!canAccessCorp(user, corpId))
        return kivsFailed(err, status, QStringLiteral("forbidden"), 403);

    TaskFileRow row;
    {
        // When several task rows share the task id, the newest one holding this file is used. The
        // column order here is the contract for the reading code below.
        KivsCachedSql q(m_db,
                        QStringLiteral(
                            "SELECT t.id, COALESCE(t.src_node, ''), COALESCE(t.creator_user_id, 0), "
                            "COALESCE(t.dst_user, ''), COALESCE(t.dst_node, ''), COALESCE(t.status, ''), "
                            "t.cancelled_at IS NOT NULL, "
                            "COALESCE(t.approval_status, 'approved'), COALESCE(t.approval_request_id, ''), f.id, "
                            "f.name, f.size, f.status, COALESCE(NULLIF(f.sha256_server, ''), f.sha256_client, ''), "
                            "COALESCE(f.error_code, '') FROM task t JOIN task_file f ON f.task_pk=t.id WHERE "
                            "t.tenant_id=? AND t.task_id=? AND f.file_id=? ORDER BY t.id DESC LIMIT 1"),
                        {user.tenantId, taskId, fileId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("preview_task_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
        // Columns are read by position through this counter, so adding or moving a column in the
        // SELECT needs the same change at the same place in this sequence.
        int c = 0;
        row.taskPk = q.value(c++).toLongLong();
        row.srcNode = q.value(c++).toString();
        row.creatorUserId = q.value(c++).toLongLong();
        row.dstUser = q.value(c++).toString();
        row.dstNode = q.value(c++).toString();
        row.taskStatus = q.value(c++).toString();
        row.cancelled = q.value(c++).toBool();
        row.approvalStatus = q.value(c++).toString();
        row.approvalRequestId = q.value(c++).toString();
        row.filePk = q.value(c++).toLongLong();
        row.fileName = q.value(c++).toString();
        row.fileSize = q.value(c++).toLongLong();
        row.fileStatus = q.value(c++).toString();
        row.sha256 = q.value(c++).toString().toLower();
        row.errorCode = q.value(c++).toString();
    }
    // The request id stored on the task wins, and the one from the body is used only when the task
    // has none. A caller therefore cannot swap in another request for a task that already names
    // its own.
    const QString approvalRequestId =
        !row.approvalRequestId.isEmpty()
            ? row.approvalRequestId
            : reqString(body, QStringLiteral("approvalRequestId"), reqString(body, QStringLiteral("approval_request_id")));

    // A NULL creator is read as 0. Requiring an id of at least 1 keeps a caller with id 0 from
    // being taken for the creator of such a task.
    bool participant = user.userId >= 1 && user.userId == row.creatorUserId;
    // The task's named recipient counts only on the node the task delivers to: a local namesake
    // of a remote recipient is no participant.
    if (!participant && !user.username.isEmpty() && user.username == row.dstUser && row.dstNode == m_config.nodeId)
        participant = true;
    // The recipient table is queried only when the creator and named-recipient checks both fail.
    // The helper fills in `err` but has no status argument, so the 500 is set here.
    if (!participant && !isTaskParticipant(m_db, m_config, user, row, &participant, err)) {
        kivsSetStatus(status, 500);
        return false;
    }

    const bool admin = user.role == QLatin1String("admin");
    const bool approved = row.approvalStatus == QLatin1String("approved");
    bool approver = false;
    // Approval links count only while the task is not approved. Once it is, an approver who is
    // neither admin nor participant is refused as forbidden by the access check below.
    if (!approved && !approvalRequestId.isEmpty()) {
        if (admin) {
            approver = true;
        } else {
            QString lookupErr;
            // Only a request about this very task: a request of the caller's own about another
            // task opens nothing here.
            if (!linkedToApproval(user, approvalRequestId, QStringLiteral("task.send"), nullptr, &approver, &lookupErr,
                                  taskId))
                return kivsFailed(err, status, QStringLiteral("approval_preview_lookup_failed:%1").arg(lookupErr),
                                  500);
        }
    }
    // Access is decided before the task's state, so a caller with no link to the task gets 403
    // whether or not it is cancelled.
    if (!admin && !approver && !participant)
        return kivsFailed(err, status, QStringLiteral("forbidden"), 403);
    if (row.cancelled || kivsParseTaskStatus(row.taskStatus) == KivsTaskStatus::Cancelled)
        return kivsFailed(err, status, QStringLiteral("state_conflict"), 409);
    // Before approval only approvers and admins may look at the file. The sender and the
    // recipients pass the access check but get a conflict here until the task is approved.
    if (!approved && !approver && !admin)
        return kivsFailed(err, status, QStringLiteral("state_conflict"), 409);

    // Stays false for an unapproved task, since the policy is not consulted then: an approver can
    // preview but gets no download. For an approved task a policy refusal ends the request for
    // everyone, admins included.
    bool downloadAllowed = false;
    if (approved && !applyOutboundPolicy(m_db, user.tenantId, taskId, fileId, &downloadAllowed, err, status))
        return false;

    // These fields must be set before the bytes are settled. The next step uses the row key, node,
    // tenant and ids to find and decrypt the file, and the name and MIME type to choose the
    // preview type.
    source->sourceType = QStringLiteral("task");
    source->corpId = corpId;
    source->tenantId = user.tenantId;
    source->srcNode = row.srcNode;
    source->taskId = taskId;
    source->fileId = fileId;
    source->approvalRequestId = approvalRequestId;
    source->filePk = row.filePk;
    source->fileName = row.fileName;
    source->fileSize = row.fileSize;
    source->sha256 = row.sha256;
    source->downloadAllowed = downloadAllowed;
    source->mimeType = kivsPreviewMimeForName(row.fileName, QString());

    return settleTaskBytes(row.fileStatus, row.errorCode, source, err, status);
}

// Works through file state, cache expiry, virus scan, format and decryption in that order, and the
// first obstacle becomes `source->reason`. Those obstacles return true; false is kept for a failed
// expiry lookup or an error from `settleServedFile`.
bool KivsPreviewSources::settleTaskBytes(const QString &fileStatus, const QString &errorCode, Source *source,
                                         QString *err, int *status) const
{
    // File state.
    const KivsTaskStatus state = kivsParseTaskStatus(fileStatus);
    if (state == KivsTaskStatus::Failed) {
        // The stored error code is passed through the antivirus service for a reason that may be
        // shown. If it gives none, the generic `file_error` is used and the raw code stays hidden.
        const QString reason = KivsAntivirusService::publicAccessReason(errorCode);
        source->reason = reason.isEmpty() ? QStringLiteral("file_error") : reason;
        return true;
    }
    if (state != KivsTaskStatus::Finished) {
        source->reason = QStringLiteral("file_not_ready");
        return true;
    }
    QString expiryErr;
    const bool expired = kivsFileCacheDownloadExpired(m_db, source->filePk, &expiryErr);
    // The error text must be checked before `expired`, because the boolean carries no meaning when
    // the lookup itself failed.
    if (!expiryErr.isEmpty())
        return kivsFailed(err, status, expiryErr, 500);
    if (expired) {
        source->reason = QStringLiteral("download_cache_expired");
        return true;
    }
    {
        QString gateErr;
        // The gate's HTTP status is received but not passed on: a file held back by the scan is
        // reported as a reason on a resolved source, not as a failed request.
        int gateStatus = 200;
        if (!KivsAntivirusService(m_config, m_db).requireTaskFileClean(source->filePk, &gateErr, &gateStatus)) {
            source->reason = gateErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : gateErr;
            return true;
        }
    }

    // Content.
    QString path = finalPath(m_config, source->srcNode, tenantStorageSegment(source->tenantId), source->taskId,
                             source->fileId);
    // Checked before decryption, so a file with no preview format returns without a plain copy
    // being prepared for it.
    const KivsPreviewSupport support = kivsPreviewSupport(source->fileName, source->mimeType);
    if (!support.supported) {
        source->reason = QStringLiteral("unsupported_preview");
        return true;
    }
    const bool office = support.type == QLatin1String("office");
    // Office documents are shown as PDF, so the type reported to the viewer is that of the
    // converted result. It is set before decryption, so a source still waiting already carries it.
    source->previewType = office ? QStringLiteral("pdf") : support.type;
    QString plainErr;
    if (!ensureTaskPlainJob(source, &plainErr)) {
        source->reason = plainErr.isEmpty() ? QStringLiteral("crypto_decrypt_failed") : plainErr;
        // Only `decrypt_pending` counts as work in progress. Any other reason is reported as final
        // for this request.
        source->processing = source->reason == QLatin1String("decrypt_pending");
        return true;
    }
    // A successful preparation puts the plain file's path in the source, and that replaces the
    // computed storage path. The computed one serves only if the prepared path is empty.
    if (!source->filePath.isEmpty())
        path = source->filePath;
    if (!QFileInfo(path).isFile()) {
        source->reason = QStringLiteral("file_content_unavailable");
        return true;
    }
    source->filePath = path;
    // The size is measured on the file that will be served, not taken from the size recorded in
    // the database.
    return settleServedFile(source, office, QFileInfo(path).size(), err, status);
}

// Returns true only when a readable copy exists now, with its path in `source->filePath`. A failed
// preparation and an unfinished one both return false, and `err` tells them apart.
bool KivsPreviewSources::ensureTaskPlainJob(Source *source, QString *err) const
{
    if (!source) {
        kivsSetErr(err, QStringLiteral("bad_preview_source"));
        return false;
    }
    const KivsTaskDownloadService downloads(m_config, m_db);
    const KivsTaskFileRef file{source->filePk, source->srcNode, source->tenantId,
                               source->corpId, source->taskId,  source->fileId};
    KivsFilePreparationState state;
    if (!downloads.prepareDownloadPlain(file, true, &state, err))
        return false;
    if (state.ready) {
        source->filePath = state.plainPath;
        return true;
    }
    // The preparation call worked but the copy is not ready. Its own reason code is used if there
    // is one; otherwise `decrypt_pending`, the text the caller looks for to set `processing`.
    kivsSetErr(err, state.reasonCode.isEmpty() ? QStringLiteral("decrypt_pending") : state.reasonCode);
    return false;
}

// ---- Library files and group resources ----------------------------------------------------

bool KivsPreviewSources::resolveLibrary(const AuthUser &user, const QJsonObject &body, Source *source, QString *err,
                                        int *status) const
{
    const QString corpId = effectiveCorp(user, body);
    const QString fileId = reqString(body, QStringLiteral("fileId"), reqString(body, QStringLiteral("id")));
    const QString groupId = reqString(body, QStringLiteral("groupId"), reqString(body, QStringLiteral("workspaceId")));
    const QString resourceId =
        reqString(body, QStringLiteral("resourceId"), reqString(body, QStringLiteral("groupResourceId")));
    if (corpId.isEmpty() || fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_preview_params"), 400);
    if (!canAccessCorp(user, corpId))
        return kivsFailed(err, status, QStringLiteral("forbidden"), 403);
    // With both group ids present the workspace rules replace the ownership and approval rules
    // below.
    if (!groupId.isEmpty() && !resourceId.isEmpty())
        return resolveLibraryGroupResource(user, body, source, err, status);
    // Half a group context is refused instead of being ignored, so it cannot fall through to the
    // plain library rules.
    if (!groupId.isEmpty() || !resourceId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_group_resource_context"), 400);

    LibraryRow row;
    {
        KivsCachedSql q(m_db,
                        QStringLiteral("SELECT COALESCE(owner_user_id, 0), name, size, COALESCE(sha256, ''), "
                                       "COALESCE(mime_type, ''), COALESCE(storage_backend, ''), "
                                       "COALESCE(storage_key, ''), COALESCE(status, '') FROM file_library WHERE "
                                       "tenant_id=? AND file_id=? ORDER BY id DESC LIMIT 1"),
                        {user.tenantId, fileId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("preview_library_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
        // The braces fill `LibraryRow` in the order its fields are declared, so that order and the
        // SELECT's column order must stay the same.
        row = {q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toLongLong(), q.value(3).toString(),
               q.value(4).toString(),   q.value(5).toString(), q.value(6).toString(),   q.value(7).toString()};
    }
    const QString approvalRequestId =
        reqString(body, QStringLiteral("approvalRequestId"), reqString(body, QStringLiteral("approval_request_id")));
    bool throughApproval = false;
    // Owners and admins need no approval. As with tasks, the id must be at least 1, because a NULL
    // owner is read as 0.
    if (!(user.userId >= 1 && user.userId == row.ownerUserId) && user.role != QLatin1String("admin")) {
        bool linked = false;
        QString payloadJson;
        QString lookupErr;
        if (!approvalRequestId.isEmpty()
            && !linkedToApproval(user, approvalRequestId, QStringLiteral("file.extract"), &payloadJson, &linked,
                                 &lookupErr))
            return kivsFailed(err, status,
                              QStringLiteral("approval_library_preview_lookup_failed:%1").arg(lookupErr), 500);
        // Being linked to an extract request is not enough: no target id was passed to the lookup,
        // so the payload must name this very file. With no request id given, `linked` is still
        // false and the caller is refused.
        if (!linked || !payloadNamesFile(payloadJson, fileId))
            return kivsFailed(err, status, QStringLiteral("forbidden"), 403);
        throughApproval = true;
    }

    source->sourceType = QStringLiteral("library");
    source->corpId = corpId;
    source->tenantId = user.tenantId;
    source->fileId = fileId;
    source->fileName = row.name;
    source->fileSize = row.size;
    source->sha256 = row.sha256.toLower();
    source->mimeType = kivsPreviewMimeForName(row.name, row.mimeType);
    // A library preview never offers the file itself: downloads go through share links.
    source->downloadAllowed = false;
    // The request id is recorded only when it is what granted access. An owner or admin who sends
    // one gets a source without it.
    if (throughApproval)
        source->approvalRequestId = approvalRequestId;
    return settleLibraryBytes(user.tenantId, row.status, row.storageKey, row.storageBackend, source, err, status);
}

// Repeats the parameter and corp checks of `resolveLibrary`, so it holds its own preconditions
// whichever way it is called.
bool KivsPreviewSources::resolveLibraryGroupResource(const AuthUser &user, const QJsonObject &body, Source *source,
                                                     QString *err, int *status) const
{
    const QString corpId = effectiveCorp(user, body);
    const QString fileId = reqString(body, QStringLiteral("fileId"), reqString(body, QStringLiteral("id")));
    const QString groupId = reqString(body, QStringLiteral("groupId"), reqString(body, QStringLiteral("workspaceId")));
    const QString resourceId =
        reqString(body, QStringLiteral("resourceId"), reqString(body, QStringLiteral("groupResourceId")));
    if (corpId.isEmpty() || fileId.isEmpty() || groupId.isEmpty() || resourceId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_preview_params"), 400);
    if (!canAccessCorp(user, corpId))
        return kivsFailed(err, status, QStringLiteral("forbidden"), 403);

    LibraryRow row;
    QString modeText;
    {
        // One query proves the whole chain: the resource belongs to this workspace and points at
        // this file, the workspace and the caller's membership are active, and the file is not
        // deleted. There is no exception for admins, who must be active members too.
        KivsCachedSql q(m_db,
                        QStringLiteral(
                            "SELECT f.name, f.size, COALESCE(f.sha256, ''), COALESCE(f.mime_type, ''), "
                            "COALESCE(f.storage_backend, ''), COALESCE(f.storage_key, ''), COALESCE(f.status, ''), "
                            "COALESCE(r.permission_mode, '') FROM project_workspace_resource r JOIN project_workspace "
                            "w ON w.tenant_id=r.tenant_id AND w.workspace_id=r.workspace_id AND w.status='active' "
                            "JOIN project_workspace_member m ON m.tenant_id=r.tenant_id AND "
                            "m.workspace_id=r.workspace_id AND m.user_id=? AND m.status='active' JOIN file_library f "
                            "ON f.tenant_id=r.tenant_id AND f.file_id=r.file_id AND f.status<>'deleted' WHERE "
                            "r.tenant_id=? AND r.workspace_id=? AND r.id=? AND r.resource_type='libraryFile' AND "
                            "r.file_id=? LIMIT 1"),
                        {user.userId, user.tenantId, groupId, resourceId, fileId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("preview_group_resource_lookup_failed:%1").arg(q.error()),
                              500);
        // Any broken link in the joins gives no row, so an unknown resource, an inactive
        // membership and a deleted file all produce the same 403.
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("forbidden"), 403);
        row.name = q.value(0).toString();
        row.size = q.value(1).toLongLong();
        row.sha256 = q.value(2).toString();
        row.mimeType = q.value(3).toString();
        row.storageBackend = q.value(4).toString();
        row.storageKey = q.value(5).toString();
        row.status = q.value(6).toString();
        modeText = q.value(7).toString();
    }
    // The group's rule: "previewOnly" previews without the download link, "disabled" shows
    // nothing, and a stored text outside the set is refused rather than read as permissive.
    const std::optional<KivsGroupPermissionMode> mode = kivsGroupPermissionModeFrom(modeText);
    if (!mode)
        return kivsFailed(err, status, QStringLiteral("bad_permission_mode"), 409);
    if (*mode == KivsGroupPermissionMode::Disabled)
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);

    source->sourceType = QStringLiteral("library");
    source->corpId = corpId;
    source->tenantId = user.tenantId;
    source->fileId = fileId;
    source->groupId = groupId;
    source->resourceId = resourceId;
    source->fileName = row.name;
    source->fileSize = row.size;
    source->sha256 = row.sha256.toLower();
    source->mimeType = kivsPreviewMimeForName(row.name, row.mimeType);
    source->downloadAllowed = kivsGroupPermissionModeAllowsDownload(*mode);
    return settleLibraryBytes(user.tenantId, row.status, row.storageKey, row.storageBackend, source, err, status);
}

// `status` is the library row's state, while `httpStatus` is the response code. The scan gate runs
// first, so a file with a failed scan reports that reason even if its content is also unavailable.
bool KivsPreviewSources::settleLibraryBytes(qint64 tenantId, const QString &status, const QString &storageKey,
                                            const QString &storageBackend, Source *source, QString *err,
                                            int *httpStatus) const
{
    QString reason;
    if (!kivsRequireLibrarySecurityForPreview(m_config, m_db, tenantId, source->fileId, status, storageKey, &reason)) {
        source->reason = reason;
        return true;
    }
    // Also catches a file whose scan is unfinished and which is not stored yet: the gate above
    // lets it through so that it is reported here as unavailable.
    if (status != QLatin1String("ready") || storageKey.isEmpty()) {
        source->reason = QStringLiteral("file_content_unavailable");
        return true;
    }
    // A file saved from a task ("reference") keeps its bytes on the task side, where the readable
    // path below finds and decrypts them as the library's downloads do; any other backend stores
    // them where this node cannot read.
    if (storageBackend != QLatin1String("local") && storageBackend != QLatin1String("reference")) {
        source->reason = QStringLiteral("storage_backend_not_local");
        return true;
    }
    KivsLibraryPreviewPath readable;
    // False here is a failed lookup and ends the request. A file that merely cannot be read comes
    // back as true with an empty path, handled next.
    if (!kivsReadableLibraryPreviewPath(m_config, m_db, tenantId, storageKey, source->fileId, &readable, err,
                                        httpStatus))
        return false;
    if (readable.path.isEmpty()) {
        source->reason = readable.reason.isEmpty() ? QStringLiteral("file_content_unavailable") : readable.reason;
        // Carries over whether the plain copy is still being prepared, so that the viewer can be
        // told to wait rather than that the preview failed.
        source->processing = readable.pending;
        return true;
    }
    source->filePath = readable.path;
    return settleLibraryContent(source, err, httpStatus);
}

// Needs `source->filePath` to hold the readable file already, since the size limit is measured on
// it. Here the format is checked after the file is made readable, the reverse of the task path.
bool KivsPreviewSources::settleLibraryContent(Source *source, QString *err, int *status) const
{
    const KivsPreviewSupport support = kivsPreviewSupport(source->fileName, source->mimeType);
    if (!support.supported) {
        source->reason = QStringLiteral("unsupported_preview");
        return true;
    }
    const bool office = support.type == QLatin1String("office");
    source->previewType = office ? QStringLiteral("pdf") : support.type;
    return settleServedFile(source, office, QFileInfo(source->filePath).size(), err, status);
}

// The last step for task and library sources alike. Office files go to conversion, and other types
// become ready if they fit the size limit for their preview type.
bool KivsPreviewSources::settleServedFile(Source *source, bool office, qint64 size, QString *err, int *status) const
{
    if (office && source->isPublic) {
        // A share link's visitor has no grant yet: the conversion is queued after the grant step.
        source->officeConversionNeeded = true;
        source->mimeType = QStringLiteral("application/pdf");
        return true;
    }
    if (office) {
        QString jobErr;
        if (m_previews.ensureOfficePreviewJob(source, &jobErr))
            return true;
        // Conversion problems fall into two groups: storage errors are turned into a failed
        // request with its own status, while anything else becomes a reason on the source.
        if (kivsSetPreviewStorageError(jobErr, err, status))
            return false;
        source->reason = jobErr.isEmpty() ? QStringLiteral("conversion_failed") : jobErr;
        return true;
    }
    // The limit is inclusive, and 0 or less means none. With a limit of 100 bytes, a file of 100
    // is ready and one of 101 is too large.
    const qint64 limit = kivsPreviewLimitFor(source->previewType);
    if (limit > 0 && size > limit)
        source->reason = QStringLiteral("preview_too_large");
    else
        source->ready = true;
    return true;
}

// True lets the preview go on, which does not mean that the scan passed: an unfinished scan on a
// file not yet stored also returns true. On false, `reason` holds the code to show.
bool kivsRequireLibrarySecurityForPreview(const KivsConfig &config, QSqlDatabase db, qint64 tenantId,
                                          const QString &fileId, const QString &status, const QString &storageKey,
                                          QString *reason)
{
    QString gateErr;
    int gateStatus = 200;
    QJsonObject scan;
    if (KivsAntivirusService(config, db).requireLibraryFileClean(tenantId, fileId, &gateErr, &gateStatus, &scan))
        return true;
    const bool stored = status == QLatin1String("ready") && !storageKey.isEmpty();
    const QString gateCode = gateErr.isEmpty() ? QStringLiteral("virus_scan_error") : gateErr;
    // A refusal without scan details, or with a final scan result, blocks the file whether or not
    // it is stored. Only a scan known to be unfinished reaches the more lenient test below.
    if (scan.isEmpty() || KivsAntivirusService::isTerminalScanResult(scan)) {
        kivsSetErr(reason, gateCode);
        return false;
    }
    // An unfinished scan: a file that is not stored yet passes here and is reported unavailable
    // by the readiness step; a stored one is not shown until its scan has an answer.
    if (!stored)
        return true;
    // Separates files that had no readable content when the scan was due from those simply
    // waiting. A stored file with this reason code is reported as `history_unscanned`; any other
    // unfinished scan keeps the gate's own code.
    const bool neverScanned = scan.value(QStringLiteral("reasonCode")).toString()
                              == QLatin1String("virus_scan_pre_scan_content_unavailable");
    kivsSetErr(reason, neverScanned ? QStringLiteral("history_unscanned") : gateCode);
    return false;
}

// Looks for the library's own file first, then for a plain copy from the task the file was saved
// from. Only a failed source-task lookup returns false; otherwise the result is true with either
// `out->path` or `out->reason` filled in.
bool kivsReadableLibraryPreviewPath(const KivsConfig &config, QSqlDatabase db, qint64 tenantId,
                                    const QString &storageKey, const QString &fileId, KivsLibraryPreviewPath *out,
                                    QString *err, int *status)
{
    *out = KivsLibraryPreviewPath();
    // An empty key ends here. Without this test it would resolve to the data directory itself,
    // fail the file check below and go on to the source task.
    if (storageKey.isEmpty()) {
        out->reason = QStringLiteral("file_content_unavailable");
        return true;
    }
    const QString stored = QDir(config.dataRoot).filePath(storageKey);
    if (QFileInfo(stored).isFile()) {
        out->path = stored;
        return true;
    }
    kivslibrary::LibrarySourceTaskRef ref;
    if (!kivslibrary::loadLibrarySourceTaskRef(db, tenantId, fileId, &ref, err, status))
        return false;
    // A library file with no usable source task has nowhere else to take its bytes from, so it is
    // unavailable rather than pending.
    if (ref.taskFilePk <= 0 || ref.srcNode.isEmpty() || ref.taskId.isEmpty()) {
        out->reason = QStringLiteral("file_content_unavailable");
        return true;
    }
    QString corpId;
    // The corp comes from the file's tenant, not from the request. A failed lookup is reported as
    // unavailable content and does not fail the request.
    if (!kivsTenantCorpId(db, tenantId, &corpId) || corpId.isEmpty()) {
        out->reason = QStringLiteral("file_content_unavailable");
        return true;
    }
    // Filled by position, in the same order as in `ensureTaskPlainJob`: row key, node, tenant,
    // corp, task, file.
    const KivsTaskFileRef file{ref.taskFilePk, ref.srcNode, tenantId, corpId, ref.taskId, ref.taskFileId};
    KivsFilePreparationState state;
    QString prepareErr;
    // The error goes into a local string and then into `out->reason`, so a failed preparation
    // keeps the true return and leaves `err` untouched.
    if (!KivsTaskDownloadService(config, db).prepareDownloadPlain(file, true, &state, &prepareErr)) {
        out->reason = prepareErr.isEmpty() ? QStringLiteral("file_content_unavailable") : prepareErr;
        return true;
    }
    if (state.ready && QFileInfo(state.plainPath).isFile()) {
        out->path = state.plainPath;
        return true;
    }
    // Anything not terminal may still finish, so it counts as pending. Without a reason code, a
    // non-terminal state gives `decrypt_pending` and a terminal one `crypto_decrypt_failed`; a
    // given code replaces either text but does not change `pending`.
    out->pending = !state.terminal;
    out->reason = !state.reasonCode.isEmpty() ? state.reasonCode
                  : state.terminal            ? QStringLiteral("crypto_decrypt_failed")
                                              : QStringLiteral("decrypt_pending");
    return true;
}
