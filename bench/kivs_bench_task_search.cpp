// The task search as a client sees it: the started server, signed-in sessions and one kept-alive
// HTTP connection searching the tasks of a tenant, each task with two files, frozen security plans
// and waiting facts: the first page of the sender's outbound list
// ("/api/v2/transfers/outbound-transfers/search"), a keyword search of it, and the recipient's
// inbound list ("/api/v2/transfers/inbound-transfers/search", whose condition filters cancelled
// tasks by status). Two tenants on the same server, one with 10 tasks and one with 10,000 (or the
// sizes given), so the figure shows what a page costs per row and how it grows with the table.
// Beside each figure, from the same run and the same database file, timed in alternating slices
// so that a change in the machine's speed weighs on both alike:
//  - raw SQLite: the same statements (count, page, recipients, files, plans, facts, archive records)
//    prepared and stepped through the SQLite C API with every column read, without building any
//    JSON; the ratio is what the row objects, file pipelines, Qt's SQL layer, the session check
//    and HTTP cost on top of the database work, and its goal is at most 3;
//  - the HTTP round trip alone: GET "/health" and the signed-in "read-current-user" route over the
//    same connection, printed once above the table; the last column is a page's figure over the
//    signed-in round trip.
// The answer is read off the connection in the timed loop but parsed once, outside it: the
// client's JSON parser is no part of the server's work. The tasks are written straight into the
// server's database before it starts. A page costs the same fixed number of queries whatever its
// size.
//
//     kivs_bench_task_search [sizes=10,10000] [pageRow=20] [rounds=30]
#include "antivirus/kivs_security_pipeline.h"
#include "kivs_bench_node.h"
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <vector>

namespace {

using kivsbench::millisPer;

// Steps a statement to its end, reading every column of every row.
qint64 stepAll(sqlite3 *db, const char *sql, const std::function<void(sqlite3_stmt *)> &bind)
{
    sqlite3_stmt *st = nullptr;
    kivsbench::check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, "prepare",
                     QString::fromUtf8(sqlite3_errmsg(db)));
    bind(st);
    qint64 cells = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            if (sqlite3_column_type(st, c) == SQLITE_TEXT)
                cells += sqlite3_column_bytes(st, c);
            else
                cells += sqlite3_column_int64(st, c);
        }
    }
    sqlite3_finalize(st);
    return cells;
}

constexpr double kGoal = 3.0; // HTTP page over the raw SQLite statements of the same page

