/*
 * Two connections to one database file check what a write scope keeps and what it undoes.
 * Connection a does the scoped writes. Connection b counts rows, so it sees only what a has
 * committed, and in the locking tests it also competes for the write lock. The cases cover a scope
 * that owns its transaction, scopes nested in a caller's transaction, and a scope that cannot
 * begin.
 */
#include "db/kivs_db.h"
#include "db/kivs_db_sqlite.h"
#include "db/kivs_db_write_scope.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QSqlQuery>
#include <gtest/gtest.h>

namespace {

struct TwoConnections : ::testing::Test {
    // Declaration order matters: the configuration needs the directory and both connections need
    // the configuration. Destruction runs in reverse, so the connections go before the directory.
    kivstest::TempDir dir;
    KivsConfig cfg = kivstest::configIn(dir);
    KivsDb a{cfg};
    KivsDb b{cfg};
    QString err;

    void SetUp() override
    {
        // SQLite creates a missing database file but not a missing parent directory.
        QDir().mkpath(dir.file(QStringLiteral("db")));
        ASSERT_TRUE(a.open(&err)) << err.toStdString();
        ASSERT_TRUE(b.open(&err)) << err.toStdString();
        ASSERT_TRUE(kivstest::exec(a.db(), QStringLiteral("CREATE TABLE scratch(v TEXT)")));
    }
    qint64 rows() { return kivstest::scalar(b.db(), QStringLiteral("SELECT COUNT(*) FROM scratch")); }
    // Returns the outcome instead of asserting, because one test expects the insert to be refused.
    bool insert(KivsDb &conn, const QString &v)
    {
        QSqlQuery q(conn.db());
        q.prepare(QStringLiteral("INSERT INTO scratch(v) VALUES(?)"));
        q.addBindValue(v);
        return q.exec();
    }
};

} // namespace

TEST_F(TwoConnections, AStepOfItsOwnIsKeptOnlyWhenCommitted)
{
    {
        KivsWriteScope scope(a.db(), QStringLiteral("t_step"), QStringLiteral("t_begin_failed"), &err);
        ASSERT_TRUE(scope.active()) << err.toStdString();
        ASSERT_TRUE(insert(a, QStringLiteral("dropped")));
    }
    // The scope ended without a commit, so its insert was rolled back and no transaction stays
    // open on a.
    EXPECT_EQ(rows(), 0);
    EXPECT_FALSE(kivsSqliteInTransaction(a.db()));
    {
        KivsWriteScope scope(a.db(), QStringLiteral("t_step"), QStringLiteral("t_begin_failed"), &err);
        ASSERT_TRUE(insert(a, QStringLiteral("kept")));
        ASSERT_TRUE(scope.commit(QStringLiteral("t_commit_failed"), &err)) << err.toStdString();
        EXPECT_TRUE(scope.commit(QStringLiteral("t_commit_failed"), &err)); // nothing left to commit
    }
    EXPECT_EQ(rows(), 1);
    EXPECT_FALSE(kivsSqliteInTransaction(a.db()));
}

TEST_F(TwoConnections, InsideTheCallersTransactionOnlyTheStepIsUndone)
{
    ASSERT_TRUE(kivsBeginWriteTransaction(a.db(), &err, QStringLiteral("outer_begin_failed"), 1));
    ASSERT_TRUE(insert(a, QStringLiteral("caller")));
    {
        KivsWriteScope scope(a.db(), QStringLiteral("t_step"), QStringLiteral("t_begin_failed"), &err);
        ASSERT_TRUE(scope.active());
        ASSERT_TRUE(insert(a, QStringLiteral("step")));
        // Undoes "step" alone; "caller", inserted before the scope began, stays pending in the
        // outer transaction.
        scope.rollback();
    }
    {
        KivsWriteScope scope(a.db(), QStringLiteral("t_step"), QStringLiteral("t_begin_failed"), &err);
        ASSERT_TRUE(insert(a, QStringLiteral("second step")));
        ASSERT_TRUE(scope.commit(QStringLiteral("t_commit_failed"), &err));
    }
    // The caller's transaction is still open and decides: nothing is visible before its commit.
    EXPECT_TRUE(kivsSqliteInTransaction(a.db()));
    EXPECT_EQ(rows(), 0);
    ASSERT_TRUE(kivsCommitOrRollback(a.db(), &err, QStringLiteral("outer_commit_failed")));
    EXPECT_EQ(kivstest::scalar(b.db(), QStringLiteral("SELECT COUNT(*) FROM scratch WHERE v<>'step'")), 2);
    // Both counts are 2, for "caller" and "second step"; a surviving "step" would make this one 3.
    EXPECT_EQ(rows(), 2);
}

// A step that reads before it writes must not fail at its write because another connection
// committed in between: the write lock is held from the start, so the other writer waits instead.
TEST_F(TwoConnections, AStepOfItsOwnHoldsTheWriteLockFromItsStart)
{
    // The timeout is in milliseconds and belongs to the connection, so it outlives this temporary
    // query and b's blocked insert gives up almost at once.
    QSqlQuery(b.db()).exec(QStringLiteral("PRAGMA busy_timeout = 1"));
    KivsWriteScope scope(a.db(), QStringLiteral("t_step"), QStringLiteral("t_begin_failed"), &err);
    ASSERT_TRUE(scope.active());
    EXPECT_EQ(kivstest::scalar(a.db(), QStringLiteral("SELECT COUNT(*) FROM scratch")), 0);
    EXPECT_FALSE(insert(b, QStringLiteral("other writer")));
    EXPECT_TRUE(insert(a, QStringLiteral("step"))) << "the step's own write failed after its read";
    ASSERT_TRUE(scope.commit(QStringLiteral("t_commit_failed"), &err)) << err.toStdString();
    EXPECT_EQ(rows(), 1);
}

TEST_F(TwoConnections, AStepThatCannotBeginIsInactiveWithItsCode)
{
    QSqlQuery(a.db()).exec(QStringLiteral("PRAGMA busy_timeout = 1"));
    ASSERT_TRUE(kivsBeginWriteTransaction(b.db(), &err, QStringLiteral("holder_begin_failed"), 1));
    // The fixture shares one error string, so it is emptied to make sure the prefix checked below
    // comes from the scope.
    err.clear();
    KivsWriteScope scope(a.db(), QStringLiteral("t_step"), QStringLiteral("t_begin_failed"), &err);
    EXPECT_FALSE(scope.active());
    EXPECT_TRUE(err.startsWith(QStringLiteral("t_begin_failed:"))) << err.toStdString();
    EXPECT_FALSE(kivsSqliteInTransaction(a.db()));
    QSqlQuery(b.db()).exec(QStringLiteral("ROLLBACK"));
}
