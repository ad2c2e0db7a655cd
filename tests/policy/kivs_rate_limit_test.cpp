/*
 * Exercises the rate limiter against a database. Rules go in as rate_limit_policy rows, requests,
 * transfer bytes and node pulls are offered to the service, and the tests check the verdict, the
 * error code and the wait in milliseconds. Counts are held in memory and reach rate_limit_bucket
 * when flushCounts runs, so tests that look there for counts flush first. Limiter supplies a clock
 * that moves when the test changes nowMs, which makes window edges exact to the millisecond. The
 * concurrency test builds plain services instead, one connection per thread, and checks that their
 * counts add up to the limit.
 */
#include "policy/kivs_rate_limit.h"
#include "support/kivs_policy_fixture.h"
#include "support/kivs_test_db.h"

#include <QThread>
#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using kivspolicytest::PolicyDb;

using kivstest::scalar;

namespace {

// The tests fill this by position, so the order of the fields matters: most neighbours are plain
// strings, and two of them swapped would still compile but describe another rule. The fields with
// defaults come last, and the defaults describe a rule that applies to everyone, at all times,
// with one bucket for all.
struct RateRule {
    const char *policyId;
    const char *direction;
    const char *metric;
    qint64 limit;
    int window;
    const char *mode = "shared";
    const char *subjectType = "all";
    const char *subjectKey = "";
    const char *exceptions = "{}";
    const char *schedule = "{}";
    const char *timezone = "UTC";
    int priority = 1000;
};

// Stores the rule enabled, for tenant 1 of corp-a, the same pair user() gives its users; a rule
// under another pair would not be theirs. The ASSERT inside leaves this helper only: after a
// failed insert the calling test records the failure and runs on without its rule.
void addRateRule(QSqlDatabase db, const RateRule &r)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, subject_type, subject_key, metric,"
        " limit_value, window_seconds, limit_bytes_per_sec, mode, timezone, schedule_json, exception_json, enabled,"
        " priority, created_at, updated_at) VALUES('corp-a',1,?,'r',?,?,?,?,?,?,0,?,?,?,?,1,?,0,0)"));
    // The placeholders are positional, so the binds follow the column list, not the struct: the
    // subject comes before the metric, and the schedule before the exceptions, though RateRule
    // holds those two the other way round.
    q.addBindValue(QString::fromLatin1(r.policyId));
    q.addBindValue(QString::fromLatin1(r.direction));
    q.addBindValue(QString::fromLatin1(r.subjectType));
    q.addBindValue(QString::fromLatin1(r.subjectKey));
    q.addBindValue(QString::fromLatin1(r.metric));
    q.addBindValue(r.limit);
    q.addBindValue(r.window);
    q.addBindValue(QString::fromLatin1(r.mode));
    q.addBindValue(QString::fromLatin1(r.timezone));
    q.addBindValue(QString::fromLatin1(r.schedule));
    q.addBindValue(QString::fromLatin1(r.exceptions));
    q.addBindValue(r.priority);
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
}

AuthUser user(qint64 id, const char *name)
{
    AuthUser u;
    u.userId = id;
    u.tenantId = 1;
    u.corpId = QStringLiteral("corp-a");
    u.username = QString::fromLatin1(name);
    return u;
}

// A rate limiter whose clock the test moves.
struct Limiter {
    // The clock lambda captures this, so a Limiter has to stay where it was built: a copy or a
    // moved object would go on reading nowMs of the old one. The clock is set in the constructor
    // body, when nowMs, declared after svc, already has its value.
    explicit Limiter(const PolicyDb &db)
        : svc(db.config, db.db())
    {
        svc.setClock([this] { return nowMs; });
    }
    KivsRateLimitService svc;
    // Windows of 60 s and of 3600 s both begin exactly here, as this is midnight UTC. A test that
    // does not move the clock therefore has the whole window ahead of it, and the expected waits
    // can be read straight from the window length.
    qint64 nowMs = 1'767'225'600'000; // a multiple of 60 s
};

} // namespace

