// File-system access of the content ledger that cannot be led out of a managed root.
//
// A managed root is opened once (a symbolic link in the configured root path itself is followed
// then, once). Everything below it is reached from that descriptor one path component at a time
// with O_NOFOLLOW, so a symbolic link on the way, including one swapped in between a check and an
// action, stops the walk instead of being followed. Removal uses unlinkat on the entry's own
// directory: a link is removed as an entry and never followed into. Paths given here are absolute
// and lexically below the root (normalizedManagedAbsolutePath); anything else is refused.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace kivscontent {

enum class NodeKind {
    Missing,   // nothing at the path
    File,      // a regular file
    Directory, // a directory
    Symlink,   // the entry itself is a symbolic link (dangling or not)
    Other,     // a socket, device or pipe
    Blocked,   // a component on the way is a symbolic link or not a directory, or cannot be opened
};

struct NodeFacts {
    NodeKind kind = NodeKind::Missing;
    qint64 size = 0;  // st_size of the entry itself
    qint64 mtime = 0; // modification time, Unix seconds
};

// One entry met by a tree walk: its path relative to the walked directory, with "/" separators.
struct WalkEntry {
    QString relativePath;
    NodeKind kind = NodeKind::Other;
    qint64 size = 0;
    qint64 mtime = 0;
    qint64 allocated = 0; // bytes the file system gave the entry (st_blocks x 512)
};
using WalkVisitor = std::function<bool(const WalkEntry &)>; // false stops the walk

enum class Removal {
    Removed,  // the entry (and, for a tree, everything below it) is gone
    Missing,  // nothing was there
    Refused,  // a symbolic link or the wrong kind of entry is at the path or on the way
    Failed,   // the system refused a removal
};

class ManagedTree {
public:
    // Whether stat() and walk() may reuse the descriptors of the folders they reached before.
    // Removals always open every folder on the way afresh.
    enum class Folders {
        Reopen,   // every call opens each folder from the root: the answer is the disk as it is now
        Remember, // the last folders reached are kept open, so the many entries of one folder cost
                  // one fstatat each; for one read-only pass over many paths (an inventory scan)
    };
    explicit ManagedTree(const QString &root, Folders folders = Folders::Reopen);
    ~ManagedTree();
    ManagedTree(const ManagedTree &) = delete;
    ManagedTree &operator=(const ManagedTree &) = delete;

    // The lexical root (normalised absolute form of the configured root).
    const QString &root() const { return m_root; }
    // Whether the root could be opened (it exists and is a directory).
    bool isOpen() const { return m_fd >= 0; }

    // Components of `path` below the root; nullopt when the path is not strictly below it.
    std::optional<QStringList> components(const QString &path) const;

    // Facts of the entry at `path` without following any link.
    NodeFacts stat(const QString &path) const;
    // Removes one non-directory entry that is not a link.
    Removal removeFile(const QString &path) const;
    // Removes the directory at `path` and everything below it; links inside are removed as entries.
    Removal removeTree(const QString &path) const;
    // Removes the now-empty directories above `path`, deepest first, up to but never including
    // the root; stops at the first directory that is not empty or cannot be reached.
    void pruneEmptyParents(const QString &path) const;
    // Walks the directory at `path` (the root itself when `path` equals the root), directories
    // before their contents. False when it cannot be opened as a directory without following a
    // link, when a directory below it could not be read (the walk goes on past it), or when the
    // visitor stopped the walk.
    bool walk(const QString &path, const WalkVisitor &visit) const;

private:
    // Why the directory holding a path's last entry could not be opened.
    enum class ParentMiss {
        None,
        OutsideRoot, // the path is not strictly below the root
        RootClosed,  // the root does not exist
        RootUnavailable, // the root exists but could not be opened (access, descriptors, I/O)
        Missing,     // a directory on the way does not exist
        Blocked,     // a link, a non-directory or an unreadable directory on the way
    };
    // Descriptor of the directory holding the last component, or -1 (errno in *errnum). With
    // `remember`, folders kept from earlier calls are started from and the ones opened are kept.
    int openParent(const QStringList &components, int *errnum, bool remember) const;
    // The link-safe first step of every operation on one entry: the descriptor of the directory
    // holding `path`'s last component (its encoded name in *name), or -1 with the reason in *miss.
    int openParentOf(const QString &path, QByteArray *name, ParentMiss *miss, bool remember = false) const;
    void forgetFolders() const;

    // At most this many folders are kept open; when full, all are let go. A pass reaches the
    // paths of one folder together, so a few suffice and none stays open long.
    static constexpr int kKeptFolders = 16;

    QString m_root;
    int m_fd = -1;
    int m_openErrno = 0; // why the root could not be opened
    Folders m_folders = Folders::Reopen;
    // Components below the root joined with "/", and the descriptor of that folder.
    mutable QHash<QString, int> m_kept;
};

// Whether paths lie strictly inside one managed root once symbolic links are resolved: the rule
// of KivsContentLedger::pathWithinRoot. The resolved form of every folder met is kept, so the
// paths of one folder cost one lstat each instead of resolving every component of every path
// again; make one per pass over many paths (an inventory scan), and a fresh one where the
// answer must reflect the disk as it is now. Read-only.
class RootContainment {
public:
    explicit RootContainment(const QString &root);

    // True when `path` lies strictly inside the root: lexically, and, for the part of the path
    // that exists on disk, also once symbolic links are resolved. A path about to be created is
    // judged by its deepest existing directory.
    bool contains(const QString &path) const;
    // The managed relative form of `path` under the root, or empty when it is not contained.
    QString relative(const QString &path) const;

private:
    // The resolved form of an entry below the root (the root's own for the root); empty when
    // nothing is there. Folders (`keep`) are remembered.
    QString resolved(const QString &path, bool keep) const;
    const QString &resolvedRoot() const;

    QString m_root; // lexical, normalised
    mutable std::optional<QString> m_resolvedRoot;
    mutable QHash<QString, QString> m_folders;
};

// Facts of an absolute path outside every managed root, read without following a link at the
// path itself. Read-only.
NodeFacts statOutside(const QString &path);
// Walks a directory outside every managed root without following links inside it. Read-only.
bool walkOutside(const QString &path, const WalkVisitor &visit);
// The same walk of the directory open at `dirfd`, from that descriptor: false when a directory
// below it could not be read or the visitor stopped the walk. Read-only.
bool walkOpenDirectory(int dirfd, const WalkVisitor &visit);
// Removes everything inside the directory open at `dirfd`, from that descriptor: a directory is
// opened without following a link, anything else (a link included) is unlinked as an entry.
// False when something could not be removed.
bool clearOpenDirectory(int dirfd);

} // namespace kivscontent
