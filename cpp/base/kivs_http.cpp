/*
 * Turns results and error texts into response records, and reads headers, JSON bodies and paging
 * members out of requests. Data and error envelopes both pass through jsonResponse, while
 * kivsJsonErrBody picks the error form from the status and the text before the first colon.
 * kivsProxyRefusal starts from that same error response, then adjusts its status and headers.
 * Nothing here keeps state, but building a storage error body takes the error remembered
 * elsewhere.
 */
#include "base/kivs_http.h"

#include "base/kivs_storage_error.h"

#include <QJsonDocument>
#include <QJsonParseError>

QByteArray KivsHttpRequest::header(const QByteArray &name) const
{
    // When the map holds two spellings of one name, the caller gets the one it asked for;
    // otherwise the scan returns the first match in key order.
    const auto exact = headers.constFind(name);
    if (exact != headers.constEnd())
        return exact.value();
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value();
    }
    return {};
}

bool KivsHttpRequest::hasHeader(const QByteArray &name) const
{
    // Testing header() for emptiness would not do, since it gives the same answer for an absent
    // header and an empty one.
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray kivsJsonCompact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString kivsCompactJsonText(const QJsonObject &object)
{
    // QJsonObject keeps its members sorted by key, so compact output is already canonical.
    return QString::fromUtf8(kivsJsonCompact(object));
}

namespace {

KivsHttpResponse jsonResponse(const QJsonObject &object, int status)
{
    KivsHttpResponse r;
    r.status = status;
    r.contentType = QStringLiteral("application/json");
    r.body = kivsJsonCompact(object);
    return r;
}

// Default wait the client is told when the gate's refusal carries no usable delay.
constexpr qint64 kDefaultRetryAfterMs = 1000;

} // namespace

bool kivsIsLocalProxyAddress(const QString &peerAddress)
{
    return peerAddress == QLatin1String("127.0.0.1") || peerAddress == QLatin1String("::1");
}

KivsHttpResponse emptyResponse(int status, const QMap<QByteArray, QByteArray> &headers)
{
    KivsHttpResponse r;
    r.status = status;
    r.headers = headers;
    return r;
}

KivsHttpResponse jsonData(const QJsonObject &data, int status)
{
    return jsonResponse(QJsonObject{{QStringLiteral("data"), data}}, status);
}

QJsonObject kivsJsonErrBody(const QString &error, int status)
{
    // Splitting always yields at least one part, even for an empty text, so first() is valid.
    const QStringList parts = error.split(QLatin1Char(':'));
    const QString code = parts.first();
    if (status == 507 || KivsStorageErrors::isStorageErrorCode(code)) {
        // The lookup uses the whole error text, not just the code; without a match the plain form
        // carries only code and message.
        if (const auto remembered = KivsStorageErrors::takeRememberedError(error))
            return remembered->toJson();
        KivsStorageError plain;
        plain.code = code;
        plain.message = KivsStorageErrors::messageForCode(code);
        return plain.toJson();
    }
    if (code == QLatin1String("policy_rate_limited")) {
        bool ok = false;
        // "policy_rate_limited:2500" gives 2500; with no second part, or one that is no number, ok
        // stays false and the default 1000 is sent.
        const qint64 parsed = parts.size() > 1 ? parts.at(1).toLongLong(&ok, 10) : 0;
        QJsonObject o;
        o.insert(QStringLiteral("err"), code);
        o.insert(QStringLiteral("code"), code);
        o.insert(QStringLiteral("message"), QStringLiteral("当前传输已达到限速，请稍后继续"));
        o.insert(QStringLiteral("retryAfterMs"), ok ? parsed : kDefaultRetryAfterMs);
        return o;
    }
    return QJsonObject{{QStringLiteral("err"), error}};
}

KivsHttpResponse jsonErr(const QString &error, int status)
{
    return jsonResponse(kivsJsonErrBody(error, status), status);
}

KivsHttpResponse kivsProxyRefusal(const QString &message, int status, const QMap<QByteArray, QByteArray> &extraHeaders,
                                  bool mapForProxy)
{
    // Details after the colon are dropped before the body is built, so a rate-limit body carries
    // the default delay here.
    const QString code = message.isEmpty() ? QStringLiteral("forbidden") : message.section(QLatin1Char(':'), 0, 0);
    KivsHttpResponse r = jsonErr(code, status);
    if (mapForProxy) {
        // Only the answer's status changes, as the body is already built: 507 becomes 401, 429
        // becomes 403. The storage test comes first, so a storage code sent with 503 gives 401.
        if (status == 507 || KivsStorageErrors::isStorageErrorCode(code))
            r.status = 401;
        else if (status == 503)
            r.status = 500;
        else
            r.status = 403;
    }
    r.headers.insert("Content-Type", "application/json");
    r.headers.insert("Cache-Control", "no-store");
    r.headers.insert("X-Kiv-Error", code.toUtf8());
    r.headers.insert("X-Kiv-Status", QByteArray::number(status));
    for (auto it = extraHeaders.cbegin(); it != extraHeaders.cend(); ++it)
        r.headers.insert(it.key(), it.value());
    return r;
}

bool kivsProxyMapsRefusal(const KivsHttpRequest &request, const KivsHttpRequestMeta &meta)
{
    return QString::fromUtf8(request.header("X-Kiv-Auth-Transport"))
                   .trimmed()
                   .compare(QLatin1String("nginx-auth-request"), Qt::CaseInsensitive)
               == 0
           && !kivsIsSignedInDownload(meta.method, meta.target);
}

QJsonObject parseJsonBody(const KivsHttpRequest &request, QString *err)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &pe);
    // Valid JSON whose top level is an array is refused too.
    if (pe.error == QJsonParseError::NoError && doc.isObject())
        return doc.object();
    if (err)
        *err = QStringLiteral("bad_json");
    return {};
}

int pageIdxFrom(const QJsonObject &object, QString *err)
{
    int idx = 0;
    // An absent, fractional or text value means the first page without an error. Since 0 is also
    // the error result, callers must look at err.
    if (!kivs_http_detail::wholeInt32(object.value(QStringLiteral("pageIdx")), &idx))
        return 0;
    if (idx < 0) {
        if (err)
            *err = QStringLiteral("bad_page_idx");
        return 0;
    }
    return idx;
}

int pageRowFrom(const QJsonObject &object, int maxRow, QString *err, int defaultRow)
{
    // The default passes the same range check: 20 with a maxRow of 10 is refused. A result of 0
    // always means failure here.
    const int row = kivsReqWholeNumber(object, QStringLiteral("pageRow"), defaultRow);
    if (row >= 1 && row <= maxRow)
        return row;
    if (err)
        *err = QStringLiteral("bad_page_row");
    return 0;
}
