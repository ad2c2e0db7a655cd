// The permission mode of a resource shared into a project group: what its members may do with
// it. Sharing accepts exactly these four texts (case-sensitive); a reader of a stored mode allows
// downloads for Read and Download only and refuses a text outside the set (409
// "bad_permission_mode"), so that a misspelt restrictive mode never grants a download.
#pragma once
#include <QString>

#include <optional>

enum class KivsGroupPermissionMode {
    Read,        // "read": the default; members read and download
    Download,    // "download": the same as "read", in the vocabulary of the outbound file policies
    PreviewOnly, // "previewOnly": members preview, downloads are refused
    Disabled,    // "disabled": nothing reaches the members
};

inline std::optional<KivsGroupPermissionMode> kivsGroupPermissionModeFrom(const QString &text)
{
    if (text == QLatin1String("read"))
        return KivsGroupPermissionMode::Read;
    if (text == QLatin1String("download"))
        return KivsGroupPermissionMode::Download;
    if (text == QLatin1String("previewOnly"))
        return KivsGroupPermissionMode::PreviewOnly;
    if (text == QLatin1String("disabled"))
        return KivsGroupPermissionMode::Disabled;
    return std::nullopt;
}

inline QString kivsGroupPermissionModeText(KivsGroupPermissionMode mode)
{
    switch (mode) {
    case KivsGroupPermissionMode::Read: return QStringLiteral("read");
    case KivsGroupPermissionMode::Download: return QStringLiteral("download");
    case KivsGroupPermissionMode::PreviewOnly: return QStringLiteral("previewOnly");
    case KivsGroupPermissionMode::Disabled: return QStringLiteral("disabled");
    }
    return QString();
}

inline bool kivsGroupPermissionModeAllowsDownload(KivsGroupPermissionMode mode)
{
    return mode == KivsGroupPermissionMode::Read || mode == KivsGroupPermissionMode::Download;
}
