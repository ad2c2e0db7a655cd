// The life of an approval request: its submission (with the snapshots of the people it names),
// the send approval of a task whose files are all final, and the decisions that approve level by
// level, reject or withdraw it. Each writes in one approval write transaction, so a request, its
// steps, its events, its materials' retention and its target never disagree.
#include "approval/kivs_approval.h"

#include "approval/kivs_approval_access.h"
#include "approval/kivs_approval_account_filer.h"
#include "approval/kivs_approval_view_service.h"
#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_request_context.h"
#include "base/kivs_task_state.h"
#include "base/kivs_time.h"
#include "db/kivs_db_sql.h"
#include "identity/kivs_auth.h"
#include "storage/kivs_task_approval_records.h"
#include "identity/kivs_password_service.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>

using namespace kivsapproval;

namespace {

// Fails with the status-specific code when a guarded update changed no row.
bool noRowFail(KivsSql &q, QString *err, int *status, const QString &dbCode, const QString &conflictCode)
{
    // Two different outcomes reach this point. A statement that failed is reported as 500 with the
    // database text appended. A statement that ran but matched no row is reported as 409 with the
    // conflict code. When a step was decided by someone else a moment earlier, decideStep changes
    // 0 rows and ends here with "approval_step_not_pending".
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("%1:%2").arg(dbCode, q.error()), 500);
    return kivsFailed(err, status, conflictCode, 409);
}

// A decision's comment is kept on the step and the event and shown to the requester and every
// later approver: written over lines as it may be, it holds no other control character.
bool commentFits(const QString &comment, QString *err, int *status)
{
    if (hasControlCharacterBesidesLineBreaks(comment))
        return kivsFailed(err, status, QStringLiteral("bad_approval_request"), 400);
    return true;
}

// The text must be exactly 64 hexadecimal digits in either case once surrounding blanks are
// trimmed, so an empty or shortened digest is refused. The pattern is static and is built only on
// the first call.
bool isSha256Hex(const QString &text)
{
    static const QRegularExpression kHex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return kHex.match(text.trimmed()).hasMatch();
}

// These keys are removed from an account payload before it is stored. Any key that
// prepareAccountRequest reads a password from has to be listed here as well, or the clear password
// would end up in payload_json.
const char *const kClearPasswordKeys[] = {"passwd", "password", "confirmPassword", "password_hash", "salt"};

// The note every approver reads with a request may run over several lines and holds no other
// control character.
bool approvalNoteFits(const QJsonObject &payload)
{
    return !hasControlCharacterBesidesLineBreaks(
        kivsReqStringChain(payload, QStringLiteral("approvalNote"), QStringLiteral("approval_note")));
}

// An account request is checked as adding the account directly would be, and keeps a password
// record instead of the password.
bool prepareAccountRequest(const KivsConfig &config, QSqlDatabase db, const AuthUser &user, const QString &corpId,
                           QJsonObject *payload, QString *err, int *status)
{
    // The kind of request is judged on the payload as it arrived, before the removals below change
    // it. Only a creation needs a name and a password; other account requests just lose their
    // password keys.
    const bool creation = isAccountCreationPayload(*payload);
    QString password = kivsReqPassword(*payload, QStringLiteral("passwd"));
    // "passwd" wins whenever it is a string or a number, and "password" is read only when it is
    // neither. A payload with an empty "passwd" and a filled "password" therefore does not fall
    // back to the second key.
    if (!payload->value(QStringLiteral("passwd")).isString() && !payload->value(QStringLiteral("passwd")).isDouble())
        password = kivsReqPassword(*payload, QStringLiteral("password"));
    // The password was copied into a local variable above, so the keys can go now. This runs for
    // every account request, not only for creations, so a change request does not store these keys
    // either.
    for (const char *key : kClearPasswordKeys)
        payload->remove(QLatin1String(key));
    // The password record is the server's to write. One that arrives with the payload is dropped
    // here, so the key is present afterwards only when the code below has made the record itself.
    payload->remove(QLatin1String(kAccountPasswordRecordKey));
    if (creation) {
        // Asking for the "admin" role is itself limited to platform and tenant administrators. The
        // check comes before the name and password checks, so other callers get 403 even when the
        // rest of the payload is incomplete.
        if (kivsReqString(*payload, QStringLiteral("role")) == QLatin1String("admin")
            && !kivsIsPlatformActor(config, user) && !kivsIsTenantAdminActor(user))
            return kivsFailed(err, status, QStringLiteral("role_scope_forbidden"), 403);
        // The name may come as "username", "userId" or "id", tried in that order. It is looked up
        // only to prove that one is present: a payload holding just "id" passes, and it is stored
        // without a "username" being added.
        QString username = kivsReqString(*payload, QStringLiteral("username"));
        if (username.isEmpty())
            username = kivsReqString(*payload, QStringLiteral("userId"));
        if (username.isEmpty())
            username = kivsReqString(*payload, QStringLiteral("id"));
        if (username.isEmpty() || password.isEmpty())
            return kivsFailed(err, status, QStringLiteral("bad_user_payload"), 400);
        // prepareNewPassword applies the password rules for the corp and fills the material. On
        // refusal it has already set the code and status, so this method just returns false. Only
        // the record derived from the material enters the payload.
        CredentialPasswordMaterial material;
        if (!KivsPasswordService(config, db).prepareNewPassword(corpId, password, &material, err, status))
            return false;
        payload->insert(QLatin1String(kAccountPasswordRecordKey), material.record());
    }
    return true;
}

} // namespace

KivsApprovalService::KivsApprovalService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// ---- Submission ----

