// The durable job queue on a real database: idempotent enqueue, leased claims, guarded progress,
// success and failure, abandoned jobs ended dead, and a second connection racing for a claim.
#include "db/kivs_db.h"
#include "job/kivs_job.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Each test gets its own database and works the queue through helpers that fix the scope to
// "tenant", type "t" and id 7, so the idempotency key alone picks a job. Jobs normally move from
// enqueue to claim, then to progress, success or failure, each of these writes being guarded by
// the claim it is given. Instead of waiting for time to pass, tests rewrite schedule and lease
// columns through set, then read the result with col.
class JobDb : public ::testing::Test {
public:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        ASSERT_TRUE(conn) << err.toStdString();
    }
    QSqlDatabase db() const { return conn->db(); }
    KivsJobService jobs() const { return KivsJobService(db()); }
    // A column name cannot be bound as a parameter, so it is pasted into the SQL text while the
    // key is bound. Pass fixed names only.
    QVariant col(const QString &column, const QString &key = QStringLiteral("k1")) const
    {
        return kivstest::queryValue(db(), QStringLiteral("SELECT %1 FROM backend_job WHERE idempotency_key=?").arg(column),
                                    {key});
    }
    // The assignments are pasted in as they stand, so text values need their own quotes, as in
    // status='dead'.
    void set(const QString &assignments, const QString &key = QStringLiteral("k1")) const
    {
        kivstest::exec(db(), QStringLiteral("UPDATE backend_job SET %1 WHERE idempotency_key=?").arg(assignments), {key});
    }
    // The default nextRun of 0 lies in the past, so the job is due at once.
    bool enqueue(const QString &key = QStringLiteral("k1"), int maxAttempts = 3, qint64 nextRun = 0,
                 const QString &payload = QStringLiteral("{\"a\":1}"), const QString &version = QStringLiteral("v1"))
    {
        QString err;
        // The service takes the run time before the attempt limit, the reverse of this helper's
        // parameters; both are integers, so a swap would still compile.
        const bool ok = jobs().enqueue({QStringLiteral("tenant"), QStringLiteral("t"), 7, QStringLiteral("corp"), key,
                                        nextRun, maxAttempts, payload, QStringLiteral("task_file"),
                                        QStringLiteral("T:F"), version},
                                       &err);
        EXPECT_TRUE(ok) << err.toStdString();
        return ok;
    }
    // A true result from the service means the call worked, not that a job was handed out. Callers
    // must look at claimed.
    KivsJobClaim claim(const QString &owner = QStringLiteral("w1"), int lease = 300,
                       const QString &key = QStringLiteral("k1"))
    {
        KivsJobClaim c;
        QString err;
        EXPECT_TRUE(jobs().claim(QStringLiteral("tenant"), QStringLiteral("t"), 7, key, owner, lease, &c, &err))
            << err.toStdString();
        return c;
    }
    // Whole seconds, the unit of the lease and schedule columns that tests compare it with.
    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
};

// A second enqueue with the same key updates the existing row instead of adding one. What it may
// change depends on the job's status.
TEST_F(JobDb, EnqueueIsIdempotentAndOnlyQueuedOrFailedJobsTakeNewValues)
{
    ASSERT_TRUE(enqueue(QStringLiteral("k1"), 0, 10, QStringLiteral("{\"a\":1}")));
    const QString jobId = col("job_id").toString();
    EXPECT_EQ(jobId.size(), 26);
    // The limit of 0 passed above is replaced by 3.
    EXPECT_EQ(col("max_attempts").toInt(), 3);
    EXPECT_EQ(col("status").toString(), "queued");
    ASSERT_TRUE(enqueue(QStringLiteral("k1"), 5, 20, QStringLiteral("{\"a\":2}"), QStringLiteral("v2")));
    EXPECT_EQ(kivstest::scalar(db(), "SELECT COUNT(*) FROM backend_job"), 1);
    EXPECT_EQ(col("job_id").toString(), jobId);
    EXPECT_EQ(col("payload_json").toString(), "{\"a\":2}");
    EXPECT_EQ(col("content_version").toString(), "v2");
    EXPECT_EQ(col("next_run_at").toLongLong(), 20);
    // The second enqueue asked for 5, yet the stored limit stays at 3, unlike the payload, version
    // and run time.
    EXPECT_EQ(col("max_attempts").toInt(), 3);

    // In these states enqueue still returns true but leaves payload and schedule as the second
    // call set them. Setting updated_at to 1 first makes it visible that the row was touched.
    for (const char *status : {"running", "succeeded", "dead"}) {
        set(QStringLiteral("status='%1', updated_at=1").arg(QLatin1String(status)));
        ASSERT_TRUE(enqueue(QStringLiteral("k1"), 3, 99, QStringLiteral("{\"b\":1}"), QStringLiteral("v3")));
        EXPECT_EQ(col("status").toString(), status);
        EXPECT_EQ(col("payload_json").toString(), "{\"a\":2}") << status;
        EXPECT_EQ(col("next_run_at").toLongLong(), 20) << status;
        EXPECT_GT(col("updated_at").toLongLong(), 1) << status;
    }
}

