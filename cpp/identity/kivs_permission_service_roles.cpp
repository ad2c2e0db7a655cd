// KivsPermissionService: the roles of a tenant (listing, creation, change, deletion, grants), the
// helpers the organisation-access operations share, and the start they all make: "user:manage",
// then the addressed tenant.
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_request_context.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_tenant.h"
#include "identity/kivs_auth_internal.h"
#include "identity/kivs_permission_service.h"
#include "identity/kivs_permission_service_internal.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace kivs_permission {

// Without a corpId in the request the caller's own corpId applies, and so it does when the field
// is null, a boolean, an array or an object. A string or number goes through kivsReqString even if
// the result is empty: checkTenant then answers missing_corp_id instead of the request silently
// landing on the caller's own tenant.
QString requestCorpId(const AuthUser &user, const QJsonObject &req)
{
    if (!req.contains(QStringLiteral("corpId")))
        return user.corpId;
    const QJsonValue v = req.value(QStringLiteral("corpId"));
    if (!v.isString() && !v.isDouble())
        return user.corpId;
    return kivsReqString(req, QStringLiteral("corpId"));
}

// Turns corpId into the tenant id the role statements filter by. *tenantId is written on success
// alone, so a caller may not use it after false, and it must not be null, unlike the corpId
// argument of requireManagedTenant.
bool checkTenant(QSqlDatabase db, const KivsConfig &config, const AuthUser &user, const QString &corpId,
                 qint64 *tenantId, QString *err, int *status)
{
    if (corpId.isEmpty()) {
        kivsSetErr(err, QStringLiteral("missing_corp_id"));
        kivsSetStatus(status, 400);
        return false;
    }
    // A platform actor may address a tenant other than its own, so the id has to come from the
    // database. For the others the session already carries it and no query is made.
    if (kivsIsPlatformActor(config, user)) {
        QString dbErr;
        const qint64 id = kivsActiveTenantId(db, corpId, &dbErr);
        // kivsActiveTenantId has two failing results that must stay apart: a negative id means the
        // query failed and gives 500 with the database text, while 0 means that no such tenant was
        // found and gives 404.
        if (id < 0) {
            kivsFail(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(dbErr), 500);
            return false;
        }
        if (id == 0) {
            kivsFail(err, status, QStringLiteral("tenant_not_found"), 404);
            return false;
        }
        *tenantId = id;
        return true;
    }
    // Other callers reach just their own tenant. In single mode the corpId must also equal the
    // configured one, so a session whose corpId differs from the configuration is refused even
    // when it names itself.
    if ((config.tenant.mode == KivsTenantMode::Single && corpId != config.tenant.corpId) || corpId != user.corpId) {
        kivsSetErr(err, QStringLiteral("permission_denied"));
        kivsSetStatus(status, 403);
        return false;
    }
    // A matching corpId is not enough: a session without a positive tenant id would otherwise go
    // on to filter and write roles under tenant 0 or below.
    if (user.tenantId <= 0) {
        kivsSetErr(err, QStringLiteral("missing_tenant_id"));
        kivsSetStatus(status, 403);
        return false;
    }
    *tenantId = user.tenantId;
    return true;
}

// Merges several request fields into one list, in the order of names and then of the array
// elements, keeping the first of equal texts. For example permissions ["a","b"] with
// permissionKeys "a" gives ["a","b"]. Missing fields, empty texts and elements that are neither
// string nor number are dropped without an error.
QStringList reqStringList(const QJsonObject &req, const QStringList &names)
{
    QStringList out;
    QSet<QString> seen;
    auto add = [&](const QString &text) {
        if (!text.isEmpty() && !seen.contains(text)) {
            seen.insert(text);
            out.append(text);
        }
    };
    // Wraps a bare value in an object so that kivsReqString converts it by the same rules as a
    // named request field; array elements and single values therefore come out alike.
    auto scalarText = [](const QJsonValue &v) -> QString {
        QJsonObject holder;
        holder.insert(QStringLiteral("v"), v);
        return kivsReqString(holder, QStringLiteral("v"));
    };
    for (const QString &name : names) {
        const QJsonValue v = req.value(name);
        if (v.isArray()) {
            for (const QJsonValue &e : v.toArray())
                if (e.isString() || e.isDouble())
                    add(scalarText(e));
        } else if (v.isString() || v.isDouble()) {
            add(scalarText(v));
        }
    }
    return out;
}

