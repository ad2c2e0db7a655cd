// KivsTaskFinalizer: finalisation on the transfer-finalize worker. A completely received task
// file is assembled, checked against its hashes, scanned, encrypted where its frozen plan says
// so, and committed; the last file of a task moves the task on by its approval state and
// destination. It also records what finalisation leaves when a file cannot become final or a
// finalised task cannot enter its send approval. Its files:
//   kivs_task_finalize.cpp           finalizeFile and its steps
//   kivs_task_finalize_passes.cpp    the worker passes, deferred files and their pauses, the
//                                    takeover of an earlier process's claims
//   kivs_task_finalize_assembly.cpp  building the plain final from the chunk files (kivs_task_finalize.h)
//   kivs_task_finalize_stream.cpp    the one reading of the final: digest, scan and encryption
//   kivs_task_finalize_failure.cpp   failed files and failed approval submissions recorded on their tasks
//
// A file that cannot be finalised now fails or waits alone: the pass goes on with the others.
// A file that waits (a storage refusal, a full data volume, a scanner outage, a failure that
// may pass) gets a next-attempt time that puts it behind the files that do not wait, with a
// pause of its own where trying again at once would only repeat the failure (doubling from one
// second up to a minute); the wait is logged when it starts and when it ends, and a scanner
// outage once for all files. Every line about a file names its task, its file and the code.
//
// Built per worker tick from the configuration and the tick's connection. Tables written here:
// task_file_crypto (through the task service's file crypto); every other write goes through the
// services it calls (which folder owns which table: tests/layers/kivs_table_owners.txt): task_event
// (the two failure events), file_library (a library upload's status) and task_file (a claim given
// back or taken over, a file's next attempt, pause and deferral) through the storage layer's
// finalize and library records, task and task_file through the lifecycle service, the upload
// manifest, the security facts, the content ledger, storage_reservation, the approval tables and
// the archive queue.
#pragma once
#include "base/kivs_config.h"
#include "task/kivs_task_finalize.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

#include <unordered_map>

// One file ready for finalisation as the worker selects it.
struct FinalizeCandidate {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString srcNode;
    qint64 tenantId = 0;
    QString corpId;
    QString taskId;
    QString fileId;
    qint64 size = 0;
    qint64 chunkSize = 0;
    int chunkCount = 0;
};

struct FinalizeWork;

// The send-approval submissions that failed lately, kept by the finalize worker from tick to tick.
// A task whose submission fails with an error that is not recorded on it (a finalised file without
// its digest, an approval level whose title or leader cannot be resolved, a busy database) is tried
// again at the next pass, then after a pause that doubles from two seconds up to five minutes.
// Without the pause such a task would be tried and logged on every tick, and ten of them, the
// oldest of the pass, would keep every later task from its approval for good.
class KivsSendApprovalRetry {
public:
    static constexpr qint64 kFirstPauseSeconds = 2;
    static constexpr qint64 kLongestPauseSeconds = 300;
    // How long after its pause ended a task no pass tried is forgotten (it has left the pass).
    static constexpr qint64 kForgetSeconds = 900;

    // The tasks not to try at `now`, as a JSON array of task row ids for the pass's query.
    QByteArray waitingTaskIds(qint64 now);
    // Records a failure at `now`; the pause before the next attempt, in seconds.
    qint64 failed(qint64 taskPk, qint64 now);
    void succeeded(qint64 taskPk) { m_failures.erase(taskPk); }
    // When the task may be tried again; 0 when it is not paused.
    qint64 retryAt(qint64 taskPk) const;

private:
    struct Failure {
        qint64 pause = 0;   // after the latest failure, in seconds
        qint64 retryAt = 0;
    };
    std::unordered_map<qint64, Failure> m_failures;
};

