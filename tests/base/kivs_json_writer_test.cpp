// The byte writer against QJsonDocument's compact text for the same values: strings (escapes,
// multibyte text, bad UTF-8, lone surrogates), numbers, member order and repeated keys, nesting.
// Answers built with either must read the same to clients, byte for byte.
#include "base/kivs_http.h"
#include "base/kivs_json_writer.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// The expected side of the comparisons in this file. Its text comes from Qt at run time and is not
// spelled out by hand, so the tests follow the Qt they are built with, and a difference shows as a
// plain string mismatch.
std::string qtCompact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

std::string qtCompact(const QJsonArray &array)
{
    return QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}

// Qt writes a lone value only inside a container: the value's text is the array's without "[]".
std::string qtCompact(const QJsonValue &value)
{
    const std::string array = qtCompact(QJsonArray{value});
    // For the text hi the array is ["hi"], six bytes, so substr(1, 4) keeps "hi" with its quotes.
    // Compact output has no spaces or line break around the value, so cutting one byte at each end
    // is enough.
    return array.substr(1, array.size() - 2);
}

std::string fromUtf8(std::string_view bytes)
{
    std::string out;
    kivsJsonAppendString(&out, bytes);
    return out;
}

// Takes UTF-16 straight into the writer, with no UTF-8 step before it. Lone surrogates have no
// UTF-8 form, so a conversion here would lose just what the surrogate cases are about.
std::string fromUtf16(QStringView text)
{
    std::string out;
    kivsJsonAppendString(&out, text);
    return out;
}

// Objects and arrays convert to QJsonValue implicitly, so the same helper also serves whole
// documents, as in ours(parsed) and ours(o) below.
std::string ours(const QJsonValue &value)
{
    std::string out;
    kivsJsonAppendValue(&out, value);
    return out;
}

// Names the failing input by its bytes, since many cases hold control characters or broken UTF-8
// that a terminal would not show. The casts matter where char is signed: 0xc3 would be negative,
// and its shifted value would index before the digits. With them it gives "c3 ".
std::string hexOf(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(c) & 0xf]);
        out.push_back(' ');
    }
    return out;
}

std::string asString(const QByteArray &bytes)
{
    return bytes.toStdString();
}

// The input is a std::string and not a char pointer because one case has a NUL in the middle,
// which would end a C string early.
struct Utf8Case {
    std::string name;
    std::string bytes;
};

