// The ledger part of the expiry sweep: set-based statements, each complete in itself, that end
// lapsed leases and references and mark the artifacts nothing owns any more "reclaimable".
#include "content/kivs_content_internal.h"
#include "content/kivs_content_reclaim.h"

using namespace kivscontent;

namespace {

// The statements, in order; every "?" of them is the current time.
const char *const kLedgerStatements[] = {
    "UPDATE processing_lease SET state='expired', released_at=?, release_reason='lease_expired', updated_at=? "
    "WHERE state='active' AND expires_at<=?",
    // An approval reference carries its material's expiry; the next statement ends it, with the
    // reason that frees the attachment for clearing (and never while the material is held).
    "UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), "
    "revoke_reason=COALESCE(revoke_reason, 'retention_expired'), updated_at=? WHERE active=1 AND "
    "reference_type<>'approval' AND expires_at IS NOT NULL AND expires_at<=?",
    "UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), "
    "revoke_reason=COALESCE(revoke_reason, 'approval_material_expired'), updated_at=? WHERE "
    "reference_type='approval' AND active=1 AND reference_key IN (SELECT m.material_id FROM approval_material m "
    "WHERE m.material_kind='attachment' AND m.legal_hold=0 AND m.content_cleared_at IS NULL AND "
    "m.material_expires_at IS NOT NULL AND m.material_expires_at<=?)",
    // A reference ended as "retention_expired" was ended by the general statement before it left
    // approval references to the one above; its attachment, lapsed and not held, goes too.
    "UPDATE content_artifact SET state='reclaimable', version=version + 1, updated_at=? WHERE "
    "artifact_type='approval_attachment' AND state NOT IN ('deleted','deleting','reclaimable') AND EXISTS(SELECT 1 "
    "FROM content_reference r WHERE r.content_object_id=content_artifact.content_object_id AND "
    "r.reference_type='approval' AND r.active=0 AND (r.revoke_reason='approval_material_expired' OR "
    "(r.revoke_reason='retention_expired' AND EXISTS(SELECT 1 FROM approval_material m WHERE "
    "m.material_id=r.reference_key AND m.material_kind='attachment' AND m.legal_hold=0 AND "
    "m.material_expires_at IS NOT NULL AND m.material_expires_at<=?))))",
    "UPDATE content_artifact SET state='reclaimable', version=version + 1, updated_at=? WHERE artifact_type IN "
    "('final','cipher','prepared','plain') AND state NOT IN ('deleted','deleting','reclaimable') AND NOT "
    "EXISTS(SELECT 1 FROM content_reference r WHERE r.content_object_id=content_artifact.content_object_id AND "
    "r.active=1 AND r.reference_type<>'archive' AND (r.expires_at IS NULL OR r.expires_at>?)) AND NOT "
    "EXISTS(SELECT 1 FROM processing_lease l WHERE l.content_object_id=content_artifact.content_object_id AND "
    "l.state='active' AND l.expires_at>? AND (l.artifact_id IS NULL OR l.artifact_id=content_artifact.id))",
    "UPDATE content_artifact SET state='reclaimable', version=version + 1, updated_at=? WHERE artifact_type IN "
    "('prepared','plain','preview') AND state NOT IN ('deleted','deleting','reclaimable') AND NOT EXISTS(SELECT 1 "
    "FROM processing_lease l WHERE l.content_object_id=content_artifact.content_object_id AND l.state='active' AND "
    "l.expires_at>? AND (l.artifact_id IS NULL OR l.artifact_id=content_artifact.id))",
};

// With encryption at rest, the plain chunks of a file must not outlive the need for them: once
// its cipher is durable, its scan clean (or none was made) and every other node that receives its
// task has acknowledged the pull, the chunk directory is abandoned and the plans remove it.
const char *const kAbandonEncryptedChunks =
    "UPDATE content_artifact SET state='reclaimable', manifest_state='abandoned', sole_retry_source=0, "
    "version=version + 1, updated_at=? WHERE artifact_type='chunk' AND state NOT IN "
    "('deleted','deleting','reclaimable') AND file_pk IN (SELECT f.id FROM task_file f JOIN task t ON t.id=f.task_pk "
    "WHERE f.status='F' AND (COALESCE(t.dst_node, '') IN ('', COALESCE(t.local_node, '')) OR t.xfer_ack_at IS NOT "
    "NULL) AND COALESCE((SELECT s.status FROM antivirus_scan_record s WHERE s.file_pk=f.id ORDER BY "
    "s.id DESC LIMIT 1), 'clean') IN ('clean','skipped') AND NOT EXISTS(SELECT 1 FROM task_recipient r WHERE "
    "r.task_pk=t.id AND r.dst_node<>'' AND r.dst_node<>COALESCE(t.local_node, '') AND r.first_downloadable_at IS "
    "NULL) AND EXISTS(SELECT 1 FROM content_artifact c WHERE c.file_pk=f.id AND c.artifact_type='cipher' AND "
    "c.state IN ('durable','verified') AND c.manifest_state IN ('committed','verified')))";

} // namespace

bool KivsContentReclaim::expireLapsedOwnership(qint64 now, QString *err) const
{
    int k = 0;
    const auto run = [&](const char *sql) {
        const QString text = QString::fromLatin1(sql);
        Sql q(m_db, text, QVariantList(text.count(QLatin1Char('?')), now));
        if (q.ok())
            return true;
        kivsSetErr(err, QStringLiteral("content_lifecycle_prepare_failed:%1:%2").arg(k).arg(q.error()));
        return false;
    };
    for (const char *sql : kLedgerStatements) {
        if (!run(sql))
            return false;
        ++k;
    }
    // Run whatever the current setting: the statement itself asks each file for a durable cipher,
    // and a file encrypted before encryption was switched off still has its plain chunks.
    return run(kAbandonEncryptedChunks);
}
