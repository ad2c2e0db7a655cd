// The download decisions of library files: through a share link (signed-in recipients and public
// link holders; the link itself is decided by the share decision, filepolicy/kivs_share_decision.h)
// and as a resource of a project group. The authorising JSON calls answer the decision's facts and
// the byte route's URL; the byte routes answer a download grant that the server's download runner
// leases, counts and streams.
#include "library/kivs_file_store.h"
#include "library/kivs_file_store_internal.h"

#include "base/kivs_error.h"
#include "base/kivs_group_permission_mode.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_request_context.h"
#include "base/kivs_time.h"
#include "content/kivs_content_download_access.h"
#include "db/kivs_db_sql.h"
#include "filepolicy/kivs_file_policy_request.h"
#include "filepolicy/kivs_share_decision.h"

using kivs_file_policy::requestPolicyId;
using kivslibrary::urlSegment;

// A decided share-link download: the file, and what its count step spends.
struct KivsFileStoreService::ShareDownload {
    KivsFileLibraryDownload file;
    // The link's terms as they were read for the decision; the count step gets this same copy and
    // does not look the link up again.
    KivsSharePolicy policy;
    // Who asks for which file, under which grant and from which address. decideShareDownload fills
    // it once, and the decision and the later count both work from it, so what is spent is what
    // was decided.
    KivsShareUse use;
};

