/*
 * Default-constructs the configuration and reports a load failure as "config_load_failed:" plus
 * the path.
 */
#include "kivs_config.h"

KivsConfig::KivsConfig() = default;

KivsConfig KivsConfig::fromJsonFile(const QString &path, QString *err)
{
    if (err)
        *err = QStringLiteral("config_load_failed:%1").arg(path);
    return KivsConfig();
}
