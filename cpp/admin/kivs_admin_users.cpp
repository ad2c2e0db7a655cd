// User accounts of a tenant: creation (directly or as an approval request), change, deletion,
// search and the account row they answer with.
#include "admin/kivs_admin_users.h"

#include "base/kivs_error.h"
#include "base/kivs_ids.h"
#include "base/kivs_http.h"
#include "base/kivs_json_writer.h"
#include "base/kivs_request_context.h"
#include "base/kivs_security.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "db/kivs_db_tenant.h"
#include "identity/kivs_account_policy.h"
#include "identity/kivs_account_store.h"
#include "identity/kivs_admin_user_filter.h"
#include "identity/kivs_permission_service.h"
#include "org/kivs_org_directory.h"
#include "org/kivs_org_profile.h"
#include "policy/kivs_user_ip_whitelist.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPair>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <functional>
#include <string>
#include <string_view>

namespace {

QJsonObject rollbackFail(QSqlDatabase db, QString *err, int *status, const QString &code, int httpStatus)
{
    db.rollback();
    return kivsFail(err, status, code, httpStatus);
}

// The display name, the e-mail address and the mobile number of a creation or change are shown
// with the account in every contact list and recipient row: no control character in any, and no
// bidirectional control in the name. Each caller says where it stands: after every refusal of
// the request, inside the transaction whose writes it undoes.
bool accountTextsShowable(const QString &name, const QString &email, const QString &mobile, QString *err, int *status)
{
    if (!KivsAccountStore::shownTextsFit(name, email, mobile))
        return kivsFailed(err, status, QStringLiteral("bad_user_request"), 400);
    return true;
}

// The account texts of a creation or change, named by the keys users/create and users/update read
// them from; an empty text is one the request does not set.
bool accountTextsFit(const QString &name, const QString &email, const QString &mobile, const QString &password,
                     QString *err, int *status)
{
    const char *key = nullptr;
    switch (KivsAccountStore::overlongText(name, email, mobile, password)) {
    case KivsAccountStore::Text::None:
        return true;
    case KivsAccountStore::Text::DisplayName:
        key = "name";
        break;
    case KivsAccountStore::Text::Email:
        key = "email";
        break;
    case KivsAccountStore::Text::Mobile:
        key = "mobile";
        break;
    case KivsAccountStore::Text::Password:
        key = "passwd";
        break;
    }
    return kivsFailed(err, status, QStringLiteral("user_field_too_long:%1").arg(QLatin1String(key)), 400);
}

// The account columns of an account row, over app_user u with its optional profile p and
// department d, in the order accountRowFrom reads them.
const char *const kAccountColumns =
    "u.id, u.username, u.email, COALESCE(u.display_name, u.username), u.role, u.status, COALESCE(u.mobile, ''), "
    "COALESCE((SELECT GROUP_CONCAT(r.role_key) FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE "
    "ur.user_id=u.id), ''), COALESCE(p.department_id, ''), COALESCE(d.dept_code, ''), COALESCE(d.name, ''), "
    "COALESCE(p.title_id, ''), COALESCE(p.title_name, ''), COALESCE(p.user_level, 0), "
    "CASE WHEN d.leader_user_id=u.id THEN 1 ELSE 0 END, u.tenant_id, u.corp_id, COALESCE(u.created_at, 0), "
    "COALESCE(u.last_login_at, 0), COALESCE(u.locked_until, 0), COALESCE(u.failed_login_count, 0)";
enum AccountColumn {
    aId, aUsername, aEmail, aName, aRole, aStatus, aMobile, aRoles, aDepartmentId, aDeptCode, aDepartmentName,
    aTitleId, aTitleName, aLevel, aLeader, aTenantId, aCorpId, aCreatedAt, aLastLoginAt, aLockedUntil, aFailedLogins,
    kAccountColumnCount
};

const char *const kAccountJoins =
    " FROM app_user u LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id"
    " LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id";

// The effective status of an account row with its label: the stored status first, then the lock,
// then the tenant's account validity period (`validDays`, 0 for none).
QPair<QString, QString> effectiveStatus(int status, qint64 lockedUntil, qint64 createdAt, qint64 validDays, qint64 now)
{
    if (status == 9)
        return {QStringLiteral("deleted"), QStringLiteral("已删除")};
    if (status != 0)
        return {QStringLiteral("disabled"), QStringLiteral("停用")};
    if (lockedUntil > now)
        return {QStringLiteral("locked"), QStringLiteral("锁定")};
    if (validDays > 0 && createdAt > 0 && createdAt + validDays * 86400 <= now)
        return {QStringLiteral("expired"), QStringLiteral("已过期")};
    return {QStringLiteral("active"), QStringLiteral("启用")};
}

// The columns of one account row, in kAccountColumns, as SQLite holds them: the texts stay UTF-8
// until they are written into the answer.
struct AccountRecord {
    qint64 id = 0, tenantId = 0, createdAt = 0, lastLoginAt = 0, lockedUntil = 0, failedLogins = 0;
    int status = 0, level = 0;
    bool leader = false;
    std::string username, email, name, role, mobile, roles, departmentId, deptCode, departmentName, titleId, titleName,
        corpId;
};

QString textOf(const std::string &utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

// Binds the search's values in order: texts and integers, a null text as the empty one, as
// KivsCachedSql binds it.
void bindAll(KivsRawStatement *q, const QVariantList &binds)
{
    for (int i = 0; i < binds.size(); ++i) {
        const QVariant &v = binds.at(i);
        if (v.typeId() == QMetaType::QString)
            q->bind(i + 1, v.toString().isNull() ? QStringLiteral("") : v.toString());
        else
            q->bind(i + 1, v.toLongLong());
    }
}

// The account rows of `sql` (kAccountColumns first) with `binds`, stepped straight off SQLite: a
// page of hundreds of rows through Qt's SQL layer costs a QVariant per column and a cached copy of
// every row besides SQLite's own work. The statement stays prepared on the connection; its text
// varies only with which filters the request names.
bool readAccountRecords(QSqlDatabase db, const QString &sql, const QVariantList &binds, QList<AccountRecord> *records,
                        QString *driverErr)
{
    const QByteArray text = sql.toUtf8();
    KivsRawStatement q(db, text.constData());
    bindAll(&q, binds);
    const auto utf8 = [&q](int column) {
        const std::string_view t = q.utf8(column);
        return std::string(t.data(), t.size());
    };
    while (q.next()) {
        AccountRecord r;
        r.id = q.int64(aId);
        r.username = utf8(aUsername);
        r.email = utf8(aEmail);
        r.name = utf8(aName);
        r.role = utf8(aRole);
        r.status = int(q.int64(aStatus));
        r.mobile = utf8(aMobile);
        r.roles = utf8(aRoles);
        r.departmentId = utf8(aDepartmentId);
        r.deptCode = utf8(aDeptCode);
        r.departmentName = utf8(aDepartmentName);
        r.titleId = utf8(aTitleId);
        r.titleName = utf8(aTitleName);
        r.level = int(q.int64(aLevel));
        r.leader = q.int64(aLeader) == 1;
        r.tenantId = q.int64(aTenantId);
        r.corpId = utf8(aCorpId);
        r.createdAt = q.int64(aCreatedAt);
        r.lastLoginAt = q.int64(aLastLoginAt);
        r.lockedUntil = q.int64(aLockedUntil);
        r.failedLogins = q.int64(aFailedLogins);
        records->append(std::move(r));
    }
    if (!q.ok()) {
        *driverErr = q.error();
        return false;
    }
    return true;
}

// What account rows show besides their own columns: the department paths and the IP whitelists
// (read with `corpId`), each read for all the rows at once, so a page costs the same few
// statements whatever its size.
struct AccountExtras {
    QHash<QString, QString> paths;
    QHash<qint64, QJsonArray> whitelists;
};

// A whitelist that cannot be read fails them all: no row is answered without it.
bool readAccountExtras(QSqlDatabase db, const QList<AccountRecord> &records, qint64 tenantId, const QString &corpId,
                       AccountExtras *extras, QString *err, int *status)
{
    QStringList codes;
    QList<KivsUserIpWhitelist::Account> accounts;
    codes.reserve(records.size());
    accounts.reserve(records.size());
    for (const AccountRecord &r : records) {
        codes << textOf(r.deptCode);
        accounts.append({r.id, textOf(r.username)});
    }
    if (tenantId >= 1)
        extras->paths = kivsorg::departmentPaths(db, tenantId, codes);
    QString wlErr;
    extras->whitelists = KivsUserIpWhitelist::readMany(db, tenantId, corpId, accounts, &wlErr);
    if (!wlErr.isEmpty())
        return kivsFailed(err, status, wlErr, 500);
    return true;
}

// The members of the account row of `r`, with its department path and IP whitelist.
void writeAccountRow(const AccountRecord &r, const AccountExtras &extras, KivsJsonObjectWriter *o)
{
    o->text("id", r.username);
    o->text("userId", r.username);
    o->text("username", r.username);
    o->text("email", r.email);
    o->text("name", r.name);
    o->text("role", r.role);
    o->integer("status", r.status);
    o->text("mobile", r.mobile);
    o->text("phone", r.mobile);
    KivsJsonArrayWriter roles;
    std::string_view rest(r.roles);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view key = rest.substr(0, comma);
        if (!key.empty())
            roles.text(key);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    o->raw("roles", roles.finish());
    o->text("departmentId", r.departmentId);
    o->text("deptCode", r.deptCode);
    o->text("departmentName", r.departmentName);
    o->text("departmentPath", extras.paths.value(textOf(r.deptCode)));
    o->text("titleId", r.titleId);
    o->text("title", r.titleName);
    o->text("titleName", r.titleName);
    o->integer("userLevel", r.level);
    o->integer("user_level", r.level);
    o->boolean("departmentLeader", r.leader);
    const QByteArray databaseId = QByteArray::number(r.id);
    o->text("databaseId", std::string_view(databaseId.constData(), size_t(databaseId.size())));
    o->value("ipWhitelist", extras.whitelists.value(r.id));
}

} // namespace

KivsAdminUserService::KivsAdminUserService(const KivsConfig &config, QSqlDatabase db,
                                           const KivsAccountApprovalFiler *accountApprovals)
    : m_config(config)
    , m_db(db)
    , m_gate(config, db)
    , m_accountApprovals(accountApprovals)
{
}

QJsonObject KivsAdminUserService::userRow(qint64 accountId, QString *err, int *status) const
{
    QList<AccountRecord> records;
    QString driverErr;
    if (!readAccountRecords(m_db,
                            QStringLiteral("SELECT %1%2 WHERE u.id=?").arg(QLatin1String(kAccountColumns),
                                                                          QLatin1String(kAccountJoins)),
                            {accountId}, &records, &driverErr))
        return kivsFail(err, status, QStringLiteral("user_row_failed:%1").arg(driverErr), 500);
    if (records.isEmpty())
        return kivsFail(err, status, QStringLiteral("user_row_failed:"), 500);
    const AccountRecord &record = records.first();
    AccountExtras extras;
    if (!readAccountExtras(m_db, records, record.tenantId, textOf(record.corpId), &extras, err, status))
        return QJsonObject();
    // The same members a search page's row has, read back as an object for the answers that add
    // to it.
    KivsJsonObjectWriter row;
    writeAccountRow(record, extras, &row);
    return QJsonDocument::fromJson(row.finish()).object();
}

QJsonObject KivsAdminUserService::userAddWithPolicy(const AuthUser &user, const QJsonObject &body, QString *err,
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
    if (!m_gate.validateUserManagerRequest(user, body, &gateCorp, err, status))
        return QJsonObject();
    if (!kivsIsTenantActor(user) || user.tenantId != tenantId)
        return kivsFail(err, status, QStringLiteral("missing_tenant_id"), 403);
    // The name the approval's completion will create the account under: checked here, and the
    // only name the request carries.
    QString username = kivsReqString(body, QStringLiteral("username"));
    if (username.isEmpty())
        username = kivsReqString(body, QStringLiteral("userId"));
    if (username.isEmpty())
        username = kivsReqString(body, QStringLiteral("id"));
    const QString password = kivsReqPassword(body, QStringLiteral("passwd"));
    if (username.isEmpty() || password.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_user_request"), 400);
    if (!KivsAccountStore::isValidNewUsername(username))
        return kivsFail(err, status, QStringLiteral("bad_username"), 400);
    // The texts the approved account will take, checked before they are kept in the request.
    const QString name = kivsReqString(body, QStringLiteral("name"));
    const QString email = kivsReqString(body, QStringLiteral("email"));
    const QString mobile = kivsReqString(body, QStringLiteral("mobile"), kivsReqString(body, QStringLiteral("phone")));
    if (!accountTextsFit(name, email, mobile, password, err, status))
        return QJsonObject();
    // The approval may create an administrator only for a requester who could create one directly.
    if (kivsReqString(body, QStringLiteral("role")) == QLatin1String("admin") && !kivsIsPlatformActor(m_config, user)
        && !kivsIsTenantAdminActor(user))
        return kivsFail(err, status, QStringLiteral("role_scope_forbidden"), 403);
    CredentialPasswordMaterial material;
    if (!KivsPasswordService(m_config, m_db).prepareNewPassword(corpId, password, &material, err, status))
        return QJsonObject();
    QJsonObject payload = body;
    for (const char *key : {"passwd", "password", "confirmPassword", "password_hash", "salt"})
        payload.remove(QLatin1String(key));
    payload.insert(QStringLiteral("operation"), QStringLiteral("create"));
    payload.insert(QStringLiteral("passwordRecord"), material.record());
    payload.remove(QStringLiteral("userId"));
    payload.remove(QStringLiteral("id"));
    payload.insert(QStringLiteral("username"), username);
    QString targetId;
    if (body.value(QStringLiteral("username")).isString())
        targetId = body.value(QStringLiteral("username")).toString();
    else if (body.value(QStringLiteral("userId")).isString())
        targetId = body.value(QStringLiteral("userId")).toString();
    if (!m_accountApprovals)
        return kivsFail(err, status, QStringLiteral("account_approval_unavailable"), 503);
    // The texts the request shows, the account's as its approval will create it and the note, are
    // judged by the filing once every refusal of the submission has had its say, with this route's
    // code.
    const QJsonObject request = m_accountApprovals->fileAccountRequest(
        m_config, m_db, user, {corpId, tenantId, targetId, payload, QStringLiteral("bad_user_request")}, err, status);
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

QJsonObject KivsAdminUserService::userAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    QString corpId;
    if (!m_gate.validateUserManagerRequest(user, body, &corpId, err, status))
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
    if (!KivsAccountStore::isValidNewUsername(username))
        return kivsFail(err, status, QStringLiteral("bad_username"), 400);
    if (!accountTextsFit(name, email, mobile, password, err, status))
        return QJsonObject();
    QString role = QStringLiteral("user");
    if (roleText == QLatin1String("admin")) {
        if (!kivsIsPlatformActor(m_config, user) && !kivsIsTenantAdminActor(user))
            return kivsFail(err, status, QStringLiteral("role_scope_forbidden"), 403);
        role = roleText;
    }
    CredentialPasswordMaterial material;
    if (!KivsPasswordService(m_config, m_db).prepareNewPassword(corpId, password, &material, err, status))
        return QJsonObject();
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("user_insert_tx_begin_failed"), 5))
        return kivsFail(err, status, txErr, 500);
    if (!KivsAccountPolicy(m_config, m_db).validateSmsUserState(corpId, mobile, 0, err, status)) {
        m_db.rollback();
        return QJsonObject();
    }
    QString lookupErr;
    int lookupStatus = 200;
    const qint64 tenantId = kivsActiveTenantIdOrRefuse(m_db, corpId, &lookupErr, &lookupStatus);
    if (tenantId <= 0)
        return rollbackFail(m_db, err, status, lookupErr, lookupStatus);
    // The schema does not make a user name unique within a tenant, so an account of the same name
    // is refused here, inside the write transaction. A deleted one counts too: sign-in, grants and
    // received tasks find an account by its name, and would find the deleted one. Names differing
    // only in letter case count as one: recipients and access rules take them for one person.
    QSqlQuery dup(m_db);
    dup.prepare(QStringLiteral("SELECT 1 FROM app_user WHERE tenant_id=? AND username=? COLLATE NOCASE LIMIT 1"));
    dup.addBindValue(tenantId);
    dup.addBindValue(username);
    if (!dup.exec())
        return rollbackFail(m_db, err, status, QStringLiteral("user_insert_failed:%1").arg(dup.lastError().text()), 500);
    if (dup.next())
        return rollbackFail(m_db, err, status, QStringLiteral("user_exists"), 409);
    dup.finish();
    KivsNewAccount account;
    account.corpId = corpId;
    account.tenantId = tenantId;
    account.username = username;
    account.email = email;
    account.mobile = mobile;
    account.displayName = kivsSqlNullIfEmpty(name);
    account.passwordHash = material.passwordHash;
    account.salt = material.salt;
    account.iterations = material.iterations;
    account.role = role;
    account.createdAt = kivsNowSecs();
    QString dbErr;
    const qint64 newId = KivsAccountStore(m_db).insert(account, &dbErr);
    if (newId == 0) {
        if (dbErr.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return rollbackFail(m_db, err, status, QStringLiteral("user_exists"), 409);
        return rollbackFail(m_db, err, status, QStringLiteral("user_insert_failed:%1").arg(dbErr), 500);
    }
    if (!kivsorg::syncUserOrgProfile(m_db, tenantId, corpId, newId, body, true, err, status)) {
        m_db.rollback();
        return QJsonObject();
    }
    // The account's texts, last of all: after every refusal of the creation (the password policy,
    // the SMS state, the name taken, the placement's department, level and title), before the
    // commit, undoing the account and its placement.
    if (!accountTextsShowable(name, email, mobile, err, status)) {
        m_db.rollback();
        return QJsonObject();
    }
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("user_insert_tx_commit_failed"))) {
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    return userRow(newId, err, status);
}

