// Every reader of a front-proxy sub-request sees the same kind of request, however the client
// spelled its URI: the gate's access action and request-rate direction, the download-cookie read
// flag and the task side's parsed target all come from the one classification. A sub-request the
// task side would decide on is always counted by the gate under its direction.
#include "base/kivs_auth_original_request.h"
#include "base/kivs_drogon_adapter.h"
#include "identity/kivs_request_gate.h"
#include "policy/kivs_rate_limit.h"
#include "task/kivs_file_channel_proxy.h"

#include <gtest/gtest.h>

namespace {

using K = KivsRequestKind;

// A sub-request as the front proxy on this host sends it.
KivsDrogonRequest subRequest(const QByteArray &method, const QByteArray &uri)
{
    KivsDrogonRequest r;
    r.method = "POST";
    r.path = QStringLiteral("/internal/nginx/v1/auth/file-channel");
    r.peerAddress = QStringLiteral("127.0.0.1");
    r.headers = {{"X-Original-Method", method}, {"X-Original-URI", uri}, {"X-Kiv-Content-Length", "4"}};
    return r;
}

TEST(KivsFileChannelClassification, EveryReaderAgreesOnEachUri)
{
    const struct {
        const char *name;
        QByteArray method;
        QByteArray uri;
        K kind;
        bool decidable;  // the task side decides on it (else it refuses it as it stands)
    } cases[] = {
        {"upload", "PUT", "/file-channel/v1/task-upload/C1/T1/F1/chunk/000001", K::TaskUpload, true},
        {"encoded upload segment", "PUT", "/file-channel/v1/task%2Dupload/C1/T1/F1/chunk/000001", K::TaskUpload,
         true},
        {"encoded upload prefix", "PUT", "/%66ile-channel%2Fv1/task-upload/C1/T1/F1/chunk/000001", K::TaskUpload,
         true},
        {"doubled slashes", "PUT", "//file-channel//v1/task-upload//C1/T1/F1/chunk/000001", K::TaskUpload, true},
        {"dot segment", "PUT", "/file-channel/v1/./task-upload/C1/T1/F1/chunk/000001", K::TaskUpload, false},
        {"dot-dot segment", "PUT", "/x/../file-channel/v1/task-upload/C1/T1/F1/chunk/000001", K::TaskUpload, false},
        {"mixed case", "PUT", "/File-Channel/v1/Task-Upload/C1/T1/F1/chunk/000001", K::ApiCall, false},
        {"download", "GET", "/file-channel/v1/task-download/C1/T1/F1", K::TaskDownload, true},
        {"encoded download", "HEAD", "/file-channel/v1/task%2ddownload/C1/T1/F1", K::TaskDownload, true},
        {"doubled-slash download", "GET", "/file-channel///v1/task-download/C1/T1/F1?x=1", K::TaskDownload, true},
        {"dot-segment download", "GET", "/file-channel/v1/task-download/C1/../T1/F1", K::TaskDownload, false},
        {"mixed-case download", "GET", "/file-channel/v1/TASK-DOWNLOAD/C1/T1/F1", K::ApiCall, false},
        {"encoded node transfer", "GET", "/file-channel/v1/node%2Dtransfer/C1/T1/F1/chunk/000000", K::NodeTransfer,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const KivsDrogonRequest request = subRequest(c.method, c.uri);
        const KivsHttpRequestMeta meta = kivsDrogonRequestMeta(request);
        const AuthOriginalRequest parsed = parseAuthOriginalRequest(kivsDrogonHttpRequest(request));

        EXPECT_EQ(meta.target.kind, c.kind);
        EXPECT_EQ(parsed.target.kind, c.kind);
        EXPECT_EQ(parsed.error.isEmpty(), c.decidable) << parsed.error.toStdString();

        const QString action = kivsGatePolicyAction(meta, nullptr);
        const QString direction = kivsRateLimitDirection(meta.target.kind);
        switch (c.kind) {
        case K::TaskUpload:
            EXPECT_EQ(action, QStringLiteral("file.upload"));
            EXPECT_EQ(direction, QStringLiteral("upload"));
            break;
        case K::TaskDownload:
            EXPECT_EQ(action, QStringLiteral("file.download"));
            EXPECT_EQ(direction, QStringLiteral("download"));
            break;
        case K::NodeTransfer:
            EXPECT_EQ(action, QStringLiteral("transfer.cross_node"));
            EXPECT_EQ(direction, QStringLiteral("crossNode"));
            break;
        default:
            EXPECT_EQ(action, QStringLiteral("api.read"));
            EXPECT_TRUE(direction.isEmpty());
        }
        EXPECT_EQ(kivsIsSignedInDownload(meta.method, meta.target), c.kind == K::TaskDownload);
        // Rules on paths see the path the proxy routed, never the client's spelling.
        if (parsed.error.isEmpty()) {
            EXPECT_EQ(kivsGateAccessContext(AuthUser(), meta, action).value(QStringLiteral("path")).toString(),
                      kivsFileChannelUri(parsed.target));
        }
        // Limited as what it is, or refused.
        EXPECT_TRUE(!parsed.error.isEmpty() || !direction.isEmpty());
    }
}

// The proxy's original-request headers count only from the proxy on this host and only on its
// authorisation routes: from anywhere else the request is what its own path says.
TEST(KivsFileChannelClassification, OriginalUriCountsOnlyFromTheLocalProxy)
{
    KivsDrogonRequest request = subRequest("PUT", "/file-channel/v1/task-upload/C1/T1/F1/chunk/000001");
    request.peerAddress = QStringLiteral("10.0.0.7");
    EXPECT_EQ(kivsDrogonRequestMeta(request).target.kind, K::ApiCall);
    EXPECT_FALSE(parseAuthOriginalRequest(kivsDrogonHttpRequest(request)).error.isEmpty());

    request.peerAddress = QStringLiteral("127.0.0.1");
    request.path = QStringLiteral("/api/v2/transfers/outbound-transfers/search");
    EXPECT_EQ(kivsDrogonRequestMeta(request).target.kind, K::ApiCall);
}

} // namespace
