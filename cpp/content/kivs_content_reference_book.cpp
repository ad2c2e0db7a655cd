// Owner rows that other services' writes add and end: share links, group resources, a deleted
// library file or archive copy, clone deliveries and approval attachments.
#include "content/kivs_content_internal.h"
#include "content/kivs_content_reference_book.h"

using namespace kivscontent;

namespace {

// An upsert of an owner brings an ended hold back to life with a clean revocation.
const char *kRenewHold = "ON CONFLICT(content_object_id, reference_type, reference_key) DO UPDATE SET active=1, "
                         "owner_user_id=excluded.owner_user_id, policy_snapshot_json=excluded.policy_snapshot_json, "
                         "updated_at=excluded.updated_at, revoked_at=NULL, revoke_reason=NULL";

// An ending keeps the first revocation's time and reason.
const char *kEndHold = "UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), "
                       "revoke_reason=COALESCE(NULLIF(revoke_reason, ''), ?), updated_at=? ";

} // namespace

// The row is built by a SELECT over file_library, so a file that is absent, not ready or without
// an object yields no row to insert and the call succeeds with 0. Corp and tenant come from the
// library row. Policy "P1" sharing file "L7" has the key "P1:L7". Sharing it again meets the
// conflict and renews that row: owner, end and snapshot are replaced, while reference_id,
// created_at and the task and file ids stay as first inserted.
qint64 KivsContentReferenceBook::addLibraryShareReference(QSqlDatabase db, const KivsLibraryShareReference &r,
                                                          qint64 now, QString *dbErr)
{
    // The task and file ids are those of the newest task file holding the same content.
    Sql q(db,
          QStringLiteral(
              "INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
              "reference_key, owner_user_id, task_pk, file_pk, active, created_at, updated_at, expires_at, "
              "policy_snapshot_json) SELECT ?, fl.content_object_id, fl.corp_id, fl.tenant_id, 'share', ?, ?, "
              "(SELECT tf.task_pk FROM task_file tf WHERE tf.content_object_id = fl.content_object_id ORDER BY tf.id "
              "DESC LIMIT 1), (SELECT tf.id FROM task_file tf WHERE tf.content_object_id = fl.content_object_id "
              "ORDER BY tf.id DESC LIMIT 1), 1, ?, ?, ?, ? FROM file_library fl WHERE fl.tenant_id = ? AND "
              "fl.file_id = ? AND fl.status = 'ready' AND fl.content_object_id IS NOT NULL ON "
              "CONFLICT(content_object_id, reference_type, reference_key) DO UPDATE SET active = 1, owner_user_id = "
              "excluded.owner_user_id, expires_at = excluded.expires_at, policy_snapshot_json = "
              "excluded.policy_snapshot_json, updated_at = excluded.updated_at, revoked_at = NULL, "
              "revoke_reason = NULL"),
          {newLedgerId("CR"), QStringLiteral("%1:%2").arg(r.policyId, r.libraryFileId), r.ownerUserId, now, now,
           nullIfNotPositive(r.expiresAt), r.policySnapshot, r.tenantId, r.libraryFileId});
    return changedRows(q, dbErr);
}

// The colon is part of the comparison. For policy "12" the first three characters of a key must be
// "12:", so "12:9" matches and "123:9", which begins "123", does not. Only active rows are
// touched, so a repeated call changes nothing and returns 0. On those rows the new reason replaces
// any older one, whereas kEndHold keeps it.
qint64 KivsContentReferenceBook::deactivateShareReferences(QSqlDatabase db, qint64 tenantId, const QString &policyId,
                                                           const QString &reason, qint64 now, QString *dbErr)
{
    // The policy id is bound twice, first for its length and then for the text compared. Both must
    // be the same value, or the cut and the comparison no longer fit each other.
    Sql q(db,
          QStringLiteral("UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), revoke_reason=?,"
                         " updated_at=? WHERE tenant_id=? AND reference_type='share' AND active=1"
                         " AND substr(reference_key, 1, length(?) + 1)=? || ':'"),
          {now, reason, now, tenantId, policyId, policyId});
    return changedRows(q, dbErr);
}

// The object id and corp come from the caller, and the row is written without reading
// file_library. No expires_at is given, and kRenewHold does not set one either, so a renewed hold
// keeps the end its row already had.
qint64 KivsContentReferenceBook::addGroupLibraryReference(QSqlDatabase db, const KivsGroupReference &r, qint64 now,
                                                          QString *dbErr)
{
    Sql q(db,
          QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                         "reference_type, reference_key, owner_user_id, active, created_at, updated_at, "
                         "policy_snapshot_json) VALUES(?,?,?,?,'group',?,?,1,?,?,?) ")
              + QLatin1String(kRenewHold),
          {newLedgerId("CR"), r.contentObjectId, r.corpId, r.tenantId, r.keyPrefix + r.libraryFileId, r.ownerUserId,
           now, now, r.policySnapshot});
    return changedRows(q, dbErr);
}

