// Public previews of share links over real HTTP, through the front proxy: visitors who are not
// signed in preview text, image and PDF files of a task share and of a library share, prove the
// extract code once and go on with the grant their preview id carries, are refused by revoked,
// expired or one-file policies, read refused resources as the share link's HTML page, and are held
// to their rate limits, which never spend the policy's extract counts.
#include "base/kivs_ids.h"
#include "base/kivs_security.h"
#include "base/kivs_storage_paths.h"
#include "filepolicy/kivs_extract_code.h"
#include "preview/kivs_preview_service.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"
#include "task/kivs_download_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using kivstest::HttpClient;
using kivstest::HttpReply;
using kivstest::JsonAnswer;
using kivstest::NginxLauncher;
using Headers = QList<QPair<QByteArray, QByteArray>>;

const QString kOpen = QStringLiteral("/api/public/v2/file-access/preview/open");
const QString kStatus = QStringLiteral("/api/public/v2/file-access/preview/status");
const QString kResource = QStringLiteral("/api/public/v2/file-access/preview/resource/");
const QString kSetPolicy = QStringLiteral("/api/v2/policies/file-access-policies/set");
const QString kRevoke = QStringLiteral("/api/v2/policies/file-access-policies/revoke");
const QString kPublicVerify = QStringLiteral("/api/public/v2/extract-links/extract-access/public-extract-verify-code");

const QByteArray kText("plain words for the visitor\n");
const QByteArray kPng = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489");
const QByteArray kPdf("%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");

struct SentTask {
    QString taskId;
    QStringList fileIds;
};

class PublicPreviewE2e : public kivstest::StartedServerTest<PublicPreviewE2e> {
public:
    static void configure(QJsonObject &config)
    {
        config.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        config.insert("maintenance", QJsonObject{{"intervalSeconds", 3600}});
    }
    static void SetUpTestSuite()
    {
        if (NginxLauncher::program().isEmpty())
            return;
        StartedServerTest::SetUpTestSuite();
        if (!s_suite->started())
            return;
        if (!s_fx->waitForStartUpContentPass())
            s_setupError = QStringLiteral("start-up content pass did not run");
        s_tenant = s_fx->addTenant(kCorp);
        s_fx->addApprover(s_tenant, kCorp, "appr1");
        s_aliceId = s_fx->addUser(s_tenant, kCorp, "alice");
        s_alice = s_fx->sessionFor(s_aliceId);
        s_nginx = new NginxLauncher;
        QString err;
        if (!s_nginx->start(s_server->port(), s_server->dir().file(QStringLiteral("data")), &err))
            s_setupError = err + s_nginx->errorLog();
    }
    static void TearDownTestSuite()
    {
        delete s_nginx;
        s_nginx = nullptr;
        if (s_suite)
            StartedServerTest::TearDownTestSuite();
    }

protected:
    static inline const QString kCorp = QStringLiteral("corp-pub");

    void SetUp() override
    {
        if (NginxLauncher::program().isEmpty())
            GTEST_SKIP() << NginxLauncher::missingMessage().toStdString();
        StartedServerTest::SetUp();
        ASSERT_TRUE(s_setupError.isEmpty()) << s_setupError.toStdString();
    }

    static HttpReply viaNginx(const QByteArray &method, const QString &target, const Headers &headers = {},
                              const QByteArray &body = {})
    {
        HttpClient client(s_nginx->host(), s_nginx->port(), 30000);
        return client.request(method, target.toUtf8(), headers, body);
    }
    static JsonAnswer api(const QString &token, const QString &path, const QJsonObject &body)
    {
        Headers h{{"Content-Type", "application/json"}};
        if (!token.isEmpty())
            h.append({"Authorization", "Bearer " + token.toUtf8()});
        const HttpReply r = viaNginx("POST", path, h, kivstest::jsonBody(body));
        return JsonAnswer{r.status, QJsonDocument::fromJson(r.body).object()};
    }
    static JsonAnswer open(const QJsonObject &body) { return api(QString(), kOpen, body); }
    static JsonAnswer status(const QString &previewId) { return api(QString(), kStatus, {{"previewId", previewId}}); }
    static HttpReply fetch(const QString &previewId, const QByteArray &method = "GET")
    {
        return viaNginx(method, kResource + previewId);
    }
    static QVariant value(const QString &sql, const QVariantList &binds = {})
    {
        return kivstest::queryValue(s_fx->db(), sql, binds);
    }

