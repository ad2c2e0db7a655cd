#include "preview/kivs_office_preview_worker.h"

#include "base/kivs_child_process.h"
#include "base/kivs_time.h"
#include "preview/kivs_office_converter_sandbox.h"
#include "preview/kivs_preview_spool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>

#include <algorithm>
#include <functional>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kivsspool;

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr qint64 kLongestConversionMs = 60000;
constexpr int kReapTimeoutMs = 3000;
constexpr int kIdleSleepMs = 250;
constexpr int kCleanupBatch = 32;
constexpr qint64 kStagingAbandonedSeconds = 3600;
constexpr qint64 kDoneExpirySeconds = 86400;

// Exit statuses (sysexits).
constexpr int kExitDone = 0;
constexpr int kExitUsage = 64;
constexpr int kExitSpoolUnavailable = 73;
constexpr int kExitSpoolFailure = 74;
constexpr int kExitNothingToDo = 75;

// The converter that runs now (its pid, which is also its process group), 0 between conversions.
// A signal that stops the worker stops the converter with it: left behind it would run without a
// time limit and write into the work folder that the next worker reuses for the same job.
volatile sig_atomic_t g_converterGroup = 0;

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals)
        sigaddset(&set, signal);
    return set;
}

// The converter itself first: a stop that comes before it made its session would miss it in the
// group, and before its session it has started nothing else.
void stopWithConverter(int signal)
{
    const pid_t group = pid_t(g_converterGroup);
    if (group > 0) {
        ::kill(group, SIGKILL);
        ::kill(-group, SIGKILL);
    }
    ::_exit(128 + signal);
}

void installStopHandlers()
{
    struct sigaction action = {};
    action.sa_handler = stopWithConverter;
    action.sa_mask = stopSignalSet();
    for (const int signal : kStopSignals)
        ::sigaction(signal, &action, nullptr);
}

int failRun(QString *err, int status, const char *code)
{
    *err = QLatin1String(code);
    return status;
}

QJsonObject failureResult(const QString &jobId, const QString &inputSha256, const QString &code)
{
    return QJsonObject{
        {QStringLiteral("version"), 1},
        {QStringLiteral("jobId"), jobId},
        {QStringLiteral("status"), QStringLiteral("failed")},
        {QStringLiteral("code"), code},
        {QStringLiteral("inputSha256"), inputSha256},
        {QStringLiteral("completedAt"), kivsNowSecs()},
    };
}

bool writeResult(const QString &jobDirectory, const QJsonObject &result)
{
    return writeJsonFile(QDir(jobDirectory).filePath(QLatin1String(kResultName)), result, true);
}

// The first canonical job directory of a state directory in name order, links skipped.
QString firstJobIn(const QString &stateDirectory)
{
    const QFileInfoList entries =
        QDir(stateDirectory).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (!entry.isSymLink() && isCanonicalJobId(entry.fileName()))
            return entry.fileName();
    }
    return {};
}

// Deletes the expired directories of a state directory, oldest first, at most a batch per pass;
// the walk ends at the first directory that is still young.
void cleanupExpired(const QString &stateDirectory, qint64 maxAgeSeconds, const std::function<bool(const QFileInfo &)> &mayDelete)
{
    const QFileInfoList entries = QDir(stateDirectory).entryInfoList(
        QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Time | QDir::Reversed);
    const qint64 cutoff = kivsNowSecs() - maxAgeSeconds;
    int deleted = 0;
    for (const QFileInfo &entry : entries) {
        if (entry.lastModified().toSecsSinceEpoch() > cutoff)
            break;
        if (entry.isSymLink() || !mayDelete(entry))
            continue;
        if (removeTree(entry.absoluteFilePath()) && ++deleted >= kCleanupBatch)
            break;
    }
}

// A staging directory older than an hour whose producer lock can be taken was abandoned by a
// producer that died while assembling it.
void cleanupAbandonedStagingJobs(const QString &root)
{
    cleanupExpired(stateDir(root, kStaging), kStagingAbandonedSeconds, [](const QFileInfo &entry) {
        if (!isCanonicalJobId(entry.fileName()))
            return false;
        QLockFile lock(QDir(entry.absoluteFilePath()).filePath(QLatin1String(kProducerLockName)));
        lock.setStaleLockTime(kProducerLockStaleMs);
        if (!lock.tryLock(0))
            return false;
        lock.unlock();
        return true;
    });
}

