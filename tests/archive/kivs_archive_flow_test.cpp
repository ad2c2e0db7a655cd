// The archive of finished tasks on a real database and real directories: the decision and its skip
// reasons, the enqueue, capture before the plain final's removal, the job run with verification,
// rebuilding a lost source from the cipher file, and a full archive volume.
#include "archive/kivs_archive_fixture.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"
#include "content/kivs_content_ledger.h"
#include "job/kivs_job.h"
#include "storage/kivs_storage_capacity.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <atomic>
#include <thread>
#include <latch>
#include <chrono>
#include <QSqlQuery>

namespace {

using kivsarchivetest::ArchiveDb;
using kivsarchivetest::patternBytes;
using kivsarchivetest::sha256Hex;

class ArchiveFlow : public ArchiveDb {
public:
    QString archiveIdOf(const kivsdownloadtest::StoredFile &f) const { return f.taskId + "-" + f.fileId; }
    QString jobStatus(qint64 taskPk) const
    {
        return value("SELECT status || '/' || COALESCE(reason_code, '') FROM backend_job WHERE job_type='archive_task' "
                     "AND idempotency_key=?",
                     {QStringLiteral("archive-task:%1").arg(taskPk)})
            .toString();
    }
    int runJobs(const KivsConfig &c) const
    {
        QString err;
        const int n = KivsArchiveService(c, db()).processPendingArchiveJobs(QStringLiteral("test-worker"), 5, &err);
        EXPECT_GE(n, 0) << err.toStdString();
        return n;
    }
};

TEST_F(ArchiveFlow, DecisionPrefersTheFrozenPlanAndRecordsEachSkipReason)
{
    enum Plan { Legacy, Frozen };
    struct Case {
        const char *name;
        Plan plan;
        bool policyAtFreeze;       // policy enabled when the plan was frozen
        QVariant policyNow;        // enabled now (invalid: no policy row)
        bool localSendsNow;
        bool crossNodeTask;
        bool rootNow;              // archive root configured at the decision
        const char *state;
        bool frozen;
        bool blocked;
        const char *skipCode;      // expected skip code of the enqueue ("" when queued)
    };
    const Case cases[] = {
        {"legacy without policy row", Legacy, false, QVariant(), true, false, true, "inapplicable", false, false,
         "archive_policy_disabled"},
        {"legacy policy enabled", Legacy, false, true, true, false, true, "applicable", false, false, ""},
        {"legacy local sends off", Legacy, false, true, false, false, true, "inapplicable", false, false,
         "archive_policy_disabled"},
        {"legacy cross-node task follows its own flag", Legacy, false, true, false, true, true, "applicable", false,
         false, ""},
        {"legacy module blocked", Legacy, false, true, true, false, false, "applicable", false, true,
         "module_config_missing"},
        {"frozen not applicable beats an enabled policy", Frozen, false, true, true, false, true, "inapplicable", true,
         false, "archive_frozen_not_applicable"},
        {"frozen applicable beats a disabled policy", Frozen, true, false, true, false, true, "applicable", true, false,
         ""},
        {"frozen applicable but module blocked now", Frozen, true, true, true, false, false, "applicable", true, true,
         "module_config_missing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QVariantMap over = c.crossNodeTask ? QVariantMap{{"dst_node", "node-far"}, {"xfer_ack_at", now()}}
                                                 : QVariantMap{};
        const qint64 taskPk = addTask(over);
        const qint64 filePk = addFile(taskPk);
        const auto f = storeFile(taskPk, filePk, "bytes");
        if (c.plan == Frozen) {
            setPolicy(c.policyAtFreeze);
            freezePlan(taskPk, filePk);
        }
        exec("DELETE FROM file_archive_policy");
        if (c.policyNow.isValid())
            setPolicy(c.policyNow.toBool(), c.localSendsNow, true);
        KivsConfig decideCfg = cfg;
        if (!c.rootNow)
            decideCfg.archive.rootDir.clear();
        const QJsonObject d = svcWith(decideCfg).resolveArchiveFileDecision(taskPk, filePk, tenant);
        EXPECT_EQ(d.value("state").toString(), QString::fromUtf8(c.state)) << QJsonDocument(d).toJson().toStdString();
        EXPECT_EQ(d.value("frozen").toBool(), c.frozen);
        EXPECT_EQ(d.value("moduleBlocked").toBool(), c.blocked);

        // The enqueue writes what the decision says: skips update an existing record only.
        insert("file_archive_record", {{"archive_id", archiveIdOf(f)}, {"corp_id", "corp-a"}, {"tenant_id", tenant},
                                       {"task_pk", taskPk}, {"file_pk", filePk}, {"task_id", f.taskId},
                                       {"file_id", f.fileId}, {"file_name", "x"}, {"src_node", cfg.nodeId},
                                       {"archive_root", cfg.archive.rootDir}, {"status", "captured"},
                                       {"created_at", now()}, {"updated_at", now()}});
        QString err;
        ASSERT_TRUE(svcWith(decideCfg).enqueueArchiveTask(taskPk, "finalize", &err)) << err.toStdString();
        const QString skip = QString::fromUtf8(c.skipCode);
        if (skip.isEmpty()) {
            EXPECT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("queued/"));
            EXPECT_EQ(jobStatus(taskPk), QStringLiteral("queued/"));
        } else {
            EXPECT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("skipped/") + skip);
            EXPECT_TRUE(jobStatus(taskPk).isEmpty());
        }
    }
    // A module-blocked frozen file leaves the "archive_skipped" stage fact; a legacy one a module event.
    EXPECT_EQ(count("SELECT COUNT(*) FROM module_audit_event WHERE event_type='archive.task.skipped'"), 1);
}

