// KivsPermissionService: replacing the whole role set of one user of the addressed tenant.
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db.h"
#include "identity/kivs_auth_internal.h"
#include "identity/kivs_permission_service.h"
#include "identity/kivs_permission_service_internal.h"

#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

// Works in three stages: find the target user within the tenant, turn the entries sent into role
// ids, then replace the user's rows in one transaction. Whatever can be refused is refused in the
// first two stages, before anything is written.
QJsonObject KivsPermissionService::userRoleSet(const AuthUser &user, const QJsonObject &req, QString *err, int *status)
{
    auto fail = [&](const QString &code, int httpStatus) { return kivsFail(err, status, code, httpStatus); };
    qint64 tenantId = 0;
    if (!requireManagedTenant(user, req, nullptr, &tenantId, err, status))
        return QJsonObject();

    QString idText = kivsReqString(req, QStringLiteral("userId"));
    if (idText.isEmpty())
        idText = kivsReqString(req, QStringLiteral("id"));
    const QString username = kivsReqString(req, QStringLiteral("username"));
    if (idText.isEmpty() && username.isEmpty())
        return fail(QStringLiteral("missing_user_id"), 400);

    // A numeric id decides the look-up even if a username is sent as well. An empty or non-numeric
    // id leaves numeric false, and the search goes by username.
    bool numeric = false;
    const qint64 targetId = idText.toLongLong(&numeric);
    // The look-up is its own scope: its statement is released before the write transaction below,
    // which an unreleased read statement would keep from waiting for the lock or seeing newer writes.
    qint64 userId = 0;
    QJsonObject out;
    bool targetIsAdmin = false;
    {
        QSqlQuery u(m_db);
        const QString columns = QStringLiteral("SELECT id, corp_id, username, role, status,"
                                               " COALESCE(display_name, username), email FROM app_user");
        if (numeric) {
            u.prepare(columns + QStringLiteral(" WHERE id=? AND tenant_id=?"));
            u.addBindValue(targetId);
        } else {
            u.prepare(columns + QStringLiteral(" WHERE username=? AND tenant_id=?"));
            // A username wins over a non-numeric id; without one the id text itself is tried as a
            // name. So userId "alice" alone finds the user alice, while userId "alice" with
            // username "bob" finds bob.
            u.addBindValue(username.isEmpty() ? idText : username);
        }
        // Both forms of the query end in tenant_id=?, so a user of another tenant gets the same
        // user_not_found as one that does not exist.
        u.addBindValue(tenantId);
        if (!u.exec())
            return fail(QStringLiteral("user_lookup_failed:%1").arg(u.lastError().text()), 500);
        if (!u.next())
            return fail(QStringLiteral("user_not_found"), 404);
        userId = u.value(0).toLongLong();
        out.insert(QStringLiteral("id"), QString::number(userId));
        out.insert(QStringLiteral("userId"), QString::number(userId));
        out.insert(QStringLiteral("corpId"), u.value(1).toString());
        out.insert(QStringLiteral("username"), u.value(2).toString());
        out.insert(QStringLiteral("role"), u.value(3).toString());
        out.insert(QStringLiteral("status"), u.value(4).toInt());
        out.insert(QStringLiteral("name"), u.value(5).toString());
        out.insert(QStringLiteral("email"), u.value(6).isNull() ? QString() : u.value(6).toString());
        // Kept in a variable because the statement is gone once the block ends, and the check
        // below needs the role.
        targetIsAdmin = u.value(3).toString() == QLatin1String("admin");
    }
    // The permission to manage users is not enough to touch an admin's roles: that takes a
    // platform actor or another admin. It comes after the look-up because the target's role is
    // known no earlier.
    if (targetIsAdmin && !kivsIsPlatformActor(m_config, user) && user.role != QLatin1String("admin"))
        return fail(QStringLiteral("role_scope_forbidden"), 403);

    // The three fields are merged, and each entry may be an id or a key whatever field it came in.
    // If none of them holds an entry, the list is empty and the user ends up without roles.
    const QStringList entries = kivs_permission::reqStringList(
        req, {QStringLiteral("roles"), QStringLiteral("roleIds"), QStringLiteral("roleKeys")});
    QList<qint64> roleIds;
    for (const QString &entry : entries) {
        bool isId = false;
        const qint64 roleId = entry.toLongLong(&isId);
        QSqlQuery r(m_db);
        // An entry that parses as a number is taken as an id, so a role whose key is made of
        // digits can be assigned by its id alone.
        if (isId) {
            r.prepare(QStringLiteral("SELECT id, scope, tenant_id, role_key, status FROM role WHERE id=?"));
            r.addBindValue(roleId);
        } else {
            // A tenant role may share its key with a builtin one. The CASE sorts the tenant's row
            // first and LIMIT 1 keeps it, so the tenant's own role hides the builtin role.
            r.prepare(QStringLiteral("SELECT id, scope, tenant_id, role_key, status FROM role WHERE role_key=?"
                                     " AND (scope='builtin' OR (scope='tenant' AND tenant_id=?))"
                                     " ORDER BY CASE WHEN scope='tenant' THEN 0 ELSE 1 END LIMIT 1"));
            r.addBindValue(entry);
            r.addBindValue(tenantId);
        }
        if (!r.exec())
            return fail(QStringLiteral("role_lookup_failed:%1").arg(r.lastError().text()), 500);
        if (!r.next())
            return fail(QStringLiteral("role_not_found"), 404);
        const QString scope = r.value(1).toString();
        // The look-up by id filters nothing, so status, scope and tenant are checked here for both
        // forms. Platform roles fail on the scope, and system_admin is refused by its key in
        // either scope. One refused entry stops the whole call.
        const bool refused = r.value(4).toInt() != 0
                             || (scope != QLatin1String("builtin") && scope != QLatin1String("tenant"))
                             || (scope == QLatin1String("tenant") && r.value(2).toLongLong() != tenantId)
                             || r.value(3).toString() == QLatin1String("system_admin");
        if (refused)
            return fail(QStringLiteral("role_scope_forbidden"), 403);
        const qint64 id = r.value(0).toLongLong();
        // reqStringList drops equal texts, but an id and a key can still name the same role: "3"
        // and the key of role 3 give one entry here and thus one insert.
        if (!roleIds.contains(id))
            roleIds.append(id);
    }

    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("user_role_tx_begin_failed"), 5))
        return fail(txErr, 500);
    QSqlQuery d(m_db);
    // Removing the old rows first means there is no need to compare the sets; the transaction
    // hides the gap, and a failed insert restores the former roles.
    d.prepare(QStringLiteral("DELETE FROM user_role WHERE user_id=?"));
    d.addBindValue(userId);
    if (!d.exec()) {
        // The text is taken before the rollback, which may replace the error.
        const QString text = d.lastError().text();
        m_db.rollback();
        return fail(QStringLiteral("user_role_delete_failed:%1").arg(text), 500);
    }
    for (qint64 roleId : roleIds) {
        QSqlQuery i(m_db);
        i.prepare(QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)"));
        i.addBindValue(userId);
        i.addBindValue(roleId);
        if (!i.exec()) {
            const QString text = i.lastError().text();
            m_db.rollback();
            return fail(QStringLiteral("user_role_insert_failed:%1").arg(text), 500);
        }
    }
    QString commitErr;
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("user_role_tx_commit_failed")))
        return fail(commitErr, 500);
    int rolesStatus = 200;
    QString rolesErr;
    // The roles are read back after the commit, so the answer shows the stored set. A failure here
    // is reported as an error although the new roles are already in force; sending the same
    // request again leads to the same set.
    const QJsonArray roles = kivsUserRoles(m_db, userId, &rolesErr, &rolesStatus);
    if (rolesStatus != 200)
        return fail(rolesErr, rolesStatus);
    out.insert(QStringLiteral("roles"), roles);
    return out;
}
