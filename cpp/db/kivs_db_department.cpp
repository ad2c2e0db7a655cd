/*
 * Turns a department code into its internal id: a stored row wins and the computed mapping serves
 * codes without one, both working on the same trimmed text so that they see one spelling.
 */
#include "db/kivs_db_department.h"

#include "base/kivs_error.h"
#include "db/kivs_db_statement.h"

#include <algorithm>

namespace kivsorg {

QString normalizedCode(const QString &code)
{
    return code.trimmed();
}

QString internalDepartmentId(const QString &code)
{
    QString id = normalizedCode(code);
    // An empty code passes this test too, because all_of is true for an empty range, and so
    // reaches the "root" case below.
    const bool ascii = std::all_of(id.cbegin(), id.cend(), [](QChar c) { return c.unicode() < 0x80; });
    if (!ascii)
        return QStringLiteral("deptu_") + QString::fromLatin1(id.toUtf8().toHex());
    // The code "R&D 1" becomes "dept_R_D_1".
    for (QChar &c : id) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_'
            || u == '-';
        if (!keep)
            c = QLatin1Char('_');
    }
    return QStringLiteral("dept_") + (id.isEmpty() ? QStringLiteral("root") : id);
}

QString storedDepartmentId(QSqlDatabase db, qint64 tenantId, const QString &code, QString *dbErr)
{
    const QString trimmed = normalizedCode(code);
    KivsStatement q(db, "SELECT department_id FROM org_department WHERE tenant_id=? AND dept_code=? LIMIT 1");
    q->addBindValue(tenantId);
    q->addBindValue(trimmed);
    if (!q->exec()) {
        kivsSetErr(dbErr, q->lastError().text());
        return QString();
    }
    return q->next() ? q->value(0).toString() : internalDepartmentId(trimmed);
}

} // namespace kivsorg
