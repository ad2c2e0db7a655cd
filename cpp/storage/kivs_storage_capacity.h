// KivsStorageCapacity: the storage admission service. Every writer of content asks it, before
// it writes, whether the volume that will receive the bytes may grow: it grants space
// reservations against the tenant's quota and the volumes' free space net of the live
// reservations, and holds the expansion permits of background steps. The volumes themselves (what
// they hold, their states and reserves, the failures writers report) are KivsStorageVolumes'
// (storage/kivs_storage_volumes.h). The operations are split over several files by area:
//   kivs_storage_capacity.cpp               records, transaction helpers
//   kivs_storage_capacity_reservations.cpp  space reservations
//   kivs_storage_capacity_plans.cpp         peak plans, tenant quota, usage and storage status
//   kivs_storage_capacity_permits.cpp       expansion permits
//   kivs_storage_capacity_refresh.cpp       reservation refresh and terminal reconciliation
// Writes storage_reservation (and through the volumes storage_volume_state).
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_storage_error.h"
#include "storage/kivs_storage_volumes.h"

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
    // The volumes the reservations are measured against, with their states and reserves.
    KivsStorageVolumes &volumes() { return m_volumes; }
    const KivsStorageVolumes &volumes() const { return m_volumes; }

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

    // Tenant quota, usage and status.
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
    using VolumeNeed = KivsStorageVolumes::VolumeNeed;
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

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsStorageVolumes m_volumes;
};

// The room storage admission keeps free on the data root's volume whatever a send holds: the
// volume's stop line and the data a send of no bytes would still need (its headroom). The
// start's warning when the volume has less free than that, so every send would be refused; empty
// otherwise. One line naming the data root, the free and kept bytes (and MiB) and their parts.
QString kivsSmallDataVolumeWarning(const QString &dataRoot, qint64 freeBytes, qint64 stopLineBytes,
                                   qint64 sendHeadroomBytes);
// That warning for the configured data root's volume as it is now; empty while storage admission
// is off or the volume cannot be inspected (its own error says why elsewhere).
QString kivsDataVolumeStartWarning(const KivsConfig &config, QSqlDatabase db);

// Helpers shared by the storage admission files and by the services that call it.
namespace kivs_storage {
bool beginImmediate(QSqlDatabase db, QString *err);
bool commitSql(QSqlDatabase db, QString *err);
void rollbackSql(QSqlDatabase db);
// Ceiling of value * numerator / denominator without forming the full product; 0 for value <= 0.
qint64 percentCeil(qint64 value, qint64 numerator, qint64 denominator);
} // namespace kivs_storage
