// The download decision of task files under outbound file-access policies, the extract grants and
// per-file download counts it spends, and the extract-code verification that issues grants, on a
// real database.
#include "base/kivs_security.h"
#include "db/kivs_db.h"
#include "filepolicy/kivs_extract_grant.h"
#include "filepolicy/kivs_file_policy.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr qint64 kTenant = 7;
constexpr qint64 kUser = 21;

class FilePolicyDb : public ::testing::Test {
protected:
    // init has to succeed before open, and both before the first insert; a failed assertion leaves
    // SetUp at that point. The time is read once here, so the rows a test writes and the times it
    // passes to the grant functions share one reference, while canDownload and extractVerifyCode
    // take no time from the test.
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        conn = std::make_unique<KivsDb>(cfg);
        QString err;
        ASSERT_TRUE(conn->init(&err)) << err.toStdString();
        ASSERT_TRUE(conn->open(&err)) << err.toStdString();
        kivstest::insertRow(db(), QStringLiteral("tenant_corp"), {{"id", kTenant}, {"corp_id", "corp"}});
        user.userId = kUser;
        user.tenantId = kTenant;
        user.corpId = QStringLiteral("corp");
        user.username = QStringLiteral("bob");
        now = QDateTime::currentSecsSinceEpoch();
    }

    QSqlDatabase db() const { return conn->db(); }
    // Runs one query that yields a single number. The tests look at stored rows through it,
    // independently of the answers of the code under test.
    qint64 value(const QString &sql, const QVariantList &binds = {}) const { return kivstest::scalar(db(), sql, binds); }

    // A policy of task T1; unnamed columns get a usable download policy without code or limit.
    void policy(const QString &id, const QVariantMap &over = {})
    {
        QVariantMap row{{"corp_id", "corp"},         {"tenant_id", kTenant},       {"policy_id", id},
                        {"task_id", "T1"},           {"file_id", ""},              {"permission_mode", "download"},
                        {"extract_count_limit", 0},  {"valid_until", now + 3600}, {"approval_status", "approved"},
                        {"created_at", now},         {"updated_at", now}};
        // An override replaces the default of the same column or adds a new one. A null QVariant
        // replaces it too, so {"valid_until", QVariant()} makes a policy without an end instead of
        // keeping now + 3600.
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            row[it.key()] = it.value();
        kivstest::insertRow(db(), QStringLiteral("file_outbound_policy"), row);
    }

    // A remaining count of -1 means unlimited use and 0 means used up. The row has no valid_until
    // and an empty file_id unless the overrides name them, so by default the grant has no end and
    // covers the whole task T1.
    void grant(const QString &id, const QString &policyId, qint64 remaining, const QVariantMap &over = {})
    {
        QVariantMap row{{"corp_id", "corp"}, {"tenant_id", kTenant}, {"grant_id", id},       {"policy_id", policyId},
                        {"user_id", kUser},  {"task_id", "T1"},      {"file_id", ""},        {"remaining_count", remaining},
                        {"created_at", now}};
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            row[it.key()] = it.value();
        kivstest::insertRow(db(), QStringLiteral("file_extract_grant"), row);
    }

    qint64 remaining(const QString &grantId) const
    {
        return value(QStringLiteral("SELECT remaining_count FROM file_extract_grant WHERE grant_id=?"), {grantId});
    }
    // Reads the count kept for one pair of policy and file. It belongs to the policy, not to a
    // grant or a user, so downloads made on different grants add up here.
    qint64 used(const QString &policyId, const QString &fileId) const
    {
        return value(QStringLiteral("SELECT used_count FROM file_extract_download_usage WHERE policy_id=? AND file_id=?"),
                     {policyId, fileId});
    }
    // Counts only refusals written by the download decision; failed code verifications are audited
    // under another event type and do not show up here.
    qint64 denials(const QString &code) const
    {
        return value(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='file.download.denied.policy' "
                                    "AND error_code=?"),
                     {code});
    }

    struct Answer {
        bool ok;
        QString err;
        int status;
    };
    // Builds a new service for each decision, so whatever one decision passes on to the next has
    // to go through the database. With consume false the decision is only a check; with true it
    // also spends a grant use and a file count where the policy asks for them.
    Answer decide(const QString &fileId, bool consume)
    {
        Answer a{false, {}, 0};
        a.ok = KivsFilePolicyService(cfg, db()).canDownload(user, QStringLiteral("corp"), QStringLiteral("T1"), fileId,
                                                            consume, &a.err, &a.status);
        return a;
    }
    // Asks for the later parts of a download that has already been admitted. There is no consume
    // argument, as this path neither takes a grant use nor raises the file's count.
    Answer decideContinued(const QString &fileId)
    {
        Answer a{false, {}, 0};
        a.ok = KivsFilePolicyService(cfg, db()).canContinueDownload(user, QStringLiteral("corp"), QStringLiteral("T1"),
                                                                    fileId, &a.err, &a.status);
        return a;
    }

    // Members are destroyed in reverse order of declaration, so the connection goes before the
    // configuration and the directory it was set up in. Moving dir below conn would turn that
    // round.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    AuthUser user;
    qint64 now = 0;
};

