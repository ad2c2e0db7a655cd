// What a restarted server takes over at start-up: the finalisation claims, scan attempts, job
// claims and work leases of this node's earlier process (another boot identity, or none), and
// nothing that belongs to this process, to another node or to a download the front proxy serves.
// And what an ordered stop gives back: the same kinds held by this process alone, so that the next
// start finds nothing of it to take over.
#include "server/kivs_restart_takeover.h"

#include "base/kivs_ids.h"
#include "xfer/kivs_xfer.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace {

// Whole seconds, read afresh on each call, so two columns of one row can differ by a second; the
// checks below therefore compare expiry times with a wide margin instead of for equality.
qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Gives each test its own database with one tenant, one task and one content object. The helpers
// fill in a live claim and leave open what decides its ownership: boot, node, lease type or owner
// string. They return the row's id, by which a test reads the row back after the call.
class RestartTakeover : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        ASSERT_TRUE(conn) << err.toStdString();
        // The tenant comes first because the task and the content object both store its id. A
        // failed assertion above ends the set-up and keeps the test body from running without a
        // connection.
        tenant = insert("tenant_corp", {{"corp_id", "corp-a"}, {"name", "A"}, {"status", 0}, {"created_at", now()},
                                        {"updated_at", now()}});
        // The task names this node as local, source and destination. A file row made by
        // claimedFile() carries no node itself, so its link to this node runs through this task.
        task = insert("task", {{"task_id", "T1"}, {"tenant_id", tenant}, {"corp_id", "corp-a"}, {"stage", "U"},
                               {"status", "W"}, {"local_node", cfg.nodeId}, {"src_node", cfg.nodeId},
                               {"dst_node", cfg.nodeId}, {"created_at", now()}, {"updated_at", now()}});
        object = insert("content_object", {{"object_id", "CO1"}, {"corp_id", "corp-a"}, {"tenant_id", tenant},
                                           {"created_at", now()}, {"updated_at", now()}});
    }

    qint64 insert(const char *table, const QVariantMap &values) const
    {
        return kivstest::insertRow(conn->db(), QString::fromLatin1(table), values);
    }
    QString value(const QString &sql, const QVariantList &binds = {}) const
    {
        // Numbers come back as text too, which is why the tests compare with "0" or "1" or convert
        // with toLongLong().
        return kivstest::queryValue(conn->db(), sql, binds).toString();
    }

    // A file claimed by finalisation under `boot` (empty: a claim from before claims carried one).
    qint64 claimedFile(const QString &fileId, const QString &boot) const
    {
        // A non-zero finalize_started_at is the claim, and giving it up sets it to 0. The file is
        // otherwise complete: size 5 at chunk size 5 makes one chunk, counted as finished and set
        // as bit 0 of the bitmap. An invalid QVariant stores NULL, so an unmarked claim differs
        // from one with an empty boot id.
        return insert("task_file", {{"task_pk", task}, {"file_id", fileId}, {"name", "a.bin"}, {"size", 5},
                                    {"status", "R"}, {"stage", "U"}, {"chunk_size", 5}, {"chunk_cnt", 1},
                                    {"chunk_fin_cnt", 1}, {"chunk_bitmap", QByteArray(1, '\x01')},
                                    {"finalize_started_at", now()},
                                    {"finalize_boot_id", boot.isEmpty() ? QVariant() : QVariant(boot)},
                                    {"created_at", now()}, {"updated_at", now()}});
    }
    qint64 scanning(const QString &targetId, const QString &node, const QString &boot) const
    {
        // The lease still has ten minutes to run, so an attempt that ends in a test ends because
        // of its node and boot, not because its time was up.
        return insert("antivirus_scan_record",
                      {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"target_type", "task_file"}, {"target_id", targetId},
                       {"status", "scanning"}, {"executor_node_id", node}, {"boot_id", boot}, {"lease_owner", "x"},
                       {"lease_expires_at", now() + 600}, {"updated_at", now()}});
    }
    qint64 runningJob(const QString &key, const QString &boot) const
    {
        // The claim ends 300 seconds from now. An untouched one must still lie more than 200
        // seconds ahead when checked, which leaves about 100 seconds for a slow run. The key fills
        // both job_id and idempotency_key, so a test gives each job its own.
        return insert("backend_job", {{"job_id", key}, {"scope_key", "tenant:1"}, {"job_type", "decrypt_on_download"},
                                      {"tenant_id", tenant}, {"idempotency_key", key}, {"status", "running"},
                                      {"attempt_count", 1}, {"max_attempts", 3}, {"claim_owner", "w"},
                                      {"claim_token", "t"}, {"claim_expires_at", now() + 300},
                                      {"claim_boot_id", boot.isEmpty() ? QVariant() : QVariant(boot)},
                                      {"created_at", now()}, {"updated_at", now()}});
    }
    qint64 lease(const QString &leaseId, const QString &type, const QString &boot) const
    {
        // All leases sit on the same content object and are unexpired, so the type and the boot id
        // alone tell them apart.
        return insert("processing_lease", {{"lease_id", leaseId}, {"content_object_id", object}, {"corp_id", "corp-a"},
                                           {"tenant_id", tenant}, {"lease_type", type}, {"owner_type", "w"},
                                           {"owner_key", leaseId}, {"state", "active"}, {"expires_at", now() + 600},
                                           {"boot_id", boot}, {"created_at", now()}, {"updated_at", now()}});
    }

    // A transfer claim of `owner` on the task's file `filePk`, live for ten minutes.
    qint64 transferClaim(qint64 filePk, const QString &owner) const
    {
        // No boot column is set here: the process is recognised by the owner string, which carries
        // the node and the boot id together.
        return insert("xfer_diagnostic", {{"task_pk", task}, {"file_pk", filePk}, {"peer_node", "node-b"},
                                          {"worker_state", "chunk_pulled"}, {"claim_owner", owner},
                                          {"claim_started_at", now()}, {"claim_expires_at", now() + 600},
                                          {"updated_at", now()}});
    }

    // Declared before the connection, so it is destroyed after it: the database is closed before
    // its directory object goes.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 tenant = 0;
    qint64 task = 0;
    qint64 object = 0;
};