    // A finished, approved task of alice's whose files hold `contents` under `names`, stored plain
    // and scanned clean.
    static SentTask sendTask(const QStringList &names, const QList<QByteArray> &contents)
    {
        QJsonArray files;
        qint64 total = 0;
        for (int i = 0; i < names.size(); ++i) {
            total += contents.at(i).size();
            files.append(QJsonObject{{"name", names.at(i)},
                                     {"size", contents.at(i).size()},
                                     {"sha256", kivstest::sha256Hex(contents.at(i))}});
        }
        const JsonAnswer created =
            api(s_alice, "/api/v2/transfers/outbound-transfers/create",
                {{"recipients", QJsonArray{"appr1"}},
                 {"subject", "previews"},
                 {"approverUsernames", QJsonArray{"appr1"}},
                 {"fileList", QJsonObject{{"fileCnt", names.size()}, {"totalSize", total}, {"fileList", files}}}});
        EXPECT_EQ(created.status, 200) << created.text();
        SentTask task;
        task.taskId = created.data().value("taskId").toString();
        s_fx->exec("UPDATE task SET status='F', approval_status='approved' WHERE task_id=?", {task.taskId});
        const qint64 taskPk = s_fx->exec("SELECT id FROM task WHERE task_id=?", {task.taskId}).toLongLong();
        for (int i = 0; i < names.size(); ++i) {
            const QString fileId = created.data().value("files").toArray().at(i).toObject().value("fileId").toString();
            const qint64 filePk =
                s_fx->exec("SELECT id FROM task_file WHERE task_pk=? AND file_id=?", {taskPk, fileId}).toLongLong();
            kivsdownloadtest::storeTaskFile(s_fx->config(), s_fx->db(), taskPk, filePk, contents.at(i), false);
            task.fileIds << fileId;
        }
        return task;
    }

    // Alice's share link of the task (one file of it when `fileId` is given); its id.
    static QString sharePolicy(const SentTask &task, const QJsonObject &extra = {}, const QString &fileId = {})
    {
        QJsonObject body = extra;
        body.insert("taskId", task.taskId);
        if (!fileId.isEmpty())
            body.insert("fileId", fileId);
        const JsonAnswer a = api(s_alice, kSetPolicy, body);
        EXPECT_EQ(a.status, 200) << a.text();
        return a.data().value("policyId").toString();
    }

