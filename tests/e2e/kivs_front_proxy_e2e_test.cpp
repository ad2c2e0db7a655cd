// The file channel through the real front proxy: nginx started from deploy/nginx/ in front of the
// started server. Chunks are written by nginx at the path the server's authorisation hands back;
// refusals come back through the error bridge with their real status and JSON body; headers that
// only nginx may set are replaced whatever the client sent; no chunk is written while its file is
// being finalised; a chunk nginx itself cannot store for lack of room is a storage refusal the
// client retries; downloads in ranges or resumed after a cut connection spend a one-download grant
// once.
#include "storage/kivs_lifecycle.h"
#include "support/kivs_http_client.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"
#include "support/kivs_test_support.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QHostAddress>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using kivstest::HttpClient;
using kivstest::HttpReply;
using kivstest::NginxLauncher;
using kivstest::ServerLauncher;
using kivstest::SessionFixture;

constexpr int kChunk = 1024;
using Headers = QList<QPair<QByteArray, QByteArray>>;

// A download that stays in flight: the request is sent and its response headers read, but the body
// is left unread behind a small receive buffer, so nginx cannot finish the response (and so does
// not report it) until drain() reads the rest.
class HeldDownload {
public:
    HeldDownload(quint16 port, const QByteArray &request)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const timeval timeout{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
            || ::send(m_fd, request.constData(), size_t(request.size()), 0) != request.size())
            return;
        while (!m_received.contains("\r\n\r\n") && readSome()) {
        }
        const qsizetype end = m_received.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        m_head = m_received.left(end);
        m_received.remove(0, end + 4);
        m_status = m_head.mid(9, 3).toInt();
        for (const QByteArray &line : m_head.split('\n'))
            if (line.toLower().startsWith("content-length:"))
                m_length = line.mid(15).trimmed().toLongLong();
    }
    ~HeldDownload()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int status() const { return m_status; }
    // Reads the rest of the body; its size.
    qint64 drain()
    {
        while (m_received.size() < m_length && readSome()) {
        }
        return m_received.size();
    }
    // Reads until at least `bytes` of the body arrived (or the connection ended); the body so far.
    QByteArray readAtLeast(qint64 bytes)
    {
        while (m_received.size() < bytes && readSome()) {
        }
        return m_received;
    }
    // Cuts the connection as a client that goes away mid-download.
    void cut()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    bool readSome()
    {
        char buf[65536];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        m_received.append(buf, n);
        return true;
    }

    int m_fd = -1;
    int m_status = 0;
    qint64 m_length = 0;
    QByteArray m_head;
    QByteArray m_received;
};

