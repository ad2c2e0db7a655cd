// Approval materials: the note and attachments that travel with an approval request, validated,
// scanned by clamd before the submitting write transaction opens, and stored as approval_material
// rows (attachment bytes as base64 text) with one content-ledger object, artifact and reference
// per attachment.
#include "approval/kivs_approval_material_service.h"

#include "antivirus/kivs_antivirus_scans.h"
#include "base/kivs_error.h"
#include "base/kivs_file_preview.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "content/kivs_content_artifact_book.h"
#include "content/kivs_content_reference_book.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_storage_capacity.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>

#include <algorithm>
#include <limits>

namespace {

// Tested before anything is decoded, so a request with six attachments is refused without decoding
// one of them.
constexpr int kMaxAttachments = 5;
// Limit on the text length, tested before decoding so that the validator spends no work on
// oversized text. A file of exactly kMaxAttachmentBytes encodes to 699,051 groups of four
// characters, 2,796,204 in all, so the largest permitted file still passes with 16 characters to
// spare.
constexpr qint64 kMaxBase64Chars = 2'796'220;
constexpr qint64 kMaxAttachmentBytes = 2'097'152;
// Sum of the decoded sizes in one request. Three files of the full 2,097,152 bytes reach it
// exactly, so four or five attachments fit only when they are smaller.
constexpr qint64 kMaxTotalBytes = 6'291'456;
constexpr qint64 kDaySeconds = 86'400;

// Qt's default decoding skips characters outside the base64 alphabet and reports no error, so
// damaged text shows up only as a shorter or empty result. Callers therefore judge content by its
// decoded length and, at the insert, by its hash as well.
QByteArray decodeContent(const QString &base64)
{
    return QByteArray::fromBase64(base64.toLatin1());
}

// Gives 64 lower-case hex characters. insertMaterial compares such hashes as plain strings, so
// both sides must come from the same form.
QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Any JSON value as a 64-bit integer: a number truncated, a numeric string parsed; else 0.
qint64 jsonInt64(const QJsonValue &v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        // Converting a double outside the qint64 range is undefined in C++, so both ends are cut
        // off before the cast. Written as negations, the tests also catch a NaN, which fails every
        // ordinary comparison. 1e300 becomes the largest qint64; 12.9 becomes 12.
        if (!(d < 9.2e18))
            return std::numeric_limits<qint64>::max();
        if (!(d > -9.2e18))
            return std::numeric_limits<qint64>::min();
        return static_cast<qint64>(d);
    }
    if (v.isString()) {
        bool ok = false;
        // The whole trimmed string must be a decimal integer: " 42 " gives 42, while "12.9" or "42
        // KB" gives 0, which the size readers treat as no declared size.
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    return 0;
}

// The declared size of an attachment: "size", else (0 or less) the decoded length of its content.
qint64 declaredSize(const QJsonObject &attachment)
{
    // The declared figure is taken as it stands. The validator demands that a positive declared
    // size equal the decoded length, so for a validated payload both branches give the same number
    // and the declared one merely saves a decode.
    const qint64 size = jsonInt64(attachment.value(QStringLiteral("size")));
    if (size > 0)
        return size;
    return decodeContent(kivsapproval::attachmentContentBase64(attachment)).size();
}

// Stops at the largest qint64 instead of wrapping round. b must not be negative, or the
// subtraction itself could overflow; the storage terms passed in are positive.
qint64 saturatingAdd(qint64 a, qint64 b)
{
    return a > std::numeric_limits<qint64>::max() - b ? std::numeric_limits<qint64>::max() : a + b;
}

} // namespace

