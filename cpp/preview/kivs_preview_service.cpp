// The preview service's entry, dispatch, corp scoping, manifest and the resolvers built so far.
#include "preview/kivs_preview_service.h"

#include "antivirus/kivs_antivirus.h"
#include "approval/kivs_approval.h"
#include "base/kivs_error.h"
#include "base/kivs_file_preview.h"
#include "base/kivs_hash.h"
#include "base/kivs_http.h"
#include "db/kivs_db_sql.h"

#include <QCryptographicHash>
#include <QMimeDatabase>

#include <cmath>

namespace {

// Reason of a previewable source while bytes cannot be served yet.
const char *const kNotServable = "preview_not_ready";

} // namespace

qint64 kivsPreviewLimitFor(const QString &previewType)
{
    if (previewType == QLatin1String("text"))
        return 1048576;
    if (previewType == QLatin1String("image"))
        return 2097152;
    if (previewType == QLatin1String("pdf"))
        return 52428800;
    return 0;
}

QString kivsPreviewMimeForName(const QString &fileName, const QString &storedMime)
{
    const QString stored = storedMime.trimmed();
    if (!stored.isEmpty())
        return stored;
    const QString byName = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).name();
    if (!byName.isEmpty() && byName != QLatin1String("application/octet-stream"))
        return byName;
    const QString lower = fileName.toLower();
    static const struct {
        const char *suffix;
        const char *mime;
    } table[] = {{".txt", "text/plain"},  {".log", "text/plain"},       {".md", "text/plain"},
                 {".csv", "text/plain"},  {".json", "application/json"}, {".pdf", "application/pdf"},
                 {".png", "image/png"},   {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
                 {".gif", "image/gif"},   {".svg", "image/svg+xml"}};
    for (const auto &row : table) {
        if (lower.endsWith(QLatin1String(row.suffix)))
            return QLatin1String(row.mime);
    }
    return QStringLiteral("application/octet-stream");
}

KivsPreviewService::KivsPreviewService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

QString KivsPreviewService::reqString(const QJsonObject &body, const QString &key, const QString &def)
{
    const QJsonValue v = body.value(key);
    if (v.isString())
        return v.toString().trimmed();
    if (v.isDouble())
        return QString::number(static_cast<qint64>(std::trunc(v.toDouble())));
    return def;
}

bool KivsPreviewService::canAccessCorp(const AuthUser &user, const QString &corpId) const
{
    if (m_config.tenant.mode == KivsTenantMode::Single)
        return corpId == m_config.tenant.corpId;
    if (user.actorType == KivsActorType::Platform && user.role == QLatin1String("admin"))
        return true;
    return !user.corpId.isEmpty() && user.corpId == corpId;
}

QString KivsPreviewService::effectiveCorp(const AuthUser &user, const QJsonObject &body) const
{
    QString corp = reqString(body, QStringLiteral("corpId"), user.corpId);
    if (corp.isEmpty() && m_config.tenant.mode == KivsTenantMode::Single)
        corp = m_config.tenant.corpId;
    return corp;
}

QJsonObject KivsPreviewService::open(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    Source source;
    source.downloadAllowed = true;
    if (!resolve(user, body, &source, err, status))
        return QJsonObject();
    return manifestFor(source);
}

bool KivsPreviewService::resolve(const AuthUser &user, const QJsonObject &body, Source *source, QString *err,
                                 int *status) const
{
    source->ownerUserId = user.userId;
    const QJsonValue typed = body.value(QStringLiteral("sourceType"));
    QString type = typed.isString() || typed.isDouble() ? reqString(body, QStringLiteral("sourceType"))
                                                        : reqString(body, QStringLiteral("type"));
    if (type == QLatin1String("taskFile"))
        type = QStringLiteral("task");
    else if (type == QLatin1String("fileLibrary"))
        type = QStringLiteral("library");
    if (type == QLatin1String("task"))
        return resolveTaskFile(user, body, source, err, status);
    if (type == QLatin1String("library"))
        return resolveLibraryFile(user, body, source, err, status);
    if (type == QLatin1String("approval_material"))
        return resolveApprovalMaterial(user, body, source, err, status);
    return kivsFailed(err, status, QStringLiteral("missing_preview_source"), 400);
}

