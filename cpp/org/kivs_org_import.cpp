// The directory import template, the import and the export.
//
// The import creates accounts only, all rows or none: phase 1 checks every row without touching
// the database; then every row is checked against the tenant (SMS readiness, the department, the
// name and e-mail still free, the password rules), so that a file refused for its last row costs
// reads, not a key derivation per row; then every row's password is derived (the costly step)
// before phase 2 opens the write transaction that checks each row again and creates the accounts,
// their placements, roles and IP whitelists. Deriving inside the transaction held the database's
// write lock for the whole file; a hash made for a row that fails later is simply dropped. The
// derivations run on the password service's pool of threads: one after another on the request's
// thread, 2,000 rows took minutes. One import of a tenant runs at a time: a second one is refused
// ("directory_import_already_running", 409) rather than kept waiting on a handler thread for as
// long as the first derives, and two files of one tenant never derive side by side.
// Passwords are taken as sent, never trimmed, as everywhere else in the system.
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "identity/kivs_account_policy.h"
#include "identity/kivs_account_store.h"
#include "identity/kivs_password_service.h"
#include "org/kivs_org_directory.h"
#include "org/kivs_org_profile.h"
#include "org/kivs_org_service.h"
#include "policy/kivs_user_ip_whitelist.h"

#include <QHash>
#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

