// The three configuration values that migration steps read (initial module switches and the
// archive root). They come from the configuration record's sections; a record without those
// sections is read through the configuration file it was loaded from, and without a file every
// value keeps the configuration's default: antivirus on, crypto off, no archive root.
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

template <typename Config>
bool antivirusEnabledOf(const Config &config)
{
    if constexpr (requires { config.antivirus.enabled; })
        return config.antivirus.enabled;
    else
        return configSection(config, QStringLiteral("antivirus")).value(QStringLiteral("enabled")).toBool(true);
}

template <typename Config>
bool cryptoEnabledOf(const Config &config)
{
    if constexpr (requires { config.crypto.enabled; })
        return config.crypto.enabled;
    else
        return configSection(config, QStringLiteral("crypto")).value(QStringLiteral("enabled")).toBool(false);
}

template <typename Config>
QString archiveRootOf(const Config &config)
{
    if constexpr (requires { config.archive.rootDir; })
        return config.archive.rootDir.trimmed();
    else
        return configSection(config, QStringLiteral("archive")).value(QStringLiteral("rootDir")).toString().trimmed();
}

} // namespace

bool antivirusEnabled(const KivsConfig &config)
{
    return antivirusEnabledOf(config);
}

bool cryptoEnabled(const KivsConfig &config)
{
    return cryptoEnabledOf(config);
}

QString archiveRoot(const KivsConfig &config)
{
    return archiveRootOf(config);
}

} // namespace kivsmig
