// Send task approval outcomes and user cancellation of a task.
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_lifecycle_internal.h"

using namespace kivs_lifecycle;

namespace {

// Releases a send task after approval, or ends a task by rejection or cancellation. The operations
// share one course: open a LifecycleScope, run guarded updates, insert the task event, commit; a
// step that fails leaves through failWith, failStatement or abandon, so that state and event stand
// or fall together. Rejecting and cancelling a send task differ only in the ApprovalEnd they hand
// to endSendTask. cancelOpenTask has its own statements and takes its time from the SQL text
// returned here, where the others bind the caller's time as a value.
QString now() { return QLatin1String(kDbNow); }

} // namespace

bool KivsLifecycleService::activateApprovedSendTask(qint64 taskPk, const QString &localNode, const QString &srcNode,
                                                    const QString &dstNode, KivsTaskStage taskStage,
                                                    KivsTaskStage firstFileStage, qint64 now,
                                                    QString *err) const
{
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("send_task_activate_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    // Activation releases a task that waits for its approval exactly once: a repeated call must
    // not take a running or retried transfer back to its start.
    const QString guard = QStringLiteral(" WHERE id=? AND status='W' AND activated_at IS NULL AND cancelled_at IS NULL");
    // The statement and its values grow together: each branch adds the values for its own SET
    // markers, and the task id follows for the guard.
    QString sql;
    QVariantList binds;
    // With local node A, a Transfer task from B is finished here at stage 'X'. Otherwise an empty
    // destination or A finishes the task locally, and a destination B leaves it waiting at 'X' for
    // its transfer. The order matters: a Transfer task from B to A fits the first two tests and
    // must take the first.
    if (srcNode != localNode && taskStage == KivsTaskStage::Transfer) {
        sql = QStringLiteral("UPDATE task SET stage='X', status='F', activated_at=COALESCE(activated_at, ?),"
                             " updated_at=?, finished_at=COALESCE(finished_at, ?)");
        binds << now << now << now;
    } else if (dstNode.isEmpty() || dstNode == localNode) {
        sql = QStringLiteral("UPDATE task SET stage=?, status='F', activated_at=COALESCE(activated_at, ?),"
                             " updated_at=?, finished_at=COALESCE(finished_at, ?)");
        const KivsTaskStage stage = firstFileStage == KivsTaskStage::Other ? KivsTaskStage::Upload : firstFileStage;
        binds << kivsTaskStageName(stage) << now << now << now;
    } else {
        // The task stays in 'W' and gets no finished_at, because the transfer is still to come;
        // clearing xfer_req_at leaves no earlier request on record.
        sql = QStringLiteral("UPDATE task SET stage='X', status='W', xfer_req_at=NULL,"
                             " activated_at=COALESCE(activated_at, ?), updated_at=?");
        binds << now << now;
    }
    // The guard is appended after the SET clause, so its marker is the last one. The local branch,
    // for example, binds stage, now, now, now and the id.
    binds << taskPk;
    const StatementResult r = execBound(m_db, sql + guard, binds);
    // Zero rows means the guard refused the task: it is missing, no longer in 'W', already
    // activated or cancelled.
    if (!r.ok || r.rows != 1)
        return failStatement(scope, r, QStringLiteral("send_task_activate_failed"),
                             QStringLiteral("send_task_activate_state_conflict"), err);
    // 'pending' and 'active' describe the approval, not the task's status, which may by now be 'F'
    // or 'W'.
    if (!insertTaskEvent(m_db, taskPk, 0, QStringLiteral("task.approval_activated"), QStringLiteral("pending"),
                         QStringLiteral("active"), QStringLiteral("approval_approved"),
                         QStringLiteral("send task activated"), err))
        return abandon(scope);
    return scope.commit(QStringLiteral("send_task_activate_tx_commit_failed"), err);
}

namespace {

// What differs between the ways an approval ends. The texts are literals, and taskUpdate is
// spliced into the SQL as it stands, so it must never carry outside input.
struct ApprovalEnd {
    // The stem of the error codes: "send_task_reject" yields "send_task_reject_state_conflict" and
    // its siblings.
    const char *prefix;       // "send_task_reject" / "send_task_cancel"
    const char *fileFailed;   // file update failure code
    const char *taskUpdate;   // SET clause of the task update (binds: now x N)
    // Must equal the number of markers in taskUpdate; otherwise the task id would land on the
    // wrong marker.
    int nowBinds;
    const char *eventType;
    const char *reason;
    const char *message;
};

// The files are changed before the task's state is tested, so a task already in 'C' or 'F' is
// noticed only afterwards and the scope has to take the file changes back.
bool endSendTask(QSqlDatabase db, qint64 taskPk, qint64 now, const ApprovalEnd &e, QString *err)
{
    const QString prefix = QLatin1String(e.prefix);
    LifecycleScope scope(db, kSavepointName, prefix + QStringLiteral("_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    // Finished files are cancelled as well, unlike in cancelOpenTask. A task without files matches
    // nothing here, which is accepted.
    const StatementResult files = execBound(db,
        QStringLiteral("UPDATE task_file SET status='C', updated_at=? WHERE task_pk=? AND status<>'C'"), {now, taskPk});
    if (!files.ok)
        return failWith(scope, QStringLiteral("%1:%2").arg(QLatin1String(e.fileFailed), files.error), err);
    // A finished task has left its approval behind; only an open task (W, R or E) ends here.
    QVariantList binds;
    for (int k = 0; k < e.nowBinds; ++k)
        binds << now;
    binds << taskPk;
    const StatementResult task = execBound(db,
        QStringLiteral("UPDATE task SET %1 WHERE id=? AND status NOT IN ('C','F')").arg(QLatin1String(e.taskUpdate)),
        binds);
    if (!task.ok || task.rows != 1)
        return failStatement(scope, task, prefix + QStringLiteral("_failed"), prefix + QStringLiteral("_state_conflict"),
                             err);
    if (!insertTaskEvent(db, taskPk, 0, QLatin1String(e.eventType), QStringLiteral("pending"),
                         kivsTaskStatusName(KivsTaskStatus::Cancelled), QLatin1String(e.reason),
                         QLatin1String(e.message), err))
        return abandon(scope);
    return scope.commit(prefix + QStringLiteral("_tx_commit_failed"), err);
}

} // namespace

bool KivsLifecycleService::rejectSendTask(qint64 taskPk, qint64 now, QString *err) const
{
    // Three markers, three times: rejected_at, cancelled_at and updated_at. An earlier
    // cancelled_at is kept, while rejected_at is set anew.
    static const ApprovalEnd e{"send_task_reject", "send_task_file_reject_failed",
                               "status='C', approval_status='rejected', rejected_at=?,"
                               " cancelled_at=COALESCE(cancelled_at, ?), updated_at=?",
                               3, "task.approval_rejected", "approval_rejected", "send task rejected"};
    return endSendTask(m_db, taskPk, now, e, err);
}

bool KivsLifecycleService::cancelSendTask(qint64 taskPk, qint64 now, QString *err) const
{
    // rejected_at is left out, so two times are bound.
    static const ApprovalEnd e{"send_task_cancel", "send_task_file_cancel_failed",
                               "status='C', approval_status='canceled', cancelled_at=COALESCE(cancelled_at, ?),"
                               " updated_at=?",
                               2, "task.approval_canceled", "approval_canceled", "send task canceled"};
    return endSendTask(m_db, taskPk, now, e, err);
}

bool KivsLifecycleService::cancelOpenTask(qint64 taskPk, QString *err) const
{
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("task_cancel_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    // One arg call fills both places of %1 with the same SQL text, which leaves the task id as the
    // only bound value. The task goes first, so a closed task is refused before its files are
    // touched. The approval columns stay as they were.
    const StatementResult task = execBound(m_db,
        QStringLiteral("UPDATE task SET status='C', cancelled_at=%1, updated_at=%1"
                       " WHERE id=? AND status IN ('W','R','E')").arg(now()),
        {taskPk});
    if (!task.ok || task.rows != 1)
        return failStatement(scope, task, QStringLiteral("task_cancel_update_failed"),
                             QStringLiteral("task_cancel_state_conflict"), err);
    // Files already in 'F' keep their state, and zero matching files is no error.
    const StatementResult files = execBound(m_db,
        QStringLiteral("UPDATE task_file SET status='C', updated_at=%1 WHERE task_pk=? AND status IN ('W','R','E')")
            .arg(now()),
        {taskPk});
    if (!files.ok)
        return failWith(scope, QStringLiteral("task_cancel_file_update_failed:%1").arg(files.error), err);
    // The from state is left empty: the task may have been in 'W', 'R' or 'E', and the update does
    // not read which.
    if (!insertTaskEvent(m_db, taskPk, 0, QStringLiteral("task.cancelled"), QString(),
                         kivsTaskStatusName(KivsTaskStatus::Cancelled),
                         QStringLiteral("user_cancel"), QStringLiteral("task cancelled"), err))
        return abandon(scope);
    return scope.commit(QStringLiteral("task_cancel_tx_commit_failed"), err);
}
