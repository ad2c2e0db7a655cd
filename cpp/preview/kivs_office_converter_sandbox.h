// The confinement of the office converter. LibreOffice reads documents that come from outside and
// follows what they name (linked images over http, file URLs, OLE links), so the isolated office
// preview worker never runs it in the worker's own view of the machine: it runs through bubblewrap
// ("bwrap", Debian's package of that name) in namespaces of its own. Its network namespace holds
// only a loopback interface of its own (bwrap brings it up; nothing listens on it but what the
// converter itself starts) and no route anywhere, its pid namespace ends whatever it started when
// it ends, and its mount namespace shows /usr and the few files of /etc that the dynamic linker,
// fontconfig and LibreOffice read, all read-only, a private /tmp and /dev/shm of bounded size, and
// the job's own folder read-only but for its work folder, the one place it may write, which is a
// bounded file system of its own rather than a folder on the spool's volume. The job is shown at a
// fixed place (`kJobFolderInside`), so the converter learns nothing of the spool's path outside.
//
// In the child, before bwrap runs, setrlimit bounds the address space, the CPU time and the size
// of any file written, and no core file is written; bwrap and everything inside inherit those
// limits. The number of processes is bounded inside the sandbox (prlimit, from util-linux, runs
// the converter), where the kernel counts only the sandbox's own: set before bwrap, the same
// limit would count every process of the worker's account. The kernel exempts root from that
// bound, so it holds where the worker runs under an account of its own. The converter's work
// folder is a file system of its own, of the size its writes may take (`WorkFolderVolume`), and the
// worker ends a conversion that fills it.
//
// The sandbox needs a kernel that lets the worker's account make user, network, pid, mount, IPC
// and UTS namespaces. Where it does not, or bwrap is not installed, `sandboxRefusal` names why and
// the worker refuses the conversion; the converter never runs unconfined.
#pragma once
#include "base/kivs_fd.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace kivsconverter {

// The limits of one conversion, applied to bwrap and inherited by everything inside it. Made
// before the fork (the process bound asks the system for its processors), never in the child.
struct Limits {
    // LibreOffice converting an ordinary document stays well below 1 GiB of address space; a
    // document that expands beyond this is ended by the allocator's failure instead of the node's
    // memory.
    qint64 addressSpaceBytes = qint64(2) << 30;
    // Per process, as the kernel counts it; the worker's wall-clock limit is the same minute.
    qint64 cpuSeconds = 60;
    // Above the largest PDF the spool accepts (50 MiB), so a conversion that can succeed is never
    // cut short, while one that writes without end is stopped at its first file.
    qint64 fileSizeBytes = qint64(64) << 20;
    // Processes and threads inside the sandbox, bwrap's own included. LibreOffice runs two
    // processes with a handful of threads, and sizes its thread pool by the processors it sees:
    // room for that twice over and a fixed margin, while a converter that forks without end is
    // stopped there.
    qint64 processes = defaultProcessBound();
    // Everything in the work folder together (its profile, its scratch files and the PDF, and
    // whatever it unlinked or preallocated and still holds): the size of the work folder's own
    // file system, three files at the size limit. It has an inode for every 4 KiB of that, so that
    // a host of empty files is bounded as well.
    qint64 workFolderBytes = qint64(192) << 20;

    static qint64 defaultProcessBound();
};

// The private /tmp inside the sandbox (LibreOffice keeps its instance pipe there whatever TMPDIR
// says); its other scratch space is the job's work folder. /dev/shm is as large: left to bwrap's
// /dev it would take up to half the memory, outside the address-space limit.
inline constexpr qint64 kPrivateTmpBytes = qint64(64) << 20;
inline constexpr qint64 kSharedMemoryBytes = qint64(64) << 20;

// The bwrap program this worker runs, from a fixed list of places (never from PATH): empty when
// none is installed.
QString sandboxProgram();

// The program that bounds the number of processes inside the sandbox, empty when it is missing.
QString processBoundProgram();

// Where the sandbox shows the job's folder, whatever its path outside: the node's run directory,
// and with it the spool, may lie in a folder whose path holds blanks, quotes or ";" (LibreOffice
// converts nothing in a working directory or to an output folder whose path holds ";"). A folder of
// its own at the top, beside none that the sandbox shows (/usr, the system folders, /etc, /var,
// /proc, /dev, the private /tmp).
inline constexpr const char *kJobFolderInside = "/job";

