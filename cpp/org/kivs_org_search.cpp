// Reading the directory: who may read and who may administer it, the department tree and the
// contact search.
#include "audit/kivs_audit_log_filter.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "identity/kivs_permission_service.h"
#include "org/kivs_org_directory.h"
#include "org/kivs_org_service.h"

#include <QJsonArray>
#include <QStringList>
#include <QVariantList>

namespace {

// The tables both contact queries read.
const char kContactFrom[] = " FROM app_user u"
                            " LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id"
                            " LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id";

// contactRecord reads these columns by position, 0 (u.id) to 16 (mobile), so a column added or
// moved here must be moved there too. Roles come from subqueries rather than joins: an account
// with three roles still yields one row, which keeps the page in step with the COUNT(*) taken over
// kContactFrom alone. An account without a profile or department gets empty texts and level 0, and
// its leader test compares 0 with its own id.
const char kContactColumns[]
    = "SELECT u.id, u.username, COALESCE(u.display_name, u.username), u.status, u.role,"
      " (SELECT group_concat(r.role_key) FROM user_role ur JOIN role r ON r.id=ur.role_id AND r.status=0"
      " WHERE ur.user_id=u.id),"
      " EXISTS(SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id AND r.status=0"
      " WHERE ur.user_id=u.id AND r.role_key='auditor'),"
      " COALESCE(p.department_id, ''), COALESCE(d.dept_code, ''), COALESCE(d.name, ''),"
      " COALESCE(p.title_id, ''), COALESCE(p.title_name, ''), COALESCE(p.user_level, 0),"
      " COALESCE(p.sort_order, u.id), COALESCE(d.leader_user_id, 0)=u.id,"
      " COALESCE(u.email, ''), COALESCE(u.mobile, '')";

// The keyword matches any of six columns, each with the same literal-substring pattern.
const char kKeywordCondition[] = "(COALESCE(u.username, '') LIKE ? ESCAPE '\\'"
                                 " OR COALESCE(u.display_name, '') LIKE ? ESCAPE '\\'"
                                 " OR COALESCE(u.email, '') LIKE ? ESCAPE '\\'"
                                 " OR COALESCE(u.mobile, '') LIKE ? ESCAPE '\\'"
                                 " OR COALESCE(d.name, '') LIKE ? ESCAPE '\\'"
                                 " OR COALESCE(p.title_name, '') LIKE ? ESCAPE '\\')";

// The WHERE clause of one search and its values, in placeholder order.
struct ContactFilter {
    // Starts with a space and the word WHERE, so it can be appended straight to kContactFrom.
    QString where;
    // One value per placeholder in "where". The page query appends its LIMIT and OFFSET values
    // after these, so nothing may be added to its text between the two.
    QVariantList binds;
};

// The department filter names a department id; a code in its place is looked up in the tenant
// (the id it was created with), so a filter by code finds exactly the users placed there.
bool contactFilterFrom(QSqlDatabase db, qint64 tenantId, const QJsonObject &body, ContactFilter *filter, QString *err,
                       int *status)
{
    // These two conditions hold for every search: whatever the body asks, only accounts with
    // status 0 of the given tenant are found.
    QStringList parts{QStringLiteral("u.tenant_id=?"), QStringLiteral("u.status=0")};
    QVariantList binds{tenantId};
    const QString code = kivsorg::normalizedCode(
        kivsReqString(body, QStringLiteral("deptCode"), kivsReqString(body, QStringLiteral("dept_code"))));
    const QJsonValue idValue = body.value(QStringLiteral("departmentId"));
    QString departmentId;
    // An id sent as text or number wins, and the code is then not looked at, even if that id is
    // empty. A missing or null id, or one of another type, leaves the choice to the code.
    if (idValue.isString() || idValue.isDouble()) {
        departmentId = kivsReqString(body, QStringLiteral("departmentId"));
    } else if (!code.isEmpty()) {
        QString dbErr;
        departmentId = kivsorg::storedDepartmentId(db, tenantId, code, &dbErr);
        // An empty id fails the search. Going on with it would drop the department condition below
        // and answer with the whole tenant.
        if (departmentId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("directory_department_lookup_failed:%1").arg(dbErr), 500);
    }
    // Without a scope in the body, naming a department is enough to filter by it. An explicit
    // "global" lifts the filter even when a department is named; any other scope text keeps it.
    // The match is on the placement's own department, so users of departments below it are not
    // found.
    const QString scope = kivsReqString(body, QStringLiteral("scope"),
                                        departmentId.isEmpty() ? QStringLiteral("global") : QStringLiteral("department"));
    if (!departmentId.isEmpty() && scope != QLatin1String("global")) {
        parts << QStringLiteral("p.department_id=?");
        binds << departmentId;
    }
    const QString keyword
        = kivsReqString(body, QStringLiteral("kw"), kivsReqString(body, QStringLiteral("keyword")));
    if (!keyword.isEmpty()) {
        parts << QLatin1String(kKeywordCondition);
        const QString pattern = kivsLikePattern(keyword);
        // One value for each of the six placeholders in kKeywordCondition; a column added there
        // needs this count raised. With department and keyword both set the list holds 1 + 1 + 6 =
        // 8 values.
        for (int i = 0; i < 6; ++i)
            binds << pattern;
    }
    filter->where = QStringLiteral(" WHERE ") + parts.join(QStringLiteral(" AND "));
    filter->binds = binds;
    return true;
}

// A contact record without its department path, which the page reads for all its rows at once.
QJsonObject contactRecord(KivsCachedSql &q)
{
    const QString username = q.value(1).toString();
    const QString name = q.value(2).toString();
    const QString deptCode = q.value(8).toString();
    const QString title = q.value(11).toString();
    const int level = q.value(12).toInt();
    QJsonObject o;
    // Sent as text, so a large 64-bit id is not rounded by a client that reads JSON numbers as
    // doubles.
    o.insert(QStringLiteral("id"), QString::number(q.value(0).toLongLong()));
    o.insert(QStringLiteral("userId"), username);
    o.insert(QStringLiteral("username"), username);
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("displayName"), name);
    o.insert(QStringLiteral("status"), q.value(3).toInt());
    o.insert(QStringLiteral("role"), q.value(4).toString());
    o.insert(QStringLiteral("roles"), q.value(5).toString());
    // True only through an active "auditor" role row; the account's own "role" column plays no
    // part.
    o.insert(QStringLiteral("approvalCapable"), q.value(6).toInt() != 0);
    o.insert(QStringLiteral("departmentId"), q.value(7).toString());
    o.insert(QStringLiteral("deptCode"), deptCode);
    o.insert(QStringLiteral("departmentName"), q.value(9).toString());
    o.insert(QStringLiteral("titleId"), q.value(10).toString());
    o.insert(QStringLiteral("title"), title);
    o.insert(QStringLiteral("titleName"), title);
    o.insert(QStringLiteral("userLevel"), level);
    o.insert(QStringLiteral("user_level"), level);
    o.insert(QStringLiteral("sortOrder"), q.value(13).toLongLong());
    o.insert(QStringLiteral("departmentLeader"), q.value(14).toInt() != 0);
    o.insert(QStringLiteral("email"), q.value(15).toString());
    o.insert(QStringLiteral("mobile"), q.value(16).toString());
    return o;
}

} // namespace

