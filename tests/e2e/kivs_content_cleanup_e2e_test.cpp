// The storage and content clean-up routes against the started server: the tenant storage policy
// and who may change which part of it, the storage status, a dry run that deletes nothing followed
// by an execution behind the confirmation phrase, the clean-up status, and a user's cache.
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"
#include "task/kivs_download_fixture.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>

namespace {

using kivstest::callJson;
using kivstest::jsonBody;
using kivstest::JsonAnswer;

// The execute route must get this phrase as it stands, letter case included. Blanks around it are
// tolerated, as the execution test shows by padding it.
const char *const kPhrase = "SSKQSMR_AFODGAPW_HRIDXEE_EDLVLWJ";

qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

// The tests share one tenant, its accounts and one running server, so whatever a test stores or
// changes stays there for the tests after it. Expectations therefore use lower bounds where
// leftovers could count, and each test makes the files it needs itself.
class ContentCleanupE2e : public kivstest::StartedServerTest<ContentCleanupE2e> {
public:
    // The corp configured here, corp-root, is not the one under test: the tests work in corp-cc,
    // added later, and use corp-root as the foreign tenant a corp-cc administrator must not reach.
    static void configure(QJsonObject &config)
    {
        config.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        // The scheduled pass runs once at start-up and then not again while the suite runs, so
        // the files these tests make are released only by the requests under test.
        config.insert("maintenance", QJsonObject{{"intervalSeconds", 3600}});
    }

protected:
    void SetUp() override
    {
        // The base set-up has to come first, as everything below works through s_fx.
        StartedServerTest<ContentCleanupE2e>::SetUp();
        // GoogleTest builds a new fixture object for each test, so this runs before every one of
        // them. A tenant id other than 0 means the accounts exist already, and adding them again
        // is skipped.
        if (s_tenant != 0)
            return;
        // The start-up pass has run once its expiry sweep has written its cursor; the next one
        // is an hour away, so nothing made below is released behind the tests' backs.
        ASSERT_TRUE(s_fx->waitForStartUpContentPass());
        // Set only after the wait above succeeded: if that assertion fails, the id stays 0 and the
        // next test tries the whole set-up again.
        s_tenant = s_fx->addTenant("corp-cc");
        s_admin = s_fx->sessionFor(s_fx->addUser(s_tenant, "corp-cc", "cc_admin", "admin"));
        s_aliceId = s_fx->addUser(s_tenant, "corp-cc", "cc_alice");
        s_alice = s_fx->sessionFor(s_aliceId);
        // This session is tied to no tenant, so requests made with it have to name a corp in the
        // body where the route needs one.
        s_platform = s_fx->platformSessionFor(s_fx->addPlatformAccount("cc_platform"));
    }

    JsonAnswer call(const QString &token, const QString &path, const QJsonObject &body = {}) const
    {
        return callJson(*s_server, token, path, jsonBody(body));
    }

    // A finished file of the tenant whose owners are gone: what a clean-up releases.
    kivsdownloadtest::StoredFile releasableFile()
    {
        // Counting up before use gives each file its own ids: the first gets 1, hence file id
        // F000001, display number 000001 and a task id of 01CC followed by 22 digits, 26
        // characters in all.
        ++s_seq;
        const qint64 taskPk = kivstest::insertRow(
            s_fx->db(), "task",
            {{"task_id", QStringLiteral("01CC%1").arg(s_seq, 22, 10, QLatin1Char('0'))}, {"tenant_id", s_tenant},
             {"corp_id", "corp-cc"}, {"stage", "U"}, {"status", "F"}, {"local_node", s_fx->config().nodeId},
             {"src_node", s_fx->config().nodeId}, {"dst_node", s_fx->config().nodeId}, {"src_user", "cc_alice"},
             {"dst_user", "cc_admin"}, {"display_no", QStringLiteral("%1").arg(s_seq, 6, 10, QLatin1Char('0'))},
             {"creator_user_id", s_aliceId}, {"created_at", now()}, {"updated_at", now()}});
        // The row goes in before the bytes are stored, because storeTaskFile takes its key along
        // with the task's.
        const qint64 filePk = kivstest::insertRow(
            s_fx->db(), "task_file",
            {{"task_pk", taskPk}, {"file_id", QStringLiteral("F%1").arg(s_seq, 6, 10, QLatin1Char('0'))},
             {"name", "old.bin"}, {"size", 0}, {"status", "R"}, {"stage", "U"}, {"chunk_size", 4}, {"chunk_cnt", 1},
             {"chunk_fin_cnt", 1}, {"created_at", now()}, {"updated_at", now()}});
        auto f = kivsdownloadtest::storeTaskFile(s_fx->config(), s_fx->db(), taskPk, filePk, "old bytes", false);
        // Switching the references off is what makes the content releasable. It has to follow
        // storeTaskFile, since the update finds the rows by the key of a file that was only just
        // created.
        s_fx->exec("UPDATE content_reference SET active=0 WHERE file_pk=?", {filePk});
        return f;
    }

