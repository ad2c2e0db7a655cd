#include "base/kivs_file_read.h"

#include "base/kivs_fd.h"
#include "base/kivs_file_modes.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QString kivsReadRegularFile(const QString &path, qint64 maxBytes, QByteArray *out)
{
    const KivsFd file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.isOpen())
        return QStringLiteral("cannot_open:") + kivsErrnoText(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return QStringLiteral("unreadable:") + kivsErrnoText(errno);
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("not_a_regular_file");
    if (qint64(st.st_size) > maxBytes)
        return QStringLiteral("too_large");

    // Room for what the file holds and one byte more, grown up to one byte past the bound: that
    // byte tells a file that grew after the check from one that fits.
    QByteArray bytes(qint64(st.st_size) + 1, Qt::Uninitialized);
    qint64 have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (have > maxBytes)
                break;
            bytes.resize(std::min(maxBytes + 1, 2 * have));
        }
        const ssize_t n = ::read(file.get(), bytes.data() + have, size_t(bytes.size() - have));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QStringLiteral("unreadable:") + kivsErrnoText(errno);
        if (n == 0)
            break;
        have += n;
    }
    if (have > maxBytes)
        return QStringLiteral("too_large");
    bytes.truncate(have);
    *out = bytes;
    return QString();
}
