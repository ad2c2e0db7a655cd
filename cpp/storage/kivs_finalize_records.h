// KivsFinalizeRecords: what the finalize worker writes about its own work on task files beside
// the lifecycle's transitions: its claims on files (finalize_started_at, finalize_boot_id), the
// pauses of files that wait for something (finalize_deferred_code, finalize_backoff_sec,
// finalize_retry_at), the event of a file it could not finalise and the error state of a task
// whose send approval could not be filed. Tables written: task_file, task, task_event,
// storage_reservation. Each call is one statement or one transaction on the caller's connection;
// the caller decides on retries. Failures are "<code>:<db text>".
#pragma once

#include <QSqlDatabase>
#include <QString>

class KivsFinalizeRecords {
public:
    explicit KivsFinalizeRecords(QSqlDatabase db);

    // Lets go of the claim a killed run left on a file that is still ready and unfinished.
    // "stale_finalize_clear_failed:<db>".
    bool clearStaleClaim(qint64 filePk, qint64 now, QString *err) const;
    // Takes the claims of earlier processes (another boot id) over as the oldest possible claim;
    // a claim already made that old (given back at a stop, or taken over before) is nobody's and
    // is left for the stale-claim pass. The number of files, or -1 with
    // "finalize_takeover_failed:<db>".
    int takeOverEarlierProcessClaims(const QString &bootId, QString *err) const;
    // At an ordered stop: the claims of the process `bootId` are made the oldest possible claim
    // alike, so the stale-claim pass of the next start recovers them and its takeover finds none.
    // The number of files, or -1 with "finalize_takeover_failed:<db>".
    int giveBackClaimsOf(const QString &bootId, QString *err) const;
    // Lets go of the claim and records why the file waits and when it is tried again.
    // "finalize_deferral_failed:<db>".
    bool deferFile(qint64 filePk, const QString &code, qint64 pauseSeconds, qint64 retryAt, QString *err) const;
    // The file waits for nothing any more. "finalize_deferral_failed:<db>".
    bool clearDeferral(qint64 filePk, QString *err) const;
    // Every ready file that waited for `code` goes on; the number of files, or -1 with
    // "finalize_deferral_failed:<db>".
    int endWaitsFor(const QString &code, QString *err) const;
    // The event of a file that failed its finalisation. "finalize_failure_event_failed:<db>",
    // "finalize_failure_event_state_conflict" (no such file of the task).
    bool recordFinalizeFailure(qint64 taskPk, qint64 filePk, const QString &reason, qint64 now, QString *err) const;
    // A task whose send approval could not be filed fails with `code` in one write transaction: its
    // files wait no longer than a filed approval would have, the event says why and its storage
    // reservation is given back. Errors carry the prefix "approval_submission_error_":
    // "tx_begin_failed:", "update_failed:", "state_conflict", "event_failed:", "event_missing",
    // "reservation_release_failed:", "tx_commit_failed:".
    bool failApprovalSubmission(qint64 taskPk, const QString &code, qint64 now, QString *err) const;

private:
    QSqlDatabase m_db;
};
