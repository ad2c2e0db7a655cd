// Approver resolution: the levels of a workflow turned into people of the tenant (roles, named
// users, department leaders, title holders up the requester's department chain), the requester
// left out of every level, and the department chain bounded against cycles.
#include "kivs_approval_people_fixture.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <functional>

namespace {

using namespace kivsapproval;
using kivsapprovaltest::OrgDb;

// The members are public because the table's lambdas reach them through a plain ApprovalResolution
// pointer. A TEST_F body is a class derived from this one, and C++ does not let a derived class
// use protected members through a pointer to its base.
class ApprovalResolution : public OrgDb {
public:
    // "user:team", "role:auditor", "missing:department_leader", "initiator_candidate:"; a merged
    // level ends in "*".
    static QString summary(const QJsonArray &levels)
    {
        // One short string stands for a whole level list, so a table row can pin type, person,
        // order and merging in a single comparison. Titles, departments and ids are not part of
        // it; the snapshot test further down looks at those.
        QStringList parts;
        for (const QJsonValue &v : levels) {
            const QJsonObject l = v.toObject();
            const QString type = l.value("actorType").toString();
            // The status is tested before the type because a missing level still carries its
            // configured type. Such a level shows that type as its value and drops its reference,
            // so a failed department_leader level reads "missing:department_leader".
            QString part = l.value("resolutionStatus").toString() == QLatin1String("missing")
                ? QStringLiteral("missing:") + type
                : type + QLatin1Char(':') + l.value("actorRef").toString();
            // The star goes on after the reference, so a merged level of team reads "user:team*"
            // and differs from the same person found once, "user:team".
            if (l.value("dedupedApprovalActor").toBool())
                part += QLatin1Char('*');
            parts << part;
        }
        // An empty list gives an empty string. The table relies on this: an expected "" means
        // success with no levels left, whereas a null expectation means a refusal.
        return parts.join(QLatin1Char(','));
    }

    // A level list in JSON; "#name" inside it stands for that user's id.
    QJsonArray levelsOf(const char *json) const
    {
        QString text = QString::fromUtf8(json);
        // The closing quote belongs to the searched text, so a name that is only the beginning of
        // a longer one does not match inside it. It is put back after the number, and with id 12
        // for aud the text "#aud" becomes "12", still a JSON string and not a number.
        for (auto it = users.cbegin(); it != users.cend(); ++it)
            text.replace(QStringLiteral("#") + it.key() + QLatin1Char('"'), QString::number(it.value()) + QLatin1Char('"'));
        // Text that does not parse yields an empty array here, with no error. A typing slip in a
        // row's JSON would therefore look like the "no levels" case and be refused as
        // bad_approval_policy_level.
        return QJsonDocument::fromJson(text.toUtf8()).array();
    }

