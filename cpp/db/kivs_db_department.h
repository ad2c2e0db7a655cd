// Department codes and internal department ids of the organisation directory. The directory (org/)
// and the administrators' user filter (identity/, below org) both turn a department code into the
// id that placements (user_org_profile.department_id) carry, so the one mapping and the one lookup
// live here, below both.
//
// A code is stored and compared trimmed and case-sensitive. Its internal id is "dept_" and the
// code with every character outside A-Z, a-z, 0-9, "_" and "-" made "_" ("dept_root" for an empty
// code) while the code is ASCII. A code holding any other character maps to "deptu_" and the
// lower-case hex of its UTF-8 bytes instead: replacing each such character by "_" made Chinese
// codes of equal length collide, and bare hex could equal an ASCII code's id ("中" and "e4b8ad").
// The ASCII rule never yields the "deptu_" prefix. Rows written under the old rule keep their ids:
// a reader holding a code asks for the stored id first (storedDepartmentId).
#pragma once
#include <QSqlDatabase>
#include <QString>

namespace kivsorg {

// The code trimmed at both ends.
QString normalizedCode(const QString &code);
// The internal id the code maps to (see above). Pure.
QString internalDepartmentId(const QString &code);
// The internal id stored for the tenant's department with this code (any status), or the mapping
// of the code when there is no such row. A failed query answers an empty text with the
// database's text in `dbErr`.
QString storedDepartmentId(QSqlDatabase db, qint64 tenantId, const QString &code, QString *dbErr);

} // namespace kivsorg
