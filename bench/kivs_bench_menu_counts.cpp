// Menu badge counts: one badge read posted to "/api/v2/notifications/menu-counts/read" on the
// started server with an administrator's signed-in session on one kept-alive HTTP connection, in
// a tenant of 100,000 tasks (or the count given) spread over 100 users, each task with a file and
// a recipient on this node, one in fifty failed, plus approval requests with their steps, alerts
// behind audit events and tasks waiting for storage. The data is written straight into the
// server's database after it started, and the rounds are timed once every server worker has run
// the read (SignedInClient::warmWorkers). Clients poll this read, so its figure is reads per second;
// each round's answer must be 200 with the expected totals (checked after the timing, so the
// client's JSON parser is no part of the figure). Beside it, from the same run and database file:
//  - raw SQLite: the very statements one warm read runs, each prepared once on a read-only
//    connection and stepped to the end per round; the ratio is what the service, Qt's SQL layer,
//    the JSON answer, the request gate and HTTP cost on top of the database work, and its goal is
//    at most 1.5. The server's connection cannot be traced from here, so the statements (with
//    their values) are learnt from the trace of the same read run through
//    KivsNotificationService::notificationCounts on the benchmark's own connection to the file,
//    for the same user, once warm; that read's answer is also the one every round must match.
//    The server's reads and the raw reads are timed in alternating slices of the rounds.
// Without the indexes of the menus (a task's recipients by user and node, a request's steps by
// status, a tenant's alerts by audit event) the "receive", "review" and "audit-alerts" probes
// scan instead of seeking.
//
//     kivs_bench_menu_counts [tasks=100000] [rounds=200]
#include "kivs_bench_server.h"
#include "org/kivs_notification.h"

#include <QCoreApplication>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {


constexpr double kGoal = 1.5;
constexpr int kUsers = 100;

void exec(QSqlQuery &q, const QVariantList &binds, const char *what)
{
    for (const QVariant &v : binds)
        q.addBindValue(v);
    kivsbench::check(q.exec(), what, q.lastError().text());
}

