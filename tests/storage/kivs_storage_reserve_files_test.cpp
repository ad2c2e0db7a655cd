// Recovery and inode reserve files, and the recovery pass with the reserves switched on.
#include "kivs_storage_test_fixture.h"

#include <QDir>
#include <QFile>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kivstest;

namespace {

constexpr qint64 MiB = 1048576;

// Names carry zero-padded numbers, so sorting by name is also sorting by number; the checks on the
// first and last file rely on this. A missing directory gives an empty list.
QStringList inodeFiles(const KivsStorageVolumeSnapshot &s)
{
    return QDir(s.controlRootPath + QStringLiteral("/.kiv-control/inode-reserve"))
        .entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
}

// Counts the blocks really held on disk, in units of 512 bytes whatever the file system's own
// block size. A sparse file has its full size but few blocks. The -1 for a failed stat falls below
// any expected size.
qint64 allocatedBytes(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.st_blocks) * 512;
}

// Drops kept inspections and builds a new capacity object, so the snapshot reflects the disk and
// the bed's settings at this moment.
KivsStorageVolumeSnapshot fresh(const StorageBed &bed, const QString &role)
{
    KivsStorageVolumes::forgetInspections();
    return bed.capacity().volumes().inspectVolume(role);
}

} // namespace

TEST(StorageReserveFiles, ResizeAllocatesAndGivesBack)
{
    StorageBed bed;
    KivsStorageCapacity cap = bed.capacity();
    const KivsStorageVolumeSnapshot s = fresh(bed, QStringLiteral("data"));
    const QString file = s.controlRootPath + QStringLiteral("/.kiv-control/recovery-reserve.bin");

    QString err;
    ASSERT_TRUE(cap.volumes().resizeRecoveryReserve(s, 2 * MiB, 16, &err)) << err.toStdString();
    EXPECT_EQ(QFileInfo(file).size(), 2 * MiB);
    EXPECT_GE(allocatedBytes(file), 2 * MiB); // real blocks, not a sparse file
    // Neither the group nor others may read the reserve file.
    EXPECT_EQ(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    QStringList names = inodeFiles(s);
    ASSERT_EQ(names.size(), 16);
    EXPECT_EQ(names.first(), QStringLiteral("inode-000000"));
    EXPECT_EQ(names.last(), QStringLiteral("inode-000015"));
    // The snapshot s was taken before the resize and does not change with it, so the new amounts
    // need another inspection.
    const KivsStorageVolumeSnapshot measured = fresh(bed, QStringLiteral("data"));
    EXPECT_EQ(measured.reserveAllocatedBytes, 2 * MiB);
    EXPECT_EQ(measured.reserveAllocatedInodes, 16);

    // A negative size is treated as zero: the file stays but is emptied. Going from 16 to 10 inode
    // files removes the highest numbers, leaving 000000 to 000009.
    ASSERT_TRUE(cap.volumes().resizeRecoveryReserve(s, -5, 10, &err));
    EXPECT_EQ(QFileInfo(file).size(), 0);
    names = inodeFiles(s);
    ASSERT_EQ(names.size(), 10);
    EXPECT_EQ(names.last(), QStringLiteral("inode-000009"));
}

TEST(StorageReserveFiles, PassFillsReservesAndRecordsEveryVolume)
{
    StorageBed bed;
    bed.config.storage.recoveryReserveEnabled = true;
    KivsStorageCapacity cap = bed.capacity();
    QString err;
    ASSERT_TRUE(cap.volumes().maintainRecoveryReserves(&err)) << err.toStdString();
    const KivsStorageVolumeSnapshot data = fresh(bed, QStringLiteral("data"));
    EXPECT_EQ(data.reserveAllocatedBytes, MiB);
    EXPECT_EQ(data.reserveAllocatedInodes, 16);
    EXPECT_EQ(data.state, QStringLiteral("normal"));
    EXPECT_EQ(fresh(bed, QStringLiteral("database")).reserveAllocatedBytes, MiB);

    {
        // The inner scope finishes this query before the next pass works on the same database.
        QSqlQuery q(bed.db->db());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM storage_volume_state")) && q.next());
        // With a mounted volume, data and the database lie on different file systems and get a row
        // each. Otherwise both share one file system and one row.
        EXPECT_EQ(q.value(0).toInt(), bed.volume->mounted() ? 2 : 1);
    }

    // A lower count in the settings makes the next pass remove files, from 16 down to 12.
    bed.config.storage.inodeReserveCount = 12;
    ASSERT_TRUE(bed.capacity().volumes().maintainRecoveryReserves(&err)) << err.toStdString();
    EXPECT_EQ(inodeFiles(data).size(), 12);
}

TEST(StorageReserveFiles, PassLatchesABlockedVolumeAndGivesItsReserveBack)
{
    StorageBed bed;
    if (!bed.volume->mounted())
        GTEST_SKIP() << "needs a private small file system";
    bed.config.storage.recoveryReserveEnabled = true;
    QString err;
    ASSERT_TRUE(bed.capacity().volumes().maintainRecoveryReserves(&err)) << err.toStdString();

    // Fill the volume to its stop line.
    bed.placeDataLines(6 * MiB, 2 * MiB);
    ASSERT_TRUE(bed.volume->fill(QStringLiteral("big"), 6 * MiB));
    // Inspection alone reports write_blocked. It takes the pass below to turn this into the
    // lasting recovery_only state.
    ASSERT_EQ(fresh(bed, QStringLiteral("data")).state, QStringLiteral("write_blocked"));

    // A blocked volume is something the pass handles, not an error of the pass, so it still
    // returns true.
    EXPECT_TRUE(bed.capacity().volumes().maintainRecoveryReserves(&err)) << err.toStdString();
    const KivsStorageVolumeSnapshot data = fresh(bed, QStringLiteral("data"));
    EXPECT_EQ(data.state, QStringLiteral("recovery_only"));
    EXPECT_EQ(data.reserveAllocatedBytes, 0); // 256 MiB given back per pass: all of 1 MiB
    // The failure was recorded for the whole configuration.
    EXPECT_EQ(fresh(bed, QStringLiteral("database")).state, QStringLiteral("recovery_only"));
}

TEST(StorageReserveFiles, ReserveThatDoesNotFitLatchesTheVolume)
{
    StorageBed bed(16 * MiB);
    if (!bed.volume->mounted())
        GTEST_SKIP() << "needs a private small file system";
    bed.config.storage.recoveryReserveEnabled = true;
    // A reserve of 64 MiB cannot fit on a 16 MiB volume, so the allocation has to fail.
    bed.config.storage.recoveryReserveBytes = 64 * MiB;
    bed.config.storage.dataStopLineBytes = MiB;
    QString err;
    EXPECT_FALSE(bed.capacity().volumes().maintainRecoveryReserves(&err));
    // The number after the colon is the system error; 28 is ENOSPC on Linux, no space left on the
    // device.
    EXPECT_EQ(err, QStringLiteral("recovery_reserve_allocate_failed:28"));
    EXPECT_EQ(fresh(bed, QStringLiteral("data")).state, QStringLiteral("recovery_only"));
}

TEST(StorageReserveFiles, ProbeRunsWithReservesOffButMakesNoFiles)
{
    StorageBed bed;
    QString err;
    EXPECT_TRUE(bed.capacity().volumes().maintainRecoveryReserves(&err)) << err.toStdString();
    // A pass with reserves off may test the volumes but must leave neither a control directory nor
    // a control state file behind.
    EXPECT_FALSE(QFileInfo::exists(bed.config.dataRoot + QStringLiteral("/.kiv-control")));
    EXPECT_FALSE(QFileInfo::exists(bed.capacity().volumes().controlStatePath()));

    // A default-constructed QSqlDatabase is not a valid connection, so the pass has nowhere to
    // record its results and must report that.
    KivsStorageCapacity closed(bed.config, QSqlDatabase());
    EXPECT_FALSE(closed.volumes().maintainRecoveryReserves(&err));
    EXPECT_EQ(err, QStringLiteral("storage_metadata_unavailable"));
}
