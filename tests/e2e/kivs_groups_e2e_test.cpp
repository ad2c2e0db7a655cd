// Project groups over real HTTP against one started server with a real clamd scanning the
// application's attachments: the application through approval to an active group, member changes
// (a disabled member removed), resources shared and removed with their content references, the
// permission modes as stored and echoed, namesakes of remote senders and recipients refused, and
// every operation on one group refusing a request without a group id.
#include "support/kivs_clamd_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

using Answer = kivstest::JsonAnswer;
using kivstest::ClamdLauncher;

const QString kApply = QStringLiteral("/api/v2/contacts-groups/groups/apply");
const QString kDetail = QStringLiteral("/api/v2/contacts-groups/groups/read-detail");
const QString kSearch = QStringLiteral("/api/v2/contacts-groups/groups/search");
const QString kClose = QStringLiteral("/api/v2/contacts-groups/groups/close");
const QString kMemberAdd = QStringLiteral("/api/v2/contacts-groups/group-members/create");
const QString kMemberDel = QStringLiteral("/api/v2/contacts-groups/group-members/delete");
const QString kTransfers = QStringLiteral("/api/v2/contacts-groups/group-transfers/search");
// Resource calls sit under files, while kTransfers, which lists the tasks behind those resources,
// sits under contacts-groups.
const QString kShare = QStringLiteral("/api/v2/files/group-resources/share");
const QString kResourceDel = QStringLiteral("/api/v2/files/group-resources/delete");
const QString kResources = QStringLiteral("/api/v2/files/group-resources/search");
const QString kApprove = QStringLiteral("/api/v2/approvals/approval-requests/approve");
// The node id the server launcher configures.
const QString kNode = QStringLiteral("node-test");

// One tenant with its users: the numeric ids are for SQL binds against app_user, the tokens for
// HTTP calls made as that user.
struct World {
    QString corp;
    qint64 tenant = 0;
    qint64 alice = 0, bob = 0, carol = 0, appr = 0;
    QString tokAlice, tokBob, tokCarol, tokAppr;
};

