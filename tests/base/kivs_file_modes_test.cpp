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

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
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
    const int descriptors = openDescriptors();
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
        EXPECT_EQ(openDescriptors(), descriptors);
    }
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(QDir(volume.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
    EXPECT_EQ(openDescriptors(), descriptors);
    // The file system may finish freeing a removed file's blocks in the background.
    EXPECT_TRUE(kivstest::waitUntil([&] { return freeBytes(volume.path()) >= free - block.size(); }, 10000))
        << freeBytes(volume.path()) << " of " << free << " bytes free";
}

} // namespace
