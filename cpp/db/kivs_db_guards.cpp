// Rules the schema enforces whatever code writes to it: tenant guard triggers, the tenant seed
// triggers, the storage indexes, the rule version triggers, and the column additions of the
// recipient and approval history snapshots. Every statement is idempotent, so all of them may run
// on every init, migrate and version check.
#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_rule_cache.h"
#include "db/kivs_db_schema.h"

#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

namespace {

// Each key gets its own seed trigger. The table made by migrate53To54 limits module_key with a
// CHECK, and INSERT OR IGNORE skips a row that breaks a CHECK, so a key added here alone would
// yield neither a row nor an error there.
const char *const kModuleKeys[] = {"antivirus", "quantum_crypto", "blockchain_log", "archive", "watermark_preview"};

// Each table listed needs the columns corp_id and tenant_id, which the triggers read from NEW.
// task_recipient also gets its triggers from kivsTaskRecipientSchemaStatements; the names are
// equal, so the second creation does nothing.
const char *const kTenantGuardedTables[] = {
    "app_user", "auth_session", "task", "task_recipient", "tenant_node_visibility", "filing_record", "audit_event",
    "directory_contact", "account_policy", "auth_captcha_challenge", "access_policy", "route_policy",
    "rate_limit_policy", "outbound_draft", "file_outbound_policy", "file_extract_grant", "file_library",
    "file_archive_relation", "file_archive_policy", "file_archive_record", "audit_retention_policy",
    "audit_export_job", "log_export_job", "rate_limit_runtime", "approval_request", "approval_policy",
    "project_workspace", "project_workspace_member", "project_workspace_resource", "org_department",
    "user_org_profile", "auth_mfa_challenge", "auth_mfa_rate_limit", "auth_mfa_enrollment", "auth_provider_config",
    "auth_external_state", "user_notification_cursor", "prepared_file_artifact", "file_download_operation",
    "approval_material", "content_object", "content_artifact", "content_reference", "processing_lease",
    "storage_reservation", "tenant_storage_policy", "task_user_visibility", "maintenance_cleanup_plan",
    "storage_inventory_scan", "storage_inventory_entry"};

// A tenant inserted with status 0 gets one enabled alert policy with threshold 5, a window of 60
// seconds and a lookback of 2592000 seconds (30 days). Only the rule and the cooldown differ
// between the callers.
QString alertSeedTrigger(const char *name, const char *rule, int cooldown)
{
    return QStringLiteral(
               "CREATE TRIGGER IF NOT EXISTS %1 AFTER INSERT ON tenant_corp WHEN NEW.status=0 BEGIN "
               "INSERT OR IGNORE INTO audit_alert_policy(corp_id, tenant_id, rule_key, enabled, lookback_seconds, "
               "threshold, window_seconds, cooldown_seconds, updated_by, created_at, updated_at) "
               "VALUES(NEW.corp_id, NEW.id, '%2', 1, 2592000, 5, 60, %3, NULL, strftime('%s','now'), "
               "strftime('%s','now')); END")
        .arg(QLatin1String(name), QLatin1String(rule), QString::number(cooldown));
}

// Stricter than the guards of kivsAppendTenantGuardTriggers: those let a row with an empty corp_id
// pass, while this one aborts when corp_id is empty or tenant_id is null. The suffix keeps the
// insert and update triggers apart, because IF NOT EXISTS would skip a second trigger of the same
// name.
QString identityTrigger(const char *table, const char *suffix, const char *event, const char *message)
{
    return QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_%1_tenant_identity_required_%2 BEFORE %3 ON %1 "
                          "WHEN COALESCE(NEW.corp_id, '')='' OR NEW.tenant_id IS NULL "
                          "BEGIN SELECT RAISE(ABORT, '%4'); END")
        .arg(QLatin1String(table), QLatin1String(suffix), QLatin1String(event), QLatin1String(message));
}

