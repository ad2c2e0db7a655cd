// Migration steps 40 -> 60: the first tables of security processing, organisation, approvals,
// archive, antivirus, modules, download preparation and the task recipient schema.
#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace kivsmig {

namespace {

// Shared by migrate42To43 and the rebuild in migrate43To44, so a change here changes both steps.
// file_pk defaults to 0 rather than null: the unique index over task_pk, file_pk and step_key
// treats nulls as distinct and would let the same step in twice.
const char *kTaskSecurityProcessingColumns =
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE, "
    "file_pk INTEGER NOT NULL DEFAULT 0, step_key TEXT NOT NULL, status TEXT NOT NULL, provider TEXT, "
    "reason_code TEXT, message TEXT, details_json TEXT NOT NULL DEFAULT '{}', started_at INTEGER, "
    "finished_at INTEGER, updated_at INTEGER NOT NULL, "
    "CHECK(step_key IN ('hash','virus','sanitize','crypto','transfer','integrity','ledger','archive')), "
    "CHECK(status IN ('waiting','active','done','failed','history_pending'))";

// 0 gives the unique index, any other value the plain one. Both name the final table, so they can
// run only once it exists under that name.
QString taskSecurityProcessingIndexes(int which)
{
    return which == 0 ? QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_task_security_processing_step ON "
                                       "task_security_processing(task_pk, file_pk, step_key)")
                      : QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_security_processing_task ON "
                                       "task_security_processing(task_pk, updated_at)");
}

// The archive record as defined when the archive arrived (47->48), also the target of 54->55.
const char *kFileArchiveRecord47Columns =
    "id INTEGER PRIMARY KEY AUTOINCREMENT, archive_id TEXT NOT NULL, corp_id TEXT NOT NULL, tenant_id INTEGER, "
    "task_pk INTEGER REFERENCES task(id) ON DELETE SET NULL, "
    "file_pk INTEGER REFERENCES task_file(id) ON DELETE SET NULL, "
    "task_id TEXT NOT NULL, display_no TEXT, file_id TEXT NOT NULL, file_name TEXT NOT NULL, "
    "file_size INTEGER NOT NULL DEFAULT 0, src_node TEXT NOT NULL, dst_node TEXT, src_user TEXT, dst_user TEXT, "
    "archive_root TEXT NOT NULL, archive_rel_path TEXT, source_final_path TEXT, source_sha256 TEXT, "
    "archive_sha256 TEXT, capture_rel_path TEXT, capture_sha256 TEXT, captured_at INTEGER, recovered_at INTEGER, "
    "status TEXT NOT NULL DEFAULT 'captured', error_code TEXT, error_message TEXT, "
    "retry_count INTEGER NOT NULL DEFAULT 0, trigger_reason TEXT, created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, archived_at INTEGER, "
    "CHECK(status IN ('captured','queued','running','success','failed','skipped')), "
    "UNIQUE(tenant_id, archive_id), UNIQUE(tenant_id, task_id, file_id)";

// Run again after the rebuild in migrate54To55, because dropping the old table drops its indexes
// with it.
QStringList fileArchiveRecordIndexes()
{
    return {QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_archive_record_task ON "
                           "file_archive_record(tenant_id, task_id, file_id)"),
            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_archive_record_status ON "
                           "file_archive_record(tenant_id, status, updated_at)")};
}

// The four module tables of migrate53To54 share this list, which has to match kModuleKeys in
// kivs_db_guards.cpp. SQLite cannot alter a CHECK in place, so a new key means rebuilding those
// tables.
const char *kModuleKeyCheck =
    "CHECK(module_key IN ('antivirus','quantum_crypto','blockchain_log','archive','watermark_preview'))";

// Adds the missing columns of `defs` (name = text before the first blank) to `statements`.
void appendMissingColumns(QStringList &statements, const QString &table, const QStringList &existing,
                          const QStringList &defs)
{
    // SQLite has no ADD COLUMN IF NOT EXISTS, hence the check by name. The comparison is
    // case-sensitive although SQLite's column names are not, so a definition must spell its column
    // as the table does.
    for (const QString &d : defs) {
        if (!existing.contains(d.section(QLatin1Char(' '), 0, 0)))
            statements << QStringLiteral("ALTER TABLE %1 ADD COLUMN %2").arg(table, d);
    }
}

} // namespace

// One policy row per corp_id, as that column alone is unique; tenant_id may be null. Every list
// handed to runPlainStep in this file ends with the version statement, so the new version comes
// after the objects it stands for. New statements belong in front of it.
bool migrate40To41(KivsDb &kdb, QString *err)
{
    return runPlainStep(kdb, 40,
                        {QStringLiteral("CREATE TABLE IF NOT EXISTS file_cache_retention_policy ("
                                        "id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL UNIQUE, "
                                        "tenant_id INTEGER, upload_cache_days INTEGER NOT NULL, "
                                        "download_cache_days INTEGER NOT NULL, updated_at INTEGER NOT NULL)"),
                         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_cache_retention_tenant ON "
                                        "file_cache_retention_policy(tenant_id)"),
                         versionStatement(41)},
                        err);
}

