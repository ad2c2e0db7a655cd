// Approval scenarios, built-in levels, stored workflow policies, payload levels, the workflow plan
// that task creation checks, and the policy read answer.
#include "approval/kivs_approval.h"
#include "approval/kivs_approval_policy_service.h"
#include "db/kivs_db.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace kivsapproval;

// Pins how many approval levels a scenario needs when no stored policy applies, and how level
// lists are padded with requester-named levels. The scenario tables below act as the contract: a
// changed count alters how many approvers a request must name.
TEST(ApprovalScenarios, BuiltInLevelCounts)
{
    struct Case {
        const char *scenario;
        int levels;
    };
    // Unknown text, including the empty string, needs one level. The level form ignores case,
    // accepts leading zeros and may be a bare number, so "level02" and "2" both give 2. A number
    // outside 1 to 3 is not clamped to the nearest end: "level4" gives 1, not 3.
    for (const Case &c : {Case{"send.local_directory", 1}, Case{"send.cross_node", 2}, Case{"send.cross_node.overseas", 2},
                          Case{"task.send.cross_node", 2}, Case{"task.send.cross_node.overseas", 2},
                          Case{"file.extract", 3}, Case{"file.extract.share", 3}, Case{"group.create", 1},
                          Case{"account.user", 1}, Case{"task.send", 1}, Case{"LEVEL2", 2}, Case{"level02", 2},
                          Case{"2", 2}, Case{"Level3", 3}, Case{"level4", 1}, Case{"level0", 1}, Case{"level-2", 1},
                          Case{"", 1}}) {
        EXPECT_EQ(builtInRequiredApprovalLevelForScenario(QLatin1String(c.scenario)), c.levels) << c.scenario;
        // The service repeats the free function's answer, so both entry points are held to the
        // same table and cannot drift apart.
        EXPECT_EQ(KivsApprovalPolicyService::builtInRequiredApprovalLevel(QLatin1String(c.scenario)), c.levels) << c.scenario;
    }
    // The vocabulary is matched exactly and is narrower than the count lookup:
    // "task.send.cross_node" counts two levels above yet is no canonical scenario, and a change of
    // case is refused as well.
    EXPECT_TRUE(canonicalWorkflowScenario(QStringLiteral("send.cross_node.overseas")));
    EXPECT_FALSE(canonicalWorkflowScenario(QStringLiteral("task.send.cross_node")));
    EXPECT_FALSE(canonicalWorkflowScenario(QStringLiteral("Send.Cross_Node")));

    // Here the count is clamped at both ends, 0 to 1 and 7 to 3, unlike the scenario lookup, where
    // "level4" falls back to 1.
    EXPECT_EQ(repeatedInitiatorCandidateLevels(0).size(), 1);
    EXPECT_EQ(repeatedInitiatorCandidateLevels(7).size(), 3);
    // The whole object is compared, so an extra member in a generated level would fail too. The
    // reference stays empty because the requester's payload supplies the name later.
    EXPECT_EQ(repeatedInitiatorCandidateLevels(2).at(1).toObject(),
              (QJsonObject{{"actorType", "initiator_candidate"}, {"actorRef", ""}}));
}

