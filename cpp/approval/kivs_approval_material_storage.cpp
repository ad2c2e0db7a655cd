// The room on the database volume that approval attachments need before they are submitted: the
// preflight reservation a client makes from their names, types and sizes, and the reservation a
// submission holds (the client's, when it covers them, else a new one).
#include "approval/kivs_approval_material_service.h"

#include "base/kivs_error.h"
#include "base/kivs_file_preview.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "storage/kivs_storage_capacity.h"

#include <QCryptographicHash>
#include <QJsonDocument>

using namespace kivsapproval;

namespace {

constexpr int kMaxAttachments = 5;
constexpr qint64 kMaxAttachmentBytes = 2'097'152;
constexpr qint64 kMaxTotalBytes = 6'291'456;

// The declared size of an attachment: "size" as a 64-bit integer, else the decoded length.
qint64 declaredSize(const QJsonObject &attachment)
{
    const QJsonValue v = attachment.value(QStringLiteral("size"));
    qint64 size = 0;
    if (v.isDouble())
        size = static_cast<qint64>(v.toDouble());
    else if (v.isString())
        size = v.toString().trimmed().toLongLong();
    if (size > 0)
        return size;
    return QByteArray::fromBase64(attachmentContentBase64(attachment).toLatin1()).size();
}

} // namespace

QJsonObject KivsApprovalMaterialService::approvalMaterialStoragePreflight(const AuthUser &user, const QJsonObject &body,
                                                                          QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    const QString corpId = kivsReqString(body, QStringLiteral("corpId"), user.corpId);
    if (corpId != user.corpId || user.tenantId <= 0 || !kivsIsTenantActor(user)) {
        kivsFailed(err, status, QStringLiteral("tenant_mismatch"), 403);
        return QJsonObject();
    }
    const QString key = kivsReqStringChain(body, QStringLiteral("idempotencyKey"), QStringLiteral("requestId"));
    if (key.isEmpty() || key.size() > 160) {
        kivsFailed(err, status, QStringLiteral("bad_storage_preflight_idempotency_key"), 400);
        return QJsonObject();
    }
    const QJsonArray list = approvalAttachmentsOf(body);
    const QJsonObject payload{{QStringLiteral("approvalAttachments"), list}};
    if (list.isEmpty()) {
        kivsFailed(err, status, QStringLiteral("missing_approval_attachments"), 400);
        return QJsonObject();
    }
    if (list.size() > kMaxAttachments) {
        kivsFailed(err, status, QStringLiteral("approval_attachment_count_exceeded"), 400);
        return QJsonObject();
    }
    qint64 total = 0;
    for (const QJsonValue &v : list) {
        if (!v.isObject()) {
            kivsFailed(err, status, QStringLiteral("bad_approval_attachment"), 400);
            return QJsonObject();
        }
        const QJsonObject a = v.toObject();
        const QString name = approvalAttachmentName(a);
        const qint64 size = declaredSize(a);
        if (name.isEmpty() || size <= 0) {
            kivsFailed(err, status, QStringLiteral("bad_approval_attachment"), 400);
            return QJsonObject();
        }
        if (size > kMaxAttachmentBytes) {
            kivsFailed(err, status, QStringLiteral("approval_attachment_too_large"), 413);
            return QJsonObject();
        }
        if (total + size > kMaxTotalBytes) {
            kivsFailed(err, status, QStringLiteral("approval_attachment_payload_too_large"), 413);
            return QJsonObject();
        }
        total += size;
        if (!kivsPreviewSupport(name, approvalAttachmentMime(a)).supported) {
            kivsFailed(err, status, QStringLiteral("approval_attachment_not_previewable"), 400);
            return QJsonObject();
        }
    }
    const qint64 needed = approvalMaterialStorageBytes(payload);
    const QString fingerprint = approvalAttachmentMetadataFingerprint(payload);
    if (needed <= 0 || fingerprint.isEmpty()) {
        kivsFailed(err, status, QStringLiteral("bad_approval_attachment"), 400);
        return QJsonObject();
    }
    KivsStoragePeakRequest request;
    request.operation = QStringLiteral("approval_attachment");
    request.databaseBytes = needed;
    request.fileCount = static_cast<int>(list.size());
    KivsStorageCapacity capacity(m_config, m_db);
    const KivsStorageReservation reservation =
        capacity.reserve(user.tenantId, corpId, QStringLiteral("approval_attachment"),
                         QStringLiteral("approval_attachment_batch"), fingerprint,
                         QStringLiteral("approval-preflight:%1:%2").arg(key, fingerprint),
                         KivsStoragePeakCalculator::calculate(request), 900);
    if (reservation.reservationId.isEmpty() || reservation.error.isSet()) {
        KivsStorageCapacity::rememberError(reservation.error);
        kivsFailed(err, status,
             reservation.error.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : reservation.error.code,
             507);
        return QJsonObject();
    }
    QJsonObject out = reservation.toJson();
    out.insert(QStringLiteral("storageReservationId"), reservation.reservationId);
    out.insert(QStringLiteral("attachmentBatchId"), fingerprint);
    out.insert(QStringLiteral("requiredBytes"), needed);
    return out;
}

bool KivsApprovalMaterialService::reserveApprovalMaterialStorage(const AuthUser &user, const QString &ownerType,
                                                                 const QString &ownerKey, const QString &keyPrefix,
                                                                 const QJsonObject &payload, QString *reservationId,
                                                                 QString *err, int *status) const
{
    if (reservationId)
        reservationId->clear();
    const qint64 needed = approvalMaterialStorageBytes(payload);
    if (needed < 1)
        return true;
    if (ownerType.isEmpty() || ownerKey.isEmpty() || keyPrefix.isEmpty())
        return kivsFailed(err, status, QStringLiteral("storage_metadata_unavailable"), 507);
    KivsStorageCapacity capacity(m_config, m_db);
    QString given;
    for (const char *key : {"approvalStorageReservationId", "storageReservationId"}) {
        const QJsonValue v = payload.value(QLatin1String(key));
        if (v.isString()) {
            given = v.toString().trimmed();
            break;
        }
    }
    if (!given.isEmpty()) {
        KivsStorageError error;
        if (!capacity.validateReservation(given, user.tenantId, approvalAttachmentMetadataFingerprint(payload),
                                          QStringLiteral("database"), needed, &error)) {
            KivsStorageCapacity::rememberError(error);
            return kivsFailed(err, status, error.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : error.code,
                        507);
        }
        if (reservationId)
            *reservationId = given;
        return true;
    }
    const QString contentHash = QString::fromLatin1(
        QCryptographicHash::hash(QJsonDocument(kivsapproval::approvalAttachmentsOf(payload))
                                     .toJson(QJsonDocument::Compact),
                                 QCryptographicHash::Sha256)
            .toHex());
    KivsStoragePeakRequest request;
    request.operation = QStringLiteral("approval_attachment");
    request.databaseBytes = needed;
    const KivsStorageReservation reservation =
        capacity.reserve(user.tenantId, user.corpId, QStringLiteral("approval_attachment"), ownerType, ownerKey,
                         QStringLiteral("%1:%2").arg(keyPrefix, contentHash),
                         KivsStoragePeakCalculator::calculate(request), 3600);
    if (reservation.reservationId.isEmpty() || reservation.error.isSet()) {
        KivsStorageCapacity::rememberError(reservation.error);
        return kivsFailed(err, status,
                    reservation.error.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable")
                                                     : reservation.error.code,
                    507);
    }
    if (reservationId)
        *reservationId = reservation.reservationId;
    return true;
}
