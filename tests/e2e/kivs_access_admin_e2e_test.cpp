// Organisation-access and account-security routes over real HTTP against the started server:
// role and whitelist routes as tables of cases including cross-tenant attempts, a whitelist taking
// effect on the next request, and the inactive-account job of the maintenance pass.
#include "base/kivs_security.h"
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using kivstest::ServerLauncher;
using kivstest::SessionFixture;

using Answer = kivstest::JsonAnswer;

// Tests send HTTP requests to one started server and check both the answer and the database rows
// behind it. Tenants, users, roles and sessions are written straight into the database through
// s_fx, mostly by makeWorld, and the resulting tokens go into call or callWith, which return
// status, code and data. Server and database are shared by the tests, so each test names its
// tenants with a suffix of its own to keep its rows apart. The case tables run from top to bottom
// against the same data, so a case can depend on an earlier one.
class AccessAdminE2e : public kivstest::StartedServerTest<AccessAdminE2e> {
public:
    // The settings hold for the shared server and so for every test here: maintenance passes run
    // each second during the other tests too.
    static void configure(QJsonObject &c)
    {
        // Multi-tenant mode is needed because the tests put several tenants side by side; the
        // configured "corp-root" is none of those they create.
        c.insert(QStringLiteral("tenant"), QJsonObject{{QStringLiteral("mode"), QStringLiteral("multi")}, {QStringLiteral("corpId"), QStringLiteral("corp-root")}});
        // A short maintenance pass so the inactive-account job runs within the test.
        c.insert(QStringLiteral("maintenance"), QJsonObject{{QStringLiteral("intervalSeconds"), 1}});
    }

protected:
    // An empty object sends no body at all.
    static Answer call(const QString &token, const QString &path, const QJsonObject &body,
                       const QByteArray &method = "POST")
    {
        // With an empty object the server gets zero bytes, not "{}". Some routes accept that, as
        // roles/read does, while the whitelist update answers "bad_json".
        return kivstest::callJson(*s_server, token, path, body.isEmpty() ? QByteArray() : kivstest::jsonBody(body), method);
    }

    // Adds request headers to a POST. Unlike call, it serialises the body even when the object is
    // empty.
    static Answer callWith(const QString &token, const QString &path, const QJsonObject &body,
                           const QList<QPair<QByteArray, QByteArray>> &extra)
    {
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body), "POST", extra);
    }
};

// The value ends in a slash, so routes are appended without a leading one.
const QString kBase = QStringLiteral("/api/v2/organization-access/");

// Two tenants, each with an administrator and a plain user; the second tenant owns a role.
struct World {
    // The accounts of tenant B get no session: they serve as targets that tenant A's callers must
    // not reach.
    qint64 tenantA = 0, tenantB = 0;
    // managerA is a plain user with an added grant, and platform belongs to neither tenant.
    qint64 adminA = 0, userA = 0, managerA = 0, adminB = 0, userB = 0, platform = 0;
    // The role is held by userB, and its ID is used for the attempts across tenants.
    qint64 roleB = 0;
    QString tokAdminA, tokUserA, tokManagerA, tokPlatform;
};

// Sets up the same cast for each suffix. The user names repeat from world to world, as in
// "admin-a", and are told apart by their tenant; the platform account has no tenant, so the suffix
// goes into its own name.
World makeWorld(SessionFixture &fx, const QString &suffix)
{
    World w;
    const QString a = QStringLiteral("corp-a-") + suffix, b = QStringLiteral("corp-b-") + suffix;
    w.tenantA = fx.addTenant(a);
    w.tenantB = fx.addTenant(b);
    w.adminA = fx.addUser(w.tenantA, a, QStringLiteral("admin-a"), QStringLiteral("admin"));
    w.userA = fx.addUser(w.tenantA, a, QStringLiteral("user-a"));
    w.managerA = fx.addUser(w.tenantA, a, QStringLiteral("manager-a"));
    // This one permission puts the manager between a plain user and an administrator: it may
    // manage users, but the tests expect it to be refused on administrators.
    fx.grant(w.managerA, w.tenantA, a, QStringLiteral("managers"), QStringLiteral("user:manage"));
    w.adminB = fx.addUser(w.tenantB, b, QStringLiteral("admin-b"), QStringLiteral("admin"));
    w.userB = fx.addUser(w.tenantB, b, QStringLiteral("user-b"));
    // grant creates the role, assigns it to the user and returns the role's ID.
    w.roleB = fx.grant(w.userB, w.tenantB, b, QStringLiteral("b-readers"), QStringLiteral("audit:read"));
    w.platform = fx.addPlatformAccount(QStringLiteral("root-") + suffix);
    w.tokAdminA = fx.sessionFor(w.adminA);
    w.tokUserA = fx.sessionFor(w.userA);
    w.tokManagerA = fx.sessionFor(w.managerA);
    w.tokPlatform = fx.platformSessionFor(w.platform);
    return w;
}

