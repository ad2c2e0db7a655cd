// The transfer machinery's own rules against a real database: the back-off of counted failures
// and of acknowledgements, the storage wait's jittered steps and deadline, claims and diagnostics,
// chunk selection, peer lookup and endpoints, and the passes' failure counting.
#include "xfer/kivs_xfer_fixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>

#include <memory>

#include <gtest/gtest.h>

using namespace kivstest;

// The delay is multiplied once for every failure after the first: 30 x 10^3 = 30000 for the
// fourth, and 30 x 10^4 is cut to a day, 86400. The cut belongs to the growth only. A configured
// 100000 stays whole with multiplier 1 or at the first failure, and falls to 86400 once it would
// be doubled.
TEST(XferRules, RetryDelaysAsATable)
{
    struct Case {
        int delay, multiplier, failure;
        qint64 expected;
    };
    const Case cases[] = {
        {30, 1, 1, 30},         {30, 1, 7, 30},        {30, 2, 1, 30},          {30, 2, 2, 60},
        {30, 2, 4, 240},        {30, 10, 4, 30000},    {30, 10, 5, 86400},      {30, 10, 9, 86400},
        {100000, 1, 3, 100000}, {100000, 2, 1, 100000}, {100000, 2, 2, 86400},  {0, 5, 3, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(xferRetryDelaySeconds(c.delay, c.multiplier, c.failure), c.expected)
            << c.delay << " x" << c.multiplier << " failure " << c.failure;
}

// The growth is that of the counted retries, but the result is held between 1 and 3600 in every
// case: 30 x 2^7 = 3840 becomes 3600, a configured 100000 is cut even at the first failure, and 0
// becomes 1, so an unreachable source is not asked again without a pause.
TEST(XferRules, AcknowledgementDelaysGrowButStayWithinAnHour)
{
    struct Case {
        int delay, multiplier, failure;
        qint64 expected;
    };
    const Case cases[] = {
        {30, 1, 1, 30}, {30, 1, 50, 30}, {30, 2, 3, 120}, {30, 2, 8, 3600}, {100000, 1, 1, 3600}, {0, 1, 1, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(xferAckRetryDelaySeconds(c.delay, c.multiplier, c.failure), c.expected)
            << c.delay << " x" << c.multiplier << " failure " << c.failure;
}

// The steps before jitter are 300, 900, 1800 and then 3600 seconds. Attempt 0 gives 300 + 8 % =
// 324, attempt 3 gives 3600 - 1 % = 3564, and attempt 7 starts the seven jitter values over with
// 3888. A peer's retry-after replaces the step only when it is longer: 100 changes nothing, 1200 +
// 8 % gives 1296, and 7200 goes beyond the hour.
TEST(XferRules, StorageWaitDelaysAsATable)
{
    struct Case {
        qint64 taskPk;
        // The attempt counts from 0, so it is the number of waits already behind the task, not the
        // number of the one being planned.
        int attempt, retryAfter;
        qint64 expected;
    };
    const Case cases[] = {
        // The jitter depends only on the attempt for ordinary row ids: +8, +5, +2, -1, -4, -7, -10 %.
        {1, 0, 0, 324},     {1, 1, 0, 945},     {1, 2, 0, 1836},    {1, 3, 0, 3564},   {1, 4, 0, 3456},
        {1, 5, 0, 3348},    {1, 6, 0, 3240},    {1, 7, 0, 3888},    {987654, 4, 0, 3456},
        {1, 0, 1200, 1296}, {1, 0, 100, 324},   {1, 3, 7200, 7128},
    };
    for (const Case &c : cases)
        EXPECT_EQ(xferStorageWaitDelaySeconds(c.taskPk, c.attempt, c.retryAfter), c.expected)
            << "task " << c.taskPk << " attempt " << c.attempt << " retry-after " << c.retryAfter;
}

// Chunk i is bit i % 8 of byte i / 8, lowest bit first: 0x05 holds chunks 0 and 2, so 1 and 3 are
// missing. The search runs from the cursor to the end and then from 0 up to the cursor, so each
// missing chunk is listed at most once and in that order.
TEST(XferRules, MissingChunksFromABitmap)
{
    struct Case {
        const char *name;
        QByteArray bitmap;
        qint32 count, start;
        int limit;
        QList<qint32> expected;
    };
    // Bits the bitmap is too short to hold count as missing, which lets an empty bitmap stand for
    // a file with no chunk yet. A limit of 0 asks for nothing and gives an empty list; it does not
    // mean unlimited.
    const Case cases[] = {
        {"empty bitmap", QByteArray(), 5, 0, 3, {0, 1, 2}},
        {"bytes past the end are clear", QByteArray(1, char(0xFF)), 12, 0, 10, {8, 9, 10, 11}},
        {"set bits skipped", QByteArray(1, char(0x05)), 4, 0, 4, {1, 3}},
        {"whole bytes skipped", QByteArray::fromHex("ffff7f"), 24, 0, 4, {23}},
        {"from the cursor, then wrapping", QByteArray::fromHex("00"), 6, 4, 4, {4, 5, 0, 1}},
        {"cursor past the end starts at 0", QByteArray(), 3, 9, 5, {0, 1, 2}},
        {"nothing missing", QByteArray::fromHex("07"), 3, 1, 5, {}},
        {"no limit", QByteArray(), 3, 0, 0, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(xferMissingChunks(c.bitmap, c.count, c.start, c.limit), c.expected) << c.name;
}

TEST(XferRules, EndpointsAndChunkUrls)
{
    const QString route = XferReqRoute;
    // A configured base may end in a slash, in /api or in a full route of its own. All of them
    // must lead to the same address, so what is recognised is removed before the wanted route is
    // added.
    const QString bases[] = {"https://n:9443",      "https://n:9443/",        "https://n:9443/api",
                             "https://n:9443/api/", "https://n:9443/xferReq", "https://n:9443/api/xferAck",
                             "https://n:9443" + route};
    for (const QString &base : bases)
        EXPECT_EQ(peerApiEndpoint(base, route), "https://n:9443" + route) << base.toStdString();
    // A route without its leading slash gets one, and the api at the end of the base is not
    // doubled.
    EXPECT_EQ(peerApiEndpoint("https://n:9443/api", "api/v2/x"), "https://n:9443/api/v2/x");
    // The index is padded to six digits, which is why a descriptor with more than 1000000 chunks
    // is refused on the receiving side.
    EXPECT_EQ(peerChunkUrl("https://n:9/", "c", "T", "F000001", 7),
              "https://n:9/file-channel/v1/node-transfer/c/T/F000001/chunk/000007");
    // Exactly one trailing slash is taken from the base; a second one stays part of the address.
    // Index 0 gives 000000, so chunk names count from zero.
    EXPECT_EQ(peerChunkUrl("https://n:9//", "c", "T", "F1", 0), "https://n:9//file-channel/v1/node-transfer/c/T/F1/chunk/000000");
}

// A peer may send byte counts as text or as numbers, here "12" and 3, and both are read. When code
// and err are both present, code is the one that counts, because the retry logic decides by it
// whether to wait for storage.
TEST(XferRules, StorageErrorFromAPeersRefusal)
{
    const KivsStorageError e = xferStorageErrorFromReply(
        obj(R"({"err":"x","code":"target_storage_space_insufficient","volumeRole":"data","requiredBytes":"12",
                "availableBytes":3,"retryable":false,"retryAfterSeconds":1200})"));
    EXPECT_EQ(e.code, "target_storage_space_insufficient");
    EXPECT_EQ(e.volumeRole, "data");
    EXPECT_EQ(e.requiredBytes, 12);
    EXPECT_EQ(e.availableBytes, 3);
    EXPECT_FALSE(e.retryable);
    EXPECT_EQ(e.retryAfterSeconds, 1200);
    EXPECT_FALSE(e.message.isEmpty());
    // A refusal without a code falls back to err. Retryable is true unless the peer says
    // otherwise, so an answer lacking the field does not end the transfer.
    const KivsStorageError plain = xferStorageErrorFromReply(obj(R"({"err":"bad_xfer_req"})"));
    EXPECT_EQ(plain.code, "bad_xfer_req");
    EXPECT_TRUE(plain.retryable);
}

namespace {

// The helpers insert rows directly in whatever state a test needs, without passing through the
// transitions that would lead there. A test can thus begin with a closed file or a finished
// mirror.
class XferSender : public kivsxfertest::XferDb {
protected:
    // A cross-node task this node sends to node-b (or, with src "node-b", a mirror it receives).
    qint64 task(const QString &taskId, const QString &status, const QString &src = QStringLiteral("node-a"))
    {
        // The destination follows from the source, so node-a is one end of every task made here
        // and a source of node-b turns it into a received one.
        const QString dst = src == QLatin1String("node-a") ? QStringLiteral("node-b") : QStringLiteral("node-a");
        return insertRow(db(), "task",
                         {{"task_id", taskId}, {"tenant_id", 7}, {"corp_id", "corp7"}, {"local_node", "node-a"},
                          {"src_node", src}, {"dst_node", dst}, {"stage", "X"}, {"status", status},
                          {"created_at", 1}, {"updated_at", 1}});
    }

    // Every chunk is a full 4 bytes, so 3 chunks make a file of 12, and the bitmap is rounded up
    // to whole bytes, (3 + 7) / 8 = 1. The file id is fixed, so a task gets at most one file from
    // this helper.
    qint64 file(qint64 taskPk, const QString &status = QStringLiteral("W"), int chunks = 3)
    {
        return insertRow(db(), "task_file",
                         {{"task_pk", taskPk}, {"file_id", "F000001"}, {"name", "a.bin"}, {"size", chunks * 4},
                          {"chunk_size", 4}, {"chunk_cnt", chunks}, {"chunk_bitmap", QByteArray((chunks + 7) / 8, 0)},
                          {"stage", "X"}, {"status", status}, {"created_at", 1}, {"updated_at", 1}});
    }

    // Reads the task's own diagnostic row, the one without a file; claims on a file have a
    // separate row. The columns are joined in SQL, so a nullable one needs COALESCE, or the whole
    // text comes back empty.
    QString diag(qint64 taskPk, const char *columns = "worker_state||'|'||COALESCE(last_error_code,'-')||'|'||retry_count")
    {
        return queryValue(db(), QStringLiteral("SELECT %1 FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL")
                                    .arg(QLatin1String(columns)),
                          {taskPk})
            .toString();
    }
};

class XferSenderOnXfs : public XferSender {
protected:
    void SetUp() override
    {
        // The flag is set before the base set-up runs, since that is where it has to be seen; set
        // afterwards it would come too late for the database being prepared.
        onXfs = true;
        XferSender::SetUp();
    }
};

} // namespace

TEST_F(XferSender, ClaimsAreHeldByOneOwnerUntilTheyLapse)
{
    // The rows differ in the one property each step is about: T1 is open, T2 cancelled, T3 closed,
    // and T4 is open with a closed file. The refusal of T4's file therefore comes from the file's
    // state and not from its task's.
    const qint64 t = task("T1", "W");
    const qint64 f = file(t);
    const qint64 cancelled = task("T2", "W");
    exec(db(), "UPDATE task SET cancelled_at=5 WHERE id=?", {cancelled});
    const qint64 closed = task("T3", "C");
    const qint64 withClosedFile = task("T4", "W");
    const qint64 closedFile = file(withClosedFile, "C");

    struct Step {
        const char *name;
        qint64 task, file;
        const char *owner;
        bool won;
    };
    // The steps run in this order on the same rows and lean on each other: the second is lost only
    // because the first was won, and the third shows that the lost attempt did not disturb the
    // owner's claim.
    const Step steps[] = {
        {"first claim of the task", t, 0, "n:1", true},
        {"another owner within 180 s", t, 0, "n:2", false},
        {"the owner renews", t, 0, "n:1", true},
        {"a file of the task is its own pair", t, f, "n:2", true},
        {"cancelled task", cancelled, 0, "n:1", false},
        {"closed task", closed, 0, "n:1", false},
        {"closed file", withClosedFile, closedFile, "n:1", false},
    };
    for (const Step &s : steps) {
        // Starts as the opposite of what is expected, so a call that leaves the flag unwritten
        // fails the check instead of passing by luck.
        bool claimed = !s.won;
        QString err;
        // Losing a claim is not an error: the call returns true with no error text, and only the
        // flag tells who holds the work. Callers have to look at both.
        EXPECT_TRUE(claimXferWork(db(), s.task, s.file, "node-b", "xfer_req_claimed", s.owner, &claimed, &err)) << s.name;
        EXPECT_EQ(claimed, s.won) << s.name;
        EXPECT_EQ(err, "") << s.name;
    }
    // Two attempts are counted, the first claim and its renewal; the one the other owner lost is
    // not. The renewal sets start and expiry anew, which keeps them 180 seconds apart.
    EXPECT_EQ(diag(t, "claim_owner||'|'||claim_attempt_count||'|'||(claim_expires_at-claim_started_at)"), "n:1|2|180");
    // One row for the task and one for its file, which is why two owners can hold the two at the
    // same time.
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM xfer_diagnostic WHERE task_pk=?", {t}), 2);

    // A lapsed claim is anyone's.
    exec(db(), "UPDATE xfer_diagnostic SET claim_expires_at=claim_expires_at-181 WHERE task_pk=? AND file_pk IS NULL",
         {t});
    bool claimed = false;
    QString err;
    // The expiry was moved back 181 seconds against a lease of 180, so it lies in the past and
    // n:2, refused above, now wins.
    EXPECT_TRUE(claimXferWork(db(), t, 0, "node-b", "ack_claimed", "n:2", &claimed, &err));
    EXPECT_TRUE(claimed);
    // The new owner continues the row and its counter, which goes from 2 to 3 instead of starting
    // over.
    EXPECT_EQ(diag(t, "claim_owner||'|'||worker_state||'|'||claim_attempt_count"), "n:2|ack_claimed|3");
    EXPECT_TRUE(xferClaimOwner(cfg).startsWith("node-a:"));
}

// A restarted node takes up at once what its earlier process had claimed; a claim of another
// node, or of another process of this node that still runs, keeps its lease.
TEST_F(XferSender, StartUpTakesOverTheClaimsOfThisNodesEarlierProcess)
{
    // The id of a process that has ended (and is not waited for by anyone any more).
    QProcess gone;
    gone.start(QStringLiteral("true"));
    ASSERT_TRUE(gone.waitForStarted(10000));
    // Read while the process object still counts as running, because processId() returns 0 once
    // the end has been noticed.
    const qint64 goneId = gone.processId();
    // Waiting for the end also collects the process, so its id no longer belongs to anything that
    // exists when the owners are examined.
    ASSERT_TRUE(gone.waitForFinished(10000));
    const QString ownPid = QString::number(QCoreApplication::applicationPid());
    const QString gonePid = QString::number(goneId);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char *name;
        QString owner;
        qint64 expiresAt;
        bool takenOver;
    };
    // All the leases end in the future, so time frees none of them and the owner text alone
    // decides. It is made of node, process id and a mark of the process's start. Equal process ids
    // with another mark mean an earlier run, since two processes cannot hold one id at once;
    // without the mark only a vanished process counts as earlier.
    const Case cases[] = {
        {"same process id, earlier boot", "node-a:" + ownPid + ":0ld", now + 170, true},
        {"a process that no longer runs, earlier owner form", "node-a:" + gonePid, now + 120, true},
        {"a process of this node that still runs", "node-a:1:b00t", now + 170, false},
        {"another node", "node-b:" + ownPid + ":0ld", now + 170, false},
        {"this process itself", xferClaimOwner(cfg), now + 170, false},
        {"a node id that only starts alike", "node-ab:" + ownPid + ":0ld", now + 170, false},
    };
    QList<qint64> tasks;
    for (const Case &c : cases) {
        // The position in the list serves as the task's number, so tasks and cases stay matched by
        // index for the second loop.
        const qint64 t = task(QStringLiteral("TK%1").arg(tasks.size()), "W", "node-b");
        tasks.append(t);
        exec(db(),
             "INSERT INTO xfer_diagnostic(task_pk, peer_node, worker_state, claim_owner, claim_started_at, "
             "claim_expires_at, claim_attempt_count, updated_at) VALUES(?, 'node-b', 'chunk_pull_claimed', ?, ?, ?, 1, ?)",
             {t, c.owner, now - 10, c.expiresAt, now - 10});
    }
    QString err;
    // The result is the number of claims taken over, the first two cases here.
    EXPECT_EQ(retries().takeOverEarlierClaims(&err), 2);
    EXPECT_EQ(err, "");
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const Case &c = cases[i];
        bool claimed = false;
        // The claim is attempted under this process's real owner text, as a worker would do after
        // start-up. Claims that were let go are won, and those of others are still refused by
        // their lease.
        EXPECT_TRUE(claimXferWork(db(), tasks.at(i), 0, "node-b", "chunk_pull_claimed", xferClaimOwner(cfg), &claimed,
                                  &err));
        // This process's own claim is renewed, as always.
        EXPECT_EQ(claimed, c.takenOver || c.owner == xferClaimOwner(cfg)) << c.name;
    }
    // The two freed claims now belong to this very process, and its own claims are not among those
    // it takes over, so calling it again while work is under way disturbs nothing.
    EXPECT_EQ(retries().takeOverEarlierClaims(&err), 0) << "nothing is left to take over";
}

TEST_F(XferSender, DiagnosticsKeepTheLastErrorTimeAndCutLongCodes)
{
    const qint64 t = task("T1", "W");
    QString err;
    // The 300 characters of the code are cut to 128 and the row is written; an overlong code from
    // a peer must not make the diagnostic itself fail.
    ASSERT_TRUE(upsertXferDiagnostic(db(), t, 0, "node-b", "retry_wait", QString(300, QLatin1Char('e')), 2, 1000, &err));
    EXPECT_EQ(scalar(db(), "SELECT length(last_error_code) FROM xfer_diagnostic WHERE task_pk=?", {t}), 128);
    // A time no clock would give now, so that the check below can tell a kept value from one
    // written again.
    exec(db(), "UPDATE xfer_diagnostic SET last_error_at=77 WHERE task_pk=?", {t});
    // An update without an error code empties the code but leaves the time of the last error, so
    // it stays visible when the trouble was. A next attempt of 0 is stored as NULL, meaning none
    // is planned.
    ASSERT_TRUE(upsertXferDiagnostic(db(), t, 0, "", "retry_cleared", "", 0, 0, &err));
    EXPECT_EQ(diag(t, "worker_state||'|'||last_error_code||'|'||last_error_at||'|'||COALESCE(next_retry_at,'none')"),
              "retry_cleared||77|none");
}

// With a limit of 5 the first four failures leave the task at W and the fifth puts it at E. Task
// and diagnostic row carry the same count, and both have to change together.
TEST_F(XferSender, CountedFailuresWaitAndFailAtTheLimit)
{
    cfg.xfer.maxRetryCount = 5;
    const qint64 t = task("T1", "W");
    QString err;
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(retries().scheduleRetry(t, "xfer_req_timeout", &err)) << err.toStdString();
    EXPECT_EQ(diag(t), "retry_wait|xfer_req_timeout|4");
    EXPECT_EQ(queryValue(db(), "SELECT status||retry_count FROM task WHERE id=?", {t}).toString(), "W4");
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(retries().scheduleRetry(t, "xfer_req_timeout", &err));
    EXPECT_EQ(diag(t), "failed|xfer_req_timeout|5");
    EXPECT_EQ(queryValue(db(), "SELECT status||retry_count FROM task WHERE id=?", {t}).toString(), "E5");
    // The failed task still gets a time for a next attempt. It is 30 seconds even after five
    // failures, so the delay does not grow under the configuration used here. The tolerance of 2
    // covers the clock moving on during the call.
    EXPECT_NEAR(scalar(db(), "SELECT next_retry_at FROM task WHERE id=?", {t}), before + 30, 2);

    EXPECT_FALSE(retries().scheduleRetry(999, "x", &err));
    // Nothing follows the colon: the look-up itself worked and simply found no row, so there is no
    // database message to add.
    EXPECT_EQ(err, "xfer_retry_lookup_failed:");
    const qint64 cancelled = task("T2", "W");
    exec(db(), "UPDATE task SET cancelled_at=5 WHERE id=?", {cancelled});
    // A cancelled task takes no further failures. No diagnostic row may remain either, or the task
    // would appear to be waiting for an attempt that will not come.
    EXPECT_FALSE(retries().scheduleRetry(cancelled, "x", &err));
    EXPECT_TRUE(err.contains("state_conflict")) << err.toStdString();
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM xfer_diagnostic WHERE task_pk=?", {cancelled}), 0);
}

// The work is finished and only the message about it is outstanding, so these failures must not
// move the task out of F or touch its retry count. The count that drives the back-off is kept in
// the diagnostic row alone.
TEST_F(XferSender, FailedAcknowledgementsBackOffWithoutUsingUpRetries)
{
    cfg.xfer.retryBackoffMultiplier = 2;
    const qint64 t = task("T1", "F", "node-b");
    QString err;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (int i = 1; i <= 9; ++i)
        ASSERT_TRUE(retries().scheduleAckRetry(t, "xfer_req_http_0", &err)) << err.toStdString();
    EXPECT_EQ(queryValue(db(), "SELECT status||retry_count FROM task WHERE id=?", {t}).toString(), "F0");
    EXPECT_EQ(diag(t), "retry_wait|xfer_req_http_0|9");
    // 30 x 2^8 would be 7680 s: capped at an hour.
    EXPECT_NEAR(scalar(db(), "SELECT next_retry_at FROM task WHERE id=?", {t}), now + 3600, 2);
    // A finished task stays selectable for its acknowledgement once the time has come.
    exec(db(), "UPDATE task SET next_retry_at=1 WHERE id=?", {t});
    // Only a finished task has something to acknowledge. R is not there yet, so planning a retry
    // for it is refused with an error instead of changing its state.
    EXPECT_FALSE(retries().scheduleAckRetry(task("T2", "R", "node-b"), "x", &err));
    EXPECT_EQ(err, "xfer_ack_retry_state_conflict");
}

// A send waiting for the peer's storage that then fails on its attempts (the peer unreachable
// while it is set up again) ends its wait with it: the sender's retry starts the send again
// instead of finding a wait it may not wake.
TEST_F(XferSender, ASendFailedByItsAttemptsEndsTheStorageWaitItWasIn)
{
    const qint64 t = task("T1", "W");
    file(t, "F");
    KivsStorageError refusal;
    refusal.code = QStringLiteral("target_storage_space_insufficient");
    refusal.volumeRole = QStringLiteral("data");
    refusal.requiredBytes = 100;
    QString err;
    ASSERT_TRUE(retries().scheduleStorageWait(t, refusal, &err)) << err.toStdString();
    // Stops one short of the limit, so that every failure in the loop leaves the task waiting and
    // the next call is the one that ends it.
    for (int i = 0; i < cfg.xfer.maxRetryCount - 1; ++i) {
        ASSERT_TRUE(retries().scheduleRetry(t, QStringLiteral("xfer_network_error"), &err)) << err.toStdString();
        EXPECT_EQ(queryValue(db(), "SELECT status||'|'||COALESCE(storage_block_code,'') FROM task WHERE id=?", {t})
                      .toString(),
                  "W|target_storage_space_insufficient")
            << "attempt " << i + 1 << ": the wait and its deadline still hold";
    }
    // The failure that reaches the limit clears block code, deadline and wait attempts in step
    // with the change to E. With any of them left, the failed task would still look as if it were
    // waiting for storage.
    ASSERT_TRUE(retries().scheduleRetry(t, QStringLiteral("xfer_network_error"), &err)) << err.toStdString();
    EXPECT_EQ(queryValue(db(), "SELECT status||'|'||COALESCE(storage_block_code,'none')||'|'||"
                               "COALESCE(storage_wait_deadline_at,'none')||'|'||storage_wait_attempt FROM task WHERE id=?",
                         {t})
                  .toString(),
              "E|none|none|0");
}

TEST_F(XferSender, StorageWaitsGrowAndExpireAtTheirDeadline)
{
    const qint64 t = task("T1", "W");
    // The wait is limited per task: 30 days are the 2592000 seconds expected between the first
    // block and the deadline.
    exec(db(), "UPDATE task SET cross_node_capacity_wait_days=30 WHERE id=?", {t});
    const qint64 f = file(t, "F");
    // An active reference holds the file's content for this send. It is here to show that it is
    // given up when the wait expires.
    insertRow(db(), "content_reference",
              {{"reference_id", "CR1"}, {"content_object_id", 1}, {"corp_id", "corp7"}, {"tenant_id", 7},
               {"file_pk", f}, {"task_pk", t}, {"reference_type", "sender"}, {"reference_key", "k1"},
               {"created_at", 1}, {"updated_at", 1}});
    KivsStorageError refusal;
    // Only the part before the colon is the code, and that part is what gets stored and compared;
    // the rest is text for people.
    refusal.code = QStringLiteral("target_storage_space_insufficient:more text");
    refusal.volumeRole = QStringLiteral("data");
    refusal.requiredBytes = 100;
    // The task waits all the same: for a storage refusal it is the code that decides, not the
    // peer's retryable flag.
    refusal.retryable = false;
    QString err;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(retries().scheduleStorageWait(t, refusal, &err)) << err.toStdString();
    EXPECT_EQ(queryValue(db(), "SELECT status||'|'||storage_block_code||'|'||storage_wait_attempt||'|'||"
                               "storage_required_bytes||'|'||(storage_wait_deadline_at-storage_first_blocked_at) "
                               "FROM task WHERE id=?",
                         {t})
                  .toString(),
              "W|target_storage_space_insufficient|1|100|2592000");
    // The first wait is attempt 0: 300 seconds plus 8 % are 324.
    EXPECT_NEAR(scalar(db(), "SELECT next_retry_at FROM task WHERE id=?", {t}), now + 324, 2);
    EXPECT_EQ(diag(t), "waiting_for_storage|target_storage_space_insufficient|1");
    // Waiting for space is not counted as a failure. Otherwise a peer that stays full for some
    // hours would use up the retries long before the 30 days are over.
    EXPECT_EQ(scalar(db(), "SELECT retry_count FROM task WHERE id=?", {t}), 0);

    // Ten seconds before the deadline the next attempt is the deadline itself.
    exec(db(), "UPDATE task SET storage_wait_deadline_at=? WHERE id=?", {now + 10, t});
    ASSERT_TRUE(retries().scheduleStorageWait(t, refusal, &err));
    // The second step would be 945 seconds, which is past the deadline, so the deadline is taken
    // instead. It is compared exactly, because the value comes from the row and not from the
    // clock.
    EXPECT_EQ(scalar(db(), "SELECT next_retry_at FROM task WHERE id=?", {t}), now + 10);

    // At the deadline: failed, no next attempt, references expired.
    exec(db(), "UPDATE task SET storage_wait_deadline_at=? WHERE id=?", {now - 1, t});
    // Expiry is a regular outcome: the call returns true although it leaves the task failed, so
    // callers must read the state to learn which of the two happened.
    ASSERT_TRUE(retries().scheduleStorageWait(t, refusal, &err)) << err.toStdString();
    EXPECT_EQ(queryValue(db(), "SELECT status||'|'||COALESCE(next_retry_at,'none')||'|'||"
                               "COALESCE(storage_next_retry_at,'none') FROM task WHERE id=?",
                         {t})
                  .toString(),
              "E|none|none");
    // The count is that of the waits asked for, this last one included, and the code of the
    // refusal is kept as the reason for the failure.
    EXPECT_EQ(diag(t), "failed|target_storage_space_insufficient|3");
    // The query looks only at inactive references, so a result at all shows the reference was
    // withdrawn, and the reason tells it from other withdrawals.
    EXPECT_EQ(queryValue(db(), "SELECT revoke_reason FROM content_reference WHERE file_pk=? AND active=0", {f}).toString(),
              "cross_node_capacity_wait_expired");

    struct Refused {
        const char *name;
        QString code;
        qint64 task;
        const char *error;
    };
    const qint64 cancelled = task("T2", "W");
    exec(db(), "UPDATE task SET cancelled_at=5 WHERE id=?", {cancelled});
    // The first row names a task that exists, so its code alone is refused: a timeout has to go
    // through the counted retries. A cancelled task and an unknown one get the same error, as
    // neither can be made to wait.
    const Refused refused[] = {
        {"not a storage code", "xfer_req_timeout", t, "storage_wait_invalid_error"},
        {"cancelled task", "tenant_quota_exceeded", cancelled, "storage_wait_task_missing"},
        {"no task", "tenant_quota_exceeded", 999, "storage_wait_task_missing"},
    };
    for (const Refused &r : refused) {
        KivsStorageError e;
        e.code = r.code;
        EXPECT_FALSE(retries().scheduleStorageWait(r.task, e, &err)) << r.name;
        EXPECT_EQ(err, r.error) << r.name;
    }
}

TEST_F(XferSender, AOneDayWaitAndARetryAfterAboveTheStep)
{
    const qint64 t = task("T1", "W");
    exec(db(), "UPDATE task SET cross_node_capacity_wait_days=1 WHERE id=?", {t});
    KivsStorageError e;
    e.code = QStringLiteral("tenant_quota_exceeded");
    // Longer than the first step of 300, so it takes that step's place, and the jitter is applied
    // to it as well: 1200 + 8 % = 1296.
    e.retryAfterSeconds = 1200;
    QString err;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(retries().scheduleStorageWait(t, e, &err)) << err.toStdString();
    // One day gives 86400 seconds, counted from the first block.
    EXPECT_EQ(scalar(db(), "SELECT storage_wait_deadline_at-storage_first_blocked_at FROM task WHERE id=?", {t}), 86400);
    EXPECT_NEAR(scalar(db(), "SELECT next_retry_at FROM task WHERE id=?", {t}), now + 1296, 2);
}

// A peer can come from the configuration, from the table, or from both. Where both know the node,
// the table's row wins for the fields it gives and also decides whether the peer is enabled.
TEST_F(XferSender, PeersFromTheConfigurationAndThePeerTable)
{
    PeerNodeConfig configured;
    configured.nodeId = QStringLiteral("node-b");
    configured.apiBase = QStringLiteral("https://b:1");
    configured.certificatePath = QStringLiteral("/etc/b.pem");
    PeerNodeConfig disabled = configured;
    disabled.nodeId = QStringLiteral("node-d");
    disabled.enabled = false;
    // node-d differs from node-b only in its id and in being disabled, so its refusal below can
    // have no other cause.
    cfg.peers = {configured, disabled};
    PeerNodeConfig peer;
    EXPECT_TRUE(sender().peerForNode("node-b", &peer));
    EXPECT_EQ(peer.apiBase, "https://b:1");
    EXPECT_EQ(peer.certificatePath, "/etc/b.pem");
    // Called without a place for the result: the second argument may be left out when only the
    // existence of a usable peer matters.
    EXPECT_FALSE(sender().peerForNode("node-d"));
    EXPECT_FALSE(sender().peerForNode("node-x"));

    exec(db(), "INSERT INTO node_peer(node_id, api_base, file_base, tls_peer_name, cert_fingerprint, enabled, "
               "created_at, updated_at) VALUES('node-b', 'https://b:2', 'https://b:3', 'b.test', 'AB:CD', 1, 1, 1), "
               "('node-c', 'https://c:2', 'https://c:3', '', '', 1, 1, 1)");
    ASSERT_TRUE(sender().peerForNode("node-b", &peer));
    EXPECT_EQ(peer.apiBase, "https://b:2");
    EXPECT_EQ(peer.fileBase, "https://b:3");
    EXPECT_EQ(peer.tlsPeerName, "b.test");
    // With a pinned fingerprint and no managed file, the configured file stays.
    EXPECT_EQ(peer.certificatePath, "/etc/b.pem");
    // A row in the table is enough, even without any entry in the configuration.
    EXPECT_TRUE(sender().peerForNode("node-c", &peer));
    EXPECT_EQ(peer.apiBase, "https://c:2");
    exec(db(), "UPDATE node_peer SET enabled=0 WHERE node_id='node-b'");
    // The configuration still lists node-b as enabled. The disabled row must hide it and not fall
    // back to that entry, or switching a peer off in the table would have no effect.
    EXPECT_FALSE(sender().peerForNode("node-b"));
}

TEST_F(XferSender, ATaskWithoutDescriptorCountsItsFailureAndThePassGoesOn)
{
    // Two released tasks: the first has a file that is not clean (no descriptor), the second
    // reaches its peer's transport, which is not set up here.
    cfg.peers = {PeerNodeConfig{"node-b", "https://127.0.0.1:1", "https://127.0.0.1:1", "", "ab", "", true}};
    const qint64 first = task("T1", "W");
    file(first, "F");
    const qint64 second = task("T2", "W");
    const qint64 noPeer = task("T3", "W");
    // The destination is changed afterwards because the helper sends every task of this node to
    // node-b, which is configured here.
    exec(db(), "UPDATE task SET dst_node='node-x' WHERE id=?", {noPeer});
    QString err;
    // The three tasks fail for three different reasons, and none of them ends the pass or appears
    // in its error text. The result counts requests that went through, so it is 0.
    EXPECT_EQ(sender().requestPendingXfers(&err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(scalar(db(), "SELECT retry_count FROM task WHERE id=?", {first}), 1);
    EXPECT_EQ(diag(second), "retry_wait|node_mtls_outbound_not_configured|1");
    EXPECT_EQ(diag(noPeer), "retry_wait|peer_not_found|1");
    // Waiting for their next attempt, none is selected again at once.
    EXPECT_EQ(sender().requestPendingXfers(&err), 0);
    EXPECT_EQ(scalar(db(), "SELECT SUM(retry_count) FROM task"), 3);
}

// In multi-tenant mode a released task goes only to a node its tenant may still use: a node the
// platform withdrew after the task was sent gets no request, and the task counts a failure like
// one whose peer is gone.
TEST_F(XferSender, ATaskForANodeWithdrawnFromItsTenantIsNotSent)
{
    cfg.tenant.mode = KivsTenantMode::Multi;
    cfg.peers = {PeerNodeConfig{"node-b", "https://127.0.0.1:1", "https://127.0.0.1:1", "", "ab", "", true}};
    const qint64 withdrawn = task("T1", "W");
    // The row exists with visible=0, which is how a withdrawn node appears. The peer itself is
    // configured, so the failure cannot be peer_not_found.
    exec(db(), "INSERT INTO tenant_node_visibility(corp_id, tenant_id, node_id, visible, created_at, updated_at) "
               "VALUES('corp7', 7, 'node-b', 0, 1, 1)");
    QString err;
    EXPECT_EQ(sender().requestPendingXfers(&err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(diag(withdrawn), "retry_wait|tenant_node_not_visible|1");
    // No request time is recorded, because the check comes before anything is sent.
    EXPECT_EQ(scalar(db(), "SELECT xfer_req_at IS NULL FROM task WHERE id=?", {withdrawn}), 1);

    // Visible again, the next attempt goes on to the peer's transport (not set up here).
    exec(db(), "UPDATE tenant_node_visibility SET visible=1");
    // Clears the back-off from the first failure; otherwise the task would not be selected and the
    // diagnostic would stay as it was.
    exec(db(), "UPDATE task SET next_retry_at=NULL WHERE id=?", {withdrawn});
    EXPECT_EQ(sender().requestPendingXfers(&err), 0);
    // The count goes on from 1 to 2: becoming visible again lets the task proceed but does not
    // wipe its earlier failures.
    EXPECT_EQ(diag(withdrawn), "retry_wait|node_mtls_outbound_not_configured|2");
}

// All chunks of a task come from the same source, so one unreachable peer would fail them
// together. Counting each chunk would use up a limit of 5 in little more than one pass of four.
TEST_F(XferSender, ChunkFailuresCountOncePerTaskAndPass)
{
    cfg.xfer.maxRetryCount = 5;
    const qint64 mirror = task("T1", "W", "node-b");
    file(mirror, "W", 6);
    QString err;
    // No peer for node-b: every planned chunk fails, the task counts one failure.
    EXPECT_EQ(puller().pullMissingChunks(4, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(queryValue(db(), "SELECT status||retry_count FROM task WHERE id=?", {mirror}).toString(), "W1");
    EXPECT_EQ(diag(mirror), "retry_wait|peer_not_found|1");
    // The file was claimed once for the whole pass, not once for each of its planned chunks.
    EXPECT_EQ(scalar(db(), "SELECT claim_attempt_count FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NOT NULL",
                     {mirror}),
              1);

    QList<XferChunkPlan> plans;
    // The failure above gave the task a next attempt in the future, and the planning below would
    // skip it until then.
    exec(db(), "UPDATE task SET next_retry_at=NULL WHERE id=?", {mirror});
    // 0x05 marks chunks 0 and 2 as present, so 1, 3, 4 and 5 are missing and the first three
    // planned are 1, 3 and 4.
    exec(db(), "UPDATE task_file SET chunk_bitmap=x'05' WHERE task_pk=?", {mirror});
    plans = puller().nextMissingChunks(3, &err);
    ASSERT_EQ(plans.size(), 3);
    EXPECT_EQ(plans.at(0).chunkIndex, 1);
    EXPECT_EQ(plans.at(2).chunkIndex, 4);
    // The file is 24 bytes in 6 chunks of 4, so this chunk, like the others, has its full length.
    EXPECT_EQ(plans.at(2).chunkLength, 4);
    EXPECT_EQ(plans.at(0).srcNode, "node-b");
}

// Files that have all their chunks and wait for their finalisation (a scanner outage may hold
// them for hours) leave the pull's window to the files that still miss chunks.
TEST_F(XferSender, FilesWithAllTheirChunksDoNotHoldUpThePull)
{
    const qint64 received = task("T1", "R", "node-b");
    // The 25 complete files are inserted first and so have the lower row ids. If they were
    // selected and only then found to miss nothing, they could fill the window before the later
    // file is reached.
    for (int i = 1; i <= 25; ++i)
        insertRow(db(), "task_file",
                  {{"task_pk", received}, {"file_id", QStringLiteral("F%1").arg(i, 6, 10, QLatin1Char('0'))},
                   {"name", "a.bin"}, {"size", 12}, {"chunk_size", 4}, {"chunk_cnt", 3}, {"chunk_fin_cnt", 3},
                   {"chunk_bitmap", QByteArray(1, '\x07')}, {"stage", "X"}, {"status", "R"}, {"created_at", 1},
                   {"updated_at", 1}});
    const qint64 later = task("T2", "W", "node-b");
    const qint64 missing = file(later, "W", 2);
    // Chunk 0 of two is present, and the finished count is set to match the bitmap, as the two
    // describe the same thing and the selection must see a file that is still incomplete.
    exec(db(), "UPDATE task_file SET chunk_bitmap=x'01', chunk_fin_cnt=1 WHERE id=?", {missing});
    QString err;
    const QList<XferChunkPlan> plans = puller().nextMissingChunks(3, &err);
    EXPECT_EQ(err, "");
    // Three were asked for and one is returned, because one chunk is all that is missing; the
    // complete files do not make up the number.
    ASSERT_EQ(plans.size(), 1);
    EXPECT_EQ(plans.at(0).filePk, missing);
    EXPECT_EQ(plans.at(0).chunkIndex, 1);
}

TEST_F(XferSender, AcknowledgementsAreRetriedPastTheRetryLimit)
{
    // Lower than the seven passes below, so a limit wrongly applied to acknowledgements would show
    // as status E or as attempts that stop early.
    cfg.xfer.maxRetryCount = 5;
    cfg.peers = {PeerNodeConfig{"node-b", "https://127.0.0.1:1", "https://127.0.0.1:1", "", "ab", "", true}};
    // Both tasks are finished; they differ in their source. Only the one received from node-b has
    // a sender waiting to hear about it.
    const qint64 mirror = task("T1", "F", "node-b");
    const qint64 local = task("T2", "F");
    QString err;
    for (int pass = 0; pass < 7; ++pass) {
        EXPECT_EQ(sender().ackFinishedReceiveTasks(&err), 0) << pass;
        EXPECT_EQ(err, "");
        // The source is still not reachable once the back-off has passed.
        exec(db(), "UPDATE task SET next_retry_at=1 WHERE id=?", {mirror});
    }
    // After seven failures the task is still F with a retry count of 0, and the dash shows that no
    // acknowledgement time was recorded.
    EXPECT_EQ(queryValue(db(), "SELECT status||retry_count||COALESCE(xfer_ack_at, '-') FROM task WHERE id=?", {mirror})
                  .toString(),
              "F0-");
    EXPECT_EQ(diag(mirror), "retry_wait|node_mtls_outbound_not_configured|7");
    // A task of this node's own is never acknowledged.
    EXPECT_EQ(scalar(db(), "SELECT COUNT(*) FROM xfer_diagnostic WHERE task_pk=?", {local}), 0);
}

// The source lets go of its chunks once it has the acknowledgement: what this node recorded of the
// task up to its finish is on the disk before the acknowledgement is sent.
TEST_F(XferSenderOnXfs, AFinishedTaskIsOnTheDiskBeforeItsAcknowledgementGoes)
{
    cfg.peers = {PeerNodeConfig{"node-b", "https://127.0.0.1:1", "https://127.0.0.1:1", "", "ab", "", true}};
    const qint64 mirror = task("T1", "R", "node-b");
    const qint64 f = file(mirror, "R");
    // Called before the updates below, so that these later commits, and not the rows set up above,
    // are what the check after powerCut() is about.
    settle();
    // The last chunk and the finalisation, committed as the node commits them.
    exec(db(), "UPDATE task_file SET chunk_bitmap=x'07', chunk_fin_cnt=3, status='F' WHERE id=?", {f});
    exec(db(), "UPDATE task SET status='F' WHERE id=?", {mirror});
    QString err;
    // The source cannot be reached here; the acknowledgement was on its way all the same.
    EXPECT_EQ(sender().ackFinishedReceiveTasks(&err), 0);
    // Makes sure the attempt got as far as the transport. If the task had been passed over, the
    // rows read after powerCut() would say nothing about the order of flushing and sending.
    ASSERT_EQ(diag(mirror), "retry_wait|node_mtls_outbound_not_configured|1");
    powerCut();
    // FF3 is the finished task, the finished file and its three chunks. Rows as they were before
    // the two updates would give R for both states, meaning the source had been told of work this
    // node no longer knew to be done.
    EXPECT_EQ(queryValue(db(), "SELECT t.status || f.status || f.chunk_fin_cnt FROM task t JOIN task_file f ON "
                               "f.task_pk=t.id WHERE t.id=?",
                         {mirror})
                  .toString(),
              "FF3");
}
