// The figures of a download decision that the front proxy relies on: the bytes a Range request is
// charged, the lease duration and the announced file name.
#include "task/kivs_file_channel_auth.h"

#include <gtest/gtest.h>

namespace {

TEST(DownloadChargedBytes, RangesOfAThousandByteFile)
{
    // One usable range is charged by its length, cut at the end of the file: "100-5000" covers 100
    // to 999, so 900 bytes. A reversed, multiple, malformed or out-of-file range is charged as the
    // whole file, as is a suffix longer than the file.
    const struct {
        const char *range;
        qint64 charged;
    } cases[] = {
        {"", 1000},           {"bytes=-500", 500},    {"bytes=100-", 900},  {"bytes=100-5000", 900},
        {"bytes=0-0", 1},     {"BYTES=0-9", 10},      {"bytes=10-5", 1000}, {"bytes=0-1,5-6", 1000},
        {"items=0-9", 1000},  {"bytes=-5000", 1000},  {"bytes=1000-", 1000}, {"bytes=x-9", 1000},
        {"bytes= 5 - 9 ", 5}, {"bytes=-0", 1000},     {"bytes=999-", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kivsDownloadChargedBytes(1000, QString::fromLatin1(c.range)), c.charged) << c.range;
    // An empty file costs nothing, whatever range is asked for.
    EXPECT_EQ(kivsDownloadChargedBytes(0, QStringLiteral("bytes=0-9")), 0);
}

// Only a content range from a file's first byte to its last delivers the whole file.
TEST(DownloadContentRange, CoversTheWholeFileOnlyFromFirstToLastByte)
{
    const struct {
        const char *contentRange;
        bool whole;
    } cases[] = {
        {"bytes 0-999/1000", true},   {"BYTES 0-0/1", true},         {" bytes 0-999/1000 ", true},
        {"bytes 0-998/1000", false},  {"bytes 1-999/1000", false},   {"bytes 0-999/*", false},
        {"bytes */1000", false},      {"bytes 0-999/0", false},      {"", false},
        {"bytes 0-999/1000x", false}, {"items 0-999/1000", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kivsContentRangeCoversWholeFile(QString::fromLatin1(c.contentRange)), c.whole) << c.contentRange;
}

TEST(DownloadLeaseSeconds, HeadIsShortGetScalesWithSizeWithinBounds)
{
    // HEAD gets its short lease even for 6 GiB. For GET, 10 MiB lands on the lower bound, 6 GiB on
    // the upper, and 1 GiB in between.
    EXPECT_EQ(kivsDownloadLeaseSeconds(QStringLiteral("HEAD"), 6LL << 30), 300);
    EXPECT_EQ(kivsDownloadLeaseSeconds(QStringLiteral("GET"), 10LL << 20), 3600);
    EXPECT_EQ(kivsDownloadLeaseSeconds(QStringLiteral("GET"), 1LL << 30), 17284);
    EXPECT_EQ(kivsDownloadLeaseSeconds(QStringLiteral("GET"), 6LL << 30), 86400);
}

TEST(DownloadFilename, Rfc5987ValueWithoutCharset)
{
    // Characters outside the RFC 5987 set are encoded as UTF-8 bytes, parentheses included; the
    // punctuation in the third case belongs to the set and passes unchanged. A bare quote or
    // semicolon could end the header parameter early.
    EXPECT_EQ(kivsDownloadFilenameEncoded(QStringLiteral("报告 v1.pdf")), QByteArray("%E6%8A%A5%E5%91%8A%20v1.pdf"));
    EXPECT_EQ(kivsDownloadFilenameEncoded(QStringLiteral("a b(1).txt")), QByteArray("a%20b%281%29.txt"));
    EXPECT_EQ(kivsDownloadFilenameEncoded(QStringLiteral("A-z_0.~!#$&+^`|")), QByteArray("A-z_0.~!#$&+^`|"));
    EXPECT_EQ(kivsDownloadFilenameEncoded(QStringLiteral("x\"y;z")), QByteArray("x%22y%3Bz"));
}

} // namespace