// A small tmpfs mounted over a folder for the life of the object (root only: `error()` says why it
// could not be mounted), so that writes into the folder run out of room as on a full data volume.
class SmallTmpfs {
public:
    SmallTmpfs(const QString &folder, const char *size)
        : m_folder(QFile::encodeName(folder))
    {
        const QByteArray options = QByteArray("size=") + size + ",mode=0700";
        if (::mount("tmpfs", m_folder.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0)
            m_mounted = true;
        else
            m_error = QString::fromLocal8Bit(std::strerror(errno));
    }
    ~SmallTmpfs() { unmount(); }
    bool mounted() const { return m_mounted; }
    QString error() const { return m_error; }
    // Fills the file system to its last byte.
    void fill() const
    {
        QFile f(QString::fromLocal8Bit(m_folder) + QStringLiteral("/filler"));
        if (!f.open(QIODevice::WriteOnly))
            return;
        const QByteArray block(4096, 'x');
        while (f.write(block) == block.size() && f.flush()) {
        }
        while (f.write("x", 1) == 1 && f.flush()) {
        }
    }
    void unmount()
    {
        if (m_mounted)
            ::umount2(m_folder.constData(), MNT_DETACH);
        m_mounted = false;
    }

private:
    QByteArray m_folder;
    bool m_mounted = false;
    QString m_error;
};

class FrontProxyE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NginxLauncher::program().isEmpty()) {
            server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
            server.config().insert("storage", QJsonObject{{"admissionEnabled", true}});
            server.config().insert("transfer", QJsonObject{{"chunkSize", kChunk}, {"maxChunkCount", 100}});
            server.config().insert("maintenance", QJsonObject{{"intervalSeconds", 3600}});
            server.config().insert("dataRoot", server.dir().file(dataFolder));
        } else {
            GTEST_SKIP() << NginxLauncher::missingMessage().toStdString();
        }
        QString err;
        ASSERT_TRUE(server.start(&err)) << err.toStdString() << server.output().toStdString();
        ASSERT_TRUE(fx.open(server.configPath(), &err)) << err.toStdString();
        // The tests write final files by hand; the start-up pass must not register them as
        // artifacts between two requests of one download.
        ASSERT_TRUE(fx.waitForStartUpContentPass());
        tenant = fx.addTenant("corp-up");
        const qint64 alice = fx.addUser(tenant, "corp-up", "alice");
        bob = fx.addUser(tenant, "corp-up", "bob");
        fx.addApprover(tenant, "corp-up", "appr1");
        token = fx.sessionFor(alice).toUtf8();
        bobToken = fx.sessionFor(bob).toUtf8();
        ASSERT_FALSE(token.isEmpty());
        ASSERT_TRUE(nginx.start(server.port(), server.dir().file(dataFolder), &err))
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
            file.insert("sha256", kivstest::sha256Hex(content));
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
        return server.dir().file(dataFolder + QStringLiteral("/task/node-test/tenant-%1/%2/%3/chunk/%4")
                                     .arg(tenant)
                                     .arg(taskId, fileId)
                                     .arg(idx, 6, 10, QLatin1Char('0')));
    }

    // The file set finished with these bytes as its final file (upload and finalisation are other
    // tests' business); its download URI.
    // The file's clean scan verdict, without which no byte leaves.
    void recordCleanScan(const QString &fileId)
    {
        fx.exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                               "file_pk, status, updated_at, engine_version, signature_version, signature_db_updated_at) "
                               "SELECT t.corp_id, t.tenant_id, 'task_file', CAST(f.id AS TEXT), t.id, f.id, 'clean', 1, "
                               "'1.4.6', '1', 1 FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.file_id=? "
                               "AND t.task_id=?"),
                {fileId, taskId});
    }

    QByteArray finishFile(const QString &fileId, const QByteArray &content, const QString &name = "report.bin",
                          bool scanned = true)
    {
        const QString dir = server.dir().file(
            dataFolder + QStringLiteral("/task/node-test/tenant-%1/%2/%3").arg(tenant).arg(taskId, fileId));
        QFile final(dir + QStringLiteral("/final"));
        EXPECT_TRUE(final.open(QIODevice::WriteOnly)) << final.fileName().toStdString();
        final.write(content);
        final.close();
        fx.exec(QStringLiteral("UPDATE task_file SET status='F', name=?, size=? WHERE file_id=?"),
                {name, content.size(), fileId});
        fx.exec(QStringLiteral("UPDATE task SET approval_status='approved' WHERE task_id=?"), {taskId});
        if (scanned)
            recordCleanScan(fileId);
        return QStringLiteral("/file-channel/v1/task-download/corp-up/%1/%2").arg(taskId, fileId).toUtf8();
    }

    qint64 count(const QString &sql, const QVariantList &binds = {}) { return fx.exec(sql, binds).toLongLong(); }

    // An upload limit of `bytes` an hour for alice, under the policy id `policyId`.
    void limitAlicesUploadBytes(const QString &policyId, qint64 bytes)
    {
        fx.exec(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, "
                               "subject_type, subject_key, metric, limit_value, window_seconds, limit_bytes_per_sec, "
                               "mode, timezone, schedule_json, exception_json, enabled, priority, created_at, "
                               "updated_at) VALUES('corp-up',?,?,'r','upload','user','alice','bytes',?,3600,0,'shared',"
                               "'UTC','{}','{}',1,1,0,0)"),
                {tenant, policyId, bytes});
    }

    // Waits until no lease of a counted download is active any more: nginx reports each finished
    // response to the server after it has answered the client.
    bool countedLeasesReleased()
    {
        return kivstest::waitUntil(
            [&] {
                return count(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE owner_type='nginx_download' AND "
                                            "state='active' AND owner_key NOT LIKE '%-probe:%'"))
                       == 0;
            },
            10000, 50);
    }

    // Waits until nginx has logged `n` requests for `uri`: it logs a download once its completion
    // report to the server was answered.
    bool loggedRequests(const QByteArray &uri, int n) const
    {
        return kivstest::waitUntil([&] { return nginx.accessLog().count(QString::fromUtf8(" " + uri + " ")) >= n; },
                                   10000, 50);
    }

    // What nginx logged for the one request whose access log line holds this quoted field (the
    // User-Agent it was sent with, or the request line of one nginx could not parse): its status
    // and body bytes, "206 1000"; empty when no such line came in time. nginx logs a request when
    // it ends, a download after its completion report, so a request answered later can be logged
    // first: each line is found by its own request's tag, never by its place in the log.
    QString loggedOutcome(const QByteArray &field) const
    {
        const QString quoted = QLatin1Char('"') + QString::fromUtf8(field) + QLatin1Char('"');
        QString outcome;
        kivstest::waitUntil(
            [&] {
                for (const QString &line : nginx.accessLog().split(QLatin1Char('\n'))) {
                    if (line.contains(quoted)) {
                        outcome = line.section(QLatin1Char('"'), 2, 2).trimmed();
                        return true;
                    }
                }
                return false;
            },
            10000, 50);
        return outcome;
    }

    // A download policy on the file that allows one download, and bob's one-use grant for it.
    void grantOneDownload(const QString &fileId, const QString &policyId)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        fx.exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                               "permission_mode, extract_code_hash, extract_count_limit, valid_until, approval_status, "
                               "created_at, updated_at) VALUES('corp-up',?,?,?,?,'download','h',1,?,'approved',?,?)"),
                {tenant, policyId, taskId, fileId, now + 3600, now, now});
        fx.exec(QStringLiteral("INSERT INTO file_extract_grant(corp_id, tenant_id, grant_id, policy_id, user_id, "
                               "task_id, file_id, remaining_count, valid_until, created_at) "
                               "VALUES('corp-up',?,?,?,?,?,?,1,?,?)"),
                {tenant, "G-" + policyId, policyId, bob, taskId, fileId, now + 3600, now});
    }
    // A policy over the whole current task that allows one download and asks for no code.
    void allowOneDownloadOfTheTask(const QString &policyId)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        fx.exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                               "permission_mode, extract_count_limit, valid_until, approval_status, created_at, "
                               "updated_at) VALUES('corp-up',?,?,?,'','download',1,?,'approved',?,?)"),
                {tenant, policyId, taskId, now + 3600, now, now});
    }
    // Bob's download of `uri` authorised straight at the server, as nginx asks it (with the probe
    // header only when one is given): nothing is streamed.
    HttpReply authoriseForBob(const QByteArray &uri, const QByteArray &probe = QByteArray()) const
    {
        HttpClient client(server.host(), server.port());
        Headers h{{"Authorization", "Bearer " + bobToken},
                  {"X-Original-URI", uri},
                  {"X-Original-Method", "GET"},
                  {"X-Kiv-Auth-Transport", "nginx-auth-request"}};
        if (!probe.isNull())
            h.append({"X-Kiv-Download-Probe", probe});
        return client.request("GET", "/internal/nginx/v1/auth/file-channel", h);
    }
    qint64 downloadsUsed(const QString &policyId)
    {
        return count(QStringLiteral("SELECT COALESCE(SUM(used_count), 0) FROM file_extract_download_usage WHERE "
                                    "policy_id=?"),
                     {policyId});
    }

    static QString errCode(const HttpReply &r)
    {
        return QJsonDocument::fromJson(r.body).object().value("err").toString().section(QLatin1Char(':'), 0, 0);
    }

    // The server's data root, in its folder.
    QString dataFolder = QStringLiteral("data");
    ServerLauncher server;
    NginxLauncher nginx;
    SessionFixture fx;
    qint64 tenant = 0;
    qint64 bob = 0;
    QByteArray token;
    QByteArray bobToken;
    QString taskId;
    QByteArray reservation;
};

TEST_F(FrontProxyE2e, ChunksWrittenByNginxAreAcknowledgedAndTheFileCompletes)
{
    const QByteArray content = kivstest::patternedBytes(2 * kChunk + 300, 3);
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
                                                             {"chunkLength", part.size()}, {"chunkSha256", kivstest::sha256Hex(part)}});
        EXPECT_EQ(ack.value("chunkFinCnt").toInt(), i + 1);
    }
    // A verified chunk is not written again.
    const HttpReply again = put(fileId, 0, content.left(kChunk));
    EXPECT_EQ(again.status, 409) << again.body.toStdString();
    EXPECT_EQ(errCode(again), QStringLiteral("chunk_already_verified"));
}

// A data root whose name holds what nginx reads as plain characters only inside double quotes,
// and a placeholder's name: nginx writes each chunk into the server's own folder and serves the
// finished file from it, as it does from any other. nginx runs from a folder whose name it would
// read as a file pattern in an include ("kiv[1]&*?"), beside a folder that pattern matches, whose
// fragments nginx refuses: the configuration includes none of them.
class FrontProxyQuotedDataRootE2e : public FrontProxyE2e {
protected:
    FrontProxyQuotedDataRootE2e()
    {
        dataFolder = QStringLiteral("da ta;{}#'\"\\&@MAX_BODY@");
        nginx.setPrefixName(QStringLiteral("kiv[1]&*?"));
        const QDir deploy(kivstest::sourceDir() + QStringLiteral("/deploy/nginx"));
        for (const QString &name : deploy.entryList({QStringLiteral("kivs_*.conf")}, QDir::Files))
            kivstest::writeBytes(nginx.folder() + QStringLiteral("/kiv1&**/conf/") + name, "kivs_decoy_included;\n");
    }
};

