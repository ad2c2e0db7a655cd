// Share links of library files and group resource downloads over the started server behind the
// real front proxy: a share link waits for its three-level approval and is then downloaded through
// the browser byte route (bearer or download cookie) within its count; a share link whose last
// step fails leaves nothing behind; group members download by the resource's permission mode;
// and every refusal of a byte route is the HTML error page.
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <utility>

#include <gtest/gtest.h>

namespace {

using kivstest::HttpClient;
using kivstest::HttpReply;
using kivstest::JsonAnswer;
using kivstest::NginxLauncher;
using Headers = QList<QPair<QByteArray, QByteArray>>;

const QString kCreate = QStringLiteral("/api/v2/file-access/library-extract/create");
const QString kAuthorize = QStringLiteral("/api/v2/file-access/library-extract/download/authorize");
const QString kPublicAuthorize = QStringLiteral("/api/public/v2/file-access/library-extract/download");
const QString kGroupAuthorize = QStringLiteral("/api/v2/file-access/group-resource/download/authorize");
const QString kApprove = QStringLiteral("/api/v2/approvals/approval-requests/approve");

struct World {
    QString corp;
    qint64 tenant = 0;
    qint64 alice = 0, bob = 0, carol = 0;
    QString tokAlice, tokBob, tokCarol;
    QStringList tokApprovers;
};

class ShareLinksE2e : public kivstest::StartedServerTest<ShareLinksE2e> {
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
    void SetUp() override
    {
        if (NginxLauncher::program().isEmpty())
            GTEST_SKIP() << NginxLauncher::missingMessage().toStdString();
        StartedServerTest::SetUp();
        ASSERT_TRUE(s_setupError.isEmpty()) << s_setupError.toStdString();
    }

    static HttpReply viaNginx(const QByteArray &method, const QString &target, const Headers &headers,
                              const QByteArray &body = {})
    {
        HttpClient client(s_nginx->host(), s_nginx->port(), 30000);
        return client.request(method, target.toUtf8(), headers, body);
    }
    static Headers bearer(const QString &token) { return {{"Authorization", "Bearer " + token.toUtf8()}}; }
    static JsonAnswer api(const QString &token, const QString &path, const QJsonObject &body)
    {
        Headers h = token.isEmpty() ? Headers{} : bearer(token);
        h.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        const HttpReply r = viaNginx("POST", path, h, kivstest::jsonBody(body));
        return JsonAnswer{r.status, QJsonDocument::fromJson(r.body).object()};
    }
    static QVariant value(const QString &sql, const QVariantList &binds = {})
    {
        return kivstest::queryValue(s_fx->db(), sql, binds);
    }
    static qint64 insert(const QString &table, const QVariantMap &values)
    {
        return kivstest::insertRow(s_fx->db(), table, values);
    }

    static World makeWorld(const QString &s)
    {
        World w;
        w.corp = "corp-" + s;
        w.tenant = s_fx->addTenant(w.corp);
        w.alice = s_fx->addUser(w.tenant, w.corp, "alice");
        w.bob = s_fx->addUser(w.tenant, w.corp, "bob");
        w.carol = s_fx->addUser(w.tenant, w.corp, "carol");
        w.tokAlice = s_fx->sessionFor(w.alice);
        w.tokBob = s_fx->sessionFor(w.bob);
        w.tokCarol = s_fx->sessionFor(w.carol);
        for (const char *name : {"appr1", "appr2", "appr3"})
            w.tokApprovers.append(s_fx->sessionFor(s_fx->addApprover(w.tenant, w.corp, QLatin1String(name))));
        return w;
    }

    static QString libraryPath(const World &w, const QString &fileId)
    {
        return s_server->dir().file(QStringLiteral("data/library/tenant-%1/%2").arg(w.tenant).arg(fileId));
    }