    // Doubles as the mark that set-up is done: 0 means no accounts yet.
    static inline qint64 s_tenant = 0;
    static inline qint64 s_aliceId = 0;
    static inline QString s_admin;
    static inline QString s_alice;
    static inline QString s_platform;
    static inline int s_seq = 0;
};

// The steps build on each other: the day counts saved first are the ones the last check expects to
// survive both the refused updates and the platform's change of quota.
TEST_F(ContentCleanupE2e, StoragePolicyDayCountsAreTheTenantsAndTheQuotaThePlatforms)
{
    const JsonAnswer read = call(s_admin, "/api/v2/files/storage-policy/read");
    ASSERT_EQ(read.status, 200) << read.text();
    EXPECT_EQ(read.data().value("corpId").toString(), "corp-cc");
    // Kept as text so that it can be sent back exactly as it was read.
    const QString quota = read.data().value("storageQuotaBytes").toString();

    // A tenant administrator may send the quota along as long as it is unchanged. The day counts
    // are accepted both as text with blanks around it and as a number.
    const JsonAnswer days =
        call(s_admin, "/api/v2/files/storage-policy/update",
             {{"completedFileDays", " 30 "}, {"incompleteUploadDays", 7}, {"storageQuotaBytes", quota}});
    ASSERT_EQ(days.status, 200) << days.text();
    EXPECT_EQ(days.data().value("completedFileDays").toInt(), 30);
    EXPECT_EQ(days.data().value("incompleteUploadDays").toInt(), 7);

    // The value 8 lies just past the 7 accepted above, so the pair pins the upper limit for
    // incomplete uploads. The other bodies are refused for who asks or which corp is named.
    struct Case { const char *name; QString token; QJsonObject body; int status; const char *code; } cases[] = {
        {"day count out of range", s_admin, {{"incompleteUploadDays", 8}}, 400, "bad_storage_policy"},
        {"tenant admin changes the quota", s_admin, {{"storageQuotaBytes", "5"}}, 403,
         "storage_quota_requires_node_admin"},
        {"another tenant's corp", s_admin, {{"corpId", "corp-root"}}, 403, "permission_denied"},
        {"platform without a corp", s_platform, {{"completedFileDays", 3}}, 400, "missing_corp_id"},
        {"platform, unknown corp", s_platform, {{"corpId", "corp-none"}}, 404, "tenant_not_found"},
        {"a user", s_alice, {}, 403, "permission_denied"},
    };
    for (const Case &c : cases) {
        const JsonAnswer a = call(c.token, "/api/v2/files/storage-policy/update", c.body);
        EXPECT_EQ(a.status, c.status) << c.name << a.text();
        EXPECT_EQ(a.code(), c.code) << c.name;
    }
    const JsonAnswer platform = call(s_platform, "/api/v2/files/storage-policy/update",
                                     {{"corpId", "corp-cc"}, {"storageQuotaBytes", "2147483648"}});
    ASSERT_EQ(platform.status, 200) << platform.text();
    // 2147483648 is 2^31, one more than a signed 32-bit integer holds, so a quota cut to that
    // width on the way would show up here.
    EXPECT_EQ(platform.data().value("storageQuotaBytes").toString(), "2147483648");
    // The platform's request left the day count out, and it keeps its 30. The refused platform
    // updates, one of which carried a 3, did not touch it either.
    EXPECT_EQ(platform.data().value("completedFileDays").toInt(), 30);
}

TEST_F(ContentCleanupE2e, StorageStatusIsTheTenantAdministrators)
{
    const JsonAnswer status = call(s_admin, "/api/v2/files/storage-status/read");
    ASSERT_EQ(status.status, 200) << status.text();
    EXPECT_EQ(status.data().value("corpId").toString(), "corp-cc");
    EXPECT_TRUE(status.data().contains("quotaBytes")) << status.text();
    // Without a corp the platform session gets 403 here, whereas the policy update answers the
    // same omission with 400.
    EXPECT_EQ(call(s_platform, "/api/v2/files/storage-status/read").status, 403);
    EXPECT_EQ(call(s_alice, "/api/v2/files/storage-status/read").code(), "permission_denied");
}

TEST_F(ContentCleanupE2e, ADryRunDeletesNothingAndTheConfirmedExecutionReleases)
{
    const auto file = releasableFile();
    const JsonAnswer dry = call(s_admin, "/api/v2/files/content-cleanup/dry-run");
    ASSERT_EQ(dry.status, 200) << dry.text();
    const QString planId = dry.data().value("planId").toString();
    EXPECT_EQ(dry.data().value("state").toString(), "ready");
    // A lower bound, because a file left by another test of this tenant may be a candidate too.
    EXPECT_GE(dry.data().value("candidateCount").toInt(), 1);
    EXPECT_TRUE(QFileInfo::exists(file.storedPath));

    // A limit of 0 is accepted. The total of 1 fits the single dry run made so far, so a test that
    // dry-runs corp-cc earlier could upset it.
    const JsonAnswer status = call(s_admin, "/api/v2/files/content-cleanup/status", {{"limit", 0}});
    ASSERT_EQ(status.status, 200) << status.text();
    EXPECT_EQ(status.data().value("currentPlan").toObject().value("planId").toString(), planId);
    EXPECT_EQ(status.data().value("total").toInt(), 1);
    EXPECT_EQ(status.data().value("lifecycleState").toString(), "active");
    EXPECT_EQ(status.data().value("jobKey").toString(), QStringLiteral("content_lifecycle:tenant:%1").arg(s_tenant));

    // Each request gets one thing wrong and the rest right, so the error code shows which check
    // refused it.
    struct Case { const char *name; QJsonObject body; int status; const char *code; } refused[] = {
        {"phrase in other case", {{"planId", planId}, {"confirmation", QString::fromLatin1(kPhrase).toLower()}}, 400,
         "cleanup_confirmation_required"},
        {"no plan id", {{"confirmation", kPhrase}}, 400, "cleanup_plan_id_required"},
        {"unknown plan", {{"planId", "CLPNONE"}, {"confirmation", kPhrase}}, 404, "cleanup_plan_not_found"},
    };
    for (const Case &c : refused) {
        const JsonAnswer a = call(s_admin, "/api/v2/files/content-cleanup/execute", c.body);
        EXPECT_EQ(a.status, c.status) << c.name << a.text();
        EXPECT_EQ(a.code(), c.code) << c.name;
    }
    // The refusals deleted nothing, and they did not use up the plan either: the same plan id is
    // executed next.
    EXPECT_TRUE(QFileInfo::exists(file.storedPath));

    // Blanks around the phrase are forgiven, unlike the change of case refused above.
    const JsonAnswer run = call(s_admin, "/api/v2/files/content-cleanup/execute",
                                {{"planId", planId}, {"confirmation", QStringLiteral("  %1 ").arg(kPhrase)}});
    ASSERT_EQ(run.status, 200) << run.text();
    EXPECT_EQ(run.data().value("state").toString(), "completed");
    EXPECT_GE(run.data().value("releasedCount").toInt(), 1);
    EXPECT_FALSE(QFileInfo::exists(file.storedPath));

    // A platform administrator drives the same routes for a named tenant; a user may not.
    const JsonAnswer again = call(s_platform, "/api/v2/files/content-cleanup/dry-run", {{"corpId", "corp-cc"}});
    EXPECT_EQ(again.status, 200) << again.text();
    EXPECT_EQ(call(s_alice, "/api/v2/files/content-cleanup/dry-run").status, 403);
}

TEST_F(ContentCleanupE2e, AUserSeesAndClearsTheirOwnCopies)
{
    const auto file = releasableFile();
    // The copy and the lease below must both point at the content object of the stored file, so
    // its key is read back first.
    const qint64 object =
        s_fx->exec("SELECT content_object_id FROM task_file WHERE id=?", {file.filePk}).toLongLong();
    // One relative path serves the file on disk and the artifact row. For file key 12 it is
    // task/copies/12.prepared.
    const QString rel = QStringLiteral("task/copies/%1.prepared").arg(file.filePk);
    const QString path = QDir(s_fx->config().dataRoot).filePath(rel);
    // Five bytes, matching the physical_size of the row below and the "5" expected in the summary
    // and after clearing.
    ASSERT_TRUE(kivsdownloadtest::writeAll(path, "copy!"));
    const qint64 artifact = kivstest::insertRow(
        s_fx->db(), "content_artifact",
        {{"artifact_id", QStringLiteral("CA%1").arg(file.filePk)}, {"content_object_id", object},
         {"corp_id", "corp-cc"}, {"tenant_id", s_tenant}, {"file_pk", file.filePk}, {"artifact_type", "prepared"},
         {"relative_path", rel}, {"volume_role", "data"}, {"physical_size", 5}, {"state", "verified"},
         {"manifest_state", "verified"}, {"created_at", now()}, {"updated_at", now()}});
    // Alice's download lease has lapsed; another user's lease on a second copy is still live.
    kivstest::insertRow(s_fx->db(), "processing_lease",
                        {{"lease_id", "CLCC1"}, {"content_object_id", object}, {"artifact_id", artifact},
                         {"corp_id", "corp-cc"}, {"tenant_id", s_tenant}, {"lease_type", "download"},
                         {"owner_key", QStringLiteral("user-%1:dl").arg(s_aliceId)}, {"state", "active"},
                         {"expires_at", now() - 5}, {"created_at", now()}, {"updated_at", now()}});

    const JsonAnswer summary = call(s_alice, "/api/v2/files/user-cache/summary");
    ASSERT_EQ(summary.status, 200) << summary.text();
    EXPECT_EQ(summary.data().value("totalBytes").toString(), "5");
    EXPECT_EQ(summary.data().value("clearableBytes").toString(), "5");
    EXPECT_EQ(summary.data().value("rows").toArray().size(), 1);
    // The administrator is in the same tenant but holds no lease on the copy, so the summary goes
    // by user and not by tenant.
    EXPECT_EQ(call(s_admin, "/api/v2/files/user-cache/summary").data().value("rows").toArray().size(), 0);

    const JsonAnswer cleared = call(s_alice, "/api/v2/files/user-cache/clear");
    ASSERT_EQ(cleared.status, 200) << cleared.text();
    EXPECT_EQ(cleared.data().value("clearedCount").toInt(), 1);
    EXPECT_EQ(cleared.data().value("releasedBytes").toString(), "5");
    EXPECT_FALSE(QFileInfo::exists(path));
    // Clearing keeps the lease row and records in it why the lease was released.
    EXPECT_EQ(s_fx->exec("SELECT release_reason FROM processing_lease WHERE lease_id='CLCC1'").toString(),
              "user_cache_clear");
    EXPECT_EQ(call(s_platform, "/api/v2/files/user-cache/summary").status, 403);
}

} // namespace