TEST_F(FrontProxyQuotedDataRootE2e, ChunksAndDownloadsAreServedFromTheServersFolder)
{
    const QByteArray content = kivstest::patternedBytes(kChunk + 100, 5);
    const QString fileId = create(content);
    for (int i = 0; i < 2; ++i) {
        const HttpReply r = put(fileId, i, content.mid(i * kChunk, kChunk));
        ASSERT_TRUE(r.status == 201 || r.status == 204) << r.status << r.body.toStdString()
                                                        << nginx.errorLog().toStdString();
        QFile f(chunkFile(fileId, i));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << chunkFile(fileId, i).toStdString();
        EXPECT_EQ(f.readAll(), content.mid(i * kChunk, kChunk));
    }
    const QByteArray uri = finishFile(fileId, content);
    const HttpReply download = viaNginx("GET", uri, {}, {}, bobToken);
    EXPECT_EQ(download.status, 200) << download.body.left(300).toStdString() << nginx.errorLog().toStdString();
    EXPECT_EQ(download.body, content);
}

// The same front proxy with the finalize worker left idle (it ticks once at the start, before any
// file exists): a test claims a file as the worker does.
class FrontProxyFinalizeClaimE2e : public FrontProxyE2e {
protected:
    void SetUp() override
    {
        server.config().insert("xfer", QJsonObject{{"pollIntervalMs", 3600000}});
        FrontProxyE2e::SetUp();
    }
};

// A whole-file upload's chunks carry no digest of their own, so nothing but the file's state keeps
// a chunk from being written again once every chunk is in. While the finalize worker holds the
// file, a chunk written then would reach the peer without having been hashed or scanned.
TEST_F(FrontProxyFinalizeClaimE2e, NoChunkIsWrittenWhileItsFileIsBeingFinalised)
{
    const QByteArray content = kivstest::patternedBytes(2 * kChunk + 300, 9);
    const QString fileId = create(content);
    for (int i = 0; i < 3; ++i) {
        const HttpReply r = put(fileId, i, content.mid(i * kChunk, kChunk));
        ASSERT_TRUE(r.status == 201 || r.status == 204) << r.status << r.body.toStdString()
                                                        << nginx.errorLog().toStdString();
        api("acknowledge", QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", i}});
    }
    const qint64 filePk =
        count(QStringLiteral("SELECT f.id FROM task_file f JOIN task t ON t.id=f.task_pk WHERE t.task_id=? "
                             "AND f.file_id=?"),
              {taskId, fileId});
    ASSERT_EQ(fx.exec(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk}).toString(),
              QStringLiteral("R"));
    bool claimed = false;
    QString err;
    ASSERT_TRUE(KivsLifecycleService(fx.db()).tryBeginFinalize(filePk, &claimed, &err)) << err.toStdString();
    ASSERT_TRUE(claimed);

    const QByteArray first = content.left(kChunk);
    QByteArray other = first;
    other[0] = static_cast<char>(other[0] ^ 0x5a);
    HttpReply r = put(fileId, 0, other);
    EXPECT_EQ(r.status, 409) << r.body.toStdString();
    EXPECT_EQ(errCode(r), QStringLiteral("state_conflict")) << r.body.toStdString();
    QFile stored(chunkFile(fileId, 0));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), first);
    stored.close();

    // A finalisation that gives the file back (deferred, or a stale claim cleared) leaves it
    // taking its chunks again.
    fx.exec(QStringLiteral("UPDATE task_file SET finalize_started_at=NULL, finalize_boot_id=NULL WHERE id=?"),
            {filePk});
    r = put(fileId, 0, first);
    EXPECT_TRUE(r.status == 201 || r.status == 204) << r.status << r.body.toStdString();
}

