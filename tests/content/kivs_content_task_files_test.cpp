// Task-file registration with sender and receiver references, retention clocks, and the letting
// go of content by terminal tasks, failed files and ended storage waits.
#include "kivs_content_fixture.h"

#include <QDateTime>

using namespace kivscontenttest;

namespace {

// Retention is set in days while the clocks count seconds, so two days from 10000 end at 10000 +
// 172800 = 182800.
constexpr qint64 kDay = 86400;

// The helpers add recipients and accounts and read references back, by file or by full receiver
// key. Table and column names are spliced into the SQL because SQLite cannot bind identifiers,
// while the values to match are bound.
class TaskFiles : public ContentDb {
public:
    // Recipients are added before the file is registered, since registration turns the recipient
    // rows it finds into receiver references.
    qint64 recipient(qint64 task, const char *user, const QString &node, int ordinal = 0)
    {
        return insert(QStringLiteral("task_recipient"),
                      {{"task_pk", task}, {"corp_id", "corp"}, {"tenant_id", 7},
                       {"task_id", col("task", task, "task_id")}, {"username", user}, {"dst_node", node},
                       {"ordinal", ordinal}, {"created_at", 1}});
    }
    qint64 user(const char *name)
    {
        return insert(QStringLiteral("app_user"), {{"corp_id", "corp"}, {"tenant_id", 7}, {"username", name},
                                                   {"created_at", 1}, {"updated_at", 1}});
    }
    // Suits a type with one reference per file, such as sender. A file with several receivers
    // needs the lookup by key below, because this query does not say which row comes first.
    QVariant refValue(const char *column, const char *type, qint64 file) const
    {
        return value(QStringLiteral("SELECT %1 FROM content_reference WHERE reference_type=? AND file_pk=?")
                         .arg(QLatin1String(column)),
                     {QLatin1String(type), file});
    }
    QVariant receiver(const char *column, const QString &key) const
    {
        return value(QStringLiteral("SELECT %1 FROM content_reference WHERE reference_type='receiver' AND reference_key=?")
                         .arg(QLatin1String(column)),
                     {key});
    }
    // Builds the key under which registration stores a receiver reference: the text ids of task
    // and file, not their row ids, then user@node. The node is part of the key, so the same user
    // name on two nodes gives two references.
    QString keyOf(qint64 task, qint64 file, const char *user, const QString &node) const
    {
        return col("task", task, "task_id").toString() + QLatin1Char(':') + col("task_file", file, "file_id").toString()
            + QLatin1Char(':') + QLatin1String(user) + QLatin1Char('@') + node;
    }
    int count(const char *table) const
    {
        return value(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).toInt();
    }
};

} // namespace

