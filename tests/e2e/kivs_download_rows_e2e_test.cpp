// Every download row over real HTTP, through the front proxy, as one table: the signed-in and
// public share-link files, the public task extract, the group resource, the archived copy, the
// signed-in and public preview bytes and the export file. Each row admits its caller as its row
// says (a missing credential, another tenant's session, the download cookie on a row that does
// not take it), answers HEAD and Range as its kind does, leaves the records of its kind (a lease,
// a count, a rate event), stops when its link is revoked mid-stream, and spends nothing and lets
// its lease go when its count is refused after the lease was taken.
#include "base/kivs_ids.h"
#include "filepolicy/kivs_extract_code.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"
#include "task/kivs_download_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using kivstest::HttpClient;
using kivstest::HttpReply;
using kivstest::JsonAnswer;
using kivstest::NginxLauncher;
using Headers = QList<QPair<QByteArray, QByteArray>>;

const QString kCorp = QStringLiteral("corp-rows");
const QString kOtherCorp = QStringLiteral("corp-rows-other");
const QByteArray kContent("bytes that leave through the one door\n");

// How a row admits its caller.
enum class Caller { Public, SignedIn, SignedInWithCookie };
// What a row answers a refusal with.
enum class Refusal { Page, Json };
// What one download of a row leaves behind.
struct Records {
    const char *leaseOwner;  // the owner type of the lease it takes; null for none
    bool counted;            // a per-file count under its link
    bool rateEvent;          // one event of the public byte budget
};

// One download row as a client reaches it.
struct Row {
    const char *name;
    QString url;
    Caller caller;
    Refusal refusal;
    bool head;     // answers HEAD (else 405 with "Allow: GET")
    bool ranges;   // serves one byte range
    Records records;
    QString policyId;  // the link it counts under, when it has one
};

class DownloadRowsE2e : public kivstest::StartedServerTest<DownloadRowsE2e> {
public:
    static void configure(QJsonObject &config)
    {
        s_archiveDir = new kivstest::TempDir;
        config.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        // The export jobs run on the maintenance pass.
        config.insert("maintenance", QJsonObject{{"intervalSeconds", 2}});
        config.insert("archive", QJsonObject{{"rootDir", s_archiveDir->file("volume")}});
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
        s_aliceId = s_fx->addUser(s_tenant, kCorp, "alice", "admin");
        s_fx->grant(s_aliceId, s_tenant, kCorp, kCorp + "-audit-read", "audit:read");
        s_alice = s_fx->sessionFor(s_aliceId);
        s_bobId = s_fx->addUser(s_tenant, kCorp, "bob");
        s_bob = s_fx->sessionFor(s_bobId);
        const qint64 other = s_fx->addTenant(kOtherCorp);
        const qint64 eve = s_fx->addUser(other, kOtherCorp, "eve", "admin");
        s_fx->grant(eve, other, kOtherCorp, kOtherCorp + "-audit-read", "audit:read");
        s_eve = s_fx->sessionFor(eve);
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
        delete s_archiveDir;
        s_archiveDir = nullptr;
    }

protected:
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
    static Headers bearer(const QString &token) { return {{"Authorization", "Bearer " + token.toUtf8()}}; }
    static Headers cookie(const QString &token) { return {{"Cookie", "kiv_download_token=" + token.toUtf8()}}; }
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

    // ---- the things the rows serve ----

