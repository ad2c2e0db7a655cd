// The digest and timeline indexes on a database of the current version written before them: start-up
// and the migration create them and lower-case the digests stored before, once.
#include "db/kivs_db.h"
#include "db/kivs_db_task_search_index.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QSqlError>
#include <QSqlQuery>
#include <gtest/gtest.h>

#include <functional>

using kivstest::scalar;

namespace {

// These tests build a current database, take four indexes away and leave upper-case digests in one
// file row, then open it by one of two routes. databaseFromBefore prepares the file and closes it,
// the test runs checkVersion or migrate on a new KivsDb, and expectComplete checks the result. The
// two constants are the same 64-digit value in either case, so lower-casing the first must give
// exactly the second.
const QString kUpper = QString(64, QLatin1Char('A'));
const QString kLower = QString(64, QLatin1Char('a'));

class TaskSearchIndexes : public ::testing::Test {
protected:
    TaskSearchIndexes()
        : cfg(kivstest::configIn(dir))
    {
    }

    // A current database holding a file with upper-case digests and none of the four indexes.
    void databaseFromBefore()
    {
        KivsDb db(cfg);
        QString err;
        ASSERT_TRUE(db.init(&err)) << err.toStdString();
        // The returned row ids link the rows: the task refers to the tenant, and the file to the
        // task.
        const qint64 tenant = kivstest::insertRow(db.db(), QStringLiteral("tenant_corp"),
                                                  {{"corp_id", "corp"}, {"name", "corp"}, {"created_at", 1},
                                                   {"updated_at", 1}});
        const qint64 task = kivstest::insertRow(db.db(), QStringLiteral("task"),
                                                {{"corp_id", "corp"}, {"tenant_id", tenant}, {"task_id", "T1"},
                                                 {"local_node", "n"}, {"src_node", "n"}, {"created_at", 1},
                                                 {"updated_at", 1}});
        kivstest::insertRow(db.db(), QStringLiteral("task_file"),
                            {{"task_pk", task}, {"file_id", "F1"}, {"name", "a"}, {"sha256_client", kUpper},
                             {"sha256_server", kUpper}, {"hash_scheme", "whole-sha256-v0"}, {"stage", "U"},
                             {"status", "F"}, {"created_at", 1}, {"updated_at", 1}});
        // init has just created these indexes, and DROP INDEX without IF EXISTS fails if one is
        // missing. The recorded schema version stays current, so only the absence of the indexes
        // tells this database from a finished one.
        for (const char *index : {"idx_task_file_sha256_client", "idx_task_file_sha256_server",
                                  "idx_task_event_tenant_task", "idx_audit_event_tenant_task"}) {
            QSqlQuery q(db.db());
            ASSERT_TRUE(q.exec(QStringLiteral("DROP INDEX %1").arg(QLatin1String(index))))
                << index << ": " << q.lastError().text().toStdString();
        }
    }

    // Checks the result first, then that the work is not repeated. It changes the row it is given,
    // so it belongs at the end of a test.
    static void expectComplete(QSqlDatabase db)
    {
        EXPECT_EQ(scalar(db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                                            "('idx_task_file_sha256_client', 'idx_task_file_sha256_server', "
                                            "'idx_task_event_tenant_task', 'idx_audit_event_tenant_task')")),
                  4);
        EXPECT_EQ(scalar(db, QStringLiteral("SELECT COUNT(*) FROM task_file WHERE sha256_client=? AND sha256_server=?"),
                         {kLower, kLower}),
                  1);
        // Once the indexes stand, the digests are the writers' own business: nothing rewrites them.
        QSqlQuery q(db);
        // Puts one digest back to upper case while the indexes exist. The next call must succeed
        // and leave it alone, so the count of upper-case rows stays 1; a second rewrite would make
        // it 0.
        ASSERT_TRUE(q.exec(QStringLiteral("UPDATE task_file SET sha256_client='%1'").arg(kUpper)));
        QString err;
        ASSERT_TRUE(kivsEnsureTaskSearchIndexes(db, &err, true)) << err.toStdString();
        EXPECT_EQ(scalar(db, QStringLiteral("SELECT COUNT(*) FROM task_file WHERE sha256_client=?"), {kUpper}), 1);
    }

    // Must stay declared before cfg: members are built in declaration order, and the constructor
    // derives cfg from this directory.
    kivstest::TempDir dir;
    KivsConfig cfg;
};

} // namespace

TEST_F(TaskSearchIndexes, StartUpLowerCasesTheStoredDigestsOnce)
{
    databaseFromBefore();
    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.checkVersion(&err)) << err.toStdString();
    expectComplete(db.db());
}

// The database already has the current version, so migrate must restore the indexes even with no
// version step left to run.
TEST_F(TaskSearchIndexes, MigrationLowerCasesTheStoredDigestsOnce)
{
    databaseFromBefore();
    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.migrate(&err)) << err.toStdString();
    expectComplete(db.db());
}