namespace {

struct ImportColumn {
    const char *key;
    const char *title;
    // The value may not be empty. Every column, required or not, is present in every row: a
    // column left out is refused as missing, one given as "" is empty.
    bool required;
};

// The template's columns in their fixed order, which is also the order rows are checked in.
const ImportColumn kImportColumns[] = {
    {"username", "账号", true},
    {"displayName", "姓名", false},
    {"mobile", "手机号", false},
    {"email", "邮箱", false},
    {"status", "状态", false},
    {"role", "角色", false},
    {"userLevel", "用户分级", false},
    {"department", "部门", false},
    {"titleId", "职务编码", false},
    {"titleName", "职务名称", false},
    {"departmentLeader", "部门负责人", false},
    {"auditor", "审批员", false},
    {"ipWhitelist", "IP 白名单", false},
    {"password", "密码", true},
    {"confirmPassword", "确认密码", true},
};
constexpr int kImportColumnCount = int(std::size(kImportColumns));

// The members that must hold JSON strings, in the order they are checked.
const char *const kStringColumns[] = {"username", "displayName", "mobile", "email", "status", "role",
                                      "department", "titleId", "titleName", "ipWhitelist", "password",
                                      "confirmPassword"};

constexpr int kMaxUserLevel = 12;

// One checked row of the file.
struct ImportRow {
    int rowNumber = 0;  // position in "rows" plus 2, as a spreadsheet numbers it under its header
    QString username;
    QString displayName;
    QString mobile;
    QString email;
    int status = 0;
    bool admin = false;
    int userLevel = 0;
    QString departmentCode;
    QString titleId;
    QString titleName;
    bool departmentLeader = false;
    bool auditor = false;
    QStringList ipWhitelist;
    QString password;
    QString confirmPassword;
    // Derived before the write transaction; empty when the derivation failed.
    CredentialPasswordMaterial material;
};

// The error texts of a row name the row and the field.
QString rowError(const char *code, int row, const QString &field)
{
    return QStringLiteral("%1:row_%2:field_%3").arg(QLatin1String(code)).arg(row).arg(field);
}

// Checks 1 to 6: the row's shape and its members' JSON types.
bool checkRowShape(const QJsonValue &value, int n, QString *err, int *status)
{
    if (!value.isObject())
        return kivsFailed(err, status, QStringLiteral("directory_import_bad_row:row_%1").arg(n), 400);
    const QJsonObject o = value.toObject();
    for (const ImportColumn &c : kImportColumns)
        if (!o.contains(QLatin1String(c.key)))
            return kivsFailed(err, status, rowError("directory_import_missing_field", n, QLatin1String(c.key)), 400);
    if (o.size() != kImportColumnCount) {
        QString extra = QStringLiteral("extra");
        for (const QString &key : o.keys()) {
            const bool known = std::any_of(std::begin(kImportColumns), std::end(kImportColumns),
                                           [&key](const ImportColumn &c) { return key == QLatin1String(c.key); });
            if (!known) {
                extra = key;
                break;
            }
        }
        return kivsFailed(err, status, rowError("directory_import_unexpected_field", n, extra), 400);
    }
    for (const char *key : kStringColumns)
        if (!o.value(QLatin1String(key)).isString())
            return kivsFailed(err, status, rowError("directory_import_bad_field_type", n, QLatin1String(key)), 400);
    int level = 0;
    if (!kivs_http_detail::wholeInt32(o.value(QStringLiteral("userLevel")), &level))
        return kivsFailed(err, status, rowError("directory_import_bad_field_type", n, QStringLiteral("userLevel")), 400);
    for (const char *key : {"departmentLeader", "auditor"})
        if (!o.value(QLatin1String(key)).isBool())
            return kivsFailed(err, status, rowError("directory_import_bad_boolean", n, QLatin1String(key)), 400);
    return true;
}

// The first text of the row over the limit an account or a placement keeps
// however it is made (users/create applies the same); empty when all fit.
QString overlongField(const ImportRow &row)
{
    switch (KivsAccountStore::overlongText(row.displayName, row.email, row.mobile, row.password)) {
    case KivsAccountStore::Text::None:
        break;
    case KivsAccountStore::Text::DisplayName:
        return QStringLiteral("displayName");
    case KivsAccountStore::Text::Email:
        return QStringLiteral("email");
    case KivsAccountStore::Text::Mobile:
        return QStringLiteral("mobile");
    case KivsAccountStore::Text::Password:
        return QStringLiteral("password");
    }
    return kivsorg::overlongPlacementText(row.titleId, row.titleName);
}

// Checks 7 to 14: the values of one row of the right shape.
bool readRow(const QJsonObject &o, int n, const AuthUser &importer, ImportRow *row, QString *err, int *status)
{
    auto text = [&o](const char *key) { return o.value(QLatin1String(key)).toString().trimmed(); };
    row->rowNumber = n;
    row->username = text("username");
    row->displayName = text("displayName");
    row->mobile = text("mobile");
    row->email = text("email");
    row->departmentCode = kivsorg::normalizedCode(o.value(QStringLiteral("department")).toString());
    row->titleId = text("titleId");
    row->titleName = text("titleName");
    row->departmentLeader = o.value(QStringLiteral("departmentLeader")).toBool();
    row->auditor = o.value(QStringLiteral("auditor")).toBool();
    row->userLevel = o.value(QStringLiteral("userLevel")).toInt();
    row->password = kivsReqPassword(o, QStringLiteral("password"));
    row->confirmPassword = kivsReqPassword(o, QStringLiteral("confirmPassword"));
    QString whitelistErr;
    if (!KivsUserIpWhitelist::normalize(KivsUserIpWhitelist::split(text("ipWhitelist")), &row->ipWhitelist,
                                        &whitelistErr)) {
        const char *code = whitelistErr == QLatin1String("ip_whitelist_too_many_entries")
            ? "directory_import_field_too_long"
            : "directory_import_bad_ip_whitelist";
        return kivsFailed(err, status, rowError(code, n, QStringLiteral("ipWhitelist")), 400);
    }
    const struct {
        const QString &value;
        const char *field;
    } required[] = {{row->username, "username"}, {row->password, "password"}, {row->confirmPassword, "confirmPassword"}};
    for (const auto &r : required)
        if (r.value.isEmpty())
            return kivsFailed(err, status, rowError("directory_import_bad_required_field", n, QLatin1String(r.field)), 400);
    if (row->password != row->confirmPassword)
        return kivsFailed(err, status, rowError("directory_import_password_mismatch", n, QStringLiteral("confirmPassword")), 400);
    if (!KivsAccountStore::isValidNewUsername(row->username))
        return kivsFailed(err, status, rowError("directory_import_bad_username", n, QStringLiteral("username")), 400);
    const QString overlong = overlongField(*row);
    if (!overlong.isEmpty())
        return kivsFailed(err, status, rowError("directory_import_field_too_long", n, overlong), 400);
    const QString statusText = text("status");
    if (statusText != QLatin1String("0") && statusText != QLatin1String("1"))
        return kivsFailed(err, status, rowError("directory_import_bad_status", n, QStringLiteral("status")), 400);
    row->status = statusText.toInt();
    const QString role = text("role");
    if (role == QLatin1String("admin")) {
        if (importer.role != QLatin1String("admin"))
            return kivsFailed(err, status, rowError("role_scope_forbidden", n, QStringLiteral("role")), 403);
        row->admin = true;
    } else if (role != QLatin1String("user")) {
        return kivsFailed(err, status, rowError("directory_import_bad_role", n, QStringLiteral("role")), 400);
    }
    if (row->userLevel < 0 || row->userLevel > kMaxUserLevel)
        return kivsFailed(err, status, rowError("directory_import_bad_user_level", n, QStringLiteral("userLevel")), 400);
    if (row->departmentLeader && row->departmentCode.isEmpty())
        return kivsFailed(err, status,
                          rowError("directory_import_department_required_for_leader", n, QStringLiteral("department")),
                          400);
    return true;
}

// The texts every contact list shows with the person: the display name, the e-mail address, the
// mobile number, the title code and the title hold no control character, and the display name no
// bidirectional control either.
bool rowTextsFit(const ImportRow &row, QString *err, int *status)
{
    const int n = row.rowNumber;
    if (hasControlOrBidiCharacter(row.displayName))
        return kivsFailed(err, status, rowError("directory_import_bad_display_name", n, QStringLiteral("displayName")),
                          400);
    const struct {
        const QString &value;
        const char *field;
    } shown[] = {{row.email, "email"}, {row.mobile, "mobile"}, {row.titleId, "titleId"}, {row.titleName, "titleName"}};
    for (const auto &t : shown)
        if (hasControlCharacter(t.value))
            return kivsFailed(err, status, rowError("directory_import_bad_row", n, QLatin1String(t.field)), 400);
    return true;
}

// Phase 1: every row checked, nothing read or written (its texts are judged after the checks
// against the tenant, rowsTextsFit).
bool checkRows(const QJsonArray &rows, const AuthUser &importer, QList<ImportRow> *out, QString *err, int *status)
{
    QSet<QString> usernames;
    QSet<QString> emails;
    QSet<QString> ledDepartments;
    for (int i = 0; i < rows.size(); ++i) {
        const int n = i + 2;
        ImportRow row;
        if (!checkRowShape(rows.at(i), n, err, status) || !readRow(rows.at(i).toObject(), n, importer, &row, err, status))
            return false;
        if (usernames.contains(row.username.toLower()))
            return kivsFailed(err, status, rowError("directory_import_duplicate_user", n, QStringLiteral("username")), 409);
        const QString email = row.email.toCaseFolded();
        if (!email.isEmpty() && emails.contains(email))
            return kivsFailed(err, status, rowError("directory_import_duplicate_email", n, QStringLiteral("email")), 409);
        if (row.departmentLeader && ledDepartments.contains(row.departmentCode))
            return kivsFailed(err, status,
                              rowError("directory_import_duplicate_leader", n, QStringLiteral("departmentLeader")), 409);
        usernames.insert(row.username.toLower());
        if (!email.isEmpty())
            emails.insert(email);
        if (row.departmentLeader)
            ledDepartments.insert(row.departmentCode);
        out->append(row);
    }
    return true;
}

// The texts of every row, judged once every row has passed the import's own checks, those against
// the tenant included (its SMS state, the departments, the names and e-mail addresses still free,
// the password rules), and before any password is derived or anything written: a file those
// refuse gets their code.
bool rowsTextsFit(const QList<ImportRow> &rows, QString *err, int *status)
{
    for (const ImportRow &row : rows)
        if (!rowTextsFit(row, err, status))
            return false;
    return true;
}

// Only the built-in roles can be granted: a tenant may define its own role under the same key, and
// a grant must never reach another tenant's role.
bool readImportRoles(QSqlDatabase db, const QList<ImportRow> &rows, QHash<QString, qint64> *roleIds, QString *err,
                     int *status)
{
    KivsSql q(db,
              QStringLiteral("SELECT role_key, id FROM role WHERE role_key IN ('user', 'system_admin', 'auditor')"
                             " AND status=0 AND scope IN ('builtin', 'platform')"));
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("directory_import_role_lookup_failed:%1").arg(q.error()), 500);
    while (q.next())
        roleIds->insert(q.value(0).toString(), q.value(1).toLongLong());
    QStringList needed{QStringLiteral("user")};
    for (const ImportRow &row : rows) {
        if (row.admin && !needed.contains(QStringLiteral("system_admin")))
            needed << QStringLiteral("system_admin");
        if (row.auditor && !needed.contains(QStringLiteral("auditor")))
            needed << QStringLiteral("auditor");
    }
    for (const QString &key : needed)
        if (!roleIds->contains(key))
            return kivsFailed(err, status, QStringLiteral("directory_import_required_role_not_found:%1").arg(key), 500);
    return true;
}

