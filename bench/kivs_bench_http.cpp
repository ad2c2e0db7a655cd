// Requests per second of a bearer-protected route ("read-current-user") through the HTTP host, on
// the full schema with real sessions, printed beside two references from the same run:
//
// - "/health" on the same host, measured with the same wrk threads and connections;
// - a raw-SQLite harness: the statements one request of that route runs on its connection
//   (recorded from the route itself), replayed with the plain C API on open connections, prepared
//   once, by as many threads as the host has workers.
//
// It runs once with 10 and once with 10,000 users and sessions (each in a child process of its
// own, so each gets a fresh host) and prints the ratios, then the 10,000 / 10 ratio. wrk spreads
// the requests over every session with a small Lua script.
//
//   kivs_bench_http [seconds] [connections]
//   kivs_bench_http --users N [seconds] [connections]      (one size; what the children run)
//
// With KIVS_BENCH_SHOW_SQL set, each size also prints the statements it recorded (to stderr).
#include "base/kivs_security.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sqlite.h"
#include "db/kivs_db_thread.h"
#include "identity/kivs_auth.h"
#include "identity/kivs_request_gate.h"
#include "routes/kivs_drogon_route_tables.h"
#include "server/kivs_drogon_server.h"
#include "server/kivs_drogon_server_app.h"
#include "server/kivs_drogon_service_dispatch.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// Serves two purposes: it is appended to the base URL for wrk, and recordStatements compares it
// with the paths of the route table, so it must match the table's spelling exactly.
const char *const kRoute = "/api/v2/identity-session/sessions/read-current-user";
constexpr int kWrkThreads = 4;

// Owns the temporary directory with the database, the data root and the Lua script. The directory
// is deleted with this object, so it must outlive the server thread and the raw replay. tokens[i]
// is the plain session token of user i.
struct Setup {
    QTemporaryDir dir;
    KivsConfig config;
    QList<QByteArray> tokens;

    bool build(int users, QString *err)
    {
        config.nodeId = QStringLiteral("bench");
        config.tenant.mode = KivsTenantMode::Multi;
        config.dbPath = dir.filePath(QStringLiteral("db/kivs.db"));
        config.dataRoot = dir.filePath(QStringLiteral("data"));
        config.auth.sessionPepper = QByteArray("bench-session-pepper");
        config.auth.passwordPepper = QByteArray("bench-password-pepper");
        // SQLite creates a database file but not its parent directory, so "db" has to exist before
        // the open.
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        QDir().mkpath(config.dataRoot);
        KivsDb db(config);
        if (!db.open(err) || !db.init(err))
            return false;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QSqlDatabase h = db.db();
        QSqlQuery q(h);
        if (!q.exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at)"
                                   " VALUES(1,'corp-a','A',0,%1,%1)")
                        .arg(now))) {
            *err = q.lastError().text();
            return false;
        }
        // With 10,000 users the loop runs 20,000 inserts. One transaction spares a commit for each
        // of them.
        h.transaction();
        QSqlQuery ins(h);
        // The password columns get filler bytes, because the sessions are inserted directly and
        // this benchmark does no password login.
        ins.prepare(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, mobile, password_hash, salt,"
                                   " iterations, role, status, created_at, updated_at)"
                                   " VALUES('corp-a',1,?,?,x'00',x'00',1,'user',0,?,?)"));
        QSqlQuery sess(h);
        sess.prepare(QStringLiteral("INSERT INTO auth_session(session_id, user_id, tenant_id, corp_id, provider,"
                                    " token_hash, created_at, last_seen_at, expires_at, credential_version)"
                                    " VALUES(?,?,1,'corp-a','local',?,?,?,?,1)"));
        KivsAuth auth(config, h);
        for (int i = 0; i < users; ++i) {
            ins.addBindValue(QStringLiteral("user%1").arg(i));
            // The index is padded to eight digits, so user 42 gets 13800000042 and the numbers
            // stay distinct.
            ins.addBindValue(QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')));
            ins.addBindValue(now);
            ins.addBindValue(now);
            if (!ins.exec()) {
                *err = ins.lastError().text();
                return false;
            }
            // 48 random bytes become 64 base64url characters. The table receives the hash, while
            // the plain token is kept in memory for the Authorization headers.
            const QString token = base64Url(randomBytes(48));
            sess.addBindValue(base64Url(randomBytes(16)));
            // Ties the session to the user inserted just above, so it must be read before `ins`
            // runs again.
            sess.addBindValue(ins.lastInsertId());
            sess.addBindValue(auth.tokenHash(token));
            sess.addBindValue(now);
            sess.addBindValue(now);
            // Expiry lies a day ahead, far beyond a run of the default length.
            sess.addBindValue(now + 86400);
            if (!sess.exec()) {
                *err = sess.lastError().text();
                return false;
            }
            tokens.append(token.toUtf8());
        }
        return h.commit();
    }
};

