// A tenant with an organisation: three departments in a chain (HQ <- DEV <- TEAM), their leaders,
// auditors, an administrator and requesters, on a freshly initialised database.
//
//   HQ    "总部"  leader hq    (title "总经理")
//   DEV   "研发部" leader dev   (title "部长")      parent HQ
//   TEAM  "一组"  leader team  (title "组长")      parent DEV   members: req, lead-less users
//   SOLO  "独立组" leader lonely (title "组长")    no parent
//
// hq, dev, team, aud and req hold the active "auditor" role; plain does not; boss is the tenant
// administrator.
#pragma once
#include "approval/kivs_approval.h"
#include "approval/kivs_approval_access.h"
#include "approval/kivs_approval_material_service.h"
#include "approval/kivs_approval_policy_service.h"
#include "approval/kivs_approval_view_service.h"
#include "db/kivs_db.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QHash>

#include <gtest/gtest.h>

#include <memory>

namespace kivsapprovaltest {

// Builds a small organisation in a fresh database before each test and offers helpers to change
// it. SetUp opens the database, inserts the tenant, looks up the auditor role, then adds users,
// departments and placements in that order, because the later rows need ids kept in `users`.
// Leading a department and being placed in one are separate rows, so a test can change one without
// the other. GoogleTest makes a new fixture object for each test, so changes do not carry over.
class OrgDb : public ::testing::Test {
public:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        cfg.tenant.mode = KivsTenantMode::Multi;
        cfg.nodeId = QStringLiteral("node-a");
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        // A fatal assertion in SetUp makes GoogleTest skip the test body, so no test runs on a
        // null connection.
        ASSERT_TRUE(conn) << err.toStdString();
        tenant = kivstest::insertRow(db(), QStringLiteral("tenant_corp"),
                                     {{"corp_id", "corp-a"}, {"name", "A"}, {"status", 0}, {"created_at", 1},
                                      {"updated_at", 1}});
        // The role is not inserted here, so it has to come with the fresh database; without it the
        // bindings made by addUser would carry no usable role id.
        auditorRole = kivstest::scalar(db(), QStringLiteral("SELECT id FROM role WHERE role_key='auditor'"));
        ASSERT_GT(auditorRole, 0);

        for (const char *name : {"hq", "dev", "team", "aud", "req"})
            addUser(name, "user", true);
        addUser("plain", "user", false);
        addUser("boss", "admin", false);
        addUser("lonely", "user", true);

        // Leaders are looked up in `users`, so they must exist by now: an unknown name would yield
        // leader id 0.
        addDepartment("HQ", "", "总部", "hq", 1);
        addDepartment("DEV", "HQ", "研发部", "dev", 2);
        addDepartment("TEAM", "DEV", "一组", "team", 3);
        addDepartment("SOLO", "", "独立组", "lonely", 4);
        place("hq", "HQ", "总经理");
        place("dev", "DEV", "部长");
        place("team", "TEAM", "组长");
        place("req", "TEAM", "工程师");
        place("lonely", "SOLO", "组长");
    }

    QSqlDatabase db() const { return conn->db(); }

    // The display name is the upper-cased user name, hence texts such as "TEAM (team)". `role`
    // fills a column of app_user, while `auditor` adds a separate user_role row.
    qint64 addUser(const QString &name, const QString &role, bool auditor, int status = 0)
    {
        const qint64 id = kivstest::insertRow(db(), QStringLiteral("app_user"),
                                              {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"username", name},
                                               {"display_name", name.toUpper()}, {"role", role}, {"status", status},
                                               {"created_at", 1}, {"updated_at", 1}});
        users.insert(name, id);
        if (auditor)
            kivstest::exec(db(), QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)"), {id, auditorRole});
        return id;
    }
    // Departments are linked by dept_code, but their department_id is "dept_" plus the code. An
    // empty parent or leader is stored as NULL.
    void addDepartment(const QString &code, const QString &parent, const QString &name, const QString &leader,
                       int sortOrder = 0)
    {
        kivstest::insertRow(db(), QStringLiteral("org_department"),
                            {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"department_id", "dept_" + code},
                             {"dept_code", code}, {"parent_dept_code", parent.isEmpty() ? QVariant() : QVariant(parent)},
                             {"name", name}, {"sort_order", sortOrder},
                             {"leader_user_id", leader.isEmpty() ? QVariant() : QVariant(users.value(leader))},
                             {"status", 0}, {"created_at", 1}, {"updated_at", 1}});
    }
    // A user has one placement per tenant, so a second call moves the user instead of adding a
    // row.
    void place(const QString &user, const QString &code, const QString &title, int status = 0)
    {
        kivstest::exec(db(),
                       QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, "
                                      "title_name, status, created_at, updated_at) VALUES('corp-a', ?, ?, ?, ?, ?, 1, 1) "
                                      "ON CONFLICT(tenant_id, user_id) DO UPDATE SET department_id=excluded.department_id, "
                                      "title_name=excluded.title_name, status=excluded.status"),
                       {tenant, users.value(user), "dept_" + code, title, status});
    }
    void exec(const QString &sql, const QVariantList &binds = {}) const { kivstest::exec(db(), sql, binds); }

    // The role is set from the name, not read from the database: only "boss" becomes an
    // administrator here.
    AuthUser userOf(const QString &name) const
    {
        AuthUser u = kivstest::tenantAdmin(users.value(name), tenant, "corp-a", name.toUtf8().constData());
        u.role = name == QLatin1String("boss") ? QStringLiteral("admin") : QStringLiteral("user");
        return u;
    }
    // Gives 0 for a name that was not added through addUser.
    qint64 id(const QString &name) const { return users.value(name); }

    // Declared before `conn` because members are destroyed in reverse order: the connection goes
    // before its directory.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 tenant = 0;
    qint64 auditorRole = 0;
    QHash<QString, qint64> users;
};

} // namespace kivsapprovaltest
