// User accounts of a tenant: creation (directly or as an approval request), change, deletion,
// search and the account row they answer with.
#include "admin/kivs_admin_service.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "base/kivs_security.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_tenant.h"
#include "identity/kivs_admin_user_filter.h"
#include "identity/kivs_auth.h"
#include "identity/kivs_permission_service.h"
#include "policy/kivs_user_ip_whitelist.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

QJsonObject rollbackFail(QSqlDatabase db, QString *err, int *status, const QString &code, int httpStatus)
{
    db.rollback();
    return kivsFail(err, status, code, httpStatus);
}

QVariant nullIfEmpty(const QString &text)
{
    return text.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(text);
}

// Organisation-profile members: a self-service change may not carry any of them.
const char *const kProfileKeys[] = {"departmentId", "department_id", "deptCode", "dept_code", "departmentCode",
                                    "titleId", "title_id", "title", "titleName", "userLevel", "user_level",
                                    "departmentLeader", "sortOrder"};

} // namespace

QJsonObject KivsAdminService::userRow(qint64 accountId, QString *err, int *status) const
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral(
        "SELECT u.id, u.username, u.email, COALESCE(u.display_name, u.username), u.role, u.status, u.mobile,"
        " (SELECT GROUP_CONCAT(r.role_key) FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=u.id),"
        " p.department_id, d.dept_code, d.name, p.title_id, p.title_name, COALESCE(p.user_level, 0),"
        " d.leader_user_id, u.tenant_id, u.corp_id"
        " FROM app_user u"
        " LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id"
        " LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id"
        " WHERE u.id=?"));
    q.addBindValue(accountId);
    if (!q.exec())
        return kivsFail(err, status, QStringLiteral("user_row_failed:%1").arg(q.lastError().text()), 500);
    if (!q.next())
        return kivsFail(err, status, QStringLiteral("user_row_failed:"), 500);
    const QString username = q.value(1).toString();
    QJsonObject o;
    o.insert(QStringLiteral("id"), username);
    o.insert(QStringLiteral("userId"), username);
    o.insert(QStringLiteral("username"), username);
    o.insert(QStringLiteral("email"), q.value(2).toString());
    o.insert(QStringLiteral("name"), q.value(3).toString());
    o.insert(QStringLiteral("role"), q.value(4).toString());
    o.insert(QStringLiteral("status"), q.value(5).toInt());
    o.insert(QStringLiteral("mobile"), q.value(6).toString());
    o.insert(QStringLiteral("phone"), q.value(6).toString());
    QJsonArray roles;
    for (const QString &key : q.value(7).toString().split(QLatin1Char(','), Qt::SkipEmptyParts))
        roles.append(key);
    o.insert(QStringLiteral("roles"), roles);
    o.insert(QStringLiteral("departmentId"), q.value(8).toString());
    o.insert(QStringLiteral("deptCode"), q.value(9).toString());
    o.insert(QStringLiteral("departmentName"), q.value(10).toString());
    o.insert(QStringLiteral("departmentPath"), q.value(10).toString());
    o.insert(QStringLiteral("titleId"), q.value(11).toString());
    o.insert(QStringLiteral("title"), q.value(12).toString());
    o.insert(QStringLiteral("titleName"), q.value(12).toString());
    o.insert(QStringLiteral("userLevel"), q.value(13).toInt());
    o.insert(QStringLiteral("user_level"), q.value(13).toInt());
    o.insert(QStringLiteral("departmentLeader"), !q.value(14).isNull() && q.value(14).toLongLong() == accountId);
    o.insert(QStringLiteral("databaseId"), QString::number(accountId));
    QString wlErr;
    const QJsonArray whitelist =
        KivsUserIpWhitelist::read(m_db, q.value(15).toLongLong(), q.value(16).toString(), accountId, username, &wlErr);
    if (!wlErr.isEmpty())
        return kivsFail(err, status, wlErr, 500);
    o.insert(QStringLiteral("ipWhitelist"), whitelist);
    return o;
}