// Builds the answer for one role from two queries, the row and its permission keys. An empty
// object means failure, with err and status set; a found role has its fields inserted, so callers
// may test isEmpty(). It does not check the tenant: the callers pass ids they have already
// checked, selected by tenant or just inserted.
QJsonObject roleRow(QSqlDatabase db, qint64 roleId, QString *err, int *status)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id, role_key, name, scope, corp_id, tenant_id, builtin, status, created_at, updated_at"
                             " FROM role WHERE id=?"));
    q.addBindValue(roleId);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("role_query_failed:%1").arg(q.lastError().text()));
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("role_not_found"));
        kivsSetStatus(status, 404);
        return QJsonObject();
    }
    QJsonObject o;
    // Ids leave as strings, so a value above 2^53 survives JSON readers that keep numbers as
    // doubles. The same id and key go out under two names each, and both have to stay in step.
    const QString id = QString::number(q.value(0).toLongLong());
    const QString key = q.value(1).toString();
    const QString scope = q.value(3).toString();
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("roleId"), id);
    o.insert(QStringLiteral("roleKey"), key);
    o.insert(QStringLiteral("key"), key);
    o.insert(QStringLiteral("name"), q.value(2).toString());
    o.insert(QStringLiteral("scope"), scope);
    o.insert(QStringLiteral("corpId"), q.value(4).isNull() ? QString() : q.value(4).toString());
    o.insert(QStringLiteral("tenantId"), q.value(5).isNull() ? QString() : QString::number(q.value(5).toLongLong()));
    o.insert(QStringLiteral("builtin"), q.value(6).toLongLong() != 0);
    // Tells a client which roles userRoleSet could accept: tenant roles and builtin ones other
    // than system_admin, while platform roles get false. The status is not part of it, so a
    // disabled role can show assignable true although userRoleSet refuses it.
    const bool assignable = scope == QLatin1String("tenant")
                            || (scope == QLatin1String("builtin") && key != QLatin1String("system_admin"));
    o.insert(QStringLiteral("assignable"), assignable);
    o.insert(QStringLiteral("status"), q.value(7).toInt());
    o.insert(QStringLiteral("createdAt"), q.value(8).toLongLong());
    o.insert(QStringLiteral("updatedAt"), q.value(9).toLongLong());
    QSqlQuery p(db);
    p.prepare(QStringLiteral("SELECT permission_key FROM role_permission WHERE role_id=? ORDER BY permission_key"));
    p.addBindValue(roleId);
    if (!p.exec()) {
        kivsSetErr(err, QStringLiteral("role_permission_query_failed:%1").arg(p.lastError().text()));
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    QJsonArray keys;
    while (p.next())
        keys.append(p.value(0).toString());
    o.insert(QStringLiteral("permissions"), keys);
    return o;
}

// Tells a duplicate key from other database errors, so that callers can answer 409 instead of 500.
// The text test catches drivers that report a different native code but name the UNIQUE constraint
// in the message.
bool isUniqueViolation(const QString &nativeCode, const QString &text)
{
    return nativeCode == QLatin1String("2067") || text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive);
}

} // namespace kivs_permission

using namespace kivs_permission;

