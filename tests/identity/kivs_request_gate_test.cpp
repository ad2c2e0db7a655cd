// The request gate called directly, as a table of requests and the answers and audit traces they
// must leave.
#include "db/kivs_db_thread.h"
#include "identity/kivs_request_gate.h"
#include "identity/kivs_session_activity.h"
#include "kivs_identity_fixture.h"

#include <functional>

using namespace kivsidtest;

namespace {

// The path decides which branch of the gate a request reaches. With the same kind of tenant token,
// this route also asks for a granted permission, so alice and grace get different answers here.
const char *const kRbacRoute = "/api/v2/audit-reporting/alert-policies/update";  // audit:alert_manage, action key
const char *const kSessionRoute = "/api/v2/organization-access/account-security-policy/read";  // no platform
const char *const kPlatformRoute = "/api/v2/identity-session/sessions/read-current-user";       // platform allowed
// On this path the request being judged is the one named in originalUri. Without that URI the gate
// has no upload to count, so the rate limit does not apply.
const char *const kProxyAuth = "/internal/nginx/v1/auth/file-channel";

// One tenant with a user for each outcome: alice has no role but an upload limit, grace has the
// permission, mallory matches a deny rule and watched an audit rule. The platform account root
// belongs to no tenant. Tests change this state through f.db() and then call the gate with a token
// from the map.
struct GateFixture {
    IdentityDb f;
    qint64 alice = 0;
    qint64 granted = 0;
    QHash<QString, QString> tokens;  // name -> bearer token

    GateFixture()
    {
        // The call takes no database, so what it clears is not tied to this fixture. It runs
        // before any session is issued, so that nothing noted for an earlier fixture's sessions
        // carries over into this one.
        kivsSessionActivityClearForTests();
        alice = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("alice"));
        granted = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("grace"));
        // Only grace is assigned the role. Alice sits in the same tenant without it, so the
        // permission is the one thing that separates their two cases on the permission route.
        const qint64 role = f.addTenantRole(1, QStringLiteral("corp-a"), QStringLiteral("alerts"));
        f.grant(role, QStringLiteral("audit:alert_manage"));
        f.assign(granted, role);
        f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("mallory"));
        f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("watched"));
        // Each rule names a single user and any action ('*'), so alice and grace stay unaffected
        // while mallory is refused and watched is only recorded.
        addAccessRule("DENY-M", "mallory", "deny");
        addAccessRule("AUDIT-W", "watched", "audit");
        // One upload request per 3600 seconds for alice alone. The first upload spends the whole
        // limit, and the window is long enough that a second one in the same case falls into it.
        exec(f.db(), QStringLiteral(
                         "INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, subject_type,"
                         " subject_key, metric, limit_value, window_seconds, limit_bytes_per_sec, mode, timezone,"
                         " schedule_json, exception_json, enabled, priority, created_at, updated_at)"
                         " VALUES('corp-a',1,'REQ','r','upload','user','alice','requests',1,3600,0,'shared','UTC','{}',"
                         "'{}',1,1,0,0)"));
        // Tokens come after the users, because issueTenant looks up the user's id by name.
        for (const char *name : {"alice", "grace", "mallory", "watched"})
            tokens.insert(QLatin1String(name), issueTenant(QLatin1String(name)));
        const qint64 root = f.addPlatformAccount(QStringLiteral("root"));
        // A platform session is built by hand: it needs the Platform actor type and has neither
        // tenant nor corp id, which issueTenant would fill in.
        AuthUser p;
        p.userId = root;
        p.actorType = KivsActorType::Platform;
        SessionResult s;
        KivsAuth(f.config, f.db()).issueSession(p, &s, nullptr);
        tokens.insert(QStringLiteral("root"), s.token);
    }
    // Adds an enabled rule for one user of corp-a with an empty schedule and no conditions, so
    // only the user decides whether it matches. It can also be called in the middle of a test, to
    // let a rule arrive between two requests.
    void addAccessRule(const char *id, const char *username, const char *effect)
    {
        exec(f.db(), QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type,"
                                    " subject_key, action_key, timezone, schedule_json, effect, conditions_json, enabled,"
                                    " priority, created_at, updated_at)"
                                    " VALUES('corp-a',1,?,'rule','user',?,'*','UTC','{}',?,'{}',1,1,0,0)"),
             {QLatin1String(id), QLatin1String(username), QLatin1String(effect)});
    }
    // Issues a real session through KivsAuth, so the gate finds it the way it finds one from a
    // sign-in. The check is an EXPECT because the ASSERT macros cannot be used in a function that
    // returns a value.
    QString issueTenant(const QString &name)
    {
        AuthUser u;
        u.userId = queryValue(f.db(), QStringLiteral("SELECT id FROM app_user WHERE username=?"), {name}).toLongLong();
        u.tenantId = 1;
        u.corpId = QStringLiteral("corp-a");
        SessionResult s;
        QString err;
        EXPECT_TRUE(KivsAuth(f.config, f.db()).issueSession(u, &s, &err)) << err.toStdString();
        return s.token;
    }
    // Counts over the whole audit table, not per request. Exact expectations therefore hold only
    // on a database where no earlier request has left events of that type.
    int events(const char *type)
    {
        return queryValue(f.db(), QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type=?"),
                      {QLatin1String(type)})
            .toInt();
    }
};

