/*
 * Finds the preview type by walking a fixed table from the top and stopping at the first group
 * that fits by MIME type or suffix, so the order of the rows settles conflicts: report.pdf sent as
 * text/plain is "text".
 */
#include "base/kivs_file_preview.h"

#include <QStringList>

namespace {

struct PreviewGroup {
    const char *type;
    QStringList mimes;
    // When true, any MIME type starting with "text/" fits as well as those listed.
    bool mimePrefixText;
    // Kept in lower case, as they are compared with a lower-cased name; the dot keeps "mypdf" from
    // passing as a PDF.
    QStringList suffixes;
};

const PreviewGroup *groups()
{
    // Built once on first use, which C++ guards between threads, and only read afterwards. The row
    // with the null type ends the walk and must stay last.
    static const PreviewGroup table[] = {
        {"text", {QStringLiteral("application/json")}, true,
         {QStringLiteral(".txt"), QStringLiteral(".csv"), QStringLiteral(".json"), QStringLiteral(".log"),
          QStringLiteral(".md")}},
        {"image",
         {QStringLiteral("image/png"), QStringLiteral("image/jpeg"), QStringLiteral("image/gif"),
          QStringLiteral("image/svg+xml")},
         false,
         {QStringLiteral(".png"), QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".gif"),
          QStringLiteral(".svg")}},
        {"pdf", {QStringLiteral("application/pdf")}, false, {QStringLiteral(".pdf")}},
        {"office",
         {QStringLiteral("application/msword"),
          QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
          QStringLiteral("application/vnd.ms-excel"),
          QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"),
          QStringLiteral("application/vnd.ms-powerpoint"),
          QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation")},
         false,
         {QStringLiteral(".doc"), QStringLiteral(".docx"), QStringLiteral(".xls"), QStringLiteral(".xlsx"),
          QStringLiteral(".ppt"), QStringLiteral(".pptx"), QStringLiteral(".odt"), QStringLiteral(".ods"),
          QStringLiteral(".odp")}},
        {nullptr, {}, false, {}},
    };
    return table;
}

} // namespace

KivsPreviewSupport kivsPreviewSupport(const QString &fileName, const QString &mimeType)
{
    const QString name = fileName.toLower();
    for (const PreviewGroup *g = groups(); g->type; ++g) {
        // The list needs an exact match: "application/json; charset=utf-8" fails here, while
        // "text/plain; charset=utf-8" passes by its prefix.
        bool match = g->mimes.contains(mimeType)
            || (g->mimePrefixText && mimeType.startsWith(QLatin1String("text/")));
        for (int i = 0; !match && i < g->suffixes.size(); ++i)
            match = name.endsWith(g->suffixes.at(i));
        if (match)
            return KivsPreviewSupport{true, QLatin1String(g->type)};
    }
    return KivsPreviewSupport{};
}
