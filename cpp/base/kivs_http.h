// The server's own model of an HTTP exchange, so that services and route handlers never depend
// on the HTTP framework: request, request metadata and response records, the JSON envelopes
// every JSON route answers with, the readers for typed members of JSON bodies, and paging.
#pragma once
#include "base/kivs_request_kind.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QVariant>

#include <cmath>
#include <limits>

// One request as handed to services that need more than the JSON body.
struct KivsHttpRequest {
    QString path;            // without the query
    QString method;          // upper case
    // The front proxy's "X-Original-URI" as received and "X-Original-Method" upper-cased (not
    // trimmed); both empty, and absent from `headers`, unless the adapter honours them (only on
    // the proxy's authorisation routes, from the proxy itself).
    QString originalUri;
    QString originalMethod;
    QByteArray body;
    QMap<QByteArray, QByteArray> headers;  // only the selected headers, non-empty but for "If-Range"
    QString sourceIp;
    QString peerAddress;  // textual IP of the direct TCP peer (the front proxy, normally); may be empty

    // Exact name first, then the first entry equal ignoring case; empty when absent.
    QByteArray header(const QByteArray &name) const;
    // Whether the header is among `headers`, with any value (an empty one included).
    bool hasHeader(const QByteArray &name) const;
};

// Facts the request gate and the user-operation audit need about an authenticated request.
struct KivsHttpRequestMeta {
    QString path;
    // Upper case. On the front proxy's authorisation routes, from the proxy itself, its
    // "X-Original-Method" wins over the request's own method and `originalUri` is its
    // "X-Original-URI"; everywhere else the request's own method counts and `originalUri` is empty.
    QString method;
    QString originalUri;
    // What the request stands for: `originalUri` classified where it is set, else the request's
    // own path (base/kivs_request_kind.h). Filled once, where the record is built.
    KivsRequestTarget target;
    QByteArray authorization;
    QString sourceIp;
    QString requestIdentity;
    QByteArray body;
};

// Whether a direct peer is the front proxy on this host (127.0.0.1 or ::1): the only peer whose
// "X-Real-IP" names the client and whose original-request headers count.
bool kivsIsLocalProxyAddress(const QString &peerAddress);

struct KivsHttpResponse {
    int status = 200;
    QString contentType;  // empty: none set
    QByteArray body;
    QMap<QByteArray, QByteArray> headers;
};

// Record builders.
KivsHttpResponse emptyResponse(int status, const QMap<QByteArray, QByteArray> &headers = {});
KivsHttpResponse jsonData(const QJsonObject &data, int status = 200);
KivsHttpResponse jsonErr(const QString &error, int status);
// A front-proxy bridge's refusal: the JSON error of the code (`message` up to its first ":",
// "forbidden" when empty) with "Cache-Control: no-store", "X-Kiv-Error" (the code) and
// "X-Kiv-Status" (the real status), then `extraHeaders` over them. With `mapForProxy` the answer's
// own status becomes what the proxy's auth_request accepts as a refusal: 401 for 507 or a storage
// admission code, 500 for 503, 403 for everything else; "X-Kiv-Status" keeps the real one.
KivsHttpResponse kivsProxyRefusal(const QString &message, int status,
                                  const QMap<QByteArray, QByteArray> &extraHeaders = {}, bool mapForProxy = false);

// Whether a refusal of the front proxy's authorisation sub-request takes the status its
// auth_request reads as a refusal (kivsProxyRefusal's `mapForProxy`): only on a request the proxy
// marks "X-Kiv-Auth-Transport: nginx-auth-request" that is not a signed-in browser's download
// (kivsIsSignedInDownload of the request it stands for). A refused download keeps its real status
// (401, 404, 409, 429, ...): nginx answers any status but 401 and 403 with 500, logging one
// "auth request unexpected status" line, and its error bridge then shows the client the real
// status and code from "X-Kiv-Status" and "X-Kiv-Error".
bool kivsProxyMapsRefusal(const KivsHttpRequest &request, const KivsHttpRequestMeta &meta);

// Body of the error envelope for `error` answered with `status` (storage form, rate-limit form,
// or {"err": error}). Takes the calling thread's remembered storage error when it applies; the
// framework adapter builds its error responses from the same body.
QJsonObject kivsJsonErrBody(const QString &error, int status);
// Compact serialisation shared by the record builders and the adapter.
QByteArray kivsJsonCompact(const QJsonObject &object);
// The same as text (no white space, members in ascending key order), as stored in rule, audit and
// alert columns.
QString kivsCompactJsonText(const QJsonObject &object);

// The body as a JSON object; otherwise an empty object and "bad_json" in `err` (never cleared).
QJsonObject parseJsonBody(const KivsHttpRequest &request, QString *err = nullptr);

// Paging parameters "pageIdx" (default 0, never negative: "bad_page_idx") and "pageRow"
// (default `defaultRow`, 1..maxRow: "bad_page_row"), read as whole JSON numbers; 0 on error.
int pageIdxFrom(const QJsonObject &object, QString *err);
int pageRowFrom(const QJsonObject &object, int maxRow, QString *err, int defaultRow = 20);

// ---- readers for JSON request bodies -------------------------------------------------------

namespace kivs_http_detail {
// A JSON number that is a whole value fitting 32 bits.
inline bool wholeInt32(const QJsonValue &v, int *out)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d || d < std::numeric_limits<int>::min()
        || d > std::numeric_limits<int>::max())
        return false;
    *out = static_cast<int>(d);
    return true;
}

