// KivsFileStoreService: the personal file library. A user keeps files in a library of his own,
// one file_library row per file, either uploaded or saved from a finished transfer task.
//
// An upload has no machinery of its own: fileAdd creates the library row together with a library
// upload task (dst_type "library", dst_address "library:<file id>", approved at once) whose one
// task file, with the library file id as its file id, carries the chunked upload. The client
// writes its chunks through the front proxy's file channel like any task upload, acknowledges
// them here, and the finalize worker assembles, hashes, scans and encrypts the file and moves the
// library row from "uploading" through "processing" to "ready" (or "blocked", "scan_failed",
// "error"). A file saved from a task is a row with storage backend "reference" on the task
// file's content object and a "library" content reference that keeps the bytes alive: no second
// copy is made.
//
// Scope: every operation works in the caller's tenant; a user whose role is exactly "admin" acts
// on every library file of the tenant, anyone else on his own files only. A "deleted" row stays
// in the table; searches leave it out and the operations answer "file_not_found" for it.
//
// Tables written here: none of its own (which folder owns which table:
// tests/layers/kivs_table_owners.txt). Its rows (file_library, file_library_event) are written
// through the storage layer's library records, the upload task's (task, task_file) through the
// task factory and its display number (task_display_seq) through the task service; through the
// other services it calls, the security plan, the content ledger, storage_reservation and the
// lifecycle's deletion and cancellation. Built per request
// on the configuration and the request's connection; keeps nothing between calls. Files:
//   kivs_file_store.cpp          the file view with its upload state, search, deletion
//   kivs_file_store_upload.cpp   upload start, acknowledgement, resume, cancellation
//   kivs_file_store_save.cpp     save a task file into the library
//   kivs_file_store_extract.cpp  share links (an "EX" policy over library files, its "share"
//                                content references and its "file.extract" approval request)
//   kivs_file_store_download.cpp the download decisions of share links (through the share
//                                decision, filepolicy/kivs_share_decision.h) and group resources
//   kivs_file_store_access.cpp   the antivirus gate, source task and readable bytes they share
//   kivs_file_store_preview.cpp  the inline preview of a small text or image file
// Share links also write file_outbound_policy (through the storage layer's share policy records),
// content_reference (through the content ledger) and, through the approval service, approval_request, approval_step, approval_event and approval_material; a counted byte
// download spends through the share decision's count step (the extract counts of
// KivsExtractGrant).
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "content/kivs_download_grant.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

// One library file a download may send, as a share-link or group decision resolved it. The two
// generations were read before any check: a revocation of the file's download access or of the
// entry ("share:<policy>", "group:<group>:<resource>") moves them on and stops the stream.
struct KivsFileLibraryDownload {
    QString policyId;
    QString fileId;
    QString fileName;
    QString mimeType;
    QString path;          // absolute path of plain bytes
    QString downloadUrl;   // the byte route
    QString corpId;        // of the stored file
    QString entryKey;
    qint64 tenantId = 0;
    qint64 contentObjectId = 0;
    quint64 accessGeneration = 0;
    quint64 entryGeneration = 0;
    qint64 size = 0;
};

