#include "identity/kivs_admin_user_filter.h"

#include "base/kivs_error.h"
#include "db/kivs_db_department.h"
#include "db/kivs_db_like.h"

#include <QJsonValue>
#include <QStringList>

namespace {

// The first of `names` whose value is a string, trimmed; `found` tells whether any was.
QString firstString(const QJsonObject &req, std::initializer_list<const char *> names, bool *found = nullptr)
{
    for (const char *name : names) {
        const QJsonValue v = req.value(QLatin1String(name));
        if (v.isString()) {
            if (found)
                *found = true;
            return v.toString().trimmed();
        }
    }
    if (found)
        *found = false;
    return QString();
}

} // namespace

QJsonObject KivsAdminUserFilter::snapshot() const
{
    QJsonObject o;
    o.insert(QStringLiteral("keyword"), keyword);
    o.insert(QStringLiteral("statusFilter"), statusFilter);
    o.insert(QStringLiteral("scope"), scope);
    o.insert(QStringLiteral("departmentId"), departmentId);
    return o;
}

bool kivsAdminUserFilterFromRequest(const QJsonObject &request, KivsAdminUserFilter *filter, QString *err)
{
    auto refuse = [err](const QString &code) {
        if (err)
            *err = code;
        return false;
    };
    for (const char *member : {"kw", "keyword", "statusFilter", "effectiveStatus", "scope", "departmentId",
                               "department_id", "deptCode", "dept_code", "departmentCode"}) {
        const QJsonValue v = request.value(QLatin1String(member));
        if (!v.isUndefined() && !v.isNull() && !v.isString())
            return refuse(QStringLiteral("bad_user_filter_field:%1").arg(QLatin1String(member)));
    }
    KivsAdminUserFilter f;
    f.keyword = firstString(request, {"kw", "keyword"});
    f.statusFilter = firstString(request, {"statusFilter", "effectiveStatus"});
    if (f.statusFilter.isEmpty())
        f.statusFilter = QStringLiteral("normal");
    static const QStringList kStatuses{QStringLiteral("normal"), QStringLiteral("active"),
                                       QStringLiteral("disabled"), QStringLiteral("deleted")};
    if (!kStatuses.contains(f.statusFilter))
        return refuse(QStringLiteral("bad_user_status_filter"));
    const QString code = kivsorg::normalizedCode(firstString(request, {"deptCode", "dept_code", "departmentCode"}));
    bool idGiven = false;
    f.departmentId = firstString(request, {"departmentId", "department_id"}, &idGiven);
    if (!idGiven && !code.isEmpty()) {
        f.departmentId = kivsorg::internalDepartmentId(code);
        f.departmentCode = code;
    }
    bool scopeGiven = false;
    f.scope = firstString(request, {"scope"}, &scopeGiven);
    if (!scopeGiven)
        f.scope = f.departmentId.isEmpty() ? QStringLiteral("global") : QStringLiteral("department");
    if (f.scope != QLatin1String("global") && f.scope != QLatin1String("department"))
        return refuse(QStringLiteral("bad_user_filter_scope"));
    if (f.scope == QLatin1String("department") && f.departmentId.isEmpty())
        return refuse(QStringLiteral("missing_user_filter_department"));
    if (f.scope == QLatin1String("global")) {
        f.departmentId.clear();
        f.departmentCode.clear();
    }
    if (filter)
        *filter = f;
    if (err && !err->isEmpty())
        err->clear();
    return true;
}

bool kivsAdminUserFilterResolveDepartment(QSqlDatabase db, qint64 tenantId, KivsAdminUserFilter *filter,
                                          QString *err)
{
    if (!filter || filter->departmentCode.isEmpty())
        return true;
    QString dbErr;
    const QString id = kivsorg::storedDepartmentId(db, tenantId, filter->departmentCode, &dbErr);
    if (id.isEmpty()) {
        kivsSetErr(err, QStringLiteral("user_filter_department_lookup_failed:%1").arg(dbErr));
        return false;
    }
    filter->departmentId = id;
    return true;
}

void kivsAdminUserFilterWhere(qint64 tenantId, const KivsAdminUserFilter &filter, QString *where, QVariantList *binds)
{
    QStringList parts{QStringLiteral("u.tenant_id=?")};
    QVariantList values{tenantId};
    if (filter.statusFilter == QLatin1String("deleted"))
        parts << QStringLiteral("u.status=9");
    else if (filter.statusFilter == QLatin1String("disabled"))
        parts << QStringLiteral("u.status!=0 AND u.status!=9");
    else if (filter.statusFilter == QLatin1String("active"))
        parts << QStringLiteral("u.status=0");
    else
        parts << QStringLiteral("u.status!=9");
    if (filter.scope == QLatin1String("department")) {
        parts << QStringLiteral("p.department_id=?");
        values << filter.departmentId;
    }
    if (!filter.keyword.isEmpty()) {
        parts << QStringLiteral("(u.username LIKE ? ESCAPE '\\'"
                                " OR COALESCE(u.display_name, '') LIKE ? ESCAPE '\\'"
                                " OR COALESCE(u.email, '') LIKE ? ESCAPE '\\'"
                                " OR COALESCE(u.mobile, '') LIKE ? ESCAPE '\\'"
                                " OR COALESCE(d.name, '') LIKE ? ESCAPE '\\'"
                                " OR COALESCE(p.title_name, '') LIKE ? ESCAPE '\\')");
        const QString pattern = kivsLikePattern(filter.keyword);
        for (int i = 0; i < 6; ++i)
            values << pattern;
    }
    if (where)
        *where = parts.join(QStringLiteral(" AND "));
    if (binds)
        *binds = values;
}