// The UNIQUE key lets a draft_id repeat between scopes, nodes and users, but not for the same user
// within one scope and node. Drafts are deleted with their user.
bool migrate41To42(KivsDb &kdb, QString *err)
{
    QStringList s{QStringLiteral("CREATE TABLE IF NOT EXISTS outbound_draft ("
                                 "id INTEGER PRIMARY KEY AUTOINCREMENT, local_node TEXT NOT NULL, corp_id TEXT NOT NULL, "
                                 "tenant_id INTEGER NOT NULL, "
                                 "user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE, "
                                 "username TEXT NOT NULL, draft_id TEXT NOT NULL, "
                                 "draft_scope TEXT NOT NULL DEFAULT 'sendAdd', values_json TEXT NOT NULL DEFAULT '{}', "
                                 "files_json TEXT NOT NULL DEFAULT '[]', policy_json TEXT NOT NULL DEFAULT '{}', "
                                 "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
                                 "UNIQUE(tenant_id, local_node, user_id, draft_scope, draft_id))"),
                  QStringLiteral("CREATE INDEX IF NOT EXISTS idx_outbound_draft_owner ON "
                                 "outbound_draft(tenant_id, local_node, user_id, draft_scope, updated_at)")};
    appendTenantGuardTriggers(s, {QStringLiteral("outbound_draft")});
    s << versionStatement(42);
    return runPlainStep(kdb, 41, s, err);
}

bool migrate42To43(KivsDb &kdb, QString *err)
{
    return runPlainStep(kdb, 42,
                        {QStringLiteral("CREATE TABLE IF NOT EXISTS task_security_processing (%1)")
                             .arg(QLatin1String(kTaskSecurityProcessingColumns)),
                         taskSecurityProcessingIndexes(0), taskSecurityProcessingIndexes(1), versionStatement(43)},
                        err);
}

// Copies the rows into a new table and renames it, since SQLite cannot alter a CHECK in place. A
// table from migrate42To43 comes out with the same definition; one with other CHECK lists gets
// these, and a row whose step_key or status is not listed makes the copy fail.
bool migrate43To44(KivsDb &kdb, QString *err)
{
    // Naming the columns on both sides keeps the copy independent of the column order in the old
    // table, and the ids are carried over unchanged.
    const QString cols = QStringLiteral("id, task_pk, file_pk, step_key, status, provider, reason_code, message, "
                                        "details_json, started_at, finished_at, updated_at");
    // The indexes come last: dropping the old table removes its indexes, and creating them before
    // that would be skipped by IF NOT EXISTS while the old ones still hold the names.
    return runPlainStep(kdb, 43,
                        {QStringLiteral("CREATE TABLE IF NOT EXISTS task_security_processing_v44 (%1)")
                             .arg(QLatin1String(kTaskSecurityProcessingColumns)),
                         QStringLiteral("INSERT INTO task_security_processing_v44(%1) SELECT %1 FROM "
                                        "task_security_processing")
                             .arg(cols),
                         QStringLiteral("DROP TABLE task_security_processing"),
                         QStringLiteral("ALTER TABLE task_security_processing_v44 RENAME TO task_security_processing"),
                         taskSecurityProcessingIndexes(0), taskSecurityProcessingIndexes(1), versionStatement(44)},
                        err);
}

