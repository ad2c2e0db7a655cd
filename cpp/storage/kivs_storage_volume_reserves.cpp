// Recovery and inode reserves in each volume's ".kiv-control" directory, and the recovery pass
// that the maintenance timer runs first on every pass.
#include "storage/kivs_storage_volumes.h"

#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_storage_capacity_internal.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace kivs_storage;

namespace {

constexpr qint64 kReserveGiveBackBytes = 268435456LL; // 256 MiB per pass
constexpr int kReserveGiveBackInodes = 64;

// The metadata probe: a read transaction on schema_version and a passive WAL checkpoint.
// Empty text when the database is healthy.
QString probeMetadata(QSqlDatabase db)
{
    if (!db.isValid() || !db.isOpen())
        return QStringLiteral("storage_metadata_unavailable");
    {
        // SQLite refuses BEGIN inside an open transaction, so the probe must run while this
        // connection has none; otherwise the pass would record a begin failure as a metadata
        // error. DEFERRED takes no lock until the SELECT below reads.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("BEGIN DEFERRED")))
            return QStringLiteral("storage_metadata_probe_begin_failed:%1").arg(q.lastError().text());
    }
    {
        QSqlQuery q(db);
        const bool read = q.exec(QStringLiteral("SELECT 1 FROM schema_version LIMIT 1")) && q.next();
        if (!read) {
            // The text is copied first because finish() and the rollback come before it is used.
            // The SELECT is closed before ROLLBACK so that no statement is still reading when the
            // transaction ends. An empty schema_version table also lands here, since next() then
            // returns false.
            const QString text = q.lastError().text();
            q.finish();
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            return QStringLiteral("storage_metadata_probe_read_failed:%1").arg(text);
        }
    }
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("COMMIT"))) {
            const QString text = q.lastError().text();
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            return QStringLiteral("storage_metadata_probe_commit_failed:%1").arg(text);
        }
    }
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")) || !q.next())
        return QStringLiteral("storage_metadata_checkpoint_failed:%1").arg(q.lastError().text());
    const int busy = q.value(0).toInt();
    const qint64 logFrames = q.value(1).toLongLong();
    const qint64 checkpointed = q.value(2).toLongLong();
    // With 100 frames in the log and 80 copied back, the checkpoint is incomplete and counts as
    // busy. advanceState compares against this exact text and tolerates it on a volume that is
    // neither latched nor blocking, so the two strings have to change together.
    if (busy != 0 || checkpointed < logFrames)
        return QStringLiteral("storage_metadata_checkpoint_busy");
    return QString();
}

// Also true for a volume latched by a control-state file that could not be read: only writing the
// file again makes it valid, and nothing else would write it while the reserves are off.
bool persistedStateDiffers(const QString &configKey, const KivsStorageVolumeSnapshot &s)
{
    if (s.volumeKey.isEmpty())
        return false;
    QMutexLocker lock(&stateMutex());
    const auto it = runtimeStates().constFind(volumeRuntimeKey(configKey, s.volumeKey));
    if (it == runtimeStates().constEnd())
        return false;
    // An empty persistedState means no state is known to have been read from or written to the
    // control file for this volume. That alone does not count as a difference, so a pass without
    // reserves does not create a first record for it.
    return !it->controlStateValid || (!it->persistedState.isEmpty() && it->persistedState != s.state);
}

} // namespace

bool KivsStorageVolumes::resizeRecoveryReserve(const KivsStorageVolumeSnapshot &snapshot, qint64 bytes, int inodes,
                                                QString *err) const
{
    // The reserves change what an inspection reports, whatever the outcome below.
    struct Invalidate {
        ~Invalidate() { invalidateInspections(); }
    } invalidate;
    const qint64 size = bytes < 0 ? 0 : bytes;
    const QString file = reserveFilePath(snapshot);
    if (!kivsMakeFolders(QFileInfo(file).absolutePath(), KivsFileAccess::OwnerOnly)) {
        kivsSetErr(err, QStringLiteral("recovery_reserve_dir_create_failed"));
        return false;
    }
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        kivsSetErr(err, QStringLiteral("recovery_reserve_open_failed:%1").arg(errno));
        return false;
    }
    if (size > 0) {
        // posix_fallocate makes the file system commit real blocks, where ftruncate alone could
        // leave a sparse file that holds nothing back. It never shortens a file, so the ftruncate
        // below does the shrinking. It returns its error code instead of setting errno, hence rc
        // in the message.
        const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
        if (rc != 0) {
            ::close(fd);
            kivsSetErr(err, QStringLiteral("recovery_reserve_allocate_failed:%1").arg(rc));
            return false;
        }
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        const int e = errno;
        ::close(fd);
        kivsSetErr(err, QStringLiteral("recovery_reserve_allocate_failed:%1").arg(e));
        return false;
    }
    ::close(fd);

    const QString inodeDir = inodeReserveDirectory(snapshot);
    if (!kivsMakeFolders(inodeDir, KivsFileAccess::OwnerOnly)) {
        kivsSetErr(err, QStringLiteral("inode_reserve_dir_create_failed"));
        return false;
    }
    QStringList names = QDir(inodeDir).entryList({QStringLiteral("inode-*")},
                                                 QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                                 QDir::Name);
    const int target = inodes < 0 ? 0 : inodes;
    while (names.size() > target) {
        // Files go from the highest name down, which keeps the numbering without gaps. The
        // creation loop depends on that: with three files left it creates inode-000003, and O_EXCL
        // makes the open fail if that name is already taken.
        if (!QFile::remove(QDir(inodeDir).filePath(names.last()))) {
            kivsSetErr(err, QStringLiteral("inode_reserve_release_failed"));
            return false;
        }
        names.removeLast();
    }
    while (names.size() < target) {
        const QString name = QStringLiteral("inode-%1").arg(names.size(), 6, 10, QLatin1Char('0'));
        const int nfd = ::open(QFile::encodeName(QDir(inodeDir).filePath(name)).constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (nfd < 0) {
            kivsSetErr(err, QStringLiteral("inode_reserve_allocate_failed"));
            return false;
        }
        ::close(nfd);
        names.append(name);
    }
    return true;
}

