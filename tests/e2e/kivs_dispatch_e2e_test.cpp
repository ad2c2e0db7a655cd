// The registrar and the route-row dispatch over real HTTP, on the framework started in this
// test process with route rows whose service is a stand-in: gate refusals, body reading, the
// operation's error and status, the framework's method handling, the host's answer to a
// handler that throws, and where a streamed body's upkeep runs.
#include "base/kivs_json_writer.h"
#include "db/kivs_db.h"
#include "routes/kivs_drogon_route_tables.h"
#include "server/kivs_drogon_registrar.h"
#include "server/kivs_drogon_server_app.h"
#include "server/kivs_drogon_service_dispatch.h"
#include "support/kivs_http_client.h"
#include "support/kivs_test_support.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <chrono>
#include <thread>

using kivstest::jsonOf;

namespace {

using kivstest::HttpClient;
using kivstest::HttpReply;

std::atomic<int> g_operationCalls{0};

// A service of the shape every JSON route uses: built per request from the configuration and
// the request's open database handle.
class EchoService {
public:
    EchoService(const KivsConfig &, QSqlDatabase db) : m_db(db) {}

    QJsonObject echo(const AuthUser &user, const QJsonObject &body, QString *, int *)
    {
        ++g_operationCalls;
        QJsonObject out = body;
        out.insert(QStringLiteral("actorType"), kivsActorTypeName(user.actorType));
        out.insert(QStringLiteral("dbOpen"), m_db.isOpen());
        return out;
    }
    QJsonObject conflict(const AuthUser &, const QJsonObject &, QString *err, int *status)
    {
        *err = QStringLiteral("thing_conflict:detail");
        *status = 409;
        return {};
    }
    QJsonObject errorOnly(const AuthUser &, const QJsonObject &, QString *err, int *)
    {
        *err = QStringLiteral("thing_failed");
        return {};
    }
    QJsonObject explode(const QJsonObject &, QString *, int *) { throw std::runtime_error("service exploded"); }

private:
    QSqlDatabase m_db;
};

// One answer two ways: as a QJsonObject, and written as bytes by the JSON writer (members in
// another order) for the server to send unparsed. Each sets the same status.
class AnswerService {
public:
    AnswerService(const KivsConfig &, QSqlDatabase) {}

    static constexpr int kStatus = 201;
    static constexpr qint64 kSize = (qint64(1) << 53) + 1;

    QJsonObject asObject(const QJsonObject &body, QString *, int *status) const
    {
        *status = kStatus;
        return QJsonObject{{QStringLiteral("id"), QStringLiteral("R-7")},
                           {QStringLiteral("名称"), QStringLiteral("文件 \"一\"\n")},
                           {QStringLiteral("size"), kSize},
                           {QStringLiteral("done"), true},
                           {QStringLiteral("echo"), body}};
    }
    KivsJsonBytes asBytes(const QJsonObject &body, QString *, int *status) const
    {
        *status = kStatus;
        KivsJsonObjectWriter w;
        w.value("echo", body);
        w.boolean("done", true);
        w.integer("size", kSize);
        w.text("名称", "文件 \"一\"\n");
        w.text("id", "R-7");
        return {w.finish()};
    }
    KivsJsonBytes bytesError(const QJsonObject &, QString *err, int *status) const
    {
        *err = QStringLiteral("thing_conflict:detail");
        *status = 409;
        return {};
    }
    KivsJsonBytes noBytes(const QJsonObject &, QString *, int *) const { return {}; }
};

// A gate the slow route's handlers wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = true;
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void set(bool value)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = value;
        }
        opened.notify_all();
    }
};

// A streamed body of `total` bytes of 'x' in small blocks, announced as `length` bytes (-1:
// chunked). What the host did with it is kept per route for the test to read, with the stream's
// cut, so the test can cut it from its own thread.
struct TestStreamState {
    std::atomic<qint64> sent{0};
    std::atomic<bool> stopped{false};
    std::shared_ptr<KivsConnectionCut> cut;
};

class TestStream final : public KivsResponseStream {
public:
    TestStream(qint64 total, std::shared_ptr<TestStreamState> state) : m_left(total), m_state(std::move(state)) {}
    qint64 read(char *buffer, qint64 capacity) override
    {
        const qint64 n = std::min({capacity, m_left, qint64(1000)});
        std::memset(buffer, 'x', size_t(n));
        m_left -= n;
        m_state->sent += n;
        return n;
    }
    void stop() override { m_state->stopped = true; }

private:
    qint64 m_left;
    std::shared_ptr<TestStreamState> m_state;
};

