// The file-access area: a recipient's task-file downloads, the upload sessions of the personal
// file library, the public task extract, library share links and group resource downloads with
// their browser byte routes (download rows: they answer files or the HTML error page, never JSON;
// the signed-in ones take the download cookie for the bearer header). The download state and authorize routes answer
// once; the download operation routes create, poll, cancel and authorise one client session's
// download and hand back the delivery URL that the front proxy serves. Every signed-in route needs
// a bearer session and no permission key (the task service applies the task read rule, the file
// store its owner rule) and a JSON object body, except the start of a library upload, which also
// reads its members from the query. The public task extract route needs no session: the holder of
// an extract link (and of a grant for a link with a code) is authorised to download a file of it.
#include "filepolicy/kivs_file_policy.h"
#include "library/kivs_file_store.h"
#include "routes/kivs_drogon_route_tables.h"
#include "task/kivs_task_download.h"

KivsRouteTable kivsFileAccessRoutes()
{
    return {
        {"/api/v2/file-access/task-download/state", KivsDrogonPost, kivsBind(&KivsTaskDownloadService::taskFileDownloadState),
         KivsRouteBodyRequired},
        {"/api/v2/file-access/task-download/authorize", KivsDrogonPost,
         kivsBind(&KivsTaskDownloadService::taskFileDownloadAuthorize), KivsRouteBodyRequired},
        {"/api/v2/file-access/task-download/operations/create", KivsDrogonPost,
         kivsBind(&KivsTaskDownloadService::taskFileDownloadOperationCreate), KivsRouteBodyRequired},
        {"/api/v2/file-access/task-download/operations/state", KivsDrogonPost,
         kivsBind(&KivsTaskDownloadService::taskFileDownloadOperationState), KivsRouteBodyRequired},
        {"/api/v2/file-access/task-download/operations/cancel", KivsDrogonPost,
         kivsBind(&KivsTaskDownloadService::taskFileDownloadOperationCancel), KivsRouteBodyRequired},
        {"/api/v2/file-access/task-download/operations/authorize", KivsDrogonPost,
         kivsBind(&KivsTaskDownloadService::taskFileDownloadOperationAuthorize), KivsRouteBodyRequired},
        // Library uploads: the session is started here, its chunks go through the file channel.
        {"/api/v2/file-access/library-upload-sessions/create-library-upload-session", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsFileStoreService::fileAdd)},
        {"/api/v2/file-access/library-upload-sessions/acknowledge-library-upload", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsFileStoreService::fileUploadAck), KivsRouteBodyRequired},
        {"/api/v2/file-access/library-upload-sessions/resume-library-upload", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsFileStoreService::fileUploadResume), KivsRouteBodyRequired},
        {"/api/v2/file-access/library-upload-sessions/cancel-library-upload", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsFileStoreService::fileUploadCancel), KivsRouteBodyRequired},
        {"/api/public/v2/file-access/task-extract/download", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsFilePolicyService::taskExtractDownloadPublic), KivsRoutePublic},
        // Share links of library files and group resources: the authorising calls answer the
        // byte-route URL the browser then fetches.
        {"/api/v2/file-access/library-extract/create", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsFileStoreService::fileExtractCreate)},
        {"/api/v2/file-access/library-extract/download/authorize", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsFileStoreService::fileExtractDownload)},
        {"/api/v2/file-access/group-resource/download/authorize", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsFileStoreService::groupResourceDownload)},
        {"/api/public/v2/file-access/library-extract/download", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsFileStoreService::fileExtractDownloadPublic), KivsRoutePublic},
        // Byte routes a browser opens: the file itself, or the HTML error page. The extract routes
        // take GET only: each serves a counted download, which a HEAD would spend without a byte.
        {"/public/extract/task/{policyId}/{fileId}", KivsDrogonGet,
         kivsBindDownload(&KivsFilePolicyService::taskExtractDownloadFilePublic),
         KivsRoutePublic | KivsRouteRefusalPage},
        {"/public/extract/library/{policyId}/{fileId}", KivsDrogonGet,
         kivsBindDownload(&KivsFileStoreService::fileExtractDownloadFilePublic),
         KivsRoutePublic | KivsRouteRefusalPage},
        {"/extract/library/{policyId}/{fileId}", KivsDrogonGet,
         kivsBindDownload(&KivsFileStoreService::fileExtractDownloadFile),
         KivsRouteDownloadCookie | KivsRouteRefusalPage},
        {"/group-resource/download/{groupId}/{resourceId}/{fileId}", KivsDrogonGet | KivsDrogonHead,
         kivsBindDownload(&KivsFileStoreService::groupResourceDownloadFile),
         KivsRouteDownloadCookie | KivsRouteRefusalPage},
    };
}