TEST_F(TaskFiles, RegistrationCreatesTheObjectChunkAndOwnersOnce)
{
    // The two periods set here reappear in the sender's policy snapshot below, and the completed
    // period is also copied to the file row. The 7 pending-approval days in that snapshot come
    // from defaults outside this test.
    const qint64 task = addTask({{"completed_file_days", 3}, {"incomplete_upload_days", 2}});
    const qint64 bob = user("bob");
    recipient(task, "bob", cfg.nodeId, 1);
    recipient(task, "carol", QStringLiteral("node-far"), 0); // no local account
    // The update time 2500 differs from the 2000 expected for the other stamps, so the checks
    // below can tell which column feeds the chunk activity clock.
    const qint64 f = addFile(task, {{"sha256_client", "cc"}, {"size", 77}, {"updated_at", 2500}});
    QString err;
    ASSERT_TRUE(taskFiles().registerTaskFile(task, f, &err)) << err.toStdString();
    const qint64 object = objectOf(f);
    ASSERT_GT(object, 0);
    EXPECT_TRUE(col("content_object", object, "object_id").toString().startsWith(QLatin1String("CO")));
    EXPECT_EQ(col("content_object", object, "node_id").toString(), cfg.nodeId);
    EXPECT_EQ(col("content_object", object, "logical_size").toLongLong(), 77);
    EXPECT_EQ(col("content_object", object, "sha256").toString().toStdString(), "cc");
    // The object remembers the row id of the file it was made for, stored as text.
    EXPECT_EQ(col("content_object", object, "origin_key").toString(), QString::number(f));
    EXPECT_EQ(col("content_object", object, "created_at").toLongLong(), 2000);
    EXPECT_EQ(col("task_file", f, "completed_file_days").toInt(), 3);
    EXPECT_EQ(col("task_file", f, "retention_snapshot_at").toLongLong(), 2000);
    EXPECT_EQ(col("task_file", f, "last_chunk_activity_at").toLongLong(), 2500);

    // Registration also opens a chunk artifact in the file's own directory. It starts as staging
    // and building with size 0, although the file is declared as 77 bytes.
    const QString chunkWhere = QStringLiteral("FROM content_artifact WHERE file_pk=%1 AND artifact_type='chunk'").arg(f);
    EXPECT_EQ(value(QStringLiteral("SELECT relative_path ") + chunkWhere).toString(), fileRel(f) + QStringLiteral("/chunk"));
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || manifest_state || '/' || physical_size ") + chunkWhere)
                  .toString()
                  .toStdString(),
              "staging/building/0");

    EXPECT_EQ(refValue("owner_user_id", "sender", f).toLongLong(), 11);
    EXPECT_TRUE(refValue("expires_at", "sender", f).isNull()) << "an approved task's sender has no end yet";
    EXPECT_EQ(refValue("policy_snapshot_json", "sender", f).toString().toStdString(),
              "{\"completedFileDays\":3,\"incompleteUploadDays\":2,\"pendingApprovalFileDays\":7}");
    // The owner id is looked up by user name. Carol has no local account, so her owner stays null,
    // but her reference exists and is active all the same.
    EXPECT_EQ(receiver("owner_user_id", keyOf(task, f, "bob", cfg.nodeId)).toLongLong(), bob);
    EXPECT_TRUE(receiver("owner_user_id", keyOf(task, f, "carol", QStringLiteral("node-far"))).isNull());
    EXPECT_EQ(receiver("active", keyOf(task, f, "carol", QStringLiteral("node-far"))).toInt(), 1);

    // Registering again must add nothing: there is still one chunk artifact and three references,
    // which are the sender, bob and carol.
    const int objects = count("content_object");
    ASSERT_TRUE(taskFiles().registerTaskFile(task, f, &err)) << err.toStdString();
    EXPECT_EQ(count("content_object"), objects);
    EXPECT_EQ(count("content_artifact"), 1);
    EXPECT_EQ(count("content_reference"), 3);

    // An unknown file is refused with an error code of its own, not skipped as already done.
    EXPECT_FALSE(taskFiles().registerTaskFile(task, 99999, &err));
    EXPECT_EQ(err.toStdString(), "content_task_file_not_found");
}

TEST_F(TaskFiles, OwnersFollowApprovalAndTheNodeThatHoldsTheFile)
{
    // Awaiting approval: the sender's hold ends with the pending-approval period, receivers wait.
    const qint64 pending = addTask({{"approval_status", "pending"}, {"pending_approval_file_days", 4}});
    recipient(pending, "bob", cfg.nodeId);
    const qint64 f = addRegisteredFile(pending);
    // The end is counted from the file's own stamp: 2000 + 4 * 86400 = 347600.
    EXPECT_EQ(refValue("expires_at", "sender", f).toLongLong(), 2000 + 4 * kDay);
    // The receiver reference is created already, but inactive and without an end.
    EXPECT_EQ(receiver("active", keyOf(pending, f, "bob", cfg.nodeId)).toInt(), 0);
    EXPECT_TRUE(receiver("expires_at", keyOf(pending, f, "bob", cfg.nodeId)).isNull());

    // A destination node registers receivers only.
    const qint64 received = addTask({{"src_node", "node-src"}});
    recipient(received, "bob", cfg.nodeId);
    const qint64 g = addRegisteredFile(received);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE file_pk=? AND reference_type='sender'"), {g})
                  .toInt(),
              0);
    EXPECT_EQ(receiver("active", keyOf(received, g, "bob", cfg.nodeId)).toInt(), 1);
}

