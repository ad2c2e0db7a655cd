// KivsApprovalPolicyService: the approval workflow policies of a tenant as its users and
// administrators see them: the built-in level count of a scenario, the stored policy of a
// scenario, the plan a request would get (nothing saved), the administrators' update, and the
// check task sending makes before it stores a send task. Reads approval_workflow_policy,
// approval_policy and the people tables the plans resolve; writes approval_workflow_policy (the
// update route) only.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsApprovalPolicyService {
public:
    KivsApprovalPolicyService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsApprovalPolicyService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // The built-in level count of a scenario (task sending and extracts ask it how many levels a
    // new request will need).
    static int builtInRequiredApprovalLevel(const QString &scenario);

    // "/api/v2/approvals/approval-policies/read": the enterprise policy of one scenario (disabled
    // ones too), or the built-in levels when none is stored; "actions" offers "mod" to
    // administrators. Error: "approval_workflow_policy_row_failed:<db>" (500).
    QJsonObject approvalPolicy(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/approvals/approval-policies/preview": the plan a request of the body's type and
    // scenario would get for the caller, resolved in preview mode (missing people as placeholders);
    // nothing is saved. Any user of the tenant.
    QJsonObject approvalPolicyPreview(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/approvals/approval-policies/update": stores the tenant's enterprise policy of one
    // scenario (at most three checked levels, options, enabled) and answers it as read back.
    // Administrators of the tenant only.
    QJsonObject approvalPolicyMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // True when the "task.send" plan of the payload resolves in strict mode for the requester;
    // otherwise false with the plan's error and status. Task creation stores a send task only then.
    bool validateTaskSendApprovalWorkflow(const QString &corpId, qint64 tenantId, qint64 requesterUserId,
                                          const QJsonObject &payload, QString *err, int *status) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
