/*
 * Decides whether a session holds one permission, through a chain of rules where the first that
 * applies settles the answer. Platform actors pass outright, the role "admin" is judged by the
 * permission's own row, and everyone else needs a role grant. A database failure counts as a
 * refusal, with its text in err.
 */
#include "permission/kivs_permission_check.h"

#include "base/kivs_error.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db_statement.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

bool kivsHasPermission(const KivsConfig &config, QSqlDatabase db, const AuthUser &user, const QString &permissionKey,
                       QString *err)
{
    if (permissionKey.trimmed().isEmpty()) {
        kivsSetErr(err, QStringLiteral("missing_permission_key"));
        return false;
    }
    if (kivsIsPlatformActor(config, user))
        return true;
    if (user.role == QLatin1String("admin")) {
        // A single-tenant node has no platform administrator: its corp's administrator keeps the
        // node itself (peer nodes, the node mTLS and web TLS identities), which "node:manage" guards.
        if (config.tenant.mode == KivsTenantMode::Single && permissionKey == QLatin1String("node:manage")
            && !user.corpId.isEmpty() && user.corpId == config.tenant.corpId)
            return true;
        // From here an admin's answer rests on this row alone; role grants are not consulted.
        KivsStatement q(db, "SELECT assignable_scope, deployment_mode FROM permission WHERE permission_key=? LIMIT 1");
        q->addBindValue(permissionKey);
        if (!q->exec()) {
            kivsSetErr(err, QStringLiteral("permission_check_failed:%1").arg(q->lastError().text()));
            return false;
        }
        // A key without a row is refused even to an admin.
        if (!q->next() || q->value(0).toString() == QLatin1String("platform")) {
            kivsSetErr(err, QStringLiteral("permission_denied"));
            return false;
        }
        // A permission marked for one deployment mode is refused to admins in another; "any" fits
        // both.
        const QString deployment = q->value(1).toString();
        if (deployment == QLatin1String("any") || deployment == kivsTenantModeName(config))
            return true;
        kivsSetErr(err, QStringLiteral("permission_denied"));
        return false;
    }
    static const QByteArray grantSql = QByteArray("SELECT 1") + kKivsRoleGrantJoins
        + " WHERE ur.user_id=? AND rp.permission_key=?" + kKivsRoleGrantScope + " LIMIT 1";
    KivsStatement q(db, grantSql.constData());
    // Values are bound in placeholder order: the tenant comes last because kKivsRoleGrantScope
    // follows the user and key conditions.
    q->addBindValue(user.userId);
    q->addBindValue(permissionKey);
    q->addBindValue(user.tenantId);
    if (!q->exec()) {
        kivsSetErr(err, QStringLiteral("permission_check_failed:%1").arg(q->lastError().text()));
        return false;
    }
    if (q->next())
        return true;
    kivsSetErr(err, QStringLiteral("permission_denied"));
    return false;
}
