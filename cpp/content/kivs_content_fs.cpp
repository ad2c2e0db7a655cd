#include "content/kivs_content_fs.h"
#include "content/kivs_content_paths.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivscontent {

namespace {

// Deeper trees are not walked: a tree this deep is not one the server wrote.
constexpr int kMaxDepth = 256;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = o.m_fd;
            o.m_fd = -1;
        }
        return *this;
    }
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

QByteArray encoded(const QString &name) { return QFile::encodeName(name); }

int openDirBelow(int parent, const QString &name)
{
    return ::openat(parent, encoded(name).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
    const int listFd = ::dup(dirfd);
    if (listFd < 0)
        return false;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    ::rewinddir(dir);
    QStringList names;
    errno = 0;
    while (struct dirent *e = ::readdir(dir)) {
        const char *n = e->d_name;
        if ((n[0] == '.' && n[1] == 0) || (n[0] == '.' && n[1] == '.' && n[2] == 0))
            continue;
        names << QFile::decodeName(n);
    }
    bool complete = errno == 0;
    ::closedir(dir);
    for (const QString &name : names) {
        struct stat st {};
        if (::fstatat(dirfd, encoded(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) // an entry removed while walking is simply gone
                complete = false;
            continue;
        }
        const NodeFacts f = factsOf(st);
        const QString rel = prefix.isEmpty() ? name : prefix + QLatin1Char('/') + name;
        if (!visit(WalkEntry{rel, f.kind, f.size, f.mtime})) {
            *stopped = true;
            return false;
        }
        if (f.kind != NodeKind::Directory)
            continue;
        Fd child(openDirBelow(dirfd, name));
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
    const int listFd = ::dup(dirfd);
    if (listFd < 0)
        return false;
    DIR *dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return false;
    }
    ::rewinddir(dir);
    QList<QByteArray> names;
    errno = 0;
    while (struct dirent *e = ::readdir(dir)) {
        const char *n = e->d_name;
        if ((n[0] == '.' && n[1] == 0) || (n[0] == '.' && n[1] == '.' && n[2] == 0))
            continue;
        names << QByteArray(n);
    }
    const bool listed = errno == 0;
    ::closedir(dir);
    if (!listed)
        return false;
    for (const QByteArray &name : names) {
        // A directory is opened without following a link; anything that is not one (a file, a
        // link, a directory swapped for a link meanwhile) is unlinked as an entry.
        const int child = ::openat(dirfd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            Fd guard(child);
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

ManagedTree::ManagedTree(const QString &root)
    : m_root(normalizedManagedAbsolutePath(root))
{
    if (!m_root.isEmpty())
        m_fd = ::open(encoded(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ManagedTree::~ManagedTree()
{
    if (m_fd >= 0)
        ::close(m_fd);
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

int ManagedTree::openParent(const QStringList &components, int *errnum) const
{
    Fd current(::dup(m_fd));
    if (current.get() < 0) {
        *errnum = errno;
        return -1;
    }
    for (int i = 0; i + 1 < components.size(); ++i) {
        Fd next(openDirBelow(current.get(), components.at(i)));
        if (next.get() < 0) {
            *errnum = errno;
            return -1;
        }
        current = std::move(next);
    }
    return current.release();
}

NodeFacts ManagedTree::stat(const QString &path) const
{
    const auto parts = components(path);
    if (!parts)
        return NodeFacts{NodeKind::Blocked, 0, 0};
    if (!isOpen())
        return NodeFacts{};
    int e = 0;
    Fd parent(openParent(*parts, &e));
    if (parent.get() < 0)
        return NodeFacts{e == ENOENT ? NodeKind::Missing : NodeKind::Blocked, 0, 0};
    struct stat st {};
    if (::fstatat(parent.get(), encoded(parts->last()).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return NodeFacts{errno == ENOENT ? NodeKind::Missing : NodeKind::Blocked, 0, 0};
    return factsOf(st);
}

Removal ManagedTree::removeFile(const QString &path) const
{
    const auto parts = components(path);
    if (!parts)
        return Removal::Refused;
    if (!isOpen())
        return Removal::Missing;
    int e = 0;
    Fd parent(openParent(*parts, &e));
    if (parent.get() < 0)
        return e == ENOENT ? Removal::Missing : Removal::Refused;
    const QByteArray name = encoded(parts->last());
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
    const auto parts = components(path);
    if (!parts)
        return Removal::Refused;
    if (!isOpen())
        return Removal::Missing;
    int e = 0;
    Fd parent(openParent(*parts, &e));
    if (parent.get() < 0)
        return e == ENOENT ? Removal::Missing : Removal::Refused;
    const QByteArray name = encoded(parts->last());
    Fd dir(::openat(parent.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
    std::vector<Fd> chain;
    chain.emplace_back(::dup(m_fd));
    if (chain.back().get() < 0)
        return;
    for (int i = 0; i + 1 < parts->size(); ++i) {
        Fd next(openDirBelow(chain.back().get(), parts->at(i)));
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
    const auto parts = components(path);
    if (!parts)
        return false;
    int e = 0;
    Fd parent(openParent(*parts, &e));
    if (parent.get() < 0)
        return false;
    Fd dir(openDirBelow(parent.get(), parts->last()));
    if (dir.get() < 0)
        return false;
    return walkFd(dir.get(), QString(), visit, 0, &stopped);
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
    Fd dir(::open(encoded(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        return false;
    bool stopped = false;
    return walkFd(dir.get(), QString(), visit, 0, &stopped);
}

} // namespace kivscontent
