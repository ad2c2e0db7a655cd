// The approval search as a client sees it: the started server, a tenant administrator's signed-in
// session and one kept-alive HTTP connection paging "/api/v2/approvals/approval-requests/search"
// through 10,000 requests of one tenant (each with two steps, two events and a note), with and
// without a keyword. Beside each figure, from the same run and the same database file:
//  - raw SQLite: the same count and page of ids, then the page's request, step and event rows read
//    with one plain statement each (no views built, no HTTP) — the floor of reading what a page
//    shows;
//  - the HTTP round trip alone: GET "/health" and the signed-in "read-current-user" route over the
//    same connection, printed once above the table; the last column is a page's figure over the
//    signed-in round trip.
// The requests are written straight into the server's database after it started; the server reads
// them through its own connections.
//
//     kivs_bench_approval_search [requests=10000] [repeats=20]
#include "db/kivs_db.h"
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <malloc.h>

namespace {

void check(bool ok, const char *what, const QString &err = {})
{
    if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", what, qPrintable(err));
        std::abort();
    }
}

void exec(QSqlDatabase db, const QString &sql, const QVariantList &binds = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant &v : binds)
        q.addBindValue(v);
    check(q.exec(), "statement", q.lastError().text() + QStringLiteral(" in ") + sql);
}

// `requests` requests of alice in the tenant; every third one decided, the others waiting on
// "appr" first and the administrators' role second.
void seed(QSqlDatabase h, qint64 tenant, const QString &corp, qint64 alice, qint64 appr, int requests)
{
    exec(h, QStringLiteral("BEGIN IMMEDIATE"));
    QSqlQuery request(h), step(h), event(h), note(h);
    request.prepare(QStringLiteral(
        "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, approval_scenario, target_type, "
        "target_id, requester_user_id, requester_username_snapshot, requester_name_snapshot, "
        "requester_organization_info_source, policy_snapshot_json, status, payload_json, created_at, updated_at) "
        "VALUES(?, ?, ?, 'doc.review', 'doc.review', 'doc', ?, ?, 'alice', 'Alice', 'snapshot', '{}', ?, ?, ?, ?)"));
    step.prepare(QStringLiteral(
        "INSERT INTO approval_step(request_id, level, actor_type, actor_ref, actor_user_id, actor_username_snapshot, "
        "actor_display_snapshot, actor_organization_info_source, status) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    event.prepare(QStringLiteral("INSERT INTO approval_event(request_id, event_type, actor_user_id, "
                                 "actor_username_snapshot, actor_organization_info_source, comment, created_at) "
                                 "VALUES(?, ?, ?, 'alice', 'snapshot', '', ?)"));
    note.prepare(QStringLiteral("INSERT INTO approval_material(corp_id, tenant_id, material_id, request_id, "
                                "approval_type, target_type, target_id, material_kind, text_value, created_by, "
                                "created_at, updated_at) VALUES(?, ?, ?, ?, 'doc.review', 'doc', ?, 'note', ?, "
                                "?, ?, ?)"));
    const auto run = [](QSqlQuery &q, const QVariantList &values, const char *what) {
        for (const QVariant &v : values)
            q.addBindValue(v);
        check(q.exec(), what, q.lastError().text());
    };
    for (int i = 0; i < requests; ++i) {
        const QString id = QStringLiteral("AR-%1").arg(i, 6, 10, QLatin1Char('0'));
        const QString target = QStringLiteral("doc-%1").arg(i);
        const bool decided = i % 3 == 0;
        const QJsonObject payload{{"title", QStringLiteral("report %1").arg(target)},
                                  {"approverUsernames", QJsonArray{"appr"}},
                                  {"summary", QStringLiteral("quarterly figures of department %1").arg(i % 50)}};
        run(request,
            {corp, tenant, id, target, alice, decided ? "approved" : "pending",
             QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)), 1000 + i, 1000 + i},
            "request");
        run(step, {id, 1, "user", "appr", appr, "appr", "appr", "snapshot", decided ? "approved" : "pending"}, "step");
        run(step,
            {id, 2, "role", "admin", QVariant(QMetaType(QMetaType::LongLong)), QVariant(), QVariant(), "not_retained",
             decided ? "approved" : "waiting"},
            "step");
        for (const char *type : {"submitted", decided ? "approved" : "commented"})
            run(event, {id, QLatin1String(type), alice, 1000 + i}, "event");
        run(note, {corp, tenant, QStringLiteral("N-%1").arg(i), id, target, "please check", alice, 1000 + i, 1000 + i},
            "note");
    }
    exec(h, QStringLiteral("COMMIT"));
}

