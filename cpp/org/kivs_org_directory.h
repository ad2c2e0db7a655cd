// The organisation directory of a tenant: a tree of departments (org_department) and one placement
// per user account (user_org_profile: department, title, level, sort order).
//
// A department is named by its code, stored and compared trimmed and case-sensitive, unique in its
// tenant for ever (deleted rows keep theirs). Placements and other subsystems refer to it by its
// internal id, "dept_" and the code with every character outside A-Z, a-z, 0-9, "_" and "-"
// replaced by "_" ("dept_root" for an empty code). The department without a parent is level 1;
// the deepest allowed level is 7. Status 0 is active, 9 deleted (never revived). A user is placed
// in a department when the placement names its internal id with status 0 and the account is not
// deleted (app_user.status != 9).
//
// The walks below read only active departments (status 0), run plain queries on the caller's
// connection (inside whatever transaction it holds) and never loop: each stops at a department it
// has already visited.
#pragma once
#include <QSqlDatabase>
#include <QString>

namespace kivsorg {

constexpr int kMaxDepartmentLevel = 7;

// The code trimmed at both ends.
QString normalizedCode(const QString &code);
// "dept_" and the trimmed code with each character outside A-Z, a-z, 0-9, "_", "-" made "_";
// "dept_root" for an empty code.
QString internalDepartmentId(const QString &code);

// The level of an active department counted from the top (1), or 0 when it or one of its
// ancestors is not an active department of the tenant. `found` tells whether the department
// itself is active. `err` is written only on a database failure
// ("department_depth_lookup_failed:<db>") or a cycle of parent codes ("department_cycle:<code>").
int departmentDepth(QSqlDatabase db, qint64 tenantId, const QString &code, bool *found = nullptr,
                    QString *err = nullptr);
// The names of the department's active ancestors from the top down to itself, joined by "/"; a
// chain that breaks off gives what was found up to the break. Never fails.
QString departmentPath(QSqlDatabase db, qint64 tenantId, const QString &code);
// The deepest level reached by the department's active descendants when the department itself
// counts as `level` (`level` when it has none). A database failure writes
// "department_descendant_lookup_failed:<db>" and answers 0. A descendant met twice (a cycle in
// data written by other means) is not followed again.
int descendantMaxDepth(QSqlDatabase db, qint64 tenantId, const QString &code, int level, QString *err);

} // namespace kivsorg
