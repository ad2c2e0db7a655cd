// Public task extract downloads: anyone holding the link of a task file policy (and, for a policy
// with a code, a grant from verifying it) downloads the files the policy covers.
#include "filepolicy/kivs_file_policy.h"

#include "antivirus/kivs_antivirus.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "base/kivs_task_state.h"
#include "base/kivs_time.h"
#include "content/kivs_content_download_access.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "filepolicy/kivs_extract_grant.h"
#include "filepolicy/kivs_file_policy_request.h"

#include <QFileInfo>
#include <QUrl>

using namespace kivs_file_policy;

namespace {

// The policy row a public download decides on.
struct PublicTaskPolicy {
    QString corpId;
    QString taskId;
    QString fileId;
    QString mode;
    qint64 validFrom = 0;
    qint64 validUntil = 0;
    bool revoked = false;
    QString approval;
    bool hasCode = false;
    qint64 limit = 0;
};

// The task file a public download serves.
struct PublicTaskFile {
    QString srcNode;
    bool taskUsable = false;
    qint64 filePk = 0;
    QString name;
    qint64 size = 0;
    QString sha256;
    QString status;
    qint64 contentObjectId = 0;
    QString errorCode;
};

QString publicTaskDownloadUrl(const QString &policyId, const QString &fileId, const QString &grantId)
{
    const QString path = QStringLiteral("/public/extract/task/%1/%2")
                             .arg(QString::fromLatin1(QUrl::toPercentEncoding(policyId)),
                                  QString::fromLatin1(QUrl::toPercentEncoding(fileId)));
    if (grantId.isEmpty())
        return path;
    return QStringLiteral("%1?%2").arg(path, QStringLiteral("grantId=")
                                                 + QString::fromLatin1(QUrl::toPercentEncoding(grantId)));
}

bool readPolicy(QSqlDatabase db, qint64 tenantId, const QString &policyId, PublicTaskPolicy *p, QString *err,
                int *status)
{
    KivsCachedSql q(db, "SELECT corp_id, task_id, file_id, permission_mode, valid_from, valid_until, revoked_at "
                    "IS NOT NULL, approval_status, extract_code_hash, extract_count_limit FROM "
                    "file_outbound_policy WHERE tenant_id=? AND policy_id=? AND task_id<>'__library__'",
                    {tenantId, policyId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("extract_policy_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("policy_not_found"), 404);
    p->corpId = q.value(0).toString();
    p->taskId = q.value(1).toString();
    p->fileId = q.value(2).isNull() ? QString() : q.value(2).toString();
    p->mode = q.value(3).toString();
    p->validFrom = q.value(4).isNull() ? 0 : q.value(4).toLongLong();
    p->validUntil = q.value(5).isNull() ? 0 : q.value(5).toLongLong();
    p->revoked = q.value(6).toInt() == 1;
    p->approval = q.value(7).toString();
    p->hasCode = !q.value(8).isNull() && !q.value(8).toByteArray().isEmpty();
    p->limit = q.value(9).toLongLong();
    return true;
}

// Approval state, validity, mode and coverage of the policy for this file.
bool policyAllows(const PublicTaskPolicy &p, const QString &fileId, bool preview, qint64 now, QString *err,
                  int *status)
{
    if (!KivsExtractGrant::requireApprovedPolicyState(p.revoked, p.approval, err, status)) {
        kivsSetStatus(status, 403);
        return false;
    }
    if ((p.validFrom > 0 && p.validFrom > now) || (p.validUntil > 0 && p.validUntil < now))
        return kivsFailed(err, status, QStringLiteral("policy_expired"), 403);
    const bool allowed = p.mode == QLatin1String("download") || (preview && p.mode == QLatin1String("previewOnly"));
    if (!allowed) {
        return kivsFailed(err, status,
                          p.mode == QLatin1String("previewOnly") ? QStringLiteral("preview_only_download_denied")
                                                                 : QStringLiteral("permission_denied"),
                          403);
    }
    if (!p.fileId.isEmpty() && p.fileId != fileId)
        return kivsFailed(err, status, QStringLiteral("file_not_in_extract_policy"), 403);
    return true;
}

// A library upload task's file is never served through a task link, even by a policy an older version
// let its owner set: library files leave only through approved share links.
bool readTaskFile(QSqlDatabase db, qint64 tenantId, const QString &taskId, const QString &fileId, PublicTaskFile *f,
                  QString *err, int *status)
{
    KivsCachedSql q(db, "SELECT t.src_node, t.status, t.cancelled_at, COALESCE(t.approval_status, 'approved'), "
                    "tf.id, tf.name, tf.size, COALESCE(NULLIF(tf.sha256_server, ''), tf.sha256_client), "
                    "tf.status, COALESCE(tf.content_object_id, 0), COALESCE(tf.error_code, '') FROM task t "
                    "JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND "
                    "tf.file_id=? AND " KIVS_SQL_TRANSFER_TASK("t."),
                    {tenantId, taskId, fileId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("extract_file_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
    f->srcNode = q.value(0).toString();
    f->taskUsable = kivsParseTaskStatus(q.value(1).toString()) != KivsTaskStatus::Cancelled && q.value(2).isNull()
                    && q.value(3).toString() == QLatin1String("approved");
    f->filePk = q.value(4).toLongLong();
    f->name = q.value(5).toString();
    f->size = q.value(6).toLongLong();
    f->sha256 = q.value(7).toString();
    f->status = q.value(8).toString();
    f->contentObjectId = q.value(9).toLongLong();
    f->errorCode = q.value(10).toString();
    return true;
}

// The task and file must be deliverable: task live and approved, file finished, stored, clean.
bool fileDeliverable(const KivsConfig &config, QSqlDatabase db, const PublicTaskFile &f, QString *err, int *status)
{
    if (!f.taskUsable)
        return kivsFailed(err, status, QStringLiteral("state_conflict"), 409);
    const KivsTaskStatus fileStatus = kivsParseTaskStatus(f.status);
    if (fileStatus != KivsTaskStatus::Finished) {
        if (fileStatus == KivsTaskStatus::Failed) {
            const QString reason = KivsAntivirusService::publicAccessReason(f.errorCode);
            return kivsFailed(err, status, reason.isEmpty() ? QStringLiteral("file_error") : reason, 409);
        }
        return kivsFailed(err, status, QStringLiteral("file_not_ready"), 409);
    }
    if (f.contentObjectId < 1)
        return kivsFailed(err, status, QStringLiteral("storage_metadata_unavailable"), 500);
    // A link outliving the file's download period serves it no longer, as the recipients' own
    // download and the link's preview refuse it.
    QString expiryErr;
    const bool expired = kivsFileCacheDownloadExpired(db, f.filePk, &expiryErr);
    if (!expiryErr.isEmpty())
        return kivsFailed(err, status, expiryErr, 500);
    if (expired)
        return kivsFailed(err, status, QStringLiteral("download_cache_expired"), 410);
    return KivsAntivirusService(config, db).requireTaskFileClean(f.filePk, err, status);
}

} // namespace

bool KivsFilePolicyService::taskExtractDownloadFilePublic(const QJsonObject &request,
                                                          KivsPublicTaskExtractDownload *download, QString *err,
                                                          int *status) const
{
    kivsSetStatus(status, 200);
    AuthUser visitor;
    if (!publicUserForPolicy(request, &visitor, err, status))
        return false;
    const QString policyId = requestPolicyId(request);
    const QString grantId = kivsReqString(request, QStringLiteral("grantId"));
    const QString fileId = kivsReqString(request, QStringLiteral("fileId"));
    if (policyId.isEmpty() || fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_extract_download_id"), 400);
    const QString entryKey = QStringLiteral("share:") + policyId;
    const quint64 generation = KivsDownloadAccessRegistry::downloadEntryGeneration(visitor.tenantId, entryKey);

    PublicTaskPolicy policy;
    if (!readPolicy(m_db, visitor.tenantId, policyId, &policy, err, status))
        return false;
    const qint64 now = kivsNowSecs();
    const bool preview = reqBoolAny(request, {"preview", "previewOnly", "preview_only"});
    const bool counting = request.value(QStringLiteral("consume")) == QJsonValue(true);
    if (!policyAllows(policy, fileId, preview, now, err, status))
        return false;
    const KivsExtractDownload grantUse{visitor.tenantId, policyId, grantId, 0, policy.taskId, fileId};
    if (policy.hasCode) {
        if (grantId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_extract_download_id"), 400);
        if (!KivsExtractGrant::validate(m_db, grantUse, now, err, status))
            return false;
    }
    if (!counting && !KivsExtractGrant::checkFileCount(m_db, visitor.tenantId, policyId, fileId, policy.limit, err,
                                                       status))
        return false;

    PublicTaskFile file;
    if (!readTaskFile(m_db, visitor.tenantId, policy.taskId, fileId, &file, err, status)
        || !fileDeliverable(m_config, m_db, file, err, status))
        return false;
    QString plainPath = finalPath(m_config, file.srcNode, tenantStorageSegment(visitor.tenantId), policy.taskId,
                                  fileId);
    if (!QFileInfo::exists(plainPath)) {
        QString reason;
        const KivsTaskPlainFile ref{file.filePk, file.srcNode, visitor.tenantId, policy.corpId, policy.taskId, fileId};
        if (!m_plainCopies || !m_plainCopies->preparePlain(m_config, m_db, ref, &plainPath, &reason))
            return kivsFailed(err, status, reason.isEmpty() ? QStringLiteral("file_content_unavailable") : reason, 409);
    }

    if (counting) {
        if (!KivsExtractGrant::enforcePublicRateLimit(m_db, visitor.tenantId, visitor.corpId, policyId,
                                                      kivsReqString(request, QStringLiteral("_publicClientIp")),
                                                      grantId, QStringLiteral("bytes"), kKivsPublicBytesLimit,
                                                      kKivsPublicBytesWindowSeconds, err, status))
            return false;
        const bool counted =
            policy.hasCode ? KivsExtractGrant::consume(m_db, grantUse, now, err, status)
                           : KivsExtractGrant::consumeFileCount(m_db, policy.corpId, visitor.tenantId, policyId, fileId,
                                                                policy.limit, now, err, status);
        if (!counted)
            return false;
    }
    if (download) {
        download->policyId = policyId;
        download->taskId = policy.taskId;
        download->fileId = fileId;
        download->fileName = file.name;
        download->mimeType = QStringLiteral("application/octet-stream");
        download->sha256 = file.sha256;
        download->path = plainPath;
        download->downloadUrl = publicTaskDownloadUrl(policyId, fileId, grantId);
        download->corpId = policy.corpId;
        download->entryKey = entryKey;
        download->tenantId = visitor.tenantId;
        download->contentObjectId = file.contentObjectId;
        download->entryGeneration = generation;
        download->size = file.size;
    }
    kivsSetStatus(status, 200);
    return true;
}

QJsonObject KivsFilePolicyService::taskExtractDownloadPublic(const QJsonObject &request, const QString &clientIp,
                                                             QString *err, int *status) const
{
    KivsPublicTaskExtractDownload d;
    if (!taskExtractDownloadFilePublic(withPublicClientIp(request, clientIp), &d, err, status))
        return {};
    QJsonObject answer{{"policyId", d.policyId}, {"taskId", d.taskId},     {"fileId", d.fileId},
                       {"fileName", d.fileName}, {"size", d.size},         {"sha256", d.sha256},
                       {"mimeType", d.mimeType}, {"downloadUrl", d.downloadUrl}};
    const QString grantId = kivsReqString(request, QStringLiteral("grantId"));
    if (!grantId.isEmpty())
        answer.insert(QStringLiteral("grantId"), grantId);
    return answer;
}
