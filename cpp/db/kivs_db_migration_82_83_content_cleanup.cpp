// Migration step 82 -> 83: the indexes the content clean-up reads through. A plan page walks a
// tenant's artifacts in id order, the expiry sweep marks artifacts by type and state and looks up
// a file's newest scan record, and the expired-task sweep reads the tasks that have not ended.
#include "db/kivs_db.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

namespace kivsmig {

bool migrate82To83(KivsDb &kdb, QString *err)
{
    return runPlainStep(kdb, 82,
                        {
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_content_artifact_tenant_id ON "
                                           "content_artifact(tenant_id, id)"),
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_content_artifact_type_state ON "
                                           "content_artifact(artifact_type, state)"),
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_record_file ON "
                                           "antivirus_scan_record(file_pk, id)"),
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_open ON task(id) WHERE status NOT IN "
                                           "('F','C')"),
                            versionStatement(83),
                        },
                        err, true);
}

} // namespace kivsmig