inline bool readBool(const QJsonValue &v, bool withStates, bool def)
{
    if (v.isBool())
        return v.toBool();
    if (v.isDouble()) {
        int i = 0;
        return wholeInt32(v, &i) && i != 0;
    }
    if (v.isString()) {
        const QString s = v.toString().trimmed().toLower();
        if (s == QLatin1String("true") || s == QLatin1String("1") || s == QLatin1String("yes")
            || (withStates && s == QLatin1String("enabled")))
            return true;
        if (s == QLatin1String("false") || s == QLatin1String("0") || s == QLatin1String("no")
            || (withStates && s == QLatin1String("disabled")))
            return false;
    }
    return def;
}
} // namespace kivs_http_detail

// A string trimmed; a number truncated toward zero and written in decimal; else the default.
inline QString kivsReqString(const QJsonObject &object, const QString &key,
                             const QString &def = QString())
{
    const QJsonValue v = object.value(key);
    if (v.isString())
        return v.toString().trimmed();
    if (v.isDouble()) {
        const QVariant var = v.toVariant();
        if (var.typeId() == QMetaType::LongLong)
            return QString::number(var.toLongLong());
        const double d = std::trunc(v.toDouble());
        // Doubles at or beyond 2^63 do not convert; clamp so the text stays defined.
        if (!(d < 9223372036854775808.0))
            return QString::number(std::numeric_limits<qint64>::max());
        if (!(d >= -9223372036854775808.0))
            return QString::number(std::numeric_limits<qint64>::min());
        return QString::number(static_cast<qint64>(d));
    }
    return def;
}

// Two keys of one field (a camel-case and a snake-case form, a new and an old name): `key` wins
// whenever it holds a string or a number, an empty string included; else `alternativeKey`; else
// the default. Both are read as kivsReqString reads them.
inline QString kivsReqStringChain(const QJsonObject &object, const QString &key, const QString &alternativeKey,
                                  const QString &def = QString())
{
    const QJsonValue v = object.value(key);
    if (v.isString() || v.isDouble())
        return kivsReqString(object, key);
    return kivsReqString(object, alternativeKey, def);
}

// A password member as sent: a string untrimmed, a number as its integer text, else empty.
// Passwords are never trimmed anywhere (creation, approval, change, sign-in), so a password with
// surrounding blanks is the same password on every path.
inline QString kivsReqPassword(const QJsonObject &object, const QString &key)
{
    const QJsonValue v = object.value(key);
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(qint64(std::trunc(v.toDouble())));
    return QString();
}

// A whole 32-bit number, or a string that parses completely as a 32-bit integer; else default.
inline int kivsReqInt(const QJsonObject &object, const QString &key, int def = 0)
{
    const QJsonValue v = object.value(key);
    int i = 0;
    if (v.isDouble())
        return kivs_http_detail::wholeInt32(v, &i) ? i : def;
    if (v.isString()) {
        bool ok = false;
        i = v.toString().trimmed().toInt(&ok, 10);
        return ok ? i : def;
    }
    return def;
}

// A JSON number holding a whole 32-bit value; anything else (texts included) gives the default.
inline int kivsReqWholeNumber(const QJsonObject &object, const QString &key, int def)
{
    int i = 0;
    return kivs_http_detail::wholeInt32(object.value(key), &i) ? i : def;
}

// A number truncated toward zero (an integer exactly, beyond 2^53 too), or a string that parses
// completely as a 64-bit integer after trimming; anything else, or a number outside 64 bits, gives
// the default.
inline qint64 kivsReqInt64(const QJsonObject &object, const QString &key, qint64 def)
{
    const QJsonValue v = object.value(key);
    if (v.isDouble()) {
        const double d = std::trunc(v.toDouble());
        if (!(d < 9223372036854775808.0) || !(d >= -9223372036854775808.0))
            return def;
        const QVariant var = v.toVariant();
        return var.typeId() == QMetaType::LongLong ? var.toLongLong() : static_cast<qint64>(d);
    }
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : def;
    }
    return def;
}

// Reads `key` when present, else `alternativeKey`; also understands "enabled"/"disabled".
inline bool kivsReqBool(const QJsonObject &object, const QString &key,
                        const QString &alternativeKey, bool def)
{
    const QJsonValue v = object.contains(key) ? object.value(key) : object.value(alternativeKey);
    return kivs_http_detail::readBool(v, true, def);
}

inline bool kivsReqBool(const QJsonObject &object, const QString &key, bool def)
{
    return kivs_http_detail::readBool(object.value(key), false, def);
}

// A flag member that must mean something when it is sent: absent, or read as the two-key
// kivsReqBool reads it (booleans, numbers, "true"/"1"/"yes"/"enabled", "false"/"0"/"no"/"disabled"),
// or a value that reads as neither, which the caller refuses instead of guessing a default.
enum class KivsReqFlag { Absent, True, False, Unrecognised };

inline KivsReqFlag kivsReqFlag(const QJsonObject &object, const QString &key)
{
    if (!object.contains(key))
        return KivsReqFlag::Absent;
    const QJsonValue v = object.value(key);
    const bool readTrue = kivs_http_detail::readBool(v, true, true);
    if (readTrue != kivs_http_detail::readBool(v, true, false))
        return KivsReqFlag::Unrecognised;
    return readTrue ? KivsReqFlag::True : KivsReqFlag::False;
}

inline QJsonObject kivsPageData(int total, int pageIdx, int pageRow, const QJsonArray &rows)
{
    QJsonObject o;
    // Widened so a total near the 32-bit limit cannot overflow on the way.
    const qint64 pageCnt = pageRow >= 1 ? (qint64(total) + pageRow - 1) / pageRow : 0;
    o.insert(QStringLiteral("pageCnt"), static_cast<int>(pageCnt));
    o.insert(QStringLiteral("pageIdx"), pageIdx);
    o.insert(QStringLiteral("pageRow"), pageRow);
    o.insert(QStringLiteral("rows"), rows);
    o.insert(QStringLiteral("total"), total);
    return o;
}
