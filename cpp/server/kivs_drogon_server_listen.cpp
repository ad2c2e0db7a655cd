// The listeners and the run loop of the host: acceptors and signal handling on the calling thread,
// one Asio event loop per I/O thread, the worker threads, and the ordered stop.
#include "server/kivs_drogon_server_app_impl.h"

#include "base/kivs_file_modes.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMutexLocker>
#include <QScopeGuard>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Asio opens and accepts sockets without close-on-exec, and the programs the server starts (the TLS
// apply programs, xfs_io) inherit every descriptor without it. An apply program that starts the
// front proxy would leave a daemon holding the listening socket, so the server could not listen on
// its port again after a restart, and a client's connection would stay open behind the server.
bool closeOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}

// Once a signal has begun the ordered stop, the same signal often comes again (Ctrl-C reaches the
// whole process group and a run script forwards it as SIGTERM). Dropping the server's signal set
// would give SIGINT and SIGTERM their default action back, and a repeat would then kill the process
// halfway through the rest of its stop. A second registration on a context that never runs, kept
// for the rest of the process, holds asio's handler in place, so a repeat is swallowed.
void keepSwallowingStopSignals()
{
    struct Keeper {
        asio::io_context io;
        asio::signal_set swallowed{io, SIGINT, SIGTERM};
    };
    static Keeper *keeper = nullptr;
    if (!keeper)
        keeper = new Keeper;
}

// Accepts connections on one address and hands each to the next I/O loop.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context &io, KivsDrogonApp::Impl &app, const KivsDrogonApp &router,
             std::shared_ptr<ssl::context> tls)
        : m_acceptor(io), m_pause(io), m_app(app), m_router(router), m_tls(std::move(tls))
    {
    }

    bool open(const tcp::endpoint &endpoint, QString *err)
    {
        beast::error_code ec;
        m_acceptor.open(endpoint.protocol(), ec);
        if (!ec && !closeOnExec(m_acceptor.native_handle()))
            ec.assign(errno, asio::error::get_system_category());
        if (!ec)
            m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            m_acceptor.bind(endpoint, ec);
        if (!ec)
            m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            *err = QStringLiteral("listen_failed:%1:%2 %3")
                       .arg(QString::fromStdString(endpoint.address().to_string()))
                       .arg(endpoint.port())
                       .arg(QString::fromStdString(ec.message()));
            return false;
        }
        return true;
    }

    quint16 port() const
    {
        beast::error_code ec;
        return m_acceptor.local_endpoint(ec).port();
    }

    void accept()
    {
        asio::io_context &io = m_app.pickIo();
        try {
            m_acceptor.async_accept(asio::make_strand(io),
                                    [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
                                        self->onAccept(ec, std::move(socket));
                                    });
        } catch (const std::exception &e) {
            // Starting the accept can need a descriptor of its own (the I/O loop's first socket
            // sets up its poller); without one this would end accepting for good.
            pause(e.what());
        }
    }

    void close()
    {
        beast::error_code ec;
        m_acceptor.close(ec);
        m_pause.cancel();
    }

private:
    static bool outOfDescriptors(const beast::error_code &ec)
    {
        return ec.category() == asio::error::get_system_category()
            && (ec.value() == EMFILE || ec.value() == ENFILE);
    }

    void onAccept(beast::error_code ec, tcp::socket socket)
    {
        if (ec == asio::error::operation_aborted || !m_acceptor.is_open())
            return;
        if (outOfDescriptors(ec))
            return pause(ec.message());
        if (!ec) {
            // Fails only for a descriptor that is not open.
            closeOnExec(socket.native_handle());
            if (m_paused) {
                m_paused = false;
                qInfo("accept resumed");
            }
            // An answer goes out in one write; with Nagle's algorithm on, the tail of one larger
            // than a segment (a task list page) would wait for the client's delayed ACK, up to
            // 40 ms on every such answer.
            beast::error_code noDelay;
            socket.set_option(tcp::no_delay(true), noDelay);
            if (m_tls)
                kivshost::startTlsSession(std::move(socket), *m_tls, m_app, m_router);
            else
                kivshost::startPlainSession(std::move(socket), m_app, m_router);
        }
        accept();
    }

    // The waiting connection stays queued and accept fails again at once: retrying straight
    // away would spin a core until descriptors come free. Wait a little instead (logged once).
    void pause(const std::string &why)
    {
        if (!m_paused) {
            m_paused = true;
            qWarning("accept paused: %s; retrying every %d ms until descriptors are free", why.c_str(),
                     kAcceptPauseMs);
        }
        m_pause.expires_after(std::chrono::milliseconds(kAcceptPauseMs));
        m_pause.async_wait([self = shared_from_this()](beast::error_code wec) {
            if (!wec && self->m_acceptor.is_open())
                self->accept();
        });
    }

    static constexpr int kAcceptPauseMs = 100;

    tcp::acceptor m_acceptor;
    asio::steady_timer m_pause;
    bool m_paused = false;
    KivsDrogonApp::Impl &m_app;
    const KivsDrogonApp &m_router;
    std::shared_ptr<ssl::context> m_tls;
};

