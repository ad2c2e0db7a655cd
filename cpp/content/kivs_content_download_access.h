// KivsDownloadAccessRegistry: revocation of downloads that are being resolved or streamed.
//
// Process-wide and in memory, writing no table: a revocation generation per access key (tenant,
// "file" or "entry", id) and the cancel callbacks of the streams open under it. A download reads
// the generations when it is resolved, compares them before it streams and on every read, and
// registers its stream so that a revocation cuts it at once. Callbacks run on the revoking thread
// after the registry's mutex is released, so they may call back into it. A restart starts every
// generation at 0 again.
#pragma once

#include <QString>

#include <functional>

class KivsDownloadAccessRegistry {
public:
    KivsDownloadAccessRegistry() = delete;

    using DownloadCancel = std::function<void()>;
    static quint64 downloadAccessGeneration(qint64 tenantId, const QString &fileId);
    static bool downloadAccessGenerationMatches(qint64 tenantId, const QString &fileId, quint64 expected);
    static quint64 downloadEntryGeneration(qint64 tenantId, const QString &entryId);
    static bool downloadEntryGenerationMatches(qint64 tenantId, const QString &entryId, quint64 expected);
    // Ignored unless the tenant id is above 0, the stream id is not empty and the callback is set.
    static void registerDownloadStream(qint64 tenantId, const QString &fileId, const QString &entryId,
                                       const QString &streamId, DownloadCancel cancel);
    static void unregisterDownloadStream(qint64 tenantId, const QString &fileId, const QString &entryId,
                                         const QString &streamId);
    static void revokeDownloadAccess(qint64 tenantId, const QString &fileId);
    static void revokeDownloadEntry(qint64 tenantId, const QString &entryId);
};
