#include "server/kivs_background_jobs.h"
#include "server/kivs_drogon_server_workers.h"

#include "audit/kivs_alert.h"
#include "base/kivs_time.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_thread.h"
#include "filepolicy/kivs_extract_grant.h"
#include "identity/kivs_account_housekeeping.h"
#include "policy/kivs_rate_limit.h"
#include "retention/kivs_audit_export.h"
#include "retention/kivs_retention.h"
#include "retention/kivs_storage_cleanup.h"
#include "storage/kivs_storage_capacity.h"
#include "supervision/kivs_supervision.h"

#include <QDebug>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

// A task finishes and starts its files' retention clock in one pass of the finaliser or the
// approval; a task finished longer ago than this without a clock lost that start.
constexpr qint64 kMissedClockGraceSeconds = 600;
// The least time between two recovery passes that the one-second timer runs for a latched volume.
constexpr qint64 kRecoveryWatchSeconds = 3;

// One de-duplicating logger: a mutex and the last text logged per configuration file.
struct ResultLog {
    QMutex mutex;
    QHash<QString, QString> last;
};

// Logs `err` when it differs from the last text remembered for this configuration: a failure
// with `failure` (a printf format taking the text), a recovery with `recovered`.
void logChanged(ResultLog &log, const KivsConfig &config, const QString &err, const char *failure,
                const char *recovered)
{
    QMutexLocker lock(&log.mutex);
    const QString previous = log.last.value(config.configPath);
    if (previous == err)
        return;
    log.last.insert(config.configPath, err);
    if (!err.isEmpty())
        qWarning(failure, qUtf8Printable(err));
    else
        qInfo("%s", recovered);
}

bool stopRequested(const KivsBackgroundJobsStop *stop)
{
    return stop && stop->isRequested();
}

} // namespace

void logMaintenanceDatabaseResult(const KivsConfig &config, const QString &err)
{
    static ResultLog log;
    logChanged(log, config, err, "drogon maintenance db open failed: %s",
               "drogon maintenance database restored");
}

void logStorageRecoveryResult(const KivsConfig &config, const QString &err, bool withoutDatabase)
{
    static ResultLog log;
    // A checkpoint that other connections keep from finishing (the normal case under load) is no
    // failure: the probe read the database, and the next pass tries the checkpoint again.
    const QString failure = err == QLatin1String("storage_metadata_checkpoint_busy") ? QString() : err;
    logChanged(log, config, failure,
               withoutDatabase ? "drogon maintenance storage recovery job failed without db: %s"
                               : "drogon maintenance storage recovery job failed: %s",
               "drogon maintenance storage recovery job restored");
}

void logTerminalReservationReconcileResult(const KivsConfig &config, const QString &err)
{
    static ResultLog log;
    logChanged(log, config, err, "drogon maintenance terminal reservation reconciliation failed: %s",
               "drogon maintenance terminal reservation reconciliation restored");
}

void logPendingExportResult(const KivsConfig &config, const QString &err)
{
    static ResultLog log;
    logChanged(log, config, err, "drogon pending export worker failed: %s",
               "drogon pending export worker restored");
}

void logRateLimitFlushResult(const KivsConfig &config, const QString &err)
{
    static ResultLog log;
    logChanged(log, config, err, "drogon rate limit count write failed: %s", "drogon rate limit count write restored");
}

void logAlertEvaluationResult(const KivsConfig &config, const QString &err)
{
    static ResultLog log;
    logChanged(log, config, err, "drogon alert evaluator failed: %s",
               "drogon alert evaluator restored");
}

bool kivsSupervisionAutoSyncEnabled(const KivsConfig &config)
{
    const QString &role = config.supervision.role;
    return config.supervision.sync.enabled
           && (role == QLatin1String("regulator") || role == QLatin1String("park"));
}

