// KivsTaskWaits: the waits of a cross-node task and their ends by hand. A transfer the peer's
// storage refused is parked until its next try or fails at its deadline; an acknowledgement that
// did not go through is tried again later; the sender or an administrator wakes a parked task or
// a task waiting for its next counted try at once. Each wake moves the task, its transfer
// diagnostics and its event in one write transaction. Tables written: task, task_event and,
// through KivsXferDiagnostics, xfer_diagnostic. Failures are "<code>:<db text>" or a conflict
// code when the task is no longer in the state the call expects.
#pragma once

#include <QSqlDatabase>
#include <QString>

// A storage refusal as the task records it.
struct KivsStoragePark {
    qint64 taskPk = 0;
    bool waiting = true; // false: the wait passed its deadline and the task fails
    QString code;
    QString volumeRole;
    qint64 requiredBytes = 0;
    qint64 availableBytes = 0;
    qint64 firstBlockedAt = 0;
    qint64 nextTryAt = 0; // 0 when not waiting
    qint64 deadline = 0;
    qint64 now = 0;
};

// Who woke a task, for its event.
struct KivsTaskWaker {
    qint64 tenantId = 0;
    QString taskId;
    qint64 userId = 0;
};

class KivsTaskWaits {
public:
    explicit KivsTaskWaits(QSqlDatabase db);

    // In a write transaction of its own. "storage_wait_tx_begin_failed:", "storage_wait_update_failed:",
    // "storage_wait_state_conflict" (cancelled meanwhile), "storage_wait_tx_commit_failed:".
    bool park(const KivsStoragePark &park, QString *err) const;
    // "xfer_ack_retry_update_failed:<db>", "xfer_ack_retry_state_conflict".
    bool scheduleAckRetry(qint64 taskPk, qint64 nextRetryAt, const QString &errorCode, qint64 now,
                          QString *err) const;
    // A parked task blocked by `blockCode` is due now. "storage_wait_retry_tx_begin_failed:",
    // "storage_wait_retry_update_failed:", "storage_wait_retry_state_conflict",
    // "storage_wait_retry_diag_update_failed:", "storage_wait_retry_event_failed:",
    // "storage_wait_retry_tx_commit_failed:".
    bool wakeStorageWait(qint64 taskPk, const QString &blockCode, const KivsTaskWaker &by, qint64 now,
                         QString *err) const;
    // A task waiting for its next counted transfer try is due now, its count kept.
    // "xfer_retry_wake_tx_begin_failed:", "xfer_retry_wake_update_failed:", "state_conflict",
    // "xfer_retry_wake_diag_update_failed:", "xfer_retry_wake_event_failed:",
    // "xfer_retry_wake_tx_commit_failed:".
    bool wakeXferRetry(qint64 taskPk, const KivsTaskWaker &by, qint64 now, QString *err) const;

private:
    QSqlDatabase m_db;
};
