// Downloads end to end: a finalised, encrypted task file is prepared by the decrypt-on-download
// worker of the started server and read by its recipient through the real front proxy (whole and
// in Range requests) with the original bytes; the download operation routes refuse a stranger
// (also one who shares a remote recipient's name), an expired file and a file that is not scanned
// clean; a file whose policy demands an extract code is authorised only with the right code; a
// decrypt job left behind by a stopped server is finished by the next one, and one whose server was
// killed mid-decrypt is taken over at once by the restarted server. A file the real clamd blocked
// is refused as blocked, for good, wherever its download is asked for, though its task never got
// to its approval.
#include "base/kivs_security.h"
#include "e2e/kivs_library_proxy_fixture.h"
#include "support/kivs_http_client.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"
#include "support/kivs_test_support.h"
#include "task/kivs_download_fixture.h"

#include <QDateTime>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <vector>

namespace {

using kivstest::HttpClient;
using kivstest::HttpReply;
using kivstest::JsonAnswer;
using kivstest::NginxLauncher;
using kivstest::ServerLauncher;
using kivstest::SessionFixture;
using Headers = QList<QPair<QByteArray, QByteArray>>;

class DownloadE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        server.config().insert("crypto", QJsonObject{{"enabled", true},
                                                     {"bulkProvider", "openssl"},
                                                     {"masterKeyPath", server.dir().file("master.key")}});
        server.config().insert("xfer", QJsonObject{{"pollIntervalMs", 200}});
        QString err;
        ASSERT_TRUE(server.start(&err)) << err.toStdString() << server.output().toStdString();
        ASSERT_TRUE(fx.open(server.configPath(), &err)) << err.toStdString();
        tenant = fx.addTenant("corp-up");
        const qint64 alice = fx.addUser(tenant, "corp-up", "alice");
        const qint64 bob = fx.addUser(tenant, "corp-up", "bob");
        const qint64 eve = fx.addUser(tenant, "corp-up", "eve");
        fx.addApprover(tenant, "corp-up", "appr1");
        aliceToken = fx.sessionFor(alice).toUtf8();
        bobToken = fx.sessionFor(bob).toUtf8();
        eveToken = fx.sessionFor(eve).toUtf8();
        ASSERT_FALSE(bobToken.isEmpty());
    }

    HttpReply send(bool viaProxy, const QByteArray &method, const QByteArray &target, const Headers &headers,
                   const QByteArray &body, const QByteArray &bearer) const
    {
        HttpClient client(viaProxy ? nginx.host() : server.host(), viaProxy ? nginx.port() : server.port());
        Headers h = headers;
        if (!bearer.isEmpty())
            h.append({"Authorization", "Bearer " + bearer});
        return client.request(method, target, h, body);
    }

    QJsonObject call(const QString &path, const QJsonObject &body, const QByteArray &bearer, int expect = 200)
    {
        const HttpReply r = send(viaNginx, "POST", path.toUtf8(), {{"Content-Type", "application/json"}},
                                 QJsonDocument(body).toJson(QJsonDocument::Compact), bearer);
        EXPECT_EQ(r.status, expect) << path.toStdString() << " " << r.body.toStdString();
        const QJsonObject o = QJsonDocument::fromJson(r.body).object();
        return expect == 200 ? o.value("data").toObject() : o;
    }

    // A task from alice to bob with one file, finalised and stored encrypted; its task and file id.
    kivsdownloadtest::StoredFile sendEncrypted(const QByteArray &plain)
    {
        const QJsonObject d = call("/api/v2/transfers/outbound-transfers/create",
                                   {{"recipients", QJsonArray{"bob"}},
                                    {"subject", "download"},
                                    {"approverUsernames", QJsonArray{"appr1"}},
                                    {"fileList", kivstest::oneFileList("report.bin", plain)}},
                                   aliceToken);
        const QString taskId = d.value("taskId").toString();
        const QString fileId = d.value("files").toArray().at(0).toObject().value("fileId").toString();
        EXPECT_FALSE(taskId.isEmpty());
        fx.exec("UPDATE task SET status='F', approval_status='approved' WHERE task_id=?", {taskId});
        const qint64 taskPk = fx.exec("SELECT id FROM task WHERE task_id=?", {taskId}).toLongLong();
        const qint64 filePk = fx.exec("SELECT id FROM task_file WHERE task_pk=? AND file_id=?", {taskPk, fileId}).toLongLong();
        return kivsdownloadtest::storeTaskFile(fx.config(), fx.db(), taskPk, filePk, plain, true);
    }

    QJsonObject opBody(const kivsdownloadtest::StoredFile &f, const QJsonObject &op = {}) const
    {
        QJsonObject b{{"taskId", f.taskId}, {"fileId", f.fileId}, {"platform", "web"}};
        if (!op.isEmpty()) {
            b.insert("operationId", op.value("operationId"));
            b.insert("generation", op.value("generation"));
        }
        return b;
    }

    // Creates an operation and polls it until it leaves the preparing states.
    QJsonObject createAndWait(const kivsdownloadtest::StoredFile &f, const QByteArray &bearer)
    {
        return pollUntilReady(f, call("/api/v2/file-access/task-download/operations/create", opBody(f), bearer),
                              bearer, /*orInactive=*/true, 15000, 50);
    }
    // Polls `op` as a client polls (the state route is the readiness probe) until it is ready, or,
    // with `orInactive`, no longer active; the last state seen.
    QJsonObject pollUntilReady(const kivsdownloadtest::StoredFile &f, QJsonObject op, const QByteArray &bearer,
                               bool orInactive, int timeoutMs, int pollMs)
    {
        kivstest::waitUntil(
            [&] {
                if ((orInactive && !op.value("active").toBool()) || op.value("state").toString() == "ready")
                    return true;
                op = call("/api/v2/file-access/task-download/operations/state", opBody(f, op), bearer);
                return false;
            },
            timeoutMs, pollMs);
        return op;
    }

    ServerLauncher server;
    NginxLauncher nginx;
    SessionFixture fx;
    bool viaNginx = false;
    qint64 tenant = 0;
    QByteArray aliceToken;
    QByteArray bobToken;
    QByteArray eveToken;
};