// The configuration is held by reference and must outlive the service. The database handle is a
// copy, but copies of a QSqlDatabase share one connection, so the reads here take part in whatever
// transaction the caller has open on it.
KivsOrgService::KivsOrgService(const KivsConfig &config, QSqlDatabase db) : m_config(config), m_db(db) {}

// The corp is only a gate: the tenant handed back comes from the session, never from the body. On
// failure corpId and tenantId are left untouched, and either may be null if the caller does not
// need it, as departmentTree does with the corp.
bool KivsOrgService::resolveDirectoryReadCorp(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                              qint64 *tenantId, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    const QString denied = QStringLiteral("permission_denied");
    if (user.tenantId < 1)
        return kivsFailed(err, status, denied, 403);
    const QString requested = kivsReqString(body, QStringLiteral("corpId"));
    QString effective;
    if (m_config.tenant.mode == KivsTenantMode::Single) {
        // One configured corp: the session's own corp plays no part.
        effective = requested.isEmpty() ? m_config.tenant.corpId : requested;
        if (effective != m_config.tenant.corpId)
            return kivsFailed(err, status, denied, 403);
    } else if (!user.corpId.isEmpty()) {
        effective = requested.isEmpty() ? user.corpId : requested;
        if (effective != user.corpId)
            return kivsFailed(err, status, denied, 403);
    } else {
        // In multi-tenant mode a session without a corp passes only for the role "admin", and must
        // name a corp itself. The name goes back in corpId as sent; the rows read still belong to
        // the session's tenant.
        if (user.role != QLatin1String("admin"))
            return kivsFailed(err, status, denied, 403);
        effective = requested;
    }
    // Reached with no name when the single-tenant configuration has no corp or a corpless admin
    // sent none.
    if (effective.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_corp_id"), 400);
    if (corpId)
        *corpId = effective;
    if (tenantId)
        *tenantId = user.tenantId;
    return true;
}

// Stricter than the read check: the permission is tested first, and the session must carry a corp
// of its own. If it has none, a request naming "A" fails the comparison with 403, and one naming
// nothing fails with 400.
bool KivsOrgService::validateAdminCorp(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                       qint64 *tenantId, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    const QString denied = QStringLiteral("permission_denied");
    QString permErr;
    // A text left by the permission check goes out as it is, still with 403; the plain denial only
    // stands in for an empty one.
    if (!KivsPermissionService(m_config, m_db).hasPermission(user, QStringLiteral("user:manage"), &permErr))
        return kivsFailed(err, status, permErr.isEmpty() ? denied : permErr, 403);
    if (user.tenantId < 1)
        return kivsFailed(err, status, denied, 403);
    const QString corp = kivsReqString(body, QStringLiteral("corpId"), user.corpId);
    if (corp.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_corp_id"), 400);
    if (corp != user.corpId)
        return kivsFailed(err, status, denied, 403);
    if (m_config.tenant.mode == KivsTenantMode::Single && corp != m_config.tenant.corpId)
        return kivsFailed(err, status, denied, 403);
    if (corpId)
        *corpId = corp;
    if (tenantId)
        *tenantId = user.tenantId;
    return true;
}

// Serves both departmentTree and the directory sent to peer nodes. The latter strips the three
// leader keys by name, so any new field about a leader added here would reach peers unless it is
// also removed there. Rows are appended to "out", which is not cleared first and stays untouched
// on failure.
bool KivsOrgService::departmentRows(qint64 tenantId, QJsonArray *out, QString *dbErr) const
{
    // Top-level department first, then grouped by parent code; the client builds the tree from
    // "parentDeptCode".
    KivsSql q(m_db,
              QStringLiteral(
                  "SELECT d.department_id, d.dept_code, COALESCE(d.parent_dept_code, ''), d.name, d.sort_order,"
                  " COALESCE(d.leader_user_id, ''), COALESCE(u.username, ''), COALESCE(u.display_name, u.username, ''),"
                  " d.status,"
                  " (SELECT COUNT(*) FROM user_org_profile p JOIN app_user au ON au.id=p.user_id AND au.status!=9"
                  " WHERE p.tenant_id=d.tenant_id AND p.department_id=d.department_id AND p.status=0)"
                  " FROM org_department d LEFT JOIN app_user u ON u.id=d.leader_user_id"
                  " WHERE d.tenant_id=? AND d.status!=9"
                  " ORDER BY COALESCE(d.parent_dept_code, ''), d.sort_order, d.name, d.dept_code"),
              {tenantId});
    if (!q.ok()) {
        *dbErr = q.error();
        return false;
    }
    struct Row {
        QJsonObject object;
        QString code;
    };
    QList<Row> rows;
    while (q.next()) {
        const QString id = q.value(0).toString();
        // Counts direct placements only, not those in departments below. Accounts with any status
        // but 9 count, so the number can be higher than what the contact search, limited to status
        // 0, finds for the department.
        const int users = q.value(9).toInt();
        QJsonObject o;
        o.insert(QStringLiteral("id"), id);
        o.insert(QStringLiteral("departmentId"), id);
        o.insert(QStringLiteral("deptCode"), q.value(1).toString());
        o.insert(QStringLiteral("parentDeptCode"), q.value(2).toString());
        o.insert(QStringLiteral("name"), q.value(3).toString());
        o.insert(QStringLiteral("sortOrder"), q.value(4).toLongLong());
        o.insert(QStringLiteral("leaderUserId"), q.value(5).toString());
        o.insert(QStringLiteral("leaderUsername"), q.value(6).toString());
        o.insert(QStringLiteral("leaderName"), q.value(7).toString());
        o.insert(QStringLiteral("status"), q.value(8).toInt());
        o.insert(QStringLiteral("directUserCount"), users);
        o.insert(QStringLiteral("userCount"), users);
        rows.append({o, q.value(1).toString()});
    }
    q.finish();
    // The depths are read after the main query is finished, with one departmentDepth call per
    // department, so the cost grows with the size of the tree.
    for (Row &row : rows) {
        // A chain that cannot be walked gives level 0; it does not fail the tree.
        const int level = kivsorg::departmentDepth(m_db, tenantId, row.code);
        row.object.insert(QStringLiteral("level"), level);
        row.object.insert(QStringLiteral("directoryLevel"), level);
        out->append(row.object);
    }
    return true;
}

QJsonObject KivsOrgService::departmentTree(const AuthUser &user, const QJsonObject &body, QString *err,
                                           int *status) const
{
    qint64 tenantId = 0;
    if (!resolveDirectoryReadCorp(user, body, nullptr, &tenantId, err, status))
        return QJsonObject();
    QJsonArray out;
    QString dbErr;
    if (!departmentRows(tenantId, &out, &dbErr))
        return kivsFail(err, status, QStringLiteral("department_query_failed:%1").arg(dbErr), 500);
    QJsonObject result;
    result.insert(QStringLiteral("rows"), out);
    result.insert(QStringLiteral("total"), out.size());
    return result;
}

// Admits the caller, checks the page, builds the filter, then runs a count and a page query over
// the same tables and conditions, so "total" describes the set being paged.
QJsonObject KivsOrgService::directoryUserSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                             int *status) const
{
    qint64 tenantId = 0;
    if (!resolveDirectoryReadCorp(user, body, nullptr, &tenantId, err, status))
        return QJsonObject();
    QString pageErr;
    const int pageIdx = kivsaudit::pageIdxFrom(body, &pageErr);
    const int pageRow = kivsaudit::pageRowFrom(body, &pageErr);
    // Both page readers report into the same text, so this one test covers both.
    if (!pageErr.isEmpty())
        return kivsFail(err, status, pageErr, 400);
    ContactFilter filter;
    if (!contactFilterFrom(m_db, tenantId, body, &filter, err, status))
        return QJsonObject();
    // The texts come from a few fixed pieces, so each shape is prepared once per connection.
    const QByteArray countSql = (QStringLiteral("SELECT COUNT(*)") + QLatin1String(kContactFrom) + filter.where).toUtf8();
    KivsCachedSql count(m_db, countSql.constData(), filter.binds);
    if (!count.ok() || !count.next())
        return kivsFail(err, status, QStringLiteral("directory_count_failed:%1").arg(count.error()), 500);
    const int total = count.value(0).toInt();
    count.finish();
    // The text is kept in a named variable because constData() points into it. The sort ends in
    // the unique u.id, so ties cannot fall differently from page to page. An account without a
    // sort order sorts by its id: id 40 stands beside a sort order of 40.
    const QByteArray pageSql = (QLatin1String(kContactColumns) + QLatin1String(kContactFrom) + filter.where
                                + QStringLiteral(" ORDER BY COALESCE(p.sort_order, u.id), u.username, u.id LIMIT ? OFFSET ?"))
                                   .toUtf8();
    QVariantList binds = filter.binds;
    // Page 2 of 25 rows skips 50. The product is taken in 64 bits, so a high page number cannot
    // overflow an int.
    binds << pageRow << qint64(pageRow) * pageIdx;
    KivsCachedSql q(m_db, pageSql.constData(), binds);
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("directory_query_failed:%1").arg(q.error()), 500);
    QList<QJsonObject> records;
    QStringList codes;
    while (q.next()) {
        records << contactRecord(q);
        codes << records.last().value(QStringLiteral("deptCode")).toString();
    }
    q.finish();
    const QHash<QString, QString> paths = kivsorg::departmentPaths(m_db, tenantId, codes);
    QJsonArray rows;
    for (QJsonObject &o : records) {
        // A code with no entry in the hash gives an empty path, not an error.
        o.insert(QStringLiteral("departmentPath"), paths.value(o.value(QStringLiteral("deptCode")).toString()));
        rows.append(o);
    }
    return kivsPageData(total, pageIdx, pageRow, rows);
}
