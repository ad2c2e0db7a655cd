// The export runs' own rules on a real database: CSV cells that a spreadsheet would run as
// formulas, export directories held below their root, and a write that outlasts the job's lease
// (driven by a prepared clock that also ages the lease in the queue) finishing exactly once.
#include "retention/kivs_export_internal.h"
#include "retention/kivs_retention.h"

#include "support/kivs_tenant_db_test.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include "db/kivs_db_sqlite.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>

namespace {

using namespace kivs_retention;

TEST(ExportCsv, CellsThatLookLikeFormulasAreDefusedAndNumbersKept)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"=1+2", "'=1+2"},
        {"+cmd", "'+cmd"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"-5", "-5"},
        {"+7", "+7"},
        {"-12.5", "-12.5"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
        {"line\nbreak", "\"line\nbreak\""},
        {" padded ", " padded "},
    };
    for (const auto &c : cases)
        EXPECT_EQ(csvEscape(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(ExportCsv, FileSegmentsKeepOnlySafeCharacters)
{
    EXPECT_EQ(safeFileSegment(QString()), QStringLiteral("default"));
    EXPECT_EQ(safeFileSegment(QStringLiteral("ab c/d")), QStringLiteral("ab_c_d"));
    EXPECT_EQ(safeFileSegment(QStringLiteral("a.b-c_d")), QStringLiteral("a.b-c_d"));
    EXPECT_EQ(safeFileSegment(QStringLiteral("a//??b")), QStringLiteral("a_b"));
}

class ExportRunTest : public kivstest::TenantDbTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(TenantDbTest::SetUp());
        QString err;
        other = std::make_unique<KivsDb>(cfg);
        ASSERT_TRUE(other->open(&err)) << err.toStdString();
    }

    void exec(const QString &sql, const QVariantList &binds = {}) { kivstest::exec(conn->db(), sql, binds); }
    QVariant value(const QString &sql) { return kivstest::queryValue(conn->db(), sql); }

    void addEvents(int count)
    {
        conn->db().transaction();
        for (int i = 0; i < count; ++i)
            exec(QStringLiteral("INSERT INTO audit_event(tenant_id, corp_id, event_type, event_category, severity, "
                                "username, created_at) VALUES(1, 'corp-a', 'login.ok', 'system', 'info', ?, ?)"),
                 {QStringLiteral("user%1").arg(i), 1700000000 + i});
        conn->db().commit();
    }

    QString root() const { return exportRoot(cfg, exportKind(ExportKind::Audit)); }

    std::unique_ptr<KivsDb> other;
};