TEST_F(FilePolicyDb, PerFileCountStopsAtTheLimit)
{
    QString err;
    int status = 0;
    // With a limit of 3 the calls find 0, 1 and 2 downloads and leave 1, 2 and 3. The fourth call
    // below finds 3 and is refused.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(KivsExtractGrant::consumeFileCount(db(), "corp", kTenant, "P", "F1", 3, now, &err, &status));
    // F2 has no usage row yet, and a missing row counts as zero downloads. The check writes
    // nothing: F2 stands at 1, not 2, after its first consumption further down.
    EXPECT_TRUE(KivsExtractGrant::checkFileCount(db(), kTenant, "P", "F2", 3, &err, &status));
    EXPECT_FALSE(KivsExtractGrant::checkFileCount(db(), kTenant, "P", "F1", 3, &err, &status));
    EXPECT_EQ(err, QStringLiteral("extract_count_exhausted"));
    err.clear();
    EXPECT_FALSE(KivsExtractGrant::consumeFileCount(db(), "corp", kTenant, "P", "F1", 3, now, &err, &status));
    EXPECT_EQ(err, QStringLiteral("extract_count_exhausted"));
    EXPECT_EQ(status, 403);
    // The refused fourth call has not raised the count, so it stays at the limit instead of going
    // to 4.
    EXPECT_EQ(used("P", "F1"), 3);
    // Another file of the policy has its own count; no limit counts nothing.
    EXPECT_TRUE(KivsExtractGrant::consumeFileCount(db(), "corp", kTenant, "P", "F2", 3, now));
    EXPECT_EQ(used("P", "F2"), 1);
    // Zero and negative limits both mean no limit. The download is admitted and no usage row is
    // written, so if a limit is set later, the count starts from nothing.
    for (const qint64 limit : {0, -1})
        EXPECT_TRUE(KivsExtractGrant::consumeFileCount(db(), "corp", kTenant, "P", "F3", limit, now));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM file_extract_download_usage WHERE file_id='F3'")), 0);
    err.clear();
    // F1 is already at its limit, yet the answer is 400 and not extract_count_exhausted: the
    // missing corp id is found before the count is looked at.
    EXPECT_FALSE(KivsExtractGrant::consumeFileCount(db(), "", kTenant, "P", "F1", 3, now, &err, &status));
    EXPECT_EQ(err, QStringLiteral("missing_extract_download_id"));
    EXPECT_EQ(status, 400);
}

// Public events are admitted up to the limit per subject (policy, address, session, event) in a
// window; subjects that differ in address or session count apart.
TEST_F(FilePolicyDb, PublicRateLimitCountsEachSubjectUpToItsLimit)
{
    // Fixes all but address and session: five "verify" events in 60 seconds for policy P. Calls
    // with the same two arguments therefore share one count.
    const auto admit = [&](const QString &ip, const QString &session, QString *err = nullptr, int *status = nullptr) {
        return KivsExtractGrant::enforcePublicRateLimit(db(), {kTenant, "corp", "P", ip, session, "verify", 5, 60}, err,
                                                        status);
    };
    // Events near a window's end may fall into the next window, where the count starts again.
    const qint64 window = QDateTime::currentSecsSinceEpoch() / 60;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(admit("10.0.0.1", "none")) << i;
    QString err;
    int status = 0;
    const bool sixth = admit("10.0.0.1", "none", &err, &status);
    // The window number was taken before the first event. If it is still the same now, all six
    // events fell into one window and the sixth must be refused. If the minute has turned, the
    // sixth may rightly be admitted, so nothing is asserted about it.
    if (QDateTime::currentSecsSinceEpoch() / 60 == window) {
        EXPECT_FALSE(sixth);
        EXPECT_EQ(err, "rate_limited");
        EXPECT_EQ(status, 429);
    }
    EXPECT_TRUE(admit("10.0.0.2", "none"));
    EXPECT_TRUE(admit("10.0.0.1", "other"));
    // A limit of 0 switches the check off before the context is examined; tenant 0 and empty ids
    // would otherwise be refused, as the next call shows.
    EXPECT_TRUE(KivsExtractGrant::enforcePublicRateLimit(db(), {0, "", "", "", "", "verify", 0, 60}));
    err.clear();
    // With a limit in force a subject without a tenant is refused with 403 instead of being
    // counted under tenant 0, where callers of different tenants could share one count.
    EXPECT_FALSE(KivsExtractGrant::enforcePublicRateLimit(db(), {0, "corp", "P", "ip", "", "verify", 5, 60}, &err,
                                                          &status));
    EXPECT_EQ(err, "missing_public_grant_context");
    EXPECT_EQ(status, 403);
}

