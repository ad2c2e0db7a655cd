// The preview service's entry operations, manifest, resource answer, preview types and preview
// ids.
#include "preview/kivs_preview_service.h"

#include "base/kivs_error.h"
#include "base/kivs_file_preview.h"
#include "base/kivs_hash.h"
#include "base/kivs_security.h"
#include "base/kivs_time.h"
#include "modules/kivs_module_capability.h"
#include "preview/kivs_preview_internal.h"
#include "preview/kivs_preview_sources.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QUuid>

#include <cmath>

using kivs_preview::reqString;

// ---- Preview types ------------------------------------------------------------------------

qint64 kivsPreviewLimitFor(const QString &previewType)
{
    if (previewType == QLatin1String("text"))
        return 1048576;
    if (previewType == QLatin1String("image"))
        return 2097152;
    if (previewType == QLatin1String("pdf"))
        return 52428800;
    // Zero means no limit, so a caller has to test for it before comparing sizes, as
    // answerResource does with limit > 0.
    return 0;
}

QString kivsPreviewMimeForName(const QString &fileName, const QString &storedMime)
{
    const QString stored = storedMime.trimmed();
    if (!stored.isEmpty())
        return stored;
    // MatchExtension looks at the name alone, so the file need not exist under that name and its
    // content is not read.
    const QString byName = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).name();
    // Qt answers application/octet-stream for a suffix it does not know, so that answer counts as
    // none and the table below gets its turn.
    if (!byName.isEmpty() && byName != QLatin1String("application/octet-stream"))
        return byName;
    // Lower-casing first lets "REPORT.PDF" match the ".pdf" row.
    const QString lower = fileName.toLower();
    static const struct {
        const char *suffix;
        const char *mime;
    } table[] = {{".txt", "text/plain"},  {".log", "text/plain"},       {".md", "text/plain"},
                 {".csv", "text/plain"},  {".json", "application/json"}, {".pdf", "application/pdf"},
                 {".png", "image/png"},   {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
                 {".gif", "image/gif"},   {".svg", "image/svg+xml"}};
    // The suffixes carry their dot, so a file named "mypdf" does not pass for a PDF and ends as
    // application/octet-stream.
    for (const auto &row : table) {
        if (lower.endsWith(QLatin1String(row.suffix)))
            return QLatin1String(row.mime);
    }
    return QStringLiteral("application/octet-stream");
}

QString kivsPreviewServedType(const QString &previewType, const QString &mimeType, const QString &fileName)
{
    if (previewType == QLatin1String("text"))
        return QStringLiteral("text/plain; charset=utf-8");
    if (previewType == QLatin1String("pdf"))
        return QStringLiteral("application/pdf");
    if (previewType != QLatin1String("image"))
        return QString();
    // Only the four image types a browser shows in place are ever named; the classification
    // guarantees that the MIME type or the suffix is one of them.
    static const char *const imageTypes[] = {"image/png", "image/jpeg", "image/gif", "image/svg+xml"};
    // The comparison is exact: a MIME text such as "image/PNG", or one with a parameter behind it,
    // matches no entry and the suffix decides. With "image/jpg" and "Photo.JPG" the result is
    // image/jpeg.
    for (const char *type : imageTypes) {
        if (mimeType == QLatin1String(type))
            return mimeType;
    }
    const QString lower = fileName.toLower();
    if (lower.endsWith(QLatin1String(".png")))
        return QStringLiteral("image/png");
    if (lower.endsWith(QLatin1String(".jpg")) || lower.endsWith(QLatin1String(".jpeg")))
        return QStringLiteral("image/jpeg");
    if (lower.endsWith(QLatin1String(".gif")))
        return QStringLiteral("image/gif");
    if (lower.endsWith(QLatin1String(".svg")))
        return QStringLiteral("image/svg+xml");
    // Neither the MIME type nor the suffix named an allowed image. The empty result makes
    // answerResource refuse the bytes with 409.
    return QString();
}

bool kivsPreviewServedTypeNeedsSandbox(const QString &servedType)
{
    // An exact match is enough because kivsPreviewServedType returns the SVG type without
    // parameters. An added served type that can carry script has to be added here as well, since
    // answerResource sets the sandbox flag from this result.
    return servedType == QLatin1String("image/svg+xml");
}