    // A ready library file of alice's with its bytes under the data root, its content object and a
    // clean scan record; its file id. With `size`, the content is followed by zeros up to it (a
    // sparse file, so a long download costs no disk). `mimeType` is stored as the client gave it.
    static QString seedLibraryFile(const World &w, const QString &fileId, const QString &name, const QByteArray &content,
                                   qint64 size = -1, const QString &mimeType = QStringLiteral("text/plain"))
    {
        const QString key = QStringLiteral("library/tenant-%1/%2").arg(w.tenant).arg(fileId);
        const QString path = libraryPath(w, fileId);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        if (size >= 0) {
            EXPECT_TRUE(f.resize(size));
        }
        f.close();
        const qint64 bytes = QFileInfo(path).size();
        const qint64 object = insert("content_object", {{"object_id", "CO-" + fileId}, {"corp_id", w.corp},
                                                        {"tenant_id", w.tenant}, {"logical_size", bytes},
                                                        {"created_at", 1}, {"updated_at", 1}});
        insert("file_library", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"file_id", fileId},
                                {"owner_user_id", w.alice}, {"owner_username", "alice"}, {"name", name},
                                {"size", bytes}, {"mime_type", mimeType}, {"storage_key", key},
                                {"status", "ready"}, {"created_at", 1}, {"updated_at", 1},
                                {"content_object_id", object}});
        insert("antivirus_scan_record", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"target_type", "library_file"},
                                         {"target_id", fileId}, {"status", "clean"}, {"reason_code", "virus_scan_clean"},
                                         {"updated_at", 2}, {"engine_version", "1.4.6"}, {"signature_version", "1"},
                                         {"signature_db_updated_at", 1}});
        return fileId;
    }

    // An active group owned by alice with bob as a member.
    static void seedGroup(const World &w, const QString &groupId)
    {
        insert("project_workspace", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", groupId},
                                     {"name", "Group"}, {"owner_user_id", w.alice}, {"status", "active"},
                                     {"created_at", 1}, {"updated_at", 1}});
        for (const qint64 user : {w.alice, w.bob})
            insert("project_workspace_member", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", groupId},
                                                {"user_id", user}, {"member_role", user == w.alice ? "owner" : "member"},
                                                {"status", "active"}, {"created_at", 1}, {"updated_at", 1}});
    }
    static qint64 addGroupResource(const World &w, const QString &groupId, const QString &fileId, const QString &mode)
    {
        return insert("project_workspace_resource",
                      {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", groupId},
                       {"resource_type", "libraryFile"}, {"file_id", fileId}, {"permission_mode", mode},
                       {"created_by", w.alice}, {"created_at", 1}});
    }

    // Download leases of the tenant's library streams in `state`.
    static int streamLeases(const World &w, const char *state)
    {
        return value("SELECT COUNT(*) FROM processing_lease WHERE tenant_id=? AND owner_type='library_stream' AND "
                     "state=?",
                     {w.tenant, QLatin1String(state)})
            .toInt();
    }
    static int usedCount(const QString &policyId, const QString &fileId)
    {
        return value("SELECT COALESCE(SUM(used_count), 0) FROM file_extract_download_usage WHERE policy_id=? AND "
                     "file_id=?",
                     {policyId, fileId})
            .toInt();
    }

    // Alice's share link over `fileIds`, approved by the three approvers; the create answer.
    static QJsonObject approvedShare(const World &w, const QJsonObject &options)
    {
        QJsonObject body = options;
        body.insert("approvalNote", "for the customer");
        body.insert("approverUsernames", QJsonArray{"appr1", "appr2", "appr3"});
        const JsonAnswer created = api(w.tokAlice, kCreate, body);
        EXPECT_EQ(created.status, 200) << created.text();
        const QString requestId = created.data().value("approvalRequestId").toString();
        for (const QString &token : w.tokApprovers) {
            const JsonAnswer a = api(token, kApprove, {{"requestId", requestId}});
            EXPECT_EQ(a.status, 200) << a.text();
        }
        return created.data();
    }

    // A refusal of a byte route: the HTML page with the status, never JSON or the raw code.
    static void expectErrorPage(const HttpReply &r, int status, const char *code, const std::string &what)
    {
        EXPECT_EQ(r.status, status) << what << " " << r.body.toStdString();
        EXPECT_EQ(r.header("Content-Type"), QByteArray("text/html; charset=utf-8")) << what;
        EXPECT_EQ(r.header("Cache-Control"), QByteArray("no-store")) << what;
        EXPECT_EQ(r.header("X-Content-Type-Options"), QByteArray("nosniff")) << what;
        EXPECT_FALSE(r.body.contains(code)) << what;
        EXPECT_TRUE(r.body.contains("<html") || r.body.contains("<!DOCTYPE")) << what;
    }

    static inline NginxLauncher *s_nginx = nullptr;
    static inline QString s_setupError;
};

