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

TEST(KivsDownloadError, PageShowsEscapedHeading)
{
    const QByteArray page = kivsDownloadErrorHtml("");
    EXPECT_TRUE(page.startsWith("<!doctype html>\n<html lang=\"zh-CN\">"));
    EXPECT_TRUE(page.contains(QStringLiteral("<h1>没有权限下载该文件</h1>").toUtf8()));
    EXPECT_TRUE(page.contains(QStringLiteral("<title>文件下载不可用</title>").toUtf8()));
    EXPECT_EQ(page, kivsDownloadErrorHtml("forbidden"));
    EXPECT_EQ(page, kivsDownloadErrorHtml("permission_denied:detail"));
    // Only the heading differs between codes; the detail after ":" never reaches the page.
    const QByteArray other = kivsDownloadErrorHtml("not_found:<script>");
    EXPECT_FALSE(other.contains("<script>"));
    EXPECT_EQ(QString::fromUtf8(other).replace(QStringLiteral("文件不存在或共享已失效"), "X"),
              QString::fromUtf8(page).replace(QStringLiteral("没有权限下载该文件"), "X"));
}

} // namespace