// The file channel's kinds count under their direction; nothing else is counted.
TEST(RateLimitDirection, OfEachRequestKind)
{
    EXPECT_EQ(kivsRateLimitDirection(KivsRequestKind::TaskUpload), QStringLiteral("upload"));
    EXPECT_EQ(kivsRateLimitDirection(KivsRequestKind::TaskDownload), QStringLiteral("download"));
    EXPECT_EQ(kivsRateLimitDirection(KivsRequestKind::NodeTransfer), QStringLiteral("crossNode"));
    // An empty direction is how a kind outside the limits is told apart; a download of a group
    // resource is such a kind in spite of its name.
    EXPECT_TRUE(kivsRateLimitDirection(KivsRequestKind::ApiCall).isEmpty());
    EXPECT_TRUE(kivsRateLimitDirection(KivsRequestKind::GroupResourceDownload).isEmpty());
}

// Windows lie on fixed multiples of their length and do not start with the first request: the
// first request here comes 30 s into a 60 s window, and the wait is the 30,000 ms left, not
// 60,000.
TEST(RateLimit, RequestWindowEdges)
{
    PolicyDb db;
    addRateRule(db.db(), {"REQ", "download", "requests", 10, 60});
    Limiter l(db);
    const AuthUser alice = user(7, "alice");
    l.nowMs += 30'000; // mid-window: 30 s left
    // The ten requests come in as "recv" and the eleventh as "download"; it is refused only
    // because both names count in the same bucket.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(l.svc.allowRequestCount(alice, QStringLiteral("recv"))) << i;
    QString err;
    qint64 retry = 0;
    EXPECT_FALSE(l.svc.allowRequestCount(alice, QStringLiteral("download"), &err, &retry));
    EXPECT_EQ(err, QStringLiteral("policy_rate_limited"));
    EXPECT_EQ(retry, 30'000);
    l.nowMs += 29'999;
    EXPECT_FALSE(l.svc.allowRequestCount(alice, QStringLiteral("download"), &err, &retry));
    EXPECT_EQ(retry, 1);
    l.nowMs += 1; // the next window
    EXPECT_TRUE(l.svc.allowRequestCount(alice, QStringLiteral("download"), &err, &retry));
    ASSERT_TRUE(l.svc.flushCounts(&err)) << err.toStdString();
    // One row for each of the two windows. The fuller one holds 10, not 12, so neither of the two
    // refused requests was added to it.
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM rate_limit_bucket")), 2);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT MAX(consumed) FROM rate_limit_bucket")), 10);
}

// The limit is 1000 bytes per window of 1 s. A transfer larger than the limit could never fit, so
// an empty bucket takes it whole and pays for it in time: 5000 bytes use up five windows, and a
// single byte offered after 1000 ms is told to wait 4000. A bucket already in use gets no such
// leave: 600 + 600 = 1200 is refused 100 ms into the window, with 900 ms to wait.
TEST(RateLimit, ByteLimitsAndOversizeTransfers)
{
    struct Step {
        // Added to the clock before the transfer is offered, so the steps of a case give distances
        // from one another and not from the start of the window.
        qint64 advanceMs;
        qint64 bytes;
        bool admitted;
        qint64 retryMs; // checked when refused
    };
    struct Case {
        // The zero byte case shows its charge only at the end: 0 counts as 1, 999 more make 1000,
        // and the next byte is refused. Were the empty transfer free, that last byte would still
        // fit.
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"600 then 600 in one window", {{0, 600, true, 0}, {100, 600, false, 900}, {900, 600, true, 0}}},
        {"oversize on empty bucket stretches it",
         {{0, 5000, true, 0}, {1000, 1, false, 4000}, {3999, 1, false, 1}, {1, 1, true, 0}}},
        {"empty bucket admits anything", {{0, 1000, true, 0}, {0, 1, false, 1000}}},
        {"zero bytes count as one", {{0, 0, true, 0}, {0, 999, true, 0}, {0, 1, false, 1000}}},
    };
    for (const Case &c : cases) {
        // A new database and limiter for each case, so that bytes counted by one case do not fill
        // the bucket of the next.
        PolicyDb db;
        addRateRule(db.db(), {"BYTES", "upload", "bytes", 1000, 1});
        Limiter l(db);
        const AuthUser alice = user(7, "alice");
        int n = 0;
        for (const Step &s : c.steps) {
            l.nowMs += s.advanceMs;
            QString err;
            qint64 retry = 0;
            // EXPECT and not ASSERT, so the later steps still run after a mismatch; the case name
            // and step number in the message tell which one it was.
            EXPECT_EQ(l.svc.allowTransferBytes(alice, QStringLiteral("send"), s.bytes, &err, &retry), s.admitted)
                << c.name << " step " << n;
            if (!s.admitted) {
                EXPECT_EQ(retry, s.retryMs) << c.name << " step " << n;
            }
            ++n;
        }
    }
}