QJsonObject KivsPreviewService::manifestFor(const Source &s) const
{
    QJsonObject m{{QStringLiteral("sourceType"), s.sourceType},
                  {QStringLiteral("corpId"), s.corpId},
                  {QStringLiteral("fileId"), s.fileId},
                  {QStringLiteral("fileName"), s.fileName},
                  {QStringLiteral("name"), s.fileName},
                  {QStringLiteral("fileSize"), s.fileSize},
                  {QStringLiteral("size"), s.fileSize},
                  {QStringLiteral("mimeType"), s.mimeType},
                  {QStringLiteral("viewerType"), s.previewType},
                  {QStringLiteral("previewType"), s.previewType},
                  {QStringLiteral("downloadAllowed"), s.downloadAllowed}};
    if (!s.taskId.isEmpty())
        m.insert(QStringLiteral("taskId"), s.taskId);
    if (!s.srcNode.isEmpty())
        m.insert(QStringLiteral("srcNode"), s.srcNode);
    if (!s.sha256.isEmpty()) {
        m.insert(QStringLiteral("sha256"), s.sha256);
        m.insert(QStringLiteral("hashBase58"), kivSha256HexToBase58(s.sha256));
    }
    // No resolver sets `ready` or `processing` while serving is not built: every manifest is an
    // unavailable one, without a preview id.
    m.insert(QStringLiteral("state"), QStringLiteral("unavailable"));
    m.insert(QStringLiteral("reason"), s.reason.isEmpty() ? QStringLiteral("unsupported_preview") : s.reason);
    return m;
}

void KivsPreviewService::settlePreviewType(Source *source) const
{
    const KivsPreviewSupport support = kivsPreviewSupport(source->fileName, source->mimeType);
    if (!support.supported) {
        source->reason = QStringLiteral("unsupported_preview");
        return;
    }
    source->previewType = support.type == QLatin1String("office") ? QStringLiteral("pdf") : support.type;
    const qint64 limit = kivsPreviewLimitFor(source->previewType);
    if (support.type != QLatin1String("office") && limit > 0 && source->fileSize > limit) {
        source->reason = QStringLiteral("preview_too_large");
        return;
    }
    source->reason = QLatin1String(kNotServable);
}

