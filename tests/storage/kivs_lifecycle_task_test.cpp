// Task-level transitions as tables of (from-state, event) -> (to-state or conflict).
#include "kivs_lifecycle_fixture.h"

#include <functional>

using namespace kivslifecycletest;

namespace {

using Op = std::function<bool(const KivsLifecycleService &, qint64 taskPk, QString *err)>;

// One table row. When conflict is set, the loop checks the error code and the unchanged rows and
// then moves on, so toStatus, toStage and eventType are read for success rows alone.
struct TaskCase {
    const char *name;
    QVariantMap task;        // initial task columns
    // The call is stored as a function taking the service and the task key, because the table is
    // built before either exists; the test loop supplies both for each row.
    Op op;
    const char *conflict;    // expected error code, nullptr for success
    const char *toStatus;    // expected task status after success
    const char *toStage;     // expected stage after success, nullptr when not checked
    const char *eventType;   // expected event after success, nullptr for none
};

// Each factory below returns a callable that forwards to one service method. Arguments a row has
// no need to vary are fixed here, so a row names just the event and what differs.
Op xferRequestOk() { return [](const KivsLifecycleService &s, qint64 t, QString *e) { return s.markXferRequestOk(t, e); }; }
Op xferAck() { return [](const KivsLifecycleService &s, qint64 t, QString *e) { return s.markXferAckFinished(t, e); }; }
Op receiveAck() { return [](const KivsLifecycleService &s, qint64 t, QString *e) { return s.markReceiveAckOk(t, e); }; }
// Fixed arguments are a next attempt at 5000, the reason peer_down and a limit of 3. The attempt
// is counted before it is compared with the limit: a stored count of 1 becomes 2 and the task
// waits in W, while a stored count of 2 becomes 3 and the task fails to E.
Op retrySchedule() { return [](const KivsLifecycleService &s, qint64 t, QString *e) { return s.markXferRetryScheduled(t, 5000, QStringLiteral("peer_down"), 3, e); }; }
Op retryClear() { return [](const KivsLifecycleService &s, qint64 t, QString *e) { return s.clearXferRetry(t, e); }; }
Op manualRetry() { return [](const KivsLifecycleService &s, qint64 t, QString *e) { return s.markTaskManualRetry(t, e); }; }
// The destination comes first because it is the argument that rows vary most. The lambda copies
// the pointers and not the text, so callers must pass string literals or other storage that
// outlives the table.
Op activate(const char *dst, const char *src = "node-a", const char *stage = "U", const char *fileStage = "E")
{
    // The first node argument stays node-a, and the route follows from source and destination.
    // From node-a to node-b the task goes to X/W to be transferred. With no destination, or node-a
    // itself, it finishes at once and takes the file stage, or keeps U when that stage text is
    // empty. A task that came from node-b already in stage X finishes there, even with node-c as
    // destination.
    return [=](const KivsLifecycleService &s, qint64 t, QString *e) {
        return s.activateApprovedSendTask(t, QStringLiteral("node-a"), QLatin1String(src), QLatin1String(dst),
                                          kivsParseTaskStage(QLatin1String(stage)),
                                          kivsParseTaskStage(QLatin1String(fileStage)), 1000, e);
    };
}
// The 1000 is the decision time; a later test reads it back from rejected_at.
Op reject() { return [](const KivsLifecycleService &s, qint64 t, QString *e) { return s.rejectSendTask(t, 1000, e); }; }
// Ending an approval and a user's cancel are separate service calls with their own conflict codes
// and events. Both leave an open task in C, so the event type in the table is what tells them
// apart.
Op cancelApproval() { return [](const KivsLifecycleService &s, qint64 t, QString *e) { return s.cancelSendTask(t, 1000, e); }; }
Op cancelOpen() { return [](const KivsLifecycleService &s, qint64 t, QString *e) { return s.cancelOpenTask(t, e); }; }
// The approval state comes first and the destination stands before the source, the reverse of the
// service call's order. Keep this in mind when adding rows, as all four parameters have the same
// type and a swap would compile.
Op allFinalized(const char *approval, const char *dst = "", const char *src = "node-a", const char *stage = "U")
{
    // The approval state picks the outcome. With approved the route decides: local ends in E/F,
    // node-b gives X/W, and a received task ends in X/F. With pending or awaiting_files the task
    // waits in U/W under different events, and rejected ends it in C. The file stage is fixed to
    // Encrypted, which is where the E of the local case comes from.
    return [=](const KivsLifecycleService &s, qint64 t, QString *e) {
        return s.markTaskAfterAllFilesFinalized(t, QStringLiteral("node-a"), QLatin1String(src), QLatin1String(dst),
                                                kivsParseTaskStage(QLatin1String(stage)), QLatin1String(approval),
                                                KivsTaskStage::Encrypted, e);
    };
}

// Builds the starting columns of a task. The map is taken by value, so a shared one such as
// kCancelled is not altered, and stage and status are written last, so they win over the same keys
// in extra.
QVariantMap st(const char *stage, const char *status, QVariantMap extra = {})
{
    extra[QStringLiteral("stage")] = QLatin1String(stage);
    extra[QStringLiteral("status")] = QLatin1String(status);
    return extra;
}

// Sets a cancellation time while the status stays open. Rows using it show that a guard looks at
// cancelled_at as well as at the status letter. It must stay above kTaskCases, which copies it
// during start-up in order of definition.
const QVariantMap kCancelled{{"cancelled_at", 50}};

// Rows do not depend on each other, since each gets a task of its own. Success does not imply a
// change: receive_ack on R keeps R and writes no event, while retry_schedule on F keeps F and
// still writes one. The row for all files finalized as rejected starts with a cancellation time
// and succeeds, whereas the approved row with the same time is refused.
const TaskCase kTaskCases[] = {
    // The transfer request is accepted only for a task waiting for its transfer.
    {"xfer_req_ok X/W", st("X", "W", {{"retry_count", 2}, {"error_code", "x"}, {"storage_wait_attempt", 3}}), xferRequestOk(), nullptr, "R", "X", "task.xfer_request_ok"},
    {"xfer_req_ok X/E", st("X", "E"), xferRequestOk(), "xfer_req_ok_state_conflict", nullptr, nullptr, nullptr},
    {"xfer_req_ok X/F", st("X", "F"), xferRequestOk(), "xfer_req_ok_state_conflict", nullptr, nullptr, nullptr},
    {"xfer_req_ok X/R", st("X", "R"), xferRequestOk(), "xfer_req_ok_state_conflict", nullptr, nullptr, nullptr},
    {"xfer_req_ok X/C", st("X", "C"), xferRequestOk(), "xfer_req_ok_state_conflict", nullptr, nullptr, nullptr},
    {"xfer_req_ok cancelled", st("X", "W", kCancelled), xferRequestOk(), "xfer_req_ok_state_conflict", nullptr, nullptr, nullptr},
    {"xfer_req_ok U/W", st("U", "W"), xferRequestOk(), "xfer_req_ok_state_conflict", nullptr, nullptr, nullptr},
    // The acknowledgement finishes a transfer and stamps its finish time.
    {"xfer_ack X/R", st("X", "R"), xferAck(), nullptr, "F", "X", "task.xfer_ack_finished"},
    {"xfer_ack X/W", st("X", "W"), xferAck(), nullptr, "F", "X", "task.xfer_ack_finished"},
    {"xfer_ack X/C", st("X", "C"), xferAck(), "xfer_ack_state_conflict", nullptr, nullptr, nullptr},
    {"xfer_ack cancelled", st("X", "R", kCancelled), xferAck(), "xfer_ack_state_conflict", nullptr, nullptr, nullptr},
    {"xfer_ack U/R", st("U", "R"), xferAck(), "xfer_ack_state_conflict", nullptr, nullptr, nullptr},
    // Receive acknowledgement: only F changes, anything else is a quiet success.
    {"receive_ack F", st("X", "F", {{"retry_count", 4}}), receiveAck(), nullptr, "F", "X", nullptr},
    {"receive_ack R", st("X", "R"), receiveAck(), nullptr, "R", "X", nullptr},
    // Retry scheduling counts towards the limit of 3.
    {"retry_schedule R count 1", st("X", "R", {{"retry_count", 1}}), retrySchedule(), nullptr, "W", "X", "task.xfer_retry_scheduled"},
    {"retry_schedule W count 2", st("X", "W", {{"retry_count", 2}}), retrySchedule(), nullptr, "E", "X", "task.xfer_retry_scheduled"},
    {"retry_schedule F", st("X", "F", {{"retry_count", 5}}), retrySchedule(), nullptr, "F", "X", "task.xfer_retry_scheduled"},
    {"retry_schedule E", st("X", "E"), retrySchedule(), "xfer_req_fail_state_conflict", nullptr, nullptr, nullptr},
    {"retry_schedule C", st("X", "C"), retrySchedule(), "xfer_req_fail_state_conflict", nullptr, nullptr, nullptr},
    // A pulled chunk revives only a waiting or running transfer.
    {"retry_clear W", st("X", "W", {{"error_code", "e"}, {"retry_count", 2}}), retryClear(), nullptr, "R", "X", "task.xfer_retry_cleared"},
    {"retry_clear R", st("X", "R"), retryClear(), nullptr, "R", "X", "task.xfer_retry_cleared"},
    {"retry_clear E", st("X", "E"), retryClear(), "xfer_retry_clear_state_conflict", nullptr, nullptr, nullptr},
    {"retry_clear F", st("X", "F"), retryClear(), "xfer_retry_clear_state_conflict", nullptr, nullptr, nullptr},
    {"retry_clear C", st("X", "C"), retryClear(), "xfer_retry_clear_state_conflict", nullptr, nullptr, nullptr},
    {"retry_clear cancelled", st("X", "W", kCancelled), retryClear(), "xfer_retry_clear_state_conflict", nullptr, nullptr, nullptr},
    // Manual retry starts from a failed task only.
    {"manual_retry E", st("X", "E", {{"retry_count", 3}, {"error_code", "e"}}), manualRetry(), nullptr, "W", "X", "task.manual_retry"},
    {"manual_retry W", st("X", "W"), manualRetry(), "task_retry_state_conflict", nullptr, nullptr, nullptr},
    {"manual_retry F", st("X", "F"), manualRetry(), "task_retry_state_conflict", nullptr, nullptr, nullptr},
    // Activation releases a waiting task once.
    {"activate local", st("U", "W"), activate(""), nullptr, "F", "E", "task.approval_activated"},
    {"activate same node, empty file stage", st("U", "W"), activate("node-a", "node-a", "U", ""), nullptr, "F", "U", "task.approval_activated"},
    {"activate remote destination", st("U", "W", {{"xfer_req_at", 9}}), activate("node-b"), nullptr, "W", "X", "task.approval_activated"},
    {"activate received task", st("X", "W"), activate("node-c", "node-b", "X"), nullptr, "F", "X", "task.approval_activated"},
    {"activate again", st("X", "W", {{"activated_at", 500}}), activate("node-b"), "send_task_activate_state_conflict", nullptr, nullptr, nullptr},
    {"activate running transfer", st("X", "R"), activate("node-b"), "send_task_activate_state_conflict", nullptr, nullptr, nullptr},
    {"activate finished", st("U", "F"), activate(""), "send_task_activate_state_conflict", nullptr, nullptr, nullptr},
    {"activate cancelled", st("U", "W", kCancelled), activate(""), "send_task_activate_state_conflict", nullptr, nullptr, nullptr},
    {"activate C", st("U", "C"), activate(""), "send_task_activate_state_conflict", nullptr, nullptr, nullptr},
    // Approval rejection and cancellation end an open task.
    {"reject W", st("U", "W"), reject(), nullptr, "C", "U", "task.approval_rejected"},
    {"reject R", st("U", "R"), reject(), nullptr, "C", "U", "task.approval_rejected"},
    {"reject C", st("U", "C"), reject(), "send_task_reject_state_conflict", nullptr, nullptr, nullptr},
    {"reject F", st("U", "F"), reject(), "send_task_reject_state_conflict", nullptr, nullptr, nullptr},
    {"cancel approval E", st("U", "E"), cancelApproval(), nullptr, "C", "U", "task.approval_canceled"},
    {"cancel approval C", st("U", "C"), cancelApproval(), "send_task_cancel_state_conflict", nullptr, nullptr, nullptr},
    // User cancellation.
    {"cancel W", st("U", "W"), cancelOpen(), nullptr, "C", "U", "task.cancelled"},
    {"cancel R", st("U", "R"), cancelOpen(), nullptr, "C", "U", "task.cancelled"},
    {"cancel E", st("U", "E"), cancelOpen(), nullptr, "C", "U", "task.cancelled"},
    {"cancel F", st("U", "F"), cancelOpen(), "task_cancel_state_conflict", nullptr, nullptr, nullptr},
    {"cancel C", st("U", "C"), cancelOpen(), "task_cancel_state_conflict", nullptr, nullptr, nullptr},
    // The task's move once its last file is finished.
    {"all finalized approved local", st("U", "R"), allFinalized("approved"), nullptr, "F", "E", "task.finished"},
    {"all finalized approved remote", st("U", "R", {{"xfer_req_at", 9}}), allFinalized("approved", "node-b"), nullptr, "W", "X", "task.xfer_ready"},
    {"all finalized received", st("X", "R"), allFinalized("approved", "node-c", "node-b", "X"), nullptr, "F", "X", "task.xfer_ready"},
    {"all finalized pending", st("U", "R"), allFinalized("pending"), nullptr, "W", "U", "task.awaiting_approval"},
    {"all finalized awaiting files", st("U", "W"), allFinalized("awaiting_files"), nullptr, "W", "U", "task.awaiting_approval_submission"},
    {"all finalized rejected", st("U", "R", kCancelled), allFinalized("rejected"), nullptr, "C", "U", "task.approval_rejected"},
    {"all finalized rejected on C", st("U", "C"), allFinalized("rejected"), "finalize_task_state_conflict", nullptr, nullptr, nullptr},
    {"all finalized on F", st("U", "F"), allFinalized("approved"), "finalize_task_state_conflict", nullptr, nullptr, nullptr},
    {"all finalized on E", st("U", "E"), allFinalized("approved"), "finalize_task_state_conflict", nullptr, nullptr, nullptr},
    {"all finalized cancelled", st("U", "R", kCancelled), allFinalized("approved"), "finalize_task_state_conflict", nullptr, nullptr, nullptr},
};

// Adds nothing to the fixture; it gives these tests a suite name of their own, since TEST_F takes
// the suite name from the class.
class TaskTransitions : public LifecycleDb {};

} // namespace

