// The group modification on a fresh database, without HTTP (no route reaches it): who may change
// a group, which fields change, a group that is not active, a request without a group id, and a
// name holding a control character.
#include "kivs_workspace_test_db.h"
#include "workspace/kivs_workspace.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Calls workspaceMod directly on three groups that differ in id, name and status, then reads the
// stored columns back. SetUp inserts the accounts and groups, every call gets its own service on
// the fixture's cfg and db(), and column() queries the table past the service, so stored values
// are checked apart from the answer. gtest builds a new fixture and runs SetUp again for each
// test, so no test sees another's changes.
class WorkspaceMod : public kivsworkspacetest::WorkspaceDbTest {
protected:
    // A fatal failure in the base SetUp only returns from that function, so it has to be asked for
    // here before the inserts run.
    void SetUp() override
    {
        WorkspaceDbTest::SetUp();
        if (HasFatalFailure())
            return;
        // The first entry spells out std::tuple because it fixes the list's element type; the bare
        // braces after it convert to that type. Id 1 must stay the owner, as group() writes it as
        // owner and leader.
        for (const auto &[id, name, role] : {std::tuple{1, "owner", "user"}, {2, "member", "user"}, {3, "boss", "admin"}})
            kivstest::insertRow(db(), QStringLiteral("app_user"),
                                {{"id", id}, {"tenant_id", 1}, {"corp_id", "corp-a"}, {"username", name}, {"role", role},
                                 {"status", 0}, {"password_hash", "x"}, {"salt", "x"}, {"created_at", 1},
                                 {"updated_at", 1}});
        group("G-active", "active");
        group("G-closed", "closed");
        group("G-pending", "pendingApproval");
        // The only member row of G-active; the owner has none, so the first test expects exactly
        // one entry in members.
        kivstest::insertRow(db(), QStringLiteral("project_workspace_member"),
                            {{"corp_id", "corp-a"}, {"tenant_id", 1}, {"workspace_id", "G-active"}, {"user_id", 2},
                             {"member_role", "member"}, {"status", "active"}, {"created_at", 1}, {"updated_at", 1}});
    }
    void group(const QString &id, const QString &status)
    {
        kivstest::insertRow(db(), QStringLiteral("project_workspace"),
                            {{"corp_id", "corp-a"}, {"tenant_id", 1}, {"workspace_id", id}, {"name", "Old " + id},
                             {"description", "old text"}, {"owner_user_id", 1}, {"leader_user_id", 1},
                             {"status", status}, {"created_at", 1}, {"updated_at", 1}});
    }
    // The column name goes into the SQL text because a placeholder binds only values. NULL comes
    // back as "<null>", since toString() would make it look like a stored empty text.
    QString column(const QString &groupId, const char *name) const
    {
        const QVariant v = kivstest::queryValue(
            db(), QStringLiteral("SELECT %1 FROM project_workspace WHERE workspace_id=?").arg(QLatin1String(name)), {groupId});
        return v.isNull() ? QStringLiteral("<null>") : v.toString();
    }
};

