// Approval attachment preview sources. Attachments are kept in the database as Base64 text; the
// resolver writes each content once as a preview source file under the data root
// ("approval-preview-source/<tenant>/<sha256 prefix>/<material>-<name>"), registers it in the
// content ledger and serves it from there like any other source.
#include "preview/kivs_preview_sources.h"

#include "antivirus/kivs_antivirus.h"
#include "approval/kivs_approval.h"
#include "approval/kivs_approval_view_service.h"
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_file_preview.h"
#include "base/kivs_ids.h"
#include "db/kivs_db_statement.h"
#include "preview/kivs_preview_internal.h"
#include "storage/kivs_storage_capacity.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

using kivs_preview::reqString;

namespace {

// One row of the attachment lookup, filled by position from the SELECT in resolveApprovalMaterial,
// so the field order must follow the column order. The corp id comes from the joined request, the
// rest from the attachment itself.
struct MaterialRow {
    QString requestId;
    QString name;
    QString mimeType;
    qint64 size = 0;
    QString contentB64;
    QString corpId;
};

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Whether the file at `path` holds exactly `bytes` (same size, same SHA-256).
bool holdsSameBytes(const QString &path, qint64 size, const QString &sha256)
{
    QFile file(path);
    // A missing file and one of another length both answer false before any hashing, which sends
    // the caller to its write branch.
    if (!file.open(QIODevice::ReadOnly) || file.size() != size)
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A read that breaks off before the end counts as a mismatch, so the file is written anew
    // rather than served.
    if (!hash.addData(&file))
        return false;
    return QString::fromLatin1(hash.result().toHex()) == sha256;
}

// A reader sees the old or the new complete file: the bytes go to a temporary beside the target
// that is renamed over it (0600 whatever the umask).
bool writeAtomically(const QString &path, const QByteArray &bytes)
{
    KivsAtomicFileWriter writer(path, KivsFileAccess::OwnerOnly);
    // The rename in commit() is reached only after every byte was written; a short write ends the
    // chain and leaves the target as it was.
    return writer.open() && writer.write(bytes.constData(), bytes.size()) == bytes.size() && writer.commit();
}

} // namespace