    // A ready library file of alice's with its bytes under the data root and a clean scan record.
    static void seedLibraryFile(const QString &fileId, const QString &name, const QString &mime,
                                const QByteArray &content)
    {
        const QString key = QStringLiteral("library/tenant-%1/%2").arg(s_tenant).arg(fileId);
        ASSERT_TRUE(kivstest::writeBytes(s_server->dir().file(QStringLiteral("data/") + key), content));
        const qint64 object = kivstest::insertRow(
            s_fx->db(), "content_object",
            {{"object_id", "CO-" + fileId}, {"corp_id", kCorp}, {"tenant_id", s_tenant},
             {"logical_size", content.size()}, {"created_at", 1}, {"updated_at", 1}});
        kivstest::insertRow(s_fx->db(), "file_library",
                            {{"corp_id", kCorp}, {"tenant_id", s_tenant}, {"file_id", fileId},
                             {"owner_user_id", s_aliceId}, {"owner_username", "alice"}, {"name", name},
                             {"size", content.size()}, {"mime_type", mime}, {"sha256", kivstest::sha256Hex(content)},
                             {"storage_backend", "local"}, {"storage_key", key}, {"status", "ready"},
                             {"created_at", 1}, {"updated_at", 1}, {"content_object_id", object}});
        kivstest::insertRow(s_fx->db(), "antivirus_scan_record",
                            {{"corp_id", kCorp}, {"tenant_id", s_tenant}, {"target_type", "library_file"},
                             {"target_id", fileId}, {"status", "clean"}, {"reason_code", "virus_scan_clean"},
                             {"updated_at", 2}, {"engine_version", "1.4.6"}, {"signature_version", "1"},
                             {"signature_db_updated_at", 1}});
    }
    // An approved library share of `fileIds` (as its recipient scope lists them).
    static void libraryShare(const QString &policyId, const QStringList &fileIds, const QString &mode,
                             const QString &code = {})
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QVariantMap row{{"corp_id", kCorp},
                        {"tenant_id", s_tenant},
                        {"policy_id", policyId},
                        {"task_id", "__library__"},
                        {"file_id", fileIds.first()},
                        {"permission_mode", mode},
                        {"recipient_scope", kivstest::jsonBody({{"libraryFileIds", QJsonArray::fromStringList(fileIds)}})},
                        {"created_by", s_aliceId},
                        {"approval_status", "approved"},
                        {"valid_until", now + 86400},
                        {"created_at", now},
                        {"updated_at", now}};
        if (!code.isEmpty())
            row.insert("extract_code_hash", policyCodeHashFor(code));
        kivstest::insertRow(s_fx->db(), "file_outbound_policy", row);
    }
    static QByteArray policyCodeHashFor(const QString &code);

    // The policy's extract counters: its own used count and the per-file usage rows.
    static QString counters(const QString &policyId)
    {
        return value("SELECT extract_count_used FROM file_outbound_policy WHERE policy_id=?", {policyId}).toString()
               + "/"
               + value("SELECT COUNT(*) FROM file_extract_download_usage WHERE policy_id=?", {policyId}).toString();
    }

    // A refused resource: the share link's HTML page with the status and the message, never JSON
    // or the code itself.
    static void expectPage(const HttpReply &r, int status, const char16_t *message, const std::string &what)
    {
        EXPECT_EQ(r.status, status) << what << " " << r.body.toStdString();
        EXPECT_EQ(r.header("Content-Type"), QByteArray("text/html; charset=utf-8")) << what;
        EXPECT_EQ(r.header("Cache-Control"), QByteArray("no-store")) << what;
        EXPECT_EQ(r.header("X-Content-Type-Options"), QByteArray("nosniff")) << what;
        EXPECT_TRUE(r.body.contains(QStringLiteral("<title>文件分享不可用</title>").toUtf8())) << what;
        EXPECT_TRUE(r.body.contains(("<h1>" + QString::fromUtf16(message) + "</h1>").toUtf8()))
            << what << " " << r.body.toStdString();
    }

    // Counted attempts fall into minutes aligned to the epoch: a run of them starts early in one.
    static void startEarlyInAMinute()
    {
        ASSERT_TRUE(kivstest::waitUntil([] { return QDateTime::currentSecsSinceEpoch() % 60 < 30; }, 40000, 200));
    }

    static inline NginxLauncher *s_nginx = nullptr;
    static inline QString s_setupError;
    static inline qint64 s_tenant = 0;
    static inline qint64 s_aliceId = 0;
    static inline QString s_alice;
};

QByteArray PublicPreviewE2e::policyCodeHashFor(const QString &code)
{
    return policyCodeHash(s_fx->config(), code);
}

