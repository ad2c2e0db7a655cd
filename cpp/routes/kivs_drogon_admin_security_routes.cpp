// The admin-security area: this node's mTLS identity and its rotation, and the web listener's TLS
// identity. Every route needs "node:manage"; the service admits system administrators only.
#include "admin/kivs_admin_tls.h"
#include "routes/kivs_drogon_route_tables.h"

// Ties each TLS administration path to its accepted HTTP method and to a handler of
// KivsAdminTlsService. The two reads take GET; every entry that changes an identity takes POST and
// carries KivsRouteBodyRequired, and a new changing route needs both to match. The entries for the
// node's mTLS rotation are separate requests, and the table neither keeps state between them nor
// enforces their order. The web listener's identity has its own import and enable entries.
KivsRouteTable kivsAdminSecurityRoutes()
{
    return {
        {"/api/v2/admin/security/node-mtls/read", KivsDrogonGet, kivsBind(&KivsAdminTlsService::nodeMtlsRead)},
        {"/api/v2/admin/security/node-mtls/rotation/prepare", KivsDrogonPost,
         kivsBind(&KivsAdminTlsService::nodeMtlsIdentityPrepare), KivsRouteBodyRequired},
        {"/api/v2/admin/security/node-mtls/rotation/cancel", KivsDrogonPost,
         kivsBind(&KivsAdminTlsService::nodeMtlsIdentityCancel), KivsRouteBodyRequired},
        {"/api/v2/admin/security/node-mtls/rotation/activate", KivsDrogonPost,
         kivsBind(&KivsAdminTlsService::nodeMtlsIdentityActivate), KivsRouteBodyRequired},
        {"/api/v2/admin/security/node-mtls/rotation/rollback", KivsDrogonPost,
         kivsBind(&KivsAdminTlsService::nodeMtlsIdentityRollback), KivsRouteBodyRequired},
        {"/api/v2/admin/security/node-mtls/rotation/finalize", KivsDrogonPost,
         kivsBind(&KivsAdminTlsService::nodeMtlsIdentityFinalize), KivsRouteBodyRequired},
        {"/api/v2/admin/security/web-tls/read", KivsDrogonGet, kivsBind(&KivsAdminTlsService::webTlsRead)},
        {"/api/v2/admin/security/web-tls/import", KivsDrogonPost, kivsBind(&KivsAdminTlsService::webTlsImport),
         KivsRouteBodyRequired},
        {"/api/v2/admin/security/web-tls/enable", KivsDrogonPost, kivsBind(&KivsAdminTlsService::webTlsEnable),
         KivsRouteBodyRequired},
    };
}