class KivsTaskFinalizer {
public:
    KivsTaskFinalizer(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsTaskFinalizer(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- The worker steps (kivs_task_finalize_passes.cpp) ----
    // Up to 10 ready files whose next attempt is due (those that never waited first) finalised,
    // up to 10 waiting tasks submitted for send approval, up to 10 stale claims recovered and
    // finalised again. A file or task that fails or waits is logged and the pass goes on; false
    // with `err` only when the pass could not read its work. A send-approval pass given `retry`
    // leaves out the tasks paused there and records its failures in it; `now` 0 is the clock's.
    bool processPendingFinalizes(QString *err) const;
    bool processPendingSendApprovals(QString *err, KivsSendApprovalRetry *retry = nullptr, qint64 now = 0) const;
    bool recoverStaleFinalizes(QString *err) const;
    // At start-up, before any worker runs: the finalisation claims of this node's earlier process
    // (another boot identity, or none) are made stale at once, so the first pass recovers them.
    // The number taken over, -1 on failure ("finalize_takeover_failed:<db>").
    int takeOverEarlierProcessClaims(QString *err) const;
    // At an ordered stop, once the finalize worker has stopped: this process's own claims are
    // made stale alike, for the next start's first pass. The number given back, -1 on failure.
    int giveBackThisProcessClaims(QString *err) const;

    // Turns one completely received file into a finished one: storage check, expansion permit,
    // claim and processing lease, assembly, hash check, scan, encryption where planned, the commit
    // that moves file and task on, then the follow-ups. True: finalised, or nothing to do now
    // (claimed elsewhere, the permit busy, a scanner outage the file waits out). False: `err`
    // holds the failure; `claimed` (may be null) tells whether the file had been claimed by then.
    bool finalizeFile(const FinalizeCandidate &c, QString *err, bool *claimed = nullptr) const;

    // ---- Finalisation failures (kivs_task_finalize_failure.cpp) ----
    // The "file.finalize_failed" event of a task file, the reason stored whole. Errors:
    // "finalize_failure_event_failed:<db>", "finalize_failure_event_state_conflict".
    bool recordFinalizeFailure(qint64 taskPk, qint64 filePk, const QString &reason, QString *err = nullptr) const;
    // File and task to 'E' (lifecycle service), then the file's outputs abandoned (content ledger).
    bool markFileError(qint64 taskPk, qint64 filePk, const QString &reason, QString *err = nullptr) const;
    // A task waiting for its approval ("awaiting_files" or "pending") to 'E' with the base code of
    // `error`, its "task.approval_submission_failed" event and its reservation released, in one
    // transaction. Errors carry the prefix "approval_submission_error_" ("..._state_conflict" when
    // the task is not waiting).
    bool markTaskApprovalSubmissionError(qint64 taskPk, const QString &error, QString *err = nullptr) const;

private:
    // The steps of finalizeFile, in order. Each returns false to end the finalisation with the
    // value in `w.result` (true for "nothing to do now"), true to go on.
    // The file's row, storage admission, the expansion permit, the final's artifact, the claim and
    // the processing lease.
    bool claimStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err, bool *claimed) const;
    // The plain final built from the chunk files, readable by the front proxy; left to the
    // streaming pass when that can build it (several chunks, a declared digest), so that the scan
    // follows the copy instead of waiting for it.
    bool assembleStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const;
    // The final built where left to it and read once (kivs_task_finalize_stream.h): its digests
    // taken, its bytes scanned and encrypted where those stages will want it; nothing recorded or
    // made durable. Ends the finalisation only for an assembly it could not finish: the steps after
    // it judge what the pass found.
    bool streamStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const;
    // How a multi-chunk final is built from this file's chunks.
    KivsFinalAssembly finalAssembly(const FinalizeCandidate &c, const FinalizeWork &w) const;
    // A final that could not be built: the integrity failure recorded, the upload reopened where
    // its chunks were lost, else the file failed.
    bool assemblyFailed(const FinalizeCandidate &c, FinalizeWork &w, const QString &error, QString *err) const;
    // The built final made readable by the front proxy.
    bool finalReadable(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const;
    // The final's digests checked against what the client declared.
    bool hashStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const;
    // The antivirus verdict recorded; a scanner outage gives the claim back for a later tick.
    bool scanStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const;
    // Where the frozen plan says so: the archive capture, then encryption into the cipher file.
    bool encryptStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const;
    // One write moving file (and with the last file, task) on.
    bool commitStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const;
    // Follow-ups: logged, never failing the finalisation, except a send approval that cannot start.
    bool followUpStep(const FinalizeCandidate &c, FinalizeWork &w, QString *err) const;
    // The failure records of a file that cannot become final: its event, its stage, its error.
    bool failFile(const FinalizeCandidate &c, FinalizeWork &w, const QString &eventReason, const QString &stage,
                  const QString &fileError, const QString &returned, QString *err) const;
    // A "chunk-merkle-v1" upload whose stored chunks were lost or damaged goes back to the client
    // instead of failing: true when the upload was reopened.
    bool reopenCommittedUpload(const FinalizeCandidate &c, const FinalizeWork &w, const QString &error) const;
    // The claimed file's attempt given up for a later one: what it assembled removed, the stages
    // it left active or failed set back, its claim given back with `code` as its deferral (a full
    // data volume reported to storage admission). Ends the finalisation as "nothing to do now".
    bool waitForLater(const FinalizeCandidate &c, FinalizeWork &w, const QString &code, QString *err) const;

    // ---- Deferred files (kivs_task_finalize_passes.cpp) ----
    enum class Pause { None, Grow };
    // The file waits for a later pass with `code`: its claim (if any) given back, its next attempt
    // now (Pause::None: behind the files that do not wait) or after its pause, which doubles up to
    // a minute. A new deferral is logged once; a scanner outage only when no other file waits for
    // the scanner already.
    bool deferFile(const FinalizeCandidate &c, const QString &code, Pause pause, QString *err,
                   const QString &detail = QString()) const;
    // A file finalised: its deferral and pause are over (a storage wait logs its end).
    void endDeferral(const FinalizeCandidate &c) const;
    // A scan succeeded: every file waiting for the scanner goes on at once; logged when any did.
    void endScannerOutage() const;
    // What a pass does with a file that neither finished nor failed: waits or fails it alone.
    void settleFile(const FinalizeCandidate &c, const QString &fileErr, bool claimed) const;
    // A claimed file whose task was cancelled meanwhile: what its attempt wrote is removed and released.
    void abandonCancelledFile(const FinalizeCandidate &c) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