    // A ready library file of alice's, its bytes `content` (then zeros up to `size`, a sparse file).
    static void seedLibraryFile(const QString &fileId, const QByteArray &content, qint64 size = -1)
    {
        const QString key = QStringLiteral("library/tenant-%1/%2").arg(s_tenant).arg(fileId);
        const QString path = s_server->dir().file(QStringLiteral("data/") + key);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        if (size >= 0) {
            ASSERT_TRUE(f.resize(size));
        }
        f.close();
        const qint64 bytes = QFileInfo(path).size();
        const qint64 object = insert("content_object", {{"object_id", "CO-" + fileId}, {"corp_id", kCorp},
                                                        {"tenant_id", s_tenant}, {"logical_size", bytes},
                                                        {"created_at", 1}, {"updated_at", 1}});
        insert("file_library", {{"corp_id", kCorp}, {"tenant_id", s_tenant}, {"file_id", fileId},
                                {"owner_user_id", s_aliceId}, {"owner_username", "alice"}, {"name", fileId + ".txt"},
                                {"size", bytes}, {"mime_type", "text/plain"}, {"storage_key", key},
                                {"status", "ready"}, {"created_at", 1}, {"updated_at", 1},
                                {"content_object_id", object}});
        insert("antivirus_scan_record",
               {{"corp_id", kCorp}, {"tenant_id", s_tenant}, {"target_type", "library_file"}, {"target_id", fileId},
                {"status", "clean"}, {"reason_code", "virus_scan_clean"}, {"updated_at", 2},
                {"engine_version", "1.4.6"}, {"signature_version", "1"}, {"signature_db_updated_at", 1}});
    }
    // An approved library share link of one file, counted per file up to `limit`.
    static void libraryShare(const QString &policyId, const QString &fileId, qint64 limit, const QString &code = {})
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QVariantMap row{{"corp_id", kCorp},
                        {"tenant_id", s_tenant},
                        {"policy_id", policyId},
                        {"task_id", kKivsLibraryTaskId},
                        {"file_id", fileId},
                        {"permission_mode", "download"},
                        {"extract_count_limit", limit},
                        {"recipient_scope", kivstest::jsonBody({{"libraryFileIds", QJsonArray{fileId}}})},
                        {"created_by", s_aliceId},
                        {"approval_status", "approved"},
                        {"valid_until", now + 86400},
                        {"created_at", now},
                        {"updated_at", now}};
        if (!code.isEmpty())
            row.insert("extract_code_hash", policyCodeHash(s_fx->config(), code));
        insert("file_outbound_policy", row);
    }
    // A finished, approved task of alice's with one file of `content`, stored plain and clean.
    static kivsdownloadtest::StoredFile sentTaskFile(const QByteArray &content)
    {
        const QJsonObject file{{"name", "task.bin"}, {"size", content.size()},
                               {"sha256", kivstest::sha256Hex(content)}};
        const QJsonObject files{{"fileCnt", 1}, {"totalSize", content.size()}, {"fileList", QJsonArray{file}}};
        const JsonAnswer created = api(s_alice, "/api/v2/transfers/outbound-transfers/create",
                                       {{"recipients", QJsonArray{"appr1"}},
                                        {"subject", "rows"},
                                        {"approverUsernames", QJsonArray{"appr1"}},
                                        {"fileList", files}});
        EXPECT_EQ(created.status, 200) << created.text();
        const QString taskId = created.data().value("taskId").toString();
        s_fx->exec("UPDATE task SET status='F', approval_status='approved' WHERE task_id=?", {taskId});
        const qint64 taskPk = value("SELECT id FROM task WHERE task_id=?", {taskId}).toLongLong();
        const qint64 filePk = value("SELECT id FROM task_file WHERE task_pk=?", {taskPk}).toLongLong();
        return kivsdownloadtest::storeTaskFile(s_fx->config(), s_fx->db(), taskPk, filePk, content, false);
    }
    // Alice's public link of the task, counted per file up to `limit`; its id.
    static QString taskShare(const kivsdownloadtest::StoredFile &file, qint64 limit, const QString &code = {})
    {
        QJsonObject body{{"taskId", file.taskId}, {"permissionMode", "download"}, {"extractCountLimit", limit}};
        if (!code.isEmpty())
            body.insert("extractCode", code);
        const JsonAnswer a = api(s_alice, "/api/v2/policies/file-access-policies/set", body);
        EXPECT_EQ(a.status, 200) << a.text();
        return a.data().value("policyId").toString();
    }
    // The grant a public link holder gets for the right code.
    static QString publicGrant(const QString &policyId, const QString &code)
    {
        const JsonAnswer a = api(QString(), "/api/public/v2/extract-links/extract-access/public-extract-verify-code",
                                 {{"policyId", policyId}, {"code", code}});
        EXPECT_EQ(a.status, 200) << a.text();
        return a.data().value("grantId").toString();
    }
    // A group of alice's with bob as a member, sharing the file for download; the resource id.
    static qint64 groupResource(const QString &groupId, const QString &fileId)
    {
        insert("project_workspace", {{"corp_id", kCorp}, {"tenant_id", s_tenant}, {"workspace_id", groupId},
                                     {"name", "Group"}, {"owner_user_id", s_aliceId}, {"status", "active"},
                                     {"created_at", 1}, {"updated_at", 1}});
        for (const qint64 user : {s_aliceId, s_bobId})
            insert("project_workspace_member",
                   {{"corp_id", kCorp}, {"tenant_id", s_tenant}, {"workspace_id", groupId}, {"user_id", user},
                    {"member_role", user == s_aliceId ? "owner" : "member"}, {"status", "active"}, {"created_at", 1},
                    {"updated_at", 1}});
        return insert("project_workspace_resource",
                      {{"corp_id", kCorp}, {"tenant_id", s_tenant}, {"workspace_id", groupId},
                       {"resource_type", "libraryFile"}, {"file_id", fileId}, {"permission_mode", "download"},
                       {"created_by", s_aliceId}, {"created_at", 1}});
    }
    // A verified archived copy of alice's, its bytes on the archive volume; its archive id.
    static QString archivedCopy(const QString &archiveId, const QByteArray &content)
    {
        const QString root = s_fx->config().archive.rootDir;
        const QString rel = QStringLiteral("rows/%1.bin").arg(archiveId);
        EXPECT_TRUE(kivsdownloadtest::writeAll(root + "/" + rel, content));
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 object = insert("content_object", {{"object_id", "CO-" + archiveId}, {"corp_id", kCorp},
                                                        {"tenant_id", s_tenant}, {"logical_size", content.size()},
                                                        {"created_at", now}, {"updated_at", now}});
        const qint64 artifact = insert("content_artifact",
                                       {{"artifact_id", "CA-" + archiveId}, {"content_object_id", object},
                                        {"corp_id", kCorp}, {"tenant_id", s_tenant}, {"artifact_type", "archive"},
                                        {"external_path", root + "/" + rel}, {"volume_role", "archive"},
                                        {"physical_size", content.size()}, {"state", "verified"},
                                        {"created_at", now}, {"updated_at", now}});
        insert("file_archive_record", {{"archive_id", archiveId}, {"corp_id", kCorp}, {"tenant_id", s_tenant},
                                       {"task_id", "T-" + archiveId}, {"file_id", "F-" + archiveId},
                                       {"file_name", "copy.bin"}, {"file_size", content.size()},
                                       {"src_node", s_fx->config().nodeId}, {"src_user", "alice"},
                                       {"archive_root", root}, {"archive_rel_path", rel}, {"status", "success"},
                                       {"archive_artifact_id", artifact}, {"created_at", now}, {"updated_at", now}});
        return archiveId;
    }
    // A ready preview of alice's library file; its id.
    static QString previewOf(const QString &fileId)
    {
        const JsonAnswer a =
            api(s_alice, "/api/v2/file-access/preview/open", {{"sourceType", "library"}, {"fileId", fileId}});
        EXPECT_EQ(a.data().value("state").toString(), QStringLiteral("ready")) << a.text();
        return a.data().value("previewId").toString();
    }
    // A ready public preview of the share link's file; its id.
    static QString publicPreviewOf(const QString &policyId, const QString &fileId)
    {
        const JsonAnswer a =
            api(QString(), "/api/public/v2/file-access/preview/open", {{"policyId", policyId}, {"fileId", fileId}});
        EXPECT_EQ(a.data().value("state").toString(), QStringLiteral("ready")) << a.text();
        return a.data().value("previewId").toString();
    }
    // A finished filtered audit export of alice's tenant; its job id.
    static QString exportJob()
    {
        const HttpReply started = viaNginx(
            "GET", "/api/v2/audit-reporting/export-jobs/export-audit-export?eventType=rows.check", bearer(s_alice));
        EXPECT_EQ(started.status, 200) << started.body.toStdString();
        const QString jobId =
            kivstest::jsonOf(started).value("data").toObject().value("jobId").toString();
        EXPECT_TRUE(kivstest::waitUntil(
            [&] {
                const QString result = QStringLiteral("/api/v2/audit-reporting/export-jobs/result/read");
                return api(s_alice, result, {{"jobId", jobId}}).status == 200;
            },
            60000, 200));
        return jobId;
    }

    // ---- what a download leaves ----

    static int leases(const char *ownerType, const char *state)
    {
        return value("SELECT COUNT(*) FROM processing_lease WHERE tenant_id=? AND owner_type=? AND state=?",
                     {s_tenant, QLatin1String(ownerType), QLatin1String(state)})
            .toInt();
    }
    static int allLeases()
    {
        return value("SELECT COUNT(*) FROM processing_lease WHERE tenant_id=?", {s_tenant}).toInt();
    }
    static int usage(const QString &policyId)
    {
        return value("SELECT COALESCE(SUM(used_count), 0) FROM file_extract_download_usage WHERE policy_id=?",
                     {policyId})
            .toInt();
    }
    static int usageRows(const QString &policyId)
    {
        return value("SELECT COUNT(*) FROM file_extract_download_usage WHERE policy_id=?", {policyId}).toInt();
    }
    static int byteEvents(const QString &policyId)
    {
        return value("SELECT COALESCE(SUM(request_count), 0) FROM rate_limit_runtime WHERE "
                     "policy_id='public_extract:bytes' AND subject_key LIKE ?",
                     {"extract:" + policyId + "|%"})
            .toInt();
    }
    // Everything a download of the row may have written, as one text to compare before and after.
    static QString ledger(const Row &row)
    {
        return QStringLiteral("leases=%1 usage=%2 events=%3")
            .arg(allLeases())
            .arg(row.policyId.isEmpty() ? 0 : usage(row.policyId))
            .arg(row.policyId.isEmpty() ? 0 : byteEvents(row.policyId));
    }

    static Headers credential(const Row &row, const QString &token)
    {
        return row.caller == Caller::Public ? Headers{} : bearer(token);
    }
    // A refusal as the row answers it: the HTML page, or the JSON envelope with the code.
    static void expectRefused(const Row &row, const HttpReply &r, int status, const char *code, const char *what)
    {
        SCOPED_TRACE(what);
        EXPECT_EQ(r.status, status) << r.body.left(300).toStdString();
        if (row.refusal == Refusal::Page) {
            EXPECT_EQ(r.header("Content-Type"), QByteArray("text/html; charset=utf-8"));
            EXPECT_FALSE(r.body.contains(code));
        } else {
            EXPECT_EQ(kivstest::jsonOf(r).value("err").toString().section(':', 0, 0), QLatin1String(code))
                << r.body.toStdString();
        }
        EXPECT_NE(r.body, kContent);
    }

    // The eight rows, each over its own file and link.
    static std::vector<Row> rows()
    {
        static std::vector<Row> built;
        if (!built.empty())
            return built;
        seedLibraryFile("FL-rows", kContent);
        libraryShare("EXrows-in", "FL-rows", 100);
        libraryShare("EXrows-pub", "FL-rows", 100);
        const kivsdownloadtest::StoredFile task = sentTaskFile(kContent);
        const QString taskPolicy = taskShare(task, 100);
        const qint64 resource = groupResource("GRP-rows", "FL-rows");
        const QString archiveId = archivedCopy("AR-rows", kContent);
        const QString preview = previewOf("FL-rows");
        const QString publicPreview = publicPreviewOf("EXrows-pub", "FL-rows");
        const QString job = exportJob();
        built = {
            {"share link", "/extract/library/EXrows-in/FL-rows", Caller::SignedInWithCookie, Refusal::Page, false,
             false, {"library_stream", true, false}, "EXrows-in"},
            {"public share link", "/public/extract/library/EXrows-pub/FL-rows", Caller::Public, Refusal::Page, false,
             false, {"library_stream", true, true}, "EXrows-pub"},
            {"public task extract", "/public/extract/task/" + taskPolicy + "/" + task.fileId, Caller::Public,
             Refusal::Page, false, false, {"library_stream", true, true}, taskPolicy},
            {"group resource", QStringLiteral("/group-resource/download/GRP-rows/%1/FL-rows").arg(resource),
             Caller::SignedInWithCookie, Refusal::Page, true, false, {"library_stream", false, false}, {}},
            {"archived copy", "/api/v2/files/archive-records/download/" + archiveId, Caller::SignedInWithCookie,
             Refusal::Page, true, true, {"archive_stream", false, false}, {}},
            {"preview", "/api/v2/file-access/preview/resource/" + preview, Caller::SignedIn, Refusal::Json, true, false,
             {nullptr, false, false}, {}},
            {"public preview", "/api/public/v2/file-access/preview/resource/" + publicPreview, Caller::Public,
             Refusal::Page, true, false, {nullptr, false, true}, "EXrows-pub"},
            {"export file", "/api/v2/audit-reporting/export-jobs/download?jobId=" + QUrl::toPercentEncoding(job),
             Caller::SignedIn, Refusal::Json, false, false, {nullptr, false, false}, {}},
        };
        return built;
    }
    // The signed-in reader of a row: bob for what was shared with him, alice for her own.
    static QString reader(const Row &row)
    {
        return QByteArray(row.name).startsWith("share") || QByteArray(row.name).startsWith("group") ? s_bob : s_alice;
    }

    static inline kivstest::TempDir *s_archiveDir = nullptr;
    static inline NginxLauncher *s_nginx = nullptr;
    static inline QString s_setupError;
    static inline qint64 s_tenant = 0;
    static inline qint64 s_aliceId = 0, s_bobId = 0;
    static inline QString s_alice, s_bob, s_eve;
};

