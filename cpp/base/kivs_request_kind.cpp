#include "base/kivs_request_kind.h"

#include "base/kivs_drogon_api_declarations.h"
#include "base/kivs_ids.h"

#include <QByteArray>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <initializer_list>
#include <iterator>

namespace {

// One recognised form: its fixed leading segments and, for the file-channel kinds, the three ids
// that follow, then "chunk" and a chunk name where `chunk` is set.
struct Form {
    KivsRequestKind kind;
    std::initializer_list<const char *> prefix;
    bool ids;
    bool chunk;
    const char *badChunk;  // the refusal of a chunk name that is not six digits
};

const Form kForms[] = {
    {KivsRequestKind::TaskUpload, {"file-channel", "v1", "task-upload"}, true, true, "bad_chunk_name"},
    {KivsRequestKind::TaskDownload, {"file-channel", "v1", "task-download"}, true, false, nullptr},
    {KivsRequestKind::NodeTransfer, {"file-channel", "v1", "node-transfer"}, true, true, "bad_chunk"},
    {KivsRequestKind::GroupResourceDownload, {"group-resource", "download"}, false, false, nullptr},
    {KivsRequestKind::LibraryExtractDownload, {"extract", "library"}, false, false, nullptr},
    {KivsRequestKind::PublicLibraryExtractDownload, {"public", "extract", "library"}, false, false, nullptr},
    {KivsRequestKind::PublicTaskExtractDownload, {"public", "extract", "task"}, false, false, nullptr},
    {KivsRequestKind::ArchiveDownload, {"api", "v2", "files", "archive-records", "download"}, false, false, nullptr},
    {KivsRequestKind::PreviewResource, {"api", "v2", "file-access", "preview", "resource"}, false, false, nullptr},
    {KivsRequestKind::PublicPreviewResource, {"api", "public", "v2", "file-access", "preview", "resource"}, false,
     false, nullptr},
};

// Whether a plain path (isPlainPath) lies under the form's fixed segments: the path is exactly
// its segments joined by single slashes, so comparing the text is comparing the segments.
bool plainPathUnder(const QString &path, const Form &form)
{
    qsizetype at = 0;
    for (const char *fixed : form.prefix) {
        const QLatin1String segment(fixed);
        if (at >= path.size() || path.at(at) != QLatin1Char('/') || !QStringView(path).mid(at + 1).startsWith(segment))
            return false;
        at += 1 + segment.size();
        if (at < path.size() && path.at(at) != QLatin1Char('/'))
            return false;
    }
    return true;
}

// The path of a request URI, percent-decoded; the query and the fragment dropped, an absolute
// URI's scheme and authority too.
QString decodedPath(const QString &uri)
{
    QString raw = uri.trimmed();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw.at(i) == QLatin1Char('?') || raw.at(i) == QLatin1Char('#')) {
            raw.truncate(i);
            break;
        }
    }
    if (!raw.startsWith(QLatin1Char('/'))) {
        const qsizetype scheme = raw.indexOf(QLatin1String("://"));
        if (scheme > 0) {
            const qsizetype slash = raw.indexOf(QLatin1Char('/'), scheme + 3);
            raw = slash < 0 ? QStringLiteral("/") : raw.mid(slash);
        }
    }
    return QString::fromUtf8(QByteArray::fromPercentEncoding(raw.toUtf8()));
}

// The path's segments as the proxy reads them: empty ones dropped, "." dropped, ".." taking the
// segment before it away. `dotted` tells whether there was any dot segment.
QStringList resolvedSegments(const QString &path, bool *dotted)
{
    QStringList out;
    *dotted = false;
    for (const QString &segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String(".")) {
            *dotted = true;
        } else if (segment == QLatin1String("..")) {
            *dotted = true;
            if (!out.isEmpty())
                out.removeLast();
        } else {
            out.append(segment);
        }
    }
    return out;
}

bool startsWith(const QStringList &segments, const Form &form)
{
    if (segments.size() < qsizetype(form.prefix.size()))
        return false;
    qsizetype i = 0;
    for (const char *fixed : form.prefix) {
        if (segments.at(i++) != QLatin1String(fixed))
            return false;
    }
    return true;
}

// The ids (and chunk index) of a file-channel URI of its kind's exact shape; the reason otherwise.
void readIds(const QStringList &s, const Form &form, KivsRequestTarget *target)
{
    const qsizetype first = qsizetype(form.prefix.size());
    const qsizetype expected = first + 3 + (form.chunk ? 2 : 0);
    // The ids name rows and directories; one that is not a safe identifier (a NUL, a decoded "\\")
    // never gets past this point.
    if (s.size() != expected || !isSafeId(s.at(first)) || !isSafeId(s.at(first + 1)) || !isSafeId(s.at(first + 2))
        || (form.chunk && s.at(first + 3) != QLatin1String("chunk"))) {
        target->error = QStringLiteral("bad_auth_uri");
        return;
    }
    target->corpId = s.at(first);
    target->taskId = s.at(first + 1);
    target->fileId = s.at(first + 2);
    if (form.chunk && !parseChunkName(s.at(first + 4), &target->chunkIndex)) {
        target->chunkIndex = -1;
        target->error = QLatin1String(form.badChunk);
    }
}