// The directory's own writes phase 2 makes for every row, each prepared once for the whole file;
// the account and its roles go through the identity layer's account store, whose statements the
// connection keeps.
struct ImportStatements {
    explicit ImportStatements(QSqlDatabase db)
        : accounts(db),
          placeUser(db, QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_id,"
                                       " title_name, user_level, sort_order, status, created_at, updated_at)"
                                       " VALUES(?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)"
                                       " ON CONFLICT(tenant_id, user_id) DO UPDATE SET"
                                       " department_id=excluded.department_id, title_id=excluded.title_id,"
                                       " title_name=excluded.title_name, user_level=excluded.user_level,"
                                       " sort_order=excluded.sort_order, status=0, updated_at=excluded.updated_at")),
          clearLeader(db, QStringLiteral("UPDATE org_department SET leader_user_id=NULL, updated_at=? WHERE tenant_id=? AND "
                                         "leader_user_id=?")),
          setLeader(db, QStringLiteral("UPDATE org_department SET leader_user_id=?, updated_at=? WHERE tenant_id=? AND "
                                       "department_id=? AND status=0"))
    {
    }

    KivsAccountStore accounts;
    KivsSqlStatement placeUser, clearLeader, setLeader;
};

// What one import writes under: the caller's corp and tenant, its one time, its roles.
struct ImportScope {
    QString corpId;
    qint64 tenantId = 0;
    qint64 now = 0;
    QHash<QString, qint64> roleIds;
};

