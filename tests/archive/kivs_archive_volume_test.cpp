// The archive volume's routines: layout paths, the inside-root check, out-of-space recognition,
// the copy with its verification, temporaries left by a stopped copy, the lock retry and the
// savepoint guard.
#include "archive/kivs_archive.h"
#include "archive/kivs_archive_volume.h"
#include "base/kivs_file_modes.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace {

using kivsarchive::archiveLockRetrySleepMs;
using kivsarchive::runLockedDbWriteWithRetry;

TEST(ArchiveLayout, PathsFollowTheVolumeLayoutAndRefuseSegmentsThatLeaveTheirLevel)
{
    // The segments keep their argument order between a fixed "task/" and a fixed "final" leaf. The
    // capture path below has the same shape under "_capture/", so a file's capture and archive
    // paths differ only by that prefix.
    EXPECT_EQ(archiveRelPathFor("N1", "tenant-7", "01HZX3K4Q2M8V5T7R9B6C1D0EF", "F000012"),
              QStringLiteral("task/N1/tenant-7/01HZX3K4Q2M8V5T7R9B6C1D0EF/F000012/final"));
    EXPECT_EQ(captureRelPathFor("N1", "tenant-7", "T", "F1"), QStringLiteral("_capture/task/N1/tenant-7/T/F1/final"));
    // Two calls with the same arguments must give different names, or two recovery attempts for
    // one file would write over each other. Only the start and the ".final" ending can therefore
    // be compared with fixed text.
    const QString a = recoveryTmpRelPathFor("N1", "tenant-7", "T", "F1");
    const QString b = recoveryTmpRelPathFor("N1", "tenant-7", "T", "F1");
    EXPECT_TRUE(a.startsWith("_recovery/task/N1/tenant-7/T/F1/") && a.endsWith(".final")) << a.toStdString();
    EXPECT_NE(a, b);
    // An empty result is the refusal, so a caller has to test for it before joining the path to a
    // root. The bad value goes into the first segment here, with the other three valid.
    for (const char *bad : {"..", ".", "a/b", ""})
        EXPECT_TRUE(archiveRelPathFor(QString::fromUtf8(bad), "tenant-7", "T", "F1").isEmpty()) << bad;
}

