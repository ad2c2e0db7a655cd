// A peer's chunk pull on the source node: the storage-admission version first, then identity and
// state refusals (one 403 for all of them), missing rows and chunk files (404), the clean gate,
// the byte limit charged the whole chunk size, and the chunk path a granted pull gets.
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "task/kivs_download_fixture.h"
#include "task/kivs_file_channel_auth.h"
#include "task/kivs_task_fixture.h"

#include <QDir>
#include <QFile>

#include <functional>
#include <initializer_list>
#include <vector>

namespace {

// Checks the decision a source node makes when a peer asks to pull a chunk. The fixture prepares
// one finished, cleanly scanned file of two chunks in a cross-node task, with real chunk files on
// disk. A test builds the request with pull() and passes it with a peer name to decide(), which
// asks a new authorizer each time. Database rows and chunk files are therefore the state that
// carries over between calls within a test.
class NodeXferAuth : public kivstasktest::TaskDb {
protected:
    void SetUp() override
    {
        // Must come first: the tenant and the database used below are set up by the base class.
        TaskDb::SetUp();
        cfg.nodeId = QStringLiteral("node-a");
        cfg.tenant.mode = KivsTenantMode::Multi;
        taskPk = addTask({{"task_id", "TASK1"}, {"stage", "X"}, {"status", "W"}, {"dst_node", "node-b"}});
        // Five bytes in chunks of four: "abcd" and a last chunk "e" that is shorter than
        // chunk_size, which the byte limit test relies on.
        filePk = addFile(taskPk, {{"file_id", "F000001"}, {"status", "F"}, {"chunk_size", 4}, {"chunk_cnt", 2}});
        kivsdownloadtest::recordCleanScan(db(), filePk);
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(kivsdownloadtest::writeAll(path(i), i == 0 ? "abcd" : "e"));
    }

    // Built with the service's own path helper, so the files lie where the authorizer looks for
    // them.
    QString path(int idx) const
    {
        return chunkPath(cfg, cfg.nodeId, tenantStorageSegment(tenant), "TASK1", "F000001", idx);
    }

    // Imitates the web server's auth subrequest: its own path and method are fixed, and what the
    // peer really asked for travels in originalUri and originalMethod.
    static KivsHttpRequest pull(const QString &uri, const QByteArray &admission = "v1",
                                const QString &method = QStringLiteral("GET"))
    {
        KivsHttpRequest r;
        r.path = QStringLiteral("/internal/nginx/v1/auth/node-transfer");
        r.method = QStringLiteral("GET");
        r.originalUri = uri;
        r.originalMethod = method;
        // A null array leaves the header out altogether, which differs from sending an empty one.
        if (!admission.isNull())
            r.headers.insert("X-Kiv-Storage-Admission", admission);
        return r;
    }

    AuthRequestDecision decide(const KivsHttpRequest &r, const QString &peer = QStringLiteral("node-b")) const
    {
        return KivsFileChannelAuth(cfg, db()).authorizeNodePull(peer, r);
    }

    qint64 taskPk = 0, filePk = 0;
};

const QString kChunk0 = QStringLiteral("/file-channel/v1/node-transfer/corp-a/TASK1/F000001/chunk/000000");
const QString kChunk1 = QStringLiteral("/file-channel/v1/node-transfer/corp-a/TASK1/F000001/chunk/000001");

} // namespace

TEST_F(NodeXferAuth, GrantsAPullWithTheChunkPath)
{
    for (const QString &method : {QStringLiteral("GET"), QStringLiteral("HEAD")}) {
        // Blanks around the version are tolerated, whereas "V1" is refused in the table below.
        const AuthRequestDecision d = decide(pull(kChunk1, " v1 ", method));
        EXPECT_EQ(d.status, 204) << d.error.toStdString();
        // The path names the source node and the tenant's numeric segment, while the URI carries
        // the corp id; the corp has been resolved to a tenant on the way.
        EXPECT_EQ(d.headers.value("X-Kiv-Xfer-Rel"),
                  QStringLiteral("/task/node-a/tenant-%1/TASK1/F000001/chunk/000001").arg(tenant).toUtf8());
    }
}