namespace {

// reqStringList merges both fields; neither takes precedence over the other.
const QStringList kPermissionNames{QStringLiteral("permissions"), QStringLiteral("permissionKeys")};

// A role's key and name stand in every role list and every account's roles: neither holds a
// control character, and the name no bidirectional control either. Checked after the request's
// other refusals, so that those keep their codes.
bool roleTextsFit(const QString &roleKey, const QString &name, QString *err, int *status)
{
    // roleMod passes an empty string for a text that was not sent, which holds no such character
    // and so passes.
    if (!hasControlCharacter(roleKey) && !hasControlOrBidiCharacter(name))
        return true;
    kivsSetErr(err, QStringLiteral("bad_role_request"));
    kivsSetStatus(status, 400);
    return false;
}

// The second name is read when the first is missing or empty; if both carry text, the first wins.
QString firstNonEmpty(const QJsonObject &req, const char *a, const char *b)
{
    const QString v = kivsReqString(req, QLatin1String(a));
    return v.isEmpty() ? kivsReqString(req, QLatin1String(b)) : v;
}

// Reads status as a whole number, with 0, the value that roles() treats as enabled, for whatever
// else is sent. Thus 1 gives 1, while 1.5 is cut to 1, differs from the original and gives 0; the
// string "1" gives 0 as well.
int requestStatus(const QJsonObject &req)
{
    const QJsonValue v = req.value(QStringLiteral("status"));
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    if (d != static_cast<double>(static_cast<int>(d)))
        return 0;
    return static_cast<int>(d);
}

// Finds the role a request wants to change and proves that it belongs to tenantId. roleMod,
// roleDel and rolePermissionSet rely on this check, since their later statements filter by the
// role id alone. An id takes precedence over a key.
bool managedTenantRoleIdFromReq(QSqlDatabase db, const QJsonObject &req, qint64 tenantId, qint64 *roleId,
                                QString *err, int *status)
{
    const QString idText = firstNonEmpty(req, "roleId", "id");
    const QString keyText = firstNonEmpty(req, "roleKey", "key");
    if (idText.isEmpty() && keyText.isEmpty()) {
        kivsSetErr(err, QStringLiteral("missing_role_id"));
        kivsSetStatus(status, 400);
        return false;
    }
    QSqlQuery q(db);
    if (!idText.isEmpty()) {
        bool ok = false;
        const qint64 id = idText.toLongLong(&ok);
        q.prepare(QStringLiteral("SELECT id, scope, tenant_id FROM role WHERE id=?"));
        // A text that is not a number is looked up as id 0 rather than refused separately, so it
        // normally ends in role_not_found.
        q.addBindValue(ok ? id : 0);
    } else {
        // Keys are searched within the tenant, because another tenant's role or a builtin one may
        // carry the same key.
        q.prepare(QStringLiteral("SELECT id, scope, tenant_id FROM role WHERE role_key=? AND scope='tenant' AND tenant_id=?"));
        q.addBindValue(keyText);
        q.addBindValue(tenantId);
    }
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("role_lookup_failed:%1").arg(q.lastError().text()));
        kivsSetStatus(status, 500);
        return false;
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("role_not_found"));
        kivsSetStatus(status, 404);
        return false;
    }
    // The look-up by id has no tenant filter, so this is where builtin, platform and foreign roles
    // are stopped. A null tenant_id is tested on its own because toLongLong() would turn it into
    // 0.
    if (q.value(1).toString() != QLatin1String("tenant") || q.value(2).isNull() || q.value(2).toLongLong() != tenantId) {
        kivsSetErr(err, QStringLiteral("role_scope_forbidden"));
        kivsSetStatus(status, 403);
        return false;
    }
    *roleId = q.value(0).toLongLong();
    return true;
}

// Checks the keys one by one and stops at the first that fails, naming it in the error; an empty
// list passes. Callers run it before they open their write transaction, so a bad key is refused
// without holding the write lock.
bool validatePermissions(QSqlDatabase db, const QStringList &keys, const QString &tenantMode, QString *err, int *status)
{
    for (const QString &key : keys) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT assignable_scope, deployment_mode FROM permission WHERE permission_key=?"));
        q.addBindValue(key);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("permission_lookup_failed:%1").arg(q.lastError().text()));
            kivsSetStatus(status, 500);
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("permission_not_found:%1").arg(key));
            kivsSetStatus(status, 400);
            return false;
        }
        const QString deployment = q.value(1).toString();
        // The same rule that roles() applies for assignablePermissions, and the two must change
        // together, or clients are offered keys that are refused here. With tenantMode "single",
        // for example, a permission whose deployment_mode is "any" or "single" passes and another
        // mode gives 403.
        if (q.value(0).toString() != QLatin1String("tenant")
            || (deployment != QLatin1String("any") && deployment != tenantMode)) {
            kivsSetErr(err, QStringLiteral("permission_not_assignable:%1").arg(key));
            kivsSetStatus(status, 403);
            return false;
        }
    }
    return true;
}

// Runs inside the caller's transaction and leaves the rollback to it: after false some of the rows
// may already be inserted. The keys are expected without duplicates, as reqStringList delivers
// them.
bool insertPermissions(QSqlDatabase db, qint64 roleId, const QStringList &keys, QString *err, int *status)
{
    for (const QString &key : keys) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(?, ?)"));
        q.addBindValue(roleId);
        q.addBindValue(key);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("role_permission_insert_failed:%1").arg(q.lastError().text()));
            kivsSetStatus(status, 500);
            return false;
        }
    }
    return true;
}