// The base class holds s_suite, s_server and s_fx, set once per suite, so the tests share one
// server and one database. Each test therefore brings its own corp, group ids and task ids, and a
// new test must not reuse them.
class GroupsE2e : public kivstest::StartedServerTest<GroupsE2e> {
public:
    static void SetUpTestSuite()
    {
        // clamd starts before the server because the configuration callback below reads
        // antivirusJson() from the launcher.
        s_clamd = new ClamdLauncher;
        s_suite = new kivstest::SuiteServer;
        QString err;
        // A failed start is kept as text and reported by SetUp. The early return leaves s_server
        // and s_fx unassigned, so no test body may run after it.
        if (!s_clamd->start(&err)) {
            s_clamdError = QStringLiteral("clamd: ") + err;
            return;
        }
        // The callback edits the server's configuration before it starts. Multi mode goes with the
        // separate tenant that each test adds through makeWorld.
        s_suite->start([](QJsonObject &c) {
            c.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
            c.insert("antivirus", s_clamd->antivirusJson());
        });
        s_server = &s_suite->server();
        s_fx = &s_suite->fx();
    }
    static void TearDownTestSuite()
    {
        // The base teardown runs first, so the clamd launcher still exists while the server that
        // was configured with it is being taken down.
        StartedServerTest<GroupsE2e>::TearDownTestSuite();
        delete s_clamd;
        s_clamd = nullptr;
    }
    void SetUp() override
    {
        // ASSERT leaves SetUp at once, so the base set-up is not reached when clamd failed, and
        // each test reports the stored reason instead of using a server that never started.
        ASSERT_TRUE(s_clamdError.isEmpty()) << s_clamdError.toStdString();
        StartedServerTest<GroupsE2e>::SetUp();
    }

protected:
    // Sends the body with the session of the given token; the answer carries the HTTP status, the
    // error code and the data object that the tests compare.
    static Answer post(const QString &token, const QString &path, const QJsonObject &body)
    {
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body));
    }
    // Reads the database directly, so a test can check what was stored independently of what the
    // server answered.
    static QVariant value(const QString &sql, const QVariantList &binds = {})
    {
        return kivstest::queryValue(s_fx->db(), sql, binds);
    }
    // Returns the key of the new row, which seedTask uses to link files, content objects and scan
    // records.
    static qint64 insert(const QString &table, const QVariantMap &values)
    {
        return kivstest::insertRow(s_fx->db(), table, values);
    }

    // The suffix keeps tenants apart in the shared database: "apply" gives corp "corp-apply". The
    // usernames repeat in each tenant, so a query on users has to go by id or tenant, not by name
    // alone.
    static World makeWorld(const QString &s)
    {
        World w;
        w.corp = "corp-" + s;
        w.tenant = s_fx->addTenant(w.corp);
        w.alice = s_fx->addUser(w.tenant, w.corp, "alice");
        w.bob = s_fx->addUser(w.tenant, w.corp, "bob");
        w.carol = s_fx->addUser(w.tenant, w.corp, "carol");
        // The approver is created through addApprover, not addUser; the tests name "appr" in
        // applications and approve with tokAppr.
        w.appr = s_fx->addApprover(w.tenant, w.corp, "appr");
        w.tokAlice = s_fx->sessionFor(w.alice);
        w.tokBob = s_fx->sessionFor(w.bob);
        w.tokCarol = s_fx->sessionFor(w.carol);
        w.tokAppr = s_fx->sessionFor(w.appr);
        return w;
    }

    // Alice applies for the group (bob listed) and the approver approves: an active group.
    static void activeGroup(const World &w, const QString &groupId)
    {
        // ASSERT needs a function returning void, and a failure here returns only from this
        // helper, not from the test that called it.
        const Answer applied = post(w.tokAlice, kApply,
                                    {{"groupId", groupId}, {"name", "Group " + groupId}, {"approverUsernames", QJsonArray{"appr"}},
                                     {"memberUsernames", QJsonArray{"bob"}}});
        ASSERT_EQ(applied.status, 200) << applied.text();
        // The approval is tied to the application by the approvalRequestId of the first answer, so
        // the two calls cannot be swapped.
        const Answer approved =
            post(w.tokAppr, kApprove, {{"requestId", applied.data().value("approvalRequestId").toString()}});
        ASSERT_EQ(approved.status, 200) << approved.text();
        // Checks the stored row as well, since callers rely on the group being active and not just
        // on the approval having answered 200.
        ASSERT_EQ(value("SELECT status FROM project_workspace WHERE workspace_id=?", {groupId}).toString(), "active");
    }

    // A finished task of this tenant with `files` files, each with content in the ledger and a
    // clean scan record (or, for `uncleanFile`, none).
    struct Task {
        // The API takes the text taskId; the numeric pk is what other tables hold as task_pk.
        QString taskId;
        qint64 pk = 0;
    };
    // Writes the rows straight into the database, with no upload or transfer. The default
    // uncleanFile of -1 matches no index, so each file gets a scan record; with files=2 and
    // uncleanFile=1, F000001 is clean and F000002 has no record.
    static Task seedTask(const World &w, const QString &taskId, const QVariantMap &columns, int files = 2,
                         int uncleanFile = -1)
    {
        // By default the task is purely local, alice to carol with all three nodes equal to kNode.
        // total_size is 10 per file, matching the size given to each task_file below.
        QVariantMap row{{"local_node", kNode},  {"src_node", kNode},    {"dst_node", kNode},  {"corp_id", w.corp},
                        {"tenant_id", w.tenant}, {"task_id", taskId},   {"display_no", "000001"},
                        {"src_user", "alice"},   {"dst_user", "carol"}, {"dst_type", "user"}, {"subject", "报告"},
                        {"stage", "done"},       {"status", "F"},       {"file_cnt", files},  {"total_size", 10 * files},
                        {"created_at", 100},     {"updated_at", 100}};
        // insert replaces a value already stored under the same key, so the caller's columns win
        // over the defaults, for example dst_node for a remote recipient.
        for (auto it = columns.begin(); it != columns.end(); ++it)
            row.insert(it.key(), it.value());
        // The task row comes first because the task_file and scan rows need its key.
        Task t{taskId, insert("task", row)};
        for (int i = 0; i < files; ++i) {
            // The object id is built from the task id and the file index, so it stays distinct as
            // long as task ids are: T-res gives CO-T-res-0 and CO-T-res-1.
            const qint64 object = insert("content_object", {{"object_id", QStringLiteral("CO-%1-%2").arg(taskId).arg(i)},
                                                            {"corp_id", w.corp}, {"tenant_id", w.tenant},
                                                            {"logical_size", 10}, {"created_at", 1}, {"updated_at", 1}});
            // File ids count from 1 with six digits while names count from 0, so index 1 is file
            // F000002 named f1.txt. The 10 bytes fit in one chunk of 1024, hence a chunk count of
            // 1 and a one-byte bitmap with its lowest bit set.
            const qint64 file = insert("task_file", {{"task_pk", t.pk}, {"file_id", QStringLiteral("F%1").arg(i + 1, 6, 10, QLatin1Char('0'))},
                                                     {"name", QStringLiteral("f%1.txt").arg(i)}, {"size", 10},
                                                     {"chunk_size", 1024}, {"chunk_cnt", 1}, {"chunk_bitmap", QByteArray(1, '\1')},
                                                     {"stage", "done"}, {"status", "F"}, {"created_at", 1},
                                                     {"updated_at", 1}, {"content_object_id", object}});
            // Only the scan record is left out; the file and its content object exist, so a
            // refusal to share it comes from the missing scan.
            if (i == uncleanFile)
                continue;
            // The record names the file twice, as text in target_id and as a number in file_pk;
            // both come from the same task_file key.
            insert("antivirus_scan_record", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"target_type", "task_file"},
                                             {"target_id", QString::number(file)}, {"task_pk", t.pk}, {"file_pk", file},
                                             {"status", "clean"}, {"reason_code", "virus_scan_clean"}, {"updated_at", 2},
                                             {"engine_version", "1.4.6"}, {"signature_version", "1"},
                                             {"signature_db_updated_at", 1}});
        }
        return t;
    }
    // Keys start with group id, resource id and a colon after each. Callers end the prefix with
    // the colon so that resource 1 does not also count resource 10.
    static qint64 activeReferences(const QString &prefix)
    {
        // Comparing with substr takes the prefix literally, whereas LIKE would treat an underscore
        // or percent sign in it as a wildcard. The prefix is bound twice, once for its length and
        // once for the comparison.
        return value("SELECT COUNT(*) FROM content_reference WHERE reference_type='group' AND active=1 AND "
                     "substr(reference_key, 1, length(?))=?",
                     {prefix, prefix})
            .toLongLong();
    }

    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static inline ClamdLauncher *s_clamd = nullptr;
    // Empty means clamd started; SetUp tests exactly this.
    static inline QString s_clamdError;
};

