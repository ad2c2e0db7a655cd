// Bearer sessions: issue with the concurrent-session limit, validation (expiry, idle timeout,
// credential version, revocation), activity writes and revocation.
#include "identity/kivs_session_activity.h"
#include "kivs_identity_fixture.h"

using namespace kivsidtest;

namespace {

// Runs the life of a bearer session against a real database with a clock that the tests move by
// hand. issue() creates a session for one user and validate() presents a header; both go through
// auth(), which builds a new KivsAuth each time. What carries over between calls is therefore the
// database, the clock and an activity table kept outside that object. Tests change account, tenant
// or policy rows between issuing and validating to stage what may happen while a session is open.
struct SessionFixture : ::testing::Test {
    IdentityDb f;
    // Begins at the real time in seconds, then stands still unless a test changes it, so expiry
    // sums can be compared exactly.
    qint64 clock = QDateTime::currentSecsSinceEpoch();
    qint64 userId = 0;

    void SetUp() override
    {
        // The table is reached through free functions, so a new database does not empty it.
        // Entries left by an earlier test could upset the count checked in the pruning test.
        kivsSessionActivityClearForTests();
        userId = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("alice"));
    }
    KivsAuth auth()
    {
        KivsAuth a(f.config, f.db());
        // Reads the member at each call, so a clock moved later is seen by an object already
        // built. It captures this, so the KivsAuth must not outlive the fixture.
        a.setClock([this] { return clock; });
        return a;
    }
    // The account as a sign-in saw it. It is not read back from the database, so a test that
    // changes the row afterwards gets a stale sign-in.
    AuthUser alice() const
    {
        AuthUser u;
        u.userId = userId;
        u.tenantId = 1;
        u.corpId = QStringLiteral("corp-a");
        u.username = QStringLiteral("alice");
        return u;
    }
    SessionResult issue()
    {
        SessionResult s;
        QString err;
        // A function that returns a value cannot use ASSERT, so after a failure the test goes on
        // with an empty token and its later checks fail as well.
        EXPECT_TRUE(auth().issueSession(alice(), &s, &err)) << err.toStdString();
        return s;
    }
    // Returns the error text, which is empty for an accepted header, so one comparison covers both
    // outcomes. out is overwritten on refusal too.
    QString validate(const QByteArray &header, AuthUser *out = nullptr)
    {
        QString err;
        AuthUser u;
        const bool ok = auth().validateBearer(header, &u, &err);
        // Success and an empty error must go together, and this is checked on every validation in
        // the file.
        EXPECT_EQ(ok, err.isEmpty());
        if (out)
            *out = u;
        return err;
    }
};

} // namespace

TEST_F(SessionFixture, IssuedTokenValidatesAndOnlyItsKeyedHashIsStored)
{
    const SessionResult s = issue();
    EXPECT_EQ(s.token.size(), 64);
    EXPECT_EQ(s.sessionId.size(), 22);
    // The fixture sets a lifetime of 86400 s, counted from the clock at issue.
    EXPECT_EQ(s.expiresAt, clock + 86400);
    AuthUser u;
    EXPECT_EQ(validate(bearer(s.token), &u), QString());
    EXPECT_EQ(u.userId, userId);
    EXPECT_EQ(u.tenantId, 1);
    EXPECT_EQ(u.corpId, QStringLiteral("corp-a"));
    EXPECT_EQ(u.displayName, QStringLiteral("alice name"));
    EXPECT_EQ(u.sessionId, s.sessionId);
    EXPECT_EQ(u.actorType, KivsActorType::Tenant);
    const QByteArray stored = queryValue(f.db(), QStringLiteral("SELECT token_hash FROM auth_session")).toByteArray();
    EXPECT_EQ(stored.size(), 32);
    EXPECT_EQ(stored, auth().tokenHash(s.token));
    // Neither the stored value nor a part of it may be the token itself.
    EXPECT_FALSE(stored.contains(s.token.toUtf8()));
    EXPECT_EQ(validate(bearer(QStringLiteral(" ") + s.token + QStringLiteral("  "))), QString()) << "token is trimmed";

    // The next auth() is built from the changed config, so the unchanged token no longer matches
    // its stored hash. Changing the pepper thus ends the sessions issued under the old one.
    f.config.auth.sessionPepper = QByteArray("another pepper");
    EXPECT_EQ(validate(bearer(s.token)), QStringLiteral("unauthorized"));
}