TEST_F(ExportRunTest, ExportDirectoriesStayBelowTheirRoot)
{
    const ExportKindInfo &kind = exportKind(ExportKind::Audit);
    ASSERT_TRUE(QDir().mkpath(root()));
    ASSERT_TRUE(QDir().mkpath(dir.file(QStringLiteral("elsewhere"))));
    ASSERT_TRUE(QFile::link(dir.file(QStringLiteral("elsewhere")), root() + QStringLiteral("/out-link")));
    const struct {
        QString in, out;
    } cases[] = {
        {QStringLiteral("monthly"), root() + QStringLiteral("/monthly")},
        {QStringLiteral("a/b/"), root() + QStringLiteral("/a/b")},
        {root(), root()},
        {root() + QStringLiteral("/x"), root() + QStringLiteral("/x")},
        {QStringLiteral("/etc"), QString()},
        {dir.file(QStringLiteral("elsewhere")), QString()},
        {QStringLiteral("../escape"), QString()},
        {QStringLiteral("a/../../escape"), QString()},
        {QStringLiteral("out-link"), QString()},
        {QStringLiteral("out-link/deeper/still"), QString()},
        {root() + QStringLiteral("-sibling"), QString()},
        // A tenant's folder name would file the exports under that tenant's storage use.
        {QStringLiteral("tenant-2"), QString()},
        {QStringLiteral("a/tenant-7/b"), QString()},
        {root() + QStringLiteral("/tenant-9"), QString()},
        {QStringLiteral("tenant-x"), root() + QStringLiteral("/tenant-x")},
        {QStringLiteral("tenants"), root() + QStringLiteral("/tenants")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(confinedExportDir(cfg, kind, c.in), c.out) << c.in.toStdString();
}

// Counts the connection's progress callbacks and interrupts the statement that is running when
// the count reaches `stopAt` (0: never); the statements after it run as usual.
struct StepInterrupter {
    long calls = 0;
    long stopAt = 0;

    static int tick(void *self)
    {
        auto *s = static_cast<StepInterrupter *>(self);
        return ++s->calls == s->stopAt ? 1 : 0;
    }
};

// A read that fails part-way through its rows (here interrupted, as an I/O error would end it) is
// the export's failure: each writer answers its query code and leaves no file, where a cut-short
// file would have been committed, hashed and reported whole.
TEST_F(ExportRunTest, AReadFailingPartWayLeavesNoFile)
{
    addEvents(400);
    conn->db().transaction();
    for (int i = 1; i <= 120; ++i)
        exec(QStringLiteral("INSERT INTO task(id, task_id, tenant_id, corp_id, local_node, src_node, created_at, "
                            "updated_at) VALUES(?, ?, 1, 'corp-a', 'n', 'n', ?, ?)"),
             {i, QStringLiteral("T%1").arg(i), 1700000000 + i, 1700000000 + i});
    conn->db().commit();
    QJsonObject snapshot;
    for (const char *key : {"taskHighWaterId", "taskFileHighWaterId", "securityHighWaterId", "approvalRequestHighWaterId",
                            "approvalStepHighWaterId", "approvalEventHighWaterId", "taskEventHighWaterId",
                            "archiveHighWaterId", "auditHighWaterId"})
        snapshot.insert(QLatin1String(key), 1000000000);
    const QString auditDir = exportRoot(cfg, exportKind(ExportKind::Audit));
    const QString logDir = exportRoot(cfg, exportKind(ExportKind::Log));
    const struct {
        const char *name;
        QString dir;
        const char *code;
        std::function<bool(QString *, QString *)> write;
    } cases[] = {
        {"audit", auditDir, "audit_export_query_failed",
         [&](QString *path, QString *err) {
             ExportWritten written;
             const bool ok = writeAuditExportFile(cfg, conn->db(), {1, QStringLiteral("corp-a"), auditDir}, 1000000000,
                                                  KivsAuditLogFilter{}, nullptr, &written, err);
             *path = written.path;
             return ok;
         }},
        {"log", logDir, "", // the failing read may be the task page's or a timeline's
         [&](QString *path, QString *err) {
             ExportWritten written;
             const bool ok = writeLogExportFile(cfg, conn->db(), {1, QStringLiteral("corp-a"), logDir},
                                                KivsOperationLogFilter{}, snapshot, nullptr, &written, err);
             *path = written.path;
             return ok;
         }},
    };
    sqlite3 *handle = kivsSqliteHandle(conn->db());
    for (const auto &c : cases) {
        StepInterrupter steps;
        sqlite3_progress_handler(handle, 20, &StepInterrupter::tick, &steps);
        QString path, err;
        ASSERT_TRUE(c.write(&path, &err)) << c.name << ": " << err.toStdString();
        ASSERT_TRUE(QFile::remove(path)) << c.name;
        // Three quarters into the same reads: past any sorting, among the rows.
        steps = StepInterrupter{0, steps.calls * 3 / 4};
        EXPECT_FALSE(c.write(&path, &err)) << c.name << " reported a cut-short file whole";
        EXPECT_TRUE(err.startsWith(QLatin1String(c.code)) && err.contains(QLatin1String("_failed"))) << c.name << ": "
                                                                                                    << err.toStdString();
        sqlite3_progress_handler(handle, 0, nullptr, nullptr);
        EXPECT_EQ(QDir(c.dir).entryList(QDir::Files | QDir::Hidden), QStringList()) << c.name;
    }
}

// A clock for the writer's lease keeper that moves 150 s on every reading and ages the job's lease
// in the queue by as much, as if the write really took that long; `onTick` may change the job.
struct AgingClock {
    QSqlDatabase db;
    qint64 now = 1800000000;
    int ticks = 0;
    std::function<void(int)> onTick;

    qint64 operator()()
    {
        now += 150;
        ++ticks;
        kivstest::exec(db, QStringLiteral("UPDATE backend_job SET claim_expires_at=claim_expires_at-150 "
                                          "WHERE status='running'"));
        if (onTick)
            onTick(ticks);
        return now;
    }
};

TEST_F(ExportRunTest, ExportLongerThanTheLeaseCompletesOnce)
{
    addEvents(6000);
    exec(QStringLiteral("INSERT INTO audit_export_job(corp_id, tenant_id, enabled, export_dir, interval_seconds, "
                        "updated_at) VALUES('corp-a', 1, 0, ?, 86400, 1)"),
         {root()});
    QString key, err;
    ASSERT_TRUE(enqueueExport(conn->db(), ExportKind::Audit, 1, QStringLiteral("corp-a"), true, nullptr, &key, &err))
        << err.toStdString();
    auto clock = std::make_shared<AgingClock>();
    clock->db = other->db();
    ASSERT_TRUE(claimAndRunExportJob(cfg, conn->db(),
                                     {ExportKind::Audit, 1, QStringLiteral("corp-a"), key, true, QString(),
                                      QStringLiteral("test-owner")},
                                     &err, [clock] { return (*clock)(); }))
        << err.toStdString();
    // Seven readings of 150 s: the write took longer than the 600 s lease it started with.
    EXPECT_GE(clock->ticks, 7);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM backend_job")).toString(), QStringLiteral("succeeded"));
    EXPECT_EQ(value(QStringLiteral("SELECT attempt_count FROM backend_job")).toInt(), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='audit.export.success'")).toInt(),
              1);
    EXPECT_EQ(value(QStringLiteral("SELECT last_status FROM audit_export_job")).toString(), QStringLiteral("success"));
    const QString file = value(QStringLiteral("SELECT last_file FROM audit_export_job")).toString();
    EXPECT_EQ(kivstest::readText(file).count(QLatin1Char('\n')), 6001);
    EXPECT_EQ(QDir(root()).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST_F(ExportRunTest, AFilteredExportHoldsTheRowsOfItsFilter)
{
    // Short user names are decided on the column's distinct values; a longer one through the
    // keyword index: the file holds exactly the records the LIKE test picks, up to the job's high
    // water (a record written after the job was queued stays out).
    addEvents(300);
    exec(QStringLiteral("INSERT INTO audit_export_job(corp_id, tenant_id, enabled, export_dir, interval_seconds, "
                        "updated_at) VALUES('corp-a', 1, 0, ?, 86400, 1)"),
         {root()});
    const struct {
        const char *username;
        int atLeast; // of the records written before the first job
    } cases[] = {{"r2", 111}, {"R2", 111}, {"zz", 0}, {"user29", 11}};
    for (const auto &c : cases) {
        const QJsonObject filter{{QStringLiteral("username"), QLatin1String(c.username)}};
        QString key, err;
        ASSERT_TRUE(enqueueExport(conn->db(), ExportKind::Audit, 1, QStringLiteral("corp-a"), true, &filter, &key, &err))
            << err.toStdString();
        const int rows = kivstest::queryValue(conn->db(),
                                              QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE tenant_id=1 AND "
                                                             "event_category='system' AND username LIKE ?"),
                                              {QStringLiteral("%%1%").arg(QLatin1String(c.username))})
                             .toInt();
        EXPECT_GE(rows, c.atLeast) << c.username;
        exec(QStringLiteral("INSERT INTO audit_event(tenant_id, corp_id, event_type, event_category, severity, "
                            "username, created_at) VALUES(1, 'corp-a', 'login.ok', 'system', 'info', 'later-r2-user29', 1)"));
        ASSERT_TRUE(claimAndRunExportJob(cfg, conn->db(),
                                         {ExportKind::Audit, 1, QStringLiteral("corp-a"), key, true, QString(),
                                          QStringLiteral("test-owner")},
                                         &err))
            << c.username << ": " << err.toStdString();
        const QString file = value(QStringLiteral("SELECT last_file FROM audit_export_job")).toString();
        EXPECT_EQ(kivstest::readText(file).count(QLatin1Char('\n')), 1 + rows) << c.username;
    }
}

TEST_F(ExportRunTest, RunThatLostItsClaimRecordsNothing)
{
    addEvents(3000);
    exec(QStringLiteral("INSERT INTO audit_export_job(corp_id, tenant_id, enabled, export_dir, interval_seconds, "
                        "updated_at) VALUES('corp-a', 1, 0, ?, 86400, 1)"),
         {root()});
    QString key, err;
    ASSERT_TRUE(enqueueExport(conn->db(), ExportKind::Audit, 1, QStringLiteral("corp-a"), true, nullptr, &key, &err));
    auto clock = std::make_shared<AgingClock>();
    clock->db = other->db();
    // Another owner takes the job over during the write.
    clock->onTick = [db = other->db()](int tick) {
        if (tick == 2)
            kivstest::exec(db, QStringLiteral("UPDATE backend_job SET claim_owner='other', claim_token='other-token'"));
    };
    EXPECT_FALSE(claimAndRunExportJob(cfg, conn->db(),
                                      {ExportKind::Audit, 1, QStringLiteral("corp-a"), key, true, QString(),
                                       QStringLiteral("test-owner")},
                                      &err, [clock] { return (*clock)(); }));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'audit.export.%'")).toInt(),
              0);
    EXPECT_EQ(value(QStringLiteral("SELECT last_status FROM audit_export_job")).toString(), QStringLiteral("queued"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM backend_job")).toString(), QStringLiteral("running"));
    EXPECT_TRUE(QDir(root()).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

// A run whose claim is lost after its last lease reading, when the file is already written and no
// later renewal would notice: the run records nothing, and removes the file it wrote, which no job
// names and no retention run would remove.
TEST_F(ExportRunTest, RunThatLostItsClaimAfterWritingRemovesItsFile)
{
    addEvents(1000);
    exec(QStringLiteral("INSERT INTO audit_export_job(corp_id, tenant_id, enabled, export_dir, interval_seconds, "
                        "updated_at) VALUES('corp-a', 1, 0, ?, 86400, 1)"),
         {root()});
    const struct {
        const char *what;
        const char *loss;
    } cases[] = {
        {"another owner took the job", "UPDATE backend_job SET claim_owner='other', claim_token='other-token'"},
        {"the lease ran out", "UPDATE backend_job SET claim_expires_at=1"},
    };
    for (const auto &c : cases) {
        exec(QStringLiteral("DELETE FROM backend_job"));
        QString key, err;
        ASSERT_TRUE(
            enqueueExport(conn->db(), ExportKind::Audit, 1, QStringLiteral("corp-a"), true, nullptr, &key, &err));
        auto clock = std::make_shared<AgingClock>();
        clock->db = other->db();
        // Readings: the lease's start, then one after the 1000th line, 150 s on: too soon to renew.
        clock->onTick = [db = other->db(), loss = QLatin1String(c.loss)](int tick) {
            if (tick == 2)
                kivstest::exec(db, loss);
        };
        EXPECT_FALSE(claimAndRunExportJob(cfg, conn->db(),
                                          {ExportKind::Audit, 1, QStringLiteral("corp-a"), key, true, QString(),
                                           QStringLiteral("test-owner")},
                                          &err, [clock] { return (*clock)(); }))
            << c.what;
        EXPECT_EQ(clock->ticks, 2) << c.what;
        EXPECT_EQ(err, QStringLiteral("backend_job_claim_invalid")) << c.what;
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'audit.export.%'"))
                      .toInt(),
                  0)
            << c.what;
        EXPECT_EQ(value(QStringLiteral("SELECT last_status FROM audit_export_job")).toString(),
                  QStringLiteral("queued"))
            << c.what;
        EXPECT_EQ(QDir(root()).entryList(QDir::Files | QDir::Hidden), QStringList()) << c.what;
    }
}

} // namespace
