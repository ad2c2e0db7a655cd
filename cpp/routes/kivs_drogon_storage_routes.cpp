// The storage area: the database room approval attachments need, reserved before they are
// submitted. A bearer session suffices; the approval service checks the caller's tenant.
#include "approval/kivs_approval_material_service.h"
#include "routes/kivs_drogon_route_tables.h"

KivsRouteTable kivsStorageRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/storage/approval-attachments/preflight", getPost,
         kivsBind(&KivsApprovalMaterialService::approvalMaterialStoragePreflight), KivsRouteBodyRequired},
    };
}
