/*
 * Builds the paths of archived files and writes the archived copies, checking each copy by its
 * SHA-256. The path builders return an empty string for a refused segment and archiveJoin passes
 * that emptiness on, so a caller can test the last result alone. A copy runs in a fixed order:
 * hash the source, make the folder, stream into a temporary, commit, then hash the committed file
 * and compare. Leftover temporaries are recognised by the name marker that the copy hands to its
 * writer. The two guard destructors give back a lease or a reservation when their scope ends,
 * whichever way it is left.
 */
#include "archive/kivs_archive_volume.h"

#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_mapped_bytes.h"
#include "base/kivs_storage_paths.h"
#include "content/kivs_content_leases.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_storage_capacity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr qint64 kBufferBytes = 1048576;
// With 1 MiB buffers sixteen full reads give 16777216 bytes, the first sum above this limit, so a
// sync follows every sixteenth full buffer.
constexpr qint64 kSyncEveryBytes = 16777215; // a sync once more than this was written since the last
const QString kTemporaryMarker = QStringLiteral(".archive-part-");

// One refused segment empties the whole result. The six values go into a single arg() call, which
// fills all places in one pass, so a "%2" inside an id stays plain text.
QString layoutPath(const QString &prefix, const QString &srcNode, const QString &tenantSegment,
                   const QString &taskId, const QString &fileId, const QString &leaf)
{
    for (const QString &segment : {srcNode, tenantSegment, taskId, fileId})
        if (!kivsStoragePathSegmentOk(segment))
            return QString();
    return QStringLiteral("%1/%2/%3/%4/%5/%6").arg(prefix, srcNode, tenantSegment, taskId, fileId, leaf);
}

} // namespace

QString archiveRelPathFor(const QString &srcNode, const QString &tenantSegment, const QString &taskId,
                          const QString &fileId)
{
    return layoutPath(QStringLiteral("task"), srcNode, tenantSegment, taskId, fileId, QStringLiteral("final"));
}

QString captureRelPathFor(const QString &srcNode, const QString &tenantSegment, const QString &taskId,
                          const QString &fileId)
{
    return layoutPath(QStringLiteral("_capture/task"), srcNode, tenantSegment, taskId, fileId, QStringLiteral("final"));
}

QString recoveryTmpRelPathFor(const QString &srcNode, const QString &tenantSegment, const QString &taskId,
                              const QString &fileId)
{
    return layoutPath(QStringLiteral("_recovery/task"), srcNode, tenantSegment, taskId, fileId,
                      QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".final"));
}

QString archiveJoin(const QString &root, const QString &relPath)
{
    // Without this check an empty relative path would yield the root folder with a slash, which
    // later steps could take for a file.
    if (root.isEmpty() || relPath.isEmpty())
        return QString();
    return root + QLatin1Char('/') + relPath;
}

bool isCanonicalFileInsideRoot(const QString &root, const QString &path)
{
    QString cleanRoot = QDir::cleanPath(QDir::fromNativeSeparators(root));
    const QString cleanPath = QDir::cleanPath(QDir::fromNativeSeparators(path));
    if (root.isEmpty() || path.isEmpty() || cleanRoot.isEmpty() || cleanPath.isEmpty())
        return false;
    // The closing slash makes the match end at a folder boundary: root "/a/arc" accepts "/a/arc/x"
    // but neither "/a/arc2/x" nor "/a/arc" itself.
    if (!cleanRoot.endsWith(QLatin1Char('/')))
        cleanRoot += QLatin1Char('/');
    return cleanPath.startsWith(cleanRoot);
}

bool ensureParentDir(const QString &path, QString *err)
{
    const QString dir = QFileInfo(QFileInfo(path).absoluteFilePath()).absolutePath();
    if (!kivsMakeFolders(dir, KivsFileAccess::OwnerOnly)) {
        kivsSetErr(err, QStringLiteral("archive_dir_create_failed:%1").arg(dir));
        return false;
    }
    return true;
}

// An empty result means failure and nothing else, since a file of zero bytes still hashes to 64
// hex digits. The file is read buffer by buffer, so memory use does not grow with its size.
QString sha256FileHex(const QString &path, QString *err)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        kivsSetErr(err, QStringLiteral("archive_source_open_failed:%1").arg(path));
        return QString();
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    KivsMappedBytes buffer(kBufferBytes);
    while (!file.atEnd()) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0 || (n == 0 && file.error() != QFileDevice::NoError)) {
            kivsSetErr(err, QStringLiteral("archive_source_read_failed:%1").arg(file.errorString()));
            return QString();
        }
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
    }
    return QString::fromLatin1(hash.result().toHex());
}