// The checks of one row that need the database, in their order: SMS readiness, the department,
// the name and e-mail still free, the password rules. The department's internal id on success.
bool checkRowAgainstTenant(QSqlDatabase db, const KivsAccountPolicy &policy, const KivsPasswordService &passwords,
                           const ImportScope &scope, const ImportRow &row, QString *departmentId, QString *err,
                           int *status)
{
    const int n = row.rowNumber;
    QString checkErr;
    int checkStatus = 200;
    if (!policy.validateSmsUserState(scope.corpId, row.mobile, row.status, &checkErr, &checkStatus)) {
        const QString code = checkErr.isEmpty() ? QStringLiteral("sms_active_user_mobile_missing") : checkErr;
        return kivsFailed(err, status, QStringLiteral("directory_import_%1:row_%2:field_mobile").arg(code).arg(n),
                          checkStatus);
    }
    if (!row.departmentCode.isEmpty()) {
        KivsCachedSql q(db, "SELECT department_id FROM org_department WHERE tenant_id=? AND status=0 AND dept_code=? LIMIT 1",
                        {scope.tenantId, row.departmentCode});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("directory_import_department_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, rowError("directory_import_department_not_found", n, QStringLiteral("department")), 400);
        *departmentId = q.value(0).toString();
    }
    {
        // In any letter case: recipients and access rules take case variants for one person.
        KivsCachedSql q(db, "SELECT id FROM app_user WHERE tenant_id=? AND username=? COLLATE NOCASE LIMIT 1",
                        {scope.tenantId, row.username});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("directory_import_user_lookup_failed:%1").arg(q.error()), 500);
        if (q.next())
            return kivsFailed(err, status, rowError("directory_import_user_exists", n, QStringLiteral("username")), 409);
    }
    if (!row.email.isEmpty()) {
        KivsCachedSql q(db, "SELECT id FROM app_user WHERE tenant_id=? AND lower(email)=lower(?) LIMIT 1",
                        {scope.tenantId, row.email});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("directory_import_email_lookup_failed:%1").arg(q.error()), 500);
        if (q.next())
            return kivsFailed(err, status, rowError("directory_import_email_exists", n, QStringLiteral("email")), 409);
    }
    if (!passwords.validateNewPassword(scope.corpId, row.password, &checkErr, &checkStatus)) {
        if (checkErr == QLatin1String("password_too_short") || checkErr == QLatin1String("password_complexity_failed"))
            return kivsFailed(err, status, QStringLiteral("directory_import_%1:row_%2:field_password").arg(checkErr).arg(n),
                              checkStatus);
        return kivsFailed(err, status, QStringLiteral("directory_import_password_validation_failed"), 500);
    }
    return true;
}

