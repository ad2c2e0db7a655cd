// Sign-ins per second through HTTP against the started server (route, authentication pool, tenant
// check, access policy, credential verification, session issue, authority, audit), printed beside
// bare PBKDF2 derivations with the same iterations on as many threads as the server's
// authentication pool has, in the same run, and the ratio. Sign-in is PBKDF2-bound by design:
// everything else should cost little beside it.
//
// The server admits at most four sign-ins at a time from one client address, so the clients come
// from several: each kept-alive connection arrives, as through the front proxy on this host, with
// its own client address in "X-Real-IP" (addresses of the loopback range; the server takes the
// header only from a peer on this host). Enough connections run at once to keep every pool thread
// busy.
//
// Then one user's sign-ins one after another from an address of its own, on the idle pool and
// while a flood of connections from one other address keeps every place of the pool asked for
// (each flooding connection signs in again as soon as it is answered, after a short pause when it
// was refused), in turn five times: the median time of each, the ratio and its goal. A sign-in within its address's
// share starts on the first thread that comes free, so the flood costs it little more than the
// wait for that thread and a machine with no core to spare.
//
//   kivs_bench_signin [sign-ins=256] [clients=16] [flood connections=200] [timed sign-ins=20]
#include "base/kivs_security.h"
#include "db/kivs_db.h"
#include "identity/kivs_auth.h"
#include "identity/kivs_password_service.h"
#include "kivs_bench_node.h"
#include "server/kivs_auth_pool.h"
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"
#include "support/kivs_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr double kGoal = 0.90; // sign-ins per second over bare PBKDF2 derivations per second
// Median sign-in under the flood over the median on the idle pool. The flood keeps every core
// deriving, so the sign-in's own derivation shares the machine where on the idle pool it had a core
// to itself; waiting behind the flood's queue made it eight times the idle figure on fifteen cores.
constexpr double kFloodGoal = 3.0;

// Derivations per second of `total` bare PBKDF2 runs on `threads` threads.
double pbkdf2Rate(const QByteArray &pepper, int total, int threads)
{
    std::atomic<int> next{0};
    QElapsedTimer timer;
    timer.start();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            while (next.fetch_add(1) < total)
                pbkdf2Sha256(pepper + "Bench1pass", QByteArray(16, 'x'), KivsAuth::kPasswordIterations,
                             KivsAuth::kPasswordHashBytes);
        });
    }
    for (auto &t : pool)
        t.join();
    return total / (double(timer.nsecsElapsed()) / 1e9);
}