TEST_F(ShareLinksE2e, ShareLinkWaitsForApprovalThenDownloadsWithinItsCount)
{
    const World w = makeWorld("share");
    const QByteArray content("quarterly numbers\n");
    seedLibraryFile(w, "FL-report", QString::fromUtf8("报告 1.txt"), content);
    seedLibraryFile(w, "FL-other", "other.txt", "other");

    const JsonAnswer created = api(w.tokAlice, kCreate,
                                   {{"fileId", "FL-report"}, {"extractCodeRequired", false}, {"extractCountLimit", 1},
                                    {"approvalNote", "for the customer"},
                                    {"approverUsernames", QJsonArray{"appr1", "appr2", "appr3"}}});
    ASSERT_EQ(created.status, 200) << created.text();
    const QJsonObject share = created.data();
    const QString policyId = share.value("policyId").toString();
    EXPECT_TRUE(policyId.startsWith("EX"));
    EXPECT_EQ(share.value("approvalStatus").toString(), QStringLiteral("pending"));
    EXPECT_EQ(share.value("extractCode").toString(), QString());
    EXPECT_EQ(share.value("subject").toString(), QString::fromUtf8("报告 1.txt"));
    EXPECT_EQ(share.value("link").toString(), "/web/extract/" + policyId);
    EXPECT_EQ(value("SELECT approval_request_id FROM file_outbound_policy WHERE policy_id=?", {policyId}).toString(),
              share.value("approvalRequestId").toString());
    EXPECT_EQ(value("SELECT COUNT(*) FROM content_reference WHERE reference_type='share' AND active=1 AND "
                    "reference_key=?",
                    {policyId + ":FL-report"})
                  .toInt(),
              1);

    // Pending: the authorising call and the byte route both refuse.
    const QString byteUrl = "/extract/library/" + policyId + "/FL-report";
    EXPECT_EQ(api(w.tokBob, kAuthorize, {{"policyId", policyId}, {"fileId", "FL-report"}}).code(),
              QStringLiteral("extract_pending_approval"));
    expectErrorPage(viaNginx("GET", byteUrl, bearer(w.tokBob)), 403, "extract_pending_approval", "pending");

    const QString requestId = share.value("approvalRequestId").toString();
    for (const QString &token : w.tokApprovers)
        ASSERT_EQ(api(token, kApprove, {{"requestId", requestId}}).status, 200);
    ASSERT_EQ(value("SELECT approval_status FROM file_outbound_policy WHERE policy_id=?", {policyId}).toString(),
              QStringLiteral("approved"));

    const JsonAnswer authorized = api(w.tokBob, kAuthorize, {{"policyId", policyId}, {"fileId", "FL-report"}});
    ASSERT_EQ(authorized.status, 200) << authorized.text();
    EXPECT_EQ(authorized.data().value("downloadUrl").toString(), byteUrl);
    EXPECT_EQ(authorized.data().value("size").toInt(), content.size());
    // Authorising spends nothing; a file the link does not cover is refused.
    EXPECT_EQ(api(w.tokBob, kAuthorize, {{"policyId", policyId}, {"fileId", "FL-report"}}).status, 200);
    expectErrorPage(viaNginx("GET", "/extract/library/" + policyId + "/FL-other", bearer(w.tokBob)), 403,
                    "file_not_in_extract_policy", "not covered");

    // A HEAD (a download manager's or a link checker's look) would spend the link's one download
    // without sending a byte: the extract routes take GET only.
    for (const QString &url : {byteUrl, "/public/extract/library/" + policyId + "/FL-report"}) {
        const HttpReply head = viaNginx("HEAD", url, bearer(w.tokBob));
        EXPECT_EQ(head.status, 405) << url.toStdString();
        EXPECT_EQ(head.header("Allow"), QByteArray("GET")) << url.toStdString();
    }
    // The browser form: no Authorization header, the session in the download cookie.
    const HttpReply got = viaNginx("GET", byteUrl, {{"Cookie", "theme=dark; kiv_download_token=" + w.tokBob.toUtf8()}});
    ASSERT_EQ(got.status, 200) << got.body.toStdString();
    EXPECT_EQ(got.body, content);
    EXPECT_EQ(got.header("Content-Disposition"),
              QByteArray("attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.txt"));
    EXPECT_EQ(got.header("Accept-Ranges"), QByteArray("none"));
    // The one download of the limit is spent.
    expectErrorPage(viaNginx("GET", byteUrl, bearer(w.tokBob)), 403, "extract_count_exhausted", "exhausted");
    EXPECT_EQ(api(w.tokBob, kAuthorize, {{"policyId", policyId}, {"fileId", "FL-report"}}).code(),
              QStringLiteral("extract_count_exhausted"));
}

