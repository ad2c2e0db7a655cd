// Volume inspection, lines, states and their persistence, on a small real file system.
#include "kivs_storage_test_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QStorageInfo>

#include <gtest/gtest.h>

using namespace kivstest;

namespace {

constexpr qint64 MiB = 1048576;
constexpr qint64 GiB = 1073741824;

// Measures the volume anew with the bed's current configuration. Dropping the kept inspections
// makes files written or removed since the last call count, and building a new capacity object
// brings in later edits to `bed.config`. Tests about what a kept inspection may hide must not go
// through here.
KivsStorageVolumeSnapshot fresh(const StorageBed &bed, const QString &role)
{
    KivsStorageVolumes::forgetInspections();
    return bed.capacity().volumes().inspectVolume(role);
}

// A file that cannot be opened, is not JSON or has an array at its root gives an empty object, so
// the lookups in a test yield undefined values and its expectations fail without a crash.
QJsonObject readJsonFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

} // namespace

// The 64 MiB volume lies far below the default stop line of 10 GiB, so it is blocked although it
// is empty.
TEST(StorageVolume, DefaultLinesOnASmallVolumeBlockWrites)
{
    StorageBed bed;
    // Replaces all storage settings of the bed, not just the lines, so the defaults of
    // StorageConfig are what is measured.
    bed.config.storage = StorageConfig{};
    const KivsStorageVolumeSnapshot s = fresh(bed, QStringLiteral("data"));
    ASSERT_FALSE(s.volumeKey.isEmpty());
    // Without the mount, the size and type are those of the host's file system, so these values
    // are checked only on the private volume. The checks after the block hold on either.
    if (bed.volume->mounted()) {
        EXPECT_EQ(s.stopLineBytes, 10 * GiB);
        EXPECT_EQ(s.recoveryLineBytes, 12 * GiB);
        EXPECT_EQ(s.reserveTargetBytes, GiB);
        EXPECT_EQ(s.state, QStringLiteral("write_blocked"));
        EXPECT_EQ(s.fileSystemType, QStringLiteral("tmpfs"));
    }
    EXPECT_EQ(s.reserveTargetInodes, 1024);
    // On the small volume the difference is negative and must be reported as 0. JSON numbers are
    // doubles, hence the conversion of the expected value.
    EXPECT_EQ(s.toJson().value(QStringLiteral("effectiveAvailableBytes")).toDouble(),
              double(std::max<qint64>(0, s.bytesAvailable - s.stopLineBytes)));
}

// Walks the volume down through its lines and back. With A bytes free at the start, the stop line
// is A - 8 MiB and the recovery line A - 4 MiB.
TEST(StorageVolume, StateFollowsFreeSpaceWhileNotLatched)
{
    StorageBed bed;
    // On a shared file system other processes move the free space, and the fills below would no
    // longer land between the lines.
    if (!bed.volume->mounted())
        GTEST_SKIP() << "needs a private small file system";
    bed.placeDataLines(8 * MiB, 4 * MiB);
    EXPECT_EQ(fresh(bed, QStringLiteral("data")).state, QStringLiteral("normal"));

    // Leaves A - 5 MiB, under the recovery line but still 3 MiB above the stop line: pressure.
    ASSERT_TRUE(bed.volume->fill(QStringLiteral("a"), 5 * MiB));
    EXPECT_EQ(fresh(bed, QStringLiteral("data")).state, QStringLiteral("pressure"));

    // Now 8 MiB are used and the free space has come down to the stop line itself, which already
    // counts as blocked.
    ASSERT_TRUE(bed.volume->fill(QStringLiteral("b"), 3 * MiB));
    const KivsStorageVolumeSnapshot blocked = fresh(bed, QStringLiteral("data"));
    EXPECT_EQ(blocked.state, QStringLiteral("write_blocked"));
    EXPECT_FALSE(bed.capacity().volumes().allowsRoutineMaintenanceWrites());

    // Freed space lifts the block at once: no dwell while the volume is not latched.
    QFile::remove(QDir(bed.config.dataRoot).filePath(QStringLiteral("a")));
    QFile::remove(QDir(bed.config.dataRoot).filePath(QStringLiteral("b")));
    EXPECT_EQ(fresh(bed, QStringLiteral("data")).state, QStringLiteral("normal"));
    EXPECT_TRUE(bed.capacity().volumes().allowsRoutineMaintenanceWrites());
}

