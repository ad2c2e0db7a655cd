// The one decision on a share link's download, for both targets a link can have (a task file and
// a library file), on a real database: what the link's row decides and in which order, what the
// count spends, and that a refused spend leaves nothing behind.
#include "base/kivs_ids.h"
#include "db/kivs_db.h"
#include "filepolicy/kivs_share_decision.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr qint64 kTenant = 7;
constexpr qint64 kUser = 21;
const KivsShareTarget kTargets[] = {KivsShareTarget::TaskFile, KivsShareTarget::LibraryFile};

QString scope(const QJsonArray &files)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{"libraryFileIds", files}}).toJson(QJsonDocument::Compact));
}

const char *name(KivsShareTarget target)
{
    return target == KivsShareTarget::TaskFile ? "task file" : "library file";
}

class ShareDecision : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        conn = std::make_unique<KivsDb>(cfg);
        QString err;
        ASSERT_TRUE(conn->init(&err)) << err.toStdString();
        ASSERT_TRUE(conn->open(&err)) << err.toStdString();
        kivstest::insertRow(db(), QStringLiteral("tenant_corp"), {{"id", kTenant}, {"corp_id", "corp"}});
        now = QDateTime::currentSecsSinceEpoch();
    }

    QSqlDatabase db() const { return conn->db(); }
    qint64 value(const QString &sql, const QVariantList &binds = {}) const
    {
        return kivstest::scalar(db(), sql, binds);
    }

    // A usable download link of `target` over file F1 (a library link's scope lists F1); `over`
    // changes its columns.
    void link(const QString &id, KivsShareTarget target, const QVariantMap &over = {})
    {
        const bool library = target == KivsShareTarget::LibraryFile;
        QVariantMap row{{"corp_id", "corp"},
                        {"tenant_id", kTenant},
                        {"policy_id", id},
                        {"task_id", library ? kKivsLibraryTaskId : QStringLiteral("T1")},
                        {"file_id", "F1"},
                        {"permission_mode", "download"},
                        {"extract_count_limit", 0},
                        {"valid_until", now + 3600},
                        {"approval_status", "approved"},
                        {"created_at", now},
                        {"updated_at", now}};
        if (library)
            row.insert("recipient_scope", scope(QJsonArray{"F1"}));
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            row[it.key()] = it.value();
        kivstest::insertRow(db(), QStringLiteral("file_outbound_policy"), row);
    }
    void grant(const QString &id, const QString &policyId, KivsShareTarget target, qint64 userId)
    {
        kivstest::insertRow(db(), QStringLiteral("file_extract_grant"),
                            {{"corp_id", "corp"},
                             {"tenant_id", kTenant},
                             {"grant_id", id},
                             {"policy_id", policyId},
                             {"user_id", userId},
                             {"task_id", target == KivsShareTarget::LibraryFile ? kKivsLibraryTaskId
                                                                                : QStringLiteral("T1")},
                             {"file_id", ""},
                             {"remaining_count", -1},
                             {"created_at", now}});
    }

    struct Outcome {
        bool ok = false;
        QString err;
        int status = 0;
    };
    // The link read and decided for `use` (tenant and user filled in when left empty).
    Outcome decide(const QString &policyId, KivsShareTarget target, KivsShareUse use) const
    {
        if (use.tenantId == 0)
            use.tenantId = kTenant;
        Outcome o;
        o.status = 200;
        KivsSharePolicy policy;
        o.ok = KivsShareDecision::read(db(), kTenant, policyId, target, &policy, &o.err, &o.status)
               && KivsShareDecision::decide(db(), policy, use, now, &o.err, &o.status);
        return o;
    }
    Outcome spend(const QString &policyId, KivsShareTarget target, KivsShareUse use) const
    {
        use.tenantId = kTenant;
        Outcome o;
        o.status = 200;
        KivsSharePolicy policy;
        o.ok = KivsShareDecision::read(db(), kTenant, policyId, target, &policy, &o.err, &o.status)
               && KivsShareDecision::spend(db(), policy, use, now, &o.err, &o.status);
        return o;
    }

    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 now = 0;
};