// Runs the statements in order; the first failure writes "<code>:<driver text>".
bool runAll(QSqlDatabase db, const QStringList &statements, const QString &code, QString *err)
{
    // Statements before the failing one stay in effect unless the caller has a transaction open
    // and rolls it back.
    for (const QString &sql : statements) {
        QSqlQuery q(db);
        if (!q.exec(sql)) {
            kivsSetErr(err, QStringLiteral("%1:%2").arg(code, q.lastError().text()));
            return false;
        }
    }
    return true;
}

// Runs `statements` either inside the caller's transaction or in one of its own.
bool runSnapshotStatements(QSqlDatabase db, const QStringList &statements, bool own, const QString &prefix, QString *err)
{
    // With own false nothing here begins, commits or rolls back, so after a false result the
    // caller has to end its own transaction. The error codes grow from the prefix: "x" gives
    // "x_begin_failed", "x_failed" and "x_commit_failed".
    if (own && !kivsBeginWriteTransaction(db, err, prefix + QStringLiteral("_begin_failed"), 1))
        return false;
    if (!runAll(db, statements, prefix + QStringLiteral("_failed"), err)) {
        if (own)
            db.rollback();
        return false;
    }
    if (own && !kivsCommitOrRollback(db, err, prefix + QStringLiteral("_commit_failed")))
        return false;
    return true;
}

} // namespace

// Adds four triggers per table, each of the two conditions below on insert and on update. IF NOT
// EXISTS goes by name alone, so a condition changed under an old name does not reach a database
// that already holds the trigger; it needs a new name or a drop first.
void kivsAppendTenantGuardTriggers(QStringList &statements, const QStringList &tables)
{
    // With corp_id 'c1' a null tenant_id is refused here, and tenant_id 7 is refused by the next
    // condition unless tenant_corp has a row with id 7 and corp_id 'c1'. A row whose corp_id is
    // empty or null passes both.
    static const QString required = QStringLiteral("COALESCE(NEW.corp_id, '')<>'' AND NEW.tenant_id IS NULL");
    static const QString mismatch = QStringLiteral(
        "COALESCE(NEW.corp_id, '')<>'' AND NEW.tenant_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM tenant_corp "
        "WHERE tenant_corp.id=NEW.tenant_id AND tenant_corp.corp_id=NEW.corp_id)");
    for (const QString &t : tables) {
        const QString ins = QStringLiteral("BEFORE INSERT ON %1").arg(t);
        // Fires only when the UPDATE names corp_id or tenant_id in its SET list, so other updates
        // of a row skip the check.
        const QString upd = QStringLiteral("BEFORE UPDATE OF corp_id, tenant_id ON %1").arg(t);
        const auto trigger = [&](const char *name, const QString &when, const QString &cond, const char *msg) {
            statements << QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_%1_%2 %3 WHEN %4 BEGIN SELECT RAISE(ABORT, '%5'); END")
                              .arg(t, QLatin1String(name), when, cond, QLatin1String(msg));
        };
        trigger("tenant_required_ins", ins, required, "tenant_id_required");
        trigger("tenant_required_upd", upd, required, "tenant_id_required");
        trigger("tenant_match_ins", ins, mismatch, "tenant_id_corp_mismatch");
        trigger("tenant_match_upd", upd, mismatch, "tenant_id_corp_mismatch");
    }
}

// A new tenant starts with each module disabled and an empty config. Tenants already present when
// the trigger is created are not touched by it; migrate53To54 inserts rows for those with status
// 0.
QStringList kivsModuleCapabilityTenantSeedTriggerStatements()
{
    QStringList out;
    for (const char *key : kModuleKeys) {
        out << QStringLiteral(
                   "CREATE TRIGGER IF NOT EXISTS trg_tenant_module_capability_seed_%1 AFTER INSERT ON tenant_corp "
                   "WHEN NEW.status=0 BEGIN INSERT OR IGNORE INTO tenant_module_capability(corp_id, tenant_id, "
                   "module_key, enabled, config_json, updated_by, created_at, updated_at) VALUES(NEW.corp_id, NEW.id, "
                   "'%1', 0, '{}', NULL, strftime('%s','now'), strftime('%s','now')); END")
                   .arg(QLatin1String(key));
    }
    return out;
}