namespace {
// The scheduled audit and operation-log exports, then the audit retention, in this order.
void runScheduledAuditWork(const KivsConfig &config, QSqlDatabase db, const KivsBackgroundJobsStop *stop)
{
    const KivsAuditExportService exports(config, db);
    QString err;
    if (!stopRequested(stop) && exports.runScheduledAuditExports(&err) < 0)
        qWarning("drogon maintenance scheduled audit export failed: %s", qUtf8Printable(err));
    err.clear();
    if (!stopRequested(stop) && exports.runScheduledLogExports(&err) < 0)
        qWarning("drogon maintenance scheduled log export failed: %s", qUtf8Printable(err));
    err.clear();
    if (!stopRequested(stop) && KivsRetentionService(config, db).runScheduledAuditRetention(&err) < 0)
        qWarning("drogon maintenance scheduled audit retention failed: %s", qUtf8Printable(err));
}

// The maintenance writes that wait while a volume forbids routine writes.
void runRoutineMaintenanceWrites(const KivsConfig &config, QSqlDatabase db, const KivsBackgroundJobsStop *stop)
{
    if (stopRequested(stop))
        return;
    QString err;
    if (KivsAccountHousekeeping(config, db).disableInactiveAccounts(&err) < 0)
        qWarning("drogon maintenance inactive account job failed: %s", qUtf8Printable(err));

    if (stopRequested(stop))
        return;
    err.clear();
    if (KivsAccountHousekeeping(config, db).deleteExpiredSignInRecords([stop] { return stopRequested(stop); }, &err) < 0)
        qWarning("drogon maintenance expired sign-in record cleanup failed: %s", qUtf8Printable(err));

    if (stopRequested(stop))
        return;
    err.clear();
    if (!KivsRateLimitService(config, db).cleanupExpiredBuckets(1000, nullptr, &err))
        qWarning("drogon maintenance rate limit bucket cleanup failed: %s", qUtf8Printable(err));

    err.clear();
    if (KivsExtractGrant::deleteLapsedRecords(db, kivsNowSecs(), 1000, [stop] { return stopRequested(stop); }, &err)
        < 0)
        qWarning("drogon maintenance extract window and grant cleanup failed: %s", qUtf8Printable(err));

    runScheduledAuditWork(config, db, stop);
}

// A volume latched into "recovery_only" leaves it only after a recovery pass has probed the
// database and grown its reserves back, and the maintenance pass that runs one may be an hour
// away: room that comes back would stay unused that long, uploads deferred and exports queued.
// The one-second timer therefore runs the pass itself while a latched volume has its room back
// and still waits for one, at most every few seconds (a probe that keeps failing is not retried
// every second). The timers share one thread: this pass never overlaps the maintenance pass's.
void watchStorageRecovery(const KivsConfig &config, KivsStorageVolumes &volumes)
{
    static qint64 lastPass = 0;
    const qint64 now = kivsNowSecs();
    if (now - lastPass < kRecoveryWatchSeconds || !volumes.recoveryAwaitsPass())
        return;
    lastPass = now;
    QString err;
    logStorageRecoveryResult(config, volumes.maintainRecoveryReserves(&err) ? QString() : err, false);
}
} // namespace

