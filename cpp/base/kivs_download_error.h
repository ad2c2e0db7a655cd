// The readable page a browser sees when a download link or a public preview is refused, and its
// message.
#pragma once
#include <QByteArray>
#include <QString>

// User message for a refusal code (only the text before the first ":" counts).
QString kivsDownloadErrorMessage(const QString &code);
// The whole HTML page as UTF-8; an empty code is shown as "forbidden". The heading is the code's
// message, escaped for HTML text and attribute values; the hint below it invites a later attempt
// unless no later attempt can succeed (a verdict such as "virus_scan_blocked", or content that is
// gone, "download_cache_expired").
QByteArray kivsDownloadErrorHtml(const QString &code);
// The message a visitor of a share link reads when a public preview is refused (only the text
// before the first ":" counts; an unknown code gets a general message).
QString kivsPublicPreviewErrorMessage(const QString &code);
// The public preview's page as UTF-8, the same page as a refused download's with the share link's
// title, the code's message and hint.
QByteArray kivsPublicPreviewErrorHtml(const QString &code);
// `text` with "&", "<", ">", '"' and "'" replaced by their character references.
QString kivsHtmlEscaped(const QString &text);
