// The preview worker thread's tick: a pass over an empty office job queue is quiet, a pass that
// fails before handling any job (here: no database) is logged; queued jobs run one after another
// without waiting for the timer, and a newly queued job wakes an idle worker.
#include "db/kivs_db_sql.h"
#include "job/kivs_job.h"
#include "preview/kivs_fake_spool_worker.h"
#include "preview/kivs_preview_service.h"
#include "server/kivs_drogon_server_workers.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_message_capture.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

namespace {

TEST(PreviewWorker, EmptyQueueIsQuietAndAFailedPassIsLogged)
{
    kivstest::MessageCapture capture;
    kivstest::TempDir dir;
    const KivsConfig config = kivstest::configIn(dir);
    QString err;
    ASSERT_TRUE(kivstest::freshDb(config, &err)) << err.toStdString();
    {
        KivsPreviewWorker worker(config);
        worker.start(); // the first tick runs at once
        EXPECT_EQ(worker.completedTicks(), 1);
    }
    EXPECT_EQ(capture.count(QStringLiteral("preview worker job failed")), 0);

    KivsConfig broken = config;
    broken.dbPath = dir.file(QStringLiteral("missing-dir/sub/kivs.db"));
    KivsPreviewWorker failing(broken);
    failing.start();
    EXPECT_EQ(capture.count(QStringLiteral("preview worker job failed: ")), 1);
}

// The worker on a thread of its own, as the server runs it, over a spool answered at once by a
// stand-in converter; its timer's period is ten minutes, longer than any wait below, so whatever
// runs here runs without it.
class PreviewWorkerPacing : public ::testing::Test {
protected:
    void SetUp() override
    {
        config = kivstest::configIn(dir);
        config.xfer.pollIntervalMs = 600000;
        // The stop lines by default keep the larger of 10 GiB and 5 % of the volume free: on a
        // machine whose disk other work fills, the data volume would refuse every conversion.
        config.storage.dataStopLineBytes = 1;
        config.storage.systemStopLineBytes = 1;
        QString err;
        db = kivstest::freshDb(config, &err);
        ASSERT_TRUE(db) << err.toStdString();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        tenantId = kivstest::insertRow(db->db(), "tenant_corp", {{"corp_id", "corp-a"}, {"name", "A"}, {"status", 0},
                                                                 {"created_at", now}, {"updated_at", now}});
        spool = dir.file(QStringLiteral("spool"));
        qputenv("J5KIV_OFFICE_PREVIEW_SPOOL_ROOT", spool.toUtf8());
    }
    void TearDown() override
    {
        if (thread.isRunning()) {
            thread.requestInterruption();
            thread.quit();
            thread.wait();
        }
        qunsetenv("J5KIV_OFFICE_PREVIEW_SPOOL_ROOT");
    }

    void startWorker()
    {
        auto *worker = new KivsPreviewWorker(config);
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker, [worker] { worker->start(); });
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        ASSERT_TRUE(kivsStartThreadAndWaitUntilRunning(thread));
    }

    // A library file of user 7 with its bytes, as a preview request finds it.
    KivsPreviewService::Source libraryFile(const QString &fileId)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 object = kivstest::insertRow(db->db(), "content_object",
                                                  {{"object_id", "CO-" + fileId}, {"corp_id", "corp-a"},
                                                   {"tenant_id", tenantId}, {"created_at", now}, {"updated_at", now}});
        kivstest::insertRow(db->db(), "file_library",
                            {{"corp_id", "corp-a"}, {"tenant_id", tenantId}, {"file_id", fileId}, {"owner_user_id", 7},
                             {"owner_username", "olga"}, {"name", "report.docx"}, {"size", 5}, {"status", "ready"},
                             {"created_at", now}, {"updated_at", now}, {"content_object_id", object}});
        KivsPreviewService::Source s;
        s.sourceType = QStringLiteral("library");
        s.corpId = QStringLiteral("corp-a");
        s.tenantId = tenantId;
        s.fileId = fileId;
        s.fileName = QStringLiteral("report.docx");
        s.fileSize = 5;
        s.ownerUserId = 7;
        s.filePath = dir.file(fileId + QStringLiteral(".docx"));
        kivstest::writeBytes(s.filePath, "words");
        return s;
    }

    // Queues the file's office job as a preview request does; its key.
    QString requestPreview(const QString &fileId)
    {
        KivsPreviewService::Source s = libraryFile(fileId);
        QString err;
        EXPECT_TRUE(KivsPreviewService(config, db->db()).ensureOfficePreviewJob(&s, &err)) << err.toStdString();
        EXPECT_TRUE(s.processing);
        return s.previewJobKey;
    }

    int succeeded(const QStringList &keys)
    {
        int n = 0;
        for (const QString &key : keys)
            n += kivstest::queryValue(db->db(), "SELECT status FROM backend_job WHERE idempotency_key=?", {key})
                         .toString()
                 == QLatin1String("succeeded");
        return n;
    }

    // The jobs as "status last error" lines, for a failure's message.
    std::string jobs()
    {
        return kivstest::queryValue(db->db(), "SELECT group_concat(status || ' ' || COALESCE(last_error, ''), '; ') "
                                              "FROM backend_job")
            .toString()
            .toStdString();
    }

    kivstest::TempDir dir;
    KivsConfig config;
    std::unique_ptr<KivsDb> db;
    qint64 tenantId = 0;
    QString spool;
    QThread thread;
};

TEST_F(PreviewWorkerPacing, QueuedJobsRunBackToBackAndANewJobWakesTheIdleWorker)
{
    kivstest::FakeSpoolWorker converter(spool, kivstest::succeedWith("%PDF-1.4 converted"));
    // Queued before the worker runs, so no wake announces them: the first tick takes the first,
    // and each job's end starts the next.
    const QStringList queued{requestPreview(QStringLiteral("FL-1")), requestPreview(QStringLiteral("FL-2")),
                             requestPreview(QStringLiteral("FL-3"))};
    startWorker();
    EXPECT_TRUE(kivstest::waitUntil([&] { return succeeded(queued) == 3; }, 60000)) << jobs();

    // The queue is empty and the worker waits; a preview request's job is run at once.
    const QString later = requestPreview(QStringLiteral("FL-4"));
    EXPECT_TRUE(kivstest::waitUntil([&] { return succeeded({later}) == 1; }, 60000)) << jobs();
}

} // namespace