TEST_F(ArchiveFlow, EnqueueWaitsForAFinishedApprovedAcknowledgedTaskOfThisNode)
{
    setPolicy(true);
    struct Case {
        const char *name;
        QVariantMap over;
    };
    const Case cases[] = {
        {"cancelled", {{"cancelled_at", now()}}},
        {"not finished", {{"status", "R"}}},
        {"another node's", {{"local_node", "node-other"}}},
        {"approval pending", {{"approval_status", "pending"}}},
        {"unacknowledged send to another node", {{"dst_node", "node-far"}}},
    };
    for (const Case &c : cases) {
        const qint64 taskPk = addTask(c.over);
        storeFile(taskPk, addFile(taskPk), "bytes");
        QString err;
        EXPECT_TRUE(svc().enqueueArchiveTask(taskPk, "finalize", &err)) << c.name << err.toStdString();
        EXPECT_EQ(count("SELECT COUNT(*) FROM file_archive_record WHERE task_pk=?", {taskPk}), 0) << c.name;
        EXPECT_TRUE(jobStatus(taskPk).isEmpty()) << c.name;
    }
    // A received task is not held back by the acknowledgement rule; NULL approval counts as approved.
    const qint64 received = addTask({{"src_node", "node-far"}, {"approval_status", QVariant()}});
    storeFile(received, addFile(received), "bytes");
    QString err;
    ASSERT_TRUE(svc().enqueueArchiveTask(received, "xfer_ack", &err)) << err.toStdString();
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_archive_record WHERE task_pk=? AND status='queued'", {received}), 1);
    const QJsonObject payload =
        QJsonDocument::fromJson(value("SELECT payload_json FROM backend_job WHERE idempotency_key=?",
                                      {QStringLiteral("archive-task:%1").arg(received)})
                                    .toString()
                                    .toUtf8())
            .object();
    EXPECT_TRUE(payload.value("taskPk").isString());
    EXPECT_EQ(payload.value("fileCount").toInt(), 1);
    EXPECT_EQ(payload.value("triggerReason").toString(), QStringLiteral("xfer_ack"));
}

