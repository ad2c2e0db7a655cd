// KivsApprovalAccess: who acts on approvals. It resolves the caller's corp and tenant for an
// approval operation, tells whether the caller may decide a step, and checks a tenant
// administrator; every other approval class asks it. Reads app_user, role and user_role,
// org_department and user_org_profile; writes nothing.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsApprovalAccess {
public:
    KivsApprovalAccess(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsApprovalAccess(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // The caller's corp and tenant for an approval operation: the tenant context of the request
    // (refusals "public_actor_forbidden", "missing_tenant_id", "forbidden" 403, "missing_corp_id" 400).
    bool validateCorp(const AuthUser &user, const QJsonObject &body, QString *corpId, qint64 *tenantId,
                      QString *err, int *status) const;
    // Whether the caller may decide a step: "role" (the base role equals the reference or a bound
    // active role has that key), "admin" (base role "admin"), "user" (the step's user id, at least 1,
    // is the caller's), "approval_level_title" (the caller leads their own active department and
    // holds the title); never the request's requester; false for any other type.
    bool canActStep(const AuthUser &user, const QString &actorType, const QString &actorRef, qint64 actorUserId,
                    qint64 requesterUserId) const;
    // The tenant administrator check with a body holding only `corpId`; "missing_tenant_id" (403)
    // when the resolved tenant is not `tenantId`.
    bool requireAdmin(const AuthUser &user, const QString &corpId, qint64 tenantId, QString *err, int *status) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