// Each case offers one request to one rule and looks at which bucket, if there is one, it was
// counted in. The limit is 5 wherever it is not 0, so the verdict is the same for a rule that
// matched and one that did not; only the written row tells them apart. A rule with limit 0 is
// passed over and does not refuse everything.
TEST(RateLimit, RuleMatchingModesAndExceptions)
{
    struct Case {
        const char *name;
        RateRule rule;
        AuthUser who;
        const char *direction;
        // Kept beside the bucket name so that a failure says whether the rule matched at all or
        // matched with the wrong bucket. An uncounted case has an empty bucket name.
        bool counted;
        const char *bucket;
    } cases[] = {
        {"shared bucket", {"R", "upload", "requests", 5, 60, "shared"}, user(7, "alice"), "upload", true, "shared"},
        {"exclusive bucket by name", {"R", "upload", "requests", 5, 60, "exclusive"}, user(7, "alice"), "upload", true, "user:alice"},
        {"exclusive bucket by id", {"R", "upload", "requests", 5, 60, "exclusive"}, user(7, ""), "upload", true, "user:7"},
        {"alias direction", {"R", "upload", "requests", 5, 60}, user(7, "alice"), "send", true, "shared"},
        {"rule stored with alias matches nothing", {"R", "send", "requests", 5, 60}, user(7, "alice"), "send", false, ""},
        {"other metric", {"R", "upload", "bytes", 5, 60}, user(7, "alice"), "upload", false, ""},
        {"limit 0 ignored", {"R", "upload", "requests", 0, 60}, user(7, "alice"), "upload", false, ""},
        {"user by id", {"R", "upload", "requests", 5, 60, "shared", "user", "7"}, user(7, "alice"), "upload", true, "shared"},
        {"user by name", {"R", "upload", "requests", 5, 60, "shared", "user", "alice"}, user(7, "alice"), "upload", true, "shared"},
        {"user name case differs", {"R", "upload", "requests", 5, 60, "shared", "user", "Alice"}, user(7, "alice"), "upload", false, ""},
        {"excepted by name any case", {"R", "upload", "requests", 5, 60, "shared", "all", "", R"({"usernames":["ALICE"]})"}, user(7, "alice"), "upload", false, ""},
        {"excepted by id", {"R", "upload", "requests", 5, 60, "shared", "all", "", R"({"userIds":["7"]})"}, user(7, "alice"), "upload", false, ""},
        {"nodeIds do not except users", {"R", "upload", "requests", 5, 60, "shared", "all", "", R"({"nodeIds":["alice"]})"}, user(7, "alice"), "upload", true, "shared"},
        {"excepted by role", {"R", "upload", "requests", 5, 60, "shared", "all", "", R"({"roleKeys":["vip"]})"}, user(7, "alice"), "upload", false, ""},
        {"excepted by group", {"R", "upload", "requests", 5, 60, "shared", "all", "", R"({"groupIds":["W1"]})"}, user(7, "alice"), "upload", false, ""},
        {"role subject", {"R", "upload", "requests", 5, 60, "shared", "role", "vip"}, user(7, "alice"), "upload", true, "shared"},
        {"role subject not held", {"R", "upload", "requests", 5, 60, "shared", "role", "vip"}, user(8, "bob"), "upload", false, ""},
        {"group subject", {"R", "upload", "requests", 5, 60, "shared", "group", "W1"}, user(7, "alice"), "upload", true, "shared"},
        {"schedule out of force", {"R", "upload", "requests", 5, 60, "shared", "all", "", "{}", R"({"start":"01:00","end":"02:00"})"}, user(7, "alice"), "upload", false, ""},
        {"schedule in force", {"R", "upload", "requests", 5, 60, "shared", "all", "", "{}", R"({"start":"23:00","end":"01:00"})"}, user(7, "alice"), "upload", true, "shared"},
        {"unknown zone never counts", {"R", "upload", "requests", 5, 60, "shared", "all", "", "{}", R"({"days":[1,2,3,4,5,6,7]})", "Bad/Zone"}, user(7, "alice"), "upload", false, ""},
    };
    for (const Case &c : cases) {
        PolicyDb db;
        // Role and group are looked up in the database, not taken from the AuthUser, which is why
        // user 7 gets the role vip and an active membership in W1 here. User 8 gets neither and
        // serves as the one who does not hold the role.
        kivspolicytest::addUser(db.db(), 7, 1, "alice");
        kivspolicytest::addRole(db.db(), 9001, "vip", "builtin", 0, 0, 7);
        kivspolicytest::addMember(db.db(), 1, "W1", 7, "active");
        addRateRule(db.db(), c.rule);
        Limiter l(db); // 2026-01-01T00:00:00Z
        QString err;
        ASSERT_TRUE(l.svc.allowRequestCount(c.who, QString::fromLatin1(c.direction), &err)) << c.name << err.toStdString();
        ASSERT_TRUE(l.svc.flushCounts(&err)) << c.name << err.toStdString();
        // No row gives a null QString, which becomes an empty std::string and so equals the "" of
        // the uncounted cases.
        const QString bucket = [&] {
            QSqlQuery q(db.db());
            q.exec(QStringLiteral("SELECT subject_bucket FROM rate_limit_bucket"));
            return q.next() ? q.value(0).toString() : QString();
        }();
        EXPECT_EQ(!bucket.isEmpty(), c.counted) << c.name;
        EXPECT_EQ(bucket.toStdString(), c.bucket) << c.name;
    }
}

