// Migration steps 77 -> 81: storage inventory and clean-up plans, audit alerts, scoped roles and
// audit retention, and the retirement of the object-storage backends.
#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_migration_audit.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace kivsmig {

namespace {

// Adds the columns of `defs` missing from `table` on the step's transaction; failures take the
// failure path with `columnsCode` (read) or `columnCode` and "<detailPrefix><name>:<driver text>".
bool addColumns(StepTx &tx, const QString &table, const QStringList &defs, const QString &columnsCode,
                const QString &columnCode, const QString &detailPrefix)
{
    // One column list is read before the loop and not refreshed, so a definition list must not
    // name the same column twice.
    QStringList existing;
    QString e;
    if (!tableColumns(tx.db(), table, &existing, &e))
        return tx.fail(columnsCode, e);
    for (const QString &d : defs) {
        // The column name is the first word of the definition, so a definition must start with the
        // bare name and one space. For example, "approval_submitted_at INTEGER" gives
        // "approval_submitted_at".
        const QString name = d.section(QLatin1Char(' '), 0, 0);
        // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error.
        // Skipping the names already there lets a step run on a database that has some of its
        // columns. A column that exists keeps its present type, default and CHECK, because only
        // the name is compared.
        if (existing.contains(name))
            continue;
        // SQLite accepts a NOT NULL column here only with a non-null default, so a definition
        // added to these lists needs one if it says NOT NULL. Existing rows then read that
        // default. The two-argument arg() fills both places in one pass, so a percent sign in the
        // definition is not taken as a new placeholder.
        if (!exec(tx.db(), QStringLiteral("ALTER TABLE %1 ADD COLUMN %2").arg(table, d), &e))
            return tx.fail(columnCode, detailPrefix + name + QLatin1Char(':') + e);
    }
    return true;
}

// Runs the statements in list order on the step's open transaction and stops at the first that
// fails, since later ones may rely on tables or rows made by earlier ones. One code covers the
// whole list, so the driver text is what tells failures apart. An empty list succeeds.
bool runStatements(StepTx &tx, const QStringList &statements, const QString &code)
{
    for (const QString &s : statements) {
        QString e;
        if (!exec(tx.db(), s, &e))
            return tx.fail(code, e);
    }
    return true;
}

} // namespace

