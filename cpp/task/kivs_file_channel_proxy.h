// KivsFileChannelProxy: the front proxy's three bridges into the file channel. The proxy asks
// before each chunk write and task-file read ("/internal/nginx/v1/auth/file-channel"), before each
// peer's chunk pull ("/internal/nginx/v1/auth/node-transfer", peer authenticated by the row), and
// reports each finished download ("/internal/nginx/v1/events/task-download-complete"); its error
// bridge asks what a chunk write nginx itself failed to store means. This class
// frames KivsFileChannelAuth's decisions for the proxy: what it reads of the sub-request, the
// download audit record and the exact answer form the proxy relies on (a 2xx with internal headers
// lets it go on; any other answer refuses, with the code and the real status in "X-Kiv-Error" and
// "X-Kiv-Status"). The caller of a file-channel request is admitted before, by the request gate of
// its row, which takes the browser download's cookie credential (KivsRouteDownloadCookie).
//
// Built per request on the request's connection. Writes the download audit records (audit_event)
// and, through KivsFileChannelAuth, the leases, reservations and rate buckets.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_http.h"
#include "base/kivs_storage_error.h"

#include <QSqlDatabase>

class KivsFileChannelProxy {
public:
    KivsFileChannelProxy(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    explicit KivsFileChannelProxy(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // One authorisation sub-request of the tenant file channel, for the caller `user` its row's
    // gate admitted. A read (a signed-in download, kivsIsSignedInDownload) is answered with its
    // real status and leaves a "download.authorize" / "download.denied" audit record; any other
    // request marked "X-Kiv-Auth-Transport: nginx-auth-request" has its refusal status mapped for
    // the proxy (kivsProxyMapsRefusal), its real one in "X-Kiv-Status".
    KivsHttpResponse authorizeFileChannel(const AuthUser &user, const KivsHttpRequest &request,
                                          const KivsHttpRequestMeta &meta) const;
    // A peer's chunk pull for the peer node the row's node authentication named: 204 with the
    // decision's headers, else the refusal with its real status.
    KivsHttpResponse authorizeNodeTransfer(const KivsPeerNode &peer, const KivsHttpRequest &request) const;
    // The proxy's report of a finished download, taken only with the transport marker
    // "nginx-download-completion" from the proxy on this host or a configured trusted proxy
    // address (403 "permission_denied" otherwise), for a lease id "CL" + 32 upper-case hex digits
    // (400 "bad_download_lease" otherwise). Hands the response to KivsFileChannelAuth::endDownload,
    // which ends the download once a complete GET delivered the whole file (200 without a content
    // range, or a content range from the first byte to the last); 204, also for an unknown lease;
    // a failure answers 500 with its code.
    KivsHttpResponse downloadCompleted(const KivsHttpRequest &request) const;
    // A chunk write the authorisation allowed but nginx itself failed to store (writing the body
    // or moving it under the data root): the data volume ran out of room, the likeliest cause and
    // one that passes, so the client is told to wait and send the chunk again. A 507 refusal
    // "source_storage_space_insufficient" for the "data" volume, `chunkBytes` required, what the
    // data root has free now available, retryable after 30 s.
    static KivsStorageError uploadWriteFailure(const KivsConfig &config, qint64 chunkBytes);

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
