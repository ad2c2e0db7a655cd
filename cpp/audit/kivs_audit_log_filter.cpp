#include "audit/kivs_audit_log_filter.h"

#include "base/kivs_http.h"
#include "base/kivs_time.h"
#include "db/kivs_db_audit_search.h"
#include "db/kivs_db_like.h"

#include <QDateTime>
#include <QStringList>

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

void kivsAuditLogWhere(qint64 tenantId, const KivsAuditLogFilter &f, qint64 highWaterId, QString *where,
                       QVariantList *binds)
{
    // Every substring filter of three characters or more first narrows the rows through the
    // keyword index (a superset of the matches); the LIKE tests below then decide, so the answer is
    // that of the LIKE tests alone.
    const QString match = kivsAuditTrigramMatch({f.username, f.taskId, f.fileId, f.hash, f.keyword});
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
        parts << QStringLiteral("id IN (SELECT rowid FROM audit_event_fts WHERE audit_event_fts MATCH ?)");
        values << match;
    }
    const auto like = [&](const QString &column, const QString &text) {
        if (text.isEmpty())
            return;
        parts << column + QStringLiteral(" LIKE ? ESCAPE '\\'");
        values << kivsLikePattern(text);
    };
    like(QStringLiteral("username"), f.username);
    like(QStringLiteral("task_id"), f.taskId);
    like(QStringLiteral("file_id"), f.fileId);
    if (!f.hash.isEmpty()) {
        parts << QStringLiteral("(file_id LIKE ? ESCAPE '\\' OR COALESCE(details_json, '') LIKE ? ESCAPE '\\')");
        const QString p = kivsLikePattern(f.hash);
        values << p << p;
    }
    if (!f.keyword.isEmpty()) {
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

QString kivsAuditLogPageIdsSql(const KivsAuditLogFilter &f, const QString &where)
{
    // With no other narrowing, SQLite walks the page order and reads every row to test a short
    // substring, which for a rare one is the whole tenant; the index holding the column answers
    // from the index alone and sorts what matched.
    QString index;
    if (kivsAuditTrigramMatch({f.username, f.taskId, f.fileId, f.hash, f.keyword}).isEmpty()) {
        if (!f.username.isEmpty())
            index = QStringLiteral(" INDEXED BY idx_audit_event_username_time");
        else if (!f.taskId.isEmpty())
            index = QStringLiteral(" INDEXED BY idx_audit_event_task_time");
    }
    return QStringLiteral("SELECT id FROM audit_event%1 WHERE %2 ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?")
        .arg(index, where);
}
