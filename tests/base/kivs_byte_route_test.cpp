// The byte routes' path ids and their HTML refusal page.
#include "base/kivs_byte_route.h"
#include "base/kivs_download_error.h"

#include <gtest/gtest.h>

// The ids a row's pattern names: the raw path is split before each segment is decoded, so an
// encoded "/" stays inside its id; blanks around an id go; a path of another shape (a fixed
// segment in another letter case included) names none.
TEST(KivsByteRoute, PathVariablesSplitBeforeDecoding)
{
    // Each row is one call: the route's pattern, the raw path and the ids expected from it. An
    // empty object stands for a path that does not fit. In the first row "a%2Fb" is one segment
    // when the path is split and turns into "a/b" afterwards; decoded first, it would give four
    // segments for three ids. "%20EX1%20" decodes to " EX1 " and is then trimmed.
    const struct {
        const char *pattern;
        const char *path;
        QJsonObject variables;
    } cases[] = {
        {"/group-resource/download/{groupId}/{resourceId}/{fileId}", "/group-resource/download/G%201/a%2Fb/F1",
         {{"groupId", "G 1"}, {"resourceId", "a/b"}, {"fileId", "F1"}}},
        {"/extract/library/{policyId}/{fileId}", "/extract/library/%20EX1%20/FL%E6%8A%A5",
         {{"policyId", "EX1"}, {"fileId", QStringLiteral("FL\u62a5")}}},
        {"/extract/library/{policyId}/{fileId}", "/extract/library/EX1", {}},
        {"/extract/library/{policyId}/{fileId}", "/extract/library/EX1/F1/more", {}},
        {"/extract/library/{policyId}/{fileId}", "/Extract/library/a/b", {}},
        {"/api/v2/audit-reporting/export-jobs/download", "/api/v2/audit-reporting/export-jobs/download", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kivsPathVariables(QLatin1String(c.pattern), QLatin1String(c.path)), c.variables) << c.path;
}

TEST(KivsByteRoute, RefusalPageShowsTheMessageNeverTheCode)
{
    // The status is passed through as given, 200 included, and the body is built from the code
    // alone. The headers must hold for each status, so that a refusal is not kept by a cache or
    // read as another type.
    for (const int status : {200, 403, 404}) {
        const KivsDrogonResponse r = kivsDrogonDownloadErrorResponse(QStringLiteral("policy_expired"), status);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.contentType, QByteArray("text/html; charset=utf-8"));
        EXPECT_TRUE(r.headers.contains({"Cache-Control", "no-store"}));
        EXPECT_TRUE(r.headers.contains({"X-Content-Type-Options", "nosniff"}));
        EXPECT_TRUE(r.body.contains(kivsDownloadErrorMessage(QStringLiteral("policy_expired")).toUtf8()));
        // This holds only while the message for this code does not itself contain the code's text,
        // so keep the code out of the wording shown to users.
        EXPECT_FALSE(r.body.contains("policy_expired"));
    }
    // Without a code, a 403 falls back to the page for "forbidden", so the reader still gets a
    // message instead of an empty page.
    EXPECT_EQ(kivsDrogonDownloadErrorResponse(QString(), 403).body, kivsDownloadErrorHtml(QStringLiteral("forbidden")));
}

