// The registry of prepared copies: lookup and touch, stale marking with the ledger and job
// stamps, and the publish that registers a copy and completes its job in one transaction.
#include "db/kivs_db.h"
#include "job/kivs_job.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Each test starts on a fresh database that already holds the rows a publish refers to: tenant,
// task, file, content object and artifact. Tests enqueue and claim a job through claimJob, hand
// that claim to publish, then read the tables directly, so stored state is checked along with
// return values. A publish without a preceding claim is refused, so that order has to be kept.
class PreparedDb : public ::testing::Test {
public:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a
        // connection.
        ASSERT_TRUE(conn) << err.toStdString();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Parents go in first, because each insertRow result is the key that later rows store,
        // such as tenant_id, task_pk and content_object_id.
        tenant = kivstest::insertRow(db(), "tenant_corp", {{"corp_id", "corp-a"}, {"name", "a"}, {"status", 0},
                                                           {"created_at", now}, {"updated_at", now}});
        const qint64 task = kivstest::insertRow(
            db(), "task", {{"task_id", "T1"}, {"tenant_id", tenant}, {"corp_id", "corp-a"}, {"stage", "U"},
                           {"status", "F"}, {"src_node", "n"}, {"dst_node", "n"}, {"created_at", now}, {"updated_at", now}});
        filePk = kivstest::insertRow(db(), "task_file", {{"task_pk", task}, {"file_id", "F000001"}, {"name", "a"},
                                                         {"size", 5}, {"status", "F"}, {"stage", "U"},
                                                         {"created_at", now}, {"updated_at", now}});
        const qint64 object = kivstest::insertRow(db(), "content_object", {{"object_id", "CO1"}, {"corp_id", "corp-a"},
                                                                           {"tenant_id", tenant}, {"created_at", now},
                                                                           {"updated_at", now}});
        // The stale test depends on these starting values: marking moves manifest_state away from
        // "building" and raises version from 1 to 2.
        artifact = kivstest::insertRow(db(), "content_artifact",
                                       {{"artifact_id", "CA1"}, {"content_object_id", object}, {"corp_id", "corp-a"},
                                        {"tenant_id", tenant}, {"file_pk", filePk}, {"artifact_type", "prepared"},
                                        {"relative_path", "x"}, {"state", "reclaimable"}, {"manifest_state", "building"},
                                        {"version", 1}, {"created_at", now}, {"updated_at", now}});
    }
    QSqlDatabase db() const { return conn->db(); }
    KivsJobService jobs() const { return KivsJobService(db()); }
    // The idempotency key is built from the version, so "v1" gives "key-v1", the key the stale
    // test later claims by hand. A claim call can return true without handing out a job; c.claimed
    // tells the two apart.
    KivsJobClaim claimJob(const QString &version = "v1")
    {
        QString err;
        EXPECT_TRUE(jobs().enqueue({"tenant", "decrypt_on_download", tenant, "corp-a", "key-" + version, 0, 3, "{}",
                                   "task_file", "T1:F000001", version},
                                  &err));
        KivsJobClaim c;
        EXPECT_TRUE(jobs().claim("tenant", "decrypt_on_download", tenant, "key-" + version, "w", 300, &c, &err));
        return c;
    }
    // Only a negative art is replaced by the fixture's artifact. Passing 0 therefore reaches the
    // service unchanged, which is how the invalid id case is made.
    bool publish(const KivsJobClaim &c, const QString &version, std::function<bool(QString *)> check, QString *err,
                 qint64 art = -1)
    {
        return jobs().publishPreparedArtifact(
            c, {tenant, "corp-a", filePk, version, "/task/copy-" + c.claimToken, "sha", 5, art < 0 ? artifact : art},
            "{\"ok\":1}", check, err);
    }
    qint64 count(const QString &sql) const { return kivstest::scalar(db(), sql); }

    // Members are destroyed in reverse order, so conn is gone before the directory its
    // configuration was made from.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 tenant = 0;
    qint64 filePk = 0;
    qint64 artifact = 0;
};

// Stands for content that has not changed, for the cases where something else decides the outcome.
const auto kStillCurrent = [](QString *) { return true; };

TEST_F(PreparedDb, PublishRegistersTheCopyAndCompletesTheJob)
{
    const KivsJobClaim c = claimJob();
    QString err;
    ASSERT_TRUE(publish(c, "v1", kStillCurrent, &err)) << err.toStdString();
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT status FROM backend_job").toString(), "succeeded");
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT result_json FROM backend_job").toString(), "{\"ok\":1}");
    KivsPreparedFileArtifact a;
    // The return value only says the lookup worked; found says whether a copy exists. That is why
    // the "v2" lookup below must still return true.
    ASSERT_TRUE(jobs().findPreparedArtifact(filePk, "v1", &a, &err));
    ASSERT_TRUE(a.found);
    EXPECT_EQ(a.claimToken, c.claimToken);
    EXPECT_EQ(a.contentArtifactId, artifact);
    // The publish was given the artifact id but no object id, so this value has to be resolved by
    // the service.
    EXPECT_GT(a.contentObjectId, 0);
    ASSERT_TRUE(jobs().findPreparedArtifact(filePk, "v2", &a, &err));
    EXPECT_FALSE(a.found);
}

