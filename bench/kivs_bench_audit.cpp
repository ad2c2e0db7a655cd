// The system audit search as an administrator's screen asks it (count plus first page): the
// started server, a tenant administrator's signed-in session and one kept-alive HTTP connection
// posting "/api/v2/audit-reporting/audit-logs/search" over one million audit records, each filter
// beside the unfiltered first page on the same data in the same run, the two taken in turn: the
// ratio, and the goal that no filter costs more than three times the unfiltered page.
// The records are written straight into the server's database after it started, in one statement
// (the keyword index's triggers fill it as they would in service); nine in ten belong to the
// searched tenant, one in eight is a transfer record, one in eight a failed sign-in with severity
// "warning".
//
//     kivs_bench_audit [records=1000000] [runs=7]
#include "kivs_bench_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace {

constexpr double kGoal = 3.0; // a filtered first page against the unfiltered one

void check(bool ok, const char *what, const QString &err = {})
{
    if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", what, qPrintable(err));
        std::exit(1);
    }
}

// Writes `records` audit records, one every 31 s up to now, in one statement: nine in ten in the
// searched tenant, the rest in another. The server's alert evaluation is moved past them in the
// same transaction, so that it does not work through them beside the timed searches.
void generate(kivsbench::StartedServer &server, int records, qint64 start, qint64 tenant, const QString &corp,
              qint64 other, const QString &otherCorp)
{
    QSqlDatabase db = server.fx.db();
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < ?) "
        "INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, user_id, username, source_ip, "
        "task_id, file_id, status, event_category, action_key, details_json, created_at) "
        "SELECT CASE i % 8 WHEN 0 THEN 'login.session_issued' WHEN 1 THEN 'login.failed' WHEN 2 THEN 'user.operation' "
        "WHEN 3 THEN 'policy.preview' WHEN 4 THEN 'transfer.sent' WHEN 5 THEN 'alert.created' WHEN 6 THEN "
        "'file.download' ELSE 'approval.decided' END, CASE WHEN i % 8 = 1 THEN 'warning' ELSE 'info' END, "
        "CASE WHEN i % 10 = 9 THEN ? ELSE ? END, CASE WHEN i % 10 = 9 THEN ? ELSE ? END, 'bench', "
        "i % 1000 + 1, 'user' || (i % 1000), '10.' || (i % 7) || '.' || (i % 200) || '.' || (i % 250), "
        "printf('T%08d', i / 4), printf('F%09d', i), 'success', CASE WHEN i % 8 = 4 THEN 'transfer' ELSE 'system' "
        "END, CASE WHEN i % 8 = 2 THEN 'policy.update' END, '{\"n\":' || i || ',\"sha\":\"' || "
        "lower(hex(randomblob(8))) || '\"}', ? + i * 31 FROM n"));
    for (const QVariant &v : {QVariant(records - 1), QVariant(otherCorp), QVariant(corp), QVariant(other),
                              QVariant(tenant), QVariant(start)})
        q.addBindValue(v);
    check(QSqlQuery(db).exec(QStringLiteral("BEGIN IMMEDIATE")), "begin");
    check(q.exec(), "insert", q.lastError().text());
    server.markAuditEventsEvaluated();
    check(QSqlQuery(db).exec(QStringLiteral("COMMIT")), "commit");
}

using Search = std::function<int(const QJsonObject &body)>; // the answer's total

