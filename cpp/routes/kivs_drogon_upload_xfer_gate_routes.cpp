// The gates of the file channel: the front proxy's authorisation sub-request before every chunk
// write, file read and peer chunk pull, and its report of each finished download. They answer the
// proxy only; a client never reaches "/internal/" through it.
#include "routes/kivs_drogon_route_tables.h"

#include "task/kivs_file_channel_proxy.h"

KivsRouteTable kivsUploadXferGateRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/internal/nginx/v1/auth/file-channel", getPost, kivsBindProxy(&KivsFileChannelProxy::authorizeFileChannel)},
        {"/internal/nginx/v1/events/task-download-complete", KivsDrogonPost,
         kivsBindProxy(&KivsFileChannelProxy::downloadCompleted)},
        {"/internal/nginx/v1/auth/node-transfer", getPost, kivsBindProxy(&KivsFileChannelProxy::authorizeNodeTransfer),
         KivsRouteNodeAuth},
    };
}
