#include "server/kivs_drogon_server_workers.h"

#include "archive/kivs_archive.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_thread.h"
#include "preview/kivs_preview_service.h"
#include "task/kivs_task.h"
#include "task/kivs_task_download.h"
#include "task/kivs_task_finalizer.h"
#include "xfer/kivs_xfer.h"
#include "xfer/kivs_xfer_puller.h"
#include "xfer/kivs_xfer_sender.h"

#include <QDeadlineTimer>

#include <QDebug>

#include <algorithm>
#include <functional>

KivsTickWorker::KivsTickWorker(const KivsConfig &config, const char *name, QObject *parent)
    : QObject(parent), m_config(config), m_name(name)
{
}

KivsTickWorker::~KivsTickWorker()
{
    removeWake();
}

void KivsTickWorker::start()
{
    if (m_timer || !mayStart())
        return;
    m_timer = new QTimer(this);
    m_timer->setInterval(std::max(1, tickIntervalMs()));
    QObject::connect(m_timer, &QTimer::timeout, this, [this] { runTick(); });
    m_timer->start();
    if (const std::optional<KivsWorkerKind> kind = wakeKind()) {
        // Called on the requesting thread: it only queues the tick on the worker's own.
        kivsSetWorkerWake(*kind, this, [this] {
            if (!m_wakeQueued.exchange(true))
                QMetaObject::invokeMethod(this, [this] { wakeTick(); }, Qt::QueuedConnection);
        });
        m_installedWake = kind;
    }
    runTick();
}

void KivsTickWorker::removeWake()
{
    if (m_installedWake)
        kivsClearWorkerWake(*m_installedWake, this);
    m_installedWake.reset();
}

void KivsTickWorker::wakeTick()
{
    m_wakeQueued.store(false);
    if (QThread::currentThread()->isInterruptionRequested())
        return;
    if (m_inTick) {
        m_tickAgain = true;
        return;
    }
    runTick();
}

void KivsTickWorker::tickAgainSoon()
{
    if (QThread::currentThread()->isInterruptionRequested())
        return;
    QTimer::singleShot(0, this, [this] { runTick(); });
}

void KivsTickWorker::runTick()
{
    // A tick that processes events could see the next timeout while it runs; skip it then.
    if (m_inTick)
        return;
    m_inTick = true;
    tick();
    m_inTick = false;
    m_completedTicks.fetch_add(1);
    if (m_tickAgain) {
        m_tickAgain = false;
        tickAgainSoon();
    }
}

KivsPreviewWorker::KivsPreviewWorker(const KivsConfig &config, QObject *parent)
    : KivsTickWorker(config, "preview", parent)
{
}

int KivsPreviewWorker::tickIntervalMs() const
{
    return std::max(1000, config().xfer.pollIntervalMs);
}

// One office preview job per tick: a conversion holds the thread for up to its deadline, and the
// thread's event loop turns between two jobs (a stop is seen there). A tick that handled a job is
// followed at once by the next, so a queue of conversions runs back to back; only a tick that found
// the queue empty leaves the thread to the timer (or to the wake of the next queued job).
void KivsPreviewWorker::tick()
{
    KivsThreadDbUnit unit(config());
    QString err;
    int handled = 0;
    if (KivsDb *db = unit.db(&err)) {
        const KivsPreviewService previews(config(), db->db());
        // A pass that handled a job recorded any failure in the job row itself.
        handled = previews.processPendingOfficePreviewJobs(QStringLiteral("preview-worker"), 1, &err);
        if (handled >= 0)
            err.clear();
    }
    if (!err.isEmpty())
        qWarning("preview worker job failed: %s", qPrintable(err));
    if (handled > 0)
        tickAgainSoon();
}

KivsXferWorker::KivsXferWorker(const KivsConfig &config, QObject *parent)
    : KivsTickWorker(config, "xfer", parent)
    , m_network(std::make_unique<KivsXferNetwork>())
{
}

KivsXferWorker::~KivsXferWorker() = default;

int KivsXferWorker::tickIntervalMs() const
{
    return config().xfer.pollIntervalMs;
}

void KivsXferWorker::tick()
{
    KivsThreadDbUnit unit(config());
    QString err;
    int pulled = 0;
    if (KivsDb *db = unit.db(&err)) {
        KivsXferSender sender(config(), db->db());
        KivsXferPuller puller(config(), db->db());
        sender.setNetwork(m_network.get());
        puller.setNetwork(m_network.get());
        sender.requestPendingXfers(&err);
        if (err.isEmpty()) {
            pulled = std::max(0, puller.pullMissingChunks(config().xfer.xferConcurrency, &err));
        }
        if (err.isEmpty())
            sender.ackFinishedReceiveTasks(&err);
    }
    if (!err.isEmpty())
        qWarning("xfer worker tick err %s", qUtf8Printable(err));
    m_network->releaseRetired();
    if (pulled > 0)
        tickAgainSoon();
}

KivsXferFinalizeWorker::KivsXferFinalizeWorker(const KivsConfig &config, QObject *parent)
    : KivsTickWorker(config, "finalizer", parent)
{
}

int KivsXferFinalizeWorker::tickIntervalMs() const
{
    return config().xfer.pollIntervalMs;
}

void KivsXferFinalizeWorker::stop()
{
    requestStop();
    removeWake();
    if (timer())
        timer()->stop();
}

