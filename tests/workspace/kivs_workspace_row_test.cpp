// The group row that the search, the detail and every group operation answer with, on a fresh
// database without HTTP: people of an active group from current accounts and placements, people
// of any other group from the snapshots its approval payloads keep, the latest request with its
// steps, approver and decider snapshots and the users who could decide an open step, and what
// the viewer may do. A search page holds exactly the rows the detail gives, in the search's order.
#include "kivs_workspace_test_db.h"
#include "support/kivs_json_path.h"
#include "workspace/kivs_workspace.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

using kivstest::jsonAt;
using kivstest::jsonShown;

// Builds one active, one pending and one closed group and checks the JSON that the service answers
// for them. SetUp fills the tables through the small insert helpers, while detail() and search()
// call the service and parse its bytes back into objects. The first test compares single values of
// the detail by path; the second compares whole search rows with the detail of the same group for
// the same viewer. The expected values in both follow from the rows in SetUp, so a change there
// has to be carried into the case tables.
class WorkspaceRow : public kivsworkspacetest::WorkspaceDbTest {
protected:
    void SetUp() override
    {
        WorkspaceDbTest::SetUp();
        if (HasFatalFailure())
            return;
        // Each account covers one way of being shown: bob has no display name and so reads as
        // "bob" rather than in the form "Alice (alice)", carol is the only administrator, and dave
        // will hold the auditor role. A second administrator would add a candidate to the open
        // step of R-A2 and fail the check that there is just one.
        for (const auto &[id, name, display, role] :
             {std::tuple{1, "alice", "Alice", "user"}, {2, "bob", "", "user"}, {3, "carol", "Carol", "admin"},
              {4, "dave", "Dave", "user"}})
            row("app_user", {{"id", id}, {"tenant_id", 1}, {"corp_id", "corp-a"}, {"username", name},
                             {"display_name", display}, {"role", role}, {"status", 0}, {"password_hash", "x"},
                             {"salt", "x"}});
        row("org_department", {{"corp_id", "corp-a"}, {"tenant_id", 1}, {"department_id", "D1"}, {"dept_code", "D1"},
                               {"name", "Sales"}, {"status", 0}});
        // Only alice gets a placement, so bob's department is expected to be an empty text in the
        // active group.
        row("user_org_profile", {{"corp_id", "corp-a"}, {"tenant_id", 1}, {"user_id", 1}, {"department_id", "D1"},
                                 {"title_name", "Lead"}, {"status", 0}});
        // The insert returns the new role's id, which the link to dave needs; the approval step
        // further down names the role by its key instead.
        const qint64 auditor = row("role", {{"corp_id", "corp-a"}, {"tenant_id", 1}, {"role_key", "auditor"},
                                            {"name", "Auditor"}, {"status", 0}});
        // Goes to insertRow directly, so no created_at or updated_at is added as row() would do.
        // Dave is the only holder of the role and therefore the only candidate expected for the
        // role step.
        kivstest::insertRow(db(), QStringLiteral("user_role"), {{"user_id", 4}, {"role_id", auditor}});

        // An active group: its latest request of any type is shown (a member addition, newer than
        // its creation); user 9 has no account any more.
        group("G-active", 1, "active", 30, 32, 0);
        // Inserted as 1, 2, 9 but expected as 1, 9, 2, so the answer cannot pass by keeping the
        // insertion order.
        member("G-active", 1, "leader", "active");
        member("G-active", 2, "member", "pending");
        member("G-active", 9, "member", "active");
        request("R-A", "G-active", "group.create", "approved", 30, 32, "{}");
        // Created at 40 against 30 for R-A, which makes this the request the active group shows.
        // It is still pending and alice asked for it, yet canCancelApproval is expected to be
        // false on this group.
        request("R-A2", "G-active", "group.member.add", "pending", 40, 40, "{}");
        // The decider's stored display text, "Alice at Sales", differs on purpose from the "Alice
        // (alice)" built out of name and username, so the check tells whether the stored text is
        // used for decidedByDisplayText.
        step({{"request_id", "R-A2"}, {"level", 1}, {"actor_type", "user"}, {"actor_ref", "alice"},
              {"actor_user_id", 1}, {"actor_username_snapshot", "alice"}, {"actor_name_snapshot", "Alice"},
              {"actor_department_snapshot", "Sales"}, {"actor_title_snapshot", "Lead"},
              {"actor_organization_info_source", "snapshot"}, {"status", "approved"}, {"decided_by", 1},
              {"decided_by_username_snapshot", "alice"}, {"decided_by_name_snapshot", "Alice"},
              {"decided_by_display_snapshot", "Alice at Sales"}, {"decided_by_department_snapshot", "Sales"},
              {"decided_by_title_snapshot", "Lead"}, {"decided_by_organization_info_source", "snapshot"},
              {"decided_at", 41}, {"comment", "ok"}});
        // An open step for administrators with no actor_ref or actor id: the answer has an empty
        // actorUserId and lists the matching accounts, here carol, as actorCandidates.
        step({{"request_id", "R-A2"}, {"level", 2}, {"actor_type", "admin"}, {"status", "pending"}});

        // A group waiting for its creation to be approved: people from the creation's payload and
        // the approved member additions, never from current accounts.
        group("G-pending", 1, "pendingApproval", 20, 0, 0);
        // All three are pending, so status gives no order among them, and they are expected back
        // as 1, 2, 4.
        member("G-pending", 1, "leader", "pending");
        member("G-pending", 2, "member", "pending");
        member("G-pending", 4, "member", "pending");
        // The payload holds the odd shapes the answer must cope with. ownerDepartment is the
        // number 42 and is expected as the text "42"; there is no leaderName, so the leader's name
        // is empty and the display text falls back to "alice"; the extra key note inside the
        // leader's organisation object must come through as 7. Alice's real placement is Sales, so
        // seeing "Stored" or "42" proves that the payload was read and not the current tables.
        request("R-P", "G-pending", "group.create", "pending", 20, 20,
                R"({"ownerUserId":"1","ownerUsername":"alice","ownerName":"Alice","ownerDepartment":42,)"
                R"("ownerTitle":"Lead","leaderUserId":"1","leaderUsername":"alice","leaderOrganizationInfo":)"
                R"({"department":"Stored","title":"Chief","source":"snapshot","status":"available","note":7},)"
                R"("members":[{"userId":"2","username":"bob","displayText":"Bobby","memberOrganizationInfo":)"
                R"({"department":"Field","title":"","source":"snapshot","status":"available"}}]})");
        // Newer than R-P in both stamps, 25 and 50 against 20 and 20, yet R-P must stay the
        // request shown. This one only supplies dave's snapshot: he has no placement, so "Ops" and
        // "Analyst" can come from nowhere else.
        request("R-P2", "G-pending", "group.member.add", "approved", 25, 50,
                R"({"memberUserId":4,"memberUsername":"dave","memberName":"Dave","memberDepartment":"Ops",)"
                R"("memberTitle":"Analyst","memberRole":"member"})");
        // The role key is stored with a blank on either side and must still match "auditor",
        // otherwise the step would have no candidate.
        step({{"request_id", "R-P"}, {"level", 1}, {"actor_type", "role"}, {"actor_ref", " auditor "},
              {"status", "pending"}});
        // A step bound to a title: "Manager" is expected as the actor's title and as the display
        // text, and no candidates are listed while the step is waiting.
        step({{"request_id", "R-P"}, {"level", 2}, {"actor_type", "approval_level_title"}, {"actor_ref", "Manager"},
              {"status", "waiting"}});
        // With the source not_retained, the answer leaves actorUsername empty although the
        // snapshot column holds "dave"; the name appears only inside the display text for a
        // historical approver.
        step({{"request_id", "R-P"}, {"level", 3}, {"actor_type", "user"}, {"actor_ref", "dave"}, {"actor_user_id", 4},
              {"actor_username_snapshot", "dave"}, {"actor_organization_info_source", "not_retained"},
              {"status", "waiting"}});

        // A closed group with no request and only removed members.
        group("G-closed", 2, "closed", 10, 11, 15);
        // Bob still has an account, but a closed group does not look at current accounts, and no
        // payload describes him, so he is expected as historical member 2 with an empty username.
        // His removed row must not appear in members.
        member("G-closed", 2, "leader", "removed");
    }
    // Takes the values by copy because it adds to them. Stamps the caller gave are kept, such as
    // the 20 of R-P, and only a missing one becomes 1. The result is the id from insertRow.
    qint64 row(const char *table, QVariantMap values)
    {
        for (const char *stamp : {"created_at", "updated_at"})
            if (!values.contains(QLatin1String(stamp)))
                values.insert(QLatin1String(stamp), 1);
        return kivstest::insertRow(db(), QLatin1String(table), values);
    }
    // The owner is also written as leader, and updated_at is one more than createdAt. A zero for
    // approvedAt or closedAt means that the event has not happened.
    void group(const char *id, qint64 owner, const char *status, qint64 createdAt, qint64 approvedAt, qint64 closedAt)
    {
        QVariantMap values{{"corp_id", "corp-a"}, {"tenant_id", 1}, {"workspace_id", id},
                           {"name", QStringLiteral("Name of %1").arg(QLatin1String(id))},
                           {"description", "text"}, {"owner_user_id", owner}, {"leader_user_id", owner},
                           {"status", status}, {"created_at", createdAt}, {"updated_at", createdAt + 1}};
        // The column is left out rather than set to 0, so the closedAt of 0 expected for G-active
        // comes from the service's handling of an unset value.
        if (approvedAt)
            values.insert(QStringLiteral("approved_at"), approvedAt);
        if (closedAt)
            values.insert(QStringLiteral("closed_at"), closedAt);
        row("project_workspace", values);
    }
    // No stamps are passed, so row() gives every member the same 1, and time cannot decide the
    // order of members.
    void member(const char *groupId, qint64 userId, const char *role, const char *status)
    {
        row("project_workspace_member", {{"corp_id", "corp-a"}, {"tenant_id", 1}, {"workspace_id", groupId},
                                         {"user_id", userId}, {"member_role", role}, {"status", status}});
    }
    // The requester is always user 1, alice. Carol may cancel R-P as well, though she did not ask
    // for it, which the second case for G-pending checks.
    void request(const char *id, const char *groupId, const char *type, const char *status, qint64 createdAt,
                 qint64 updatedAt, const char *payload)
    {
        row("approval_request", {{"corp_id", "corp-a"}, {"tenant_id", 1}, {"request_id", id}, {"approval_type", type},
                                 {"target_type", "group"}, {"target_id", groupId}, {"requester_user_id", 1},
                                 {"approval_scenario", type}, {"status", status}, {"payload_json", payload},
                                 {"created_at", createdAt}, {"updated_at", updatedAt}});
    }
    // Bypasses row(), so a step has only the columns its caller lists; request_id ties it to its
    // request and level gives its place in approvalSteps, level 1 being index 0.
    void step(const QVariantMap &values) { kivstest::insertRow(db(), QStringLiteral("approval_step"), values); }
    // A caller that does not care about the outcome may leave out err and status; the locals then
    // take their place, so the service gets a valid pointer either way. An answer that is not a
    // JSON object parses to an empty object.
    QJsonObject detail(const AuthUser &viewer, const char *groupId, QString *err = nullptr, int *status = nullptr) const
    {
        QString e;
        int s = 0;
        const KivsJsonBytes answer =
            KivsWorkspaceService(cfg, db()).workspaceDetail(viewer, {{"groupId", groupId}}, err ? err : &e, status ? status : &s);
        return QJsonDocument::fromJson(answer.json).object();
    }
    QJsonObject search(const AuthUser &viewer, const QJsonObject &body) const
    {
        QString err;
        int status = 0;
        const KivsJsonBytes answer = KivsWorkspaceService(cfg, db()).workspaceSrh(viewer, body, &err, &status);
        // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void.
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return QJsonDocument::fromJson(answer.json).object();
    }
};

