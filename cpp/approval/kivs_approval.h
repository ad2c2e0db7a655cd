// The approval service. What waits for approval (a send task, an extract, a group, an account) is
// a request of an approval type under a workflow scenario; the scenario's policy gives its levels
// (at most three) and each level names its deciders by an actor type and reference ("role",
// "admin", "user", "department_leader", "specified_department_leader", "approval_level_title",
// "initiator_candidate"). It is five classes, each built per request, worker step or job from the
// configuration and the unit of work's connection, each running on that connection inside
// whatever transaction the caller holds:
//   KivsApprovalService          (this header) requests and decisions: submission, steps, events,
//                                the decisions and what a decided request does to its target
//   KivsApprovalAccess           (kivs_approval_access.h) the caller's tenant, who may decide a step
//   KivsApprovalPolicyService    (kivs_approval_policy_service.h) workflow policies and plans
//   KivsApprovalMaterialService  (kivs_approval_material_service.h) notes, attachments, their room
//   KivsApprovalViewService      (kivs_approval_view_service.h) request views, search, previews
//
// This header also holds what they share: the scenario vocabulary and built-in level counts, the
// loading of stored workflow policies (approval_workflow_policy, and the legacy approval_policy
// for scenarios outside the vocabulary), the levels a request brings in its own payload, the
// workflow plan with its approvers resolved to people (roles, named users, department leaders,
// title holders up the requester's department chain), the snapshots and display texts of people,
// and the checks of approval materials.
//
// The requester never approves their own request: every level leaves the requester out (a
// department-leader level goes on up the department chain to the next leader); a level that only
// the requester could decide refuses the submission with 409 "approval_approver_unavailable",
// and `KivsApprovalAccess::canActStep` refuses the requester.
//
// KivsApprovalService: a submission (or, for a send task, the finalisation of its last file)
// writes the approval_request row, one approval_step per level and the "submitted" approval_event
// in one approval write transaction; each decision changes the steps and the request, applies the
// retention of the request's attachments, releases or closes the target (send task, extract
// policy, group, membership, account) and writes its event in one transaction as well.
// Tables read: approval_workflow_policy, approval_policy, app_user, role, user_role,
// org_department, user_org_profile, tenant_storage_policy, task_recipient, project_workspace.
// Written: approval_request, approval_step, approval_event, approval_material (the request a
// send's materials belong to, and the retention a decision puts on them) with the retention of
// their content_reference rows, the approval columns of task, project_workspace_member, and
// app_user with user_org_profile (an approved account).
//
// Built per request, worker step or job from the configuration and the unit of work's connection;
// every operation runs on that connection, inside whatever transaction the caller holds.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_json_writer.h"

#include "antivirus/kivs_antivirus.h"
#include "approval/kivs_recipient_text.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <string_view>

// The plan of one approval request: its scenario, the policy it came from and its levels.
// What an approval request is about: its type and the target it names.
struct ApprovalTarget {
    QString approvalType;
    QString targetType;
    QString targetId;
};

// Who files a request: the tenant and the requesting user.
struct ApprovalRequester {
    QString corpId;
    qint64 tenantId = 0;
    qint64 userId = 0;
};

struct ApprovalWorkflowPlan {
    QString scenario;
    QString policySource; // "enterprise_scenario", "enterprise_default", "system_default",
                          // "legacy_approval_policy", "legacy_payload" or "built_in", possibly
                          // followed by "+system_mandatory"
    QString policyId;
    QJsonArray levels;
    QJsonObject options;
    QJsonObject policySnapshot; // {"approvalScenario", "approvalType", "policySource", "policyId",
                                //  "levels", "options"}
};

// One resolved person: id, user name, display name, department name, title and display text.
struct ApprovalActorIdentity {
    qint64 userId = 0;
    QString username;
    QString name;
    QString department;
    QString title;
    QString displayText;
};

// One note or attachment of an approval payload, as validated (in payload order, the note first).
// The decoded bytes are not kept: they are decoded again where needed.
struct ValidatedApprovalMaterial {
    QString materialId; // empty until the materials are prepared
    QString kind;       // "note" or "attachment"
    QString text;       // the note
    QString name;
    QString mimeType;
    qint64 size = 0;    // decoded bytes; 0 for a note
    QString content;    // base64 as received, data-URL prefix removed
    QString sha256;     // lower-case hex of the decoded bytes, once prepared
};