// One account change as userMod's steps read, check and write it.
struct KivsAdminUserService::AccountChange {
    QString corpId;
    QString target;              // the user name addressed
    bool privileged = false;     // a tenant or platform administrator: may change an administrator
    qint64 tenantId = 0;
    qint64 accountId = 0;
    int credentialVersion = 1;
    QString storedMobile;
    int storedStatus = 0;
    KivsAccountChange fields;
    bool passwordSet = false;
    CredentialPasswordMaterial material;
    CredentialChangeResult passwordChange;
};

QJsonObject KivsAdminUserService::userMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    AccountChange change;
    if (!readChangeTarget(user, body, &change, err, status) || !authorizeChange(user, body, &change, err, status)
        || !resolveAdminTenantScope(m_db, m_config, user, change.corpId, &change.tenantId, err, status)
        || !findChangedAccount(&change, err, status))
        return QJsonObject();
    readChangedFields(body, &change);
    const KivsAccountChange &f = change.fields;
    if (!accountTextsFit(f.displayName.value_or(QString()), f.email.value_or(QString()), f.mobile.value_or(QString()),
                         body.value(QStringLiteral("passwd")).toString(), err, status))
        return QJsonObject();
    if (!prepareChangedPassword(body, &change, err, status) || !writeChange(user, body, &change, err, status))
        return QJsonObject();
    return changeAnswer(change, err, status);
}