// Every row against the tenant, in order, before anything is derived or written: the first
// failing row ends the import as it would end the write phase.
bool checkRowsAgainstTenant(QSqlDatabase db, const KivsAccountPolicy &policy, const KivsPasswordService &passwords,
                            const ImportScope &scope, const QList<ImportRow> &rows, QString *err, int *status)
{
    for (const ImportRow &row : rows) {
        QString departmentId;
        if (!checkRowAgainstTenant(db, policy, passwords, scope, row, &departmentId, err, status))
            return false;
    }
    return true;
}

// The tenants with an import under way in this process, which alone serves its database (the
// server's instance lock).
class TenantImportClaim {
public:
    explicit TenantImportClaim(qint64 tenantId)
        : m_tenantId(tenantId)
    {
        QMutexLocker lock(&mutex());
        m_held = !importing().contains(tenantId);
        if (m_held)
            importing().insert(tenantId);
    }
    ~TenantImportClaim()
    {
        if (!m_held)
            return;
        QMutexLocker lock(&mutex());
        importing().remove(m_tenantId);
    }
    TenantImportClaim(const TenantImportClaim &) = delete;
    TenantImportClaim &operator=(const TenantImportClaim &) = delete;

    bool held() const { return m_held; }

private:
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static QSet<qint64> &importing()
    {
        static QSet<qint64> tenants;
        return tenants;
    }

    qint64 m_tenantId;
    bool m_held = false;
};

