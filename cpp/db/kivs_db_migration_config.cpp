// The three configuration values that migration steps read: the initial module switches and
// the archive root.
#include "db/kivs_db_migration_support.h"

namespace kivsmig {

bool antivirusEnabled(const KivsConfig &config)
{
    return config.antivirus.enabled;
}

bool cryptoEnabled(const KivsConfig &config)
{
    return config.crypto.enabled;
}

QString archiveRoot(const KivsConfig &config)
{
    return config.archive.rootDir.trimmed();
}

} // namespace kivsmig