// The statements one request of the route runs on its thread's connection, as SQLite ran them
// (bound values in place).
QStringList *g_recording = nullptr;

// Trace callback registered for SQLITE_TRACE_STMT alone, which is why the event type is ignored.
// The text is allocated by SQLite and must go back through sqlite3_free, which accepts null; a
// statement whose expansion yields null is left out of the recording.
int recordStatement(unsigned, void *, void *statement, void *)
{
    if (!g_recording)
        return 0;
    char *sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt *>(statement));
    if (sql)
        g_recording->append(QString::fromUtf8(sql));
    sqlite3_free(sql);
    return 0;
}

// Runs the route's work (the request gate, then its operation) on this thread, as a worker does.
bool runRouteOnce(const KivsConfig &config, const KivsRouteRow &row, const QByteArray &token, QString *err)
{
    // Declared first so that it is destroyed last: the connection placed in call.db comes from
    // this unit and is used until the operation returns.
    KivsThreadDbUnit unit(config);
    KivsRouteCall call(config);
    call.meta.path = QLatin1String(kRoute);
    call.meta.method = QStringLiteral("GET");
    call.meta.sourceIp = QStringLiteral("127.0.0.1");
    call.meta.authorization = QByteArray("Bearer ") + token;
    int status = 200;
    // Also fills call.user, which the operation receives through `call`, so the gate has to run
    // before it.
    if (!kivsAuthorizeRequest(config, call.meta, &call.user, err, &status))
        return false;
    call.db = unit.db(err);
    if (!call.db)
        return false;
    // The JSON answer is dropped. Success is judged by an empty error text, not by the status.
    row.target.json(call, err, &status);
    return err->isEmpty();
}

// Runs the route twice on the calling thread and traces the second run. Both runs must share one
// connection, since a trace belongs to the connection it was set on and a fresh one would show
// first-use work again.
bool recordStatements(const KivsConfig &config, const QByteArray &token, QStringList *out, QString *err)
{
    KivsRouteRow row;
    for (const KivsRouteRow &r : kivsIdentitySessionRoutes())
        if (QLatin1String(r.path) == QLatin1String(kRoute))
            row = r;
    // The first run fills the caches; the second is the steady state that is recorded.
    if (!runRouteOnce(config, row, token, err))
        return false;
    sqlite3 *handle = kivsSqliteHandle(kivsThreadDb(config, err)->db());
    QStringList recorded;
    // Points at a local list, so it is set before tracing starts and cleared after tracing stops;
    // the callback must not write to it once this function has returned.
    g_recording = &recorded;
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, &recordStatement, nullptr);
    const bool ok = runRouteOnce(config, row, token, err);
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    g_recording = nullptr;
    // Drops the connections used for recording before the host starts.
    kivsThreadDbCloseAll();
    *out = recorded;
    // An empty recording counts as failure: replaying no statements would measure an empty loop.
    return ok && !recorded.isEmpty();
}

// The recorded statements replayed by `threads` threads with the plain C API for `seconds`; the
// request rate.
double rawRate(const QString &path, const QStringList &statements, int threads, int seconds)
{
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    // One deadline shared by the threads and taken before they start, so opening and preparing use
    // up part of the same window that the rate is divided by.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // Captures by reference are valid because the threads are joined before this function
        // returns.
        pool.emplace_back([&] {
            sqlite3 *db = nullptr;
            if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK) {
                failed = true;
                return;
            }
            // Waits up to 15 seconds for a lock instead of ending the run at the first
            // SQLITE_BUSY.
            sqlite3_busy_timeout(db, 15000);
            // WAL mode is stored in the database file, but the other three settings belong to a
            // connection, so each thread has to apply them itself.
            sqlite3_exec(db,
                         "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                         " PRAGMA mmap_size = 0",
                         nullptr, nullptr, nullptr);
            std::vector<sqlite3_stmt *> prepared;
            for (const QString &sql : statements) {
                // Stays null when preparing fails. The null is still pushed, but `failed` then
                // keeps the replay loop from running, and sqlite3_finalize ignores null.
                sqlite3_stmt *s = nullptr;
                if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &s, nullptr) != SQLITE_OK) {
                    std::fprintf(stderr, "raw prepare failed: %s: %s\n", sqlite3_errmsg(db), qPrintable(sql));
                    failed = true;
                }
                prepared.push_back(s);
            }
            long local = 0;
            // The deadline is checked between passes, so a started request is finished and counted
            // whole.
            while (!failed && std::chrono::steady_clock::now() < until) {
                for (sqlite3_stmt *s : prepared) {
                    int rc;
                    // Steps to the end so SQLite produces each row; column values are not read.
                    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                    }
                    // A statement must be reset before its next pass. The values are already part
                    // of the SQL text, so nothing needs binding again.
                    sqlite3_reset(s);
                    if (rc != SQLITE_DONE)
                        failed = true;
                }
                // Counted per thread and added to the shared total once at the end, which keeps
                // the threads from contending over the atomic inside the loop.
                ++local;
            }
            done += local;
            for (sqlite3_stmt *s : prepared)
                sqlite3_finalize(s);
            sqlite3_close(db);
        });
    }
    for (auto &t : pool)
        t.join();
    // Four threads with 10,000 passes each in 5 seconds give 40,000 / 5 = 8,000 requests per
    // second. A failure in one thread voids the whole figure, and runOneSize treats 0 as an error.
    return failed ? 0 : double(done.load()) / seconds;
}