// Returns false with `err` and `status` when the request is refused or a step fails. Returns true
// with `source->reason` set and no file path when the caller may see the attachment but no preview
// can be given. The file path is set only after the bytes are on disk and registered.
bool KivsPreviewSources::resolveApprovalMaterial(const AuthUser &user, const QJsonObject &body, Source *source,
                                                 QString *err, int *status) const
{
    const QString materialId = reqString(body, QStringLiteral("materialId"), reqString(body, QStringLiteral("fileId")));
    if (materialId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_material_id"), 400);
    MaterialRow row;
    {
        // The tenant comes from the signed-in user, not from the body, so another tenant's
        // material id finds no row and ends as 404. The enclosing block ends this statement before
        // the later checks use the same database.
        KivsCachedSql q(m_db,
                        QStringLiteral("SELECT m.request_id, COALESCE(m.name, ''), COALESCE(m.mime_type, ''), m.size, "
                                 "COALESCE(m.content_b64, ''), r.corp_id FROM approval_material m JOIN approval_request r "
                                 "ON r.tenant_id=m.tenant_id AND r.request_id=m.request_id WHERE m.tenant_id=? AND "
                                 "m.material_id=? AND m.material_kind='attachment' LIMIT 1"),
                  {user.tenantId, materialId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("approval_material_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("approval_material_not_found"), 404);
        row = {q.value(0).toString(), q.value(1).toString(), q.value(2).toString(),
               q.value(3).toLongLong(), q.value(4).toString(), q.value(5).toString()};
    }
    const QString requestedCorp = reqString(body, QStringLiteral("corpId"));
    // A body without a corp id is accepted; one that names a corp must name the corp of the
    // request.
    if (!requestedCorp.isEmpty() && requestedCorp != row.corpId)
        return kivsFailed(err, status, QStringLiteral("forbidden"), 403);
    {
        // The caller previews exactly the attachments of the requests whose detail they may see.
        const KivsApprovalViewService approvals(m_config, m_db);
        QString viewErr;
        int viewStatus = 200;
        // The detail is asked for with the ids from the row, so the permission check covers the
        // request that really owns the attachment, whatever the body says.
        const QJsonObject view = approvals.approvalDetail(
            user, QJsonObject{{QStringLiteral("corpId"), row.corpId}, {QStringLiteral("requestId"), row.requestId}},
            &viewErr, &viewStatus);
        if (!viewErr.isEmpty())
            return kivsFailed(err, status, viewErr, viewStatus);
        // An empty detail without an error is a refusal too.
        if (view.isEmpty())
            return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    }
    // The descriptive fields are filled before the checks below, so a source that returns with
    // only a reason still carries its name, type and ids.
    source->sourceType = QStringLiteral("approval_material");
    source->corpId = row.corpId;
    source->tenantId = user.tenantId;
    source->taskId = row.requestId;
    source->approvalRequestId = row.requestId;
    source->fileId = materialId;
    source->fileName = row.name;
    source->fileSize = row.size;
    source->mimeType = kivsPreviewMimeForName(row.name, row.mimeType);
    {
        QString gateErr;
        int gateStatus = 200;
        // The scan gate comes before decoding and writing, so an attachment it refuses is not put
        // on disk by this call.
        if (!KivsAntivirusService(m_config, m_db)
                 .requireApprovalMaterialClean(user.tenantId, materialId, &gateErr, &gateStatus)) {
            source->reason = gateErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : gateErr;
            return true;
        }
    }
    const QByteArray bytes = QByteArray::fromBase64(row.contentB64.toLatin1());
    // Covers both a NULL content column, read as an empty string, and text that decodes to
    // nothing.
    if (bytes.isEmpty()) {
        source->reason = QStringLiteral("approval_attachment_content_unavailable");
        return true;
    }
    // The decoded length replaces the size recorded in the row; the reservation below is computed
    // from it.
    source->fileSize = bytes.size();
    source->sha256 = sha256Hex(bytes);
    const KivsPreviewSupport support = kivsPreviewSupport(row.name, source->mimeType);
    if (!support.supported) {
        source->reason = QStringLiteral("unsupported_preview");
        return true;
    }

    // The folder name takes 24 of the 64 hex digits of the hash, so changed content gets a new
    // folder instead of overwriting the old file. The full hash is still compared before a file is
    // reused.
    const QString dir = QDir(m_config.dataRoot)
                            .filePath(QStringLiteral("approval-preview-source/%1/%2")
                                          .arg(tenantStorageSegment(user.tenantId), source->sha256.left(24)));
    if (!kivsMakeFolders(dir, KivsFileAccess::OwnerOnly)) {
        source->reason = QStringLiteral("approval_attachment_preview_source_unavailable");
        return true;
    }
    // The material id keeps two attachments with equal bytes apart within one folder. Both values
    // go into a single arg() call, so a "%1" inside a file name stays literal.
    const QString path =
        QDir(dir).filePath(QStringLiteral("%1-%2").arg(materialId, kivsPreviewSafeLocalFileName(row.name)));
    // Must be set before the calls below: reservePreviewStorage refuses an empty key, and
    // registerPreviewCache builds the lease owner from it.
    source->previewJobKey = kivsPreviewHashText(
        QStringLiteral("approval-source|%1|%2|%3").arg(QString::number(user.tenantId), materialId, source->sha256));

    // A file already in place needs no new storage, but it is registered again on each call, which
    // also acquires the viewing lease.
    if (holdsSameBytes(path, bytes.size(), source->sha256)) {
        if (!m_previews.registerPreviewCache(*source, path, nullptr, err)) {
            kivsSetStatus(status, 500);
            return false;
        }
    } else {
        QString reserveErr;
        const QString reservationId = m_previews.reservePreviewStorage(*source, &reserveErr);
        if (reservationId.isEmpty()) {
            // A storage refusal becomes 507 with its bare code; any other failure falls through to
            // 500.
            if (kivsSetPreviewStorageError(reserveErr, err, status))
                return false;
            return kivsFailed(err, status,
                              reserveErr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : reserveErr, 500);
        }
        KivsStorageCapacity capacity(m_config, m_db);
        // From here every return before guard.commit() gives the reservation back. `capacity` is
        // declared first because the guard uses it in its destructor, and locals are destroyed in
        // reverse order.
        KivsPreviewReservationGuard guard(&capacity, reservationId);
        if (!writeAtomically(path, bytes)) {
            source->reason = QStringLiteral("approval_attachment_preview_source_unavailable");
            return true;
        }
        if (!m_previews.registerPreviewCache(*source, path, nullptr, err)) {
            // Only the file written by this call is removed; the reuse branch above leaves its
            // file alone when registration fails.
            QFile::remove(path);
            kivsSetStatus(status, 500);
            return false;
        }
        // The reserved data share is given up only once the file is registered with its real size.
        // The guard is committed after that, so a failed release still leaves it to return the
        // reservation.
        if (!capacity.releaseReservationRole(reservationId, QStringLiteral("data"),
                                             QStringLiteral("approval_preview_source_committed"), err)) {
            kivsSetStatus(status, 500);
            return false;
        }
        guard.commit();
    }

    source->filePath = path;
    const bool office = support.type == QLatin1String("office");
    // An office document is announced as "pdf" although the file path still names the original
    // document; the flag passed on tells the two cases apart.
    source->previewType = office ? QStringLiteral("pdf") : support.type;
    return settleServedFile(source, office, bytes.size(), err, status);
}