void KivsXferFinalizeWorker::tick()
{
    if (stopRequested())
        return;
    KivsThreadDbUnit unit(config());
    QString err;
    KivsDb *db = unit.db(&err);
    if (db) {
        const KivsTaskService tasks(config(), db->db());
        const KivsTaskDownloadService downloads(config(), db->db());
        const KivsTaskFinalizer finalizer(config(), db->db());
        // In order; each step runs only while the tick has no error and no stop was asked for.
        // Decrypt-on-download jobs come first, at most five per tick, so finalisation is never
        // held up for long; the clean-up of cancelled tasks comes last.
        const std::function<bool(QString *)> steps[] = {
            [&](QString *e) {
                return downloads.processPendingDownloadDecryptJobs(QStringLiteral("download-decrypt-worker"), 5, e) >= 0;
            },
            [&](QString *e) { return finalizer.processPendingFinalizes(e); },
            [&](QString *e) { return finalizer.processPendingSendApprovals(e, &m_sendApprovalRetry); },
            [&](QString *e) { return finalizer.recoverStaleFinalizes(e); },
            [&](QString *e) { return m_cancelledSweep.run(tasks, kivsNowSecs(), e) >= 0; },
        };
        for (const auto &step : steps) {
            if (!err.isEmpty() || stopRequested())
                break;
            if (!step(&err) && err.isEmpty())
                err = QStringLiteral("finalize_step_failed");
        }
    }
    if (!err.isEmpty())
        qWarning("finalize worker tick err %s", qUtf8Printable(err));
}

KivsArchiveWorker::KivsArchiveWorker(const KivsConfig &config, QObject *parent)
    : KivsTickWorker(config, "archive", parent)
{
}

int KivsArchiveWorker::tickIntervalMs() const
{
    return std::max(2000, config().xfer.pollIntervalMs);
}

// A task finished longer ago than this with a file waiting and no archive job lost the job's
// enqueue; the pass that looks for them runs once a minute.
constexpr qint64 kMissedArchiveGraceSeconds = 120;
constexpr qint64 kMissedArchiveIntervalMs = 60000;

void KivsArchiveWorker::tick()
{
    QString err;
    KivsThreadDbUnit unit(config());
    KivsDb *db = unit.db(&err);
    if (db) {
        KivsArchiveService archive(config(), db->db());
        if (!m_sinceRecovery.isValid() || m_sinceRecovery.hasExpired(kMissedArchiveIntervalMs)) {
            m_sinceRecovery.start();
            QString recoveryErr;
            if (archive.enqueueMissedArchiveTasks(kMissedArchiveGraceSeconds, 20, &m_recoveryCursor, &recoveryErr) < 0)
                qWarning("archive recovery pass failed: %s", qUtf8Printable(recoveryErr));
        }
        if (archive.processPendingArchiveJobs(QStringLiteral("archive-worker"), 1, &err) >= 0)
            err.clear();
    }
    if (!err.isEmpty())
        qWarning("archive worker job failed: %s", err.toLocal8Bit().constData());
}

// ---------------------------------------------------------------------------------------------

namespace {

template <typename Worker>
Worker *startWorker(QThread &thread, const KivsConfig &config, const char *threadName)
{
    auto *worker = new Worker(config);
    worker->moveToThread(&thread);
    thread.setObjectName(QString::fromLatin1(threadName));
    // The thread owns the worker: the timer is created on the thread once it runs, and the
    // worker is deleted there when its event loop has ended.
    QObject::connect(&thread, &QThread::started, worker, [worker] { worker->start(); });
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    kivsStartThreadAndWaitUntilRunning(thread);
    return worker;
}

} // namespace

bool kivsStartThreadAndWaitUntilRunning(QThread &thread)
{
    thread.start();
    QDeadlineTimer deadline(10000);
    while (!thread.eventDispatcher() && !thread.isFinished() && !deadline.hasExpired())
        QThread::msleep(1);
    return thread.eventDispatcher() && !thread.isFinished();
}

DrogonQtWorkers::~DrogonQtWorkers()
{
    stop();
}

bool DrogonQtWorkers::start(const KivsConfig &config)
{
    m_preview = startWorker<KivsPreviewWorker>(m_previewThread, config, "kivs-preview");
    m_xfer = startWorker<KivsXferWorker>(m_xferThread, config, "kivs-xfer");
    m_finalizer = startWorker<KivsXferFinalizeWorker>(m_finalizerThread, config, "kivs-finalizer");
    m_archive = startWorker<KivsArchiveWorker>(m_archiveThread, config, "kivs-archive");
    return allRunning();
}

bool DrogonQtWorkers::allRunning() const
{
    return m_previewThread.isRunning() && m_xferThread.isRunning()
           && m_finalizerThread.isRunning() && m_archiveThread.isRunning();
}

void DrogonQtWorkers::stopThread(QThread *thread, const char *name, int sliceMs)
{
    if (!thread->isRunning())
        return;
    thread->requestInterruption();
    thread->quit();
    // No overall limit: a tick in progress is allowed to finish.
    while (!thread->wait(sliceMs)) {
        qWarning("drogon %s worker thread is still stopping; waiting for in-flight work", name);
    }
}

void DrogonQtWorkers::stop(int sliceMs)
{
    stopThread(&m_archiveThread, "archive", sliceMs);
    if (m_finalizer && m_finalizerThread.isRunning()) {
        KivsXferFinalizeWorker *finalizer = m_finalizer;
        finalizer->requestStop();
        QMetaObject::invokeMethod(finalizer, [finalizer] { finalizer->stop(); }, Qt::QueuedConnection);
    }
    stopThread(&m_finalizerThread, "finalizer", sliceMs);
    stopThread(&m_xferThread, "xfer", sliceMs);
    stopThread(&m_previewThread, "preview", sliceMs);
    // The threads delete their workers when they finish.
    m_preview = nullptr;
    m_xfer = nullptr;
    m_finalizer = nullptr;
    m_archive = nullptr;
}
