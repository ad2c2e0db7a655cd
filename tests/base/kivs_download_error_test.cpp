/*
 * Checks the texts and the HTML pages that a refused download or a refused public preview is
 * answered with. A code counts up to its first ":" and by exact case, and one that matches nothing
 * falls to a general retry text. The message tests pin that mapping; the page tests then look for
 * the same texts in the finished UTF-8 bytes. Whole pages are also compared with each other, which
 * shows that nothing of the code's own text gets in. The tests share no state and can run in any
 * order.
 */
#include "base/kivs_download_error.h"

#include <gtest/gtest.h>

namespace {

// Besides the wording, the cases fix three rules: a detail after ":" is ignored
// ("state_conflict:x"), upper case is not folded ("FILE_NOT_FOUND" gets the general text), and an
// empty code gets that general text too.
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
        {"virus_scan_blocked", u"文件未通过安全扫描，已被拦截，无法下载"},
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
    // An entity already in the text is not recognised as one: "&amp;" becomes "&amp;amp;", so the
    // reader sees exactly what was passed in. The "&" that the escaper itself writes for "<" must
    // not be escaped again, or "&lt;" would turn into "&amp;lt;".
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
    // An empty code is treated differently here than in kivsDownloadErrorMessage: that returns the
    // general retry text for "", while the page shows the no-permission heading and equals the
    // page for "forbidden" byte for byte.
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
        // With both headings cut down to "X", equality covers the rest of the page, style and hint
        // included. A leaked detail would remain on one side and break it.
        EXPECT_EQ(QString::fromUtf8(other).replace(QStringLiteral("文件不存在或共享已失效"), "X"),
                  QString::fromUtf8(page).replace(QStringLiteral("没有权限下载该文件"), "X"));
    }
    const QByteArray unknown = kivsDownloadErrorHtml("<script>\"x\"</script>");
    EXPECT_FALSE(unknown.contains("<script>"));
    // The page has quotes of its own, as in lang="zh-CN", so the search is for the quoted x and
    // not for a bare quote.
    EXPECT_FALSE(unknown.contains("\"x\""));
    EXPECT_TRUE(unknown.contains(QStringLiteral("<h1>下载请求暂时无法完成，请返回 KIV 页面重试</h1>").toUtf8()));
}

// The hint below the heading invites a later attempt only where one may succeed: a verdict on the
// file or content that is gone sends the reader back to the file's state instead.
TEST(KivsDownloadError, OnlyARetryableRefusalsPageInvitesALaterAttempt)
{
    const QString later = QStringLiteral("<p>请返回 KIV 页面检查权限、提取码、分组状态或稍后重试。</p>");
    const QString final = QStringLiteral("<p>请返回 KIV 页面查看文件状态。</p>");
    const struct {
        const char *code;
        // Must stay a reference to `later` or `final`: the loop tells the two apart by address,
        // and a copy would make that comparison false and silently skip the second check.
        const QString &hint;
    } cases[] = {
        {"virus_scan_blocked", final},
        {"virus_scan_blocked:engine said so", final},
        {"download_cache_expired", final},
        {"", later},
        {"forbidden", later},
        {"file_not_ready", later},
        {"state_conflict", later},
        {"policy_rate_limited:1500", later},
        {"VIRUS_SCAN_BLOCKED", later},
    };
    // "VIRUS_SCAN_BLOCKED" expects `later` because the upper-case form is not recognised, and an
    // unrecognised code keeps the hint that allows another attempt.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        const QString page = QString::fromUtf8(kivsDownloadErrorHtml(QString::fromUtf8(c.code)));
        // Matching from the end of the heading to the end of main proves that the hint stands
        // there alone, with no second paragraph beside it.
        EXPECT_TRUE(page.contains(QStringLiteral("</h1>\n") + c.hint + QStringLiteral("\n</main>"))) << page.toStdString();
        // The whole page is searched, so a heading that asked the reader to come back later would
        // fail as well.
        if (&c.hint == &final) {
            EXPECT_FALSE(page.contains(QStringLiteral("稍后"))) << page.toStdString();
        }
    }
}