// Windows and grants no check reads again are removed in batches; the current window still counts
// and grants that are or may still be usable stay.
TEST_F(FilePolicyDb, LapsedWindowsAndGrantsAreRemoved)
{
    // Start of the current 60-second window: for now = 1000030 the remainder is 10 and the window
    // starts at 1000020. The rows below are placed relative to it, and a window 1800 seconds old
    // must stay while one of 3660 seconds must go.
    const qint64 window = now - now % 60;
    const struct {
        const char *subject;
        qint64 windowStart;
        bool kept;
    } windows[] = {{"old-a", window - 7200, false}, {"old-b", window - 3660, false}, {"recent", window - 1800, true},
                   {"current", window, true}};
    for (const auto &w : windows)
        kivstest::insertRow(db(), QStringLiteral("rate_limit_runtime"),
                            {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"policy_id", "public_extract:verify"},
                             {"subject_key", w.subject}, {"window_start", w.windowStart}, {"request_count", 5},
                             {"updated_at", w.windowStart}});
    // Grants outlive their end for a while: one that ended an hour ago stays, those that ended two
    // and three days ago go. A null valid_until means no end, so such a grant must not be taken
    // for one that ended at 0.
    const struct {
        const char *id;
        QVariant validUntil;
        bool kept;
    } grants[] = {{"ended-long-ago", now - 3 * 86400, false}, {"ended-today", now - 3600, true},
                  {"in-force", now + 3600, true},             {"without-end", QVariant(), true},
                  {"ended-2", now - 2 * 86400, false}};
    for (const auto &g : grants)
        grant(g.id, "P", -1, {{"valid_until", g.validUntil}});

    // The expected total of 4 is two rate windows and two grants, so the return value adds up the
    // rows of both tables.
    QString err;
    // Batches of one: every row is its own statement and the loop goes on to the end.
    EXPECT_EQ(KivsExtractGrant::deleteLapsedRecords(db(), now, 1, {}, &err), 4) << err.toStdString();
    for (const auto &w : windows)
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM rate_limit_runtime WHERE subject_key=?"), {w.subject}),
                  w.kept ? 1 : 0)
            << w.subject;
    for (const auto &g : grants)
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM file_extract_grant WHERE grant_id=?"), {g.id}),
                  g.kept ? 1 : 0)
            << g.id;
    // A second run, now with room for 1000 rows a batch, finds nothing left. The result 0 means
    // nothing was deleted and is no error.
    EXPECT_EQ(KivsExtractGrant::deleteLapsedRecords(db(), now, 1000, {}, &err), 0);
    // A stop asked for ends the clean-up before its first statement.
    kivstest::insertRow(db(), QStringLiteral("rate_limit_runtime"),
                        {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"policy_id", "p"}, {"subject_key", "s"},
                         {"window_start", 0}, {"updated_at", 0}});
    // The row just written has a window starting at 0 and would be deleted by a normal run. The
    // result 0 and the surviving row show that the stop is asked for before a batch, not after it.
    EXPECT_EQ(KivsExtractGrant::deleteLapsedRecords(db(), now, 1000, [] { return true; }, &err), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM rate_limit_runtime WHERE subject_key='s'")), 1);
}

// The named grant is checked exactly and nothing is spent.
TEST_F(FilePolicyDb, ValidateChecksTheNamedGrantOnly)
{
    policy("P");
    grant("G1", "P", -1, {{"file_id", "F1"}});
    grant("USED", "P", 0);
    // The request takes tenant, policy, grant, user, task and file in that order. Only grant, file
    // and user vary here, so a refusal comes from one of these three.
    const auto check = [&](const QString &grantId, const QString &fileId, qint64 userId, int *status, QString *err) {
        return KivsExtractGrant::validate(db(), {kTenant, "P", grantId, userId, "T1", fileId}, now, err, status);
    };
    QString err;
    int status = 0;
    EXPECT_TRUE(check("G1", "F1", kUser, &status, &err));
    EXPECT_EQ(status, 204);
    // G1 was given for F1 alone, so it does not cover F2 although user, task and policy match. The
    // error is the one for a missing code, which tells the caller that a new verification is
    // needed.
    EXPECT_FALSE(check("G1", "F2", kUser, &status, &err));
    EXPECT_EQ(err, "extract_code_required");
    EXPECT_FALSE(check("G1", "F1", 0, &status, &err));
    EXPECT_FALSE(check("USED", "F1", kUser, &status, &err));
    // Here an empty grant id is a malformed request with status 400. KivsExtractGrant::consume
    // treats the same value differently and looks for a usable grant itself.
    EXPECT_FALSE(check("", "F1", kUser, &status, &err));
    EXPECT_EQ(err, "missing_extract_download_id");
    EXPECT_EQ(status, 400);
    // -1 would stay -1 even after a consumption, but the absence of a change is what a mere
    // validation promises.
    EXPECT_EQ(remaining("G1"), -1);
}

