// The download-access registry: revocation generations per access key and the cancel callbacks of
// the streams open under each key. Process-wide and in memory only; a restart starts every
// generation at 0 again.
#include "content/kivs_content_download_access.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <utility>

namespace {

using Cancel = KivsDownloadAccessRegistry::DownloadCancel;

// One mutex guards both maps. The second goes from access key to stream id to callback; a stream
// opened with a file and an entry is listed under both keys.
struct Registry {
    QMutex downloadAccessMutex;
    QHash<QString, quint64> downloadAccessGenerations;
    QHash<QString, QHash<QString, Cancel>> activeDownloadStreams;
};

Registry &registry()
{
    static Registry r;
    return r;
}

// Tenant 7 with file "a1" gives "7:file:a1". The kind keeps a file and an entry with the same id
// apart.
QString downloadAccessKey(qint64 tenantId, const char *kind, const QString &id)
{
    return QStringLiteral("%1:%2:%3").arg(tenantId).arg(QLatin1String(kind), id);
}

// Looks up without inserting, so asking about a key that was never revoked gives 0 and does not
// grow the map.
quint64 generationOf(const QString &key)
{
    Registry &r = registry();
    QMutexLocker lock(&r.downloadAccessMutex);
    return r.downloadAccessGenerations.value(key, 0);
}

// With the mutex held: detaches the key's streams and hands back their callbacks.
QList<Cancel> revokeDownloadKeyLocked(Registry &r, const QString &key)
{
    QList<Cancel> out;
    const auto it = r.activeDownloadStreams.find(key);
    if (it == r.activeDownloadStreams.end())
        return out;
    // Moved out first, because erasing the entry invalidates the iterator and destroys what is
    // left in it.
    const QHash<QString, Cancel> streams = std::move(it.value());
    r.activeDownloadStreams.erase(it);
    for (const Cancel &cancel : streams)
        out << cancel;
    return out;
}

void invokeDownloadCancellations(const QList<Cancel> &callbacks)
{
    for (const Cancel &cancel : callbacks) {
        if (cancel)
            cancel();
    }
}

// The generation rises and the streams are detached under one lock, so a stream registered earlier
// is cancelled and one registered later can see the new generation.
void revoke(const QString &key)
{
    Registry &r = registry();
    QList<Cancel> callbacks;
    {
        QMutexLocker lock(&r.downloadAccessMutex);
        quint64 &generation = r.downloadAccessGenerations[key];
        ++generation;
        callbacks = revokeDownloadKeyLocked(r, key);
    }
    // Called after the lock is released: the mutex is not recursive, so a callback that
    // unregisters its own stream would otherwise deadlock.
    invokeDownloadCancellations(callbacks);
}

} // namespace

quint64 KivsDownloadAccessRegistry::downloadAccessGeneration(qint64 tenantId, const QString &fileId)
{
    return generationOf(downloadAccessKey(tenantId, "file", fileId));
}

// The answer holds only for the moment of the lookup. A caller that reads 0, registers its stream
// and then compares misses no revocation: one before the registration has made the generation 1,
// and one after it calls the callback.
bool KivsDownloadAccessRegistry::downloadAccessGenerationMatches(qint64 tenantId, const QString &fileId, quint64 expected)
{
    return downloadAccessGeneration(tenantId, fileId) == expected;
}

quint64 KivsDownloadAccessRegistry::downloadEntryGeneration(qint64 tenantId, const QString &entryId)
{
    return generationOf(downloadAccessKey(tenantId, "entry", entryId));
}

bool KivsDownloadAccessRegistry::downloadEntryGenerationMatches(qint64 tenantId, const QString &entryId, quint64 expected)
{
    return downloadEntryGeneration(tenantId, entryId) == expected;
}

// Registering a stream id again under the same key replaces its callback. Revoking one key leaves
// the registration under the other, so a callback can be called once for each and must tolerate
// that.
void KivsDownloadAccessRegistry::registerDownloadStream(qint64 tenantId, const QString &fileId, const QString &entryId,
                                                        const QString &streamId, DownloadCancel cancel)
{
    if (tenantId <= 0 || streamId.isEmpty() || !cancel)
        return;
    Registry &r = registry();
    QMutexLocker lock(&r.downloadAccessMutex);
    if (!fileId.isEmpty())
        r.activeDownloadStreams[downloadAccessKey(tenantId, "file", fileId)].insert(streamId, cancel);
    if (!entryId.isEmpty())
        r.activeDownloadStreams[downloadAccessKey(tenantId, "entry", entryId)].insert(streamId, cancel);
}

// Needs the same ids as the registration, or the entry under the other key remains. A stream
// already detached by a revocation is simply not found.
void KivsDownloadAccessRegistry::unregisterDownloadStream(qint64 tenantId, const QString &fileId, const QString &entryId,
                                                          const QString &streamId)
{
    if (tenantId <= 0 || streamId.isEmpty())
        return;
    Registry &r = registry();
    QMutexLocker lock(&r.downloadAccessMutex);
    const auto drop = [&r, &streamId](const QString &key) {
        const auto it = r.activeDownloadStreams.find(key);
        if (it == r.activeDownloadStreams.end())
            return;
        it.value().remove(streamId);
        // Drops the key with its last stream; its generation stays, so earlier revocations still
        // count.
        if (it.value().isEmpty())
            r.activeDownloadStreams.erase(it);
    };
    if (!fileId.isEmpty())
        drop(downloadAccessKey(tenantId, "file", fileId));
    if (!entryId.isEmpty())
        drop(downloadAccessKey(tenantId, "entry", entryId));
}

void KivsDownloadAccessRegistry::revokeDownloadAccess(qint64 tenantId, const QString &fileId)
{
    revoke(downloadAccessKey(tenantId, "file", fileId));
}

void KivsDownloadAccessRegistry::revokeDownloadEntry(qint64 tenantId, const QString &entryId)
{
    revoke(downloadAccessKey(tenantId, "entry", entryId));
}