// Text, image and PDF files of a task share are opened, polled and fetched by a visitor with the
// type their preview type gives (an HTML file as plain text); the open and every fetch spend none
// of the policy's extract counts; the client's own "_publicClientIp" is replaced by its address.
TEST_F(PublicPreviewE2e, TaskShareFilesArePreviewedByType)
{
    const SentTask task = sendTask({"notes.txt", "pixel.png", "report.pdf", "page.html"},
                                   {kText, kPng, kPdf, QByteArray("<script>alert(1)</script>")});
    const QString policyId = sharePolicy(task, {{"extractCountLimit", 1}});
    struct Case {
        int file;
        const char *previewType;
        const char *contentType;
        QByteArray content;
    } cases[] = {
        {0, "text", "text/plain; charset=utf-8", kText},
        {1, "image", "image/png", kPng},
        {2, "pdf", "application/pdf", kPdf},
        {3, "text", "text/plain; charset=utf-8", "<script>alert(1)</script>"},
    };
    for (const Case &c : cases) {
        const QString fileId = task.fileIds.at(c.file);
        const JsonAnswer opened = open({{"policyId", policyId}, {"fileId", fileId}, {"_publicClientIp", "6.6.6.6"}});
        ASSERT_EQ(opened.status, 200) << c.previewType << " " << opened.text();
        const QJsonObject m = opened.data();
        EXPECT_EQ(m.value("state").toString(), "ready") << opened.text();
        EXPECT_EQ(m.value("previewType").toString(), QLatin1String(c.previewType));
        EXPECT_TRUE(m.value("downloadAllowed").toBool());
        EXPECT_TRUE(m.value("grantId").toString().startsWith("FPG")) << opened.text();
        EXPECT_EQ(m.value("resourceUrl").toString(), kResource + m.value("previewId").toString());

        const JsonAnswer polled = status(m.value("previewId").toString());
        ASSERT_EQ(polled.status, 200) << polled.text();
        EXPECT_EQ(polled.data().value("state").toString(), "ready");
        EXPECT_EQ(polled.data().value("grantId"), m.value("grantId"));

        const HttpReply got = fetch(polled.data().value("previewId").toString());
        ASSERT_EQ(got.status, 200) << got.body.toStdString();
        EXPECT_EQ(got.body, c.content) << c.previewType;
        EXPECT_EQ(got.header("Content-Type"), QByteArray(c.contentType)) << c.previewType;
        EXPECT_TRUE(got.header("Content-Disposition").startsWith("inline; filename*=UTF-8''"));
        EXPECT_EQ(got.header("Cache-Control"), QByteArray("no-store"));
        EXPECT_EQ(got.header("X-Content-Type-Options"), QByteArray("nosniff"));
    }
    EXPECT_EQ(counters(policyId), "0/0") << "previews spend no extract count";
    EXPECT_EQ(value("SELECT COUNT(*) FROM file_extract_grant WHERE policy_id=? AND user_id=0 AND remaining_count=-1",
                    {policyId})
                  .toInt(),
              4);
    EXPECT_EQ(value("SELECT COUNT(*) FROM rate_limit_runtime WHERE subject_key LIKE ?",
                    {"extract:" + policyId + "|ip:6.6.6.6|%"})
                  .toInt(),
              0)
        << "the client's own address field is replaced";
    EXPECT_GT(value("SELECT COUNT(*) FROM rate_limit_runtime WHERE subject_key LIKE ?",
                    {"extract:" + policyId + "|ip:127.0.0.1|%"})
                  .toInt(),
              0);
    const HttpReply head = fetch(open({{"policyId", policyId}, {"fileId", task.fileIds.at(1)}})
                                     .data()
                                     .value("previewId")
                                     .toString(),
                                 "HEAD");
    EXPECT_EQ(head.status, 200);
}