// The materials of one approval target, validated and with every attachment scanned clean, ready
// to be stored. Made by `KivsApprovalMaterialService::prepareApprovalMaterials` before the submitting
// write transaction opens, so that no clamd exchange runs while the database write lock is held;
// the store inside the transaction then writes exactly what was scanned.
struct ApprovalMaterialBatch {
    QString approvalType;
    QString targetType;
    QString targetId;
    QList<ValidatedApprovalMaterial> materials;
    QList<KivsAntivirusDeferredScan> scans; // one per attachment scanned, in order
    bool prepared = false;
};

namespace kivsapproval {

// True for the eight scenarios of the vocabulary: "send.local_directory", "send.cross_node",
// "send.cross_node.overseas", "file.extract", "group.create", "group.member.add",
// "file.outbound_policy", "account.user".
bool canonicalWorkflowScenario(const QString &scenario);
// 1 to 3: 2 for the cross-node send scenarios (and their "task.send." forms), 3 for
// "file.extract" and "file.extract.share", 1 for the other canonical ones; any other key is read
// as the number left when every "level" (any letter case) is removed, 1 unless that is 1, 2 or 3.
int builtInRequiredApprovalLevelForScenario(const QString &scenario);
// The enabled policy of a scope ("system": corp '' and no tenant; else the given corp and tenant)
// and scenario, the newest row first, as {"policyId", "levels", "options", "mandatory"}. No row
// leaves `policy` unchanged and succeeds. Error: "approval_workflow_policy_query_failed:<db>" (500).
bool loadWorkflowPolicy(QSqlDatabase db, const QString &corpId, qint64 tenantId, const QString &scopeType,
                        const QString &scenario, QJsonObject *policy, QString *err, int *status);
// The levels a request names itself: "approvalLevels", else "approval_levels", else one "user"
// level per non-blank string of "approverUsernames", else one for "approverUsername" (alias
// "approver"); otherwise none.
QJsonArray payloadLevels(const QJsonObject &payload);
// `count` (clamped to 1..3) requester-choice levels {"actorType": "initiator_candidate", "actorRef": ""}.
QJsonArray repeatedInitiatorCandidateLevels(int count);
// Compact UTF-8 JSON; the object or array a text holds, else an empty one.
QString jsonCompact(const QJsonObject &object);
QString jsonCompact(const QJsonArray &array);
QJsonObject parseObject(const QString &text);
QJsonArray parseArray(const QString &text);

// The scenario a request of `approvalType` gets from its payload.
QString workflowScenarioFor(const QString &approvalType, const QJsonObject &payload);
// Works out the plan of a request: scenario, base policy (enterprise scenario, enterprise
// "default", system "default", then for scenarios outside the vocabulary the legacy policy of the
// approval type, whose levels the payload's own may replace), the built-in requester-choice
// levels when no levels result, the levels of a mandatory system policy of the scenario appended
// up to three, then the levels checked against the approvers the payload names. Reads only.
// Errors: the policy lookups (500); "missing_approver", "approval_approver_count_mismatch" and
// "bad_approval_policy_level" (400).
bool resolveApprovalWorkflowPlan(QSqlDatabase db, const ApprovalRequester &requester, const QString &approvalType,
                                 const QJsonObject &payload, ApprovalWorkflowPlan *plan, QString *err, int *status,
                                 bool preview = false);
// The approvers of the first three configured levels. Requester-choice levels take the payload's
// levels in order ("missing_approver" when too few; in preview mode a placeholder level). Role and
// admin levels stay role levels (a reference is required; in strict mode one that only the
// requester holds is refused). "user" levels name one approval-capable user (active, holding the
// active "auditor" role); "department_leader" and "specified_department_leader" resolve to the
// department's leader, going on up the department chain past the requester;
// "approval_level_title" gives every leader from the requester's department up to the first one
// holding the title, without the requester. A person resolved twice from the policy is merged
// into one level ("dedupedApprovalActor", keeping a department-leader configuration); twice where
// the requester chose one of them fails "approval_duplicate_approver". Preview mode turns a missing
// leader or title holder into a placeholder level ("resolutionStatus": "missing") and goes on.
// In strict mode every payload level must be used ("approval_approver_count_mismatch"). Each
// level carries "configuredActorType" and "configuredActorRef". `resolved` is written only on
// success. Reads only; runs inside the caller's transaction if any. The department chain is read
// with one bounded recursive query that stops at a department already on the chain.
bool resolveWorkflowLevelActors(QSqlDatabase db, qint64 tenantId, qint64 requesterUserId, const QJsonArray &levels,
                                const QJsonObject &payload, QJsonArray *resolved, QString *err, int *status,
                                bool preview = false);
// Places one person into the resolved levels (see resolveWorkflowLevelActors); `markers` holds
// {user id, level index, chosen by the requester} per person already placed.
struct ResolvedWorkflowActorMarker {
    QString userId;
    int index = 0;
    bool fromRequester = false;
};
bool appendResolvedWorkflowUserLevel(QJsonArray *resolved, QList<ResolvedWorkflowActorMarker> *markers,
                                     QJsonObject level, const ApprovalActorIdentity &identity, bool fromRequester,
                                     QString *err, int *status);
// The user name of the active leader of the active department whose code, else id, equals the
// reference exactly. Errors: "approval_department_leader_missing" (409, an empty reference too),
// "approval_department_leader_ambiguous" (409, two departments match),
// "approval_department_leader_lookup_failed:<db>" (500).
bool departmentLeaderForConfiguredDepartment(QSqlDatabase db, qint64 tenantId, const QString &department,
                                             QString *leaderUsername, QString *err, int *status);

// ---- People ----
// The display name alone when the user name is empty or equal to it, "name (username)" when both
// differ, else the user name, else the decimal id (both texts trimmed).
QString userDisplayText(qint64 userId, const QString &username, const QString &name);
// "审批层级：<title>".
QString approvalTitleDisplayText(const QString &title);
// "企业管理员" for "admin"; "固定角色：<name>" for "role" with an active role of that key and a
// name, else "固定角色审批"; any other type gives the trimmed reference.
QString approvalRoleDisplayText(QSqlDatabase db, const QString &actorType, const QString &actorRef);
// The same text from role names already read (`activeRoleNames`), for views of many steps.
QString approvalRoleDisplayTextFrom(const QString &actorType, const QString &actorRef,
                                    const QHash<QString, QString> &roleNames);
// The names of the active roles of those keys, by key (the lowest row id when a key repeats).
QHash<QString, QString> activeRoleNames(QSqlDatabase db, const QStringList &roleKeys);
// A JSON string read as a base-10 integer, a number truncated; anything else 0.
qint64 jsonUserId(const QJsonValue &value);
// The active account of the tenant with that decimal id, else that user name (trimmed); 0 when
// none, for an empty reference and on a query failure.
qint64 userIdByRef(QSqlDatabase db, qint64 tenantId, const QString &reference);
// Exactly one active "auditor" of the tenant whose user name or decimal id equals the reference
// (untrimmed). Errors: "approval_invalid_approver", "approval_ambiguous_approver" (400),
// "approval_approver_lookup_failed:<db>" (500).
bool approvalCapableUserRef(QSqlDatabase db, qint64 tenantId, const QString &reference,
                            ApprovalActorIdentity *identity, QString *err, int *status);
// The same for a person already known by user name (a department's leader): a name of digits is
// never taken for another account's id.
bool approvalCapableUserName(QSqlDatabase db, qint64 tenantId, const QString &username,
                             ApprovalActorIdentity *identity, QString *err, int *status);
// The snapshot of an account of the tenant (a disabled one too), department and title from its
// active placement. Errors: "approval_user_snapshot_not_found" (409),
// "approval_user_snapshot_query_failed:<db>" (500).
bool approvalUserSnapshotById(QSqlDatabase db, qint64 tenantId, qint64 userId, const QString &fallbackUsername,
                              ApprovalActorIdentity *identity, QString *err, int *status);
// The user name of the active leader of the requester's active department (the placement itself
// may be inactive). Errors: "approval_department_leader_missing" (409),
// "approval_department_leader_lookup_failed:<db>" (500).
bool departmentLeaderForRequester(QSqlDatabase db, qint64 tenantId, qint64 requesterUserId, QString *username,
                                  QString *err, int *status);
// Whether an active leader of the tenant holds the title: an active account whose active
// placement has the (trimmed) title and lies in the active department it leads. Errors:
// "bad_approval_policy_level" (400, empty title), "approval_level_title_missing" (409),
// "approval_level_title_lookup_failed:<db>" (500).
bool approvalLevelTitleExists(QSqlDatabase db, qint64 tenantId, const QString &title, QString *err, int *status);
// Whether that user is such a leader; false on any failure.
bool departmentLeaderForApprovalTitle(QSqlDatabase db, qint64 tenantId, qint64 userId, const QString &title);
// Every such leader (at most 200) by department sort order, department name, user name and id, as
// candidate objects {"actorUserId", "actorUsername", "actorName", "actorDepartment", "actorTitle",
// "actorDisplayText"}; empty on a failure.
QJsonArray approvalLevelTitleCandidates(QSqlDatabase db, qint64 tenantId, const QString &title);
// Whether the user is bound to an active role of that (trimmed, non-empty) key.
bool userHasBoundRole(QSqlDatabase db, qint64 userId, const QString &roleKey);
// The active accounts of the tenant that may decide a "role" level (base role equal to the
// reference or a bound active role of that key) or an "admin" level (base role "admin"), by user
// name and id, at most 200, as candidate objects; empty for other types and on a failure.
QJsonArray approvalRoleCandidates(QSqlDatabase db, qint64 tenantId, const QString &actorType, const QString &actorRef);
// The "role" candidates of several role keys at once (at most 200 per key), by key; keys with no
// holder are absent. Empty on a failure.
QHash<QString, QJsonArray> approvalRoleCandidatesByKey(QSqlDatabase db, qint64 tenantId, const QStringList &roleKeys);
// What one caller may decide, read once (bound active role keys, titles held as the leader of
// their own active department) and then asked for any number of steps: the rule of
// `KivsApprovalAccess::canActStep`.
struct ApprovalCallerRights {
    AuthUser user;
    QSet<QString> boundRoles;
    QSet<QString> leaderTitles;
    static ApprovalCallerRights load(QSqlDatabase db, const AuthUser &user);
    bool canAct(const QString &actorType, const QString &actorRef, qint64 actorUserId, qint64 requesterUserId) const;
};
// True for "department_leader", "specified_department_leader" and "approval_level_title".
bool configuredActorIsDepartmentLeader(const QString &actorType);

// ---- Material payload helpers ----
// "name" (alias "fileName") with "\" and "/" made "_", trimmed.
QString approvalAttachmentName(const QJsonObject &attachment);
// "mimeType" (alias "mime_type") trimmed, "application/octet-stream" when empty.
QString approvalAttachmentMime(const QJsonObject &attachment);
// "contentBase64" (alias "contentB64") without a leading "data:...," prefix (any letter case),
// trimmed.
QString attachmentContentBase64(const QJsonObject &attachment);
// The attachments of a payload: "approvalAttachments" when it is an array, else "attachments".
// The store, the reservation amount and the metadata fingerprint all read this one list.
QJsonArray approvalAttachmentsOf(const QJsonObject &payload);
// Database bytes to reserve for the attachments: per object with a declared size s > 0 ("size",
// else the decoded length of its content) 8 * ceil(s / 3) + 4096, summed, saturating.
qint64 approvalMaterialStorageBytes(const QJsonObject &payload);
// Lower-case hex SHA-256 of the compact array [{"mimeType", "name", "size"}] of the attachments,
// the owner key an attachment preflight reservation may carry.
QString approvalAttachmentMetadataFingerprint(const QJsonObject &payload);
// The note ("approvalNote", alias "approval_note") and the attachments of a payload, checked
// against the limits: at most 5 attachments ("approval_attachment_count_exceeded", 400), each an
// object with name and content ("bad_approval_attachment", 400), base64 text of at most 2,796,220
// characters and decoded content of at most 2 MiB ("approval_attachment_payload_too_large",
// "approval_attachment_too_large", 413), non-empty content matching a positive declared "size"
// ("bad_approval_attachment_content", 400), 6 MiB in all ("approval_attachment_payload_too_large",
// 413), previewable ("approval_attachment_not_previewable", 400). `materials` is cleared first.
bool validateApprovalMaterialPayload(const QJsonObject &payload, QList<ValidatedApprovalMaterial> *materials,
                                     QString *err, int *status);

// ---- Requests: steps, events and write transactions ----
// "BEGIN IMMEDIATE" once (the connection's busy time-out does the waiting); "<prefix>:<db>" (500).
bool beginApprovalWriteTransaction(QSqlDatabase db, const QString &prefix, QString *err, int *status);
// "COMMIT"; on failure "ROLLBACK" and "<prefix>:<db>" (500).
bool commitApprovalWriteTransaction(QSqlDatabase db, const QString &prefix, QString *err, int *status);
void rollbackApprovalWriteTransaction(QSqlDatabase db);

// ---- Payload snapshots and read forms ----
// The member "<prefix>UserId" (else "<prefix>_user_id") when not empty, else "<prefix>Username"
// (else "<prefix>_username").
QString userRefFromPayload(const QJsonObject &payload, const QString &prefix);
// {"userId" (decimal text), "username", "name", "displayText", "department", "title"} of an
// account of the tenant (a disabled one too). Errors: "approval_payload_user_snapshot_missing"
// (400, id below 1), "approval_payload_user_snapshot_not_found" (409),
// "approval_payload_user_snapshot_failed:<db>" (500). `summary` is written only on success.
bool userSummaryAtSubmission(QSqlDatabase db, qint64 tenantId, qint64 userId, QJsonObject *summary, QString *err,
                             int *status);
QJsonObject organizationInfoSnapshot(const QString &department, const QString &title);
void appendUserSnapshotFields(QJsonObject *payload, const QString &prefix, const QJsonObject &summary);
void appendMemberSnapshotFields(QJsonObject *member, const QJsonObject &summary, const QString &memberRole);
// Freezes the group and the member to be added into a "group.member.add" payload; the payload is
// changed only on success.
bool snapshotGroupMemberAddPayload(QSqlDatabase db, qint64 tenantId, QJsonObject *payload, QString *err, int *status);
void ensureStoredOrganizationInfo(QJsonObject *object, const QString &key, const QString &department,
                                  const QString &title);
QJsonObject groupMemberAddPayloadForRead(QJsonObject payload);
QJsonObject groupCreatePayloadForRead(QJsonObject payload);
// {"department", "title", "source", "status"}: "snapshot"/"available" only for the exact trimmed
// source "snapshot", else "not_retained" twice (the stored texts kept).
QJsonObject approvalOrganizationInfo(const QString &department, const QString &title, const QString &source);
// The top-level credential members ("passwd", "password", "confirmPassword", "password_hash",
// "salt", and the stored password record of an account request) read "***".
QJsonObject redactedPayload(QJsonObject payload);

// ---- Target views ----
// The recipients of a task ("task_recipient_query_failed:<db>" in `err` and an empty list).
QJsonArray taskRecipientsForApproval(QSqlDatabase db, qint64 taskPk, qint64 tenantId, QString *err);
// The recipients of several tasks of one tenant in one query, by task row id (tasks without
// recipients are absent).
QHash<qint64, QJsonArray> taskRecipientsForApprovalByTask(QSqlDatabase db, const QList<qint64> &taskPks,
                                                          qint64 tenantId, QString *err);

// ---- Material retention ----
// The retention a decision ("approved", "rejected", "canceled") puts on a request's attachments,
// mirrored into their content references. Runs inside the deciding transaction.
bool applyApprovalMaterialRetention(QSqlDatabase db, const QString &corpId, qint64 tenantId, const QString &requestId,
                                    const QString &decision, qint64 now, QString *err, int *status);
// Releases an approved send task: approval columns, then (all files final) the task moves into
// delivery and its files become downloadable. Runs inside the caller's transaction.
bool activateTaskSend(QSqlDatabase db, const KivsConfig &config, qint64 tenantId, const QString &taskId, qint64 now,
                      QString *err, int *status);
// The member of an account request's payload that keeps the password record instead of the
// password (CredentialPasswordMaterial::record, identity/kivs_password_service.h).
inline constexpr char kAccountPasswordRecordKey[] = "passwordRecord";
// Whether an account request's payload asks for a new account: its "operation" (else "action",
// else "create") is "create" or "user.create".
bool isAccountCreationPayload(const QJsonObject &payload);
// Whether an account creation's payload shows only what an account may hold
// (KivsAccountStore::shownTextsFit): the display name as the approved account takes it ("name",
// else "displayName"), the e-mail address and the mobile number ("mobile", else "phone"); and the
// title code and title it gives, as a direct creation's placement (kivsorg::placementTextsFit).
bool accountRequestTextsFit(const QJsonObject &payload);

// A submitter's last judgement of what its request shows, given the payload about to be kept:
// false refuses the submission with the error and status it filled.
using ApprovalPayloadCheck = std::function<bool(const QJsonObject &payload, QString *err, int *status)>;

} // namespace kivsapproval