QJsonObject KivsAdminService::userAddWithPolicy(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status)
{
    if (status)
        *status = 200;
    const QJsonValue corpValue = body.value(QStringLiteral("corpId"));
    QString corpId = corpValue.isString() ? corpValue.toString() : user.corpId;
    if (corpId.isEmpty() && m_config.tenant.mode == KivsTenantMode::Single)
        corpId = m_config.tenant.corpId;
    qint64 tenantId = 0;
    if (user.tenantId > 0 && corpId == user.corpId) {
        tenantId = user.tenantId;
    } else {
        if (corpId.isEmpty())
            return kivsFail(err, status, QStringLiteral("missing_corp_id"), 400);
        QString dbErr;
        tenantId = kivsActiveTenantId(m_db, corpId, &dbErr);
        if (tenantId < 0)
            return kivsFail(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(dbErr), 404);
        if (tenantId == 0)
            return kivsFail(err, status, QStringLiteral("tenant_not_found"), 404);
    }
    QSqlQuery p(m_db);
    p.prepare(QStringLiteral("SELECT enabled, options_json FROM approval_policy WHERE approval_type='account.user'"
                             " AND ((tenant_id=? AND corp_id=?) OR (tenant_id IS NULL AND corp_id=?))"
                             " ORDER BY tenant_id IS NULL LIMIT 1"));
    p.addBindValue(tenantId);
    p.addBindValue(corpId);
    p.addBindValue(corpId);
    if (!p.exec())
        return kivsFail(err, status, QStringLiteral("account_approval_policy_lookup_failed:%1").arg(p.lastError().text()), 500);
    bool approval = false;
    if (p.next() && p.value(0).toLongLong() != 0) {
        const QJsonDocument doc = QJsonDocument::fromJson(p.value(1).toString().toUtf8());
        approval = doc.isObject() && doc.object().value(QStringLiteral("createUserRequiresApproval")).toBool(false);
    }
    p.finish();
    if (!approval)
        return userAdd(user, body, err, status);

    // The request is filed for approval. The clear password is never stored: the payload keeps
    // the password record made now, as for the account itself, and the completion uses it.
    QString gateCorp;
    if (!validateUserManagerRequest(user, body, &gateCorp, err, status))
        return QJsonObject();
    if (!kivsIsTenantActor(user) || user.tenantId != tenantId)
        return kivsFail(err, status, QStringLiteral("missing_tenant_id"), 403);
    const QString username = primaryId(body);
    const QString password = kivsReqPassword(body, QStringLiteral("passwd"));
    if (username.isEmpty() || password.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_user_request"), 400);
    if (!KivsAuth::isValidNewUsername(username))
        return kivsFail(err, status, QStringLiteral("bad_username"), 400);
    // The approval may create an administrator only for a requester who could create one directly.
    if (kivsReqString(body, QStringLiteral("role")) == QLatin1String("admin") && !kivsIsPlatformActor(m_config, user)
        && !kivsIsTenantAdminActor(user))
        return kivsFail(err, status, QStringLiteral("role_scope_forbidden"), 403);
    CredentialPasswordMaterial material;
    if (!KivsAuth(m_config, m_db).prepareNewPassword(corpId, password, &material, err, status))
        return QJsonObject();
    QJsonObject payload = body;
    for (const char *key : {"passwd", "password", "confirmPassword", "password_hash", "salt"})
        payload.remove(QLatin1String(key));
    payload.insert(QStringLiteral("operation"), QStringLiteral("create"));
    payload.insert(QStringLiteral("passwordRecord"), material.record());
    QString targetId;
    if (body.value(QStringLiteral("username")).isString())
        targetId = body.value(QStringLiteral("username")).toString();
    else if (body.value(QStringLiteral("userId")).isString())
        targetId = body.value(QStringLiteral("userId")).toString();
    if (!m_accountApprovals)
        return kivsFail(err, status, QStringLiteral("account_approval_unavailable"), 503);
    const QJsonObject request =
        m_accountApprovals->fileAccountRequest(m_config, m_db, user, corpId, tenantId, targetId, payload, err, status);
    if (request.isEmpty())
        return QJsonObject();
    QJsonObject out;
    out.insert(QStringLiteral("approvalRequired"), true);
    out.insert(QStringLiteral("requestId"), request.value(QStringLiteral("requestId")));
    out.insert(QStringLiteral("request"), request);
    if (status)
        *status = 202;
    return out;
}

QJsonObject KivsAdminService::userAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    QString corpId;
    if (!validateUserManagerRequest(user, body, &corpId, err, status))
        return QJsonObject();
    const QString username = primaryId(body);
    const QString password = kivsReqPassword(body, QStringLiteral("passwd"));
    const QString name = kivsReqString(body, QStringLiteral("name"), username);
    const QString email = kivsReqString(body, QStringLiteral("email"));
    const QString phone = kivsReqString(body, QStringLiteral("phone"));
    const QString mobile = kivsReqString(body, QStringLiteral("mobile"), phone);
    const QString roleText = kivsReqString(body, QStringLiteral("role"), QStringLiteral("user"));
    if (username.isEmpty() || password.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_user_request"), 400);
    if (!KivsAuth::isValidNewUsername(username))
        return kivsFail(err, status, QStringLiteral("bad_username"), 400);
    QString role = QStringLiteral("user");
    if (roleText == QLatin1String("admin")) {
        if (!kivsIsPlatformActor(m_config, user) && !kivsIsTenantAdminActor(user))
            return kivsFail(err, status, QStringLiteral("role_scope_forbidden"), 403);
        role = roleText;
    }
    KivsAuth auth(m_config, m_db);
    CredentialPasswordMaterial material;
    if (!auth.prepareNewPassword(corpId, password, &material, err, status))
        return QJsonObject();
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("user_insert_tx_begin_failed"), 5))
        return kivsFail(err, status, txErr, 500);
    if (!auth.validateSmsUserState(corpId, mobile, 0, err, status)) {
        m_db.rollback();
        return QJsonObject();
    }
    QString lookupErr;
    int lookupStatus = 200;
    const qint64 tenantId = kivsActiveTenantIdOrRefuse(m_db, corpId, &lookupErr, &lookupStatus);
    if (tenantId <= 0)
        return rollbackFail(m_db, err, status, lookupErr, lookupStatus);
    // The schema does not make a user name unique within a tenant, so a live account of the same
    // name is refused here, inside the write transaction.
    QSqlQuery dup(m_db);
    dup.prepare(QStringLiteral("SELECT 1 FROM app_user WHERE tenant_id=? AND username=? AND status!=9 LIMIT 1"));
    dup.addBindValue(tenantId);
    dup.addBindValue(username);
    if (!dup.exec())
        return rollbackFail(m_db, err, status, QStringLiteral("user_insert_failed:%1").arg(dup.lastError().text()), 500);
    if (dup.next())
        return rollbackFail(m_db, err, status, QStringLiteral("user_exists"), 409);
    dup.finish();
    const qint64 now = kivsNowSecs();
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, email, mobile, password_hash, salt, algo,"
                             " iterations, pepper_version, role, display_name, created_at, updated_at, status)"
                             " VALUES(?, ?, ?, ?, ?, ?, ?, 'pbkdf2_sha256', ?, 1, ?, ?, ?, ?, 0)"));
    q.addBindValue(corpId);
    q.addBindValue(tenantId);
    q.addBindValue(username);
    q.addBindValue(nullIfEmpty(email));
    q.addBindValue(nullIfEmpty(mobile));
    q.addBindValue(material.passwordHash);
    q.addBindValue(material.salt);
    q.addBindValue(material.iterations);
    q.addBindValue(role);
    q.addBindValue(nullIfEmpty(name));
    q.addBindValue(now);
    q.addBindValue(now);
    if (!q.exec()) {
        const QString text = q.lastError().text();
        if (text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return rollbackFail(m_db, err, status, QStringLiteral("user_exists"), 409);
        return rollbackFail(m_db, err, status, QStringLiteral("user_insert_failed:%1").arg(text), 500);
    }
    const qint64 newId = q.lastInsertId().toLongLong();
    QSqlQuery prof(m_db);
    prof.prepare(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, status, created_at, updated_at)"
                                " VALUES(?, ?, ?, 0, ?, ?)"));
    prof.addBindValue(corpId);
    prof.addBindValue(tenantId);
    prof.addBindValue(newId);
    prof.addBindValue(now);
    prof.addBindValue(now);
    if (!prof.exec())
        return rollbackFail(m_db, err, status, QStringLiteral("user_org_profile_sync_failed:%1").arg(prof.lastError().text()), 500);
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("user_insert_tx_commit_failed"))) {
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    return userRow(newId, err, status);
}