TEST_F(WorkspaceRow, ShowsPeopleStepsAndRightsAsTheViewerMaySee)
{
    // Undefined stands for a key or index that is not there, which is different from null:
    // decidedAt of an open step is expected as null, while members/3 must not exist at all.
    const QJsonValue absent(QJsonValue::Undefined);
    struct Case {
        const char *group;
        AuthUser viewer;
        std::vector<std::pair<const char *, QJsonValue>> expect;
    };
    // Each path walks the answer by keys and array indexes, so members/1/userId is the user of the
    // second member. An index expected as absent right after the last entry, such as members/3
    // after three members, also pins the length of the list. The same group appears with different
    // viewers because actions and canCancelApproval depend on who asks: on G-active the owner gets
    // actions and the administrator none.
    const Case cases[] = {
        {"G-active",
         user(1, "alice"),
         {{"groupId", "G-active"}, {"corpId", "corp-a"}, {"ownerUserId", "1"}, {"status", "active"},
          {"createdAt", 30}, {"approvedAt", 32}, {"closedAt", 0},
          {"actions/0", "mod"}, {"actions/5", "resourceDelete"},
          // Current people: the owner's account and placement.
          {"ownerUsername", "alice"}, {"ownerDisplayText", "Alice (alice)"}, {"ownerDepartment", "Sales"},
          {"ownerTitle", "Lead"}, {"ownerOrganizationInfo/source", "snapshot"},
          {"ownerOrganizationInfo/status", "available"}, {"leaderOrganizationInfo/department", "Sales"},
          // The leader first, then active members before pending ones; a user without an account
          // shows as a historical member.
          {"members/0/userId", "1"}, {"members/0/memberRole", "leader"},
          {"members/1/userId", "9"}, {"members/1/displayText", "历史成员：9"},
          {"members/1/organizationInfo/source", "not_retained"}, {"members/1/status", "active"},
          {"members/2/userId", "2"}, {"members/2/displayText", "bob"}, {"members/2/department", ""},
          {"members/2/status", "pending"}, {"members/3", absent},
          // The latest request of any type, with decided and open steps.
          {"approvalRequestId", "R-A2"}, {"approvalRequest/approvalType", "group.member.add"},
          {"approvalRequest/requestId", "R-A2"}, {"approvalRequest/createdAt", 40}, {"canCancelApproval", false},
          {"approvalSteps/0/actorUserId", "1"}, {"approvalSteps/0/actorDisplayText", "Alice (alice)"},
          {"approvalSteps/0/actorOrganizationInfo/department", "Sales"},
          {"approvalSteps/0/decidedBy", "1"}, {"approvalSteps/0/decidedByDisplayText", "Alice at Sales"},
          {"approvalSteps/0/decidedByOrganizationInfo/title", "Lead"}, {"approvalSteps/0/decidedAt", 41},
          {"approvalSteps/0/comment", "ok"}, {"approvalSteps/0/actorCandidates", absent},
          {"approvalSteps/1/actorDisplayText", "企业管理员"}, {"approvalSteps/1/actorUserId", ""},
          {"approvalSteps/1/actorCandidates/0/actorUsername", "carol"},
          {"approvalSteps/1/actorCandidates/0/actorDisplayText", "Carol (carol)"},
          {"approvalSteps/1/actorCandidates/1", absent}, {"approvalSteps/1/decidedAt", QJsonValue()},
          {"approvalSteps/1/decidedBy", ""}, {"approvalSteps/1/decidedByDisplayText", ""},
          {"approvalSteps/1/actorOrganizationInfo/source", "not_retained"},
          {"approvalSteps/2", absent}, {"approvalRequest/steps/1/actorCandidates/0/actorUsername", "carol"}}},
        {"G-active", user(3, "carol", "admin"), {{"actions/0", absent}, {"canCancelApproval", false}}},
        {"G-pending",
         user(1, "alice"),
         {{"status", "pendingApproval"}, {"actions/0", absent},
          // Snapshots: a department kept as a number reads as text; a stored organisation object
          // is shown as it was stored.
          {"ownerUsername", "alice"}, {"ownerDisplayText", "Alice (alice)"}, {"ownerDepartment", "42"},
          {"ownerTitle", "Lead"}, {"ownerOrganizationInfo/department", "42"},
          {"ownerOrganizationInfo/source", "snapshot"}, {"leaderName", ""}, {"leaderDisplayText", "alice"},
          {"leaderDepartment", "Stored"}, {"leaderTitle", "Chief"}, {"leaderOrganizationInfo/note", 7},
          // Members in their rows' order: the leader has no snapshot, bob's comes from the
          // creation, dave's from the approved addition.
          {"members/0/userId", "1"}, {"members/0/displayText", "历史成员：1"},
          {"members/0/organizationInfo/source", "not_retained"}, {"members/0/memberRole", "leader"},
          {"members/1/userId", "2"}, {"members/1/displayText", "Bobby"}, {"members/1/department", "Field"},
          {"members/1/organizationInfo/department", "Field"},
          {"members/2/userId", "4"}, {"members/2/displayText", "Dave (dave)"}, {"members/2/department", "Ops"},
          {"members/2/title", "Analyst"}, {"members/2/organizationInfo/source", "snapshot"},
          {"members/2/memberRole", "member"}, {"members/2/status", "pending"},
          // Only the creation request counts for a group that is not active.
          {"approvalRequestId", "R-P"}, {"approvalRequest/approvalType", "group.create"},
          {"canCancelApproval", true},
          {"approvalSteps/0/actorDisplayText", "固定角色审批"},
          {"approvalSteps/0/actorCandidates/0/actorUsername", "dave"}, {"approvalSteps/0/actorCandidates/1", absent},
          {"approvalSteps/1/actorTitle", "Manager"}, {"approvalSteps/1/actorDisplayText", "Manager"},
          {"approvalSteps/1/actorOrganizationInfo/source", "snapshot"},
          {"approvalSteps/1/actorOrganizationInfo/title", "Manager"}, {"approvalSteps/1/actorCandidates", absent},
          {"approvalSteps/2/actorUserId", "4"}, {"approvalSteps/2/actorUsername", ""},
          {"approvalSteps/2/actorDisplayText", "历史审批人：dave"}, {"approvalSteps/2/actorCandidates", absent}}},
        {"G-pending", user(3, "carol", "admin"), {{"canCancelApproval", true}, {"actions/0", absent}}},
        {"G-closed",
         user(3, "carol", "admin"),
         {{"status", "closed"}, {"closedAt", 15}, {"ownerUserId", "2"}, {"ownerUsername", ""},
          {"ownerDisplayText", "历史成员：2"}, {"ownerOrganizationInfo/source", "not_retained"}, {"members/0", absent},
          {"approvalRequest", absent}, {"approvalRequestId", absent}, {"approvalSteps", absent},
          {"canCancelApproval", absent}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.group) + " seen by " + c.viewer.username.toStdString());
        QString err;
        int status = 0;
        const QJsonObject row = detail(c.viewer, c.group, &err, &status);
        // Without an answer every path below would fail as well, so the test ends here with the
        // service's own error.
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        for (const auto &[path, want] : c.expect)
            EXPECT_EQ(jsonShown(jsonAt(row, QLatin1String(path))), jsonShown(want)) << path;
    }
}