// A library share previews exactly the files its scope lists; a "previewOnly" share says no
// download is offered but still serves the preview's bytes.
TEST_F(PublicPreviewE2e, LibraryShareServesItsListedFiles)
{
    seedLibraryFile("FL-pub-a", "a.txt", "text/plain", kText);
    seedLibraryFile("FL-pub-b", "b.png", "image/png", kPng);
    seedLibraryFile("FL-pub-c", "c.txt", "text/plain", "not shared");
    libraryShare("EXpubshare", {"FL-pub-a", "FL-pub-b"}, "previewOnly");
    struct Case {
        const char *fileId;
        const QByteArray &content;
        const char *contentType;
    } cases[] = {{"FL-pub-a", kText, "text/plain; charset=utf-8"}, {"FL-pub-b", kPng, "image/png"}};
    for (const Case &c : cases) {
        const JsonAnswer opened = open({{"policyId", "EXpubshare"}, {"fileId", c.fileId}});
        ASSERT_EQ(opened.status, 200) << opened.text();
        EXPECT_EQ(opened.data().value("sourceType").toString(), "library");
        EXPECT_EQ(opened.data().value("state").toString(), "ready") << opened.text();
        EXPECT_FALSE(opened.data().value("downloadAllowed").toBool());
        const HttpReply got = fetch(opened.data().value("previewId").toString());
        ASSERT_EQ(got.status, 200) << got.body.toStdString();
        EXPECT_EQ(got.body, c.content) << c.fileId;
        EXPECT_EQ(got.header("Content-Type"), QByteArray(c.contentType)) << c.fileId;
    }
    const JsonAnswer outside = open({{"policyId", "EXpubshare"}, {"fileId", "FL-pub-c"}});
    EXPECT_EQ(outside.status, 403) << outside.text();
    EXPECT_EQ(outside.code(), "file_not_in_extract_policy");
    EXPECT_EQ(counters("EXpubshare"), "0/0");

    // A share whose scope is no JSON object and that names no file of its own shares nothing.
    libraryShare("EXpubnone", {"FL-pub-a"}, "download");
    s_fx->exec("UPDATE file_outbound_policy SET recipient_scope='[\"FL-pub-a\"]', file_id=NULL WHERE policy_id=?",
               {"EXpubnone"});
    EXPECT_EQ(open({{"policyId", "EXpubnone"}, {"fileId", "FL-pub-a"}}).code(), "file_not_in_extract_policy");
}

// Once the link and the code have let the visitor in, the file's own state is the manifest's
// reason; a cancelled task is refused outright. An office document of a "previewOnly" link waits
// for its conversion, and its resource answers 202 meanwhile.
TEST_F(PublicPreviewE2e, FileStatesAreReportedOnceTheLinkLetsTheVisitorIn)
{
    const SentTask task = sendTask({"blocked.txt", "broken.txt", "letter.docx", "gone.txt"},
                                   {kText, kText, QByteArray("PK\x03\x04 not really a document"), kText});
    const QString policyId = sharePolicy(task, {{"permissionMode", "previewOnly"}, {"extractCode", "1122"}});
    s_fx->exec("UPDATE task_file SET status='E', error_code='virus_signature_detected' WHERE file_id=?",
               {task.fileIds.at(0)});
    s_fx->exec("UPDATE task_file SET status='E', error_code='assembly_failed' WHERE file_id=?", {task.fileIds.at(1)});
    struct Case {
        int file;
        const char *state;
        const char *reason;
    } cases[] = {
        {0, "unavailable", "virus_scan_blocked"},
        {1, "unavailable", "file_error"},
        {2, "processing", "conversion_pending"},
    };
    for (const Case &c : cases) {
        const JsonAnswer opened = open({{"policyId", policyId}, {"fileId", task.fileIds.at(c.file)}, {"code", "1122"}});
        ASSERT_EQ(opened.status, 200) << c.reason << " " << opened.text();
        EXPECT_EQ(opened.data().value("state").toString(), QLatin1String(c.state)) << opened.text();
        EXPECT_EQ(opened.data().value("reason").toString(), QLatin1String(c.reason)) << opened.text();
        EXPECT_FALSE(opened.data().value("downloadAllowed").toBool());
        if (QLatin1String(c.state) == QLatin1String("processing")) {
            EXPECT_EQ(opened.data().value("previewType").toString(), "pdf");
            expectPage(fetch(opened.data().value("previewId").toString()), 202, u"文件预览正在准备中，请稍后重试",
                       "converting");
            EXPECT_EQ(value("SELECT COUNT(*) FROM backend_job WHERE job_type='preview_office_pdf' AND idempotency_key=?",
                            {opened.data().value("previewJobKey").toString()})
                          .toInt(),
                      1);
        }
    }
    s_fx->exec("UPDATE task SET status='C' WHERE task_id=?", {task.taskId});
    const JsonAnswer cancelled = open({{"policyId", policyId}, {"fileId", task.fileIds.at(3)}, {"code", "1122"}});
    EXPECT_EQ(cancelled.status, 409) << cancelled.text();
    EXPECT_EQ(cancelled.code(), "state_conflict");
}