QJsonObject KivsAdminService::userMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    QString corpId;
    if (!validateCorpRequest(user, body, &corpId, err, status))
        return QJsonObject();
    const QString target = primaryId(body);
    if (target.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_user_request"), 400);
    for (const char *key : {"username", "userId"}) {
        const QString given = kivsReqString(body, QLatin1String(key));
        if (!given.isEmpty() && given != target)
            return kivsFail(err, status, QStringLiteral("immutable_username"), 409);
    }
    const bool self = kivsIsTenantActor(user) && user.username == target;
    QString permErr;
    const bool canManage = KivsPermissionService(m_config, m_db).hasPermission(user, QStringLiteral("user:manage"), &permErr);
    bool privileged = false;
    if (kivsIsTenantAdminActor(user)) {
        privileged = true;
    } else if (self) {
        for (const char *key : {"passwd", "status", "enabled", "role", "roles"})
            if (body.contains(QLatin1String(key)))
                return kivsFail(err, status, QStringLiteral("permission_denied"), 403);
        for (const char *key : kProfileKeys)
            if (body.contains(QLatin1String(key)))
                return kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    } else if (kivsIsPlatformActor(m_config, user)) {
        privileged = true;
    } else if (!canManage) {
        return kivsFail(err, status, permErr.isEmpty() ? QStringLiteral("permission_denied") : permErr, 403);
    }
    qint64 tenantId = 0;
    if (!resolveAdminTenantScope(m_db, m_config, user, corpId, &tenantId, err, status))
        return QJsonObject();
    // Deleted accounts are not found: an update must never bring a deleted login back.
    QSqlQuery t(m_db);
    t.prepare(QStringLiteral("SELECT id, COALESCE(credential_version, 1), COALESCE(mobile, ''), status, role"
                             " FROM app_user WHERE tenant_id=? AND username=? AND status!=9"));
    t.addBindValue(tenantId);
    t.addBindValue(target);
    if (!t.exec())
        return kivsFail(err, status, QStringLiteral("user_lookup_failed:%1").arg(t.lastError().text()), 500);
    if (!t.next())
        return kivsFail(err, status, QStringLiteral("not_found"), 404);
    const qint64 accountId = t.value(0).toLongLong();
    const int credentialVersion = t.value(1).toInt();
    const QString storedMobile = t.value(2).toString();
    const int storedStatus = t.value(3).toInt();
    const QString targetRole = t.value(4).toString();
    t.finish();
    if (!privileged && targetRole == QLatin1String("admin"))
        return kivsFail(err, status, QStringLiteral("role_scope_forbidden"), 403);

    const bool nameTouched = body.contains(QStringLiteral("name"));
    const bool emailTouched = body.contains(QStringLiteral("email"));
    const bool mobileTouched = body.contains(QStringLiteral("mobile")) || body.contains(QStringLiteral("phone"));
    const bool statusTouched = body.contains(QStringLiteral("status")) || body.contains(QStringLiteral("enabled"));
    const QString name = kivsReqString(body, QStringLiteral("name"));
    const QString email = kivsReqString(body, QStringLiteral("email"));
    const QString mobile = kivsReqString(body, QStringLiteral("mobile"), kivsReqString(body, QStringLiteral("phone")));
    int newStatus = storedStatus;
    if (body.contains(QStringLiteral("enabled"))) {
        const QJsonValue v = body.value(QStringLiteral("enabled"));
        newStatus = (!v.isBool() || v.toBool()) ? 0 : 1;
    } else if (body.contains(QStringLiteral("status"))) {
        // Only the two states an administrator may set are known here; "deleted" has its own route.
        const QString s = kivsReqString(body, QStringLiteral("status"));
        newStatus = (s == QLatin1String("1") || s == QLatin1String("disabled")) ? 1 : 0;
    }
    // Passwords are taken exactly as sent (never trimmed), as at sign-in. The policy check and the
    // hashing run before the write transaction, so the lock is not held through PBKDF2.
    const QJsonValue passwdValue = body.value(QStringLiteral("passwd"));
    const QString newPassword = passwdValue.isString() ? passwdValue.toString() : QString();
    const bool passwordSet = !newPassword.isEmpty();
    CredentialPasswordMaterial material;
    if (passwordSet && !KivsAuth(m_config, m_db).prepareNewPassword(corpId, newPassword, &material, err, status))
        return QJsonObject();
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("user_update_tx_begin_failed"), 5))
        return kivsFail(err, status, txErr, 500);
    KivsAuth auth(m_config, m_db);
    if (!auth.validateSmsUserState(corpId, mobileTouched ? mobile : storedMobile, statusTouched ? newStatus : storedStatus,
                                   err, status)) {
        m_db.rollback();
        return QJsonObject();
    }
    QSqlQuery u(m_db);
    u.prepare(QStringLiteral("UPDATE app_user SET email=CASE WHEN ? THEN ? ELSE email END,"
                             " mobile=CASE WHEN ? THEN ? ELSE mobile END,"
                             " display_name=CASE WHEN ? THEN ? ELSE display_name END,"
                             " status=CASE WHEN ? THEN ? ELSE status END, updated_at=? WHERE id=? AND status!=9"));
    u.addBindValue(emailTouched ? 1 : 0);
    u.addBindValue(nullIfEmpty(email));
    u.addBindValue(mobileTouched ? 1 : 0);
    u.addBindValue(nullIfEmpty(mobile));
    u.addBindValue(nameTouched ? 1 : 0);
    u.addBindValue(nullIfEmpty(name));
    u.addBindValue(statusTouched ? 1 : 0);
    u.addBindValue(newStatus);
    u.addBindValue(kivsNowSecs());
    u.addBindValue(accountId);
    if (!u.exec()) {
        const QString text = u.lastError().text();
        if (text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return rollbackFail(m_db, err, status, QStringLiteral("user_conflict"), 409);
        return rollbackFail(m_db, err, status, QStringLiteral("user_update_failed:%1").arg(text), 500);
    }
    if (u.numRowsAffected() < 1)
        return rollbackFail(m_db, err, status, QStringLiteral("not_found"), 404);
    // The new password, the credential version, the revocation of every session and open
    // challenge and the audit record commit with the account change or not at all.
    CredentialPasswordReplacement reset;
    reset.userId = accountId;
    reset.tenantId = tenantId;
    reset.corpId = corpId;
    reset.expectedCredentialVersion = credentialVersion;
    reset.material = material;
    reset.mustChange = true;
    reset.actor = user;
    reset.eventType = QStringLiteral("credential.password.admin_reset");
    reset.callerTransaction = true;
    CredentialChangeResult change;
    if (passwordSet && !auth.replaceUserPassword(reset, &change, err, status)) {
        m_db.rollback();
        return QJsonObject();
    }
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("user_update_tx_commit_failed"))) {
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    QString rowErr;
    QJsonObject row = userRow(accountId, &rowErr, status);
    if (!rowErr.isEmpty()) {
        if (err)
            *err = rowErr;
        return row;
    }
    if (passwordSet) {
        row.insert(QStringLiteral("passwordReset"), true);
        row.insert(QStringLiteral("revokedSessionCount"), change.revokedSessionCount);
        row.insert(QStringLiteral("invalidatedChallengeCount"), change.invalidatedChallengeCount);
        row.insert(QStringLiteral("reauthenticationRequired"), true);
    }
    return row;
}