// Ends a transaction after a database error. The callers build text from lastError() as an
// argument, thus before the rollback here can replace that error.
void failTx(QSqlDatabase db, QString *err, int *status, const QString &text)
{
    db.rollback();
    kivsSetErr(err, text);
    kivsSetStatus(status, 500);
}

} // namespace

// Permission comes before tenant, so a caller without user:manage learns nothing about whether a
// corpId exists. corpId may be null when the caller has no use for it, and it is filled even if
// checkTenant then refuses.
bool KivsPermissionService::requireManagedTenant(const AuthUser &user, const QJsonObject &req, QString *corpId,
                                                 qint64 *tenantId, QString *err, int *status) const
{
    if (!requireUserManage(user, err, status))
        return false;
    const QString corp = requestCorpId(user, req);
    if (corpId)
        *corpId = corp;
    return checkTenant(m_db, m_config, user, corp, tenantId, err, status);
}

// Lists the builtin and platform roles together with the addressed tenant's own, and adds the
// permission keys a tenant role may be given. Builtin and platform roles are there to be seen:
// managedTenantRoleIdFromReq refuses to change them.
QJsonObject KivsPermissionService::roles(const AuthUser &user, const QJsonObject &req, QString *err, int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!requireManagedTenant(user, req, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString keyword = kivsReqString(req, QStringLiteral("keyword"));
    const bool includeDisabled = req.value(QStringLiteral("includeDisabled")).toBool(false);
    // The outer parentheses keep the OR together; without them the conditions appended below would
    // bind to the tenant branch alone, and disabled or non-matching builtin roles would slip into
    // the list.
    QString sql = QStringLiteral("SELECT id FROM role WHERE (scope IN ('builtin','platform')"
                                 " OR (scope='tenant' AND tenant_id=?))");
    if (!includeDisabled)
        sql += QStringLiteral(" AND status=0");
    if (!keyword.isEmpty())
        sql += QStringLiteral(" AND (role_key LIKE ? ESCAPE '\\' OR name LIKE ? ESCAPE '\\')");
    sql += QStringLiteral(" ORDER BY builtin DESC, role_key");
    QSqlQuery q(m_db);
    q.prepare(sql);
    // Values are bound in the order of the placeholders: the tenant first, then the pattern twice,
    // once for role_key and once for name. A new condition must be appended to the SQL and bound
    // in the same position.
    q.addBindValue(tenantId);
    if (!keyword.isEmpty()) {
        const QString pattern = kivsLikePattern(keyword);
        q.addBindValue(pattern);
        q.addBindValue(pattern);
    }
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("role_query_failed:%1").arg(q.lastError().text()));
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    // The ids are read to the end before roleRow runs its own queries on the same connection. Ten
    // roles thus cost 22 queries here: one for the ids, twenty for the rows and one for the
    // permissions.
    QList<qint64> ids;
    while (q.next())
        ids.append(q.value(0).toLongLong());
    QJsonArray items;
    for (qint64 id : ids) {
        // One failing row gives up the whole list rather than returning a shortened one. That
        // includes a role deleted since the ids were read, which ends the call with
        // role_not_found.
        const QJsonObject row = roleRow(m_db, id, err, status);
        if (row.isEmpty())
            return QJsonObject();
        items.append(row);
    }
    QSqlQuery p(m_db);
    p.prepare(QStringLiteral("SELECT permission_key FROM permission WHERE assignable_scope='tenant'"
                             " AND deployment_mode IN ('any', ?) ORDER BY category, permission_key"));
    p.addBindValue(kivsTenantModeName(m_config));
    if (!p.exec()) {
        kivsSetErr(err, QStringLiteral("permission_query_failed:%1").arg(p.lastError().text()));
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    QJsonArray assignable;
    while (p.next())
        assignable.append(p.value(0).toString());
    QJsonObject out;
    out.insert(QStringLiteral("items"), items);
    out.insert(QStringLiteral("roles"), items);
    // There is no paging: total is the length of the list sent, under the keyword and status
    // filters.
    out.insert(QStringLiteral("total"), items.size());
    out.insert(QStringLiteral("corpId"), corpId);
    out.insert(QStringLiteral("assignablePermissions"), assignable);
    return out;
}

// Creates a role of the addressed tenant with its permissions in one transaction, so a role never
// stays behind with part of its grants. Everything that can be refused from the request is settled
// before the transaction begins; a duplicate key shows up at the INSERT.
QJsonObject KivsPermissionService::roleAdd(const AuthUser &user, const QJsonObject &req, QString *err, int *status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!requireManagedTenant(user, req, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString roleKey = firstNonEmpty(req, "roleKey", "key");
    const QString name = kivsReqString(req, QStringLiteral("name"));
    const QStringList keys = reqStringList(req, kPermissionNames);
    if (roleKey.isEmpty() || name.isEmpty()) {
        kivsSetErr(err, QStringLiteral("bad_role_request"));
        kivsSetStatus(status, 400);
        return QJsonObject();
    }
    if (!validatePermissions(m_db, keys, kivsTenantModeName(m_config), err, status)
        || !roleTextsFit(roleKey, name, err, status))
        return QJsonObject();
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("role_add_tx_begin_failed"), 5)) {
        kivsSetErr(err, txErr);
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    const qint64 now = kivsNowSecs();
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("INSERT INTO role(role_key, name, scope, corp_id, tenant_id, builtin, status, created_at, updated_at)"
                             " VALUES(?, ?, 'tenant', ?, ?, 0, ?, ?, ?)"));
    q.addBindValue(roleKey);
    q.addBindValue(name);
    q.addBindValue(corpId);
    q.addBindValue(tenantId);
    // A missing status gives 0, so a new role starts out enabled.
    q.addBindValue(requestStatus(req));
    q.addBindValue(now);
    q.addBindValue(now);
    if (!q.exec()) {
        // The error is copied before the rollback, which runs on the same connection and may
        // replace it.
        const QSqlError e = q.lastError();
        m_db.rollback();
        if (isUniqueViolation(e.nativeErrorCode(), e.text())) {
            kivsSetErr(err, QStringLiteral("role_key_exists"));
            kivsSetStatus(status, 409);
        } else {
            kivsSetErr(err, QStringLiteral("role_add_failed:%1").arg(e.text()));
            kivsSetStatus(status, 500);
        }
        return QJsonObject();
    }
    // Taken before insertPermissions adds more rows, since a driver may report the connection's
    // latest insert rather than this statement's.
    const qint64 roleId = q.lastInsertId().toLongLong();
    if (!insertPermissions(m_db, roleId, keys, err, status)) {
        m_db.rollback();
        return QJsonObject();
    }
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("role_add_tx_commit_failed"))) {
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    // Read back after the commit, so the answer shows what is stored. If this read fails the
    // caller gets an error although the role exists, and a repeated call would then meet
    // role_key_exists.
    return roleRow(m_db, roleId, err, status);
}

