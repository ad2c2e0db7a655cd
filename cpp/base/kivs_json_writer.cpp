#include "base/kivs_json_writer.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace {

const char kHex[] = "0123456789abcdef";

// The escape of one ASCII byte, as Qt writes it; false when the byte stands as it is.
inline bool appendEscape(std::string *out, unsigned char c)
{
    if (c >= 0x20 && c != '"' && c != '\\')
        return false;
    out->push_back('\\');
    switch (c) {
    case '"': out->push_back('"'); break;
    case '\\': out->push_back('\\'); break;
    case '\b': out->push_back('b'); break;
    case '\f': out->push_back('f'); break;
    case '\n': out->push_back('n'); break;
    case '\r': out->push_back('r'); break;
    case '\t': out->push_back('t'); break;
    default:
        out->append("u00");
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xf]);
    }
    return true;
}

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view s)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n;
        uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p <= n)
            return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        if ((n == 2 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff)))
            return false;
        p += n + 1;
    }
    return true;
}

void appendUtf8Body(std::string *out, std::string_view utf8)
{
    size_t run = 0; // start of the bytes not yet copied
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out->append(utf8.data() + run, i - run);
        appendEscape(out, c);
        run = i + 1;
    }
    out->append(utf8.data() + run, utf8.size() - run);
}

// UTF-16 text as Qt writes it: UTF-8, the ASCII escapes, and a surrogate without its partner as
// a "\\u" escape of the code unit (no UTF-8 encodes one).
void appendUtf16Body(std::string *out, QStringView text)
{
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    while (p < end) {
        // Most text is printable ASCII that needs no escape: such a run is copied in one step.
        const char16_t *const run = p;
        while (p < end && *p >= 0x20 && *p < 0x80 && *p != u'"' && *p != u'\\')
            ++p;
        if (p != run) {
            const size_t at = out->size();
            out->resize(at + size_t(p - run));
            std::copy(run, p, out->begin() + std::ptrdiff_t(at));
            if (p == end)
                break;
        }
        const char16_t u = *p++;
        if (u < 0x80) {
            if (!appendEscape(out, static_cast<unsigned char>(u)))
                out->push_back(char(u));
        } else if (u < 0x800) {
            out->push_back(char(0xc0 | (u >> 6)));
            out->push_back(char(0x80 | (u & 0x3f)));
        } else if (!QChar::isSurrogate(u)) {
            out->push_back(char(0xe0 | (u >> 12)));
            out->push_back(char(0x80 | ((u >> 6) & 0x3f)));
            out->push_back(char(0x80 | (u & 0x3f)));
        } else if (QChar::isHighSurrogate(u) && p < end && QChar::isLowSurrogate(*p)) {
            const char32_t c = QChar::surrogateToUcs4(u, *p++);
            out->push_back(char(0xf0 | (c >> 18)));
            out->push_back(char(0x80 | ((c >> 12) & 0x3f)));
            out->push_back(char(0x80 | ((c >> 6) & 0x3f)));
            out->push_back(char(0x80 | (c & 0x3f)));
        } else {
            out->append("\\u");
            out->push_back(kHex[(u >> 12) & 0xf]);
            out->push_back(kHex[(u >> 8) & 0xf]);
            out->push_back(kHex[(u >> 4) & 0xf]);
            out->push_back(kHex[u & 0xf]);
        }
    }
}

// Whether UTF-8 key `a` sorts before `b` where QJsonObject keeps it: in UTF-16 code unit order.
// That is byte order except that characters above U+FFFF (surrogate pairs, lead bytes F0-F4) come
// before U+E000..U+FFFF (lead bytes EE, EF). At the first differing byte of two UTF-8 texts both
// bytes are lead bytes, or continuation bytes under the same lead, so the lead decides.
bool keyLess(std::string_view a, std::string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    const auto [pa, pb] = std::mismatch(a.data(), a.data() + n, b.data());
    if (pa == a.data() + n)
        return a.size() < b.size();
    const auto x = static_cast<unsigned char>(*pa);
    const auto y = static_cast<unsigned char>(*pb);
    if (x >= 0xee && y >= 0xee && (x >= 0xf0) != (y >= 0xf0))
        return x >= 0xf0;
    return x < y;
}

void appendNumber(std::string *out, double d)
{
    if (!std::isfinite(d)) {
        out->append("null");
        return;
    }
    const QByteArray n = QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
    out->append(n.constData(), size_t(n.size()));
}

