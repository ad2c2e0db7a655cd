/*
 * Pins the storage layout by comparing built paths with literal strings, so a changed level or
 * file name fails here. Absolute paths start at the config's dataRoot; relative ones start at
 * /task and take no config, but pass through the same segments below it. A segment or chunk index
 * that is not accepted gives an empty string, which callers have to check before using the result.
 */
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"

#include <gtest/gtest.h>

namespace {

KivsConfig configAt(const QString &dataRoot)
{
    KivsConfig c;
    c.dataRoot = dataRoot;
    return c;
}

const QString kT = "01JABCDEFGHJKMNPQRSTVWXYZ0";

TEST(KivsStoragePaths, LayoutUnderTheDataRoot)
{
    const KivsConfig c = configAt("/srv/data");
    const QString seg = tenantStorageSegment(7);
    const QString dir = "/srv/data/task/alpha/tenant-7/" + kT + "/F000001";
    EXPECT_EQ(taskDir(c, "alpha", seg, kT), "/srv/data/task/alpha/tenant-7/" + kT);
    EXPECT_EQ(fileDir(c, "alpha", seg, kT, "F000001"), dir);
    // The index is padded with zeros to six digits, so 3 becomes 000003 and chunk names sort as
    // text in index order.
    EXPECT_EQ(chunkPath(c, "alpha", seg, kT, "F000001", 3), dir + "/chunk/000003");
    EXPECT_EQ(finalPath(c, "alpha", seg, kT, "F000001"), dir + "/final");
    EXPECT_EQ(cipherPath(c, "alpha", seg, kT, "F000001"), dir + "/cipher/final.rado");
    EXPECT_EQ(downloadPlainPath(c, "alpha", seg, kT, "F000001"), dir + "/plain/final");
    EXPECT_EQ(preparedPlainPath(c, "alpha", seg, kT, "F000001", "v3", "claim9"),
              dir + "/plain/prepared/v3/claim9/final");
    EXPECT_EQ(chunkRelPath("alpha", seg, kT, "F000001", 3), "/task/alpha/tenant-7/" + kT + "/F000001/chunk/000003");
    EXPECT_EQ(finalDownloadRelPath("alpha", seg, kT, "F000001"),
              "/task/alpha/tenant-7/" + kT + "/F000001/final");
    EXPECT_EQ(plainDownloadRelPath("alpha", seg, kT, "F000001"),
              "/task/alpha/tenant-7/" + kT + "/F000001/plain/final");
    EXPECT_EQ(preparedPlainRelPath("alpha", seg, kT, "F000001", "v3", "c"),
              "/task/alpha/tenant-7/" + kT + "/F000001/plain/prepared/v3/c/final");
}

TEST(KivsStoragePaths, DataRootSpellingAndEmptyTenant)
{
    const QString clean = taskDir(configAt("/srv/data"), "alpha", "tenant-7", kT);
    // A trailing or doubled slash in the configured root gives the same string, so paths can be
    // compared as text.
    EXPECT_EQ(taskDir(configAt("/srv/data/"), "alpha", "tenant-7", kT), clean);
    EXPECT_EQ(taskDir(configAt("/srv//data"), "alpha", "tenant-7", kT), clean);
    // A segment holding "%1" is not substituted again.
    EXPECT_EQ(taskDir(configAt("/d"), "%1", "%2", "x"), "/d/task/%1/%2/x");
    // An empty tenant segment drops its level in absolute paths, stays doubled in relative ones.
    EXPECT_EQ(taskDir(configAt("/d"), "alpha", tenantStorageSegment(0), kT), "/d/task/alpha/" + kT);
    EXPECT_EQ(finalDownloadRelPath("alpha", "", kT, "F1"), "/task/alpha//" + kT + "/F1/final");
}

TEST(KivsStoragePaths, SegmentsThatCouldEscapeAreRefused)
{
    const KivsConfig c = configAt("/srv/data");
    // The NUL is appended as a QChar because a conversion from a C string literal would stop at it
    // and leave just "a".
    const QString nul = QString("a") + QChar(u'\0') + "b";
    // Each call below puts the bad value in one position and keeps the other segments valid, so an
    // empty result is owed to that position alone.
    for (const QString &bad : {QString(".."), QString("."), QString("../x"), QString("a/b"),
                               QString("/etc"), QString("a\\b"), nul, QString("")}) {
        const std::string b = bad.toStdString();
        EXPECT_EQ(taskDir(c, bad, "tenant-1", kT), "") << b;
        // An empty tenant segment is the layout of a task without a tenant (see above).
        if (!bad.isEmpty()) {
            EXPECT_EQ(taskDir(c, "alpha", bad, kT), "") << b;
        }
        // With an empty task segment merely dropped, the result would be the tenant's folder,
        // which holds every task of that tenant.
        EXPECT_EQ(taskDir(c, "alpha", "tenant-1", bad), "") << b;
        EXPECT_EQ(fileDir(c, "alpha", "tenant-1", kT, bad), "") << b;
        // The refusal has to survive the suffix: "/final" appended to an empty folder path would
        // name a file at the filesystem root.
        EXPECT_EQ(finalPath(c, "alpha", "tenant-1", kT, bad), "") << b;
        EXPECT_EQ(chunkPath(c, bad, "tenant-1", kT, "F1", 0), "") << b;
        EXPECT_EQ(preparedPlainPath(c, "alpha", "tenant-1", kT, "F1", bad, "c"), "") << b;
        EXPECT_EQ(preparedPlainPath(c, "alpha", "tenant-1", kT, "F1", "v", bad), "") << b;
        EXPECT_EQ(finalDownloadRelPath("alpha", "tenant-1", kT, bad), "") << b;
        EXPECT_EQ(chunkRelPath(bad, "tenant-1", kT, "F1", 0), "") << b;
        EXPECT_EQ(preparedPlainRelPath("alpha", "tenant-1", kT, "F1", "v", bad), "") << b;
    }
    // A ".." inside a longer name is an ordinary name.
    EXPECT_EQ(finalPath(c, "a..b", "tenant-1", kT, "F1"),
              "/srv/data/task/a..b/tenant-1/" + kT + "/F1/final");
}

TEST(KivsStoragePaths, ChunkIndexOutsideRangeGivesNoPath)
{
    const KivsConfig c = configAt("/srv/data");
    EXPECT_EQ(chunkPath(c, "alpha", "tenant-1", kT, "F1", -1), "");
    // Six digits end at 999999, the last index accepted below; 1000000 would need a seventh.
    EXPECT_EQ(chunkPath(c, "alpha", "tenant-1", kT, "F1", 1000000), "");
    EXPECT_EQ(chunkRelPath("alpha", "tenant-1", kT, "F1", -1), "");
    EXPECT_TRUE(chunkPath(c, "alpha", "tenant-1", kT, "F1", 999999).endsWith("/chunk/999999"));
}

} // namespace
