/*
 * Tests, makes and parses the identifier texts of the task model. The character tests build on one
 * another: hasControlCharacter feeds hasControlOrBidiCharacter, which isSafeFileName uses, so a
 * change to the first reaches file names as well. Makers that take a number answer an out-of-range
 * one with an empty text, which callers have to check for. makeChunkName and parseChunkName are
 * inverses over 0 to 999999. The only lasting state is the boot identity, fixed once it is made.
 */
#include "base/kivs_ids.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QUuid>

#include <algorithm>

namespace {

// The 32 symbols stand in ascending ASCII order, so encoded texts of equal length sort as their
// values do; reordering them would break that.
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr qsizetype kChunkNameLength = 6;
constexpr qsizetype kMaxNodeNameLength = 64;

bool asciiLetterOrDigit(QChar c)
{
    // Explicit ranges, because QChar's own letter and digit tests also accept characters outside
    // ASCII.
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9');
}

bool emailShaped(const QString &s, const QString &domain)
{
    // The dot is what tells an e-mail domain from a bare node name, so "amy@node1" fails here.
    if (!domain.contains(QLatin1Char('.')) || domain.startsWith(QLatin1Char('.'))
        || domain.endsWith(QLatin1Char('.')))
        return false;
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (u < 0x21 || u > 0x7E || u == u'/' || u == u'\\')
            return false;
    }
    return true;
}

// C0 (below 0x20), DEL and C1 (0x80-0x9F): the characters no text others see may hold.
bool isControlCharacter(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

// U+2028 and U+2029 break a line as a line feed does, where the text is shown.
bool isLineOrParagraphSeparator(QChar c)
{
    return c.unicode() == 0x2028 || c.unicode() == 0x2029;
}

// The embeddings and overrides U+202A-U+202E and the isolates U+2066-U+2069: they reorder what
// follows them where the text is shown. The marks U+200E and U+200F reorder nothing of their own.
bool isBidiControl(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

bool nodeNameShaped(const QString &domain)
{
    // The empty test must come before front(), which needs a first character. Names such as "..",
    // "-x" and "_x" fail on that character.
    if (domain.isEmpty() || domain.size() > kMaxNodeNameLength || !asciiLetterOrDigit(domain.front()))
        return false;
    for (QChar c : domain) {
        if (!asciiLetterOrDigit(c) && c != QLatin1Char('-') && c != QLatin1Char('.')
            && c != QLatin1Char('_'))
            return false;
    }
    return true;
}

} // namespace

bool isSafeId(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (QChar c : text) {
        // A dot is not accepted, so neither "." nor ".." can pass as an id.
        if (!asciiLetterOrDigit(c) && c != QLatin1Char('-') && c != QLatin1Char('_'))
            return false;
    }
    return true;
}

bool isTenantStorageSegmentForm(const QString &text)
{
    const QLatin1String prefix("tenant-");
    // The bare prefix is refused. Leading zeros pass, so "tenant-007" has the form although
    // tenantStorageSegment never writes it.
    if (!text.startsWith(prefix) || text.size() == prefix.size())
        return false;
    for (qsizetype i = prefix.size(); i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return false;
    }
    return true;
}

bool isValidCorpId(const QString &text)
{
    return text.size() <= kKivsMaxCorpIdLength && isSafeId(text);
}

bool hasControlCharacter(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(),
                       [](QChar c) { return isControlCharacter(c) || isLineOrParagraphSeparator(c); });
}

bool hasControlCharacterBesidesLineBreaks(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return isControlCharacter(c) && c != QLatin1Char('\n') && c != QLatin1Char('\r') && c != QLatin1Char('\t');
    });
}

bool hasControlOrBidiCharacter(const QString &text)
{
    return hasControlCharacter(text) || std::any_of(text.cbegin(), text.cend(), isBidiControl);
}