// What the link's row decides, the same for both targets, and the first refusal wins: approval
// state, validity window, mode, coverage, grant, count.
TEST_F(ShareDecision, TheLinksRowDecidesInOrderForBothTargets)
{
    KivsShareUse download;
    download.fileId = QStringLiteral("F1");
    download.userId = kUser;
    KivsShareUse preview = download;
    preview.preview = true;
    KivsShareUse otherFile = download;
    otherFile.fileId = QStringLiteral("F2");
    KivsShareUse withGrant = download;
    withGrant.grantId = QStringLiteral("G-own");
    KivsShareUse foreignGrant = download;
    foreignGrant.grantId = QStringLiteral("G-other");

    const struct {
        const char *what;
        QVariantMap link;
        KivsShareUse use;
        const char *err;  // empty: allowed
        int status;
    } cases[] = {
        {"a usable download link", {}, download, "", 200},
        {"revoked", {{"revoked_at", now - 1}}, download, "policy_revoked", 403},
        {"revoked wins over expired", {{"revoked_at", now - 1}, {"valid_until", now - 10}}, download, "policy_revoked",
         403},
        {"pending approval", {{"approval_status", "pending"}}, download, "extract_pending_approval", 403},
        {"rejected", {{"approval_status", "rejected"}}, download, "extract_rejected", 403},
        {"an unknown approval state", {{"approval_status", "odd"}}, download, "policy_revoked", 403},
        {"no approval state (older rows)", {{"approval_status", QVariant()}}, download, "", 200},
        {"expired", {{"valid_until", now - 10}}, download, "policy_expired", 403},
        {"not valid yet", {{"valid_from", now + 600}}, download, "policy_expired", 403},
        {"no end", {{"valid_until", QVariant()}}, download, "", 200},
        {"preview only, a download", {{"permission_mode", "previewOnly"}}, download, "preview_only_download_denied",
         403},
        {"preview only, a preview", {{"permission_mode", "previewOnly"}}, preview, "", 200},
        {"disabled", {{"permission_mode", "disabled"}}, preview, "permission_denied", 403},
        {"expired wins over the mode", {{"permission_mode", "disabled"}, {"valid_until", now - 10}}, download,
         "policy_expired", 403},
        {"a file the link does not cover", {}, otherFile, "file_not_in_extract_policy", 403},
        {"a code without a grant", {{"extract_code_hash", QByteArray("hash")}}, download, "missing_extract_download_id",
         400},
        {"a code with the caller's grant", {{"extract_code_hash", QByteArray("hash")}}, withGrant, "", 200},
        {"a code with another user's grant", {{"extract_code_hash", QByteArray("hash")}}, foreignGrant,
         "extract_code_required", 403},
        {"the file's count used up", {{"extract_count_limit", 1}}, download, "extract_count_exhausted", 403},
    };
    for (const KivsShareTarget target : kTargets) {
        int n = 0;
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(name(target)) + ": " + c.what);
            const QString id = QStringLiteral("P%1-%2").arg(int(target)).arg(++n);
            link(id, target, c.link);
            grant(QStringLiteral("G-own"), id, target, kUser);
            grant(QStringLiteral("G-other"), id, target, kUser + 1);
            // A count row at the limit only matters where the link has one.
            kivstest::insertRow(db(), QStringLiteral("file_extract_download_usage"),
                                {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"policy_id", id}, {"file_id", "F1"},
                                 {"used_count", 1}, {"created_at", now}, {"updated_at", now}});
            const Outcome o = decide(id, target, c.use);
            EXPECT_EQ(o.ok, QByteArray(c.err).isEmpty()) << o.err.toStdString();
            EXPECT_EQ(o.err, QLatin1String(c.err));
            EXPECT_EQ(o.status, c.status);
        }
    }
}