// One INSERT ... SELECT writes a hold for each matching file that has a content object; files
// without one are passed over, so the count can be lower than the task's number of files. With
// prefix "G1:R2:" the files F1 and F2 get the keys "G1:R2:F1" and "G1:R2:F2". Two files sharing
// one object still get separate holds, because the file id is in the key.
qint64 KivsContentReferenceBook::addGroupTaskReferences(QSqlDatabase db, const KivsGroupReference &r, qint64 now,
                                                        QString *dbErr)
{
    // One id for the share, made unique per file by the file's row id.
    Sql q(db,
          QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                         "reference_type, reference_key, owner_user_id, task_pk, file_pk, active, created_at, "
                         "updated_at, policy_snapshot_json) SELECT ? || ':' || tf.id, tf.content_object_id, t.corp_id, "
                         "t.tenant_id, 'group', ? || tf.file_id, ?, t.id, tf.id, 1, ?, ?, ? FROM task t JOIN task_file "
                         "tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND tf.content_object_id IS NOT "
                         "NULL AND (?='' OR tf.file_id=?) ")
              + QLatin1String(kRenewHold),
          {newLedgerId("CR"), r.keyPrefix, r.ownerUserId, now, now, r.policySnapshot, r.tenantId, r.taskId,
           r.taskFileId, r.taskFileId});
    return changedRows(q, dbErr);
}

// The length of the prefix sets the reach: "G1:R2:" ends the holds of that one resource, "G1:"
// those of the whole group. The closing colon matters, since a bare "G1" would also match the keys
// of group "G12".
qint64 KivsContentReferenceBook::deactivateGroupReferences(QSqlDatabase db, qint64 tenantId, const QString &keyPrefix,
                                                           const QString &reason, qint64 now, QString *dbErr)
{
    // The three placeholders of kEndHold (time, reason, time) come before those of the WHERE
    // clause, so every user of that text binds them first and in this order.
    Sql q(db,
          QLatin1String(kEndHold)
              + QStringLiteral("WHERE tenant_id=? AND reference_type='group' AND active=1 AND "
                               "substr(reference_key, 1, length(?))=?"),
          {now, reason, now, tenantId, keyPrefix, keyPrefix});
    return changedRows(q, dbErr);
}

// Named keys are ended first, then deliveries by task. A hold reached by both passes, or by a
// duplicate entry, counts once, because the first update sets active=0 and the later one no longer
// matches. Two empty lists give 0 without touching the database.
qint64 KivsContentReferenceBook::releaseObjectReferences(QSqlDatabase db, const KivsReferenceRelease &r,
                                                         QString *dbErr)
{
    qint64 rows = 0;
    if (!r.keys.isEmpty()) {
        KivsSqlStatement byKey(db, QLatin1String(kEndHold)
                                       + QStringLiteral("WHERE content_object_id=? AND active=1 AND reference_type=? "
                                                        "AND reference_key=?"));
        for (const auto &[type, key] : r.keys) {
            if (!byKey.run({r.now, r.reason, r.now, r.contentObjectId, kivsContentText(type), key})) {
                kivsSetErr(dbErr, byKey.error());
                // Updates already run for earlier entries are not undone here; the caller's
                // transaction has to roll them back, and the partial count is dropped.
                return -1;
            }
            rows += byKey.rows();
        }
    }
    if (!r.deliveryTaskPks.isEmpty()) {
        // Delivery holds are found by task, so the caller need not rebuild their sender and
        // receiver keys. The object id in the WHERE clause leaves the holds on the task's other
        // objects alone.
        KivsSqlStatement byTask(db, QLatin1String(kEndHold)
                                        + QStringLiteral("WHERE content_object_id=? AND active=1 AND reference_type "
                                                         "IN ('sender','receiver') AND task_pk=?"));
        for (qint64 taskPk : r.deliveryTaskPks) {
            if (!byTask.run({r.now, r.reason, r.now, r.contentObjectId, taskPk})) {
                kivsSetErr(dbErr, byTask.error());
                return -1;
            }
            rows += byTask.rows();
        }
    }
    return rows;
}

