// Group search (the groups a caller may see, newest first) and the transfers of one group (the
// tasks shared into it, each once).
#include "workspace/kivs_workspace.h"
#include "workspace/kivs_workspace_internal.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "task/kivs_task.h"

#include <QJsonArray>

using namespace kivsworkspace;

// Answers two paged queries. The group search collects SQL conditions and their values in two
// parallel lists, uses them for the count and for the page of ids, and passes the ids to
// workspaceRows, which feeds each finished row to a page writer. The transfer listing has fixed
// SQL that joins the group's resources to tasks, and it builds its rows here. The search limits
// what a caller sees inside the SQL, while the transfer listing settles access through groupStart
// before it queries.
KivsJsonBytes KivsWorkspaceService::workspaceSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                                 int *status) const
{
    // Sets the error through kivsFail but returns an empty KivsJsonBytes, the result type of this
    // method.
    const auto fail = [&](const QString &code, int httpStatus) {
        kivsFail(err, status, code, httpStatus);
        return KivsJsonBytes();
    };
    QString corpId;
    qint64 tenantId = 0;
    if (!validateCorp(user, body, &corpId, &tenantId, err, status))
        return KivsJsonBytes();
    int pageIdx = 0, pageRow = 0;
    if (!readGroupPage(body, &pageIdx, &pageRow, err, status))
        return KivsJsonBytes();
    // Each condition must add its values in the order of its "?" marks. For user 7 of tenant 3,
    // not an administrator, with status "active" and a keyword, the values are 3, "active", the
    // pattern twice, then 7 three times.
    QStringList where{QStringLiteral("w.tenant_id=?")};
    QVariantList binds{tenantId};
    QString groupStatus = kivsReqString(body, QStringLiteral("groupStatus"));
    if (groupStatus.isEmpty())
        groupStatus = kivsReqString(body, QStringLiteral("status"));
    if (!groupStatus.isEmpty()) {
        where << QStringLiteral("w.status=?");
        binds << groupStatus;
    }
    const QString kw = kivsReqString(body, QStringLiteral("kw"));
    if (!kw.isEmpty()) {
        where << QStringLiteral("(w.workspace_id LIKE ? ESCAPE '\\' OR w.name LIKE ? ESCAPE '\\')");
        // One pattern serves both the id and the name. The clause declares the backslash as its
        // escape character, so the pattern has to escape wildcards with it too.
        const QString pattern = kivsLikePattern(kw);
        binds << pattern << pattern;
    }
    // An owner finds their groups in every status, a leader or active member only while the group
    // is active, and an administrator all groups of the tenant. The limit is part of the shared
    // condition, so total does not count groups the caller may not see.
    if (user.role != QLatin1String("admin")) {
        where << QStringLiteral("(w.owner_user_id=? OR (w.status='active' AND (w.leader_user_id=? OR EXISTS(SELECT 1 "
                                "FROM project_workspace_member m WHERE m.tenant_id=w.tenant_id AND "
                                "m.workspace_id=w.workspace_id AND m.user_id=? AND m.status='active'))))");
        binds << user.userId << user.userId << user.userId;
    }
    const QString condition = where.join(QStringLiteral(" AND "));
    // The count, the page and its rows in one snapshot: they agree with each other.
    KivsReadTransaction snapshot(m_db);
    int total = 0;
    {
        KivsCachedSql q(m_db, QStringLiteral("SELECT COUNT(*) FROM project_workspace w WHERE %1").arg(condition), binds);
        if (!q.ok() || !q.next())
            return fail(QStringLiteral("workspace_count_failed:%1").arg(q.error()), 500);
        total = q.value(0).toInt();
    }
    QStringList ids;
    {
        // The page values go into a copy, after those of the condition, since LIMIT and OFFSET
        // come last in the statement.
        QVariantList pageBinds = binds;
        pageBinds << pageRow << qint64(pageRow) * pageIdx;
        KivsCachedSql q(m_db,
                        QStringLiteral("SELECT w.workspace_id FROM project_workspace w WHERE %1 ORDER BY w.created_at DESC, "
                                       "w.id DESC LIMIT ? OFFSET ?")
                            .arg(condition),
                        pageBinds);
        if (!q.ok())
            return fail(QStringLiteral("workspace_query_failed:%1").arg(q.error()), 500);
        while (q.next())
            ids << q.value(0).toString();
    }
    // Rows go straight into the writer. If workspaceRows fails partway, the page begun here is
    // dropped and the caller gets empty bytes.
    KivsJsonPageWriter page(total, pageIdx, pageRow);
    if (!workspaceRows(user, corpId, tenantId, ids, [&](std::string_view row) { page.row(row); }, err, status))
        return KivsJsonBytes();
    return page.finish();
}