QMutex g_streamMutex;
QHash<QString, std::shared_ptr<TestStreamState>> g_streams;

std::shared_ptr<TestStreamState> lastStream(const QString &path)
{
    QMutexLocker lock(&g_streamMutex);
    return g_streams.value(path);
}

KivsRouteRow streamRoute(const char *path, qint64 total, qint64 length,
                         QList<QPair<QByteArray, QByteArray>> headers = {})
{
    return {path, KivsDrogonGet | KivsDrogonHead,
            kivsRaw([total, length, headers](const KivsConfig &, const KivsDrogonRequest &request) {
                auto state = std::make_shared<TestStreamState>();
                KivsDrogonResponse r;
                r.contentType = "application/octet-stream";
                r.headers = headers;
                r.bodyStream = std::make_shared<TestStream>(total, state);
                r.bodyLength = length;
                state->cut = r.bodyStream->connectionCut();
                QMutexLocker lock(&g_streamMutex);
                g_streams.insert(request.path, state);
                return r;
            }),
            KivsRouteUndeclared};
}

// A stream that hands work to the background on its first read, as a leased download renews or
// releases its lease there: where that work ran, and where the read that handed it over ran.
struct UpkeepState {
    std::mutex mutex;
    std::thread::id readThread;
    std::thread::id workThread;
    bool ran = false;
};

class UpkeepStream final : public KivsResponseStream {
public:
    explicit UpkeepStream(std::shared_ptr<UpkeepState> state) : m_state(std::move(state)) {}
    qint64 read(char *buffer, qint64 capacity) override
    {
        if (m_left == kTotal) {
            {
                std::lock_guard<std::mutex> lock(m_state->mutex);
                m_state->readThread = std::this_thread::get_id();
            }
            runInBackground([state = m_state] {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->workThread = std::this_thread::get_id();
                state->ran = true;
            });
        }
        const qint64 n = std::min({capacity, m_left, qint64(1000)});
        std::memset(buffer, 'u', size_t(n));
        m_left -= n;
        return n;
    }
    void stop() override {}

    static constexpr qint64 kTotal = 10000;

private:
    std::shared_ptr<UpkeepState> m_state;
    qint64 m_left = kTotal;
};

std::shared_ptr<UpkeepState> g_upkeep;

