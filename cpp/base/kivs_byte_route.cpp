/*
 * Turns request text and stored names into what the byte routes need: path ids, a byte range, and
 * the headers and error page of an answer. Unusable input gives an empty object, false or a
 * fallback value. File names are cut to a budget counted in percent-encoded bytes, which the
 * helpers in the first unnamed namespace measure.
 */
#include "base/kivs_byte_route.h"

#include "base/kivs_download_error.h"

#include <algorithm>

QJsonObject kivsPathVariables(const QString &pattern, const QString &rawPath)
{
    const QStringList names = pattern.split(QLatin1Char('/'));
    const QStringList segments = rawPath.split(QLatin1Char('/'));
    if (names.size() != segments.size())
        return {};
    QJsonObject variables;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QString &name = names.at(i);
        // "{}" has no name to store a value under, so it counts as fixed text, as does a part only
        // partly in braces, such as "v{id}".
        if (name.size() < 3 || !name.startsWith(QLatin1Char('{')) || !name.endsWith(QLatin1Char('}'))) {
            if (name != segments.at(i))
                return {};
            continue;
        }
        // A name that stands twice in the pattern keeps the value of its last segment.
        variables.insert(name.mid(1, name.size() - 2),
                         QString::fromUtf8(QByteArray::fromPercentEncoding(segments.at(i).toUtf8())).trimmed());
    }
    return variables;
}

KivsDrogonResponse kivsDrogonDownloadErrorResponse(const QString &code, int status)
{
    KivsDrogonResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = kivsDownloadErrorHtml(code.isEmpty() ? QStringLiteral("forbidden") : code);
    r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    // Must follow the assignment of the headers, which would drop one added earlier. It gets the
    // code as given, so an empty one is not looked up as "forbidden".
    kivsAddRetryAfter(code, &r);
    return r;
}

namespace {

// The bytes one byte takes percent-encoded: the unreserved characters stay as they are.
qsizetype encodedSize(char c)
{
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-'
                            || u == '.' || u == '_' || u == '~';
    return unreserved ? 1 : 3;
}

qsizetype encodedSize(const QByteArray &utf8)
{
    qsizetype n = 0;
    for (const char c : utf8)
        n += encodedSize(c);
    return n;
}

// The longest start of `utf8` that ends on a character boundary and takes at most `budget` bytes
// percent-encoded.
QByteArray utf8Prefix(const QByteArray &utf8, qsizetype budget)
{
    qsizetype cut = 0;
    qsizetype used = 0;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        // A continuation byte never starts a character: no cut before it.
        if ((static_cast<unsigned char>(utf8.at(i)) & 0xC0) != 0x80)
            cut = i;
        used += encodedSize(utf8.at(i));
        // With a budget of 10, "ab€" counts 1, 2, 5, 8, then 11: the cut still stands at 2, where
        // "€" starts, so "ab" is returned.
        if (used > budget)
            return utf8.left(cut);
    }
    return utf8;
}

bool isTokenChar(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')
           || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

} // namespace

QByteArray kivsContentDisposition(const char *kind, const QString &fileName)
{
    const QByteArray head = QByteArray(kind) + "; filename*=UTF-8''";
    const qsizetype budget = kKivsMaxDispositionBytes - head.size();
    QByteArray name = fileName.toUtf8();
    // Measured encoded, because a character of three UTF-8 bytes takes nine in the header.
    if (encodedSize(name) > budget) {
        // The extension is kept when it takes at most a quarter of the room; a longer "extension"
        // is just more of the name.
        const qsizetype dot = name.lastIndexOf('.');
        // A dot in first place, as in ".profile", starts the name and not an extension.
        QByteArray extension = dot > 0 ? name.mid(dot) : QByteArray();
        if (encodedSize(extension) > budget / 4)
            extension.clear();
        // For "attachment" the budget is 2048 - 29 = 2019. A name of 300 three-byte characters and
        // ".pdf" leaves 2015 for the stem, so 223 characters (2007 bytes) stay, followed by
        // ".pdf".
        name = utf8Prefix(name.left(name.size() - extension.size()), budget - encodedSize(extension)) + extension;
    }
    // The limit holds only while encodedSize() counts as one byte just those characters that
    // toPercentEncoding() leaves bare.
    return head + name.toPercentEncoding();
}

QByteArray kivsAttachmentDisposition(const QString &fileName)
{
    return kivsContentDisposition("attachment", fileName);
}

QByteArray kivsDownloadContentType(const QString &mimeType)
{
    static const QByteArray fallback("application/octet-stream");
    constexpr qsizetype kMaxBytes = 255;
    const QByteArray type = mimeType.trimmed().toUtf8();
    if (type.isEmpty() || type.size() > kMaxBytes)
        return fallback;
    qsizetype end = type.indexOf(';');
    if (end < 0)
        end = type.size();
    const QByteArray essence = type.left(end).trimmed();
    const qsizetype slash = essence.indexOf('/');
    if (slash <= 0 || slash + 1 >= essence.size())
        return fallback;
    for (qsizetype i = 0; i < essence.size(); ++i) {
        // Only the first slash is exempt: a second one is no token character, so "a/b/c" gets the
        // fallback.
        if (i != slash && !isTokenChar(essence.at(i)))
            return fallback;
    }
    for (qsizetype i = end; i < type.size(); ++i) {
        const auto u = static_cast<unsigned char>(type.at(i));
        if ((u < 0x20 && u != '\t') || u > 0x7E)
            return fallback;
    }
    return type;
}

namespace {

// A whole base-10 number of at least 0; false for anything else (also an empty text).
bool readOffset(const QString &text, qint64 *value)
{
    // isDigit() also accepts the digits of other scripts, hence the ASCII limit; all_of() is true
    // for an empty text, hence the test before it.
    if (text.isEmpty() || !std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; }))
        return false;
    bool ok = false;
    *value = text.toLongLong(&ok);
    // A number too large for qint64 passes the digit test but fails here, so it is refused, not
    // clamped.
    return ok;
}

} // namespace

// On false, `range` holds its defaults: the fields are filled only once the request is known to be
// servable.
bool kivsChooseByteRange(const QByteArray &rangeHeader, qint64 size, KivsByteRange *range)
{
    *range = KivsByteRange();
    if (size < 0)
        return false;
    const QString text = QString::fromUtf8(rangeHeader).trimmed();
    // Handled before the test for an empty file, so a request without a range still gets such a
    // file, with length 0.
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
        // "-500" on a file of 200 bytes selects all of it, start 0 and length 200, and still
        // counts as partial.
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
        // Cutting to the file's end also keeps the + 1 below from overflowing when the last byte
        // asked for is the largest qint64.
        last = std::min(last, size - 1);
    }
    range->start = start;
    // Both ends are inclusive: "bytes=100-999" on 500 bytes gives last 499 and length 400.
    range->length = last - start + 1;
    range->partial = true;
    return true;
}