TEST_F(DownloadE2e, RecipientDownloadsTheDecryptedFileThroughTheProxy)
{
    if (NginxLauncher::program().isEmpty())
        GTEST_SKIP() << NginxLauncher::missingMessage().toStdString();
    QString err;
    ASSERT_TRUE(nginx.start(server.port(), server.dir().file(QStringLiteral("data")), &err))
        << err.toStdString() << nginx.errorLog().toStdString();
    viaNginx = true;
    const QByteArray plain = kivsdownloadtest::patternBytes(200 * 1024 + 123, 11);
    const kivsdownloadtest::StoredFile f = sendEncrypted(plain);
    const QByteArray uri = QStringLiteral("/file-channel/v1/task-download/corp-up/%1/%2").arg(f.taskId, f.fileId).toUtf8();

    // Before any copy exists the proxy is told to wait, and preparation has begun.
    const HttpReply early = send(true, "GET", uri, {{"Accept", "application/json"}}, {}, bobToken);
    EXPECT_EQ(early.status, 409) << early.body.toStdString();

    QJsonObject op = createAndWait(f, bobToken);
    ASSERT_EQ(op.value("state").toString(), "ready") << QJsonDocument(op).toJson().toStdString()
                                                     << server.output().toStdString();
    EXPECT_EQ(op.value("allowedActions").toArray(), (QJsonArray{"authorize", "cancel"}));
    const QJsonObject authorized = call("/api/v2/file-access/task-download/operations/authorize", opBody(f, op), bobToken);
    EXPECT_EQ(authorized.value("state").toString(), "authorized");
    const QString delivery = authorized.value("deliveryUrl").toString();
    EXPECT_EQ(delivery.toUtf8(), uri);

    // Ranges are served from the prepared copy while the download holds it; the whole file, fetched
    // after them, ends the download, and the copy is then reclaimed.
    QByteArray assembled;
    for (const char *range : {"bytes=0-99999", "bytes=100000-199999", "bytes=200000-"}) {
        const HttpReply r = send(true, "GET", uri, {{"Range", range}}, {}, bobToken);
        ASSERT_EQ(r.status, 206) << range << r.body.left(300).toStdString();
        assembled += r.body;
    }
    EXPECT_EQ(assembled, plain);
    const HttpReply whole = send(true, "GET", delivery.toUtf8(), {}, {}, bobToken);
    ASSERT_EQ(whole.status, 200) << whole.body.left(300).toStdString() << nginx.errorLog().toStdString();
    EXPECT_EQ(kivsdownloadtest::sha256Hex(whole.body), kivsdownloadtest::sha256Hex(plain));
    // The server says once that the whole file was delivered, naming task and file.
    const QString delivered = QStringLiteral("download delivered task=%1 file=%2").arg(f.taskId, f.fileId);
    EXPECT_TRUE(kivstest::waitUntil([&] { return server.output().contains(delivered); }, 10000, 50))
        << server.output().toStdString();
    EXPECT_EQ(server.output().count(delivered), 1);

    // Authorising again answers the ended operation unchanged; the next create is a new generation.
    const QJsonObject again = call("/api/v2/file-access/task-download/operations/authorize", opBody(f, op), bobToken);
    EXPECT_FALSE(again.contains("deliveryUrl"));
    const QJsonObject next = call("/api/v2/file-access/task-download/operations/create", opBody(f), bobToken);
    EXPECT_EQ(next.value("generation").toInt(), 2);
    EXPECT_EQ(next.value("state").toString(), "ready");

    // A stranger gets nothing through the proxy either.
    const HttpReply refused = send(true, "GET", uri, {{"Accept", "application/json"}}, {}, eveToken);
    EXPECT_EQ(refused.status, 403) << refused.body.toStdString();
}

