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

namespace {

KivsDrogonResponse htmlPage(QByteArray page, int status)
{
    KivsDrogonResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = std::move(page);
    r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    return r;
}

} // namespace

KivsDrogonResponse kivsDrogonDownloadErrorResponse(const QString &code, int status)
{
    return htmlPage(kivsDownloadErrorHtml(code.isEmpty() ? QStringLiteral("forbidden") : code), status);
}

KivsDrogonResponse kivsDrogonPublicPreviewErrorResponse(const QString &code, int status)
{
    return htmlPage(kivsPublicPreviewErrorHtml(code.isEmpty() ? QStringLiteral("preview_resource_failed") : code),
                    status);
}
