// Peak plans, per-volume needs, the tenant quota and usage, and the tenant storage status.
#include "kivs_storage_test_fixture.h"
#include "support/kivs_test_db.h"

#include <QSqlQuery>

#include <gtest/gtest.h>

using namespace kivstest;

using kivstest::exec;

namespace {

constexpr qint64 MiB = 1048576;
// The expected plans below add this 64 MiB once to each data or archive volume share. A database
// share gets none.
constexpr qint64 kHeadroom = 64 * MiB;
constexpr qint64 kMax = std::numeric_limits<qint64>::max();

} // namespace

// Runs the calculator over a table of requests and compares whole maps, so a role that should not
// appear fails the case as surely as a wrong number.
TEST(StoragePlan, PeakNeedsPerOperation)
{
    struct Case {
        const char *what;
        KivsStoragePeakRequest request;
        QHash<QString, qint64> bytes;
        QHash<QString, qint64> inodes;
    };
    // Sets only the operation and the bytes. The other fields keep the defaults of the request
    // type, and the cases that need more set them below.
    auto req = [](const char *op, qint64 bytes) {
        KivsStoragePeakRequest r;
        r.operation = QString::fromLatin1(op);
        r.bytes = bytes;
        return r;
    };
    KivsStoragePeakRequest attachment = req("approval_attachment", 0);
    // An attachment is charged by databaseBytes, its bytes being zero: 1000 bytes and 4 inodes go
    // to the database role. With both at zero the plan is empty, as the second case shows.
    attachment.databaseBytes = 1000;
    KivsStoragePeakRequest encrypted = req("send", 1000000000);
    // This send keeps two extra copies. The data role gets 2g + 64 MiB for the send itself, then g
    // + 20000000 + 65536 for the encrypted copy: 3087174400 bytes. The archive role gets g + 64
    // MiB: 1067108864 bytes.
    encrypted.encrypted = true;
    encrypted.archived = true;
    KivsStoragePeakRequest noFiles = req("send", 0);
    // Zero files and zero chunks are planned as if there were one, so the inode need is 5, the
    // same as for the other data writes in the table.
    noFiles.fileCount = 0;
    noFiles.chunkCount = 0;
    KivsStoragePeakRequest archiveEnc = req("archive", 100);
    // An encrypted archive needs its bytes twice on the archive role: 2 * 100 plus the headroom.
    archiveEnc.archiveEncrypted = true;
    archiveEnc.fileCount = 2;
    const qint64 g = 1000000000;
    const qint64 margin = 20000000;
    // Operation names are matched exactly: "Archive" is not "archive" and falls to the general
    // data write, twice 10 bytes plus headroom on data. In the saturating case, twice (kMax - 5)
    // plus headroom does not fit in a qint64, so the plan must stop at kMax and not wrap to a
    // negative need that would fit anywhere.
    const Case cases[] = {
        {"attachment", attachment, {{"database", 1000}}, {{"database", 4}}},
        {"empty attachment", req("approval_attachment", 0), {}, {}},
        {"finalize of nothing", req("finalize", 0), {{"data", kHeadroom}}, {{"data", 4}}},
        {"finalize margin rounds up", req("finalize", 150), {{"data", 150 + kHeadroom}}, {{"data", 4}}},
        {"decrypt", req("decrypt", 1), {{"data", 1 + kHeadroom}}, {{"data", 4}}},
        {"archive kind is case-sensitive", req("Archive", 10), {{"data", 20 + kHeadroom}}, {{"data", 5}}},
        {"archive encrypted", archiveEnc, {{"archive", 200 + kHeadroom}}, {{"archive", 6}}},
        {"data write with copies", encrypted,
         {{"data", 2 * g + kHeadroom + g + margin + 65536}, {"archive", g + kHeadroom}},
         {{"data", 5}, {"archive", 2}}},
        {"no files counts one", noFiles, {{"data", kHeadroom}}, {{"data", 5}}},
        {"saturates", req("send", kMax - 5), {{"data", kMax}}, {{"data", 5}}},
    };
    for (const Case &c : cases) {
        const KivsStoragePeakPlan plan = KivsStoragePeakCalculator::calculate(c.request);
        EXPECT_EQ(plan.bytesByRole, c.bytes) << c.what;
        EXPECT_EQ(plan.inodesByRole, c.inodes) << c.what;
    }
    // The quota is charged the sum over the roles, database bytes included. For the encrypted send
    // that is 3087174400 + 1067108864 = 4154283264 bytes.
    EXPECT_EQ(KivsStoragePeakCalculator::calculate(attachment).quotaBytes(), 1000);
    EXPECT_EQ(KivsStoragePeakCalculator::calculate(encrypted).quotaBytes(),
              2 * g + kHeadroom + g + margin + 65536 + g + kHeadroom);
}

