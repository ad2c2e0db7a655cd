/*
 * Works out what a signed-in user may do and answers it either as a QJsonObject or as ready JSON
 * bytes, and lists the permission catalogue to those who hold "user:manage". sessionAuthority and
 * currentUser both take their keys and role rows from readAuthority, and both forms of a role item
 * are filled by roleMembers, so a change to either helper reaches both answers. Failures are
 * reported through `err` and `status` with an empty return value, and rows read before a failure
 * are not handed out.
 */
#include "identity/kivs_permission_service.h"

#include "base/kivs_error.h"
#include "base/kivs_json_writer.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db_raw.h"
#include "identity/kivs_auth_internal.h"
#include "permission/kivs_permission_check.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <optional>
#include <type_traits>

namespace {

// One role as the identity answers list it.
struct RoleRow {
    qint64 id = 0;
    QString key;
    QString name;
    QString scope;
    // Empty for a role whose tenant_id is NULL, which is a different state from a tenant id of 0.
    std::optional<qint64> tenantId;
    bool builtin = false;
    int status = 0;
};

// Columns from `first` on: id, role_key, name, scope, tenant_id, builtin, status.
RoleRow roleRow(const KivsRawStatement &q, int first = 0)
{
    // Columns are read by position, so each SELECT that feeds this must keep the order above.
    // readAuthority passes 1 as `first` because its column 0 tells the two halves of the union
    // apart; kivsUserRoles starts at 0.
    RoleRow r;
    r.id = q.int64(first);
    r.key = q.text(first + 1);
    r.name = q.text(first + 2);
    r.scope = q.text(first + 3);
    if (!q.isNull(first + 4))
        r.tenantId = q.int64(first + 4);
    r.builtin = q.int64(first + 5) != 0;
    r.status = int(q.int64(first + 6));
    return r;
}

// The members of a role item, given to `put(key, value)` (QString, bool or int values), so that the
// object and the written form list the same members.
template <class Put>
void roleMembers(const RoleRow &r, Put &&put)
{
    // Ids go out as texts because many JSON readers hold numbers as doubles, which are exact only
    // up to 9007199254740992.
    const QString id = QString::number(r.id);
    put("id", id);
    put("roleId", id);
    put("roleKey", r.key);
    put("key", r.key);
    put("name", r.name);
    put("scope", r.scope);
    // The member is present even without a tenant: tenant 42 gives "42", no tenant gives an empty
    // text.
    put("tenantId", r.tenantId ? QString::number(*r.tenantId) : QString());
    put("builtin", r.builtin);
    put("status", r.status);
}

QJsonObject roleItem(const RoleRow &r)
{
    QJsonObject o;
    roleMembers(r, [&](const char *key, const auto &value) { o.insert(QLatin1String(key), value); });
    return o;
}

void writeRoleItem(KivsJsonArrayWriter *roles, const RoleRow &r)
{
    KivsJsonObjectWriter o;
    roleMembers(r, [&](const char *key, const auto &value) {
        using Value = std::decay_t<decltype(value)>;
        // The branch is picked at compile time from the exact type `put` receives. Types other
        // than bool and int fall to the text branch, so a member of a new type needs a branch of
        // its own here.
        if constexpr (std::is_same_v<Value, bool>)
            o.boolean(key, value);
        else if constexpr (std::is_same_v<Value, int>)
            o.integer(key, value);
        else
            o.text(key, value);
    });
    std::string json;
    o.finishInto(&json);
    // The finished object is embedded as JSON; passing it as a text would quote and escape it.
    roles->raw(json);
}

// The permission keys and role items of a session's holder, read in one snapshot.
bool readAuthority(const KivsConfig &config, QSqlDatabase db, const AuthUser &user, QStringList *keys,
                   QList<RoleRow> *roles, QString *err, int *status)
{
    // Clears a message left by an earlier call, so that a text in `err` after this call comes from
    // this call.
    if (err)
        err->clear();
    kivsSetStatus(status, 200);
    const QString mode = kivsTenantModeName(config);
    // Built once and kept for the life of the process, so the pointer handed to the statement
    // stays valid. Its first placeholder is the user and its second, inside the scope condition,
    // the tenant; the binds below rely on that order.
    static const QByteArray grantedSql = QByteArray("SELECT DISTINCT rp.permission_key") + kKivsRoleGrantJoins
        + " WHERE ur.user_id=?" + kKivsRoleGrantScope + " ORDER BY rp.permission_key";
    // Three cases: a platform actor gets the whole catalogue, another "admin" gets the keys that
    // are not platform-scoped and fit this deployment mode, and the rest get the keys their roles
    // grant. The platform test comes first, so a platform actor is never narrowed by the "admin"
    // case.
    const bool platform = kivsIsPlatformActor(config, user);
    const bool granted = !platform && user.role != QLatin1String("admin");
    // Both reads see one snapshot, in one read transaction instead of one each.
    KivsReadTransaction read(db);
    KivsRawStatement q(db, platform  ? "SELECT permission_key FROM permission ORDER BY permission_key"
                             : granted ? grantedSql.constData()
                                       : "SELECT permission_key FROM permission WHERE assignable_scope<>'platform'"
                                         " AND deployment_mode IN ('any', ?) ORDER BY permission_key");
    if (granted) {
        q.bind(1, user.userId);
        q.bind(2, user.tenantId);
    } else if (!platform) {
        // The platform query has no placeholder, so nothing is bound for it.
        q.bind(1, mode);
    }
    while (q.next())
        keys->append(q.text(0));
    // next() gives false at the end of the rows and on an error alike; ok() tells them apart, so a
    // broken read is not taken for a short list of keys.
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("permission_query_failed:%1").arg(q.error()), 500);
    const QString sessionRole
        = user.role == QLatin1String("admin") ? QStringLiteral("system_admin") : QStringLiteral("user");
    // The user's roles (first column 0, by key) and, in the same statement, the built-in role of
    // the session's own role (first column 1), which is listed too when the user holds no role of
    // that key.
    KivsRawStatement r(db, "SELECT 0, r.id, r.role_key, r.name, r.scope, r.tenant_id, r.builtin, r.status"
                             " FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=?"
                             " UNION ALL SELECT * FROM (SELECT 1, id, role_key, name, scope, tenant_id, builtin, status"
                             " FROM role WHERE role_key=? AND status=0 AND scope IN ('builtin','platform') LIMIT 1)"
                             " ORDER BY 1, 3");
    r.bind(1, user.userId);
    r.bind(2, sessionRole);
    std::optional<RoleRow> builtin;
    bool present = false;
    while (r.next()) {
        // A non-zero marker is the built-in candidate. It is held back, because whether it is
        // listed depends on the user's own rows.
        if (r.int64(0) != 0) {
            builtin = roleRow(r, 1);
            continue;
        }
        // Only the key is compared, so an assigned role counts as present whatever its status. A
        // user holding "auditor" and "user" gets those two and the candidate is dropped; a user
        // with no roles gets the built-in "user" alone.
        present = present || r.text(2) == sessionRole;
        roles->append(roleRow(r, 1));
    }
    if (!r.ok())
        return kivsFailed(err, status, QStringLiteral("user_role_query_failed:%1").arg(r.error()), 500);
    r.finish();
    // The rows are already copied into `keys`, `roles` and `builtin`, so the snapshot can be given
    // up before the list is completed.
    read.end();
    if (!present) {
        // Without an active built-in or platform role of that key the whole answer fails with 500,
        // rather than listing a holder without the session's role.
        if (!builtin)
            return kivsFailed(err, status, QStringLiteral("session_role_not_found:%1").arg(sessionRole), 500);
        roles->append(*builtin);
    }
    return true;
}

} // namespace

