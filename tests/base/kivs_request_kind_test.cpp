// The one classification of a request URI: what the front proxy serves a URI as, however the
// client spelled it, and the ids only of a URI of exactly its kind's shape.
#include "base/kivs_request_kind.h"

#include <gtest/gtest.h>

namespace {

using K = KivsRequestKind;

TEST(KivsRequestKind, SpellingsAsTheProxyReadsThem)
{
    const struct {
        const char *uri;
        K kind;
        const char *corp, *task, *file;
        int chunk;
        const char *error;
    } cases[] = {
        {"/file-channel/v1/task-upload/C1/T1/F1/chunk/000007", K::TaskUpload, "C1", "T1", "F1", 7, ""},
        {"/file-channel/v1/task-download/C1/T1/F1", K::TaskDownload, "C1", "T1", "F1", -1, ""},
        {"/file-channel/v1/node-transfer/C1/T1/F1/chunk/000000", K::NodeTransfer, "C1", "T1", "F1", 0, ""},
        // percent-encoded fixed segments, ids and separators
        {"/file-channel/v1/task%2Dupload/C1/T1/F1/chunk/000001", K::TaskUpload, "C1", "T1", "F1", 1, ""},
        {"/%66ile-channel/v1/task-download/C1/T1/F1", K::TaskDownload, "C1", "T1", "F1", -1, ""},
        {"/file-channel%2Fv1%2Ftask-download/C1/T1/F1", K::TaskDownload, "C1", "T1", "F1", -1, ""},
        {"/file-channel/v1/task-download/C1/T%31/F1", K::TaskDownload, "C1", "T1", "F1", -1, ""},
        {"/file-channel/v1/task-download/C1/T1%2FX/F1", K::TaskDownload, "", "", "", -1, "bad_auth_uri"},
        // doubled slashes
        {"//file-channel//v1///task-upload/C1/T1/F1/chunk//000002", K::TaskUpload, "C1", "T1", "F1", 2, ""},
        // dot segments: the kind they resolve to, never decided on
        {"/file-channel/v1/./task-upload/C1/T1/F1/chunk/000001", K::TaskUpload, "", "", "", -1, "bad_auth_uri"},
        {"/file-channel/v1/x/../task-upload/C1/T1/F1/chunk/000001", K::TaskUpload, "", "", "", -1, "bad_auth_uri"},
        {"/api/v2/../../file-channel/v1/task-download/C1/T1/F1", K::TaskDownload, "", "", "", -1, "bad_auth_uri"},
        {"/file-channel/v1/task-download/C1/%2e%2E/F1", K::TaskDownload, "", "", "", -1, "bad_auth_uri"},
        {"/file-channel/v1/task-upload/C1/T1/F1/chunk/000001/..", K::TaskUpload, "", "", "", -1, "bad_auth_uri"},
        // mixed case: another path, as for the proxy's locations
        {"/File-Channel/v1/task-upload/C1/T1/F1/chunk/000001", K::ApiCall, "", "", "", -1, ""},
        {"/file-channel/v1/Task-Download/C1/T1/F1", K::ApiCall, "", "", "", -1, ""},
        {"/file-channel/V1/task-download/C1/T1/F1", K::ApiCall, "", "", "", -1, ""},
        {"/%46ile-channel/v1/task-upload/C1/T1/F1/chunk/000001", K::ApiCall, "", "", "", -1, ""},
        // query, fragment and absolute form
        {"/file-channel/v1/task-download/C1/T1/F1?next=/file-channel/v1/task-upload/#x", K::TaskDownload, "C1",
         "T1", "F1", -1, ""},
        {"/api/v2/x?u=/file-channel/v1/task-upload/C1/T1/F1/chunk/000001", K::ApiCall, "", "", "", -1, ""},
        {"https://proxy.example/file-channel/v1/task-download/C1/T1/F1", K::TaskDownload, "C1", "T1", "F1", -1, ""},
        // the kind's prefix with the wrong shape or ids
        {"/file-channel/v1/task-upload", K::TaskUpload, "", "", "", -1, "bad_auth_uri"},
        {"/file-channel/v1/task-upload/C1/T1/F1/part/000001", K::TaskUpload, "", "", "", -1, "bad_auth_uri"},
        {"/file-channel/v1/task-download/C1/T1/F1/x", K::TaskDownload, "", "", "", -1, "bad_auth_uri"},
        {"/file-channel/v1/task-download/C1/T%001/F1", K::TaskDownload, "", "", "", -1, "bad_auth_uri"},
        {"/file-channel/v1/task-upload/C1/T1/F1/chunk/7", K::TaskUpload, "C1", "T1", "F1", -1, "bad_chunk_name"},
        {"/file-channel/v1/node-transfer/C1/T1/F1/chunk/x00000", K::NodeTransfer, "C1", "T1", "F1", -1, "bad_chunk"},
        // other forms
        {"/group-resource/download/G1/R1/F1", K::GroupResourceDownload, "", "", "", -1, ""},
        {"/internal/nginx/v1/auth/file-channel", K::ApiCall, "", "", "", -1, ""},
        {"", K::ApiCall, "", "", "", -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.uri);
        const KivsRequestTarget t = kivsClassifyRequestUri(QString::fromUtf8(c.uri));
        EXPECT_STREQ(kivsRequestKindName(t.kind), kivsRequestKindName(c.kind));
        EXPECT_EQ(t.corpId, QLatin1String(c.corp));
        EXPECT_EQ(t.taskId, QLatin1String(c.task));
        EXPECT_EQ(t.fileId, QLatin1String(c.file));
        EXPECT_EQ(t.chunkIndex, c.chunk);
        EXPECT_EQ(t.error, QLatin1String(c.error));
    }
}

// The path the proxy routes by, whatever the spelling.
TEST(KivsRequestKind, PathAsTheProxyRoutesIt)
{
    const struct {
        const char *uri;
        const char *path;
    } cases[] = {
        {"/file-channel/v1/task%2Ddownload/C1//T1/F1?x=1", "/file-channel/v1/task-download/C1/T1/F1"},
        {"/a/./b/../../file-channel/v1/task-download/C1/T1/F1", "/file-channel/v1/task-download/C1/T1/F1"},
        {"/../x", "/x"},
        {"https://proxy.example", "/"},
        // already in routing form, and one step away from it
        {"/api/v2/identity-session/sessions/read-current-user", "/api/v2/identity-session/sessions/read-current-user"},
        {"/api/v2/x_1/", "/api/v2/x_1"},
        {"/api//v2", "/api/v2"},
        {"/api/v2.1", "/api/v2.1"},
        {"/api/%76%32", "/api/v2"},
        {" /api/v2", "/api/v2"},
        {"/", "/"},
        {"  ", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kivsClassifyRequestUri(QString::fromUtf8(c.uri)).path, QLatin1String(c.path)) << c.uri;
}

// The declared API areas, where a request no declaration names is refused, as the proxy routes
// the path: a spelling of the same path is in the area, a neighbouring path is not.
TEST(KivsRequestKind, DeclaredApiAreaOfThePathAsRouted)
{
    const struct {
        const char *uri;
        bool declared;
    } cases[] = {
        {"/api/v2/task-send/tasks/read", true},
        {"/api/public/v2/file-access/preview/open", true},
        {"/api/v2/files/archive-records/download/A1", true},
        {"/api/%76%32/task-send/tasks/read", true},
        {"/api//v2/x?y=1", true},
        {"/api/v2", false},
        {"/api/v1/x", false},
        {"/api/public/v1/x", false},
        {"/apiv2/x", false},
        {"/health", false},
        {"/file-channel/v1/task-download/C1/T1/F1", false},
        {"/x/../api/v2/y", true},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kivsClassifyRequestUri(QString::fromUtf8(c.uri)).declaredApiArea, c.declared) << c.uri;
}

// A peer's API base address may or may not carry the "/api" step already; the route's URL names
// it once either way.
TEST(KivsRequestKind, PeerApiUrlNamesTheApiStepOnce)
{
    const struct {
        const char *base;
        const char *route;
        const char *url;
    } cases[] = {
        {"https://peer:8443", "/api/v2/x", "https://peer:8443/api/v2/x"},
        {"https://peer:8443/", "/api/v2/x", "https://peer:8443/api/v2/x"},
        {"https://peer:8443/api", "/api/v2/x", "https://peer:8443/api/v2/x"},
        {"https://peer:8443/api/", "/api/v2/x", "https://peer:8443/api/v2/x"},
        {"https://peer:8443/api", "api/v2/x", "https://peer:8443/api/v2/x"},
        {"https://peer:8443/api", "/health", "https://peer:8443/api/health"},
        {"https://peer:8443/gateway", "/api/v2/x", "https://peer:8443/gateway/api/v2/x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kivsPeerApiUrl(QString::fromUtf8(c.base), QString::fromUtf8(c.route)), QLatin1String(c.url))
            << c.base << " " << c.route;
}

// The URIs the server hands out read back as the targets they were built from.
TEST(KivsRequestKind, HandedOutUrisReadBack)
{
    KivsRequestTarget download;
    download.kind = K::TaskDownload;
    download.corpId = QStringLiteral("corp a/b");
    download.taskId = QStringLiteral("T1");
    download.fileId = QStringLiteral("F000001");
    EXPECT_EQ(kivsFileChannelUri(download), QStringLiteral("/file-channel/v1/task-download/corp%20a%2Fb/T1/F000001"));

    KivsRequestTarget chunk = download;
    chunk.kind = K::NodeTransfer;
    chunk.corpId = QStringLiteral("corp-a");
    chunk.chunkIndex = 42;
    const QString uri = kivsFileChannelUri(chunk);
    EXPECT_EQ(uri, QStringLiteral("/file-channel/v1/node-transfer/corp-a/T1/F000001/chunk/000042"));
    const KivsRequestTarget back = kivsClassifyRequestUri(uri);
    EXPECT_EQ(back.kind, K::NodeTransfer);
    EXPECT_EQ(back.corpId, chunk.corpId);
    EXPECT_EQ(back.chunkIndex, 42);
    EXPECT_TRUE(back.error.isEmpty());

    KivsRequestTarget other;
    other.kind = K::GroupResourceDownload;
    EXPECT_TRUE(kivsFileChannelUri(other).isEmpty());
}

} // namespace
