// Credential verification: account state rules, failure counting and time locks, also under
// concurrent wrong attempts on separate database connections.
#include "kivs_identity_fixture.h"

#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

using namespace kivsidtest;

namespace {

// Drives local and platform sign-in against a test database and checks the answer text together
// with what was written to the account row. The fixture holds one tenant user and a clock that
// moves only when a test moves it, so lock and expiry bounds can be hit to the second. Policy is
// stored before the sign-in, because the verification under test reads limits and durations from
// the database. The concurrent test leaves that pattern: its threads open connections of their own
// and run without the fixture clock. The platform tests build their own database and administrator
// accounts and don't use the tenant fixture.
const QString kGood = QString::fromLatin1(IdentityDb::kPassword);

struct LoginFixture : ::testing::Test {
    IdentityDb f;
    // Starts at real time because the concurrent test sets its lock without this clock and then
    // calls login(), which uses it. A fixed value far in the future would make that lock look
    // already over.
    qint64 clock = QDateTime::currentSecsSinceEpoch();
    qint64 userId = 0;

    void SetUp() override { userId = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("alice")); }
    // Builds a new KivsAuth for each attempt, so no state held in the service object carries over
    // and counting has to work through the account row.
    QString login(const QString &password, AuthUser *out = nullptr, const QString &name = QStringLiteral("alice"),
                  const QString &corp = QStringLiteral("corp-a"))
    {
        KivsAuth auth(f.config, f.db());
        auth.setClock([this] { return clock; });
        QString err;
        AuthUser u;
        const bool ok = auth.verifyLocalLogin(corp, name, password, &u, &err);
        // Success and an empty error text must go together, which lets callers compare the
        // returned string alone: an empty result means signed in.
        EXPECT_EQ(ok, err.isEmpty()) << err.toStdString();
        if (out)
            *out = u;
        return err;
    }
    // The column name is pasted into the SQL because a placeholder can bind only values. COALESCE
    // turns NULL into 0, so a cleared lock and a sign-in that never happened both read as 0.
    qint64 column(const char *name)
    {
        return queryValue(f.db(), QStringLiteral("SELECT COALESCE(%1, 0) FROM app_user WHERE id=?").arg(QLatin1String(name)),
                      {userId})
            .toLongLong();
    }
};

} // namespace

TEST_F(LoginFixture, LockAfterLimitAndUnlockByTime)
{
    f.setPolicy(QStringLiteral("corp-a"), QStringLiteral("failed_login_limit=5, lockout_seconds=900"));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(login(QStringLiteral("wrong")), QStringLiteral("invalid_credentials"));
    // The failure that reaches the limit is itself answered with account_locked: with a limit of
    // 5, four attempts say invalid_credentials and the fifth reports the lock.
    EXPECT_EQ(login(QStringLiteral("wrong")), QStringLiteral("account_locked"));
    EXPECT_EQ(column("locked_until"), clock + 900);
    EXPECT_EQ(column("failed_login_count"), 5);
    // With the lock set at T, locked_until is T+900. T+899 is still refused, and at T+900 the
    // password is checked again.
    clock += 899;
    EXPECT_EQ(login(kGood), QStringLiteral("account_locked")) << "correct password during the lock";
    EXPECT_EQ(column("failed_login_count"), 5) << "nothing written while locked";
    clock += 1;
    // The end of a lock does not grant five new tries. The count is still at the limit, so a
    // single wrong password locks again, this time until T+1800.
    EXPECT_EQ(login(QStringLiteral("wrong")), QStringLiteral("account_locked")) << "relocks at once";
    // Lands exactly on the end of the second lock, where the right password must succeed and clear
    // both the count and the lock.
    clock += 900;
    AuthUser u;
    EXPECT_EQ(login(kGood, &u), QString());
    EXPECT_EQ(column("failed_login_count"), 0);
    EXPECT_EQ(column("locked_until"), 0);
    EXPECT_EQ(column("last_login_at"), clock);
    EXPECT_EQ(u.userId, userId);
    EXPECT_EQ(u.tenantId, 1);
    EXPECT_EQ(u.displayName, QStringLiteral("alice name"));
}

