// The preview worker thread's tick: a pass over an empty office job queue is quiet, a pass that
// fails before handling any job (here: no database) is logged.
#include "server/kivs_drogon_server_workers.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_message_capture.h"
#include "support/kivs_test_support.h"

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

} // namespace