// The order of the cases matters: "auditors" is created by one case, refused as a duplicate by the
// next, and later read, emptied and deleted after the loop.
TEST_F(AccessAdminE2e, RoleRoutesAnswerEachCase)
{
    const World w = makeWorld(*s_fx, QStringLiteral("roles"));
    const QString corpA = QStringLiteral("corp-a-roles"), corpB = QStringLiteral("corp-b-roles");
    // With an empty token the cases would fail with 401 and hide the real cause, so the test stops
    // here.
    ASSERT_FALSE(w.tokAdminA.isEmpty());
    struct Case {
        // The name appears in the failure text, as all cases share the same check lines.
        const char *name;
        QString token;
        const char *route;
        QJsonObject body;
        int status;
        // A null code means that only the status is compared.
        const char *code;
    };
    // The ID is sent as text here; other tests send IDs as JSON numbers, and the routes take both.
    const QString roleBId = QString::number(w.roleB);
    // Without a corpId the caller's own tenant is meant, but an empty one is an error. Another
    // tenant's role named by ID is found and refused with 403, while a key is looked up in the
    // caller's tenant and gives 404, as if the role did not exist. The successful creation names
    // "audit:read" three times, once with blanks around it and once through permissionKeys.
    // "managers" cannot be deleted because managerA holds it.
    const Case cases[] = {
        {"no session", QString(), "roles/read", {}, 401, nullptr},
        {"user without user:manage", w.tokUserA, "roles/read", {}, 403, "permission_denied"},
        {"own tenant listing", w.tokAdminA, "roles/read", {}, 200, nullptr},
        {"other tenant listing", w.tokAdminA, "roles/read", {{"corpId", corpB}}, 403, "permission_denied"},
        {"empty corp", w.tokAdminA, "roles/read", {{"corpId", ""}}, 400, "missing_corp_id"},
        {"create without name", w.tokAdminA, "roles/create", {{"roleKey", "x"}}, 400, "bad_role_request"},
        {"unknown permission", w.tokAdminA, "roles/create", {{"roleKey", "x"}, {"name", "X"}, {"permissions", QJsonArray{"no:such"}}}, 400, "permission_not_found"},
        {"platform permission", w.tokAdminA, "roles/create", {{"roleKey", "x"}, {"name", "X"}, {"permissions", QJsonArray{"node:manage"}}}, 403, "permission_not_assignable"},
        {"create in own tenant", w.tokAdminA, "roles/create", {{"roleKey", "auditors"}, {"name", "Auditors"}, {"permissions", QJsonArray{"audit:read", " audit:read "}}, {"permissionKeys", "audit:read"}}, 200, nullptr},
        {"duplicate key", w.tokAdminA, "roles/create", {{"roleKey", "auditors"}, {"name", "Again"}}, 409, "role_key_exists"},
        {"create in other tenant", w.tokAdminA, "roles/create", {{"corpId", corpB}, {"roleKey", "sneaky"}, {"name", "S"}}, 403, "permission_denied"},
        {"change other tenant's role by id", w.tokAdminA, "roles/update", {{"roleId", roleBId}, {"name", "Mine"}}, 403, "role_scope_forbidden"},
        {"change other tenant's role by key", w.tokAdminA, "roles/update", {{"roleKey", "b-readers"}, {"name", "Mine"}}, 404, "role_not_found"},
        {"grant on other tenant's role", w.tokAdminA, "roles/set", {{"roleId", roleBId}, {"permissions", QJsonArray{}}}, 403, "role_scope_forbidden"},
        {"delete other tenant's role", w.tokAdminA, "roles/delete", {{"roleId", roleBId}}, 403, "role_scope_forbidden"},
        {"delete a role in use", w.tokAdminA, "roles/delete", {{"roleKey", "managers"}}, 409, "role_in_use"},
        {"platform admin, unknown corp", w.tokPlatform, "roles/read", {{"corpId", "nowhere"}}, 404, "tenant_not_found"},
        {"platform admin reads tenant b", w.tokPlatform, "roles/read", {{"corpId", corpB}}, 200, nullptr},
    };
    for (const Case &c : cases) {
        const Answer a = call(c.token, kBase + QLatin1String(c.route), c.body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << QJsonDocument(a.json).toJson().toStdString();
        if (c.code) {
            EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name;
        }
    }
    // The role other tenant owns is untouched, and the listing of tenant a never shows it.
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT name FROM role WHERE id=?"), {w.roleB}).toString(), QStringLiteral("b-readers"));
    // The keyword would match "b-readers", so a total of 0 shows that the search stays within
    // tenant A.
    const Answer listing = call(w.tokAdminA, kBase + QStringLiteral("roles/read"), {{"keyword", "reader"}});
    EXPECT_EQ(listing.data().value(QStringLiteral("total")).toInt(), 0);
    // The repeated grant was stored once; then it is replaced, then the role deleted.
    const Answer created = call(w.tokAdminA, kBase + QStringLiteral("roles/read"), {{"keyword", "auditors"}});
    // Exactly one match is required before the first item is read.
    ASSERT_EQ(created.data().value(QStringLiteral("total")).toInt(), 1);
    const QJsonObject role = created.data().value(QStringLiteral("items")).toArray().at(0).toObject();
    // Three mentions of the permission in the creation must end as one entry, so trimming comes
    // before the removal of repeats.
    EXPECT_EQ(role.value(QStringLiteral("permissions")).toArray(), QJsonArray{"audit:read"});
    // An empty array is a valid replacement that takes away all permissions; it is not treated as
    // a member left out.
    const Answer cleared = call(w.tokAdminA, kBase + QStringLiteral("roles/set"), {{"roleKey", "auditors"}, {"permissions", QJsonArray{}}});
    EXPECT_EQ(cleared.status, 200);
    EXPECT_TRUE(cleared.data().value(QStringLiteral("permissions")).toArray().isEmpty());
    // Nobody holds "auditors", so the deletion passes where the one of "managers" was refused with
    // 409.
    const Answer deleted = call(w.tokAdminA, kBase + QStringLiteral("roles/delete"), {{"roleKey", "auditors"}});
    EXPECT_EQ(deleted.status, 200);
    EXPECT_TRUE(deleted.data().value(QStringLiteral("deleted")).toBool());
    // The writing routes leave a user-operation record; the listing none.
    EXPECT_GE(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE action_key='role.create'")).toInt(), 1);
}

TEST_F(AccessAdminE2e, UserRoleAssignmentStaysInsideTheTenant)
{
    const World w = makeWorld(*s_fx, QStringLiteral("uroles"));
    // The role is given to adminA, which creates it in tenant A while userA does not hold it yet.
    // The successful call further down then has something to assign.
    const qint64 roleA = s_fx->grant(w.adminA, w.tenantA, QStringLiteral("corp-a-uroles"), QStringLiteral("a-role"),
                                     QStringLiteral("audit:read"));
    struct Case {
        const char *name;
        QString token;
        QJsonObject body;
        int status;
        const char *code;
    };
    // A user of the other tenant is reported as not found, while a role of the other tenant given
    // by ID is a scope error. The manager is refused on an administrator even with an empty role
    // list, since that would strip the administrator's roles.
    const Case cases[] = {
        {"missing user", w.tokAdminA, {{"roles", QJsonArray{}}}, 400, "missing_user_id"},
        {"user of other tenant by id", w.tokAdminA, {{"userId", w.userB}}, 404, "user_not_found"},
        {"role of other tenant by id", w.tokAdminA, {{"userId", w.userA}, {"roleIds", QJsonArray{w.roleB}}}, 403, "role_scope_forbidden"},
        {"role of other tenant by key", w.tokAdminA, {{"userId", w.userA}, {"roleKeys", QJsonArray{"b-readers"}}}, 404, "role_not_found"},
        {"manager on an administrator", w.tokManagerA, {{"userId", w.adminA}, {"roles", QJsonArray{}}}, 403, "role_scope_forbidden"},
    };
    // Renders the assignments of three users as one text such as "4:7,5:9". The inner query sorts
    // the rows first, so equal assignments give equal texts before and after the calls.
    const auto assignments = [&] {
        return s_fx->exec(QStringLiteral("SELECT group_concat(user_id || ':' || role_id) FROM (SELECT user_id, role_id "
                                         "FROM user_role WHERE user_id IN (?, ?, ?) ORDER BY user_id, role_id)"),
                          {w.userA, w.adminA, w.userB})
            .toString();
    };
    // The snapshot is not empty: makeWorld gave userB a role, and adminA received one just above.
    const QString before = assignments();
    for (const Case &c : cases) {
        const Answer a = call(c.token, kBase + QStringLiteral("users/set"), c.body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << QJsonDocument(a.json).toJson().toStdString();
        if (c.code) {
            EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name;
        }
    }
    // None of the refused calls changed an assignment.
    EXPECT_EQ(assignments(), before);

    // The same role is named three times: by numeric ID, by ID as text and by key. The user ID is
    // sent as text as well.
    const Answer own = call(w.tokAdminA, kBase + QStringLiteral("users/set"),
                            {{"userId", QString::number(w.userA)},
                             {"roleIds", QJsonArray{roleA, QString::number(roleA)}},
                             {"roles", "a-role"}});
    EXPECT_EQ(own.status, 200) << QJsonDocument(own.json).toJson().toStdString();
    // With a single row the joined text is just the ID. A second row would give something like
    // "7,7", which converts to 0 and fails the comparison.
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT group_concat(role_id) FROM user_role WHERE user_id=?"), {w.userA})
                  .toLongLong(),
              roleA);
    // userB still has the one role from makeWorld.
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM user_role WHERE user_id=?"), {w.userB}).toInt(), 1);
}

// Several clients writing at once: each write waits for the others instead of failing with
// "database is locked". Every client replaces its own user's roles again and again while the
// others do the same and also change their users' names.
TEST_F(AccessAdminE2e, ConcurrentWritersAllSucceed)
{
    const World w = makeWorld(*s_fx, QStringLiteral("busy"));
    const QString corpA = QStringLiteral("corp-a-busy");
    const qint64 roleA = s_fx->grant(w.adminA, w.tenantA, corpA, QStringLiteral("busy-role"), QStringLiteral("audit:read"));
    // Six clients with twelve rounds of two requests make 144 writes that compete for the
    // database.
    constexpr int kClients = 6;
    constexpr int kRounds = 12;
    QList<qint64> users;
    for (int i = 0; i < kClients; ++i)
        users << s_fx->addUser(w.tenantA, corpA, QStringLiteral("busy-%1").arg(i));
    // The list gets its full size up front and each thread writes only to its own slot, so no lock
    // is needed. The main thread reads it after all threads have ended.
    QList<QStringList> failures(kClients);
    QList<QThread *> threads;
    for (int i = 0; i < kClients; ++i) {
        // The index is captured by value because the loop moves on before the thread runs.
        // Everything else is captured by reference and outlives the threads, which are waited for
        // below.
        threads << QThread::create([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                // Even rounds grant the role and odd rounds clear it. With twelve rounds the last
                // is round 11, a clearing one; the final check for zero rows needs kRounds to stay
                // even.
                const bool grant = round % 2 == 0;
                const Answer set = call(w.tokAdminA, kBase + QStringLiteral("users/set"),
                                        {{"userId", users.at(i)}, {"roleIds", grant ? QJsonArray{roleA} : QJsonArray{}}});
                // Failures are gathered as text and asserted later in the main thread, where the
                // output of one client stays together.
                if (set.status != 200)
                    failures[i] << QStringLiteral("users/set %1: %2").arg(set.status).arg(QString::fromUtf8(QJsonDocument(set.json).toJson(QJsonDocument::Compact)));
                // This route finds the account by its user name, passed as "id", whereas users/set
                // takes the numeric ID.
                const Answer update = call(w.tokAdminA, kBase + QStringLiteral("users/update"),
                                           {{"corpId", corpA}, {"id", QStringLiteral("busy-%1").arg(i)},
                                            {"name", QStringLiteral("Busy %1/%2").arg(i).arg(round)}});
                if (update.status != 200)
                    failures[i] << QStringLiteral("users/update %1: %2").arg(update.status).arg(QString::fromUtf8(QJsonDocument(update.json).toJson(QJsonDocument::Compact)));
            }
        });
    }
    // All threads are created before the first one starts, which makes their writes overlap more.
    for (QThread *t : threads)
        t->start();
    for (QThread *t : threads) {
        // A QThread must have finished before it is deleted; destroying a running one aborts the
        // program.
        t->wait();
        delete t;
    }
    for (int i = 0; i < kClients; ++i)
        EXPECT_TRUE(failures.at(i).isEmpty()) << failures.at(i).join(QLatin1Char('\n')).toStdString();
    // The last round of each client removed the role again.
    for (qint64 user : users)
        EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM user_role WHERE user_id=?"), {user}).toInt(), 0);
}

TEST_F(AccessAdminE2e, WhitelistRoutesAnswerEachCaseAndWriteAllOrNothing)
{
    const World w = makeWorld(*s_fx, QStringLiteral("wl"));
    const QString route = kBase + QStringLiteral("user-ip-whitelists/update");
    const auto addresses = [](int count) {
        QJsonArray list;
        for (int i = 0; i < count; ++i)
            list.append(QStringLiteral("10.0.0.%1").arg(i + 1));
        return list;
    };
    struct Case {
        const char *name;
        QString token;
        QJsonObject body;
        int status;
        const char *code;
    };
    // Malformed requests give 400, requests that are well formed but fit no permitted set of users
    // give 409, and scope violations give 403. Two cases mix a permitted user with a forbidden
    // one, userA with userB and userA with adminA: the whole call must be refused, and userA must
    // not get a rule either. A filter stands for all its matches, so a paging member inside it is
    // an error.
    const Case cases[] = {
        {"no whitelist", w.tokAdminA, {{"userIds", QJsonArray{w.userA}}}, 400, "bad_user_ip_whitelist_request"},
        {"bad entry", w.tokAdminA, {{"userIds", QJsonArray{w.userA}}, {"ipWhitelist", QJsonArray{"10.0.0.1", "not-an-ip"}}}, 400, "bad_ip_whitelist"},
        {"number entry", w.tokAdminA, {{"userIds", QJsonArray{w.userA}}, {"ipWhitelist", QJsonArray{5}}}, 400, "bad_ip_whitelist"},
        {"65 entries", w.tokAdminA, {{"userIds", QJsonArray{w.userA}}, {"ipWhitelist", addresses(65)}}, 400,
         "ip_whitelist_too_many_entries"},
        {"fractional id", w.tokAdminA, {{"userIds", QJsonArray{5.5}}, {"ipWhitelist", QJsonArray{}}}, 400, "bad_user_ip_whitelist_target"},
        {"empty ids", w.tokAdminA, {{"userIds", QJsonArray{}}, {"ipWhitelist", QJsonArray{}}}, 400, "bad_user_ip_whitelist_target"},
        {"selection and userIds", w.tokAdminA, {{"userIds", QJsonArray{w.userA}}, {"selection", QJsonObject{{"mode", "explicit"}, {"userIds", QJsonArray{w.userA}}}}, {"ipWhitelist", QJsonArray{}}}, 400, "bad_user_ip_whitelist_selection"},
        {"paging in filter", w.tokAdminA, {{"selection", QJsonObject{{"mode", "filter"}, {"pageRow", 20}}}, {"ipWhitelist", QJsonArray{}}}, 400, "bad_user_ip_whitelist_filter_pagination"},
        {"deleted filter", w.tokAdminA, {{"selection", QJsonObject{{"mode", "filter"}, {"statusFilter", "deleted"}}}, {"ipWhitelist", QJsonArray{}}}, 409, "user_ip_whitelist_deleted_filter"},
        {"filter matches nothing", w.tokAdminA, {{"selection", QJsonObject{{"mode", "filter"}, {"keyword", "nobody-here"}}}, {"ipWhitelist", QJsonArray{"10.0.0.1"}}}, 409, "user_ip_whitelist_no_matching_users"},
        {"user of other tenant", w.tokAdminA, {{"userIds", QJsonArray{w.userA, w.userB}}, {"ipWhitelist", QJsonArray{"10.0.0.1"}}}, 409, "user_ip_whitelist_target_not_found"},
        {"other tenant's corp", w.tokAdminA, {{"corpId", "corp-b-wl"}, {"userIds", QJsonArray{w.userB}}, {"ipWhitelist", QJsonArray{"10.0.0.1"}}}, 403, "permission_denied"},
        {"manager on an administrator", w.tokManagerA, {{"userIds", QJsonArray{w.userA, w.adminA}}, {"ipWhitelist", QJsonArray{"10.0.0.1"}}}, 403, "role_scope_forbidden"},
    };
    // The checks in the loop do not stop the test, so one run reports every failing case.
    for (const Case &c : cases) {
        const Answer a = call(c.token, route, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << QJsonDocument(a.json).toJson().toStdString();
        if (c.code) {
            EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name;
        }
    }
    // None of the refused calls wrote a rule.
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM access_policy WHERE policy_id LIKE 'USER-IP-ID-%' AND tenant_id IN (?, ?)"),
                         {w.tenantA, w.tenantB})
                  .toInt(),
              0);
    // GET is not served on this route; an empty POST body is bad JSON.
    EXPECT_EQ(call(w.tokAdminA, route, {}, "GET").status, 405);
    // An empty object makes call send no body at all, which this route rejects.
    EXPECT_EQ(call(w.tokAdminA, route, {}).code(), QStringLiteral("bad_json"));

    // Repeats are folded on both sides. userA appears as number and as text beside managerA, so
    // two users match; the three addresses become two after trimming, in their first order, and
    // the wildcard entry is kept as written.
    const Answer ok = call(w.tokAdminA, route,
                           {{"userIds", QJsonArray{w.userA, QString::number(w.userA), w.managerA}},
                            {"ipWhitelist", QJsonArray{" 10.0.0.1 ", "10.0.0.1", "10.0.0.*"}}});
    ASSERT_EQ(ok.status, 200) << QJsonDocument(ok.json).toJson().toStdString();
    EXPECT_EQ(ok.data().value(QStringLiteral("matchedCount")).toInt(), 2);
    EXPECT_EQ(ok.data().value(QStringLiteral("ipWhitelist")).toArray(), (QJsonArray{"10.0.0.1", "10.0.0.*"}));
    // IDs come back as text, even those sent as numbers.
    EXPECT_EQ(ok.data().value(QStringLiteral("userIds")).toArray(),
              (QJsonArray{QString::number(w.userA), QString::number(w.managerA)}));
    // The record is written once per successful call, not once per user: two users were changed,
    // yet the count is 1. Refused calls add none.
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.ip_whitelist.updated' AND tenant_id=?"),
                         {w.tenantA})
                  .toInt(),
              1);
}

