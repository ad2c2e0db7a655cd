// Department mutations: create (or upsert), rename, move and delete one department of the
// caller's tenant within the tree rules (one active top-level department, active parents, no
// cycles, at most seven levels, no deletion of a department that still has active children or
// placed users).
//
// The checks and the write of one mutation run in one write transaction: checked one statement at
// a time, two moves crossing each other (A under B while B goes under A) could both pass and leave
// a cycle that no walk reaches the top from.
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "org/kivs_org_directory.h"
#include "org/kivs_org_service.h"

#include <QSet>

#include <optional>

namespace {

using kivsorg::kMaxDepartmentLevel;

enum class DepartmentAction { Create, Upsert, Rename, Move, Delete, Disable };

std::optional<DepartmentAction> parseDepartmentAction(const QString &text)
{
    static const struct {
        const char *name;
        DepartmentAction action;
    } kActions[] = {{"create", DepartmentAction::Create}, {"upsert", DepartmentAction::Upsert},
                    {"rename", DepartmentAction::Rename}, {"move", DepartmentAction::Move},
                    {"delete", DepartmentAction::Delete}, {"disable", DepartmentAction::Disable}};
    for (const auto &a : kActions)
        if (text == QLatin1String(a.name))
            return a.action;
    return std::nullopt;
}

// The action as the answer names it: an upsert that got this far created the department.
QString answeredActionName(DepartmentAction action)
{
    switch (action) {
    case DepartmentAction::Rename:
        return QStringLiteral("rename");
    case DepartmentAction::Move:
        return QStringLiteral("move");
    default:
        return QStringLiteral("create");
    }
}

// The department as stored before the change; `exists` false for a creation.
struct CurrentDepartment {
    bool exists = false;
    QString departmentId;
    QString name;
    QString parent;
    int sortOrder = 0;
    int status = 0;
};

// What one create, upsert, rename or move is about to write.
struct DepartmentChange {
    DepartmentAction action = DepartmentAction::Create;
    QString code;
    QString name;
    QString parent;
    int sortOrder = 0;
    int currentLevel = 0;
    int targetLevel = 0;
    qint64 leaderUserId = 0;
};

bool isCreation(DepartmentAction action)
{
    return action == DepartmentAction::Create || action == DepartmentAction::Upsert;
}

bool deleteDepartment(QSqlDatabase db, qint64 tenantId, const QString &code, qint64 now, QString *err, int *status)
{
    KivsSql child(db,
                  QStringLiteral("SELECT 1 FROM org_department WHERE tenant_id=? AND parent_dept_code=? AND status=0 "
                                 "LIMIT 1"),
                  {tenantId, code});
    if (!child.ok())
        return kivsFailed(err, status, QStringLiteral("department_child_lookup_failed:%1").arg(child.error()), 500);
    if (child.next())
        return kivsFailed(err, status, QStringLiteral("department_has_children"), 409);
    child.finish();
    KivsSql placed(db,
                   QStringLiteral("SELECT 1 FROM user_org_profile p"
                                  " JOIN app_user u ON u.id=p.user_id AND u.tenant_id=p.tenant_id AND u.status!=9"
                                  " WHERE p.tenant_id=?"
                                  " AND p.department_id=(SELECT department_id FROM org_department WHERE tenant_id=? "
                                  "AND dept_code=?)"
                                  " AND p.status=0 LIMIT 1"),
                   {tenantId, tenantId, code});
    if (!placed.ok())
        return kivsFailed(err, status, QStringLiteral("department_user_lookup_failed:%1").arg(placed.error()), 500);
    if (placed.next())
        return kivsFailed(err, status, QStringLiteral("department_has_users"), 409);
    placed.finish();
    // A code that names no department, or one already deleted, is deleted as far as anyone can
    // tell: the answer is the same.
    KivsSql update(db, QStringLiteral("UPDATE org_department SET status=9, updated_at=? WHERE tenant_id=? AND dept_code=?"),
                   {now, tenantId, code});
    if (!update.ok())
        return kivsFailed(err, status, QStringLiteral("department_delete_failed:%1").arg(update.error()), 500);
    return true;
}

bool readCurrentDepartment(QSqlDatabase db, qint64 tenantId, const QString &code, CurrentDepartment *current,
                           QString *err, int *status)
{
    KivsSql q(db,
              QStringLiteral("SELECT department_id, name, COALESCE(parent_dept_code, ''), sort_order, status"
                             " FROM org_department WHERE tenant_id=? AND dept_code=? LIMIT 1"),
              {tenantId, code});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("department_lookup_failed:%1").arg(q.error()), 500);
    if (q.next()) {
        current->exists = true;
        current->departmentId = q.value(0).toString();
        current->name = q.value(1).toString();
        current->parent = q.value(2).toString();
        current->sortOrder = q.value(3).toInt();
        current->status = q.value(4).toInt();
    }
    return true;
}

