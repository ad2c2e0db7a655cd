// The organisation directory of a tenant: a tree of departments (org_department) and one placement
// per user account (user_org_profile: department, title, level, sort order).
//
// A department is named by its code, stored and compared trimmed and case-sensitive, unique in its
// tenant for ever (deleted rows keep theirs). Placements and other subsystems refer to it by its
// internal id (db/kivs_db_department.h: the mapping of codes to ids and the lookup of a stored
// id). The department without a parent is level 1; the deepest allowed level is 7. Status 0 is
// active, 9 deleted (never revived). A user is placed in a department when the placement names its
// internal id with status 0 and the account is not deleted (app_user.status != 9).
//
// The walks below read only active departments (status 0), run plain queries on the caller's
// connection (inside whatever transaction it holds) and never loop: each stops at a department it
// has already visited, and the two that report errors report it as "department_cycle:<code>".
#pragma once
#include "db/kivs_db_department.h"

#include <QHash>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

namespace kivsorg {

constexpr int kMaxDepartmentLevel = 7;

// The level of an active department counted from the top (1), or 0 when it or one of its
// ancestors is not an active department of the tenant. `found` tells whether the department
// itself is active. `err` is written only on a database failure
// ("department_depth_lookup_failed:<db>") or a cycle of parent codes ("department_cycle:<code>").
int departmentDepth(QSqlDatabase db, qint64 tenantId, const QString &code, bool *found = nullptr,
                    QString *err = nullptr);
// The names of the department's active ancestors from the top down to itself, joined by "/"; a
// chain that breaks off gives what was found up to the break. Never fails.
QString departmentPath(QSqlDatabase db, qint64 tenantId, const QString &code);
// departmentPath of each of `codes`, keyed by the code as given, read in one statement however
// many codes and levels there are: a page of rows asks for its paths at once instead of one
// statement per row and level. The same walk and the same results, a code without an active
// department included (empty); a failed read gives every code the empty path, as departmentPath
// gives it on a failure.
QHash<QString, QString> departmentPaths(QSqlDatabase db, qint64 tenantId, const QStringList &codes);
// The deepest level reached by the department's active descendants when the department itself
// counts as `level` (`level` when it has none). A database failure writes
// "department_descendant_lookup_failed:<db>", a descendant met twice (a cycle in the data)
// "department_cycle:<code>"; both answer 0.
int descendantMaxDepth(QSqlDatabase db, qint64 tenantId, const QString &code, int level, QString *err);

} // namespace kivsorg
