// Clone deliveries over real HTTP against the started server with a real clamd: a file uploaded,
// scanned, encrypted and finalised is delivered to two further local users without a new upload;
// the new tasks share the stored cipher file, its crypto metadata and plan, reuse the scan verdict
// without asking clamd again, put no new byte on disk, and a new recipient downloads the original
// bytes through the front proxy. Refusals leave no task behind; a source whose latest verdict is
// not complete evidence undoes the whole request.
#include "support/kivs_clamd_launcher.h"
#include "support/kivs_http_client.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"
#include "support/kivs_test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>

namespace {

using kivstest::ClamdLauncher;
using kivstest::HttpClient;
using kivstest::HttpReply;
using kivstest::NginxLauncher;
using kivstest::ServerLauncher;
using kivstest::SessionFixture;

class CloneE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString err;
        ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
        server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        server.config().insert("transfer", QJsonObject{{"chunkSize", kChunk}, {"maxChunkCount", 1000}});
        server.config().insert("xfer", QJsonObject{{"pollIntervalMs", 100}});
        // A slow start (a sanitizer build) can have the first storage inventory read the upload as
        // unfinished and file its chunk folder as still building after finalisation let it go; the
        // next maintenance pass corrects that. A pass a second keeps the wait for the chunks short.
        server.config().insert("maintenance", QJsonObject{{"intervalSeconds", 1}});
        server.config().insert("antivirus", clamd.antivirusJson());
        server.config().insert("crypto", QJsonObject{{"enabled", true},
                                                     {"bulkProvider", "openssl"},
                                                     {"masterKeyPath", server.dir().file("master.key")}});
        ASSERT_TRUE(server.start(&err)) << err.toStdString() << server.output().toStdString();
        ASSERT_TRUE(fx.open(server.configPath(), &err)) << err.toStdString();
        tenant = fx.addTenant("corp-cl");
        const qint64 alice = fx.addUser(tenant, "corp-cl", "alice");
        fx.addUser(tenant, "corp-cl", "bob");
        const qint64 carol = fx.addUser(tenant, "corp-cl", "carol");
        fx.addUser(tenant, "corp-cl", "dave");
        const qint64 eve = fx.addUser(tenant, "corp-cl", "eve");
        fx.addApprover(tenant, "corp-cl", "appr1");
        alice_ = fx.sessionFor(alice);
        carol_ = fx.sessionFor(carol);
        eve_ = fx.sessionFor(eve);
        ASSERT_FALSE(carol_.isEmpty());
    }

    HttpReply post(const QString &path, const QJsonObject &body, const QString &token, bool viaProxy = false) const
    {
        HttpClient client(viaProxy ? nginx.host() : server.host(), viaProxy ? nginx.port() : server.port());
        return client.request("POST", path.toUtf8(),
                              {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token.toUtf8()}},
                              QJsonDocument(body).toJson(QJsonDocument::Compact));
    }
    QJsonObject data(const HttpReply &r) const { return QJsonDocument::fromJson(r.body).object().value("data").toObject(); }
    QString code(const HttpReply &r) const
    {
        return QJsonDocument::fromJson(r.body).object().value("err").toString().section(':', 0, 0);
    }
    HttpReply mutate(const QJsonObject &body, const QString &token) const
    {
        return post("/api/v2/transfers/outbound-transfers/mutate", body, token);
    }

    // Uploads one file from alice to bob, waits until finalisation made it clean, encrypted and
    // finished, and marks the task approved (its approval flow is not under test here).
    void uploadFinished(const QByteArray &content)
    {
        const HttpReply created = post("/api/v2/transfers/outbound-transfers/create",
                                       {{"recipients", QJsonArray{"bob"}},
                                        {"subject", "clone me"},
                                        {"approverUsernames", QJsonArray{"appr1"}},
                                        {"fileList", kivstest::oneFileList("report.bin", content)}},
                                       alice_);
        ASSERT_EQ(created.status, 200) << created.body.toStdString();
        taskId = data(created).value("taskId").toString();
        fileId = data(created).value("files").toArray().at(0).toObject().value("fileId").toString();
        const QString dir = server.dir().file(
            QStringLiteral("data/task/node-test/tenant-%1/%2/%3/chunk").arg(tenant).arg(taskId, fileId));
        for (qint64 i = 0; i * kChunk < content.size(); ++i) {
            QFile f(dir + QStringLiteral("/%1").arg(i, 6, 10, QLatin1Char('0')));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(content.mid(i * kChunk, kChunk));
            f.close();
            ASSERT_EQ(post("/api/v2/transfers/outbound-transfers/acknowledge",
                           {{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", i}}, alice_)
                          .status,
                      200);
        }
        kivstest::waitUntil([&] { return sourceFile("status").toString() == QLatin1String("F"); }, 60000);
        ASSERT_EQ(sourceFile("status").toString(), "F") << server.output().toStdString();
        // The chunk files go once the encrypted final is in place; wait for that, so later
        // snapshots of the disk see only what the clone itself changes.
        ASSERT_TRUE(kivstest::waitUntil([&] { return QDir(dir).entryList(QDir::Files | QDir::Hidden).isEmpty(); }, 60000));
        // The finished file's task then files its send approval; after that nothing moves it.
        kivstest::waitUntil(
            [&] { return fx.exec("SELECT approval_request_id IS NOT NULL FROM task WHERE task_id=?", {taskId}).toInt() == 1; },
            60000);
        fx.exec("UPDATE task SET status='F', approval_status='approved' WHERE task_id=?", {taskId});
    }
    QVariant sourceFile(const char *column) const
    {
        return fx.exec(QStringLiteral("SELECT f.%1 FROM task_file f JOIN task t ON t.id=f.task_pk WHERE t.task_id=?")
                           .arg(QLatin1String(column)),
                       {taskId});
    }
    QString dataRoot() const { return server.dir().file(QStringLiteral("data")); }
    int count(const QString &sql, const QVariantList &binds = {}) const { return fx.exec(sql, binds).toInt(); }

    static constexpr int kChunk = 4096;
    ClamdLauncher clamd;
    ServerLauncher server;
    NginxLauncher nginx;
    mutable SessionFixture fx;
    qint64 tenant = 0;
    QString alice_, carol_, eve_, taskId, fileId;
};

TEST_F(CloneE2e, DeliveredToNewRecipientsWithoutRescanOrNewBytes)
{
    const QByteArray content = kivstest::patternedBytes(3 * kChunk + 123, 5);
    uploadFinished(content);
    // alice's rule on the source goes with every delivery as it stands, its empty columns empty.
    const HttpReply rule =
        post("/api/v2/policies/file-access-policies/set", {{"taskId", taskId}, {"permissionMode", "download"}}, alice_);
    ASSERT_EQ(rule.status, 200) << rule.body.toStdString();
    const QString nullColumns = QStringLiteral(
        "SELECT (revoked_at IS NULL) || (rejected_at IS NULL) || (approved_at IS NULL) || "
        "(approval_request_id IS NULL) || (extract_code_hash IS NULL) || (valid_from IS NULL) "
        "FROM file_outbound_policy WHERE task_id=?");
    ASSERT_EQ(fx.exec(nullColumns, {taskId}).toString().left(1), "1");
    const QStringList before = kivstest::filesBelow(dataRoot());
    const int scans = count("SELECT COUNT(*) FROM audit_event WHERE event_type='virus.scan.clean'");
    const qint64 sourceRecord =
        fx.exec("SELECT id FROM antivirus_scan_record WHERE file_pk=? ORDER BY id DESC LIMIT 1", {sourceFile("id")})
            .toLongLong();

    // bob already receives the source; carol's local address names her again; dave is named by his.
    const HttpReply r = mutate({{"sourceTaskId", taskId},
                                {"recipients", QJsonArray{"carol", "bob", "carol@node-test", "dave@node-test"}}},
                               alice_);
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const QJsonObject d = data(r);
    EXPECT_EQ(d.value("sourceTaskId").toString(), taskId);
    ASSERT_EQ(d.value("deliveryCount").toInt(), 2);
    const QJsonArray deliveries = d.value("deliveries").toArray();
    EXPECT_EQ(deliveries[0].toObject().value("dstUser").toString(), "carol");
    EXPECT_EQ(deliveries[1].toObject().value("dstUser").toString(), "dave");
    EXPECT_EQ(deliveries[1].toObject().value("dstAddress").toString(), "dave@node-test");
    const QString cloneId = deliveries[0].toObject().value("taskId").toString();
    EXPECT_NE(cloneId, taskId);

    // Nothing new on disk and nothing scanned again. The maintenance pass may meanwhile let go of
    // what the source no longer needs: only what is new counts.
    EXPECT_EQ(kivstest::filesAddedBelow(dataRoot(), before), QStringList());
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_event WHERE event_type='virus.scan.clean'"), scans);
    const qint64 clonePk = fx.exec("SELECT id FROM task WHERE task_id=?", {cloneId}).toLongLong();
    const qint64 cloneFilePk = fx.exec("SELECT id FROM task_file WHERE task_pk=?", {clonePk}).toLongLong();
    EXPECT_EQ(fx.exec("SELECT stage || status || approval_status || creator_user_id FROM task WHERE id=?", {clonePk}),
              fx.exec("SELECT 'UFapproved' || creator_user_id FROM task WHERE task_id=?", {taskId}));
    EXPECT_EQ(fx.exec("SELECT reason_code || '/' || reused_from_scan_id || '/' || status FROM antivirus_scan_record "
                      "WHERE file_pk=?",
                      {cloneFilePk})
                  .toString(),
              QStringLiteral("virus_scan_reused/%1/clean").arg(sourceRecord));
    EXPECT_EQ(fx.exec("SELECT status FROM task_security_processing WHERE file_pk=? AND step_key='virus'", {cloneFilePk})
                  .toString(),
              "done");
    EXPECT_EQ(fx.exec("SELECT content_object_id FROM task_file WHERE id=?", {cloneFilePk}), sourceFile("content_object_id"));
    // Four chunks, all received: the low four bits of one byte.
    EXPECT_EQ(fx.exec("SELECT chunk_bitmap FROM task_file WHERE id=?", {cloneFilePk}).toByteArray(), QByteArray("\x0f"));
    EXPECT_EQ(fx.exec("SELECT configuration_epoch FROM file_security_processing_plan WHERE file_pk=?", {cloneFilePk}),
              fx.exec("SELECT configuration_epoch FROM file_security_processing_plan WHERE file_pk=?", {sourceFile("id")}));
    EXPECT_EQ(fx.exec("SELECT cipher_rel_path || wrapped_key FROM task_file_crypto WHERE file_pk=?", {cloneFilePk}),
              fx.exec("SELECT cipher_rel_path || wrapped_key FROM task_file_crypto WHERE file_pk=?", {sourceFile("id")}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_user_visibility WHERE task_pk=?", {clonePk}), 2);
    EXPECT_EQ(fx.exec(nullColumns, {cloneId}).toString(), fx.exec(nullColumns, {taskId}).toString());

    // The new recipient reads the original bytes; a user of the tenant who is no recipient does not.
    const QJsonObject op{{"taskId", cloneId}, {"fileId", fileId}, {"platform", "web"}};
    EXPECT_EQ(post("/api/v2/file-access/task-download/state", op, eve_).status, 403);
    if (NginxLauncher::program().isEmpty())
        GTEST_SKIP() << NginxLauncher::missingMessage().toStdString();
    QString err;
    ASSERT_TRUE(nginx.start(server.port(), server.dir().file(QStringLiteral("data")), &err))
        << err.toStdString() << nginx.errorLog().toStdString();
    QJsonObject state = data(post("/api/v2/file-access/task-download/operations/create", op, carol_, true));
    // Polled as a client polls: the state route is the readiness probe.
    kivstest::waitUntil(
        [&] {
            if (!state.value("active").toBool() || state.value("state").toString() == "ready")
                return true;
            QJsonObject poll = op;
            poll.insert("operationId", state.value("operationId"));
            poll.insert("generation", state.value("generation"));
            state = data(post("/api/v2/file-access/task-download/operations/state", poll, carol_, true));
            return false;
        },
        15000, 50);
    ASSERT_EQ(state.value("state").toString(), "ready") << QJsonDocument(state).toJson().toStdString();
    QJsonObject authorize = op;
    authorize.insert("operationId", state.value("operationId"));
    authorize.insert("generation", state.value("generation"));
    const QString delivery =
        data(post("/api/v2/file-access/task-download/operations/authorize", authorize, carol_, true))
            .value("deliveryUrl")
            .toString();
    ASSERT_FALSE(delivery.isEmpty());
    HttpClient proxy(nginx.host(), nginx.port());
    const HttpReply bytes = proxy.request("GET", delivery.toUtf8(), {{"Authorization", "Bearer " + carol_.toUtf8()}}, {});
    ASSERT_EQ(bytes.status, 200) << bytes.body.left(300).toStdString() << nginx.errorLog().toStdString();
    EXPECT_EQ(bytes.body, content);
}

// A rule with an extract code goes with the delivery, and its creator still reads the code there.
TEST_F(CloneE2e, TheExtractCodeOfACopiedRuleCanBeReadBack)
{
    uploadFinished(kivstest::patternedBytes(kChunk + 9, 6));
    const HttpReply rule = post("/api/v2/policies/file-access-policies/set",
                                {{"taskId", taskId}, {"permissionMode", "download"}, {"extractCode", "482915"}}, alice_);
    ASSERT_EQ(rule.status, 200) << rule.body.toStdString();
    const HttpReply r = mutate({{"sourceTaskId", taskId}, {"recipients", QJsonArray{"carol"}}}, alice_);
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const QString cloneId = data(r).value("deliveries").toArray()[0].toObject().value("taskId").toString();
    const HttpReply found =
        post("/api/v2/policies/file-access-policies/search", {{"taskId", cloneId}, {"pageRow", 50}}, alice_);
    ASSERT_EQ(found.status, 200) << found.body.toStdString();
    const QJsonArray rows = data(found).value("rows").toArray();
    ASSERT_EQ(rows.size(), 1) << found.body.toStdString();
    EXPECT_TRUE(rows[0].toObject().value("extractCodeRequired").toBool());
    EXPECT_EQ(rows[0].toObject().value("extractCode").toString(), QStringLiteral("482915")) << found.body.toStdString();
}

TEST_F(CloneE2e, RefusalsLeaveNoTask)
{
    uploadFinished(kivstest::patternedBytes(kChunk + 7, 9));
    const auto tasks = [&] { return count("SELECT COUNT(*) FROM task"); };
    const int before = tasks();
    struct Case {
        const char *what;
        QJsonObject body;
        QString token;
        int status;
        const char *code;
    };
    const Case cases[] = {
        {"no recipients", {{"sourceTaskId", taskId}}, alice_, 400, "bad_clone_delivery_request"},
        {"no source", {{"recipients", QJsonArray{"carol"}}}, alice_, 400, "bad_clone_delivery_request"},
        {"another node", {{"taskId", taskId}, {"recipients", QJsonArray{"carol", "x@node-far"}}}, alice_, 409,
         "clone_delivery_local_user_only"},
        {"unknown user", {{"sourceTaskId", taskId}, {"recipients", QJsonArray{"zed"}}}, alice_, 404, "dst_user_not_found"},
        {"unknown task", {{"sourceTaskId", "T-none"}, {"recipients", QJsonArray{"carol"}}}, alice_, 404,
         "clone_source_task_not_found"},
        {"not the creator", {{"sourceTaskId", taskId}, {"recipients", QJsonArray{"carol"}}}, eve_, 403, "forbidden"},
    };
    for (const Case &c : cases) {
        const HttpReply r = mutate(c.body, c.token);
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.body.toStdString();
        EXPECT_EQ(code(r), c.code) << c.what;
    }
    EXPECT_EQ(tasks(), before);

    // A library upload task is finished and approved by construction; it is no source to deliver.
    const QString dstType = fx.exec("SELECT dst_type FROM task WHERE task_id=?", {taskId}).toString();
    fx.exec("UPDATE task SET dst_type='library' WHERE task_id=?", {taskId});
    HttpReply library = mutate({{"sourceTaskId", taskId}, {"recipients", QJsonArray{"carol"}}}, alice_);
    EXPECT_EQ(library.status, 404) << library.body.toStdString();
    EXPECT_EQ(code(library), "clone_source_task_not_found");
    EXPECT_EQ(tasks(), before);
    fx.exec("UPDATE task SET dst_type=? WHERE task_id=?", {dstType, taskId});

    // A source not finished, then one whose latest verdict is no complete evidence: the second
    // fails inside the transaction and nothing of the request survives.
    fx.exec("UPDATE task SET approval_status='pending' WHERE task_id=?", {taskId});
    HttpReply r = mutate({{"sourceTaskId", taskId}, {"recipients", QJsonArray{"carol"}}}, alice_);
    EXPECT_EQ(code(r), "clone_source_task_not_ready") << r.body.toStdString();
    fx.exec("UPDATE task SET approval_status='approved' WHERE task_id=?", {taskId});
    const qint64 latest =
        fx.exec("SELECT id FROM antivirus_scan_record WHERE file_pk=? ORDER BY updated_at DESC, id DESC LIMIT 1",
                {sourceFile("id")})
            .toLongLong();
    const QString details = fx.exec("SELECT details_json FROM antivirus_scan_record WHERE id=?", {latest}).toString();
    fx.exec("UPDATE antivirus_scan_record SET details_json=json_set(details_json, '$.configurationEpoch', 'other') "
            "WHERE id=?",
            {latest});
    r = mutate({{"sourceTaskId", taskId}, {"recipients", QJsonArray{"carol", "dave"}}}, alice_);
    EXPECT_EQ(r.status, 409) << r.body.toStdString();
    EXPECT_EQ(code(r), "history_unscanned");
    EXPECT_EQ(tasks(), before);
    EXPECT_EQ(count("SELECT COUNT(*) FROM antivirus_scan_record WHERE reason_code='virus_scan_reused'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_security_processing_plan p LEFT JOIN task t ON t.id=p.task_pk "
                    "WHERE t.id IS NULL"),
              0);
    fx.exec("UPDATE antivirus_scan_record SET details_json=? WHERE id=?", {details, latest});
    r = mutate({{"sourceTaskId", taskId}, {"recipients", QJsonArray{"carol", "dave"}}}, alice_);
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    // Display numbers of one request follow each other in recipient order.
    const QJsonArray deliveries = data(r).value("deliveries").toArray();
    const QString first = deliveries[0].toObject().value("displayNo").toString();
    const QString second = deliveries[1].toObject().value("displayNo").toString();
    EXPECT_LT(first, second);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_event WHERE event_type='send.clone_deliveries' AND task_id=?", {taskId}),
              1);
    EXPECT_GE(count("SELECT COUNT(*) FROM audit_event WHERE event_type='send.clone_deliveries.failure'"), 1);
}

} // namespace
