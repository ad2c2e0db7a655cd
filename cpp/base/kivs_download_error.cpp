#include "base/kivs_download_error.h"

#include "base/kivs_error.h"

#include <QHash>

namespace {

// What a refusal's page says about it: its message, and whether a later attempt may succeed.
struct Refusal {
    QString message;
    bool retryable = true;
};
using MessageTable = QHash<QString, Refusal>;

// Whether a later attempt may succeed where this one was refused.
enum class Later { MaySucceed, NeverSucceeds };

// Adds one message for each of `codes`.
void group(MessageTable &t, std::initializer_list<const char *> codes, const char16_t *msg,
           Later later = Later::MaySucceed)
{
    for (const char *code : codes)
        t.insert(QString::fromLatin1(code), Refusal{QString::fromUtf16(msg), later == Later::MaySucceed});
}

const MessageTable &messages()
{
    static const MessageTable table = [] {
        MessageTable t;
        group(t, {"policy_expired"}, u"下载链接已过期");
        group(t, {"download_cache_expired"}, u"文件下载缓存已过期，请联系发送方重新发送或重新获取",
              Later::NeverSucceeds);
        group(t, {"extract_count_exhausted"}, u"下载次数已用尽");
        group(t, {"extract_code_required", "missing_extract_download_id"}, u"请返回提取页面完成授权后再下载");
        group(t, {"policy_revoked", "extract_pending_approval", "extract_rejected", "policy_not_found"},
              u"分享链接已停止或尚未批准");
        group(t, {"workspace_not_active"}, u"分组尚未通过审批");
        group(t, {"workspace_closed"}, u"分组已关闭");
        group(t, {"permission_denied", "forbidden", "policy_denied", "file_not_in_extract_policy"},
              u"没有权限下载该文件");
        group(t, {"preview_only_download_denied"}, u"当前权限仅允许预览，不能下载原文件");
        // A verdict, not a wait: no later attempt downloads the file.
        group(t, {"virus_scan_blocked"}, u"文件未通过安全扫描，已被拦截，无法下载", Later::NeverSucceeds);
        group(t, {"file_not_ready", "file_content_unavailable", "file_error", "state_conflict"},
              u"文件尚未准备完成，请稍后重试");
        group(t, {"not_found", "file_not_found", "missing_group_resource_context"}, u"文件不存在或共享已失效");
        group(t, {"rate_limited", "policy_rate_limited"}, u"当前下载已达到限速，请稍后继续");
        group(t, {"unauthorized", "missing_bearer", "session_expired"}, u"请登录后重新打开下载");
        return t;
    }();
    return table;
}

// The refusal of a download with `code` (only the text before the first ":" counts).
Refusal downloadRefusal(const QString &code)
{
    return messages().value(kivsBareErrorCode(code), Refusal{QStringLiteral("下载请求暂时无法完成，请返回 KIV 页面重试")});
}

// What a visitor of a share link reads when a public preview cannot be shown.
const MessageTable &previewMessages()
{
    static const MessageTable table = [] {
        MessageTable t;
        group(t, {"policy_expired"}, u"分享链接已过期");
        group(t, {"extract_count_exhausted"}, u"提取次数已用尽");
        group(t, {"policy_revoked", "extract_pending_approval", "extract_rejected", "policy_not_found"},
              u"分享链接已停止或不存在");
        group(t, {"extract_code_required", "missing_extract_download_id"}, u"请返回提取页面输入正确的提取码");
        group(t, {"preview_only_download_denied"}, u"当前策略仅允许预览，不能下载原文件");
        group(t, {"permission_denied", "policy_denied", "file_not_in_extract_policy", "state_conflict"},
              u"当前策略或权限不允许提取该文件");
        group(t, {"file_not_ready", "file_content_unavailable", "file_error"}, u"文件尚未准备完成，请稍后重试");
        group(t, {"conversion_pending", "preview_not_ready"}, u"文件预览正在准备中，请稍后重试");
        group(t, {"preview_too_large"}, u"文件过大，暂不支持在线预览");
        // An expired preview id is answered like any other unusable one: the visitor opens the
        // preview again from the share link.
        group(t,
              {"preview_resource_failed", "invalid_preview_id", "invalid_preview_signature",
               "invalid_preview_payload", "preview_id_expired"},
              u"预览链接已失效，请返回提取页面重新打开");
        return t;
    }();
    return table;
}

// The one page of every refusal a browser opens: its title, the message as its heading and a hint
// what to do, all escaped.
QByteArray errorPage(const QString &title, const QString &message, const QString &hint)
{
    static const QString kTemplate = QStringLiteral(
        "<!doctype html>\n"
        "<html lang=\"zh-CN\">\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>%1</title>\n"
        "<style>\n"
        "body{margin:0;font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",sans-serif;"
        "background:#f6f8fb;color:#1f2937}\n"
        "main{max-width:560px;margin:12vh auto;padding:32px;border:1px solid #d9e2ec;"
        "border-radius:8px;background:#fff}\n"
        "h1{margin:0 0 12px;font-size:22px}\n"
        "p{margin:0;color:#536171;line-height:1.7}\n"
        "</style>\n"
        "</head>\n"
        "<body>\n"
        "<main>\n"
        "<h1>%2</h1>\n"
        "<p>%3</p>\n"
        "</main>\n"
        "</body>\n"
        "</html>\n");
    return kTemplate.arg(kivsHtmlEscaped(title), kivsHtmlEscaped(message), kivsHtmlEscaped(hint)).toUtf8();
}

} // namespace

QString kivsHtmlEscaped(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        switch (c.unicode()) {
        case u'&': out += QLatin1String("&amp;"); break;
        case u'<': out += QLatin1String("&lt;"); break;
        case u'>': out += QLatin1String("&gt;"); break;
        case u'"': out += QLatin1String("&quot;"); break;
        case u'\'': out += QLatin1String("&#39;"); break;
        default: out += c;
        }
    }
    return out;
}

QString kivsDownloadErrorMessage(const QString &code)
{
    return downloadRefusal(code).message;
}

QByteArray kivsDownloadErrorHtml(const QString &code)
{
    const Refusal r = downloadRefusal(code.isEmpty() ? QStringLiteral("forbidden") : code);
    // A refusal no later attempt overcomes does not invite one.
    return errorPage(QStringLiteral("文件下载不可用"), r.message,
                     r.retryable ? QStringLiteral("请返回 KIV 页面检查权限、提取码、分组状态或稍后重试。")
                                 : QStringLiteral("请返回 KIV 页面查看文件状态。"));
}

QString kivsPublicPreviewErrorMessage(const QString &code)
{
    return previewMessages()
        .value(kivsBareErrorCode(code), Refusal{QStringLiteral("提取请求暂时无法完成，请返回提取页面重试")})
        .message;
}

QByteArray kivsPublicPreviewErrorHtml(const QString &code)
{
    return errorPage(QStringLiteral("文件分享不可用"), kivsPublicPreviewErrorMessage(code),
                     QStringLiteral("请返回 KIV 文件分享页面检查链接、提取码或稍后重试。"));
}