// Another connection is writing while a finished task is enqueued: the enqueue waits its turn
// for the write lock instead of failing at its first write on a read snapshot gone stale.
TEST_F(ArchiveFlow, EnqueueWaitsForAnotherWriterInsteadOfFailing)
{
    setPolicy(true);
    const qint64 taskPk = addTask({{"src_node", "node-far"}, {"approval_status", QVariant()}});
    storeFile(taskPk, addFile(taskPk), "bytes");
    // The enqueue's connection waits at the lock as its busy timeout would, and counts that it
    // met it: the writer commits only once the enqueue stands at its lock.
    std::atomic<int> metLock{0};
    ASSERT_TRUE(kivstest::waitOnLocksCounting(db(), &metLock));
    std::latch locked(1);
    std::thread writer([&] {
        KivsDb other(cfg);
        QString e;
        EXPECT_TRUE(other.open(&e)) << e.toStdString();
        {
            QSqlQuery q(other.db());
            EXPECT_TRUE(q.exec(QStringLiteral("BEGIN IMMEDIATE")));
            EXPECT_TRUE(q.exec(QStringLiteral("UPDATE tenant_corp SET updated_at=updated_at+1")));
            locked.count_down();
            EXPECT_TRUE(kivstest::waitUntil([&] { return metLock.load() > 0; }, 30000, 1));
            EXPECT_TRUE(q.exec(QStringLiteral("COMMIT")));
        }
    });
    locked.wait();
    QString err;
    EXPECT_TRUE(svc().enqueueArchiveTask(taskPk, "xfer_ack", &err)) << err.toStdString();
    writer.join();
    QSqlQuery(db()).exec(QStringLiteral("PRAGMA busy_timeout = 15000"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_archive_record WHERE task_pk=? AND status='queued'", {taskPk}), 1);
}

TEST_F(ArchiveFlow, CaptureBeforeRemovalFeedsAVerifiedArchiveInTheLedger)
{
    setPolicy(true);
    const qint64 taskPk = addTask();
    const qint64 filePk = addFile(taskPk);
    const QByteArray bytes = patternBytes(2 * 1048576 + 5, 7);
    const auto f = storeFile(taskPk, filePk, bytes);
    freezePlan(taskPk, filePk);

    QString err;
    ASSERT_TRUE(svc().captureArchiveSourceBeforePlainFinalRemoval(taskPk, filePk, f.storedPath, sha256Hex(bytes), &err))
        << err.toStdString();
    EXPECT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("captured/"));
    const QString capturePath = cfg.archive.rootDir + "/" +
        value("SELECT capture_rel_path FROM file_archive_record WHERE archive_id=?", {archiveIdOf(f)}).toString();
    EXPECT_EQ(kivsdownloadtest::readAll(capturePath), bytes);
    EXPECT_EQ(value("SELECT state || '/' || manifest_state FROM content_artifact WHERE file_pk=? AND "
                    "artifact_type='capture'",
                    {filePk})
                  .toString(),
              QStringLiteral("verified/verified"));

    // Finalisation encrypts and removes the plain final; the archive later works from the capture.
    ASSERT_TRUE(QFile::remove(f.storedPath));
    ASSERT_TRUE(svc().enqueueArchiveTask(taskPk, "finalize", &err)) << err.toStdString();
    // A copy stopped half-way by an earlier process left temporaries in the file's own directories.
    const QString archivePath = archivePathOf(f);
    ASSERT_TRUE(kivsdownloadtest::writeAll(QFileInfo(archivePath).absolutePath() + "/.final.archive-part-dead", "half"));
    ASSERT_TRUE(kivsdownloadtest::writeAll(cfg.archive.rootDir + QStringLiteral("/_recovery/task/%1/tenant-%2/%3/%4/x.final")
                                                                    .arg(f.srcNode)
                                                                    .arg(f.tenantId)
                                                                    .arg(f.taskId, f.fileId),
                                           "half"));
    EXPECT_EQ(runJobs(cfg), 1);

    EXPECT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("success/"));
    EXPECT_EQ(kivsdownloadtest::readAll(archivePath), bytes);
    EXPECT_EQ(value("SELECT archive_sha256 FROM file_archive_record WHERE archive_id=?", {archiveIdOf(f)}).toString(),
              sha256Hex(bytes));
    // The capture has served: the ledger gives it back once the archive is verified.
    EXPECT_EQ(archiveFiles(), QStringList{QDir(cfg.archive.rootDir).relativeFilePath(archivePath)});
    EXPECT_EQ(value("SELECT a.state FROM file_archive_record r JOIN content_artifact a ON a.id=r.archive_artifact_id "
                    "WHERE r.archive_id=?",
                    {archiveIdOf(f)})
                  .toString(),
              QStringLiteral("verified"));
    EXPECT_EQ(value("SELECT state FROM content_artifact WHERE file_pk=? AND artifact_type='capture'", {filePk}).toString(),
              QStringLiteral("deleted"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_reference WHERE reference_type='archive' AND reference_key=? AND "
                    "active=1",
                    {archiveIdOf(f)}),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_lease WHERE state='active'"), 0);
    EXPECT_EQ(jobStatus(taskPk), QStringLiteral("succeeded/"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_event WHERE event_type='archive_success' AND file_id=? AND "
                    "src_address='alice' AND dst_address='bob'",
                    {f.fileId}),
              1);

    // A second capture of the same file keeps the record "success".
    ASSERT_TRUE(kivsdownloadtest::writeAll(f.storedPath, bytes));
    ASSERT_TRUE(svc().captureArchiveSourceBeforePlainFinalRemoval(taskPk, filePk, f.storedPath, sha256Hex(bytes), &err));
    EXPECT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("success/"));
}

