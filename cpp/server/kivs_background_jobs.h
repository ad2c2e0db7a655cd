// Periodic housekeeping on the thread "drogon-background-jobs": the maintenance pass, the
// pending export jobs, the alert evaluation and, on supervising nodes, the automatic
// supervision sync. Every run opens its own database connection and builds the services it
// calls for that run only. Failures are logged, never fatal; the frequent runs log a failure
// once and its recovery once.
#pragma once
#include "base/kivs_config.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

// Stop request shared by the jobs thread and the thread that stops it. The runners check it
// between timer runs and between the steps of a pass, so the thread always ends by itself and
// never while it holds a lock.
struct KivsBackgroundJobsStop {
    std::atomic<bool> requested{false};
    bool isRequested() const { return requested.load(); }
};

class DrogonBackgroundJobs {
public:
    DrogonBackgroundJobs() = default;
    ~DrogonBackgroundJobs();
    DrogonBackgroundJobs(const DrogonBackgroundJobs &) = delete;
    DrogonBackgroundJobs &operator=(const DrogonBackgroundJobs &) = delete;

    // Creates the thread and its context object and starts the thread; the timers are set up
    // on the thread when it starts. True when the thread runs. `config` must outlive the jobs.
    bool start(const KivsConfig &config);
    // Asks the runners to stop (the flag, and the thread's interruption request for a run that
    // waits in a nested event loop), ends the thread's event loop and waits for it in slices of
    // `sliceMs`, logging a warning after every slice that ends with the thread still running.
    void stop(int sliceMs = 5000);
    bool isRunning() const { return m_thread && m_thread->isRunning(); }

private:
    std::unique_ptr<QThread> m_thread;
    QObject *m_context = nullptr;
    std::shared_ptr<KivsBackgroundJobsStop> m_stop;
};

// Writes the rate limiter's counts (policy/kivs_rate_limit.h) on a thread of its own,
// "drogon-rate-limit-flush", every `periodMs`, so that a busy housekeeping pass never delays it;
// stop() ends the thread and writes what is left on the calling thread.
class DrogonRateLimitFlusher {
public:
    DrogonRateLimitFlusher() = default;
    ~DrogonRateLimitFlusher();
    DrogonRateLimitFlusher(const DrogonRateLimitFlusher &) = delete;
    DrogonRateLimitFlusher &operator=(const DrogonRateLimitFlusher &) = delete;

    // `config` must outlive the flusher.
    bool start(const KivsConfig &config, int periodMs = 250);
    void stop();

private:
    const KivsConfig *m_config = nullptr;
    std::unique_ptr<QThread> m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
};

// Timer set-up, run on the jobs thread when it starts: the timers become children of `context`
// and refer to `config`, which must outlive them.
void kivsSetupDrogonBackgroundTimers(const KivsConfig &config, QObject *context,
                                     std::shared_ptr<KivsBackgroundJobsStop> stop);

// The four runners. `stop` may be null (a run that nobody can interrupt).
void runDrogonMaintenanceJobs(const KivsConfig &config, const KivsBackgroundJobsStop *stop = nullptr);
void runDrogonPendingExportJobs(const KivsConfig &config, const KivsBackgroundJobsStop *stop = nullptr);
void runDrogonAlertEvaluation(const KivsConfig &config, const KivsBackgroundJobsStop *stop = nullptr);
void runDrogonSupervisionAutoSync(const KivsConfig &config, const KivsBackgroundJobsStop *stop = nullptr);

// Whether this node runs the automatic supervision sync.
bool kivsSupervisionAutoSyncEnabled(const KivsConfig &config);

// The result loggers: each remembers the last error text per configuration file and logs only
// a change (a new failure text, or the recovery to success). A busy checkpoint counts as success
// to the storage recovery's logger.
void logMaintenanceDatabaseResult(const KivsConfig &config, const QString &err);
void logStorageRecoveryResult(const KivsConfig &config, const QString &err, bool withoutDatabase);
void logTerminalReservationReconcileResult(const KivsConfig &config, const QString &err);
void logPendingExportResult(const KivsConfig &config, const QString &err);
void logAlertEvaluationResult(const KivsConfig &config, const QString &err);
void logRateLimitFlushResult(const KivsConfig &config, const QString &err);
