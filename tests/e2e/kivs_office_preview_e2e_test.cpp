// Office previews end to end: a Word document uploaded into a user's library (scanned, stored
// encrypted) is previewed through the preview routes while the server's preview worker thread
// and an isolated office preview worker process (the program's worker mode over real LibreOffice)
// share a spool: open answers "processing", the status turns "ready", and the resource bytes are a
// PDF. Jobs that ended in a timed-out conversion or while the file was still being decrypted are
// run again by a later preview; a document beyond the conversion's limits ends unavailable within
// the job's time and is not converted again. The viewing lease a converted preview holds is given
// back when the server stops in order, and taken over by the next start after a kill.
#include "e2e/kivs_library_proxy_fixture.h"
#include "preview/kivs_preview_spool.h"
#include "support/kivs_office_documents.h"
#include "support/kivs_test_db.h"

#include <QDateTime>
#include <QProcess>

#include <csignal>

namespace {

using kivstest::JsonAnswer;

const QString kLibreOffice = QStringLiteral("/usr/lib/libreoffice/program/soffice");
const QString kPreview = QStringLiteral("/api/v2/file-access/preview/");

class OfficePreviewE2e : public kivstest::LibraryProxyTest<OfficePreviewE2e> {
    using Base = kivstest::LibraryProxyTest<OfficePreviewE2e>;

public:
    static void configure(QJsonObject &config)
    {
        Base::configure(config);
        // Room for a document of a few hundred chunks.
        config.insert("transfer", QJsonObject{{"chunkSize", kChunk}, {"maxChunkCount", 400}});
        s_suite->server().setEnvironment({QStringLiteral("J5KIV_OFFICE_PREVIEW_SPOOL_ROOT=") + spool()});
    }
    static void SetUpTestSuite()
    {
        if (!QFileInfo(kLibreOffice).isExecutable())
            return;
        Base::SetUpTestSuite();
        if (!s_suite || !s_suite->started())
            return;
        s_worker = new QProcess;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("J5KIV_LOG_DIR"), s_server->dir().file(QStringLiteral("log")));
        s_worker->setProcessEnvironment(env);
        s_worker->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        s_worker->start(kivstest::programPath(),
                        {QStringLiteral("--office-preview-worker"), QStringLiteral("--office-preview-spool"), spool(),
                         QStringLiteral("--office-preview-executable"), kLibreOffice});
        s_worker->waitForStarted();
    }
    static void TearDownTestSuite()
    {
        if (s_worker) {
            s_worker->kill();
            s_worker->waitForFinished();
            delete s_worker;
            s_worker = nullptr;
        }
        Base::TearDownTestSuite();
    }

protected:
    void SetUp() override
    {
        if (!QFileInfo(kLibreOffice).isExecutable())
            GTEST_SKIP() << "LibreOffice is not installed";
        Base::SetUp();
    }

    // A run directory's path may hold blanks and more, and the spool lies in it: LibreOffice, given
    // a folder whose path holds ";", converts nothing there.
    static QString spool() { return s_suite->server().dir().file(QStringLiteral("preview-spool ;{}#'&\\\"")); }

    // A library file of the user with the bytes of a fixture, scanned and ready.
    static QString uploadReady(const QString &token, const char *fixture)
    {
        const QByteArray content =
            kivstest::readBytes(kivstest::sourceDir() + QStringLiteral("/tests/preview/fixtures/") + QLatin1String(fixture));
        EXPECT_FALSE(content.isEmpty());
        return uploadReady(token, QLatin1String(fixture), content);
    }
    static QString uploadReady(const QString &token, const QString &name, const QByteArray &content)
    {
        const Upload u = start(token, name, content);
        for (int i = 0; i * kChunk < content.size(); ++i)
            EXPECT_EQ(sendChunk(u, i).status, 200);
        EXPECT_TRUE(waitForStatus(token, u.fileId(), QStringLiteral("ready")));
        return u.fileId();
    }

    static JsonAnswer open(const QString &token, const QString &fileId)
    {
        return api(token, kPreview + QStringLiteral("open"), {{"sourceType", "library"}, {"fileId", fileId}});
    }

    // Polls the status of a preview id until it leaves "processing" (at most `waitMs`); the last
    // manifest.
    static QJsonObject settled(const QString &token, const QString &previewId, int waitMs = 240000)
    {
        QJsonObject manifest;
        kivstest::waitUntil(
            [&] {
                manifest = api(token, kPreview + QStringLiteral("status"), {{"previewId", previewId}}).data();
                return manifest.value("state").toString() != QLatin1String("processing");
            },
            waitMs, 250);
        return manifest;
    }

