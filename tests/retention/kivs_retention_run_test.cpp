// Retention runs on a real database: which rule decides a record's expiry, what a pending audit
// export protects, and how executing runs work a tenant off in batches from its cursor while a dry
// run only counts.
#include "retention/kivs_retention.h"

#include "base/kivs_time.h"
#include "support/kivs_tenant_db_test.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <gtest/gtest.h>

namespace {

// Seconds in a day. The 64-bit type keeps ageDays * kDay in 64-bit arithmetic.
constexpr qint64 kDay = 86400;

// Rows go in under tenant 1 and corp-a, the same pair run() asks for, so a changed id must change
// in the inserts and in the call together.
class RetentionRunTest : public kivstest::TenantDbTest {
protected:
    void SetUp() override
    {
        // A fatal failure in the base SetUp returns only from that function. The wrapper makes
        // this one return too, before a test could use an unopened connection.
        ASSERT_NO_FATAL_FAILURE(TenantDbTest::SetUp());
        // Ages are counted back from this one reading. Where a test adds a rule, its events lie at
        // least ten days from the limit, so seconds passing during the run cannot change a
        // verdict.
        now = kivsNowSecs();
    }

    void exec(const QString &sql, const QVariantList &binds = {}) { kivstest::exec(conn->db(), sql, binds); }
    QVariant value(const QString &sql) { return kivstest::queryValue(conn->db(), sql); }

    // Inserts an event backdated by whole days and returns its id: an age of 150 gives a
    // created_at 12960000 seconds before now.
    qint64 addEvent(const QString &category, const QString &severity, qint64 ageDays,
                    const QString &type = QStringLiteral("login.ok"))
    {
        exec(QStringLiteral("INSERT INTO audit_event(tenant_id, corp_id, event_type, event_category, severity, "
                            "created_at) VALUES(1, 'corp-a', ?, ?, ?, ?)"),
             {type, category, severity, now - ageDays * kDay});
        // The highest id is the new row's only because ids grow with each insert and nothing else
        // writes in between.
        return value(QStringLiteral("SELECT MAX(id) FROM audit_event")).toLongLong();
    }
    void addRule(const QString &category, const QString &severity, int days)
    {
        exec(QStringLiteral("INSERT INTO audit_retention_policy(corp_id, tenant_id, category, severity, "
                            "sensitivity_level, retention_days, updated_at) VALUES('corp-a', 1, ?, ?, '*', ?, 1)"),
             {category, severity, days});
    }
    // The execute flag is passed twice, negated and plain, so a call is either a dry run or an
    // executing one. A failed run is reported here, so a test that expects an error has to call
    // the service itself.
    QJsonObject run(bool execute, int limit = 1000)
    {
        QString err;
        const QJsonObject r = KivsRetentionService(cfg, conn->db())
                                  .auditRetentionRun(1, QStringLiteral("corp-a"), !execute, 0, execute, limit, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return r;
    }
    // Counts and cursors are compared as JSON strings. A value sent as a number would read as
    // empty here and fail the comparison.
    static QString str(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toString(); }

    qint64 now = 0;
};

TEST_F(RetentionRunTest, TheMostSpecificRuleDecidesAndDaysAreClamped)
{
    addRule(QStringLiteral("system"), QStringLiteral("*"), 100);
    addRule(QStringLiteral("system"), QStringLiteral("warning"), 200);
    addRule(QStringLiteral("transfer"), QStringLiteral("*"), 10);    // acts as 30
    addEvent(QStringLiteral("system"), QStringLiteral("warning"), 150); // kept: 200 days
    addEvent(QStringLiteral("system"), QStringLiteral("info"), 150);    // expired: 100 days
    addEvent(QStringLiteral("transfer"), QStringLiteral("info"), 20);   // kept: 30 days, not 10
    addEvent(QStringLiteral("transfer"), QStringLiteral("info"), 40);   // expired
    // At 400 days this is far past the 100-day system rule; its event type alone moves it from the
    // candidates to the protected.
    addEvent(QStringLiteral("system"), QStringLiteral("info"), 400, QStringLiteral("audit.legal_hold.created"));
    const QJsonObject r = run(false);
    EXPECT_EQ(str(r, "candidateCount"), QStringLiteral("2"));
    EXPECT_EQ(str(r, "protectedCount"), QStringLiteral("1")); // the governance record
    EXPECT_EQ(str(r, "state"), QStringLiteral("ready"));
    EXPECT_EQ(str(r, "deletedCount"), QStringLiteral("0"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toInt(), 5);
    // A dry run must not leave a cursor, or a later executing run would start past records that
    // were never deleted.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_retention_cursor WHERE tenant_id=1")).toInt(), 0);
}

TEST_F(RetentionRunTest, APendingAuditExportProtectsItsSnapshot)
{
    qint64 second = 0;
    for (int i = 0; i < 4; ++i) {
        const qint64 id = addEvent(QStringLiteral("system"), QStringLiteral("info"), 400);
        if (i == 1)
            second = id;
    }
    // The snapshot id itself is still protected: with the second of four ids as the mark, two
    // records are held and two remain candidates. A payload without a usable mark holds all four.
    const struct {
        const char *name;
        QString payload;
        const char *candidates, *protectedCount;
    } cases[] = {
        {"snapshot as a string", QStringLiteral("{\"snapshotHighWaterId\":\"%1\"}").arg(second), "2", "2"},
        {"snapshot as a number", QStringLiteral("{\"snapshotHighWaterId\":%1}").arg(second), "2", "2"},
        {"no snapshot: everything present", QStringLiteral("{}"), "0", "4"},
        {"not JSON: everything present", QStringLiteral("nonsense"), "0", "4"},
    };
    for (const auto &c : cases) {
        // The job of the previous case has to go first, or its snapshot would still count and J1
        // would be inserted twice.
        exec(QStringLiteral("DELETE FROM backend_job"));
        exec(QStringLiteral("INSERT INTO backend_job(job_id, scope_type, scope_key, tenant_id, corp_id, job_type, "
                            "idempotency_key, status, payload_json, created_at, updated_at) VALUES('J1', 'tenant', "
                            "'1', 1, 'corp-a', 'audit_export', 'k', 'queued', ?, 1, 1)"),
             {c.payload});
        const QJsonObject r = run(false);
        EXPECT_EQ(str(r, "candidateCount"), QLatin1String(c.candidates)) << c.name;
        EXPECT_EQ(str(r, "protectedCount"), QLatin1String(c.protectedCount)) << c.name;
    }
}

TEST_F(RetentionRunTest, ExecutingRunsWorkOffBatchesFromTheCursor)
{
    QList<qint64> ids;
    // With the batch size raised to 100, 250 records take three runs: 100, 100 and 50.
    for (int i = 0; i < 250; ++i)
        ids << addEvent(QStringLiteral("system"), QStringLiteral("info"), 400);
    const QJsonObject first = run(true, 10); // acts as 100
    EXPECT_EQ(str(first, "deletedCount"), QStringLiteral("100"));
    // The cursor is the id of the last record worked off, here the hundredth, at index 99.
    EXPECT_EQ(str(first, "eventCursor"), QString::number(ids.at(99)));
    const QJsonObject second = run(true, 10);
    EXPECT_EQ(str(second, "eventCursor"), QString::number(ids.at(199)));
    const QJsonObject third = run(true, 10);
    EXPECT_EQ(str(third, "deletedCount"), QStringLiteral("50"));
    // The short batch reached the end, so the cursor returns to 0 and the next run starts from the
    // beginning.
    EXPECT_EQ(str(third, "eventCursor"), QStringLiteral("0"));
    // Filtered by type because the runs write their own audit records into the same table.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='login.ok'")).toInt(), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE "
                                   "event_type='audit.retention.cleanup.executed'"))
                  .toInt(),
              3);
    EXPECT_EQ(value(QStringLiteral("SELECT last_status FROM audit_retention_cursor WHERE tenant_id=1")).toString(),
              QStringLiteral("completed"));
    // Nothing left to delete: a run row and the cursor, no further audit record.
    run(true);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE "
                                   "event_type='audit.retention.cleanup.executed'"))
                  .toInt(),
              3);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_retention_run WHERE state='completed'")).toInt(), 4);
}

