// Every route table of the server, one per URL area. The area of a URL is the segment after
// "/api/v2/" or "/api/public/v2/" ("identity-session", "organization-access", "audit-reporting");
// the two broad segments "policies" and "admin" are split by the segment after them
// ("policies/policy-rules" is the policy-rule area, "admin/crypto" the admin-crypto area). Each
// area's rows live in kivs_drogon_<area>_routes.cpp; a URL's row is found by searching for the URL.
#pragma once
#include "routes/kivs_route_row.h"

// The root path, the liveness probes and the front proxy's error bridge.
KivsRouteTable kivsHealthStaticErrorRoutes();
// "/api/(public/)v2/identity-session/...": sign-in, sign-out, challenges, password flows.
KivsRouteTable kivsIdentitySessionRoutes();
// "/api/v2/organization-access/...": permissions, roles, users, IP whitelists, account security,
// tenants.
KivsRouteTable kivsOrganizationAccessRoutes();
// "/api/v2/policies/policy-rules/...": access and rate-limit rule administration.
KivsRouteTable kivsPolicyRuleRoutes();
// "/api/v2/audit-reporting/...": audit searches, alert policies and alert events, retention,
// exports, the tenant dashboard.
KivsRouteTable kivsAuditReportingRoutes();
// "/api/v2/admin/crypto/...": crypto provider diagnostics.
KivsRouteTable kivsAdminCryptoRoutes();
// "/api/v2/admin/security/...": this node's mTLS identity rotation and the web TLS identity.
KivsRouteTable kivsAdminSecurityRoutes();
// "/api/v2/admin/modules/...": module states, provider health checks and module events.
KivsRouteTable kivsAdminModulesRoutes();
// "/api/v2/transfers/...": outbound transfer tasks.
KivsRouteTable kivsTransfersRoutes();
// "/internal/nginx/v1/auth/file-channel", "/internal/nginx/v1/auth/node-transfer" and
// "/internal/nginx/v1/events/task-download-complete": the front proxy's file-channel and peer pull
// authorisation and its download completion events.
KivsRouteTable kivsUploadXferGateRoutes();
// "/api/v2/files/...": overseas filing records, the archive, group resources.
KivsRouteTable kivsFilesRoutes();
// "/api/v2/file-access/task-download/...": task-file download state, authorisation and operations;
// "/api/public/v2/file-access/task-extract/download": public task extract downloads.
KivsRouteTable kivsFileAccessRoutes();
// "/api/(public/)v2/file-access/preview/...": in-browser previews (open, status, resource).
KivsRouteTable kivsPreviewRoutes();
// "/api/v2/policies/file-access-policies/...": outbound file-access policies of task files.
KivsRouteTable kivsFileAccessPolicyRoutes();
// "/api/(public/)v2/extract-links/...": extract link open and extract code verification.
KivsRouteTable kivsExtractLinksRoutes();
// "/api/v2/approvals/...": approval workflow policies and approval requests.
KivsRouteTable kivsApprovalsRoutes();
// "/api/v2/storage/...": the storage preflight of approval attachments.
KivsRouteTable kivsStorageRoutes();
// "/api/v2/nodes-routing/...": peer nodes and their tenant bindings, destination nodes, the
// target-node directory search; peer nodes' transfer requests, acknowledgements and directory
// searches (node-internal).
KivsRouteTable kivsNodesRoutingRoutes();
// "/api/v2/contacts-groups/...": the organisation directory (contacts, departments, import, export)
// and project groups (application, members, close, views, search, transfers).
KivsRouteTable kivsContactsGroupsRoutes();
// "/api/v2/admin/system/...": the system diagnostics.
KivsRouteTable kivsAdminSystemRoutes();
// "/api/v2/supervision/...": supervised child nodes, their log pull, sync and search.
KivsRouteTable kivsSupervisionRoutes();
// "/api/v2/notifications/...": the signed-in user's menu badge counts.
KivsRouteTable kivsNotificationsRoutes();

// All tables in the order the server registers them, the health, static and error routes first.
std::vector<KivsRouteTable> kivsRouteTables();
