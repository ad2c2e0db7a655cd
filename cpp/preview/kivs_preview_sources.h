// KivsPreviewSources: what a signed-in caller names for a preview, resolved to one
// KivsPreviewSource, and the readiness steps every source takes (the share-link previews of
// KivsPublicPreviewService take them too). Access and state problems end a resolution with an
// error code and status; once the caller is entitled to the file, every further problem (not
// ready, expired, not clean, not previewable, decrypting, converting, too large) goes into the
// source's reason and the resolution succeeds.
//
// Its files: kivs_preview_sources.cpp (task files, library files and group resources, and the
// readiness steps), kivs_preview_approval.cpp (approval attachments).
//
// Writes, for an approval attachment, its preview source file under the data root
// ("approval-preview-source/"), registered in the content ledger and reserved in storage through
// KivsPreviewService; a task file's plain copy through the task download service's preparation;
// an office document's conversion job through KivsPreviewService. Built per request from the
// configuration and the request's connection.
#pragma once
#include "preview/kivs_preview_service.h"

class KivsPreviewSources {
public:
    using Source = KivsPreviewSource;

    KivsPreviewSources(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsPreviewSources(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // The source the body names ("sourceType", else "type"; "taskFile" and "fileLibrary" as
    // aliases) for `user`; "missing_preview_source" 400 for an unknown type.
    bool resolve(const AuthUser &user, const QJsonObject &body, Source *source, QString *err, int *status) const;
    // Single tenant mode: only the configured corp; otherwise a platform administrator any corp,
    // anyone else their own non-empty corp.
    bool canAccessCorp(const AuthUser &user, const QString &corpId) const;
    // The body's "corpId", else the caller's; in single mode, when still empty, the configured one.
    QString effectiveCorp(const AuthUser &user, const QJsonObject &body) const;

    // ---- Readiness steps ----
    // The state and content steps of a task file source once the caller is entitled to it
    // (`filePk`, `srcNode`, `tenantId`, `taskId`, `fileId` and the name set): failed, unfinished,
    // expired or unclean files, plain bytes (maybe a decryption still running), preview type, office
    // job (deferred for public sources) or size limit. False only when a lookup fails or storage
    // refuses a conversion.
    bool settleTaskBytes(const QString &fileStatus, const QString &errorCode, Source *source, QString *err,
                         int *status) const;
    // The readiness steps of library and group-resource sources: scan state, stored bytes, a local
    // or task-reference backend, readable path (maybe a decrypted copy of the task file with the
    // same content), then the content steps (office job deferred for public sources). False only
    // when a lookup fails or storage refuses a conversion.
    bool settleLibraryBytes(qint64 tenantId, const QString &status, const QString &storageKey,
                            const QString &storageBackend, Source *source, QString *err, int *httpStatus) const;
    // The last step of every source once its bytes are in place (`filePath`, `previewType` set):
    // an office document gets its conversion job (a share link's visitor only after the grant),
    // any other file is ready within its type's size limit. False only for a storage refusal.
    bool settleServedFile(Source *source, bool office, qint64 size, QString *err, int *status) const;
    // True when the plain bytes of a task file can be read now (`filePath` set, or left empty for
    // the final file); false with "decrypt_pending" while a decryption runs, or the preparation's
    // reason or error.
    bool ensureTaskPlainJob(Source *source, QString *err) const;

private:
    bool resolveTask(const AuthUser &user, const QJsonObject &body, Source *source, QString *err, int *status) const;
    bool resolveLibrary(const AuthUser &user, const QJsonObject &body, Source *source, QString *err,
                        int *status) const;
    bool resolveLibraryGroupResource(const AuthUser &user, const QJsonObject &body, Source *source, QString *err,
                                     int *status) const;
    bool resolveApprovalMaterial(const AuthUser &user, const QJsonObject &body, Source *source, QString *err,
                                 int *status) const;
    // The content steps of library and group-resource sources once `filePath` is readable:
    // preview type, office job or size limit. False only for a storage refusal (507).
    bool settleLibraryContent(Source *source, QString *err, int *status) const;
    // Whether the caller is connected to the approval request (requester, step decider or actor
    // of a pending step by user, role or approval-level title) of the type, and, with a
    // `targetId`, the request is about that target; false on a query failure with `lookupErr` set.
    bool linkedToApproval(const AuthUser &user, const QString &requestId, const QString &approvalType,
                          QString *payloadJson, bool *linked, QString *lookupErr,
                          const QString &targetId = QString()) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsPreviewService m_previews;
};
