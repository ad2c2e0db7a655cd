/*
 * Runs KivsPolicyService against small sets of rules written straight into access_policy and
 * checks which rule decides, what the decision object then says, and when the evaluation ends in
 * an error instead of a decision. A case is a Rule stored by addRule and a context parsed by ctx;
 * decide evaluates the context for tenant 1 and folds the result into one string that a table can
 * compare. The scope tests add an administrator whose rights come from role rows and check that a
 * request or preview stays within that person's tenant.
 */
#include "policy/kivs_policy.h"
#include "support/kivs_policy_fixture.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

using kivspolicytest::PolicyDb;

namespace {

// Filled by position, so the order of the members is part of the rules written below: in the rule
// OFF the eleventh value, 0, is enabled. The defaults turn four values into a rule for every
// action, address and time, at priority 1000, where a lower number is tried first.
struct Rule {
    const char *policyId;
    const char *subjectType;
    const char *subjectKey;
    const char *effect;
    int priority = 1000;
    const char *actionKey = "*";
    const char *sourceIp = nullptr;
    const char *schedule = "{}";
    const char *timezone = "UTC";
    const char *conditions = "{}";
    int enabled = 1;
    qint64 tenantId = 1;
};

void addRule(QSqlDatabase db, const Rule &r)
{
    QSqlQuery q(db);
    // corp_id is looked up from the tenant id, which is why that id is bound twice at the start.
    // The other values follow the column order and not the member order of Rule: timezone, for
    // one, goes in before schedule.
    q.prepare(QStringLiteral(
        "INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, subject_key, action_key,"
        " source_ip, timezone, schedule_json, effect, conditions_json, enabled, priority, created_at, updated_at)"
        " VALUES((SELECT corp_id FROM tenant_corp WHERE id=?),?,?,?,?,?,?,?,?,?,?,?,?,?,0,0)"));
    q.addBindValue(r.tenantId);
    q.addBindValue(r.tenantId);
    q.addBindValue(QString::fromLatin1(r.policyId));
    q.addBindValue(QStringLiteral("rule %1").arg(QString::fromLatin1(r.policyId)));
    q.addBindValue(QString::fromLatin1(r.subjectType));
    q.addBindValue(QString::fromLatin1(r.subjectKey));
    q.addBindValue(QString::fromLatin1(r.actionKey));
    q.addBindValue(r.sourceIp ? QVariant(QString::fromLatin1(r.sourceIp)) : QVariant(QMetaType::fromType<QString>()));
    q.addBindValue(QString::fromLatin1(r.timezone));
    q.addBindValue(QString::fromLatin1(r.schedule));
    q.addBindValue(QString::fromLatin1(r.effect));
    q.addBindValue(QString::fromLatin1(r.conditions));
    q.addBindValue(r.enabled);
    q.addBindValue(r.priority);
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
}

QJsonObject ctx(const char *json)
{
    // Text that does not parse gives an empty object without a word, so a typo in a context shows
    // up as a request with no members.
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The matched policy id, "default" for the default decision, or "error:<code>".
std::string decide(const PolicyDb &db, const QJsonObject &context, QJsonObject *decisionOut = nullptr)
{
    // The marker shows what the service does to the caller's object: after an error it must still
    // be there, so a failed evaluation leaves no half-made decision behind.
    QJsonObject decision{{QStringLiteral("untouched"), true}};
    QString err;
    if (!KivsPolicyService(db.config, db.db()).evaluateAccess(1, context, &decision, &err)) {
        EXPECT_TRUE(decision.contains(QLatin1String("untouched")));
        return "error:" + err.toStdString();
    }
    if (decisionOut)
        *decisionOut = decision;
    if (!decision.value(QLatin1String("matched")).toBool())
        return "default";
    return decision.value(QLatin1String("policyId")).toString().toStdString();
}

// A tenant administrator of corp-a (user 5) who holds "policy:manage" through a role.
AuthUser addPolicyManager(PolicyDb &db)
{
    kivspolicytest::exec(db.db(), QStringLiteral("INSERT OR IGNORE INTO permission(permission_key, name, created_at)"
                                                 " VALUES('policy:manage','Policy',0)"));
    kivspolicytest::addUser(db.db(), 5, 1, "manager");
    kivspolicytest::addRole(db.db(), 9001, "pm", "tenant", 1, 0, 5);
    kivspolicytest::exec(db.db(), QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(9001,'policy:manage')"));
    // No role is set on the value itself, so the right has to come from the tables. The same value
    // with another user id is refused in the admin request test.
    AuthUser manager;
    manager.userId = 5;
    manager.tenantId = 1;
    manager.corpId = QStringLiteral("corp-a");
    return manager;
}

} // namespace

TEST(AccessDecision, DefaultAllowWithFiveMembers)
{
    PolicyDb db;
    // Both rules would deny at priority 1. The first is disabled and the second belongs to tenant
    // 3, so the default answer shows that neither was considered.
    addRule(db.db(), {"OFF", "all", "", "deny", 1, "*", nullptr, "{}", "UTC", "{}", 0});
    addRule(db.db(), {"OTHER-TENANT", "all", "", "deny", 1, "*", nullptr, "{}", "UTC", "{}", 1, 3});
    QJsonObject d;
    EXPECT_EQ(decide(db, ctx(R"({"username":"alice"})"), &d), "default");
    EXPECT_EQ(d, ctx(R"({"matched":false,"effect":"allow","auditOnly":false,"reason":"default_allow",)"
                     R"("fallbackSource":"default_allow"})"));
    QString err;
    EXPECT_FALSE(KivsPolicyService(db.config, db.db()).evaluateAccess(0, {}, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));
}

TEST(AccessDecision, RuleOrderIsWhitelistThenPriorityThenPolicyIdFirstMatchWins)
{
    // The cases are set up so that a wrong order gives the other rule. With priorities 5 and 10
    // the rule B wins although A comes first by id; at equal priority A wins although B was stored
    // first. USER-IP-ID-7 has priority 1000 and still goes ahead of a rule at 1. An allow that is
    // met first ends the search, so a later deny does not override it.
    struct Case {
        const char *name;
        std::vector<Rule> rules;
        const char *want;
    } cases[] = {
        {"whitelist before priority 1",
         {{"A-FIRST", "all", "", "allow", 1}, {"USER-IP-ID-7", "user", "7", "deny", 1000}},
         "USER-IP-ID-7"},
        {"lower priority first", {{"B", "all", "", "deny", 5}, {"A", "all", "", "allow", 10}}, "B"},
        {"same priority by policy id", {{"B", "all", "", "deny", 5}, {"A", "all", "", "allow", 5}}, "A"},
        {"allow ahead of deny wins", {{"A", "user", "alice", "allow", 1}, {"B", "user", "alice", "deny", 2}}, "A"},
        {"non-matching rule skipped", {{"A", "user", "bob", "allow", 1}, {"B", "all", "", "deny", 2}}, "B"},
    };
    for (const Case &c : cases) {
        PolicyDb db;
        for (const Rule &r : c.rules)
            addRule(db.db(), r);
        EXPECT_EQ(decide(db, ctx(R"({"userId":"7","username":"alice"})")), c.want) << c.name;
    }
}

TEST(AccessDecision, EffectsShapeTheDecision)
{
    PolicyDb db;
    addRule(db.db(), {"AUD", "user", "alice", "audit", 1});
    addRule(db.db(), {"DENY", "user", "bob", "deny", 1});
    QJsonObject d;
    // An audit rule lets the request through: the effect says allow, and auditOnly tells it from a
    // plain allow. The assertion is fatal because d is not filled when the evaluation fails.
    ASSERT_EQ(decide(db, ctx(R"({"username":"alice"})"), &d), "AUD");
    EXPECT_EQ(d.value(QLatin1String("effect")).toString(), QStringLiteral("allow"));
    EXPECT_TRUE(d.value(QLatin1String("auditOnly")).toBool());
    EXPECT_EQ(d.value(QLatin1String("reason")).toString(), QStringLiteral("policy_matched"));
    EXPECT_EQ(d.value(QLatin1String("fallbackSource")).toString(), QStringLiteral("matched_policy"));
    ASSERT_EQ(decide(db, ctx(R"({"username":"bob"})"), &d), "DENY");
    EXPECT_EQ(d.value(QLatin1String("effect")).toString(), QStringLiteral("deny"));
    EXPECT_EQ(d.value(QLatin1String("reason")).toString(), QStringLiteral("policy_denied"));
    EXPECT_EQ(d.value(QLatin1String("subjectKey")).toString(), QStringLiteral("bob"));
}

TEST(AccessDecision, SubjectsActionsAddressesSchedulesAndConditions)
{
    PolicyDb db;
    kivspolicytest::addUser(db.db(), 42, 1, "Alice");
    kivspolicytest::addRole(db.db(), 9001, "auditor", "tenant", 1, 0, 42);
    // Role 9002 belongs to tenant 3 and 9003 has status 1. User 42 holds both, so the cases that
    // expect no match show that holding a role is not enough.
    kivspolicytest::addRole(db.db(), 9002, "ops", "tenant", 3, 0, 42);
    kivspolicytest::addRole(db.db(), 9003, "off", "builtin", 0, 1, 42);
    kivspolicytest::addMember(db.db(), 1, "W1", 42, "active");
    kivspolicytest::addMember(db.db(), 1, "W2", 42, "removed");
    // 2026-01-05T23:30:00Z, a Monday
    const char *base = R"({"userId":"42","username":"Alice","action":"file.download","sourceIp":"10.0.3.4",)"
                       R"("method":"GET","path":"/file-channel/v1/task-download/x","epochSeconds":1767655800})";
    // The id 42x does not parse, so role membership cannot be looked up, but the user name beside
    // it is still compared. An unknown zone keeps a rule with a schedule from applying, whereas an
    // empty schedule does not look at the zone. A negated address condition holds when the request
    // has no address: sourceIpNotIn is met and the rule applies.
    struct Case {
        const char *name;
        Rule rule;
        const char *context;
        bool match;
    } cases[] = {
        {"user by id", {"R", "user", "42", "deny"}, base, true},
        {"user by user: form", {"R", "user", "user:42", "deny"}, base, true},
        {"user by name other case", {"R", "user", "ALICE", "deny"}, base, true},
        {"user by name prefix", {"R", "user", "Al*", "deny"}, base, true},
        {"other user", {"R", "user", "43", "deny"}, base, false},
        {"tenant role", {"R", "role", "auditor", "deny"}, base, true},
        {"role of other tenant", {"R", "role", "ops", "deny"}, base, false},
        {"disabled role", {"R", "role", "off", "deny"}, base, false},
        {"role without parsed id", {"R", "role", "auditor", "deny"}, R"({"userId":"42x","username":"Alice"})", false},
        {"user rule without parsed id uses name", {"R", "user", "alice", "deny"}, R"({"userId":"42x","username":"Alice"})", true},
        {"active group", {"R", "group", "W1", "deny"}, base, true},
        {"removed member", {"R", "group", "W2", "deny"}, base, false},
        {"unknown subject type", {"R", "node", "x", "deny"}, base, false},
        {"action pattern", {"R", "all", "", "deny", 1, "file.*"}, base, true},
        {"other action", {"R", "all", "", "deny", 1, "file.upload"}, base, false},
        {"empty action matches all", {"R", "all", "", "deny", 1, ""}, base, true},
        {"address prefix", {"R", "all", "", "deny", 1, "*", "10.0.*"}, base, true},
        {"address not a prefix", {"R", "all", "", "deny", 1, "*", "110.0.*"}, base, false},
        {"night window", {"R", "all", "", "deny", 1, "*", nullptr, R"({"start":"22:00","end":"06:00"})"}, base, true},
        {"day window", {"R", "all", "", "deny", 1, "*", nullptr, R"({"start":"08:00","end":"18:00"})"}, base, false},
        {"window in Shanghai", {"R", "all", "", "deny", 1, "*", nullptr, R"({"start":"07:00","end":"08:00"})", "Asia/Shanghai"}, base, true},
        {"unknown zone never", {"R", "all", "", "deny", 1, "*", nullptr, R"({"days":[1]})", "Bad/Zone"}, base, false},
        {"empty schedule ignores zone", {"R", "all", "", "deny", 1, "*", nullptr, "{}", "Bad/Zone"}, base, true},
        {"condition method", {"R", "all", "", "deny", 1, "*", nullptr, "{}", "UTC", R"({"method":["POST","GET"]})"}, base, true},
        {"condition path negated", {"R", "all", "", "deny", 1, "*", nullptr, "{}", "UTC", R"({"pathNotIn":"/file-channel/*"})"}, base, false},
        {"address not in list, no address", {"R", "all", "", "deny", 1, "*", nullptr, "{}", "UTC", R"({"sourceIpNotIn":["10.*"]})"}, R"({"username":"x"})", true},
    };
    for (const Case &c : cases) {
        kivspolicytest::exec(db.db(), QStringLiteral("DELETE FROM access_policy"));
        addRule(db.db(), c.rule);
        EXPECT_EQ(decide(db, ctx(c.context)), c.match ? "R" : "default") << c.name;
    }
}

TEST(AccessDecision, UnreadableConditionsFailClosed)
{
    PolicyDb db;
    // The conditions are cut off after the colon. The rule is neither skipped nor applied:
    // skipping a deny that cannot be read would let the request through, so the evaluation ends in
    // an error that names the policy.
    addRule(db.db(), {"BROKEN", "user", "alice", "deny", 1, "*", nullptr, "{}", "UTC", "{\"sourceIpNotIn\":"});
    EXPECT_EQ(decide(db, ctx(R"({"username":"alice"})")), "error:policy_eval_failed:unreadable_conditions:BROKEN");
    // The broken rule only stops decisions that reach it.
    EXPECT_EQ(decide(db, ctx(R"({"username":"bob"})")), "default");
    // Priority 0 puts this rule ahead of BROKEN, and it applies to everyone, so bob reaches it.
    // The text is valid JSON, but a number is neither a pattern nor a list of them.
    addRule(db.db(), {"NUMBER", "all", "", "deny", 0, "*", nullptr, "{}", "UTC", R"({"method":5})"});
    EXPECT_EQ(decide(db, ctx(R"({"username":"bob"})")), "error:policy_eval_failed:unreadable_conditions:NUMBER");
}

TEST(AccessDecision, FailingMembershipQueryFailsClosed)
{
    PolicyDb db;
    addRule(db.db(), {"ROLE", "role", "auditor", "deny", 1});
    // If the failed role lookup counted as no match, the search would go on to this rule and allow
    // the request.
    addRule(db.db(), {"ALL", "all", "", "allow", 2});
    kivspolicytest::exec(db.db(), QStringLiteral("DROP TABLE user_role"));
    const std::string got = decide(db, ctx(R"({"userId":"42"})"));
    EXPECT_EQ(got.rfind("error:policy_eval_failed:", 0), 0u) << got;

    PolicyDb db2;
    addRule(db2.db(), {"GROUP", "group", "W1", "deny", 1});
    kivspolicytest::exec(db2.db(), QStringLiteral("DROP TABLE project_workspace_member"));
    EXPECT_EQ(decide(db2, ctx(R"({"userId":"42"})")).rfind("error:policy_eval_failed:", 0), 0u);
    // No parsed id: the membership is never asked, so the decision stands.
    EXPECT_EQ(decide(db2, ctx(R"({"username":"x"})")), "default");
}

TEST(AccessDecision, RuleQueryFailureAndCorpResolution)
{
    PolicyDb db;
    QString err;
    KivsPolicyService svc(db.config, db.db());
    EXPECT_FALSE(svc.evaluateAccessForCorpId(QStringLiteral("corp-off"), {}, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("corp_not_found"));
    EXPECT_FALSE(svc.evaluateAccessForCorpId(QStringLiteral("  "), {}, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("missing_corp_id"));
    QJsonObject d;
    EXPECT_TRUE(svc.evaluateAccessForCorpId(QStringLiteral("corp-a"), ctx(R"({"action":"identity.login"})"), &d, &err));
    EXPECT_EQ(d.value(QLatin1String("reason")).toString(), QStringLiteral("default_allow"));
    // Tenant 1 was evaluated just above, so its rules may be held already and the dropped table
    // would not show there.
    kivspolicytest::exec(db.db(), QStringLiteral("DROP TABLE access_policy"));
    // A tenant whose rules are not kept yet, so they are read.
    EXPECT_FALSE(svc.evaluateAccess(2, {}, &d, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("policy_eval_failed:"))) << err.toStdString();
}

TEST(PolicyScope, AdminRequestWorksOnOwnCorpOnly)
{
    PolicyDb db;
    const AuthUser manager = addPolicyManager(db);
    kivspolicytest::addUser(db.db(), 6, 1, "plain");
    AuthUser plain = manager;
    plain.userId = 6;

    struct Case {
        const char *name;
        const AuthUser *user;
        const char *request;
        bool ok;
        const char *code;
        int status;
    } cases[] = {
        {"own corp implied", &manager, "{}", true, "", 200},
        {"own corp named", &manager, R"({"corpId":" corp-a "})", true, "", 200},
        {"other corp", &manager, R"({"corpId":"corp-b"})", false, "permission_denied", 403},
        {"no permission", &plain, "{}", false, "permission_denied", 403},
    };
    for (const Case &c : cases) {
        QString corp, err;
        qint64 tenant = 0;
        int status = 0;
        const bool ok = KivsPolicyService(db.config, db.db())
                            .validateAdminRequest(*c.user, ctx(c.request), &corp, &tenant, &err, &status);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        if (ok) {
            EXPECT_EQ(corp, QStringLiteral("corp-a")) << c.name;
            EXPECT_EQ(tenant, 1) << c.name;
        } else {
            EXPECT_EQ(err.toStdString(), c.code) << c.name;
        }
    }
}

// A preview judges people of the previewing tenant: built-in roles are shared by all tenants, so a
// user id of another tenant is judged as an unknown user and the answer does not tell whether that
// person holds a built-in role.
TEST(PolicyScope, PreviewJudgesAnotherTenantsUserAsUnknown)
{
    PolicyDb db;
    const AuthUser manager = addPolicyManager(db);
    kivspolicytest::addUser(db.db(), 7, 1, "own");
    kivspolicytest::addUser(db.db(), 8, 3, "foreign");
    kivspolicytest::addRole(db.db(), 9100, "chief", "builtin", 0, 0, 7);
    // The role already exists, so user 8 of tenant 3 is joined to it by hand. R is the one rule,
    // so deny means that the role was seen, and allow is the default decision.
    kivspolicytest::exec(db.db(), QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(8, 9100)"));
    addRule(db.db(), {"R", "role", "chief", "deny"});
    // The foreign id comes once as a number and once as text under uid. A tenant check that knew
    // just one way of writing the id would let the role through in the other.
    const struct {
        const char *context;
        const char *effect;
    } cases[] = {
        {R"({"userId":"7","action":"x"})", "deny"},
        {R"({"userId":8,"action":"x"})", "allow"},
        {R"({"uid":"8","action":"x"})", "allow"},
    };
    for (const auto &c : cases) {
        QString err;
        int status = 0;
        const QJsonObject answer = KivsPolicyService(db.config, db.db())
                                       .policyPreview(manager, QJsonObject{{"context", ctx(c.context)}}, &err, &status);
        // The preview of a foreign id succeeds with an ordinary answer; an error of its own would
        // already tell that the id exists elsewhere.
        EXPECT_TRUE(err.isEmpty()) << c.context << ": " << err.toStdString();
        EXPECT_EQ(answer.value("effect").toString().toStdString(), c.effect) << c.context;
    }
}