QJsonObject KivsAdminService::userDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    QString corpId;
    if (!validateUserManagerRequest(user, body, &corpId, err, status))
        return QJsonObject();
    const QString target = primaryId(body);
    if (target.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_user_request"), 400);
    qint64 tenantId = 0;
    if (!resolveAdminTenantScope(m_db, m_config, user, corpId, &tenantId, err, status))
        return QJsonObject();
    if (kivsIsTenantActor(user) && user.username == target && user.tenantId == tenantId)
        return kivsFail(err, status, QStringLiteral("self_delete_forbidden"), 409);
    // The four writes go together: a deleted account keeps no profile, leadership or session.
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("user_delete_tx_begin_failed"), 5))
        return kivsFail(err, status, txErr, 500);
    QSqlQuery t(m_db);
    t.prepare(QStringLiteral("SELECT id, role FROM app_user WHERE tenant_id=? AND username=? AND status!=9"));
    t.addBindValue(tenantId);
    t.addBindValue(target);
    if (!t.exec())
        return rollbackFail(m_db, err, status, QStringLiteral("user_lookup_failed:%1").arg(t.lastError().text()), 500);
    if (!t.next())
        return rollbackFail(m_db, err, status, QStringLiteral("not_found"), 404);
    const qint64 accountId = t.value(0).toLongLong();
    const bool targetAdmin = t.value(1).toString() == QLatin1String("admin");
    t.finish();
    if (targetAdmin && !kivsIsPlatformActor(m_config, user) && !kivsIsTenantAdminActor(user))
        return rollbackFail(m_db, err, status, QStringLiteral("role_scope_forbidden"), 403);
    const qint64 now = kivsNowSecs();
    struct Step {
        const char *sql;
        const char *code;
        QVariantList binds;
    };
    const Step steps[] = {
        {"UPDATE app_user SET status=9, updated_at=? WHERE id=? AND status!=9", "user_delete_failed:%1", {now, accountId}},
        {"UPDATE user_org_profile SET status=9, updated_at=? WHERE tenant_id=? AND user_id=? AND status!=9",
         "user_org_profile_delete_failed:%1", {now, tenantId, accountId}},
        {"UPDATE org_department SET leader_user_id=NULL, updated_at=? WHERE tenant_id=? AND leader_user_id=?",
         "user_org_profile_leader_clear_failed:%1", {now, tenantId, accountId}},
        {"UPDATE auth_session SET revoked_at=? WHERE user_id=? AND revoked_at IS NULL", "user_session_revoke_failed:%1",
         {now, accountId}},
    };
    for (const Step &step : steps) {
        QSqlQuery q(m_db);
        q.prepare(QLatin1String(step.sql));
        for (const QVariant &v : step.binds)
            q.addBindValue(v);
        if (!q.exec())
            return rollbackFail(m_db, err, status, QLatin1String(step.code).arg(q.lastError().text()), 500);
    }
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("user_delete_tx_commit_failed"))) {
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    QJsonObject out;
    out.insert(QStringLiteral("id"), target);
    out.insert(QStringLiteral("status"), 9);
    out.insert(QStringLiteral("deleted"), true);
    return out;
}

