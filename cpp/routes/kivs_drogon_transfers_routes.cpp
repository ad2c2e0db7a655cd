// The transfers area: outbound and inbound transfer tasks of the signed-in user. Every route needs
// a bearer session and no permission key; the services check the tenant scope themselves.
#include "admin/kivs_admin_task_hide.h"
#include "routes/kivs_drogon_route_tables.h"
#include "task/kivs_task.h"
#include "task/kivs_task_drafts.h"

KivsRouteTable kivsTransfersRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        // Saved send forms: list reads an optional body, the others need one.
        {"/api/v2/transfers/outbound-drafts/list", KivsDrogonPost, kivsBind(&KivsRemoteDraftService::listDrafts)},
        {"/api/v2/transfers/outbound-drafts/read", KivsDrogonPost, kivsBind(&KivsRemoteDraftService::readDraft),
         KivsRouteBodyRequired},
        {"/api/v2/transfers/outbound-drafts/save", KivsDrogonPost, kivsBind(&KivsRemoteDraftService::saveDraft),
         KivsRouteBodyRequired},
        {"/api/v2/transfers/outbound-drafts/delete", KivsDrogonPost, kivsBind(&KivsRemoteDraftService::deleteDraft),
         KivsRouteBodyRequired},
        {"/api/v2/transfers/outbound-transfers/acknowledge", getPost, kivsBind(&KivsTaskService::sendAckRecorded),
         KivsRouteBodyRequired},
        {"/api/v2/transfers/outbound-transfers/upload-capabilities", KivsDrogonGet,
         kivsBind(&KivsTaskService::uploadCapabilities)},
        {"/api/v2/transfers/outbound-transfers/chunk-manifest/batch", KivsDrogonPost,
         kivsBind(&KivsTaskService::chunkManifestBatch), KivsRouteBodyRequired},
        {"/api/v2/transfers/outbound-transfers/chunk-manifest/commit", KivsDrogonPost,
         kivsBind(&KivsTaskService::chunkManifestCommit), KivsRouteBodyRequired},
        {"/api/v2/transfers/outbound-transfers/mutate", getPost,
         kivsBind(&KivsTaskService::sendCloneDeliveriesRecorded), KivsRouteBodyRequired},
        {"/api/v2/transfers/outbound-transfers/create", getPost, kivsBind(&KivsTaskService::sendAddRecorded),
         KivsRouteBodyRequired},
        {"/api/v2/transfers/outbound-transfers/search", getPost, kivsBind(&KivsTaskService::sendSrh),
         KivsRouteBodyRequired},
        {"/api/v2/transfers/inbound-transfers/search", getPost, kivsBind(&KivsTaskService::recvSrh),
         KivsRouteBodyRequired},
        {"/api/v2/transfers/outbound-transfers/security-pipeline-skeleton", getPost,
         kivsBind(&KivsTaskService::securityPipelineSkeleton), KivsRouteBodyRequired},
        {"/api/v2/transfers/outbound-transfers/cancel", getPost, kivsBind(&KivsTaskService::taskCancelRecorded),
         KivsRouteBodyRequired},
        {"/api/v2/transfers/outbound-transfers/retry", getPost, kivsBind(&KivsTaskService::taskRetryRecorded),
         KivsRouteBodyRequired},
        // Hiding a finished or cancelled task from one side's list.
        {"/api/v2/transfers/outbound-transfers/delete", getPost, kivsBind(&KivsAdminTaskHideService::taskDeleteSend),
         KivsRouteBodyRequired},
        {"/api/v2/transfers/inbound-transfers/delete", getPost, kivsBind(&KivsAdminTaskHideService::taskDeleteRecv),
         KivsRouteBodyRequired},
        // A committed upload's resume reads and hashes every stored chunk; like every handler it
        // runs on a worker thread, never on an I/O thread.
        {"/api/v2/transfers/outbound-transfers/resume", getPost, kivsBind(&KivsTaskService::sendResume),
         KivsRouteBodyRequired},
    };
}
