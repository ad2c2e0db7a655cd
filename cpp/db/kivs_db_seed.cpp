// Rows every database must carry: the built-in permissions and roles, the account policy, module
// and alert policy rows of every active tenant, the alert worker's cursor, the configured peers
// and the first administrator. Every operation only inserts what is missing (permissions and
// peers are refreshed from the program and the configuration), so all of them run on every start.
#include "db/kivs_db_seed.h"

#include "base/kivs_error.h"
#include "base/kivs_security.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_schema.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// kivsEnsureModuleCapabilityRows runs one insert per key listed here, so a key added to the list
// reaches the active tenants on the next run. Taking a key out stops new rows for it but leaves
// the rows already written, since nothing here deletes.
const char *const kModuleKeys[] = {"antivirus", "quantum_crypto", "blockchain_log", "archive", "watermark_preview"};

// One row of the permission table as compiled in. The seed binds the fields in this order, with
// `scope` going to assignable_scope and `mode` to deployment_mode.
struct PermissionRow {
    const char *key;
    const char *name;
    const char *category;
    const char *description;
    const char *scope;
    const char *mode;
};

// The key decides which database row an entry belongs to. Editing another field overwrites the
// stored text on the next run, while changing a key inserts a second permission and leaves the one
// under the old key in place. If a key were listed twice, the later entry would win.
const PermissionRow kNavigationPermissions[] = {
    {"audit:read", "审计日志查看", "audit", "查看本企业审计日志和告警事件", "tenant", "any"},
    {"audit:alert_manage", "审计告警规则管理", "audit", "配置本企业的登录来源变化和重复操作告警规则", "tenant", "any"},
    {"audit:retention_manage", "审计保留策略管理", "audit", "配置本企业审计事件的保留期限", "tenant", "any"},
    {"audit:legal_hold_manage", "审计法定保留管理", "audit", "创建和解除本企业审计事件的法定保留", "tenant", "any"},
    {"user:manage", "用户与租户角色管理", "organization", "管理本企业用户、目录和租户角色", "tenant", "any"},
    {"policy:manage", "访问与限速策略管理", "policy", "管理本企业访问控制和传输限速策略", "tenant", "any"},
    {"module:manage", "增值模块管理", "system", "执行健康检查和查询审计记录", "tenant", "any"},
    {"system:diagnostics", "系统诊断", "system", "查看当前权限范围内的系统运行诊断", "tenant", "any"},
    {"node:manage", "节点管理", "platform", "管理平台节点和节点安全配置", "platform", "saas"},
    {"supervision:read", "监管信息查看", "platform", "查看监管节点信息", "platform", "saas"},
    {"supervision:manage", "监管节点管理", "platform", "管理监管节点", "platform", "saas"},
    {"route:archive-management", "归档管理页面", "files", "访问归档策略与归档记录页面", "tenant", "any"},
    {"menu:archive-management", "归档管理菜单", "files", "在主导航显示归档管理入口", "tenant", "any"},
    {"route:module-capabilities", "增值模块页面", "system", "访问企业增值模块配置与健康状态页面", "tenant", "any"},
    {"menu:module-capabilities", "增值模块菜单", "system", "在主导航显示企业增值模块入口", "tenant", "any"},
    {"route:virus-scan-diagnostics", "病毒查杀诊断页面", "files", "访问病毒查杀证据与执行诊断页面", "tenant", "any"},
    {"menu:virus-scan-diagnostics", "病毒查杀诊断菜单", "files", "在主导航显示病毒查杀诊断入口", "tenant", "any"},
    {"route:storage-management", "存储管理页面", "files", "访问本地存储卷、企业配额与生命周期清理页面", "tenant", "any"},
    {"menu:storage-management", "存储管理菜单", "files", "在主导航显示存储管理入口", "tenant", "any"},
    {"route:system-diagnostics", "系统诊断页面", "system", "访问系统诊断页面", "tenant", "any"},
    {"menu:system-diagnostics", "系统诊断菜单", "system", "在主导航显示系统诊断入口", "tenant", "any"},
    {"route:system-audit", "系统日志页面", "audit", "访问系统日志页面", "tenant", "any"},
    {"menu:system-audit", "系统日志菜单", "audit", "在主导航显示系统日志入口", "tenant", "any"},
    {"route:audit-alerts", "告警事件页面", "audit", "访问告警事件页面", "tenant", "any"},
    {"menu:audit-alerts", "告警事件菜单", "audit", "在主导航显示告警事件入口", "tenant", "any"},
    {"route:access-control", "访问控制页面", "policy", "访问本企业访问控制策略页面", "tenant", "any"},
    {"menu:access-control", "访问控制菜单", "policy", "在主导航显示访问控制入口", "tenant", "any"},
    {"route:transfer-limits", "传输限速页面", "policy", "访问本企业传输限速策略页面", "tenant", "any"},
    {"menu:transfer-limits", "传输限速菜单", "policy", "在主导航显示传输限速入口", "tenant", "any"},
};