TEST_F(AccessAdminE2e, WhitelistTakesEffectOnTheNextRequest)
{
    const World w = makeWorld(*s_fx, QStringLiteral("next"));
    const QString route = kBase + QStringLiteral("user-ip-whitelists/update");
    // The manager's user:manage permission is enough for this route, so a refusal here can be put
    // down to the whitelist.
    const QString probe = kBase + QStringLiteral("roles/read");
    // The first answer of 200 proves that access worked before any rule existed.
    ASSERT_EQ(call(w.tokManagerA, probe, {}).status, 200);
    // The manager's own whitelist set to an address the test never uses: its next request is refused.
    ASSERT_EQ(call(w.tokAdminA, route, {{"userIds", QJsonArray{w.managerA}}, {"ipWhitelist", QJsonArray{"192.0.2.10"}}}).status, 200);
    // The session is the one from before the change, so the new rule has to reach sessions that
    // are already open.
    const Answer refused = call(w.tokManagerA, probe, {});
    EXPECT_EQ(refused.status, 403) << QJsonDocument(refused.json).toJson().toStdString();
    // Allowing the loopback address lets it through again; clearing removes the rule.
    ASSERT_EQ(call(w.tokAdminA, route, {{"userIds", QJsonArray{w.managerA}}, {"ipWhitelist", QJsonArray{"127.0.0.1"}}}).status, 200);
    EXPECT_EQ(call(w.tokManagerA, probe, {}).status, 200);
    // The blocking address is set again before the clearing. Otherwise the loopback rule would
    // still let the manager in, and the last check would pass even if nothing had been cleared.
    ASSERT_EQ(call(w.tokAdminA, route, {{"userIds", QJsonArray{w.managerA}}, {"ipWhitelist", QJsonArray{"192.0.2.10"}}}).status, 200);
    // The administrator clears the rule, as the manager is locked out by now. The users are chosen
    // by a filter this time, and an empty address list means removal.
    ASSERT_EQ(call(w.tokAdminA, route, {{"selection", QJsonObject{{"mode", "filter"}, {"keyword", "manager"}}}, {"ipWhitelist", QJsonArray{}}}).status, 200);
    EXPECT_EQ(call(w.tokManagerA, probe, {}).status, 200);
}

