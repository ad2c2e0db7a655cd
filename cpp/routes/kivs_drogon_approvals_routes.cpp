// The approvals area: approval workflow policies and approval requests (submission, the decisions,
// the detail). The routes need a bearer session and no permission key; the approval service
// resolves the caller's tenant and checks who may see and decide a request itself.
#include "approval/kivs_approval.h"
#include "routes/kivs_drogon_route_tables.h"

KivsRouteTable kivsApprovalsRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/approvals/approval-policies/read", getPost, kivsBind(&KivsApprovalService::approvalPolicy)},
        {"/api/v2/approvals/approval-requests/submit", getPost, kivsBind(&KivsApprovalService::approvalSubmit),
         KivsRouteBodyRequired},
        {"/api/v2/approvals/approval-requests/approve", getPost, kivsBind(&KivsApprovalService::approvalApprove),
         KivsRouteBodyRequired},
        {"/api/v2/approvals/approval-requests/reject", getPost, kivsBind(&KivsApprovalService::approvalReject),
         KivsRouteBodyRequired},
        {"/api/v2/approvals/approval-requests/cancel", getPost, kivsBind(&KivsApprovalService::approvalCancel),
         KivsRouteBodyRequired},
        {"/api/v2/approvals/approval-requests/route-action", getPost,
         kivsBind(&KivsApprovalService::approvalRouteAction), KivsRouteBodyRequired},
        {"/api/v2/approvals/approval-requests/read-detail", getPost, kivsBind(&KivsApprovalService::approvalDetail)},
    };
}
