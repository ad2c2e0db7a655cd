#include "org/kivs_org_directory.h"

#include "base/kivs_error.h"
#include "db/kivs_db_statement.h"

#include <QSet>

namespace kivsorg {

int departmentDepth(QSqlDatabase db, qint64 tenantId, const QString &code, bool *found, QString *err)
{
    if (found)
        *found = false;
    QString current = normalizedCode(code);
    if (current.isEmpty())
        return 0;
    QSet<QString> visited;
    int count = 0;
    for (;;) {
        visited.insert(current);
        KivsCachedSql q(db,
                        "SELECT COALESCE(parent_dept_code, '') FROM org_department WHERE tenant_id=? AND "
                        "dept_code=? AND status=0 LIMIT 1",
                        {tenantId, current});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("department_depth_lookup_failed:%1").arg(q.error()));
            return 0;
        }
        if (!q.next())
            return 0;
        if (found)
            *found = true;
        ++count;
        const QString parent = q.value(0).toString();
        if (parent.isEmpty())
            return count;
        if (visited.contains(parent)) {
            kivsSetErr(err, QStringLiteral("department_cycle:%1").arg(parent));
            return 0;
        }
        current = parent;
    }
}

QString departmentPath(QSqlDatabase db, qint64 tenantId, const QString &code)
{
    QString current = normalizedCode(code);
    if (current.isEmpty())
        return QString();
    QSet<QString> visited;
    QStringList names;
    for (;;) {
        visited.insert(current);
        KivsCachedSql q(db,
                        "SELECT name, COALESCE(parent_dept_code, '') FROM org_department WHERE tenant_id=? "
                        "AND dept_code=? AND status=0 LIMIT 1",
                        {tenantId, current});
        if (!q.ok() || !q.next())
            break;
        names.prepend(q.value(0).toString());
        const QString parent = q.value(1).toString();
        if (parent.isEmpty() || visited.contains(parent))
            break;
        current = parent;
    }
    return names.join(QLatin1Char('/'));
}

namespace {

int descendantMaxDepthFrom(QSqlDatabase db, qint64 tenantId, const QString &code, int level, QString *err,
                           QSet<QString> *visited)
{
    visited->insert(code);
    QStringList children;
    {
        KivsCachedSql q(db, "SELECT dept_code FROM org_department WHERE tenant_id=? AND parent_dept_code=? AND status=0",
                        {tenantId, code});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("department_descendant_lookup_failed:%1").arg(q.error()));
            return 0;
        }
        while (q.next())
            children << q.value(0).toString();
    }
    int deepest = level;
    for (const QString &child : children) {
        // Each department has one parent, so a child met again can only close a cycle.
        if (visited->contains(child)) {
            kivsSetErr(err, QStringLiteral("department_cycle:%1").arg(child));
            return 0;
        }
        QString childErr;
        const int depth = descendantMaxDepthFrom(db, tenantId, child, level + 1, &childErr, visited);
        if (!childErr.isEmpty()) {
            kivsSetErr(err, childErr);
            return 0;
        }
        deepest = std::max(deepest, depth);
    }
    return deepest;
}

} // namespace

int descendantMaxDepth(QSqlDatabase db, qint64 tenantId, const QString &code, int level, QString *err)
{
    QSet<QString> visited;
    return descendantMaxDepthFrom(db, tenantId, code, level, err, &visited);
}

} // namespace kivsorg