TEST_F(RestartTakeover, TakesOverOnlyTheWorkOfThisNodesEarlierProcess)
{
    // The code under test runs in this same process, so rows marked with this id count as its own;
    // any other string stands for another process.
    const QString mine = kivsProcessBootId();
    const QString earlier = QStringLiteral("earlier-boot");
    const qint64 fileEarlier = claimedFile("F1", earlier);
    // A claim without a boot id cannot belong to this process, so it is expected to be taken over
    // like one with a foreign id.
    const qint64 fileUnmarked = claimedFile("F2", QString());
    const qint64 fileMine = claimedFile("F3", mine);
    const qint64 scanEarlier = scanning("1", cfg.nodeId, earlier);
    const qint64 scanMine = scanning("2", cfg.nodeId, mine);
    // The same boot id as the attempt that is taken over, but another node: the node has to match
    // as well.
    const qint64 scanOtherNode = scanning("3", "node-other", earlier);
    const qint64 jobEarlier = runningJob("J1", earlier);
    const qint64 jobUnmarked = runningJob("J2", QString());
    const qint64 jobMine = runningJob("J3", mine);
    const qint64 finalizeEarlier = lease("CL1", "finalize", earlier);
    const qint64 decryptEarlier = lease("CL2", "decrypt", earlier);
    // Differs from the two leases above in its type alone, which is enough to keep it active.
    const qint64 downloadEarlier = lease("CL3", "download", earlier);
    const qint64 finalizeMine = lease("CL4", "finalize", mine);

    KivsTakeover taken;
    QString err;
    ASSERT_TRUE(kivsTakeOverEarlierProcessWork(cfg, conn->db(), &taken, &err)) << err.toStdString();
    // The expected rows are F1 and F2, scan target 1, J1 and J2, CL1 and CL2. Totals could come
    // out right over the wrong rows, so the rows are read back one by one below.
    EXPECT_EQ(taken.finalizations, 2);
    EXPECT_EQ(taken.scanAttempts, 1);
    EXPECT_EQ(taken.jobs, 2);
    EXPECT_EQ(taken.leases, 2);

    const auto startedAt = [&](qint64 id) { return value("SELECT finalize_started_at FROM task_file WHERE id=?", {id}); };
    EXPECT_EQ(startedAt(fileEarlier), QStringLiteral("0"));
    EXPECT_EQ(startedAt(fileUnmarked), QStringLiteral("0"));
    EXPECT_NE(startedAt(fileMine), QStringLiteral("0"));
    const auto scan = [&](qint64 id) {
        // In SQL, joining text with NULL gives NULL, so COALESCE keeps the status readable when
        // there is no reason: an untouched attempt reads "scanning/".
        return value("SELECT status || '/' || COALESCE(reason_code, '') FROM antivirus_scan_record WHERE id=?", {id});
    };
    EXPECT_EQ(scan(scanEarlier), QStringLiteral("error/virus_scan_lease_expired"));
    EXPECT_EQ(scan(scanMine), QStringLiteral("scanning/"));
    EXPECT_EQ(scan(scanOtherNode), QStringLiteral("scanning/"));
    const auto claimEnds = [&](qint64 id) {
        return value("SELECT claim_expires_at FROM backend_job WHERE id=?", {id}).toLongLong();
    };
    // A job is handed over by ending its claim, not by clearing it. The clock is read after the
    // takeover, so the comparison holds even if a second has passed since.
    EXPECT_LE(claimEnds(jobEarlier), now());
    EXPECT_LE(claimEnds(jobUnmarked), now());
    EXPECT_GT(claimEnds(jobMine), now() + 200);
    const auto leaseState = [&](qint64 id) { return value("SELECT state FROM processing_lease WHERE id=?", {id}); };
    EXPECT_EQ(leaseState(finalizeEarlier), QStringLiteral("released"));
    EXPECT_EQ(leaseState(decryptEarlier), QStringLiteral("released"));
    EXPECT_EQ(leaseState(downloadEarlier), QStringLiteral("active"));
    EXPECT_EQ(leaseState(finalizeMine), QStringLiteral("active"));

    EXPECT_TRUE(kivsTakeoverLogLine(QStringLiteral("B1"), taken).startsWith(QStringLiteral("boot B1 took over ")));

    // A second start-up of the same process finds nothing more to take over, and says so.
    ASSERT_TRUE(kivsTakeOverEarlierProcessWork(cfg, conn->db(), &taken, &err)) << err.toStdString();
    // The struct still holds 2+1+2+2 = 7 from the first pass, so a sum of 0 also shows that the
    // call resets the counts and does not add to them.
    EXPECT_EQ(taken.finalizations + taken.scanAttempts + taken.jobs + taken.leases, 0);
    EXPECT_EQ(kivsTakeoverLogLine(QStringLiteral("B2"), taken),
              QStringLiteral("boot B2: no earlier process left work to take over"));
}