TEST_F(FilePolicyDb, GrantConsumption)
{
    // The limit of 10 is out of reach for the few downloads below, so the refusals in this test
    // come from the grants, while the usage rows are still written.
    policy("P", {{"extract_count_limit", 10}});
    grant("UNLIMITED", "P", -1);
    QString err;
    int status = 0;
    const auto consume = [&](const QString &grantId, const QString &fileId, qint64 at) {
        err.clear();
        return KivsExtractGrant::consume(db(), {kTenant, "P", grantId, kUser, "T1", fileId}, at, &err, &status);
    };
    EXPECT_TRUE(consume("UNLIMITED", "F1", now));
    // Spaces around the grant id are trimmed. The call is made at now + 5, yet consumed_at below
    // is still now: it records the first use and later uses leave it alone. An unlimited grant
    // also keeps its -1, while the file's count rises with each use.
    EXPECT_TRUE(consume(" UNLIMITED ", "F1", now + 5));
    EXPECT_EQ(remaining("UNLIMITED"), -1);
    EXPECT_EQ(value(QStringLiteral("SELECT consumed_at FROM file_extract_grant WHERE grant_id='UNLIMITED'")), now);
    EXPECT_EQ(used("P", "F1"), 2);

    // A one-use grant of one file: used once, then gone; it never covers another file.
    grant("ONCE", "P", 1, {{"file_id", "F2"}});
    // A refusal for the wrong file must not spend the single use; if it did, the matching call for
    // F2 two lines below would fail.
    EXPECT_FALSE(consume("ONCE", "F1", now));
    EXPECT_EQ(err, QStringLiteral("extract_code_required"));
    EXPECT_TRUE(consume("ONCE", "F2", now));
    EXPECT_EQ(remaining("ONCE"), 0);
    EXPECT_FALSE(consume("ONCE", "F2", now));
    EXPECT_EQ(err, QStringLiteral("extract_code_required"));
    EXPECT_EQ(status, 403);

    // An empty grant id takes the oldest usable grant; valid_until is inclusive.
    grant("OLD", "P", 1, {{"created_at", now - 100}, {"valid_until", now}});
    // Two grants fit F3: UNLIMITED, created at now, and OLD, created 100 seconds earlier. The
    // older one is taken, and it still counts in the very second its validity ends. ONCE is out,
    // being used up and bound to F2.
    EXPECT_TRUE(consume("", "F3", now));
    EXPECT_EQ(remaining("OLD"), 0);
    // This is the oldest grant but it ended a second ago. The next call passes over it and, as OLD
    // is used up, goes through on UNLIMITED; LAPSED keeps its one use.
    grant("LAPSED", "P", 1, {{"created_at", now - 200}, {"valid_until", now - 1}});
    EXPECT_TRUE(consume("", "F3", now));
    EXPECT_EQ(remaining("LAPSED"), 1);
    // A named grant is used or refused as it is. UNLIMITED would still cover F3, but there is no
    // falling back to another grant when an id is given.
    EXPECT_FALSE(consume("LAPSED", "F3", now));
    EXPECT_EQ(err, QStringLiteral("extract_code_required"));
}

TEST_F(FilePolicyDb, ExhaustedCountInsideConsumeKeepsTheGrant)
{
    // One download a file against five uses of the grant, so the file's count runs out first.
    policy("P", {{"extract_count_limit", 1}});
    grant("G", "P", 5);
    QString err;
    int status = 0;
    EXPECT_TRUE(KivsExtractGrant::consume(db(), {kTenant, "P", "G", kUser, "T1", "F1"}, now, &err, &status));
    EXPECT_FALSE(KivsExtractGrant::consume(db(), {kTenant, "P", "G", kUser, "T1", "F1"}, now, &err, &status));
    EXPECT_EQ(err, QStringLiteral("extract_count_exhausted"));
    // The first call took the grant from 5 to 4. The second was refused on the file's count and
    // has to leave the grant at 4, so a refused download costs no use: spending the grant and
    // raising the count take effect together or not at all.
    EXPECT_EQ(remaining("G"), 4);
    // The same grant still serves another file, since F2 has a count of its own under the policy.
    EXPECT_TRUE(KivsExtractGrant::consume(db(), {kTenant, "P", "G", kUser, "T1", "F2"}, now, &err, &status));
    err.clear();
    // An empty task id is a malformed request with 400, found before the spent count of F2 could
    // answer with extract_count_exhausted.
    EXPECT_FALSE(KivsExtractGrant::consume(db(), {kTenant, "P", "G", kUser, "", "F2"}, now, &err, &status));
    EXPECT_EQ(err, QStringLiteral("missing_extract_download_id"));
    EXPECT_EQ(status, 400);
}

TEST_F(FilePolicyDb, ApprovalStates)
{
    // An empty err marks a state that lets the request through.
    struct Case {
        bool revoked;
        const char *approval;
        const char *err;
    };
    // An empty approval state counts as approved. Revocation wins over an approval, and a state
    // that is not recognised ends as policy_revoked instead of being let through. The comparison
    // respects case, so "Approved" is such an unknown state.
    const Case cases[] = {{false, "", ""},
                          {false, "approved", ""},
                          {true, "approved", "policy_revoked"},
                          {false, "pending", "extract_pending_approval"},
                          {false, "rejected", "extract_rejected"},
                          {false, "canceled", "policy_revoked"},
                          {false, "Approved", "policy_revoked"}};
    for (const Case &c : cases) {
        QString err;
        int status = 0;
        const bool ok = KivsExtractGrant::requireApprovedPolicyState(c.revoked, QString::fromLatin1(c.approval), &err,
                                                                     &status);
        // Success is expected exactly where the table has no error. The status is compared on
        // refusals only, because success makes no promise here about its value.
        EXPECT_EQ(ok, *c.err == '\0') << c.approval;
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.approval;
        if (!ok) {
            EXPECT_EQ(status, 403) << c.approval;
        }
    }
}

