// KivsStorageCapacity: the storage admission service. Every writer of content asks it, before
// it writes, whether the volume that will receive the bytes may grow, and reports failed writes
// back to it. The operations are split over several files by area:
//   kivs_storage_capacity.cpp               records, codes, transaction helpers
//   kivs_storage_capacity_volumes.cpp       volume inspection, volume states, control state file
//   kivs_storage_capacity_reserves.cpp      recovery and inode reserves, the recovery pass
//   kivs_storage_capacity_reservations.cpp  space reservations
//   kivs_storage_capacity_plans.cpp         peak plans, tenant quota, usage and storage status
//   kivs_storage_capacity_permits.cpp       expansion permits
//   kivs_storage_capacity_refresh.cpp       reservation refresh and terminal reconciliation
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_storage_error.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QStringList>

// What an admission refusal or grant looks like to the caller.
struct KivsStorageReservation {
    QString reservationId;
    qint64 expiresAt = 0;
    qint64 grantedBytes = 0;
    QJsonArray volumes;
    KivsStorageError error;

    QJsonObject toJson() const;
};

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

// What a content-writing operation is about to write.
struct KivsStoragePeakRequest {
    QString operation;
    qint64 bytes = 0;
    qint64 inputBytes = 0;
    qint64 databaseBytes = 0;
    int fileCount = 1;
    int chunkCount = 1;
    bool encrypted = false;
    bool archived = false;
    bool archiveEncrypted = false;
};

// Peak bytes and inodes per volume role ("data", "archive", "database").
struct KivsStoragePeakPlan {
    QHash<QString, qint64> bytesByRole;
    QHash<QString, qint64> inodesByRole;

    // Saturating sum of the positive byte needs of all roles: what counts against the quota.
    qint64 quotaBytes() const;
};

class KivsStoragePeakCalculator {
public:
    static KivsStoragePeakPlan calculate(const KivsStoragePeakRequest &request);
};

// A hold on the volumes that a background step is about to grow; limits how many such steps
// run at once on one volume. Move-only; released on destruction.
class KivsStorageExpansionPermit {
public:
    KivsStorageExpansionPermit() = default;
    ~KivsStorageExpansionPermit();
    KivsStorageExpansionPermit(KivsStorageExpansionPermit &&other) noexcept;
    KivsStorageExpansionPermit &operator=(KivsStorageExpansionPermit &&other) noexcept;
    KivsStorageExpansionPermit(const KivsStorageExpansionPermit &) = delete;
    KivsStorageExpansionPermit &operator=(const KivsStorageExpansionPermit &) = delete;

    void release();
    bool held() const { return m_held; }
    const QStringList &runtimeKeys() const { return m_runtimeKeys; }

private:
    friend class KivsStorageCapacity;
    QStringList m_runtimeKeys;
    bool m_held = false;
};

class KivsStorageCapacity : public KivsStorageErrors {
public:
    // The merged need of one physical volume.
    struct VolumeNeed {
        KivsStorageVolumeSnapshot snapshot;
        QStringList roles;
        qint64 bytes = 0;
        qint64 inodes = 0;
    };

    struct UsageBreakdown {
        qint64 registeredArtifactBytes = 0;
        qint64 inventoryProtectedBytes = 0;
        qint64 approvalAttachmentBytes = 0;
        qint64 activeReservationBytes = 0;
        qint64 usedBytes = 0;
        bool ok = false;
    };