// The raw reference of one page: count, ids, and the page's rows of the three tables; the count.
int rawPage(QSqlDatabase h, qint64 tenant, const QString &kw, int pageIdx, int pageRow)
{
    QString where = QStringLiteral("tenant_id=? AND status<>'canceled'");
    QVariantList binds{tenant};
    if (!kw.isEmpty()) {
        where += QStringLiteral(" AND (request_id LIKE ? OR target_id LIKE ? OR payload_json LIKE ? OR "
                                "requester_username_snapshot LIKE ? OR requester_name_snapshot LIKE ?)");
        for (int i = 0; i < 5; ++i)
            binds << QStringLiteral("%") + kw + QStringLiteral("%");
    }
    QSqlQuery count(h);
    count.prepare(QStringLiteral("SELECT COUNT(*) FROM approval_request WHERE ") + where);
    for (const QVariant &v : binds)
        count.addBindValue(v);
    check(count.exec() && count.next(), "raw count", count.lastError().text());
    const int total = count.value(0).toInt();
    QSqlQuery page(h);
    page.prepare(QStringLiteral("SELECT request_id FROM approval_request WHERE ") + where
                 + QStringLiteral(" ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?"));
    for (const QVariant &v : binds)
        page.addBindValue(v);
    page.addBindValue(pageRow);
    page.addBindValue(pageIdx * pageRow);
    check(page.exec(), "raw page", page.lastError().text());
    QJsonArray ids;
    while (page.next())
        ids.append(page.value(0).toString());
    const QString list = QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact));
    for (const char *sql : {"SELECT * FROM approval_request WHERE tenant_id=? AND request_id IN (SELECT value FROM json_each(?))",
                            "SELECT * FROM approval_step WHERE request_id IN (SELECT value FROM json_each(?)) ORDER BY request_id, level",
                            "SELECT * FROM approval_event WHERE request_id IN (SELECT value FROM json_each(?)) ORDER BY request_id, created_at"}) {
        QSqlQuery q(h);
        q.prepare(QLatin1String(sql));
        if (QLatin1String(sql).contains(QLatin1String("tenant_id=?")))
            q.addBindValue(tenant);
        q.addBindValue(list);
        check(q.exec(), "raw rows", q.lastError().text());
        while (q.next())
            q.value(1);
    }
    return total;
}

double msPer(int repeats, const std::function<void()> &run)
{
    run(); // warm the statement and page caches
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < repeats; ++i)
        run();
    return t.nsecsElapsed() / 1e6 / repeats;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Many statements here open and close a temporary b-tree (the "IN (SELECT value FROM
    // json_each(?))" lists, sorts). Once the launcher's threads run, glibc handing the freed page
    // cache back to the system at every close costs a TLB shootdown on every core, which is no part
    // of the database work the raw reference stands for. Freed memory stays in this process; the
    // server runs with its own defaults.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    const int requests = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 20;

    kivstest::ServerLauncher server;
    server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
    QString err;
    check(server.start(&err), "server start", err + server.output());
    kivstest::SessionFixture fx;
    check(fx.open(server.configPath(), &err), "database", err);
    const QString corp = QStringLiteral("corp-bench");
    const qint64 tenant = fx.addTenant(corp);
    const qint64 alice = fx.addUser(tenant, corp, QStringLiteral("alice"));
    const qint64 appr = fx.addUser(tenant, corp, QStringLiteral("appr"));
    const qint64 boss = fx.addUser(tenant, corp, QStringLiteral("boss"), QStringLiteral("admin"));
    QElapsedTimer fill;
    fill.start();
    seed(fx.db(), tenant, corp, alice, appr, requests);
    const QString token = fx.sessionFor(boss, &err);
    check(!token.isEmpty(), "session", err);
    std::printf("filled %d requests in %.1f s; %d runs per figure\n", requests, fill.elapsed() / 1000.0, repeats);

    kivstest::HttpClient client(server.host(), server.port());
    const QList<QPair<QByteArray, QByteArray>> headers{{"Authorization", "Bearer " + token.toUtf8()},
                                                       {"Content-Type", "application/json"}};
    const auto post = [&](const char *path, const QJsonObject &body) {
        const kivstest::HttpReply r =
            client.request("POST", path, headers, QJsonDocument(body).toJson(QJsonDocument::Compact));
        if (!r.ok || r.status != 200) // the body turned into text only on failure: it is not timed work
            check(false, path, QString::number(r.status) + " " + r.error + QString::fromUtf8(r.body));
        return kivstest::jsonOf(r).value("data").toObject();
    };

    // What the transport costs on its own, over the same connection.
    const int trips = std::max(200, repeats * 10);
    const double healthMs = msPer(trips, [&] { check(client.get("/health").status == 200, "health"); });
    const double tripMs = msPer(trips, [&] { post("/api/v2/identity-session/sessions/read-current-user", {}); });
    std::printf("round trip on this connection: GET /health %.3f ms | signed-in read-current-user %.3f ms\n", healthMs,
                tripMs);

    std::printf("%-28s %6s %6s %10s %12s %7s %12s\n", "page", "total", "rows", "HTTP ms", "raw SQLite ms", "ratio",
                "x round trip");
    struct Page {
        const char *name;
        QString kw;
        int pageIdx;
        int pageRow;
    };
    const Page pages[] = {
        {"first page of 25", QString(), 0, 25},
        {"page 200 of 25", QString(), 199, 25},
        {"first page of 500", QString(), 0, 500},
        {"keyword, first page of 25", QStringLiteral("doc-77"), 0, 25},
        {"keyword matching nothing", QStringLiteral("no-such-text"), 0, 25},
    };
    for (const Page &p : pages) {
        const QJsonObject body{{"pageIdx", p.pageIdx}, {"pageRow", p.pageRow}, {"kw", p.kw}};
        QJsonObject page;
        const double httpMs = msPer(repeats, [&] { page = post("/api/v2/approvals/approval-requests/search", body); });
        int total = 0;
        const double rawMs = msPer(repeats, [&] { total = rawPage(fx.db(), tenant, p.kw, p.pageIdx, p.pageRow); });
        // Both sides must have read the same rows for the figures to compare.
        check(page.value("total").toInt() == total, "same total",
              QStringLiteral("%1 over HTTP, %2 raw").arg(page.value("total").toInt()).arg(total));
        std::printf("%-28s %6d %6lld %10.2f %12.2f %7.1f %12.1f\n", p.name, total,
                    static_cast<long long>(page.value("rows").toArray().size()), httpMs, rawMs,
                    rawMs > 0 ? httpMs / rawMs : 0.0, tripMs > 0 ? httpMs / tripMs : 0.0);
    }
    server.stop();
    return 0;
}
