// The file-access-policies area: senders and administrators set, search, update and revoke the
// outbound file-access policies of their task files. The routes need a bearer session and no
// permission key: the policy service lets a user act on the policies of his own tasks and an
// administrator on every policy of the tenant.
#include "filepolicy/kivs_file_policy.h"
#include "routes/kivs_drogon_route_tables.h"

KivsRouteTable kivsFileAccessPolicyRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/policies/file-access-policies/set", getPost, kivsBind(&KivsFilePolicyService::policySet)},
        {"/api/v2/policies/file-access-policies/search", getPost, kivsBind(&KivsFilePolicyService::policySrh)},
        {"/api/v2/policies/file-access-policies/update", getPost, kivsBind(&KivsFilePolicyService::policyMod)},
        {"/api/v2/policies/file-access-policies/revoke", getPost, kivsBind(&KivsFilePolicyService::policyRevoke)},
    };
}
