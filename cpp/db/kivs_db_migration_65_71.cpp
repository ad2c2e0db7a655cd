// Migration steps 65 -> 71: module seed triggers, snapshot schemas, the peer table rebuild, the
// display-number index, and the rebuild of task files and library files.
#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

#include <QSqlError>
#include <QSqlQuery>

namespace kivsmig {

// The trigger statements, the version row and the row filling share one write transaction. A
// failure in any of them rolls the whole step back, so version 66 is never recorded without its
// triggers and rows.
bool migrate65To66(KivsDb &kdb, QString *err)
{
    QSqlDatabase db = kdb.db();
    if (!kivsBeginWriteTransaction(db, err, QStringLiteral("schema_migration_65_66_begin_failed"), 1))
        return false;
    QStringList s = moduleCapabilityTenantSeedTriggerStatements();
    // The version statement goes last in the same list, so it runs only after every trigger
    // statement has succeeded and is undone with them if the row filling below fails.
    s << versionStatement(66);
    for (const QString &st : s) {
        QString e;
        if (!exec(db, st, &e)) {
            db.rollback();
            kivsSetErr(err, QStringLiteral("schema_migration_65_66_failed:%1").arg(e));
            return false;
        }
    }
    // Runs after the triggers exist and while the transaction is still open. It receives err
    // directly, so its message is passed on without the step prefix used for the other failures.
    if (!ensureModuleCapabilityRows(db, err)) {
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        kivsSetErr(err, QStringLiteral("schema_migration_65_66_commit_failed:%1").arg(db.lastError().text()));
        return false;
    }
    return true;
}

// No transaction is opened here. The order carries the guarantee instead: each helper must succeed
// before the next call, so version 67 is written only when both snapshot schemas are in place, and
// a failed run leaves the version row unwritten.
bool migrate66To67(KivsDb &kdb, QString *err)
{
    if (!ensureTaskRecipientOrganizationSnapshotSchema(kdb.db(), err, true))
        return false;
    if (!ensureApprovalHistorySnapshotSchema(kdb.db(), err, true))
        return false;
    return kdb.insertSchemaVersion(67, err);
}

namespace {

// Steps 68->69 and 69->70: statements, then the version row through insertSchemaVersion.
bool runStatementsThenVersion(KivsDb &kdb, int from, const QStringList &statements, QString *err)
{
    QSqlDatabase db = kdb.db();
    // With from = 68 the prefix is schema_migration_68_69, which gives error codes such as
    // schema_migration_68_69_begin_failed, and the version written below is 69.
    const QString prefix = QStringLiteral("schema_migration_%1_%2").arg(from).arg(from + 1);
    if (!kivsBeginWriteTransaction(db, err, prefix + QStringLiteral("_begin_failed"), 1))
        return false;
    for (const QString &s : statements) {
        QString e;
        if (!exec(db, s, &e)) {
            db.rollback();
            // The two-argument form of arg fills both places in one pass, so a percent sequence
            // inside the database's error text is not taken for a placeholder.
            kivsSetErr(err, QStringLiteral("%1_failed:%2").arg(prefix, e));
            return false;
        }
    }
    // Written before the commit so that the schema change and its version number become visible
    // together or not at all.
    if (!kdb.insertSchemaVersion(from + 1, err)) {
        db.rollback();
        return false;
    }
    if (!db.commit()) {
        kivsSetErr(err, QStringLiteral("%1_commit_failed:%2").arg(prefix, db.lastError().text()));
        return false;
    }
    return true;
}

} // namespace

// Rebuilds node_peer by create, copy, drop and rename, keeping the ids. The copy selects the
// constant 0 for enabled, so every existing peer comes out disabled whatever it held before. The
// new constraints apply during the copy: a repeated node_id, or an overseas value of 2, makes the
// insert fail and rolls the step back. The contents of node_trust are discarded, not carried over.
bool migrate68To69(KivsDb &kdb, QString *err)
{
    return runStatementsThenVersion(
        kdb, 68,
        {QStringLiteral("CREATE TABLE node_peer_v69 (id INTEGER PRIMARY KEY AUTOINCREMENT, node_id TEXT NOT NULL UNIQUE, "
                        "api_base TEXT NOT NULL, file_base TEXT NOT NULL, tls_peer_name TEXT, cert_fingerprint TEXT, "
                        "enabled INTEGER NOT NULL DEFAULT 0, "
                        "overseas INTEGER NOT NULL DEFAULT 0 CHECK(overseas IN (0,1)), created_at INTEGER NOT NULL, "
                        "updated_at INTEGER NOT NULL)"),
         QStringLiteral("INSERT INTO node_peer_v69(id, node_id, api_base, file_base, tls_peer_name, cert_fingerprint, "
                        "enabled, overseas, created_at, updated_at) SELECT id, node_id, api_base, file_base, "
                        "tls_peer_name, cert_fingerprint, 0, overseas, created_at, updated_at FROM node_peer"),
         QStringLiteral("DROP TABLE node_peer"), QStringLiteral("ALTER TABLE node_peer_v69 RENAME TO node_peer"),
         QStringLiteral("DROP TABLE IF EXISTS node_trust")},
        err);
}

// The new index is not unique, so it speeds up lookups by src_node, tenant_id and display_no
// without rejecting tasks that share all three values. The IF EXISTS and IF NOT EXISTS forms let
// the step pass when the old index is already gone or the new one is already there.
bool migrate69To70(KivsDb &kdb, QString *err)
{
    return runStatementsThenVersion(kdb, 69,
                                    {QStringLiteral("DROP INDEX IF EXISTS ux_task_tenant_display_no"),
                                     QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_tenant_display_no ON "
                                                    "task(src_node, tenant_id, display_no)")},
                                    err);
}

