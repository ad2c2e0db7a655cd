// Migration step 85 -> 86: when an administrator last enabled an account. The inactive-account
// job measures an account's idle time from its last sign-in or creation, and an account it
// disabled and an administrator enabled again would otherwise be disabled again on its next pass.
#include "db/kivs_db.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

namespace kivsmig {

bool migrate85To86(KivsDb &kdb, QString *err)
{
    return runPlainStep(kdb, 85,
                        {
                            QStringLiteral("ALTER TABLE app_user ADD COLUMN enabled_at INTEGER"),
                            versionStatement(86),
                        },
                        err, true);
}

} // namespace kivsmig