// Changes key, name or status and leaves out what the request does not carry; permissions go
// through rolePermissionSet. It needs no transaction of its own, as a single UPDATE does the whole
// change.
QJsonObject KivsPermissionService::roleMod(const AuthUser &user, const QJsonObject &req, QString *err, int *status)
{
    qint64 tenantId = 0;
    if (!requireManagedTenant(user, req, nullptr, &tenantId, err, status))
        return QJsonObject();
    qint64 roleId = 0;
    if (!managedTenantRoleIdFromReq(m_db, req, tenantId, &roleId, err, status))
        return QJsonObject();
    const QString name = kivsReqString(req, QStringLiteral("name"));
    // The key has two uses. With an id it is the new key; without one it already served to find
    // the role, so the UPDATE writes the same key back. Renaming a key therefore needs the id.
    const QString roleKey = firstNonEmpty(req, "roleKey", "key");
    const bool statusPresent = req.contains(QStringLiteral("status"));
    if (name.isEmpty() && roleKey.isEmpty() && !statusPresent) {
        kivsSetErr(err, QStringLiteral("bad_role_request"));
        kivsSetStatus(status, 400);
        return QJsonObject();
    }
    if (!roleTextsFit(roleKey, name, err, status))
        return QJsonObject();
    // sets holds fixed SQL fragments and binds their values, added in pairs so that positions
    // match. A request with name and status yields "UPDATE role SET name=?, status=?, updated_at=?
    // WHERE id=?" with four values.
    QStringList sets;
    QVariantList binds;
    if (!roleKey.isEmpty()) {
        sets << QStringLiteral("role_key=?");
        binds << roleKey;
    }
    if (!name.isEmpty()) {
        sets << QStringLiteral("name=?");
        binds << name;
    }
    if (statusPresent) {
        sets << QStringLiteral("status=?");
        binds << requestStatus(req);
    }
    sets << QStringLiteral("updated_at=?");
    binds << kivsNowSecs();
    // The id must come last, because its placeholder stands in the WHERE clause after the SET
    // fragments.
    binds << roleId;
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE role SET %1 WHERE id=?").arg(sets.join(QStringLiteral(", "))));
    for (const QVariant &v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        const QSqlError e = q.lastError();
        if (isUniqueViolation(e.nativeErrorCode(), e.text())) {
            kivsSetErr(err, QStringLiteral("role_key_exists"));
            kivsSetStatus(status, 409);
        } else {
            kivsSetErr(err, QStringLiteral("role_mod_failed:%1").arg(e.text()));
            kivsSetStatus(status, 500);
        }
        return QJsonObject();
    }
    return roleRow(m_db, roleId, err, status);
}