// Object, type and key are the columns of the upsert's conflict target, so at most one row
// matches: 1 means the hold was ended now, 0 that there was no active one. The revocation time and
// reason are written outright here, without the COALESCE of kEndHold.
qint64 KivsContentReferenceBook::deactivateArchiveReference(QSqlDatabase db, qint64 tenantId, qint64 contentObjectId,
                                                            const QString &archiveId, const QString &reason,
                                                            qint64 now, QString *dbErr)
{
    Sql q(db,
          QStringLiteral("UPDATE content_reference SET active=0, revoked_at=?, updated_at=?, revoke_reason=? WHERE "
                         "tenant_id=? AND content_object_id=? AND reference_type='archive' AND reference_key=? AND "
                         "active=1"),
          {now, now, reason, tenantId, contentObjectId, archiveId});
    return changedRows(q, dbErr);
}

// Ended holds are updated as well, since active is not tested. The value is stored as given: 0 is
// a time long past here, not "no end" as in addLibraryShareReference, which turns it into NULL.
qint64 KivsContentReferenceBook::setFileReferencesExpiry(QSqlDatabase db, qint64 taskPk, qint64 filePk,
                                                         qint64 expiresAt, qint64 now, QString *dbErr)
{
    Sql q(db,
          QStringLiteral("UPDATE content_reference SET expires_at=?, updated_at=? WHERE task_pk=? AND file_pk=? AND "
                         "reference_type IN ('sender','receiver')"),
          {expiresAt, now, taskPk, filePk});
    return changedRows(q, dbErr);
}

qint64 KivsContentReferenceBook::insertApprovalAttachmentObject(QSqlDatabase db, const KivsApprovalAttachment &a,
                                                                const QString &nodeId, qint64 now, QString *dbErr)
{
    Sql q(db,
          QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, node_id, logical_size, sha256, "
                         "hash_scheme, origin_kind, origin_key, state, created_at, updated_at) VALUES(?, ?, ?, ?, ?, "
                         "?, 'whole-sha256-v0', 'approval_material', ?, 'active', ?, ?)"),
          {QStringLiteral("approval-object:%1").arg(a.materialId), a.corpId, a.tenantId, nodeId, a.size, a.sha256,
           QString::number(a.materialRow), now, now});
    // The new id can be read only after an insert that succeeded, so failure leaves before
    // lastInsertId.
    if (changedRows(q, dbErr) < 0)
        return -1;
    return q.lastInsertId().toLongLong();
}

// Needs the row id that insertApprovalAttachmentObject returned, so that call comes first. The key
// is the bare material id, which mirrorApprovalReferenceExpiry later uses to find the material
// again.
qint64 KivsContentReferenceBook::insertApprovalReference(QSqlDatabase db, qint64 contentObjectId,
                                                         const KivsApprovalAttachment &a, qint64 now, QString *dbErr)
{
    Sql q(db,
          QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                         "reference_type, reference_key, owner_user_id, active, created_at, updated_at, expires_at, "
                         "policy_snapshot_json) VALUES(?, ?, ?, ?, 'approval', ?, ?, 1, ?, ?, ?, "
                         "'{\"legalHold\":false}')"),
          {QStringLiteral("approval-reference:%1").arg(a.materialId), contentObjectId, a.corpId, a.tenantId,
           a.materialId, a.ownerUserId, now, now, a.expiresAt});
    return changedRows(q, dbErr);
}

// The test and the delete are one statement. Call it after the material row has been pointed
// elsewhere, or its own old link still counts and 0 rows go. The origin_kind test keeps objects of
// task files out of reach even if their id is passed.
qint64 KivsContentReferenceBook::deleteUnusedApprovalObject(QSqlDatabase db, qint64 contentObjectId, QString *dbErr)
{
    Sql q(db,
          QStringLiteral("DELETE FROM content_object WHERE id=? AND origin_kind='approval_material' AND NOT "
                         "EXISTS(SELECT 1 FROM approval_material WHERE content_object_id=?)"),
          {contentObjectId, contentObjectId});
    return changedRows(q, dbErr);
}

// Run this after the materials' own end has changed, because it copies what approval_material
// holds at that moment. If several rows share a material id, the one with the highest row id
// decides.
qint64 KivsContentReferenceBook::mirrorApprovalReferenceExpiry(QSqlDatabase db, qint64 tenantId,
                                                               const QString &requestId, qint64 now, QString *dbErr)
{
    Sql q(db,
          QStringLiteral("UPDATE content_reference SET expires_at=(SELECT m.material_expires_at FROM approval_material "
                         "m WHERE m.tenant_id=content_reference.tenant_id AND "
                         "m.material_id=content_reference.reference_key ORDER BY m.id DESC LIMIT 1), updated_at=? "
                         "WHERE tenant_id=? AND reference_type='approval' AND reference_key IN (SELECT material_id "
                         "FROM approval_material WHERE tenant_id=? AND request_id=? AND material_kind='attachment')"),
          {now, tenantId, tenantId, requestId});
    return changedRows(q, dbErr);
}
