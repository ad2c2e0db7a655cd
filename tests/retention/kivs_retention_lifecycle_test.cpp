// The expiry sweep and the scheduled content-lifecycle pass over real files, with rows prepared
// relative to the current time: the switch, the ledger statements, the expired-task sweep behind
// its cursor, a task ended for its storage wait that is passed over once its release is complete,
// a failing tenant that no longer stops the others, a forgotten manual plan set aside, and the
// plain chunks of an encrypted file removed once nothing needs them.
#include "content/kivs_content_fixture.h"
#include "retention/kivs_storage_cleanup.h"
#include "retention/kivs_retention_lifecycle.h"

#include <QDateTime>

using namespace kivscontenttest;

namespace {

class LifecyclePass : public ContentDb {
public:
    void SetUp() override
    {
        ContentDb::SetUp();
        cfg.maintenance.contentLifecycleCleanupEnabled = true;
        now = QDateTime::currentSecsSinceEpoch();
    }

    bool sweep(QString *err = nullptr)
    {
        QString e;
        const bool ok = prepareContentLifecycleScanWithRetry(cfg, db(), &e);
        if (err)
            *err = e;
        else
            EXPECT_TRUE(ok) << e.toStdString();
        return ok;
    }

    int pass(QString *err)
    {
        return KivsStorageCleanupService(cfg, db()).runScheduledContentLifecycleCleanup(err);
    }

    // A finished file of tenant 7, owners gone, its assembled file on disk.
    qint64 releasableFinal(QString *path)
    {
        const qint64 file = addRegisteredFile(addTask());
        exec(QStringLiteral("UPDATE content_reference SET active=0 WHERE file_pk=?"), {file});
        const QString rel = fileRel(file) + QStringLiteral("/final");
        *path = data(rel);
        writeFile(*path, "bytes");
        return addArtifact(file, KivsArtifactType::Final, rel, KivsArtifactState::Verified,
                           KivsManifestState::Verified);
    }

    // A task waiting for storage, its deadline passed, with one incomplete upload.
    qint64 storageWaitTask()
    {
        const qint64 task = addTask({{"status", "W"}, {"stage", "U"}, {"storage_block_code", "quota_exceeded"},
                                     {"storage_wait_deadline_at", now - 10}});
        addRegisteredFile(task, {{"status", "W"}, {"chunk_fin_cnt", 0}, {"last_chunk_activity_at", now}});
        return task;
    }

    qint64 now = 0;
};

TEST_F(LifecyclePass, IsSwitchedOffBelowSchema78WithoutTheSetting)
{
    cfg.maintenance.contentLifecycleCleanupEnabled = false;
    exec(QStringLiteral("DELETE FROM schema_version WHERE version>77"));
    const qint64 task = storageWaitTask();
    QString err;
    EXPECT_EQ(pass(&err), 0);
    EXPECT_EQ(col("task", task, "status").toString(), "W");
    EXPECT_FALSE(contentLifecycleServiceEnabled(cfg, db()));
    exec(QStringLiteral("INSERT INTO schema_version(version, applied_at) VALUES(78, 1)"));
    EXPECT_TRUE(contentLifecycleServiceEnabled(cfg, db()));
    EXPECT_GE(pass(&err), 1) << err.toStdString();
    EXPECT_EQ(col("task", task, "status").toString(), "E");
}

TEST_F(LifecyclePass, TheLedgerStatementsEndWhatLapsed)
{
    const qint64 task = addTask();
    const qint64 file = addRegisteredFile(task);
    const qint64 object = objectOf(file);
    const qint64 lapsedLease = insert(QStringLiteral("processing_lease"),
                                      {{"lease_id", "CL1"}, {"content_object_id", object}, {"corp_id", "corp"},
                                       {"tenant_id", 7}, {"lease_type", "download"}, {"expires_at", now - 1},
                                       {"created_at", 1}, {"updated_at", 1}});
    exec(QStringLiteral("UPDATE content_reference SET expires_at=? WHERE file_pk=?"), {now - 1, file});
    const QString rel = fileRel(file) + QStringLiteral("/final");
    const qint64 final = addArtifact(file, KivsArtifactType::Final, rel, KivsArtifactState::Verified,
                                     KivsManifestState::Verified);
    // Another file still owned by an unexpired sender reference keeps its form.
    const qint64 ownedFile = addRegisteredFile(addTask());
    const qint64 ownedFinal = addArtifact(ownedFile, KivsArtifactType::Final, fileRel(ownedFile) + "/final",
                                          KivsArtifactState::Verified, KivsManifestState::Verified);
    sweep();
    EXPECT_EQ(col("processing_lease", lapsedLease, "state").toString(), "expired");
    EXPECT_EQ(col("processing_lease", lapsedLease, "release_reason").toString(), "lease_expired");
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE file_pk=? AND active=1"), {file})
                  .toInt(),
              0);
    EXPECT_EQ(value(QStringLiteral("SELECT revoke_reason FROM content_reference WHERE file_pk=? LIMIT 1"), {file})
                  .toString(),
              "retention_expired");
    EXPECT_EQ(state(final), "reclaimable");
    EXPECT_EQ(state(ownedFinal), "verified");
}

