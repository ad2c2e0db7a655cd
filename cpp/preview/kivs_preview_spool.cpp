/*
 * Backs the office preview spool with path building, input checks and file operations on job
 * directories. Text and JSON values are checked by small pure functions, while files and folders
 * are opened first and then judged through their descriptor, so later reads and removals act on
 * the object that was checked. JSON goes out through an atomic writer and comes back through
 * SpoolFile. The path-based helpers at the end look at a name afresh on each call and hold nothing
 * open. Failures come back as false, -1 or an empty result, and objects that own a descriptor keep
 * -1 when they have none.
 */
#include "preview/kivs_preview_spool.h"

#include "base/kivs_file_modes.h"
#include "base/kivs_hash.h"
#include "content/kivs_content_fs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivsspool {

namespace {

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
           || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

} // namespace

QString stateDir(const QString &root, const char *state)
{
    return QDir(root).filePath(QLatin1String(state));
}

QString jobDir(const QString &root, const char *state, const QString &jobId)
{
    return QDir(stateDir(root, state)).filePath(jobId);
}

bool ensureStateDirs(const QString &root)
{
    // A directory that already exists counts as success, so this can run at every start. After a
    // failure the directories made before it stay.
    for (const char *state : {kStaging, kPending, kRunning, kDone}) {
        if (!QDir().mkpath(stateDir(root, state)))
            return false;
    }
    return true;
}

bool isCanonicalJobId(const QString &text)
{
    if (text.size() == 32) {
        for (const QChar c : text) {
            if (!isHexDigit(c))
                return false;
        }
        return true;
    }
    if (text.size() != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        // With hyphens at these four places the digit groups are 8, 4, 4, 4 and 12 long: 32 digits
        // and 4 hyphens make the 36 characters.
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenPlace ? text.at(i) != QLatin1Char('-') : !isHexDigit(text.at(i)))
            return false;
    }
    return true;
}

bool isSafeLeafName(const QString &text)
{
    // NUL is refused because the system calls take C strings: a name would end at it and mean a
    // different entry from the one checked.
    return !text.isEmpty() && text != QLatin1String(".") && text != QLatin1String("..")
           && !text.contains(QLatin1Char('/')) && !text.contains(QLatin1Char('\\')) && !text.contains(QChar(0));
}

bool isRegularFileWithoutLink(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isSymLink() && info.isFile();
}

QString fileSha256(const QString &path, bool *ok)
{
    QString err;
    const QString hex = kivsSha256HexFile(path, &err);
    if (ok)
        *ok = !hex.isEmpty() && err.isEmpty();
    return hex;
}

bool startsWithPdfMagic(const QString &path)
{
    QFile file(path);
    // A file shorter than five bytes yields a shorter read, which compares unequal.
    return file.open(QIODevice::ReadOnly) && file.read(5) == QByteArrayLiteral("%PDF-");
}

QString normalizedSha256(const QString &text)
{
    return QString::fromLatin1(text.toLatin1().toLower());
}

qint64 truncatedInteger(const QJsonValue &value, qint64 absent)
{
    if (!value.isDouble())
        return absent;
    // Truncation goes towards zero: 70.9 becomes 70 and -0.5 becomes 0.
    const double d = std::trunc(value.toDouble());
    if (std::isnan(d))
        return absent;
    // Converting a double outside the 64-bit range is undefined, so the cut is made at 9.2e18, a
    // little below the real limit of about 9.223e18; values between the two saturate as well.
    if (d >= 9.2e18)
        return std::numeric_limits<qint64>::max();
    if (d <= -9.2e18)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
}

bool isVersionOne(const QJsonValue &value)
{
    // A string "1" or the value true is refused, while 1 and 1.0 are the same JSON number here.
    return value.isDouble() && value.toDouble() == 1.0;
}

SpoolFile::SpoolFile(const QString &path)
{
    open(AT_FDCWD, QFile::encodeName(path));
}

SpoolFile::SpoolFile(int folderFd, const QString &name)
{
    open(folderFd, QFile::encodeName(name));
}

void SpoolFile::open(int folderFd, const QByteArray &name)
{
    // O_NONBLOCK: opening a pipe for reading would otherwise wait for a writer that never comes.
    // It changes nothing for a regular file.
    m_fd = ::openat(folderFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0) {
        // With O_NOFOLLOW a link at the name fails with ELOOP. Every other failure, a denied
        // permission included, is reported as Missing.
        m_kind = errno == ELOOP ? Kind::NotAFile : Kind::Missing;
        return;
    }
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(m_fd);
        // Cleared so that the destructor does not close the number a second time, when it may
        // already belong to another file, and so that read() answers -1.
        m_fd = -1;
        m_kind = Kind::NotAFile;
        return;
    }
    m_kind = Kind::Opened;
    m_size = static_cast<qint64>(st.st_size);
}

SpoolFile::~SpoolFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