TEST_F(FrontProxyE2e, RefusalsComeBackWithTheirRealStatusThroughTheBridge)
{
    const QByteArray content = kivstest::patternedBytes(2 * kChunk, 5);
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

// The authorisation route as nginx asks it, straight at the server with the proxy's marker: a
// refused download answers its real status, which nginx hands on to the error bridge, so that the
// client gets it through nginx as well; an upload's refusal takes the status auth_request reads as
// a refusal (401 for storage, else 403), its real one in "X-Kiv-Status" either way.
TEST_F(FrontProxyE2e, TheAuthorisationRouteMapsOnlyAnUploadsRefusalForTheProxy)
{
    limitAlicesUploadBytes(QStringLiteral("UPBYTES2"), kChunk);
    const QByteArray content = kivstest::patternedBytes(2 * kChunk, 43);
    const QString fileId = create(content);
    ASSERT_EQ(put(fileId, 0, content.left(kChunk)).status / 100, 2);
    const QByteArray pending = QStringLiteral("/file-channel/v1/task-download/corp-up/%1/%2").arg(taskId, fileId).toUtf8();
    const QByteArray unknown = QStringLiteral("/file-channel/v1/task-download/corp-up/%1/F-none").arg(taskId).toUtf8();
    const auto authorise = [&](const QByteArray &method, const QByteArray &uri, const QByteArray &bearer,
                               Headers extra) {
        HttpClient client(server.host(), server.port());
        extra += Headers{{"X-Original-URI", uri},
                         {"X-Original-Method", method},
                         {"X-Kiv-Auth-Transport", "nginx-auth-request"}};
        if (!bearer.isEmpty())
            extra.append({"Authorization", "Bearer " + bearer});
        return client.request("GET", "/internal/nginx/v1/auth/file-channel", extra);
    };
    const Headers chunkHeaders{{"X-Kiv-Content-Length", QByteArray::number(kChunk)}};
    const Headers reserved = chunkHeaders + Headers{{"X-Kiv-Storage-Reservation", reservation}};
    const struct {
        const char *name;
        QByteArray method;
        QByteArray uri;
        QByteArray bearer;
        Headers headers;
        int status;
        int realStatus;
        const char *code;
    } cases[] = {
        {"a download without a session", "GET", pending, {}, {}, 401, 401, "missing_bearer"},
        {"a download of an unknown file", "GET", unknown, bobToken, {}, 404, 404, "not_found"},
        {"a download of a file not finalised", "GET", pending, bobToken, {}, 409, 409, "state_conflict"},
        {"a HEAD of a file not finalised", "HEAD", pending, bobToken, {}, 409, 409, "state_conflict"},
        {"an upload without a reservation", "PUT", chunkUri(fileId, 1), token, chunkHeaders, 401, 507,
         "storage_metadata_unavailable"},
        {"an upload over its byte limit", "PUT", chunkUri(fileId, 1), token, reserved, 403, 429,
         "policy_rate_limited"},
        {"an upload without a session", "PUT", chunkUri(fileId, 1), {}, reserved, 403, 401, "missing_bearer"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const HttpReply r = authorise(k.method, k.uri, k.bearer, k.headers);
        EXPECT_EQ(r.status, k.status) << r.body.toStdString();
        EXPECT_EQ(r.header("X-Kiv-Status"), QByteArray::number(k.realStatus));
        EXPECT_EQ(r.header("X-Kiv-Error"), QByteArray(k.code));
        EXPECT_EQ(errCode(r), QString::fromLatin1(k.code)) << r.body.toStdString();
        // Through nginx the client of a download gets the same status and code.
        if (k.method == "GET") {
            const HttpReply client = viaNginx("GET", k.uri, {{"Accept", "application/json"}}, {}, k.bearer);
            EXPECT_EQ(client.status, k.realStatus) << client.body.toStdString();
            EXPECT_EQ(errCode(client), QString::fromLatin1(k.code)) << client.body.toStdString();
        }
    }
}

TEST_F(FrontProxyE2e, ByteRateLimitAnswers429WithRetryAfter)
{
    limitAlicesUploadBytes(QStringLiteral("UPBYTES"), kChunk);
    const QByteArray content = kivstest::patternedBytes(2 * kChunk, 9);
    const QString fileId = create(content);
    const HttpReply ok = put(fileId, 0, content.left(kChunk));
    EXPECT_TRUE(ok.status == 201 || ok.status == 204) << ok.body.toStdString();
    const HttpReply limited = put(fileId, 1, content.mid(kChunk));
    EXPECT_EQ(limited.status, 429) << limited.body.toStdString();
    EXPECT_EQ(errCode(limited), QStringLiteral("policy_rate_limited"));
    EXPECT_FALSE(limited.header("Retry-After").isEmpty());
    // The body tells the same time as the header: Retry-After is its milliseconds in whole seconds.
    bool seconds = false;
    const qint64 retryAfter = limited.header("Retry-After").toLongLong(&seconds);
    ASSERT_TRUE(seconds) << limited.header("Retry-After").toStdString();
    const qint64 retryAfterMs = QJsonDocument::fromJson(limited.body).object().value("retryAfterMs").toInteger();
    EXPECT_GT(retryAfterMs, 1000) << limited.body.toStdString();
    EXPECT_EQ((retryAfterMs + 999) / 1000, retryAfter) << limited.body.toStdString();
    EXPECT_FALSE(QFile::exists(chunkFile(fileId, 1)));
}

// nginx picks its location by the decoded, normalised path but forwards the URI as the client
// wrote it: an upload whose URI is percent-encoded or has doubled slashes is still counted against
// the upload request limit, and refused once that is spent.
TEST_F(FrontProxyE2e, EncodedUploadUrisAreCountedAsUploads)
{
    fx.exec(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, "
                           "subject_type, subject_key, metric, limit_value, window_seconds, limit_bytes_per_sec, mode, "
                           "timezone, schedule_json, exception_json, enabled, priority, created_at, updated_at) "
                           "VALUES('corp-up',?,'UPREQ','r','upload','user','alice','requests',2,3600,0,'shared','UTC',"
                           "'{}','{}',1,1,0,0)"),
            {tenant});
    const QByteArray content = kivstest::patternedBytes(3 * kChunk, 17);
    const QString fileId = create(content);
    const auto spelled = [&](const char *prefix, int idx) {
        return QByteArray(prefix) + chunkUri(fileId, idx).mid(int(qstrlen("/file-channel/v1/task-upload")));
    };
    const QByteArray uris[] = {spelled("/file-channel/v1/task%2Dupload", 0), spelled("//file-channel//v1/task-upload", 1),
                               spelled("/file-channel/v1/task%2dupload", 2)};
    for (int i = 0; i < 2; ++i) {
        const HttpReply r = viaNginx("PUT", uris[i], {{"X-Kiv-Storage-Reservation", reservation}},
                                     content.mid(i * kChunk, kChunk), token);
        EXPECT_TRUE(r.status == 201 || r.status == 204) << uris[i].toStdString() << ": " << r.body.toStdString();
        EXPECT_TRUE(QFile::exists(chunkFile(fileId, i))) << uris[i].toStdString();
    }
    const HttpReply limited =
        viaNginx("PUT", uris[2], {{"X-Kiv-Storage-Reservation", reservation}}, content.mid(2 * kChunk), token);
    EXPECT_EQ(limited.status, 429) << limited.body.toStdString();
    EXPECT_EQ(errCode(limited), QStringLiteral("policy_rate_limited"));
    EXPECT_FALSE(QFile::exists(chunkFile(fileId, 2)));
}

// The counts outlive the server: one stopped in order writes them, and the restarted one refuses
// what the limit no longer allows.
TEST_F(FrontProxyE2e, UploadCountsSurviveARestart)
{
    fx.exec(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, "
                           "subject_type, subject_key, metric, limit_value, window_seconds, limit_bytes_per_sec, mode, "
                           "timezone, schedule_json, exception_json, enabled, priority, created_at, updated_at) "
                           "VALUES('corp-up',?,'UPREQ','r','upload','user','alice','requests',2,3600,0,'shared','UTC',"
                           "'{}','{}',1,1,0,0)"),
            {tenant});
    const QByteArray content = kivstest::patternedBytes(3 * kChunk, 23);
    const QString fileId = create(content);
    for (int i = 0; i < 2; ++i) {
        const HttpReply r = put(fileId, i, content.mid(i * kChunk, kChunk));
        EXPECT_TRUE(r.status == 201 || r.status == 204) << i << ": " << r.body.toStdString();
    }
    nginx.stop();
    ASSERT_EQ(server.stop(), 0);
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString() << server.output().toStdString();
    ASSERT_TRUE(nginx.start(server.port(), server.dir().file(dataFolder), &err))
        << err.toStdString() << nginx.errorLog().toStdString();
    const HttpReply limited = put(fileId, 2, content.mid(2 * kChunk));
    EXPECT_EQ(limited.status, 429) << limited.body.toStdString();
    EXPECT_EQ(errCode(limited), QStringLiteral("policy_rate_limited"));
    EXPECT_FALSE(QFile::exists(chunkFile(fileId, 2)));
}

TEST_F(FrontProxyE2e, HeadersOnlyNginxSetsAreReplaced)
{
    const QByteArray content = kivstest::patternedBytes(2 * kChunk, 11);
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
    const HttpReply bridged = put(fileId, 1, content.mid(kChunk, 10),
                                  {{"X-Kiv-Status", "200"}, {"X-Kiv-Error", "ok"}, {"X-Kiv-Upload-Write-Failed", "1"}});
    EXPECT_EQ(bridged.status, 400);
    // And the internal routes are not reachable through nginx at all.
    for (const char *path : {"/internal/nginx/v1/auth/file-channel", "/internal/nginx/v1/events/task-download-complete",
                             "/internal/nginx/v1/errors/file-channel"}) {
        const HttpReply internal = viaNginx("POST", path, {}, {}, token);
        EXPECT_EQ(internal.status, 403) << path;
    }
}