TEST_F(SessionFixture, RefusalTable)
{
    struct Case {
        const char *name;
        // Takes the fixture so that a row can issue a session and then change the account, the
        // tenant or the clock before the header is checked.
        std::function<QByteArray(SessionFixture &)> header;
        const char *err;
    };
    const Case cases[] = {
        {"no header", [](SessionFixture &) { return QByteArray(); }, "missing_bearer"},
        {"lower-case scheme", [](SessionFixture &t) { return QByteArray("bearer ") + t.issue().token.toUtf8(); },
         "missing_bearer"},
        {"no space", [](SessionFixture &t) { return QByteArray("Bearer") + t.issue().token.toUtf8(); }, "missing_bearer"},
        {"only spaces", [](SessionFixture &) { return QByteArray("Bearer    "); }, "missing_bearer"},
        {"unknown token", [](SessionFixture &) { return bearer(QStringLiteral("x").repeated(64)); }, "unauthorized"},
        {"revoked",
         [](SessionFixture &t) {
             const SessionResult s = t.issue();
             EXPECT_TRUE(t.auth().revokeBearer(bearer(s.token), nullptr));
             return bearer(s.token);
         },
         "unauthorized"},
        {"expired",
         [](SessionFixture &t) {
             const SessionResult s = t.issue();
             // Exactly the lifetime, so a session counts as expired from the very second of
             // expiresAt.
             t.clock += 86400;
             return bearer(s.token);
         },
         "session_expired"},
        {"disabled user",
         [](SessionFixture &t) {
             const SessionResult s = t.issue();
             exec(t.f.db(), QStringLiteral("UPDATE app_user SET status=1 WHERE id=?"), {t.userId});
             return bearer(s.token);
         },
         "unauthorized"},
        {"disabled tenant",
         [](SessionFixture &t) {
             const SessionResult s = t.issue();
             exec(t.f.db(), QStringLiteral("UPDATE tenant_corp SET status=1 WHERE id=1"));
             return bearer(s.token);
         },
         "unauthorized"},
        {"credential version raised, also revoked and expired",
         [](SessionFixture &t) {
             const SessionResult s = t.issue();
             // Three reasons to refuse apply at once here, and the credential change must be the
             // one reported; in another order the answer would be unauthorized or session_expired.
             exec(t.f.db(), QStringLiteral("UPDATE app_user SET credential_version=2 WHERE id=?"), {t.userId});
             EXPECT_TRUE(t.auth().revokeBearer(bearer(s.token), nullptr));
             t.clock += 90000;
             return bearer(s.token);
         },
         "session_credentials_changed"},
    };
    for (const Case &c : cases) {
        // Undoes what earlier rows did to the tenant, the account and the clock. Without it, the
        // row after "disabled user" could not issue a session.
        exec(f.db(), QStringLiteral("UPDATE tenant_corp SET status=0 WHERE id=1"));
        exec(f.db(), QStringLiteral("UPDATE app_user SET status=0, credential_version=1"));
        clock = QDateTime::currentSecsSinceEpoch();
        // This call carries out the row's changes as well as building the header, so it belongs
        // after the resets and before validate().
        const QByteArray header = c.header(*this);
        EXPECT_EQ(validate(header).toStdString(), c.err) << c.name;
    }
}

TEST_F(SessionFixture, IdleTimeoutRevokesAndActivityIsWrittenAtMostOncePerMinute)
{
    f.setPolicy(QStringLiteral("corp-a"), QStringLiteral("idle_session_timeout_seconds=300"));
    const SessionResult s = issue();
    const qint64 issuedAt = clock;
    clock += 30;
    EXPECT_EQ(validate(bearer(s.token)), QString());
    EXPECT_EQ(queryValue(f.db(), QStringLiteral("SELECT last_seen_at FROM auth_session")).toLongLong(), issuedAt)
        << "no write within a minute";
    // Now 60 s after the issue, which is already enough for a write; 30 s was not.
    clock += 30;
    EXPECT_EQ(validate(bearer(s.token)), QString());
    EXPECT_EQ(queryValue(f.db(), QStringLiteral("SELECT last_seen_at FROM auth_session")).toLongLong(), clock);
    const qint64 touched = clock;
    clock += 30;
    EXPECT_EQ(validate(bearer(s.token)), QString());
    EXPECT_EQ(queryValue(f.db(), QStringLiteral("SELECT last_seen_at FROM auth_session")).toLongLong(), touched);

    // Idle time counts from the last request, not from the last write. The write was at 60 s and
    // the last request at 90 s, so this one at 389 s is accepted although last_seen_at is 329 s
    // old.
    clock += 299;
    EXPECT_EQ(validate(bearer(s.token)), QString()) << "299 s after the previous request";
    // Exactly the 300 s of the policy is already too long.
    clock += 300;
    EXPECT_EQ(validate(bearer(s.token)), QStringLiteral("session_expired"));
    // The refusal itself revokes the session, so the same token is answered with unauthorized the
    // next time.
    EXPECT_FALSE(queryValue(f.db(), QStringLiteral("SELECT revoked_at FROM auth_session")).isNull());
    EXPECT_EQ(validate(bearer(s.token)), QStringLiteral("unauthorized"));
}