std::vector<Utf8Case> utf8Cases()
{
    // Some literals are split, as in "a\x7f" "b", because a hex escape takes every hex digit after
    // it and would swallow the b. The NUL case passes its length, 3, since the constructor without
    // it would stop at the NUL.
    std::vector<Utf8Case> cases = {
        {"empty", ""},
        {"ascii", "plain text 123"},
        {"quote", "say \"hi\""},
        {"backslash", "C:\\dir\\file"},
        {"slash stays", "a/b</script>"},
        {"delete", std::string("a\x7f" "b")},
        {"nul inside", std::string("a\0b", 3)},
        {"every control character", {}},
        {"CJK", "\xe4\xb8\xad\xe6\x96\x87\xe6\x96\x87\xe4\xbb\xb6.txt"},
        {"two-byte", "caf\xc3\xa9 \xc2\xa9"},
        {"emoji", "\xf0\x9f\x98\x80 and \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"},
        {"highest code point", "\xf4\x8f\xbf\xbf"},
        {"line separator", "a\xe2\x80\xa8" "b\xe2\x80\xa9"},
        {"BOM first", "\xef\xbb\xbfhead"},
        {"BOM inside", "mid\xef\xbb\xbf" "dle"},
        {"two BOMs first", "\xef\xbb\xbf\xef\xbb\xbfx"},
        {"BOM only", "\xef\xbb\xbf"},
        {"BOM then bad byte", "\xef\xbb\xbf\x80"},
        {"noncharacters", "\xef\xbf\xbe \xef\xbf\xbf \xef\xb7\x90 \xf0\x9f\xbf\xbf"},
        {"replacement character", "\xef\xbf\xbd"},
        {"last before surrogates", "\xed\x9f\xbf"},
        {"first after surrogates", "\xee\x80\x80"},
        // Not UTF-8: read as QString::fromUtf8 reads it.
        {"lone continuation byte", "a\x80z"},
        {"continuation bytes run", "\x80\x81\xbf"},
        {"truncated two-byte", "a\xc3"},
        {"truncated three-byte mid text", "a\xe4\xb8z"},
        {"truncated four-byte at end", "\xf0\x9f\x98"},
        {"overlong slash", "\xc0\xaf"},
        {"overlong three-byte", "\xe0\x80\xaf"},
        {"overlong four-byte", "\xf0\x80\x80\xaf"},
        {"overlong nul", "\xc0\x80"},
        {"high surrogate in UTF-8", "\xed\xa0\x80"},
        {"low surrogate in UTF-8", "\xed\xbf\xbf"},
        {"surrogate pair in UTF-8", "\xed\xa0\xbd\xed\xb8\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80"},
        {"five-byte lead", "\xf8\x88\x80\x80\x80"},
        {"0xfe and 0xff", "\xfe\xff"},
        {"bad byte then escape", "\xff\"\n"},
    };
    // Fills the one entry left blank above with the 32 bytes 0x00 to 0x1f in a row. It is found by
    // its name, so renaming the entry in one place only would leave it testing an empty string.
    for (auto &c : cases) {
        if (c.name == "every control character") {
            for (int b = 0; b < 0x20; ++b)
                c.bytes.push_back(char(b));
        }
    }
    // Each control character on its own, between letters, so a wrong escape shows which one.
    for (int b = 0; b < 0x20; ++b)
        cases.push_back({"control " + std::to_string(b), std::string("x") + char(b) + "y"});
    return cases;
}

TEST(KivsJsonWriterString, Utf8BytesAsQtWritesTheirQString)
{
    for (const Utf8Case &c : utf8Cases()) {
        SCOPED_TRACE(c.name + " [" + hexOf(c.bytes) + "]");
        // The expected text starts from Qt's own decoding, so for malformed input the test asks
        // for the same replacement characters, in the same number, as QString::fromUtf8 gives. The
        // explicit size carries NUL bytes through.
        const QString text = QString::fromUtf8(c.bytes.data(), qsizetype(c.bytes.size()));
        // Both entry points are held to one answer: the raw bytes, which the writer has to decode
        // itself, and the UTF-16 text already decoded by Qt.
        EXPECT_EQ(fromUtf8(c.bytes), qtCompact(QJsonValue(text)));
        EXPECT_EQ(fromUtf16(text), qtCompact(QJsonValue(text)));

        // The same text as a member and as an element.
        KivsJsonObjectWriter object;
        object.text("k", std::string_view(c.bytes));
        EXPECT_EQ(asString(object.finish()), qtCompact(QJsonObject{{QStringLiteral("k"), text}}));
        KivsJsonArrayWriter array;
        array.text(std::string_view(c.bytes));
        array.text(QStringView(text));
        EXPECT_EQ(asString(array.finish()), qtCompact(QJsonArray{text, text}));
    }
}