namespace {

// Columns that may be copied unchanged from the old task_file. The five hash and manifest columns
// are left out on purpose: the copy statement supplies them as constants, and listing one here
// would name it twice in the insert.
const QStringList &taskFile71Columns()
{
    static const QStringList cols = {
        QStringLiteral("id"), QStringLiteral("task_pk"), QStringLiteral("file_id"), QStringLiteral("name"),
        QStringLiteral("size"), QStringLiteral("sha256_client"), QStringLiteral("sha256_server"),
        QStringLiteral("chunk_size"), QStringLiteral("chunk_cnt"), QStringLiteral("chunk_fin_cnt"),
        QStringLiteral("chunk_bitmap"), QStringLiteral("stage"), QStringLiteral("status"),
        QStringLiteral("finalize_started_at"), QStringLiteral("error_code"), QStringLiteral("created_at"),
        QStringLiteral("updated_at"), QStringLiteral("finished_at")};
    return cols;
}

// Only builds the SQL; the caller runs it in order. A listed column absent from the old table is
// left out of the copy and takes its default: without finalize_started_at the rows get NULL,
// without chunk_fin_cnt they get 0. If a NOT NULL column with no default, such as stage, is
// absent, copying any row fails. Old columns outside the list are lost with the old table.
QStringList rebuild71Statements(const QStringList &oldTaskFileColumns)
{
    QStringList shared;
    for (const QString &c : taskFile71Columns()) {
        if (oldTaskFileColumns.contains(c))
            shared << c;
    }
    // This text replaces both %1 marks in the copy statement, so target and source columns stay in
    // the same order.
    const QString sharedList = shared.join(QStringLiteral(", "));
    // Unlike task_file, file_library is copied with a fixed list, so its old table must have every
    // one of these columns.
    const QString libraryCols = QStringLiteral("id, corp_id, tenant_id, file_id, owner_user_id, owner_username, name, "
                                               "size, sha256, mime_type, storage_backend, storage_key, status, "
                                               "created_at, updated_at");
    // Order matters. A leftover v71 table is dropped first, rows are copied before the old table
    // goes, and indexes come after the rename because dropping a table drops its indexes too; an
    // index not recreated here is gone. Copied task files start as whole-sha256-v0 and legacy with
    // zero leaves. Duplicate (task_pk, file_id) pairs stop the copy. The unique library index
    // rejects a repeated file_id within a tenant, but SQLite treats NULL tenant_id values as
    // distinct.
    return {
        QStringLiteral("DROP TABLE IF EXISTS task_file_v71"),
        QStringLiteral(
            "CREATE TABLE task_file_v71 (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE, file_id TEXT NOT NULL, name TEXT NOT NULL, "
            "size INTEGER NOT NULL, sha256_client TEXT, sha256_server TEXT, chunk_size INTEGER NOT NULL, "
            "chunk_cnt INTEGER NOT NULL, chunk_fin_cnt INTEGER NOT NULL DEFAULT 0, chunk_bitmap BLOB NOT NULL, "
            "hash_scheme TEXT NOT NULL DEFAULT 'whole-sha256-v0' CHECK(hash_scheme IN "
            "('whole-sha256-v0','chunk-merkle-v1')), "
            "manifest_state TEXT NOT NULL DEFAULT 'legacy' CHECK(manifest_state IN "
            "('legacy','building','committed','verified')), "
            "manifest_leaf_count INTEGER NOT NULL DEFAULT 0 CHECK(manifest_leaf_count >= 0), "
            "merkle_root_client TEXT, merkle_root_server TEXT, stage TEXT NOT NULL, status TEXT NOT NULL, "
            "finalize_started_at INTEGER, error_code TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
            "finished_at INTEGER, UNIQUE(task_pk, file_id))"),
        QStringLiteral("INSERT INTO task_file_v71(%1, hash_scheme, manifest_state, manifest_leaf_count, "
                       "merkle_root_client, merkle_root_server) SELECT %1, 'whole-sha256-v0', 'legacy', 0, NULL, NULL "
                       "FROM task_file")
            .arg(sharedList),
        QStringLiteral("DROP TABLE task_file"),
        QStringLiteral("ALTER TABLE task_file_v71 RENAME TO task_file"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_task_file_status ON "
                       "task_file(task_pk, status, error_code, chunk_cnt, chunk_fin_cnt)"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS task_file_chunk_hash (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                       "file_pk INTEGER NOT NULL REFERENCES task_file(id) ON DELETE CASCADE, "
                       "chunk_idx INTEGER NOT NULL CHECK(chunk_idx >= 0), "
                       "chunk_length INTEGER NOT NULL CHECK(chunk_length >= 0), client_sha256 TEXT NOT NULL, "
                       "verified_sha256 TEXT, verified_at INTEGER, created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, UNIQUE(file_pk, chunk_idx))"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_chunk_hash_file ON task_file_chunk_hash(file_pk, chunk_idx)"),
        QStringLiteral("DROP TABLE IF EXISTS file_library_v71"),
        QStringLiteral("CREATE TABLE file_library_v71 (id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER, file_id TEXT NOT NULL, owner_user_id INTEGER NOT NULL, "
                       "owner_username TEXT NOT NULL, name TEXT NOT NULL, size INTEGER NOT NULL, sha256 TEXT, "
                       "mime_type TEXT, storage_backend TEXT NOT NULL DEFAULT 'local', storage_key TEXT, "
                       "status TEXT NOT NULL DEFAULT 'ready', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)"),
        QStringLiteral("INSERT INTO file_library_v71(%1) SELECT %1 FROM file_library").arg(libraryCols),
        QStringLiteral("DROP TABLE file_library"),
        QStringLiteral("ALTER TABLE file_library_v71 RENAME TO file_library"),
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_file_library_tenant_file_id ON file_library(tenant_id, file_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_library_owner ON file_library(corp_id, owner_user_id, created_at)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_library_hash ON file_library(corp_id, sha256)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_file_library_owner ON "
                       "file_library(tenant_id, owner_user_id, updated_at, status)"),
    };
}

// Switches foreign-key enforcement back on when the step found it on; a failure is ignored.
void restoreForeignKeys(QSqlDatabase db, bool wasOn)
{
    if (wasOn)
        exec(db, QStringLiteral("PRAGMA foreign_keys=ON"), nullptr);
}

} // namespace

bool migrate70To71(KivsDb &kdb, QString *err)
{
    QSqlDatabase db = kdb.db();
    QStringList fileCols, chunkCols;
    // Both reads come before enforcement is switched or a transaction begins, so a failure here
    // has nothing to undo.
    if (!tableColumns(db, QStringLiteral("task_file"), &fileCols, err)
        || !tableColumns(db, QStringLiteral("task_file_chunk_hash"), &chunkCols, err))
        return false;
    const QStringList merkle = {QStringLiteral("hash_scheme"), QStringLiteral("manifest_state"),
                                QStringLiteral("manifest_leaf_count"), QStringLiteral("merkle_root_client"),
                                QStringLiteral("merkle_root_server")};
    // Counts as already migrated only if both chunk columns and all five task_file columns are
    // present. If merkle_root_server alone is missing, the full rebuild runs.
    bool migrated = chunkCols.contains(QLatin1String("file_pk")) && chunkCols.contains(QLatin1String("chunk_idx"));
    for (const QString &c : merkle)
        migrated = migrated && fileCols.contains(c);
    if (migrated)
        return kdb.insertSchemaVersion(71, err);

    QString e;
    // A negative result means the state could not be read, 0 means enforcement is off, and
    // anything else means it is on.
    const int fk = foreignKeysState(db, &e);
    if (fk < 0) {
        kivsSetErr(err, QStringLiteral("schema_migration_70_71_foreign_keys_query_failed:%1").arg(e));
        return false;
    }
    const bool wasOn = fk != 0;
    // With enforcement on, dropping task_file would first delete its rows and cascade into tables
    // that reference it, such as task_file_chunk_hash. It must be switched off before the
    // transaction begins, since SQLite ignores the change inside one.
    if (wasOn && !exec(db, QStringLiteral("PRAGMA foreign_keys=OFF"), &e)) {
        kivsSetErr(err, QStringLiteral("schema_migration_70_71_foreign_keys_update_failed:%1").arg(e));
        return false;
    }
    if (!kivsBeginWriteTransaction(db, err, QStringLiteral("schema_migration_70_71_begin_failed"), 1)) {
        restoreForeignKeys(db, wasOn);
        return false;
    }
    auto failWith = [&](const QString &text) {
        db.rollback();
        restoreForeignKeys(db, wasOn);
        kivsSetErr(err, text);
        return false;
    };
    for (const QString &s : rebuild71Statements(fileCols)) {
        if (!exec(db, s, &e))
            return failWith(QStringLiteral("schema_migration_70_71_failed:%1").arg(e));
    }
    // A local message lets this failure leave through failWith, which also rolls back and restores
    // enforcement.
    QString verr;
    if (!kdb.insertSchemaVersion(71, &verr))
        return failWith(verr);
    // References were not enforced during the rebuild, so they are checked before the commit,
    // while a rollback is still possible. A false return means the check itself failed; a
    // non-empty violation means it ran and found a broken reference.
    QString violation;
    if (!foreignKeyCheck(db, &violation, &e))
        return failWith(QStringLiteral("schema_migration_70_71_foreign_key_check_failed:%1").arg(e));
    if (!violation.isEmpty())
        return failWith(QStringLiteral("schema_migration_70_71_foreign_key_violation:%1").arg(violation));
    const bool committed = db.commit();
    // The error text is taken straight after the commit attempt, before the restore uses the
    // connection again.
    const QString commitText = committed ? QString() : db.lastError().text();
    restoreForeignKeys(db, wasOn);
    if (!committed) {
        kivsSetErr(err, QStringLiteral("schema_migration_70_71_commit_failed:%1").arg(commitText));
        return false;
    }
    return true;
}

} // namespace kivsmig
