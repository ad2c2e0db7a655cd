// Finalisation over the started server with a real clamd: files uploaded through the upload routes
// (chunk files written where the front proxy writes them) are assembled, hashed, scanned,
// encrypted and committed by the finalize worker inside the server. Also: an infected file, a
// hash mismatch, clamd stopped during finalisation and started again, and the server killed in
// the middle of a finalisation and restarted.
#include "antivirus/kivs_antivirus.h"
#include "base/kivs_hash.h"
#include "crypto/kivs_crypto.h"
#include "crypto/kivs_local_key_store.h"
#include "crypto/kivs_rado_provider.h"
#include "support/kivs_clamd_launcher.h"
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"
#include "support/kivs_test_support.h"
#include "task/kivs_task.h"
#include "task/kivs_task_file_crypto.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using kivstest::ClamdLauncher;
using kivstest::HttpClient;
using kivstest::ServerLauncher;
using kivstest::SessionFixture;

const QString kArea = QStringLiteral("/api/v2/transfers/outbound-transfers/");

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class FinalizeE2e : public ::testing::Test {
protected:
    // `chunk` bytes per chunk for the uploads of this test; a claim counts as stale after
    // `staleSec` seconds.
    void startAll(int chunk = 1024, int staleSec = 1)
    {
        chunkSize = chunk;
        QString err;
        ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
        server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        server.config().insert("storage", QJsonObject{{"admissionEnabled", true}});
        server.config().insert("transfer", QJsonObject{{"chunkSize", chunk}, {"maxChunkCount", 1000}});
        server.config().insert("xfer", QJsonObject{{"pollIntervalMs", 100}, {"finalizeStaleSec", staleSec}});
        server.config().insert("antivirus", clamd.antivirusJson());
        server.config().insert("crypto", QJsonObject{{"enabled", true},
                                                     {"bulkProvider", "openssl"},
                                                     {"masterKeyPath", server.dir().file("master.key")}});
        ASSERT_TRUE(server.start(&err)) << err.toStdString() << server.output().toStdString();
        ASSERT_TRUE(fx.open(server.configPath(), &err)) << err.toStdString();
        tenant = fx.addTenant("corp-fin");
        const qint64 alice = fx.addUser(tenant, "corp-fin", "alice");
        fx.addUser(tenant, "corp-fin", "bob");
        fx.addApprover(tenant, "corp-fin", "appr1");
        token = fx.sessionFor(alice);
        ASSERT_FALSE(token.isEmpty());
    }

    QJsonObject call(const QString &path, const QJsonObject &body, int *status = nullptr) const
    {
        HttpClient client(server.host(), server.port());
        const auto reply = client.request("POST", (kArea + path).toUtf8(),
                                          {{"Content-Type", "application/json"},
                                           {"Authorization", "Bearer " + token.toUtf8()}},
                                          QJsonDocument(body).toJson(QJsonDocument::Compact));
        if (status)
            *status = reply.status;
        return QJsonDocument::fromJson(reply.body).object();
    }

    // Creates a task of one file whose client digest is `declared` (the content's by default),
    // writes and acknowledges every chunk; the file id.
    QString upload(const QByteArray &content, const QString &declared = QString())
    {
        const QJsonObject file{{"name", "report.bin"}, {"size", content.size()},
                               {"sha256", declared.isEmpty() ? kivstest::sha256Hex(content) : declared}};
        int status = 0;
        const QJsonObject created = call("create",
                                         QJsonObject{{"recipients", QJsonArray{"bob"}},
                                                     {"subject", "finalize"},
                                                     {"approverUsernames", QJsonArray{"appr1"}},
                                                     {"fileList", QJsonObject{{"fileCnt", 1},
                                                                              {"totalSize", content.size()},
                                                                              {"fileList", QJsonArray{file}}}}},
                                         &status);
        EXPECT_EQ(status, 200) << QJsonDocument(created).toJson().toStdString();
        const QJsonObject data = created.value("data").toObject();
        taskId = data.value("taskId").toString();
        const QString fileId = data.value("files").toArray().at(0).toObject().value("fileId").toString();
        for (qint64 i = 0; i * chunkSize < content.size(); ++i) {
            QFile f(chunkFile(fileId, static_cast<int>(i)));
            EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(content.mid(i * chunkSize, chunkSize));
            f.close();
            call("acknowledge", QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", i}}, &status);
            EXPECT_EQ(status, 200) << i;
        }
        return fileId;
    }

    QString fileDir(const QString &fileId) const
    {
        return server.dir().file(QStringLiteral("data/task/node-test/tenant-%1/%2/%3").arg(tenant).arg(taskId, fileId));
    }
    QString chunkFile(const QString &fileId, int idx) const
    {
        return fileDir(fileId) + QStringLiteral("/chunk/%1").arg(idx, 6, 10, QLatin1Char('0'));
    }
    QVariant fileValue(const QString &fileId, const QString &column) const
    {
        return fx.exec(QStringLiteral("SELECT f.%1 FROM task_file f JOIN task t ON t.id=f.task_pk WHERE t.task_id=? "
                                      "AND f.file_id=?")
                           .arg(column),
                       {taskId, fileId});
    }
    QString factOf(const QString &fileId, const QString &stage) const
    {
        return fx.exec(QStringLiteral("SELECT p.status || '/' || COALESCE(p.reason_code, '') FROM task_security_processing p "
                                      "WHERE p.file_pk=? AND p.step_key=?"),
                       {fileValue(fileId, "id"), stage})
            .toString();
    }
    // Polls the server's database (the worker runs on its own) until `done` holds or 60 s pass.
    static bool waitFor(const std::function<bool()> &done, int ms = 60000) { return kivstest::waitUntil(done, ms); }
    bool waitForStatus(const QString &fileId, const QString &status, int ms = 60000) const
    {
        return waitFor([&] { return fileValue(fileId, "status").toString() == status; }, ms);
    }

    // The cipher file decrypted with its stored metadata; empty when that fails.
    QByteArray decrypted(const QString &fileId) const
    {
        KivsTaskFileCrypto tasks(fx.config(), fx.db());
        KivsCryptoFileMeta meta;
        QString rel, err;
        if (!tasks.loadCryptoMeta(fileValue(fileId, "id").toLongLong(), &meta, &rel, &err))
            return {};
        RadoCryptoProvider provider;
        if (!provider.load(fx.config().crypto, &err))
            return {};
        KivsLocalKeyStore keys(&provider);
        KivsCryptoFileService files(&provider, &keys, &fx.config().crypto);
        const QString out = server.dir().file("decrypted-" + fileId);
        if (!files.decryptFile(QDir(fx.config().dataRoot).filePath(rel), out, fx.config().crypto.masterKeyPath, meta,
                               &err))
            return {};
        return readAll(out);
    }

    // The finished file as the pipeline must leave it.
    void expectFinalisedAndEncrypted(const QString &fileId, const QByteArray &content) const
    {
        // The status, the stage facts and the plain file's removal are not one commit: let the
        // worker finish the file before it is judged.
        waitFor([&] {
            return factOf(fileId, "integrity") == QLatin1String("done/finalized")
                   && factOf(fileId, "hash") == QLatin1String("done/hash_verified")
                   && factOf(fileId, "virus").startsWith(QLatin1String("done/"))
                   && !QFileInfo::exists(fileDir(fileId) + "/final");
        });
        EXPECT_EQ(fileValue(fileId, "status").toString(), QStringLiteral("F"));
        EXPECT_EQ(fileValue(fileId, "stage").toString(), QStringLiteral("E"));
        EXPECT_EQ(fileValue(fileId, "sha256_server").toString(), kivstest::sha256Hex(content));
        const qint64 pk = fileValue(fileId, "id").toLongLong();
        EXPECT_EQ(fx.exec("SELECT plain_sha256 FROM task_file_crypto WHERE file_pk=?", {pk}).toString(), kivstest::sha256Hex(content));
        const QString cipher = fileDir(fileId) + "/cipher/final.rado";
        EXPECT_EQ(fx.exec("SELECT cipher_sha256 FROM task_file_crypto WHERE file_pk=?", {pk}).toString(),
                  kivstest::sha256Hex(readAll(cipher)));
        EXPECT_FALSE(QFileInfo::exists(fileDir(fileId) + "/final"));
        EXPECT_FALSE(QFileInfo::exists(cipher + ".meta.json"));
        EXPECT_EQ(decrypted(fileId), content);
        EXPECT_EQ(factOf(fileId, "virus").section('/', 0, 0), QStringLiteral("done"));
        EXPECT_EQ(factOf(fileId, "hash"), QStringLiteral("done/hash_verified"));
        EXPECT_EQ(factOf(fileId, "integrity"), QStringLiteral("done/finalized"));
        EXPECT_EQ(fx.exec("SELECT COUNT(*) FROM content_artifact WHERE file_pk=? AND artifact_type='cipher' "
                          "AND state='durable'",
                          {pk})
                      .toInt(),
                  1);
        // Delivery is decided by the clean gate alone.
        KivsAntivirusService av(fx.config(), fx.db());
        QString err;
        int status = 0;
        EXPECT_TRUE(av.requireTaskFileClean(pk, &err, &status)) << err.toStdString();
    }

    // Holds the finaliser inside the write that ends `stage` ("crypto": the encryption's metadata
    // row; "virus": the scan's clean verdict), the stage's work done and its fact still "active":
    // a trigger on that write runs a query over some 10^13 rows, which only the kill ends. So a kill
    // once the stage is seen active falls inside it however fast or slow the machine is.
    void holdAtTheEndOf(const QString &stage)
    {
        fx.exec("CREATE TABLE IF NOT EXISTS test_hold_rows AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT "
                "x + 1 FROM c WHERE x < 2000) SELECT x FROM c");
        const QString write = stage == QLatin1String("crypto")
                                  ? QStringLiteral("BEFORE INSERT ON task_file_crypto")
                                  : QStringLiteral("BEFORE UPDATE OF status ON antivirus_scan_record WHEN "
                                                   "NEW.status='clean'");
        fx.exec(QStringLiteral("CREATE TRIGGER test_hold_stage_end %1 BEGIN SELECT COUNT(*) FROM test_hold_rows a, "
                               "test_hold_rows b, test_hold_rows c, test_hold_rows d; END")
                    .arg(write));
    }

    // `whileDown` runs between the kill and the restart.
    void killAndRestart(const std::function<void()> &whileDown = {})
    {
        ASSERT_EQ(::kill(static_cast<pid_t>(server.pid()), SIGKILL), 0);
        server.stop();
        if (whileDown)
            whileDown();
        QString err;
        ASSERT_TRUE(server.start(&err)) << err.toStdString() << server.output().toStdString();
    }

    ClamdLauncher clamd;
    ServerLauncher server;
    mutable SessionFixture fx;
    qint64 tenant = 0;
    QString token;
    QString taskId;
    int chunkSize = 1024;
};

TEST_F(FinalizeE2e, UploadedFileEndsScannedEncryptedAndFinalised)
{
    startAll();
    const QByteArray content = kivstest::patternedBytes(5 * 1024 + 300, 3);
    const QString fileId = upload(content);
    ASSERT_TRUE(waitForStatus(fileId, "F")) << fileValue(fileId, "error_code").toString().toStdString()
                                            << server.output().toStdString();
    expectFinalisedAndEncrypted(fileId, content);
    // Its task's send approval is submitted once the file is final: the task waits for its approver.
    QString state;
    kivstest::waitUntil(
        [&] {
            state = fx.exec("SELECT stage || status || approval_status || (approval_request_id IS NOT NULL) FROM task "
                            "WHERE task_id=?",
                            {taskId})
                        .toString();
            return state != QLatin1String("UWawaiting_files0");
        },
        20000, 50);
    EXPECT_EQ(state, QStringLiteral("UWpending1"));
    EXPECT_EQ(fx.exec("SELECT COUNT(*) FROM audit_event WHERE event_type='virus.scan.clean' AND task_id=? AND file_id=?",
                      {taskId, fileId})
                  .toInt(),
              1);
    // The same content again is not streamed a second time: the clean verdict is reused.
    const QString again = upload(content);
    ASSERT_TRUE(waitForStatus(again, "F"));
    EXPECT_EQ(fx.exec("SELECT reason_code FROM antivirus_scan_record WHERE file_pk=? ORDER BY id DESC LIMIT 1",
                      {fileValue(again, "id")})
                  .toString(),
              QStringLiteral("virus_scan_reused"));
    EXPECT_EQ(decrypted(again), content);
}

TEST_F(FinalizeE2e, InfectedFileAndHashMismatchEndInErrorWithTheirReason)
{
    startAll();
    const QString infected = upload(kivstest::eicarTestBytes());
    const QString infectedTask = taskId;
    ASSERT_TRUE(waitForStatus(infected, "E"));
    EXPECT_EQ(fileValue(infected, "error_code").toString(), QStringLiteral("virus_scan_blocked"));
    EXPECT_EQ(factOf(infected, "virus"), QStringLiteral("failed/virus_scan_blocked"));
    EXPECT_EQ(fx.exec("SELECT COUNT(*) FROM audit_event WHERE event_type='virus.scan.blocked' AND task_id=? AND file_id=?",
                      {infectedTask, infected})
                  .toInt(),
              1);
    EXPECT_FALSE(QFileInfo::exists(fileDir(infected) + "/cipher/final.rado"));
    KivsAntivirusService av(fx.config(), fx.db());
    QString err;
    int status = 0;
    EXPECT_FALSE(av.requireTaskFileClean(fileValue(infected, "id").toLongLong(), &err, &status));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, QStringLiteral("virus_scan_blocked"));

    // A chunk altered after the client hashed the file: assembled and refused on its digest.
    const QByteArray content = kivstest::patternedBytes(3000, 9);
    const QString altered = upload(content.left(2999) + "x", kivstest::sha256Hex(content));
    ASSERT_TRUE(waitForStatus(altered, "E"));
    EXPECT_EQ(fileValue(altered, "error_code").toString(), QStringLiteral("hash_mismatch"));
    EXPECT_EQ(factOf(altered, "hash"), QStringLiteral("failed/hash_mismatch"));
    EXPECT_EQ(fx.exec("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?", {fileValue(altered, "id")}).toInt(),
              0);
}

