// The partial indexes the per-second worker passes name in their statements, on a database of the
// current version written before them: start-up, a migration and a fresh database all have them,
// since a pass whose index is missing fails on every tick, and none keeps a retired one.
#include "db/kivs_db.h"
#include "db/kivs_db_worker_poll_index.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QSqlError>
#include <QSqlQuery>
#include <gtest/gtest.h>

#include <functional>
#include <iterator>

using kivstest::scalar;

namespace {

const char *const kIndexes[] = {"idx_task_xfer_request_wait",     "idx_task_xfer_pull_wait",
                                "idx_task_xfer_ack_wait",         "idx_task_cancelled_at",
                                "idx_task_send_approval_wait",    "idx_task_file_finalize_started",
                                "idx_backend_job_claimable"};

int indexesPresent(QSqlDatabase db)
{
    int n = 0;
    for (const char *name : kIndexes)
        n += int(scalar(db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name=?"),
                        {QLatin1String(name)}));
    return n;
}

TEST(WorkerPollIndexes, EveryWayADatabaseIsOpenedForTheServerHasThem)
{
    struct Case {
        const char *name;
        bool dropFirst;
        std::function<bool(KivsDb &, QString *)> open;
    } cases[] = {
        {"fresh database", false, [](KivsDb &, QString *) { return true; }},
        {"start-up of a database from before", true, [](KivsDb &db, QString *err) { return db.checkVersion(err); }},
        {"migration of a database from before", true, [](KivsDb &db, QString *err) { return db.migrate(err); }},
    };
    for (const Case &c : cases) {
        kivstest::TempDir dir;
        const KivsConfig cfg = kivstest::configIn(dir);
        QString err;
        {
            KivsDb db(cfg);
            ASSERT_TRUE(db.init(&err)) << c.name << ": " << err.toStdString();
            if (c.dropFirst) {
                for (const char *name : kIndexes) {
                    QSqlQuery q(db.db());
                    ASSERT_TRUE(q.exec(QStringLiteral("DROP INDEX %1").arg(QLatin1String(name))))
                        << c.name << ": " << name << ": " << q.lastError().text().toStdString();
                }
                ASSERT_EQ(indexesPresent(db.db()), 0) << c.name;
                // The index an earlier build made for the cancelled-task clean-up.
                QSqlQuery q(db.db());
                ASSERT_TRUE(q.exec(QStringLiteral("CREATE INDEX idx_task_cancelled ON task(id) WHERE status='C' AND "
                                                  "cancelled_at IS NOT NULL")))
                    << c.name << ": " << q.lastError().text().toStdString();
            }
        }
        KivsDb db(cfg);
        ASSERT_TRUE(c.open(db, &err)) << c.name << ": " << err.toStdString();
        if (!db.db().isOpen()) {
            ASSERT_TRUE(db.open(&err)) << c.name << ": " << err.toStdString();
        }
        EXPECT_EQ(indexesPresent(db.db()), int(std::size(kIndexes))) << c.name;
        EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_task_cancelled'")), 0)
            << c.name;
    }
}

} // namespace