// Deletes a tenant role that no user holds; the caller has to take the role away from its users
// first.
QJsonObject KivsPermissionService::roleDel(const AuthUser &user, const QJsonObject &req, QString *err, int *status)
{
    qint64 tenantId = 0;
    if (!requireManagedTenant(user, req, nullptr, &tenantId, err, status))
        return QJsonObject();
    qint64 roleId = 0;
    if (!managedTenantRoleIdFromReq(m_db, req, tenantId, &roleId, err, status))
        return QJsonObject();
    QString txErr;
    // The write transaction starts before the count, so that no other connection can assign the
    // role between the count and the deletion.
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("role_delete_tx_begin_failed"), 5)) {
        kivsSetErr(err, txErr);
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    QSqlQuery c(m_db);
    c.prepare(QStringLiteral("SELECT COUNT(*) FROM user_role WHERE role_id=?"));
    c.addBindValue(roleId);
    if (!c.exec() || !c.next()) {
        failTx(m_db, err, status, QStringLiteral("role_assignment_query_failed:%1").arg(c.lastError().text()));
        return QJsonObject();
    }
    // A refusal, not a database error, so it rolls back itself instead of using failTx, which
    // would report 500.
    if (c.value(0).toLongLong() > 0) {
        m_db.rollback();
        kivsSetErr(err, QStringLiteral("role_in_use"));
        kivsSetStatus(status, 409);
        return QJsonObject();
    }
    // The grants go before the role they point to: the other order would leave them without a role
    // for a moment, which an enforced foreign key would reject.
    for (const char *sql : {"DELETE FROM role_permission WHERE role_id=?", "DELETE FROM role WHERE id=?"}) {
        QSqlQuery d(m_db);
        d.prepare(QLatin1String(sql));
        d.addBindValue(roleId);
        if (!d.exec()) {
            failTx(m_db, err, status, QStringLiteral("role_delete_failed:%1").arg(d.lastError().text()));
            return QJsonObject();
        }
    }
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("role_delete_tx_commit_failed"))) {
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    QJsonObject out;
    out.insert(QStringLiteral("deleted"), true);
    out.insert(QStringLiteral("roleId"), QString::number(roleId));
    return out;
}

// Replaces the role's grants with the list sent: keys left out are lost, and an empty or absent
// list removes them all. A client that wants to add one key has to send the existing ones too.
QJsonObject KivsPermissionService::rolePermissionSet(const AuthUser &user, const QJsonObject &req, QString *err,
                                                     int *status)
{
    qint64 tenantId = 0;
    if (!requireManagedTenant(user, req, nullptr, &tenantId, err, status))
        return QJsonObject();
    qint64 roleId = 0;
    if (!managedTenantRoleIdFromReq(m_db, req, tenantId, &roleId, err, status))
        return QJsonObject();
    const QStringList keys = reqStringList(req, kPermissionNames);
    if (!validatePermissions(m_db, keys, kivsTenantModeName(m_config), err, status))
        return QJsonObject();
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("role_permission_tx_begin_failed"), 5)) {
        kivsSetErr(err, txErr);
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    // Deletion and insertion share the transaction, so a failed insert brings the old grants back
    // and other connections do not see the role without permissions in between.
    QSqlQuery d(m_db);
    d.prepare(QStringLiteral("DELETE FROM role_permission WHERE role_id=?"));
    d.addBindValue(roleId);
    if (!d.exec()) {
        failTx(m_db, err, status, QStringLiteral("role_permission_delete_failed:%1").arg(d.lastError().text()));
        return QJsonObject();
    }
    if (!insertPermissions(m_db, roleId, keys, err, status)) {
        m_db.rollback();
        return QJsonObject();
    }
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("role_permission_tx_commit_failed"))) {
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    return roleRow(m_db, roleId, err, status);
}
