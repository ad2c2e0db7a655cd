/*
 * Turns an access class into exact permission bits and puts them on the files and folders it
 * creates, so that the umask has no say in the result. The atomic writer is called in the order
 * open, write, commit: open creates the temporary, write fills it through m_fd, and commit syncs,
 * closes and renames it, while the destructor unlinks whatever was not committed. One retrying
 * sync helper serves both the writer and the two functions that sync by path. Most failures are
 * passed on as errno's text, so errno is read or saved before a close could overwrite it.
 */
#include "base/kivs_file_modes.h"

#include "base/kivs_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Source of the bits for every open, chmod and fchmod of a file here. kivsFilePermissions spells
// the same sets in Qt's flags, so the two must change together.
mode_t kivsFileMode(KivsFileAccess access)
{
    return access == KivsFileAccess::ProxyGroup ? 0640 : 0600;
}

// The owner is tested first, so a file that is both foreign and linked is reported as foreign
// only.
bool kivsRefuseSharedFile(const KivsOwnFileRule &rule, const QString &path, const struct stat &st, QString *err)
{
    const uid_t self = ::geteuid();
    if (st.st_uid != self) {
        qCritical("%s %s is owned by uid %u, not by this node's account (uid %u); %s", rule.what, qUtf8Printable(path),
                  unsigned(st.st_uid), unsigned(self), rule.ownerAdvice);
        kivsSetErr(err, QStringLiteral("%1_foreign_owner:%2").arg(QLatin1String(rule.codeStem), path));
        return false;
    }
    // A file with a single name counts 1. One that was unlinked while still open counts 0 and
    // passes.
    if (st.st_nlink > 1) {
        qCritical("%s %s has %u links; %s", rule.what, qUtf8Printable(path), unsigned(st.st_nlink), rule.linksAdvice);
        kivsSetErr(err, QStringLiteral("%1_has_links:%2").arg(QLatin1String(rule.codeStem), path));
        return false;
    }
    return true;
}

mode_t kivsFolderMode(KivsFileAccess access)
{
    // The x bits let a folder be entered: with 0750 the group may list and walk it but not add or
    // remove names.
    return access == KivsFileAccess::ProxyGroup ? 0750 : 0700;
}

QFileDevice::Permissions kivsFilePermissions(KivsFileAccess access)
{
    QFileDevice::Permissions p = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (access == KivsFileAccess::ProxyGroup)
        p |= QFileDevice::ReadGroup;
    return p;
}

QString kivsErrnoText(int errnoValue)
{
    // strerror answers in the process's locale encoding and may reuse its buffer, so the text is
    // converted into a string of its own at once.
    return QString::fromLocal8Bit(std::strerror(errnoValue));
}

bool kivsMakeFolders(const QString &path, KivsFileAccess access, QString *err)
{
    // A trailing slash must go before the walk: the parent of "/a/b/" would come out as "/a/b",
    // not "/a".
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(clean).isDir())
        return true;
    // The missing levels, outermost first.
    QStringList missing;
    // For /srv/a/b with only /srv present, the list becomes /srv/a, /srv/a/b, so each mkdir finds
    // its parent already made.
    for (QString level = clean; !level.isEmpty() && !QFileInfo::exists(level);) {
        missing.prepend(level);
        const QString parent = QFileInfo(level).absolutePath();
        // The root is its own parent; without this stop the walk would not end there.
        if (parent == level)
            break;
        level = parent;
    }
    const mode_t mode = kivsFolderMode(access);
    for (const QString &level : std::as_const(missing)) {
        const QByteArray name = QFile::encodeName(level);
        // EEXIST means that the name appeared since the walk, for instance through another process
        // making the same folder, and is no failure yet.
        if (::mkdir(name.constData(), mode) != 0 && errno != EEXIST) {
            kivsSetErr(err, QStringLiteral("folder_create_failed:%1:%2").arg(level, kivsErrnoText(errno)));
            return false;
        }
        // mkdir's mode went through the umask; the folder is ours, so set it exactly.
        ::chmod(name.constData(), mode);
    }
    // EEXIST also comes from a name that is no folder, such as a dangling link, so only this last
    // look decides success.
    if (!QFileInfo(clean).isDir()) {
        kivsSetErr(err, QStringLiteral("folder_create_failed:%1:not a folder").arg(clean));
        return false;
    }
    return true;
}

bool kivsSetFileAccess(const QString &path, KivsFileAccess access, QString *err)
{
    if (::chmod(QFile::encodeName(path).constData(), kivsFileMode(access)) == 0)
        return true;
    kivsSetErr(err, QStringLiteral("file_mode_failed:%1:%2").arg(path, kivsErrnoText(errno)));
    return false;
}

