// The file channel through the real front proxy: nginx started from deploy/nginx/ in front of the
// started server. Chunks are written by nginx at the path the server's authorisation hands back;
// refusals come back through the error bridge with their real status and JSON body; headers that
// only nginx may set are replaced whatever the client sent.
#include "support/kivs_http_client.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using kivstest::HttpClient;
using kivstest::HttpReply;
using kivstest::NginxLauncher;
using kivstest::ServerLauncher;
using kivstest::SessionFixture;

constexpr int kChunk = 1024;
using Headers = QList<QPair<QByteArray, QByteArray>>;

QByteArray contentOf(int size, char seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return b;
}

QString sha(const QByteArray &b)
{
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

class FrontProxyE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NginxLauncher::program().isEmpty()) {
            server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
            server.config().insert("storage", QJsonObject{{"admissionEnabled", true}});
            server.config().insert("transfer", QJsonObject{{"chunkSize", kChunk}, {"maxChunkCount", 100}});
        } else {
            GTEST_SKIP() << NginxLauncher::missingMessage().toStdString();
        }
        QString err;
        ASSERT_TRUE(server.start(&err)) << err.toStdString() << server.output().toStdString();
        ASSERT_TRUE(fx.open(server.configPath(), &err)) << err.toStdString();
        tenant = fx.addTenant("corp-up");
        const qint64 alice = fx.addUser(tenant, "corp-up", "alice");
        const qint64 bob = fx.addUser(tenant, "corp-up", "bob");
        fx.addApprover(tenant, "corp-up", "appr1");
        token = fx.sessionFor(alice).toUtf8();
        bobToken = fx.sessionFor(bob).toUtf8();
        ASSERT_FALSE(token.isEmpty());
        ASSERT_TRUE(nginx.start(server.port(), server.dir().file(QStringLiteral("data")), &err))
            << err.toStdString() << nginx.errorLog().toStdString();
    }

    HttpReply viaNginx(const QByteArray &method, const QByteArray &target, Headers headers,
                       const QByteArray &body = {}, const QByteArray &bearer = {}) const
    {
        HttpClient client(nginx.host(), nginx.port());
        if (!bearer.isEmpty())
            headers.append({"Authorization", "Bearer " + bearer});
        return client.request(method, target, headers, body);
    }

    QJsonObject api(const QString &path, const QJsonObject &body) const
    {
        const HttpReply r = viaNginx("POST", ("/api/v2/transfers/outbound-transfers/" + path).toUtf8(),
                                     {{"Content-Type", "application/json"}},
                                     QJsonDocument(body).toJson(QJsonDocument::Compact), token);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return QJsonDocument::fromJson(r.body).object().value("data").toObject();
    }

    // A task of one whole-file upload through nginx; its file id.
    QString create(const QByteArray &content, bool merkle = false)
    {
        QJsonObject file{{"name", "report.bin"}, {"size", content.size()}};
        if (merkle)
            file.insert("hashScheme", "chunk-merkle-v1");
        else
            file.insert("sha256", sha(content));
        const QJsonObject d = api("create", QJsonObject{{"recipients", QJsonArray{"bob"}},
                                                       {"subject", "proxy"},
                                                       {"approverUsernames", QJsonArray{"appr1"}},
                                                       {"fileList", QJsonObject{{"fileCnt", 1},
                                                                                {"totalSize", content.size()},
                                                                                {"fileList", QJsonArray{file}}}}});
        taskId = d.value("taskId").toString();
        reservation = d.value("storageReservation").toObject().value("reservationId").toString().toUtf8();
        return d.value("files").toArray().at(0).toObject().value("fileId").toString();
    }

    QByteArray chunkUri(const QString &fileId, int idx, const QString &task = {}) const
    {
        return QStringLiteral("/file-channel/v1/task-upload/corp-up/%1/%2/chunk/%3")
            .arg(task.isEmpty() ? taskId : task, fileId)
            .arg(idx, 6, 10, QLatin1Char('0'))
            .toUtf8();
    }

    HttpReply put(const QString &fileId, int idx, const QByteArray &bytes, Headers extra = {},
                  const QByteArray &bearer = QByteArray("self")) const
    {
        extra.append({"X-Kiv-Storage-Reservation", reservation});
        return viaNginx("PUT", chunkUri(fileId, idx), extra, bytes, bearer == "self" ? token : bearer);
    }

    QString chunkFile(const QString &fileId, int idx) const
    {
        return server.dir().file(QStringLiteral("data/task/node-test/tenant-%1/%2/%3/chunk/%4")
                                     .arg(tenant)
                                     .arg(taskId, fileId)
                                     .arg(idx, 6, 10, QLatin1Char('0')));
    }

    static QString errCode(const HttpReply &r)
    {
        return QJsonDocument::fromJson(r.body).object().value("err").toString().section(QLatin1Char(':'), 0, 0);
    }

    ServerLauncher server;
    NginxLauncher nginx;
    SessionFixture fx;
    qint64 tenant = 0;
    QByteArray token;
    QByteArray bobToken;
    QString taskId;
    QByteArray reservation;
};