// Every app_user with a tenant gets a profile without department or title that copies the user's
// status and times. UNIQUE(tenant_id, user_id) together with OR IGNORE keeps a profile that is
// already there. The overseas column carries a default because SQLite adds a NOT NULL column only
// with one.
bool migrate44To45(KivsDb &kdb, QString *err)
{
    // department_id and dept_code are each unique within a tenant. The codes "a b" and "a_b"
    // differ but both map to "dept_a_b", so a second department with that id is refused.
    // user_org_profile.department_id holds the same text id without a foreign key, so deleting a
    // department does not clear it from the profiles.
    return runPlainStep(
        kdb, 44,
        {QStringLiteral("ALTER TABLE node_peer ADD COLUMN overseas INTEGER NOT NULL DEFAULT 0 CHECK(overseas IN (0,1))"),
         QStringLiteral("CREATE TABLE IF NOT EXISTS org_department (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL, department_id TEXT NOT NULL, "
                        "dept_code TEXT NOT NULL, parent_dept_code TEXT, name TEXT NOT NULL, "
                        "sort_order INTEGER NOT NULL DEFAULT 0, "
                        "leader_user_id INTEGER REFERENCES app_user(id) ON DELETE SET NULL, "
                        "status INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
                        "UNIQUE(tenant_id, department_id), UNIQUE(tenant_id, dept_code))"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_org_department_parent ON "
                        "org_department(tenant_id, parent_dept_code, sort_order)"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_org_department_leader ON org_department(tenant_id, leader_user_id)"),
         QStringLiteral("CREATE TABLE IF NOT EXISTS user_org_profile (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL, "
                        "user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE, department_id TEXT, "
                        "title_id TEXT, title_name TEXT, user_level INTEGER NOT NULL DEFAULT 0, "
                        "sort_order INTEGER NOT NULL DEFAULT 0, status INTEGER NOT NULL DEFAULT 0, "
                        "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, UNIQUE(tenant_id, user_id))"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_user_org_profile_department ON "
                        "user_org_profile(tenant_id, department_id, status, sort_order)"),
         QStringLiteral("INSERT OR IGNORE INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_id, "
                        "title_name, user_level, sort_order, status, created_at, updated_at) SELECT corp_id, tenant_id, "
                        "id, NULL, NULL, NULL, 0, 0, status, created_at, updated_at FROM app_user "
                        "WHERE tenant_id IS NOT NULL"),
         versionStatement(45)},
        err);
}

// request_id may be null while target_type and target_id may not, so a material can be found by
// its target before it has a request; the second index serves that lookup.
bool migrate45To46(KivsDb &kdb, QString *err)
{
    // idx_approval_material_retention in kivsFreshSchemaGuardStatements names material_expires_at,
    // content_cleared_at and legal_hold, which this definition does not have, so that index cannot
    // be built on a table as created here.
    return runPlainStep(
        kdb, 45,
        {QStringLiteral("CREATE TABLE IF NOT EXISTS approval_material (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL, material_id TEXT NOT NULL, request_id TEXT, "
                        "approval_type TEXT NOT NULL, target_type TEXT NOT NULL, target_id TEXT NOT NULL, "
                        "material_kind TEXT NOT NULL CHECK(material_kind IN ('note','attachment')), text_value TEXT, "
                        "name TEXT, mime_type TEXT, size INTEGER NOT NULL DEFAULT 0, content_b64 TEXT, "
                        "public_share_visible INTEGER NOT NULL DEFAULT 0 CHECK(public_share_visible IN (0,1)), "
                        "created_by INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
                        "UNIQUE(tenant_id, material_id))"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_material_request ON "
                        "approval_material(tenant_id, request_id, material_kind, id)"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_material_target ON "
                        "approval_material(tenant_id, target_type, target_id, material_kind, id)"),
         versionStatement(46)},
        err);
}

// The two new columns stay null on existing requests. The scenario index names one of them and
// therefore has to follow the ALTER.
bool migrate46To47(KivsDb &kdb, QString *err)
{
    // A workflow policy is unique per corp_id, scope and scenario. corp_id is NOT NULL with '' as
    // its default, which keeps rows without a corp_id under that rule; nulls would count as
    // distinct each time.
    return runPlainStep(
        kdb, 46,
        {QStringLiteral("ALTER TABLE approval_request ADD COLUMN approval_scenario TEXT"),
         QStringLiteral("ALTER TABLE approval_request ADD COLUMN policy_snapshot_json TEXT"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_request_scenario ON "
                        "approval_request(corp_id, approval_scenario, status)"),
         QStringLiteral("CREATE TABLE IF NOT EXISTS approval_workflow_policy (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "corp_id TEXT NOT NULL DEFAULT '', tenant_id INTEGER, policy_id TEXT NOT NULL, "
                        "scope_type TEXT NOT NULL CHECK(scope_type IN ('enterprise','system')), "
                        "scenario_key TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, "
                        "mandatory INTEGER NOT NULL DEFAULT 0 CHECK(mandatory IN (0,1)), levels_json TEXT NOT NULL, "
                        "options_json TEXT NOT NULL DEFAULT '{}', updated_by INTEGER, updated_at INTEGER NOT NULL, "
                        "UNIQUE(corp_id, scope_type, scenario_key))"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_workflow_policy_lookup ON "
                        "approval_workflow_policy(corp_id, scope_type, scenario_key, enabled)"),
         versionStatement(47)},
        err, true);
}

// An archive record outlives its task: task_pk and file_pk fall to null through ON DELETE SET
// NULL, while task_id, file_id and file_name stay as text.
bool migrate47To48(KivsDb &kdb, QString *err)
{
    // The policy is one row per corp_id and starts disabled. Both send flags start at 1, so
    // setting enabled alone covers local and cross-node sends together.
    QStringList s{
        QStringLiteral("CREATE TABLE IF NOT EXISTS file_archive_policy (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL UNIQUE, tenant_id INTEGER, "
                       "enabled INTEGER NOT NULL DEFAULT 0 CHECK(enabled IN (0,1)), "
                       "archive_local_sends INTEGER NOT NULL DEFAULT 1 CHECK(archive_local_sends IN (0,1)), "
                       "archive_cross_node_sends INTEGER NOT NULL DEFAULT 1 CHECK(archive_cross_node_sends IN (0,1)), "
                       "updated_by INTEGER REFERENCES app_user(id), created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_archive_policy_tenant ON file_archive_policy(tenant_id)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS file_archive_record (%1)").arg(QLatin1String(kFileArchiveRecord47Columns))};
    s << fileArchiveRecordIndexes() << versionStatement(48);
    return runPlainStep(kdb, 47, s, err);
}

// Within a tenant a target has one scan record, so another scan of the same file has to update
// that row rather than insert a second one. Deleting the task or file leaves the record in place
// with null keys.
bool migrate48To49(KivsDb &kdb, QString *err)
{
    return runPlainStep(
        kdb, 48,
        {QStringLiteral(
             "CREATE TABLE IF NOT EXISTS antivirus_scan_record (id INTEGER PRIMARY KEY AUTOINCREMENT, "
             "corp_id TEXT NOT NULL, tenant_id INTEGER, "
             "target_type TEXT NOT NULL CHECK(target_type IN ('task_file','library_file','approval_material')), "
             "target_id TEXT NOT NULL, task_pk INTEGER REFERENCES task(id) ON DELETE SET NULL, "
             "file_pk INTEGER REFERENCES task_file(id) ON DELETE SET NULL, material_id TEXT, storage_key TEXT, "
             "file_name TEXT, file_size INTEGER NOT NULL DEFAULT 0, sha256 TEXT, "
             "status TEXT NOT NULL CHECK(status IN ('pending','scanning','clean','infected','error','timeout',"
             "'service_unavailable','history_unscanned')), provider TEXT NOT NULL DEFAULT 'clamav', signature TEXT, "
             "reason_code TEXT, safe_user_reason TEXT, details_json TEXT NOT NULL DEFAULT '{}', "
             "scan_started_at INTEGER, scan_finished_at INTEGER, updated_at INTEGER NOT NULL, "
             "retry_count INTEGER NOT NULL DEFAULT 0, UNIQUE(tenant_id, target_type, target_id))"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_status ON "
                        "antivirus_scan_record(tenant_id, status, updated_at)"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_storage ON antivirus_scan_record(tenant_id, storage_key)"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_task_file ON "
                        "antivirus_scan_record(tenant_id, task_pk, file_pk)"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_material ON antivirus_scan_record(tenant_id, material_id)"),
         versionStatement(49)},
        err);
}

// Does not use runPlainStep, because rows are read and rewritten between the schema changes and
// the version. One transaction covers three parts: the schema, the per-file download counts and
// the actor snapshots. A failure in any part ends the step with an error code naming that part.
bool migrate49To50(KivsDb &kdb, QString *err)
{
    QSqlDatabase db = kdb.db();
    StepTx tx(db, err);
    if (!tx.begin(QStringLiteral("schema_migration_49_50_begin_failed")))
        return false;

    // The usage table and the new approval_step columns must exist before the loops further down
    // write to them.
    const QStringList schema{
        QStringLiteral("CREATE TABLE IF NOT EXISTS file_extract_download_usage (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL, policy_id TEXT NOT NULL, "
                       "file_id TEXT NOT NULL, used_count INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, UNIQUE(tenant_id, policy_id, file_id))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_extract_download_usage_policy ON "
                       "file_extract_download_usage(tenant_id, policy_id)"),
        QStringLiteral("ALTER TABLE approval_step ADD COLUMN actor_user_id INTEGER"),
        QStringLiteral("ALTER TABLE approval_step ADD COLUMN actor_username_snapshot TEXT"),
        QStringLiteral("ALTER TABLE approval_step ADD COLUMN actor_name_snapshot TEXT"),
        QStringLiteral("ALTER TABLE approval_step ADD COLUMN actor_display_snapshot TEXT"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_step_actor_user_pending ON "
                       "approval_step(actor_user_id, status, request_id)")};
    for (const QString &s : schema) {
        QString e;
        // An ALTER that meets a column already present counts as done, so the step also passes on
        // an approval_step that has some of the columns. The test relies on SQLite's message text
        // "duplicate column name"; every other error ends the step.
        if (!exec(db, s, &e) && !e.contains(QLatin1String("duplicate column"), Qt::CaseInsensitive))
            return tx.fail(QStringLiteral("schema_migration_49_50_failed"), e);
    }

    // Download counts that used to live on the policy row become per-file usage rows.
    struct Usage {
        QString corp, policy, fileId, scope;
        // Kept as QVariant so that a null tenant or time is bound as null again and not turned
        // into 0.
        QVariant tenant, createdAt, updatedAt;
        qint64 used = 0;
    };
    // The rows are collected first, and the query goes out of scope at the end of its block, so no
    // read cursor is open on the connection while the loop after it writes.
    QList<Usage> usages;
    {
        QSqlQuery q(db);
        // Policies with a limit but no use yet are read as well and get rows with used_count 0.
        if (!q.exec(QStringLiteral("SELECT corp_id, tenant_id, policy_id, COALESCE(file_id, ''), "
                                   "COALESCE(recipient_scope, '{}'), extract_count_used, created_at, updated_at FROM "
                                   "file_outbound_policy WHERE COALESCE(extract_count_used, 0)>0 OR "
                                   "COALESCE(extract_count_limit, 0)>0")))
            return tx.fail(QStringLiteral("schema_migration_49_50_policy_usage_read_failed"), q.lastError().text());
        while (q.next()) {
            Usage u;
            u.corp = q.value(0).toString();
            u.tenant = q.value(1);
            u.policy = q.value(2).toString();
            u.fileId = q.value(3).toString();
            u.scope = q.value(4).toString();
            // extract_count_used may be null in a row selected by its limit; it then reads as 0,
            // and a negative count is raised to 0 too.
            u.used = qMax<qint64>(0, q.value(5).toLongLong());
            u.createdAt = q.value(6);
            u.updatedAt = q.value(7);
            usages << u;
        }
    }
    // The policy's one total is written to each of its files and not divided: with 3 downloads
    // used and files a and b, both start at 3.
    for (const Usage &u : usages) {
        QStringList ids;
        // The file named on the policy and those listed in recipient_scope are merged without
        // duplicates. With file_id "a" and libraryFileIds ["a", " b ", 7] the result is a and b;
        // the number is skipped because it is not a string. A policy with neither gets no usage
        // row.
        const QString own = u.fileId.trimmed();
        if (!own.isEmpty())
            ids << own;
        const QJsonValue listed = parseJsonObject(u.scope).value(QStringLiteral("libraryFileIds"));
        if (listed.isArray()) {
            for (const QJsonValue &v : listed.toArray()) {
                const QString id = v.isString() ? v.toString().trimmed() : QString();
                if (!id.isEmpty() && !ids.contains(id))
                    ids << id;
            }
        }
        for (const QString &id : ids) {
            QString e;
            // If a usage row is already there, the larger count and the later time win, so the
            // copy never lowers a count: 2 stored and 3 read give 3, while 5 stored stays 5.
            if (!execBound(db,
                           QStringLiteral("INSERT INTO file_extract_download_usage(corp_id, tenant_id, policy_id, "
                                          "file_id, used_count, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?) "
                                          "ON CONFLICT(tenant_id, policy_id, file_id) DO UPDATE SET "
                                          "used_count=MAX(used_count, excluded.used_count), "
                                          "updated_at=MAX(updated_at, excluded.updated_at)"),
                           {u.corp, u.tenant, u.policy, id, u.used, u.createdAt, u.updatedAt}, &e))
                return tx.fail(QStringLiteral("schema_migration_49_50_policy_usage_write_failed"), e);
        }
    }

    // Approval steps whose actor was only a reference text get the resolved user and snapshots.
    struct Step {
        qint64 id = 0;
        QString ref;
        QVariant tenant;
    };
    QList<Step> steps;
    {
        QSqlQuery q(db);
        // Only user steps without a resolved actor are read. The tenant comes from the request,
        // since the user lookup below must stay within it, and a step whose request is gone drops
        // out of the join.
        if (!q.exec(QStringLiteral("SELECT s.id, s.actor_ref, r.tenant_id FROM approval_step s JOIN approval_request r "
                                   "ON r.request_id=s.request_id WHERE s.actor_type='user' AND "
                                   "COALESCE(s.actor_user_id, 0)=0")))
            return tx.fail(QStringLiteral("schema_migration_49_50_step_read_failed"), q.lastError().text());
        while (q.next())
            steps << Step{q.value(0).toLongLong(), q.value(1).toString(), q.value(2)};
    }
    for (const Step &s : steps) {
        QSqlQuery u(db);
        // actor_ref may hold a username or an id written as text, so both are tried among the
        // tenant's users with status 0. The id is compared as text: "12" matches id 12, while
        // "012" and "12a" match no id.
        u.prepare(QStringLiteral("SELECT id, username, COALESCE(display_name, '') FROM app_user WHERE tenant_id=? "
                                 "AND status=0 AND (username=? OR CAST(id AS TEXT)=?) ORDER BY id"));
        u.addBindValue(s.tenant);
        u.addBindValue(s.ref);
        u.addBindValue(s.ref);
        if (!u.exec())
            return tx.fail(QStringLiteral("schema_migration_49_50_step_user_failed"), u.lastError().text());
        // Only a single match is accepted. If "12" is the username of one user and the id of
        // another, matches ends at 2 and neither is chosen.
        int matches = 0;
        qint64 userId = 0;
        QString username, displayName;
        while (u.next()) {
            if (++matches == 1) {
                userId = u.value(0).toLongLong();
                username = u.value(1).toString();
                displayName = u.value(2).toString();
            }
        }
        QString e;
        bool ok;
        // An unresolved step keeps its actor_user_id as it was and shows the reference text
        // itself, so the display snapshot is written in both branches. A resolved user without a
        // display name is shown by username.
        if (matches == 1 && userId > 0) {
            ok = execBound(db,
                           QStringLiteral("UPDATE approval_step SET actor_user_id=?, actor_username_snapshot=?, "
                                          "actor_name_snapshot=?, actor_display_snapshot=? WHERE id=?"),
                           {userId, username, displayName, displayName.isEmpty() ? username : displayName, s.id}, &e);
        } else {
            ok = execBound(db, QStringLiteral("UPDATE approval_step SET actor_display_snapshot=? WHERE id=?"),
                           {s.ref, s.id}, &e);
        }
        if (!ok)
            return tx.fail(QStringLiteral("schema_migration_49_50_step_update_failed"), e);
    }

    // The version is written in the same transaction as the data, so a step that does not reach
    // the commit leaves the old version in place and can be run again from the start.
    QString e;
    if (!exec(db, versionStatement(50), &e))
        return tx.fail(QStringLiteral("schema_migration_49_50_version_failed"), e);
    if (!db.commit()) {
        kivsSetErr(err, QStringLiteral("schema_migration_49_50_commit_failed:%1").arg(db.lastError().text()));
        return false;
    }
    return true;
}

// Within a tenant there is one cursor row per user and menu_key. It starts with cleared_at 0 and
// is deleted with the user.
bool migrate50To51(KivsDb &kdb, QString *err)
{
    QStringList s{QStringLiteral("CREATE TABLE IF NOT EXISTS user_notification_cursor ("
                                 "id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL, "
                                 "user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE, "
                                 "menu_key TEXT NOT NULL, cleared_at INTEGER NOT NULL DEFAULT 0, "
                                 "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
                                 "UNIQUE(tenant_id, user_id, menu_key))"),
                  QStringLiteral("CREATE INDEX IF NOT EXISTS idx_user_notification_cursor_owner ON "
                                 "user_notification_cursor(tenant_id, user_id, menu_key)")};
    appendTenantGuardTriggers(s, {QStringLiteral("user_notification_cursor")});
    // Each pair is an index name and its table with the columns, which is put behind ON as it
    // stands. None of these tables is created in this step, so all of them have to exist already
    // or the index creation fails.
    const QList<QPair<const char *, const char *>> indexes = {
        {"idx_notification_task_send", "task(tenant_id, creator_user_id, updated_at, dst_type, approval_status, status)"},
        {"idx_notification_task_receive", "task(tenant_id, dst_user, updated_at, dst_type, approval_status, status)"},
        {"idx_notification_task_file_status", "task_file(task_pk, status, error_code, chunk_cnt, chunk_fin_cnt)"},
        {"idx_notification_file_library_owner", "file_library(tenant_id, owner_user_id, updated_at, status)"},
        {"idx_notification_file_outbound_owner", "file_outbound_policy(tenant_id, created_by, updated_at)"},
        {"idx_notification_workspace_owner", "project_workspace(tenant_id, owner_user_id, updated_at)"},
        {"idx_notification_workspace_member", "project_workspace_member(tenant_id, user_id, workspace_id, updated_at)"},
        {"idx_notification_approval_request_status", "approval_request(tenant_id, status, updated_at, request_id)"},
        {"idx_notification_approval_step_actor", "approval_step(actor_user_id, status, request_id)"},
    };
    for (const auto &i : indexes)
        s << QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2").arg(QLatin1String(i.first), QLatin1String(i.second));
    s << versionStatement(51);
    return runPlainStep(kdb, 50, s, err);
}

namespace {

// Steps 51->52, 52->53, 56->57 and 57->58: read the columns first, then add the missing ones and
// run the fixed statements inside the plain frame.
bool runColumnCheckedStep(KivsDb &kdb, int from, const QString &table, const QStringList &defs,
                          const QStringList &fixed, QString *err)
{
    QStringList existing;
    if (!tableColumns(kdb.db(), table, &existing, err))
        return false;
    // The missing columns come first because the fixed statements may name them, as the UPDATE and
    // the index of migrate51To52 do. The version written is from + 1, so the caller passes only
    // the starting version.
    QStringList s;
    appendMissingColumns(s, table, existing, defs);
    s << fixed << versionStatement(from + 1);
    return runPlainStep(kdb, from, s, err);
}

} // namespace

// The ALTERs give each existing row 'rado' in preferred_provider and actual_provider, and the
// UPDATE then copies the row's own provider value into both. Its WHERE limits this to rows that
// still hold the two defaults, so a row already set to something else is kept.
bool migrate51To52(KivsDb &kdb, QString *err)
{
    // The definitions without a default are left nullable and read null on existing rows, because
    // SQLite refuses to add a NOT NULL column that has no default.
    return runColumnCheckedStep(
        kdb, 51, QStringLiteral("task_file_crypto"),
        {QStringLiteral("preferred_provider TEXT NOT NULL DEFAULT 'rado'"),
         QStringLiteral("actual_provider TEXT NOT NULL DEFAULT 'rado'"),
         QStringLiteral("fallback_provider TEXT NOT NULL DEFAULT 'rado'"),
         QStringLiteral("fallback_reason TEXT NOT NULL DEFAULT ''"), QStringLiteral("provider_status TEXT NOT NULL DEFAULT ''"),
         QStringLiteral("local_wrap_node_id TEXT"), QStringLiteral("zvl_key_id TEXT"),
         QStringLiteral("zvl_envelope_json TEXT NOT NULL DEFAULT '{}'"), QStringLiteral("provider_node_id TEXT"),
         QStringLiteral("provider_task_id TEXT"), QStringLiteral("provider_file_id TEXT")},
        {QStringLiteral("UPDATE task_file_crypto SET preferred_provider=provider, actual_provider=provider WHERE "
                        "preferred_provider='rado' AND actual_provider='rado'"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_crypto_provider ON "
                        "task_file_crypto(actual_provider, provider_status, updated_at)")},
        err);
}

// kFileArchiveRecord47Columns already has these four, so a table created by migrate47To48 gets no
// ALTER and only the version changes, while a table without them gets the missing ones.
// migrate54To55 selects all four by name and therefore depends on this step.
bool migrate52To53(KivsDb &kdb, QString *err)
{
    return runColumnCheckedStep(kdb, 52, QStringLiteral("file_archive_record"),
                                {QStringLiteral("capture_rel_path TEXT"), QStringLiteral("capture_sha256 TEXT"),
                                 QStringLiteral("captured_at INTEGER"), QStringLiteral("recovered_at INTEGER")},
                                {}, err);
}

// Opens its own transaction because the first state of each module is computed from the
// configuration, and the tables, the version and these rows have to be committed together.
bool migrate53To54(KivsDb &kdb, QString *err)
{
    QSqlDatabase db = kdb.db();
    StepTx tx(db, err);
    if (!tx.begin(QStringLiteral("schema_migration_53_54_begin_failed")))
        return false;
    const QString check = QLatin1String(kModuleKeyCheck);
    const QStringList s{
        QStringLiteral("CREATE TABLE IF NOT EXISTS tenant_module_capability (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL, module_key TEXT NOT NULL %1, "
                       "enabled INTEGER NOT NULL DEFAULT 0 CHECK(enabled IN (0,1)), config_json TEXT NOT NULL DEFAULT '{}', "
                       "updated_by INTEGER REFERENCES app_user(id), created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, UNIQUE(tenant_id, module_key))")
            .arg(check),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_tenant_module_capability_corp ON "
                       "tenant_module_capability(corp_id, module_key)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS module_provider_config (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL, module_key TEXT NOT NULL %1, "
                       "provider_key TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'configured', "
                       "config_summary_json TEXT NOT NULL DEFAULT '{}', updated_by INTEGER REFERENCES app_user(id), "
                       "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, module_key, provider_key))")
            .arg(check),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_module_provider_config_lookup ON "
                       "module_provider_config(tenant_id, module_key, status)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS module_health_record (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL, module_key TEXT NOT NULL %1, "
                       "provider_key TEXT NOT NULL, health_status TEXT NOT NULL, reason_code TEXT, message TEXT, "
                       "details_json TEXT NOT NULL DEFAULT '{}', checked_at INTEGER NOT NULL, "
                       "created_at INTEGER NOT NULL, CHECK(health_status IN ('unknown','healthy','degraded',"
                       "'unavailable','disabled','misconfigured')))")
            .arg(check),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_module_health_latest ON "
                       "module_health_record(tenant_id, module_key, checked_at DESC)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS module_audit_event (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL, module_key TEXT NOT NULL %1, "
                       "event_type TEXT NOT NULL, status TEXT NOT NULL, reason_code TEXT, actor_user_id INTEGER, "
                       "actor_username TEXT, details_json TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL)")
            .arg(check),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_module_audit_event_lookup ON "
                       "module_audit_event(tenant_id, module_key, created_at DESC)"),
        versionStatement(54)};
    // Version 54 is already written in this loop, before the capability rows below, but inside the
    // same transaction, so a rollback takes both back.
    for (const QString &st : s) {
        QString e;
        if (!exec(db, st, &e))
            return tx.fail(QStringLiteral("schema_migration_53_54_failed"), e);
    }
    const KivsConfig &cfg = kdb.config();
    // Tenants already present start from the configuration: archive, for example, is 1 when an
    // archive root is set and 0 when it is empty. Tenants inserted later start with each module at
    // 0 through the triggers of kivsModuleCapabilityTenantSeedTriggerStatements.
    const QList<QPair<QString, int>> initial = {
        {QStringLiteral("antivirus"), antivirusEnabled(cfg) ? 1 : 0},
        {QStringLiteral("quantum_crypto"), cryptoEnabled(cfg) ? 1 : 0},
        {QStringLiteral("blockchain_log"), 1},
        {QStringLiteral("archive"), archiveRoot(cfg).isEmpty() ? 0 : 1},
        {QStringLiteral("watermark_preview"), 1},
    };
    for (const auto &m : initial) {
        QString e;
        // One statement covers all tenants with status 0, as the SELECT yields a row for each. The
        // two bound values are the key and the flag, in the order of the question marks.
        // UNIQUE(tenant_id, module_key) together with OR IGNORE keeps a row that is already there.
        if (!execBound(db,
                       QStringLiteral("INSERT OR IGNORE INTO tenant_module_capability(corp_id, tenant_id, module_key, "
                                      "enabled, config_json, updated_by, created_at, updated_at) SELECT corp_id, id, ?, "
                                      "?, '{}', NULL, strftime('%s','now'), strftime('%s','now') FROM tenant_corp "
                                      "WHERE status=0"),
                       {m.first, m.second}, &e)) {
            // This failure is reported under a code of its own that includes the module key, so
            // the rollback and the message are written out here instead of going through tx.fail.
            db.rollback();
            kivsSetErr(err, QStringLiteral("module_capability_seed_failed:%1:%2").arg(m.first, e));
            return false;
        }
    }
    if (!db.commit()) {
        kivsSetErr(err, QStringLiteral("schema_migration_53_54_commit_failed:%1").arg(db.lastError().text()));
        return false;
    }
    return true;
}