TEST_F(LifecyclePass, ExpiredTasksEndWithTheirReasons)
{
    struct Case {
        const char *name;
        QVariantMap task;
        QVariantMap file;
        const char *status;
        const char *reason;
    } cases[] = {
        {"stalled upload", {{"stage", "U"}, {"status", "R"}},
         {{"status", "R"}, {"chunk_fin_cnt", 1}, {"last_chunk_activity_at", now - 3 * 86400}}, "C",
         "upload_retention_expired"},
        {"approval waited too long",
         {{"stage", "U"}, {"status", "R"}, {"approval_status", "awaiting_files"}, {"approval_expires_at", now - 1}},
         {{"status", "F"}}, "C", "pending_approval_retention_expired"},
        {"storage wait ran out",
         {{"status", "W"}, {"storage_block_code", "quota_exceeded"}, {"storage_wait_deadline_at", now - 1}},
         {{"status", "F"}}, "E", "storage_wait_expired"},
    };
    QList<qint64> tasks;
    QList<qint64> files;
    for (const Case &c : cases) {
        tasks << addTask(c.task);
        files << addRegisteredFile(tasks.last(), c.file);
    }
    // A fresh upload is not expired.
    const qint64 fresh = addTask({{"stage", "U"}, {"status", "R"}});
    addRegisteredFile(fresh, {{"status", "R"}, {"chunk_fin_cnt", 1}, {"last_chunk_activity_at", now}});
    sweep();
    for (int i = 0; i < tasks.size(); ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(col("task", tasks[i], "status").toString(), QLatin1String(c.status)) << c.name;
        EXPECT_EQ(col("task", tasks[i], "error_code").toString(), QLatin1String(c.reason)) << c.name;
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                       "event_type='task.retention_expired' AND reason_code=?"),
                        {tasks[i], QLatin1String(c.reason)})
                      .toInt(),
                  1)
            << c.name;
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE task_pk=? AND active=1"),
                        {tasks[i]})
                      .toInt(),
                  0)
            << c.name;
    }
    // A finished file keeps its status when its task ends for its storage wait.
    EXPECT_EQ(col("task_file", files[2], "status").toString(), "F");
    EXPECT_EQ(col("task", tasks[1], "approval_status").toString(), "canceled");
    EXPECT_EQ(col("task", fresh, "status").toString(), "R");
    EXPECT_EQ(value(QStringLiteral("SELECT task_pk FROM maintenance_scan_cursor WHERE "
                                   "job_key='content_lifecycle_expired_tasks'"))
                  .toLongLong(),
              tasks.last());
}

// A task picked by the sweep may stop being due before the sweep reaches it: an approver approves
// it, or a retry lifts its storage wait. The sweep then leaves it and its content alone.
TEST_F(LifecyclePass, ATaskThatIsNoLongerDueWhenItsTurnComesIsLeftRunning)
{
    struct Case {
        const char *name;
        QVariantMap task;
        const char *meanwhile; // run as the sweep ends the task picked before it
    } cases[] = {
        {"approved meanwhile",
         {{"stage", "U"}, {"status", "R"}, {"approval_status", "pending"}, {"approval_expires_at", now - 1}},
         "UPDATE task SET approval_status='approved', stage='X', status='W' WHERE id=%1"},
        {"storage wait lifted meanwhile",
         {{"status", "W"}, {"stage", "X"}, {"storage_block_code", "quota_exceeded"}, {"storage_wait_deadline_at", now - 1}},
         "UPDATE task SET storage_block_code=NULL, storage_wait_deadline_at=NULL, status='R' WHERE id=%1"},
    };
    for (const Case &c : cases) {
        const qint64 first = addTask({{"stage", "U"}, {"status", "R"}});
        addRegisteredFile(first, {{"status", "R"}, {"chunk_fin_cnt", 1}, {"last_chunk_activity_at", now - 3 * 86400}});
        const qint64 task = addTask(c.task);
        const qint64 file = addRegisteredFile(task, {{"status", "F"}});
        // Owners without an end of their own: only the task sweep could release them here.
        exec(QStringLiteral("UPDATE content_reference SET expires_at=NULL WHERE file_pk=?"), {file});
        exec(QStringLiteral("CREATE TEMP TRIGGER meanwhile AFTER INSERT ON task_event WHEN NEW.task_pk=%1 BEGIN %2; END")
                 .arg(first)
                 .arg(QString::fromLatin1(c.meanwhile).arg(task)));
        sweep();
        exec(QStringLiteral("DROP TRIGGER meanwhile"));
        EXPECT_EQ(col("task", first, "status").toString(), "C") << c.name;
        EXPECT_NE(col("task", task, "status").toString(), "C") << c.name;
        EXPECT_NE(col("task", task, "status").toString(), "E") << c.name;
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                       "event_type='task.retention_expired'"),
                        {task})
                      .toInt(),
                  0)
            << c.name;
        EXPECT_GT(value(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE file_pk=? AND active=1"), {file})
                      .toInt(),
                  0)
            << c.name;
        // Both end up behind the cursor: the next sweep starts after them.
        exec(QStringLiteral("DELETE FROM maintenance_scan_cursor"));
    }
}

