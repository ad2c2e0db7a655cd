// KivsStorageVolumes: the volumes content is written to, one per role ("data", "archive",
// "database", "system") as the configuration places them, built from the configuration and the
// caller's connection. It measures a volume (free bytes and inodes, the stop and recovery lines,
// the reserves) and keeps the last second's inspections process-wide, records each volume's state
// in storage_volume_state and in the control state file, takes the failed writes that writers
// report (a full or broken volume blocks routine writes until the recovery pass frees it) and
// keeps the recovery and inode reserve files. The operations are split over two files:
//   kivs_storage_volumes.cpp          inspection, states, control state file, needs per volume
//   kivs_storage_volume_reserves.cpp  recovery and inode reserves, the recovery pass
// Writes storage_volume_state, the control state file and the reserve files.
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_storage_error.h"

#include <QHash>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>

struct KivsStoragePeakPlan;

// One inspection of the volume behind a role.
struct KivsStorageVolumeSnapshot {
    QString volumeKey;
    QString volumeRole;
    QStringList volumeRoles;
    QString rootPath;
    QStringList rootPaths;
    QString controlRootPath;
    QString deviceId;
    QString fileSystemType;
    QString state = QStringLiteral("unavailable");
    qint64 bytesTotal = 0;
    qint64 bytesAvailable = 0;
    qint64 inodesAvailable = -1;
    qint64 stopLineBytes = 0;
    qint64 recoveryLineBytes = 0;
    qint64 reserveTargetBytes = 0;
    qint64 reserveAllocatedBytes = 0;
    int reserveTargetInodes = 0;
    int reserveAllocatedInodes = 0;
    qint64 stateSince = 0;
    qint64 aboveRecoverySince = 0;
    QString error;

    QJsonObject toJson() const;
};

class KivsStorageVolumes : public KivsStorageErrors {
public:
    // The merged need of one physical volume.
    struct VolumeNeed {
        KivsStorageVolumeSnapshot snapshot;
        QStringList roles;
        qint64 bytes = 0;
        qint64 inodes = 0;
    };

    KivsStorageVolumes(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsStorageVolumes(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Codes and classifiers.
    static QString classifyIoError(int errnoValue, bool inodesExhausted);
    static bool isStorageSqlError(const QSqlError &error);

    // Volumes and their states.
    QString rootForRole(const QString &role) const;
    QString controlStatePath() const;
    // The runtime states of volumes are kept per configuration file: its absolute path.
    QString configKey() const;
    // `reuseKept`: an inspection of the last second may answer instead of a new measurement.
    KivsStorageVolumeSnapshot inspectVolume(const QString &role, bool reuseKept = true) const;
    void reportIoFailure(const QString &role, const QString &code);
    bool allowsRoutineMaintenanceWrites() const;
    bool metadataWriteGate(const KivsStoragePeakPlan &plan, QString *reason = nullptr) const;
    bool persistControlState(const KivsStorageVolumeSnapshot &snapshot) const;
    bool upsertVolumeState(const KivsStorageVolumeSnapshot &snapshot, QString *err = nullptr) const;
    // Drops every kept inspection, so that the next one measures the volume again.
    static void forgetInspections();
    // A plan's needs merged per physical volume, each with its inspection; empty with the refusal
    // in `error` when a volume cannot be inspected.
    QHash<QString, VolumeNeed> mergeNeeds(const KivsStoragePeakPlan &plan, KivsStorageError *error = nullptr,
                                          bool reuseKept = true) const;

    // Recovery and inode reserves; the recovery pass of the maintenance timer.
    bool resizeRecoveryReserve(const KivsStorageVolumeSnapshot &snapshot, qint64 bytes, int inodes,
                               QString *err = nullptr) const;
    bool maintainRecoveryReserves(QString *err);
    // Whether a volume held in "recovery_only" has its room back (above its recovery line) and
    // waits for what only a recovery pass gives it: the metadata probe that permits recovery, or
    // its reserves grown back. Inspects every volume, so the dwell of each goes on being counted.
    bool recoveryAwaitsPass() const;

private:
    KivsStorageVolumeSnapshot measureVolume(const QString &role) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