namespace kivsapproval {

// Both path separators become underscores and trimming comes last, so "a/b\c.pdf" turns into
// "a_b_c.pdf". Validation, fingerprint and stored row all take the name from here; building it
// differently in one of them would break the match with a prepared batch or with a reservation.
QString approvalAttachmentName(const QJsonObject &attachment)
{
    QString name = kivsReqStringChain(attachment, QStringLiteral("name"), QStringLiteral("fileName"));
    name.replace(QLatin1Char('\\'), QLatin1Char('_')).replace(QLatin1Char('/'), QLatin1Char('_'));
    return name.trimmed();
}

// An attachment without a type counts as generic binary data. The fingerprint, the preview check
// and the stored row all see this effective type, not the raw field.
QString approvalAttachmentMime(const QJsonObject &attachment)
{
    const QString mime = kivsReqStringChain(attachment, QStringLiteral("mimeType"), QStringLiteral("mime_type"));
    return mime.isEmpty() ? QStringLiteral("application/octet-stream") : mime;
}

QString attachmentContentBase64(const QJsonObject &attachment)
{
    QString text = kivsReqStringChain(attachment, QStringLiteral("contentBase64"), QStringLiteral("contentB64"));
    // Content may arrive as a data URL. Everything up to the first comma is dropped, so
    // "data:text/plain;base64,QUJD" leaves "QUJD". A text that starts with "data:" but has no
    // comma is kept whole.
    if (text.startsWith(QLatin1String("data:"), Qt::CaseInsensitive)) {
        const qsizetype comma = text.indexOf(QLatin1Char(','));
        if (comma >= 0)
            text = text.mid(comma + 1);
    }
    return text.trimmed();
}

QJsonArray approvalAttachmentsOf(const QJsonObject &payload)
{
    // An "approvalAttachments" array wins even when it is empty, and then hides whatever
    // "attachments" holds. If neither key holds an array, toArray() yields an empty list and the
    // payload counts as having no attachments.
    const QJsonValue own = payload.value(QStringLiteral("approvalAttachments"));
    if (own.isArray())
        return own.toArray();
    return payload.value(QStringLiteral("attachments")).toArray();
}

// Estimates the database space for the attachments alone; a note adds nothing. With no countable
// attachment the result is 0, and storeApprovalMaterialsForTarget then leaves the reservation
// untouched. The same figure is used there to check the reservation and to consume it.
qint64 approvalMaterialStorageBytes(const QJsonObject &payload)
{
    qint64 total = 0;
    for (const QJsonValue &v : approvalAttachmentsOf(payload)) {
        // Entries that are not objects are passed over here and in the fingerprint. The validator
        // refuses them outright, and the store step validates before it asks for this sum.
        if (!v.isObject())
            continue;
        const qint64 s = declaredSize(v.toObject());
        if (s <= 0)
            continue;
        // Counts started groups of three bytes, rounding up without forming s + 2, which could
        // overflow. For s = 1000 that is 334 groups and a term of 8 * 334 + 4096 = 6768. A group
        // takes four base64 characters, so the factor 8 is twice the encoded text.
        const qint64 groups = s / 3 + (s % 3 ? 1 : 0);
        // Dividing the limit tests the product without computing it. A declared size at the qint64
        // maximum, which jsonInt64 can return, therefore gives the largest value instead of an
        // overflow.
        const qint64 term = groups > (std::numeric_limits<qint64>::max() - 4096) / 8
            ? std::numeric_limits<qint64>::max()
            : 8 * groups + 4096;
        total = saturatingAdd(total, term);
    }
    return total;
}

// QJsonObject keeps its keys sorted and the compact form adds no whitespace, so equal metadata
// gives equal text and an equal hash, whichever of the accepted key spellings the payload used.
// The order of attachments does count. Content enters only through its size. The store step offers
// this hash as the second key under which a reservation may have been made.
QString approvalAttachmentMetadataFingerprint(const QJsonObject &payload)
{
    QJsonArray metadata;
    for (const QJsonValue &v : approvalAttachmentsOf(payload)) {
        if (!v.isObject())
            continue;
        const QJsonObject a = v.toObject();
        metadata.append(QJsonObject{{QStringLiteral("mimeType"), approvalAttachmentMime(a)},
                                    {QStringLiteral("name"), approvalAttachmentName(a)},
                                    {QStringLiteral("size"), declaredSize(a)}});
    }
    return sha256Hex(QJsonDocument(metadata).toJson(QJsonDocument::Compact));
}

// Builds the list in a fixed order, the note first and then the attachments as the payload lists
// them; preparedBatchMatches compares by index and depends on it. After a failure the list may
// hold the entries accepted so far, so use it only when the result is true. The materialId and
// sha256 of each entry are left for prepareApprovalMaterials.
bool validateApprovalMaterialPayload(const QJsonObject &payload, QList<ValidatedApprovalMaterial> *materials,
                                     QString *err, int *status)
{
    materials->clear();
    const QString note = kivsReqStringChain(payload, QStringLiteral("approvalNote"), QStringLiteral("approval_note"));
    if (!note.isEmpty()) {
        ValidatedApprovalMaterial m;
        m.kind = QStringLiteral("note");
        m.text = note;
        materials->append(m);
    }
    // The same list the storage reservation counts: "approvalAttachments", else "attachments".
    const QJsonArray attachments = approvalAttachmentsOf(payload);
    if (attachments.size() > kMaxAttachments)
        return kivsFailed(err, status, QStringLiteral("approval_attachment_count_exceeded"), 400);
    qint64 total = 0;
    for (const QJsonValue &v : attachments) {
        if (!v.isObject())
            return kivsFailed(err, status, QStringLiteral("bad_approval_attachment"), 400);
        const QJsonObject a = v.toObject();
        const QString name = approvalAttachmentName(a);
        const QString content = attachmentContentBase64(a);
        // Both values are tested after clean-up, so a name made of spaces or a data URL with
        // nothing behind its comma counts as missing.
        if (name.isEmpty() || content.isEmpty())
            return kivsFailed(err, status, QStringLiteral("bad_approval_attachment"), 400);
        if (content.size() > kMaxBase64Chars)
            return kivsFailed(err, status, QStringLiteral("approval_attachment_payload_too_large"), 413);
        const qint64 size = decodeContent(content).size();
        // Text that is not empty can still decode to nothing, as "!!!!" does.
        if (size < 1)
            return kivsFailed(err, status, QStringLiteral("bad_approval_attachment_content"), 400);
        if (size > kMaxAttachmentBytes)
            return kivsFailed(err, status, QStringLiteral("approval_attachment_too_large"), 413);
        // A size that is missing, zero, negative or unreadable is let through, but 10 declared for
        // 12 decoded bytes is refused. This keeps the storage estimate, which relies on the
        // declared figure, in line with the real bytes.
        const qint64 declared = jsonInt64(a.value(QStringLiteral("size")));
        if (declared >= 1 && declared != size)
            return kivsFailed(err, status, QStringLiteral("bad_approval_attachment_content"), 400);
        total += size;
        if (total > kMaxTotalBytes)
            return kivsFailed(err, status, QStringLiteral("approval_attachment_payload_too_large"), 413);
        const QString mime = approvalAttachmentMime(a);
        if (!kivsPreviewSupport(name, mime).supported)
            return kivsFailed(err, status, QStringLiteral("approval_attachment_not_previewable"), 400);
        ValidatedApprovalMaterial m;
        m.kind = QStringLiteral("attachment");
        m.name = name;
        m.mimeType = mime;
        m.size = size;
        // Keeps the base64 text without its data URL prefix. Scanning, hashing and the content_b64
        // column all start from this string.
        m.content = content;
        materials->append(m);
    }
    return true;
}

} // namespace kivsapproval