// An ordered stop gives back each kind this process holds, and only that: an earlier process's
// work is the next start's to take over, a download the front proxy serves keeps its lease. What
// it gave back is then nothing a later start takes over, once this process is an earlier one.
TEST_F(RestartTakeover, AnOrderedStopGivesBackOnlyWhatThisProcessHolds)
{
    const QString mine = kivsProcessBootId();
    const QString earlier = QStringLiteral("earlier-boot");
    const QString myOwner = xferClaimOwner(cfg);
    // Shares this process's boot id and differs in the node part, so matching the boot id alone
    // would wrongly give this claim back.
    const QString otherNodeOwner = QStringLiteral("node-other:1:") + mine;
    // Building the table inserts the rows, in order, before the stop is called. Each query boils
    // its row down to one text value; time comparisons are made in SQL and yield "1" when true.
    const struct {
        const char *name;
        qint64 id;
        QString sql;
        QString expected;
    } rows[] = {
        {"a finalisation claim of mine", claimedFile("F1", mine), "SELECT finalize_started_at FROM task_file WHERE id=?",
         "0"},
        {"an earlier finalisation claim", claimedFile("F2", earlier),
         "SELECT finalize_started_at<>0 FROM task_file WHERE id=?", "1"},
        {"a scan attempt of mine", scanning("1", cfg.nodeId, mine),
         "SELECT status || '/' || COALESCE(reason_code, '') FROM antivirus_scan_record WHERE id=?",
         "error/virus_scan_lease_expired"},
        {"an earlier scan attempt", scanning("2", cfg.nodeId, earlier),
         "SELECT status FROM antivirus_scan_record WHERE id=?", "scanning"},
        {"a job claim of mine", runningJob("J1", mine),
         "SELECT claim_expires_at<=CAST(strftime('%s','now') AS INTEGER) FROM backend_job WHERE id=?", "1"},
        {"an earlier job claim", runningJob("J2", earlier),
         "SELECT claim_expires_at>CAST(strftime('%s','now') AS INTEGER) + 200 FROM backend_job WHERE id=?", "1"},
        {"a finalisation lease of mine", lease("CL1", "finalize", mine),
         "SELECT state || '/' || release_reason FROM processing_lease WHERE id=?", "released/process_stopped"},
        {"a viewing lease of mine on a preview", lease("CL2", "preview", mine),
         "SELECT state || '/' || release_reason FROM processing_lease WHERE id=?", "released/process_stopped"},
        {"a download lease of mine", lease("CL3", "download", mine), "SELECT state FROM processing_lease WHERE id=?",
         "active"},
        {"an earlier decryption lease", lease("CL4", "decrypt", earlier),
         "SELECT state FROM processing_lease WHERE id=?", "active"},
        {"a transfer claim of mine", transferClaim(1, myOwner),
         "SELECT claim_expires_at<=CAST(strftime('%s','now') AS INTEGER) FROM xfer_diagnostic WHERE id=?", "1"},
        {"a transfer claim of another node", transferClaim(2, otherNodeOwner),
         "SELECT claim_expires_at>CAST(strftime('%s','now') AS INTEGER) + 200 FROM xfer_diagnostic WHERE id=?", "1"},
    };

    KivsTakeover given;
    QString err;
    ASSERT_TRUE(kivsGiveBackThisProcessWork(cfg, conn->db(), &given, &err)) << err.toStdString();
    EXPECT_EQ(given.finalizations, 1);
    EXPECT_EQ(given.scanAttempts, 1);
    EXPECT_EQ(given.jobs, 1);
    // CL1 and CL2. The preview lease goes back along with the finalisation lease, while CL3 stays
    // for its type and CL4 for its boot id.
    EXPECT_EQ(given.leases, 2);
    EXPECT_EQ(given.transferClaims, 1);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(value(r.sql, {r.id}), r.expected);
    }

    // This process is now an earlier one: a start takes over only the earlier process's work.
    for (const char *table : {"task_file", "antivirus_scan_record", "backend_job", "processing_lease"}) {
        // The boot id sits under a different column name depending on the table.
        const QString column = QLatin1String(table) == QLatin1String("task_file")     ? QStringLiteral("finalize_boot_id")
                               : QLatin1String(table) == QLatin1String("backend_job") ? QStringLiteral("claim_boot_id")
                                                                                      : QStringLiteral("boot_id");
        // Table and column names cannot be bound as parameters, so they are put into the text,
        // with %2 filled in twice; the boot id itself is bound. For jobs this gives "UPDATE
        // backend_job SET claim_boot_id='stopped-boot' WHERE claim_boot_id=?".
        kivstest::queryValue(conn->db(), QStringLiteral("UPDATE %1 SET %2='stopped-boot' WHERE %2=?").arg(table, column),
                             {mine});
    }
    // Keeps the first two colon-separated parts of the owner and replaces the boot id after them:
    // an owner of the form "node:1:boot" becomes "node:1:stopped-boot".
    kivstest::queryValue(conn->db(), QStringLiteral("UPDATE xfer_diagnostic SET claim_owner=? WHERE claim_owner=?"),
                         {myOwner.section(QLatin1Char(':'), 0, 1) + QStringLiteral(":stopped-boot"), myOwner});
    KivsTakeover taken;
    ASSERT_TRUE(kivsTakeOverEarlierProcessWork(cfg, conn->db(), &taken, &err)) << err.toStdString();
    // What is left is F2, scan target 2, J2 and CL4, one of each kind. The download lease CL3 now
    // carries a foreign boot id too and is still not counted.
    EXPECT_EQ(taken.finalizations, 1);
    EXPECT_EQ(taken.scanAttempts, 1);
    EXPECT_EQ(taken.jobs, 1);
    EXPECT_EQ(taken.leases, 1);
    EXPECT_EQ(taken.transferClaims, 0);

    // A second stop finds nothing more to give back.
    ASSERT_TRUE(kivsGiveBackThisProcessWork(cfg, conn->db(), &given, &err)) << err.toStdString();
    // The other node's transfer claim still ends in this process's boot id, so the empty line also
    // shows that it is not taken for one of ours.
    EXPECT_EQ(kivsGiveBackLogLine(QStringLiteral("B"), given), QString());
}

