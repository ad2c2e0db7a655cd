// Programs the server starts get none of its descriptors beyond their standard streams, whatever
// another thread opened without close-on-exec at the moment of the start.
#include "base/kivs_child_process.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The descriptors a child sees, one "number target" line each, as the shell lists them.
QByteArray childDescriptors(bool withoutInherited)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (withoutInherited)
        kivsStartWithoutInheritedDescriptors(process);
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"),
                   QStringLiteral("for f in /proc/self/fd/*; do echo \"${f##*/} $(readlink \"$f\")\"; done")});
    EXPECT_TRUE(process.waitForFinished(10000));
    return process.readAll();
}

} // namespace

TEST(KivsChildProcess, AStartedProgramHoldsNoneOfTheServersDescriptors)
{
    // A socket and a file as another thread might hold them, without close-on-exec.
    int pair[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    const QByteArray socketLine = QByteArray::number(pair[0]) + " socket:";
    const QByteArray fileLine = QByteArray::number(file) + " /dev/null";

    const QByteArray plain = childDescriptors(false);
    ASSERT_TRUE(plain.contains(socketLine)) << "the fixture's socket must reach a plain child: " << plain.constData();

    const QByteArray guarded = childDescriptors(true);
    EXPECT_FALSE(guarded.contains(socketLine)) << guarded.constData();
    EXPECT_FALSE(guarded.contains(fileLine)) << guarded.constData();
    EXPECT_FALSE(guarded.contains(QByteArray::number(pair[1]) + " socket:")) << guarded.constData();

    ::close(pair[0]);
    ::close(pair[1]);
    ::close(file);
}
