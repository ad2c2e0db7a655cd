// The real server program over real HTTP: liveness and root routes, the front proxy's error
// bridge, undeclared paths, hostile input and an orderly stop on SIGTERM.
#include "db/kivs_db.h"
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStorageInfo>
#include <QThread>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using kivstest::jsonOf;

namespace {

using kivstest::HttpClient;
using kivstest::HttpReply;
using kivstest::ServerLauncher;

// One server for the whole suite: starting it is the slow part.
class ServerE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_server = new ServerLauncher;
        QString err;
        s_started = s_server->start(&err);
        s_startError = err;
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_started) << s_startError.toStdString(); }

    HttpClient client(int timeoutMs = 10000) const
    {
        return HttpClient(s_server->host(), s_server->port(), timeoutMs);
    }
    // After hostile input the server must still answer everybody else.
    void expectStillServing() const
    {
        HttpClient c(s_server->host(), s_server->port());
        const HttpReply r = c.get("/health");
        EXPECT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(r.status, 200);
    }

    static ServerLauncher *s_server;
    static bool s_started;
    static QString s_startError;
};

ServerLauncher *ServerE2e::s_server = nullptr;
bool ServerE2e::s_started = false;
QString ServerE2e::s_startError;

TEST_F(ServerE2e, LivenessAndRootOnOneKeptAliveConnection)
{
    HttpClient c = client();
    HttpReply r = c.get("/health");
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.status, 200);
    const QJsonObject data = jsonOf(r).value(QStringLiteral("data")).toObject();
    EXPECT_EQ(data.value(QStringLiteral("status")).toString(), QStringLiteral("ok"));
    EXPECT_EQ(data.value(QStringLiteral("protocol")).toString(), QStringLiteral("kiv-liveness-v2"));
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("X-Kiv-Liveness-Protocol"), "kiv-liveness-v2");

    // The same connection serves the next requests (HTTP/1.1 keep-alive).
    r = c.request("HEAD", "/api/health");
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.isEmpty());
    EXPECT_EQ(r.header("X-Kiv-Liveness-Protocol"), "kiv-liveness-v2");
    ASSERT_TRUE(c.isConnected());

    // A 204 carries no Content-Length at all (RFC 9110 section 8.6), and the connection goes on.
    r = c.request("OPTIONS", "/health");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.header("Allow"), "GET, HEAD, OPTIONS");
    EXPECT_FALSE(r.hasHeader("Content-Length"));

    r = c.request("POST", "/api/health", {}, "{}");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(jsonOf(r).value(QStringLiteral("err")).toString(), QStringLiteral("method_not_allowed"));
    EXPECT_EQ(r.header("Allow"), "GET, HEAD, OPTIONS");

    r = c.get("/");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/x-zerosize");
    EXPECT_TRUE(r.body.isEmpty());
    EXPECT_TRUE(c.isConnected());
}