// A plan is written per role, but space is checked per volume, so mergeNeeds adds up the roles
// that share one. It returns nothing if one role's volume cannot be used.
TEST(StoragePlan, RolesOnOneVolumeMergeAndUnavailableRolesFail)
{
    StorageBed bed;
    if (!bed.volume->mounted())
        GTEST_SKIP() << "needs a private small file system";
    // Placing the archive below the data root puts both roles on the same volume, while the
    // database stays on another. That is why three roles give two needs.
    bed.config.archive.rootDir = bed.config.dataRoot + QStringLiteral("/archive");
    KivsStoragePeakPlan plan;
    plan.bytesByRole = {{QStringLiteral("data"), 100}, {QStringLiteral("archive"), 50}, {QStringLiteral("database"), 7}};
    plan.inodesByRole = {{QStringLiteral("data"), 3}, {QStringLiteral("archive"), 2}};
    KivsStorageError err;
    const auto needs = bed.capacity().volumes().mergeNeeds(plan, &err);
    ASSERT_FALSE(err.isSet());
    ASSERT_EQ(needs.size(), 2);
    const QString dataKey = bed.capacity().volumes().inspectVolume(QStringLiteral("data")).volumeKey;
    // Data and archive merge: 100 + 50 bytes, 3 + 2 inodes, and both role names are kept.
    const KivsStorageVolumes::VolumeNeed need = needs.value(dataKey);
    EXPECT_EQ(need.bytes, 150);
    EXPECT_EQ(need.inodes, 5);
    EXPECT_EQ(need.roles.size(), 2);

    // An expected volume id that does not match makes the data volume unavailable, although it is
    // mounted and has room. The remembered inspection has to be dropped, or the earlier good
    // result could still be used.
    bed.config.storage.expectedDataVolumeId = QStringLiteral("uuid:elsewhere");
    KivsStorageVolumes::forgetInspections();
    EXPECT_TRUE(bed.capacity().volumes().mergeNeeds(plan, &err).isEmpty());
    EXPECT_EQ(err.code, QStringLiteral("storage_volume_unavailable"));
    EXPECT_EQ(err.volumeRole, QStringLiteral("data"));
    // The error gives the need of the failing role alone, 100 bytes, and not the 150 of the merged
    // volume.
    EXPECT_EQ(err.requiredBytes, 100);
}

