// The access checks of the retention folder's services.
#include "retention/kivs_retention_access.h"

#include "base/kivs_error.h"
#include "identity/kivs_permission_service.h"

KivsRetentionAccess::KivsRetentionAccess(const KivsConfig &config, QSqlDatabase db)
    : m_config(config), m_db(std::move(db))
{
}

bool KivsRetentionAccess::requireAdmin(const AuthUser &user, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    if (user.tenantId > 0 && user.role == QLatin1String("admin"))
        return true;
    return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
}

bool KivsRetentionAccess::requirePermission(const AuthUser &user, const QString &permissionKey, QString *err,
                                             int *status) const
{
    kivsSetStatus(status, 200);
    QString reason;
    if (KivsPermissionService(m_config, m_db).hasPermission(user, permissionKey, &reason))
        return true;
    return kivsFailed(err, status, reason.isEmpty() ? QStringLiteral("permission_denied") : reason, 403);
}

bool KivsRetentionAccess::validateTenantScope(const AuthUser &user, const QString &requestedCorpId,
                                               QString *corpId, qint64 *tenantId, QString *err,
                                               int *status) const
{
    QString corp = requestedCorpId.trimmed();
    if (corp.isEmpty())
        corp = user.corpId;
    if (corp.isEmpty())
        corp = m_config.tenant.corpId;
    if (corp.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_corp_id"), 400);
    if (corp != user.corpId)
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    if (m_config.tenant.mode == KivsTenantMode::Single && corp != m_config.tenant.corpId)
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    if (user.tenantId < 1)
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    if (corpId)
        *corpId = corp;
    if (tenantId)
        *tenantId = user.tenantId;
    return true;
}

bool KivsRetentionAccess::requireScopedPermission(const AuthUser &user, const QString &permissionKey,
                                                   const QString &requestedCorpId, QString *corpId, qint64 *tenantId,
                                                   QString *err, int *status) const
{
    return requirePermission(user, permissionKey, err, status)
           && validateTenantScope(user, requestedCorpId, corpId, tenantId, err, status);
}