TEST_F(ShareLinksE2e, ByteRoutesAuthenticateByHeaderOrCookieAndAnswerRefusalsAsPages)
{
    const World w = makeWorld("auth");
    const QByteArray content("open data");
    seedLibraryFile(w, "FL-open", "open.txt", content);
    const QJsonObject share = approvedShare(w, {{"fileIds", QJsonArray{"FL-open"}}, {"extractCodeRequired", "no"}});
    const QString policyId = share.value("policyId").toString();
    const QString url = "/extract/library/" + policyId + "/FL-open";
    const QByteArray cookie = "kiv_download_token=" + w.tokBob.toUtf8();

    struct Case {
        const char *what;
        QString target;
        Headers headers;
        int status;
        const char *code;  // null: the file
    } cases[] = {
        {"bearer", url, bearer(w.tokBob), 200, nullptr},
        {"cookie", url, {{"Cookie", cookie}}, 200, nullptr},
        {"header wins over the cookie", url, {{"Authorization", "Bearer not-a-token"}, {"Cookie", cookie}}, 401,
         "unauthorized"},
        {"cookie name in another case", url, {{"Cookie", "KIV_DOWNLOAD_TOKEN=" + w.tokBob.toUtf8()}}, 401,
         "missing_bearer"},
        {"no credential", url, {}, 401, "missing_bearer"},
        {"unknown policy", "/extract/library/EXnone/FL-open", bearer(w.tokBob), 404, "policy_not_found"},
        {"public route without the policy's tenant check", "/public/extract/library/" + policyId + "/FL-open", {}, 200,
         nullptr},
        {"public unknown policy", "/public/extract/library/EXnone/FL-open", {}, 404, "policy_not_found"},
        {"public route never reads the cookie", "/public/extract/library/EXnone/FL-open", {{"Cookie", cookie}}, 404,
         "policy_not_found"},
    };
    for (const Case &c : cases) {
        const HttpReply r = viaNginx("GET", c.target, c.headers);
        if (!c.code) {
            EXPECT_EQ(r.status, c.status) << c.what << " " << r.body.toStdString();
            EXPECT_EQ(r.body, content) << c.what;
            continue;
        }
        expectErrorPage(r, c.status, c.code, c.what);
    }
    // The public authorising call answers the public byte route.
    const JsonAnswer pub = api(QString(), kPublicAuthorize, {{"policyId", policyId}, {"fileId", "FL-open"}});
    ASSERT_EQ(pub.status, 200) << pub.text();
    EXPECT_EQ(pub.data().value("downloadUrl").toString(), "/public/extract/library/" + policyId + "/FL-open");

    // A deleted (disabled) tenant's links lead nowhere, as long as it stays disabled: its users
    // can neither act nor revoke them.
    const QString publicUrl = "/public/extract/library/" + policyId + "/FL-open";
    s_fx->exec("UPDATE tenant_corp SET status=1 WHERE id=?", {w.tenant});
    expectErrorPage(viaNginx("GET", publicUrl, {}), 404, "policy_not_found", "tenant disabled");
    EXPECT_EQ(api(QString(), kPublicAuthorize, {{"policyId", policyId}, {"fileId", "FL-open"}}).code(),
              QStringLiteral("policy_not_found"));
    s_fx->exec("UPDATE tenant_corp SET status=0 WHERE id=?", {w.tenant});
    const HttpReply again = viaNginx("GET", publicUrl, {});
    EXPECT_EQ(again.status, 200) << again.body.toStdString();
    EXPECT_EQ(again.body, content);
}

