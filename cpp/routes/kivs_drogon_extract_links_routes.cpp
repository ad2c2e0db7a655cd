// The extract-links area: opening an extract link of an outbound file-access policy and proving
// its extract code into an extract grant, for signed-in users (bearer session, no permission key)
// and for anyone holding the link (no session; the service counts code attempts per link and
// client address).
#include "filepolicy/kivs_file_policy.h"
#include "routes/kivs_drogon_route_tables.h"

KivsRouteTable kivsExtractLinksRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/extract-links/extract-access/extract-open", getPost, kivsBind(&KivsFilePolicyService::extractOpen)},
        {"/api/v2/extract-links/extract-access/extract-verify-code", getPost,
         kivsBind(&KivsFilePolicyService::extractVerifyCode)},
        {"/api/public/v2/extract-links/extract-access/public-extract-open", getPost,
         kivsBind(&KivsFilePolicyService::extractOpenPublic), KivsRoutePublic},
        {"/api/public/v2/extract-links/extract-access/public-extract-verify-code", getPost,
         kivsBind(&KivsFilePolicyService::extractVerifyCodePublic), KivsRoutePublic},
    };
}
