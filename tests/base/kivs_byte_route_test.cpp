// The byte routes' path ids and their HTML refusal page.
#include "base/kivs_byte_route.h"
#include "base/kivs_download_error.h"

#include <gtest/gtest.h>

TEST(KivsByteRoute, PathParamsSplitBeforeDecoding)
{
    EXPECT_EQ(kivsBytePathParams(QStringLiteral("/group-resource/download/G%201/a%2Fb/F1"),
                                 QStringLiteral("/group-resource/download/")),
              (QStringList{QStringLiteral("G 1"), QStringLiteral("a/b"), QStringLiteral("F1")}));
    EXPECT_EQ(kivsBytePathParams(QStringLiteral("/extract/library/%20EX1%20/FL%E6%8A%A5"),
                                 QStringLiteral("/extract/library/")),
              (QStringList{QStringLiteral("EX1"), QStringLiteral("FL\u62a5")}));
    EXPECT_TRUE(kivsBytePathParams(QStringLiteral("/Extract/library/a/b"), QStringLiteral("/extract/library/"))
                    .isEmpty());
}

TEST(KivsByteRoute, RefusalPageShowsTheMessageNeverTheCode)
{
    for (const int status : {200, 403, 404}) {
        const KivsDrogonResponse r = kivsDrogonDownloadErrorResponse(QStringLiteral("policy_expired"), status);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.contentType, QByteArray("text/html; charset=utf-8"));
        EXPECT_TRUE(r.headers.contains({"Cache-Control", "no-store"}));
        EXPECT_TRUE(r.headers.contains({"X-Content-Type-Options", "nosniff"}));
        EXPECT_TRUE(r.body.contains(kivsDownloadErrorMessage(QStringLiteral("policy_expired")).toUtf8()));
        EXPECT_FALSE(r.body.contains("policy_expired"));
    }
    EXPECT_EQ(kivsDrogonDownloadErrorResponse(QString(), 403).body, kivsDownloadErrorHtml(QStringLiteral("forbidden")));
}
