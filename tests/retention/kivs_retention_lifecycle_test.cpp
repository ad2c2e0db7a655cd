// The expiry sweep and the scheduled content-lifecycle pass over real files, with rows prepared
// relative to the current time: the switch, the ledger statements, the expired-task sweep behind
// its cursor, a task ended for its storage wait that is passed over once its release is complete,
// a failing tenant that no longer stops the others, an administrator's plan carried on, the
// clean-up's history kept, a finished file released once its download period ran out unless an
// owner that outlives its task keeps it, and the plain chunks of an encrypted file removed once
// nothing needs them, each condition of their file on its own.
#include "content/kivs_content_fixture.h"
#include "retention/kivs_storage_cleanup.h"
#include "retention/kivs_retention_lifecycle.h"

#include <QDateTime>
#include <QJsonObject>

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

// An administrator's plan of a tenant holds the scheduled clean-up back only until it is executed:
// the next pass carries it on as it would its own plan (its build goes on where it stopped, then
// every item is revalidated and released), and the pass after builds the tenant's next plan.
TEST_F(LifecyclePass, AnAdministratorsPlanHoldsTheScheduledCleanUpBackOnlyUntilItIsExecuted)
{
    const struct {
        const char *name;
        int pageSize;
        int pageCount;
        bool executeOnePage; // the administrator executed it in part
        const char *leftIn;
    } cases[] = {
        {"a dry run nobody executed", 1000, 5, false, "ready"},
        {"a dry run left building on a large tenant", 1, 1, false, "building"},
        {"an execution that stopped after its first page", 1000, 5, true, "executing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString first;
        QString second;
        const qint64 finals[] = {releasableFinal(&first), releasableFinal(&second)};
        // The administrator's dry run: the sweep, then the plan.
        sweep();
        QString err;
        const QString planId = cleanup()
                                   .prepareCleanupPlan(QStringLiteral("manual"), c.pageSize, c.pageCount,
                                                       QStringLiteral("admin"), 7, QStringLiteral("corp"), &err)
                                   .value("planId")
                                   .toString();
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        if (c.executeOnePage) {
            cleanup().executeCleanupPlan(planId, 1, 1, QStringLiteral("admin"), 7, QStringLiteral("corp"), &err);
            ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        }
        const auto planState = [&] {
            return value(QStringLiteral("SELECT state FROM maintenance_cleanup_plan WHERE plan_id=?"), {planId})
                .toString()
                .toStdString();
        };
        ASSERT_EQ(planState(), c.leftIn);
        const auto backgroundPlans = [&] {
            return value(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan WHERE tenant_id=7 AND "
                                        "origin='background'"))
                .toInt();
        };
        const int background = backgroundPlans();

        EXPECT_EQ(pass(&err), 3) << err.toStdString();
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_EQ(planState(), "completed");
        for (const qint64 final : finals)
            EXPECT_EQ(state(final), "deleted");
        EXPECT_FALSE(present(first));
        EXPECT_FALSE(present(second));
        EXPECT_EQ(backgroundPlans(), background);

        EXPECT_EQ(pass(&err), 3) << err.toStdString();
        EXPECT_EQ(backgroundPlans(), background + 1);
        // Executing it afterwards answers its outcome.
        const QJsonObject done =
            cleanup().executeCleanupPlan(planId, 100, 1, QStringLiteral("admin"), 7, QStringLiteral("corp"), &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_EQ(done.value("state").toString(), QStringLiteral("completed"));
        EXPECT_EQ(done.value("releasedCount").toInt(), 2);
    }
}

// The clean-up's history stays: every finished plan with its items and every inventory scan with
// its entries, of every tenant, however many passes ran since.
TEST_F(LifecyclePass, PassesKeepEveryFinishedPlanAndInventory)
{
    QString path;
    const qint64 artifact = releasableFinal(&path);
    int seq = 0;
    const auto plan = [&](const char *state) {
        const QString id = QStringLiteral("CLP-%1").arg(++seq);
        insert(QStringLiteral("maintenance_cleanup_plan"),
               {{"plan_id", id}, {"job_key", "content_lifecycle:tenant:7"}, {"corp_id", "corp"}, {"tenant_id", 7},
                {"origin", "background"}, {"state", state}, {"created_at", now - 86400}, {"updated_at", now - 86400}});
        insert(QStringLiteral("maintenance_cleanup_plan_item"),
               {{"plan_id", id}, {"artifact_id", artifact}, {"artifact_version", 1}, {"artifact_type", "final"},
                {"locator_digest", "d"}, {"eligible", 0}, {"reclaim_action", "none"}, {"created_at", now},
                {"updated_at", now}});
    };
    const auto scan = [&](const char *state) {
        const QString id = QStringLiteral("INV-%1").arg(++seq);
        insert(QStringLiteral("storage_inventory_scan"),
               {{"scan_id", id}, {"job_key", "storage_inventory:tenant:7"}, {"corp_id", "corp"}, {"tenant_id", 7},
                {"state", state}, {"created_at", now - 86400}, {"updated_at", now - 86400}});
        insert(QStringLiteral("storage_inventory_entry"),
               {{"scan_id", id}, {"corp_id", "corp"}, {"tenant_id", 7}, {"volume_role", "data"},
                {"relative_locator", id}, {"locator_digest", id}, {"classification", "untracked_protected"},
                {"created_at", now}, {"updated_at", now}});
    };
    // More finished plans than the clean-up status lists, and scans in both end states.
    for (int i = 0; i < 120; ++i)
        plan(i % 3 == 0 ? "completed_with_failures" : "completed");
    for (const char *state : {"ready", "failed", "ready", "failed"})
        scan(state);
    const auto count = [&](const char *table) {
        return value(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).toInt();
    };
    const int plans = count("maintenance_cleanup_plan");
    const int items = count("maintenance_cleanup_plan_item");
    const int scans = count("storage_inventory_scan");
    const int entries = count("storage_inventory_entry");

    constexpr int kPasses = 3;
    constexpr int kTenants = 3; // 7, 8 and 70
    QString err;
    for (int run = 0; run < kPasses; ++run)
        EXPECT_EQ(pass(&err), kTenants) << err.toStdString();
    // Each pass adds one plan and one inventory per tenant and removes nothing.
    EXPECT_EQ(count("maintenance_cleanup_plan"), plans + kPasses * kTenants);
    EXPECT_EQ(count("storage_inventory_scan"), scans + kPasses * kTenants);
    EXPECT_GE(count("maintenance_cleanup_plan_item"), items + kPasses);
    EXPECT_GE(count("storage_inventory_entry"), entries + kPasses);
    for (int i = 1; i <= seq; ++i) {
        const QString id = QStringLiteral("%1-%2").arg(i <= 120 ? "CLP" : "INV").arg(i);
        EXPECT_EQ(value(i <= 120 ? QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan_item WHERE plan_id=?")
                                 : QStringLiteral("SELECT COUNT(*) FROM storage_inventory_entry WHERE scan_id=?"),
                        {id})
                      .toInt(),
                  1)
            << id.toStdString();
    }
}

// A finished task file whose seven days since it became downloadable have run out is released by
// the next pass, and its download answers that it expired. Only an owner that outlives the task
// keeps its bytes: a copy saved into a library has no end, a share link lasts until its own end;
// the task's own download stays expired either way.
TEST_F(LifecyclePass, AFinishedFilePastItsDownloadPeriodGoesUnlessAnotherOwnerKeepsIt)
{
    const struct {
        const char *name;
        KivsReferenceType owner;
        qint64 ownerEnd; // 0: no end
        bool kept;
    } cases[] = {
        {"only its task's sender and recipient", KivsReferenceType::Sender, 0, false},
        {"saved into a library", KivsReferenceType::Library, 0, true},
        {"shared by a link that lasts another day", KivsReferenceType::Share, 86400, true},
        {"shared by a link that ended too", KivsReferenceType::Share, -3600, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 task = addTask({{"completed_file_days", 7}, {"dst_node", cfg.nodeId}});
        insert(QStringLiteral("task_recipient"),
               {{"task_pk", task}, {"corp_id", "corp"}, {"tenant_id", 7}, {"task_id", col("task", task, "task_id")},
                {"username", "bob"}, {"dst_node", cfg.nodeId}, {"created_at", 1}});
        const qint64 file = addRegisteredFile(task);
        const QString rel = fileRel(file) + QStringLiteral("/final");
        writeFile(data(rel), "bytes");
        const qint64 final = addArtifact(file, KivsArtifactType::Final, rel, KivsArtifactState::Verified,
                                         KivsManifestState::Verified);
        QString err;
        // It became downloadable eight days ago.
        ASSERT_TRUE(taskFiles().markTaskFilesDownloadable(task, now - 8 * 86400, &err)) << err.toStdString();
        if (c.owner != KivsReferenceType::Sender) {
            ASSERT_TRUE(ledger().ensureOwnedFileReference(file, c.owner, QStringLiteral("owner-%1").arg(file), 12,
                                                          c.ownerEnd == 0 ? 0 : now + c.ownerEnd, QJsonObject(),
                                                          &err))
                << err.toStdString();
        }

        EXPECT_EQ(pass(&err), 3) << err.toStdString();
        EXPECT_EQ(state(final), c.kept ? "verified" : "deleted");
        EXPECT_EQ(present(data(rel)), c.kept);
        EXPECT_TRUE(kivsFileCacheDownloadExpired(db(), file, &err)) << err.toStdString();
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE file_pk=? AND active=1 AND "
                                       "reference_type IN ('sender','receiver')"),
                        {file})
                      .toInt(),
                  0);
    }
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