TEST_F(FrontProxyE2e, ChunksWrittenByNginxAreAcknowledgedAndTheFileCompletes)
{
    const QByteArray content = contentOf(2 * kChunk + 300, 3);
    const QString fileId = create(content, true);
    ASSERT_FALSE(reservation.isEmpty());
    for (int i = 0; i < 3; ++i) {
        const QByteArray part = content.mid(i * kChunk, kChunk);
        const HttpReply r = put(fileId, i, part);
        ASSERT_TRUE(r.status == 201 || r.status == 204) << r.status << r.body.toStdString()
                                                        << nginx.errorLog().toStdString();
        QFile f(chunkFile(fileId, i));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << chunkFile(fileId, i).toStdString();
        EXPECT_EQ(f.readAll(), part);
        const QJsonObject ack = api("acknowledge", QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", i},
                                                             {"chunkLength", part.size()}, {"chunkSha256", sha(part)}});
        EXPECT_EQ(ack.value("chunkFinCnt").toInt(), i + 1);
    }
    // A verified chunk is not written again.
    const HttpReply again = put(fileId, 0, content.left(kChunk));
    EXPECT_EQ(again.status, 409) << again.body.toStdString();
    EXPECT_EQ(errCode(again), QStringLiteral("chunk_already_verified"));
}

TEST_F(FrontProxyE2e, RefusalsComeBackWithTheirRealStatusThroughTheBridge)
{
    const QByteArray content = contentOf(2 * kChunk, 5);
    const QString fileId = create(content);
    const QByteArray first = content.left(kChunk);
    struct Case {
        const char *name;
        std::function<HttpReply()> send;
        int status;
        const char *code;
    };
    const std::vector<Case> cases{
        {"no session", [&] { return put(fileId, 0, first, {}, QByteArray()); }, 401, "missing_bearer"},
        {"not the creator", [&] { return put(fileId, 0, first, {}, bobToken); }, 403, "forbidden"},
        {"unknown task",
         [&] {
             return viaNginx("PUT", chunkUri(fileId, 0, QStringLiteral("T-none")),
                             {{"X-Kiv-Storage-Reservation", reservation}}, first, token);
         },
         404, "not_found"},
        {"chunk out of range", [&] { return put(fileId, 2, first); }, 404, "not_found"},
        {"short chunk", [&] { return put(fileId, 1, first.left(10)); }, 400, "chunk_length_mismatch"},
        {"no reservation",
         [&] { return viaNginx("PUT", chunkUri(fileId, 0), {}, first, token); }, 507, "storage_metadata_unavailable"},
    };
    for (const Case &c : cases) {
        const HttpReply r = c.send();
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.toStdString();
        EXPECT_EQ(errCode(r), QString::fromLatin1(c.code)) << c.name << ": " << r.body.toStdString();
        EXPECT_TRUE(r.header("Content-Type").startsWith("application/json")) << c.name;
        EXPECT_FALSE(QFile::exists(chunkFile(fileId, 0))) << c.name;
    }
    // The storage refusal carries the storage error object with the figures of the refusal.
    const HttpReply r = viaNginx("PUT", chunkUri(fileId, 0), {}, first, token);
    const QJsonObject storage = QJsonDocument::fromJson(r.body).object();
    EXPECT_EQ(storage.value("volumeRole").toString(), QStringLiteral("data")) << r.body.toStdString();
    EXPECT_EQ(storage.value("requiredBytes").toInt(), kChunk) << r.body.toStdString();
}

