#include "preview/kivs_preview_spool.h"

#include "base/kivs_file_modes.h"
#include "base/kivs_hash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fcntl.h>

namespace kivsspool {

namespace {

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
           || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

} // namespace

QString stateDir(const QString &root, const char *state)
{
    return QDir(root).filePath(QLatin1String(state));
}

QString jobDir(const QString &root, const char *state, const QString &jobId)
{
    return QDir(stateDir(root, state)).filePath(jobId);
}

bool ensureStateDirs(const QString &root)
{
    for (const char *state : {kStaging, kPending, kRunning, kDone}) {
        if (!QDir().mkpath(stateDir(root, state)))
            return false;
    }
    return true;
}

bool isCanonicalJobId(const QString &text)
{
    if (text.size() == 32) {
        for (const QChar c : text) {
            if (!isHexDigit(c))
                return false;
        }
        return true;
    }
    if (text.size() != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenPlace ? text.at(i) != QLatin1Char('-') : !isHexDigit(text.at(i)))
            return false;
    }
    return true;
}

bool isSafeLeafName(const QString &text)
{
    return !text.isEmpty() && text != QLatin1String(".") && text != QLatin1String("..")
           && !text.contains(QLatin1Char('/')) && !text.contains(QLatin1Char('\\')) && !text.contains(QChar(0));
}

bool isRegularFileWithoutLink(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && !info.isSymLink() && info.isFile();
}

QString fileSha256(const QString &path, bool *ok)
{
    QString err;
    const QString hex = kivsSha256HexFile(path, &err);
    if (ok)
        *ok = !hex.isEmpty() && err.isEmpty();
    return hex;
}

bool startsWithPdfMagic(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(5) == QByteArrayLiteral("%PDF-");
}

QString normalizedSha256(const QString &text)
{
    return QString::fromLatin1(text.toLatin1().toLower());
}

qint64 truncatedInteger(const QJsonValue &value, qint64 absent)
{
    if (!value.isDouble())
        return absent;
    const double d = std::trunc(value.toDouble());
    if (std::isnan(d))
        return absent;
    if (d >= 9.2e18)
        return std::numeric_limits<qint64>::max();
    if (d <= -9.2e18)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
}

bool isVersionOne(const QJsonValue &value)
{
    return value.isDouble() && value.toDouble() == 1.0;
}

QJsonObject readJsonObject(const QString &path, bool *opened, bool *isObject)
{
    *opened = false;
    *isObject = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    *opened = true;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    *isObject = true;
    return doc.object();
}

bool writeJsonFile(const QString &path, const QJsonObject &object, bool trailingLineFeed)
{
    QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (trailingLineFeed)
        bytes.append('\n');
    KivsAtomicFileWriter writer(path, KivsFileAccess::ProxyGroup);
    return writer.open() && writer.write(bytes.constData(), bytes.size()) == bytes.size() && writer.commit();
}

bool removeTree(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink())
        return QFile::remove(path);
    if (!info.exists())
        return true;
    if (!info.isDir())
        return QFile::remove(path);
    return QDir(path).removeRecursively();
}

bool entryExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool renameNoReplace(const QString &from, const QString &to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the no-replace flag: check first, accepting the small window.
    return !entryExists(to) && ::rename(source.constData(), target.constData()) == 0;
}

} // namespace kivsspool