// The three groups were created at 30, 20 and 10, so newest first gives G-active, G-pending,
// G-closed.
TEST_F(WorkspaceRow, SearchPagesHoldTheDetailRowsNewestFirst)
{
    struct Case {
        const char *name;
        AuthUser viewer;
        QJsonObject body;
        int total, pageCnt;
        QStringList groups;
    };
    // pageIdx counts from zero: with two rows a page, page 1 skips two of the three groups and
    // leaves G-closed, and three groups make two pages. A page past the end has no rows but keeps
    // total and pageCnt, while an empty result has zero pages. The keyword "pend" occurs in the id
    // and name of G-pending and in neither of the other two.
    const Case cases[] = {
        {"an administrator sees every group", user(3, "carol", "admin"), {}, 3, 1,
         {"G-active", "G-pending", "G-closed"}},
        {"the second page of two rows", user(3, "carol", "admin"), {{"pageRow", 2}, {"pageIdx", 1}}, 3, 2,
         {"G-closed"}},
        {"a page past the end", user(3, "carol", "admin"), {{"pageRow", 2}, {"pageIdx", 5}}, 3, 2, {}},
        {"an owner sees the groups they own", user(1, "alice"), {}, 2, 1, {"G-active", "G-pending"}},
        {"a pending member sees no group", user(4, "dave"), {}, 0, 0, {}},
        {"a keyword", user(3, "carol", "admin"), {{"kw", "pend"}}, 1, 1, {"G-pending"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject page = search(c.viewer, c.body);
        // The fallback of -1 keeps a missing or non-numeric field apart from a real 0, which is
        // what dave's case expects.
        EXPECT_EQ(page.value("total").toInt(-1), c.total);
        EXPECT_EQ(page.value("pageCnt").toInt(-1), c.pageCnt);
        const QJsonArray rows = page.value("rows").toArray();
        QStringList groups;
        for (const QJsonValue &r : rows)
            groups << r.toObject().value("groupId").toString();
        // Compares the lists in order, so the right groups in the wrong sequence fail too.
        EXPECT_EQ(groups, c.groups);
        // The detail is asked for with the same viewer, since the rights in a row change with the
        // viewer. The text behind qPrintable lives until the end of the full expression, which
        // covers the call; keeping its pointer in a variable would leave it dangling.
        for (const QJsonValue &r : rows)
            EXPECT_EQ(r.toObject(), detail(c.viewer, qPrintable(r.toObject().value("groupId").toString())));
    }
}

} // namespace