TEST_F(LifecyclePass, AStorageWaitTaskIsPassedOverOnceItsReleaseIsComplete)
{
    const qint64 settled = storageWaitTask();
    const qint64 unreleased = storageWaitTask();
    sweep();
    ASSERT_EQ(col("task", settled, "status").toString(), "E");
    ASSERT_EQ(col("task", unreleased, "error_code").toString(), "storage_wait_expired");
    // As if the release of one task had failed after its commit: a receiver reference is live.
    exec(QStringLiteral("UPDATE task SET updated_at=1 WHERE id IN (?, ?)"), {settled, unreleased});
    exec(QStringLiteral("UPDATE content_reference SET active=1 WHERE task_pk=? AND reference_type='sender'"),
         {unreleased});
    sweep();
    EXPECT_EQ(col("task", settled, "updated_at").toLongLong(), 1);
    EXPECT_GT(col("task", unreleased, "updated_at").toLongLong(), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE task_pk=? AND active=1"),
                    {unreleased})
                  .toInt(),
              0);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                   "event_type='task.retention_expired'"),
                    {unreleased})
                  .toInt(),
              1);
    // Now released as well, it too is passed over.
    exec(QStringLiteral("UPDATE task SET updated_at=1 WHERE id=?"), {unreleased});
    sweep();
    EXPECT_EQ(col("task", unreleased, "updated_at").toLongLong(), 1);
}

TEST_F(LifecyclePass, ThePassBuildsAndExecutesEveryTenantsPlan)
{
    QString path;
    const qint64 final = releasableFinal(&path);
    QString err;
    EXPECT_EQ(pass(&err), 3) << err.toStdString(); // tenants 7, 8 and 70
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(state(final), "deleted");
    EXPECT_FALSE(present(path));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan WHERE origin='background' AND "
                                   "actor=?"),
                  {QStringLiteral("scheduler:%1").arg(cfg.nodeId)})
                  .toInt(),
              3);
}

TEST_F(LifecyclePass, AFailingTenantNoLongerStopsTheOthers)
{
    // Tenant 5, read first, has no corp id: its plan cannot be built.
    insert(QStringLiteral("tenant_corp"), {{"id", 5}, {"corp_id", ""}});
    QString path;
    const qint64 final = releasableFinal(&path);
    QString err;
    EXPECT_EQ(pass(&err), 3);
    EXPECT_EQ(err, "bad_cleanup_scope");
    EXPECT_EQ(state(final), "deleted");

    exec(QStringLiteral("DELETE FROM tenant_corp WHERE id<>5"));
    EXPECT_EQ(pass(&err), -1);
    EXPECT_EQ(err, "bad_cleanup_scope");
}