TEST_F(DownloadE2e, StrangersNamesakesAndExpiredFilesAreRefused)
{
    const kivsdownloadtest::StoredFile f = sendEncrypted("short secret");
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QByteArray *bearer;
        const char *reason;
        bool retryable;
    };
    const std::vector<Case> cases{
        {"not a recipient", [] {}, &eveToken, "forbidden", false},
        // The task names eve of another node: the local eve is somebody else.
        {"namesake of a remote recipient",
         [&] {
             fx.exec("UPDATE task SET dst_user='eve', dst_node='node-far' WHERE id=?", {f.taskPk});
             fx.exec("UPDATE task_recipient SET username='eve', dst_node='node-far' WHERE task_pk=?", {f.taskPk});
         },
         &eveToken, "forbidden", false},
        {"approval pending", [&] { fx.exec("UPDATE task SET approval_status='pending' WHERE id=?", {f.taskPk}); },
         &aliceToken, "state_conflict", true},
        {"expired",
         [&] {
             fx.exec("UPDATE task SET approval_status='approved' WHERE id=?", {f.taskPk});
             fx.exec("UPDATE task_file SET expires_at=? WHERE id=?", {QDateTime::currentSecsSinceEpoch() - 5, f.filePk});
         },
         &aliceToken, "download_cache_expired", false},
    };
    for (const Case &c : cases) {
        c.arrange();
        const QJsonObject op = call("/api/v2/file-access/task-download/operations/create", opBody(f), *c.bearer);
        EXPECT_EQ(op.value("state").toString(), "failed") << c.name;
        EXPECT_EQ(op.value("reasonCode").toString(), c.reason) << c.name;
        EXPECT_EQ(op.value("retryable").toBool(), c.retryable) << c.name;
        EXPECT_FALSE(op.value("active").toBool()) << c.name;
    }
    // The one-shot state route tells the same.
    const QJsonObject state = call("/api/v2/file-access/task-download/state", opBody(f), aliceToken);
    EXPECT_EQ(state.value("state").toString(), "expired");
    const QJsonObject stranger = call("/api/v2/file-access/task-download/state", opBody(f), eveToken, 403);
    EXPECT_EQ(stranger.value("err").toString(), "forbidden");
    // Bad requests.
    EXPECT_EQ(call("/api/v2/file-access/task-download/operations/create", {{"taskId", f.taskId}}, bobToken, 400)
                  .value("err")
                  .toString(),
              "missing_file_id");
    QJsonObject badPlatform = opBody(f);
    badPlatform.insert("platform", "ios");
    EXPECT_EQ(call("/api/v2/file-access/task-download/operations/create", badPlatform, bobToken, 400).value("err").toString(),
              "bad_download_platform");
    QJsonObject stringGeneration = opBody(f, {{"operationId", "x"}, {"generation", "2"}});
    EXPECT_EQ(call("/api/v2/file-access/task-download/operations/state", stringGeneration, bobToken, 400)
                  .value("err")
                  .toString(),
              "missing_operation_generation");
    EXPECT_EQ(call("/api/v2/file-access/task-download/operations/cancel", opBody(f, {{"operationId", "nope"}, {"generation", 1}}),
                   bobToken, 404)
                  .value("err")
                  .toString(),
              "download_operation_not_found");
}

