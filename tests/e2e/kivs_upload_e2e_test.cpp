// Chunked upload over real HTTP against the started server, with chunk files written where the
// front proxy writes them: acknowledgement, capabilities, the chunk manifest's batches and commit,
// the resume of an interrupted upload after the server was killed mid-upload, short and altered
// chunks under both hash schemes, and the bytes and digests of the finished upload.
#include "base/kivs_hash.h"
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"
#include "upload/kivs_upload_manifest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using kivstest::ServerLauncher;
using kivstest::SessionFixture;

constexpr int kChunk = 1024;
const QString kArea = QStringLiteral("/api/v2/transfers/outbound-transfers/");

using Answer = kivstest::JsonAnswer;

QString rootOf(const QByteArray &content)
{
    QList<KivUploadMerkleChunk> leaves;
    for (qint64 i = 0; i * kChunk < content.size(); ++i) {
        const QByteArray c = content.mid(i * kChunk, kChunk);
        leaves.append(KivUploadMerkleChunk{i, c.size(), QCryptographicHash::hash(c, QCryptographicHash::Sha256)});
    }
    return kivUploadMerkleRootHex(content.size(), kChunk, leaves);
}

// Deterministic content of `size` bytes.

class UploadE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        server.config().insert("storage", QJsonObject{{"admissionEnabled", true}});
        server.config().insert("transfer", QJsonObject{{"chunkSize", kChunk}, {"maxChunkCount", 100}});
        // These tests watch uploads, not their finalisation: the finalize worker ticks once at the
        // start, before any file is ready, so it never claims a file a test is about to resume.
        server.config().insert("xfer", QJsonObject{{"pollIntervalMs", 3600000}});
        // A scanner that is configured but down: a ready file waits for it.
        server.config().insert("antivirus", QJsonObject{{"socketPath", server.dir().file("no-clamd.sock")}});
        QString err;
        ASSERT_TRUE(server.start(&err)) << err.toStdString() << server.output().toStdString();
        ASSERT_TRUE(fx.open(server.configPath(), &err)) << err.toStdString();
        tenant = fx.addTenant("corp-up");
        const qint64 alice = fx.addUser(tenant, "corp-up", "alice");
        fx.addUser(tenant, "corp-up", "bob");
        fx.addApprover(tenant, "corp-up", "appr1");
        token = fx.sessionFor(alice);
        ASSERT_FALSE(token.isEmpty());
    }

    Answer call(const char *method, const QString &path, const QJsonObject &body = {}) const
    {
        return kivstest::callJson(server, token, kArea + path, kivstest::jsonBody(body), method);
    }

    // Creates a task of one file; its file id.
    QString create(const QString &name, const QByteArray &content, bool merkle)
    {
        QJsonObject file{{"name", name}, {"size", content.size()}};
        if (merkle)
            file.insert("hashScheme", "chunk-merkle-v1");
        else
            file.insert("sha256", kivstest::sha256Hex(content));
        const Answer a = call("POST", "create",
                              QJsonObject{{"recipients", QJsonArray{"bob"}},
                                          {"subject", "upload"},
                                          {"approverUsernames", QJsonArray{"appr1"}},
                                          {"fileList", QJsonObject{{"fileCnt", 1}, {"totalSize", content.size()},
                                                                   {"fileList", QJsonArray{file}}}}});
        EXPECT_EQ(a.status, 200) << a.text();
        taskId = a.data().value("taskId").toString();
        return a.data().value("files").toArray().at(0).toObject().value("fileId").toString();
    }

    // Where the front proxy writes chunk `idx` of a file.
    QString chunkFile(const QString &fileId, int idx) const
    {
        return server.dir().file(QStringLiteral("data/task/node-test/tenant-%1/%2/%3/chunk/%4")
                                     .arg(tenant)
                                     .arg(taskId, fileId)
                                     .arg(idx, 6, 10, QLatin1Char('0')));
    }
    void writeChunk(const QString &fileId, int idx, const QByteArray &bytes) const
    {
        QFile f(chunkFile(fileId, idx));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << chunkFile(fileId, idx).toStdString();
        f.write(bytes);
    }
    static QByteArray chunkOf(const QByteArray &content, int idx) { return content.mid(idx * kChunk, kChunk); }

    Answer ack(const QString &fileId, int idx, const QByteArray &declared, bool merkle) const
    {
        QJsonObject body{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", idx}};
        if (merkle) {
            body.insert("chunkLength", declared.size());
            body.insert("chunkSha256", kivstest::sha256Hex(declared));
        }
        return call("POST", "acknowledge", body);
    }
    // Writes and acknowledges the chunks [from, to) of a file.
    void upload(const QString &fileId, const QByteArray &content, int from, int to, bool merkle) const
    {
        for (int i = from; i < to; ++i) {
            writeChunk(fileId, i, chunkOf(content, i));
            const Answer a = ack(fileId, i, chunkOf(content, i), merkle);
            ASSERT_EQ(a.status, 200) << i << " " << a.text();
        }
    }
    Answer batch(const QString &fileId, const QByteArray &content) const
    {
        QJsonArray chunks;
        for (int i = 0; i * kChunk < content.size(); ++i) {
            const QByteArray c = chunkOf(content, i);
            chunks.append(QJsonObject{{"chunkIdx", i}, {"chunkLength", c.size()}, {"chunkSha256", kivstest::sha256Hex(c)}});
        }
        return call("POST", "chunk-manifest/batch", QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"chunks", chunks}});
    }
    Answer commit(const QString &fileId, const QByteArray &content) const
    {
        const int chunks = static_cast<int>((content.size() + kChunk - 1) / kChunk);
        return call("POST", "chunk-manifest/commit",
                    QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"manifestLeafCount", chunks},
                                {"merkleRoot", rootOf(content)}});
    }
    Answer resume(const QString &name, const QByteArray &content, bool withSha) const
    {
        QJsonObject entry{{"name", name}, {"size", content.size()}};
        if (withSha)
            entry.insert("sha256", kivstest::sha256Hex(content));
        return call("POST", "resume",
                    QJsonObject{{"taskId", taskId},
                                {"fileList", QJsonObject{{"fileCnt", 1}, {"totalSize", content.size()},
                                                         {"fileList", QJsonArray{entry}}}}});
    }
    QString fileValue(const QString &fileId, const QString &column) const
    {
        return fx.exec(QStringLiteral("SELECT f.%1 FROM task_file f JOIN task t ON t.id=f.task_pk WHERE t.task_id=? "
                                      "AND f.file_id=?")
                           .arg(column),
                       {taskId, fileId})
            .toString();
    }
    qint64 filePk(const QString &fileId) const { return fileValue(fileId, "id").toLongLong(); }

    // The file assembled from its chunk files as finalisation will, and its digests.
    void expectAssembledEquals(const QString &fileId, const QByteArray &content)
    {
        QByteArray assembled;
        for (int i = 0; i * kChunk < content.size(); ++i) {
            QFile f(chunkFile(fileId, i));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            assembled += f.readAll();
        }
        EXPECT_EQ(assembled, content);
        const QString finalPath = server.dir().file("assembled-" + fileId);
        QFile out(finalPath);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(assembled);
        out.close();
        QString wholeSha, root, err;
        ASSERT_TRUE(KivsUploadManifestService(fx.db()).finalHashes(filePk(fileId), finalPath, &wholeSha, &root, &err))
            << err.toStdString();
        EXPECT_EQ(wholeSha, kivstest::sha256Hex(content));
        if (fileValue(fileId, "hash_scheme") == QLatin1String("chunk-merkle-v1"))
            EXPECT_EQ(root, rootOf(content));
        else
            EXPECT_EQ(wholeSha, fileValue(fileId, "sha256_client"));
    }

    // Kills the server without letting it finish anything, then starts it again on the same data.
    void killAndRestart()
    {
        ASSERT_EQ(::kill(static_cast<pid_t>(server.pid()), SIGKILL), 0);
        server.stop();
        QString err;
        ASSERT_TRUE(server.start(&err)) << err.toStdString() << server.output().toStdString();
    }

    ServerLauncher server;
    mutable SessionFixture fx;
    qint64 tenant = 0;
    QString token;
    QString taskId;
};