// The tables these triggers and indexes are attached to must exist beforehand, because SQLite
// refuses either on a missing table.
QStringList kivsFreshSchemaGuardStatements()
{
    QStringList out;
    QStringList tables;
    for (const char *t : kTenantGuardedTables)
        tables << QLatin1String(t);
    kivsAppendTenantGuardTriggers(out, tables);

    // AFTER INSERT matters: account_policy is itself guarded, and its match trigger looks for the
    // tenant_corp row with this id and corp_id, which would not be there yet in a BEFORE trigger.
    out << QStringLiteral(
        "CREATE TRIGGER IF NOT EXISTS trg_tenant_account_policy_seed AFTER INSERT ON tenant_corp WHEN NEW.status=0 "
        "BEGIN INSERT OR IGNORE INTO account_policy(corp_id, tenant_id, updated_at) "
        "VALUES(NEW.corp_id, NEW.id, strftime('%s','now')); END");
    out << kivsModuleCapabilityTenantSeedTriggerStatements();
    // The cooldowns are 86400 seconds, one day, and 600 seconds, ten minutes.
    out << alertSeedTrigger("trg_tenant_audit_alert_login_origin_seed", "login_origin_changed", 86400);
    out << alertSeedTrigger("trg_tenant_audit_alert_repeated_operation_seed", "repeated_operation", 600);

    // Indexes are matched by name only as well, so a changed column list needs a new index name. A
    // unique index cannot be built, and the run stops there, when existing rows already break it.
    out << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_storage_wait ON task(status, storage_next_retry_at, storage_wait_deadline_at)")
        << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_retention ON task_file(status, expires_at, last_chunk_activity_at, id)")
        << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_content_object ON task_file(content_object_id)")
        << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_library_content_object ON file_library(content_object_id)")
        << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_material_retention ON approval_material(material_kind, "
                          "material_expires_at, content_cleared_at, legal_hold)")
        // One mirror per source task: two overlapping transfer requests for the same task cannot
        // both create one (the receiving side answers the loser from the winner's row).
        << QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_task_mirror_source ON task(src_node, tenant_id, task_id) "
                          "WHERE src_node<>local_node")
        // Approval views and the approval search: a tenant's requests newest first, a request by
        // id, and the steps, events and outbound policies of the requests of one page.
        << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_request_tenant_created ON approval_request(tenant_id, "
                          "created_at, id)")
        << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_request_tenant_request ON approval_request(tenant_id, "
                          "request_id)")
        << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_step_request ON approval_step(request_id, level, id)")
        << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_event_request ON approval_event(request_id, created_at, id)")
        << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_outbound_policy_task ON file_outbound_policy(tenant_id, task_id)")
        << QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_outbound_policy_policy ON file_outbound_policy(tenant_id, "
                          "policy_id)");

    // Unlike the seed triggers above, this one has no status condition, so a tenant inserted with
    // any status gets a storage policy. The quota of 1073741824 bytes is 1 GiB.
    out << QStringLiteral(
        "CREATE TRIGGER IF NOT EXISTS trg_tenant_storage_policy_seed AFTER INSERT ON tenant_corp BEGIN "
        "INSERT OR IGNORE INTO tenant_storage_policy(corp_id, tenant_id, quota_bytes, incomplete_upload_days, "
        "pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days, created_at, updated_at) "
        "VALUES(NEW.corp_id, NEW.id, 1073741824, 1, 7, 7, 7, strftime('%s','now'), strftime('%s','now')); END");

    out << identityTrigger("app_user", "ins", "INSERT", "tenant_user_identity_required")
        << identityTrigger("app_user", "upd", "UPDATE OF corp_id, tenant_id", "tenant_user_identity_required")
        << identityTrigger("auth_session", "ins", "INSERT", "tenant_session_identity_required")
        << identityTrigger("auth_session", "upd", "UPDATE OF corp_id, tenant_id", "tenant_session_identity_required");
    out << kivsRuleVersionStatements();
    return out;
}

