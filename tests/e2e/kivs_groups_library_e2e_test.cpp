// Personal library files shared into a project group, the files made as a user makes them (uploaded
// through the front proxy, scanned by clamd, finished by the finalize worker): the owner's ready,
// clean file is shared with one content reference and listed with its file details; another
// user's file and a file still uploading are refused; removing the resource revokes the reference.
#include "e2e/kivs_library_proxy_fixture.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

using kivstest::JsonAnswer;

const QString kApply = QStringLiteral("/api/v2/contacts-groups/groups/apply");
const QString kApprove = QStringLiteral("/api/v2/approvals/approval-requests/approve");
const QString kShare = QStringLiteral("/api/v2/files/group-resources/share");
const QString kResourceDel = QStringLiteral("/api/v2/files/group-resources/delete");
const QString kResources = QStringLiteral("/api/v2/files/group-resources/search");
const QString kDownload = QStringLiteral("/api/v2/file-access/group-resource/download/authorize");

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
    // made, the answer says so ("decrypt_pending", as a task download answers); then the download
    // is authorised.
    const QJsonObject download{{"groupId", "GL"}, {"resourceId", resourceId}, {"fileId", fileId}};
    JsonAnswer authorised = api(p.member, kDownload, download);
    EXPECT_EQ(authorised.status, 409) << authorised.text();
    EXPECT_EQ(authorised.code(), QStringLiteral("decrypt_pending")) << authorised.text();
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

} // namespace
