// The set-up the benchmarks of one route over HTTP share: the real server started as a node of
// one tenant, "corp" (as kivsbench::Node configures the in-process benchmarks), its database
// opened beside it for writing the data once the server's start-up maintenance pass is over, and
// one signed-in, kept-alive connection posting the route as a client's screen does.
//
//     kivsbench::StartedServer server;      // adjust server.launcher.config() before start()
//     server.start();
//     const qint64 tenant = server.addTenant();
//     ... write the data on server.fx.db() in one transaction, with
//     server.markAuditEventsEvaluated() before its COMMIT ...
//     kivsbench::SignedInClient client(server, server.fx.sessionFor(adminId));
//     client.warmWorkers(route, QJsonObject{...});
//     const QByteArray body = client.post(route, QJsonObject{...});
#pragma once
#include "kivs_bench_node.h"
#include "server/kivs_drogon_server.h"
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>

#include <csignal>
#include <malloc.h>
#include <memory>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/types.h>

namespace kivsbench {

// The started server's process, for the handler below.
inline volatile sig_atomic_t g_startedServerPid = 0;

// A failed check aborts and an interrupt ends the benchmark without unwinding the stack, where the
// launcher would stop the server: the handler stops it first, so no server outlives its benchmark.
extern "C" inline void kivsBenchStopStartedServer(int signal)
{
    if (g_startedServerPid > 0)
        ::kill(pid_t(g_startedServerPid), SIGTERM);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

class StartedServer {
public:
    static constexpr const char *kCorp = "corp";

    StartedServer()
    {
        // The benchmark writes hundreds of thousands of rows and its raw reference opens and
        // closes temporary b-trees ("IN (SELECT value FROM json_each(?))" lists, sorts). Once the
        // launcher's threads run, glibc handing freed memory back to the system at every such
        // close costs a TLB shootdown on every core (it made the operation-log fill twenty times
        // slower), which is no part of the work measured. Freed memory stays in this process, and
        // an answer of megabytes is read into reused memory rather than a fresh mapping each round
        // (the client's page faults are no part of the server's work either); the server sets its
        // own allocator.
        mallopt(M_TRIM_THRESHOLD, 256 << 20);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        launcher.config().insert("tenant", QJsonObject{{"mode", "single"}, {"corpId", kCorp}});
        // One maintenance pass at start-up and none while the benchmark runs: a pass could expire
        // or purge the old rows the benchmark writes and change the answers between rounds.
        launcher.config().insert("maintenance", QJsonObject{{"intervalSeconds", 86400}});
    }

    // Starts the server, opens its database and waits until the start-up maintenance pass is over.
    void start()
    {
        QString err;
        check(launcher.start(&err), "server start", err + launcher.output());
        g_startedServerPid = sig_atomic_t(launcher.pid());
        for (int signal : {SIGABRT, SIGINT, SIGTERM})
            std::signal(signal, kivsBenchStopStartedServer);
        check(fx.open(launcher.configPath(), &err), "database", err);
        check(fx.waitForStartUpContentPass(), "start-up maintenance pass", launcher.output());
    }

    // Adds the node's one tenant, "corp"; its id.
    qint64 addTenant()
    {
        const qint64 tenant = fx.addTenant(QString::fromLatin1(kCorp));
        check(tenant > 0, "tenant");
        return tenant;
    }

    // Moves the alert evaluation's cursor past every audit event written so far; call it inside
    // the transaction that writes them, so the evaluation never sees them. The events the benchmark
    // writes in bulk would otherwise keep the evaluation (fifty events a second) writing beside the
    // timed requests for minutes, and could add alerts the answers count.
    void markAuditEventsEvaluated()
    {
        QSqlQuery q(fx.db());
        check(q.exec(QStringLiteral("INSERT INTO audit_alert_cursor(worker_key, last_audit_event_id, updated_at) "
                                    "SELECT 'audit-alert-v1', COALESCE(MAX(id), 0), strftime('%s', 'now') FROM "
                                    "audit_event WHERE true ON CONFLICT(worker_key) DO UPDATE SET "
                                    "last_audit_event_id=excluded.last_audit_event_id, updated_at=excluded.updated_at")),
              "alert cursor", q.lastError().text());
    }

    kivstest::ServerLauncher launcher;
    kivstest::SessionFixture fx;
};

// One kept-alive connection carrying a signed-in user's bearer session.
class SignedInClient {
public:
    SignedInClient(const StartedServer &server, const QString &token)
        : m_server(server),
          m_client(server.launcher.host(), server.launcher.port(), kTimeoutMs),
          m_headers{{"Authorization", "Bearer " + token.toUtf8()}, {"Content-Type", "application/json"}}
    {
        check(!token.isEmpty(), "session");
    }

    // Posts `body` to `route` once on each of as many further connections as the server has
    // workers, every request sent before any answer is read, twice over. Each worker thread reads
    // through its own database connection, and the requests of one kept-alive connection reach
    // whichever worker is free: a burst wakes them all, so before the timing every worker has
    // prepared the route's statements and read its pages, as on a server that has been serving
    // for a while, instead of a few timed rounds paying for cold connections.
    void warmWorkers(const QByteArray &route, const QJsonObject &body)
    {
        const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
        QByteArray request = "POST " + route + " HTTP/1.1\r\nHost: " + m_server.launcher.host().toLatin1() + "\r\n";
        for (const auto &[name, value] : std::as_const(m_headers))
            request += name + ": " + value + "\r\n";
        request += "Content-Length: " + QByteArray::number(json.size()) + "\r\n\r\n" + json;
        std::vector<std::unique_ptr<kivstest::HttpClient>> burst;
        for (int i = 0; i < kivsDrogonWorkerThreadCount(); ++i)
            burst.push_back(std::make_unique<kivstest::HttpClient>(m_server.launcher.host(), m_server.launcher.port(),
                                                                   kTimeoutMs));
        for (int round = 0; round < 2; ++round) {
            for (const auto &c : burst)
                check(c->sendRaw(request), "warm-up request");
            for (const auto &c : burst) {
                const kivstest::HttpReply r = c->readReply();
                check(r.ok && r.status == 200, "warm-up answer", QString::number(r.status) + " " + r.error);
            }
        }
    }

    // Posts `body` to `route`; the answer's body, once its status is 200. The body is not parsed
    // here, so that the client's JSON parser stays out of the timed work.
    QByteArray post(const QByteArray &route, const QJsonObject &body)
    {
        kivstest::HttpReply r = m_client.request("POST", route, m_headers, QJsonDocument(body).toJson(QJsonDocument::Compact));
        if (!r.ok || r.status != 200)
            check(false, route.constData(), QString::number(r.status) + " " + r.error + " " + QString::fromUtf8(r.body));
        return std::move(r.body);
    }

private:
    static constexpr int kTimeoutMs = 120000;

    const StartedServer &m_server;
    kivstest::HttpClient m_client;
    QList<QPair<QByteArray, QByteArray>> m_headers;
};

// The answers of a timed run, to be checked after it. A request repeated on unchanged data gets
// the same bytes each round, so an answer is kept only when its length differs from the last one
// kept: holding hundreds of answers of megabytes each would have the client fault in fresh memory
// during the timing.
class KeptAnswers {
public:
    void add(QByteArray body)
    {
        if (m_kept.isEmpty() || m_kept.last().size() != body.size())
            m_kept.append(std::move(body));
    }
    const QList<QByteArray> &all() const { return m_kept; }

private:
    QList<QByteArray> m_kept;
};

// The "data" object of an answer's body.
inline QJsonObject dataOf(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("data")).toObject();
}

} // namespace kivsbench
