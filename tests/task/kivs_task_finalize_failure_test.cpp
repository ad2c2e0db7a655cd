// What finalisation records on its tasks: the failed file's event, the error state of file and
// task with the file's outputs abandoned, and a failed approval submission.
#include "kivs_task_fixture.h"

#include "approval/kivs_approval.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_task_files.h"

namespace {

using kivstasktest::TaskDb;

class TaskFinalizeFailure : public TaskDb {};

TEST_F(TaskFinalizeFailure, FileFailureEventKeepsTheWholeReason)
{
    const qint64 task = addTask();
    const qint64 file = addFile(task);
    const QString reason = QStringLiteral("merge_open_chunk_failed:/data/task/n/tenant-1/T/F000001/chunk/000001");
    QString err;
    ASSERT_TRUE(finalizer().recordFinalizeFailure(task, file, reason, &err)) << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT event_type || '|' || reason_code || '|' || to_state || '|' || file_id || '|' || "
                                   "actor_type || '|' || message FROM task_event WHERE task_pk=? AND file_pk=?"),
                    {task, file})
                  .toString(),
              QStringLiteral("file.finalize_failed|%1|E|%2|system|file finalize failed")
                  .arg(reason, value(QStringLiteral("SELECT file_id FROM task_file WHERE id=?"), {file}).toString()));

    // A file of another task is no file of this one.
    const qint64 other = addTask();
    EXPECT_FALSE(finalizer().recordFinalizeFailure(other, file, reason, &err));
    EXPECT_EQ(err, QStringLiteral("finalize_failure_event_state_conflict"));
}

TEST_F(TaskFinalizeFailure, FileErrorFailsFileAndTaskAndAbandonsOutputs)
{
    addReservation(QStringLiteral("R-task"), QStringLiteral("T"));
    const qint64 task = addTask({{"storage_reservation_id", "R-task"}});
    const qint64 file = addFile(task);
    QString err;
    const KivsContentLedger ledger(cfg, db());
    ASSERT_TRUE(KivsContentTaskFiles(cfg, db()).registerTaskFile(task, file, &err)) << err.toStdString();
    // A half-made assembled file, as a finalisation that failed leaves it.
    KivsArtifactRegistration final;
    final.filePk = file;
    final.type = KivsArtifactType::Final;
    final.relativePath = QStringLiteral("task/node-test/tenant-1/T/F/final");
    final.state = KivsArtifactState::Staging;
    final.manifestState = KivsManifestState::Building;
    qint64 finalId = 0;
    ASSERT_TRUE(ledger.registerArtifact(final, &finalId, &err)) << err.toStdString();

    ASSERT_TRUE(finalizer().markFileError(task, file, QStringLiteral("final_size_mismatch:12 != 13"), &err)) << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT status || '/' || error_code FROM task_file WHERE id=?"), {file}).toString(),
              QStringLiteral("E/final_size_mismatch:12 != 13"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task WHERE id=?"), {task}).toString(), QStringLiteral("E"));
    EXPECT_EQ(value(QStringLiteral("SELECT state FROM storage_reservation WHERE reservation_id='R-task'")).toString(),
              QStringLiteral("released"));
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || manifest_state FROM content_artifact WHERE id=?"), {finalId})
                  .toString(),
              QStringLiteral("reclaimable/abandoned"));
}

