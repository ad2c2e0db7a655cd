// The administrators' operation-log search as an administrator's screen asks it: the started
// server, a tenant administrator's signed-in session and one kept-alive HTTP connection posting
// "/api/v2/audit-reporting/operation-logs/search" over a tenant of 100,000 tasks (or the size
// given), each task with one file, two security stages and one task event, every tenth with an
// audit event: a page of 500 rows with files and full-chain timelines, and the same search
// narrowed by a file digest. The data is written straight into the server's database after it
// started, and each search's rounds are timed once every server worker has run it
// (SignedInClient::warmWorkers). Each round's answer must be 200 with the raw total and a full page of rows (checked
// after the timing, so the client's JSON parser is no part of the figure). Beside each figure,
// from the same run and the same database file:
//  - raw SQLite: the same statements (count, page, files, the nine timeline sources for the page's
//    tasks) prepared and stepped through the SQLite C API with every column read, without building
//    any JSON; the ratio is what the row objects, the timelines, Qt's SQL layer, the request gate
//    and HTTP cost on top of the database work, and its goal is at most 3;
//  - for the digest search, the query plan of its count statement, and the former digest test
//    (LOWER() of both digest columns in a correlated EXISTS probed per task row) timed raw, which
//    the digest indexes replace.
// A page costs a fixed number of statements whatever its size; the former search issued a file
// list and up to nine timeline queries per row (about 5,000 for a page of 500).
//
//     kivs_bench_operation_log [tasks=100000] [pageRow=500] [rounds=5]
#include "kivs_bench_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>

namespace {

using kivsbench::millisPer;

// Prepares, binds and steps a statement to its end, reading every column; the rows it gave.
qint64 stepAll(sqlite3 *db, const char *sql, const std::function<void(sqlite3_stmt *)> &bind,
               const std::function<void(sqlite3_stmt *)> &row = {})
{
    sqlite3_stmt *st = nullptr;
    kivsbench::check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK, "prepare",
                     QString::fromUtf8(sqlite3_errmsg(db)));
    bind(st);
    qint64 rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++rows;
        for (int c = 0; c < sqlite3_column_count(st); ++c)
            sqlite3_column_text(st, c);
        if (row)
            row(st);
    }
    sqlite3_finalize(st);
    return rows;
}

