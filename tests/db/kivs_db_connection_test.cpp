#include "db/kivs_db.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>

namespace {

// A statement that fails or returns no row gives -1, which no expectation here accepts, so a
// failed read cannot pass for a setting.
int pragmaInt(KivsDb &db, const char *pragma)
{
    QSqlQuery q(db.db());
    if (!q.exec(QStringLiteral("PRAGMA %1").arg(QLatin1String(pragma))) || !q.next())
        return -1;
    return q.value(0).toInt();
}

QString journalMode(KivsDb &db)
{
    QSqlQuery q(db.db());
    q.exec(QStringLiteral("PRAGMA journal_mode"));
    q.next();
    return q.value(0).toString();
}

} // namespace

TEST(KivsDbConnection, FreshFileGetsIncrementalVacuumAndWal)
{
    kivstest::TempDir dir;
    KivsConfig cfg = kivstest::configIn(dir);
    QDir().mkpath(dir.file(QStringLiteral("db")));
    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.open(&err)) << err.toStdString();
    // 2 is incremental. SQLite can leave mode 0 without a VACUUM only while the file has no table,
    // so the mode has to be settled on the fresh file.
    EXPECT_EQ(pragmaInt(db, "auto_vacuum"), 2);
    EXPECT_EQ(pragmaInt(db, "foreign_keys"), 1);
    EXPECT_EQ(pragmaInt(db, "busy_timeout"), 15000);
    EXPECT_EQ(pragmaInt(db, "synchronous"), 1); // NORMAL
    EXPECT_EQ(journalMode(db), QStringLiteral("wal"));
    EXPECT_TRUE(db.open(&err)); // a second open is a no-op
}

TEST(KivsDbConnection, ExistingRollbackJournalFileKeepsVacuumModeButSwitchesToWal)
{
    kivstest::TempDir dir;
    KivsConfig cfg = kivstest::configIn(dir);
    QDir().mkpath(dir.file(QStringLiteral("db")));
    {
        QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        raw.setDatabaseName(cfg.dbPath);
        ASSERT_TRUE(raw.open());
        QSqlQuery(raw).exec(QStringLiteral("CREATE TABLE t(x)"));
        raw.close();
    }
    // Qt wants every QSqlDatabase handle of a connection gone before its removal, hence the block
    // around `raw`.
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.open(&err)) << err.toStdString();
    EXPECT_EQ(pragmaInt(db, "auto_vacuum"), 0);
    EXPECT_EQ(journalMode(db), QStringLiteral("wal"));
}

TEST(KivsDbConnection, SchemaVersionReadsAndIdempotentInsert)
{
    kivstest::TempDir dir;
    KivsConfig cfg = kivstest::configIn(dir);
    QDir().mkpath(dir.file(QStringLiteral("db")));
    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.open(&err));
    // A missing table answers -1 with a reason, an empty one 0, so callers can tell the two apart.
    EXPECT_EQ(db.currentSchemaVersion(&err), -1);
    EXPECT_TRUE(err.startsWith(QStringLiteral("schema_version_query_failed:")));
    QSqlQuery(db.db()).exec(QStringLiteral("CREATE TABLE schema_version(version INTEGER NOT NULL UNIQUE, applied_at INTEGER NOT NULL)"));
    err.clear();
    EXPECT_EQ(db.currentSchemaVersion(&err), 0);
    EXPECT_TRUE(db.insertSchemaVersion(81, &err));
    // The column is UNIQUE, so a plain second insert of 81 would fail; the repeat has to succeed
    // and still leave one row.
    EXPECT_TRUE(db.insertSchemaVersion(81, &err));
    EXPECT_EQ(db.currentSchemaVersion(&err), 81);
    QSqlQuery q(db.db());
    q.exec(QStringLiteral("SELECT COUNT(*) FROM schema_version"));
    q.next();
    EXPECT_EQ(q.value(0).toInt(), 1);
}

TEST(KivsDbConnection, TwoInstancesHaveDistinctConnections)
{
    kivstest::TempDir dir;
    KivsConfig cfg = kivstest::configIn(dir);
    QDir().mkpath(dir.file(QStringLiteral("db")));
    KivsDb a(cfg), b(cfg);
    EXPECT_NE(a.connectionName(), b.connectionName());
    EXPECT_TRUE(a.connectionName().startsWith(QStringLiteral("kivs-")));
    // "kivs-" is 5 characters, followed by 32 that differ between instances.
    EXPECT_EQ(a.connectionName().size(), 5 + 32);
    QString err;
    EXPECT_TRUE(a.open(&err));
    EXPECT_TRUE(b.open(&err));
}

TEST(KivsWriteTransaction, RetriesWhileAnotherConnectionHoldsTheWriteLock)
{
    kivstest::TempDir dir;
    KivsConfig cfg = kivstest::configIn(dir);
    QDir().mkpath(dir.file(QStringLiteral("db")));
    KivsDb holder(cfg), waiter(cfg);
    QString err;
    ASSERT_TRUE(holder.open(&err));
    ASSERT_TRUE(waiter.open(&err));
    // Short driver time-out so the retry, not the driver's wait, settles the contention.
    QSqlQuery(waiter.db()).exec(QStringLiteral("PRAGMA busy_timeout = 1"));
    // The holder keeps this transaction open until its COMMIT below, so the waiter meets the lock
    // on each try.
    ASSERT_TRUE(kivsBeginWriteTransaction(holder.db(), &err, QStringLiteral("t_tx_begin_failed"), 1));

    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(kivsBeginWriteTransaction(waiter.db(), &err, QStringLiteral("t_tx_begin_failed"), 3));
    EXPECT_GE(t.elapsed(), 150); // slept 50 + 100 ms between the three tries
    EXPECT_TRUE(err.startsWith(QStringLiteral("t_tx_begin_failed:"))) << err.toStdString();

    QSqlQuery(holder.db()).exec(QStringLiteral("COMMIT"));
    err.clear();
    // With the lock released, even a count of 0 still has to make a try and get the transaction.
    EXPECT_TRUE(kivsBeginWriteTransaction(waiter.db(), &err, QStringLiteral("t_tx_begin_failed"), 0));
    QSqlQuery(waiter.db()).exec(QStringLiteral("ROLLBACK"));
}

TEST(KivsWriteTransaction, NonBusyFailureGivesUpAfterOneTry)
{
    kivstest::TempDir dir;
    KivsConfig cfg = kivstest::configIn(dir);
    QDir().mkpath(dir.file(QStringLiteral("db")));
    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.open(&err));
    ASSERT_TRUE(kivsBeginWriteTransaction(db.db(), &err, QStringLiteral("x_tx_begin_failed"), 1));
    QElapsedTimer t;
    t.start();
    // A nested BEGIN is an ordinary error, not contention.
    EXPECT_FALSE(kivsBeginWriteTransaction(db.db(), &err, QStringLiteral("x_tx_begin_failed"), 5));
    // 50 ms is the first pause of the retry, so a shorter time shows that none was taken although
    // five tries were allowed.
    EXPECT_LT(t.elapsed(), 50);
    EXPECT_TRUE(err.startsWith(QStringLiteral("x_tx_begin_failed:")));
}