TEST_F(FilePolicyDb, NoPolicyAllowsAndWritesNothing)
{
    // Asked with consume true, which would write a usage row if a policy with a limit applied.
    const Answer a = decide("F1", true);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM file_extract_download_usage")), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event")), 0);
}

// Only one policy decides: the file's own before whole-task ones, then the one changed last,
// whatever its state.
TEST_F(FilePolicyDb, TheChosenPolicyDecidesAlone)
{
    policy("WHOLE-OLD", {{"updated_at", now - 100}});
    policy("WHOLE-NEW", {{"revoked_at", now - 5}, {"updated_at", now - 10}});
    policy("OWN", {{"file_id", "F1"}, {"updated_at", now - 1000}});
    // OWN was changed 1000 seconds ago, long before both whole-task policies, but it names F1 and
    // so comes first. Sorting by time alone would choose WHOLE-NEW and refuse.
    EXPECT_TRUE(decide("F1", false).ok);
    // F2 has no policy of its own, so WHOLE-NEW (changed 10 seconds ago) beats WHOLE-OLD (100
    // seconds ago). It is revoked, and the decision ends there: falling back to the older, still
    // usable policy would undo the revocation.
    const Answer other = decide("F2", false);
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.err, QStringLiteral("policy_revoked"));
    EXPECT_EQ(other.status, 403);
    // The audit record names the policy that decided, which tells a refusal by WHOLE-NEW from one
    // by the other whole-task policy.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='file.download.denied.policy' "
                                   "AND file_id='F2' AND json_extract(details_json, '$.policyId')='WHOLE-NEW'")),
              1);
}

TEST_F(FilePolicyDb, StateWindowAndModeRefusals)
{
    struct Case {
        const char *name;
        QVariantMap row;
        const char *err;
        int status;
    };
    // A policy that has not started answers with the same error as one that has ended. Modes are
    // compared with case: "PreviewOnly" is not previewOnly and gives 409, a fault in the stored
    // policy, while a known mode that forbids downloads gives 403.
    const std::vector<Case> cases{
        // (The clock moves on during the test: the ends are a minute away from it.)
        {"ends soon", {{"valid_from", now - 60}, {"valid_until", now + 60}}, "", 204},
        {"ended", {{"valid_until", now - 60}}, "policy_expired", 403},
        {"not started", {{"valid_from", now + 60}}, "policy_expired", 403},
        {"no end", {{"valid_until", QVariant()}}, "", 204},
        {"pending", {{"approval_status", "pending"}}, "extract_pending_approval", 403},
        {"preview only", {{"permission_mode", "previewOnly"}}, "preview_only_download_denied", 403},
        {"disabled", {{"permission_mode", "disabled"}}, "permission_denied", 403},
        {"other mode", {{"permission_mode", "PreviewOnly"}}, "bad_permission_mode", 409},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Each case gets its own file and a policy bound to it, P1 for F1, P2 for F2 and so on.
        // The policies pile up in the table, and this binding keeps one case from deciding
        // another.
        const QString file = QStringLiteral("F%1").arg(++n);
        QVariantMap row = c.row;
        row.insert("file_id", file);
        policy(QStringLiteral("P%1").arg(n), row);
        // Audit rows of earlier cases stay in the table, so the difference is compared, not the
        // total. A refused case adds 3: the check, the consuming decision and the continued
        // download.
        const qint64 auditedBefore = value(QStringLiteral("SELECT COUNT(*) FROM audit_event"));
        for (const bool consume : {false, true}) {
            const Answer a = decide(file, consume);
            EXPECT_EQ(a.ok, *c.err == '\0') << c.name;
            EXPECT_EQ(a.err, QString::fromLatin1(c.err)) << c.name;
            EXPECT_EQ(a.status, c.status) << c.name;
        }
        // A continued download is held to the same state, window and mode.
        EXPECT_EQ(decideContinued(file).err, QString::fromLatin1(c.err)) << c.name;
        // Every refusal here is audited, one record per decision.
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event")) - auditedBefore, *c.err ? 3 : 0) << c.name;
    }
}

TEST_F(FilePolicyDb, CountWithoutCode)
{
    // No code hash, so no grant is involved and the count alone limits the downloads.
    policy("P", {{"extract_count_limit", 2}});
    EXPECT_TRUE(decide("F1", false).ok);  // a check spends nothing
    EXPECT_TRUE(decide("F1", true).ok);
    EXPECT_TRUE(decide("F1", true).ok);
    EXPECT_EQ(used("P", "F1"), 2);
    // At the limit of 2 a check and a consuming decision give the same refusal, so a client that
    // checks first learns the outcome without trying the download.
    for (const bool consume : {false, true}) {
        const Answer a = decide("F1", consume);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.err, QStringLiteral("extract_count_exhausted"));
        EXPECT_EQ(a.status, 403);
    }
    // Count refusals without a code are not audited; a continued download is not counted again.
    EXPECT_EQ(denials(QStringLiteral("extract_count_exhausted")), 0);
    // The count stands at the limit, so a new download would be refused; the rest of an admitted
    // one must still go through, or a download in several parts would break off on its last
    // permitted use.
    EXPECT_TRUE(decideContinued("F1").ok);
    EXPECT_EQ(used("P", "F1"), 2);
}

