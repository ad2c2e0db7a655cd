// The administrator user filter: reading it from a request and the SQL condition it contributes.
#include "db/kivs_db.h"
#include "identity/kivs_admin_user_filter.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QJsonArray>

#include <memory>

#include <gtest/gtest.h>

namespace {

// Follows a user filter from a request to a query. kivsAdminUserFilterFromRequest turns JSON into
// a KivsAdminUserFilter, kivsAdminUserFilterResolveDepartment replaces an id derived from a
// department code by the id the tenant has stored, and kivsAdminUserFilterWhere produces the SQL
// condition with its bound values. Parsing comes before resolving, because the resolver works on
// the filter that parsing filled. Only the resolving test needs a database.
TEST(AdminUserFilter, ReadsRequestsAndRefusesBadOnes)
{
    struct Case {
        const char *name;
        QJsonObject request;
        const char *error; // nullptr: accepted
        // Compared for accepted requests only, so the refused rows leave these empty.
        const char *keyword, *statusFilter, *scope, *departmentId;
        // The code as sent, trimmed but not rewritten, beside the id derived from it: " 研发 " is
        // kept as 研发, while its id is deptu_ followed by the UTF-8 bytes in hex, e7a094e58f91.
        const char *departmentCode = "";
    };
    // The rows also fix which member wins: a kw that is present hides keyword even when empty, but
    // a null one does not; a department given without a scope implies the department scope; an
    // explicit global scope clears the department.
    const Case cases[] = {
        {"empty", {}, nullptr, "", "normal", "global", ""},
        {"kw wins even empty", {{"kw", ""}, {"keyword", "bob"}}, nullptr, "", "normal", "global", ""},
        {"null kw falls through", {{"kw", QJsonValue::Null}, {"keyword", " bob "}}, nullptr, "bob", "normal", "global", ""},
        {"effective status", {{"effectiveStatus", "active"}}, nullptr, "", "active", "global", ""},
        {"capitalised status", {{"statusFilter", "Active"}}, "bad_user_status_filter", "", "", "", ""},
        {"empty status is normal", {{"statusFilter", ""}}, nullptr, "", "normal", "global", ""},
        {"number in a filter member", {{"deptCode", 12}}, "bad_user_filter_field:deptCode", "", "", "", ""},
        {"code sanitised", {{"deptCode", "Sales Team/1"}}, nullptr, "", "normal", "department", "dept_Sales_Team_1", "Sales Team/1"},
        {"chinese code", {{"dept_code", " 研发 "}}, nullptr, "", "normal", "department", "deptu_e7a094e58f91", "研发"},
        {"global drops department", {{"deptCode", "Sales"}, {"scope", "global"}}, nullptr, "", "normal", "global", ""},
        {"department without id", {{"scope", "department"}}, "missing_user_filter_department", "", "", "", ""},
        {"empty scope", {{"scope", ""}}, "bad_user_filter_scope", "", "", "", ""},
        {"id wins over code", {{"departmentId", "d1"}, {"deptCode", "x"}}, nullptr, "", "normal", "department", "d1"},
    };
    for (const Case &c : cases) {
        KivsAdminUserFilter f;
        // Starting from an old error shows that success clears it, so a caller can reuse one
        // string for several calls.
        QString err = QStringLiteral("stale");
        const bool ok = kivsAdminUserFilterFromRequest(c.request, &f, &err);
        if (c.error) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(err, QLatin1String(c.error)) << c.name;
            continue;
        }
        // Ends the whole test rather than this row, as the fields of a refused filter mean
        // nothing.
        ASSERT_TRUE(ok) << c.name << " " << err.toStdString();
        EXPECT_TRUE(err.isEmpty()) << c.name;
        EXPECT_EQ(f.keyword, QLatin1String(c.keyword)) << c.name;
        EXPECT_EQ(f.statusFilter, QLatin1String(c.statusFilter)) << c.name;
        EXPECT_EQ(f.scope, QLatin1String(c.scope)) << c.name;
        EXPECT_EQ(f.departmentId, QLatin1String(c.departmentId)) << c.name;
        EXPECT_EQ(f.departmentCode, QString::fromUtf8(c.departmentCode)) << c.name;
        // The snapshot has exactly these four members, so departmentCode stays out of it. The keys
        // come back sorted, which is why the list is alphabetical.
        EXPECT_EQ(f.snapshot().keys(), (QStringList{"departmentId", "keyword", "scope", "statusFilter"})) << c.name;
    }
}

