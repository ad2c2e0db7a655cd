// The gates of the file channel: the front proxy's authorisation sub-request before every chunk
// write, file read and peer chunk pull, and its report of each finished download. They answer the
// proxy only; a client never reaches "/internal/" through it. The file-channel sub-request passes
// the request gate for the client it stands for (a browser's task download with the download
// cookie); a peer's pull is authenticated as a node; the completion report carries no session
// (the proxy bridge admits only the proxy itself).
#include "routes/kivs_drogon_route_tables.h"

#include "task/kivs_file_channel_proxy.h"

KivsRouteTable kivsUploadXferGateRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/internal/nginx/v1/auth/file-channel", getPost, kivsBindProxy(&KivsFileChannelProxy::authorizeFileChannel),
         KivsRouteDownloadCookie},
        {"/internal/nginx/v1/events/task-download-complete", KivsDrogonPost,
         kivsBindProxy(&KivsFileChannelProxy::downloadCompleted), KivsRoutePublic},
        {"/internal/nginx/v1/auth/node-transfer", getPost, kivsBindProxy(&KivsFileChannelProxy::authorizeNodeTransfer),
         KivsRouteNodeAuth},
    };
}
