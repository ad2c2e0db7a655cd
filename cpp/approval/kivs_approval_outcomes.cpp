// What a decided approval request does to what waited for it (a send task, an extract policy, a
// group, a membership, an account), the retention a decision puts on the request's attachments,
// the materials and original files a request shows, and the storage reservations that attachments
// need before they are submitted.
#include "approval/kivs_approval.h"

#include "archive/kivs_archive.h"
#include "base/kivs_error.h"
#include "base/kivs_file_preview.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_lifecycle.h"
#include "db/kivs_db_sql.h"
#include "identity/kivs_auth.h"
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_task_approval_records.h"
#include "storage/kivs_workspace_records.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>

namespace {

constexpr qint64 kDaySeconds = 86'400;
constexpr qint64 kRejectedRetentionSeconds = 604'800;
constexpr int kMaxAttachments = 5;
constexpr qint64 kMaxAttachmentBytes = 2'097'152;
constexpr qint64 kMaxTotalBytes = 6'291'456;

bool lifecycleFail(QString *err, int *status, const QString &lifecycleErr)
{
    kivsSetErr(err, lifecycleErr);
    kivsSetLifecycleHttpStatus(&lifecycleErr, status, 500);
    return false;
}

// The declared size of an attachment: "size" as a 64-bit integer, else the decoded length.
qint64 declaredSize(const QJsonObject &attachment)
{
    const QJsonValue v = attachment.value(QStringLiteral("size"));
    qint64 size = 0;
    if (v.isDouble())
        size = static_cast<qint64>(v.toDouble());
    else if (v.isString())
        size = v.toString().trimmed().toLongLong();
    if (size > 0)
        return size;
    return QByteArray::fromBase64(kivsapproval::attachmentContentBase64(attachment).toLatin1()).size();
}

} // namespace