TEST_F(FinalizeE2e, FileWaitsWhileClamdIsDownAndFinishesWhenItIsBack)
{
    startAll();
    ASSERT_EQ(clamd.stop(), 0);
    const QByteArray content = kivstest::patternedBytes(4000, 21);
    const QString fileId = upload(content);
    const qint64 pk = fileValue(fileId, "id").toLongLong();
    // Several ticks meet the outage; the file is neither failed nor finished meanwhile.
    ASSERT_TRUE(waitFor([&] {
        return fx.exec("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=? AND status<>'clean'", {pk}).toInt()
               >= 3;
    }));
    EXPECT_EQ(fileValue(fileId, "status").toString(), QStringLiteral("R"));
    EXPECT_EQ(fx.exec("SELECT COUNT(*) FROM task_event WHERE event_type='file.finalize_failed' AND file_pk=?", {pk})
                  .toInt(),
              0);
    QString err;
    ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
    ASSERT_TRUE(waitForStatus(fileId, "F")) << fileValue(fileId, "error_code").toString().toStdString();
    expectFinalisedAndEncrypted(fileId, content);
}

// The server is killed while it encrypts (or, in the second run, while clamd scans) a large file,
// held at the end of that stage; the restarted server takes over its earlier process's claim, scan
// attempt and leases at once (not after the ten minutes of a stale claim or the five of a scan
// lease) and the file ends finalised with its digests.
TEST_F(FinalizeE2e, KilledMidFinalisationIsTakenOverAtOnceOnRestart)
{
    startAll(1 << 20, 600);
    for (const char *stage : {"crypto", "virus"}) {
        const QByteArray content = kivstest::patternedBytes(32LL << 20, stage[0]);
        holdAtTheEndOf(stage);
        const QString fileId = upload(content);
        const qint64 pk = fileValue(fileId, "id").toLongLong();
        ASSERT_TRUE(waitFor([&] { return factOf(fileId, stage).startsWith(QLatin1String("active")); }, 120000))
            << stage << " " << factOf(fileId, stage).toStdString() << " "
            << fileValue(fileId, "status").toString().toStdString();
        killAndRestart([&] { fx.exec("DROP TRIGGER test_hold_stage_end"); });
        ASSERT_TRUE(waitForStatus(fileId, "F", 90000))
            << stage << " " << fileValue(fileId, "error_code").toString().toStdString() << server.output().toStdString();
        EXPECT_EQ(fx.exec("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=? AND status IN "
                          "('pending','scanning')",
                          {pk})
                      .toInt(),
                  0);
        expectFinalisedAndEncrypted(fileId, content);
        EXPECT_EQ(fx.exec("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?", {pk}).toInt(), 1);
        EXPECT_FALSE(QFileInfo::exists(fileDir(fileId) + "/final"));
        EXPECT_EQ(QDir(fileDir(fileId) + "/cipher").entryList(QDir::Files | QDir::Hidden), QStringList{"final.rado"});
    }
}

} // namespace