TEST_F(AccessAdminE2e, RulesWrittenByAnotherConnectionTakeEffectOnTheNextRequest)
{
    // The server keeps the rules in memory; a change made outside it (here the test's own
    // connection, as a shell or another process would) must still count from the very next request,
    // whichever worker thread serves it.
    const World w = makeWorld(*s_fx, QStringLiteral("kept"));
    // The rule row needs both this name and the tenant ID.
    const QString corpA = QStringLiteral("corp-a-kept");
    const QString probe = kBase + QStringLiteral("roles/read");
    // Repeated calls give several worker threads the chance to load the rules before they change;
    // a single call would reach just one of them.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(call(w.tokManagerA, probe, {}).status, 200);
    // Receives the outcome of the direct statements, which would otherwise fail unnoticed and
    // leave the later checks without meaning.
    bool ok = false;
    // The rule denies every action to the user named "manager-a" in this tenant. It goes straight
    // into the table, so no route of the server gets a chance to refresh its rules.
    s_fx->exec(QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, subject_key,"
                              " action_key, effect, enabled, priority, created_at, updated_at)"
                              " VALUES(?,?,'DENY-KEPT','r','user','manager-a','*','deny',1,1,0,0)"),
               {corpA, w.tenantA}, &ok);
    ASSERT_TRUE(ok);
    // The old answer must not appear even once in the eight calls; the printed index tells which
    // call still saw it.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(call(w.tokManagerA, probe, {}).status, 403) << i;
    // The row is switched off instead of deleted, so the number of rules stays the same and a
    // change inside an existing row has to be noticed.
    s_fx->exec(QStringLiteral("UPDATE access_policy SET enabled=0 WHERE policy_id='DENY-KEPT'"), {}, &ok);
    ASSERT_TRUE(ok);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(call(w.tokManagerA, probe, {}).status, 200) << i;
}