// Checks which payload member supplies the levels when several are present, and how plain approver
// names turn into level objects. No database is involved.
TEST(ApprovalScenarios, PayloadLevels)
{
    const QJsonObject one{{"actorType", "role"}, {"actorRef", "auditor"}};
    // Builds the level expected for one named approver, so the table can show the resulting names
    // and nothing else.
    const auto user = [](const char *name) { return QJsonObject{{"actorType", "user"}, {"actorRef", name}}; };
    struct Case {
        const char *name;
        QJsonObject payload;
        QJsonArray levels;
    };
    // Precedence differs by member. An empty approvalLevels array lets approval_levels speak, but
    // an empty approverUsername still blocks approver, because its presence decides. The list of
    // names beats the single name, so "zed" is ignored beside " ann ". A number inside the list is
    // dropped, while the number 42 in approver becomes the name "42".
    const Case cases[] = {
        {"snake case after an empty camel case", {{"approvalLevels", QJsonArray{}}, {"approval_levels", QJsonArray{one}}},
         QJsonArray{one}},
        {"names trimmed, blanks and numbers dropped",
         {{"approverUsernames", QJsonArray{" ann ", "", 5}}, {"approverUsername", "zed"}}, QJsonArray{user("ann")}},
        {"single name", {{"approverUsername", " zed "}}, QJsonArray{user("zed")}},
        {"numeric approver", {{"approver", 42}}, QJsonArray{user("42")}},
        {"empty name wins over approver", {{"approverUsername", ""}, {"approver", "zed"}}, QJsonArray{}},
        {"levels not an array", {{"approvalLevels", "role"}}, QJsonArray{}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(payloadLevels(c.payload), c.levels) << c.name;
}

// Gives each test its own database with one tenant and four approvers, because gtest builds a new
// fixture object per test. Policies stored by one test therefore cannot change the plan another
// test resolves.
class ApprovalDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        // Must be set before freshDb, which receives this configuration to open the database.
        cfg.tenant.mode = KivsTenantMode::Multi;
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        // A fatal failure in SetUp makes gtest skip the test body, so no test reaches db() with a
        // null connection.
        ASSERT_TRUE(conn) << err.toStdString();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The returned row id is kept because users, policies and service calls below all have to
        // name the same tenant.
        tenant = kivstest::insertRow(db(), QStringLiteral("tenant_corp"),
                                     {{"corp_id", "corp-a"}, {"name", "A"}, {"status", 0}, {"created_at", now},
                                      {"updated_at", now}});
        // The approvers the payloads name are auditors of the tenant (the requester, id 5, is not).
        const qint64 auditor = kivstest::scalar(db(), QStringLiteral("SELECT id FROM role WHERE role_key='auditor'"));
        // These are the names used by the payloads of the tests below. A new test that names
        // another approver must add the user here together with the role row.
        for (const char *name : {"a", "b", "c", "zed"}) {
            const qint64 id = kivstest::insertRow(db(), QStringLiteral("app_user"),
                                                  {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"username", name},
                                                   {"created_at", now}, {"updated_at", now}});
            kivstest::exec(db(), QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)"), {id, auditor});
        }
    }
    // Returned by value, but copies of a QSqlDatabase share one connection, so rows written
    // through one copy are seen through the next.
    QSqlDatabase db() const { return conn->db(); }

    // Stores one policy row. Without an explicit id the row is named from scope and scenario, for
    // example "enterprise-group.create", which the read test relies on. The options are the same
    // for each row, so tests can recognise them in a loaded policy or a plan.
    void policy(const QString &corp, const QVariant &tenantId, const QString &scope, const QString &scenario,
                const QJsonArray &levels, int enabled = 1, int mandatory = 0, const QString &id = {})
    {
        // Qt binds a null QString as SQL NULL, while system rows are looked up under an empty
        // corp, so a null corp is turned into an empty string first.
        kivstest::insertRow(db(), QStringLiteral("approval_workflow_policy"),
                            {{"corp_id", corp.isNull() ? QStringLiteral("") : corp}, {"tenant_id", tenantId},
                             {"policy_id", id.isEmpty() ? scope + QLatin1Char('-') + scenario : id},
                             {"scope_type", scope}, {"scenario_key", scenario}, {"enabled", enabled},
                             {"mandatory", mandatory},
                             {"levels_json", QString::fromUtf8(QJsonDocument(levels).toJson(QJsonDocument::Compact))},
                             {"options_json", QStringLiteral("{\"note\":1}")}, {"updated_at", 1}});
    }

    // Members are destroyed in reverse order, so the connection goes before the directory that
    // holds the database. Keep dir declared ahead of conn.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 tenant = 0;
};

// Builds role levels in the order given; that order is the approval order, so the tests compare it
// as it stands.
QJsonArray roles(std::initializer_list<const char *> refs)
{
    QJsonArray out;
    for (const char *r : refs)
        out.append(QJsonObject{{"actorType", "role"}, {"actorRef", r}});
    return out;
}