// The share link's last step fails (its policy refuses the request link): the policy, its share
// references, the approval request with its steps, events and materials (the note) are all gone,
// so nothing can activate the share later, and no storage stays reserved.
TEST_F(ShareLinksE2e, FailedApprovalLinkLeavesNothingBehind)
{
    const World w = makeWorld("undo");
    seedLibraryFile(w, "FL-undo", "undo.txt", "undo");
    bool created = false;
    s_fx->exec("CREATE TRIGGER IF NOT EXISTS test_refuse_link BEFORE UPDATE OF approval_request_id ON "
               "file_outbound_policy BEGIN SELECT RAISE(ABORT, 'link refused by test'); END",
               {}, &created);
    ASSERT_TRUE(created);
    const JsonAnswer failed = api(w.tokAlice, kCreate,
                                  {{"fileId", "FL-undo"},
                                   {"approvalNote", "note"},
                                   {"approverUsernames", QJsonArray{"appr1", "appr2", "appr3"}}});
    s_fx->exec("DROP TRIGGER test_refuse_link");
    EXPECT_EQ(failed.status, 500) << failed.text();
    EXPECT_EQ(failed.code(), QStringLiteral("file_extract_approval_link_failed"));
    EXPECT_EQ(value("SELECT COUNT(*) FROM file_outbound_policy WHERE tenant_id=?", {w.tenant}).toInt(), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM content_reference WHERE tenant_id=? AND reference_type='share'", {w.tenant})
                  .toInt(),
              0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM approval_request WHERE tenant_id=?", {w.tenant}).toInt(), 0);
    for (const char *table : {"approval_step", "approval_event"})
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE request_id NOT IN (SELECT request_id FROM "
                                       "approval_request)")
                            .arg(QLatin1String(table)))
                      .toInt(),
                  0)
            << table;
    EXPECT_EQ(value("SELECT COUNT(*) FROM approval_material WHERE tenant_id=?", {w.tenant}).toInt(), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM content_object WHERE tenant_id=? AND origin_kind='approval_material'",
                    {w.tenant})
                  .toInt(),
              0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM storage_reservation WHERE tenant_id=? AND state='active'",
                    {w.tenant})
                  .toInt(),
              0);

    // A missing note fails before anything is reserved or written; the same request with one works.
    EXPECT_EQ(api(w.tokAlice, kCreate, {{"fileId", "FL-undo"}}).code(), QStringLiteral("missing_approval_note"));
    const JsonAnswer ok = api(w.tokAlice, kCreate,
                              {{"fileId", "FL-undo"}, {"approvalNote", "note"}, {"extractCountLimit", -5},
                               {"approverUsernames", QJsonArray{"appr1", "appr2", "appr3"}}});
    ASSERT_EQ(ok.status, 200) << ok.text();
    EXPECT_EQ(ok.data().value("extractCountLimit").toInt(), 0);
    EXPECT_EQ(ok.data().value("extractCode").toString().size(), 6);
    // The same request, linked, keeps its rows: the checks above would have seen them.
    EXPECT_EQ(value("SELECT COUNT(*) FROM approval_material WHERE tenant_id=?", {w.tenant}).toInt(), 1);
    EXPECT_EQ(value("SELECT COUNT(*) FROM approval_request WHERE tenant_id=? AND target_id=?",
                    {w.tenant, ok.data().value("policyId").toString()})
                  .toInt(),
              1);
    EXPECT_EQ(api(w.tokBob, kCreate, {{"fileId", "FL-undo"}, {"approvalNote", "note"}}).code(),
              QStringLiteral("forbidden"));
}

// A "previewOnly" link shows its files through the preview service and lets nobody download them:
// a request that calls itself a preview, in any spelling, is refused a download URL like any
// other, and the byte route takes no such word from its query either.
TEST_F(ShareLinksE2e, APreviewOnlyLinkAuthorisesNoDownloadWhateverTheRequestClaims)
{
    const World w = makeWorld("peek");
    seedLibraryFile(w, "FL-peek", "peek.txt", "look, do not take");
    const QString policyId =
        approvedShare(w, {{"fileId", "FL-peek"}, {"extractCodeRequired", false}, {"permissionMode", "previewOnly"}})
            .value("policyId")
            .toString();
    const QJsonObject claims[] = {{}, {{"preview", true}}, {{"previewOnly", true}}, {{"preview_only", "yes"}}};
    for (const QJsonObject &claim : claims) {
        QJsonObject body = claim;
        body.insert("policyId", policyId);
        body.insert("fileId", "FL-peek");
        for (const auto &[route, token] : {std::pair{kAuthorize, w.tokBob}, std::pair{kPublicAuthorize, QString()}}) {
            const JsonAnswer a = api(token, route, body);
            const std::string what = route.toStdString() + " " + kivstest::jsonBody(claim).toStdString();
            EXPECT_EQ(a.status, 403) << what << " " << a.text();
            EXPECT_EQ(a.code(), QStringLiteral("preview_only_download_denied")) << what;
            EXPECT_FALSE(a.data().contains("downloadUrl")) << what;
        }
    }
    for (const QString &url : {"/extract/library/" + policyId + "/FL-peek?preview=true",
                               "/public/extract/library/" + policyId + "/FL-peek?preview=true"})
        expectErrorPage(viaNginx("GET", url, bearer(w.tokBob)), 403, "preview_only_download_denied",
                        url.toStdString());
}