TEST_F(JobDb, ScopesAreValidated)
{
    // A tenant job needs a nonzero id, a corp and a key, while a platform job passes with id 0 and
    // no corp. An empty scope is taken as "tenant", as the last case and the scope_type check
    // below show.
    struct Case {
        const char *scope;
        qint64 id;
        const char *corp;
        const char *key;
        bool ok;
    } cases[] = {{"tenant", 0, "corp", "k", false}, {"tenant", 3, "", "k", false}, {"tenant", 3, "corp", "", false},
                 {"bogus", 3, "corp", "k", false},  {"platform", 0, "", "p", true},  {"", 3, "corp", "e", true}};
    for (const Case &c : cases) {
        QString err;
        const bool ok = jobs().enqueue(
            {QLatin1String(c.scope), QStringLiteral("t"), c.id, QLatin1String(c.corp), QLatin1String(c.key), 0, 1,
             QString(), QString(), QString(), QString()},
            &err);
        EXPECT_EQ(ok, c.ok) << c.scope << " " << c.id;
        if (!c.ok) {
            EXPECT_EQ(err, "bad_backend_job");
        }
    }
    EXPECT_EQ(col("scope_key", QStringLiteral("p")).toString(), "platform");
    EXPECT_TRUE(col("tenant_id", QStringLiteral("p")).isNull());
    EXPECT_EQ(col("scope_type", QStringLiteral("e")).toString(), "tenant");
    KivsJobClaim c;
    QString err;
    // Claim validates the scope as well: a bad one returns false with an error, whereas a job that
    // is merely unavailable returns true with claimed unset.
    EXPECT_FALSE(jobs().claim(QStringLiteral("tenant"), QStringLiteral("t"), 0, QStringLiteral("k"), "w", 1, &c, &err));
    EXPECT_EQ(err, "bad_backend_job");
}

TEST_F(JobDb, ClaimRespectsScheduleAndHandsOutOneLease)
{
    ASSERT_TRUE(enqueue(QStringLiteral("k1"), 3, now() + 100));
    // The job is due in 100 seconds, so the call succeeds but hands out nothing.
    EXPECT_FALSE(claim().claimed);
    set(QStringLiteral("next_run_at=%1").arg(now()));
    const KivsJobClaim c = claim(QStringLiteral("w1"), 0);
    ASSERT_TRUE(c.claimed);
    EXPECT_EQ(c.attemptCount, 1);
    EXPECT_EQ(c.contentVersion, "v1");
    // A lease of 0 becomes 300 seconds. One second of slack allows for the clock ticking: a claim
    // at 1000 expires at 1300, and a check at 1001 asks for at least 1300.
    EXPECT_GE(c.claimExpiresAt, now() + 299);
    EXPECT_EQ(col("phase").toString(), "initializing");

    // A second connection racing for the running job gets nothing.
    KivsDb other(cfg);
    QString err;
    // Opened from the same configuration, so both connections work on the same job row.
    ASSERT_TRUE(other.open(&err));
    KivsJobClaim c2;
    ASSERT_TRUE(KivsJobService(other.db()).claim("tenant", "t", 7, "k1", "w2", 300, &c2, &err));
    EXPECT_FALSE(c2.claimed);

    // Once the lease ran out, the second worker takes the job over; the first one's writes fail.
    set(QStringLiteral("claim_expires_at=%1").arg(now() - 1));
    ASSERT_TRUE(KivsJobService(other.db()).claim("tenant", "t", 7, "k1", "w2", 300, &c2, &err));
    ASSERT_TRUE(c2.claimed);
    // Taking over an expired lease uses up an attempt, just as a first claim does.
    EXPECT_EQ(c2.attemptCount, 2);
    // The job is running with a live lease again, so status and expiry alone would let the first
    // worker through; it is refused because the lease now belongs to another claim.
    EXPECT_FALSE(jobs().markProgress(c, 1, 2, &err));
    EXPECT_EQ(err, "backend_job_progress_state_conflict");
    EXPECT_FALSE(jobs().markSucceeded(c, {}, &err));
    EXPECT_EQ(err, "backend_job_success_state_conflict");
    EXPECT_FALSE(jobs().claimIsValid(c, "v1", &err));
    EXPECT_EQ(err, "backend_job_claim_invalid");
    EXPECT_TRUE(jobs().claimIsValid(c2, "v1", &err));
    // Holding the lease is not enough: the version must also match the "v1" the job was enqueued
    // with.
    EXPECT_FALSE(jobs().claimIsValid(c2, "v2", &err));
}

