#include "base/log.h"

#include "base/kivs_file_modes.h"
#include "base/kivs_file_read.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QMutexLocker>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace j5log {
namespace {

struct State {
    QString baseDir;
    QString baseName;
    QDateTime baseTime;
    QFile outFile;
    QString livePath; // the path outFile was opened by (a file opened by descriptor keeps no name)
    QTextStream outStrm;
    QMutex outMutex;
    bool eseqEnable = true;
    qint64 maxSize = 0;
    quint64 rollSequence = 0;
};

State &state()
{
    static State s;
    return s;
}

QByteArray format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    QByteArray out;
    if (n > 0) {
        out.resize(n + 1);
        std::vsnprintf(out.data(), size_t(n) + 1, fmt, ap);
        out.resize(n);
    }
    va_end(ap);
    return out;
}

const char *colourPrefix(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "\x1b[32;1m";
    case QtWarningMsg:
        return "\x1b[33;1m";
    case QtCriticalMsg:
        return "\x1b[31;1m";
    case QtFatalMsg:
        return "\x1b[35;1m";
    case QtInfoMsg:
        return "\x1b[36;1m";
    }
    return "";
}
const char *const kColourSuffix = "\x1b[0m";

// "int main(int, char**)" -> "main"; a signature's first blank-separated part holding "(" wins,
// then the text before "(" cut to 30 characters.
QString functionName(const char *signature)
{
    QString text = signature ? QString::fromLatin1(signature) : QString();
    if (!text.isEmpty()) {
        const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (const QString &p : parts) {
            if (p.contains(QLatin1Char('('))) {
                text = p;
                break;
            }
        }
    }
    const int paren = text.indexOf(QLatin1Char('('));
    if (paren >= 0)
        text = text.left(paren);
    if (text.size() > 30)
        text = text.left(30);
    return text;
}

QString liveFilePath(const State &s)
{
    // Set (even to empty text, meaning the working directory) wins over the default beside
    // the executable.
    if (qEnvironmentVariableIsSet("J5KIV_LOG_DIR")) {
        const QString dir = qEnvironmentVariable("J5KIV_LOG_DIR");
        const QString file = QStringLiteral("%1.log").arg(s.baseName);
        return dir.isEmpty() ? file : dir + QLatin1Char('/') + file;
    }
    return QStringLiteral("%1/../log/%2.log").arg(s.baseDir, s.baseName);
}

struct Lines {
    QByteArray file;
    QByteArray console;
};

// The file line and the coloured console line of one message, stamped now.
Lines formatLines(const State &s, QtMsgType type, const QString &func, int line, const QString &msg)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray stamp = now.toString(QStringLiteral("yyyyMMdd HH:mm:ss.zzz")).toLocal8Bit();
    const long long secs = s.baseTime.isValid() ? s.baseTime.secsTo(now) : 0;
    const char *prefix = s.eseqEnable ? colourPrefix(type) : "";
    const char *suffix = s.eseqEnable ? kColourSuffix : "";
    // A message can carry outside text (a user name, a path, a header): control characters in it
    // must not end the line early, forge another line or drive the terminal.
    const QByteArray text = escapeControlCharacters(msg).toLocal8Bit();
    const QByteArray funcText = func.toLocal8Bit();
    return {format("%s %10lld %s\n", stamp.constData(), secs, text.constData()),
            format("%s%s %10lld %-9p %-20s %-5d %s\n%s", prefix, stamp.constData(), secs,
                   static_cast<void *>(QThread::currentThreadId()), funcText.constData(), line, text.constData(),
                   suffix)};
}

