// Previews over real HTTP against the started server: task files (stored plain, or encrypted and
// decrypted on the way), library files and group resources are opened, polled and fetched with
// their bytes; HTML, SVG and mislabelled files are served with a type that cannot run script in the
// server's origin; the refusals answer their codes; a preview id is checked again on every use.
#include "base/kivs_security.h"
#include "preview/kivs_preview_service.h"
#include "support/kivs_http_client.h"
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

#include <tuple>

namespace {

using kivstest::HttpClient;
using kivstest::HttpReply;
using kivstest::JsonAnswer;

// Both routes take a JSON body. The file's bytes come from a third route, which the manifest names
// in `resourceUrl`; the refusal test builds that path by hand from an id.
const QString kOpen = QStringLiteral("/api/v2/file-access/preview/open");
const QString kStatus = QStringLiteral("/api/v2/file-access/preview/status");

// One tenant and its people. Row ids are kept only for alice and bob, because the hand-written
// rows refer to them; eve and the administrator only send requests, so their tokens are enough.
struct World {
    QString corp;
    qint64 tenant = 0;
    qint64 alice = 0, bob = 0;
    QString tokAlice, tokBob, tokEve, tokAdmin;
};

// The server and its database are reached through static members and shared by the tests, so rows
// written by one test are still there for the next. Each test therefore makes a World with its own
// suffix and uses file and group ids that no other test uses.
class PreviewE2e : public kivstest::StartedServerTest<PreviewE2e> {
public:
    static void configure(QJsonObject &c)
    {
        // `absolutePath()` of the data root is its parent directory: for a root of /x/data the key
        // path below becomes /x/master.key, beside the data and not inside it.
        const QString root = QFileInfo(c.value("dataRoot").toString()).absolutePath();
        c.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        c.insert("xfer", QJsonObject{{"pollIntervalMs", 100}});
        // Files are written by hand under the data root: no clean-up pass may run meanwhile.
        c.insert("maintenance", QJsonObject{{"intervalSeconds", 3600}});
        // Encryption must be on with a master key, because one preview case stores its task file
        // only in encrypted form.
        c.insert("crypto", QJsonObject{{"enabled", true}, {"bulkProvider", "openssl"},
                                       {"masterKeyPath", root + QStringLiteral("/master.key")}});
    }

protected:
    void SetUp() override
    {
        ASSERT_TRUE(s_suite->started()) << s_suite->error().toStdString();
        // The long maintenance interval does not cover the pass made at start-up. Waiting for it
        // here keeps it from meeting the files and rows that a test writes by hand. A fatal
        // failure in SetUp also keeps the test body from running.
        ASSERT_TRUE(s_fx->waitForStartUpContentPass());
    }

