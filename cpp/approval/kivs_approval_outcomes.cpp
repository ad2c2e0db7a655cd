// What a decided approval request does to what waited for it (a send task, an extract policy, a
// group, a membership, an account) and the retention a decision puts on the request's attachments.
#include "approval/kivs_approval.h"

#include "archive/kivs_archive.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_reference_book.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_sql.h"
#include "identity/kivs_account_policy.h"
#include "identity/kivs_account_store.h"
#include "org/kivs_org_profile.h"
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_task_approval_records.h"
#include "storage/kivs_workspace_records.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>

namespace {

constexpr qint64 kDaySeconds = 86'400;
// Seven days, 7 * 86,400, counted from the creation of the material and not from the decision.
constexpr qint64 kRejectedRetentionSeconds = 604'800;

// Takes the HTTP status from the lifecycle error text, with 500 handed in beside it. The result is
// false in every case, so a failing step can return this call directly.
bool lifecycleFail(QString *err, int *status, const QString &lifecycleErr)
{
    kivsSetErr(err, lifecycleErr);
    kivsSetLifecycleHttpStatus(&lifecycleErr, status, 500);
    return false;
}

} // namespace

namespace kivsapproval {

// ---- Retention ----

bool applyApprovalMaterialRetention(QSqlDatabase db, const QString &corpId, qint64 tenantId, const QString &requestId,
                                    const QString &decision, qint64 now, QString *err, int *status)
{
    // Knows three decisions. Any other word, or an empty request id, ends with 500 before a row is
    // touched. Approval sets a new expiry from the audit policy, while rejection and cancellation
    // can only bring an existing one forward; both then pass the result on to the content
    // references.
    const bool approved = decision == QLatin1String("approved");
    if (requestId.isEmpty()
        || !(approved || decision == QLatin1String("rejected") || decision == QLatin1String("canceled")))
        return kivsFailed(err, status, QStringLiteral("approval_material_retention_bad_decision"), 500);
    if (approved) {
        // These values stand when no policy row matches: 365 days and no hold.
        qint64 days = 365;
        bool hold = false;
        {
            // One row decides. Category ranks first, so a corp-wide 'approval_material' policy
            // beats the tenant's own 'approval' policy. Within a category the tenant's row comes
            // first, because "tenant_id IS NULL" is 0 for it, and then the latest update and the
            // highest id win.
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
                // A stored 0 or negative number becomes one day, so an approval does not set an
                // expiry that has already passed.
                days = std::max<qint64>(1, q.value(0).toLongLong());
                hold = q.value(1).toLongLong() != 0;
            }
        }
        // A hold is only ever added here: a row already held stays held even if the policy has
        // none. A held row gets a NULL expiry. An UPDATE reads the old column values throughout,
        // so the second CASE cannot see the hold set by the first and has to repeat the policy
        // test. Without a hold, 30 days means now + 2,592,000.
        KivsSql q(db,
                  QStringLiteral("UPDATE approval_material SET legal_hold=CASE WHEN legal_hold=1 OR ?=1 THEN 1 ELSE 0 END, "
                                 "material_expires_at=CASE WHEN legal_hold=1 OR ?=1 THEN NULL ELSE ? END, updated_at=? "
                                 "WHERE tenant_id=? AND request_id=? AND material_kind='attachment'"),
                  {hold ? 1 : 0, hold ? 1 : 0, now + days * kDaySeconds, now, tenantId, requestId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("approval_material_retention_update_failed:%1").arg(q.error()), 500);
    } else {
        // Sets the earlier of the present expiry and created_at + 604,800. With created_at 1000,
        // an expiry 30 days out becomes 605,800, while one 3 days out stays. A missing expiry gets
        // the seven-day one, and a held row gets none.
        KivsSql q(db,
                  QStringLiteral("UPDATE approval_material SET material_expires_at=CASE WHEN legal_hold=1 THEN NULL "
                                 "WHEN material_expires_at IS NULL OR material_expires_at>created_at+? THEN created_at+? "
                                 "ELSE material_expires_at END, updated_at=? "
                                 "WHERE tenant_id=? AND request_id=? AND material_kind='attachment'"),
                  {kRejectedRetentionSeconds, kRejectedRetentionSeconds, now, tenantId, requestId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("approval_material_retention_update_failed:%1").arg(q.error()), 500);
    }
    // Has to follow the updates above, since the references are to take over the expiry dates just
    // written to the materials. A negative result means failure.
    QString mirrorErr;
    if (KivsContentReferenceBook::mirrorApprovalReferenceExpiry(db, tenantId, requestId, now, &mirrorErr) < 0)
        return kivsFailed(err, status,
                          QStringLiteral("approval_material_reference_retention_failed:%1").arg(mirrorErr), 500);
    return true;
}

// ---- Send task release ----

bool activateTaskSend(QSqlDatabase db, const KivsConfig &config, qint64 tenantId, const QString &taskId, qint64 now,
                      QString *err, int *status)
{
    // The values are copied out inside a block of their own, so the lookup is closed before the
    // writes below begin. The numeric key found here serves all later steps; the text id is used
    // for this lookup only.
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
        // Recorded before the files are counted, because the early return below relies on the
        // approval already being in place.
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
        // The first file by id speaks for the whole task. A task without file rows gets a stage
        // from its source: Upload when the source is this node, Transfer when it is another.
        KivsSql q(db, QStringLiteral("SELECT stage FROM task_file WHERE task_pk=? ORDER BY id LIMIT 1"), {taskPk});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("send_task_file_stage_failed:%1").arg(q.error()), 500);
        if (q.next())
            fileStage = kivsParseTaskStage(q.value(0).toString());
        else
            fileStage = srcNode == config.nodeId ? KivsTaskStage::Upload : KivsTaskStage::Transfer;
    }
    QString stepErr;
    // The task is activated first and its files are marked downloadable only after that succeeded,
    // so a refused transition does not open the files.
    if (!KivsLifecycleService(db).activateApprovedSendTask(taskPk, config.nodeId, srcNode, dstNode, stage, fileStage,
                                                           now, &stepErr))
        return lifecycleFail(err, status, stepErr);
    if (!KivsContentTaskFiles(config, db).markTaskFilesDownloadable(taskPk, now, &stepErr))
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
    // Text fields that are absent or not strings become empty, and the handlers below test
    // targetId for that before they use it.
    RequestFields f;
    f.corpId = request.value(QStringLiteral("corpId")).toString();
    // Ids are expected as JSON strings. toString() gives an empty string for a JSON number, so
    // "42" is read as 42 but a bare 42 would be read as 0. requesterUserId follows the same rule.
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
    // Either the approval type or the target type is enough, so a request with another approval
    // type whose target is a task is still handled as a send. isExtract works in the same way for
    // extract policies.
    return f.approvalType == QLatin1String("task.send") || f.targetType == QLatin1String("task");
}