// Returns 0 when no usable figure came out, after printing wrk's own output to stderr.
double wrkRate(const QString &url, int seconds, int connections, const QString &script)
{
    QProcess wrk;
    // Merged so that wrk's error messages appear in the output printed on failure.
    wrk.setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{QStringLiteral("-t%1").arg(kWrkThreads), QStringLiteral("-c%1").arg(connections),
                     QStringLiteral("-d%1s").arg(seconds)};
    if (!script.isEmpty())
        args << QStringLiteral("-s") << script;
    wrk.start(QStringLiteral("wrk"), args << url);
    // Allows 30 seconds beyond the run itself: 35,000 ms for a 5 second run.
    wrk.waitForFinished(seconds * 1000 + 30000);
    const QString out = QString::fromLocal8Bit(wrk.readAll());
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Requests/sec:\\s+([0-9.]+)")).match(out);
    if (!m.hasMatch()) {
        std::fprintf(stderr, "wrk output:\n%s\n", qPrintable(out));
        return 0;
    }
    // wrk counts refused requests in its rate too, so one non-2xx answer discards the figure.
    if (out.contains(QLatin1String("Non-2xx"))) {
        std::fprintf(stderr, "%s answered non-2xx statuses:\n%s\n", qPrintable(url), qPrintable(out));
        return 0;
    }
    return m.captured(1).toDouble();
}

// A wrk script that sends every request with the next session's token.
QString writeTokenScript(const QString &path, const QList<QByteArray> &tokens)
{
    // An empty return makes wrkRate leave out the -s option.
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    f.write("local tokens = {\n");
    for (const QByteArray &t : tokens)
        f.write("\"" + t + "\",\n");
    // Lua arrays start at 1. With 10 tokens, n = 1 picks entry 2 and n = 10 wraps to entry 1. Each
    // wrk thread has its own Lua state and therefore its own n. A nil path keeps the one from the
    // URL.
    f.write("}\nlocal n = 0\n"
            "request = function()\n"
            "  n = n + 1\n"
            "  return wrk.format(\"GET\", nil, {[\"Authorization\"] = \"Bearer \" .. tokens[(n % #tokens) + 1]})\n"
            "end\n");
    return path;
}

