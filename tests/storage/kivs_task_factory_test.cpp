// The task factory over the four shapes of task the node makes: a send, a delivered copy, a
// library upload and a peer's mirror. Each shape once had its own column list, and a column one of
// them left out kept its schema default unnoticed; the rows are read back as stored.
#include "kivs_lifecycle_fixture.h"

#include "storage/kivs_task_factory.h"

using namespace kivslifecycletest;

namespace {

// Days unlike the schema defaults (1, 7, 7, 7), so a file row that did not take its task's shows.
const KivsTaskRetentionDays kDays{3, 10, 20, 9};
// A fixed time lets the stored timestamps be compared exactly, whatever the clock says when the
// test runs.
constexpr qint64 kNow = 1700000000;

// Makes a file whose size fits its chunk count, with a short last chunk: 9 chunks of 10 bytes give
// 87 bytes, eight full chunks and one of 7. `chunks` must be at least 1, or the size would be
// negative.
KivsNewTaskFile file(const char *id, qint64 chunks, const char *scheme = "whole-sha256-v0",
                     const char *manifest = "legacy")
{
    KivsNewTaskFile f;
    f.fileId = QLatin1String(id);
    f.name = QStringLiteral("%1.bin").arg(QLatin1String(id));
    f.size = chunks * 10 - 3;
    f.sha256Client = QString(64, QLatin1Char('a'));
    f.chunkSize = 10;
    f.chunkCount = chunks;
    f.hashScheme = QLatin1String(scheme);
    f.manifestState = QLatin1String(manifest);
    return f;
}

// A `clock` of 0 means the recipient's download time has not started, and both times stay 0.
// Otherwise the file expires 20 days later: kNow gives 1700000000 + 1728000 = 1701728000. The
// values are positional, so they must follow the order of the struct's members.
KivsNewTaskRecipient recipient(const char *user, const char *node, qint64 clock = 0)
{
    return {QLatin1String(user), QLatin1String(node), QStringLiteral("user"), QStringLiteral("%1@x").arg(user),
            QLatin1String(user), QStringLiteral("dept"), QStringLiteral("title"), QStringLiteral("snapshot"),
            clock, clock > 0 ? clock + 20 * 86400 : 0};
}

// Fills what the four shapes have in common. Fields left alone here, such as the approval status,
// activation time and reservation, keep the struct's defaults, and the tests rely on these being
// stored as NULL. The task ids differ between shapes, so that all four can be stored in one
// database.
KivsNewTask base(const char *taskId, const char *src, KivsTaskStage stage, KivsTaskStatus status)
{
    KivsNewTask t;
    t.localNode = QStringLiteral("node-test");
    t.srcNode = QLatin1String(src);
    t.dstNode = QStringLiteral("node-test");
    t.corpId = QStringLiteral("corp");
    t.tenantId = 7;
    t.taskId = QLatin1String(taskId);
    t.displayNo = QStringLiteral("000001");
    t.creatorUserId = 5;
    t.srcUser = QStringLiteral("alice");
    t.dstUser = QStringLiteral("bob");
    t.dstType = QStringLiteral("user");
    t.stage = stage;
    t.status = status;
    t.retention = kDays;
    t.now = kNow;
    // One code each for the task, recipient and file insert, in that order; a failed insert must
    // answer with its own.
    t.codes = {QStringLiteral("case_task_insert_failed"), QStringLiteral("case_recipient_insert_failed"),
               QStringLiteral("case_file_insert_failed")};
    return t;
}

// The widest shape: two recipients and two files with different hash schemes. The tests on
// ordering, file steps and failed inserts build on it because they need a second file or
// recipient.
KivsNewTask send()
{
    KivsNewTask t = base("TSEND", "node-test", KivsTaskStage::Upload, KivsTaskStatus::Waiting);
    t.approvalStatus = QStringLiteral("awaiting_files");
    t.approvalLevel = QStringLiteral("level1");
    t.storageReservationId = QStringLiteral("R1");
    t.recipients = {recipient("bob", "node-test"), recipient("carol", "node-test")};
    t.files = {file("F1", 9), file("F2", 16, "chunk-merkle-v1", "building")};
    // Leaves the second file without a declared digest, the case in which the column must be NULL
    // and not an empty text.
    t.files[1].sha256Client.clear();
    return t;
}

// Its content is already here, so the task starts finished, with its clocks running and all 10
// chunks expected as present. The recipient's expiry and the file's are given separately and must
// both come to kNow + 20 days.
KivsNewTask deliveredCopy()
{
    KivsNewTask t = base("TCOPY", "node-test", KivsTaskStage::Upload, KivsTaskStatus::Finished);
    t.approvalStatus = QStringLiteral("approved");
    t.activatedAt = kNow;
    t.finishedAt = kNow;
    t.recipients = {recipient("dave", "node-test", kNow)};
    t.files = {file("F1", 10)};
    t.files[0].sha256Server = QString(64, QLatin1Char('b'));
    t.files[0].contentObjectId = 1; // the source's object: the ledger does not bind the row again
    t.files[0].firstDownloadableAt = kNow;
    t.files[0].expiresAt = kNow + 20 * 86400;
    return t;
}

// Has no recipients, so its file is expected to have a sender reference but no receiver reference.
KivsNewTask libraryUpload()
{
    KivsNewTask t = base("TLIB", "node-test", KivsTaskStage::Upload, KivsTaskStatus::Waiting);
    t.dstType = QStringLiteral("library");
    t.approvalStatus = QStringLiteral("approved");
    t.files = {file("LF1", 1)};
    return t;
}

// The only shape whose source is another node. It starts in the transfer stage, sets no approval
// status and expects no sender reference, since the sender's hold belongs on the peer.
KivsNewTask mirror()
{
    KivsNewTask t = base("TMIRROR", "node-peer", KivsTaskStage::Transfer, KivsTaskStatus::Waiting);
    t.storageReservationId = QStringLiteral("R2");
    t.approvalPayloadJson = QStringLiteral("{}");
    t.recipients = {recipient("bob", "node-test")};
    t.files = {file("F1", 3), file("F2", 8)};
    return t;
}

// What a shape is expected to store beyond its own input. `make` is a function and not a ready
// task, so each use starts from an unchanged copy.
struct ShapeCase {
    const char *name;
    KivsNewTask (*make)();
    bool chunksComplete;
    int senderReferences; // per file: only a task sent from this node keeps its sender's hold
};

const ShapeCase kShapes[] = {
    {"send", send, false, 1},
    {"delivered copy", deliveredCopy, true, 1},
    {"library upload", libraryUpload, false, 1},
    {"mirror", mirror, false, 0},
};

class TaskFactory : public LifecycleDb {
public:
    KivsTaskFactory factory() const { return KivsTaskFactory(cfg, db()); }
};

// Creates the four shapes one after another in the same database and reads each task back column
// by column. Adding a shape to `kShapes` puts it under all of these checks.
TEST_F(TaskFactory, EveryShapeStoresItsFilesWithTheTasksStateRetentionAndChunks)
{
    for (const ShapeCase &c : kShapes) {
        SCOPED_TRACE(c.name);
        const KivsNewTask t = c.make();
        KivsCreatedTask made;
        QString err;
        ASSERT_TRUE(factory().create(t, nullptr, &made, &err)) << err.toStdString();
        // Has to be an ASSERT: the loop below indexes `filePks` by file position and would run
        // past its end if a key were missing.
        ASSERT_EQ(made.filePks.size(), t.files.size());

        EXPECT_EQ(col("task", made.taskPk, "stage").toString(), kivsTaskStageName(t.stage));
        EXPECT_EQ(col("task", made.taskPk, "status").toString(), kivsTaskStatusName(t.status));
        EXPECT_EQ(col("task", made.taskPk, "completed_file_days").toLongLong(), kDays.completed);
        EXPECT_EQ(col("task", made.taskPk, "cross_node_capacity_wait_days").toLongLong(), kDays.crossNodeCapacityWait);
        EXPECT_EQ(col("task", made.taskPk, "retention_snapshot_at").toLongLong(), kNow);
        for (int i = 0; i < t.files.size(); ++i) {
            SCOPED_TRACE(t.files.at(i).fileId.toStdString());
            const qint64 pk = made.filePks.at(i);
            // Compared with the task's row and not with a literal, so the check holds for each
            // shape. For an unfinished task the two `finished_at` values must both be NULL.
            EXPECT_EQ(col("task_file", pk, "stage"), col("task", made.taskPk, "stage"));
            EXPECT_EQ(col("task_file", pk, "status"), col("task", made.taskPk, "status"));
            EXPECT_EQ(col("task_file", pk, "finished_at"), col("task", made.taskPk, "finished_at"));
            EXPECT_EQ(col("task_file", pk, "incomplete_upload_days").toLongLong(), kDays.incompleteUpload);
            EXPECT_EQ(col("task_file", pk, "pending_approval_file_days").toLongLong(), kDays.pendingApproval);
            EXPECT_EQ(col("task_file", pk, "completed_file_days").toLongLong(), kDays.completed);
            EXPECT_EQ(col("task_file", pk, "retention_snapshot_at").toLongLong(), kNow);
            EXPECT_EQ(col("task_file", pk, "hash_scheme").toString(), t.files.at(i).hashScheme);
            EXPECT_EQ(col("task_file", pk, "manifest_state").toString(), t.files.at(i).manifestState);
            const qint64 chunks = t.files.at(i).chunkCount;
            // The counter and the bitmap must tell the same story: the delivered copy's 10 chunks
            // give 10 and the bytes ff 03, while the 16 chunks of the send's second file give 0
            // and two zero bytes.
            EXPECT_EQ(col("task_file", pk, "chunk_fin_cnt").toLongLong(), c.chunksComplete ? chunks : 0);
            EXPECT_EQ(col("task_file", pk, "chunk_bitmap").toByteArray(), kivsChunkBitmap(chunks, c.chunksComplete));
            // Every file entered the ledger as part of its making.
            EXPECT_GT(col("task_file", pk, "content_object_id").toLongLong(), 0);
            EXPECT_EQ(value("SELECT COUNT(*) FROM content_reference WHERE file_pk=? AND reference_type='sender'", {pk})
                          .toInt(),
                      c.senderReferences);
            // One reference per recipient for each file: two for the send, one for the copy and
            // the mirror, none for the library upload.
            EXPECT_EQ(value("SELECT COUNT(*) FROM content_reference WHERE file_pk=? AND reference_type='receiver'",
                            {pk})
                          .toInt(),
                      t.recipients.size());
        }
    }
}

// Stores a send and a mirror side by side, since each leaves out something the other gives.
TEST_F(TaskFactory, OptionalColumnsAreNullUnlessGivenAndRecipientsKeepTheirOrder)
{
    KivsCreatedTask sent;
    KivsCreatedTask mirrored;
    QString err;
    ASSERT_TRUE(factory().create(send(), nullptr, &sent, &err)) << err.toStdString();
    ASSERT_TRUE(factory().create(mirror(), nullptr, &mirrored, &err)) << err.toStdString();

    EXPECT_EQ(col("task", sent.taskPk, "storage_reservation_id").toString(), QStringLiteral("R1"));
    EXPECT_EQ(col("task", sent.taskPk, "approval_level").toString(), QStringLiteral("level1"));
    EXPECT_TRUE(col("task", sent.taskPk, "filing_id").isNull());
    EXPECT_TRUE(col("task", sent.taskPk, "activated_at").isNull());
    EXPECT_TRUE(col("task", sent.taskPk, "finished_at").isNull());
    // The mirror never sets an approval status, unlike the send, so the column must be NULL rather
    // than hold an empty text.
    EXPECT_TRUE(col("task", mirrored.taskPk, "approval_status").isNull());
    // A file without a declared digest stores none, not an empty text.
    EXPECT_TRUE(col("task_file", sent.filePks.at(1), "sha256_client").isNull());
    EXPECT_TRUE(col("task_file", sent.filePks.at(0), "sha256_server").isNull());
    EXPECT_TRUE(col("task_file", sent.filePks.at(0), "first_downloadable_at").isNull());

    // The inner query puts the rows in insertion order before they are joined into one text, so
    // both the order of the rows and the ordinals, counted from 0, are checked at once.
    EXPECT_EQ(value("SELECT group_concat(username || ':' || ordinal, ',') FROM (SELECT username, ordinal FROM "
                    "task_recipient WHERE task_pk=? ORDER BY id)",
                    {sent.taskPk})
                  .toString(),
              QStringLiteral("bob:0,carol:1"));
    // The send's recipients were made with a clock of 0, which must come back as NULL and not as a
    // time in 1970.
    EXPECT_TRUE(value("SELECT first_downloadable_at FROM task_recipient WHERE task_pk=?", {sent.taskPk}).isNull());
}

// Relies on content object 1 being in the database before the copy is made. The copy must point at
// that object, so the total at the end is still 1.
TEST_F(TaskFactory, ADeliveredCopyKeepsItsSourcesObjectAndStartsItsClocks)
{
    KivsCreatedTask made;
    QString err;
    ASSERT_TRUE(factory().create(deliveredCopy(), nullptr, &made, &err)) << err.toStdString();
    const qint64 pk = made.filePks.at(0);
    EXPECT_EQ(col("task_file", pk, "content_object_id").toLongLong(), 1);
    EXPECT_EQ(col("task_file", pk, "first_downloadable_at").toLongLong(), kNow);
    EXPECT_EQ(col("task_file", pk, "expires_at").toLongLong(), kNow + 20 * 86400);
    // The recipient row has its own expiry, which has to agree with the one on the file.
    EXPECT_EQ(value("SELECT file_expires_at FROM task_recipient WHERE task_pk=?", {made.taskPk}).toLongLong(),
              kNow + 20 * 86400);
    EXPECT_EQ(value("SELECT COUNT(*) FROM content_object").toInt(), 1) << "a copy makes no object of its own";
}

// The step is called once per file, when the file's row exists but its references do not. It
// accepts index 0 and refuses index 1, so both outcomes are seen in one task.
TEST_F(TaskFactory, AFileStepRunsBeforeTheLedgerAndItsRefusalStopsTheTask)
{
    KivsNewTask t = send();
    QList<qint64> stepped;
    // Starts at -1 so that a step that never ran cannot be mistaken for one that found 0
    // references. Each call overwrites it, so the final value belongs to the refused file.
    int registeredAtStep = -1;
    const auto step = [&](int index, qint64, qint64 filePk, QString *err) {
        stepped << filePk;
        registeredAtStep = value("SELECT COUNT(*) FROM content_reference WHERE file_pk=?", {filePk}).toInt();
        if (index == 1) {
            *err = QStringLiteral("caller_step_refused");
            return false;
        }
        return true;
    };
    KivsCreatedTask made;
    QString err;
    EXPECT_FALSE(factory().create(t, step, &made, &err));
    // The caller's text must come back unchanged, with no insert code put in front of it.
    EXPECT_EQ(err, QStringLiteral("caller_step_refused"));
    // `made` is filled in even though the creation fails, and it includes the file that was
    // refused.
    EXPECT_EQ(stepped, made.filePks);
    EXPECT_EQ(registeredAtStep, 0) << "the step ran after the file entered the ledger";
    EXPECT_EQ(value("SELECT COUNT(*) FROM content_reference WHERE file_pk=?", {made.filePks.at(1)}).toInt(), 0);
}

// Each case spoils one field of an otherwise good send, so the code that comes back shows which of
// the three inserts refused it.
TEST_F(TaskFactory, AFailedInsertAnswersWithTheCallersCode)
{
    struct Case {
        const char *name;
        std::function<void(KivsNewTask &)> breakIt;
        const char *code;
    };
    const Case cases[] = {
        {"task", [](KivsNewTask &t) { t.retention.completed = 99; }, "case_task_insert_failed:"},
        {"recipient", [](KivsNewTask &t) { t.recipients.append(t.recipients.first()); },
         "case_recipient_insert_failed:"},
        {"file", [](KivsNewTask &t) { t.files[0].hashScheme = QStringLiteral("md5"); }, "case_file_insert_failed:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KivsNewTask t = send();
        // A separate id per case, so that a row left by an earlier failure cannot cause the next
        // one.
        t.taskId = QStringLiteral("TBROKEN_%1").arg(QLatin1String(c.name));
        c.breakIt(t);
        QString err;
        // Neither a step nor a place for the created keys is required; both may be null.
        EXPECT_FALSE(factory().create(t, nullptr, nullptr, &err));
        EXPECT_TRUE(err.startsWith(QLatin1String(c.code))) << err.toStdString();
    }
}

// One bit per chunk, lowest bit first, rounded up to whole bytes. Ten complete chunks fill the
// first byte (ff) and set bits 0 and 1 of the second (03); the six spare bits stay 0.
TEST(TaskFactoryBitmap, MarksExactlyTheChunksItCounts)
{
    struct Case {
        qint64 chunks;
        bool complete;
        QByteArray bytes;
    };
    // The lengths are given explicitly because a zero byte would otherwise end the literal, and
    // the bitmap of two zero bytes would come out empty.
    const Case cases[] = {
        {1, true, QByteArray("\x01", 1)},      {8, true, QByteArray("\xff", 1)},
        {10, true, QByteArray("\xff\x03", 2)}, {10, false, QByteArray("\x00\x00", 2)},
        {0, true, QByteArray("")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chunks);
        const QByteArray bitmap = kivsChunkBitmap(c.chunks, c.complete);
        EXPECT_EQ(bitmap, c.bytes);
        // Comparing byte arrays does not tell a null one from an empty one, so the case of 0
        // chunks needs this check: a null array would be bound as SQL NULL.
        EXPECT_FALSE(bitmap.isNull()) << "the column is NOT NULL";
    }
}

} // namespace