// Lists just the assigned roles; unlike readAuthority it does not add the built-in role of the
// session.
QJsonArray kivsUserRoles(QSqlDatabase db, qint64 userId, QString *err, int *status)
{
    kivsSetStatus(status, 200);
    KivsRawStatement q(db, "SELECT r.id, r.role_key, r.name, r.scope, r.tenant_id, r.builtin, r.status"
                           " FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=? ORDER BY r.role_key");
    q.bind(1, userId);
    QJsonArray items;
    while (q.next())
        items.append(roleItem(roleRow(q)));
    // Items gathered before an error are dropped, so a caller never receives part of the list.
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("user_role_query_failed:%1").arg(q.error()));
        kivsSetStatus(status, 500);
        return QJsonArray();
    }
    return items;
}

// `config` must outlive the service, since the member is a reference. The QSqlDatabase is a
// handle, so its copy works on the caller's connection and inside the caller's transaction.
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
    // An empty `checkErr` means a plain refusal and becomes "permission_denied"; a text from the
    // check itself is passed on. Both answer 403.
    kivsSetErr(err, checkErr.isEmpty() ? QStringLiteral("permission_denied") : checkErr);
    kivsSetStatus(status, 403);
    return false;
}

QJsonObject KivsPermissionService::permissions(const AuthUser &user, QString *err, int *status) const
{
    // The check has already filled `err` and `status`, so the empty object is returned as it is.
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
        // True only for scope "tenant" together with a deployment mode of "any" or the running
        // one. A tenant-scoped key meant for another mode is still listed, but with false here.
        o.insert(QStringLiteral("tenantAssignable"),
                 scope == QLatin1String("tenant") && (deployment == QLatin1String("any") || deployment == mode));
        o.insert(QStringLiteral("createdAt"), q.value(6).toLongLong());
        items.append(o);
    }
    QJsonObject out;
    out.insert(QStringLiteral("items"), items);
    // The same array under a second name; `total` counts it once.
    out.insert(QStringLiteral("permissions"), items);
    out.insert(QStringLiteral("total"), items.size());
    out.insert(QStringLiteral("deploymentMode"), mode);
    return out;
}