// The clock runs separately per file and per destination node. One call starts the finished files
// and the recipients of this node, a second call starts the recipients of a far node, and
// repeating a start must not push an end further out.
TEST_F(TaskFiles, DownloadableClockStartsOnceForThisNode)
{
    const qint64 task = addTask({{"completed_file_days", 2}});
    recipient(task, "bob", cfg.nodeId);
    recipient(task, "carol", QStringLiteral("node-far"));
    const qint64 f = addRegisteredFile(task);
    // Status R marks a file that is not finished. It stays in the task through both calls and must
    // get no end, on its own row or on its sender reference.
    const qint64 unfinished = addRegisteredFile(task, {{"status", "R"}});
    QString err;
    ASSERT_TRUE(taskFiles().markTaskFilesDownloadable(task, 10000, &err)) << err.toStdString();
    // The repeated call comes with the later time 50000, yet the start stays at 10000 and the end
    // at 182800. Otherwise each repeat would prolong the retention.
    ASSERT_TRUE(taskFiles().markTaskFilesDownloadable(task, 50000, &err));
    EXPECT_EQ(col("task_file", f, "first_downloadable_at").toLongLong(), 10000);
    EXPECT_EQ(col("task_file", f, "expires_at").toLongLong(), 10000 + 2 * kDay);
    EXPECT_TRUE(col("task_file", unfinished, "expires_at").isNull());
    EXPECT_EQ(refValue("expires_at", "sender", f).toLongLong(), 10000 + 2 * kDay);
    EXPECT_TRUE(refValue("expires_at", "sender", unfinished).isNull());
    // Bob sits on this node and gets his end with the files. Carol's end stays open, because her
    // node has not yet reported that it has the files.
    EXPECT_EQ(receiver("expires_at", keyOf(task, f, "bob", cfg.nodeId)).toLongLong(), 10000 + 2 * kDay);
    EXPECT_TRUE(receiver("expires_at", keyOf(task, f, "carol", QStringLiteral("node-far"))).isNull());
    // The end is also written to the recipient row, so it must agree with the one on the receiver
    // reference.
    EXPECT_EQ(value(QStringLiteral("SELECT file_expires_at FROM task_recipient WHERE username='bob'")).toLongLong(),
              10000 + 2 * kDay);

    // The far node acknowledged: its recipients start their own clock.
    ASSERT_TRUE(taskFiles().markTaskRecipientsDownloadable(task, QStringLiteral("node-far"), 20000, &err));
    // Carol's clock counts from 20000 and ends at 192800, while bob's, started earlier, does not
    // move.
    EXPECT_EQ(receiver("expires_at", keyOf(task, f, "carol", QStringLiteral("node-far"))).toLongLong(), 20000 + 2 * kDay);
    EXPECT_EQ(receiver("expires_at", keyOf(task, f, "bob", cfg.nodeId)).toLongLong(), 10000 + 2 * kDay);
    // An empty destination is an error, so it cannot be taken to mean this node or all nodes.
    EXPECT_FALSE(taskFiles().markTaskRecipientsDownloadable(task, QString(), 1, &err));
    EXPECT_EQ(err.toStdString(), "content_downloadable_destination_missing");
    EXPECT_FALSE(taskFiles().markTaskFilesDownloadable(99999, 1, &err));
    EXPECT_EQ(err.toStdString(), "content_downloadable_task_missing");

    // A file whose start is known but whose end is not takes its own retention.
    const qint64 late = addRegisteredFile(task, {{"first_downloadable_at", 7000}});
    // The change has to follow registration, which copies the task's 2 days onto the file. With 5
    // days the end is 7000 + 432000 = 439000. The call below passes 0 as the time, so a result
    // built from the call's time would show at once.
    exec(QStringLiteral("UPDATE task_file SET completed_file_days=5 WHERE id=?"), {late});
    ASSERT_TRUE(taskFiles().markTaskFilesDownloadable(task, 0, &err));
    EXPECT_EQ(col("task_file", late, "expires_at").toLongLong(), 7000 + 5 * kDay);

    // An unapproved task changes nothing.
    const qint64 waiting = addTask({{"approval_status", "pending"}});
    addRegisteredFile(waiting);
    // The call reports success for a task awaiting approval, so the unchanged snapshot is what
    // proves that no clock started.
    const QString before = snapshot();
    ASSERT_TRUE(taskFiles().markTaskFilesDownloadable(waiting, 1, &err));
    EXPECT_EQ(snapshot().toStdString(), before.toStdString());
}