// ---- Small text helpers -------------------------------------------------------------------

QString kivs_preview::reqString(const QJsonObject &body, const QString &key, const QString &def)
{
    // A missing key yields an undefined value, which is neither string nor number and so ends at
    // the default, as do null, booleans, arrays and objects.
    const QJsonValue v = body.value(key);
    // A string that is present but blank returns empty and does not fall back to the default: with
    // "code" set to "  " and a filled "extractCode", submittedCode gets an empty code.
    if (v.isString())
        return v.toString().trimmed();
    // Numbers lose their fraction toward zero, so 12.9 becomes "12" and -1.5 becomes "-1".
    if (v.isDouble())
        return QString::number(static_cast<qint64>(std::trunc(v.toDouble())));
    return def;
}

QString kivsPreviewHashText(const QString &text)
{
    // The hash runs over the UTF-8 bytes and gives 64 lower-case hex digits. Empty text gives the
    // hash of no bytes, not an empty string.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString kivsPreviewCompactJson(const QJsonObject &object)
{
    // QJsonObject keeps its keys sorted, so objects with equal content give the same text whatever
    // order they were filled in.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QByteArray kivsPreviewBase64UrlDecode(const QString &text, bool *ok)
{
    QByteArray bytes = text.toLatin1();
    // Fills the text up to a multiple of four with padding signs: a text of 6 characters gets two,
    // one of 8 gets none.
    while (bytes.size() % 4 != 0)
        bytes.append('=');
    const QByteArray decoded = QByteArray::fromBase64(bytes, QByteArray::Base64UrlEncoding);
    // This reports only whether a non-empty text decoded to nothing. fromBase64 skips characters
    // outside its alphabet by default, so a true result does not prove the text was well formed;
    // decodePreviewId relies on the signature for that.
    if (ok)
        *ok = !decoded.isEmpty() || text.isEmpty();
    return decoded;
}

QString kivsPreviewSafeLocalFileName(const QString &name)
{
    // Without a slash lastIndexOf gives -1 and the whole name is kept. "docs/a.docx" becomes
    // "a.docx", while "docs/" leaves nothing and takes the fallback name.
    const QString last = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    // "." and ".." name directories, so they cannot serve as the name of a local copy.
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))
        return QStringLiteral("preview-source");
    // A file system takes names of at most 255 bytes, and a local copy's name may carry a prefix:
    // a longer name is cut short in its stem, keeping the extension the converter reads the
    // format by.
    constexpr qsizetype kLongestBytes = 160;
    // The length is counted in UTF-8 bytes, not characters: 80 characters of three bytes each make
    // 240 bytes and are cut.
    if (last.toUtf8().size() <= kLongestBytes)
        return last;
    // A dot at position 0 does not start an extension, so a long name like ".settings" is all
    // stem.
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    QString extension = dot > 0 ? last.mid(dot) : QString();
    // A tail of more than 32 bytes, its dot included, is taken for ordinary text after a dot and
    // is cut as part of the stem.
    if (extension.toUtf8().size() > 32)
        extension.clear();
    QString stem = extension.isEmpty() ? last : last.left(dot);
    // With ".docx" the stem may take 155 bytes; as the extension holds at most 32 bytes, at least
    // 128 remain.
    const qsizetype room = kLongestBytes - extension.toUtf8().size();
    // Drops one character from the end per round and measures again. A surrogate pair goes as a
    // whole, because half of one is not valid text and would not encode to UTF-8 correctly.
    while (!stem.isEmpty() && stem.toUtf8().size() > room)
        stem.chop(stem.size() >= 2 && stem.back().isLowSurrogate() ? 2 : 1);
    return (stem.isEmpty() ? QStringLiteral("preview-source") : stem) + extension;
}

