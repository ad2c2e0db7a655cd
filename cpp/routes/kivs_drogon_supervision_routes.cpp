// The supervision area: a regulator's parks and a park's enterprises with their peer rows, the
// users' log search and manual sync (the service checks "supervision:read" itself, as the sync
// route needs only a session), and the log pull that a parent node sends: node-internal, so node
// authentication names the calling peer instead of a bearer session, and no user-operation record
// is written for it.
#include "routes/kivs_drogon_route_tables.h"

#include "supervision/kivs_supervision.h"

KivsRouteTable kivsSupervisionRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/supervision/supervision-nodes/create", getPost, kivsBind(&KivsSupervisionService::nodeAdd)},
        {"/api/v2/supervision/supervision-nodes/delete", getPost, kivsBind(&KivsSupervisionService::nodeDel)},
        {"/api/v2/supervision/supervision-nodes/update", getPost, kivsBind(&KivsSupervisionService::nodeMod)},
        {"/api/v2/supervision/supervision-nodes/search", getPost, kivsBind(&KivsSupervisionService::nodeSrh)},
        {"/api/v2/supervision/supervision-logs/search", getPost, kivsBind(&KivsSupervisionService::logSrh)},
        {"/api/v2/supervision/supervision-logs/supervision-log-sync", getPost,
         kivsBind(&KivsSupervisionService::logSync)},
        {"/api/v2/supervision/supervision-logs/supervision-log-pull", getPost,
         kivsBind(&KivsSupervisionService::logPull), KivsRouteNodeAuth},
    };
}
