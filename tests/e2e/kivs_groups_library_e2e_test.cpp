// Personal library files shared into a project group, the files made as a user makes them (uploaded
// through the front proxy, scanned by clamd, finished by the finalize worker): the owner's ready,
// clean file is shared with one content reference and listed with its file details; another
// user's file and a file still uploading are refused; removing the resource revokes the reference.
// The files are kept encrypted, so their downloads (group resources and share links) are served
// from a prepared decrypted copy: while it is made every way to the file answers that the content
// is not available yet, with a hint of when to ask again; each download keeps the copy for its
// full lease; and deleting the file lets the copy go with its downloads.
#include "e2e/kivs_library_proxy_fixture.h"

#include <QDateTime>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <memory>

namespace {

using kivstest::JsonAnswer;

const QString kApply = QStringLiteral("/api/v2/contacts-groups/groups/apply");
const QString kApprove = QStringLiteral("/api/v2/approvals/approval-requests/approve");
const QString kShare = QStringLiteral("/api/v2/files/group-resources/share");
const QString kResourceDel = QStringLiteral("/api/v2/files/group-resources/delete");
const QString kResources = QStringLiteral("/api/v2/files/group-resources/search");
const QString kDownload = QStringLiteral("/api/v2/file-access/group-resource/download/authorize");
const QString kLinkCreate = QStringLiteral("/api/v2/file-access/library-extract/create");
const QString kLinkAuthorize = QStringLiteral("/api/v2/file-access/library-extract/download/authorize");
const QString kPublicLink = QStringLiteral("/api/public/v2/file-access/library-extract/download");
const QString kFileDelete = QStringLiteral("/api/v2/files/library-files/delete");
const char *const kCleanupPhrase = "SSKQSMR_AFODGAPW_HRIDXEE_EDLVLWJ";
// A prepared copy's lease lasts this long from the latest download that asked for it.
constexpr qint64 kPreparedLeaseSeconds = 900;

class GroupsLibraryE2e : public kivstest::LibraryProxyTest<GroupsLibraryE2e> {
protected:
    struct People {
        QString owner, member, approver;
    };
    // `<prefix>-owner` applies for `groupId` with `<prefix>-member` listed, and `<prefix>-appr`
    // approves it: an active group.
    static People activeGroup(const QString &prefix, const QString &groupId)
    {
        People p{userToken(prefix + "-owner"), userToken(prefix + "-member"),
                 s_fx->sessionFor(s_fx->addApprover(s_tenant, kCorp, prefix + "-appr"))};
        const JsonAnswer applied =
            api(p.owner, kApply,
                {{"groupId", groupId}, {"name", "Group " + groupId}, {"approverUsernames", QJsonArray{prefix + "-appr"}},
                 {"memberUsernames", QJsonArray{prefix + "-member"}}});
        EXPECT_EQ(applied.status, 200) << applied.text();
        const JsonAnswer approved =
            api(p.approver, kApprove, {{"requestId", applied.data().value("approvalRequestId").toString()}});
        EXPECT_EQ(approved.status, 200) << approved.text();
        EXPECT_EQ(s_fx->exec("SELECT status FROM project_workspace WHERE workspace_id=?", {groupId}).toString(),
                  QStringLiteral("active"));
        return p;
    }
    // A one-chunk upload of `token`'s, finished and ready; its library file id.
    static QString readyFile(const QString &token, const QString &name, const QByteArray &content)
    {
        const Upload u = start(token, name, content);
        EXPECT_EQ(sendChunk(u, 0).status, 200) << name.toStdString();
        EXPECT_TRUE(waitForStatus(token, u.fileId(), "ready")) << name.toStdString();
        return u.fileId();
    }
    // A group `groupId` of `<prefix>-owner`'s with `<prefix>-member`, into which the owner shares a
    // ready library file of `content`: the people, the file and the resource.
    struct SharedFile {
        People people;
        QString fileId;
        QString resourceId;
        QJsonObject download() const
        {
            return {{"groupId", groupId}, {"resourceId", resourceId}, {"fileId", fileId}};
        }
        QString byteRoute() const
        {
            return QStringLiteral("/group-resource/download/%1/%2/%3").arg(groupId, resourceId, fileId);
        }
        QString groupId;
    };
    static SharedFile sharedFile(const QString &prefix, const QString &groupId, const QByteArray &content)
    {
        SharedFile f;
        f.people = activeGroup(prefix, groupId);
        f.groupId = groupId;
        f.fileId = readyFile(f.people.owner, prefix + ".txt", content);
        const JsonAnswer shared = api(f.people.owner, kShare,
                                      {{"groupId", groupId}, {"resourceType", "libraryFile"}, {"fileId", f.fileId}});
        EXPECT_EQ(shared.status, 200) << shared.text();
        f.resourceId = shared.data().value("id").toString();
        return f;
    }
    // The member's download of the file as a client makes it: authorised once the decrypted copy is
    // ready, then fetched from the byte route; the bytes.
    static QByteArray downloadWhenReady(const SharedFile &f)
    {
        JsonAnswer authorised;
        EXPECT_TRUE(kivstest::waitUntil(
            [&] {
                authorised = api(f.people.member, kDownload, f.download());
                return authorised.status == 200;
            },
            20000, 100))
            << authorised.text();
        const kivstest::HttpReply got = viaNginx("GET", f.byteRoute().toUtf8(), f.people.member, {});
        EXPECT_EQ(got.status, 200) << got.body.left(300).toStdString();
        return got.body;
    }

