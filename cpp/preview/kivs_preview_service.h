// KivsPreviewService: in-browser previews. A signed-in caller names a source (a task file, a
// library file, an approval attachment); the service resolves it to one `Source` (checking the
// caller's right to see it, its security state and its preview type) and answers the preview
// manifest: "ready", "processing" or "unavailable" with the reason.
//
// What is here so far: the source record, the dispatch by source type with the corp scoping, the
// approval attachment resolver up to the preview type, and stand-in resolvers for task and library
// files that admit a caller only through the approval request the source names. Serving bytes
// (preview ids, the preview cache, office conversion, the resource routes) is not built yet, so a
// previewable source answers "unavailable" with the reason "preview_not_ready", and one that
// cannot be previewed with its own reason ("unsupported_preview", a scan refusal, ...).
//
// Reads approval_material, approval_request (through the approval service), task, task_file,
// file_library and the scan records; writes nothing. Built per request from the configuration and
// the request's connection.
#pragma once
#include "approval/kivs_approval_preview_opener.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

class KivsPreviewService {
public:
    // One resolved preview source.
    struct Source {
        QString sourceType; // "task", "library" or "approval_material"
        QString corpId;
        qint64 tenantId = 0;
        QString srcNode;
        QString taskId;     // the task; for an approval attachment its request id
        QString fileId;     // task file, library file or material id
        QString fileName;
        QString mimeType;
        QString sha256;
        QString previewType; // "text", "image" or "pdf"; empty when unsupported
        QString reason;      // why the preview is unavailable
        QString approvalRequestId;
        qint64 fileSize = 0;
        qint64 ownerUserId = 0;
        bool ready = false;
        bool processing = false;
        bool downloadAllowed = true;
        // A visitor's source through a public share link: the link's policy, the visitor's grant
        // of it and the visitor's address, which the rate limits count.
        bool isPublic = false;
        QString policyId;
        QString grantId;
        QString clientIp;
    };

    KivsPreviewService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsPreviewService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // The manifest of the source the body names ("sourceType", else "type"; "taskFile" and
    // "fileLibrary" as aliases), or an empty object with the resolver's error and status
    // ("missing_preview_source" 400 for an unknown type).
    QJsonObject open(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // A JSON string trimmed, a number as the decimal text of its integer part, else `def`.
    static QString reqString(const QJsonObject &body, const QString &key, const QString &def = QString());
    // Single tenant mode: only the configured corp; otherwise a platform administrator any corp,
    // anyone else their own non-empty corp.
    bool canAccessCorp(const AuthUser &user, const QString &corpId) const;
    // The body's "corpId", else the caller's; in single mode, when still empty, the configured one.
    QString effectiveCorp(const AuthUser &user, const QJsonObject &body) const;
    // The manifest of a resolved source (no preview id is minted while serving is not built).
    QJsonObject manifestFor(const Source &source) const;

    // ---- Public preview grants (kivs_preview_public_grant.cpp) ----
    // `policy` is the share link's policy object ("tenantId", "corpId", "policyId", "taskId",
    // "codeHashHex", "validUntil"); `request` the open body or the decoded preview id payload
    // ("grantId", "fileId", "code"/"extractCode", "_publicClientIp"). Refusals: "extract_code_required"
    // 403 (no, unknown or expired grant, wrong or missing code), the rate limit's "rate_limited" 429,
    // "missing_public_grant_context" 403, database failures 500.
    //
    // Before the file is looked up: a presented grant must exist; otherwise only an open passes,
    // after one "verify" event and, for a policy with a code, the right code.
    bool validatePublicGrantBeforeResolve(const QJsonObject &request, const QJsonObject &policy, QString *err,
                                          int *status, bool opening) const;
    // After the file is resolved: confirms the presented grant, or on an open without one (the
    // code checked again, or one "verify" event for a policy without a code) creates a grant of
    // the opened file; the source's `grantId` is set on success.
    bool ensurePublicGrant(const QJsonObject &request, const QJsonObject &policy, Source *source, QString *err,
                           int *status, bool opening) const;
    // Before a ready preview's bytes are sent: one "bytes" event of the grant's budget, and the
    // grant still valid and not used up. Writes nothing to the grant.
    bool consumePublicGrant(const Source &source, QString *err, int *status) const;

private:
    bool resolve(const AuthUser &user, const QJsonObject &body, Source *source, QString *err, int *status) const;
    bool resolveApprovalMaterial(const AuthUser &user, const QJsonObject &body, Source *source, QString *err,
                                 int *status) const;
    bool resolveTaskFile(const AuthUser &user, const QJsonObject &body, Source *source, QString *err,
                         int *status) const;
    bool resolveLibraryFile(const AuthUser &user, const QJsonObject &body, Source *source, QString *err,
                            int *status) const;
    // The preview type of the source's name and MIME type, or the reason it has none; the reason
    // "preview_not_ready" for a previewable source until serving is built.
    void settlePreviewType(Source *source) const;
    // The approval request named by the body admits the caller to a task or library file: the
    // caller may see the request, which is of `approvalType` and not cancelled, and `concerns`
    // says it is about this file. Errors: the request view's, "permission_denied" (403).
    bool admitThroughApproval(const AuthUser &user, const QString &corpId, const QString &requestId,
                              const QString &approvalType, const std::function<bool(const QJsonObject &)> &concerns,
                              QString *err, int *status) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// The largest size in bytes a source of a preview type may have to be shown directly: 1 MiB for
// "text", 2 MiB for "image", 50 MiB for "pdf"; 0 (no limit) for anything else, "office" included.
qint64 kivsPreviewLimitFor(const QString &previewType);
// The MIME type a file's bytes are served with: the stored type trimmed, else the platform's type
// for the name (by its extension only), else a small table of the previewable suffixes, else
// "application/octet-stream".
QString kivsPreviewMimeForName(const QString &fileName, const QString &storedMime);

// The approval service's previews, opened by this service; the server makes one at start-up and
// hands it to the approval service (approval/kivs_approval_preview_opener.h).
class KivsPreviewOpenerForApprovals final : public KivsApprovalPreviewOpener {
public:
    QJsonObject openPreview(const KivsConfig &config, QSqlDatabase db, const AuthUser &user, const QJsonObject &source,
                            QString *err, int *status) const override;
};
