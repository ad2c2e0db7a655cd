// Cost of the checks behind every protected request: access decisions over a tenant with 50
// rules, and rate-limit counts with several threads on one bucket (each on its own connection).
#include "db/kivs_db.h"
#include "policy/kivs_policy.h"
#include "policy/kivs_rate_limit.h"

#include <QCoreApplication>
#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

namespace {

// One database for the whole run, with 50 access rules (none of which matches the benchmark
// request, so every decision walks all of them) and one shared request limit.
struct Fixture {
    Fixture()
    {
        config.nodeId = QStringLiteral("bench");
        config.dataRoot = dir.path();
        config.dbPath = dir.filePath(QStringLiteral("bench.db"));
        config.tenant.corpId = QStringLiteral("corp-a");
        KivsDb db(config);
        QString err;
        if (!db.init(&err)) {
            std::fprintf(stderr, "database init failed: %s\n", qPrintable(err));
            std::abort();
        }
        QSqlQuery(db.db()).exec(QStringLiteral("INSERT OR IGNORE INTO tenant_corp(id, corp_id, name, status, created_at,"
                                               " updated_at) VALUES(1,'corp-a','A',0,0,0)"));
        QSqlQuery ins(db.db());
        ins.prepare(QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, subject_key,"
                                   " action_key, source_ip, timezone, schedule_json, effect, conditions_json, priority, created_at,"
                                   " updated_at) VALUES('corp-a',1,?,?,?,?,?,?,?,?,'deny',?,?,0,0)"));
        for (int i = 0; i < 50; ++i) {
            const int kind = i % 5;
            ins.addBindValue(QStringLiteral("P%1").arg(i, 3, 10, QLatin1Char('0')));
            ins.addBindValue(QStringLiteral("rule %1").arg(i));
            ins.addBindValue(kind == 0 ? QStringLiteral("all") : QStringLiteral("user"));
            ins.addBindValue(kind == 0 ? QString() : QStringLiteral("user%1*").arg(i));
            ins.addBindValue(kind == 1 ? QStringLiteral("file.*") : QStringLiteral("*"));
            ins.addBindValue(kind == 0 ? QStringLiteral("192.168.%1.*").arg(i) : QString());
            ins.addBindValue(kind == 2 ? QStringLiteral("Asia/Shanghai") : QStringLiteral("UTC"));
            ins.addBindValue(kind == 2 ? QStringLiteral("{\"days\":[1,2,3,4,5],\"start\":\"09:00\",\"end\":\"18:00\"}")
                                       : QStringLiteral("{}"));
            ins.addBindValue(kind == 3 ? QStringLiteral("{\"method\":[\"POST\",\"PUT\"],\"pathNotIn\":[\"/api/*\"]}")
                                       : QStringLiteral("{}"));
            ins.addBindValue(i);
            if (!ins.exec()) {
                std::fprintf(stderr, "insert failed: %s\n", qPrintable(ins.lastError().text()));
                std::abort();
            }
        }
        QSqlQuery(db.db()).exec(QStringLiteral(
            "INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, subject_type, subject_key, metric,"
            " limit_value, window_seconds, mode, created_at, updated_at)"
            " VALUES('corp-a',1,'RL','r','upload','all','','requests',1000000000,86400,'shared',0,0)"));
    }
    QTemporaryDir dir;
    KivsConfig config;
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_AccessDecision50Rules(benchmark::State &state)
{
    KivsDb db(fixture().config);
    QString err;
    db.open(&err);
    const QJsonObject context{{QStringLiteral("userId"), QStringLiteral("7")},
                              {QStringLiteral("username"), QStringLiteral("alice")},
                              {QStringLiteral("action"), QStringLiteral("api.read")},
                              {QStringLiteral("sourceIp"), QStringLiteral("10.1.2.3")},
                              {QStringLiteral("method"), QStringLiteral("GET")},
                              {QStringLiteral("path"), QStringLiteral("/api/v2/x")}};
    for (auto _ : state) {
        KivsPolicyService svc(fixture().config, db.db());
        QJsonObject decision;
        if (!svc.evaluateAccess(1, context, &decision, &err))
            state.SkipWithError("evaluation failed");
        benchmark::DoNotOptimize(decision);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AccessDecision50Rules)->Unit(benchmark::kMicrosecond);

void BM_RateLimitOneBucket(benchmark::State &state)
{
    KivsDb db(fixture().config);
    QString err;
    db.open(&err);
    AuthUser user;
    user.userId = 100 + state.thread_index();
    user.tenantId = 1;
    user.corpId = QStringLiteral("corp-a");
    user.username = QStringLiteral("worker");
    for (auto _ : state) {
        KivsRateLimitService svc(fixture().config, db.db());
        if (!svc.allowRequestCount(user, QStringLiteral("upload"), &err))
            state.SkipWithError(qPrintable(err));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RateLimitOneBucket)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    // The schema file is found beside the program's directory.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
