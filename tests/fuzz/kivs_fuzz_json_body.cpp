// Feeds arbitrary bytes as request body and query to the JSON body readers and the typed member
// readers; any crash or memory error is a finding.
#include "base/kivs_drogon_adapter.h"
#include "base/kivs_http.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // First line: the query text; the rest: the body.
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype newline = input.indexOf('\n');
    KivsDrogonRequest request;
    request.method = "POST";
    request.path = QStringLiteral("/api/v2/x");
    request.query = newline < 0 ? QByteArray() : input.left(newline);
    request.body = newline < 0 ? input : input.mid(newline + 1);
    request.peerAddress = QStringLiteral("127.0.0.1");
    request.headers = {{"X-Real-IP", request.query}, {"X-Kiv-Request-Identity", request.query}};

    QString err;
    const QJsonObject strict = kivsDrogonParseJsonBody(request, &err);
    const QJsonObject optional = kivsDrogonParseJsonBodyOrEmpty(request, &err);
    const QJsonObject lenient = kivsDrogonParseJsonBodyLenient(request);
    KivsHttpRequest record = kivsDrogonHttpRequest(request);
    const QJsonObject viaRecord = parseJsonBody(record, &err);
    kivsDrogonRequestMeta(request);

    for (const QJsonObject &o : {strict, optional, lenient, viaRecord}) {
        for (const QString &key : o.keys()) {
            kivsReqString(o, key, QStringLiteral("d"));
            kivsReqInt(o, key, -1);
            kivsReqBool(o, key, QStringLiteral("alt"), false);
            kivsReqBool(o, key, true);
        }
        QString pageErr;
        pageIdxFrom(o, &pageErr);
        pageRowFrom(o, 200, &pageErr);
    }
    jsonErr(QString::fromUtf8(request.query), 429);
    return 0;
}