// A request must fit every matching rule before it is counted under any. The second request would
// fit LARGE, at 2 of 100, but SMALL is full at 1 of 1, so LARGE stays at 1. Counting rule by rule
// would let refused requests use up the wider allowance.
TEST(RateLimit, OneFullRuleRefusesWithoutGrowingAnyBucket)
{
    PolicyDb db;
    addRateRule(db.db(), {"SMALL", "upload", "requests", 1, 60});
    addRateRule(db.db(), {"LARGE", "upload", "requests", 100, 3600});
    Limiter l(db);
    const AuthUser alice = user(7, "alice");
    ASSERT_TRUE(l.svc.allowRequestCount(alice, QStringLiteral("upload")));
    QString err;
    qint64 retry = 0;
    EXPECT_FALSE(l.svc.allowRequestCount(alice, QStringLiteral("upload"), &err, &retry));
    // The wait is that of the rule that refused, SMALL with its 60 s window, and not the hour of
    // LARGE.
    EXPECT_EQ(retry, 60'000);
    ASSERT_TRUE(l.svc.flushCounts(&err)) << err.toStdString();
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT consumed FROM rate_limit_bucket WHERE policy_id='LARGE'")), 1);
}

// The limiter is used once before there is a rule, so that whatever it has read of the rules by
// then is out of date when the rule appears. It has to notice a change made on another connection
// as well as one made on its own.
TEST(RateLimit, RuleChangesCountFromTheNextCheckWhateverConnectionMadeThem)
{
    PolicyDb db;
    Limiter l(db);
    const AuthUser alice = user(7, "alice");
    ASSERT_TRUE(l.svc.allowRequestCount(alice, QStringLiteral("upload")));
    // Added through another connection, as another process or a shell would.
    {
        kivstest::DbFile other(db.config.dbPath);
        addRateRule(other.db(), {"ONE", "upload", "requests", 1, 60});
    }
    QString err;
    // The request made before the rule existed was not counted for it: with a limit of 1 this one
    // still passes and the next does not.
    EXPECT_TRUE(l.svc.allowRequestCount(alice, QStringLiteral("upload"), &err)) << err.toStdString();
    EXPECT_FALSE(l.svc.allowRequestCount(alice, QStringLiteral("upload"), &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("policy_rate_limited"))) << err.toStdString();
    // Raised on the limiter's own connection.
    kivstest::exec(db.db(), QStringLiteral("UPDATE rate_limit_policy SET limit_value=3 WHERE policy_id='ONE'"));
    // Raising the limit keeps the bucket: one request is counted, so a second fits under 3.
    EXPECT_TRUE(l.svc.allowRequestCount(alice, QStringLiteral("upload")));
    kivstest::exec(db.db(), QStringLiteral("UPDATE rate_limit_policy SET enabled=0 WHERE policy_id='ONE'"));
    // Five more would pass the limit of 3 if the disabled rule still counted.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(l.svc.allowRequestCount(alice, QStringLiteral("upload"))) << i;
}

// A node pull names its corp and its peer as text, so both may be blank, unknown or padded. A
// blank corp is let through, an unknown one is refused with its own error, and the spaces around "
// peer-1 " are cut off, so it shares the bucket of "peer-1": 60 bytes, then 60 more, make 120
// against a limit of 100.
TEST(RateLimit, NodePullsAndCorpLookups)
{
    PolicyDb db;
    addRateRule(db.db(), {"NODE", "crossNode", "bytes", 100, 60, "exclusive", "node", "peer-1", R"({"nodeIds":["peer-2"]})"});
    Limiter l(db);
    QString err;
    EXPECT_TRUE(l.svc.allowTransferPull(QStringLiteral("  "), QStringLiteral("peer-1"), 10, &err));
    EXPECT_FALSE(l.svc.allowTransferPull(QStringLiteral("corp-zz"), QStringLiteral("peer-1"), 10, &err));
    EXPECT_EQ(err, QStringLiteral("corp_not_found"));
    EXPECT_TRUE(l.svc.allowTransferPull(QStringLiteral("corp-a"), QStringLiteral(" peer-1 "), 60, &err));
    EXPECT_FALSE(l.svc.allowTransferPull(QStringLiteral("corp-a"), QStringLiteral("peer-1"), 60, &err));
    EXPECT_TRUE(l.svc.allowTransferPull(QStringLiteral("corp-a"), QStringLiteral("peer-2"), 1000, &err)); // excepted
    ASSERT_TRUE(l.svc.flushCounts(&err)) << err.toStdString();
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM rate_limit_bucket WHERE subject_bucket='node:peer-1'")), 1);

    // With a corp but no tenant the request is refused, since its rules cannot be chosen. With no
    // corp in the user or in the configuration it passes, although the tenant is still 0: the
    // missing corp decides before the tenant is asked for.
    AuthUser noTenant = user(7, "alice");
    noTenant.tenantId = 0;
    EXPECT_FALSE(l.svc.allowRequestCount(noTenant, QStringLiteral("upload"), &err));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));
    AuthUser noCorp = noTenant;
    noCorp.corpId.clear();
    KivsConfig bare = db.config;
    bare.tenant.corpId.clear();
    EXPECT_TRUE(KivsRateLimitService(bare, db.db()).allowRequestCount(noCorp, QStringLiteral("upload"), &err));
}