TEST_F(UploadE2e, CapabilitiesNameSchemesChunkSizeAndBatchLimit)
{
    const Answer a = call("GET", "upload-capabilities");
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data(), (QJsonObject{{"supportedHashSchemes", QJsonArray{"whole-sha256-v0", "chunk-merkle-v1"}},
                                     {"preferredHashScheme", "chunk-merkle-v1"},
                                     {"chunkSize", kChunk},
                                     {"manifestBatchLimit", 128}}));
    EXPECT_EQ(call("POST", "upload-capabilities").status, 405);
}

TEST_F(UploadE2e, WholeFileUploadSurvivesAKilledServer)
{
    const QByteArray content = kivstest::patternedBytes(5 * kChunk + 100, 'w');
    const QString fileId = create("whole.bin", content, false);
    upload(fileId, content, 0, 3, false);
    // The proxy wrote chunk 3 but its acknowledgement never reached the server.
    writeChunk(fileId, 3, chunkOf(content, 3));
    killAndRestart();

    Answer r = resume("whole.bin", content, false);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.code(), QStringLiteral("resume_content_sha256_required"));
    r = resume("whole.bin", content, true);
    ASSERT_EQ(r.status, 200) << r.text();
    const QJsonObject f = r.data().value("files").toArray().at(0).toObject();
    EXPECT_EQ(f.value("missingChunks").toArray(), (QJsonArray{3, 4, 5}));
    EXPECT_EQ(f.value("fileId").toString(), fileId);
    EXPECT_FALSE(r.data().value("storageReservationId").toString().isEmpty());

    // A short chunk is refused and asked for again; the right bytes are taken.
    writeChunk(fileId, 4, chunkOf(content, 4).left(kChunk - 1));
    Answer a = ack(fileId, 4, {}, false);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), QStringLiteral("bad_chunk_size"));
    r = resume("whole.bin", content, true);
    EXPECT_EQ(r.data().value("files").toArray().at(0).toObject().value("missingChunks").toArray(), (QJsonArray{3, 4, 5}));
    upload(fileId, content, 3, 6, false);
    EXPECT_EQ(fileValue(fileId, "status"), QStringLiteral("R"));
    EXPECT_EQ(fileValue(fileId, "chunk_fin_cnt"), QStringLiteral("6"));
    expectAssembledEquals(fileId, content);
    EXPECT_EQ(fx.exec("SELECT COUNT(*) FROM audit_event WHERE event_type='send.file.complete' AND task_id=?", {taskId})
                  .toInt(),
              1);
}

