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
