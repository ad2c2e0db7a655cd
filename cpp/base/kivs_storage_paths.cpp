#include "base/kivs_storage_paths.h"

#include "base/kivs_ids.h"

#include <QDir>

#include <initializer_list>

namespace {

// The tenant segment is empty for a task without a tenant, a level the layout drops on purpose;
// every other segment names a level of its own and must not be empty.
bool tenantSegmentOk(const QString &segment)
{
    return segment.isEmpty() || kivsStoragePathSegmentOk(segment);
}

bool allOk(std::initializer_list<const QString *> segments)
{
    for (const QString *s : segments) {
        if (!kivsStoragePathSegmentOk(*s))
            return false;
    }
    return true;
}

QString joined(const QString &dir, const QString &relative)
{
    return dir.isEmpty() ? QString() : QDir(dir).filePath(relative);
}

} // namespace

bool kivsStoragePathSegmentOk(const QString &segment)
{
    // An empty segment would drop its level and so name its parent's directory.
    return !segment.isEmpty() && segment != QLatin1String(".") && segment != QLatin1String("..")
           && !segment.contains(QLatin1Char('/')) && !segment.contains(QLatin1Char('\\'))
           && !segment.contains(QChar(u'\0'));
}

QString taskDir(const KivsConfig &config, const QString &srcNode, const QString &tenantSegment,
                const QString &taskId)
{
    if (!(tenantSegmentOk(tenantSegment) && allOk({&srcNode, &taskId})))
        return {};
    const QString relative = QStringLiteral("task/%1/%2/%3").arg(srcNode, tenantSegment, taskId);
    return QDir::cleanPath(QDir(config.dataRoot).filePath(relative));
}

QString fileDir(const KivsConfig &config, const QString &srcNode, const QString &tenantSegment,
                const QString &taskId, const QString &fileId)
{
    if (!kivsStoragePathSegmentOk(fileId))
        return {};
    return joined(taskDir(config, srcNode, tenantSegment, taskId), fileId);
}

QString chunkPath(const KivsConfig &config, const QString &srcNode, const QString &tenantSegment,
                  const QString &taskId, const QString &fileId, qint32 chunkIndex)
{
    // An index without a chunk name would name the chunk directory itself.
    const QString name = makeChunkName(chunkIndex);
    if (name.isEmpty())
        return {};
    return joined(fileDir(config, srcNode, tenantSegment, taskId, fileId),
                  QStringLiteral("chunk/%1").arg(name));
}

QString finalPath(const KivsConfig &config, const QString &srcNode, const QString &tenantSegment,
                  const QString &taskId, const QString &fileId)
{
    return joined(fileDir(config, srcNode, tenantSegment, taskId, fileId),
                  QStringLiteral("final"));
}

QString cipherPath(const KivsConfig &config, const QString &srcNode, const QString &tenantSegment,
                   const QString &taskId, const QString &fileId)
{
    return joined(fileDir(config, srcNode, tenantSegment, taskId, fileId),
                  QStringLiteral("cipher/final.rado"));
}

QString downloadPlainPath(const KivsConfig &config, const QString &srcNode,
                          const QString &tenantSegment, const QString &taskId,
                          const QString &fileId)
{
    return joined(fileDir(config, srcNode, tenantSegment, taskId, fileId),
                  QStringLiteral("plain/final"));
}

QString preparedPlainPath(const KivsConfig &config, const QString &srcNode,
                          const QString &tenantSegment, const QString &taskId,
                          const QString &fileId, const QString &versionSegment,
                          const QString &copySegment)
{
    if (!allOk({&versionSegment, &copySegment}))
        return {};
    return joined(fileDir(config, srcNode, tenantSegment, taskId, fileId),
                  QStringLiteral("plain/prepared/%1/%2/final").arg(versionSegment, copySegment));
}

QString chunkRelPath(const QString &srcNode, const QString &tenantSegment, const QString &taskId,
                     const QString &fileId, qint32 chunkIndex)
{
    const QString name = makeChunkName(chunkIndex);
    if (name.isEmpty() || !(tenantSegmentOk(tenantSegment) && allOk({&srcNode, &taskId, &fileId})))
        return {};
    return QStringLiteral("/task/%1/%2/%3/%4/chunk/%5").arg(srcNode, tenantSegment, taskId, fileId, name);
}

QString finalDownloadRelPath(const QString &srcNode, const QString &tenantSegment,
                             const QString &taskId, const QString &fileId)
{
    if (!(tenantSegmentOk(tenantSegment) && allOk({&srcNode, &taskId, &fileId})))
        return {};
    return QStringLiteral("/task/%1/%2/%3/%4/final").arg(srcNode, tenantSegment, taskId, fileId);
}

QString plainDownloadRelPath(const QString &srcNode, const QString &tenantSegment,
                             const QString &taskId, const QString &fileId)
{
    if (!(tenantSegmentOk(tenantSegment) && allOk({&srcNode, &taskId, &fileId})))
        return {};
    return QStringLiteral("/task/%1/%2/%3/%4/plain/final")
        .arg(srcNode, tenantSegment, taskId, fileId);
}

QString preparedPlainRelPath(const QString &srcNode, const QString &tenantSegment,
                             const QString &taskId, const QString &fileId,
                             const QString &versionSegment, const QString &copySegment)
{
    if (!(tenantSegmentOk(tenantSegment) && allOk({&srcNode, &taskId, &fileId, &versionSegment, &copySegment})))
        return {};
    return QStringLiteral("/task/%1/%2/%3/%4/plain/prepared/%5/%6/final")
        .arg(srcNode, tenantSegment, taskId, fileId, versionSegment, copySegment);
}
