/*
 * Thin wrappers hand body lookups to the shared kivs readers under the same key and default, with
 * a filter of their own for negative 64-bit numbers. The query reader and the audit word checks
 * are worked out here in full.
 */
#include "retention/kivs_retention_request.h"

#include "base/kivs_http.h"

#include <QSet>

#include <cmath>

namespace kivs_retention {

QString reqString(const QJsonObject &body, const QString &key, const QString &def)
{
    return kivsReqString(body, key, def);
}

int reqInt(const QJsonObject &body, const QString &key, int def)
{
    return kivsReqInt(body, key, def);
}

qint64 reqInt64(const QJsonObject &body, const QString &key, qint64 def)
{
    const QJsonValue v = body.value(key);
    // Unlike the shared reader, a negative JSON number is no value here (a string may be negative).
    if (v.isDouble() && !(std::trunc(v.toDouble()) >= 0.0))
        return def;
    // A string such as "-5" skips the test above, and 12.7 passes it since it truncates to 12;
    // both are then read by the shared reader.
    return kivsReqInt64(body, key, def);
}

bool reqBool(const QJsonObject &body, const QString &key, bool def)
{
    return kivsReqBool(body, key, def);
}

QString queryValue(const QUrlQuery &query, const QString &key)
{
    const QStringList values = query.allQueryItemValues(key, QUrl::FullyDecoded);
    return values.isEmpty() ? QString() : values.first().trimmed();
}

bool validAuditCategory(const QString &value, bool wildcardAllowed)
{
    // The wildcard is settled first, so the list below holds real categories only.
    if (value == QLatin1String("*"))
        return wildcardAllowed;
    return value == QLatin1String("system") || value == QLatin1String("transfer")
        || value == QLatin1String("alert");
}

bool validAuditSeverity(const QString &value)
{
    static const QSet<QString> values{"info", "warning", "error", "critical", "*"};
    return values.contains(value);
}

bool validAuditSensitivity(const QString &value)
{
    static const QSet<QString> values{"normal", "sensitive", "restricted", "*"};
    return values.contains(value);
}

} // namespace kivs_retention
