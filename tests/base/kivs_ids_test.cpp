/*
 * Fixes the accepted spellings of ids, storage segments, file names, chunk names and destinations,
 * and the exact output of the functions that make them. Most tests are tables of accepted inputs
 * beside near misses that differ by one character or one byte. Makers signal a number out of range
 * with an empty string, while the checks and parsers refuse through their result. Chunk names are
 * also sent through maker and parser in turn, and task ids are decoded by a helper here so that
 * their time part can be compared with the clock.
 */
#include "base/kivs_ids.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QRegularExpression>

namespace {

TEST(KivsIds, SafeId)
{
    // The accepted set is ASCII letters, digits, "_" and "-", with at least one character. Dots
    // and both slashes are refused, so a safe id cannot step out of a directory when used as a
    // path part.
    for (const QString &ok : {QString("a"), QString("-"), QString("Ab_9-x"), QString("_")})
        EXPECT_TRUE(isSafeId(ok)) << ok.toStdString();
    for (const QString &bad : {QString(), QString("a b"), QString("a.b"), QString("a/b"),
                               QString("a@b"), QString("é"), QString(".."), QString("a\\b"),
                               QString(QChar(u'\0'))})
        EXPECT_FALSE(isSafeId(bad)) << bad.toStdString();
}

// Checks the form only: "tenant-" in lower case, then one or more digits and nothing else. It
// accepts more than tenantStorageSegment makes, such as "tenant-007" or a number too long for an
// int, so a match does not prove that such a tenant exists.
TEST(KivsIds, TenantStorageSegmentForm)
{
    for (const QString &form : {QString("tenant-7"), QString("tenant-0"), QString("tenant-007"), QString("tenant-123456789012")})
        EXPECT_TRUE(isTenantStorageSegmentForm(form)) << form.toStdString();
    for (const QString &other : {QString("tenant-"), QString("tenant"), QString("Tenant-7"), QString("tenant-7a"),
                                 QString("tenant--7"), QString("xtenant-7"), QString("tenant-7 "), QString("F000001")})
        EXPECT_FALSE(isTenantStorageSegmentForm(other)) << other.toStdString();
}

// The length limit counts UTF-8 bytes, not characters: 85 characters of three bytes make 255 and
// pass, and one more "a" makes 256 and fails. Spaces, brackets and letters of other scripts are
// allowed; slashes, control characters, line separators and direction overrides are not.
TEST(KivsIds, SafeFileName)
{
    const QString han(1, QChar(0x6863)); // three bytes of UTF-8
    const struct {
        QString name;
        bool safe;
    } cases[] = {
        {QStringLiteral("report.pdf"), true},
        {QStringLiteral(" a b (1).tar.gz "), true},
        {QStringLiteral(".."), true},
        {han.repeated(85), true},                          // 255 bytes
        {QString(255, QLatin1Char('a')), true},
        {han.repeated(85) + QStringLiteral("a"), false},  // 256 bytes
        {QString(256, QLatin1Char('a')), false},
        {QString(), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("a\\b"), false},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), false},
        {QStringLiteral("a\rb"), false},
        {QStringLiteral("a\nb"), false},
        {QStringLiteral("a\tb"), false},
        {QStringLiteral("a\x1f"), false},
        {QStringLiteral("a\x7f"), false},
        {QStringLiteral("a") + QChar(0x85) + QStringLiteral("b"), false},
        {QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b"), false},
        // Shown to the recipient as "invoiceexe.pdf", and saved under that name.
        {QStringLiteral("invoice") + QChar(0x202e) + QStringLiteral("fdp.exe"), false},
        {QStringLiteral("a") + QChar(0x2067) + QStringLiteral("b") + QChar(0x2069), false},
        {QString::fromUtf16(u"שלום.txt"), true},
    };
    // Percent-encoding keeps invisible characters readable when a case fails.
    for (const auto &c : cases)
        EXPECT_EQ(isSafeFileName(c.name), c.safe) << c.name.toUtf8().toPercentEncoding().toStdString();
}