TEST_F(ApprovalDb, LoadsTheEnabledPolicyOfItsScope)
{
    policy(QStringLiteral("corp-x"), QVariant(), QStringLiteral("system"), QStringLiteral("default"), roles({"wrong"}));
    QJsonObject loaded;
    QString err;
    // A missing policy is no error: the call returns true and leaves the object empty. Callers
    // have to test for emptiness, not for the return value. The status pointer may be null.
    ASSERT_TRUE(loadWorkflowPolicy(db(), QString(), 0, QStringLiteral("system"), QStringLiteral("default"), &loaded, &err,
                                   nullptr));
    EXPECT_TRUE(loaded.isEmpty()) << "a system row needs the empty corp";

    policy(QStringLiteral("corp-a"), tenant, QStringLiteral("enterprise"), QStringLiteral("group.create"), roles({"off"}), 0);
    ASSERT_TRUE(loadWorkflowPolicy(db(), QStringLiteral("corp-a"), tenant, QStringLiteral("enterprise"),
                                   QStringLiteral("group.create"), &loaded, &err, nullptr));
    EXPECT_TRUE(loaded.isEmpty()) << "a disabled row is passed over";

    // The lookup below passes corp "ignored" and tenant 99 and still finds this row, so the system
    // scope disregards the caller's corp and tenant.
    policy(QString(), QVariant(), QStringLiteral("system"), QStringLiteral("send.cross_node"), roles({"m"}), 1, 1);
    ASSERT_TRUE(loadWorkflowPolicy(db(), QStringLiteral("ignored"), 99, QStringLiteral("system"),
                                   QStringLiteral("send.cross_node"), &loaded, &err, nullptr));
    // The JSON text columns come back parsed, levels as an array and options as an object.
    EXPECT_EQ(loaded.value("levels").toArray(), roles({"m"}));
    EXPECT_TRUE(loaded.value("mandatory").toBool());
    EXPECT_EQ(loaded.value("options").toObject(), QJsonObject({{"note", 1}}));
}

TEST_F(ApprovalDb, TaskSendPlanChecksTheNamedApprovers)
{
    // Runs the check that precedes task creation, as requester 5. The service is built anew for
    // each call, so nothing carries over between cases except the stored rows.
    const auto validate = [&](const QJsonObject &payload, QString *err, int *status) {
        return KivsApprovalPolicyService(cfg, db()).validateTaskSendApprovalWorkflow(QStringLiteral("corp-a"), tenant,
                                                                                      5, payload, err, status);
    };
    struct Case {
        const char *name;
        QJsonObject payload;
        const char *err; // null: resolves
    };
    // With no stored policy the built-in levels all wait for a named approver, so the names must
    // match the count. Cross node needs two: one name leaves a level open, three leave a name
    // over. Without a scenario, dstType "xferUser" leads to the two-level plan, and a payload
    // without either to the one-level plan.
    const Case cases[] = {
        {"cross node, two named", {{"approvalScenario", "send.cross_node"}, {"approverUsernames", QJsonArray{"a", "b"}}},
         nullptr},
        {"cross node, one named", {{"approvalScenario", "send.cross_node"}, {"approverUsernames", QJsonArray{"a"}}},
         "missing_approver"},
        {"cross node, three named",
         {{"approvalScenario", "send.cross_node"}, {"approverUsernames", QJsonArray{"a", "b", "c"}}},
         "approval_approver_count_mismatch"},
        {"scenario from the destination type", {{"dstType", "xferUser"}, {"approverUsernames", QJsonArray{"a"}}},
         "missing_approver"},
        {"local directory, one named", {{"approverUsernames", QJsonArray{"a"}}}, nullptr},
        {"local directory, none named", {}, "missing_approver"},
        {"a requester-named level may not defer again",
         {{"approvalLevels", QJsonArray{QJsonObject{{"actorType", "initiator_candidate"}}}}}, "bad_approval_policy_level"},
    };
    // This loop has to run before the default policy is stored below. That policy has a role level
    // in place of the named ones, so "cross node, one named" would no longer miss an approver.
    for (const Case &c : cases) {
        QString err;
        int status = 200;
        const bool ok = validate(c.payload, &err, &status);
        EXPECT_EQ(ok, c.err == nullptr) << c.name;
        if (c.err) {
            EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
            EXPECT_EQ(status, 400) << c.name;
        }
    }

    // An enterprise default policy of role levels needs no named approver; one naming approvers
    // anyway is fine, since no level consumes them.
    policy(QStringLiteral("corp-a"), tenant, QStringLiteral("enterprise"), QStringLiteral("default"), roles({"auditor"}));
    QString err;
    int status = 200;
    // No row exists for send.cross_node itself, so the enterprise default steps in, and its single
    // role level replaces the two built-in levels.
    EXPECT_TRUE(validate({{"approvalScenario", "send.cross_node"}}, &err, &status)) << err.toStdString();
    // A stored level without type or reference is the administrators' role level; a requester-named
    // role level without reference, or of an unknown type, is refused.
    policy(QStringLiteral("corp-a"), tenant, QStringLiteral("enterprise"), QStringLiteral("send.local_directory"),
           QJsonArray{QJsonObject{}, QJsonObject{{"actorType", "initiator_candidate"}}});
    // Of the two stored levels, the empty one needs no name and the other takes "a", so one name
    // is exactly enough.
    EXPECT_TRUE(validate({{"approverUsernames", QJsonArray{"a"}}}, &err, &status)) << err.toStdString();
    // Levels sent in the payload are judged more strictly than stored ones: the empty stored level
    // above was completed, but a role without reference is refused here.
    for (const QJsonObject &named : {QJsonObject{{"actorType", "role"}}, QJsonObject{{"actorType", "boss"}, {"actorRef", "x"}}}) {
        EXPECT_FALSE(validate({{"approvalLevels", QJsonArray{named}}}, &err, &status));
        EXPECT_EQ(err, QStringLiteral("bad_approval_policy_level"));
    }
}