// Results the producer never collected (it gave up waiting) are kept for a day.
void cleanupCompletedJobs(const QString &root)
{
    cleanupExpired(stateDir(root, kDone), kDoneExpirySeconds,
                   [](const QFileInfo &entry) { return isSafeLeafName(entry.fileName()); });
}

// What convertOne reads of a manifest.
struct JobManifest {
    QString jobId;
    QString inputFile;
    QString inputSha256;
    qint64 inputSize = -1;
    qint64 deadlineAt = 0;
};

JobManifest readManifestFields(const QJsonObject &manifest)
{
    JobManifest m;
    m.jobId = manifest.value(QStringLiteral("jobId")).toString();
    m.inputFile = manifest.value(QStringLiteral("inputFile")).toString();
    m.inputSha256 = normalizedSha256(manifest.value(QStringLiteral("inputSha256")).toString());
    m.inputSize = truncatedInteger(manifest.value(QStringLiteral("inputSize")), -1);
    m.deadlineAt = truncatedInteger(manifest.value(QStringLiteral("deadlineAt")), 0);
    return m;
}

bool manifestFieldsValid(const JobManifest &m)
{
    return isCanonicalJobId(m.jobId) && isSafeLeafName(m.inputFile) && m.inputSha256.size() == 64 && m.inputSize >= 0
           && m.inputSize <= kMaxInputBytes && m.deadlineAt > 0;
}

// The converter's environment, built from nothing: the few variables it needs to find its
// libraries and fonts, and its home and temporary folders inside the job's work directory, so it
// reads nothing of the worker's account and leaves nothing outside the job.
QProcessEnvironment converterEnvironment(const QString &workDir)
{
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    QProcessEnvironment env;
    for (const char *name : {"PATH", "LD_LIBRARY_PATH", "FONTCONFIG_FILE", "SystemRoot", "WINDIR", "COMSPEC", "PATHEXT"}) {
        const QString key = QLatin1String(name);
        if (own.contains(key))
            env.insert(key, own.value(key));
    }
    for (const char *name : {"HOME", "TMPDIR", "TEMP", "TMP"})
        env.insert(QLatin1String(name), workDir);
    return env;
}

QStringList converterArguments(const QString &profileDir, const QString &outDir, const QString &input)
{
    return {QStringLiteral("--headless"),
            QStringLiteral("--nologo"),
            QStringLiteral("--nodefault"),
            QStringLiteral("--nolockcheck"),
            QStringLiteral("--nofirststartwizard"),
            QStringLiteral("-env:UserInstallation=")
                + QString::fromLatin1(QUrl::fromLocalFile(profileDir).toEncoded(QUrl::FullyEncoded)),
            QStringLiteral("--convert-to"),
            QStringLiteral("pdf"),
            QStringLiteral("--outdir"),
            outDir,
            input};
}

