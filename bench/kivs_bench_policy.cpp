// Cost of the checks behind every protected request: access decisions over a tenant with 50
// rules, and rate-limit counts with several threads on one bucket (each on its own connection).
#include "kivs_db.h"
#include "kivs_policy.h"
#include "kivs_rate_limit.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <memory>

namespace {

const char *kSchema[] = {
    "CREATE TABLE IF NOT EXISTS tenant_corp(id INTEGER PRIMARY KEY, corp_id TEXT NOT NULL UNIQUE, status INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS access_policy(id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL,"
    " policy_id TEXT NOT NULL, name TEXT, policy_version INTEGER NOT NULL DEFAULT 1, subject_type TEXT, subject_key TEXT,"
    " action_key TEXT NOT NULL DEFAULT '*', source_ip TEXT, timezone TEXT NOT NULL DEFAULT 'UTC',"
    " schedule_json TEXT NOT NULL DEFAULT '{}', effect TEXT, conditions_json TEXT, enabled INTEGER NOT NULL DEFAULT 1,"
    " priority INTEGER NOT NULL DEFAULT 1000, created_at INTEGER, updated_at INTEGER, UNIQUE(corp_id, policy_id))",
    "CREATE TABLE IF NOT EXISTS rate_limit_policy(id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL,"
    " policy_id TEXT NOT NULL, name TEXT, policy_version INTEGER NOT NULL DEFAULT 1, direction TEXT, subject_type TEXT,"
    " subject_key TEXT, metric TEXT NOT NULL DEFAULT 'bytes', limit_value INTEGER NOT NULL DEFAULT 0,"
    " window_seconds INTEGER NOT NULL DEFAULT 1, limit_bytes_per_sec INTEGER, mode TEXT, timezone TEXT NOT NULL DEFAULT 'UTC',"
    " schedule_json TEXT NOT NULL DEFAULT '{}', exception_json TEXT, enabled INTEGER NOT NULL DEFAULT 1,"
    " priority INTEGER NOT NULL DEFAULT 1000, created_at INTEGER, updated_at INTEGER, UNIQUE(corp_id, policy_id))",
    "CREATE TABLE IF NOT EXISTS rate_limit_bucket(id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL,"
    " tenant_id INTEGER NOT NULL, policy_id TEXT NOT NULL, subject_bucket TEXT NOT NULL, direction TEXT NOT NULL,"
    " metric TEXT NOT NULL, window_started_at INTEGER NOT NULL, consumed INTEGER NOT NULL DEFAULT 0,"
    " expires_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,"
    " UNIQUE(tenant_id, policy_id, subject_bucket, direction, metric, window_started_at))",
    "CREATE INDEX IF NOT EXISTS idx_rate_limit_bucket_expiry ON rate_limit_bucket(expires_at, id)",
    "CREATE TABLE IF NOT EXISTS role(id INTEGER PRIMARY KEY, role_key TEXT, scope TEXT, tenant_id INTEGER, status INTEGER DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS user_role(user_id INTEGER, role_id INTEGER)",
    "CREATE TABLE IF NOT EXISTS project_workspace_member(tenant_id INTEGER, workspace_id TEXT, user_id INTEGER, status TEXT)",
    "INSERT OR IGNORE INTO tenant_corp(id, corp_id, status) VALUES(1,'corp-a',0)",
};

// One database for the whole run, with 50 access rules (none of which matches the benchmark
// request, so every decision walks all of them) and one shared request limit.
struct Fixture {
    Fixture()
    {
        config.nodeId = QStringLiteral("bench");
        config.dataRoot = dir.path();
        config.dbPath = dir.filePath(QStringLiteral("bench.db"));
        KivsDb db(config);
        QString err;
        if (!db.open(&err)) {
            std::fprintf(stderr, "open failed: %s\n", qPrintable(err));
            std::abort();
        }
        for (const char *sql : kSchema)
            QSqlQuery(db.db()).exec(QString::fromLatin1(sql));
        QSqlQuery ins(db.db());
        ins.prepare(QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, subject_key,"
                                   " action_key, source_ip, timezone, schedule_json, effect, conditions_json, priority)"
                                   " VALUES('corp-a',1,?,?,?,?,?,?,?,?,'deny',?,?)"));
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
            " limit_value, window_seconds, mode) VALUES('corp-a',1,'RL','r','upload','all','','requests',1000000000,86400,'shared')"));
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

BENCHMARK_MAIN();