// The corp and the account the request addresses; the user name itself never changes.
bool KivsAdminUserService::readChangeTarget(const AuthUser &user, const QJsonObject &body, AccountChange *change,
                                            QString *err, int *status) const
{
    if (!m_gate.validateCorpRequest(user, body, &change->corpId, err, status))
        return false;
    change->target = primaryId(body);
    if (change->target.isEmpty())
        return kivsFailed(err, status, QStringLiteral("bad_user_request"), 400);
    for (const char *key : {"username", "userId"}) {
        const QString given = kivsReqString(body, QLatin1String(key));
        if (!given.isEmpty() && given != change->target)
            return kivsFailed(err, status, QStringLiteral("immutable_username"), 409);
    }
    // No account's name holds a control character: refused before it is looked up, once the
    // step's own refusals have had their say.
    if (hasControlCharacter(change->target))
        return kivsFailed(err, status, QStringLiteral("bad_username"), 400);
    return true;
}

// Who may change what: a tenant or platform administrator anything; an account its own name,
// e-mail and mobile only; anyone else needs "user:manage".
bool KivsAdminUserService::authorizeChange(const AuthUser &user, const QJsonObject &body, AccountChange *change,
                                           QString *err, int *status) const
{
    const bool self = kivsIsTenantActor(user) && user.username == change->target;
    if (kivsIsTenantAdminActor(user)) {
        change->privileged = true;
        return true;
    }
    if (self) {
        for (const char *key : {"passwd", "status", "enabled", "role", "roles"})
            if (body.contains(QLatin1String(key)))
                return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
        // The sort order is not written here, but it is the directory's to set, never one's own.
        if (kivsorg::userOrgProfileTouched(body) || body.contains(QStringLiteral("sortOrder")))
            return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
        return true;
    }
    if (kivsIsPlatformActor(m_config, user)) {
        change->privileged = true;
        return true;
    }
    QString permErr;
    if (KivsPermissionService(m_config, m_db).hasPermission(user, QStringLiteral("user:manage"), &permErr))
        return true;
    return kivsFailed(err, status, permErr.isEmpty() ? QStringLiteral("permission_denied") : permErr, 403);
}