// Wrong guesses sent together with the right one lock the account after the right one has read
// it (here: as it reads the clock); the right one must not then sign in and lift the lock.
TEST_F(LoginFixture, ALockSetWhileTheRightPasswordIsCheckedHolds)
{
    f.setPolicy(QStringLiteral("corp-a"), QStringLiteral("failed_login_limit=5, lockout_seconds=900"));
    KivsAuth auth(f.config, f.db());
    // The service may read the clock more than once, so this flag keeps the row from being locked
    // again on a later read. The returned time stays the same throughout.
    bool locked = false;
    auth.setClock([&] {
        if (!locked) {
            locked = true;
            // The update goes through queryValue, and RETURNING id gives that helper a row to
            // read.
            queryValue(f.db(), QStringLiteral("UPDATE app_user SET failed_login_count=5, locked_until=? WHERE id=? "
                                              "RETURNING id"),
                       {clock + 900, userId});
        }
        return clock;
    });
    QString err;
    AuthUser u;
    EXPECT_FALSE(auth.verifyLocalLogin(QStringLiteral("corp-a"), QStringLiteral("alice"), kGood, &u, &err));
    EXPECT_EQ(err, QStringLiteral("account_locked"));
    // The lock and count must be exactly what the callback wrote, and last_login_at must still be
    // unset. A success path that wrote the row from its earlier read would reset them.
    EXPECT_EQ(column("locked_until"), clock + 900);
    EXPECT_EQ(column("failed_login_count"), 5);
    EXPECT_EQ(column("last_login_at"), 0);
}

// A limit of 0 means no locking, not a lock at the first failure. The lock duration stays at 900
// to show that the limit alone switches it off, while failures are still counted.
TEST_F(LoginFixture, NoLockWhenLockingIsOff)
{
    f.setPolicy(QStringLiteral("corp-a"), QStringLiteral("failed_login_limit=0, lockout_seconds=900"));
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(login(QStringLiteral("wrong")), QStringLiteral("invalid_credentials"));
    EXPECT_EQ(column("failed_login_count"), 7);
    EXPECT_EQ(column("locked_until"), 0);
}

TEST_F(LoginFixture, AccountStateTable)
{
    struct Case {
        const char *name;
        // Laid over basePolicy, so a case names only the settings it is about.
        const char *policy;
        const char *user;  // assignments on the user row, with ?now
        // A keyword, not the password itself: "good" is the real one, "bad" becomes a wrong one,
        // and "-" also switches to a user name that doesn't exist.
        const char *password;
        const char *err;
        // Whether the attempt raises the failure count from 0 to 1. Refusals after a correct
        // password, such as user_disabled or account_expired, are not counted.
        bool counted;
    };
    // The rows fix the order of checks: lock first, then password, then account state, so a wrong
    // password never reveals that an account is disabled or expired. Bounds are inclusive: 30 days
    // are 2592000 seconds, so an account of that age is expired and one of 2591999 seconds is not.
    // Without password_changed_at the password's age counts from created_at, not updated_at:
    // created 900000 seconds ago is past the 864000 of 10 days, even if the row was written 10
    // seconds ago.
    const Case cases[] = {
        {"unknown user", "failed_login_limit=5", "status=0", "-", "invalid_credentials", false},
        {"lock before disabled", "failed_login_limit=5", "status=1, locked_until=?now+100", "good", "account_locked", false},
        {"disabled told after the password", "failed_login_limit=5", "status=1", "good", "user_disabled", false},
        {"disabled, wrong password", "failed_login_limit=5", "status=1", "bad", "invalid_credentials", true},
        {"expired, wrong password", "account_valid_days=30", "created_at=?now-2592000", "bad", "invalid_credentials",
         true},
        {"lock before expiry", "account_valid_days=1", "locked_until=?now+100, created_at=?now-90000", "good",
         "account_locked", false},
        {"expired exactly", "account_valid_days=30", "created_at=?now-2592000", "good", "account_expired", false},
        {"one second before expiry", "account_valid_days=30", "created_at=?now-2591999", "good", "", false},
        {"created_at 0 never expires", "account_valid_days=30", "created_at=0", "good", "", false},
        {"password too old", "password_max_age_days=10",
         "password_changed_at=NULL, updated_at=?now-864000, created_at=?now-900000", "good", "password_expired", false},
        {"first password too old, row written since", "password_max_age_days=10",
         "password_changed_at=NULL, updated_at=?now-10, created_at=?now-900000", "good", "password_expired", false},
        {"wrong password counts", "password_max_age_days=10", "password_changed_at=?now-864000", "bad",
         "invalid_credentials", true},
        {"administrator reset", "failed_login_limit=5", "must_change_password=1", "good", "password_change_required",
         false},
        {"forced first change", "force_initial_password_change=1", "last_login_at=NULL", "good",
         "password_change_required", false},
        {"forced first change, row written since", "force_initial_password_change=1",
         "last_login_at=NULL, created_at=?now-100, updated_at=?now-10", "good", "password_change_required", false},
        {"replaced since creation", "force_initial_password_change=1",
         "last_login_at=NULL, password_changed_at=?now, created_at=?now-10", "good", "", false},
        {"signed in before", "force_initial_password_change=1", "last_login_at=?now-10", "good", "", false},
        {"unsupported algorithm", "failed_login_limit=5", "algo='md5'", "good", "unsupported_password_algo", false},
    };
    const QString baseline = QStringLiteral(
        "status=0, locked_until=NULL, failed_login_count=0, must_change_password=0, last_login_at=NULL,"
        " password_changed_at=NULL, algo='pbkdf2_sha256', created_at=?now, updated_at=?now");
    const QString basePolicy = QStringLiteral(
        "failed_login_limit=5, lockout_seconds=900, account_valid_days=0, password_max_age_days=0,"
        " force_initial_password_change=0");
    for (const Case &c : cases) {
        const QString now = QString::number(clock);
        // Restores the columns that cases change, so a lock, count or status from one case can't
        // decide the next. The ?now marks become numbers before binding, which leaves the id as
        // the only placeholder.
        exec(f.db(), QStringLiteral("UPDATE app_user SET %1 WHERE id=?").arg(baseline).replace(QStringLiteral("?now"), now),
             {userId});
        // Must follow the baseline, since it overrides parts of it. It uses the same frozen clock
        // as login(), so exact-second cases hold however slowly the test runs.
        exec(f.db(), QStringLiteral("UPDATE app_user SET %1 WHERE id=?")
                         .arg(QLatin1String(c.user))
                         .replace(QStringLiteral("?now"), now),
             {userId});
        f.setPolicy(QStringLiteral("corp-a"), basePolicy);
        f.setPolicy(QStringLiteral("corp-a"), QLatin1String(c.policy));
        const QString password = QLatin1String(c.password) == QLatin1String("good") ? kGood : QStringLiteral("nope");
        const QString name = QLatin1String(c.password) == QLatin1String("-") ? QStringLiteral("nobody")
                                                                               : QStringLiteral("alice");
        const qint64 lastLoginBefore = column("last_login_at");
        EXPECT_EQ(login(password, nullptr, name).toStdString(), c.err) << c.name;
        // For the unknown name this still reads alice's row, showing that the attempt was not
        // charged to her.
        EXPECT_EQ(column("failed_login_count"), c.counted ? 1 : 0) << c.name;
        if (QLatin1String(c.err) != QLatin1String("")) {
            EXPECT_EQ(column("last_login_at"), lastLoginBefore) << c.name << ": no sign-in recorded";
        }
    }
    // The right name and password under corp-off get the same answer as a wrong password.
    EXPECT_EQ(login(kGood, nullptr, QStringLiteral("alice"), QStringLiteral("corp-off")), QStringLiteral("invalid_credentials"));
}

