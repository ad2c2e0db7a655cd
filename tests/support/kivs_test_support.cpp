/*
 * Shared helpers that give tests an isolated configuration, bounded waits, and file access with
 * predictable results. configIn places a node's paths inside a TempDir, which must outlive their
 * use because the configuration holds them as plain strings. waitUntil is the polling loop that
 * mutexFreeBefore builds on. filesBelow takes a listing that filesAddedBelow later compares with a
 * new one.
 */
#include "support/kivs_test_support.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

namespace kivstest {

QString sourceDir() { return QStringLiteral(KIVS_SOURCE_DIR); }
QString programPath() { return QStringLiteral(KIVS_PROGRAM_PATH); }
QString tlsControlStandin()
{
    return sourceDir() + QStringLiteral("/platform-standins/tls-control/kivs-tls-control-standin");
}

TempDir::TempDir()
    : m_dir(QDir::tempPath() + QStringLiteral("/kivs-test-XXXXXX"))
{
}

KivsConfig configIn(const TempDir &dir)
{
    KivsConfig c;
    c.nodeId = QStringLiteral("node-test");
    c.dataRoot = dir.file(QStringLiteral("data"));
    c.dbPath = dir.file(QStringLiteral("db/kivs.db"));
    // Without a configuration file the state would go beside the working directory.
    c.storage.controlStatePath = dir.file(QStringLiteral("storage-control-state.json"));
    // A node's own stop lines follow its disk (at least 10 GiB for data); a test on a machine with
    // less room to spare would have every reservation refused.
    c.storage.dataStopLineBytes = qint64(256) << 20;
    // 256 << 20 is 268,435,456 bytes, or 256 MiB; the hysteresis below is 64 MiB.
    c.storage.systemStopLineBytes = qint64(256) << 20;
    c.storage.recoveryHysteresisBytes = qint64(64) << 20;
    QDir().mkpath(c.dataRoot);
    return c;
}

// A deadline of 50 with a poll of 20 checks at about 0, 20 and 40 ms, then once more at about 60.
// That last check catches a condition that came true during the final sleep. A deadline of 0
// checks once; -1 never expires.
bool waitUntil(const std::function<bool()> &condition, int deadlineMs, int pollMs)
{
    const QDeadlineTimer deadline(deadlineMs);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(static_cast<unsigned long>(pollMs));
    }
    return condition();
}

// The calling thread must not hold `mutex`, since try_lock on a mutex one already owns is
// undefined.
bool mutexFreeBefore(std::mutex &mutex, const std::atomic<bool> &done, int deadlineMs)
{
    bool taken = false;
    waitUntil(
        [&] {
            if (mutex.try_lock()) {
                mutex.unlock();
                // `done` is read after the lock was won, so a mutex freed only because the worker
                // finished does not count. Either outcome ends the wait; a time-out leaves `taken`
                // false.
                taken = !done;
                return true;
            }
            return done.load();
        },
        deadlineMs, 5);
    return taken;
}

QJsonObject obj(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QString readText(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(f.readAll());
}

// The mask drops the file type, so 0100600 becomes 0600. The 07777 for a failed lstat keeps a
// missing file from passing as one with tight permissions.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

QStringList filesBelow(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    // QDirIterator promises no order, so sorting is what makes two listings comparable.
    out.sort();
    return out;
}

// `before` must come from the same root, as the paths are relative. A file that was rewritten
// under its old name is not reported.
QStringList filesAddedBelow(const QString &root, const QStringList &before)
{
    QStringList added;
    for (const QString &path : filesBelow(root))
        if (!before.contains(path))
            added << path;
    return added;
}

QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QJsonObject oneFileList(const QString &name, const QByteArray &content)
{
    const QJsonObject file{{QStringLiteral("name"), name},
                           {QStringLiteral("size"), content.size()},
                           {QStringLiteral("sha256"), sha256Hex(content)}};
    return QJsonObject{{QStringLiteral("fileCnt"), 1},
                       {QStringLiteral("totalSize"), content.size()},
                       {QStringLiteral("fileList"), QJsonArray{file}}};
}

// i * 31 alone repeats every 256 bytes; the (i >> 10) * 7 term shifts each kibibyte. With seed 0,
// byte 1 is 31 and byte 1025 is 38. The whole pattern repeats after 256 KiB, and seeds that differ
// by a multiple of 256 give the same bytes.
QByteArray patternedBytes(qint64 size, int seed)
{
    QByteArray b(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 31 + seed + (i >> 10) * 7) & 0xff);
    return b;
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    // QFile does not create missing folders, so they are made first. A short write counts as a
    // failure too.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size())
        return true;
    ADD_FAILURE() << "cannot write " << path.toStdString();
    return false;
}

// Fields not assigned here keep AuthUser's defaults.
AuthUser tenantAdmin(qint64 userId, qint64 tenantId, const char *corpId, const char *username)
{
    AuthUser u;
    u.userId = userId;
    u.tenantId = tenantId;
    u.corpId = QString::fromUtf8(corpId);
    u.username = QString::fromUtf8(username);
    u.role = QStringLiteral("admin");
    return u;
}

} // namespace kivstest