// One request with everything it must leave behind. The five counters are exact, so a zero is a
// claim too: that event must not be written.
struct GateCase {
    const char *name;
    const char *who;  // token owner, "" for no header
    const char *path;
    const char *originalUri;
    // Runs once the fixture's sessions exist and before the request, so it can age, revoke or
    // outdate a session that was valid when issued.
    std::function<void(GateFixture &)> prepare;
    // The error code without its suffix; an empty string means the request is admitted.
    const char *err;
    int status;
    int permissionDenied;
    int policyDenied;
    int policyAudit;
    int rateLimited;
    int userOperations;
};

} // namespace

TEST(KivsRequestGate, RefusalsAndAdmissionsTable)
{
    const auto none = [](GateFixture &) {};
    // One upload sub-request of alice's already admitted, spending the limit of one.
    const auto earlierUpload = [](GateFixture &t) {
        // The limit is spent by a real pass through the gate rather than by writing a counter row,
        // so the test does not depend on how the count is stored. The null outputs are allowed:
        // the gate must admit without them.
        KivsHttpRequestMeta m;
        m.path = QLatin1String(kProxyAuth);
        m.originalUri = QStringLiteral("/file-channel/v1/task-upload/t1");
        m.target = kivsClassifyRequestUri(m.originalUri);
        m.authorization = bearer(t.tokens.value(QStringLiteral("alice")));
        EXPECT_TRUE(kivsAuthorizeRequest(t.f.config, m, nullptr, nullptr, nullptr));
    };
    // The numbers after the status count permission.denied, policy.denied, policy.audit,
    // policy.rate_limited and user.operation. A missing permission and a deny rule both answer
    // permission_denied with 403; only the counts tell them apart. The first leaves 1,0,0,0,1 and
    // the second 0,1,0,0,0.
    const GateCase cases[] = {
        {"no session", "", kSessionRoute, "", none, "missing_bearer", 401, 0, 0, 0, 0, 0},
        {"unknown token", "nobody", kSessionRoute, "", none, "unauthorized", 401, 0, 0, 0, 0, 0},
        {"expired",
         "alice", kSessionRoute, "",
         [](GateFixture &t) { exec(t.f.db(), QStringLiteral("UPDATE auth_session SET expires_at=1")); },
         "session_expired", 401, 0, 0, 0, 0, 0},
        {"idle",
         "alice", kSessionRoute, "",
         [](GateFixture &t) {
             // The idle case needs both steps: a timeout of 60 seconds, and a session last seen 61
             // seconds earlier than recorded, which is just past it. The absolute expiry stays
             // untouched, so idleness alone causes the refusal.
             t.f.setPolicy(QStringLiteral("corp-a"), QStringLiteral("idle_session_timeout_seconds=60"));
             exec(t.f.db(), QStringLiteral("UPDATE auth_session SET last_seen_at=last_seen_at-61"));
         },
         "session_expired", 401, 0, 0, 0, 0, 0},
        {"revoked",
         "alice", kSessionRoute, "",
         [](GateFixture &t) { exec(t.f.db(), QStringLiteral("UPDATE auth_session SET revoked_at=1")); },
         "unauthorized", 401, 0, 0, 0, 0, 0},
        {"wrong credential version",
         "alice", kSessionRoute, "",
         [](GateFixture &t) { exec(t.f.db(), QStringLiteral("UPDATE app_user SET credential_version=2")); },
         "session_credentials_changed", 401, 0, 0, 0, 0, 0},
        {"undeclared API route", "alice", "/api/v2/nothing/here", "", none, "api_not_declared", 404, 0, 0, 0, 0, 0},
        {"undeclared path outside the API passes", "alice", "/somewhere/else", "", none, "", 200, 0, 0, 0, 0, 0},
        {"platform actor on a tenant route", "root", kSessionRoute, "", none, "permission_denied", 403, 0, 0, 0, 0, 0},
        {"platform actor on an undeclared path", "root", "/somewhere/else", "", none, "permission_denied", 403, 0, 0,
         0, 0, 0},
        {"platform actor admitted", "root", kPlatformRoute, "", none, "", 200, 0, 0, 0, 0, 0},
        {"platform actor skips access rules",
         "root", kPlatformRoute, "",
         [](GateFixture &t) {
             // Widens mallory's deny rule to every subject. If the gate evaluated access rules for
             // platform actors, root would now match it and get 403 instead of 200.
             exec(t.f.db(), QStringLiteral("UPDATE access_policy SET subject_type='all', subject_key=''"
                                           " WHERE policy_id='DENY-M'"));
         },
         "", 200, 0, 0, 0, 0, 0},
        {"missing permission", "alice", kRbacRoute, "", none, "permission_denied", 403, 1, 0, 0, 0, 1},
        {"granted permission", "grace", kRbacRoute, "", none, "", 200, 0, 0, 0, 0, 0},
        {"access policy deny", "mallory", kSessionRoute, "", none, "permission_denied", 403, 0, 1, 0, 0, 0},
        {"audit-only match passes", "watched", kSessionRoute, "", none, "", 200, 0, 0, 1, 0, 0},
        {"first upload within the limit", "alice", kProxyAuth, "/file-channel/v1/task-upload/t1", none, "", 200, 0,
         0, 0, 0, 0},
        {"rate limited", "alice", kProxyAuth, "/file-channel/v1/task-upload/t1", earlierUpload,
         "policy_rate_limited", 429, 0, 0, 0, 1, 0},
        {"an encoded upload counts as an upload", "alice", kProxyAuth, "/file-channel/v1/task%2Dupload//t1",
         earlierUpload, "policy_rate_limited", 429, 0, 0, 0, 1, 0},
        {"no rate limit without the proxied URI", "alice", kProxyAuth, "", none, "", 200, 0, 0, 0, 0, 0},
    };
    for (const GateCase &c : cases) {
        GateFixture w;  // every case on fresh sessions, policy and buckets
        auto &f = w.f;
        auto &tokens = w.tokens;
        const auto events = [&w](const char *type) { return w.events(type); };
        // Must follow the fixture's construction: most of these changes are updates to rows that
        // have to exist already.
        c.prepare(w);
        KivsHttpRequestMeta meta;
        meta.path = QLatin1String(c.path);
        meta.method = QStringLiteral("POST");
        meta.originalUri = QLatin1String(c.originalUri);
        // The target is classified from the proxied URI when there is one, otherwise from the path
        // itself. The encoded case rests on this step: "task%2Dupload//t1" has to be recognised as
        // the same upload as "task-upload/t1", or it would slip past the spent limit.
        meta.target = kivsClassifyRequestUri(meta.originalUri.isEmpty() ? meta.path : meta.originalUri);
        meta.sourceIp = QStringLiteral("10.0.0.9");
        meta.requestIdentity = QStringLiteral("req-1");
        meta.body = QByteArray("{\"ruleKey\":\"login_origin_changed\"}");
        // An empty name sends no header at all. A name without a token falls back to 64 times "y",
        // which has the form of an issued token, so the refusal comes from the session look-up and
        // not from the format check.
        if (*c.who)
            meta.authorization = bearer(tokens.value(QLatin1String(c.who), QStringLiteral("y").repeated(64)));
        AuthUser user;
        // The outputs start with marker values. A refusal must leave the user alone, and an
        // admission must overwrite the stale error with an empty one and the zero status with 200.
        user.username = QStringLiteral("untouched");
        QString err = QStringLiteral("stale");
        int status = 0;
        const bool ok = kivsAuthorizeRequest(f.config, meta, &user, &err, &status);
        EXPECT_EQ(ok, *c.err == 0) << c.name;
        // Only the part before the first colon is the code; a rate limit refusal carries its
        // waiting time after it.
        EXPECT_EQ(err.section(QLatin1Char(':'), 0, 0).toStdString(), c.err) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        if (ok)
            EXPECT_EQ(user.username, QLatin1String(c.who)) << c.name;
        else
            EXPECT_EQ(user.username, QStringLiteral("untouched")) << c.name;
        // Checked for admitted requests as well, so an admission that writes a refusal event fails
        // here.
        EXPECT_EQ(events("permission.denied"), c.permissionDenied) << c.name;
        EXPECT_EQ(events("policy.denied"), c.policyDenied) << c.name;
        EXPECT_EQ(events("policy.audit"), c.policyAudit) << c.name;
        EXPECT_EQ(events("policy.rate_limited"), c.rateLimited) << c.name;
        EXPECT_EQ(events("user.operation"), c.userOperations) << c.name;
        if (c.status == 429) {
            // The text after the colon is the number of seconds to wait. A missing or unreadable
            // number converts to 0 and fails the check, as does a wait of no time.
            const qint64 retry = err.section(QLatin1Char(':'), 1).toLongLong();
            EXPECT_GE(retry, 1) << c.name;
        }
    }
}

