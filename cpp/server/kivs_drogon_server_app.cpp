// The HTTP framework on Boost.Beast: one Asio event loop per I/O thread, each connection served
// start to finish on one loop, acceptors and signal handling on the calling thread, and the
// worker threads that run the handlers the I/O threads hand over.
#include "server/kivs_drogon_server_app.h"

#include "base/kivs_drogon_api_declarations.h"
#include "base/kivs_file_modes.h"
#include "server/kivs_drogon_adapter_beast.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QScopeGuard>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

struct Route {
    QString pattern;
    QStringList segments;  // for patterns with "{name}" segments
    unsigned methods = 0;
    KivsDrogonHandler handler;
};

unsigned methodBit(const QByteArray &method)
{
    if (method == "GET")
        return KivsDrogonGet;
    if (method == "HEAD")
        return KivsDrogonHead;
    if (method == "POST")
        return KivsDrogonPost;
    if (method == "PUT")
        return KivsDrogonPut;
    if (method == "DELETE")
        return KivsDrogonDelete;
    if (method == "OPTIONS")
        return KivsDrogonOptions;
    if (method == "PATCH")
        return KivsDrogonPatch;
    return 0;
}

QByteArray allowText(unsigned methods)
{
    static const std::pair<unsigned, const char *> names[] = {
        {KivsDrogonGet, "GET"},         {KivsDrogonHead, "HEAD"},   {KivsDrogonPost, "POST"},
        {KivsDrogonPut, "PUT"},         {KivsDrogonDelete, "DELETE"}, {KivsDrogonOptions, "OPTIONS"},
        {KivsDrogonPatch, "PATCH"},
    };
    QList<QByteArray> parts;
    for (const auto &[bit, name] : names) {
        if (methods & bit)
            parts << name;
    }
    return parts.join(", ");
}

KivsDrogonResponse plainStatus(int status)
{
    KivsDrogonResponse r;
    r.status = status;
    return r;
}

QString sha256Fingerprint(SSL *ssl)
{
    if (!ssl)
        return {};
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (!cert)
        return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    QString out;
    if (X509_digest(cert, EVP_sha256(), md, &len) == 1)
        out = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md), int(len)).toHex());
    X509_free(cert);
    return out;
}

// A hint to the processor that this thread is waiting in a loop.
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    for (int i = 0; i < 32; ++i)
        __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// The worker threads of runOnWorker: a queue in arrival order and a bound on the jobs admitted
// (waiting or running). Started by run() and stopped by it after every admitted job has ended.
// A job's admission ends when it hands its answer over (releaseAnswered) or else when it returns:
// a client that has its answer may send its next request at once, and must not find the slot of
// the request already answered still taken.
//
// A job that needs a sleeping worker wakes the one that went to sleep last. Each worker reads
// through its own database connection, whose page cache and prepared statements stay warm while
// it keeps working; waking the longest sleeper instead (what one shared condition variable does)
// sends a quiet server's requests round all the workers, each with a cold connection, and doubled
// a small search's answer time.
class WorkerPool {
public:
    void start(int threads, int limit)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
        m_running = true;
        m_admitted = 0;
        m_limit = std::max(limit, threads);
        m_idle.clear();
        m_sleepers.clear();
        for (int i = 0; i < threads; ++i)
            m_sleepers.push_back(std::make_unique<Sleeper>());
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this, i] { work(i); });
    }

    bool submit(std::function<void()> job)
    {
        Sleeper *wake = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_running || m_stopping || m_admitted >= m_limit)
                return false;
            ++m_admitted;
            m_queue.push_back(std::move(job));
            m_queued.fetch_add(1, std::memory_order_relaxed);
            const bool alone = m_queue.size() == 1;
            // A worker still polling after its last job takes a job queued alone without being
            // woken; a job queued behind others wakes a sleeping worker, so a burst runs in
            // parallel. The poller stops polling before it takes the lock to look at the queue
            // once more, so a job queued as it stops is never left behind: either it is seen
            // polling here and finds the job, or it is seen stopped and is woken like any sleeper.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if ((!alone || m_polling.load(std::memory_order_seq_cst) == 0) && !m_idle.empty()) {
                wake = m_sleepers[size_t(m_idle.back())].get();
                m_idle.pop_back();
                wake->woken = true;
            }
        }
        if (wake)
            wake->cv.notify_one();
        return true;
    }

    // Refuses new jobs, lets the admitted ones finish and ends the threads.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_running)
                return;
            m_stopping = true;
        }
        for (const auto &sleeper : m_sleepers)
            sleeper->cv.notify_all();
        for (std::thread &t : m_threads)
            t.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.clear();
        m_idle.clear();
        m_sleepers.clear();
        m_running = false;
    }

    int inFlight() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_admitted;
    }

    // Ends the admission of the job running on the calling thread, if it is a worker of a pool
    // whose job still holds it; elsewhere nothing.
    static void releaseAnswered()
    {
        WorkerPool *pool = t_holder;
        if (!pool)
            return;
        t_holder = nullptr;
        std::lock_guard<std::mutex> lock(pool->m_mutex);
        --pool->m_admitted;
    }

