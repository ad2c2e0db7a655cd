#include "preview/kivs_office_converter_sandbox.h"

#include "base/kivs_child_process.h"
#include "base/kivs_fd.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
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

// The work folder's file system has an inode for every this many bytes of its size: the block a
// file system gives a file.
constexpr qint64 kEntryBytes = 4096;

// A converter that left less than this of its work folder's file system free has used it up: a
// write past the end stops it at the end exactly, and one that preallocates piece by piece gets
// no further than the last piece that fits. Far more than what a conversion that can succeed
// leaves free is no concern: it writes its PDF and profile, a fraction of the bound.
constexpr qint64 kLeastFreeBytes = qint64(1) << 20;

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

QString insidePath(const QString &jobDir, const QString &path)
{
    // By the names alone (a backslash is no separator here), as bwrap is given them.
    const QString folder = QDir::cleanPath(jobDir);
    const QString place = QDir::cleanPath(path);
    const QString inside = QLatin1String(kJobFolderInside);
    if (place == folder)
        return inside;
    if (folder == QLatin1String("/"))
        return place.startsWith(folder) ? inside + place : QString();
    return isUnder(place, folder) ? inside + place.mid(folder.size()) : QString();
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
    // The job's folder holds the producer's input and manifest and, later, the worker's result:
    // none of them is the converter's to write. Its outside path is bwrap's to read alone; inside,
    // the job and its work folder have places of their own. A work folder outside the job has none
    // (an empty place, which bwrap refuses), and is never shown.
    const QString workInside = insidePath(jobDir, workDir);
    args << QStringLiteral("--ro-bind") << jobDir << QLatin1String(kJobFolderInside) << QStringLiteral("--bind")
         << workDir << workInside;
    // After the private /tmp and the job, so that a converter below /tmp is shown over it, and one
    // whose path outside lies below the job's place inside is shown over the job's files (or bwrap
    // cannot make room for it and refuses to start): what runs is the converter, never a file of
    // the job's.
    if (!isUnder(program, QStringLiteral("/usr")))
        args << QStringLiteral("--ro-bind") << program << program;
    args << QStringLiteral("--chdir") << workInside << QStringLiteral("--remount-ro") << QStringLiteral("/")
         << QStringLiteral("--") << processBoundProgram() << QStringLiteral("--nproc=%1:%1").arg(limits.processes)
         << QStringLiteral("--");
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

namespace {

// Standard error, written with nothing but write(2): safe after fork.
void sayInChild(const char *text)
{
    const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// Names the step of the work folder's set-up that failed, with its errno (and, for a refusal, the
// words the sandbox's probe recognises), and ends the child before anything runs.
[[noreturn]] void failInChild(const char *step)
{
    const int error = errno;
    char digits[12];
    int count = 0;
    for (unsigned value = unsigned(error); count == 0 || (value > 0 && count < int(sizeof digits)); value /= 10)
        digits[sizeof digits - 1 - count++] = char('0' + value % 10);
    sayInChild("the converter's work folder: ");
    sayInChild(step);
    sayInChild(" failed (errno ");
    const ssize_t ignored = ::write(STDERR_FILENO, digits + sizeof digits - count, size_t(count));
    (void)ignored;
    sayInChild(error == EPERM ? ", operation not permitted)\n" : ")\n");
    ::_exit(126);
}

bool writeInChild(const char *path, const char *text, qsizetype size)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text, size_t(size)) == size;
    const int error = errno;
    ::close(fd);
    errno = error;
    return written;
}

// One byte of data with room for one descriptor beside it, the message both ends of the socket
// pass; not copyable, since `message` points into it.
struct DescriptorMessage {
    DescriptorMessage()
    {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage &) = delete;
    DescriptorMessage &operator=(const DescriptorMessage &) = delete;

    char byte = 0;
    struct iovec data = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message = {};
};

bool sendDescriptor(int socket, int fd)
{
    DescriptorMessage sent;
    struct msghdr &message = sent.message;
    struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

// The descriptor the child sent over `socket`, -1 when it ended without one.
int receiveDescriptor(int socket, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        struct pollfd ready = {socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, int(std::max<qint64>(deadline.remainingTime(), 0)));
        if (polled > 0)
            break;
        if (polled == 0 || errno != EINTR)
            return -1;
    }
    DescriptorMessage received;
    struct msghdr &message = received.message;
    if (::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1 || (message.msg_flags & MSG_CTRUNC))
        return -1;
    const struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS
        || header->cmsg_len != CMSG_LEN(sizeof(int)))
        return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    return fd;
}

QByteArray ownIdMap(unsigned id)
{
    const QByteArray number = QByteArray::number(id);
    return number + ' ' + number + " 1\n";
}

} // namespace

WorkFolderVolume::WorkFolderVolume(int mountPointFd, QList<QByteArray> folders, const Limits &limits)
    : m_mountPoint(mountPointFd)
    , m_bytes(limits.workFolderBytes)
    , m_size(QByteArray::number(limits.workFolderBytes))
    , m_inodes(QByteArray::number(limits.workFolderBytes / kEntryBytes))
    , m_uidMap(ownIdMap(::geteuid()))
    , m_gidMap(ownIdMap(::getegid()))
    , m_folders(std::move(folders))
{
    // Without the pair the child fails at its last step, saying so.
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) == 0) {
        m_workerEnd.reset(ends[0]);
        m_childEnd.reset(ends[1]);
    }
}

