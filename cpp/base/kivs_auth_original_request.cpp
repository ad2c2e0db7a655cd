/*
 * Rebuilds the request that an authorization call asks about, from fields already set on the call
 * or else from its headers, and classifies its URI. The outcome is told in `error`, whose first
 * cause ends the parsing.
 */
#include "base/kivs_auth_original_request.h"

AuthOriginalRequest parseAuthOriginalRequest(const KivsHttpRequest &request)
{
    AuthOriginalRequest r;
    r.method = !request.originalMethod.trimmed().isEmpty()
                   ? request.originalMethod.toUpper()
                   : QString::fromLatin1(request.header("X-Original-Method")).toUpper();
    const QString originalUri = !request.originalUri.trimmed().isEmpty()
                                    ? request.originalUri
                                    : QString::fromUtf8(request.header("X-Original-URI"));
    r.storageReservationId =
        QString::fromUtf8(request.header("X-Kiv-Storage-Reservation")).trimmed();
    r.range = QString::fromLatin1(request.header("X-Kiv-Range")).trimmed();
    // The X-Kiv-Range header wins; the standard Range is read when that one is missing or blank.
    if (r.range.isEmpty())
        r.range = QString::fromLatin1(request.header("Range")).trimmed();
    r.ifRange = request.hasHeader("If-Range");

    const QString contentLength =
        QString::fromLatin1(request.header("X-Kiv-Content-Length")).trimmed();
    if (!contentLength.isEmpty()) {
        bool ok = false;
        r.contentLength = contentLength.toLongLong(&ok, 10);
        // A negative number parses but is refused too, and both cases leave -1 rather than a
        // half-read value.
        if (!ok || r.contentLength < 0) {
            r.contentLength = -1;
            r.error = QStringLiteral("bad_content_length");
            return r;
        }
    }
    if (r.method.isEmpty() || originalUri.isEmpty()) {
        r.error = QStringLiteral("bad_auth_request");
        return r;
    }

    r.target = kivsClassifyRequestUri(originalUri);
    // The classifier's own error counts for file channel URIs; other URIs get one common code.
    if (!r.target.isFileChannel())
        r.error = QStringLiteral("bad_auth_uri");
    else
        r.error = r.target.error;
    return r;
}