// Which plain chunks of a local file the sweep abandons, one condition of the file at a time: its
// cipher durable or verified and committed or verified, the file finished, its newest scan clean
// or skipped (an older verdict does not count), and the chunk not released already.
TEST_F(LifecyclePass, APlainChunkIsAbandonedOnlyWhenEveryConditionOfItsFileHolds)
{
    struct Case {
        const char *name;
        QVariantMap file;
        KivsArtifactState cipherState;
        KivsManifestState cipherManifest;
        QStringList scans; // oldest first
        const char *chunkBefore;
        const char *chunkAfter;
    } cases[] = {
        {"durable committed cipher", {}, KivsArtifactState::Durable, KivsManifestState::Committed, {}, "durable",
         "reclaimable"},
        {"verified cipher", {}, KivsArtifactState::Verified, KivsManifestState::Verified, {}, "durable",
         "reclaimable"},
        {"cipher still written", {}, KivsArtifactState::Staging, KivsManifestState::Building, {}, "durable",
         "durable"},
        {"cipher not committed", {}, KivsArtifactState::Durable, KivsManifestState::Building, {}, "durable",
         "durable"},
        {"file not finished", {{"status", "W"}}, KivsArtifactState::Durable, KivsManifestState::Committed, {},
         "durable", "durable"},
        {"newest scan clean", {}, KivsArtifactState::Durable, KivsManifestState::Committed, {"infected", "clean"},
         "durable", "reclaimable"},
        {"newest scan skipped", {}, KivsArtifactState::Durable, KivsManifestState::Committed, {"skipped"},
         "durable", "reclaimable"},
        {"newest scan infected", {}, KivsArtifactState::Durable, KivsManifestState::Committed,
         {"clean", "infected"}, "durable", "durable"},
        {"scan pending", {}, KivsArtifactState::Durable, KivsManifestState::Committed, {"pending"}, "durable",
         "durable"},
        {"chunk released already", {}, KivsArtifactState::Durable, KivsManifestState::Committed, {}, "deleted",
         "deleted"},
    };
    cfg.crypto.enabled = true;
    QList<qint64> chunks;
    for (const Case &c : cases) {
        const qint64 task = addTask();
        const qint64 file = addRegisteredFile(task, c.file);
        const qint64 chunk =
            value(QStringLiteral("SELECT id FROM content_artifact WHERE file_pk=? AND artifact_type='chunk'"), {file})
                .toLongLong();
        exec(QStringLiteral("UPDATE content_artifact SET state=?, manifest_state='committed' WHERE id=?"),
             {QString::fromLatin1(c.chunkBefore), chunk});
        addArtifact(file, KivsArtifactType::Cipher, fileRel(file) + QStringLiteral("/cipher"), c.cipherState,
                    c.cipherManifest, 6);
        for (const QString &status : c.scans)
            exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                "task_pk, file_pk, status, updated_at) VALUES('corp', 7, 'task_file', ?, ?, ?, ?, 1)"),
                 {QString::number(file), task, file, status});
        chunks << chunk;
    }
    sweep();
    for (qsizetype i = 0; i < chunks.size(); ++i)
        EXPECT_EQ(state(chunks[i]), cases[i].chunkAfter) << cases[i].name;
}

} // namespace