TEST_F(TaskFinalizeFailure, ApprovalSubmissionFailureEndsOnlyAWaitingTask)
{
    struct Case {
        const char *name;
        QVariantMap task;
        bool withReservation;
        bool ok;
        const char *err;
    };
    const Case cases[] = {
        {"awaiting files, with reservation", {{"approval_status", "awaiting_files"}}, true, true, nullptr},
        {"pending, no reservation", {{"approval_status", "pending"}}, false, true, nullptr},
        {"already approved", {{"approval_status", "approved"}}, true, false, "approval_submission_error_state_conflict"},
        {"no approval status counts as approved", {{"approval_status", QVariant()}}, true, false,
         "approval_submission_error_state_conflict"},
        {"cancelled", {{"approval_status", "pending"}, {"status", "C"}}, true, false,
         "approval_submission_error_state_conflict"},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString reservation = QStringLiteral("R-%1").arg(++n);
        QVariantMap row = c.task;
        if (c.withReservation) {
            addReservation(reservation, QString::number(n));
            row.insert(QStringLiteral("storage_reservation_id"), reservation);
        }
        const qint64 task = addTask(row);
        const QString before = value(QStringLiteral("SELECT status FROM task WHERE id=?"), {task}).toString();
        QString err;
        EXPECT_EQ(finalizer().markTaskApprovalSubmissionError(task, QStringLiteral(" missing_approver:level 2 "), &err), c.ok)
            << c.name;
        const qint64 events = count(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND "
                                                   "event_type='task.approval_submission_failed' AND "
                                                   "reason_code='missing_approver'"),
                                    {task});
        const QString reservationState =
            value(QStringLiteral("SELECT state FROM storage_reservation WHERE reservation_id=?"), {reservation}).toString();
        if (c.ok) {
            EXPECT_EQ(value(QStringLiteral("SELECT status || '/' || error_code FROM task WHERE id=?"), {task}).toString(),
                      QStringLiteral("E/missing_approver"))
                << c.name;
            EXPECT_EQ(events, 1) << c.name;
            // The expiry of pending approvals ends it if no retry files the approval in time.
            const qint64 expires = value(QStringLiteral("SELECT approval_expires_at - (updated_at + MAX(1, MIN(30, "
                                                        "pending_approval_file_days)) * 86400) FROM task WHERE id=?"),
                                         {task})
                                       .toLongLong();
            EXPECT_EQ(expires, 0) << c.name;
            if (c.withReservation) {
                EXPECT_EQ(reservationState, QStringLiteral("released")) << c.name;
            }
        } else {
            EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
            EXPECT_EQ(value(QStringLiteral("SELECT status FROM task WHERE id=?"), {task}).toString(), before) << c.name;
            EXPECT_EQ(events, 0) << c.name;
            EXPECT_EQ(reservationState, QStringLiteral("active")) << c.name;
        }
    }
    // Nothing was left open on the connection.
    EXPECT_TRUE(db().transaction());
    EXPECT_TRUE(db().rollback());
}

} // namespace

// A submission that keeps failing with an error not recorded on its task (here a finalised file
// without its digest) is tried at the next pass once, then paused longer each time; the tasks
// behind the ten oldest get their turn meanwhile.
TEST_F(TaskFinalizeFailure, SendApprovalPassPausesTasksThatKeepFailing)
{
    const qint64 t0 = now();
    QList<qint64> tasks;
    for (int i = 0; i < 12; ++i) {
        const qint64 task = addTask({{"approval_status", "pending"}, {"approval_level", "L1"}, {"updated_at", t0 - 100 + i}});
        addFile(task, {{"status", "F"}});
        tasks.append(task);
    }
    QString err;
    int status = 200;
    ASSERT_FALSE(KivsApprovalService(cfg, db()).ensureFinalizedTaskSendApproval(tasks.first(), nullptr, &err, &status));
    ASSERT_EQ(err, QStringLiteral("send_task_file_hash_missing"));

    KivsSendApprovalRetry retry;
    const auto pass = [&](qint64 at) {
        QString passErr;
        ASSERT_TRUE(finalizer().processPendingSendApprovals(&passErr, &retry, at)) << passErr.toStdString();
    };
    // The ten oldest fail twice: the first time they are due again at once, the second after 2 s.
    pass(t0);
    EXPECT_EQ(retry.retryAt(tasks[0]), t0);
    EXPECT_EQ(retry.retryAt(tasks[10]), 0);
    pass(t0);
    EXPECT_EQ(retry.retryAt(tasks[9]), t0 + 2);
    EXPECT_EQ(retry.retryAt(tasks[10]), 0);
    // While they wait, the two behind them are tried.
    pass(t0 + 1);
    EXPECT_EQ(retry.retryAt(tasks[10]), t0 + 1);
    EXPECT_EQ(retry.retryAt(tasks[11]), t0 + 1);
    EXPECT_EQ(retry.retryAt(tasks[0]), t0 + 2);
    EXPECT_EQ(QString::fromLatin1(retry.waitingTaskIds(t0 + 1)).count(QLatin1Char(',')), 9);
    // Due again, the oldest come first and their pause doubles, up to five minutes.
    pass(t0 + 2);
    EXPECT_EQ(retry.retryAt(tasks[0]), t0 + 2 + 4);
    EXPECT_EQ(retry.retryAt(tasks[10]), t0 + 1);
    qint64 at = t0 + 6;
    qint64 pause = 0;
    for (int i = 0; i < 12; ++i, at += pause) {
        pass(at);
        pause = retry.retryAt(tasks[0]) - at;
    }
    EXPECT_EQ(pause, KivsSendApprovalRetry::kLongestPauseSeconds);

    // A task that goes through is forgotten; so is one no pass tried for a while after its pause.
    kivstest::exec(db(), QStringLiteral("UPDATE task SET approval_level='none' WHERE id=?"), {tasks[0]});
    pass(retry.retryAt(tasks[0]));
    EXPECT_EQ(retry.retryAt(tasks[0]), 0);
    const qint64 late = retry.retryAt(tasks[11]) + KivsSendApprovalRetry::kForgetSeconds + 1;
    retry.waitingTaskIds(late);
    EXPECT_EQ(retry.retryAt(tasks[11]), 0);
}