TEST_F(LifecyclePass, AForgottenManualPlanIsSetAsideButARecentOneIsKept)
{
    QString path;
    const qint64 final = releasableFinal(&path);
    QString err;
    const QString forgotten = cleanup().prepareCleanupPlan(QStringLiteral("manual"), 1000, 5, QStringLiteral("admin"), 7,
                                                           QStringLiteral("corp"), &err)
                                  .value("planId")
                                  .toString();
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    const QString recent = cleanup().prepareCleanupPlan(QStringLiteral("manual"), 1000, 5, QStringLiteral("admin"), 8,
                                                        QStringLiteral("corp8"), &err)
                               .value("planId")
                               .toString();
    exec(QStringLiteral("UPDATE maintenance_cleanup_plan SET state='ready' WHERE plan_id=?"), {recent});
    exec(QStringLiteral("UPDATE maintenance_cleanup_plan SET updated_at=? WHERE plan_id=?"), {now - 25 * 3600, forgotten});

    EXPECT_EQ(pass(&err), 2) << err.toStdString(); // tenant 8 still has its administrator's plan
    EXPECT_EQ(value(QStringLiteral("SELECT state FROM maintenance_cleanup_plan WHERE plan_id=?"), {forgotten}).toString(),
              "superseded");
    EXPECT_EQ(value(QStringLiteral("SELECT state FROM maintenance_cleanup_plan WHERE plan_id=?"), {recent}).toString(),
              "ready");
    EXPECT_EQ(state(final), "deleted");
    cleanup().executeCleanupPlan(forgotten, 100, 1, {}, 7, QStringLiteral("corp"), &err);
    EXPECT_EQ(err, "cleanup_plan_not_executable");
}

