// Sign-ins per second through the authentication pool and the sign-in service (tenant check,
// access policy, credential verification, session issue, authority, audit), printed beside bare
// PBKDF2 derivations with the same iterations on as many threads as the pool has, and the ratio.
// Sign-in is PBKDF2-bound by design: everything else should cost little beside it.
//
//   kivs_bench_signin [sign-ins]
#include "db/kivs_db.h"
#include "identity/kivs_auth.h"
#include "db/kivs_db_sqlite.h"
#include "db/kivs_db_thread.h"
#include "identity/kivs_auth_session_service.h"
#include "server/kivs_auth_pool.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

int main(int argc, char **argv)
{
    kivsSqliteProcessSetup();
    QCoreApplication app(argc, argv);
    const int total = argc > 1 ? std::max(1, atoi(argv[1])) : 64;
    const int threads = AuthenticationWorkPool::threadCount();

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

    // Bare PBKDF2 with the same iterations, `threads` derivations at a time.
    QElapsedTimer timer;
    std::atomic<int> next{0};
    timer.start();
    {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&] {
                while (next.fetch_add(1) < total)
                    pbkdf2Sha256("bench-password-pepperBench1pass", QByteArray(16, 'x'), KivsAuth::kPasswordIterations,
                                 KivsAuth::kPasswordHashBytes);
            });
        }
        for (auto &t : pool)
            t.join();
    }
    const double pbkdf2Rate = total / (double(timer.nsecsElapsed()) / 1e9);

    // Whole sign-ins through the authentication pool, as the sign-in route runs them: admitted,
    // queued and run on the pool's threads, each on its thread's connection.
    const QJsonObject body{{QStringLiteral("corpId"), config.tenant.corpId},
                           {QStringLiteral("username"), QStringLiteral("bench")},
                           {QStringLiteral("passwd"), QStringLiteral("Bench1pass")}};
    AuthenticationWorkPool &pool = authenticationWorkPool();
    std::atomic<int> failures{0};
    timer.restart();
    for (int i = 0; i < total; ++i) {
        // Sixteen client addresses, so the pool's limit per address never holds the run back.
        const QString source = QStringLiteral("10.0.0.%1").arg(i % 16 + 1);
        while (!pool.tryAdmit(source))
            QThread::usleep(100);
        pool.startAcquired(source, [&] {
            KivsThreadDbUnit unit(config);
            QString err;
            int status = 200;
            KivsAuthSessionService(config).login(body, QStringLiteral("127.0.0.1"), &err, &status);
            if (!err.isEmpty())
                failures.fetch_add(1);
        });
    }
    pool.drain();
    const double signInRate = total / (double(timer.nsecsElapsed()) / 1e9);
    std::printf("%d sign-ins, %d threads (the authentication pool), %d PBKDF2 iterations\n", total, threads,
                KivsAuth::kPasswordIterations);
    std::printf("  sign-ins through the pool   %8.1f /s (%d failed)\n", signInRate, failures.load());
    std::printf("  bare PBKDF2, %2d threads     %8.1f /s\n", threads, pbkdf2Rate);
    std::printf("  ratio                       %8.2f (goal: at least 0.90)\n", signInRate / pbkdf2Rate);
    return failures.load() == 0 ? 0 : 1;
}
