// KivsXferRetries: the transfer worker's bookkeeping of its tasks: the claims an earlier process
// left, the outcome of a transfer request, the retry schedule with its back-off (up to "E" at the
// retry limit), the acknowledgement retries of finished mirrors, and the storage waits of a
// refused admission with their jittered steps and deadline. Writes the transfer columns of task
// and xfer_diagnostic (kivs_xfer_claims.cpp, kivs_xfer_storage_wait.cpp).
#pragma once
#include "xfer/kivs_xfer.h"

class KivsXferRetries {
public:
    KivsXferRetries(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsXferRetries(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // At start-up, before the transfer worker runs: the claims this node's earlier process left
    // (owner of this node id, another boot identity, and a process id that is this one's or no
    // longer runs here) lapse now, so their work is taken up at once instead of after their
    // lease. The number of claims let go, or -1 with `err`.
    int takeOverEarlierClaims(QString *err) const;
    // At an ordered stop, once the transfer worker has stopped: this process's own claims lapse
    // now, so the next start has none of them to take over. The number let go, or -1 with `err`.
    int releaseThisProcessClaims(QString *err) const;

    // Counts one failed attempt of the task: retry_count + 1, next attempt after the back-off,
    // "E" at the retry limit; task-level diagnostic "retry_wait" or "failed".
    bool scheduleRetry(qint64 taskPk, const QString &errorCode, QString *err) const;
    bool markXferRequestFailed(qint64 taskPk, const QString &errorCode, QString *err) const;
    // The peer refused the request for what it names (its recipient or tenant unknown there, a
    // descriptor it cannot take): sent again it would be refused alike, so the failure is the
    // last one, "E" now with the peer's reason for its sender to see. The sender's retry starts
    // the task again once the cause is mended.
    bool failXferRequest(qint64 taskPk, const QString &errorCode, QString *err) const;
    bool markXferRequestOk(qint64 taskPk, QString *err) const;
    bool clearTaskRetry(qint64 taskPk, QString *err) const;
    bool markReceiveAckOk(qint64 taskPk, QString *err) const;
    // A failed acknowledgement of a finished mirror task: the next attempt is set after a capped
    // back-off grown by the attempts so far (kept in the task-level diagnostic), and the task's
    // retry count is left alone, so a finished task is acknowledged until its source takes it.
    bool scheduleAckRetry(qint64 taskPk, const QString &errorCode, QString *err) const;

    // A task whose storage admission was refused waits: its next attempt after the wait's step,
    // until the wait's deadline fails it.
    bool scheduleStorageWait(qint64 taskPk, const KivsStorageError &error, QString *err) const;

private:
    // One failed attempt more, "E" when it reaches `retryLimit`.
    bool countFailure(qint64 taskPk, const QString &errorCode, int retryLimit, QString *err) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