// Every run leaves a plan and an inventory per tenant. The finished ones no reader needs go with
// their rows; the newest plans the status lists, an unfinished plan however old, the newest
// inventory and the newest ready one (which the capacity figures and the seal read) stay.
TEST_F(LifecyclePass, FinishedPlansAndInventoriesDoNotPileUp)
{
    QString path;
    const qint64 artifact = releasableFinal(&path);
    const auto plan = [&](qint64 tenant, const QString &corp, const QString &state, const QString &origin) {
        const QString id =
            QStringLiteral("CLP-%1").arg(value(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan")).toInt());
        insert(QStringLiteral("maintenance_cleanup_plan"),
               {{"plan_id", id}, {"job_key", QStringLiteral("content_lifecycle:tenant:%1").arg(tenant)},
                {"corp_id", corp}, {"tenant_id", tenant}, {"origin", origin}, {"state", state},
                {"created_at", now}, {"updated_at", now}});
        insert(QStringLiteral("maintenance_cleanup_plan_item"),
               {{"plan_id", id}, {"artifact_id", artifact}, {"artifact_version", 1}, {"artifact_type", "final"},
                {"locator_digest", "d"}, {"eligible", 0}, {"reclaim_action", "none"}, {"created_at", now},
                {"updated_at", now}});
        return id;
    };
    const auto scan = [&](qint64 tenant, const QString &corp, const QString &state) {
        const QString id =
            QStringLiteral("INV-%1").arg(value(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_scan")).toInt());
        insert(QStringLiteral("storage_inventory_scan"),
               {{"scan_id", id}, {"job_key", QStringLiteral("storage_inventory:tenant:%1").arg(tenant)},
                {"corp_id", corp}, {"tenant_id", tenant}, {"state", state}, {"created_at", now}, {"updated_at", now}});
        insert(QStringLiteral("storage_inventory_entry"),
               {{"scan_id", id}, {"corp_id", corp}, {"tenant_id", tenant}, {"volume_role", "data"},
                {"relative_locator", id}, {"locator_digest", id}, {"classification", "untracked_protected"},
                {"created_at", now}, {"updated_at", now}});
        return id;
    };
    const QString oldestFailed = plan(7, "corp", "failed", "background");
    QStringList finished;
    for (int i = 0; i < 329; ++i)
        finished << plan(7, "corp", i % 2 ? "completed" : "superseded", "background");
    const QString stillReady = plan(7, "corp", "ready", "manual"); // old by id, but not finished
    finished << plan(7, "corp", "completed_with_failures", "background");
    const QString otherTenants = plan(8, "corp8", "completed", "background");
    // Scans of tenant 7, oldest first, and one of tenant 8.
    const QStringList scans{scan(7, "corp", "ready"), scan(7, "corp", "failed"), scan(7, "corp", "ready"),
                            scan(7, "corp", "reconciling"), scan(7, "corp", "failed"), scan(8, "corp8", "ready")};
    exec(QStringLiteral("UPDATE maintenance_cleanup_plan SET id=0 WHERE plan_id=?"), {stillReady});

    const auto planLeft = [&](const QString &id) {
        return value(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan WHERE plan_id=?"), {id}).toInt()
               == 1;
    };
    const auto scanLeft = [&](const QString &id) {
        return value(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_scan WHERE scan_id=?"), {id}).toInt() == 1;
    };
    QString err;
    // 200 plans at most in one call: the backlog goes over two.
    EXPECT_EQ(cleanup().pruneFinishedCleanupRecords(7, QStringLiteral("corp"), &err), 200 + 2) << err.toStdString();
    EXPECT_EQ(cleanup().pruneFinishedCleanupRecords(7, QStringLiteral("corp"), &err), 31) << err.toStdString();
    EXPECT_EQ(cleanup().pruneFinishedCleanupRecords(7, QStringLiteral("corp"), &err), 0) << err.toStdString();
    EXPECT_FALSE(planLeft(oldestFailed));
    EXPECT_TRUE(planLeft(stillReady));
    EXPECT_TRUE(planLeft(otherTenants));
    for (int i = 0; i < finished.size(); ++i)
        EXPECT_EQ(planLeft(finished[i]), i >= finished.size() - KivsContentCleanup::kKeptCleanupPlans) << i;
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan_item i WHERE NOT EXISTS "
                                   "(SELECT 1 FROM maintenance_cleanup_plan p WHERE p.plan_id=i.plan_id)"))
                  .toInt(),
              0);
    const QList<bool> scansLeft{false, false, true, true, true, true};
    for (int i = 0; i < scans.size(); ++i)
        EXPECT_EQ(scanLeft(scans[i]), scansLeft[i]) << scans[i].toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_entry")).toInt(), 4);

    // The scheduled pass prunes every tenant on its way: runs after runs keep the figures flat.
    exec(QStringLiteral("DELETE FROM maintenance_cleanup_plan WHERE plan_id=?"), {stillReady});
    exec(QStringLiteral("UPDATE storage_inventory_scan SET state='failed' WHERE state='reconciling'"));
    for (int run = 0; run < 3; ++run)
        EXPECT_EQ(pass(&err), 3) << err.toStdString();
    // Each run prunes before it builds: the kept plans and the one just built.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan WHERE tenant_id=7")).toInt(),
              KivsContentCleanup::kKeptCleanupPlans + 1);
    EXPECT_LE(value(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_scan WHERE tenant_id=7")).toInt(), 2);
    EXPECT_LE(value(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_scan WHERE tenant_id=8")).toInt(), 2);
}

// Whether a file is encrypted is a fact of the stored file: encryption switched off since leaves
// no plain copy of an encrypted file behind.
TEST_F(LifecyclePass, EncryptedFilesLoseTheirPlainChunksOnceNothingNeedsThem)
{
    for (const bool encryptionOnNow : {true, false}) {
        SCOPED_TRACE(encryptionOnNow ? "encryption on" : "encryption switched off since");
        cfg.crypto.enabled = encryptionOnNow;
        struct Made {
            qint64 chunk = 0;
            QString chunkDir;
        };
        const auto make = [&](const QString &otherNode, bool acknowledged) {
            const qint64 task =
                addTask({{"dst_node", otherNode}, {"xfer_ack_at", acknowledged ? QVariant(now) : QVariant()}});
            const qint64 file = addRegisteredFile(task);
            if (!otherNode.isEmpty())
                insert(QStringLiteral("task_recipient"),
                       {{"task_pk", task}, {"corp_id", "corp"}, {"tenant_id", 7},
                        {"task_id", col("task", task, "task_id")}, {"username", "bob"}, {"dst_node", otherNode},
                        {"created_at", 1}, {"first_downloadable_at", acknowledged ? QVariant(now) : QVariant()}});
            Made m;
            m.chunk = value(QStringLiteral("SELECT id FROM content_artifact WHERE file_pk=? AND artifact_type='chunk'"),
                            {file})
                          .toLongLong();
            m.chunkDir = data(fileRel(file) + QStringLiteral("/chunk"));
            writeFile(m.chunkDir + QStringLiteral("/0"), "plain");
            exec(QStringLiteral("UPDATE content_artifact SET state='durable', manifest_state='committed', "
                                "physical_size=5 WHERE id=?"),
                 {m.chunk});
            writeFile(data(fileRel(file) + QStringLiteral("/cipher")), "cipher");
            addArtifact(file, KivsArtifactType::Cipher, fileRel(file) + QStringLiteral("/cipher"),
                        KivsArtifactState::Durable, KivsManifestState::Committed, 6);
            return m;
        };
        const Made local = make(QString(), false);
        const Made pulled = make(QStringLiteral("node-b"), true);
        const Made waiting = make(QStringLiteral("node-c"), false);
        sweep();
        EXPECT_EQ(state(local.chunk), "reclaimable");
        EXPECT_EQ(col("content_artifact", local.chunk, "manifest_state").toString(), "abandoned");
        EXPECT_EQ(state(pulled.chunk), "reclaimable");
        EXPECT_EQ(state(waiting.chunk), "durable");
        QString err;
        EXPECT_GE(pass(&err), 1) << err.toStdString();
        EXPECT_FALSE(present(local.chunkDir));
        EXPECT_FALSE(present(pulled.chunkDir));
        EXPECT_TRUE(present(waiting.chunkDir));
    }
}

} // namespace