// A tenant of the run: its size and its two users (alice sends to bob).
struct Tenant {
    int tasks = 0;
    QString corp;
    qint64 id = 0;
    qint64 alice = 0;
    qint64 bob = 0;
    QString aliceToken;
    QString bobToken;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Many statements here open and close a temporary b-tree (the "IN (SELECT value FROM
    // json_each(?))" lists, sorts). Once the launcher's threads run, glibc handing the freed page
    // cache back to the system at every close costs a TLB shootdown on every core, which is no part
    // of the database work the raw reference stands for (here it tripled the fill). Freed memory
    // stays in this process; the server runs with its own defaults.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    std::vector<int> sizes;
    for (const QString &n : QString::fromLatin1(argc > 1 ? argv[1] : "10,10000").split(QLatin1Char(',')))
        sizes.push_back(std::max(1, n.toInt()));
    const int pageRow = argc > 2 ? std::atoi(argv[2]) : 20;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 30;

    kivstest::ServerLauncher server;
    server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
    QString err;
    // The database is created and filled before the server starts, so that the fill does not
    // compete with the server's own connections.
    QString initOutput;
    kivsbench::check(server.writeConfig(&err), "configuration", err);
    kivsbench::check(server.runOnce({QStringLiteral("--config"), server.configPath(), QStringLiteral("--init-db")},
                                    &initOutput) == 0,
                     "init-db", initOutput);
    kivstest::SessionFixture fx;
    kivsbench::check(fx.open(server.configPath(), &err), "database", err);
    const KivsConfig &cfg = fx.config();
    QSqlDatabase db = fx.db();
    const KivsSecurityPipelineService pipeline(cfg, db);

    // Per tenant, tasks alice is uploading to bob on this node; every tenth one cancelled.
    std::vector<Tenant> tenants;
    for (const int tasks : sizes) {
        Tenant t;
        t.tasks = tasks;
        t.corp = QStringLiteral("corp-%1").arg(tasks);
        t.id = fx.addTenant(t.corp);
        t.alice = fx.addUser(t.id, t.corp, QStringLiteral("alice"));
        t.bob = fx.addUser(t.id, t.corp, QStringLiteral("bob"));
        QElapsedTimer fill;
        fill.start();
        kivsbench::check(QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE")), "begin");
        for (int i = 0; i < tasks; ++i) {
            const QString taskId = QStringLiteral("TASK%1").arg(i, 8, 10, QLatin1Char('0'));
            const qint64 taskPk = kivsbench::insert(
                db,
                QStringLiteral("INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, "
                               "display_no, creator_user_id, src_user, dst_user, subject, stage, status, file_cnt, "
                               "total_size, created_at, updated_at, cancelled_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, "
                               "'alice', 'bob', ?, 'U', ?, 2, 2048, ?, ?, ?)"),
                {cfg.nodeId, cfg.nodeId, cfg.nodeId, t.corp, t.id, taskId,
                 QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0')), t.alice, QStringLiteral("report-%1").arg(i),
                 i % 10 == 0 ? QStringLiteral("C") : QStringLiteral("W"), 1700000000 + i, 1700000000 + i,
                 i % 10 == 0 ? QVariant(1700000000 + i) : QVariant()});
            kivsbench::insert(db,
                              QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, "
                                             "username, dst_node, dst_type, display_text, ordinal, created_at) "
                                             "VALUES(?, ?, ?, ?, 'bob', ?, 'user', 'bob', 0, 1)"),
                              {taskPk, t.corp, t.id, taskId, cfg.nodeId});
            for (int f = 0; f < 2; ++f) {
                const qint64 filePk = kivsbench::insert(
                    db,
                    QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                   "chunk_bitmap, sha256_client, stage, status, created_at, updated_at) VALUES(?, ?, "
                                   "?, 1024, 1024, 1, X'00', ?, 'U', 'W', 1, 1)"),
                    {taskPk, QStringLiteral("F%1").arg(f + 1, 6, 10, QLatin1Char('0')), QStringLiteral("f%1.bin").arg(f),
                     QString(64, QLatin1Char('a'))});
                kivsbench::check(pipeline.materializeFilePlan(taskPk, filePk, t.id, &err), "plan", err);
            }
        }
        kivsbench::check(QSqlQuery(db).exec(QStringLiteral("COMMIT")), "commit");
        std::printf("filled %d tasks (%d files) in %.1f s\n", tasks, 2 * tasks, fill.elapsed() / 1000.0);
        tenants.push_back(t);
    }
    std::printf("%d rounds per figure\n", rounds);
    kivsbench::check(server.start(&err), "server start", err + server.output());
    for (Tenant &t : tenants) {
        t.aliceToken = fx.sessionFor(t.alice, &err);
        kivsbench::check(!t.aliceToken.isEmpty(), "alice's session", err);
        t.bobToken = fx.sessionFor(t.bob, &err);
        kivsbench::check(!t.bobToken.isEmpty(), "bob's session", err);
    }

    kivstest::HttpClient client(server.host(), server.port());
    // The answer is checked for its status in the timed loop and parsed only when asked for.
    const auto send = [&](const QString &token, const char *path, const QJsonObject &body) {
        const kivstest::HttpReply r =
            client.request("POST", path, {{"Authorization", "Bearer " + token.toUtf8()}, {"Content-Type", "application/json"}},
                           QJsonDocument(body).toJson(QJsonDocument::Compact));
        if (!r.ok || r.status != 200) // the body turned into text only on failure: it is not timed work
            kivsbench::check(false, path, QString::number(r.status) + " " + r.error + QString::fromUtf8(r.body));
        return r;
    };
    const auto post = [&](const QString &token, const char *path, const QJsonObject &body) {
        return kivstest::jsonOf(send(token, path, body)).value("data").toObject();
    };