class DispatchE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new kivstest::TempDir;
        // The handlers refer to the configuration, as they do to the server's: it lives as long.
        s_config = new KivsConfig(kivstest::configIn(*s_dir));
        // The node's organisation, which user-operation records of the public actor are filed under.
        s_config->tenant.corpId = QStringLiteral("corp-dispatch");
        const KivsConfig &config = *s_config;
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        {
            // The request gate looks sessions up in the database.
            KivsDb db(config);
            QString dbErr;
            if (!db.open(&dbErr) || !db.init(&dbErr))
                ADD_FAILURE() << dbErr.toStdString();
            QSqlQuery q(db.db());
            if (!q.exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                       "VALUES(1, 'corp-dispatch', 'Dispatch', 0, 0, 0)")))
                ADD_FAILURE() << q.lastError().text().toStdString();
        }
        KivsDrogonApp &app = KivsDrogonApp::instance();
        KivsDrogonAppSettings settings;
        settings.ioThreads = 2;
        settings.workerThreads = kWorkers;
        settings.workerQueueLimit = kWorkerLimit;
        app.setSettings(settings);
        KivsDrogonListener web;
        web.host = QStringLiteral("127.0.0.1");
        web.port = 0;
        app.addListener(web);
        kivsDrogonRegisterRouteTable(config, kivsHealthStaticErrorRoutes());
        const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
        kivsDrogonRegisterRouteTable(
            config,
            {
                {"/api/public/v2/file-access/preview/open", getPost, kivsBind(&EchoService::echo)},
                // A second registration by the same owner changes nothing.
                {"/api/public/v2/file-access/preview/open", getPost, kivsBind(&EchoService::conflict),
                 KivsRouteBodyRequired},
                {"/api/public/v2/extract-links/extract-access/public-extract-open", KivsDrogonPost,
                 kivsBind(&EchoService::echo), KivsRouteBodyRequired},
                {"/api/public/v2/extract-links/extract-access/public-extract-verify-code", getPost,
                 kivsBind(&EchoService::conflict)},
                {"/api/public/v2/file-access/library-extract/download", getPost, kivsBind(&EchoService::errorOnly)},
                {"/api/public/v2/file-access/preview/resource/{previewId}", KivsDrogonGet | KivsDrogonHead,
                 kivsBind(&EchoService::echo)},
                {"/api/v2/policies/policy-rules/search", getPost, kivsBind(&EchoService::echo)},
                // The same answer as an object and as bytes, on routes whose declarations write
                // a user-operation record naming the target ("id") the answer holds.
                {"/api/v2/approvals/approval-requests/cancel", KivsDrogonPost, kivsBind(&AnswerService::asObject),
                 KivsRoutePublic},
                {"/api/v2/approvals/approval-requests/approve", KivsDrogonPost, kivsBind(&AnswerService::asBytes),
                 KivsRoutePublic},
                {"/api/v2/approvals/approval-policies/read", KivsDrogonPost, kivsBind(&AnswerService::bytesError),
                 KivsRoutePublic},
                {"/api/v2/approvals/approval-policies/preview", KivsDrogonPost, kivsBind(&AnswerService::noBytes),
                 KivsRoutePublic},
                // Handlers that throw: a service method on the I/O thread, the same on the
                // authentication pool, and special routes throwing a standard and a foreign exception.
                {"/api/public/v2/file-access/task-extract/download", getPost, kivsBind(&EchoService::explode),
                 KivsRoutePublic},
                {"/api/v2/audit-reporting/retention-runs/status", getPost, kivsBind(&EchoService::explode),
                 KivsRoutePublic | KivsRouteOnAuthPool},
                {"/api/public/v2/file-access/preview/status", getPost,
                 kivsRaw([](const KivsConfig &, const KivsDrogonRequest &) -> KivsDrogonResponse {
                     throw std::logic_error("raw handler failed");
                 })},
                {"/api/v2/audit-reporting/retention-runs/dry-run", getPost,
                 kivsRaw([](const KivsConfig &, const KivsDrogonRequest &) -> KivsDrogonResponse { throw 42; })},
                // Streamed bodies: whole, chunked, ending short of their length, and one that
                // would run for ever unless cut.
                streamRoute("/test/stream/whole", 100000, 100000),
                streamRoute("/test/stream/chunked", 100000, -1),
                streamRoute("/test/stream/short", 50000, 100000),
                streamRoute("/test/stream/endless", qint64(1) << 40, qint64(1) << 40),
                // A stream with upkeep work, answered on the I/O thread, so it is served while every
                // worker admission is taken.
                {"/test/stream/upkeep", KivsDrogonGet,
                 kivsRaw([](const KivsConfig &, const KivsDrogonRequest &) {
                     g_upkeep = std::make_shared<UpkeepState>();
                     KivsDrogonResponse r;
                     r.contentType = "application/octet-stream";
                     r.bodyStream = std::make_shared<UpkeepStream>(g_upkeep);
                     r.bodyLength = UpkeepStream::kTotal;
                     return r;
                 }),
                 KivsRouteUndeclared | KivsRouteOnIoThread},
                // Answers with a header longer than a head holds, streamed and whole.
                streamRoute("/test/stream/oversized-header", 100000, 100000,
                            {{"Content-Disposition", QByteArray(70000, 'd')}}),
                {"/test/whole/oversized-header", KivsDrogonGet,
                 kivsRaw([](const KivsConfig &, const KivsDrogonRequest &) {
                     KivsDrogonResponse r;
                     r.contentType = "text/plain";
                     r.body = "bytes";
                     r.headers = {{"Content-Disposition", QByteArray(70000, 'd')}};
                     return r;
                 }),
                 KivsRouteUndeclared},
                // A large answer given only once the test opens its gate.
                {"/test/slow/large", KivsDrogonGet,
                 kivsRaw([](const KivsConfig &, const KivsDrogonRequest &) {
                     s_largeGate.wait();
                     KivsDrogonResponse r;
                     r.contentType = "application/octet-stream";
                     r.body = QByteArray(kLargeAnswer, 'y');
                     return r;
                 }),
                 KivsRouteUndeclared},
                // Holds its worker until the test opens the gate.
                {"/api/public/v2/identity-session/login-context/read", getPost,
                 kivsRaw([](const KivsConfig &, const KivsDrogonRequest &) {
                     s_slowGate.wait();
                     return kivsDrogonJsonData(QJsonObject{{QStringLiteral("slow"), true}});
                 })},
            });
        startApp();
    }
    static void TearDownTestSuite()
    {
        KivsDrogonApp::instance().quit();
        s_thread->join();
        delete s_thread;
        delete s_config;
        delete s_dir;
    }
    void SetUp() override { ASSERT_NE(s_port, 0); }

    static constexpr int kWorkers = 2;
    static constexpr int kWorkerLimit = 3;

    static inline Gate s_slowGate;
    static inline Gate s_largeGate;
    static constexpr int kLargeAnswer = 24 * 1024 * 1024;

    static void startApp()
    {
        s_thread = new std::thread([] {
            QString err;
            s_runOk = KivsDrogonApp::instance().run(&err);
        });
        kivstest::waitUntil([] { return !KivsDrogonApp::instance().boundPorts().isEmpty(); }, 10000, 5);
        const QList<quint16> ports = KivsDrogonApp::instance().boundPorts();
        s_port = ports.isEmpty() ? 0 : ports.first();
    }

    static kivstest::TempDir *s_dir;
    static KivsConfig *s_config;
    static std::thread *s_thread;
    static quint16 s_port;
    static bool s_runOk;
};

