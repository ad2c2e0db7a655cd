// The directory service on a fresh database: department mutations within the tree rules, the
// import's row checks and its all-or-nothing write, the tree and the contact search fields.
#include "db/kivs_db.h"
#include "identity/kivs_password_service.h"
#include "org/kivs_org_service.h"
#include "support/kivs_tenant_db_test.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDriver>
#include <QThread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>

namespace {

std::string text(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Each helper call builds a new KivsOrgService on the fixture's cfg and connection, so nothing a
// step leaves behind can sit in a member of an earlier service object. What later steps see comes
// from the database, which is why the order of calls inside a test matters.
class OrgService : public kivstest::TenantDbTest {
protected:
    void SetUp() override
    {
        // The override replaces the base SetUp, so it has to be called by hand. A fatal assertion
        // in there returns from the base function alone; the wrapper turns it into a return from
        // here as well, before anything uses a database that is not ready.
        ASSERT_NO_FATAL_FAILURE(TenantDbTest::SetUp());
        admin = kivstest::tenantAdmin(1, 1, "corp-a", "boss");
    }
    QVariant value(const QString &sql, const QVariantList &binds = {}) const
    {
        return kivstest::queryValue(db(), sql, binds);
    }

    // A status of 0 is none of the codes the tests expect, so a call that ends without setting it
    // cannot pass for a success or for an expected refusal.
    struct Outcome {
        QJsonObject data;
        QString err;
        int status = 0;
    };
    Outcome mutate(const QJsonObject &body)
    {
        Outcome o;
        o.data = KivsOrgService(cfg, db()).departmentMutate(admin, body, &o.err, &o.status);
        return o;
    }
    Outcome import(const QJsonArray &rows, const AuthUser &by)
    {
        Outcome o;
        o.data = KivsOrgService(cfg, db()).directoryImport(by, {{"rows", rows}}, &o.err, &o.status);
        return o;
    }
    // Writes the account straight into the table, past the service's checks. Status 0 is a live
    // account and 9 a deleted one, as the leader and placement cases use it. The returned row id
    // is what user_id and leader_user_id refer to.
    qint64 addUser(const QString &name, int status = 0)
    {
        return kivstest::insertRow(db(), QStringLiteral("app_user"),
                                   {{"corp_id", "corp-a"}, {"tenant_id", 1}, {"username", name}, {"role", "user"},
                                    {"status", status}, {"created_at", 1}, {"updated_at", 1}});
    }

    AuthUser admin;
};

// One row of a well-formed import; tests change single members.
QJsonObject importRow(const QString &username, const QString &department = QString())
{
    // The types matter as much as the names: status is text while userLevel is a number and the
    // two flags are booleans, and the import refuses a row that has fewer or more than these
    // fifteen members. The two passwords must be equal character for character.
    return {{"username", username}, {"displayName", "N " + username}, {"mobile", ""}, {"email", ""},
            {"status", "0"}, {"role", "user"}, {"userLevel", 3}, {"department", department},
            {"titleId", ""}, {"titleName", ""}, {"departmentLeader", false}, {"auditor", false},
            {"ipWhitelist", ""}, {"password", "Secret-pass-1"}, {"confirmPassword", "Secret-pass-1"}};
}

// Takes the object by value, so the shared row a case starts from stays as it was, and calls can
// be nested to change two members. A key that is not there yet is added, which is how the row with
// a sixteenth member is made.
QJsonObject with(QJsonObject o, const char *key, const QJsonValue &v)
{
    o.insert(QLatin1String(key), v);
    return o;
}

// Each step runs on the tree the steps before it left: the refusals change nothing.
TEST_F(OrgService, DepartmentMutationsKeepTheTreeRules)
{
    // Must be stored before the table runs: the deleted-leader case needs an account whose name
    // exists and is still refused, and the placement further down uses its id.
    const qint64 gone = addUser(QStringLiteral("gone"), 9);
    struct Case {
        const char *name;
        QJsonObject body;
        int status;
        const char *err;
    };
    QJsonObject chain;
    // After the first rows the tree is T (1) > A (2) > B (3). A level that is sent is compared
    // with the parent's level plus one, so X under A with level 4 is refused, and T under B would
    // close the loop T, A, B. A blank deptCode is not replaced by the dept_code beside it. The
    // codes a.b and a_b differ but lead to one internal id, dept_a_b, so the second is refused.
    // Disabling B deletes it and keeps its code taken.
    const Case cases[] = {
        {"upsert creates the top", {{"deptCode", " T "}, {"name", " Top "}}, 200, ""},
        {"upsert again", {{"deptCode", "T"}, {"name", "Top"}}, 409, "department_action_required"},
        {"second top", {{"action", "create"}, {"deptCode", "T2"}, {"name", "x"}}, 409, "department_top_level_exists"},
        {"child derives level 2", {{"action", "create"}, {"deptCode", "A"}, {"name", "A"}, {"parent_dept", "T"}, {"sortOrder", 4}}, 200, ""},
        {"explicit level 3", {{"action", "create"}, {"deptCode", "B"}, {"dept_name", "B"}, {"parentDeptCode", "A"}, {"directoryLevel", 3}}, 200, ""},
        {"level mismatch", {{"action", "create"}, {"deptCode", "X"}, {"name", "X"}, {"parentDeptCode", "A"}, {"directoryLevel", 4}}, 409, "department_parent_level_mismatch"},
        {"level 1 with parent", {{"action", "create"}, {"deptCode", "X"}, {"name", "X"}, {"parentDeptCode", "T"}, {"level", 1}}, 400, "department_top_level_parent_forbidden"},
        {"level 3 without parent", {{"action", "create"}, {"deptCode", "X"}, {"name", "X"}, {"directoryLevel", 3}}, 400, "missing_department_parent"},
        {"unknown parent", {{"action", "create"}, {"deptCode", "X"}, {"name", "X"}, {"parentDeptCode", "nope"}}, 400, "department_parent_not_found"},
        {"level 8", {{"action", "create"}, {"deptCode", "X"}, {"name", "X"}, {"parentDeptCode", "T"}, {"directoryLevel", 8}}, 400, "bad_department_level"},
        {"bad action", {{"action", "Create"}, {"deptCode", "X"}, {"name", "X"}}, 400, "bad_department_action"},
        {"no code", {{"action", "create"}, {"deptCode", "  "}, {"dept_code", "X"}, {"name", "X"}}, 400, "missing_dept_code"},
        {"no name", {{"action", "create"}, {"deptCode", "X"}, {"parentDeptCode", "T"}}, 400, "missing_dept_name"},
        {"unknown leader", {{"action", "create"}, {"deptCode", "X"}, {"name", "X"}, {"parentDeptCode", "T"}, {"leader", "nobody"}}, 400, "directory_user_not_found"},
        {"deleted leader", {{"action", "create"}, {"deptCode", "X"}, {"name", "X"}, {"parentDeptCode", "T"}, {"leaderUsername", "gone"}}, 400, "directory_user_not_found"},
        {"top under its grandchild", {{"action", "move"}, {"deptCode", "T"}, {"parentDeptCode", "B"}}, 409, "department_cycle"},
        {"under itself", {{"action", "move"}, {"deptCode", "A"}, {"parentDeptCode", "A"}}, 409, "department_cycle"},
        {"move a missing one", {{"action", "move"}, {"deptCode", "nope"}, {"parentDeptCode", "T"}}, 404, "department_not_found"},
        {"rename keeps the sort order", {{"action", "rename"}, {"deptCode", "A"}, {"name", "A2"}}, 200, ""},
        {"delete with a child", {{"action", "delete"}, {"deptCode", "A"}}, 409, "department_has_children"},
        {"delete a missing code", {{"delete", true}, {"deptCode", "ghost"}}, 200, ""},
        {"dotted code", {{"action", "create"}, {"deptCode", "a.b"}, {"name", "ab"}, {"parentDeptCode", "T"}}, 200, ""},
        {"same internal id", {{"action", "create"}, {"deptCode", "a_b"}, {"name", "ab"}, {"parentDeptCode", "T"}}, 409, "department_code_exists"},
        {"disable B", {{"action", "disable"}, {"deptCode", "B"}}, 200, ""},
        {"deleted code never returns", {{"action", "create"}, {"deptCode", "B"}, {"name", "B"}, {"parentDeptCode", "A"}}, 409, "department_code_exists"},
        {"rename a deleted one", {{"action", "rename"}, {"deptCode", "B"}, {"name", "B"}}, 404, "department_not_found"},
        {"second top by move", {{"action", "move"}, {"deptCode", "A"}, {"parentDeptCode", ""}}, 409, "department_top_level_exists"},
    };
    for (const Case &c : cases) {
        const Outcome o = mutate(c.body);
        EXPECT_EQ(o.status, c.status) << c.name << " " << o.err.toStdString();
        EXPECT_EQ(o.err, QLatin1String(c.err)) << c.name;
        EXPECT_EQ(o.data.isEmpty(), c.status != 200) << c.name << " " << text(o.data);
    }
    EXPECT_EQ(value(QStringLiteral("SELECT name || '/' || sort_order FROM org_department WHERE dept_code='A'")).toString(),
              QStringLiteral("A2/4"));
    // These three codes were sent in refused requests alone, so a row under one of them would mean
    // that a refusal came after the write and did not undo it.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM org_department WHERE dept_code IN ('T2', 'X', 'a_b')")).toInt(), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM org_department WHERE dept_code='B'")).toInt(), 9);
    // A placement whose account is deleted does not keep its department alive.
    kivstest::insertRow(db(), QStringLiteral("user_org_profile"),
                        {{"corp_id", "corp-a"}, {"tenant_id", 1}, {"user_id", gone}, {"department_id", "dept_a_b"},
                         {"status", 0}, {"created_at", 1}, {"updated_at", 1}});
    // The placement row itself has status 0; it is the account's status 9 that makes it count for
    // nothing.
    EXPECT_EQ(mutate({{"action", "delete"}, {"deptCode", "a.b"}}).status, 200);
    // The same kind of placement with a live account. B, the child of A, is deleted by now, so the
    // placed user is the one thing left that can refuse the delete.
    const qint64 placed = addUser(QStringLiteral("placed"));
    kivstest::insertRow(db(), QStringLiteral("user_org_profile"),
                        {{"corp_id", "corp-a"}, {"tenant_id", 1}, {"user_id", placed}, {"department_id", "dept_A"},
                         {"status", 0}, {"created_at", 1}, {"updated_at", 1}});
    EXPECT_EQ(mutate({{"action", "delete"}, {"deptCode", "A"}}).err, QStringLiteral("department_has_users"));
    // The answers: upsert is answered as a creation, a move keeps the stored id.
    const Outcome created = mutate({{"action", "upsert"}, {"deptCode", "研发"}, {"name", "R"}, {"parentDeptCode", "T"},
                                    {"leaderUsername", "placed"}, {"sortOrder", "7"}});
    // A code outside ASCII gets the prefix deptu_ and the hex of its UTF-8 bytes: 研 is e7 a0 94
    // and 发 is e5 8f 91. Plain codes get dept_ with the dot turned into an underscore, as in
    // dept_A and dept_a_b above. Comparing the whole object also fixes that no further member is
    // sent.
    EXPECT_EQ(created.data, (QJsonObject{{"deptCode", "研发"}, {"departmentId", "deptu_e7a094e58f91"}, {"action", "create"},
                                         {"created", true}, {"updated", true}}));
    EXPECT_EQ(value(QStringLiteral("SELECT leader_user_id FROM org_department WHERE dept_code='研发'")).toLongLong(), placed);
    // Puts in an id that differs from the one derived for this code, so the move below shows
    // whether the stored id is kept or worked out again.
    kivstest::exec(db(), QStringLiteral("UPDATE org_department SET department_id='dept___' WHERE dept_code='研发'"));
    const Outcome moved = mutate({{"action", "move"}, {"deptCode", "研发"}, {"parentDeptCode", "A"}, {"sortOrder", "x"}});
    EXPECT_EQ(moved.data.value(QStringLiteral("departmentId")).toString(), QStringLiteral("dept___")) << text(moved.data);
    EXPECT_FALSE(moved.data.value(QStringLiteral("created")).toBool());
    // Text that is no number is taken as 0 and replaces the sort order sent as 7 at creation. That
    // differs from leaving sortOrder out, where the rename of A kept its 4.
    EXPECT_EQ(value(QStringLiteral("SELECT sort_order FROM org_department WHERE dept_code='研发'")).toInt(), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT leader_user_id FROM org_department WHERE dept_code='研发'")).toLongLong(), placed)
        << "a move never changes the leader";
}

TEST_F(OrgService, SubtreesStayWithinSevenLevels)
{
    // T(1) > C1 ... C6(7); D(2) > D1(3) > D2(4).
    ASSERT_EQ(mutate({{"deptCode", "T"}, {"name", "T"}}).status, 200);
    QString parent = QStringLiteral("T");
    for (int i = 1; i <= 6; ++i) {
        const QString code = QStringLiteral("C%1").arg(i);
        ASSERT_EQ(mutate({{"action", "create"}, {"deptCode", code}, {"name", code}, {"parentDeptCode", parent}}).status, 200);
        parent = code;
    }
    ASSERT_EQ(mutate({{"action", "create"}, {"deptCode", "D"}, {"name", "D"}, {"parentDeptCode", "T"}}).status, 200);
    ASSERT_EQ(mutate({{"action", "create"}, {"deptCode", "D1"}, {"name", "D1"}, {"parentDeptCode", "D"}}).status, 200);
    ASSERT_EQ(mutate({{"action", "create"}, {"deptCode", "D2"}, {"name", "D2"}, {"parentDeptCode", "D1"}}).status, 200);
    EXPECT_EQ(mutate({{"action", "create"}, {"deptCode", "X"}, {"name", "X"}, {"parentDeptCode", "C6"}}).err,
              QStringLiteral("bad_department_level"));
    // Under C4 (level 5) D becomes 6 and D2 would be 8; under C3 D2 is 7.
    EXPECT_EQ(mutate({{"action", "move"}, {"deptCode", "D"}, {"parentDeptCode", "C4"}}).err,
              QStringLiteral("department_subtree_depth_exceeded"));
    // D alone would have fitted under C4 as level 6. It is the deepest descendant that decides, so
    // a move has to look at the subtree and not just at the department it names.
    EXPECT_EQ(mutate({{"action", "move"}, {"deptCode", "D"}, {"parentDeptCode", "C3"}}).status, 200);
    // C2 is level 3, so D belongs on 4 and the 6 that is sent does not fit. A sent level is
    // checked against the tree and does not choose the place.
    EXPECT_EQ(mutate({{"action", "move"}, {"deptCode", "D"}, {"parentDeptCode", "C2"}, {"directoryLevel", 6}}).err,
              QStringLiteral("department_parent_level_mismatch"));
}

TEST_F(OrgService, ImportRefusesBadRowsBeforeWritingAnything)
{
    // A caller who may import but is no administrator: the copy keeps the tenant and corp of
    // admin, and the right to import comes from the role rows below. That separates the 403 for
    // giving out the admin role from being refused altogether.
    AuthUser manager = admin;
    manager.role = QStringLiteral("user");
    kivstest::insertRow(db(), QStringLiteral("role"),
                        {{"role_key", "managers"}, {"name", "M"}, {"scope", "tenant"}, {"corp_id", "corp-a"},
                         {"tenant_id", 1}, {"status", 0}, {"created_at", 1}, {"updated_at", 1}});
    const qint64 managerId = addUser(QStringLiteral("manager"));
    manager.userId = managerId;
    kivstest::exec(db(), QStringLiteral("INSERT INTO role_permission(role_id, permission_key) SELECT id, 'user:manage' FROM role WHERE role_key='managers'"));
    kivstest::exec(db(), QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT ?, id FROM role WHERE role_key='managers'"), {managerId});

    const QJsonObject ok = importRow(QStringLiteral("ok.user"));
    QJsonObject missing = ok;
    missing.remove(QStringLiteral("auditor"));
    QJsonArray tooMany;
    // Runs to the limit inclusive, so the array has one row more than allowed, the smallest count
    // that is refused. The rows are bare numbers: getting the too-many answer and not bad_row
    // shows that the count is checked before a row is looked at.
    for (int i = 0; i <= KivsOrgService::kMaxImportRows; ++i)
        tooMany.append(1);
    struct Case {
        const char *name;
        QJsonArray rows;
        int status;
        const char *err;
        AuthUser by;
    };
    // Rows count from 2 in the errors, so the first element is row_2. The answers also show the
    // order of the checks. T does not exist in this database, yet two leaders for T are reported
    // as a duplicate in row 3: rows are compared with one another over the whole file before
    // departments are looked up. After that the rows are finished in turn, department first and
    // password rules next, so a short password in row 2 wins over an unknown department in row 3.
    const Case cases[] = {
        {"no rows", {}, 400, "missing_directory_rows", admin},
        {"over the limit", tooMany, 400, "directory_import_too_many_rows", admin},
        {"not an object", {ok, "x"}, 400, "directory_import_bad_row:row_3", admin},
        {"missing member", {missing}, 400, "directory_import_missing_field:row_2:field_auditor", admin},
        {"sixteenth member", {with(ok, "note", "n")}, 400, "directory_import_unexpected_field:row_2:field_note", admin},
        {"level as text", {with(ok, "userLevel", "2")}, 400, "directory_import_bad_field_type:row_2:field_userLevel", admin},
        {"fractional level", {with(ok, "userLevel", 2.5)}, 400, "directory_import_bad_field_type:row_2:field_userLevel", admin},
        {"status as number", {with(ok, "status", 0)}, 400, "directory_import_bad_field_type:row_2:field_status", admin},
        {"leader as text", {with(ok, "departmentLeader", "true")}, 400, "directory_import_bad_boolean:row_2:field_departmentLeader", admin},
        {"bad whitelist", {with(ok, "ipWhitelist", "10.0.0.1, nope")}, 400, "directory_import_bad_ip_whitelist:row_2:field_ipWhitelist", admin},
        {"blank name", {with(ok, "username", "  ")}, 400, "directory_import_bad_required_field:row_2:field_username", admin},
        {"empty confirmation", {with(ok, "confirmPassword", "")}, 400, "directory_import_bad_required_field:row_2:field_confirmPassword", admin},
        {"confirmation differs in blanks", {with(ok, "confirmPassword", " Secret-pass-1 ")}, 400, "directory_import_password_mismatch:row_2:field_confirmPassword", admin},
        {"65 characters", {with(ok, "username", QString(65, QLatin1Char('u')))}, 400, "directory_import_bad_username:row_2:field_username", admin},
        {"at sign", {with(ok, "username", "a@b")}, 400, "directory_import_bad_username:row_2:field_username", admin},
        {"blank inside", {with(ok, "username", "a b")}, 400, "directory_import_bad_username:row_2:field_username", admin},
        {"status 2", {with(ok, "status", "2")}, 400, "directory_import_bad_status:row_2:field_status", admin},
        {"unknown role", {with(ok, "role", "root")}, 400, "directory_import_bad_role:row_2:field_role", admin},
        {"admin by a manager", {with(ok, "role", "admin")}, 403, "role_scope_forbidden:row_2:field_role", manager},
        {"level 13", {with(ok, "userLevel", 13)}, 400, "directory_import_bad_user_level:row_2:field_userLevel", admin},
        {"leader without department", {with(ok, "departmentLeader", true)}, 400, "directory_import_department_required_for_leader:row_2:field_department", admin},
        {"same name twice", {ok, ok}, 409, "directory_import_duplicate_user:row_3:field_username", admin},
        {"e-mails differing in case", {with(ok, "email", "A@x.cn"), with(importRow("b"), "email", "a@X.cn")}, 409, "directory_import_duplicate_email:row_3:field_email", admin},
        {"two leaders", {with(with(ok, "department", "T"), "departmentLeader", true), with(with(importRow("b"), "department", " T"), "departmentLeader", true)}, 409, "directory_import_duplicate_leader:row_3:field_departmentLeader", admin},
        {"unknown department in the last row", {ok, importRow("b", "nope")}, 400, "directory_import_department_not_found:row_3:field_department", admin},
        {"short password", {with(with(ok, "password", "Ab1"), "confirmPassword", "Ab1")}, 400, "directory_import_password_too_short:row_2:field_password", admin},
        {"department checked before the password rules", {with(with(importRow("c", "nope"), "password", "Ab1"), "confirmPassword", "Ab1")}, 400, "directory_import_department_not_found:row_2:field_department", admin},
        {"password rules of row 2 before row 3", {with(with(ok, "password", "Ab1"), "confirmPassword", "Ab1"), importRow("b", "nope")}, 400, "directory_import_password_too_short:row_2:field_password", admin},
        {"existing account", {importRow("manager")}, 409, "directory_import_user_exists:row_2:field_username", admin},
        {"existing account in another letter case", {importRow("Manager")}, 409,
         "directory_import_user_exists:row_2:field_username", admin},
        {"one name twice in different letter case", {importRow("b"), importRow("B")}, 409,
         "directory_import_duplicate_user:row_3:field_username", admin},
    };
    for (const Case &c : cases) {
        const Outcome o = import(c.rows, c.by);
        EXPECT_EQ(o.status, c.status) << c.name << " " << o.err.toStdString();
        EXPECT_EQ(o.err, QLatin1String(c.err)) << c.name;
        EXPECT_TRUE(o.data.isEmpty()) << c.name;
    }
    // The one account is the manager added above. Several of the refused files begin with the
    // well-formed row ok.user, so a write made row by row would show up here.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM app_user")).toInt(), 1);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM user_org_profile")).toInt(), 0);
}

TEST_F(OrgService, ImportCreatesAccountsWithPlacementsRolesAndPasswordsAsSent)
{
    ASSERT_EQ(mutate({{"deptCode", "T"}, {"name", "Top"}}).status, 200);
    const qint64 old = addUser(QStringLiteral("old.leader"));
    kivstest::exec(db(), QStringLiteral("UPDATE org_department SET leader_user_id=? WHERE dept_code='T'"), {old});
    QJsonObject lead = importRow(QStringLiteral("lead"), QStringLiteral(" T "));
    lead.insert(QStringLiteral("departmentLeader"), true);
    lead.insert(QStringLiteral("auditor"), true);
    lead.insert(QStringLiteral("role"), QStringLiteral("admin"));
    lead.insert(QStringLiteral("titleName"), QStringLiteral(" Head "));
    lead.insert(QStringLiteral("ipWhitelist"), QStringLiteral("127.0.0.1；10.0.0.*"));
    lead.insert(QStringLiteral("password"), QStringLiteral("  Padded-pass-9 "));
    lead.insert(QStringLiteral("confirmPassword"), QStringLiteral("  Padded-pass-9 "));
    const QJsonObject plain = with(importRow(QStringLiteral("plain")), "status", "1");
    const Outcome o = import({lead, plain}, admin);
    ASSERT_EQ(o.status, 200) << o.err.toStdString();
    EXPECT_EQ(o.data.value(QStringLiteral("accepted")).toInt(), 2);
    EXPECT_EQ(o.data.value(QStringLiteral("skipped")).toInt(), 0);
    EXPECT_EQ(o.data.value(QStringLiteral("results")).toArray().at(0).toObject(),
              (QJsonObject{{"ok", true}, {"username", "lead"}, {"status", 0}, {"role", "admin"}, {"auditor", true},
                           {"department", "T"}}));
    const qint64 leadId = value(QStringLiteral("SELECT id FROM app_user WHERE username='lead'")).toLongLong();
    EXPECT_EQ(value(QStringLiteral("SELECT leader_user_id FROM org_department WHERE dept_code='T'")).toLongLong(), leadId);
    // The title is stored without its blanks. The sort order 2 is the same number the errors give
    // the first row. If one of the columns were NULL the joined text would be NULL as well, so the
    // comparison covers all four.
    EXPECT_EQ(value(QStringLiteral("SELECT department_id || '|' || title_name || '|' || user_level || '|' || sort_order"
                                   " FROM user_org_profile WHERE user_id=?"),
                    {leadId})
                  .toString(),
              QStringLiteral("dept_T|Head|3|2"));
    // The inner query sorts first because group_concat takes the rows in the order it gets them.
    // The admin role sent in the row becomes system_admin, the auditor flag adds auditor, and user
    // is held besides.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(r.role_key, ',') FROM (SELECT r.role_key FROM user_role ur JOIN"
                                   " role r ON r.id=ur.role_id WHERE ur.user_id=? ORDER BY r.role_key) r"),
                    {leadId})
                  .toString(),
              QStringLiteral("auditor,system_admin,user"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM app_user WHERE username='plain'")).toInt(), 1);
    EXPECT_TRUE(value(QStringLiteral("SELECT department_id FROM user_org_profile p JOIN app_user u ON u.id=p.user_id"
                                     " WHERE u.username='plain'"))
                    .isNull());
    // The password is stored as sent: with its blanks, not without them.
    KivsPasswordService auth(cfg, db());
    QString err;
    EXPECT_TRUE(auth.verifyPassword(leadId, QStringLiteral("  Padded-pass-9 "), &err)) << err.toStdString();
    EXPECT_FALSE(auth.verifyPassword(leadId, QStringLiteral("Padded-pass-9"), &err));
    // The same file again fails at its first row and changes nothing.
    const Outcome again = import({lead, plain}, admin);
    EXPECT_EQ(again.err, QStringLiteral("directory_import_user_exists:row_2:field_username"));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM app_user")).toInt(), 3);
}

TEST_F(OrgService, TreeAndContactsShowPlacements)
{
    ASSERT_EQ(mutate({{"deptCode", "T"}, {"name", "Top"}}).status, 200);
    ASSERT_EQ(mutate({{"action", "create"}, {"deptCode", "S"}, {"name", "Sales"}, {"parentDeptCode", "T"}}).status, 200);
    ASSERT_EQ(mutate({{"action", "create"}, {"deptCode", "S1"}, {"name", "East"}, {"parentDeptCode", "S"}}).status, 200);
    ASSERT_EQ(import({with(with(importRow("amy", "S1"), "departmentLeader", true), "titleName", "Rep"),
                      importRow("bob", "S1"), importRow("cid")},
                     admin)
                  .status,
              200);
    // Deleted by hand after the import, so bob's placement in S1 is still stored and has to be
    // left out by looking at his account.
    kivstest::exec(db(), QStringLiteral("UPDATE app_user SET status=9 WHERE username='bob'"));
    QString err;
    int status = 0;
    const QJsonObject tree = KivsOrgService(cfg, db()).departmentTree(admin, {}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // Grouped by parent code: the top first, then the children of "S", then those of "T".
    const QJsonArray rows = tree.value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(tree.value(QStringLiteral("total")).toInt(), 3);
    QStringList order;
    for (const QJsonValue &row : rows)
        order << row.toObject().value(QStringLiteral("deptCode")).toString();
    // The parent codes sort as empty, S, T, so S1 comes before its own parent S. A reader of this
    // list cannot count on having seen the parent first.
    EXPECT_EQ(order, (QStringList{"T", "S1", "S"}));
    const QJsonObject top = rows.at(0).toObject(), east = rows.at(1).toObject(), sales = rows.at(2).toObject();
    EXPECT_EQ(top.value(QStringLiteral("parentDeptCode")).toString(), QString());
    EXPECT_EQ(top.value(QStringLiteral("level")).toInt(), 1);
    EXPECT_EQ(top.value(QStringLiteral("leaderUserId")).toString(), QString());
    EXPECT_EQ(east.value(QStringLiteral("level")).toInt(), 3);
    EXPECT_EQ(east.value(QStringLiteral("directUserCount")).toInt(), 1) << "the deleted account is not counted";
    EXPECT_EQ(east.value(QStringLiteral("leaderUsername")).toString(), QStringLiteral("amy"));
    EXPECT_EQ(east.value(QStringLiteral("leaderName")).toString(), QStringLiteral("N amy"));
    EXPECT_EQ(sales.value(QStringLiteral("userCount")).toInt(), 0) << "sub-departments are not added";

    const QJsonObject page = KivsOrgService(cfg, db()).directoryUserSrh(admin, {{"deptCode", "S1"}}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    ASSERT_EQ(page.value(QStringLiteral("total")).toInt(), 1);
    const QJsonObject amy = page.value(QStringLiteral("rows")).toArray().at(0).toObject();
    // The path is built from the names and not the codes, going up from S1 through S to T and
    // written from the top down.
    EXPECT_EQ(amy.value(QStringLiteral("departmentPath")).toString(), QStringLiteral("Top/Sales/East"));
    EXPECT_EQ(amy.value(QStringLiteral("departmentName")).toString(), QStringLiteral("East"));
    EXPECT_TRUE(amy.value(QStringLiteral("departmentLeader")).toBool());
    EXPECT_EQ(amy.value(QStringLiteral("titleName")).toString(), QStringLiteral("Rep"));
    EXPECT_EQ(amy.value(QStringLiteral("sortOrder")).toInt(), 2);
    EXPECT_EQ(amy.value(QStringLiteral("roles")).toString(), QStringLiteral("user"));
    EXPECT_FALSE(amy.value(QStringLiteral("approvalCapable")).toBool());
    const QJsonObject cid = KivsOrgService(cfg, db())
                                .directoryUserSrh(admin, {{"kw", "cid"}}, &err, &status)
                                .value(QStringLiteral("rows"))
                                .toArray()
                                .at(0)
                                .toObject();
    EXPECT_EQ(cid.value(QStringLiteral("departmentId")).toString(), QString());
    EXPECT_EQ(cid.value(QStringLiteral("departmentPath")).toString(), QString());
}

// Makes the connection wait for a locked database as long as the test needs, counting in `*met` each
// time it meets the lock: the test sees a writer standing at the lock instead of guessing with a
// sleep.
bool waitAtLocks(QSqlDatabase db, std::atomic<int> *met)
{
    // The driver hands out its native handle in a QVariant. The type name has to be checked before
    // the cast, because another driver would put a different pointer type in there and the cast
    // would not notice.
    const QVariant v = db.driver() ? db.driver()->handle() : QVariant();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        return false;
    sqlite3 *handle = *static_cast<sqlite3 *const *>(v.constData());
    // A lambda without captures converts to the plain function pointer SQLite wants, so the
    // counter travels through the void pointer. SQLite keeps that pointer, and the counter has to
    // outlive the connection's use of it.
    const auto noteAndWait = [](void *counter, int tries) {
        static_cast<std::atomic<int> *>(counter)->fetch_add(1);
        QThread::msleep(1);
        // SQLite passes how often it has already called the handler for this lock. Returning 1
        // makes it try again; with 1 ms of sleep a round, 30000 rounds hold out for at least 30
        // seconds before 0 ends the wait and the statement fails as busy.
        return tries < 30000 ? 1 : 0;
    };
    // A connection has one busy handler, so this replaces the one behind its busy timeout. It must
    // run after the connection is opened, and setting a timeout later would remove it again.
    return sqlite3_busy_handler(handle, noteAndWait, met) == SQLITE_OK;
}

// B under C and C under B, both started while another connection holds the write lock, so both
// have arrived before either may write. Checked one statement at a time both would pass their
// checks and both writes would land, leaving B and C each other's parent; in one write
// transaction the second sees the first's move and is refused.
TEST_F(OrgService, CrossingMovesCannotBothLand)
{
    for (const char *code : {"T", "B", "C"}) {
        const QString parent = QLatin1String(code) == QLatin1String("T") ? QString() : QStringLiteral("T");
        ASSERT_EQ(mutate({{"action", "create"}, {"deptCode", code}, {"name", code}, {"parentDeptCode", parent}}).status, 200);
    }
    // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until a statement
    // needs it. Other connections can still read meanwhile, so both moves can get as far as the
    // lock.
    ASSERT_TRUE(kivstest::exec(db(), QStringLiteral("BEGIN IMMEDIATE")));
    std::atomic<int> met[2] = {0, 0};
    Outcome outcome[2];
    const char *moves[2][2] = {{"B", "C"}, {"C", "B"}};
    QList<QThread *> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is copied because the loop changes it while the thread runs. The rest is held
        // by reference, which works because the threads are joined before these locals go away.
        threads << QThread::create([&, i] {
            // A Qt database connection belongs to the thread that opened it, so each mover opens
            // its own inside the lambda.
            KivsDb own(cfg);
            QString err;
            if (!own.open(&err) || !waitAtLocks(own.db(), &met[i])) {
                outcome[i].err = QStringLiteral("open_failed:") + err;
                return;
            }
            outcome[i].data = KivsOrgService(cfg, own.db())
                                  .departmentMutate(admin,
                                                    {{"action", "move"}, {"deptCode", moves[i][0]},
                                                     {"parentDeptCode", moves[i][1]}},
                                                    &outcome[i].err, &outcome[i].status);
        });
        threads.last()->start();
    }
    // The result is kept and judged after the join. A fatal assertion at this point would return
    // with the lock still held and two threads still using the locals of this function.
    const bool bothWaiting = kivstest::waitUntil([&] { return met[0] > 0 && met[1] > 0; }, 20000);
    kivstest::exec(db(), QStringLiteral("COMMIT"));
    for (QThread *t : threads) {
        t->wait();
        delete t;
    }
    ASSERT_TRUE(bothWaiting);
    const int landed = (outcome[0].status == 200) + (outcome[1].status == 200);
    EXPECT_EQ(landed, 1) << outcome[0].err.toStdString() << " / " << outcome[1].err.toStdString();
    const Outcome &refused = outcome[0].status == 200 ? outcome[1] : outcome[0];
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.err, QStringLiteral("department_cycle"));
    // B and C both start under T, so the count goes from 2 to 1 when one move lands; 0 would mean
    // that both did.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM org_department WHERE parent_dept_code='T'")).toInt(), 1)
        << "one of the two still hangs under the top";
}

// One import of a tenant at a time. The first file stands at the write lock that another
// connection holds, its rows checked and its passwords derived: a second file of the same tenant
// is refused at once and changes nothing, while another tenant's file goes on to its own checks
// against its tenant. Once the lock is free the first completes, and the tenant imports again.
TEST_F(OrgService, ASecondImportOfATenantIsRefusedWhileTheFirstRuns)
{
    cfg.tenant.mode = KivsTenantMode::Multi;
    kivstest::insertRow(db(), QStringLiteral("tenant_corp"),
                        {{"id", 2}, {"corp_id", "corp-b"}, {"name", "B"}, {"status", 0}, {"created_at", 1}, {"updated_at", 1}});
    // The name is taken in corp-b alone. The answer user_exists for that tenant's file shows that
    // the import got past the one-at-a-time check and looked into tenant 2.
    kivstest::insertRow(db(), QStringLiteral("app_user"),
                        {{"corp_id", "corp-b"}, {"tenant_id", 2}, {"username", "taken"}, {"role", "user"}, {"status", 0},
                         {"created_at", 1}, {"updated_at", 1}});
    const AuthUser otherAdmin = kivstest::tenantAdmin(90, 2, "corp-b", "boss-b");
    ASSERT_TRUE(kivstest::exec(db(), QStringLiteral("BEGIN IMMEDIATE")));
    std::atomic<int> met{0};
    Outcome first;
    QThread *running = QThread::create([&] {
        KivsDb own(cfg);
        QString err;
        if (!own.open(&err) || !waitAtLocks(own.db(), &met)) {
            first.err = QStringLiteral("open_failed:") + err;
            return;
        }
        first.data = KivsOrgService(cfg, own.db())
                         .directoryImport(admin, {{"rows", QJsonArray{importRow("once.a"), importRow("once.b")}}},
                                          &first.err, &first.status);
    });
    running->start();
    // The password derivations come before the lock, so arriving there can take a while. The wait
    // ends as soon as the lock is met, and the busy handler then leaves at least 30 seconds for
    // the two imports below.
    const bool waiting = kivstest::waitUntil([&] { return met.load() > 0; }, 60000);
    // Both calls use the test's own connection, which is inside the open transaction, so they have
    // to be settled by checks that come before a write transaction. The row for once.c is well
    // formed, which leaves the running import as the reason for its refusal. That import was
    // started by another service object on another connection, so the exclusion cannot hang on
    // either.
    const Outcome second = import({importRow(QStringLiteral("once.c"))}, admin);
    const Outcome elsewhere = import({importRow(QStringLiteral("taken"))}, otherAdmin);
    kivstest::exec(db(), QStringLiteral("COMMIT"));
    running->wait();
    delete running;
    ASSERT_TRUE(waiting) << "the first import never reached the write lock";
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.err, QStringLiteral("directory_import_already_running"));
    EXPECT_EQ(elsewhere.status, 409);
    EXPECT_EQ(elsewhere.err, QStringLiteral("directory_import_user_exists:row_2:field_username"));
    ASSERT_EQ(first.status, 200) << first.err.toStdString();
    EXPECT_EQ(first.data.value(QStringLiteral("accepted")).toInt(), 2);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE username LIKE 'once.%'")).toInt(), 2);
    // The same row that was refused goes through now, so the mark of a running import is taken off
    // when the import ends.
    const Outcome again = import({importRow(QStringLiteral("once.c"))}, admin);
    EXPECT_EQ(again.status, 200) << again.err.toStdString();
}

} // namespace
