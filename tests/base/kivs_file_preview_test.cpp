// Which files can be previewed, from their name and MIME type.
#include "base/kivs_file_preview.h"

#include <gtest/gtest.h>

namespace {

// Suffixes match in any case, MIME types only exactly: "Text/plain" fails, and a charset parameter
// makes "application/json" miss unless the suffix decides, as for a.json. Where the two disagree
// the suffix does not simply win: report.pdf sent as text/plain is text, yet photo.png sent as
// application/pdf stays an image.
TEST(FilePreviewSupport, TypesByMimeAndSuffix)
{
    struct Case {
        const char *name;
        const char *mime;
        const char *type; // empty: not previewable
    };
    const Case cases[] = {
        {"README.TXT", "", "text"},
        {"photo.JPEG", "", "image"},
        {"slides.PpTx", "", "office"},
        {"data.bin", "text/csv", "text"},
        {"data.bin", "Text/plain", ""},
        {"a.json", "application/json; charset=utf-8", "text"},
        {"a.bin", "application/json; charset=utf-8", ""},
        {"a.bin", "application/json", "text"},
        {"pic.webp", "image/webp", ""},
        {"x.tar.gz", "", ""},
        {"doc.odt", "application/vnd.oasis.opendocument.text", "office"},
        {"report.pdf", "text/plain", "text"},
        {"photo.png", "application/pdf", "image"},
        {"notes.md", "image/png", "text"},
        {"a.bin", "application/pdf", "pdf"},
        {"a.bin", "application/vnd.ms-excel", "office"},
        {"", "", ""},
    };
    for (const Case &c : cases) {
        const KivsPreviewSupport s = kivsPreviewSupport(QString::fromUtf8(c.name), QString::fromUtf8(c.mime));
        // The flag and the type must agree: an empty type in the table means `supported` has to be
        // false.
        EXPECT_EQ(s.supported, *c.type != '\0') << c.name << " " << c.mime;
        EXPECT_EQ(s.type, QLatin1String(c.type)) << c.name << " " << c.mime;
    }
}

} // namespace