qint64 SpoolFile::read(char *data, qint64 max)
{
    if (m_fd < 0)
        return -1;
    for (;;) {
        const ssize_t n = ::read(m_fd, data, static_cast<size_t>(max));
        // A read interrupted by a signal before any byte arrived is simply repeated; other errors
        // go to the caller as -1.
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

namespace {

int openFolderAt(int parentFd, const char *name)
{
    const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

SpoolFolder::SpoolFolder(const QString &path) : m_fd(openFolderAt(AT_FDCWD, QFile::encodeName(path).constData())) {}

// A parent that failed to open gives a folder that is not open either, so a chain of folders needs
// only its last one checked.
SpoolFolder::SpoolFolder(int parentFd, const QString &name)
    : m_fd(parentFd >= 0 ? openFolderAt(parentFd, QFile::encodeName(name).constData()) : -1)
{
}

SpoolFolder::~SpoolFolder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool removeEntry(int folderFd, const QString &name)
{
    if (folderFd < 0 || !isSafeLeafName(name))
        return false;
    const QByteArray entry = QFile::encodeName(name);
    // Without flags unlinkat removes a link itself, not its target. A name that is already gone
    // counts as removed.
    if (::unlinkat(folderFd, entry.constData(), 0) == 0 || errno == ENOENT)
        return true;
    // Linux reports EISDIR for a directory and POSIX names EPERM. EPERM can also mean a file that
    // may not be deleted; opening that as a folder then fails, and the result is false.
    if (errno != EISDIR && errno != EPERM)
        return false;
    // A folder: emptied through a descriptor of its own, then removed.
    const SpoolFolder folder(folderFd, name);
    if (!folder.isOpen() || !kivscontent::clearOpenDirectory(folder.fd()))
        return false;
    return (::unlinkat(folderFd, entry.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

QJsonObject readJsonObject(const QString &path, bool *opened, bool *isObject)
{
    *opened = false;
    *isObject = false;
    SpoolFile file(path);
    if (file.kind() != SpoolFile::Kind::Opened)
        return {};
    *opened = true;
    QByteArray bytes;
    char block[16384];
    qint64 n = 0;
    while ((n = file.read(block, sizeof block)) > 0)
        bytes.append(block, n);
    // A read error part way leaves `opened` true and `isObject` false, and the bytes gathered so
    // far are dropped unparsed.
    if (n < 0)
        return {};
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    *isObject = true;
    return doc.object();
}

namespace {

bool writeJson(KivsAtomicFileWriter &writer, const QJsonObject &object, bool trailingLineFeed)
{
    QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (trailingLineFeed)
        bytes.append('\n');
    // The order matters: commit is reached only when the writer took every byte, so a short write
    // never replaces the target.
    return writer.open() && writer.write(bytes.constData(), bytes.size()) == bytes.size() && writer.commit();
}

} // namespace

bool writeJsonFile(const QString &path, const QJsonObject &object, bool trailingLineFeed)
{
    KivsAtomicFileWriter writer(path, KivsFileAccess::ProxyGroup);
    return writeJson(writer, object, trailingLineFeed);
}

bool writeJsonFile(int folderFd, const QString &name, const QJsonObject &object, bool trailingLineFeed)
{
    KivsAtomicFileWriter writer(folderFd, name, KivsFileAccess::ProxyGroup);
    return writeJson(writer, object, trailingLineFeed);
}

SpoolDirWatch::SpoolDirWatch(const QString &dir)
{
    m_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A job directory arrives by rename, which raises IN_MOVED_TO; IN_CREATE covers entries made
    // in place. Changes deeper inside a job raise nothing here.
    if (m_fd >= 0
        && ::inotify_add_watch(m_fd, QFile::encodeName(dir).constData(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

SpoolDirWatch::~SpoolDirWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void SpoolDirWatch::wait(int timeoutMs)
{
    if (m_fd < 0) {
        ::usleep(useconds_t(timeoutMs) * 1000);
        return;
    }
    pollfd events{m_fd, POLLIN, 0};
    // A signal can end the poll early too, so a return from wait proves nothing about a new entry.
    if (::poll(&events, 1, timeoutMs) <= 0)
        return;
    // What appeared does not matter, only that something did: the caller looks again.
    alignas(struct inotify_event) char drained[4096];
    // Empties the whole queue, since a leftover event would end the next wait at once. The loop
    // stops only because the descriptor is non-blocking.
    while (::read(m_fd, drained, sizeof drained) > 0) {
    }
}

bool removeTree(const QString &path)
{
    const QFileInfo info(path);
    // Tested before exists(), which follows links: a dangling link would otherwise count as
    // already gone, and a link to a directory would be taken for the tree.
    if (info.isSymLink())
        return QFile::remove(path);
    if (!info.exists())
        return true;
    if (!info.isDir())
        return QFile::remove(path);
    return QDir(path).removeRecursively();
}

bool entryExists(const QString &path)
{
    const QFileInfo info(path);
    // The second test catches a dangling link, for which exists() is false.
    return info.exists() || info.isSymLink();
}

bool renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // Only these two errors mean that the flag is unsupported; any other, such as EEXIST for a
    // taken target, is the final answer.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the no-replace flag: check first, accepting the small window.
    return !entryExists(to) && ::rename(source.constData(), target.constData()) == 0;
}

} // namespace kivsspool
