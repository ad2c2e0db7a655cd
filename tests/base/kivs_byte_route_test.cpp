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

TEST(KivsByteRoute, ChoosesOneRangeOrRefusesIt)
{
    struct Case {
        const char *header;
        qint64 size;
        bool servable;
        bool partial;
        qint64 start, length;
    } cases[] = {
        {"", 10, true, false, 0, 10},
        {"  ", 0, true, false, 0, 0},
        {"bytes=0-0", 10, true, true, 0, 1},
        {"bytes=5-", 10, true, true, 5, 5},
        {"bytes=-3", 10, true, true, 7, 3},
        {"bytes=-30", 10, true, true, 0, 10},
        {"bytes=0-999", 10, true, true, 0, 10},
        {"BYTES=2-3", 10, true, true, 2, 2},
        {" bytes= 2 - 3 ", 10, true, true, 2, 2},
        {"bytes=1-2,4-5", 10, false, false, 0, 0},
        {"bytes=10-", 10, false, false, 0, 0},
        {"bytes=3-2", 10, false, false, 0, 0},
        {"bytes=-0", 10, false, false, 0, 0},
        {"bytes=-", 10, false, false, 0, 0},
        {"bytes=", 10, false, false, 0, 0},
        {"bytes=5", 10, false, false, 0, 0},
        {"bytes=+1-2", 10, false, false, 0, 0},
        {"bytes=a-2", 10, false, false, 0, 0},
        {"items=0-1", 10, false, false, 0, 0},
        {"bytes=0-", 0, false, false, 0, 0},
        {"", -1, false, false, 0, 0},
    };
    for (const Case &c : cases) {
        KivsByteRange r;
        r.start = 99;
        EXPECT_EQ(kivsChooseByteRange(c.header, c.size, &r), c.servable) << c.header << " size " << c.size;
        if (!c.servable)
            continue;
        EXPECT_EQ(r.partial, c.partial) << c.header;
        EXPECT_EQ(r.start, c.start) << c.header;
        EXPECT_EQ(r.length, c.length) << c.header;
    }
}

TEST(KivsByteRoute, AttachmentNameIsPercentEncodedUtf8)
{
    EXPECT_EQ(kivsAttachmentDisposition(QString::fromUtf8("报告 1.pdf")),
              QByteArray("attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf"));
    EXPECT_EQ(kivsAttachmentDisposition(QStringLiteral("a-b_c.d~e\";x")),
              QByteArray("attachment; filename*=UTF-8''a-b_c.d~e%22%3Bx"));
}
