// KivsRetentionAccess: the access checks the retention folder's services run before their first
// statement (audit retention, audit and log exports, storage and clean-up control): a tenant's
// administrator, a permission of the permission service, the tenant scope of the corp a request
// names. Reads the permission tables through the permission service; writes nothing. Built with
// its service from the configuration and the connection of the request.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QSqlDatabase>
#include <QString>

class KivsRetentionAccess {
public:
    KivsRetentionAccess(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsRetentionAccess(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // A tenant's administrator: tenant id above 0 and role exactly "admin"; else 403
    // "permission_denied". Reads no table.
    bool requireAdmin(const AuthUser &user, QString *err, int *status) const;
    // The permission test of the permission service; every refusal is 403 with its reason (or
    // "permission_denied" when it gives none).
    bool requirePermission(const AuthUser &user, const QString &permissionKey, QString *err, int *status) const;
    // The corp a request names (trimmed; empty falls back to the user's, then the configured one)
    // must be the caller's own, the configured one in single-tenant mode, and the caller must have
    // a tenant. 400 "missing_corp_id" when no corp is known, else 403 "permission_denied".
    bool validateTenantScope(const AuthUser &user, const QString &requestedCorpId, QString *corpId,
                             qint64 *tenantId, QString *err, int *status) const;
    // The permission, then the tenant scope of the corp the request names: what an operation on the
    // caller's own tenant checks before its first statement.
    bool requireScopedPermission(const AuthUser &user, const QString &permissionKey, const QString &requestedCorpId,
                                 QString *corpId, qint64 *tenantId, QString *err, int *status) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