// Group members download a library file shared into their group by the resource's permission
// mode; a text outside the four modes is refused, never read as a download right.
TEST_F(ShareLinksE2e, GroupResourcePermissionModesDecideDownloads)
{
    const World w = makeWorld("group");
    const QByteArray content("group file");
    seedLibraryFile(w, "FL-group", "group.txt", content);
    seedGroup(w, "GRP");
    struct Case {
        const char *mode;
        int status;
        const char *code;  // null: downloaded
    } cases[] = {
        {"read", 200, nullptr},
        {"download", 200, nullptr},
        {"previewOnly", 403, "preview_only_download_denied"},
        {"disabled", 403, "permission_denied"},
        {"Read", 409, "bad_permission_mode"},
        {"", 409, "bad_permission_mode"},
    };
    for (const Case &c : cases) {
        const qint64 resource = addGroupResource(w, "GRP", "FL-group", QLatin1String(c.mode));
        const QString url = QStringLiteral("/group-resource/download/GRP/%1/FL-group").arg(resource);
        const JsonAnswer a = api(w.tokBob, kGroupAuthorize,
                                 {{"workspaceId", "GRP"}, {"groupResourceId", resource}, {"id", "FL-group"}});
        const HttpReply r = viaNginx("GET", url, bearer(w.tokBob));
        if (!c.code) {
            ASSERT_EQ(a.status, 200) << c.mode << " " << a.text();
            EXPECT_EQ(a.data().value("downloadUrl").toString(), url);
            EXPECT_EQ(a.data().value("resourceId").toString(), QString::number(resource));
            EXPECT_EQ(r.status, 200) << c.mode;
            EXPECT_EQ(r.body, content) << c.mode;
            // A caller outside the group is refused like a missing resource.
            expectErrorPage(viaNginx("GET", url, bearer(w.tokCarol)), 403, "permission_denied", "outsider");
            // The resource named other than in plain decimal would find the same row under a
            // download entry that its removal never reaches.
            for (const QString &odd : {"0" + QString::number(resource), QString::number(resource) + ".0"})
                expectErrorPage(viaNginx("GET", QStringLiteral("/group-resource/download/GRP/%1/FL-group").arg(odd),
                                         bearer(w.tokBob)),
                                403, "permission_denied", "odd resource id");
            continue;
        }
        EXPECT_EQ(a.status, c.status) << c.mode << " " << a.text();
        EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.mode;
        expectErrorPage(r, c.status, c.code, c.mode);
    }
    // HEAD answers the headers of the same download.
    const HttpReply head = viaNginx("HEAD", QStringLiteral("/group-resource/download/GRP/%1/FL-group")
                                                .arg(value("SELECT MIN(id) FROM project_workspace_resource").toLongLong()),
                                    bearer(w.tokBob));
    EXPECT_EQ(head.status, 200);
}