// The streaming rate is a byte rule spread over its window: 1000 bytes in 10 s give 100 a second.
// With rule B, 5 bytes in 10 s would round down to 0, which is the value for no limit at all, so
// the rate is kept at 1 or more.
TEST(RateLimit, StreamingRateIsSmallestMatchingRule)
{
    PolicyDb db;
    Limiter l(db);
    const AuthUser alice = user(7, "alice");
    // Starts at -1 so that the 0 below is seen to be written by the call.
    qint64 rate = -1;
    ASSERT_TRUE(l.svc.streamingBytesPerSecond(alice, QStringLiteral("download"), &rate));
    EXPECT_EQ(rate, 0);
    addRateRule(db.db(), {"A", "download", "bytes", 1000, 10});
    ASSERT_TRUE(l.svc.streamingBytesPerSecond(alice, QStringLiteral("recv"), &rate));
    EXPECT_EQ(rate, 100);
    addRateRule(db.db(), {"B", "download", "bytes", 5, 10});
    ASSERT_TRUE(l.svc.streamingBytesPerSecond(alice, QStringLiteral("download"), &rate));
    EXPECT_EQ(rate, 1);
}

// When the limiter cannot find out whether a rule applies to the user it refuses, with an error
// other than the ordinary one for a full bucket. The buckets are empty here, so a working lookup
// would have admitted both requests.
TEST(RateLimit, FailingMembershipQueryFailsClosed)
{
    PolicyDb db;
    addRateRule(db.db(), {"ROLE", "upload", "requests", 1, 60, "shared", "role", "vip"});
    kivspolicytest::exec(db.db(), QStringLiteral("DROP TABLE user_role"));
    Limiter l(db);
    QString err;
    EXPECT_FALSE(l.svc.allowRequestCount(user(7, "alice"), QStringLiteral("upload"), &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("rate_limit_query_failed:"))) << err.toStdString();

    // The rule covers everyone and needs the membership only for its exception. A failed lookup
    // there refuses too; it is not read as "not excepted" and then counted.
    PolicyDb db2;
    addRateRule(db2.db(), {"ALL", "upload", "requests", 1, 60, "shared", "all", "", R"({"groupIds":["W1"]})"});
    kivspolicytest::exec(db2.db(), QStringLiteral("DROP TABLE project_workspace_member"));
    Limiter l2(db2);
    EXPECT_FALSE(l2.svc.allowRequestCount(user(7, "alice"), QStringLiteral("upload"), &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("rate_limit_query_failed:"))) << err.toStdString();
}