// One claim serves all the refusals, so each case relies on the earlier ones leaving the job
// running and its claim usable.
TEST_F(PreparedDb, PublishRefusesWithoutAValidClaimOrCurrentContent)
{
    QString err;
    KivsJobClaim c = claimJob();
    // An empty function counts as stale content, not as permission to skip the check.
    EXPECT_FALSE(publish(c, "v1", {}, &err));
    EXPECT_EQ(err, "prepared_artifact_version_stale");
    EXPECT_FALSE(publish(c, "v1", [](QString *why) { *why = "prepared_artifact_version_stale"; return false; }, &err));
    EXPECT_FALSE(publish(c, "v1", kStillCurrent, &err, 0));
    EXPECT_EQ(err, "bad_prepared_artifact");
    // The lease is still live here; the claim is refused because its job was enqueued for "v1".
    EXPECT_FALSE(publish(c, "v2", kStillCurrent, &err));
    EXPECT_EQ(err, "backend_job_claim_invalid");
    // The column holds epoch seconds, so 1 is long past and the lease counts as expired.
    kivstest::exec(db(), "UPDATE backend_job SET claim_expires_at=1");
    EXPECT_FALSE(publish(c, "v1", kStillCurrent, &err));
    EXPECT_EQ(err, "backend_job_claim_invalid");
    // The lease runs out between the claim check and the completion: nothing stays registered.
    kivstest::exec(db(), "UPDATE backend_job SET claim_expires_at=?", {QDateTime::currentSecsSinceEpoch() + 300});
    // This check runs inside the publish, after the claim was accepted. The error "claim_lost"
    // instead of "claim_invalid" shows that the first test of the claim passed and the completion
    // failed.
    const auto expireNow = [&](QString *) {
        kivstest::exec(db(), "UPDATE backend_job SET claim_expires_at=1");
        return true;
    };
    EXPECT_FALSE(publish(c, "v1", expireNow, &err));
    EXPECT_EQ(err, "prepared_artifact_publish_claim_lost");
    // No publish in this test succeeds, so the zero covers every refusal above as well as the last
    // one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM prepared_file_artifact"), 0);
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT status FROM backend_job").toString(), "running");
}

// Follows one copy through publish, stale marking, a repeated marking and a new publish. The
// queries carry no key because the test keeps a single job, artifact and prepared row.
TEST_F(PreparedDb, StaleMarkingRetiresTheCopyAndStampsItsJobs)
{
    KivsJobClaim c = claimJob();
    QString err;
    ASSERT_TRUE(publish(c, "v1", kStillCurrent, &err));
    const QString createdAt = kivstest::queryValue(db(), "SELECT created_at FROM prepared_file_artifact").toString();
    ASSERT_TRUE(jobs().markPreparedArtifactStale(filePk, "v1", "prepared_artifact_missing", &err)) << err.toStdString();
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT status FROM prepared_file_artifact").toString(), "stale");
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT manifest_state FROM content_artifact").toString(), "abandoned");
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT version FROM content_artifact").toInt(), 2);
    // The publish already completed this job, so the reason is stamped on a finished job too.
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT reason_code FROM backend_job").toString(), "prepared_artifact_missing");
    // Marking again (no ready copy) still stamps the jobs and touches no deleted artifact.
    kivstest::exec(db(), "UPDATE content_artifact SET state='deleted'");
    ASSERT_TRUE(jobs().markPreparedArtifactStale(filePk, "v1", "again", &err));
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT reason_code FROM backend_job").toString(), "again");
    // The first marking raised the version from 1 to 2; an unchanged 2 shows the deleted artifact
    // was not written again.
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT version FROM content_artifact").toInt(), 2);

    // A new publish of the version brings the row back with the new claim, keeping created_at.
    kivstest::exec(db(), "UPDATE backend_job SET status='queued', attempt_count=0");
    // The completed job was set back to queued above so that it can be claimed again. The call
    // overwrites c, so the next publish uses the new claim.
    ASSERT_TRUE(jobs().claim("tenant", "decrypt_on_download", tenant, "key-v1", "w2", 300, &c, &err));
    ASSERT_TRUE(c.claimed);
    ASSERT_TRUE(publish(c, "v1", kStillCurrent, &err)) << err.toStdString();
    EXPECT_EQ(count("SELECT COUNT(*) FROM prepared_file_artifact WHERE status='ready'"), 1);
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT claim_token FROM prepared_file_artifact").toString(), c.claimToken);
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT created_at FROM prepared_file_artifact").toString(), createdAt);
}

} // namespace
