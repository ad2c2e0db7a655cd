#include "base/kivs_byte_route.h"

#include "base/kivs_download_error.h"

#include <QUrl>

#include <algorithm>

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

QByteArray kivsAttachmentDisposition(const QString &fileName)
{
    // QUrl keeps exactly the unreserved characters as they are.
    return "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(fileName);
}

namespace {

// A whole base-10 number of at least 0; false for anything else (also an empty text).
bool readOffset(const QString &text, qint64 *value)
{
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; }))
        return false;
    bool ok = false;
    *value = text.toLongLong(&ok);
    return ok;
}

} // namespace

bool kivsChooseByteRange(const QByteArray &rangeHeader, qint64 size, KivsByteRange *range)
{
    *range = KivsByteRange();
    if (size < 0)
        return false;
    const QString text = QString::fromUtf8(rangeHeader).trimmed();
    if (text.isEmpty()) {
        range->length = size;
        return true;
    }
    if (!text.startsWith(QLatin1String("bytes="), Qt::CaseInsensitive) || text.contains(QLatin1Char(',')))
        return false;
    const QString wanted = text.mid(6).trimmed();
    const qsizetype dash = wanted.indexOf(QLatin1Char('-'));
    if (wanted.isEmpty() || dash < 0 || size == 0)
        return false;
    const QString first = wanted.left(dash).trimmed();
    const QString second = wanted.mid(dash + 1).trimmed();
    qint64 start = 0;
    qint64 last = 0;
    if (first.isEmpty()) {
        qint64 suffix = 0;
        if (!readOffset(second, &suffix) || suffix <= 0)
            return false;
        range->length = std::min(suffix, size);
        range->start = size - range->length;
        range->partial = true;
        return true;
    }
    if (!readOffset(first, &start) || start >= size)
        return false;
    if (second.isEmpty()) {
        last = size - 1;
    } else {
        if (!readOffset(second, &last) || last < start)
            return false;
        last = std::min(last, size - 1);
    }
    range->start = start;
    range->length = last - start + 1;
    range->partial = true;
    return true;
}
