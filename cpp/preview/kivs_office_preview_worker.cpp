#include "preview/kivs_office_preview_worker.h"

#include "base/kivs_child_process.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_hash.h"
#include "base/kivs_time.h"
#include "preview/kivs_office_converter_sandbox.h"
#include "preview/kivs_preview_spool.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>

#include <dirent.h>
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
// How often the work folder's file system of a running conversion is measured (one fstatvfs): its
// size bounds what the converter can allocate, and a converter that fills it is ended within this
// time. One that fills it and frees it again (closing the files it unlinked, or ending) sooner may
// pass unseen, having taken no more than the bound all the same.
constexpr qint64 kWriteCheckMs = 10;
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

// Writes "result.json" into the job directory. Whatever has that name already (and, beside a
// failure, the name "output.pdf") may have been put there by an earlier converter or by any
// account of the spool's group: it is removed first, from the job folder's descriptor and without
// following a link, so a folder or a link in its place fails nothing but this write.
bool writeResult(const QString &jobDirectory, const QJsonObject &result)
{
    const SpoolFolder job(jobDirectory);
    if (!job.isOpen())
        return false;
    removeEntry(job.fd(), QLatin1String(kResultName));
    if (result.value(QStringLiteral("status")).toString() != QLatin1String("succeeded"))
        removeEntry(job.fd(), QLatin1String(kOutputName));
    return writeJsonFile(job.fd(), QLatin1String(kResultName), result, true);
}

