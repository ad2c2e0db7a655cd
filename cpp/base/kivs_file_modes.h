// The modes of what the server writes under its data, archive and export roots, set explicitly
// whatever the process umask: owner-only, or group read where the front proxy reads through the
// shared group (the plain files it serves and the folders on its way to them). Nothing is ever
// open to others. Also the one writer of files that others may read while they are written:
// a temporary beside the target, renamed over it once complete.
#pragma once
#include <QFileDevice>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

enum class KivsFileAccess {
    OwnerOnly,  // files 0600, folders 0700
    ProxyGroup, // files 0640, folders 0750: read or walked by the front proxy through the group
};

mode_t kivsFileMode(KivsFileAccess access);
mode_t kivsFolderMode(KivsFileAccess access);
QFileDevice::Permissions kivsFilePermissions(KivsFileAccess access);

// Creates `path` and every missing folder above it with the folder mode of `access`; folders that
// exist keep their mode. True when `path` is a folder afterwards; else `err` is
// "folder_create_failed:<path>:<errno text>".
bool kivsMakeFolders(const QString &path, KivsFileAccess access, QString *err = nullptr);
// Sets the file mode of `access` on an existing file. "file_mode_failed:<path>:<errno text>".
bool kivsSetFileAccess(const QString &path, KivsFileAccess access, QString *err = nullptr);
// Opens `path` for writing, created when missing with the mode of `access` (set again on the open
// descriptor, so a narrower umask changes nothing) and truncated; -1 with errno set on failure.
int kivsOpenFileForWriting(const QString &path, KivsFileAccess access);

// A file of secrets that must be this account's alone, as its refusals name it: `what` opens the
// log line ("database file"), `codeStem` begins the codes ("<stem>_foreign_owner:<path>",
// "<stem>_has_links:<path>"), and each advice says what to do about the file, never to delete what
// it holds.
struct KivsOwnFileRule {
    const char *what;
    const char *codeStem;
    const char *ownerAdvice;
    const char *linksAdvice;
};
// Refuses, with a critical log line, a file (as `st` describes it, from lstat or the open
// descriptor) that another account owns, which that account could have planted or may change, or
// that has a second name, whose other name may be another account's or lie anywhere.
bool kivsRefuseSharedFile(const KivsOwnFileRule &rule, const QString &path, const struct stat &st, QString *err);

// Brings a file's bytes (fdatasync) or a folder's names (fsync) to the device, so that a power cut
// loses neither; an interrupted call is made again. Empty text on success, else errno's text.
QString kivsSyncFileData(const QString &path);
QString kivsSyncFolder(const QString &path);

// Writes a file through a temporary beside it ("." + name + marker + uuid) with the mode of its
// access, and renames the temporary over the target on commit, after syncing it to the disk when
// asked to. The temporary is removed unless committed. A write error keeps errno's text, so a
// full volume can be told from other failures (kivsIsStorageSpaceFailure).
class KivsAtomicFileWriter {
public:
    KivsAtomicFileWriter(const QString &target, KivsFileAccess access, const QString &marker = QStringLiteral(".part-"));
    // The same for the file `name` inside the folder open at `folderFd`, which the caller keeps open
    // until the writer is gone. The temporary, the rename and the folder's sync all go through that
    // descriptor and the temporary is created without following a link, so renaming the folder away
    // and putting a link in its place cannot lead the write elsewhere. temporaryPath() is then a
    // name in that folder.
    KivsAtomicFileWriter(int folderFd, const QString &name, KivsFileAccess access,
                         const QString &marker = QStringLiteral(".part-"));
    ~KivsAtomicFileWriter();
    KivsAtomicFileWriter(const KivsAtomicFileWriter &) = delete;
    KivsAtomicFileWriter &operator=(const KivsAtomicFileWriter &) = delete;

    bool open();
    // Writes everything or fails; the number of bytes written.
    qint64 write(const char *data, qint64 size);
    int handle() const { return m_fd; }
    const QString &temporaryPath() const { return m_temporary; }
    // Syncs (when `durable`), closes and renames; the target's folder is synced with a durable
    // commit, so the rename itself reaches the device.
    bool commit(bool durable = true);
    QString error() const { return m_error; }

private:
    QString m_target;
    QString m_temporary;
    QString m_error;
    KivsFileAccess m_access;
    int m_folderFd = -1; // -1: the paths above are paths
    int m_fd = -1;
    bool m_committed = false;
};

// Removes the temporaries that writers of `target` left beside it when their process died before
// committing or cleaning up (".<name><marker><uuid>"). Only for a target that no live writer can
// be writing, e.g. one owned by a claim just taken over.
void kivsRemoveLeftoverTemporaries(const QString &target, const QString &marker = QStringLiteral(".part-"));

// Whether a failure text says the volume is full (ENOSPC, EDQUOT and their usual texts).
bool kivsIsStorageSpaceFailure(const QString &text);
// The errno text of the calling thread's last failure.
QString kivsErrnoText(int errnoValue);