// Usage is the sum of three sources, and the rows here try to make one file count twice or a
// foreign one count at all. The odd sizes 999, 5000 and 7000 belong to rows that must add nothing,
// so one that slips in shows in the total.
TEST(StoragePlan, UsageCountsEachLocatorOnceAndQuotaIsRequired)
{
    StorageBed bed;
    // Entries of the archive role are relative to this root. It lets "x.zip" in the inventory be
    // recognised as the artifact stored under the external path "/srv/archive/x.zip".
    bed.config.archive.rootDir = QStringLiteral("/srv/archive");
    QSqlDatabase db = bed.db->db();
    KivsStorageCapacity cap = bed.capacity();
    QString err;
    // A tenant without a quota row is an error and not unlimited: the call gives -1 and a code,
    // and the status below is an empty object.
    EXPECT_EQ(cap.tenantQuotaBytes(1, &err), -1);
    EXPECT_EQ(err, QStringLiteral("storage_quota_missing"));
    EXPECT_TRUE(cap.statusForTenant(1, &err).isEmpty());
    bed.setQuota(1, 10000);

    const QString artifact = QStringLiteral("INSERT INTO content_artifact(tenant_id, physical_accounting, state, relative_path, "
                                            "external_path, physical_size) VALUES(?,?,?,?,?,?)");
    ASSERT_TRUE(exec(db, artifact, {1, "file", "ready", "t/a", "", 100}));
    ASSERT_TRUE(exec(db, artifact, {1, "file", "ready", "t/a", "", 300})); // same locator: largest counts
    ASSERT_TRUE(exec(db, artifact, {1, "file", "deleted", "t/b", "", 5000}));
    // An artifact with no relative path is located by its external path, and counts as well.
    ASSERT_TRUE(exec(db, artifact, {1, "file", "ready", "", "/srv/archive/x.zip", 50}));
    ASSERT_TRUE(exec(db, artifact, {2, "file", "ready", "t/c", "", 7000}));
    ASSERT_TRUE(exec(db, QStringLiteral("INSERT INTO storage_inventory_scan(scan_id, tenant_id, state) VALUES('s1',1,'ready')")));
    const QString entry = QStringLiteral("INSERT INTO storage_inventory_entry(scan_id, exists_now, artifact_id, classification, "
                                         "volume_role, relative_locator, physical_size) VALUES('s1',1,NULL,?,?,?,?)");
    // A protected file that no artifact accounts for is the one inventory row that counts, with 20
    // bytes.
    ASSERT_TRUE(exec(db, entry, {"untracked_protected", "data", "t/orphan", 20}));
    ASSERT_TRUE(exec(db, entry, {"conflict", "data", "t/a", 999}));          // accounted by an artifact
    ASSERT_TRUE(exec(db, entry, {"conflict", "archive", "x.zip", 999}));     // accounted by an artifact
    ASSERT_TRUE(exec(db, entry, {"untracked", "data", "t/other", 999}));     // not protected
    // An attachment counts with its original_size, 7, and not with the length of the stored text.
    ASSERT_TRUE(exec(db, QStringLiteral("INSERT INTO approval_material(tenant_id, material_kind, content_b64, original_size) "
                                        "VALUES(1,'attachment','QQ==',7)")));
    // A waiting task that carries a storage block code is what waitingTaskCount counts.
    ASSERT_TRUE(exec(db, QStringLiteral("INSERT INTO task(task_id, tenant_id, storage_block_code, status) VALUES('w',1,'x','W')")));

    const KivsStorageCapacity::UsageBreakdown usage = cap.tenantUsageBreakdown(1, &err);
    ASSERT_TRUE(usage.ok) << err.toStdString();
    // The larger of the two rows for "t/a", 300, plus the external file, 50. The deleted row and
    // the row of tenant 2 are left out.
    EXPECT_EQ(usage.registeredArtifactBytes, 350);
    EXPECT_EQ(usage.inventoryProtectedBytes, 20);
    EXPECT_EQ(usage.approvalAttachmentBytes, 7);
    // 350 + 20 + 7 = 377, which leaves 9623 of the quota of 10000 in the status below.
    EXPECT_EQ(usage.usedBytes, 377);

    const QJsonObject status = cap.statusForTenant(1, &err);
    EXPECT_EQ(status.value(QStringLiteral("quotaBytes")).toInteger(), 10000);
    EXPECT_EQ(status.value(QStringLiteral("availableQuotaBytes")).toInteger(), 10000 - 377);
    EXPECT_EQ(status.value(QStringLiteral("waitingTaskCount")).toInteger(), 1);
    // Pins the number of keys, so a field added to or dropped from the status has to be changed
    // here too.
    EXPECT_EQ(status.size(), 9);
    const QJsonArray volumes = status.value(QStringLiteral("volumes")).toArray();
    ASSERT_FALSE(volumes.isEmpty());
    EXPECT_EQ(volumes.first().toObject().value(QStringLiteral("volumeRole")).toString(), QStringLiteral("data"));
}

