// The contacts-groups area: the organisation directory. Signed-in users search contacts and read
// the department tree; holders of "user:manage" change departments and import and export the
// directory (the declarations name the permission; the service checks it again together with the
// corp). The routes answer GET and POST alike.
#include "org/kivs_org_service.h"
#include "routes/kivs_drogon_route_tables.h"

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
    };
}
