// The rows of groups, their members and their shared resources.
#include "storage/kivs_workspace_records.h"

#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"

namespace {

// Runs one SQL statement per row on the connection it was given and opens no transaction itself. A
// false return therefore leaves earlier statements in place until the caller rolls back. Errors
// from the group row's insert and update go through a helper that also tells the caller whether a
// uniqueness rule refused the row, while the other operations format their failure text
// themselves.
bool refused(const QString &code, const QString &text, bool *duplicate, QString *err)
{
    // SQLite words such a refusal "UNIQUE constraint failed: ...", so the answer rests on the
    // message text. A message like "database is locked" leaves the flag false.
    if (duplicate)
        *duplicate = text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive);
    kivsSetErr(err, QStringLiteral("%1:%2").arg(code, text));
    return false;
}

} // namespace

KivsWorkspaceRecords::KivsWorkspaceRecords(QSqlDatabase db)
    : m_db(std::move(db))
{
}

bool KivsWorkspaceRecords::insertWorkspace(const KivsNewWorkspace &w, bool *duplicate, QString *err) const
{
    // Cleared first, so that a success or a failing member row below does not show a value left in
    // the caller's variable.
    if (duplicate)
        *duplicate = false;
    KivsSql insert(m_db,
                   QStringLiteral("INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, description, "
                                  "owner_user_id, leader_user_id, status, created_at, updated_at) "
                                  "VALUES(?,?,?,?,?,?,?,'pendingApproval',?,?)"),
                   {w.corpId, w.tenantId, w.workspaceId, w.name, kivsSqlNullIfEmpty(w.description), w.ownerUserId,
                    w.ownerUserId, w.now, w.now});
    if (!insert.ok())
        return refused(QStringLiteral("workspace_insert_failed"), insert.error(), duplicate, err);
    // An empty list still succeeds with the group row alone. With three members four inserts run,
    // and if the last one fails the first three rows stay in the caller's transaction until it
    // rolls back.
    for (const auto &m : w.members) {
        KivsSql row(m_db,
                    QStringLiteral("INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, "
                                   "member_role, status, created_at, updated_at) VALUES(?,?,?,?,?,'pending',?,?)"),
                    {w.corpId, w.tenantId, w.workspaceId, m.first, m.second, w.now, w.now});
        // Corp, workspace and user form a unique key (activateMember's upsert depends on it), so a
        // user listed twice fails here. `duplicate` stays false, since it speaks of the group row.
        if (!row.ok()) {
            kivsSetErr(err, QStringLiteral("workspace_member_insert_failed:%1").arg(row.error()));
            return false;
        }
    }
    return true;
}

bool KivsWorkspaceRecords::updateWorkspace(qint64 tenantId, const QString &workspaceId, const QString *name,
                                           const QString *description, qint64 now, bool *duplicate,
                                           QString *err) const
{
    if (duplicate)
        *duplicate = false;
    // Flag and value are bound as pairs: a null pointer binds 0 and the CASE keeps the stored
    // column, while a pointer to an empty description binds 1 and stores NULL. A closed or unknown
    // group matches no row and the call still returns true.
    KivsSql q(m_db,
              QStringLiteral("UPDATE project_workspace SET name=CASE WHEN ? THEN ? ELSE name END, description=CASE WHEN ? "
                             "THEN ? ELSE description END, updated_at=? WHERE tenant_id=? AND workspace_id=? AND "
                             "status<>'closed'"),
              {name ? 1 : 0, name ? *name : QString(), description ? 1 : 0,
               description ? kivsSqlNullIfEmpty(*description) : QVariant(), now, tenantId, workspaceId});
    return q.ok() || refused(QStringLiteral("workspace_update_failed"), q.error(), duplicate, err);
}

bool KivsWorkspaceRecords::activateMember(const QString &corpId, qint64 tenantId, const QString &workspaceId,
                                          qint64 userId, qint64 now, QString *err) const
{
    // An existing row, for example a pending one, becomes an active plain member whatever role it
    // had. Its created_at survives, because the update part leaves that column out.
    KivsSql up(m_db,
               QStringLiteral("INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, member_role, "
                              "status, created_at, updated_at) VALUES(?,?,?,?,'member','active',?,?) "
                              "ON CONFLICT(corp_id, workspace_id, user_id) DO UPDATE SET tenant_id=excluded.tenant_id, "
                              "member_role=excluded.member_role, status='active', updated_at=excluded.updated_at"),
               {corpId, tenantId, workspaceId, userId, now, now});
    if (up.ok())
        return true;
    kivsSetErr(err, QStringLiteral("workspace_member_upsert_failed:%1").arg(up.error()));
    return false;
}

bool KivsWorkspaceRecords::insertResource(const KivsNewWorkspaceResource &r, qint64 *resourceId, QString *err) const
{
    KivsSql insert(m_db,
                   QStringLiteral("INSERT INTO project_workspace_resource(corp_id, tenant_id, workspace_id, resource_type, "
                                  "task_id, file_id, permission_mode, created_by, created_at) VALUES(?,?,?,?,?,?,?,?,?)"),
                   {r.corpId, r.tenantId, r.workspaceId, r.resourceType, kivsSqlNullIfEmpty(r.taskId),
                    kivsSqlNullIfEmpty(r.fileId), r.permissionMode, r.createdBy, r.now});
    if (!insert.ok()) {
        kivsSetErr(err, QStringLiteral("workspace_resource_insert_failed:%1").arg(insert.error()));
        return false;
    }
    if (resourceId)
        *resourceId = insert.lastInsertId().toLongLong();
    return true;
}

int KivsWorkspaceRecords::deleteResource(qint64 tenantId, const QString &workspaceId, qint64 resourceId,
                                         QString *err) const
{
    // Tenant and group are part of the match, so the id of another group's resource removes
    // nothing and gives 0, which is not an error.
    KivsSql del(m_db, QStringLiteral("DELETE FROM project_workspace_resource WHERE tenant_id=? AND workspace_id=? AND id=?"),
                {tenantId, workspaceId, resourceId});
    if (!del.ok()) {
        kivsSetErr(err, QStringLiteral("workspace_resource_delete_failed:%1").arg(del.error()));
        return -1;
    }
    return del.rows();
}
