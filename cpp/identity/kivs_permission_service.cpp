#include "identity/kivs_permission_service.h"

#include "base/kivs_error.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db_raw.h"
#include "identity/kivs_auth_internal.h"
#include "permission/kivs_permission_check.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// Columns from `first` on: id, role_key, name, scope, tenant_id, builtin, status.
QJsonObject roleItem(const KivsRawStatement &q, int first = 0)
{
    QJsonObject o;
    const QString id = QString::number(q.int64(first));
    const QString key = q.text(first + 1);
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("roleId"), id);
    o.insert(QStringLiteral("roleKey"), key);
    o.insert(QStringLiteral("key"), key);
    o.insert(QStringLiteral("name"), q.text(first + 2));
    o.insert(QStringLiteral("scope"), q.text(first + 3));
    o.insert(QStringLiteral("tenantId"), q.isNull(first + 4) ? QString() : QString::number(q.int64(first + 4)));
    o.insert(QStringLiteral("builtin"), q.int64(first + 5) != 0);
    o.insert(QStringLiteral("status"), int(q.int64(first + 6)));
    return o;
}

} // namespace

QJsonArray kivsUserRoles(QSqlDatabase db, qint64 userId, QString *err, int *status)
{
    kivsSetStatus(status, 200);
    KivsRawStatement q(db, "SELECT r.id, r.role_key, r.name, r.scope, r.tenant_id, r.builtin, r.status"
                           " FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=? ORDER BY r.role_key");
    q.bind(1, userId);
    QJsonArray items;
    while (q.next())
        items.append(roleItem(q));
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("user_role_query_failed:%1").arg(q.error()));
        kivsSetStatus(status, 500);
        return QJsonArray();
    }
    return items;
}

KivsPermissionService::KivsPermissionService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

bool KivsPermissionService::hasPermission(const AuthUser &user, const QString &permissionKey, QString *err) const
{
    return kivsHasPermission(m_config, m_db, user, permissionKey, err);
}

bool KivsPermissionService::requireUserManage(const AuthUser &user, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    QString checkErr;
    if (hasPermission(user, QStringLiteral("user:manage"), &checkErr))
        return true;
    kivsSetErr(err, checkErr.isEmpty() ? QStringLiteral("permission_denied") : checkErr);
    kivsSetStatus(status, 403);
    return false;
}

QJsonObject KivsPermissionService::permissions(const AuthUser &user, QString *err, int *status) const
{
    if (!requireUserManage(user, err, status))
        return QJsonObject();
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("SELECT permission_key, name, category, COALESCE(description, ''), assignable_scope,"
                               " deployment_mode, created_at FROM permission ORDER BY category, permission_key"))) {
        kivsSetErr(err, QStringLiteral("permission_query_failed:%1").arg(q.lastError().text()));
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    const QString mode = kivsTenantModeName(m_config);
    QJsonArray items;
    while (q.next()) {
        QJsonObject o;
        const QString key = q.value(0).toString();
        const QString scope = q.value(4).toString();
        const QString deployment = q.value(5).toString();
        o.insert(QStringLiteral("permissionKey"), key);
        o.insert(QStringLiteral("key"), key);
        o.insert(QStringLiteral("name"), q.value(1).toString());
        o.insert(QStringLiteral("category"), q.value(2).toString());
        o.insert(QStringLiteral("description"), q.value(3).toString());
        o.insert(QStringLiteral("assignableScope"), scope);
        o.insert(QStringLiteral("deploymentMode"), deployment);
        o.insert(QStringLiteral("tenantAssignable"),
                 scope == QLatin1String("tenant") && (deployment == QLatin1String("any") || deployment == mode));
        o.insert(QStringLiteral("createdAt"), q.value(6).toLongLong());
        items.append(o);
    }
    QJsonObject out;
    out.insert(QStringLiteral("items"), items);
    out.insert(QStringLiteral("permissions"), items);
    out.insert(QStringLiteral("total"), items.size());
    out.insert(QStringLiteral("deploymentMode"), mode);
    return out;
}