// Adds the approval times to task, creates the clean-up plan and storage inventory tables,
// rebuilds file_archive_record with deletion fields and a 'deleted' status, then fills the
// approval times of waiting tasks. It runs in one transaction that ends with version 78, and each
// failure goes out through tx.fail or the return value of the closing call.
bool migrate77To78(KivsDb &kdb, QString *err)
{
    StepTx tx(kdb.db(), err);
    if (!tx.begin(QStringLiteral("schema_migration_77_78_begin_failed")))
        return false;
    // The two columns must exist before the statement list runs: the expiry index covers
    // approval_expires_at and the two closing updates write both. The empty prefix gives failure
    // details such as "approval_expires_at:" followed by the driver text.
    if (!addColumns(tx, QStringLiteral("task"),
                    {QStringLiteral("approval_submitted_at INTEGER"), QStringLiteral("approval_expires_at INTEGER")},
                    QStringLiteral("schema_migration_77_78_task_columns_failed"),
                    QStringLiteral("schema_migration_77_78_task_column_failed"), QString()))
        return false;
    // One string serves as both the INSERT target and the SELECT list of the table copy, so values
    // cannot land in the wrong column when the two tables order their columns differently.
    // deleted_at, deleted_by and delete_reason are left out on purpose of the copy: they are new
    // in the rebuilt table and stay NULL for copied rows. A column missing from this list loses
    // its data when the old table is dropped.
    const QString archiveCols = QStringLiteral(
        "id, archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, display_no, file_id, file_name, file_size, "
        "src_node, dst_node, src_user, dst_user, archive_root, archive_rel_path, source_final_path, source_sha256, "
        "archive_sha256, capture_rel_path, capture_sha256, capture_artifact_id, archive_artifact_id, captured_at, "
        "recovered_at, archive_started_at, status, error_code, error_message, retry_count, trigger_reason, created_at, "
        "updated_at, archived_at");
    // Both closing updates share this filter, so they act on the same waiting tasks; a NULL status
    // counts as '' and does not match. The submit time is the first of: the value already set, the
    // oldest matching approval request, or the latest file time once no file has a status outside
    // F and C. A task with none of these, such as one without files or request, keeps NULL and
    // gets no expiry.
    const QString pendingFilter = QStringLiteral("COALESCE(approval_status, '') IN ('awaiting_files','pending')");
    // Order matters. SQLite cannot alter a CHECK or UNIQUE constraint in place, so the archive
    // table is copied, dropped and renamed; its indexes come afterwards because dropping a table
    // drops its indexes too. The partial unique index permits one plan per job_key in building,
    // ready or executing, and any number in the finished states. Expiry clamps the day count to
    // 1..30: 45 days gives 30 * 86400 = 2592000 seconds after submission, 0 days gives 86400.
    const QStringList statements{
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS maintenance_cleanup_plan (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "plan_id TEXT NOT NULL UNIQUE, job_key TEXT NOT NULL, corp_id TEXT NOT NULL DEFAULT '', "
            "tenant_id INTEGER NOT NULL DEFAULT 0 CHECK(tenant_id >= 0), "
            "origin TEXT NOT NULL CHECK(origin IN ('manual','background')), "
            "state TEXT NOT NULL CHECK(state IN ('building','ready','executing','completed','completed_with_failures',"
            "'failed','superseded')), artifact_high_water_id INTEGER NOT NULL DEFAULT 0, "
            "scan_cursor_artifact_id INTEGER NOT NULL DEFAULT 0, execution_cursor_item_id INTEGER NOT NULL DEFAULT 0, "
            "rows_scanned INTEGER NOT NULL DEFAULT 0, candidate_count INTEGER NOT NULL DEFAULT 0, "
            "candidate_bytes INTEGER NOT NULL DEFAULT 0, protected_count INTEGER NOT NULL DEFAULT 0, "
            "protected_bytes INTEGER NOT NULL DEFAULT 0, untracked_protected_bytes INTEGER NOT NULL DEFAULT 0, "
            "released_count INTEGER NOT NULL DEFAULT 0, released_bytes INTEGER NOT NULL DEFAULT 0, "
            "stale_count INTEGER NOT NULL DEFAULT 0, failed_count INTEGER NOT NULL DEFAULT 0, "
            "candidate_digest TEXT NOT NULL DEFAULT '', protected_reasons_json TEXT NOT NULL DEFAULT '{}', "
            "actor TEXT NOT NULL DEFAULT '', error_code TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
            "ready_at INTEGER, started_at INTEGER, finished_at INTEGER)"),
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_maintenance_cleanup_plan_active ON "
                       "maintenance_cleanup_plan(job_key) WHERE state IN ('building','ready','executing')"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_maintenance_cleanup_plan_scope ON "
                       "maintenance_cleanup_plan(tenant_id, created_at DESC, id DESC)"),
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS maintenance_cleanup_plan_item (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "plan_id TEXT NOT NULL REFERENCES maintenance_cleanup_plan(plan_id) ON DELETE CASCADE, "
            "artifact_id INTEGER NOT NULL REFERENCES content_artifact(id) ON DELETE RESTRICT, "
            "artifact_version INTEGER NOT NULL, artifact_type TEXT NOT NULL, locator_digest TEXT NOT NULL, "
            "candidate_bytes INTEGER NOT NULL DEFAULT 0, eligible INTEGER NOT NULL CHECK(eligible IN (0,1)), "
            "protected_reasons_json TEXT NOT NULL DEFAULT '[]', reclaim_action TEXT NOT NULL, "
            "execution_status TEXT NOT NULL DEFAULT 'pending' CHECK(execution_status IN ('pending','released',"
            "'protected','stale','failed')), execution_error TEXT, created_at INTEGER NOT NULL, "
            "updated_at INTEGER NOT NULL, UNIQUE(plan_id, artifact_id))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_maintenance_cleanup_plan_item_execute ON "
                       "maintenance_cleanup_plan_item(plan_id, eligible, execution_status, id)"),
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS storage_inventory_scan (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "scan_id TEXT NOT NULL UNIQUE, job_key TEXT NOT NULL, corp_id TEXT NOT NULL DEFAULT '', tenant_id INTEGER, "
            "state TEXT NOT NULL CHECK(state IN ('reconciling','ready','failed','paused')), "
            "generation INTEGER NOT NULL DEFAULT 1, data_cursor TEXT NOT NULL DEFAULT '', "
            "archive_cursor TEXT NOT NULL DEFAULT '', rows_scanned INTEGER NOT NULL DEFAULT 0, "
            "tracked_bytes INTEGER NOT NULL DEFAULT 0, untracked_protected_bytes INTEGER NOT NULL DEFAULT 0, "
            "conflict_bytes INTEGER NOT NULL DEFAULT 0, error_code TEXT, created_at INTEGER NOT NULL, "
            "updated_at INTEGER NOT NULL, finished_at INTEGER)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_storage_inventory_scan_scope ON "
                       "storage_inventory_scan(tenant_id, created_at DESC, id DESC)"),
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS storage_inventory_entry (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "scan_id TEXT NOT NULL REFERENCES storage_inventory_scan(scan_id) ON DELETE CASCADE, "
            "corp_id TEXT NOT NULL DEFAULT '', tenant_id INTEGER REFERENCES tenant_corp(id) ON DELETE CASCADE, "
            "volume_role TEXT NOT NULL CHECK(volume_role IN ('data','archive','database','logs','temporary','unknown')), "
            "relative_locator TEXT NOT NULL, locator_digest TEXT NOT NULL, "
            "artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL, "
            "classification TEXT NOT NULL CHECK(classification IN ('tracked','untracked_protected','conflict')), "
            "physical_size INTEGER NOT NULL DEFAULT 0 CHECK(physical_size >= 0), "
            "file_count INTEGER NOT NULL DEFAULT 1 CHECK(file_count >= 0), "
            "exists_now INTEGER NOT NULL DEFAULT 1 CHECK(exists_now IN (0,1)), protected_reason TEXT, "
            "observed_mtime INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, resolved_at INTEGER, "
            "UNIQUE(scan_id, volume_role, relative_locator))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_storage_inventory_entry_scope ON "
                       "storage_inventory_entry(tenant_id, classification, exists_now, id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_storage_inventory_entry_artifact ON "
                       "storage_inventory_entry(artifact_id, exists_now)"),
        QStringLiteral("DROP TABLE IF EXISTS file_archive_record_v78"),
        QStringLiteral(
            "CREATE TABLE file_archive_record_v78 (id INTEGER PRIMARY KEY AUTOINCREMENT, archive_id TEXT NOT NULL, "
            "corp_id TEXT NOT NULL, tenant_id INTEGER, task_pk INTEGER REFERENCES task(id) ON DELETE SET NULL, "
            "file_pk INTEGER REFERENCES task_file(id) ON DELETE SET NULL, task_id TEXT NOT NULL, display_no TEXT, "
            "file_id TEXT NOT NULL, file_name TEXT NOT NULL, file_size INTEGER NOT NULL DEFAULT 0, "
            "src_node TEXT NOT NULL, dst_node TEXT, src_user TEXT, dst_user TEXT, archive_root TEXT NOT NULL, "
            "archive_rel_path TEXT, source_final_path TEXT, source_sha256 TEXT, archive_sha256 TEXT, "
            "capture_rel_path TEXT, capture_sha256 TEXT, "
            "capture_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL, "
            "archive_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL, captured_at INTEGER, "
            "recovered_at INTEGER, archive_started_at INTEGER, status TEXT NOT NULL DEFAULT 'captured', "
            "error_code TEXT, error_message TEXT, retry_count INTEGER NOT NULL DEFAULT 0, trigger_reason TEXT, "
            "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, archived_at INTEGER, deleted_at INTEGER, "
            "deleted_by INTEGER REFERENCES app_user(id), delete_reason TEXT, "
            "CHECK(status IN ('captured','queued','running','success','failed','skipped','deleted')), "
            "UNIQUE(tenant_id, archive_id), UNIQUE(tenant_id, task_id, file_id))"),
        QStringLiteral("INSERT INTO file_archive_record_v78(%1) SELECT %1 FROM file_archive_record").arg(archiveCols),
        QStringLiteral("DROP TABLE file_archive_record"),
        QStringLiteral("ALTER TABLE file_archive_record_v78 RENAME TO file_archive_record"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_archive_record_task ON "
                       "file_archive_record(tenant_id, task_id, file_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_archive_record_status ON "
                       "file_archive_record(tenant_id, status, updated_at)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_approval_expiry ON "
                       "task(approval_status, approval_expires_at, id)"),
        QStringLiteral(
            "UPDATE task SET approval_submitted_at=COALESCE(approval_submitted_at, (SELECT r.created_at FROM "
            "approval_request r WHERE r.tenant_id=task.tenant_id AND r.request_id=task.approval_request_id ORDER BY "
            "r.created_at, r.id LIMIT 1), CASE WHEN NOT EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk=task.id AND "
            "tf.status NOT IN ('F','C')) THEN (SELECT MAX(COALESCE(tf.finished_at, tf.updated_at, task.updated_at)) "
            "FROM task_file tf WHERE tf.task_pk=task.id) END) WHERE %1")
            .arg(pendingFilter),
        QStringLiteral("UPDATE task SET approval_expires_at=approval_submitted_at + MAX(1, MIN(30, "
                       "pending_approval_file_days)) * 86400 WHERE %1 AND approval_submitted_at IS NOT NULL AND "
                       "approval_expires_at IS NULL")
            .arg(pendingFilter),
    };
    // The drop and rename of file_archive_record happen inside the transaction, so a failure in a
    // later statement brings the old table and its rows back on rollback.
    if (!runStatements(tx, statements, QStringLiteral("schema_migration_77_78_statement_failed")))
        return false;
    // The prefix ends with an underscore because it is the start of the failure codes for this
    // last stage. Version 78 belongs to the same transaction as the schema change, so the two
    // cannot get out of step.
    return tx.closeWithVersion(kdb, QStringLiteral("schema_migration_77_78_"), 78, false);
}