// A finished file read by its recipient in several Range requests: nginx serves the bytes from the
// final file the server names. The ranges are one download under one lease, which outlives each
// range; a response that delivers the whole file ends the download and releases the lease.
TEST_F(FrontProxyE2e, RangedDownloadIsServedUnderOneLeaseThatTheWholeFileEnds)
{
    const QByteArray content = kivstest::patternedBytes(3000, 13);
    const QString fileId = create(content);
    const QByteArray uri = finishFile(fileId, content, QStringLiteral("a b(1).txt"), /*scanned=*/false);
    // Each request carries a User-Agent of its own, by which its access log line is found.
    // Without a clean scan verdict no byte leaves.
    const HttpReply unscanned =
        viaNginx("GET", uri, {{"Accept", "application/json"}, {"User-Agent", "ranged-unscanned"}}, {}, bobToken);
    EXPECT_EQ(unscanned.status, 409) << unscanned.body.toStdString();
    EXPECT_EQ(errCode(unscanned), QStringLiteral("history_unscanned"));
    recordCleanScan(fileId);
    const struct {
        QByteArray range;
        QByteArray userAgent;
    } ranges[] = {{"bytes=0-999", "ranged-first"}, {"bytes=1000-1999", "ranged-second"}, {"bytes=2000-", "ranged-last"}};
    QByteArray assembled;
    for (const auto &k : ranges) {
        const HttpReply r = viaNginx("GET", uri, {{"Range", k.range}, {"User-Agent", k.userAgent}}, {}, bobToken);
        ASSERT_EQ(r.status, 206) << k.range.toStdString() << r.body.left(300).toStdString()
                                 << nginx.errorLog().toStdString();
        EXPECT_EQ(r.header("Content-Disposition"), QByteArray("attachment; filename*=UTF-8''a%20b%281%29.txt"));
        assembled += r.body;
    }
    EXPECT_EQ(assembled, content);
    // nginx logs a range once its completion report was answered, so with the three lines in, each
    // range's end has been reported. The access log shows what the client got, not the status of
    // that report (204).
    EXPECT_TRUE(loggedOutcome("ranged-unscanned").startsWith(QStringLiteral("409 "))) << nginx.accessLog().toStdString();
    for (const auto &k : ranges)
        EXPECT_EQ(loggedOutcome(k.userAgent), QStringLiteral("206 1000"))
            << k.range.toStdString() << nginx.accessLog().toStdString();
    const QString leases = QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE owner_type='nginx_download' AND "
                                          "owner_key NOT LIKE '%-probe:%'");
    EXPECT_EQ(count(leases), 1);
    EXPECT_EQ(count(leases + QStringLiteral(" AND state='active'")), 1) << "the ranges did not end the download";

    const HttpReply whole = viaNginx("GET", uri, {{"User-Agent", "ranged-whole"}}, {}, bobToken);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, content);
    ASSERT_TRUE(countedLeasesReleased()) << nginx.errorLog().toStdString();
    EXPECT_EQ(loggedOutcome("ranged-whole"), QStringLiteral("200 3000")) << nginx.accessLog().toStdString();
    // One line for each request of the download, and none more.
    EXPECT_EQ(nginx.accessLog().count(QString::fromUtf8(" " + uri + " ")), 5) << nginx.accessLog().toStdString();
    EXPECT_EQ(count(leases), 1);
    EXPECT_EQ(count(leases + QStringLiteral(" AND release_reason='download_complete'")), 1);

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

// nginx's error log is left to real warnings and errors: the requests a node meets every day (a
// health check, a refused sign-in, a signed-in call, a refused download, a ranged and a whole
// download, a request line nginx itself refuses) add no "[warn]" or "[error]" line to it, but for
// the one line nginx's auth_request writes for the refused download: its authorisation answers the
// real 409, which auth_request logs before it hands the refusal to the error bridge. Each
// request's access log line is awaited first, as nginx writes both logs when the request ends.
TEST_F(FrontProxyE2e, OrdinaryRequestsAddNoWarningToNginxsErrorLog)
{
    const QByteArray content = kivstest::patternedBytes(3000, 47);
    const QString fileId = create(content);
    const QByteArray uri = finishFile(fileId, content, QStringLiteral("report.bin"), /*scanned=*/false);
    const qsizetype before = nginx.errorLog().size();
    const QByteArray unknownUser = QJsonDocument(QJsonObject{{"corpId", "corp-up"}, {"username", "nobody"},
                                                             {"passwd", "not-a-password"}})
                                       .toJson(QJsonDocument::Compact);
    // Each request is sent with its tag as its User-Agent, or as its whole request line.
    const auto get = [&](const QByteArray &target, const QByteArray &tag, Headers headers = {},
                         const QByteArray &bearer = {}) {
        headers.append({"User-Agent", tag});
        return viaNginx("GET", target, headers, {}, bearer).status;
    };
    const struct {
        const char *name;
        QByteArray tag;  // the quoted field of its access log line
        std::function<int(const QByteArray &tag)> send;
        int status;
    } cases[] = {
        {"a health check", "daily-health", [&](const QByteArray &tag) { return get("/health", tag); }, 200},
        {"a refused sign-in", "daily-refused-sign-in",
         [&](const QByteArray &tag) {
             return viaNginx("POST", "/api/public/v2/identity-session/sessions/login",
                             {{"Content-Type", "application/json"}, {"User-Agent", tag}}, unknownUser)
                 .status;
         },
         401},
        {"a signed-in call", "daily-signed-in",
         [&](const QByteArray &tag) {
             return get("/api/v2/identity-session/sessions/read-current-user", tag, {}, token);
         },
         200},
        {"a refused download", "daily-refused-download",
         [&](const QByteArray &tag) { return get(uri, tag, {{"Accept", "application/json"}}, bobToken); }, 409},
        {"a ranged download", "daily-ranged-download",
         [&](const QByteArray &tag) {
             recordCleanScan(fileId);
             return get(uri, tag, {{"Range", "bytes=0-999"}}, bobToken);
         },
         206},
        {"a whole download", "daily-whole-download", [&](const QByteArray &tag) { return get(uri, tag, {}, bobToken); },
         200},
        {"a request line nginx refuses", "KIVS-NOT-A-REQUEST-LINE",
         [&](const QByteArray &tag) {
             HttpClient raw(nginx.host(), nginx.port());
             if (!raw.connect() || !raw.sendRaw(tag + "\r\n\r\n"))
                 return 0;
             return raw.readReply().status;
         },
         400},
    };
    for (const auto &k : cases)
        EXPECT_EQ(k.send(k.tag), k.status) << k.name << ": " << nginx.errorLog().toStdString();
    for (const auto &k : cases)
        EXPECT_TRUE(loggedOutcome(k.tag).startsWith(QString::number(k.status) + QLatin1Char(' ')))
            << k.name << ": " << nginx.accessLog().toStdString();
    const QString added = nginx.errorLog().mid(before);
    QStringList others;
    int refusedDownloadLines = 0;
    for (const QString &line : added.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.contains(QStringLiteral("[error]"))
            && line.contains(QStringLiteral("auth request unexpected status: 409")))
            ++refusedDownloadLines;
        else
            others << line;
    }
    EXPECT_EQ(refusedDownloadLines, 1) << added.toStdString();
    const QString rest = others.join(QLatin1Char('\n'));
    EXPECT_FALSE(rest.contains(QStringLiteral("[warn]"))) << added.toStdString();
    EXPECT_FALSE(rest.contains(QStringLiteral("[error]"))) << added.toStdString();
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

