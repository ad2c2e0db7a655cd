#include "kivs_permission_service.h"

#include "kivs_tenant_settings.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

void setErr(QString *err, const QString &text)
{
    if (err)
        *err = text;
}

} // namespace

KivsPermissionService::KivsPermissionService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

bool KivsPermissionService::hasPermission(const AuthUser &user, const QString &permissionKey, QString *err) const
{
    if (permissionKey.trimmed().isEmpty()) {
        setErr(err, QStringLiteral("missing_permission_key"));
        return false;
    }
    const QString mode = kivsConfiguredTenantMode(m_config);
    const bool platformAdmin = mode == QLatin1String("multi") && user.actorType == QLatin1String("platform")
        && user.role == QLatin1String("admin");
    if (platformAdmin)
        return true;

    QSqlQuery q(m_db);
    if (user.role == QLatin1String("admin")) {
        q.prepare(QStringLiteral("SELECT assignable_scope, deployment_mode FROM permission WHERE permission_key=? LIMIT 1"));
        q.addBindValue(permissionKey);
        if (!q.exec()) {
            setErr(err, QStringLiteral("permission_check_failed:%1").arg(q.lastError().text()));
            return false;
        }
        if (!q.next() || q.value(0).toString() == QLatin1String("platform")) {
            setErr(err, QStringLiteral("permission_denied"));
            return false;
        }
        const QString deployment = q.value(1).toString();
        if (deployment == QLatin1String("any") || deployment == mode)
            return true;
        setErr(err, QStringLiteral("permission_denied"));
        return false;
    }

    q.prepare(QStringLiteral("SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id AND r.status=0"
                             " JOIN role_permission rp ON rp.role_id=r.id"
                             " WHERE ur.user_id=? AND rp.permission_key=?"
                             " AND (r.scope='builtin' OR (r.scope='tenant' AND r.tenant_id=?)) LIMIT 1"));
    q.addBindValue(user.userId);
    q.addBindValue(permissionKey);
    q.addBindValue(user.tenantId);
    if (!q.exec()) {
        setErr(err, QStringLiteral("permission_check_failed:%1").arg(q.lastError().text()));
        return false;
    }
    if (q.next())
        return true;
    setErr(err, QStringLiteral("permission_denied"));
    return false;
}