QJsonObject KivsApprovalService::approvalSubmit(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status) const
{
    kivsSetStatus(status, 200);
    QString corpId;
    qint64 tenantId = 0;
    // The corp and tenant used from here on are the ones this check resolves, and every later
    // query is bound to that tenant. Nothing is read from or written to the approval tables before
    // it succeeds.
    if (!KivsApprovalAccess(m_config, m_db).validateCorp(user, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString approvalType = kivsReqStringChain(body, QStringLiteral("approvalType"), QStringLiteral("approval_type"));
    const QString targetType = kivsReqStringChain(body, QStringLiteral("targetType"), QStringLiteral("target_type"));
    // Unlike the two types, the target id is not const, because a member request may leave it out
    // here and have it filled from the payload further down.
    QString targetId = kivsReqStringChain(body, QStringLiteral("targetId"), QStringLiteral("target_id"));
    if (approvalType.isEmpty() || targetType.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_approval_request"), 400);
    // Two body shapes are accepted. With a non-empty "payload" object, that object is the payload;
    // otherwise the whole body is taken, less "corpId". A flat body such as {approvalType,
    // targetId, groupId} therefore keeps its approvalType and targetId inside the stored payload
    // too.
    QJsonObject payload = body.value(QStringLiteral("payload")).toObject();
    if (payload.isEmpty()) {
        payload = body;
        payload.remove(QStringLiteral("corpId"));
    }
    // Only the server's own flows submit inside a transaction they hold: a client cannot ask for
    // a request to be written without the submission's own transaction.
    payload.remove(QStringLiteral("useExistingTransaction"));

    // A decision releases or ends the request's target, so only whoever may ask for that target
    // files a request for it: a group's owner or leader asks for the group or a new member.
    const bool memberAdd = approvalType == QLatin1String("group.member.add");
    // A target waits for one decision at a time: a second open request about it could never be
    // decided or withdrawn once the first one moved the target on.
    const auto openRequestFor = [&](const QString &type, bool *open) {
        // The return value tells whether the lookup worked, and `open` carries the answer. A false
        // return has already set the error, so callers just return an empty object. targetId is
        // captured by reference, so the query uses the id as it stands at the time of the call.
        KivsSql q(m_db,
                  QStringLiteral("SELECT 1 FROM approval_request WHERE tenant_id=? AND approval_type=? AND target_id=? "
                                 "AND status='pending' LIMIT 1"),
                  {tenantId, type, targetId});
        if (!q.ok()) {
            kivsFail(err, status, QStringLiteral("approval_lookup_failed:%1").arg(q.error()), 500);
            return false;
        }
        *open = q.next();
        return true;
    };
    if (memberAdd || approvalType == QLatin1String("group.create")) {
        // A member request may name its group in the payload instead of as the target. After this
        // fallback targetId is the single source for the group, and the payload is rewritten from
        // it below.
        if (memberAdd && targetId.isEmpty())
            targetId = kivsReqStringChain(payload, QStringLiteral("groupId"), QStringLiteral("workspaceId"));
        if (targetId.isEmpty())
            return kivsFail(err, status, QStringLiteral("missing_workspace_target"), 400);
        // A null leader or owner is read as 0, so the comparison with the caller's id below needs
        // no separate null handling.
        KivsSql q(m_db,
                  QStringLiteral("SELECT status, COALESCE(leader_user_id, 0), COALESCE(owner_user_id, 0) FROM "
                                 "project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1"),
                  {tenantId, targetId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("workspace_permission_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, memberAdd ? QStringLiteral("not_found") : QStringLiteral("workspace_not_found"),
                            404);
        const QString ws = q.value(0).toString();
        // The state is checked before the caller's standing in the group, so a request for a
        // closed group gets 409 "workspace_closed" whoever asks. A group still in
        // "pendingApproval" falls under "workspace_not_active", because members can be applied for
        // only once the group is active.
        if (memberAdd && ws != QLatin1String("active"))
            return kivsFail(err, status,
                              ws == QLatin1String("closed") ? QStringLiteral("workspace_closed")
                                                            : QStringLiteral("workspace_not_active"),
                              409);
        // Either position is enough. With leader 5 and owner 9, callers 5 and 9 pass and caller 7
        // gets 403.
        if (user.userId != q.value(1).toLongLong() && user.userId != q.value(2).toLongLong())
            return kivsFail(err, status, QStringLiteral("permission_denied"), 403);
        // The select is finished before further statements run on the same connection: the
        // open-request lookup below and the write transaction that submitRequest begins.
        q.finish();
        if (memberAdd) {
            // The member joins the group the request names as its target, and the approver is
            // shown that group: the payload cannot name another.
            payload.insert(QStringLiteral("groupId"), targetId);
            payload.remove(QStringLiteral("workspaceId"));
        } else {
            // Only a group still waiting for its approval is applied for, once.
            bool open = false;
            if (!openRequestFor(QStringLiteral("group.create"), &open))
                return QJsonObject();
            // Both reasons share one code: the group has already left "pendingApproval", or an
            // undecided request for it exists. The lookup ran first, so a database failure is
            // reported as such and not as a conflict.
            if (ws != QLatin1String("pendingApproval") || open)
                return kivsFail(err, status, QStringLiteral("state_conflict"), 409);
        }
    }
    // A library share link files its own request when it is created and is linked to it; a
    // request filed here for a link is its creator's, for a link that has none, so no one else can
    // end it and no second request with approvers of the requester's choosing can release it.
    if (approvalType == QLatin1String("file.extract") || targetType == QLatin1String("file_extract")) {
        // Only library links are found here, because task_id must be '__library__'. A policy that
        // belongs to an ordinary task is answered with "policy_not_found". A null request id reads
        // as an empty string, which means the link has no request yet.
        KivsSql q(m_db,
                  QStringLiteral("SELECT COALESCE(created_by, 0), COALESCE(approval_request_id, '') FROM "
                                 "file_outbound_policy WHERE tenant_id=? AND policy_id=? AND task_id='__library__' "
                                 "LIMIT 1"),
                  {tenantId, targetId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("extract_policy_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("policy_not_found"), 404);
        // Both conditions must hold: the caller created the link, and no request is linked to it.
        // The creator of a link that already has its request is refused with 403 as well.
        if (q.value(0).toLongLong() != user.userId || !q.value(1).toString().isEmpty())
            return kivsFail(err, status, QStringLiteral("permission_denied"), 403);
        q.finish();
        bool open = false;
        if (!openRequestFor(QStringLiteral("file.extract"), &open))
            return QJsonObject();
        if (open)
            return kivsFail(err, status, QStringLiteral("state_conflict"), 409);
    }

    // Either the type or the target type is enough to take this branch. The payload gathered above
    // is not used here: the request is built from the task row, its files and its recipients, so
    // what the client sent about them has no effect.
    if (approvalType == QLatin1String("task.send") || targetType == QLatin1String("task")) {
        if (targetId.isEmpty())
            return kivsFail(err, status, QStringLiteral("missing_send_target"), 400);
        // The caller names the task by its task_id, while the send approval works on the primary
        // key. The translation is bound to the tenant, so a task of another tenant is reported as
        // not found.
        qint64 taskPk = 0;
        {
            KivsSql q(m_db, QStringLiteral("SELECT id FROM task WHERE tenant_id=? AND task_id=? LIMIT 1"), {tenantId, targetId});
            if (!q.ok())
                return kivsFail(err, status, QStringLiteral("send_task_lookup_failed:%1").arg(q.error()), 500);
            if (!q.next())
                return kivsFail(err, status, QStringLiteral("send_task_not_found"), 404);
            taskPk = q.value(0).toLongLong();
        }
        QString requestId;
        // This call manages its own write transactions and may return a request that already
        // exists. Submitting the same task twice while its request is pending gives the same
        // request id both times.
        if (!ensureFinalizedTaskSendApproval(taskPk, &requestId, err, status))
            return QJsonObject();
        return KivsApprovalViewService(m_config, m_db)
            .requestRow(user, tenantId, corpId, requestId, err, status, false);
    }

    // prepareAccountRequest changes the payload in place, so it must run before the payload is
    // handed on: submitRequest stores what it is given.
    const bool accountRequest = approvalType == QLatin1String("account.user");
    if (accountRequest && !prepareAccountRequest(m_config, m_db, user, corpId, &payload, err, status))
        return QJsonObject();
    // What the request shows, a new account's texts and the note every approver reads, judged by
    // submitRequest after every other refusal of the submission (the workflow plan's included),
    // so that those keep their codes.
    const ApprovalPayloadCheck textsFit = [accountRequest](const QJsonObject &filed, QString *e, int *s) {
        // The check receives the payload as submitRequest has completed it, not as the client sent
        // it. Account texts come first, so a creation with both a bad text and a bad note is
        // answered with "bad_user_payload".
        if (accountRequest && isAccountCreationPayload(filed) && !accountRequestTextsFit(filed))
            return kivsFailed(e, s, QStringLiteral("bad_user_payload"), 400);
        if (!approvalNoteFits(filed))
            return kivsFailed(e, s, QStringLiteral("bad_approval_request"), 400);
        return true;
    };
    return submitRequest(user, corpId, tenantId, {approvalType, targetType, targetId}, payload, false, err, status,
                         textsFit);
}

// Files one request in the order snapshots, workflow plan, request row, steps, event and text
// check. An empty object means refusal, with the code and status set by whatever failed. With
// useExistingTransaction the caller owns the transaction: nothing is begun, rolled back or
// committed here, so the caller has to roll back when it gets an empty object.
QJsonObject KivsApprovalService::submitRequest(const AuthUser &user, const QString &corpId, qint64 tenantId,
                                               const ApprovalTarget &target, const QJsonObject &givenPayload,
                                               bool useExistingTransaction, QString *err, int *status,
                                               const ApprovalPayloadCheck &textsFit) const
{
    const QString &approvalType = target.approvalType;
    const QString &targetType = target.targetType;
    const QString &targetId = target.targetId;
    kivsSetStatus(status, 200);
    // The id is made before anything is written because the request row, its steps, its event and
    // the final view all refer to it.
    const QString requestId = makeTaskId();
    if (!useExistingTransaction && !beginApprovalWriteTransaction(m_db, QStringLiteral("approval_tx_begin_failed"), err, status))
        return QJsonObject();
    // The helper that failed has already set the code and status, so abort only undoes the writes,
    // and only when this method began the transaction. abortWith is for failures found in this
    // method and sets the code first.
    auto abort = [&]() {
        if (!useExistingTransaction)
            rollbackApprovalWriteTransaction(m_db);
        return QJsonObject();
    };
    auto abortWith = [&](const QString &code, int httpStatus) {
        kivsFailed(err, status, code, httpStatus);
        return abort();
    };
    QJsonObject payload = givenPayload;
    if (approvalType == QLatin1String("group.create")) {
        // The target is checked again because this method can be reached without approvalSubmit,
        // whose own checks then have not run.
        if (targetId.isEmpty())
            return abortWith(QStringLiteral("missing_workspace_target"), 400);
        QJsonObject enriched = payload;
        qint64 owner = 0, leader = 0;
        {
            // The group is read inside the write transaction that also stores the request, so what
            // the approver is shown matches the group at the time of filing. The values are
            // inserted over any of the same name in the given payload, so a name or description
            // sent by the client does not survive.
            KivsSql q(m_db,
                      QStringLiteral("SELECT COALESCE(owner_user_id, 0), COALESCE(leader_user_id, 0), COALESCE(name, ''), "
                                     "COALESCE(description, '') FROM project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1"),
                      {tenantId, targetId});
            if (!q.ok())
                return abortWith(QStringLiteral("approval_group_snapshot_workspace_failed:%1").arg(q.error()), 500);
            if (!q.next())
                return abortWith(QStringLiteral("workspace_not_found"), 404);
            owner = q.value(0).toLongLong();
            leader = q.value(1).toLongLong();
            // A group without a leader is shown with its owner in that place: owner 12 and leader
            // 0 give leader 12. The payload then has both sets of person fields filled.
            if (leader < 1)
                leader = owner;
            enriched.insert(QStringLiteral("groupId"), targetId);
            enriched.insert(QStringLiteral("name"), q.value(2).toString());
            enriched.insert(QStringLiteral("description"), q.value(3).toString());
        }
        QJsonObject summary;
        if (!userSummaryAtSubmission(m_db, tenantId, owner, &summary, err, status))
            return abort();
        appendUserSnapshotFields(&enriched, QStringLiteral("owner"), summary);
        if (!userSummaryAtSubmission(m_db, tenantId, leader, &summary, err, status))
            return abort();
        appendUserSnapshotFields(&enriched, QStringLiteral("leader"), summary);
        // The rows are collected first and the people looked up afterwards, so the member select
        // is closed before userSummaryAtSubmission runs its own queries on the connection.
        QList<QPair<qint64, QString>> memberRows;
        {
            // Pending members count as well as active ones, since a group waiting for approval can
            // have members who are not active yet. Leaders sort first and the rest follow by row
            // id, which fixes the order of all the lists built below.
            KivsSql q(m_db,
                      QStringLiteral("SELECT user_id, COALESCE(member_role, 'member') FROM project_workspace_member WHERE "
                                     "tenant_id=? AND workspace_id=? AND status IN ('pending','active') ORDER BY "
                                     "CASE WHEN COALESCE(member_role, 'member')='leader' THEN 0 ELSE 1 END, id"),
                      {tenantId, targetId});
            if (!q.ok())
                return abortWith(QStringLiteral("approval_group_snapshot_members_failed:%1").arg(q.error()), 500);
            while (q.next())
                memberRows.append({q.value(0).toLongLong(), q.value(1).toString()});
        }
        // The four plain lists and the member objects run in parallel: index 2 in each of them is
        // the same person. Every loop pass appends to all five, and one failed lookup aborts the
        // whole submission, so they cannot differ in length.
        QJsonArray ids, usernames, names, texts, members;
        for (const auto &row : std::as_const(memberRows)) {
            if (!userSummaryAtSubmission(m_db, tenantId, row.first, &summary, err, status))
                return abort();
            QJsonObject member;
            appendMemberSnapshotFields(&member, summary, row.second);
            ids.append(summary.value(QStringLiteral("userId")));
            usernames.append(summary.value(QStringLiteral("username")));
            names.append(summary.value(QStringLiteral("name")));
            texts.append(summary.value(QStringLiteral("displayText")));
            members.append(member);
        }
        enriched.insert(QStringLiteral("memberUserIds"), ids);
        enriched.insert(QStringLiteral("memberUsernames"), usernames);
        enriched.insert(QStringLiteral("memberNames"), names);
        enriched.insert(QStringLiteral("memberDisplayTexts"), texts);
        enriched.insert(QStringLiteral("members"), members);
        payload = enriched;
    } else if (approvalType == QLatin1String("group.member.add")) {
        // The member snapshot is written into the payload in place. It has to come before the
        // workflow plan, which is resolved from the completed payload.
        if (!snapshotGroupMemberAddPayload(m_db, tenantId, &payload, err, status))
            return abort();
    }
    ApprovalActorIdentity requester;
    // The requester's name, department and title are copied into the request row as they are at
    // submission. Later changes to the user leave these columns as they were written.
    if (!approvalUserSnapshotById(m_db, tenantId, user.userId, user.username, &requester, err, status))
        return abort();
    ApprovalWorkflowPlan plan;
    // The plan is resolved from the completed payload, after the group snapshots were added. It
    // supplies the scenario, the policy snapshot and the levels the steps are made from, so
    // nothing is inserted until it succeeds.
    if (!resolveApprovalWorkflowPlan(m_db, {corpId, tenantId, user.userId}, approvalType, payload, &plan, err, status))
        return abort();
    // The scenario can be added only now that the plan is known. It is kept twice, in the payload
    // and in its own column, and both come from this one plan.
    payload.insert(QStringLiteral("approvalScenario"), plan.scenario);
    const qint64 now = kivsNowSecs();
    {
        KivsSql q(m_db,
                  QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, "
                                 "target_id, requester_user_id, requester_username_snapshot, requester_name_snapshot, "
                                 "requester_display_snapshot, requester_department_snapshot, requester_title_snapshot, "
                                 "requester_organization_info_source, approval_scenario, policy_snapshot_json, status, "
                                 "payload_json, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,'snapshot',?,?,"
                                 "'pending',?,?,?)"),
                  {corpId, tenantId, requestId, approvalType, targetType, kivsSqlNullIfEmpty(targetId), user.userId,
                   kivsSqlNullIfEmpty(requester.username), kivsSqlNullIfEmpty(requester.name),
                   kivsSqlNullIfEmpty(requester.displayText), kivsSqlNullIfEmpty(requester.department),
                   kivsSqlNullIfEmpty(requester.title), plan.scenario, jsonCompact(plan.policySnapshot),
                   jsonCompact(payload), now, now});
        if (!q.ok()) {
            // A duplicate is recognised by the word UNIQUE in the database's error text, in any
            // letter case, and becomes 409 "approval_exists". Any other insert failure is a 500
            // that carries the text.
            const QString text = q.error();
            if (text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
                return abortWith(QStringLiteral("approval_exists"), 409);
            return abortWith(QStringLiteral("approval_insert_failed:%1").arg(text), 500);
        }
    }
    // The steps refer to the request by its id, so they follow the row. Both writes belong to the
    // same transaction: a failure here or in the event also removes the row just inserted.
    if (!createSteps(tenantId, requestId, plan.levels, err, status))
        return abort();
    if (!writeEvent(requestId, QStringLiteral("submitted"), user.userId, QString(), err, status))
        return abort();
    // The submitter's judgement of the texts, last: after every refusal above and the writes,
    // which the abort undoes.
    if (textsFit && !textsFit(payload, err, status))
        return abort();
    if (!useExistingTransaction
        && !commitApprovalWriteTransaction(m_db, QStringLiteral("approval_tx_commit_failed"), err, status))
        return QJsonObject();
    return KivsApprovalViewService(m_config, m_db).requestRow(user, tenantId, corpId, requestId, err, status, false);
}

// ---- Send approval of a finished task ----

namespace {

// The task row a send approval is made from.
struct SendTaskRow {
    qint64 taskPk = 0;
    QString corpId, taskId, displayNo, dstUser, dstType, dstAddress, subject, level, filingId, payloadText;
    // linkedId is the request the task pointed to when the row was loaded. linkSendTask hands it
    // back as the expected value, which is how a link changed in the meantime is noticed.
    QString approvalStatus, linkedId;
    KivsTaskStatus taskStatus = KivsTaskStatus::Other;
    qint64 tenantId = 0;
    qint64 creator = 0;
    // Taken from cancelled_at being set, apart from the task status. sendTaskSubmittable treats
    // either sign as a cancelled task.
    bool cancelled = false;
    int pendingDays = 7;
};

// Nulls get working defaults in the query. A null approval_status reads as 'approved', so such a
// task needs no approval; an empty or null dst_type reads as 'user'; a null number of pending days
// reads as 7.
bool loadSendTask(QSqlDatabase db, qint64 taskPk, SendTaskRow *t, QString *err, int *status)
{
    KivsSql q(db,
              QStringLiteral("SELECT corp_id, tenant_id, task_id, COALESCE(display_no, ''), COALESCE(creator_user_id, 0), "
                             "COALESCE(dst_user, ''), COALESCE(NULLIF(dst_type, ''), 'user'), COALESCE(dst_address, ''), "
                             "COALESCE(subject, ''), COALESCE(approval_level, ''), COALESCE(filing_id, ''), "
                             "COALESCE(approval_payload_json, ''), COALESCE(approval_status, 'approved'), "
                             "COALESCE(approval_request_id, ''), COALESCE(status, ''), cancelled_at, "
                             "COALESCE(pending_approval_file_days, 7) FROM task WHERE id=? LIMIT 1"),
              {taskPk});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("send_task_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("send_task_not_found"), 404);
    t->taskPk = taskPk;
    t->corpId = q.value(0).toString();
    t->tenantId = q.value(1).toLongLong();
    t->taskId = q.value(2).toString();
    t->displayNo = q.value(3).toString();
    t->creator = q.value(4).toLongLong();
    t->dstUser = q.value(5).toString();
    t->dstType = q.value(6).toString();
    t->dstAddress = q.value(7).toString();
    t->subject = q.value(8).toString();
    t->level = q.value(9).toString();
    t->filingId = q.value(10).toString();
    t->payloadText = q.value(11).toString();
    t->approvalStatus = q.value(12).toString();
    t->linkedId = q.value(13).toString();
    t->taskStatus = kivsParseTaskStatus(q.value(14).toString());
    t->cancelled = !q.value(15).isNull();
    // The number of days is kept within 1 to 30 whatever the row holds: 0 becomes 1, 90 becomes 30
    // and 7 stays 7. The expiry times computed from it therefore always lie after their start.
    t->pendingDays = std::clamp(q.value(16).toInt(), 1, 30);
    return true;
}

// The task's approval materials not yet filed under a request go to `requestId`.
bool linkSendMaterials(QSqlDatabase db, const SendTaskRow &t, const QString &requestId, qint64 now, QString *err,
                       int *status)
{
    // Only materials without a request are taken, so one already filed under another request stays
    // there. Changing no row is normal, since a task need not have materials, and for that reason
    // the row count is not checked.
    KivsSql q(db,
              QStringLiteral("UPDATE approval_material SET request_id=?, updated_at=? WHERE tenant_id=? AND "
                             "target_type='task' AND target_id=? AND COALESCE(request_id, '')=''"),
              {requestId, now, t.tenantId, t.taskId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_material_link_failed:%1").arg(q.error()), 500);
    return true;
}

// Whether a new send request may be filed for the task: an approval level, an open task whose
// files are all final, waiting for its approval.
bool sendTaskSubmittable(QSqlDatabase db, const SendTaskRow &t, QString *err, int *status)
{
    // The order of the checks decides the code. A task without an approval level gets
    // "send_task_approval_not_required" even when it is also cancelled, because this test comes
    // before the state tests.
    if (t.level.isEmpty() || t.level == QLatin1String("none") || t.approvalStatus == QLatin1String("approved"))
        return kivsFailed(err, status, QStringLiteral("send_task_approval_not_required"), 409);
    if (t.taskStatus == KivsTaskStatus::Cancelled || t.cancelled || t.approvalStatus == QLatin1String("rejected"))
        return kivsFailed(err, status, QStringLiteral("state_conflict"), 409);
    {
        // Any file of the task whose status is not 'F' blocks the submission. With three files of
        // which two are at 'F', the count is 1 and the answer is 409.
        KivsSql q(db, QStringLiteral("SELECT COUNT(*) FROM task_file WHERE task_pk=? AND status!='F'"), {t.taskPk});
        // A COUNT query returns one row, so a missing row is treated as a failed read. In that
        // case there is no database text to append, and the part after the colon stays empty.
        if (!q.ok() || !q.next())
            return kivsFailed(err, status, QStringLiteral("send_task_file_count_failed:%1").arg(q.ok() ? QString() : q.error()),
                        500);
        if (q.value(0).toLongLong() > 0)
            return kivsFailed(err, status, QStringLiteral("send_task_files_not_finalized"), 409);
    }
    // Only the two waiting states go on. Any other approval status that was not caught above ends
    // as a conflict rather than being taken as waiting.
    if (t.approvalStatus != QLatin1String("awaiting_files") && t.approvalStatus != QLatin1String("pending"))
        return kivsFailed(err, status, QStringLiteral("state_conflict"), 409);
    return true;
}

// The request's payload: the task's stored approval payload (or one made from the task row), its
// files with their digests and its recipients.
bool sendRequestPayload(QSqlDatabase db, const SendTaskRow &t, QJsonObject *payloadOut, QString *err, int *status)
{
    const qint64 taskPk = t.taskPk;
    const qint64 tenantId = t.tenantId;
    const QString &taskId = t.taskId;
    const QString &displayNo = t.displayNo;
    const QString &dstUser = t.dstUser;
    const QString &dstType = t.dstType;
    const QString &dstAddress = t.dstAddress;
    const QString &subject = t.subject;
    const QString &level = t.level;
    const QString &filingId = t.filingId;
    const QString &payloadText = t.payloadText;
    // This is a reference to the caller's object, so the payload is built in place. After a false
    // return it may be half filled, and the caller must not store it.
    QJsonObject &payload = *payloadOut;
    QJsonArray files;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT file_id, COALESCE(name, ''), COALESCE(size, 0), COALESCE(sha256_server, ''), "
                                 "COALESCE(sha256_client, ''), COALESCE(hash_scheme, '') FROM task_file WHERE task_pk=? "
                                 "ORDER BY id"),
                  {taskPk});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("send_task_file_payload_failed:%1").arg(q.error()), 500);
        while (q.next()) {
            // The digest computed by the server is preferred, and the client's is used only when
            // the server's is blank. A server digest that is present but malformed is not
            // replaced: the request is refused with 409, as it is when both are missing. One such
            // file stops the whole request.
            QString sha = q.value(3).toString().trimmed();
            if (sha.isEmpty())
                sha = q.value(4).toString().trimmed();
            if (!isSha256Hex(sha))
                return kivsFailed(err, status, QStringLiteral("send_task_file_hash_missing"), 409);
            files.append(QJsonObject{{QStringLiteral("fileId"), q.value(0).toString()},
                                     {QStringLiteral("name"), q.value(1).toString()},
                                     {QStringLiteral("size"), q.value(2).toLongLong()},
                                     {QStringLiteral("sha256"), sha},
                                     {QStringLiteral("hashScheme"), q.value(5).toString()}});
        }
    }
    // The payload stored with the task is used when it holds anything. When it yields an empty
    // object, a basic one is made from the columns of the task row, with the filing id added only
    // if there is one.
    payload = parseObject(payloadText);
    if (payload.isEmpty()) {
        payload = QJsonObject{{QStringLiteral("operation"), QStringLiteral("send.create")},
                              {QStringLiteral("approvalLevel"), level},
                              {QStringLiteral("dst"), dstUser},
                              {QStringLiteral("dstType"), dstType},
                              {QStringLiteral("dstAddress"), dstAddress},
                              {QStringLiteral("subject"), subject},
                              {QStringLiteral("taskId"), taskId},
                              {QStringLiteral("displayNo"), displayNo}};
        if (!filingId.isEmpty())
            payload.insert(QStringLiteral("filingId"), filingId);
    }
    // The file list is always the one just read from task_file. It replaces any list in the stored
    // payload, so the approver sees the final files and digests.
    payload.insert(QStringLiteral("files"), files);
    // An empty recipient list is a valid answer, so a failed read is recognised only by the error
    // text. It has to be tested before the list is looked at.
    QString recipientErr;
    const QJsonArray recipients = taskRecipientsForApproval(db, taskPk, tenantId, &recipientErr);
    if (!recipientErr.isEmpty())
        return kivsFailed(err, status, recipientErr, 500);
    // There are three cases. Recipient rows of the task win over everything else. Without them a
    // non-empty list in the stored payload is left as it is. Without either, one recipient with
    // ordinal 0 is made from the task row, showing the address if there is one and the user
    // otherwise.
    if (!recipients.isEmpty()) {
        payload.insert(QStringLiteral("recipients"), recipients);
        payload.insert(QStringLiteral("dstDisplayText"), recipientSummaryText(recipients));
    } else if (payload.value(QStringLiteral("recipients")).toArray().isEmpty()) {
        const QJsonArray single{QJsonObject{{QStringLiteral("dst"), dstUser},
                                            {QStringLiteral("username"), dstUser},
                                            {QStringLiteral("dstUser"), dstUser},
                                            {QStringLiteral("dstType"), dstType},
                                            {QStringLiteral("dstAddress"), dstAddress},
                                            {QStringLiteral("displayText"), dstAddress.isEmpty() ? dstUser : dstAddress},
                                            {QStringLiteral("ordinal"), 0}}};
        payload.insert(QStringLiteral("recipients"), single);
        payload.insert(QStringLiteral("dstDisplayText"), recipientSummaryText(single));
    }

    return true;
}

// Links the task to its new request while it is still open and unlinked (or linked to the request
// read before): of racing submissions exactly one commits.
bool linkSendTask(QSqlDatabase db, const SendTaskRow &t, const QString &requestId, bool pending, qint64 now,
                  QString *err, int *status)
{
    bool linked = false;
    QString dbErr;
    // t.linkedId is the link seen when the task was loaded, and the new request is linked against
    // it. The last time is the expiry, in seconds: with 7 pending days it is now + 604800. The LL
    // suffix keeps the multiplication in 64 bits.
    if (!KivsTaskApprovalRecords(db).linkRequest(t.taskPk, requestId, t.linkedId, pending, now,
                                                 now + t.pendingDays * 86400LL, &linked, &dbErr))
        return kivsFailed(err, status, QStringLiteral("approval_task_link_failed:%1").arg(dbErr), 500);
    // The statement succeeded but linked nothing, so the task changed after it was loaded. The 409
    // makes the caller roll back, which also removes the request it had just inserted.
    return linked || kivsFailed(err, status, QStringLiteral("approval_task_link_missing"), 409);
}

bool insertSendRequest(QSqlDatabase db, const SendTaskRow &t, const QString &requestId,
                       const ApprovalActorIdentity &requester, const ApprovalWorkflowPlan &plan,
                       const QJsonObject &payload, qint64 now, QString *err, int *status)
{
    // A plan without levels has nobody to ask, so the row is stored as "approved" from the start.
    // ensureFinalizedTaskSendApproval makes the same test and releases the task in the same
    // transaction.
    const bool exempt = plan.levels.isEmpty();
    KivsSql q(db,
              QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, "
                             "target_id, requester_user_id, requester_username_snapshot, requester_name_snapshot, "
                             "requester_display_snapshot, requester_department_snapshot, requester_title_snapshot, "
                             "requester_organization_info_source, approval_scenario, policy_snapshot_json, status, "
                             "payload_json, created_at, updated_at) VALUES(?,?,?,'task.send','task',?,?,?,?,?,?,?,"
                             "'snapshot',?,?,?,?,?,?)"),
              {t.corpId, t.tenantId, requestId, t.taskId, t.creator, kivsSqlNullIfEmpty(requester.username),
               kivsSqlNullIfEmpty(requester.name), kivsSqlNullIfEmpty(requester.displayText),
               kivsSqlNullIfEmpty(requester.department), kivsSqlNullIfEmpty(requester.title), plan.scenario,
               jsonCompact(plan.policySnapshot), exempt ? QStringLiteral("approved") : QStringLiteral("pending"),
               jsonCompact(payload), now, now});
    // Failures are classified as in submitRequest: a unique conflict becomes 409 "approval_exists"
    // and anything else 500 with the database text.
    if (q.ok())
        return true;
    const QString text = q.error();
    return kivsFailed(err, status,
                      text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive)
                          ? QStringLiteral("approval_exists")
                          : QStringLiteral("approval_insert_failed:%1").arg(text),
                      text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive) ? 409 : 500);
}

} // namespace

// The request the task is already linked to, when it is still pending: its retention snapshot is
// taken, and steps it lost are made again in place. `handled` tells whether it settled the call.
static bool resumeLinkedSendRequest(const KivsApprovalService &service, QSqlDatabase db, const SendTaskRow &t,
                                    QString *requestIdOut, bool *handled, QString *err, int *status)
{
    *handled = false;
    // A return of true with `handled` still false means that there is nothing to resume and the
    // caller should go on to file a new request. A return of false is a failure, with the error
    // set.
    if (t.linkedId.isEmpty())
        return true;
    const qint64 tenantId = t.tenantId;
    const QString &linkedId = t.linkedId;
    QString requestPayload;
    qint64 createdAt = 0;
    qint64 openSteps = 0;
    {
        // Only a linked request that is still pending is resumed. One that was decided or
        // withdrawn gives no row, so the call falls through to the checks for a new request. The
        // inner count covers 'pending' and 'waiting' steps, and 0 means that nobody could decide
        // the request any more.
        KivsSql q(db,
                  QStringLiteral("SELECT COALESCE(r.payload_json, ''), r.created_at, (SELECT COUNT(*) FROM approval_step s "
                                 "WHERE s.request_id=r.request_id AND s.status IN ('pending','waiting')) FROM "
                                 "approval_request r WHERE r.tenant_id=? AND r.request_id=? AND r.status='pending' LIMIT 1"),
                  {tenantId, linkedId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("approval_link_check_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return true;
        requestPayload = q.value(0).toString();
        createdAt = q.value(1).toLongLong();
        openSteps = q.value(2).toLongLong();
    }
    *handled = true;
    {
        QString dbErr;
        // The times count from the creation of the request, not from this call, so repeated calls
        // do not extend the period. With createdAt 1000000 and 7 days the end is 1604800 each
        // time.
        if (!KivsTaskApprovalRecords(db).keepSubmissionTimes(t.taskPk, createdAt, createdAt + t.pendingDays * 86400LL,
                                                             &dbErr))
            return kivsFailed(err, status, QStringLiteral("approval_retention_snapshot_failed:%1").arg(dbErr), 500);
    }
    // The request is intact, so only materials added since it was filed are attached to it. No new
    // steps, events or transaction are needed.
    if (openSteps > 0) {
        if (!linkSendMaterials(db, t, linkedId, kivsNowSecs(), err, status))
            return false;
        if (requestIdOut)
            *requestIdOut = linkedId;
        return true;
    }
    // A pending request that lost its open steps gets new ones in place.
    if (!beginApprovalWriteTransaction(db, QStringLiteral("approval_repair_tx_begin_failed"), err, status))
        return false;
    // The payload stored with the request is preferred, because it is what was submitted. The
    // task's own payload stands in only when that one is empty.
    QJsonObject payload = parseObject(requestPayload);
    if (payload.isEmpty())
        payload = parseObject(t.payloadText);
    ApprovalWorkflowPlan plan;
    // The plan is resolved for the task's creator, who is the requester, and not for whoever
    // triggered this call. The steps are made only if the plan succeeded. Either failure has set
    // the error, so a rollback is all that is left to do.
    if (!resolveApprovalWorkflowPlan(db, {t.corpId, tenantId, t.creator}, QStringLiteral("task.send"), payload,
                                     &plan, err, status)
        || !service.createSteps(tenantId, linkedId, plan.levels, err, status)) {
        rollbackApprovalWriteTransaction(db);
        return false;
    }
    // The new steps come from a plan resolved just now, which may differ from the one at
    // submission. The scenario and policy snapshot are replaced in the same transaction so that
    // they describe the steps that exist.
    KivsSql q(db,
              QStringLiteral("UPDATE approval_request SET approval_scenario=?, policy_snapshot_json=? WHERE "
                             "tenant_id=? AND request_id=?"),
              {plan.scenario, jsonCompact(plan.policySnapshot), tenantId, linkedId});
    if (!q.ok()) {
        rollbackApprovalWriteTransaction(db);
        return kivsFailed(err, status, QStringLiteral("approval_repair_snapshot_failed:%1").arg(q.error()), 500);
    }
    if (!commitApprovalWriteTransaction(db, QStringLiteral("approval_repair_tx_commit_failed"), err, status))
        return false;
    if (requestIdOut)
        *requestIdOut = linkedId;
    return true;
}

// Makes sure that a task whose files are final has its send request. It first resumes a pending
// linked request, and otherwise checks the task, builds the payload and files a new one. Calling
// it again while the request is pending returns the same id, and requestIdOut may be null.
bool KivsApprovalService::ensureFinalizedTaskSendApproval(qint64 taskPk, QString *requestIdOut, QString *err,
                                                          int *status) const
{
    kivsSetStatus(status, 200);
    SendTaskRow t;
    if (!loadSendTask(m_db, taskPk, &t, err, status))
        return false;
    bool handled = false;
    const bool resumed = resumeLinkedSendRequest(*this, m_db, t, requestIdOut, &handled, err, status);
    // One return serves two cases: on failure `resumed` is false, and when the linked request
    // settled the call it is true. Only an unhandled success goes on to a new request.
    if (!resumed || handled)
        return resumed;
    // The task is checked and the payload built before the write transaction begins. A change to
    // the task's link between this point and the write is caught by the guarded link in
    // linkSendTask.
    if (!sendTaskSubmittable(m_db, t, err, status))
        return false;
    QJsonObject payload;
    if (!sendRequestPayload(m_db, t, &payload, err, status))
        return false;

    const QString requestId = makeTaskId();
    if (!beginApprovalWriteTransaction(m_db, QStringLiteral("approval_tx_begin_failed"), err, status))
        return false;
    const auto abort = [&]() {
        rollbackApprovalWriteTransaction(m_db);
        return false;
    };
    ApprovalActorIdentity requester;
    // Only the creator's id is known here, since the call has no signed-in user. For that reason
    // the user name is passed empty.
    if (!approvalUserSnapshotById(m_db, t.tenantId, t.creator, QString(), &requester, err, status))
        return abort();
    ApprovalWorkflowPlan plan;
    if (!resolveApprovalWorkflowPlan(m_db, {t.corpId, t.tenantId, t.creator}, QStringLiteral("task.send"), payload,
                                     &plan, err, status))
        return abort();
    payload.insert(QStringLiteral("approvalScenario"), plan.scenario);
    const bool exempt = plan.levels.isEmpty();
    const qint64 now = kivsNowSecs();
    if (!insertSendRequest(m_db, t, requestId, requester, plan, payload, now, err, status))
        return abort();
    // An exempt request is submitted and approved in one go. The materials are linked before their
    // retention is set, because retention is applied by request id. The task is linked as not
    // pending, both events are written, and the send is activated last. Any failure undoes the
    // whole sequence, so a task is not released without its approved request.
    if (exempt) {
        if (!linkSendMaterials(m_db, t, requestId, now, err, status)
            || !applyApprovalMaterialRetention(m_db, t.corpId, t.tenantId, requestId, QStringLiteral("approved"), now,
                                               err, status)
            || !linkSendTask(m_db, t, requestId, false, now, err, status)
            || !writeEvent(requestId, QStringLiteral("submitted"), t.creator, QString(), err, status)
            || !writeEvent(requestId, QStringLiteral("approved"), t.creator, QStringLiteral("approval_auto_exempted"),
                           err, status)
            || !activateTaskSend(m_db, m_config, t.tenantId, t.taskId, now, err, status))
            return abort();
    } else {
        // Here the task stays held: it is linked as pending and not activated. Retention is not
        // set yet, since it depends on the outcome and is applied by closeRequest when the request
        // ends.
        if (!createSteps(t.tenantId, requestId, plan.levels, err, status)
            || !writeEvent(requestId, QStringLiteral("submitted"), t.creator, QString(), err, status)
            || !linkSendMaterials(m_db, t, requestId, now, err, status)
            || !linkSendTask(m_db, t, requestId, true, now, err, status))
            return abort();
    }
    if (!commitApprovalWriteTransaction(m_db, QStringLiteral("approval_tx_commit_failed"), err, status))
        return false;
    // The id is handed out only after the commit, so a caller does not receive the id of a request
    // that was rolled back.
    if (requestIdOut)
        *requestIdOut = requestId;
    return true;
}

// ---- Decisions ----

namespace {

// Holds the row id that decideStep updates and the three values canActStep needs to judge the
// caller. A null actor_user_id reads as 0, which canActStep does not accept as a named user.
struct PendingStep {
    qint64 id = 0;
    QString actorType;
    QString actorRef;
    qint64 actorUserId = 0;
};

// "No pending step" and "the read failed" need different answers, 409 and 500, which a plain bool
// could not tell apart.
enum class StepRead { Found, None, Failed };

StepRead readCurrentStep(QSqlDatabase db, const QString &requestId, PendingStep *step, QString *dbErr)
{
    // The lowest level that is pending is the current step. Later levels wait as 'waiting' and are
    // not matched here until approvalApprove opens them.
    KivsSql q(db,
              QStringLiteral("SELECT id, COALESCE(actor_type, ''), COALESCE(actor_ref, ''), COALESCE(actor_user_id, 0) "
                             "FROM approval_step WHERE request_id=? AND status='pending' ORDER BY level LIMIT 1"),
              {requestId});
    if (!q.ok()) {
        *dbErr = q.error();
        return StepRead::Failed;
    }
    if (!q.next())
        return StepRead::None;
    step->id = q.value(0).toLongLong();
    step->actorType = q.value(1).toString();
    step->actorRef = q.value(2).toString();
    step->actorUserId = q.value(3).toLongLong();
    return StepRead::Found;
}

// A failed read is a database failure; a request without a pending step is not open for a
// decision, which is a conflict, not a server failure.
bool currentStepOrFail(QSqlDatabase db, const QString &requestId, PendingStep *step, QString *err, int *status)
{
    QString dbErr;
    switch (readCurrentStep(db, requestId, step, &dbErr)) {
    case StepRead::Found:
        return true;
    case StepRead::None:
        return kivsFailed(err, status, QStringLiteral("approval_not_pending"), 409);
    case StepRead::Failed:
        break;
    }
    return kivsFailed(err, status, QStringLiteral("approval_step_lookup_failed:%1").arg(dbErr), 500);
}

bool decideStep(QSqlDatabase db, qint64 tenantId, const AuthUser &user, qint64 stepId, const QString &decision,
                const QString &comment, qint64 now, QString *err, int *status)
{
    // The decider's name, department and title are copied into the step as they are at the time of
    // the decision, as is done for the requester in the request row.
    ApprovalActorIdentity decider;
    if (!approvalUserSnapshotById(db, tenantId, user.userId, user.username, &decider, err, status))
        return false;
    // Last of the checks before the step is written, so that every refusal the decision itself
    // gives keeps its own code.
    if (!commentFits(comment, err, status))
        return false;
    // The condition status='pending' settles races. When two approvers decide the same step, the
    // first update changes one row; the second changes none and ends as 409, so a recorded
    // decision is not overwritten.
    KivsSql q(db,
              QStringLiteral("UPDATE approval_step SET status=?, decided_by=?, decided_by_username_snapshot=?, "
                             "decided_by_name_snapshot=?, decided_by_display_snapshot=?, decided_by_department_snapshot=?, "
                             "decided_by_title_snapshot=?, decided_by_organization_info_source='snapshot', decided_at=?, "
                             "comment=? WHERE id=? AND status='pending'"),
              {decision, user.userId, kivsSqlNullIfEmpty(decider.username), kivsSqlNullIfEmpty(decider.name),
               kivsSqlNullIfEmpty(decider.displayText), kivsSqlNullIfEmpty(decider.department),
               kivsSqlNullIfEmpty(decider.title), now, comment, stepId});
    if (q.ok() && q.rows() == 1)
        return true;
    return noRowFail(q, err, status, QStringLiteral("approval_step_update_failed"), QStringLiteral("approval_step_not_pending"));
}

bool closeOpenSteps(QSqlDatabase db, const QString &requestId, QString *err, int *status)
{
    // Decided steps keep their result, and only open ones become 'skipped'. Changing no row is
    // fine: after the last level was approved nothing is open any more.
    KivsSql q(db, QStringLiteral("UPDATE approval_step SET status='skipped' WHERE request_id=? AND status IN ('pending','waiting')"),
              {requestId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_step_close_failed:%1").arg(q.error()), 500);
    return true;
}

bool endRequest(QSqlDatabase db, qint64 tenantId, const QString &requestId, const QString &to, qint64 now,
                const QString &dbCode, QString *err, int *status)
{
    // The request can leave 'pending' only once. If another decision ended it first, no row
    // changes and the caller gets "approval_not_pending". dbCode lets each kind of decision report
    // a database failure under its own name.
    KivsSql q(db,
              QStringLiteral("UPDATE approval_request SET status=?, updated_at=? WHERE tenant_id=? AND request_id=? AND "
                             "status='pending'"),
              {to, now, tenantId, requestId});
    if (q.ok() && q.rows() == 1)
        return true;
    return noRowFail(q, err, status, dbCode, QStringLiteral("approval_not_pending"));
}

// Every way a request stops: its open steps skipped, the request ended with `outcome` and the
// attachments' retention set for that outcome, inside the caller's write transaction.
bool closeRequest(QSqlDatabase db, const QString &corpId, qint64 tenantId, const QString &requestId,
                  const QString &outcome, const QString &dbCode, qint64 now, QString *err, int *status)
{
    // The chain stops at the first failure, with the error set by the part that failed. Nothing is
    // rolled back here, so the caller has to abort its transaction on false, or the steps would
    // stay skipped while the request remained open.
    return closeOpenSteps(db, requestId, err, status) && endRequest(db, tenantId, requestId, outcome, now, dbCode, err, status)
        && applyApprovalMaterialRetention(db, corpId, tenantId, requestId, outcome, now, err, status);
}

// What a decision runs with: the service that writes its events, the views it answers with, and
// the connection holding its write transaction.
struct DecisionContext {
    // Both members are references, so the context must not outlive the service and the views. The
    // decision methods create it as a local next to the views and use it only within the same
    // call.
    const KivsApprovalService &service;
    const KivsApprovalViewService &views;
    QSqlDatabase db;
};

// The request a decision names: the caller's corp, its tenant, the request id and the comment.
struct DecisionTarget {
    QString corpId;
    qint64 tenantId = 0;
    QString requestId;
    QString comment;
};

// The common start of approving, rejecting and withdrawing. It only reads and checks, and runs
// before any of them opens a transaction. The request id may come as "requestId" or "id"; the
// comment may be empty.
bool readDecisionTarget(const KivsApprovalAccess &access, const AuthUser &user, const QJsonObject &body,
                        DecisionTarget *target, QString *err, int *status)
{
    kivsSetStatus(status, 200);
    if (!access.validateCorp(user, body, &target->corpId, &target->tenantId, err, status))
        return false;
    target->requestId = kivsReqStringChain(body, QStringLiteral("requestId"), QStringLiteral("id"));
    if (target->requestId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_request_id"), 400);
    target->comment = kivsReqString(body, QStringLiteral("comment"));
    return true;
}

} // namespace

// A send request whose task is gone can never be released nor closed through its task: it is
// closed as cancelled, with its event, so that it leaves every approver's queue, and the caller
// is told that the task does not exist.
static QJsonObject closeOrphanedSendRequest(const KivsApprovalService &service, QSqlDatabase db, qint64 tenantId,
                                            const QString &corpId, const QString &requestId, QString *err, int *status)
{
    // Failures of this closing step are kept apart from the caller's error and only logged. The
    // caller is told "send_task_not_found" with 404 whether or not the request could be closed.
    QString ownErr;
    int ownStatus = 200;
    const qint64 now = kivsNowSecs();
    // This begins a transaction of its own, so the one the decision held must already be rolled
    // back. If it cannot begin, the request stays pending and the failure is logged below.
    if (beginApprovalWriteTransaction(db, QStringLiteral("approval_tx_begin_failed"), &ownErr, &ownStatus)) {
        // The event carries user id 0 because no person made this decision, and the reason stands
        // in the comment. Closing and event are committed together or not at all.
        if (closeRequest(db, corpId, tenantId, requestId, QStringLiteral("canceled"),
                         QStringLiteral("approval_cancel_failed"), now, &ownErr, &ownStatus)
            && service.writeEvent(requestId, QStringLiteral("canceled"), 0, QStringLiteral("send_task_not_found"),
                                  &ownErr, &ownStatus))
            commitApprovalWriteTransaction(db, QStringLiteral("approval_tx_commit_failed"), &ownErr, &ownStatus);
        else
            rollbackApprovalWriteTransaction(db);
    }
    if (!ownErr.isEmpty())
        qWarning("closing approval request %s of a missing send task failed: %s", qUtf8Printable(requestId),
                 qUtf8Printable(ownErr));
    return kivsFail(err, status, QStringLiteral("send_task_not_found"), 404);
}

// The end every decision shares once its own statements ran in the open write transaction: the
// outcome's follow-up (`finish`, when there is one; a send task found gone closes the request as
// orphaned), the decision's event, the decision's own further writes (`extra`, when given), the
// commit, and the caller's view of the request.
static QJsonObject concludeDecision(const DecisionContext &context, const AuthUser &user, const DecisionTarget &target,
                                    const QString &outcome,
                                    const std::function<bool(QString *, int *)> &finish,
                                    const std::function<bool(QString *, int *)> &extra, QString *err, int *status)
{
    const KivsApprovalService &service = context.service;
    QSqlDatabase db = context.db;
    const auto abort = [&]() {
        rollbackApprovalWriteTransaction(db);
        return QJsonObject();
    };
    // The follow-up on the target runs before the event and the commit, so its failure undoes the
    // step and the request status as well. The approval is then as it was before the decision.
    if (finish && !finish(err, status)) {
        // The rollback has to come first: closeOrphanedSendRequest opens a new transaction and
        // needs the request back in 'pending', or its guarded update would find no row. The
        // missing task is recognised by the error code, so that code must stay the same in both
        // places.
        abort();
        if (err && *err == QLatin1String("send_task_not_found"))
            return closeOrphanedSendRequest(service, db, target.tenantId, target.corpId, target.requestId, err, status);
        return QJsonObject();
    }
    if (!service.writeEvent(target.requestId, outcome, user.userId, target.comment, err, status))
        return abort();
    // The extra writes run before the commit, so they stand or fall with the decision.
    // approvalCancel uses this for its audit entry.
    if (extra && !extra(err, status))
        return abort();
    if (!commitApprovalWriteTransaction(db, QStringLiteral("approval_tx_commit_failed"), err, status))
        return QJsonObject();
    return context.views.requestRow(user, target.tenantId, target.corpId, target.requestId, err, status, false);
}

QJsonObject KivsApprovalService::approvalApprove(const AuthUser &user, const QJsonObject &body, QString *err,
                                                 int *status) const
{
    DecisionTarget target;
    if (!readDecisionTarget(KivsApprovalAccess(m_config, m_db), user, body, &target, err, status))
        return QJsonObject();
    const QString &corpId = target.corpId;
    const qint64 tenantId = target.tenantId;
    const QString &requestId = target.requestId;
    const QString &comment = target.comment;
    const KivsApprovalViewService views(m_config, m_db);
    const DecisionContext context{*this, views, m_db};
    const qint64 now = kivsNowSecs();
    // The transaction begins before the request is read, so the status check, the current step and
    // the writes all happen inside it. Every refusal from here on must go through abort to end it.
    if (!beginApprovalWriteTransaction(m_db, QStringLiteral("approval_tx_begin_failed"), err, status))
        return QJsonObject();
    const auto abort = [&]() {
        rollbackApprovalWriteTransaction(m_db);
        return QJsonObject();
    };
    QJsonObject view = views.requestRow(user, tenantId, corpId, requestId, err, status, true);
    if (view.isEmpty())
        return abort();
    if (view.value(QStringLiteral("status")).toString() != QLatin1String("pending")) {
        kivsFailed(err, status, QStringLiteral("approval_not_pending"), 409);
        return abort();
    }
    PendingStep step;
    if (!currentStepOrFail(m_db, requestId, &step, err, status))
        return abort();
    // The view holds the requester's id as text, so it is converted back to a number. canActStep
    // needs it to refuse the requester as approver of their own request.
    if (!KivsApprovalAccess(m_config, m_db)
             .canActStep(user, step.actorType, step.actorRef, step.actorUserId,
                         view.value(QStringLiteral("requesterUserId")).toString().toLongLong())) {
        kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
        return abort();
    }
    if (!decideStep(m_db, tenantId, user, step.id, QStringLiteral("approved"), comment, now, err, status))
        return abort();
    qint64 nextId = 0;
    {
        // The next level is the lowest one still waiting. nextId stays 0 when there is none, which
        // means that the step just approved was the last.
        KivsSql q(m_db,
                  QStringLiteral("SELECT id FROM approval_step WHERE request_id=? AND status='waiting' ORDER BY level LIMIT 1"),
                  {requestId});
        if (!q.ok()) {
            kivsFailed(err, status, QStringLiteral("approval_next_step_failed:%1").arg(q.error()), 500);
            return abort();
        }
        if (q.next())
            nextId = q.value(0).toLongLong();
    }
    if (nextId > 0) {
        // With levels 1, 2 and 3, approving level 1 turns level 2 from 'waiting' to 'pending',
        // while level 3 keeps waiting. The guard on 'waiting' makes sure that a step is opened
        // only once.
        KivsSql q(m_db, QStringLiteral("UPDATE approval_step SET status='pending' WHERE id=? AND status='waiting'"), {nextId});
        if (!(q.ok() && q.rows() == 1)) {
            noRowFail(q, err, status, QStringLiteral("approval_open_step_failed"), QStringLiteral("approval_step_not_waiting"));
            return abort();
        }
        // An intermediate approval passes no follow-up: the request itself stays pending and its
        // target is not touched. Only the event is written before the commit.
        return concludeDecision(context, user, target, QStringLiteral("approved"), {}, {}, err, status);
    }
    // The last level was approved, so the request ends here and its materials get the retention
    // for "approved". The target is released afterwards by finishApproved, still in the same
    // transaction.
    if (!closeRequest(m_db, corpId, tenantId, requestId, QStringLiteral("approved"),
                      QStringLiteral("approval_complete_failed"), now, err, status))
        return abort();
    // The view was read while the request was pending. Its status is corrected so that
    // finishApproved works with the outcome just written.
    view.insert(QStringLiteral("status"), QStringLiteral("approved"));
    const QJsonObject concluded = concludeDecision(
        context, user, target, QStringLiteral("approved"),
        [&](QString *e, int *s) { return finishApproved(user, view, e, s); }, {}, err, status);
    // An empty result means that the decision was refused or could not be answered, so the line is
    // logged only for a view that came back.
    if (!concluded.isEmpty())
        qInfo("approval request approved request=%s type=%s target=%s approver=%lld", qUtf8Printable(requestId),
              qUtf8Printable(view.value(QStringLiteral("approvalType")).toString()),
              qUtf8Printable(view.value(QStringLiteral("targetId")).toString()), user.userId);
    return concluded;
}

QJsonObject KivsApprovalService::approvalReject(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status) const
{
    DecisionTarget target;
    if (!readDecisionTarget(KivsApprovalAccess(m_config, m_db), user, body, &target, err, status))
        return QJsonObject();
    const QString &corpId = target.corpId;
    const qint64 tenantId = target.tenantId;
    const QString &requestId = target.requestId;
    const QString &comment = target.comment;
    const KivsApprovalViewService views(m_config, m_db);
    const DecisionContext context{*this, views, m_db};
    // Unlike approvalApprove, this reads and checks before the transaction begins. A decision made
    // by someone else in between is caught by the guarded updates in decideStep and endRequest,
    // which then answer 409.
    QJsonObject view = views.requestRow(user, tenantId, corpId, requestId, err, status, true);
    if (view.isEmpty())
        return QJsonObject();
    PendingStep step;
    // There is no separate status test here: a request that is no longer open has no pending step,
    // and this call turns that into "approval_not_pending".
    if (!currentStepOrFail(m_db, requestId, &step, err, status))
        return QJsonObject();
    if (!KivsApprovalAccess(m_config, m_db)
             .canActStep(user, step.actorType, step.actorRef, step.actorUserId,
                         view.value(QStringLiteral("requesterUserId")).toString().toLongLong()))
        return kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    const qint64 now = kivsNowSecs();
    if (!beginApprovalWriteTransaction(m_db, QStringLiteral("approval_tx_begin_failed"), err, status))
        return QJsonObject();
    const auto abort = [&]() {
        rollbackApprovalWriteTransaction(m_db);
        return QJsonObject();
    };
    // One rejection ends the request at any level. With three levels, rejecting at level 1 records
    // that step as "rejected", and closeRequest marks levels 2 and 3 as 'skipped'.
    if (!decideStep(m_db, tenantId, user, step.id, QStringLiteral("rejected"), comment, now, err, status)
        || !closeRequest(m_db, corpId, tenantId, requestId, QStringLiteral("rejected"),
                         QStringLiteral("approval_reject_failed"), now, err, status))
        return abort();
    view.insert(QStringLiteral("status"), QStringLiteral("rejected"));
    return concludeDecision(
        context, user, target, QStringLiteral("rejected"),
        [&](QString *e, int *s) { return finishRejected(view, e, s); }, {}, err, status);
}

// Withdraws a pending request. No step is decided, so the current approver plays no part: the
// right to withdraw lies with the requester and with users whose base role is "admin". The comment
// goes to the event and the audit entry instead of a step.
QJsonObject KivsApprovalService::approvalCancel(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status) const
{
    DecisionTarget target;
    if (!readDecisionTarget(KivsApprovalAccess(m_config, m_db), user, body, &target, err, status))
        return QJsonObject();
    const QString &corpId = target.corpId;
    const qint64 tenantId = target.tenantId;
    const QString &requestId = target.requestId;
    const QString &comment = target.comment;
    const KivsApprovalViewService views(m_config, m_db);
    const DecisionContext context{*this, views, m_db};
    QJsonObject view = views.requestRow(user, tenantId, corpId, requestId, err, status, false);
    if (view.isEmpty())
        return QJsonObject();
    if (view.value(QStringLiteral("status")).toString() != QLatin1String("pending"))
        return kivsFail(err, status, QStringLiteral("approval_not_pending"), 409);
    // The ids are compared as text because the view holds the requester's id as a string.
    if (user.role != QLatin1String("admin")
        && QString::number(user.userId) != view.value(QStringLiteral("requesterUserId")).toString())
        return kivsFail(err, status, QStringLiteral("forbidden"), 403);
    // The other decisions check the comment in decideStep, which is not called here, so it is
    // checked before the transaction begins.
    if (!commentFits(comment, err, status))
        return QJsonObject();
    const qint64 now = kivsNowSecs();
    if (!beginApprovalWriteTransaction(m_db, QStringLiteral("approval_tx_begin_failed"), err, status))
        return QJsonObject();
    const auto abort = [&]() {
        rollbackApprovalWriteTransaction(m_db);
        return QJsonObject();
    };
    // The status test above ran outside the transaction, so the guarded update in here has the
    // last word: a request approved in the meantime gives 409 and is not withdrawn.
    if (!closeRequest(m_db, corpId, tenantId, requestId, QStringLiteral("canceled"),
                      QStringLiteral("approval_cancel_failed"), now, err, status))
        return abort();
    view.insert(QStringLiteral("status"), QStringLiteral("canceled"));
    // The outcome reads the stored payload, not the redacted one the caller was shown.
    {
        KivsSql q(m_db, QStringLiteral("SELECT COALESCE(payload_json, '') FROM approval_request WHERE tenant_id=? AND request_id=?"),
                  {tenantId, requestId});
        if (q.ok() && q.next())
            view.insert(QStringLiteral("payload"), parseObject(q.value(0).toString()));
    }
    // Cancelling is audited in the same transaction.
    const auto audit = [&](QString *e, int *s) {
        const QString targetType = view.value(QStringLiteral("targetType")).toString();
        const QString targetId = view.value(QStringLiteral("targetId")).toString();
        AuditEvent event;
        event.eventType = QStringLiteral("approval.cancel");
        event.severity = QStringLiteral("info");
        event.corpId = corpId;
        event.nodeId = m_config.nodeId;
        event.username = user.username;
        event.userId = user.userId;
        event.tenantId = tenantId;
        // The audit entry's task field is filled only when the target is a task. Other targets are
        // found through targetType and targetId in the details.
        event.taskId = targetType == QLatin1String("task") ? targetId : QString();
        event.status = QStringLiteral("canceled");
        event.details = QJsonObject{{QStringLiteral("requestId"), requestId},
                                    {QStringLiteral("approvalType"), view.value(QStringLiteral("approvalType"))},
                                    {QStringLiteral("targetType"), targetType},
                                    {QStringLiteral("targetId"), targetId},
                                    {QStringLiteral("comment"), comment}};
        QString auditErr;
        if (KivsAuditService(m_config, m_db).writeAuditEvent(event, &auditErr))
            return true;
        // A failed audit write is returned as a failure even when it gives no text of its own.
        // concludeDecision then rolls back, so no withdrawal is stored without its audit entry.
        return kivsFailed(e, s, auditErr.isEmpty() ? QStringLiteral("audit_insert_failed") : auditErr, 500);
    };
    // The order inside is the follow-up on the target, the event, the audit entry and the commit.
    // The lambdas refer to local variables of this method, which is fine because they are called
    // before concludeDecision returns.
    return concludeDecision(
        context, user, target, QStringLiteral("canceled"),
        [&](QString *e, int *s) { return finishCanceled(view, e, s); }, audit, err, status);
}

QJsonObject KivsApprovalService::approvalRouteAction(const AuthUser &user, const QJsonObject &body, QString *err,
                                                     int *status) const
{
    // The action is compared in lower case, so "Approve" and "approve" are the same. The chosen
    // method gets the whole body and makes all further checks itself; an empty or other word is
    // refused with 400.
    const QString action = kivsReqString(body, QStringLiteral("action")).toLower();
    if (action == QLatin1String("approve"))
        return approvalApprove(user, body, err, status);
    if (action == QLatin1String("reject"))
        return approvalReject(user, body, err, status);
    if (action == QLatin1String("cancel"))
        return approvalCancel(user, body, err, status);
    return kivsFail(err, status, QStringLiteral("bad_approval_action"), 400);
}

QJsonObject KivsApprovalAccountFiler::fileAccountRequest(const KivsConfig &config, QSqlDatabase db,
                                                         const AuthUser &user, const KivsAccountRequestFiling &filing,
                                                         QString *err, int *status) const
{
    // Account texts and the note are judged together here and share the code given by the filing,
    // whereas approvalSubmit answers them with two codes. The check captures the filing by
    // reference and is used only during the call below.
    const ApprovalPayloadCheck textsFit = [&filing](const QJsonObject &filed, QString *e, int *s) {
        return (accountRequestTextsFit(filed) && approvalNoteFits(filed))
            || kivsFailed(e, s, filing.badTextsCode, 400);
    };
    // The payload goes to submitRequest as the filing supplies it, without passing through
    // prepareAccountRequest, so any password handling has to be done before the filing gets here.
    // The false argument makes submitRequest use its own transaction.
    return KivsApprovalService(config, db).submitRequest(
        user, filing.corpId, filing.tenantId, {QStringLiteral("account.user"), QStringLiteral("user"), filing.targetId},
        filing.payload, false, err, status, textsFit);
}