// The request's fields over the current row: name, parent, sort order and the requested level.
bool readChange(const QJsonObject &body, const CurrentDepartment &current, DepartmentChange *change, QString *err,
                int *status)
{
    const DepartmentAction action = change->action;
    if (current.exists && action == DepartmentAction::Create)
        return kivsFailed(err, status, QStringLiteral("department_code_exists"), 409);
    if (current.exists && action == DepartmentAction::Upsert)
        return kivsFailed(err, status, QStringLiteral("department_action_required"), 409);
    if (!isCreation(action) && (!current.exists || current.status == 9))
        return kivsFailed(err, status, QStringLiteral("department_not_found"), 404);
    change->name = action == DepartmentAction::Move
                       ? current.name
                       : kivsReqString(body, QStringLiteral("name"),
                                       kivsReqString(body, QStringLiteral("deptName"),
                                                     kivsReqString(body, QStringLiteral("dept_name"))));
    if (change->name.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_dept_name"), 400);
    change->parent = action == DepartmentAction::Rename
                         ? current.parent
                         : kivsorg::normalizedCode(kivsReqString(body, QStringLiteral("parentDeptCode"),
                                                                 kivsReqString(body, QStringLiteral("parent_dept"))));
    if (isCreation(action))
        change->sortOrder = kivsReqInt(body, QStringLiteral("sortOrder"), 0);
    else
        change->sortOrder = body.contains(QStringLiteral("sortOrder")) ? kivsReqInt(body, QStringLiteral("sortOrder"), 0)
                                                                        : current.sortOrder;
    return true;
}

// The level the department will have, from the requested level and its parent.
bool placeUnderParent(QSqlDatabase db, qint64 tenantId, const QJsonObject &body, DepartmentChange *change,
                      QString *err, int *status)
{
    change->targetLevel = change->action == DepartmentAction::Rename
                              ? change->currentLevel
                              : kivsReqInt(body, QStringLiteral("directoryLevel"),
                                           kivsReqInt(body, QStringLiteral("level"), 0));
    const QString badLevel = QStringLiteral("bad_department_level");
    const QString topWithParent = QStringLiteral("department_top_level_parent_forbidden");
    if (change->targetLevel < 0 || change->targetLevel > kMaxDepartmentLevel)
        return kivsFailed(err, status, badLevel, 400);
    if (change->parent.isEmpty()) {
        if (change->targetLevel > 1)
            return kivsFailed(err, status, QStringLiteral("missing_department_parent"), 400);
        change->targetLevel = 1;
        return true;
    }
    bool found = false;
    QString depthErr;
    const int parentLevel = kivsorg::departmentDepth(db, tenantId, change->parent, &found, &depthErr);
    if (!depthErr.isEmpty())
        return kivsFailed(err, status, depthErr, 500);
    if (!found)
        return kivsFailed(err, status, QStringLiteral("department_parent_not_found"), 400);
    if (change->targetLevel == 0) {
        if (parentLevel > kMaxDepartmentLevel - 1)
            return kivsFailed(err, status, badLevel, 400);
        if (parentLevel == 0)
            return kivsFailed(err, status, topWithParent, 400);
        change->targetLevel = parentLevel + 1;
    } else if (change->targetLevel == 1) {
        return kivsFailed(err, status, topWithParent, 400);
    } else if (change->targetLevel != parentLevel + 1) {
        return kivsFailed(err, status, QStringLiteral("department_parent_level_mismatch"), 409);
    }
    return true;
}

// The new parent must not be the department itself or one of its descendants.
bool checkNoCycle(QSqlDatabase db, qint64 tenantId, const DepartmentChange &change, QString *err, int *status)
{
    if (change.parent.isEmpty())
        return true;
    const QString cycle = QStringLiteral("department_cycle");
    QSet<QString> visited;
    QString current = change.parent;
    for (;;) {
        if (current == change.code)
            return kivsFailed(err, status, cycle, 409);
        if (visited.contains(current))
            return kivsFailed(err, status, QStringLiteral("department_cycle:%1").arg(current), 409);
        visited.insert(current);
        KivsSql q(db,
                  QStringLiteral("SELECT COALESCE(parent_dept_code, '') FROM org_department WHERE tenant_id=? AND "
                                 "dept_code=? AND status=0 LIMIT 1"),
                  {tenantId, current});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("department_cycle_lookup_failed:%1").arg(q.error()), 409);
        if (!q.next())
            return true;
        current = q.value(0).toString();
        if (current.isEmpty())
            return true;
    }
}

