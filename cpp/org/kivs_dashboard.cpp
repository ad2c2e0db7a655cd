/*
 * Answers the dashboard's views with figures drawn from the database for the caller's tenant. Most
 * views are a fixed table of counts handed to one shared routine, which checks the tenant, runs a
 * COUNT query per row and wraps the results in a common envelope; the flow view groups tasks by
 * target with a query of its own. Each query binds the tenant id from the signed-in user, never
 * from request data. A failed query turns the whole view into an error, so a zero in an answer is
 * a real zero.
 */
#include "org/kivs_dashboard.h"

#include "base/kivs_error.h"
#include "base/kivs_time.h"
#include "db/kivs_db_statement.h"

#include <QJsonArray>

// One member of a count view: every "?" of the condition is the caller's tenant, except where the
// view binds a time of its own.
struct KivsDashboardService::Count {
    // The member name becomes the JSON key. Table and condition are pasted into the SQL text as
    // they stand, so they must be literals from this code; values belong in the binds.
    const char *member;
    const char *table;
    const char *condition;
    bool sinceLastDay = false; // a second value: now minus one day, the boundary included
};

namespace {

// For tables whose rows are reached through their task. It is a macro so that it joins with
// neighbouring string literals, and it holds exactly one "?", the tenant.
#define KIVS_TENANT_TASKS "task_pk IN (SELECT id FROM task WHERE tenant_id=?)"

} // namespace

KivsDashboardService::KivsDashboardService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(std::move(db))
{
}

qint64 KivsDashboardService::tenantIdFor(const AuthUser &user)
{
    return user.tenantId;
}

bool KivsDashboardService::validate(const AuthUser &user, QString *err, int *status)
{
    // Tenant ids start at 1, so a user with 0 or a negative id gets 403 before any query runs. The
    // status set to 200 here is replaced if a query fails later.
    if (tenantIdFor(user) < 1)
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    kivsSetStatus(status, 200);
    return true;
}

QJsonObject KivsDashboardService::envelope(const QJsonObject &data)
{
    // One non-zero number, non-empty array or non-empty object makes the view "ready": counts 0, 0
    // and 3 do, counts that are all 0 give "empty". Text and booleans do not count.
    bool ready = false;
    for (auto it = data.begin(); it != data.end() && !ready; ++it) {
        const QJsonValue v = it.value();
        ready = (v.isDouble() && v.toDouble() != 0) || (v.isArray() && !v.toArray().isEmpty()) ||
                (v.isObject() && !v.toObject().isEmpty());
    }
    return QJsonObject{{QStringLiteral("status"), ready ? QStringLiteral("ready") : QStringLiteral("empty")},
                       {QStringLiteral("generatedAt"), kivsNowSecs()},
                       {QStringLiteral("data"), data}};
}

qint64 KivsDashboardService::countWhere(const char *table, const char *condition, const QVariantList &binds,
                                        QString *err) const
{
    const QString sql = QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2")
                            .arg(QLatin1String(table), *condition ? QLatin1String(condition) : QLatin1String("1=1"));
    KivsCachedSql q(m_db, sql, binds);
    // COUNT(*) gives one row even when nothing matches, so a missing row is an error and not a
    // zero. The 0 returned then has meaning only together with err.
    if (!q.ok() || !q.next()) {
        kivsSetErr(err, QStringLiteral("dashboard_count_failed:%1:%2").arg(QLatin1String(table), q.error()));
        return 0;
    }
    return q.value(0).toLongLong();
}

template <std::size_t N>
QJsonObject KivsDashboardService::countView(const AuthUser &user, const Count (&counts)[N], QString *err,
                                            int *status) const
{
    if (!validate(user, err, status))
        return QJsonObject();
    const qint64 tenantId = tenantIdFor(user);
    // Taken once before the loop, so that all counts of a view use the same boundary.
    const qint64 dayAgo = kivsNowSecs() - 86400;
    // Every count runs; a later failure's text replaces an earlier one's.
    QString countErr;
    QJsonObject data;
    for (const Count &c : counts) {
        // The number of values must match the "?" marks in the condition, with the tenant first
        // and the time second.
        const QVariantList binds = c.sinceLastDay ? QVariantList{tenantId, dayAgo} : QVariantList{tenantId};
        data.insert(QLatin1String(c.member), countWhere(c.table, c.condition, binds, &countErr));
    }
    if (!countErr.isEmpty())
        return kivsFail(err, status, countErr, 500);
    return envelope(data);
}