// A running download stops when its access is revoked: the share link, the group resource or the
// library file itself. The client takes a little and then stalls (a slow reader), so the transfer
// is mid-way when the revocation comes; it then gets fewer bytes than announced and a closed
// connection, and the download's lease is released.
TEST_F(ShareLinksE2e, RevocationCutsARunningDownload)
{
    // Far more than the proxy and the sockets between server and client can hold.
    const qint64 size = 64ll * 1024 * 1024;
    struct Case {
        const char *what;
        bool group;
        std::function<JsonAnswer(const World &, const QString &policyId, qint64 resource)> revoke;
    } cases[] = {
        {"share link revoked", false,
         [](const World &w, const QString &policyId, qint64) {
             return api(w.tokAlice, "/api/v2/policies/file-access-policies/revoke", {{"policyId", policyId}});
         }},
        {"group resource removed", true,
         [](const World &w, const QString &, qint64 resource) {
             return api(w.tokAlice, "/api/v2/files/group-resources/delete",
                        {{"groupId", "GRP"}, {"resourceId", QString::number(resource)}});
         }},
        {"library file deleted", false,
         [](const World &w, const QString &, qint64) {
             return api(w.tokAlice, "/api/v2/files/library-files/delete", {{"fileId", "FL-big"}});
         }},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const World w = makeWorld(QStringLiteral("cut%1").arg(++n));
        seedLibraryFile(w, "FL-big", "big.bin", "start", size);
        QString policyId;
        qint64 resource = 0;
        QString url;
        if (c.group) {
            seedGroup(w, "GRP");
            resource = addGroupResource(w, "GRP", "FL-big", "download");
            url = QStringLiteral("/group-resource/download/GRP/%1/FL-big").arg(resource);
        } else {
            policyId = approvedShare(w, {{"fileId", "FL-big"}, {"extractCodeRequired", false}})
                           .value("policyId")
                           .toString();
            url = "/extract/library/" + policyId + "/FL-big";
        }

        HttpClient slow(s_nginx->host(), s_nginx->port(), 30000);
        slow.setReceiveBufferBytes(16 * 1024);
        ASSERT_TRUE(slow.sendRaw("GET " + url.toUtf8() + " HTTP/1.1\r\nHost: kivs\r\nAuthorization: Bearer " +
                                 w.tokBob.toUtf8() + "\r\n\r\n"));
        const HttpReply head = slow.readHead();
        ASSERT_TRUE(head.ok) << head.error.toStdString();
        ASSERT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Content-Length").toLongLong(), size);
        const QByteArray first = slow.readSome(4096);
        EXPECT_TRUE(QByteArray("start").startsWith(first.left(5))) << first.left(16).toStdString();
        EXPECT_EQ(streamLeases(w, "active"), 1);

        const JsonAnswer revoked = c.revoke(w, policyId, resource);
        ASSERT_EQ(revoked.status, 200) << revoked.text();
        const qint64 rest = slow.drainUntilClose(30000);
        ASSERT_GE(rest, 0) << "the connection stayed open";
        EXPECT_LT(first.size() + rest, size);
        EXPECT_TRUE(kivstest::waitUntil([&] { return streamLeases(w, "released") == 1; }, 10000));
        const QString reason = value("SELECT release_reason FROM processing_lease WHERE tenant_id=? AND "
                                     "owner_type='library_stream'",
                                     {w.tenant})
                                   .toString();
        EXPECT_TRUE(reason == QLatin1String("library_access_revoked") || reason == QLatin1String("download_stream_finished"))
            << reason.toStdString();
    }
}

