// The set-up the benchmarks of one route over HTTP share: the real server started as a node of
// one tenant, "corp" (as kivsbench::Node configures the in-process benchmarks), its database opened beside it for writing the data once the
// server's start-up maintenance pass is over, and one signed-in, kept-alive connection posting
// the route as a client's screen does.
//
//     kivsbench::StartedServer server;      // adjust server.launcher.config() before start()
//     server.start();
//     const qint64 tenant = server.fx.addTenant(kivsbench::StartedServer::kCorp);
//     ... write the data on server.fx.db() in one transaction, with
//     server.markAuditEventsEvaluated() before its COMMIT ...
//     kivsbench::SignedInClient client(server, server.fx.sessionFor(adminId));
//     const QByteArray body = client.post(route, QJsonObject{...});
#pragma once
#include "kivs_bench_node.h"
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>

#include <csignal>
#include <utility>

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
        : m_client(server.launcher.host(), server.launcher.port(), 120000),
          m_headers{{"Authorization", "Bearer " + token.toUtf8()}, {"Content-Type", "application/json"}}
    {
        check(!token.isEmpty(), "session");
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
    kivstest::HttpClient m_client;
    QList<QPair<QByteArray, QByteArray>> m_headers;
};

// The "data" object of an answer's body.
inline QJsonObject dataOf(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("data")).toObject();
}

} // namespace kivsbench
