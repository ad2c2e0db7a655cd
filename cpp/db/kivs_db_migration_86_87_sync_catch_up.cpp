// Migration step 86 -> 87: where a supervised child's catch-up stands, in a column of its own.
// The catch-up point was known only while the status's last error carried the partial mark, so a
// failed pass, which records its own error there, made the next pass walk again from the newest
// tasks. A catch-up under way when the step runs keeps its point.
#include "db/kivs_db.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

namespace kivsmig {

bool migrate86To87(KivsDb &kdb, QString *err)
{
    return runPlainStep(kdb, 86,
                        {
                            QStringLiteral("ALTER TABLE supervision_sync_status ADD COLUMN catch_up_point INTEGER"),
                            QStringLiteral("UPDATE supervision_sync_status SET catch_up_point=last_watermark WHERE "
                                           "catch_up_point IS NULL AND last_error='supervision_sync_partial' AND "
                                           "last_watermark > 0"),
                            versionStatement(87),
                        },
                        err, true);
}

} // namespace kivsmig