TEST_F(AccessAdminE2e, AccountSecurityPolicyRoutes)
{
    const World w = makeWorld(*s_fx, QStringLiteral("asp"));
    const QString read = kBase + QStringLiteral("account-security-policy/read");
    const QString update = kBase + QStringLiteral("account-security-policy/update");
    // Without a session the answer is 401; the platform account is signed in but gets 403, so its
    // rank does not open this tenant route.
    EXPECT_EQ(call(QString(), read, {}).status, 401);
    EXPECT_EQ(call(w.tokPlatform, read, {}).status, 403);
    // The administrator of tenant A asks for tenant B and receives its own policy: the given
    // corpId is passed over, where roles/read answers 403.
    const Answer doc = call(w.tokAdminA, read, {{"corpId", "corp-b-asp"}});
    ASSERT_EQ(doc.status, 200) << QJsonDocument(doc.json).toJson().toStdString();
    EXPECT_EQ(doc.data().value(QStringLiteral("corpId")).toString(), QStringLiteral("corp-a-asp"));
    // The missing body counts as a request without changes here, not as bad JSON as on the
    // whitelist route.
    EXPECT_EQ(call(w.tokAdminA, update, {}).code(), QStringLiteral("no_policy_changes"));
    const Answer changed = call(w.tokAdminA, update, {{"passwordMinLen", 10}});
    EXPECT_EQ(changed.status, 200) << QJsonDocument(changed.json).toJson().toStdString();
    EXPECT_TRUE(changed.data().value(QStringLiteral("updated")).toBool());
    // Only the absence of a 200 is pinned for GET; the exact status is left open.
    EXPECT_EQ(call(w.tokAdminA, read, {}, "GET").status == 200, false);
}

TEST_F(AccessAdminE2e, UserAccountsCreateChangeDelete)
{
    const World w = makeWorld(*s_fx, QStringLiteral("users"));
    const QString corpA = QStringLiteral("corp-a-users");
    // The name uses a dot, a hyphen and a digit to show that these are allowed. The number is sent
    // as "phone" and comes back as "mobile".
    const Answer created = call(w.tokAdminA, kBase + QStringLiteral("users/create"),
                                {{"corpId", corpA}, {"username", "carol.b-2"}, {"passwd", "Correct-horse-1"}, {"phone", "13800000000"}});
    ASSERT_EQ(created.status, 200) << QJsonDocument(created.json).toJson().toStdString();
    EXPECT_EQ(created.data().value(QStringLiteral("mobile")).toString(), QStringLiteral("13800000000"));
    // The same name in other letter case is the same person to recipients and access rules.
    for (const char *name : {"carol.b-2", "Carol.B-2"})
        EXPECT_EQ(call(w.tokAdminA, kBase + QStringLiteral("users/create"), {{"corpId", corpA}, {"username", name}, {"passwd", "Correct-horse-1"}}).code(),
                  QStringLiteral("user_exists"))
            << name;
    // Control characters (which could forge log lines or drive a terminal) and overlong names are refused.
    for (const char *name : {"carol b", "carol\r\nb", "carol\x1b[2J", "carol\tb", "carol\x7f"}) {
        // The names cover a blank, a line break, an escape sequence, a tab and the delete
        // character. The password is acceptable, as the first creation showed, so the name is the
        // reason for the refusal.
        EXPECT_EQ(call(w.tokAdminA, kBase + QStringLiteral("users/create"), {{"corpId", corpA}, {"username", name}, {"passwd", "Correct-horse-1"}}).code(),
                  QStringLiteral("bad_username"))
            << name;
    }
    // The name has 65 letters that are fine by themselves, so its length alone is at fault.
    EXPECT_EQ(call(w.tokAdminA, kBase + QStringLiteral("users/create"),
                   {{"corpId", corpA}, {"username", QString(65, QLatin1Char('c'))}, {"passwd", "Correct-horse-1"}})
                  .code(),
              QStringLiteral("bad_username"));
    // "enabled": false is stored and answered as status 1. An active account has 0 and a deleted
    // one 9.
    EXPECT_EQ(call(w.tokAdminA, kBase + QStringLiteral("users/update"), {{"corpId", corpA}, {"id", "carol.b-2"}, {"enabled", false}}).data()
                  .value(QStringLiteral("status")).toInt(),
              1);
    // An administrator's password reset is checked against the policy and asks the user to sign in again.
    const Answer reset = call(w.tokAdminA, kBase + QStringLiteral("users/update"),
                              {{"corpId", corpA}, {"id", "carol.b-2"}, {"passwd", "Another-horse-2"}});
    ASSERT_EQ(reset.status, 200) << QJsonDocument(reset.json).toJson().toStdString();
    EXPECT_TRUE(reset.data().value(QStringLiteral("passwordReset")).toBool());
    EXPECT_TRUE(reset.data().value(QStringLiteral("reauthenticationRequired")).toBool());
    // One character fails the password policy, and an administrator's reset does not get round
    // that.
    EXPECT_EQ(call(w.tokAdminA, kBase + QStringLiteral("users/update"), {{"corpId", corpA}, {"id", "carol.b-2"}, {"passwd", "x"}}).status,
              400);
    // "admin-a" is the account that makes the call.
    EXPECT_EQ(call(w.tokAdminA, kBase + QStringLiteral("users/delete"), {{"corpId", corpA}, {"id", "admin-a"}}).code(),
              QStringLiteral("self_delete_forbidden"));
    EXPECT_EQ(call(w.tokAdminA, kBase + QStringLiteral("users/delete"), {{"corpId", corpA}, {"id", "carol.b-2"}}).status, 200);
    // A deleted account is gone for updates: "status" 9 (or "9") must not bring it back.
    for (const QJsonValue &status : {QJsonValue(9), QJsonValue(QStringLiteral("9"))}) {
        // Both the number and the text are tried, because the route reads values leniently and
        // either form could otherwise pass as a valid status.
        const Answer revived = call(w.tokAdminA, kBase + QStringLiteral("users/update"), {{"corpId", corpA}, {"id", "carol.b-2"}, {"status", status}});
        EXPECT_EQ(revived.status, 404);
        EXPECT_EQ(revived.code(), QStringLiteral("not_found"));
    }
    // Deletion keeps the row and marks it with 9, which also shows that the refused updates left
    // it alone.
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT status FROM app_user WHERE tenant_id=? AND username='carol.b-2'"), {w.tenantA}).toInt(), 9);
    // Deleting twice is reported as not found, not as a second success.
    EXPECT_EQ(call(w.tokAdminA, kBase + QStringLiteral("users/delete"), {{"corpId", corpA}, {"id", "carol.b-2"}}).code(), QStringLiteral("not_found"));
    // The name stays taken: accounts are found by their names, and a new account of the name
    // would be found as the deleted one.
    const Answer again = call(w.tokAdminA, kBase + QStringLiteral("users/create"),
                              {{"corpId", corpA}, {"username", "carol.b-2"}, {"passwd", "Correct-horse-1"}});
    // The kept row still holds the name, so the creation ends in a conflict.
    EXPECT_EQ(again.status, 409) << again.text();
    EXPECT_EQ(again.code(), QStringLiteral("user_exists"));
    // Another tenant's user is out of reach.
    EXPECT_EQ(call(w.tokAdminA, kBase + QStringLiteral("users/delete"), {{"corpId", corpA}, {"id", "user-b"}}).code(), QStringLiteral("not_found"));
    // The search is limited to active accounts of tenant A; the loop below looks for the user of
    // tenant B among them.
    const Answer page = call(w.tokAdminA, kBase + QStringLiteral("users/search"), {{"corpId", corpA}, {"statusFilter", "active"}});
    ASSERT_EQ(page.status, 200);
    for (const QJsonValue &row : page.data().value(QStringLiteral("rows")).toArray())
        EXPECT_NE(row.toObject().value(QStringLiteral("username")).toString(), QStringLiteral("user-b"));
}

