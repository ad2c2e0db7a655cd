// The task search (KivsTaskService::taskSearch) over 10,000 tasks of one tenant, each with two
// files, frozen security plans and waiting facts: the first page of the outbound list, a keyword
// search, and the inbound list (whose condition filters cancelled tasks by status). Beside each,
// the raw SQLite reference from the same run: the same statements (count, page, recipients,
// files, plans, facts, archive records) prepared and stepped through the SQLite C API with every
// column read, without building any JSON. The ratio is what the row objects, file pipelines and
// Qt's SQL layer cost on top of the database work. A page costs the same fixed number of queries
// whatever its size.
//
//     kivs_bench_task_search [tasks=10000] [pageRow=20] [rounds=30]
#include "antivirus/kivs_security_pipeline.h"
#include "kivs_bench_node.h"
#include "task/kivs_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>

#include <sqlite3.h>

#include <cstdio>
#include <functional>

namespace {

double millisPer(int rounds, const std::function<void()> &run)
{
    run(); // warm the statement cache and the pages
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < rounds; ++i)
        run();
    return double(t.nsecsElapsed()) / 1e6 / rounds;
}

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int tasks = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int pageRow = argc > 2 ? std::atoi(argv[2]) : 20;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 30;

    kivsbench::Node node;
    node.open();
    const qint64 tenant = node.addTenant();
    const qint64 alice = node.addUser(tenant, QStringLiteral("alice"));
    node.addUser(tenant, QStringLiteral("bob"));
    QSqlDatabase db = node.db();
    const KivsSecurityPipelineService pipeline(node.cfg, db);

    QElapsedTimer fill;
    fill.start();
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("BEGIN")), "begin");
    for (int i = 0; i < tasks; ++i) {
        const qint64 taskPk = kivsbench::insert(
            db,
            QStringLiteral("INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, "
                           "creator_user_id, src_user, dst_user, subject, stage, status, file_cnt, total_size, "
                           "created_at, updated_at, cancelled_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, 'alice', 'bob', ?, 'U', "
                           "?, 2, 2048, ?, ?, ?)"),
            {node.cfg.nodeId, node.cfg.nodeId, node.cfg.nodeId, node.cfg.tenant.corpId, tenant,
             QStringLiteral("TASK%1").arg(i, 8, 10, QLatin1Char('0')), QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0')),
             alice, QStringLiteral("report-%1").arg(i), i % 10 == 0 ? QStringLiteral("C") : QStringLiteral("W"),
             1700000000 + i, 1700000000 + i, i % 10 == 0 ? QVariant(1700000000 + i) : QVariant()});
        kivsbench::insert(db,
                          QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, "
                                         "dst_node, dst_type, display_text, ordinal, created_at) VALUES(?, ?, ?, ?, "
                                         "'bob', ?, 'user', 'bob', 0, 1)"),
                          {taskPk, node.cfg.tenant.corpId, tenant, QStringLiteral("TASK%1").arg(i, 8, 10, QLatin1Char('0')),
                           node.cfg.nodeId});
        for (int f = 0; f < 2; ++f) {
            const qint64 filePk = kivsbench::insert(
                db,
                QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                               "sha256_client, stage, status, created_at, updated_at) VALUES(?, ?, ?, 1024, 1024, 1, "
                               "X'00', ?, 'U', 'W', 1, 1)"),
                {taskPk, QStringLiteral("F%1").arg(f + 1, 6, 10, QLatin1Char('0')), QStringLiteral("f%1.bin").arg(f),
                 QString(64, QLatin1Char('a'))});
            QString err;
            kivsbench::check(pipeline.materializeFilePlan(taskPk, filePk, tenant, &err), "plan", err);
        }
    }
    kivsbench::check(QSqlQuery(db).exec(QStringLiteral("COMMIT")), "commit");
    std::printf("filled %d tasks (%d files) in %.1f s\n", tasks, 2 * tasks, fill.elapsed() / 1000.0);

    AuthUser user;
    user.userId = alice;
    user.tenantId = tenant;
    user.corpId = node.cfg.tenant.corpId;
    user.username = QStringLiteral("alice");
    AuthUser bob = user;
    bob.username = QStringLiteral("bob");
    const KivsTaskService service(node.cfg, db);

    sqlite3 *raw = nullptr;
    kivsbench::check(sqlite3_open_v2(qPrintable(node.cfg.dbPath), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK,
                     "sqlite open");
    const QByteArray nodeId = node.cfg.nodeId.toUtf8();
    // The raw page: the same statements as the search, with the page's ids bound as one JSON array.
    const auto rawPage = [&](const char *where, const std::function<int(sqlite3_stmt *, int)> &bindWhere) {
        stepAll(raw, QByteArray("SELECT COUNT(*) FROM task WHERE ").append(where).constData(),
                [&](sqlite3_stmt *st) { bindWhere(st, 1); });
        QByteArray ids = "[";
        sqlite3_stmt *page = nullptr;
        const QByteArray pageSql = QByteArray("SELECT id, task_id, display_no, created_at, updated_at, activated_at, "
                                              "finished_at, stage, status, src_user, src_node, dst_user, dst_node, "
                                              "dst_type, dst_address, subject, file_cnt, total_size, corp_id, "
                                              "approval_status, approval_payload_json, retry_count, error_code, "
                                              "storage_block_code FROM task WHERE ")
                                       .append(where)
                                       .append(" ORDER BY created_at DESC, id DESC LIMIT ? OFFSET 0");
        sqlite3_prepare_v2(raw, pageSql.constData(), -1, &page, nullptr);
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
                     "(SELECT value FROM json_each(?)) ORDER BY task_pk, ordinal, id", bindIds);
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
    };
    const auto bindText = [](sqlite3_stmt *st, int i, const QByteArray &t) {
        sqlite3_bind_text(st, i, t.constData(), t.size(), SQLITE_TRANSIENT);
    };
    const QByteArray outbound = "tenant_id=? AND COALESCE(NULLIF(dst_type, ''), 'user')<>'library' AND creator_user_id=? "
                                "AND src_node=? AND NOT EXISTS (SELECT 1 FROM task_user_visibility v WHERE "
                                "v.task_pk=task.id AND v.user_id=? AND v.side='sender' AND v.visible=0)";
    const auto bindOutbound = [&](sqlite3_stmt *st, int i) {
        sqlite3_bind_int64(st, i, tenant);
        sqlite3_bind_int64(st, i + 1, alice);
        bindText(st, i + 2, nodeId);
        sqlite3_bind_int64(st, i + 3, alice);
        return i + 4;
    };
    const QByteArray keyword = outbound + " AND (subject LIKE ? OR task_id LIKE ? OR display_no LIKE ?)";
    const auto bindKeyword = [&](sqlite3_stmt *st, int i) {
        i = bindOutbound(st, i);
        for (int k = 0; k < 3; ++k)
            bindText(st, i + k, "%report-77%");
        return i + 3;
    };
    const QByteArray inbound = "tenant_id=? AND COALESCE(NULLIF(dst_type, ''), 'user')<>'library' AND EXISTS (SELECT 1 "
                               "FROM task_recipient r WHERE r.task_pk=task.id AND +r.tenant_id=task.tenant_id AND "
                               "r.username=? AND r.dst_node=?) AND NOT EXISTS (SELECT 1 FROM task_user_visibility v "
                               "WHERE v.task_pk=task.id AND v.user_id=? AND v.side='receiver' AND v.visible=0) AND "
                               "(COALESCE(approval_status, '')='rejected' OR (status!='C' AND cancelled_at IS NULL))";
    const auto bindInbound = [&](sqlite3_stmt *st, int i) {
        sqlite3_bind_int64(st, i, tenant);
        bindText(st, i + 1, "bob");
        bindText(st, i + 2, nodeId);
        sqlite3_bind_int64(st, i + 3, alice);
        return i + 4;
    };

    struct Case {
        const char *name;
        bool outboundSide;
        QJsonObject body;
        QByteArray where;
        std::function<int(sqlite3_stmt *, int)> bind;
    } cases[] = {
        {"outbound, first page", true, {{"pageRow", pageRow}}, outbound, bindOutbound},
        {"outbound, keyword", true, {{"pageRow", pageRow}, {"kw", "report-77"}}, keyword, bindKeyword},
        {"inbound (status filter)", false, {{"pageRow", pageRow}}, inbound, bindInbound},
    };
    std::printf("%-26s %8s %6s %12s %12s %7s\n", "search", "total", "rows", "ms/page", "raw ms/page", "ratio");
    for (const Case &c : cases) {
        QJsonObject answer;
        const double ms = millisPer(rounds, [&] {
            QString err;
            int status = 0;
            answer = service.taskSearch(c.outboundSide ? user : bob, c.body, c.outboundSide, &err, &status);
            kivsbench::check(err.isEmpty(), "search", err);
        });
        const double rawMs = millisPer(rounds, [&] { rawPage(c.where.constData(), c.bind); });
        std::printf("%-26s %8lld %6lld %12.2f %12.2f %7.2f\n", c.name,
                    static_cast<long long>(answer.value("total").toInteger()),
                    static_cast<long long>(answer.value("rows").toArray().size()), ms, rawMs, rawMs / ms);
    }
    sqlite3_close(raw);
    return 0;
}
