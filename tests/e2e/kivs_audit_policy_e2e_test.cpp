// The audit search and the policy-rule administration over real HTTP with a signed-in tenant
// administrator: the search filters as a table of cases, the policy-rule round trips, and the
// method each route refuses.
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_suite_server.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

using kivstest::HttpClient;
using kivstest::ServerLauncher;
using kivstest::SessionFixture;

using Answer = kivstest::JsonAnswer;

// Each test makes its own tenants under corp ids no other test here uses, so its counts and row
// lists stay exact whatever the other tests write. The helpers are static and reach the server and
// its database through s_server and s_fx, so they can only be called while the suite's server is
// up.
class AuditPolicyE2e : public kivstest::StartedServerTest<AuditPolicyE2e> {
public:
    // Multi-tenant mode lets the tests add tenants beside corp-root and check that one cannot see
    // another's records.
    static void configure(QJsonObject &c)
    {
        c.insert(QStringLiteral("tenant"), QJsonObject{{QStringLiteral("mode"), QStringLiteral("multi")},
                                                                        {QStringLiteral("corpId"), QStringLiteral("corp-root")}});
    }

protected:
    // A GET is sent with an empty body, so whatever is passed as body is dropped for it; every
    // other method carries the body as JSON.
    static Answer call(const QString &token, const QString &path, const QJsonObject &body, const QByteArray &method = "POST")
    {
        return kivstest::callJson(*s_server, token, path, method == "GET" ? QByteArray() : kivstest::jsonBody(body), method);
    }

    // A tenant with an administrator and a plain user; the administrator's and the user's tokens.
    struct Tenant {
        qint64 id = 0;
        QString corpId;
        QString admin, user;
    };
    // The order matters: the tenant's id goes into both users, and the administrator's id into the
    // grant and the session. The grant comes before the session is made, so the token belongs to a
    // user who already holds policy:manage. The plain user gets no role argument and no grant,
    // which is what the permission_denied checks rely on.
    static Tenant makeTenant(const QString &corpId)
    {
        Tenant t;
        t.corpId = corpId;
        t.id = s_fx->addTenant(corpId);
        const qint64 admin = s_fx->addUser(t.id, corpId, QStringLiteral("boss"), QStringLiteral("admin"));
        s_fx->grant(admin, t.id, corpId, corpId + QStringLiteral("-rule-admins"), QStringLiteral("policy:manage"));
        t.admin = s_fx->sessionFor(admin);
        t.user = s_fx->sessionFor(s_fx->addUser(t.id, corpId, QStringLiteral("plain")));
        return t;
    }
};

const QString kAuditSearch = QStringLiteral("/api/v2/audit-reporting/audit-logs/search");
const QString kRules = QStringLiteral("/api/v2/policies/policy-rules/");

// Collects one member of each row in the order of the answer, so comparing the list checks the
// sorting as well as the content. An answer without rows gives an empty list; a row lacking the
// member still adds an empty string and so keeps the count honest.
QStringList ids(const Answer &a, const char *member)
{
    QStringList out;
    for (const QJsonValue &v : a.data().value(QStringLiteral("rows")).toArray())
        out << v.toObject().value(QLatin1String(member)).toString();
    return out;
}