    // What the transport costs on its own, over the same connection.
    const int trips = std::max(200, rounds * 10);
    const double healthMs = millisPer(trips, [&] { kivsbench::check(client.get("/health").status == 200, "health"); });
    const double tripMs =
        millisPer(trips, [&] { send(tenants.front().aliceToken, "/api/v2/identity-session/sessions/read-current-user", {}); });
    std::printf("round trip on this connection: GET /health %.3f ms | signed-in read-current-user %.3f ms\n", healthMs,
                tripMs);

    sqlite3 *raw = nullptr;
    kivsbench::check(sqlite3_open_v2(qPrintable(server.dbPath()), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
                     "sqlite open");
    const QByteArray nodeId = cfg.nodeId.toUtf8();
    // The raw page: the search's statements, with the page's ids bound as one JSON array; the count.
    const Tenant *current = nullptr; // the tenant the raw statements bind
    const auto rawPage = [&](const char *where, const std::function<int(sqlite3_stmt *, int)> &bindWhere) {
        qint64 total = 0;
        {
            sqlite3_stmt *count = nullptr;
            kivsbench::check(sqlite3_prepare_v2(raw, QByteArray("SELECT COUNT(*) FROM task WHERE ").append(where).constData(),
                                                -1, &count, nullptr) == SQLITE_OK,
                             "prepare count", QString::fromUtf8(sqlite3_errmsg(raw)));
            bindWhere(count, 1);
            if (sqlite3_step(count) == SQLITE_ROW)
                total = sqlite3_column_int64(count, 0);
            sqlite3_finalize(count);
        }
        QByteArray ids = "[";
        sqlite3_stmt *page = nullptr;
        const QByteArray pageSql = QByteArray("SELECT id, task_id, display_no, created_at, updated_at, activated_at, "
                                              "finished_at, stage, status, src_user, src_node, dst_user, dst_node, "
                                              "dst_type, dst_address, subject, file_cnt, total_size, corp_id, "
                                              "approval_status, approval_request_id, approval_level, filing_id, "
                                              "approval_payload_json, retry_count, next_retry_at, error_code, "
                                              "storage_block_code, storage_block_volume_role, storage_required_bytes, "
                                              "storage_available_bytes, storage_first_blocked_at, "
                                              "storage_last_checked_at, storage_next_retry_at, "
                                              "storage_wait_deadline_at, storage_wait_attempt FROM task WHERE ")
                                       .append(where)
                                       .append(" ORDER BY created_at DESC, id DESC LIMIT ? OFFSET 0");
        kivsbench::check(sqlite3_prepare_v2(raw, pageSql.constData(), -1, &page, nullptr) == SQLITE_OK, "prepare page",
                         QString::fromUtf8(sqlite3_errmsg(raw)));
        const int next = bindWhere(page, 1);
        sqlite3_bind_int(page, next, pageRow);
        while (sqlite3_step(page) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(page); ++c)
                sqlite3_column_text(page, c);
            if (ids.size() > 1)
                ids += ',';
            ids += QByteArray::number(sqlite3_column_int64(page, 0));
        }
        sqlite3_finalize(page);
        ids += ']';
        const auto bindIds = [&](sqlite3_stmt *st) { sqlite3_bind_text(st, 1, ids.constData(), ids.size(), SQLITE_STATIC); };
        stepAll(raw, "SELECT task_pk, username, dst_node, dst_type, dst_address, display_text, department_snapshot, "
                     "title_snapshot, organization_info_source, ordinal FROM task_recipient WHERE task_pk IN "
                     "(SELECT value FROM json_each(?)) AND tenant_id=? ORDER BY task_pk, ordinal, id",
                [&](sqlite3_stmt *st) {
                    bindIds(st);
                    sqlite3_bind_int64(st, 2, current->id);
                });
        stepAll(raw, "SELECT task_pk, last_error_code FROM xfer_diagnostic WHERE task_pk IN (SELECT value FROM "
                     "json_each(?)) AND file_pk IS NULL ORDER BY task_pk, updated_at DESC, id DESC", bindIds);
        QByteArray fileIds = "[";
        sqlite3_stmt *files = nullptr;
        sqlite3_prepare_v2(raw,
                           "SELECT f.id, f.task_pk, f.file_id, f.name, f.size, f.chunk_size, f.chunk_cnt, f.chunk_fin_cnt, "
                           "f.stage, f.status, f.sha256_server, f.sha256_client, c.provider, c.cipher_rel_path, "
                           "f.hash_scheme, f.manifest_state, f.expires_at FROM task_file f LEFT JOIN task_file_crypto c "
                           "ON c.file_pk=f.id WHERE f.task_pk IN (SELECT value FROM json_each(?)) ORDER BY f.task_pk, f.id",
                           -1, &files, nullptr);
        bindIds(files);
        while (sqlite3_step(files) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(files); ++c)
                sqlite3_column_text(files, c);
            if (fileIds.size() > 1)
                fileIds += ',';
            fileIds += QByteArray::number(sqlite3_column_int64(files, 0));
        }
        sqlite3_finalize(files);
        fileIds += ']';
        const auto bindFiles = [&](sqlite3_stmt *st) {
            sqlite3_bind_text(st, 1, fileIds.constData(), fileIds.size(), SQLITE_STATIC);
        };
        const auto bindBoth = [&](sqlite3_stmt *st) {
            sqlite3_bind_text(st, 1, ids.constData(), ids.size(), SQLITE_STATIC);
            sqlite3_bind_text(st, 2, fileIds.constData(), fileIds.size(), SQLITE_STATIC);
        };
        stepAll(raw, "SELECT t.id, p.file_id FROM task t JOIN file_outbound_policy p ON p.tenant_id=t.tenant_id AND "
                     "p.task_id=t.task_id WHERE t.id IN (SELECT value FROM json_each(?))", bindIds);
        stepAll(raw, "SELECT p.file_pk, p.plan_version, p.configuration_epoch, s.step_key, s.ordinal, s.applicable, "
                     "s.dependencies_json, s.stage_configuration_json FROM file_security_processing_plan p JOIN "
                     "file_security_processing_plan_stage s ON s.plan_pk=p.id WHERE p.task_pk IN (SELECT value FROM "
                     "json_each(?1)) AND p.file_pk IN (SELECT value FROM json_each(?2)) ORDER BY p.file_pk, s.ordinal, "
                     "s.id", bindBoth);
        stepAll(raw, "SELECT file_pk, step_key, status, reason_code, details_json, provider, started_at, finished_at, "
                     "updated_at, message FROM task_security_processing WHERE task_pk IN (SELECT value FROM "
                     "json_each(?1)) AND file_pk IN (SELECT value FROM json_each(?2)) ORDER BY file_pk, step_key, "
                     "updated_at DESC, id DESC", bindBoth);
        stepAll(raw, "SELECT file_pk, status FROM file_archive_record WHERE file_pk IN (SELECT value FROM json_each(?)) "
                     "ORDER BY file_pk, updated_at DESC, id DESC", bindFiles);
        return total;
    };
    const auto bindText = [](sqlite3_stmt *st, int i, const QByteArray &t) {
        sqlite3_bind_text(st, i, t.constData(), t.size(), SQLITE_TRANSIENT);
    };
    const QByteArray outbound = "tenant_id=? AND COALESCE(NULLIF(dst_type, ''), 'user')<>'library' AND creator_user_id=? "
                                "AND src_node=? AND NOT EXISTS (SELECT 1 FROM task_user_visibility v WHERE "
                                "v.task_pk=task.id AND v.user_id=? AND v.side='sender' AND v.visible=0)";
    const auto bindOutbound = [&](sqlite3_stmt *st, int i) {
        sqlite3_bind_int64(st, i, current->id);
        sqlite3_bind_int64(st, i + 1, current->alice);
        bindText(st, i + 2, nodeId);
        sqlite3_bind_int64(st, i + 3, current->alice);
        return i + 4;
    };
    // The sender's keyword tests: the task's own columns and its recipients.
    const QByteArray keyword = outbound
        + " AND (subject LIKE ? OR task_id LIKE ? OR display_no LIKE ? OR dst_user LIKE ? OR "
          "COALESCE(dst_address, '') LIKE ? OR (dst_user || '@' || COALESCE(dst_node, '')) LIKE ? OR EXISTS (SELECT 1 "
          "FROM task_recipient r WHERE r.task_pk=task.id AND (r.username LIKE ? OR COALESCE(r.display_text, '') LIKE ? "
          "OR COALESCE(r.dst_address, '') LIKE ? OR (r.username || '@' || COALESCE(r.dst_node, '')) LIKE ?)))";
    const auto bindKeyword = [&](sqlite3_stmt *st, int i) {
        i = bindOutbound(st, i);
        for (int k = 0; k < 10; ++k)
            bindText(st, i + k, "%report-7%");
        return i + 10;
    };
    const QByteArray inbound = "tenant_id=? AND COALESCE(NULLIF(dst_type, ''), 'user')<>'library' AND EXISTS (SELECT 1 "
                               "FROM task_recipient r WHERE r.task_pk=task.id AND +r.tenant_id=task.tenant_id AND "
                               "r.username=? AND r.dst_node=?) AND NOT EXISTS (SELECT 1 FROM task_user_visibility v "
                               "WHERE v.task_pk=task.id AND v.user_id=? AND v.side='receiver' AND v.visible=0) AND "
                               "(COALESCE(approval_status, '')='rejected' OR (status!='C' AND cancelled_at IS NULL))";
    const auto bindInbound = [&](sqlite3_stmt *st, int i) {
        sqlite3_bind_int64(st, i, current->id);
        bindText(st, i + 1, "bob");
        bindText(st, i + 2, nodeId);
        sqlite3_bind_int64(st, i + 3, current->bob);
        return i + 4;
    };

    struct Case {
        const char *name;
        const char *route;
        bool outbound;
        QJsonObject body;
        QByteArray where;
        std::function<int(sqlite3_stmt *, int)> bind;
    } cases[] = {
        {"outbound, first page", "/api/v2/transfers/outbound-transfers/search", true, {{"pageRow", pageRow}}, outbound,
         bindOutbound},
        {"outbound, keyword", "/api/v2/transfers/outbound-transfers/search", true,
         {{"pageRow", pageRow}, {"kw", "report-7"}}, keyword, bindKeyword},
        {"inbound (status filter)", "/api/v2/transfers/inbound-transfers/search", false, {{"pageRow", pageRow}},
         inbound, bindInbound},
    };
    std::printf("%7s %-24s %7s %5s %9s %9s %7s %6s %12s\n", "tasks", "search", "total", "rows", "HTTP ms", "raw ms",
                "ratio", "goal", "x round trip");
    for (const Tenant &t : tenants) {
        current = &t;
        for (const Case &c : cases) {
            const QString &token = c.outbound ? t.aliceToken : t.bobToken;
            qint64 total = 0;
            const auto [ms, rawMs] = kivsbench::millisPerInterleaved(
                rounds, [&] { send(token, c.route, c.body); }, [&] { total = rawPage(c.where.constData(), c.bind); });
            const QJsonObject answer = post(token, c.route, c.body);
            // Both sides must have read the same tasks for the figures to compare.
            kivsbench::check(answer.value("total").toInteger() == total, "same total",
                             QStringLiteral("%1 over HTTP, %2 raw").arg(answer.value("total").toInteger()).arg(total));
            const double ratio = rawMs > 0 ? ms / rawMs : 0.0;
            std::printf("%7d %-24s %7lld %5lld %9.2f %9.2f %7.1f %6s %12.1f %s\n", t.tasks, c.name,
                        static_cast<long long>(total), static_cast<long long>(answer.value("rows").toArray().size()), ms,
                        rawMs, ratio, "<= 3", tripMs > 0 ? ms / tripMs : 0.0, ratio <= kGoal ? "met" : "MISSED");
        }
    }
    sqlite3_close(raw);
    server.stop();
    return 0;
}