// Adds credential versions, sorts audit events into 'system' and 'transfer', and creates the alert
// policy, event, state and cursor tables with two default rules for each tenant. New columns come
// first, because the indexes and the sorting update in the statement list use them.
bool migrate78To79(KivsDb &kdb, QString *err)
{
    StepTx tx(kdb.db(), err);
    if (!tx.begin(QStringLiteral("schema_migration_78_79_begin_failed")))
        return false;
    // The same definition goes to the user, session and MFA challenge tables, so existing rows in
    // the three start at the same version, 1. The CHECK refuses zero and negative versions.
    const QString credential =
        QStringLiteral("credential_version INTEGER NOT NULL DEFAULT 1 CHECK(credential_version >= 1)");
    // Pairs a table with the column definitions it gains. The CHECK on event_category allows two
    // values, and the update in the statement list must produce no other.
    const QList<QPair<QString, QStringList>> columns{
        {QStringLiteral("app_user"), {credential}},
        {QStringLiteral("auth_session"), {credential}},
        {QStringLiteral("auth_mfa_challenge"), {credential}},
        {QStringLiteral("audit_event"),
         {QStringLiteral("event_category TEXT NOT NULL DEFAULT 'system' CHECK(event_category IN ('system','transfer'))"),
          QStringLiteral("action_key TEXT"), QStringLiteral("target_fingerprint TEXT"),
          QStringLiteral("request_identity TEXT")}},
    };
    for (const auto &c : columns) {
        // The table name goes into the read failure code, for example
        // schema_migration_78_79_app_user_columns_failed. For a failed ALTER it goes into the
        // detail instead, as "app_user.credential_version:" and the driver text, because the same
        // column name is added to three tables.
        if (!addColumns(tx, c.first, c.second, QStringLiteral("schema_migration_78_79_%1_columns_failed").arg(c.first),
                        QStringLiteral("schema_migration_78_79_column_failed"), c.first + QLatin1Char('.')))
            return false;
    }
    // The policy, event and state tables share this CHECK, so they accept the same rule keys. A
    // new rule needs the key here and, on databases that already have the tables, a rebuild, since
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is.
    const QString rule = QStringLiteral("CHECK(rule_key IN ('login_origin_changed','repeated_operation'))");
    // Template for one default rule per tenant_corp row, whatever the tenant's status: %1 is the
    // rule key and %2 the cooldown. The other defaults are a lookback of 2592000 seconds (30 days)
    // and a threshold of 5 in a 60 second window, all within the table's CHECK ranges. OR IGNORE
    // with UNIQUE(tenant_id, rule_key) keeps a policy that is already there. The %s in strftime is
    // no placeholder for arg(), which needs a digit after the percent sign.
    const QString policyRow = QStringLiteral(
        "INSERT OR IGNORE INTO audit_alert_policy(corp_id, tenant_id, rule_key, enabled, lookback_seconds, threshold, "
        "window_seconds, cooldown_seconds, updated_by, created_at, updated_at) SELECT corp_id, id, '%1', 1, 2592000, 5, "
        "60, %2, NULL, strftime('%s','now'), strftime('%s','now') FROM tenant_corp");
    // Each prefix becomes a LIKE test, and the tests are joined with OR in the sorting update. An
    // event with a task or file id counts as transfer whatever its type; without one,
    // "preview.open" matches 'preview.%' and is transfer, while "login.ok" is system. A NULL event
    // type matches no pattern and falls to system.
    QStringList transferPatterns;
    for (const char *p : {"task.%", "file.%", "transfer.%", "upload.%", "download.%", "archive.%", "preview.%",
                          "antivirus.%"})
        transferPatterns << QStringLiteral("event_type LIKE '%1'").arg(QLatin1String(p));
    // Tables are created in the order of their references: audit_alert_state points at
    // audit_alert_event, and the policy table must exist before its two seed rows at the end. The
    // sorting update rewrites event_category on each audit_event row, including rows that already
    // hold a value. The cooldowns seeded are 86400 seconds (one day) for login_origin_changed and
    // 600 (ten minutes) for repeated_operation.
    const QStringList statements{
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_event_category_time ON "
                       "audit_event(tenant_id, event_category, created_at DESC, id DESC)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_event_request_identity ON "
                       "audit_event(tenant_id, request_identity, action_key)"),
        // The audit search's event-type and severity filters: without these every filtered search
        // counts the tenant's whole audit table.
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_event_type_time ON "
                       "audit_event(tenant_id, event_category, event_type, created_at, id)"),
        // Every search is confined to one event category, so the severity index leads with it.
        QStringLiteral("DROP INDEX IF EXISTS idx_audit_event_severity_time"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_event_category_severity_time ON "
                       "audit_event(tenant_id, event_category, severity, created_at, id)"),
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS audit_alert_policy (id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, "
            "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, rule_key TEXT NOT NULL %1, "
            "enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0,1)), "
            "lookback_seconds INTEGER NOT NULL DEFAULT 2592000 CHECK(lookback_seconds BETWEEN 86400 AND 31536000), "
            "threshold INTEGER NOT NULL DEFAULT 5 CHECK(threshold BETWEEN 2 AND 100), "
            "window_seconds INTEGER NOT NULL DEFAULT 60 CHECK(window_seconds BETWEEN 10 AND 3600), "
            "cooldown_seconds INTEGER NOT NULL CHECK(cooldown_seconds BETWEEN 60 AND 604800), "
            "updated_by INTEGER REFERENCES app_user(id), created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
            "UNIQUE(tenant_id, rule_key))")
            .arg(rule),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_alert_policy_corp ON audit_alert_policy(corp_id, rule_key)"),
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS audit_alert_event (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "alert_id TEXT NOT NULL UNIQUE, corp_id TEXT NOT NULL, "
            "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, rule_key TEXT NOT NULL %1, "
            "user_id INTEGER REFERENCES app_user(id) ON DELETE SET NULL, username TEXT, action_key TEXT, "
            "target_fingerprint TEXT, previous_source_network TEXT, source_network TEXT, "
            "occurrence_count INTEGER NOT NULL DEFAULT 1 CHECK(occurrence_count >= 1), first_seen_at INTEGER NOT NULL, "
            "last_seen_at INTEGER NOT NULL, cooldown_until INTEGER NOT NULL, "
            "last_audit_event_id INTEGER REFERENCES audit_event(id) ON DELETE SET NULL, created_at INTEGER NOT NULL, "
            "updated_at INTEGER NOT NULL)")
            .arg(rule),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_alert_event_scope ON "
                       "audit_alert_event(tenant_id, last_seen_at DESC, id DESC)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_alert_event_rule ON "
                       "audit_alert_event(tenant_id, rule_key, last_seen_at DESC)"),
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS audit_alert_state (id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, "
            "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, rule_key TEXT NOT NULL %1, "
            "subject_key TEXT NOT NULL, window_started_at INTEGER NOT NULL, "
            "occurrence_count INTEGER NOT NULL DEFAULT 0 CHECK(occurrence_count >= 0), first_seen_at INTEGER NOT NULL, "
            "last_seen_at INTEGER NOT NULL, cooldown_until INTEGER NOT NULL DEFAULT 0, "
            "last_alert_event_id INTEGER REFERENCES audit_alert_event(id) ON DELETE SET NULL, "
            "context_json TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
            "UNIQUE(tenant_id, rule_key, subject_key))")
            .arg(rule),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_alert_state_window ON "
                       "audit_alert_state(tenant_id, rule_key, window_started_at)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS audit_alert_cursor (worker_key TEXT PRIMARY KEY, "
                       "last_audit_event_id INTEGER NOT NULL DEFAULT 0, last_run_at INTEGER, last_error TEXT, "
                       "updated_at INTEGER NOT NULL)"),
        QStringLiteral("UPDATE audit_event SET event_category=CASE WHEN COALESCE(task_id, '')<>'' OR COALESCE(file_id, "
                       "'')<>'' OR %1 THEN 'transfer' ELSE 'system' END")
            .arg(transferPatterns.join(QStringLiteral(" OR "))),
        policyRow.arg(QStringLiteral("login_origin_changed")).arg(86400),
        policyRow.arg(QStringLiteral("repeated_operation")).arg(600),
    };
    // The list mixes schema changes and data updates under one code; a failure in a seed row
    // undoes the new tables and the sorting as well.
    if (!runStatements(tx, statements, QStringLiteral("schema_migration_78_79_statement_failed")))
        return false;
    return tx.closeWithVersion(kdb, QStringLiteral("schema_migration_78_79_"), 79, false);
}