    static QString jobKey(const QString &fileId)
    {
        return s_fx
            ->exec(QStringLiteral("SELECT idempotency_key FROM backend_job WHERE job_type='preview_office_pdf' AND "
                                  "json_extract(payload_json, '$.fileId')=? ORDER BY id DESC LIMIT 1"),
                   {fileId})
            .toString();
    }

    // The job ended dead with `reason`, `agoSeconds` ago, as the runner leaves a failed job.
    static void endJob(const QString &key, const QString &reason, qint64 agoSeconds)
    {
        const qint64 at = QDateTime::currentSecsSinceEpoch() - agoSeconds;
        s_fx->exec(QStringLiteral("UPDATE backend_job SET status='dead', attempt_count=max_attempts, last_error=?, "
                                  "reason_code=?, failure_retryable=1, finished_at=?, updated_at=?, claim_owner=NULL, "
                                  "claim_expires_at=NULL WHERE job_type='preview_office_pdf' AND idempotency_key=?"),
                   {reason, reason, at, at, key});
    }

    static inline QProcess *s_worker = nullptr;
};

TEST_F(OfficePreviewE2e, WordDocumentIsConvertedAndServedAsPdf)
{
    const QString token = userToken(QStringLiteral("office-olga"));
    const QString fileId = uploadReady(token, "sample.docx");

    const JsonAnswer first = open(token, fileId);
    ASSERT_EQ(first.status, 200) << first.text();
    EXPECT_EQ(first.data().value("state").toString(), QStringLiteral("processing")) << first.text();
    const QString previewId = first.data().value("previewId").toString();
    ASSERT_FALSE(previewId.isEmpty());

    const QJsonObject ready = settled(token, previewId);
    ASSERT_EQ(ready.value("state").toString(), QStringLiteral("ready")) << QJsonDocument(ready).toJson().toStdString();
    EXPECT_EQ(ready.value("previewType").toString(), QStringLiteral("pdf"));
    const kivstest::HttpReply bytes = viaNginx("GET", ready.value("resourceUrl").toString().toUtf8(), token, {});
    ASSERT_EQ(bytes.status, 200);
    EXPECT_TRUE(bytes.body.startsWith("%PDF-"));
    EXPECT_EQ(bytes.header("Content-Type"), QByteArray("application/pdf"));

    const QString key = jobKey(fileId);
    EXPECT_EQ(s_fx->exec("SELECT status FROM backend_job WHERE job_type='preview_office_pdf' AND idempotency_key=?", {key})
                  .toString(),
              QStringLiteral("succeeded"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_artifact WHERE artifact_type='preview' AND state='durable' AND "
                    "relative_path LIKE ?",
                    {QStringLiteral("%") + key + QStringLiteral("/preview.pdf")}),
              1);
    // The server removed its job from the spool once it had the result.
    for (const char *state : {"staging", "pending", "done"})
        EXPECT_TRUE(QDir(spool() + QLatin1Char('/') + QLatin1String(state)).isEmpty(QDir::Dirs | QDir::NoDotAndDotDot))
            << state;
}

// A conversion that timed out and one whose file was still being decrypted leave their job dead;
// a preview more than a minute later queues it again and the worker thread runs it to "ready".
TEST_F(OfficePreviewE2e, TimedOutAndDecryptPendingJobsArePreviewedAgain)
{
    const QString token = userToken(QStringLiteral("office-otto"));
    const QString fileId = uploadReady(token, "sample.xlsx");
    const QString previewId = open(token, fileId).data().value("previewId").toString();
    ASSERT_EQ(settled(token, previewId).value("state").toString(), QStringLiteral("ready"));
    const QString key = jobKey(fileId);
    ASSERT_FALSE(key.isEmpty());

    const auto jobStatus = [&] {
        return s_fx->exec("SELECT status FROM backend_job WHERE job_type='preview_office_pdf' AND idempotency_key=?",
                          {key})
            .toString();
    };
    const std::pair<QString, QString> cases[] = {{"conversion_timeout", "conversion_pending"},
                                                 {"decrypt_pending", "decrypt_pending"}};
    for (const auto &[reason, shown] : cases) {
        SCOPED_TRACE(reason.toStdString());
        // Just ended: still processing as far as the viewer is concerned, and the job stays dead.
        endJob(key, reason, 0);
        const JsonAnswer early = open(token, fileId);
        EXPECT_EQ(early.data().value("state").toString(), QStringLiteral("processing")) << early.text();
        EXPECT_EQ(early.data().value("reason").toString(), shown);
        EXPECT_EQ(jobStatus(), QStringLiteral("dead"));

        // Ended more than a minute ago: queued again and run.
        endJob(key, reason, 61);
        const JsonAnswer again = open(token, fileId);
        EXPECT_EQ(again.data().value("state").toString(), QStringLiteral("processing")) << again.text();
        const QJsonObject ready = settled(token, again.data().value("previewId").toString());
        EXPECT_EQ(ready.value("state").toString(), QStringLiteral("ready")) << QJsonDocument(ready).toJson().toStdString();
        EXPECT_EQ(jobStatus(), QStringLiteral("succeeded"));
    }
}