// The account of one checked row: the user, the placement, the leadership, the roles, the
// whitelist. The new user's id on success, 0 on failure.
qint64 writeRow(QSqlDatabase db, ImportStatements &s, const ImportScope &scope, const ImportRow &row,
                const QString &departmentId, QString *err, int *status)
{
    const qint64 now = scope.now;
    auto failedWith = [&](const QString &code, const QString &dbErr) {
        kivsFailed(err, status, code + dbErr, 500);
        return qint64(0);
    };
    auto failed = [&](const QString &code, const KivsSqlStatement &st) { return failedWith(code, st.error()); };
    KivsNewAccount account;
    account.corpId = scope.corpId;
    account.tenantId = scope.tenantId;
    account.username = row.username;
    account.email = row.email;
    account.mobile = row.mobile;
    account.displayName = row.displayName;
    account.passwordHash = row.material.passwordHash;
    account.salt = row.material.salt;
    account.iterations = row.material.iterations;
    account.role = row.admin ? QStringLiteral("admin") : QStringLiteral("user");
    account.status = row.status;
    account.createdAt = now;
    QString dbErr;
    const qint64 userId = s.accounts.insert(account, &dbErr);
    if (userId == 0) {
        if (dbErr.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive)) {
            kivsFailed(err, status, rowError("directory_import_user_exists", row.rowNumber, QStringLiteral("username")), 409);
            return 0;
        }
        return failedWith(QStringLiteral("directory_import_user_create_failed:"), dbErr);
    }
    if (!s.placeUser.run({scope.corpId, scope.tenantId, userId, kivsSqlNullIfEmpty(departmentId),
                          kivsSqlNullIfEmpty(row.titleId), kivsSqlNullIfEmpty(row.titleName), row.userLevel,
                          row.rowNumber, now, now}))
        return failed(QStringLiteral("directory_import_profile_failed:"), s.placeUser);
    // A fresh id may still be named by a department whose earlier leader account was removed.
    if (!s.clearLeader.run({now, scope.tenantId, userId}))
        return failed(QStringLiteral("directory_import_leader_clear_failed:"), s.clearLeader);
    if (row.departmentLeader && !s.setLeader.run({userId, now, scope.tenantId, departmentId}))
        return failed(QStringLiteral("directory_import_leader_update_failed:"), s.setLeader);
    if (!s.accounts.clearRoles(userId, &dbErr))
        return failedWith(QStringLiteral("directory_import_role_delete_failed:"), dbErr);
    QStringList roleKeys{QStringLiteral("user")};
    if (row.admin)
        roleKeys << QStringLiteral("system_admin");
    if (row.auditor)
        roleKeys << QStringLiteral("auditor");
    for (const QString &key : roleKeys)
        if (!s.accounts.grantRole(userId, scope.roleIds.value(key), &dbErr))
            return failedWith(QStringLiteral("directory_import_role_insert_failed:"), dbErr);
    QString whitelistErr;
    if (!KivsUserIpWhitelist::write(db, scope.tenantId, scope.corpId, userId, row.username, row.ipWhitelist,
                                    &whitelistErr)) {
        kivsFailed(err, status,
                   whitelistErr.isEmpty() ? QStringLiteral("directory_import_ip_policy_failed") : whitelistErr, 500);
        return 0;
    }
    return userId;
}

QJsonObject rowResult(const ImportRow &row)
{
    QJsonObject o;
    o.insert(QStringLiteral("ok"), true);
    o.insert(QStringLiteral("username"), row.username);
    o.insert(QStringLiteral("status"), row.status);
    o.insert(QStringLiteral("role"), row.admin ? QStringLiteral("admin") : QStringLiteral("user"));
    o.insert(QStringLiteral("auditor"), row.auditor);
    o.insert(QStringLiteral("department"), row.departmentCode);
    return o;
}


// Every checked row's password record, derived on the password service's pool.
void derivePasswords(const KivsPasswordService &passwords, const ImportScope &scope, QList<ImportRow> *rows)
{
    qInfo("directory import corp=%s tenant=%lld rows=%lld checked, deriving their passwords",
          qUtf8Printable(scope.corpId), static_cast<long long>(scope.tenantId), static_cast<long long>(rows->size()));
    QStringList clear;
    for (const ImportRow &row : std::as_const(*rows))
        clear << row.password;
    const QList<CredentialPasswordMaterial> materials = passwords.createPasswordHashes(clear);
    for (qsizetype i = 0; i < rows->size(); ++i)
        (*rows)[i].material = materials.at(i);
}

