#include "server/kivs_drogon_server.h"

#include "antivirus/kivs_clamav_sample_scanner.h"
#include "approval/kivs_approval_account_filer.h"
#include "base/kivs_fd.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_ids.h"
#include "base/kivs_response_stream.h"
#include "content/kivs_content_download_access.h"
#include "db/kivs_db.h"
#include "db/kivs_db_thread.h"
#include "preview/kivs_preview_service.h"
#include "server/kivs_background_jobs.h"
#include "server/kivs_drogon_server_app.h"
#include "server/kivs_drogon_server_workers.h"
#include "server/kivs_drogon_service_dispatch.h"
#include "server/kivs_restart_takeover.h"
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_storage_capacity.h"
#include "supervision/kivs_supervision.h"
#include "task/kivs_task_finalize.h"
#include "task/kivs_task_plain_copies.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// More I/O threads than this only waste memory; a mistyped huge value must not stop start-up.
constexpr long kMaxIoThreads = 256;

// The database gate repeats main's: the schema must be at the current version and the runtime
// state (seeds, guards) established. Until the database layer offers these checks, the version
// is compared directly and the runtime state is taken as given.
template <typename Db>
bool kivsDrogonServerVersionGate(Db &db, QString *err)
{
    if constexpr (requires { db.checkVersion(err); }) {
        return db.checkVersion(err);
    } else {
        if (!QFileInfo::exists(db.config().dbPath)) {
            *err = QStringLiteral("db_not_initialized");
            return false;
        }
        if (!db.open(err))
            return false;
        const int version = db.currentSchemaVersion(err);
        if (version < 0)
            return false;
        if (version != 82) {
            *err = version < 82 ? QStringLiteral("schema_too_old") : QStringLiteral("schema_too_new");
            return false;
        }
        return true;
    }
}

template <typename Db>
bool kivsDrogonServerRuntimeState(Db &db, QString *err)
{
    if constexpr (requires { db.ensureRuntimeState(err); })
        return db.ensureRuntimeState(err);
    else
        return true;
}

} // namespace

void setRuntimeProperty(const char *name, bool value)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        app->setProperty(name, value);
}

int kivsDrogonIoThreadCountFrom(const QByteArray &value)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return 4;
    errno = 0;
    char *end = nullptr;
    const long n = std::strtol(text.constData(), &end, 0);
    if (errno != 0 || end == text.constData() || *end != '\0' || n < 1)
        return 4;
    return int(std::min(n, kMaxIoThreads));
}

int kivsDrogonIoThreadCount()
{
    return kivsDrogonIoThreadCountFrom(qgetenv("KIV_DROGON_THREAD_NUM"));
}

int kivsDrogonWorkerThreadCount()
{
    return std::max(4, int(std::thread::hardware_concurrency()));
}

quint64 kivsDrogonBufferedBodyCapFrom(const QByteArray &value)
{
    constexpr quint64 kDefault = 256ull * 1024 * 1024;
    bool ok = false;
    const quint64 n = value.trimmed().toULongLong(&ok, 10);
    return ok && n > 0 ? n : kDefault;
}

quint64 kivsDrogonBufferedBodyCap()
{
    return kivsDrogonBufferedBodyCapFrom(qgetenv("KIV_DROGON_MAX_BUFFERED_BODY_BYTES"));
}

// Nothing of this process runs any more: the handlers, background jobs and workers have ended.
// What it still holds goes back now, so the next start takes over only what a process that did
// not stop in order left.
static void giveBackThisProcessWork(const KivsConfig &config)
{
    KivsThreadDbUnit unit(config);
    KivsTakeover given;
    QString err;
    KivsDb *db = unit.db(&err);
    if (!db || !kivsGiveBackThisProcessWork(config, db->db(), &given, &err))
        qWarning("giving back this process's work at its stop failed code=%s", qUtf8Printable(err));
    if (const QString line = kivsGiveBackLogLine(kivsProcessBootId(), given); !line.isEmpty())
        qInfo("%s", qUtf8Printable(line));
}

bool kivsDrogonProbeDataVolume(const KivsConfig &config, QString *err)
{
    return checkStorageFinalizeSupport(config, err);
}