// Each row with its reader's credential: the bytes and the records of its kind; HEAD and Range as
// its kind answers them, spending nothing on HEAD.
TEST_F(DownloadRowsE2e, EachRowServesItsBytesAndLeavesTheRecordsOfItsKind)
{
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        const Headers who = credential(row, reader(row));
        const int leasesBefore = row.records.leaseOwner ? leases(row.records.leaseOwner, "released") : allLeases();
        const int usageBefore = row.policyId.isEmpty() ? 0 : usage(row.policyId);
        const int eventsBefore = row.policyId.isEmpty() ? 0 : byteEvents(row.policyId);
        const HttpReply got = viaNginx("GET", row.url, who);
        ASSERT_EQ(got.status, 200) << got.body.left(300).toStdString();
        EXPECT_EQ(got.header("Cache-Control"), QByteArray("no-store"));
        EXPECT_EQ(got.header("X-Content-Type-Options"), QByteArray("nosniff"));
        if (QByteArray(row.name) != "export file") {
            EXPECT_EQ(got.body, kContent);
        } else {
            EXPECT_EQ(got.header("Content-Type"), QByteArray("text/csv; charset=utf-8"));
            EXPECT_TRUE(got.header("Content-Disposition").startsWith("attachment; filename*=UTF-8''kiv-audit-"));
        }
        if (row.records.leaseOwner) {
            EXPECT_TRUE(kivstest::waitUntil(
                [&] { return leases(row.records.leaseOwner, "released") == leasesBefore + 1; }, 10000));
            EXPECT_EQ(leases(row.records.leaseOwner, "active"), 0);
        } else {
            EXPECT_EQ(allLeases(), leasesBefore) << "no lease for bytes in memory or a plain file";
        }
        if (!row.policyId.isEmpty()) {
            EXPECT_EQ(usage(row.policyId), usageBefore + (row.records.counted ? 1 : 0));
            EXPECT_EQ(byteEvents(row.policyId), eventsBefore + (row.records.rateEvent ? 1 : 0));
        }

        // HEAD: the headers of the same answer, nothing spent; or not served at all.
        const QString before = ledger(row);
        const HttpReply head = viaNginx("HEAD", row.url, who);
        if (row.head) {
            EXPECT_EQ(head.status, 200);
            if (QByteArray(row.name) != "export file") {
                EXPECT_EQ(head.header("Content-Length").toLongLong(), kContent.size());
            }
            EXPECT_TRUE(head.body.isEmpty());
        } else {
            EXPECT_EQ(head.status, 405);
            EXPECT_EQ(head.header("Allow"), QByteArray("GET"));
        }
        EXPECT_EQ(ledger(row), before) << "a HEAD spends nothing";

        // Range: one range where the row serves them, else the whole file.
        Headers ranged = who;
        ranged.append(qMakePair(QByteArray("Range"), QByteArray("bytes=6-10")));
        const HttpReply part = viaNginx("GET", row.url, ranged);
        if (row.ranges) {
            EXPECT_EQ(part.status, 206);
            EXPECT_EQ(part.body, kContent.mid(6, 5));
            EXPECT_EQ(part.header("Content-Range"), "bytes 6-10/" + QByteArray::number(kContent.size()));
            EXPECT_EQ(part.header("Accept-Ranges"), QByteArray("bytes"));
        } else {
            EXPECT_EQ(part.status, 200);
            EXPECT_FALSE(part.hasHeader("Content-Range"));
            if (row.records.leaseOwner) {
                EXPECT_EQ(part.header("Accept-Ranges"), QByteArray("none"));
            }
        }
        // The next row counts its own lease only.
        EXPECT_TRUE(kivstest::waitUntil(
            [] { return value("SELECT COUNT(*) FROM processing_lease WHERE tenant_id=? AND state='active'", {s_tenant})
                            .toInt()
                        == 0; },
            10000));
    }
}

