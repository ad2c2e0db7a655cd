// The preview area: open a preview of a file, poll its state, fetch its bytes. The JSON routes
// answer the preview manifest; the resource route answers the file in place (a raw row) or the
// JSON error envelope. Every signed-in route needs a bearer session and no permission key: the
// preview service applies each source's own access rule on every call, also for the bytes.
#include "routes/kivs_drogon_route_tables.h"

#include "db/kivs_db.h"
#include "preview/kivs_preview_service.h"
#include "routes/kivs_drogon_browser_download.h"
#include "routes/kivs_drogon_preview_routes.h"

namespace {

// "/api/v2/file-access/preview/resource/{previewId}": the bytes of a ready preview.
KivsDrogonResponse previewResourceResponse(const KivsConfig &config, const KivsDrogonRequest &request)
{
    AuthUser user;
    KivsDb *db = nullptr;
    QString err;
    int status = 200;
    if (!kivsDrogonAuthorizeBrowserDownloadAndOpenDb(config, request, &user, &db, &err, &status))
        return kivsDrogonJsonErr(err.isEmpty() ? QStringLiteral("unauthorized") : err, status);
    const QStringList params = kivsBytePathParams(request.path, QLatin1String("/api/v2/file-access/preview/resource/"));
    const QString previewId = params.isEmpty() ? QString() : params.first();
    KivsPreviewResource resource = KivsPreviewService(config, db->db()).resource(user, previewId);
    if (!resource.ok)
        return kivsDrogonJsonErr(resource.error.isEmpty() ? QStringLiteral("preview_resource_failed") : resource.error,
                                 resource.status);
    return kivsDrogonPreviewResourceResponse(std::move(resource));
}

} // namespace

KivsDrogonResponse kivsDrogonPreviewResourceResponse(KivsPreviewResource resource)
{
    KivsDrogonResponse r;
    r.status = 200;
    r.contentType = resource.contentType.isEmpty() ? QByteArray("application/octet-stream")
                                                   : resource.contentType.toUtf8();
    r.body = std::move(resource.body);
    r.headers = {{"Content-Disposition", "inline; filename*=UTF-8''" + resource.fileName.toUtf8().toPercentEncoding()},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"}};
    // A type that can carry script runs in a sandbox: no script, no same-origin access.
    if (kivsPreviewServedTypeNeedsSandbox(resource.contentType))
        r.headers.append(qMakePair(QByteArray("Content-Security-Policy"), QByteArray("sandbox")));
    return r;
}

KivsRouteTable kivsPreviewRoutes()
{
    return {
        {"/api/v2/file-access/preview/open", KivsDrogonGet | KivsDrogonPost, kivsBind(&KivsPreviewService::open)},
        {"/api/v2/file-access/preview/status", KivsDrogonGet | KivsDrogonPost, kivsBind(&KivsPreviewService::status)},
        {"/api/v2/file-access/preview/resource/{previewId}", KivsDrogonGet | KivsDrogonHead | KivsDrogonPost,
         kivsRaw(&previewResourceResponse)},
    };
}