// Runs the whole table within one test, so tasks of earlier rows are still there when a later row
// runs. Checks therefore go by the new task's key or compare with a snapshot taken in the same
// round.
TEST_F(TaskTransitions, FromStateAndEventGiveToStateOrConflict)
{
    for (const TaskCase &c : kTaskCases) {
        SCOPED_TRACE(c.name);
        const qint64 task = addTask(c.task);
        addFile(task, {{"status", "R"}});
        // Taken after the task and its file are added, since otherwise those inserts would
        // themselves count as a change in the refused case.
        const QString before = snapshotAll();
        // A non-empty start value reveals a method that clears or writes the error on success,
        // which an empty string would hide. It is set anew for each row, so no earlier error can
        // carry over.
        const QString sentinel = QStringLiteral("untouched");
        QString err = sentinel;
        const bool ok = c.op(service(), task, &err);
        if (c.conflict) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err.toStdString(), c.conflict);
            // Passing 500 and expecting 409 means the code itself has to be recognised as a
            // conflict. A new conflict code that the mapping does not know would fail here.
            EXPECT_EQ(kivsLifecycleHttpStatus(err, 500), 409);
            EXPECT_EQ(snapshotAll().toStdString(), before.toStdString()) << "a refused transition changed rows";
            // Skipping the rest is required and not just shorter: toStatus is nullptr in a
            // conflict row, and comparing a std::string with a null pointer is undefined.
            continue;
        }
        EXPECT_TRUE(ok) << err.toStdString();
        EXPECT_EQ(err, sentinel) << "success must leave the error untouched";
        EXPECT_EQ(col("task", task, "status").toString().toStdString(), c.toStatus);
        if (c.toStage) {
            EXPECT_EQ(col("task", task, "stage").toString().toStdString(), c.toStage);
        }
        const QStringList events = eventTypes(task);
        if (c.eventType) {
            // Comparing with a list of one demands exactly one event, so a transition that writes
            // its event twice fails as well.
            EXPECT_EQ(events, QStringList{QLatin1String(c.eventType)});
        } else {
            EXPECT_TRUE(events.isEmpty());
        }
    }
}