// The department's subtree must stay within seven levels at its new place, and the tenant keeps
// one active top-level department.
bool checkDepthAndTop(QSqlDatabase db, qint64 tenantId, const DepartmentChange &change, QString *err, int *status)
{
    if (change.currentLevel > 0) {
        QString walkErr;
        const int deepest = kivsorg::descendantMaxDepth(db, tenantId, change.code, change.currentLevel, &walkErr);
        if (!walkErr.isEmpty()) {
            // A cycle below the department is the same refusal as a cycle above it.
            const bool cycle = walkErr.startsWith(QLatin1String("department_cycle"));
            return kivsFailed(err, status, walkErr, cycle ? 409 : 500);
        }
        if (deepest - change.currentLevel + change.targetLevel > kMaxDepartmentLevel)
            return kivsFailed(err, status, QStringLiteral("department_subtree_depth_exceeded"), 409);
    }
    if (change.targetLevel == 1 && change.currentLevel != 1) {
        KivsSql q(db,
                  QStringLiteral("SELECT 1 FROM org_department WHERE tenant_id=? AND status=0 AND dept_code<>?"
                                 " AND (parent_dept_code IS NULL OR parent_dept_code='') LIMIT 1"),
                  {tenantId, change.code});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("department_top_level_lookup_failed:%1").arg(q.error()), 500);
        if (q.next())
            return kivsFailed(err, status, QStringLiteral("department_top_level_exists"), 409);
    }
    return true;
}

// Any account of the tenant that is not deleted can lead a department.
bool readLeader(QSqlDatabase db, qint64 tenantId, const QJsonObject &body, DepartmentChange *change, QString *err,
                int *status)
{
    const QString leader = kivsReqString(body, QStringLiteral("leaderUsername"), kivsReqString(body, QStringLiteral("leader")));
    if (leader.isEmpty())
        return true;
    KivsSql q(db, QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status!=9 LIMIT 1"),
              {tenantId, leader});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("directory_user_lookup_failed:%1").arg(q.error()), 400);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("directory_user_not_found"), 400);
    change->leaderUserId = q.value(0).toLongLong();
    return true;
}

// Every user's department tree and each person's placement show the name and the code as
// written: a new code, and a name a creation or rename gives, hold no control character, and the
// name no bidirectional control either. Checked after every other refusal of the change, so that
// those keep their codes.
bool textsFit(const DepartmentChange &change, QString *err, int *status)
{
    if (isCreation(change.action) && hasControlCharacter(change.code))
        return kivsFailed(err, status, QStringLiteral("missing_dept_code"), 400);
    if (change.action != DepartmentAction::Move && hasControlOrBidiCharacter(change.name))
        return kivsFailed(err, status, QStringLiteral("missing_dept_name"), 400);
    return true;
}