TEST_F(NodeXferAuth, RefusalsAsATable)
{
    struct Case {
        const char *name;
        // Runs just before the request is decided and may change rows or files.
        std::function<void()> prepare;
        KivsHttpRequest request;
        QString peer;
        int status;
        // Null means that the pull must be refused with some error, without fixing which one.
        const char *error;
    };
    const auto sql = [this](std::initializer_list<const char *> statements) {
        // The list is copied because the array behind an initializer_list is gone when the
        // returned function runs later. The statements themselves are string literals and stay
        // valid.
        const std::vector<const char *> list(statements);
        return [this, list] {
            for (const char *statement : list)
                kivstest::exec(db(), statement);
        };
    };
    const auto nothing = [] {};
    // The order is binding, since changes stay in place from case to case. Most SQL steps first
    // restore what the case before them changed, for example status 'F' before stage 'U', so that
    // a single condition causes each refusal. Chunk 0 is not restored after its file is removed,
    // which is why the later cases pull chunk 1. The first case uses a peer that is also not the
    // destination, yet gets 409: the version is checked before identity.
    const std::vector<Case> cases = {
        {"no admission header, even when forbidden", nothing, pull(kChunk0, QByteArray()), "node-z", 409,
         "peer_storage_admission_unsupported"},
        {"admission V1", nothing, pull(kChunk0, "V1"), "node-b", 409, "peer_storage_admission_unsupported"},
        {"admission v2", nothing, pull(kChunk0, "v2"), "node-b", 409, "peer_storage_admission_unsupported"},
        {"a write", nothing, pull(kChunk0, "v1", "PUT"), "node-b", 403, "forbidden"},
        {"an upload path", nothing, pull("/file-channel/v1/task-upload/corp-a/TASK1/F000001/chunk/000000"), "node-b",
         403, "forbidden"},
        {"unknown corp", nothing, pull("/file-channel/v1/node-transfer/corp-z/TASK1/F000001/chunk/000000"), "node-b",
         403, "forbidden"},
        {"unknown task", nothing, pull("/file-channel/v1/node-transfer/corp-a/TASK9/F000001/chunk/000000"), "node-b",
         404, "not_found"},
        {"not the destination", nothing, pull(kChunk0), "node-c", 403, "forbidden"},
        {"chunk index at the count", nothing,
         pull("/file-channel/v1/node-transfer/corp-a/TASK1/F000001/chunk/000002"), "node-b", 403, "forbidden"},
        {"chunk file gone", [this] { QFile::remove(path(0)); }, pull(kChunk0), "node-b", 404, "not_found"},
        {"file not finished", sql({"UPDATE task_file SET status='R'"}), pull(kChunk1), "node-b", 403, "forbidden"},
        {"task not cross-node", sql({"UPDATE task_file SET status='F'", "UPDATE task SET stage='U'"}), pull(kChunk1),
         "node-b", 403, "forbidden"},
        {"task failed", sql({"UPDATE task SET stage='X', status='E'"}), pull(kChunk1), "node-b", 403, "forbidden"},
        {"a mirror task of another node", sql({"UPDATE task SET status='W', src_node='node-q'"}), pull(kChunk1),
         "node-b", 403, "forbidden"},
        {"inactive corp", sql({"UPDATE task SET src_node='node-a'", "UPDATE tenant_corp SET status=1"}), pull(kChunk1),
         "node-b", 403, "forbidden"},
        {"no clean verdict", sql({"UPDATE tenant_corp SET status=0", "DELETE FROM antivirus_scan_record"}), pull(kChunk1),
         "node-b", 0, nullptr},
    };
    for (const Case &c : cases) {
        c.prepare();
        const AuthRequestDecision d = decide(c.request, c.peer);
        if (!c.error) {
            EXPECT_NE(d.status, 204) << c.name;
            EXPECT_FALSE(d.error.isEmpty()) << c.name;
            continue;
        }
        EXPECT_EQ(d.status, c.status) << c.name;
        EXPECT_EQ(d.error, QString::fromLatin1(c.error)) << c.name;
        // A refusal must not reveal where the chunk lies, nor give the web server a path to serve.
        EXPECT_FALSE(d.headers.contains("X-Kiv-Xfer-Rel")) << c.name;
    }
}

TEST_F(NodeXferAuth, ThePeersByteLimitIsChargedTheWholeChunkSize)
{
    // Eight bytes per hour for node-b is exactly two full chunks: 4 + 4 fits, and a third pull
    // would make 12.
    insert("rate_limit_policy", {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"policy_id", "RL1"}, {"name", "peer"},
                                 {"subject_type", "node"}, {"subject_key", "node-b"}, {"direction", "crossNode"},
                                 {"metric", "bytes"}, {"limit_value", 8}, {"window_seconds", 3600}, {"enabled", 1},
                                 {"created_at", now()}, {"updated_at", now()}});
    // The last chunk holds one byte and is charged four: two pulls fit, the third does not.
    EXPECT_EQ(decide(pull(kChunk1)).status, 204);
    // A HEAD request uses up the limit like a GET, otherwise the third pull would still be
    // granted.
    EXPECT_EQ(decide(pull(kChunk1, "v1", "HEAD")).status, 204);
    const AuthRequestDecision refused = decide(pull(kChunk1));
    EXPECT_EQ(refused.status, 429);
    // Only the prefix is compared, since further detail follows the colon.
    EXPECT_TRUE(refused.error.startsWith("policy_rate_limited:")) << refused.error.toStdString();
    // The refused peer is told how long to wait, in the standard header and in one with
    // milliseconds.
    EXPECT_TRUE(refused.headers.contains("Retry-After"));
    EXPECT_TRUE(refused.headers.contains("X-Kiv-Rate-Limit-Retry-After-Ms"));
}
