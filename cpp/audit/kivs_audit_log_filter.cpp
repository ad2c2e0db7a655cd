#include "audit/kivs_audit_log_filter.h"

#include "base/kivs_http.h"
#include "base/kivs_time.h"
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
    QStringList parts;
    QVariantList values;
    parts << QStringLiteral("tenant_id=?");
    values << tenantId;
    parts << QStringLiteral("event_category='system'");
    if (highWaterId >= 0) {
        parts << QStringLiteral("id<=?");
        values << highWaterId;
    }
    if (!f.eventType.isEmpty()) {
        parts << QStringLiteral("event_type=?");
        values << f.eventType;
    }
    if (!f.severity.isEmpty()) {
        parts << QStringLiteral("severity=?");
        values << f.severity;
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
        static const char *const plain[] = {"event_type", "severity", "corp_id", "node_id"};
        static const char *const nullable[] = {"username", "source_ip",   "task_id",     "file_id",
                                               "src_node", "dst_node",    "src_address", "dst_address",
                                               "status",   "error_code",  "details_json"};
        QStringList alternatives;
        for (const char *c : plain)
            alternatives << QLatin1String(c) + QStringLiteral(" LIKE ? ESCAPE '\\'");
        for (const char *c : nullable)
            alternatives << QStringLiteral("COALESCE(%1, '') LIKE ? ESCAPE '\\'").arg(QLatin1String(c));
        parts << QLatin1Char('(') + alternatives.join(QStringLiteral(" OR ")) + QLatin1Char(')');
        const QString p = kivsLikePattern(f.keyword);
        for (int i = 0; i < alternatives.size(); ++i)
            values << p;
    }
    if (f.beginAt > 0) {
        parts << QStringLiteral("created_at>=?");
        values << f.beginAt;
    }
    if (f.endAt > 0) {
        parts << QStringLiteral("created_at<=?");
        values << f.endAt;
    }
    if (where)
        *where = parts.join(QStringLiteral(" AND "));
    if (binds)
        *binds = values;
}
