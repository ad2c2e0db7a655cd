// The policy-rule area: search, create, change, delete, enable, reorder, preview and catalogue of
// the access and rate-limit rules. Every route passes the gate with "policy:manage".
#include "policy/kivs_policy.h"
#include "routes/kivs_drogon_route_tables.h"

KivsRouteTable kivsPolicyRuleRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/policies/policy-rules/search", getPost, kivsBind(&KivsPolicyService::policySrh)},
        {"/api/v2/policies/policy-rules/create", getPost, kivsBind(&KivsPolicyService::policyAdd)},
        {"/api/v2/policies/policy-rules/update", getPost, kivsBind(&KivsPolicyService::policyMod)},
        {"/api/v2/policies/policy-rules/delete", getPost, kivsBind(&KivsPolicyService::policyDel)},
        {"/api/v2/policies/policy-rules/enable", getPost, kivsBind(&KivsPolicyService::policyEnable)},
        {"/api/v2/policies/policy-rules/reorder", getPost, kivsBind(&KivsPolicyService::policyReorder)},
        {"/api/v2/policies/policy-rules/read-catalog", getPost, kivsBind(&KivsPolicyService::policyCatalog)},
        {"/api/v2/policies/policy-rules/preview", getPost, kivsBind(&KivsPolicyService::policyPreviewRecorded)},
    };
}