TEST_F(FilePolicyDb, CodeNeedsAGrant)
{
    // The hash is never compared in this test, as no code is verified. That it is not empty is
    // enough to make the policy ask for a grant.
    policy("P", {{"extract_code_hash", "hash"}, {"extract_count_limit", 3}});
    Answer a = decide("F1", false);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.err, QStringLiteral("extract_code_required"));
    a = decide("F1", true);
    EXPECT_EQ(a.err, QStringLiteral("extract_code_required"));
    // One record for the check and one for the consuming decision: a missing grant is audited
    // either way, unlike a spent count.
    EXPECT_EQ(denials(QStringLiteral("extract_code_required")), 2);

    // A grant of another user or another task does not count.
    grant("OTHER", "P", 1, {{"user_id", kUser + 1}});
    // Right user and policy but task T2, so it does not serve a download of T1, just as the grant
    // of user 22 does not serve user 21. Both still hold their one use at the end.
    grant("ELSEWHERE", "P", 1, {{"task_id", "T2"}});
    EXPECT_FALSE(decide("F1", false).ok);

    grant("G", "P", 1);
    EXPECT_TRUE(decide("F1", false).ok);  // checked, not spent
    EXPECT_EQ(remaining("G"), 1);
    // Spends two things at once: the only use of G goes from 1 to 0 and the count of F1 from 0 to
    // 1.
    EXPECT_TRUE(decide("F1", true).ok);
    EXPECT_EQ(remaining("G"), 0);
    EXPECT_EQ(used("P", "F1"), 1);
    // The rest of the same download goes on; a new download needs a new grant.
    EXPECT_TRUE(decideContinued("F1").ok);
    // G is used up although the file's count is 1 of 3, so the missing grant is what refuses here.
    // The count below stays at 1, which shows that nothing is counted for a download that was not
    // admitted.
    a = decide("F1", true);
    EXPECT_EQ(a.err, QStringLiteral("extract_code_required"));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(used("P", "F1"), 1);
    EXPECT_EQ(remaining("OTHER"), 1);
    EXPECT_EQ(remaining("ELSEWHERE"), 1);

    // With the file's count spent a check is refused (and audited) even with a grant in hand.
    grant("MANY", "P", -1);
    // The count of F1 was 1; this download and the next bring it to 3, the policy's limit. From
    // here on MANY, unlimited as it is, no longer helps.
    EXPECT_TRUE(decide("F1", true).ok);
    EXPECT_TRUE(decide("F1", true).ok);
    a = decide("F1", false);
    EXPECT_EQ(a.err, QStringLiteral("extract_count_exhausted"));
    EXPECT_EQ(denials(QStringLiteral("extract_count_exhausted")), 1);
    a = decide("F1", true);
    EXPECT_EQ(a.err, QStringLiteral("extract_count_exhausted"));
    EXPECT_EQ(denials(QStringLiteral("extract_count_exhausted")), 1);  // not audited when spending
    EXPECT_EQ(remaining("MANY"), -1);
}

TEST_F(FilePolicyDb, RefusalIsAuditedAlsoWhenTheCallerAsksForNoError)
{
    policy("P", {{"permission_mode", "disabled"}});
    // Called without the error and status arguments. The decision therefore has to keep its own
    // error code for the audit record and must not read it back through the caller's pointer.
    EXPECT_FALSE(KivsFilePolicyService(cfg, db()).canDownload(user, "corp", "T1", "F1", true));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='file.download.denied.policy' "
                                   "AND error_code='permission_denied' AND severity='warning' AND status='failure' AND "
                                   "task_id='T1' AND file_id='F1' AND user_id=?"),
                    {kUser}),
              1);
}