// A name takes no control character; a text written over several lines keeps its line feeds,
// carriage returns and tabs (and its separators of lines and paragraphs) and takes no other one; a
// name shown to other users takes no bidirectional control either.
TEST(KivsIds, ControlCharactersOfNamesAndOfTextsOverSeveralLines)
{
    // Puts the character between two letters, so that trimming at the ends could not hide it.
    const auto with = [](char16_t c) { return QStringLiteral("a") + QChar(c) + QStringLiteral("b"); };
    // One column for each of the three functions, and true means that the text contains something
    // refused. The sets differ only for line breaks, tabs and separators, which the second lets
    // through, and for direction controls, which only the third reports.
    const struct {
        QString text;
        bool inName;
        bool inLines;
        bool inShownName;
    } cases[] = {
        {QStringLiteral("plain text, 季度"), false, false, false},
        {QString(), false, false, false},
        {with(u'\n'), true, false, true},
        {with(u'\r'), true, false, true},
        {with(u'\t'), true, false, true},
        {QStringLiteral("first line\r\n\tsecond line"), true, false, true},
        {with(0x00), true, true, true},
        {with(0x07), true, true, true},
        {with(0x0b), true, true, true},
        {with(0x0c), true, true, true},
        {with(0x1b), true, true, true},
        {with(0x1f), true, true, true},
        {with(0x7f), true, true, true},
        {QStringLiteral("line\n") + QChar(0x1b) + QStringLiteral("[2J"), true, true, true},
        // C1, as the log escapes it: its first, its line break NEL, its CSI and its last.
        {with(0x80), true, true, true},
        {with(0x85), true, true, true},
        {with(0x9b), true, true, true},
        {with(0x9f), true, true, true},
        {QStringLiteral("line\n") + QChar(0x9b) + QStringLiteral("2J"), true, true, true},
        // The first characters after C1 are ordinary.
        {with(0xa0), false, false, false},
        {with(0xad), false, false, false},
        // The line and paragraph separators break a line: not in a name, but in a text of lines.
        {with(0x2028), true, false, true},
        {with(0x2029), true, false, true},
        // The bidirectional embeddings, overrides and isolates only in a name others are shown.
        {QStringLiteral("invoice") + QChar(0x202e) + QStringLiteral("fdp.exe"), false, false, true},
        {with(0x202a), false, false, true},
        {with(0x202d), false, false, true},
        {with(0x2066), false, false, true},
        {with(0x2069), false, false, true},
        // Their neighbours and the marks are no controls, and right-to-left letters are text.
        {with(0x200e), false, false, false},
        {with(0x200f), false, false, false},
        {with(0x2027), false, false, false},
        {with(0x202f), false, false, false},
        {with(0x2065), false, false, false},
        {with(0x206a), false, false, false},
        {QString::fromUtf16(u"שלום مرحبا"), false, false, false},
    };
    for (const auto &c : cases) {
        const std::string shown = c.text.toUtf8().toPercentEncoding().toStdString();
        EXPECT_EQ(hasControlCharacter(c.text), c.inName) << shown;
        EXPECT_EQ(hasControlCharacterBesidesLineBreaks(c.text), c.inLines) << shown;
        EXPECT_EQ(hasControlOrBidiCharacter(c.text), c.inShownName) << shown;
    }
}

// A chunk name is exactly six ASCII digits. Signs and spaces are listed because a general number
// parser might accept them.
TEST(KivsIds, ChunkNames)
{
    struct Case {
        QString text;
        int index;  // -1: refused
    } cases[] = {
        {"000000", 0},
        {"999999", 999999},
        {"000017", 17},
        {"00001", -1},
        {"0000001", -1},
        {"00a001", -1},
        {"-00001", -1},
        {" 00001", -1},
        {"+00001", -1},
        // Digits of other scripts are refused, so each index has exactly one spelling.
        {QString::fromUtf16(u"٠٠٠٠٠٧"), -1},
        {QString::fromUtf16(u"０００００７"), -1},
    };
    for (const auto &c : cases) {
        // An arbitrary starting value: finding it unchanged after a refusal shows that the output
        // is written only on success.
        int index = 12345;
        EXPECT_EQ(parseChunkName(c.text, &index), c.index >= 0) << c.text.toStdString();
        EXPECT_EQ(index, c.index >= 0 ? c.index : 12345) << c.text.toStdString();
        // The index output may be left out when only the form matters.
        EXPECT_EQ(parseChunkName(c.text), c.index >= 0);
    }
}

TEST(KivsIds, NumberFormatters)
{
    // Zero is a valid chunk index but not a valid display number, file id or tenant id, which all
    // start at 1.
    EXPECT_EQ(makeChunkName(0), "000000");
    EXPECT_EQ(makeChunkName(17), "000017");
    EXPECT_EQ(makeChunkName(999999), "999999");
    EXPECT_EQ(makeChunkName(-1), "");
    // Chunk names stop at 999999, since a seventh digit could not be parsed back. Display numbers
    // and file ids are only padded to six digits and may grow longer, as 1234567 shows.
    EXPECT_EQ(makeChunkName(1000000), "");
    EXPECT_EQ(makeDisplayNo(42), "000042");
    EXPECT_EQ(makeDisplayNo(1234567), "1234567");
    EXPECT_EQ(makeDisplayNo(0), "");
    EXPECT_EQ(makeDisplayNo(-5), "");
    EXPECT_EQ(makeFileId(3), "F000003");
    EXPECT_EQ(makeFileId(1000000), "F1000000");
    EXPECT_EQ(makeFileId(0), "");
    EXPECT_EQ(tenantStorageSegment(7), "tenant-7");
    EXPECT_EQ(tenantStorageSegment(0), "");
    EXPECT_EQ(tenantStorageSegment(-5), "");
    // Round trip between the chunk name maker and parser.
    for (int i : {0, 1, 9, 10, 123456, 999999}) {
        int back = -1;
        EXPECT_TRUE(parseChunkName(makeChunkName(i), &back));
        EXPECT_EQ(back, i);
    }
}

