// Latency of the system audit search (count plus first page) on a tenant with one million audit
// records, for the filters administrators use most. The database is generated once per run.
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

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