namespace {

// The tenant of user `u`: its tenant_id, else the active tenant of its corp.
const char *kUserTenant =
    "COALESCE(u.tenant_id, (SELECT tc.id FROM tenant_corp tc WHERE tc.corp_id=u.corp_id AND tc.status=0 ORDER BY "
    "tc.id LIMIT 1))";

// Builds the statements that turn global roles into scoped ones. Built-in roles keep their ids. A
// custom role is cloned once for each tenant whose users hold it, and one held by no user with a
// tenant becomes a single 'legacy' role. For example, a custom role held by users of tenants 3 and
// 5 becomes two rows with new ids, and a user of tenant 3 is moved to the copy of tenant 3.
// role_v80_map links old and new ids and carries the permissions and user assignments across.
QStringList roleRebuildStatements()
{
    // The expression names the alias u, so a query it is put into must have app_user in scope as
    // u. It can be NULL, when the user has no tenant_id and the corp has no tenant with status 0.
    const QString ut = QLatin1String(kUserTenant);
    // Built-in roles go in first with explicit ids; AUTOINCREMENT then numbers the clones above
    // the highest of them, so ids cannot collide. The map needs role_v80 complete, and both link
    // tables need the map. Old tables are dropped only after the copies are made, children before
    // role. The new link tables reference role_v80, and the step relies on SQLite changing that to
    // role when the table is renamed. The table CHECK ties tenant scope to a non-null tenant and
    // corp, and other scopes to a NULL tenant.
    return {
        QStringLiteral("DROP TABLE IF EXISTS role_permission_v80"),
        QStringLiteral("DROP TABLE IF EXISTS user_role_v80"),
        QStringLiteral("DROP TABLE IF EXISTS role_v80"),
        QStringLiteral("DROP TABLE IF EXISTS role_v80_map"),
        QStringLiteral("CREATE TABLE role_v80 (id INTEGER PRIMARY KEY AUTOINCREMENT, role_key TEXT NOT NULL, "
                       "name TEXT NOT NULL, scope TEXT NOT NULL DEFAULT 'tenant' CHECK(scope IN "
                       "('builtin','platform','tenant','legacy')), corp_id TEXT, "
                       "tenant_id INTEGER REFERENCES tenant_corp(id) ON DELETE CASCADE, builtin INTEGER NOT NULL "
                       "DEFAULT 0, status INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER "
                       "NOT NULL, CHECK((scope='tenant' AND tenant_id IS NOT NULL AND corp_id IS NOT NULL) OR "
                       "(scope!='tenant' AND tenant_id IS NULL)))"),
        QStringLiteral("INSERT INTO role_v80(id, role_key, name, scope, corp_id, tenant_id, builtin, status, "
                       "created_at, updated_at) SELECT id, role_key, name, CASE WHEN role_key='system_admin' THEN "
                       "'platform' ELSE 'builtin' END, NULL, NULL, builtin, status, created_at, updated_at FROM role "
                       "WHERE COALESCE(builtin, 0)<>0 ORDER BY id"),
        QStringLiteral("INSERT INTO role_v80(role_key, name, scope, corp_id, tenant_id, builtin, status, created_at, "
                       "updated_at) SELECT r.role_key, r.name, 'tenant', tc.corp_id, tc.id, 0, r.status, r.created_at, "
                       "r.updated_at FROM role r JOIN (SELECT DISTINCT ur.role_id AS role_id, %1 AS tenant_id FROM "
                       "user_role ur JOIN app_user u ON u.id=ur.user_id) x ON x.role_id=r.id JOIN tenant_corp tc ON "
                       "tc.id=x.tenant_id WHERE COALESCE(r.builtin, 0)=0 ORDER BY r.id, tc.id")
            .arg(ut),
        QStringLiteral("INSERT INTO role_v80(role_key, name, scope, corp_id, tenant_id, builtin, status, created_at, "
                       "updated_at) SELECT r.role_key, r.name, 'legacy', NULL, NULL, 0, r.status, r.created_at, "
                       "r.updated_at FROM role r WHERE COALESCE(r.builtin, 0)=0 AND NOT EXISTS (SELECT 1 FROM user_role "
                       "ur JOIN app_user u ON u.id=ur.user_id WHERE ur.role_id=r.id AND %1 IS NOT NULL) ORDER BY r.id")
            .arg(ut),
        QStringLiteral("CREATE TABLE role_v80_map (old_role_id INTEGER NOT NULL, new_role_id INTEGER NOT NULL, "
                       "tenant_id INTEGER, PRIMARY KEY(old_role_id, new_role_id))"),
        QStringLiteral("INSERT INTO role_v80_map(old_role_id, new_role_id, tenant_id) SELECT id, id, NULL FROM role "
                       "WHERE COALESCE(builtin, 0)<>0"),
        QStringLiteral("INSERT INTO role_v80_map(old_role_id, new_role_id, tenant_id) SELECT r.id, n.id, n.tenant_id "
                       "FROM role r JOIN role_v80 n ON n.role_key=r.role_key AND n.scope='tenant' WHERE "
                       "COALESCE(r.builtin, 0)=0"),
        QStringLiteral("INSERT INTO role_v80_map(old_role_id, new_role_id, tenant_id) SELECT r.id, n.id, NULL FROM "
                       "role r JOIN role_v80 n ON n.role_key=r.role_key AND n.scope='legacy' WHERE "
                       "COALESCE(r.builtin, 0)=0"),
        QStringLiteral("CREATE TABLE role_permission_v80 (role_id INTEGER NOT NULL REFERENCES role_v80(id) ON DELETE "
                       "CASCADE, permission_key TEXT NOT NULL REFERENCES permission(permission_key) ON DELETE CASCADE, "
                       "PRIMARY KEY(role_id, permission_key))"),
        QStringLiteral("INSERT OR IGNORE INTO role_permission_v80(role_id, permission_key) SELECT m.new_role_id, "
                       "rp.permission_key FROM role_permission rp JOIN role_v80_map m ON m.old_role_id=rp.role_id"),
        QStringLiteral("CREATE TABLE user_role_v80 (user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE "
                       "CASCADE, role_id INTEGER NOT NULL REFERENCES role_v80(id) ON DELETE CASCADE, "
                       "PRIMARY KEY(user_id, role_id))"),
        QStringLiteral("INSERT OR IGNORE INTO user_role_v80(user_id, role_id) SELECT ur.user_id, m.new_role_id FROM "
                       "user_role ur JOIN app_user u ON u.id=ur.user_id JOIN role_v80_map m ON m.old_role_id=ur.role_id "
                       "WHERE (m.tenant_id IS NOT NULL AND m.tenant_id=%1) OR (m.tenant_id IS NULL AND NOT EXISTS "
                       "(SELECT 1 FROM role_v80_map m2 WHERE m2.old_role_id=ur.role_id AND m2.tenant_id=%1))")
            .arg(ut),
        QStringLiteral("DROP TABLE user_role"),
        QStringLiteral("DROP TABLE role_permission"),
        QStringLiteral("DROP TABLE role"),
        QStringLiteral("ALTER TABLE role_v80 RENAME TO role"),
        QStringLiteral("ALTER TABLE role_permission_v80 RENAME TO role_permission"),
        QStringLiteral("ALTER TABLE user_role_v80 RENAME TO user_role"),
        QStringLiteral("DROP TABLE role_v80_map"),
    };
}

// One row for the permission table. The strings are UTF-8 and are bound as parameters in the order
// the fields are declared, which is also the column order of the INSERT; created_at is supplied by
// SQL.
struct NewPermission {
    const char *key;
    const char *name;
    const char *category;
    const char *description;
    // Goes to assignable_scope, whose CHECK accepts tenant, platform and none. The rows are
    // inserted with OR IGNORE, which skips a row that breaks a CHECK without an error, so a
    // mistyped value would make the permission silently absent.
    const char *scope;
    // Goes to deployment_mode, whose CHECK accepts any, saas and private; a value outside these is
    // skipped silently in the same way.
    const char *mode;
};

// Keys that already exist in permission are left unchanged by the insert, so editing a name or
// description here has no effect on a database that has the key.
const NewPermission kNewPermissions[] = {
    {"audit:alert_manage", "审计告警规则管理", "audit", "配置本企业的登录来源变化和重复操作告警规则", "tenant", "any"},
    {"audit:retention_manage", "审计保留策略管理", "audit", "配置本企业审计事件的保留期限", "tenant", "any"},
    {"audit:legal_hold_manage", "审计法定保留管理", "audit", "创建和解除本企业审计事件的法定保留", "tenant", "any"},
    {"policy:manage", "访问与限速策略管理", "policy", "管理本企业访问控制和传输限速策略", "tenant", "any"},
    {"user:manage", "用户与租户角色管理", "organization", "管理本企业用户、目录和租户角色", "tenant", "any"},
    {"audit:read", "审计日志查看", "audit", "查看本企业审计日志和告警事件", "tenant", "any"},
    {"node:manage", "节点管理", "platform", "管理平台节点和节点安全配置", "platform", "saas"},
    {"supervision:read", "监管信息查看", "platform", "查看监管节点信息", "platform", "saas"},
    {"supervision:manage", "监管节点管理", "platform", "管理监管节点", "platform", "saas"},
};

// Runs the statements of 79->80 after the role model; statement 13 binds the permission rows.
bool runStep80Statements(StepTx &tx)
{
    const QString code = QStringLiteral("schema_migration_79_80_statement_failed");
    // Placeholders and values grow together: each permission adds one group of six question marks
    // and six values. The nine entries give 54 bound values for a single multi-row INSERT, and the
    // two lists must stay equal in number and order.
    QStringList rows;
    QVariantList values;
    for (const NewPermission &p : kNewPermissions) {
        rows << QStringLiteral("(?, ?, ?, ?, ?, ?, strftime('%s','now'))");
        values << QString::fromUtf8(p.key) << QString::fromUtf8(p.name) << QString::fromUtf8(p.category)
               << QString::fromUtf8(p.description) << QString::fromUtf8(p.scope) << QString::fromUtf8(p.mode);
    }
    // Joins event type and action into one lower-case text to search, because GLOB is
    // case-sensitive. COALESCE is needed since joining with NULL gives NULL, which would match
    // nothing. An event type "User.Login" with no action becomes "user.login|"; the bar stops a
    // word from matching across the end of one field and the start of the next.
    const QString key = QStringLiteral("(LOWER(COALESCE(event_type, '')) || '|' || LOWER(COALESCE(action_key, '')))");
    // Builds an OR of "contains this word" tests. GLOB is used where LIKE would go wrong: in LIKE
    // the underscore of "role_" or "ip_whitelist" stands for any character, in GLOB it is literal.
    // The words go into the SQL as text, so they must not hold quotes or the GLOB signs *, ? and
    // [.
    auto anyGlob = [&](const QStringList &words) {
        QStringList tests;
        for (const QString &w : words)
            tests << QStringLiteral("%1 GLOB '*%2*'").arg(key, w);
        return tests.join(QStringLiteral(" OR "));
    };
    // Start of a finished file's lifetime: the first of three times that is neither NULL nor 0.
    // The days added come from completed_file_days if the task has a retention snapshot, otherwise
    // from the cache policy, where a tenant row wins over the corp-wide row with a NULL tenant,
    // then completed_file_days, then 7. A start of 1000000 with 7 days expires at 1000000 + 604800
    // = 1604800. Files without a start, or with an expiry already set, are left alone.
    const QString start = QStringLiteral(
        "COALESCE(NULLIF(first_downloadable_at, 0), NULLIF(finished_at, 0), NULLIF(updated_at, 0))");
    // Role keys need two partial unique indexes, because SQLite treats NULL tenant ids as distinct
    // and one index would let global roles repeat. The scope update comes before the permission
    // insert, as the insert ignores existing keys. A positive limit_value stays; otherwise the
    // bytes-per-second limit is taken over, at least 0, with a window of 1 second, so the rate is
    // the same. Sensitivity tests 'restricted' first: "login.password_reset" matches both lists
    // and becomes restricted. Default retention is 365 days for three categories per tenant with
    // status 0.
    const QList<QPair<QString, QVariantList>> statements{
        {QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_role_scoped_key ON role(scope, tenant_id, role_key) "
                        "WHERE tenant_id IS NOT NULL"),
         {}},
        {QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_role_global_key ON role(scope, role_key) WHERE tenant_id "
                        "IS NULL"),
         {}},
        {QStringLiteral("CREATE INDEX IF NOT EXISTS idx_role_tenant_status ON role(tenant_id, status, role_key)"), {}},
        {QStringLiteral("CREATE INDEX IF NOT EXISTS idx_user_role_role ON user_role(role_id)"), {}},
        {QStringLiteral(
             "CREATE TABLE IF NOT EXISTS rate_limit_bucket (id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, "
             "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, policy_id TEXT NOT NULL, "
             "subject_bucket TEXT NOT NULL, direction TEXT NOT NULL, "
             "metric TEXT NOT NULL CHECK(metric IN ('requests','bytes')), window_started_at INTEGER NOT NULL, "
             "consumed INTEGER NOT NULL DEFAULT 0 CHECK(consumed >= 0), expires_at INTEGER NOT NULL, "
             "updated_at INTEGER NOT NULL, "
             "UNIQUE(tenant_id, policy_id, subject_bucket, direction, metric, window_started_at))"),
         {}},
        {QStringLiteral("CREATE INDEX IF NOT EXISTS idx_rate_limit_bucket_expiry ON rate_limit_bucket(expires_at, id)"), {}},
        {QStringLiteral(
             "CREATE TABLE IF NOT EXISTS audit_legal_hold (id INTEGER PRIMARY KEY AUTOINCREMENT, "
             "hold_id TEXT NOT NULL UNIQUE, corp_id TEXT NOT NULL, "
             "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
             "category TEXT NOT NULL DEFAULT '*', severity TEXT NOT NULL DEFAULT '*', "
             "sensitivity_level TEXT NOT NULL DEFAULT '*', criteria_json TEXT NOT NULL DEFAULT '{}', "
             "reason TEXT NOT NULL, active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0,1)), "
             "created_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL, "
             "released_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL, created_at INTEGER NOT NULL, "
             "released_at INTEGER, updated_at INTEGER NOT NULL)"),
         {}},
        {QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_legal_hold_scope ON audit_legal_hold(tenant_id, active, "
                        "category, severity, sensitivity_level, id)"),
         {}},
        {QStringLiteral(
             "CREATE TABLE IF NOT EXISTS audit_retention_run (id INTEGER PRIMARY KEY AUTOINCREMENT, "
             "run_id TEXT NOT NULL UNIQUE, corp_id TEXT NOT NULL, "
             "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, "
             "origin TEXT NOT NULL CHECK(origin IN ('manual','background')), "
             "state TEXT NOT NULL CHECK(state IN ('building','ready','executing','completed','failed')), "
             "high_water_event_id INTEGER NOT NULL DEFAULT 0, cursor_event_id INTEGER NOT NULL DEFAULT 0, "
             "cursor_alert_event_id INTEGER NOT NULL DEFAULT 0, candidate_count INTEGER NOT NULL DEFAULT 0, "
             "candidate_bytes INTEGER NOT NULL DEFAULT 0, protected_count INTEGER NOT NULL DEFAULT 0, "
             "protected_bytes INTEGER NOT NULL DEFAULT 0, earliest_expiry_at INTEGER, "
             "deleted_count INTEGER NOT NULL DEFAULT 0, failure_code TEXT, "
             "created_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL, created_at INTEGER NOT NULL, "
             "updated_at INTEGER NOT NULL, completed_at INTEGER)"),
         {}},
        {QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_retention_run_scope ON audit_retention_run(tenant_id, "
                        "state, created_at DESC, id DESC)"),
         {}},
        {QStringLiteral("CREATE TABLE IF NOT EXISTS audit_retention_cursor (tenant_id INTEGER PRIMARY KEY REFERENCES "
                        "tenant_corp(id) ON DELETE CASCADE, corp_id TEXT NOT NULL, last_event_id INTEGER NOT NULL "
                        "DEFAULT 0, last_alert_event_id INTEGER NOT NULL DEFAULT 0, last_run_at INTEGER, last_status "
                        "TEXT, last_error TEXT, updated_at INTEGER NOT NULL)"),
         {}},
        {QStringLiteral("UPDATE permission SET assignable_scope='platform' WHERE permission_key IN "
                        "('node:manage','supervision:read','supervision:manage')"),
         {}},
        {QStringLiteral("INSERT OR IGNORE INTO permission(permission_key, name, category, description, "
                        "assignable_scope, deployment_mode, created_at) VALUES %1")
             .arg(rows.join(QStringLiteral(", "))),
         values},
        {QStringLiteral("UPDATE rate_limit_policy SET limit_value=CASE WHEN limit_value>0 THEN limit_value ELSE MAX(0, "
                        "COALESCE(limit_bytes_per_sec, 0)) END, metric='bytes', window_seconds=1"),
         {}},
        {QStringLiteral("UPDATE audit_event SET sensitivity_level=CASE WHEN %1 THEN 'restricted' WHEN %2 THEN "
                        "'sensitive' ELSE sensitivity_level END")
             .arg(anyGlob({QStringLiteral("password"), QStringLiteral("credential"), QStringLiteral("authorization"),
                           QStringLiteral("permission"), QStringLiteral("role."), QStringLiteral("role_"),
                           QStringLiteral("ip_whitelist"), QStringLiteral("legal_hold"), QStringLiteral("retention")}),
                  anyGlob({QStringLiteral("login"), QStringLiteral("session"), QStringLiteral("mfa"),
                           QStringLiteral("approval"), QStringLiteral("policy"), QStringLiteral("share")})),
         {}},
        {QStringLiteral(
             "UPDATE task_file SET expires_at=%1 + 86400 * CASE WHEN COALESCE((SELECT t.retention_snapshot_at FROM task "
             "t WHERE t.id=task_file.task_pk), 0)>0 THEN completed_file_days ELSE COALESCE((SELECT "
             "p.download_cache_days FROM file_cache_retention_policy p JOIN task t ON t.id=task_file.task_pk WHERE "
             "p.corp_id=t.corp_id AND (p.tenant_id=t.tenant_id OR p.tenant_id IS NULL) ORDER BY CASE WHEN p.tenant_id "
             "IS NULL THEN 1 ELSE 0 END LIMIT 1), completed_file_days, 7) END WHERE status='F' AND expires_at IS NULL "
             "AND %1 IS NOT NULL")
             .arg(start),
         {}},
        {QStringLiteral("INSERT OR IGNORE INTO audit_retention_policy(corp_id, tenant_id, category, severity, "
                        "sensitivity_level, retention_days, legal_hold, updated_at) SELECT tc.corp_id, tc.id, "
                        "c.category, '*', '*', 365, 0, strftime('%s','now') FROM tenant_corp tc CROSS JOIN (SELECT "
                        "'system' AS category UNION ALL SELECT 'transfer' UNION ALL SELECT 'alert') c WHERE "
                        "tc.status=0"),
         {}},
        {QStringLiteral("INSERT OR IGNORE INTO audit_retention_cursor(tenant_id, corp_id, last_event_id, "
                        "last_alert_event_id, updated_at) SELECT id, corp_id, 0, 0, strftime('%s','now') FROM "
                        "tenant_corp WHERE status=0"),
         {}},
    };
    // Runs in list order and stops at the first failure. Statements without parameters carry an
    // empty value list, so one call form serves for the permission insert and the rest.
    for (const auto &s : statements) {
        QString e;
        if (!execBound(tx.db(), s.first, s.second, &e))
            return tx.fail(code, e);
    }
    return true;
}

} // namespace