// The document of a user that expands from a hundred KiB to 15,000 paragraphs of 2,000 characters
// keeps the converter busy past its minute. Its preview ends "unavailable" with the converter's
// limit as the reason within the job's 70 s (not "processing" while the one worker converts it
// again and again), and a later preview does not queue it again.
TEST_F(OfficePreviewE2e, ADocumentBeyondTheLimitsEndsWithinTheJobsTime)
{
    const QString token = userToken(QStringLiteral("office-oona"));
    const QString fileId = uploadReady(token, QStringLiteral("expanding.odt"), kivstest::expandingOdt(15000, 2000));
    const JsonAnswer first = open(token, fileId);
    ASSERT_EQ(first.data().value("state").toString(), QStringLiteral("processing")) << first.text();
    // The job's deadline, a status poll and the worker thread's pick-up of the job.
    const int withinMs = int(kivsspool::kJobDeadlineSeconds) * 1000 + 5000;
    const QJsonObject ended = settled(token, first.data().value("previewId").toString(), withinMs);
    EXPECT_EQ(ended.value("state").toString(), QStringLiteral("unavailable")) << QJsonDocument(ended).toJson().toStdString();
    EXPECT_EQ(ended.value("reason").toString(), QLatin1String(kivsspool::kConverterLimitTimeout));

    const QString key = jobKey(fileId);
    const JsonAnswer later = open(token, fileId);
    EXPECT_EQ(later.data().value("state").toString(), QStringLiteral("unavailable")) << later.text();
    EXPECT_EQ(s_fx->exec("SELECT status || ' ' || last_error FROM backend_job WHERE job_type='preview_office_pdf' AND "
                         "idempotency_key=?",
                         {key})
                  .toString(),
              QStringLiteral("dead ") + QLatin1String(kivsspool::kConverterLimitTimeout));
}

