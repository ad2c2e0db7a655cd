// The passes the server runs every second or so, while it has nothing to do, on a database with a
// long history: a few thousand settled tasks, their files, events, audit records and ended jobs.
// Each pass looks for work in rows that are waiting for it, and that must stay an index read: a
// statement that walks the whole task or file table instead costs in proportion to everything
// the node ever carried, on every tick of every worker, and takes the database pages the
// requests need from the page cache.
//
// Every connection the passes open is watched through a profile hook: after each statement ran,
// the rows it stepped through in full scans are counted. A small configuration table may be
// scanned; a table of the history may not. The passes run on the database without statistics, as
// a server's is, and again after ANALYZE, whose figures can turn the planner from an index to a
// scan when most rows share a value.
//
// An index can be walked in full as well: a pass whose condition the index serves only in part
// steps through every row of the history that shares the served part (every ended job of its
// type, say). So the ticks after the first, when a worker has found what it was started with, are
// watched for the virtual-machine steps of each statement too, which grow with every row a
// statement visits.
//
// The maintenance run, every few minutes, is not among them: its storage inventory reads every file
// of a tenant to compare the records with the disk, which is the whole point of it.
#include "server/kivs_background_jobs.h"
#include "server/kivs_drogon_server_workers.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <string>

namespace {

constexpr int kHistoryTasks = 3000;
// Far below the history's size, far above any configuration table's.
constexpr int kMaxScanSteps = 300;
// A statement that visits each row of the history once takes several steps a row.
constexpr int kMaxVmSteps = kHistoryTasks;

struct Worst {
    int scanRows = 0; // rows stepped through in full scans
    int vmSteps = 0;  // virtual-machine steps
};

struct ScanLog {
    std::mutex mutex;
    std::map<std::string, Worst> worst; // statement text -> the most of one run
};
ScanLog *g_log = nullptr;

int onProfile(unsigned type, void *, void *p, void *)
{
    if (type != SQLITE_TRACE_PROFILE || !g_log)
        return 0;
    auto *stmt = static_cast<sqlite3_stmt *>(p);
    const int scanRows = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
    const int vmSteps = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    const char *sql = sqlite3_sql(stmt);
    std::lock_guard<std::mutex> lock(g_log->mutex);
    Worst &worst = g_log->worst[sql ? sql : ""];
    worst.scanRows = std::max(worst.scanRows, scanRows);
    worst.vmSteps = std::max(worst.vmSteps, vmSteps);
    return 0;
}

int watchConnection(sqlite3 *db, const char **, const void *)
{
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, onProfile, nullptr);
    return SQLITE_OK;
}

void exec(QSqlDatabase db, const QString &sql, const QVariantList &binds = {})
{
    QSqlQuery q(db);
    ASSERT_TRUE(q.prepare(sql)) << q.lastError().text().toStdString() << "\n" << sql.toStdString();
    for (const QVariant &v : binds)
        q.addBindValue(v);
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString() << "\n" << sql.toStdString();
}

// Binds `values` in order and runs the prepared insert; the new row's id, or 0 with the failure
// recorded.
qint64 insert(QSqlQuery &q, const QVariantList &values)
{
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        ADD_FAILURE() << q.lastError().text().toStdString() << "\n" << q.lastQuery().toStdString();
        return 0;
    }
    return q.lastInsertId().toLongLong();
}

