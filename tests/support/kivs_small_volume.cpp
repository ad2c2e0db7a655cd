/*
 * Gives tests a tmpfs of limited size to fill and a directory that refuses writes. Each
 * constructor tries its change and records in flags whether it took effect, and the destructor
 * undoes what the flags name. A refused mount raises no error, so callers ask mounted() or
 * active().
 */
#include "support/kivs_small_volume.h"

#include <QDir>
#include <QFile>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace kivstest {

SmallVolume::SmallVolume(const QString &mountPoint, qint64 bytes, qint64 inodes)
    : m_path(QDir::cleanPath(mountPoint))
{
    QDir().mkpath(m_path);
    QString options = QStringLiteral("size=%1,mode=0755").arg(bytes);
    if (inodes > 0)
        options += QStringLiteral(",nr_inodes=%1").arg(inodes);
    m_mounted = ::mount("tmpfs", QFile::encodeName(m_path).constData(), "tmpfs", 0,
                        options.toLatin1().constData()) == 0;
}

SmallVolume::~SmallVolume()
{
    unmount();
}

bool SmallVolume::unmount()
{
    if (!m_mounted)
        return false;
    // MNT_DETACH lets the unmount succeed while files are still open. After a failure the flag
    // stays set, so the destructor tries again.
    m_mounted = ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH) != 0;
    return !m_mounted;
}

bool SmallVolume::fill(const QString &name, qint64 bytes) const
{
    QFile f(QDir(m_path).filePath(name));
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // Written in 64 KiB pieces: 100000 bytes become 65536 and then 34464.
    const QByteArray block(1 << 16, 'x');
    qint64 left = bytes;
    while (left > 0) {
        const qint64 n = std::min<qint64>(left, block.size());
        if (f.write(block.constData(), n) != n)
            return false;
        left -= n;
    }
    // QFile buffers writes, so a full volume may show only here.
    return f.flush();
}

ReadOnlyDirectory::ReadOnlyDirectory(const QString &path)
    : m_path(QDir::cleanPath(path))
{
    const QByteArray p = QFile::encodeName(m_path);
    // Mode bits do not stop root, hence the mount.
    if (::geteuid() == 0) {
        m_mounted = ::mount(p.constData(), p.constData(), nullptr, MS_BIND, nullptr) == 0;
        // Linux ignores MS_RDONLY when a bind mount is first made, so a remount has to set it.
        if (m_mounted && ::mount(nullptr, p.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::umount2(p.constData(), MNT_DETACH);
            m_mounted = false;
        }
        return;
    }
    m_chmodded = ::chmod(p.constData(), 0500) == 0;
}

ReadOnlyDirectory::~ReadOnlyDirectory()
{
    const QByteArray p = QFile::encodeName(m_path);
    if (m_mounted)
        ::umount2(p.constData(), MNT_DETACH);
    if (m_chmodded)
        ::chmod(p.constData(), 0700);
}

} // namespace kivstest