TEST_F(WorkspaceMod, ChangesNameAndDescriptionOfTheOwnersActiveGroup)
{
    QString err;
    int status = 0;
    const QJsonObject row = KivsWorkspaceService(cfg, db()).workspaceMod(
        user(1, "owner"), {{"groupId", "G-active"}, {"name", "New name"}, {"description", "new text"}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(row.value("name").toString(), QStringLiteral("New name"));
    EXPECT_EQ(row.value("description").toString(), QStringLiteral("new text"));
    EXPECT_EQ(row.value("members").toArray().size(), 1);
    EXPECT_EQ(column("G-active", "name"), QStringLiteral("New name"));
    // The row was inserted with updated_at 1, so a larger value shows that the change stamped it.
    EXPECT_GT(column("G-active", "updated_at").toLongLong(), 1);

    // Only the keys the body has change; an empty description is stored as NULL.
    KivsWorkspaceService(cfg, db()).workspaceMod(user(1, "owner"), {{"groupId", "G-active"}, {"description", ""}}, &err,
                                                 &status);
    // The second body has no name key; reading a missing key as an empty text would have wiped the
    // name here.
    EXPECT_EQ(column("G-active", "name"), QStringLiteral("New name"));
    EXPECT_EQ(column("G-active", "description"), QStringLiteral("<null>"));
}

TEST_F(WorkspaceMod, RefusesWhoeverMayNotManageTheGroup)
{
    struct Case {
        const char *name;
        AuthUser caller;
        QJsonObject body;
        int status;
        const char *code;
    };
    // Every body carries the name "x", so a change that got through would show in the table
    // afterwards. The administrator gets the same 403 as the member, and a groupId of one space
    // counts as missing even though id names a group the owner may change.
    const Case cases[] = {
        {"a member", user(2, "member"), {{"groupId", "G-active"}, {"name", "x"}}, 403, "permission_denied"},
        {"an administrator", user(3, "boss", "admin"), {{"groupId", "G-active"}, {"name", "x"}}, 403,
         "permission_denied"},
        {"a closed group", user(1, "owner"), {{"groupId", "G-closed"}, {"name", "x"}}, 409, "workspace_closed"},
        {"a group pending approval", user(1, "owner"), {{"groupId", "G-pending"}, {"name", "x"}}, 409,
         "workspace_not_active"},
        {"a group that does not exist", user(1, "owner"), {{"groupId", "G-none"}, {"name", "x"}}, 404, "not_found"},
        {"no group id", user(1, "owner"), {{"name", "x"}}, 400, "missing_workspace_id"},
        {"a blank group id beside an id", user(1, "owner"), {{"groupId", " "}, {"id", "G-active"}, {"name", "x"}}, 400,
         "missing_workspace_id"},
        {"another corp", user(1, "owner"), {{"corpId", "corp-b"}, {"groupId", "G-active"}, {"name", "x"}}, 403,
         "forbidden"},
    };
    for (const Case &c : cases) {
        QString err;
        int status = 0;
        const QJsonObject row = KivsWorkspaceService(cfg, db()).workspaceMod(c.caller, c.body, &err, &status);
        EXPECT_TRUE(row.isEmpty()) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(err, QLatin1String(c.code)) << c.name;
    }
    for (const char *id : {"G-active", "G-closed", "G-pending"})
        EXPECT_EQ(column(QLatin1String(id), "name"), QStringLiteral("Old ") + QLatin1String(id)) << id;
}

// A new name or description takes what an application's takes: no control character (those task
// file names refuse), and the group keeps its name and description.
TEST_F(WorkspaceMod, RefusesANameOrDescriptionWithAControlCharacter)
{
    for (const char *field : {"name", "description"}) {
        // Codes 0, 7, 27 and 127; the last lies above the block below 32, so a check for small
        // codes alone would miss it.
        for (const char16_t c : {u'\0', u'\a', u'\x1b', u'\x7f'}) {
            SCOPED_TRACE(std::string(field) + " " + std::to_string(int(c)));
            QString err;
            int status = 0;
            // The character sits between "New" and "text", where trimming the ends cannot remove
            // it, and QString keeps its length past a zero character.
            const QJsonObject row = KivsWorkspaceService(cfg, db()).workspaceMod(
                user(1, "owner"), {{"groupId", "G-active"}, {field, QStringLiteral("New") + QChar(c) + "text"}}, &err,
                &status);
            EXPECT_TRUE(row.isEmpty());
            EXPECT_EQ(status, 400);
            EXPECT_EQ(err, QStringLiteral("bad_workspace_request"));
            // Nothing is reset between the eight rounds, so each one also relies on the earlier
            // ones having written nothing.
            EXPECT_EQ(column("G-active", "name"), QStringLiteral("Old G-active"));
            EXPECT_EQ(column("G-active", "description"), QStringLiteral("old text"));
        }
    }
}

} // namespace
