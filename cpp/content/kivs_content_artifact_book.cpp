// Artifact rows that other services' writes move: the ledger's statements for the chunk
// recorder, the upload resume, download preparation and the prepared-copy registry, the file
// library, the user cache, the archive's permanent deletion and approval attachments, so
// content_artifact has one writer.
#include "content/kivs_content_internal.h"
#include "content/kivs_content_artifact_book.h"
#include "db/kivs_db_statement.h"

using namespace kivscontent;

// Adds to the stored size rather than setting it, so chunks accumulate in whatever order they
// arrive: a row at 4096 given 1024 becomes 5120. The statement can't tell whether a chunk was
// counted before, so the caller must call it once for each chunk it records. While `allReceived`
// is false the manifest state stays as it is. A result of 0 means the file has no chunk artifact
// that is still live.
qint64 KivsContentArtifactBook::addChunkArtifactBytes(QSqlDatabase db, qint64 filePk, qint64 bytes, bool allReceived,
                                                      qint64 now, QString *dbErr)
{
    KivsCachedSql q(db,
                    "UPDATE content_artifact SET physical_size=physical_size+?, "
                    "manifest_state=CASE WHEN ? THEN 'committed' ELSE manifest_state END, "
                    "version=version+1, updated_at=?, last_used_at=? WHERE file_pk=? AND "
                    "artifact_type='chunk' AND state<>'deleted'",
                    {bytes, allReceived ? 1 : 0, now, now, filePk});
    return changedRows(q, dbErr);
}

// Undoes addChunkArtifactBytes for part of an upload. The size test and the subtraction are one
// statement, so this call can't take the size below zero: a row holding 3000 asked for 4096 is
// left untouched and 0 is returned. The manifest goes back to "building" even from "committed".
// The time comes from SQLite's clock, as no `now` is passed.
qint64 KivsContentArtifactBook::giveBackChunkArtifactBytes(QSqlDatabase db, qint64 filePk, qint64 bytes, QString *dbErr)
{
    Sql q(db,
          QStringLiteral("UPDATE content_artifact SET physical_size=physical_size-?, manifest_state='building', "
                         "version=version+1, updated_at=CAST(strftime('%s','now') AS INTEGER) WHERE file_pk=? "
                         "AND artifact_type='chunk' AND state<>'deleted' AND physical_size>=?"),
          {bytes, filePk, bytes});
    return changedRows(q, dbErr);
}

// Finds the artifacts through prepared_file_artifact, whose rows it reads but does not change. It
// has to run while those rows still say "ready"; once the caller has moved them to another status,
// the subquery no longer finds them.
qint64 KivsContentArtifactBook::retirePreparedArtifacts(QSqlDatabase db, qint64 filePk, const QString &contentVersion,
                                                        bool sameVersion, qint64 now, QString *dbErr)
{
    // Only the comparison operator is put into the text; the version itself is bound. For version
    // "v2" the test is content_version='v2' or content_version<>'v2', and a row with a NULL
    // version matches neither. An unfinished manifest becomes "abandoned", while a committed or
    // verified one keeps its state, since its bytes are complete.
    Sql q(db,
          QStringLiteral("UPDATE content_artifact SET state='reclaimable', manifest_state=CASE WHEN "
                         "manifest_state IN ('unknown','building') THEN 'abandoned' ELSE manifest_state "
                         "END, version=version+1, updated_at=? WHERE id IN (SELECT content_artifact_id "
                         "FROM prepared_file_artifact WHERE file_pk=? AND artifact_type='decrypted_plain' "
                         "AND content_version%1? AND status='ready' AND content_artifact_id IS NOT NULL) "
                         "AND state NOT IN ('deleted','deleting')")
              .arg(sameVersion ? QStringLiteral("=") : QStringLiteral("<>")),
          {now, filePk, contentVersion});
    return changedRows(q, dbErr);
}

// The id alone selects the row, so the caller must already know that the copy belongs to the user.
// A row that is already "reclaimable" matches again, gets another version step and counts as
// changed; 0 means it is being deleted, is deleted or does not exist.
qint64 KivsContentArtifactBook::markUserCopyReclaimable(QSqlDatabase db, qint64 artifactId, qint64 now, QString *dbErr)
{
    Sql q(db,
          QStringLiteral("UPDATE content_artifact SET state='reclaimable', version=version + 1, updated_at=? WHERE id=? "
                         "AND state NOT IN ('deleted','deleting')"),
          {now, artifactId});
    return changedRows(q, dbErr);
}