kivstest::TempDir *DispatchE2e::s_dir = nullptr;
KivsConfig *DispatchE2e::s_config = nullptr;
std::thread *DispatchE2e::s_thread = nullptr;
quint16 DispatchE2e::s_port = 0;
bool DispatchE2e::s_runOk = false;

TEST_F(DispatchE2e, RequestSequence)
{
    struct Case {
        const char *name;
        QByteArray method;
        QByteArray target;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int status;
        const char *err;           // expected "err", or nullptr for a success envelope
        const char *dataMember;    // for success: a member of "data" ...
        const char *dataValue;     // ... and its string value
        bool operationRuns;
    } cases[] = {
        {"public route, query fills an empty body", "GET", "/api/public/v2/file-access/preview/open?a=1&b=x+y&a=2",
         {}, "", 200, nullptr, "a", "1", true},
        {"query plus sign stays", "GET", "/api/public/v2/file-access/preview/open?b=x+y%20z", {}, "", 200, nullptr,
         "b", "x+y z", true},
        {"body member beats query", "POST", "/api/public/v2/file-access/preview/open?a=q", {},
         R"({"a":"body"})", 200, nullptr, "a", "body", true},
        {"public actor", "POST", "/api/public/v2/file-access/preview/open", {}, "{}", 200, nullptr, "actorType",
         "public", true},
        {"optional body malformed", "POST", "/api/public/v2/file-access/preview/open", {}, "[1]", 400, "bad_json",
         nullptr, nullptr, false},
        {"required body empty", "POST", "/api/public/v2/extract-links/extract-access/public-extract-open", {}, "",
         400, "bad_json", nullptr, nullptr, false},
        {"required body present", "POST", "/api/public/v2/extract-links/extract-access/public-extract-open", {},
         R"({"k":"v"})", 200, nullptr, "k", "v", true},
        {"operation error with status", "POST",
         "/api/public/v2/extract-links/extract-access/public-extract-verify-code", {}, "{}", 409,
         "thing_conflict:detail", nullptr, nullptr, false},
        {"operation error without status", "POST", "/api/public/v2/file-access/library-extract/download", {}, "{}",
         200, "thing_failed", nullptr, nullptr, false},
        {"path parameter route", "GET", "/api/public/v2/file-access/preview/resource/abc123", {}, "", 200, nullptr,
         "actorType", "public", true},
        {"protected route without bearer", "POST", "/api/v2/policies/policy-rules/search", {}, "{}", 401,
         "missing_bearer", nullptr, nullptr, false},
        {"protected route with unknown bearer", "POST", "/api/v2/policies/policy-rules/search",
         {{"authorization", "Bearer not-a-session"}}, "{}", 401, "unauthorized", nullptr, nullptr, false},
        {"wrong method on a registered path", "DELETE", "/api/public/v2/file-access/preview/open", {}, "", 405,
         "method_not_allowed", nullptr, nullptr, false},
    };
    HttpClient c(QStringLiteral("127.0.0.1"), s_port);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const int before = g_operationCalls.load();
        const HttpReply r = c.request(k.method, k.target, k.headers, k.body);
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(r.status, k.status) << r.body.toStdString();
        const QJsonObject o = jsonOf(r);
        if (k.err) {
            EXPECT_EQ(o.value(QStringLiteral("err")).toString(), QLatin1String(k.err)) << r.body.toStdString();
        } else {
            const QJsonObject data = o.value(QStringLiteral("data")).toObject();
            EXPECT_EQ(data.value(QLatin1String(k.dataMember)).toString(), QLatin1String(k.dataValue))
                << r.body.toStdString();
            EXPECT_TRUE(data.value(QStringLiteral("dbOpen")).toBool());
        }
        EXPECT_EQ(g_operationCalls.load() - before, k.operationRuns ? 1 : 0);
    }
}

