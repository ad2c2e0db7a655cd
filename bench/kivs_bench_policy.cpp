// Cost of the checks behind every protected request.
//
// - The rate-limit check (KivsRateLimitService::allowRequestCount, one request limit per user) on
//   1 and on 8 threads, each thread on its own kept connection, with the counts written every
//   250 ms as the server writes them, beside a raw-SQLite harness doing the same work in the
//   database: per check one write transaction that reads the rule version and the user's bucket
//   and adds the request to it, with the plain C API on connections with the same pragmas,
//   statements prepared once. Prints both rates, their ratio and its goal (at least 0.7 on each),
//   and the 8-thread rate over the 1-thread rate and its goal (at least 3).
// - Access decisions over a tenant with 50 rules (none of which matches, so every decision walks
//   all of them): decisions per second on one thread.
//
//   kivs_bench_policy [seconds]
#include "db/kivs_db.h"
#include "db/kivs_db_sqlite.h"
#include "db/kivs_db_thread.h"
#include "policy/kivs_policy.h"
#include "policy/kivs_rate_limit.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

struct Fixture {
    QTemporaryDir dir;
    KivsConfig config;

    bool build(QString *err)
    {
        config.nodeId = QStringLiteral("bench");
        config.dataRoot = dir.path();
        config.dbPath = dir.filePath(QStringLiteral("bench.db"));
        config.tenant.corpId = QStringLiteral("corp-a");
        KivsDb db(config);
        if (!db.init(err))
            return false;
        QSqlQuery(db.db()).exec(QStringLiteral("INSERT OR IGNORE INTO tenant_corp(id, corp_id, name, status, created_at,"
                                               " updated_at) VALUES(1,'corp-a','A',0,0,0)"));
        QSqlQuery ins(db.db());
        ins.prepare(QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, subject_key,"
                                   " action_key, source_ip, timezone, schedule_json, effect, conditions_json, priority, created_at,"
                                   " updated_at) VALUES('corp-a',1,?,?,?,?,?,?,?,?,'deny',?,?,0,0)"));
        for (int i = 0; i < 50; ++i) {
            const int kind = i % 5;
            ins.addBindValue(QStringLiteral("P%1").arg(i, 3, 10, QLatin1Char('0')));
            ins.addBindValue(QStringLiteral("rule %1").arg(i));
            ins.addBindValue(kind == 0 ? QStringLiteral("all") : QStringLiteral("user"));
            ins.addBindValue(kind == 0 ? QString() : QStringLiteral("user%1*").arg(i));
            ins.addBindValue(kind == 1 ? QStringLiteral("file.*") : QStringLiteral("*"));
            ins.addBindValue(kind == 0 ? QStringLiteral("192.168.%1.*").arg(i) : QString());
            ins.addBindValue(kind == 2 ? QStringLiteral("Asia/Shanghai") : QStringLiteral("UTC"));
            ins.addBindValue(kind == 2 ? QStringLiteral("{\"days\":[1,2,3,4,5],\"start\":\"09:00\",\"end\":\"18:00\"}")
                                       : QStringLiteral("{}"));
            ins.addBindValue(kind == 3 ? QStringLiteral("{\"method\":[\"POST\",\"PUT\"],\"pathNotIn\":[\"/api/*\"]}")
                                       : QStringLiteral("{}"));
            ins.addBindValue(i);
            if (!ins.exec()) {
                *err = ins.lastError().text();
                return false;
            }
        }
        // A request limit per user, high enough never to refuse.
        QSqlQuery rl(db.db());
        if (!rl.exec(QStringLiteral(
                "INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, subject_type, subject_key,"
                " metric, limit_value, window_seconds, mode, created_at, updated_at)"
                " VALUES('corp-a',1,'RL','r','upload','all','','requests',1000000000,86400,'exclusive',0,0)"))) {
            *err = rl.lastError().text();
            return false;
        }
        return true;
    }
};

AuthUser userFor(int index)
{
    AuthUser user;
    user.userId = 100 + index;
    user.tenantId = 1;
    user.corpId = QStringLiteral("corp-a");
    user.username = QStringLiteral("worker%1").arg(index);
    return user;
}

// Runs `body(thread index)` on `threads` threads for `seconds`; calls per second.
double rate(int threads, int seconds, const std::function<bool(int)> &body)
{
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            long local = 0;
            while (!failed && std::chrono::steady_clock::now() < until) {
                if (!body(t))
                    failed = true;
                ++local;
            }
            done += local;
        });
    }
    for (auto &t : pool)
        t.join();
    return failed ? 0 : double(done.load()) / seconds;
}

// One raw connection per thread with the statements prepared.
struct RawConnection {
    sqlite3 *db = nullptr;
    std::vector<sqlite3_stmt *> statements;
    ~RawConnection()
    {
        for (sqlite3_stmt *s : statements)
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
    bool open(const QString &path, const QStringList &sql)
    {
        if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
            return false;
        sqlite3_busy_timeout(db, 15000);
        sqlite3_exec(db,
                     "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                     " PRAGMA mmap_size = 0; PRAGMA wal_autocheckpoint = 1000",
                     nullptr, nullptr, nullptr);
        for (const QString &text : sql) {
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, text.toUtf8().constData(), -1, &s, nullptr) != SQLITE_OK) {
                std::fprintf(stderr, "raw prepare failed: %s: %s\n", sqlite3_errmsg(db), qPrintable(text));
                return false;
            }
            statements.push_back(s);
        }
        return true;
    }
    bool run()
    {
        for (sqlite3_stmt *s : statements) {
            int rc;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            }
            sqlite3_reset(s);
            if (rc != SQLITE_DONE) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                return false;
            }
        }
        return true;
    }
};

