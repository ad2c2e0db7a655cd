/*
 * Reads single values out of a policy request, which may carry one value under several keys and as
 * a JSON string, number or bool. The readers that take several keys walk them in the given order
 * and stop at the first that decides. None of them reports an error: what cannot be read gives the
 * default, 0 or an empty list, so presence and range checks fall to the callers.
 */
#include "filepolicy/kivs_file_policy_request.h"

#include "base/kivs_http.h"
#include "base/kivs_time.h"

#include <QJsonArray>

#include <cmath>
#include <limits>

namespace kivs_file_policy {

QString reqStringAny(const QJsonObject &request, std::initializer_list<const char *> keys, const QString &def)
{
    for (const char *key : keys) {
        const QString v = kivsReqString(request, QLatin1String(key));
        if (!v.isEmpty())
            return v;
    }
    return def;
}

int reqIntAny(const QJsonObject &request, std::initializer_list<const char *> keys, int def)
{
    for (const char *key : keys) {
        const QJsonValue v = request.value(QLatin1String(key));
        if (v.isDouble()) {
            const double d = v.toDouble();
            // The range is tested before int(d) runs, since converting a double outside the range
            // of int is undefined in C++.
            const bool whole = std::isfinite(d) && d == std::trunc(d) && d >= std::numeric_limits<int>::min()
                               && d <= std::numeric_limits<int>::max();
            return whole ? int(d) : def;
        }
        if (v.isString()) {
            bool ok = false;
            const int i = v.toString().trimmed().toInt(&ok, 10);
            if (ok)
                return i;
        }
    }
    return def;
}

bool reqBoolAny(const QJsonObject &request, std::initializer_list<const char *> keys, bool def)
{
    for (const char *key : keys) {
        const QJsonValue v = request.value(QLatin1String(key));
        if (v.isBool())
            return v.toBool();
        if (v.isDouble()) {
            const double d = v.toDouble();
            // A number settles the search even when it is not whole: 2 gives true, 0 and 0.5 give
            // false, and later keys are not tried.
            return std::isfinite(d) && d == std::trunc(d) && d != 0;
        }
        if (v.isString()) {
            const QString s = v.toString().trimmed().toLower();
            if (s == QLatin1String("true") || s == QLatin1String("1") || s == QLatin1String("yes")
                || s == QLatin1String("enabled"))
                return true;
            if (s == QLatin1String("false") || s == QLatin1String("0") || s == QLatin1String("no")
                || s == QLatin1String("disabled"))
                return false;
        }
    }
    return def;
}

QStringList stringArray(const QJsonValue &value)
{
    QStringList out;
    if (!value.isArray())
        return out;
    for (const QJsonValue &element : value.toArray()) {
        if (!element.isString())
            continue;
        const QString s = element.toString().trimmed();
        if (!s.isEmpty())
            out.append(s);
    }
    return out;
}

qint64 parseTime(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return 0;
    bool ok = false;
    const qint64 n = t.toLongLong(&ok, 10);
    // 1700000000000 becomes 1700000000, while 9999999999 itself still counts as seconds. A
    // negative number passes through unchanged, so callers test for values above 0.
    if (ok)
        return n > 9999999999LL ? n / 1000 : n;
    return kivsParseLocalTime(t);
}

QString requestPolicyId(const QJsonObject &request)
{
    return kivsReqStringChain(request, QStringLiteral("policyId"), QStringLiteral("id"));
}

} // namespace kivs_file_policy