TEST_F(RetentionRunTest, ADryRunCountsEveryBatchWithoutALimit)
{
    // One transaction for all the inserts; otherwise SQLite would commit each of the 12000 on its
    // own, which is slow.
    conn->db().transaction();
    // Odd rows are 400 days old and even ones a day old, so exactly half are expired.
    for (int i = 0; i < 12000; ++i)
        addEvent(QStringLiteral("system"), QStringLiteral("info"), i % 2 ? 400 : 1);
    conn->db().commit();
    const QJsonObject r = run(false, 100);
    EXPECT_EQ(r.value(QStringLiteral("rowsScanned")).toInt(), 12000);
    EXPECT_EQ(str(r, "candidateCount"), QStringLiteral("6000"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toInt(), 12000);
}

} // namespace

// A read of the rules, the legal holds or the pending exports that fails part-way (here: a row
// that cannot be computed) ends the run with its error and deletes nothing; read short, it would
// have judged records by the default or without their hold.
TEST_F(RetentionRunTest, AReadThatFailsPartWayDeletesNothing)
{
    struct Case {
        const char *name;
        const char *table;
        // The smallest 64-bit integer has no positive counterpart, so abs() raises an error on
        // that row, after the first has been read normally. The subquery names main because the
        // bare name would mean the view itself.
        const char *columns; // the table's columns, the second row's last one made to fail
        const char *code;
    } cases[] = {
        {"rules", "audit_retention_policy",
         "id, corp_id, tenant_id, category, severity, sensitivity_level, CASE WHEN id=(SELECT MIN(id) FROM "
         "main.audit_retention_policy)+1 THEN abs(-9223372036854775807-1) ELSE retention_days END AS retention_days",
         "audit_retention_policy_query_failed:"},
    };
    // The order matters: a read that stopped after this first rule would judge the 150-day-old
    // warning by 100 days and delete it.
    addRule(QStringLiteral("system"), QStringLiteral("*"), 100);
    addRule(QStringLiteral("system"), QStringLiteral("warning"), 3000);
    addEvent(QStringLiteral("system"), QStringLiteral("warning"), 150); // kept for 3000 days
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SQLite looks up an unqualified name in temp before main, so the service reads this view
        // in place of the table.
        exec(QStringLiteral("CREATE TEMP VIEW %1 AS SELECT %2 FROM main.%1")
                 .arg(QLatin1String(c.table), QLatin1String(c.columns)));
        QString err;
        KivsRetentionService(cfg, conn->db()).auditRetentionRun(1, QStringLiteral("corp-a"), false, 0, true, 1000, &err);
        // Dropped before the checks, since a temp view lasts as long as the connection and would
        // go on hiding the table.
        exec(QStringLiteral("DROP VIEW temp.%1").arg(QLatin1String(c.table)));
        EXPECT_TRUE(err.startsWith(QLatin1String(c.code))) << err.toStdString();
        // The count covers every type, so it also shows that the failed run wrote no audit record.
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toInt(), 1);
    }
}
