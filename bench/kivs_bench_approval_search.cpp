// The approval search (KivsApprovalService::approvalSrh) over 10,000 requests of one tenant, each
// with two steps, two events and a note, paged as an administrator with and without a keyword.
// Beside each figure, from the same run and the same database:
//  - raw SQLite: the same count and page of ids, then the page's request, step and event rows read
//    with one plain statement each (no views built) — the floor of reading what a page shows;
//  - one view per row: the same page built by calling requestRow once per id, as a search that
//    reads each row on its own would.
// Usage: kivs_bench_approval_search [requests=10000] [repeats=20]
#include "approval/kivs_approval.h"
#include "db/kivs_db.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

void check(bool ok, const char *what, const QString &err)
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

void seed(QSqlDatabase h, int requests)
{
    exec(h, QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                           "VALUES(1, 'corp', 'A', 0, 0, 0)"));
    for (const char *name : {"alice", "appr", "boss"})
        exec(h, QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, updated_at) "
                               "VALUES('corp', 1, ?, ?, 0, 0, 0)"),
             {QLatin1String(name), QLatin1String(qstrcmp(name, "boss") == 0 ? "admin" : "user")});
    exec(h, QStringLiteral("BEGIN IMMEDIATE"));
    QSqlQuery request(h), step(h), event(h), note(h);
    request.prepare(QStringLiteral(
        "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, approval_scenario, target_type, "
        "target_id, requester_user_id, requester_username_snapshot, requester_name_snapshot, "
        "requester_organization_info_source, policy_snapshot_json, status, payload_json, created_at, updated_at) "
        "VALUES('corp', 1, ?, 'doc.review', 'doc.review', 'doc', ?, 1, 'alice', 'Alice', 'snapshot', '{}', ?, ?, ?, ?)"));
    step.prepare(QStringLiteral(
        "INSERT INTO approval_step(request_id, level, actor_type, actor_ref, actor_user_id, actor_username_snapshot, "
        "actor_display_snapshot, actor_organization_info_source, status) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    event.prepare(QStringLiteral("INSERT INTO approval_event(request_id, event_type, actor_user_id, "
                                 "actor_username_snapshot, actor_organization_info_source, comment, created_at) "
                                 "VALUES(?, ?, 1, 'alice', 'snapshot', '', ?)"));
    note.prepare(QStringLiteral("INSERT INTO approval_material(corp_id, tenant_id, material_id, request_id, "
                                "approval_type, target_type, target_id, material_kind, text_value, created_by, "
                                "created_at, updated_at) VALUES('corp', 1, ?, ?, 'doc.review', 'doc', ?, 'note', ?, "
                                "1, ?, ?)"));
    for (int i = 0; i < requests; ++i) {
        const QString id = QStringLiteral("AR-%1").arg(i, 6, 10, QLatin1Char('0'));
        const QString target = QStringLiteral("doc-%1").arg(i);
        const bool decided = i % 3 == 0;
        const QJsonObject payload{{"title", QStringLiteral("report %1").arg(target)},
                                  {"approverUsernames", QJsonArray{"appr"}},
                                  {"summary", QStringLiteral("quarterly figures of department %1").arg(i % 50)}};
        for (const QVariant &v : QVariantList{id, target, decided ? "approved" : "pending",
                                             QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)),
                                             1000 + i, 1000 + i})
            request.addBindValue(v);
        check(request.exec(), "request", request.lastError().text());
        const QVariantList first{id, 1, "user", "appr", 2, "appr", "appr", "snapshot", decided ? "approved" : "pending"};
        const QVariantList second{id, 2, "role", "admin", QVariant(QMetaType(QMetaType::LongLong)), QVariant(),
                                  QVariant(), "not_retained", decided ? "approved" : "waiting"};
        for (const QVariantList &values : {first, second}) {
            for (const QVariant &v : values)
                step.addBindValue(v);
            check(step.exec(), "step", step.lastError().text());
        }
        for (const char *type : {"submitted", decided ? "approved" : "commented"}) {
            event.addBindValue(id);
            event.addBindValue(QLatin1String(type));
            event.addBindValue(1000 + i);
            check(event.exec(), "event", event.lastError().text());
        }
        for (const QVariant &v : QVariantList{QStringLiteral("N-%1").arg(i), id, target, "please check", 1000 + i, 1000 + i})
            note.addBindValue(v);
        check(note.exec(), "note", note.lastError().text());
    }
    exec(h, QStringLiteral("COMMIT"));
}