// A recipient waits on the preparation of a download: queuing it starts the decrypt worker at
// once rather than at its next tick, which here would be an hour away.
TEST_F(DownloadE2e, APreparationStartsWhenItIsQueuedNotAtTheWorkersNextTick)
{
    server.config().insert("xfer", QJsonObject{{"pollIntervalMs", 3600000}});
    ASSERT_EQ(server.stop(), 0);
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    for (int n = 0; n < 2; ++n) {
        // The second file is asked for after the worker's start-up tick has long run.
        const QByteArray plain = kivsdownloadtest::patternBytes(256 * 1024, 40 + n);
        const kivsdownloadtest::StoredFile f = sendEncrypted(plain);
        const QJsonObject op = createAndWait(f, bobToken);
        ASSERT_EQ(op.value("state").toString(), "ready") << n << " " << server.output().toStdString();
    }
}

TEST_F(DownloadE2e, ADecryptJobLeftByAStoppedServerIsFinishedByTheNext)
{
    const QByteArray plain = kivsdownloadtest::patternBytes(64 * 1024, 21);
    // This server's worker never gets to the job: its claim is refused until the server has
    // stopped, and the job is then left claimed under a lease that has run out, as a server
    // killed mid-decrypt leaves it.
    fx.exec("CREATE TRIGGER hold_job_claims BEFORE UPDATE OF status ON backend_job WHEN NEW.status='running' "
            "BEGIN SELECT RAISE(ABORT, 'claims held by the test'); END");
    const kivsdownloadtest::StoredFile f = sendEncrypted(plain);
    QJsonObject op = call("/api/v2/file-access/task-download/operations/create", opBody(f), bobToken);
    ASSERT_EQ(op.value("state").toString(), "queued");
    ASSERT_EQ(server.stop(), 0);
    ASSERT_EQ(fx.exec("SELECT status FROM backend_job WHERE job_type='decrypt_on_download'").toString(), "queued");
    fx.exec("DROP TRIGGER hold_job_claims");
    fx.exec("UPDATE backend_job SET status='running', attempt_count=1, claim_owner='gone', claim_token='t', "
            "claim_expires_at=?, phase='decrypting' WHERE job_type='decrypt_on_download'",
            {QDateTime::currentSecsSinceEpoch() - 1});

    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    op = pollUntilReady(f, op, bobToken, /*orInactive=*/false, 15000, 50);
    ASSERT_EQ(op.value("state").toString(), "ready") << server.output().toStdString();
    EXPECT_EQ(fx.exec("SELECT attempt_count FROM backend_job").toInt(), 2);
    const QString copy = fx.exec("SELECT relative_path FROM prepared_file_artifact").toString();
    EXPECT_EQ(kivsdownloadtest::readAll(server.dir().file("data") + copy), plain);
}

// The server is killed while it decrypts a large file for its recipient: the restarted server
// takes over the preparation its earlier process held at once, not after the five minutes of its
// claim, and the copy ends ready with the original bytes.
TEST_F(DownloadE2e, APreparationOfAKilledServerIsTakenOverAtOnce)
{
    const QByteArray plain = kivsdownloadtest::patternBytes(128LL << 20, 31);
    const kivsdownloadtest::StoredFile f = sendEncrypted(plain);
    QJsonObject op = call("/api/v2/file-access/task-download/operations/create", opBody(f), bobToken);
    const QString data = server.dir().file("data");
    const auto decrypting = [&] {
        QDirIterator it(data, {QStringLiteral("*.tmp")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        return it.hasNext();
    };
    ASSERT_TRUE(kivstest::waitUntil(decrypting, 60000, 2)) << server.output().toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(server.pid()), SIGKILL), 0);
    server.stop();
    ASSERT_EQ(fx.exec("SELECT status FROM backend_job WHERE job_type='decrypt_on_download'").toString(), "running");
    EXPECT_GT(fx.exec("SELECT claim_expires_at FROM backend_job WHERE job_type='decrypt_on_download'").toLongLong(),
              QDateTime::currentSecsSinceEpoch() + 200);

    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    op = pollUntilReady(f, op, bobToken, /*orInactive=*/false, 60000, 100);
    ASSERT_EQ(op.value("state").toString(), "ready") << QJsonDocument(op).toJson().toStdString()
                                                     << server.output().toStdString();
    EXPECT_EQ(fx.exec("SELECT attempt_count FROM backend_job").toInt(), 2);
    const QString copy = fx.exec("SELECT relative_path FROM prepared_file_artifact").toString();
    EXPECT_EQ(kivsdownloadtest::sha256Hex(kivsdownloadtest::readAll(data + copy)), kivsdownloadtest::sha256Hex(plain));
}

