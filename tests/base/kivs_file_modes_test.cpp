#include "base/kivs_file_modes.h"
#include "support/kivs_test_support.h"
#include "support/kivs_xfs_volume.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <sys/statvfs.h>

namespace {

// A writer killed before its commit leaves its temporary; the clean-up removes those of the one
// target and nothing else in the folder.
TEST(KivsFileModes, LeftoverTemporariesOfOneTargetAreRemovedAndNothingElse)
{
    kivstest::TempDir dir;
    const QString target = dir.file(QStringLiteral("final.rado.meta.json"));
    const QStringList names = {"final.rado.meta.json", ".final.rado.meta.json.part-1b2c", ".final.rado.meta.json.part-",
                               ".final.rado.part-77aa", "final.rado", ".other.part-9f"};
    for (const QString &name : names) {
        QFile f(dir.file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
    }
    kivsRemoveLeftoverTemporaries(target);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{".final.rado.meta.json.part-", ".final.rado.part-77aa", ".other.part-9f", "final.rado",
                           "final.rado.meta.json"}));
}

// The descriptors of this process open on files under `folder` (and, when `withFolder`, on the
// folder itself), by what /proc/self/fd links to (a removed file shows as "<path> (deleted)").
// Only what names the folder counts, so descriptors other threads open and close meanwhile play
// no part.
QStringList descriptorsUnder(const QString &folder, bool withFolder)
{
    // The links name the folder by its canonical path.
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    const QString prefix = canonical + QLatin1Char('/');
    QStringList held;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        const QString target = QFileInfo(fds.filePath(fd)).symLinkTarget();
        if (target.startsWith(prefix) || (withFolder && target == canonical))
            held.append(fd + QStringLiteral(" -> ") + target);
    }
    return held;
}

qint64 freeBytes(const QString &path)
{
    struct statvfs st {};
    return ::statvfs(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.f_bavail) * qint64(st.f_frsize) : -1;
}

// A durable commit whose sync fails still closes the temporary: once the writer is gone neither a
// descriptor nor the blocks of its removed temporary stay with the process.
TEST(KivsFileModes, ACommitWhoseSyncFailsLeavesNoDescriptorAndNoSpaceHeld)
{
    kivstest::TempDir dir;
    kivstest::LoopXfsVolume volume(dir.file(QStringLiteral("xfs")), true);
    if (!volume.unavailable().isEmpty())
        GTEST_SKIP() << volume.unavailable().toStdString();
    const QString target = volume.path() + QStringLiteral("/final");
    ASSERT_TRUE(volume.settle());
    ASSERT_EQ(descriptorsUnder(volume.path(), true), QStringList());
    const qint64 free = freeBytes(volume.path());
    const QByteArray block(1 << 20, 'd');
    {
        KivsAtomicFileWriter writer(target, KivsFileAccess::OwnerOnly);
        ASSERT_TRUE(writer.open()) << writer.error().toStdString();
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(writer.write(block.constData(), block.size()), block.size()) << writer.error().toStdString();
        ASSERT_LT(freeBytes(volume.path()), free - 8 * block.size());
        ASSERT_TRUE(volume.failWrites());
        EXPECT_FALSE(writer.commit());
        EXPECT_FALSE(writer.error().isEmpty());
        // Closed by the failed commit itself, not only by the writer's end (which also lets go of
        // the folder's).
        EXPECT_EQ(descriptorsUnder(volume.path(), false), QStringList());
    }
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(QDir(volume.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
    EXPECT_EQ(descriptorsUnder(volume.path(), true), QStringList());
    // The file system frees a removed file's blocks in the background, once no descriptor holds
    // it; on a busy machine that work waits its turn. The bound only ends a test whose blocks
    // stay held for good.
    EXPECT_TRUE(kivstest::waitUntil([&] { return freeBytes(volume.path()) >= free - block.size(); }, 120000, 50))
        << freeBytes(volume.path()) << " of " << free << " bytes free";
}

} // namespace
