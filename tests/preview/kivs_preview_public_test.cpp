// Public previews on a real database: which states of a share link's policy let a visitor on to
// the file lookup; which opens need the extract code and count an attempt, which create a grant,
// how a presented grant stands in for the code, and what a resource fetch spends (rate-limit
// budget, never the grant or the policy's counters).
#include "base/kivs_security.h"
#include "db/kivs_db.h"
#include "filepolicy/kivs_extract_code.h"
#include "preview/kivs_public_preview.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr qint64 kTenant = 7;

// A fresh database with two tenants: kTenant of "corp" and the next one of "corp-8".
class PublicPreviewDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        ASSERT_TRUE(conn) << err.toStdString();
        kivstest::insertRow(db(), QStringLiteral("tenant_corp"), {{"id", kTenant}, {"corp_id", "corp"}});
        kivstest::insertRow(db(), QStringLiteral("tenant_corp"), {{"id", kTenant + 1}, {"corp_id", "corp-8"}});
        now = QDateTime::currentSecsSinceEpoch();
    }

    QSqlDatabase db() const { return conn->db(); }
    qint64 value(const QString &sql, const QVariantList &binds = {}) const { return kivstest::scalar(db(), sql, binds); }

    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 now = 0;
};

class PublicPreviewPolicy : public PublicPreviewDb {
protected:
    // A library share of FL1 only; `over` replaces columns.
    void share(const QString &policyId, const QVariantMap &over = {})
    {
        QVariantMap row{{"corp_id", "corp"},
                        {"tenant_id", kTenant},
                        {"policy_id", policyId},
                        {"task_id", "__library__"},
                        {"file_id", "FL1"},
                        {"permission_mode", "download"},
                        {"approval_status", "approved"},
                        {"created_at", now},
                        {"updated_at", now}};
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            row[it.key()] = it.value();
        kivstest::insertRow(db(), QStringLiteral("file_outbound_policy"), row);
    }

    struct Answer {
        QString err;
        int status = 200;
    };
    // An open of FL2, which no share covers: a policy that lets the visitor on is answered by the
    // file check's "file_not_in_extract_policy".
    Answer openOther(const QString &policyId) const
    {
        Answer a;
        KivsPublicPreviewService(cfg, db()).open(QJsonObject{{"policyId", policyId}, {"fileId", "FL2"}},
                                                 QStringLiteral("192.0.2.1"), &a.err, &a.status);
        return a;
    }
};

TEST_F(PublicPreviewPolicy, MissingIdsAreRefusedBeforeAnyLookup)
{
    const KivsPublicPreviewService noDb(cfg, QSqlDatabase());
    for (const QJsonObject &body : {QJsonObject{{"fileId", "FL1"}}, QJsonObject{{"policyId", " "}, {"fileId", "FL1"}},
                                    QJsonObject{{"policyId", "P"}}, QJsonObject{{"policyId", "P"}, {"fileId", true}}}) {
        QString err;
        int status = 200;
        EXPECT_TRUE(noDb.open(body, QStringLiteral("192.0.2.1"), &err, &status).isEmpty());
        EXPECT_EQ(err, QStringLiteral("missing_preview_params"));
        EXPECT_EQ(status, 400);
    }
}

