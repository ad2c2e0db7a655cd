// In-browser previews. A caller names a source (a task file, a library file or group resource, an
// approval attachment, or a file of a public share link); it is resolved to one KivsPreviewSource
// (the caller's right to see it, its security state and its preview type checked) and answered
// with the preview manifest: "ready", "processing" or "unavailable" with the reason, and for a
// source that is ready or processing a signed, expiring preview id. The status and resource
// operations decode that id and run the whole resolution again; the resource operation serves the
// bytes with a type derived from the preview type, never from a stored MIME text.
//
// Office documents are converted once to PDF by the isolated office preview worker (fed through
// the office preview spool) as durable "preview_office_pdf" jobs; the PDFs live in the preview
// cache under the data root and are registered in the content ledger with viewing leases.
//
// Three classes share the work:
//   KivsPreviewService        (this header) the signed-in entry operations, the manifest and the
//                             resource answer every preview ends in, preview ids, and the office
//                             pipeline: cache, storage reservations, jobs, runner, conversion
//   KivsPreviewSources        (kivs_preview_sources.h) what a signed-in caller names, resolved to
//                             a source, and the readiness steps every source takes
//   KivsPublicPreviewService  (kivs_public_preview.h) share-link previews of visitors who are not
//                             signed in, and their preview grants
// Files of KivsPreviewService:
//   kivs_preview_service.cpp        entry operations, manifest, types, ids
//   kivs_preview_cache.cpp          job keys, cache paths, cache registration, storage reservations
//   kivs_preview_office_jobs.cpp    enqueue and re-queue of office preview jobs
//   kivs_preview_office_runner.cpp  the office job runner (claim, storage, plain bytes, registration)
//   kivs_preview_office_conversion.cpp  the conversion through the office preview spool
//
// KivsPreviewService writes backend_job (office jobs), content_artifact and processing_lease
// (through the content ledger), storage_reservation (through storage admission) and the cached
// PDFs under the data root ("preview-cache/"). Built per request or worker tick from the
// configuration and that unit's connection.
#pragma once
#include "approval/kivs_approval_preview_opener.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "content/kivs_download_grant.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

// One resolved preview source. Entry operations start from an empty record with downloadAllowed
// set; the resolvers fill it.
struct KivsPreviewSource {
    QString sourceType; // "task", "library" or "approval_material"
    QString corpId;
    qint64 tenantId = 0;
    QString srcNode;
    QString taskId;     // the task; for an approval attachment its request id
    QString fileId;     // task file, library file or material id
    QString groupId;    // group resources only
    QString resourceId; // group resources only
    QString fileName;
    QString mimeType;    // the file's MIME type ("application/pdf" once an office job is ensured)
    QString filePath;    // absolute path of the bytes to serve
    QString sha256;      // lower-case hex of the stored content; may be empty
    QString previewType; // "text", "image" or "pdf" (also converted office); empty when unsupported
    QString reason;      // why the preview is unavailable or still processing
    QString policyId;    // public previews: the share link's policy
    QString grantId;     // public previews: the preview grant
    QString approvalRequestId;
    QString clientIp;      // public previews only
    QString previewJobKey; // office conversion job and cache key
    qint64 filePk = 0;     // task files only
    qint64 fileSize = 0;
    qint64 ownerUserId = 0; // the requesting user; 0 for public previews
    bool ready = false;
    bool processing = false;
    bool downloadAllowed = true;
    bool isPublic = false;
    bool officeConversionNeeded = false; // public sources: ensured after the grant is settled
};

class KivsPreviewService {
public:
    using Source = KivsPreviewSource;