bool KivsPreviewService::resolveApprovalMaterial(const AuthUser &user, const QJsonObject &body, Source *source,
                                                 QString *err, int *status) const
{
    const QString materialId = reqString(body, QStringLiteral("materialId"), reqString(body, QStringLiteral("fileId")));
    if (materialId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_material_id"), 400);
    QString requestId, name, mime, content, corpId;
    qint64 size = 0;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT m.request_id, COALESCE(m.name, ''), COALESCE(m.mime_type, ''), m.size, "
                                 "COALESCE(m.content_b64, ''), r.corp_id FROM approval_material m JOIN approval_request r "
                                 "ON r.tenant_id=m.tenant_id AND r.request_id=m.request_id WHERE m.tenant_id=? AND "
                                 "m.material_id=? AND m.material_kind='attachment' LIMIT 1"),
                  {user.tenantId, materialId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("approval_material_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("approval_material_not_found"), 404);
        requestId = q.value(0).toString();
        name = q.value(1).toString();
        mime = q.value(2).toString();
        size = q.value(3).toLongLong();
        content = q.value(4).toString();
        corpId = q.value(5).toString();
    }
    const QString requestedCorp = reqString(body, QStringLiteral("corpId"));
    if (!requestedCorp.isEmpty() && requestedCorp != corpId)
        return kivsFailed(err, status, QStringLiteral("forbidden"), 403);
    {
        KivsApprovalService approvals(m_config, m_db);
        QString viewErr;
        int viewStatus = 200;
        const QJsonObject view = approvals.approvalDetail(
            user, QJsonObject{{QStringLiteral("corpId"), corpId}, {QStringLiteral("requestId"), requestId}}, &viewErr,
            &viewStatus);
        if (!viewErr.isEmpty())
            return kivsFailed(err, status, viewErr, viewStatus);
        if (view.isEmpty())
            return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    }
    source->sourceType = QStringLiteral("approval_material");
    source->corpId = corpId;
    source->tenantId = user.tenantId;
    source->taskId = requestId;
    source->approvalRequestId = requestId;
    source->fileId = materialId;
    source->fileName = name;
    source->fileSize = size;
    source->mimeType = kivsPreviewMimeForName(name, mime);
    {
        KivsAntivirusService antivirus(m_config, m_db);
        QString gateErr;
        int gateStatus = 200;
        if (!antivirus.requireApprovalMaterialClean(user.tenantId, materialId, &gateErr, &gateStatus)) {
            source->reason = gateErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : gateErr;
            return true;
        }
    }
    const QByteArray bytes = QByteArray::fromBase64(content.toLatin1());
    if (bytes.isEmpty()) {
        source->reason = QStringLiteral("approval_attachment_content_unavailable");
        return true;
    }
    source->fileSize = bytes.size();
    source->sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    settlePreviewType(source);
    return true;
}

bool KivsPreviewService::admitThroughApproval(const AuthUser &user, const QString &corpId, const QString &requestId,
                                              const QString &approvalType,
                                              const std::function<bool(const QJsonObject &)> &concerns, QString *err,
                                              int *status) const
{
    // Reading a task or a library file for its own sake comes with those resolvers; until then
    // only the approval request the source names admits the caller.
    if (requestId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    KivsApprovalService approvals(m_config, m_db);
    QString viewErr;
    int viewStatus = 200;
    const QList<QJsonObject> views =
        approvals.requestRows(user, user.tenantId, corpId, {requestId}, &viewErr, &viewStatus, true);
    if (!viewErr.isEmpty())
        return kivsFailed(err, status, viewErr, viewStatus);
    if (views.isEmpty())
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    const QJsonObject view = views.first();
    if (view.value(QStringLiteral("approvalType")).toString() != approvalType
        || view.value(QStringLiteral("status")).toString() == QLatin1String("canceled") || !concerns(view))
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    return true;
}

bool KivsPreviewService::resolveTaskFile(const AuthUser &user, const QJsonObject &body, Source *source, QString *err,
                                         int *status) const
{
    const QString corpId = effectiveCorp(user, body);
    if (!canAccessCorp(user, corpId))
        return kivsFailed(err, status, QStringLiteral("forbidden"), 403);
    const QString taskId = reqString(body, QStringLiteral("taskId"));
    const QString fileId = reqString(body, QStringLiteral("fileId"));
    if (taskId.isEmpty() || fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_preview_params"), 400);
    const QString requestId = reqString(body, QStringLiteral("approvalRequestId"));
    auto concernsTask = [&](const QJsonObject &view) {
        const QJsonObject payload = view.value(QStringLiteral("payload")).toObject();
        const QString target = view.value(QStringLiteral("targetId")).toString();
        return kivsReqString(payload, QStringLiteral("taskId"), target) == taskId || target == taskId;
    };
    if (!admitThroughApproval(user, corpId, requestId, QStringLiteral("task.send"), concernsTask, err, status))
        return false;
    KivsSql q(m_db,
              QStringLiteral("SELECT f.name, f.size, COALESCE(f.sha256_server, f.sha256_client, ''), "
                             "COALESCE(t.src_node, '') FROM task t JOIN task_file f ON f.task_pk=t.id WHERE "
                             "t.tenant_id=? AND t.corp_id=? AND t.task_id=? AND f.file_id=? ORDER BY t.id DESC LIMIT 1"),
              {user.tenantId, corpId, taskId, fileId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("task_file_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
    source->sourceType = QStringLiteral("task");
    source->corpId = corpId;
    source->tenantId = user.tenantId;
    source->taskId = taskId;
    source->fileId = fileId;
    source->approvalRequestId = requestId;
    source->fileName = q.value(0).toString();
    source->fileSize = q.value(1).toLongLong();
    source->sha256 = q.value(2).toString().toLower();
    source->srcNode = q.value(3).toString();
    source->mimeType = kivsPreviewMimeForName(source->fileName, QString());
    settlePreviewType(source);
    return true;
}

bool KivsPreviewService::resolveLibraryFile(const AuthUser &user, const QJsonObject &body, Source *source,
                                            QString *err, int *status) const
{
    const QString corpId = effectiveCorp(user, body);
    if (!canAccessCorp(user, corpId))
        return kivsFailed(err, status, QStringLiteral("forbidden"), 403);
    const QString fileId = reqString(body, QStringLiteral("fileId"));
    if (fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_preview_params"), 400);
    const QString requestId = reqString(body, QStringLiteral("approvalRequestId"));
    auto concernsFile = [&](const QJsonObject &view) {
        const QJsonObject payload = view.value(QStringLiteral("payload")).toObject();
        if (kivsReqStringChain(payload, QStringLiteral("fileId"), QStringLiteral("file_id")) == fileId)
            return true;
        for (const QJsonValue &v : payload.value(QStringLiteral("fileIds")).toArray()) {
            if (v.isString() && v.toString() == fileId)
                return true;
        }
        return false;
    };
    if (!admitThroughApproval(user, corpId, requestId, QStringLiteral("file.extract"), concernsFile, err, status))
        return false;
    KivsSql q(m_db,
              QStringLiteral("SELECT name, size, COALESCE(mime_type, ''), COALESCE(sha256, '') FROM file_library WHERE "
                             "tenant_id=? AND file_id=? ORDER BY id DESC LIMIT 1"),
              {user.tenantId, fileId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("library_file_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("file_not_found"), 404);
    source->sourceType = QStringLiteral("library");
    source->corpId = corpId;
    source->tenantId = user.tenantId;
    source->fileId = fileId;
    source->approvalRequestId = requestId;
    source->fileName = q.value(0).toString();
    source->fileSize = q.value(1).toLongLong();
    source->mimeType = kivsPreviewMimeForName(source->fileName, q.value(2).toString());
    source->sha256 = q.value(3).toString().toLower();
    settlePreviewType(source);
    return true;
}

QJsonObject KivsPreviewOpenerForApprovals::openPreview(const KivsConfig &config, QSqlDatabase db, const AuthUser &user,
                                                       const QJsonObject &source, QString *err, int *status) const
{
    return KivsPreviewService(config, db).open(user, source, err, status);
}