void writeToStderr(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

// Why what `st` describes is no file the log may be written to, or empty text when it is one: a
// regular file of this account's own with one link. A link or a second name would carry the
// server's lines into a file that is not its log (another account's, a key), a named pipe would
// hold the writer until someone read it, and another account's file is that account's to read.
QString unfitForTheLog(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("a symbolic link");
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("a named pipe");
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("a folder");
    if (S_ISSOCK(st.st_mode))
        return QStringLiteral("a socket");
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("a device");
    const uid_t self = ::geteuid();
    if (st.st_uid != self)
        return QStringLiteral("a file of uid %1, not of this node's account (uid %2)").arg(st.st_uid).arg(self);
    if (st.st_nlink > 1)
        return QStringLiteral("a file with %1 links").arg(st.st_nlink);
    return QString();
}

// A new live file, made exclusively (nothing planted at the name is written through) and
// readable by the owner only whatever the umask: log lines can name users and addresses.
int createLogFile(const QByteArray &name)
{
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                          0600);
    if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Opens the live file at `name` for appending, or makes it when nothing is there. What stands at
// the name and is unfit for the log is never opened for writing: it is described in `unfit` and
// -1 returned. The open neither follows a link nor waits for a reader of a named pipe put there
// after the look, and the file is judged again on the descriptor it was opened as.
int openOwnLogFile(const QByteArray &name, QString *unfit)
{
    struct stat st {};
    if (::lstat(name.constData(), &st) == 0 && !(*unfit = unfitForTheLog(st)).isEmpty())
        return -1;
    int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = createLogFile(name);
    if (fd < 0) {
        const int e = errno;
        if (::lstat(name.constData(), &st) == 0)
            *unfit = unfitForTheLog(st);
        errno = e;
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !(*unfit = unfitForTheLog(st)).isEmpty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Moves what stands at `path` to a fresh name beside it ("<name>.moved-<UTC time>-<n>", which
// the rotated files' pattern does not match, so no pruning takes it), never over anything. The
// new name, or empty text with errno set.
QString moveAside(const QString &path)
{
    const QByteArray from = QFile::encodeName(path);
    for (int n = 1; n <= 100; ++n) {
        const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
        const QString aside = QStringLiteral("%1.moved-%2-%3").arg(path, stamp).arg(n);
        const QByteArray to = QFile::encodeName(aside);
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return aside;
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the no-replace rename: the folder is the owner's, so a name
            // seen free stays free.
            struct stat st {};
            if (::lstat(to.constData(), &st) != 0 && ::rename(from.constData(), to.constData()) == 0)
                return aside;
        }
        if (errno != EEXIST && errno != EINVAL && errno != ENOSYS)
            return QString();
    }
    errno = EEXIST;
    return QString();
}

// Opens the live file at `path` for appending and attaches the stream to it. Whatever unfit for
// the log stands at the name (unfitForTheLog) is moved aside and a new log made in its place, and
// the new log's first line, also on standard error whatever the echo setting, says where it went.
// False when no live file could be had.
bool openLive(State &s, const QString &path)
{
    s.livePath = path;
    const QByteArray name = QFile::encodeName(path);
    QStringList notices;
    int fd = -1;
    // Another process of the node (a maintenance mode) may move the same thing and make the new
    // log first; the name is looked at again then.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        QString unfit;
        fd = openOwnLogFile(name, &unfit);
        if (fd >= 0 || unfit.isEmpty())
            break;
        const QString moved = moveAside(path);
        if (moved.isEmpty()) {
            if (errno == ENOENT)
                continue;
            const QString why = kivsErrnoText(errno);
            writeToStderr(formatLines(s, QtCriticalMsg, QStringLiteral("openLive"), __LINE__,
                                      QStringLiteral("log file %1 is %2, which the server never writes to, and "
                                                     "cannot be moved aside: %3; move it out of the way")
                                          .arg(path, unfit, why))
                              .console);
            break;
        }
        const Lines notice = formatLines(
            s, QtWarningMsg, QStringLiteral("openLive"), __LINE__,
            QStringLiteral("log file %1 was %2, which the server never writes to; it was moved to %3, untouched, "
                           "and a new log made in its place")
                .arg(path, unfit, moved));
        writeToStderr(notice.console);
        notices << QString::fromLocal8Bit(notice.file);
        fd = createLogFile(name);
    }
    const bool opened =
        fd >= 0 && s.outFile.open(fd, QIODevice::WriteOnly | QIODevice::Append, QFileDevice::AutoCloseHandle);
    if (fd >= 0 && !opened)
        ::close(fd);
    s.outStrm.setDevice(&s.outFile);
    if (opened) {
        for (const QString &line : std::as_const(notices))
            s.outStrm << line;
    }
    return opened;
}

void openLiveFile(State &s)
{
    const QString path = liveFilePath(s);
    const QFileInfo info(path);
    const QDir dir = info.dir();
    // The folder is the owner's alone: no other account may remove a log or put a link in it.
    if (!dir.exists() && !kivsMakeFolders(dir.path(), KivsFileAccess::OwnerOnly)) {
        const QByteArray d = dir.absolutePath().toLocal8Bit();
        std::fprintf(stderr, "FailCreateLogDir %s\n", d.constData());
    }
    if (openLive(s, path)) {
        pruneRotatedLogs(info);
    } else {
        const QByteArray p = path.toLocal8Bit();
        std::fprintf(stderr, "\n%sFailOpen %s\n%s", colourPrefix(QtCriticalMsg), p.constData(), kColourSuffix);
    }
}

} // namespace

bool chkEscapeSeq()
{
    return true;
}

QString escapeControlCharacters(const QString &text)
{
    const auto isControl = [](char16_t c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f); };
    if (std::none_of(text.cbegin(), text.cend(), [&](QChar c) { return isControl(c.unicode()); }))
        return text;
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (!isControl(c)) {
            out += ch;
            continue;
        }
        switch (c) {
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        default:
            out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
        }
    }
    return out;
}

