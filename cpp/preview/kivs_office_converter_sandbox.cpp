#include "preview/kivs_office_converter_sandbox.h"

#include "base/kivs_child_process.h"
#include "content/kivs_content_fs.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>

#include <sys/resource.h>
#include <unistd.h>

namespace kivsconverter {

namespace {

constexpr int kProbeTimeoutMs = 10000;

// The top-level folders a merged-/usr system keeps as links into /usr, and an older one as folders
// of their own.
constexpr const char *kSystemFolders[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// What of /etc and /var the converter reads: the dynamic linker's cache, the font configuration
// and its cache (without the cache fontconfig would scan every font for each conversion), the
// LibreOffice configuration Debian keeps in /etc, and the local time zone for the PDF's dates.
constexpr const char *kReadOnlyFiles[] = {"/etc/ld.so.cache",     "/etc/ld.so.conf", "/etc/ld.so.conf.d",
                                          "/etc/fonts",           "/etc/libreoffice", "/etc/localtime",
                                          "/var/cache/fontconfig"};

// What one entry of the work folder counts for at least: the block a file system gives it.
constexpr qint64 kEntryBytes = 4096;

bool isUnder(const QString &path, const QString &folder)
{
    return path.startsWith(folder + QLatin1Char('/'));
}

QString executableAt(std::initializer_list<const char *> candidates)
{
    for (const char *candidate : candidates) {
        const QFileInfo info{QLatin1String(candidate)};
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
    }
    return {};
}

} // namespace

qint64 Limits::defaultProcessBound()
{
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    return 64 + 2 * qint64(processors > 0 ? processors : 1);
}

QString sandboxProgram()
{
    return executableAt({"/usr/bin/bwrap", "/usr/local/bin/bwrap"});
}

QString processBoundProgram()
{
    // Inside the sandbox, which shows /usr alone.
    return executableAt({"/usr/bin/prlimit"});
}

QStringList sandboxArguments(const QString &executable, const QString &jobDir, const QString &workDir,
                             const Limits &limits)
{
    // Every namespace bwrap knows, the user namespace required (not merely tried), so that a
    // kernel refusing one refuses the whole start; no capabilities inside, no user namespace of
    // its own for the converter, and the sandbox ends with the worker's child.
    QStringList args{QStringLiteral("--unshare-all"),    QStringLiteral("--unshare-user"),
                     QStringLiteral("--disable-userns"), QStringLiteral("--cap-drop"),
                     QStringLiteral("ALL"),              QStringLiteral("--die-with-parent"),
                     QStringLiteral("--new-session"),    QStringLiteral("--ro-bind"),
                     QStringLiteral("/usr"),             QStringLiteral("/usr")};
    for (const char *name : kSystemFolders) {
        const QString folder = QLatin1String(name);
        const QFileInfo info(folder);
        if (info.isSymLink())
            args << QStringLiteral("--symlink") << info.symLinkTarget() << folder;
        else if (info.isDir())
            args << QStringLiteral("--ro-bind") << folder << folder;
    }
    for (const char *name : kReadOnlyFiles)
        args << QStringLiteral("--ro-bind-try") << QLatin1String(name) << QLatin1String(name);
    const QString program = QFileInfo(executable).absoluteFilePath();
    args << QStringLiteral("--proc") << QStringLiteral("/proc") << QStringLiteral("--dev") << QStringLiteral("/dev")
         << QStringLiteral("--size") << QString::number(kSharedMemoryBytes) << QStringLiteral("--tmpfs")
         << QStringLiteral("/dev/shm") << QStringLiteral("--size") << QString::number(kPrivateTmpBytes)
         << QStringLiteral("--tmpfs") << QStringLiteral("/tmp");
    // After the private /tmp, so that a job or converter below /tmp is shown over it.
    if (!isUnder(program, QStringLiteral("/usr")))
        args << QStringLiteral("--ro-bind") << program << program;
    // The job's folder holds the producer's input and manifest and, later, the worker's result:
    // none of them is the converter's to write.
    args << QStringLiteral("--ro-bind") << jobDir << jobDir << QStringLiteral("--bind") << workDir << workDir
         << QStringLiteral("--chdir") << workDir << QStringLiteral("--remount-ro") << QStringLiteral("/")
         << QStringLiteral("--") << processBoundProgram()
         << QStringLiteral("--nproc=%1:%1").arg(limits.processes) << QStringLiteral("--");
    return args;
}

void applyLimitsInChild(const Limits &limits)
{
    const struct {
        int resource;
        qint64 value;
    } bounds[] = {
        {RLIMIT_AS, limits.addressSpaceBytes},
        {RLIMIT_CPU, limits.cpuSeconds},
        {RLIMIT_FSIZE, limits.fileSizeBytes},
        {RLIMIT_CORE, 0},
    };
    for (const auto &bound : bounds) {
        const struct rlimit limit = {rlim_t(bound.value), rlim_t(bound.value)};
        if (::setrlimit(bound.resource, &limit) != 0)
            ::_exit(126);
    }
}

bool workFolderWithin(int folderFd, qint64 bytes)
{
    qint64 total = 0;
    // A folder the walk cannot read (one the converter closed to its own account, one nested
    // deeper than any work folder) may hold anything: it counts as past the bound.
    return kivscontent::walkOpenDirectory(folderFd, [&](const kivscontent::WalkEntry &entry) {
        total += std::max(entry.allocated, kEntryBytes);
        return total <= bytes;
    });
}

QString sandboxRefusal(const QString &executable, const QString &jobDir, const QString &workDir, QString *message)
{
    message->clear();
    const QString program = sandboxProgram();
    if (program.isEmpty()) {
        *message = QStringLiteral("bwrap is not installed (Debian package bubblewrap)");
        return QStringLiteral("bwrap_missing");
    }
    if (processBoundProgram().isEmpty()) {
        *message = QStringLiteral("prlimit is not installed (Debian package util-linux)");
        return QStringLiteral("sandbox_setup_failed");
    }
    const Limits limits;
    QProcess probe;
    probe.setProgram(program);
    probe.setArguments(sandboxArguments(executable, jobDir, workDir, limits) << QStringLiteral("/usr/bin/true"));
    probe.setProcessEnvironment(QProcessEnvironment());
    probe.setStandardInputFile(QProcess::nullDevice());
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.setChildProcessModifier([limits] {
        kivsCloseInheritedDescriptorsOnExec();
        applyLimitsInChild(limits);
    });
    probe.start();
    if (!probe.waitForFinished(kProbeTimeoutMs)) {
        probe.kill();
        probe.waitForFinished();
        *message = QStringLiteral("bwrap did not finish setting up within %1 ms").arg(kProbeTimeoutMs);
        return QStringLiteral("sandbox_setup_failed");
    }
    if (probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0)
        return {};
    *message = QString::fromLocal8Bit(probe.readAll()).trimmed();
    if (message->isEmpty())
        *message = QStringLiteral("bwrap ended with status %1").arg(probe.exitCode());
    // bwrap's words when the kernel (or a container's policy) refuses a namespace or the uid map
    // of the user namespace.
    const QString lower = message->toLower();
    if (lower.contains(QLatin1String("namespace")) || lower.contains(QLatin1String("uid map"))
        || lower.contains(QLatin1String("operation not permitted")))
        return QStringLiteral("namespaces_refused");
    return QStringLiteral("sandbox_setup_failed");
}

} // namespace kivsconverter