TEST_F(ArchiveFlow, ACopyThatFailsVerificationLeavesNoCopyAndFailsTheJob)
{
    setPolicy(true);
    const qint64 taskPk = addTask();
    const qint64 filePk = addFile(taskPk);
    const auto f = storeFile(taskPk, filePk, "the real content");
    ASSERT_TRUE(kivsdownloadtest::writeAll(f.storedPath, "tampered content"));
    QString err;
    ASSERT_TRUE(svc().enqueueArchiveTask(taskPk, "finalize", &err)) << err.toStdString();
    EXPECT_EQ(runJobs(cfg), 1);
    EXPECT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("failed/archive_source_hash_mismatch"));
    EXPECT_TRUE(archiveFiles().isEmpty()) << archiveFiles().join(",").toStdString();
    EXPECT_EQ(jobStatus(taskPk), QStringLiteral("failed/archive_source_hash_mismatch"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_artifact WHERE file_pk=? AND artifact_type='archive' AND state IN "
                    "('verified','durable','staging')",
                    {filePk}),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_event WHERE event_type='archive_failed' AND file_id=?", {f.fileId}), 1);
    // The source untouched.
    EXPECT_EQ(kivsdownloadtest::readAll(f.storedPath), QByteArray("tampered content"));
}

// The enqueue that follows a task's finishing commit can be lost (the process ends in between, or
// the enqueue fails and is only logged). The archive worker's recovery pass finds a file left
// waiting without an archive job (its plain capture, or a plain final its frozen plan archives and
// nothing has recorded) and enqueues its task again, so the file is archived and a capture given
// back; it leaves alone what is not its to take.
TEST_F(ArchiveFlow, AFileLeftWithoutItsArchiveJobIsEnqueuedByTheRecoveryPass)
{
    struct Case {
        const char *name;
        bool captured; // encrypted at rest: only a capture is plain
        QVariantMap task;
        const char *afterFinish; // a change to the task once it finished (? = its pk)
        qint64 finishedAgo;
        bool recovered;
    };
    const QString elsewhere = QStringLiteral("node-elsewhere");
    const char *jobQueued = "INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, "
                            "idempotency_key, status, next_run_at, created_at, updated_at) SELECT 'J' || id, 'tenant', "
                            "CAST(tenant_id AS TEXT), 'archive_task', tenant_id, corp_id, 'archive-task:' || id, "
                            "'queued', 9999999999, 1, 1 FROM task WHERE id=?";
    const char *skippedBefore = "UPDATE task_security_processing SET status='done', reason_code='archive_skipped' "
                                "WHERE task_pk=? AND step_key='archive'";
    const Case cases[] = {
        {"captured, enqueue lost", true, {}, nullptr, 600, true},
        {"plain final, enqueue lost", false, {}, nullptr, 600, true},
        {"within the grace", true, {}, nullptr, 10, false},
        {"cross-node send not yet acknowledged", false, {{"dst_node", elsewhere}}, nullptr, 600, false},
        {"cross-node send acknowledged", false, {{"dst_node", elsewhere}, {"xfer_ack_at", now()}}, nullptr, 600, true},
        {"approval still pending", true, {}, "UPDATE task SET approval_status='pending' WHERE id=?", 600, false},
        {"cancelled task", true, {}, "UPDATE task SET cancelled_at=1 WHERE id=?", 600, false},
        {"job already queued", true, {}, jobQueued, 600, false},
        {"archive skipped by an earlier decision", false, {}, skippedBefore, 600, false},
    };
    setPolicy(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap over = c.task;
        over.insert("finished_at", now() - c.finishedAgo);
        const qint64 taskPk = addTask(over);
        const qint64 filePk = addFile(taskPk);
        const QByteArray bytes = patternBytes(4096, 5);
        const auto f = storeFile(taskPk, filePk, bytes);
        freezePlan(taskPk, filePk);
        QString err;
        if (c.captured) {
            ASSERT_TRUE(svc().captureArchiveSourceBeforePlainFinalRemoval(taskPk, filePk, f.storedPath,
                                                                          sha256Hex(bytes), &err))
                << err.toStdString();
            ASSERT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("captured/"));
            ASSERT_TRUE(QFile::remove(f.storedPath));
            exec("UPDATE file_archive_record SET updated_at=? WHERE archive_id=?",
                 {now() - c.finishedAgo, archiveIdOf(f)});
        }
        if (c.afterFinish)
            exec(QString::fromUtf8(c.afterFinish), {taskPk});

        qint64 cursor = 0;
        EXPECT_EQ(svc().enqueueMissedArchiveTasks(120, 20, &cursor, &err), c.recovered ? 1 : 0) << err.toStdString();
        EXPECT_EQ(svc().enqueueMissedArchiveTasks(120, 20, &cursor, &err), 0) << "picked up twice";
        if (!c.recovered) {
            EXPECT_EQ(recordStatus(archiveIdOf(f)), QString(c.captured ? "captured/" : ""));
            exec("DELETE FROM backend_job");
            exec("UPDATE task SET status='C', cancelled_at=? WHERE id=?", {now(), taskPk});
            continue;
        }
        EXPECT_EQ(jobStatus(taskPk), QStringLiteral("queued/"));
        EXPECT_EQ(runJobs(cfg), 1);
        EXPECT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("success/"));
        EXPECT_EQ(kivsdownloadtest::readAll(archivePathOf(f)), bytes);
        EXPECT_EQ(value("SELECT trigger_reason FROM file_archive_record WHERE archive_id=?", {archiveIdOf(f)}).toString(),
                  QStringLiteral("recovery"));
        if (c.captured) {
            EXPECT_EQ(value("SELECT state FROM content_artifact WHERE file_pk=? AND artifact_type='capture'", {filePk})
                          .toString(),
                      QStringLiteral("deleted"));
        }
        EXPECT_EQ(svc().enqueueMissedArchiveTasks(120, 20, &cursor, &err), 0) << "picked up after its archive";
    }
}