TEST_F(SessionFixture, ConcurrentSessionLimitKeepsTheNewest)
{
    f.setPolicy(QStringLiteral("corp-a"), QStringLiteral("concurrent_session_limit=2"));
    const SessionResult a = issue();
    // Gives each session its own creation second, so that there is no tie over which is the
    // oldest.
    ++clock;
    const SessionResult b = issue();
    ++clock;
    const SessionResult c = issue();
    EXPECT_EQ(validate(bearer(a.token)), QStringLiteral("unauthorized"));
    EXPECT_EQ(validate(bearer(b.token)), QString());
    EXPECT_EQ(validate(bearer(c.token)), QString());
    // Zero means no limit: b and c are still open, and two more make the 4 counted below.
    f.setPolicy(QStringLiteral("corp-a"), QStringLiteral("concurrent_session_limit=0"));
    issue();
    issue();
    EXPECT_EQ(queryValue(f.db(), QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE revoked_at IS NULL")).toInt(), 4);
}

TEST_F(SessionFixture, IssueRefusedForAChangedAccountLeavesNoRow)
{
    exec(f.db(), QStringLiteral("UPDATE app_user SET status=1 WHERE id=?"), {userId});
    QString err;
    EXPECT_FALSE(auth().createSession(alice(), nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("session_credentials_changed"));
    // Active again, so the refusal that follows comes from the version alone: 3 now, against the 1
    // the user was added with.
    exec(f.db(), QStringLiteral("UPDATE app_user SET status=0, credential_version=3 WHERE id=?"), {userId});
    EXPECT_FALSE(auth().createSession(alice(), nullptr, &err));
    EXPECT_EQ(queryValue(f.db(), QStringLiteral("SELECT COUNT(*) FROM auth_session")).toInt(), 0);
    // Revoking a token that belongs to no session counts as success.
    EXPECT_TRUE(auth().revokeBearer(bearer(QStringLiteral("unknown")), &err));
}

TEST_F(SessionFixture, PlatformSessionsNeverExpireByIdleness)
{
    const qint64 accountId = f.addPlatformAccount(QStringLiteral("root"));
    AuthUser p;
    p.userId = accountId;
    p.actorType = KivsActorType::Platform;
    SessionResult s;
    QString err;
    ASSERT_TRUE(auth().issueSession(p, &s, &err)) << err.toStdString();
    // Long idle but still inside the 86400 s lifetime, so only an idle limit could refuse this
    // request.
    clock += 80000;
    AuthUser u;
    EXPECT_EQ(validate(bearer(s.token), &u), QString());
    EXPECT_EQ(u.actorType, KivsActorType::Platform);
    // The role was not set on p, so it is read from the account.
    EXPECT_EQ(u.role, QStringLiteral("admin"));
    EXPECT_EQ(u.tenantId, 0);
    // In all 90000 s since the issue, past the lifetime. A tenant session would answer
    // session_expired here.
    clock += 10000;
    EXPECT_EQ(validate(bearer(s.token)), QStringLiteral("unauthorized")) << "expired platform session";
}

TEST_F(SessionFixture, ActivityTablePrunesOldEntriesButKeepsActiveOnes)
{
    const SessionResult s = issue();
    // Gives the live session a recent entry, the one that must survive.
    EXPECT_EQ(validate(bearer(s.token)), QString());
    // Takes the table well past 4096 entries, with those added here 200000 s old, so that the next
    // validation has something to prune.
    for (int i = 0; i < 5000; ++i)
        kivsSessionActivityRecordForTests(QStringLiteral("old|%1").arg(i), clock - 200000);
    ASSERT_GT(kivsSessionActivityCount(), 4096);
    EXPECT_EQ(validate(bearer(s.token)), QString());
    EXPECT_EQ(kivsSessionActivityCount(), 1) << "old entries pruned, the active session kept";
}
