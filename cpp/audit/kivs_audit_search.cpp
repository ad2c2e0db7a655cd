// The system audit search and the list of recorded event types.
#include "audit/kivs_audit.h"
#include "audit/kivs_audit_log_filter.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "base/kivs_time.h"
#include "db/kivs_db_sql.h"
#include "permission/kivs_permission_check.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {
// Blank text, text that does not parse and JSON that is no object all come out as an empty object,
// so a record with odd details, such as "[1,2]", still leaves its row and the rest of the page
// readable.
QJsonObject detailsObject(const QString &text)
{
    if (text.trimmed().isEmpty())
        return QJsonObject();
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

// One record of the search's page, from its 17 columns in the statement's order.
QJsonObject auditRow(const QSqlQuery &q)
{
    // The order here is the column order: member i is read from column 2 + i, so eventType comes
    // from column 2 and errorCode from column 11. A name moved here without its column mislabels
    // the values.
    static const char *const textMembers[] = {"eventType", "severity", "corpId", "nodeId", "username",
                                              "sourceIp",  "taskId",   "fileId", "status", "errorCode"};
    QJsonObject row;
    // Sent as text because a JSON number is commonly read as a double, which cannot hold every
    // integer above 2^53.
    row.insert(QStringLiteral("id"), QString::number(q.value(0).toLongLong()));
    row.insert(QStringLiteral("time"), kivsLocalTimeText(q.value(1).toLongLong()));
    for (int i = 0; i < 10; ++i)
        row.insert(QLatin1String(textMembers[i]), q.value(2 + i).toString());
    row.insert(QStringLiteral("details"), detailsObject(q.value(12).toString()));
    row.insert(QStringLiteral("eventCategory"), q.value(13).toString());
    row.insert(QStringLiteral("actionKey"), q.value(14).toString());
    row.insert(QStringLiteral("targetFingerprint"), q.value(15).toString());
    row.insert(QStringLiteral("sensitivityLevel"), q.value(16).toString());
    return row;
}

} // namespace

// Both refusals answer 403. The tenant is tested first, so a user without one never reaches the
// permission look-up.
bool KivsAuditService::validateAdminRead(const AuthUser &user, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    if (user.tenantId <= 0) {
        kivsSetErr(err, QStringLiteral("permission_denied"));
        kivsSetStatus(status, 403);
        return false;
    }
    QString permErr;
    if (!kivsHasPermission(m_config, m_db, user, QStringLiteral("audit:read"), &permErr)) {
        kivsSetErr(err, permErr.isEmpty() ? QStringLiteral("permission_denied") : permErr);
        kivsSetStatus(status, 403);
        return false;
    }
    return true;
}

// An empty corpId passes. Otherwise two tests must both hold: in single mode the id equals the
// configured one, and a user bound to a corp asks for that corp. With "A" configured in single
// mode, a user without a corp is still refused "B".
bool KivsAuditService::validateCorpScope(const AuthUser &user, const QString &corpId, QString *err, int *status) const
{
    if (corpId.isEmpty())
        return true;
    const bool singleOk = m_config.tenant.mode != KivsTenantMode::Single
        || corpId == kivsConfiguredCorpId(m_config);
    const bool userOk = user.corpId.isEmpty() || user.corpId == corpId;
    if (singleOk && userOk)
        return true;
    kivsSetErr(err, QStringLiteral("forbidden"));
    kivsSetStatus(status, 403);
    return false;
}