// The caller must end its own reference first, or that reference still holds the object. An expiry
// equal to `now` no longer holds. A lease with no artifact id holds all the object's artifacts,
// one with an id just that artifact: a lease on 7 keeps 7 while 8 is released. COALESCE matters
// because NULL<>'archive' is not true in SQL and would drop untyped rows.
qint64 KivsContentArtifactBook::releaseUnheldObjectArtifacts(QSqlDatabase db, qint64 contentObjectId, qint64 now,
                                                             QString *dbErr)
{
    // A lease without an expiry holds its content until it is ended.
    Sql q(db,
          QStringLiteral("UPDATE content_artifact SET state='reclaimable', version=version+1, updated_at=?"
                         " WHERE content_object_id=? AND COALESCE(artifact_type, '')<>'archive'"
                         " AND state IN ('staging','durable','verified')"
                         " AND NOT EXISTS (SELECT 1 FROM content_reference h WHERE h.content_object_id=? AND h.active=1"
                         " AND COALESCE(h.reference_type, '')<>'archive' AND (h.expires_at IS NULL OR h.expires_at>?))"
                         " AND NOT EXISTS (SELECT 1 FROM processing_lease l WHERE l.content_object_id=? AND l.state='active'"
                         " AND (l.expires_at IS NULL OR l.expires_at>?)"
                         " AND (l.artifact_id IS NULL OR l.artifact_id=content_artifact.id))"),
          {now, contentObjectId, contentObjectId, now, contentObjectId, now});
    // Zero is an ordinary result here: something still holds the artifacts, or none was in a state
    // to be released.
    return changedRows(q, dbErr);
}

// Stricter about references than releaseUnheldObjectArtifacts: an active archive reference also
// keeps the chunks from being marked.
qint64 KivsContentArtifactBook::abandonUnownedObjectChunks(QSqlDatabase db, qint64 contentObjectId, qint64 now,
                                                           QString *dbErr)
{
    // The NOT (...) part passes over rows already in the final form, so a repeated call returns 0
    // and leaves their version alone. A row that is reclaimable and abandoned but still has
    // sole_retry_source=1 is changed once more, to clear that flag.
    Sql q(db,
          QStringLiteral("UPDATE content_artifact SET state='reclaimable', manifest_state='abandoned', "
                         "sole_retry_source=0, version=version+1, updated_at=? WHERE content_object_id=? AND "
                         "artifact_type='chunk' AND state NOT IN ('deleted','deleting') AND NOT (state='reclaimable' "
                         "AND manifest_state='abandoned' AND sole_retry_source=0) AND NOT EXISTS (SELECT 1 FROM "
                         "content_reference h WHERE h.content_object_id=? AND h.active=1 AND (h.expires_at IS NULL "
                         "OR h.expires_at>?))"),
          {now, contentObjectId, contentObjectId, now});
    return changedRows(q, dbErr);
}

// The state list is the guard of the transition: a row in "staging", "deleting" or "deleted" gives
// 0, so of two calls in a row the second changes nothing. A wrong tenant also gives 0.
qint64 KivsContentArtifactBook::markArchiveArtifactDeleting(QSqlDatabase db, qint64 artifactId, qint64 tenantId,
                                                            qint64 now, QString *dbErr)
{
    Sql q(db,
          QStringLiteral("UPDATE content_artifact SET state='deleting', version=version+1, updated_at=? "
                         "WHERE id=? AND tenant_id=? AND artifact_type='archive' AND state IN "
                         "('durable','verified','reclaimable','unknown')"),
          {now, artifactId, tenantId});
    return changedRows(q, dbErr);
}

// Accepts "deleted" as well as "deleting", so the step can be repeated after an interruption; a
// repeat counts the row again and moves deleted_at to the new time. A row that was never marked
// "deleting" gives 0.
qint64 KivsContentArtifactBook::markArchiveArtifactDeleted(QSqlDatabase db, qint64 artifactId, qint64 tenantId,
                                                           qint64 now, QString *dbErr)
{
    Sql q(db,
          QStringLiteral("UPDATE content_artifact SET state='deleted', physical_size=0, sole_retry_source=0, "
                         "deleted_at=?, updated_at=?, version=version+1, error_code=NULL WHERE id=? AND "
                         "tenant_id=? AND artifact_type='archive' AND state IN ('deleting','deleted')"),
          {now, now, artifactId, tenantId});
    return changedRows(q, dbErr);
}

// A plain INSERT: a clash with a unique key fails with -1 instead of updating the row. The size is
// 0 with "container" accounting because the bytes lie inside the database and have no file of
// their own.
qint64 KivsContentArtifactBook::insertApprovalAttachmentArtifact(QSqlDatabase db, qint64 contentObjectId,
                                                                 const QString &corpId, qint64 tenantId,
                                                                 const QString &materialId, qint64 materialRow,
                                                                 const QString &sha256, qint64 now, QString *dbErr)
{
    // The locator names a table row, not a path: row 42 gives "sqlite:approval_material:42". The
    // five times at the end are all `now`, since the attachment is complete and verified from the
    // start.
    Sql q(db,
          QStringLiteral("INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, "
                         "tenant_id, artifact_type, external_path, volume_role, physical_accounting, "
                         "physical_size, sha256, manifest_state, state, sole_retry_source, created_at, "
                         "updated_at, committed_at, verified_at, last_used_at) VALUES(?, ?, ?, ?, "
                         "'approval_attachment', ?, 'database', 'container', 0, ?, 'verified', "
                         "'verified', 0, ?, ?, ?, ?, ?)"),
          {QStringLiteral("approval-artifact:%1").arg(materialId), contentObjectId, corpId, tenantId,
           QStringLiteral("sqlite:approval_material:%1").arg(materialRow), sha256, now, now, now, now, now});
    return changedRows(q, dbErr);
}