TEST_F(FrontProxyE2e, ByteRateLimitAnswers429WithRetryAfter)
{
    fx.exec(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, "
                           "subject_type, subject_key, metric, limit_value, window_seconds, limit_bytes_per_sec, mode, "
                           "timezone, schedule_json, exception_json, enabled, priority, created_at, updated_at) "
                           "VALUES('corp-up',?,'UPBYTES','r','upload','user','alice','bytes',?,3600,0,'shared','UTC',"
                           "'{}','{}',1,1,0,0)"),
            {tenant, kChunk});
    const QByteArray content = contentOf(2 * kChunk, 9);
    const QString fileId = create(content);
    const HttpReply ok = put(fileId, 0, content.left(kChunk));
    EXPECT_TRUE(ok.status == 201 || ok.status == 204) << ok.body.toStdString();
    const HttpReply limited = put(fileId, 1, content.mid(kChunk));
    EXPECT_EQ(limited.status, 429) << limited.body.toStdString();
    EXPECT_EQ(errCode(limited), QStringLiteral("policy_rate_limited"));
    EXPECT_FALSE(limited.header("Retry-After").isEmpty());
    EXPECT_FALSE(QFile::exists(chunkFile(fileId, 1)));
}

TEST_F(FrontProxyE2e, HeadersOnlyNginxSetsAreReplaced)
{
    const QByteArray content = contentOf(2 * kChunk, 11);
    const QString fileId = create(content);
    // The client names a valid chunk and its length in the proxy's own headers; nginx replaces
    // them with the request's real URI and length, so the server judges the real request.
    const HttpReply r = put(fileId, 1, content.mid(kChunk, 10),
                            {{"X-Original-URI", chunkUri(fileId, 0)},
                             {"X-Original-Method", "PUT"},
                             {"X-Kiv-Content-Length", "1024"},
                             {"X-Kiv-Auth-Transport", "nginx-auth-request"}});
    EXPECT_EQ(r.status, 400) << r.body.toStdString();
    EXPECT_EQ(errCode(r), QStringLiteral("chunk_length_mismatch"));
    EXPECT_FALSE(QFile::exists(chunkFile(fileId, 0)));
    // A client cannot pick the bridge's answer either.
    const HttpReply bridged = put(fileId, 1, content.mid(kChunk, 10), {{"X-Kiv-Status", "200"}, {"X-Kiv-Error", "ok"}});
    EXPECT_EQ(bridged.status, 400);
    // And the internal routes are not reachable through nginx at all.
    for (const char *path : {"/internal/nginx/v1/auth/file-channel", "/internal/nginx/v1/events/task-download-complete",
                             "/internal/nginx/v1/errors/file-channel"}) {
        const HttpReply internal = viaNginx("POST", path, {}, {}, token);
        EXPECT_EQ(internal.status, 403) << path;
    }
}

