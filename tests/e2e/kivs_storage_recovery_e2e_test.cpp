// A data volume that ran full and got its room back, against the started server whose maintenance
// pass runs once an hour: the volume leaves "recovery_only" once it has stayed above its recovery
// line for the dwell, without waiting for the next maintenance pass, and the export that waited
// for it runs.
#include "support/kivs_small_volume.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

using kivstest::JsonAnswer;

constexpr qint64 MiB = 1048576;

// The state of the volume that holds the data root, as the storage status shows it.
QString dataVolumeState(const kivstest::ServerLauncher &server, const QString &token)
{
    const JsonAnswer status = kivstest::callJson(server, token, QStringLiteral("/api/v2/files/storage-status/read"), {});
    for (const QJsonValue &v : status.data().value(QStringLiteral("volumes")).toArray()) {
        const QJsonObject volume = v.toObject();
        if (volume.value(QStringLiteral("volumeRoles")).toArray().contains(QStringLiteral("data")))
            return volume.value(QStringLiteral("state")).toString();
    }
    return QString();
}

TEST(StorageRecoveryE2e, RoomThatComesBackIsUsedBeforeTheNextMaintenancePass)
{
    kivstest::TempDir dir;
    kivstest::SmallVolume volume(dir.file(QStringLiteral("data")), 128 * MiB);
    if (!volume.mounted())
        GTEST_SKIP() << "needs a private small file system";
    // Full before the server starts: below the stop line of 48 MiB.
    ASSERT_TRUE(volume.fill(QStringLiteral("ballast"), 100 * MiB));

    kivstest::SuiteServer suite;
    ASSERT_TRUE(suite.start([&](QJsonObject &c) {
        c.insert(QStringLiteral("dataRoot"), volume.path());
        // The pass at start-up, then none for an hour.
        c.insert(QStringLiteral("maintenance"), QJsonObject{{QStringLiteral("intervalSeconds"), 3600}});
        c.insert(QStringLiteral("storage"), QJsonObject{{QStringLiteral("recoveryReserveEnabled"), true},
                                                        {QStringLiteral("recoveryReserveBytes"), MiB},
                                                        {QStringLiteral("inodeReserveCount"), 8},
                                                        {QStringLiteral("dataStopLineBytes"), 48 * MiB},
                                                        {QStringLiteral("recoveryHysteresisBytes"), 16 * MiB}});
    })) << suite.error().toStdString();
    kivstest::SessionFixture &fx = suite.fx();
    const qint64 tenant = fx.addTenant(QStringLiteral("corp-test"));
    const QString admin = fx.sessionFor(fx.addUser(tenant, QStringLiteral("corp-test"), QStringLiteral("ops-admin"),
                                                   QStringLiteral("admin")));
    const auto call = [&](const char *path, const QJsonObject &body) {
        return kivstest::callJson(suite.server(), admin, QLatin1String(path), kivstest::jsonBody(body));
    };

    // The start-up pass found the volume below its stop line and latched it; its reserve went.
    ASSERT_TRUE(kivstest::waitUntil([&] { return dataVolumeState(suite.server(), admin) == "recovery_only"; },
                                    30000, 100));
    ASSERT_EQ(call("/api/v2/audit-reporting/export-jobs/update-audit-export-job-mod", {{"enabled", false}}).status,
              200);
    const JsonAnswer run = call("/api/v2/audit-reporting/export-jobs/run-audit-export-run", {});
    ASSERT_EQ(run.status, 200) << run.text();
    const QString jobId = run.data().value(QStringLiteral("jobId")).toString();

    // Room comes back. The volume leaves "recovery_only" once it has been above its recovery line
    // for a minute with its reserve grown back, and the queued export is written.
    ASSERT_TRUE(QFile::remove(QDir(volume.path()).filePath(QStringLiteral("ballast"))));
    JsonAnswer result;
    EXPECT_TRUE(kivstest::waitUntil(
        [&] {
            result = call("/api/v2/audit-reporting/export-jobs/result/read", {{"jobId", jobId}});
            return result.status == 200;
        },
        180000, 500))
        << result.text() << " volume " << dataVolumeState(suite.server(), admin).toStdString();
    EXPECT_EQ(result.data().value(QStringLiteral("state")).toString(), QStringLiteral("succeeded")) << result.text();
    EXPECT_EQ(dataVolumeState(suite.server(), admin), QStringLiteral("normal"));
}

} // namespace
