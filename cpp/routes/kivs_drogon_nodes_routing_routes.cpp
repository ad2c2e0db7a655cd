// The nodes-routing area. Peer nodes, their tenant bindings, the destination list and the
// target-node directory search are administration routes behind the request gate (the node
// routes need "node:manage"; the services check the caller further). The node-internal routes
// (a peer node's transfer requests, acknowledgements and directory searches) do not pass the
// bearer-session gate: the front proxy's node-facing server forwards them to the node listener,
// and node authentication names the peer from the proxy's client-certificate headers
// (KivsRouteNodeAuth); that peer is what the service receives. A transfer request or
// acknowledgement that was answered leaves one audit record; a refused caller or an unreadable
// body leaves none.
//
// The administrators' cross-node transfer search and the (refused) hiding of a cross-node task
// need a bearer session; the service admits tenant administrators for the search.
#include "routes/kivs_drogon_route_tables.h"

#include "admin/kivs_admin_node_directory.h"
#include "admin/kivs_admin_nodes.h"
#include "admin/kivs_admin_searches.h"
#include "admin/kivs_admin_task_hide.h"
#include "admin/kivs_admin_tenants.h"
#include "org/kivs_org_service.h"
#include "xfer/kivs_xfer.h"

KivsRouteTable kivsNodesRoutingRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    const unsigned nodeBody = KivsRouteNodeAuth | KivsRouteBodyRequired;
    return {
        {"/api/v2/nodes-routing/nodes/search-destination-node-srh", getPost,
         kivsBind(&KivsAdminTenantService::destinationNodeSrh)},
        {"/api/v2/nodes-routing/target-node-directory/search", getPost,
         kivsBind(&KivsAdminNodeDirectoryService::targetNodeDirectoryUserSrh)},
        {"/api/v2/nodes-routing/nodes/create", getPost, kivsBind(&KivsAdminNodeService::nodeAdd), KivsRouteBodyRequired},
        {"/api/v2/nodes-routing/nodes/delete", getPost, kivsBind(&KivsAdminNodeService::nodeDel), KivsRouteBodyRequired},
        {"/api/v2/nodes-routing/nodes/retire-previous-certificate", getPost,
         kivsBind(&KivsAdminNodeService::nodeRetirePreviousCertificate), KivsRouteBodyRequired},
        {"/api/v2/nodes-routing/nodes/update", getPost, kivsBind(&KivsAdminNodeService::nodeMod), KivsRouteBodyRequired},
        {"/api/v2/nodes-routing/nodes/search-node-srh", getPost, kivsBind(&KivsAdminNodeService::nodeSrh),
         KivsRouteBodyRequired},
        {"/api/v2/nodes-routing/tenant-node-bindings/update", getPost, kivsBind(&KivsAdminTenantService::tenantNodeMod)},
        {"/api/v2/nodes-routing/tenant-node-bindings/search", getPost, kivsBind(&KivsAdminTenantService::tenantNodeSrh)},
        {"/api/v2/nodes-routing/node-directory/search", getPost, kivsBind(&KivsOrgService::remoteDirectoryUserSrh),
         KivsRouteNodeAuth},
        {"/api/v2/nodes-routing/node-transfer-requests/acknowledge", getPost,
         kivsBind(&KivsXferService::xferAckRecorded), nodeBody},
        {"/api/v2/nodes-routing/node-transfer-requests/mutate", getPost, kivsBind(&KivsXferService::xferReqRecorded),
         nodeBody},
        {"/api/v2/nodes-routing/node-transfer-requests/delete", getPost, kivsBind(&KivsAdminTaskHideService::xferDel),
         KivsRouteBodyRequired},
        {"/api/v2/nodes-routing/node-transfer-requests/search", getPost, kivsBind(&KivsAdminTaskSearchService::xferSrh),
         KivsRouteBodyRequired},
    };
}