TEST_F(AuditPolicyE2e, AuditSearchFiltersAnswerEachCase)
{
    // Audit rows are compared by exact totals, so making the two tenants must not itself leave
    // system records under them: the case without a filter expects just the five rows inserted
    // below.
    const Tenant t = makeTenant(QStringLiteral("corp-audit"));
    const Tenant other = makeTenant(QStringLiteral("corp-audit-other"));
    // Five records an hour apart from a whole minute on; one of the other tenant; one transfer record.
    const qint64 base = (QDateTime::currentSecsSinceEpoch() / 60 - 10 * 24 * 60) * 60;
    // The first five rows are what the administrator may find. The last two repeat alice and
    // T-100, one under the other tenant and one in the transfer category, so a search that forgot
    // either restriction would show an extra alice.
    const struct {
        const char *type, *severity, *username, *task, *details, *category;
        qint64 tenant;
    } records[] = {
        {"login.failed", "warning", "alice", "T-100", R"({"why":"50%_off"})", "system", t.id},
        {"login.session_issued", "info", "alice", "T-101", "{}", "system", t.id},
        {"user.operation", "info", "bob", "T-200", "{}", "system", t.id},
        {"login.failed", "warning", "bob_x", "T-201", "{}", "system", t.id},
        {"policy.denied", "warning", "carol", "", "{}", "system", t.id},
        {"login.failed", "warning", "alice", "T-100", "{}", "system", other.id},
        {"transfer.sent", "info", "alice", "T-100", "{}", "transfer", t.id},
    };
    qint64 at = base;
    for (const auto &r : records) {
        // Written straight into the table so that the test sets created_at itself. The corp id
        // follows from the tenant id, which keeps the two columns of a row in agreement.
        s_fx->exec(QStringLiteral("INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, username, task_id,"
                                  " status, details_json, event_category, created_at) VALUES(?,?,?,?,'n1',?,?,'success',?,?,?)"),
                   {QLatin1String(r.type), QLatin1String(r.severity), r.tenant == t.id ? t.corpId : other.corpId, r.tenant,
                    QLatin1String(r.username), QLatin1String(r.task), QLatin1String(r.details), QLatin1String(r.category), at});
        // One hour per row gives each record its own time and makes newest first a fixed order:
        // carol at four hours after base, the first alice at base itself.
        at += 3600;
    }
    // The text is local time without an offset, so the server has to read it in the same time zone
    // as the test. minute(2) names exactly the third record's time.
    const auto minute = [&](qint64 offsetHours) {
        return QDateTime::fromSecsSinceEpoch(base + offsetHours * 3600).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    };
    // A null code marks a case that succeeds and has its rows and total compared. With a code set,
    // only the status and the code count, and users and total are fillers. The total is the number
    // of matches before paging, so it can exceed the rows.
    struct Case {
        const char *name;
        QJsonObject body;
        int status;
        const char *code;
        QStringList users;  // the rows' user names, newest first
        int total;
    };
    // Both time bounds are inclusive: minute(2) still finds bob and minute(1) still finds the
    // second alice. Pages count from 0: the five rows in pairs are carol and bob_x, bob and alice,
    // alice, so pageIdx 1 starts at bob. A page past the end is empty but keeps its total. Names
    // match in any letter case, as OB shows, while b_b would find bob_x or bob only if the
    // underscore or a looser match were let through.
    const Case cases[] = {
        {"no filter: own tenant, system records, newest first", {}, 200, nullptr,
         {"carol", "bob_x", "bob", "alice", "alice"}, 5},
        {"event type", {{"eventType", "login.failed"}}, 200, nullptr, {"bob_x", "alice"}, 2},
        {"severity", {{"severity", "warning"}}, 200, nullptr, {"carol", "bob_x", "alice"}, 3},
        {"event type and severity", {{"eventType", "login.session_issued"}, {"severity", "warning"}}, 200, nullptr, {}, 0},
        {"user name part", {{"username", "bob"}}, 200, nullptr, {"bob_x", "bob"}, 2},
        {"user name wildcard taken literally", {{"username", "b_b"}}, 200, nullptr, {}, 0},
        {"user name, two characters", {{"username", "OB"}}, 200, nullptr, {"bob_x", "bob"}, 2},
        {"user name, two characters, past the last page", {{"username", "ob"}, {"pageIdx", 1}, {"pageRow", 2}},
         200, nullptr, {}, 2},
        {"task id, two characters", {{"taskId", "20"}}, 200, nullptr, {"bob_x", "bob"}, 2},
        {"task id", {{"taskId", "T-10"}}, 200, nullptr, {"alice", "alice"}, 2},
        {"keyword in details, literal", {{"kw", "50%_"}}, 200, nullptr, {"alice"}, 1},
        {"from the third record on", {{"begin", minute(2)}}, 200, nullptr, {"carol", "bob_x", "bob"}, 3},
        {"up to the second record", {{"end", minute(1)}}, 200, nullptr, {"alice", "alice"}, 2},
        {"second page of two rows", {{"pageIdx", 1}, {"pageRow", 2}}, 200, nullptr, {"bob", "alice"}, 5},
        {"third page of two rows", {{"pageIdx", 2}, {"pageRow", 2}}, 200, nullptr, {"alice"}, 5},
        {"system category named", {{"eventCategory", "system"}}, 200, nullptr, {"carol", "bob_x", "bob", "alice", "alice"}, 5},
        {"transfer category refused", {{"eventCategory", "transfer"}}, 400, "bad_event_category", {}, 0},
        {"page row too large", {{"pageRow", 501}}, 400, "bad_page_row", {}, 0},
        {"negative page", {{"pageIdx", -1}}, 400, "bad_page_idx", {}, 0},
        {"other tenant's corp", {{"corpId", "corp-audit-other"}}, 403, "forbidden", {}, 0},
    };
    for (const Case &c : cases) {
        const Answer a = call(t.admin, kAuditSearch, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        // A refused case ends here, since its answer carries no rows to compare.
        if (c.code) {
            EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name;
            continue;
        }
        EXPECT_EQ(ids(a, "username"), c.users) << c.name;
        EXPECT_EQ(a.data().value(QStringLiteral("total")).toInt(), c.total) << c.name;
    }
    // Asked after the table, so that a record this refusal might leave cannot shift the totals
    // above.
    const Answer denied = call(t.user, kAuditSearch, {});
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.code(), QStringLiteral("permission_denied"));
    // The other tenant's administrator sees only its own record.
    EXPECT_EQ(ids(call(other.admin, kAuditSearch, {}), "username"), QStringList{"alice"});
    // The event types the tenant recorded, for the filter's choices.
    const QJsonArray types = call(t.admin, QStringLiteral("/api/v2/audit-reporting/audit-logs/read"), {}).data()
                                 .value(QStringLiteral("rows")).toArray();
    EXPECT_TRUE(types.contains(QStringLiteral("policy.denied"))) << QJsonDocument(types).toJson().toStdString();
}

