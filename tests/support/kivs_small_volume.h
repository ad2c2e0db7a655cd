// A small real file system for tests that need a volume to fill up.
#pragma once
#include <QString>

namespace kivstest {

// A tmpfs of the given size mounted inside a temporary directory when the process may mount
// (root, or a user namespace); otherwise a plain directory, and the tests then work on the
// host file system with lines placed relative to its free space.
class SmallVolume {
public:
    SmallVolume(const QString &mountPoint, qint64 bytes, qint64 inodes = 0);
    ~SmallVolume();
    SmallVolume(const SmallVolume &) = delete;
    SmallVolume &operator=(const SmallVolume &) = delete;

    bool mounted() const { return m_mounted; }
    const QString &path() const { return m_path; }
    // Writes a file of `bytes` real bytes (not sparse); false when the volume refuses.
    bool fill(const QString &name, qint64 bytes) const;
    bool unmount();

private:
    QString m_path;
    bool m_mounted = false;
};

// A directory made read-only for everyone, the superuser included: a read-only bind mount of
// the directory over itself when the process may mount, else its mode bits (which bind others).
// Writable again when it goes.
class ReadOnlyDirectory {
public:
    explicit ReadOnlyDirectory(const QString &path);
    ~ReadOnlyDirectory();
    ReadOnlyDirectory(const ReadOnlyDirectory &) = delete;
    ReadOnlyDirectory &operator=(const ReadOnlyDirectory &) = delete;

    // False when neither way took effect.
    bool active() const { return m_mounted || m_chmodded; }

private:
    QString m_path;
    bool m_mounted = false;
    bool m_chmodded = false;
};

} // namespace kivstest
