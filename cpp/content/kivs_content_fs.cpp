#include "content/kivs_content_fs.h"

#include "base/kivs_fd.h"
#include "content/kivs_content_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivscontent {

namespace {

// Deeper trees are not walked: a tree this deep is not one the server wrote.
constexpr int kMaxDepth = 256;

QByteArray encoded(const QString &name) { return QFile::encodeName(name); }

// Opens the directory `name` (encoded) inside `parent` without following a link.
int openDirBelow(int parent, const QByteArray &name)
{
    return ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The names in the open directory `dirfd` ("." and ".." left out). False when it cannot be read;
// when reading stops part way, the names read so far with *complete false.
bool listNames(int dirfd, QList<QByteArray> *names, bool *complete)
{
    const int listFd = ::dup(dirfd);
    if (listFd < 0)
        return false;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    ::rewinddir(dir);
    errno = 0;
    while (struct dirent *e = ::readdir(dir)) {
        const char *n = e->d_name;
        if ((n[0] == '.' && n[1] == 0) || (n[0] == '.' && n[1] == '.' && n[2] == 0))
            continue;
        names->append(QByteArray(n));
    }
    *complete = errno == 0;
    ::closedir(dir);
    return true;
}

NodeKind kindOf(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return NodeKind::Symlink;
    if (S_ISDIR(st.st_mode))
        return NodeKind::Directory;
    if (S_ISREG(st.st_mode))
        return NodeKind::File;
    return NodeKind::Other;
}

NodeFacts factsOf(const struct stat &st)
{
    NodeFacts f;
    f.kind = kindOf(st);
    f.size = static_cast<qint64>(st.st_size);
    f.mtime = static_cast<qint64>(st.st_mtim.tv_sec);
    return f;
}

// Walks the open directory `dirfd`, reporting every entry with `prefix` before its name. A
// directory that cannot be read is passed over and makes the result false; a visitor that
// answers false stops the walk (*stopped).
bool walkFd(int dirfd, const QString &prefix, const WalkVisitor &visit, int depth, bool *stopped)
{
    if (depth > kMaxDepth)
        return false;
    QList<QByteArray> names;
    bool complete = false;
    if (!listNames(dirfd, &names, &complete))
        return false;
    for (const QByteArray &name : names) {
        struct stat st {};
        if (::fstatat(dirfd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) // an entry removed while walking is simply gone
                complete = false;
            continue;
        }
        const NodeFacts f = factsOf(st);
        const QString decoded = QFile::decodeName(name);
        const QString rel = prefix.isEmpty() ? decoded : prefix + QLatin1Char('/') + decoded;
        if (!visit(WalkEntry{rel, f.kind, f.size, f.mtime, static_cast<qint64>(st.st_blocks) * 512})) {
            *stopped = true;
            return false;
        }
        if (f.kind != NodeKind::Directory)
            continue;
        KivsFd child(openDirBelow(dirfd, name));
        if (child.get() < 0) {
            // Removed, or swapped for a link or a file, between listing and opening.
            if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR)
                complete = false;
            continue;
        }
        if (!walkFd(child.get(), rel, visit, depth + 1, stopped))
            complete = false;
        if (*stopped)
            return false;
    }
    return complete;
}

// Removes everything inside the open directory `dirfd`.
bool clearFd(int dirfd, int depth)
{
    if (depth > kMaxDepth)
        return false;
    QList<QByteArray> names;
    bool listed = false;
    if (!listNames(dirfd, &names, &listed) || !listed)
        return false;
    for (const QByteArray &name : names) {
        // A directory is opened without following a link; anything that is not one (a file, a
        // link, a directory swapped for a link meanwhile) is unlinked as an entry.
        const int child = openDirBelow(dirfd, name);
        if (child >= 0) {
            KivsFd guard(child);
            if (!clearFd(child, depth + 1))
                return false;
            if (::unlinkat(dirfd, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                return false;
            continue;
        }
        if (errno == ENOENT)
            continue;
        if (errno != ENOTDIR && errno != ELOOP)
            return false;
        if (::unlinkat(dirfd, name.constData(), 0) != 0 && errno != ENOENT)
            return false;
    }
    return true;
}

} // namespace

ManagedTree::ManagedTree(const QString &root, Folders folders)
    : m_root(normalizedManagedAbsolutePath(root))
    , m_folders(folders)
{
    if (!m_root.isEmpty()) {
        m_fd = ::open(encoded(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        m_openErrno = m_fd < 0 ? errno : 0;
    }
}

ManagedTree::~ManagedTree()
{
    forgetFolders();
    if (m_fd >= 0)
        ::close(m_fd);
}

void ManagedTree::forgetFolders() const
{
    for (const int fd : std::as_const(m_kept))
        ::close(fd);
    m_kept.clear();
}

std::optional<QStringList> ManagedTree::components(const QString &path) const
{
    const QString p = normalizedManagedAbsolutePath(path);
    if (m_root.isEmpty() || p.isEmpty() || p == m_root || !managedPathStartsWith(p, m_root))
        return std::nullopt;
    const int skip = m_root.endsWith(QLatin1Char('/')) ? m_root.size() : m_root.size() + 1;
    const QStringList parts = p.mid(skip).split(QLatin1Char('/'));
    for (const QString &c : parts) {
        if (c.isEmpty() || c == QLatin1String(".") || c == QLatin1String(".."))
            return std::nullopt;
    }
    return parts;
}

int ManagedTree::openParent(const QStringList &components, int *errnum, bool remember) const
{
    const int depth = static_cast<int>(components.size()) - 1; // folders on the way
    // The deepest folder on the way kept from an earlier call, if any: the walk down starts there.
    int start = 0;
    int from = m_fd;
    QString key;
    if (remember) {
        for (int i = depth; i > 0; --i) {
            key = QStringList(components.mid(0, i)).join(QLatin1Char('/'));
            const auto it = m_kept.constFind(key);
            if (it != m_kept.constEnd()) {
                start = i;
                from = *it;
                break;
            }
        }
        if (start == 0)
            key.clear();
    }
    KivsFd current(::dup(from));
    if (current.get() < 0) {
        *errnum = errno;
        return -1;
    }
    for (int i = start; i < depth; ++i) {
        KivsFd next(openDirBelow(current.get(), encoded(components.at(i))));
        if (next.get() < 0) {
            *errnum = errno;
            return -1;
        }
        current = std::move(next);
        if (remember) {
            key = key.isEmpty() ? components.at(i) : key + QLatin1Char('/') + components.at(i);
            if (m_kept.size() >= kKeptFolders)
                forgetFolders();
            const int kept = ::dup(current.get());
            if (kept >= 0)
                m_kept.insert(key, kept);
        }
    }
    return current.release();
}

int ManagedTree::openParentOf(const QString &path, QByteArray *name, ParentMiss *miss, bool remember) const
{
    const auto parts = components(path);
    if (!parts) {
        *miss = ParentMiss::OutsideRoot;
        return -1;
    }
    if (!isOpen()) {
        // Only a root that is not there holds nothing; one that could not be opened may hold
        // everything, and a removal below it has not happened.
        *miss = m_openErrno == ENOENT ? ParentMiss::RootClosed : ParentMiss::RootUnavailable;
        return -1;
    }
    int e = 0;
    const int parent = openParent(*parts, &e, remember);
    if (parent < 0) {
        *miss = e == ENOENT ? ParentMiss::Missing : ParentMiss::Blocked;
        return -1;
    }
    *name = encoded(parts->last());
    *miss = ParentMiss::None;
    return parent;
}

NodeFacts ManagedTree::stat(const QString &path) const
{
    QByteArray name;
    ParentMiss miss = ParentMiss::None;
    KivsFd parent(openParentOf(path, &name, &miss, m_folders == Folders::Remember));
    if (parent.get() < 0) {
        if (miss == ParentMiss::RootClosed || miss == ParentMiss::Missing)
            return NodeFacts{};
        return NodeFacts{NodeKind::Blocked, 0, 0};
    }
    struct stat st {};
    if (::fstatat(parent.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return NodeFacts{errno == ENOENT ? NodeKind::Missing : NodeKind::Blocked, 0, 0};
    return factsOf(st);
}

Removal ManagedTree::removeFile(const QString &path) const
{
    QByteArray name;
    ParentMiss miss = ParentMiss::None;
    KivsFd parent(openParentOf(path, &name, &miss));
    if (parent.get() < 0)
        return miss == ParentMiss::RootClosed || miss == ParentMiss::Missing ? Removal::Missing
               : miss == ParentMiss::RootUnavailable                         ? Removal::Failed
                                                                             : Removal::Refused;
    struct stat st {};
    if (::fstatat(parent.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Removal::Missing : Removal::Failed;
    if (S_ISLNK(st.st_mode))
        return Removal::Refused;
    if (S_ISDIR(st.st_mode))
        return Removal::Failed;
    // Unlinking never follows: should the entry be swapped for a link now, the link goes, not
    // its target; a directory swapped in makes the call fail.
    if (::unlinkat(parent.get(), name.constData(), 0) != 0)
        return errno == ENOENT ? Removal::Missing : Removal::Failed;
    return Removal::Removed;
}

Removal ManagedTree::removeTree(const QString &path) const
{
    QByteArray name;
    ParentMiss miss = ParentMiss::None;
    KivsFd parent(openParentOf(path, &name, &miss));
    if (parent.get() < 0)
        return miss == ParentMiss::RootClosed || miss == ParentMiss::Missing ? Removal::Missing
               : miss == ParentMiss::RootUnavailable                         ? Removal::Failed
                                                                             : Removal::Refused;
    KivsFd dir(openDirBelow(parent.get(), name));
    if (dir.get() < 0) {
        if (errno == ENOENT)
            return Removal::Missing;
        return errno == ELOOP ? Removal::Refused : Removal::Failed;
    }
    if (!clearFd(dir.get(), 0))
        return Removal::Failed;
    if (::unlinkat(parent.get(), name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return Removal::Failed;
    return Removal::Removed;
}

void ManagedTree::pruneEmptyParents(const QString &path) const
{
    const auto parts = components(path);
    if (!parts || !isOpen() || parts->size() < 2)
        return;
    // Descriptors of the root and of every directory down to the removed entry's parent.
    std::vector<KivsFd> chain;
    chain.emplace_back(::dup(m_fd));
    if (chain.back().get() < 0)
        return;
    for (int i = 0; i + 1 < parts->size(); ++i) {
        KivsFd next(openDirBelow(chain.back().get(), encoded(parts->at(i))));
        if (next.get() < 0)
            return; // a link or a missing level on the way: leave everything as it is
        chain.push_back(std::move(next));
    }
    // chain[k] is the directory named parts[k-1]; remove from the deepest upwards. rmdir
    // removes an empty directory only, so the emptiness test and the removal are one step.
    for (int k = static_cast<int>(chain.size()) - 1; k >= 1; --k) {
        if (::unlinkat(chain[k - 1].get(), encoded(parts->at(k - 1)).constData(), AT_REMOVEDIR) != 0)
            return;
    }
}

bool ManagedTree::walk(const QString &path, const WalkVisitor &visit) const
{
    if (!isOpen())
        return false;
    bool stopped = false;
    if (normalizedManagedAbsolutePath(path) == m_root)
        return walkFd(m_fd, QString(), visit, 0, &stopped);
    QByteArray name;
    ParentMiss miss = ParentMiss::None;
    KivsFd parent(openParentOf(path, &name, &miss, m_folders == Folders::Remember));
    if (parent.get() < 0)
        return false;
    KivsFd dir(openDirBelow(parent.get(), name));
    if (dir.get() < 0)
        return false;
    return walkFd(dir.get(), QString(), visit, 0, &stopped);
}

namespace {

// The folder holding an absolute, normalised path.
QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

} // namespace

RootContainment::RootContainment(const QString &root)
    : m_root(normalizedManagedAbsolutePath(root))
{
}

const QString &RootContainment::resolvedRoot() const
{
    if (!m_resolvedRoot)
        m_resolvedRoot = normalizedManagedPath(QFileInfo(m_root).canonicalFilePath());
    return *m_resolvedRoot;
}

QString RootContainment::resolved(const QString &path, bool keep) const
{
    if (path == m_root)
        return resolvedRoot();
    if (keep) {
        const auto it = m_folders.constFind(path);
        if (it != m_folders.constEnd())
            return *it;
    }
    QString out;
    const QString parent = resolved(parentOf(path), true);
    struct stat st {};
    // Nothing can be below a parent that is not there. Otherwise an entry that is no link
    // resolves to its parent's resolved form and its own name, as realpath() would find it; a
    // link is resolved whole (a dangling one is not there).
    if (!parent.isEmpty() && ::lstat(encoded(path).constData(), &st) == 0) {
        out = S_ISLNK(st.st_mode) ? normalizedManagedPath(QFileInfo(path).canonicalFilePath())
                                  : (parent.endsWith(QLatin1Char('/')) ? parent : parent + QLatin1Char('/'))
                + path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    }
    if (keep)
        m_folders.insert(path, out);
    return out;
}

bool RootContainment::contains(const QString &path) const
{
    const QString p = normalizedManagedAbsolutePath(path);
    const QString &r = m_root;
    if (p.isEmpty() || r.isEmpty() || p == r || !managedPathStartsWith(p, r))
        return false;
    const QString &root = resolvedRoot();
    if (root.isEmpty())
        return true; // no root on disk yet: nothing below it can lead elsewhere
    // The deepest part of the path that exists must stay inside the root once links are
    // resolved; what does not exist yet (a path about to be created) is judged lexically.
    QString probe = p;
    while (probe != r) {
        const QString canonical = resolved(probe, probe != p);
        if (!canonical.isEmpty()) {
            if (probe == p)
                return canonical != root && managedPathStartsWith(canonical, root);
            return canonical == root || managedPathStartsWith(canonical, root);
        }
        probe = parentOf(probe);
        if (!managedPathStartsWith(probe, r) && probe != r)
            return false;
    }
    return true;
}

QString RootContainment::relative(const QString &path) const
{
    const QString p = normalizedManagedAbsolutePath(path);
    if (!contains(p))
        return QString();
    return managedRelativePath(QDir(m_root).relativeFilePath(p));
}

NodeFacts statOutside(const QString &path)
{
    struct stat st {};
    if (::lstat(encoded(path).constData(), &st) != 0)
        return NodeFacts{errno == ENOENT || errno == ENOTDIR ? NodeKind::Missing : NodeKind::Blocked, 0, 0};
    return factsOf(st);
}

bool walkOutside(const QString &path, const WalkVisitor &visit)
{
    KivsFd dir(::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        return false;
    return walkOpenDirectory(dir.get(), visit);
}

bool walkOpenDirectory(int dirfd, const WalkVisitor &visit)
{
    bool stopped = false;
    return walkFd(dirfd, QString(), visit, 0, &stopped);
}

bool clearOpenDirectory(int dirfd)
{
    return clearFd(dirfd, 0);
}

} // namespace kivscontent