// Who a row lets in: no credential, another tenant's session, the download cookie. A public row
// needs nothing and never reads a cookie; a signed-in row refuses a caller without a session and a
// session of another tenant; the cookie stands for the header only on the rows that take it.
TEST_F(DownloadRowsE2e, EachRowAdmitsItsCallerAsItsRowSays)
{
    const struct {
        const char *row;
        int otherTenant;  // the status a session of another tenant is refused with
        const char *otherCode;
    } refusals[] = {
        {"share link", 404, "policy_not_found"},
        {"group resource", 403, "permission_denied"},
        {"archived copy", 404, "archive_record_not_found"},
        {"preview", 403, "forbidden"},
        {"export file", 404, "export_job_not_found"},
    };
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        if (row.caller == Caller::Public) {
            const HttpReply withCookie = viaNginx("GET", row.url, cookie(s_eve));
            EXPECT_EQ(withCookie.status, 200) << "a public row reads no cookie";
            continue;
        }
        expectRefused(row, viaNginx("GET", row.url), 401, "missing_bearer", "no credential");
        for (const auto &r : refusals) {
            if (QByteArray(r.row) == row.name)
                expectRefused(row, viaNginx("GET", row.url, bearer(s_eve)), r.otherTenant, r.otherCode,
                              "another tenant's session");
        }
        const HttpReply byCookie = viaNginx("GET", row.url, cookie(reader(row)));
        if (row.caller == Caller::SignedInWithCookie) {
            EXPECT_EQ(byCookie.status, 200) << byCookie.body.left(300).toStdString();
            EXPECT_EQ(byCookie.body, kContent);
        } else {
            expectRefused(row, byCookie, 401, "missing_bearer", "the cookie on a row that does not take it");
        }
    }
}