// Settled history of every kind a node keeps: uploads delivered on this node, tasks sent to and
// received from a peer and acknowledged, tasks cancelled long ago, approved tasks, ended jobs,
// released space reservations and scan leases, deleted chunks beside kept ciphers.
void fillHistory(QSqlDatabase db, const QString &node)
{
    exec(db, QStringLiteral("BEGIN"));
    QSqlQuery task(db), file(db), event(db), audit(db), job(db), reservation(db), artifact(db), lease(db), approval(db);
    ASSERT_TRUE(task.prepare(QStringLiteral(
        "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, display_no, src_user, dst_user, "
        "subject, stage, status, file_cnt, total_size, approval_status, approved_at, finished_at, cancelled_at, "
        "xfer_req_at, xfer_ack_at, created_at, updated_at) VALUES(?, ?, ?, 'corp-a', 1, ?, ?, 'alice', 'bob', 'report', "
        "?, ?, 1, 1024, 'approved', ?, ?, ?, ?, ?, ?, ?)")));
    ASSERT_TRUE(file.prepare(QStringLiteral(
        "INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, chunk_bitmap, "
        "sha256_client, sha256_server, stage, status, created_at, updated_at, finished_at, expires_at) VALUES(?, "
        "'F000001', 'report.bin', 1024, 1024, 1, 1, X'01', ?, ?, ?, ?, ?, ?, ?, ?)")));
    ASSERT_TRUE(event.prepare(QStringLiteral("INSERT INTO task_event(task_pk, tenant_id, task_id, event_type, to_state, "
                                             "created_at) VALUES(?, 1, ?, 'task.finished', ?, ?)")));
    ASSERT_TRUE(audit.prepare(QStringLiteral(
        "INSERT INTO audit_event(corp_id, tenant_id, task_id, event_type, event_category, severity, "
        "sensitivity_level, username, created_at) VALUES('corp-a', 1, ?, 'file.download', 'transfer', 'info', "
        "'normal', 'bob', ?)")));
    ASSERT_TRUE(job.prepare(QStringLiteral(
        "INSERT INTO backend_job(job_id, scope_key, job_type, tenant_id, corp_id, idempotency_key, status, phase, "
        "finished_at, created_at, updated_at) VALUES(?, '1', ?, 1, 'corp-a', ?, 'succeeded', 'done', ?, ?, ?)")));
    ASSERT_TRUE(reservation.prepare(QStringLiteral(
        "INSERT INTO storage_reservation(reservation_id, corp_id, tenant_id, operation_type, owner_type, owner_key, "
        "idempotency_key, volume_key, volume_role, granted_bytes, consumed_bytes, state, committed_at, released_at, "
        "created_at, updated_at) VALUES(?, 'corp-a', 1, 'upload', 'task', ?, ?, 'data', 'data', 1024, 1024, "
        "'released', ?, ?, ?, ?)")));
    ASSERT_TRUE(artifact.prepare(QStringLiteral(
        "INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, artifact_type, "
        "relative_path, state, deleted_at, created_at, updated_at) VALUES(?, ?, 'corp-a', 1, ?, ?, ?, ?, ?, ?, ?)")));
    ASSERT_TRUE(lease.prepare(QStringLiteral(
        "INSERT INTO processing_lease(lease_id, content_object_id, corp_id, tenant_id, lease_type, state, expires_at, "
        "released_at, created_at, updated_at) VALUES(?, ?, 'corp-a', 1, 'scan', 'released', ?, ?, ?, ?)")));
    ASSERT_TRUE(approval.prepare(QStringLiteral(
        "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, target_id, status, "
        "created_at, updated_at) VALUES('corp-a', 1, ?, 'send', 'task', ?, 'approved', ?, ?)")));
    const char *jobTypes[] = {"decrypt_on_download", "archive_task", "preview_office_pdf", "audit_export", "log_export"};
    const QString peer = QStringLiteral("node-peer");
    const qint64 start = 1600000000;
    for (int i = 0; i < kHistoryTasks; ++i) {
        const qint64 at = start + i * 60;
        const QString taskId = QStringLiteral("T%1").arg(i, 8, 10, QLatin1Char('0'));
        // One in four sent to the peer, one in four received from it, one in ten cancelled.
        const bool sent = i % 4 == 1, received = i % 4 == 2, cancelled = i % 10 == 3;
        const QString status = cancelled ? QStringLiteral("C") : QStringLiteral("F");
        const QString stage = sent || received ? QStringLiteral("X") : QStringLiteral("U");
        const qint64 taskPk = insert(task, {node, received ? peer : node, sent ? peer : node, taskId, QString::number(i),
                                            stage, status, at + 30, at + 60, cancelled ? QVariant(at + 40) : QVariant(),
                                            sent ? QVariant(at + 50) : QVariant(),
                                            sent || received ? QVariant(at + 60) : QVariant(), at, at + 60});
        const QString digest = QStringLiteral("%1").arg(i, 64, 16, QLatin1Char('0'));
        const qint64 filePk = insert(file, {taskPk, digest, digest, stage, status, at, at + 60, at + 60, at + 86400});
        insert(event, {taskPk, taskId, status, at + 60});
        insert(audit, {taskId, at + 70});
        insert(reservation, {QStringLiteral("R%1").arg(i), taskId, taskId, at + 60, at + 60, at, at + 60});
        // The chunks went once the file was assembled; the cipher stays.
        for (const char *kind : {"chunk", "cipher"}) {
            const bool chunk = QLatin1String(kind) == QLatin1String("chunk");
            insert(artifact, {QStringLiteral("A%1%2").arg(kind).arg(i), i + 1, filePk, QLatin1String(kind),
                              QStringLiteral("%1/%2").arg(taskId, QLatin1String(kind)),
                              chunk ? QStringLiteral("deleted") : QStringLiteral("committed"),
                              chunk ? QVariant(at + 60) : QVariant(), at, at + 60});
        }
        insert(lease, {QStringLiteral("L%1").arg(i), i + 1, at + 600, at + 30, at, at + 30});
        insert(approval, {QStringLiteral("AR%1").arg(i), taskId, at, at + 30});
        const QString type = QLatin1String(jobTypes[i % 5]);
        insert(job, {QStringLiteral("J%1").arg(i), type, taskId, at + 90, at, at + 90});
        if (::testing::Test::HasFailure())
            return;
    }
    exec(db, QStringLiteral("COMMIT"));
}