TEST(ArchiveLayout, InsideRootCheckIsLexicalAndStrict)
{
    struct Case {
        const char *root;
        const char *path;
        bool inside;
    };
    // The check works on path text, so none of these paths need exist. The root itself is not
    // inside, and "/srv/archive2" shares only leading characters with the root, not a directory
    // level. "/srv/archive/task/../../etc/passwd" reduces to "/srv/etc/passwd", which is outside,
    // while "./task//x" reduces to "task/x" and stays inside. The "/" row covers a root that
    // already ends in its separator.
    const Case cases[] = {
        {"/srv/archive", "/srv/archive", false},
        {"/srv/archive/", "/srv/archive/task/x/final", true},
        {"/srv/archive", "/srv/archive2/task", false},
        {"", "/srv/archive/x", false},
        {"/srv/archive", "/srv/archive/task/../../etc/passwd", false},
        {"/srv/archive", "/srv/archive/./task//x", true},
        {"/", "/anything", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isCanonicalFileInsideRoot(c.root, c.path), c.inside) << c.root << " " << c.path;
}

TEST(ArchiveLayout, SpaceFailuresAreRecognisedInAnyCase)
{
    struct Case {
        const char *text;
        bool space;
    };
    // The recognised phrase may stand anywhere in the message, as in the first row, where an error
    // code precedes it. The permission row has a similar code but another cause, so the code alone
    // must not decide.
    const Case cases[] = {{"archive_copy_write_failed:No space left on device", true},
                          {"NO SPACE LEFT ON DEVICE", true},
                          {"errno ENOSPC", true},
                          {"Disk quota exceeded", true},
                          {"写入失败：磁盘空间不足", true},
                          {"archive_copy_open_failed:Permission denied", false},
                          {"", false}};
    for (const Case &c : cases)
        EXPECT_EQ(kivsIsStorageSpaceFailure(QString::fromUtf8(c.text)), c.space) << c.text;
}

TEST(ArchiveCopy, CopiesVerifiesAndReplacesOnlyWithACompleteCopy)
{
    kivstest::TempDir dir;
    const QString src = dir.file("src/final");
    const QString dst = dir.file("archive/task/n/t/T/F/final");
    // Three full 1 MiB buffers and a last one of 17 bytes, which gives the four progress calls
    // expected below and covers a partial final read.
    const QByteArray bytes = QByteArray(3 * 1048576 + 17, 'x');
    ASSERT_TRUE(kivstest::writeBytes(src, bytes));
    QString srcSha, dstSha, err;
    int calls = 0;
    // Nothing has made the destination's directories yet, so the copy has to create them itself.
    ASSERT_TRUE(copyAndVerifyArchiveSource(src, dst, kivstest::sha256Hex(bytes), &srcSha, &dstSha, &err, [&calls] { ++calls; }))
        << err.toStdString();
    EXPECT_EQ(srcSha, kivstest::sha256Hex(bytes));
    EXPECT_EQ(dstSha, srcSha);
    EXPECT_EQ(kivstest::readBytes(dst), bytes);
    EXPECT_EQ(calls, 4); // one report per buffer, so a long copy keeps reporting
    // Hidden entries are listed because the copy's temporary name begins with a dot; without that
    // flag a leftover would go unnoticed.
    EXPECT_EQ(QDir(QFileInfo(dst).absolutePath()).entryList(QDir::Files | QDir::Hidden), QStringList{"final"});

    // An upper-case expectation never matches; the earlier copy stays as it was.
    ASSERT_TRUE(kivstest::writeBytes(src, "other"));
    err.clear();
    EXPECT_FALSE(copyAndVerifyArchiveSource(src, dst, kivstest::sha256Hex("other").toUpper(), &srcSha, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("archive_source_hash_mismatch"));
    EXPECT_EQ(kivstest::readBytes(dst), bytes);

    // An empty source gives the empty input's hash and an empty copy.
    ASSERT_TRUE(kivstest::writeBytes(src, QByteArray()));
    ASSERT_TRUE(copyAndVerifyArchiveSource(src, dst, QString(), &srcSha, nullptr, &err)) << err.toStdString();
    EXPECT_EQ(srcSha, kivstest::sha256Hex(QByteArray()));
    EXPECT_EQ(QFileInfo(dst).size(), 0);

    // A missing source and a destination that cannot be made fail with their codes.
    EXPECT_FALSE(copyAndVerifyArchiveSource(dir.file("none"), dst, QString(), &srcSha, nullptr, &err));
    EXPECT_TRUE(err.startsWith("archive_source_open_failed:")) << err.toStdString();
    // A regular file stands where a directory is needed, so creating "blocker/sub" fails whatever
    // the user's permissions are. The source still exists, which leaves the destination as the
    // only cause.
    ASSERT_TRUE(kivstest::writeBytes(dir.file("blocker"), "x"));
    EXPECT_FALSE(copyAndVerifyArchiveSource(src, dir.file("blocker/sub/final"), QString(), &srcSha, nullptr, &err));
    EXPECT_TRUE(err.startsWith("archive_dir_create_failed:")) << err.toStdString();
}

TEST(ArchiveCopy, TemporariesOfAStoppedAttemptAreRemovedAndNothingElse)
{
    kivstest::TempDir dir;
    const QString dst = dir.file("task/n/t/T/F/final");
    const QString recovery = dir.file("_recovery/task/n/t/T/F");
    ASSERT_TRUE(kivstest::writeBytes(dst, "kept"));
    ASSERT_TRUE(kivstest::writeBytes(QFileInfo(dst).absolutePath() + "/.final.archive-part-1234", "half"));
    ASSERT_TRUE(kivstest::writeBytes(QFileInfo(dst).absolutePath() + "/notes.txt", "kept"));
    ASSERT_TRUE(kivstest::writeBytes(recovery + "/0b7c.final", "half"));
    // Killed while decrypting: the plain bytes are still under the decryption's temporary name.
    ASSERT_TRUE(kivstest::writeBytes(recovery + "/5e1d.final.tmp", "plain"));
    // The three are the dot-named part file beside the destination, "0b7c.final" and
    // "5e1d.final.tmp". The finished copy and "notes.txt" share a directory with the part file, so
    // removal there has to go by name.
    EXPECT_EQ(removeStaleArchiveTemporaries(dst, recovery), 3);
    EXPECT_TRUE(QFileInfo::exists(dst));
    EXPECT_TRUE(QFileInfo::exists(QFileInfo(dst).absolutePath() + "/notes.txt"));
    EXPECT_TRUE(QDir(recovery).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

TEST(ArchiveDbWrites, LockRetryRepeatsOnlyLockErrors)
{
    struct Case {
        const char *name;
        QStringList errors; // one per failing attempt, then success unless "keep" is set
        bool keepFailing;
        int expectedCalls;
        bool ok;
        const char *expectedErr;
    };
    const Case cases[] = {
        {"locked once, in capitals", {"DATABASE IS LOCKED"}, false, 2, true, ""},
        {"constraint error passes at once", {"UNIQUE constraint failed"}, false, 1, false, "UNIQUE constraint failed"},
        {"empty error takes the label", {""}, false, 1, false, "label_failed"},
        {"busy then table locked then ok", {"database is busy", "database table is locked"}, false, 3, true, ""},
    };
    for (const Case &c : cases) {
        int calls = 0;
        // A marker value shows whether the caller's string was written. It must survive a success
        // that came after failed attempts.
        QString err = QStringLiteral("untouched");
        const bool ok = runLockedDbWriteWithRetry(
            QStringLiteral("label_failed"),
            [&](QString *e) {
                ++calls;
                // The count is raised first, so attempt n reports entry n - 1 and the first
                // attempt past the list succeeds. With two entries, calls 1 and 2 fail and call 3
                // returns true.
                if (calls <= c.errors.size()) {
                    *e = c.errors.at(calls - 1);
                    return false;
                }
                return true;
            },
            &err);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(calls, c.expectedCalls) << c.name;
        EXPECT_EQ(err, ok ? QStringLiteral("untouched") : QString::fromUtf8(c.expectedErr)) << c.name;
    }
    // The sleeps: 100, 150, ... 1000 ms, then 1000 ms; 120 attempts sleep 111,450 ms in all.
    qint64 total = 0;
    // Attempts count from 1. The first 19 sleeps rise by 50 ms from 100 to 1000 and add up to
    // 10,450 ms; the other 101 at 1000 ms add 101,000 ms.
    for (int attempt = 1; attempt <= 120; ++attempt)
        total += archiveLockRetrySleepMs(attempt);
    EXPECT_EQ(archiveLockRetrySleepMs(1), 100);
    EXPECT_EQ(archiveLockRetrySleepMs(19), 1000);
    EXPECT_EQ(total, 111450);
}

} // namespace
