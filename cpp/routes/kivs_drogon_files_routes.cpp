// The files area: overseas filing records and the file archive (policy, records). The routes need a
// bearer session and no permission key; creating and changing a filing record is for tenant
// administrators, which the filing service checks; the archive service checks its own callers
// (administrators for the policy, the retry and the deletion) and the archive module gate.
#include "admin/kivs_admin_service.h"
#include "antivirus/kivs_antivirus.h"
#include "archive/kivs_archive.h"
#include "routes/kivs_drogon_route_tables.h"
#include "task/kivs_filing.h"

KivsRouteTable kivsFilesRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/files/filing-records/create", getPost, kivsBind(&KivsFilingService::filingAdd)},
        {"/api/v2/files/filing-records/update", getPost, kivsBind(&KivsFilingService::filingMod)},
        {"/api/v2/files/filing-records/search", getPost, kivsBind(&KivsFilingService::filingSrh)},
        {"/api/v2/files/archive-policies/read", getPost, kivsBind(&KivsArchiveService::archivePolicy)},
        {"/api/v2/files/archive-policies/update", getPost, kivsBind(&KivsArchiveService::archivePolicyMod)},
        {"/api/v2/files/archive-records/search", getPost, kivsBind(&KivsArchiveService::archiveRecordSrh)},
        {"/api/v2/files/archive-records/retry", getPost, kivsBind(&KivsArchiveService::archiveRecordRetry)},
        // Declared with "route:virus-scan-diagnostics"; administrators pass without it.
        {"/api/v2/files/virus-scan-diagnostics/search", getPost, kivsBind(&KivsAntivirusService::adminScanDiagnostics)},
        {"/api/v2/files/archive-records/permanent-delete", getPost,
         kivsBind(&KivsArchiveService::archiveRecordPermanentDelete), KivsRouteBodyRequired},
        {"/api/v2/files/library-files/search-kivs-admin-service-file-srh", getPost,
         kivsBind(&KivsAdminService::fileSrh), KivsRouteBodyRequired},
    };
}