// A download running when its link is revoked stops: the client gets fewer bytes than announced
// and a closed connection, and the lease is released.
TEST_F(DownloadRowsE2e, ARevocationCutsTheRunningDownloadOfEachRevocableRow)
{
    // Far more than the proxy and the sockets between server and client can hold.
    const qint64 size = 64ll * 1024 * 1024;
    seedLibraryFile("FL-cut", "start", size);
    libraryShare("EXcut-in", "FL-cut", 0);
    libraryShare("EXcut-pub", "FL-cut", 0);
    const qint64 resource = groupResource("GRP-cut", "FL-cut");
    const kivsdownloadtest::StoredFile task = sentTaskFile(QByteArray("start") + QByteArray(size - 5, '\0'));
    const QString taskPolicy = taskShare(task, 0);
    const auto revokePolicy = [](const QString &policyId) {
        return [policyId] {
            return api(s_alice, "/api/v2/policies/file-access-policies/revoke", {{"policyId", policyId}});
        };
    };
    const struct {
        const char *what;
        QString url;
        QString token;  // empty: a public link holder
        std::function<JsonAnswer()> revoke;
    } cases[] = {
        {"share link", "/extract/library/EXcut-in/FL-cut", s_bob, revokePolicy("EXcut-in")},
        {"public share link", "/public/extract/library/EXcut-pub/FL-cut", QString(), revokePolicy("EXcut-pub")},
        {"public task extract", "/public/extract/task/" + taskPolicy + "/" + task.fileId, QString(),
         revokePolicy(taskPolicy)},
        {"group resource", QStringLiteral("/group-resource/download/GRP-cut/%1/FL-cut").arg(resource), s_bob,
         [resource] {
             return api(s_alice, "/api/v2/files/group-resources/delete",
                        {{"groupId", "GRP-cut"}, {"resourceId", QString::number(resource)}});
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int released = leases("library_stream", "released");
        HttpClient slow(s_nginx->host(), s_nginx->port(), 30000);
        slow.setReceiveBufferBytes(16 * 1024);
        QByteArray request = "GET " + c.url.toUtf8() + " HTTP/1.1\r\nHost: kivs\r\n";
        if (!c.token.isEmpty())
            request += "Authorization: Bearer " + c.token.toUtf8() + "\r\n";
        ASSERT_TRUE(slow.sendRaw(request + "\r\n"));
        const HttpReply head = slow.readHead();
        ASSERT_TRUE(head.ok) << head.error.toStdString();
        ASSERT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Content-Length").toLongLong(), size);
        const QByteArray first = slow.readSome(4096);
        EXPECT_FALSE(first.isEmpty());
        EXPECT_EQ(leases("library_stream", "active"), 1);

        const JsonAnswer revoked = c.revoke();
        ASSERT_EQ(revoked.status, 200) << revoked.text();
        const qint64 rest = slow.drainUntilClose(30000);
        ASSERT_GE(rest, 0) << "the connection stayed open";
        EXPECT_LT(first.size() + rest, size);
        EXPECT_TRUE(kivstest::waitUntil([&] { return leases("library_stream", "released") == released + 1; }, 10000));
        EXPECT_EQ(leases("library_stream", "active"), 0);
    }
}

// A cut drops what the server's socket still held for the client instead of delivering it first:
// the client of a revoked download gets little more than what had left the server already, not
// the megabytes a fast connection buffers (which through the front proxy a slow client would
// take seconds to receive before it saw the cut).
TEST_F(DownloadRowsE2e, ACutDropsWhatTheServerStillHeldForTheClient)
{
    const qint64 size = 64ll * 1024 * 1024;
    seedLibraryFile("FL-drop", "start", size);
    libraryShare("EXdrop", "FL-drop", 0);
    HttpClient slow(s_server->host(), s_server->port(), 30000);
    slow.setReceiveBufferBytes(16 * 1024);
    ASSERT_TRUE(slow.sendRaw("GET /extract/library/EXdrop/FL-drop HTTP/1.1\r\nHost: kivs\r\nAuthorization: Bearer "
                             + s_bob.toUtf8() + "\r\n\r\n"));
    const HttpReply head = slow.readHead();
    ASSERT_TRUE(head.ok) << head.error.toStdString();
    ASSERT_EQ(head.status, 200);
    ASSERT_FALSE(slow.readSome(4096).isEmpty());
    const int released = leases("library_stream", "released");
    const JsonAnswer revoked =
        api(s_alice, "/api/v2/policies/file-access-policies/revoke", {{"policyId", QStringLiteral("EXdrop")}});
    ASSERT_EQ(revoked.status, 200) << revoked.text();
    // The client reads on only once the server has cut the stream and let its lease go, so what it
    // then receives is what the cut left on the way, however long the cut took to land.
    ASSERT_TRUE(kivstest::waitUntil([&] { return leases("library_stream", "released") == released + 1; }, 10000));
    const qint64 rest = slow.drainUntilClose(30000);
    ASSERT_GE(rest, 0) << "the connection stayed open";
    EXPECT_LT(rest, 1024 * 1024);
}

// Downloads one after another, nothing of the server's output read meanwhile (as while a test
// waits on a long transfer or another program): every download logs its start and its end, far
// more than a pipe holds here, and the server goes on serving each of them.
TEST_F(DownloadRowsE2e, DownloadsGoOnWhileTheServerOutputIsNotRead)
{
    seedLibraryFile("FL-many", kContent);
    const qint64 resource = groupResource("GRP-many", "FL-many");
    const QByteArray url = QStringLiteral("/group-resource/download/GRP-many/%1/FL-many").arg(resource).toUtf8();
    HttpClient direct(s_server->host(), s_server->port(), 30000);
    for (int i = 0; i < 600; ++i) {
        const HttpReply r = direct.request("GET", url, bearer(s_bob));
        ASSERT_TRUE(r.ok) << i << " " << r.error.toStdString();
        ASSERT_EQ(r.status, 200) << i;
        ASSERT_EQ(r.body, kContent) << i;
    }
    EXPECT_TRUE(s_server->output().contains(QLatin1String("download started path=") + QLatin1String(url)));
}

// The count of a download is spent only once its lease is held; when the count is then refused
// (the link's last download or its grant taken by another download meanwhile), nothing of it is
// spent (no count, no grant use, no event of the public byte budget), the lease is let go again,
// and the refusal is answered instead of the bytes.
TEST_F(DownloadRowsE2e, ARefusedCountSpendsNothingAndLetsItsLeaseGo)
{
    seedLibraryFile("FL-spend", kContent);
    libraryShare("EXspend-in", "FL-spend", 5);
    libraryShare("EXspend-pub", "FL-spend", 5);
    libraryShare("EXspend-code", "FL-spend", 0, "4711");
    const QString libraryGrant = publicGrant("EXspend-code", "4711");
    const kivsdownloadtest::StoredFile task = sentTaskFile(kContent);
    const QString taskPolicy = taskShare(task, 5);
    const QString taskCoded = taskShare(task, 0, "8642");
    const QString taskGrant = publicGrant(taskCoded, "8642");
    libraryShare("EXspend-view", "FL-spend", 0);
    const QString preview = publicPreviewOf("EXspend-view", "FL-spend");

    // Another download takes the file's last count between this one's check and its count.
    const QString lastCountTaken = QStringLiteral(
        "CREATE TRIGGER test_refusal AFTER INSERT ON file_extract_download_usage BEGIN UPDATE "
        "file_extract_download_usage SET used_count=1000 WHERE id=NEW.id; END");
    // Another download uses the grant up as this one's byte event is counted.
    const auto grantTaken = [](const QString &grantId) {
        return QStringLiteral("CREATE TRIGGER test_refusal AFTER INSERT ON rate_limit_runtime WHEN "
                              "NEW.policy_id='public_extract:bytes' BEGIN UPDATE file_extract_grant SET "
                              "remaining_count=0 WHERE grant_id='%1'; END")
            .arg(grantId);
    };
    const QString previewGrant =
        value("SELECT grant_id FROM file_extract_grant WHERE policy_id='EXspend-view' ORDER BY id DESC LIMIT 1")
            .toString();
    const struct {
        const char *what;
        QString url;
        QString token;  // empty: a public link holder
        QString policyId;
        QString grantId;  // the grant the download spends, if any
        QString trigger;
        int status;
        bool leased;
    } cases[] = {
        {"share link, last count taken", "/extract/library/EXspend-in/FL-spend", s_bob, "EXspend-in", {},
         lastCountTaken, 403, true},
        {"public share link, last count taken", "/public/extract/library/EXspend-pub/FL-spend", {}, "EXspend-pub", {},
         lastCountTaken, 403, true},
        {"public share link, grant used up", "/public/extract/library/EXspend-code/FL-spend?grantId=" + libraryGrant,
         {}, "EXspend-code", libraryGrant, grantTaken(libraryGrant), 403, true},
        {"public task extract, last count taken", "/public/extract/task/" + taskPolicy + "/" + task.fileId, {},
         taskPolicy, {}, lastCountTaken, 403, true},
        {"public task extract, grant used up",
         "/public/extract/task/" + taskCoded + "/" + task.fileId + "?grantId=" + taskGrant, {}, taskCoded, taskGrant,
         grantTaken(taskGrant), 403, true},
        {"public preview, grant used up", "/api/public/v2/file-access/preview/resource/" + preview, {},
         "EXspend-view", previewGrant, grantTaken(previewGrant), 403, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int refusedLeases = value("SELECT COUNT(*) FROM processing_lease WHERE tenant_id=? AND "
                                        "release_reason='download_count_refused'",
                                        {s_tenant})
                                      .toInt();
        const int rows = usageRows(c.policyId);
        const int events = byteEvents(c.policyId);
        const QString remaining =
            value("SELECT remaining_count FROM file_extract_grant WHERE grant_id=?", {c.grantId}).toString();
        bool created = false;
        s_fx->exec(c.trigger, {}, &created);
        ASSERT_TRUE(created);
        const HttpReply r = viaNginx("GET", c.url, c.token.isEmpty() ? Headers{} : bearer(c.token));
        s_fx->exec(QStringLiteral("DROP TRIGGER test_refusal"));
        EXPECT_EQ(r.status, c.status) << r.body.left(300).toStdString();
        EXPECT_EQ(r.header("Content-Type"), QByteArray("text/html; charset=utf-8"));
        EXPECT_NE(r.body, kContent);
        EXPECT_EQ(usageRows(c.policyId), rows) << "no count";
        EXPECT_EQ(byteEvents(c.policyId), events) << "no event of the byte budget";
        EXPECT_EQ(value("SELECT remaining_count FROM file_extract_grant WHERE grant_id=?", {c.grantId}).toString(),
                  remaining)
            << "no grant use";
        EXPECT_EQ(leases("library_stream", "active"), 0);
        if (c.leased) {
            EXPECT_EQ(value("SELECT COUNT(*) FROM processing_lease WHERE tenant_id=? AND "
                            "release_reason='download_count_refused'",
                            {s_tenant})
                          .toInt(),
                      refusedLeases + 1);
        }
    }
}

} // namespace