// The clock's start follows the finishing commit as a step of its own; when it is lost (the
// process ended in between, or the start failed and was only logged) the maintenance pass starts
// it later, from when the task became downloadable, and leaves alone what is not its to start.
TEST_F(TaskFiles, AClockWhoseStartWasLostIsStartedLater)
{
    // The pass is called with a wait of 600 seconds, measured against the real clock. An hour ago
    // lies well past it, while the case that finished just now is still left to the normal step.
    const qint64 longAgo = QDateTime::currentSecsSinceEpoch() - 3600;
    struct Case {
        const char *name;
        QVariantMap task;
        const char *partial; // a start that got only part of the way
        bool started;
    };
    // Each case overrides a few columns of a finished task, and the last field says whether the
    // pass should start it. The partial start sets the file columns but not the references, so a
    // pass that looked at the files alone would miss that task.
    const Case cases[] = {
        {"never started", {}, nullptr, true},
        {"files started, owners not", {}, "UPDATE task_file SET first_downloadable_at=finished_at, "
                                          "expires_at=finished_at+2*86400 WHERE task_pk=?", true},
        {"released by its approval later", {{"activated_at", 30000}}, nullptr, true},
        {"finished moments ago", {{"finished_at", QDateTime::currentSecsSinceEpoch()}}, nullptr, false},
        {"awaiting approval", {{"approval_status", "pending"}}, nullptr, false},
        {"cancelled", {{"cancelled_at", 5000}}, nullptr, false},
        {"still transferring", {{"status", "W"}}, nullptr, false},
        {"another node's task", {{"local_node", "node-other"}}, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap over{{"completed_file_days", 2}, {"finished_at", longAgo}};
        for (auto it = c.task.cbegin(); it != c.task.cend(); ++it)
            over[it.key()] = it.value();
        const qint64 task = addTask(over);
        recipient(task, "bob", cfg.nodeId);
        // The two finish times differ so the start can be traced. The task became downloadable
        // with its last finished file, at 21000, and not at the time on the task row, which is an
        // hour ago.
        const qint64 f = addRegisteredFile(task, {{"finished_at", 20000}});
        const qint64 g = addRegisteredFile(task, {{"finished_at", 21000}});
        const qint64 failed = addRegisteredFile(task, {{"status", "E"}});
        if (c.partial)
            exec(QString::fromUtf8(c.partial), {task});
        QString err;
        qint64 cursor = 0;
        // The result counts the tasks started. A batch that finds fewer than its limit of 100 has
        // reached the end, so the cursor returns to 0 and the next call looks at all tasks again.
        ASSERT_EQ(taskFiles().startMissedDownloadableClocks(600, 100, &cursor, &err), c.started ? 1 : 0) << err.toStdString();
        EXPECT_EQ(cursor, 0) << "a short batch starts over";
        EXPECT_EQ(taskFiles().startMissedDownloadableClocks(600, 100, &cursor, &err), 0) << "started twice";
        if (!c.started) {
            EXPECT_TRUE(col("task_file", f, "expires_at").isNull());
            EXPECT_TRUE(value(QStringLiteral("SELECT first_downloadable_at FROM task_recipient WHERE task_pk=?"), {task})
                            .isNull());
            // The task is cancelled before the next round because the pass looks at the whole
            // table. A task left open could be counted in a later case.
            exec(QStringLiteral("UPDATE task SET status='C', cancelled_at=1 WHERE id=?"), {task});
            continue;
        }
        // A later approval moves the start to 30000, since nobody could download before it.
        const qint64 from = c.task.contains("activated_at") ? 30000 : 21000;
        // A file that already has an end keeps it: 20000 + 172800 = 192800. Otherwise both files
        // count from the task's start, giving 193800, or 202800 after the late approval.
        const qint64 expected = c.partial ? 20000 + 2 * kDay : from + 2 * kDay;
        EXPECT_EQ(col("task_file", f, "expires_at").toLongLong(), expected);
        // The sender's reference follows the end of its file, so in the partial case it takes the
        // older one.
        EXPECT_EQ(refValue("expires_at", "sender", f).toLongLong(), expected);
        EXPECT_FALSE(refValue("expires_at", "sender", g).isNull());
        // The recipient had not started in any case, so it counts from the task's start even where
        // the file counts from 20000.
        EXPECT_EQ(receiver("expires_at", keyOf(task, f, "bob", cfg.nodeId)).toLongLong(), from + 2 * kDay);
        EXPECT_EQ(value(QStringLiteral("SELECT first_downloadable_at FROM task_recipient WHERE task_pk=?"), {task})
                      .toLongLong(),
                  from);
        EXPECT_TRUE(col("task_file", failed, "expires_at").isNull());
        exec(QStringLiteral("UPDATE task SET status='C', cancelled_at=1 WHERE id=?"), {task});
    }
}

// A task whose start keeps failing is passed over by the next batches instead of being taken
// first each time.
TEST_F(TaskFiles, AClockThatCannotStartDoesNotHoldBackTheOthers)
{
    const qint64 longAgo = QDateTime::currentSecsSinceEpoch() - 3600;
    QList<qint64> files;
    for (int i = 0; i < 3; ++i) {
        const qint64 task = addTask({{"finished_at", longAgo}});
        files << addRegisteredFile(task, {{"finished_at", 20000}});
    }
    // The trigger makes the start of the first file fail inside SQLite while the other files
    // update normally, which stands in for a lasting fault on one task.
    exec(QStringLiteral("CREATE TEMP TRIGGER refuse_first BEFORE UPDATE OF first_downloadable_at ON task_file "
                        "WHEN OLD.id=%1 BEGIN SELECT RAISE(ABORT, 'disk trouble'); END")
             .arg(files.first()));
    QString err;
    qint64 cursor = 0;
    // With a batch of one, this call takes the first task, fails and returns 0, but still moves
    // the cursor past it. The next two calls therefore reach the second and third tasks. Without
    // that step each call would pick the failing task again.
    EXPECT_EQ(taskFiles().startMissedDownloadableClocks(600, 1, &cursor, &err), 0);
    EXPECT_EQ(taskFiles().startMissedDownloadableClocks(600, 1, &cursor, &err), 1);
    EXPECT_EQ(taskFiles().startMissedDownloadableClocks(600, 1, &cursor, &err), 1);
    EXPECT_FALSE(col("task_file", files.at(1), "expires_at").isNull());
    EXPECT_FALSE(col("task_file", files.at(2), "expires_at").isNull());
    // Past the last task the pass starts over, where the first one is tried again.
    EXPECT_EQ(taskFiles().startMissedDownloadableClocks(600, 1, &cursor, &err), 0);
    EXPECT_EQ(cursor, 0);
    exec(QStringLiteral("DROP TRIGGER refuse_first"));
    // The cursor is back at 0 and the trigger is gone, so the first task now starts like the
    // others. A failure delays a clock but does not lose it.
    EXPECT_EQ(taskFiles().startMissedDownloadableClocks(600, 1, &cursor, &err), 1);
    EXPECT_FALSE(col("task_file", files.first(), "expires_at").isNull());
}

TEST_F(TaskFiles, TerminalTasksLetGoOfOwnersArtifactsAndReservation)
{
    // The task is linked to its storage reservation by the reservation id, and that link is how
    // the release finds the row to close.
    const qint64 task = addTask({{"status", "C"}, {"storage_reservation_id", "RES1"}});
    insert(QStringLiteral("storage_reservation"),
           {{"reservation_id", "RES1"}, {"corp_id", "corp"}, {"tenant_id", 7}, {"idempotency_key", "k"},
            {"volume_key", "v"}, {"volume_role", "data"}, {"reserved_bytes", 100}, {"reserved_inodes", 3},
            {"state", "active"}, {"created_at", 1}, {"updated_at", 1}});
    recipient(task, "bob", cfg.nodeId);
    const qint64 f = addRegisteredFile(task);
    // The last argument marks the artifact as the sole retry source. The final, the plain copy and
    // the capture all carry the mark, so the checks below can show who keeps it.
    const qint64 fin = addArtifact(f, KivsArtifactType::Final, fileRel(f) + QStringLiteral("/final"),
                                   KivsArtifactState::Durable, KivsManifestState::Committed, 5, {}, true);
    const qint64 plain = addArtifact(f, KivsArtifactType::Plain, fileRel(f) + QStringLiteral("/plain/final"),
                                     KivsArtifactState::Verified, KivsManifestState::Verified, 5, {}, true);
    // The receiver row already has a revocation but is still active. The release must switch it
    // off and yet keep the earlier reason, while the sender row takes the new one.
    exec(QStringLiteral("UPDATE content_reference SET revoked_at=5, revoke_reason='earlier', active=1 WHERE "
                        "reference_type='receiver'"));
    // The copy taken for the archive before encryption, and its record: a cancelled task is never
    // archived, so both are let go.
    const qint64 capture = addArtifact(f, KivsArtifactType::Capture, QStringLiteral("_capture/x"),
                                       KivsArtifactState::Verified, KivsManifestState::Verified, 5, {}, true);
    const auto archiveRecord = [this](qint64 taskPk, qint64 filePk, const QString &id) {
        insert(QStringLiteral("file_archive_record"),
               {{"archive_id", id}, {"corp_id", "corp"}, {"tenant_id", 7}, {"task_pk", taskPk}, {"file_pk", filePk},
                {"task_id", id}, {"file_id", "F1"}, {"file_name", "a"}, {"src_node", cfg.nodeId},
                {"archive_root", "/a"}, {"status", "captured"}, {"created_at", 1}, {"updated_at", 1}});
    };
    archiveRecord(task, f, QStringLiteral("AR-CANCELLED"));
    QString err;
    ASSERT_TRUE(taskFiles().releaseTerminalTask(task, QStringLiteral("task_cancelled"), &err)) << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || manifest_state || '/' || sole_retry_source FROM "
                                   "content_artifact WHERE id=?"),
                    {capture})
                  .toString(),
              "reclaimable/abandoned/0");
    EXPECT_EQ(value(QStringLiteral("SELECT status || '/' || error_code FROM file_archive_record WHERE archive_id=?"),
                    {QStringLiteral("AR-CANCELLED")})
                  .toString(),
              "skipped/task_cancelled");
    // The sum covers the whole table, so neither the sender nor the receiver may still hold the
    // content.
    EXPECT_EQ(value(QStringLiteral("SELECT SUM(active) FROM content_reference")).toInt(), 0);
    EXPECT_EQ(refValue("revoke_reason", "sender", f).toString().toStdString(), "task_cancelled");
    EXPECT_EQ(refValue("revoke_reason", "receiver", f).toString().toStdString(), "earlier");
    // The chunk artifact comes from registration. Its manifest was still being built, so it ends
    // as abandoned.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || manifest_state FROM content_artifact WHERE "
                                   "artifact_type='chunk' AND file_pk=?"),
                    {f})
                  .toString()
                  .toStdString(),
              "reclaimable/abandoned");
    EXPECT_EQ(state(fin), "reclaimable");
    EXPECT_EQ(col("content_artifact", fin, "sole_retry_source").toInt(), 1) << "the final keeps its retry mark";
    // The plain copy loses the retry mark, as the capture does above, while the final keeps its
    // own.
    EXPECT_EQ(col("content_artifact", plain, "sole_retry_source").toInt(), 0);
    // The reserved bytes drop to 0 together with the change of state, so a sum over reservations
    // no longer counts them.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || reserved_bytes || '/' || release_reason FROM storage_reservation"))
                  .toString()
                  .toStdString(),
              "released/0/task_cancelled");

    // A task that has not ended in cancellation or failure is refused, and the snapshot shows that
    // the refusal comes without any partial write.
    const qint64 finished = addTask();
    addRegisteredFile(finished);
    const QString before = snapshot();
    EXPECT_FALSE(taskFiles().releaseTerminalTask(finished, QStringLiteral("x"), &err));
    EXPECT_EQ(err.toStdString(), "terminal_content_task_not_terminal");
    EXPECT_EQ(snapshot().toStdString(), before.toStdString());
}

