// KivsPolicyService: a tenant's access and rate-limit rules. Built per request (or login) on the
// request's connection; keeps no state between calls.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "policy/kivs_policy_rules.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsPolicyService {
public:
    KivsPolicyService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsPolicyService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // The scope check every policy-rule request passes first: the corp the request acts on (the
    // caller's own), its tenant, and the "policy:manage" permission.
    bool validateAdminRequest(const AuthUser &user, const QJsonObject &request, QString *corpId, qint64 *tenantId,
                              QString *err, int *status) const;
    bool resolveTenantIdForCorpId(const QString &corpId, qint64 *tenantId, QString *err) const;

    // First-match access decision over the tenant's enabled access rules (the "USER-IP-" rules
    // first). True with the decision object; false with an error code when no decision could be
    // made, in which case the caller refuses the request.
    bool evaluateAccess(qint64 tenantId, const QJsonObject &context, QJsonObject *decision, QString *err) const;
    // Whether the tenant certainly has no enabled access rule (its kept rule set read and empty),
    // so that every request of it is allowed by default without building its context; false
    // also when that cannot be told, and evaluateAccess then decides (or fails) as usual.
    bool tenantHasNoAccessRules(qint64 tenantId) const;
    bool evaluateAccessForCorpId(const QString &corpId, const QJsonObject &context, QJsonObject *decision,
                                 QString *err) const;

    // Rule administration (kivs_policy_admin.cpp), preview and catalogue (kivs_policy_preview.cpp).
    // Each returns an empty object on failure with the code and status set.
    QJsonObject policySrh(const AuthUser &user, const QJsonObject &request, QString *err, int *status);
    QJsonObject policyAdd(const AuthUser &user, const QJsonObject &request, QString *err, int *status);
    QJsonObject policyMod(const AuthUser &user, const QJsonObject &request, QString *err, int *status);
    QJsonObject policyDel(const AuthUser &user, const QJsonObject &request, QString *err, int *status);
    QJsonObject policyEnable(const AuthUser &user, const QJsonObject &request, QString *err, int *status);
    QJsonObject policyReorder(const AuthUser &user, const QJsonObject &request, QString *err, int *status);
    QJsonObject policyPreview(const AuthUser &user, const QJsonObject &request, QString *err, int *status);
    // The preview route: a successful preview is also recorded as its own "policy.preview" audit
    // event from `sourceIp`, so the decision an administrator tried out can be traced. A failed
    // record is logged and does not change the answer.
    QJsonObject policyPreviewRecorded(const AuthUser &user, const QJsonObject &request, const QString &sourceIp,
                                      QString *err, int *status);
    QJsonObject policyCatalog(const AuthUser &user, const QJsonObject &request, QString *err, int *status);

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

namespace kivspolicy {

// Role and workspace-group membership, as the role and group subjects of access and rate-limit
// rules test them. False with `err` set when the query failed.
bool userHoldsRole(QSqlDatabase db, qint64 tenantId, qint64 userId, const QString &roleKey, bool *holds, QString *err);
bool userInGroup(QSqlDatabase db, qint64 tenantId, qint64 userId, const QString &workspaceId, bool *member,
                 QString *err);

} // namespace kivspolicy
