// What the host's files share: the state behind KivsDrogonApp (routes, listeners, I/O loops,
// worker pool, body budget) and how a listener hands an accepted connection to its session.
// The host is split over several files so that no one of them compiles for long: the routing
// (kivs_drogon_server_app.cpp), the plain and TLS connections (kivs_drogon_server_session_*.cpp,
// over kivs_drogon_server_session.h) and the listeners with the run loop
// (kivs_drogon_server_listen.cpp). Only those files include this header.
#pragma once
#include "server/kivs_drogon_adapter_beast.h"
#include "server/kivs_drogon_server_app.h"
#include "server/kivs_drogon_worker_pool.h"

#include <QHash>
#include <QMutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace kivshost {

struct Route {
    QString pattern;
    QStringList segments;  // for patterns with "{name}" segments
    unsigned methods = 0;
    KivsDrogonHandler handler;
};

// The method's bit (KivsDrogonGet, ...); 0 for a method outside HTTP's own set.
unsigned methodBit(const QByteArray &method);

// Serve one accepted connection, on the I/O loop of the strand its socket was accepted on.
void startPlainSession(tcp::socket &&socket, const KivsDrogonApp::Impl &app, const KivsDrogonApp &router);
void startTlsSession(tcp::socket &&socket, ssl::context &tls, const KivsDrogonApp::Impl &app,
                     const KivsDrogonApp &router);
// The server context of a TLS listener; null (with `err`) when its files cannot be loaded.
std::shared_ptr<ssl::context> makeTlsContext(const KivsDrogonListener &l, QString *err);

} // namespace kivshost

class KivsDrogonApp::Impl {
public:
    kivshost::WorkerPool workers;
    KivsDrogonAppSettings settings;
    QList<KivsDrogonListener> listeners;
    std::vector<kivshost::Route> routes;
    QHash<QString, std::size_t> exactRoutes;
    std::vector<KivsDrogonPreRoutingAdvice> advices;
    std::vector<std::function<void()>> stopSteps;

    // Request bodies held by all connections together (settings.maxBufferedBodyBytes).
    std::shared_ptr<KivsBodyBudget> bodyBudget = std::make_shared<KivsBodyBudget>(settings.maxBufferedBodyBytes);
    // Whether the budget's exhaustion was logged (once until it drains again).
    mutable std::atomic<bool> budgetLogged{false};

    mutable QMutex runMutex;
    asio::io_context *mainIo = nullptr;
    std::vector<std::unique_ptr<asio::io_context>> ioContexts;
    std::atomic<std::size_t> nextIo{0};
    QList<quint16> boundPorts;
    std::atomic<bool> quitRequested{false};
    // Answers a handler has given and the I/O loops have not finished writing: a stop lets them
    // out before it ends the loops.
    mutable std::atomic<int> answersOnTheirWay{0};

    // Held by everything that carries one answer to the wire; the last holder gone, it is out
    // (or its connection failed).
    std::shared_ptr<void> answerToken() const
    {
        answersOnTheirWay.fetch_add(1);
        return std::shared_ptr<void>(const_cast<Impl *>(this),
                                     [](void *impl) { static_cast<Impl *>(impl)->answersOnTheirWay.fetch_sub(1); });
    }

    const kivshost::Route *findRoute(const QString &path) const
    {
        const auto it = exactRoutes.constFind(path);
        if (it != exactRoutes.constEnd())
            return &routes[*it];
        const QStringList parts = path.split(QLatin1Char('/'));
        for (const kivshost::Route &r : routes) {
            if (r.segments.isEmpty() || r.segments.size() != parts.size())
                continue;
            bool match = true;
            for (int i = 0; i < parts.size() && match; ++i) {
                const QString &seg = r.segments[i];
                if (seg.startsWith(QLatin1Char('{')) && seg.endsWith(QLatin1Char('}')))
                    match = !parts[i].isEmpty();
                else
                    match = seg == parts[i];
            }
            if (match)
                return &r;
        }
        return nullptr;
    }

    asio::io_context &pickIo()
    {
        return *ioContexts[nextIo.fetch_add(1) % ioContexts.size()];
    }
};