private:
    // After a job, one worker at a time polls the queue for a short while before it sleeps: a
    // client on a kept-alive connection sends its next request soon after an answer, and waking
    // a sleeping thread costs more than the poll.
    void pollBriefly()
    {
        int idle = 0;
        if (!m_polling.compare_exchange_strong(idle, 1, std::memory_order_seq_cst))
            return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kPollMicroseconds);
        while (m_queued.load(std::memory_order_relaxed) == 0 && !m_stopping.load(std::memory_order_relaxed)
               && std::chrono::steady_clock::now() < until) {
            cpuRelax();
        }
        m_polling.store(0, std::memory_order_seq_cst);
    }

    void work(int index)
    {
        pthread_setname_np(pthread_self(), "kivs-worker");
        Sleeper &me = *m_sleepers[size_t(index)];
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            while (m_queue.empty() && !m_stopping) {
                me.woken = false;
                m_idle.push_back(index);
                me.cv.wait(lock, [&] { return me.woken || m_stopping.load(); });
                if (!me.woken)
                    m_idle.erase(std::remove(m_idle.begin(), m_idle.end(), index), m_idle.end());
            }
            if (m_queue.empty())
                return;
            std::function<void()> job = std::move(m_queue.front());
            m_queue.pop_front();
            m_queued.fetch_sub(1, std::memory_order_relaxed);
            lock.unlock();
            t_holder = this;
            try {
                job();
            } catch (const std::exception &e) {
                qCritical("worker job failed err=%s", e.what());
            } catch (...) {
                qCritical("worker job failed err=unknown exception");
            }
            job = nullptr;
            lock.lock();
            if (t_holder) {
                t_holder = nullptr;
                --m_admitted;
            }
            if (m_queue.empty() && !m_stopping) {
                lock.unlock();
                pollBriefly();
                lock.lock();
            }
        }
    }

    static constexpr int kPollMicroseconds = 300;

    // A worker's own wake-up: set and notified by the job that chose it.
    struct Sleeper {
        std::condition_variable cv;
        bool woken = false; // under m_mutex
    };

    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Sleeper>> m_sleepers; // one per worker thread
    std::vector<int> m_idle;                          // sleeping workers, the last to sleep at the end
    std::atomic<int> m_queued{0};      // jobs waiting in m_queue
    std::atomic<int> m_polling{0};     // workers polling for the next job instead of sleeping
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    int m_admitted = 0;
    int m_limit = 0;
    static thread_local WorkerPool *t_holder; // the pool whose admission this thread's job holds
    bool m_running = false;
    std::atomic<bool> m_stopping{false}; // written under m_mutex; read without it while polling
};

