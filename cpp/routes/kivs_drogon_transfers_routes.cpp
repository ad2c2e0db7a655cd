// The transfers area: outbound transfer tasks of the signed-in user. Every route needs a bearer
// session and no permission key; the task service checks the tenant scope itself.
#include "routes/kivs_drogon_route_tables.h"
#include "task/kivs_task.h"

KivsRouteTable kivsTransfersRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/transfers/outbound-transfers/create", getPost, kivsBind(&KivsTaskService::sendAddRecorded),
         KivsRouteBodyRequired},
    };
}