struct RoleRow {
    const char *key;
    const char *name;
    const char *scope;
};

// Unlike the permissions above, these rows are inserted with OR IGNORE, so a name or scope edited
// here does not reach a database that already holds the role.
const RoleRow kBuiltinRoles[] = {
    {"user", "普通用户", "builtin"},
    {"system_admin", "系统管理员", "platform"},
    {"auditor", "审批员", "builtin"},
};

} // namespace

// Upserts the permissions one at a time and stops at the first failure. Rows written before it are
// undone only if the caller holds a transaction and rolls it back, as KivsDb::ensureRuntimeState
// does.
bool kivsSeedBuiltinNavigationPermissions(QSqlDatabase db, QString *err)
{
    const qint64 now = kivsNowSecs();
    for (const PermissionRow &row : kNavigationPermissions) {
        QSqlQuery q(db);
        // created_at is missing from the DO UPDATE list on purpose of the upsert: an existing
        // permission keeps the time of its first insert, and the `now` bound below counts for new
        // rows alone.
        q.prepare(QStringLiteral(
            "INSERT INTO permission(permission_key, name, category, description, assignable_scope, deployment_mode, "
            "created_at) VALUES(?, ?, ?, ?, ?, ?, ?) ON CONFLICT(permission_key) DO UPDATE SET name=excluded.name, "
            "category=excluded.category, description=excluded.description, "
            "assignable_scope=excluded.assignable_scope, deployment_mode=excluded.deployment_mode"));
        // The names and descriptions hold Chinese text, so they must be decoded as UTF-8;
        // QLatin1String, which is enough for the ASCII keys elsewhere, would garble them.
        q.addBindValue(QString::fromUtf8(row.key));
        q.addBindValue(QString::fromUtf8(row.name));
        q.addBindValue(QString::fromUtf8(row.category));
        q.addBindValue(QString::fromUtf8(row.description));
        q.addBindValue(QString::fromUtf8(row.scope));
        q.addBindValue(QString::fromUtf8(row.mode));
        q.addBindValue(now);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("navigation_permission_seed_failed:%1").arg(q.lastError().text()));
            return false;
        }
    }
    return true;
}

bool kivsSeedBuiltinRoles(QSqlDatabase db, QString *err)
{
    const qint64 now = kivsNowSecs();
    for (const RoleRow &row : kBuiltinRoles) {
        QSqlQuery q(db);
        // OR IGNORE skips a row that breaks a UNIQUE, NOT NULL or CHECK constraint and still
        // reports success, so a true result means no statement failed, not that a row was added.
        // Built-in roles belong to no tenant, hence the NULL corp_id and tenant_id.
        q.prepare(QStringLiteral(
            "INSERT OR IGNORE INTO role(role_key, name, scope, corp_id, tenant_id, builtin, status, created_at, "
            "updated_at) VALUES(?, ?, ?, NULL, NULL, 1, 0, ?, ?)"));
        q.addBindValue(QString::fromUtf8(row.key));
        q.addBindValue(QString::fromUtf8(row.name));
        q.addBindValue(QString::fromUtf8(row.scope));
        q.addBindValue(now);
        q.addBindValue(now);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("builtin_role_seed_failed:%1:%2").arg(QLatin1String(row.key), q.lastError().text()));
            return false;
        }
    }
    return true;
}

