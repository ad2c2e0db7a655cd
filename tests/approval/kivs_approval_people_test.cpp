// People of an approval: display texts, user references, approval-capable users, snapshots,
// leaders and titles, candidate lists, and who may decide a step.
#include "kivs_approval_people_fixture.h"

namespace {

using namespace kivsapproval;
using kivsapprovaltest::OrgDb;

// Checks how people are named, found and authorised in an approval. The first test needs no
// database; the others run on the OrgDb organisation and change it with SQL or the fixture helpers
// before asking again. Lookups are tried with blank, padded, foreign-tenant and inactive input,
// and failures are checked by error code and often by HTTP-style status. The last test moves from
// finding people to deciding: it runs callers against step types through KivsApprovalAccess.
TEST(ApprovalPeopleTexts, DisplayTextsAndUserIds)
{
    EXPECT_EQ(userDisplayText(7, QString(), QString()), QStringLiteral("7"));
    // After trimming, a display name equal to the user name is shown once, not as "ann (ann)". The
    // id is used when both names are blank, as in the line above.
    EXPECT_EQ(userDisplayText(7, QStringLiteral(" ann "), QStringLiteral("ann")), QStringLiteral("ann"));
    EXPECT_EQ(userDisplayText(7, QStringLiteral("ann"), QStringLiteral(" Ann Lee ")), QStringLiteral("Ann Lee (ann)"));
    EXPECT_EQ(userDisplayText(7, QString(), QStringLiteral("Ann")), QStringLiteral("Ann"));
    EXPECT_EQ(userDisplayText(7, QStringLiteral("ann"), QStringLiteral("  ")), QStringLiteral("ann"));
    EXPECT_EQ(approvalTitleDisplayText(QStringLiteral(" 部长 ")), QStringLiteral("审批层级：部长"));

    struct Case {
        QJsonValue value;
        qint64 id;
    };
    // A string must be a number as a whole, so "12a" gives 0 rather than 12. A JSON number loses
    // its fraction: 12.9 becomes 12, not 13. Booleans, null and arrays give 0.
    for (const Case &c : {Case{QJsonValue(QStringLiteral("12")), 12}, Case{QJsonValue(QStringLiteral("12a")), 0},
                          Case{QJsonValue(12.9), 12}, Case{QJsonValue(true), 0}, Case{QJsonValue(), 0},
                          Case{QJsonValue(QJsonArray{1}), 0}})
        EXPECT_EQ(jsonUserId(c.value), c.id);
    EXPECT_TRUE(configuredActorIsDepartmentLeader(QStringLiteral("approval_level_title")));
    EXPECT_FALSE(configuredActorIsDepartmentLeader(QStringLiteral("user")));
}

class ApprovalPeople : public OrgDb {};

TEST_F(ApprovalPeople, UserReferencesAndApprovalCapableUsers)
{
    EXPECT_EQ(userIdByRef(db(), tenant, QStringLiteral(" aud ")), id("aud"));
    // A numeric reference is matched by value, so leading zeros do not matter: if the id were 4,
    // "004" would find it.
    EXPECT_EQ(userIdByRef(db(), tenant, QStringLiteral("00") + QString::number(id("aud"))), id("aud"));
    EXPECT_EQ(userIdByRef(db(), tenant, QStringLiteral("  ")), 0);
    // The name exists, but under another tenant id it must not be found.
    EXPECT_EQ(userIdByRef(db(), tenant + 1, QStringLiteral("aud")), 0);
    // Status 1 disables the account, and the name that belongs to it then resolves to 0.
    exec(QStringLiteral("UPDATE app_user SET status=1 WHERE username='plain'"));
    EXPECT_EQ(userIdByRef(db(), tenant, QStringLiteral("plain")), 0);

    ApprovalActorIdentity who;
    QString err;
    int status = 200;
    ASSERT_TRUE(approvalCapableUserRef(db(), tenant, QStringLiteral("team"), &who, &err, &status));
    EXPECT_EQ(who.userId, id("team"));
    // The identity carries the department's name, not its code or department_id, and the title
    // from the user's placement.
    EXPECT_EQ(who.department, QStringLiteral("一组"));
    EXPECT_EQ(who.title, QStringLiteral("组长"));
    EXPECT_EQ(who.displayText, QStringLiteral("TEAM (team)"));

    struct Refusal {
        const char *reference;
        const char *err;
    };
    // boss exists and is an administrator but holds no auditor role, so being an administrator
    // does not make a user approval-capable. " team" fails because this lookup does not trim,
    // unlike userIdByRef above, which accepts " aud ".
    for (const Refusal &r : {Refusal{"boss", "approval_invalid_approver"}, Refusal{" team", "approval_invalid_approver"},
                             Refusal{"nobody", "approval_invalid_approver"}}) {
        EXPECT_FALSE(approvalCapableUserRef(db(), tenant, QLatin1String(r.reference), &who, &err, &status)) << r.reference;
        EXPECT_EQ(err, QLatin1String(r.err)) << r.reference;
        EXPECT_EQ(status, 400);
    }
    // One auditor's user name is another auditor's id.
    addUser(QString::number(id("aud")), QStringLiteral("user"), true);
    // The same text now matches two auditors, one by id and one by user name. The lookup refuses
    // instead of picking one, since a silent choice could send the approval to the wrong person.
    EXPECT_FALSE(approvalCapableUserRef(db(), tenant, QString::number(id("aud")), &who, &err, &status));
    EXPECT_EQ(err, QStringLiteral("approval_ambiguous_approver"));
}

TEST_F(ApprovalPeople, SnapshotsLeadersAndTitles)
{
    ApprovalActorIdentity who;
    QString err;
    int status = 200;
    // Blanks the stored name so that the trimmed fallback has to be used. The change goes straight
    // to the database, so id("aud") still works: `users` keeps the old name.
    exec(QStringLiteral("UPDATE app_user SET status=1, username='  ' WHERE username='aud'"));
    place(QStringLiteral("aud"), QStringLiteral("DEV"), QStringLiteral("助理"));
    ASSERT_TRUE(approvalUserSnapshotById(db(), tenant, id("aud"), QStringLiteral(" fallback "), &who, &err, &status));
    EXPECT_EQ(who.username, QStringLiteral("fallback")) << "a disabled account still has its snapshot";
    EXPECT_EQ(who.department, QStringLiteral("研发部"));
    EXPECT_EQ(who.title, QStringLiteral("助理"));
    EXPECT_FALSE(approvalUserSnapshotById(db(), tenant + 1, id("aud"), QString(), &who, &err, &status));
    EXPECT_EQ(err, QStringLiteral("approval_user_snapshot_not_found"));
    EXPECT_EQ(status, 409);

    QString leader;
    // Status 9 replaces the 0 of the existing placement. The lookup goes from the requester to the
    // department TEAM and from there to its leader.
    place(QStringLiteral("req"), QStringLiteral("TEAM"), QStringLiteral("工程师"), 9);
    ASSERT_TRUE(departmentLeaderForRequester(db(), tenant, id("req"), &leader, &err, &status));
    EXPECT_EQ(leader, QStringLiteral("team")) << "an inactive placement still names the department";
    // plain was never placed in a department, so there is no leader to find.
    EXPECT_FALSE(departmentLeaderForRequester(db(), tenant, id("plain"), &leader, &err, &status));
    EXPECT_EQ(err, QStringLiteral("approval_department_leader_missing"));

    // A title counts only if a department leader holds it. The two failures differ: a blank title
    // is bad input (400), while a title no leader holds conflicts with the current organisation
    // (409).
    EXPECT_TRUE(approvalLevelTitleExists(db(), tenant, QStringLiteral(" 部长 "), &err, &status));
    EXPECT_FALSE(approvalLevelTitleExists(db(), tenant, QStringLiteral(" "), &err, &status));
    EXPECT_EQ(err, QStringLiteral("bad_approval_policy_level"));
    EXPECT_EQ(status, 400);
    EXPECT_FALSE(approvalLevelTitleExists(db(), tenant, QStringLiteral("工程师"), &err, &status))
        << "req holds the title but leads nothing";
    EXPECT_EQ(err, QStringLiteral("approval_level_title_missing"));
    EXPECT_EQ(status, 409);

    // Both conditions must hold for the same user: team leads a department and has this title, but
    // 部长 is dev's title. User id 0 is refused too.
    EXPECT_TRUE(departmentLeaderForApprovalTitle(db(), tenant, id("team"), QStringLiteral("组长")));
    EXPECT_FALSE(departmentLeaderForApprovalTitle(db(), tenant, id("team"), QStringLiteral("部长")));
    EXPECT_FALSE(departmentLeaderForApprovalTitle(db(), tenant, 0, QStringLiteral("组长")));

    QString leaderOf;
    // Takes the department_id, with its "dept_" prefix, and returns the leader's user name rather
    // than an id.
    EXPECT_TRUE(departmentLeaderForConfiguredDepartment(db(), tenant, QStringLiteral("dept_HQ"), &leaderOf, &err, &status));
    EXPECT_EQ(leaderOf, QStringLiteral("hq"));
    EXPECT_FALSE(departmentLeaderForConfiguredDepartment(db(), tenant, QStringLiteral(" HQ"), &leaderOf, &err, &status))
        << "compared as passed";
}

TEST_F(ApprovalPeople, CandidateListsAndRoleTexts)
{
    EXPECT_EQ(approvalRoleDisplayText(db(), QStringLiteral("admin"), QString()), QStringLiteral("企业管理员"));
    EXPECT_EQ(approvalRoleDisplayText(db(), QStringLiteral("role"), QStringLiteral(" auditor ")),
              QStringLiteral("固定角色：审批员"));
    // Turning the role off leaves the user_role rows in place, yet the text drops the role's name
    // and bound users stop counting as holders.
    exec(QStringLiteral("UPDATE role SET status=1 WHERE role_key='auditor'"));
    EXPECT_EQ(approvalRoleDisplayText(db(), QStringLiteral("role"), QStringLiteral("auditor")),
              QStringLiteral("固定角色审批"));
    EXPECT_EQ(approvalRoleDisplayText(db(), QStringLiteral("user"), QStringLiteral(" x ")), QStringLiteral("x"));
    EXPECT_FALSE(userHasBoundRole(db(), id("aud"), QStringLiteral("auditor"))) << "the role is inactive";
    // The role must be active again before the candidate lists below, which expect its holders.
    exec(QStringLiteral("UPDATE role SET status=0 WHERE role_key='auditor'"));
    EXPECT_TRUE(userHasBoundRole(db(), id("aud"), QStringLiteral(" auditor ")));
    EXPECT_FALSE(userHasBoundRole(db(), id("aud"), QStringLiteral(" ")));

    // Keeps the order of the candidates, so the comparisons below check sorting as well as
    // membership.
    const auto names = [](const QJsonArray &candidates) {
        QStringList out;
        for (const QJsonValue &c : candidates)
            out << c.toObject().value("actorUsername").toString();
        return out;
    };
    EXPECT_EQ(names(approvalRoleCandidates(db(), tenant, QStringLiteral("admin"), QString())), QStringList{"boss"});
    // The names come out alphabetically although SetUp added hq first. boss and plain are absent
    // because they have no auditor binding.
    EXPECT_EQ(names(approvalRoleCandidates(db(), tenant, QStringLiteral("role"), QStringLiteral("auditor"))),
              (QStringList{"aud", "dev", "hq", "lonely", "req", "team"}));
    // A user step names one person, so it has no role candidates, even though aud is an existing
    // auditor. Tenant 0 gives an empty list as well.
    EXPECT_TRUE(approvalRoleCandidates(db(), tenant, QStringLiteral("user"), QStringLiteral("aud")).isEmpty());
    EXPECT_TRUE(approvalRoleCandidates(db(), 0, QStringLiteral("admin"), QString()).isEmpty());
    // Index 5 is team, the last of the six names checked above; another auditor sorting before it
    // would shift this. Ids are written as JSON strings, not numbers.
    const QJsonObject team = approvalRoleCandidates(db(), tenant, QStringLiteral("role"), QStringLiteral("auditor"))
                                 .at(5)
                                 .toObject();
    EXPECT_EQ(team, (QJsonObject{{"actorUserId", QString::number(id("team"))}, {"actorUsername", "team"},
                                 {"actorName", "TEAM"}, {"actorDepartment", "一组"}, {"actorTitle", "组长"},
                                 {"actorDisplayText", "TEAM (team)"}}));

    // One transaction spares a commit for each of the 205 inserts.
    exec(QStringLiteral("BEGIN"));
    for (int i = 0; i < 205; ++i)
        addUser(QStringLiteral("u%1").arg(i, 3, 10, QLatin1Char('0')), QStringLiteral("user"), false);
    exec(QStringLiteral("COMMIT"));
    // The list is capped at 200. The 205 new accounts, u000 to u204, join seven from SetUp with
    // the role "user", so 212 match. They have no user_role row, so the app_user role alone is
    // enough here.
    EXPECT_EQ(approvalRoleCandidates(db(), tenant, QStringLiteral("role"), QStringLiteral("user")).size(), 200);
    // This list is not in name order: team, whose department has sort order 3, comes before
    // lonely, whose department has 4.
    EXPECT_EQ(names(approvalLevelTitleCandidates(db(), tenant, QStringLiteral("组长"))), (QStringList{"team", "lonely"}));
    EXPECT_TRUE(approvalLevelTitleCandidates(db(), tenant, QStringLiteral(" ")).isEmpty());
}

TEST_F(ApprovalPeople, WhoMayDecideAStep)
{
    const KivsApprovalAccess svc(cfg, db());
    const qint64 requester = id("req");
    struct Case {
        const char *name;
        const char *caller;
        const char *type;
        const char *ref;
        const char *stepUser; // user name of the step's user id, or null for 0
        bool allowed;
    };
    // Pairs of rows change one condition at a time. On a user step the step's user id decides, not
    // the reference: aud is refused when the id is 0 although the reference says "aud". A title
    // step accepts a leader from outside the requester's chain, as lonely of SOLO shows. The
    // requester is refused even when the role or user id would match.
    const Case cases[] = {
        {"administrator on an admin role step without a bound role", "boss", "role", "admin", nullptr, true},
        {"bound auditor on an auditor role step", "aud", "role", "auditor", nullptr, true},
        {"plain user on an auditor role step", "plain", "role", "auditor", nullptr, false},
        {"the requester holding the role", "req", "role", "auditor", nullptr, false},
        {"the step's own user", "aud", "user", "aud", "aud", true},
        {"someone else on a user step", "dev", "user", "aud", "aud", false},
        {"a user step without user id", "aud", "user", "aud", nullptr, false},
        {"the requester named on a user step", "req", "user", "req", "req", false},
        {"administrator on an admin step", "boss", "admin", "admin", nullptr, true},
        {"plain user on an admin step", "plain", "admin", "admin", nullptr, false},
        {"any leader holding the title", "lonely", "approval_level_title", "组长", nullptr, true},
        {"a leader without the title", "dev", "approval_level_title", "组长", nullptr, false},
        {"unknown type", "boss", "department_leader", "", nullptr, false},
    };
    for (const Case &c : cases) {
        // A null stepUser becomes 0, meaning that the step names no particular user.
        const qint64 stepUser = c.stepUser ? id(QLatin1String(c.stepUser)) : 0;
        // The reference goes through fromUtf8 because some rows hold Chinese titles, which a
        // Latin-1 conversion would garble; the other columns are plain ASCII.
        EXPECT_EQ(svc.canActStep(userOf(QLatin1String(c.caller)), QLatin1String(c.type), QString::fromUtf8(c.ref),
                                 stepUser, requester),
                  c.allowed)
            << c.name;
    }
    // The requester is left out whatever the step: an administrator deciding their own request.
    EXPECT_FALSE(svc.canActStep(userOf("boss"), "admin", "admin", 0, id("boss")));

    QString err;
    int status = 200;
    EXPECT_TRUE(svc.requireAdmin(userOf("boss"), "corp-a", tenant, &err, &status)) << err.toStdString();
    EXPECT_FALSE(svc.requireAdmin(userOf("plain"), "corp-a", tenant, &err, &status));
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);
    // The caller belongs to `tenant`, so a different tenant id is refused. The code is
    // missing_tenant_id even though an id was passed.
    EXPECT_FALSE(svc.requireAdmin(userOf("boss"), "corp-a", tenant + 1, &err, &status));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));
    // A foreign corp id is refused with its own code, separate from the permission_denied that a
    // non-administrator gets.
    EXPECT_FALSE(svc.requireAdmin(userOf("boss"), "corp-b", tenant, &err, &status));
    EXPECT_EQ(err, QStringLiteral("forbidden"));
}

} // namespace