// One download split into several Range requests by one session spends its extract grant and its
// per-file count once: requests that arrive while an earlier counted request of the same download
// is still being served continue it. Once every request has been reported finished, the next
// download is a new one and counts again.
TEST_F(FrontProxyE2e, RangeRequestsOfOneDownloadSpendTheGrantAndTheCountOnce)
{
    // Large enough that a response left unread cannot fit into the sockets' buffers; declared
    // small, as the file set finished below takes its place.
    const QByteArray content = kivstest::patternedBytes(16 * 1024 * 1024, 17);
    const QString fileId = create(content.left(kChunk));
    const QByteArray uri = finishFile(fileId, content);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    fx.exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                           "permission_mode, extract_code_hash, extract_count_limit, valid_until, approval_status, "
                           "created_at, updated_at) VALUES('corp-up',?,'FOP1',?,?,'download','h',5,?,'approved',?,?)"),
            {tenant, taskId, fileId, now + 3600, now, now});
    const auto addGrant = [&](const QString &id) {
        fx.exec(QStringLiteral("INSERT INTO file_extract_grant(corp_id, tenant_id, grant_id, policy_id, user_id, "
                               "task_id, file_id, remaining_count, valid_until, created_at) "
                               "VALUES('corp-up',?,?,'FOP1',?,?,'',1,?,?)"),
                {tenant, id, bob, taskId, now + 3600, now});
    };
    const auto remaining = [&](const QString &id) {
        return count(QStringLiteral("SELECT remaining_count FROM file_extract_grant WHERE grant_id=?"), {id});
    };
    const auto used = [&] {
        return count(QStringLiteral("SELECT COALESCE(SUM(used_count), 0) FROM file_extract_download_usage WHERE "
                                    "policy_id='FOP1'"));
    };
    addGrant(QStringLiteral("G1"));

    const QByteArray held = "GET " + uri + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bobToken
                            + "\r\nRange: bytes=0-\r\nConnection: close\r\n\r\n";
    QByteArray assembled;
    {
        HeldDownload first(nginx.port(), held);
        ASSERT_EQ(first.status(), 206) << nginx.errorLog().toStdString();
        EXPECT_EQ(remaining(QStringLiteral("G1")), 0);
        EXPECT_EQ(used(), 1);
        // Further parts while the first is in flight: served, nothing spent again.
        for (const char *range : {"bytes=0-999", "bytes=1000-1999"}) {
            const HttpReply r = viaNginx("GET", uri, {{"Range", range}}, {}, bobToken);
            ASSERT_EQ(r.status, 206) << range << ": " << r.body.left(300).toStdString();
            assembled += r.body;
        }
        EXPECT_EQ(used(), 1);
        EXPECT_EQ(first.drain(), content.size());
    }
    EXPECT_EQ(assembled, content.left(2000));
    ASSERT_TRUE(countedLeasesReleased()) << nginx.errorLog().toStdString();

    // A new download: the one-use grant is spent.
    const HttpReply again = viaNginx("GET", uri, {{"Accept", "application/json"}, {"Range", "bytes=0-9"}}, {}, bobToken);
    EXPECT_EQ(again.status, 403) << again.body.toStdString();
    EXPECT_EQ(errCode(again), QStringLiteral("extract_code_required"));
    // With a fresh grant it is counted again.
    addGrant(QStringLiteral("G2"));
    const HttpReply second = viaNginx("GET", uri, {{"Range", "bytes=0-9"}}, {}, bobToken);
    EXPECT_EQ(second.status, 206) << second.body.left(300).toStdString();
    EXPECT_EQ(second.body, content.left(10));
    EXPECT_EQ(remaining(QStringLiteral("G2")), 0);
    EXPECT_EQ(used(), 2);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='file.download.denied.policy' "
                                   "AND error_code='extract_code_required'")),
              1);
}

// Under a grant of one download, a download fetched in four ranges one after the other, and one
// resumed with a Range request after its connection was cut, each spend the grant once: the
// session's download is in progress until the whole file was delivered, so its later requests
// continue it, also after the earlier ones have ended.
TEST_F(FrontProxyE2e, SequentialRangesAndAResumedDownloadSpendAOneDownloadGrantOnce)
{
    const QByteArray small = kivstest::patternedBytes(4000, 41);
    const QString rangedId = create(small);
    const QByteArray rangedUri = finishFile(rangedId, small);
    grantOneDownload(rangedId, QStringLiteral("FOPR"));
    QByteArray assembled;
    int requests = 0;
    for (const char *range : {"bytes=0-999", "bytes=1000-1999", "bytes=2000-2999", "bytes=3000-"}) {
        const HttpReply r = viaNginx("GET", rangedUri, {{"Range", range}, {"Accept", "application/json"}}, {}, bobToken);
        ASSERT_EQ(r.status, 206) << range << ": " << r.body.left(300).toStdString();
        assembled += r.body;
        // The range's end has been reported before the next range is asked for.
        ASSERT_TRUE(loggedRequests(rangedUri, ++requests)) << nginx.accessLog().toStdString();
    }
    EXPECT_EQ(assembled, small);
    EXPECT_EQ(downloadsUsed(QStringLiteral("FOPR")), 1);

    // Large enough that the response cannot sit whole in the sockets' buffers when it is cut.
    const QByteArray large = kivstest::patternedBytes(16 * 1024 * 1024, 43);
    const QString resumedId = create(large.left(kChunk));
    const QByteArray resumedUri = finishFile(resumedId, large);
    grantOneDownload(resumedId, QStringLiteral("FOPC"));
    QByteArray received;
    {
        HeldDownload cut(nginx.port(), "GET " + resumedUri + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bobToken
                                           + "\r\nConnection: close\r\n\r\n");
        ASSERT_EQ(cut.status(), 200) << nginx.errorLog().toStdString();
        received = cut.readAtLeast(100000);
        cut.cut();
    }
    ASSERT_GT(received.size(), 0);
    ASSERT_LT(received.size(), large.size());
    ASSERT_TRUE(loggedRequests(resumedUri, 1)) << nginx.accessLog().toStdString();
    EXPECT_EQ(downloadsUsed(QStringLiteral("FOPC")), 1);
    const HttpReply rest = viaNginx("GET", resumedUri,
                                    {{"Range", "bytes=" + QByteArray::number(received.size()) + "-"},
                                     {"Accept", "application/json"}},
                                    {}, bobToken);
    ASSERT_EQ(rest.status, 206) << rest.body.left(300).toStdString();
    EXPECT_EQ(received + rest.body, large);
    EXPECT_EQ(downloadsUsed(QStringLiteral("FOPC")), 1);
}

// A probe (the proxy's own check before a download) decides like a download and takes a lease but
// spends nothing, and its lease never passes for a counted download in flight.
TEST_F(FrontProxyE2e, ProbesSpendNothing)
{
    const QByteArray content = kivstest::patternedBytes(5000, 19);
    const QString fileId = create(content);
    const QByteArray uri = finishFile(fileId, content);
    allowOneDownloadOfTheTask(QStringLiteral("FOP2"));
    const auto used = [&] {
        return count(QStringLiteral("SELECT COALESCE(SUM(used_count), 0) FROM file_extract_download_usage"));
    };
    // Probes reach the server's authorisation route directly: nginx never lets a client's probe
    // header through.
    const auto authorise = [&](const QByteArray &probe) { return authoriseForBob(uri, probe); };
    for (const QByteArray &probe : {QByteArray("1"), QByteArray("  1 ")}) {
        const HttpReply r = authorise(probe);
        EXPECT_EQ(r.status, 204) << probe.toStdString() << ": " << r.body.toStdString();
        EXPECT_FALSE(r.header("X-Kiv-Download-Lease").isEmpty());
    }
    EXPECT_EQ(used(), 0);
    // The probes' leases are still active, yet the real download is counted, and a further probe
    // sees the file's downloads used up.
    const HttpReply real = viaNginx("GET", uri, {}, {}, bobToken);
    EXPECT_EQ(real.status, 200) << real.body.left(300).toStdString();
    EXPECT_EQ(real.body, content);
    EXPECT_EQ(used(), 1);
    ASSERT_TRUE(countedLeasesReleased()) << nginx.errorLog().toStdString();
    const HttpReply exhausted = authorise("1");
    EXPECT_EQ(exhausted.status, 403);
    EXPECT_EQ(exhausted.header("X-Kiv-Error"), QByteArray("extract_count_exhausted"));
    EXPECT_EQ(used(), 1);
    // Not a probe: "01" or "true" is an ordinary request, refused as the count is spent.
    EXPECT_EQ(authorise("true").header("X-Kiv-Error"), QByteArray("extract_count_exhausted"));
}

