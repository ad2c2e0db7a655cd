#include "audit/kivs_audit_log_filter.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_time.h"
#include "db/kivs_db_audit_search.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_raw.h"

#include <QDateTime>
#include <QSqlQuery>
#include <QStringList>

#include <algorithm>
#include <limits>
#include <vector>

namespace kivsaudit {

int pageIdxFrom(const QJsonObject &request, QString *err)
{
    const int idx = kivsReqInt(request, QStringLiteral("pageIdx"), 0);
    if (idx < 0) {
        if (err)
            *err = QStringLiteral("bad_page_idx");
        return 0;
    }
    return idx;
}

int pageRowFrom(const QJsonObject &request, QString *err)
{
    const int row = kivsReqInt(request, QStringLiteral("pageRow"), 25);
    if (row < 1 || row > 500) {
        if (err)
            *err = QStringLiteral("bad_page_row");
        return 0;
    }
    return row;
}

} // namespace kivsaudit

KivsAuditLogFilter kivsAuditLogFilter(const QJsonObject &r)
{
    KivsAuditLogFilter f;
    f.eventType = kivsReqString(r, QStringLiteral("eventType"));
    f.severity = kivsReqString(r, QStringLiteral("severity"));
    f.username = kivsReqString(r, QStringLiteral("username"));
    f.taskId = kivsReqString(r, QStringLiteral("taskId"), kivsReqString(r, QStringLiteral("task")));
    f.fileId = kivsReqString(r, QStringLiteral("fileId"), kivsReqString(r, QStringLiteral("file")));
    f.hash = kivsReqString(r, QStringLiteral("hash"));
    f.keyword = kivsReqString(r, QStringLiteral("kw"), kivsReqString(r, QStringLiteral("keyword")));
    f.begin = kivsReqString(r, QStringLiteral("begin"));
    f.end = kivsReqString(r, QStringLiteral("end"));
    f.beginAt = kivsParseLocalTime(f.begin);
    f.endAt = kivsParseLocalTime(f.end);
    return f;
}

QJsonObject KivsAuditLogFilter::snapshot() const
{
    return QJsonObject{{QStringLiteral("eventType"), eventType}, {QStringLiteral("severity"), severity},
                       {QStringLiteral("username"), username},   {QStringLiteral("taskId"), taskId},
                       {QStringLiteral("fileId"), fileId},       {QStringLiteral("hash"), hash},
                       {QStringLiteral("kw"), keyword},          {QStringLiteral("begin"), begin},
                       {QStringLiteral("end"), end},             {QStringLiteral("beginAt"), QString::number(beginAt)},
                       {QStringLiteral("endAt"), QString::number(endAt)}};
}

namespace {
// A stored bound: a decimal text as is, a number when its whole part is 0 or more.
void restoreTime(const QJsonObject &snapshot, const QString &key, qint64 *target)
{
    const QJsonValue v = snapshot.value(key);
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok, 10);
        if (ok)
            *target = n;
    } else if (v.isDouble()) {
        const double d = v.toDouble();
        if (d >= 0 && d < 9223372036854775807.0)
            *target = static_cast<qint64>(d);
    }
}
} // namespace

KivsAuditLogFilter kivsAuditLogFilterFromSnapshot(const QJsonObject &snapshot)
{
    KivsAuditLogFilter f = kivsAuditLogFilter(snapshot);
    restoreTime(snapshot, QStringLiteral("beginAt"), &f.beginAt);
    restoreTime(snapshot, QStringLiteral("endAt"), &f.endAt);
    return f;
}

namespace {

// The keyword index that narrows the filter's rows and its MATCH expression: the trigrams of every
// substring member of three characters or more; else, for a keyword of one or two characters, its
// characters in the index of pairs; else none (an empty expression).
struct IndexMatch {
    QString table;
    QString expression;
    // The index's rows are exactly those the keyword's LIKE tests find, which then need not run:
    // true of the index of pairs, which holds every character and pair of every column as LIKE
    // compares them; the trigrams only narrow.
    bool keywordExact = false;
};

IndexMatch indexMatch(const KivsAuditLogFilter &f)
{
    QString expression = kivsAuditTrigramMatch({f.username, f.taskId, f.fileId, f.hash, f.keyword});
    if (!expression.isEmpty())
        return {QStringLiteral("audit_event_fts"), expression};
    expression = kivsAuditBigramMatch(f.keyword);
    if (!expression.isEmpty())
        return {QStringLiteral("audit_event_bigram"), expression, true};
    return {};
}

bool hasIndexMatch(const KivsAuditLogFilter &f)
{
    return !indexMatch(f).expression.isEmpty();
}

// The distinct non-NULL values of `column` among the tenant's system records, smallest first, as
// the recursive table v(x): each step seeks the next larger value in the index that leads with
// (tenant_id, event_category, column), and the last row is NULL. Binds: the tenant id twice.
QString distinctValuesCte(const QString &column, const QString &limit = QString())
{
    return QStringLiteral("WITH RECURSIVE v(x) AS (SELECT (SELECT MIN(%1) FROM audit_event WHERE tenant_id=? AND "
                          "event_category='system') UNION ALL SELECT (SELECT MIN(%1) FROM audit_event WHERE "
                          "tenant_id=? AND event_category='system' AND %1>x) FROM v WHERE x IS NOT NULL%2)")
        .arg(column, limit);
}

} // namespace