TEST(KivsByteRoute, ChoosesOneRangeOrRefusesIt)
{
    // A row gives the header, the size of the file and the expected choice. With 10 bytes,
    // "bytes=-3" is the last three (start 7, length 3), "bytes=-30" is cut to the whole file and
    // "bytes=0-999" ends at the last byte (length 10). Both are still partial answers, unlike an
    // empty or blank header, which asks for the whole file. Several ranges, signs, other units and
    // a start at or past the end are refused, and so is a negative size.
    struct Case {
        const char *header;
        qint64 size;
        bool servable;
        bool partial;
        qint64 start, length;
    } cases[] = {
        {"", 10, true, false, 0, 10},
        {"  ", 0, true, false, 0, 0},
        {"bytes=0-0", 10, true, true, 0, 1},
        {"bytes=5-", 10, true, true, 5, 5},
        {"bytes=-3", 10, true, true, 7, 3},
        {"bytes=-30", 10, true, true, 0, 10},
        {"bytes=0-999", 10, true, true, 0, 10},
        {"BYTES=2-3", 10, true, true, 2, 2},
        {" bytes= 2 - 3 ", 10, true, true, 2, 2},
        {"bytes=1-2,4-5", 10, false, false, 0, 0},
        {"bytes=10-", 10, false, false, 0, 0},
        {"bytes=3-2", 10, false, false, 0, 0},
        {"bytes=-0", 10, false, false, 0, 0},
        {"bytes=-", 10, false, false, 0, 0},
        {"bytes=", 10, false, false, 0, 0},
        {"bytes=5", 10, false, false, 0, 0},
        {"bytes=+1-2", 10, false, false, 0, 0},
        {"bytes=a-2", 10, false, false, 0, 0},
        {"items=0-1", 10, false, false, 0, 0},
        {"bytes=0-", 0, false, false, 0, 0},
        {"", -1, false, false, 0, 0},
    };
    for (const Case &c : cases) {
        KivsByteRange r;
        // A start that no row expects: the whole-file rows must have it written back to 0, which a
        // zero-initialised range would not show.
        r.start = 99;
        EXPECT_EQ(kivsChooseByteRange(c.header, c.size, &r), c.servable) << c.header << " size " << c.size;
        // A refused header promises nothing about the contents of the range, so the fields are
        // compared for served rows only.
        if (!c.servable)
            continue;
        EXPECT_EQ(r.partial, c.partial) << c.header;
        EXPECT_EQ(r.start, c.start) << c.header;
        EXPECT_EQ(r.length, c.length) << c.header;
    }
}

TEST(KivsByteRoute, AttachmentNameIsPercentEncodedUtf8)
{
    // Both Chinese characters take three UTF-8 bytes, each written as its own %XX, and the blank
    // becomes %20, not "+".
    EXPECT_EQ(kivsAttachmentDisposition(QString::fromUtf8("报告 1.pdf")),
              QByteArray("attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A%201.pdf"));
    // The marks "-", "_", "." and "~" stay as they are, while a quote or a semicolon is encoded,
    // since either could end the value early in a header.
    EXPECT_EQ(kivsAttachmentDisposition(QStringLiteral("a-b_c.d~e\";x")),
              QByteArray("attachment; filename*=UTF-8''a-b_c.d~e%22%3Bx"));
    EXPECT_EQ(kivsContentDisposition("inline", QStringLiteral("a b.png")),
              QByteArray("inline; filename*=UTF-8''a%20b.png"));
}