// Extract-code verification: the code is checked against its keyed hash, every refusal leaves no
// grant, and a grant it issues lets the caller's download through.
class ExtractVerify : public FilePolicyDb {
protected:
    // The base SetUp has to run first, as it assigns cfg and opens the database; setting the
    // pepper before it would be overwritten. The pepper in turn must be set before hashOf, which
    // uses it as the key. The task row is needed because verification looks up the policy's task.
    void SetUp() override
    {
        FilePolicyDb::SetUp();
        cfg.auth.sessionPepper = "pepper-of-the-test";
        kivstest::insertRow(db(), QStringLiteral("task"),
                            {{"task_id", "T1"}, {"tenant_id", kTenant}, {"corp_id", "corp"}, {"status", "F"},
                             {"approval_status", "approved"}, {"local_node", "n"}, {"src_node", "n"},
                             {"created_at", now}, {"updated_at", now}});
        policy("P", {{"extract_code_hash", hashOf("4711")}, {"file_id", "F1"}});
    }
    // Builds the stored value directly with HMAC-SHA-256 over the UTF-8 code, keyed by the pepper.
    // That pins the stored form itself: if verification computed its hash in another way, the
    // right code would no longer match these rows.
    QByteArray hashOf(const QString &code) const { return hmacSha256(cfg.auth.sessionPepper, code.toUtf8()); }
    QJsonObject verify(const QJsonObject &request, QString *err, int *status)
    {
        return KivsFilePolicyService(cfg, db()).extractVerifyCode(user, request, err, status);
    }
    qint64 grants() const { return value(QStringLiteral("SELECT COUNT(*) FROM file_extract_grant")); }
    // The two COALESCE calls make a null and an empty error code compare equal, so success records
    // are found however their missing code is stored.
    qint64 audits(const char *type, const QString &code = {}) const
    {
        return value(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type=? AND COALESCE(error_code,'')=COALESCE(?,'')"),
                     {QString::fromLatin1(type), code});
    }
};

TEST_F(ExtractVerify, TheRightCodeIssuesAGrantThatLetsTheDownloadThrough)
{
    // Without a grant the policy refuses, so the downloads that pass later in this test do so
    // because of the verification.
    EXPECT_EQ(decide("F1", false).err, QStringLiteral("extract_code_required"));
    QString err;
    int status = 0;
    // Spaces around the entered code are trimmed before it is hashed; the hash of " 4711 " itself
    // would not match.
    const QJsonObject r = verify({{"policyId", "P"}, {"code", " 4711 "}}, &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
    EXPECT_TRUE(err.isEmpty());
    const QString grantId = r.value("grantId").toString();
    EXPECT_TRUE(grantId.startsWith("FEG")) << grantId.toStdString();
    EXPECT_EQ(r.value("policyId").toString(), "P");
    EXPECT_EQ(r.value("taskId").toString(), "T1");
    EXPECT_EQ(r.value("fileId").toString(), "F1");
    // The grant takes its owner from the signed-in user and its task and file from the policy; the
    // request names neither. Its valid_until equals the policy's, so it does not outlast it, and
    // consumed_at stays null because verifying is not yet a download.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM file_extract_grant WHERE grant_id=? AND user_id=? AND "
                                   "tenant_id=? AND corp_id='corp' AND task_id='T1' AND file_id='F1' AND "
                                   "remaining_count=-1 AND valid_until=? AND consumed_at IS NULL"),
                    {grantId, kUser, kTenant, now + 3600}),
              1);
    EXPECT_EQ(audits("file.extract.code.success"), 1);
    // The grant is not used up by count: two downloads go through on it.
    EXPECT_TRUE(decide("F1", true).ok);
    EXPECT_TRUE(decide("F1", true).ok);
    // A second verification writes a grant of its own.
    const QJsonObject again = verify({{"policyId", "P"}, {"extractCode", "4711"}}, &err, &status);
    EXPECT_EQ(status, 200);
    // The first grant is neither returned again nor replaced, so the table holds two afterwards.
    EXPECT_NE(again.value("grantId").toString(), grantId);
    EXPECT_EQ(grants(), 2);
}