TEST_F(JobDb, ProgressNeverFallsAndOnlyExtendsTheLease)
{
    ASSERT_TRUE(enqueue());
    const KivsJobClaim c = claim(QStringLiteral("w1"), 600);
    QString err;
    // Three limits are tried at once: 150 of 100 is capped at 100, the 200 character reason is cut
    // to 128, and a 10 second lease does not shorten the 600 seconds already granted.
    ASSERT_TRUE(jobs().markProgress(c, 150, 100, "determinate", "decrypting", QString(200, 'r'), 10, &err));
    EXPECT_EQ(col("progress_current").toLongLong(), 100);
    EXPECT_EQ(col("progress_mode").toString(), "determinate");
    EXPECT_EQ(col("reason_code").toString().size(), 128);
    EXPECT_GE(col("claim_expires_at").toLongLong(), now() + 599);
    // With a lower count and no total, the stored 100 of 100 stays, but mode and phase are still
    // replaced by this overload's "indeterminate" and "running".
    ASSERT_TRUE(jobs().markProgress(c, 50, 0, &err));
    EXPECT_EQ(col("progress_current").toLongLong(), 100);
    EXPECT_EQ(col("progress_total").toLongLong(), 100);
    EXPECT_EQ(col("progress_mode").toString(), "indeterminate");
    EXPECT_EQ(col("phase").toString(), "running");
}

TEST_F(JobDb, FailuresCountAttemptsAndEndDead)
{
    ASSERT_TRUE(enqueue());
    QString err;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const KivsJobClaim c = claim();
        ASSERT_TRUE(c.claimed) << attempt;
        // The retry time lies one second back, so the next pass can claim at once. With a limit of
        // 3, attempts 1 and 2 end "failed" and attempt 3 ends "dead".
        ASSERT_TRUE(jobs().markFailed(c, QString(600, 'x'), now() - 1, &err)) << err.toStdString();
        EXPECT_EQ(col("status").toString(), attempt < 3 ? "failed" : "dead");
        // finished_at stays null while a retry is possible and is set only when the job is dead.
        EXPECT_EQ(col("finished_at").isNull(), attempt < 3);
    }
    // The same 600 character text fills both columns, cut to 128 as the reason and to 512 as the
    // error.
    EXPECT_EQ(col("reason_code").toString().size(), 128);
    EXPECT_EQ(col("last_error").toString().size(), 512);
    EXPECT_FALSE(claim().claimed);

    ASSERT_TRUE(enqueue(QStringLiteral("k2")));
    const KivsJobClaim c = claim(QStringLiteral("w"), 300, QStringLiteral("k2"));
    // Passing false for retryable ends the job on its first attempt, although two of its three are
    // left.
    ASSERT_TRUE(jobs().markFailed(c, "permanent", false, now(), &err));
    EXPECT_EQ(col("status", "k2").toString(), "dead");
    EXPECT_EQ(col("failure_retryable", "k2").toInt(), 0);
}