// The code is proved once: a wrong or missing code is refused, the right one makes a grant whose
// id stands in for the code on later opens of that file and rides in every preview id; a grant
// of one file does not open another, and a one-file policy covers no other file.
TEST_F(PublicPreviewE2e, ExtractCodeMakesAGrantThatTheFilesPreviewsReuse)
{
    const SentTask task = sendTask({"one.txt", "two.txt"}, {kText, "second file\n"});
    const QString policyId = sharePolicy(task, {{"extractCode", "2468"}});
    const QString first = task.fileIds.at(0);
    const QString second = task.fileIds.at(1);
    startEarlyInAMinute();
    for (const QJsonObject &wrong : {QJsonObject{}, QJsonObject{{"code", "1357"}}}) {
        QJsonObject body = wrong;
        body.insert("policyId", policyId);
        body.insert("fileId", first);
        const JsonAnswer refused = open(body);
        EXPECT_EQ(refused.status, 403) << refused.text();
        EXPECT_EQ(refused.code(), "extract_code_required");
    }
    const JsonAnswer opened = open({{"policyId", policyId}, {"fileId", first}, {"code", "2468"}});
    ASSERT_EQ(opened.status, 200) << opened.text();
    const QString grantId = opened.data().value("grantId").toString();
    ASSERT_TRUE(grantId.startsWith("FPG")) << opened.text();

    const JsonAnswer again = open({{"policyId", policyId}, {"fileId", first}, {"grantId", grantId}});
    ASSERT_EQ(again.status, 200) << again.text();
    EXPECT_EQ(again.data().value("grantId").toString(), grantId);
    const JsonAnswer polled = status(again.data().value("previewId").toString());
    ASSERT_EQ(polled.status, 200) << polled.text();
    EXPECT_EQ(fetch(polled.data().value("previewId").toString()).body, kText);
    EXPECT_EQ(value("SELECT COUNT(*) FROM file_extract_grant WHERE policy_id=?", {policyId}).toInt(), 1)
        << "a presented grant makes no new one";

    const JsonAnswer otherFile = open({{"policyId", policyId}, {"fileId", second}, {"grantId", grantId}});
    EXPECT_EQ(otherFile.status, 403) << otherFile.text();
    EXPECT_EQ(otherFile.code(), "extract_code_required");

    const QString onlyFirst = sharePolicy(task, {}, first);
    const JsonAnswer outside = open({{"policyId", onlyFirst}, {"fileId", second}});
    EXPECT_EQ(outside.status, 403) << outside.text();
    EXPECT_EQ(outside.code(), "file_not_in_extract_policy");
    EXPECT_EQ(open({{"policyId", onlyFirst}, {"fileId", first}}).status, 200);
    const JsonAnswer missing = open({{"policyId", onlyFirst}, {"fileId", " "}});
    EXPECT_EQ(missing.status, 400) << missing.text();
    EXPECT_EQ(missing.code(), "missing_preview_params");
}