    // Holds the decrypt-on-download jobs in the queue while it lives: the worker's claim of one is
    // refused, so a copy asked for is not made before the hold ends.
    struct DecryptHold {
        DecryptHold()
        {
            s_fx->exec("CREATE TRIGGER test_hold_decrypt BEFORE UPDATE OF status ON backend_job WHEN "
                       "NEW.status='running' AND NEW.job_type='decrypt_on_download' BEGIN SELECT RAISE(ABORT, "
                       "'decryption held by the test'); END");
        }
        ~DecryptHold() { s_fx->exec("DROP TRIGGER IF EXISTS test_hold_decrypt"); }
    };

    // The ready decrypted copy of the library file's bytes on disk; empty when there is none.
    static QString preparedCopy(const QString &fileId)
    {
        QString rel = s_fx->exec("SELECT p.relative_path FROM prepared_file_artifact p JOIN task_file tf ON "
                                 "tf.id=p.file_pk WHERE tf.file_id=? AND p.status='ready' ORDER BY p.id DESC LIMIT 1",
                                 {fileId})
                          .toString();
        if (rel.startsWith(QLatin1Char('/')))
            rel.remove(0, 1);
        return rel.isEmpty() ? QString() : QDir(s_server->dir().file(QStringLiteral("data"))).filePath(rel);
    }
    // The latest end of an active lease that keeps the library file's prepared copy ready.
    static qint64 preparedLeaseEnd(const QString &fileId)
    {
        return count("SELECT COALESCE(MAX(expires_at), 0) FROM processing_lease WHERE owner_type='prepared_ready' AND "
                     "state='active' AND content_object_id=(SELECT content_object_id FROM file_library WHERE "
                     "file_id=?)",
                     {fileId});
    }
    static void setPreparedLeaseEnd(const QString &fileId, qint64 end)
    {
        s_fx->exec("UPDATE processing_lease SET expires_at=? WHERE owner_type='prepared_ready' AND state='active' AND "
                   "content_object_id=(SELECT content_object_id FROM file_library WHERE file_id=?)",
                   {end, fileId});
    }
    // Whether no download stream of the library file holds its content any more.
    static bool streamsEnded(const QString &fileId)
    {
        return count("SELECT COUNT(*) FROM processing_lease WHERE owner_type='library_stream' AND state='active' AND "
                     "content_object_id=(SELECT content_object_id FROM file_library WHERE file_id=?)",
                     {fileId})
               == 0;
    }
    // The clean-up a tenant administrator runs: the plan of what may go (once a plan another pass
    // runs has ended), then its execution.
    static void runCleanup(const QString &admin)
    {
        JsonAnswer dry;
        ASSERT_TRUE(kivstest::waitUntil(
            [&] {
                dry = api(admin, QStringLiteral("/api/v2/files/content-cleanup/dry-run"), {});
                return dry.code() != QLatin1String("cleanup_plan_already_running");
            },
            30000, 100));
        ASSERT_EQ(dry.status, 200) << dry.text();
        const JsonAnswer run =
            api(admin, QStringLiteral("/api/v2/files/content-cleanup/execute"),
                {{"planId", dry.data().value("planId").toString()}, {"confirmation", kCleanupPhrase}});
        ASSERT_EQ(run.status, 200) << run.text();
    }