    static JsonAnswer post(const QString &token, const QString &path, const QJsonObject &body)
    {
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body));
    }
    // Gives the raw reply, since a success carries the file's bytes and only a refusal is JSON. An
    // empty token still sends the Authorization header, with nothing after "Bearer "; the 401
    // check at the end relies on that.
    static HttpReply get(const QString &token, const QString &path)
    {
        HttpClient client(s_server->host(), s_server->port(), 60000);
        return client.request("GET", path.toUtf8(), {{"Authorization", "Bearer " + token.toUtf8()}}, QByteArray());
    }
    // The returned row id is needed by callers: it links a library file to its content object and
    // serves as the id of a group resource.
    static qint64 insert(const QString &table, const QVariantMap &values)
    {
        return kivstest::insertRow(s_fx->db(), table, values);
    }

    // The suffix goes into the corp id and the administrator's name, so "bytes" gives corp-bytes
    // and admin-bytes. The approver must exist before the first `sendFile`, which names appr1. Eve
    // is in the same tenant as the others, so her refusals come from the file's own access rules
    // and not from tenant separation.
    static World makeWorld(const QString &s)
    {
        World w;
        w.corp = "corp-" + s;
        w.tenant = s_fx->addTenant(w.corp);
        w.alice = s_fx->addUser(w.tenant, w.corp, "alice");
        w.bob = s_fx->addUser(w.tenant, w.corp, "bob");
        s_fx->addApprover(w.tenant, w.corp, "appr1");
        w.tokAlice = s_fx->sessionFor(w.alice);
        w.tokBob = s_fx->sessionFor(w.bob);
        w.tokEve = s_fx->sessionFor(s_fx->addUser(w.tenant, w.corp, "eve"));
        w.tokAdmin = s_fx->sessionFor(s_fx->addUser(w.tenant, w.corp, "admin-" + s, "admin"));
        return w;
    }

    // A task from alice to bob with one approved, finished file scanned clean, stored plain or only
    // encrypted; its task and file ids.
    static kivsdownloadtest::StoredFile sendFile(const World &w, const QString &name, const QByteArray &plain,
                                                 bool encrypted)
    {
        // The task is created through the API so that its rows and public ids are the server's
        // own; the upload and the approval are then skipped by setting the state in the database.
        const JsonAnswer a = post(w.tokAlice, "/api/v2/transfers/outbound-transfers/create",
                                  {{"recipients", QJsonArray{"bob"}},
                                   {"subject", "preview"},
                                   {"approverUsernames", QJsonArray{"appr1"}},
                                   {"fileList", QJsonObject{{"fileCnt", 1},
                                                            {"totalSize", plain.size()},
                                                            {"fileList", QJsonArray{QJsonObject{
                                                                             {"name", name},
                                                                             {"size", plain.size()},
                                                                             {"sha256", kivsdownloadtest::sha256Hex(plain)}}}}}}});
        // An ASSERT cannot be used in a function that returns a value. After a failure the code
        // goes on with empty ids, because reading a missing key or index of a Qt JSON value gives
        // an undefined value and does not crash.
        EXPECT_EQ(a.status, 200) << a.text();
        const QString taskId = a.data().value("taskId").toString();
        const QString fileId = a.data().value("files").toArray().at(0).toObject().value("fileId").toString();
        // This overwrites the state of the new task, so a test that needs another state, such as
        // cancelled or awaiting files, must set it after `sendFile` has returned.
        s_fx->exec("UPDATE task SET status='F', approval_status='approved' WHERE task_id=?", {taskId});
        // File rows point to the task by its integer key, while the API answers with the public
        // ids; both keys are looked up here because `storeTaskFile` takes the integer ones.
        const qint64 taskPk = s_fx->exec("SELECT id FROM task WHERE task_id=?", {taskId}).toLongLong();
        const qint64 filePk =
            s_fx->exec("SELECT id FROM task_file WHERE task_pk=? AND file_id=?", {taskPk, fileId}).toLongLong();
        return kivsdownloadtest::storeTaskFile(s_fx->config(), s_fx->db(), taskPk, filePk, plain, encrypted);
    }

    // A ready library file of alice's with its bytes under the data root, its content object and a
    // clean scan record.
    static void seedLibraryFile(const World &w, const QString &fileId, const QString &name, const QString &mime,
                                const QByteArray &content)
    {
        // For tenant 7 and FL-pdf the key is library/tenant-7/FL-pdf. The bytes are written under
        // data/ plus this key and the same key goes into `storage_key`; if the two differed, the
        // row would point to no file.
        const QString key = QStringLiteral("library/tenant-%1/%2").arg(w.tenant).arg(fileId);
        EXPECT_TRUE(kivsdownloadtest::writeAll(s_server->dir().file(QStringLiteral("data/") + key), content));
        // Inserted before the library row, which stores this row's integer id in
        // `content_object_id`.
        const qint64 object = insert("content_object", {{"object_id", "CO-" + fileId}, {"corp_id", w.corp},
                                                        {"tenant_id", w.tenant}, {"logical_size", content.size()},
                                                        {"created_at", 1}, {"updated_at", 1}});
        // Name and MIME type are stored as given, with no check that they agree. The script test
        // uses this to store a .png name with an XHTML type.
        insert("file_library", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"file_id", fileId},
                                {"owner_user_id", w.alice}, {"owner_username", "alice"}, {"name", name},
                                {"size", content.size()}, {"mime_type", mime}, {"storage_key", key},
                                {"storage_backend", "local"}, {"status", "ready"}, {"created_at", 1},
                                {"updated_at", 1}, {"content_object_id", object}});
        insert("antivirus_scan_record", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"target_type", "library_file"},
                                         {"target_id", fileId}, {"status", "clean"}, {"reason_code", "virus_scan_clean"},
                                         {"updated_at", 2}, {"engine_version", "1.4.6"}, {"signature_version", "1"},
                                         {"signature_db_updated_at", 1}});
    }

    // An active group of alice's with bob as a member and the library file shared into it under
    // `mode`; the resource id.
    static QString shareIntoGroup(const World &w, const QString &groupId, const QString &fileId, const QString &mode,
                                  const QString &groupStatus = QStringLiteral("active"))
    {
        // Group status and permission mode are written straight to the tables, so a test can store
        // values that a normal request might not accept, such as the mode "Download". Each call
        // makes a new group, so one library file can be shared several times under different
        // modes.
        insert("project_workspace", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", groupId},
                                     {"name", groupId}, {"owner_user_id", w.alice}, {"status", groupStatus},
                                     {"created_at", 1}, {"updated_at", 1}});
        insert("project_workspace_member", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", groupId},
                                            {"user_id", w.bob}, {"member_role", "member"}, {"status", "active"},
                                            {"created_at", 1}, {"updated_at", 1}});
        // The resource is known to clients by its integer row id, returned as a decimal string
        // because the request bodies send it as text.
        return QString::number(insert("project_workspace_resource",
                                      {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", groupId},
                                       {"resource_type", "libraryFile"}, {"file_id", fileId},
                                       {"permission_mode", mode}, {"created_by", w.alice}, {"created_at", 1}}));
    }

    // Opens the preview and polls its status until it is no longer processing; the last manifest.
    static QJsonObject openUntilSettled(const QString &token, const QJsonObject &body)
    {
        JsonAnswer a = post(token, kOpen, body);
        EXPECT_EQ(a.status, 200) << a.text();
        QJsonObject m = a.data();
        kivstest::waitUntil(
            [&] {
                // The open answer may be settled already, and then no status request is made. A
                // manifest without a state, as after a refused poll, also ends the loop; callers
                // notice it when they check for "ready".
                if (m.value("state").toString() != QLatin1String("processing"))
                    return true;
                // Each status answer carries a new preview id, so the next poll uses the id from
                // the latest manifest and not the one from open.
                a = post(token, kStatus, {{"previewId", m.value("previewId").toString()}});
                m = a.data();
                return false;
            },
            30000, 100);
        // The result of the wait is not checked: after a timeout this is still the "processing"
        // manifest, which fails the callers' check for "ready".
        return m;
    }
};