// The policy's state, validity window and mode, in the order they are checked; the window
// includes its last second, and a mode is compared exactly.
TEST_F(PublicPreviewPolicy, PolicyStatesDecideWhetherTheVisitorGetsOn)
{
    // The first case runs within the second its window ends in.
    ASSERT_TRUE(kivstest::waitUntil([] { return QDateTime::currentMSecsSinceEpoch() % 1000 < 200; }, 3000, 5));
    now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char *name;
        QVariantMap over;
        const char *code;
        int status;
    };
    const Case cases[] = {
        {"usable until this very second", {{"valid_until", now}}, "file_not_in_extract_policy", 403},
        {"an approval text left empty", {{"approval_status", ""}}, "file_not_in_extract_policy", 403},
        {"previewOnly", {{"permission_mode", "previewOnly"}}, "file_not_in_extract_policy", 403},
        {"ended a second ago", {{"valid_until", now - 1}}, "policy_expired", 403},
        {"valid from the next hour", {{"valid_from", now + 3600}}, "policy_expired", 403},
        {"revoked though approved for downloads", {{"revoked_at", now}}, "policy_revoked", 403},
        {"awaiting approval", {{"approval_status", "pending"}}, "extract_pending_approval", 403},
        {"refused", {{"approval_status", "rejected"}}, "extract_rejected", 403},
        {"disabled", {{"permission_mode", "disabled"}}, "permission_denied", 403},
        {"a mode in another case", {{"permission_mode", "PreviewOnly"}}, "permission_denied", 403},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString policyId = QStringLiteral("EXP%1").arg(++n);
        share(policyId, c.over);
        const Answer a = openOther(policyId);
        EXPECT_EQ(a.err, QLatin1String(c.code)) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name;
    }
    EXPECT_EQ(openOther(QStringLiteral("EXnone")).err, QStringLiteral("policy_not_found"));
    EXPECT_EQ(kivstest::scalar(db(), QStringLiteral("SELECT COUNT(*) FROM file_extract_grant")), 0);
}

// Policy ids are unique per tenant only: an id two tenants use names no one link.
TEST_F(PublicPreviewPolicy, AnIdOfTwoTenantsNamesNoLink)
{
    share(QStringLiteral("EXtwice"));
    share(QStringLiteral("EXtwice"), {{"tenant_id", kTenant + 1}, {"corp_id", "corp-8"}});
    const Answer a = openOther(QStringLiteral("EXtwice"));
    EXPECT_EQ(a.err, QStringLiteral("policy_ambiguous"));
    EXPECT_EQ(a.status, 409);
}

class PublicPreviewGrant : public PublicPreviewDb {
protected:
    void SetUp() override
    {
        PublicPreviewDb::SetUp();
        // Attempts are counted in minutes aligned to the epoch: a test's run of attempts starts
        // early enough in a minute to end in it.
        ASSERT_TRUE(kivstest::waitUntil([] { return QDateTime::currentSecsSinceEpoch() % 60 < 45; }, 20000, 200));
        now = QDateTime::currentSecsSinceEpoch();
    }