// Runs the converter confined (preview/kivs_office_converter_sandbox.h: no network, only the job's
// folder writable, bounded memory, CPU time and file size) in a session of its own (so a hang is
// ended with everything it started) with no group or other permissions on what it creates and none
// of the worker's descriptors; bounded by the job's deadline and never more than a minute, and
// ended with the worker when it is stopped. Where the sandbox cannot be set up the converter is not
// started at all. Empty on a clean exit, else the job's error code.
QString runConverter(const QString &executable, const QString &jobId, const QString &jobDirectory,
                     const QString &workDir, const QString &outDir, const QString &profileDir, const QString &input,
                     qint64 deadlineAt)
{
    QString refusalMessage;
    const QString refusal = kivsconverter::sandboxRefusal(executable, jobDirectory, workDir, &refusalMessage);
    if (!refusal.isEmpty()) {
        qWarning("office preview job refused job=%s code=%s:%s: %s", qPrintable(jobId),
                 kSandboxUnavailableCode, qPrintable(refusal), qPrintable(refusalMessage));
        return QLatin1String(kSandboxUnavailableCode) + QLatin1Char(':') + refusal;
    }
    // Declared before the process, so the group is forgotten only after the process is gone.
    struct GroupForgetter {
        ~GroupForgetter() { g_converterGroup = 0; }
    } forgetter;
    QProcess process;
    process.setProgram(kivsconverter::sandboxProgram());
    process.setArguments(kivsconverter::sandboxArguments(executable, jobDirectory, workDir) << executable
                         << converterArguments(profileDir, outDir, input));
    process.setProcessEnvironment(converterEnvironment(workDir));
    process.setWorkingDirectory(workDir);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setChildProcessModifier([] {
        ::umask(077);
        ::setsid();
        // The converter holds none of the worker's files (a launcher's lock above all, which a
        // converter outliving the worker would keep taken).
        kivsCloseInheritedDescriptorsOnExec();
        kivsconverter::applyLimitsInChild(kivsconverter::Limits());
        // The worker's stop handling is not the converter's; the stop signals were blocked only
        // around the start.
        for (const int signal : kStopSignals)
            ::signal(signal, SIG_DFL);
        const sigset_t stops = stopSignalSet();
        ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    });
    // A stop signal waits until the converter's pid is recorded, so the stop finds it.
    const sigset_t stops = stopSignalSet();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
    process.start();
    g_converterGroup = sig_atomic_t(std::max<qint64>(process.processId(), 0));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!process.waitForStarted(kStartTimeoutMs))
        return QStringLiteral("conversion_start_failed");
    // A job that waited so long that less than the converter's own minute is left is ended at its
    // deadline: it may well convert when it gets its minute, so the server may queue it again. One
    // that had the whole minute and did not finish will not finish next time either.
    const qint64 leftMs = (deadlineAt - kivsNowSecs()) * 1000;
    const bool ownLimit = leftMs >= kLongestConversionMs;
    const qint64 waitMs = std::clamp(leftMs, qint64(1), kLongestConversionMs);
    if (!process.waitForFinished(int(waitMs)) && process.state() != QProcess::NotRunning) {
        // bwrap leads the group; the sandboxed processes are in a session of their own inside, and
        // end with bwrap (their pid namespace's first process dies with its parent, and the kernel
        // ends the rest of the namespace with it).
        const qint64 pid = process.processId();
        if (pid > 0)
            ::kill(-pid_t(pid), SIGKILL);
        process.kill();
        process.waitForFinished(kReapTimeoutMs);
        return QLatin1String(ownLimit ? kConverterLimitTimeout : "conversion_timeout");
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("conversion_failed");
    return {};
}

// The converter's PDF: named like the input without its last suffix, else the one PDF it wrote.
QString findConverterOutput(const QString &outDir, const QString &inputFile)
{
    const int dot = inputFile.lastIndexOf(QLatin1Char('.'));
    const QString expected =
        QDir(outDir).filePath((dot >= 0 ? inputFile.left(dot) : inputFile) + QStringLiteral(".pdf"));
    if (isRegularFileWithoutLink(expected))
        return expected;
    const QFileInfoList pdfs = QDir(outDir).entryInfoList({QStringLiteral("*.pdf")}, QDir::Files, QDir::Name);
    if (pdfs.size() != 1 || pdfs.first().isSymLink())
        return {};
    return pdfs.first().absoluteFilePath();
}

bool outputLooksLikePdf(const QString &path)
{
    const qint64 size = QFileInfo(path).size();
    return size > kMinOutputBytesExclusive && size <= kMaxOutputBytes && startsWithPdfMagic(path);
}

// Copies the converter's PDF into the job directory as "output.pdf" (owner read-write, group
// read: the producer may run under another account of the spool's group) and hashes the copy.
QString publishOutput(const QString &jobDirectory, const QString &output, QString *sha256, qint64 *size)
{
    const QString target = QDir(jobDirectory).filePath(QLatin1String(kOutputName));
    removeTree(target);
    if (!QFile::copy(output, target))
        return QStringLiteral("preview_worker_publish_failed");
    bool ok = false;
    *sha256 = fileSha256(target, &ok);
    if (!ok || ::chmod(QFile::encodeName(target).constData(), 0640) != 0) {
        QFile::remove(target);
        return QStringLiteral("preview_worker_publish_failed");
    }
    *size = QFileInfo(target).size();
    return {};
}

