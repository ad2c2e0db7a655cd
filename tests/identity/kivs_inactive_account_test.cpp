// The inactive-account job on a prepared clock: who is disabled, the inclusive bound, sessions
// and audit records, and that a failing account leaves no half-done state behind.
#include "kivs_identity_fixture.h"

using kivsidtest::IdentityDb;
using kivsidtest::exec;
using kivsidtest::queryValue;

namespace {

constexpr qint64 kNow = 2000000000;
constexpr qint64 kDay = 86400;

class InactiveAccounts : public ::testing::Test {
protected:
    IdentityDb idb;

    void setActivity(qint64 userId, const QVariant &lastLogin, qint64 createdAt)
    {
        exec(idb.db(), QStringLiteral("UPDATE app_user SET last_login_at=?, created_at=? WHERE id=?"),
             {lastLogin, createdAt, userId});
    }
    void setDays(const QString &corp, int days)
    {
        KivsAccountPolicy auth(idb.config, idb.db());
        QString err;
        ASSERT_TRUE(auth.ensureAccountPolicy(corp, nullptr, &err)) << err.toStdString();
        exec(idb.db(), QStringLiteral("UPDATE account_policy SET inactive_account_days=? WHERE corp_id=?"), {days, corp});
    }
    int run(QString *err = nullptr)
    {
        KivsAccountHousekeeping auth(idb.config, idb.db());
        auth.setClock([] { return kNow; });
        return auth.disableInactiveAccounts(err);
    }
    int statusOf(qint64 userId) { return queryValue(idb.db(), QStringLiteral("SELECT status FROM app_user WHERE id=?"), {userId}).toInt(); }
};

// Who the job disables: the bound is inclusive (idle exactly the configured days is enough), an
// account that never signed in counts from its creation, and zero days switches the job off.
TEST_F(InactiveAccounts, WhoIsDisabled)
{
    struct Case {
        const char *name;
        int days;
        QVariant lastLogin;
        qint64 createdAt;
        bool disabled;
    };
    const Case cases[] = {
        {"idle exactly the days", 10, kNow - 10 * kDay, 1, true},
        {"one second short of the days", 10, kNow - 10 * kDay + 1, 1, false},
        {"idle long ago", 10, kNow - 400 * kDay, 1, true},
        {"never signed in, created long ago", 10, QVariant(), kNow - 10 * kDay, true},
        {"never signed in, created recently", 10, QVariant(), kNow - 10 * kDay + 1, false},
        {"recent sign-in beats an old creation", 10, kNow - kDay, kNow - 400 * kDay, false},
        {"zero days: the job is off", 0, kNow - 4000 * kDay, 1, false},
        {"zero days, never signed in", 0, QVariant(), kNow - 4000 * kDay, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        // The accounts of earlier cases are out of the job's reach.
        exec(idb.db(), QStringLiteral("UPDATE app_user SET status=1"));
        setDays(QStringLiteral("corp-a"), c.days);
        const qint64 id = idb.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("sleepy-%1").arg(++n));
        setActivity(id, c.lastLogin, c.createdAt);
        QString err;
        EXPECT_EQ(run(&err), c.disabled ? 1 : 0) << c.name << " " << err.toStdString();
        EXPECT_EQ(statusOf(id), c.disabled ? 1 : 0) << c.name;
        EXPECT_EQ(queryValue(idb.db(), QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='account.disabled.inactive'"
                                                      " AND user_id=?"), {id}).toInt(),
                  c.disabled ? 1 : 0)
            << c.name;
    }
}

TEST_F(InactiveAccounts, AFailedAuditKeepsTheAccountActiveForTheNextRun)
{
    setDays(QStringLiteral("corp-a"), 10);
    const qint64 id = idb.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("sleepy"));
    setActivity(id, kNow - 11 * kDay, 1);
    exec(idb.db(), QStringLiteral("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_event BEGIN SELECT RAISE(ABORT, 'no audit'); END"));
    QString err;
    EXPECT_EQ(run(&err), -1);
    EXPECT_FALSE(err.isEmpty());
    EXPECT_EQ(statusOf(id), 0);
    exec(idb.db(), QStringLiteral("DROP TRIGGER refuse_audit"));
    EXPECT_EQ(run(&err), 1);
    EXPECT_EQ(statusOf(id), 1);
}

TEST_F(InactiveAccounts, ABadTenantIsSkippedAndTheOthersAreHandled)
{
    setDays(QStringLiteral("corp-a"), 10);
    const qint64 id = idb.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("sleepy"));
    setActivity(id, kNow - 11 * kDay, 1);
    // A policy row of corp-b bound to another tenant cannot be ensured.
    KivsAccountPolicy auth(idb.config, idb.db());
    QString err;
    ASSERT_TRUE(auth.ensureAccountPolicy(QStringLiteral("corp-b"), nullptr, &err));
    // Such a row predates the tenant guards; drop them to recreate it.
    QStringList guards;
    {
        QSqlQuery q(idb.db());
        q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='trigger' AND tbl_name='account_policy'"));
        while (q.next())
            guards << q.value(0).toString();
    }
    for (const QString &name : guards)
        exec(idb.db(), QStringLiteral("DROP TRIGGER \"%1\"").arg(name));
    exec(idb.db(), QStringLiteral("UPDATE account_policy SET tenant_id=1 WHERE corp_id='corp-b'"));
    EXPECT_EQ(run(&err), 1) << err.toStdString();
    EXPECT_EQ(statusOf(id), 1);
}

} // namespace
