// The contacts-groups area: the organisation directory and project groups. Signed-in users search
// contacts and read the department tree; holders of "user:manage" change departments and import
// and export the directory (the declarations name the permission; the service checks it again
// together with the corp). Any signed-in user applies for groups and reads the groups they may see; the group
// service decides who manages a group. The routes answer GET and POST alike.
#include "org/kivs_org_service.h"
#include "routes/kivs_drogon_route_tables.h"
#include "workspace/kivs_workspace.h"

KivsRouteTable kivsContactsGroupsRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/contacts-groups/directory-contacts/search", getPost, kivsBind(&KivsOrgService::directoryUserSrh)},
        {"/api/v2/contacts-groups/directory-departments/search", getPost, kivsBind(&KivsOrgService::departmentTree)},
        {"/api/v2/contacts-groups/directory-departments/mutate", getPost, kivsBind(&KivsOrgService::departmentMutate)},
        {"/api/v2/contacts-groups/directory-import-templates/read-template", getPost,
         kivsBind(&KivsOrgService::directoryTemplate)},
        {"/api/v2/contacts-groups/directory-import-export/import", getPost, kivsBind(&KivsOrgService::directoryImport)},
        {"/api/v2/contacts-groups/directory-import-export/export", getPost, kivsBind(&KivsOrgService::directoryExport)},
        {"/api/v2/contacts-groups/groups/search", getPost, kivsBind(&KivsWorkspaceService::workspaceSrh)},
        {"/api/v2/contacts-groups/groups/apply", getPost, kivsBind(&KivsWorkspaceService::workspaceApply)},
        {"/api/v2/contacts-groups/groups/read-detail", getPost, kivsBind(&KivsWorkspaceService::workspaceDetail)},
        {"/api/v2/contacts-groups/groups/close", getPost, kivsBind(&KivsWorkspaceService::workspaceClose)},
        {"/api/v2/contacts-groups/group-members/create", getPost, kivsBind(&KivsWorkspaceService::workspaceMemberAdd)},
        {"/api/v2/contacts-groups/group-members/delete", getPost, kivsBind(&KivsWorkspaceService::workspaceMemberDel)},
        {"/api/v2/contacts-groups/group-transfers/search", getPost,
         kivsBind(&KivsWorkspaceService::workspaceTransferSrh)},
    };
}