// What a link covers is the target's own: a task link one file of its task or all of them; a
// library link the files its scope lists (its own file column names only the first).
TEST_F(ShareDecision, CoverageIsTheTargetsOwn)
{
    link(QStringLiteral("TASK-ALL"), KivsShareTarget::TaskFile, {{"file_id", QVariant()}});
    link(QStringLiteral("LIB-TWO"), KivsShareTarget::LibraryFile,
         {{"recipient_scope", scope(QJsonArray{"F1", " F2 ", ""})}});
    link(QStringLiteral("LIB-NOSCOPE"), KivsShareTarget::LibraryFile, {{"recipient_scope", "{}"}});
    const struct {
        const char *policyId;
        KivsShareTarget target;
        const char *fileId;
        bool covered;
    } cases[] = {
        {"TASK-ALL", KivsShareTarget::TaskFile, "F1", true},
        {"TASK-ALL", KivsShareTarget::TaskFile, "F9", true},
        {"LIB-TWO", KivsShareTarget::LibraryFile, "F1", true},
        {"LIB-TWO", KivsShareTarget::LibraryFile, "F2", true},
        {"LIB-TWO", KivsShareTarget::LibraryFile, "F3", false},
        // The file column is not what a library link covers: without a scope it covers nothing.
        {"LIB-NOSCOPE", KivsShareTarget::LibraryFile, "F1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.policyId) + " " + c.fileId);
        KivsShareUse use;
        use.fileId = QLatin1String(c.fileId);
        const Outcome o = decide(QLatin1String(c.policyId), c.target, use);
        EXPECT_EQ(o.ok, c.covered);
        EXPECT_EQ(o.err, c.covered ? QString() : QStringLiteral("file_not_in_extract_policy"));
    }
}

// A link is found only as its own target and in its own tenant; a public link holder's tenant is
// that of the link, which must be one tenant's and not disabled.
TEST_F(ShareDecision, ALinkIsFoundAsItsOwnTargetInItsOwnTenant)
{
    link(QStringLiteral("P-TASK"), KivsShareTarget::TaskFile);
    link(QStringLiteral("P-LIB"), KivsShareTarget::LibraryFile);
    kivstest::insertRow(db(), QStringLiteral("tenant_corp"), {{"id", 8}, {"corp_id", "corp-8"}});
    kivstest::insertRow(db(), QStringLiteral("tenant_corp"), {{"id", 9}, {"corp_id", "corp-9"}, {"status", 1}});
    for (const qint64 tenant : {8, 9})
        kivstest::insertRow(db(), QStringLiteral("file_outbound_policy"),
                            {{"corp_id", QStringLiteral("corp-%1").arg(tenant)}, {"tenant_id", tenant},
                             {"policy_id", tenant == 8 ? "P-TWICE" : "P-GONE"}, {"task_id", "T1"},
                             {"permission_mode", "download"}, {"created_at", now}, {"updated_at", now}});
    link(QStringLiteral("P-TWICE"), KivsShareTarget::TaskFile);

    const struct {
        const char *policyId;
        std::optional<KivsShareTarget> target;
        const char *err;
        int status;
        qint64 tenant;
    } visitors[] = {
        {"P-TASK", KivsShareTarget::TaskFile, "", 200, kTenant},
        {"P-TASK", KivsShareTarget::LibraryFile, "policy_not_found", 404, 0},
        {"P-LIB", KivsShareTarget::LibraryFile, "", 200, kTenant},
        {"P-LIB", KivsShareTarget::TaskFile, "policy_not_found", 404, 0},
        {"P-LIB", std::nullopt, "", 200, kTenant},
        {"P-TWICE", KivsShareTarget::TaskFile, "policy_ambiguous", 409, 0},
        {"P-GONE", std::nullopt, "policy_not_found", 404, 0},
        {"", KivsShareTarget::TaskFile, "missing_policy_id", 400, 0},
    };
    for (const auto &v : visitors) {
        SCOPED_TRACE(v.policyId);
        AuthUser visitor;
        QString err;
        int status = 0;
        const bool ok = KivsShareDecision::publicVisitor(db(), QLatin1String(v.policyId), v.target, &visitor, &err,
                                                         &status);
        EXPECT_EQ(ok, QByteArray(v.err).isEmpty());
        EXPECT_EQ(err, QLatin1String(v.err));
        EXPECT_EQ(status, v.status);
        if (ok) {
            EXPECT_EQ(visitor.tenantId, v.tenant);
            EXPECT_EQ(visitor.actorType, KivsActorType::Public);
        }
    }
    // Read in the tenant: another tenant's link, or the link as the other target, is not there.
    for (const KivsShareTarget target : kTargets) {
        KivsSharePolicy policy;
        QString err;
        int status = 0;
        EXPECT_FALSE(KivsShareDecision::read(db(), 8, target == KivsShareTarget::TaskFile ? "P-TASK" : "P-LIB", target,
                                             &policy, &err, &status));
        EXPECT_EQ(status, 404);
        EXPECT_TRUE(KivsShareDecision::read(db(), kTenant, target == KivsShareTarget::TaskFile ? "P-TASK" : "P-LIB",
                                            target, &policy, &err, &status));
        EXPECT_EQ(policy.target, target);
        EXPECT_TRUE(KivsShareDecision::read(db(), kTenant, target == KivsShareTarget::TaskFile ? "P-LIB" : "P-TASK",
                                            target, &policy, &err, &status)
                    == false);
    }
}

// The spend: a public caller's byte event, then a grant use under a code or else the file's count;
// all of it or, when any step is refused (the link revoked since it was decided included), none of
// it.
TEST_F(ShareDecision, ASpendIsAllOrNothingForBothTargets)
{
    const auto events = [this](const QString &policyId) {
        return value(QStringLiteral("SELECT COALESCE(SUM(request_count), 0) FROM rate_limit_runtime WHERE "
                                    "policy_id='public_extract:bytes' AND subject_key LIKE ?"),
                     {"extract:" + policyId + "|%"});
    };
    const auto used = [this](const QString &policyId) {
        return value(QStringLiteral("SELECT COALESCE(SUM(used_count), 0) FROM file_extract_download_usage WHERE "
                                    "policy_id=?"),
                     {policyId});
    };
    const auto rows = [this](const QString &policyId) {
        return value(QStringLiteral("SELECT COUNT(*) FROM file_extract_download_usage WHERE policy_id=?"), {policyId});
    };
    for (const KivsShareTarget target : kTargets) {
        SCOPED_TRACE(name(target));
        const QString counted = QStringLiteral("COUNTED-%1").arg(int(target));
        link(counted, target, {{"extract_count_limit", 1}});
        KivsShareUse visitor;
        visitor.fileId = QStringLiteral("F1");
        visitor.publicCaller = true;
        visitor.clientIp = QStringLiteral("203.0.113.7");
        Outcome o = spend(counted, target, visitor);
        ASSERT_TRUE(o.ok) << o.err.toStdString();
        EXPECT_EQ(used(counted), 1);
        EXPECT_EQ(events(counted), 1);
        // The file's one download is gone: refused, and its byte event is not kept either.
        o = spend(counted, target, visitor);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.err, QStringLiteral("extract_count_exhausted"));
        EXPECT_EQ(used(counted), 1);
        EXPECT_EQ(events(counted), 1);

        // Under a code: one use of the caller's grant; without a usable one nothing at all.
        const QString coded = QStringLiteral("CODED-%1").arg(int(target));
        link(coded, target, {{"extract_code_hash", QByteArray("hash")}, {"extract_count_limit", 3}});
        KivsShareUse holder = visitor;
        holder.grantId = QStringLiteral("G-none");
        o = spend(coded, target, holder);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.err, QStringLiteral("extract_code_required"));
        EXPECT_EQ(events(coded), 0);
        EXPECT_EQ(rows(coded), 0);
        grant(QStringLiteral("G-%1").arg(int(target)), coded, target, 0);
        holder.grantId = QStringLiteral("G-%1").arg(int(target));
        o = spend(coded, target, holder);
        ASSERT_TRUE(o.ok) << o.err.toStdString();
        EXPECT_EQ(events(coded), 1);
        EXPECT_EQ(used(coded), 1);

        // A link revoked since the download was decided: refused, nothing spent.
        const QString revoked = QStringLiteral("REVOKED-%1").arg(int(target));
        link(revoked, target, {{"extract_count_limit", 3}});
        KivsSharePolicy decided;
        QString readErr;
        int readStatus = 0;
        ASSERT_TRUE(KivsShareDecision::read(db(), kTenant, revoked, target, &decided, &readErr, &readStatus));
        kivstest::exec(db(), QStringLiteral("UPDATE file_outbound_policy SET revoked_at=? WHERE policy_id=?"),
                       {now, revoked});
        KivsShareUse late = visitor;
        late.tenantId = kTenant;
        o = Outcome();
        o.ok = KivsShareDecision::spend(db(), decided, late, now, &o.err, &o.status);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.err, QStringLiteral("policy_revoked"));
        EXPECT_EQ(o.status, 403);
        EXPECT_EQ(events(revoked), 0);
        EXPECT_EQ(rows(revoked), 0);

        // A signed-in recipient spends no byte event; a link without code, limit or budget nothing.
        const QString open = QStringLiteral("OPEN-%1").arg(int(target));
        link(open, target);
        KivsShareUse recipient;
        recipient.fileId = QStringLiteral("F1");
        recipient.userId = kUser;
        o = spend(open, target, recipient);
        EXPECT_TRUE(o.ok) << o.err.toStdString();
        EXPECT_EQ(events(open), 0);
        EXPECT_EQ(rows(open), 0);
    }
}

} // namespace