// Adds the scope, policy and sensitivity columns, rebuilds the role tables and runs the statement
// list with foreign key enforcement off, then checks the references itself before it commits. It
// closes the transaction by hand instead of through closeWithVersion, since the check must fall
// between the version row and the commit. The connection's enforcement setting is put back on each
// way out.
bool migrate79To80(KivsDb &kdb, QString *err)
{
    QSqlDatabase db = kdb.db();
    QString e;
    // The setting is read before anything changes, so that an enforcement that was already off is
    // not switched on at the end. A negative result means the query failed, and the step stops
    // with nothing to undo.
    const int fk = foreignKeysState(db, &e);
    if (fk < 0) {
        kivsSetErr(err, QStringLiteral("schema_migration_79_80_foreign_keys_query_failed:%1").arg(e));
        return false;
    }
    const bool wasOn = fk != 0;
    // This must come before the transaction begins, because SQLite ignores a change of
    // foreign_keys inside one. With enforcement on, dropping role would first delete its rows, and
    // that would set off the ON DELETE actions of tables that refer to it.
    if (wasOn && !exec(db, QStringLiteral("PRAGMA foreign_keys=OFF"), &e)) {
        kivsSetErr(err, QStringLiteral("schema_migration_79_80_foreign_keys_update_failed:%1").arg(e));
        return false;
    }
    auto restore = [&]() {
        if (wasOn)
            exec(db, QStringLiteral("PRAGMA foreign_keys=ON"), nullptr);
    };
    StepTx tx(db, err);
    // No transaction is open when begin fails, so enforcement can be switched back at once.
    if (!tx.begin(QStringLiteral("schema_migration_79_80_begin_failed"))) {
        restore();
        return false;
    }
    // Every failure below rolls back first, then switches enforcement back on.
    auto failed = [&]() {
        restore();
        return false;
    };
    // Used for both access_policy and rate_limit_policy: existing policies start at version 1 and
    // the CHECK refuses lower values.
    const QString scope = QStringLiteral("policy_version INTEGER NOT NULL DEFAULT 1 CHECK(policy_version >= 1)");
    // These columns have to be in place before runStep80Statements, which writes assignable_scope,
    // deployment_mode, limit_value, metric, window_seconds and sensitivity_level. The CHECK lists
    // here are also the limits for the values in kNewPermissions.
    const QList<QPair<QString, QStringList>> columns{
        {QStringLiteral("permission"),
         {QStringLiteral("assignable_scope TEXT NOT NULL DEFAULT 'tenant' CHECK(assignable_scope IN "
                         "('tenant','platform','none'))"),
          QStringLiteral("deployment_mode TEXT NOT NULL DEFAULT 'any' CHECK(deployment_mode IN ('any','saas','private'))")}},
        {QStringLiteral("access_policy"),
         {scope, QStringLiteral("subject_key TEXT"), QStringLiteral("action_key TEXT NOT NULL DEFAULT '*'"),
          QStringLiteral("source_ip TEXT"), QStringLiteral("timezone TEXT NOT NULL DEFAULT 'UTC'"),
          QStringLiteral("schedule_json TEXT NOT NULL DEFAULT '{}'")}},
        {QStringLiteral("rate_limit_policy"),
         {scope, QStringLiteral("subject_key TEXT"),
          QStringLiteral("metric TEXT NOT NULL DEFAULT 'bytes' CHECK(metric IN ('requests','bytes'))"),
          QStringLiteral("limit_value INTEGER NOT NULL DEFAULT 0 CHECK(limit_value >= 0)"),
          QStringLiteral("window_seconds INTEGER NOT NULL DEFAULT 1 CHECK(window_seconds > 0)"),
          QStringLiteral("timezone TEXT NOT NULL DEFAULT 'UTC'")}},
        {QStringLiteral("audit_event"),
         {QStringLiteral("sensitivity_level TEXT NOT NULL DEFAULT 'normal' CHECK(sensitivity_level IN "
                         "('normal','sensitive','restricted'))")}},
    };
    for (const auto &c : columns) {
        if (!addColumns(tx, c.first, c.second, QStringLiteral("schema_migration_79_80_%1_columns_failed").arg(c.first),
                        QStringLiteral("schema_migration_79_80_column_failed"), c.first + QLatin1Char('.')))
            return failed();
    }
    // The scope column is the mark that role has already been rebuilt. Running the rebuild again
    // would treat scoped tenant roles as global ones and clone them anew.
    QStringList roleCols;
    if (!tableColumns(db, QStringLiteral("role"), &roleCols, &e)) {
        tx.fail(QStringLiteral("schema_migration_79_80_role_columns_failed"), e);
        return failed();
    }
    // The rebuild has to precede the step's statement list: that list creates indexes on the new
    // scope and tenant_id columns, and indexes made on the old role and user_role tables would
    // vanish with them.
    if (!roleCols.contains(QLatin1String("scope"))
        && !runStatements(tx, roleRebuildStatements(), QStringLiteral("schema_migration_79_80_role_rebuild_failed")))
        return failed();
    if (!runStep80Statements(tx))
        return failed();
    QString verr;
    // The version row is written before the commit, so a later failed check takes it back together
    // with the schema. The error text is requested only when the caller passed somewhere to put
    // it.
    if (!kdb.insertSchemaVersion(80, err ? &verr : nullptr)) {
        tx.fail(QStringLiteral("schema_migration_79_80_version_failed"), verr);
        return failed();
    }
    QString violation;
    // Enforcement was off while the tables were copied and renamed, so nothing has tested the
    // references yet. Checking before the commit means a dangling reference undoes the step
    // instead of staying in the database.
    if (!foreignKeyCheck(db, &violation, &e)) {
        tx.fail(QStringLiteral("schema_migration_79_80_foreign_key_check_failed"), e);
        return failed();
    }
    // A check that ran but found something is kept apart from a check that could not run: this
    // code carries the violation as its detail, the one above the driver text.
    if (!violation.isEmpty()) {
        tx.fail(QStringLiteral("schema_migration_79_80_foreign_key_violation"), violation);
        return failed();
    }
    if (!db.commit()) {
        // The text is taken before the rollback, since another operation on the connection can
        // replace its last error. Enforcement is restored after the rollback, when no transaction
        // is open.
        const QString text = db.lastError().text();
        db.rollback();
        restore();
        kivsSetErr(err, QStringLiteral("schema_migration_79_80_commit_failed:%1").arg(text));
        return false;
    }
    restore();
    return true;
}