void init(const QString &name, qint64 maxSize)
{
    State &s = state();
    {
        QMutexLocker lock(&s.outMutex);
        // A second init starts a fresh live file under the new name.
        if (s.outFile.isOpen()) {
            s.outStrm.flush();
            s.outStrm.setDevice(nullptr);
            s.outFile.close();
        }
        s.baseDir = QCoreApplication::applicationDirPath();
        s.baseName = name;
        s.baseTime = QDateTime::currentDateTime();
        s.eseqEnable = chkEscapeSeq();
        s.maxSize = maxSize;
    }
    qInstallMessageHandler(msgHandler);
}

void msgHandler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    State &s = state();
    const Lines lines = formatLines(s, type, functionName(context.function), context.line, msg);

    bool written = false;
    {
        QMutexLocker lock(&s.outMutex);
        if (!s.baseName.isEmpty()) {
            if (!s.outFile.isOpen())
                openLiveFile(s);
            if (s.outFile.isOpen()) {
                // A failed write of an earlier line must not mark every later one as failed.
                s.outStrm.resetStatus();
                s.outStrm << QString::fromLocal8Bit(lines.file);
                s.outStrm.flush();
                written = s.outStrm.status() == QTextStream::Ok;
                if (written && s.maxSize > 0 && s.outFile.size() >= s.maxSize)
                    written = rotateCurrentLog();
            }
        }
    }

    if (!(written && qEnvironmentVariable("J5KIV_LOG_STDERR", QStringLiteral("1")).trimmed() == QLatin1String("0")))
        writeToStderr(lines.console);
}

bool rotateCurrentLog()
{
    State &s = state();
    const QString livePath = s.livePath;
    s.outStrm.flush();
    s.outStrm.setDevice(nullptr);
    s.outFile.flush();
    s.outFile.close();

    const QFileInfo live(livePath);
    QString rotated;
    do {
        ++s.rollSequence;
        const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
        rotated = live.dir().filePath(QStringLiteral("%1-%2-%3.log").arg(s.baseName, stamp).arg(s.rollSequence));
    } while (QFileInfo::exists(rotated));

    if (QFile::rename(livePath, rotated)) {
        pruneRotatedLogs(live);
        return true;
    }
    openLive(s, livePath);
    return false;
}

void pruneRotatedLogs(const QFileInfo &liveFile)
{
    const QDir dir = liveFile.dir();
    const QFileInfoList rotated = dir.entryInfoList({QStringLiteral("%1-*.log").arg(state().baseName)},
                                                    QDir::Files, QDir::Time);
    for (int i = 8; i < rotated.size(); ++i)
        QFile::remove(rotated.at(i).filePath());
}

} // namespace j5log

int jsonFileLoad(const QString &path, QJsonObject &obj, qint64 maxBytes, QString *refusal)
{
    qDebug("path=%s", qPrintable(path));
    QByteArray bytes;
    const QString why = kivsReadRegularFile(path, maxBytes, &bytes);
    if (!why.isEmpty()) {
        if (why.startsWith(QLatin1String("cannot_open:")))
            qCritical("fail open %s", qPrintable(path));
        else
            qCritical("fail read %s: %s", qPrintable(path), qPrintable(why));
        if (refusal)
            *refusal = why;
        return 1;
    }

    QJsonParseError error;
    error.offset = -1;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    if (doc.isNull()) {
        // The text after the error can hold peppers, passwords and key-service secrets: only
        // the position and the parser's verdict are logged.
        qCritical("offset %d err %d %s", int(error.offset), int(error.error), qPrintable(error.errorString()));
        return 1;
    }
    if (doc.isEmpty()) {
        qCritical("json is empty");
        return 1;
    }
    obj = doc.object();
    obj.insert(QStringLiteral("jsonDir"), QFileInfo(path).absoluteDir().absolutePath());
    return 0;
}