// A finished file read by its recipient in several Range requests: nginx serves the bytes from the
// final file the server names, and reports each request's end, which releases its lease.
TEST_F(FrontProxyE2e, RangedDownloadIsServedAndEveryLeaseIsReleased)
{
    const QByteArray content = contentOf(3000, 13);
    const QString fileId = create(content);
    // The upload and its finalisation are other tests' business: the file is set finished here.
    const QString dir = server.dir().file(
        QStringLiteral("data/task/node-test/tenant-%1/%2/%3").arg(tenant).arg(taskId, fileId));
    QFile final(dir + QStringLiteral("/final"));
    ASSERT_TRUE(final.open(QIODevice::WriteOnly)) << final.fileName().toStdString();
    final.write(content);
    final.close();
    fx.exec(QStringLiteral("UPDATE task_file SET status='F', name='a b(1).txt' WHERE file_id=?"), {fileId});
    fx.exec(QStringLiteral("UPDATE task SET approval_status='approved' WHERE task_id=?"), {taskId});
    // Its clean scan verdict, without which no byte leaves.
    fx.exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                           "file_pk, status, updated_at, engine_version, signature_version, signature_db_updated_at) "
                           "SELECT t.corp_id, t.tenant_id, 'task_file', CAST(f.id AS TEXT), t.id, f.id, 'clean', 1, "
                           "'1.4.6', '1', 1 FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.file_id=?"),
            {fileId});

    const QByteArray uri = QStringLiteral("/file-channel/v1/task-download/corp-up/%1/%2").arg(taskId, fileId).toUtf8();
    QByteArray assembled;
    for (const char *range : {"bytes=0-999", "bytes=1000-1999", "bytes=2000-"}) {
        const HttpReply r = viaNginx("GET", uri, {{"Range", range}}, {}, bobToken);
        ASSERT_EQ(r.status, 206) << range << r.body.left(300).toStdString() << nginx.errorLog().toStdString();
        EXPECT_EQ(r.header("Content-Disposition"), QByteArray("attachment; filename*=UTF-8''a%20b%281%29.txt"));
        assembled += r.body;
    }
    EXPECT_EQ(assembled, content);
    const HttpReply whole = viaNginx("GET", uri, {}, {}, bobToken);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, content);

    // The completion events arrive after the responses; each lease ends released.
    bool ok = false;
    for (int i = 0; i < 100; ++i) {
        if (fx.exec(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE owner_type='nginx_download' AND "
                                   "state='released'"))
                .toInt()
            == 4) {
            ok = true;
            break;
        }
        QThread::msleep(50);  // polls the database for the proxy's asynchronous reports
    }
    EXPECT_TRUE(ok) << nginx.errorLog().toStdString();
    EXPECT_EQ(fx.exec(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE owner_type='nginx_download' AND "
                                     "release_reason='download_complete'"))
                  .toInt(),
              4);

    // A stranger to the task is refused with the real status, as JSON when asked for.
    const qint64 eve = fx.addUser(tenant, "corp-up", "eve");
    const HttpReply refused =
        viaNginx("GET", uri, {{"Accept", "application/json"}}, {}, fx.sessionFor(eve).toUtf8());
    EXPECT_EQ(refused.status, 403) << refused.body.toStdString();
    EXPECT_EQ(errCode(refused), QStringLiteral("forbidden"));
    // A client cannot release a lease itself: the completion route is not reachable through nginx.
    EXPECT_EQ(viaNginx("POST", "/internal/nginx/v1/events/task-download-complete",
                       {{"X-Kiv-Auth-Transport", "nginx-download-completion"}}, {}, {})
                  .status,
              403);
}

// Completion events are taken only from the proxy on this host: the marker alone, sent from another
// address, releases nothing.
TEST_F(FrontProxyE2e, CompletionEventsAreTakenOnlyFromTheLocalProxy)
{
    const auto post = [this](const QString &source, const QByteArray &lease) {
        QTcpSocket socket;
        if (!socket.bind(QHostAddress(source)))
            return -1;
        socket.connectToHost(server.host(), server.port());
        if (!socket.waitForConnected(5000))
            return -1;
        socket.write("POST /internal/nginx/v1/events/task-download-complete HTTP/1.1\r\nHost: x\r\n"
                     "X-Kiv-Auth-Transport: nginx-download-completion\r\nX-Kiv-Download-Lease: "
                     + lease + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        while (socket.waitForReadyRead(5000))
            answer += socket.readAll();
        return answer.mid(9, 3).toInt();
    };
    const QByteArray unknown = "CL" + QByteArray(32, 'A');
    EXPECT_EQ(post(QStringLiteral("127.0.0.1"), unknown), 204);
    EXPECT_EQ(post(QStringLiteral("127.0.0.1"), "CL" + QByteArray(32, 'a')), 400);
    EXPECT_EQ(post(QStringLiteral("127.0.0.3"), unknown), 403);
}

} // namespace
