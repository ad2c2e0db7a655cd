// Latency of the system audit search (count plus first page) on a tenant with one million audit
// records, for the filters administrators use most. The database is generated once per run. At the
// end each filter's first page is printed beside a plain indexed lookup on the same data (25 rows
// by primary key through the SQLite C API) and the ratio.
#include "audit/kivs_audit.h"
#include "db/kivs_db.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <vector>
#include <cstdio>
#include <memory>

namespace {

constexpr int kRecords = 1000000;

struct Fixture {
    Fixture()
    {
        config.nodeId = QStringLiteral("bench");
        config.dataRoot = dir.path();
        config.dbPath = dir.filePath(QStringLiteral("bench.db"));
        config.tenant.corpId = QStringLiteral("corp-a");
        config.tenant.mode = KivsTenantMode::Single;
        db = std::make_unique<KivsDb>(config);
        QString err;
        if (!db->init(&err)) {
            std::fprintf(stderr, "database init failed: %s\n", qPrintable(err));
            std::abort();
        }
        QSqlDatabase h = db->db();
        QSqlQuery(h).exec(QStringLiteral("INSERT OR IGNORE INTO tenant_corp(id, corp_id, name, status, created_at,"
                                         " updated_at) VALUES(1,'corp-a','A',0,0,0),(3,'corp-b','B',0,0,0)"));
        QSqlQuery(h).exec(QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, created_at, updated_at)"
                                         " VALUES(1,'corp-a',1,'boss',0,0)"));
        QElapsedTimer timer;
        timer.start();
        h.transaction();
        QSqlQuery ins(h);
        ins.prepare(QStringLiteral("INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, user_id,"
                                   " username, source_ip, task_id, file_id, status, event_category, action_key,"
                                   " details_json, created_at) VALUES(?,?,?,?,'bench',?,?,?,?,?,?,?,?,?,?)"));
        static const char *const types[] = {"login.session_issued", "login.failed", "user.operation", "policy.preview",
                                            "transfer.sent", "alert.created", "file.download", "approval.decided"};
        start = QDateTime::currentSecsSinceEpoch() - 365LL * 86400;
        for (int i = 0; i < kRecords; ++i) {
            const int kind = i % 8;
            const bool other = i % 10 == 9; // a tenth belongs to a second tenant
            ins.addBindValue(QString::fromLatin1(types[kind]));
            ins.addBindValue(kind == 1 ? QStringLiteral("warning") : QStringLiteral("info"));
            ins.addBindValue(other ? QStringLiteral("corp-b") : QStringLiteral("corp-a"));
            ins.addBindValue(other ? 3 : 1);
            ins.addBindValue(i % 1000 + 1);
            ins.addBindValue(QStringLiteral("user%1").arg(i % 1000));
            ins.addBindValue(QStringLiteral("10.%1.%2.%3").arg(i % 7).arg(i % 200).arg(i % 250));
            ins.addBindValue(QStringLiteral("T%1").arg(i / 4, 8, 10, QLatin1Char('0')));
            ins.addBindValue(QStringLiteral("F%1").arg(i, 9, 10, QLatin1Char('0')));
            ins.addBindValue(QStringLiteral("success"));
            ins.addBindValue(kind == 4 ? QStringLiteral("transfer") : QStringLiteral("system"));
            ins.addBindValue(kind == 2 ? QStringLiteral("policy.update") : QString());
            ins.addBindValue(QStringLiteral("{\"n\":%1}").arg(i));
            ins.addBindValue(start + qint64(i) * 31);
            if (!ins.exec()) {
                std::fprintf(stderr, "insert failed: %s\n", qPrintable(ins.lastError().text()));
                std::abort();
            }
        }
        h.commit();
        QSqlQuery(h).exec(QStringLiteral("ANALYZE"));
        std::fprintf(stderr, "generated %d audit records in %.1f s\n", kRecords, timer.elapsed() / 1000.0);
        user.userId = 1;
        user.tenantId = 1;
        user.corpId = QStringLiteral("corp-a");
        user.role = QStringLiteral("admin");
    }

    QTemporaryDir dir;
    qint64 start = 0; // time of the first record; one record every 31 s after it
    KivsConfig config;
    std::unique_ptr<KivsDb> db;
    AuthUser user;
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void searchBody(benchmark::State &state, const QJsonObject &body)
{
    Fixture &f = fixture();
    KivsAuditService service(f.config, f.db->db());
    int total = 0;
    for (auto _ : state) {
        QString err;
        int status = 200;
        const QJsonObject page = service.auditSrh(f.user, body, &err, &status);
        if (status != 200) {
            state.SkipWithError(qPrintable(err));
            return;
        }
        total = page.value(QStringLiteral("total")).toInt();
        benchmark::DoNotOptimize(page);
    }
    state.counters["total"] = total;
}