    KivsStorageCapacity(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsStorageCapacity(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    bool enabled() const;

    // Codes and classifiers.
    static QString classifyIoError(int errnoValue, bool inodesExhausted);
    static bool isStorageSqlError(const QSqlError &error);

    // Volumes and their states.
    QString rootForRole(const QString &role) const;
    QString controlStatePath() const;
    KivsStorageVolumeSnapshot inspectVolume(const QString &role) const;
    void reportIoFailure(const QString &role, const QString &code);
    bool allowsRoutineMaintenanceWrites() const;
    bool metadataWriteGate(const KivsStoragePeakPlan &plan, QString *reason = nullptr) const;
    bool persistControlState(const KivsStorageVolumeSnapshot &snapshot) const;
    bool upsertVolumeState(const KivsStorageVolumeSnapshot &snapshot, QString *err = nullptr) const;
    // Drops every kept inspection, so that the next one measures the volume again.
    static void forgetInspections();

    // Recovery and inode reserves; the recovery pass of the maintenance timer.
    bool resizeRecoveryReserve(const KivsStorageVolumeSnapshot &snapshot, qint64 bytes, int inodes,
                               QString *err = nullptr) const;
    bool maintainRecoveryReserves(QString *err);

    // Space reservations.
    KivsStorageReservation reserve(qint64 tenantId, const QString &corpId, const QString &operationType,
                                   const QString &ownerType, const QString &ownerKey,
                                   const QString &idempotencyKey, const KivsStoragePeakPlan &plan,
                                   int ttlSeconds);
    bool validateReservation(const QString &reservationId, qint64 tenantId, const QString &ownerKey,
                             const QString &role, qint64 requiredBytes, KivsStorageError *error = nullptr);
    bool consumeReservation(const QString &reservationId, const QString &role, qint64 bytes,
                            QString *err = nullptr);
    bool releaseReservation(const QString &reservationId, const QString &reason, QString *err = nullptr);
    bool releaseReservationRole(const QString &reservationId, const QString &role, const QString &reason,
                                QString *err = nullptr);
    qint64 activeReservedBytes(const QString &volumeKey, qint64 now, QString *err = nullptr) const;
    qint64 activeReservedInodes(const QString &volumeKey, qint64 now, QString *err = nullptr) const;

    // Peak plans per volume, tenant quota, usage and status.
    QHash<QString, VolumeNeed> mergeNeeds(const KivsStoragePeakPlan &plan, KivsStorageError *error = nullptr) const;
    qint64 tenantQuotaBytes(qint64 tenantId, QString *err = nullptr) const;
    UsageBreakdown tenantUsageBreakdown(qint64 tenantId, QString *err = nullptr) const;
    qint64 tenantUsageBytes(qint64 tenantId, QString *err = nullptr) const;
    QJsonObject statusForTenant(qint64 tenantId, QString *err = nullptr);

    // Expansion permits.
    bool tryAcquireExpansionPermit(const QStringList &roles, KivsStorageExpansionPermit *permit,
                                   QString *err = nullptr) const;

    // Reservation refresh and the release of reservations held by failed tasks.
    KivsStorageReservation refreshTaskReservation(qint64 taskRowId, const QString &callerLabel,
                                                  const KivsStoragePeakPlan &plan, int ttlSeconds);
    static bool isRefreshableReservationError(const QString &code);
    int reconcileTerminalTaskReservations(int limit, QString *err = nullptr);

private:
    // The steps of `reserve` (kivs_storage_capacity_reservations.cpp). Each refusal is answered in
    // `refusal`; the caller owns the transaction.
    struct ReservationOwner {
        qint64 tenantId = 0;
        QString corpId;
        QString operationType;
        QString ownerType;
        QString ownerKey;
        QString idempotencyKey;
    };
    enum class ReservationLookup { Found, NotFound, Failed };
    // A volume in a blocking state refuses every grant: true with the refusal.
    bool blockedVolumeRefusal(const QHash<QString, VolumeNeed> &needs, KivsStorageError *refusal) const;
    // The active, unexpired reservation an earlier call made under the same idempotency key, into `out`.
    static ReservationLookup findActiveReservation(QSqlDatabase db, qint64 tenantId, const QString &idempotencyKey,
                                                   qint64 now, KivsStorageReservation *out);
    // The tenant's quota, then each volume's free bytes and inodes net of live reservations and its
    // stop line; records the volume states it measured.
    bool checkQuotaAndVolumes(qint64 tenantId, const QHash<QString, VolumeNeed> &needs, qint64 quotaNeed, qint64 now,
                              KivsStorageError *refusal);
    // One row per role of the plan on its volume, under a new reservation id.
    bool insertReservationRows(const ReservationOwner &owner, const KivsStoragePeakPlan &plan,
                               const QHash<QString, VolumeNeed> &needs, qint64 now, int ttlSeconds,
                               KivsStorageReservation *out, KivsStorageError *refusal);

    // `reuseKept`: an inspection of the last second may answer instead of a new measurement.
    KivsStorageVolumeSnapshot inspect(const QString &role, bool reuseKept) const;
    KivsStorageVolumeSnapshot measureVolume(const QString &role) const;
    QHash<QString, VolumeNeed> mergeNeedsFrom(const KivsStoragePeakPlan &plan, KivsStorageError *error,
                                              bool reuseKept) const;
    QString configKey() const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// Helpers shared by the storage admission files and by the services that call it.
namespace kivs_storage {
bool beginImmediate(QSqlDatabase db, QString *err);
bool commitSql(QSqlDatabase db, QString *err);
void rollbackSql(QSqlDatabase db);
// Ceiling of value * numerator / denominator without forming the full product; 0 for value <= 0.
qint64 percentCeil(qint64 value, qint64 numerator, qint64 denominator);
} // namespace kivs_storage