QJsonObject KivsWorkspaceService::workspaceTransferSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                                       int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    QString groupId;
    if (!groupStart(*this, user, body, GroupAccess::Read, &corpId, &tenantId, &groupId, err, status))
        return QJsonObject();
    {
        KivsCachedSql q(m_db, "SELECT status FROM project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1",
                        {tenantId, groupId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("workspace_status_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("not_found"), 404);
        const QString groupStatus = q.value(0).toString();
        // The same codes as requireActiveGroup gives, and likewise ahead of the page values.
        if (groupStatus != QLatin1String("active"))
            return kivsFail(err, status, kivsWorkspaceInactiveErrCode(groupStatus), 409);
    }
    int pageIdx = 0, pageRow = 0;
    if (!readGroupPage(body, &pageIdx, &pageRow, err, status))
        return QJsonObject();
    int total = 0;
    {
        // Three files of one task shared one by one make three resource rows but count as one
        // transfer. Library shares drop out, as they have no task to join.
        KivsCachedSql q(m_db,
                        "SELECT COUNT(DISTINCT t.id) FROM project_workspace_resource r JOIN task t ON "
                        "t.tenant_id=r.tenant_id AND t.task_id=r.task_id WHERE r.tenant_id=? AND r.workspace_id=? AND "
                        "r.task_id IS NOT NULL",
                        {tenantId, groupId});
        if (!q.ok() || !q.next())
            return kivsFail(err, status, QStringLiteral("workspace_transfer_count_failed:%1").arg(q.error()), 500);
        total = q.value(0).toInt();
    }
    QJsonArray rows;
    // DISTINCT works here because every selected column comes from the task. Adding a column of r
    // could split one task into several rows, and the pages would no longer agree with the count
    // above. t.id settles the order of tasks with equal created_at.
    KivsCachedSql q(m_db,
                    "SELECT DISTINCT t.id, t.task_id, COALESCE(t.display_no, ''), COALESCE(t.src_user, ''), "
                    "COALESCE(t.dst_user, ''), COALESCE(t.dst_type, ''), COALESCE(t.subject, ''), COALESCE(t.stage, ''), "
                    "COALESCE(t.status, ''), t.file_cnt, t.total_size, t.created_at FROM project_workspace_resource r "
                    "JOIN task t ON t.tenant_id=r.tenant_id AND t.task_id=r.task_id WHERE r.tenant_id=? AND "
                    "r.workspace_id=? AND r.task_id IS NOT NULL ORDER BY t.created_at DESC, t.id DESC LIMIT ? OFFSET ?",
                    {tenantId, groupId, pageRow, qint64(pageRow) * pageIdx});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("workspace_transfer_query_failed:%1").arg(q.error()), 500);
    while (q.next())
        rows.append(QJsonObject{{"taskId", q.value(1).toString()},
                                {"displayNo", q.value(2).toString()},
                                {"srcUser", q.value(3).toString()},
                                {"dstUser", q.value(4).toString()},
                                {"dstType", q.value(5).toString()},
                                {"subject", q.value(6).toString()},
                                {"stage", q.value(7).toString()},
                                {"status", q.value(8).toString()},
                                {"fileCnt", q.value(9).toLongLong()},
                                {"totalSize", q.value(10).toLongLong()},
                                {"createdAt", q.value(11).toLongLong()}});
    return kivsPageData(total, pageIdx, pageRow, rows);
}