    static qint64 references(const QString &key, bool active)
    {
        return count("SELECT COUNT(*) FROM content_reference WHERE reference_type='group' AND reference_key=? AND "
                          "active=?",
                          {key, active ? 1 : 0});
    }
};

TEST_F(GroupsLibraryE2e, OwnersReadyCleanFileIsSharedListedAndRevokedOnRemoval)
{
    const People p = activeGroup("gl", "GL");
    const QByteArray content("minutes of the kick-off meeting");
    const QString fileId = readyFile(p.owner, "minutes.txt", content);
    ASSERT_FALSE(fileId.isEmpty());
    const QJsonObject libraryView = listed(p.owner, fileId);

    // A task id sent along is dropped: a library resource belongs to no task.
    const JsonAnswer shared = api(p.owner, kShare,
                                  {{"groupId", "GL"}, {"resourceType", "libraryFile"}, {"fileId", fileId},
                                   {"taskId", "T-ignored"}});
    ASSERT_EQ(shared.status, 200) << shared.text();
    const QString resourceId = shared.data().value("id").toString();
    EXPECT_EQ(shared.data(), (QJsonObject{{"id", resourceId}, {"groupId", "GL"}, {"taskId", ""}, {"fileId", fileId},
                                          {"permissionMode", "read"}}));
    EXPECT_TRUE(s_fx->exec("SELECT task_id IS NULL FROM project_workspace_resource WHERE id=?", {resourceId}).toBool());

    // One active reference, on the library file's own content, keyed by group, resource and file.
    const QString key = QStringLiteral("GL:%1:%2").arg(resourceId, fileId);
    EXPECT_EQ(references(key, true), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_reference WHERE reference_type='group' AND reference_key LIKE 'GL:%'"),
              1);
    EXPECT_EQ(s_fx->exec("SELECT r.content_object_id=f.content_object_id FROM content_reference r JOIN file_library f "
                         "ON f.file_id=? WHERE r.reference_key=?",
                         {fileId, key})
                  .toInt(),
              1);

    // A member finds it with the file's details.
    const JsonAnswer found = api(p.member, kResources, {{"groupId", "GL"}});
    ASSERT_EQ(found.status, 200) << found.text();
    ASSERT_EQ(found.data().value("total").toInt(), 1) << found.text();
    const QJsonObject row = found.data().value("rows").toArray().at(0).toObject();
    EXPECT_EQ(row.value("resourceType").toString(), QStringLiteral("libraryFile"));
    EXPECT_EQ(row.value("fileId").toString(), fileId);
    EXPECT_EQ(row.value("taskId").toString(), QString());
    EXPECT_EQ(row.value("fileName").toString(), QStringLiteral("minutes.txt"));
    EXPECT_EQ(row.value("size").toInteger(), content.size());
    EXPECT_EQ(row.value("sha256").toString(), kivstest::sha256Hex(content));
    EXPECT_FALSE(row.value("hash").toString().isEmpty());
    EXPECT_EQ(row.value("hash").toString(), libraryView.value("hash").toString());
    EXPECT_EQ(row.value("ownerUsername").toString(), QStringLiteral("gl-owner"));

    // The file is kept encrypted: the first download asks for a decrypted copy and, while it is
    // made, the content is not available yet; then the download is authorised.
    const QJsonObject download{{"groupId", "GL"}, {"resourceId", resourceId}, {"fileId", fileId}};
    JsonAnswer authorised = api(p.member, kDownload, download);
    EXPECT_EQ(authorised.status, 409) << authorised.text();
    EXPECT_EQ(authorised.code(), QStringLiteral("file_content_unavailable")) << authorised.text();
    EXPECT_TRUE(kivstest::waitUntil(
        [&] {
            authorised = api(p.member, kDownload, download);
            return authorised.status == 200;
        },
        20000, 100))
        << authorised.text();

    const JsonAnswer removed = api(p.owner, kResourceDel, {{"groupId", "GL"}, {"resourceId", resourceId}});
    ASSERT_EQ(removed.status, 200) << removed.text();
    EXPECT_EQ(removed.data(), (QJsonObject{{"groupId", "GL"}, {"resourceId", resourceId}, {"status", "removed"}}));
    EXPECT_EQ(references(key, true), 0);
    EXPECT_EQ(references(key, false), 1);
    EXPECT_EQ(s_fx->exec("SELECT revoke_reason FROM content_reference WHERE reference_key=?", {key}).toString(),
              QStringLiteral("workspace_resource_removed"));
    EXPECT_EQ(api(p.member, kResources, {{"groupId", "GL"}}).data().value("total").toInt(), 0);
    // The library file itself is untouched and still held by its library reference.
    EXPECT_EQ(listed(p.owner, fileId).value("status").toString(), QStringLiteral("ready"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_reference WHERE reference_type='library' AND reference_key=? AND "
                         "active=1",
                         {fileId}),
              1);
}

TEST_F(GroupsLibraryE2e, OthersFilesAndFilesNotYetReadyAreRefused)
{
    const People p = activeGroup("gr", "GR");
    // The member's own ready file: the owner of the group may not share it.
    const QString othersFile = readyFile(p.member, "theirs.txt", "the member's own notes");
    // The owner's file whose upload has not finished.
    const Upload pending = start(p.owner, "draft.txt", QByteArray(3 * kChunk, 'd'));
    ASSERT_EQ(sendChunk(pending, 0).status, 200);
    // The owner's ready file, named by its upload task: that is no transfer to share, and a share
    // of it would outlive the file's deletion.
    const Upload own = start(p.owner, "own.txt", "the owner's notes");
    ASSERT_EQ(sendChunk(own, 0).status, 200);
    ASSERT_TRUE(waitForStatus(p.owner, own.fileId(), "ready"));
    struct Case {
        const char *name;
        QJsonObject body;
        int status;
        const char *code;
    };
    const Case cases[] = {
        {"another user's file", {{"resourceType", "libraryFile"}, {"fileId", othersFile}}, 403, "permission_denied"},
        {"a file still uploading", {{"resourceType", "libraryFile"}, {"fileId", pending.fileId()}}, 409,
         "file_content_unavailable"},
        {"an unknown file", {{"resourceType", "libraryFile"}, {"fileId", "F-none"}}, 404, "file_not_found"},
        {"a library upload task", {{"resourceType", "task"}, {"taskId", own.taskId()}}, 404, "task_not_found"},
    };
    for (const Case &c : cases) {
        QJsonObject body = c.body;
        body.insert("groupId", "GR");
        const JsonAnswer a = api(p.owner, kShare, body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_workspace_resource WHERE workspace_id='GR'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_reference WHERE reference_type='group' AND reference_key LIKE "
                         "'GR:%'"),
              0);
}

// While the decrypted copy a download needs is made, every way to the file answers 409
// "file_content_unavailable" with "Retry-After": the group's and the share link's authorising
// calls, signed in and public, and their byte routes. Once the copy is ready the file is served;
// when the copy has lapsed and the clean-up removed it, the next ask starts a new one and is
// answered the same way, not with a reason of its own.
TEST_F(GroupsLibraryE2e, ACopyBeingMadeIsContentNotYetAvailableWithAHintOfWhenToAskAgain)
{
    ASSERT_TRUE(s_fx->waitForStartUpContentPass());
    const QByteArray content("the launch plan, kept encrypted");
    const SharedFile f = sharedFile("gp", "GP", content);
    const QString admin = userToken("gp-admin", "admin");
    QStringList approverNames;
    QStringList approvers;
    for (const char *name : {"gp-lvl1", "gp-lvl2", "gp-lvl3"}) {
        approverNames << QLatin1String(name);
        approvers << s_fx->sessionFor(s_fx->addApprover(s_tenant, kCorp, QLatin1String(name)));
    }
    const JsonAnswer link = api(f.people.owner, kLinkCreate,
                                {{"fileIds", QJsonArray{f.fileId}},
                                 {"extractCodeRequired", false},
                                 {"approvalNote", "for the launch partners"},
                                 {"approverUsernames", QJsonArray::fromStringList(approverNames)}});
    ASSERT_EQ(link.status, 200) << link.text();
    for (const QString &token : approvers)
        ASSERT_EQ(api(token, kApprove, {{"requestId", link.data().value("approvalRequestId").toString()}}).status,
                  200);
    const QString policyId = link.data().value("policyId").toString();
    const QJsonObject linkBody{{"policyId", policyId}, {"fileId", f.fileId}};

    struct Way {
        const char *what;
        QByteArray method;
        QString target;
        QString token;     // empty: no Authorization
        QJsonObject body;  // empty: a GET of a byte route, answered as a page
    };
    const Way ways[] = {
        {"group, authorising", "POST", kDownload, f.people.member, f.download()},
        {"group, byte route", "GET", f.byteRoute(), f.people.member, {}},
        {"link, authorising", "POST", kLinkAuthorize, f.people.member, linkBody},
        {"link, public authorising", "POST", kPublicLink, QString(), linkBody},
        {"link, byte route", "GET", QStringLiteral("/extract/library/%1/%2").arg(policyId, f.fileId), f.people.member,
         {}},
        {"link, public byte route", "GET", QStringLiteral("/public/extract/library/%1/%2").arg(policyId, f.fileId),
         QString(), {}},
    };
    const auto ask = [](const Way &w) {
        kivstest::HttpClient client(s_nginx->host(), s_nginx->port(), 60000);
        QList<QPair<QByteArray, QByteArray>> headers;
        if (!w.token.isEmpty())
            headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + w.token.toUtf8()));
        if (!w.body.isEmpty())
            headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        return client.request(w.method, w.target.toUtf8(), headers,
                              w.body.isEmpty() ? QByteArray() : kivstest::jsonBody(w.body));
    };
    const auto expectNotYet = [&](const Way &w) {
        const kivstest::HttpReply r = ask(w);
        EXPECT_EQ(r.status, 409) << w.what << " " << r.body.left(300).toStdString();
        EXPECT_EQ(r.header("Retry-After"), QByteArray("1")) << w.what;
        if (w.body.isEmpty()) {
            EXPECT_EQ(r.header("Content-Type"), QByteArray("text/html; charset=utf-8")) << w.what;
        } else {
            EXPECT_EQ(QJsonDocument::fromJson(r.body).object().value("err").toString(),
                      QStringLiteral("file_content_unavailable"))
                << w.what << " " << r.body.toStdString();
        }
    };

    auto hold = std::make_unique<DecryptHold>();
    for (const Way &w : ways)
        expectNotYet(w);
    hold.reset();
    EXPECT_EQ(downloadWhenReady(f), content);
    const QString copy = preparedCopy(f.fileId);
    ASSERT_FALSE(copy.isEmpty());
    ASSERT_TRUE(QFileInfo::exists(copy));

    // The clock moves on past the copy's lease (no download holds it any more): the clean-up
    // removes the copy, and the next ask starts a new one.
    ASSERT_TRUE(kivstest::waitUntil([&] { return streamsEnded(f.fileId); }, 10000));
    setPreparedLeaseEnd(f.fileId, QDateTime::currentSecsSinceEpoch() - 1);
    runCleanup(admin);
    ASSERT_FALSE(QFileInfo::exists(copy));
    hold = std::make_unique<DecryptHold>();
    for (const Way &w : ways)
        expectNotYet(w);
    hold.reset();
    EXPECT_EQ(downloadWhenReady(f), content);
}