QJsonObject KivsAdminService::userSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    QString corpId;
    if (!validateUserManagerRequest(user, body, &corpId, err, status))
        return QJsonObject();
    QString pageErr;
    const int pageIdx = pageIdxFrom(body, &pageErr);
    // The admin searches page 25 rows by default.
    const int pageRow = pageRowFrom(body, 500, &pageErr, 25);
    if (!pageErr.isEmpty())
        return kivsFail(err, status, pageErr, 400);
    KivsAdminUserFilter filter;
    QString filterErr;
    if (!kivsAdminUserFilterFromRequest(body, &filter, &filterErr))
        return kivsFail(err, status, filterErr, 400);
    qint64 tenantId = 0;
    if (!resolveAdminTenantScope(m_db, m_config, user, corpId, &tenantId, err, status))
        return QJsonObject();
    if (!kivsAdminUserFilterResolveDepartment(m_db, tenantId, &filter, &filterErr))
        return kivsFail(err, status, filterErr, 500);
    QString where;
    QVariantList binds;
    kivsAdminUserFilterWhere(tenantId, filter, &where, &binds);
    const QString from = QStringLiteral(" FROM app_user u"
                                        " LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id"
                                        " LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id"
                                        " WHERE ")
                         + where;
    QSqlQuery c(m_db);
    c.prepare(QStringLiteral("SELECT COUNT(DISTINCT u.id)") + from);
    for (const QVariant &v : binds)
        c.addBindValue(v);
    if (!c.exec() || !c.next())
        return kivsFail(err, status, QStringLiteral("user_search_failed:%1").arg(c.lastError().text()), 500);
    const int total = c.value(0).toInt();
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT DISTINCT u.id") + from + QStringLiteral(" ORDER BY u.id LIMIT ? OFFSET ?"));
    for (const QVariant &v : binds)
        q.addBindValue(v);
    q.addBindValue(pageRow);
    q.addBindValue(static_cast<qint64>(pageIdx) * pageRow);
    if (!q.exec())
        return kivsFail(err, status, QStringLiteral("user_search_failed:%1").arg(q.lastError().text()), 500);
    QList<qint64> ids;
    while (q.next())
        ids.append(q.value(0).toLongLong());
    QJsonArray rows;
    for (qint64 id : ids) {
        QJsonObject row = userRow(id, err, status);
        if (row.isEmpty())
            return QJsonObject();
        const int s = row.value(QStringLiteral("status")).toInt();
        const QString effective = s == 0 ? QStringLiteral("active")
                                  : s == 9 ? QStringLiteral("deleted")
                                           : QStringLiteral("disabled");
        row.insert(QStringLiteral("effectiveStatus"), effective);
        rows.append(row);
    }
    return kivsPageData(total, pageIdx, pageRow, rows);
}