// Where the sandbox shows `path`, which is `jobDir` or lies in it, as the converter is to be told
// it: `jobDir` itself is kJobFolderInside, and what lies in it keeps its place below that. Empty
// for a path outside `jobDir`, which the sandbox does not show.
QString insidePath(const QString &jobDir, const QString &path);

// bwrap's options that confine a conversion of the job in `jobDir` (read-only) whose scratch
// folder `workDir` (`jobDir` or a folder in it, read-write) becomes the working directory, each
// shown at its place inside (`insidePath`), ending with the program that sets the process bound
// and its own "--": the command to run follows them, told only the places inside. `executable` is
// shown read-only at its own path when it lies outside /usr.
QStringList sandboxArguments(const QString &executable, const QString &jobDir, const QString &workDir,
                             const Limits &limits = Limits());

// In the child between fork and exec: sets the limits (soft and hard alike) and turns core files
// off. Only calls that are safe after fork; a limit that cannot be set makes the child exit with
// 126 before anything runs.
void applyLimitsInChild(const Limits &limits);

// The converter's work folder on a file system of its own: a tmpfs of `Limits::workFolderBytes`,
// mode 0700, without set-user-id programs or devices, mounted over the work folder in a user and
// mount namespace that the child makes for itself before it runs bwrap (mapping only the worker's
// own user and group), so that the sandbox alone sees it and bwrap shows it as the work folder.
// Whatever the converter allocates there, in files it keeps, unlinks or preallocates, the kernel
// holds to that size, and none of it lands on the spool's volume, where the work folder is only an
// empty folder to mount on. The child hands the file system's root to the worker, which measures
// it while the converter runs and reads the PDF from it after: the namespace ends with the
// sandbox, and the descriptor keeps the file system until the worker drops it, and with it
// everything the converter left, however deep or closed.
class WorkFolderVolume {
public:
    // In the worker, before the start: `mountPointFd` is the work folder, open (the child inherits
    // the descriptor); `folders` are made in the new file system for the converter.
    WorkFolderVolume(int mountPointFd, QList<QByteArray> folders, const Limits &limits = Limits());
    WorkFolderVolume(const WorkFolderVolume &) = delete;
    WorkFolderVolume &operator=(const WorkFolderVolume &) = delete;

    // In the child between fork and exec, after applyLimitsInChild: makes the namespaces and the
    // file system, mounts it, moves into it and sends its root to the worker, with calls that are
    // safe after fork alone. A step that fails makes the child exit with 126, naming the step on
    // its standard error, before anything runs.
    void mountInChild() const;
    // In the worker once the child has started: takes the file system's root from it, waiting at
    // most `timeoutMs`. False when none came (the child ended first, saying why on its standard
    // error) or what came is not the file system made for it.
    bool receive(int timeoutMs);
    // The file system's root, open; -1 until it came.
    int fd() const { return m_root.get(); }
    // Whether the converter has not used its space up: false once less than 1 MiB of it or no
    // inode is free (it wrote, or tried to write, past its bound), or when it cannot be measured.
    bool hasRoom() const;

private:
    int m_mountPoint = -1;
    // The pair's ends: the worker's, and the child's, which the worker closes once the child
    // has started.
    KivsFd m_workerEnd;
    KivsFd m_childEnd;
    KivsFd m_root;
    qint64 m_bytes = 0;
    // Everything the child uses, made before the fork.
    QByteArray m_size;
    QByteArray m_inodes;
    QByteArray m_uidMap;
    QByteArray m_gidMap;
    QList<QByteArray> m_folders;
};

// Whether the sandbox can be set up here now, by running bwrap with the same options on "true"
// under the same limits, on a work folder of its own file system mounted over `workDir` as for a
// conversion. Empty when it can; otherwise the reason ("bwrap_missing", "namespaces_refused" or
// "sandbox_setup_failed") with the words of bwrap or of the step that failed in `message`.
QString sandboxRefusal(const QString &executable, const QString &jobDir, const QString &workDir,
                       QString *message);

} // namespace kivsconverter