TEST_F(DownloadE2e, UncleanFilesAreRefused)
{
    const kivsdownloadtest::StoredFile f = sendEncrypted("not scanned clean");
    struct Case {
        const char *name;
        const char *arrange;
        const char *reason;
        int authorizeStatus;
    };
    const Case cases[] = {
        {"unscanned", "DELETE FROM antivirus_scan_record WHERE file_pk=?", "history_unscanned", 409},
        {"infected",
         "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, status, "
         "reason_code, updated_at, engine_version, signature_version, signature_db_updated_at) SELECT t.corp_id, "
         "t.tenant_id, 'task_file', CAST(f.id AS TEXT), t.id, f.id, 'infected', 'virus_signature_detected', 2, "
         "'1.4.6', '1', 1 FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.id=?",
         "virus_scan_blocked", 403},
    };
    for (const Case &c : cases) {
        fx.exec(QString::fromLatin1(c.arrange), {f.filePk});
        const QJsonObject op = call("/api/v2/file-access/task-download/operations/create", opBody(f), bobToken);
        EXPECT_EQ(op.value("state").toString(), "failed") << c.name;
        EXPECT_EQ(op.value("reasonCode").toString(), c.reason) << c.name;
        EXPECT_FALSE(op.value("retryable").toBool()) << c.name;
        EXPECT_FALSE(op.value("active").toBool()) << c.name;
        EXPECT_FALSE(op.contains("deliveryUrl")) << c.name;
        const QJsonObject refused =
            call("/api/v2/file-access/task-download/authorize", opBody(f), bobToken, c.authorizeStatus);
        EXPECT_EQ(refused.value("err").toString(), c.reason) << c.name;
    }
    EXPECT_EQ(fx.exec("SELECT COUNT(*) FROM backend_job").toInt(), 0) << "nothing is decrypted for an unclean file";
}