// A failed task may still be retried, finish and be archived: its capture stays. One ended for
// its storage wait is refused every retry and lets its capture go.
TEST_F(TaskFiles, AFailedTaskKeepsItsArchiveCaptureWhileItMayStillFinish)
{
    // Both tasks have status E, so the error code alone separates the cases. The expected strings
    // join state with retry mark and record status with error code. "captured/" ends in a slash
    // because the record has no error.
    const struct {
        const char *errorCode;
        const char *capture;
        const char *record;
    } cases[] = {
        {"virus_found", "verified/1", "captured/"},
        {"storage_wait_expired", "reclaimable/0", "skipped/storage_wait_expired"},
    };
    for (const auto &c : cases) {
        const qint64 task = addTask({{"status", "E"}, {"error_code", c.errorCode}});
        const qint64 f = addRegisteredFile(task);
        // The task id in the path and in the archive id keeps the rows of the two rounds apart.
        const qint64 capture = addArtifact(f, KivsArtifactType::Capture, QStringLiteral("_capture/%1").arg(task),
                                           KivsArtifactState::Verified, KivsManifestState::Verified, 5, {}, true);
        const QString archiveId = QStringLiteral("AR-%1").arg(task);
        insert(QStringLiteral("file_archive_record"),
               {{"archive_id", archiveId}, {"corp_id", "corp"}, {"tenant_id", 7}, {"task_pk", task}, {"file_pk", f},
                {"task_id", archiveId}, {"file_id", "F1"}, {"file_name", "a"}, {"src_node", cfg.nodeId},
                {"archive_root", "/a"}, {"status", "captured"}, {"created_at", 1}, {"updated_at", 1}});
        QString err;
        ASSERT_TRUE(taskFiles().releaseTerminalTask(task, QLatin1String(c.errorCode), &err)) << err.toStdString();
        EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || sole_retry_source FROM content_artifact WHERE id=?"),
                        {capture})
                      .toString(),
                  QLatin1String(c.capture))
            << c.errorCode;
        EXPECT_EQ(value(QStringLiteral("SELECT status || '/' || COALESCE(error_code, '') FROM file_archive_record "
                                       "WHERE archive_id=?"),
                        {archiveId})
                      .toString(),
                  QLatin1String(c.record))
            << c.errorCode;
    }
}