KivsApprovalMaterialService::KivsApprovalMaterialService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Works on a local batch and hands it over whole only on success, so prepared is set only when
// every attachment has passed its scan. A bad target or an invalid payload leaves the caller's
// batch untouched. batch may be null, in which case just the verdict is returned.
bool KivsApprovalMaterialService::prepareApprovalMaterials(const AuthUser &user, const QString &approvalType,
                                                           const QString &targetType, const QString &targetId,
                                                           const QJsonObject &payload, ApprovalMaterialBatch *batch,
                                                           QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    ApprovalMaterialBatch out;
    if (approvalType.isEmpty() || targetType.isEmpty() || targetId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("bad_approval_material_target"), 400);
    if (!kivsapproval::validateApprovalMaterialPayload(payload, &out.materials, err, status))
        return false;
    out.approvalType = approvalType;
    out.targetType = targetType;
    out.targetId = targetId;
    const KivsAntivirusScans antivirus(m_config, m_db);
    for (ValidatedApprovalMaterial &m : out.materials) {
        // A note gets an id too, then skips the scan. For an attachment the same id goes into the
        // scan and later into the row's material_id, which ties the two together.
        m.materialId = makeTaskId();
        if (m.kind != QLatin1String("attachment"))
            continue;
        const QByteArray bytes = decodeContent(m.content);
        if (bytes.isEmpty())
            return kivsFailed(err, status, QStringLiteral("bad_approval_attachment_content"), 400);
        // Hash of the very bytes handed to the scanner; insertMaterial recomputes it from the
        // content about to be stored and refuses a difference.
        m.sha256 = sha256Hex(bytes);
        KivsAntivirusScanResult result;
        const bool passed = antivirus.scanApprovalAttachment(
            user, {m.materialId, approvalType, targetType, targetId, m.name}, bytes, err, status, &result);
        // A result with a status is kept whether the scan passed or not, so that
        // persistDeferredAntivirusScans can record refusals as well.
        if (!result.status.isEmpty())
            out.scans.append(KivsAntivirusDeferredScan{m.materialId, m.name, m.size, result});
        // After a refusal the caller receives the scans only. Its prepared flag and materials are
        // not changed, so a fresh batch cannot go on to be stored.
        if (!passed) {
            if (batch)
                batch->scans = out.scans;
            return false;
        }
    }
    out.prepared = true;
    if (batch)
        *batch = out;
    return true;
}

