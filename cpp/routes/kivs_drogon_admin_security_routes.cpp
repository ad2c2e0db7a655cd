// The admin-security area: this node's mTLS identity and its rotation, and the web listener's TLS
// identity. Every route needs "node:manage"; the service admits system administrators only.
#include "admin/kivs_admin_service.h"
#include "routes/kivs_drogon_route_tables.h"

KivsRouteTable kivsAdminSecurityRoutes()
{
    return {
        {"/api/v2/admin/security/node-mtls/read", KivsDrogonGet, kivsBind(&KivsAdminService::nodeMtlsRead)},
        {"/api/v2/admin/security/node-mtls/rotation/prepare", KivsDrogonPost,
         kivsBind(&KivsAdminService::nodeMtlsIdentityPrepare), KivsRouteBodyRequired},
        {"/api/v2/admin/security/node-mtls/rotation/cancel", KivsDrogonPost,
         kivsBind(&KivsAdminService::nodeMtlsIdentityCancel), KivsRouteBodyRequired},
        {"/api/v2/admin/security/node-mtls/rotation/activate", KivsDrogonPost,
         kivsBind(&KivsAdminService::nodeMtlsIdentityActivate), KivsRouteBodyRequired},
        {"/api/v2/admin/security/node-mtls/rotation/rollback", KivsDrogonPost,
         kivsBind(&KivsAdminService::nodeMtlsIdentityRollback), KivsRouteBodyRequired},
        {"/api/v2/admin/security/node-mtls/rotation/finalize", KivsDrogonPost,
         kivsBind(&KivsAdminService::nodeMtlsIdentityFinalize), KivsRouteBodyRequired},
        {"/api/v2/admin/security/web-tls/read", KivsDrogonGet, kivsBind(&KivsAdminService::webTlsRead)},
        {"/api/v2/admin/security/web-tls/import", KivsDrogonPost, kivsBind(&KivsAdminService::webTlsImport),
         KivsRouteBodyRequired},
        {"/api/v2/admin/security/web-tls/enable", KivsDrogonPost, kivsBind(&KivsAdminService::webTlsEnable),
         KivsRouteBodyRequired},
    };
}