// Removes the object-storage backends: records an audit event per scope, clears the stored
// credentials, drops the table and moves role grants from the object-storage pages to storage
// management. The work before and after the transaction serves to remove old values from the
// database file and its write-ahead log.
bool migrate80To81(KivsDb &kdb, QString *err)
{
    QSqlDatabase db = kdb.db();
    QString e;
    // Makes SQLite overwrite deleted content with zeros instead of only marking the space as free.
    // It has to be on before the credentials are cleared and the table is dropped below; the step
    // does not switch it back.
    if (!exec(db, QStringLiteral("PRAGMA secure_delete=ON"), &e)) {
        kivsSetErr(err, QStringLiteral("schema_migration_80_81_secure_delete_failed:%1").arg(e));
        return false;
    }
    StepTx tx(db, err);
    if (!tx.begin(QStringLiteral("schema_migration_80_81_begin_failed")))
        return false;
    bool retiredTable = false;
    {
        // The query lives in its own block so that its statement is finished before the ALTER and
        // DROP below; SQLite refuses to drop a table while a read statement is still open on the
        // connection.
        QSqlQuery q(db);
        if (!q.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type='table' AND name='object_storage_backend' "
                                      "LIMIT 1"))
            || !q.exec())
            return tx.fail(QStringLiteral("schema_migration_80_81_object_storage_lookup_failed"), q.lastError().text());
        // No row means the table does not exist, for instance on a database that never had it. The
        // audit, clearing and drop are then skipped, while the permission changes still run.
        retiredTable = q.next();
    }
    QStringList jobCols;
    if (!tableColumns(db, QStringLiteral("backend_job"), &jobCols, &e))
        return tx.fail(QStringLiteral("schema_migration_80_81_backend_job_columns_failed"), e);
    // Done whether or not the retired table exists; a database that already has the column passes
    // straight through.
    if (!jobCols.contains(QLatin1String("started_at"))
        && !exec(db, QStringLiteral("ALTER TABLE backend_job ADD COLUMN started_at INTEGER"), &e))
        return tx.fail(QStringLiteral("schema_migration_80_81_backend_job_started_at_failed"), e);

    if (retiredTable) {
        QList<RetiredBackendScope> scopes;
        // The scopes must be read while the table still has its contents, since the update below
        // blanks the fields and the drop removes the rows.
        if (!readRetiredBackendScopes(db, false, &scopes, &e))
            return tx.fail(QStringLiteral("schema_migration_80_81_object_storage_audit_failed"), e);
        // The audit rows need a node name; a configuration without a node id uses the fixed word
        // "migration".
        const QString node = kdb.config().nodeId.isEmpty() ? QStringLiteral("migration") : kdb.config().nodeId;
        for (const RetiredBackendScope &s : scopes) {
            // One failed audit write ends the step before anything is cleared, so the backends are
            // not removed without their audit record. Rows written for earlier scopes are in the
            // same transaction and go with it.
            if (!writeRetiredBackendAudit(db, kdb.config(), s, QStringLiteral("storage.object_backend.retired"), node, &e))
                return tx.fail(QStringLiteral("schema_migration_80_81_object_storage_audit_failed"), e);
        }
        // Blanks endpoint, bucket, region and both keys in place before the drop, so that the
        // values are already gone from the rows when the table's pages are released.
        if (!exec(db,
                  QStringLiteral("UPDATE object_storage_backend SET endpoint=NULL, bucket=NULL, region=NULL, "
                                 "access_key=NULL, secret_key=NULL, secret_key_set=0, enabled=0, status='retired', "
                                 "updated_at=strftime('%s','now')"),
                  &e))
            return tx.fail(QStringLiteral("schema_migration_80_81_object_storage_clear_failed"), e);
        if (!exec(db, QStringLiteral("DROP TABLE object_storage_backend"), &e))
            return tx.fail(QStringLiteral("schema_migration_80_81_object_storage_drop_failed"), e);
    }
    // Three values are bound, in the order key, name, description. Category, scope and deployment
    // mode are fixed, so the two new permissions can be given to tenant roles in any deployment.
    const QString insertPermission = QStringLiteral(
        "INSERT OR IGNORE INTO permission(permission_key, name, category, description, assignable_scope, "
        "deployment_mode, created_at) VALUES(?, ?, 'files', ?, 'tenant', 'any', strftime('%s','now'))");
    // The order keeps access intact. The new permissions come first, because role_permission
    // refers to them; then each role holding an old key gets the matching new one; only then are
    // the old grants and permissions deleted. Deleting first would leave nothing to copy from. A
    // role with route:object-storage but not the menu key ends up with route:storage-management
    // alone, and OR IGNORE covers a role that has the new key already.
    const QList<QPair<QString, QVariantList>> permissions{
        {insertPermission,
         {QStringLiteral("route:storage-management"), QStringLiteral("存储管理页面"),
          QStringLiteral("访问本地存储卷、企业配额与生命周期清理页面")}},
        {insertPermission,
         {QStringLiteral("menu:storage-management"), QStringLiteral("存储管理菜单"),
          QStringLiteral("在主导航显示存储管理入口")}},
        {QStringLiteral("INSERT OR IGNORE INTO role_permission(role_id, permission_key) SELECT role_id, "
                        "'route:storage-management' FROM role_permission WHERE permission_key='route:object-storage'"),
         {}},
        {QStringLiteral("INSERT OR IGNORE INTO role_permission(role_id, permission_key) SELECT role_id, "
                        "'menu:storage-management' FROM role_permission WHERE permission_key='menu:object-storage'"),
         {}},
        {QStringLiteral("DELETE FROM role_permission WHERE permission_key IN ('route:object-storage','menu:object-storage')"),
         {}},
        {QStringLiteral("DELETE FROM permission WHERE permission_key IN ('route:object-storage','menu:object-storage')"), {}},
    };
    // These run even when there was no backend table, since the old permission keys can exist
    // without it. If they do not, the copies and deletes simply touch no rows.
    for (const auto &p : permissions) {
        if (!execBound(db, p.first, p.second, &e))
            return tx.fail(QStringLiteral("schema_migration_80_81_permission_failed"), e);
    }
    // The transaction must be over before the checkpoint below, because SQLite cannot checkpoint
    // from inside an open write transaction on the same connection.
    if (!tx.closeWithVersion(kdb, QStringLiteral("schema_migration_80_81_"), 81, true))
        return false;
    QSqlQuery q(db);
    // Copies the write-ahead log into the database file and cuts the log to zero length; otherwise
    // earlier page images with the cleared values could stay in the log. The schema change is
    // already committed here, so a false return from this point on does not undo version 81.
    if (!q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"))) {
        kivsSetErr(err, QStringLiteral("schema_migration_80_81_wal_checkpoint_failed:%1").arg(q.lastError().text()));
        return false;
    }
    if (!q.next() || q.value(0).toInt() != 0) {
        kivsSetErr(err, QStringLiteral("schema_migration_80_81_wal_checkpoint_busy"));
        return false;
    }
    return true;
}

} // namespace kivsmig
