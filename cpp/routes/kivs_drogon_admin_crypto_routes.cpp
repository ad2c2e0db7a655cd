// The admin-crypto area: the per-file key provider records, read through the audit service.
#include "audit/kivs_audit.h"
#include "routes/kivs_drogon_route_tables.h"

KivsRouteTable kivsAdminCryptoRoutes()
{
    return {
        {"/api/v2/admin/crypto/provider-diagnostics/search", KivsDrogonPost,
         kivsBind(&KivsAuditService::cryptoProviderDiagnostics)},
    };
}