// Rebuilds the table to replace its status CHECK and translates the states on the way. A 'pending'
// row becomes 'captured' when its trigger_reason is 'capture' and 'queued' otherwise; 'success'
// and 'failed' stay, and any other status becomes 'captured'.
bool migrate54To55(KivsDb &kdb, QString *err)
{
    // The %1 stands in the place of status, so one list serves both sides: the plain column name
    // for the INSERT and the CASE expression for the SELECT. Values are matched by position, which
    // the shared list keeps in step. A column not listed here is lost in the rebuild.
    const QString cols = QStringLiteral(
        "id, archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, display_no, file_id, file_name, file_size, "
        "src_node, dst_node, src_user, dst_user, archive_root, archive_rel_path, source_final_path, source_sha256, "
        "archive_sha256, capture_rel_path, capture_sha256, captured_at, recovered_at, %1, error_code, error_message, "
        "retry_count, trigger_reason, created_at, updated_at, archived_at");
    // A leftover copy table is dropped first, so the new one starts empty. The rows must be copied
    // before the old table is dropped, and the indexes are made after the rename because their
    // names are free only then.
    QStringList s{QStringLiteral("DROP TABLE IF EXISTS file_archive_record_v55"),
                  QStringLiteral("CREATE TABLE file_archive_record_v55 (%1)").arg(QLatin1String(kFileArchiveRecord47Columns)),
                  QStringLiteral("INSERT INTO file_archive_record_v55(%1) SELECT %2 FROM file_archive_record")
                      .arg(cols.arg(QStringLiteral("status")),
                           cols.arg(QStringLiteral(
                               "CASE WHEN status='pending' AND COALESCE(trigger_reason, '')='capture' THEN 'captured' "
                               "WHEN status='pending' THEN 'queued' WHEN status IN ('success','failed') THEN status "
                               "ELSE 'captured' END"))),
                  QStringLiteral("DROP TABLE file_archive_record"),
                  QStringLiteral("ALTER TABLE file_archive_record_v55 RENAME TO file_archive_record")};
    s << fileArchiveRecordIndexes() << versionStatement(55);
    return runPlainStep(kdb, 54, s, err);
}