// Runs `io` until it is stopped. A handler that throws ends run() on this thread only; the
// failure is logged and the loop goes on with its other connections, so one request cannot take
// the process down.
void runLoopCatching(asio::io_context &io, const QString &name)
{
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception &e) {
            qCritical("event loop %s: a handler failed, the loop goes on: %s", qUtf8Printable(name), e.what());
        } catch (...) {
            qCritical("event loop %s: a handler failed, the loop goes on: unknown exception", qUtf8Printable(name));
        }
    }
}

} // namespace

bool KivsDrogonApp::run(QString *err)
{
    d->quitRequested = false;
    d->bodyBudget = std::make_shared<KivsBodyBudget>(d->settings.maxBufferedBodyBytes);
    d->budgetLogged = false;
    auto mainIo = std::make_unique<asio::io_context>();
    const int threads = std::max(1, d->settings.ioThreads);
    d->ioContexts.clear();
    for (int i = 0; i < threads; ++i)
        d->ioContexts.push_back(std::make_unique<asio::io_context>(1));

    if (!d->settings.uploadPath.isEmpty())
        kivsMakeFolders(d->settings.uploadPath, KivsFileAccess::OwnerOnly);

    std::vector<std::shared_ptr<Listener>> listeners;
    // A failed start drops the listeners before the acceptor loop they were made on.
    auto dropListeners = qScopeGuard([&] { listeners.clear(); });
    QList<quint16> ports;
    for (const KivsDrogonListener &l : std::as_const(d->listeners)) {
        std::shared_ptr<ssl::context> tls;
        if (l.useTls) {
            tls = kivshost::makeTlsContext(l, err);
            if (!tls)
                return false;
        }
        beast::error_code ec;
        const auto address = asio::ip::make_address(l.host.toStdString(), ec);
        if (ec) {
            *err = QStringLiteral("listen_address_invalid:%1").arg(l.host);
            return false;
        }
        auto listener = std::make_shared<Listener>(*mainIo, *d, *this, tls);
        if (!listener->open(tcp::endpoint(address, l.port), err))
            return false;
        ports << listener->port();
        listeners.push_back(std::move(listener));
    }
    {
        QMutexLocker lock(&d->runMutex);
        d->boundPorts = ports;
        d->mainIo = mainIo.get();
    }

    d->workers.start(std::max(1, d->settings.workerThreads), d->settings.workerQueueLimit);
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<std::thread> ioThreads;
    for (std::size_t i = 0; i < d->ioContexts.size(); ++i) {
        asio::io_context *ctx = d->ioContexts[i].get();
        guards.push_back(asio::make_work_guard(*ctx));
        ioThreads.emplace_back([ctx, i] { runLoopCatching(*ctx, QStringLiteral("io-%1").arg(i)); });
    }

    auto signals = std::make_unique<asio::signal_set>(*mainIo, SIGINT, SIGTERM);
    asio::io_context &acceptorIo = *mainIo;
    auto stopAll = [&] {
        signals->cancel();
        for (auto &l : listeners)
            l->close();
        acceptorIo.stop();
    };
    signals->async_wait([&](beast::error_code ec, int) {
        if (!ec) {
            keepSwallowingStopSignals();
            stopAll();
        }
    });
    for (auto &l : listeners)
        l->accept();
    // Said once SIGTERM stops the server in order: a supervisor (or a test) that signals the
    // process before this line may find it ended by the signal instead.
    for (std::size_t i = 0; i < listeners.size(); ++i)
        qInfo("serving on %s:%u", qUtf8Printable(d->listeners.at(qsizetype(i)).host), unsigned(ports.at(qsizetype(i))));
    if (d->quitRequested)
        stopAll();
    runLoopCatching(*mainIo, QStringLiteral("acceptor"));

    // The loop has ended: stop accepting, let each I/O loop finish the handler it runs, end.
    for (auto &l : listeners)
        l->close();
    // Other threads still answering finish while the I/O loops can write their answers.
    for (const auto &step : d->stopSteps)
        step();
    d->workers.stop();
    // What the handlers answered is still being written: the I/O loops run on until it is out,
    // within one write time-out, so a request in flight at the stop is not left without its
    // answer. A long download still streaming is cut at the end of that time.
    {
        QElapsedTimer waited;
        waited.start();
        const qint64 limitMs = qint64(std::clamp(d->settings.writeTimeoutSeconds, 1, 30)) * 1000;
        while (d->answersOnTheirWay.load() > 0 && waited.elapsed() < limitMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto &g : guards)
        g.reset();
    for (auto &io : d->ioContexts)
        io->stop();
    for (auto &t : ioThreads)
        t.join();
    {
        QMutexLocker lock(&d->runMutex);
        d->mainIo = nullptr;
        d->boundPorts.clear();
    }
    // Tear down in the order the objects depend on each other. What is still queued on the
    // acceptor loop (a cancelled accept carries the strand of the I/O loop it was to hand its
    // connection to) must go before the I/O loops that own those strands; each I/O loop then
    // takes its own connections with it.
    signals.reset();
    dropListeners.dismiss();
    listeners.clear();
    mainIo.reset();
    guards.clear();
    d->ioContexts.clear();
    return true;
}

void KivsDrogonApp::quit()
{
    QMutexLocker lock(&d->runMutex);
    d->quitRequested = true;
    if (d->mainIo)
        d->mainIo->stop();
}
