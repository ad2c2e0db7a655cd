// KivsContentArtifactBook: the content_artifact rows that other services' own writes move.
//
// The chunk recorder, the upload resume, download preparation and the prepared-copy registry, the
// file library, the user cache, the archive's permanent deletion and approval attachments change
// an artifact as part of a transaction of their own, often holding only a connection. These are
// their statements, so content_artifact keeps one writer and its rules (versions, states) hold.
//
// Each runs one statement inside the caller's transaction, needs no path and no configuration,
// and returns the rows it changed, -1 on a failed statement with the database's text in `dbErr`;
// the caller names the failure.
#pragma once

#include <QSqlDatabase>
#include <QString>

class KivsContentArtifactBook {
public:
    KivsContentArtifactBook() = delete;

    // A recorded chunk's bytes on the file's chunk artifact; "committed" once every chunk is in.
    static qint64 addChunkArtifactBytes(QSqlDatabase db, qint64 filePk, qint64 bytes, bool allReceived, qint64 now,
                                        QString *dbErr);
    // The bytes of chunks a resumed upload must send again, taken back ("building" again); only
    // while the artifact holds at least that many.
    static qint64 giveBackChunkArtifactBytes(QSqlDatabase db, qint64 filePk, qint64 bytes, QString *dbErr);
    // The ready prepared decrypted copies of the file become "reclaimable": those of
    // `contentVersion` when `sameVersion`, else those of every other version.
    static qint64 retirePreparedArtifacts(QSqlDatabase db, qint64 filePk, const QString &contentVersion,
                                          bool sameVersion, qint64 now, QString *dbErr);
    // A user's cached copy (prepared, plain or preview) let go by its user: "reclaimable" unless
    // it is already going or gone.
    static qint64 markUserCopyReclaimable(QSqlDatabase db, qint64 artifactId, qint64 now, QString *dbErr);
    // The object's non-archive artifacts that no live reference or lease holds become
    // "reclaimable" (a deleted library file).
    static qint64 releaseUnheldObjectArtifacts(QSqlDatabase db, qint64 contentObjectId, qint64 now, QString *dbErr);
    // The object's chunk directories, once no live reference holds the object, become
    // "reclaimable" and "abandoned" (a deleted library file's upload): nothing completes them any
    // more. A lease does not keep them from being marked; it is honoured when bytes are released.
    static qint64 abandonUnownedObjectChunks(QSqlDatabase db, qint64 contentObjectId, qint64 now, QString *dbErr);
    // An archive copy's permanent deletion: first "deleting", then after its bytes are gone
    // "deleted" with no size.
    static qint64 markArchiveArtifactDeleting(QSqlDatabase db, qint64 artifactId, qint64 tenantId, qint64 now,
                                              QString *dbErr);
    static qint64 markArchiveArtifactDeleted(QSqlDatabase db, qint64 artifactId, qint64 tenantId, qint64 now,
                                             QString *dbErr);
    // The "verified" artifact of an approval attachment held in the database (approval_material row
    // `materialRow`, public id `materialId`).
    static qint64 insertApprovalAttachmentArtifact(QSqlDatabase db, qint64 contentObjectId, const QString &corpId,
                                                   qint64 tenantId, const QString &materialId, qint64 materialRow,
                                                   const QString &sha256, qint64 now, QString *dbErr);
};