// Who may change which account, and what a refused change leaves: an account holding
// "user:manage" changes its own name but not its password, status or placement; it changes
// another plain account but not an administrator; the login name never changes; a tenant or
// platform administrator changes an administrator. A refused change writes nothing.
TEST_F(AccessAdminE2e, AccountChangesFollowWhoMayChangeWhat)
{
    const World w = makeWorld(*s_fx, QStringLiteral("changes"));
    const QString corpA = QStringLiteral("corp-a-changes");
    // The stored hash is read before the cases run, so the comparison at the end shows whether the
    // refused password change wrote anything.
    const QByteArray managerPassword
        = s_fx->exec(QStringLiteral("SELECT password_hash FROM app_user WHERE id=?"), {w.managerA}).toByteArray();
    struct Case {
        const char *name;
        QString token;
        QJsonObject body;
        int status;
        const char *code;
    };
    // The order counts. The case with userA's own session comes before the one that disables
    // userA, because a disabled account could be refused for another reason. The platform
    // administrator's change of admin-a comes last and sets the name checked at the end. The
    // manager may rename itself, but its password, status, roles, department and sort order are
    // refused one by one, so that a gap in a single member shows up.
    const Case cases[] = {
        {"own name", w.tokManagerA, {{"id", "manager-a"}, {"name", "Manager A"}}, 200, nullptr},
        {"own password", w.tokManagerA, {{"id", "manager-a"}, {"passwd", "Another-horse-2"}}, 403, "permission_denied"},
        {"own status", w.tokManagerA, {{"id", "manager-a"}, {"enabled", false}}, 403, "permission_denied"},
        {"own roles", w.tokManagerA, {{"id", "manager-a"}, {"roles", QJsonArray{"user"}}}, 403, "permission_denied"},
        {"own department", w.tokManagerA, {{"id", "manager-a"}, {"deptCode", "d1"}}, 403, "permission_denied"},
        {"own sort order", w.tokManagerA, {{"id", "manager-a"}, {"sortOrder", 1}}, 403, "permission_denied"},
        {"without user:manage", w.tokUserA, {{"id", "user-a"}, {"name", "Me"}}, 403, "permission_denied"},
        {"a plain account", w.tokManagerA, {{"id", "user-a"}, {"name", "User A"}, {"enabled", false}}, 200, nullptr},
        {"an administrator", w.tokManagerA, {{"id", "admin-a"}, {"name", "Taken over"}}, 403, "role_scope_forbidden"},
        {"tenant administrator on an administrator", w.tokAdminA, {{"id", "admin-a"}, {"email", "a@corp-a.example"}},
         200, nullptr},
        {"another login name", w.tokAdminA, {{"id", "user-a"}, {"username", "user-z"}}, 409, "immutable_username"},
        {"no account named", w.tokAdminA, {{"name", "Nobody"}}, 400, "bad_user_request"},
        {"unknown account", w.tokAdminA, {{"id", "nobody"}, {"name", "Nobody"}}, 404, "not_found"},
        {"another tenant's account", w.tokAdminA, {{"id", "user-b"}, {"name", "Mine"}}, 404, "not_found"},
        {"platform administrator on an administrator", w.tokPlatform, {{"id", "admin-a"}, {"name", "Admin A"}}, 200,
         nullptr},
    };
    for (const Case &c : cases) {
        // The body is copied because the case table is constant; every case is aimed at tenant A,
        // which is also how the platform account says which tenant it means.
        QJsonObject body = c.body;
        body.insert(QStringLiteral("corpId"), corpA);
        const Answer a = call(c.token, kBase + QStringLiteral("users/update"), body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        if (c.code) {
            EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name;
        }
    }
    // A column name cannot be bound as a parameter, so it is put into the statement as text; the
    // callers pass fixed names from the table.
    const auto column = [](const char *name, qint64 id) {
        return s_fx->exec(QStringLiteral("SELECT %1 FROM app_user WHERE id=?").arg(QLatin1String(name)), {id});
    };
    // The permitted change of the own name is stored, while status and password hash beside it
    // still have their old values.
    EXPECT_EQ(column("display_name", w.managerA).toString(), QStringLiteral("Manager A"));
    EXPECT_EQ(column("status", w.managerA).toInt(), 0);
    EXPECT_EQ(column("password_hash", w.managerA).toByteArray(), managerPassword);
    EXPECT_EQ(column("display_name", w.userA).toString(), QStringLiteral("User A"));
    // Status 1 comes from the manager's permitted change to the plain account.
    EXPECT_EQ(column("status", w.userA).toInt(), 1);
    EXPECT_EQ(column("display_name", w.adminA).toString(), QStringLiteral("Admin A"));
    EXPECT_EQ(column("email", w.adminA).toString(), QStringLiteral("a@corp-a.example"));
    EXPECT_EQ(column("username", w.userA).toString(), QStringLiteral("user-a"));
    // The "another tenant's account" case answered 404, and this confirms that the row of tenant B
    // was not renamed either.
    EXPECT_NE(column("display_name", w.userB).toString(), QStringLiteral("Mine"));
}

// The front proxy's "X-Original-URI" and "X-Original-Method" describe only its own
// authorisation sub-requests: sent by a client on an ordinary call they change nothing, so an
// access rule denying the call cannot be stepped around.
TEST_F(AccessAdminE2e, OriginalRequestHeadersCannotStepAroundADenyRule)
{
    const World w = makeWorld(*s_fx, QStringLiteral("orig"));
    const QString corpA = QStringLiteral("corp-a-orig");
    bool ok = false;
    // The rule denies "user.create" to all subjects in this tenant, so even its administrator is
    // refused. Without it the same call would create an account.
    s_fx->exec(QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, subject_key,"
                              " action_key, effect, enabled, priority, created_at, updated_at)"
                              " VALUES(?,?,'deny-create','deny create','all','','user.create','deny',1,0,0,0)"),
               {corpA, w.tenantA}, &ok);
    ASSERT_TRUE(ok);
    // The plain call comes first and shows that the rule works without extra headers; the others
    // add the headers singly and together.
    const struct {
        const char *name;
        QList<QPair<QByteArray, QByteArray>> headers;
    } cases[] = {
        {"plain call", {}},
        {"original URI of a download", {{"X-Original-URI", "/file-channel/v1/task-download/x"}}},
        {"original method and URI", {{"X-Original-Method", "GET"}, {"X-Original-URI", "/file-channel/v1/task-download/x"}}},
        {"original method only", {{"X-Original-Method", "GET"}}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a new name, "denied-1" to "denied-4", so an account created by one could
        // not turn up in the count of the next.
        const QString name = QStringLiteral("denied-%1").arg(++n);
        const Answer a = callWith(w.tokAdminA, kBase + QStringLiteral("users/create"),
                                  {{"corpId", corpA}, {"username", name}, {"passwd", "Correct-horse-1"}}, c.headers);
        EXPECT_EQ(a.status, 403) << QJsonDocument(a.json).toJson().toStdString();
        // The status alone could hide a write made before the refusal, so the table is checked
        // too.
        EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE tenant_id=? AND username=?"),
                             {w.tenantA, name})
                      .toInt(),
                  0);
    }
}