bool writeChange(QSqlDatabase db, const QString &corpId, qint64 tenantId, const DepartmentChange &change, qint64 now,
                 QString *err, int *status)
{
    std::optional<KivsSql> q;
    switch (change.action) {
    case DepartmentAction::Rename:
        q.emplace(db,
                  QStringLiteral("UPDATE org_department SET name=?, sort_order=?, updated_at=? WHERE tenant_id=? AND "
                                 "dept_code=? AND status!=9"),
                  QVariantList{change.name, change.sortOrder, now, tenantId, change.code});
        break;
    case DepartmentAction::Move:
        q.emplace(db,
                  QStringLiteral("UPDATE org_department SET parent_dept_code=?, sort_order=?, updated_at=? WHERE "
                                 "tenant_id=? AND dept_code=? AND status!=9"),
                  QVariantList{kivsSqlNullIfEmpty(change.parent), change.sortOrder, now, tenantId, change.code});
        break;
    default:
        q.emplace(db,
                  QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, "
                                 "parent_dept_code, name, sort_order, leader_user_id, status, created_at, updated_at)"
                                 " VALUES(?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)"),
                  QVariantList{corpId, tenantId, kivsorg::internalDepartmentId(change.code), change.code,
                               kivsSqlNullIfEmpty(change.parent), change.name, change.sortOrder,
                               kivsSqlNullIfNotPositive(change.leaderUserId), now, now});
        break;
    }
    if (!q->ok()) {
        // Also the answer when another code maps to the same internal id.
        const QString text = q->error();
        if (text.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return kivsFailed(err, status, QStringLiteral("department_code_exists"), 409);
        return kivsFailed(err, status, QStringLiteral("department_mutate_failed:%1").arg(text), 500);
    }
    if (!isCreation(change.action) && q->rows() != 1)
        return kivsFailed(err, status, QStringLiteral("department_not_found"), 404);
    return true;
}

// Create, upsert, rename or move: the checks in their order, then the write. The answer's
// department id is the one the row carries (an older row keeps the id it was created with).
QJsonObject changeDepartment(QSqlDatabase db, const QString &corpId, qint64 tenantId, DepartmentChange change,
                             const QJsonObject &body, qint64 now, QString *err, int *status)
{
    CurrentDepartment current;
    if (!readCurrentDepartment(db, tenantId, change.code, &current, err, status)
        || !readChange(body, current, &change, err, status))
        return QJsonObject();
    change.currentLevel = current.exists ? kivsorg::departmentDepth(db, tenantId, change.code) : 0;
    if (!placeUnderParent(db, tenantId, body, &change, err, status) || !checkNoCycle(db, tenantId, change, err, status)
        || !checkDepthAndTop(db, tenantId, change, err, status))
        return QJsonObject();
    if (isCreation(change.action) && !readLeader(db, tenantId, body, &change, err, status))
        return QJsonObject();
    // The texts are judged after the write, whose refusals (a code another one maps onto) are the
    // change's own; a refused text leaves the write to the caller's rollback.
    if (!writeChange(db, corpId, tenantId, change, now, err, status) || !textsFit(change, err, status))
        return QJsonObject();
    QJsonObject out;
    out.insert(QStringLiteral("deptCode"), change.code);
    out.insert(QStringLiteral("departmentId"),
               current.exists ? current.departmentId : kivsorg::internalDepartmentId(change.code));
    out.insert(QStringLiteral("action"), answeredActionName(change.action));
    out.insert(QStringLiteral("created"), isCreation(change.action));
    out.insert(QStringLiteral("updated"), true);
    return out;
}

} // namespace

QJsonObject KivsOrgService::departmentMutate(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!validateAdminCorp(user, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString fallback
        = body.contains(QStringLiteral("delete")) ? QStringLiteral("delete") : QStringLiteral("upsert");
    const std::optional<DepartmentAction> action = parseDepartmentAction(kivsReqString(body, QStringLiteral("action"), fallback));
    if (!action)
        return kivsFail(err, status, QStringLiteral("bad_department_action"), 400);
    const QString code
        = kivsorg::normalizedCode(kivsReqString(body, QStringLiteral("deptCode"), kivsReqString(body, QStringLiteral("dept_code"))));
    if (code.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_dept_code"), 400);
    const qint64 now = kivsNowSecs();

    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("department_mutate_tx_begin_failed"), 5))
        return kivsFail(err, status, txErr, 500);
    QJsonObject out;
    if (*action == DepartmentAction::Delete || *action == DepartmentAction::Disable) {
        if (deleteDepartment(m_db, tenantId, code, now, err, status)) {
            out.insert(QStringLiteral("deptCode"), code);
            out.insert(QStringLiteral("deleted"), true);
        }
    } else {
        DepartmentChange change;
        change.action = *action;
        change.code = code;
        out = changeDepartment(m_db, corpId, tenantId, change, body, now, err, status);
    }
    if (out.isEmpty()) {
        m_db.rollback();
        return QJsonObject();
    }
    QString commitErr;
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("department_mutate_commit_failed")))
        return kivsFail(err, status, commitErr, 500);
    kivsSetStatus(status, 200);
    return out;
}