// A download keeps the prepared copy ready for the copy's whole lease from its latest call, not
// only once less than half of the lease is left.
TEST_F(GroupsLibraryE2e, EveryDownloadKeepsThePreparedCopyForItsWholeLease)
{
    const QByteArray content("renewed on every call");
    const SharedFile f = sharedFile("gn", "GN", content);
    EXPECT_EQ(downloadWhenReady(f), content);
    // Two thirds of the lease left: more than half.
    setPreparedLeaseEnd(f.fileId, QDateTime::currentSecsSinceEpoch() + 2 * kPreparedLeaseSeconds / 3);
    const qint64 asked = QDateTime::currentSecsSinceEpoch();
    const JsonAnswer authorised = api(f.people.member, kDownload, f.download());
    ASSERT_EQ(authorised.status, 200) << authorised.text();
    EXPECT_GE(preparedLeaseEnd(f.fileId), asked + kPreparedLeaseSeconds);
}

// Deleting a library file cuts its downloads and lets go of what they held: its decrypted copy
// is no longer kept by a download's lease, and the clean-up removes it.
TEST_F(GroupsLibraryE2e, ADeletedFilesDecryptedCopyGoesWithItsDownloads)
{
    ASSERT_TRUE(s_fx->waitForStartUpContentPass());
    const QByteArray content("a plan that is withdrawn");
    const SharedFile f = sharedFile("gd", "GD", content);
    const QString admin = userToken("gd-admin", "admin");
    EXPECT_EQ(downloadWhenReady(f), content);
    const QString copy = preparedCopy(f.fileId);
    ASSERT_FALSE(copy.isEmpty());
    ASSERT_TRUE(QFileInfo::exists(copy));
    ASSERT_GT(preparedLeaseEnd(f.fileId), QDateTime::currentSecsSinceEpoch());

    const JsonAnswer deleted = api(f.people.owner, kFileDelete, {{"fileId", f.fileId}});
    ASSERT_EQ(deleted.status, 200) << deleted.text();
    EXPECT_EQ(preparedLeaseEnd(f.fileId), 0) << "a lease still keeps the deleted file's copy";
    ASSERT_TRUE(kivstest::waitUntil([&] { return streamsEnded(f.fileId); }, 10000));
    runCleanup(admin);
    EXPECT_FALSE(QFileInfo::exists(copy)) << copy.toStdString();
}

} // namespace