TEST_F(ExtractVerify, RequestMembersAndRefusals)
{
    const qint64 past = now - 60;
    // No code hash at all. Entering some code must not pass for such a policy; it gets the same
    // answer as a wrong code.
    policy("NOCODE", {{"file_id", "F2"}});
    policy("EXPIRED", {{"extract_code_hash", hashOf("4711")}, {"valid_until", past}});
    policy("LATER", {{"extract_code_hash", hashOf("4711")}, {"valid_from", now + 600}});
    policy("PENDING", {{"extract_code_hash", hashOf("4711")}, {"approval_status", "pending"}});
    policy("REVOKED", {{"extract_code_hash", hashOf("4711")}, {"revoked_at", past}});
    // Usable in itself, but no task row T-GONE exists, so the refusal comes from the task lookup
    // and is file_not_found, not policy_not_found.
    policy("ORPHAN", {{"extract_code_hash", hashOf("4711")}, {"task_id", "T-GONE"}});
    policy("42", {{"extract_code_hash", hashOf("4711")}});
    // audited is set for refusals made once the policy was found. An incomplete request or an
    // unknown policy id leaves no failure record.
    struct Case {
        const char *name;
        QJsonObject request;
        int status;
        const char *err;
        bool audited;
    };
    // A numeric policy id is read as its text, so 42 finds the policy "42". For the code, the
    // first non-empty member is taken: an empty code passes on to extractCode, but a code of
    // spaces is not empty, is chosen, and becomes empty only when trimmed, which gives 400.
    const Case cases[] = {
        {"code only as extractCode", {{"policyId", "P"}, {"extractCode", "4711"}}, 200, "", false},
        {"code only as extract_code", {{"id", "P"}, {"extract_code", "4711"}}, 200, "", false},
        {"a non-empty code wins over extractCode", {{"policyId", "P"}, {"code", "4711"}, {"extractCode", "x"}}, 200, "",
         false},
        {"an empty code falls through", {{"policyId", "P"}, {"code", ""}, {"extractCode", "4711"}}, 200, "", false},
        {"numeric policy id", {{"policyId", 42}, {"code", "4711"}}, 200, "", false},
        {"policy id that is an object falls back to id", {{"policyId", QJsonObject{}}, {"id", "P"}, {"code", "4711"}},
         200, "", false},
        {"whitespace-only code", {{"policyId", "P"}, {"code", "   "}}, 400, "extract_code_required", false},
        {"no policy id", {{"code", "4711"}}, 400, "extract_code_required", false},
        {"unknown policy", {{"policyId", "NOPE"}, {"code", "4711"}}, 404, "policy_not_found", false},
        {"wrong code", {{"policyId", "P"}, {"code", "4712"}}, 403, "extract_code_required", true},
        {"policy without a code", {{"policyId", "NOCODE"}, {"code", "4711"}}, 403, "extract_code_required", true},
        {"expired", {{"policyId", "EXPIRED"}, {"code", "4711"}}, 403, "policy_expired", true},
        {"not yet valid", {{"policyId", "LATER"}, {"code", "4711"}}, 403, "policy_expired", true},
        {"pending approval", {{"policyId", "PENDING"}, {"code", "4711"}}, 403, "extract_pending_approval", true},
        {"revoked", {{"policyId", "REVOKED"}, {"code", "4711"}}, 403, "policy_revoked", true},
        {"task gone", {{"policyId", "ORPHAN"}, {"code", "4711"}}, 404, "file_not_found", true},
    };
    for (const Case &c : cases) {
        // Taken anew for each case, since rows of earlier cases remain. The wrong code and the
        // policy without a code share one error, so the second of them already finds a failure
        // record.
        const qint64 grantsBefore = grants();
        const qint64 failuresBefore = audits("file.extract.code.failure", QLatin1String(c.err));
        QString err;
        int status = 0;
        const QJsonObject r = verify(c.request, &err, &status);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
        EXPECT_EQ(grants() - grantsBefore, c.status == 200 ? 1 : 0) << c.name;
        EXPECT_EQ(r.isEmpty(), c.status != 200) << c.name;
        // Successful cases are left out: they have no error code and write a success record, so
        // the failure count says nothing about them.
        if (c.status != 200) {
            EXPECT_EQ(audits("file.extract.code.failure", QLatin1String(c.err)) - failuresBefore, c.audited ? 1 : 0)
                << c.name;
        }
    }
}

TEST_F(ExtractVerify, TaskStateAndLibraryShares)
{
    QString err;
    int status = 0;
    // Each statement undoes the change before it: cancelled_at is cleared when the status becomes
    // C, and the status goes back to F when the approval becomes pending. So one condition at a
    // time stands against the task.
    for (const char *change : {"UPDATE task SET cancelled_at=1", "UPDATE task SET cancelled_at=NULL, status='C'",
                               "UPDATE task SET status='F', approval_status='pending'"}) {
        kivstest::exec(db(), QString::fromLatin1(change));
        // The code is right and the policy usable, so 409 is due to the task's state alone. The
        // grant count after the loop shows that none of the three attempts left a grant behind.
        EXPECT_TRUE(verify({{"policyId", "P"}, {"code", "4711"}}, &err, &status).isEmpty()) << change;
        EXPECT_EQ(status, 409) << change;
        EXPECT_EQ(err, "state_conflict") << change;
    }
    EXPECT_EQ(grants(), 0);

    // A library share of three files: the grant covers all of them, the answer names the policy's file.
    policy("LIB3", {{"task_id", "__library__"}, {"file_id", "L1"}, {"extract_code_hash", hashOf("4711")},
                    {"recipient_scope", R"({"libraryFileIds":["L1","L2","L3"]})"}});
    // Both shares name the task "__library__", for which no task row exists, and T1 is still
    // pending from the loop above. They succeed all the same, so library shares are not held to
    // the task lookup that refused ORPHAN.
    policy("LIB1", {{"task_id", "__library__"}, {"file_id", "L1"}, {"extract_code_hash", hashOf("4711")},
                    {"recipient_scope", R"({"libraryFileIds":["L1"]})"}});
    for (const char *id : {"LIB3", "LIB1"}) {
        const QJsonObject r = verify({{"policyId", id}, {"code", "4711"}}, &err, &status);
        EXPECT_EQ(status, 200) << id << err.toStdString();
        EXPECT_EQ(r.value("fileId").toString(), "L1") << id;
    }
    // The number of ids in libraryFileIds decides the grant's file. Three ids give an empty
    // file_id, which covers more than one file; a single id gives a grant bound to L1. The answer
    // names L1 in both cases, so a caller cannot tell the two apart by it.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM file_extract_grant WHERE policy_id='LIB3' AND file_id=''")), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM file_extract_grant WHERE policy_id='LIB1' AND file_id='L1'")), 1);
}

} // namespace
