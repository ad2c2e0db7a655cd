// The download-access registry: generations that revocations raise, and the open streams a
// revocation cuts. The registry is process-wide, so each test uses its own tenant ids.
#include "content/kivs_content_download_access.h"

#include <gtest/gtest.h>

namespace {

using Registry = KivsDownloadAccessRegistry;

TEST(DownloadAccess, ARevocationRaisesTheGenerationOfItsKeyOnly)
{
    EXPECT_EQ(Registry::downloadAccessGeneration(101, "F1"), 0u);
    const quint64 resolvedBefore = Registry::downloadAccessGeneration(101, "F1");
    Registry::revokeDownloadAccess(101, "F1");
    EXPECT_FALSE(Registry::downloadAccessGenerationMatches(101, "F1", resolvedBefore));
    EXPECT_TRUE(Registry::downloadAccessGenerationMatches(101, "F1", 1));
    Registry::revokeDownloadAccess(101, "F1");
    EXPECT_EQ(Registry::downloadAccessGeneration(101, "F1"), 2u);
    // Kinds, tenants and ids are separate keys.
    EXPECT_EQ(Registry::downloadEntryGeneration(101, "F1"), 0u);
    EXPECT_EQ(Registry::downloadAccessGeneration(102, "F1"), 0u);
    Registry::revokeDownloadEntry(101, "share:P1");
    EXPECT_TRUE(Registry::downloadEntryGenerationMatches(101, "share:P1", 1));
}

TEST(DownloadAccess, ARevocationCutsTheStreamsOfEitherKeyOnce)
{
    int cutA = 0;
    int cutB = 0;
    Registry::registerDownloadStream(201, "F1", "E1", "sA", [&] { ++cutA; });
    Registry::registerDownloadStream(201, "F1", QString(), "sB", [&] { ++cutB; });
    Registry::revokeDownloadEntry(201, "E1");
    EXPECT_EQ(cutA, 1);
    EXPECT_EQ(cutB, 0);
    // sA is still stored under the file key until it unregisters.
    Registry::revokeDownloadAccess(201, "F1");
    EXPECT_EQ(cutA, 2);
    EXPECT_EQ(cutB, 1);
    // After a revocation the key holds no streams: a second one cuts nothing.
    Registry::revokeDownloadAccess(201, "F1");
    EXPECT_EQ(cutA, 2);
    EXPECT_EQ(cutB, 1);
}

TEST(DownloadAccess, RegistrationRulesAndUnregistration)
{
    int first = 0;
    int second = 0;
    int other = 0;
    Registry::registerDownloadStream(301, "F1", {}, "s", [&] { ++first; });
    Registry::registerDownloadStream(301, "F1", {}, "s", [&] { ++second; }); // the later callback wins
    Registry::registerDownloadStream(301, "F1", {}, "t", [&] { ++other; });
    Registry::unregisterDownloadStream(301, "F1", {}, "never-registered");
    Registry::unregisterDownloadStream(301, "F1", {}, "t");
    // Ignored: tenant 0, an empty stream id, an empty callback.
    Registry::registerDownloadStream(0, "F1", {}, "x", [&] { ++other; });
    Registry::registerDownloadStream(301, "F1", {}, "", [&] { ++other; });
    Registry::registerDownloadStream(301, "F1", {}, "y", {});
    Registry::revokeDownloadAccess(301, "F1");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(other, 0);
}

TEST(DownloadAccess, ACallbackMayCallBackIntoTheRegistry)
{
    int calls = 0;
    bool sawNewGeneration = false;
    Registry::registerDownloadStream(401, "F1", "E1", "s", [&] {
        ++calls;
        Registry::unregisterDownloadStream(401, "F1", "E1", "s");
        sawNewGeneration = Registry::downloadAccessGeneration(401, "F1") == 1;
    });
    Registry::revokeDownloadAccess(401, "F1");
    EXPECT_TRUE(sawNewGeneration);
    Registry::revokeDownloadEntry(401, "E1"); // the stream unregistered itself from both keys
    EXPECT_EQ(calls, 1);
}

} // namespace
