// Write transactions per second through KivsDb and kivsBeginWriteTransaction against the plain
// SQLite C API with the same connection pragmas, printed as a ratio in one run (the wrapper
// should keep at least 80% of the plain rate). Then checks with EXPLAIN QUERY PLAN that the hot
// lookups of the services use an index. Exits non-zero when a lookup scans its table.
//
// Usage: kivs_bench_db [transactions]   (default 3000)
#include "kivs_db.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>

#ifdef KIVS_BENCH_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

const char *const kCreate = "CREATE TABLE IF NOT EXISTS bench_row(id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT, v INTEGER)";

double wrapperRate(const QString &path, int n)
{
    KivsConfig cfg;
    cfg.dbPath = path;
    KivsDb db(cfg);
    QString err;
    if (!db.open(&err)) {
        std::fprintf(stderr, "open failed: %s\n", qPrintable(err));
        return 0;
    }
    QSqlDatabase h = db.db();
    QSqlQuery(h).exec(QLatin1String(kCreate));
    QSqlQuery ins(h);
    ins.prepare(QStringLiteral("INSERT INTO bench_row(k, v) VALUES(?, ?)"));
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        if (!kivsBeginWriteTransaction(h, &err, QStringLiteral("bench_tx_begin_failed"), 3)) {
            std::fprintf(stderr, "%s\n", qPrintable(err));
            return 0;
        }
        ins.bindValue(0, QStringLiteral("key"));
        ins.bindValue(1, i);
        if (!ins.exec() || !h.commit()) {
            std::fprintf(stderr, "write failed: %s\n", qPrintable(ins.lastError().text()));
            return 0;
        }
    }
    return n * 1000.0 / qMax<qint64>(1, t.elapsed());
}

#ifdef KIVS_BENCH_HAVE_SQLITE3
double plainRate(const QString &path, int n)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        return 0;
    sqlite3_busy_timeout(db, 15000);
    const char *pragmas = "PRAGMA foreign_keys = ON; PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL; "
                          "PRAGMA wal_autocheckpoint = 1000; PRAGMA journal_size_limit = 67108864; "
                          "PRAGMA busy_timeout = 15000";
    sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr);
    sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO bench_row(k, v) VALUES(?, ?)", -1, &ins, nullptr);
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < n; ++i) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_text(ins, 1, "key", 3, SQLITE_STATIC);
        sqlite3_bind_int(ins, 2, i);
        sqlite3_step(ins);
        sqlite3_reset(ins);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    const double rate = n * 1000.0 / qMax<qint64>(1, t.elapsed());
    sqlite3_finalize(ins);
    sqlite3_close(db);
    return rate;
}
#endif

struct Lookup {
    const char *what;
    const char *sql;
    const char *index;
};

const Lookup kLookups[] = {
    {"session by token", "SELECT id FROM auth_session WHERE token_hash=?", "idx_auth_session_token_hash"},
    {"platform session by token", "SELECT id FROM platform_session WHERE token_hash=?", "idx_platform_session_token_hash"},
    {"task by id", "SELECT id FROM task WHERE task_id=? AND tenant_id=?", "idx_task_task_id"},
    {"due jobs", "SELECT id FROM backend_job WHERE job_type='decrypt_on_download' AND status='queued' AND "
                 "(next_run_at IS NULL OR next_run_at<=?) ORDER BY id LIMIT 1", "idx_backend_job_due"},
    {"job by id", "SELECT id FROM backend_job WHERE job_id=?", "idx_backend_job_job_id"},
    {"lease by id", "SELECT artifact_id FROM processing_lease WHERE lease_id=? AND lease_type='download'", "idx_processing_lease_lease_id"},
    {"leases of an artifact", "UPDATE processing_lease SET state='expired' WHERE artifact_id=? AND state='active' AND expires_at<=?",
     "idx_processing_lease_artifact"},
    {"user by tenant and name", "SELECT id FROM app_user WHERE tenant_id=? AND username=?", "idx_app_user_tenant_username"},
    {"reservations of a volume", "SELECT id FROM storage_reservation WHERE volume_key=? AND state='active' AND expires_at<?",
     "idx_storage_reservation_volume_state"},
    {"reservation by id", "SELECT id FROM storage_reservation WHERE reservation_id=?", "idx_storage_reservation_reservation_id"},
    {"access rules", "SELECT policy_id FROM access_policy WHERE tenant_id=? AND enabled=1 ORDER BY priority", "idx_access_policy_tenant_enabled"},
    {"rate-limit rules", "SELECT policy_id FROM rate_limit_policy WHERE tenant_id=? AND enabled=1 ORDER BY priority",
     "idx_rate_limit_policy_tenant_enabled"},
    {"content references", "SELECT id FROM content_reference WHERE tenant_id=? AND reference_type=? AND reference_key=?",
     "idx_content_reference_holder"},
    {"transfer unit claim", "UPDATE xfer_diagnostic SET claim_owner=? WHERE task_pk=? AND COALESCE(file_pk, -1)=COALESCE(?, -1)",
     "ux_xfer_diagnostic_unit"},
};

// Prints the plan of every hot lookup; false when one of them does not use its index.
bool checkPlans(const QString &path)
{
    KivsConfig cfg;
    cfg.dbPath = path;
    KivsDb db(cfg);
    QString err;
    if (!db.init(&err)) {
        std::fprintf(stderr, "init failed: %s\n", qPrintable(err));
        return false;
    }
    bool allIndexed = true;
    std::printf("\n%-28s %-6s %s\n", "lookup", "index", "plan");
    for (const Lookup &l : kLookups) {
        QSqlQuery q(db.db());
        QString plan;
        q.prepare(QStringLiteral("EXPLAIN QUERY PLAN %1").arg(QLatin1String(l.sql)));
        for (int i = QByteArray(l.sql).count('?'); i > 0; --i)
            q.addBindValue(1);
        if (q.exec()) {
            while (q.next())
                plan += q.value(3).toString() + QStringLiteral("; ");
        } else {
            plan = q.lastError().text();
        }
        const bool used = plan.contains(QLatin1String(l.index));
        allIndexed = allIndexed && used;
        std::printf("%-28s %-6s %s\n", l.what, used ? "yes" : "NO", qPrintable(plan));
    }
    return allIndexed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? qMax(1, QString::fromLocal8Bit(argv[1]).toInt()) : 3000;
    QTemporaryDir dir;
    if (!dir.isValid())
        return 2;

    const double wrapped = wrapperRate(dir.filePath(QStringLiteral("wrapped.db")), n);
    std::printf("write transactions through KivsDb:   %10.0f /s\n", wrapped);
#ifdef KIVS_BENCH_HAVE_SQLITE3
    const double plain = plainRate(dir.filePath(QStringLiteral("plain.db")), n);
    std::printf("write transactions, plain C API:      %10.0f /s\n", plain);
    std::printf("ratio (goal at least 0.80):           %10.2f\n", plain > 0 ? wrapped / plain : 0.0);
#else
    std::printf("plain SQLite C API not available in this build: no ratio\n");
#endif
    return checkPlans(dir.filePath(QStringLiteral("plans.db"))) ? 0 : 1;
}
