#include "routes/kivs_drogon_library_byte_routes.h"

#include "base/kivs_byte_route.h"
#include "content/kivs_leased_file_stream.h"
#include "db/kivs_db_thread.h"
#include "filepolicy/kivs_file_policy.h"
#include "library/kivs_file_store.h"
#include "routes/kivs_drogon_browser_download.h"
#include "task/kivs_task_plain_copies.h"

#include <QFileInfo>

#include <functional>

namespace {

// The body a byte route hands the file store: the path's ids under their member names and the
// query's "grantId" when it is not empty.
QJsonObject bodyFromPath(const KivsDrogonRequest &request, const char *prefix, std::initializer_list<const char *> names,
                         bool withGrant)
{
    const QStringList params = kivsBytePathParams(request.path, QLatin1String(prefix));
    QJsonObject body;
    qsizetype i = 0;
    for (const char *name : names)
        body.insert(QLatin1String(name), i < params.size() ? params.at(i++) : QString());
    if (withGrant) {
        const QString grantId = kivsDrogonQueryItem(request, QStringLiteral("grantId"));
        if (!grantId.isEmpty())
            body.insert(QStringLiteral("grantId"), grantId);
    }
    return body;
}

// What a download spends once its stream holds its lease (share links: the rate limit, a grant
// use or the file's count); null for downloads that are not counted.
using CountDownload = std::function<bool(QString *err, int *status)>;

// A decided library download as a streamed response that a revocation of the file, the share
// link or the group resource cuts. The lease comes first and the generations are checked again
// after it; only then is the download counted, so a refused set-up spends nothing. A refused
// count lets the lease go again and answers its page.
KivsDrogonResponse revocableLibraryDownloadResponse(const KivsConfig &config, QSqlDatabase db,
                                                    const KivsFileLibraryDownload &d, const CountDownload &count)
{
    KivsLeasedDownload leased;
    leased.kind = KivsLeasedStreamKind::Library;
    leased.path = d.path;
    leased.length = QFileInfo(d.path).size();
    leased.ownerId = d.fileId;
    leased.corpId = d.corpId;
    leased.tenantId = d.tenantId;
    leased.contentObjectId = d.contentObjectId;
    if (d.checkAccessGeneration) {
        leased.fileKey = d.fileId;
        leased.accessGeneration = d.accessGeneration;
    }
    leased.entryKey = d.entryKey;
    leased.entryGeneration = d.entryGeneration;
    QString err;
    const std::shared_ptr<KivsLeasedFileStream> stream = KivsLeasedFileStream::open(config, db, leased, &err);
    if (!stream)
        return kivsDrogonDownloadRefusal(err, err == QLatin1String("file_not_found") ? 404 : 500, "file_content_unavailable");
    int status = 200;
    if (count && !count(&err, &status)) {
        stream->close(QStringLiteral("download_count_refused"));
        return kivsDrogonDownloadRefusal(err, status, "forbidden");
    }
    stream->registerForRevocation();
    KivsDrogonResponse r;
    r.status = 200;
    r.contentType = kivsDownloadContentType(d.mimeType);
    // Unbuffered through the front proxy: what the proxy would hold ahead of the client could not
    // be taken back when the access is revoked.
    r.headers = {{"Content-Disposition", kivsAttachmentDisposition(d.fileName)},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Accept-Ranges", "none"},
                 {"X-Accel-Buffering", "no"}};
    r.bodyStream = stream;
    r.bodyLength = leased.length;
    qInfo("byte download started file=%s entry=%s tenant=%lld lease=%s", qPrintable(d.fileId),
          qPrintable(d.entryKey), d.tenantId, qPrintable(stream->leaseId()));
    return r;
}

KivsDrogonResponse libraryFileResponse(const KivsConfig &config, QSqlDatabase db, const KivsFileStoreService &store,
                                       const KivsFileLibraryDownload &d)
{
    return revocableLibraryDownloadResponse(config, db, d, [&store, &d](QString *err, int *status) {
        return store.fileExtractCountDownload(d, err, status);
    });
}

} // namespace