// The stored account of the tenant. Deleted accounts are not found: an update must never bring a
// deleted login back.
bool KivsAdminUserService::findChangedAccount(AccountChange *change, QString *err, int *status) const
{
    KivsSql t(m_db,
              QStringLiteral("SELECT id, COALESCE(credential_version, 1), COALESCE(mobile, ''), status, role"
                             " FROM app_user WHERE tenant_id=? AND username=? AND status!=9"),
              {change->tenantId, change->target});
    if (!t.ok())
        return kivsFailed(err, status, QStringLiteral("user_lookup_failed:%1").arg(t.error()), 500);
    if (!t.next())
        return kivsFailed(err, status, QStringLiteral("not_found"), 404);
    change->accountId = t.value(0).toLongLong();
    change->credentialVersion = t.value(1).toInt();
    change->storedMobile = t.value(2).toString();
    change->storedStatus = t.value(3).toInt();
    const QString targetRole = t.value(4).toString();
    t.finish();
    if (!change->privileged && targetRole == QLatin1String("admin"))
        return kivsFailed(err, status, QStringLiteral("role_scope_forbidden"), 403);
    return true;
}

// The columns the body names; a member the body lacks keeps its column.
void KivsAdminUserService::readChangedFields(const QJsonObject &body, AccountChange *change) const
{
    KivsAccountChange &f = change->fields;
    if (body.contains(QStringLiteral("name")))
        f.displayName = kivsReqString(body, QStringLiteral("name"));
    if (body.contains(QStringLiteral("email")))
        f.email = kivsReqString(body, QStringLiteral("email"));
    if (body.contains(QStringLiteral("mobile")) || body.contains(QStringLiteral("phone")))
        f.mobile = kivsReqString(body, QStringLiteral("mobile"), kivsReqString(body, QStringLiteral("phone")));
    if (body.contains(QStringLiteral("enabled"))) {
        const QJsonValue v = body.value(QStringLiteral("enabled"));
        f.status = (!v.isBool() || v.toBool()) ? 0 : 1;
    } else if (body.contains(QStringLiteral("status"))) {
        // Only the two states an administrator may set are known here; "deleted" has its own route.
        const QString s = kivsReqString(body, QStringLiteral("status"));
        f.status = (s == QLatin1String("1") || s == QLatin1String("disabled")) ? 1 : 0;
    }
}