    // Cycles of parent codes in data written by other means: C1 <-> C2 (leaders cyc1 "t1" and
    // cyc2 "t2", req placed in C1) and C3 whose parent is itself (led by loop).
    void addCycles()
    {
        addUser(QStringLiteral("cyc1"), QStringLiteral("user"), true);
        addUser(QStringLiteral("cyc2"), QStringLiteral("user"), true);
        addUser(QStringLiteral("loop"), QStringLiteral("user"), true);
        // C1 names C2 as its parent before C2 exists, and the loop closes with the next call. C3
        // needs just one row, since its parent code is its own code.
        addDepartment(QStringLiteral("C1"), QStringLiteral("C2"), QStringLiteral("环一"), QStringLiteral("cyc1"));
        addDepartment(QStringLiteral("C2"), QStringLiteral("C1"), QStringLiteral("环二"), QStringLiteral("cyc2"));
        addDepartment(QStringLiteral("C3"), QStringLiteral("C3"), QStringLiteral("自环"), QStringLiteral("loop"));
        // Each leader gets a title of their own, so a title search shows how far the walk came: t1
        // is met in the first department and t2 only after one step up.
        place(QStringLiteral("cyc1"), QStringLiteral("C1"), QStringLiteral("t1"));
        place(QStringLiteral("cyc2"), QStringLiteral("C2"), QStringLiteral("t2"));
        place(QStringLiteral("loop"), QStringLiteral("C3"), QStringLiteral("t3"));
        // This moves req out of the ordinary tree, so their chain starts inside the loop: C1, then
        // C2, then C1 again, where the walk has to end. A search for t2 gives cyc1 and cyc2 once
        // each.
        place(QStringLiteral("req"), QStringLiteral("C1"), QStringLiteral("工程师"));
    }
};

// Each row is one call of the resolver on the fixture's organisation, with the row's own changes
// undone afterwards. A row therefore cannot lean on what an earlier row set up, and rows can be
// added or reordered freely.
TEST_F(ApprovalResolution, LevelsResolveToPeople)
{
    struct Case {
        const char *name;
        const char *requester;
        const char *levels;
        QJsonObject payload;
        // Preview turns several refusals into placeholder levels, but not all of them. A chain
        // leader who lacks the auditor role is refused in preview too, which is why that row sets
        // this flag and still expects an error.
        bool preview;
        // The fixture is handed in as an argument, so the lambdas capture nothing and the table
        // can be built before any setup has run.
        std::function<void(ApprovalResolution *)> setup;
        const char *resolved; // null: refused
        const char *err;
        // Read for refusals only. Rows that succeed carry 0 here as filler, because the loop
        // checks a fixed 200 for them.
        int status;
    };
    // An empty std::function converts to false, which the loop uses to skip the setup step for
    // rows that change no data.
    const auto none = std::function<void(ApprovalResolution *)>();
    // The title rows follow one chain: req sits under team (组长), above them dev (部长), above them
    // hq (总经理). Asking for 部长 collects each leader up to the first holder, so team and dev. When
    // team is the requester they are left out and dev alone remains; when team asks for 组长 the
    // chain ends at team, nobody is left, and the call still succeeds with an empty list.
    const Case cases[] = {
        // Roles stay role levels.
        {"role level", "req", R"([{"actorType":"role","actorRef":"auditor"}])", {}, false, none, "role:auditor", nullptr, 0},
        {"no type and no reference: the administrators", "req", R"([{}])", {}, false, none, "role:admin", nullptr, 0},
        {"role without reference from the requester", "req", R"([{"actorType":"initiator_candidate"}])",
         {{"approvalLevels", QJsonArray{QJsonObject{{"actorType", "role"}}}}}, false, none, nullptr,
         "bad_approval_policy_level", 400},
        {"unknown actor type", "req", R"([{"actorType":"boss","actorRef":"x"}])", {}, false, none, nullptr,
         "bad_approval_policy_level", 400},
        {"no levels", "req", "[]", {}, false, none, nullptr, "bad_approval_policy_level", 400},
        {"only the first three levels", "req",
         R"([{"actorRef":"a"},{"actorRef":"b"},{"actorRef":"c"},{"actorRef":"d"}])", {}, false, none,
         "role:a,role:b,role:c", nullptr, 0},
        {"a role only the requester holds", "req", R"([{"actorType":"role","actorRef":"solo"}])", {}, false,
         [](ApprovalResolution *t) {
             // The new role has req as its single holder, so once the requester is left out nobody
             // can decide the level. The id that insertRow returns is what the membership row
             // below needs.
             const qint64 role = kivstest::insertRow(t->db(), "role",
                                                     {{"role_key", "solo"}, {"name", "Solo"}, {"scope", "tenant"},
                                                      {"corp_id", "corp-a"}, {"tenant_id", t->tenant},
                                                      {"created_at", 1}, {"updated_at", 1}});
             t->exec("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)", {t->id("req"), role});
         },
         nullptr, "approval_approver_unavailable", 409},
        {"a role only the requester holds, preview", "req", R"([{"actorType":"role","actorRef":"solo"}])", {}, true,
         [](ApprovalResolution *t) {
             // The same data as in the row before, with preview on: the role level comes back as
             // "role:solo", although no one except the requester holds the role.
             const qint64 role = kivstest::insertRow(t->db(), "role",
                                                     {{"role_key", "solo"}, {"name", "Solo"}, {"scope", "tenant"},
                                                      {"corp_id", "corp-a"}, {"tenant_id", t->tenant},
                                                      {"created_at", 1}, {"updated_at", 1}});
             t->exec("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)", {t->id("req"), role});
         },
         "role:solo", nullptr, 0},
        {"the administrators when the requester is the only one", "boss", R"([{"actorType":"admin","actorRef":"admin"}])",
         {}, false, none, nullptr, "approval_approver_unavailable", 409},
        {"the administrators, requested by someone else", "req", R"([{"actorType":"admin","actorRef":"admin"}])", {},
         false, none, "admin:admin", nullptr, 0},

        // Named users.
        {"named auditor", "req", R"([{"actorType":"user","actorRef":"aud"}])", {}, false, none, "user:aud", nullptr, 0},
        {"named by id", "req", R"([{"actorType":"user","actorRef":"#aud"}])", {}, false, none, "user:aud", nullptr, 0},
        {"named user without the auditor role", "req", R"([{"actorType":"user","actorRef":"plain"}])", {}, false, none,
         nullptr, "approval_invalid_approver", 400},
        {"a user level without reference looks up admin", "req", R"([{"actorType":"user"}])", {}, false, none, nullptr,
         "approval_invalid_approver", 400},
        {"named user is the requester", "req", R"([{"actorType":"user","actorRef":"req"}])", {}, false, none, nullptr,
         "approval_approver_unavailable", 409},
        {"requester names an approver", "req", R"([{"actorType":"initiator_candidate"}])",
         {{"approverUsername", "aud"}}, false, none, "user:aud", nullptr, 0},
        {"requester names themselves", "req", R"([{"actorType":"initiator_candidate"}])", {{"approverUsername", "req"}},
         false, none, nullptr, "approval_approver_unavailable", 409},
        {"requester names nobody, preview", "req", R"([{"actorType":"initiator_candidate"}])", {}, true, none,
         "initiator_candidate:", nullptr, 0},
        // A level the policy update checked stores the person's user name and id: the name is looked
        // up as a name, never taken for another auditor's id.
        {"stored person whose user name is another auditor's id", "req",
         R"([{"actorType":"user","actorRef":"#aud","actorUserId":"#team"}])", {}, false,
         [](ApprovalResolution *t) {
             // After this, aud's id as text is also team's user name. With id 12 for aud, a lookup
             // by name finds team and shows "user:12", while a lookup by id would find aud and
             // show "user:aud", so the expected text tells the two apart.
             t->exec("UPDATE app_user SET username=? WHERE id=?", {QString::number(t->id("aud")), t->id("team")});
         },
         "user:#aud", nullptr, 0},
        {"stored person no longer an auditor", "req", R"([{"actorType":"user","actorRef":"#aud","actorUserId":"#team"}])",
         {}, false,
         [](ApprovalResolution *t) {
             t->exec("UPDATE app_user SET username=? WHERE id=?", {QString::number(t->id("aud")), t->id("team")});
             // Team is still the person the name finds but may no longer approve. The refusal
             // shows that the resolver does not move on to aud, an auditor whose id happens to
             // match the same text.
             t->exec("DELETE FROM user_role WHERE user_id=?", {t->id("team")});
         },
         nullptr, "approval_invalid_approver", 400},
        {"requester names an approver the policy names too", "req",
         R"([{"actorType":"user","actorRef":"aud"},{"actorType":"initiator_candidate"}])", {{"approverUsername", "aud"}},
         false, none, nullptr, "approval_duplicate_approver", 400},

        // Department leaders.
        {"leader of the requester's department", "req", R"([{"actorType":"department_leader"}])", {}, false, none,
         "user:team", nullptr, 0},
        // A leader whose user name is another auditor's id is still the leader.
        {"leader named with another auditor's id", "req", R"([{"actorType":"department_leader"}])", {}, false,
         [](ApprovalResolution *t) {
             // The leader's user name now reads like aud's id. The department still leads to team,
             // so the expected reference is team's new user name, and a result of "user:aud" would
             // mean the name had been read as an id.
             t->exec("UPDATE app_user SET username=? WHERE id=?", {QString::number(t->id("aud")), t->id("team")});
         },
         "user:#aud", nullptr, 0},
        {"leader named with another auditor's id, not an auditor", "req", R"([{"actorType":"department_leader"}])", {},
         false,
         [](ApprovalResolution *t) {
             t->exec("UPDATE app_user SET username=? WHERE id=?", {QString::number(t->id("aud")), t->id("team")});
             // With the role gone the leader found is unfit, and the level is refused. Going on to
             // the auditor whose id equals the leader's user name would give a level to someone
             // who does not lead the department.
             t->exec("DELETE FROM user_role WHERE user_id=?", {t->id("team")});
         },
         nullptr, "approval_invalid_approver", 400},
        {"requester leads their department: the next leader up", "team", R"([{"actorType":"department_leader"}])", {},
         false, none, "user:dev", nullptr, 0},
        {"requester leads the top department", "lonely", R"([{"actorType":"department_leader"}])", {}, false, none,
         nullptr, "approval_approver_unavailable", 409},
        {"requester leads the top department, preview", "lonely", R"([{"actorType":"department_leader"}])", {}, true,
         none, "missing:department_leader", nullptr, 0},
        {"requester without department", "plain", R"([{"actorType":"department_leader"}])", {}, false, none, nullptr,
         "approval_department_leader_missing", 409},
        {"requester without department, preview", "plain", R"([{"actorType":"department_leader"}])", {}, true, none,
         "missing:department_leader", nullptr, 0},
        {"requester's placement inactive, department active", "req", R"([{"actorType":"department_leader"}])", {}, false,
         [](ApprovalResolution *t) { t->place("req", "TEAM", "工程师", 9); }, "user:team", nullptr, 0},
        {"leader without the auditor role", "req", R"([{"actorType":"department_leader"}])", {}, false,
         [](ApprovalResolution *t) { t->exec("DELETE FROM user_role WHERE user_id=?", {t->id("team")}); }, nullptr,
         "approval_invalid_approver", 400},
        {"specified department by code", "req", R"([{"actorType":"specified_department_leader","actorRef":"DEV"}])", {},
         false, none, "user:dev", nullptr, 0},
        {"specified department by internal id", "req",
         R"([{"actorType":"specified_department_leader","actorRef":"dept_DEV"}])", {}, false, none, "user:dev", nullptr, 0},
        {"specified department unknown", "req", R"([{"actorType":"specified_department_leader","actorRef":"NOPE"}])", {},
         false, none, nullptr, "approval_department_leader_missing", 409},
        {"specified department unknown, preview", "req",
         R"([{"actorType":"specified_department_leader","actorRef":"NOPE"}])", {}, true, none,
         "missing:specified_department_leader", nullptr, 0},
        {"specified reference is one code and another id", "req",
         R"([{"actorType":"specified_department_leader","actorRef":"dept_TEAM"}])", {}, false,
         [](ApprovalResolution *t) { t->addDepartment("dept_TEAM", "", "同名", "aud"); }, nullptr,
         "approval_department_leader_ambiguous", 409},
        {"specified department led by the requester: its parent's leader", "dev",
         R"([{"actorType":"specified_department_leader","actorRef":"DEV"}])", {}, false, none, "user:hq", nullptr, 0},

        // Titles up the requester's chain.
        {"title two levels up", "req", R"([{"actorType":"approval_level_title","actorRef":"部长"}])", {}, false, none,
         "user:team,user:dev", nullptr, 0},
        {"title at the top", "req", R"([{"actorType":"approval_level_title","actorRef":" 总经理 "}])", {}, false, none,
         "user:team,user:dev,user:hq", nullptr, 0},
        {"requester leads their department: left out of the chain", "team",
         R"([{"actorType":"approval_level_title","actorRef":"部长"}])", {}, false, none, "user:dev", nullptr, 0},
        {"requester leads and holds the title: the level is skipped", "team",
         R"([{"actorType":"approval_level_title","actorRef":"组长"}])", {}, false, none, "", nullptr, 0},
        {"requester leads, nobody holds the title: skipped", "team",
         R"([{"actorType":"approval_level_title","actorRef":"CEO"}])", {}, false, none, "", nullptr, 0},
        {"nobody on the chain holds the title", "req", R"([{"actorType":"approval_level_title","actorRef":"CEO"}])", {},
         false, none, nullptr, "approval_level_title_missing", 409},
        {"nobody on the chain holds the title, preview", "req",
         R"([{"actorType":"approval_level_title","actorRef":"CEO"}])", {}, true, none, "missing:approval_level_title",
         nullptr, 0},
        {"a leader on the chain without the auditor role", "req",
         R"([{"actorType":"approval_level_title","actorRef":"部长"}])", {}, true,
         [](ApprovalResolution *t) { t->exec("DELETE FROM user_role WHERE user_id=?", {t->id("dev")}); }, nullptr,
         "approval_department_leader_missing", 409},
        {"a chain leader placed elsewhere adds no level", "req",
         R"([{"actorType":"approval_level_title","actorRef":"总经理"}])", {}, false,
         [](ApprovalResolution *t) { t->place("dev", "HQ", "部长"); }, "user:team,user:hq", nullptr, 0},
        {"an inactive department ends the chain", "req", R"([{"actorType":"approval_level_title","actorRef":"总经理"}])",
         {}, false, [](ApprovalResolution *t) { t->exec("UPDATE org_department SET status=9 WHERE dept_code='DEV'"); },
         nullptr, "approval_level_title_missing", 409},

        // One person in several levels.
        {"configured twice: merged into the leader level", "req",
         R"([{"actorType":"user","actorRef":"team"},{"actorType":"department_leader"}])", {}, false, none, "user:team*",
         nullptr, 0},
        {"a title chain and a named user overlapping", "req",
         R"([{"actorType":"approval_level_title","actorRef":"部长"},{"actorType":"user","actorRef":"dev"}])", {}, false,
         none, "user:team,user:dev*", nullptr, 0},

        // Cycles of parent codes: the walk stops at a department already on the chain.
        {"cycle: title above", "req", R"([{"actorType":"approval_level_title","actorRef":"t2"}])", {}, false,
         [](ApprovalResolution *t) { t->addCycles(); }, "user:cyc1,user:cyc2", nullptr, 0},
        {"cycle: title nobody holds", "req", R"([{"actorType":"approval_level_title","actorRef":"none"}])", {}, false,
         [](ApprovalResolution *t) { t->addCycles(); }, nullptr, "approval_level_title_missing", 409},
        {"cycle: requester leads, next leader round the cycle", "cyc1", R"([{"actorType":"department_leader"}])", {},
         false, [](ApprovalResolution *t) { t->addCycles(); }, "user:cyc2", nullptr, 0},
        {"self-parented department led by the requester", "loop", R"([{"actorType":"department_leader"}])", {}, false,
         [](ApprovalResolution *t) { t->addCycles(); }, nullptr, "approval_approver_unavailable", 409},
    };
    for (const Case &c : cases) {
        // The savepoint lets every row start from the fixture's data without building the database
        // again. It must be opened before the setup, or the rows the setup writes would survive
        // the rollback.
        exec(QStringLiteral("SAVEPOINT resolution_case"));
        // Setup runs before the requester and the level text are turned into ids. Users such as
        // cyc1 and loop exist only after addCycles, so resolving their names earlier would find
        // nobody.
        if (c.setup)
            c.setup(this);
        // A marker that the resolver would not produce. If it is still there after a refusal, the
        // output list was not touched, not even by levels resolved before the failing one.
        QJsonArray resolved{QStringLiteral("untouched")};
        QString err;
        int status = 200;
        QElapsedTimer timer;
        // Started after the setup, so the limit below measures the resolving and not the inserts.
        timer.start();
        const bool ok = resolveWorkflowLevelActors(db(), tenant, id(QLatin1String(c.requester)), levelsOf(c.levels),
                                                   c.payload, &resolved, &err, &status, c.preview);
        // Guards the cycle rows above all: a walk that circled many times before giving up could
        // still return the right answer, but not within this limit.
        EXPECT_LT(timer.elapsed(), 2000) << c.name;
        if (c.resolved) {
            // EXPECT is used throughout the loop rather than ASSERT, since a return from here
            // would skip the rollback and all the rows that follow.
            EXPECT_TRUE(ok) << c.name << ": " << err.toStdString();
            // "#name" in the expected text stands for that user's id.
            QString expected = QString::fromUtf8(c.resolved);
            // There is no closing quote to match on here, unlike in levelsOf, so a name written
            // with "#" in an expected text must not begin with another user's name. The table uses
            // "#aud" only.
            for (auto it = users.cbegin(); it != users.cend(); ++it)
                expected.replace(QStringLiteral("#") + it.key(), QString::number(it.value()));
            EXPECT_EQ(summary(resolved), expected) << c.name;
            EXPECT_EQ(status, 200) << c.name;
        } else {
            EXPECT_FALSE(ok) << c.name << " resolved " << summary(resolved).toStdString();
            EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
            EXPECT_EQ(status, c.status) << c.name;
            EXPECT_EQ(resolved, QJsonArray{QStringLiteral("untouched")}) << c.name;
        }
        // Rolling back to a savepoint undoes the changes but leaves the savepoint open. The
        // release after it removes it; without that, one more level of nesting would stay behind
        // for each row.
        exec(QStringLiteral("ROLLBACK TO resolution_case"));
        exec(QStringLiteral("RELEASE resolution_case"));
    }
}

// Three configured levels name five people in all: team, then team again as leader, then team, dev
// and hq on the title chain. Merging by person leaves three levels, in the order in which the
// people first appear.
TEST_F(ApprovalResolution, PersonLevelsCarryTheirSnapshotAndConfiguration)
{
    QJsonArray resolved;
    QString err;
    int status = 200;
    // Asserted, because the checks below read levels by index and would only report empty values
    // after a failed call.
    ASSERT_TRUE(resolveWorkflowLevelActors(
        db(), tenant, id("req"),
        levelsOf(R"([{"actorType":"user","actorRef":"team","note":"kept"},{"actorType":"department_leader"},
                     {"actorType":"approval_level_title","actorRef":"总经理"}])"),
        {}, &resolved, &err, &status))
        << err.toStdString();
    ASSERT_EQ(resolved.size(), 3);
    const QJsonObject merged = resolved.at(0).toObject();
    // Team comes in as a named user, as the leader and on the title chain, yet the single
    // remaining level reports department_leader as its configuration, even though the named user
    // was listed first.
    EXPECT_EQ(merged.value("configuredActorType").toString(), QStringLiteral("department_leader"))
        << "the leader configuration wins the merge whichever came first";
    EXPECT_TRUE(merged.value("dedupedApprovalActor").toBool());
    // The id is stored as a string, so it is compared as text; toString on a JSON number would
    // give an empty string.
    EXPECT_EQ(merged.value("actorUserId").toString(), QString::number(id("team")));
    EXPECT_EQ(merged.value("actorDepartment").toString(), QStringLiteral("一组"));
    EXPECT_EQ(merged.value("actorTitle").toString(), QStringLiteral("组长"));
    EXPECT_EQ(merged.value("actorDisplayText").toString(), QStringLiteral("TEAM (team)"));
    // Index 2 is hq, after team and dev. This level came from the title alone, so it keeps the
    // title as its configured reference while actorRef holds the user name of the person found.
    const QJsonObject hq = resolved.at(2).toObject();
    EXPECT_EQ(hq.value("configuredActorType").toString(), QStringLiteral("approval_level_title"));
    EXPECT_EQ(hq.value("configuredActorRef").toString(), QStringLiteral("总经理"));
    EXPECT_EQ(hq.value("actorRef").toString(), QStringLiteral("hq"));
    EXPECT_EQ(hq.value("actorDepartment").toString(), QStringLiteral("总部"));

    // A preview placeholder for a missing title lists the tenant's holders of the title.
    ASSERT_TRUE(resolveWorkflowLevelActors(db(), tenant, id("plain"),
                                           levelsOf(R"([{"actorType":"approval_level_title","actorRef":"组长"}])"), {},
                                           &resolved, &err, &status, true));
    // The requester, plain, has no department, so there is no chain to search and preview answers
    // with a placeholder. The output list is the one from the first call, and reading index 0 as
    // the placeholder relies on it having been replaced.
    const QJsonObject placeholder = resolved.at(0).toObject();
    EXPECT_EQ(placeholder.value("actorDisplayText").toString(), QStringLiteral("审批层级：组长"));
    QStringList candidates;
    for (const QJsonValue &c : placeholder.value("actorCandidates").toArray())
        candidates << c.toObject().value("actorUsername").toString();
    // The list is wrapped in parentheses because the preprocessor would otherwise split the
    // macro's arguments at the comma inside the braces.
    EXPECT_EQ(candidates, (QStringList{"team", "lonely"})) << "by department sort order";
}

// Goes through the policy service instead of calling the resolver directly, to show that a send is
// checked against people who can really decide it before any request exists.
TEST_F(ApprovalResolution, TaskSendPlanUsesTheRealApprovers)
{
    QString err;
    int status = 200;
    const KivsApprovalPolicyService svc(cfg, db());
    EXPECT_TRUE(svc.validateTaskSendApprovalWorkflow("corp-a", tenant, id("req"), {{"approverUsername", "aud"}}, &err,
                                                     &status))
        << err.toStdString();
    // The same payload key with the requester's own name is refused, with the error and status
    // that the resolver gives for "requester names themselves". Nobody is left to approve once the
    // requester is taken out.
    EXPECT_FALSE(svc.validateTaskSendApprovalWorkflow("corp-a", tenant, id("req"), {{"approverUsername", "req"}}, &err,
                                                      &status));
    EXPECT_EQ(err, QStringLiteral("approval_approver_unavailable"));
    EXPECT_EQ(status, 409);
}

} // namespace
