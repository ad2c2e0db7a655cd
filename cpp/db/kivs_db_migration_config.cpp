// The three configuration values that migration steps read (initial module switches and the
// archive root), taken from the configuration file that the instance was loaded from. Without a
// file every value keeps the configuration's default: antivirus on, crypto off, no archive root.
#include "kivs_db_migration_support.h"

#include <QFile>
#include <QJsonDocument>

namespace kivsmig {

namespace {

QJsonObject configSection(const KivsConfig &config, const QString &name)
{
    if (config.configPath.isEmpty())
        return QJsonObject();
    QFile f(config.configPath);
    if (!f.open(QIODevice::ReadOnly))
        return QJsonObject();
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
    const QJsonValue v = doc.object().value(name);
    return v.isObject() ? v.toObject() : QJsonObject();
}

} // namespace

bool antivirusEnabled(const KivsConfig &config)
{
    return configSection(config, QStringLiteral("antivirus")).value(QStringLiteral("enabled")).toBool(true);
}

bool cryptoEnabled(const KivsConfig &config)
{
    return configSection(config, QStringLiteral("crypto")).value(QStringLiteral("enabled")).toBool(false);
}

QString archiveRoot(const KivsConfig &config)
{
    return configSection(config, QStringLiteral("archive")).value(QStringLiteral("rootDir")).toString().trimmed();
}

} // namespace kivsmig