class KivsApprovalService {
public:
    KivsApprovalService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsApprovalService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- Requests ----
    // Writes the step rows of a request from its resolved levels, inside the caller's transaction.
    bool createSteps(qint64 tenantId, const QString &requestId, const QJsonArray &levels, QString *err,
                     int *status) const;
    // Writes one event row (the acting user's snapshot taken from the request's tenant).
    bool writeEvent(const QString &requestId, const QString &eventType, qint64 actorUserId, const QString &comment,
                    QString *err, int *status) const;

    // "/api/v2/approvals/approval-requests/submit": a request of any type; send tasks go through
    // ensureFinalizedTaskSendApproval. An "account.user" creation is checked as a direct creation
    // would be (role scope, password policy) and keeps only a password record.
    QJsonObject approvalSubmit(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // Files a request inside the caller's open write transaction (group flows) or in one of its
    // own; `payload` is trusted (made by the server, not a client). `textsFit`, when given, runs
    // after every refusal of the submission (the target's, the workflow plan's) and after the
    // request, its steps and its event are written, before the commit; its refusal is undone as
    // any other (the submission's own transaction rolled back, a caller's left to the caller).
    QJsonObject submitRequest(const AuthUser &user, const QString &corpId, qint64 tenantId,
                              const ApprovalTarget &target, const QJsonObject &payload, bool useExistingTransaction,
                              QString *err, int *status, const kivsapproval::ApprovalPayloadCheck &textsFit = {}) const;
    // Creates (or repairs, or finds) the "task.send" request of a task whose files are all final;
    // approves it and releases the task at once when the workflow has no level.
    bool ensureFinalizedTaskSendApproval(qint64 taskPk, QString *requestId, QString *err, int *status) const;

    // Decisions; each answers the request view after its commit.
    QJsonObject approvalApprove(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject approvalReject(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject approvalCancel(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "route-action": "action" (trimmed, lower-cased) "approve", "reject" or "cancel", else
    // "bad_approval_action" (400).
    QJsonObject approvalRouteAction(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // Outcomes of a decided request (its internal view, payload unredacted), inside the deciding
    // transaction.
    bool finishApproved(const AuthUser &user, const QJsonObject &request, QString *err, int *status) const;
    bool finishRejected(const QJsonObject &request, QString *err, int *status) const;
    bool finishCanceled(const QJsonObject &request, QString *err, int *status) const;
    // Creates the account of an approved "account.user" request from its password record. A request
    // for the role "admin" needs a requester who is still an active administrator of the tenant.
    bool createUserFromPayload(const QString &corpId, qint64 tenantId, qint64 requesterUserId,
                               const QJsonObject &payload, QString *err, int *status) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// SQL condition: the caller decided one of the request's steps or may act on a pending one (by
// user, by role or a bound role, or by approval-level title as a department leader). The request
// row is `requestAlias`; binds in order: user id, role, user id, user id, user id.
QString kivsApprovalStepLinkCondition(const QString &requestAlias);