// A task may hold two files of one name and size. A resume gives each entry its own file: the one
// whose digest it declares, and a file attached twice resolves to both of its copies.
TEST_F(UploadE2e, ResumeGivesEachEntryOfOneNameAndSizeItsOwnFile)
{
    const QByteArray first = kivstest::patternedBytes(2 * kChunk + 5, 'a');
    const QByteArray second = kivstest::patternedBytes(2 * kChunk + 5, 'b');
    const struct {
        const char *name;
        QList<QByteArray> contents;
    } cases[] = {{"different contents", {first, second}}, {"one file twice", {first, first}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonArray list;
        for (const QByteArray &content : c.contents)
            list.append(QJsonObject{{"name", "same.bin"}, {"size", content.size()},
                                    {"sha256", kivstest::sha256Hex(content)}});
        const qint64 total = c.contents[0].size() + c.contents[1].size();
        const QJsonObject fileList{{"fileCnt", 2}, {"totalSize", total}, {"fileList", list}};
        const Answer created = call("POST", "create",
                                    QJsonObject{{"recipients", QJsonArray{"bob"}},
                                                {"subject", "twins"},
                                                {"approverUsernames", QJsonArray{"appr1"}},
                                                {"fileList", fileList}});
        ASSERT_EQ(created.status, 200) << created.text();
        taskId = created.data().value("taskId").toString();
        const QJsonArray ids = created.data().value("files").toArray();
        const QString id0 = ids.at(0).toObject().value("fileId").toString();
        const QString id1 = ids.at(1).toObject().value("fileId").toString();
        upload(id1, c.contents[1], 0, 1, false);

        // The entries in the other order than at creation.
        const Answer r = call("POST", "resume",
                              QJsonObject{{"taskId", taskId},
                                          {"fileList", QJsonObject{{"fileCnt", 2}, {"totalSize", total},
                                                                   {"fileList", QJsonArray{list[1], list[0]}}}}});
        ASSERT_EQ(r.status, 200) << r.text();
        const QJsonArray files = r.data().value("files").toArray();
        ASSERT_EQ(files.size(), 2);
        QStringList resolved{files[0].toObject().value("fileId").toString(),
                             files[1].toObject().value("fileId").toString()};
        resolved.sort();
        EXPECT_EQ(resolved, (QStringList{id0, id1}));
        if (c.contents[0] != c.contents[1]) {
            EXPECT_EQ(files[0].toObject().value("fileId").toString(), id1);
            EXPECT_EQ(files[0].toObject().value("missingChunks").toArray(), (QJsonArray{1, 2}));
            EXPECT_EQ(files[1].toObject().value("missingChunks").toArray(), (QJsonArray{0, 1, 2}));
        }
    }
}

TEST_F(UploadE2e, MerkleUploadCommitsAndReopensLostChunksAfterAKill)
{
    const QByteArray content = kivstest::patternedBytes(6 * kChunk + 7, 'm');
    const QString fileId = create("tree.bin", content, true);
    upload(fileId, content, 0, 4, true);
    killAndRestart();

    // Before the commit the merkle upload cannot be resumed; the client acknowledges the rest.
    Answer r = resume("tree.bin", content, false);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.code(), QStringLiteral("resume_manifest_not_committed"));
    // A short chunk and an altered one of the right length are refused at acknowledgement.
    writeChunk(fileId, 4, chunkOf(content, 4).left(100));
    Answer a = ack(fileId, 4, chunkOf(content, 4), true);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), QStringLiteral("chunk_length_mismatch"));
    QByteArray altered = chunkOf(content, 5);
    altered[10] = static_cast<char>(altered[10] ^ 0x01);
    writeChunk(fileId, 5, altered);
    a = ack(fileId, 5, chunkOf(content, 5), true);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), QStringLiteral("chunk_hash_mismatch"));
    EXPECT_EQ(fileValue(fileId, "chunk_fin_cnt"), QStringLiteral("4"));

    // A commit before every chunk is in fails and leaves the manifest building.
    ASSERT_EQ(batch(fileId, content).status, 200);
    a = commit(fileId, content);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), QStringLiteral("manifest_incomplete"));
    EXPECT_EQ(fileValue(fileId, "manifest_state"), QStringLiteral("building"));
    upload(fileId, content, 4, 7, true);
    EXPECT_EQ(fileValue(fileId, "status"), QStringLiteral("W")) << "chunks verified, manifest still open";
    a = commit(fileId, content);
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data().value("merkleRoot").toString(), rootOf(content));
    EXPECT_EQ(commit(fileId, content).data(), a.data()) << "a repeated commit answers the same";
    EXPECT_EQ(fileValue(fileId, "status"), QStringLiteral("R"));

    // The server dies; a stored chunk is lost and another damaged meanwhile.
    killAndRestart();
    // The restarted server's first finalize tick takes the ready file and, without a scanner
    // here, lets it go again; the client resumes after that.
    const auto released = [&] {
        return fx.exec("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?", {filePk(fileId)}).toInt() > 0
               && fileValue(fileId, "finalize_started_at").isEmpty();
    };
    ASSERT_TRUE(kivstest::waitUntil(released, 10000));
    ASSERT_TRUE(QFile::remove(chunkFile(fileId, 2)));
    QByteArray damaged = chunkOf(content, 6);
    damaged[0] = static_cast<char>(damaged[0] ^ 0x7f);
    writeChunk(fileId, 6, damaged);
    r = resume("tree.bin", content, false);
    ASSERT_EQ(r.status, 200) << r.text();
    const QJsonObject f = r.data().value("files").toArray().at(0).toObject();
    EXPECT_EQ(f.value("missingChunks").toArray(), (QJsonArray{2, 6}));
    EXPECT_EQ(f.value("chunkFinCnt").toInt(), 5);
    EXPECT_EQ(f.value("expectedChunks").toArray().at(1).toObject().value("chunkSha256").toString(),
              kivstest::sha256Hex(chunkOf(content, 6)));
    EXPECT_EQ(fileValue(fileId, "status"), QStringLiteral("W"));
    upload(fileId, content, 2, 3, true);
    upload(fileId, content, 6, 7, true);
    EXPECT_EQ(fileValue(fileId, "status"), QStringLiteral("R"));
    EXPECT_EQ(fileValue(fileId, "manifest_state"), QStringLiteral("committed"));
    expectAssembledEquals(fileId, content);
}

