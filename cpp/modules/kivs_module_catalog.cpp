// The module catalogue and the text functions every module answer and record passes through.
#include "modules/kivs_module_capability.h"

#include "base/kivs_http.h"
#include "db/kivs_db.h"

#include <QHash>
#include <QJsonArray>
#include <QRegularExpression>

namespace kivsmodules {

namespace {

// Turns reason codes and module answers into text and JSON that may be shown or stored. Codes go
// through a fixed table, JSON is filtered member by member, and free text is tested for sensitive
// words and for Chinese characters. The filters share one word test, isSensitiveText, so a change
// to its list alters display text, reason messages and sanitized JSON together. The tables and
// patterns are built on first use and only read afterwards.
const QString kRedacted = QStringLiteral("已隐藏敏感信息");
const QString kGeneralFallback = QStringLiteral("模块状态已记录，请联系管理员查看详情");

// Keys must equal the reason code character for character, suffix included, as in
// "antivirus_not_configured:antivirus". A code with no entry ends up as kGeneralFallback in
// safeReasonText.
const QHash<QString, QString> &reasonTexts()
{
    static const QHash<QString, QString> table{
        {QStringLiteral("module_config_missing"), QStringLiteral("模块运行配置不完整")},
        {QStringLiteral("external_integration_not_connected"), QStringLiteral("外部量子安全服务尚未接入")},
        {QStringLiteral("module_ready"), QStringLiteral("模块已启用")},
        {QStringLiteral("module_degraded"), QStringLiteral("模块已启用，但健康状态异常")},
        {QStringLiteral("module_unavailable"), QStringLiteral("模块已启用，但服务暂不可用")},
        {QStringLiteral("module_unknown"), QStringLiteral("未知模块")},
        {QStringLiteral("antivirus_bypass_mode"), QStringLiteral("病毒查杀处于旁路模式，业务可继续但不会进行真实查杀")},
        {QStringLiteral("clamav_socket_unavailable"), QStringLiteral("ClamAV 本地服务不可用")},
        {QStringLiteral("antivirus_not_configured:antivirus"), QStringLiteral("配置文件中没有病毒查杀的配置")},
        {QStringLiteral("clamav_tcp_unavailable"), QStringLiteral("ClamAV 回环服务不可用")},
        {QStringLiteral("clamav_self_test_failed"), QStringLiteral("病毒查杀实际自检未通过")},
        {QStringLiteral("rado_library_unavailable"), QStringLiteral("量子加密运行库不可用")},
        {QStringLiteral("rado_master_key_unavailable"), QStringLiteral("量子加密主密钥不可用")},
        {QStringLiteral("zvl_library_unavailable"), QStringLiteral("ZVL 客户端运行库不可用，当前只能使用本地量子安全能力")},
        {QStringLiteral("zvl_config_incomplete"), QStringLiteral("ZVL 客户端配置不完整，当前只能使用本地量子安全能力")},
        {QStringLiteral("zvl_client_failed"), QStringLiteral("外部量子安全服务调用失败，当前使用本地量子安全能力")},
        {QStringLiteral("zvl_required_unavailable"), QStringLiteral("外部量子安全服务不可用，已禁止降级")},
        {QStringLiteral("crypto_bulk_provider_unavailable"), QStringLiteral("文件加密运行组件不可用")},
        {QStringLiteral("archive_root_unavailable"), QStringLiteral("Archive 根目录不可用")},
        {QStringLiteral("archive_root_not_writable"), QStringLiteral("Archive 根目录不可写")},
        {QStringLiteral("archive_probe_failed"), QStringLiteral("归档目录实际写入、读取或清理自检失败")},
        {QStringLiteral("ledger_probe_failed"), QStringLiteral("本地可验证存证自检失败")},
        {QStringLiteral("preview_converter_unavailable"), QStringLiteral("Office 预览转换组件不可用")},
        {QStringLiteral("local_provider_ready"), QStringLiteral("本地能力可用")},
        {QStringLiteral("provider_ready"), QStringLiteral("模块服务可用")},
    };
    return table;
}

} // namespace

// The order here is the order in which healthCheck runs and reports the modules. The first field
// of each entry is also compared in providerHealthProbe, so a new entry needs a branch there or
// its probe answers module_unknown.
const QList<ModuleDef> &moduleCatalog()
{
    static const QList<ModuleDef> catalog{
        {QStringLiteral("antivirus"), QStringLiteral("病毒查杀"), QStringLiteral("clamav"), QStringLiteral("security"),
         QStringLiteral("virus"), QStringLiteral("fail_closed"), true},
        {QStringLiteral("quantum_crypto"), QStringLiteral("量子加密"), QStringLiteral("rado-zvl"),
         QStringLiteral("security"), QStringLiteral("crypto"), QStringLiteral("no_plaintext"), true},
        {QStringLiteral("blockchain_log"), QStringLiteral("区块链日志"), QStringLiteral("local-verifiable-ledger"),
         QStringLiteral("audit"), QStringLiteral("ledger"), QStringLiteral("non_blocking_async"), true},
        {QStringLiteral("archive"), QStringLiteral("归档能力"), QStringLiteral("archive-store"),
         QStringLiteral("compliance"), QStringLiteral("archive"), QStringLiteral("async_retry"), true},
        {QStringLiteral("watermark_preview"), QStringLiteral("水印预览"), QStringLiteral("preview-watermark"),
         QStringLiteral("preview"), QString(), QStringLiteral("preview_policy"), true},
    };
    return catalog;
}

// The match is exact and case-sensitive. The pointer refers into the static catalogue, so it stays
// valid and must not be deleted; healthCheck relies on the null result to reject an unknown key.
const ModuleDef *moduleByKey(const QString &key)
{
    for (const ModuleDef &def : moduleCatalog()) {
        if (def.key == key)
            return &def;
    }
    return nullptr;
}

QJsonObject parseJsonObject(const QString &text)
{
    return kivsParseJsonObject(text);
}

QString compactJson(const QJsonObject &object)
{
    return kivsCompactJsonText(object);
}

bool isSensitiveText(const QString &text)
{
    // There are no word boundaries, so a word counts anywhere in the text: "tokenCount" and
    // "MyPassword" both match. Both apiKey and api_key are listed because ignoring case does not
    // bridge the underscore.
    static const QRegularExpression words(
        QStringLiteral("secret|token|password|credential|authCode|orgKey|masterKey|privateKey|accessKey|apiKey|api_key"),
        QRegularExpression::CaseInsensitiveOption);
    return words.match(text).hasMatch();
}

// The fallback is returned unchecked, so callers must pass harmless text. With an empty fallback,
// " token=1 " gives kRedacted, while blank text gives an empty string.
QString safeDisplayText(const QString &text, const QString &fallback)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return fallback;
    if (isSensitiveText(trimmed))
        return fallback.isEmpty() ? kRedacted : fallback;
    return trimmed;
}