// The statements of one check by the user of thread `index` counted in the database itself: the
// rule version the kept rules are checked against, then the user's bucket read and grown in one
// write transaction.
QStringList countInDatabase(int index)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 windowStart = now - now % 86400;
    const QString bucket = QStringLiteral("tenant_id=1 AND policy_id='RL' AND subject_bucket='user:worker%1'"
                                          " AND direction='upload' AND metric='requests'")
                               .arg(index);
    return {QStringLiteral("BEGIN IMMEDIATE"),
            QStringLiteral("SELECT version FROM rule_version WHERE id=1"),
            QStringLiteral("SELECT window_started_at, consumed, expires_at FROM rate_limit_bucket WHERE %1"
                           " AND expires_at>%2 ORDER BY expires_at DESC, id DESC LIMIT 1")
                .arg(bucket)
                .arg(now),
            QStringLiteral("INSERT INTO rate_limit_bucket(corp_id, tenant_id, policy_id, subject_bucket, direction,"
                           " metric, window_started_at, consumed, expires_at, updated_at) VALUES('corp-a',1,'RL',"
                           "'user:worker%1','upload','requests',%2,1,%3,strftime('%s','now')) ON CONFLICT(tenant_id,"
                           " policy_id, subject_bucket, direction, metric, window_started_at) DO UPDATE SET"
                           " consumed=consumed+excluded.consumed, expires_at=MAX(expires_at, excluded.expires_at),"
                           " updated_at=excluded.updated_at")
                .arg(index)
                .arg(windowStart)
                .arg(windowStart + 86400),
            QStringLiteral("COMMIT")};
}

// Writes the limiter's counts every 250 ms on a thread of its own while it lives, as the server does.
class CountWriter {
public:
    explicit CountWriter(const KivsConfig &config)
        : m_thread([this, &config] {
            std::unique_lock lock(m_mutex);
            while (!m_stop) {
                m_wake.wait_for(lock, std::chrono::milliseconds(250));
                lock.unlock();
                QString err;
                if (!kivsRateLimitFlush(config, &err))
                    std::fprintf(stderr, "count write failed: %s\n", qPrintable(err));
                lock.lock();
            }
            kivsThreadDbCloseAll();
        })
    {
    }
    ~CountWriter()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace

int main(int argc, char **argv)
{
    kivsSqliteProcessSetup();
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    Fixture f;
    QString err;
    if (!f.build(&err)) {
        std::fprintf(stderr, "setup failed: %s\n", qPrintable(err));
        return 1;
    }
    const KivsConfig &config = f.config;

    std::printf("rate-limit check (one request limit per user), %d s a figure\n", seconds);
    std::printf("  %-8s %14s %14s %8s\n", "threads", "checks/s", "raw SQLite/s", "ratio");
    double oneThread = 0;
    double eightThreads = 0;
    std::vector<AuthUser> users;
    for (int t = 0; t < 8; ++t)
        users.push_back(userFor(t));
    const QString upload = QStringLiteral("upload");
    for (const int threads : {1, 8}) {
        double checks = 0;
        {
            CountWriter writer(config);
            checks = rate(threads, seconds, [&](int t) {
                QString checkErr;
                KivsDb *db = kivsThreadDb(config, &checkErr);
                return db && KivsRateLimitService(config, db->db()).allowRequestCount(users[t], upload, &checkErr);
            });
        }
        std::vector<std::unique_ptr<RawConnection>> raw(threads);
        for (int t = 0; t < threads; ++t) {
            raw[t] = std::make_unique<RawConnection>();
            if (!raw[t]->open(config.dbPath, countInDatabase(t)))
                return 1;
        }
        const double plain = rate(threads, seconds, [&](int t) { return raw[t]->run(); });
        raw.clear();
        std::printf("  %-8d %14.0f %14.0f %8.2f (goal: at least 0.70 on %s)\n", threads, checks, plain,
                    plain > 0 ? checks / plain : 0, threads == 1 ? "one thread" : "eight threads");
        (threads == 1 ? oneThread : eightThreads) = checks;
    }
    std::printf("  8 threads / 1 thread: %.2f (goal: at least 3)\n", oneThread > 0 ? eightThreads / oneThread : 0);

    const QJsonObject context{{QStringLiteral("userId"), QStringLiteral("7")},
                              {QStringLiteral("username"), QStringLiteral("alice")},
                              {QStringLiteral("action"), QStringLiteral("api.read")},
                              {QStringLiteral("sourceIp"), QStringLiteral("10.1.2.3")},
                              {QStringLiteral("method"), QStringLiteral("GET")},
                              {QStringLiteral("path"), QStringLiteral("/api/v2/x")}};
    const double decisions = rate(1, seconds, [&](int) {
        QString decisionErr;
        KivsDb *db = kivsThreadDb(config, &decisionErr);
        QJsonObject decision;
        return db && KivsPolicyService(config, db->db()).evaluateAccess(1, context, &decision, &decisionErr);
    });
    std::printf("access decisions over 50 rules, one thread: %.0f /s\n", decisions);
    kivsThreadDbCloseAll();
    return oneThread > 0 && eightThreads > 0 && decisions > 0 ? 0 : 1;
}