TEST_F(ApprovalDb, PlanSourcesAndMandatoryLevels)
{
    // Resolves a plan that is expected to succeed. It uses EXPECT because ASSERT needs a function
    // returning void, so after a failure the caller still gets the plan and goes on to its own
    // checks.
    const auto plan = [&](const QString &type, const QJsonObject &payload) {
        ApprovalWorkflowPlan p;
        QString err;
        int status = 200;
        EXPECT_TRUE(resolveApprovalWorkflowPlan(db(), {QStringLiteral("corp-a"), tenant, 5}, type, payload, &p, &err,
                                                &status))
            << err.toStdString();
        return p;
    };
    // The approval type decides here: a file.extract request keeps its three levels although the
    // payload claims a one-level scenario. Otherwise a requester could lower the number of
    // approvals.
    ApprovalWorkflowPlan p = plan(QStringLiteral("file.extract"), {{"approvalScenario", "send.local_directory"},
                                                                   {"approverUsernames", QJsonArray{"a", "b", "c"}}});
    EXPECT_EQ(p.scenario, QStringLiteral("file.extract"));
    EXPECT_EQ(p.policySource, QStringLiteral("built_in"));
    EXPECT_EQ(p.levels.size(), 3);
    EXPECT_EQ(p.levels.at(0).toObject().value("actorRef").toString(), QStringLiteral("a"));
    // The name replaces the placeholder level, and the configured type is kept beside it, so the
    // plan still shows that the requester chose this approver.
    EXPECT_EQ(p.levels.at(0).toObject().value("configuredActorType").toString(), QStringLiteral("initiator_candidate"));

    // A stored row with no levels still gives its id and options to the built-in plan.
    policy(QStringLiteral("corp-a"), tenant, QStringLiteral("enterprise"), QStringLiteral("group.create"), QJsonArray{},
           1, 0, QStringLiteral("P-empty"));
    // The one built-in level of group.create is filled with "a". The source stays "built_in"
    // because the stored row contributed no level.
    p = plan(QStringLiteral("group.create"), {{"approverUsername", "a"}});
    EXPECT_EQ(p.policySource, QStringLiteral("built_in"));
    EXPECT_EQ(p.policyId, QStringLiteral("P-empty"));
    EXPECT_EQ(p.options, QJsonObject({{"note", 1}}));

    // Base levels [A] and a mandatory system policy [M1, M2, M3] give [A, M1, M2].
    policy(QStringLiteral("corp-a"), tenant, QStringLiteral("enterprise"), QStringLiteral("account.user"), roles({"A"}));
    // Three levels are the ceiling of a plan. The base level comes first and mandatory ones are
    // appended until it is full, so M3 is dropped.
    policy(QString(), QVariant(), QStringLiteral("system"), QStringLiteral("account.user"), roles({"M1", "M2", "M3"}), 1, 1);
    p = plan(QStringLiteral("account.user"), {});
    EXPECT_EQ(p.policySource, QStringLiteral("enterprise_scenario+system_mandatory"));
    QStringList refs;
    for (const QJsonValue &l : p.levels)
        refs << l.toObject().value("actorRef").toString();
    EXPECT_EQ(refs, (QStringList{"A", "M1", "M2"}));
    EXPECT_EQ(p.policySnapshot.value("approvalType").toString(), QStringLiteral("account.user"));

    // A scenario outside the vocabulary uses the legacy policy, whose levels the payload may replace.
    kivstest::insertRow(db(), QStringLiteral("approval_policy"),
                        {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"policy_id", "L1"}, {"approval_type", "custom"},
                         {"enabled", 1}, {"levels_json", "[{\"actorType\":\"admin\",\"actorRef\":\"admin\"}]"},
                         {"updated_at", 1}});
    p = plan(QStringLiteral("custom"), {});
    EXPECT_EQ(p.policySource, QStringLiteral("legacy_approval_policy"));
    // The single name becomes a user level in place of the stored admin level, and the source
    // changes with it, so a reader can tell whose levels were used.
    p = plan(QStringLiteral("custom"), {{"approverUsername", "zed"}});
    EXPECT_EQ(p.policySource, QStringLiteral("legacy_payload"));
    EXPECT_EQ(p.levels.at(0).toObject().value("actorRef").toString(), QStringLiteral("zed"));
}

