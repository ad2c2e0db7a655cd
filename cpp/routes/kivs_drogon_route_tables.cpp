/*
 * Gathers the tables of the separate areas into one vector by calling each area's function in
 * turn.
 */
#include "routes/kivs_drogon_route_tables.h"

std::vector<KivsRouteTable> kivsRouteTables()
{
    // A new area needs its call in this list besides its declaration; without it, its rows are
    // missing from the result. Every call builds the tables anew.
    return {
        kivsHealthStaticErrorRoutes(),
        kivsIdentitySessionRoutes(),
        kivsOrganizationAccessRoutes(),
        kivsPolicyRuleRoutes(),
        kivsAuditReportingRoutes(),
        kivsAdminCryptoRoutes(),
        kivsAdminSecurityRoutes(),
        kivsTransfersRoutes(),
        kivsUploadXferGateRoutes(),
        kivsFilesRoutes(),
        kivsFileAccessRoutes(),
        kivsPreviewRoutes(),
        kivsApprovalsRoutes(),
        kivsStorageRoutes(),
        kivsNodesRoutingRoutes(),
        kivsAdminModulesRoutes(),
        kivsContactsGroupsRoutes(),
        kivsFileAccessPolicyRoutes(),
        kivsExtractLinksRoutes(),
        kivsAdminSystemRoutes(),
        kivsSupervisionRoutes(),
        kivsNotificationsRoutes(),
    };
}