bool KivsStorageVolumes::maintainRecoveryReserves(QString *err)
{
    // The metadata probe runs on every pass, reserves or not: it is what lets a volume that a
    // failed write latched into "recovery_only" leave it again once the database is healthy.
    const QString probe = probeMetadata(m_db);
    {
        // Replaces whatever reportIoFailure stored under this configuration. An empty probe result
        // is stored too, because advanceState reads an empty text as healthy and a missing entry
        // as not probed yet.
        QMutexLocker lock(&stateMutex());
        metadataHealthErrors().insert(configKey(), probe);
    }
    invalidateInspections();

    const bool reserves = m_config.storage.recoveryReserveEnabled;
    QStringList handled;
    for (const QString &role : {QStringLiteral("data"), QStringLiteral("database"), QStringLiteral("archive"), QStringLiteral("system")}) {
        KivsStorageVolumeSnapshot s = inspectVolume(role);
        if (!s.volumeKey.isEmpty()) {
            // Roles that share a volume also share its reserve files, so the volume is resized
            // once per pass, under the first of its roles.
            if (handled.contains(s.volumeKey))
                continue;
            handled.append(s.volumeKey);
        }
        if (reserves) {
            if (s.state == QLatin1String("write_blocked")) {
                // Turns a measured shortage into the latched "recovery_only" state, so the volume
                // cannot return to normal just because a little space reappears. The second
                // inspection picks up the new state, which the give-back below tests for.
                reportIoFailure(role, s.inodesAvailable == 0 ? QStringLiteral("storage_inode_space_insufficient")
                                                             : QStringLiteral("source_storage_space_insufficient"));
                s = inspectVolume(role);
            }
            qint64 bytes = s.reserveTargetBytes;
            int inodes = s.reserveTargetInodes;
            if (s.state == QLatin1String("recovery_only")) {
                // Gives reserve back step by step while space is short: a 1 GiB reserve shrinks to
                // 768 MiB on the first pass and is gone after the fourth. Once the volume is above
                // its recovery line, bytes keeps the full target and the reserve is built up
                // again, which advanceState requires before it lifts the latch.
                if (s.bytesAvailable <= s.recoveryLineBytes)
                    bytes = std::max<qint64>(0, s.reserveAllocatedBytes - kReserveGiveBackBytes);
                if (s.inodesAvailable >= 0 && s.inodesAvailable <= s.reserveTargetInodes)
                    inodes = std::max(0, s.reserveAllocatedInodes - kReserveGiveBackInodes);
            }
            if (!resizeRecoveryReserve(s, bytes, inodes, err)) {
                // A reserve that cannot be resized latches the volume as a failed write would, and
                // the pass ends before the remaining roles are handled.
                reportIoFailure(role, QStringLiteral("source_storage_space_insufficient"));
                return false;
            }
            s = inspectVolume(role);
        }
        if (!reserves && !persistedStateDiffers(configKey(), s))
            continue;
        // Without reserves the pass records only a volume whose state moved away from its
        // persisted copy, so that a recovery decided by the probe survives a restart.
        QString upsertErr;
        if (!upsertVolumeState(s, &upsertErr)) {
            kivsSetErr(err, upsertErr);
            return false;
        }
    }
    if (probe.isEmpty())
        return true;
    // The volumes have been handled by now, yet an unhealthy database still fails the pass. A text
    // the caller already had in err is kept.
    if (err && err->isEmpty())
        *err = probe;
    return false;
}

bool KivsStorageVolumes::recoveryAwaitsPass() const
{
    const bool reserves = m_config.storage.recoveryReserveEnabled;
    QStringList seen;
    bool awaits = false;
    for (const QString &role : {QStringLiteral("data"), QStringLiteral("database"), QStringLiteral("archive"),
                                QStringLiteral("system")}) {
        const KivsStorageVolumeSnapshot s = inspectVolume(role);
        if (s.volumeKey.isEmpty() || seen.contains(s.volumeKey))
            continue;
        seen.append(s.volumeKey);
        const bool roomBack = s.bytesAvailable > s.recoveryLineBytes
                              && (s.inodesAvailable < 0 || s.inodesAvailable > s.reserveTargetInodes);
        // Only a volume that is still in recovery although its space has returned can be waiting
        // for a pass. Below the lines it waits for space instead, and in other states it waits for
        // nothing.
        if (s.state != QLatin1String("recovery_only") || !roomBack)
            continue;
        const bool reservesShort = reserves
                                   && (s.reserveAllocatedBytes < s.reserveTargetBytes
                                       || s.reserveAllocatedInodes < s.reserveTargetInodes);
        bool permitted = false;
        {
            QMutexLocker lock(&stateMutex());
            // Permission needs an empty probe result and the flag that advanceState sets from it.
            // When both hold and the reserves are full, only the dwell time remains, which further
            // inspections finish without a pass.
            permitted = metadataHealthErrors().value(configKey()).isEmpty()
                        && runtimeStates().value(volumeRuntimeKey(configKey(), s.volumeKey)).recoveryPermitted;
        }
        awaits = awaits || reservesShort || !permitted;
    }
    return awaits;
}