TEST_F(DownloadE2e, AnExtractCodeIsVerifiedAtAuthorisation)
{
    const kivsdownloadtest::StoredFile f = sendEncrypted("behind a code");
    const QByteArray pepper = fx.config().auth.sessionPepper;
    fx.exec("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, permission_mode, "
            "extract_code_hash, extract_count_limit, valid_until, approval_status, created_at, updated_at) "
            "VALUES('corp-up', ?, 'POL1', ?, ?, 'download', ?, 1, ?, 'approved', 1, 1)",
            {tenant, f.taskId, f.fileId, hmacSha256(pepper, "4711"), QDateTime::currentSecsSinceEpoch() + 3600});
    const auto grants = [&] { return fx.exec("SELECT COUNT(*) FROM file_extract_grant").toInt(); };

    // The operation is prepared as usual; authorising it without a code ends it, retryably.
    QJsonObject op = createAndWait(f, bobToken);
    ASSERT_EQ(op.value("state").toString(), "ready") << QJsonDocument(op).toJson().toStdString();
    const QJsonObject noCode = call("/api/v2/file-access/task-download/operations/authorize", opBody(f, op), bobToken);
    EXPECT_EQ(noCode.value("state").toString(), "failed");
    EXPECT_EQ(noCode.value("reasonCode").toString(), "extract_code_required");
    EXPECT_TRUE(noCode.value("retryable").toBool());

    struct Case {
        const char *name;
        QJsonObject code;
        int status;
        const char *err;
    };
    const Case refusals[] = {
        {"no code", {}, 403, "extract_code_required"},
        {"blank code", {{"extractCode", "   "}}, 403, "extract_code_required"},
        {"wrong code", {{"extractCode", "4712"}}, 403, "extract_code_required"},
        {"wrong code under another key", {{"code", "0000"}}, 403, "extract_code_required"},
    };
    for (const Case &c : refusals) {
        QJsonObject body = opBody(f);
        for (auto it = c.code.begin(); it != c.code.end(); ++it)
            body.insert(it.key(), it.value());
        const QJsonObject r = call("/api/v2/file-access/task-download/authorize", body, bobToken, c.status);
        EXPECT_EQ(r.value("err").toString(), c.err) << c.name;
    }
    EXPECT_EQ(grants(), 0);
    EXPECT_EQ(fx.exec("SELECT COUNT(*) FROM audit_event WHERE event_type='file.extract.code.failure' AND "
                      "error_code='extract_code_required' AND task_id=? AND file_id=?",
                      {f.taskId, f.fileId})
                  .toInt(),
              2);

    // The right code (trimmed; "extractCode" wins over "code") authorises and issues the caller's grant.
    QJsonObject right = opBody(f);
    right.insert("extractCode", " 4711 ");
    right.insert("code", "4712");
    const QJsonObject ok = call("/api/v2/file-access/task-download/authorize", right, bobToken);
    EXPECT_EQ(ok.value("state").toString(), "ready");
    EXPECT_EQ(ok.value("policyId").toString(), "POL1");
    EXPECT_TRUE(ok.value("grantId").toString().startsWith("FEG"));
    EXPECT_EQ(fx.exec("SELECT COUNT(*) FROM file_extract_grant WHERE grant_id=? AND user_id=(SELECT id FROM app_user "
                      "WHERE username='bob') AND remaining_count=-1",
                      {ok.value("grantId").toString()})
                  .toInt(),
              1);
    // Through a restarted operation the code yields a delivery URL.
    op = call("/api/v2/file-access/task-download/operations/create", opBody(f), bobToken);
    ASSERT_EQ(op.value("state").toString(), "ready");
    QJsonObject withCode = opBody(f, op);
    withCode.insert("extractCode", "4711");
    const QJsonObject authorized = call("/api/v2/file-access/task-download/operations/authorize", withCode, bobToken);
    EXPECT_EQ(authorized.value("state").toString(), "authorized");
    EXPECT_FALSE(authorized.value("deliveryUrl").toString().isEmpty());

    // The file's only download has been spent: the right code no longer helps.
    fx.exec("INSERT INTO file_extract_download_usage(corp_id, tenant_id, policy_id, file_id, used_count, created_at, "
            "updated_at) VALUES('corp-up', ?, 'POL1', ?, 1, 1, 1)",
            {tenant, f.fileId});
    EXPECT_EQ(call("/api/v2/file-access/task-download/authorize", right, bobToken, 403).value("err").toString(),
              "extract_count_exhausted");
    // An expired policy refuses before the code is looked at.
    fx.exec("DELETE FROM file_extract_download_usage");
    fx.exec("UPDATE file_outbound_policy SET valid_until=?", {QDateTime::currentSecsSinceEpoch() - 5});
    EXPECT_EQ(call("/api/v2/file-access/task-download/authorize", right, bobToken, 403).value("err").toString(),
              "policy_expired");
    // The code proves nothing to a stranger, who is refused before it is looked at.
    fx.exec("UPDATE file_outbound_policy SET valid_until=?", {QDateTime::currentSecsSinceEpoch() + 3600});
    EXPECT_EQ(call("/api/v2/file-access/task-download/authorize", right, eveToken, 403).value("err").toString(),
              "forbidden");
}

// The server with the real clamd behind nginx, for files whose scan decides their fate.
class ScanBlockedDownloadE2e : public kivstest::LibraryProxyTest<ScanBlockedDownloadE2e> {};

