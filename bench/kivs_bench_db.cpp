// Write transactions per second through KivsDb and kivsBeginWriteTransaction against the plain
// SQLite C API with the same connection pragmas on both sides, printed as a ratio in one run (the wrapper
// should keep at least 80% of the plain rate). Then checks with EXPLAIN QUERY PLAN that the hot
// lookups of the services use an index. Exits non-zero when a lookup scans its table.
//
// Usage: kivs_bench_db [transactions]   (default 3000)
#include "db/kivs_db.h"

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

// Run by both sides, so the two databases get the same table. AUTOINCREMENT makes SQLite update
// its sequence table on every insert too, a cost that falls on both alike.
const char *const kCreate = "CREATE TABLE IF NOT EXISTS bench_row(id INTEGER PRIMARY KEY AUTOINCREMENT, k TEXT, v INTEGER)";

// Both connections stay open and run their batches in turns, so that a change in disk load
// during the run hits both sides alike.
struct WrapperSide {
    // The configuration is built inside a lambda because db has to be initialised before the
    // constructor body runs. Only the path is set; everything else keeps the defaults of
    // KivsConfig.
    explicit WrapperSide(const QString &path)
        : db([&] {
            KivsConfig cfg;
            cfg.dbPath = path;
            return cfg;
        }())
    {
    }
    // Must succeed before batch(), which reuses the statement prepared here. The table is created
    // first because SQLite resolves table and column names when it prepares.
    bool open()
    {
        QString err;
        if (!db.open(&err)) {
            std::fprintf(stderr, "open failed: %s\n", qPrintable(err));
            return false;
        }
        QSqlQuery(db.db()).exec(QLatin1String(kCreate));
        // A default-constructed QSqlQuery belongs to Qt's default connection, so ins is replaced
        // by one tied to this connection once that is open.
        ins = QSqlQuery(db.db());
        return ins.prepare(QStringLiteral("INSERT INTO bench_row(k, v) VALUES(?, ?)"));
    }
    // Commits once per row, so count is the number of transactions and not the size of one. The
    // handle h is a copy that shares the connection ins was prepared on, which puts the insert
    // inside the transaction begun through h.
    bool batch(int count)
    {
        QSqlDatabase h = db.db();
        QString err;
        for (int i = 0; i < count; ++i) {
            if (!kivsBeginWriteTransaction(h, &err, QStringLiteral("bench_tx_begin_failed"), 3)) {
                std::fprintf(stderr, "%s\n", qPrintable(err));
                return false;
            }
            ins.bindValue(0, QStringLiteral("key"));
            ins.bindValue(1, i);
            if (!ins.exec() || !h.commit()) {
                std::fprintf(stderr, "write failed: %s\n", qPrintable(ins.lastError().text()));
                return false;
            }
        }
        return true;
    }
    // Declared before ins so that it is destroyed after it: the statement is released while its
    // connection still exists.
    KivsDb db;
    QSqlQuery ins;
};

#ifdef KIVS_BENCH_HAVE_SQLITE3
struct PlainSide {
    // The statement goes first, since sqlite3_close refuses a connection that still has
    // unfinalized statements. Both calls accept null, so this also works after an open() that
    // stopped halfway.
    ~PlainSide()
    {
        sqlite3_finalize(ins);
        sqlite3_close(db);
    }
    bool open(const QString &path)
    {
        if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
            return false;
        sqlite3_busy_timeout(db, 15000);
        // The pragmas KivsDb::open sets, so both sides do the same work per commit (synchronous
        // NORMAL in particular: without it every commit of this side would wait for the disk).
        const char *pragmas = "PRAGMA foreign_keys = ON; PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL; "
                              "PRAGMA wal_autocheckpoint = 1000; PRAGMA journal_size_limit = 67108864; "
                              "PRAGMA busy_timeout = 15000; PRAGMA synchronous = NORMAL; PRAGMA mmap_size = 0";
        // The order matters: auto_vacuum has to be chosen before the first table exists, and the
        // insert can only be prepared once bench_row does. The first failure skips the rest.
        return sqlite3_exec(db, pragmas, nullptr, nullptr, nullptr) == SQLITE_OK
            && sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr) == SQLITE_OK
            && sqlite3_prepare_v2(db, "INSERT INTO bench_row(k, v) VALUES(?, ?)", -1, &ins, nullptr) == SQLITE_OK;
    }
    bool batch(int count)
    {
        for (int i = 0; i < count; ++i) {
            // Takes the write lock at once instead of at the insert. Should it fail, the loop
            // still notices: COMMIT returns an error when no transaction is open.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            // SQLITE_STATIC tells SQLite not to copy the text, which is fine for a literal that
            // outlives the statement; 3 is its length in bytes.
            sqlite3_bind_text(ins, 1, "key", 3, SQLITE_STATIC);
            sqlite3_bind_int(ins, 2, i);
            const int rc = sqlite3_step(ins);
            // Without the reset the next round's binds would be rejected as misuse. The result of
            // the step is kept in rc beforehand, because that is what decides success.
            sqlite3_reset(ins);
            if (rc != SQLITE_DONE || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                return false;
        }
        return true;
    }
    sqlite3 *db = nullptr;
    sqlite3_stmt *ins = nullptr;
};
#endif