TEST_F(AccessAdminE2e, ApprovalRequestNeverStoresTheClearPassword)
{
    const World w = makeWorld(*s_fx, QStringLiteral("appr"));
    const QString corpA = QStringLiteral("corp-a-appr");
    // The policy row makes account creation in this tenant wait for approval; the option inside
    // its JSON text switches that on.
    s_fx->exec(QStringLiteral("INSERT INTO approval_policy(corp_id, tenant_id, policy_id, approval_type, enabled, options_json,"
                              " updated_at) VALUES('corp-a-appr', ?, 'p1', 'account.user', 1, '{\"createUserRequiresApproval\":true}', 0)"),
               {w.tenantA});
    // The request names its approver, so that account has to exist in the tenant first.
    s_fx->addApprover(w.tenantA, corpA, QStringLiteral("appr1"));
    const Answer a = call(w.tokAdminA, kBase + QStringLiteral("users/create"),
                          {{"corpId", corpA}, {"username", "dave"}, {"passwd", "Secret-Horse-77"},
                           {"approverUsernames", QJsonArray{"appr1"}}});
    // 202 means that a request was filed and no account was made yet.
    ASSERT_EQ(a.status, 202) << QJsonDocument(a.json).toJson().toStdString();
    EXPECT_TRUE(a.data().value(QStringLiteral("approvalRequired")).toBool());
    const QString payload = s_fx->exec(QStringLiteral("SELECT payload_json FROM approval_request WHERE request_id=?"),
                                       {a.data().value(QStringLiteral("requestId")).toString()})
                                .toString();
    // An empty payload would pass the check for the absent password, so its presence is
    // established first.
    EXPECT_FALSE(payload.isEmpty());
    EXPECT_FALSE(payload.contains(QStringLiteral("Secret-Horse-77")));
    // The password travels in derived form under this member; the blanks test takes such a record
    // apart.
    EXPECT_TRUE(payload.contains(QStringLiteral("passwordRecord")));
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE username='dave'")).toInt(), 0);

    // The name the approved account would get is the one checked, whichever member carries it.
    const struct {
        // In the first two cases "id" is valid and "username" is not. The refusal shows that
        // "username" decides, and that a valid member beside it does not cover for it.
        const char *name;
        QJsonObject names;
    } badNames[] = {
        {"a valid id beside a bad user name", {{"id", "ok1"}, {"username", "Zhang San@hq"}}},
        {"a valid id beside a long user name", {{"id", "ok2"}, {"username", QString(70, QLatin1Char('z'))}}},
        {"a bad user id", {{"userId", "x y"}}},
    };
    // The rest of the body is complete, with a password and an approver that were accepted above,
    // so the name is left as the reason for the 400. The refusal comes at filing time, before
    // anyone is asked to approve.
    for (const auto &c : badNames) {
        QJsonObject body = c.names;
        body.insert("corpId", corpA);
        body.insert("passwd", "Secret-Horse-77");
        body.insert("approverUsernames", QJsonArray{"appr1"});
        const Answer refused = call(w.tokAdminA, kBase + QStringLiteral("users/create"), body);
        EXPECT_EQ(refused.status, 400) << c.name << " " << refused.text();
        EXPECT_EQ(refused.code(), QStringLiteral("bad_username")) << c.name;
    }
}

// A password keeps its surrounding blanks on every path: an administrator's creation, the approval
// request's password record, the signed-in change, an administrator's reset and the sign-in.
TEST_F(AccessAdminE2e, PasswordsKeepTheirBlanksOnEveryPath)
{
    const World w = makeWorld(*s_fx, QStringLiteral("blanks"));
    const QString corpA = QStringLiteral("corp-a-blanks");
    const QString login = QStringLiteral("/api/public/v2/identity-session/sessions/login");
    // The login route is public, so the call carries no token; the account is found by tenant and
    // user name.
    const auto signIn = [&](const QString &password) {
        return call(QString(), login, {{"corpId", corpA}, {"username", "blank"}, {"passwd", password}});
    };
    // Two blanks on either side: if any step trimmed the text, the exact and the trimmed password
    // would give the same result.
    const QString created = QStringLiteral("  Passw0rd99  ");
    ASSERT_EQ(call(w.tokAdminA, kBase + QStringLiteral("users/create"), {{"corpId", corpA}, {"username", "blank"}, {"passwd", created}})
                  .status,
              200);
    const Answer in = signIn(created);
    ASSERT_EQ(in.status, 200) << QJsonDocument(in.json).toJson().toStdString();
    // The trimmed text has to fail. A success would mean that blanks were dropped both when
    // storing and when checking, which the sign-in above could not reveal.
    EXPECT_EQ(signIn(created.trimmed()).code(), QStringLiteral("invalid_credentials"));

    const QString changed = QStringLiteral(" Changed-pass7 ");
    // The user changes the password with the token from its own sign-in. The old password is sent
    // with its blanks too, so its comparison is covered as well.
    const Answer change = call(in.data().value(QStringLiteral("token")).toString(),
                               QStringLiteral("/api/v2/identity-session/password-flows/change-password"),
                               {{"oldPasswd", created}, {"newPasswd", changed}, {"confirmPasswd", changed}});
    ASSERT_EQ(change.status, 200) << QJsonDocument(change.json).toJson().toStdString();
    EXPECT_EQ(signIn(changed).status, 200);
    EXPECT_EQ(signIn(changed.trimmed()).code(), QStringLiteral("invalid_credentials"));

    // An administrator's reset asks for a change at the next sign-in, which the exact text reaches.
    const QString reset = QStringLiteral("\tReset-pass8 ");
    ASSERT_EQ(call(w.tokAdminA, kBase + QStringLiteral("users/update"), {{"corpId", corpA}, {"id", "blank"}, {"passwd", reset}}).status,
              200);
    // This state is reached only after the password was accepted, so it proves that the reset text
    // was stored exactly, its leading tab included.
    EXPECT_EQ(signIn(reset).data().value(QStringLiteral("state")).toString(), QStringLiteral("passwordChangeRequired"));
    EXPECT_EQ(signIn(reset.trimmed()).code(), QStringLiteral("invalid_credentials"));

    // The approval request keeps a record of the password as sent, blanks included.
    s_fx->exec(QStringLiteral("INSERT INTO approval_policy(corp_id, tenant_id, policy_id, approval_type, enabled, options_json,"
                              " updated_at) VALUES(?, ?, 'p-blanks', 'account.user', 1, '{\"createUserRequiresApproval\":true}', 0)"),
               {corpA, w.tenantA});
    // The approval policy was inserted only now, after the direct creation above. Had it been
    // there from the start, that creation would have been filed with 202 instead of 200.
    const QString pending = QStringLiteral(" Pending-pass9  ");
    s_fx->addApprover(w.tenantA, corpA, QStringLiteral("appr1"));
    const Answer filed = call(w.tokAdminA, kBase + QStringLiteral("users/create"),
                              {{"corpId", corpA}, {"username", "later"}, {"passwd", pending},
                               {"approverUsernames", QJsonArray{"appr1"}}});
    ASSERT_EQ(filed.status, 202) << QJsonDocument(filed.json).toJson().toStdString();
    // The record is taken from the stored request itself, because the account does not exist yet
    // and no sign-in can test the password.
    const QJsonObject record = QJsonDocument::fromJson(s_fx->exec(QStringLiteral("SELECT payload_json FROM approval_request WHERE request_id=?"),
                                                                  {filed.data().value(QStringLiteral("requestId")).toString()})
                                                           .toString()
                                                           .toUtf8())
                                   .object()
                                   .value(QStringLiteral("passwordRecord"))
                                   .toObject();
    // Salt and hash are stored as base64 text and must be decoded to bytes before they can be
    // used.
    const QByteArray salt = QByteArray::fromBase64(record.value(QStringLiteral("salt")).toString().toLatin1());
    const QByteArray hash = QByteArray::fromBase64(record.value(QStringLiteral("passwordHash")).toString().toLatin1());
    const int iterations = record.value(QStringLiteral("iterations")).toInt();
    // An absent record would read as 0 iterations, so the test stops before it derives anything
    // from it.
    ASSERT_GT(iterations, 0);
    // Repeats the derivation on the test's side: the configured pepper followed by the password's
    // UTF-8 bytes, with the record's salt and iteration count, to 32 bytes.
    const auto derive = [&](const QString &password) {
        return pbkdf2Sha256(s_fx->config().auth.passwordPepper + password.toUtf8(), salt, iterations, 32);
    };
    EXPECT_EQ(derive(pending), hash);
    // The second comparison shows that the blanks really enter the hash.
    EXPECT_NE(derive(pending.trimmed()), hash);
}

