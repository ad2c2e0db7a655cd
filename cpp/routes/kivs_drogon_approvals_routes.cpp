// The approvals area: approval workflow policies. The routes need a bearer session and no
// permission key; the approval service resolves the caller's tenant itself.
#include "approval/kivs_approval.h"
#include "routes/kivs_drogon_route_tables.h"

KivsRouteTable kivsApprovalsRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/approvals/approval-policies/read", getPost, kivsBind(&KivsApprovalService::approvalPolicy)},
    };
}