// migrate58To59 runs the same helper's statements again, so a change to them affects both steps.
bool migrate55To56(KivsDb &kdb, QString *err)
{
    QStringList s = taskRecipientSchemaStatements();
    s << versionStatement(56);
    return runPlainStep(kdb, 55, s, err);
}

// Has to come after the rebuild in migrate54To55, whose fixed column list would not carry
// archive_started_at over.
bool migrate56To57(KivsDb &kdb, QString *err)
{
    return runColumnCheckedStep(kdb, 56, QStringLiteral("file_archive_record"),
                                {QStringLiteral("archive_started_at INTEGER")}, {}, err);
}

// The first index names content_version, a column this same step adds to backend_job; it works
// because runColumnCheckedStep puts the ALTERs ahead of the fixed statements.
bool migrate57To58(KivsDb &kdb, QString *err)
{
    // The partial unique index allows one active operation per session, tenant, node, task, file
    // and platform, so the previous one must get active 0 before the next is inserted. Inactive
    // ones may accumulate, each under its own generation. A prepared artifact is unique per file,
    // type and content_version, so new content gets a new row.
    QStringList fixed{
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_backend_job_content_version ON "
                       "backend_job(job_type, subject_type, subject_id, content_version)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS prepared_file_artifact (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "artifact_id TEXT NOT NULL UNIQUE, "
                       "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, corp_id TEXT NOT NULL, "
                       "file_pk INTEGER NOT NULL REFERENCES task_file(id) ON DELETE CASCADE, "
                       "artifact_type TEXT NOT NULL DEFAULT 'decrypted_plain', content_version TEXT NOT NULL, "
                       "claim_token TEXT NOT NULL, relative_path TEXT NOT NULL, sha256 TEXT NOT NULL, size INTEGER NOT NULL, "
                       "status TEXT NOT NULL DEFAULT 'ready' CHECK(status IN ('ready','stale')), "
                       "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_accessed_at INTEGER NOT NULL, "
                       "UNIQUE(file_pk, artifact_type, content_version))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_prepared_file_artifact_current ON "
                       "prepared_file_artifact(file_pk, artifact_type, content_version, status)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_prepared_file_artifact_retention ON "
                       "prepared_file_artifact(status, last_accessed_at)"),
        QStringLiteral(
            "CREATE TABLE IF NOT EXISTS file_download_operation (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "operation_id TEXT NOT NULL UNIQUE, session_id TEXT NOT NULL, "
            "tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, corp_id TEXT NOT NULL, "
            "node_id TEXT NOT NULL, user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE, "
            "task_id TEXT NOT NULL, file_id TEXT NOT NULL, "
            "platform TEXT NOT NULL CHECK(platform IN ('web','electron')), "
            "generation INTEGER NOT NULL CHECK(generation > 0), "
            "state TEXT NOT NULL CHECK(state IN ('checking', 'queued', 'preparing', 'retry_wait', 'ready', "
            "'authorized', 'cancelled', 'failed', 'stale')), "
            "active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0,1)), "
            "terminal INTEGER NOT NULL DEFAULT 0 CHECK(terminal IN (0,1)), "
            "retryable INTEGER NOT NULL DEFAULT 0 CHECK(retryable IN (0,1)), reason_code TEXT NOT NULL DEFAULT '', "
            "content_version TEXT NOT NULL DEFAULT '', shared_job_id TEXT, created_at INTEGER NOT NULL, "
            "updated_at INTEGER NOT NULL, cancelled_at INTEGER, authorized_at INTEGER, finished_at INTEGER, "
            "UNIQUE(session_id, tenant_id, node_id, task_id, file_id, platform, generation))"),
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_file_download_operation_active ON "
                       "file_download_operation(session_id, tenant_id, node_id, task_id, file_id, platform) "
                       "WHERE active=1"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_download_operation_owner ON "
                       "file_download_operation(tenant_id, user_id, session_id, updated_at)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_download_operation_retention ON "
                       "file_download_operation(active, updated_at)")};
    // Appended to the fixed list so that the triggers follow the CREATE TABLE statements they
    // depend on.
    appendTenantGuardTriggers(fixed, {QStringLiteral("prepared_file_artifact"), QStringLiteral("file_download_operation")});
    // Jobs stored before this step read as progress_mode 'indeterminate' and phase 'queued' until
    // they are written again, since existing rows take the column defaults.
    return runColumnCheckedStep(
        kdb, 57, QStringLiteral("backend_job"),
        {QStringLiteral("progress_mode TEXT NOT NULL DEFAULT 'indeterminate' CHECK(progress_mode IN "
                        "('determinate','indeterminate'))"),
         QStringLiteral("phase TEXT NOT NULL DEFAULT 'queued'"), QStringLiteral("reason_code TEXT NOT NULL DEFAULT ''"),
         QStringLiteral("failure_retryable INTEGER NOT NULL DEFAULT 0 CHECK(failure_retryable IN (0,1))"),
         QStringLiteral("content_version TEXT NOT NULL DEFAULT ''")},
        fixed, err);
}