// A client that waits for "100 Continue" gets the interim answer without a length, then the
// final answer once it sent the body.
TEST_F(ServerE2e, InterimContinueCarriesNoLength)
{
    HttpClient c = client();
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(c.sendRaw("POST /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                          "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n"));
    const HttpReply interim = c.readReply();
    ASSERT_TRUE(interim.ok) << interim.error.toStdString();
    EXPECT_EQ(interim.status, 100);
    EXPECT_FALSE(interim.hasHeader("Content-Length"));
    ASSERT_TRUE(c.sendRaw("{}"));
    const HttpReply final = c.readReply();
    ASSERT_TRUE(final.ok) << final.error.toStdString();
    EXPECT_EQ(final.status, 405);
    EXPECT_TRUE(final.hasHeader("Content-Length"));
}

TEST_F(ServerE2e, UnknownPaths)
{
    struct Case {
        const char *method;
        const char *target;
        int status;
        const char *err;  // nullptr: no JSON envelope expected
    } cases[] = {
        {"GET", "/api/v2/no/such/route", 404, "api_not_declared"},
        {"POST", "/api/public/v2/no-such", 404, "api_not_declared"},
        {"GET", "/api/v2/no-such?x=%2F", 404, "api_not_declared"},
        {"GET", "/no/such/page", 404, nullptr},
        {"GET", "/api/v3/x", 404, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        HttpClient http = client();
        const HttpReply r = http.request(c.method, c.target);
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(r.status, c.status);
        if (c.err) {
            EXPECT_EQ(jsonOf(r).value(QStringLiteral("err")).toString(), QLatin1String(c.err));
        }
    }
}

TEST_F(ServerE2e, ErrorBridgeAnswersHtmlOrJson)
{
    const QByteArray path = "/internal/nginx/v1/errors/file-channel";
    HttpClient c = client();

    HttpReply r = c.get(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_FALSE(r.body.isEmpty());

    r = c.request("GET", path, {{"X-Kiv-Error", "policy_rate_limited:250"}, {"X-Kiv-Status", "429"},
                                {"X-Kiv-Rate-Limit-Retry-After", "3"},
                                {"X-Kiv-Rate-Limit-Retry-After-Ms", "2500"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.header("Retry-After"), "3");
    EXPECT_EQ(r.header("X-Kiv-Rate-Limit-Retry-After-Ms"), "2500");

    // Query fallback: the first of repeated names wins and "+" stays a plus sign.
    r = c.get(path + "?status=404&status=500&err=a+b");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 404);

    // JSON for API clients; a storage refusal carries the proxy's volume facts.
    r = c.request("POST", path, {{"X-Kiv-Error", "source_storage_space_insufficient:disk"},
                                 {"X-Kiv-Status", "507"}, {"x-kiv-response-format", "json"},
                                 {"X-Kiv-Storage-Volume-Role", "data"},
                                 {"X-Kiv-Storage-Required-Bytes", "1000"},
                                 {"X-Kiv-Storage-Available-Bytes", "10"},
                                 {"X-Kiv-Storage-Retryable", "0"}},
                  "");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 507);
    const QJsonObject o = jsonOf(r);
    EXPECT_EQ(o.value(QStringLiteral("code")).toString(), QStringLiteral("source_storage_space_insufficient"));
    EXPECT_EQ(o.value(QStringLiteral("volumeRole")).toString(), QStringLiteral("data"));
    EXPECT_EQ(o.value(QStringLiteral("requiredBytes")).toInteger(), 1000);
    EXPECT_EQ(o.value(QStringLiteral("availableBytes")).toInteger(), 10);
    EXPECT_FALSE(o.value(QStringLiteral("retryable")).toBool());

    // OPTIONS reaches the handler rather than being answered by the framework.
    r = c.request("OPTIONS", path, {{"X-Kiv-Status", "410"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 410);
}

// A rate-limit refusal handed on by the proxy carries its bare code and the retry time in a header:
// the JSON form tells the client that time, unless the code brings its own.
TEST_F(ServerE2e, ErrorBridgeJsonRateLimitCarriesTheRetryTimeTheProxyPassedOn)
{
    struct Case {
        const char *name;
        QByteArray code;
        QByteArray millis;  // X-Kiv-Rate-Limit-Retry-After-Ms, none when empty
        qint64 retryAfterMs;
    };
    const Case cases[] = {
        {"the bare code, the proxy's time of days", "policy_rate_limited", "259200000", 259200000},
        {"the bare code, the proxy's time of a moment", "policy_rate_limited", "2500", 2500},
        {"the code's own time decides", "policy_rate_limited:250", "2500", 250},
        {"a detail that is no time, the proxy's time", "policy_rate_limited:later", "2500", 2500},
        {"no time at all", "policy_rate_limited", "", 1000},
        {"a header that is no number", "policy_rate_limited", "soon", 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<QPair<QByteArray, QByteArray>> headers{{"X-Kiv-Error", c.code}, {"X-Kiv-Status", "429"},
                                                     {"X-Kiv-Response-Format", "json"},
                                                     {"X-Kiv-Rate-Limit-Retry-After", "259200"}};
        if (!c.millis.isEmpty())
            headers.append({"X-Kiv-Rate-Limit-Retry-After-Ms", c.millis});
        HttpClient http = client();
        const HttpReply r = http.request("GET", "/internal/nginx/v1/errors/file-channel", headers);
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(r.status, 429);
        const QJsonObject o = jsonOf(r);
        EXPECT_EQ(o.value(QStringLiteral("err")).toString(), QStringLiteral("policy_rate_limited"))
            << r.body.toStdString();
        EXPECT_EQ(o.value(QStringLiteral("retryAfterMs")).toInteger(), c.retryAfterMs) << r.body.toStdString();
    }
}

// Hostile or broken requests: each gets a 4xx answer, the connection is closed, and the
// server goes on serving others.
TEST_F(ServerE2e, BadInputIsRefusedAndTheConnectionClosed)
{
    const QByteArray kChunkedHead =
        "POST /internal/nginx/v1/errors/file-channel HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char *name;
        QByteArray raw;
        int status;
    } cases[] = {
        {"garbage request line", "THIS IS NOT HTTP\r\n\r\n", 400},
        {"bad header line", "GET /health HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
        {"bad content length", "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
        {"unknown method", "BREW /health HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"oversize header", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + QByteArray(70000, 'a') + "\r\n\r\n", 431},
        {"declared body over 16 MiB",
         "POST /internal/nginx/v1/errors/file-channel HTTP/1.1\r\nHost: x\r\nContent-Length: 16777217\r\n\r\n",
         413},
        // Trailer fields would join the headers after the head was checked; a long one used to
        // make the parser throw on an I/O thread and end the process.
        {"trailer field of 65534 bytes", kChunkedHead + "1\r\na\r\n0\r\nX-T: " + QByteArray(65534, 'a') + "\r\n\r\n",
         431},
        {"small trailer field", kChunkedHead + "1\r\na\r\n0\r\nX-T: a\r\n\r\n", 400},
        // A coding the server does not decode must not leave the body to be read as the next request.
        {"identity coding smuggling a request",
         "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n",
         501},
        {"gzip before chunked", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"chunked not last", "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 400},
        {"chunked twice",
         "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        // Routes match the path as sent; an encoded slash or NUL could only smuggle a boundary.
        {"encoded slash in the path", "GET /api/v2/no%2Fsuch HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"encoded slash, lower case", "GET /health%2f HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"encoded NUL in the path", "GET /health%00 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient http = client();
        ASSERT_TRUE(http.sendRaw(c.raw));
        const HttpReply r = http.readReply();
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(http.waitForPeerClose(5000));
        expectStillServing();
    }
}

// A chunked body whose last chunk arrives in pieces ("0\r\n", "\r", "\n") is read as any other:
// the parser re-enters the last chunk with fewer bytes than a check in Beast expects, which
// aborted builds that keep assertions (the sanitizer build runs this test too). The pauses only
// make separate segments likely; coalesced they still form a valid request.
TEST_F(ServerE2e, ALastChunkArrivingInPiecesIsRead)
{
    HttpClient http = client();
    ASSERT_TRUE(http.sendRaw("POST /internal/nginx/v1/errors/file-channel HTTP/1.1\r\nHost: x\r\nX-Kiv-Status: 409\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"));
    for (const char *piece : {"\r", "\n"}) {
        QThread::msleep(50);
        ASSERT_TRUE(http.sendRaw(piece));
    }
    const HttpReply r = http.readReply();
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.status, 409);
    expectStillServing();
}

TEST_F(ServerE2e, BodySizeLimitIsSixteenMebibytes)
{
    const QByteArray path = "/internal/nginx/v1/errors/file-channel";
    HttpClient c = client(30000);
    // Exactly the limit is accepted.
    HttpReply r = c.request("POST", path, {{"X-Kiv-Status", "409"}}, QByteArray(16777216, 'x'));
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.status, 409);

    // A chunked body that grows past the limit is cut off with 413.
    HttpClient chunked = client(30000);
    QByteArray head = "POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(chunked.sendRaw(head));
    const QByteArray piece(1 << 20, 'y');
    const QByteArray chunk = QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    for (int i = 0; i < 17; ++i) {
        if (!chunked.sendRaw(chunk))
            break;  // the server may already have answered and closed
    }
    r = chunked.readReply();
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.status, 413);
    expectStillServing();
}

TEST_F(ServerE2e, SilentClientDoesNotBlockOthers)
{
    // Connections that send half a request hold no I/O thread: more of them than there are
    // I/O threads leave the server answering.
    std::vector<std::unique_ptr<HttpClient>> silent;
    for (int i = 0; i < 16; ++i) {
        silent.push_back(std::make_unique<HttpClient>(s_server->host(), s_server->port()));
        ASSERT_TRUE(silent.back()->sendRaw("GET /health HTTP/1.1\r\nHost: x\r\n"));
    }
    expectStillServing();
}

TEST(ServerLifecycle, SigtermStopsInOrderWithStatusZero)
{
    ServerLauncher server;
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    HttpClient c(server.host(), server.port());
    EXPECT_EQ(c.get("/health").status, 200);
    EXPECT_EQ(server.stop(), 0) << server.output().toStdString();
    EXPECT_FALSE(server.output().contains(QLatin1String("did not stop")));
}

// Ctrl-C in a terminal signals the whole group, and the run script forwards it as SIGTERM too, so
// the server may be signalled again while it stops. A repeated signal must not end the ordered stop
// halfway (the run script saw the server end with status 143 instead of 0).
TEST(ServerLifecycle, SignalsRepeatedDuringTheStopLeaveItOrderly)
{
    ServerLauncher server;
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    HttpClient c(server.host(), server.port());
    EXPECT_EQ(c.get("/health").status, 200);
    const pid_t pid = pid_t(server.pid());
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    // Keep signalling until the process has ended (gone, or a zombie left for stop() to reap).
    const auto ended = [pid] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        return close < 0 || line.mid(close + 2, 1) == "Z";
    };
    for (int i = 0; i < 200000 && !ended(); ++i) {
        ::kill(pid, SIGTERM);
        ::usleep(200);
    }
    EXPECT_EQ(server.stop(), 0) << server.output().toStdString();
}

TEST(ServerLifecycle, RefusesADatabaseAtAnotherVersion)
{
    ServerLauncher server;
    QString out;
    // Start once to create the database, then make it look newer than this program.
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    ASSERT_EQ(server.stop(), 0) << server.output().toStdString();
    {
        const QString sql = QStringLiteral("INSERT INTO schema_version(version, applied_at) VALUES(90, 0)");
        ASSERT_EQ(QProcess::execute(QStringLiteral("sqlite3"), {server.dbPath(), sql}), 0);
    }
    EXPECT_FALSE(server.start(&err, 10000));
    EXPECT_TRUE(err.contains(QLatin1String("db version err"))) << err.toStdString();
}

// A second server started on a running one's database stops before it touches anything: it would
// take the running process's claimed work over as an earlier process's and run its workers beside
// it. The running server goes on serving.
TEST(ServerLifecycle, ASecondServerOnTheSameDatabaseDoesNotStart)
{
    ServerLauncher first;
    QString err;
    ASSERT_TRUE(first.start(&err)) << err.toStdString();
    ServerLauncher second;
    second.config() = first.config();
    second.config().insert("dbPath", first.dbPath());
    // The second configuration names a peer the first does not have: a start that wrote it would
    // change the running server's peers.
    QJsonArray peers = second.config().value("peers").toArray();
    peers.append(QJsonObject{{"nodeId", "node-x"}, {"apiBase", "https://x.invalid:1"},
                             {"fileBase", "https://x.invalid:1"}, {"enabled", false}});
    second.config().insert("peers", peers);
    EXPECT_FALSE(second.start(&err, 10000));
    EXPECT_TRUE(err.contains(QLatin1String("instance_already_running"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QLatin1String("took over"))) << err.toStdString();
    {
        QString dbErr;
        const KivsConfig config = KivsConfig::fromJsonFile(first.configPath(), &dbErr);
        KivsDb db(config);
        ASSERT_TRUE(db.open(&dbErr)) << dbErr.toStdString();
        EXPECT_EQ(kivstest::queryValue(db.db(), QStringLiteral("SELECT COUNT(*) FROM node_peer WHERE node_id='node-x'"))
                      .toInt(),
                  0);
    }
    // Nor do the maintenance modes run under it.
    QString out;
    for (const char *mode : {"--init-db", "--migrate-db"}) {
        EXPECT_EQ(second.runOnce({QStringLiteral("--config"), first.configPath(), QLatin1String(mode)}, &out), 1)
            << mode << out.toStdString();
        EXPECT_TRUE(out.contains(QLatin1String("instance_already_running"))) << mode << out.toStdString();
    }
    HttpClient c(first.host(), first.port());
    EXPECT_EQ(c.get("/health").status, 200);
    EXPECT_EQ(first.stop(), 0) << first.output().toStdString();
}

// The lock beside the database is opened without following a link and taken only as a regular
// file of the node's own account with one link: a start (which may run as root) would otherwise
// create or open a file wherever a link planted at that name points. Each is refused by its code,
// by a start and by the maintenance modes, with a line saying what to do, and left as it was.
TEST(ServerLifecycle, AnInstanceLockThatIsNotTheNodesOwnFileIsRefusedAndLeftAsItWas)
{
    constexpr uid_t kOtherAccount = 65534;
    enum class Plant { LinkToNothing, LinkToAFile, SecondLink, ForeignOwner, Fifo };
    const struct {
        const char *name;
        Plant plant;
        const char *code;
        const char *advice;
    } cases[] = {
        {"a link to nothing", Plant::LinkToNothing, "instance_lock_is_link:", "remove the link (what it points to stays)"},
        {"a link to another account's file", Plant::LinkToAFile, "instance_lock_is_link:",
         "remove the link (what it points to stays)"},
        {"a second name of another file", Plant::SecondLink, "instance_lock_has_links:", "remove this name"},
        {"a lock another account owns", Plant::ForeignOwner, "instance_lock_foreign_owner:", "chown it to that account"},
        {"a named pipe", Plant::Fifo, "instance_lock_not_a_file:", "move it out of the way"},
    };
    bool skipped = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.plant == Plant::ForeignOwner && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        ServerLauncher server;
        QString err;
        QString output;
        ASSERT_TRUE(server.writeConfig(&err)) << err.toStdString();
        ASSERT_EQ(server.runOnce({QStringLiteral("--config"), server.configPath(), QStringLiteral("--init-db")}, &output), 0)
            << output.toStdString();
        const QString lock = server.dbPath() + QStringLiteral(".lock");
        const QString elsewhere = server.dir().file(QStringLiteral("elsewhere"));
        const QByteArray lockName = QFile::encodeName(lock);
        const QByteArray target = QFile::encodeName(elsewhere);
        ASSERT_TRUE(QFile::remove(lock));
        if (c.plant == Plant::LinkToAFile || c.plant == Plant::SecondLink) {
            ASSERT_TRUE(kivstest::writeBytes(elsewhere, "another account's file"));
            ASSERT_EQ(::chmod(target.constData(), 0644), 0);
        }
        switch (c.plant) {
        case Plant::LinkToNothing:
        case Plant::LinkToAFile:
            ASSERT_EQ(::symlink(target.constData(), lockName.constData()), 0);
            break;
        case Plant::SecondLink:
            ASSERT_EQ(::link(target.constData(), lockName.constData()), 0);
            break;
        case Plant::ForeignOwner:
            ASSERT_TRUE(kivstest::writeBytes(lock, QByteArray()));
            ASSERT_EQ(::chown(lockName.constData(), kOtherAccount, kOtherAccount), 0);
            break;
        case Plant::Fifo:
            ASSERT_EQ(::mkfifo(lockName.constData(), 0600), 0);
            break;
        }
        const QString code = QString::fromUtf8(c.code) + lock;
        EXPECT_FALSE(server.start(&err, 10000));
        EXPECT_TRUE(err.contains(code)) << err.toStdString();
        EXPECT_TRUE(err.contains(QLatin1String(c.advice))) << err.toStdString();
        EXPECT_EQ(server.runOnce({QStringLiteral("--config"), server.configPath(), QStringLiteral("--init-db")}, &output), 1)
            << output.toStdString();
        EXPECT_TRUE(output.contains(code)) << output.toStdString();

        if (c.plant == Plant::LinkToNothing) {
            EXPECT_FALSE(QFileInfo::exists(elsewhere)) << "nothing was created through the link";
        }
        if (c.plant == Plant::LinkToAFile || c.plant == Plant::SecondLink) {
            EXPECT_EQ(kivstest::readBytes(elsewhere), QByteArray("another account's file"));
            struct stat st {};
            ASSERT_EQ(::stat(target.constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        }
        struct stat st {};
        ASSERT_EQ(::lstat(lockName.constData(), &st), 0) << "what stands at the lock's name stays";
        if (c.plant == Plant::ForeignOwner) {
            EXPECT_EQ(st.st_uid, kOtherAccount);
        }
    }
    if (skipped)
        GTEST_SKIP() << "the case of a lock another account owns takes root";
}

// Request bodies held by all connections together stay under one cap: a body that no longer fits
// is refused with 503 before any of it is read (declared length) or as soon as a chunk would pass
// the cap, and what a closed connection held is free again.
TEST(ServerLimits, BodiesHeldAcrossConnectionsShareOneCap)
{
    ServerLauncher server;
    server.setEnvironment({QStringLiteral("KIV_DROGON_MAX_BUFFERED_BODY_BYTES=1048576")});
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    const QByteArray path = "/internal/nginx/v1/errors/file-channel";
    const auto head = [&](qint64 length) {
        return "POST " + path + " HTTP/1.1\r\nHost: x\r\nX-Kiv-Status: 409\r\nContent-Length: " + QByteArray::number(length)
            + "\r\n\r\n";
    };

    // A stalled upload holds 700,000 bytes of the 1 MiB. Connections are served in no fixed
    // order, so readiness is observed rather than assumed: a complete request just over the
    // remaining 348,576 bytes is refused only once the stalled head has been counted. If a probe
    // happened to be counted first, the stalled head itself was refused; it is then sent again.
    std::unique_ptr<HttpClient> stalled;
    const bool held = kivstest::waitUntil(
        [&] {
            if (!stalled || stalled->waitForPeerClose(100)) {
                stalled = std::make_unique<HttpClient>(server.host(), server.port());
                EXPECT_TRUE(stalled->sendRaw(head(700000) + QByteArray(1000, 'x')));
            }
            HttpClient probe(server.host(), server.port());
            const HttpReply r =
                probe.request("POST", path, {{"X-Kiv-Status", "409"}}, QByteArray(1048576 - 700000 + 1, 'y'));
            EXPECT_TRUE(r.status == 409 || r.status == 503) << r.status;
            return r.status == 503;
        },
        30000, 0);
    ASSERT_TRUE(held);

    HttpClient declared(server.host(), server.port());
    ASSERT_TRUE(declared.sendRaw(head(700000)));
    HttpReply r = declared.readReply();
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(kivstest::errOf(r), QStringLiteral("server_busy"));
    EXPECT_TRUE(declared.waitForPeerClose(5000));

    HttpClient chunked(server.host(), server.port());
    ASSERT_TRUE(chunked.sendRaw("POST " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const QByteArray piece(512 * 1024, 'z');
    chunked.sendRaw(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
    r = chunked.readReply();
    ASSERT_TRUE(r.ok) << r.error.toStdString();
    EXPECT_EQ(r.status, 503);

    // Once the stalled connection is gone its share is free again.
    stalled->close();
    int status = 0;
    kivstest::waitUntil(
        [&] {
            HttpClient again(server.host(), server.port(), 30000);
            status = again.request("POST", path, {{"X-Kiv-Status", "409"}}, QByteArray(700000, 'w')).status;
            return status != 503;
        },
        10000, 0);
    EXPECT_EQ(status, 409);
}

// The database, its write-ahead log and the log files hold user names and addresses: nobody but
// the owner may read them.
TEST(ServerLifecycle, DatabaseAndLogsAreOwnerOnly)
{
    ServerLauncher server;
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    HttpClient c(server.host(), server.port());
    ASSERT_EQ(c.get("/health").status, 200);
    QStringList files{server.dbPath(), server.dbPath() + QStringLiteral("-wal")};
    const QDir logs(server.dir().file(QStringLiteral("log")));
    for (const QString &name : logs.entryList(QDir::Files))
        files << logs.filePath(name);
    ASSERT_GE(files.size(), 3) << "no log file written";
    for (const QString &file : files) {
        SCOPED_TRACE(file.toStdString());
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 0777);
    }
}

// A start on a database left open to others (a copy made under a usual umask) makes it owner-only
// and says so once, on the console and in the log, though the start looks at the file more than
// once on its way to serving.
TEST(ServerLifecycle, ADatabaseOpenToOthersIsMadeOwnerOnlyWithOneLine)
{
    ServerLauncher server;
    QString err;
    QString output;
    ASSERT_TRUE(server.writeConfig(&err)) << err.toStdString();
    ASSERT_EQ(server.runOnce({QStringLiteral("--config"), server.configPath(), QStringLiteral("--init-db")}, &output), 0)
        << output.toStdString();
    ASSERT_EQ(::chmod(QFile::encodeName(server.dbPath()).constData(), 0644), 0);
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    const QString line = QStringLiteral("database file %1 was open to others").arg(server.dbPath());
    const QString console = server.output();
    EXPECT_EQ(console.count(line), 1) << console.toStdString();
    QFile f(server.dir().file(QStringLiteral("log/j5kivs-drogon.log")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString log = QString::fromUtf8(f.readAll());
    EXPECT_EQ(log.count(line), 1) << log.toStdString();
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(server.dbPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 0777);
}

// A start on a data volume where storage admission would refuse every send says so, on the
// console and in the log, with the data root and the figures; a start with room says nothing of
// it. (The stop line stands in for a small volume: no test fills a disk.)
TEST(ServerLifecycle, AStartOnADataVolumeWhereEverySendWouldBeRefusedWarns)
{
    const QString warning = QStringLiteral("storage admission will refuse every send: the volume of the data root ");
    const struct {
        const char *name;
        qint64 dataStopLineBytes;
        bool warned;
    } cases[] = {
        {"a stop line beyond the volume", qint64(1) << 50, true},
        {"room to spare", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ServerLauncher server;
        // The system volume's line counts where it shares the data root's volume: it stays low.
        server.config().insert("storage", QJsonObject{{"admissionEnabled", true},
                                                      {"dataStopLineBytes", c.dataStopLineBytes},
                                                      {"systemStopLineBytes", 1}});
        if (!c.warned && QStorageInfo(server.dir().path()).bytesAvailable() < (qint64(128) << 20))
            GTEST_SKIP() << "needs 128 MiB free beside the test's data root";
        QString err;
        ASSERT_TRUE(server.start(&err)) << err.toStdString();
        const QString console = server.output();
        QFile f(server.dir().file(QStringLiteral("log/j5kivs-drogon.log")));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString log = QString::fromUtf8(f.readAll());
        const QString named = warning + server.dir().file(QStringLiteral("data")) + QStringLiteral(" has ");
        EXPECT_EQ(console.contains(named), c.warned) << console.toStdString();
        EXPECT_EQ(log.contains(named), c.warned) << log.toStdString();
        EXPECT_EQ(console.count(warning), c.warned ? 1 : 0) << console.toStdString();
        if (c.warned) {
            EXPECT_TRUE(console.contains(QStringLiteral(" (the stop line storage.dataStopLineBytes 1073741824.0 MiB and "
                                                        "a send's headroom 64.0 MiB)")))
                << console.toStdString();
        }
        EXPECT_EQ(server.stop(), 0);
    }
}

namespace {

// User plus system CPU time of a process, in clock ticks.
// CPU ticks of the process's main thread, where the acceptor loop runs (the workers' timers on
// other threads are not the acceptor's).
long long acceptorCpuTicks(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/task/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    // Fields after the command name (which may hold spaces) start after the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
}

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

} // namespace

// With no descriptor left, accept fails at once for as long as a connection waits: the acceptor
// pauses rather than spinning a core, and takes connections again once descriptors are free.
TEST(ServerLimits, AcceptPausesWhenDescriptorsRunOut)
{
    ServerLauncher server;
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    const qint64 pid = server.pid();
    struct rlimit original {};
    ASSERT_EQ(::prlimit(pid_t(pid), RLIMIT_NOFILE, nullptr, &original), 0);
    // Only the soft limit moves, so it can be raised again.
    struct rlimit lower {rlim_t(openDescriptors(pid) + 4), original.rlim_max};
    ASSERT_EQ(::prlimit(pid_t(pid), RLIMIT_NOFILE, &lower, nullptr), 0);

    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(std::make_unique<HttpClient>(server.host(), server.port(), 2000));
        clients.back()->connect();
    }
    // Readiness: the server logged the pause.
    const auto logged = [&server](const char *text) {
        QFile f(server.dir().file(QStringLiteral("log/j5kivs-drogon.log")));
        return f.open(QIODevice::ReadOnly) && f.readAll().contains(text);
    };
    ASSERT_TRUE(kivstest::waitUntil([&] { return logged("accept paused"); }, 10000));

    // Over one second of waiting connections the acceptor stays nearly idle (a spinning one
    // takes the whole second).
    const long long before = acceptorCpuTicks(pid);
    QThread::msleep(1000);
    const long long used = acceptorCpuTicks(pid) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "ticks used in one second: " << used;

    clients.clear();
    ASSERT_EQ(::prlimit(pid_t(pid), RLIMIT_NOFILE, &original, nullptr), 0);
    HttpClient c(server.host(), server.port());
    EXPECT_EQ(c.get("/health").status, 200);
    EXPECT_EQ(server.stop(), 0) << server.output().toStdString();
}

} // namespace