// Being unfinished is not enough to be abandoned. Three artifacts are in staging here, and the
// final alone is given up: the sole retry source and the received chunks stay, because a retry may
// need them.
TEST_F(TaskFiles, FailedFilesAbandonOnlyHalfMadeOutputs)
{
    const qint64 task = addTask({{"status", "E"}});
    const qint64 f = addRegisteredFile(task, {{"status", "E"}});
    const QString rel = fileRel(f);
    // The cipher is already verified and committed, so the failure leaves it as it is.
    const qint64 cipher = addArtifact(f, KivsArtifactType::Cipher, rel + QStringLiteral("/cipher/final.rado"),
                                      KivsArtifactState::Verified, KivsManifestState::Committed);
    const qint64 fin = addArtifact(f, KivsArtifactType::Final, rel + QStringLiteral("/final"),
                                   KivsArtifactState::Staging, KivsManifestState::Building);
    const qint64 sole = addArtifact(f, KivsArtifactType::Plain, rel + QStringLiteral("/plain/final"),
                                    KivsArtifactState::Staging, KivsManifestState::Building, 5, {}, true);
    QString err;
    ASSERT_TRUE(taskFiles().abandonFailedTaskFileOutputs(task, f, QStringLiteral("hash_mismatch"), &err)) << err.toStdString();
    EXPECT_EQ(state(cipher), "verified");
    EXPECT_EQ(state(fin), "reclaimable");
    EXPECT_EQ(col("content_artifact", fin, "manifest_state").toString().toStdString(), "abandoned");
    EXPECT_EQ(col("content_artifact", fin, "error_code").toString().toStdString(), "hash_mismatch");
    EXPECT_EQ(state(sole), "staging");
    EXPECT_EQ(value(QStringLiteral("SELECT state FROM content_artifact WHERE artifact_type='chunk' AND file_pk=?"), {f})
                  .toString()
                  .toStdString(),
              "staging");

    // The file has failed but its task is still running, so its outputs may not be abandoned yet.
    const qint64 running = addTask({{"status", "R"}});
    const qint64 g = addRegisteredFile(running, {{"status", "E"}});
    EXPECT_FALSE(taskFiles().abandonFailedTaskFileOutputs(running, g, QStringLiteral("x"), &err));
    EXPECT_EQ(err.toStdString(), "failed_output_state_conflict");
    // The file exists but belongs to the running task. The pair of task and file has to match, so
    // a wrong pairing is reported as a missing file.
    EXPECT_FALSE(taskFiles().abandonFailedTaskFileOutputs(task, g, QStringLiteral("x"), &err));
    EXPECT_EQ(err.toStdString(), "failed_output_task_file_missing");
}

