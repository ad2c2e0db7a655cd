#include "base/kivs_download_error.h"

#include <gtest/gtest.h>

namespace {

TEST(KivsDownloadError, Messages)
{
    struct Case {
        const char *code;
        const char16_t *message;
    } cases[] = {
        {"policy_rate_limited:1500", u"当前下载已达到限速，请稍后继续"},
        {"policy_expired", u"下载链接已过期"},
        {"missing_extract_download_id", u"请返回提取页面完成授权后再下载"},
        {"state_conflict:x", u"文件尚未准备完成，请稍后重试"},
        {"session_expired", u"请登录后重新打开下载"},
        {"FILE_NOT_FOUND", u"下载请求暂时无法完成，请返回 KIV 页面重试"},
        {"", u"下载请求暂时无法完成，请返回 KIV 页面重试"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kivsDownloadErrorMessage(c.code), QString::fromUtf16(c.message)) << c.code;
}

// The heading goes through the HTML escaper: markup and quotes in it come out as text.
TEST(KivsDownloadError, HeadingTextIsEscaped)
{
    const struct {
        const char *text;
        const char *escaped;
    } cases[] = {
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"\"><img src=x onerror='a()'>", "&quot;&gt;&lt;img src=x onerror=&#39;a()&#39;&gt;"},
        {"a & b &amp;", "a &amp; b &amp;amp;"},
        {"没有权限下载该文件", "没有权限下载该文件"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kivsHtmlEscaped(QString::fromUtf8(c.text)), QString::fromUtf8(c.escaped)) << c.text;
}

TEST(KivsDownloadError, PageShowsTheCodesHeadingAndNothingOfTheCode)
{
    const QByteArray page = kivsDownloadErrorHtml("");
    EXPECT_TRUE(page.startsWith("<!doctype html>\n<html lang=\"zh-CN\">"));
    EXPECT_TRUE(page.contains(QStringLiteral("<h1>没有权限下载该文件</h1>").toUtf8()));
    EXPECT_TRUE(page.contains(QStringLiteral("<title>文件下载不可用</title>").toUtf8()));
    EXPECT_EQ(page, kivsDownloadErrorHtml("forbidden"));
    EXPECT_EQ(page, kivsDownloadErrorHtml("permission_denied:detail"));
    // Only the heading differs between codes; neither a code's detail nor an unknown code with
    // markup and quotes reaches the page.
    for (const char *code : {"not_found:<script>alert(1)</script>", "not_found:\"'><b>"}) {
        const QByteArray other = kivsDownloadErrorHtml(QString::fromUtf8(code));
        EXPECT_FALSE(other.contains("<script>")) << code;
        EXPECT_FALSE(other.contains("<b>")) << code;
        EXPECT_EQ(QString::fromUtf8(other).replace(QStringLiteral("文件不存在或共享已失效"), "X"),
                  QString::fromUtf8(page).replace(QStringLiteral("没有权限下载该文件"), "X"));
    }
    const QByteArray unknown = kivsDownloadErrorHtml("<script>\"x\"</script>");
    EXPECT_FALSE(unknown.contains("<script>"));
    EXPECT_FALSE(unknown.contains("\"x\""));
    EXPECT_TRUE(unknown.contains(QStringLiteral("<h1>下载请求暂时无法完成，请返回 KIV 页面重试</h1>").toUtf8()));
}

} // namespace
