// Share links over library files: an "EX" outbound policy covering the chosen files, a "share"
// content reference per file that keeps its bytes alive while the link lives, and the
// "file.extract" approval request that must pass before anything can be downloaded.
//
// The policy, the references, the request and its materials are written in one write
// transaction, with the attachments scanned before it opens. A request that exists without its
// policy link (or the reverse) could later activate a share by its target id; with one
// transaction every failure, the last link update included, leaves none of these rows behind.
#include "library/kivs_file_store.h"
#include "library/kivs_file_store_internal.h"

#include "approval/kivs_approval.h"
#include "approval/kivs_approval_material_service.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_request_context.h"
#include "content/kivs_content_reference_book.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "filepolicy/kivs_extract_code.h"
#include "filepolicy/kivs_file_policy_request.h"
#include "storage/kivs_share_policy_records.h"
#include "storage/kivs_storage_capacity.h"
#include "task/kivs_task.h"

#include <algorithm>

#include <QDateTime>
#include <QJsonArray>
#include <QRandomGenerator>

using kivs_file_policy::reqBoolAny;
using kivslibrary::isAdmin;

namespace {

constexpr int kWriteAttempts = 8;

// The files a share link covers, in the request's order (a repeated id stays repeated).
struct SharedFiles {
    QJsonArray ids;
    QJsonArray names;
    QJsonArray files;
    qint64 totalSize = 0;
};

// The link's options as the request gives them.
struct ShareOptions {
    QString policyId;
    QString modeAsSent;
    QString mode;            // as stored: "download", "previewOnly" or "disabled"
    QString code;            // plain; empty when none is required
    bool codeRequired = true;
    int countLimit = 0;
    qint64 validUntil = 0;
    QString subject;
    QString note;
    int requiredLevel = 3;
    QJsonArray approvers;
};

QStringList requestedIds(const QJsonObject &body)
{
    QStringList ids;
    const QJsonArray array = body.value(QStringLiteral("fileIds")).toArray();
    if (!array.isEmpty()) {
        for (const QJsonValue &v : array) {
            const QString id = v.isString() ? v.toString().trimmed() : QString();
            if (!id.isEmpty())
                ids.append(id);
        }
        return ids;
    }
    const QString single = kivsReqString(body, QStringLiteral("fileId"));
    if (!single.isEmpty())
        ids.append(single);
    return ids;
}

QJsonArray approverUsernamesForRequest(const QJsonObject &body)
{
    QJsonArray out;
    for (const QJsonValue &v : body.value(QStringLiteral("approverUsernames")).toArray()) {
        const QString name = v.isString() ? v.toString().trimmed() : QString();
        if (!name.isEmpty())
            out.append(name);
    }
    if (out.isEmpty()) {
        const QString one = kivs_file_policy::reqStringAny(body, {"approverUsername", "approver"});
        if (!one.isEmpty())
            out.append(one);
    }
    return out;
}

// A uniformly random six-digit code, leading zeros kept.
QString generatedCode()
{
    const quint64 n = (quint64(QRandomGenerator::system()->generate()) * 1000000ull) >> 32;
    return QStringLiteral("%1").arg(n, 6, 10, QLatin1Char('0'));
}

int countLimitOf(const QJsonObject &body)
{
    int limit = 0;
    if (!kivs_http_detail::wholeInt32(body.value(QStringLiteral("extractCountLimit")), &limit)
        && !kivs_http_detail::wholeInt32(body.value(QStringLiteral("count")), &limit))
        limit = 0;
    return std::max(limit, 0);
}

ShareOptions readOptions(const QJsonObject &body, const SharedFiles &files)
{
    ShareOptions o;
    o.policyId = kivslibrary::newRowId("EX");
    o.modeAsSent = kivsReqString(body, QStringLiteral("permissionMode"));
    o.mode = o.modeAsSent == QLatin1String("previewOnly") || o.modeAsSent == QLatin1String("disabled")
                 ? o.modeAsSent
                 : QStringLiteral("download");
    o.code = kivsReqStringChain(body, QStringLiteral("extractCode"), QStringLiteral("code"));
    o.codeRequired = !o.code.isEmpty()
                     || reqBoolAny(body, {"extractCodeRequired", "extract_code_required", "codeRequired",
                                          "code_required"},
                                   true);
    if (o.codeRequired && o.code.isEmpty())
        o.code = generatedCode();
    o.countLimit = countLimitOf(body);
    o.validUntil = kivsReqInt64(body, QStringLiteral("validUntil"), 0);
    o.requiredLevel = kivsapproval::builtInRequiredApprovalLevelForScenario(QStringLiteral("file.extract"));
    o.approvers = approverUsernamesForRequest(body);
    o.subject = kivsReqStringChain(body, QStringLiteral("subject"), QStringLiteral("title"));
    if (o.subject.isEmpty()) {
        o.subject = files.ids.size() == 1 ? files.names.at(0).toString()
                                          : QStringLiteral("%1 个文件分享").arg(files.ids.size());
    }
    o.note = kivsReqStringChain(body, QStringLiteral("approvalNote"), QStringLiteral("approval_note"));
    return o;
}

QJsonObject approvalPayload(const ShareOptions &o, const SharedFiles &f)
{
    return QJsonObject{{"operation", "extract.create"},
                       {"approvalScenario", "file.extract"},
                       {"requiredApprovalLevel", o.requiredLevel},
                       {"policyId", o.policyId},
                       {"subject", o.subject},
                       {"taskId", kKivsLibraryTaskId},
                       {"fileIds", f.ids},
                       {"fileNames", f.names},
                       {"files", f.files},
                       {"totalSize", f.totalSize},
                       {"approvalNote", o.note},
                       {"approvalLevel", QStringLiteral("level%1").arg(o.requiredLevel)},
                       {"approverUsernames", o.approvers}};
}

// The subject heads the approval request and the visitor's page, so it holds no control
// character; the note may run over several lines and holds no other one. A note that holds one is
// there, only not fit to show: "bad_approval_note", not the code of a missing note.
bool shareTextsFit(const ShareOptions &o, QString *err, int *status)
{
    if (hasControlCharacter(o.subject))
        return kivsFailed(err, status, QStringLiteral("bad_subject"), 400);
    if (hasControlCharacterBesidesLineBreaks(o.note))
        return kivsFailed(err, status, QStringLiteral("bad_approval_note"), 400);
    return true;
}

// The request's two material members, as the reservation and the material store read them.
QJsonObject withMaterialMembers(QJsonObject object, const QJsonObject &body)
{
    if (body.contains(QStringLiteral("approvalAttachments")))
        object.insert(QStringLiteral("approvalAttachments"), body.value(QStringLiteral("approvalAttachments")).toArray());
    const QString reservation = kivsReqString(body, QStringLiteral("approvalStorageReservationId"));
    if (!reservation.isEmpty())
        object.insert(QStringLiteral("approvalStorageReservationId"), reservation);
    return object;
}

} // namespace