double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int total = argc > 1 ? std::max(1, std::atoi(argv[1])) : 256;
    const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
    const int floodConnections = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;
    const int timed = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20;
    // The server runs on this machine, so its pool has the size this process computes.
    const int threads = AuthenticationWorkPool::threadCount();

    kivstest::ServerLauncher server;
    server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
    QString err;
    QString output;
    kivsbench::check(server.writeConfig(&err), "configuration", err);
    kivsbench::check(server.runOnce({QStringLiteral("--config"), server.configPath(), QStringLiteral("--init-db")},
                                    &output) == 0,
                     "init-db", output);
    kivstest::SessionFixture fx;
    kivsbench::check(fx.open(server.configPath(), &err), "database", err);
    const QString corp = QStringLiteral("corp-bench");
    const qint64 tenant = fx.addTenant(corp);
    for (const char *name : {"bench", "other"}) {
        const qint64 user = fx.addUser(tenant, corp, QLatin1String(name));
        // The password as the server stores it, with the configuration's pepper.
        KivsPasswordService auth(fx.config(), fx.db());
        QByteArray salt;
        QByteArray hash;
        int iterations = 0;
        kivsbench::check(auth.createPasswordHash(QStringLiteral("Bench1pass"), &salt, &hash, &iterations, &err),
                         "password", err);
        bool ok = false;
        fx.exec(QStringLiteral("UPDATE app_user SET password_hash=?, salt=?, algo='pbkdf2_sha256', iterations=?, "
                               "password_changed_at=strftime('%s','now') WHERE id=?"),
                {hash, salt, iterations, user}, &ok);
        kivsbench::check(ok, "password update");
    }
    kivsbench::check(server.start(&err), "server start", err + server.output());

    const QByteArray body = QJsonDocument(QJsonObject{{"corpId", corp}, {"username", "bench"}, {"passwd", "Bench1pass"}})
                                .toJson(QJsonDocument::Compact);
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::atomic<int> lastFailure{0};
    const auto client = [&](int index) {
        kivstest::HttpClient http(server.host(), server.port(), 60000);
        const QByteArray address = "127.0.1." + QByteArray::number(index % 250 + 1);
        while (next.fetch_add(1) < total) {
            const kivstest::HttpReply r = http.request(
                "POST", "/api/public/v2/identity-session/sessions/login",
                {{"Content-Type", "application/json"}, {"X-Real-IP", address}}, body);
            if (!r.ok || r.status != 200 || kivstest::jsonOf(r).value("data").toObject().isEmpty()) {
                failures.fetch_add(1);
                lastFailure.store(r.status);
            }
        }
    };
    // One sign-in per connection first, so that connection set-up stays out of the figure.
    {
        kivstest::HttpClient warm(server.host(), server.port(), 60000);
        const kivstest::HttpReply r = warm.request("POST", "/api/public/v2/identity-session/sessions/login",
                                                   {{"Content-Type", "application/json"}}, body);
        kivsbench::check(r.ok && r.status == 200, "first sign-in",
                         QString::number(r.status) + " " + QString::fromUtf8(r.body));
    }
    QElapsedTimer timer;
    timer.start();
    {
        std::vector<std::thread> running;
        for (int c = 0; c < clients; ++c)
            running.emplace_back(client, c);
        for (auto &t : running)
            t.join();
    }
    const double signInRate = total / (double(timer.nsecsElapsed()) / 1e9);

    // One user's sign-ins in turn from its own address: milliseconds each, appended to `millis`.
    const QByteArray otherBody =
        QJsonDocument(QJsonObject{{"corpId", corp}, {"username", "other"}, {"passwd", "Bench1pass"}})
            .toJson(QJsonDocument::Compact);
    kivstest::HttpClient otherClient(server.host(), server.port(), 60000);
    const auto timedSignIns = [&](int count, std::vector<double> *millis) {
        for (int i = 0; i < count; ++i) {
            QElapsedTimer t;
            t.start();
            const kivstest::HttpReply r =
                otherClient.request("POST", "/api/public/v2/identity-session/sessions/login",
                                    {{"Content-Type", "application/json"}, {"X-Real-IP", "127.0.3.1"}}, otherBody);
            millis->push_back(double(t.nsecsElapsed()) / 1e6);
            if (!r.ok || r.status != 200) {
                failures.fetch_add(1);
                lastFailure.store(r.status);
            }
        }
    };
    // The flood runs while `flooding` is set; `inFlight` counts its requests not yet answered.
    std::mutex floodMutex;
    std::condition_variable floodResumed;
    bool flooding = false;
    bool floodEnded = false;
    std::atomic<int> inFlight{0};
    std::atomic<int> floodRefused{0};
    std::atomic<int> floodServed{0};
    std::vector<std::thread> flood;
    for (int c = 0; c < floodConnections; ++c) {
        flood.emplace_back([&] {
            kivstest::HttpClient http(server.host(), server.port(), 60000);
            for (;;) {
                {
                    std::unique_lock lock(floodMutex);
                    floodResumed.wait(lock, [&] { return flooding || floodEnded; });
                    if (floodEnded)
                        return;
                    ++inFlight;
                }
                const kivstest::HttpReply r =
                    http.request("POST", "/api/public/v2/identity-session/sessions/login",
                                 {{"Content-Type", "application/json"}, {"X-Real-IP", "127.0.2.1"}}, body);
                --inFlight;
                if (r.status == 503) {
                    floodRefused.fetch_add(1);
                    // A short back-off, so that the figure is the pool's and not this process
                    // spinning on refusals.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                } else {
                    floodServed.fetch_add(1);
                }
            }
        });
    }
    const auto setFlooding = [&](bool on) {
        const int refusedBefore = floodRefused.load();
        {
            std::lock_guard lock(floodMutex);
            flooding = on;
        }
        floodResumed.notify_all();
        if (on) // the flood holds every place once it has been refused one
            kivsbench::check(kivstest::waitUntil([&] { return floodRefused.load() > refusedBefore; }, 60000),
                             "flood fills the pool");
        else // every flood request answered: the pool is idle
            kivsbench::check(kivstest::waitUntil([&] { return inFlight.load() == 0; }, 60000), "flood ends");
    };
    // Idle and flooded in turn, a share of the sign-ins each time, so that a change in the machine's
    // load weighs on both figures alike.
    std::vector<double> idleMillis, floodMillis;
    const int slices = std::min(timed, 5);
    for (int slice = 0; slice < slices; ++slice) {
        const int n = (timed - int(idleMillis.size())) / (slices - slice);
        timedSignIns(n, &idleMillis);
        setFlooding(true);
        timedSignIns(n, &floodMillis);
        setFlooding(false);
    }
    {
        std::lock_guard lock(floodMutex);
        floodEnded = true;
    }
    floodResumed.notify_all();
    for (auto &t : flood)
        t.join();
    const double idleMedian = medianOf(idleMillis);
    const double floodMedian = medianOf(floodMillis);
    server.stop();

    const double bareRate = pbkdf2Rate(fx.config().auth.passwordPepper, total, threads);
    const double ratio = signInRate / bareRate;
    const double floodRatio = idleMedian > 0 ? floodMedian / idleMedian : 0.0;
    std::printf("%d sign-ins over HTTP from %d client addresses (one connection each); authentication pool of %d "
                "threads; %d PBKDF2 iterations\n",
                total, clients, threads, KivsAuth::kPasswordIterations);
    std::printf("  sign-ins through HTTP       %8.1f /s (%d failed%s)\n", signInRate, failures.load(),
                failures.load() ? qPrintable(QStringLiteral(", last status %1").arg(lastFailure.load())) : "");
    std::printf("  bare PBKDF2, %2d threads     %8.1f /s\n", threads, bareRate);
    std::printf("  ratio                       %8.2f (goal: at least %.2f) %s\n", ratio, kGoal,
                ratio >= kGoal ? "met" : "MISSED");
    std::printf("%d sign-ins of one user in turn from its own address, median; the flood: %d connections from one "
                "other address (%d of its sign-ins served, %d refused meanwhile)\n",
                timed, floodConnections, floodServed.load(), floodRefused.load());
    std::printf("  under the flood             %8.1f ms\n", floodMedian);
    std::printf("  on the idle pool            %8.1f ms\n", idleMedian);
    std::printf("  ratio                       %8.2f (goal: at most %.2f) %s\n", floodRatio, kFloodGoal,
                floodRatio <= kFloodGoal ? "met" : "MISSED");
    return failures.load() == 0 ? 0 : 1;
}
