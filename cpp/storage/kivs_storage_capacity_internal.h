// Process-wide state and file-level helpers shared by the storage admission and volume files. Not
// for use outside cpp/storage/kivs_storage_capacity* and cpp/storage/kivs_storage_volume*.
#pragma once
#include "base/kivs_error.h"
#include "base/kivs_time.h"
#include "storage/kivs_storage_capacity.h"

#include <QHash>
#include <QMutex>
#include <QStorageInfo>
#include <QString>

#include <limits>

namespace kivs_storage {

constexpr qint64 kMaxI64 = std::numeric_limits<qint64>::max();

inline qint64 satAdd(qint64 a, qint64 b)
{
    if (a > 0 && b > kMaxI64 - a)
        return kMaxI64;
    return a + b;
}

// The runtime state of one volume of one configuration.
struct RuntimeVolumeState {
    bool loaded = false;
    bool controlStateValid = true;
    bool recoveryLatched = false;
    bool recoveryPermitted = true;
    qint64 stateSince = 0;
    qint64 aboveRecoverySince = 0;
    QString state = QStringLiteral("unavailable");
    // The state last written to (or first read from) the control state file; empty when unknown.
    QString persistedState;
};

// Lock order when both are held: control file, then state.
QMutex &controlFileMutex();
QMutex &stateMutex();
// Guarded by stateMutex().
QHash<QString, RuntimeVolumeState> &runtimeStates();
QHash<QString, QString> &metadataHealthErrors();

// Kept inspections are dropped whenever something changes a volume's state or reserves.
void invalidateInspections();

QString existingAncestor(const QString &path);
QString normalizedDeviceId(const QStorageInfo &info);
QString volumeRuntimeKey(const QString &configKey, const QString &volumeKey);
QString reserveDirectory(const KivsStorageVolumeSnapshot &snapshot);
QString reserveFilePath(const KivsStorageVolumeSnapshot &snapshot);
QString inodeReserveDirectory(const KivsStorageVolumeSnapshot &snapshot);
int countInodeReserveFiles(const QString &dir);

bool isBlockingState(const QString &state); // "write_blocked" or "recovery_only"

} // namespace kivs_storage