// A file captured before encryption whose archive is then skipped (here the module lost its
// archive root) gives its plain capture back: no run will read it.
TEST_F(ArchiveFlow, ASkippedRecordGivesItsCaptureBack)
{
    setPolicy(true);
    const qint64 taskPk = addTask();
    const qint64 filePk = addFile(taskPk);
    const QByteArray bytes = patternBytes(4096, 11);
    const auto f = storeFile(taskPk, filePk, bytes);
    freezePlan(taskPk, filePk);
    QString err;
    ASSERT_TRUE(svc().captureArchiveSourceBeforePlainFinalRemoval(taskPk, filePk, f.storedPath, sha256Hex(bytes), &err))
        << err.toStdString();
    ASSERT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("captured/"));

    KivsConfig noRoot = cfg;
    noRoot.archive.rootDir.clear();
    ASSERT_TRUE(svcWith(noRoot).enqueueArchiveTask(taskPk, "finalize", &err)) << err.toStdString();
    EXPECT_EQ(recordStatus(archiveIdOf(f)).section('/', 0, 0), QStringLiteral("skipped"));
    EXPECT_EQ(value("SELECT state || '/' || manifest_state || '/' || sole_retry_source FROM content_artifact WHERE "
                    "file_pk=? AND artifact_type='capture'",
                    {filePk})
                  .toString(),
              QStringLiteral("reclaimable/abandoned/0"));
}

// The process died during the job's last attempt: the job can never be claimed again. It is
// ended, and its files fail with a code, so an administrator's retry takes them up.
TEST_F(ArchiveFlow, AJobInterruptedOnItsLastAttemptEndsAndFailsItsFiles)
{
    setPolicy(true);
    const qint64 taskPk = addTask();
    const qint64 filePk = addFile(taskPk);
    const auto f = storeFile(taskPk, filePk, "content");
    QString err;
    ASSERT_TRUE(svc().enqueueArchiveTask(taskPk, "finalize", &err)) << err.toStdString();
    exec("UPDATE backend_job SET status='running', attempt_count=max_attempts, claim_owner='gone', claim_token='t', "
         "claim_started_at=1, claim_expires_at=CAST(strftime('%s','now') AS INTEGER)-1 WHERE job_type='archive_task'");
    exec("UPDATE file_archive_record SET status='running' WHERE file_pk=?", {filePk});
    EXPECT_EQ(runJobs(cfg), 0);
    EXPECT_EQ(jobStatus(taskPk).section('/', 0, 0), QStringLiteral("dead"));
    EXPECT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("failed/archive_job_interrupted"));
    EXPECT_TRUE(archiveFiles().isEmpty());
}