// The source is read twice, once to hash and once to copy; if its bytes change in between, the
// last comparison fails. The hash outputs are set only on success, and sourceSha must not be null,
// while archiveSha may be.
bool copyAndVerifyArchiveSource(const QString &source, const QString &archivePath, const QString &expectedSha,
                                QString *sourceSha, QString *archiveSha, QString *err,
                                const KivsArchiveCopyProgress &progress)
{
    QString hashErr;
    const QString measured = sha256FileHex(source, &hashErr);
    if (measured.isEmpty()) {
        kivsSetErr(err, hashErr);
        return false;
    }
    if (!expectedSha.isEmpty() && expectedSha != measured) {
        kivsSetErr(err, QStringLiteral("archive_source_hash_mismatch"));
        return false;
    }
    if (!ensureParentDir(archivePath, err))
        return false;
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        kivsSetErr(err, QStringLiteral("archive_source_open_failed:%1").arg(in.errorString()));
        return false;
    }
    {
        KivsAtomicFileWriter out(archivePath, KivsFileAccess::OwnerOnly, kTemporaryMarker);
        if (!out.open()) {
            kivsSetErr(err, QStringLiteral("archive_copy_open_failed:%1").arg(out.error()));
            return false;
        }
        KivsMappedBytes buffer(kBufferBytes);
        qint64 sinceSync = 0;
        for (;;) {
            const qint64 n = in.read(buffer.data(), buffer.size());
            if (n < 0) {
                kivsSetErr(err, QStringLiteral("archive_source_read_failed:%1").arg(in.errorString()));
                return false;
            }
            // An empty source ends here on the first read and still commits, giving an empty
            // archive file.
            if (n == 0)
                break;
            if (out.write(buffer.constData(), n) < n) {
                kivsSetErr(err, QStringLiteral("archive_copy_write_failed:%1").arg(out.error()));
                return false;
            }
            sinceSync += n;
            if (sinceSync > kSyncEveryBytes) {
                // The writer is unbuffered, so there is nothing to flush before the sync.
                if (out.handle() < 0) {
                    kivsSetErr(err, QStringLiteral("archive_copy_sync_handle_unavailable"));
                    return false;
                }
                int rc = 0;
                // A signal can interrupt the sync with EINTR, which is no disk error, so the call
                // is repeated.
                do {
                    rc = ::fdatasync(out.handle());
                } while (rc != 0 && errno == EINTR);
                if (rc != 0) {
                    kivsSetErr(err, QStringLiteral("archive_copy_sync_failed:%1").arg(errno));
                    return false;
                }
                // One pause per sync: 1 GiB in full buffers means 64 syncs and about 256 ms of
                // waiting.
                QThread::msleep(4);
                sinceSync = 0;
            }
            if (progress)
                progress();
            if (in.atEnd())
                break;
        }
        if (!out.commit()) {
            kivsSetErr(err, QStringLiteral("archive_copy_commit_failed:%1").arg(out.error()));
            return false;
        }
    }
    in.close();
    const QString copied = sha256FileHex(archivePath, &hashErr);
    if (copied.isEmpty()) {
        kivsSetErr(err, hashErr);
        return false;
    }
    if (copied != measured) {
        kivsSetErr(err, QStringLiteral("archive_hash_mismatch"));
        return false;
    }
    *sourceSha = measured;
    if (archiveSha)
        *archiveSha = copied;
    return true;
}

bool isArchiveCopyTemporaryName(const QString &name)
{
    // Looks for the marker only and does not tie the name to one archived file:
    // ".a.archive-part-1" and ".b.archive-part-1" both pass.
    return name.startsWith(QLatin1Char('.')) && name.contains(kTemporaryMarker);
}

int removeStaleArchiveTemporaries(const QString &archivePath, const QString &recoveryDir)
{
    int removed = 0;
    if (!archivePath.isEmpty()) {
        const QDir dir = QFileInfo(archivePath).absoluteDir();
        // For a path ending in "final" this gives ".final.archive-part-", so temporaries of other
        // names in the folder stay. The names begin with a dot, hence the Hidden filter below.
        const QString prefix = QStringLiteral(".") + QFileInfo(archivePath).fileName() + kTemporaryMarker;
        for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
            if (entry.fileName().startsWith(prefix) && !entry.isSymLink() && QFile::remove(entry.absoluteFilePath()))
                ++removed;
        }
    }
    // An empty QDir path would mean the current directory, so the check keeps the loop from
    // deleting there.
    if (!recoveryDir.isEmpty()) {
        const QDir dir(recoveryDir);
        // A decryption into "<uuid>.final" writes "<uuid>.final.tmp" until its rename: a stopped
        // attempt can leave either, and both hold the file's plain bytes.
        for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
            const QString name = entry.fileName();
            const bool stale = name.endsWith(QLatin1String(".final")) || name.endsWith(QLatin1String(".final.tmp"));
            if (stale && QFile::remove(entry.absoluteFilePath()))
                ++removed;
        }
    }
    return removed;
}

bool releaseCurrentTaskReservationRole(const KivsConfig &config, QSqlDatabase db, qint64 taskPk, const QString &role,
                                       const QString &reason, QString *err)
{
    QString reservationId;
    {
        // The enclosing block closes the query before the capacity service works on the same
        // connection. COALESCE makes a NULL reservation the same as an empty one.
        KivsSql q(db, QStringLiteral("SELECT COALESCE(storage_reservation_id, '') FROM task WHERE id=?"), {taskPk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("archive_task_reservation_query_failed:%1").arg(q.error()));
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("archive_task_missing"));
            return false;
        }
        reservationId = q.value(0).toString();
    }
    // Both values mean there is no reservation to release, which counts as success; a missing task
    // row, by contrast, is an error.
    if (reservationId.isEmpty() || reservationId == QLatin1String("admission-disabled"))
        return true;
    KivsStorageCapacity capacity(config, db);
    return capacity.releaseReservationRole(reservationId, role, reason, err);
}

// Does nothing until both fields are set, so the guard can be declared before the lease is taken.
// `leases` is a plain pointer and must outlive the guard.
ArchiveLeaseGuard::~ArchiveLeaseGuard()
{
    if (leases && !leaseId.isEmpty())
        leases->releaseLease(leaseId, QStringLiteral("archive_operation_finished"));
}

// Setting `disarmed` keeps the reservation past the scope. The result of the release is dropped,
// as a destructor has no way to return it.
ArchiveReservationGuard::~ArchiveReservationGuard()
{
    if (!disarmed && capacity && !reservationId.isEmpty())
        capacity->releaseReservationRole(reservationId, QStringLiteral("archive"),
                                         QStringLiteral("archive_operation_finished"));
}