bool isSafeFileName(const QString &name)
{
    constexpr qsizetype kMaxNameBytes = 255;
    // The limit counts UTF-8 bytes, not characters: 100 Chinese characters of three bytes each
    // make 300 and are refused.
    if (name.isEmpty() || name.toUtf8().size() > kMaxNameBytes)
        return false;
    return !hasControlOrBidiCharacter(name) && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

bool parseChunkName(const QString &text, int *index)
{
    if (text.size() != kChunkNameLength)
        return false;
    int value = 0;
    for (QChar c : text) {
        // ASCII digits only, so each chunk index has exactly one spelling on disk and in URLs.
        const char16_t u = c.unicode();
        if (u < u'0' || u > u'9')
            return false;
        // "000042" gives 42; six digits reach 999999 at most, so the int cannot overflow.
        value = value * 10 + (u - u'0');
    }
    if (value >= kMaxChunkNames)
        return false;
    if (index)
        *index = value;
    return true;
}

QString makeFileOutboundPolicyId()
{
    return QStringLiteral("FOP%1").arg(makeTaskId());
}

QString makeTaskId()
{
    QString id(26, QLatin1Char('0'));
    quint64 t = static_cast<quint64>(QDateTime::currentMSecsSinceEpoch());
    // Fills positions 9 down to 0 with five bits each, lowest bits last: t = 33 ends in "11",
    // being 1 * 32 + 1. With the highest bits in front, ids from a later millisecond sort after
    // earlier ones; within one millisecond the order is random.
    for (int pos = 9; pos >= 0; --pos) {
        id[pos] = QLatin1Char(kCrockford[t & 31]);
        t >>= 5;
    }
    QRandomGenerator *random = QRandomGenerator::system();
    // The shift keeps the top 5 of 32 random bits, an index of 0 to 31 that always lies in the
    // table; 16 positions give 80 random bits.
    for (int pos = 10; pos < 26; ++pos)
        id[pos] = QLatin1Char(kCrockford[random->generate() >> 27]);
    return id;
}

QString makeDisplayNo(qint64 number)
{
    // The width is a minimum: 42 gives "000042", while 1234567 keeps all seven digits.
    return number <= 0 ? QString() : QStringLiteral("%1").arg(number, 6, 10, QLatin1Char('0'));
}

QString makeFileId(qint32 number)
{
    return number <= 0 ? QString() : QStringLiteral("F%1").arg(number, 6, 10, QLatin1Char('0'));
}

QString makeChunkName(qint32 index)
{
    // Padding never shortens a number, so 1000000 would get seven digits and parseChunkName would
    // refuse it.
    if (index < 0 || index >= kMaxChunkNames)
        return {};
    return QStringLiteral("%1").arg(index, 6, 10, QLatin1Char('0'));
}

QString tenantStorageSegment(qint64 tenantId)
{
    return tenantId <= 0 ? QString() : QStringLiteral("tenant-%1").arg(tenantId);
}

DstTarget parseDst(const QString &address)
{
    DstTarget out;
    const QString s = address.trimmed();
    // Builds a fresh record, so an invalid result has every field but kind empty.
    const auto invalid = [] {
        DstTarget t;
        t.kind = QStringLiteral("invalid");
        return t;
    };
    if (s.isEmpty())
        return invalid();
    const qsizetype at = s.indexOf(QLatin1Char('@'));
    // Without "@" the whole text is the user and node stays empty.
    if (at < 0) {
        if (!isSafeId(s))
            return invalid();
        out.kind = out.type = QStringLiteral("user");
        out.user = out.address = s;
        return out;
    }
    // Exactly one "@" with text on both sides, so local and domain below are never empty.
    if (s.indexOf(QLatin1Char('@'), at + 1) >= 0 || at == 0 || at == s.size() - 1)
        return invalid();
    const QString local = s.left(at);
    const QString domain = s.mid(at + 1);
    if (emailShaped(s, domain)) {
        out.kind = out.type = QStringLiteral("email");
    } else if (isSafeId(local) && nodeNameShaped(domain)) {
        out.kind = QStringLiteral("xferUser");
        out.type = QStringLiteral("user");
    } else {
        return invalid();
    }
    out.user = local;
    out.node = domain;
    out.address = s;
    return out;
}

const QString &kivsProcessBootId()
{
    // A local static is initialised once even when threads race to the first call. Id128 writes
    // the UUID without braces or hyphens, hence 32 characters.
    static const QString id = QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128));
    return id;
}

QLatin1String kivsBootIdComparison(KivsBootWork work)
{
    return work == KivsBootWork::ThisProcess ? QLatin1String("=") : QLatin1String("<>");
}
