// The maintenance pass's removal of sign-in records that can never be used again: captcha
// challenges, tenant and platform sessions and one-time-code challenges whose expiry is more than
// a day past, in batches.
#include "kivs_identity_fixture.h"

namespace {

using kivsidtest::IdentityDb;

// Fills four tables with rows on both sides of the deletion limit and runs the housekeeping
// removal over them at a fixed time. insertRows writes the rows with a chosen expiry, and the test
// then compares the number deleted and the number left in each table. The clock is set to this
// constant, so rows placed seconds from the limit stay on their side however long the test runs.
constexpr qint64 kNow = 1800000000;

// Adds count rows with one expiry; an expiresAt of 0 is stored as NULL, meaning no expiry.
void insertRows(QSqlDatabase db, const QString &table, qint64 expiresAt, int count)
{
    // Each statement takes the id first and the expiry second, so the loop below can bind them
    // alike for each table.
    static const QHash<QString, QString> kInsert{
        {QStringLiteral("auth_captcha_challenge"),
         QStringLiteral("INSERT INTO auth_captcha_challenge(corp_id, tenant_id, challenge_id, expires_at, created_at)"
                        " VALUES('corp-a', 1, ?, ?, 0)")},
        {QStringLiteral("auth_session"),
         QStringLiteral("INSERT INTO auth_session(session_id, user_id, tenant_id, corp_id, token_hash, created_at,"
                        " expires_at) VALUES(?, 1, 1, 'corp-a', 'h', 0, ?)")},
        {QStringLiteral("platform_session"),
         QStringLiteral("INSERT INTO platform_session(session_id, account_id, token_hash, created_at, expires_at)"
                        " VALUES(?, 1, 'h', 0, ?)")},
        {QStringLiteral("auth_mfa_challenge"),
         QStringLiteral("INSERT INTO auth_mfa_challenge(corp_id, tenant_id, challenge_id, expires_at, created_at)"
                        " VALUES('corp-a', 1, ?, ?, 0)")},
    };
    QSqlQuery q(db);
    q.prepare(kInsert.value(table));
    for (int i = 0; i < count; ++i) {
        // Holds the expiry as well as the index, so the ids of separate calls for one table do not
        // collide.
        q.addBindValue(QStringLiteral("%1-%2-%3").arg(table).arg(expiresAt).arg(i));
        q.addBindValue(expiresAt > 0 ? QVariant(expiresAt) : QVariant(QMetaType::fromType<qlonglong>()));
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
}

TEST(ExpiredSignInRecords, OnlyRecordsExpiredForMoreThanADayGoInBatches)
{
    IdentityDb fx;
    const QStringList tables{QStringLiteral("auth_captcha_challenge"), QStringLiteral("auth_session"),
                             QStringLiteral("platform_session"), QStringLiteral("auth_mfa_challenge")};
    // Seven rows more than one batch, so a pass that stopped after its first batch would leave
    // rows behind and fail the count.
    const int old = KivsAccountHousekeeping::kExpiredRecordBatchRows + 7;  // more than one batch
    for (const QString &table : tables) {
        // One second beyond the grace period, the nearest expiry that has to go.
        insertRows(fx.db(), table, kNow - KivsAccountHousekeeping::kExpiredRecordGraceSeconds - 1, old);
        insertRows(fx.db(), table, kNow - KivsAccountHousekeeping::kExpiredRecordGraceSeconds + 60, 2);  // within the day
        insertRows(fx.db(), table, kNow + 600, 2);                                        // still valid
        insertRows(fx.db(), table, 0, 1);                                                  // no expiry
    }
    KivsAccountHousekeeping auth(fx.config, fx.db());
    auth.setClock([] { return kNow; });

    // A stop asked before the first batch deletes nothing.
    QString err;
    // The callback is asked before any work, so a stop requested from the start returns 0 and
    // leaves the rows for the next call.
    EXPECT_EQ(auth.deleteExpiredSignInRecords([] { return true; }, &err), 0);

    // An empty callback means the pass is never stopped. The result is the sum over the four
    // tables, not the size of the last batch.
    EXPECT_EQ(auth.deleteExpiredSignInRecords({}, &err), qint64(old) * tables.size()) << err.toStdString();
    for (const QString &table : tables) {
        SCOPED_TRACE(table.toStdString());
        // The five are two within the grace period, two still valid and the one without an expiry.
        EXPECT_EQ(kivstest::queryValue(fx.db(), QStringLiteral("SELECT COUNT(*) FROM %1").arg(table)).toInt(), 5);
    }
    // A second pass finds nothing, so repeating it is harmless.
    EXPECT_EQ(auth.deleteExpiredSignInRecords({}, &err), 0);
}

} // namespace
