// KivsApprovalService: the approval service. What waits for approval (a send task, an extract, a
// group, an account) is a request of an approval type under a workflow scenario; the scenario's
// policy gives its levels (at most three) and each level names its deciders by an actor type and
// reference ("role", "admin", "user", "department_leader", "specified_department_leader",
// "approval_level_title", "initiator_candidate").
//
// This part of the service holds the scenario vocabulary and built-in level counts, the loading
// of stored workflow policies (approval_workflow_policy, and the legacy approval_policy for
// scenarios outside the vocabulary), the levels a request brings in its own payload, the policy
// read route, and the workflow plan that task creation checks before it stores a send task.
// Tables read: approval_workflow_policy, approval_policy. Nothing here writes.
//
// Built per request, worker step or job from the configuration and the unit of work's connection;
// every operation runs on that connection, inside whatever transaction the caller holds.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

// The plan of one approval request: its scenario, the policy it came from and its levels.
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
bool resolveApprovalWorkflowPlan(QSqlDatabase db, const QString &corpId, qint64 tenantId, qint64 requesterUserId,
                                 const QString &approvalType, const QJsonObject &payload, ApprovalWorkflowPlan *plan,
                                 QString *err, int *status, bool preview = false);
// The levels of a plan matched with the approvers the payload names. Requester-choice levels take
// the payload's levels in order ("missing_approver" when too few; in preview mode a placeholder
// level); a role or admin level needs a reference; a level of any other type outside the table
// of actor types is refused ("bad_approval_policy_level"). In strict mode every payload level must
// be used ("approval_approver_count_mismatch"). Each level carries "configuredActorType" and
// "configuredActorRef". Levels naming a user, a department leader or a title are handed on as
// configured; the people behind them are looked up when the request is written.
bool resolveWorkflowLevelActors(const QJsonArray &levels, const QJsonObject &payload, bool preview,
                                QJsonArray *resolved, QString *err, int *status);

} // namespace kivsapproval

class KivsApprovalService {
public:
    KivsApprovalService(const KivsConfig &config, QSqlDatabase db);

    // The built-in level count of a scenario (task sending and extracts ask it how many levels a
    // new request will need).
    static int builtInRequiredApprovalLevel(const QString &scenario);

    // The caller's corp and tenant for an approval operation: the tenant context of the request
    // (refusals "public_actor_forbidden", "missing_tenant_id", "forbidden" 403, "missing_corp_id" 400).
    bool validateCorp(const AuthUser &user, const QJsonObject &body, QString *corpId, qint64 *tenantId,
                      QString *err, int *status) const;

    // "/api/v2/approvals/approval-policies/read": the enterprise policy of one scenario (disabled
    // ones too), or the built-in levels when none is stored; "actions" offers "mod" to
    // administrators. Error: "approval_workflow_policy_row_failed:<db>" (500).
    QJsonObject approvalPolicy(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // True when the "task.send" plan of the payload resolves in strict mode for the requester;
    // otherwise false with the plan's error and status. Task creation stores a send task only then.
    bool validateTaskSendApprovalWorkflow(const QString &corpId, qint64 tenantId, qint64 requesterUserId,
                                          const QJsonObject &payload, QString *err, int *status) const;

private:
    KivsConfig m_config;
    QSqlDatabase m_db;
};