// Two things happen separately here: the owners are cut at once, while the artifact goes when no
// lease pins it. The same call is made twice, before and after the download lease ends.
TEST_F(TaskFiles, AnEndedStorageWaitCutsOwnersAndReleasesWhatNoLeasePins)
{
    const qint64 task = addTask();
    const qint64 f = addRegisteredFile(task);
    const QString path = data(fileRel(f) + QStringLiteral("/final"));
    // A real file is written because the test follows the bytes on disk as well as the artifact's
    // state.
    writeFile(path, "bytes");
    const qint64 fin = addArtifact(f, KivsArtifactType::Final, fileRel(f) + QStringLiteral("/final"),
                                   KivsArtifactState::Verified, KivsManifestState::Verified);
    // The lease is taken on the content object, not on the one artifact, and lasts 600 seconds, so
    // it is still in force at the first call.
    const QString lease = leases().acquireLease(objectOf(f), 0, 7, QStringLiteral("corp"), KivsLeaseType::Download,
                                                QStringLiteral("nginx_download"), QStringLiteral("user-1:a"), 600);
    ASSERT_FALSE(lease.isEmpty());
    QString err;
    ASSERT_TRUE(taskFiles().markFileReferencesExpired(f, QStringLiteral("cross_node_capacity_wait_expired"), &err))
        << err.toStdString();
    EXPECT_EQ(refValue("active", "sender", f).toInt(), 0);
    EXPECT_EQ(refValue("revoke_reason", "sender", f).toString().toStdString(), "cross_node_capacity_wait_expired");
    EXPECT_EQ(state(fin), "verified") << "a pinned artifact is left alone";
    EXPECT_TRUE(present(path));

    ASSERT_TRUE(leases().releaseLease(lease, QStringLiteral("download_complete")));
    // The references were ended by the first call already, yet the second must still go on to the
    // artifacts. If it stopped for lack of active owners, the file that the lease had kept would
    // stay on disk.
    ASSERT_TRUE(taskFiles().markFileReferencesExpired(f, QStringLiteral("cross_node_capacity_wait_expired"), &err))
        << err.toStdString();
    EXPECT_EQ(state(fin), "deleted");
    EXPECT_FALSE(present(path));
}