namespace {

// A signed-in library byte route: the browser's session, the ids from the path, the caller's corp,
// then the file store's decision for that route.
using SignedInLibraryDecision = bool (KivsFileStoreService::*)(const AuthUser &, const QJsonObject &,
                                                               KivsFileLibraryDownload *, QString *, int *) const;

KivsDrogonResponse signedInLibraryFileResponse(const KivsConfig &config, const KivsDrogonRequest &request,
                                               const char *prefix, std::initializer_list<const char *> names, bool exact,
                                               SignedInLibraryDecision decide)
{
    KivsBrowserDownloadCaller caller;
    KivsDrogonResponse refused;
    if (!kivsDrogonBrowserDownloadCaller(config, request, &caller, &refused))
        return refused;
    QJsonObject body = bodyFromPath(request, prefix, names, exact);
    body.insert(QStringLiteral("corpId"), caller.user.corpId);
    const KivsFileStoreService store(config, caller.db->db());
    KivsFileLibraryDownload d;
    QString err;
    int status = 200;
    if (!(store.*decide)(caller.user, body, &d, &err, &status))
        return kivsDrogonDownloadRefusal(err, status, "forbidden");
    return libraryFileResponse(config, caller.db->db(), store, d);
}

} // namespace

KivsDrogonResponse kivsLibraryExtractFileResponse(const KivsConfig &config, const KivsDrogonRequest &request)
{
    return signedInLibraryFileResponse(config, request, "/extract/library/", {"policyId", "fileId"}, true,
                                       &KivsFileStoreService::fileExtractDownloadFile);
}

KivsDrogonResponse kivsPublicLibraryExtractFileResponse(const KivsConfig &config, const KivsDrogonRequest &request)
{
    QString err;
    KivsDb *db = kivsThreadDb(config, &err);
    if (!db)
        return kivsDrogonDownloadErrorResponse(err, 500);
    QJsonObject body = bodyFromPath(request, "/public/extract/library/", {"policyId", "fileId"}, true);
    body.insert(QStringLiteral("_publicClientIp"), kivsDrogonRequestMeta(request).sourceIp);
    int status = 200;
    const KivsFileStoreService store(config, db->db());
    KivsFileLibraryDownload d;
    if (!store.fileExtractDownloadFilePublic(body, &d, &err, &status))
        return kivsDrogonDownloadRefusal(err, status, "forbidden");
    return libraryFileResponse(config, db->db(), store, d);
}

KivsDrogonResponse kivsGroupResourceFileResponse(const KivsConfig &config, const KivsDrogonRequest &request)
{
    return signedInLibraryFileResponse(config, request, "/group-resource/download/",
                                       {"groupId", "resourceId", "fileId"}, false,
                                       &KivsFileStoreService::groupResourceDownloadFile);
}

KivsDrogonResponse kivsPublicTaskExtractFileResponse(const KivsConfig &config, const KivsDrogonRequest &request)
{
    QString err;
    KivsDb *db = kivsThreadDb(config, &err);
    if (!db)
        return kivsDrogonDownloadErrorResponse(err, 500);
    QJsonObject body = bodyFromPath(request, "/public/extract/task/", {"policyId", "fileId"}, true);
    body.insert(QStringLiteral("_publicClientIp"), kivsDrogonRequestMeta(request).sourceIp);
    int status = 200;
    const KivsTaskPlainCopiesForPolicies plainCopies;
    const KivsFilePolicyService policies(config, db->db(), &plainCopies);
    KivsPublicTaskExtractDownload t;
    if (!policies.taskExtractDownloadFilePublic(body, &t, &err, &status))
        return kivsDrogonDownloadRefusal(err, status, "forbidden");
    KivsFileLibraryDownload d;
    d.policyId = t.policyId;
    d.fileId = t.fileId;
    d.fileName = t.fileName;
    d.mimeType = t.mimeType;
    d.path = t.path;
    d.downloadUrl = t.downloadUrl;
    d.corpId = t.corpId;
    d.entryKey = t.entryKey;
    d.tenantId = t.tenantId;
    d.contentObjectId = t.contentObjectId;
    d.entryGeneration = t.entryGeneration;
    d.checkAccessGeneration = false;
    d.size = t.size;
    // The same decision once more, now counting, once the stream holds its lease.
    body.insert(QStringLiteral("consume"), true);
    return revocableLibraryDownloadResponse(config, db->db(), d, [&policies, &body](QString *countErr, int *countStatus) {
        return policies.taskExtractDownloadFilePublic(body, nullptr, countErr, countStatus);
    });
}