// A stored name has no length limit, but its header must pass the front proxy and the host: every
// disposition fits the bound, is whole UTF-8, starts the name as it was and keeps its extension.
TEST(KivsByteRoute, ALongNameIsCutToFitTheHeaderAndKeepsItsExtension)
{
    // One UTF-16 unit, three UTF-8 bytes and so nine characters once percent-encoded. A limit
    // counted in characters of the name would miss that growth: 225 of them with ".txt" make 2029
    // encoded characters, before the 29 of the attachment prefix.
    const QString cjk = QString::fromUtf8("报");
    const QString emoji = QString::fromUtf8("\xF0\x9F\x93\x84");  // two UTF-16 units, four UTF-8 bytes
    // The long rows differ in what a cut could break: an encoded triplet, a multi-byte character,
    // a surrogate pair or the extension. In the last row the extension is as long as the name
    // itself, so it cannot be kept, and the expected ending is empty.
    const struct {
        const char *what;
        QString name;
        QString extension;  // what the sent name ends with
        bool whole;         // sent uncut
    } cases[] = {
        {"short ASCII", QStringLiteral("report.pdf"), QStringLiteral(".pdf"), true},
        {"short CJK", cjk.repeated(20) + QStringLiteral(".txt"), QStringLiteral(".txt"), true},
        {"ASCII with extension", QString(70000, QLatin1Char('a')) + QStringLiteral(".pdf"), QStringLiteral(".pdf"),
         false},
        {"ASCII without extension", QString(70000, QLatin1Char('a')), QString(), false},
        {"spaces with extension", QString(70000, QLatin1Char(' ')) + QStringLiteral(".docx"), QStringLiteral(".docx"),
         false},
        {"CJK with extension", cjk.repeated(70000) + QStringLiteral(".xlsx"), QStringLiteral(".xlsx"), false},
        {"CJK without extension", cjk.repeated(70000), QString(), false},
        {"CJK extension", QString(70000, QLatin1Char('b')) + QStringLiteral(".") + cjk.repeated(3),
         QStringLiteral(".") + cjk.repeated(3), false},
        {"four-byte characters", emoji.repeated(35000) + QStringLiteral(".png"), QStringLiteral(".png"), false},
        {"CJK just over the bound", cjk.repeated(225) + QStringLiteral(".txt"), QStringLiteral(".txt"), false},
        {"an extension as long as the name", QStringLiteral("a.") + QString(70000, QLatin1Char('c')), QString(),
         false},
    };
    for (const auto &c : cases) {
        for (const char *kind : {"attachment", "inline"}) {
            SCOPED_TRACE(std::string(c.what) + " " + kind);
            const QByteArray value = kivsContentDisposition(kind, c.name);
            EXPECT_LE(value.size(), kKivsMaxDispositionBytes);
            // The prefix belongs to the bounded value, so "attachment" leaves four bytes less for
            // the name than "inline" does.
            const QByteArray head = QByteArray(kind) + "; filename*=UTF-8''";
            ASSERT_TRUE(value.startsWith(head));
            const QByteArray sent = QByteArray::fromPercentEncoding(value.mid(head.size()));
            const QString name = QString::fromUtf8(sent);
            // Malformed bytes decode to replacement characters, which encode to other bytes than
            // those sent. The round trip therefore fails if the cut fell inside a character.
            EXPECT_EQ(name.toUtf8(), sent) << "not whole UTF-8";
            // A replacement character put in before the encoding, as half a surrogate pair could
            // cause, would survive the round trip, so it is looked for separately.
            EXPECT_FALSE(name.contains(QChar::ReplacementCharacter));
            EXPECT_TRUE(name.endsWith(c.extension));
            // What comes before the extension must be an unbroken beginning of the stored name,
            // with no mark or ellipsis at the place of the cut.
            EXPECT_TRUE(c.name.startsWith(name.left(name.size() - c.extension.size())));
            // Without a lower limit, a cut down to the bare extension would meet all the checks
            // above.
            if (c.whole)
                EXPECT_EQ(name, c.name);
            else
                EXPECT_GT(name.size(), c.extension.size() + 100) << "the cut keeps most of the room";
        }
    }
}

// The stored type is the client's word: a type that does not read as one, or that would make the
// head too long, is served as plain bytes.
TEST(KivsByteRoute, DownloadContentTypeIsTheStoredTypeOnlyWhenItReadsAsOne)
{
    // Parameters are kept, and blanks around the whole value are dropped. A type needs one "/"
    // with text on both sides, and letters beyond ASCII or control characters spoil it even inside
    // a parameter. The 71-character office type is served, while 314 characters with a long
    // parameter are replaced by the plain type.
    const struct {
        QString stored;
        const char *served;
    } cases[] = {
        {QStringLiteral("text/plain"), "text/plain"},
        {QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {QStringLiteral("text/plain; charset=utf-8"), "text/plain; charset=utf-8"},
        {QStringLiteral(" image/svg+xml "), "image/svg+xml"},
        {QString(), "application/octet-stream"},
        {QStringLiteral("text"), "application/octet-stream"},
        {QStringLiteral("/plain"), "application/octet-stream"},
        {QStringLiteral("text/"), "application/octet-stream"},
        {QStringLiteral("text/plain/x"), "application/octet-stream"},
        {QStringLiteral("text plain/x"), "application/octet-stream"},
        {QString::fromUtf8("文本/plain"), "application/octet-stream"},
        {QString::fromUtf8("text/plain; name=报告"), "application/octet-stream"},
        {QStringLiteral("text/plain; a=\x01"), "application/octet-stream"},
        {QStringLiteral("application/") + QString(70000, QLatin1Char('x')), "application/octet-stream"},
        {QStringLiteral("text/plain; p=") + QString(300, QLatin1Char('x')), "application/octet-stream"},
    };
    // The failure text shows at most 40 characters of the type, as one row is over 70000 long.
    for (const auto &c : cases)
        EXPECT_EQ(kivsDownloadContentType(c.stored), QByteArray(c.served)) << c.stored.left(40).toStdString();
}
