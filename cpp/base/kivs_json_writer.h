// Compact JSON written straight as bytes, in exactly the form QJsonDocument::Compact gives for the
// same values: object members in key order (a later member of the same key replaces the earlier),
// the same string escapes, integers as written, doubles in Qt's shortest form. The busy list
// answers build their rows with it instead of QJsonObject trees: a tree costs an allocation and a
// UTF-16 copy per member and is walked again to serialise; here a member costs a few bytes appended
// to one buffer. Answers built either way read the same to clients, byte for byte.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The compact text of a JSON object, as a service returns its answer's "data" already written
// (see kivsBind, routes/kivs_route_row.h): the server puts it in the envelope as it is.
struct KivsJsonBytes {
    QByteArray json;
};

// Appends `text` as a JSON string (quotes included). Text that is not valid UTF-8 is read as
// QString::fromUtf8 reads it (bad sequences replaced, a leading byte order mark dropped), so the
// bytes equal Qt's for the same column. A lone surrogate in UTF-16 text is written as its "\u"
// escape, as Qt writes it.
void kivsJsonAppendString(std::string *out, std::string_view utf8);
void kivsJsonAppendString(std::string *out, QStringView text);
// Appends any Qt JSON value in Qt's compact form.
void kivsJsonAppendValue(std::string *out, const QJsonValue &value);

// One JSON object. Members may be added in any order; finish() writes them sorted by key as
// QJsonObject sorts them. Keys are UTF-8 text.
class KivsJsonObjectWriter {
public:
    void text(std::string_view key, std::string_view utf8);
    void text(std::string_view key, QStringView value);
    void text(std::string_view key, const QString &value) { text(key, QStringView(value)); }
    void text(std::string_view key, const char *ascii) { text(key, std::string_view(ascii)); }
    void integer(std::string_view key, qint64 value);
    void number(std::string_view key, double value); // as Qt writes a double
    void boolean(std::string_view key, bool value);
    void null(std::string_view key);
    // An encoded JSON value (an object or array another writer finished, say).
    void raw(std::string_view key, std::string_view json);
    void raw(std::string_view key, const QByteArray &json) { raw(key, std::string_view(json.constData(), json.size())); }
    void value(std::string_view key, const QJsonValue &value);
    bool isEmpty() const { return m_members.empty(); }

    // "{...}" with the members in key order. The writer is empty again afterwards.
    QByteArray finish();
    void finishInto(std::string *out);
    // The finished object as text of its own.
    std::string finishText()
    {
        std::string json;
        finishInto(&json);
        return json;
    }

private:
    struct Member {
        uint32_t keyAt, keyLen, valueAt, valueLen;
        uint32_t order;       // position among the members written
        bool plainPrefix;     // whether `prefix` alone may order two keys
        uint64_t prefix;      // the key's first eight bytes, big-endian, zero-padded
    };
    void begin(std::string_view key);
    void end();

    std::string m_buf;
    std::vector<Member> m_members;
};

// One JSON array; values stay in the order they were appended.
class KivsJsonArrayWriter {
public:
    void text(std::string_view utf8);
    void text(QStringView value);
    void integer(qint64 value);
    void raw(std::string_view json);
    void raw(const QByteArray &json) { raw(std::string_view(json.constData(), json.size())); }
    void value(const QJsonValue &value);
    bool isEmpty() const { return m_count == 0; }
    qsizetype size() const { return m_count; }

    // "[...]". The writer is empty again afterwards.
    QByteArray finish();
    void finishInto(std::string *out);

private:
    void separate();

    std::string m_buf;
    qsizetype m_count = 0;
};

// A list page {"pageCnt", "pageIdx", "pageRow", "rows", "total"}, as kivsPageData builds it,
// written as its rows come. Each row goes straight into the answer's bytes, so a page of several
// megabytes is written once instead of being copied from a rows array into an object and then
// into the answer.
class KivsJsonPageWriter {
public:
    KivsJsonPageWriter(qint64 total, int pageIdx, int pageRow);
    void row(std::string_view json);
    // Finishes `row` into the page; the writer is empty again afterwards.
    void row(KivsJsonObjectWriter *row);
    // The page; the writer must not be used afterwards.
    KivsJsonBytes finish();

private:
    QByteArray m_page;
    std::string m_row;
    qint64 m_total;
    bool m_empty = true;
};

// A member read as a 64-bit integer: a number, or a text holding one; else `def`.
qint64 kivsJsonMemberInteger(const QJsonObject &o, const char *key, qint64 def = 0);