// Phase 2: every row checked again and written in one write transaction, which is committed
// only when all are; a result object per row.
bool writeRows(QSqlDatabase db, const KivsAccountPolicy &policy, const KivsPasswordService &passwords,
               ImportScope *scope, const QList<ImportRow> &rows, QJsonArray *results, QString *err, int *status)
{
    scope->now = kivsNowSecs();
    QString txErr;
    if (!kivsBeginWriteTransaction(db, &txErr, QStringLiteral("directory_import_tx_begin_failed"), 5))
        return kivsFailed(err, status, txErr, 500);
    auto rollback = [&db]() {
        db.rollback();
        return false;
    };
    // The checks again, inside the transaction: another writer may have taken a name or changed a
    // department or a role while the passwords were derived.
    scope->roleIds.clear();
    if (!readImportRoles(db, rows, &scope->roleIds, err, status))
        return rollback();
    ImportStatements statements(db);
    for (const ImportRow &row : rows) {
        QString departmentId;
        if (!checkRowAgainstTenant(db, policy, passwords, *scope, row, &departmentId, err, status))
            return rollback();
        if (row.material.passwordHash.isEmpty()) {
            kivsFailed(err, status, QStringLiteral("directory_import_password_hash_failed"), 500);
            return rollback();
        }
        if (writeRow(db, statements, *scope, row, departmentId, err, status) == 0)
            return rollback();
        results->append(rowResult(row));
    }
    QString commitErr;
    if (!kivsCommitOrRollback(db, &commitErr, QStringLiteral("directory_import_commit_failed")))
        return kivsFailed(err, status, commitErr, 500);
    return true;
}

} // namespace

QJsonObject KivsOrgService::directoryTemplate(const AuthUser &user, const QJsonObject &body, QString *err,
                                              int *status) const
{
    if (!validateAdminCorp(user, body, nullptr, nullptr, err, status))
        return QJsonObject();
    QJsonArray columns;
    for (const ImportColumn &c : kImportColumns) {
        QJsonObject o;
        o.insert(QStringLiteral("key"), QLatin1String(c.key));
        o.insert(QStringLiteral("title"), QString::fromUtf8(c.title));
        o.insert(QStringLiteral("required"), c.required);
        columns.append(o);
    }
    QJsonObject out;
    out.insert(QStringLiteral("columns"), columns);
    out.insert(QStringLiteral("maxRows"), kMaxImportRows);
    return out;
}

QJsonObject KivsOrgService::directoryExport(const AuthUser &user, const QJsonObject &body, QString *err,
                                            int *status) const
{
    if (!validateAdminCorp(user, body, nullptr, nullptr, err, status))
        return QJsonObject();
    QJsonObject request = body;
    request.insert(QStringLiteral("pageIdx"), 0);
    request.insert(QStringLiteral("pageRow"), kExportRows);
    return directoryUserSrh(user, request, err, status);
}

QJsonObject KivsOrgService::directoryImport(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    ImportScope scope;
    if (!validateAdminCorp(user, body, &scope.corpId, &scope.tenantId, err, status))
        return QJsonObject();
    const QJsonArray rows = body.value(QStringLiteral("rows")).toArray();
    if (rows.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_directory_rows"), 400);
    if (rows.size() > kMaxImportRows)
        return kivsFail(err, status, QStringLiteral("directory_import_too_many_rows"), 400);
    QList<ImportRow> checked;
    if (!checkRows(rows, user, &checked, err, status))
        return QJsonObject();
    const TenantImportClaim claim(scope.tenantId);
    if (!claim.held())
        return kivsFail(err, status, QStringLiteral("directory_import_already_running"), 409);

    const KivsPasswordService passwords(m_config, m_db);
    const KivsAccountPolicy policy(m_config, m_db);
    if (!readImportRoles(m_db, checked, &scope.roleIds, err, status)
        || !checkRowsAgainstTenant(m_db, policy, passwords, scope, checked, err, status)
        || !rowsTextsFit(checked, err, status))
        return QJsonObject();
    derivePasswords(passwords, scope, &checked);
    QJsonArray results;
    if (!writeRows(m_db, policy, passwords, &scope, checked, &results, err, status))
        return QJsonObject();
    kivsSetStatus(status, 200);
    qInfo("directory import corp=%s tenant=%lld accepted=%lld", qUtf8Printable(scope.corpId),
          static_cast<long long>(scope.tenantId), static_cast<long long>(results.size()));
    QJsonObject out;
    out.insert(QStringLiteral("accepted"), results.size());
    out.insert(QStringLiteral("skipped"), 0);
    out.insert(QStringLiteral("results"), results);
    return out;
}