// Rows 0 to 3 expired 10 to 7 seconds ago and row 4 expires this very second. window_started_at
// holds the row number, so the smallest value left shows which rows have gone.
TEST(RateLimit, CleanupRemovesExpiredBucketsInClampedBatches)
{
    PolicyDb db;
    Limiter l(db);
    const qint64 nowSec = l.nowMs / 1000;
    for (int i = 0; i < 5; ++i) {
        kivspolicytest::exec(db.db(), QStringLiteral("INSERT INTO rate_limit_bucket(corp_id, tenant_id, policy_id, subject_bucket,"
                                                     " direction, metric, window_started_at, consumed, expires_at, updated_at)"
                                                     " VALUES('corp-a',1,'P','shared','upload','bytes',%1,1,%2,0)")
                                          .arg(i)
                                          .arg(i < 4 ? nowSec - 10 + i : nowSec));
    }
    int removed = -1;
    QString err;
    // A batch size of 0 is raised to 1, so the call still removes one row and a caller that
    // repeats it gets ahead.
    ASSERT_TRUE(l.svc.cleanupExpiredBuckets(0, &removed, &err)) << err.toStdString();
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT MIN(window_started_at) FROM rate_limit_bucket")), 1); // oldest first
    ASSERT_TRUE(l.svc.cleanupExpiredBuckets(10000, &removed, &err));
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM rate_limit_bucket")), 1); // expiring exactly now stays
    kivspolicytest::exec(db.db(), QStringLiteral("DROP TABLE rate_limit_bucket"));
    EXPECT_FALSE(l.svc.cleanupExpiredBuckets(10, &removed, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("rate_limit_bucket_cleanup_failed:")));
}

