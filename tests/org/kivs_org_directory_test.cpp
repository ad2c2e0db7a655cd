// Department codes and internal ids, levels, paths and descendants of the organisation directory,
// including parent codes that form a cycle (data written by other means), and stored ids.
#include "db/kivs_db.h"
#include "org/kivs_org_directory.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace kivsorg;

TEST(OrgDirectory, InternalDepartmentIds)
{
    struct Case {
        QString code;
        const char *id;
    };
    const Case cases[] = {
        {QStringLiteral("  Sales HQ "), "dept_Sales_HQ"},
        {QStringLiteral("a-b_c"), "dept_a-b_c"},
        {QString(), "dept_root"},
        {QStringLiteral("  "), "dept_root"},
        {QStringLiteral("a.b"), "dept_a_b"},
        // Any non-ASCII character: the hex of the trimmed UTF-8 bytes, under a prefix of its own, so
        // equal-length Chinese codes differ and none equals the id of an ASCII code.
        {QStringLiteral("研发"), "deptu_e7a094e58f91"},
        {QStringLiteral("市场"), "deptu_e5b882e59cba"},
        {QStringLiteral(" 中 "), "deptu_e4b8ad"},
        {QStringLiteral("e4b8ad"), "dept_e4b8ad"},
        {QStringLiteral("R&D 中"), "deptu_52264420e4b8ad"},
        {QStringLiteral("u_x"), "dept_u_x"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(internalDepartmentId(c.code), QLatin1String(c.id)) << c.code.toStdString();
    EXPECT_EQ(normalizedCode(QStringLiteral("\t X \n")), QStringLiteral("X"));
}

class OrgTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        ASSERT_TRUE(conn) << err.toStdString();
        kivstest::insertRow(conn->db(), QStringLiteral("tenant_corp"),
                            {{"id", 1}, {"corp_id", "c"}, {"name", "C"}, {"status", 0}, {"created_at", 1},
                             {"updated_at", 1}});
        // A <- B <- C, D under B, a deleted E with a child F, and the cycle X <-> Y.
        add("A", "", "甲");
        add("B", "A", "乙");
        add("C", "B", "丙");
        add("D", "B", "丁");
        add("E", "", "戊", 9);
        add("F", "E", "己");
        add("X", "Y", "X");
        add("Y", "X", "Y");
    }
    void add(const QString &code, const QString &parent, const QString &name, int status = 0)
    {
        kivstest::insertRow(conn->db(), QStringLiteral("org_department"),
                            {{"corp_id", "c"}, {"tenant_id", 1}, {"department_id", internalDepartmentId(code)},
                             {"dept_code", code}, {"parent_dept_code", parent.isEmpty() ? QVariant() : QVariant(parent)},
                             {"name", name}, {"status", status}, {"created_at", 1}, {"updated_at", 1}});
    }
    QSqlDatabase db() const { return conn->db(); }

    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
};

TEST_F(OrgTree, LevelsPathsAndDescendants)
{
    struct Case {
        const char *code;
        int depth;
        bool found;
        const char *err;
        const char *path;
    };
    const Case cases[] = {
        {"A", 1, true, "", "甲"},
        {" C ", 3, true, "", "甲/乙/丙"},
        {"F", 0, true, "", "己"}, // under a deleted parent: no level
        {"E", 0, false, "", ""},
        {"nope", 0, false, "", ""},
        {"", 0, false, "", ""},
        {"X", 0, true, "department_cycle:X", "Y/X"},
    };
    // The paths of all the codes read at once are the paths of each read alone.
    QStringList codes;
    for (const Case &c : cases)
        codes << QLatin1String(c.code);
    const QHash<QString, QString> paths = departmentPaths(db(), 1, codes);
    EXPECT_EQ(paths.size(), codes.size());
    for (const Case &c : cases) {
        EXPECT_EQ(paths.value(QLatin1String(c.code)), QString::fromUtf8(c.path)) << c.code;
        bool found = !c.found;
        QString err;
        EXPECT_EQ(departmentDepth(db(), 1, QLatin1String(c.code), &found, &err), c.depth) << c.code;
        EXPECT_EQ(found, c.found) << c.code;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.code;
        EXPECT_EQ(departmentPath(db(), 1, QLatin1String(c.code)), QString::fromUtf8(c.path)) << c.code;
    }
    EXPECT_EQ(departmentDepth(db(), 2, QStringLiteral("A")), 0) << "another tenant";
    EXPECT_EQ(departmentPaths(db(), 2, {QStringLiteral("C")}).value(QStringLiteral("C")), QString()) << "another tenant";

    QString err;
    EXPECT_EQ(descendantMaxDepth(db(), 1, QStringLiteral("A"), 1, &err), 3);
    EXPECT_EQ(descendantMaxDepth(db(), 1, QStringLiteral("C"), 3, &err), 3);
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(descendantMaxDepth(db(), 1, QStringLiteral("X"), 1, &err), 0) << "a cycle is reported, not followed";
    EXPECT_EQ(err, QStringLiteral("department_cycle:X"));
}

// A department keeps the id it was stored with, whatever the mapping of its code is now; a code
// without a row gets the mapping.
TEST_F(OrgTree, StoredIdsWinOverTheMapping)
{
    kivstest::insertRow(conn->db(), QStringLiteral("org_department"),
                        {{"corp_id", "c"}, {"tenant_id", 1}, {"department_id", "dept___"}, {"dept_code", "研发"},
                         {"name", "old"}, {"status", 9}, {"created_at", 1}, {"updated_at", 1}});
    QString err;
    EXPECT_EQ(storedDepartmentId(db(), 1, QStringLiteral(" 研发 "), &err), QStringLiteral("dept___"));
    EXPECT_EQ(storedDepartmentId(db(), 2, QStringLiteral("研发"), &err), QStringLiteral("deptu_e7a094e58f91"));
    EXPECT_EQ(storedDepartmentId(db(), 1, QStringLiteral("B"), &err), QStringLiteral("dept_B"));
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
}

} // namespace
