// The thread's kept connection, the statements kept per connection and the rule cache: what each
// must guarantee so that reuse never leaks state from one unit of work into the next.
#include "db/kivs_db.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_rule_cache.h"
#include "db/kivs_db_sqlite.h"
#include "db/kivs_db_statement.h"
#include "db/kivs_db_thread.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <thread>

namespace {

using kivstest::exec;
using kivstest::scalar;

class ThreadDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        config = kivstest::configIn(dir);
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        KivsDb db(config);
        QString err;
        ASSERT_TRUE(db.init(&err)) << err.toStdString();
        exec(db.db(), QStringLiteral("CREATE TABLE t(x INTEGER)"));
    }
    void TearDown() override { kivsThreadDbCloseAll(); }

    kivstest::TempDir dir;
    KivsConfig config;
};

TEST_F(ThreadDb, OneConnectionPerThreadKeptAcrossUnits)
{
    QString err;
    KivsDb *first = nullptr;
    {
        KivsThreadDbUnit unit(config);
        first = unit.db(&err);
        ASSERT_NE(first, nullptr) << err.toStdString();
        EXPECT_EQ(kivsThreadDb(config, &err), first);
    }
    {
        KivsThreadDbUnit unit(config);
        EXPECT_EQ(unit.db(&err), first);
    }
    KivsDb *other = nullptr;
    std::thread([&] {
        other = kivsThreadDb(config, &err);
        kivsThreadDbCloseAll();
    }).join();
    EXPECT_NE(other, first);
    // The second connection of the thread is another one, and kept as well.
    KivsDb *side = kivsThreadSideDb(config, &err);
    ASSERT_NE(side, nullptr);
    EXPECT_NE(side, first);
    EXPECT_EQ(kivsThreadSideDb(config, &err), side);
}

TEST_F(ThreadDb, ATransactionLeftOpenIsRolledBackAtTheUnitsEnd)
{
    QString err;
    {
        KivsThreadDbUnit unit(config);
        QSqlDatabase h = unit.db(&err)->db();
        exec(h, QStringLiteral("BEGIN IMMEDIATE"));
        exec(h, QStringLiteral("INSERT INTO t(x) VALUES(1)"));
    }
    KivsThreadDbUnit unit(config);
    QSqlDatabase h = unit.db(&err)->db();
    EXPECT_FALSE(kivsSqliteInTransaction(h));
    EXPECT_EQ(scalar(h, QStringLiteral("SELECT COUNT(*) FROM t")), 0);
    // The write lock was released: another connection writes at once.
    kivstest::DbFile other(config.dbPath, 100);
    EXPECT_TRUE(exec(other.db(), QStringLiteral("INSERT INTO t(x) VALUES(2)")));
}