// Inodes can block a volume that has plenty of bytes left. The files made here are empty, so the
// free bytes stay far above the lines and the change of state comes from the inode count.
TEST(StorageVolume, FewFreeInodesBlockWrites)
{
    StorageBed bed(64 * MiB, 40);
    if (!bed.volume->mounted())
        GTEST_SKIP() << "needs a private small file system";
    KivsStorageVolumeSnapshot s = fresh(bed, QStringLiteral("data"));
    // The bed reserves 16 inodes. Starting above that number is what makes the loop create files
    // and the first state normal.
    ASSERT_GT(s.inodesAvailable, 16);
    EXPECT_EQ(s.state, QStringLiteral("normal"));
    // `s` is not measured again inside the loop, so `i` counts the files made against the starting
    // number: with 38 free inodes it makes 22 files and leaves 16. Exactly 16 is already blocked.
    for (qint64 i = 0; s.inodesAvailable - i > 16; ++i)
        ASSERT_TRUE(bed.volume->fill(QStringLiteral("f%1").arg(i), 0));
    s = fresh(bed, QStringLiteral("data"));
    EXPECT_EQ(s.inodesAvailable, 16);
    EXPECT_EQ(s.state, QStringLiteral("write_blocked"));
}

// Needs the mount for its last check: without it the data root and the database both lie in the
// same temporary directory.
TEST(StorageVolume, RolesOnOneVolumeShareOneSnapshot)
{
    StorageBed bed;
    if (!bed.volume->mounted())
        GTEST_SKIP() << "needs a private small file system";
    // None of these directories exist, so the archive is measured on its nearest existing
    // ancestor, the data root. The snapshot keeps both paths: the configured one in `rootPath` and
    // the existing one in `controlRootPath`.
    bed.config.archive.rootDir = bed.config.dataRoot + QStringLiteral("/archive/not/yet");
    const KivsStorageVolumeSnapshot archive = fresh(bed, QStringLiteral("archive"));
    const KivsStorageVolumeSnapshot data = fresh(bed, QStringLiteral("data"));
    EXPECT_EQ(archive.volumeKey, data.volumeKey);
    // The roles come in a fixed order, data before archive, even though the archive was inspected
    // first.
    EXPECT_EQ(data.volumeRoles, (QStringList{QStringLiteral("data"), QStringLiteral("archive")}));
    EXPECT_EQ(archive.controlRootPath, bed.config.dataRoot);
    EXPECT_EQ(archive.rootPath, bed.config.archive.rootDir);
    // The database lies on another file system.
    EXPECT_NE(fresh(bed, QStringLiteral("database")).volumeKey, data.volumeKey);
}

TEST(StorageVolume, ExpectedDataVolumeIdentity)
{
    StorageBed bed;
    const KivsStorageVolumeSnapshot s = fresh(bed, QStringLiteral("data"));
    // The id still matches in upper case, so the comparison must ignore case.
    bed.config.storage.expectedDataVolumeId = s.deviceId.toUpper();
    EXPECT_TRUE(fresh(bed, QStringLiteral("data")).error.isEmpty());

    bed.config.storage.expectedDataVolumeId = QStringLiteral("uuid:someone-else");
    const KivsStorageVolumeSnapshot bad = fresh(bed, QStringLiteral("data"));
    EXPECT_EQ(bad.state, QStringLiteral("unavailable"));
    EXPECT_EQ(bad.error, QStringLiteral("storage_volume_identity_mismatch"));
    // The expected id is tied to the data role; the archive is inspected under the same wrong id
    // and reports no error.
    EXPECT_TRUE(fresh(bed, QStringLiteral("archive")).error.isEmpty());
}

// Uses one capacity object and inspects both volumes before the failure, so that there are kept
// inspections which the failure has to override.
TEST(StorageVolume, FailedWriteLatchesAtOnceAndSpreadsToEveryVolume)
{
    StorageBed bed;
    KivsStorageCapacity cap = bed.capacity();
    EXPECT_EQ(cap.volumes().inspectVolume(QStringLiteral("data")).state, QStringLiteral("normal"));
    EXPECT_EQ(cap.volumes().inspectVolume(QStringLiteral("database")).state, QStringLiteral("normal"));

    // A tenant over its quota says nothing about the disk, so this code must not latch the volume.
    cap.volumes().reportIoFailure(QStringLiteral("data"), QStringLiteral("tenant_quota_exceeded"));
    EXPECT_EQ(cap.volumes().inspectVolume(QStringLiteral("data")).state, QStringLiteral("normal"));

    // No forgetting of kept inspections here: a failed write must be seen by the next check.
    cap.volumes().reportIoFailure(QStringLiteral("data"), QStringLiteral("source_storage_space_insufficient"));
    const KivsStorageVolumeSnapshot data = cap.volumes().inspectVolume(QStringLiteral("data"));
    EXPECT_EQ(data.state, QStringLiteral("recovery_only"));
    // The failure was reported for the data role alone, yet the database is held back as well.
    EXPECT_EQ(cap.volumes().inspectVolume(QStringLiteral("database")).state, QStringLiteral("recovery_only"));
    EXPECT_FALSE(cap.volumes().allowsRoutineMaintenanceWrites());

    // The latch must be in the control file as soon as the failure is reported, because a
    // restarted process has only that file to learn it from. Entries are keyed by volume key, not
    // by role.
    const QJsonObject control = readJsonFile(cap.volumes().controlStatePath());
    EXPECT_EQ(control.value(QStringLiteral("volumes")).toObject().value(data.volumeKey).toObject()
                  .value(QStringLiteral("state")).toString(),
              QStringLiteral("recovery_only"));
}