// A download refused after the policy allowed it (here by the reader's byte limit) spends none of
// the file's downloads: once the limit is lifted, the one download the policy allows still works.
TEST_F(FrontProxyE2e, ARefusedDownloadSpendsNoneOfTheFilesDownloads)
{
    const QByteArray other = kivstest::patternedBytes(5000, 29);
    const QString otherId = create(other);
    const QByteArray otherUri = finishFile(otherId, other);
    const QByteArray content = kivstest::patternedBytes(5000, 23);
    const QString fileId = create(content);
    const QByteArray uri = finishFile(fileId, content);
    allowOneDownloadOfTheTask(QStringLiteral("FOP3"));
    fx.exec(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, "
                           "subject_type, subject_key, metric, limit_value, window_seconds, limit_bytes_per_sec, mode, "
                           "timezone, schedule_json, exception_json, enabled, priority, created_at, updated_at) "
                           "VALUES('corp-up',?,'DOWNBYTES','r','download','user','bob','bytes',100,3600,0,'shared','UTC',"
                           "'{}','{}',1,1,0,0)"),
            {tenant});
    // Bob's byte budget is spent on the other file, authorised straight at the server so that
    // nothing is streamed at the limit's slow rate.
    const HttpReply first = authoriseForBob(otherUri);
    ASSERT_EQ(first.status, 204) << first.body.toStdString();

    const HttpReply refused = viaNginx("GET", uri, {}, {}, bobToken);
    EXPECT_NE(refused.status, 200);
    EXPECT_EQ(downloadsUsed(QStringLiteral("FOP3")), 0);

    fx.exec(QStringLiteral("UPDATE rate_limit_policy SET enabled=0 WHERE policy_id='DOWNBYTES'"));
    const HttpReply served = viaNginx("GET", uri, {}, {}, bobToken);
    EXPECT_EQ(served.status, 200) << served.body.left(300).toStdString();
    EXPECT_EQ(served.body, content);
    EXPECT_EQ(downloadsUsed(QStringLiteral("FOP3")), 1);
}

// nginx serves the whole file to a ranged request whose If-Range does not match (an empty or
// unreadable one never does), so a request with an If-Range in any form is charged as the whole
// file: a one-byte range cannot carry the file past the limit. The requests are sent as raw lines,
// so an empty header reaches nginx as written.
TEST_F(FrontProxyE2e, ARangeWithIfRangeIsChargedAsTheWholeFile)
{
    const QByteArray other = kivstest::patternedBytes(98000, 37);
    const QByteArray otherUri = finishFile(create(other), other);
    const QByteArray content = kivstest::patternedBytes(5000, 41);
    const QByteArray uri = finishFile(create(content), content);
    // 100000 bytes a minute; the other file takes all but 2000 of them.
    fx.exec(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, "
                           "subject_type, subject_key, metric, limit_value, window_seconds, limit_bytes_per_sec, mode, "
                           "timezone, schedule_json, exception_json, enabled, priority, created_at, updated_at) "
                           "VALUES('corp-up',?,'DOWNMINUTE','r','download','user','bob','bytes',100000,60,0,'shared',"
                           "'UTC','{}','{}',1,1,0,0)"),
            {tenant});
    ASSERT_TRUE(kivstest::waitUntil([] { return QDateTime::currentSecsSinceEpoch() % 60 < 40; }, 30000, 200));
    ASSERT_EQ(authoriseForBob(otherUri).status, 204);
    const struct {
        const char *name;
        QByteArray ifRangeLine;  // empty: no If-Range at all
        int status;
        qint64 bodyBytes;        // -1: not checked
    } cases[] = {
        {"an entity tag that does not match", "If-Range: \"not-the-file\"\r\n", 429, -1},
        {"a date that does not match", "If-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 429, -1},
        {"an empty header", "If-Range:\r\n", 429, -1},
        {"a header of blanks", "If-Range:   \r\n", 429, -1},
        // The refusals charged nothing: the one byte fits what is left.
        {"no If-Range", "", 206, 1},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        HeldDownload r(nginx.port(), "GET " + uri + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bobToken
                                         + "\r\nAccept: application/json\r\nRange: bytes=0-0\r\n" + k.ifRangeLine
                                         + "Connection: close\r\n\r\n");
        EXPECT_NE(r.status(), 200) << "the whole file came under a one-byte charge";
        EXPECT_EQ(r.status(), k.status) << nginx.errorLog().toStdString();
        const qint64 received = r.drain();
        if (k.bodyBytes >= 0) {
            EXPECT_EQ(received, k.bodyBytes);
        }
    }
}

// A download naming another tenant's corp is refused, and its record stays in the reader's own
// tenant: it never lands in the other tenant's log under this user's name.
TEST_F(FrontProxyE2e, ARefusedDownloadOfAnotherTenantIsRecordedInTheReadersTenant)
{
    const QByteArray content = kivstest::patternedBytes(3000, 31);
    const QString fileId = create(content);
    finishFile(fileId, content);
    const qint64 other = fx.addTenant("corp-other");
    const QByteArray foreign = QStringLiteral("/file-channel/v1/task-download/corp-other/%1/%2").arg(taskId, fileId).toUtf8();
    const HttpReply r = viaNginx("GET", foreign, {}, {}, bobToken);
    EXPECT_EQ(r.status, 403) << r.body.left(300).toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE tenant_id=?"), {other}), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='download.denied' AND "
                                   "tenant_id=? AND corp_id='corp-up' AND username='bob' AND task_id=? AND "
                                   "json_extract(details_json, '$.requestedCorpId')='corp-other'"),
                    {tenant, taskId}),
              1);
}

// A file past its download period is gone for downloads (410), whatever the policy says.
TEST_F(FrontProxyE2e, ExpiredDownloadPeriodAnswers410)
{
    const QByteArray content = kivstest::patternedBytes(100, 23);
    const QString fileId = create(content);
    const QByteArray uri = finishFile(fileId, content);
    EXPECT_EQ(viaNginx("GET", uri, {}, {}, bobToken).status, 200);
    fx.exec(QStringLiteral("UPDATE task_file SET expires_at=? WHERE file_id=?"),
            {QDateTime::currentSecsSinceEpoch() - 1, fileId});
    const HttpReply r = viaNginx("GET", uri, {{"Accept", "application/json"}}, {}, bobToken);
    EXPECT_EQ(r.status, 410) << r.body.toStdString();
    EXPECT_EQ(errCode(r), QStringLiteral("download_cache_expired"));
}