// A job that fails its last attempt ends; no run will take its files any more, so none is left
// waiting behind it: a file queued again by hand while the attempt ran, or one the attempt never
// reached because the volume was full, fails with the job's error and can be retried.
TEST_F(ArchiveFlow, AJobEndedByItsLastFailedAttemptLeavesNoFileWaiting)
{
    setPolicy(true);
    KivsConfig full = cfg;
    full.storage.admissionEnabled = true;
    full.storage.systemRootPath = dir.path();
    full.storage.dataStopLineBytes = qint64(1) << 60;
    struct Case {
        const char *name;
        bool tampered;
        const KivsConfig &config;
        const char *record;
    } cases[] = {
        {"retried by hand during the attempt", true, cfg, "failed/archive_source_hash_mismatch"},
        {"never reached on a full volume", false, full, "failed/archive_storage_space_insufficient"},
    };
    for (const Case &c : cases) {
        const qint64 taskPk = addTask();
        const qint64 filePk = addFile(taskPk);
        const auto f = storeFile(taskPk, filePk, "the real content");
        if (c.tampered) {
            ASSERT_TRUE(kivsdownloadtest::writeAll(f.storedPath, "tampered content"));
        }
        QString err;
        ASSERT_TRUE(svc().enqueueArchiveTask(taskPk, "finalize", &err)) << err.toStdString();
        exec("UPDATE backend_job SET attempt_count=max_attempts-1 WHERE job_type='archive_task' AND status='queued'");
        // The administrator's retry lands while the attempt runs: the failed record is queued again.
        exec("CREATE TRIGGER retried AFTER UPDATE OF status ON file_archive_record WHEN NEW.status='failed' AND "
             "OLD.status='running' BEGIN UPDATE file_archive_record SET status='queued' WHERE id=NEW.id; END");
        {
            // The job's files are failed with no read left open.
            const kivstest::WritesOverOpenReads overReads(db());
            EXPECT_EQ(runJobs(c.config), 1) << c.name;
            EXPECT_EQ(overReads.count(), 0) << c.name << " " << overReads.statements().join('\n').toStdString();
        }
        exec("DROP TRIGGER retried");
        EXPECT_EQ(jobStatus(taskPk).section('/', 0, 0), QStringLiteral("dead")) << c.name;
        EXPECT_EQ(recordStatus(archiveIdOf(f)), QLatin1String(c.record)) << c.name;
    }
}

// An administrator deleted one file's archived copy for good; the task's other file is archived
// again later. The deleted copy stays gone.
TEST_F(ArchiveFlow, ACopyDeletedForGoodIsNotArchivedAgainWithTheTasksOtherFiles)
{
    setPolicy(true);
    const qint64 taskPk = addTask();
    const auto gone = storeFile(taskPk, addFile(taskPk), "deleted for good");
    const auto other = storeFile(taskPk, addFile(taskPk), "archived again");
    QString err;
    ASSERT_TRUE(svc().enqueueArchiveTask(taskPk, "finalize", &err)) << err.toStdString();
    EXPECT_EQ(runJobs(cfg), 1);
    ASSERT_EQ(recordStatus(archiveIdOf(gone)), QStringLiteral("success/"));
    // The permanent deletion as it leaves things: record, artifact and bytes gone.
    ASSERT_TRUE(QFile::remove(archivePathOf(gone)));
    exec("UPDATE file_archive_record SET status='deleted' WHERE archive_id=?", {archiveIdOf(gone)});
    exec("UPDATE content_artifact SET state='deleted' WHERE id=(SELECT archive_artifact_id FROM file_archive_record "
         "WHERE archive_id=?)",
         {archiveIdOf(gone)});
    exec("UPDATE file_archive_record SET status='failed' WHERE archive_id=?", {archiveIdOf(other)});

    ASSERT_TRUE(svc().enqueueArchiveTask(taskPk, "retry", &err, true)) << err.toStdString();
    EXPECT_EQ(runJobs(cfg), 1);
    EXPECT_EQ(recordStatus(archiveIdOf(other)), QStringLiteral("success/"));
    EXPECT_EQ(recordStatus(archiveIdOf(gone)), QStringLiteral("deleted/"));
    EXPECT_FALSE(QFileInfo::exists(archivePathOf(gone)));
    EXPECT_EQ(value("SELECT a.state FROM file_archive_record r JOIN content_artifact a ON a.id=r.archive_artifact_id "
                    "WHERE r.archive_id=?",
                    {archiveIdOf(gone)})
                  .toString(),
              QStringLiteral("deleted"));
}

TEST_F(ArchiveFlow, ALostPlainSourceIsRebuiltFromTheCipherFile)
{
    setPolicy(true);
    const qint64 taskPk = addTask();
    const qint64 filePk = addFile(taskPk);
    const QByteArray bytes = patternBytes(300000, 11);
    const auto f = storeFile(taskPk, filePk, bytes, /*encrypted=*/true);
    QString err;
    // The first attempt of an ordinary trigger records the missing source; the next rebuilds it.
    ASSERT_TRUE(svc().enqueueArchiveTask(taskPk, "finalize", &err)) << err.toStdString();
    EXPECT_FALSE(svc().archiveSuccessfulTaskIfNeeded(taskPk, "finalize", &err));
    EXPECT_EQ(err, QStringLiteral("archive_source_missing"));
    EXPECT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("failed/archive_source_missing"));
    ASSERT_TRUE(svc().archiveSuccessfulTaskIfNeeded(taskPk, "finalize", &err)) << err.toStdString();
    EXPECT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("success/"));
    EXPECT_GT(value("SELECT recovered_at FROM file_archive_record WHERE archive_id=?", {archiveIdOf(f)}).toLongLong(), 0);
    EXPECT_EQ(kivsdownloadtest::readAll(archivePathOf(f)), bytes);
    EXPECT_EQ(archiveFiles(), QStringList{QDir(cfg.archive.rootDir).relativeFilePath(archivePathOf(f))});
    EXPECT_EQ(value("SELECT state || '/' || manifest_state FROM content_artifact WHERE file_pk=? AND "
                    "artifact_type='plain' AND volume_role='archive'",
                    {filePk})
                  .toString(),
              QStringLiteral("deleted/abandoned")); // abandoned, then reclaimed by the file's convergence
}