namespace {

// The library row a download serves.
struct LibraryRow {
    QString name;
    qint64 size = 0;
    QString mimeType;
    QString storageKey;
    QString status;
    // 0 stands for a row without a content object (the queries turn NULL into 0);
    // resolveLibraryBytes refuses such a row.
    qint64 contentObjectId = 0;
    QString corpId;
};

// Fills `row` only on success. A missing row and a "deleted" one give the same 404, so a caller
// cannot tell them apart.
bool readLibraryRow(QSqlDatabase db, qint64 tenantId, const QString &fileId, LibraryRow *row, QString *err, int *status)
{
    // The statement ends with this function. That matters because the next step may have to write
    // a job for a decrypted copy, and an open read on the same connection could make that write
    // fail.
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
    // The antivirus gate comes before the availability check, so a file with a final bad verdict
    // is refused with the gate's own code and not as merely unavailable.
    if (!kivslibrary::requireLibrarySecurityForAccess(config, db, tenantId, fileId, row.status, row.storageKey, err,
                                                      status))
        return false;
    // The gate lets a file through whose scan is still unfinished while its row is not "ready"
    // yet; this check stops it. A row in "processing" with a pending scan passes the gate and gets
    // "file_content_unavailable" here.
    if (row.storageKey.isEmpty() || row.contentObjectId <= 0 || row.status != QLatin1String("ready"))
        return kivsFailed(err, status, QStringLiteral("file_content_unavailable"), 409);
    // Stays empty when no finished task file carries the content, which is not an error. The path
    // lookup can then only use the stored file itself, as it has no source to make a decrypted
    // copy from.
    kivslibrary::LibrarySourceTaskRef source;
    if (!kivslibrary::loadLibrarySourceTaskRef(db, tenantId, fileId, &source, err, status))
        return false;
    const QString path = kivslibrary::readableLibraryContentPath(config, db, tenantId, row.storageKey, source, err,
                                                                 status);
    // An empty path is the failure signal; the lookup has already set the error and status.
    if (path.isEmpty())
        return false;
    // Written only once everything has passed. The entry key, the generations and the URL are left
    // alone, because they belong to the caller's access rule.
    d->fileId = fileId;
    d->fileName = row.name;
    d->mimeType = row.mimeType;
    d->path = path;
    d->corpId = row.corpId;
    d->tenantId = tenantId;
    d->contentObjectId = row.contentObjectId;
    // The size recorded in the row, not one measured on the file at `path`, which may be a
    // decrypted copy elsewhere.
    d->size = row.size;
    return true;
}

// The leased download of a decided library file: the file's download access and the entry
// revoke it.
static KivsDownloadGrant libraryGrant(const KivsFileLibraryDownload &d)
{
    // No count step is set here: a group download goes out as it is, while shareGrant adds one for
    // links.
    KivsDownloadGrant g = KivsDownloadGrant::leasedFile(KivsLeasedStreamKind::Library, d.path, d.fileId, d.corpId,
                                                        d.tenantId, d.contentObjectId, d.fileName, d.mimeType);
    g.lease.fileKey = d.fileId;
    // Carries the generation seen before the checks and does not read it afresh. A fresh read here
    // would take in a revocation that happened during the checks and make the outdated decision
    // look current.
    g.lease.accessGeneration = d.accessGeneration;
    g.lease.entryKey = d.entryKey;
    g.lease.entryGeneration = d.entryGeneration;
    return g;
}

// Runs from the cheapest check to the dearest: tenant scope, ids, link decision, library row, then
// antivirus and bytes. The link is judged before the file is looked up, so a caller the link turns
// away learns nothing about the file's state. Nothing is counted here, so the JSON calls can run
// it without using up a download.
bool KivsFileStoreService::decideShareDownload(const AuthUser &user, const QJsonObject &body, const QString &clientIp,
                                               ShareDownload *out, QString *err, int *status) const
{
    const bool publicCaller = user.actorType == KivsActorType::Public;
    if (publicCaller) {
        // A public visitor's tenant and corp come from the link through publicVisitor, not from a
        // login, so validateCorp is skipped; without both values there is no tenant to decide in.
        if (user.tenantId <= 0 || user.corpId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_public_grant_context"), 403);
    } else if (!validateCorp(user, body, nullptr, err, status)) {
        return false;
    }
    const QString policyId = requestPolicyId(body);
    const QString fileId = kivsReqString(body, QStringLiteral("fileId"));
    if (policyId.isEmpty() || fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_extract_download_id"), 400);
    KivsFileLibraryDownload &d = out->file;
    d.policyId = policyId;
    d.entryKey = QStringLiteral("share:") + policyId;
    // Both generations must be read before the first query about the link or the file. If 4 is
    // read here and a revocation moves it to 5 while the checks run, the grant still carries 4 and
    // is recognisably out of date; read afterwards, it would carry 5 and hide the revocation.
    d.accessGeneration = KivsDownloadAccessRegistry::downloadAccessGeneration(user.tenantId, fileId);
    d.entryGeneration = KivsDownloadAccessRegistry::downloadEntryGeneration(user.tenantId, d.entryKey);

    KivsShareUse &use = out->use;
    use.tenantId = user.tenantId;
    use.fileId = fileId;
    use.grantId = kivsReqString(body, QStringLiteral("grantId"));
    use.userId = user.userId;
    // Always a download: what a "previewOnly" link lets through is the preview service's own
    // look, never a request that calls itself a preview.
    use.preview = false;
    use.publicCaller = publicCaller;
    use.clientIp = clientIp;
    // The order of the two calls matters: read fills the policy that decide judges, and decide is
    // skipped when read fails, so the first error is the one reported.
    if (!KivsShareDecision::read(m_db, user.tenantId, policyId, KivsShareTarget::LibraryFile, &out->policy, err,
                                 status)
        || !KivsShareDecision::decide(m_db, out->policy, use, kivsNowSecs(), err, status))
        return false;
    LibraryRow row;
    if (!readLibraryRow(m_db, user.tenantId, fileId, &row, err, status)
        || !resolveLibraryBytes(m_config, m_db, user.tenantId, fileId, row, &d, err, status))
        return false;
    const QString route = publicCaller ? QStringLiteral("/public/extract/library") : QStringLiteral("/extract/library");
    // Both segments go into one arg call on purpose of correctness: an encoded id may itself
    // contain "%2", as "a/b" becomes "a%2Fb". Chained arg calls would take that for a placeholder;
    // the two-argument form replaces all markers in one pass.
    d.downloadUrl = QStringLiteral("%1/%2/%3").arg(route, urlSegment(policyId), urlSegment(fileId));
    // The grant has to travel in the URL because the byte route decides again from its own
    // request. Policy "p1", file "f 2" and grant "g3" give "/extract/library/p1/f%202?grantId=g3"
    // for a signed-in user.
    if (!use.grantId.isEmpty())
        d.downloadUrl += QStringLiteral("?grantId=") + urlSegment(use.grantId);
    kivsSetStatus(status, 200);
    return true;
}

// The body of a share link's byte route as its decision reads it: the link, the file and the
// grant of the path and query, in the caller's own corp, and never a preview.
static QJsonObject byteRouteShareRequest(const AuthUser &user, const QJsonObject &body)
{
    // Copies named members only, so other members of the request, a corp id among them, do not
    // reach the decision.
    QJsonObject request{{QStringLiteral("policyId"), kivsReqString(body, QStringLiteral("policyId"))},
                        {QStringLiteral("fileId"), kivsReqString(body, QStringLiteral("fileId"))},
                        {QStringLiteral("grantId"), kivsReqString(body, QStringLiteral("grantId"))}};
    // Satisfies the tenant check for a signed-in user. A public visitor needs no corp in the body,
    // since his branch of the decision reads it from the user.
    if (user.actorType != KivsActorType::Public)
        request.insert(QStringLiteral("corpId"), user.corpId);
    return request;
}

// Policy and use are taken by value and moved into the closure, since the grant outlives the
// caller's local ShareDownload; references would dangle by the time the count runs.
static KivsDownloadGrant shareGrant(QSqlDatabase db, KivsSharePolicy policy, KivsShareUse use,
                                    const KivsFileLibraryDownload &d)
{
    KivsDownloadGrant g = libraryGrant(d);
    g.count = [db, policy = std::move(policy), use = std::move(use)](QString *err, int *status) {
        // The clock is read when the count runs, not when the link was decided, so the time
        // between the two is taken into account. The captured database handle refers to the
        // request's connection, which must still be open then.
        return KivsShareDecision::spend(db, policy, use, kivsNowSecs(), err, status);
    };
    return g;
}

KivsDownloadGrant KivsFileStoreService::fileExtractDownloadFile(const AuthUser &user, const QJsonObject &body) const
{
    ShareDownload share;
    QString err;
    int status = 200;
    // The empty address marks a signed-in caller, whose downloads are not charged to an address
    // budget. A refusal is not thrown or logged here but travels inside the returned grant, with
    // its code and status.
    if (!decideShareDownload(user, byteRouteShareRequest(user, body), QString(), &share, &err, &status))
        return KivsDownloadGrant::refused(err, status);
    return shareGrant(m_db, share.policy, share.use, share.file);
}

KivsDownloadGrant KivsFileStoreService::fileExtractDownloadFilePublic(const QJsonObject &body,
                                                                      const QString &clientIp) const
{
    AuthUser visitor;
    QString err;
    int status = 200;
    ShareDownload share;
    // publicVisitor has to succeed first: it supplies the tenant and corp that both the rebuilt
    // request and the decision depend on. The short circuit keeps an unfilled visitor from
    // reaching them.
    if (!KivsShareDecision::publicVisitor(m_db, requestPolicyId(body), KivsShareTarget::LibraryFile, &visitor, &err,
                                          &status)
        || !decideShareDownload(visitor, byteRouteShareRequest(visitor, body), clientIp, &share, &err, &status))
        return KivsDownloadGrant::refused(err, status);
    return shareGrant(m_db, share.policy, share.use, share.file);
}

// Picks the facts a client may see; the absolute server path, the corp and the generations stay
// out of the answer.
static QJsonObject extractAnswer(const KivsFileLibraryDownload &d, const QJsonObject &body)
{
    QJsonObject answer{{"policyId", d.policyId}, {"fileId", d.fileId},     {"fileName", d.fileName},
                       {"size", d.size},         {"mimeType", d.mimeType}, {"downloadUrl", d.downloadUrl}};
    // Echoed from the request, and left out when none was sent, so that the member is not present
    // as an empty string.
    const QString grantId = kivsReqString(body, QStringLiteral("grantId"));
    if (!grantId.isEmpty())
        answer.insert(QStringLiteral("grantId"), grantId);
    return answer;
}

QJsonObject KivsFileStoreService::fileExtractDownload(const AuthUser &user, const QJsonObject &body, QString *err,
                                                      int *status) const
{
    ShareDownload share;
    // Only the file facts of the result are used. The policy and use are dropped, so asking for
    // authorisation repeatedly spends nothing; the count falls due on the byte route.
    if (!decideShareDownload(user, body, QString(), &share, err, status))
        return {};
    return extractAnswer(share.file, body);
}

QJsonObject KivsFileStoreService::fileExtractDownloadPublic(const QJsonObject &body, const QString &clientIp,
                                                            QString *err, int *status) const
{
    AuthUser visitor;
    if (!KivsShareDecision::publicVisitor(m_db, requestPolicyId(body), KivsShareTarget::LibraryFile, &visitor, err,
                                          status))
        return {};
    QJsonObject request = body;
    // Replaces a corp id the visitor may have sent with that of the link's tenant.
    request.insert(QStringLiteral("corpId"), visitor.corpId);
    ShareDownload share;
    if (!decideShareDownload(visitor, request, clientIp, &share, err, status))
        return {};
    return extractAnswer(share.file, body);
}

// ---- group resources ----

static QString groupMember(const QJsonObject &body, const char *key, const char *alternative)
{
    // The first name wins when both are present; the second serves clients that use the other
    // spelling.
    return kivsReqStringChain(body, QLatin1String(key), QLatin1String(alternative));
}

// Membership, the resource and the file are settled by one query, the permission mode by the
// checks after it, and the bytes last. `download` is written only on success.
bool KivsFileStoreService::decideGroupDownload(const AuthUser &user, const QJsonObject &body,
                                               KivsFileLibraryDownload *download, QString *err, int *status) const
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
    // The round trip through text accepts one spelling per row: "+7" parses as 7 but prints as "7"
    // and is refused, "0" fails the range check, and a number too large for 64 bits fails to
    // parse. The answer is the same 403 as for an unknown resource, so the form of the id reveals
    // nothing.
    if (!numeric || resourceRow < 1 || QString::number(resourceRow) != resourceText)
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    const QString resourceId = QString::number(resourceRow);
    KivsFileLibraryDownload d;
    // Group "g1" and resource 42 give "group:g1:42". Removing the resource has to build exactly
    // this key to stop its downloads.
    d.entryKey = QStringLiteral("group:%1:%2").arg(groupId, resourceId);
    d.accessGeneration = KivsDownloadAccessRegistry::downloadAccessGeneration(user.tenantId, fileId);
    d.entryGeneration = KivsDownloadAccessRegistry::downloadEntryGeneration(user.tenantId, d.entryKey);

    // Each access condition is a join or filter, so one row means that all of them hold: the group
    // is active, the user is an active member, the file is not deleted, and the resource is a
    // library file pointing at the requested file id. The last one keeps a valid resource id from
    // being used to fetch a different file.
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
    // Whichever condition failed, the answer is the same 403; a non-member cannot find out whether
    // the group, resource or file exists.
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    // Column 5 is the permission mode, so the content object and corp sit at 6 and 7 here, not at
    // 5 and 6 as in readLibraryRow.
    const LibraryRow row{q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toString(), q.value(3).toString(),
                         q.value(4).toString(), q.value(6).toLongLong(), q.value(7).toString()};
    const std::optional<KivsGroupPermissionMode> mode = kivsGroupPermissionModeFrom(q.value(5).toString());
    // Everything needed has been copied out by now. The statement must be closed before
    // resolveLibraryBytes, which may write a job for a decrypted copy; an open read would hold an
    // old snapshot and that write could fail as locked.
    q.finish();
    if (!mode)
        return kivsFailed(err, status, QStringLiteral("bad_permission_mode"), 409);
    // Tested ahead of the general rule so that a preview-only resource gets its own code; other
    // modes without download, such as "disabled", fall through to "permission_denied".
    if (*mode == KivsGroupPermissionMode::PreviewOnly)
        return kivsFailed(err, status, QStringLiteral("preview_only_download_denied"), 403);
    if (!kivsGroupPermissionModeAllowsDownload(*mode))
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    if (!resolveLibraryBytes(m_config, m_db, user.tenantId, fileId, row, &d, err, status))
        return false;
    // One arg call with all three segments, because an encoded id can contain text that looks like
    // a placeholder.
    d.downloadUrl = QStringLiteral("/group-resource/download/%1/%2/%3")
                        .arg(urlSegment(groupId), urlSegment(resourceId), urlSegment(fileId));
    if (download)
        *download = d;
    kivsSetStatus(status, 200);
    return true;
}


KivsDownloadGrant KivsFileStoreService::groupResourceDownloadFile(const AuthUser &user, const QJsonObject &body) const
{
    // The path's ids in the caller's own corp; nothing else of the request counts.
    const QJsonObject request{{QStringLiteral("groupId"), groupMember(body, "groupId", "workspaceId")},
                              {QStringLiteral("resourceId"), groupMember(body, "resourceId", "groupResourceId")},
                              {QStringLiteral("fileId"), groupMember(body, "fileId", "id")},
                              {QStringLiteral("corpId"), user.corpId}};
    KivsFileLibraryDownload d;
    QString err;
    int status = 200;
    // Decides afresh, whether or not the JSON call was made before, so a membership or mode
    // changed in between takes effect here.
    if (!decideGroupDownload(user, request, &d, &err, &status))
        return KivsDownloadGrant::refused(err, status);
    return libraryGrant(d);
}

QJsonObject KivsFileStoreService::groupResourceDownload(const AuthUser &user, const QJsonObject &body, QString *err,
                                                        int *status) const
{
    KivsFileLibraryDownload d;
    if (!decideGroupDownload(user, body, &d, err, status))
        return {};
    // The ids are repeated from the request under their main names, whichever spelling the client
    // used; the decision has already shown that they match the row.
    return QJsonObject{{"groupId", groupMember(body, "groupId", "workspaceId")},
                       {"resourceId", groupMember(body, "resourceId", "groupResourceId")},
                       {"fileId", d.fileId},
                       {"fileName", d.fileName},
                       {"size", d.size},
                       {"mimeType", d.mimeType},
                       {"downloadUrl", d.downloadUrl}};
}