QJsonObject KivsPermissionService::sessionAuthority(const AuthUser &user, QString *err, int *status) const
{
    if (err)
        err->clear();
    kivsSetStatus(status, 200);
    const QString mode = kivsTenantModeName(m_config);
    static const QByteArray grantedSql = QByteArray("SELECT DISTINCT rp.permission_key") + kKivsRoleGrantJoins
        + " WHERE ur.user_id=?" + kKivsRoleGrantScope + " ORDER BY rp.permission_key";
    const bool platform = kivsIsPlatformActor(m_config, user);
    const bool granted = !platform && user.role != QLatin1String("admin");
    // Both reads see one snapshot, in one read transaction instead of one each.
    KivsReadTransaction read(m_db);
    KivsRawStatement q(m_db, platform  ? "SELECT permission_key FROM permission ORDER BY permission_key"
                             : granted ? grantedSql.constData()
                                       : "SELECT permission_key FROM permission WHERE assignable_scope<>'platform'"
                                         " AND deployment_mode IN ('any', ?) ORDER BY permission_key");
    if (granted) {
        q.bind(1, user.userId);
        q.bind(2, user.tenantId);
    } else if (!platform) {
        q.bind(1, mode);
    }
    QJsonArray keys;
    while (q.next())
        keys.append(q.text(0));
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("permission_query_failed:%1").arg(q.error()));
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    const QString sessionRole
        = user.role == QLatin1String("admin") ? QStringLiteral("system_admin") : QStringLiteral("user");
    // The user's roles (first column 0, by key) and, in the same statement, the built-in role of
    // the session's own role (first column 1), which is listed too when the user holds no role of
    // that key.
    KivsRawStatement r(m_db, "SELECT 0, r.id, r.role_key, r.name, r.scope, r.tenant_id, r.builtin, r.status"
                             " FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=?"
                             " UNION ALL SELECT * FROM (SELECT 1, id, role_key, name, scope, tenant_id, builtin, status"
                             " FROM role WHERE role_key=? AND status=0 AND scope IN ('builtin','platform') LIMIT 1)"
                             " ORDER BY 1, 3");
    r.bind(1, user.userId);
    r.bind(2, sessionRole);
    QJsonArray roles;
    QJsonObject builtin;
    bool present = false;
    while (r.next()) {
        if (r.int64(0) != 0) {
            builtin = roleItem(r, 1);
            continue;
        }
        present = present || r.text(2) == sessionRole;
        roles.append(roleItem(r, 1));
    }
    if (!r.ok()) {
        kivsSetErr(err, QStringLiteral("user_role_query_failed:%1").arg(r.error()));
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    r.finish();
    read.end();
    if (!present) {
        if (builtin.isEmpty()) {
            kivsSetErr(err, QStringLiteral("session_role_not_found:%1").arg(sessionRole));
            kivsSetStatus(status, 500);
            return QJsonObject();
        }
        roles.append(builtin);
    }
    QJsonObject out;
    out.insert(QStringLiteral("permissions"), keys);
    out.insert(QStringLiteral("roles"), roles);
    return out;
}

QJsonObject KivsPermissionService::currentUser(const AuthUser &user, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    const QString id = QString::number(user.userId);
    const QString displayName = user.displayName.isEmpty() ? user.username : user.displayName;
    QJsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("userId"), id);
    o.insert(QStringLiteral("username"), user.username);
    o.insert(QStringLiteral("displayName"), displayName);
    o.insert(QStringLiteral("corpId"), user.corpId);
    o.insert(QStringLiteral("tenantId"), user.tenantId > 0 ? QString::number(user.tenantId) : QString());
    o.insert(QStringLiteral("actorType"), kivsActorTypeName(user.actorType));
    o.insert(QStringLiteral("role"), user.role);
    o.insert(QStringLiteral("status"), user.status);
    o.insert(QStringLiteral("tenantMode"), kivsTenantModeName(m_config));
    o.insert(QStringLiteral("nodeId"), m_config.nodeId);
    o.insert(QStringLiteral("supervisionRole"), m_config.supervision.role);
    int authStatus = 200;
    const QJsonObject authority = sessionAuthority(user, err, &authStatus);
    if (authStatus != 200) {
        kivsSetStatus(status, authStatus);
        return QJsonObject();
    }
    o.insert(QStringLiteral("permissions"), authority.value(QStringLiteral("permissions")));
    o.insert(QStringLiteral("roles"), authority.value(QStringLiteral("roles")));
    QJsonObject u;
    u.insert(QStringLiteral("id"), id);
    u.insert(QStringLiteral("username"), user.username);
    u.insert(QStringLiteral("displayName"), displayName);
    o.insert(QStringLiteral("user"), u);
    return o;
}