int kivsOpenFileForWriting(const QString &path, KivsFileAccess access)
{
    const mode_t mode = kivsFileMode(access);
    // The mode given to open counts only for a new file and passes through the umask: 0640 under
    // umask 077 would become 0600. The fchmod sets it for new and existing files alike.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0 && ::fchmod(fd, mode) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

namespace {

// 0, or the errno of a sync of `fd` (a folder's entries, or a file's data) that failed.
int syncDescriptor(int fd, bool folder)
{
    // fdatasync may leave out metadata not needed to read the data back, such as timestamps. A
    // folder's names are its content, so it gets the full fsync.
    int rc = 0;
    do {
        rc = folder ? ::fsync(fd) : ::fdatasync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 ? errno : 0;
}

QString syncPath(const QString &path, bool folder)
{
    // O_DIRECTORY makes the open itself fail when the path is not a folder.
    const int fd = ::open(QFile::encodeName(path).constData(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0)
        return kivsErrnoText(errno);
    const int failure = syncDescriptor(fd, folder);
    ::close(fd);
    return failure != 0 ? kivsErrnoText(failure) : QString();
}

} // namespace

QString kivsSyncFileData(const QString &path)
{
    return syncPath(path, false);
}

QString kivsSyncFolder(const QString &path)
{
    return syncPath(path, true);
}

void kivsRemoveLeftoverTemporaries(const QString &target, const QString &marker)
{
    const QFileInfo info(target);
    QDir dir = info.absoluteDir();
    const QString prefix = QStringLiteral(".") + info.fileName() + marker;
    // The names start with a dot, so entryList would leave them out without QDir::Hidden. For
    // target a.bin and the default marker the prefix is ".a.bin.part-"; a name that ends right
    // there, without a uuid, is kept.
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (name.startsWith(prefix) && name.size() > prefix.size())
            dir.remove(name);
    }
}

KivsAtomicFileWriter::KivsAtomicFileWriter(const QString &target, KivsFileAccess access, const QString &marker)
    : m_target(target)
    , m_access(access)
{
    // The temporary sits in the target's own folder because a rename cannot cross file systems.
    // Nothing is created until open().
    const QFileInfo info(target);
    m_temporary = info.absoluteDir().filePath(QStringLiteral(".") + info.fileName() + marker
                                              + QUuid::createUuid().toString(QUuid::WithoutBraces));
}

KivsAtomicFileWriter::KivsAtomicFileWriter(int folderFd, const QString &name, KivsFileAccess access,
                                           const QString &marker)
    : m_target(name)
    , m_temporary(QStringLiteral(".") + name + marker + QUuid::createUuid().toString(QUuid::WithoutBraces))
    , m_access(access)
    , m_folderFd(folderFd)
{
}

// Runs after a failed open or commit too. Unlinking a name that was never created merely fails,
// and the fresh uuid keeps it from hitting another writer's temporary.
KivsAtomicFileWriter::~KivsAtomicFileWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_committed && !m_temporary.isEmpty())
        ::unlinkat(m_folderFd >= 0 ? m_folderFd : AT_FDCWD, QFile::encodeName(m_temporary).constData(), 0);
}

bool KivsAtomicFileWriter::open()
{
    const mode_t mode = kivsFileMode(m_access);
    m_fd = ::openat(m_folderFd >= 0 ? m_folderFd : AT_FDCWD, QFile::encodeName(m_temporary).constData(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (m_fd >= 0 && ::fchmod(m_fd, mode) != 0) {
        m_error = kivsErrnoText(errno);
        ::close(m_fd);
        // Marks the descriptor as gone, so the destructor does not close it twice; the destructor
        // still unlinks the file.
        m_fd = -1;
        return false;
    }
    if (m_fd < 0)
        m_error = kivsErrnoText(errno);
    return m_fd >= 0;
}

// The system may take only part of the bytes: of 10, a first call may take 6, and the next then
// offers 4 from data + 6. commit does not know of a short count, so the caller compares the result
// with `size` before committing.
qint64 KivsAtomicFileWriter::write(const char *data, qint64 size)
{
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(m_fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_error = n < 0 ? kivsErrnoText(errno) : QStringLiteral("short write");
            break;
        }
        done += n;
    }
    return done;
}

bool KivsAtomicFileWriter::commit(bool durable)
{
    if (m_fd < 0) {
        m_error = QStringLiteral("not open");
        return false;
    }
    // The descriptor is closed whether or not the sync worked: left open, the temporary the
    // destructor unlinks would keep its blocks for as long as the process lives. The sync's error
    // is the one reported.
    int failure = durable ? syncDescriptor(m_fd, false) : 0;
    if (::close(m_fd) != 0 && failure == 0)
        failure = errno;
    // Cleared even when close failed: Linux frees the number either way, and closing it again
    // could hit a descriptor another thread has since opened.
    m_fd = -1;
    if (failure != 0) {
        m_error = kivsErrnoText(failure);
        return false;
    }
    const int folder = m_folderFd >= 0 ? m_folderFd : AT_FDCWD;
    // The rename comes after the sync, so that a power cut cannot leave the target's name on data
    // that never reached the disk. It replaces an old target in one step: readers see the old file
    // or the whole new one.
    if (::renameat(folder, QFile::encodeName(m_temporary).constData(), folder, QFile::encodeName(m_target).constData())
        != 0) {
        m_error = kivsErrnoText(errno);
        return false;
    }
    m_committed = true;
    if (durable) {
        if (m_folderFd < 0)
            kivsSyncFolder(QFileInfo(m_target).absolutePath());
        else
            syncDescriptor(m_folderFd, true);
    }
    return true;
}

bool kivsIsStorageSpaceFailure(const QString &text)
{
    if (text.isEmpty())
        return false;
    // The needles are lower case and may stand anywhere, so "folder_create_failed:/srv/a:No space
    // left on device" matches too.
    const QString lower = text.toLower();
    static const QStringList needles{QStringLiteral("enospc"),         QStringLiteral("edquot"),
                                     QStringLiteral("no space left"),  QStringLiteral("not enough space"),
                                     QStringLiteral("disk full"),      QStringLiteral("disk quota exceeded"),
                                     QStringLiteral("磁盘空间不足"),   QStringLiteral("设备上没有空间")};
    for (const QString &needle : needles)
        if (lower.contains(needle))
            return true;
    return false;
}