void appendInteger(std::string *out, qint64 v)
{
    char digits[24];
    char *end = digits + sizeof digits;
    char *p = end;
    // Through the unsigned value, so the smallest integer has its digits too.
    quint64 u = v < 0 ? 0 - quint64(v) : quint64(v);
    do {
        *--p = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        *--p = '-';
    out->append(p, size_t(end - p));
}

void appendArray(std::string *out, const QJsonArray &array);
void appendObject(std::string *out, const QJsonObject &object);

void appendValue(std::string *out, const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out->append("null");
        break;
    case QJsonValue::Bool:
        out->append(v.toBool() ? "true" : "false");
        break;
    case QJsonValue::Double: {
        // Qt keeps whole numbers that fit 64 bits as integers and writes them exactly.
        const QVariant var = v.toVariant();
        if (var.typeId() == QMetaType::LongLong)
            appendInteger(out, var.toLongLong());
        else
            appendNumber(out, v.toDouble());
        break;
    }
    case QJsonValue::String:
        kivsJsonAppendString(out, v.toString());
        break;
    case QJsonValue::Array:
        appendArray(out, v.toArray());
        break;
    case QJsonValue::Object:
        appendObject(out, v.toObject());
        break;
    }
}

void appendArray(std::string *out, const QJsonArray &array)
{
    out->push_back('[');
    bool first = true;
    for (const QJsonValue &v : array) {
        if (!first)
            out->push_back(',');
        first = false;
        appendValue(out, v);
    }
    out->push_back(']');
}

void appendObject(std::string *out, const QJsonObject &object)
{
    // QJsonObject iterates its members in key order already.
    out->push_back('{');
    bool first = true;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!first)
            out->push_back(',');
        first = false;
        kivsJsonAppendString(out, it.key());
        out->push_back(':');
        appendValue(out, it.value());
    }
    out->push_back('}');
}

QByteArray toBytes(const std::string &s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

} // namespace

void kivsJsonAppendString(std::string *out, std::string_view utf8)
{
    // Qt replaces each bad sequence by U+FFFD as it reads the column, and drops a byte order mark
    // that opens it; such text goes through QString::fromUtf8 as Qt's would.
    if (utf8.substr(0, 3) == "\xef\xbb\xbf" || !isValidUtf8(utf8)) {
        kivsJsonAppendString(out, QString::fromUtf8(utf8.data(), qsizetype(utf8.size())));
        return;
    }
    out->push_back('"');
    appendUtf8Body(out, utf8);
    out->push_back('"');
}

void kivsJsonAppendString(std::string *out, QStringView text)
{
    out->push_back('"');
    appendUtf16Body(out, text);
    out->push_back('"');
}

void kivsJsonAppendValue(std::string *out, const QJsonValue &value)
{
    appendValue(out, value);
}

// ---- objects ---------------------------------------------------------------------------------

void KivsJsonObjectWriter::begin(std::string_view key)
{
    Member m;
    // Two keys whose first eight bytes differ sort as those bytes read as one big-endian number,
    // unless one of the bytes is 0xEE or above (where UTF-16 order leaves byte order); a shorter
    // key's zero padding sorts before any longer key's byte, and equal prefixes go to keyLess.
    m.order = uint32_t(m_members.size());
    m.plainPrefix = true;
    m.prefix = 0;
    for (size_t i = 0; i < 8; ++i) {
        const unsigned char c = i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
        m.plainPrefix = m.plainPrefix && c < 0xee;
        m.prefix = (m.prefix << 8) | c;
    }
    m.keyAt = uint32_t(m_buf.size());
    m.keyLen = uint32_t(key.size());
    m_buf.append(key);
    m.valueAt = uint32_t(m_buf.size());
    m.valueLen = 0;
    m_members.push_back(m);
}

void KivsJsonObjectWriter::end()
{
    Member &m = m_members.back();
    m.valueLen = uint32_t(m_buf.size() - m.valueAt);
}

void KivsJsonObjectWriter::text(std::string_view key, std::string_view utf8)
{
    begin(key);
    kivsJsonAppendString(&m_buf, utf8);
    end();
}

void KivsJsonObjectWriter::text(std::string_view key, QStringView value)
{
    begin(key);
    kivsJsonAppendString(&m_buf, value);
    end();
}

void KivsJsonObjectWriter::integer(std::string_view key, qint64 value)
{
    begin(key);
    appendInteger(&m_buf, value);
    end();
}

void KivsJsonObjectWriter::number(std::string_view key, double value)
{
    begin(key);
    appendNumber(&m_buf, value);
    end();
}

void KivsJsonObjectWriter::boolean(std::string_view key, bool value)
{
    begin(key);
    m_buf.append(value ? "true" : "false");
    end();
}

void KivsJsonObjectWriter::null(std::string_view key)
{
    begin(key);
    m_buf.append("null");
    end();
}