KivsAuditDistinctLookups kivsAuditDistinctLookups(QSqlDatabase db, qint64 tenantId, const KivsAuditLogFilter &f,
                                                  int limit)
{
    KivsAuditDistinctLookups out;
    // A longer member brings the keyword index, which narrows the records before any short test.
    if (hasIndexMatch(f))
        return out;
    const auto few = [&](const QString &column) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        q.prepare(distinctValuesCte(column, QStringLiteral(" LIMIT ?")) + QStringLiteral(" SELECT COUNT(x) FROM v"));
        q.addBindValue(tenantId);
        q.addBindValue(tenantId);
        q.addBindValue(limit + 1);
        return q.exec() && q.next() && q.value(0).toLongLong() <= limit;
    };
    out.username = !f.username.isEmpty() && few(QStringLiteral("username"));
    out.taskId = !f.taskId.isEmpty() && few(QStringLiteral("task_id"));
    return out;
}

void kivsAuditLogWhere(qint64 tenantId, const KivsAuditLogFilter &f, qint64 highWaterId, QString *where,
                       QVariantList *binds, const KivsAuditDistinctLookups &lookups)
{
    // Every substring filter of three characters or more, or else a keyword of one or two, first
    // narrows the rows through a keyword index (a superset of the matches); the LIKE tests below
    // then decide, so the answer is that of the LIKE tests alone. A short keyword's rows are those
    // of its index, and its LIKE tests are left out.
    const IndexMatch index = indexMatch(f);
    const QString &match = index.expression;
    // With the keyword index the rows come from it; a unary "+" keeps SQLite from walking an index
    // of the tenant instead (without statistics it would, testing every row against the list).
    const QString column = match.isEmpty() ? QString() : QStringLiteral("+");
    QStringList parts;
    QVariantList values;
    parts << column + QStringLiteral("tenant_id=?");
    values << tenantId;
    parts << column + QStringLiteral("event_category='system'");
    if (highWaterId >= 0) {
        parts << column + QStringLiteral("id<=?");
        values << highWaterId;
    }
    if (!f.eventType.isEmpty()) {
        parts << column + QStringLiteral("event_type=?");
        values << f.eventType;
    }
    if (!f.severity.isEmpty()) {
        parts << column + QStringLiteral("severity=?");
        values << f.severity;
    }
    if (!match.isEmpty()) {
        parts << QStringLiteral("id IN (SELECT rowid FROM %1 WHERE %1 MATCH ?)").arg(index.table);
        values << match;
    }
    const auto like = [&](const QString &column, const QString &text, bool onDistinctValues = false) {
        if (text.isEmpty())
            return;
        if (onDistinctValues && match.isEmpty()) {
            parts << column + QStringLiteral(" IN (") + distinctValuesCte(column)
                    + QStringLiteral(" SELECT x FROM v WHERE x LIKE ? ESCAPE '\\')");
            values << tenantId << tenantId;
        } else {
            parts << column + QStringLiteral(" LIKE ? ESCAPE '\\'");
        }
        values << kivsLikePattern(text);
    };
    like(QStringLiteral("username"), f.username, lookups.username);
    like(QStringLiteral("task_id"), f.taskId, lookups.taskId);
    like(QStringLiteral("file_id"), f.fileId);
    if (!f.hash.isEmpty()) {
        parts << QStringLiteral("(file_id LIKE ? ESCAPE '\\' OR COALESCE(details_json, '') LIKE ? ESCAPE '\\')");
        const QString p = kivsLikePattern(f.hash);
        values << p << p;
    }
    if (!f.keyword.isEmpty() && !index.keywordExact) {
        QStringList alternatives;
        int column = 0;
        for (const char *c : kKivsAuditKeywordColumns) {
            alternatives << (column++ < kKivsAuditKeywordPlainColumns
                                 ? QLatin1String(c) + QStringLiteral(" LIKE ? ESCAPE '\\'")
                                 : QStringLiteral("COALESCE(%1, '') LIKE ? ESCAPE '\\'").arg(QLatin1String(c)));
        }
        parts << QLatin1Char('(') + alternatives.join(QStringLiteral(" OR ")) + QLatin1Char(')');
        const QString p = kivsLikePattern(f.keyword);
        for (int i = 0; i < alternatives.size(); ++i)
            values << p;
    }
    if (f.beginAt > 0) {
        parts << column + QStringLiteral("created_at>=?");
        values << f.beginAt;
    }
    if (f.endAt > 0) {
        parts << column + QStringLiteral("created_at<=?");
        values << f.endAt;
    }
    if (where)
        *where = parts.join(QStringLiteral(" AND "));
    if (binds)
        *binds = values;
}