// UTF-16 text that no UTF-8 decoder gives: lone surrogates, which Qt writes as \u escapes.
TEST(KivsJsonWriterString, Utf16TextWithLoneSurrogates)
{
    // Literals such as u"a\xd83d" "b" are split because b is a hex digit: joined, the escape would
    // read 0xd83db, too large for one char16_t. In "two highs then a low" the first high surrogate
    // stands alone and the second pairs with the low one.
    const struct {
        const char *name;
        std::u16string units;
    } cases[] = {
        {"lone high surrogate", u"a\xd83d" "b"},
        {"lone low surrogate", u"a\xde00" "b"},
        {"high surrogate at the end", u"ab\xd83d"},
        {"low surrogate first", u"\xde00" "ab"},
        {"pair reversed", u"\xde00\xd83d"},
        {"two highs then a low", u"\xd83d\xd83d\xde00"},
        {"high before an escape", u"\xd83d\n"},
        {"pair", u"\xd83d\xde00"},
        {"lowest and highest surrogates", u"\xd800 \xdbff \xdc00 \xdfff"},
        {"noncharacter", u"\xfffe\xffff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString text = QString::fromUtf16(c.units.data(), qsizetype(c.units.size()));
        EXPECT_EQ(fromUtf16(text), qtCompact(QJsonValue(text)));
        KivsJsonObjectWriter object;
        object.text("k", text);
        EXPECT_EQ(asString(object.finish()), qtCompact(QJsonObject{{QStringLiteral("k"), text}}));
        // The same text goes through the generic value call too, so a string inside a QJsonValue
        // must be escaped just as one given directly.
        EXPECT_EQ(ours(QJsonValue(text)), qtCompact(QJsonValue(text)));
    }
}

TEST(KivsJsonWriterNumber, IntegersAsWrittenAndThroughQJsonValue)
{
    // 2^53 + 1 is 9007199254740993, which a double cannot hold and would round to
    // 9007199254740992, so a detour through double shows in the last digit. The minimum is here
    // because its negation does not fit in qint64, which breaks a writer that prints a minus and
    // then the negated value.
    const qint64 cases[] = {
        0,
        1,
        -1,
        42,
        std::numeric_limits<qint64>::min(),
        std::numeric_limits<qint64>::min() + 1,
        std::numeric_limits<qint64>::max(),
        (qint64(1) << 53) + 1,
        -((qint64(1) << 53) + 1),
        qint64(1) << 62,
        1000000000000000000,
    };
    for (const qint64 v : cases) {
        SCOPED_TRACE(v);
        const std::string qt = qtCompact(QJsonValue(v));
        EXPECT_EQ(ours(QJsonValue(v)), qt);

        // Each number is written by the typed call and by the generic one side by side, under "n"
        // and "v", so the two paths must agree with each other as well as with Qt.
        KivsJsonObjectWriter object;
        object.integer("n", v);
        object.value("v", QJsonValue(v));
        EXPECT_EQ(asString(object.finish()), qtCompact(QJsonObject{{QStringLiteral("n"), v}, {QStringLiteral("v"), v}}));

        KivsJsonArrayWriter array;
        array.integer(v);
        array.value(QJsonValue(v));
        EXPECT_EQ(asString(array.finish()), qtCompact(QJsonArray{v, v}));
    }
}

TEST(KivsJsonWriterNumber, DoublesAsQtWritesThem)
{
    // The list mixes whole values, fractions, both zeros, and the smallest and largest magnitudes.
    // 9.3e18 lies just past the qint64 maximum of about 9.22e18, so it must not be cast to an
    // integer. NaN and the infinities have no JSON number form, and Qt writes null for them.
    const double cases[] = {
        0.0,
        -0.0,
        0.5,
        -2.25,
        1.0,
        3.0,
        0.1,
        1.0 / 3.0,
        1e20,
        1e21,
        -1e300,
        1e-7,
        123456.789,
        9007199254740993.0,
        5e-324,
        std::numeric_limits<double>::max(),
        9.3e18,
        -9.3e18,
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
    };
    for (const double d : cases) {
        SCOPED_TRACE(d);
        const QJsonValue v(d);
        EXPECT_EQ(ours(v), qtCompact(v));
        KivsJsonObjectWriter object;
        object.value("d", v);
        EXPECT_EQ(asString(object.finish()), qtCompact(QJsonObject{{QStringLiteral("d"), v}}));
    }
    // Numbers as Qt's parser keeps them: whole ones as integers, the rest as doubles.
    const QJsonArray parsed = QJsonDocument::fromJson("[0,-0,1.5,1e2,-1E-2,9007199254740993,9223372036854775807,"
                                                      "9223372036854775808,-9223372036854775808,0.000001,"
                                                      "100000000000000000000]")
                                  .array();
    // Guards the comparison below. If the literal failed to parse, array() would be empty, both
    // sides would give "[]", and the test would pass without checking a single number.
    ASSERT_EQ(parsed.size(), 11);
    EXPECT_EQ(ours(parsed), qtCompact(parsed));
}

// The object writer sorts its members by key as QJsonObject keeps them, and of repeated keys the
// later wins.
TEST(KivsJsonWriterObject, MembersInKeyOrderAndTheLastOfARepeatedKeyWins)
{
    // The key is a C string and ends at its first NUL, so keys with a NUL inside cannot be listed
    // here; the generated test covers them.
    struct Member {
        const char *key;  // UTF-8
        QJsonValue value;
    };
    // With repeated keys the last value wins even when it is null: a takes 1, "again" and null, so
    // that case ends as {"a":null,"b":true,"c":3}. In the supplementary case U+1F600 is f0 9f 98
    // 80 in UTF-8, above the ee 80 80 of U+E000, but d83d de00 in UTF-16, below e000, so sorting
    // by plain UTF-8 bytes gives another order.
    const struct {
        const char *name;
        std::vector<Member> members;
    } cases[] = {
        {"empty", {}},
        {"out of order", {{"zeta", 1}, {"alpha", 2}, {"mid", 3}, {"Alpha", 4}, {"_x", 5}, {"0", 6}}},
        {"prefixes", {{"ab", 1}, {"a", 2}, {"abc", 3}, {"", 4}}},
        {"repeated keys", {{"a", 1}, {"b", 2}, {"a", "again"}, {"c", 3}, {"a", QJsonValue::Null}, {"b", true}}},
        {"repeated key only", {{"k", 1}, {"k", 2}, {"k", 3}}},
        {"non-ASCII keys", {{"\xe5\x90\x8d\xe7\xa7\xb0", "name"}, {"z", 1}, {"\xc3\xa9t\xc3\xa9", 2}, {"e", 3}}},
        // Above U+FFFF against U+E000..U+FFFF: code point order and UTF-16 order differ here.
        {"supplementary against high BMP keys",
         {{"\xef\xbc\x81", 1}, {"\xf0\x9f\x98\x80", 2}, {"\xee\x80\x80", 3}, {"\xed\x9f\xbf", 4},
          {"\xf0\x90\x80\x80x", 5}, {"\xef\xbf\xbd", 6}}},
        {"keys that need escapes", {{"q\"uote", 1}, {"back\\slash", 2}, {"tab\t", 3}, {"nul", 4}}},
        {"values of every kind",
         {{"s", "text"}, {"t", true}, {"f", false}, {"n", QJsonValue::Null}, {"i", 7}, {"d", 0.25},
          {"o", QJsonObject{{"y", 1}, {"x", QJsonArray{1, "two", QJsonValue::Null}}}}, {"a", QJsonArray{}},
          {"e", QJsonObject{}}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject expected;
        KivsJsonObjectWriter writer;
        // Both sides get the members in the same order. QJsonObject::insert replaces the value of
        // a key it already has, which makes it the model for the writer's rule on repeats.
        for (const Member &m : c.members) {
            expected.insert(QString::fromUtf8(m.key), m.value);
            writer.value(m.key, m.value);
        }
        EXPECT_EQ(writer.isEmpty(), c.members.empty());
        EXPECT_EQ(asString(writer.finish()), qtCompact(expected));
        // finish() leaves the writer empty for the next object.
        EXPECT_TRUE(writer.isEmpty());
        // A second finish() with nothing added gives a complete empty object, not empty text and
        // not the members of the first one.
        EXPECT_EQ(asString(writer.finish()), "{}");
    }
}

// Members written by each typed call, nested objects and arrays handed over as finished text or as
// Qt values, all in one object.
TEST(KivsJsonWriterObject, TypedMembersAndNestedWriters)
{
    // The members are added as name, size, dir but come out sorted, as dir, name, size. The
    // finished text is then used twice below, as an array element and as a member.
    KivsJsonObjectWriter inner;
    inner.text("name", "\xe6\x96\x87\xe4\xbb\xb6");
    inner.integer("size", 1024);
    inner.boolean("dir", false);
    const QByteArray innerJson = inner.finish();

    KivsJsonArrayWriter list;
    list.raw(innerJson);
    list.text("x");
    list.integer(-5);
    list.value(QJsonValue::Null);
    const QByteArray listJson = list.finish();

    KivsJsonObjectWriter outer;
    // raw() takes text that is already JSON and puts it in without quotes or escapes, so the
    // caller has to hand over one complete value. Passed to text() instead, the same bytes would
    // become a quoted string.
    outer.raw("rows", listJson);
    outer.raw("first", std::string_view(innerJson.constData(), size_t(innerJson.size())));
    outer.text("status", QStringLiteral("done"));
    outer.text("ascii", "plain");
    outer.boolean("ok", true);
    outer.null("none");
    outer.integer("total", 4);
    outer.value("meta", QJsonObject{{"b", 2}, {"a", QJsonArray{QJsonObject{}, QJsonArray{}}}});
    outer.value("empty", QJsonArray{});
    std::string out = "prefix:";
    // finishInto() appends to the string and leaves what it already holds, which the "prefix:" at
    // the front proves. A caller can build a larger answer in one buffer this way.
    outer.finishInto(&out);

    const QJsonObject innerObject{{"name", QString::fromUtf8("\xe6\x96\x87\xe4\xbb\xb6")}, {"size", 1024}, {"dir", false}};
    const QJsonObject expected{
        {"rows", QJsonArray{innerObject, "x", -5, QJsonValue::Null}},
        {"first", innerObject},
        {"status", "done"},
        {"ascii", "plain"},
        {"ok", true},
        {"none", QJsonValue::Null},
        {"total", 4},
        {"meta", QJsonObject{{"b", 2}, {"a", QJsonArray{QJsonObject{}, QJsonArray{}}}}},
        {"empty", QJsonArray{}},
    };
    EXPECT_EQ(out, "prefix:" + qtCompact(expected));
}

TEST(KivsJsonWriterArray, EmptyAndMixedArrays)
{
    KivsJsonArrayWriter empty;
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(asString(empty.finish()), qtCompact(QJsonArray{}));
    std::string into = "x";
    // The same writer is finished a second time, now into a string that already has content: "x"
    // becomes "x[]".
    empty.finishInto(&into);
    EXPECT_EQ(into, "x[]");

    KivsJsonArrayWriter mixed;
    mixed.text("a");
    mixed.text(QStringView(u"\x4e2d"));
    mixed.integer(0);
    mixed.raw(std::string_view("{\"k\":1}"));
    mixed.value(true);
    mixed.value(QJsonValue::Null);
    mixed.value(1.5);
    mixed.value(QJsonArray{1, QJsonArray{}});
    // The size counts elements as they were added, so a raw object and a nested array are one
    // each, whatever they hold inside.
    EXPECT_EQ(mixed.size(), 8);
    EXPECT_EQ(asString(mixed.finish()),
              qtCompact(QJsonArray{"a", QString(QChar(0x4e2d)), 0, QJsonObject{{"k", 1}}, true, QJsonValue::Null, 1.5,
                                   QJsonArray{1, QJsonArray{}}}));
    EXPECT_TRUE(mixed.isEmpty());
    // Reuse after finish() must start afresh. A separator left over from the eight earlier
    // elements would show here as "[,1]".
    mixed.integer(1);
    EXPECT_EQ(asString(mixed.finish()), "[1]");
}

TEST(KivsJsonWriterPage, PagesAsKivsPageDataWritesThem)
{
    // rows is how many rows the test puts on this page, while pageRow is the page size asked for;
    // they differ on partial pages and on pages past the end.
    struct Case {
        const char *name;
        int total, pageIdx, pageRow, rows;
    };
    // Page indexes count from 0: 45 rows at 20 a page make pages 0, 1 and 2, so index 1 is full
    // and index 9 is past the end. With a page size of 0 the page writer must still agree with
    // kivsPageData, whose result is the expected text.
    const Case cases[] = {
        {"no rows at all", 0, 0, 20, 0},
        {"one partial page", 3, 0, 20, 3},
        {"a full page before the last", 45, 1, 20, 20},
        {"a page past the end", 45, 9, 20, 0},
        {"no page size", 5, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KivsJsonPageWriter page(c.total, c.pageIdx, c.pageRow);
        // One row writer serves the whole page, so page.row(&row) has to leave it empty. The JSON
        // alone would not reveal leftovers, because the next row sets the same keys again and
        // replaces them; hence the separate isEmpty() check.
        KivsJsonObjectWriter row;
        QJsonArray rows;
        for (int i = 0; i < c.rows; ++i) {
            // Rows given both ways: finished by the page and as text.
            if (i % 2 == 0) {
                row.integer("n", i);
                row.text("name", "\xe4\xb8\xad\"");
                page.row(&row);
                EXPECT_TRUE(row.isEmpty());
            } else {
                page.row(qtCompact(QJsonObject{{"n", i}}));
            }
            rows.append(i % 2 == 0 ? QJsonObject{{"n", i}, {"name", QString::fromUtf8("\xe4\xb8\xad\"")}}
                                   : QJsonObject{{"n", i}});
        }
        EXPECT_EQ(asString(page.finish().json), qtCompact(kivsPageData(c.total, c.pageIdx, c.pageRow, rows)));
    }
}

// ---- generated values ----------------------------------------------------------------------

class ValueMaker {
public:
    // A fixed seed makes a failure repeatable with the same build. Another standard library may
    // generate other values, since the mapping done by uniform_int_distribution is not laid down
    // by the standard.
    explicit ValueMaker(uint32_t seed) : m_random(seed) {}

    // Makes up to six members, fewer when a key is drawn twice, since insert() replaces the
    // earlier one. depth is the number of container levels still allowed below this object.
    QJsonObject object(int depth)
    {
        QJsonObject o;
        const int n = pick(0, 6);
        for (int i = 0; i < n; ++i)
            o.insert(key(), value(depth));
        return o;
    }
    QString key() { return kKeys[size_t(pick(0, int(std::size(kKeys)) - 1))]; }

private:
    QJsonValue value(int depth)
    {
        // Choices 7 and 8, the array and the object, are open only while depth is above 0, and
        // each passes on depth - 1. This ends the recursion: from object(3) at most three
        // containers nest inside the outer object.
        switch (pick(0, depth > 0 ? 8 : 6)) {
        case 0: return QJsonValue::Null;
        case 1: return pick(0, 1) == 1;
        // The product stays below 2^32 times 2^16, that is 2^48, so the arithmetic cannot overflow
        // qint64. The subtraction makes most results negative.
        case 2: return qint64(m_random()) - qint64(m_random()) * qint64(m_random() & 0xffff);
        // The divisor starts at 1, so there is no division by zero. Large results reach about
        // 4.3e21, beyond qint64, and small ones are tiny fractions.
        case 3: return double(m_random()) / double(pick(1, 1000)) * (pick(0, 1) ? 1e-9 : 1e12);
        case 4: return QJsonValue(qint64(pick(-100, 100)));
        case 5:
        case 6: return text();
        case 7: {
            QJsonArray a;
            const int n = pick(0, 4);
            for (int i = 0; i < n; ++i)
                a.append(value(depth - 1));
            return a;
        }
        default: return object(depth - 1);
        }
    }
    QString text()
    {
        // Characters from every class the writer treats apart, lone surrogates included.
        static const char16_t pool[] = {u'a', u'Z', u'0', u' ', u'"', u'\\', u'/', 0x00, 0x01, u'\n', u'\t', 0x1f,
                                        0x7f, 0xe9, 0x7ff, 0x800, 0x4e2d, 0x2028, 0xfeff, 0xfffd, 0xffff, 0xd83d,
                                        0xde00, 0xdbff, 0xdc00};
        QString s;
        // The units are drawn one by one, so a high surrogate meets a low one only by chance and
        // many stay alone. Zero units give the empty string.
        const int n = pick(0, 12);
        for (int i = 0; i < n; ++i)
            s.append(QChar(pool[size_t(pick(0, int(std::size(pool)) - 1))]));
        return s;
    }
    // Both ends are included, which is why callers indexing a table pass its size minus 1. low
    // must not be above high.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

    // "abcdef" plus U+1F600 is ten bytes in UTF-8, so the eighth byte falls in the middle of that
    // character. The keys with a NUL pass their length, or they would shrink to "a"; "a" and "a"
    // plus NUL must remain two different keys.
    static inline const QString kKeys[] = {
        QStringLiteral("id"),        QStringLiteral("name"), QStringLiteral("Name"),     QStringLiteral(""),
        QStringLiteral("a"),         QStringLiteral("ab"),   QStringLiteral("taskId"),   QStringLiteral("\u4e2d"),
        QStringLiteral("\u00e9"),    QStringLiteral("\uff01"), QStringLiteral("\U0001F600"), QStringLiteral("\ue000"),
        QStringLiteral("k\"q"),      QStringLiteral("z"),
        // Keys that agree in their first eight bytes or differ only past them, a key with a NUL,
        // and keys whose characters above U+E000 fall inside or across the first eight bytes.
        QStringLiteral("abcdefgh"),  QStringLiteral("abcdefghi"), QStringLiteral("abcdefghZ"),
        QStringLiteral("abcdefgh\u4e2d"), QStringLiteral("abcdefgh\U0001F600"), QStringLiteral("abcdefgh\ue000"),
        QStringLiteral("abcdefg\u00e9"), QStringLiteral("abcdef\U0001F600"), QStringLiteral("abcdef\ue000"),
        QString::fromUtf16(u"a\0b", 3), QString::fromUtf16(u"a\0", 2),
    };
    std::mt19937 m_random;
};

// Generated objects through kivsJsonAppendValue, and their members fed to the object writer in
// a shuffled order with repeats, against Qt's text of the same object.
TEST(KivsJsonWriterGenerated, ObjectsMatchQt)
{
    ValueMaker maker(20261215);
    // Shuffling has its own generator, so a change to how members are mixed or repeated does not
    // alter which objects the maker produces.
    std::mt19937 shuffle(7);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const QJsonObject o = maker.object(3);
        const std::string qt = qtCompact(o);
        // ASSERT ends the test at the first mismatch, and the trace names its round. With EXPECT
        // one fault could be reported hundreds of times.
        ASSERT_EQ(ours(o), qt);

        std::vector<std::pair<QString, QJsonValue>> members;
        for (auto it = o.begin(); it != o.end(); ++it)
            members.emplace_back(it.key(), it.value());
        // Iterating a QJsonObject gives its keys already sorted, so without the shuffle the
        // writer's own ordering would go untested.
        std::shuffle(members.begin(), members.end(), shuffle);
        KivsJsonObjectWriter writer;
        // A stale value written first for some keys: the later member must replace it.
        for (const auto &m : members) {
            // About one key in three gets a stale value. These are all written before the loop
            // below gives each key its real value, so any "stale" in the output means an earlier
            // member won. toStdString() keeps the full length, so keys with a NUL arrive whole.
            if (shuffle() % 3 == 0)
                writer.text(m.first.toStdString(), "stale");
        }
        for (const auto &m : members)
            writer.value(m.first.toStdString(), m.second);
        ASSERT_EQ(asString(writer.finish()), qt);
    }
}

} // namespace