void WorkFolderVolume::mountInChild() const
{
    // Into the work folder first: its descriptor names it in the worker's mount namespace, where
    // the new namespace cannot mount, while the working directory moves along into the new one.
    if (::fchdir(m_mountPoint) != 0)
        failInChild("entering it");
    // The worker's own account alone, as the one user and group of the namespace; no
    // supplementary groups can be set in it.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        failInChild("making its user and mount namespace");
    if (!writeInChild("/proc/self/setgroups", "deny", 4))
        failInChild("writing the namespace's setgroups");
    if (!writeInChild("/proc/self/uid_map", m_uidMap.constData(), m_uidMap.size()))
        failInChild("writing the namespace's uid map");
    if (!writeInChild("/proc/self/gid_map", m_gidMap.constData(), m_gidMap.size()))
        failInChild("writing the namespace's gid map");
    // Nothing mounted here reaches the worker's namespace, nor anything mounted there the sandbox.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        failInChild("making its mounts private");
    const int fs = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
    if (fs < 0)
        failInChild("opening its file system");
    const struct {
        const char *key;
        const char *value;
    } options[] = {
        {"source", "converter-work"},
        {"size", m_size.constData()},
        {"nr_inodes", m_inodes.constData()},
        {"mode", "0700"},
    };
    for (const auto &option : options) {
        if (::fsconfig(fs, FSCONFIG_SET_STRING, option.key, option.value, 0) != 0)
            failInChild("sizing its file system");
    }
    if (::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        failInChild("making its file system");
    const int mounted = ::fsmount(fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV);
    if (mounted < 0)
        failInChild("mounting its file system");
    if (::move_mount(mounted, "", AT_FDCWD, ".", MOVE_MOUNT_F_EMPTY_PATH) != 0)
        failInChild("mounting its file system over it");
    const int root = ::openat(mounted, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || ::fchdir(root) != 0)
        failInChild("entering its file system");
    for (const QByteArray &folder : m_folders) {
        if (::mkdirat(root, folder.constData(), 0700) != 0)
            failInChild("making its folders");
    }
    if (!sendDescriptor(m_childEnd.get(), root))
        failInChild("handing its file system to the worker");
}

bool WorkFolderVolume::receive(int timeoutMs)
{
    // The child holds its own end until it runs bwrap or ends: then the worker reads the end.
    m_childEnd.reset();
    if (!m_workerEnd.isOpen() || m_root.isOpen())
        return false;
    KivsFd root(receiveDescriptor(m_workerEnd.get(), timeoutMs));
    struct statfs fs {};
    if (root.isOpen()
        && (::fstatfs(root.get(), &fs) != 0 || fs.f_type != TMPFS_MAGIC
            || qint64(fs.f_blocks) * qint64(fs.f_bsize) != m_bytes))
        root.reset();
    m_root = std::move(root);
    return m_root.isOpen();
}

bool WorkFolderVolume::hasRoom() const
{
    struct statvfs fs {};
    if (!m_root.isOpen() || ::fstatvfs(m_root.get(), &fs) != 0)
        return false;
    return qint64(fs.f_bavail) * qint64(fs.f_frsize) >= kLeastFreeBytes && fs.f_favail > 0;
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
    const KivsFd mountPoint(::open(QFile::encodeName(workDir).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!mountPoint.isOpen()) {
        *message = QStringLiteral("the work folder %1 cannot be opened as a folder").arg(workDir);
        return QStringLiteral("sandbox_setup_failed");
    }
    WorkFolderVolume volume(mountPoint.get(), {}, limits);
    QProcess probe;
    probe.setProgram(program);
    probe.setArguments(sandboxArguments(executable, jobDir, workDir, limits) << QStringLiteral("/usr/bin/true"));
    probe.setProcessEnvironment(QProcessEnvironment());
    probe.setStandardInputFile(QProcess::nullDevice());
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.setChildProcessModifier([limits, &volume] {
        kivsCloseInheritedDescriptorsOnExec();
        applyLimitsInChild(limits);
        volume.mountInChild();
    });
    probe.start();
    const bool mounted = volume.receive(kProbeTimeoutMs);
    if (!probe.waitForFinished(kProbeTimeoutMs)) {
        probe.kill();
        probe.waitForFinished();
        *message = QStringLiteral("bwrap did not finish setting up within %1 ms").arg(kProbeTimeoutMs);
        return QStringLiteral("sandbox_setup_failed");
    }
    const bool ran = probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
    if (ran && mounted && volume.hasRoom())
        return {};
    *message = QString::fromLocal8Bit(probe.readAll()).trimmed();
    if (ran) {
        *message = QStringLiteral("the work folder's file system of %1 bytes did not come from the sandbox's start")
                       .arg(limits.workFolderBytes);
        return QStringLiteral("sandbox_setup_failed");
    }
    if (message->isEmpty())
        *message = QStringLiteral("bwrap ended with status %1").arg(probe.exitCode());
    // bwrap's words, or the work folder's set-up's, when the kernel (or a container's policy)
    // refuses a namespace, the uid map of the user namespace or a mount in it.
    const QString lower = message->toLower();
    if (lower.contains(QLatin1String("namespace")) || lower.contains(QLatin1String("uid map"))
        || lower.contains(QLatin1String("operation not permitted")))
        return QStringLiteral("namespaces_refused");
    return QStringLiteral("sandbox_setup_failed");
}

} // namespace kivsconverter