// One conversion: checks the manifest and the input, runs the converter in the job's "work"
// directory (removed afterwards, whatever happened) and publishes its PDF. Empty on success with
// the success result filled in, else the job's error code.
QString convertOne(const QString &jobDirectory, const QString &executable, const QJsonObject &manifest,
                   QJsonObject *result)
{
    const JobManifest m = readManifestFields(manifest);
    if (!manifestFieldsValid(m))
        return QStringLiteral("preview_worker_manifest_invalid");
    if (kivsNowSecs() > m.deadlineAt)
        return QStringLiteral("conversion_timeout");
    const QString input = QDir(jobDirectory).filePath(m.inputFile);
    if (!isRegularFileWithoutLink(input) || QFileInfo(input).size() != m.inputSize)
        return QStringLiteral("preview_worker_input_invalid");
    bool hashed = false;
    const QString inputSha256 = fileSha256(input, &hashed);
    if (!hashed || inputSha256 != m.inputSha256)
        return QStringLiteral("preview_worker_input_hash_mismatch");

    const QString workDir = QDir(jobDirectory).filePath(QLatin1String(kWorkName));
    const QString outDir = QDir(workDir).filePath(QStringLiteral("out"));
    const QString profileDir = QDir(workDir).filePath(QStringLiteral("profile"));
    if (!QDir().mkpath(outDir) || !QDir().mkpath(profileDir))
        return QStringLiteral("preview_worker_workdir_failed");
    struct WorkDirRemover {
        QString path;
        ~WorkDirRemover() { removeTree(path); }
    } remover{workDir};

    const QString failure =
        runConverter(executable, m.jobId, jobDirectory, workDir, outDir, profileDir, input, m.deadlineAt);
    if (!failure.isEmpty())
        return failure;
    const QString output = findConverterOutput(outDir, m.inputFile);
    if (output.isEmpty() || !outputLooksLikePdf(output))
        return QStringLiteral("conversion_output_invalid");
    QString outputSha256;
    qint64 outputSize = 0;
    const QString publishError = publishOutput(jobDirectory, output, &outputSha256, &outputSize);
    if (!publishError.isEmpty())
        return publishError;
    *result = QJsonObject{
        {QStringLiteral("version"), 1},
        {QStringLiteral("jobId"), m.jobId},
        {QStringLiteral("status"), QStringLiteral("succeeded")},
        {QStringLiteral("inputSha256"), inputSha256},
        {QStringLiteral("outputFile"), QLatin1String(kOutputName)},
        {QStringLiteral("outputSize"), outputSize},
        {QStringLiteral("outputSha256"), outputSha256},
        {QStringLiteral("completedAt"), kivsNowSecs()},
    };
    return {};
}

// A job left in "running" by a worker that died: sent back to "pending" while its deadline is
// ahead, else finished as timed out. 0, or the exit status that ends the run.
int recoverInterruptedJob(const QString &root, bool *found, QString *err)
{
    const QString jobId = firstJobIn(stateDir(root, kRunning));
    *found = !jobId.isEmpty();
    if (!*found)
        return 0;
    if (entryExists(jobDir(root, kPending, jobId)) || entryExists(jobDir(root, kDone, jobId)))
        return failRun(err, kExitSpoolFailure, "preview_worker_recovery_conflict");
    const QString running = jobDir(root, kRunning, jobId);
    bool opened = false;
    bool isObject = false;
    const QJsonObject manifest =
        readJsonObject(QDir(running).filePath(QLatin1String(kManifestName)), &opened, &isObject);
    const qint64 deadlineAt = truncatedInteger(manifest.value(QStringLiteral("deadlineAt")), 0);
    if (deadlineAt > kivsNowSecs()) {
        if (!renameNoReplace(running, jobDir(root, kPending, jobId)))
            return failRun(err, kExitSpoolFailure, "preview_worker_recovery_requeue_failed");
        return 0;
    }
    const QJsonObject result = failureResult(jobId, manifest.value(QStringLiteral("inputSha256")).toString(),
                                             QStringLiteral("conversion_timeout"));
    if (!writeResult(running, result) || !renameNoReplace(running, jobDir(root, kDone, jobId)))
        return failRun(err, kExitSpoolFailure, "preview_worker_recovery_publish_failed");
    return 0;
}

// The result of the claimed job in `running`: a failure for a manifest that is not version 1 of
// this very job, else the conversion's outcome.
QJsonObject handleClaimedJob(const QString &running, const QString &jobId, const QString &executable)
{
    bool opened = false;
    bool isObject = false;
    const QJsonObject manifest =
        readJsonObject(QDir(running).filePath(QLatin1String(kManifestName)), &opened, &isObject);
    const QString invalid = QStringLiteral("preview_worker_manifest_invalid");
    if (!opened)
        return failureResult(jobId, QString(), invalid);
    const QString announcedSha256 = manifest.value(QStringLiteral("inputSha256")).toString();
    if (!isObject || !isVersionOne(manifest.value(QStringLiteral("version")))
        || manifest.value(QStringLiteral("jobId")).toString() != jobId)
        return failureResult(jobId, announcedSha256, invalid);
    QJsonObject result;
    const QString code = convertOne(running, executable, manifest, &result);
    return code.isEmpty() ? result : failureResult(jobId, announcedSha256, code);
}

