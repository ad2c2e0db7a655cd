// The migration chain from schema 40 to 81. Until the steps exist, older databases are refused
// and left unchanged.
#include "kivs_db.h"

bool kivsRunMigrationChain(KivsDb &, int fromVersion, QString *err)
{
    if (fromVersion >= 81)
        return true;
    if (err)
        *err = QStringLiteral("schema_migration_unsupported_reinitialize_required");
    return false;
}

bool kivsPrepareIncrementalVacuum(const KivsConfig &, QString *)
{
    return true;
}

bool KivsDb::sanitizeSchema80ObjectStorageRollback(qint64 *records, qint64 *tenantScopes, QString *err)
{
    if (records)
        *records = 0;
    if (tenantScopes)
        *tenantScopes = 0;
    if (err)
        *err = QStringLiteral("schema_sanitizer_unavailable");
    return false;
}
