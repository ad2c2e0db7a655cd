#include "base/kivs_auth_original_request.h"

#include "base/kivs_ids.h"

#include <QStringList>
#include <QUrl>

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
    if (r.range.isEmpty())
        r.range = QString::fromLatin1(request.header("Range")).trimmed();

    const QString contentLength =
        QString::fromLatin1(request.header("X-Kiv-Content-Length")).trimmed();
    if (!contentLength.isEmpty()) {
        bool ok = false;
        r.contentLength = contentLength.toLongLong(&ok, 10);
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

    const QString path = QUrl(originalUri, QUrl::TolerantMode).path(QUrl::FullyDecoded);
    const QStringList s = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    const auto fixed = [&s](const char *channel) {
        return s.at(0) == QLatin1String("file-channel") && s.at(1) == QLatin1String("v1")
               && s.at(2) == QLatin1String(channel);
    };
    const auto takeIds = [&r, &s] {
        r.corpId = s.at(3);
        r.taskId = s.at(4);
        r.fileId = s.at(5);
    };
    // The ids name rows and directories; one that is not a safe identifier (a "..", a NUL, a
    // decoded "\\") never gets past this point.
    if ((s.size() == 6 || s.size() == 8) && !(isSafeId(s.at(3)) && isSafeId(s.at(4)) && isSafeId(s.at(5)))) {
        r.error = QStringLiteral("bad_auth_uri");
        return r;
    }
    if (s.size() == 8 && fixed("task-upload") && s.at(6) == QLatin1String("chunk")) {
        r.kind = QStringLiteral("upload");
        takeIds();
        if (!parseChunkName(s.at(7), &r.chunkIndex))
            r.error = QStringLiteral("bad_chunk_name");
    } else if (s.size() == 6 && fixed("task-download")) {
        r.kind = QStringLiteral("download");
        takeIds();
    } else if (s.size() == 8 && fixed("node-transfer") && s.at(6) == QLatin1String("chunk")) {
        r.kind = QStringLiteral("xfer");
        takeIds();
        if (!parseChunkName(s.at(7), &r.chunkIndex))
            r.error = QStringLiteral("bad_chunk");
    } else {
        r.error = QStringLiteral("bad_auth_uri");
    }
    return r;
}
