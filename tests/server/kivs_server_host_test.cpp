// The server host's pieces that need no HTTP: the I/O thread count, the de-duplicating result
// loggers, the supervision condition, starting and stopping the worker and jobs threads (also in
// the middle of a supervision pass), and the writer of the rate limiter's counts.
#include "server/kivs_background_jobs.h"
#include "server/kivs_drogon_server.h"
#include "server/kivs_drogon_server_workers.h"
#include "server/kivs_drogon_service_dispatch.h"
#include "base/kivs_time.h"
#include "base/kivs_worker_wake.h"
#include "policy/kivs_rate_limit.h"
#include "supervision/kivs_supervision.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_message_capture.h"
#include "support/kivs_mtls_client.h"
#include "support/kivs_policy_fixture.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_pki.h"
#include "support/kivs_test_support.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStringList>
#include <QTimer>
#include <QSqlQuery>

#include <limits>
#include <thread>

#include <gtest/gtest.h>

namespace {

using kivstest::MessageCapture;

TEST(ServerHost, IoThreadCountFromTheEnvironmentText)
{
    const struct {
        const char *text;
        int threads;
    } cases[] = {
        {"", 4}, {"   ", 4}, {"0", 4}, {"-3", 4}, {"abc", 4}, {"8x", 4}, {"8", 8}, {" 8 ", 8},
        {"0x10", 16}, {"010", 8}, {"1", 1}, {"99999999999999999999", 4}, {"100000", 256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kivsDrogonIoThreadCountFrom(QByteArray(c.text)), c.threads);
    }
}

TEST(ServerHost, ResultLoggersLogChangesOnly)
{
    MessageCapture capture;
    kivstest::TempDir dir;
    KivsConfig config = kivstest::configIn(dir);
    config.configPath = dir.file(QStringLiteral("loggers.json"));
    // A first success logs nothing; a failure once; the same failure again nothing; a new text
    // again; recovery once.
    for (const char *err : {"", "db_open_failed:x", "db_open_failed:x", "db_open_failed:y", "", ""})
        logMaintenanceDatabaseResult(config, QString::fromLatin1(err));
    const QStringList expected{QStringLiteral("drogon maintenance db open failed: db_open_failed:x"),
                               QStringLiteral("drogon maintenance db open failed: db_open_failed:y"),
                               QStringLiteral("drogon maintenance database restored")};
    EXPECT_EQ(capture.messages(), expected);

    // Each logger keeps its own memory, and each configuration its own entry.
    logAlertEvaluationResult(config, QStringLiteral("db_open_failed:x"));
    KivsConfig other = config;
    other.configPath = dir.file(QStringLiteral("other.json"));
    logAlertEvaluationResult(other, QStringLiteral("db_open_failed:x"));
    EXPECT_EQ(capture.count(QStringLiteral("drogon alert evaluator failed: db_open_failed:x")), 2);

    logStorageRecoveryResult(config, QStringLiteral("storage_metadata_unavailable"), true);
    EXPECT_EQ(capture.count(QStringLiteral("storage recovery job failed without db: storage_metadata_unavailable")), 1);
}

// Under load the passive checkpoint of a pass is often busy; that is retried by the next pass and
// is no failure to report. A real failure after it is, and a busy pass after that one counts as
// the recovery it is (the probe read the database).
TEST(ServerHost, ABusyCheckpointIsNotLoggedAsAStorageRecoveryFailure)
{
    MessageCapture capture;
    kivstest::TempDir dir;
    KivsConfig config = kivstest::configIn(dir);
    config.configPath = dir.file(QStringLiteral("busy.json"));
    for (const char *err : {"storage_metadata_checkpoint_busy", "storage_metadata_checkpoint_busy",
                            "storage_metadata_probe_read_failed:x", "storage_metadata_checkpoint_busy", ""})
        logStorageRecoveryResult(config, QString::fromLatin1(err), false);
    EXPECT_EQ(capture.messages(),
              (QStringList{QStringLiteral("drogon maintenance storage recovery job failed: "
                                          "storage_metadata_probe_read_failed:x"),
                           QStringLiteral("drogon maintenance storage recovery job restored")}));
}

TEST(ServerHost, SupervisionSyncRunsOnlyOnSupervisingNodes)
{
    const struct {
        bool enabled;
        const char *role;
        bool runs;
    } cases[] = {
        {true, "regulator", true}, {true, "park", true}, {false, "regulator", false},
        {true, "Regulator", false}, {true, "enterprise", false}, {true, "none", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.role);
        KivsConfig config;
        config.supervision.sync.enabled = c.enabled;
        config.supervision.role = QString::fromLatin1(c.role);
        EXPECT_EQ(kivsSupervisionAutoSyncEnabled(config), c.runs);
    }
}

// The periodic jobs' timers run at their configured interval, and an interval longer than a
// timer can hold in milliseconds (a monthly sync) runs at the longest period instead of never.
TEST(ServerHost, LongJobIntervalsStillGiveRunningTimers)
{
    for (const int seconds : {1, 60, 2592000}) {
        SCOPED_TRACE(seconds);
        KivsConfig config;
        config.maintenance.intervalSeconds = seconds;
        config.supervision.role = QStringLiteral("park");
        config.supervision.sync.enabled = true;
        config.supervision.sync.intervalSeconds = seconds;
        QObject context;
        auto stop = std::make_shared<KivsBackgroundJobsStop>();
        kivsSetupDrogonBackgroundTimers(config, &context, stop);
        const QList<QTimer *> timers = context.findChildren<QTimer *>();
        ASSERT_EQ(timers.size(), 4);
        int longest = 0;
        for (const QTimer *t : timers) {
            EXPECT_TRUE(t->isActive());
            EXPECT_GT(t->interval(), 0);
            longest = std::max(longest, t->interval());
        }
        EXPECT_EQ(longest, seconds == 2592000 ? std::numeric_limits<int>::max() : std::max(1000, seconds * 1000));
    }
}

TEST(ServerHost, WorkersStartAndStopInOrder)
{
    kivstest::TempDir dir;
    const KivsConfig config = kivstest::configIn(dir);
    DrogonQtWorkers workers;
    ASSERT_TRUE(workers.start(config));
    EXPECT_TRUE(workers.allRunning());
    workers.stop();
    EXPECT_FALSE(workers.allRunning());
    workers.stop();  // a second stop does nothing
}

TEST(ServerHost, FinalizeWorkerLogsAFailedTickOnceAndDoesNothingAfterAStopRequest)
{
    MessageCapture capture;
    kivstest::TempDir dir;
    KivsConfig config = kivstest::configIn(dir);
    config.dbPath = dir.file(QStringLiteral("missing-dir/sub/kivs.db"));
    KivsXferFinalizeWorker worker(config);
    worker.start();  // the first tick runs at once
    EXPECT_EQ(capture.count(QStringLiteral("finalize worker tick err")), 1);
    EXPECT_EQ(worker.completedTicks(), 1);

    KivsXferFinalizeWorker stopped(config);
    stopped.requestStop();
    stopped.start();
    EXPECT_EQ(stopped.completedTicks(), 0);
    EXPECT_EQ(capture.count(QStringLiteral("finalize worker tick err")), 1);
}

// Work queued for the finalize worker wakes it: its next tick runs as soon as its thread's event
// loop turns, however long its tick interval, a burst of wakes runs one tick, and a worker that is
// gone is never woken. The registry keeps the wake of the worker that installed it last.
TEST(ServerHost, AWakeRunsTheFinalizeWorkersNextTickAtOnceAndEndsWithTheWorker)
{
    MessageCapture capture;
    kivstest::TempDir dir;
    KivsConfig config = kivstest::configIn(dir);
    config.dbPath = dir.file(QStringLiteral("missing-dir/sub/kivs.db"));
    config.xfer.pollIntervalMs = 3600000;
    {
        KivsXferFinalizeWorker worker(config);
        worker.start();
        ASSERT_EQ(worker.completedTicks(), 1);
        QCoreApplication::processEvents();
        EXPECT_EQ(worker.completedTicks(), 1) << "no tick before the interval without a wake";
        kivsWakeWorker(KivsWorkerKind::Finalize);
        kivsWakeWorker(KivsWorkerKind::Finalize);
        kivsWakeWorker(KivsWorkerKind::Finalize);
        QCoreApplication::processEvents();
        EXPECT_EQ(worker.completedTicks(), 2) << "three wakes before the loop turned: one tick";
        std::thread([] { kivsWakeWorker(KivsWorkerKind::Finalize); }).join();
        QCoreApplication::processEvents();
        EXPECT_EQ(worker.completedTicks(), 3) << "a wake from another thread";
    }
    kivsWakeWorker(KivsWorkerKind::Finalize); // the worker is gone: nothing is called
    QCoreApplication::processEvents();

    int first = 0;
    int second = 0;
    const int ownerA = 0;
    const int ownerB = 0;
    kivsSetWorkerWake(KivsWorkerKind::Finalize, &ownerA, [&] { ++first; });
    kivsSetWorkerWake(KivsWorkerKind::Finalize, &ownerB, [&] { ++second; });
    kivsClearWorkerWake(KivsWorkerKind::Finalize, &ownerA); // not A's any more: B's stays
    kivsWakeWorker(KivsWorkerKind::Finalize);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    kivsClearWorkerWake(KivsWorkerKind::Finalize, &ownerB);
    kivsWakeWorker(KivsWorkerKind::Finalize);
    EXPECT_EQ(second, 1);
}

TEST(ServerHost, BackgroundJobsRunTheirTimersAndStopCooperatively)
{
    MessageCapture capture;
    kivstest::TempDir dir;
    KivsConfig config = kivstest::configIn(dir);
    config.configPath = dir.file(QStringLiteral("jobs.json"));
    // A database path that cannot be opened makes every run report, once.
    config.dbPath = dir.file(QStringLiteral("missing-dir/sub/kivs.db"));
    DrogonBackgroundJobs jobs;
    ASSERT_TRUE(jobs.start(config));
    EXPECT_TRUE(capture.waitFor(QStringLiteral("drogon maintenance db open failed"), 10000));
    EXPECT_TRUE(capture.waitFor(QStringLiteral("drogon alert evaluator failed"), 10000));
    jobs.stop();
    EXPECT_FALSE(jobs.isRunning());
    EXPECT_EQ(capture.count(QStringLiteral("drogon maintenance db open failed")), 1);
    EXPECT_EQ(capture.count(QStringLiteral("did not stop")), 0);
}

// A server stopped while its supervision pass waits for a child leaves every child's sync status as
// it was: the page in flight and the children not yet asked are no failure, and a child in the
// middle of a catch-up resumes it from the same point after the restart.
TEST(ServerHost, StoppingTheJobsDuringASupervisionPassRecordsNoFailure)
{
    MessageCapture capture;
    kivstest::TempDir dir;
    kivstest::TestPki pki;
    const kivstest::TestCertificate self = pki.leaf({.cn = "park-1", .ips = {"127.0.0.1"}});
    const kivstest::TestCertificate child = pki.leaf({.cn = "ent-1", .ips = {"127.0.0.1"}});
    KivsConfig config = kivstest::configIn(dir);
    config.configPath = dir.file(QStringLiteral("supervision-jobs.json"));
    config.nodeId = QStringLiteral("park-1");
    config.supervision.role = QStringLiteral("park");
    config.supervision.sync.enabled = true;
    config.supervision.sync.intervalSeconds = 3600;
    kivstest::configureMtlsClient(config, dir, pki, self, QStringLiteral("ent-1"), child);
    ASSERT_TRUE(kivstest::writeBytes(dir.file(QStringLiteral("crl.pem")), pki.crlPem()));
    config.nodeAuth.clientCrlPath = dir.file(QStringLiteral("crl.pem"));
    config.nodeAuth.allowedPeers << QStringLiteral("ent-2");
    config.nodeAuth.peerCertificateSubjects.insert(QStringLiteral("ent-2"), child.subjectRfc2253());
    QString err;
    const auto conn = kivstest::freshDb(config, &err);
    ASSERT_TRUE(conn) << err.toStdString();

    // Both children's addresses lead to a listener that takes the connection and the request and
    // never answers.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(child.pem(), QSsl::Pem));
    tls.setPrivateKey(QSslKey(child.keyPem(), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    QSslServer silent;
    silent.setSslConfiguration(tls);
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort());
    const qint64 point = kivsNowSecs() - 86400;
    const QSqlDatabase db = conn->db();
    kivstest::exec(db, QStringLiteral("INSERT INTO supervision_node(node_id, node_type, parent_node_id, corp_id, "
                                      "display_name, enabled, created_at, updated_at) VALUES"
                                      "('ent-1', 'enterprise', 'park-1', 'corp-e1', 'E1', 1, 1, 1), "
                                      "('ent-2', 'enterprise', 'park-1', 'corp-e2', 'E2', 1, 1, 1)"));
    kivstest::exec(db, QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, cert_fingerprint, enabled, "
                                      "created_at, updated_at) VALUES('ent-1', ?, ?, ?, 1, 1, 1), "
                                      "('ent-2', ?, ?, ?, 1, 1, 1)"),
                   {base, base, child.sha256(), base, base, child.sha256()});
    // The first child is in the middle of a catch-up: the next pass asks it for what lies before
    // `point`.
    kivstest::exec(db, QStringLiteral("INSERT INTO supervision_sync_status(child_node_id, child_node_type, "
                                      "scope_corp_id, last_watermark, last_attempt_at, last_success_at, last_error, "
                                      "retry_count, stale, created_at, updated_at) VALUES('ent-1', 'enterprise', "
                                      "'corp-e1', ?, 5, 5, ?, 0, 1, 5, 5)"),
                   {point, QString::fromLatin1(kKivsSupervisionSyncPartial)});
    const auto statuses = [&] {
        return kivstest::queryValue(db, QStringLiteral("SELECT group_concat(child_node_id || ' ' || "
                                                       "COALESCE(last_error, 'none') || ' ' || "
                                                       "COALESCE(last_watermark, 'none') || ' ' || retry_count || ' ' || "
                                                       "COALESCE(last_sync_to, 'none') || ' ' || last_attempt_at, ', ') "
                                                       "FROM supervision_sync_status"))
            .toString();
    };
    const QString before = statuses();

    DrogonBackgroundJobs jobs;
    ASSERT_TRUE(jobs.start(config));
    // The pass has sent its first page's request and waits for the answer.
    QPointer<QSslSocket> asked;
    ASSERT_TRUE(kivstest::waitUntil(
        [&] {
            QCoreApplication::processEvents();
            if (!asked && silent.hasPendingConnections())
                asked = qobject_cast<QSslSocket *>(silent.nextPendingConnection());
            return asked && asked->bytesAvailable() > 0;
        },
        10000))
        << capture.messages().join(QLatin1Char('\n')).toStdString();
    jobs.stop();
    EXPECT_FALSE(jobs.isRunning());
    EXPECT_EQ(statuses().toStdString(), before.toStdString());
    EXPECT_EQ(capture.count(QStringLiteral("supervision sync child failed")), 0);
}

// The flusher writes the counts while it runs and, however long its period, what is left when it
// stops, so a server stopped in order keeps every count.
TEST(ServerHost, RateLimitFlusherWritesCountsWhileRunningAndWhenStopped)
{
    kivspolicytest::PolicyDb db;
    kivstest::exec(db.db(), QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction,"
                                           " subject_type, metric, limit_value, window_seconds, mode, created_at,"
                                           " updated_at) VALUES('corp-a',1,'R','r','upload','all','requests',1000,"
                                           "86400,'shared',0,0)"));
    AuthUser alice;
    alice.userId = 7;
    alice.tenantId = 1;
    alice.corpId = QStringLiteral("corp-a");
    alice.username = QStringLiteral("alice");
    KivsRateLimitService limiter(db.config, db.db());
    const auto written = [&] {
        return kivstest::scalar(db.db(), QStringLiteral("SELECT COALESCE(SUM(consumed),0) FROM rate_limit_bucket"));
    };

    DrogonRateLimitFlusher often;
    ASSERT_TRUE(often.start(db.config, 20));
    ASSERT_TRUE(limiter.allowRequestCount(alice, QStringLiteral("upload")));
    EXPECT_TRUE(kivstest::waitUntil([&] { return written() == 1; }, 10000));
    often.stop();

    DrogonRateLimitFlusher seldom;
    ASSERT_TRUE(seldom.start(db.config, 3'600'000));
    ASSERT_TRUE(limiter.allowRequestCount(alice, QStringLiteral("upload")));
    ASSERT_TRUE(limiter.allowRequestCount(alice, QStringLiteral("upload")));
    EXPECT_EQ(written(), 1);
    seldom.stop();
    EXPECT_EQ(written(), 3);
}

} // namespace