// A preview id keeps working only while its policy does: revoking, ending, suspending or disabling
// the policy stops the status poll and the fetch on their next request.
TEST_F(PublicPreviewE2e, PolicyChangesStopPreviewsOnTheNextRequest)
{
    const SentTask task = sendTask({"state.txt"}, {kText});
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char *what;
        QString sql; // applied to the policy; empty: revoked by its creator
        const char *code;
        const char16_t *message;
    } cases[] = {
        {"revoked", QString(), "policy_revoked", u"分享链接已停止或不存在"},
        {"ended", QStringLiteral("UPDATE file_outbound_policy SET valid_until=%1 WHERE policy_id=?").arg(now - 5),
         "policy_expired", u"分享链接已过期"},
        {"not yet valid",
         QStringLiteral("UPDATE file_outbound_policy SET valid_from=%1 WHERE policy_id=?").arg(now + 3600),
         "policy_expired", u"分享链接已过期"},
        {"awaiting approval", QStringLiteral("UPDATE file_outbound_policy SET approval_status='pending' WHERE policy_id=?"),
         "extract_pending_approval", u"分享链接已停止或不存在"},
        {"disabled", QStringLiteral("UPDATE file_outbound_policy SET permission_mode='disabled' WHERE policy_id=?"),
         "permission_denied", u"当前策略或权限不允许提取该文件"},
    };
    for (const Case &c : cases) {
        const QString policyId = sharePolicy(task);
        const JsonAnswer opened = open({{"policyId", policyId}, {"fileId", task.fileIds.at(0)}});
        ASSERT_EQ(opened.status, 200) << c.what << " " << opened.text();
        const QString previewId = opened.data().value("previewId").toString();
        if (c.sql.isEmpty())
            ASSERT_EQ(api(s_alice, kRevoke, {{"policyId", policyId}}).status, 200);
        else
            s_fx->exec(c.sql, {policyId});
        const JsonAnswer polled = status(previewId);
        EXPECT_EQ(polled.status, 403) << c.what << " " << polled.text();
        EXPECT_EQ(polled.code(), QLatin1String(c.code)) << c.what;
        expectPage(fetch(previewId), 403, c.message, c.what);
        const JsonAnswer reopened = open({{"policyId", policyId}, {"fileId", task.fileIds.at(0)}});
        EXPECT_EQ(reopened.code(), QLatin1String(c.code)) << c.what;
    }
    // A deleted (disabled) tenant's links lead nowhere while it stays disabled.
    const QString policyId = sharePolicy(task);
    const QString tenantOf = QStringLiteral(
        "UPDATE tenant_corp SET status=? WHERE id=(SELECT tenant_id FROM file_outbound_policy WHERE policy_id=?)");
    s_fx->exec(tenantOf, {1, policyId});
    const JsonAnswer refused = open({{"policyId", policyId}, {"fileId", task.fileIds.at(0)}});
    s_fx->exec(tenantOf, {0, policyId});
    EXPECT_EQ(refused.status, 404) << refused.text();
    EXPECT_EQ(refused.code(), QStringLiteral("policy_not_found"));
    EXPECT_EQ(open({{"policyId", policyId}, {"fileId", task.fileIds.at(0)}}).status, 200);
}

// Each refusal of the resource route and the message its page shows.
TEST_F(PublicPreviewE2e, RefusedResourcesShowTheShareLinksPage)
{
    const SentTask task = sendTask({"page-a.txt", "page-b.txt", "page-c.txt"}, {kText, kText, kText});
    const QString policyId = sharePolicy(task);
    const auto previewOf = [&](int file) {
        return open({{"policyId", policyId}, {"fileId", task.fileIds.at(file)}}).data().value("previewId").toString();
    };
    const QString valid = previewOf(0);
    const QString tampered = valid.left(valid.indexOf('.') + 1) + QStringLiteral("AAAA");
    // A validly signed id of a signed-in user's source names no share link.
    KivsPreviewService::Source signedIn;
    signedIn.sourceType = QStringLiteral("task");
    signedIn.corpId = kCorp;
    signedIn.taskId = task.taskId;
    signedIn.fileId = task.fileIds.at(0);
    const QString signedInId = KivsPreviewService(s_fx->config(), s_fx->db()).makePreviewId(signedIn);
    // A correctly signed public id minted two hours ago.
    const QByteArray oldPayload = kivstest::jsonBody({{"sourceType", "task"}, {"corpId", kCorp},
                                                      {"taskId", task.taskId}, {"fileId", task.fileIds.at(0)},
                                                      {"public", true}, {"policyId", policyId},
                                                      {"grantId", "FPGold"},
                                                      {"iat", QDateTime::currentSecsSinceEpoch() - 7200}});
    const QString expired =
        base64Url(oldPayload) + '.' + base64Url(hmacSha256(s_fx->config().auth.sessionPepper, oldPayload));

    const QString notReady = previewOf(1);
    s_fx->exec("UPDATE task_file SET status='W' WHERE file_id=?", {task.fileIds.at(1)});
    const QString tooLarge = previewOf(2);
    {
        const qint64 taskPk = s_fx->exec("SELECT id FROM task WHERE task_id=?", {task.taskId}).toLongLong();
        const QString srcNode = s_fx->exec("SELECT src_node FROM task WHERE id=?", {taskPk}).toString();
        const QString path = finalPath(s_fx->config(), srcNode, tenantStorageSegment(s_tenant), task.taskId,
                                       task.fileIds.at(2));
        QFile grown(path);
        ASSERT_TRUE(grown.open(QIODevice::Append));
        grown.write(QByteArray(1048577, 'x'));
    }
    const QString ungranted = previewOf(0);
    const QString ungrantedGrant = status(ungranted).data().value("grantId").toString();
    struct Case {
        const char *what;
        std::function<QString()> previewId;
        int status;
        const char16_t *message;
    } cases[] = {
        {"not an id", [] { return QStringLiteral("garbage"); }, 400, u"预览链接已失效，请返回提取页面重新打开"},
        {"forged signature", [&] { return tampered; }, 400, u"预览链接已失效，请返回提取页面重新打开"},
        {"a signed-in user's id", [&] { return signedInId; }, 400, u"预览链接已失效，请返回提取页面重新打开"},
        {"expired", [&] { return expired; }, 400, u"预览链接已失效，请返回提取页面重新打开"},
        {"file not ready", [&] { return notReady; }, 409, u"文件尚未准备完成，请稍后重试"},
        {"grown past its limit", [&] { return tooLarge; }, 409, u"文件过大，暂不支持在线预览"},
        {"grant gone",
         [&] {
             s_fx->exec("DELETE FROM file_extract_grant WHERE grant_id=?", {ungrantedGrant});
             return ungranted;
         },
         403, u"请返回提取页面输入正确的提取码"},
    };
    for (const Case &c : cases)
        expectPage(fetch(c.previewId()), c.status, c.message, c.what);
    EXPECT_EQ(fetch(valid).body, kText) << "the untouched preview still serves";
    const JsonAnswer signedInStatus = status(signedInId);
    EXPECT_EQ(signedInStatus.status, 400) << signedInStatus.text();
    EXPECT_EQ(signedInStatus.code(), "invalid_preview_id");
    EXPECT_EQ(api(QString(), kStatus, {}).code(), "missing_preview_id");
    EXPECT_EQ(status(expired).code(), "preview_id_expired");
}