    // The policy object of a task share of T1 (with the code's hash when one is given).
    QJsonObject policy(const QString &code = {}, qint64 validUntil = 0) const
    {
        return {{"tenantId", kTenant},
                {"corpId", "corp"},
                {"policyId", "P1"},
                {"taskId", "T1"},
                {"codeHashHex", code.isEmpty() ? QString() : QString::fromLatin1(policyCodeHash(cfg, code).toHex())},
                {"validUntil", validUntil}};
    }
    KivsPreviewService::Source source(const QString &fileId = QStringLiteral("F1")) const
    {
        KivsPreviewService::Source s;
        s.tenantId = kTenant;
        s.corpId = QStringLiteral("corp");
        s.policyId = QStringLiteral("P1");
        s.taskId = QStringLiteral("T1");
        s.fileId = fileId;
        s.clientIp = QStringLiteral("203.0.113.9");
        s.isPublic = true;
        return s;
    }
    static QJsonObject request(const QJsonObject &extra = {})
    {
        QJsonObject r{{"fileId", "F1"}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            r.insert(it.key(), it.value());
        return r;
    }

    struct Answer {
        bool ok = false;
        QString err;
        int status = 200;
        QString grantId;
    };
    // The grant step of one request as the public resolution runs it: the check before the file
    // is looked up, then the grant itself.
    Answer grantStep(const QJsonObject &req, const QJsonObject &pol, bool opening, const QString &fileId = "F1") const
    {
        const KivsPublicPreviewService svc(cfg, db());
        Answer a;
        KivsPreviewService::Source s = source(fileId);
        a.ok = svc.validatePublicGrantBeforeResolve(req, QStringLiteral("203.0.113.9"), pol, &a.err, &a.status, opening)
               && svc.ensurePublicGrant(req, pol, &s, &a.err, &a.status, opening);
        a.grantId = s.grantId;
        return a;
    }
    Answer consume(const QString &grantId, const QString &fileId = "F1") const
    {
        Answer a;
        KivsPreviewService::Source s = source(fileId);
        s.grantId = grantId;
        a.ok = KivsPublicPreviewService(cfg, db()).consumePublicGrant(s, &a.err, &a.status);
        return a;
    }
    qint64 verifyEvents() const
    {
        return value(QStringLiteral("SELECT COALESCE(SUM(request_count), 0) FROM rate_limit_runtime WHERE "
                                    "policy_id='public_extract:verify'"));
    }
    qint64 grants() const { return value(QStringLiteral("SELECT COUNT(*) FROM file_extract_grant")); }
};

// Every open without a grant counts one attempt, with or without a code, and a successful one
// creates a grant of the opened file that lasts as long as the policy.
TEST_F(PublicPreviewGrant, OpenWithoutCodeCreatesAGrantAndCountsOneAttempt)
{
    const Answer a = grantStep(request(), policy(QString(), now + 600), true);
    ASSERT_TRUE(a.ok) << a.err.toStdString();
    EXPECT_TRUE(a.grantId.startsWith("FPG" + QString::number(now).left(8))) << a.grantId.toStdString();
    EXPECT_EQ(verifyEvents(), 1);
    EXPECT_EQ(value("SELECT COUNT(*) FROM file_extract_grant WHERE grant_id=? AND user_id=0 AND tenant_id=? AND "
                    "policy_id='P1' AND task_id='T1' AND file_id='F1' AND remaining_count=-1 AND valid_until=?",
                    {a.grantId, kTenant, now + 600}),
              1);
    const Answer endless = grantStep(request(), policy(), true);
    ASSERT_TRUE(endless.ok);
    EXPECT_NE(endless.grantId, a.grantId);
    EXPECT_EQ(value("SELECT COUNT(*) FROM file_extract_grant WHERE grant_id=? AND valid_until IS NULL",
                    {endless.grantId}),
              1);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(grantStep(request(), policy(), true).ok);
    const Answer sixth = grantStep(request(), policy(), true);
    EXPECT_FALSE(sixth.ok);
    EXPECT_EQ(sixth.err, QStringLiteral("rate_limited"));
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(grants(), 5);
}

// Codes: wrong and missing ones answer like an unknown grant, a number is read as its decimal
// text, "code" wins over "extractCode" unless it is not text or a number; after five attempts
// even the right code is refused for the rest of the window.
TEST_F(PublicPreviewGrant, CodesAreCheckedThroughTheirHashWithinTheAttemptBudget)
{
    const QJsonObject pol = policy(QStringLiteral("4711"));
    struct Case {
        const char *name;
        QJsonObject extra;
        bool ok;
    };
    const Case cases[] = {
        {"no code", {}, false},
        {"wrong code", {{"code", "4712"}}, false},
        {"number", {{"code", 4711}}, true},
        {"code wins", {{"code", "1111"}, {"extractCode", "4711"}}, false},
        {"null code falls back", {{"code", QJsonValue()}, {"extractCode", "4711"}}, true},
    };
    for (const Case &c : cases) {
        const Answer a = grantStep(request(c.extra), pol, true);
        EXPECT_EQ(a.ok, c.ok) << c.name << " " << a.err.toStdString();
        if (!c.ok) {
            EXPECT_EQ(a.err, QStringLiteral("extract_code_required")) << c.name;
            EXPECT_EQ(a.status, 403) << c.name;
        }
    }
    EXPECT_EQ(verifyEvents(), 5);
    EXPECT_EQ(grants(), 2);
    const Answer limited = grantStep(request({{"code", "4711"}}), pol, true);
    EXPECT_EQ(limited.err, QStringLiteral("rate_limited"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(grants(), 2);
}

// A presented grant stands in for the code (nothing counted, nothing created) but only for the
// file it was made for; one that is unknown or expired is refused even with the right code; a
// status or resource request (not an open) needs a grant.
TEST_F(PublicPreviewGrant, PresentedGrantReplacesTheCodeForItsOwnFile)
{
    const QJsonObject pol = policy(QStringLiteral("4711"));
    const Answer opened = grantStep(request({{"code", "4711"}}), pol, true);
    ASSERT_TRUE(opened.ok) << opened.err.toStdString();
    const qint64 attempts = verifyEvents();
    kivstest::insertRow(db(), "file_extract_grant",
                        {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"grant_id", "FPGold"}, {"policy_id", "P1"},
                         {"user_id", 0}, {"task_id", "T1"}, {"file_id", "F1"}, {"remaining_count", -1},
                         {"valid_until", now - 1}, {"created_at", now - 100}});
    kivstest::insertRow(db(), "file_extract_grant",
                        {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"grant_id", "FEGuser"}, {"policy_id", "P1"},
                         {"user_id", 21}, {"task_id", "T1"}, {"file_id", ""}, {"remaining_count", -1},
                         {"created_at", now}});
    struct Case {
        const char *name;
        QJsonObject req;
        bool opening;
        const char *fileId;
        bool ok;
    };
    const Case cases[] = {
        {"open with the grant", request({{"grantId", opened.grantId}}), true, "F1", true},
        {"status with the grant", request({{"grantId", opened.grantId}}), false, "F1", true},
        {"another file of the policy", request({{"grantId", opened.grantId}, {"fileId", "F2"}}), true, "F2", false},
        {"unknown grant with the right code", request({{"grantId", "FPGnone"}, {"code", "4711"}}), true, "F1", false},
        {"expired grant", request({{"grantId", "FPGold"}}), false, "F1", false},
        {"a signed-in user's grant", request({{"grantId", "FEGuser"}}), false, "F1", false},
        {"status without a grant", request({{"code", "4711"}}), false, "F1", false},
    };
    for (const Case &c : cases) {
        const Answer a = grantStep(c.req, pol, c.opening, QLatin1String(c.fileId));
        EXPECT_EQ(a.ok, c.ok) << c.name << " " << a.err.toStdString();
        if (c.ok) {
            EXPECT_EQ(a.grantId, opened.grantId) << c.name;
        } else {
            EXPECT_EQ(a.err, QStringLiteral("extract_code_required")) << c.name;
            EXPECT_EQ(a.status, 403) << c.name;
        }
    }
    EXPECT_EQ(verifyEvents(), attempts) << "presented grants and statuses count no attempt";
    EXPECT_EQ(grants(), 3) << "no grant was created";
}

// A fetch spends one of the grant's sixty per minute and address and nothing else; a grant used up
// by extract downloads, an expired one or none at all lets no bytes through.
TEST_F(PublicPreviewGrant, FetchesSpendRateBudgetNeverTheGrant)
{
    const Answer opened = grantStep(request(), policy(), true);
    ASSERT_TRUE(opened.ok) << opened.err.toStdString();
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(consume(opened.grantId).ok) << i;
    const Answer limited = consume(opened.grantId);
    EXPECT_EQ(limited.err, QStringLiteral("rate_limited"));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(value("SELECT remaining_count FROM file_extract_grant WHERE grant_id=?", {opened.grantId}), -1);

    kivstest::insertRow(db(), "file_extract_grant",
                        {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"grant_id", "FPGspent"}, {"policy_id", "P1"},
                         {"user_id", 0}, {"task_id", "T1"}, {"file_id", ""}, {"remaining_count", 0},
                         {"created_at", now}});
    kivstest::insertRow(db(), "file_extract_grant",
                        {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"grant_id", "FPGold"}, {"policy_id", "P1"},
                         {"user_id", 0}, {"task_id", "T1"}, {"file_id", "F1"}, {"remaining_count", 3},
                         {"valid_until", now - 1}, {"created_at", now - 100}});
    // The used-up grant still passes an open or a status, but not a fetch.
    EXPECT_TRUE(grantStep(request({{"grantId", "FPGspent"}}), policy(), false).ok);
    for (const char *grantId : {"FPGspent", "FPGold", "FPGnone", ""}) {
        const Answer a = consume(QLatin1String(grantId));
        EXPECT_EQ(a.err, QStringLiteral("extract_code_required")) << grantId;
        EXPECT_EQ(a.status, 403) << grantId;
    }
    const Answer otherFile = consume(opened.grantId, "F2");
    EXPECT_EQ(otherFile.err, QStringLiteral("rate_limited")) << "the budget is spent before the grant is looked at";
}

} // namespace