// Many threads, each on its own connection, count one shared bucket and their own buckets while
// the counts are written in batches: exactly the limits are admitted, every admitted request is
// counted once in each of its buckets and no refused one anywhere.
TEST(RateLimit, ConcurrentCountersOnOwnConnectionsStayExact)
{
    PolicyDb db;
    const qint64 shared = 200;
    const qint64 each = 20;
    addRateRule(db.db(), {"SHARED", "upload", "requests", shared, 3600});
    addRateRule(db.db(), {"EACH", "upload", "requests", each, 3600, "exclusive"});
    const int threads = 16;
    // 640 attempts in all. The workers' own limits would let 320 through, so the shared bucket
    // runs out first: 200 are admitted and 440 refused.
    const int perThread = 40; // 16 x 20 own allowances exceed the shared 200
    std::atomic<int> admitted{0}, refused{0}, failed{0};
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    // Sized before the threads start and never grown, so each worker can add to its own element
    // without a lock. It is read again only after the joins.
    std::vector<int> admittedPerThread(threads, 0);
    std::thread writer([&] {
        // Qt ties a database connection to the thread that made it, so the writer and each worker
        // open their own inside the thread. The services get no counters from the test, so the
        // exact totals below depend on them sharing their counts by default.
        KivsDb own(db.config);
        QString err;
        if (!own.open(&err)) {
            ++failed;
            return;
        }
        KivsRateLimitService svc(db.config, own.db());
        while (!done.load()) {
            if (!svc.flushCounts(&err))
                ++failed;
        }
    });
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            KivsDb own(db.config);
            QString err;
            if (!own.open(&err)) {
                ++failed;
                return;
            }
            KivsRateLimitService svc(db.config, own.db());
            // The pointer from qPrintable is valid until the end of this statement; user() has
            // made its own QString from it by then.
            const AuthUser u = user(100 + t, qPrintable(QStringLiteral("worker%1").arg(t)));
            ++ready;
            while (ready.load() < threads)
                std::this_thread::yield();
            for (int i = 0; i < perThread; ++i) {
                qint64 retry = 0;
                if (svc.allowRequestCount(u, QStringLiteral("upload"), &err, &retry)) {
                    ++admitted;
                    ++admittedPerThread[t];
                } else if (err == QLatin1String("policy_rate_limited")) {
                    ++refused;
                } else {
                    ++failed;
                }
            }
        });
    }
    for (std::thread &t : pool)
        t.join();
    // The writer is stopped only after the workers are done, so batches are being written during
    // the whole count.
    done = true;
    writer.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(admitted.load(), shared);
    EXPECT_EQ(refused.load(), threads * perThread - shared);
    for (int t = 0; t < threads; ++t)
        EXPECT_LE(admittedPerThread[t], each) << t;
    QString err;
    // The writer may have left its loop with counts still unwritten. A new service on the test's
    // connection writes them, so the sums below cover every admitted request.
    ASSERT_TRUE(KivsRateLimitService(db.config, db.db()).flushCounts(&err)) << err.toStdString();
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT SUM(consumed) FROM rate_limit_bucket WHERE policy_id='SHARED'")),
              shared);
    // The sum over the workers' buckets is 200 too, as an admitted request counts once under each
    // rule. A request refused by SHARED but already counted under EACH would make it larger.
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT SUM(consumed) FROM rate_limit_bucket WHERE policy_id='EACH'")),
              shared);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT MAX(consumed) FROM rate_limit_bucket WHERE policy_id='EACH'")),
              *std::max_element(admittedPerThread.begin(), admittedPerThread.end()));
}