TEST_F(ThreadDb, AReplacedFileIsOpenedAfreshAtTheNextUnit)
{
    QString err;
    {
        KivsThreadDbUnit unit(config);
        exec(unit.db(&err)->db(), QStringLiteral("INSERT INTO t(x) VALUES(1)"));
    }
    // Another database moved into the path (a restore, for example).
    const QString replacement = dir.file(QStringLiteral("replacement.db"));
    {
        KivsConfig other = config;
        other.dbPath = replacement;
        KivsDb db(other);
        ASSERT_TRUE(db.init(&err)) << err.toStdString();
        exec(db.db(), QStringLiteral("CREATE TABLE t(x INTEGER)"));
        exec(db.db(), QStringLiteral("INSERT INTO t(x) VALUES(7),(8)"));
        exec(db.db(), QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(config.dbPath + QLatin1String(suffix));
    ASSERT_TRUE(QFile::rename(replacement, config.dbPath));
    QFile::remove(replacement + QLatin1String("-wal"));
    QFile::remove(replacement + QLatin1String("-shm"));
    KivsThreadDbUnit unit(config);
    EXPECT_EQ(scalar(unit.db(&err)->db(), QStringLiteral("SELECT SUM(x) FROM t")), 15);
}

TEST_F(ThreadDb, ConnectionsRunWithoutMemoryMapping)
{
    QString err;
    QSqlDatabase h = kivsThreadDb(config, &err)->db();
    EXPECT_EQ(scalar(h, QStringLiteral("PRAGMA mmap_size")), 0);
}

TEST_F(ThreadDb, StatementsAreKeptPerTextAndResetAfterUse)
{
    QString err;
    QSqlDatabase h = kivsThreadDb(config, &err)->db();
    KivsStatementCache *cache = KivsStatementCache::of(h);
    ASSERT_NE(cache, nullptr);
    const int before = cache->size();
    exec(h, QStringLiteral("INSERT INTO t(x) VALUES(1),(2),(3)"));
    for (int i = 0; i < 3; ++i) {
        KivsStatement q(h, "SELECT x FROM t WHERE x>=? ORDER BY x");
        q->addBindValue(1);
        ASSERT_TRUE(q->exec());
        ASSERT_TRUE(q->next());
        EXPECT_EQ(q->value(0).toInt(), 1);
        // The same text used again further down the stack gets a statement of its own.
        KivsStatement inner(h, "SELECT x FROM t WHERE x>=? ORDER BY x");
        inner->addBindValue(3);
        ASSERT_TRUE(inner->exec());
        ASSERT_TRUE(inner->next());
        EXPECT_EQ(inner->value(0).toInt(), 3);
        ASSERT_TRUE(q->next());
        EXPECT_EQ(q->value(0).toInt(), 2);
        // Left unfinished: the end of scope resets it.
    }
    EXPECT_EQ(cache->size(), before + 1);
    // No read stays open: another connection's commit is seen and a checkpoint can complete.
    kivstest::DbFile other(config.dbPath);
    exec(other.db(), QStringLiteral("INSERT INTO t(x) VALUES(4)"));
    KivsStatement count(h, "SELECT COUNT(*) FROM t");
    ASSERT_TRUE(count->exec() && count->next());
    EXPECT_EQ(count->value(0).toInt(), 4);
    // A text that does not compile is not kept, and reports the driver's error.
    KivsStatement bad(h, "SELECT nothing FROM no_such_table");
    EXPECT_FALSE(bad.prepared());
    EXPECT_FALSE(bad->exec());
    EXPECT_EQ(cache->size(), before + 2);
}

// A full cache makes room by letting go of the statement used least recently, never of one in use:
// texts put together at run time (searches) cannot crowd out the hot ones.
TEST_F(ThreadDb, FullStatementCacheLetsGoOfTheLeastRecentlyUsed)
{
    QString err;
    QSqlDatabase h = kivsThreadDb(config, &err)->db();
    KivsStatementCache *cache = KivsStatementCache::of(h);
    ASSERT_NE(cache, nullptr);
    exec(h, QStringLiteral("INSERT INTO t(x) VALUES(1),(2)"));
    const auto hotQuery = [&] {
        KivsStatement hot(h, "SELECT COUNT(*) FROM t");
        EXPECT_TRUE(hot->exec() && hot->next());
        return &hot.query();
    };
    const QSqlQuery *hot = hotQuery();
    KivsStatement held(h, "SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(held->exec() && held->next());
    for (int i = 0; i < 2 * KivsStatementCache::kMaxStatements; ++i) {
        const QByteArray text = "SELECT " + QByteArray::number(i) + " FROM t";
        KivsStatement once(h, text.constData());
        ASSERT_TRUE(once->exec()) << i;
        EXPECT_EQ(hotQuery(), hot) << i;
        EXPECT_LE(cache->size(), KivsStatementCache::kMaxStatements);
    }
    ASSERT_TRUE(held->next());
    EXPECT_EQ(held->value(0).toInt(), 2);
}

// Rules read through the cache, counting the reads.
struct CountedRules {
    KivsRuleCache<qint64> cache;
    int reads = 0;
    qint64 get(QSqlDatabase db, qint64 tenantId)
    {
        QString err;
        auto value = cache.get(
            db, QString::number(tenantId),
            [&](qint64 *out, QString *) {
                ++reads;
                *out = scalar(db, QStringLiteral("SELECT COUNT(*) FROM access_policy WHERE tenant_id=?"), {tenantId});
                return true;
            },
            &err);
        return value ? *value : -1;
    }
};

TEST_F(ThreadDb, RulesAreReadOnceUntilAnyConnectionChangesThem)
{
    QString err;
    QSqlDatabase h = kivsThreadDb(config, &err)->db();
    exec(h, QStringLiteral("INSERT OR IGNORE INTO tenant_corp(id, corp_id, name, status, created_at, updated_at)"
                           " VALUES(1,'corp-a','A',0,0,0)"));
    CountedRules rules;
    EXPECT_EQ(rules.get(h, 1), 0);
    EXPECT_EQ(rules.get(h, 1), 0);
    EXPECT_EQ(rules.reads, 1);

    const QString insert = QStringLiteral(
        "INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, effect, created_at, updated_at)"
        " VALUES('corp-a',1,?,'r','all','deny',0,0)");
    // A write through another connection (another process, a shell) is seen on the next lookup.
    {
        kivstest::DbFile other(config.dbPath);
        exec(other.db(), insert, {QStringLiteral("P1")});
    }
    EXPECT_EQ(rules.get(h, 1), 1);
    EXPECT_EQ(rules.reads, 2);
    // So are an update and a delete, and a change of another rule table.
    for (const QString &sql : {QStringLiteral("UPDATE access_policy SET name='s'"),
                               QStringLiteral("UPDATE tenant_corp SET name='B' WHERE id=1"),
                               QStringLiteral("DELETE FROM access_policy")}) {
        SCOPED_TRACE(sql.toStdString());
        const int reads = rules.reads;
        exec(h, sql);
        rules.get(h, 1);
        EXPECT_EQ(rules.reads, reads + 1);
    }
    EXPECT_EQ(rules.get(h, 1), 0);

    // What a transaction reads is not kept: it may still roll back.
    exec(h, QStringLiteral("BEGIN"));
    exec(h, insert, {QStringLiteral("P2")});
    EXPECT_EQ(rules.get(h, 1), 1);
    exec(h, QStringLiteral("ROLLBACK"));
    EXPECT_EQ(rules.get(h, 1), 0);
}

// Within one unit of work the rule version is read once and taken again while nothing changed;
// a change on the unit's own connection is still seen by its next lookup, and a change through
// another connection by the next unit at the latest.
TEST_F(ThreadDb, AUnitSeesItsOwnRuleChangesAndTheNextUnitSeesEveryOther)
{
    QString err;
    const QString insert = QStringLiteral(
        "INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, effect, created_at, updated_at)"
        " VALUES('corp-a',1,?,'r','all','deny',0,0)");
    CountedRules rules;
    {
        KivsThreadDbUnit unit(config);
        QSqlDatabase h = unit.db(&err)->db();
        exec(h, QStringLiteral("INSERT OR IGNORE INTO tenant_corp(id, corp_id, name, status, created_at, updated_at)"
                               " VALUES(1,'corp-a','A',0,0,0)"));
        EXPECT_EQ(rules.get(h, 1), 0);
        EXPECT_EQ(rules.get(h, 1), 0);
        EXPECT_EQ(rules.reads, 1);
        // The unit's own writes, in autocommit and in a committed transaction.
        exec(h, insert, {QStringLiteral("P1")});
        EXPECT_EQ(rules.get(h, 1), 1);
        exec(h, QStringLiteral("BEGIN"));
        exec(h, insert, {QStringLiteral("P2")});
        exec(h, QStringLiteral("COMMIT"));
        EXPECT_EQ(rules.get(h, 1), 2);
        // A transaction rolled back leaves the kept rules as they were.
        exec(h, QStringLiteral("BEGIN"));
        exec(h, insert, {QStringLiteral("P3")});
        exec(h, QStringLiteral("ROLLBACK"));
        EXPECT_EQ(rules.get(h, 1), 2);
        kivstest::DbFile other(config.dbPath);
        exec(other.db(), QStringLiteral("DELETE FROM access_policy WHERE policy_id='P1'"));
    }
    KivsThreadDbUnit next(config);
    EXPECT_EQ(rules.get(next.db(&err)->db(), 1), 1);
}

// The C-API statements: kept per text and connection, a nested use of the same text gets its own,
// each is reset at the end of its scope (no read stays open), and bound values read back as the
// Qt driver would give them.
TEST_F(ThreadDb, RawStatementsAreKeptPerTextAndResetAfterUse)
{
    QString err;
    QSqlDatabase h = kivsThreadDb(config, &err)->db();
    exec(h, QStringLiteral("CREATE TABLE v(i INTEGER, s TEXT, b BLOB)"));
    exec(h, QStringLiteral("INSERT INTO t(x) VALUES(1),(2),(3)"));
    for (int i = 0; i < 3; ++i) {
        KivsRawStatement q(h, "SELECT x FROM t WHERE x>=? ORDER BY x");
        q.bind(1, qint64(1));
        ASSERT_TRUE(q.next()) << q.error().toStdString();
        EXPECT_EQ(q.int64(0), 1);
        KivsRawStatement inner(h, "SELECT x FROM t WHERE x>=? ORDER BY x");
        inner.bind(1, qint64(3));
        ASSERT_TRUE(inner.next());
        EXPECT_EQ(inner.int64(0), 3);
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.int64(0), 2);
        // Left unfinished, and bound: the end of scope resets it and clears its bindings.
    }
    {
        KivsRawStatement unbound(h, "SELECT COUNT(*) FROM t WHERE x>=?");
        ASSERT_TRUE(unbound.next());
        EXPECT_EQ(unbound.int64(0), 0);
    }
    kivstest::DbFile other(config.dbPath);
    exec(other.db(), QStringLiteral("INSERT INTO t(x) VALUES(4)"));
    {
        KivsRawStatement count(h, "SELECT COUNT(*) FROM t");
        ASSERT_TRUE(count.next());
        EXPECT_EQ(count.int64(0), 4);
    }

    {
        KivsRawStatement ins(h, "INSERT INTO v(i, s, b) VALUES(?,?,?)");
        ins.bind(1, qint64(1) << 40);
        ins.bind(2, QStringLiteral("caf\u00e9 \u4e2d"));
        ins.bindBlob(3, QByteArray("\0\1\2", 3));
        EXPECT_FALSE(ins.next());
        EXPECT_TRUE(ins.ok()) << ins.error().toStdString();
    }
    {
        KivsRawStatement nulls(h, "INSERT INTO v(i, s, b) VALUES(NULL,?,?)");
        nulls.bind(1, QString());
        nulls.bindBlob(2, QByteArray());
        EXPECT_FALSE(nulls.next());
        EXPECT_TRUE(nulls.ok());
    }
    KivsRawStatement read(h, "SELECT i, s, hex(b), b IS NULL, s IS NULL FROM v ORDER BY rowid");
    ASSERT_TRUE(read.next());
    EXPECT_EQ(read.int64(0), qint64(1) << 40);
    EXPECT_EQ(read.text(1), QStringLiteral("caf\u00e9 \u4e2d"));
    EXPECT_EQ(read.text(2), QStringLiteral("000102"));
    ASSERT_TRUE(read.next());
    EXPECT_TRUE(read.isNull(0));
    EXPECT_EQ(read.int64(0), 0);
    EXPECT_TRUE(read.text(1).isNull());
    EXPECT_EQ(read.int64(3), 1);
    EXPECT_EQ(read.int64(4), 1);
    EXPECT_FALSE(read.next());
    EXPECT_TRUE(read.ok());

    // A text that does not compile fails with SQLite's reason, and so does a failing step.
    KivsRawStatement bad(h, "SELECT x FROM no_such_table");
    EXPECT_FALSE(bad.prepared());
    EXPECT_FALSE(bad.next());
    EXPECT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().contains(QLatin1String("no_such_table"))) << bad.error().toStdString();
    KivsRawStatement failing(h, "SELECT abs(-9223372036854775807 - 1)");
    EXPECT_FALSE(failing.next());
    EXPECT_FALSE(failing.ok());
    EXPECT_TRUE(failing.error().contains(QLatin1String("overflow"))) << failing.error().toStdString();
}

// A read transaction sees one snapshot and never holds a writer back; it ends on its own, does
// nothing inside a caller's transaction, and what the rule cache keeps inside it is tied to that
// snapshot's version, so a change committed meanwhile is read at the next lookup.
TEST_F(ThreadDb, AReadTransactionSeesOneSnapshotAndNeverHoldsAWriterBack)
{
    QString err;
    KivsThreadDbUnit unit(config);
    QSqlDatabase h = unit.db(&err)->db();
    exec(h, QStringLiteral("INSERT OR IGNORE INTO tenant_corp(id, corp_id, name, status, created_at, updated_at)"
                           " VALUES(1,'corp-a','A',0,0,0)"));
    const auto count = [&] {
        KivsRawStatement q(h, "SELECT COUNT(*) FROM access_policy");
        return q.next() ? q.int64(0) : -1;
    };
    const QString insert = QStringLiteral(
        "INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, effect, created_at, updated_at)"
        " VALUES('corp-a',1,?,'r','all','deny',0,0)");
    kivstest::DbFile other(config.dbPath);
    exec(other.db(), QStringLiteral("PRAGMA busy_timeout = 0"));
    CountedRules rules;
    {
        KivsReadTransaction read(h);
        EXPECT_TRUE(kivsSqliteInTransaction(h));
        EXPECT_EQ(rules.get(h, 1), 0);
        // The writer neither waits nor fails; the scope keeps seeing its snapshot.
        exec(other.db(), insert, {QStringLiteral("P1")});
        EXPECT_EQ(count(), 0);
        EXPECT_EQ(rules.get(h, 1), 0);
        EXPECT_EQ(rules.reads, 1);
        EXPECT_FALSE(kivsSqliteInWriteTransaction(h));
    }
    EXPECT_FALSE(kivsSqliteInTransaction(h));
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(rules.get(h, 1), 1);
    EXPECT_EQ(rules.reads, 2);

    // Inside a caller's transaction it neither begins nor ends one.
    exec(h, QStringLiteral("BEGIN"));
    exec(h, insert, {QStringLiteral("P2")});
    {
        KivsReadTransaction read(h);
        EXPECT_EQ(count(), 2);
        read.end();
        EXPECT_TRUE(kivsSqliteInWriteTransaction(h));
    }
    EXPECT_TRUE(kivsSqliteInTransaction(h));
    exec(h, QStringLiteral("ROLLBACK"));
    EXPECT_EQ(count(), 1);
}

} // namespace
