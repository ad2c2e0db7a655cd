// The office preview spool: the only thing the server and the isolated office preview worker
// share. Office documents are converted outside the server process; the server (producer) puts one
// job directory per conversion into the spool and waits for its result, the worker claims jobs,
// runs the converter and leaves "result.json" beside the job. There is no socket, no database and
// no configuration between them: the layout below, the two JSON files and the renames of a job
// directory between the four state directories are the whole contract.
//
//   <root>/staging/<job id>/   the producer assembles the job here under ".producer.lock"
//   <root>/pending/<job id>/   complete, waiting for the worker (the producer's submit rename)
//   <root>/running/<job id>/   claimed by the worker (its rename); "work/" is its scratch space
//   <root>/done/<job id>/      "result.json" (and "output.pdf" on success), waiting for the producer
//   <root>/.office-preview-worker.lock   held by the one running worker
//
// A job directory moves only by renaming it whole, and a rename never replaces an existing
// target, so whoever renamed a job into a state directory owns it there. Each JSON file is written
// to a temporary beside it and renamed over it, so a reader never sees half a file.
#pragma once
#include <QJsonObject>
#include <QString>

namespace kivsspool {

inline constexpr const char *kStaging = "staging";
inline constexpr const char *kPending = "pending";
inline constexpr const char *kRunning = "running";
inline constexpr const char *kDone = "done";
inline constexpr const char *kWorkerLockName = ".office-preview-worker.lock";
inline constexpr const char *kProducerLockName = ".producer.lock";
inline constexpr const char *kManifestName = "manifest.json";
inline constexpr const char *kResultName = "result.json";
inline constexpr const char *kOutputName = "output.pdf";
inline constexpr const char *kWorkName = "work";

// Stale time of the worker's spool lock and of a producer's job lock.
inline constexpr int kWorkerLockStaleMs = 4000;
inline constexpr int kProducerLockStaleMs = 60000;
// A job is not worth converting this long after its manifest was built.
inline constexpr qint64 kJobDeadlineSeconds = 70;
// Inputs above 512 MiB are refused; the PDF holds more than 5 and at most 50 MiB.
inline constexpr qint64 kMaxInputBytes = 536870912;
inline constexpr qint64 kMaxOutputBytes = 52428800;
inline constexpr qint64 kMinOutputBytesExclusive = 5;

// A job's failure code when the worker refused the conversion because the converter's sandbox
// cannot be set up on this machine, followed by ":" and why ("bwrap_missing", "namespaces_refused"
// or "sandbox_setup_failed"); the converter was not started.
inline constexpr const char *kSandboxUnavailableCode = "preview_worker_sandbox_unavailable";
// A job's failure code when the converter had its whole minute and did not finish: the document is
// beyond the conversion's limits, and converting it again cannot end otherwise. A job ended at its
// deadline with less than that left fails with "conversion_timeout" alone.
inline constexpr const char *kConverterLimitTimeout = "conversion_timeout:converter_limit";
// A job's failure code when the converter used up its work folder's file system, the bound of
// what a conversion may write (preview/kivs_office_converter_sandbox.h): the worker ended it, and
// the same document would end the same way again.
inline constexpr const char *kConverterWriteLimit = "conversion_failed:write_limit";

// `root`/`state`.
QString stateDir(const QString &root, const char *state);
// `root`/`state`/`jobId`.
QString jobDir(const QString &root, const char *state, const QString &jobId);
// Creates staging, pending, running and done (and missing parents) in that order with the
// process's default permissions; false at the first that cannot be created.
bool ensureStateDirs(const QString &root);

// The only job ids either side's scans accept: 36 characters with hyphens at 8, 13, 18 and 23 and
// hexadecimal digits (either case) elsewhere, or 32 hexadecimal digits.
bool isCanonicalJobId(const QString &text);
// Usable as one path component: not empty, not "." or "..", no "/", "\" or NUL.
bool isSafeLeafName(const QString &text);
// The path exists, is a regular file and is not itself a symbolic link.
bool isRegularFileWithoutLink(const QString &path);
// Lower-case hexadecimal SHA-256 of a file (1 MiB blocks); empty with ok false when it cannot be
// opened or read to the end.
QString fileSha256(const QString &path, bool *ok);
// Whether the file can be opened and begins with "%PDF-".
bool startsWithPdfMagic(const QString &path);
// A hash text as the spool compares it: Latin-1 bytes, lower-cased.
QString normalizedSha256(const QString &text);
// A JSON number truncated to a 64-bit integer; `absent` when the value is no number. Values
// beyond the 64-bit range saturate.
qint64 truncatedInteger(const QJsonValue &value, qint64 absent);
// The value is the JSON number 1 exactly (the spool's only version).
bool isVersionOne(const QJsonValue &value);

// A file the other side of the spool left, opened once for reading. The other side's account can
// put anything at a name in a job directory and change it at any time, so the file is opened
// without following a link at its name and without waiting on a pipe put there, and is accepted
// only as a regular file; its size and bytes then all come from this one descriptor, and a name
// swapped after the opening changes nothing read here.
class SpoolFile {
public:
    enum class Kind {
        Opened,   // a regular file, open
        Missing,  // nothing could be opened at the name
        NotAFile, // a link, a pipe or anything else that is no regular file
    };
    explicit SpoolFile(const QString &path);
    // The file `name` in the folder open at `folderFd`.
    SpoolFile(int folderFd, const QString &name);
    ~SpoolFile();
    SpoolFile(const SpoolFile &) = delete;
    SpoolFile &operator=(const SpoolFile &) = delete;