namespace {

// A batch prepared before the transaction must be the one for this target and hold exactly the
// materials the payload names.
bool preparedBatchMatches(const ApprovalMaterialBatch *batch, const ApprovalTarget &target, const QJsonObject &payload,
                          QString *err, int *status)
{
    if (!batch->prepared || batch->approvalType != target.approvalType || batch->targetType != target.targetType
        || batch->targetId != target.targetId)
        return kivsFailed(err, status, QStringLiteral("bad_approval_material_target"), 400);
    // Validating the payload again gives entries without ids or hashes, so the comparison covers
    // kind, text, name, type and content. Size needs no test of its own because it follows from
    // the content.
    QList<ValidatedApprovalMaterial> check;
    if (!kivsapproval::validateApprovalMaterialPayload(payload, &check, err, status))
        return false;
    // Lengths are compared first, which keeps at(i) inside both lists. The same attachments in
    // another order count as different.
    bool same = check.size() == batch->materials.size();
    for (int i = 0; same && i < check.size(); ++i) {
        const ValidatedApprovalMaterial &a = check.at(i);
        const ValidatedApprovalMaterial &b = batch->materials.at(i);
        same = a.kind == b.kind && a.text == b.text && a.name == b.name && a.mimeType == b.mimeType
            && a.content == b.content;
    }
    if (!same)
        return kivsFailed(err, status, QStringLiteral("bad_approval_attachment_content"), 400);
    return true;
}


// The target's earlier materials of the same request id go, with content objects nothing else
// refers to any more.
bool removeReplacedMaterials(QSqlDatabase db, qint64 tenantId, const ApprovalTarget &target, const QString &requestId,
                             QString *err, int *status)
{
    const QString &targetType = target.targetType;
    const QString &targetId = target.targetId;
    QList<qint64> replacedObjects;
    {
        // The object ids have to be read before the DELETE, because the rows that hold them are
        // about to go. COALESCE makes rows without a request id compare as the empty string, the
        // counterpart of kivsSqlNullIfEmpty in the insert.
        KivsSql q(db,
                  QStringLiteral("SELECT content_object_id FROM approval_material WHERE tenant_id=? AND target_type=? "
                                 "AND target_id=? AND COALESCE(request_id, '')=? AND content_object_id IS NOT NULL"),
                  {tenantId, targetType, targetId, requestId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("approval_material_replaced_object_query_failed:%1").arg(q.error()),
                        500);
        while (q.next())
            replacedObjects << q.value(0).toLongLong();
    }
    {
        KivsSql q(db,
                  QStringLiteral("DELETE FROM approval_material WHERE tenant_id=? AND target_type=? AND target_id=? AND "
                                 "COALESCE(request_id, '')=?"),
                  {tenantId, targetType, targetId, requestId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("approval_material_clear_failed:%1").arg(q.error()), 500);
    }
    // Runs after the rows are gone, so a replaced row no longer points at the object being
    // considered. A negative result alone counts as failure.
    for (qint64 objectId : replacedObjects) {
        QString objectErr;
        if (KivsContentReferenceBook::deleteUnusedApprovalObject(db, objectId, &objectErr) < 0)
            return kivsFailed(err, status,
                              QStringLiteral("approval_material_replaced_object_delete_failed:%1").arg(objectErr), 500);
    }
    return true;
}

// How long attachments of a pending approval are kept: the tenant's pending_approval_file_days,
// clamped to 1..30.
bool materialRetentionDays(QSqlDatabase db, qint64 tenantId, int *days, QString *err, int *status)
{
    // A tenant without a policy row is an error, not a case for a default. A stored 0 or NULL
    // gives 1 day, and 90 gives 30.
    KivsSql q(db, QStringLiteral("SELECT pending_approval_file_days FROM tenant_storage_policy WHERE tenant_id=?"),
              {tenantId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_material_retention_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("storage_policy_missing"), 500);
    *days = std::clamp(q.value(0).toInt(), 1, 30);
    return true;
}

// What every material row of one store shares.
struct MaterialStore {
    // user and target are borrowed, so this struct must not outlive the store call that fills it.
    // One now and one expiresAt give all rows of a store the same times.
    const AuthUser &user;
    const ApprovalTarget &target;
    QString requestId;
    QString nodeId;
    qint64 now = 0;
    qint64 expiresAt = 0;
};

// One material row; an attachment also gets its content object, artifact and reference.
bool insertMaterial(QSqlDatabase db, const MaterialStore &w, const ValidatedApprovalMaterial &m, QString *err,
                    int *status)
{
    const AuthUser &user = w.user;
    const ApprovalTarget &target = w.target;
    const QString &requestId = w.requestId;
    const QString &nodeId = w.nodeId;
    const qint64 now = w.now;
    const qint64 expiresAt = w.expiresAt;
    const bool attachment = m.kind == QLatin1String("attachment");
    QString sha;
    if (attachment) {
        const QByteArray bytes = decodeContent(m.content);
        sha = sha256Hex(bytes);
        // The bytes stored must be the bytes scanned.
        if (bytes.size() != m.size || sha != m.sha256)
            return kivsFailed(err, status, QStringLiteral("bad_approval_attachment_content"), 400);
    }
    // A note fills text_value and leaves the file columns NULL with sizes of 0; an attachment does
    // the reverse. Only attachments get an expiry here.
    KivsSql ins(db,
                QStringLiteral("INSERT INTO approval_material(corp_id, tenant_id, material_id, request_id, "
                               "approval_type, target_type, target_id, material_kind, text_value, name, mime_type, "
                               "size, original_size, sha256, content_b64, material_expires_at, public_share_visible, "
                               "created_by, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                               "?, ?, 0, ?, ?, ?)"),
                {user.corpId, user.tenantId, m.materialId, kivsSqlNullIfEmpty(requestId), target.approvalType,
                 target.targetType, target.targetId, m.kind, attachment ? QVariant() : QVariant(m.text),
                 attachment ? QVariant(m.name) : QVariant(), attachment ? QVariant(m.mimeType) : QVariant(),
                 attachment ? m.size : 0, attachment ? m.size : 0, attachment ? QVariant(sha) : QVariant(),
                 attachment ? QVariant(m.content) : QVariant(), attachment ? QVariant(expiresAt) : QVariant(),
                 user.userId, now, now});
    if (!ins.ok())
        return kivsFailed(err, status, QStringLiteral("approval_material_insert_failed:%1").arg(ins.error()), 500);
    if (!attachment)
        return true;
    // Row and content object refer to each other. The row goes in first because the object needs
    // its id, and the UPDATE below then writes the object's id back into the row.
    const qint64 materialRow = ins.lastInsertId().toLongLong();

    KivsApprovalAttachment held;
    held.corpId = user.corpId;
    held.tenantId = user.tenantId;
    held.materialId = m.materialId;
    held.materialRow = materialRow;
    held.size = m.size;
    held.sha256 = sha;
    held.ownerUserId = user.userId;
    held.expiresAt = expiresAt;
    QString objectErr;
    const qint64 objectRow = KivsContentReferenceBook::insertApprovalAttachmentObject(db, held, nodeId, now, &objectErr);
    if (objectRow < 0)
        return kivsFailed(err, status, QStringLiteral("approval_content_object_insert_failed:%1").arg(objectErr), 500);

    KivsSql bind(db, QStringLiteral("UPDATE approval_material SET content_object_id=? WHERE id=?"),
                 {objectRow, materialRow});
    // Exactly one row must change. A statement that ran but matched nothing is reported as
    // "rows=0" instead of a database error.
    if (!bind.ok() || bind.rows() != 1)
        return kivsFailed(err, status,
                    QStringLiteral("approval_content_object_bind_failed:%1")
                        .arg(bind.ok() ? QStringLiteral("rows=%1").arg(bind.rows()) : bind.error()),
                    500);

    // Artifact and reference both need objectRow, so they follow the object. A failure at any step
    // returns with the earlier rows still written and nothing here undoes them; the caller has to
    // roll back its transaction.
    QString artifactErr;
    if (KivsContentArtifactBook::insertApprovalAttachmentArtifact(db, objectRow, user.corpId, user.tenantId,
                                                                  m.materialId, materialRow, sha, now, &artifactErr)
        < 0)
        return kivsFailed(err, status, QStringLiteral("approval_content_artifact_insert_failed:%1").arg(artifactErr),
                          500);

    QString referenceErr;
    if (KivsContentReferenceBook::insertApprovalReference(db, objectRow, held, now, &referenceErr) < 0)
        return kivsFailed(err, status, QStringLiteral("approval_content_reference_insert_failed:%1").arg(referenceErr),
                          500);
    return true;
}

} // namespace

// The order is fixed: settle the batch, check the reservation, remove what is replaced, insert,
// then consume the reservation. deferred receives only scans made inside this call; the scans of a
// prepared batch are already in the caller's hands.
bool KivsApprovalMaterialService::storeApprovalMaterialsForTarget(const AuthUser &user, const ApprovalTarget &target,
                                                                  const QString &requestId, const QJsonObject &payload,
                                                                  const QString &storageReservationId, QString *err,
                                                                  int *status,
                                                                  QList<KivsAntivirusDeferredScan> *deferred,
                                                                  const ApprovalMaterialBatch *prepared) const
{
    const QString &targetId = target.targetId;
    kivsSetStatus(status, 200);
    if (target.approvalType.isEmpty() || target.targetType.isEmpty() || targetId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("bad_approval_material_target"), 400);

    // What is stored is what was validated and scanned: a batch prepared before the transaction for
    // this target, or one prepared (and scanned) here.
    ApprovalMaterialBatch own;
    const ApprovalMaterialBatch *batch = prepared;
    if (batch) {
        if (!preparedBatchMatches(batch, target, payload, err, status))
            return false;
    } else {
        const bool ok = prepareApprovalMaterials(user, target.approvalType, target.targetType, targetId, payload, &own,
                                                 err, status);
        // Appended before the result is tested, so the scan that caused a refusal reaches the
        // caller too.
        if (deferred)
            deferred->append(own.scans);
        if (!ok)
            return false;
        batch = &own;
    }
    KivsStorageCapacity storage(m_config, m_db);
    const qint64 needed = kivsapproval::approvalMaterialStorageBytes(payload);
    if (needed > 0) {
        KivsStorageError first;
        KivsStorageError second;
        // A reservation is accepted under the target id or under the metadata fingerprint. When
        // both fail, the error of the second attempt is the one remembered and returned, with
        // status 507.
        if (!storage.validateReservation(storageReservationId, user.tenantId, targetId, QStringLiteral("database"),
                                         needed, &first)
            && !storage.validateReservation(storageReservationId, user.tenantId,
                                            kivsapproval::approvalAttachmentMetadataFingerprint(payload),
                                            QStringLiteral("database"), needed, &second)) {
            KivsStorageCapacity::rememberError(second);
            return kivsFailed(err, status,
                        second.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : second.code, 507);
        }
    }

    int days = 0;
    // Removal must come before the inserts: new rows carry the same target and request id, and the
    // DELETE would take them along. It also runs for an empty batch, so storing a payload without
    // materials clears the earlier ones.
    if (!removeReplacedMaterials(m_db, user.tenantId, target, requestId, err, status)
        || !materialRetentionDays(m_db, user.tenantId, &days, err, status))
        return false;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // With 7 days, attachments expire at now + 604,800.
    const MaterialStore store{user, target, requestId, m_config.nodeId, now, now + qint64(days) * kDaySeconds};
    for (const ValidatedApprovalMaterial &m : batch->materials) {
        if (!insertMaterial(m_db, store, m, err, status))
            return false;
    }
    // The reservation is used up only once all rows are in, with the same amount that was checked
    // above, and its database role is released after that.
    if (needed > 0) {
        QString storageErr;
        if (!storage.consumeReservation(storageReservationId, QStringLiteral("database"), needed, &storageErr)
            || !storage.releaseReservationRole(storageReservationId, QStringLiteral("database"),
                                               QStringLiteral("approval_material_committed"), &storageErr))
            return kivsFailed(err, status,
                        storageErr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : storageErr, 500);
    }
    return true;
}

bool KivsApprovalMaterialService::persistDeferredAntivirusScans(const AuthUser &user, const QString &approvalType,
                                                                const QString &targetType, const QString &targetId,
                                                                const QList<KivsAntivirusDeferredScan> &scans,
                                                                QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    const KivsAntivirusScans antivirus(m_config, m_db);
    // Stops at the first scan that cannot be recorded; those before it in the list have already
    // been handed over.
    for (const KivsAntivirusDeferredScan &scan : scans) {
        QString scanErr;
        int scanStatus = 200;
        // Each scan reports into its own variables, so a failure that sets no text or no error
        // status still yields both: a false result with scanStatus left at 200 becomes 500.
        if (!antivirus.persistDeferredApprovalScan(user, approvalType, targetType, targetId, scan, &scanErr,
                                                   &scanStatus))
            return kivsFailed(err, status,
                        scanErr.isEmpty() ? QStringLiteral("antivirus_deferred_scan_persist_failed") : scanErr,
                        scanStatus >= 400 ? scanStatus : 500);
    }
    return true;
}