// A method that writes its answer as bytes answers exactly as the object form does: status,
// headers and body; its record names the target from the answer as the object form's does. Its
// errors and an answer of no bytes go out as for any other method.
TEST_F(DispatchE2e, AnswerWrittenAsBytesMatchesTheObjectForm)
{
    const QByteArray body = R"({"note":"é😀","list":[1,2.5,null],"nested":{"b":1,"a":"x"}})";
    HttpClient c(QStringLiteral("127.0.0.1"), s_port);
    const auto post = [&](const char *path, const QByteArray &identity) {
        return c.request("POST", path, {{"X-Kiv-Request-Identity", identity}}, body);
    };
    const HttpReply object = post("/api/v2/approvals/approval-requests/cancel", "bytes-test-object");
    const HttpReply bytes = post("/api/v2/approvals/approval-requests/approve", "bytes-test-bytes");
    ASSERT_TRUE(object.ok) << object.error.toStdString();
    ASSERT_TRUE(bytes.ok) << bytes.error.toStdString();
    EXPECT_EQ(object.status, AnswerService::kStatus);
    EXPECT_EQ(bytes.status, object.status);
    EXPECT_EQ(bytes.body.toStdString(), object.body.toStdString());
    EXPECT_EQ(bytes.headers, object.headers);
    EXPECT_EQ(bytes.header("Content-Type"), "application/json");
    EXPECT_EQ(jsonOf(bytes).value(QStringLiteral("data")).toObject().value(QStringLiteral("echo")).toObject(),
              QJsonDocument::fromJson(body).object());

    // Each route's record, found by its request identity, names the answer's "id".
    KivsDb db(*s_config);
    QString dbErr;
    ASSERT_TRUE(db.open(&dbErr)) << dbErr.toStdString();
    const struct {
        const char *identity;
        const char *actionKey;
    } records[] = {{"bytes-test-object", "approval.cancel"}, {"bytes-test-bytes", "approval.decide"}};
    for (const auto &r : records) {
        SCOPED_TRACE(r.identity);
        QSqlQuery q(db.db());
        q.prepare(QStringLiteral("SELECT action_key, target_fingerprint, status FROM audit_event "
                                 "WHERE request_identity=? AND event_type='user.operation'"));
        q.addBindValue(QString::fromLatin1(r.identity));
        ASSERT_TRUE(q.exec());
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), QLatin1String(r.actionKey));
        const QByteArray target = QByteArray(r.actionKey) + "|id=R-7";
        EXPECT_EQ(q.value(1).toString(),
                  QString::fromLatin1(QCryptographicHash::hash(target, QCryptographicHash::Sha256).toHex()));
        EXPECT_EQ(q.value(2).toString(), QStringLiteral("success"));
        EXPECT_FALSE(q.next());
    }

    const HttpReply error = c.request("POST", "/api/v2/approvals/approval-policies/read", {}, body);
    ASSERT_TRUE(error.ok) << error.error.toStdString();
    EXPECT_EQ(error.status, 409);
    EXPECT_EQ(error.body, R"({"err":"thing_conflict:detail"})");
    const HttpReply none = c.request("POST", "/api/v2/approvals/approval-policies/preview", {}, body);
    ASSERT_TRUE(none.ok) << none.error.toStdString();
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, R"({"data":{}})");
}

// The framework answers a method a route does not declare with 405 and the route's methods,
// without running the handler: HEAD included, which would otherwise run a GET route's operation
// (open a preview, delete a record) with its answer thrown away. A route that declares HEAD runs
// it and the host leaves the body out; OPTIONS is answered by the framework.
TEST_F(DispatchE2e, FrameworkMethodHandling)
{
    const struct Case {
        const char *name;
        QByteArray method;
        QByteArray target;
        int status;
        const char *allow;  // the "Allow" header expected, or nullptr when none is checked
        bool handlerRuns;
        bool bodyExpected;
    } cases[] = {
        {"HEAD on a GET and POST operation", "HEAD", "/api/public/v2/file-access/preview/open?a=1", 405, "GET, POST",
         false, false},
        {"HEAD on a POST operation", "HEAD", "/api/public/v2/extract-links/extract-access/public-extract-open", 405,
         "POST", false, false},
        {"HEAD on a route that declares it", "HEAD", "/api/public/v2/file-access/preview/resource/x", 200, nullptr,
         true, false},
        {"POST on a route that does not declare it", "POST", "/api/public/v2/file-access/preview/resource/x", 405,
         "GET, HEAD", false, true},
        {"OPTIONS on an ordinary route", "OPTIONS", "/api/public/v2/file-access/preview/open", 200, "GET, POST, OPTIONS",
         false, false},
    };
    HttpClient c(QStringLiteral("127.0.0.1"), s_port);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const int before = g_operationCalls.load();
        const HttpReply r = c.request(k.method, k.target, {}, k.method == "POST" ? QByteArray("{}") : QByteArray());
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(r.status, k.status);
        if (k.allow) {
            EXPECT_EQ(r.header("Allow"), QByteArray(k.allow));
        }
        EXPECT_EQ(g_operationCalls.load() - before, k.handlerRuns ? 1 : 0);
        if (k.bodyExpected)
            EXPECT_EQ(jsonOf(r).value(QStringLiteral("err")).toString(), QStringLiteral("method_not_allowed"));
        else
            EXPECT_TRUE(r.body.isEmpty());
        // The length of the answer a GET would get, or of the refusal.
        if (k.method == "HEAD") {
            EXPECT_GT(r.header("Content-Length").toInt(), 0);
        }
    }
}