QJsonObject KivsDashboardService::summary(const AuthUser &user, QString *err, int *status) const
{
    // The parts need not add up to tasksTotal: a task with status 'C', counted under remediation,
    // is in the total but in none of the other task counts here.
    static const Count counts[] = {
        {"tasksTotal", "task", "tenant_id=?"},
        {"tasksRunning", "task", "tenant_id=? AND status IN ('W','R')"},
        {"tasksFinished", "task", "tenant_id=? AND status='F'"},
        {"tasksError", "task", "tenant_id=? AND status='E'"},
        {"filesTotal", "task_file", KIVS_TENANT_TASKS},
        {"auditEvents", "audit_event", "tenant_id=?"},
    };
    return countView(user, counts, err, status);
}

QJsonObject KivsDashboardService::risk(const AuthUser &user, QString *err, int *status) const
{
    // The counts overlap, so they must not be summed: an audit event can match by severity and by
    // type. A diagnostic with a NULL or empty error code is not a failure.
    static const Count counts[] = {
        {"errorTasks", "task", "tenant_id=? AND status='E'"},
        {"warningAudits", "audit_event", "tenant_id=? AND severity IN ('warning','error','critical')"},
        {"policyDenials", "audit_event",
         "tenant_id=? AND event_type IN ('policy.denied','file.download.denied.policy','policy.rate_limited')"},
        {"xferFailures", "xfer_diagnostic", KIVS_TENANT_TASKS " AND COALESCE(last_error_code, '')!=''"},
    };
    return countView(user, counts, err, status);
}

QJsonObject KivsDashboardService::compliance(const AuthUser &user, QString *err, int *status) const
{
    static const Count counts[] = {
        {"accessPolicies", "access_policy", "tenant_id=? AND enabled=1"},
        {"outboundPolicies", "file_outbound_policy", "tenant_id=? AND revoked_at IS NULL"},
        {"auditRetentionPolicies", "audit_retention_policy", "tenant_id=?"},
    };
    return countView(user, counts, err, status);
}

QJsonObject KivsDashboardService::remediation(const AuthUser &user, QString *err, int *status) const
{
    // The conditions look at different columns, so one task can appear in more than one count.
    static const Count counts[] = {
        {"retryPending", "task", "tenant_id=? AND next_retry_at IS NOT NULL"},
        {"cancelled", "task", "tenant_id=? AND status='C'"},
        {"diagnosticsOpen", "xfer_diagnostic", KIVS_TENANT_TASKS " AND worker_state!='done'"},
    };
    return countView(user, counts, err, status);
}

QJsonObject KivsDashboardService::reports(const AuthUser &user, QString *err, int *status) const
{
    static const Count counts[] = {
        {"auditRowsAvailable", "audit_event", "tenant_id=?"},
        {"last24hEvents", "audit_event", "tenant_id=? AND created_at>=?", true},
    };
    return countView(user, counts, err, status);
}

// Tasks with a NULL target type and those stored as 'user' fall into one group, largest group
// first. A group without any sizes reports 0 instead of NULL.
QJsonObject KivsDashboardService::flow(const AuthUser &user, QString *err, int *status) const
{
    if (!validate(user, err, status))
        return QJsonObject();
    // A NULL target type is a user task; an empty text stays a group of its own.
    KivsCachedSql q(m_db,
                    "SELECT COALESCE(dst_type, 'user'), COUNT(*), COALESCE(SUM(total_size), 0) FROM task WHERE "
                    "tenant_id=? GROUP BY COALESCE(dst_type, 'user') ORDER BY COUNT(*) DESC",
                    {tenantIdFor(user)});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("dashboard_flow_failed:") + q.error(), 500);
    QJsonArray rows;
    while (q.next()) {
        rows.append(QJsonObject{{QStringLiteral("targetType"), q.value(0).toString()},
                                {QStringLiteral("taskCount"), q.value(1).toLongLong()},
                                {QStringLiteral("totalSize"), q.value(2).toLongLong()}});
    }
    // With no tasks the rows array is empty, so the envelope reports "empty" and not an error.
    return envelope(QJsonObject{{QStringLiteral("rows"), rows}});
}