// Passwords are taken exactly as sent (never trimmed), as at sign-in. The policy check and the
// hashing run before the write transaction, so the lock is not held through PBKDF2.
bool KivsAdminUserService::prepareChangedPassword(const QJsonObject &body, AccountChange *change, QString *err,
                                                  int *status) const
{
    const QJsonValue passwdValue = body.value(QStringLiteral("passwd"));
    const QString newPassword = passwdValue.isString() ? passwdValue.toString() : QString();
    change->passwordSet = !newPassword.isEmpty();
    return !change->passwordSet
        || KivsPasswordService(m_config, m_db).prepareNewPassword(change->corpId, newPassword, &change->material, err,
                                                                 status);
}

// The account's columns, the new password with the revocation of every session and open
// challenge and its audit record, and the placement commit together or not at all.
bool KivsAdminUserService::writeChange(const AuthUser &user, const QJsonObject &body, AccountChange *change,
                                       QString *err, int *status)
{
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("user_update_tx_begin_failed"), 5))
        return kivsFailed(err, status, txErr, 500);
    const KivsAccountChange &f = change->fields;
    if (!KivsAccountPolicy(m_config, m_db)
             .validateSmsUserState(change->corpId, f.mobile.value_or(change->storedMobile),
                                   f.status.value_or(change->storedStatus), err, status)) {
        m_db.rollback();
        return false;
    }
    QString dbErr;
    int rows = 0;
    if (!KivsAccountStore(m_db).update(change->accountId, f, kivsNowSecs(), &rows, &dbErr)) {
        if (dbErr.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive)) {
            rollbackFail(m_db, err, status, QStringLiteral("user_conflict"), 409);
            return false;
        }
        rollbackFail(m_db, err, status, QStringLiteral("user_update_failed:%1").arg(dbErr), 500);
        return false;
    }
    if (rows < 1) {
        rollbackFail(m_db, err, status, QStringLiteral("not_found"), 404);
        return false;
    }
    if (change->passwordSet) {
        CredentialPasswordReplacement reset;
        reset.userId = change->accountId;
        reset.tenantId = change->tenantId;
        reset.corpId = change->corpId;
        reset.expectedCredentialVersion = change->credentialVersion;
        reset.material = change->material;
        reset.mustChange = true;
        reset.actor = user;
        reset.eventType = QStringLiteral("credential.password.admin_reset");
        reset.callerTransaction = true;
        if (!KivsPasswordService(m_config, m_db).replaceUserPassword(reset, &change->passwordChange, err, status)) {
            m_db.rollback();
            return false;
        }
    }
    if (!kivsorg::syncUserOrgProfile(m_db, change->tenantId, change->corpId, change->accountId, body, false, err,
                                     status)) {
        m_db.rollback();
        return false;
    }
    // The texts the change sets, last of all: after every refusal of the change (the password
    // policy, the SMS state, the account gone, the placement's department, level and title),
    // before the commit, undoing the columns, the password and the placement written.
    if (!accountTextsShowable(f.displayName.value_or(QString()), f.email.value_or(QString()),
                              f.mobile.value_or(QString()), err, status)) {
        m_db.rollback();
        return false;
    }
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("user_update_tx_commit_failed"))) {
        kivsSetStatus(status, 500);
        return false;
    }
    return true;
}