TEST_F(ArchiveFlow, AFullArchiveVolumeAnswersItsStorageCodeAndLeavesTheFilesAlone)
{
    setPolicy(true);
    const qint64 taskPk = addTask();
    const qint64 filePk = addFile(taskPk);
    const QByteArray bytes = patternBytes(4096, 5);
    const auto f = storeFile(taskPk, filePk, bytes);
    QString err;
    ASSERT_TRUE(svc().enqueueArchiveTask(taskPk, "finalize", &err)) << err.toStdString();

    // A stop line above the volume's size: the storage probe sees the archive volume as full.
    KivsConfig full = cfg;
    full.storage.admissionEnabled = true;
    full.storage.systemRootPath = dir.path();
    full.storage.dataStopLineBytes = qint64(1) << 60;
    EXPECT_EQ(runJobs(full), 1);
    EXPECT_EQ(jobStatus(taskPk), QStringLiteral("failed/archive_storage_space_insufficient"));

    // The run itself, reserving on the full volume, fails the file with the same code.
    EXPECT_FALSE(svcWith(full).archiveSuccessfulTaskIfNeeded(taskPk, "retry", &err));
    EXPECT_TRUE(KivsStorageCapacity::isStorageErrorCode(err) && err.endsWith("_space_insufficient")) << err.toStdString();
    EXPECT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("failed/") + err);
    EXPECT_TRUE(archiveFiles().isEmpty());
    EXPECT_EQ(kivsdownloadtest::readAll(f.storedPath), bytes);
    EXPECT_EQ(value("SELECT status FROM task_file WHERE id=?", {filePk}).toString(), QStringLiteral("F"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_artifact WHERE file_pk=? AND artifact_type='final' AND "
                    "state='durable'",
                    {filePk}),
              1);

    // Once space is back the same record is archived.
    ASSERT_TRUE(svc().archiveSuccessfulTaskIfNeeded(taskPk, "retry", &err)) << err.toStdString();
    EXPECT_EQ(recordStatus(archiveIdOf(f)), QStringLiteral("success/"));
}

// An administrator deletes a file's archived copy for good while a run of its task copies the
// files before it, or has begun to: the run does not bring the copy back, nor says it archived it.
TEST_F(ArchiveFlow, ACopyDeletedDuringARunIsNotBroughtBack)
{
    for (const bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "deletion finished" : "deletion under way");
        setPolicy(true);
        const qint64 taskPk = addTask();
        const auto first = storeFile(taskPk, addFile(taskPk), patternBytes(2048, 3));
        const auto second = storeFile(taskPk, addFile(taskPk), patternBytes(2048, 4));
        QString err;
        ASSERT_TRUE(svc().enqueueArchiveTask(taskPk, "finalize", &err)) << err.toStdString();
        ASSERT_EQ(runJobs(cfg), 1);
        ASSERT_EQ(recordStatus(archiveIdOf(second)), QStringLiteral("success/"));

        KivsArchiveService run = svc();
        int reports = 0;
        run.setProgressReporter([&](const QString &phase) {
            if (phase != QLatin1String("archiving") || ++reports != 2)
                return;
            if (!finished) {
                // The deletion has marked the copy and not yet removed it.
                exec("UPDATE content_artifact SET state='deleting' WHERE id=(SELECT archive_artifact_id FROM "
                     "file_archive_record WHERE archive_id=?)",
                     {archiveIdOf(second)});
                return;
            }
            QString deleteErr;
            int status = 200;
            const QJsonObject deleted = svc().archiveRecordPermanentDelete(
                adminUser(), QJsonObject{{"corpId", "corp-a"}, {"archiveId", archiveIdOf(second)}}, &deleteErr,
                &status);
            EXPECT_EQ(status, 200) << deleteErr.toStdString();
            EXPECT_EQ(deleted.value("status").toString(), QStringLiteral("deleted"));
        });
        const qint64 audited = count(
            "SELECT COUNT(*) FROM audit_event WHERE event_type='archive_success' AND file_id=?", {second.fileId});
        ASSERT_TRUE(run.archiveSuccessfulTaskIfNeeded(taskPk, "retry", &err)) << err.toStdString();
        ASSERT_EQ(reports, 2);
        EXPECT_EQ(QFileInfo::exists(archivePathOf(second)), !finished);
        EXPECT_EQ(recordStatus(archiveIdOf(second)).section('/', 0, 0),
                  finished ? QStringLiteral("deleted") : QStringLiteral("success"));
        EXPECT_EQ(count("SELECT COUNT(*) FROM audit_event WHERE event_type='archive_success' AND file_id=?",
                        {second.fileId}),
                  audited);
        EXPECT_EQ(count("SELECT COUNT(*) FROM content_artifact a JOIN task_file f ON f.id=a.file_pk WHERE "
                        "f.file_id=? AND a.artifact_type='archive' AND a.state IN ('verified','durable','staging')",
                        {second.fileId}),
                  0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM processing_lease WHERE state='active'"), 0);
        EXPECT_TRUE(QFileInfo::exists(archivePathOf(first)));
    }
}

