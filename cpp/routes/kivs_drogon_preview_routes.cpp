// The preview area: open a preview of a file, poll its state, fetch its bytes. The JSON routes
// answer the preview manifest; the resource routes are download rows that answer the bytes in
// place, or the JSON error envelope. Every signed-in route needs a bearer session and no
// permission key: the preview service applies each source's own access rule on every call, also
// for the bytes. The three public routes serve a share link's visitors without a session; their
// resource route answers refusals with the share link's HTML page.
#include "routes/kivs_drogon_route_tables.h"

#include "preview/kivs_preview_service.h"
#include "preview/kivs_public_preview.h"

KivsRouteTable kivsPreviewRoutes()
{
    const unsigned getHeadPost = KivsDrogonGet | KivsDrogonHead | KivsDrogonPost;
    return {
        {"/api/v2/file-access/preview/open", KivsDrogonGet | KivsDrogonPost, kivsBind(&KivsPreviewService::open)},
        {"/api/v2/file-access/preview/status", KivsDrogonGet | KivsDrogonPost, kivsBind(&KivsPreviewService::status)},
        {"/api/v2/file-access/preview/resource/{previewId}", getHeadPost,
         kivsBindDownload(&KivsPreviewService::resource)},
        // A share link's visitors: no session; the link's policy and grant decide.
        {"/api/public/v2/file-access/preview/open", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsPublicPreviewService::open), KivsRoutePublic},
        {"/api/public/v2/file-access/preview/status", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsPublicPreviewService::status), KivsRoutePublic},
        {"/api/public/v2/file-access/preview/resource/{previewId}", getHeadPost,
         kivsBindDownload(&KivsPublicPreviewService::resource), KivsRoutePublic | KivsRouteRefusalPage},
    };
}