// Works in two steps: policies that lack a tenant id are linked to their tenant through corp_id,
// then active tenants without a policy get one with the table's defaults.
bool kivsEnsureAccountPolicyRows(QSqlDatabase db, QString *err)
{
    QSqlQuery q(db);
    // The EXISTS test leaves out policies whose corp_id matches no tenant. Without it the subquery
    // would write NULL over NULL on every run, and the update trigger on account_policy would
    // raise the rule version each time, making every thread reload its kept rules for nothing.
    if (!q.exec(QStringLiteral(
            "UPDATE account_policy SET tenant_id=(SELECT t.id FROM tenant_corp t WHERE t.corp_id=account_policy.corp_id) "
            "WHERE tenant_id IS NULL AND EXISTS (SELECT 1 FROM tenant_corp t WHERE t.corp_id=account_policy.corp_id)"))) {
        kivsSetErr(err, QStringLiteral("account_policy_tenant_backfill_failed:%1").arg(q.lastError().text()));
        return false;
    }
    // Rows skipped by OR IGNORE fire no insert trigger, so a run that finds every policy present
    // leaves the rule version alone. Tenants with a status other than 0 get no policy here.
    if (!q.exec(QStringLiteral("INSERT OR IGNORE INTO account_policy(corp_id, tenant_id, updated_at) "
                               "SELECT corp_id, id, strftime('%s','now') FROM tenant_corp WHERE status=0"))) {
        kivsSetErr(err, QStringLiteral("account_policy_seed_failed:%1").arg(q.lastError().text()));
        return false;
    }
    return true;
}

// Each pass inserts one module for all active tenants at once: five keys and three active tenants
// give at most 15 rows. New rows start disabled with an empty JSON object, and a row already
// present keeps its enabled flag and configuration.
bool kivsEnsureModuleCapabilityRows(QSqlDatabase db, QString *err)
{
    for (const char *key : kModuleKeys) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "INSERT OR IGNORE INTO tenant_module_capability(corp_id, tenant_id, module_key, enabled, config_json, "
            "updated_by, created_at, updated_at) SELECT corp_id, id, ?, 0, '{}', NULL, strftime('%s','now'), "
            "strftime('%s','now') FROM tenant_corp WHERE status=0"));
        q.addBindValue(QLatin1String(key));
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("module_capability_runtime_seed_failed:%1:%2").arg(QLatin1String(key), q.lastError().text()));
            return false;
        }
    }
    return true;
}