thread_local WorkerPool *WorkerPool::t_holder = nullptr;

} // namespace

class KivsDrogonApp::Impl {
public:
    WorkerPool workers;
    KivsDrogonAppSettings settings;
    QList<KivsDrogonListener> listeners;
    std::vector<Route> routes;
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

    const Route *findRoute(const QString &path) const
    {
        const auto it = exactRoutes.constFind(path);
        if (it != exactRoutes.constEnd())
            return &routes[*it];
        const QStringList parts = path.split(QLatin1Char('/'));
        for (const Route &r : routes) {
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

// ---- connections ---------------------------------------------------------------------------

namespace {

// A response whose body the host pulls from a stream (KivsDrogonResponse::bodyStream).
struct StreamedBody {
    StreamedBody(KivsBeastStreamResponse &&head, std::shared_ptr<KivsResponseStream> s, qint64 bodyLength)
        : response(std::move(head)), stream(std::move(s)), length(bodyLength), serializer(response)
    {
    }
    KivsBeastStreamResponse response;
    std::shared_ptr<KivsResponseStream> stream;
    qint64 length = -1;  // announced; -1: chunked
    qint64 sent = 0;
    bool ended = false;  // the stream ended itself, or was told to stop
    std::shared_ptr<void> answer; // the answer's token, released with the body
    std::vector<char> block = std::vector<char>(std::size_t(KivsFileRange::kBlock));
    http::response_serializer<http::buffer_body> serializer;
};

// One connection: reads requests one after another (HTTP/1.1 keep-alive), hands each to the
// router and writes its answer before reading the next. Every step runs on the connection's
// own I/O loop, so a handler runs start to finish on one thread.
template <class Derived>
class SessionBase {
public:
    SessionBase(const KivsDrogonApp::Impl &app, const KivsDrogonApp &router)
        : m_app(app), m_router(router)
    {
    }

protected:
    Derived &self() { return static_cast<Derived &>(*this); }

    std::uint64_t bodyLimit() const
    {
        return std::min(m_app.settings.clientMaxBodySize, m_app.settings.clientMaxMemoryBodySize);
    }

    void readNext()
    {
        m_parser.emplace();
        m_budgetShare = std::make_shared<KivsBodyBudgetShare>(m_app.bodyBudget);
        m_guard.arm(*m_parser, m_buffer, m_app.settings.maxHeaderBytes, bodyLimit(), m_budgetShare.get());
        // Waiting for the next request of a kept-alive connection is idle time.
        beast::get_lowest_layer(self().stream())
            .expires_after(std::chrono::seconds(m_app.settings.idleTimeoutSeconds));
        http::async_read_header(self().stream(), m_buffer, *m_parser,
                                [sp = self().shared_from_this()](beast::error_code ec, std::size_t) {
                                    sp->onHeader(ec);
                                });
    }

    void onHeader(beast::error_code ec)
    {
        if (ec)
            return failRead(ec);
        auto &req = m_parser->get();
        const KivsBeastHeadRefusal refusal = kivsBeastHeadRefusal(req);
        if (refusal.status != 0)
            return answerAndClose(refusal.status, refusal.err, req.version());
        // A declared body is refused before any of it is read: over the per-request limit, or
        // more than the bodies all connections hold together may still grow by.
        const auto length = m_parser->content_length();
        if (length && *length > bodyLimit())
            return answerAndClose(413, "body_too_large", req.version());
        if (length && !m_budgetShare->take(*length))
            return answerBusy(req.version());
        // Tell a client that waits for it to send the body.
        if (beast::iequals(req[http::field::expect], "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                           req.version());
            beast::get_lowest_layer(self().stream())
                .expires_after(std::chrono::seconds(m_app.settings.writeTimeoutSeconds));
            http::async_write(self().stream(), *cont,
                              [sp = self().shared_from_this(), cont](beast::error_code wec, std::size_t) {
                                  if (wec)
                                      return sp->close();
                                  sp->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody()
    {
        if (m_parser->is_done())
            return onRequest();
        beast::get_lowest_layer(self().stream())
            .expires_after(std::chrono::seconds(m_app.settings.requestReadTimeoutSeconds));
        http::async_read(self().stream(), m_buffer, *m_parser,
                         [sp = self().shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec)
                                 return sp->failRead(ec);
                             sp->onRequest();
                         });
    }

    void failRead(beast::error_code ec)
    {
        const unsigned version = m_parser && m_parser->is_header_done() ? m_parser->get().version() : 11;
        switch (m_guard.refusal()) {
        case KivsBeastRequestGuard::Refusal::Budget:
            return answerBusy(version);
        case KivsBeastRequestGuard::Refusal::Trailer:
            return answerAndClose(400, "bad_request", version);
        case KivsBeastRequestGuard::Refusal::None:
            break;
        }
        if (ec == http::error::body_limit)
            return answerAndClose(413, "body_too_large", version);
        // A head, or a chunk's framing, that does not fit the read buffer.
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return answerAndClose(431, "header_too_large", version);
        if (ec == http::error::end_of_stream || ec == beast::error::timeout
            || ec == asio::error::operation_aborted || ec == asio::error::eof
            || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated) {
            return close();
        }
        if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
            // Malformed request line, header or body framing.
            return answerAndClose(400, "bad_request", version);
        }
        close();
    }

    void answerAndClose(int status, const char *err, unsigned version)
    {
        m_budgetShare.reset();
        KivsDrogonResponse r = kivsDrogonJsonErr(QString::fromLatin1(err), status);
        write(kivsDrogonBeastResponse(r, version, false), false, true);
    }

    // The bodies of all connections already take all the memory they may: this one goes away.
    void answerBusy(unsigned version)
    {
        if (!m_app.budgetLogged.exchange(true))
            qWarning("request bodies held in memory reached %llu bytes; refusing bodies with 503 until some end",
                     static_cast<unsigned long long>(m_app.bodyBudget->cap()));
        answerAndClose(503, "server_busy", version);
    }

    void onRequest()
    {
        if (m_app.budgetLogged.load() && m_app.bodyBudget->held() < m_app.bodyBudget->cap() / 2)
            m_app.budgetLogged.store(false);
        KivsBeastRequest req = m_parser->release();
        const unsigned version = req.version();
        // A method outside HTTP's own set is refused and the connection closed.
        if (methodBit(QByteArray::fromStdString(std::string(req.method_string()))) == 0)
            return answerAndClose(405, "method_not_allowed", version);
        const bool keepAlive = req.keep_alive();
        const bool head = req.method() == http::verb::head;
        KivsDrogonConnectionFacts facts;
        facts.peerAddress = m_peerAddress;
        facts.tlsPeerFingerprint = self().peerFingerprint();
        auto request = std::make_shared<KivsDrogonRequest>(kivsDrogonRequestFromBeast(req, facts));
        req = {};
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto sp = self().shared_from_this();
        auto executor = self().stream().get_executor();
        // The body's share of the budget is held until the request is answered.
        std::shared_ptr<KivsBodyBudgetShare> share = std::move(m_budgetShare);
        const KivsDrogonApp::Impl &app = m_app;
        m_router.route(request, [sp, executor, version, keepAlive, head, answered, share, &app](
                                    const KivsDrogonResponse &response) {
            if (answered->exchange(true))
                return;
            auto token = app.answerToken();
            WorkerPool::releaseAnswered();
            auto sendWhole = [&](const KivsDrogonResponse &whole) {
                auto res = std::make_shared<KivsBeastResponse>(kivsDrogonBeastResponse(whole, version, keepAlive));
                asio::dispatch(executor, [sp, res, head, keepAlive, token] {
                    sp->write(std::move(*res), head, !keepAlive, token);
                });
            };
            if (!response.bodyFile.isEmpty() || response.bodyStream) {
                // A file or stream body goes out in blocks, never whole in memory.
                KivsDrogonResponse streamed = response;
                if (!streamed.bodyFile.isEmpty()) {
                    streamed.bodyStream = kivsPlainFileStream(streamed.bodyFile, &streamed.bodyLength);
                    streamed.bodyFile.clear();
                }
                if (!streamed.bodyStream)
                    return sendWhole(kivsDrogonJsonErr(QStringLiteral("export_file_unavailable"), 410));
                std::optional<KivsBeastStreamResponse> streamHead = kivsDrogonBeastStreamHead(streamed, version);
                if (!streamHead) {
                    // Nothing is sent yet: the client is told, and the stream lets go of its file.
                    streamed.bodyStream->stop();
                    return sendWhole(kivsDrogonJsonErr(QStringLiteral("internal_error"), 500));
                }
                auto body = std::make_shared<StreamedBody>(std::move(*streamHead), streamed.bodyStream,
                                                           streamed.bodyLength);
                body->answer = token;
                asio::dispatch(executor, [sp, body, head] { sp->writeStream(body, head); });
                return;
            }
            sendWhole(response);
        });
    }

    void write(KivsBeastResponse &&response, bool head, bool closeAfter, std::shared_ptr<void> token = {})
    {
        auto res = std::make_shared<KivsBeastResponse>(std::move(response));
        if (closeAfter)
            res->keep_alive(false);
        if (head) {
            const auto size = res->body().size();
            res->body().clear();
            // A 1xx or 204 answer carries no length even to HEAD.
            if (res->result_int() >= 200 && res->result() != http::status::no_content)
                res->content_length(size);
        }
        beast::get_lowest_layer(self().stream())
            .expires_after(std::chrono::seconds(m_app.settings.writeTimeoutSeconds));
        auto sp = self().shared_from_this();
        if (head) {
            // The header alone: a HEAD answer carries the length of the body it leaves out.
            auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res);
            http::async_write_header(self().stream(), *sr,
                                     [sp, res, sr, closeAfter, token](beast::error_code ec, std::size_t) {
                                         sp->afterWrite(ec, closeAfter);
                                     });
            return;
        }
        http::async_write(self().stream(), *res,
                          [sp, res, closeAfter, token](beast::error_code ec, std::size_t) {
                              sp->afterWrite(ec, closeAfter);
                          });
    }

    // A streamed body: the head, then one block at a time as the stream gives it, each with a
    // fresh write time-out, so a long body to a slow but steady client is not cut by the time-out
    // of a whole answer. The connection closes after the body; a cut of the stream closes it at
    // once from whichever thread cut it, through this connection's own strand.
    void writeStream(const std::shared_ptr<StreamedBody> &body, bool head)
    {
        auto sp = self().shared_from_this();
        std::weak_ptr<Derived> weak = sp;
        auto executor = self().stream().get_executor();
        body->stream->setBackgroundRunner(
            [](std::function<void()> work) { return KivsDrogonApp::instance().runOnWorker(std::move(work)); });
        body->stream->connectionCut()->attach([weak, executor] {
            asio::post(executor, [weak] {
                if (auto s = weak.lock())
                    s->cutConnection();
            });
        });
        beast::get_lowest_layer(self().stream())
            .expires_after(std::chrono::seconds(m_app.settings.writeTimeoutSeconds));
        http::async_write_header(self().stream(), body->serializer, [sp, body, head](beast::error_code ec, std::size_t) {
            if (ec || head)
                return sp->endStream(body);
            sp->writeStreamBlock(body);
        });
    }

    void writeStreamBlock(const std::shared_ptr<StreamedBody> &body)
    {
        auto sp = self().shared_from_this();
        qint64 n = body->stream->read(body->block.data(), qint64(body->block.size()));
        if (body->length >= 0)
            n = std::min(n, body->length - body->sent);
        beast::get_lowest_layer(self().stream())
            .expires_after(std::chrono::seconds(m_app.settings.writeTimeoutSeconds));
        if (n <= 0) {
            body->ended = true;
            if (body->length >= 0 && body->sent < body->length)
                return endStream(body);  // ended short: only the closed connection can say so
            body->response.body().data = nullptr;
            body->response.body().more = false;
            http::async_write(self().stream(), body->serializer,
                              [sp, body](beast::error_code, std::size_t) { sp->endStream(body); });
            return;
        }
        body->sent += n;
        body->response.body().data = body->block.data();
        body->response.body().size = static_cast<std::size_t>(n);
        body->response.body().more = true;
        http::async_write(self().stream(), body->serializer, [sp, body](beast::error_code ec, std::size_t) {
            if (ec == http::error::need_buffer)
                ec = {};
            if (ec)
                return sp->endStream(body);
            sp->writeStreamBlock(body);
        });
    }

    void endStream(const std::shared_ptr<StreamedBody> &body)
    {
        body->stream->connectionCut()->detach();
        if (!body->ended) {
            body->ended = true;
            body->stream->stop();
        }
        close();
    }

    void afterWrite(beast::error_code ec, bool closeAfter)
    {
        if (ec || closeAfter)
            return close();
        readNext();
    }

    void close() { self().shutdown(); }

    const KivsDrogonApp::Impl &m_app;
    const KivsDrogonApp &m_router;
    beast::flat_buffer m_buffer;
    std::optional<KivsBeastRequestParser> m_parser;
    KivsBeastRequestGuard m_guard;
    std::shared_ptr<KivsBodyBudgetShare> m_budgetShare;
    QString m_peerAddress;
};

class PlainSession : public SessionBase<PlainSession>, public std::enable_shared_from_this<PlainSession> {
public:
    PlainSession(tcp::socket &&socket, const KivsDrogonApp::Impl &app, const KivsDrogonApp &router)
        : SessionBase(app, router), m_stream(std::move(socket))
    {
        beast::error_code ec;
        const auto ep = m_stream.socket().remote_endpoint(ec);
        if (!ec)
            m_peerAddress = QString::fromStdString(ep.address().to_string());
    }

    void run() { readNext(); }
    beast::tcp_stream &stream() { return m_stream; }
    QString peerFingerprint() const { return {}; }
    void shutdown()
    {
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        m_stream.socket().close(ec);
    }
    void cutConnection() { shutdown(); }

private:
    beast::tcp_stream m_stream;
};

class TlsSession : public SessionBase<TlsSession>, public std::enable_shared_from_this<TlsSession> {
public:
    TlsSession(tcp::socket &&socket, ssl::context &ctx, const KivsDrogonApp::Impl &app,
               const KivsDrogonApp &router)
        : SessionBase(app, router), m_stream(std::move(socket), ctx)
    {
        beast::error_code ec;
        const auto ep = beast::get_lowest_layer(m_stream).socket().remote_endpoint(ec);
        if (!ec)
            m_peerAddress = QString::fromStdString(ep.address().to_string());
    }

    void run()
    {
        beast::get_lowest_layer(m_stream)
            .expires_after(std::chrono::seconds(m_app.settings.tlsHandshakeTimeoutSeconds));
        m_stream.async_handshake(ssl::stream_base::server,
                                 [sp = shared_from_this()](beast::error_code ec) {
                                     if (ec)
                                         return sp->closeSocket();
                                     sp->m_fingerprint = sha256Fingerprint(sp->m_stream.native_handle());
                                     sp->readNext();
                                 });
    }

    beast::ssl_stream<beast::tcp_stream> &stream() { return m_stream; }
    QString peerFingerprint() const { return m_fingerprint; }
    void shutdown()
    {
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(5));
        m_stream.async_shutdown([sp = shared_from_this()](beast::error_code) { sp->closeSocket(); });
    }
    void closeSocket()
    {
        beast::error_code ec;
        beast::get_lowest_layer(m_stream).socket().close(ec);
    }
    // No orderly TLS close: the body is cut, and the client must see it broken.
    void cutConnection() { closeSocket(); }

private:
    beast::ssl_stream<beast::tcp_stream> m_stream;
    QString m_fingerprint;
};

// Asio opens and accepts sockets without close-on-exec, and the programs the server starts (the TLS
// apply programs, xfs_io) inherit every descriptor without it. An apply program that starts the
// front proxy would leave a daemon holding the listening socket, so the server could not listen on
// its port again after a restart, and a client's connection would stay open behind the server.
bool closeOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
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
                std::make_shared<TlsSession>(std::move(socket), *m_tls, m_app, m_router)->run();
            else
                std::make_shared<PlainSession>(std::move(socket), m_app, m_router)->run();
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

std::shared_ptr<ssl::context> makeTlsContext(const KivsDrogonListener &l, QString *err)
{
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    // No old TLS: 1.2 and later only.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2
                     | ssl::context::no_sslv3 | ssl::context::single_dh_use);
    const std::string cert = QFile::encodeName(l.certificateFile).toStdString();
    const std::string key = QFile::encodeName(l.privateKeyFile).toStdString();
    const std::string ca = QFile::encodeName(l.clientCaFile).toStdString();
    ctx->use_certificate_chain_file(cert, ec);
    if (ec) {
        *err = QStringLiteral("tls_certificate_load_failed:%1").arg(QString::fromStdString(ec.message()));
        return nullptr;
    }
    ctx->use_private_key_file(key, ssl::context::pem, ec);
    if (ec) {
        *err = QStringLiteral("tls_private_key_load_failed:%1").arg(QString::fromStdString(ec.message()));
        return nullptr;
    }
    // The trusted CA both verifies client certificates and is named to clients as acceptable.
    STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca.c_str());
    if (!names) {
        *err = QStringLiteral("tls_client_ca_load_failed");
        return nullptr;
    }
    SSL_CTX_set_client_CA_list(ctx->native_handle(), names);
    ctx->load_verify_file(ca, ec);
    if (ec) {
        *err = QStringLiteral("tls_verify_ca_load_failed:%1").arg(QString::fromStdString(ec.message()));
        return nullptr;
    }
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    ctx->set_verify_depth(l.verifyDepth);
    // The front proxy resumes its sessions to this listener (a new upstream connection of another
    // location); with client certificates OpenSSL refuses a resumption without a session id
    // context, and the proxy's handshake fails with an internal error alert.
    static const unsigned char kSessionContext[] = "kivs-node-listener";
    SSL_CTX_set_session_id_context(ctx->native_handle(), kSessionContext, sizeof(kSessionContext) - 1);
    return ctx;
}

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

// ---- the application -----------------------------------------------------------------------

void kivsDrogonRunGuarded(const KivsDrogonHandler &handler, const KivsDrogonRequestPtr &request,
                          KivsDrogonCallback &&callback)
{
    // The handler receives the callback by reference: one that throws before taking it leaves it
    // here to answer with. One that took it (handing the work to another thread) answers there.
    try {
        handler(request, std::move(callback));
        return;
    } catch (const std::exception &e) {
        qCritical("handler failed method=%s path=%s err=%s", request->method.constData(),
                  qUtf8Printable(request->path), e.what());
    } catch (...) {
        qCritical("handler failed method=%s path=%s err=unknown exception", request->method.constData(),
                  qUtf8Printable(request->path));
    }
    if (callback)
        callback(kivsDrogonJsonErr(QStringLiteral("internal_error"), 500));
}

KivsDrogonApp &KivsDrogonApp::instance()
{
    static KivsDrogonApp app;
    return app;
}

KivsDrogonApp::KivsDrogonApp() : d(std::make_unique<Impl>()) {}
KivsDrogonApp::~KivsDrogonApp() = default;

void KivsDrogonApp::setSettings(const KivsDrogonAppSettings &settings) { d->settings = settings; }
const KivsDrogonAppSettings &KivsDrogonApp::settings() const { return d->settings; }
void KivsDrogonApp::addListener(const KivsDrogonListener &listener) { d->listeners << listener; }

void KivsDrogonApp::registerHandler(const QString &path, KivsDrogonHandler handler, unsigned methods)
{
    Route r;
    r.pattern = path;
    r.methods = methods;
    r.handler = std::move(handler);
    if (path.contains(QLatin1Char('{')))
        r.segments = path.split(QLatin1Char('/'));
    const auto it = d->exactRoutes.constFind(path);
    if (it != d->exactRoutes.constEnd()) {
        d->routes[*it] = std::move(r);
        return;
    }
    d->routes.push_back(std::move(r));
    if (d->routes.back().segments.isEmpty())
        d->exactRoutes.insert(path, d->routes.size() - 1);
}

void KivsDrogonApp::registerPreRoutingAdvice(KivsDrogonPreRoutingAdvice advice)
{
    d->advices.push_back(std::move(advice));
}

void KivsDrogonApp::registerStopStep(std::function<void()> step)
{
    d->stopSteps.push_back(std::move(step));
}

bool KivsDrogonApp::runOnWorker(std::function<void()> job)
{
    return d->workers.submit(std::move(job));
}

int KivsDrogonApp::workerJobsInFlight() const
{
    return d->workers.inFlight();
}

bool KivsDrogonApp::hasHandler(const QString &path) const { return d->findRoute(path) != nullptr; }

void KivsDrogonApp::reset()
{
    d->listeners.clear();
    d->routes.clear();
    d->exactRoutes.clear();
    d->advices.clear();
    d->stopSteps.clear();
}

QList<quint16> KivsDrogonApp::boundPorts() const
{
    QMutexLocker lock(&d->runMutex);
    return d->boundPorts;
}

void KivsDrogonApp::route(const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) const
{
    bool customOptions = false;
    for (const auto &advice : d->advices)
        advice(*request, &customOptions);

    const QByteArray method = request->method;
    const unsigned bit = methodBit(method);
    const Route *route = d->findRoute(request->path);
    if (!route) {
        const std::string path = request->path.toStdString();
        if (kivsDrogonIsDeclaredApiPrefix(path))
            return callback(kivsDrogonJsonErr(QStringLiteral("api_not_declared"), 404));
        return callback(plainStatus(404));
    }
    if (bit == 0) {
        KivsDrogonResponse r = kivsDrogonJsonErr(QStringLiteral("method_not_allowed"), 405);
        r.headers.append({"Allow", allowText(route->methods)});
        return callback(r);
    }
    // OPTIONS is answered here unless the handler takes it and the advice let it through.
    if (bit == KivsDrogonOptions && !(customOptions && (route->methods & KivsDrogonOptions))) {
        KivsDrogonResponse r = plainStatus(200);
        r.headers.append({"Allow", allowText(route->methods | KivsDrogonOptions)});
        return callback(r);
    }
    // HEAD runs a handler like GET, so only routes that declare it take it: on the others it
    // would change state (open a preview, delete an archive, spend a download) unseen.
    if (!(route->methods & bit)) {
        KivsDrogonResponse r = kivsDrogonJsonErr(QStringLiteral("method_not_allowed"), 405);
        r.headers.append({"Allow", allowText(route->methods)});
        return callback(r);
    }
    kivsDrogonRunGuarded(route->handler, request, std::move(callback));
}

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
            tls = makeTlsContext(l, err);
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
        if (!ec)
            stopAll();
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
