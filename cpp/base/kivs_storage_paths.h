// Where everything belonging to one task file lies under the data root, and the relative forms
// handed to the front proxy (which serves bytes from the data root itself). Only text is
// computed; nothing touches the disk.
//
// Every segment must stay within its level: a segment holding "/", "\\" or NUL, or equal to "."
// or "..", gives an empty result, as does a chunk index outside 0..999999. Callers treat an
// empty path as a refusal. An empty segment is allowed and drops its level.
#pragma once
#include "base/kivs_config.h"

#include <QString>

// True when `segment` cannot leave its directory level.
bool kivsStoragePathSegmentOk(const QString &segment);

QString taskDir(const KivsConfig &config, const QString &srcNode, const QString &tenantSegment,
                const QString &taskId);
QString fileDir(const KivsConfig &config, const QString &srcNode, const QString &tenantSegment,
                const QString &taskId, const QString &fileId);
QString chunkPath(const KivsConfig &config, const QString &srcNode, const QString &tenantSegment,
                  const QString &taskId, const QString &fileId, qint32 chunkIndex);
QString finalPath(const KivsConfig &config, const QString &srcNode, const QString &tenantSegment,
                  const QString &taskId, const QString &fileId);
QString cipherPath(const KivsConfig &config, const QString &srcNode, const QString &tenantSegment,
                   const QString &taskId, const QString &fileId);
QString downloadPlainPath(const KivsConfig &config, const QString &srcNode,
                          const QString &tenantSegment, const QString &taskId,
                          const QString &fileId);
QString preparedPlainPath(const KivsConfig &config, const QString &srcNode,
                          const QString &tenantSegment, const QString &taskId,
                          const QString &fileId, const QString &versionSegment,
                          const QString &copySegment);

QString finalDownloadRelPath(const QString &srcNode, const QString &tenantSegment,
                             const QString &taskId, const QString &fileId);
QString plainDownloadRelPath(const QString &srcNode, const QString &tenantSegment,
                             const QString &taskId, const QString &fileId);
QString preparedPlainRelPath(const QString &srcNode, const QString &tenantSegment,
                             const QString &taskId, const QString &fileId,
                             const QString &versionSegment, const QString &copySegment);