    KivsPreviewService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsPreviewService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- Signed-in operations (kivs_preview_service.cpp) ----
    // The manifest of the source the body names ("sourceType", else "type"; "taskFile" and
    // "fileLibrary" as aliases), or an empty object with the resolver's error and status
    // ("missing_preview_source" 400 for an unknown type).
    QJsonObject open(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // The manifest of the source named by the body's "previewId", resolved again under the
    // caller's own rights. "missing_preview_id" and the id's decode errors with 400.
    QJsonObject status(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/file-access/preview/resource/{previewId}": the bytes of a ready source named by a
    // (non-public) preview id, in memory, shown in place.
    KivsDownloadGrant resource(const AuthUser &user, const QJsonObject &body) const;

    // ---- What every preview ends in ----
    // The manifest of a resolved source; a fresh preview id when it is ready or processing.
    QJsonObject manifestFor(const Source &source) const;
    // The answer of a resource operation for a resolved source: its bytes (in memory, shown in
    // place with the type its preview type gives, in a sandbox when that type can carry script)
    // when ready and within the limit of its preview type, else the source's reason (202 while
    // processing, 409; "preview_resource_failed" when it has none).
    KivsDownloadGrant answerResource(const Source &source) const;

    // ---- Preview ids ----
    // "<base64url payload>.<base64url HMAC-SHA256>", valid for 3600 s, keyed with auth.sessionPepper.
    QString makePreviewId(const Source &source) const;
    // "invalid_preview_id", "invalid_preview_signature", "invalid_preview_payload",
    // "preview_id_expired". The payload out-parameter is left untouched on failure.
    bool decodePreviewId(const QString &id, QJsonObject *payload, QString *err) const;

    // ---- Cache and storage (kivs_preview_cache.cpp) ----
    // SHA-256 hex of "type|corp|task|file|sha256|size|mtime|office-pdf-v1".
    QString previewJobKey(const Source &source) const;
    // dataRoot/preview-cache/<key[0..2)>/<key>/preview.pdf; the source's own key when it has one.
    QString previewCachePath(const Source &source) const;
    // Upserts the "preview" artifact of the cached file and takes the viewer's one-hour lease.
    // "preview_cache_path_invalid", "preview_content_object_lookup_failed:<db>",
    // "preview_content_object_missing", "preview_artifact_upsert_failed:<db>", the ledger's errors.
    bool registerPreviewCache(const Source &source, const QString &cachePath, qint64 *artifactId,
                              QString *err) const;
    // The storage reservation of one conversion ("preview:<job key>"), or empty with a storage code
    // (remembered for the HTTP layer) or "storage_metadata_unavailable".
    QString reservePreviewStorage(const Source &source, QString *err) const;

    // ---- Office jobs (kivs_preview_office_jobs.cpp) ----
    // Answers a cached PDF, or makes sure exactly one "preview_office_pdf" job of the key is queued
    // (re-queueing the jobs that may run again). See the implementation for the rules.
    bool ensureOfficePreviewJob(Source *source, QString *err) const;

    // ---- Office job runner and conversion (kivs_preview_office_runner.cpp, _conversion.cpp) ----
    int processPendingOfficePreviewJobs(const QString &owner, int maxJobs, QString *err) const;
    bool ensureTaskPlain(qint64 filePk, const QString &srcNode, qint64 tenantId, const QString &taskId,
                         const QString &fileId, bool *decryptedCopy, QString *plainPath, QString *err) const;
    bool convertOfficePreview(Source *source, QString *err) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// The largest size in bytes a source of a preview type may have to be shown directly: 1 MiB for
// "text", 2 MiB for "image", 50 MiB for "pdf"; 0 (no limit) for anything else, "office" included.
qint64 kivsPreviewLimitFor(const QString &previewType);
// The MIME type recorded for a file: the stored type trimmed, else the platform's type for the
// name (by its extension only), else a small table of the previewable suffixes, else
// "application/octet-stream". It classifies a file; it is never the type its bytes are served with.
QString kivsPreviewMimeForName(const QString &fileName, const QString &storedMime);
// The type a preview's bytes are served with, from the preview type alone: "text" as
// "text/plain; charset=utf-8"; "image" as image/png, image/jpeg, image/gif or image/svg+xml by
// the MIME type, else by the name's suffix; "pdf" as "application/pdf"; empty for anything else
// (never served). An uploaded HTML page or a ".png" stored as XHTML is thus never served as markup.
QString kivsPreviewServedType(const QString &previewType, const QString &mimeType, const QString &fileName);
// Served types that can carry script (SVG) are answered with "Content-Security-Policy: sandbox".
bool kivsPreviewServedTypeNeedsSandbox(const QString &servedType);

// The approval service's previews, opened by this service; the server makes one at start-up and
// hands it to the approval service (approval/kivs_approval_preview_opener.h).
class KivsPreviewOpenerForApprovals final : public KivsApprovalPreviewOpener {
public:
    QJsonObject openPreview(const KivsConfig &config, QSqlDatabase db, const AuthUser &user, const QJsonObject &source,
                            QString *err, int *status) const override;
};