QJsonObject KivsPermissionService::sessionAuthority(const AuthUser &user, QString *err, int *status) const
{
    QStringList keys;
    QList<RoleRow> rows;
    // An empty object means failure; `err` and `status` then hold what readAuthority set.
    if (!readAuthority(m_config, m_db, user, &keys, &rows, err, status))
        return QJsonObject();
    QJsonArray roles;
    for (const RoleRow &row : std::as_const(rows))
        roles.append(roleItem(row));
    QJsonObject out;
    out.insert(QStringLiteral("permissions"), QJsonArray::fromStringList(keys));
    out.insert(QStringLiteral("roles"), roles);
    return out;
}

KivsJsonBytes KivsPermissionService::currentUser(const AuthUser &user, QString *err, int *status) const
{
    // Every signed-in page asks for this answer, so it is written straight as bytes rather than
    // built as a QJsonObject and serialised after.
    QStringList keys;
    QList<RoleRow> rows;
    if (!readAuthority(m_config, m_db, user, &keys, &rows, err, status))
        return KivsJsonBytes();
    const QString id = QString::number(user.userId);
    // An account without a display name is shown by its username, in the outer object and in
    // "user" alike.
    const QString displayName = user.displayName.isEmpty() ? user.username : user.displayName;
    KivsJsonArrayWriter permissions;
    for (const QString &key : std::as_const(keys))
        permissions.text(key);
    KivsJsonArrayWriter roles;
    for (const RoleRow &row : std::as_const(rows))
        writeRoleItem(&roles, row);
    KivsJsonObjectWriter u;
    u.text("id", id);
    u.text("username", user.username);
    u.text("displayName", displayName);
    KivsJsonObjectWriter o;
    o.text("id", id);
    o.text("userId", id);
    o.text("username", user.username);
    o.text("displayName", displayName);
    o.text("corpId", user.corpId);
    // A tenant id of 0 or below is written as an empty text, the same form a role without a tenant
    // has.
    o.text("tenantId", user.tenantId > 0 ? QString::number(user.tenantId) : QString());
    o.text("actorType", kivsActorTypeName(user.actorType));
    o.text("role", user.role);
    o.integer("status", user.status);
    o.text("tenantMode", kivsTenantModeName(m_config));
    o.text("nodeId", m_config.nodeId);
    o.text("supervisionRole", m_config.supervision.role);
    // The arrays and the nested user are finished JSON already and go in unquoted.
    o.raw("permissions", permissions.finish());
    o.raw("roles", roles.finish());
    o.raw("user", u.finish());
    return KivsJsonBytes{o.finish()};
}