// The counts live in the process and reach the table in batches: what a batch wrote is what the
// next process starts from, and a process that ends without writing (a crash) loses only what it
// counted after its last batch.
TEST(RateLimit, WrittenCountsSurviveARestartUnwrittenOnesDoNot)
{
    PolicyDb db;
    addRateRule(db.db(), {"REQ", "upload", "requests", 3, 60});
    const AuthUser alice = user(7, "alice");
    QString err;

    Limiter first(db);
    // Counters of its own make a limiter stand for a separate process; without them the three
    // limiters could see each other's counts in memory and the table would not be put to the test.
    first.svc.setCounters(std::make_shared<KivsRateCounters>());
    ASSERT_TRUE(first.svc.allowRequestCount(alice, QStringLiteral("upload")));
    ASSERT_TRUE(first.svc.allowRequestCount(alice, QStringLiteral("upload")));
    ASSERT_TRUE(first.svc.flushCounts(&err)) << err.toStdString();
    ASSERT_TRUE(first.svc.allowRequestCount(alice, QStringLiteral("upload")));
    EXPECT_FALSE(first.svc.allowRequestCount(alice, QStringLiteral("upload")));
    // Three were admitted but the table says 2, as the third came after the batch. That one is
    // lost to the second limiter, which starts from 2 and so admits one more before it refuses.
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT consumed FROM rate_limit_bucket")), 2);

    // The first process ends without its last batch; the second reads the two written.
    Limiter second(db);
    auto secondCounts = std::make_shared<KivsRateCounters>();
    second.svc.setCounters(secondCounts);
    second.nowMs = first.nowMs + 10'000;
    EXPECT_TRUE(second.svc.allowRequestCount(alice, QStringLiteral("upload")));
    qint64 retry = 0;
    EXPECT_FALSE(second.svc.allowRequestCount(alice, QStringLiteral("upload"), &err, &retry));
    EXPECT_EQ(err, QStringLiteral("policy_rate_limited"));
    EXPECT_EQ(retry, 50'000); // the window the first process started goes on
    // Only its own request is waiting to be written; the two read from the table are not written a
    // second time.
    EXPECT_EQ(secondCounts->unwrittenAmount(), 1);

    // Ended in order (the server's stop writes what is left): the third process starts full.
    ASSERT_TRUE(second.svc.flushCounts(&err)) << err.toStdString();
    EXPECT_EQ(secondCounts->unwrittenAmount(), 0);
    Limiter third(db);
    third.svc.setCounters(std::make_shared<KivsRateCounters>());
    third.nowMs = second.nowMs;
    EXPECT_FALSE(third.svc.allowRequestCount(alice, QStringLiteral("upload")));
    third.nowMs += 50'000; // the next window
    EXPECT_TRUE(third.svc.allowRequestCount(alice, QStringLiteral("upload")));
}

// A failed batch must give its counts back, and they must outlive their window. The table is
// renamed and not dropped, so it can return as it was.
TEST(RateLimit, FailedWriteKeepsItsCountsForTheNextOne)
{
    PolicyDb db;
    addRateRule(db.db(), {"REQ", "upload", "requests", 10, 60});
    Limiter l(db);
    const AuthUser alice = user(7, "alice");
    ASSERT_TRUE(l.svc.allowRequestCount(alice, QStringLiteral("upload")));
    ASSERT_TRUE(l.svc.allowRequestCount(alice, QStringLiteral("upload")));
    kivstest::exec(db.db(), QStringLiteral("ALTER TABLE rate_limit_bucket RENAME TO rate_limit_bucket_away"));
    QString err;
    EXPECT_FALSE(l.svc.flushCounts(&err));
    EXPECT_FALSE(err.isEmpty());
    kivstest::exec(db.db(), QStringLiteral("ALTER TABLE rate_limit_bucket_away RENAME TO rate_limit_bucket"));
    ASSERT_TRUE(l.svc.allowRequestCount(alice, QStringLiteral("upload")));
    l.nowMs += 60'000; // the window ends with its counts unwritten
    ASSERT_TRUE(l.svc.allowRequestCount(alice, QStringLiteral("upload")));
    ASSERT_TRUE(l.svc.flushCounts(&err)) << err.toStdString();
    // Two windows, two rows: the older holds the two requests of the failed batch and the one made
    // after it, the newer the single request after the window's end.
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM rate_limit_bucket")), 2);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT consumed FROM rate_limit_bucket ORDER BY window_started_at LIMIT 1")),
              3);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT consumed FROM rate_limit_bucket ORDER BY window_started_at DESC"
                                             " LIMIT 1")),
              1);
}
