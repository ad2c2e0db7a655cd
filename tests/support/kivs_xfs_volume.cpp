/*
 * Builds a throwaway XFS volume out of a sparse image file, using command-line tools and root
 * rights. The constructor goes step by step (root, optional tmpfs, tools, image, mkfs, mount) and
 * stops at the first failure, leaving its reason in m_unavailable. mount() sets m_mounted, which
 * the destructor and the power, write-failure and remount calls consult. Outside programs go
 * through run(), where an empty text means success. A typical test calls settle(), writes, calls
 * cutPower(), closes its files and then calls remount().
 */
#include "support/kivs_xfs_volume.h"

#include "support/kivs_small_volume.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>

namespace kivstest {

namespace {

// Runs a program to its end; empty text when it exited 0, else its output.
QString run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // False also when the program could not be started, so a missing tool ends here too. The
    // second wait lets the killed child be collected.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished(1000);
        return program + QStringLiteral(" did not finish");
    }
    if (p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        return QString();
    const QString out = QString::fromLocal8Bit(p.readAll()).trimmed();
    return out.isEmpty() ? program + QStringLiteral(" failed") : out;
}

QString findProgram(const QString &name)
{
    const QString onPath = QStandardPaths::findExecutable(name);
    // The system directories are tried because a PATH may leave them out.
    return onPath.isEmpty() ? QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin"}) : onPath;
}

} // namespace

LoopXfsVolume::LoopXfsVolume(const QString &folder, bool writesCanFail, qint64 bytes)
    : m_image(QDir(folder).filePath(writesCanFail ? QStringLiteral("backing/xfs.img") : QStringLiteral("xfs.img")))
    , m_mountPoint(QDir(folder).filePath(QStringLiteral("mnt")))
{
    // The effective user counts, as mounting needs root whatever the real uid is.
    if (::geteuid() != 0) {
        m_unavailable = QStringLiteral("loop mounting needs root (uid %1)").arg(::geteuid());
        return;
    }
    if (writesCanFail) {
        // mkfs.xfs writes about 65 MiB of the image (most of it the log).
        m_backing = std::make_unique<SmallVolume>(QDir(folder).filePath(QStringLiteral("backing")), 128LL << 20);
        if (!m_backing->mounted()) {
            m_unavailable = QStringLiteral("cannot mount a tmpfs for the image");
            return;
        }
    }
    const QString mkfs = findProgram(QStringLiteral("mkfs.xfs"));
    if (mkfs.isEmpty() || findProgram(QStringLiteral("xfs_io")).isEmpty()) {
        m_unavailable = QStringLiteral("xfsprogs (mkfs.xfs, xfs_io) not installed");
        return;
    }
    QDir().mkpath(folder);
    {
        // The inner block closes the file before mkfs.xfs opens it.
        QFile f(m_image);
        // Sparse; by default the smallest size mkfs.xfs takes.
        if (!f.open(QIODevice::WriteOnly) || !f.resize(bytes)) {
            m_unavailable = QStringLiteral("cannot create the image ") + m_image;
            return;
        }
    }
    if (const QString failed = run(mkfs, {"-q", "-m", "reflink=1", m_image}); !failed.isEmpty()) {
        m_unavailable = QStringLiteral("mkfs.xfs -m reflink=1 failed: ") + failed;
        return;
    }
    QDir().mkpath(m_mountPoint);
    mount();
}

LoopXfsVolume::~LoopXfsVolume()
{
    // The destructor body runs before m_backing is destroyed, so the tmpfs under the image is
    // still there during the umount.
    if (m_mounted)
        run(QStringLiteral("umount"), {m_mountPoint});
}

bool LoopXfsVolume::mount()
{
    const QString failed = run(QStringLiteral("mount"), {"-o", "loop", m_image, m_mountPoint});
    m_mounted = failed.isEmpty();
    // Success clears an earlier reason, which keeps unavailable() empty after a good remount.
    m_unavailable = m_mounted ? QString() : QStringLiteral("loop mount not permitted here: ") + failed;
    return m_mounted;
}

bool LoopXfsVolume::settle() const
{
    // syncfs() takes a descriptor of anything on the file system; the mount point itself will do.
    // It is closed again at once, as an open one would keep the volume busy for umount.
    const int fd = ::open(QFile::encodeName(m_mountPoint).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::syncfs(fd) == 0;
    ::close(fd);
    return synced;
}

bool LoopXfsVolume::cutPower() const
{
    // Without -f: the log still in memory is dropped, not written.
    return m_mounted && run(findProgram(QStringLiteral("xfs_io")), {"-x", "-c", "shutdown", m_mountPoint}).isEmpty();
}

bool LoopXfsVolume::failWrites() const
{
    // The 1 GiB asked for below is far more than the 128 MiB tmpfs holds, so the first fill() is
    // expected to fall short and its result is not looked at. The 64 KiB that follow are the real
    // check.
    if (!m_backing || !m_mounted)
        return false;
    // fill() stops where the tmpfs refuses; then even a little more is refused.
    m_backing->fill(QStringLiteral("filler"), 1LL << 30);
    return !m_backing->fill(QStringLiteral("more"), 1 << 16);
}

bool LoopXfsVolume::remount()
{
    // If umount fails, for example because a file is still open, m_mounted stays true and the
    // destructor tries again.
    if (m_mounted && !run(QStringLiteral("umount"), {m_mountPoint}).isEmpty())
        return false;
    m_mounted = false;
    return mount();
}

} // namespace kivstest