TEST_F(ApprovalDb, PolicyReadAnswer)
{
    // The second user is a copy that differs in role alone, so a difference in the offered actions
    // comes from the role.
    AuthUser admin = kivstest::tenantAdmin(1, tenant, "corp-a", "boss");
    AuthUser user = admin;
    user.role = QStringLiteral("user");
    QString err;
    int status = 0;
    // No row is stored for file.extract, so the answer is put together from built-in values, with
    // the scenario key serving as id and three requester-named levels.
    const QJsonObject builtIn =
        KivsApprovalPolicyService(cfg, db()).approvalPolicy(admin, {{"approvalType", "file.extract"}}, &err,
                                                             &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(builtIn.value("id").toString(), QStringLiteral("file.extract"));
    EXPECT_EQ(builtIn.value("levels").toArray(), repeatedInitiatorCandidateLevels(3));
    EXPECT_TRUE(builtIn.value("enabled").toBool());
    EXPECT_FALSE(builtIn.value("mandatory").toBool());
    EXPECT_EQ(builtIn.value("actions").toArray(), QJsonArray{"mod"});

    // An empty query falls back to group.create. The plain user may read the policy but is offered
    // no action on it.
    const QJsonObject empty = KivsApprovalPolicyService(cfg, db()).approvalPolicy(user, {}, &err, &status);
    EXPECT_EQ(empty.value("scenarioKey").toString(), QStringLiteral("group.create"));
    EXPECT_TRUE(empty.value("actions").toArray().isEmpty());

    // Reading differs from resolving: loadWorkflowPolicy passes over a disabled row, while this
    // answer has to show it so that its state is visible.
    policy(QStringLiteral("corp-a"), tenant, QStringLiteral("enterprise"), QStringLiteral("group.create"), roles({"r"}), 0);
    const QJsonObject stored = KivsApprovalPolicyService(cfg, db()).approvalPolicy(user, {}, &err, &status);
    EXPECT_EQ(stored.value("policyId").toString(), QStringLiteral("enterprise-group.create"));
    EXPECT_FALSE(stored.value("enabled").toBool()) << "a disabled policy is shown as it is";
    // The helper sets no updater, and the answer gives "0" as a string; a JSON number would make
    // toString() return an empty string and fail here.
    EXPECT_EQ(stored.value("updatedBy").toString(), QStringLiteral("0"));

    // The caller belongs to corp-a and asks for corp-b. The refusal is an empty object with error
    // and status set, so callers must look at those and not at the object alone.
    AuthUser stranger = user;
    stranger.corpId = QStringLiteral("corp-a");
    EXPECT_TRUE(
        KivsApprovalPolicyService(cfg, db()).approvalPolicy(stranger, {{"corpId", "corp-b"}}, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("forbidden"));
    EXPECT_EQ(status, 403);
}

} // namespace
