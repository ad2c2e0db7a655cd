/*
 * Answers the root path, the liveness probes and the error route of the file channel. The error
 * route rebuilds a refusal from X-Kiv headers, taking code and status from the query when the
 * headers lack them, and forms either the HTML page or JSON. For JSON, storage details are
 * remembered before the answer is built, so that order has to stay. The route table at the end
 * binds these functions and decides which run on the I/O thread.
 */
#include "routes/kivs_drogon_health_static_error_routes.h"

#include "base/kivs_byte_route.h"
#include "base/kivs_error.h"
#include "base/kivs_health.h"
#include "base/kivs_storage_error.h"
#include "routes/kivs_drogon_route_tables.h"
#include "task/kivs_file_channel_proxy.h"

#include <limits>

namespace {

void addHeader(KivsDrogonResponse &r, const QByteArray &name, const QByteArray &value)
{
    r.headers.append({name, value});
}

QString headerText(const KivsDrogonRequest &request, const QByteArray &name)
{
    return QString::fromUtf8(request.getHeader(name)).trimmed();
}

// An absent item and an item with an empty value both give an empty string, so callers treat them
// alike.
QString firstQueryValue(const KivsDrogonRequest &request, const QString &name)
{
    for (const auto &[key, value] : request.queryParameters()) {
        if (key == name)
            return value;
    }
    return {};
}

// Absent, malformed and overflowing numbers all become 0: " 42 " gives 42 because headerText
// trims, "42 MB" gives 0.
qint64 headerInt64(const KivsDrogonRequest &request, const QByteArray &name)
{
    bool ok = false;
    const qint64 v = headerText(request, name).toLongLong(&ok, 10);
    return ok ? v : 0;
}

} // namespace

KivsDrogonResponse kivsDrogonRootResponse()
{
    KivsDrogonResponse r;
    r.status = 200;
    r.contentType = "application/x-zerosize";
    return r;
}

KivsDrogonResponse kivsDrogonLivenessResponse(const KivsDrogonRequest &request)
{
    const QByteArray method = request.method;
    KivsDrogonResponse r;
    // HEAD is built as a full GET answer and then loses its body, so both carry the same headers.
    if (method == "GET" || method == "HEAD") {
        r = kivsDrogonJsonData(kivsLivenessData(), 200);
        addHeader(r, "Cache-Control", "no-store");
        addHeader(r, "X-Content-Type-Options", "nosniff");
        addHeader(r, "X-Kiv-Liveness-Protocol", "kiv-liveness-v2");
        if (method == "HEAD")
            r.body.clear();
        return r;
    }
    if (method == "OPTIONS") {
        r.status = 204;
        addHeader(r, "Allow", "GET, HEAD, OPTIONS");
        addHeader(r, "Cache-Control", "no-store");
        return r;
    }
    // POST ends here: the route table admits it, so this function has to refuse it, naming the
    // allowed methods.
    r = kivsDrogonJsonErr(QStringLiteral("method_not_allowed"), 405);
    addHeader(r, "Allow", "GET, HEAD, OPTIONS");
    addHeader(r, "Cache-Control", "no-store");
    return r;
}

