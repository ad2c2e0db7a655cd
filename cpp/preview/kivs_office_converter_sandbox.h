// The confinement of the office converter. LibreOffice reads documents that come from outside and
// follows what they name (linked images over http, file URLs, OLE links), so the isolated office
// preview worker never runs it in the worker's own view of the machine: it runs through bubblewrap
// ("bwrap", Debian's package of that name) in namespaces of its own. Its network namespace holds
// only a loopback interface of its own (bwrap brings it up; nothing listens on it but what the
// converter itself starts) and no route anywhere, its pid namespace ends whatever it started when
// it ends, and its mount namespace shows /usr and the few files of /etc that the dynamic linker,
// fontconfig and LibreOffice read, all read-only, a private /tmp and /dev/shm of bounded size, and
// the job's own folder read-only but for its work folder, the one place on disk it may write.
//
// In the child, before bwrap runs, setrlimit bounds the address space, the CPU time and the size
// of any file written, and no core file is written; bwrap and everything inside inherit those
// limits. The number of processes is bounded inside the sandbox (prlimit, from util-linux, runs
// the converter), where the kernel counts only the sandbox's own: set before bwrap, the same
// limit would count every process of the worker's account. The kernel exempts root from that
// bound, so it holds where the worker runs under an account of its own. The total the converter
// writes into its work folder is bounded by the worker, which ends a conversion that passes it
// (`workFolderWithin`).
//
// The sandbox needs a kernel that lets the worker's account make user, network, pid, mount, IPC
// and UTS namespaces. Where it does not, or bwrap is not installed, `sandboxRefusal` names why and
// the worker refuses the conversion; the converter never runs unconfined.
#pragma once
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
    // Everything in the work folder together (its profile, its scratch files and the PDF), each
    // entry counted at no less than 4 KiB so that a host of empty files counts as well: three
    // files at the size limit.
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

// bwrap's options that confine a conversion of the job in `jobDir` (read-only) whose scratch
// folder `workDir` (inside it, read-write) becomes the working directory, ending with the program
// that sets the process bound and its own "--": the command to run follows them. `executable` is
// shown read-only at its own path when it lies outside /usr.
QStringList sandboxArguments(const QString &executable, const QString &jobDir, const QString &workDir,
                             const Limits &limits = Limits());

// In the child between fork and exec: sets the limits (soft and hard alike) and turns core files
// off. Only calls that are safe after fork; a limit that cannot be set makes the child exit with
// 126 before anything runs.
void applyLimitsInChild(const Limits &limits);

// Whether the tree of the folder open at `folderFd` takes no more than `bytes` (each entry at
// least 4 KiB), walked from that descriptor without following a link; false as well for a tree
// the walk cannot read whole (a folder closed to the worker, or nested beyond any converter's
// need). Entries that vanish during the walk count for nothing.
bool workFolderWithin(int folderFd, qint64 bytes);

// Whether the sandbox can be set up here now, by running bwrap with the same options on "true"
// under the same limits. Empty when it can; otherwise the reason ("bwrap_missing",
// "namespaces_refused" or "sandbox_setup_failed") with bwrap's own words in `message`.
QString sandboxRefusal(const QString &executable, const QString &jobDir, const QString &workDir,
                       QString *message);

} // namespace kivsconverter
