// Storage records, codes and classifiers of the admission service.
#include "kivs_storage_test_fixture.h"

#include <QSqlError>

#include <gtest/gtest.h>

#include <thread>

using namespace kivstest;
using kivs_storage::percentCeil;

// percentCeil(value, part, whole) gives value * part / whole rounded up, and 0 for a value of zero
// or less. Rounding up keeps a small share from vanishing: 1 percent of 1 is 1, and 1001 * 5 / 100
// = 50.05 gives 51.
TEST(StorageRecords, PercentCeil)
{
    EXPECT_EQ(percentCeil(0, 5, 100), 0);
    EXPECT_EQ(percentCeil(-7, 5, 100), 0);
    EXPECT_EQ(percentCeil(1, 1, 100), 1);
    EXPECT_EQ(percentCeil(1001, 5, 100), 51);
    EXPECT_EQ(percentCeil(1LL << 40, 5, 100), 54975581389LL);
    // The product of the largest qint64 and 5 does not fit in 64 bits, yet the result must be
    // exact: the maximum divided by 200, rounded up.
    EXPECT_EQ(percentCeil(std::numeric_limits<qint64>::max(), 5, 1000), 46116860184273880LL);
}

// Tells a full or failing disk from ordinary database errors. Either the native code or the text
// is enough, and locks and broken constraints must not count, since they say nothing about the
// volume.
TEST(StorageRecords, StorageSqlErrors)
{
    struct Case {
        const char *native;
        const char *text;
        bool storage;
    } cases[] = {
        {"266", "whatever", true},
        {"13", "", true},
        {"19", "UNIQUE constraint failed", false},
        {"x", "Disk I/O Error while writing", true},
        {"", "no space left on device", true},
        {"5", "database is locked", false},
    };
    for (const Case &c : cases) {
        const QSqlError e(QString::fromLatin1(c.text), QString(), QSqlError::StatementError, QString::fromLatin1(c.native));
        EXPECT_EQ(KivsStorageVolumes::isStorageSqlError(e), c.storage) << c.native << " " << c.text;
    }
    EXPECT_FALSE(KivsStorageVolumes::isStorageSqlError(QSqlError()));
    // On Linux 28 is ENOSPC and 122 is EDQUOT: a full disk and an exhausted disk quota both report
    // missing space. When the second argument is true the inode code is given even for 5, which
    // otherwise stays unclassified and returns an empty string.
    EXPECT_EQ(KivsStorageVolumes::classifyIoError(28, false), QStringLiteral("source_storage_space_insufficient"));
    EXPECT_EQ(KivsStorageVolumes::classifyIoError(122, false), QStringLiteral("source_storage_space_insufficient"));
    EXPECT_EQ(KivsStorageVolumes::classifyIoError(5, true), QStringLiteral("storage_inode_space_insufficient"));
    EXPECT_TRUE(KivsStorageVolumes::classifyIoError(5, false).isEmpty());
}

// Fixes the JSON forms: optional values are left out while unset, and negative sizes are never
// shown.
TEST(StorageRecords, SnapshotAndReservationJson)
{
    KivsStorageVolumeSnapshot s;
    s.bytesAvailable = 3LL << 30;
    s.stopLineBytes = 10LL << 30;
    QJsonObject o = s.toJson();
    EXPECT_EQ(o.size(), 19);
    // 3 GiB free below a stop line of 10 GiB would be -7 GiB, and is shown as 0.
    EXPECT_EQ(o.value(QStringLiteral("effectiveAvailableBytes")).toInteger(), 0);
    EXPECT_FALSE(o.contains(QStringLiteral("inodesAvailable")));
    EXPECT_FALSE(o.contains(QStringLiteral("aboveRecoverySince")));
    // Zero inodes is a known value and not a missing one, so the key appears. With the other two
    // fields set, the object grows from 19 to 22 keys.
    s.inodesAvailable = 0;
    s.aboveRecoverySince = 5;
    s.error = QStringLiteral("storage_root_missing");
    EXPECT_EQ(s.toJson().size(), 22);

    KivsStorageReservation r;
    r.reservationId = QStringLiteral("SRV1");
    r.grantedBytes = 9;
    // A granted reservation has just these four keys, listed in order because QJsonObject sorts
    // them. With an error set, r gives the error fields instead.
    EXPECT_EQ(r.toJson().keys(), (QStringList{QStringLiteral("expiresAt"), QStringLiteral("grantedBytes"),
                                              QStringLiteral("reservationId"), QStringLiteral("volumes")}));
    // The negative figures stand in for unknown ones. The required bytes of -5 come out as 0, and
    // the message is the user text that belongs to the code.
    r.error = KivsStorageCapacity::makeError(QStringLiteral("storage_volume_unavailable"), QStringLiteral("data"), -5, -1, false, -3);
    const QJsonObject e = r.toJson();
    EXPECT_EQ(e.size(), 8);
    EXPECT_EQ(e.value(QStringLiteral("requiredBytes")).toInteger(), 0);
    EXPECT_EQ(e.value(QStringLiteral("retryable")).toBool(), false);
    EXPECT_EQ(e.value(QStringLiteral("message")).toString(), QStringLiteral("服务器数据盘不可用，请联系管理员"));
}

TEST(StorageRecords, RememberedErrorStaysOnItsThread)
{
    // The returned error is ignored on purpose: makeError also remembers it for the calling
    // thread, and that is what is tested.
    KivsStorageCapacity::makeError(QStringLiteral("source_storage_space_insufficient"), QStringLiteral("data"), 1, 0, true, 0);
    std::optional<KivsStorageError> elsewhere;
    // The join makes sure the other thread has written its result before it is read. Nothing is
    // found there, and this thread's error is left in place.
    std::thread([&] {
        elsewhere = KivsStorageCapacity::takeRememberedError(QStringLiteral("source_storage_space_insufficient"));
    }).join();
    EXPECT_FALSE(elsewhere.has_value());
    // Asking for a different code finds nothing and does not use up the remembered error, or the
    // next line would fail.
    EXPECT_FALSE(KivsStorageCapacity::takeRememberedError(QStringLiteral("tenant_quota_exceeded")).has_value());
    // Only the part before the colon is compared, so a code with details appended still matches. A
    // successful take removes the error, as the last check shows.
    EXPECT_TRUE(KivsStorageCapacity::takeRememberedError(QStringLiteral("source_storage_space_insufficient:x")).has_value());
    EXPECT_FALSE(KivsStorageCapacity::takeRememberedError(QStringLiteral("source_storage_space_insufficient")).has_value());
}

TEST(StorageRecords, BeginImmediateGivesUpAtOnceOnOtherFailures)
{
    StorageBed bed;
    QString err;
    ASSERT_TRUE(kivs_storage::beginImmediate(bed.db->db(), &err));
    // A transaction inside a transaction is no lock conflict: one attempt, then the error.
    EXPECT_FALSE(kivs_storage::beginImmediate(bed.db->db(), &err));
    // Only the prefix is compared, because the database's own message follows the colon.
    EXPECT_TRUE(err.startsWith(QStringLiteral("storage_reservation_begin_failed:"))) << err.toStdString();
    // The first transaction is still open after the failed second attempt, so it is ended before
    // the bed goes away.
    kivs_storage::rollbackSql(bed.db->db());
}