// With the reserves switched off (the default) the maintenance pass must still probe the
// database, or a volume latched by one failed write would never recover, even after a restart.
TEST(StorageVolume, LatchedVolumeRecoversAfterHealthyProbeWithoutReserves)
{
    StorageBed bed;
    const QString controlPath = bed.dir.file(QStringLiteral("control/state.json"));
    bed.config.storage.controlStatePath = controlPath;
    // Supplies the real volume key and a complete entry to start from, so the file written below
    // differs from a genuine one only in the three members set there.
    const KivsStorageVolumeSnapshot before = fresh(bed, QStringLiteral("data"));

    // A control file as a previous process left it: latched, above the line for 61 s.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QJsonObject entry = before.toJson();
    entry.insert(QStringLiteral("state"), QStringLiteral("recovery_only"));
    entry.insert(QStringLiteral("stateSince"), double(now - 100));
    // The volume latched 100 s ago and got its room back 39 s later. At 61 s the dwell is over, so
    // the only thing still holding the latch is the missing probe.
    entry.insert(QStringLiteral("aboveRecoverySince"), double(now - 61));
    // The bed creates `config/` and `db/` but not `control/`.
    QDir().mkpath(QFileInfo(controlPath).absolutePath());
    QFile f(controlPath);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(QJsonObject{{QStringLiteral("volumes"), QJsonObject{{before.volumeKey, entry}}},
                                      {QStringLiteral("keep"), 7}})
                .toJson(QJsonDocument::Compact));
    f.close();

    // The "restarted" process: a configuration file it has not seen yet.
    bed.config.configPath = bed.dir.file(QStringLiteral("config/restarted.json"));
    KivsStorageCapacity cap = bed.capacity();
    // Free space and elapsed time alone do not lift the latch: it is read from the file and stays
    // until a pass has probed the database.
    EXPECT_EQ(fresh(bed, QStringLiteral("data")).state, QStringLiteral("recovery_only"));

    QString err;
    EXPECT_TRUE(cap.volumes().maintainRecoveryReserves(&err)) << err.toStdString();
    EXPECT_EQ(fresh(bed, QStringLiteral("data")).state, QStringLiteral("normal"));
    EXPECT_TRUE(cap.volumes().allowsRoutineMaintenanceWrites());
    // The recovery is recorded for the next restart; unknown members are carried over, and no
    // reserve file was made.
    const QJsonObject control = readJsonFile(controlPath);
    EXPECT_EQ(control.value(QStringLiteral("keep")).toInt(), 7);
    EXPECT_EQ(control.value(QStringLiteral("volumes")).toObject().value(before.volumeKey).toObject()
                  .value(QStringLiteral("state")).toString(),
              QStringLiteral("normal"));
    EXPECT_FALSE(QFileInfo::exists(bed.config.dataRoot + QStringLiteral("/.kiv-control")));
}

TEST(StorageVolume, FailingProbeKeepsLatchedVolumeLatched)
{
    StorageBed bed;
    KivsStorageCapacity cap = bed.capacity();
    // A second code that latches, besides the one for insufficient space.
    cap.volumes().reportIoFailure(QStringLiteral("data"), QStringLiteral("storage_volume_unavailable"));
    {
        // The probe reads `schema_version`, so dropping the table makes it fail. The inner block
        // ends the query before the pass runs, so no statement is left open on the connection.
        QSqlQuery q(bed.db->db());
        ASSERT_TRUE(q.exec(QStringLiteral("DROP TABLE schema_version")));
    }
    QString err;
    EXPECT_FALSE(cap.volumes().maintainRecoveryReserves(&err));
    // Only the code before the colon is fixed; what follows is detail that may vary.
    EXPECT_TRUE(err.startsWith(QStringLiteral("storage_metadata_probe_read_failed:"))) << err.toStdString();
    EXPECT_EQ(fresh(bed, QStringLiteral("data")).state, QStringLiteral("recovery_only"));
}