bool isExtract(const RequestFields &f)
{
    return f.approvalType == QLatin1String("file.extract") || f.targetType == QLatin1String("file_extract");
}

} // namespace

bool kivsapproval::isAccountCreationPayload(const QJsonObject &payload)
{
    // "create" is passed as the fallback, so a payload that names no operation is taken as the
    // creation of an account.
    const QString op = kivsReqStringChain(payload, QStringLiteral("operation"), QStringLiteral("action"),
                                          QStringLiteral("create"));
    return op == QLatin1String("create") || op == QLatin1String("user.create");
}

bool kivsapproval::accountRequestTextsFit(const QJsonObject &payload)
{
    // Reads name and mobile through the same key pairs as createUserFromPayload, so the texts
    // tested are the ones an account would be made from. The placement texts are looked at only if
    // the account texts fit.
    return KivsAccountStore::shownTextsFit(
               kivsReqStringChain(payload, QStringLiteral("name"), QStringLiteral("displayName")),
               kivsReqString(payload, QStringLiteral("email")),
               kivsReqStringChain(payload, QStringLiteral("mobile"), QStringLiteral("phone")))
        && kivsorg::placementTextsFit(payload);
}

// Goes through the request kinds one after another. Creating a group, an extract and a send do not
// return on success but fall through to the later tests; adding a member and creating an account
// end the method. A request that matches no kind succeeds without changing anything. Steps already
// done are not undone on failure, so the caller's transaction has to cover the whole call.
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
        // The request's target names the group; the payload is consulted only when the target is
        // empty.
        QString workspaceId = f.targetId;
        if (workspaceId.isEmpty())
            workspaceId = kivsReqStringChain(f.payload, QStringLiteral("groupId"), QStringLiteral("workspaceId"));
        if (workspaceId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_workspace_target"), 400);
        // Three attempts in order: the numeric memberUserId, then a reference built from the
        // payload's "member" fields, then userId or username. A later one is tried only while no
        // id of at least 1 has been found, so an explicit member id takes precedence.
        qint64 memberId = jsonUserId(f.payload.value(QStringLiteral("memberUserId")));
        if (memberId < 1)
            memberId = userIdByRef(m_db, f.tenantId, userRefFromPayload(f.payload, QStringLiteral("member")));
        if (memberId < 1)
            memberId = userIdByRef(m_db, f.tenantId,
                                   kivsReqStringChain(f.payload, QStringLiteral("userId"), QStringLiteral("username")));
        if (memberId < 1)
            return kivsFailed(err, status, QStringLiteral("member_user_not_found"), 404);
        {
            // The group may have changed state while the request waited, so its status is read
            // now. Closed and otherwise inactive groups both give 409, but with different codes so
            // that a client can tell them apart.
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
    // Runs as the last step, and its result is the result of the whole decision. The requester's
    // id is passed along because the right to create an administrator is tested against that user.
    if (f.approvalType == QLatin1String("account.user") && isAccountCreationPayload(f.payload))
        return createUserFromPayload(f.corpId, f.tenantId, f.requesterUserId, f.payload, err, status);
    return true;
}

namespace {

// Rejection and cancellation differ only in the lifecycle transitions they ask for.
struct CloseTransitions {
    // workspace and extract have the same signature, so swapping them in an initialiser would
    // still compile; keep the order workspace, task, extract. task differs in taking the numeric
    // row key, which is why closeTarget looks that key up first.
    bool (KivsLifecycleService::*workspace)(qint64, const QString &, qint64, QString *) const;
    bool (KivsLifecycleService::*task)(qint64, qint64, QString *) const;
    bool (KivsLifecycleService::*extract)(qint64, const QString &, qint64, QString *) const;
};

} // namespace

// Handles at most one target per request: the first kind that matches returns. Adding a member and
// creating an account have no branch here, so closing such a request normally succeeds with no
// change to its target.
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
        // The lookup turns the text task id, which is searched within the tenant, into the row key
        // that the transition expects.
        KivsSql q(db, QStringLiteral("SELECT id FROM task WHERE tenant_id=? AND task_id=? LIMIT 1"),
                  {f.tenantId, f.targetId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("send_task_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("send_task_not_found"), 404);
        const qint64 taskPk = q.value(0).toLongLong();
        // q stays in scope until the end of this block, so its statement is ended by hand before
        // the transition writes to the database.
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
    // Passes the reject transitions in the member order of CloseTransitions. finishCanceled is its
    // twin; a new kind of target needs an entry in both.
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

// Makes the account in a fixed order: read the payload, check it, test the role and the phone
// number, look for a duplicate name, insert, then add the placement row. The checks come before
// the first write, so a refused payload leaves nothing behind. Only a failure of the placement can
// leave an account row, which the caller then has to roll back.
bool KivsApprovalService::createUserFromPayload(const QString &corpId, qint64 tenantId, qint64 requesterUserId,
                                                const QJsonObject &payload, QString *err, int *status) const
{
    // The first non-empty key wins: username, then userId, then id.
    QString username = kivsReqString(payload, QStringLiteral("username"));
    if (username.isEmpty())
        username = kivsReqString(payload, QStringLiteral("userId"));
    if (username.isEmpty())
        username = kivsReqString(payload, QStringLiteral("id"));
    const QString email = kivsReqString(payload, QStringLiteral("email"));
    const QString mobile = kivsReqStringChain(payload, QStringLiteral("mobile"), QStringLiteral("phone"));
    // Without a name of its own the account is shown under its username.
    QString name = kivsReqStringChain(payload, QStringLiteral("name"), QStringLiteral("displayName"), username);
    // Exactly "admin" gives an administrator. Any other value, such as "Admin" or "auditor",
    // becomes a plain user and is not refused.
    const QString role = kivsReqString(payload, QStringLiteral("role"), QStringLiteral("user")) == QLatin1String("admin")
                             ? QStringLiteral("admin")
                             : QStringLiteral("user");
    // The account is made from the password record kept at submission; the clear password was
    // never stored.
    const QJsonObject record = payload.value(QLatin1String(kAccountPasswordRecordKey)).toObject();
    const QByteArray salt = QByteArray::fromBase64(record.value(QStringLiteral("salt")).toString().toLatin1());
    const QByteArray hash = QByteArray::fromBase64(record.value(QStringLiteral("passwordHash")).toString().toLatin1());
    // A missing iteration count reads as 0 and fails the check below, whereas a missing pepper
    // version reads as 1 and is accepted.
    const int iterations = record.value(QStringLiteral("iterations")).toInt();
    const int pepperVersion = record.value(QStringLiteral("pepperVersion")).toInt(1);
    const QString algo = record.value(QStringLiteral("algo")).toString();
    // Salt and hash are tested after decoding, so text that decodes to nothing counts as missing.
    // The algorithm must match exactly, because the stored hash is taken over as it is and not
    // computed again.
    if (username.isEmpty() || salt.isEmpty() || hash.isEmpty() || iterations < 1
        || algo != QLatin1String("pbkdf2_sha256"))
        return kivsFailed(err, status, QStringLiteral("bad_user_payload"), 400);
    // The name rule of direct creation holds for an approved account too: a request filed by any
    // route carries a name nobody checked.
    if (!KivsAccountStore::isValidNewUsername(username))
        return kivsFailed(err, status, QStringLiteral("bad_username"), 400);
    // So are the limits of the account's texts.
    if (KivsAccountStore::overlongText(name, email, mobile) != KivsAccountStore::Text::None)
        return kivsFailed(err, status, QStringLiteral("bad_user_payload"), 400);
    // An administrator account needs a requester who may still make one directly.
    if (role == QLatin1String("admin")) {
        // Looks at the requester as of now, not as of submission: someone who has since lost the
        // admin role, or whose status is no longer 0, gets 403. The tenant condition keeps an
        // administrator of another tenant from counting.
        KivsSql q(m_db, QStringLiteral("SELECT 1 FROM app_user WHERE id=? AND tenant_id=? AND status=0 AND role='admin'"),
                  {requesterUserId, tenantId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("user_insert_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("role_scope_forbidden"), 403);
    }
    // Writes its own error and status, so the result can be returned without adding a text.
    if (!KivsAccountPolicy(m_config, m_db).validateSmsUserState(corpId, mobile, 0, err, status))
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
    KivsNewAccount account;
    account.corpId = corpId;
    account.tenantId = tenantId;
    account.username = username;
    account.email = email;
    account.mobile = mobile;
    account.displayName = name;
    // Hash, salt, iteration count and pepper version belong together. A PBKDF2 hash can be
    // reproduced only with the salt and iteration count it was made with, so all of them are taken
    // from the same record.
    account.passwordHash = hash;
    account.salt = salt;
    account.iterations = iterations;
    account.pepperVersion = pepperVersion;
    account.role = role;
    account.createdAt = now;
    QString dbErr;
    const qint64 newId = KivsAccountStore(m_db).insert(account, &dbErr);
    // An id of 0 means that the insert failed. The unique constraint can still refuse a row after
    // the lookup above found no duplicate, and SQLite names UNIQUE in its message, so that case
    // gives the same 409 as the lookup.
    if (newId == 0) {
        if (dbErr.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return kivsFailed(err, status, QStringLiteral("user_exists"), 409);
        return kivsFailed(err, status, QStringLiteral("user_insert_failed:%1").arg(dbErr), 500);
    }
    // Needs newId and therefore follows the insert. A failure here fails the whole approval even
    // though the account row is already written.
    if (!kivsorg::insertBlankPlacement(m_db, corpId, tenantId, newId, now, &dbErr))
        return kivsFailed(err, status, QStringLiteral("user_org_profile_sync_failed:%1").arg(dbErr), 500);
    return true;
}