void KivsJsonObjectWriter::raw(std::string_view key, std::string_view json)
{
    begin(key);
    m_buf.append(json);
    end();
}

void KivsJsonObjectWriter::value(std::string_view key, const QJsonValue &v)
{
    begin(key);
    appendValue(&m_buf, v);
    end();
}

void KivsJsonObjectWriter::finishInto(std::string *out)
{
    const char *base = m_buf.data();
    const auto keyOf = [base](const Member &m) { return std::string_view(base + m.keyAt, m.keyLen); };
    // Repeated keys stay in the order they were written, so the last one can win.
    std::sort(m_members.begin(), m_members.end(), [&keyOf](const Member &a, const Member &b) {
        if (a.plainPrefix && b.plainPrefix && a.prefix != b.prefix)
            return a.prefix < b.prefix;
        const std::string_view ka = keyOf(a);
        const std::string_view kb = keyOf(b);
        if (keyLess(ka, kb))
            return true;
        if (keyLess(kb, ka))
            return false;
        return a.order < b.order;
    });
    out->push_back('{');
    bool first = true;
    for (size_t i = 0; i < m_members.size(); ++i) {
        const Member &m = m_members[i];
        if (i + 1 < m_members.size() && keyOf(m_members[i + 1]) == keyOf(m))
            continue;
        if (!first)
            out->push_back(',');
        first = false;
        kivsJsonAppendString(out, keyOf(m));
        out->push_back(':');
        out->append(base + m.valueAt, m.valueLen);
    }
    out->push_back('}');
    m_buf.clear();
    m_members.clear();
}

QByteArray KivsJsonObjectWriter::finish()
{
    std::string out;
    out.reserve(m_buf.size() + 4 * m_members.size() + 2);
    finishInto(&out);
    return toBytes(out);
}

// ---- arrays ----------------------------------------------------------------------------------

void KivsJsonArrayWriter::separate()
{
    m_buf.push_back(m_count == 0 ? '[' : ',');
    ++m_count;
}

void KivsJsonArrayWriter::text(std::string_view utf8)
{
    separate();
    kivsJsonAppendString(&m_buf, utf8);
}

void KivsJsonArrayWriter::text(QStringView value)
{
    separate();
    kivsJsonAppendString(&m_buf, value);
}

void KivsJsonArrayWriter::integer(qint64 value)
{
    separate();
    appendInteger(&m_buf, value);
}

void KivsJsonArrayWriter::raw(std::string_view json)
{
    separate();
    m_buf.append(json);
}

void KivsJsonArrayWriter::value(const QJsonValue &v)
{
    separate();
    appendValue(&m_buf, v);
}

void KivsJsonArrayWriter::finishInto(std::string *out)
{
    if (m_count == 0)
        out->append("[]");
    else {
        out->append(m_buf);
        out->push_back(']');
    }
    m_buf.clear();
    m_count = 0;
}

QByteArray KivsJsonArrayWriter::finish()
{
    std::string out;
    finishInto(&out);
    return toBytes(out);
}

// ---- pages -----------------------------------------------------------------------------------

KivsJsonPageWriter::KivsJsonPageWriter(qint64 total, int pageIdx, int pageRow) : m_total(total)
{
    // The members in Qt's key order: "pageCnt" < "pageIdx" < "pageRow" < "rows" < "total".
    std::string head = "{\"pageCnt\":";
    appendInteger(&head, pageRow >= 1 ? (total + pageRow - 1) / pageRow : 0);
    head += ",\"pageIdx\":";
    appendInteger(&head, pageIdx);
    head += ",\"pageRow\":";
    appendInteger(&head, pageRow);
    head += ",\"rows\":[";
    m_page.append(head.data(), qsizetype(head.size()));
}

void KivsJsonPageWriter::row(std::string_view json)
{
    if (!m_empty)
        m_page.append(',');
    m_empty = false;
    m_page.append(json.data(), qsizetype(json.size()));
}

void KivsJsonPageWriter::row(KivsJsonObjectWriter *row)
{
    m_row.clear();
    row->finishInto(&m_row);
    this->row(std::string_view(m_row));
}

KivsJsonBytes KivsJsonPageWriter::finish()
{
    std::string tail = "],\"total\":";
    appendInteger(&tail, m_total);
    tail += '}';
    m_page.append(tail.data(), qsizetype(tail.size()));
    return KivsJsonBytes{std::move(m_page)};
}

qint64 kivsJsonMemberInteger(const QJsonObject &o, const char *key, qint64 def)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isDouble())
        return static_cast<qint64>(v.toDouble());
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        return ok ? n : def;
    }
    return def;
}
