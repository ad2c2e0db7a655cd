// Sign-ins per second through the sign-in service (tenant check, access policy, credential
// verification, session issue, authority, audit), printed beside the cost of the PBKDF2
// derivation alone, so the overhead of everything else is visible. Sign-in is PBKDF2-bound by
// design.
//
//   kivs_bench_signin [sign-ins] [threads]
#include "db/kivs_db.h"
#include "identity/kivs_auth.h"
#include "identity/kivs_auth_session_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int total = argc > 1 ? std::max(1, atoi(argv[1])) : 64;
    const int threads = argc > 2 ? std::max(1, atoi(argv[2])) : 4;

    QTemporaryDir dir;
    KivsConfig config;
    config.dbPath = dir.filePath(QStringLiteral("bench.db"));
    config.dataRoot = dir.filePath(QStringLiteral("data"));
    config.nodeId = QStringLiteral("bench-node");
    config.tenant.mode = KivsTenantMode::Multi;
    config.tenant.corpId = QStringLiteral("corp-bench");
    config.auth.sessionPepper = "bench-session-pepper";
    config.auth.passwordPepper = "bench-password-pepper";
    {
        KivsDb db(config);
        QString err;
        if (!db.init(&err)) {
            std::fprintf(stderr, "init failed: %s\n", qPrintable(err));
            return 1;
        }
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QSqlQuery t(db.db());
        t.prepare(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES(?,?,0,?,?)"));
        t.addBindValue(config.tenant.corpId);
        t.addBindValue(config.tenant.corpId);
        t.addBindValue(now);
        t.addBindValue(now);
        t.exec();
        KivsAuth auth(config, db.db());
        QByteArray salt, hash;
        int iterations = 0;
        auth.createPasswordHash(QStringLiteral("Bench1pass"), &salt, &hash, &iterations, &err);
        QSqlQuery u(db.db());
        u.prepare(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, password_hash, salt, algo, iterations,"
                                 " created_at, updated_at, password_changed_at) VALUES(?, (SELECT id FROM tenant_corp"
                                 " WHERE corp_id=?), 'bench', ?, ?, 'pbkdf2_sha256', ?, ?, ?, ?)"));
        for (const QVariant &v : QVariantList{config.tenant.corpId, config.tenant.corpId, hash, salt, iterations, now,
                                             now, now})
            u.addBindValue(v);
        if (!u.exec()) {
            std::fprintf(stderr, "user insert failed\n");
            return 1;
        }
    }

    // PBKDF2 alone, single thread.
    QElapsedTimer timer;
    const int derivations = 8;
    timer.start();
    for (int i = 0; i < derivations; ++i)
        pbkdf2Sha256("bench-password-pepperBench1pass", QByteArray(16, 'x'), KivsAuth::kPasswordIterations,
                     KivsAuth::kPasswordHashBytes);
    const double pbkdf2Ms = double(timer.nsecsElapsed()) / 1e6 / derivations;

    // Whole sign-ins, `threads` at a time as the authentication pool runs them.
    const QJsonObject body{{QStringLiteral("corpId"), config.tenant.corpId},
                           {QStringLiteral("username"), QStringLiteral("bench")},
                           {QStringLiteral("passwd"), QStringLiteral("Bench1pass")}};
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    timer.restart();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            KivsAuthSessionService service(config);
            while (next.fetch_add(1) < total) {
                QString err;
                int status = 200;
                service.login(body, QStringLiteral("127.0.0.1"), &err, &status);
                if (!err.isEmpty())
                    failures.fetch_add(1);
            }
        });
    }
    for (auto &t : pool)
        t.join();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double perSignInMs = seconds * 1000.0 * threads / total;
    std::printf("pbkdf2 alone          %8.1f ms per derivation (%d iterations)\n", pbkdf2Ms,
                KivsAuth::kPasswordIterations);
    std::printf("sign-in               %8.1f ms per sign-in per thread\n", perSignInMs);
    std::printf("sign-ins per second   %8.1f with %d threads (%d sign-ins, %d failed)\n", total / seconds, threads,
                total, failures.load());
    std::printf("overhead beyond pbkdf2 %7.1f ms per sign-in\n", perSignInMs - pbkdf2Ms);
    return failures.load() == 0 ? 0 : 1;
}
