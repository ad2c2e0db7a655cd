// Cross-node transfer between two server processes on this machine, each with its own
// configuration, data root, database, node id, port and front proxy with the node-facing TLS
// server, trusting each other through certificates of the test authority and listing each other
// as pinned peers (tests/support/kivs_node_pair.h).
// First the protocol by hand: node B's descriptor posted to A creates the mirror task, a chunk is
// pulled from B's file channel, the acknowledgement finishes B's task. Then the transfer workers
// alone carry a released task from B to its recipient on A, also while the destination or the
// source is stopped in the middle, and a destination without room keeps the task waiting for
// storage until its deadline fails it.
#include "base/kivs_config.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "crypto/kivs_crypto.h"
#include "crypto/kivs_local_key_store.h"
#include "crypto/kivs_rado_provider.h"
#include "db/kivs_db.h"
#include "support/kivs_clamd_launcher.h"
#include "support/kivs_node_pair.h"
#include "support/kivs_test_pki.h"
#include "support/kivs_test_support.h"
#include "task/kivs_task.h"
#include "task/kivs_task_file_crypto.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <csignal>

using namespace kivstest;

namespace {

const QString kTask = QStringLiteral("01JTWONODE0000000000000000");

using kivstest::waitUntil;

// The two nodes; each test configures their workers before start().
class XferTwoNodes : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!a.proxy().available())
            GTEST_SKIP() << NginxLauncher::missingMessage().toStdString();
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
            GTEST_SKIP() << "curl is needed";
        TransferNode::pair(pki, a, b);
    }

    // Small chunks, short intervals and waits, several chunks in flight.
    void fastWorkers(TransferNode &node, int maxRetryCount = 50)
    {
        node.server().config().insert("xfer", QJsonObject{{"pollIntervalMs", 100},
                                                           {"retryDelaySec", 1},
                                                           {"maxRetryCount", maxRetryCount},
                                                           {"xferConcurrency", 4}});
        // The scheduled content pass also ends expired storage waits; these tests watch the
        // transfer worker do it, so the pass runs only at start-up, before any task exists (a test
        // that depends on it waits for that pass with waitForStartUpContentPass).
        node.server().config().insert("maintenance", QJsonObject{{"intervalSeconds", 3600}});
    }

    void startBoth()
    {
        QString err;
        ASSERT_TRUE(a.start(&err)) << err.toStdString();
        ASSERT_TRUE(b.start(&err)) << err.toStdString();
        a.sql("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
              "VALUES(5, 'corp-test', 'A', 0, 1, 1)");
        a.sql("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, updated_at) "
              "VALUES('corp-test', 5, 'bob', 'user', 0, 1, 1)");
        b.sql("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES('corp-test', 'B', 0, 1, 1)");
        tenantB = b.sql("SELECT id FROM tenant_corp WHERE corp_id='corp-test'").toLongLong();
    }

    // Node B's released cross-node task for `recipient` on node A: one finished, clean file of
    // `content` in chunks of `chunkSize`, stored where B's file channel serves them.
    qint64 releaseTaskOnB(qint64 chunkSize = 4, const QString &recipient = QStringLiteral("bob"))
    {
        const qint64 chunks = (content.size() + chunkSize - 1) / chunkSize;
        // Not the worker's until its file is in place: a retry count no limit lets through.
        b.sql("INSERT INTO task(task_id, tenant_id, corp_id, local_node, src_node, dst_node, display_no, src_user, "
              "dst_user, dst_type, subject, stage, status, retry_count, created_at, updated_at) VALUES(?, ?, "
              "'corp-test', 'node-b', 'node-b', 'node-a', '000007', 'alice', ?, 'user', 'reports', 'X', 'W', "
              "100000, 1, 1)",
              {kTask, tenantB, recipient});
        const qint64 taskPk = b.sql("SELECT id FROM task WHERE task_id=?", {kTask}).toLongLong();
        b.sql("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, dst_type, "
              "display_text, department_snapshot, title_snapshot, organization_info_source, ordinal, created_at) "
              "VALUES(?, 'corp-test', ?, ?, ?, 'node-a', 'user', 'Bob', 'Sales', 'Lead', 'snapshot', 0, 1)",
              {taskPk, tenantB, kTask, recipient});
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        b.sql("INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, sha256_server, chunk_size, chunk_cnt, "
              "chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at) VALUES(?, 'F000001', 'a.bin', ?, ?, "
              "?, ?, ?, ?, ?, 'X', 'F', 1, 1)",
              {taskPk, content.size(), digest, digest, chunkSize, chunks, chunks,
               QByteArray(int((chunks + 7) / 8), char(0xFF))});
        b.sql("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, status, "
              "updated_at, engine_version, signature_version, signature_db_updated_at) SELECT t.corp_id, t.tenant_id, "
              "'task_file', CAST(f.id AS TEXT), t.id, f.id, 'clean', 1, '1.4.6', '1', 1 FROM task_file f JOIN task t "
              "ON t.id=f.task_pk");
        KivsConfig paths;
        paths.dataRoot = b.dataRoot();
        for (qint64 i = 0; i < chunks; ++i)
            writeBytes(chunkPath(paths, "node-b", tenantStorageSegment(tenantB), kTask, "F000001", int(i)),
                       content.mid(i * chunkSize, chunkSize));
        b.sql("UPDATE task SET retry_count=0 WHERE id=?", {taskPk});
        return taskPk;
    }

    // The descriptor of the task as node B's transfer worker builds it.
    QJsonObject describeOnB(qint64 taskPk)
    {
        QString err;
        const KivsConfig config = KivsConfig::fromJsonFile(b.server().configPath(), &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        KivsDb db(config);
        EXPECT_TRUE(db.open(&err)) << err.toStdString();
        const QJsonObject d = KivsTaskService(config, db.db()).xferPayloadForTask(taskPk, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return d;
    }

    qint64 chunksOnA() { return a.sql("SELECT COALESCE(SUM(chunk_fin_cnt), 0) FROM task_file").toLongLong(); }
    QString stateOnA() { return a.sql("SELECT status FROM task WHERE task_id=?", {kTask}).toString(); }
    QString stateOnB() { return b.sql("SELECT status FROM task WHERE task_id=?", {kTask}).toString(); }

    // The received file on A as its recipient gets it: A's finalisation encrypted it with A's own
    // key; decrypted with its stored metadata. Empty when that fails.
    QByteArray finalOnA()
    {
        QString err;
        const KivsConfig config = KivsConfig::fromJsonFile(a.server().configPath(), &err);
        KivsDb db(config);
        if (!db.open(&err))
            return {};
        KivsCryptoFileMeta meta;
        QString rel;
        if (!KivsTaskFileCrypto(config, db.db())
                 .loadCryptoMeta(a.sql("SELECT id FROM task_file").toLongLong(), &meta, &rel, &err)) {
            ADD_FAILURE() << err.toStdString();
            return {};
        }
        RadoCryptoProvider provider;
        if (!provider.load(config.crypto, &err))
            return {};
        KivsLocalKeyStore keys(&provider);
        KivsCryptoFileService files(&provider, &keys, &config.crypto);
        const QString out = a.file("received.bin");
        if (!files.decryptFile(QDir(config.dataRoot).filePath(rel), out, config.crypto.masterKeyPath, meta, &err)) {
            ADD_FAILURE() << err.toStdString();
            return {};
        }
        QFile f(out);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Waits until both tasks are finished: A's acknowledged, B's finished by the acknowledgement.
    void expectDelivered(int ms)
    {
        EXPECT_TRUE(waitUntil(
            [&] {
                return stateOnB() == "F"
                       && a.sql("SELECT xfer_ack_at IS NOT NULL FROM task WHERE task_id=?", {kTask}).toInt() == 1;
            },
            ms))
            << "A: " << stateOnA().toStdString() << " " << chunksOnA() << " chunks, "
            << a.sql("SELECT COALESCE(error_code, '') FROM task WHERE task_id=?", {kTask}).toString().toStdString()
            << "; B: " << stateOnB().toStdString() << "\n"
            << a.server().output().toStdString() << b.server().output().toStdString();
        EXPECT_EQ(stateOnA(), "F");
        EXPECT_EQ(a.sql("SELECT status FROM task_file").toString(), "F");
        EXPECT_EQ(a.sql("SELECT sha256_server FROM task_file").toString(),
                  QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
        const QByteArray received = finalOnA();
        EXPECT_EQ(received.size(), content.size());
        EXPECT_TRUE(received == content) << "the received bytes differ";
    }

    // A's clamd scans the received file during its finalisation.
    static void SetUpTestSuite()
    {
        clamd = std::make_unique<ClamdLauncher>();
        QString err;
        if (!clamd->start(&err))
            clamdError = err;
    }
    static void TearDownTestSuite() { clamd.reset(); }

    // The destination's finalisation: scanned by the shared clamd, encrypted with its own key.
    void withClamd(TransferNode &node)
    {
        ASSERT_TRUE(clamdError.isEmpty()) << clamdError.toStdString();
        node.server().config().insert("antivirus", clamd->antivirusJson());
        node.server().config().insert("crypto", QJsonObject{{"enabled", true},
                                                            {"bulkProvider", "openssl"},
                                                            {"masterKeyPath", node.file("master.key")}});
    }

    // Both nodes with fast workers, the destination scanning and encrypting, started.
    void startScanningPair()
    {
        fastWorkers(a);
        fastWorkers(b);
        withClamd(a);
        if (!HasFatalFailure())
            startBoth();
    }

    static inline std::unique_ptr<ClamdLauncher> clamd;
    static inline QString clamdError;

    TestPki pki;
    TransferNode a{QStringLiteral("node-a")}, b{QStringLiteral("node-b")};
    qint64 tenantB = 0;
    QByteArray content = QByteArrayLiteral("abcdef");
};

// Each node still holds the claims of the transfer it just carried (for three minutes after
// their last renewal). A node stopped in order gives them back at its stop, and its next start
// has nothing to take over; a node killed leaves them, and its next start takes them over.
TEST_F(XferTwoNodes, AnOrderedStopGivesBackItsTransferClaimsAndAKilledNodesAreTakenOver)
{
    startScanningPair();
    ASSERT_FALSE(HasFatalFailure());
    content = kivstest::patternedBytes(40 * 1024 + 123);
    releaseTaskOnB(4096);
    expectDelivered(60000);
    const QRegularExpression someClaims(QStringLiteral(" transfer claims=[1-9][0-9]*$"));
    const struct {
        const char *name;
        TransferNode *node;
        bool killed;
    } cases[] = {
        {"the destination, stopped in order", &a, false},
        {"the source, killed", &b, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TransferNode &n = *c.node;
        ASSERT_GT(n.sql("SELECT COUNT(*) FROM xfer_diagnostic WHERE claim_expires_at>CAST(strftime('%s','now') AS "
                        "INTEGER)")
                      .toLongLong(),
                  0);
        if (c.killed) {
            ASSERT_EQ(::kill(static_cast<pid_t>(n.server().pid()), SIGKILL), 0);
            n.server().stop();
            n.proxy().stop();
        } else {
            n.stop();
            const QString stopped = n.server().output();
            const qsizetype at = stopped.indexOf(QLatin1String(" gave back the work it held at its stop: "));
            ASSERT_GE(at, 0) << stopped.toStdString();
            EXPECT_TRUE(someClaims.match(stopped.mid(at).section(QLatin1Char('\n'), 0, 0)).hasMatch())
                << stopped.toStdString();
        }
        QString err;
        ASSERT_TRUE(n.start(&err)) << err.toStdString();
        const QString line = takeoverLine(n.server().output());
        if (c.killed) {
            EXPECT_TRUE(line.contains(QLatin1String(" took over the work an earlier process left: scan attempts=0 "
                                                    "finalizations=0 jobs=0 leases=0 transfer claims=")))
                << line.toStdString();
            EXPECT_TRUE(someClaims.match(line).hasMatch()) << line.toStdString();
        } else {
            EXPECT_TRUE(line.endsWith(QLatin1String(": no earlier process left work to take over"))) << line.toStdString();
        }
    }
}

} // namespace

TEST_F(XferTwoNodes, ARequestCreatesTheMirrorThenTheChunkIsPulledAndTheTaskAcknowledged)
{
    // The workers select nothing with a retry limit of 0: this test speaks the protocol itself.
    fastWorkers(a, 0);
    fastWorkers(b, 0);
    startBoth();
    ASSERT_FALSE(HasFatalFailure());
    const qint64 taskPk = releaseTaskOnB();
    const QJsonObject descriptor = describeOnB(taskPk);
    ASSERT_FALSE(descriptor.isEmpty());

    const QString mutate = QStringLiteral("/api/v2/nodes-routing/node-transfer-requests/mutate");
    const QByteArray body = QJsonDocument(descriptor).toJson(QJsonDocument::Compact);
    const NodeAnswer first = b.curl("POST", a.url(mutate), body);
    ASSERT_EQ(first.status, 200) << first.raw.toStdString() << a.server().output().toStdString();
    const QJsonObject reply = first.body.value("data").toObject();
    const QString reservation = reply.value("storageReservationId").toString();
    EXPECT_EQ(reply.value("existing").toBool(), false);
    EXPECT_EQ(reply.value("displayNo").toString(), "000007");
    EXPECT_EQ(reply.value("capabilities"), QJsonArray{"storage_admission_v1"});

    EXPECT_EQ(a.sql("SELECT stage||status||'|'||src_node||'|'||dst_node||'|'||storage_reservation_id FROM task "
                    "WHERE task_id=?",
                    {kTask})
                  .toString(),
              "XW|node-b|node-a|" + reservation);
    EXPECT_EQ(a.sql("SELECT state||'|'||owner_type||'|'||operation_type FROM storage_reservation WHERE "
                    "reservation_id=? LIMIT 1",
                    {reservation})
                  .toString(),
              "active|node_transfer|cross_node_receive");
    EXPECT_EQ(a.sql("SELECT display_text||'|'||department_snapshot||'|'||title_snapshot FROM task_recipient").toString(),
              "Bob|Sales|Lead");
    EXPECT_TRUE(QFileInfo(a.dataRoot() + "/task/node-b/tenant-5/" + kTask + "/F000001/chunk").isDir());
    EXPECT_EQ(a.sql("SELECT COUNT(*) FROM audit_event WHERE event_type='xfer.request'").toLongLong(), 1);

    // The sender repeats a request whose answer it lost: the same task and reservation.
    const NodeAnswer repeat = b.curl("POST", a.url(mutate), body);
    EXPECT_EQ(repeat.status, 200) << repeat.raw.toStdString();
    EXPECT_EQ(repeat.body.value("data").toObject().value("existing").toBool(), true);
    EXPECT_EQ(repeat.body.value("data").toObject().value("storageReservationId").toString(), reservation);
    EXPECT_EQ(a.sql("SELECT COUNT(*) FROM task").toLongLong(), 1);

    // Node A pulls the last chunk from B's file channel; B's server names the file.
    const QString chunk = QStringLiteral("/file-channel/v1/node-transfer/corp-test/%1/F000001/chunk/").arg(kTask);
    const NodeAnswer pulled = a.curl("GET", b.url(chunk + "000001"), QByteArray(), {"-H", "X-Kiv-Storage-Admission: v1"});
    EXPECT_EQ(pulled.status, 200) << pulled.raw.toStdString() << b.proxy().errorLog().toStdString();
    EXPECT_EQ(pulled.raw, QByteArrayLiteral("ef"));
    const NodeAnswer beyond = a.curl("GET", b.url(chunk + "000002"), QByteArray(), {"-H", "X-Kiv-Storage-Admission: v1"});
    EXPECT_EQ(beyond.status, 403) << beyond.raw.toStdString();

    // The finished mirror acknowledged: B's task is finished.
    const NodeAnswer ack = a.curl("POST", b.url("/api/v2/nodes-routing/node-transfer-requests/acknowledge"),
                            QJsonDocument(QJsonObject{{"corpId", "corp-test"}, {"taskId", kTask}, {"status", "F"}})
                                .toJson(QJsonDocument::Compact));
    EXPECT_EQ(ack.status, 200) << ack.raw.toStdString() << b.proxy().errorLog().toStdString();
    EXPECT_EQ(b.sql("SELECT status FROM task WHERE task_id=?", {kTask}).toString(), "F");
}

TEST_F(XferTwoNodes, TheWorkersCarryAReleasedTaskToItsRecipientOnTheOtherNode)
{
    startScanningPair();
    ASSERT_FALSE(HasFatalFailure());
    content = kivstest::patternedBytes(40 * 1024 + 123);
    releaseTaskOnB(4096);
    expectDelivered(60000);
    // Announced once, acknowledged once; the claims and diagnostics say where each side ended.
    EXPECT_EQ(a.sql("SELECT COUNT(*) FROM audit_event WHERE event_type='xfer.request'").toLongLong(), 1);
    EXPECT_EQ(b.sql("SELECT worker_state FROM xfer_diagnostic WHERE file_pk IS NULL").toString(), "xfer_req_claimed");
    EXPECT_EQ(a.sql("SELECT worker_state FROM xfer_diagnostic WHERE file_pk IS NULL").toString(), "ack_finished");
    EXPECT_EQ(a.sql("SELECT peer_node||'|'||COALESCE(last_error_code, '-') FROM xfer_diagnostic WHERE file_pk IS NOT "
                    "NULL")
                  .toString(),
              "node-b|");
    EXPECT_EQ(a.sql("SELECT retry_count FROM task WHERE task_id=?", {kTask}).toLongLong(), 0);
    EXPECT_EQ(a.sql("SELECT username||'|'||dst_node FROM task_recipient").toString(), "bob|node-a");
}

TEST_F(XferTwoNodes, ADestinationStoppedMidTransferResumesWithIdenticalBytes)
{
    startScanningPair();
    ASSERT_FALSE(HasFatalFailure());
    content = kivstest::patternedBytes(400 * 1024 + 5);
    releaseTaskOnB(1024);
    ASSERT_TRUE(waitUntil([&] { return chunksOnA() >= 20; }, 30000)) << a.server().output().toStdString();
    a.stop();
    const qint64 before = chunksOnA();
    EXPECT_LT(before, 401) << "the transfer ended before the destination was stopped";
    // The pulls its own shutdown cut are no failed attempts of the task.
    EXPECT_EQ(a.sql("SELECT retry_count FROM task WHERE task_id=?", {kTask}).toLongLong(), 0);
    // The stopped process gave back its claim on the file at its stop: the restarted process pulls
    // on at once, not after the claim's lease.
    QString err;
    ASSERT_TRUE(a.start(&err)) << err.toStdString();
    EXPECT_TRUE(waitUntil([&] { return chunksOnA() > before; }, 10000)) << a.server().output().toStdString();
    expectDelivered(90000);
    EXPECT_EQ(a.sql("SELECT retry_count FROM task WHERE task_id=?", {kTask}).toLongLong(), 0);
}

TEST_F(XferTwoNodes, TheDestinationWaitsWhileTheSourceIsStoppedAndResumes)
{
    startScanningPair();
    ASSERT_FALSE(HasFatalFailure());
    content = kivstest::patternedBytes(400 * 1024 + 5);
    releaseTaskOnB(1024);
    ASSERT_TRUE(waitUntil([&] { return chunksOnA() >= 20; }, 30000)) << a.server().output().toStdString();
    b.stop();
    // Pulls fail while the source is away: counted failures with a next attempt, not a failed task.
    ASSERT_TRUE(waitUntil(
        [&] { return a.sql("SELECT retry_count FROM task WHERE task_id=?", {kTask}).toLongLong() >= 1; }, 30000))
        << stateOnA().toStdString() << " " << chunksOnA() << " "
        << a.sql("SELECT worker_state||'|'||COALESCE(last_error_code,'') FROM xfer_diagnostic WHERE file_pk IS NULL")
               .toString()
               .toStdString()
        << a.server().output().toStdString();
    EXPECT_EQ(stateOnA(), "W");
    const QString pullError = a.sql("SELECT last_error_code FROM xfer_diagnostic WHERE file_pk IS NULL").toString();
    // Refused connections are transport failures; a reply that raced the source's shutdown may
    // instead have lost its connection before its certificate could be read, and is refused.
    EXPECT_TRUE(pullError.startsWith("chunk_pull_") || pullError == "peer_tls_certificate_missing")
        << pullError.toStdString() << "\n"
        << a.server().output().toStdString();
    EXPECT_LT(chunksOnA(), 401);
    QString err;
    ASSERT_TRUE(b.start(&err)) << err.toStdString();
    expectDelivered(90000);
}

TEST_F(XferTwoNodes, ADestinationWithoutRoomKeepsTheTaskWaitingUntilItsDeadlineFailsIt)
{
    fastWorkers(a);
    fastWorkers(b);
    startBoth();
    ASSERT_FALSE(HasFatalFailure());
    // B's start-up sweep, were it still to come, could end the wait once its deadline has passed,
    // leaving the transfer's own state as it was: it is over before the task exists.
    ASSERT_TRUE(b.waitForStartUpContentPass()) << b.server().output().toStdString();
    // A's tenant may store 10 bytes: A refuses the request for want of room.
    a.sql("INSERT INTO tenant_storage_policy(tenant_id, corp_id, quota_bytes, created_at, updated_at) "
          "VALUES(5, 'corp-test', 10, 1, 1) ON CONFLICT(tenant_id) DO UPDATE SET quota_bytes=10");
    content = kivstest::patternedBytes(8 * 1024);
    const qint64 taskPk = releaseTaskOnB(1024);
    const qint64 filePk = b.sql("SELECT id FROM task_file WHERE task_pk=?", {taskPk}).toLongLong();
    b.sql("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
          "reference_key, task_pk, file_pk, created_at, updated_at) VALUES('CR-T', 1, 'corp-test', ?, 'sender', "
          "'k', ?, ?, 1, 1)",
          {tenantB, taskPk, filePk});

    ASSERT_TRUE(waitUntil([&] { return b.sql("SELECT storage_wait_attempt FROM task").toLongLong() >= 1; }, 30000))
        << b.server().output().toStdString();
    const std::string events =
        b.sql("SELECT group_concat(event_type||':'||COALESCE(reason_code,''), ' ') FROM task_event").toString().toStdString()
        + " " + b.server().output().toStdString();
    EXPECT_EQ(b.sql("SELECT status||'|'||storage_block_code||'|'||retry_count FROM task").toString(),
              "W|tenant_quota_exceeded|0")
        << events;
    EXPECT_EQ(b.sql("SELECT worker_state FROM xfer_diagnostic WHERE file_pk IS NULL").toString(), "waiting_for_storage")
        << events;
    EXPECT_GE(b.sql("SELECT next_retry_at - storage_last_checked_at FROM task").toLongLong(), 270) << events;
    EXPECT_EQ(a.sql("SELECT COUNT(*) FROM task").toLongLong(), 0) << events;

    // Days later: the deadline has passed when the next attempt is refused again.
    b.sql("UPDATE task SET storage_wait_deadline_at=storage_first_blocked_at-1, next_retry_at=1, "
          "storage_next_retry_at=1");
    ASSERT_TRUE(waitUntil([&] { return stateOnB() == "E"; }, 30000)) << events << b.server().output().toStdString();
    EXPECT_EQ(b.sql("SELECT COALESCE(next_retry_at, 'none') FROM task").toString(), "none");
    EXPECT_EQ(b.sql("SELECT worker_state FROM xfer_diagnostic WHERE file_pk IS NULL").toString(), "failed");
    EXPECT_EQ(b.sql("SELECT active||'|'||revoke_reason FROM content_reference WHERE reference_id='CR-T'").toString(),
              "0|cross_node_capacity_wait_expired");
}

TEST_F(XferTwoNodes, AChunkThatCannotBeRecordedUsesUpTheTasksRetries)
{
    fastWorkers(a, 3);
    fastWorkers(b);
    startBoth();
    ASSERT_FALSE(HasFatalFailure());
    // A refuses to book any chunk: every pulled chunk fails its recording.
    a.sql("CREATE TRIGGER refuse_chunk_booking BEFORE UPDATE ON content_artifact WHEN NEW.artifact_type='chunk' "
          "BEGIN SELECT RAISE(ABORT, 'chunk booking refused'); END");
    content = kivstest::patternedBytes(8 * 1024);
    releaseTaskOnB(1024);
    ASSERT_TRUE(waitUntil([&] { return stateOnA() == "E"; }, 30000))
        << stateOnA().toStdString() << " " << a.server().output().toStdString();
    EXPECT_EQ(a.sql("SELECT retry_count FROM task").toLongLong(), 3);
    EXPECT_EQ(chunksOnA(), 0);
    // Each counted failure names its reason; under load one pass may also lose a pull to the
    // transport, but the refused booking is among them.
    const QString reasons = a.sql("SELECT group_concat(reason_code, ' ') FROM task_event "
                                  "WHERE event_type='task.xfer_retry_scheduled'")
                                .toString();
    EXPECT_TRUE(reasons.contains("chunk_artifact_update_failed")) << reasons.toStdString();
}

TEST_F(XferTwoNodes, ARecipientTheDestinationDoesNotKnowEndsTheTaskWithItsReason)
{
    fastWorkers(a);
    fastWorkers(b);
    startBoth();
    ASSERT_FALSE(HasFatalFailure());
    // A mistyped name: node A has no "zed". Asked again, A would refuse alike, so the first
    // refusal is the last, with A's reason on the sender's task.
    releaseTaskOnB(4, QStringLiteral("zed"));
    ASSERT_TRUE(waitUntil([&] { return stateOnB() == "E"; }, 30000))
        << b.sql("SELECT status||'|'||COALESCE(error_code, '')||'|'||retry_count FROM task").toString().toStdString()
        << b.server().output().toStdString();
    EXPECT_EQ(b.sql("SELECT status||'|'||error_code||'|'||retry_count FROM task").toString(), "E|dst_user_not_found|1");
    EXPECT_EQ(b.sql("SELECT worker_state||'|'||last_error_code FROM xfer_diagnostic WHERE file_pk IS NULL").toString(),
              "failed|dst_user_not_found");
    EXPECT_EQ(b.sql("SELECT COUNT(*) FROM task_event WHERE event_type='task.xfer_retry_scheduled'").toLongLong(), 1);
    EXPECT_EQ(a.sql("SELECT COUNT(*) FROM task").toLongLong(), 0);
}
