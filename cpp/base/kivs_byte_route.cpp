#include "base/kivs_byte_route.h"

#include "base/kivs_download_error.h"

QStringList kivsBytePathParams(const QString &rawPath, const QString &prefix)
{
    if (!rawPath.startsWith(prefix))
        return {};
    QStringList out;
    for (const QString &segment : rawPath.mid(prefix.size()).split(QLatin1Char('/')))
        out.append(QString::fromUtf8(QByteArray::fromPercentEncoding(segment.toUtf8())).trimmed());
    return out;
}

KivsDrogonResponse kivsDrogonDownloadErrorResponse(const QString &code, int status)
{
    KivsDrogonResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = kivsDownloadErrorHtml(code.isEmpty() ? QStringLiteral("forbidden") : code);
    r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    return r;
}
