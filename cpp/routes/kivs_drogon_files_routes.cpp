// The files area: overseas filing records. The routes need a bearer session and no permission key;
// creating and changing a record is for tenant administrators, which the filing service checks.
#include "routes/kivs_drogon_route_tables.h"
#include "task/kivs_filing.h"

KivsRouteTable kivsFilesRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/files/filing-records/create", getPost, kivsBind(&KivsFilingService::filingAdd)},
        {"/api/v2/files/filing-records/update", getPost, kivsBind(&KivsFilingService::filingMod)},
        {"/api/v2/files/filing-records/search", getPost, kivsBind(&KivsFilingService::filingSrh)},
    };
}