// Opens no transaction. Without one from the caller, the guards created before a failure stay, and
// a repeated call skips them by name and goes on.
bool kivsApplyFreshSchemaGuards(QSqlDatabase db, QString *err)
{
    return runAll(db, kivsFreshSchemaGuardStatements(), QStringLiteral("fresh_schema_guard_failed"), err);
}

QStringList kivsTaskRecipientSchemaStatements()
{
    QStringList out;
    out << QStringLiteral(
        "CREATE TABLE IF NOT EXISTS task_recipient (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE, corp_id TEXT NOT NULL, "
        "tenant_id INTEGER NOT NULL, task_id TEXT NOT NULL, username TEXT NOT NULL, dst_node TEXT NOT NULL, "
        "dst_type TEXT NOT NULL DEFAULT 'user', dst_address TEXT, display_text TEXT, department_snapshot TEXT, "
        "title_snapshot TEXT, organization_info_source TEXT NOT NULL DEFAULT 'not_retained', "
        "ordinal INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
        "UNIQUE(tenant_id, task_id, username, dst_node))");
    out << QStringLiteral(
        "CREATE INDEX IF NOT EXISTS idx_task_recipient_user ON task_recipient(tenant_id, username, dst_node, task_id)");
    // Carries the one recipient held on a task over as a row; on a repeated run the UNIQUE key
    // makes it skip rows already copied. A null dst_node becomes '' because OR IGNORE would
    // otherwise drop the row for breaking NOT NULL, and an empty dst_type becomes 'user'. The
    // insert names the snapshot columns, so an existing table without them must get them first.
    out << QStringLiteral(
        "INSERT OR IGNORE INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, dst_type, "
        "dst_address, display_text, department_snapshot, title_snapshot, organization_info_source, ordinal, "
        "created_at) SELECT id, corp_id, tenant_id, task_id, dst_user, COALESCE(dst_node, ''), "
        "COALESCE(NULLIF(dst_type, ''), 'user'), COALESCE(dst_address, ''), '', NULL, NULL, 'not_retained', 0, "
        "created_at FROM task WHERE COALESCE(dst_user, '')<>'' AND tenant_id IS NOT NULL");
    kivsAppendTenantGuardTriggers(out, {QStringLiteral("task_recipient")});
    return out;
}

QStringList kivsTaskRecipientOrganizationSnapshotAlterStatements(const QStringList &columns)
{
    QStringList out;
    // No columns means no table: table_info answers a missing table with no rows and no error. An
    // ALTER would fail then, and kivsTaskRecipientSchemaStatements creates the table with these
    // columns anyway.
    if (columns.isEmpty())
        return out;
    if (!columns.contains(QLatin1String("department_snapshot")))
        out << QStringLiteral("ALTER TABLE task_recipient ADD COLUMN department_snapshot TEXT");
    if (!columns.contains(QLatin1String("title_snapshot")))
        out << QStringLiteral("ALTER TABLE task_recipient ADD COLUMN title_snapshot TEXT");
    // SQLite accepts a new NOT NULL column only with a non-null default; rows already present then
    // read 'not_retained'.
    if (!columns.contains(QLatin1String("organization_info_source")))
        out << QStringLiteral("ALTER TABLE task_recipient ADD COLUMN organization_info_source TEXT NOT NULL DEFAULT 'not_retained'");
    return out;
}

// May run repeatedly: once the columns are there, only the DROP TRIGGER remains. A missing table
// is no error here.
bool kivsEnsureTaskRecipientOrganizationSnapshotSchema(QSqlDatabase db, QString *err, bool ownTransaction)
{
    QStringList columns;
    if (!kivsTableColumns(db, QStringLiteral("task_recipient"), columns, err))
        return false;
    QStringList statements = kivsTaskRecipientOrganizationSnapshotAlterStatements(columns);
    // A trigger of earlier versions that the current schema no longer has.
    statements << QStringLiteral("DROP TRIGGER IF EXISTS trg_task_recipient_organization_snapshot");
    return runSnapshotStatements(db, statements, ownTransaction, QStringLiteral("task_recipient_organization_schema"), err);
}

