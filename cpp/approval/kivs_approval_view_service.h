// KivsApprovalViewService: approval requests as a caller sees them: the view of one request or of
// a list (steps, events, payload redacted unless asked otherwise, materials, original files,
// outbound policy, the caller's actions), the detail and search routes, and the previews of what a
// request is about, which the preview service opens through the server's link. Reads
// approval_request, approval_step, approval_event, approval_material, task, task_recipient,
// file_outbound_policy and the people tables; writes nothing.
#pragma once
#include "approval/kivs_approval_preview_opener.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_json_writer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <string_view>

class KivsApprovalViewService {
public:
    // `previews` opens the previews of a request's files and attachments; without one they answer
    // 503 "preview_service_unavailable".
    KivsApprovalViewService(const KivsConfig &config, QSqlDatabase db,
                            const KivsApprovalPreviewOpener *previews = nullptr);
    template <typename... Rest>
    KivsApprovalViewService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // The view of one request for a caller: steps, events, payload (redacted unless `fullPayload`),
    // materials, original files, outbound policy and the caller's actions. Errors: "not_found"
    // (404), "permission_denied" (403), the query failures (500).
    QJsonObject requestRow(const AuthUser &user, qint64 tenantId, const QString &corpId, const QString &requestId,
                           QString *err, int *status, bool fullPayload = false) const;
    // The views of several requests for one caller, in the order of `requestIds`, each handed to
    // `emit` as a compact JSON object, read in one snapshot with a fixed number of statements
    // whatever their count. The first request that is missing or hidden from the caller fails the
    // whole list (its error and status) and `emit` is not called.
    bool requestRows(const AuthUser &user, qint64 tenantId, const QString &corpId, const QStringList &requestIds,
                     const std::function<void(std::string_view row)> &emit, QString *err, int *status,
                     bool fullPayload = false) const;
    // "/api/v2/approvals/approval-requests/read-detail".
    QJsonObject approvalDetail(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/approvals/approval-requests/search": a page of request views, newest first;
    // administrators see the tenant's requests, auditors those whose steps they decided or may
    // decide now; cancelled requests never. The keyword never matches credential members.
    KivsJsonBytes approvalSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/approvals/approval-files/preview": a preview of a file the request is about (a send
    // task's file, an extract's library file) for whoever may see the request.
    QJsonObject approvalOriginalFilePreview(const AuthUser &user, const QJsonObject &body, QString *err,
                                            int *status) const;
    // "/api/v2/approvals/approval-materials/preview": a preview of one attachment of a request.
    QJsonObject approvalMaterialPreview(const AuthUser &user, const QJsonObject &body, QString *err,
                                        int *status) const;

    // The files a request is about, as its payload names them: a send's files ("task"), else an
    // extract's library files ("library").
    QJsonArray originalFilesForApproval(qint64 tenantId, const QString &approvalType, const QString &targetId,
                                        const QJsonObject &payload) const;
    QJsonObject outboundPolicyForApproval(qint64 tenantId, const QString &approvalType, const QString &targetId,
                                          const QJsonObject &payload) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    const KivsApprovalPreviewOpener *m_previews = nullptr;
};
