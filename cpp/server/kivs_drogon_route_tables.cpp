/*
 * Runs the route tables one after another with the same configuration. The empty functions hold a
 * subsystem's place in that sequence, so filling one in needs no change to the caller; the single
 * forwarding function brings in the policy-rule routes.
 */
#include "server/kivs_drogon_route_tables.h"

#include "server/kivs_drogon_health_static_error_routes.h"
#include "server/kivs_drogon_policy_rule_routes.h"

// Tables of subsystems that have no routes yet; each subsystem fills its own.
void registerKivsDrogonDashboardRoutes(const KivsConfig &) {}
void registerKivsDrogonTenantNodeAdminRoutes(const KivsConfig &) {}
void registerKivsDrogonContactsGroupsApprovalRoutes(const KivsConfig &) {}
// The policy-rule routes are registered with the task transfer-control routes.
void registerKivsDrogonBatch8TaskTransferControlRoutes(const KivsConfig &config)
{
    registerKivsDrogonPolicyRuleRoutes(config);
}
// Policy-rule routes do not belong here as well: the registrar would ignore them as repeats of the
// same owner.
void registerKivsDrogonBatch9FileMetadataPolicyRoutes(const KivsConfig &) {}
void registerKivsDrogonBatch10DownloadExtractGateRoutes(const KivsConfig &) {}
void registerKivsDrogonBatch11UploadXferGateRoutes(const KivsConfig &) {}
void registerKivsDrogonBatch12PreviewRoutes(const KivsConfig &) {}
void registerKivsDrogonModuleCapabilityRoutes(const KivsConfig &) {}
void registerKivsDrogonRemoteDraftRoutes(const KivsConfig &) {}

// Order matters when two tables name the same path, since the registrar keeps the first handler.
// If a table after batch 8 also registered "/api/v2/policies/policy-rules/search", requests would
// still reach policySrh.
void registerKivsDrogonRouteTables(const KivsConfig &config)
{
    registerKivsDrogonHealthStaticErrorRoutes(config);
    registerKivsDrogonAuthSessionRoutes(config);
    registerKivsDrogonDashboardRoutes(config);
    registerKivsDrogonAccountSecurityRoutes(config);
    registerKivsDrogonIdentityAccessRoutes(config);
    registerKivsDrogonTenantNodeAdminRoutes(config);
    registerKivsDrogonContactsGroupsApprovalRoutes(config);
    registerKivsDrogonBatch8TaskTransferControlRoutes(config);
    registerKivsDrogonBatch9FileMetadataPolicyRoutes(config);
    registerKivsDrogonBatch10DownloadExtractGateRoutes(config);
    registerKivsDrogonBatch11UploadXferGateRoutes(config);
    registerKivsDrogonBatch12PreviewRoutes(config);
    registerKivsDrogonBatch13SupervisionAuditRoutes(config);
    registerKivsDrogonModuleCapabilityRoutes(config);
    registerKivsDrogonRemoteDraftRoutes(config);
}