// Each chosen file must be the caller's (any file of the tenant for an "admin"), clean and ready;
// the first refused file ends the request before anything is written.
static bool collectSharedFiles(const KivsConfig &config, QSqlDatabase db, const AuthUser &user, const QJsonObject &body,
                               SharedFiles *out, QString *err, int *status)
{
    const QStringList ids = requestedIds(body);
    if (ids.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_file_ids"), 400);
    for (const QString &id : ids) {
        KivsSql q(db,
                  QStringLiteral("SELECT owner_user_id, name, size, COALESCE(storage_key, ''), status FROM "
                                 "file_library WHERE tenant_id = ? AND file_id = ? AND status != 'deleted'"),
                  {user.tenantId, id});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("extract_file_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
        if (!isAdmin(user.role) && q.value(0).toLongLong() != user.userId)
            return kivsFailed(err, status, QStringLiteral("forbidden"), 403);
        const QString name = q.value(1).toString();
        const qint64 size = q.value(2).toLongLong();
        const QString storageKey = q.value(3).toString();
        const QString fileStatus = q.value(4).toString();
        if (!kivslibrary::requireLibrarySecurityForAccess(config, db, user.tenantId, id, fileStatus, storageKey, err,
                                                          status))
            return false;
        if (fileStatus != QLatin1String("ready") || storageKey.isEmpty())
            return kivsFailed(err, status, QStringLiteral("file_content_unavailable"), 409);
        out->ids.append(id);
        out->names.append(name);
        out->files.append(QJsonObject{{"fileId", id}, {"name", name}, {"size", size}, {"sourceType", "library"}});
        out->totalSize += size;
    }
    if (out->ids.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_file_ids"), 400);
    return true;
}

// The policy row and one "share" reference per file, inside the caller's write transaction.
static bool writeShareRows(const KivsConfig &config, QSqlDatabase db, const AuthUser &user, const QString &corpId,
                           const ShareOptions &o, const SharedFiles &f, QString *err, int *status)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject scope{{"sourceType", "fileLibrary"}, {"libraryFileIds", f.ids}, {"fileNames", f.names}};
    KivsSharePolicyRow row;
    row.corpId = corpId;
    row.tenantId = user.tenantId;
    row.policyId = o.policyId;
    row.taskId = kKivsLibraryTaskId;
    row.fileId = f.ids.at(0).toString();
    row.permissionMode = o.mode;
    row.codeHash = o.code.isEmpty() ? QVariant() : QVariant(policyCodeHash(config, o.code));
    row.codeDisplay =
        o.code.isEmpty() ? QVariant() : QVariant(KivsExtractCode::seal(config, user.tenantId, o.policyId, o.code));
    row.countLimit = o.countLimit;
    row.validUntil = o.validUntil > 0 ? QVariant(o.validUntil) : QVariant();
    row.recipientScope = kivsCompactJsonText(scope);
    row.createdBy = user.userId;
    row.createdAt = now;
    row.updatedAt = now;
    // A share link leaves only once its approval request is decided.
    row.approvalStatus = QStringLiteral("pending");
    QString dbErr;
    if (!KivsSharePolicyRecords(db).insert(row, &dbErr))
        return kivsFailed(err, status, QStringLiteral("file_extract_create_failed:%1").arg(dbErr), 500);
    KivsLibraryShareReference share;
    share.tenantId = user.tenantId;
    share.policyId = o.policyId;
    share.ownerUserId = user.userId;
    share.expiresAt = o.validUntil;
    share.policySnapshot = kivsCompactJsonText(
        QJsonObject{{"policyId", o.policyId}, {"permissionMode", o.modeAsSent}, {"validUntil", o.validUntil}});
    for (const QJsonValue &id : f.ids) {
        share.libraryFileId = id.toString();
        QString refErr;
        const qint64 rows = KivsContentReferenceBook::addLibraryShareReference(db, share, now, &refErr);
        if (rows < 0)
            return kivsFailed(err, status, QStringLiteral("file_extract_reference_failed:%1").arg(refErr), 500);
        if (rows != 1)
            return kivsFailed(err, status, QStringLiteral("file_extract_content_object_missing"), 409);
    }
    return true;
}

QJsonObject KivsFileStoreService::fileExtractCreate(const AuthUser &user, const QJsonObject &body, QString *err,
                                                    int *status) const
{
    QString corpId;
    if (!validateCorp(user, body, &corpId, err, status))
        return {};
    SharedFiles files;
    if (!collectSharedFiles(m_config, m_db, user, body, &files, err, status))
        return {};
    const ShareOptions o = readOptions(body, files);
    if (o.note.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_approval_note"), 400);
    // The texts the approvers and the visitor read, checked after every refusal the request gets
    // before space is reserved for it, so that those keep their codes.
    if (!shareTextsFit(o, err, status))
        return {};

    const KivsApprovalService approvals(m_config, m_db);
    const KivsApprovalMaterialService approvalMaterials(m_config, m_db);
    QString reservationId;
    if (!approvalMaterials.reserveApprovalMaterialStorage(user, QStringLiteral("file_extract"), o.policyId,
                                                          QStringLiteral("file.extract:%1").arg(o.policyId),
                                                          withMaterialMembers({}, body), &reservationId, err, status))
        return {};
    KivsStorageCapacity capacity(m_config, m_db);
    KivsReservationReleaseGuard guard(&capacity, reservationId, QStringLiteral("library_upload_not_committed"));
    const ApprovalTarget target{QStringLiteral("file.extract"), QStringLiteral("file_extract"), o.policyId};
    const QJsonObject payload = approvalPayload(o, files);
    const QJsonObject materials = withMaterialMembers(payload, body);
    ApprovalMaterialBatch batch;
    if (!approvalMaterials.prepareApprovalMaterials(user, target.approvalType, target.targetType, o.policyId, materials,
                                                    &batch, err, status))
        return {};

    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("file_extract_tx_begin_failed"), kWriteAttempts))
        return kivsFail(err, status, txErr, 500);
    auto rollback = [&]() {
        kivsapproval::rollbackApprovalWriteTransaction(m_db);
        qWarning("share link not created policyId=%s code=%s", qPrintable(o.policyId), qPrintable(err ? *err : QString()));
        return QJsonObject();
    };
    if (!writeShareRows(m_config, m_db, user, corpId, o, files, err, status))
        return rollback();
    const QJsonObject request = approvals.submitRequest(user, corpId, user.tenantId, target, payload, true, err, status);
    if (err && !err->isEmpty())
        return rollback();
    const QString requestId = kivsReqString(request, QStringLiteral("requestId"));
    if (!approvalMaterials.storeApprovalMaterialsForTarget(user, target, requestId, materials, reservationId, err,
                                                           status, nullptr, &batch))
        return rollback();
    QString linkErr;
    if (KivsSharePolicyRecords(m_db).linkApprovalRequest(user.tenantId, o.policyId, requestId,
                                                         QDateTime::currentSecsSinceEpoch(), &linkErr)
        != 1) {
        kivsFailed(err, status, QStringLiteral("file_extract_approval_link_failed:%1").arg(linkErr), 500);
        return rollback();
    }
    if (!kivsCommitOrRollback(m_db, &txErr, QStringLiteral("file_extract_tx_commit_failed")))
        return kivsFail(err, status, txErr, 500);
    guard.dismiss();
    qInfo("share link created policyId=%s request=%s files=%lld by=%lld", qPrintable(o.policyId), qPrintable(requestId),
          qint64(files.ids.size()), user.userId);
    kivsSetStatus(status, 200);
    return QJsonObject{{"policyId", o.policyId},
                       {"taskId", kKivsLibraryTaskId},
                       {"fileIds", files.ids},
                       {"fileNames", files.names},
                       {"extractCode", o.code},
                       {"extractCodeRequired", o.codeRequired},
                       {"extractCountLimit", o.countLimit},
                       {"approvalStatus", "pending"},
                       {"approvalRequestId", requestId},
                       {"subject", o.subject},
                       {"link", QStringLiteral("/web/extract/%1").arg(o.policyId)}};
}