// Refuses a lock at `<dbPath>.lock` that is not a regular file of this account's own with one link,
// judged on the descriptor it was opened as: a file another account owns, which that account may
// lock to keep the node from starting or may swap, or one with a second name somewhere else. The
// lock holds no data, so the remedy is to take it away for the next start to make it afresh.
static bool refuseForeignLock(const QString &lock, const struct stat &st, QString *err)
{
    if (!S_ISREG(st.st_mode)) {
        qCritical("instance lock %s is not a regular file (mode %06o); move it out of the way and the next start "
                  "makes the lock afresh",
                  qUtf8Printable(lock), unsigned(st.st_mode));
        *err = QStringLiteral("instance_lock_not_a_file:%1").arg(lock);
        return false;
    }
    static const KivsOwnFileRule rule{
        "instance lock", "instance_lock",
        "chown it to that account, or remove it (it holds no data) and the next start makes it afresh",
        "remove this name (the lock holds no data, and the file's other names stay) and the next start makes it afresh"};
    return kivsRefuseSharedFile(rule, lock, st, err);
}

// One server process per database: a second start (an overlapping restart, a mistyped command)
// would take over the running process's claimed work as an earlier process's and run its workers
// beside it before finding its port busy. The lock lives beside the database, 0600, and is held
// until the process ends, when the system lets go of it whatever the way out. It is opened without
// following a link, since a start may run as root and O_CREAT would create a link's target
// wherever it points.
static bool lockInstance(const KivsConfig &config, QString *err)
{
    if (config.dbPath.isEmpty())
        return true;
    const QString lock = config.dbPath + QStringLiteral(".lock");
    const QByteArray path = QFile::encodeName(lock);
    // Taken once per process: a second descriptor of the same file would be refused by the first.
    static QByteArray held;
    if (held == path)
        return true;
    // A fresh database's folder is made here, as the database would make it.
    kivsMakeFolders(QFileInfo(config.dbPath).absolutePath(), KivsFileAccess::OwnerOnly);
    KivsFd fd(::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.isOpen()) {
        const int e = errno;
        if (e == ELOOP) {
            qCritical("instance lock %s is a symbolic link; the server opens its lock only as a file of its own: "
                      "remove the link (what it points to stays) and the next start makes the lock afresh",
                      qUtf8Printable(lock));
            *err = QStringLiteral("instance_lock_is_link:%1").arg(lock);
        } else {
            *err = QStringLiteral("instance_lock_open_failed:%1").arg(QString::fromLocal8Bit(std::strerror(e)));
        }
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        *err = QStringLiteral("instance_lock_open_failed:%1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!refuseForeignLock(lock, st, err))
        return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        *err = e == EWOULDBLOCK ? QStringLiteral("instance_already_running")
                                : QStringLiteral("instance_lock_failed:%1").arg(QString::fromLocal8Bit(std::strerror(e)));
        return false;
    }
    held = path;
    fd.release(); // the descriptor stays open for the life of the process
    return true;
}

bool kivsDrogonLockInstance(const KivsConfig &config)
{
    QString err;
    if (!lockInstance(config, &err)) {
        qCritical("instance err %s path=%s.lock", qUtf8Printable(err), qUtf8Printable(config.dbPath));
        return false;
    }
    return true;
}

int runKivsDrogonServer(const KivsConfig &config, const QString &host, quint16 port)
{
    setRuntimeProperty("kivsDrogonDbReady", false);
    setRuntimeProperty("kivsDrogonWorkersReady", false);

    KivsDb db(config);
    QString err;
    // Nothing is made for a database that is not there, not even the lock beside it.
    if (!KivsDb::databaseFileExists(config.dbPath, &err)) {
        qCritical("db version err %s", qUtf8Printable(err));
        return 1;
    }
    if (!kivsDrogonLockInstance(config))
        return 1;
    if (!kivsDrogonServerVersionGate(db, &err)) {
        qCritical("db version err %s", qUtf8Printable(err));
        return 1;
    }
    err.clear();
    if (!kivsDrogonServerRuntimeState(db, &err)) {
        qCritical("db runtime state err %s", qUtf8Printable(err));
        return 1;
    }
    setRuntimeProperty("kivsDrogonDbReady", true);
    kivsLogSupervisionStartupNotes(config);

    err.clear();
    if (!kivsDrogonProbeDataVolume(config, &err)) {
        // Never serve from a data root that cannot hold finished files.
        qCritical("storage err %s",
                  qUtf8Printable(err.isEmpty() ? QStringLiteral("storage_finalize_not_supported") : err));
        std::exit(1);
    }

    {
        KivsThreadDbUnit unit(config);
        KivsTakeover taken;
        QString takeoverErr;
        KivsDb *startDb = unit.db(&takeoverErr);
        // A data volume on which every send would be refused is named now, not at the first refusal.
        if (startDb) {
            if (const QString warning = kivsDataVolumeStartWarning(config, startDb->db()); !warning.isEmpty())
                qWarning("%s", qUtf8Printable(warning));
        }
        // The work this node's earlier process left claimed goes on at once, before any worker runs.
        if (!startDb || !kivsTakeOverEarlierProcessWork(config, startDb->db(), &taken, &takeoverErr))
            qWarning("takeover of the earlier process's work failed code=%s", qUtf8Printable(takeoverErr));
        qInfo("%s", qUtf8Printable(kivsTakeoverLogLine(kivsProcessBootId(), taken)));
    }

    KivsDrogonApp &app = KivsDrogonApp::instance();
    KivsDrogonAppSettings settings;
    settings.ioThreads = kivsDrogonIoThreadCount();
    settings.workerThreads = kivsDrogonWorkerThreadCount();
    settings.clientMaxBodySize = 16777216;
    settings.clientMaxMemoryBodySize = 16777216;
    settings.maxBufferedBodyBytes = kivsDrogonBufferedBodyCap();
    settings.uploadPath = QDir(config.dataRoot).filePath(QStringLiteral("drogon-upload-tmp"));
    app.setSettings(settings);

    KivsDrogonListener web;
    web.host = host;
    web.port = port;
    app.addListener(web);

    if (config.nodeAuth.mode == KivsNodeAuthMode::Mtls) {
        if (host != QLatin1String("127.0.0.1")) {
            qCritical("node mTLS backend must listen on 127.0.0.1");
            return 1;
        }
        KivsDrogonListener node;
        node.host = QStringLiteral("127.0.0.2");
        node.port = port;
        node.useTls = true;
        node.certificateFile = config.nodeAuth.clientCertificatePath;
        node.privateKeyFile = config.nodeAuth.clientPrivateKeyPath;
        node.clientCaFile = config.nodeAuth.trustedCaPath;
        node.verifyDepth = 2;
        app.addListener(node);
    }

    // Account creations that need approval are filed by the approval service; approvers' previews
    // of a request's files and attachments go through the preview service; the module health
    // check's samples are scanned by the clamd client. None holds state, and all outlive every
    // handler.
    static const KivsApprovalAccountFiler accountApprovals;
    static const KivsPreviewOpenerForApprovals approvalPreviews;
    static const KivsClamAvSampleScanner antivirusSamples;
    // Public task extract downloads of files stored encrypted take the task download service's
    // decrypted copies.
    static const KivsTaskPlainCopiesForPolicies taskPlainCopies;
    registerKivsDrogonRouteTables(config, KivsServiceLinks{&accountApprovals, &approvalPreviews, &antivirusSamples,
                                                           &taskPlainCopies});
    // The sharing transitions' revocations reach the open downloads through the content
    // lifecycle's download-access registry.
    kivsSetLifecycleDownloadEntryRevoker(&KivsDownloadAccessRegistry::revokeDownloadEntry);

    DrogonQtWorkers workers;
    if (!workers.start(config)) {
        qCritical("drogon worker start failed");
        setRuntimeProperty("kivsDrogonWorkersReady", false);
        workers.stop();
        return 1;
    }
    setRuntimeProperty("kivsDrogonWorkersReady", true);

    DrogonBackgroundJobs jobs;
    if (!jobs.start(config)) {
        qCritical("drogon background jobs start failed");
        setRuntimeProperty("kivsDrogonWorkersReady", false);
        workers.stop();
        return 1;
    }

    // Started before the first request can count, stopped (writing what is left) after the last.
    DrogonRateLimitFlusher rateCounts;
    if (!rateCounts.start(config)) {
        qCritical("drogon rate limit flusher start failed");
        setRuntimeProperty("kivsDrogonWorkersReady", false);
        jobs.stop();
        workers.stop();
        return 1;
    }

    err.clear();
    const bool served = app.run(&err);
    if (!served)
        qCritical("drogon listener failed %s", qUtf8Printable(err));
    // The downloads the stop cut release their leases on the upkeep thread; they are written
    // before the process goes on to end.
    kivsDrainResponseStreamUpkeep();

    jobs.stop();
    workers.stop();
    giveBackThisProcessWork(config);
    rateCounts.stop();
    setRuntimeProperty("kivsDrogonWorkersReady", false);
    return served ? 0 : 1;
}
