#include "base/kivs_background_flush.h"
#include "support/kivs_test_support.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A sync that fails behind the writer may take the error report its own final sync would have
// had: the failure must come back through finish(), or a lost write would pass as durable. A pipe
// cannot be synced (EINVAL), which stands in for a device that fails.
TEST(KivsBackgroundFlush, AFailedBackgroundSyncIsHandedToTheWriter)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        KivsBackgroundFlush flush(fds[1], 1, 1);
        flush.written(1);
        EXPECT_EQ(flush.finish(), EINVAL);
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// A file written in many steps, with syncs under way behind it, holds every byte in order, and a
// file that can be synced reports no failure; finish() may be called again (the destructor does).
TEST(KivsBackgroundFlush, AFileWrittenWhileItIsSyncedHoldsEveryByte)
{
    kivstest::TempDir dir;
    const QString path = dir.file(QStringLiteral("grown"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    QByteArray expected;
    {
        KivsBackgroundFlush flush(fd, 4096, 3 * 4096);
        qint64 size = 0;
        for (int i = 0; i < 64; ++i) {
            const QByteArray block(1000 + i * 37, char('a' + i % 26));
            ASSERT_EQ(::write(fd, block.constData(), size_t(block.size())), block.size());
            expected += block;
            size += block.size();
            flush.written(size);
        }
        EXPECT_EQ(flush.finish(), 0);
        EXPECT_EQ(flush.finish(), 0);
    }
    ::close(fd);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), expected);
}

} // namespace
