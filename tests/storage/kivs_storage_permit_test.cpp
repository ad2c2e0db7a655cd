// Expansion permits per volume and state.
#include "kivs_storage_test_fixture.h"

#include <gtest/gtest.h>

using namespace kivstest;

namespace {
constexpr qint64 MiB = 1048576;
const QStringList kData{QStringLiteral("data")};
} // namespace

// Follows one volume's permit count through acquire, re-acquire, move, release and a change of
// state. The counts are shared by capacity objects: permits taken through cap still count when
// pressured asks later.
TEST(StoragePermit, NormalVolumeTakesTwoAndPressureOne)
{
    StorageBed bed;
    KivsStorageCapacity cap = bed.capacity();
    KivsStorageExpansionPermit a, b, c;
    QString err;
    ASSERT_TRUE(cap.tryAcquireExpansionPermit(kData, &a, &err)) << err.toStdString();
    ASSERT_TRUE(cap.tryAcquireExpansionPermit(kData, &b, &err));
    EXPECT_FALSE(cap.tryAcquireExpansionPermit(kData, &c, &err));
    EXPECT_EQ(err, QStringLiteral("storage_expansion_busy"));
    EXPECT_FALSE(c.held());

    // Acquiring again on a held permit gives its old count back first.
    EXPECT_TRUE(cap.tryAcquireExpansionPermit(kData, &a, &err));
    {
        // Moving hands over the count and does not add one: b no longer holds, moved does, and two
        // are still out, so c is refused. The end of this block destroys moved, which gives its
        // count back and lets c in.
        KivsStorageExpansionPermit moved(std::move(b));
        EXPECT_FALSE(b.held());
        EXPECT_TRUE(moved.held());
        EXPECT_FALSE(cap.tryAcquireExpansionPermit(kData, &c, &err));
    }
    EXPECT_TRUE(cap.tryAcquireExpansionPermit(kData, &c, &err));
    c.release();
    // A second release does nothing. If it gave back another count, the one still held by a would
    // be lost.
    c.release();

    if (!bed.volume->mounted())
        return;
    // The volume moves to "pressure" while two are held: a third is refused, and one alone fits.
    KivsStorageExpansionPermit d;
    // With a and d the volume now has two permits out, the most it allows in the normal state.
    ASSERT_TRUE(cap.tryAcquireExpansionPermit(kData, &d, &err));
    // The stop line is put 1 MiB below the free space, so the volume is still above it but close
    // enough to be in "pressure".
    bed.config.storage.dataStopLineBytes = bed.dataAvailable() - MiB;
    // Inspections are remembered across capacity objects, so without this call the new stop line
    // might not show in the state read below.
    KivsStorageVolumes::forgetInspections();
    KivsStorageCapacity pressured = bed.capacity();
    ASSERT_EQ(pressured.volumes().inspectVolume(QStringLiteral("data")).state, QStringLiteral("pressure"));
    EXPECT_FALSE(pressured.tryAcquireExpansionPermit(kData, &c, &err));
    a.release();
    // Releasing a leaves d held, and one is already the limit under pressure. Only after d is
    // released does the count reach zero and c fit.
    EXPECT_FALSE(pressured.tryAcquireExpansionPermit(kData, &c, &err));
    d.release();
    EXPECT_TRUE(pressured.tryAcquireExpansionPermit(kData, &c, &err));
}

// Permits are counted per volume and not per role, and a request is granted for its volumes
// together or not at all.
TEST(StoragePermit, RolesOfOneVolumeCountOnceAndRefusalsCountNothing)
{
    StorageBed bed;
    KivsStorageCapacity cap = bed.capacity();
    KivsStorageExpansionPermit p;
    QString err;
    ASSERT_TRUE(cap.tryAcquireExpansionPermit({QStringLiteral("data"), QStringLiteral("archive")}, &p, &err));
    // Both roles lie on one volume here, so the permit carries one key and takes one count, not
    // two.
    EXPECT_EQ(p.runtimeKeys().size(), 1);
    p.release();

    EXPECT_FALSE(cap.tryAcquireExpansionPermit({}, &p, &err));
    EXPECT_EQ(err, QStringLiteral("storage_expansion_bad_request"));
    // Null role names are no roles: a list of two of them is refused like the empty list above.
    EXPECT_FALSE(cap.tryAcquireExpansionPermit({QString(), QString()}, &p, &err));
    EXPECT_EQ(err, QStringLiteral("storage_expansion_bad_request"));
    // Without a permit object to hold the count the call is refused, so no count is taken that
    // nobody could release.
    EXPECT_FALSE(cap.tryAcquireExpansionPermit(kData, nullptr, &err));

    if (!bed.volume->mounted())
        return;
    // Second role's volume latched: refused, and the first role's volume counts nothing.
    cap.volumes().reportIoFailure(QStringLiteral("database"), QStringLiteral("storage_metadata_unavailable"));
    EXPECT_FALSE(cap.tryAcquireExpansionPermit({QStringLiteral("data"), QStringLiteral("database")}, &p, &err));
    // The refusal carries the code that was reported for the latched volume, not a general busy
    // code.
    EXPECT_EQ(err, QStringLiteral("storage_metadata_unavailable"));
    EXPECT_FALSE(p.held());
}
