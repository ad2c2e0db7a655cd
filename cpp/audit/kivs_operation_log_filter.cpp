/*
 * Turns the filter texts into a checked filter, stores it as JSON and reads it back, and builds
 * one SQL condition with its binds. The texts are kept beside the values derived from them, so a
 * snapshot can restore both. In the condition, parts and values grow together: each "?" needs its
 * value added in the same order, or later values land on the wrong marks.
 */
#include "audit/kivs_operation_log_filter.h"

#include "audit/kivs_audit_log_filter.h"
#include "base/kivs_hash.h"
#include "base/kivs_http.h"
#include "base/kivs_time.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_task_search_index.h"

#include <QByteArray>
#include <QStringList>

#include <cmath>

KivsOperationLogFilter kivsOperationLogFilter(const QString &keyword, const QString &hash, const QString &begin,
                                              const QString &end)
{
    KivsOperationLogFilter f;
    f.keyword = keyword.trimmed();
    f.hash = hash.trimmed();
    f.begin = begin.trimmed();
    f.end = end.trimmed();
    f.beginAt = kivsParseLocalTime(f.begin);
    f.endAt = kivsParseLocalTime(f.end);
    // A hash text that yields no digest is remembered instead of dropped; dropping it would widen
    // the search to all tasks of the tenant. An empty hash is simply no filter.
    f.impossible = !f.hash.isEmpty() && kivHashFilterToSha256Hex(f.hash).isEmpty();
    return f;
}

// The two times are written as text, so they do not pass through a JSON double.
QJsonObject KivsOperationLogFilter::snapshot() const
{
    return QJsonObject{{QStringLiteral("kw"), keyword},
                       {QStringLiteral("hash"), hash},
                       {QStringLiteral("begin"), begin},
                       {QStringLiteral("end"), end},
                       {QStringLiteral("beginAt"), QString::number(beginAt)},
                       {QStringLiteral("endAt"), QString::number(endAt)},
                       {QStringLiteral("impossible"), impossible}};
}

// The texts are parsed again first, then the stored results replace what that gave, so the window
// stays the one saved even if the local time zone reads the texts differently now. A member absent
// from the snapshot keeps its newly parsed value.
KivsOperationLogFilter kivsOperationLogFilterFromSnapshot(const QJsonObject &s)
{
    KivsOperationLogFilter f = kivsOperationLogFilter(
        s.value(QStringLiteral("kw")).toString(), s.value(QStringLiteral("hash")).toString(),
        s.value(QStringLiteral("begin")).toString(), s.value(QStringLiteral("end")).toString());
    if (s.contains(QStringLiteral("beginAt")))
        f.beginAt = kivsReqInt64(s, QStringLiteral("beginAt"), 0);
    if (s.contains(QStringLiteral("endAt")))
        f.endAt = kivsReqInt64(s, QStringLiteral("endAt"), 0);
    if (s.contains(QStringLiteral("impossible")))
        f.impossible = s.value(QStringLiteral("impossible")).toBool(false);
    return f;
}

void kivsOperationLogWhere(qint64 tenantId, const KivsOperationLogFilter &f, QString *where, QVariantList *binds)
{
    // Digests are stored lower-case and the filter's digest is lower-case: the indexes of the two
    // digest columns find the tasks.
    static const QString digestTest = kivsTaskFileDigestTest(QStringLiteral("t.id"));
    QStringList parts{QStringLiteral("t.tenant_id=?")};
    QVariantList values{tenantId};
    if (f.impossible) {
        parts << QStringLiteral("1=0");
    } else if (!f.hash.isEmpty()) {
        const QString digest = kivHashFilterToSha256Hex(f.hash);
        parts << digestTest;
        // The digest test covers two columns and takes the digest once for each.
        values << digest << digest;
    }
    if (!f.keyword.isEmpty()) {
        // Each entry holds exactly one "?", which the loop below relies on. COALESCE turns a NULL
        // node into empty text, since joining text with NULL gives NULL and the test could not
        // match.
        QStringList alternatives{
            QStringLiteral("t.subject LIKE ? ESCAPE '\\'"),
            QStringLiteral("t.task_id LIKE ? ESCAPE '\\'"),
            QStringLiteral("t.display_no LIKE ? ESCAPE '\\'"),
            QStringLiteral("t.src_user LIKE ? ESCAPE '\\'"),
            QStringLiteral("t.dst_user LIKE ? ESCAPE '\\'"),
            QStringLiteral("COALESCE(t.src_node, '') LIKE ? ESCAPE '\\'"),
            QStringLiteral("COALESCE(t.dst_node, '') LIKE ? ESCAPE '\\'"),
            QStringLiteral("COALESCE(t.dst_address, '') LIKE ? ESCAPE '\\'"),
            QStringLiteral("(t.src_user || '@' || t.src_node) LIKE ? ESCAPE '\\'"),
            QStringLiteral("(t.dst_user || '@' || COALESCE(t.dst_node, '')) LIKE ? ESCAPE '\\'"),
            QStringLiteral("EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk=t.id AND tf.name LIKE ? ESCAPE '\\')")};
        const QString pattern = kivsLikePattern(f.keyword);
        for (int i = 0; i < alternatives.size(); ++i)
            values << pattern;
        // A keyword that is itself a digest also finds tasks by file. This entry comes after the
        // loop because it takes two values: 11 patterns and 2 digests make 13 binds.
        const QString digest = kivHashFilterToSha256Hex(f.keyword);
        if (!digest.isEmpty()) {
            alternatives << digestTest;
            values << digest << digest;
        }
        // The brackets keep the OR list one term of the AND chain, so a keyword match cannot
        // bypass the tenant or time tests.
        parts << QLatin1Char('(') + alternatives.join(QStringLiteral(" OR ")) + QLatin1Char(')');
    }
    // Zero or less means no bound. Both ends are inclusive.
    if (f.beginAt > 0) {
        parts << QStringLiteral("t.created_at>=?");
        values << f.beginAt;
    }
    if (f.endAt > 0) {
        parts << QStringLiteral("t.created_at<=?");
        values << f.endAt;
    }
    if (where)
        *where = parts.join(QStringLiteral(" AND "));
    if (binds)
        *binds = values;
}
