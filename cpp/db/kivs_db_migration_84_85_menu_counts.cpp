// Migration step 84 -> 85: the indexes the menu badge counts read through. Clients poll the
// counts, so each must stay an index read: a user's recipient rows on a node with their task
// (the "receive" menu reads them and reaches each task by its key instead of probing every task
// of the tenant), a request's steps by status and decider (the "review" menu's join), and a
// tenant's alerts by their newest audit event (the "audit-alerts" count and its high water).
#include "db/kivs_db.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

namespace kivsmig {

bool migrate84To85(KivsDb &kdb, QString *err)
{
    return runPlainStep(kdb, 84,
                        {
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_task_recipient ON "
                                           "task_recipient(tenant_id, username, dst_node, task_pk)"),
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_notification_approval_step_request ON "
                                           "approval_step(request_id, status, decided_by)"),
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_alert_event_high_water ON "
                                           "audit_alert_event(tenant_id, last_audit_event_id)"),
                            versionStatement(85),
                        },
                        err, true);
}

} // namespace kivsmig
