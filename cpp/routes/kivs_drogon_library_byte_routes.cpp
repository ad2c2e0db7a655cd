#include "routes/kivs_drogon_library_byte_routes.h"

#include "base/kivs_byte_route.h"
#include "db/kivs_db_thread.h"
#include "filepolicy/kivs_file_policy.h"
#include "library/kivs_file_store.h"
#include "routes/kivs_drogon_browser_download.h"
#include "task/kivs_task_plain_copies.h"

#include <QFileInfo>
#include <QUrl>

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

KivsDrogonResponse refusal(const QString &err, int status, const char *fallback)
{
    return kivsDrogonDownloadErrorResponse(err.isEmpty() ? QLatin1String(fallback) : err, status);
}

// Whether the decided download can be sent at all: a record naming existing bytes.
bool sendable(const KivsFileLibraryDownload &d)
{
    return d.tenantId > 0 && d.contentObjectId > 0 && !d.fileId.isEmpty() && !d.path.isEmpty()
           && QFileInfo::exists(d.path);
}

// The file as an attachment; the range of a request is not honoured.
KivsDrogonResponse attachment(const KivsFileLibraryDownload &d)
{
    KivsDrogonResponse r;
    r.status = 200;
    r.contentType = d.mimeType.isEmpty() ? QByteArray("application/octet-stream") : d.mimeType.toUtf8();
    r.bodyFile = d.path;
    r.headers = {{"Content-Disposition", "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(d.fileName)},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Accept-Ranges", "none"}};
    qInfo("byte download started file=%s entry=%s tenant=%lld", qPrintable(d.fileId), qPrintable(d.entryKey),
          d.tenantId);
    return r;
}

// A decided library download: counted only once it can be sent, so a refused set-up spends
// nothing.
KivsDrogonResponse libraryFileResponse(const KivsFileStoreService &store, const KivsFileLibraryDownload &d)
{
    if (!sendable(d))
        return kivsDrogonDownloadErrorResponse(QStringLiteral("file_content_unavailable"), 500);
    QString err;
    int status = 200;
    if (!store.fileExtractCountDownload(d, &err, &status))
        return refusal(err, status, "forbidden");
    return attachment(d);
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
    AuthUser user;
    KivsDb *db = nullptr;
    QString err;
    int status = 200;
    if (!kivsDrogonAuthorizeBrowserDownloadAndOpenDb(config, request, &user, &db, &err, &status))
        return refusal(err, status, "unauthorized");
    QJsonObject body = bodyFromPath(request, prefix, names, exact);
    body.insert(QStringLiteral("corpId"), user.corpId);
    const KivsFileStoreService store(config, db->db());
    KivsFileLibraryDownload d;
    if (!(store.*decide)(user, body, &d, &err, &status))
        return refusal(err, status, "forbidden");
    return libraryFileResponse(store, d);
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
        return refusal(err, status, "forbidden");
    return libraryFileResponse(store, d);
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
        return refusal(err, status, "forbidden");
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
    if (!sendable(d))
        return kivsDrogonDownloadErrorResponse(QStringLiteral("file_content_unavailable"), 500);
    // The same decision once more, now counting: the download is spent only when it can be sent.
    body.insert(QStringLiteral("consume"), true);
    if (!policies.taskExtractDownloadFilePublic(body, nullptr, &err, &status))
        return refusal(err, status, "forbidden");
    return attachment(d);
}