TEST_F(JobDb, SuccessCompletesProgressOnlyWhenATotalIsKnown)
{
    QString err;
    // With total 0 the count stays at the reported 3; with total 10 success lifts it from 3 to 10.
    // Each total gets its own key, so the passes do not share a job.
    for (const qint64 total : {0, 10}) {
        const QString key = QStringLiteral("s%1").arg(total);
        ASSERT_TRUE(enqueue(key));
        const KivsJobClaim c = claim("w", 300, key);
        ASSERT_TRUE(jobs().markProgress(c, 3, total, &err));
        ASSERT_TRUE(jobs().markSucceeded(c, {}, &err));
        EXPECT_EQ(col("status", key).toString(), "succeeded");
        EXPECT_EQ(col("progress_current", key).toLongLong(), total ? 10 : 3);
        EXPECT_EQ(col("progress_mode", key).toString(), total ? "determinate" : "indeterminate");
        EXPECT_EQ(col("result_json", key).toString(), "{}");
        // Success clears the token, so the finished job no longer carries the claim that ran it.
        EXPECT_TRUE(col("claim_token", key).isNull());
    }
}

TEST_F(JobDb, LoadProgressReportsAbsentJobsAndLastErrors)
{
    KivsJobProgress p;
    QString err;
    // An absent job is not an error: the call returns true, and the empty jobId is the sign that
    // nothing was found.
    ASSERT_TRUE(jobs().loadProgress("tenant", "t", 7, "none", &p, &err));
    EXPECT_TRUE(p.jobId.isEmpty());
    EXPECT_EQ(p.progressMode, "indeterminate");
    EXPECT_EQ(p.phase, "queued");
    ASSERT_TRUE(enqueue());
    set(QStringLiteral("reason_code='', last_error='boom', status='succeeded'"));
    ASSERT_TRUE(jobs().loadProgress("tenant", "t", 7, "k1", &p, &err));
    // With an empty reason_code, the progress falls back to last_error.
    EXPECT_EQ(p.reasonCode, "boom");
    EXPECT_TRUE(p.terminal);
}

// A worker that vanished during its last allowed attempt leaves a running job that no claim may
// take again; it ends dead and retryable instead of showing "running" for ever.
TEST_F(JobDb, AbandonedLastAttemptEndsDeadAndRetryable)
{
    QString err;
    for (const char *via : {"claim", "loadProgress", "endAbandonedJobs"}) {
        const QString key = QLatin1String(via);
        // A limit of 1 makes the first claim the last one allowed, so an expired lease then leaves
        // nobody who may take the job over.
        ASSERT_TRUE(enqueue(key, 1));
        ASSERT_TRUE(claim("w", 300, key).claimed);
        set(QStringLiteral("claim_expires_at=%1").arg(now() - 1), key);
        if (key == QLatin1String("claim")) {
            // The refused claim is also what ends the job: it hands out nothing but leaves the row
            // dead, as checked below.
            EXPECT_FALSE(claim("w2", 300, key).claimed);
        } else if (key == QLatin1String("loadProgress")) {
            KivsJobProgress p;
            // Loading progress writes too: it ends the abandoned job before reporting it, so the
            // caller sees "dead" at once.
            ASSERT_TRUE(jobs().loadProgress("tenant", "t", 7, key, &p, &err));
            EXPECT_EQ(p.status, "dead");
            EXPECT_TRUE(p.retryable);
            EXPECT_EQ(p.reasonCode, "backend_job_lease_expired");
        } else {
            // The result counts the jobs ended by this call. It is 1 because the two earlier
            // passes already left theirs dead.
            EXPECT_EQ(jobs().endAbandonedJobs("t", &err), 1);
        }
        EXPECT_EQ(col("status", key).toString(), "dead") << via;
        EXPECT_EQ(col("failure_retryable", key).toInt(), 1) << via;
        EXPECT_EQ(col("reason_code", key).toString(), "backend_job_lease_expired") << via;
        EXPECT_FALSE(col("finished_at", key).isNull()) << via;
    }
    // A running job with attempts left, or a live lease, is left alone.
    ASSERT_TRUE(enqueue(QStringLiteral("live"), 1));
    ASSERT_TRUE(claim("w", 300, "live").claimed);
    // This job has used its single attempt, so the live lease is what spares it. Jobs that are
    // already dead are not counted again.
    EXPECT_EQ(jobs().endAbandonedJobs("t", &err), 0);
    EXPECT_EQ(col("status", "live").toString(), "running");
}

} // namespace