bool kivsEnsureAuditAlertPolicyRows(QSqlDatabase db, QString *err)
{
    // The two rules differ in their cooldown alone: 86400 seconds is one day, 600 is ten minutes.
    // These are starting values, so changing them here does not alter policies already stored.
    const struct {
        const char *rule;
        int cooldown;
    } rules[] = {{"login_origin_changed", 86400}, {"repeated_operation", 600}};
    for (const auto &r : rules) {
        QSqlQuery q(db);
        // Both rules start enabled with the same limits: a lookback of 2592000 seconds (30 days),
        // a threshold of 5 and a window of 60 seconds. The first placeholder is the rule key in
        // the select list, the second the cooldown.
        q.prepare(QStringLiteral(
            "INSERT OR IGNORE INTO audit_alert_policy(corp_id, tenant_id, rule_key, enabled, lookback_seconds, "
            "threshold, window_seconds, cooldown_seconds, updated_by, created_at, updated_at) "
            "SELECT corp_id, id, ?, 1, 2592000, 5, 60, ?, NULL, strftime('%s','now'), strftime('%s','now') "
            "FROM tenant_corp WHERE status=0"));
        q.addBindValue(QLatin1String(r.rule));
        q.addBindValue(r.cooldown);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("audit_alert_policy_seed_failed:%1:%2").arg(QLatin1String(r.rule), q.lastError().text()));
            return false;
        }
    }
    QSqlQuery q(db);
    // The cursor is a single row, not one per tenant. It starts at event 0 and must not be
    // replaced when present, since that would put last_audit_event_id back to 0 on every start.
    q.prepare(QStringLiteral("INSERT OR IGNORE INTO audit_alert_cursor(worker_key, last_audit_event_id, last_run_at, "
                             "last_error, updated_at) VALUES('audit-alert-v1', 0, NULL, NULL, ?)"));
    q.addBindValue(kivsNowSecs());
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("audit_alert_cursor_seed_failed:%1").arg(q.lastError().text()));
        return false;
    }
    return true;
}

// Brings node_peer in line with the configured peers, matched by node_id. A peer dropped from the
// configuration keeps its row and its last enabled value; to switch one off it has to stay listed
// with `enabled` false.
bool kivsUpsertConfiguredPeers(const KivsConfig &config, QSqlDatabase db, QString *err)
{
    const qint64 now = kivsNowSecs();
    for (const PeerNodeConfig &peer : config.peers) {
        QSqlQuery q(db);
        // overseas and created_at are set on insert and left out of the update, so a value of
        // overseas changed in the database survives a restart. updated_at moves on every run, even
        // when nothing else differs.
        q.prepare(QStringLiteral(
            "INSERT INTO node_peer(node_id, api_base, file_base, tls_peer_name, cert_fingerprint, enabled, overseas, "
            "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, 0, ?, ?) ON CONFLICT(node_id) DO UPDATE SET "
            "api_base=excluded.api_base, file_base=excluded.file_base, tls_peer_name=excluded.tls_peer_name, "
            "cert_fingerprint=excluded.cert_fingerprint, enabled=excluded.enabled, updated_at=excluded.updated_at"));
        q.addBindValue(peer.nodeId);
        q.addBindValue(peer.apiBase);
        q.addBindValue(peer.fileBase);
        q.addBindValue(peer.tlsPeerName);
        q.addBindValue(peer.certFingerprint);
        q.addBindValue(peer.enabled ? 1 : 0);
        q.addBindValue(now);
        q.addBindValue(now);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("peer_upsert_failed:%1").arg(q.lastError().text()));
            return false;
        }
    }
    return true;
}