// A result that cannot be written fails its job alone: the job still moves on to "done", where the
// producer finds no result it can read and fails it as timed out (at the latest at the job's
// deadline), and the worker goes on with the next.
void writeResultOrLog(const QString &jobDirectory, const QString &jobId, const QJsonObject &result)
{
    if (!writeResult(jobDirectory, result))
        qWarning("office preview job ends without its result job=%s code=preview_worker_result_write_failed",
                 qPrintable(jobId));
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
// libraries and fonts, and its home and temporary folders in the job's work directory (`workDir`,
// its place inside the sandbox), so it reads nothing of the worker's account and leaves nothing
// outside the job.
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

// One conversion's places: the job folder and the work folder inside it, as the worker reaches
// them, and what the converter is told: the same places as the sandbox shows them
// (kivsconverter::insidePath), so that nothing of the job folder's path outside (a run directory's
// blanks, quotes or ";") reaches the converter.
struct Conversion {
    QString jobId;
    QString jobDirectory;
    QString workDir;
    QString workInside;
    QString outInside;
    QString profileInside;
    QString inputInside;
    qint64 deadlineAt = 0;
};

// Ends the conversion's sandbox with everything in it. bwrap leads the group; the sandboxed
// processes are in a session of their own inside, and end with bwrap (their pid namespace's first
// process dies with its parent, and the kernel ends the rest of the namespace with it).
void endConversion(QProcess &process)
{
    const qint64 pid = process.processId();
    if (pid > 0)
        ::kill(-pid_t(pid), SIGKILL);
    process.kill();
    process.waitForFinished(kReapTimeoutMs);
}

// Runs the converter confined (preview/kivs_office_converter_sandbox.h: no network, only the job's
// work folder writable, on `volume`, a bounded file system of its own; bounded memory, CPU time,
// file size and processes) in a session of its own (so a hang is ended with everything it started)
// with no group or other permissions on what it creates and none of the worker's descriptors;
// bounded by the job's deadline and never more than a minute, ended when it fills its work
// folder's file system, and ended with the worker when it is stopped. Where the sandbox cannot be
// set up the converter is not started at all. Empty on a clean exit, else the job's error code.
QString runConverter(const QString &executable, const Conversion &c, kivsconverter::WorkFolderVolume &volume)
{
    QString refusalMessage;
    const QString refusal = kivsconverter::sandboxRefusal(executable, c.jobDirectory, c.workDir, &refusalMessage);
    if (!refusal.isEmpty()) {
        qWarning("office preview job refused job=%s code=%s:%s: %s", qPrintable(c.jobId),
                 kSandboxUnavailableCode, qPrintable(refusal), qPrintable(refusalMessage));
        return QLatin1String(kSandboxUnavailableCode) + QLatin1Char(':') + refusal;
    }
    const kivsconverter::Limits limits;
    // Declared before the process, so the group is forgotten only after the process is gone.
    struct GroupForgetter {
        ~GroupForgetter() { g_converterGroup = 0; }
    } forgetter;
    QProcess process;
    process.setProgram(kivsconverter::sandboxProgram());
    process.setArguments(kivsconverter::sandboxArguments(executable, c.jobDirectory, c.workDir, limits) << executable
                         << converterArguments(c.profileInside, c.outInside, c.inputInside));
    process.setProcessEnvironment(converterEnvironment(c.workInside));
    process.setWorkingDirectory(c.workDir);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setChildProcessModifier([limits, &volume] {
        ::umask(077);
        ::setsid();
        // The converter holds none of the worker's files (a launcher's lock above all, which a
        // converter outliving the worker would keep taken).
        kivsCloseInheritedDescriptorsOnExec();
        kivsconverter::applyLimitsInChild(limits);
        volume.mountInChild();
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
    // The child sent its work folder's file system before it ran bwrap, or ended without it.
    if (!volume.receive(kStartTimeoutMs)) {
        endConversion(process);
        qWarning("office preview conversion not started job=%s code=conversion_start_failed: its work folder's file "
                 "system could not be set up",
                 qPrintable(c.jobId));
        return QStringLiteral("conversion_start_failed");
    }
    qInfo("office preview conversion started job=%s", qPrintable(c.jobId));
    // A job that waited so long that less than the converter's own minute is left is ended at its
    // deadline: it may well convert when it gets its minute, so the server may queue it again. One
    // that had the whole minute and did not finish will not finish next time either.
    const qint64 leftMs = (c.deadlineAt - kivsNowSecs()) * 1000;
    const bool ownLimit = leftMs >= kLongestConversionMs;
    const QDeadlineTimer until(std::clamp(leftMs, qint64(1), kLongestConversionMs));
    // The work folder's file system is measured between short waits, and once more at the end:
    // what a converter that used it up left is not taken, however quickly it ended.
    for (;;) {
        const qint64 slice = std::clamp<qint64>(until.remainingTime(), 1, kWriteCheckMs);
        const bool ended = process.waitForFinished(int(slice)) || process.state() == QProcess::NotRunning;
        if (!volume.hasRoom()) {
            if (!ended)
                endConversion(process);
            qWarning("office preview conversion ended job=%s code=%s: it used up its work folder's file system of "
                     "%lld bytes",
                     qPrintable(c.jobId), kConverterWriteLimit, limits.workFolderBytes);
            return QLatin1String(kConverterWriteLimit);
        }
        if (ended)
            break;
        if (until.hasExpired()) {
            endConversion(process);
            return QLatin1String(ownLimit ? kConverterLimitTimeout : "conversion_timeout");
        }
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("conversion_failed");
    return {};
}

// The converter's PDF in its output folder (open at `outFd`): named like the input without its
// last suffix when that is a regular file, else the one PDF it wrote (hidden names aside, letter
// case ignored), which must be a regular file too; empty when there is no such file.
QString findConverterOutput(int outFd, const QString &inputFile)
{
    const int dot = inputFile.lastIndexOf(QLatin1Char('.'));
    const QString expected = (dot >= 0 ? inputFile.left(dot) : inputFile) + QStringLiteral(".pdf");
    struct stat st {};
    if (::fstatat(outFd, QFile::encodeName(expected).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        return expected;
    const int listing = ::openat(outFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0)
            ::close(listing);
        return {};
    }
    QStringList pdfs;
    bool onlyFiles = true;
    while (const struct dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name.startsWith(QLatin1Char('.')) || !name.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
            continue;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            continue;
        onlyFiles = onlyFiles && S_ISREG(st.st_mode);
        pdfs << name;
    }
    ::closedir(dir);
    return pdfs.size() == 1 && onlyFiles ? pdfs.first() : QString();
}

// The PDF the converter left in its work folder's file system (its root open at `workFd`): "out"
// and the file are each opened from the one before without following a link, and the file is
// accepted only as a regular file, so a link the converter put at either is refused, never
// followed.
struct ConverterOutput {
    std::unique_ptr<SpoolFolder> out;
    std::unique_ptr<SpoolFile> pdf;
};

bool openConverterOutput(int workFd, const QString &inputFile, ConverterOutput *output)
{
    output->out = std::make_unique<SpoolFolder>(workFd, QStringLiteral("out"));
    if (!output->out->isOpen())
        return false;
    const QString name = findConverterOutput(output->out->fd(), inputFile);
    if (name.isEmpty())
        return false;
    output->pdf = std::make_unique<SpoolFile>(output->out->fd(), name);
    const qint64 size = output->pdf->size();
    return output->pdf->kind() == SpoolFile::Kind::Opened && size > kMinOutputBytesExclusive && size <= kMaxOutputBytes;
}

// Copies the converter's PDF, read from its open descriptor, into the job directory as
// "output.pdf" (owner read-write, group read: the producer may run under another account of the
// spool's group), hashing the bytes it writes. Empty on success, else the job's error code: the
// copy must hold exactly what the descriptor's file held when it was opened and begin "%PDF-".
QString publishOutput(int jobFd, SpoolFile &pdf, QString *sha256, qint64 *size)
{
    removeEntry(jobFd, QLatin1String(kOutputName));
    KivsAtomicFileWriter target(jobFd, QLatin1String(kOutputName), KivsFileAccess::ProxyGroup);
    if (!target.open())
        return QStringLiteral("preview_worker_publish_failed");
    KivsSha256 hash;
    QByteArray head;
    QByteArray block(1 << 20, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 got = pdf.read(block.data(), block.size());
        if (got < 0)
            return QStringLiteral("preview_worker_publish_failed");
        if (got == 0)
            break;
        total += got;
        if (total > pdf.size())
            return QStringLiteral("conversion_output_invalid");
        if (head.size() < 5)
            head.append(block.constData(), std::min<qint64>(got, 5 - head.size()));
        hash.addData(block.constData(), got);
        if (target.write(block.constData(), got) != got)
            return QStringLiteral("preview_worker_publish_failed");
    }
    if (total != pdf.size() || head != QByteArrayLiteral("%PDF-"))
        return QStringLiteral("conversion_output_invalid");
    // The producer reads it at once; whether it would outlive a crash of the machine is no matter.
    if (!target.commit(false))
        return QStringLiteral("preview_worker_publish_failed");
    *sha256 = hash.resultHex();
    *size = total;
    return {};
}

// Makes the folder `name` in the folder open at `parentFd`, or takes the one there: anything else
// at the name (a link, a file) is removed first. Open, or not open when it cannot be made.
std::unique_ptr<SpoolFolder> makeFolderAt(int parentFd, const QString &name)
{
    auto folder = std::make_unique<SpoolFolder>(parentFd, name);
    if (folder->isOpen() || parentFd < 0)
        return folder;
    const QByteArray encoded = QFile::encodeName(name);
    if (::mkdirat(parentFd, encoded.constData(), 0700) != 0 && errno == EEXIST && removeEntry(parentFd, name))
        ::mkdirat(parentFd, encoded.constData(), 0700);
    return std::make_unique<SpoolFolder>(parentFd, name);
}

// Reads the input from the job folder's descriptor: a regular file of the announced size whose
// SHA-256 is the announced one. Empty when it is, else the job's error code; `sha256` the hash.
QString checkInput(int jobFd, const JobManifest &m, QString *sha256)
{
    SpoolFile input(jobFd, m.inputFile);
    if (input.kind() != SpoolFile::Kind::Opened || input.size() != m.inputSize)
        return QStringLiteral("preview_worker_input_invalid");
    KivsSha256 hash;
    QByteArray block(1 << 20, Qt::Uninitialized);
    qint64 got = 0;
    while ((got = input.read(block.data(), block.size())) > 0)
        hash.addData(block.constData(), got);
    *sha256 = hash.resultHex();
    if (got < 0 || *sha256 != m.inputSha256)
        return QStringLiteral("preview_worker_input_hash_mismatch");
    return {};
}

// One conversion: checks the manifest and the input, runs the converter in the job's "work"
// directory (a file system of its own mounted over it for the converter alone, dropped with all it
// holds once the PDF is read; the folder it was mounted on removed afterwards, whatever happened)
// and publishes its PDF. Empty on success with the success result filled in, else the job's error
// code.
QString convertOne(const QString &jobDirectory, const QString &executable, const QJsonObject &manifest,
                   QJsonObject *result)
{
    const JobManifest m = readManifestFields(manifest);
    if (!manifestFieldsValid(m))
        return QStringLiteral("preview_worker_manifest_invalid");
    if (kivsNowSecs() > m.deadlineAt)
        return QStringLiteral("conversion_timeout");
    const SpoolFolder job(jobDirectory);
    if (!job.isOpen())
        return QStringLiteral("preview_worker_input_invalid");
    QString inputSha256;
    if (const QString invalid = checkInput(job.fd(), m, &inputSha256); !invalid.isEmpty())
        return invalid;

    // The folder the converter's file system is mounted on; one left by an earlier attempt is
    // taken again, but only as a folder. The converter never sees what it holds.
    struct WorkDirRemover {
        int jobFd;
        ~WorkDirRemover() { removeEntry(jobFd, QLatin1String(kWorkName)); }
    } remover{job.fd()};
    const std::unique_ptr<SpoolFolder> work = makeFolderAt(job.fd(), QLatin1String(kWorkName));
    if (!work->isOpen())
        return QStringLiteral("preview_worker_workdir_failed");
    // Declared after the remover, so the file system is dropped before its folder goes.
    kivsconverter::WorkFolderVolume volume(work->fd(), {QByteArrayLiteral("out"), QByteArrayLiteral("profile")});

    Conversion c;
    c.jobId = m.jobId;
    c.jobDirectory = jobDirectory;
    c.workDir = QDir(jobDirectory).filePath(QLatin1String(kWorkName));
    c.workInside = kivsconverter::insidePath(jobDirectory, c.workDir);
    c.outInside = c.workInside + QStringLiteral("/out");
    c.profileInside = c.workInside + QStringLiteral("/profile");
    c.inputInside = kivsconverter::insidePath(jobDirectory, QDir(jobDirectory).filePath(m.inputFile));
    c.deadlineAt = m.deadlineAt;
    if (const QString failure = runConverter(executable, c, volume); !failure.isEmpty())
        return failure;
    ConverterOutput output;
    if (!openConverterOutput(volume.fd(), m.inputFile, &output))
        return QStringLiteral("conversion_output_invalid");
    QString outputSha256;
    qint64 outputSize = 0;
    if (const QString publishError = publishOutput(job.fd(), *output.pdf, &outputSha256, &outputSize);
        !publishError.isEmpty())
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
    writeResultOrLog(running, jobId,
                     failureResult(jobId, manifest.value(QStringLiteral("inputSha256")).toString(),
                                   QStringLiteral("conversion_timeout")));
    if (!renameNoReplace(running, jobDir(root, kDone, jobId)))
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
    writeResultOrLog(running, jobId, handleClaimedJob(running, jobId, executable));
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
    // The kernel exempts root from the bound on processes that the sandbox sets.
    if (::geteuid() == 0)
        qWarning("office preview worker runs as root: its converters' processes are not bounded; run it under an "
                 "account of its own");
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
