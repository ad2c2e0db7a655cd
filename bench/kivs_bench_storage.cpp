// Reservation validations per second with 8 threads, each on its own database connection: the
// check every uploaded chunk passes before it is written. Printed twice: with the volume
// inspections kept for up to a second (as the server runs), and with every validation
// measuring its volume afresh.
#include "db/kivs_db.h"
#include "storage/kivs_storage_capacity.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Also the number of reservations main makes: thread t reads ids.at(t), so the list passed to run
// must hold at least this many entries.
constexpr int kThreads = 8;
// Length of one measurement, and the divisor of its rate. The clock is tested only between
// validations, so a thread may overrun by the one it is in.
constexpr auto kRunFor = std::chrono::seconds(2);

// Executed in array order on the new database. The policy row comes last because its table must
// exist first; its quota is 1024^4 bytes, 1 TiB, for tenant 1, the tenant used throughout.
const char *const kTables[] = {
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
    "CREATE TABLE IF NOT EXISTS content_artifact(id INTEGER PRIMARY KEY, tenant_id INTEGER, physical_accounting TEXT,"
    " state TEXT, relative_path TEXT, external_path TEXT, physical_size INTEGER)",
    "CREATE TABLE IF NOT EXISTS storage_inventory_scan(id INTEGER PRIMARY KEY, scan_id TEXT, tenant_id INTEGER, state TEXT)",
    "CREATE TABLE IF NOT EXISTS storage_inventory_entry(id INTEGER PRIMARY KEY, scan_id TEXT, exists_now INTEGER,"
    " artifact_id INTEGER, classification TEXT, volume_role TEXT, relative_locator TEXT, physical_size INTEGER)",
    "CREATE TABLE IF NOT EXISTS approval_material(id INTEGER PRIMARY KEY, tenant_id INTEGER, material_kind TEXT,"
    " content_b64 TEXT, content_cleared_at INTEGER, original_size INTEGER)",
    "INSERT OR REPLACE INTO tenant_storage_policy(tenant_id, quota_bytes) VALUES(1, 1099511627776)",
};

// Returns validations per second summed over the threads, failed ones included. If 8 threads
// complete 50,000 each in the 2 seconds, the result is 400,000 / 2 = 200,000.
double run(const KivsConfig &config, const QStringList &ids, bool measureEachTime)
{
    // Shared by the threads, hence atomic. Each thread counts in its own n and adds it here once
    // at the end, so the timed loop does not contend for this counter.
    std::atomic<long long> total{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference, which holds because every thread is joined before run
        // returns.
        threads.emplace_back([&, t] {
            // Opened inside the thread because a Qt SQL connection may be used only from the
            // thread that created it.
            KivsDb db(config);
            QString err;
            // A thread without a connection adds one failure and no validations, so the rate drops
            // while the others carry on.
            if (!db.open(&err)) {
                ++failures;
                return;
            }
            KivsStorageCapacity cap(config, db.db());
            // Must be the same string main gave reserve for entry t: thread 3 presents "T3" with
            // the fourth id.
            const QString owner = QStringLiteral("T%1").arg(t);
            long long n = 0;
            // Taken after the connection is open, so opening it is not part of the measured time.
            const auto end = std::chrono::steady_clock::now() + kRunFor;
            while (std::chrono::steady_clock::now() < end) {
                if (measureEachTime)
                    KivsStorageVolumes::forgetInspections();
                if (!cap.validateReservation(ids.at(t), 1, owner, QStringLiteral("data"), 1024))
                    ++failures;
                ++n;
            }
            total += n;
        });
    }
    // Joining comes before the totals are read, and before the locals the threads refer to go
    // away.
    for (std::thread &th : threads)
        th.join();
    if (failures.load() > 0)
        std::fprintf(stderr, "validation failures: %d\n", failures.load());
    return double(total.load()) / std::chrono::duration<double>(kRunFor).count();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the database objects, so it is destroyed after them and the directory is
    // removed only once they are gone.
    QTemporaryDir dir;
    KivsConfig config;
    config.configPath = dir.filePath(QStringLiteral("kivs.json"));
    QFile(config.configPath).open(QIODevice::WriteOnly);
    config.dataRoot = dir.filePath(QStringLiteral("data"));
    config.dbPath = dir.filePath(QStringLiteral("kivs.db"));
    QDir().mkpath(config.dataRoot);
    config.storage.admissionEnabled = true;
    config.storage.dataStopLineBytes = 1048576;
    config.storage.systemStopLineBytes = 1048576;
    config.storage.recoveryHysteresisBytes = 1048576;

    KivsDb db(config);
    QString err;
    if (!db.open(&err)) {
        std::fprintf(stderr, "database: %s\n", qPrintable(err));
        return 1;
    }
    for (const char *sql : kTables)
        QSqlQuery(db.db()).exec(QString::fromLatin1(sql));

    KivsStorageCapacity cap(config, db.db());
    QStringList ids;
    // One reservation per thread, each under its own key and owner, appended in thread order so
    // that index t in ids belongs to thread t.
    for (int t = 0; t < kThreads; ++t) {
        KivsStoragePeakPlan plan;
        plan.bytesByRole.insert(QStringLiteral("data"), 1048576);
        plan.inodesByRole.insert(QStringLiteral("data"), 1);
        const KivsStorageReservation r = cap.reserve(1, QStringLiteral("corp"), QStringLiteral("send"), QStringLiteral("task"),
                                                     QStringLiteral("T%1").arg(t), QStringLiteral("bench-%1").arg(t), plan, 3600);
        // Stopping at the first error guarantees that ids is complete when run indexes it.
        if (r.error.isSet()) {
            std::fprintf(stderr, "reserve: %s\n", qPrintable(r.error.code));
            return 1;
        }
        ids.append(r.reservationId);
    }

    // An argument "kept" or "measured" runs only that half (for profiling).
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    std::printf("reservation validations per second, %d threads\n", kThreads);
    if (only.isEmpty() || only == QLatin1String("kept"))
        std::printf("  inspections kept up to 1 s: %12.0f\n", run(config, ids, false));
    if (only.isEmpty() || only == QLatin1String("measured"))
        std::printf("  every validation measures:  %12.0f\n", run(config, ids, true));
    return 0;
}