// One search's milliseconds; its total goes to `total`.
double searchMs(const Search &search, const QJsonObject &body, int *total)
{
    QElapsedTimer t;
    t.start();
    *total = search(body);
    return t.nsecsElapsed() / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median milliseconds of `runs` searches of the filter and of as many unfiltered ones, taken in
// turn (so a change in the machine's speed weighs on both alike), after one of each to warm the
// pages.
std::pair<double, double> medianMsBesideUnfiltered(const Search &search, const QJsonObject &body, int runs, int *total,
                                                   int *baseTotal)
{
    std::vector<double> filtered;
    std::vector<double> unfiltered;
    for (int i = 0; i <= runs; ++i) {
        const double f = searchMs(search, body, total);
        const double u = searchMs(search, QJsonObject(), baseTotal);
        if (i > 0) {
            filtered.push_back(f);
            unfiltered.push_back(u);
        }
    }
    return {median(filtered), median(unfiltered)};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int records = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;

    // Two tenants: the searched one and another whose records every search must leave out.
    kivsbench::StartedServer server;
    server.launcher.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
    server.start();
    kivstest::SessionFixture &fx = server.fx;
    QString err;
    const QString corp = QStringLiteral("corp-a");
    const qint64 tenant = fx.addTenant(corp);
    const qint64 other = fx.addTenant(QStringLiteral("corp-b"));
    const qint64 boss = fx.addUser(tenant, corp, QStringLiteral("boss"), QStringLiteral("admin"));
    const qint64 start = QDateTime::currentSecsSinceEpoch() - qint64(records) * 31;
    QElapsedTimer fill;
    fill.start();
    generate(server, records, start, tenant, corp, other, QStringLiteral("corp-b"));
    std::printf("%d audit records written in %.1f s (keyword index kept by its triggers); median of %d runs\n",
                records, fill.elapsed() / 1000.0, runs);
    const QString token = fx.sessionFor(boss, &err);
    check(!token.isEmpty(), "session", err);

    kivstest::HttpClient client(server.launcher.host(), server.launcher.port(), 60000);
    const QList<QPair<QByteArray, QByteArray>> headers{{"Authorization", "Bearer " + token.toUtf8()},
                                                       {"Content-Type", "application/json"}};
    const Search search = [&](const QJsonObject &body) {
        const kivstest::HttpReply r = client.request("POST", "/api/v2/audit-reporting/audit-logs/search", headers,
                                                     QJsonDocument(body).toJson(QJsonDocument::Compact));
        if (!r.ok || r.status != 200) // the body turned into text only on failure: it is not timed work
            check(false, "search", QString::number(r.status) + " " + r.error + QString::fromUtf8(r.body));
        return kivstest::jsonOf(r).value(QStringLiteral("data")).toObject().value(QStringLiteral("total")).toInt();
    };

    const auto text = [](qint64 t) { return QDateTime::fromSecsSinceEpoch(t).toString(QStringLiteral("yyyy-MM-dd HH:mm")); };
    const qint64 weekFrom = start + qint64(records) * 31 / 3;
    const QJsonObject oneWeek{{QStringLiteral("begin"), text(weekFrom)}, {QStringLiteral("end"), text(weekFrom + 7 * 86400)}};
    const struct {
        const char *name;
        QJsonObject body;
    } filters[] = {
        {"event type", QJsonDocument::fromJson(R"({"eventType":"login.failed"})").object()},
        {"severity", QJsonDocument::fromJson(R"({"severity":"warning"})").object()},
        {"event type + severity", QJsonDocument::fromJson(R"({"eventType":"login.failed","severity":"warning"})").object()},
        {"one week", oneWeek},
        {"user name", QJsonDocument::fromJson(R"({"username":"user42"})").object()},
        {"user name, 2 characters", QJsonDocument::fromJson(R"({"username":"r9"})").object()},
        {"task id", QJsonDocument::fromJson(R"({"taskId":"T0001234"})").object()},
        {"task id, 2 characters", QJsonDocument::fromJson(R"({"taskId":"T9"})").object()},
        {"task id, 2 characters, found", QJsonDocument::fromJson(R"({"taskId":"99"})").object()},
        {"file id", QJsonDocument::fromJson(R"({"fileId":"F00012345"})").object()},
        {"hash (details)", QJsonDocument::fromJson(R"({"hash":"00012345"})").object()},
        {"keyword", QJsonDocument::fromJson(R"({"kw":"user42"})").object()},
        {"keyword, 2 characters", QJsonDocument::fromJson(R"({"kw":"r9"})").object()},
        {"keyword, 1 character", QJsonDocument::fromJson(R"({"kw":"v"})").object()},
        {"page 200, no filter", QJsonDocument::fromJson(R"({"pageIdx":200})").object()},
    };

    std::printf("\nfirst page (count + 25 rows) of each filter beside the unfiltered first page, taken in turn\n");
    std::printf("%-30s %10s %10s %12s %7s %6s\n", "filter", "matches", "ms", "unfiltered", "ratio", "goal");
    int baseTotal = 0;
    for (const auto &f : filters) {
        int total = 0;
        const auto [ms, base] = medianMsBesideUnfiltered(search, f.body, runs, &total, &baseTotal);
        const double ratio = base > 0 ? ms / base : 0.0;
        std::printf("%-30s %10d %10.2f %12.2f %7.2f %6s %s\n", f.name, total, ms, base, ratio, "<= 3", ratio <= kGoal ? "met" : "MISSED");
    }
    std::printf("unfiltered: %d rows match\n", baseTotal);
    return 0;
}