void search(benchmark::State &state, const char *request)
{
    searchBody(state, QJsonDocument::fromJson(QByteArray(request)).object());
}

// One week, a month after the first record, written as an administrator types it.
void oneWeek(benchmark::State &state)
{
    const auto text = [](qint64 t) {
        return QDateTime::fromSecsSinceEpoch(t).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    };
    const qint64 from = fixture().start + 30LL * 86400;
    searchBody(state, QJsonObject{{QStringLiteral("begin"), text(from)}, {QStringLiteral("end"), text(from + 7 * 86400)}});
}

} // namespace

BENCHMARK_CAPTURE(search, no_filter, "{}")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, later_page, R"({"pageIdx":200})")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, event_type, R"({"eventType":"login.failed"})")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, severity, R"({"severity":"warning"})")->Unit(benchmark::kMillisecond);
BENCHMARK(oneWeek)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, username, R"({"username":"user42"})")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, task_id, R"({"taskId":"T0001234"})")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(search, keyword, R"({"kw":"user42"})")->Unit(benchmark::kMillisecond);

namespace {

// Median milliseconds of `runs` calls.
template <class Call>
double medianMs(int runs, Call call)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        call();
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// The reference: a plain indexed lookup of one page (25 rows by primary key) with the C API.
double referenceMs(const QString &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(qPrintable(path), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return -1;
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, created_at, event_type, severity, corp_id, node_id, username, source_ip, task_id,"
                       " file_id, status, error_code, details_json FROM audit_event WHERE id BETWEEN ? AND ? ORDER BY id",
                       -1, &st, nullptr);
    int first = 1;
    const double ms = medianMs(51, [&] {
        sqlite3_bind_int64(st, 1, first);
        sqlite3_bind_int64(st, 2, first + 24);
        while (sqlite3_step(st) == SQLITE_ROW)
            benchmark::DoNotOptimize(sqlite3_column_text(st, 12));
        sqlite3_reset(st);
        first = (first + 7919) % (kRecords - 25) + 1;
    });
    sqlite3_finalize(st);
    sqlite3_close(db);
    return ms;
}

void printComparison()
{
    Fixture &f = fixture();
    KivsAuditService service(f.config, f.db->db());
    const double reference = referenceMs(f.config.dbPath);
    std::printf("\nfirst page (count + 25 rows), median of 11, beside a 25-row primary-key lookup (%.3f ms)\n", reference);
    const struct {
        const char *name;
        const char *request;
    } filters[] = {{"no filter", "{}"},
                   {"event type", R"({"eventType":"login.failed"})"},
                   {"severity", R"({"severity":"warning"})"},
                   {"event type + severity", R"({"eventType":"login.failed","severity":"warning"})"},
                   {"user name", R"({"username":"user42"})"}};
    for (const auto &filter : filters) {
        const QJsonObject body = QJsonDocument::fromJson(QByteArray(filter.request)).object();
        const double ms = medianMs(11, [&] {
            QString err;
            int status = 200;
            benchmark::DoNotOptimize(service.auditSrh(f.user, body, &err, &status));
        });
        std::printf("  %-24s %9.3f ms   reference %7.3f ms   ratio %8.1f\n", filter.name, ms, reference,
                    reference > 0 ? ms / reference : 0.0);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printComparison();
    return 0;
}
