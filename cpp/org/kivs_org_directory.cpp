/*
 * Answers questions about a department's place in the tree by following parent codes, upwards for
 * its level and its path of names, downwards for the depth of its subtree. The upward walks for a
 * single department run one query per level. The bulk variant loads all needed rows with one
 * recursive statement and repeats the path walk in memory. Each call keeps its own set of visited
 * codes, which is what ends a walk when parent codes form a loop; nothing is shared between calls.
 */
#include "org/kivs_org_directory.h"

#include "base/kivs_error.h"
#include "db/kivs_db_statement.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

namespace kivsorg {

// Climbs from the department to the top, counting one per active row. With C under B under A,
// starting at C counts 1, 2, 3 and returns 3 on reaching A's empty parent.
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
        // Entered before the parent is compared, so a department that names itself as parent is
        // caught as a cycle too.
        visited.insert(current);
        KivsCachedSql q(db,
                        "SELECT COALESCE(parent_dept_code, '') FROM org_department WHERE tenant_id=? AND "
                        "dept_code=? AND status=0 LIMIT 1",
                        {tenantId, current});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("department_depth_lookup_failed:%1").arg(q.error()));
            return 0;
        }
        // On the first pass this leaves found false; on a later pass found stays true, so 0 with
        // found set and no error means a broken chain above an active department.
        if (!q.next())
            return 0;
        if (found)
            *found = true;
        ++count;
        const QString parent = q.value(0).toString();
        // COALESCE turns a NULL parent into an empty text, so both forms mark the top.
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
        // A failed query and a missing row end the walk alike, keeping the names gathered so far.
        if (!q.ok() || !q.next())
            break;
        // The walk runs bottom up, so each ancestor goes in front: C, then B/C, then A/B/C.
        names.prepend(q.value(0).toString());
        const QString parent = q.value(1).toString();
        // A loop is cut silently here: with A and B as each other's parent, starting at A gives
        // B/A.
        if (parent.isEmpty() || visited.contains(parent))
            break;
        current = parent;
    }
    return names.join(QLatin1Char('/'));
}

QHash<QString, QString> departmentPaths(QSqlDatabase db, qint64 tenantId, const QStringList &codes)
{
    QHash<QString, QString> paths;
    // A page's rows share few departments: each is listed once, found by a set rather than a walk
    // of the list per row.
    QStringList starts;
    QSet<QString> listed;
    for (const QString &code : codes) {
        if (paths.contains(code))
            continue;
        // Keyed by the code as given, so spellings that normalize alike get separate entries but
        // share one start.
        paths.insert(code, QString());
        const QString start = normalizedCode(code);
        if (!start.isEmpty() && !listed.contains(start)) {
            listed.insert(start);
            starts << start;
        }
    }
    if (starts.isEmpty())
        return paths;
    // The wanted departments and all their active ancestors. UNION keeps each code once, so a
    // loop in the parent codes ends when it comes round again.
    KivsCachedSql q(db,
                    "WITH RECURSIVE wanted(code) AS (SELECT value FROM json_each(?) UNION"
                    " SELECT d.parent_dept_code FROM org_department d JOIN wanted w ON d.dept_code=w.code"
                    " WHERE d.tenant_id=? AND d.status=0 AND COALESCE(d.parent_dept_code, '')<>'')"
                    " SELECT d.dept_code, d.name, COALESCE(d.parent_dept_code, '') FROM org_department d"
                    " WHERE d.tenant_id=? AND d.status=0 AND d.dept_code IN (SELECT code FROM wanted)",
                    {QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(starts)).toJson(QJsonDocument::Compact)),
                     tenantId, tenantId});
    // What the in-memory walk needs of a row; parent is empty at the top.
    struct Department {
        QString name;
        QString parent;
    };
    QHash<QString, Department> departments;
    while (q.next())
        departments.insert(q.value(0).toString(), {q.value(1).toString(), q.value(2).toString()});
    // Tested before any path is filled in, so a failed read leaves all values empty, not some of
    // them.
    if (!q.ok())
        return paths;
    // departmentPath's walk over the rows read.
    for (auto it = paths.begin(); it != paths.end(); ++it) {
        QString current = normalizedCode(it.key());
        QSet<QString> visited;
        QStringList names;
        while (!current.isEmpty()) {
            visited.insert(current);
            const auto found = departments.constFind(current);
            if (found == departments.cend())
                break;
            names.prepend(found->name);
            current = visited.contains(found->parent) ? QString() : found->parent;
        }
        it.value() = names.join(QLatin1Char('/'));
    }
    return paths;
}

namespace {

// Depth-first recursion in which each call returns the deepest level of its own subtree, or level
// itself for a leaf. Starting at level 3, a child with one child of its own gives 5.
int descendantMaxDepthFrom(QSqlDatabase db, qint64 tenantId, const QString &code, int level, QString *err,
                           QSet<QString> *visited)
{
    visited->insert(code);
    // Child codes are copied out so that the query is closed before the recursion runs the same
    // statement a level down.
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
        // A separate text shows whether the child failed: err may already hold something, and a
        // returned 0 would vanish in the maximum below.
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
    // One set serves the whole recursion and includes the starting code, so a descendant leading
    // back to it counts as a cycle. The code is used as given, without normalizedCode.
    QSet<QString> visited;
    return descendantMaxDepthFrom(db, tenantId, code, level, err, &visited);
}

} // namespace kivsorg