TEST_F(UploadE2e, AlteredWholeFileChunkIsFoundOnlyByTheWholeDigestAndIsSentAgainAfterARetry)
{
    // Under "whole-sha256-v0" the server cannot see an altered chunk of the right length when it is
    // acknowledged: the file completes, and the whole-file digest of its bytes differs from the one
    // the client declared, which is what finalisation compares.
    const QByteArray content = kivstest::patternedBytes(2 * kChunk + 5, 'a');
    const QString fileId = create("whole-altered.bin", content, false);
    upload(fileId, content, 0, 2, false);
    QByteArray altered = chunkOf(content, 2);
    altered[1] = static_cast<char>(altered[1] ^ 0x20);
    writeChunk(fileId, 2, altered);
    const Answer a = ack(fileId, 2, {}, false);
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_TRUE(a.data().value("fileDone").toBool());
    // Finalisation (its tick comes with a start here) hashes the assembled bytes and fails the file
    // on the declared digest.
    ASSERT_EQ(server.stop(), 0) << server.output().toStdString();
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    ASSERT_TRUE(kivstest::waitUntil([&] { return fileValue(fileId, "error_code") == QLatin1String("hash_mismatch"); },
                                    30000))
        << fileValue(fileId, "status").toStdString() << " " << fileValue(fileId, "error_code").toStdString();
    EXPECT_EQ(fileValue(fileId, "status"), QStringLiteral("E"));
    EXPECT_EQ(fileValue(fileId, "sha256_client"), kivstest::sha256Hex(content));
    // Hashing the same bytes again would fail the same way: the retry takes the file again from its
    // first chunk, the sender uploads it anew, and this time its bytes hash to the declared digest
    // (it then waits for the virus scan, which this node has none for).
    const Answer retry = call("POST", "retry", QJsonObject{{"taskId", taskId}});
    ASSERT_EQ(retry.status, 200) << retry.text();
    EXPECT_EQ(retry.data().value("status").toString(), QStringLiteral("W"));
    EXPECT_EQ(fileValue(fileId, "status") + "|" + fileValue(fileId, "chunk_fin_cnt"), QStringLiteral("W|0"));
    upload(fileId, content, 0, 3, false);
    EXPECT_EQ(fileValue(fileId, "status"), QStringLiteral("R"));
    ASSERT_EQ(server.stop(), 0) << server.output().toStdString();
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    const auto hashFact = [&] {
        return fx.exec("SELECT status || '/' || COALESCE(reason_code, '') FROM task_security_processing WHERE "
                       "file_pk=? AND step_key='hash'",
                       {filePk(fileId)})
            .toString();
    };
    EXPECT_TRUE(kivstest::waitUntil([&] { return hashFact() == QLatin1String("done/hash_verified"); }, 30000))
        << hashFact().toStdString() << " " << fileValue(fileId, "status").toStdString() << "\n"
        << server.output().toStdString();
    EXPECT_NE(fileValue(fileId, "status"), QStringLiteral("E"));
}

TEST_F(UploadE2e, ManifestBatchLimitsAndRefusals)
{
    const QByteArray content = kivstest::patternedBytes(3 * kChunk, 'b');
    const QString fileId = create("limits.bin", content, true);
    QJsonArray tooMany;
    for (int i = 0; i < 129; ++i)
        tooMany.append(QJsonObject{{"chunkIdx", 0}, {"chunkLength", kChunk}, {"chunkSha256", kivstest::sha256Hex("x")}});
    Answer a = call("POST", "chunk-manifest/batch", QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"chunks", tooMany}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), QStringLiteral("bad_manifest_batch"));
    a = call("POST", "chunk-manifest/batch", QJsonObject{{"taskId", taskId}, {"fileId", fileId}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), QStringLiteral("bad_manifest_batch"));
    a = call("POST", "chunk-manifest/commit",
             QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"manifestLeafCount", 3},
                         {"merkleRoot", rootOf(content).toUpper()}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), QStringLiteral("bad_merkle_root"));
    a = call("POST", "acknowledge", QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", "0"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), QStringLiteral("bad_send_ack_request"));
    EXPECT_EQ(call("GET", "chunk-manifest/batch").status, 405);
}

} // namespace