// All three approval tables must exist: a missing one reads as having no columns, and the first
// ALTER on it then fails and ends the run.
bool kivsEnsureApprovalHistorySnapshotSchema(QSqlDatabase db, QString *err, bool ownTransaction)
{
    static const QString text = QStringLiteral("TEXT");
    static const QString source = QStringLiteral("TEXT NOT NULL DEFAULT 'not_retained'");
    // The actor columns that migrate49To50 adds to approval_step (actor_user_id and the username,
    // name and display snapshots) are not part of this plan.
    const struct {
        const char *table;
        QList<QPair<QString, QString>> columns;
    } plan[] = {
        {"approval_request",
         {{QStringLiteral("requester_username_snapshot"), text},
          {QStringLiteral("requester_name_snapshot"), text},
          {QStringLiteral("requester_display_snapshot"), text},
          {QStringLiteral("requester_department_snapshot"), text},
          {QStringLiteral("requester_title_snapshot"), text},
          {QStringLiteral("requester_organization_info_source"), source}}},
        {"approval_step",
         {{QStringLiteral("actor_department_snapshot"), text},
          {QStringLiteral("actor_title_snapshot"), text},
          {QStringLiteral("actor_organization_info_source"), source},
          {QStringLiteral("decided_by_username_snapshot"), text},
          {QStringLiteral("decided_by_name_snapshot"), text},
          {QStringLiteral("decided_by_display_snapshot"), text},
          {QStringLiteral("decided_by_department_snapshot"), text},
          {QStringLiteral("decided_by_title_snapshot"), text},
          {QStringLiteral("decided_by_organization_info_source"), source}}},
        {"approval_event",
         {{QStringLiteral("actor_username_snapshot"), text},
          {QStringLiteral("actor_name_snapshot"), text},
          {QStringLiteral("actor_display_snapshot"), text},
          {QStringLiteral("actor_department_snapshot"), text},
          {QStringLiteral("actor_title_snapshot"), text},
          {QStringLiteral("actor_organization_info_source"), source}}},
    };
    // existing[i] belongs to plan[i], as both loops walk the plan in the same order. The columns
    // of all tables are read before the first change, so a failed read leaves the schema as it
    // was.
    QList<QStringList> existing;
    for (const auto &entry : plan) {
        QStringList columns;
        if (!kivsTableColumns(db, QLatin1String(entry.table), columns, err))
            return false;
        existing << columns;
    }
    QStringList statements;
    int i = 0;
    for (const auto &entry : plan) {
        for (const auto &c : entry.columns) {
            if (!existing[i].contains(c.first))
                statements << QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(QLatin1String(entry.table), c.first, c.second);
        }
        ++i;
    }
    return runSnapshotStatements(db, statements, ownTransaction, QStringLiteral("approval_history_snapshot_schema"), err);
}

bool kivsTableColumns(QSqlDatabase db, const QString &table, QStringList &columns, QString *err)
{
    QSqlQuery q(db);
    // The name cannot be bound in a pragma; callers pass only the fixed table names of the schema,
    // and quoting keeps any other text an identifier.
    QString quoted = table;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    if (!q.exec(QStringLiteral("PRAGMA table_info(\"%1\")").arg(quoted))) {
        kivsSetErr(err, QStringLiteral("table_info_failed:%1:%2").arg(table, q.lastError().text()));
        return false;
    }
    // Field 1 of a table_info row is the column name; field 0 is its position.
    while (q.next())
        columns << q.value(1).toString();
    return true;
}

// Empty text, broken JSON and a top-level array such as [1] all give an empty object, so a caller
// cannot tell them from "{}".
QJsonObject kivsParseJsonObject(const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}