// Alice sends the EICAR test file to bob: the scan blocks it, the file ends failed and its task
// never reaches its approval. Neither its sender nor its recipient is told to wait: every way of
// asking for the download answers "virus_scan_blocked", not retryable, and the browser's page
// says that the scan blocked the file, not that it is not ready yet, nor to try again later. (A
// task that merely awaits its approval still answers "state_conflict", retryable:
// DownloadE2e.StrangersNamesakes...)
TEST_F(ScanBlockedDownloadE2e, AFileTheScanBlockedIsRefusedAsBlockedNotAsNotReady)
{
    const QString alice = userToken("av-alice");
    const QString bob = userToken("av-bob");
    s_fx->addApprover(s_tenant, kCorp, "av-appr");
    const QByteArray eicar = kivstest::eicarTestBytes();
    const JsonAnswer created =
        api(alice, "/api/v2/transfers/outbound-transfers/create",
            {{"recipients", QJsonArray{"av-bob"}},
             {"subject", "test file"},
             {"approverUsernames", QJsonArray{"av-appr"}},
             {"fileList", kivstest::oneFileList("eicar.com", eicar)}});
    ASSERT_EQ(created.status, 200) << created.text();
    const QString taskId = created.data().value("taskId").toString();
    const QString fileId = created.data().value("files").toArray().at(0).toObject().value("fileId").toString();
    const HttpReply put = viaNginx(
        "PUT", QStringLiteral("/file-channel/v1/task-upload/%1/%2/%3/chunk/000000").arg(kCorp, taskId, fileId).toUtf8(),
        alice, eicar,
        {{"X-Kiv-Storage-Reservation",
          created.data().value("storageReservation").toObject().value("reservationId").toString().toUtf8()}});
    ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status << " " << put.body.toStdString();
    ASSERT_EQ(api(alice, "/api/v2/transfers/outbound-transfers/acknowledge",
                  {{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", 0}})
                  .status,
              200);
    const QString fileState = QStringLiteral(
        "SELECT f.status || '/' || COALESCE(f.error_code, '') || '/' || COALESCE(t.approval_status, '') FROM "
        "task_file f JOIN task t ON t.id=f.task_pk WHERE t.task_id=? AND f.file_id=?");
    ASSERT_TRUE(kivstest::waitUntil(
        [&] { return s_fx->exec(fileState, {taskId, fileId}).toString().startsWith(QLatin1String("E/")); }, 60000,
        100));
    ASSERT_EQ(s_fx->exec(fileState, {taskId, fileId}).toString(), QStringLiteral("E/virus_scan_blocked/awaiting_files"));

    const QByteArray channel =
        QStringLiteral("/file-channel/v1/task-download/%1/%2/%3").arg(kCorp, taskId, fileId).toUtf8();
    const QJsonObject ids{{"taskId", taskId}, {"fileId", fileId}, {"platform", "web"}};
    for (const auto &[who, token] : {std::pair{"sender", alice}, std::pair{"recipient", bob}}) {
        SCOPED_TRACE(who);
        const HttpReply page = viaNginx("GET", channel, token, {});
        EXPECT_EQ(page.status, 403) << page.body.toStdString();
        EXPECT_TRUE(page.header("Content-Type").startsWith("text/html")) << page.header("Content-Type").toStdString();
        EXPECT_TRUE(QString::fromUtf8(page.body).contains(QStringLiteral("文件未通过安全扫描，已被拦截，无法下载")))
            << page.body.toStdString();
        EXPECT_FALSE(QString::fromUtf8(page.body).contains(QStringLiteral("请稍后重试</h1>"))) << page.body.toStdString();
        // A verdict: the page does not invite a later attempt either.
        EXPECT_TRUE(QString::fromUtf8(page.body).contains(QStringLiteral("<p>请返回 KIV 页面查看文件状态。</p>")))
            << page.body.toStdString();
        EXPECT_FALSE(QString::fromUtf8(page.body).contains(QStringLiteral("稍后"))) << page.body.toStdString();

        const HttpReply json = viaNginx("GET", channel, token, {}, {{"Accept", "application/json"}});
        EXPECT_EQ(json.status, 403) << json.body.toStdString();
        EXPECT_EQ(QJsonDocument::fromJson(json.body).object().value("err").toString(), "virus_scan_blocked")
            << json.body.toStdString();

        const JsonAnswer op = api(token, "/api/v2/file-access/task-download/operations/create", ids);
        ASSERT_EQ(op.status, 200) << op.text();
        EXPECT_EQ(op.data().value("state").toString(), "failed") << op.text();
        EXPECT_EQ(op.data().value("reasonCode").toString(), "virus_scan_blocked") << op.text();
        EXPECT_FALSE(op.data().value("retryable").toBool()) << op.text();
        EXPECT_EQ(op.data().value("allowedActions").toArray(), QJsonArray()) << op.text();

        const JsonAnswer state = api(token, "/api/v2/file-access/task-download/state", ids);
        ASSERT_EQ(state.status, 200) << state.text();
        EXPECT_EQ(state.data().value("reason").toString(), "virus_scan_blocked") << state.text();

        const JsonAnswer authorised = api(token, "/api/v2/file-access/task-download/authorize", ids);
        EXPECT_EQ(authorised.status, 403) << authorised.text();
        EXPECT_EQ(authorised.code(), "virus_scan_blocked") << authorised.text();
    }
}

} // namespace