// The line names what was taken over, whichever kind alone, and claims a takeover only then.
TEST(RestartTakeoverLine, SaysTookOverOnlyWhenSomethingWasTakenOver)
{
    // The counts are given by position: scan attempts, finalisations, jobs, leases, transfer
    // claims. {1, 0, 0, 0, 0} must print "scan attempts=1", so reordering the struct's fields
    // changes what these cases mean. The first and the last field are tried alone, so a check for
    // "nothing" that skips either would fail here.
    const struct {
        const char *name;
        KivsTakeover taken;
        QString line;
    } cases[] = {
        {"nothing: a first start", {}, "boot B: no earlier process left work to take over"},
        {"a scan attempt", {1, 0, 0, 0, 0},
         "boot B took over the work an earlier process left: scan attempts=1 finalizations=0 jobs=0 leases=0 "
         "transfer claims=0"},
        {"a transfer claim", {0, 0, 0, 0, 2},
         "boot B took over the work an earlier process left: scan attempts=0 finalizations=0 jobs=0 leases=0 "
         "transfer claims=2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The whole line is compared, so its wording, the order of the kinds and the printed zeros
        // are all fixed by this test.
        EXPECT_EQ(kivsTakeoverLogLine(QStringLiteral("B"), c.taken), c.line);
    }
}

// The stop's line names what it gave back, and is left out when it held nothing.
TEST(RestartTakeoverLine, AStopSaysWhatItGaveBackOnlyWhenItHeldSomething)
{
    // Unlike the start's line, which says so when there was nothing, an empty stop yields an empty
    // string. In {0, 0, 0, 1, 0} the fourth position is the lease count and prints "leases=1".
    const struct {
        const char *name;
        KivsTakeover given;
        QString line;
    } cases[] = {
        {"nothing", {}, QString()},
        {"a viewing lease", {0, 0, 0, 1, 0},
         "boot B gave back the work it held at its stop: scan attempts=0 finalizations=0 jobs=0 leases=1 "
         "transfer claims=0"},
        {"transfer claims", {0, 0, 0, 0, 2},
         "boot B gave back the work it held at its stop: scan attempts=0 finalizations=0 jobs=0 leases=0 "
         "transfer claims=2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kivsGiveBackLogLine(QStringLiteral("B"), c.given), c.line);
    }
}

} // namespace
