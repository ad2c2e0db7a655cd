// KivsContentReferenceBook: the owners that other services' own writes add and end.
//
// A library share link, a group resource, a permanently deleted archive copy, a deleted library
// file, a clone delivery and an approval's attachments each add or end content_reference rows (and,
// for an approval attachment, its content_object) inside a transaction of their own, often holding
// only a connection. These are their statements, so the ledger's owner rows keep one writer: an
// upsert of an owner clears its earlier revocation, an ending keeps the first revocation time.
//
// Each runs inside the caller's transaction, needs no path and no configuration, and returns the
// rows it changed (or the new row's id where it says so), -1 on a failed statement with the
// database's text in `dbErr`; the caller names the failure.
#pragma once

#include "content/kivs_content_values.h"

#include <QList>
#include <QPair>
#include <QSqlDatabase>
#include <QString>

// A share link's hold on the content of one ready library file (reference key
// "<policy id>:<file id>"), owned by the user who made the link.
struct KivsLibraryShareReference {
    qint64 tenantId = 0;
    QString policyId;
    QString libraryFileId;
    qint64 ownerUserId = 0;
    qint64 expiresAt = 0;   // 0 or less: no end
    QString policySnapshot; // compact JSON
};

// A group resource's hold on what it shares: one library file's object, or the files of one task
// (one named file, or all). Keys are `keyPrefix` ("<group id>:<resource id>:") and the file id.
struct KivsGroupReference {
    QString corpId;
    qint64 tenantId = 0;
    QString keyPrefix;
    qint64 ownerUserId = 0;
    QString policySnapshot;     // compact JSON
    qint64 contentObjectId = 0; // the library file's object
    QString libraryFileId;
    QString taskId;     // a task resource's task
    QString taskFileId; // empty: every file of the task
};

// The holds of one content object to end, each under its own key, with the sender and receiver
// holds of the tasks listed. An earlier revocation (time and reason) is kept.
struct KivsReferenceRelease {
    qint64 contentObjectId = 0;
    QList<QPair<KivsReferenceType, QString>> keys;
    QList<qint64> deliveryTaskPks;
    QString reason;
    qint64 now = 0;
};

// An approval attachment held in the database: approval_material row `materialRow`, public id
// `materialId`.
struct KivsApprovalAttachment {
    QString corpId;
    qint64 tenantId = 0;
    QString materialId;
    qint64 materialRow = 0;
    qint64 size = 0;
    QString sha256;
    qint64 ownerUserId = 0;
    qint64 expiresAt = 0;
};

class KivsContentReferenceBook {
public:
    KivsContentReferenceBook() = delete;

    // ---- Share links ----
    // Upserts the share reference of a ready library file with a content object; 0 rows when the
    // file is not such a file.
    static qint64 addLibraryShareReference(QSqlDatabase db, const KivsLibraryShareReference &r, qint64 now,
                                           QString *dbErr);
    // The active share references of one outbound policy (keys "<policy id>:<file id>"; the prefix
    // is compared exactly, so a policy id that begins another touches only its own keys) are
    // switched off with the reason; an earlier revocation time stays.
    static qint64 deactivateShareReferences(QSqlDatabase db, qint64 tenantId, const QString &policyId,
                                            const QString &reason, qint64 now, QString *dbErr);

    // ---- Groups ----
    static qint64 addGroupLibraryReference(QSqlDatabase db, const KivsGroupReference &r, qint64 now, QString *dbErr);
    static qint64 addGroupTaskReferences(QSqlDatabase db, const KivsGroupReference &r, qint64 now, QString *dbErr);
    // The active group references whose key begins with `keyPrefix` (compared literally, so "_"
    // or "%" in an id match only themselves) end with the reason unless one was recorded.
    static qint64 deactivateGroupReferences(QSqlDatabase db, qint64 tenantId, const QString &keyPrefix,
                                            const QString &reason, qint64 now, QString *dbErr);

    // ---- Other owners ----
    static qint64 releaseObjectReferences(QSqlDatabase db, const KivsReferenceRelease &r, QString *dbErr);
    // The archive's hold (key: the archive id) on an object ends with the reason.
    static qint64 deactivateArchiveReference(QSqlDatabase db, qint64 tenantId, qint64 contentObjectId,
                                             const QString &archiveId, const QString &reason, qint64 now,
                                             QString *dbErr);
    // The sender and receiver references of one task file end at `expiresAt`.
    static qint64 setFileReferencesExpiry(QSqlDatabase db, qint64 taskPk, qint64 filePk, qint64 expiresAt, qint64 now,
                                          QString *dbErr);

    // ---- Approval attachments ----
    // The attachment's content object; returns its row id.
    static qint64 insertApprovalAttachmentObject(QSqlDatabase db, const KivsApprovalAttachment &a,
                                                 const QString &nodeId, qint64 now, QString *dbErr);
    // The approval's hold on the attachment's object, ending with the material.
    static qint64 insertApprovalReference(QSqlDatabase db, qint64 contentObjectId, const KivsApprovalAttachment &a,
                                          qint64 now, QString *dbErr);
    // The object of a replaced attachment, once no approval material names it.
    static qint64 deleteUnusedApprovalObject(QSqlDatabase db, qint64 contentObjectId, QString *dbErr);
    // The approval references of a request's attachments take their materials' current end.
    static qint64 mirrorApprovalReferenceExpiry(QSqlDatabase db, qint64 tenantId, const QString &requestId,
                                                qint64 now, QString *dbErr);
};