// The server alone (no front proxy) with the office worker on its spool, for a test that stops
// and starts the server.
class OfficePreviewRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QFileInfo(kLibreOffice).isExecutable())
            GTEST_SKIP() << "LibreOffice is not installed";
        server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        // The library files are written by hand: no clean-up pass may run meanwhile.
        server.config().insert("maintenance", QJsonObject{{"intervalSeconds", 3600}});
        server.setEnvironment({QStringLiteral("J5KIV_OFFICE_PREVIEW_SPOOL_ROOT=") + spool()});
        QString err;
        ASSERT_TRUE(server.start(&err)) << err.toStdString();
        ASSERT_TRUE(fx.open(server.configPath(), &err)) << err.toStdString();
        ASSERT_TRUE(fx.waitForStartUpContentPass());
        tenant = fx.addTenant(kCorp);
        owner = fx.addUser(tenant, kCorp, QStringLiteral("olive"));
        token = fx.sessionFor(owner);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("J5KIV_LOG_DIR"), server.dir().file(QStringLiteral("log")));
        worker.setProcessEnvironment(env);
        worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        worker.start(kivstest::programPath(),
                     {QStringLiteral("--office-preview-worker"), QStringLiteral("--office-preview-spool"), spool(),
                      QStringLiteral("--office-preview-executable"), kLibreOffice});
        ASSERT_TRUE(worker.waitForStarted());
    }
    void TearDown() override
    {
        if (worker.state() != QProcess::NotRunning) {
            worker.kill();
            worker.waitForFinished();
        }
    }

    QString spool() const { return server.dir().file(QStringLiteral("preview-spool")); }

    // A ready library file of the owner's with the fixture's bytes under the data root, its content
    // object and a clean scan record.
    void seedLibraryFile(const QString &fileId, const char *fixture)
    {
        const QByteArray content = kivstest::readBytes(kivstest::sourceDir() + QStringLiteral("/tests/preview/fixtures/")
                                                       + QLatin1String(fixture));
        ASSERT_FALSE(content.isEmpty());
        const QString key = QStringLiteral("library/tenant-%1/%2").arg(tenant).arg(fileId);
        const QString path = server.dir().file(QStringLiteral("data/") + key);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
        f.close();
        const qint64 object = kivstest::insertRow(fx.db(), "content_object",
                                                  {{"object_id", "CO-" + fileId}, {"corp_id", kCorp},
                                                   {"tenant_id", tenant}, {"logical_size", content.size()},
                                                   {"created_at", 1}, {"updated_at", 1}});
        kivstest::insertRow(fx.db(), "file_library",
                            {{"corp_id", kCorp}, {"tenant_id", tenant}, {"file_id", fileId}, {"owner_user_id", owner},
                             {"owner_username", "olive"}, {"name", QLatin1String(fixture)},
                             {"size", content.size()}, {"mime_type", "application/octet-stream"},
                             {"storage_key", key}, {"storage_backend", "local"}, {"status", "ready"},
                             {"created_at", 1}, {"updated_at", 1}, {"content_object_id", object}});
        kivstest::insertRow(fx.db(), "antivirus_scan_record",
                            {{"corp_id", kCorp}, {"tenant_id", tenant}, {"target_type", "library_file"},
                             {"target_id", fileId}, {"status", "clean"}, {"reason_code", "virus_scan_clean"},
                             {"updated_at", 2}, {"engine_version", "1.4.6"}, {"signature_version", "1"},
                             {"signature_db_updated_at", 1}});
    }

    // Opens the file's preview and polls it until it leaves "processing"; the last state.
    QString previewed(const QString &fileId)
    {
        JsonAnswer a = kivstest::callJson(server, token, kPreview + QStringLiteral("open"),
                                          kivstest::jsonBody({{"sourceType", "library"}, {"fileId", fileId}}));
        EXPECT_EQ(a.status, 200) << a.text();
        QString state = a.data().value("state").toString();
        const QString previewId = a.data().value("previewId").toString();
        kivstest::waitUntil(
            [&] {
                a = kivstest::callJson(server, token, kPreview + QStringLiteral("status"),
                                       kivstest::jsonBody({{"previewId", previewId}}));
                state = a.data().value("state").toString();
                return state != QLatin1String("processing");
            },
            240000, 250);
        return state;
    }

    static inline const QString kCorp = QStringLiteral("corp-office");
    kivstest::ServerLauncher server;
    kivstest::SessionFixture fx;
    QProcess worker;
    qint64 tenant = 0;
    qint64 owner = 0;
    QString token;
};

// The preview a viewer opened pins its converted copy with a viewing lease of the server process
// that converted it, for an hour. A server stopped in order gives that lease back at its stop, and
// its next start says no earlier process left work; a killed server leaves it, and its next start
// takes it over.
TEST_F(OfficePreviewRestart, AnOrderedStopGivesBackItsViewingLeaseAndAKilledServersIsTakenOver)
{
    const struct {
        const char *name;
        const char *fixture;
        bool killed;
        const char *stopLine;
        const char *startLine;
    } cases[] = {
        {"stopped in order", "sample.docx", false,
         " gave back the work it held at its stop: scan attempts=0 finalizations=0 jobs=0 leases=1 transfer claims=0",
         ": no earlier process left work to take over"},
        {"killed", "sample.xlsx", true, nullptr,
         " took over the work an earlier process left: scan attempts=0 finalizations=0 jobs=0 leases=1 "
         "transfer claims=0"},
    };
    const QString viewingLeases =
        QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE lease_type='preview' AND state='active'");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString fileId = QStringLiteral("FL-") + QString::fromLatin1(c.fixture).section(QLatin1Char('.'), 1);
        seedLibraryFile(fileId, c.fixture);
        ASSERT_EQ(previewed(fileId), QStringLiteral("ready")) << server.output().toStdString();
        ASSERT_EQ(fx.exec(viewingLeases).toLongLong(), 1);
        if (c.killed) {
            ASSERT_EQ(::kill(static_cast<pid_t>(server.pid()), SIGKILL), 0);
            server.stop();
        } else {
            ASSERT_EQ(server.stop(), 0) << server.output().toStdString();
            EXPECT_TRUE(server.output().contains(QLatin1String(c.stopLine))) << server.output().toStdString();
            EXPECT_EQ(fx.exec(viewingLeases).toLongLong(), 0);
        }
        QString err;
        ASSERT_TRUE(server.start(&err)) << err.toStdString();
        const QString line = kivstest::takeoverLine(server.output());
        EXPECT_TRUE(line.endsWith(QLatin1String(c.startLine))) << line.toStdString();
        EXPECT_EQ(fx.exec(viewingLeases).toLongLong(), 0);
    }
}

} // namespace