// The changed account's row; a new password adds what it revoked.
QJsonObject KivsAdminUserService::changeAnswer(const AccountChange &change, QString *err, int *status) const
{
    QString rowErr;
    QJsonObject row = userRow(change.accountId, &rowErr, status);
    if (!rowErr.isEmpty()) {
        if (err)
            *err = rowErr;
        return row;
    }
    if (change.passwordSet) {
        row.insert(QStringLiteral("passwordReset"), true);
        row.insert(QStringLiteral("revokedSessionCount"), change.passwordChange.revokedSessionCount);
        row.insert(QStringLiteral("invalidatedChallengeCount"), change.passwordChange.invalidatedChallengeCount);
        row.insert(QStringLiteral("reauthenticationRequired"), true);
    }
    return row;
}

QJsonObject KivsAdminUserService::userDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    QString corpId;
    if (!m_gate.validateUserManagerRequest(user, body, &corpId, err, status))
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
    const KivsAccountStore accounts(m_db);
    struct Step {
        const char *code;
        std::function<bool(QString *)> write;
    };
    const Step steps[] = {
        {"user_delete_failed:%1", [&](QString *e) { return accounts.markDeleted(accountId, now, e); }},
        {"user_org_profile_delete_failed:%1",
         [&](QString *e) { return kivsorg::retirePlacement(m_db, tenantId, accountId, now, e); }},
        {"user_org_profile_leader_clear_failed:%1",
         [&](QString *e) { return kivsorg::clearLeadership(m_db, tenantId, accountId, now, e); }},
        {"user_session_revoke_failed:%1", [&](QString *e) { return accounts.revokeSessions(accountId, now, e); }},
    };
    for (const Step &step : steps) {
        QString dbErr;
        if (!step.write(&dbErr))
            return rollbackFail(m_db, err, status, QLatin1String(step.code).arg(dbErr), 500);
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

KivsJsonBytes KivsAdminUserService::userSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    QString corpId;
    if (!m_gate.validateUserManagerRequest(user, body, &corpId, err, status))
        return KivsJsonBytes();
    qint64 tenantId = 0;
    if (!resolveAdminTenantScope(m_db, m_config, user, corpId, &tenantId, err, status))
        return KivsJsonBytes();
    const auto fail = [&](const QString &code, int httpStatus) {
        kivsFail(err, status, code, httpStatus);
        return KivsJsonBytes();
    };
    QString pageErr;
    const int pageIdx = pageIdxFrom(body, &pageErr);
    // The admin searches page 25 rows by default.
    const int pageRow = pageRowFrom(body, 500, &pageErr, 25);
    if (!pageErr.isEmpty())
        return fail(pageErr, 400);
    // Every read of the page in one snapshot: the count, the rows, their paths and whitelists agree.
    KivsReadTransaction snapshot(m_db);
    // The tenant's account validity period; unreadable means no expiry.
    qint64 validDays = 0;
    {
        KivsSql v(m_db, QStringLiteral("SELECT COALESCE(account_valid_days, 0) FROM account_policy WHERE tenant_id=? AND "
                                       "corp_id=?"),
                  {tenantId, corpId});
        if (v.ok() && v.next())
            validDays = v.value(0).toLongLong();
    }
    KivsAdminUserFilter filter;
    QString filterErr;
    if (!kivsAdminUserFilterFromRequest(body, &filter, &filterErr))
        return fail(filterErr, 400);
    if (!kivsAdminUserFilterResolveDepartment(m_db, tenantId, &filter, &filterErr))
        return fail(filterErr, 500);
    QString where;
    QVariantList binds;
    kivsAdminUserFilterWhere(tenantId, filter, &where, &binds);
    const QString from = QLatin1String(kAccountJoins) + QStringLiteral(" WHERE ") + where;
    // The texts come from a few fixed pieces, so each shape is prepared once per connection.
    int total = 0;
    {
        const QByteArray text = (QStringLiteral("SELECT COUNT(*)") + from).toUtf8();
        KivsRawStatement c(m_db, text.constData());
        bindAll(&c, binds);
        if (!c.next())
            return fail(QStringLiteral("user_count_failed:%1").arg(c.error()), 500);
        total = int(c.int64(0));
    }
    QVariantList pageBinds = binds;
    pageBinds << pageRow << static_cast<qint64>(pageIdx) * pageRow;
    // Accounts without a profile sort by their id in the same key as the profiles' sort orders.
    QList<AccountRecord> records;
    QString driverErr;
    if (!readAccountRecords(m_db,
                            QStringLiteral("SELECT %1%2 ORDER BY COALESCE(p.sort_order, u.id), u.username ASC LIMIT ? "
                                           "OFFSET ?")
                                .arg(QLatin1String(kAccountColumns), from),
                            pageBinds, &records, &driverErr))
        return fail(QStringLiteral("user_query_failed:%1").arg(driverErr), 500);
    AccountExtras extras;
    if (!readAccountExtras(m_db, records, tenantId, corpId, &extras, err, status))
        return KivsJsonBytes();
    snapshot.end();
    const qint64 now = kivsNowSecs();
    // Each row goes straight into the answer's bytes, members sorted as QJsonObject sorts them.
    KivsJsonPageWriter page(total, pageIdx, pageRow);
    KivsJsonObjectWriter row;
    for (const AccountRecord &r : std::as_const(records)) {
        writeAccountRow(r, extras, &row);
        for (const char *key : {"createdAt", "created_at"})
            row.integer(key, r.createdAt);
        for (const char *key : {"lastLoginAt", "last_login_at"})
            row.integer(key, r.lastLoginAt);
        for (const char *key : {"lockedUntil", "locked_until"})
            row.integer(key, r.lockedUntil);
        row.integer("failedLoginCount", r.failedLogins);
        const auto effective = effectiveStatus(r.status, r.lockedUntil, r.createdAt, validDays, now);
        row.text("effectiveStatus", effective.first);
        row.text("statusLabel", effective.second);
        page.row(&row);
    }
    return page.finish();
}