// Measures one after the other: /health, the route, then raw SQLite. Returns 0 only if the three
// rates are above zero, which main checks through the child's exit code.
int runOneSize(int users, int seconds, int connections)
{
    Setup setup;
    QString err;
    if (!setup.build(users, &err)) {
        std::fprintf(stderr, "setup failed: %s\n", qPrintable(err));
        return 1;
    }
    QStringList statements;
    if (!recordStatements(setup.config, setup.tokens.first(), &statements, &err)) {
        std::fprintf(stderr, "recording the route's statements failed: %s\n", qPrintable(err));
        return 1;
    }
    if (qEnvironmentVariableIsSet("KIVS_BENCH_SHOW_SQL"))
        for (const QString &s : statements)
            std::fprintf(stderr, "SQL: %s\n", qPrintable(s));
    // Used for the host's workers and for the raw replay threads, so both sides have the same
    // parallelism.
    const int workers = kivsDrogonWorkerThreadCount();

    KivsDrogonApp &http = KivsDrogonApp::instance();
    KivsDrogonAppSettings settings;
    settings.ioThreads = kivsDrogonIoThreadCount();
    settings.workerThreads = workers;
    http.setSettings(settings);
    KivsDrogonListener web;
    web.host = QStringLiteral("127.0.0.1");
    // Port 0 lets the system choose a free port; boundPorts reports it once the host listens.
    web.port = 0;
    http.addListener(web);
    kivsDrogonRegisterRouteTable(setup.config, kivsHealthStaticErrorRoutes());
    kivsDrogonRegisterRouteTable(setup.config, kivsIdentitySessionRoutes());
    // run occupies its thread until quit is called, so it gets one of its own while this thread
    // drives wrk.
    std::thread server([&http] {
        QString runErr;
        if (!http.run(&runErr))
            std::fprintf(stderr, "server: %s\n", qPrintable(runErr));
    });
    QDeadlineTimer deadline(10000);
    while (http.boundPorts().isEmpty() && !deadline.hasExpired())
        QThread::msleep(5);
    if (http.boundPorts().isEmpty()) {
        http.quit();
        // Destroying a std::thread that is still joinable terminates the process, so even this
        // early exit has to join.
        server.join();
        return 1;
    }
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(http.boundPorts().first());
    const QString script = writeTokenScript(setup.dir.filePath(QStringLiteral("tokens.lua")), setup.tokens);

    const double health = wrkRate(base + QStringLiteral("/health"), seconds, connections, QString());
    const double routed = wrkRate(base + QLatin1String(kRoute), seconds, connections, script);
    // The host is stopped before the replay, so the two do not compete for processors or the
    // database.
    http.quit();
    server.join();
    const double raw = rawRate(setup.config.dbPath, statements, workers, seconds);

    std::printf("%d users and sessions; wrk -t%d -c%d; %d I/O threads, %d workers; %lld statements a request\n",
                users, kWrkThreads, connections, settings.ioThreads, workers, qint64(statements.size()));
    std::printf("  %-46s %10.0f /s\n", "protected route (read-current-user)", routed);
    std::printf("  %-46s %10.0f /s\n", "/health", health);
    std::printf("  %-46s %10.0f /s\n", "raw SQLite, the route's statements", raw);
    // For example, 30,000 against 100,000 requests per second prints 0.30; a zero reference prints
    // 0 instead of dividing.
    std::printf("  %-46s %10.2f (goal: at least 0.20)\n", "protected / health", health > 0 ? routed / health : 0);
    std::printf("  %-46s %10.2f (goal: at least 0.50)\n", "protected / raw SQLite", raw > 0 ? routed / raw : 0);
    // Read by main in the parent process, which takes the third space-separated field, so the
    // layout must stay in step with the parsing there.
    std::printf("RESULT %d %.1f\n", users, routed);
    return routed > 0 && health > 0 && raw > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    kivsSqliteProcessSetup();
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (QStandardPaths::findExecutable(QStringLiteral("wrk")).isEmpty()) {
        std::fprintf(stderr, "wrk is not installed\n");
        return 1;
    }
    if (args.value(0) == QLatin1String("--users")) {
        // toInt yields 0 for absent or non-numeric text, which is raised to 1 here.
        const int users = std::max(1, args.value(1).toInt());
        const int seconds = std::max(1, args.value(2, QStringLiteral("5")).toInt());
        const int connections = std::max(1, args.value(3, QStringLiteral("32")).toInt());
        return runOneSize(users, seconds, connections);
    }
    // Passed on as text; the child converts and clamps it.
    const QString seconds = args.value(0, QStringLiteral("5"));
    const QString connections = args.value(1, QStringLiteral("32"));
    QHash<int, double> rates;
    for (const int users : {10, 10000}) {
        QProcess child;
        // Errors go straight to the terminal, while standard output is captured so the RESULT line
        // can be taken out of it.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(app.applicationFilePath(),
                    {QStringLiteral("--users"), QString::number(users), seconds, connections});
        child.waitForFinished(-1);
        for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
            // "RESULT 10 41234.5" stores 41234.5 under 10. Other non-empty lines are passed
            // through to the user.
            if (line.startsWith("RESULT "))
                rates.insert(users, line.split(' ').value(2).toDouble());
            else if (!line.isEmpty())
                std::printf("%s\n", line.constData());
        }
        if (child.exitCode() != 0)
            return 1;
    }
    // Rates of 40,000 at 10 users and 36,000 at 10,000 print 0.90. An absent rate reads as 0, and
    // a zero small rate prints 0.
    const double small = rates.value(10), large = rates.value(10000);
    std::printf("protected route, 10000 / 10 users: %.2f (goal: at least 0.80)\n", small > 0 ? large / small : 0);
    return 0;
}