// The rows are found in one of three ways: a marked walk, one reading that counts as it goes, or a
// count followed by the page. Each leaves its count in `total` and ends in `answer`.
QJsonObject KivsAuditService::auditSrh(const AuthUser &user, const QJsonObject &request, QString *err, int *status)
{
    kivsSetErr(err, QString());
    if (!validateAdminRead(user, err, status))
        return {};
    QString idxErr;
    QString rowErr;
    const int pageIdx = kivsaudit::pageIdxFrom(request, &idxErr);
    const int pageRow = kivsaudit::pageRowFrom(request, &rowErr);
    if (!idxErr.isEmpty() || !rowErr.isEmpty()) {
        kivsSetErr(err, rowErr.isEmpty() ? idxErr : rowErr);
        kivsSetStatus(status, 400);
        return {};
    }
    // The request's corp wins, then the user's own, then the configured one. The result serves the
    // scope check; the rows are bounded by the user's tenant id.
    QString corpId = kivsReqString(request, QStringLiteral("corpId"));
    if (corpId.isEmpty())
        corpId = user.corpId;
    if (corpId.isEmpty())
        corpId = kivsConfiguredCorpId(m_config);
    if (!validateCorpScope(user, corpId, err, status))
        return {};
    const QString category = kivsReqString(request, QStringLiteral("eventCategory")).toLower();
    if (!category.isEmpty() && category != QLatin1String("system")) {
        kivsSetErr(err, QStringLiteral("bad_event_category"));
        kivsSetStatus(status, 400);
        return {};
    }
    QString where;
    QVariantList binds;
    const KivsAuditLogFilter filter = kivsAuditLogFilter(request);
    const KivsAuditDistinctLookups lookups = kivsAuditDistinctLookups(m_db, user.tenantId, filter);
    // The -1 sets no high-water id. The same `lookups` must go to kivsAuditLogPageReadsAll below,
    // or its answer would describe another condition than this one.
    kivsAuditLogWhere(user.tenantId, filter, -1, &where, &binds, lookups);
    // Widened before the multiplication: page index 5,000,000 at 500 rows starts at 2,500,000,000,
    // beyond a 32-bit int.
    const qint64 offset = qint64(pageRow) * pageIdx;

    // -1 means not counted yet, which keeps it apart from a counted zero.
    qint64 total = -1;
    const auto countRows = [&] {
        QSqlQuery count(m_db);
        count.prepare(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE ") + where);
        for (const QVariant &b : binds)
            count.addBindValue(b);
        if (!count.exec() || !count.next()) {
            kivsSetErr(err, QStringLiteral("audit_count_failed:%1").arg(count.lastError().text()));
            kivsSetStatus(status, 500);
            return false;
        }
        total = count.value(0).toLongLong();
        return true;
    };
    const auto answer = [&](const QJsonArray &rows) {
        // Clamped because the cast to int would otherwise turn a total above 2,147,483,647 into a
        // wrong number.
        return kivsPageData(static_cast<int>(qMin<qint64>(total, std::numeric_limits<int>::max())), pageIdx, pageRow,
                            rows);
    };
    // auditRow reads these by position, 0 to 16, and the one-reading statement puts its total
    // behind them at 17, so a column added here shifts that index too.
    static const QString columns = QStringLiteral(
        "a.id, a.created_at, a.event_type, a.severity, a.corp_id, a.node_id, a.username, a.source_ip, a.task_id, "
        "a.file_id, a.status, a.error_code, a.details_json, a.event_category, a.action_key, a.target_fingerprint, "
        "a.sensitivity_level");

    // A short keyword found in many records: counted and paged in one walk of the tenant's records.
    KivsAuditMarkedPage marked;
    if (!kivsAuditLogMarkedPage(m_db, user.tenantId, filter, offset, pageRow, &marked, err)) {
        kivsSetStatus(status, 500);
        return {};
    }
    // A page that tests every entry of its index finds all matches on the way: it counts them in
    // the same reading. Otherwise the count comes first, and past the last match there is no page
    // to read.
    const bool oneReading = !marked.used && kivsAuditLogPageReadsAll(filter, lookups);
    if (marked.used) {
        total = marked.total;
    } else if (!oneReading) {
        if (!countRows())
            return {};
        if (total <= offset)
            return answer({});
    }

    // The page's ids come from the filter alone (on an index where it can), or from the walk,
    // then its rows: a later page skips rows in the index instead of reading them.
    static const QString byIds =
        QStringLiteral("SELECT %1 FROM audit_event a WHERE a.id IN (%2) ORDER BY a.created_at DESC, a.id DESC");
    QVariantList pageBinds;
    QString pageSql;
    if (marked.used) {
        // The ids go in as one bound value, so the statement text does not change with their
        // number. IN gives no order, hence the ORDER BY outside.
        pageSql = byIds.arg(columns, QStringLiteral("SELECT value FROM json_each(?)"));
        pageBinds << kivsSqlJsonList(marked.ids);
    } else {
        // Both texts go through one arg call, which fills the markers in a single pass; chained
        // calls would also replace a marker found inside text already put in.
        pageSql = oneReading ? QStringLiteral("WITH page AS (%1) SELECT %2, page.total FROM page JOIN audit_event a ON "
                                              "a.id=page.id ORDER BY a.created_at DESC, a.id DESC")
                                   .arg(kivsAuditLogPageIdsSql(filter, where, true), columns)
                             : byIds.arg(columns, kivsAuditLogPageIdsSql(filter, where));
        pageBinds = binds;
        pageBinds << pageRow << offset;
    }
    QSqlQuery q(m_db);
    q.setForwardOnly(true);
    q.prepare(pageSql);
    for (const QVariant &b : std::as_const(pageBinds))
        q.addBindValue(b);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("audit_query_failed:%1").arg(q.lastError().text()));
        kivsSetStatus(status, 500);
        return {};
    }
    QJsonArray rows;
    while (q.next()) {
        // The total stands on each row of the page with the same value, so the first row is
        // enough.
        if (oneReading && total < 0)
            total = q.value(17).toLongLong();
        rows.append(auditRow(q));
    }
    // With 60 matches and 25 rows a page, page index 3 starts at 75 and returns no row; the count
    // then reports 60 instead of 0.
    if (oneReading && total < 0) {
        // No row: nothing matched, or the page lies past the last match, which only a count tells.
        if (pageIdx == 0)
            total = 0;
        else if (!countRows())
            return {};
    }
    return answer(rows);
}

// Unpaged: DISTINCT and ORDER BY give each type once in sorted order, so `total` is simply the
// number of rows returned.
QJsonObject KivsAuditService::auditEventTypes(const AuthUser &user, QString *err, int *status)
{
    kivsSetErr(err, QString());
    if (!validateAdminRead(user, err, status))
        return {};
    const QString corpId = user.corpId.isEmpty() ? kivsConfiguredCorpId(m_config) : user.corpId;
    if (!validateCorpScope(user, corpId, err, status))
        return {};
    QSqlQuery q(m_db);
    if (!corpId.isEmpty()) {
        q.prepare(QStringLiteral("SELECT DISTINCT event_type FROM audit_event WHERE tenant_id=? ORDER BY event_type"));
        q.addBindValue(user.tenantId);
    } else {
        q.prepare(QStringLiteral("SELECT DISTINCT event_type FROM audit_event WHERE 1=1 ORDER BY event_type"));
    }
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("audit_event_types_failed:%1").arg(q.lastError().text()));
        kivsSetStatus(status, 500);
        return {};
    }
    QJsonArray rows;
    while (q.next())
        rows.append(q.value(0).toString());
    return QJsonObject{{QStringLiteral("rows"), rows}, {QStringLiteral("total"), rows.size()}};
}