TEST_F(DispatchE2e, RegistrarKeepsTheFirstHandlerOfAnOwner)
{
    EXPECT_EQ(kivsDrogonRegisteredRouteOwner(QStringLiteral("/api/public/v2/file-access/preview/open")),
              QStringLiteral("KivsPublicPreviewService::open"));
    EXPECT_TRUE(kivsDrogonRegisteredRouteOwner(QStringLiteral("/api/v2/not/registered")).isEmpty());
}

// Critical log lines of this process, collected while a test runs.
class CriticalLines {
public:
    CriticalLines() { s_previous = qInstallMessageHandler(&CriticalLines::collect); }
    ~CriticalLines() { qInstallMessageHandler(s_previous); }
    QStringList lines() const
    {
        QMutexLocker lock(&s_mutex);
        return s_lines;
    }

private:
    static void collect(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (type == QtCriticalMsg) {
            QMutexLocker lock(&s_mutex);
            s_lines << text;
        }
        if (s_previous)
            s_previous(type, context, text);
    }
    static inline QMutex s_mutex;
    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};

TEST_F(DispatchE2e, AThrowingHandlerAnswers500AndTheConnectionLives)
{
    const CriticalLines log;
    const struct {
        const char *path;
        const char *logged;
    } cases[] = {
        {"/api/public/v2/file-access/task-extract/download", "err=service exploded"},
        {"/api/v2/audit-reporting/retention-runs/status", "err=service exploded"},
        {"/api/public/v2/file-access/preview/status", "err=raw handler failed"},
        {"/api/v2/audit-reporting/retention-runs/dry-run", "err=unknown exception"},
    };
    HttpClient c(QStringLiteral("127.0.0.1"), s_port);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.path);
        HttpReply r = c.request("POST", k.path, {}, "{}");
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(jsonOf(r), QJsonObject({{QStringLiteral("err"), QStringLiteral("internal_error")}}));
        EXPECT_NE(r.header("Connection").toLower(), "close");
        ASSERT_TRUE(c.isConnected());
        // The same connection serves the next request.
        r = c.request("POST", "/api/public/v2/file-access/preview/open", {}, R"({"a":"again"})");
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(r.status, 200);
        const QString line = QStringLiteral("handler failed method=POST path=%1 %2")
                                 .arg(QLatin1String(k.path), QLatin1String(k.logged));
        EXPECT_EQ(log.lines().count(line), 1) << log.lines().join(QLatin1Char('\n')).toStdString();
    }
    EXPECT_EQ(c.get("/health").status, 200);
}

// A header longer than the head can hold (a value over 64 KiB) is a fault of the answer, not of the
// connection: the client is told 500 before any byte of the body, the stream is let go unread, and
// the connection serves the next request.
TEST_F(DispatchE2e, AnAnswerWhoseHeadCannotBeBuiltIs500)
{
    HttpClient c(QStringLiteral("127.0.0.1"), s_port);
    for (const char *path : {"/test/stream/oversized-header", "/test/whole/oversized-header"}) {
        SCOPED_TRACE(path);
        const HttpReply r = c.get(path);
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(jsonOf(r), QJsonObject({{QStringLiteral("err"), QStringLiteral("internal_error")}}));
        EXPECT_TRUE(r.header("Content-Disposition").isEmpty());
        ASSERT_TRUE(c.isConnected());
        EXPECT_EQ(c.get("/health").status, 200);
    }
    const auto state = lastStream("/test/stream/oversized-header");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->stopped.load());
    EXPECT_EQ(state->sent.load(), 0);
}

