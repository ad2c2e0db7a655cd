// The administrator user filter: reading it from a request and the SQL condition it contributes.
#include "identity/kivs_admin_user_filter.h"

#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

TEST(AdminUserFilter, ReadsRequestsAndRefusesBadOnes)
{
    struct Case {
        const char *name;
        QJsonObject request;
        const char *error; // nullptr: accepted
        const char *keyword, *statusFilter, *scope, *departmentId;
    };
    const Case cases[] = {
        {"empty", {}, nullptr, "", "normal", "global", ""},
        {"kw wins even empty", {{"kw", ""}, {"keyword", "bob"}}, nullptr, "", "normal", "global", ""},
        {"null kw falls through", {{"kw", QJsonValue::Null}, {"keyword", " bob "}}, nullptr, "bob", "normal", "global", ""},
        {"effective status", {{"effectiveStatus", "active"}}, nullptr, "", "active", "global", ""},
        {"capitalised status", {{"statusFilter", "Active"}}, "bad_user_status_filter", "", "", "", ""},
        {"empty status is normal", {{"statusFilter", ""}}, nullptr, "", "normal", "global", ""},
        {"number in a filter member", {{"deptCode", 12}}, "bad_user_filter_field:deptCode", "", "", "", ""},
        {"code sanitised", {{"deptCode", "Sales Team/1"}}, nullptr, "", "normal", "department", "dept_Sales_Team_1"},
        {"global drops department", {{"deptCode", "Sales"}, {"scope", "global"}}, nullptr, "", "normal", "global", ""},
        {"department without id", {{"scope", "department"}}, "missing_user_filter_department", "", "", "", ""},
        {"empty scope", {{"scope", ""}}, "bad_user_filter_scope", "", "", "", ""},
        {"id wins over code", {{"departmentId", "d1"}, {"deptCode", "x"}}, nullptr, "", "normal", "department", "d1"},
    };
    for (const Case &c : cases) {
        KivsAdminUserFilter f;
        QString err = QStringLiteral("stale");
        const bool ok = kivsAdminUserFilterFromRequest(c.request, &f, &err);
        if (c.error) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(err, QLatin1String(c.error)) << c.name;
            continue;
        }
        ASSERT_TRUE(ok) << c.name << " " << err.toStdString();
        EXPECT_TRUE(err.isEmpty()) << c.name;
        EXPECT_EQ(f.keyword, QLatin1String(c.keyword)) << c.name;
        EXPECT_EQ(f.statusFilter, QLatin1String(c.statusFilter)) << c.name;
        EXPECT_EQ(f.scope, QLatin1String(c.scope)) << c.name;
        EXPECT_EQ(f.departmentId, QLatin1String(c.departmentId)) << c.name;
    }
}

TEST(AdminUserFilter, ConditionBindsEverythingAndEscapesTheKeyword)
{
    KivsAdminUserFilter f;
    QString where;
    QVariantList binds;
    kivsAdminUserFilterWhere(7, f, &where, &binds);
    EXPECT_EQ(where, QStringLiteral("u.tenant_id=? AND u.status!=9"));
    EXPECT_EQ(binds, QVariantList{qint64(7)});

    f.statusFilter = QStringLiteral("disabled");
    f.scope = QStringLiteral("department");
    f.departmentId = QStringLiteral("dept_x");
    f.keyword = QStringLiteral("50%_a\\b");
    kivsAdminUserFilterWhere(7, f, &where, &binds);
    EXPECT_TRUE(where.startsWith(QStringLiteral("u.tenant_id=? AND u.status!=0 AND u.status!=9 AND p.department_id=? AND (")));
    ASSERT_EQ(binds.size(), 8);
    EXPECT_EQ(binds.at(1).toString(), QStringLiteral("dept_x"));
    EXPECT_EQ(binds.at(2).toString(), QStringLiteral("%50\\%\\_a\\\\b%"));
    EXPECT_FALSE(where.contains(QStringLiteral("50")));
}

} // namespace