// The raw reference of one page: count, ids, and the page's rows of the three tables.
int rawPage(QSqlDatabase h, const QString &kw, int pageIdx, int pageRow)
{
    QString where = QStringLiteral("tenant_id=1 AND status<>'canceled'");
    QVariantList binds;
    if (!kw.isEmpty()) {
        where += QStringLiteral(" AND (request_id LIKE ? OR target_id LIKE ? OR payload_json LIKE ? OR "
                                "requester_username_snapshot LIKE ? OR requester_name_snapshot LIKE ?)");
        for (int i = 0; i < 5; ++i)
            binds << QStringLiteral("%") + kw + QStringLiteral("%");
    }
    int touched = 0;
    QSqlQuery count(h);
    count.prepare(QStringLiteral("SELECT COUNT(*) FROM approval_request WHERE ") + where);
    for (const QVariant &v : binds)
        count.addBindValue(v);
    check(count.exec() && count.next(), "raw count", count.lastError().text());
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
    for (const char *sql : {"SELECT * FROM approval_request WHERE tenant_id=1 AND request_id IN (SELECT value FROM json_each(?))",
                            "SELECT * FROM approval_step WHERE request_id IN (SELECT value FROM json_each(?)) ORDER BY request_id, level",
                            "SELECT * FROM approval_event WHERE request_id IN (SELECT value FROM json_each(?)) ORDER BY request_id, created_at"}) {
        QSqlQuery q(h);
        q.prepare(QLatin1String(sql));
        q.addBindValue(list);
        check(q.exec(), "raw rows", q.lastError().text());
        while (q.next())
            touched += q.value(1).toString().size() > 0 ? 1 : 0;
    }
    return touched;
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
    const int requests = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 20;
    QTemporaryDir dir;
    KivsConfig cfg;
    cfg.nodeId = QStringLiteral("bench");
    cfg.tenant.mode = KivsTenantMode::Single;
    cfg.tenant.corpId = QStringLiteral("corp");
    cfg.dataRoot = dir.filePath(QStringLiteral("data"));
    cfg.dbPath = dir.filePath(QStringLiteral("bench.db"));
    QDir().mkpath(cfg.dataRoot);
    KivsDb db(cfg);
    QString err;
    check(db.init(&err), "database init", err);
    QSqlDatabase h = db.db();
    seed(h, requests);

    AuthUser boss;
    boss.userId = 3;
    boss.tenantId = 1;
    boss.corpId = QStringLiteral("corp");
    boss.username = QStringLiteral("boss");
    boss.role = QStringLiteral("admin");
    const KivsApprovalService service(cfg, h);

    std::printf("%d requests, %d runs per figure\n", requests, repeats);
    std::printf("%-34s %6s %11s %11s %6s %14s %6s\n", "page", "rows", "search", "raw SQLite", "ratio",
                "view per row", "ratio");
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
        int rows = 0;
        const double searchMs = msPer(repeats, [&] {
            int status = 0;
            const QJsonObject page = service.approvalSrh(boss, body, &err, &status);
            check(status == 200, "search", err);
            rows = page.value(QStringLiteral("rows")).toArray().size();
        });
        const double rawMs = msPer(repeats, [&] { rawPage(h, p.kw, p.pageIdx, p.pageRow); });
        QStringList ids;
        {
            int status = 0;
            for (const QJsonValue &row : service.approvalSrh(boss, body, &err, &status).value("rows").toArray())
                ids << row.toObject().value("requestId").toString();
        }
        const double perRowMs = msPer(repeats, [&] {
            int status = 0;
            for (const QString &id : ids) {
                service.requestRow(boss, 1, QStringLiteral("corp"), id, &err, &status);
                check(status == 200, "requestRow", err);
            }
        });
        std::printf("%-34s %6d %8.2f ms %8.2f ms %6.1f %11.2f ms %6.1f\n", p.name, rows, searchMs, rawMs,
                    rawMs > 0 ? searchMs / rawMs : 0.0, perRowMs, searchMs > 0 ? perRowMs / searchMs : 0.0);
    }
    return 0;
}