TEST_F(DispatchE2e, StreamedBodiesGoOutInBlocksAndACutEndsThemShort)
{
    const QByteArray whole(100000, 'x');
    {
        HttpClient c(QStringLiteral("127.0.0.1"), s_port);
        const HttpReply r = c.get("/test/stream/whole");
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Length"), QByteArray("100000"));
        EXPECT_EQ(r.header("Connection").toLower(), QByteArray("close"));
        EXPECT_TRUE(r.body == whole);
        EXPECT_FALSE(lastStream("/test/stream/whole")->stopped.load());
    }
    {
        HttpClient c(QStringLiteral("127.0.0.1"), s_port);
        const HttpReply r = c.get("/test/stream/chunked");
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(r.header("Transfer-Encoding").toLower(), QByteArray("chunked"));
        EXPECT_TRUE(r.body == whole);
    }
    {
        // Ends short of its length: the client can only tell from the closed connection.
        HttpClient c(QStringLiteral("127.0.0.1"), s_port);
        const HttpReply r = c.get("/test/stream/short");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, QStringLiteral("truncated body"));
    }
    {
        // HEAD: the announced length, no body; the stream is told to stop unread.
        HttpClient c(QStringLiteral("127.0.0.1"), s_port);
        const HttpReply r = c.request("HEAD", "/test/stream/whole");
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(r.header("Content-Length"), QByteArray("100000"));
        EXPECT_TRUE(kivstest::waitUntil([] { return lastStream("/test/stream/whole")->stopped.load(); }, 5000));
        EXPECT_EQ(lastStream("/test/stream/whole")->sent.load(), 0);
    }
    // A cut from another thread closes the connection mid-body and stops the stream.
    HttpClient c(QStringLiteral("127.0.0.1"), s_port);
    c.setReceiveBufferBytes(16 * 1024);
    ASSERT_TRUE(c.sendRaw("GET /test/stream/endless HTTP/1.1\r\nHost: kivs\r\n\r\n"));
    const HttpReply head = c.readHead();
    ASSERT_TRUE(head.ok) << head.error.toStdString();
    EXPECT_FALSE(c.readSome(1000).isEmpty());
    const auto state = lastStream("/test/stream/endless");
    ASSERT_TRUE(state);
    std::thread([state] { state->cut->cut(); }).join();
    EXPECT_GE(c.drainUntilClose(10000), 0);
    EXPECT_TRUE(kivstest::waitUntil([&] { return state->stopped.load(); }, 5000));
    EXPECT_LT(state->sent.load(), qint64(1) << 30);
    // The server goes on answering.
    EXPECT_EQ(HttpClient(QStringLiteral("127.0.0.1"), s_port).get("/health").status, 200);
}

TEST_F(DispatchE2e, HandlersRunOnBoundedWorkersAndTheProbeStaysOnTheIoThreads)
{
    const char *slow = "/api/public/v2/identity-session/login-context/read";
    KivsDrogonApp &app = KivsDrogonApp::instance();
    s_slowGate.set(false);
    // Every admission taken: two handlers running, one waiting.
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < kWorkerLimit; ++i) {
        clients.emplace_back([&, slow] {
            HttpClient c(QStringLiteral("127.0.0.1"), s_port);
            const HttpReply r = c.request("POST", slow, {}, "{}");
            if (r.ok && r.status == 200 && jsonOf(r).value(QStringLiteral("data")).toObject().value(
                                                QStringLiteral("slow")).toBool())
                ++answered;
        });
    }
    kivstest::waitUntil([&] { return app.workerJobsInFlight() >= kWorkerLimit; }, 10000, 2);
    ASSERT_EQ(app.workerJobsInFlight(), kWorkerLimit);

    HttpClient c(QStringLiteral("127.0.0.1"), s_port);
    // The next handler is refused at once, not queued behind the slow ones.
    const int before = g_operationCalls.load();
    HttpReply r = c.request("POST", "/api/public/v2/file-access/preview/open", {}, "{}");
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(jsonOf(r).value(QStringLiteral("err")).toString(), QStringLiteral("server_busy"));
    EXPECT_EQ(g_operationCalls.load(), before);
    // The liveness probe is answered meanwhile.
    r = c.get("/health");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);

    s_slowGate.set(true);
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(answered.load(), kWorkerLimit);
    r = c.request("POST", "/api/public/v2/file-access/preview/open", {}, "{}");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
}

