// The admin-system area: the node's or the caller's tenant's health view ("system:diagnostics").
#include "routes/kivs_drogon_route_tables.h"

#include "supervision/kivs_system_diagnostics.h"

KivsRouteTable kivsAdminSystemRoutes()
{
    return {
        {"/api/v2/admin/system/diagnostics/read", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsSystemDiagnosticsService::read)},
    };
}