class IdlePassScan : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        cfg.tenant.corpId = QStringLiteral("corp-a");
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        ASSERT_TRUE(conn) << err.toStdString();
        ASSERT_NO_FATAL_FAILURE(exec(conn->db(), QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, "
                                                                 "created_at, updated_at) VALUES(1, 'corp-a', 'A', 0, 1, 1)")));
        fillHistory(conn->db(), cfg.nodeId);
        ASSERT_FALSE(HasFailure()) << "the history was written";
        if (GetParam()) {
            ASSERT_NO_FATAL_FAILURE(exec(conn->db(), QStringLiteral("ANALYZE")));
        }
        g_log = &log;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(watchConnection));
    }
    void TearDown() override
    {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(watchConnection));
        g_log = nullptr;
    }

    // The statements whose worst run went over `limit` in `measure`, each with the plan it ran.
    std::string over(int Worst::*measure, int limit, const char *unit)
    {
        std::string out;
        std::lock_guard<std::mutex> lock(log.mutex);
        for (const auto &[sql, worst] : log.worst) {
            const int n = worst.*measure;
            if (n <= limit)
                continue;
            out += std::to_string(n) + " " + unit + ": " + sql + "\n";
            sqlite3 *handle = *static_cast<sqlite3 *const *>(conn->db().driver()->handle().constData());
            sqlite3_stmt *plan = nullptr;
            if (sqlite3_prepare_v2(handle, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr) == SQLITE_OK)
                while (sqlite3_step(plan) == SQLITE_ROW)
                    out += std::string("  ") + reinterpret_cast<const char *>(sqlite3_column_text(plan, 3)) + "\n";
            sqlite3_finalize(plan);
        }
        return out;
    }
    // The statements that stepped through more rows of a full scan than a configuration table has.
    std::string scans() { return over(&Worst::scanRows, kMaxScanSteps, "rows"); }

    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    ScanLog log;
};

TEST_P(IdlePassScan, WorkerTicksAndSecondTimersReadOnlyWaitingRows)
{
    {
        // Each worker's first tick runs as it starts, on a connection of its own.
        KivsXferFinalizeWorker finalizer(cfg);
        finalizer.start();
        KivsXferWorker xfer(cfg);
        xfer.start();
        KivsPreviewWorker preview(cfg);
        preview.start();
        KivsArchiveWorker archive(cfg);
        archive.start();
        EXPECT_EQ(finalizer.completedTicks(), 1);
        EXPECT_EQ(xfer.completedTicks(), 1);
        EXPECT_EQ(preview.completedTicks(), 1);
        EXPECT_EQ(archive.completedTicks(), 1);
    }
    runDrogonPendingExportJobs(cfg);
    runDrogonAlertEvaluation(cfg);
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        ASSERT_GT(log.worst.size(), 10u) << "the hook saw the passes' statements";
    }
    EXPECT_EQ(scans(), "");
}

TEST_P(IdlePassScan, LaterTicksWalkNoHistoryThroughAnIndex)
{
    cfg.xfer.pollIntervalMs = 20;
    KivsXferFinalizeWorker finalizer(cfg);
    KivsXferWorker xfer(cfg);
    KivsPreviewWorker preview(cfg);
    KivsArchiveWorker archive(cfg);
    const KivsTickWorker *workers[] = {&finalizer, &xfer, &preview, &archive};
    // The first ticks read what a worker starts with (the finalize worker reads every cancelled
    // task once); only the ticks after them count.
    finalizer.start();
    xfer.start();
    preview.start();
    archive.start();
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.worst.clear();
    }
    const auto ticked = [&] {
        for (const KivsTickWorker *w : workers)
            if (w->completedTicks() < 2)
                return false;
        return true;
    };
    QDeadlineTimer deadline(30000);
    while (!ticked() && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    ASSERT_TRUE(ticked()) << "every worker ticked again";
    runDrogonPendingExportJobs(cfg);
    runDrogonAlertEvaluation(cfg);
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        ASSERT_GT(log.worst.size(), 10u) << "the hook saw the passes' statements";
    }
    EXPECT_EQ(over(&Worst::vmSteps, kMaxVmSteps, "steps"), "");
}

INSTANTIATE_TEST_SUITE_P(Statistics, IdlePassScan, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Analyzed" : "NoStatistics";
                         });

} // namespace
