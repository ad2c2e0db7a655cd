#include "preview/kivs_office_converter_sandbox.h"

#include "base/kivs_child_process.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// A work folder nested deeper than this is no LibreOffice profile (its deepest folders lie about
// ten below), and walking it further would hold a descriptor per level.
constexpr int kDeepestWorkFolder = 32;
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
    // The folders open on the way down, the deepest last.
    std::vector<DIR *> levels;
    const auto closeAll = [&levels] {
        for (DIR *level : levels)
            ::closedir(level);
    };
    // A descriptor of its own (a duplicate would share the reading position of the caller's).
    const int first = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *top = first >= 0 ? ::fdopendir(first) : nullptr;
    if (!top) {
        if (first >= 0)
            ::close(first);
        return true;
    }
    levels.push_back(top);
    qint64 total = 0;
    while (!levels.empty()) {
        DIR *dir = levels.back();
        const struct dirent *entry = ::readdir(dir);
        if (!entry) {
            ::closedir(dir);
            levels.pop_back();
            continue;
        }
        const char *name = entry->d_name;
        if ((name[0] == '.' && name[1] == 0) || (name[0] == '.' && name[1] == '.' && name[2] == 0))
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        total += std::max<qint64>(qint64(st.st_blocks) * 512, kEntryBytes);
        if (total > bytes) {
            closeAll();
            return false;
        }
        if (!S_ISDIR(st.st_mode))
            continue;
        if (int(levels.size()) >= kDeepestWorkFolder) {
            closeAll();
            return false;
        }
        const int fd = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR *below = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (below)
            levels.push_back(below);
        else if (fd >= 0)
            ::close(fd);
    }
    return true;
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
