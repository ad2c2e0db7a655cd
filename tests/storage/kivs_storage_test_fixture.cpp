/*
 * Builds the configuration, data volume and database that each storage test runs against, and the
 * helpers that tune them afterwards. The constructor fills `config` first, then makes the volume
 * at `dataRoot`, then opens the database with that configuration, so this order has to hold. The
 * helpers change either `config` or a table row, and a capacity object built after the change
 * works from the new values. Volume inspections are kept in static state that outlives a single
 * bed, which is why the constructor and the line placement both drop them.
 */
#include "kivs_storage_test_fixture.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QStorageInfo>


namespace kivstest {

namespace {

// The tables and columns the storage admission reads and writes, for a tree without the
// project schema.
const char *const kStorageTables[] = {
    "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS tenant_storage_policy(tenant_id INTEGER PRIMARY KEY, quota_bytes INTEGER)",
    "CREATE TABLE IF NOT EXISTS storage_reservation(id INTEGER PRIMARY KEY AUTOINCREMENT, reservation_id TEXT NOT NULL,"
    " corp_id TEXT, tenant_id INTEGER NOT NULL, operation_type TEXT, owner_type TEXT, owner_key TEXT,"
    " idempotency_key TEXT NOT NULL, volume_key TEXT NOT NULL, volume_role TEXT NOT NULL, granted_bytes INTEGER NOT NULL DEFAULT 0,"
    " consumed_bytes INTEGER NOT NULL DEFAULT 0, reserved_bytes INTEGER NOT NULL DEFAULT 0, reserved_inodes INTEGER NOT NULL DEFAULT 0,"
    " state TEXT NOT NULL, created_at INTEGER, updated_at INTEGER, expires_at INTEGER NOT NULL, committed_at INTEGER,"
    " released_at INTEGER, release_reason TEXT, UNIQUE(tenant_id, idempotency_key, volume_key, volume_role))",
    "CREATE INDEX IF NOT EXISTS idx_storage_reservation_id ON storage_reservation(reservation_id)",
    "CREATE TABLE IF NOT EXISTS storage_volume_state(volume_key TEXT PRIMARY KEY, volume_role TEXT, root_path TEXT,"
    " device_id TEXT, file_system_type TEXT, state TEXT, bytes_total INTEGER, bytes_available INTEGER, inodes_available INTEGER,"
    " stop_line_bytes INTEGER, recovery_line_bytes INTEGER, reserve_target_bytes INTEGER, reserve_allocated_bytes INTEGER,"
    " reserve_target_inodes INTEGER, reserve_allocated_inodes INTEGER, state_since INTEGER, above_recovery_since INTEGER,"
    " last_error TEXT, updated_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS content_artifact(id INTEGER PRIMARY KEY AUTOINCREMENT, tenant_id INTEGER, physical_accounting TEXT,"
    " state TEXT, relative_path TEXT, external_path TEXT, physical_size INTEGER)",
    "CREATE TABLE IF NOT EXISTS storage_inventory_scan(id INTEGER PRIMARY KEY AUTOINCREMENT, scan_id TEXT, tenant_id INTEGER, state TEXT)",
    "CREATE TABLE IF NOT EXISTS storage_inventory_entry(id INTEGER PRIMARY KEY AUTOINCREMENT, scan_id TEXT, exists_now INTEGER,"
    " artifact_id INTEGER, classification TEXT, volume_role TEXT, relative_locator TEXT, physical_size INTEGER)",
    "CREATE TABLE IF NOT EXISTS approval_material(id INTEGER PRIMARY KEY AUTOINCREMENT, tenant_id INTEGER, material_kind TEXT,"
    " content_b64 TEXT, content_cleared_at INTEGER, original_size INTEGER)",
    "CREATE TABLE IF NOT EXISTS task(id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT, tenant_id INTEGER, corp_id TEXT,"
    " local_node TEXT, src_node TEXT, dst_node TEXT, stage TEXT, dst_type TEXT, status TEXT, error_code TEXT,"
    " storage_reservation_id TEXT, storage_last_checked_at INTEGER, storage_block_code TEXT, updated_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS task_file(id INTEGER PRIMARY KEY AUTOINCREMENT, task_pk INTEGER, chunk_cnt INTEGER,"
    " chunk_fin_cnt INTEGER, status TEXT, content_object_id INTEGER)",
    "CREATE TABLE IF NOT EXISTS file_security_processing_plan(id INTEGER PRIMARY KEY AUTOINCREMENT, file_pk INTEGER)",
    "CREATE TABLE IF NOT EXISTS file_security_processing_plan_stage(id INTEGER PRIMARY KEY AUTOINCREMENT, plan_pk INTEGER,"
    " step_key TEXT, applicable INTEGER)",
    "CREATE TABLE IF NOT EXISTS processing_lease(id INTEGER PRIMARY KEY AUTOINCREMENT, content_object_id INTEGER, state TEXT,"
    " expires_at INTEGER)",
    "INSERT OR IGNORE INTO schema_version(version, applied_at) VALUES(82, 0)",
};

} // namespace

// Runs the statements in array order and stops at the first one that fails, leaving the tables
// made before it in place. A second call on the same database is harmless, since each statement
// says IF NOT EXISTS or OR IGNORE. The order matters for the index, which needs its table first,
// and for the version row at the end.
bool createStorageSchema(QSqlDatabase db, QString *err)
{
    for (const char *sql : kStorageTables) {
        QSqlQuery q(db);
        if (!q.exec(QString::fromLatin1(sql))) {
            // `err` may be null; it is written only on failure, so a text already in it survives a
            // successful run.
            if (err)
                *err = q.lastError().text();
            return false;
        }
    }
    return true;
}

// A constructor has no result to return, so a database that fails to open or lacks a table shows
// only in `schemaError`. Members are destroyed in reverse order of declaration: the database
// closes first, then the volume goes, and the temporary directory that holds both is removed last.
StorageBed::StorageBed(qint64 volumeBytes, qint64 volumeInodes, Schema schema)
{
    config = configIn(dir);
    // QFile::open does not create missing directories, so the directory has to exist before the
    // file is written.
    QDir().mkpath(dir.file(QStringLiteral("config")));
    config.configPath = dir.file(QStringLiteral("config/kivs.json"));
    // As in production, the control state goes beside the configuration file.
    config.storage.controlStatePath.clear();
    QFile cfg(config.configPath);
    if (cfg.open(QIODevice::WriteOnly))
        cfg.write("{}");
    cfg.close();
    config.dataRoot = dir.file(QStringLiteral("data"));
    config.dbPath = dir.file(QStringLiteral("db/kivs.db"));
    QDir().mkpath(dir.file(QStringLiteral("db")));
    // The volume is put at `dataRoot` while the database stays in `db/` beside it, so filling the
    // data volume takes no room from the database when the volume is really mounted.
    volume = std::make_unique<SmallVolume>(config.dataRoot, volumeBytes, volumeInodes);

    StorageConfig &s = config.storage;
    s.admissionEnabled = true;
    s.dataStopLineBytes = 1048576;
    s.systemStopLineBytes = 1048576;
    s.recoveryHysteresisBytes = 4 * 1048576LL;
    s.recoveryReserveBytes = 1048576;
    s.inodeReserveCount = 16;

    config.auth.passwordPepper = QByteArrayLiteral("test-pepper");
    db = std::make_unique<KivsDb>(config);
    // Project runs the database's own `init`; otherwise the database is only opened, and the short
    // table list is created if that worked.
    if (schema == Schema::Project)
        db->init(&schemaError);
    else if (db->open(&schemaError))
        createStorageSchema(db->db(), &schemaError);
    // Drops what an earlier bed in this process left behind, so the first inspection measures this
    // volume with these lines.
    KivsStorageVolumes::forgetInspections();
}

qint64 StorageBed::dataAvailable() const
{
    return QStorageInfo(config.dataRoot).bytesAvailable();
}

// With 64 MiB free, a headroom of 8 MiB and a hysteresis of 4 MiB, the stop line lands at 56 MiB
// and the recovery line at 60 MiB. The lines stay where they are put, so files written later eat
// into the headroom.
void StorageBed::placeDataLines(qint64 headroom, qint64 hysteresis)
{
    // A headroom as large as the free space would give zero or a negative line; the lowest line
    // set here is 1 byte.
    config.storage.dataStopLineBytes = std::max<qint64>(1, dataAvailable() - headroom);
    config.storage.recoveryHysteresisBytes = hysteresis;
    // Kept inspections were judged by the old lines and must not answer for the new ones.
    KivsStorageVolumes::forgetInspections();
}

void StorageBed::setQuota(qint64 tenantId, qint64 bytes)
{
    QSqlQuery q(db->db());
    // `tenant_id` is the primary key, so a second call for the same tenant replaces its quota
    // instead of failing.
    q.prepare(QStringLiteral("INSERT OR REPLACE INTO tenant_storage_policy(tenant_id, quota_bytes) VALUES(?,?)"));
    q.addBindValue(tenantId);
    q.addBindValue(bytes);
    q.exec();
}

} // namespace kivstest
