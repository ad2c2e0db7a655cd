// Migration step 83 -> 84: a supervised child is registered once (its node id is also the key of
// its one peer row), so a second registration fails on the unique index; and a cached task's file
// rows are read and replaced by their task.
#include "db/kivs_db.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

namespace kivsmig {

bool migrate83To84(KivsDb &kdb, QString *err)
{
    return runPlainStep(kdb, 83,
                        {
                            // A child registered twice before this step keeps its first registration:
                            // the unique index could not be made over both, and the server would
                            // not start.
                            QStringLiteral("DELETE FROM supervision_node WHERE id NOT IN (SELECT MIN(id) FROM "
                                           "supervision_node GROUP BY node_id)"),
                            QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_supervision_node_node ON "
                                           "supervision_node(node_id)"),
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_supervision_log_file_cache_task ON "
                                           "supervision_log_file_cache(task_cache_id, id)"),
                            versionStatement(84),
                        },
                        err, true);
}

} // namespace kivsmig