TEST_F(AccessAdminE2e, MaintenancePassDisablesIdleAccountsAndRevokesTheirSessions)
{
    // One reading of the clock serves for all accounts, so their distances from it are exact.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 tenant = s_fx->addTenant(QStringLiteral("corp-idle"));
    const qint64 tenantOff = s_fx->addTenant(QStringLiteral("corp-idle-zero"));
    // With the limit of 30 days set below, 31 days without a sign-in is just over it. The account
    // is an administrator, so the job must not spare that role.
    const qint64 idle = s_fx->addUser(tenant, QStringLiteral("corp-idle"), QStringLiteral("idle"), QStringLiteral("admin"),
                                      0, now - 31 * 86400);
    // A sign-in one day ago is well within the limit.
    const qint64 fresh = s_fx->addUser(tenant, QStringLiteral("corp-idle"), QStringLiteral("fresh"), QStringLiteral("user"),
                                       0, now - 86400);
    // There is no sign-in at all, so the creation 40 days ago has to serve as the start of the
    // idle time.
    const qint64 never = s_fx->addUser(tenant, QStringLiteral("corp-idle"), QStringLiteral("never"), QStringLiteral("user"),
                                       0, QVariant(), now - 40 * 86400);
    // A last sign-in of 0 must not be read as idle since 1970; the account stays enabled.
    const qint64 zeroLogin = s_fx->addUser(tenant, QStringLiteral("corp-idle"), QStringLiteral("zero"), QStringLiteral("user"),
                                           0, 0);
    // At 400 days this account is idle far longer than the others, but its tenant gets no limit in
    // this test, so it must stay enabled.
    const qint64 otherTenant = s_fx->addUser(tenantOff, QStringLiteral("corp-idle-zero"), QStringLiteral("old"),
                                             QStringLiteral("user"), 0, now - 400 * 86400);
    // The session is opened while the account is still enabled; it is the one the job has to
    // revoke.
    const QString token = s_fx->sessionFor(idle);
    ASSERT_FALSE(token.isEmpty());
    // The limit is set after the accounts and the session exist. Passes run every second, and an
    // earlier limit could disable the account before its session was made.
    s_fx->exec(QStringLiteral("UPDATE account_policy SET inactive_account_days=30 WHERE corp_id='corp-idle'"));
    // An UPDATE that matches no row is no error, so reading the value back proves that the policy
    // row exists.
    ASSERT_EQ(s_fx->exec(QStringLiteral("SELECT inactive_account_days FROM account_policy WHERE corp_id='corp-idle'")).toInt(), 30);

    const auto status = [&](qint64 user) {
        return s_fx->exec(QStringLiteral("SELECT status FROM app_user WHERE id=?"), {user}).toInt();
    };
    // Each account is disabled in a transaction of its own: the pass is through with both only
    // once both are disabled.
    ASSERT_TRUE(kivstest::waitUntil([&] { return status(idle) != 0 && status(never) != 0; }, 20000, 100));
    // The wait accepts any status other than 0; here the exact value is required, 1 for disabled
    // and not 9 for deleted.
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT status FROM app_user WHERE id=?"), {idle}).toInt(), 1);
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT status FROM app_user WHERE id=?"), {never}).toInt(), 1);
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT status FROM app_user WHERE id=?"), {fresh}).toInt(), 0);
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT status FROM app_user WHERE id=?"), {zeroLogin}).toInt(), 0);
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT status FROM app_user WHERE id=?"), {otherTenant}).toInt(), 0);
    // Disabling also has to mark the open sessions as revoked, not just bar new ones.
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE user_id=? AND revoked_at IS NULL"), {idle}).toInt(), 0);
    // Exactly one record, although further passes may have run since: an account already disabled
    // is not reported again.
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='account.disabled.inactive'"
                                        " AND user_id=? AND severity='warning'"),
                         {idle})
                  .toInt(),
              1);
    // The effect is confirmed over HTTP as well: the token that was valid before is now refused as
    // no session.
    EXPECT_EQ(call(token, kBase + QStringLiteral("permissions/read"), {}).status, 401);

    // An administrator enables an account the job disabled: its idle time starts again, so the
    // next passes leave it enabled.
    const qint64 keeper = s_fx->addUser(tenant, QStringLiteral("corp-idle"), QStringLiteral("keeper"),
                                        QStringLiteral("admin"), 0, now - 86400);
    // The account still has no sign-in and is still 40 days old, so without a new start of its
    // idle time the next pass would disable it again.
    const Answer enabled = call(s_fx->sessionFor(keeper), kBase + QStringLiteral("users/update"),
                                {{"corpId", "corp-idle"}, {"id", "never"}, {"enabled", true}});
    ASSERT_EQ(enabled.status, 200) << enabled.text();
    // A pass that began after the enabling disables an account as idle as the first was; once it
    // has, it has judged the enabled one too.
    const qint64 later = s_fx->addUser(tenant, QStringLiteral("corp-idle"), QStringLiteral("later"),
                                       QStringLiteral("user"), 0, now - 31 * 86400);
    ASSERT_TRUE(kivstest::waitUntil([&] { return status(later) != 0; }, 20000, 100));
    EXPECT_EQ(status(never), 0);
    // The count of 1 is the record from the first disabling. A second one would show that a pass
    // had disabled the account again in the meantime.
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='account.disabled.inactive'"
                                        " AND user_id=?"),
                         {never})
                  .toInt(),
              1);
}

} // namespace