// A failed record whose earlier copy the ordinary clean-up is removing is no deletion by an
// administrator: the run does not adopt the bytes that are going, fails so that its job tries
// again, and archives the file afresh once they are gone.
TEST_F(ArchiveFlow, AFailedRecordWhoseOldCopyIsBeingReclaimedIsArchivedAfterwards)
{
    setPolicy(true);
    const qint64 taskPk = addTask();
    const auto f = storeFile(taskPk, addFile(taskPk), patternBytes(2048, 6));
    QString err;
    ASSERT_TRUE(svc().enqueueArchiveTask(taskPk, "finalize", &err)) << err.toStdString();
    ASSERT_EQ(runJobs(cfg), 1);
    const QVariant copy =
        value("SELECT archive_artifact_id FROM file_archive_record WHERE archive_id=?", {archiveIdOf(f)});
    exec("UPDATE file_archive_record SET status='queued', error_code='archive_copy_failed' WHERE archive_id=?",
         {archiveIdOf(f)});
    exec("UPDATE content_artifact SET state='deleting' WHERE id=?", {copy});

    EXPECT_FALSE(svc().archiveSuccessfulTaskIfNeeded(taskPk, "retry", &err));
    EXPECT_EQ(err, QStringLiteral("archive_copy_reclaim_in_progress"));
    EXPECT_EQ(value("SELECT state FROM content_artifact WHERE id=?", {copy}).toString(), QStringLiteral("deleting"));

    // The clean-up has removed the old copy: the next attempt archives the file again.
    ASSERT_TRUE(QFile::remove(archivePathOf(f)));
    exec("UPDATE content_artifact SET state='deleted' WHERE id=?", {copy});
    ASSERT_TRUE(svc().archiveSuccessfulTaskIfNeeded(taskPk, "retry", &err)) << err.toStdString();
    EXPECT_EQ(recordStatus(archiveIdOf(f)).section('/', 0, 0), QStringLiteral("success"));
    EXPECT_EQ(kivsdownloadtest::readAll(archivePathOf(f)), patternBytes(2048, 6));
}

TEST_F(ArchiveFlow, ProgressRenewsTheJobClaimToTheFullLease)
{
    setPolicy(true);
    const qint64 taskPk = addTask();
    storeFile(taskPk, addFile(taskPk), patternBytes(1024, 2));
    QString err;
    ASSERT_TRUE(svc().enqueueArchiveTask(taskPk, "finalize", &err));
    // The job's lease is nearly spent by the time each report comes (a run far longer than the
    // claim); each report renews it, so the success write still finds its claim.
    exec("CREATE TABLE lease_seen(expires_at INTEGER)");
    exec("CREATE TRIGGER spend_lease AFTER UPDATE OF phase ON backend_job WHEN NEW.phase='running' BEGIN "
         "UPDATE backend_job SET claim_expires_at=CAST(strftime('%s','now') AS INTEGER)+30 WHERE id=NEW.id; END");
    exec("CREATE TRIGGER shorten_lease AFTER UPDATE OF phase ON backend_job WHEN NEW.phase='archiving' BEGIN "
         "INSERT INTO lease_seen VALUES(NEW.claim_expires_at); END");
    EXPECT_EQ(runJobs(cfg), 1);
    EXPECT_EQ(jobStatus(taskPk), QStringLiteral("succeeded/"));
    const qint64 renewedTo = value("SELECT MIN(expires_at) FROM lease_seen").toLongLong();
    EXPECT_GE(renewedTo, now() + kArchiveJobLeaseSeconds - 60);
}

} // namespace