void runDrogonMaintenanceJobs(const KivsConfig &config, const KivsBackgroundJobsStop *stop)
{
    if (stopRequested(stop))
        return;
    // The timers run on one thread, which keeps its connection open between runs.
    KivsThreadDbUnit unit(config);
    QString err;
    KivsDb *db = unit.db(&err);
    if (!db) {
        // The recovery reserves are what lets the volume recover from a full disk, so they are
        // kept up even when the database cannot be opened.
        QString reserveErr;
        KivsStorageVolumes(config, QSqlDatabase()).maintainRecoveryReserves(&reserveErr);
        logStorageRecoveryResult(config, reserveErr, true);
        logMaintenanceDatabaseResult(config, err);
        return;
    }
    logMaintenanceDatabaseResult(config, QString());

    KivsStorageCapacity capacity(config, db->db());
    if (stopRequested(stop))
        return;
    err.clear();
    logStorageRecoveryResult(config, capacity.volumes().maintainRecoveryReserves(&err) ? QString() : err, false);

    if (stopRequested(stop))
        return;
    err.clear();
    logTerminalReservationReconcileResult(config,
                                          capacity.reconcileTerminalTaskReservations(100, &err) < 0 ? err : QString());

    // Routine writes wait while any volume is write-blocked, recovery-only or unavailable.
    if (capacity.volumes().allowsRoutineMaintenanceWrites())
        runRoutineMaintenanceWrites(config, db->db(), stop);

    // A finished task whose retention clock never started would keep its files for ever; the
    // content-lifecycle pass can only free what has a clock, so the late starts go first, also
    // while routine writes wait.
    if (stopRequested(stop))
        return;
    err.clear();
    // The maintenance timers run on one thread, the only one that reads or moves this cursor.
    static qint64 missedClockCursor = 0;
    if (KivsContentTaskFiles(config, db->db())
            .startMissedDownloadableClocks(kMissedClockGraceSeconds, 100, &missedClockCursor, &err)
        < 0)
        qWarning("drogon maintenance retention clock repeat failed: %s", qUtf8Printable(err));

    // The content-lifecycle pass comes last, also while routine writes wait: it is what frees
    // the space they wait for.
    if (stopRequested(stop))
        return;
    err.clear();
    if (KivsStorageCleanupService(config, db->db()).runScheduledContentLifecycleCleanup(&err) < 0)
        qWarning("drogon maintenance content lifecycle cleanup failed: %s", qUtf8Printable(err));
}

void runDrogonPendingExportJobs(const KivsConfig &config, const KivsBackgroundJobsStop *stop)
{
    if (stopRequested(stop))
        return;
    KivsThreadDbUnit unit(config);
    QString err;
    KivsDb *db = unit.db(&err);
    if (!db) {
        logMaintenanceDatabaseResult(config, err);
        return;
    }
    logMaintenanceDatabaseResult(config, QString());
    // Export files are routine writes: they wait while a volume is short of space.
    KivsStorageVolumes volumes(config, db->db());
    if (!volumes.allowsRoutineMaintenanceWrites()) {
        watchStorageRecovery(config, volumes);
        return;
    }
    err.clear();
    if (KivsAuditExportService(config, db->db()).processPendingExports(QStringLiteral("drogon-export-worker"), 10, &err)
        >= 0)
        err.clear();
    logPendingExportResult(config, err);
}

void runDrogonAlertEvaluation(const KivsConfig &config, const KivsBackgroundJobsStop *stop)
{
    if (stopRequested(stop))
        return;
    KivsThreadDbUnit unit(config);
    QString err;
    KivsDb *db = unit.db(&err);
    if (!db) {
        logAlertEvaluationResult(config, err);
        return;
    }
    err.clear();
    if (kivsAlertEvaluationTick(config, db->db(), &err) >= 0)
        err.clear();
    logAlertEvaluationResult(config, err);
}

void runDrogonSupervisionAutoSync(const KivsConfig &config, const KivsBackgroundJobsStop *stop)
{
    // A pass (this timer's or a manual one) may still wait for a child: this tick is skipped
    // rather than run a second pass beside it.
    if (stopRequested(stop) || !kivsSupervisionAutoSyncEnabled(config) || kivsSupervisionPassRunning())
        return;
    KivsThreadDbUnit unit(config);
    QString err;
    KivsDb *db = unit.db(&err);
    if (!db) {
        qWarning("drogon supervision auto sync db open failed: %s", qUtf8Printable(err));
        return;
    }
    err.clear();
    int status = 200;
    KivsSupervisionService(config, db->db())
        .autoSync(QJsonObject{{QStringLiteral("automatic"), true}}, &err, &status);
    if (!err.isEmpty())
        qWarning("drogon supervision auto sync failed status=%d err=%s", status, qUtf8Printable(err));
}