TEST_F(AuditPolicyE2e, PolicyRulesRoundTrip)
{
    const Tenant t = makeTenant(QStringLiteral("corp-rules"));
    // Reads the rules back through the API after each change, in the order the server lists them,
    // so the same call shows additions, removals and new priorities.
    const auto search = [&](const QJsonObject &body) { return ids(call(t.admin, kRules + QStringLiteral("search"), body), "policyId"); };

    Answer a = call(t.admin, kRules + QStringLiteral("create"), {{"category", "access"}, {"policyId", "A1"}, {"name", "first"}, {"effect", "allow"}});
    ASSERT_EQ(a.status, 200) << a.text();
    a = call(t.admin, kRules + QStringLiteral("create"), {{"category", "access"}, {"policyId", "A2"}, {"name", "second"}});
    ASSERT_EQ(a.status, 200) << a.text();
    // A1 is already taken within its category, so the name "again" must not be stored; the listing
    // below still has A1 once.
    a = call(t.admin, kRules + QStringLiteral("create"), {{"category", "access"}, {"policyId", "A1"}, {"name", "again"}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), QStringLiteral("policy_id_exists"));
    // A rule of a second category, which the search by category must leave out and the search
    // without a filter must put after the access rules.
    a = call(t.admin, kRules + QStringLiteral("create"), {{"category", "rateLimit"}, {"policyId", "R1"}, {"name", "up"},
                                                          {"direction", "upload"}, {"metric", "requests"}, {"limitValue", 3}});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(search({{"category", "access"}}), (QStringList{"A1", "A2"}));
    EXPECT_EQ(search({}), (QStringList{"A1", "A2", "R1"}));

    // Update: a new name and a disabled rule, the version counting up. (A deny rule for every
    // action would refuse the administrator's own next requests, so the rules here allow.)
    a = call(t.admin, kRules + QStringLiteral("update"), {{"category", "access"}, {"policyId", "A1"}, {"name", "renamed"}, {"enabled", false}});
    ASSERT_EQ(a.status, 200) << a.text();
    // One query joins three columns into one text. The version is 1 after the create and 2 after
    // the single update, so the refused second create of A1 did not count it up; enabled is stored
    // as 0.
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT name || '/' || enabled || '/' || policy_version FROM access_policy"
                                        " WHERE tenant_id=? AND policy_id='A1'"), {t.id}).toString(),
              QStringLiteral("renamed/0/2"));
    // An update does not create: an unknown id is refused instead of becoming a new rule.
    a = call(t.admin, kRules + QStringLiteral("update"), {{"category", "access"}, {"policyId", "nope"}, {"name", "x"}});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.code(), QStringLiteral("policy_not_found"));

    // Reorder: A2 before A1.
    a = call(t.admin, kRules + QStringLiteral("reorder"),
             {{"category", "access"}, {"items", QJsonArray{QJsonObject{{"policyId", "A2"}, {"priority", 1}},
                                                          QJsonObject{{"policyId", "A1"}, {"priority", 2}}}}});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data().value(QStringLiteral("updated")).toInt(), 2);
    EXPECT_EQ(search({{"category", "access"}}), (QStringList{"A2", "A1"}));

    // Delete: gone from the search; a second delete finds nothing.
    a = call(t.admin, kRules + QStringLiteral("delete"), {{"category", "access"}, {"policyId", "A2"}});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_TRUE(a.data().value(QStringLiteral("deleted")).toBool());
    // Deleting is repeatable: the second call reports deleted as false, and only that member is
    // looked at.
    EXPECT_FALSE(call(t.admin, kRules + QStringLiteral("delete"), {{"category", "access"}, {"policyId", "A2"}})
                     .data().value(QStringLiteral("deleted")).toBool());
    EXPECT_EQ(search({{"category", "access"}}), QStringList{"A1"});

    // Each writing route left its user-operation record; a plain user may do none of it.
    for (const char *key : {"policy.create", "policy.update", "policy.reorder", "policy.delete"})
        EXPECT_GE(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE tenant_id=? AND action_key=?"),
                             {t.id, QLatin1String(key)}).toInt(), 1) << key;
    a = call(t.user, kRules + QStringLiteral("create"), {{"category", "access"}, {"policyId", "U1"}, {"name", "mine"}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.code(), QStringLiteral("permission_denied"));
}

// The audit search answers POST only: a GET is refused with 405 and the methods it takes, the
// policy-rule listing takes both.
TEST_F(AuditPolicyE2e, MethodsEachRouteTakes)
{
    const Tenant t = makeTenant(QStringLiteral("corp-methods"));
    // The Allow header is needed here, so the request goes through the plain client with its own
    // bearer header instead of call(), which gives back a JsonAnswer.
    HttpClient client(s_server->host(), s_server->port());
    const auto reply = client.request("GET", kAuditSearch.toUtf8(), {{"Authorization", "Bearer " + t.admin.toUtf8()}});
    EXPECT_EQ(reply.status, 405);
    EXPECT_TRUE(reply.header("Allow").contains("POST")) << reply.header("Allow").toStdString();
    EXPECT_FALSE(reply.header("Allow").contains("GET")) << reply.header("Allow").toStdString();
    // The GET has no body and therefore no filter; only its status matters, as this tenant has
    // made no rules.
    EXPECT_EQ(call(t.admin, kRules + QStringLiteral("search"), {}, "GET").status, 200);
}

} // namespace
