// KivsXferDiagnostics: the writer of xfer_diagnostic, one row per task (file_pk NULL) and per
// task file of a cross-node transfer. A row is both the claim that keeps two workers (also two
// processes sharing the database) off the same work and the record of the machinery's last
// state; claim columns and diagnostic columns are written by different operations and never by
// both. The transfer worker claims and records its work here, and a manual retry of the task
// marks the rows it wakes here, inside its own transition. Failures are "<code>:<db text>".
#pragma once

#include <QSqlDatabase>
#include <QString>

class KivsXferDiagnostics {
public:
    // How long a claim lasts after its last renewal.
    static constexpr qint64 kClaimSeconds = 180;

    explicit KivsXferDiagnostics(QSqlDatabase db);

    // Claims the work of a task (filePk 0) or one of its files for `owner`, in a write
    // transaction of its own: free, lapsed or already the owner's, and the task (and file) not
    // cancelled. `claimed` says whether the claim is held now. "xfer_claim_tx_begin_failed:",
    // "xfer_claim_insert_failed:", "xfer_claim_update_failed:", "xfer_claim_tx_commit_failed:".
    bool claim(qint64 taskPk, qint64 filePk, const QString &peerNode, const QString &workerState,
               const QString &owner, bool *claimed, QString *err) const;
    // Lets the live claims of `owner` lapse at `now`; the number of rows, or -1 with
    // "xfer_claim_takeover_failed:<db>".
    int releaseClaimsOf(const QString &owner, qint64 now, QString *err) const;
    // The diagnostic columns of a task's (filePk 0) or a file's row, made when missing. An empty
    // error code keeps the time of the last error; the code is cut to 128 characters.
    // "xfer_diag_lookup_failed:", "xfer_diag_update_failed:", "xfer_diag_insert_failed:".
    bool record(qint64 taskPk, qint64 filePk, const QString &peerNode, const QString &workerState,
                const QString &errorCode, int retryCount, qint64 nextRetryAt, QString *err) const;
    // A task woken by hand: its rows (only the task's own with `taskRowOnly`) show `workerState`
    // and are due at `now`. The driver's text on failure.
    bool markWoken(qint64 taskPk, const QString &workerState, qint64 now, bool taskRowOnly, QString *dbErr) const;
    // A failed task restarted by hand: its rows start counting afresh. The driver's text on failure.
    bool resetForRestart(qint64 taskPk, QString *dbErr) const;

private:
    QSqlDatabase m_db;
};
