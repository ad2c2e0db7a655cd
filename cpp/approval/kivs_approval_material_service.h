// KivsApprovalMaterialService: the notes and attachments a request brings (its approval
// materials) and the room they need. Attachments are validated and scanned by clamd before the
// submitting write transaction opens, stored inside it with one content object, artifact and
// reference each, and kept by a storage reservation made beforehand (a client's preflight or the
// submission's own). Writes approval_material, content_object, content_artifact and
// content_reference (through the content ledger), antivirus_scan_record (through the antivirus
// service) and storage_reservation (through the storage capacity).
#pragma once
#include "approval/kivs_approval.h"

class KivsApprovalMaterialService {
public:
    KivsApprovalMaterialService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsApprovalMaterialService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Validates the payload's note and attachments, gives each a new material id and scans every
    // attachment (KivsAntivirusScans::scanApprovalAttachment), each scan recorded at once on this
    // connection. Run it before the submitting write transaction opens and hand the batch to
    // storeApprovalMaterialsForTarget inside it. Errors: "bad_approval_material_target" (400), the
    // validation's, "bad_approval_attachment_content" (400), and the scan's refusal (403 infected,
    // 409 not scanned, 500 record failures); an attachment that could not be scanned is refused.
    bool prepareApprovalMaterials(const AuthUser &user, const QString &approvalType, const QString &targetType,
                                  const QString &targetId, const QJsonObject &payload, ApprovalMaterialBatch *batch,
                                  QString *err, int *status) const;
    // Stores the materials of a target inside the caller's write transaction: checks that the
    // storage reservation covers approvalMaterialStorageBytes (owner key the target id, else the
    // metadata fingerprint; 507 with the storage code), replaces the target's earlier materials of
    // the same request id (deleting content objects nothing refers to any more), inserts the
    // approval_material rows (attachments expire after the tenant's pending_approval_file_days,
    // clamped to 1..30) with one content object, artifact and reference per attachment, and
    // consumes the reservation. `prepared` is the batch made before the transaction for the same
    // target; without one the attachments are prepared (and scanned) here, which is only right
    // outside a transaction. An attachment whose bytes differ from what was scanned is refused
    // ("bad_approval_attachment_content"), and so is a payload that is not the batch's. `deferred`
    // receives one entry per attachment scanned here (none with a prepared batch, whose records
    // were committed before the transaction). Nothing is undone on failure: the caller rolls back.
    bool storeApprovalMaterialsForTarget(const AuthUser &user, const ApprovalTarget &target, const QString &requestId,
                                         const QJsonObject &payload, const QString &storageReservationId, QString *err,
                                         int *status, QList<KivsAntivirusDeferredScan> *deferred = nullptr,
                                         const ApprovalMaterialBatch *prepared = nullptr) const;
    // Records each held scan result once more (KivsAntivirusScans::persistDeferredApprovalScan),
    // stopping at the first failure. For scans that ran inside a transaction that was rolled back.
    bool persistDeferredAntivirusScans(const AuthUser &user, const QString &approvalType, const QString &targetType,
                                       const QString &targetId, const QList<KivsAntivirusDeferredScan> &scans,
                                       QString *err, int *status) const;

    // "/api/v2/storage/approval-attachments/preflight": reserves database room for attachments
    // described by name, type and size, owned by their metadata fingerprint (900 s).
    QJsonObject approvalMaterialStoragePreflight(const AuthUser &user, const QJsonObject &body, QString *err,
                                                 int *status) const;
    // Makes sure storage is reserved for the attachments of a submission: accepts the payload's
    // preflight reservation ("approvalStorageReservationId", else "storageReservationId") when it
    // covers them, else reserves anew (3600 s). `reservationId` is empty when nothing is needed.
    bool reserveApprovalMaterialStorage(const AuthUser &user, const QString &ownerType, const QString &ownerKey,
                                        const QString &keyPrefix, const QJsonObject &payload,
                                        QString *reservationId, QString *err, int *status) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