// The task event records the state a move left: a status letter, or stage and status where the
// move sets both.
TEST_F(TaskTransitions, EventsRecordTheStateMovedTo)
{
    using FileStep = std::function<bool(const KivsLifecycleService &, qint64 taskPk, qint64 filePk, QString *err)>;
    // Steps get both the task key and the file key because some events start from a file. The
    // starting encryption is told the file alone, yet its event is looked up under the task.
    const struct {
        const char *name;
        QVariantMap task;
        FileStep op;
        const char *fromState; // nullptr: NULL
        const char *toState;
    } cases[] = {
        {"transfer request accepted", st("X", "W"),
         [](const KivsLifecycleService &s, qint64 t, qint64, QString *e) { return s.markXferRequestOk(t, e); }, nullptr,
         "R"},
        {"manual retry", st("X", "E"),
         [](const KivsLifecycleService &s, qint64 t, qint64, QString *e) { return s.markTaskManualRetry(t, e); }, "E",
         "W"},
        {"handed to the transfer", st("U", "R"),
         [](const KivsLifecycleService &s, qint64 t, qint64, QString *e) {
             // Builds the table's callable and runs it at once. Destination node-b differs from
             // node-a, so this takes the transfer route and the event names stage and status; the
             // local case below records just F.
             return allFinalized("approved", "node-b")(s, t, e);
         },
         nullptr, "X/W"},
        {"finished locally", st("U", "R"),
         [](const KivsLifecycleService &s, qint64 t, qint64, QString *e) { return allFinalized("approved")(s, t, e); },
         nullptr, "F"},
        {"encryption started", st("U", "R"),
         [](const KivsLifecycleService &s, qint64, qint64 f, QString *e) { return s.markFileCryptoStarted(f, e); },
         nullptr, "E/R"},
        {"file failed", st("U", "R"),
         [](const KivsLifecycleService &s, qint64 t, qint64 f, QString *e) {
             // The reason names the file's failure, but the recorded state is the task's own E.
             return s.markFileAndTaskError(t, f, QStringLiteral("hash_mismatch"), e);
         },
         nullptr, "E"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 task = addTask(c.task);
        const qint64 file = addFile(task, {{"status", "R"}});
        QString err;
        // A failed assertion leaves the whole test, so later rows do not run. The event queries
        // below would have nothing to read if the step had been refused.
        ASSERT_TRUE(c.op(service(), task, file, &err)) << err.toStdString();
        // The query has no ordering or type filter. It relies on the task being new in this round
        // and on the step writing a single event.
        const QVariant from = value(QStringLiteral("SELECT from_state FROM task_event WHERE task_pk=?"), {task});
        // A NULL column and a nullptr in the table both become an empty string, so one comparison
        // covers both kinds of row.
        EXPECT_EQ(from.isNull() ? QString() : from.toString(), c.fromState ? QLatin1String(c.fromState) : QString());
        EXPECT_EQ(value(QStringLiteral("SELECT to_state FROM task_event WHERE task_pk=?"), {task}).toString(),
                  QLatin1String(c.toState));
    }
}

// Follows one task from waiting through acceptance to a repeated acknowledgement, checking the
// columns that the transition table leaves out.
TEST_F(TaskTransitions, ColumnsWrittenAlongTheTransfer)
{
    // Each column that acceptance has to reset starts with a value other than its reset state; a
    // column left alone would otherwise look the same as one that was cleared.
    const qint64 task = addTask(st("X", "W", {{"retry_count", 2}, {"next_retry_at", 99}, {"error_code", "x"},
                                                {"storage_block_code", "full"}, {"storage_wait_attempt", 3}}));
    QString err;
    ASSERT_TRUE(service().markXferRequestOk(task, &err)) << err.toStdString();
    EXPECT_EQ(col("task", task, "retry_count").toInt(), 0);
    EXPECT_TRUE(col("task", task, "next_retry_at").isNull());
    EXPECT_TRUE(col("task", task, "error_code").isNull());
    EXPECT_TRUE(col("task", task, "storage_block_code").isNull());
    EXPECT_EQ(col("task", task, "storage_wait_attempt").toInt(), 0);
    // The call takes no time argument, so the exact stamp cannot be known here and the test asks
    // just for a positive one.
    EXPECT_GT(col("task", task, "xfer_req_at").toLongLong(), 0);

    ASSERT_TRUE(service().markXferAckFinished(task, &err)) << err.toStdString();
    const qint64 finished = col("task", task, "finished_at").toLongLong();
    EXPECT_GT(finished, 0);
    // Two acknowledgements in quick succession could get the same clock value, which would hide an
    // overwrite. Replacing the stamp with 5 makes any rewrite visible. The second call starts from
    // F and must still succeed.
    exec(QStringLiteral("UPDATE task SET finished_at=5 WHERE id=?"), {task});
    ASSERT_TRUE(service().markXferAckFinished(task, &err)) << err.toStdString();
    EXPECT_EQ(col("task", task, "finished_at").toLongLong(), 5) << "a repeated acknowledgement keeps the first finish time";
}

TEST_F(TaskTransitions, RetryScheduleCutsStoredErrorButKeepsEventReason)
{
    const qint64 task = addTask(st("X", "R"));
    // At 300 characters the code is well over the 128 that the task column keeps, while the event
    // must hold all 300. The full reason can thus be read from the event alone.
    const QString longCode(300, QLatin1Char('x'));
    QString err;
    ASSERT_TRUE(service().markXferRetryScheduled(task, 777, longCode, 3, &err)) << err.toStdString();
    EXPECT_EQ(col("task", task, "error_code").toString().size(), 128);
    EXPECT_EQ(col("task", task, "next_retry_at").toLongLong(), 777);
    EXPECT_EQ(col("task", task, "retry_count").toInt(), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT reason_code FROM task_event WHERE task_pk=?"), {task}).toString(), longCode);
    // The event names the wait as retry_wait and not by the task's status letter. The wait applies
    // because this first attempt gives a count of 1, below the limit of 3.
    EXPECT_EQ(value(QStringLiteral("SELECT to_state FROM task_event WHERE task_pk=?"), {task}).toString(), "retry_wait");
}

// A transfer that fails by its attempts takes its unfinished files with it, so the expiry of
// failed uploads reaches what they hold; a retry takes them up again.
TEST_F(TaskTransitions, ATransferFailedByItsAttemptsFailsItsUnfinishedFiles)
{
    // Two attempts are already counted, so the next failure is the third and reaches the limit
    // passed below.
    const qint64 task = addTask(st("X", "R", {{"retry_count", 2}}));
    // The three files cover the cases the failure and the retry must tell apart: 1 of 3 chunks
    // present, all 3 present but not finished, and already finished.
    const qint64 pulling = addFile(task, {{"status", "W"}, {"chunk_cnt", 3}, {"chunk_fin_cnt", 1}});
    const qint64 complete = addFile(task, {{"status", "R"}, {"chunk_cnt", 3}, {"chunk_fin_cnt", 3}});
    const qint64 done = addFile(task, {{"status", "F"}});
    // The contrast case: with no attempts counted, the same call leaves this task waiting, and its
    // file must not be failed along with it.
    const qint64 waiting = addTask(st("X", "R"));
    const qint64 stillPulling = addFile(waiting, {{"status", "W"}});
    QString err;
    ASSERT_TRUE(service().markXferRetryScheduled(waiting, 777, QStringLiteral("chunk_pull_http_403"), 3, &err));
    EXPECT_EQ(col("task_file", stillPulling, "status").toString(), "W") << "a task between attempts keeps its files";

    ASSERT_TRUE(service().markXferRetryScheduled(task, 777, QStringLiteral("chunk_pull_http_403"), 3, &err))
        << err.toStdString();
    EXPECT_EQ(col("task", task, "status").toString(), "E");
    // Reads the statuses in the order pulling, complete, done. Both unfinished files fail and the
    // finished one keeps F.
    EXPECT_EQ(col("task_file", pulling, "status").toString() + col("task_file", complete, "status").toString()
                  + col("task_file", done, "status").toString(),
              "EEF");
    // The file takes over the reason of the transfer, so the cause can be read from the file row
    // too.
    EXPECT_EQ(col("task_file", pulling, "error_code").toString(), "chunk_pull_http_403");

    ASSERT_TRUE(service().markTaskManualRetry(task, &err)) << err.toStdString();
    // The retry sorts failed files by their chunks: 1 of 3 goes back to W to get the rest, and 3
    // of 3 goes to R because nothing is left to fetch.
    EXPECT_EQ(col("task_file", pulling, "status").toString() + col("task_file", complete, "status").toString(), "WR");
}

// A retry takes a file that failed on its declared whole-file digest again from its first chunk:
// hashing the same chunks would fail it the same way, and no chunk can be told from another. Its
// chunk artifact gives back the bytes it booked. Every other failed file keeps its chunks.
TEST_F(TaskTransitions, ARetryReopensAFileWhoseBytesMissedTheirDigest)
{
    const qint64 task = addTask(st("U", "E", {{"error_code", "hash_mismatch"}}));
    // One byte with its four low bits set, in line with the 4 finished chunks expected for files
    // that keep theirs. The explicit length makes the array exactly one byte.
    const QByteArray full("\x0f", 1);
    const struct {
        const char *name;
        const char *scheme;
        const char *error;
        const char *after; // status|chunk_fin_cnt|bitmap in hex
    } cases[] = {
        {"whole-file digest missed", "whole-sha256-v0", "hash_mismatch", "W|0|00"},
        {"chunk digests verified one by one", "chunk-merkle-v1", "hash_mismatch", "R|4|0f"},
        {"another failure", "whole-sha256-v0", "finalize_merge_failed", "R|4|0f"},
    };
    QList<qint64> files;
    for (const auto &c : cases) {
        // All three files belong to one task, so a single retry has to decide for each file by its
        // own scheme and error together. Rows one and two share the error, rows one and three
        // share the scheme, and just the first has the pair that reopens a file.
        const qint64 file = addFile(task, {{"status", "E"}, {"error_code", c.error}, {"hash_scheme", c.scheme},
                                           {"size", 4000}, {"chunk_bitmap", full}});
        // Each file gets its own chunk artifact with 4000 booked bytes, which lets the test see
        // whose booking is given back. The file key in the artifact id keeps the ids distinct.
        insert(QStringLiteral("content_artifact"),
               {{"artifact_id", QStringLiteral("CA-%1").arg(file)}, {"content_object_id", file}, {"file_pk", file},
                {"corp_id", col("task", task, "corp_id")}, {"tenant_id", col("task", task, "tenant_id")},
                {"artifact_type", "chunk"},
                {"state", "staging"},
                {"manifest_state", "committed"}, {"physical_size", 4000}, {"created_at", 1}, {"updated_at", 1}});
        files << file;
    }
    QString err;
    ASSERT_TRUE(service().markTaskManualRetry(task, &err)) << err.toStdString();
    for (qsizetype i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Joins three columns so that one comparison covers them. SQLite's hex gives capital
        // letters, hence the lower. For the reopened file 00 means the bitmap is zeroed at its old
        // length of one byte, not emptied.
        EXPECT_EQ(value("SELECT status || '|' || chunk_fin_cnt || '|' || lower(hex(chunk_bitmap)) FROM task_file "
                        "WHERE id=?",
                        {files.at(i)})
                      .toString(),
                  QLatin1String(cases[i].after));
        // Index 0 is the row with the missed whole-file digest, the one whose booking drops to 0.
        // This ties the check to the order of the cases, so a new row must not be put in front.
        EXPECT_EQ(value("SELECT physical_size FROM content_artifact WHERE file_pk=?", {files.at(i)}).toLongLong(),
                  i == 0 ? 0 : 4000);
    }
}

// A retry files an approval whose filing failed afresh, with a waiting time of its own; a filed
// approval keeps its own.
TEST_F(TaskTransitions, ARetryGivesAnUnfiledApprovalAFreshWait)
{
    // The two tasks differ in approval status and in having a request id. Both start with a
    // deadline, so clearing one and keeping the other are both visible.
    const qint64 unfiled = addTask(st("U", "E", {{"approval_status", "awaiting_files"}, {"approval_expires_at", 123}}));
    const qint64 filed = addTask(st("U", "E", {{"approval_status", "pending"}, {"approval_request_id", "AR-1"},
                                               {"approval_expires_at", 456}}));
    QString err;
    ASSERT_TRUE(service().markTaskManualRetry(unfiled, &err)) << err.toStdString();
    ASSERT_TRUE(service().markTaskManualRetry(filed, &err)) << err.toStdString();
    EXPECT_TRUE(col("task", unfiled, "approval_expires_at").isNull());
    EXPECT_EQ(col("task", filed, "approval_expires_at").toLongLong(), 456);
}

TEST_F(TaskTransitions, ActivationKeepsFirstTimesAndApprovalEndsCancelFiles)
{
    // A finish time is set beforehand although the task still waits. Local activation finishes the
    // task and would stamp the time, so the 3 has to survive while activated_at takes the new
    // 1000.
    const qint64 task = addTask(st("U", "W", {{"finished_at", 3}}));
    QString err;
    ASSERT_TRUE(service().activateApprovedSendTask(task, "node-a", "node-a", "", KivsTaskStage::Upload,
                                                   KivsTaskStage::Encrypted, 1000, &err));
    EXPECT_EQ(col("task", task, "activated_at").toLongLong(), 1000);
    EXPECT_EQ(col("task", task, "finished_at").toLongLong(), 3);

    // Rejection cancels every unfinished file first and keeps an earlier cancellation time.
    const qint64 rejected = addTask(st("U", "W", {{"cancelled_at", 20}}));
    const qint64 f1 = addFile(rejected, {{"status", "W"}});
    const qint64 f2 = addFile(rejected, {{"status", "F"}});
    ASSERT_TRUE(service().rejectSendTask(rejected, 1000, &err)) << err.toStdString();
    EXPECT_EQ(col("task_file", f1, "status").toString(), "C");
    // The file that was already finished ends in C as well. A user's cancel, checked at the end of
    // this test, leaves such a file in F.
    EXPECT_EQ(col("task_file", f2, "status").toString(), "C");
    // The earlier 20 stays while rejected_at gets 1000, so the two times are written by different
    // rules. The rejection also goes through although cancelled_at was set, a state in which
    // activation is refused.
    EXPECT_EQ(col("task", rejected, "cancelled_at").toLongLong(), 20);
    EXPECT_EQ(col("task", rejected, "rejected_at").toLongLong(), 1000);
    EXPECT_EQ(col("task", rejected, "approval_status").toString(), "rejected");

    const qint64 canceled = addTask(st("U", "R"));
    ASSERT_TRUE(service().cancelSendTask(canceled, 1000, &err)) << err.toStdString();
    // An approval that was withdrawn must not look rejected: rejected_at stays NULL and the
    // approval status is the only mark of how it ended.
    EXPECT_TRUE(col("task", canceled, "rejected_at").isNull());
    EXPECT_EQ(col("task", canceled, "approval_status").toString(), "canceled");

    // A user cancel leaves finished files finished.
    const qint64 open = addTask(st("U", "R"));
    const qint64 done = addFile(open, {{"status", "F"}});
    const qint64 todo = addFile(open, {{"status", "R"}});
    ASSERT_TRUE(service().cancelOpenTask(open, &err)) << err.toStdString();
    EXPECT_EQ(col("task_file", done, "status").toString(), "F");
    EXPECT_EQ(col("task_file", todo, "status").toString(), "C");
    EXPECT_TRUE(value(QStringLiteral("SELECT from_state FROM task_event WHERE task_pk=?"), {open}).isNull());
}

TEST_F(TaskTransitions, ManualRetryTakesOverPendingReservation)
{
    // One reservation id can span several rows, one for each volume role. The helper varies the
    // role and the owner and keeps the rest equal, with an expiry of 100 that the takeover has to
    // replace.
    const auto reservationRow = [&](const char *rid, const char *ownerType, const char *ownerKey, const char *role) {
        return insert(QStringLiteral("storage_reservation"),
                      {{"reservation_id", rid}, {"tenant_id", 7}, {"owner_type", ownerType}, {"owner_key", ownerKey},
                       {"idempotency_key", rid}, {"volume_key", "vol"}, {"volume_role", role}, {"state", "active"},
                       {"reserved_bytes", 10}, {"expires_at", 100}});
    };
    const qint64 task = addTask(st("U", "E", {{"storage_reservation_id", "SRVOLD"}}));
    // The files show how a retry picks the status: 10 of 10 chunks goes to R, 4 of 10 to W. With 0
    // of 0 the counts are equal too, yet the file goes to W, so equal counts alone do not make a
    // file complete.
    const qint64 complete = addFile(task, {{"status", "E"}, {"chunk_cnt", 10}, {"chunk_fin_cnt", 10}, {"finalize_started_at", 5}});
    const qint64 partial = addFile(task, {{"status", "E"}, {"chunk_cnt", 10}, {"chunk_fin_cnt", 4}});
    const qint64 empty = addFile(task, {{"status", "E"}, {"chunk_cnt", 0}, {"chunk_fin_cnt", 0}});
    // Two rows share the id SRVNEW, so a takeover that moved just one of them would be caught by
    // the loop over r1 and r2 below.
    const qint64 r1 = reservationRow("SRVNEW", "retry_pending", "key-1", "data");
    const qint64 r2 = reservationRow("SRVNEW", "retry_pending", "key-1", "database");

    struct Refused {
        const char *name;
        QString expected, reservation, ownerKey;
        qint64 expires;
        const char *code;
    };
    // Each row spoils one argument. The first two are turned down as invalid input, the third
    // finds no pending rows under key-2, and in the fourth the reservation fits but the task holds
    // SRVOLD and not SRVOTHER, so the conflict is the task's.
    const Refused refused[] = {
        {"empty owner key", "", "SRVNEW", "", 900, "task_retry_pending_reservation_invalid"},
        {"no expiry", "", "SRVNEW", "key-1", 0, "task_retry_pending_reservation_invalid"},
        {"other owner key", "", "SRVNEW", "key-2", 900, "task_retry_reservation_state_conflict"},
        {"expected reservation differs", "SRVOTHER", "SRVNEW", "key-1", 900, "task_retry_state_conflict"},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        const QString before = snapshotAll();
        QString err;
        EXPECT_FALSE(service().markTaskManualRetry(task, r.expected, r.reservation, r.ownerKey, r.expires, &err));
        EXPECT_EQ(err.toStdString(), r.code);
        // Matters most for the last row, where the reservation itself could be taken over: a
        // refusal by the task must leave its rows as they were.
        EXPECT_EQ(snapshotAll(), before);
    }

    QString err;
    // Uses the same reservation as the refused calls, so it can succeed only if they left the rows
    // pending under key-1. The expected id SRVOLD matches what the task holds.
    ASSERT_TRUE(service().markTaskManualRetry(task, "SRVOLD", "SRVNEW", "key-1", 900, &err)) << err.toStdString();
    // The new owner key is the task's text id and not the numeric row key that the service call is
    // given.
    const QString taskId = col("task", task, "task_id").toString();
    for (qint64 r : {r1, r2}) {
        EXPECT_EQ(col("storage_reservation", r, "owner_type").toString(), "task");
        EXPECT_EQ(col("storage_reservation", r, "owner_key").toString(), taskId);
        EXPECT_EQ(col("storage_reservation", r, "expires_at").toLongLong(), 900);
    }
    EXPECT_EQ(col("task", task, "storage_reservation_id").toString(), "SRVNEW");
    EXPECT_EQ(col("task", task, "status").toString(), "W");
    EXPECT_EQ(col("task_file", complete, "status").toString(), "R");
    // The mark of the failed finalizing attempt has to go together with the move to R, as the file
    // is about to be finalized anew.
    EXPECT_TRUE(col("task_file", complete, "finalize_started_at").isNull());
    EXPECT_EQ(col("task_file", partial, "status").toString(), "W");
    EXPECT_EQ(col("task_file", empty, "status").toString(), "W");
}

TEST_F(TaskTransitions, ManualRetryRefusesReservationPartlyOwnedAndRollsBackOnTaskConflict)
{
    // Status W makes this task ineligible for a manual retry, so with a good reservation the
    // refusal has to come from the task. The second task is in E and would qualify, so there the
    // reservation must be the cause.
    const qint64 waiting = addTask(st("U", "W"));
    const qint64 failed = addTask(st("U", "E"));
    insert(QStringLiteral("storage_reservation"), {{"reservation_id", "SRVA"}, {"owner_type", "retry_pending"}, {"owner_key", "k"},
                                                   {"idempotency_key", "a1"}, {"volume_role", "data"}, {"state", "active"}});
    // The second row of SRVA already belongs to another task. One pending row is not enough: the
    // takeover is refused unless the whole reservation is pending under the given key.
    insert(QStringLiteral("storage_reservation"), {{"reservation_id", "SRVA"}, {"owner_type", "task"}, {"owner_key", "other"},
                                                   {"idempotency_key", "a2"}, {"volume_role", "database"}, {"state", "active"}});
    insert(QStringLiteral("storage_reservation"), {{"reservation_id", "SRVB"}, {"owner_type", "retry_pending"}, {"owner_key", "k"},
                                                   {"idempotency_key", "b1"}, {"volume_role", "data"}, {"state", "active"}});
    // One snapshot serves both refusals. It is taken after all inserts and compared at the end, so
    // a change left by either call would show.
    const QString before = snapshotAll();
    QString err;
    EXPECT_FALSE(service().markTaskManualRetry(failed, "", "SRVA", "k", 900, &err));
    EXPECT_EQ(err, "task_retry_reservation_state_conflict");
    // The takeover ran, then the task guard refused: the takeover is undone with it.
    EXPECT_FALSE(service().markTaskManualRetry(waiting, "", "SRVB", "k", 900, &err));
    EXPECT_EQ(err, "task_retry_state_conflict");
    EXPECT_EQ(snapshotAll(), before);
}