// A chunk write naming another task's reservation is refused for good: 507 whose storage object
// says it is not worth retrying.
TEST_F(FrontProxyE2e, ForeignReservationIsANonRetryableStorageRefusal)
{
    const QByteArray content = kivstest::patternedBytes(kChunk, 29);
    create(content);
    const QByteArray foreign = reservation;
    const QString fileId = create(content);
    ASSERT_NE(foreign, reservation);
    const HttpReply r = viaNginx("PUT", chunkUri(fileId, 0), {{"X-Kiv-Storage-Reservation", foreign}}, content, token);
    EXPECT_EQ(r.status, 507) << r.body.toStdString();
    const QJsonObject body = QJsonDocument::fromJson(r.body).object();
    EXPECT_EQ(errCode(r), QStringLiteral("storage_reservation_owner_mismatch")) << r.body.toStdString();
    ASSERT_TRUE(body.contains("retryable")) << r.body.toStdString();
    EXPECT_FALSE(body.value("retryable").toBool());
    // A refusal that may be retried still says so.
    const HttpReply none = viaNginx("PUT", chunkUri(fileId, 0), {}, content, token);
    EXPECT_EQ(errCode(none), QStringLiteral("storage_metadata_unavailable"));
    EXPECT_TRUE(QJsonDocument::fromJson(none.body).object().value("retryable").toBool()) << none.body.toStdString();
    EXPECT_FALSE(QFile::exists(chunkFile(fileId, 0)));
}

// nginx itself fails to store a chunk the server allowed (its data volume, here a small tmpfs over
// the file's chunk folder, is full): the error bridge answers 507 with the storage object and
// retryable true, not a final 403, and the same chunk is taken once there is room again.
TEST_F(FrontProxyE2e, AChunkNginxCannotStoreForLackOfRoomIsARetryableStorageRefusal)
{
    const QByteArray content = kivstest::patternedBytes(2 * kChunk, 37);
    const QString fileId = create(content);
    const QString chunkDir = QFileInfo(chunkFile(fileId, 0)).absolutePath();
    SmallTmpfs volume(chunkDir, "16k");
    if (!volume.mounted())
        GTEST_SKIP() << "a small file system cannot be mounted here (" << volume.error().toStdString()
                     << "); this test needs root";
    volume.fill();

    const HttpReply full = put(fileId, 0, content.left(kChunk));
    EXPECT_EQ(full.status, 507) << full.body.toStdString() << nginx.errorLog().toStdString();
    EXPECT_TRUE(full.header("Content-Type").startsWith("application/json"));
    const QJsonObject body = QJsonDocument::fromJson(full.body).object();
    EXPECT_EQ(errCode(full), QStringLiteral("source_storage_space_insufficient")) << full.body.toStdString();
    EXPECT_EQ(body.value("volumeRole").toString(), QStringLiteral("data"));
    EXPECT_EQ(body.value("requiredBytes").toInt(), kChunk);
    EXPECT_TRUE(body.value("retryable").toBool()) << full.body.toStdString();
    EXPECT_GT(body.value("retryAfterSeconds").toInt(), 0);
    EXPECT_FALSE(body.value("message").toString().isEmpty());

    volume.unmount();
    const HttpReply retried = put(fileId, 0, content.left(kChunk));
    EXPECT_TRUE(retried.status == 201 || retried.status == 204) << retried.status << retried.body.toStdString();
    QFile written(chunkFile(fileId, 0));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), content.left(kChunk));
}

// A lapsed reservation is renewed on the next chunk write; nginx hands the new id to the client,
// whose later chunks name it.
TEST_F(FrontProxyE2e, LapsedReservationIsRefreshedAndItsNewIdReachesTheClient)
{
    const QByteArray content = kivstest::patternedBytes(2 * kChunk, 31);
    const QString fileId = create(content);
    const QByteArray old = reservation;
    fx.exec(QStringLiteral("UPDATE storage_reservation SET expires_at=? WHERE reservation_id=?"),
            {QDateTime::currentSecsSinceEpoch() - 10, QString::fromUtf8(old)});
    const HttpReply first = put(fileId, 0, content.left(kChunk));
    ASSERT_TRUE(first.status == 201 || first.status == 204) << first.status << first.body.toStdString();
    const QByteArray renewed = first.header("X-Kiv-Storage-Reservation-Id");
    ASSERT_FALSE(renewed.isEmpty());
    EXPECT_NE(renewed, old);
    EXPECT_EQ(fx.exec(QStringLiteral("SELECT storage_reservation_id FROM task WHERE task_id=?"), {taskId}).toByteArray(),
              renewed);
    QFile written(chunkFile(fileId, 0));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), content.left(kChunk));
    // The next chunk names the new reservation and needs no further renewal.
    reservation = renewed;
    const HttpReply second = put(fileId, 1, content.mid(kChunk));
    EXPECT_TRUE(second.status == 201 || second.status == 204) << second.status << second.body.toStdString();
    EXPECT_TRUE(second.header("X-Kiv-Storage-Reservation-Id").isEmpty());
}

// An answer the server takes more than a minute to give (a directory import of a few thousand
// rows hashes every password before it writes one; a resume re-hashes every stored chunk) still
// reaches the client through the proxy. Cut at nginx's default read limit, the administrator was
// told "failed" while the import went on and committed, and the retry failed on the users it had
// made. An upstream of the test's own answers after 65 seconds, so nothing depends on how fast
// this machine hashes.
TEST(FrontProxySlowAnswer, AnAnswerTakingOverAMinuteStillComesBackThroughTheProxy)
{
    if (NginxLauncher::program().isEmpty())
        GTEST_SKIP() << NginxLauncher::missingMessage().toStdString();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const quint16 upstreamPort = ntohs(addr.sin_port);

    std::atomic<bool> stop{false};
    std::thread upstream([&] {
        // Every connection is answered 200 after its head: at once for nginx's start-up probe
        // ("/health"), after 65 seconds for the slow route.
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            QByteArray head;
            char buf[4096];
            while (!head.contains("\r\n\r\n")) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                head.append(buf, int(n));
            }
            if (head.contains("/slow-import")) {
                for (int i = 0; i < 650 && !stop; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            const QByteArray answer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                                    "Connection: close\r\n\r\n{\"code\":0}\n");
            (void)!::send(c, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL);
            ::close(c);
        }
    });
    const auto finish = [&] {
        stop = true;
        upstream.join();
        ::close(listener);
    };

    kivstest::TempDir dataRoot;
    NginxLauncher nginx;
    QString err;
    if (!nginx.start(upstreamPort, dataRoot.path(), &err)) {
        finish();
        FAIL() << err.toStdString() << nginx.errorLog().toStdString();
    }
    QElapsedTimer took;
    took.start();
    const HttpReply r = HttpClient(nginx.host(), nginx.port(), 300000)
                            .request("POST", "/api/v2/slow-import", {{"Content-Type", "application/json"}}, "{}");
    const qint64 ms = took.elapsed();
    finish();
    EXPECT_EQ(r.status, 200) << "after " << ms << " ms: " << r.body.toStdString();
    EXPECT_GE(ms, 65000);
}

} // namespace