// The start's warning names a data volume whose free space lies below what admission keeps free
// whatever a send holds (the stop line and a send's headroom), with its figures; none at or above.
TEST(StorageStartWarning, NamesADataVolumeBelowTheStopLineAndASendsHeadroom)
{
    const QString root = QStringLiteral("/srv/kivs/data");
    const struct {
        const char *name;
        qint64 free, stopLine, headroom;
        bool warned;
    } cases[] = {
        {"below", 60 * MiB, MiB, kHeadroom, true},
        {"one byte short", 65 * MiB - 1, MiB, kHeadroom, true},
        {"exactly enough", 65 * MiB, MiB, kHeadroom, false},
        {"plenty", 100LL * 1024 * MiB, 10LL * 1024 * MiB, kHeadroom, false},
        {"an empty volume", 0, 0, kHeadroom, true},
        {"a stop line beyond any volume", 100LL * 1024 * MiB, kMax, kHeadroom, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString got = kivsSmallDataVolumeWarning(root, c.free, c.stopLine, c.headroom);
        EXPECT_EQ(got.startsWith(QStringLiteral("storage admission will refuse every send: the volume of the data "
                                                "root /srv/kivs/data has ")),
                  c.warned)
            << got.toStdString();
        if (!c.warned) {
            EXPECT_EQ(got, QString());
        }
    }
    // Checks the whole text once, with each size in MiB to one decimal and the two totals also in
    // exact bytes: 60 * 1048576 = 62914560 and 65 * 1048576 = 68157440.
    EXPECT_EQ(kivsSmallDataVolumeWarning(root, 60 * MiB, MiB, kHeadroom),
              QStringLiteral("storage admission will refuse every send: the volume of the data root /srv/kivs/data has "
                             "60.0 MiB (62914560 bytes) free, less than the 65.0 MiB (68157440 bytes) it keeps free "
                             "before any send's own bytes (the stop line storage.dataStopLineBytes 1.0 MiB and a "
                             "send's headroom 64.0 MiB)"));
}

// On the test bed's small volumes: the warning is given exactly when admission refuses even a
// one-byte send, with the configuration's stop line and a send's headroom (an encrypted one keeps
// the framing of its copy too), and not while admission is off.
TEST(StorageStartWarning, IsGivenExactlyWhenEvenTheSmallestSendIsRefused)
{
    const struct {
        const char *name;
        qint64 volumeBytes;
        bool admission;
        bool encrypted;
        bool warned;
    } cases[] = {
        {"64 MiB volume", 64 * MiB, true, false, true},
        {"128 MiB volume", 128 * MiB, true, false, false},
        {"128 MiB volume, files stored encrypted", 128 * MiB, true, true, false},
        {"64 MiB volume, admission off", 64 * MiB, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh bed per case, since the volume size is fixed when the bed is built. Where it
        // cannot be mounted, the skip ends the whole test and not just this case.
        StorageBed bed(c.volumeBytes);
        if (!bed.volume->mounted())
            GTEST_SKIP() << "needs a private small file system";
        bed.config.storage.admissionEnabled = c.admission;
        bed.config.crypto.enabled = c.encrypted;
        // A quota of 1 GiB is far above what a one-byte send needs, so a refusal below can come
        // only from the volume's space.
        bed.setQuota(1, 1024 * MiB);
        const QString warning = kivsDataVolumeStartWarning(bed.config, bed.db->db());
        EXPECT_EQ(!warning.isEmpty(), c.warned) << warning.toStdString();
        if (c.warned) {
            EXPECT_TRUE(warning.contains(QStringLiteral(" the data root ") + bed.config.dataRoot + QStringLiteral(" has ")))
                << warning.toStdString();
        }

        // The smallest send there is: 2 bytes and the headroom, and for an encrypted one also the
        // extra space of its copy. If this does not fit, no larger send does.
        KivsStoragePeakRequest oneByte;
        oneByte.operation = QStringLiteral("send");
        oneByte.bytes = 1;
        oneByte.encrypted = c.encrypted;
        KivsStorageCapacity cap = bed.capacity();
        const KivsStorageReservation r =
            cap.reserve(1, QStringLiteral("corp-1"), QStringLiteral("send"), QStringLiteral("task"), QStringLiteral("T1"),
                        QStringLiteral("k"), KivsStoragePeakCalculator::calculate(oneByte), 60);
        // Compares the warning with what admission really does. A granted reservation has an empty
        // code, which is also expected on the 64 MiB volume once admission is off.
        EXPECT_EQ(r.error.code, c.warned ? QStringLiteral("source_storage_space_insufficient") : QString());
    }
}
