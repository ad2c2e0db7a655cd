// The organization-access area: the permission catalogue, roles and their grants, user roles,
// users' IP whitelists, the users themselves, the tenant's account-security policy, and the
// tenants themselves (platform administrators only, checked by the service).
#include "admin/kivs_admin_tenants.h"
#include "admin/kivs_admin_users.h"
#include "identity/kivs_account_policy.h"
#include "identity/kivs_permission_service.h"
#include "routes/kivs_drogon_route_tables.h"

// Each row gives a URL, the mask of accepted methods, the bound service method and, where needed,
// body flags; a row without a fourth value takes the row type's default. No row carries
// KivsRoutePublic, so the area has no sessionless route.
KivsRouteTable kivsOrganizationAccessRoutes()
{
    // Shared by the rows that answer GET and POST alike. The IP whitelist update and both
    // account-security-policy rows name KivsDrogonPost instead, so a GET is not in their mask,
    // even for the policy read.
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    // The URL does not always tell which service runs. "users/set" goes to
    // KivsPermissionService::userRoleSet and changes a user's roles, while create, delete, update
    // and search under the same "users/" prefix go to KivsAdminUserService. Likewise "roles/set"
    // binds rolePermissionSet, the role's grants, and "roles/update" binds roleMod. Body flags
    // differ by row too: "users/search" requires a body, "tenants/search" sets no flag.
    return {
        {"/api/v2/organization-access/permissions/read", getPost, kivsBind(&KivsPermissionService::permissions),
         KivsRouteBodyIgnored},
        {"/api/v2/organization-access/roles/read", getPost, kivsBind(&KivsPermissionService::roles)},
        {"/api/v2/organization-access/roles/create", getPost, kivsBind(&KivsPermissionService::roleAdd)},
        {"/api/v2/organization-access/roles/update", getPost, kivsBind(&KivsPermissionService::roleMod)},
        {"/api/v2/organization-access/roles/delete", getPost, kivsBind(&KivsPermissionService::roleDel)},
        {"/api/v2/organization-access/roles/set", getPost, kivsBind(&KivsPermissionService::rolePermissionSet)},
        {"/api/v2/organization-access/users/set", getPost, kivsBind(&KivsPermissionService::userRoleSet)},
        {"/api/v2/organization-access/user-ip-whitelists/update", KivsDrogonPost,
         kivsBind(&KivsPermissionService::userIpWhitelistUpdate), KivsRouteBodyRequired},
        {"/api/v2/organization-access/users/create", getPost, kivsBind(&KivsAdminUserService::userAddWithPolicy),
         KivsRouteBodyRequired},
        {"/api/v2/organization-access/users/delete", getPost, kivsBind(&KivsAdminUserService::userDel),
         KivsRouteBodyRequired},
        {"/api/v2/organization-access/users/update", getPost, kivsBind(&KivsAdminUserService::userMod),
         KivsRouteBodyRequired},
        {"/api/v2/organization-access/users/search", getPost, kivsBind(&KivsAdminUserService::userSrh),
         KivsRouteBodyRequired},
        {"/api/v2/organization-access/account-security-policy/read", KivsDrogonPost,
         kivsBind(&KivsAccountPolicy::accountPolicy), KivsRouteBodyIgnored},
        {"/api/v2/organization-access/account-security-policy/update", KivsDrogonPost,
         kivsBind(&KivsAccountPolicy::accountPolicyMod)},
        {"/api/v2/organization-access/tenants/create", getPost, kivsBind(&KivsAdminTenantService::tenantAdd)},
        {"/api/v2/organization-access/tenants/delete", getPost, kivsBind(&KivsAdminTenantService::tenantDel)},
        {"/api/v2/organization-access/tenants/update", getPost, kivsBind(&KivsAdminTenantService::tenantMod)},
        {"/api/v2/organization-access/tenants/search", getPost, kivsBind(&KivsAdminTenantService::tenantSrh)},
    };
}