// size is the length of the raw bytes, not of the base64 text: "the plan" is sent with size 8 and
// 12 base64 characters.
QJsonObject attachment(const QString &name, const QByteArray &bytes)
{
    return {{"name", name}, {"mimeType", "text/plain"}, {"size", bytes.size()},
            {"contentBase64", QString::fromLatin1(bytes.toBase64())}};
}

// Follows one group from pending to active and looks at it as applicant, listed member and
// approver, then checks that a refused application stores nothing.
TEST_F(GroupsE2e, ApplicationWaitsForApprovalAndThenActivatesGroupAndMembers)
{
    const World w = makeWorld("apply");
    // The input is chosen for its edge cases: a padded description that must come back trimmed, an
    // applicant who lists herself as a member, and a payload field that imitates a server field.
    const Answer applied = post(w.tokAlice, kApply,
                                {{"groupId", "G1"}, {"name", "Project one"}, {"description", "  shared work  "},
                                 {"approverUsernames", QJsonArray{"appr"}}, {"memberUsernames", QJsonArray{"bob", "alice"}},
                                 {"approvalNote", "please"},
                                 {"approvalAttachments", QJsonArray{attachment("plan.txt", "the plan")}},
                                 {"payload", QJsonObject{{"projectCode", "P-7"}, {"GroupName", "forged"}}}});
    ASSERT_EQ(applied.status, 200) << applied.text();
    QJsonObject row = applied.data();
    EXPECT_EQ(row.value("status").toString(), QStringLiteral("pendingApproval"));
    EXPECT_EQ(row.value("description").toString(), QStringLiteral("shared work"));
    EXPECT_TRUE(row.value("canCancelApproval").toBool());
    // While the request is pending even the owner has no group actions; cancelling is reported
    // separately by canCancelApproval.
    EXPECT_EQ(row.value("actions").toArray().size(), 0);
    const QString requestId = row.value("approvalRequestId").toString();
    ASSERT_FALSE(requestId.isEmpty());
    // The applicant listed as a member keeps one row, as leader; the snapshot view shows both.
    EXPECT_EQ(value("SELECT group_concat(member_role || '/' || status, ',') FROM (SELECT member_role, status FROM "
                    "project_workspace_member WHERE workspace_id='G1' ORDER BY id)")
                  .toString(),
              QStringLiteral("leader/pending,member/pending"));
    EXPECT_EQ(row.value("members").toArray().size(), 2);
    EXPECT_EQ(row.value("ownerUsername").toString(), QStringLiteral("alice"));
    // The payload keeps the client's own field and drops the forged server field; the attachment
    // was scanned by clamd and stored as a material of the request.
    const QJsonObject payload = QJsonDocument::fromJson(
        value("SELECT payload_json FROM approval_request WHERE request_id=?", {requestId}).toString().toUtf8()).object();
    EXPECT_EQ(payload.value("projectCode").toString(), QStringLiteral("P-7"));
    EXPECT_FALSE(payload.contains("GroupName"));
    EXPECT_EQ(value("SELECT COUNT(*) FROM approval_material WHERE request_id=?", {requestId}).toInt(), 2);
    // The newest record is taken because the table is shared by the whole suite.
    EXPECT_EQ(value("SELECT status FROM antivirus_scan_record WHERE target_type='approval_material' ORDER BY id DESC "
                    "LIMIT 1").toString(), QStringLiteral("clean"));

    // Bob, only listed, sees nothing of a pending group.
    EXPECT_EQ(post(w.tokBob, kDetail, {{"groupId", "G1"}}).status, 403);
    // Search does not refuse him as the detail call does; it answers normally and leaves the group
    // out of the total.
    EXPECT_EQ(post(w.tokBob, kSearch, {}).data().value("total").toInt(), 0);
    // The same group id again is refused.
    const Answer again = post(w.tokAlice, kApply, {{"groupId", "G1"}, {"name", "Other"}});
    // The second application uses another name, so the clash is on the group id.
    EXPECT_EQ(again.status, 409) << again.text();
    EXPECT_EQ(again.code(), QStringLiteral("workspace_exists"));

    // ASSERT is used because all that follows reads the group as active.
    ASSERT_EQ(post(w.tokAppr, kApprove, {{"requestId", requestId}}).status, 200);
    row = post(w.tokBob, kDetail, {{"groupId", "G1"}}).data();
    EXPECT_EQ(row.value("status").toString(), QStringLiteral("active"));
    EXPECT_GT(row.value("approvedAt").toInteger(), 0);
    const QJsonArray members = row.value("members").toArray();
    ASSERT_EQ(members.size(), 2);
    // The leader is expected first and bob second, the order in which the member rows were stored.
    EXPECT_EQ(members.at(0).toObject().value("memberRole").toString(), QStringLiteral("leader"));
    EXPECT_EQ(members.at(1).toObject().value("username").toString(), QStringLiteral("bob"));
    EXPECT_EQ(members.at(1).toObject().value("status").toString(), QStringLiteral("active"));
    EXPECT_EQ(row.value("approvalSteps").toArray().at(0).toObject().value("status").toString(), QStringLiteral("approved"));
    EXPECT_FALSE(row.value("canCancelApproval").toBool());
    EXPECT_EQ(row.value("actions").toArray().size(), 0); // bob does not manage it
    // The actions depend on who asks: the same group gives its leader six and bob none.
    EXPECT_EQ(post(w.tokAlice, kDetail, {{"groupId", "G1"}}).data().value("actions").toArray().size(), 6);
    // The keyword is only part of the name "Project one", so this also covers a partial match
    // together with the status filter.
    const Answer found = post(w.tokBob, kSearch, {{"groupStatus", "active"}, {"kw", "one"}});
    ASSERT_EQ(found.data().value("total").toInt(), 1) << found.text();
    EXPECT_EQ(found.data().value("rows").toArray().at(0).toObject().value("groupId").toString(), QStringLiteral("G1"));

    // An infected attachment refuses the application and leaves no group behind.
    const Answer infected =
        post(w.tokAlice, kApply, {{"groupId", "G2"}, {"name", "Two"}, {"approverUsernames", QJsonArray{"appr"}},
                                  {"approvalAttachments", QJsonArray{attachment("eicar.txt", kivstest::eicarTestBytes())}}});
    EXPECT_EQ(infected.status, 403) << infected.text();
    // Both tables are checked because a refusal that came after some rows were written could leave
    // a group without members or members without a group.
    EXPECT_EQ(value("SELECT COUNT(*) FROM project_workspace WHERE workspace_id='G2'").toInt(), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM project_workspace_member WHERE workspace_id='G2'").toInt(), 0);
}

// Takes carol through joining, removal while disabled and a refused return, then closes the group
// and checks that bob loses access too.
TEST_F(GroupsE2e, MembersJoinThroughApprovalAndDisabledMembersCanBeRemoved)
{
    const World w = makeWorld("members");
    activeGroup(w, "GM");
    const Answer asked =
        post(w.tokAlice, kMemberAdd, {{"groupId", "GM"}, {"username", "carol"}, {"approverUsername", "appr"}});
    ASSERT_EQ(asked.status, 200) << asked.text();
    // Nothing changes until the request is approved.
    EXPECT_EQ(value("SELECT COUNT(*) FROM project_workspace_member WHERE workspace_id='GM' AND user_id=?", {w.carol}).toInt(), 0);
    ASSERT_EQ(post(w.tokAppr, kApprove, {{"requestId", asked.data().value("requestId").toString()}}).status, 200);
    EXPECT_EQ(value("SELECT status FROM project_workspace_member WHERE workspace_id='GM' AND user_id=?", {w.carol}).toString(),
              QStringLiteral("active"));
    EXPECT_EQ(post(w.tokCarol, kDetail, {{"groupId", "GM"}}).status, 200);

    // A member cannot manage; carol's account is disabled and she is removed all the same.
    EXPECT_EQ(post(w.tokBob, kMemberDel, {{"groupId", "GM"}, {"username", "carol"}}).status, 403);
    // In app_user, status 1 disables the account and 0 enables it. It is set directly in the
    // database, and the removal must still find the user by name.
    s_fx->exec("UPDATE app_user SET status=1 WHERE id=?", {w.carol});
    const Answer removed = post(w.tokAlice, kMemberDel, {{"groupId", "GM"}, {"username", "carol"}});
    ASSERT_EQ(removed.status, 200) << removed.text();
    // The whole object is compared, so an additional field would fail the test; the user id is
    // returned as a string.
    EXPECT_EQ(removed.data(), (QJsonObject{{"groupId", "GM"}, {"userId", QString::number(w.carol)}, {"status", "removed"}}));
    // The member row stays with status "removed" instead of being deleted, so access has to depend
    // on the status and not on the row being there.
    EXPECT_EQ(value("SELECT status FROM project_workspace_member WHERE workspace_id='GM' AND user_id=?", {w.carol}).toString(),
              QStringLiteral("removed"));
    // Re-enabled, she has no access back.
    s_fx->exec("UPDATE app_user SET status=0 WHERE id=?", {w.carol});
    EXPECT_EQ(post(w.tokCarol, kDetail, {{"groupId", "GM"}}).status, 403);
    // Adding still requires an active account.
    s_fx->exec("UPDATE app_user SET status=1 WHERE id=?", {w.carol});
    // For adding, a disabled account is answered like an unknown one, in contrast to the removal
    // above that accepts it.
    EXPECT_EQ(post(w.tokAlice, kMemberAdd, {{"groupId", "GM"}, {"username", "carol"}}).code(), QStringLiteral("user_not_found"));

    // Closing removes the members; a second close is refused.
    const Answer closed = post(w.tokAlice, kClose, {{"groupId", "GM"}});
    ASSERT_EQ(closed.status, 200) << closed.text();
    EXPECT_EQ(closed.data().value("status").toString(), QStringLiteral("closed"));
    EXPECT_EQ(value("SELECT COUNT(*) FROM project_workspace_member WHERE workspace_id='GM' AND status='active'").toInt(), 0);
    const Answer twice = post(w.tokAlice, kClose, {{"groupId", "GM"}});
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(twice.code(), QStringLiteral("workspace_closed"));
    // Bob was an active member until the close, so his refusal shows that closing ends members'
    // access.
    EXPECT_EQ(post(w.tokBob, kDetail, {{"groupId", "GM"}}).status, 403);
}

// Shares whole tasks and single files, then counts the active references after each removal. Four
// references are made in all: two for the whole task, one for F000002 and one for the clean file
// of the other task.
TEST_F(GroupsE2e, SharedTaskFilesAreListedAndRemovalRevokesTheirReferences)
{
    const World w = makeWorld("resources");
    activeGroup(w, "GR");
    // creator_user_id is what entitles alice to share these tasks; the namesakes test leaves it
    // out on purpose.
    const Task task = seedTask(w, "T-res", {{"creator_user_id", w.alice}});
    // Index 1 is the file without a scan record, so F000001 is clean and F000002 is not.
    const Task unclean = seedTask(w, "T-unclean", {{"creator_user_id", w.alice}}, 2, 1);

    // Without a fileId the whole task becomes one resource, with one content reference for each of
    // its two files.
    const Answer whole = post(w.tokAlice, kShare, {{"groupId", "GR"}, {"taskId", task.taskId}});
    ASSERT_EQ(whole.status, 200) << whole.text();
    const QString wholeId = whole.data().value("id").toString();
    EXPECT_EQ(activeReferences("GR:" + wholeId + ":"), 2);
    // A file of a task already shared as a whole can be shared again and gets a resource id and
    // reference of its own.
    const Answer one = post(w.tokAlice, kShare, {{"groupId", "GR"}, {"taskId", task.taskId}, {"fileId", "F000002"}});
    ASSERT_EQ(one.status, 200) << one.text();
    EXPECT_EQ(activeReferences("GR:" + one.data().value("id").toString() + ":"), 1);
    // A task whose second file has no clean scan is refused; naming its clean file is not.
    const Answer refused = post(w.tokAlice, kShare, {{"groupId", "GR"}, {"taskId", unclean.taskId}});
    EXPECT_EQ(refused.status, 409) << refused.text();
    EXPECT_EQ(post(w.tokAlice, kShare, {{"groupId", "GR"}, {"taskId", unclean.taskId}, {"fileId", "F000001"}}).status, 200);
    // Bob is an active member but neither manages the group nor created the task, so he may list
    // resources but not share them.
    EXPECT_EQ(post(w.tokBob, kShare, {{"groupId", "GR"}, {"taskId", task.taskId}}).code(), QStringLiteral("permission_denied"));

    // Bob, a member, lists the resources and the tasks, each task once.
    const Answer listed = post(w.tokBob, kResources, {{"groupId", "GR"}, {"pageRow", "2"}});
    ASSERT_EQ(listed.status, 200) << listed.text();
    // The total counts all three resources while pageRow, sent here as a string, limits the rows
    // to two.
    EXPECT_EQ(listed.data().value("total").toInt(), 3);
    EXPECT_EQ(listed.data().value("rows").toArray().size(), 2);
    EXPECT_EQ(listed.data().value("rows").toArray().at(0).toObject().value("fileName").toString(), QString());
    const Answer transfers = post(w.tokBob, kTransfers, {{"groupId", "GR"}});
    ASSERT_EQ(transfers.status, 200) << transfers.text();
    // Three resources come from two tasks, and T-res is counted once although it was shared twice.
    EXPECT_EQ(transfers.data().value("total").toInt(), 2);

    // Removing the whole-task resource revokes its two references and nothing of the others.
    const Answer removed = post(w.tokAlice, kResourceDel, {{"groupId", "GR"}, {"resourceId", wholeId}});
    ASSERT_EQ(removed.status, 200) << removed.text();
    EXPECT_EQ(removed.data().value("status").toString(), QStringLiteral("removed"));
    EXPECT_EQ(activeReferences("GR:" + wholeId + ":"), 0);
    EXPECT_EQ(value("SELECT revoke_reason FROM content_reference WHERE reference_key LIKE ?", {"GR:" + wholeId + ":%"}).toString(),
              QStringLiteral("workspace_resource_removed"));
    // Of the four references two were revoked; those of the two single-file resources remain.
    EXPECT_EQ(activeReferences("GR:"), 2);
    // A removed resource is no longer found, so repeating the removal gives 404 instead of a
    // second success.
    EXPECT_EQ(post(w.tokAlice, kResourceDel, {{"groupId", "GR"}, {"resourceId", wholeId}}).status, 404);
    // T-res is still listed because its F000002 remains shared on its own, so the task count stays
    // at 2.
    EXPECT_EQ(post(w.tokBob, kTransfers, {{"groupId", "GR"}}).data().value("total").toInt(), 2);

    // Closing the group revokes the rest and the lists are refused.
    ASSERT_EQ(post(w.tokAlice, kClose, {{"groupId", "GR"}}).status, 200);
    EXPECT_EQ(activeReferences("GR:"), 0);
    // Asked as alice, the owner: she is told that the group is closed, not that she lacks
    // permission.
    EXPECT_EQ(post(w.tokAlice, kResources, {{"groupId", "GR"}}).code(), QStringLiteral("workspace_closed"));
}

// Each accepted mode is compared both in the answer and in the stored row, so a value altered on
// either side would show.
TEST_F(GroupsE2e, PermissionModesAreStoredAndEchoedExactly)
{
    const World w = makeWorld("modes");
    activeGroup(w, "GP");
    const Task task = seedTask(w, "T-modes", {{"creator_user_id", w.alice}}, 1);
    // stored doubles as the marker for refusal: null means that the mode must be rejected with
    // bad_permission_mode.
    struct Case {
        const char *sent; // null: no "permissionMode"
        int status;
        const char *stored;
    };
    // Leaving the field out means "read", but an empty string is refused and does not fall back to
    // it. Matching is exact: "Read" and "previewonly" differ from valid modes only in case and
    // give 400.
    const Case cases[] = {
        {nullptr, 200, "read"},       {"read", 200, "read"},
        {"download", 200, "download"}, {"previewOnly", 200, "previewOnly"},
        {"disabled", 200, "disabled"}, {"Read", 400, nullptr},
        {"previewonly", 400, nullptr}, {"preview", 400, nullptr},
        {"", 400, nullptr},
    };
    for (const Case &c : cases) {
        QJsonObject body{{"groupId", "GP"}, {"taskId", task.taskId}};
        // The test is on the pointer, not on the text, so the empty string is sent as a value and
        // only null leaves the field out.
        if (c.sent)
            body.insert("permissionMode", QLatin1String(c.sent));
        const Answer a = post(w.tokAlice, kShare, body);
        EXPECT_EQ(a.status, c.status) << (c.sent ? c.sent : "(none)") << " " << a.text();
        // A refused case has no row to read, so it ends after the code check.
        if (!c.stored) {
            EXPECT_EQ(a.code(), QStringLiteral("bad_permission_mode")) << c.sent;
            continue;
        }
        EXPECT_EQ(a.data().value("permissionMode").toString(), QLatin1String(c.stored));
        EXPECT_EQ(value("SELECT permission_mode FROM project_workspace_resource WHERE id=?", {a.data().value("id").toString()})
                      .toString(),
                  QLatin1String(c.stored));
    }
    // Five of the nine cases are accepted. Each adds its own row although the task is the same,
    // and the four refused ones leave none.
    EXPECT_EQ(value("SELECT COUNT(*) FROM project_workspace_resource WHERE workspace_id='GP'").toInt(), 5);
}

// A username identifies a person only together with a node. Alice may share a task she received on
// this node, but not one where the same name belongs to a user of another node.
TEST_F(GroupsE2e, NamesakesOfRemoteSendersAndRecipientsCannotShare)
{
    const World w = makeWorld("namesakes");
    activeGroup(w, "GN");
    // Alice, the group's owner, is no creator of these tasks; only her name appears in them.
    const QString peer = QStringLiteral("peer-far");
    // The sender is called alice but src_node is the peer, so she is the peer's alice and not the
    // one in this tenant.
    const Task mirror = seedTask(w, "T-mirror", {{"src_node", peer}, {"src_user", "alice"}, {"dst_user", "carol"}}, 1);
    const Task remote = seedTask(w, "T-remote", {{"src_user", "carol"}, {"dst_user", "alice"}, {"dst_node", peer}}, 1);
    // The recipient row repeats the peer node, so neither the task row nor the recipient list
    // makes the local alice a recipient.
    insert("task_recipient", {{"task_pk", remote.pk}, {"corp_id", w.corp}, {"tenant_id", w.tenant}, {"task_id", remote.taskId},
                              {"username", "alice"}, {"dst_node", peer}, {"created_at", 1}});
    // dst_node keeps its default of kNode, so alice here is the local user; the task row alone is
    // enough, with no recipient row.
    const Task local = seedTask(w, "T-local", {{"src_user", "carol"}, {"dst_user", "alice"}}, 1);
    // The task row names dave on the peer, so alice's right can only come from the recipient row
    // inserted next, which places her on this node.
    const Task listed = seedTask(w, "T-listed", {{"src_user", "carol"}, {"dst_user", "dave"}, {"dst_node", peer}}, 1);
    insert("task_recipient", {{"task_pk", listed.pk}, {"corp_id", w.corp}, {"tenant_id", w.tenant}, {"task_id", listed.taskId},
                              {"username", "alice"}, {"dst_node", kNode}, {"created_at", 1}});
    struct Case {
        const char *name;
        QString taskId;
        int status;
    };
    const Case cases[] = {
        {"namesake of a mirror task's remote sender", mirror.taskId, 403},
        {"namesake of a remote recipient", remote.taskId, 403},
        {"the local recipient", local.taskId, 200},
        {"a local recipient among several", listed.taskId, 200},
    };
    for (const Case &c : cases) {
        const Answer a = post(w.tokAlice, kShare, {{"groupId", "GN"}, {"taskId", c.taskId}});
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        // Only the refusals have an error code to compare; it must be the permission one, not some
        // other reason for a 403.
        if (c.status == 403) {
            EXPECT_EQ(a.code(), QStringLiteral("permission_denied")) << c.name;
        }
    }
}

// Alice leads the group, so a refusal here is due to the missing id and not to her rights.
TEST_F(GroupsE2e, OperationsOnOneGroupRefuseARequestWithoutGroupId)
{
    const World w = makeWorld("noid");
    activeGroup(w, "GX");
    // Search is not in the list because it works across groups and answers a request with an empty
    // body.
    for (const QString &path : {kDetail, kClose, kMemberAdd, kMemberDel, kShare, kResourceDel, kResources, kTransfers}) {
        // The second body has a blank groupId beside a valid "id" and username: white space must
        // count as missing, and "id" must not be taken in its place. Eight paths with two bodies
        // make 16 requests.
        for (const QJsonObject &body : {QJsonObject{}, QJsonObject{{"groupId", " "}, {"id", "GX"}, {"username", "bob"}}}) {
            const Answer a = post(w.tokAlice, path, body);
            EXPECT_EQ(a.status, 400) << path.toStdString() << " " << a.text();
            EXPECT_EQ(a.code(), QStringLiteral("missing_workspace_id")) << path.toStdString();
        }
    }
    // Nothing changed: the group is active with both members.
    EXPECT_EQ(value("SELECT status FROM project_workspace WHERE workspace_id='GX'").toString(), QStringLiteral("active"));
    // The two are alice as leader and bob, so none of the close or member removal requests above
    // took effect.
    EXPECT_EQ(value("SELECT COUNT(*) FROM project_workspace_member WHERE workspace_id='GX' AND status='active'").toInt(), 2);
}

} // namespace