// Many wrong passwords at once on separate connections: every failure is counted, so the account
// locks after exactly `limit` failures and stays locked.
TEST_F(LoginFixture, ConcurrentWrongAttemptsCannotOutrunTheLock)
{
    // Must equal failed_login_limit in the policy below, as the expected tallies are computed from
    // it. kAttempts has to be larger so that some attempts meet the lock.
    constexpr int kLimit = 5;
    constexpr int kAttempts = 16;
    f.setPolicy(QStringLiteral("corp-a"), QStringLiteral("failed_login_limit=5, lockout_seconds=900"));
    std::atomic<int> ready{0};
    std::atomic<int> invalid{0};
    std::atomic<int> locked{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kAttempts; ++i) {
        threads.emplace_back([&] {
            // Each thread opens its own connection, because Qt ties a SQL connection to the thread
            // that created it.
            KivsDb db(f.config);
            QString err;
            if (!db.open(&err)) {
                ++other;
                return;
            }
            KivsAuth auth(f.config, db.db());
            ++ready;
            // Holds the threads until all are connected, so that the password checks overlap
            // instead of running one after another.
            while (ready.load() < kAttempts)
                QThread::yieldCurrentThread();
            auth.verifyLocalLogin(QStringLiteral("corp-a"), QStringLiteral("alice"), QStringLiteral("wrong"), nullptr,
                                  &err);
            if (err == QLatin1String("invalid_credentials"))
                ++invalid;
            else if (err == QLatin1String("account_locked"))
                ++locked;
            else
                ++other;
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(other.load(), 0);
    // With 16 attempts and a limit of 5, exactly 4 may answer invalid_credentials and 12
    // account_locked. If two threads read the same count and wrote back the same increment, more
    // than 4 would get the first answer.
    EXPECT_EQ(invalid.load(), kLimit - 1) << "only the failures before the limit answer invalid_credentials";
    EXPECT_EQ(locked.load(), kAttempts - (kLimit - 1));
    // A lower bound only: the test leaves open whether attempts overlapping the one that locks are
    // counted too.
    EXPECT_GE(column("failed_login_count"), kLimit);
    EXPECT_GT(column("locked_until"), QDateTime::currentSecsSinceEpoch());
    EXPECT_EQ(login(kGood), QStringLiteral("account_locked"));
}

// verifyPlatformLogin only checks the password: eight wrong calls leave the account usable, and
// loginPlatform then succeeds. Counting and locking show up only through loginPlatform, in the
// next test.
TEST(KivsPlatformLogin, VerifiesWithoutLockingAndIssuesASession)
{
    IdentityDb f;
    const qint64 id = f.addPlatformAccount(QStringLiteral("root"));
    f.addPlatformAccount(QStringLiteral("off"), QStringLiteral("admin"), 1);
    KivsAuth auth(f.config, f.db());
    QString err;
    for (int i = 0; i < 8; ++i)
        EXPECT_FALSE(auth.verifyPlatformLogin(QStringLiteral("root"), QStringLiteral("wrong"), nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("invalid_credentials"));
    EXPECT_FALSE(auth.verifyPlatformLogin(QStringLiteral("off"), QString::fromLatin1(IdentityDb::kPassword), nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("user_disabled"));
    AuthUser u;
    SessionResult s;
    // The refusals above left text in err, which would otherwise show up in the message if the
    // sign-in fails.
    err.clear();
    ASSERT_TRUE(auth.loginPlatform(QStringLiteral("root"), QString::fromLatin1(IdentityDb::kPassword), &u, &s, &err))
        << err.toStdString();
    EXPECT_EQ(u.userId, id);
    EXPECT_EQ(u.actorType, KivsActorType::Platform);
    EXPECT_EQ(s.token.size(), 64);
    EXPECT_FALSE(queryValue(f.db(), QStringLiteral("SELECT last_login_at FROM platform_account WHERE id=?"), {id}).isNull());
}

// Administrators are counted and locked as tenant users under the default account policy: the
// fifth wrong password locks the account for the default lock duration, the lock ends by time,
// a success clears the count, and unknown names are not counted.
TEST(KivsPlatformLogin, RepeatedFailuresLockForTheDefaultDuration)
{
    IdentityDb f;
    f.addPlatformAccount(QStringLiteral("root"));
    qint64 now = 1800000000;
    KivsAuth auth(f.config, f.db());
    auth.setClock([&now] { return now; });
    const QString good = QString::fromLatin1(IdentityDb::kPassword);
    // Folds both outcomes into one string, "ok" or the error, with fresh output objects on each
    // call so nothing is left from an earlier attempt.
    const auto attempt = [&](const QString &password) {
        AuthUser u;
        SessionResult s;
        QString err;
        return auth.loginPlatform(QStringLiteral("root"), password, &u, &s, &err) ? QStringLiteral("ok") : err;
    };
    // A success in between clears the count.
    for (int i = 0; i < KivsAuth::kPlatformFailedLoginLimit - 1; ++i)
        EXPECT_EQ(attempt(QStringLiteral("wrong")), QStringLiteral("invalid_credentials"));
    // Had this success not cleared the count, the failures that follow would reach the limit
    // early: with a limit of 5, 4 before and 4 after make 8.
    EXPECT_EQ(attempt(good), QStringLiteral("ok"));
    for (int i = 0; i < KivsAuth::kPlatformFailedLoginLimit - 1; ++i)
        EXPECT_EQ(attempt(QStringLiteral("wrong")), QStringLiteral("invalid_credentials"));
    EXPECT_EQ(attempt(QStringLiteral("wrong")), QStringLiteral("account_locked"));
    EXPECT_EQ(attempt(good), QStringLiteral("account_locked"));

    // One second before the end the lock still holds, and at the exact end the right password
    // works. The refused attempts in between have not extended it.
    now += KivsAuth::kPlatformLockoutSeconds - 1;
    EXPECT_EQ(attempt(good), QStringLiteral("account_locked"));
    now += 1;
    EXPECT_EQ(attempt(good), QStringLiteral("ok"));

    // Names without an account are refused as before and never locked.
    AuthUser u;
    SessionResult s;
    QString err;
    for (int i = 0; i < 2 * KivsAuth::kPlatformFailedLoginLimit; ++i) {
        EXPECT_FALSE(auth.loginPlatform(QStringLiteral("ghost"), QStringLiteral("x"), &u, &s, &err));
        EXPECT_EQ(err, QStringLiteral("invalid_credentials"));
    }
}
