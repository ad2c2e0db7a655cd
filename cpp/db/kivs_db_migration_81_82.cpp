// Migration step 81 -> 82: work claims carry the boot identity of the process that holds them,
// so a restarted server takes over its own earlier process's claims at once; task files get
// their next finalisation attempt, its pause and the deferral it waits out; and scan records
// keep their content digest in lower case only, so the clean-verdict lookup compares it as
// stored, through its index.
#include "db/kivs_db.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

namespace kivsmig {

bool migrate81To82(KivsDb &kdb, QString *err)
{
    return runPlainStep(kdb, 81,
                        {
                            QStringLiteral("ALTER TABLE task_file ADD COLUMN finalize_boot_id TEXT"),
                            QStringLiteral("ALTER TABLE task_file ADD COLUMN finalize_retry_at INTEGER"),
                            QStringLiteral("ALTER TABLE task_file ADD COLUMN finalize_backoff_sec INTEGER NOT NULL "
                                           "DEFAULT 0 CHECK(finalize_backoff_sec >= 0)"),
                            QStringLiteral("ALTER TABLE task_file ADD COLUMN finalize_deferred_code TEXT"),
                            QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_finalize_deferred ON "
                                           "task_file(finalize_deferred_code) WHERE finalize_deferred_code IS NOT NULL"),
                            QStringLiteral("ALTER TABLE processing_lease ADD COLUMN boot_id TEXT"),
                            QStringLiteral("ALTER TABLE antivirus_scan_record ADD COLUMN boot_id TEXT"),
                            QStringLiteral("ALTER TABLE backend_job ADD COLUMN claim_boot_id TEXT"),
                            QStringLiteral("UPDATE antivirus_scan_record SET sha256=LOWER(sha256) "
                                           "WHERE sha256 IS NOT NULL AND sha256<>LOWER(sha256)"),
                            versionStatement(82),
                        },
                        err, true);
}

} // namespace kivsmig