// Every statement the connection starts, with its values in place.
int traceStatement(unsigned type, void *context, void *statement, void *)
{
    if (type == SQLITE_TRACE_STMT) {
        char *sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt *>(statement));
        if (sql)
            static_cast<std::vector<QByteArray> *>(context)->emplace_back(sql);
        sqlite3_free(sql);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int tasks = argc > 1 ? std::max(kUsers, std::atoi(argv[1])) : 100000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

    kivsbench::StartedServer server;
    server.launcher.config().insert("nodeId", "bench"); // the node the tasks and recipients name
    server.start();
    kivstest::SessionFixture &fx = server.fx;
    QSqlDatabase db = fx.db();
    const QString corp = QString::fromLatin1(kivsbench::StartedServer::kCorp);
    const qint64 tenant = server.addTenant();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE")), "begin");
    QList<qint64> users;
    for (int u = 0; u < kUsers; ++u)
        users << fx.addUser(tenant, corp, QStringLiteral("user%1").arg(u, 3, 10, QLatin1Char('0')));
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("UPDATE app_user SET role='admin' WHERE username='user000'")),
                     "admin");
    {
        QSqlQuery task(db), file(db), recipient(db);
        task.prepare(QStringLiteral(
            "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, src_user, dst_user, "
            "creator_user_id, dst_type, stage, status, approval_status, finished_at, storage_block_code, "
            "storage_first_blocked_at, total_size, created_at, updated_at) VALUES('bench', 'bench', 'bench', 'corp', ?, "
            "?, ?, ?, ?, 'user', 'done', ?, ?, ?, ?, ?, 10, ?, ?)"));
        file.prepare(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                    "chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at) VALUES(?, "
                                    "'F000001', 'a.txt', 10, 1024, 1, 1, x'01', 'done', ?, 1, 1)"));
        recipient.prepare(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, "
                                         "dst_node, created_at) VALUES(?, 'corp', ?, ?, ?, 'bench', 1)"));
        for (int i = 0; i < tasks; ++i) {
            const QString taskId = QStringLiteral("T%1").arg(i, 8, 10, QLatin1Char('0'));
            const int creator = i % kUsers;
            const int to = (i + 1) % kUsers;
            const bool failed = i % 50 == 10;
            const bool waiting = i % 500 == 0;
            const qint64 at = now - 86400 + i % 86400;
            exec(task,
                 {tenant, taskId, QStringLiteral("user%1").arg(creator, 3, 10, QLatin1Char('0')),
                  QStringLiteral("user%1").arg(to, 3, 10, QLatin1Char('0')), users.at(creator),
                  failed ? "E" : (waiting ? "W" : "F"), i % 7 == 0 ? "pending" : "approved",
                  failed || waiting ? QVariant() : QVariant(at),
                  waiting ? QVariant("target_storage_space_insufficient") : QVariant(),
                  waiting ? QVariant(at) : QVariant(), at, at},
                 "task");
            const qint64 pk = task.lastInsertId().toLongLong();
            exec(file, {pk, failed ? "E" : "F"}, "file");
            exec(recipient, {pk, tenant, taskId, QStringLiteral("user%1").arg(to, 3, 10, QLatin1Char('0'))}, "recipient");
        }
    }
    {
        QSqlQuery request(db), step(db), event(db), alert(db);
        request.prepare(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, "
                                       "requester_user_id, status, created_at, updated_at) VALUES('corp', ?, ?, "
                                       "'task.send', ?, ?, ?, ?)"));
        step.prepare(QStringLiteral("INSERT INTO approval_step(request_id, level, actor_type, actor_ref, actor_user_id, "
                                    "status, decided_by) VALUES(?, 1, ?, ?, ?, ?, ?)"));
        for (int r = 0; r < tasks / 20; ++r) {
            const QString requestId = QStringLiteral("R%1").arg(r, 8, 10, QLatin1Char('0'));
            const bool open = r % 3 == 0;
            exec(request, {tenant, requestId, users.at(r % kUsers), open ? "pending" : "approved", now - r, now - r},
                 "request");
            exec(step,
                 {requestId, r % 2 ? "user" : "role", r % 2 ? "" : "auditor", users.at((r + 3) % kUsers),
                  open ? "pending" : "approved", open ? QVariant() : QVariant(users.at((r + 3) % kUsers))},
                 "step");
        }
        event.prepare(QStringLiteral("INSERT INTO audit_event(tenant_id, corp_id, event_type, created_at) VALUES(?, "
                                     "'corp', 'user.operation', ?)"));
        alert.prepare(QStringLiteral("INSERT INTO audit_alert_event(alert_id, corp_id, tenant_id, rule_key, "
                                     "first_seen_at, last_seen_at, cooldown_until, created_at, updated_at, "
                                     "last_audit_event_id) VALUES(?, 'corp', ?, 'repeated_operation', 1, 1, 1, 1, 1, ?)"));
        for (int a = 0; a < 1000; ++a) {
            exec(event, {tenant, now - a}, "audit event");
            exec(alert, {QStringLiteral("A%1").arg(a), tenant, event.lastInsertId()}, "alert");
        }
    }
    server.markAuditEventsEvaluated();
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("COMMIT")), "commit");
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("ANALYZE")), "analyze");
    std::printf("filled %d tasks (a file and a recipient each) over %d users, %d approval requests, 1000 alerts; "
                "%d rounds\n",
                tasks, kUsers, tasks / 20, rounds);

    // The statements of one warm read, learnt from the same read on this connection.
    AuthUser admin;
    admin.userId = users.at(0);
    admin.tenantId = tenant;
    admin.corpId = corp;
    admin.username = QStringLiteral("user000");
    admin.role = QStringLiteral("admin");
    KivsNotificationService service(fx.config(), db);
    QJsonObject expected;
    const auto sideRead = [&] {
        QString err;
        int status = 200;
        expected = service.notificationCounts(admin, QJsonObject(), &err, &status);
        kivsbench::check(err.isEmpty() && status == 200, "notificationCounts", err);
    };
    sideRead();
    sqlite3 *handle = *static_cast<sqlite3 *const *>(db.driver()->handle().data());
    std::vector<QByteArray> statements;
    sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, traceStatement, &statements);
    sideRead();
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);

    const QByteArray route = "/api/v2/notifications/menu-counts/read";
    kivsbench::SignedInClient client(server, fx.sessionFor(users.at(0)));
    client.warmWorkers(route, QJsonObject());
    sqlite3 *raw = nullptr;
    kivsbench::check(sqlite3_open_v2(qPrintable(server.launcher.dbPath()), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
                     "sqlite open");
    std::vector<sqlite3_stmt *> prepared;
    for (const QByteArray &sql : statements) {
        sqlite3_stmt *st = nullptr;
        kivsbench::check(sqlite3_prepare_v2(raw, sql.constData(), -1, &st, nullptr) == SQLITE_OK, "prepare",
                         QString::fromUtf8(sqlite3_errmsg(raw)));
        prepared.push_back(st);
    }
    // The server's reads and the raw reads take turns in slices, so a change in the machine's
    // speed during the run weighs on both figures alike.
    QList<QByteArray> answers;
    const auto [ms, rawMs] = kivsbench::millisPerInterleaved(
        rounds, [&] { answers << client.post(route, QJsonObject()); },
        [&] {
            for (sqlite3_stmt *st : prepared) {
                while (sqlite3_step(st) == SQLITE_ROW) {
                    for (int c = 0; c < sqlite3_column_count(st); ++c)
                        sqlite3_column_text(st, c);
                }
                sqlite3_reset(st);
            }
        });
    QJsonObject answer;
    for (const QByteArray &a : std::as_const(answers)) {
        answer = kivsbench::dataOf(a);
        for (const char *key : {"total", "storageBlockTotal"})
            kivsbench::check(answer.value(key).toInteger() == expected.value(key).toInteger(), key,
                             QStringLiteral("%1 by the server, %2 by the service read")
                                 .arg(answer.value(key).toInteger())
                                 .arg(expected.value(key).toInteger()));
    }
    for (sqlite3_stmt *st : prepared)
        sqlite3_finalize(st);
    sqlite3_close(raw);

    const double ratio = ms / rawMs;
    std::printf("badge read: total %lld, storage waits %lld, %zu statements per read\n",
                static_cast<long long>(answer.value("total").toInteger()),
                static_cast<long long>(answer.value("storageBlockTotal").toInteger()), statements.size());
    std::printf("server   : %8.3f ms per read  %8.0f reads/s (over HTTP)\n", ms, 1000.0 / ms);
    std::printf("raw SQLite: %8.3f ms per read  %8.0f reads/s (same statements, prepared once)\n", rawMs, 1000.0 / rawMs);
    std::printf("ratio server/raw: %.2f (goal <= %.1f) %s\n", ratio, kGoal, ratio <= kGoal ? "OK" : "OVER");
    return 0;
}
