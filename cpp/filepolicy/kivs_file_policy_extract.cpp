// Extract links: opening a policy's link (signed-in and public) and public code verification.
#include "filepolicy/kivs_file_policy.h"

#include "base/kivs_error.h"
#include "base/kivs_request_context.h"
#include "base/kivs_time.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "filepolicy/kivs_extract_grant.h"
#include "filepolicy/kivs_file_policy_request.h"
#include "filepolicy/kivs_file_policy_view.h"
#include "filepolicy/kivs_share_decision.h"

using namespace kivs_file_policy;

bool KivsFilePolicyService::publicUserForPolicy(const QJsonObject &request, AuthUser *user, QString *err,
                                                int *status) const
{
    return KivsShareDecision::publicVisitor(m_db, requestPolicyId(request), std::nullopt, user, err, status);
}

QJsonObject KivsFilePolicyService::extractOpen(const AuthUser &caller, const QJsonObject &request, QString *err,
                                               int *status) const
{
    const QString policyId = requestPolicyId(request);
    if (policyId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_policy_id"), 400);
    QVariantList row;
    {
        // The select and its row live in this inner block, so the statement is gone before
        // policyRow is handed the same connection; only the copied values go on.
        KivsCachedSql q(m_db,
                        QStringLiteral("SELECT %1 FROM file_outbound_policy WHERE tenant_id=? AND policy_id=?")
                            .arg(QLatin1String(kPolicyViewColumns)),
                        {caller.tenantId, policyId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("extract_open_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("policy_not_found"), 404);
        row = policyViewValues(q.query());
    }
    QJsonObject view = policyRow(row, m_config, m_db, caller);
    // Any other approval status leaves the view as policyRow built it, without a state added here.
    const QString approval = view.value(QStringLiteral("approvalStatus")).toString();
    if (approval == QLatin1String("pending"))
        view.insert(QStringLiteral("state"), QStringLiteral("pendingApproval"));
    else if (approval == QLatin1String("rejected"))
        view.insert(QStringLiteral("state"), QStringLiteral("rejected"));
    // The result of the audit write is not looked at: a failed record does not withhold the view
    // from the caller.
    writeAudit(caller, QStringLiteral("file.extract.open"), QStringLiteral("success"), QString(), view);
    return view;
}

QJsonObject KivsFilePolicyService::extractOpenPublic(const QJsonObject &request, QString *err, int *status) const
{
    AuthUser visitor;
    // The request brings only a policy id, so the visitor has to be resolved first: the lookup
    // below is bound to the visitor's tenant.
    if (!publicUserForPolicy(request, &visitor, err, status))
        return {};
    const QString policyId = requestPolicyId(request);
    {
        KivsCachedSql q(m_db, "SELECT revoked_at IS NOT NULL, approval_status, valid_from, valid_until FROM "
                        "file_outbound_policy WHERE tenant_id=? AND policy_id=?",
                        {visitor.tenantId, policyId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("extract_policy_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("policy_not_found"), 404);
        // Revocation and approval come before the window, so a pending policy that has also run
        // out is refused for its approval state.
        if (!KivsExtractGrant::requireApprovedPolicyState(q.value(0).toInt() == 1, q.value(1).toString(), err, status))
            return {};
        // A NULL bound becomes 0, which the check below takes as open on that side.
        const qint64 validFrom = q.value(2).isNull() ? 0 : q.value(2).toLongLong();
        const qint64 validUntil = q.value(3).isNull() ? 0 : q.value(3).toLongLong();
        const qint64 now = kivsNowSecs();
        // Both ends belong to the window: with validFrom 500 and validUntil 1000 the link opens at
        // 500 and at 1000 and is refused at 499 and 1001. A link that has not begun yet gives
        // "policy_expired" as well.
        if ((validFrom > 0 && now < validFrom) || (validUntil > 0 && validUntil < now))
            return kivsFail(err, status, QStringLiteral("policy_expired"), 403);
    }
    // extractOpen writes the status only when it refuses, so success is set here first. A policy
    // deleted between the two lookups still ends in its 404.
    kivsSetStatus(status, 200);
    return extractOpen(visitor, request, err, status);
}

QJsonObject KivsFilePolicyService::extractVerifyCodePublic(const QJsonObject &request, const QString &clientIp,
                                                           QString *err, int *status) const
{
    AuthUser visitor;
    if (!publicUserForPolicy(request, &visitor, err, status))
        return {};
    // The address goes along because visitors of one link share one pseudo-user, who alone could
    // not tell their attempts apart.
    return verifyCode(visitor, request, clientIp, err, status);
}