TEST(KivsRequestGate, PermissionRefusalIsAuditedWithItsDetails)
{
    GateFixture w;
    auto &f = w.f;
    auto &tokens = w.tokens;
    const qint64 alice = w.alice;
    KivsHttpRequestMeta meta;
    meta.path = QLatin1String(kRbacRoute);
    meta.method = QStringLiteral("POST");
    meta.sourceIp = QStringLiteral("10.0.0.9");
    meta.authorization = bearer(tokens.value(QStringLiteral("alice")));
    meta.body = QByteArray("{\"ruleKey\":\"repeated_operation\"}");
    // The caller asks for no user, error or status. The audit record must still be complete, so it
    // cannot depend on those outputs being supplied.
    EXPECT_FALSE(kivsAuthorizeRequest(f.config, meta, nullptr, nullptr, nullptr));
    QSqlQuery q(f.db());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT severity, status, error_code, details_json, user_id, source_ip FROM"
                                      " audit_event WHERE event_type='permission.denied'")));
    // Stops the test if no record was written, since reading values without a current row would
    // only produce misleading follow-up failures.
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("warning"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("denied"));
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("permission_denied"));
    // The details are compared as text, so these checks also depend on compact JSON without a
    // space after the colon.
    const QString details = q.value(3).toString();
    EXPECT_TRUE(details.contains(QStringLiteral("\"authMode\":\"bearer_rbac\""))) << details.toStdString();
    EXPECT_TRUE(details.contains(QStringLiteral("\"permission\":\"audit:alert_manage\""))) << details.toStdString();
    // The record names the session's user although the request was refused.
    EXPECT_EQ(q.value(4).toLongLong(), alice);
    EXPECT_EQ(q.value(5).toString(), QStringLiteral("10.0.0.9"));
    // The bearer token never reaches the audit trail.
    EXPECT_EQ(queryValue(f.db(), QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE details_json LIKE ?"),
                     {QStringLiteral("%") + tokens.value(QStringLiteral("alice")) + QStringLiteral("%")})
                  .toInt(),
              0);
}