// Reads the columns inside the transaction, unlike runColumnCheckedStep, so another connection's
// change cannot slip in between the check and the ALTERs. The statements are then run one by one,
// and the first error rolls all of them back.
bool migrate58To59(KivsDb &kdb, QString *err)
{
    QSqlDatabase db = kdb.db();
    if (!kivsBeginWriteTransaction(db, err, QStringLiteral("schema_migration_58_59_begin_failed"), 1))
        return false;
    QStringList columns;
    // The transaction is already open here, so a failed read has to roll it back before returning.
    if (!tableColumns(db, QStringLiteral("task_recipient"), &columns, err)) {
        db.rollback();
        return false;
    }
    // The ALTERs go first: later statements may name the snapshot columns, and CREATE TABLE IF NOT
    // EXISTS adds no column to a table that is already there.
    QStringList s = taskRecipientOrganizationSnapshotAlterStatements(columns);
    s << taskRecipientSchemaStatements() << versionStatement(59);
    for (const QString &st : s) {
        QString e;
        if (!exec(db, st, &e)) {
            db.rollback();
            kivsSetErr(err, QStringLiteral("schema_migration_58_59_failed:%1").arg(e));
            return false;
        }
    }
    if (!db.commit()) {
        kivsSetErr(err, QStringLiteral("schema_migration_58_59_commit_failed:%1").arg(db.lastError().text()));
        return false;
    }
    return true;
}