// A URI that is already the path the proxy routes by: a "/", then segments of ASCII letters,
// digits, "-" and "_" between single slashes, with no trailing slash. Decoding and resolving it
// would give back the same text, so it is taken as it stands; most API calls look like this.
bool isPlainPath(const QString &uri)
{
    const qsizetype n = uri.size();
    if (n < 2 || uri.front() != QLatin1Char('/') || uri.back() == QLatin1Char('/'))
        return false;
    for (qsizetype i = 1; i < n; ++i) {
        const char16_t c = uri.at(i).unicode();
        if (c == u'/') {
            if (uri.at(i - 1) == QLatin1Char('/'))
                return false;
            continue;
        }
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-'
              || c == u'_'))
            return false;
    }
    return true;
}

} // namespace

const char *kivsRequestKindName(KivsRequestKind kind)
{
    switch (kind) {
    case KivsRequestKind::ApiCall:
        return "api";
    case KivsRequestKind::TaskUpload:
        return "task-upload";
    case KivsRequestKind::TaskDownload:
        return "task-download";
    case KivsRequestKind::NodeTransfer:
        return "node-transfer";
    case KivsRequestKind::GroupResourceDownload:
        return "group-resource-download";
    case KivsRequestKind::LibraryExtractDownload:
        return "library-extract-download";
    case KivsRequestKind::PublicLibraryExtractDownload:
        return "public-library-extract-download";
    case KivsRequestKind::PublicTaskExtractDownload:
        return "public-task-extract-download";
    case KivsRequestKind::ArchiveDownload:
        return "archive-download";
    case KivsRequestKind::PreviewResource:
        return "preview-resource";
    case KivsRequestKind::PublicPreviewResource:
        return "public-preview-resource";
    }
    return "api";
}

bool kivsIsSignedInDownload(const QString &method, const KivsRequestTarget &target)
{
    if (method != QLatin1String("GET") && method != QLatin1String("HEAD"))
        return false;
    switch (target.kind) {
    case KivsRequestKind::TaskDownload:
    case KivsRequestKind::GroupResourceDownload:
    case KivsRequestKind::LibraryExtractDownload:
    case KivsRequestKind::ArchiveDownload:
        return true;
    case KivsRequestKind::ApiCall:
    case KivsRequestKind::TaskUpload:
    case KivsRequestKind::NodeTransfer:
    case KivsRequestKind::PublicLibraryExtractDownload:
    case KivsRequestKind::PublicTaskExtractDownload:
    case KivsRequestKind::PreviewResource:
    case KivsRequestKind::PublicPreviewResource:
        return false;
    }
    return false;
}

KivsRequestTarget kivsClassifyRequestUri(const QString &uri)
{
    KivsRequestTarget target;
    // Most requests are API calls on plain paths: those are what they are, without decoding.
    const auto under = [&uri](const Form &f) { return plainPathUnder(uri, f); };
    if (isPlainPath(uri) && std::none_of(std::begin(kForms), std::end(kForms), under)) {
        target.path = uri;
        target.declaredApiArea = kivsDrogonIsDeclaredApiPrefix(uri.toStdString());
        return target;
    }
    bool dotted = false;
    const QStringList segments = resolvedSegments(decodedPath(uri), &dotted);
    if (!uri.trimmed().isEmpty())
        target.path = QLatin1Char('/') + segments.join(QLatin1Char('/'));
    target.declaredApiArea = kivsDrogonIsDeclaredApiPrefix(target.path.toStdString());
    for (const Form &form : kForms) {
        if (!startsWith(segments, form))
            continue;
        target.kind = form.kind;
        if (!form.ids)
            return target;
        if (dotted) {
            // Served by the proxy as this kind, but never decided on: what a dot segment resolves
            // to is not what the client named.
            target.error = QStringLiteral("bad_auth_uri");
            return target;
        }
        readIds(segments, form, &target);
        return target;
    }
    return target;
}

QString kivsFileChannelUri(const KivsRequestTarget &target)
{
    for (const Form &form : kForms) {
        if (form.kind != target.kind || !form.ids)
            continue;
        QStringList segments;
        for (const char *fixed : form.prefix)
            segments.append(QLatin1String(fixed));
        for (const QString *id : {&target.corpId, &target.taskId, &target.fileId})
            segments.append(QString::fromLatin1(QUrl::toPercentEncoding(*id)));
        if (form.chunk)
            segments << QStringLiteral("chunk") << makeChunkName(target.chunkIndex);
        return QLatin1Char('/') + segments.join(QLatin1Char('/'));
    }
    return QString();
}

QString kivsPeerApiUrl(const QString &apiBase, const QString &route)
{
    QString base = apiBase;
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QString path = route.startsWith(QLatin1Char('/')) ? route : QLatin1Char('/') + route;
    if (base.endsWith(QLatin1String("/api")) && path.startsWith(QLatin1String("/api/")))
        path = path.mid(4);
    return base + path;
}