// An unreadable control-state file latches every volume until a maintenance pass writes it again,
// with the recovery reserves on or off (the default).
TEST(StorageVolume, UnreadableControlFileLatchesUntilRewritten)
{
    for (const bool reserves : {true, false}) {
        SCOPED_TRACE(reserves ? "reserves on" : "reserves off");
        StorageBed bed;
        bed.config.storage.recoveryReserveEnabled = reserves;
        KivsStorageCapacity cap = bed.capacity();
        // The fixture left the control path empty, so the file goes beside the configuration file,
        // in a directory that already exists.
        QFile f(cap.volumes().controlStatePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // This is valid JSON, but its root is an array where an object is needed, so it counts as
        // unreadable.
        f.write("[1,2,3]");
        f.close();

        const KivsStorageVolumeSnapshot s = fresh(bed, QStringLiteral("data"));
        EXPECT_EQ(s.state, QStringLiteral("recovery_only"));
        EXPECT_EQ(s.error, QStringLiteral("storage_metadata_unavailable"));

        QString err;
        EXPECT_TRUE(cap.volumes().maintainRecoveryReserves(&err)) << err.toStdString();
        // Only the error is required to be gone. The state is left unchecked, because a volume
        // that was latched may still have its dwell to wait out.
        const KivsStorageVolumeSnapshot after = fresh(bed, QStringLiteral("data"));
        EXPECT_TRUE(after.error.isEmpty()) << after.error.toStdString();
        EXPECT_TRUE(readJsonFile(cap.volumes().controlStatePath()).value(QStringLiteral("volumes")).isObject());
        QSqlQuery q(bed.db->db());
        // Volume states are kept in the database as well as in the control file, so at least one
        // row must exist by now. `next()` has to step onto the result row before its value can be
        // read.
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM storage_volume_state")) && q.next());
        EXPECT_GE(q.value(0).toInt(), 1);
    }
}

// The key is taken at the existing root first, then the root is moved to a path nobody has
// created. The same key shows that the measurement climbed to the mounted directory, while
// `rootPath` still names the configured one.
TEST(StorageVolume, MissingDirectoriesAreMeasuredOnTheirAncestor)
{
    StorageBed bed;
    const QString mountKey = fresh(bed, QStringLiteral("data")).volumeKey;
    bed.config.dataRoot = bed.config.dataRoot + QStringLiteral("/not/made/yet");
    const KivsStorageVolumeSnapshot s = fresh(bed, QStringLiteral("data"));
    EXPECT_EQ(s.volumeKey, mountKey);
    EXPECT_EQ(s.rootPath, bed.config.dataRoot);
    EXPECT_TRUE(s.error.isEmpty());
}

TEST(StorageVolume, MetadataGateNeedsAnOpenDatabase)
{
    StorageBed bed;
    KivsStoragePeakPlan plan;
    plan.bytesByRole.insert(QStringLiteral("data"), 10);
    QString reason;
    EXPECT_TRUE(bed.capacity().volumes().metadataWriteGate(plan, &reason)) << reason.toStdString();
    // A default-constructed QSqlDatabase is not open. Configuration and plan are the same as in
    // the call that passed, so the database alone causes the refusal.
    KivsStorageCapacity closed(bed.config, QSqlDatabase());
    EXPECT_FALSE(closed.volumes().metadataWriteGate(plan, &reason));
    EXPECT_EQ(reason, QStringLiteral("storage_metadata_unavailable"));
}

// A volume latched by a failed write, with room above its recovery line, waits for a recovery
// pass (the probe that permits recovery, and with the reserves on their regrowth); once a pass
// ran, only the dwell is left and no further pass is wanted.
TEST(StorageVolume, ALatchedVolumeWithItsRoomBackAwaitsARecoveryPass)
{
    for (const bool reserves : {false, true}) {
        SCOPED_TRACE(reserves ? "reserves on" : "reserves off");
        StorageBed bed;
        bed.config.storage.recoveryReserveEnabled = reserves;
        KivsStorageCapacity cap = bed.capacity();
        // Nothing is latched yet, so there is nothing for a pass to recover.
        EXPECT_FALSE(cap.volumes().recoveryAwaitsPass());

        // The failure is only reported and no space is used up, so the volume is latched and above
        // its recovery line at once, which is the state that calls for a pass.
        cap.volumes().reportIoFailure(QStringLiteral("data"), QStringLiteral("source_storage_space_insufficient"));
        EXPECT_TRUE(cap.volumes().recoveryAwaitsPass());

        QString err;
        ASSERT_TRUE(cap.volumes().maintainRecoveryReserves(&err)) << err.toStdString();
        EXPECT_FALSE(cap.volumes().recoveryAwaitsPass());
        // The pass has run but the dwell has barely begun, so the volume stays latched. Asking for
        // more passes would not shorten the wait.
        EXPECT_EQ(fresh(bed, QStringLiteral("data")).state, QStringLiteral("recovery_only"));
    }
}
