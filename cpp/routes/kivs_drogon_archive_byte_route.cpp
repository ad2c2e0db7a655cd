/*
 * Answers a browser's request for an archived file in stages: the caller is authenticated and gets
 * a database connection, the archive service resolves the record, the Range header becomes an
 * offset and length, and only then is a body stream opened. Each stage can end the request, with
 * the HTML error page or, for a range, a bare 416. A GET streams under a lease and has its record
 * checked twice, before and after the lease is taken.
 */
#include "routes/kivs_drogon_archive_byte_route.h"

#include "archive/kivs_archive.h"
#include "base/kivs_byte_route.h"
#include "content/kivs_leased_file_stream.h"
#include "routes/kivs_drogon_browser_download.h"

namespace {

KivsDrogonResponse rangeNotSatisfiable(qint64 size)
{
    KivsDrogonResponse r;
    r.status = 416;
    r.headers = {{"Content-Range", "bytes */" + QByteArray::number(size)},
                 {"Accept-Ranges", "bytes"},
                 {"Cache-Control", "no-store"}};
    return r;
}

// The lease that keeps the copy from its permanent deletion while it is read, taken before the
// record is checked once more.
std::shared_ptr<KivsResponseStream> leasedArchiveStream(const KivsConfig &config, KivsArchiveService &archive,
                                                        QSqlDatabase db, const KivsArchiveDownload &d,
                                                        const KivsByteRange &range, QString *err, int *status)
{
    KivsLeasedDownload leased;
    leased.kind = KivsLeasedStreamKind::Archive;
    leased.path = d.path;
    leased.offset = range.start;
    leased.length = range.length;
    leased.ownerId = d.archiveId;
    leased.corpId = d.corpId;
    leased.tenantId = d.tenantId;
    leased.contentObjectId = d.contentObjectId;
    leased.artifactId = d.artifactId;
    // open reports only a text, so the status is chosen here: 503, with a general code filled in
    // when open left the text empty.
    const std::shared_ptr<KivsLeasedFileStream> stream = KivsLeasedFileStream::open(config, db, leased, err);
    if (!stream) {
        *status = 503;
        if (err->isEmpty())
            *err = QStringLiteral("archive_record_not_downloadable");
        return nullptr;
    }
    // The first look at the record came before the lease existed, so its state may have changed in
    // between. Checking again while the lease is held closes that gap; moving this above open
    // would reopen it. On refusal the stream is closed with a reason, and err and status come from
    // the service.
    if (!archive.archiveDownloadStillServable(d, err, status)) {
        stream->close(QStringLiteral("archive_no_longer_downloadable"));
        return nullptr;
    }
    return stream;
}

} // namespace

KivsDrogonResponse kivsArchiveDownloadFileResponse(const KivsConfig &config, const KivsDrogonRequest &request)
{
    KivsBrowserDownloadCaller caller;
    KivsDrogonResponse refused;
    if (!kivsDrogonBrowserDownloadCaller(config, request, &caller, &refused))
        return refused;
    const AuthUser &user = caller.user;
    KivsDb *db = caller.db;
    QString err;
    int status = 200;
    const QStringList params =
        kivsBytePathParams(request.path, QStringLiteral("/api/v2/files/archive-records/download/"));
    // value(0) yields an empty id when the path carries none, where an index would assert. The
    // corp comes from the authenticated user, not from the request.
    const QJsonObject body{{QStringLiteral("archiveId"), params.value(0)}, {QStringLiteral("corpId"), user.corpId}};
    KivsArchiveService archive(config, db->db());
    KivsArchiveDownload d;
    if (!archive.archiveRecordDownloadFile(user, body, &d, &err, &status))
        return kivsDrogonDownloadRefusal(err, status, "forbidden");
    KivsByteRange range;
    if (!kivsChooseByteRange(request.getHeader("Range"), d.size, &range))
        return rangeNotSatisfiable(d.size);

    KivsDrogonResponse r;
    if (request.method == "HEAD") {
        // The headers alone: the host never reads this body, and no lease is taken.
        r.bodyStream = kivsPlainFileStream(d.path, nullptr);
        if (!r.bodyStream)
            return kivsDrogonDownloadRefusal(QStringLiteral("archive_file_missing"), 404, "forbidden");
    } else {
        r.bodyStream = leasedArchiveStream(config, archive, db->db(), d, range, &err, &status);
        if (!r.bodyStream)
            return kivsDrogonDownloadRefusal(err, status, "archive_record_not_downloadable");
        qInfo("archive download started archive=%s tenant=%lld start=%lld length=%lld", qPrintable(d.archiveId),
              d.tenantId, range.start, range.length);
    }
    r.status = range.partial ? 206 : 200;
    r.contentType = d.contentType.toUtf8();
    // Set for HEAD too, so it announces the length the matching GET would send.
    r.bodyLength = range.length;
    r.headers = {{"Content-Disposition", kivsAttachmentDisposition(d.fileName)},
                 {"Accept-Ranges", "bytes"},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"X-Accel-Buffering", "no"}};
    // The end position is inclusive, hence the minus one: start 200 and length 100 of a 1000-byte
    // file give "bytes 200-299/1000".
    if (range.partial)
        r.headers.append({"Content-Range", QStringLiteral("bytes %1-%2/%3")
                                               .arg(range.start)
                                               .arg(range.start + range.length - 1)
                                               .arg(d.size)
                                               .toLatin1()});
    return r;
}
