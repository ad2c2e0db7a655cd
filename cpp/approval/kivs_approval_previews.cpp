// Previews of what a request is about: the files of a send task or of an extract (for whoever may
// see the request), and the request's attachments. The preview service opens them; it admits the
// caller on the strength of the named approval request.
#include "approval/kivs_approval_view_service.h"

#include "approval/kivs_approval.h"
#include "approval/kivs_approval_access.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"

using namespace kivsapproval;

namespace {

// Both preview routes end here. The opener is a pointer that can be null, which is answered with
// 503 before it is used.
QJsonObject openPreview(const KivsApprovalPreviewOpener *opener, const KivsConfig &config, QSqlDatabase db,
                        const AuthUser &user, const QJsonObject &source, QString *err, int *status)
{
    if (!opener)
        return kivsFail(err, status, QStringLiteral("preview_service_unavailable"), 503);
    kivsSetStatus(status, 200);
    return opener->openPreview(config, db, user, source, err, status);
}

} // namespace

// The body supplies only the request and file ids. What kind of preview is opened, and for which
// task, is taken from the stored request, and the source object built from it goes to the opener.
QJsonObject KivsApprovalViewService::approvalOriginalFilePreview(const AuthUser &user, const QJsonObject &body,
                                                             QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    QString corpId;
    qint64 tenantId = 0;
    if (!KivsApprovalAccess(m_config, m_db).validateCorp(user, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString requestId = kivsReqStringChain(body, QStringLiteral("requestId"), QStringLiteral("id"));
    const QString fileId = kivsReqStringChain(body, QStringLiteral("fileId"), QStringLiteral("file_id"));
    if (requestId.isEmpty() || fileId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_approval_file_preview_params"), 400);
    // This lookup takes the user, so it also decides whether the caller may see the request. An
    // empty view means it failed and has already filled the error and status, so nothing may be
    // opened past this point.
    const QJsonObject view = requestRow(user, tenantId, corpId, requestId, err, status, true);
    if (view.isEmpty())
        return QJsonObject();
    const QString approvalType = view.value(QStringLiteral("approvalType")).toString();
    const QString targetId = view.value(QStringLiteral("targetId")).toString();
    const QJsonObject payload = view.value(QStringLiteral("payload")).toObject();
    QJsonObject source;
    if (approvalType == QLatin1String("task.send")) {
        // The task id in the stored payload comes first; the request's targetId stands in when the
        // payload has none.
        const QString taskId = kivsReqString(payload, QStringLiteral("taskId"), targetId);
        if (taskId.isEmpty())
            return kivsFail(err, status, QStringLiteral("missing_task_preview_target"), 400);
        // The approval request id travels with the source because the preview service admits the
        // caller on the strength of it.
        source = QJsonObject{{QStringLiteral("corpId"), corpId},
                             {QStringLiteral("sourceType"), QStringLiteral("task")},
                             {QStringLiteral("taskId"), taskId},
                             {QStringLiteral("fileId"), fileId},
                             {QStringLiteral("approvalRequestId"), requestId}};
    } else if (approvalType == QLatin1String("file.extract")) {
        // An extract covers only the files listed in its stored payload, so the id asked for must
        // be one of them. The match is on exact text: with fileIds ["a1","b2"], "b2" is found,
        // "B2" gives 404, and an entry stored as a number never matches.
        bool listed = false;
        for (const QJsonValue &v : payload.value(QStringLiteral("fileIds")).toArray()) {
            if (v.isString() && v.toString() == fileId) {
                listed = true;
                break;
            }
        }
        if (!listed)
            return kivsFail(err, status, QStringLiteral("file_not_found"), 404);
        source = QJsonObject{{QStringLiteral("corpId"), corpId},
                             {QStringLiteral("sourceType"), QStringLiteral("library")},
                             {QStringLiteral("fileId"), fileId},
                             {QStringLiteral("approvalRequestId"), requestId}};
    } else {
        // Other approval types have no original files to open by this route, so they end here and
        // never reach the opener.
        return kivsFail(err, status, QStringLiteral("unsupported_approval_file_preview"), 400);
    }
    return openPreview(m_previews, m_config, m_db, user, source, err, status);
}

// Unlike the file preview, this loads no request row: the source carries just the corp and the
// material id, and the opener has to work out the rest from them.
QJsonObject KivsApprovalViewService::approvalMaterialPreview(const AuthUser &user, const QJsonObject &body, QString *err,
                                                         int *status) const
{
    kivsSetStatus(status, 200);
    QString corpId;
    qint64 tenantId = 0;
    if (!KivsApprovalAccess(m_config, m_db).validateCorp(user, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString materialId = kivsReqStringChain(body, QStringLiteral("materialId"), QStringLiteral("id"));
    if (materialId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_material_id"), 400);
    return openPreview(m_previews, m_config, m_db, user,
                       QJsonObject{{QStringLiteral("sourceType"), QStringLiteral("approval_material")},
                                   {QStringLiteral("corpId"), corpId},
                                   {QStringLiteral("materialId"), materialId}},
                       err, status);
}
