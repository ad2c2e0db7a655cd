// The nodes-routing area's node-internal routes: a peer node posts transfer requests and
// acknowledgements here. They do not pass the bearer-session gate: the front proxy's node-facing
// server forwards them to the node listener, and node authentication names the peer from the
// proxy's client-certificate headers (KivsRouteNodeAuth); that peer is what the service receives.
// Each answered request leaves one audit record; a refused caller or an unreadable body leaves
// none.
//
// The administrators' cross-node transfer search and the (refused) hiding of a cross-node task
// need a bearer session; the service admits tenant administrators for the search.
#include "admin/kivs_admin_service.h"
#include "routes/kivs_drogon_route_tables.h"

#include "xfer/kivs_xfer.h"

KivsRouteTable kivsNodesRoutingRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    const unsigned nodeBody = KivsRouteNodeAuth | KivsRouteBodyRequired;
    return {
        {"/api/v2/nodes-routing/node-transfer-requests/acknowledge", getPost,
         kivsBind(&KivsXferService::xferAckRecorded), nodeBody},
        {"/api/v2/nodes-routing/node-transfer-requests/mutate", getPost, kivsBind(&KivsXferService::xferReqRecorded),
         nodeBody},
        {"/api/v2/nodes-routing/node-transfer-requests/delete", getPost, kivsBind(&KivsAdminService::xferDel),
         KivsRouteBodyRequired},
        {"/api/v2/nodes-routing/node-transfer-requests/search", getPost, kivsBind(&KivsAdminService::xferSrh),
         KivsRouteBodyRequired},
    };
}