constexpr double kGoal = 3.0;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int tasks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    const int pageRow = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 500) : 500;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

    kivsbench::StartedServer server;
    server.start();
    kivstest::SessionFixture &fx = server.fx;
    QSqlDatabase db = fx.db();
    const QString corp = QString::fromLatin1(kivsbench::StartedServer::kCorp);
    const qint64 tenant = server.addTenant();
    const qint64 adminId = fx.addUser(tenant, corp, QStringLiteral("admin"), QStringLiteral("admin"));
    QElapsedTimer fill;
    fill.start();
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE")), "begin");
    {
        QSqlQuery task(db), file(db), stage(db), event(db), audit(db);
        task.prepare(QStringLiteral(
            "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, creator_user_id, "
            "src_user, dst_user, subject, stage, status, file_cnt, total_size, created_at, updated_at, finished_at) "
            "VALUES('bench', 'bench', 'bench', 'corp', ?, ?, ?, ?, 'alice', 'bob', ?, 'U', 'F', 1, 1024, ?, ?, ?)"));
        file.prepare(QStringLiteral(
            "INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, chunk_bitmap, "
            "sha256_client, sha256_server, stage, status, created_at, updated_at, finished_at) VALUES(?, ?, ?, 1024, "
            "1024, 1, 1, X'01', ?, ?, 'U', 'F', ?, ?, ?)"));
        stage.prepare(QStringLiteral("INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, "
                                     "started_at, finished_at, updated_at) VALUES(?, ?, ?, 'done', 'bench', ?, ?, ?)"));
        event.prepare(QStringLiteral("INSERT INTO task_event(task_pk, tenant_id, task_id, event_type, to_state, "
                                     "created_at) VALUES(?, ?, ?, 'task.finished', 'F', ?)"));
        audit.prepare(QStringLiteral("INSERT INTO audit_event(corp_id, tenant_id, task_id, event_type, event_category, "
                                     "severity, sensitivity_level, username, created_at) VALUES('corp', ?, ?, "
                                     "'file.download', 'transfer', 'info', 'normal', 'bob', ?)"));
        for (int i = 0; i < tasks; ++i) {
            const qint64 at = 1700000000 + i;
            const QString taskId = QStringLiteral("TASK%1").arg(i, 8, 10, QLatin1Char('0'));
            for (const QVariant &v : QVariantList{tenant, taskId, QString::number(i), adminId,
                                                  QStringLiteral("report-%1").arg(i), at, at, at + 60})
                task.addBindValue(v);
            kivsbench::check(task.exec(), "task", task.lastError().text());
            const qint64 taskPk = task.lastInsertId().toLongLong();
            // Distinct digests, so a digest finds one task.
            const QString digest = QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0'));
            for (const QVariant &v : QVariantList{taskPk, QStringLiteral("F000001"), QStringLiteral("report.bin"), digest,
                                                  digest, at, at, at + 10})
                file.addBindValue(v);
            kivsbench::check(file.exec(), "file", file.lastError().text());
            const qint64 filePk = file.lastInsertId().toLongLong();
            for (const char *step : {"hash", "virus"}) {
                for (const QVariant &v : QVariantList{taskPk, filePk, QLatin1String(step), at + 11, at + 12, at + 12})
                    stage.addBindValue(v);
                kivsbench::check(stage.exec(), "stage", stage.lastError().text());
            }
            for (const QVariant &v : QVariantList{taskPk, tenant, taskId, at + 60})
                event.addBindValue(v);
            kivsbench::check(event.exec(), "event", event.lastError().text());
            if (i % 10 == 0) {
                for (const QVariant &v : QVariantList{tenant, taskId, at + 70})
                    audit.addBindValue(v);
                kivsbench::check(audit.exec(), "audit", audit.lastError().text());
            }
        }
    }
    server.markAuditEventsEvaluated();
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("COMMIT")), "commit");
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("ANALYZE")), "analyze");
    std::printf("filled %d tasks (files, stages, events) in %.1f s; page %d rows, at least %d rounds per figure\n", tasks,
                fill.elapsed() / 1000.0, pageRow, rounds);

    const QByteArray route = "/api/v2/audit-reporting/operation-logs/search";
    kivsbench::SignedInClient client(server, fx.sessionFor(adminId));
    const auto search = [&](const QJsonObject &body) { return client.post(route, body); };

    sqlite3 *raw = nullptr;
    kivsbench::check(sqlite3_open_v2(qPrintable(server.launcher.dbPath()), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
                     "sqlite open");
    const QByteArray digest = QStringLiteral("%1").arg(tasks / 2, 64, 16, QLatin1Char('0')).toLatin1();
    const char *digestTest = "t.id IN (SELECT task_pk FROM task_file WHERE sha256_client=? UNION SELECT task_pk FROM "
                             "task_file WHERE sha256_server=?)";
    // The raw page: count, page, then the page's files and its nine timeline sources.
    const auto rawPage = [&](bool byDigest) {
        const QByteArray where = QByteArray("t.tenant_id=?") + (byDigest ? QByteArray(" AND ") + digestTest : QByteArray());
        const auto bindWhere = [&](sqlite3_stmt *st) {
            sqlite3_bind_int64(st, 1, tenant);
            if (byDigest) {
                sqlite3_bind_text(st, 2, digest.constData(), digest.size(), SQLITE_STATIC);
                sqlite3_bind_text(st, 3, digest.constData(), digest.size(), SQLITE_STATIC);
            }
        };
        qint64 total = 0;
        stepAll(raw, QByteArray("SELECT COUNT(*) FROM task t WHERE " + where).constData(), bindWhere,
                [&](sqlite3_stmt *st) { total = sqlite3_column_int64(st, 0); });
        QByteArray ids = "[", taskIds = "[";
        const int next = byDigest ? 4 : 2;
        stepAll(raw,
                QByteArray("SELECT t.id, t.task_id, t.display_no, t.created_at, t.stage, t.status, t.src_user, t.dst_user, "
                           "t.subject, t.file_cnt, t.total_size, t.src_node, t.dst_node, t.corp_id, "
                           "COALESCE(NULLIF(t.dst_type, ''), 'user'), COALESCE(t.dst_address, '') FROM task t WHERE "
                           + where + " ORDER BY t.created_at DESC, t.id DESC LIMIT ? OFFSET 0")
                    .constData(),
                [&](sqlite3_stmt *st) {
                    bindWhere(st);
                    sqlite3_bind_int(st, next, pageRow);
                },
                [&](sqlite3_stmt *st) {
                    if (ids.size() > 1) {
                        ids += ',';
                        taskIds += ',';
                    }
                    ids += QByteArray::number(sqlite3_column_int64(st, 0));
                    taskIds += '"' + QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(st, 1))) + '"';
                });
        ids += ']';
        taskIds += ']';
        const auto bindIds = [&](sqlite3_stmt *st) { sqlite3_bind_text(st, 1, ids.constData(), ids.size(), SQLITE_STATIC); };
        const auto bindIdsMax = [&](sqlite3_stmt *st) {
            bindIds(st);
            sqlite3_bind_int64(st, 2, std::numeric_limits<qint64>::max());
        };
        const auto bindTenantTasks = [&](sqlite3_stmt *st) {
            sqlite3_bind_int64(st, 1, tenant);
            sqlite3_bind_text(st, 2, taskIds.constData(), taskIds.size(), SQLITE_STATIC);
            sqlite3_bind_int64(st, 3, std::numeric_limits<qint64>::max());
        };
        stepAll(raw, "SELECT task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, status, "
                     "COALESCE(sha256_client, ''), COALESCE(sha256_server, '') FROM task_file WHERE task_pk IN (SELECT "
                     "value FROM json_each(?)) ORDER BY task_pk, id", bindIds);
        stepAll(raw, "SELECT id, created_at, COALESCE(updated_at, 0), COALESCE(finished_at, 0), stage, status, "
                     "COALESCE(subject, ''), file_cnt, total_size, COALESCE(src_user, ''), COALESCE(src_node, ''), "
                     "COALESCE(dst_user, ''), COALESCE(dst_node, ''), COALESCE(approval_request_id, '') FROM task "
                     "WHERE id IN (SELECT value FROM json_each(?)) AND tenant_id=?",
                [&](sqlite3_stmt *st) {
                    bindIds(st);
                    sqlite3_bind_int64(st, 2, tenant);
                });
        stepAll(raw, "SELECT task_pk, file_id, name, size, status, COALESCE(finished_at, updated_at, 0), "
                     "chunk_fin_cnt, chunk_cnt FROM task_file WHERE task_pk IN (SELECT value FROM json_each(?)) "
                     "AND id<=? ORDER BY task_pk, id", bindIdsMax);
        stepAll(raw, "SELECT task_pk, step_key, COUNT(*), SUM(CASE WHEN status='done' THEN 1 ELSE 0 END), "
                     "SUM(CASE WHEN status='failed' THEN 1 ELSE 0 END), SUM(CASE WHEN status='active' THEN 1 ELSE 0 "
                     "END), MIN(COALESCE(started_at, updated_at, 0)), MAX(COALESCE(finished_at, updated_at, 0)), "
                     "COALESCE(GROUP_CONCAT(DISTINCT provider), ''), COALESCE(GROUP_CONCAT(DISTINCT reason_code), '') "
                     "FROM task_security_processing WHERE task_pk IN (SELECT value FROM json_each(?)) AND id<=? "
                     "GROUP BY task_pk, step_key", bindIdsMax);
        stepAll(raw, "SELECT task_id, event_type, COALESCE(file_id, ''), COALESCE(reason_code, ''), "
                     "COALESCE(message, ''), COALESCE(to_state, ''), created_at FROM task_event WHERE tenant_id=? "
                     "AND task_id IN (SELECT value FROM json_each(?)) AND id<=? ORDER BY task_id, created_at, id",
                bindTenantTasks);
        stepAll(raw, "SELECT task_id, file_id, file_name, status, COALESCE(error_code, ''), "
                     "COALESCE(trigger_reason, ''), updated_at, COALESCE(archived_at, 0) FROM file_archive_record "
                     "WHERE tenant_id=? AND task_id IN (SELECT value FROM json_each(?)) AND id<=? ORDER BY task_id, "
                     "updated_at, id", bindTenantTasks);
        stepAll(raw, "SELECT task_id, event_type, severity, COALESCE(username, ''), COALESCE(source_ip, ''), "
                     "COALESCE(file_id, ''), COALESCE(status, ''), COALESCE(error_code, ''), created_at FROM "
                     "audit_event WHERE tenant_id=? AND task_id IN (SELECT value FROM json_each(?)) AND id<=? "
                     "ORDER BY task_id, created_at, id", bindTenantTasks);
        return total;
    };

    std::printf("%-26s %7s %5s %9s %9s %7s %6s\n", "search", "total", "rows", "HTTP ms", "raw ms", "ratio", "goal");
    struct Case {
        const char *name;
        QJsonObject body;
        bool byDigest;
    } cases[] = {
        {"first page", {{"pageRow", pageRow}}, false},
        {"by file digest", {{"pageRow", pageRow}, {"hash", QString::fromLatin1(digest)}}, true},
    };
    for (const Case &c : cases) {
        client.warmWorkers(route, c.body);
        kivsbench::KeptAnswers answers;
        qint64 total = 0;
        // An answer of under a millisecond is timed over enough rounds to fill about a third of a
        // second: a request that finds the server's threads asleep pays their wake-up (about
        // 0.3 ms on a virtual machine), and five rounds would measure little else.
        QElapsedTimer probe;
        probe.start();
        answers.add(search(c.body));
        const int caseRounds = std::clamp(int(300e6 / std::max<qint64>(1, probe.nsecsElapsed())), rounds, 2000);
        const auto [ms, rawMs] = kivsbench::millisPerInterleaved(
            caseRounds, [&] { answers.add(search(c.body)); }, [&] { total = rawPage(c.byDigest); });
        QJsonObject answer;
        for (const QByteArray &a : answers.all()) {
            answer = kivsbench::dataOf(a);
            kivsbench::check(answer.value("total").toInteger() == total
                                 && answer.value("rows").toArray().size() == std::min<qint64>(total, pageRow),
                             "same total and a full page",
                             QStringLiteral("%1 rows of %2 by the server, %3 raw")
                                 .arg(answer.value("rows").toArray().size())
                                 .arg(answer.value("total").toInteger())
                                 .arg(total));
        }
        const double ratio = rawMs > 0 ? ms / rawMs : 0.0;
        std::printf("%-26s %7lld %5lld %9.2f %9.2f %7.1f %6s %s\n", c.name, static_cast<long long>(total),
                    static_cast<long long>(answer.value("rows").toArray().size()), ms, rawMs, ratio, "<= 3",
                    ratio <= kGoal ? "met" : "MISSED");
    }

    // The digest count's plan, and the former per-row digest test timed on the same data.
    std::printf("\nplan of the digest count:\n");
    stepAll(raw, QByteArray("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM task t WHERE t.tenant_id=? AND ").append(digestTest).constData(),
            [&](sqlite3_stmt *st) { sqlite3_bind_int64(st, 1, tenant); },
            [&](sqlite3_stmt *st) { std::printf("  %s\n", reinterpret_cast<const char *>(sqlite3_column_text(st, 3))); });
    const char *former = "SELECT COUNT(*) FROM task t WHERE t.tenant_id=? AND EXISTS (SELECT 1 FROM task_file tf WHERE "
                         "tf.task_pk=t.id AND (LOWER(tf.sha256_client)=? OR LOWER(COALESCE(tf.sha256_server, ''))=?))";
    const auto bindFormer = [&](sqlite3_stmt *st) {
        sqlite3_bind_int64(st, 1, tenant);
        sqlite3_bind_text(st, 2, digest.constData(), digest.size(), SQLITE_STATIC);
        sqlite3_bind_text(st, 3, digest.constData(), digest.size(), SQLITE_STATIC);
    };
    const double formerMs = millisPer(rounds, [&] { stepAll(raw, former, bindFormer); });
    const double indexedMs = millisPer(rounds, [&] {
        stepAll(raw, QByteArray("SELECT COUNT(*) FROM task t WHERE t.tenant_id=? AND ").append(digestTest).constData(),
                bindFormer);
    });
    std::printf("digest count raw: indexed %.3f ms, former LOWER() EXISTS %.2f ms (%.0fx)\n", indexedMs, formerMs,
                indexedMs > 0 ? formerMs / indexedMs : 0.0);
    sqlite3_close(raw);
    return 0;
}
