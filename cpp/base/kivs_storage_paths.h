// Where everything belonging to one task file lies under the data root, and the relative forms
// handed to the front proxy (which serves bytes from the data root itself). Only text is
// computed; nothing touches the disk.
//
// Every segment must stay within its level: a segment that is empty, holds "/", "\\" or NUL, or
// equals "." or "..", gives an empty result, as does a chunk index outside 0..999999. The one
// exception is an empty tenant segment (a task without a tenant), whose level the absolute paths
// drop. Callers treat an empty path as a refusal.
#pragma once
#include "base/kivs_config.h"

#include <QString>

// True when `segment` names exactly one directory level (not empty, and cannot leave it).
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

QString chunkRelPath(const QString &srcNode, const QString &tenantSegment, const QString &taskId,
                     const QString &fileId, qint32 chunkIndex);
QString finalDownloadRelPath(const QString &srcNode, const QString &tenantSegment,
                             const QString &taskId, const QString &fileId);
QString plainDownloadRelPath(const QString &srcNode, const QString &tenantSegment,
                             const QString &taskId, const QString &fileId);
QString preparedPlainRelPath(const QString &srcNode, const QString &tenantSegment,
                             const QString &taskId, const QString &fileId,
                             const QString &versionSegment, const QString &copySegment);
