// The admin-modules area: a tenant's optional modules, their provider self-tests and their event
// trail. Every route needs "module:manage" and admits no platform actor; GET with query
// parameters works as POST with the same members.
#include "modules/kivs_module_capability.h"
#include "routes/kivs_drogon_route_tables.h"

KivsRouteTable kivsAdminModulesRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/admin/modules/capabilities", getPost, kivsBind(&KivsModuleCapabilityService::capabilities)},
        {"/api/v2/admin/modules/health-check", getPost, kivsBind(&KivsModuleCapabilityService::healthCheck)},
        {"/api/v2/admin/modules/events/search", getPost, kivsBind(&KivsModuleCapabilityService::eventsSearch)},
    };
}