void kivsSetupDrogonBackgroundTimers(const KivsConfig &config, QObject *context,
                                     std::shared_ptr<KivsBackgroundJobsStop> stop)
{
    using Runner = void (*)(const KivsConfig &, const KivsBackgroundJobsStop *);
    auto addTimer = [&](Runner runner, int periodMs, int firstRunMs) {
        auto *timer = new QTimer(context);
        // A run that waits in a nested event loop (the supervision pass waiting for a child) lets
        // the other timers run inside it; its own timer's next tick is skipped, never re-entered.
        auto running = std::make_shared<bool>(false);
        const auto run = [runner, cfg = &config, stop, running] {
            if (stop->isRequested() || *running)
                return;
            *running = true;
            runner(*cfg, stop.get());
            *running = false;
        };
        QObject::connect(timer, &QTimer::timeout, context, run);
        timer->start(periodMs);
        QTimer::singleShot(firstRunMs, context, run);
    };
    // A period in milliseconds fits an int only up to 24.8 days: a longer interval (a monthly sync)
    // runs at that longest period rather than overflowing into a refused negative one.
    const auto periodOf = [](int seconds) {
        return int(std::min<qint64>(qint64(std::max(1, seconds)) * 1000, std::numeric_limits<int>::max()));
    };
    addTimer(&runDrogonMaintenanceJobs, periodOf(config.maintenance.intervalSeconds), 250);
    addTimer(&runDrogonPendingExportJobs, 1000, 500);
    addTimer(&runDrogonAlertEvaluation, 1000, 750);
    if (kivsSupervisionAutoSyncEnabled(config))
        addTimer(&runDrogonSupervisionAutoSync,
                 periodOf(config.supervision.sync.intervalSeconds), 100);
}

DrogonBackgroundJobs::~DrogonBackgroundJobs()
{
    stop();
}

bool DrogonBackgroundJobs::start(const KivsConfig &config)
{
    if (m_thread)
        return m_thread->isRunning();
    m_stop = std::make_shared<KivsBackgroundJobsStop>();
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("drogon-background-jobs"));
    m_context = new QObject;
    m_context->moveToThread(m_thread.get());
    QObject::connect(m_thread.get(), &QThread::finished, m_context, &QObject::deleteLater);
    QObject *context = m_context;
    std::shared_ptr<KivsBackgroundJobsStop> stop = m_stop;
    QObject::connect(m_thread.get(), &QThread::started, context, [cfg = &config, context, stop] {
        kivsSetupDrogonBackgroundTimers(*cfg, context, stop);
    });
    return kivsStartThreadAndWaitUntilRunning(*m_thread);
}

void DrogonBackgroundJobs::stop(int sliceMs)
{
    if (m_thread && m_thread->isRunning()) {
        m_stop->requested.store(true);
        // A run waiting for a peer in a nested event loop (the supervision pass) sees the stop
        // through the interruption request: the quit ends its wait, and it must not take that
        // for the peer's silence.
        m_thread->requestInterruption();
        m_thread->quit();
        // The thread is never terminated: a run may hold the log or content mutexes, and
        // killing it would leave them held for the rest of the shutdown.
        while (!m_thread->wait(sliceMs)) {
            qWarning("drogon background jobs thread did not stop within timeout; waiting for "
                     "in-flight work");
        }
    }
    m_context = nullptr;
}

DrogonRateLimitFlusher::~DrogonRateLimitFlusher()
{
    stop();
}

bool DrogonRateLimitFlusher::start(const KivsConfig &config, int periodMs)
{
    if (m_thread)
        return m_thread->isRunning();
    m_config = &config;
    m_stopping = false;
    m_thread.reset(QThread::create([this, periodMs] {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            m_wake.wait_for(lock, std::chrono::milliseconds(periodMs));
            if (m_stopping)
                break;
            lock.unlock();
            QString err;
            kivsRateLimitFlush(*m_config, &err);
            logRateLimitFlushResult(*m_config, err);
            lock.lock();
        }
    }));
    m_thread->setObjectName(QStringLiteral("drogon-rate-limit-flush"));
    return kivsStartThreadAndWaitUntilRunning(*m_thread);
}

void DrogonRateLimitFlusher::stop()
{
    if (!m_thread)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread->wait();
    m_thread.reset();
    QString err;
    if (!kivsRateLimitFlush(*m_config, &err))
        qWarning("drogon rate limit counts not written at shutdown: %s", qUtf8Printable(err));
}