// Decodes the time part of a task id back into milliseconds.
qint64 timeOf(const QString &taskId)
{
    // A character's position is its value from 0 to 31. I, L, O and U are left out of the
    // alphabet, and any character outside it would give -1, so the id's shape must be checked
    // before decoding.
    static const QString alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    qint64 t = 0;
    // The first ten characters are read with the highest digit first. Eight zeros followed by "10"
    // decode to 1 * 32 + 0 = 32 milliseconds.
    for (int i = 0; i < 10; ++i)
        t = t * 32 + alphabet.indexOf(taskId.at(i));
    return t;
}

TEST(KivsIds, TaskIdShapeTimeAndOrder)
{
    static const QRegularExpression shape("^[0-9A-HJKMNP-TV-Z]{26}$");
    // The clock is read before and after the ids are made, so each decoded time must fall between
    // the two readings, however slow the run is.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    QStringList ids;
    for (int i = 0; i < 200; ++i)
        ids.append(makeTaskId());
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    for (const QString &id : ids) {
        // An assertion that stops the test, because timeOf reads ten characters by position and
        // relies on the alphabet.
        ASSERT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
        // The second character counts units of 32^8 = 2^40 milliseconds. The present time lies
        // between one and two such units, so the prefix stays "01" until 2039.
        EXPECT_TRUE(id.startsWith("01"));
        EXPECT_GE(timeOf(id), before);
        EXPECT_LE(timeOf(id), after);
    }
    // Equal time parts are allowed because many ids are made within one millisecond. The other 16
    // characters are left out, so no order is required within that millisecond.
    for (int i = 1; i < ids.size(); ++i)
        EXPECT_LE(ids[i - 1].left(10), ids[i].left(10));  // sorted by creation time
    EXPECT_EQ(QSet<QString>(ids.begin(), ids.end()).size(), ids.size());
}

// The input is trimmed, then sorted by its "@" and what follows. Without one it is a local user; a
// dot inside the part after it makes an email; otherwise it is a user on another node. A trailing
// dot does not count as inside, so "bob@node." stays a node address, while a leading dot is
// refused. Node names may have up to 64 characters.
TEST(KivsIds, ParseDestination)
{
    struct Case {
        QString input;
        // Kind and type differ for a user on another node: the kind is "xferUser" but the type is
        // "user", as for a local one.
        QString kind, type, user, node, address;
    } cases[] = {
        {"  alice  ", "user", "user", "alice", "", "alice"},
        {"bob@nodeB", "xferUser", "user", "bob", "nodeB", "bob@nodeB"},
        {"carol@example.com", "email", "email", "carol", "example.com", "carol@example.com"},
        {"c arol@example.com", "invalid", "", "", "", ""},
        {"@node", "invalid", "", "", "", ""},
        {"bob@", "invalid", "", "", "", ""},
        {"a@b@c", "invalid", "", "", "", ""},
        {"", "invalid", "", "", "", ""},
        {"bob@node.", "xferUser", "user", "bob", "node.", "bob@node."},
        {"bob@.node", "invalid", "", "", "", ""},
        {"bob@" + QString(65, 'n'), "invalid", "", "", "", ""},
        {"bob@" + QString(64, 'n'), "xferUser", "user", "bob", QString(64, 'n'),
         "bob@" + QString(64, 'n')},
        {"a.b@nodeB", "invalid", "", "", "", ""},
        {"x/y@a.com", "invalid", "", "", "", ""},
        {"al ice", "invalid", "", "", "", ""},
    };
    for (const auto &c : cases) {
        const DstTarget d = parseDst(c.input);
        const std::string in = c.input.toStdString();
        EXPECT_EQ(d.kind, c.kind) << in;
        EXPECT_EQ(d.type, c.type) << in;
        EXPECT_EQ(d.user, c.user) << in;
        EXPECT_EQ(d.node, c.node) << in;
        // The address is the trimmed input, and a refused input leaves it empty along with type,
        // user and node.
        EXPECT_EQ(d.address, c.address) << in;
    }
}

} // namespace
