// Office previews end to end: a Word document uploaded into a user's library (scanned, stored
// encrypted) is previewed through the preview routes while the server's preview worker thread
// and an isolated office preview worker process (the program's worker mode over real LibreOffice)
// share a spool: open answers "processing", the status turns "ready", and the resource bytes are a
// PDF. Jobs that ended in a timed-out conversion or while the file was still being decrypted are
// run again by a later preview; a document beyond the conversion's limits ends unavailable within
// the job's time and is not converted again.
#include "e2e/kivs_library_proxy_fixture.h"
#include "preview/kivs_preview_spool.h"
#include "support/kivs_office_documents.h"

#include <QDateTime>
#include <QProcess>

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

    static QString spool() { return s_suite->server().dir().file(QStringLiteral("preview-spool")); }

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

} // namespace