// Recurses with sanitizeModuleJson to any depth. Numbers, booleans and null pass unchanged.
QJsonValue sanitizeModuleJsonValue(const QJsonValue &value)
{
    if (value.isObject())
        return sanitizeModuleJson(value.toObject());
    if (value.isArray()) {
        // A sensitive string in an array is replaced, not removed, so the length and the positions
        // of the other items stay the same.
        QJsonArray out;
        for (const QJsonValue &item : value.toArray())
            out.append(sanitizeModuleJsonValue(item));
        return out;
    }
    // The whole string is replaced, not just the matching word.
    if (value.isString() && isSensitiveText(value.toString()))
        return kRedacted;
    return value;
}

QJsonObject sanitizeModuleJson(const QJsonObject &object)
{
    QJsonObject out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A sensitive name drops the member whatever its value is: {"apiKey":1,"mode":"tcp"}
        // becomes {"mode":"tcp"}.
        if (isSensitiveText(it.key()))
            continue;
        out.insert(it.key(), sanitizeModuleJsonValue(it.value()));
    }
    return out;
}

QString reasonText(const QString &code)
{
    // An unknown code comes back as itself, which is how safeReasonText recognises a missing
    // entry.
    return reasonTexts().value(code, code);
}

bool isSafeChineseText(const QString &text)
{
    // One character from U+4E00 to U+9FFF is enough, so mixed text such as "ClamAV 不可用" passes.
    static const QRegularExpression cjk(QStringLiteral("[\\x{4E00}-\\x{9FFF}]"));
    return !isSensitiveText(text) && cjk.match(text).hasMatch();
}

// The message wins over the table, and the table over the general text. With code "module_ready"
// and message "ok", the message has no Chinese character, so the table's "模块已启用" is returned.
QString safeReasonText(const QString &code, const QString &message)
{
    const QString trimmed = message.trimmed();
    if (isSafeChineseText(trimmed))
        return trimmed;
    const QString text = reasonText(code);
    if (!text.isEmpty() && text != code)
        return text;
    return kGeneralFallback;
}

} // namespace kivsmodules