// Claims the first pending job, converts it and moves it to "done" with its result. 0, or the
// exit status that ends the run.
int claimAndConvertOne(const QString &root, const QString &executable, bool *found, QString *err)
{
    const QString jobId = firstJobIn(stateDir(root, kPending));
    *found = !jobId.isEmpty();
    if (!*found)
        return 0;
    const QString running = jobDir(root, kRunning, jobId);
    if (!renameNoReplace(jobDir(root, kPending, jobId), running))
        return failRun(err, kExitSpoolFailure, "preview_worker_claim_failed");
    if (!writeResult(running, handleClaimedJob(running, jobId, executable)))
        return failRun(err, kExitSpoolFailure, "preview_worker_result_write_failed");
    const QString done = jobDir(root, kDone, jobId);
    if (!removeTree(done) || !renameNoReplace(running, done))
        return failRun(err, kExitSpoolFailure, "preview_worker_publish_failed");
    return 0;
}

void logSandboxAtStart(const QString &root, const QString &program)
{
    QString message;
    const QString running = stateDir(root, kRunning);
    const QString refusal = kivsconverter::sandboxRefusal(program, running, running, &message);
    if (refusal.isEmpty())
        qInfo("office preview worker started spool=%s converter=%s sandbox=%s", qPrintable(root), qPrintable(program),
              qPrintable(kivsconverter::sandboxProgram()));
    else
        qWarning("office preview worker started spool=%s converter=%s, but refuses every conversion with %s:%s until "
                 "the converter's sandbox can be set up: %s",
                 qPrintable(root), qPrintable(program), kSandboxUnavailableCode, qPrintable(refusal),
                 qPrintable(message));
}

} // namespace

int runKivsOfficePreviewWorker(const QString &spoolRoot, const QString &executable, bool once, QString *err)
{
    QString local;
    if (!err)
        err = &local;
    err->clear();
    const QString root = spoolRoot.trimmed();
    const QString program = executable.trimmed();
    // A link to the converter is refused: the deployment names the isolated entry point itself,
    // not whatever a link on the PATH happens to point to.
    if (root.isEmpty() || !QDir::isAbsolutePath(root) || program.isEmpty() || !QDir::isAbsolutePath(program)
        || !isRegularFileWithoutLink(program))
        return failRun(err, kExitUsage, "preview_worker_configuration_invalid");
    installStopHandlers();
    if (!ensureStateDirs(root))
        return failRun(err, kExitSpoolUnavailable, "preview_worker_spool_unavailable");

    // Held for the whole run. The lock file also carries a kernel lock on its open descriptor, so
    // a later worker cannot take it over as stale while this process lives, however old the file
    // is; once this process is gone the lock is stale and the next worker takes it.
    QLockFile lock(QDir(root).filePath(QLatin1String(kWorkerLockName)));
    lock.setStaleLockTime(kWorkerLockStaleMs);
    if (!lock.tryLock(0))
        return failRun(err, kExitNothingToDo, "preview_worker_already_running");

    // Each conversion checks the sandbox again; the start of a long-running worker says at once
    // whether any can run here (a run for one job says it with that job, if there is one).
    if (!once)
        logSandboxAtStart(root, program);

    // An idle pass waits for a job to reach "pending" rather than sleeping its whole time: the
    // server submits the next job only after it has taken the last one's result.
    SpoolDirWatch pendingWatch(stateDir(root, kPending));
    for (;;) {
        bool recovered = false;
        bool claimed = false;
        if (const int status = recoverInterruptedJob(root, &recovered, err))
            return status;
        cleanupAbandonedStagingJobs(root);
        cleanupCompletedJobs(root);
        if (const int status = claimAndConvertOne(root, program, &claimed, err))
            return status;
        if (once)
            return recovered || claimed ? kExitDone : kExitNothingToDo;
        if (!recovered && !claimed)
            pendingWatch.wait(kIdleSleepMs);
    }
}