// A stream that cannot be set up spends nothing of the link: not when its lease is refused, not
// when its bytes are gone. Only the download that starts is counted, and a count that fails once
// the lease is held lets the lease go again.
TEST_F(ShareLinksE2e, RefusedStreamSetUpSpendsNothing)
{
    const World w = makeWorld("spend");
    const QByteArray content("counted once");
    seedLibraryFile(w, "FL-count", "count.txt", content);
    const QString policyId =
        approvedShare(w, {{"fileId", "FL-count"}, {"extractCodeRequired", false}, {"extractCountLimit", 1}})
            .value("policyId")
            .toString();
    const QString url = "/extract/library/" + policyId + "/FL-count";
    const QString publicUrl = "/public/extract/library/" + policyId + "/FL-count";
    const auto withTrigger = [](const char *trigger, const std::function<void()> &requests) {
        bool created = false;
        s_fx->exec(QString::fromLatin1(trigger), {}, &created);
        ASSERT_TRUE(created) << trigger;
        requests();
        s_fx->exec(QStringLiteral("DROP TRIGGER test_refusal"));
    };

    // The lease is refused.
    withTrigger("CREATE TRIGGER test_refusal BEFORE INSERT ON processing_lease BEGIN "
                "SELECT RAISE(ABORT, 'lease refused by test'); END",
                [&] {
                    expectErrorPage(viaNginx("GET", url, bearer(w.tokBob)), 500, "processing_lease", "signed in");
                    expectErrorPage(viaNginx("GET", publicUrl, {}), 500, "processing_lease", "public");
                });
    EXPECT_EQ(usedCount(policyId, "FL-count"), 0);
    EXPECT_EQ(streamLeases(w, "active") + streamLeases(w, "released"), 0);

    // The count itself fails once the lease is held: the lease goes again.
    withTrigger("CREATE TRIGGER test_refusal BEFORE INSERT ON file_extract_download_usage BEGIN "
                "SELECT RAISE(ABORT, 'count refused by test'); END",
                [&] {
                    expectErrorPage(viaNginx("GET", url, bearer(w.tokBob)), 500, "extract_count_insert_failed",
                                    "count refused");
                });
    EXPECT_EQ(usedCount(policyId, "FL-count"), 0);
    EXPECT_EQ(streamLeases(w, "active"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM processing_lease WHERE tenant_id=? AND release_reason=?",
                    {w.tenant, "download_count_refused"})
                  .toInt(),
              1);

    // The bytes are gone.
    const QString path = libraryPath(w, "FL-count");
    ASSERT_TRUE(QFile::rename(path, path + ".away"));
    expectErrorPage(viaNginx("GET", url, bearer(w.tokBob)), 409, "file_content_unavailable", "bytes gone");
    ASSERT_TRUE(QFile::rename(path + ".away", path));
    EXPECT_EQ(usedCount(policyId, "FL-count"), 0);

    const HttpReply got = viaNginx("GET", url, bearer(w.tokBob));
    ASSERT_EQ(got.status, 200) << got.body.toStdString();
    EXPECT_EQ(got.body, content);
    EXPECT_EQ(usedCount(policyId, "FL-count"), 1);
    expectErrorPage(viaNginx("GET", url, bearer(w.tokBob)), 403, "extract_count_exhausted", "spent");
    EXPECT_EQ(usedCount(policyId, "FL-count"), 1);
    EXPECT_TRUE(kivstest::waitUntil([&] { return streamLeases(w, "active") == 0; }, 10000));
}

// A stored name or type has no length limit, but the answer's head must pass the front proxy (4 KiB)
// and the host (64 KiB per header): a long name is sent cut, keeping its extension, and a type
// that could not be sent as one goes out as plain bytes. The one download of the link is the one
// the client gets.
TEST_F(ShareLinksE2e, ALongNameOrTypeStillDownloadsThroughTheProxy)
{
    const World w = makeWorld("long");
    const struct {
        const char *fileId;
        QString name;
        QString mimeType;
        QByteArray extension;  // what the sent name ends with
        QByteArray servedType;
    } cases[] = {
        {"FL-latin", QString(30000 - 4, QChar(0x00E9)) + QStringLiteral(".pdf"), QStringLiteral("application/pdf"),
         ".pdf", "application/pdf"},
        {"FL-cjk", QString::fromUtf8("报").repeated(500) + QStringLiteral(".txt"), QStringLiteral("text/plain"), ".txt",
         "text/plain"},
        {"FL-type", QStringLiteral("typed.bin"), QStringLiteral("application/") + QString(70000, QLatin1Char('x')),
         ".bin", "application/octet-stream"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fileId);
        const QByteArray content = QByteArray("bytes of ") + c.fileId;
        seedLibraryFile(w, c.fileId, c.name, content, -1, c.mimeType);
        const QString policyId =
            approvedShare(w, {{"fileId", c.fileId}, {"extractCodeRequired", false}, {"extractCountLimit", 1}})
                .value("policyId")
                .toString();
        ASSERT_FALSE(policyId.isEmpty());
        const HttpReply got = viaNginx("GET", "/extract/library/" + policyId + "/" + c.fileId, bearer(w.tokBob));
        EXPECT_EQ(got.status, 200) << got.body.left(300).toStdString();
        EXPECT_EQ(got.body, content);
        EXPECT_EQ(got.header("Content-Type"), c.servedType);
        const QByteArray disposition = got.header("Content-Disposition");
        EXPECT_TRUE(disposition.startsWith("attachment; filename*=UTF-8''")) << disposition.left(100).toStdString();
        EXPECT_TRUE(disposition.endsWith(c.extension)) << disposition.right(100).toStdString();
        EXPECT_LE(disposition.size(), 2048);
        EXPECT_EQ(usedCount(policyId, c.fileId), 1);
    }
}

} // namespace
