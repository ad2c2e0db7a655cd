// The preview area: open a preview of a file, poll its state, fetch its bytes. The JSON routes
// answer the preview manifest; the resource route answers the file in place (a raw row) or the
// JSON error envelope. Every signed-in route needs a bearer session and no permission key: the
// preview service applies each source's own access rule on every call, also for the bytes. The
// three public routes serve a share link's visitors without a session; their resource route
// answers refusals with the share link's HTML page.
#include "routes/kivs_drogon_route_tables.h"

#include "base/kivs_byte_route.h"
#include "base/kivs_download_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_thread.h"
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

// "/api/public/v2/file-access/preview/resource/{previewId}": the bytes of a share link's ready
// preview; a visitor's browser reads every refusal as the share link's HTML page, never as JSON.
KivsDrogonResponse publicPreviewResourceResponse(const KivsConfig &config, const KivsDrogonRequest &request)
{
    QString err;
    KivsDb *db = kivsThreadDb(config, &err);
    if (!db)
        return kivsDrogonJsonErr(err, 500);
    const QStringList params =
        kivsBytePathParams(request.path, QLatin1String("/api/public/v2/file-access/preview/resource/"));
    KivsPreviewResource resource = KivsPreviewService(config, db->db())
                                       .publicResource(params.isEmpty() ? QString() : params.first(),
                                                       kivsDrogonRequestMeta(request).sourceIp);
    if (resource.ok)
        return kivsDrogonPreviewResourceResponse(std::move(resource));
    KivsDrogonResponse page;
    page.status = resource.status;
    page.contentType = "text/html; charset=utf-8";
    page.body = kivsPublicPreviewErrorHtml(resource.error.isEmpty() ? QStringLiteral("preview_resource_failed")
                                                                    : resource.error);
    page.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    return page;
}

} // namespace

KivsDrogonResponse kivsDrogonPreviewResourceResponse(KivsPreviewResource resource)
{
    KivsDrogonResponse r;
    r.status = 200;
    r.contentType = resource.contentType.isEmpty() ? QByteArray("application/octet-stream")
                                                   : resource.contentType.toUtf8();
    r.body = std::move(resource.body);
    r.headers = {{"Content-Disposition", kivsContentDisposition("inline", resource.fileName)},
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
        // A share link's visitors: no session; the link's policy and grant decide.
        {"/api/public/v2/file-access/preview/open", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsPreviewService::publicOpen), KivsRoutePublic},
        {"/api/public/v2/file-access/preview/status", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsPreviewService::publicStatus), KivsRoutePublic},
        {"/api/public/v2/file-access/preview/resource/{previewId}", KivsDrogonGet | KivsDrogonHead | KivsDrogonPost,
         kivsRaw(&publicPreviewResourceResponse)},
    };
}