TEST(AdminUserFilter, ConditionBindsEverythingAndEscapesTheKeyword)
{
    KivsAdminUserFilter f;
    QString where;
    QVariantList binds;
    kivsAdminUserFilterWhere(7, f, &where, &binds);
    // Even a default filter is bound to the tenant and leaves out status 9.
    EXPECT_EQ(where, QStringLiteral("u.tenant_id=? AND u.status!=9"));
    EXPECT_EQ(binds, QVariantList{qint64(7)});

    f.statusFilter = QStringLiteral("disabled");
    f.scope = QStringLiteral("department");
    f.departmentId = QStringLiteral("dept_x");
    f.keyword = QStringLiteral("50%_a\\b");
    // Reuses both outputs on purpose: they must be replaced, not appended to, or the text would
    // not start at the tenant condition and the bind count would be off.
    kivsAdminUserFilterWhere(7, f, &where, &binds);
    EXPECT_TRUE(where.startsWith(QStringLiteral("u.tenant_id=? AND u.status!=0 AND u.status!=9 AND p.department_id=? AND (")));
    // The tenant and the department take the first two values, which leaves six for the bracketed
    // keyword part.
    ASSERT_EQ(binds.size(), 8);
    EXPECT_EQ(binds.at(1).toString(), QStringLiteral("dept_x"));
    // The outer % signs match the keyword anywhere, and its own %, _ and backslash each get a
    // backslash in front, so 50%_a\b is bound as %50\%\_a\\b% and typed wildcards match only
    // themselves.
    EXPECT_EQ(binds.at(2).toString(), QStringLiteral("%50\\%\\_a\\\\b%"));
    // The keyword may reach the query only as a bound value, never as part of the SQL text.
    EXPECT_FALSE(where.contains(QStringLiteral("50")));
}

// A filter read from a code selects the id the tenant's department of that code was stored with
// (an older Chinese code keeps "dept___"), and the mapping when the tenant has no such department.
TEST(AdminUserFilter, DepartmentCodesResolveToTheStoredId)
{
    kivstest::TempDir dir;
    const KivsConfig cfg = kivstest::configIn(dir);
    QString err;
    const std::unique_ptr<KivsDb> conn = kivstest::freshDb(cfg, &err);
    ASSERT_TRUE(conn) << err.toStdString();
    kivstest::insertRow(conn->db(), QStringLiteral("tenant_corp"),
                        {{"id", 1}, {"corp_id", "c"}, {"name", "C"}, {"status", 0}, {"created_at", 1}, {"updated_at", 1}});
    // The stored id differs from deptu_e7a094e58f91, the one the code maps to, so the cases below
    // can tell a lookup from the mapping.
    kivstest::insertRow(conn->db(), QStringLiteral("org_department"),
                        {{"corp_id", "c"}, {"tenant_id", 1}, {"department_id", "dept___"}, {"dept_code", "研发"},
                         {"name", "R"}, {"status", 0}, {"created_at", 1}, {"updated_at", 1}});
    struct Case {
        QJsonObject request;
        qint64 tenantId;
        const char *departmentId;
    };
    // The first two cases differ only in the tenant, which shows that the lookup stays within it.
    // An explicit id is left alone even when the code beside it has another stored id, and a
    // global scope ends with no department.
    const Case cases[] = {
        {{{"deptCode", "研发"}}, 1, "dept___"},
        {{{"deptCode", "研发"}}, 2, "deptu_e7a094e58f91"},
        {{{"deptCode", "市场"}}, 1, "deptu_e5b882e59cba"},
        {{{"departmentId", "deptu_x"}, {"deptCode", "研发"}}, 1, "deptu_x"},
        {{{"deptCode", "研发"}, {"scope", "global"}}, 1, ""},
    };
    for (const Case &c : cases) {
        KivsAdminUserFilter f;
        ASSERT_TRUE(kivsAdminUserFilterFromRequest(c.request, &f, &err)) << err.toStdString();
        ASSERT_TRUE(kivsAdminUserFilterResolveDepartment(conn->db(), c.tenantId, &f, &err)) << err.toStdString();
        EXPECT_EQ(f.departmentId, QString::fromUtf8(c.departmentId));
        // The snapshot must carry the resolved id too, not the one derived while parsing.
        EXPECT_EQ(f.snapshot().value(QStringLiteral("departmentId")).toString(), QString::fromUtf8(c.departmentId));
    }
}

} // namespace
