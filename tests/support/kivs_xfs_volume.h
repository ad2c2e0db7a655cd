// A small XFS file system on a loop-mounted image, for tests of what must survive a power cut and
// of real reflinks.
#pragma once
#include <QString>

#include <memory>

namespace kivstest {

class SmallVolume;

// Made and mounted inside `folder` where the process may (root, xfsprogs, loop devices); else
// unavailable() says why, for the test to skip. A power cut is the file system's shutdown without
// its log flushed: what only the in-memory log held is lost, as when the machine loses power.
// With `writesCanFail` the image lies on a small tmpfs of its own, which failWrites() fills. The
// image is sparse: `bytes` is what the file system holds, not what it takes of the disk.
class LoopXfsVolume {
public:
    explicit LoopXfsVolume(const QString &folder, bool writesCanFail = false, qint64 bytes = qint64(320) << 20);
    ~LoopXfsVolume();
    LoopXfsVolume(const LoopXfsVolume &) = delete;
    LoopXfsVolume &operator=(const LoopXfsVolume &) = delete;

    // Empty when mounted.
    const QString &unavailable() const { return m_unavailable; }
    const QString &path() const { return m_mountPoint; }
    // Everything written so far reaches the device (syncfs), so that a later power cut tests only
    // what comes after.
    bool settle() const;
    // The power goes. The files still open on the volume must be closed before remount().
    bool cutPower() const;
    // Unmounted and mounted again: the log is recovered and the volume shows what survived.
    bool remount();
    // From now on the device refuses to write where the image was never written (its tmpfs is
    // full): new file data no longer reaches the disk and its sync fails, while the page cache
    // still serves what was written. Only with `writesCanFail`.
    bool failWrites() const;

private:
    bool mount();

    std::unique_ptr<SmallVolume> m_backing;
    QString m_image;
    QString m_mountPoint;
    QString m_unavailable;
    bool m_mounted = false;
};

} // namespace kivstest