QString kivsPreviewPercentEncode(const QString &text)
{
    // A slash is encoded too, so "a/b" becomes "a%2Fb" and an id stays one segment of the URLs
    // that manifestFor builds.
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

// ---- The service --------------------------------------------------------------------------

KivsPreviewService::KivsPreviewService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

QJsonObject KivsPreviewService::open(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    // A false result means the source was refused and err and status tell why. A source that
    // resolves but cannot be shown still gets a manifest, with state "unavailable" and a reason.
    Source source;
    if (!KivsPreviewSources(m_config, m_db).resolve(user, body, &source, err, status))
        return QJsonObject();
    return manifestFor(source);
}

QJsonObject KivsPreviewService::status(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    const QString previewId = reqString(body, QStringLiteral("previewId"));
    if (previewId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_preview_id"), 400);
    QJsonObject payload;
    QString decodeErr;
    if (!decodePreviewId(previewId, &payload, &decodeErr))
        return kivsFail(err, status, decodeErr, 400);
    // A public id shown here is resolved under the caller's own rights, like any other body.
    Source source;
    // The payload uses the key names of an open body, which lets the resolver take it as it is. A
    // signed id names a source but grants nothing by itself, so rights withdrawn since it was
    // issued count here.
    if (!KivsPreviewSources(m_config, m_db).resolve(user, payload, &source, err, status))
        return QJsonObject();
    // The manifest carries a newly signed id while the source is ready or processing, so a client
    // that polls with the latest id it received starts a new validity period with each answer.
    return manifestFor(source);
}

KivsDownloadGrant KivsPreviewService::resource(const AuthUser &user, const QJsonObject &body) const
{
    QJsonObject payload;
    QString decodeErr;
    // An absent or empty previewId needs no check of its own: it does not split into two pieces
    // and comes back as invalid_preview_id.
    if (!decodePreviewId(reqString(body, QStringLiteral("previewId")), &payload, &decodeErr))
        return KivsDownloadGrant::refused(decodeErr.isEmpty() ? QStringLiteral("invalid_preview_id") : decodeErr, 400);
    // Public ids are served only by the public resource route, under the link's own checks.
    if (payload.value(QStringLiteral("public")).toBool())
        return KivsDownloadGrant::refused(QStringLiteral("invalid_preview_id"), 400);
    Source source;
    QString err;
    int status = 200;
    // The file path and readiness are not part of the id, so they have to be resolved afresh
    // before any bytes are read.
    if (!KivsPreviewSources(m_config, m_db).resolve(user, payload, &source, &err, &status))
        return KivsDownloadGrant::refused(err.isEmpty() ? QStringLiteral("preview_resource_failed") : err, status);
    return answerResource(source);
}

KivsDownloadGrant KivsPreviewService::answerResource(const Source &source) const
{
    if (!source.ready)
        return KivsDownloadGrant::refused(source.reason.isEmpty() ? QStringLiteral("preview_not_ready") : source.reason,
                                          source.processing ? 202 : 409);
    // The served type is settled before the file is opened, so a source without one is refused
    // without touching the disk.
    const QString served = kivsPreviewServedType(source.previewType, source.mimeType, source.fileName);
    if (served.isEmpty()) {
        // Only text, images and PDF are ever served; a ready source of another type is a fault.
        qWarning("preview resource refused: no served type type=%s file=%s task=%s", qPrintable(source.previewType),
                 qPrintable(source.fileId), qPrintable(source.taskId));
        return KivsDownloadGrant::refused(QStringLiteral("unsupported_preview"), 409);
    }
    QFile file(source.filePath);
    if (source.filePath.isEmpty() || !file.open(QIODevice::ReadOnly))
        return KivsDownloadGrant::refused(QStringLiteral("file_content_unavailable"), 409);
    const qint64 limit = kivsPreviewLimitFor(source.previewType);
    // Refuses by size before reading, which spares loading a large file into memory. A size equal
    // to the limit passes.
    if (limit > 0 && file.size() > limit)
        return KivsDownloadGrant::refused(QStringLiteral("preview_too_large"), 413);
    KivsDownloadGrant g;
    // Read at most one byte past the limit, so a file that grew after the size check is still
    // refused instead of being read without bound.
    g.body = limit > 0 ? file.read(limit + 1) : file.readAll();
    // For text the read asks for up to 1048577 bytes: 1048576 bytes back are within the limit, one
    // more shows that the file is too large.
    if (limit > 0 && g.body.size() > limit)
        return KivsDownloadGrant::refused(QStringLiteral("preview_too_large"), 413);
    // The grant is marked as given only here, after the checks on type, file and size have passed.
    g.granted = true;
    g.source = KivsDownloadSource::Memory;
    g.contentType = served;
    g.fileName = source.fileName;
    g.inlineDisposition = true;
    // The file is shown in place, so the sandbox flag has to go with it when the type can carry
    // script.
    g.sandboxed = kivsPreviewServedTypeNeedsSandbox(served);
    return g;
}

QJsonObject KivsPreviewService::manifestFor(const Source &s) const
{
    // Name, size and viewer type each appear under two keys with the same value; a change to one
    // has to be made to its twin as well.
    QJsonObject m{{QStringLiteral("sourceType"), s.sourceType},
                  {QStringLiteral("corpId"), s.corpId},
                  {QStringLiteral("fileId"), s.fileId},
                  {QStringLiteral("fileName"), s.fileName},
                  {QStringLiteral("name"), s.fileName},
                  {QStringLiteral("fileSize"), s.fileSize},
                  {QStringLiteral("size"), s.fileSize},
                  {QStringLiteral("mimeType"), s.mimeType},
                  {QStringLiteral("viewerType"), s.previewType},
                  {QStringLiteral("previewType"), s.previewType},
                  {QStringLiteral("downloadAllowed"), s.downloadAllowed}};
    // A tenant id of 0 means none was set, and without a tenant there is no module setting to ask
    // for.
    if (s.tenantId > 0) {
        const KivsModuleCapabilityService modules(m_config, m_db);
        if (modules.isModuleEnabled(s.tenantId, QStringLiteral("watermark_preview")))
            m.insert(QStringLiteral("watermark"), QJsonObject{{QStringLiteral("text"), QStringLiteral("KIV")}});
    }
    // Empty values are left out, so a client sees a missing key rather than an empty string.
    const auto addIfSet = [&m](const char *key, const QString &value) {
        if (!value.isEmpty())
            m.insert(QLatin1String(key), value);
    };
    addIfSet("policyId", s.policyId);
    addIfSet("grantId", s.grantId);
    addIfSet("previewJobKey", s.previewJobKey);
    addIfSet("taskId", s.taskId);
    addIfSet("groupId", s.groupId);
    if (!s.resourceId.isEmpty()) {
        m.insert(QStringLiteral("resourceId"), s.resourceId);
        // The download link needs a group, a resource and the right to download. A source outside
        // a group gets no downloadUrl even when downloadAllowed is true.
        if (!s.groupId.isEmpty() && s.downloadAllowed)
            m.insert(QStringLiteral("downloadUrl"), QStringLiteral("/group-resource/download/")
                                                        + kivsPreviewPercentEncode(s.groupId) + QLatin1Char('/')
                                                        + kivsPreviewPercentEncode(s.resourceId) + QLatin1Char('/')
                                                        + kivsPreviewPercentEncode(s.fileId));
    }
    addIfSet("srcNode", s.srcNode);
    if (!s.sha256.isEmpty()) {
        m.insert(QStringLiteral("sha256"), s.sha256);
        m.insert(QStringLiteral("hashBase58"), kivSha256HexToBase58(s.sha256));
    }
    // The id has to be in the manifest before the ready branch below, which reads it back from
    // there to build resourceUrl.
    if (s.ready || s.processing) {
        const QString previewId = makePreviewId(s);
        m.insert(QStringLiteral("previewId"), previewId);
        m.insert(QStringLiteral("expiresInSec"), kKivsPreviewIdTtlSeconds);
    }
    // Ready is tested first, so a source with both flags set is reported as ready.
    if (s.ready) {
        m.insert(QStringLiteral("state"), QStringLiteral("ready"));
        m.insert(QStringLiteral("resourceUrl"),
                 (s.isPublic ? QStringLiteral("/api/public/v2/file-access/preview/resource/")
                             : QStringLiteral("/api/v2/file-access/preview/resource/"))
                     + kivsPreviewPercentEncode(m.value(QStringLiteral("previewId")).toString()));
    } else if (s.processing) {
        m.insert(QStringLiteral("state"), QStringLiteral("processing"));
        m.insert(QStringLiteral("reason"), s.reason.isEmpty() ? QStringLiteral("conversion_pending") : s.reason);
    } else {
        // No preview id was issued for this state, so a client cannot ask for its status and has
        // to open the source again.
        m.insert(QStringLiteral("state"), QStringLiteral("unavailable"));
        m.insert(QStringLiteral("reason"), s.reason.isEmpty() ? QStringLiteral("unsupported_preview") : s.reason);
    }
    return m;
}

// ---- Preview ids --------------------------------------------------------------------------

QString KivsPreviewService::makePreviewId(const Source &s) const
{
    // The payload is signed but not encrypted, and whoever holds the id can read it, so secrets
    // and server paths must stay out. The nonce makes two ids of the same source differ even
    // within one second.
    QJsonObject payload{{QStringLiteral("sourceType"), s.sourceType},
                        {QStringLiteral("corpId"), s.corpId},
                        {QStringLiteral("fileId"), s.fileId},
                        {QStringLiteral("iat"), kivsNowSecs()},
                        {QStringLiteral("nonce"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    const auto addIfSet = [&payload](const char *key, const QString &value) {
        if (!value.isEmpty())
            payload.insert(QLatin1String(key), value);
    };
    addIfSet("taskId", s.taskId);
    addIfSet("groupId", s.groupId);
    addIfSet("resourceId", s.resourceId);
    addIfSet("approvalRequestId", s.approvalRequestId);
    addIfSet("srcNode", s.srcNode);
    // The public flag makes resource() refuse the id, and the grant id in it lets later requests
    // of the visitor do without the extract code.
    if (s.isPublic) {
        payload.insert(QStringLiteral("public"), true);
        payload.insert(QStringLiteral("policyId"), s.policyId);
        payload.insert(QStringLiteral("grantId"), s.grantId);
    }
    const QByteArray json = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    // The signature covers these exact JSON bytes. The same bytes are sent, and decodePreviewId
    // checks them as received, so key order and spacing need no agreement.
    const QByteArray signature = hmacSha256(m_config.auth.sessionPepper, json);
    // The dot is not in the base64url alphabet, so it can separate the two parts without doubt.
    return base64Url(json) + QLatin1Char('.') + base64Url(signature);
}

bool KivsPreviewService::decodePreviewId(const QString &id, QJsonObject *payload, QString *err) const
{
    // Empty parts are kept so that a stray dot counts: "a.b." gives three pieces and is refused.
    const QStringList pieces = id.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (pieces.size() != 2) {
        kivsSetErr(err, QStringLiteral("invalid_preview_id"));
        return false;
    }
    bool ok = false;
    const QByteArray json = kivsPreviewBase64UrlDecode(pieces.at(0), &ok);
    if (!ok) {
        kivsSetErr(err, QStringLiteral("invalid_preview_id"));
        return false;
    }
    const QByteArray signature = kivsPreviewBase64UrlDecode(pieces.at(1), &ok);
    // The comparison takes the same time wherever the bytes differ, so a forger learns nothing
    // from how long a refusal takes.
    if (!ok || !constantTimeEquals(hmacSha256(m_config.auth.sessionPepper, json), signature)) {
        kivsSetErr(err, QStringLiteral("invalid_preview_signature"));
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        kivsSetErr(err, QStringLiteral("invalid_preview_payload"));
        return false;
    }
    const QJsonObject decoded = doc.object();
    const QJsonValue iatValue = decoded.value(QStringLiteral("iat"));
    // A missing iat, or one that is not a number, becomes 0 and is refused below as expired.
    const qint64 iat = iatValue.isDouble() ? static_cast<qint64>(std::trunc(iatValue.toDouble())) : 0;
    // With iat 1000 and a lifetime of 3600 seconds the id is accepted up to second 4600 and
    // refused from 4601 on.
    if (iat <= 0 || iat + kKivsPreviewIdTtlSeconds < kivsNowSecs()) {
        kivsSetErr(err, QStringLiteral("preview_id_expired"));
        return false;
    }
    // Written last, after the checks have passed; a caller that wants only the verdict may pass
    // null.
    if (payload)
        *payload = decoded;
    return true;
}

QJsonObject KivsPreviewOpenerForApprovals::openPreview(const KivsConfig &config, QSqlDatabase db, const AuthUser &user,
                                                       const QJsonObject &source, QString *err, int *status) const
{
    // The service lives for this one call. It keeps a reference to config, which the caller holds
    // until the call returns.
    return KivsPreviewService(config, db).open(user, source, err, status);
}