QString kivsAuditLogPageIdsSql(const KivsAuditLogFilter &f, const QString &where, bool withTotal)
{
    // With no other narrowing, SQLite walks the page order and reads every row to test a short
    // substring, which for a rare one is the whole tenant; the index holding the column answers
    // from the index alone and sorts what matched.
    QString index;
    if (!hasIndexMatch(f)) {
        if (!f.username.isEmpty())
            index = QStringLiteral(" INDEXED BY idx_audit_event_username_time");
        else if (!f.taskId.isEmpty())
            index = QStringLiteral(" INDEXED BY idx_audit_event_task_time");
    }
    return QStringLiteral("SELECT id%1 FROM audit_event%2 WHERE %3 ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?")
        .arg(withTotal ? QStringLiteral(", COUNT(*) OVER () AS total") : QString(), index, where);
}

bool kivsAuditLogPageReadsAll(const KivsAuditLogFilter &f, const KivsAuditDistinctLookups &lookups)
{
    // Rows that come from a keyword index are all read and then put in page order.
    if (hasIndexMatch(f))
        return true;
    if (!f.username.isEmpty())
        return !lookups.username;
    return !f.taskId.isEmpty() && !lookups.taskId;
}

bool kivsAuditLogMarkedPage(QSqlDatabase db, qint64 tenantId, const KivsAuditLogFilter &f, qint64 offset, int pageRow,
                            KivsAuditMarkedPage *page, QString *err, qsizetype fewMatches)
{
    *page = KivsAuditMarkedPage();
    const bool keywordOnly = f.eventType.isEmpty() && f.severity.isEmpty() && f.username.isEmpty()
        && f.taskId.isEmpty() && f.fileId.isEmpty() && f.hash.isEmpty();
    const IndexMatch index = indexMatch(f);
    if (!keywordOnly || !index.keywordExact)
        return true;
    // The marks and the walk read one snapshot, so every mark is of a record the walk can meet.
    KivsReadTransaction snapshot(db);
    // One bit per id from the first marked one on, grown as the ids come in ascending order; ids
    // spread over more than 2^27 (a 16 MiB bitmap) are left to the plain statements.
    constexpr qint64 kMaxSpan = qint64(1) << 27;
    std::vector<quint64> bits;
    qint64 first = -1;
    qsizetype marks = 0;
    {
        KivsRawStatement ids(db, "SELECT rowid FROM audit_event_bigram WHERE audit_event_bigram MATCH ? ORDER BY rowid");
        ids.bind(1, index.expression);
        while (ids.next()) {
            const qint64 id = ids.int64(0);
            if (first < 0)
                first = id;
            const qint64 bit = id - first;
            if (bit >= kMaxSpan)
                return true;
            if (size_t(bit >> 6) >= bits.size())
                bits.resize(size_t(bit >> 6) + 1);
            bits[size_t(bit >> 6)] |= quint64(1) << (bit & 63);
            ++marks;
        }
        if (!ids.ok()) {
            kivsSetErr(err, QStringLiteral("audit_query_failed:%1").arg(ids.error()));
            return false;
        }
    }
    if (marks == 0 || marks < fewMatches)
        return true;
    const qint64 span = qint64(bits.size()) * 64;

    KivsRawStatement walk(db, kKivsAuditMarkedWalkSql);
    walk.bind(1, tenantId);
    walk.bind(2, f.beginAt > 0 ? f.beginAt : std::numeric_limits<qint64>::min());
    walk.bind(3, f.endAt > 0 ? f.endAt : std::numeric_limits<qint64>::max());
    qint64 seen = 0;
    while (walk.next()) {
        const qint64 bit = walk.int64(0) - first;
        if (bit < 0 || bit >= span || !((bits[size_t(bit >> 6)] >> (bit & 63)) & 1))
            continue;
        if (seen >= offset && seen < offset + pageRow)
            page->ids << first + bit;
        ++seen;
    }
    if (!walk.ok()) {
        kivsSetErr(err, QStringLiteral("audit_query_failed:%1").arg(walk.error()));
        *page = KivsAuditMarkedPage();
        return false;
    }
    page->used = true;
    page->total = seen;
    return true;
}