// A stream's upkeep (a lease's renewal or release, a database write that may wait for a lock)
// never runs on the I/O thread that reads the stream, even when every worker admission is taken:
// it then runs on the stream upkeep thread, and the stream is served all the same.
TEST_F(DispatchE2e, StreamUpkeepNeverRunsOnTheIoThreadWhenTheWorkersAreFull)
{
    const char *slow = "/api/public/v2/identity-session/login-context/read";
    KivsDrogonApp &app = KivsDrogonApp::instance();
    s_slowGate.set(false);
    std::vector<std::thread> clients;
    for (int i = 0; i < kWorkerLimit; ++i) {
        clients.emplace_back([slow] {
            HttpClient c(QStringLiteral("127.0.0.1"), s_port);
            c.request("POST", slow, {}, "{}");
        });
    }
    kivstest::waitUntil([&] { return app.workerJobsInFlight() >= kWorkerLimit; }, 10000, 2);
    ASSERT_EQ(app.workerJobsInFlight(), kWorkerLimit);

    const HttpReply r = HttpClient(QStringLiteral("127.0.0.1"), s_port).get("/test/stream/upkeep");
    EXPECT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.body, QByteArray(UpkeepStream::kTotal, 'u'));
    const std::shared_ptr<UpkeepState> state = g_upkeep;
    ASSERT_TRUE(state);
    EXPECT_TRUE(kivstest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->ran;
    }, 10000));
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        EXPECT_NE(state->workThread, state->readThread);
        EXPECT_NE(state->workThread, std::thread::id());
    }
    s_slowGate.set(true);
    for (auto &t : clients)
        t.join();
}

// A worker polls the queue for a while after each job instead of sleeping at once. Requests that
// come while it polls, just as it stops, or after it sleeps must all be taken: a job queued as the
// poll ends and left without a wake-up would hang its client. Pauses across the poll window, from
// several clients at once and from one alone.
TEST_F(DispatchE2e, RequestsArrivingAroundAWorkersPollAreAllAnswered)
{
    const std::vector<int> pausesMicros = {0, 20, 100, 200, 250, 280, 290, 295, 300, 305, 310, 320, 350, 500, 1000, 3000};
    std::atomic<int> failures{0};
    const auto client = [&](int offset) {
        HttpClient c(QStringLiteral("127.0.0.1"), s_port, 2000);
        for (int round = 0; round < 3; ++round) {
            for (size_t i = 0; i < pausesMicros.size(); ++i) {
                std::this_thread::sleep_for(
                    std::chrono::microseconds(pausesMicros[(i + size_t(offset)) % pausesMicros.size()]));
                const HttpReply r = c.request("POST", "/api/public/v2/file-access/preview/open", {}, "{}");
                if (!r.ok || r.status != 200)
                    ++failures;
            }
        }
    };
    client(0);
    std::vector<std::thread> clients;
    for (int k = 0; k < kWorkerLimit; ++k)
        clients.emplace_back(client, k * 5);
    for (auto &t : clients)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// The server is told to stop while a handler is still working on a large answer: the stop waits
// for the handler, and then for its answer to be written out whole, before it ends the I/O loops.
TEST_F(DispatchE2e, AnAnswerStillOnItsWayWhenTheServerStopsGoesOutWhole)
{
    s_largeGate.set(false);
    HttpReply reply;
    std::thread client([&] {
        HttpClient c(QStringLiteral("127.0.0.1"), s_port, 20000);
        c.setReceiveBufferBytes(64 * 1024);
        reply = c.get("/test/slow/large");
    });
    ASSERT_TRUE(kivstest::waitUntil([] { return KivsDrogonApp::instance().workerJobsInFlight() >= 1; }, 10000, 2));
    std::thread stopper([] { KivsDrogonApp::instance().quit(); });
    // The handler finishes only after the stop began: the stop closes the listeners first, then
    // waits for the handlers.
    EXPECT_TRUE(kivstest::waitUntil([] { return !HttpClient(QStringLiteral("127.0.0.1"), s_port, 1000).connect(); },
                                    10000));
    s_largeGate.set(true);
    stopper.join();
    client.join();
    s_thread->join();
    delete s_thread;
    s_thread = nullptr;
    EXPECT_TRUE(s_runOk);
    ASSERT_TRUE(reply.ok) << reply.error.toStdString();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), kLargeAnswer);
    // The same server starts again for whatever runs after this.
    startApp();
    ASSERT_NE(s_port, 0);
    EXPECT_EQ(HttpClient(QStringLiteral("127.0.0.1"), s_port).get("/health").status, 200);
}

TEST(DispatchRegistrar, UndeclaredPathStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(kivsDrogonRegisterDeclaredHandler(
                     QStringLiteral("/api/v2/not/declared"),
                     [](const KivsDrogonRequestPtr &, KivsDrogonCallback &&) {}, KivsDrogonGet),
                 "undeclared drogon API route path=/api/v2/not/declared");
}

} // namespace