// Sixty fetches of a preview per minute and address: the sixty-first is refused with the page and
// 429, and neither the fetches nor the refusal spend the policy's extract counts. Code attempts of
// preview opens and of the link's extract-code verification come from one budget of five.
TEST_F(PublicPreviewE2e, PreviewsStayWithinTheirRateLimits)
{
    const SentTask task = sendTask({"limited.txt"}, {kText});
    const QString policyId = sharePolicy(task, {{"extractCountLimit", 2}});
    const QString coded = sharePolicy(task, {{"extractCode", "9753"}});
    startEarlyInAMinute();
    const QString previewId =
        open({{"policyId", policyId}, {"fileId", task.fileIds.at(0)}}).data().value("previewId").toString();
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(fetch(previewId).status, 200) << i;
    const HttpReply limited = fetch(previewId);
    expectPage(limited, 429, u"提取请求暂时无法完成，请返回提取页面重试", "sixty-first fetch");
    EXPECT_EQ(status(previewId).status, 200) << "polls are not fetches";
    EXPECT_EQ(counters(policyId), "0/0");

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(api(QString(), kPublicVerify, {{"policyId", coded}, {"code", "wrong"}}).status, 403) << i;
    for (int i = 0; i < 2; ++i) {
        const JsonAnswer wrong = open({{"policyId", coded}, {"fileId", task.fileIds.at(0)}, {"code", "wrong"}});
        EXPECT_EQ(wrong.code(), "extract_code_required") << i << " " << wrong.text();
    }
    const JsonAnswer spent = open({{"policyId", coded}, {"fileId", task.fileIds.at(0)}, {"code", "9753"}});
    EXPECT_EQ(spent.status, 429) << spent.text();
    EXPECT_EQ(spent.code(), "rate_limited");
    EXPECT_EQ(api(QString(), kPublicVerify, {{"policyId", coded}, {"code", "9753"}}).code(), "rate_limited");
    EXPECT_EQ(counters(coded), "0/0");
}

} // namespace