// Creates the first administrator, or confirms that it exists. Multi mode looks after a platform
// account first and goes on to a tenant administrator if a corpId is configured; any other mode
// handles the tenant administrator alone. A repeated run with the same configuration succeeds
// without changing existing accounts.
bool kivsCreateBootstrapAdmin(const KivsConfig &config, QSqlDatabase db, QString *err)
{
    const BootstrapConfig &boot = config.bootstrap;
    if (!boot.enabled)
        return true;
    const bool multi = config.tenant.mode == KivsTenantMode::Multi;
    // A corpId may be empty in multi mode alone, where the platform account is enough. In another
    // mode the same configuration ends in bad_bootstrap_config before the database is touched.
    if (boot.username.isEmpty() || boot.password.isEmpty() || (boot.corpId.isEmpty() && !multi)) {
        kivsSetErr(err, QStringLiteral("bad_bootstrap_config"));
        return false;
    }
    const qint64 now = kivsNowSecs();

    if (multi) {
        QSqlQuery count(db);
        count.prepare(QStringLiteral("SELECT COUNT(*) FROM platform_account WHERE username=?"));
        count.addBindValue(boot.username);
        if (!count.exec() || !count.next()) {
            kivsSetErr(err, QStringLiteral("bootstrap_platform_count_failed:%1").arg(count.lastError().text()));
            return false;
        }
        // An account with this username is left as it is, so a password changed later in the
        // configuration does not replace the stored one.
        if (count.value(0).toLongLong() == 0) {
            QByteArray salt, hash;
            int iterations = 0;
            // kivsCreatePasswordRecord receives `err` itself, so a failure is passed on without
            // another message here.
            if (!kivsCreatePasswordRecord(config.auth.passwordPepper, boot.password, &salt, &hash, &iterations, err))
                return false;
            QSqlQuery ins(db);
            ins.prepare(QStringLiteral(
                "INSERT INTO platform_account(username, password_hash, salt, algo, iterations, pepper_version, role, "
                "created_at, updated_at, status) VALUES(?, ?, ?, 'pbkdf2_sha256', ?, 1, 'admin', ?, ?, 0)"));
            ins.addBindValue(boot.username);
            // The hash comes before the salt, following the column list. Both are QByteArray, so
            // swapping them would be stored without an error.
            ins.addBindValue(hash);
            ins.addBindValue(salt);
            ins.addBindValue(iterations);
            ins.addBindValue(now);
            ins.addBindValue(now);
            if (!ins.exec()) {
                kivsSetErr(err, QStringLiteral("bootstrap_platform_insert_failed:%1").arg(ins.lastError().text()));
                return false;
            }
        }
        if (boot.corpId.isEmpty())
            return true;
    }

    QSqlQuery lookup(db);
    // A user belongs to the tenant by tenant_id, or by corp_id while its tenant_id is still NULL.
    // LIMIT 2 is enough to tell none, one and several apart; a linked row and an unlinked one with
    // the same username count as two.
    lookup.prepare(QStringLiteral(
        "SELECT u.role, u.status, t.status FROM tenant_corp t JOIN app_user u ON u.username=? AND "
        "(u.tenant_id=t.id OR (u.tenant_id IS NULL AND u.corp_id=t.corp_id)) WHERE t.corp_id=? LIMIT 2"));
    lookup.addBindValue(boot.username);
    lookup.addBindValue(boot.corpId);
    if (!lookup.exec()) {
        kivsSetErr(err, QStringLiteral("bootstrap_target_admin_lookup_failed:%1").arg(lookup.lastError().text()));
        return false;
    }
    int rows = 0;
    QString role;
    int userStatus = -1, tenantStatus = -1;
    while (lookup.next()) {
        // The first row's values are kept while `rows` goes on counting, so the checks below can
        // trust them when exactly one row came back.
        if (rows++ == 0) {
            role = lookup.value(0).toString();
            userStatus = lookup.value(1).toInt();
            tenantStatus = lookup.value(2).toInt();
        }
    }
    lookup.finish();
    if (rows >= 2) {
        kivsSetErr(err, QStringLiteral("bootstrap_target_admin_ambiguous"));
        return false;
    }
    // A single match must be an admin with user and tenant status both 0. It is accepted as found,
    // without comparing its password; a disabled user or another role is reported, never repaired.
    if (rows == 1) {
        if (role == QLatin1String("admin") && userStatus == 0 && tenantStatus == 0)
            return true;
        kivsSetErr(err, QStringLiteral("bootstrap_target_admin_invalid"));
        return false;
    }

    // With no match, the administrator is created only while app_user is empty across all tenants.
    // One user under a different corp_id is enough to end in
    // bootstrap_target_admin_missing_with_existing_users, so a mistyped corpId or username does
    // not add a second administrator to a database in use.
    QSqlQuery users(db);
    if (!users.exec(QStringLiteral("SELECT COUNT(*) FROM app_user")) || !users.next()) {
        kivsSetErr(err, QStringLiteral("bootstrap_count_failed:%1").arg(users.lastError().text()));
        return false;
    }
    if (users.value(0).toLongLong() > 0) {
        kivsSetErr(err, QStringLiteral("bootstrap_target_admin_missing_with_existing_users"));
        return false;
    }
    // The count was read with one next(), which leaves the statement active; finish() resets it
    // before the inserts.
    users.finish();

    QSqlQuery tenant(db);
    // The tenant may exist already without users, in which case its name and status stay as they
    // are. A new one takes the corpId as its name too.
    tenant.prepare(QStringLiteral("INSERT OR IGNORE INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                  "VALUES(?, ?, 0, strftime('%s','now'), strftime('%s','now'))"));
    tenant.addBindValue(boot.corpId);
    tenant.addBindValue(boot.corpId);
    if (!tenant.exec()) {
        kivsSetErr(err, QStringLiteral("bootstrap_tenant_seed_failed:%1").arg(tenant.lastError().text()));
        return false;
    }

    QByteArray salt, hash;
    int iterations = 0;
    if (!kivsCreatePasswordRecord(config.auth.passwordPepper, boot.password, &salt, &hash, &iterations, err))
        return false;
    QSqlQuery ins(db);
    // tenant_id is looked up by corp_id inside the insert, which works the same for a tenant just
    // added and for one that was there before.
    ins.prepare(QStringLiteral(
        "INSERT INTO app_user(corp_id, tenant_id, username, password_hash, salt, algo, iterations, pepper_version, "
        "role, created_at, updated_at, status) VALUES(?, (SELECT id FROM tenant_corp WHERE corp_id=?), ?, ?, ?, "
        "'pbkdf2_sha256', ?, 1, 'admin', ?, ?, 0)"));
    ins.addBindValue(boot.corpId);
    ins.addBindValue(boot.corpId);
    ins.addBindValue(boot.username);
    ins.addBindValue(hash);
    ins.addBindValue(salt);
    ins.addBindValue(iterations);
    ins.addBindValue(now);
    ins.addBindValue(now);
    if (!ins.exec()) {
        kivsSetErr(err, QStringLiteral("bootstrap_insert_failed:%1").arg(ins.lastError().text()));
        return false;
    }
    return true;
}

// The seeds that follow the schema in init and migrate, in their order.
bool kivsRunSeeds(const KivsConfig &config, QSqlDatabase db, QString *err)
{
    // The chain stops at the first failure, leaving that step's message in `err`. The bootstrap
    // has to precede the per-tenant steps: it may add a tenant, which then gets its policy and
    // module rows in the same run.
    return kivsSeedBuiltinNavigationPermissions(db, err) && kivsSeedBuiltinRoles(db, err)
        && kivsUpsertConfiguredPeers(config, db, err) && kivsCreateBootstrapAdmin(config, db, err)
        && kivsEnsureAccountPolicyRows(db, err) && kivsEnsureModuleCapabilityRows(db, err)
        && kivsEnsureAuditAlertPolicyRows(db, err);
}

// Opens the database and runs its seeds in one write transaction, so a start either gets all of
// their changes or none.
bool KivsDb::ensureRuntimeState(QString *err)
{
    if (!open(err))
        return false;
    if (!kivsBeginWriteTransaction(m_db, err, QStringLiteral("runtime_state_begin_failed"), 1))
        return false;
    const bool ok = kivsSeedBuiltinNavigationPermissions(m_db, err) && kivsSeedBuiltinRoles(m_db, err)
        && kivsUpsertConfiguredPeers(m_config, m_db, err) && kivsCreateBootstrapAdmin(m_config, m_db, err)
        && kivsEnsureModuleCapabilityRows(m_db, err) && kivsEnsureAuditAlertPolicyRows(m_db, err);
    // The failed step has already set `err`. The rollback also drops what earlier steps wrote,
    // such as a platform account inserted before the tenant administrator was refused.
    if (!ok) {
        m_db.rollback();
        return false;
    }
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("runtime_state_commit_failed")))
        return false;
    return true;
}
