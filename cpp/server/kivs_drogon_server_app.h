// The HTTP framework of the server: listeners, I/O threads, the worker threads that run handlers,
// the route table and the event loop. The route rows of routes/ become handlers here
// (kivs_drogon_service_dispatch, through the registrar for declared paths); handlers see only the
// server's own request and response types. The framework itself (Boost.Beast over Asio) stays
// inside the host's own files, which kivs_drogon_server_app_impl.h names.
//
// The I/O threads accept, read, route and write; a handler they call must not block (the liveness
// probe answers there, everything else moves its work to the workers with runOnWorker or to a pool
// of its own), so a slow request never delays another connection's answer.
#pragma once
#include "base/kivs_drogon_adapter.h"

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Answers one request; handlers call it exactly once, from the handler's own I/O thread or
// any other thread.
using KivsDrogonCallback = std::function<void(const KivsDrogonResponse &)>;
using KivsDrogonHandler = std::function<void(const KivsDrogonRequestPtr &, KivsDrogonCallback &&)>;
// Runs `handler` on `request`. Anything the handler throws is caught here: one log line names the
// request and the failure, and the request is answered 500 with the error envelope
// {"err":"internal_error"}, so neither the connection nor the process goes down with it. A handler
// that already moved the callback elsewhere answers from there; the host writes only the first
// answer of a request, so one that answered and then threw keeps its answer.
void kivsDrogonRunGuarded(const KivsDrogonHandler &handler, const KivsDrogonRequestPtr &request,
                          KivsDrogonCallback &&callback);

// Runs before routing; may mark the request for the handler's own OPTIONS handling.
using KivsDrogonPreRoutingAdvice = std::function<void(const KivsDrogonRequest &, bool *customOptions)>;

struct KivsDrogonListener {
    QString host;
    quint16 port = 0;
    bool useTls = false;
    // TLS only: this node's certificate and key, and the CA file whose certificates both
    // verify client certificates and are offered as acceptable client CAs.
    QString certificateFile;
    QString privateKeyFile;
    QString clientCaFile;
    int verifyDepth = 2;
};

struct KivsDrogonAppSettings {
    int ioThreads = 4;
    // The worker threads of runOnWorker (at least 1), and how many jobs may be admitted at once,
    // running or waiting (at least workerThreads); a job beyond that is refused.
    int workerThreads = 4;
    int workerQueueLimit = 256;
    std::size_t clientMaxBodySize = 16u * 1024u * 1024u;
    std::size_t clientMaxMemoryBodySize = 16u * 1024u * 1024u;
    // Also the most a connection's read buffer holds: a request head, or a chunk's framing line,
    // longer than this is refused with 431.
    std::size_t maxHeaderBytes = 64u * 1024u;
    // Request bodies held in memory by all connections together. A declared length that no
    // longer fits, or a chunk that would pass it, is answered 503 {"err":"server_busy"} and the
    // connection closed; a body holds its share until its request is answered.
    std::uint64_t maxBufferedBodyBytes = 256ull * 1024u * 1024u;
    QString uploadPath;
    // A keep-alive connection with no new request, or a request still incomplete, after this
    // many seconds is closed, so a silent or slow client holds nothing for long.
    int idleTimeoutSeconds = 60;
    int requestReadTimeoutSeconds = 60;
    int writeTimeoutSeconds = 60;
    int tlsHandshakeTimeoutSeconds = 10;
};

class KivsDrogonApp {
public:
    // The process's one framework instance (the route rows are registered into it).
    static KivsDrogonApp &instance();

    KivsDrogonApp();
    ~KivsDrogonApp();
    KivsDrogonApp(const KivsDrogonApp &) = delete;
    KivsDrogonApp &operator=(const KivsDrogonApp &) = delete;

    void setSettings(const KivsDrogonAppSettings &settings);
    const KivsDrogonAppSettings &settings() const;
    void addListener(const KivsDrogonListener &listener);

    // `path` may hold "{name}" segments that match any one non-empty segment.
    void registerHandler(const QString &path, KivsDrogonHandler handler, unsigned methods);
    void registerPreRoutingAdvice(KivsDrogonPreRoutingAdvice advice);
    bool hasHandler(const QString &path) const;
    // Work that answers requests from threads of its own (a worker pool) registers how to finish
    // it. At shutdown these steps run after the listeners close and before the I/O loops stop,
    // so every answer is still written and no connection outlives its I/O loop.
    void registerStopStep(std::function<void()> step);

    // Queues `job` for the worker threads, which run jobs in arrival order, each start to finish
    // on one thread. False, without running it, when the limit of admitted jobs is reached or the
    // app is not running (or stopping): the caller answers the request itself (503). Thread-safe.
    // At shutdown every admitted job runs to its end, with its answer written, before the I/O loops
    // stop; the worker threads then end (and with them their database connections).
    bool runOnWorker(std::function<void()> job);
    // Jobs admitted and not yet finished (tests, diagnostics).
    int workerJobsInFlight() const;

    // Opens the listeners, starts the I/O threads and runs the event loop on the calling
    // thread until quit() or SIGINT/SIGTERM. False (with `err`) when a listener cannot open.
    bool run(QString *err);
    // Thread-safe; makes run() return.
    void quit();
    // Ports the listeners are bound to, in the order added (useful with port 0).
    QList<quint16> boundPorts() const;

    // Routes one request without a connection (used by the host and by tests).
    void route(const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) const;

    // Drops listeners, handlers and advices (tests only; never while running).
    void reset();

    class Impl;

private:
    std::unique_ptr<Impl> d;
};
