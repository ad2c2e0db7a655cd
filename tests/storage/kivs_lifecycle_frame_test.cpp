// The shared frame: nesting in the caller's transaction, failure inside the savepoint, the
// locked-database retry, the HTTP status of error codes, and races between connections.
#include "kivs_lifecycle_fixture.h"

#include <QThread>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

using namespace kivslifecycletest;

namespace {

class LifecycleFrame : public LifecycleDb {};

} // namespace

TEST(LifecycleHttpStatus, ConflictIs409AndEverythingElseTheFallback)
{
    // The upper-case entry expects the fallback, which pins the match as case-sensitive. The entry
    // with driver text after the colon shows that a failed statement is not taken for a conflict.
    const struct {
        const char *code;
        int status;
    } cases[] = {
        {"task_cancel_state_conflict", 409},
        {"mark_chunk_task_state_conflict", 409},
        {"task_cancel_update_failed:disk I/O error", 500},
        {"task_event_missing_task", 500},
        {"TASK_STATE_CONFLICT", 500},
        {"", 500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(kivsLifecycleHttpStatus(QLatin1String(c.code), 500), c.status);
        const QString code = QLatin1String(c.code);
        // Starting from 0, a value that neither outcome uses, reveals a call that leaves the
        // status unwritten.
        int status = 0;
        kivsSetLifecycleHttpStatus(&code, &status, 500);
        EXPECT_EQ(status, c.status);
    }
    // A null error pointer counts as no conflict, so the starting 1 must be replaced by the
    // fallback 500.
    int status = 1;
    kivsSetLifecycleHttpStatus(nullptr, &status, 500);
    EXPECT_EQ(status, 500);
    kivsSetLifecycleHttpStatus(nullptr, nullptr, 500); // no status pointer: nothing to do
}

TEST(LifecycleRetry, RepeatsOnlyWhileLockedOrBusy)
{
    // The lock texts differ in letter case and wording, and all must lead to another attempt.
    // Other errors, a state conflict among them, end after the first call. A lock that never
    // clears ends after six calls in total, not six repeats.
    const struct {
        const char *name;
        const char *error;
        int succeedOnAttempt; // 0: never
        bool result;
        int attempts;
    } cases[] = {
        {"locked then success", "x_update_failed:Database Is LOCKED", 3, true, 3},
        {"table locked then success", "x:database table is locked", 2, true, 2},
        {"busy then success", "x:SQLITE_BUSY", 2, true, 2},
        {"other error", "x_update_failed:disk I/O error", 0, false, 1},
        {"conflict", "x_state_conflict", 0, false, 1},
        {"locked six times", "x:database is locked", 0, false, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int attempts = 0;
        // The marker shows whether the caller's error is written: success must leave it alone even
        // when earlier attempts failed.
        QString err = QStringLiteral("untouched");
        const bool ok = runLifecycleLockedDbWriteWithRetry(
            [&](QString *e) {
                ++attempts;
                EXPECT_TRUE(e->isEmpty()) << "each attempt starts with a clear error";
                // With succeedOnAttempt 0 the first operand is false, so the callback fails every
                // time. With 3 it fails twice and then succeeds.
                if (c.succeedOnAttempt && attempts == c.succeedOnAttempt)
                    return true;
                *e = QStringLiteral("%1 #%2").arg(QLatin1String(c.error)).arg(attempts);
                return false;
            },
            &err);
        EXPECT_EQ(ok, c.result);
        EXPECT_EQ(attempts, c.attempts);
        if (ok) {
            EXPECT_EQ(err, "untouched");
        } else {
            // The attempt number is part of the text, so after six locked attempts the error must
            // end in "#6". An error kept from the first attempt would end in "#1" and fail here.
            EXPECT_EQ(err, QStringLiteral("%1 #%2").arg(QLatin1String(c.error)).arg(c.attempts)) << "the last error is reported";
        }
    }
}

TEST_F(LifecycleFrame, FailureInsideCallerTransactionLeavesItUsable)
{
    // The task names the reservation by its id, which links it to the row inserted below and makes
    // the failing transition reach the trigger.
    const qint64 task = addTask({{"status", "R"}, {"storage_reservation_id", "SRV1"}});
    const qint64 f = addFile(task, {{"status", "R"}});
    insert(QStringLiteral("storage_reservation"), {{"reservation_id", "SRV1"}, {"state", "active"}, {"reserved_bytes", 5}});
    // The reservation release is the last statement of the transition: make it fail after the
    // file, the task and the event were already written inside the savepoint.
    exec(QStringLiteral("CREATE TRIGGER refuse_release BEFORE UPDATE ON storage_reservation"
                        " BEGIN SELECT RAISE(ABORT, 'release refused'); END"));
    // Taken after the trigger and all seed rows exist, so any difference later comes from the
    // transition.
    const QString before = snapshotAll();

    // The service shares this connection, so its work nests in this transaction and must undo
    // itself without ending it.
    exec(QStringLiteral("BEGIN IMMEDIATE"));
    exec(QStringLiteral("INSERT INTO caller_marker(note) VALUES('before')"));
    QString err;
    EXPECT_FALSE(service().markFileAndTaskError(task, f, QStringLiteral("boom"), &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("task_reservation_release_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String("release refused"))) << err.toStdString();
    EXPECT_EQ(kivsLifecycleHttpStatus(err, 500), 500);
    // This reads on the same connection before the commit, so it sees uncommitted rows too.
    // Equality shows that the savepoint was rolled back, not just that nothing was committed.
    EXPECT_EQ(snapshotAll(), before) << "nothing of the failed transition may remain";

    // The caller's transaction is still open and usable: it writes on and commits.
    exec(QStringLiteral("INSERT INTO caller_marker(note) VALUES('after')"));
    // The trigger is still in place, so cancelling has to get through without a successful update
    // of a storage_reservation row.
    ASSERT_TRUE(service().cancelOpenTask(task, &err)) << err.toStdString();
    exec(QStringLiteral("COMMIT"));
    // Both markers count: the one written before the failure was not lost, and the one after it
    // was accepted.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM caller_marker")).toInt(), 2);
    EXPECT_EQ(col("task", task, "status").toString(), "C");
    // The list holds the cancellation alone, because the event of the failed transition went with
    // its savepoint.
    EXPECT_EQ(eventTypes(task), QStringList{"task.cancelled"});
}

TEST_F(LifecycleFrame, ConflictInsideCallerTransactionKeepsEarlierWritesAndCallerRollbackUndoesSuccess)
{
    // Status F cannot be cancelled and W can, so one transaction sees a refusal followed by a
    // success.
    const qint64 done = addTask({{"status", "F"}});
    const qint64 open = addTask({{"status", "W"}});
    exec(QStringLiteral("BEGIN"));
    exec(QStringLiteral("INSERT INTO caller_marker(note) VALUES('mine')"));
    QString err;
    EXPECT_FALSE(service().cancelOpenTask(done, &err));
    EXPECT_EQ(err, "task_cancel_state_conflict");
    // The marker was written before the refused call. A conflict that rolled back the whole
    // transaction instead of its own savepoint would give 0 here.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM caller_marker")).toInt(), 1);
    ASSERT_TRUE(service().cancelOpenTask(open, &err)) << err.toStdString();
    // Inside the transaction the change is already visible to its own connection. Only the
    // rollback below takes it away.
    EXPECT_EQ(col("task", open, "status").toString(), "C");
    exec(QStringLiteral("ROLLBACK"));
    // The transition became durable only with the caller's commit, which never came.
    EXPECT_EQ(col("task", open, "status").toString(), "W");
    EXPECT_TRUE(eventTypes(open).isEmpty());
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM caller_marker")).toInt(), 0);
}

TEST_F(LifecycleFrame, NestedSavepointsOfTheSameNameActOnTheInnermost)
{
    const qint64 a = addTask({{"status", "W"}});
    const qint64 b = addTask({{"status", "F"}});
    // Outside a transaction SAVEPOINT opens one, and releasing this outermost savepoint commits
    // it. The name is used here on purpose to collide with the one the transitions set.
    exec(QStringLiteral("SAVEPOINT kivs_lifecycle"));
    QString err;
    ASSERT_TRUE(service().cancelOpenTask(a, &err)) << err.toStdString();
    // SQLite resolves a repeated savepoint name to the most recent one. The refusal must therefore
    // undo only its own level; rolling back to the outer savepoint would also undo the
    // cancellation of the first task.
    EXPECT_FALSE(service().cancelOpenTask(b, &err));
    exec(QStringLiteral("RELEASE SAVEPOINT kivs_lifecycle"));
    // C for the first task shows that its change outlived the second call's rollback.
    EXPECT_EQ(col("task", a, "status").toString(), "C");
    EXPECT_EQ(col("task", b, "status").toString(), "F");
}

TEST_F(LifecycleFrame, MissingTaskRowRollsTheTransitionBack)
{
    // A file whose task row is gone: the update matches, the event has no task to copy from.
    exec(QStringLiteral("PRAGMA foreign_keys = OFF"));
    const qint64 f = addFile(424242, {{"status", "R"}});
    const QString before = snapshotAll();
    QString err;
    EXPECT_FALSE(service().markFileCryptoStarted(f, &err));
    EXPECT_EQ(err, "task_event_missing_task");
    // The file update had matched a row before the event failed, so equal snapshots show that this
    // update was undone.
    EXPECT_EQ(snapshotAll(), before);
}

TEST_F(LifecycleFrame, FailedStatementReportsDriverTextAnd500)
{
    // The task can be cancelled by its status, so the refusal comes from the trigger and not from
    // a state conflict.
    const qint64 task = addTask({{"status", "W"}});
    exec(QStringLiteral("CREATE TRIGGER refuse_files BEFORE UPDATE ON task_file"
                        " BEGIN SELECT RAISE(ABORT, 'files locked away'); END"));
    // The trigger fires on updates only, so this insert passes although the trigger already
    // exists. Without a file row the trigger would never fire, as SQLite runs it once for each row
    // updated.
    addFile(task, {{"status", "W"}});
    const QString before = snapshotAll();
    QString err;
    EXPECT_FALSE(service().cancelOpenTask(task, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("task_cancel_file_update_failed:"))) << err.toStdString();
    EXPECT_EQ(kivsLifecycleHttpStatus(err, 500), 500);
    EXPECT_EQ(snapshotAll(), before) << "the task update before the failing statement is undone";
}

TEST_F(LifecycleFrame, SavepointThatCannotOpenWritesBeginCode)
{
    // A closed connection cannot open the savepoint; the operation stops before any statement.
    const qint64 task = addTask({{"status", "W"}});
    KivsDb other(cfg);
    QString err;
    ASSERT_TRUE(other.open(&err));
    // Copies of a QSqlDatabase refer to the same connection, so closing this copy closes the one
    // that other holds.
    QSqlDatabase closed = other.db();
    closed.close();
    EXPECT_FALSE(KivsLifecycleService(closed).cancelOpenTask(task, &err));
    // The task exists and is open, so neither a missing row nor a conflict can explain the
    // failure. The code names the begin step.
    EXPECT_TRUE(err.startsWith(QLatin1String("task_cancel_tx_begin_failed:"))) << err.toStdString();
}

// Two connections race on the same rows; each round must end with exactly one winner and one
// state conflict, and the rows must show the winner's change alone.
TEST_F(LifecycleFrame, RacesBetweenConnectionsHaveOneWinner)
{
    struct Race {
        const char *name;
        QVariantMap task;
        // All operations share one signature so that they fit the same table. A lambda leaves the
        // file parameter unnamed when it has no use for it.
        std::function<bool(const KivsLifecycleService &, qint64 task, qint64 file, QString *)> a, b;
    };
    // Each starting state allows both operations when run alone, so the loser can fail only
    // because the winner changed the row first. For example, a task in stage X with status R may
    // be cancelled or acknowledged, but not both.
    const Race races[] = {
        {"cancel against acknowledgement", {{"stage", "X"}, {"status", "R"}},
         [](const KivsLifecycleService &s, qint64 t, qint64, QString *e) { return s.cancelOpenTask(t, e); },
         [](const KivsLifecycleService &s, qint64 t, qint64, QString *e) { return s.markXferAckFinished(t, e); }},
        {"two activations", {{"stage", "U"}, {"status", "W"}, {"dst_node", "node-b"}},
         [](const KivsLifecycleService &s, qint64 t, qint64, QString *e) {
             // The two activations differ only in the final argument, 10 here and 20 in the rival,
             // so neither has an advantage from its inputs.
             return s.activateApprovedSendTask(t, "node-a", "node-a", "node-b", KivsTaskStage::Upload,
                                               KivsTaskStage::Upload, 10, e); },
         [](const KivsLifecycleService &s, qint64 t, qint64, QString *e) {
             return s.activateApprovedSendTask(t, "node-a", "node-a", "node-b", KivsTaskStage::Upload,
                                               KivsTaskStage::Upload, 20, e); }},
        {"request accepted against request accepted", {{"stage", "X"}, {"status", "W"}},
         [](const KivsLifecycleService &s, qint64 t, qint64, QString *e) { return s.markXferRequestOk(t, e); },
         [](const KivsLifecycleService &s, qint64 t, qint64, QString *e) { return s.markXferRequestOk(t, e); }},
        {"reject against cancel", {{"stage", "U"}, {"status", "W"}},
         [](const KivsLifecycleService &s, qint64 t, qint64, QString *e) { return s.rejectSendTask(t, 10, e); },
         [](const KivsLifecycleService &s, qint64 t, qint64, QString *e) { return s.cancelSendTask(t, 10, e); }},
    };
    for (const Race &race : races) {
        SCOPED_TRACE(race.name);
        for (int round = 0; round < 15; ++round) {
            // New rows in each round give both sides an untouched starting state. They are
            // committed before the threads start, so both connections can see them.
            const qint64 task = addTask(race.task);
            const qint64 f = addFile(task, {{"status", "R"}});
            // Both threads open their connection first and then wait here, so the transitions
            // overlap rather than the slower opening.
            std::barrier start(2);
            bool okA = false, okB = false;
            QString errA, errB;
            // Each thread uses its own connection; a connection never crosses threads, so each
            // connection is opened on the thread that uses it.
            std::thread ta([&] {
                KivsDb mine(cfg);
                QString e;
                mine.open(&e);
                start.arrive_and_wait();
                okA = race.a(KivsLifecycleService(mine.db()), task, f, &errA);
            });
            std::thread tb([&] {
                KivsDb mine(cfg);
                QString e;
                mine.open(&e);
                start.arrive_and_wait();
                okB = race.b(KivsLifecycleService(mine.db()), task, f, &errB);
            });
            // The results are read only after both joins, which makes the threads' writes to them
            // visible here without a lock.
            ta.join();
            tb.join();
            // Two successes would mean that both changed the task, and two failures that the row
            // was blocked for everyone. Either makes the flags equal.
            EXPECT_NE(okA, okB) << "A: " << errA.toStdString() << " B: " << errB.toStdString();
            const QString loser = okA ? errB : errA;
            // The loser must see the changed state. A "database is locked" error here would mean
            // that it gave up instead of waiting for the winner to commit.
            EXPECT_TRUE(loser.contains(QLatin1String("_state_conflict"))) << loser.toStdString();
            // One event in total shows that the loser left no record behind.
            EXPECT_EQ(eventTypes(task).size(), 1);
        }
    }
}

TEST_F(LifecycleFrame, ConcurrentFinalizeClaimsHaveOneOwner)
{
    for (int round = 0; round < 15; ++round) {
        const qint64 task = addTask({{"status", "R"}});
        const qint64 f = addFile(task, {{"status", "R"}});
        std::barrier start(2);
        // Success and ownership are reported apart: ok says that the call worked, claimed says who
        // may finalize.
        bool claimed[2] = {false, false};
        bool ok[2] = {false, false};
        QString err[2];
        // Each worker touches only the array elements of its own index, so the shared arrays need
        // no lock.
        auto worker = [&](int k) {
            KivsDb mine(cfg);
            QString e;
            mine.open(&e);
            start.arrive_and_wait();
            ok[k] = KivsLifecycleService(mine.db()).tryBeginFinalize(f, &claimed[k], &err[k]);
        };
        std::thread t0(worker, 0), t1(worker, 1);
        t0.join();
        t1.join();
        // Finding the file already claimed is a normal answer and not an error, so both calls
        // return true.
        EXPECT_TRUE(ok[0] && ok[1]) << err[0].toStdString() << " / " << err[1].toStdString();
        // Exactly one flag may be set. Two owners would both finalize the same file, and none
        // would leave it unfinished.
        EXPECT_NE(claimed[0], claimed[1]);
        EXPECT_EQ(eventTypes(task), QStringList{"file.finalize_started"});
    }
}

TEST_F(LifecycleFrame, LockedDatabaseIsRetriedByWrappedTransitionsOnly)
{
    const qint64 task = addTask({{"stage", "X"}, {"status", "W"}});
    // Another connection holds the write lock; this connection gives up at once instead of
    // waiting, so the driver's locked error reaches the transitions (at their begin: outside a
    // transaction each takes the write lock first).
    auto holder = openConnection(cfg);
    QSqlQuery lock(holder->db());
    ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN IMMEDIATE")));
    // busy_timeout belongs to a connection, so this changes only the fixture's and not the
    // holder's. It must come before the calls below, which would otherwise wait on the lock.
    exec(QStringLiteral("PRAGMA busy_timeout = 0"));

    QString err;
    EXPECT_FALSE(service().cancelOpenTask(task, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("task_cancel_tx_begin_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.toLower().contains(QLatin1String("database is locked"))) << err.toStdString();

    // Clearing the text makes sure that the next checks see an error written by the second
    // transition.
    err.clear();
    EXPECT_FALSE(service().clearXferRetry(task, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("xfer_retry_clear_tx_begin_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.toLower().contains(QLatin1String("database is locked"))) << err.toStdString();

    // Releasing the lock is the only change before the same call is repeated, so its success ties
    // the earlier failure to the lock alone.
    ASSERT_TRUE(lock.exec(QStringLiteral("ROLLBACK")));
    ASSERT_TRUE(service().clearXferRetry(task, &err)) << err.toStdString();
    // The status moves from W to R only now; the attempt under the lock had left the row ready for
    // a second try.
    EXPECT_EQ(col("task", task, "status").toString(), "R");
}

// A transition called outside any transaction whose first statement reads (chunk progress reads
// the file's hash scheme first) must not fail because another connection committed between its
// read and its write: it holds the write lock from its start and waits its turn instead.
TEST_F(LifecycleFrame, ReadFirstTransitionsOutsideATransactionWaitForTheWriteLock)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    // All threads work under one task but on a file each, so they compete for the database and the
    // task, never for a file row.
    const qint64 task = addTask({{"status", "W"}});
    std::vector<qint64> files;
    // With 41 chunks and 40 rounds, no file reaches its full count, so every call stays a plain
    // progress step.
    for (int k = 0; k < kThreads; ++k)
        files.push_back(addFile(task, {{"status", "W"}, {"chunk_cnt", kRounds + 1}, {"chunk_fin_cnt", 0}}));
    std::barrier start(kThreads);
    // The vector has its full size before any thread starts, so elements don't move while each
    // thread writes its own.
    std::vector<QString> failures(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
        // k is captured by value because the loop variable changes while the thread runs;
        // everything else outlives the joins and is shared by reference.
        threads.emplace_back([&, k] {
            KivsDb mine(cfg);
            QString e;
            mine.open(&e);
            const KivsLifecycleService svc(mine.db());
            start.arrive_and_wait();
            // A thread stops at its first failure, which keeps that error from being overwritten
            // by a later round.
            for (int round = 1; round <= kRounds && failures[k].isEmpty(); ++round) {
                QString err;
                if (!svc.markChunkProgress(task, files[k], QByteArray(8, '\x01'), round, false, &err))
                    failures[k] = QStringLiteral("round %1: %2").arg(round).arg(err);
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    for (int k = 0; k < kThreads; ++k) {
        EXPECT_TRUE(failures[k].isEmpty()) << failures[k].toStdString();
        // The stored count must match the last round, 40, so a step that reported success without
        // storing its count would show here.
        EXPECT_EQ(col("task_file", files[k], "chunk_fin_cnt").toInt(), kRounds);
    }
}