// A tenant without access rules is admitted without evaluating them; a rule that arrives later
// (from another connection) refuses the very next request, and its removal admits again.
TEST(KivsRequestGate, ATenantWithoutAccessRulesIsAdmittedUntilARuleArrives)
{
    GateFixture w;
    auto &f = w.f;
    // Removes the fixture's two rules before the first request, so the tenant starts with none.
    exec(f.db(), QStringLiteral("DELETE FROM access_policy"));
    KivsHttpRequestMeta meta;
    meta.path = QLatin1String(kSessionRoute);
    meta.method = QStringLiteral("POST");
    meta.sourceIp = QStringLiteral("10.0.0.9");
    meta.authorization = bearer(w.tokens.value(QStringLiteral("mallory")));
    // Each request runs in a KivsThreadDbUnit of its own that ends with the call, while the rules
    // are written through f.db(). A change made between two calls must therefore be noticed by a
    // request that did not make it.
    const auto request = [&] {
        KivsThreadDbUnit unit(f.config);
        QString err;
        int status = 0;
        kivsAuthorizeRequest(f.config, meta, nullptr, &err, &status);
        return status;
    };
    EXPECT_EQ(request(), 200);
    // The repeat puts an admission directly before the rule arrives. If the absence of rules were
    // remembered for too long, the next request would still answer 200.
    EXPECT_EQ(request(), 200);
    w.addAccessRule("DENY-M", "mallory", "deny");
    EXPECT_EQ(request(), 403);
    // The refusal must come from the new access rule and be recorded exactly once.
    EXPECT_EQ(w.events("policy.denied"), 1);
    exec(f.db(), QStringLiteral("DELETE FROM access_policy"));
    EXPECT_EQ(request(), 200);
    // Still one: the admission after the rule's removal adds no further denial.
    EXPECT_EQ(w.events("policy.denied"), 1);
}