// The statement is only planned and never run, which is why UPDATEs can stand in the table too.
// The name in index is looked for in the text of the plan.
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
    // The path names a new file, so init() has to create the service tables before the lookups can
    // be planned against them.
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
        // Binds a dummy 1 per question mark, as Qt refuses to execute with missing values;
        // "transfer unit claim", for example, gets three. A question mark inside a quoted literal
        // would be counted as well.
        for (int i = QByteArray(l.sql).count('?'); i > 0; --i)
            q.addBindValue(1);
        if (q.exec()) {
            // Column 3 of EXPLAIN QUERY PLAN holds the readable detail; a plan of several steps
            // gives several rows, joined here.
            while (q.next())
                plan += q.value(3).toString() + QStringLiteral("; ");
        } else {
            // The error takes the place of the plan, so a statement that no longer fits the schema
            // is listed as NO with its reason.
            plan = q.lastError().text();
        }
        const bool used = plan.contains(QLatin1String(l.index));
        // The loop carries on after a miss so that one run lists all the lookups that need
        // attention.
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

    const int rounds = 20;
    // The default 3000 gives 150 per round. The division rounds down and the minimum is 1, so 3010
    // also runs 3000 transactions and 5 runs 20.
    const int perRound = qMax(1, n / rounds);
    WrapperSide wrapper(dir.filePath(QStringLiteral("wrapped.db")));
    if (!wrapper.open())
        return 2;
    qint64 wrappedNs = 0;
#ifdef KIVS_BENCH_HAVE_SQLITE3
    PlainSide plain;
    if (!plain.open(dir.filePath(QStringLiteral("plain.db"))))
        return 2;
    qint64 plainNs = 0;
#endif
    QElapsedTimer t;
    for (int r = 0; r < rounds; ++r) {
        t.start();
        if (!wrapper.batch(perRound))
            return 2;
        wrappedNs += t.nsecsElapsed();
#ifdef KIVS_BENCH_HAVE_SQLITE3
        t.start();
        if (!plain.batch(perRound))
            return 2;
        plainNs += t.nsecsElapsed();
#endif
    }
    // Counts what was really run, which can differ from n. With 3000 transactions in 1.5e9 ns the
    // rate below is 2000 per second.
    const double total = double(rounds) * perRound;
    const double wrapped = total * 1e9 / double(qMax<qint64>(1, wrappedNs));
    std::printf("write transactions through KivsDb:   %10.0f /s\n", wrapped);
#ifdef KIVS_BENCH_HAVE_SQLITE3
    const double plainRate = total * 1e9 / double(qMax<qint64>(1, plainNs));
    std::printf("write transactions, plain C API:      %10.0f /s\n", plainRate);
    std::printf("ratio (goal at least 0.80):           %10.2f\n", wrapped / plainRate);
#else
    std::printf("plain SQLite C API not available in this build: no ratio\n");
#endif
    // The plans use a database of their own, apart from the timed ones. The exit code is 2 when
    // set-up or a write failed and 1 when this check fails; the ratio is only printed and does not
    // affect it.
    return checkPlans(dir.filePath(QStringLiteral("plans.db"))) ? 0 : 1;
}
