// The files area: overseas filing records and the file archive (policy, records). The routes need a
// bearer session and no permission key; creating and changing a filing record is for tenant
// administrators, which the filing service checks; the archive service checks its own callers
// (administrators for the policy, the retry and the deletion) and the archive module gate. The
// storage, content clean-up and user-cache rows check their callers in the retention service.
#include "admin/kivs_admin_searches.h"
#include "antivirus/kivs_antivirus.h"
#include "archive/kivs_archive.h"
#include "library/kivs_file_store.h"
#include "retention/kivs_storage_cleanup.h"
#include "routes/kivs_drogon_route_tables.h"
#include "task/kivs_filing.h"
#include "workspace/kivs_workspace.h"

KivsRouteTable kivsFilesRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/files/filing-records/create", getPost, kivsBind(&KivsFilingService::filingAdd)},
        {"/api/v2/files/filing-records/update", getPost, kivsBind(&KivsFilingService::filingMod)},
        {"/api/v2/files/filing-records/search", getPost, kivsBind(&KivsFilingService::filingSrh)},
        // Resources of project groups; the group service checks who reads and who manages a group.
        {"/api/v2/files/group-resources/search", getPost, kivsBind(&KivsWorkspaceService::workspaceResourceSrh)},
        {"/api/v2/files/group-resources/share", getPost, kivsBind(&KivsWorkspaceService::workspaceResourceShare)},
        {"/api/v2/files/group-resources/delete", getPost, kivsBind(&KivsWorkspaceService::workspaceResourceDel)},
        {"/api/v2/files/archive-policies/read", getPost, kivsBind(&KivsArchiveService::archivePolicy)},
        {"/api/v2/files/archive-policies/update", getPost, kivsBind(&KivsArchiveService::archivePolicyMod)},
        {"/api/v2/files/archive-records/search", getPost, kivsBind(&KivsArchiveService::archiveRecordSrh)},
        {"/api/v2/files/archive-records/retry", getPost, kivsBind(&KivsArchiveService::archiveRecordRetry)},
        // The archived copy itself (a download row: the file, 206 for a range, or the HTML error
        // page; a browser's link may carry the session in the download cookie).
        {"/api/v2/files/archive-records/download/{archiveId}", KivsDrogonGet | KivsDrogonHead,
         kivsBindDownload(&KivsArchiveService::archiveRecordDownloadFile),
         KivsRouteDownloadCookie | KivsRouteRefusalPage},
        // Declared with "route:virus-scan-diagnostics"; administrators pass without it.
        {"/api/v2/files/virus-scan-diagnostics/search", getPost, kivsBind(&KivsAntivirusService::adminScanDiagnostics)},
        {"/api/v2/files/archive-records/permanent-delete", getPost,
         kivsBind(&KivsArchiveService::archiveRecordPermanentDelete), KivsRouteBodyRequired},
        {"/api/v2/files/library-files/search-kivs-admin-service-file-srh", getPost,
         kivsBind(&KivsAdminTaskSearchService::fileSrh), KivsRouteBodyRequired},
        // The personal file library; the file store keeps each user to his own files.
        {"/api/v2/files/library-files/search-kivs-file-store-service-file-srh", getPost,
         kivsBind(&KivsFileStoreService::fileSrh)},
        {"/api/v2/files/library-files/save-from-task", getPost, kivsBind(&KivsFileStoreService::fileSaveFromTask)},
        {"/api/v2/files/library-files/delete", getPost, kivsBind(&KivsFileStoreService::fileDel)},
        {"/api/v2/files/storage-policy/read", getPost, kivsBind(&KivsStorageCleanupService::storagePolicy)},
        {"/api/v2/files/storage-policy/update", getPost, kivsBind(&KivsStorageCleanupService::storagePolicyMod)},
        {"/api/v2/files/storage-status/read", getPost, kivsBind(&KivsStorageCleanupService::storageStatus),
         KivsRouteBodyIgnored},
        // Bulk changes of stored content: one at a time, in arrival order.
        {"/api/v2/files/content-cleanup/dry-run", getPost, kivsBind(&KivsStorageCleanupService::contentCleanupDryRun),
         KivsRouteOnContentLifecycleControlPool},
        {"/api/v2/files/content-cleanup/execute", getPost, kivsBind(&KivsStorageCleanupService::contentCleanupExecute),
         KivsRouteOnContentLifecycleControlPool},
        {"/api/v2/files/content-cleanup/status", getPost, kivsBind(&KivsStorageCleanupService::contentCleanupStatus)},
        {"/api/v2/files/user-cache/summary", getPost, kivsBind(&KivsStorageCleanupService::userCacheSummary),
         KivsRouteBodyIgnored},
        {"/api/v2/files/user-cache/clear", getPost, kivsBind(&KivsStorageCleanupService::userCacheClear)},
    };
}