class KivsFileStoreService {
public:
    KivsFileStoreService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsFileStoreService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- Upload ("/api/v2/file-access/library-upload-sessions/...") ----
    // Starts an upload: "name", "size", "mimeType" (or "mime_type"), "hashScheme" ("whole-sha256-v0"
    // with "sha256", or "chunk-merkle-v1" with an optional "expectedContentSha256"). Reserves the
    // space, then writes the library row, the upload task and its file, the frozen security plan
    // and the content registration in one write transaction and creates the chunk directory.
    // Answers the file view with "uploadKind", "uploadBasePath", "uploadAckPath", "taskId",
    // "fileId", "chunkSize", "chunkCnt", "chunkFinCnt", "chunkBitmap", "hashScheme",
    // "manifestState" and, with storage admission on, "storageReservation".
    QJsonObject fileAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // Records one chunk the client wrote: "taskId", "fileId", "chunkIdx", "chunkLength",
    // "chunkSha256". Answers the file view with the progress on top.
    QJsonObject fileUploadAck(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // What a client needs to go on with an interrupted upload, checked against the file it names
    // ("fileList" {"fileList": [{name, size, sha256}]} or those members at the top level).
    QJsonObject fileUploadResume(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // Cancels an unfinished upload: its task and the library row, in one transaction.
    QJsonObject fileUploadCancel(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // ---- Library ("/api/v2/files/library-files/...") ----
    // A page of the caller's library (every file of the tenant for an "admin"), newest first,
    // with an optional keyword matched literally against name, SHA-256 and file id.
    QJsonObject fileSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // Deletes a library file ("fileId", else "id"): the row turns "deleted", its share links,
    // group references and content references are revoked, running downloads are stopped and
    // the bytes nothing needs any more are released. Answers {"fileId", "deleted",
    // "shareLinksRevoked", "groupReferencesRemoved", "cleanupStatus"}.
    QJsonObject fileDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // Keeps a finished task file that the caller sent or received ("taskId" or its display
    // number, "fileId") as a library file without copying its bytes. A live library row of the
    // caller with the same content is answered instead ("existing" true).
    QJsonObject fileSaveFromTask(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // ---- Share links ("/api/v2/file-access/library-extract/...") ----
    // Shares library files ("fileIds", else "fileId") through one "EX" policy that waits for a
    // three-level "file.extract" approval ("approvalNote" required): the policy, one "share"
    // content reference per file, the approval request and its materials are written in one write
    // transaction, so a failure leaves none of them. Answers the policy id, the plain extract code
    // (given, generated six digits, or "" when none is required), "approvalStatus" "pending",
    // "approvalRequestId" and the "/web/extract/<policy>" link.
    QJsonObject fileExtractCreate(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // The decision of a share-link download ("policyId" else "id", "fileId", "grantId"; always a
    // download, so a "previewOnly" link refuses it whatever the request says) through the share
    // decision: approval state, expiry, mode, coverage, grant, the file's count left; then the
    // file's state, antivirus verdict and readable bytes. Counts nothing.
    // "/api/v2/file-access/library-extract/download/authorize" answers its facts and the byte
    // route's URL; the public call does the same for the holder of a public link, acting as the
    // link tenant's public pseudo-user ("policy_ambiguous" 409 when the policy id exists in two
    // tenants).
    QJsonObject fileExtractDownload(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject fileExtractDownloadPublic(const QJsonObject &body, const QString &clientIp, QString *err,
                                          int *status) const;
    // "/extract/library/{policyId}/{fileId}" and "/public/extract/library/{policyId}/{fileId}":
    // the same decision for the file itself ("policyId", "fileId", "grantId"; a download, never a
    // preview, in the caller's own corp), as a leased download that a revocation of the file or
    // the link cuts. Its count step spends the link's count (a public caller's byte budget from
    // `clientIp` too) once the lease is held.
    KivsDownloadGrant fileExtractDownloadFile(const AuthUser &user, const QJsonObject &body) const;
    KivsDownloadGrant fileExtractDownloadFilePublic(const QJsonObject &body, const QString &clientIp) const;

    // ---- Group resources ----
    // Whether an active member of an active group may download a library file shared into it as a
    // resource ("groupId" else "workspaceId", "resourceId" else "groupResourceId", "fileId" else
    // "id"): the resource's permission mode "read" and "download" allow, "previewOnly" and
    // "disabled" refuse, anything else is "bad_permission_mode" (409). Not counted. The JSON call
    // answers the facts and the byte route's URL; "/group-resource/download/{groupId}/{resourceId}/
    // {fileId}" the file, as a leased download that removing the resource or the file cuts.
    QJsonObject groupResourceDownload(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    KivsDownloadGrant groupResourceDownloadFile(const AuthUser &user, const QJsonObject &body) const;

    // ---- Inline preview (no route binds it) ----
    // A small library file inline ("fileId" else "id"): a text file up to 1 MiB as "content", a PNG,
    // JPEG, GIF or SVG up to 2 MiB as a base64 data URL; anything else, or a file the antivirus
    // gate refuses or whose bytes are missing, is {"state": "unavailable", "reason"}.
    QJsonObject filePreview(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // ---- Shared ----
    // The library file view of the row with this row id, with its upload state when it was
    // uploaded. "file_library_row_failed:" 500, "file_not_found" 404,
    // "file_library_upload_state_failed:" / "file_library_security_pipeline_failed:" 500.
    QJsonObject fileRow(qint64 rowId, QString *err, int *status) const;
    // The caller's tenant scope; the resolved corp goes to `corpId`.
    bool validateCorp(const AuthUser &user, const QJsonObject &body, QString *corpId, QString *err, int *status) const;
    // The absolute path of a storage key under the data root; an absolute key unchanged.
    QString contentPath(const QString &storageKey) const;

private:
    struct ShareDownload;
    // The share-link decision behind the calls above; `clientIp` is a public caller's address.
    bool decideShareDownload(const AuthUser &user, const QJsonObject &body, const QString &clientIp,
                             ShareDownload *out, QString *err, int *status) const;
    bool decideGroupDownload(const AuthUser &user, const QJsonObject &body, KivsFileLibraryDownload *out,
                             QString *err, int *status) const;

    // Adds the upload part (chunks, flags, scan verdict, security pipeline) of the newest library
    // upload task carrying the file to `view`; true without change when there is none.
    bool appendUploadState(qint64 tenantId, const QString &fileId, QJsonObject *view, QString *err) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// "task/<node>/tenant-<id>/<task id>/<file id>/final": where the assembled bytes of a task file
// (and so of a library upload) are kept under the data root.
QString kivsTaskFinalStorageKey(const QString &nodeId, qint64 tenantId, const QString &taskId, const QString &fileId);
