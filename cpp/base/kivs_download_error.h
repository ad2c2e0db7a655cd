// The readable page a browser sees when a download link is refused, and its message.
#pragma once
#include <QByteArray>
#include <QString>

// User message for a refusal code (only the text before the first ":" counts).
QString kivsDownloadErrorMessage(const QString &code);
// The whole HTML page as UTF-8; an empty code is shown as "forbidden". The heading is the code's
// message, escaped for HTML text and attribute values.
QByteArray kivsDownloadErrorHtml(const QString &code);
// `text` with "&", "<", ">", '"' and "'" replaced by their character references.
QString kivsHtmlEscaped(const QString &text);