TEST(KivsRequestGate, AHeaderThatCannotHoldASessionNeedsNoDatabase)
{
    // A database that cannot be opened: only a well-formed token gets as far as needing it.
    kivstest::TempDir dir;
    KivsConfig config = kivstest::configIn(dir);
    // The parent directories do not exist, so opening the file fails.
    config.dbPath = dir.file(QStringLiteral("missing/dir/kivs.db"));
    // The refused tokens each miss the issued form in one respect. 65 characters are one too many,
    // and 63 letters plus "+" have the right length but a character outside the URL-safe alphabet.
    // Only 64 valid characters get to the database and so to status 500.
    const struct {
        const char *name;
        QByteArray authorization;
        const char *err;
        int status;
    } cases[] = {
        {"no header", "", "missing_bearer", 401},
        {"another scheme", "Basic dXNlcjpwYXNz", "missing_bearer", 401},
        {"empty token", "Bearer ", "missing_bearer", 401},
        {"too short", "Bearer abc", "unauthorized", 401},
        {"too long", "Bearer " + QByteArray(65, 'a'), "unauthorized", 401},
        {"not URL-safe Base64", "Bearer " + QByteArray(63, 'a') + "+", "unauthorized", 401},
        {"issued form", "Bearer " + QByteArray(64, 'a'), "db_open_failed", 500},
    };
    for (const auto &c : cases) {
        KivsHttpRequestMeta meta;
        meta.path = QLatin1String(kSessionRoute);
        meta.method = QStringLiteral("POST");
        meta.authorization = c.authorization;
        QString err;
        int status = 0;
        EXPECT_FALSE(kivsAuthorizeRequest(config, meta, nullptr, &err, &status)) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        // For a 401 the exact code matters. For the database failure it is enough that some error
        // text is given together with the status.
        if (c.status == 401)
            EXPECT_EQ(err.toStdString(), c.err) << c.name;
        else
            EXPECT_FALSE(err.isEmpty()) << c.name;
    }
}