    Kind kind() const { return m_kind; }
    // The size when it was opened.
    qint64 size() const { return m_size; }
    // Reads up to `max` bytes: the count, 0 at the end, -1 on an error.
    qint64 read(char *data, qint64 max);

private:
    void open(int folderFd, const QByteArray &name);

    int m_fd = -1;
    Kind m_kind = Kind::Missing;
    qint64 m_size = 0;
};

// A folder of a job, opened once without following a link at its name and accepted only as a
// directory; what lies below it is then reached from this descriptor, so a link anywhere on the way
// is refused instead of followed.
class SpoolFolder {
public:
    // `path` itself, or the folder `name` in the folder open at `parentFd`.
    explicit SpoolFolder(const QString &path);
    SpoolFolder(int parentFd, const QString &name);
    ~SpoolFolder();
    SpoolFolder(const SpoolFolder &) = delete;
    SpoolFolder &operator=(const SpoolFolder &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// Removes whatever has the name `name` in the folder open at `folderFd` (a file, a link as an
// entry, a whole tree), walking from that descriptor and never following a link; true when nothing
// of that name is left.
bool removeEntry(int folderFd, const QString &name);

// The JSON object in a file the other side left (read as a SpoolFile). `opened` false when no
// regular file can be opened at the path (a link or a pipe there is none); `isObject` false when it
// is no valid JSON object (the result is then empty).
QJsonObject readJsonObject(const QString &path, bool *opened, bool *isObject);
// Writes `object` compactly (with one line feed after it when asked) to a temporary beside `path`
// and renames it over `path`; owner read-write and group read, since the other side may run under
// another account of the spool's group.
bool writeJsonFile(const QString &path, const QJsonObject &object, bool trailingLineFeed);
// The same for the file `name` in the directory open at `folderFd`, reached only through that
// descriptor.
bool writeJsonFile(int folderFd, const QString &name, const QJsonObject &object, bool trailingLineFeed);

// Waits for entries to appear in one state directory: a kernel watch on it (inotify) kept for the
// object's life, so an entry renamed or created there between two waits is not missed. The two
// sides of the spool wait for each other with it instead of sleeping out a whole poll interval;
// where no watch can be made, a wait sleeps its whole time, as a poll would.
class SpoolDirWatch {
public:
    explicit SpoolDirWatch(const QString &dir);
    ~SpoolDirWatch();
    SpoolDirWatch(const SpoolDirWatch &) = delete;
    SpoolDirWatch &operator=(const SpoolDirWatch &) = delete;

    // Returns once an entry appeared in the directory since the last call (at once if one did
    // already), or after `timeoutMs`.
    void wait(int timeoutMs);

private:
    int m_fd = -1;
};

// Deletes a directory tree by its path; true when nothing of it is left. It walks by path, so a
// directory swapped for a link while it runs can lead it elsewhere: only for the worker's state
// folders, which no other account changes. What a converter left inside a job is removed with
// removeEntry, and the server removes its jobs with a remover that never follows a link.
bool removeTree(const QString &path);
// Whether anything (a link included) has that name.
bool entryExists(const QString &path);
// Renames a file or directory unless the target name exists: the spool's moves never replace
// anything (a plain rename would replace an empty directory).
bool renameNoReplace(const QString &from, const QString &to);

} // namespace kivsspool