namespace kivsapproval {

// ---- Retention ----

bool applyApprovalMaterialRetention(QSqlDatabase db, const QString &corpId, qint64 tenantId, const QString &requestId,
                                    const QString &decision, qint64 now, QString *err, int *status)
{
    const bool approved = decision == QLatin1String("approved");
    if (requestId.isEmpty()
        || !(approved || decision == QLatin1String("rejected") || decision == QLatin1String("canceled")))
        return kivsFailed(err, status, QStringLiteral("approval_material_retention_bad_decision"), 500);
    if (approved) {
        qint64 days = 365;
        bool hold = false;
        {
            KivsSql q(db,
                      QStringLiteral("SELECT retention_days, legal_hold FROM audit_retention_policy WHERE corp_id=? "
                                     "AND (tenant_id=? OR tenant_id IS NULL) AND category IN ('approval_material','approval','audit') "
                                     "AND severity='*' AND sensitivity_level='*' ORDER BY CASE category WHEN "
                                     "'approval_material' THEN 0 WHEN 'approval' THEN 1 ELSE 2 END, "
                                     "(tenant_id IS NULL), updated_at DESC, id DESC LIMIT 1"),
                      {corpId, tenantId});
            if (!q.ok())
                return kivsFailed(err, status, QStringLiteral("approval_material_retention_policy_failed:%1").arg(q.error()), 500);
            if (q.next()) {
                days = std::max<qint64>(1, q.value(0).toLongLong());
                hold = q.value(1).toLongLong() != 0;
            }
        }
        KivsSql q(db,
                  QStringLiteral("UPDATE approval_material SET legal_hold=CASE WHEN legal_hold=1 OR ?=1 THEN 1 ELSE 0 END, "
                                 "material_expires_at=CASE WHEN legal_hold=1 OR ?=1 THEN NULL ELSE ? END, updated_at=? "
                                 "WHERE tenant_id=? AND request_id=? AND material_kind='attachment'"),
                  {hold ? 1 : 0, hold ? 1 : 0, now + days * kDaySeconds, now, tenantId, requestId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("approval_material_retention_update_failed:%1").arg(q.error()), 500);
    } else {
        KivsSql q(db,
                  QStringLiteral("UPDATE approval_material SET material_expires_at=CASE WHEN legal_hold=1 THEN NULL "
                                 "WHEN material_expires_at IS NULL OR material_expires_at>created_at+? THEN created_at+? "
                                 "ELSE material_expires_at END, updated_at=? "
                                 "WHERE tenant_id=? AND request_id=? AND material_kind='attachment'"),
                  {kRejectedRetentionSeconds, kRejectedRetentionSeconds, now, tenantId, requestId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("approval_material_retention_update_failed:%1").arg(q.error()), 500);
    }
    KivsSql mirror(db,
                   QStringLiteral("UPDATE content_reference SET expires_at=(SELECT m.material_expires_at FROM approval_material m "
                                  "WHERE m.tenant_id=content_reference.tenant_id AND m.material_id=content_reference.reference_key "
                                  "ORDER BY m.id DESC LIMIT 1), updated_at=? WHERE tenant_id=? AND reference_type='approval' "
                                  "AND reference_key IN (SELECT material_id FROM approval_material WHERE tenant_id=? "
                                  "AND request_id=? AND material_kind='attachment')"),
                   {now, tenantId, tenantId, requestId});
    if (!mirror.ok())
        return kivsFailed(err, status, QStringLiteral("approval_material_reference_retention_failed:%1").arg(mirror.error()), 500);
    return true;
}

// ---- Send task release ----

bool activateTaskSend(QSqlDatabase db, const KivsConfig &config, qint64 tenantId, const QString &taskId, qint64 now,
                      QString *err, int *status)
{
    qint64 taskPk = 0;
    QString srcNode, dstNode;
    KivsTaskStage stage = KivsTaskStage::Other;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT id, COALESCE(src_node, ''), COALESCE(dst_node, ''), COALESCE(stage, ''), status "
                                 "FROM task WHERE tenant_id=? AND task_id=? LIMIT 1"),
                  {tenantId, taskId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("send_task_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("send_task_not_found"), 404);
        taskPk = q.value(0).toLongLong();
        srcNode = q.value(1).toString();
        dstNode = q.value(2).toString();
        stage = kivsParseTaskStage(q.value(3).toString());
    }
    {
        QString dbErr;
        if (!KivsTaskApprovalRecords(db).markApproved(taskPk, now, &dbErr))
            return kivsFailed(err, status, QStringLiteral("send_task_approve_failed:%1").arg(dbErr), 500);
    }
    {
        KivsSql q(db, QStringLiteral("SELECT COUNT(*) FROM task_file WHERE task_pk=? AND status!='F'"), {taskPk});
        if (!q.ok() || !q.next())
            return kivsFailed(err, status, QStringLiteral("send_task_file_count_failed:%1").arg(q.ok() ? QString() : q.error()),
                        500);
        // Files still being finalised: the approval is recorded and finalisation moves the task on.
        if (q.value(0).toLongLong() > 0)
            return true;
    }
    KivsTaskStage fileStage = KivsTaskStage::Other;
    {
        KivsSql q(db, QStringLiteral("SELECT stage FROM task_file WHERE task_pk=? ORDER BY id LIMIT 1"), {taskPk});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("send_task_file_stage_failed:%1").arg(q.error()), 500);
        if (q.next())
            fileStage = kivsParseTaskStage(q.value(0).toString());
        else
            fileStage = srcNode == config.nodeId ? KivsTaskStage::Upload : KivsTaskStage::Transfer;
    }
    QString stepErr;
    if (!KivsLifecycleService(db).activateApprovedSendTask(taskPk, config.nodeId, srcNode, dstNode, stage, fileStage,
                                                           now, &stepErr))
        return lifecycleFail(err, status, stepErr);
    if (!KivsContentLifecycle(config, db).markTaskFilesDownloadable(taskPk, now, &stepErr))
        return kivsFailed(err, status, stepErr.isEmpty() ? QStringLiteral("content_mark_downloadable_failed") : stepErr, 500);
    // Archiving follows the release where the tenant's policy asks for it; a failure to queue it is
    // logged and does not undo the release.
    QString archiveErr;
    if (!KivsArchiveService(config, db).enqueueArchiveTask(taskPk, QStringLiteral("approval"), &archiveErr, false))
        qWarning().noquote() << "archive approval trigger failed" << archiveErr;
    return true;
}

} // namespace kivsapproval

using namespace kivsapproval;

// ---- Outcomes ----

namespace {

struct RequestFields {
    QString corpId;
    qint64 tenantId = 0;
    QString approvalType;
    QString targetType;
    QString targetId;
    qint64 requesterUserId = 0;
    QJsonObject payload;
};

RequestFields fieldsOf(const QJsonObject &request)
{
    RequestFields f;
    f.corpId = request.value(QStringLiteral("corpId")).toString();
    f.tenantId = request.value(QStringLiteral("tenantId")).toString().toLongLong();
    f.approvalType = request.value(QStringLiteral("approvalType")).toString();
    f.targetType = request.value(QStringLiteral("targetType")).toString();
    f.targetId = request.value(QStringLiteral("targetId")).toString();
    f.requesterUserId = request.value(QStringLiteral("requesterUserId")).toString().toLongLong();
    f.payload = request.value(QStringLiteral("payload")).toObject();
    return f;
}

bool isSend(const RequestFields &f)
{
    return f.approvalType == QLatin1String("task.send") || f.targetType == QLatin1String("task");
}

bool isExtract(const RequestFields &f)
{
    return f.approvalType == QLatin1String("file.extract") || f.targetType == QLatin1String("file_extract");
}

bool accountCreation(const QJsonObject &payload)
{
    const QString op = kivsReqStringChain(payload, QStringLiteral("operation"), QStringLiteral("action"),
                                          QStringLiteral("create"));
    return op == QLatin1String("create") || op == QLatin1String("user.create");
}

} // namespace

bool KivsApprovalService::finishApproved(const AuthUser &, const QJsonObject &request, QString *err, int *status) const
{
    const RequestFields f = fieldsOf(request);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    KivsLifecycleService lifecycle(m_db);
    QString stepErr;
    if (f.approvalType == QLatin1String("group.create")) {
        if (f.targetId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_workspace_target"), 400);
        if (!lifecycle.activateWorkspace(f.tenantId, f.targetId, now, &stepErr))
            return lifecycleFail(err, status, stepErr);
    }
    if (f.approvalType == QLatin1String("group.member.add")) {
        QString workspaceId = f.targetId;
        if (workspaceId.isEmpty())
            workspaceId = kivsReqStringChain(f.payload, QStringLiteral("groupId"), QStringLiteral("workspaceId"));
        if (workspaceId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_workspace_target"), 400);
        qint64 memberId = jsonUserId(f.payload.value(QStringLiteral("memberUserId")));
        if (memberId < 1)
            memberId = userIdByRef(m_db, f.tenantId, userRefFromPayload(f.payload, QStringLiteral("member")));
        if (memberId < 1)
            memberId = userIdByRef(m_db, f.tenantId,
                                   kivsReqStringChain(f.payload, QStringLiteral("userId"), QStringLiteral("username")));
        if (memberId < 1)
            return kivsFailed(err, status, QStringLiteral("member_user_not_found"), 404);
        {
            KivsSql q(m_db, QStringLiteral("SELECT status FROM project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1"),
                      {f.tenantId, workspaceId});
            if (!q.ok())
                return kivsFailed(err, status, QStringLiteral("workspace_lookup_failed:%1").arg(q.error()), 500);
            if (!q.next())
                return kivsFailed(err, status, QStringLiteral("workspace_not_found"), 404);
            const QString ws = q.value(0).toString();
            if (ws == QLatin1String("closed"))
                return kivsFailed(err, status, QStringLiteral("workspace_closed"), 409);
            if (ws != QLatin1String("active"))
                return kivsFailed(err, status, QStringLiteral("workspace_not_active"), 409);
        }
        QString memberErr;
        if (!KivsWorkspaceRecords(m_db).activateMember(f.corpId, f.tenantId, workspaceId, memberId, now, &memberErr))
            return kivsFailed(err, status, memberErr, 500);
        return true;
    }
    if (isExtract(f)) {
        if (f.targetId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_extract_target"), 400);
        if (!lifecycle.activateFileExtractPolicy(f.tenantId, f.targetId, now, &stepErr))
            return lifecycleFail(err, status, stepErr);
    }
    if (isSend(f)) {
        if (f.targetId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_send_target"), 400);
        if (!activateTaskSend(m_db, m_config, f.tenantId, f.targetId, now, err, status))
            return false;
    }
    if (f.approvalType == QLatin1String("account.user") && accountCreation(f.payload))
        return createUserFromPayload(f.corpId, f.tenantId, f.requesterUserId, f.payload, err, status);
    return true;
}

namespace {

// Rejection and cancellation differ only in the lifecycle transitions they ask for.
struct CloseTransitions {
    bool (KivsLifecycleService::*workspace)(qint64, const QString &, qint64, QString *) const;
    bool (KivsLifecycleService::*task)(qint64, qint64, QString *) const;
    bool (KivsLifecycleService::*extract)(qint64, const QString &, qint64, QString *) const;
};

} // namespace

static bool closeTarget(QSqlDatabase db, const QJsonObject &request, const CloseTransitions &t, QString *err,
                        int *status)
{
    const RequestFields f = fieldsOf(request);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    KivsLifecycleService lifecycle(db);
    QString stepErr;
    if (f.approvalType == QLatin1String("group.create")) {
        if (f.targetId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_workspace_target"), 400);
        if (!(lifecycle.*t.workspace)(f.tenantId, f.targetId, now, &stepErr))
            return lifecycleFail(err, status, stepErr);
        return true;
    }
    if (isSend(f)) {
        if (f.targetId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_send_target"), 400);
        KivsSql q(db, QStringLiteral("SELECT id FROM task WHERE tenant_id=? AND task_id=? LIMIT 1"),
                  {f.tenantId, f.targetId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("send_task_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("send_task_not_found"), 404);
        const qint64 taskPk = q.value(0).toLongLong();
        q.finish();
        if (!(lifecycle.*t.task)(taskPk, now, &stepErr))
            return lifecycleFail(err, status, stepErr);
        return true;
    }
    if (isExtract(f)) {
        if (f.targetId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_extract_target"), 400);
        if (!(lifecycle.*t.extract)(f.tenantId, f.targetId, now, &stepErr))
            return lifecycleFail(err, status, stepErr);
    }
    return true;
}

bool KivsApprovalService::finishRejected(const QJsonObject &request, QString *err, int *status) const
{
    return closeTarget(m_db, request,
                       {&KivsLifecycleService::rejectWorkspace, &KivsLifecycleService::rejectSendTask,
                        &KivsLifecycleService::rejectFileExtractPolicy},
                       err, status);
}

bool KivsApprovalService::finishCanceled(const QJsonObject &request, QString *err, int *status) const
{
    return closeTarget(m_db, request,
                       {&KivsLifecycleService::cancelWorkspace, &KivsLifecycleService::cancelSendTask,
                        &KivsLifecycleService::cancelFileExtractPolicy},
                       err, status);
}

bool KivsApprovalService::createUserFromPayload(const QString &corpId, qint64 tenantId, qint64 requesterUserId,
                                                const QJsonObject &payload, QString *err, int *status) const
{
    QString username = kivsReqString(payload, QStringLiteral("username"));
    if (username.isEmpty())
        username = kivsReqString(payload, QStringLiteral("userId"));
    if (username.isEmpty())
        username = kivsReqString(payload, QStringLiteral("id"));
    const QString email = kivsReqString(payload, QStringLiteral("email"));
    const QString mobile = kivsReqStringChain(payload, QStringLiteral("mobile"), QStringLiteral("phone"));
    QString name = kivsReqStringChain(payload, QStringLiteral("name"), QStringLiteral("displayName"), username);
    const QString role = kivsReqString(payload, QStringLiteral("role"), QStringLiteral("user")) == QLatin1String("admin")
                             ? QStringLiteral("admin")
                             : QStringLiteral("user");
    // The account is made from the password record kept at submission; the clear password was
    // never stored.
    const QJsonObject record = payload.value(QLatin1String(kAccountPasswordRecordKey)).toObject();
    const QByteArray salt = QByteArray::fromBase64(record.value(QStringLiteral("salt")).toString().toLatin1());
    const QByteArray hash = QByteArray::fromBase64(record.value(QStringLiteral("passwordHash")).toString().toLatin1());
    const int iterations = record.value(QStringLiteral("iterations")).toInt();
    const int pepperVersion = record.value(QStringLiteral("pepperVersion")).toInt(1);
    const QString algo = record.value(QStringLiteral("algo")).toString();
    if (username.isEmpty() || salt.isEmpty() || hash.isEmpty() || iterations < 1
        || algo != QLatin1String("pbkdf2_sha256"))
        return kivsFailed(err, status, QStringLiteral("bad_user_payload"), 400);
    // The name rule of direct creation holds for an approved account too: a request filed by any
    // route carries a name nobody checked.
    if (!KivsAuth::isValidNewUsername(username))
        return kivsFailed(err, status, QStringLiteral("bad_username"), 400);
    // An administrator account needs a requester who may still make one directly.
    if (role == QLatin1String("admin")) {
        KivsSql q(m_db, QStringLiteral("SELECT 1 FROM app_user WHERE id=? AND tenant_id=? AND status=0 AND role='admin'"),
                  {requesterUserId, tenantId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("user_insert_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("role_scope_forbidden"), 403);
    }
    KivsAuth auth(m_config, m_db);
    if (!auth.validateSmsUserState(corpId, mobile, 0, err, status))
        return false;
    {
        // Any account of the name in any letter case, a deleted one too: accounts are found by
        // their names, and recipients and access rules take case variants for one person.
        KivsSql dup(m_db, QStringLiteral("SELECT 1 FROM app_user WHERE tenant_id=? AND username=? COLLATE NOCASE LIMIT 1"),
                    {tenantId, username});
        if (!dup.ok())
            return kivsFailed(err, status, QStringLiteral("user_insert_failed:%1").arg(dup.error()), 500);
        if (dup.next())
            return kivsFailed(err, status, QStringLiteral("user_exists"), 409);
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    KivsSql q(m_db,
              QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, email, mobile, password_hash, salt, algo, "
                             "iterations, pepper_version, role, display_name, created_at, updated_at, status) "
                             "VALUES(?,?,?,?,?,?,?,'pbkdf2_sha256',?,?,?,?,?,?,0)"),
              {corpId, tenantId, username, kivsSqlNullIfEmpty(email), kivsSqlNullIfEmpty(mobile), hash, salt, iterations,
               pepperVersion, role, name, now, now});
    if (!q.ok()) {
        const QString text = q.error();
        if (text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return kivsFailed(err, status, QStringLiteral("user_exists"), 409);
        return kivsFailed(err, status, QStringLiteral("user_insert_failed:%1").arg(text), 500);
    }
    const qint64 newId = q.lastInsertId().toLongLong();
    KivsSql prof(m_db,
                 QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, status, created_at, updated_at) "
                                "VALUES(?,?,?,0,?,?)"),
                 {corpId, tenantId, newId, now, now});
    if (!prof.ok())
        return kivsFailed(err, status, QStringLiteral("user_org_profile_sync_failed:%1").arg(prof.error()), 500);
    return true;
}

// ---- Materials of a request ----

QJsonArray KivsApprovalService::originalFilesForApproval(qint64, const QString &approvalType, const QString &,
                                                         const QJsonObject &payload) const
{
    QJsonArray out;
    const QJsonArray files = payload.value(QStringLiteral("files")).toArray();
    if (!files.isEmpty()) {
        for (const QJsonValue &v : files) {
            if (!v.isObject())
                continue;
            QJsonObject entry = v.toObject();
            entry.insert(QStringLiteral("sourceType"), QStringLiteral("task"));
            out.append(entry);
        }
        return out;
    }
    if (approvalType != QLatin1String("file.extract"))
        return out;
    const QJsonArray ids = payload.value(QStringLiteral("fileIds")).toArray();
    const QJsonArray names = payload.value(QStringLiteral("fileNames")).toArray();
    for (qsizetype i = 0; i < std::max(ids.size(), names.size()); ++i) {
        QJsonObject entry{{QStringLiteral("sourceType"), QStringLiteral("library")}};
        if (i < ids.size())
            entry.insert(QStringLiteral("fileId"), ids.at(i).toString());
        if (i < names.size())
            entry.insert(QStringLiteral("name"), names.at(i).toString());
        out.append(entry);
    }
    return out;
}

// ---- Attachment storage ----

QJsonObject KivsApprovalService::approvalMaterialStoragePreflight(const AuthUser &user, const QJsonObject &body,
                                                                  QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    const QString corpId = kivsReqString(body, QStringLiteral("corpId"), user.corpId);
    if (corpId != user.corpId || user.tenantId <= 0 || !kivsIsTenantActor(user)) {
        kivsFailed(err, status, QStringLiteral("tenant_mismatch"), 403);
        return QJsonObject();
    }
    const QString key = kivsReqStringChain(body, QStringLiteral("idempotencyKey"), QStringLiteral("requestId"));
    if (key.isEmpty() || key.size() > 160) {
        kivsFailed(err, status, QStringLiteral("bad_storage_preflight_idempotency_key"), 400);
        return QJsonObject();
    }
    const QJsonArray list = approvalAttachmentsOf(body);
    const QJsonObject payload{{QStringLiteral("approvalAttachments"), list}};
    if (list.isEmpty()) {
        kivsFailed(err, status, QStringLiteral("missing_approval_attachments"), 400);
        return QJsonObject();
    }
    if (list.size() > kMaxAttachments) {
        kivsFailed(err, status, QStringLiteral("approval_attachment_count_exceeded"), 400);
        return QJsonObject();
    }
    qint64 total = 0;
    for (const QJsonValue &v : list) {
        if (!v.isObject()) {
            kivsFailed(err, status, QStringLiteral("bad_approval_attachment"), 400);
            return QJsonObject();
        }
        const QJsonObject a = v.toObject();
        const QString name = approvalAttachmentName(a);
        const qint64 size = declaredSize(a);
        if (name.isEmpty() || size <= 0) {
            kivsFailed(err, status, QStringLiteral("bad_approval_attachment"), 400);
            return QJsonObject();
        }
        if (size > kMaxAttachmentBytes) {
            kivsFailed(err, status, QStringLiteral("approval_attachment_too_large"), 413);
            return QJsonObject();
        }
        if (total + size > kMaxTotalBytes) {
            kivsFailed(err, status, QStringLiteral("approval_attachment_payload_too_large"), 413);
            return QJsonObject();
        }
        total += size;
        if (!kivsPreviewSupport(name, approvalAttachmentMime(a)).supported) {
            kivsFailed(err, status, QStringLiteral("approval_attachment_not_previewable"), 400);
            return QJsonObject();
        }
    }
    const qint64 needed = approvalMaterialStorageBytes(payload);
    const QString fingerprint = approvalAttachmentMetadataFingerprint(payload);
    if (needed <= 0 || fingerprint.isEmpty()) {
        kivsFailed(err, status, QStringLiteral("bad_approval_attachment"), 400);
        return QJsonObject();
    }
    KivsStoragePeakRequest request;
    request.operation = QStringLiteral("approval_attachment");
    request.databaseBytes = needed;
    request.fileCount = static_cast<int>(list.size());
    KivsStorageCapacity capacity(m_config, m_db);
    const KivsStorageReservation reservation =
        capacity.reserve(user.tenantId, corpId, QStringLiteral("approval_attachment"),
                         QStringLiteral("approval_attachment_batch"), fingerprint,
                         QStringLiteral("approval-preflight:%1:%2").arg(key, fingerprint),
                         KivsStoragePeakCalculator::calculate(request), 900);
    if (reservation.reservationId.isEmpty() || reservation.error.isSet()) {
        KivsStorageCapacity::rememberError(reservation.error);
        kivsFailed(err, status,
             reservation.error.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : reservation.error.code,
             507);
        return QJsonObject();
    }
    QJsonObject out = reservation.toJson();
    out.insert(QStringLiteral("storageReservationId"), reservation.reservationId);
    out.insert(QStringLiteral("attachmentBatchId"), fingerprint);
    out.insert(QStringLiteral("requiredBytes"), needed);
    return out;
}

bool KivsApprovalService::reserveApprovalMaterialStorage(const AuthUser &user, const QString &ownerType,
                                                         const QString &ownerKey, const QString &keyPrefix,
                                                         const QJsonObject &payload, QString *reservationId,
                                                         QString *err, int *status) const
{
    if (reservationId)
        reservationId->clear();
    const qint64 needed = approvalMaterialStorageBytes(payload);
    if (needed < 1)
        return true;
    if (ownerType.isEmpty() || ownerKey.isEmpty() || keyPrefix.isEmpty())
        return kivsFailed(err, status, QStringLiteral("storage_metadata_unavailable"), 507);
    KivsStorageCapacity capacity(m_config, m_db);
    QString given;
    for (const char *key : {"approvalStorageReservationId", "storageReservationId"}) {
        const QJsonValue v = payload.value(QLatin1String(key));
        if (v.isString()) {
            given = v.toString().trimmed();
            break;
        }
    }
    if (!given.isEmpty()) {
        KivsStorageError error;
        if (!capacity.validateReservation(given, user.tenantId, approvalAttachmentMetadataFingerprint(payload),
                                          QStringLiteral("database"), needed, &error)) {
            KivsStorageCapacity::rememberError(error);
            return kivsFailed(err, status, error.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : error.code,
                        507);
        }
        if (reservationId)
            *reservationId = given;
        return true;
    }
    const QString contentHash = QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(kivsapproval::approvalAttachmentsOf(payload))
                                     .toJson(QJsonDocument::Compact),
                                 QCryptographicHash::Sha256)
            .toHex());
    KivsStoragePeakRequest request;
    request.operation = QStringLiteral("approval_attachment");
    request.databaseBytes = needed;
    const KivsStorageReservation reservation =
        capacity.reserve(user.tenantId, user.corpId, QStringLiteral("approval_attachment"), ownerType, ownerKey,
                         QStringLiteral("%1:%2").arg(keyPrefix, contentHash),
                         KivsStoragePeakCalculator::calculate(request), 3600);
    if (reservation.reservationId.isEmpty() || reservation.error.isSet()) {
        KivsStorageCapacity::rememberError(reservation.error);
        return kivsFailed(err, status,
                    reservation.error.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable")
                                                     : reservation.error.code,
                    507);
    }
    if (reservationId)
        *reservationId = reservation.reservationId;
    return true;
}