KivsDrogonResponse kivsDrogonFileChannelErrorResponse(const KivsConfig &config, const KivsDrogonRequest &request)
{
    // A failed upload write counts only when no status header came along; a status means a
    // decision was already made, and that one wins. This answer is JSON whatever format was asked
    // for.
    if (headerText(request, "X-Kiv-Upload-Write-Failed") == QLatin1String("1")
        && headerText(request, "X-Kiv-Status").isEmpty()) {
        const KivsStorageError e =
            KivsFileChannelProxy::uploadWriteFailure(config, headerInt64(request, "X-Kiv-Content-Length"));
        return kivsDrogonJsonErr(e.code, 507);
    }
    QString code = headerText(request, "X-Kiv-Error");
    if (code.isEmpty())
        code = firstQueryValue(request, QStringLiteral("err")).trimmed();
    QString statusText = headerText(request, "X-Kiv-Status");
    if (statusText.isEmpty())
        statusText = firstQueryValue(request, QStringLiteral("status"));
    const QString format = headerText(request, "X-Kiv-Response-Format");

    bool ok = false;
    const qint64 parsed = statusText.toLongLong(&ok, 10);
    // Only 400 to 599 is taken over: "404" stays 404, while "200", "abc" or an empty text become
    // 403, so an error never leaves with a success status.
    int status = 403;
    if (ok && parsed >= 400 && parsed <= 599)
        status = int(parsed);

    // Anything but exactly "json", a missing header included, gets the page. It returns before the
    // storage and rate-limit steps below, so the retry headers are copied here.
    if (format != QLatin1String("json")) {
        KivsDrogonResponse r = kivsDrogonDownloadErrorResponse(code, status);
        if (status == 429) {
            const QByteArray seconds = request.getHeader("X-Kiv-Rate-Limit-Retry-After").trimmed();
            const QByteArray millis = request.getHeader("X-Kiv-Rate-Limit-Retry-After-Ms").trimmed();
            if (!seconds.isEmpty())
                addHeader(r, "Retry-After", seconds);
            if (!millis.isEmpty())
                addHeader(r, "X-Kiv-Rate-Limit-Retry-After-Ms", millis);
        }
        return r;
    }

    if (status == 507 || KivsStorageErrors::isStorageErrorCode(code)) {
        KivsStorageError e;
        // Only the part before the first colon is the code, so a detail after it does not disturb
        // the message lookup.
        e.code = code.section(QLatin1Char(':'), 0, 0);
        e.message = KivsStorageErrors::messageForCode(e.code);
        e.volumeRole = headerText(request, "X-Kiv-Storage-Volume-Role");
        e.requiredBytes = headerInt64(request, "X-Kiv-Storage-Required-Bytes");
        e.availableBytes = headerInt64(request, "X-Kiv-Storage-Available-Bytes");
        // The authorisation decision writes "true"/"false"; "0" is the older spelling of false.
        const QString retryable = headerText(request, "X-Kiv-Storage-Retryable");
        // A missing header counts as retryable; only "0" or "false" in any letter case turns it
        // off.
        e.retryable = retryable != QLatin1String("0")
                      && retryable.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0;
        const qint64 retryAfter = headerInt64(request, "X-Kiv-Storage-Retry-After");
        // Checked before narrowing: 3000000000 does not fit a 32-bit int and becomes 0 instead of
        // a wrapped value.
        e.retryAfterSeconds = (retryAfter >= std::numeric_limits<int>::min()
                               && retryAfter <= std::numeric_limits<int>::max())
                                  ? int(retryAfter)
                                  : 0;
        // An error without a code is not remembered; the answer then is the plain storage form.
        KivsStorageErrors::rememberError(e);
    }
    // The proxy hands on a rate-limit refusal's bare code and its retry time in a header of its
    // own; the JSON form reads the time from the code's ":<ms>" detail, so the header's value goes
    // there when the code brings no time of its own. Otherwise the client would be told to retry
    // in a second while the Retry-After beside it says days.
    if (status == 429 && kivsBareErrorCode(code) == QLatin1String("policy_rate_limited")) {
        // With a header of 5000, a bare "policy_rate_limited" becomes "policy_rate_limited:5000",
        // while "policy_rate_limited:200" keeps its 200. A header that is no number changes
        // nothing.
        bool own = false;
        code.section(QLatin1Char(':'), 1, 1).toLongLong(&own, 10);
        bool passed = false;
        const qint64 millis = headerText(request, "X-Kiv-Rate-Limit-Retry-After-Ms").toLongLong(&passed, 10);
        if (!own && passed)
            code = QStringLiteral("policy_rate_limited:%1").arg(millis);
    }
    return kivsDrogonJsonErr(code.isEmpty() ? QStringLiteral("forbidden") : code, status);
}

KivsRouteTable kivsHealthStaticErrorRoutes()
{
    // HEAD and OPTIONS are in the mask because the liveness handler answers them itself.
    const unsigned all = KivsDrogonGet | KivsDrogonHead | KivsDrogonPost | KivsDrogonOptions;
    const auto liveness = [](const KivsConfig &, const KivsDrogonRequest &request) {
        return kivsDrogonLivenessResponse(request);
    };
    // The file-channel row lacks the I/O-thread flag that the other three carry.
    return {
        {"/", all, kivsRaw([](const KivsConfig &, const KivsDrogonRequest &) { return kivsDrogonRootResponse(); }),
         KivsRouteUndeclared | KivsRouteOwnOptions | KivsRouteOnIoThread},
        // The liveness probes answer on the I/O thread, so a full worker queue never delays them.
        {"/health", all, kivsRaw(liveness), KivsRouteUndeclared | KivsRouteOwnOptions | KivsRouteOnIoThread},
        {"/api/health", all, kivsRaw(liveness), KivsRouteUndeclared | KivsRouteOwnOptions | KivsRouteOnIoThread},
        {"/internal/nginx/v1/errors/file-channel", all,
         kivsRaw([](const KivsConfig &config, const KivsDrogonRequest &request) {
             return kivsDrogonFileChannelErrorResponse(config, request);
         }),
         KivsRouteOwnOptions},
    };
}
