// The preview service's pure parts: size limits by preview type, the MIME type a file is served
// with, the source-type dispatch with its aliases, corp scoping, and the manifest of a source
// that cannot be shown.
#include "preview/kivs_preview_service.h"

#include <QSqlDatabase>

#include <gtest/gtest.h>

namespace {

TEST(PreviewLimits, ByPreviewType)
{
    struct Case {
        const char *type;
        qint64 limit;
    };
    for (const Case &c : {Case{"text", 1048576}, Case{"image", 2097152}, Case{"pdf", 52428800}, Case{"office", 0},
                          Case{"", 0}, Case{"PDF", 0}})
        EXPECT_EQ(kivsPreviewLimitFor(QLatin1String(c.type)), c.limit) << c.type;
}

TEST(PreviewMime, StoredTypeThenNameThenTable)
{
    EXPECT_EQ(kivsPreviewMimeForName(QStringLiteral("a.bin"), QStringLiteral("  image/png ")), QStringLiteral("image/png"));
    EXPECT_EQ(kivsPreviewMimeForName(QStringLiteral("a.pdf"), QString()), QStringLiteral("application/pdf"));
    EXPECT_EQ(kivsPreviewMimeForName(QStringLiteral("photo.JPG"), QString()), QStringLiteral("image/jpeg"));
    EXPECT_EQ(kivsPreviewMimeForName(QStringLiteral("blob.zzqq"), QString()), QStringLiteral("application/octet-stream"));
}

class PreviewDispatch : public ::testing::Test {
protected:
    KivsConfig single()
    {
        KivsConfig cfg;
        cfg.tenant.mode = KivsTenantMode::Single;
        cfg.tenant.corpId = QStringLiteral("corp-a");
        return cfg;
    }
};

TEST_F(PreviewDispatch, UnknownSourceTypesAreRefusedBeforeAnyLookup)
{
    const KivsConfig cfg = single();
    const KivsPreviewService svc(cfg, QSqlDatabase());
    AuthUser user;
    user.userId = 1;
    user.tenantId = 1;
    user.corpId = QStringLiteral("corp-a");
    struct Case {
        const char *name;
        QJsonObject body;
    };
    const Case cases[] = {
        {"capitalised", {{"sourceType", "Task"}}},
        {"a number", {{"sourceType", 5}}},
        {"blank string wins over type", {{"sourceType", " "}, {"type", "task"}}},
        {"nothing", {}},
    };
    for (const Case &c : cases) {
        QString err;
        int status = 200;
        EXPECT_TRUE(svc.open(user, c.body, &err, &status).isEmpty()) << c.name;
        EXPECT_EQ(err, QStringLiteral("missing_preview_source")) << c.name;
        EXPECT_EQ(status, 400) << c.name;
    }
    // The alias reaches the task resolver, which first scopes the corp.
    QString err;
    int status = 200;
    svc.open(user, QJsonObject{{"type", "taskFile"}, {"corpId", "corp-b"}}, &err, &status);
    EXPECT_EQ(err, QStringLiteral("forbidden"));
    EXPECT_EQ(status, 403);
}

TEST_F(PreviewDispatch, CorpScopingAndTheUnavailableManifest)
{
    const KivsConfig cfg = single();
    const KivsPreviewService one(cfg, QSqlDatabase());
    AuthUser user;
    user.corpId = QStringLiteral("corp-b");
    EXPECT_TRUE(one.canAccessCorp(user, QStringLiteral("corp-a"))) << "single mode: only the configured corp";
    EXPECT_FALSE(one.canAccessCorp(user, QStringLiteral("corp-b")));
    user.corpId.clear();
    EXPECT_EQ(one.effectiveCorp(user, QJsonObject{}), QStringLiteral("corp-a"));
    EXPECT_EQ(one.effectiveCorp(user, QJsonObject{{"corpId", 12}}), QStringLiteral("12"));

    KivsConfig multi = single();
    multi.tenant.mode = KivsTenantMode::Multi;
    const KivsPreviewService many(multi, QSqlDatabase());
    EXPECT_FALSE(many.canAccessCorp(user, QString())) << "a tenant user without a corp reaches none";
    AuthUser platform;
    platform.actorType = KivsActorType::Platform;
    platform.role = QStringLiteral("admin");
    EXPECT_TRUE(many.canAccessCorp(platform, QStringLiteral("corp-z")));

    KivsPreviewService::Source s;
    s.sourceType = QStringLiteral("task");
    s.fileName = QStringLiteral("a.bin");
    s.fileSize = 3;
    s.sha256 = QString(64, QLatin1Char('a'));
    const QJsonObject m = one.manifestFor(s);
    EXPECT_EQ(m.value("state").toString(), QStringLiteral("unavailable"));
    EXPECT_EQ(m.value("reason").toString(), QStringLiteral("unsupported_preview"));
    EXPECT_FALSE(m.contains("previewId"));
    EXPECT_FALSE(m.contains("expiresInSec"));
    EXPECT_EQ(m.value("name"), m.value("fileName"));
    EXPECT_EQ(m.value("size"), m.value("fileSize"));
    EXPECT_FALSE(m.value("hashBase58").toString().isEmpty());
}

} // namespace
