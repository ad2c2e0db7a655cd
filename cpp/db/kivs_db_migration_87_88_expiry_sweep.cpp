// Migration step 87 -> 88: the indexes the expiry sweep reads through, so that a sweep costs what
// has lapsed or is still pending rather than every lease, reference and artifact ever recorded:
// active leases and active references by their expiry, active approval references by their
// material (the lapsed attachments come from idx_approval_material_retention), active references
// of a content object, and the artifacts not yet released by type (the sweep only ever marks
// those).
#include "db/kivs_db.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

namespace kivsmig {

bool migrate87To88(KivsDb &kdb, QString *err)
{
    return runPlainStep(kdb, 87,
                        {
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_processing_lease_active_expiry ON "
                                           "processing_lease(expires_at) WHERE state='active'"),
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_content_reference_active_expiry ON "
                                           "content_reference(expires_at) WHERE active=1 AND expires_at IS NOT NULL"),
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_content_reference_active_owner ON "
                                           "content_reference(content_object_id, reference_type, expires_at) WHERE "
                                           "active=1"),
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_content_reference_active_key ON "
                                           "content_reference(reference_type, reference_key) WHERE active=1"),
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_content_artifact_live ON "
                                           "content_artifact(artifact_type, content_object_id, file_pk) WHERE state "
                                           "NOT IN ('deleted','deleting','reclaimable')"),
                            versionStatement(88),
                        },
                        err, true);
}

} // namespace kivsmig
