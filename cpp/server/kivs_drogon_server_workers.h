// The four long-running worker objects of the server and the threads that carry them. Each
// worker lives on its own QThread, ticks from a timer created on that thread and never runs two
// ticks at once. The work of each tick belongs to the subsystem that owns the worker; until it
// is filled in, a tick does nothing.
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_worker_wake.h"
#include "task/kivs_task.h"
#include "task/kivs_task_finalizer.h"

#include <QElapsedTimer>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>

class KivsXferNetwork;

// Starts the thread and returns once it runs with its event dispatcher (false if it ended or did
// not get that far within ten seconds). A dispatcher needs descriptors and a thread that cannot
// get them aborts the process, so the server's threads make theirs before it accepts connections.
bool kivsStartThreadAndWaitUntilRunning(QThread &thread);

// The workers carry no Qt meta-object: the thread's signals are connected to lambdas, so no
// code generation step is needed.
// Shared tick machinery: a timer on the worker's own thread and a guard so a tick that is still
// running (for example one that spins a nested event loop) is skipped rather than re-entered.
class KivsTickWorker : public QObject {
public:
    KivsTickWorker(const KivsConfig &config, const char *name, QObject *parent = nullptr);
    template <typename... Rest>
    KivsTickWorker(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary
    ~KivsTickWorker() override;

    const KivsConfig &config() const { return m_config; }
    const char *workerName() const { return m_name; }
    // Number of ticks that ran to completion; read from any thread.
    qint64 completedTicks() const { return m_completedTicks.load(); }

    // Creates the tick timer on the worker's own thread and runs one tick at once. A second
    // call does nothing.
    void start();

protected:
    virtual int tickIntervalMs() const = 0;
    virtual void tick() = 0;
    // False keeps start() from arming the worker.
    virtual bool mayStart() const { return true; }
    // The work a request can wake this worker for (kivsWakeWorker); start() installs the wake.
    virtual std::optional<KivsWorkerKind> wakeKind() const { return std::nullopt; }
    // Removes the wake start() installed; a stopping worker takes no more wakes.
    void removeWake();
    QTimer *timer() const { return m_timer; }
    // Queues one more tick to run as soon as the thread's event loop turns (not one period later),
    // unless the thread is being stopped.
    void tickAgainSoon();

private:
    void runTick();
    // A wake's tick, on the worker's thread: one that comes while a tick runs (a nested event
    // loop) makes that tick run once more when it ends, so the woken work is never left for the
    // timer.
    void wakeTick();

    const KivsConfig &m_config;
    const char *m_name;
    QTimer *m_timer = nullptr;
    bool m_inTick = false;
    bool m_tickAgain = false;
    // The wake start() installed: the destructor cannot ask wakeKind() any more.
    std::optional<KivsWorkerKind> m_installedWake;
    // Set while a wake's tick is queued: a burst of wakes queues one tick.
    std::atomic<bool> m_wakeQueued{false};
    std::atomic<qint64> m_completedTicks{0};
};

// The office preview worker: runs the queued conversion jobs one after another, woken by a request
// that queued one; the timer only finds jobs no wake announced (a retry whose time came).
class KivsPreviewWorker : public KivsTickWorker {
public:
    explicit KivsPreviewWorker(const KivsConfig &config, QObject *parent = nullptr);
    template <typename... Rest>
    explicit KivsPreviewWorker(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

protected:
    int tickIntervalMs() const override;
    void tick() override;
    std::optional<KivsWorkerKind> wakeKind() const override { return KivsWorkerKind::Preview; }
};

// The transfer worker: transfer requests of released tasks, chunk pulls of mirror tasks, then
// acknowledgements of finished mirrors, each pass through the thread's kept connection. It keeps
// one network manager per peer across ticks (kept-alive TLS connections), and a pass that pulled
// chunks is followed at once by the next, so a transfer is not paced by the poll interval.
class KivsXferWorker : public KivsTickWorker {
public:
    explicit KivsXferWorker(const KivsConfig &config, QObject *parent = nullptr);
    template <typename... Rest>
    explicit KivsXferWorker(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary
    ~KivsXferWorker() override;

protected:
    int tickIntervalMs() const override;
    void tick() override;

private:
    std::unique_ptr<KivsXferNetwork> m_network;
};

// The finalize worker can be asked to stop from another thread; a running tick checks the flag
// between its steps.
class KivsXferFinalizeWorker : public KivsTickWorker {
public:
    explicit KivsXferFinalizeWorker(const KivsConfig &config, QObject *parent = nullptr);
    template <typename... Rest>
    explicit KivsXferFinalizeWorker(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    void requestStop() { m_stopRequested.store(true); }
    bool stopRequested() const { return m_stopRequested.load(); }

    // Sets the stop flag and stops the tick timer; runs on the worker's own thread.
    void stop();

protected:
    int tickIntervalMs() const override;
    // Pending finalisations, pending send approvals, stale claims, the clean-up of cancelled
    // tasks: each step only while the tick has no error and no stop was asked for; a failed tick
    // is logged once.
    void tick() override;
    bool mayStart() const override { return !stopRequested(); }
    std::optional<KivsWorkerKind> wakeKind() const override { return KivsWorkerKind::Finalize; }

private:
    std::atomic<bool> m_stopRequested{false};
    KivsCancelledTaskSweep m_cancelledSweep;
    KivsSendApprovalRetry m_sendApprovalRetry;
};

class KivsArchiveWorker : public KivsTickWorker {
public:
    explicit KivsArchiveWorker(const KivsConfig &config, QObject *parent = nullptr);
    template <typename... Rest>
    explicit KivsArchiveWorker(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

protected:
    int tickIntervalMs() const override;
    void tick() override;

private:
    // The recovery pass of lost archive enqueues runs on the first tick and then once a minute.
    QElapsedTimer m_sinceRecovery;
    qint64 m_recoveryCursor = 0;
};

// The four worker threads in their start order: preview, xfer, finalizer, archive.
class DrogonQtWorkers {
public:
    DrogonQtWorkers() = default;
    ~DrogonQtWorkers();
    DrogonQtWorkers(const DrogonQtWorkers &) = delete;
    DrogonQtWorkers &operator=(const DrogonQtWorkers &) = delete;

    // Creates the threads and workers and starts the threads; true when all four run.
    bool start(const KivsConfig &config);
    // Stops archive, finalizer, xfer, preview in that order, waiting for any tick in progress.
    // `sliceMs` is the length of one wait between the "still stopping" warnings.
    void stop(int sliceMs = 5000);
    bool allRunning() const;

private:
    void stopThread(QThread *thread, const char *name, int sliceMs);

    QThread m_previewThread;
    QThread m_xferThread;
    QThread m_finalizerThread;
    QThread m_archiveThread;
    KivsPreviewWorker *m_preview = nullptr;
    KivsXferWorker *m_xfer = nullptr;
    KivsXferFinalizeWorker *m_finalizer = nullptr;
    KivsArchiveWorker *m_archive = nullptr;
};
