// The approvals area: approval workflow policies (read, preview, update), approval requests
// (submission, the decisions, the detail, the search) and the previews of a request's files and
// attachments. The routes need a bearer session and no permission key; the approval service
// resolves the caller's tenant and checks who may see and decide a request itself.
#include "approval/kivs_approval.h"
#include "approval/kivs_approval_policy_service.h"
#include "approval/kivs_approval_view_service.h"
#include "routes/kivs_drogon_route_tables.h"

KivsRouteTable kivsApprovalsRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/approvals/approval-policies/read", getPost, kivsBind(&KivsApprovalPolicyService::approvalPolicy)},
        {"/api/v2/approvals/approval-policies/preview", getPost,
         kivsBind(&KivsApprovalPolicyService::approvalPolicyPreview)},
        {"/api/v2/approvals/approval-policies/update", getPost, kivsBind(&KivsApprovalPolicyService::approvalPolicyMod),
         KivsRouteBodyRequired},
        {"/api/v2/approvals/approval-requests/search", getPost, kivsBind(&KivsApprovalViewService::approvalSrh)},
        {"/api/v2/approvals/approval-files/preview", getPost,
         kivsBind(&KivsApprovalViewService::approvalOriginalFilePreview)},
        {"/api/v2/approvals/approval-materials/preview", getPost,
         kivsBind(&KivsApprovalViewService::approvalMaterialPreview)},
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
        {"/api/v2/approvals/approval-requests/read-detail", getPost, kivsBind(&KivsApprovalViewService::approvalDetail)},
    };
}