// A refused public preview: each code's message for the share link's visitor (the part before
// the first ":" compared exactly), on the share link's page.
TEST(KivsPublicPreviewError, MessagesByCode)
{
    // The same code can read differently here than on the download page: "state_conflict" means a
    // file not ready there and a refusal by policy here, so the two mappings cannot be merged.
    // Revoked, pending, rejected and unknown policies share one text, which does not tell the
    // visitor which of them applies.
    struct Case {
        const char *code;
        const char16_t *message;
    } cases[] = {
        {"policy_expired", u"分享链接已过期"},
        {"extract_count_exhausted", u"提取次数已用尽"},
        {"policy_revoked", u"分享链接已停止或不存在"},
        {"extract_pending_approval", u"分享链接已停止或不存在"},
        {"extract_rejected", u"分享链接已停止或不存在"},
        {"policy_not_found", u"分享链接已停止或不存在"},
        {"extract_code_required", u"请返回提取页面输入正确的提取码"},
        {"missing_extract_download_id", u"请返回提取页面输入正确的提取码"},
        {"preview_only_download_denied", u"当前策略仅允许预览，不能下载原文件"},
        {"permission_denied", u"当前策略或权限不允许提取该文件"},
        {"policy_denied", u"当前策略或权限不允许提取该文件"},
        {"file_not_in_extract_policy", u"当前策略或权限不允许提取该文件"},
        {"state_conflict", u"当前策略或权限不允许提取该文件"},
        {"file_not_ready", u"文件尚未准备完成，请稍后重试"},
        {"file_content_unavailable", u"文件尚未准备完成，请稍后重试"},
        {"file_error:scan engine said no", u"文件尚未准备完成，请稍后重试"},
        {"conversion_pending", u"文件预览正在准备中，请稍后重试"},
        {"preview_not_ready", u"文件预览正在准备中，请稍后重试"},
        {"preview_too_large", u"文件过大，暂不支持在线预览"},
        {"preview_resource_failed", u"预览链接已失效，请返回提取页面重新打开"},
        {"invalid_preview_id", u"预览链接已失效，请返回提取页面重新打开"},
        {"invalid_preview_signature", u"预览链接已失效，请返回提取页面重新打开"},
        {"invalid_preview_payload", u"预览链接已失效，请返回提取页面重新打开"},
        {"preview_id_expired", u"预览链接已失效，请返回提取页面重新打开"},
        {"rate_limited", u"提取请求暂时无法完成，请返回提取页面重试"},
        {"Policy_Expired", u"提取请求暂时无法完成，请返回提取页面重试"},
        {"", u"提取请求暂时无法完成，请返回提取页面重试"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kivsPublicPreviewErrorMessage(c.code), QString::fromUtf16(c.message)) << c.code;
}

TEST(KivsPublicPreviewError, PageIsTheShareLinksPage)
{
    // This code has no case in the table above, so the page is expected to carry the general text
    // as its heading, and the markup after ":" must vanish with the rest of the detail.
    const QByteArray page = kivsPublicPreviewErrorHtml("preview_storage_full:<b>");
    EXPECT_TRUE(page.startsWith("<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"));
    EXPECT_TRUE(page.contains(QStringLiteral("<title>文件分享不可用</title>").toUtf8()));
    EXPECT_TRUE(page.contains(QStringLiteral("<h1>提取请求暂时无法完成，请返回提取页面重试</h1>\n"
                                             "<p>请返回 KIV 文件分享页面检查链接、提取码或稍后重试。</p>")
                                  .toUtf8()));
    EXPECT_TRUE(page.contains("h1{margin:0 0 12px;font-size:22px}\np{margin:0;color:#536171;line-height:1.7}\n"));
    EXPECT_FALSE(page.contains("<b>"));
    // The download page keeps its own title and hint.
    EXPECT_TRUE(kivsDownloadErrorHtml("forbidden").contains(QStringLiteral("<title>文件下载不可用</title>").toUtf8()));
}

} // namespace