// A file has at most one plan, and within a plan each step_key and each ordinal occurs once.
// SQLite checks uniqueness row by row, so swapping two ordinals needs a spare value in between.
// The stage list lacks the 'sanitize' key that task_security_processing accepts, so such a stage
// is refused.
bool migrate59To60(KivsDb &kdb, QString *err)
{
    // Deleting a task or file removes its plan and, through plan_pk, the stages. plan_version,
    // configuration_epoch, ordinal and applicable have no default, so an insert has to state them.
    return runPlainStep(
        kdb, 59,
        {QStringLiteral("CREATE TABLE IF NOT EXISTS file_security_processing_plan (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE, "
                        "file_pk INTEGER NOT NULL UNIQUE REFERENCES task_file(id) ON DELETE CASCADE, "
                        "plan_version INTEGER NOT NULL, configuration_epoch TEXT NOT NULL, "
                        "configuration_snapshot_json TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL)"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_security_plan_task ON "
                        "file_security_processing_plan(task_pk, file_pk)"),
         QStringLiteral("CREATE TABLE IF NOT EXISTS file_security_processing_plan_stage ("
                        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                        "plan_pk INTEGER NOT NULL REFERENCES file_security_processing_plan(id) ON DELETE CASCADE, "
                        "step_key TEXT NOT NULL CHECK(step_key IN ('transfer','hash','virus','crypto','integrity',"
                        "'ledger','archive')), ordinal INTEGER NOT NULL, "
                        "applicable INTEGER NOT NULL CHECK(applicable IN (0,1)), "
                        "dependencies_json TEXT NOT NULL DEFAULT '[]', stage_configuration_json TEXT NOT NULL DEFAULT '{}', "
                        "created_at INTEGER NOT NULL, UNIQUE(plan_pk, step_key), UNIQUE(plan_pk, ordinal))"),
         QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_security_plan_stage_plan ON "
                        "file_security_processing_plan_stage(plan_pk, ordinal)"),
         versionStatement(60)},
        err);
}

} // namespace kivsmig
