// The policy checks of public previews on a real database: which states of a share link's policy
// let a visitor on to the file lookup, and which refuse the open with their code.
#include "db/kivs_db.h"
#include "preview/kivs_preview_service.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr qint64 kTenant = 7;

class PublicPreviewPolicy : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        conn = std::make_unique<KivsDb>(cfg);
        QString err;
        ASSERT_TRUE(conn->init(&err)) << err.toStdString();
        ASSERT_TRUE(conn->open(&err)) << err.toStdString();
        for (const qint64 tenant : {kTenant, kTenant + 1})
            kivstest::insertRow(db(), QStringLiteral("tenant_corp"),
                                {{"id", tenant}, {"corp_id", QStringLiteral("corp-%1").arg(tenant)}});
        now = QDateTime::currentSecsSinceEpoch();
    }

    QSqlDatabase db() const { return conn->db(); }

    // A library share of FL1 only; `over` replaces columns.
    void share(const QString &policyId, const QVariantMap &over = {})
    {
        QVariantMap row{{"corp_id", "corp-7"},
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
        KivsPreviewService(cfg, db()).publicOpen(QJsonObject{{"policyId", policyId}, {"fileId", "FL2"}},
                                                 QStringLiteral("192.0.2.1"), &a.err, &a.status);
        return a;
    }

    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 now = 0;
};

TEST_F(PublicPreviewPolicy, MissingIdsAreRefusedBeforeAnyLookup)
{
    const KivsPreviewService noDb(cfg, QSqlDatabase());
    for (const QJsonObject &body : {QJsonObject{{"fileId", "FL1"}}, QJsonObject{{"policyId", " "}, {"fileId", "FL1"}},
                                    QJsonObject{{"policyId", "P"}}, QJsonObject{{"policyId", "P"}, {"fileId", true}}}) {
        QString err;
        int status = 200;
        EXPECT_TRUE(noDb.publicOpen(body, QStringLiteral("192.0.2.1"), &err, &status).isEmpty());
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

} // namespace