TEST_F(PreviewE2e, TaskLibraryAndGroupFilesArePreviewedWithTheirBytes)
{
    const World w = makeWorld("bytes");
    const QByteArray text("quarterly numbers\n");
    const QByteArray png = QByteArray::fromHex("89504e470d0a1a0a0000000d49484452") + QByteArray(64, 'p');
    const QByteArray pdf("%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
    const kivsdownloadtest::StoredFile plainTask = sendFile(w, "notes.txt", text, false);
    // The same steps as for the plain file, but only ciphertext is stored, so the byte comparison
    // below passes only if the server decrypts on the way out.
    const kivsdownloadtest::StoredFile cipherTask = sendFile(w, "photo.png", png, true);
    seedLibraryFile(w, "FL-pdf", "report.pdf", "application/pdf", pdf);
    seedLibraryFile(w, "FL-txt", QString::fromUtf8("报告 1.txt"), "text/plain", text);
    const QString resource = shareIntoGroup(w, "G-bytes", "FL-txt", "read");

    struct Case {
        const char *name;
        QString token;
        QJsonObject body;
        QByteArray bytes;
        const char *contentType;
        bool downloadAllowed;
    };
    // The bodies deliberately differ in their spelling: `sourceType` or `type`, `taskId` or `id`,
    // "library" or "fileLibrary", and `workspaceId` with `groupResourceId` here against `groupId`
    // with `resourceId` further down. Making them uniform would leave the other accepted forms
    // untested. Note that the owner's own library file is expected without permission to download,
    // while the "read" group resource has it.
    const Case cases[] = {
        {"task file stored plain, its recipient", w.tokBob,
         {{"sourceType", "task"}, {"corpId", w.corp}, {"taskId", plainTask.taskId}, {"fileId", plainTask.fileId}},
         text, "text/plain; charset=utf-8", true},
        {"task file stored encrypted, its sender", w.tokAlice,
         {{"type", "taskFile"}, {"id", cipherTask.taskId}, {"fileId", cipherTask.fileId}}, png, "image/png", true},
        {"library file, its owner", w.tokAlice, {{"sourceType", "library"}, {"fileId", "FL-pdf"}}, pdf,
         "application/pdf", false},
        {"group resource, a member", w.tokBob,
         {{"sourceType", "fileLibrary"}, {"workspaceId", "G-bytes"}, {"groupResourceId", resource}, {"fileId", "FL-txt"}},
         text, "text/plain; charset=utf-8", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject m = openUntilSettled(c.token, c.body);
        // This ends the whole test and not just the case, since without a ready manifest there is
        // no resource to fetch.
        ASSERT_EQ(m.value("state").toString(), QStringLiteral("ready")) << QJsonDocument(m).toJson().toStdString();
        EXPECT_EQ(m.value("downloadAllowed").toBool(), c.downloadAllowed);
        EXPECT_EQ(m.value("expiresInSec").toInt(), 3600);
        const HttpReply r = get(c.token, m.value("resourceUrl").toString());
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
        EXPECT_EQ(r.body, c.bytes);
        EXPECT_EQ(r.header("Content-Type"), QByteArray(c.contentType));
        EXPECT_EQ(r.header("Cache-Control"), QByteArray("no-store"));
        EXPECT_EQ(r.header("X-Content-Type-Options"), QByteArray("nosniff"));
        EXPECT_TRUE(r.header("Content-Disposition").startsWith("inline; filename*=UTF-8''"));
    }
    // The group resource's name is sent percent-encoded, the space as %20.
    const QJsonObject group = openUntilSettled(
        w.tokBob, {{"sourceType", "library"}, {"groupId", "G-bytes"}, {"resourceId", resource}, {"fileId", "FL-txt"}});
    // The name is 报告 1.txt. Each Chinese character is three bytes in UTF-8, so the two become
    // %E6%8A%A5 and %E5%91%8A, followed by %20 for the space; the digit, the dot and the letters
    // stay as they are.
    EXPECT_EQ(get(w.tokBob, group.value("resourceUrl").toString()).header("Content-Disposition"),
              QByteArray("inline; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.txt"));
    // The link is made of group, resource and file id: resource 12 would give
    // /group-resource/download/G-bytes/12/FL-txt.
    EXPECT_EQ(group.value("downloadUrl").toString(), "/group-resource/download/G-bytes/" + resource + "/FL-txt");

    // The status route answers a fresh id; the resource route checks the caller again.
    const QJsonObject m = openUntilSettled(w.tokBob, cases[0].body);
    const JsonAnswer again = post(w.tokBob, kStatus, {{"previewId", m.value("previewId").toString()}});
    ASSERT_EQ(again.status, 200) << again.text();
    EXPECT_NE(again.data().value("previewId").toString(), m.value("previewId").toString());
    // Eve presents an id that was properly issued to bob. Holding a valid id is not enough: the
    // resource route must look at who sends it.
    const HttpReply stranger = get(w.tokEve, m.value("resourceUrl").toString());
    EXPECT_EQ(stranger.status, 403);
    // The file is plain text and does not parse as JSON, so if its bytes were sent, this check and
    // the next would both fail.
    EXPECT_EQ(QJsonDocument::fromJson(stranger.body).object().value("err").toString(), QStringLiteral("forbidden"));
    EXPECT_TRUE(QJsonDocument::fromJson(stranger.body).isObject()) << "a refusal never carries the file's bytes";
}

TEST_F(PreviewE2e, HtmlSvgAndMislabelledFilesCannotRunScript)
{
    const World w = makeWorld("types");
    const QByteArray html("<html><script>alert(document.cookie)</script></html>");
    const QByteArray svg("<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>");
    seedLibraryFile(w, "FL-html", "page.html", "text/html", html);
    seedLibraryFile(w, "FL-svg", "logo.svg", "image/svg+xml", svg);
    // Name and stored type disagree here. The expected answer is image/png, so the active XHTML
    // type must not reach the browser, and `nosniff` stops the browser from finding HTML in the
    // bytes by itself.
    seedLibraryFile(w, "FL-xhtml", "photo.png", "application/xhtml+xml", html);
    // No MIME type is sent when a task is created, so only the .html name can suggest a type for
    // this file.
    const kivsdownloadtest::StoredFile report = sendFile(w, "report.html", html, false);

    struct Case {
        const char *name;
        QJsonObject body;
        const char *contentType;
        const char *csp; // "" when none
    };
    // HTML is shown as source text. SVG has to keep its image type to be drawn, so it relies on
    // the `sandbox` policy instead, which blocks scripts and gives the document an origin of its
    // own.
    const Case cases[] = {
        {"uploaded HTML", {{"sourceType", "library"}, {"fileId", "FL-html"}}, "text/plain; charset=utf-8", ""},
        {"task file typed HTML by its name",
         {{"sourceType", "task"}, {"taskId", report.taskId}, {"fileId", report.fileId}}, "text/plain; charset=utf-8", ""},
        {"SVG", {{"sourceType", "library"}, {"fileId", "FL-svg"}}, "image/svg+xml", "sandbox"},
        {"a .png stored as XHTML", {{"sourceType", "library"}, {"fileId", "FL-xhtml"}}, "image/png", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject m = openUntilSettled(w.tokAlice, c.body);
        ASSERT_EQ(m.value("state").toString(), QStringLiteral("ready")) << QJsonDocument(m).toJson().toStdString();
        const HttpReply r = get(w.tokAlice, m.value("resourceUrl").toString());
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
        EXPECT_EQ(r.header("Content-Type"), QByteArray(c.contentType));
        // Compared in every case, so a policy that turns up on an answer other than the SVG fails
        // as well.
        EXPECT_EQ(r.header("Content-Security-Policy"), QByteArray(c.csp));
        EXPECT_EQ(r.header("X-Content-Type-Options"), QByteArray("nosniff"));
        EXPECT_TRUE(r.header("Content-Disposition").startsWith("inline;"));
    }
}

TEST_F(PreviewE2e, RefusalsAnswerTheirCodes)
{
    const World w = makeWorld("refuse");
    const QByteArray text("hello\n");
    const kivsdownloadtest::StoredFile t = sendFile(w, "a.txt", text, false);
    const kivsdownloadtest::StoredFile cancelled = sendFile(w, "c.txt", text, false);
    s_fx->exec("UPDATE task SET status='C' WHERE task_id=?", {cancelled.taskId});
    // A task to a remote "bob": the local bob shares only the name.
    const kivsdownloadtest::StoredFile remote = sendFile(w, "r.txt", text, false);
    // Only the node changes, in the task and in its recipient row; the recipient is still called
    // bob. Bob's 403 therefore shows that matching the name is not enough, and the administrator's
    // 200 on the same task shows that the file itself can be previewed.
    s_fx->exec("UPDATE task SET dst_node='peer-x' WHERE task_id=?", {remote.taskId});
    s_fx->exec("UPDATE task_recipient SET dst_node='peer-x' WHERE task_id=?", {remote.taskId});
    // 1 MiB is 1024 * 1024 = 1048576 bytes, so this file is a single byte over the limit.
    const kivsdownloadtest::StoredFile big = sendFile(w, "big.txt", QByteArray(1048577, 'x'), false);
    const kivsdownloadtest::StoredFile zip = sendFile(w, "a.zip", "PK", false);
    // A task whose send approval is not filed yet; its recipient names a send request of his own
    // about another task.
    const kivsdownloadtest::StoredFile unfiled = sendFile(w, "u.txt", text, false);
    s_fx->exec("UPDATE task SET approval_status='awaiting_files', approval_request_id=NULL WHERE task_id=?",
               {unfiled.taskId});
    // The request exists and bob did file it, but its target is T-BOB-OWN and not the task he
    // opens. Naming it in the body must not make up for the missing approval.
    s_fx->exec("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, target_id, "
               "requester_user_id, status, created_at, updated_at) VALUES(?, ?, 'REQ-BOB-OWN', 'task.send', 'task', "
               "'T-BOB-OWN', ?, 'pending', 1, 1)",
               {w.corp, w.tenant, w.bob});
    seedLibraryFile(w, "FL-own", "own.txt", "text/plain", text);
    // Bytes at its key under the data root, but recorded on a backend this node does not read.
    seedLibraryFile(w, "FL-far", "far.txt", "text/plain", text);
    // The row is changed only after seeding, so the bytes remain readable at the key; the answer
    // has to follow the recorded backend and not the presence of a file.
    s_fx->exec("UPDATE file_library SET storage_backend='s3' WHERE file_id='FL-far'");
    const QString previewOnly = shareIntoGroup(w, "G-po", "FL-own", "previewOnly");
    const QString disabled = shareIntoGroup(w, "G-off", "FL-own", "disabled");
    const QString odd = shareIntoGroup(w, "G-odd", "FL-own", "Download");
    const QString closed = shareIntoGroup(w, "G-closed", "FL-own", "read", "closed");
    const auto taskBody = [&](const kivsdownloadtest::StoredFile &f) {
        return QJsonObject{{"sourceType", "task"}, {"taskId", f.taskId}, {"fileId", f.fileId}};
    };
    const auto groupBody = [](const char *group, const QString &resource) {
        return QJsonObject{{"sourceType", "library"}, {"groupId", group}, {"resourceId", resource}, {"fileId", "FL-own"}};
    };

    // A null `code` together with status 200 means that the preview must be ready.
    struct Case {
        const char *name;
        QString token;
        QJsonObject body;
        int status;
        const char *code; // the error code, or on 200 the unavailable manifest's reason
    };
    const Case cases[] = {
        {"no source type", w.tokAlice, {{"taskId", t.taskId}}, 400, "missing_preview_source"},
        {"no file id", w.tokAlice, {{"sourceType", "task"}, {"taskId", t.taskId}}, 400, "missing_preview_params"},
        {"another corp", w.tokAlice, {{"sourceType", "task"}, {"corpId", "corp-x"}, {"taskId", t.taskId},
                                      {"fileId", t.fileId}}, 403, "forbidden"},
        {"a stranger", w.tokEve, taskBody(t), 403, "forbidden"},
        {"a namesake of a remote recipient", w.tokBob, taskBody(remote), 403, "forbidden"},
        {"an administrator", w.tokAdmin, taskBody(remote), 200, nullptr},
        {"a cancelled task", w.tokAlice, taskBody(cancelled), 409, "state_conflict"},
        {"an unfiled approval, opened with another task's request", w.tokBob,
         QJsonObject{{"sourceType", "task"}, {"taskId", unfiled.taskId}, {"fileId", unfiled.fileId},
                     {"approvalRequestId", "REQ-BOB-OWN"}},
         409, "state_conflict"},
        {"no such file", w.tokAlice, {{"sourceType", "task"}, {"taskId", t.taskId}, {"fileId", "F-x"}}, 404,
         "file_not_found"},
        {"text over 1 MiB", w.tokAlice, taskBody(big), 200, "preview_too_large"},
        {"not previewable", w.tokAlice, taskBody(zip), 200, "unsupported_preview"},
        {"library file of another user", w.tokBob, {{"sourceType", "library"}, {"fileId", "FL-own"}}, 403, "forbidden"},
        {"library file on another storage backend", w.tokAlice, {{"sourceType", "library"}, {"fileId", "FL-far"}}, 200,
         "storage_backend_not_local"},
        {"a group without the resource id", w.tokBob, {{"sourceType", "library"}, {"groupId", "G-po"},
                                                       {"fileId", "FL-own"}}, 400, "missing_group_resource_context"},
        {"group resource disabled", w.tokBob, groupBody("G-off", disabled), 403, "permission_denied"},
        {"group resource mode unknown", w.tokBob, groupBody("G-odd", odd), 409, "bad_permission_mode"},
        {"group closed", w.tokBob, groupBody("G-closed", closed), 403, "forbidden"},
        {"status without an id (an empty body goes to the status route)", w.tokAlice, {}, 400, "missing_preview_id"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT is used throughout the loop so that one wrong answer does not hide the cases
        // after it.
        const JsonAnswer a = post(c.token, c.body.isEmpty() ? kStatus : kOpen, c.body);
        EXPECT_EQ(a.status, c.status) << a.text();
        if (c.status != 200) {
            EXPECT_EQ(a.code(), QLatin1String(c.code));
        } else if (c.code) {
            // A file that the caller may see but that cannot be shown is no error: open answers
            // 200 with a reason, such as preview_too_large, and hands out no id that could be used
            // to fetch the bytes.
            EXPECT_EQ(a.data().value("state").toString(), QStringLiteral("unavailable")) << a.text();
            EXPECT_EQ(a.data().value("reason").toString(), QLatin1String(c.code));
            EXPECT_FALSE(a.data().contains("previewId"));
        } else {
            EXPECT_EQ(a.data().value("state").toString(), QStringLiteral("ready")) << a.text();
        }
    }

    // An office document is converted first: its preview is processing, and its bytes are not
    // there yet (202).
    seedLibraryFile(w, "FL-doc", "plan.docx", "", "PK\x03\x04 not really a document");
    // Sent once with `post`, since `openUntilSettled` would wait past the very state that is
    // checked here. The file has no MIME type, so the .docx name decides that it is an office
    // document.
    const JsonAnswer office = post(w.tokAlice, kOpen, {{"sourceType", "library"}, {"fileId", "FL-doc"}});
    ASSERT_EQ(office.status, 200) << office.text();
    EXPECT_EQ(office.data().value("state").toString(), QStringLiteral("processing")) << office.text();
    EXPECT_EQ(office.data().value("previewType").toString(), QStringLiteral("pdf"));
    EXPECT_EQ(office.data().value("previewJobKey").toString().size(), 64);
    const QString officeId = office.data().value("previewId").toString();
    const HttpReply pending = get(w.tokAlice, "/api/v2/file-access/preview/resource/" + officeId);
    EXPECT_EQ(pending.status, 202) << pending.body.toStdString();
    // The key in the manifest is the job's idempotency key. Exactly one row means that open queued
    // the conversion and that the fetch above did not queue it again.
    EXPECT_EQ(s_fx->exec("SELECT COUNT(*) FROM backend_job WHERE job_type='preview_office_pdf' AND idempotency_key=?",
                         {office.data().value("previewJobKey").toString()})
                  .toInt(),
              1);

    // A preview-only group resource previews without the download link.
    const JsonAnswer po = post(w.tokBob, kOpen, groupBody("G-po", previewOnly));
    EXPECT_EQ(po.data().value("state").toString(), QStringLiteral("ready")) << po.text();
    EXPECT_FALSE(po.data().value("downloadAllowed").toBool());
    EXPECT_FALSE(po.data().contains("downloadUrl"));

    // Ids: tampered, expired or public ones are refused by the status and resource routes alike.
    const QString id = post(w.tokAlice, kOpen, taskBody(t)).data().value("previewId").toString();
    ASSERT_FALSE(id.isEmpty());
    // An id is a payload and a signature joined by a dot. The true payload is kept and the
    // signature replaced by 32 bytes, the length of an HMAC-SHA256, so it fails because of its
    // value and not its size.
    const QString tampered = id.section('.', 0, 0) + QStringLiteral(".") + base64Url(QByteArray(32, 'x'));
    KivsPreviewService::Source pub;
    pub.sourceType = QStringLiteral("task");
    pub.corpId = w.corp;
    pub.taskId = t.taskId;
    pub.fileId = t.fileId;
    pub.isPublic = true;
    // Made by the service with the server's own configuration, so the signature is right and the
    // file is one that alice may open. What sets this id apart is the public flag.
    const QString publicId = KivsPreviewService(s_fx->config(), s_fx->db()).makePreviewId(pub);
    const QByteArray expiredPayload =
        QJsonDocument(QJsonObject{{"sourceType", "task"}, {"corpId", w.corp}, {"taskId", t.taskId},
                                  {"fileId", t.fileId}, {"iat", 1000}})
            .toJson(QJsonDocument::Compact);
    // Signed with the server's own pepper over the very bytes that are encoded, so the signature
    // holds and only the age is wrong: an `iat` of 1000 lies just after the epoch, far beyond the
    // 3600 seconds an id lasts.
    const QString expired = base64Url(expiredPayload) + QStringLiteral(".")
                            + base64Url(hmacSha256(s_fx->config().auth.sessionPepper, expiredPayload));
    // The three tuples must deduce to the same type, or the braced list will not compile; that is
    // why the bad id is a QString in each. "abc" has no dot, so it is refused for its form, with a
    // different code from a bad signature.
    for (const auto &[what, bad, code] : {std::tuple{"tampered", tampered, "invalid_preview_signature"},
                                          std::tuple{"expired", expired, "preview_id_expired"},
                                          std::tuple{"garbage", QStringLiteral("abc"), "invalid_preview_id"}}) {
        EXPECT_EQ(post(w.tokAlice, kStatus, {{"previewId", bad}}).code(), QLatin1String(code)) << what;
        const HttpReply r = get(w.tokAlice, "/api/v2/file-access/preview/resource/" + bad);
        EXPECT_EQ(r.status, 400) << what;
        EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("err").toString(), QLatin1String(code)) << what;
    }
    const HttpReply publicHere = get(w.tokAlice, "/api/v2/file-access/preview/resource/" + publicId);
    EXPECT_EQ(publicHere.status, 400);
    EXPECT_EQ(QJsonDocument::fromJson(publicHere.body).object().value("err").toString(),
              QStringLiteral("invalid_preview_id"));
    // This id is genuine and fresh, yet without a session it opens nothing.
    EXPECT_EQ(get(QString(), "/api/v2/file-access/preview/resource/" + id).status, 401);
}

} // namespace
