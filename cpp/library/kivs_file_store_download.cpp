// The download decisions of library files: through a share link (signed-in recipients and public
// link holders) and as a resource of a project group. Each fills a KivsFileLibraryDownload that a
// byte route streams; the authorising JSON calls answer its facts and the byte-route URL.
#include "library/kivs_file_store.h"
#include "library/kivs_file_store_internal.h"

#include "base/kivs_error.h"
#include "base/kivs_group_permission_mode.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_request_context.h"
#include "content/kivs_content_download_access.h"
#include "db/kivs_db_sql.h"
#include "filepolicy/kivs_extract_grant.h"
#include "filepolicy/kivs_file_policy_request.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

using kivs_file_policy::reqBoolAny;
using kivs_file_policy::requestPolicyId;
using kivslibrary::urlSegment;

namespace {

struct SharePolicy {
    QString corpId;
    QString mode;
    QStringList coveredIds;
    qint64 validUntil = 0;
    bool revoked = false;
    QString approval;
    bool codeRequired = false;
    qint64 limit = 0;
};

// The library row a download serves.
struct LibraryRow {
    QString name;
    qint64 size = 0;
    QString mimeType;
    QString storageKey;
    QString status;
    qint64 contentObjectId = 0;
    QString corpId;
};

bool readSharePolicy(QSqlDatabase db, qint64 tenantId, const QString &policyId, SharePolicy *p, QString *err,
                     int *status)
{
    KivsSql q(db,
              QStringLiteral("SELECT corp_id, permission_mode, recipient_scope, valid_until, revoked_at IS NOT NULL, "
                             "approval_status, extract_code_hash, extract_count_limit FROM file_outbound_policy "
                             "WHERE tenant_id = ? AND policy_id = ? AND task_id = '__library__'"),
              {tenantId, policyId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("extract_policy_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("policy_not_found"), 404);
    p->corpId = q.value(0).toString();
    p->mode = q.value(1).toString();
    const QJsonObject scope = QJsonDocument::fromJson(q.value(2).toString().toUtf8()).object();
    for (const QJsonValue &v : scope.value(QStringLiteral("libraryFileIds")).toArray()) {
        const QString id = v.isString() ? v.toString().trimmed() : QString();
        if (!id.isEmpty())
            p->coveredIds.append(id);
    }
    p->validUntil = q.value(3).isNull() ? 0 : q.value(3).toLongLong();
    p->revoked = q.value(4).toInt() == 1;
    p->approval = q.value(5).toString();
    p->codeRequired = !q.value(6).isNull() && !q.value(6).toByteArray().isEmpty();
    p->limit = q.value(7).toLongLong();
    return true;
}

// Approval state, expiry, mode and coverage, in that order.
bool shareAllows(const SharePolicy &p, const QString &fileId, bool preview, qint64 now, QString *err, int *status)
{
    if (!KivsExtractGrant::requireApprovedPolicyState(p.revoked, p.approval, err, status))
        return false;
    if (p.validUntil > 0 && p.validUntil < now)
        return kivsFailed(err, status, QStringLiteral("policy_expired"), 403);
    if (p.mode == QLatin1String("previewOnly") && !preview)
        return kivsFailed(err, status, QStringLiteral("preview_only_download_denied"), 403);
    if (p.mode != QLatin1String("download") && p.mode != QLatin1String("previewOnly"))
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    if (!p.coveredIds.contains(fileId))
        return kivsFailed(err, status, QStringLiteral("file_not_in_extract_policy"), 403);
    return true;
}

bool readLibraryRow(QSqlDatabase db, qint64 tenantId, const QString &fileId, LibraryRow *row, QString *err, int *status)
{
    KivsSql q(db,
              QStringLiteral("SELECT f.name, f.size, COALESCE(f.mime_type, ''), COALESCE(f.storage_key, ''), f.status, "
                             "COALESCE(f.content_object_id, 0), f.corp_id FROM file_library f WHERE f.tenant_id = ? "
                             "AND f.file_id = ?"),
              {tenantId, fileId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("extract_file_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next() || q.value(4).toString() == QLatin1String("deleted"))
        return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
    *row = {q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toString(), q.value(3).toString(),
            q.value(4).toString(), q.value(5).toLongLong(), q.value(6).toString()};
    return true;
}

} // namespace

// Antivirus, availability and readable bytes of a library row: what every library download checks
// after its own access rule. Fills the record's file facts and path.
static bool resolveLibraryBytes(const KivsConfig &config, QSqlDatabase db, qint64 tenantId, const QString &fileId,
                                const LibraryRow &row, KivsFileLibraryDownload *d, QString *err, int *status)
{
    if (!kivslibrary::requireLibrarySecurityForAccess(config, db, tenantId, fileId, row.status, row.storageKey, err,
                                                      status))
        return false;
    if (row.storageKey.isEmpty() || row.contentObjectId <= 0 || row.status != QLatin1String("ready"))
        return kivsFailed(err, status, QStringLiteral("file_content_unavailable"), 409);
    kivslibrary::LibrarySourceTaskRef source;
    if (!kivslibrary::loadLibrarySourceTaskRef(db, tenantId, fileId, &source, err, status))
        return false;
    const QString path = kivslibrary::readableLibraryContentPath(config, db, tenantId, row.storageKey, source, err,
                                                                 status);
    if (path.isEmpty())
        return false;
    d->fileId = fileId;
    d->fileName = row.name;
    d->mimeType = row.mimeType;
    d->path = path;
    d->corpId = row.corpId;
    d->tenantId = tenantId;
    d->contentObjectId = row.contentObjectId;
    d->size = row.size;
    return true;
}

bool KivsFileStoreService::fileExtractDownloadFile(const AuthUser &user, const QJsonObject &body,
                                                   KivsFileLibraryDownload *download, QString *err, int *status) const
{
    const bool publicCaller = user.actorType == KivsActorType::Public;
    QString callerCorp = user.corpId;
    if (publicCaller) {
        if (user.tenantId <= 0 || user.corpId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_public_grant_context"), 403);
    } else if (!validateCorp(user, body, &callerCorp, err, status)) {
        return false;
    }
    const QString policyId = requestPolicyId(body);
    const QString grantId = kivsReqString(body, QStringLiteral("grantId"));
    const QString fileId = kivsReqString(body, QStringLiteral("fileId"));
    if (policyId.isEmpty() || fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_extract_download_id"), 400);
    KivsFileLibraryDownload d;
    d.policyId = policyId;
    d.entryKey = QStringLiteral("share:") + policyId;
    d.accessGeneration = KivsDownloadAccessRegistry::downloadAccessGeneration(user.tenantId, fileId);
    d.entryGeneration = KivsDownloadAccessRegistry::downloadEntryGeneration(user.tenantId, d.entryKey);

    SharePolicy p;
    if (!readSharePolicy(m_db, user.tenantId, policyId, &p, err, status))
        return false;
    const bool preview = reqBoolAny(body, {"preview", "previewOnly", "preview_only"});
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (!shareAllows(p, fileId, preview, now, err, status))
        return false;
    if (p.codeRequired) {
        if (grantId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_extract_download_id"), 400);
        const KivsExtractDownload use{user.tenantId, policyId, grantId, user.userId, kKivsLibraryTaskId, fileId};
        if (!KivsExtractGrant::validate(m_db, use, now, err, status))
            return false;
    }
    if (!KivsExtractGrant::checkFileCount(m_db, user.tenantId, policyId, fileId, p.limit, err, status))
        return false;
    LibraryRow row;
    if (!readLibraryRow(m_db, user.tenantId, fileId, &row, err, status)
        || !resolveLibraryBytes(m_config, m_db, user.tenantId, fileId, row, &d, err, status))
        return false;

    d.count = {true, p.corpId, p.limit, p.codeRequired, grantId, user.userId, publicCaller, callerCorp,
               kivsReqString(body, QStringLiteral("_publicClientIp"))};
    d.downloadUrl = QStringLiteral("%1/%2/%3")
                        .arg(user.role == QLatin1String("public") ? QStringLiteral("/public/extract/library")
                                                                  : QStringLiteral("/extract/library"),
                             urlSegment(policyId), urlSegment(fileId));
    if (!grantId.isEmpty())
        d.downloadUrl += QStringLiteral("?grantId=") + urlSegment(grantId);
    if (download)
        *download = d;
    kivsSetStatus(status, 200);
    return true;
}

bool KivsFileStoreService::fileExtractCountDownload(const KivsFileLibraryDownload &d, QString *err, int *status) const
{
    const KivsLibraryExtractCount &c = d.count;
    if (!c.needed)
        return true;
    if (c.publicCaller
        && !KivsExtractGrant::enforcePublicRateLimit(m_db, d.tenantId, c.callerCorpId, d.policyId, c.clientIp,
                                                     c.grantId, QStringLiteral("bytes"), kKivsPublicBytesLimit,
                                                     kKivsPublicBytesWindowSeconds, err, status))
        return false;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (c.codeRequired) {
        const KivsExtractDownload use{d.tenantId, d.policyId, c.grantId, c.userId, kKivsLibraryTaskId, d.fileId};
        return KivsExtractGrant::consume(m_db, use, now, err, status);
    }
    return KivsExtractGrant::consumeFileCount(m_db, c.policyCorpId, d.tenantId, d.policyId, d.fileId, c.limit, now, err,
                                              status);
}

// The public pseudo-user of the tenant that holds the share policy.
static bool publicUserForLibraryPolicy(QSqlDatabase db, const QJsonObject &body, AuthUser *user, QString *err,
                                       int *status)
{
    kivsSetStatus(status, 200);
    const QString policyId = requestPolicyId(body);
    if (policyId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_policy_id"), 400);
    // A disabled (deleted) tenant's share links lead nowhere.
    KivsSql q(db,
              QStringLiteral("SELECT p.tenant_id, p.corp_id FROM file_outbound_policy p JOIN tenant_corp t ON "
                             "t.id=p.tenant_id AND t.status=0 WHERE p.policy_id = ? AND p.task_id = '__library__' "
                             "ORDER BY p.id LIMIT 2"),
              {policyId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("extract_policy_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("policy_not_found"), 404);
    const qint64 tenantId = q.value(0).toLongLong();
    const QString corpId = q.value(1).toString();
    if (q.next())
        return kivsFailed(err, status, QStringLiteral("policy_ambiguous"), 409);
    return kivsMakePublicGrantActor(tenantId, corpId, user, err, status);
}

bool KivsFileStoreService::fileExtractDownloadFilePublic(const QJsonObject &body, KivsFileLibraryDownload *download,
                                                         QString *err, int *status) const
{
    AuthUser visitor;
    if (!publicUserForLibraryPolicy(m_db, body, &visitor, err, status))
        return false;
    return fileExtractDownloadFile(visitor, body, download, err, status);
}

static QJsonObject extractAnswer(const KivsFileLibraryDownload &d, const QJsonObject &body)
{
    QJsonObject answer{{"policyId", d.policyId}, {"fileId", d.fileId},     {"fileName", d.fileName},
                       {"size", d.size},         {"mimeType", d.mimeType}, {"downloadUrl", d.downloadUrl}};
    const QString grantId = kivsReqString(body, QStringLiteral("grantId"));
    if (!grantId.isEmpty())
        answer.insert(QStringLiteral("grantId"), grantId);
    return answer;
}

QJsonObject KivsFileStoreService::fileExtractDownload(const AuthUser &user, const QJsonObject &body, QString *err,
                                                      int *status) const
{
    KivsFileLibraryDownload d;
    if (!fileExtractDownloadFile(user, body, &d, err, status))
        return {};
    return extractAnswer(d, body);
}

QJsonObject KivsFileStoreService::fileExtractDownloadPublic(const QJsonObject &body, const QString &clientIp,
                                                            QString *err, int *status) const
{
    AuthUser visitor;
    if (!publicUserForLibraryPolicy(m_db, body, &visitor, err, status))
        return {};
    QJsonObject request = kivs_file_policy::withPublicClientIp(body, clientIp);
    request.insert(QStringLiteral("corpId"), visitor.corpId);
    KivsFileLibraryDownload d;
    if (!fileExtractDownloadFile(visitor, request, &d, err, status))
        return {};
    return extractAnswer(d, body);
}

// ---- group resources ----

static QString groupMember(const QJsonObject &body, const char *key, const char *alternative)
{
    return kivsReqStringChain(body, QLatin1String(key), QLatin1String(alternative));
}

bool KivsFileStoreService::groupResourceDownloadFile(const AuthUser &user, const QJsonObject &body,
                                                     KivsFileLibraryDownload *download, QString *err,
                                                     int *status) const
{
    if (!validateCorp(user, body, nullptr, err, status))
        return false;
    const QString groupId = groupMember(body, "groupId", "workspaceId");
    const QString resourceText = groupMember(body, "resourceId", "groupResourceId");
    const QString fileId = groupMember(body, "fileId", "id");
    if (groupId.isEmpty() || resourceText.isEmpty() || fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_group_resource_context"), 400);
    // The resource's row id in plain decimal, the form its removal revokes the download entry by:
    // "042" or "42.0" would find the same row under an entry key no removal ever reaches.
    bool numeric = false;
    const qint64 resourceRow = resourceText.toLongLong(&numeric, 10);
    if (!numeric || resourceRow < 1 || QString::number(resourceRow) != resourceText)
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    const QString resourceId = QString::number(resourceRow);
    KivsFileLibraryDownload d;
    d.entryKey = QStringLiteral("group:%1:%2").arg(groupId, resourceId);
    d.accessGeneration = KivsDownloadAccessRegistry::downloadAccessGeneration(user.tenantId, fileId);
    d.entryGeneration = KivsDownloadAccessRegistry::downloadEntryGeneration(user.tenantId, d.entryKey);

    KivsSql q(m_db,
              QStringLiteral(
                  "SELECT f.name, f.size, COALESCE(f.mime_type, ''), COALESCE(f.storage_key, ''), f.status, "
                  "r.permission_mode, COALESCE(f.content_object_id, 0), f.corp_id FROM project_workspace_resource r "
                  "JOIN project_workspace w ON w.tenant_id = r.tenant_id AND w.workspace_id = r.workspace_id AND "
                  "w.status = 'active' JOIN project_workspace_member m ON m.tenant_id = r.tenant_id AND "
                  "m.workspace_id = r.workspace_id AND m.user_id = ? AND m.status = 'active' JOIN file_library f ON "
                  "f.tenant_id = r.tenant_id AND r.file_id = f.file_id AND f.status != 'deleted' WHERE r.tenant_id = "
                  "? AND r.workspace_id = ? AND r.id = ? AND r.resource_type = 'libraryFile' AND r.file_id = ? "
                  "LIMIT 1"),
              {user.userId, user.tenantId, groupId, resourceRow, fileId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("group_resource_download_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    const LibraryRow row{q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toString(), q.value(3).toString(),
                         q.value(4).toString(), q.value(6).toLongLong(), q.value(7).toString()};
    const std::optional<KivsGroupPermissionMode> mode = kivsGroupPermissionModeFrom(q.value(5).toString());
    q.finish();
    if (!mode)
        return kivsFailed(err, status, QStringLiteral("bad_permission_mode"), 409);
    if (*mode == KivsGroupPermissionMode::PreviewOnly)
        return kivsFailed(err, status, QStringLiteral("preview_only_download_denied"), 403);
    if (!kivsGroupPermissionModeAllowsDownload(*mode))
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    if (!resolveLibraryBytes(m_config, m_db, user.tenantId, fileId, row, &d, err, status))
        return false;
    d.downloadUrl = QStringLiteral("/group-resource/download/%1/%2/%3")
                        .arg(urlSegment(groupId), urlSegment(resourceId), urlSegment(fileId));
    if (download)
        *download = d;
    kivsSetStatus(status, 200);
    return true;
}

QJsonObject KivsFileStoreService::groupResourceDownload(const AuthUser &user, const QJsonObject &body, QString *err,
                                                        int *status) const
{
    KivsFileLibraryDownload d;
    if (!groupResourceDownloadFile(user, body, &d, err, status))
        return {};
    return QJsonObject{{"groupId", groupMember(body, "groupId", "workspaceId")},
                       {"resourceId", groupMember(body, "resourceId", "groupResourceId")},
                       {"fileId", d.fileId},
                       {"fileName", d.fileName},
                       {"size", d.size},
                       {"mimeType", d.mimeType},
                       {"downloadUrl", d.downloadUrl}};
}
