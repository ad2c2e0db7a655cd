// Public previews through share links: the operations, the link's policy and the task or library
// file it names.
#include "preview/kivs_public_preview.h"

#include "base/kivs_error.h"
#include "base/kivs_ids.h"
#include "base/kivs_task_state.h"
#include "base/kivs_time.h"
#include "db/kivs_db_statement.h"
#include "filepolicy/kivs_extract_grant.h"
#include "preview/kivs_preview_internal.h"

#include <QJsonArray>
#include <QJsonDocument>

using kivs_preview::reqString;

namespace {

// The share link's policy row as the object the grant step and the source resolvers read.
bool loadPolicyObject(QSqlDatabase db, const QString &policyId, QJsonObject *policy, QString *err, int *status)
{
    // A disabled (deleted) tenant's links lead nowhere: its users can no longer act, nor revoke them.
    KivsCachedSql q(db,
                    "SELECT COALESCE(tenant_id, 0), corp_id, COALESCE(task_id, ''), COALESCE(file_id, ''), "
                    "COALESCE(permission_mode, ''), extract_code_hash, extract_count_limit, extract_count_used, "
                    "COALESCE(valid_from, 0), COALESCE(valid_until, 0), revoked_at IS NOT NULL, "
                    "COALESCE(approval_status, ''), recipient_scope FROM file_outbound_policy WHERE policy_id=? "
                    "AND EXISTS (SELECT 1 FROM tenant_corp t WHERE t.id=tenant_id AND t.status=0) "
                    "ORDER BY id LIMIT 2",
                    {policyId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("preview_public_policy_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("policy_not_found"), 404);
    const QString approval = q.value(11).toString();
    *policy = QJsonObject{
        {QStringLiteral("policyId"), policyId},
        {QStringLiteral("tenantId"), q.value(0).toLongLong()},
        {QStringLiteral("corpId"), q.value(1).toString()},
        {QStringLiteral("taskId"), q.value(2).toString()},
        {QStringLiteral("policyFileId"), q.value(3).toString()},
        {QStringLiteral("permissionMode"), q.value(4).toString()},
        {QStringLiteral("codeHashHex"), QString::fromLatin1(q.value(5).toByteArray().toHex())},
        {QStringLiteral("countLimit"), q.value(6).toLongLong()},
        {QStringLiteral("countUsed"), q.value(7).toLongLong()},
        {QStringLiteral("validFrom"), q.value(8).toLongLong()},
        {QStringLiteral("validUntil"), q.value(9).toLongLong()},
        {QStringLiteral("revoked"), q.value(10).toInt() == 1},
        {QStringLiteral("approvalStatus"), approval.isEmpty() ? QStringLiteral("approved") : approval},
        {QStringLiteral("recipientScope"), q.value(12).toString()}};
    // Policy ids are unique per tenant only: a link whose id two tenants use names no one policy,
    // as the public extract routes also answer.
    const bool ambiguous = q.next();
    q.finish();
    if (ambiguous)
        return kivsFailed(err, status, QStringLiteral("policy_ambiguous"), 409);
    return true;
}

// Whether the policy lets a visitor in now: approved and not revoked, within its validity window
// (still valid in the second "validUntil" itself), in a mode that allows previews.
bool requireUsablePolicy(const QJsonObject &policy, QString *err, int *status)
{
    if (!KivsExtractGrant::requireApprovedPolicyState(policy.value(QStringLiteral("revoked")).toBool(),
                                                      policy.value(QStringLiteral("approvalStatus")).toString(), err,
                                                      status))
        return false;
    const qint64 now = kivsNowSecs();
    const qint64 validFrom = policy.value(QStringLiteral("validFrom")).toInteger();
    const qint64 validUntil = policy.value(QStringLiteral("validUntil")).toInteger();
    if ((validFrom > 0 && now < validFrom) || (validUntil > 0 && now > validUntil))
        return kivsFailed(err, status, QStringLiteral("policy_expired"), 403);
    const QString mode = policy.value(QStringLiteral("permissionMode")).toString();
    if (mode != QLatin1String("download") && mode != QLatin1String("previewOnly"))
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    return true;
}

// The library files a share covers: the string members of "libraryFileIds" in its recipient
// scope (trimmed, blanks skipped) and its own file id.
QStringList sharedLibraryFiles(const QJsonObject &policy)
{
    QStringList ids;
    const QJsonDocument scope =
        QJsonDocument::fromJson(policy.value(QStringLiteral("recipientScope")).toString().toUtf8());
    const QJsonValue listed = scope.object().value(QStringLiteral("libraryFileIds"));
    if (scope.isObject() && listed.isArray()) {
        for (const QJsonValue &v : listed.toArray()) {
            const QString id = v.isString() ? v.toString().trimmed() : QString();
            if (!id.isEmpty())
                ids.append(id);
        }
    }
    const QString own = policy.value(QStringLiteral("policyFileId")).toString();
    if (!own.isEmpty() && !ids.contains(own))
        ids.append(own);
    return ids;
}

// The payload of a public preview id; "invalid_preview_id" (or the id's own decode error) with 400
// for an id that does not verify or names no share link (a signed-in user's source).
bool decodePublicPreviewId(const KivsPreviewService &service, const QString &previewId, QJsonObject *payload,
                           QString *err, int *status)
{
    QString decodeErr;
    if (!service.decodePreviewId(previewId, payload, &decodeErr))
        return kivsFailed(err, status, decodeErr.isEmpty() ? QStringLiteral("invalid_preview_id") : decodeErr, 400);
    if (payload->value(QStringLiteral("public")) != QJsonValue(true))
        return kivsFailed(err, status, QStringLiteral("invalid_preview_id"), 400);
    return true;
}

} // namespace

KivsPublicPreviewService::KivsPublicPreviewService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
    , m_previews(config, db)
    , m_sources(config, db)
{
}

QJsonObject KivsPublicPreviewService::open(const QJsonObject &body, const QString &clientIp, QString *err,
                                           int *status) const
{
    Source source;
    source.downloadAllowed = true;
    if (!resolve(body, clientIp, &source, err, status, true))
        return QJsonObject();
    return m_previews.manifestFor(source);
}

QJsonObject KivsPublicPreviewService::status(const QJsonObject &body, const QString &clientIp, QString *err,
                                             int *status) const
{
    const QString previewId = reqString(body, QStringLiteral("previewId"));
    if (previewId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_preview_id"), 400);
    QJsonObject payload;
    if (!decodePublicPreviewId(m_previews, previewId, &payload, err, status))
        return QJsonObject();
    Source source;
    source.downloadAllowed = true;
    if (!resolve(payload, clientIp, &source, err, status, false))
        return QJsonObject();
    return m_previews.manifestFor(source);
}

KivsDownloadGrant KivsPublicPreviewService::resource(const QJsonObject &body, const QString &clientIp) const
{
    QString err;
    int status = 200;
    QJsonObject payload;
    Source source;
    source.downloadAllowed = true;
    if (!decodePublicPreviewId(m_previews, reqString(body, QStringLiteral("previewId")), &payload, &err, &status)
        || !resolve(payload, clientIp, &source, &err, &status, false)) {
        KivsDownloadGrant refused =
            KivsDownloadGrant::refused(err.isEmpty() ? QStringLiteral("preview_resource_failed") : err, status);
        refused.page = KivsDownloadPage::SharePreview;
        return refused;
    }
    // A fetch is counted only when its bytes can be sent: the file is read and within its type's
    // limit. The bytes go out for "previewOnly" links too; downloadAllowed only tells the page
    // whether to offer a download.
    KivsDownloadGrant grant = m_previews.answerResource(source);
    grant.page = KivsDownloadPage::SharePreview;
    if (grant.granted)
        grant.count = [service = KivsPublicPreviewService(m_config, m_db), source](QString *countErr,
                                                                                  int *countStatus) {
            return service.consumePublicGrant(source, countErr, countStatus);
        };
    return grant;
}

bool KivsPublicPreviewService::resolve(const QJsonObject &body, const QString &clientIp, Source *source, QString *err,
                                       int *status, bool opening) const
{
    const QString policyId = reqString(body, QStringLiteral("policyId"));
    const QString fileId = reqString(body, QStringLiteral("fileId"));
    if (policyId.isEmpty() || fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_preview_params"), 400);
    QJsonObject policy;
    if (!loadPolicyObject(m_db, policyId, &policy, err, status) || !requireUsablePolicy(policy, err, status)
        || !validatePublicGrantBeforeResolve(body, clientIp, policy, err, status, opening))
        return false;
    // Marked before the resolver runs, so that an office document's conversion waits for the
    // grant step below.
    source->isPublic = true;
    const bool library = policy.value(QStringLiteral("taskId")).toString() == kKivsLibraryTaskId;
    if (!(library ? resolveLibrary(body, policy, source, err, status) : resolveTask(body, policy, source, err, status)))
        return false;
    source->policyId = policyId;
    source->clientIp = clientIp;
    source->downloadAllowed = policy.value(QStringLiteral("permissionMode")).toString() == QLatin1String("download");
    if (!ensurePublicGrant(body, policy, source, err, status, opening))
        return false;
    if (!source->officeConversionNeeded)
        return true;
    QString jobErr;
    if (m_previews.ensureOfficePreviewJob(source, &jobErr))
        return true;
    if (kivsSetPreviewStorageError(jobErr, err, status))
        return false;
    source->reason = jobErr.isEmpty() ? QStringLiteral("conversion_failed") : jobErr;
    return true;
}

bool KivsPublicPreviewService::resolveTask(const QJsonObject &body, const QJsonObject &policy, Source *source,
                                           QString *err, int *status) const
{
    const qint64 tenantId = policy.value(QStringLiteral("tenantId")).toInteger();
    const QString taskId = policy.value(QStringLiteral("taskId")).toString();
    const QString policyFileId = policy.value(QStringLiteral("policyFileId")).toString();
    const QString fileId = reqString(body, QStringLiteral("fileId"));
    if (!policyFileId.isEmpty() && policyFileId != fileId)
        return kivsFailed(err, status, QStringLiteral("file_not_in_extract_policy"), 403);
    // A library upload task's file leaves only through its library share link, which waits for
    // its own approval: a task link over it previews nothing, as it downloads nothing.
    KivsCachedSql q(m_db,
                    "SELECT COALESCE(t.src_node, ''), t.status, t.cancelled_at IS NULL, "
                    "COALESCE(t.approval_status, 'approved'), f.id, f.name, f.size, "
                    "CASE WHEN f.sha256_server IS NULL OR f.sha256_server='' THEN COALESCE(f.sha256_client, '') "
                    "ELSE f.sha256_server END, f.status, COALESCE(f.error_code, '') FROM task t JOIN task_file f ON "
                    "f.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND f.file_id=? AND "
                    KIVS_SQL_TRANSFER_TASK("t.") " ORDER BY t.id DESC LIMIT 1",
                    {tenantId, taskId, fileId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("preview_public_file_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
    const bool cancelled = kivsParseTaskStatus(q.value(1).toString()) == KivsTaskStatus::Cancelled
                           || !q.value(2).toBool();
    const bool approved = q.value(3).toString() == QLatin1String("approved");
    const QString fileStatus = q.value(8).toString();
    const QString fileError = q.value(9).toString();
    source->sourceType = QStringLiteral("task");
    source->corpId = policy.value(QStringLiteral("corpId")).toString();
    source->tenantId = tenantId;
    source->srcNode = q.value(0).toString();
    source->taskId = taskId;
    source->filePk = q.value(4).toLongLong();
    source->fileId = fileId;
    source->fileName = q.value(5).toString();
    source->fileSize = q.value(6).toLongLong();
    source->sha256 = q.value(7).toString().toLower();
    source->mimeType = kivsPreviewMimeForName(source->fileName, QString());
    q.finish();
    if (cancelled || !approved)
        return kivsFailed(err, status, QStringLiteral("state_conflict"), 409);

    // The visitor is entitled to the file from here on: what keeps it from being shown is a reason.
    return m_sources.settleTaskBytes(fileStatus, fileError, source, err, status);
}

bool KivsPublicPreviewService::resolveLibrary(const QJsonObject &body, const QJsonObject &policy, Source *source,
                                              QString *err, int *status) const
{
    const qint64 tenantId = policy.value(QStringLiteral("tenantId")).toInteger();
    const QString fileId = reqString(body, QStringLiteral("fileId"));
    if (!sharedLibraryFiles(policy).contains(fileId))
        return kivsFailed(err, status, QStringLiteral("file_not_in_extract_policy"), 403);
    KivsCachedSql q(m_db,
                    "SELECT name, size, COALESCE(sha256, ''), COALESCE(mime_type, ''), COALESCE(storage_backend, ''), "
                    "COALESCE(storage_key, ''), COALESCE(status, '') FROM file_library WHERE tenant_id=? AND "
                    "file_id=? ORDER BY id DESC LIMIT 1",
                    {tenantId, fileId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("preview_public_library_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
    source->sourceType = QStringLiteral("library");
    source->corpId = policy.value(QStringLiteral("corpId")).toString();
    source->tenantId = tenantId;
    source->taskId = kKivsLibraryTaskId;
    source->fileId = fileId;
    source->fileName = q.value(0).toString();
    source->fileSize = q.value(1).toLongLong();
    source->sha256 = q.value(2).toString().toLower();
    source->mimeType = kivsPreviewMimeForName(source->fileName, q.value(3).toString());
    const QString backend = q.value(4).toString();
    const QString storageKey = q.value(5).toString();
    const QString fileStatus = q.value(6).toString();
    q.finish();

    return m_sources.settleLibraryBytes(tenantId, fileStatus, storageKey, backend, source, err, status);
}
