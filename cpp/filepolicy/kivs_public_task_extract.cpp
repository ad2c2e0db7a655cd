// Public task extract downloads: anyone holding the link of a task file policy (and, for a policy
// with a code, a grant from verifying it) downloads the files the policy covers. The link is
// decided by the share decision (filepolicy/kivs_share_decision.h); the task file must be
// deliverable and its plain bytes at hand.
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
#include "filepolicy/kivs_share_decision.h"

#include <QFileInfo>
#include <QUrl>

using namespace kivs_file_policy;

namespace {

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

bool KivsFilePolicyService::resolveTaskExtract(const QJsonObject &request, const QString &clientIp,
                                               TaskExtract *out, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    AuthUser visitor;
    const QString policyId = requestPolicyId(request);
    if (!KivsShareDecision::publicVisitor(m_db, policyId, KivsShareTarget::TaskFile, &visitor, err, status))
        return false;
    const QString grantId = kivsReqString(request, QStringLiteral("grantId"));
    const QString fileId = kivsReqString(request, QStringLiteral("fileId"));
    if (policyId.isEmpty() || fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_extract_download_id"), 400);
    KivsPublicTaskExtractDownload &download = out->file;
    download.entryKey = QStringLiteral("share:") + policyId;
    download.entryGeneration = KivsDownloadAccessRegistry::downloadEntryGeneration(visitor.tenantId, download.entryKey);

    KivsShareUse &use = out->use;
    use.tenantId = visitor.tenantId;
    use.fileId = fileId;
    use.grantId = grantId;
    // Always a download: what a "previewOnly" link lets through is the preview service's own
    // look, never a request that calls itself a preview.
    use.preview = false;
    use.publicCaller = true;
    use.clientIp = clientIp;
    const KivsSharePolicy &policy = out->policy;
    if (!KivsShareDecision::read(m_db, visitor.tenantId, policyId, KivsShareTarget::TaskFile, &out->policy, err,
                                 status)
        || !KivsShareDecision::decide(m_db, policy, use, kivsNowSecs(), err, status))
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
    download.policyId = policyId;
    download.taskId = policy.taskId;
    download.fileId = fileId;
    download.fileName = file.name;
    download.mimeType = QStringLiteral("application/octet-stream");
    download.sha256 = file.sha256;
    download.path = plainPath;
    download.downloadUrl = publicTaskDownloadUrl(policyId, fileId, grantId);
    download.corpId = policy.corpId;
    download.tenantId = visitor.tenantId;
    download.contentObjectId = file.contentObjectId;
    download.size = file.size;
    kivsSetStatus(status, 200);
    return true;
}

KivsDownloadGrant KivsFilePolicyService::taskExtractDownloadFilePublic(const QJsonObject &request,
                                                                       const QString &clientIp) const
{
    // The path's link and file and the query's grant; a byte route never serves a preview.
    const QJsonObject asked{{QStringLiteral("policyId"), kivsReqString(request, QStringLiteral("policyId"))},
                            {QStringLiteral("fileId"), kivsReqString(request, QStringLiteral("fileId"))},
                            {QStringLiteral("grantId"), kivsReqString(request, QStringLiteral("grantId"))}};
    TaskExtract extract;
    QString err;
    int status = 200;
    if (!resolveTaskExtract(asked, clientIp, &extract, &err, &status))
        return KivsDownloadGrant::refused(err, status);
    const KivsPublicTaskExtractDownload &d = extract.file;
    KivsDownloadGrant g = KivsDownloadGrant::leasedFile(KivsLeasedStreamKind::Library, d.path, d.fileId, d.corpId,
                                                        d.tenantId, d.contentObjectId, d.fileName, d.mimeType);
    // Revoking the link's entry cuts the download; the task file's own download access does not:
    // the link outlives a recipient's revoked download.
    g.lease.entryKey = d.entryKey;
    g.lease.entryGeneration = d.entryGeneration;
    g.count = [db = m_db, policy = extract.policy, use = extract.use](QString *countErr, int *countStatus) {
        return KivsShareDecision::spend(db, policy, use, kivsNowSecs(), countErr, countStatus);
    };
    return g;
}

QJsonObject KivsFilePolicyService::taskExtractDownloadPublic(const QJsonObject &request, const QString &clientIp,
                                                             QString *err, int *status) const
{
    TaskExtract extract;
    if (!resolveTaskExtract(request, clientIp, &extract, err, status))
        return {};
    // Asked to count, the call spends the download itself, as the byte route would.
    if (request.value(QStringLiteral("consume")) == QJsonValue(true)
        && !KivsShareDecision::spend(m_db, extract.policy, extract.use, kivsNowSecs(), err, status))
        return {};
    const KivsPublicTaskExtractDownload &d = extract.file;
    QJsonObject answer{{"policyId", d.policyId}, {"taskId", d.taskId},     {"fileId", d.fileId},
                       {"fileName", d.fileName}, {"size", d.size},         {"sha256", d.sha256},
                       {"mimeType", d.mimeType}, {"downloadUrl", d.downloadUrl}};
    const QString grantId = kivsReqString(request, QStringLiteral("grantId"));
    if (!grantId.isEmpty())
        answer.insert(QStringLiteral("grantId"), grantId);
    kivsSetStatus(status, 200);
    return answer;
}
