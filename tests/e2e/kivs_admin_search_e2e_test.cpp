// The administrators' searches over real HTTP against the started server: the user search with the
// effective status of its rows and the organisation profiles the account changes write, the
// operation log with its filters and the full-chain timeline of a task, the cross-node transfer
// search with its diagnostics, the file search, and hidden tasks.
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <tuple>

namespace {

using kivstest::JsonAnswer;

// The user path ends in a slash because the tests append "search", "create" or "update" to it; the
// paths below are used whole.
const QString kUsers = QStringLiteral("/api/v2/organization-access/users/");
const QString kLogSrh = QStringLiteral("/api/v2/audit-reporting/operation-logs/search");
const QString kXferSrh = QStringLiteral("/api/v2/nodes-routing/node-transfer-requests/search");
// The tests expect this path to refuse what it is asked, whereas kHideSend further down does hide
// a task from its sender.
const QString kXferDel = QStringLiteral("/api/v2/nodes-routing/node-transfer-requests/delete");
const QString kFileSrh = QStringLiteral("/api/v2/files/library-files/search-kivs-admin-service-file-srh");
const QString kHideSend = QStringLiteral("/api/v2/transfers/outbound-transfers/delete");
const QString kSendSrh = QStringLiteral("/api/v2/transfers/outbound-transfers/search");

// Rows are placed in time by adding seconds to this fixed epoch value, so their order does not
// depend on when the tests run. The status of accounts is judged against the present, so tests
// that need a lock or an expiry count from the current clock instead.
constexpr qint64 kBase = 1700000000;

// Repeats one character 64 times, the length of a SHA-256 digest in hexadecimal. The letters a to
// f give well-formed digests that are easy to tell apart, and digestOf('A') is the upper-case
// spelling of digestOf('a'), which the case-insensitive searches rely on.
QString digestOf(char c)
{
    return QString(64, QLatin1Char(c));
}

// The tests share a started server and its database through the static s_fx and s_server, so rows
// of one test are still there for the next. They stay apart because each test builds its own
// tenant with world() and searches within that tenant's corpId.
class AdminSearchE2e : public kivstest::StartedServerTest<AdminSearchE2e> {
public:
    static void configure(QJsonObject &c)
    {
        // Several tenants are needed in one server: each test adds two of its own beside this root
        // corporation.
        c.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        // The rows these tests write date from 2023: the scheduled audit retention would delete
        // them between a test's writes and its search. It runs once at start-up, which SetUp waits
        // for, and not again while the suite runs.
        c.insert("maintenance", QJsonObject{{"intervalSeconds", 3600}});
    }

    void SetUp() override
    {
        StartedServerTest::SetUp();
        // The base SetUp has to come first, since this line uses s_fx. A fatal failure here keeps
        // GoogleTest from running the test body, so no test writes its old rows while the start-up
        // pass may still be deleting.
        ASSERT_TRUE(s_fx->waitForStartUpContentPass());
    }

protected:
    // What a test needs to act in its tenant: the numeric ids go into SQL, the tokens into
    // requests. tokAdmin and tokAlice belong to the same tenant, one as administrator and one as
    // ordinary user; tokOther is an administrator too, but of a second tenant, which separates
    // "wrong role" from "wrong tenant".
    struct World {
        QString corp;
        qint64 tenant = 0, admin = 0, alice = 0;
        QString tokAdmin, tokAlice, tokOther;
    };

    // Sends the body with the given user's token and hands back the answer unchecked, so the same
    // helper serves both accepted and refused requests. A body that is not JSON cannot be sent
    // this way; such a test calls callJson itself.
    static JsonAnswer post(const QString &token, const QString &path, const QJsonObject &body)
    {
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body));
    }
    // Runs SQL directly on the database, past the server. Tests use it to set up states and to
    // read one value back, independently of what the HTTP answer claims.
    static QVariant exec(const QString &sql, const QVariantList &binds = {}) { return s_fx->exec(sql, binds); }
    // Writes one row directly and returns its id, which the callers pass on as the foreign key of
    // dependent rows, as with task_pk.
    static qint64 insert(const QString &table, const QVariantMap &values)
    {
        return kivstest::insertRow(s_fx->db(), table, values);
    }

    // Creates the tenant, its users and their sessions. The suffix must differ between tests,
    // because corporation and administrator names are made from it: world("files") gives
    // corp-files, admin-files and a second tenant other-files. The user name alice repeats in each
    // world and is told apart by its tenant alone.
    static World world(const QString &s)
    {
        World w;
        w.corp = "corp-" + s;
        w.tenant = s_fx->addTenant(w.corp);
        w.admin = s_fx->addUser(w.tenant, w.corp, "admin-" + s, "admin");
        w.alice = s_fx->addUser(w.tenant, w.corp, "alice");
        const qint64 other = s_fx->addTenant("other-" + s);
        w.tokAdmin = s_fx->sessionFor(w.admin);
        w.tokAlice = s_fx->sessionFor(w.alice);
        w.tokOther = s_fx->sessionFor(s_fx->addUser(other, "other-" + s, "admin-other-" + s, "admin"));
        return w;
    }

    // A task row of the world's tenant; `extra` overrides the defaults.
    static qint64 task(const World &w, const QString &taskId, const QVariantMap &extra = {})
    {
        // The defaults describe a finished task that stays on this node: local and source node are
        // the server's own, and no dst_node is set. A test for cross-node transfers therefore has
        // to give the stage and the destination node itself.
        QVariantMap v{{"corp_id", w.corp},
                      {"tenant_id", w.tenant},
                      {"task_id", taskId},
                      {"display_no", taskId.toUpper()},
                      {"local_node", s_fx->config().nodeId},
                      {"src_node", s_fx->config().nodeId},
                      {"src_user", "alice"},
                      {"dst_user", "bob"},
                      {"dst_type", "user"},
                      {"creator_user_id", w.alice},
                      {"subject", "subject " + taskId},
                      {"stage", "U"},
                      {"status", "F"},
                      {"file_cnt", 1},
                      {"total_size", 10},
                      {"created_at", kBase},
                      {"updated_at", kBase}};
        // This runs after the defaults because inserting an existing key replaces its value; keys
        // the defaults lack, such as dst_node, are added as new columns.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            v.insert(it.key(), it.value());
        return insert("task", v);
    }
    // Adds a finished file to the task whose id is given, so the task must be written first. The
    // numbers agree with each other: 10 bytes in chunks of 10 make one chunk, and that one is
    // counted as finished. No digest is set; tests that search by digest pass it in extra.
    static qint64 file(qint64 taskPk, const QString &fileId, const QVariantMap &extra = {})
    {
        QVariantMap v{{"task_pk", taskPk}, {"file_id", fileId},   {"name", fileId + ".txt"}, {"size", 10},
                      {"chunk_size", 10},  {"chunk_cnt", 1},      {"chunk_fin_cnt", 1},      {"stage", "U"},
                      {"status", "F"},     {"hash_scheme", "whole-sha256-v0"}, {"manifest_state", "legacy"},
                      {"created_at", kBase}, {"updated_at", kBase}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            v.insert(it.key(), it.value());
        return insert("task_file", v);
    }
};

// Reads one member from the rows of an answer in their order, so comparing the list checks sorting
// as well as content. A row without the member, or with a value that is not text, adds an empty
// string instead of being dropped. An answer without rows gives an empty list, which is why most
// callers check the HTTP status first.
QStringList column(const JsonAnswer &a, const char *key)
{
    QStringList out;
    for (const QJsonValue &v : a.data().value("rows").toArray())
        out << v.toObject().value(QLatin1String(key)).toString();
    return out;
}

// Returns the first row whose member has the given text, or an empty object if there is none.
// Reading from an empty object gives 0, false or empty text, so an expectation of such a value
// proves something only once another check has shown that the row exists.
QJsonObject rowNamed(const JsonAnswer &a, const char *key, const QString &value)
{
    for (const QJsonValue &v : a.data().value("rows").toArray())
        if (v.toObject().value(QLatin1String(key)).toString() == value)
            return v.toObject();
    return {};
}

// Builds accounts to which more than one status could apply, so the expected results fix the
// precedence: disabled before locked, locked before expired, expired before active. Deleted
// accounts appear only when the filter asks for them.
TEST_F(AdminSearchE2e, UserRowsShowTheirEffectiveStatusWithSignInKeys)
{
    const World w = world("status");
    // Read once, so that the values written and the values expected are computed from the same
    // second. The server compares with its own later clock, hence the wide margins: a whole day
    // past expiry and an hour of lock.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // With 30 valid days an account created 31 days ago has expired and one created yesterday has
    // not.
    exec("UPDATE account_policy SET account_valid_days=30 WHERE tenant_id=?", {w.tenant});
    // The last three arguments are the stored status, the last sign-in and the creation time, as
    // the expectations on this row below confirm: signed in a minute ago, created a day ago.
    const qint64 active = s_fx->addUser(w.tenant, w.corp, "u-active", "user", 0, now - 60, now - 86400);
    // At 40 days this account is also past its 30 valid days, so its expected "locked" shows that
    // a running lock is reported ahead of expiry.
    const qint64 locked = s_fx->addUser(w.tenant, w.corp, "u-locked", "user", 0, QVariant(), now - 40 * 86400);
    s_fx->addUser(w.tenant, w.corp, "u-expired", "user", 0, QVariant(), now - 31 * 86400);
    const qint64 disabled = s_fx->addUser(w.tenant, w.corp, "u-disabled", "user", 1, QVariant(), now - 86400);
    s_fx->addUser(w.tenant, w.corp, "u-deleted", "user", 9, QVariant(), now - 86400);
    // The lock is put on the disabled account as well; it must still be reported as disabled. The
    // lock ends an hour from now, long enough to be in force when the search runs.
    exec("UPDATE app_user SET locked_until=?, failed_login_count=5 WHERE id IN (?, ?)", {now + 3600, locked, disabled});

    // The keyword selects the accounts named for this test and leaves out the world's own
    // admin-status and alice.
    const JsonAnswer page = post(w.tokAdmin, kUsers + "search", {{"corpId", w.corp}, {"kw", "u-"}});
    ASSERT_EQ(page.status, 200) << page.text();
    // Accounts without a profile sort by their id; the deleted one is not listed by default.
    EXPECT_EQ(column(page, "username"), (QStringList{"u-active", "u-locked", "u-expired", "u-disabled"}));
    // The stored status and the effective one are listed side by side because they differ: locked
    // and expired accounts keep the stored status 0, and only the disabled one has 1.
    struct Case {
        const char *user;
        const char *effective;
        const char *label;
        int status;
    } cases[] = {{"u-active", "active", "启用", 0},
                 {"u-locked", "locked", "锁定", 0},
                 {"u-expired", "expired", "已过期", 0},
                 {"u-disabled", "disabled", "停用", 1}};
    for (const Case &c : cases) {
        const QJsonObject row = rowNamed(page, "username", QLatin1String(c.user));
        EXPECT_EQ(row.value("effectiveStatus").toString(), QLatin1String(c.effective)) << c.user;
        EXPECT_EQ(row.value("statusLabel").toString(), QString::fromUtf8(c.label)) << c.user;
        EXPECT_EQ(row.value("status").toInt(), c.status) << c.user;
        // Presence is tested separately because a missing member would read as 0 or empty and pass
        // for a real value. Several times are sent under two spellings, and both must be there.
        for (const char *key : {"createdAt", "created_at", "lastLoginAt", "last_login_at", "lockedUntil",
                                "locked_until", "failedLoginCount", "departmentPath", "ipWhitelist"})
            EXPECT_TRUE(row.contains(QLatin1String(key))) << c.user << " " << key;
    }
    const QJsonObject first = rowNamed(page, "username", "u-active");
    EXPECT_EQ(first.value("createdAt").toInteger(), now - 86400);
    EXPECT_EQ(first.value("lastLoginAt").toInteger(), now - 60);
    // An account without a lock shows 0 here.
    EXPECT_EQ(first.value("lockedUntil").toInteger(), 0);
    EXPECT_EQ(rowNamed(page, "username", "u-locked").value("failedLoginCount").toInteger(), 5);
    EXPECT_EQ(rowNamed(page, "username", "u-locked").value("lockedUntil").toInteger(), now + 3600);
    Q_UNUSED(active);

    // No keyword is given, so this also shows that the filter alone picks the one deleted account
    // out of the whole tenant.
    const JsonAnswer deleted = post(w.tokAdmin, kUsers + "search", {{"corpId", w.corp}, {"statusFilter", "deleted"}});
    ASSERT_EQ(deleted.status, 200) << deleted.text();
    EXPECT_EQ(column(deleted, "username"), QStringList{"u-deleted"});
    EXPECT_EQ(column(deleted, "effectiveStatus"), QStringList{"deleted"});

    // Without a validity period nothing expires.
    exec("UPDATE account_policy SET account_valid_days=0 WHERE tenant_id=?", {w.tenant});
    // Only the policy has changed since the first search, not the account row, so the status must
    // be worked out when the search runs rather than stored with the account.
    const JsonAnswer again = post(w.tokAdmin, kUsers + "search", {{"corpId", w.corp}, {"kw", "u-expired"}});
    EXPECT_EQ(column(again, "effectiveStatus"), QStringList{"active"});
    // A page size of 501 is refused outright, not quietly reduced to a permitted one.
    EXPECT_EQ(post(w.tokAdmin, kUsers + "search", {{"corpId", w.corp}, {"pageRow", 501}}).code(), "bad_page_row");
}

// Every member of an account row, read from the stored columns as they are (texts left NULL, UTF-8
// text, integers, the leader flag, roles, the department path and the whitelist), is the same on a
// search page as in the row a change answers with; the page adds the sign-in keys and the status.
TEST_F(AdminSearchE2e, AccountRowsCarryEveryStoredColumnOnThePageAndInAChangesAnswer)
{
    // The setup makes two opposite accounts: m-full has a profile, a department it leads, a role
    // and a whitelist, while m-bare has none of them and shows what each such member falls back
    // to.
    const World w = world("members");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The top department comes first and is the parent of the second. An empty parent text is
    // stored as NULL, which marks the top; the path of "br" then reads 总部/Branch.
    for (const auto &[code, parent, name] : {std::tuple{"hq", "", "总部"}, std::tuple{"br", "hq", "Branch"}})
        insert("org_department", {{"corp_id", w.corp},
                                  {"tenant_id", w.tenant},
                                  {"department_id", QStringLiteral("dept_") + QLatin1String(code)},
                                  {"dept_code", QLatin1String(code)},
                                  {"parent_dept_code", *parent ? QVariant(QLatin1String(parent)) : QVariant()},
                                  {"name", QString::fromUtf8(name)},
                                  {"created_at", kBase},
                                  {"updated_at", kBase}});
    // Created at kBase, long before today, yet expected to be active: unlike the status test, this
    // one sets no validity period.
    const qint64 full = s_fx->addUser(w.tenant, w.corp, "m-full", "user", 0, now - 60, kBase);
    const qint64 bare = s_fx->addUser(w.tenant, w.corp, "m-bare", "auditor", 0, QVariant(), kBase + 1);
    // With no display name the account is expected to show its user name as its name, and the NULL
    // mobile number is expected as empty text under both "mobile" and "phone".
    exec("UPDATE app_user SET display_name=NULL, email='full@example.test', mobile=NULL, failed_login_count=2 WHERE id=?",
         {full});
    // The name holds quotation marks and ends in a backslash, characters that JSON must escape,
    // next to a non-ASCII one. A fault in escaping or in the text encoding would change it on its
    // way through the answer.
    exec("UPDATE app_user SET display_name=?, email=NULL, mobile='13900000000', locked_until=? WHERE id=?",
         {QString::fromUtf8("李 \"四\"\\"), now + 3600, bare});
    // The lead is stored on the department, not on the account or its profile, so the expected
    // departmentLeader flag has to be derived from this column.
    exec("UPDATE org_department SET leader_user_id=? WHERE tenant_id=? AND dept_code='br'", {full, w.tenant});
    insert("user_org_profile", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"user_id", full},
                                {"department_id", "dept_br"}, {"title_id", "T-7"}, {"title_name", QString::fromUtf8("职员")},
                                {"user_level", 3}, {"sort_order", 1}, {"created_at", kBase}, {"updated_at", kBase}});
    // The granted role appears in "roles", while the single "role" member keeps the account's own
    // value, "user".
    s_fx->grant(full, w.tenant, w.corp, "clerk", "policy:manage");
    insert("access_policy", {{"corp_id", w.corp}, {"tenant_id", w.tenant},
                             {"policy_id", QStringLiteral("USER-IP-ID-%1").arg(full)}, {"name", "wl"},
                             {"subject_type", "user"}, {"subject_key", QString::number(full)}, {"action_key", "*"},
                             {"effect", "deny"}, {"conditions_json", R"({"sourceIpNotIn":["10.1.2.3"],"username":"m-full"})"},
                             {"enabled", 1}, {"priority", 10}, {"created_at", kBase}, {"updated_at", kBase}});

    // For each account, "row" holds what a change answers with and "page" the members that a
    // search page adds to it. Keeping them apart lets both answers be checked from one set of
    // values.
    const struct {
        const char *username;
        QJsonObject row, page;
    } cases[] = {
        {"m-full",
         {{"id", "m-full"}, {"userId", "m-full"}, {"username", "m-full"}, {"email", "full@example.test"},
          {"name", "m-full"}, {"role", "user"}, {"status", 0}, {"mobile", ""}, {"phone", ""},
          {"roles", QJsonArray{"clerk"}}, {"departmentId", "dept_br"}, {"deptCode", "br"},
          {"departmentName", "Branch"}, {"departmentPath", QString::fromUtf8("总部/Branch")}, {"titleId", "T-7"},
          {"title", QString::fromUtf8("职员")}, {"titleName", QString::fromUtf8("职员")}, {"userLevel", 3},
          {"user_level", 3}, {"departmentLeader", true}, {"databaseId", QString::number(full)},
          {"ipWhitelist", QJsonArray{"10.1.2.3"}}},
         {{"createdAt", kBase}, {"created_at", kBase}, {"lastLoginAt", now - 60}, {"last_login_at", now - 60},
          {"lockedUntil", 0}, {"locked_until", 0}, {"failedLoginCount", 2}, {"effectiveStatus", "active"},
          {"statusLabel", QString::fromUtf8("启用")}}},
        {"m-bare",
         {{"id", "m-bare"}, {"userId", "m-bare"}, {"username", "m-bare"}, {"email", ""},
          {"name", QString::fromUtf8("李 \"四\"\\")}, {"role", "auditor"}, {"status", 0}, {"mobile", "13900000000"},
          {"phone", "13900000000"}, {"roles", QJsonArray()}, {"departmentId", ""}, {"deptCode", ""},
          {"departmentName", ""}, {"departmentPath", ""}, {"titleId", ""}, {"title", ""}, {"titleName", ""},
          {"userLevel", 0}, {"user_level", 0}, {"departmentLeader", false}, {"databaseId", QString::number(bare)},
          {"ipWhitelist", QJsonArray()}},
         {{"createdAt", kBase + 1}, {"created_at", kBase + 1}, {"lastLoginAt", 0}, {"last_login_at", 0},
          {"lockedUntil", now + 3600}, {"locked_until", now + 3600}, {"failedLoginCount", 0},
          {"effectiveStatus", "locked"}, {"statusLabel", QString::fromUtf8("锁定")}}},
    };
    const JsonAnswer page = post(w.tokAdmin, kUsers + "search", {{"corpId", w.corp}, {"kw", "m-"}});
    ASSERT_EQ(page.status, 200) << page.text();
    EXPECT_EQ(column(page, "username"), (QStringList{"m-full", "m-bare"}));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.username);
        // A page row is expected to be exactly the two parts together. Whole objects are compared,
        // so a member that is missing, extra or of another JSON type fails the test, as a number
        // in place of the text databaseId would.
        QJsonObject listed = c.row;
        for (auto it = c.page.begin(); it != c.page.end(); ++it)
            listed.insert(it.key(), it.value());
        EXPECT_EQ(rowNamed(page, "username", QLatin1String(c.username)), listed);
        // The update names the account but no field to change, so its answer should show the
        // stored values as they are. Comparing with "row" alone also checks that the sign-in
        // members are absent from this answer.
        const JsonAnswer changed = post(w.tokAdmin, kUsers + "update", {{"corpId", w.corp}, {"id", c.username}});
        ASSERT_EQ(changed.status, 200) << changed.text();
        EXPECT_EQ(changed.data(), c.row);
    }
}

// Follows one account through creation, refused changes, a move and its departure from the
// department. The steps build on each other: each expects the department and lead that the one
// before left behind.
TEST_F(AdminSearchE2e, AccountChangesWriteTheOrganisationProfile)
{
    const World w = world("profile");
    // Writes a department directly. A null parent makes it a top department, and a status of 1
    // makes it inactive, as used for "gone".
    const auto department = [&](const char *code, const char *parent, const char *name, int status = 0) {
        insert("org_department", {{"corp_id", w.corp},
                                  {"tenant_id", w.tenant},
                                  {"department_id", QStringLiteral("dept_") + QLatin1String(code)},
                                  {"dept_code", QLatin1String(code)},
                                  {"parent_dept_code", parent ? QVariant(QLatin1String(parent)) : QVariant()},
                                  {"name", QString::fromUtf8(name)},
                                  {"status", status},
                                  {"created_at", kBase},
                                  {"updated_at", kBase}});
    };
    // Parents are named by code: own lies under mid, and mid, sales and gone lie under top. The
    // three levels down to own are what the path check needs.
    department("top", nullptr, "总部");
    department("mid", "top", "研发");
    department("own", "mid", "平台组");
    department("sales", "top", "销售");
    department("gone", "top", "撤销", 1);
    // Reads the lead from the department row itself, with 0 standing for no leader, so the checks
    // do not depend on the flag the server answers with.
    const auto leaderOf = [&](const char *code) {
        return exec("SELECT COALESCE(leader_user_id, 0) FROM org_department WHERE tenant_id=? AND dept_code=?",
                    {w.tenant, QLatin1String(code)})
            .toLongLong();
    };

    // A bare creation leaves a default profile row.
    const JsonAnswer bare = post(w.tokAdmin, kUsers + "create", {{"corpId", w.corp}, {"username", "p.bare"},
                                                                 {"passwd", "Bare-pass-2024"}});
    ASSERT_EQ(bare.status, 200) << bare.text();
    // The join counts rows, so 1 means that the profile exists and exists once. IS NULL also rules
    // out empty texts in the department and title columns.
    EXPECT_EQ(exec("SELECT COUNT(*) FROM user_org_profile p JOIN app_user u ON u.id=p.user_id WHERE u.username='p.bare' "
                   "AND p.department_id IS NULL AND p.title_name IS NULL AND p.user_level=0 AND p.status=0")
                  .toInt(),
              1);

    // The code decides over the id; the path runs from the top.
    const JsonAnswer lead = post(w.tokAdmin, kUsers + "create",
                                 {{"corpId", w.corp}, {"username", "p.lead"}, {"passwd", "Lead-pass-2024"},
                                  {"deptCode", "own"}, {"departmentId", "dept_sales"}, {"title", "组长"},
                                  {"user_level", "7"}, {"departmentLeader", true}});
    ASSERT_EQ(lead.status, 200) << lead.text();
    // The path proves which department won: dept_sales, given in the same request, would have
    // produced 总部/销售.
    EXPECT_EQ(lead.data().value("departmentPath").toString(), QStringLiteral("总部/研发/平台组"));
    EXPECT_EQ(lead.data().value("titleName").toString(), QStringLiteral("组长"));
    // The level was sent as the text "7" under the name user_level and comes back as a number
    // under userLevel.
    EXPECT_EQ(lead.data().value("userLevel").toInt(), 7);
    EXPECT_TRUE(lead.data().value("departmentLeader").toBool());
    // databaseId is sent as text and must be read as text before conversion; reading it as a JSON
    // number would give 0.
    const qint64 leadId = lead.data().value("databaseId").toString().toLongLong();
    EXPECT_EQ(leaderOf("own"), leadId);

    // An inactive department is refused just like an unknown one. The levels 13 and -1 lie outside
    // the range on either side. In the last case the empty departmentId removes the department in
    // the same request that asks for the lead, so the lead the account already has does not help.
    struct Case {
        const char *name;
        QJsonObject body;
        int status;
        const char *error;
    } refusals[] = {
        {"unknown code", {{"deptCode", "nowhere"}}, 404, "department_not_found"},
        {"inactive department", {{"departmentId", "dept_gone"}}, 404, "department_not_found"},
        {"level above 12", {{"userLevel", 13}}, 400, "bad_user_level"},
        {"negative level", {{"userLevel", -1}}, 400, "bad_user_level"},
        {"leader without department", {{"departmentId", ""}, {"departmentLeader", true}}, 400,
         "department_required_for_leader"},
    };
    for (const Case &c : refusals) {
        QJsonObject body = c.body;
        body.insert("corpId", w.corp);
        body.insert("id", "p.lead");
        // A valid new address is added to each refused request, so there is an account change that
        // could wrongly survive the refusal of the profile change. The check after the loop looks
        // for it.
        body.insert("email", "changed@example.test");
        const JsonAnswer a = post(w.tokAdmin, kUsers + "update", body);
        EXPECT_EQ(a.status, c.status) << c.name << a.text();
        EXPECT_EQ(a.code(), QLatin1String(c.error)) << c.name;
    }
    // A refused profile change rolls the whole account change back.
    EXPECT_TRUE(exec("SELECT email FROM app_user WHERE id=?", {leadId}).toString().isEmpty());

    // Moving the leader to another department with the lead clears the department it left.
    const JsonAnswer moved = post(w.tokAdmin, kUsers + "update", {{"corpId", w.corp}, {"id", "p.lead"},
                                                                  {"deptCode", "sales"}, {"departmentLeader", true}});
    ASSERT_EQ(moved.status, 200) << moved.text();
    // The new path drops the level of the old department: sales hangs directly under top.
    EXPECT_EQ(moved.data().value("departmentPath").toString(), QStringLiteral("总部/销售"));
    EXPECT_EQ(leaderOf("sales"), leadId);
    EXPECT_EQ(leaderOf("own"), 0);
    // An e-mail change alone leaves the profile as it was; leaving the department ends the lead.
    const qint64 stamp = exec("SELECT updated_at FROM user_org_profile WHERE user_id=?", {leadId}).toLongLong();
    // The value 1 is a marker that a current time stamp could not equal. If the e-mail change
    // wrote the profile again, its stamp would replace the marker; comparing two real times could
    // miss a write within the same second.
    exec("UPDATE user_org_profile SET updated_at=1 WHERE user_id=?", {leadId});
    ASSERT_EQ(post(w.tokAdmin, kUsers + "update", {{"corpId", w.corp}, {"id", "p.lead"}, {"email", "a@b.test"}}).status, 200);
    EXPECT_EQ(exec("SELECT updated_at FROM user_org_profile WHERE user_id=?", {leadId}).toLongLong(), 1);
    Q_UNUSED(stamp);
    // An empty departmentId takes the account out of its department, whereas the e-mail change
    // above left the member out and so kept the department.
    ASSERT_EQ(post(w.tokAdmin, kUsers + "update", {{"corpId", w.corp}, {"id", "p.lead"}, {"departmentId", ""}}).status, 200);
    EXPECT_EQ(leaderOf("sales"), 0);
    // A user may not change their own profile.
    EXPECT_EQ(post(w.tokAlice, kUsers + "update", {{"corpId", w.corp}, {"id", "alice"}, {"title", "x"}}).code(),
              "permission_denied");
}

// Three tasks an hour apart, each with one file, are enough to give each filter a distinct answer.
// The cases expect newest first, so op-3 heads the full list.
TEST_F(AdminSearchE2e, OperationLogFiltersAsATableOfCases)
{
    const World w = world("oplog");
    const qint64 t1 = task(w, "op-1", {{"subject", "季度报告"}, {"created_at", kBase}});
    // This subject and the next belong together: "50%" occurs here, while "5000" merely begins
    // with 50. If the percent sign worked as an SQL wildcard, the keyword would find both.
    const qint64 t2 = task(w, "op-2", {{"subject", "增长 50% 计划"}, {"created_at", kBase + 3600}});
    const qint64 t3 = task(w, "op-3", {{"subject", "增长 5000 计划"}, {"created_at", kBase + 7200}, {"dst_user", "carol"}});
    file(t1, "F-op-1", {{"sha256_client", digestOf('a')}, {"name", "report.pdf"}});
    // The two digests differ so that the search by server digest and the digest shown in the row
    // can each be traced to its column.
    file(t2, "F-op-2", {{"sha256_client", digestOf('b')}, {"sha256_server", digestOf('c')}});
    file(t3, "F-op-3", {{"sha256_client", digestOf('d')}});
    // kBase falls 20 seconds into a minute. Formatted to the minute, begin therefore lies 20
    // seconds before op-2 and keeps it. The end value below has seconds and equals the creation
    // time of op-2, so finding op-2 there shows that the end is inclusive.
    const QString begin2 = QDateTime::fromSecsSinceEpoch(kBase + 3600).toString("yyyy-MM-dd HH:mm");
    const QString endIso = QDateTime::fromSecsSinceEpoch(kBase + 3600).toString("yyyy-MM-ddTHH:mm:ss");

    // A null error marks a case that succeeds and whose rows are compared. Pages count from 0:
    // with one row a page, page 1 of op-3, op-2, op-1 holds op-2. A malformed digest is no error
    // and simply finds nothing, unlike a bad page size or index.
    struct Case {
        const char *name;
        QJsonObject body;
        int status;
        QStringList expected;
        const char *error;
    } cases[] = {
        {"every task, newest first", {}, 200, {"op-3", "op-2", "op-1"}, nullptr},
        {"keyword in the subject", {{"kw", "季度"}}, 200, {"op-1"}, nullptr},
        {"percent sign matched literally", {{"kw", "50%"}}, 200, {"op-2"}, nullptr},
        {"keyword in a file name", {{"kw", "report"}}, 200, {"op-1"}, nullptr},
        {"keyword in the recipient", {{"kw", "carol"}}, 200, {"op-3"}, nullptr},
        {"client digest in upper case", {{"hash", digestOf('A')}}, 200, {"op-1"}, nullptr},
        {"server digest", {{"hash", digestOf('c')}}, 200, {"op-2"}, nullptr},
        {"digest as the keyword", {{"kw", digestOf('d')}}, 200, {"op-3"}, nullptr},
        {"digest that is no SHA-256", {{"hash", "xyz"}}, 200, {}, nullptr},
        {"begin in minutes", {{"begin", begin2}}, 200, {"op-3", "op-2"}, nullptr},
        {"end with a T", {{"end", endIso}}, 200, {"op-2", "op-1"}, nullptr},
        {"second page of one", {{"pageIdx", 1}, {"pageRow", 1}}, 200, {"op-2"}, nullptr},
        {"page beyond the last", {{"pageIdx", 9}}, 200, {}, nullptr},
        {"page size 0", {{"pageRow", 0}}, 400, {}, "bad_page_row"},
        {"page size 501", {{"pageRow", 501}}, 400, {}, "bad_page_row"},
        {"negative page", {{"pageIdx", -1}}, 400, {}, "bad_page_idx"},
    };
    for (const Case &c : cases) {
        QJsonObject body = c.body;
        body.insert("corpId", w.corp);
        const JsonAnswer a = post(w.tokAdmin, kLogSrh, body);
        ASSERT_EQ(a.status, c.status) << c.name << a.text();
        if (c.error) {
            EXPECT_EQ(a.code(), QLatin1String(c.error)) << c.name;
            continue;
        }
        EXPECT_EQ(column(a, "taskId"), c.expected) << c.name;
        // A page past the end has no rows but still reports all 3 matches. The case is recognised
        // by its name, so renaming it in the table means renaming it here, or this check silently
        // stops running.
        if (QLatin1String(c.name) == QLatin1String("page beyond the last")) {
            EXPECT_EQ(a.data().value("total").toInt(), 3);
        }
    }
    // Every row carries its files and its timeline.
    const JsonAnswer all = post(w.tokAdmin, kLogSrh, {{"corpId", w.corp}, {"kw", "op-2"}});
    const QJsonObject row = rowNamed(all, "taskId", "op-2");
    const QJsonObject f = row.value("fileList").toArray().at(0).toObject();
    // The file has client digest b and server digest c; the row shows the server's.
    EXPECT_EQ(f.value("sha256").toString(), digestOf('c'));
    EXPECT_FALSE(f.value("hash").toString().isEmpty());
    // All five coverage groups are listed although this task has only its own row and a file;
    // groups without records are marked, not left out.
    EXPECT_EQ(row.value("fullChainLog").toObject().value("coverage").toArray().size(), 5);
    EXPECT_EQ(row.value("src").toString(), "alice@" + s_fx->config().nodeId);

    // Ordinary users and other tenants see nothing of it.
    EXPECT_EQ(post(w.tokAlice, kLogSrh, {{"corpId", w.corp}}).code(), "permission_denied");
    // This caller is an administrator, so the refusal comes from the tenant and has a code
    // different from that of an ordinary user.
    EXPECT_EQ(post(w.tokOther, kLogSrh, {{"corpId", w.corp}}).code(), "forbidden");
    // Sent with the administrator's token, so a lack of rights cannot be the cause of the refusal.
    EXPECT_EQ(kivstest::callJson(*s_server, w.tokAdmin, kLogSrh, "not json").code(), "bad_json");
}

// Writes records of each kind for one task at chosen offsets from kBase, then checks how they
// merge into one timeline: order, texts, sources and coverage.
TEST_F(AdminSearchE2e, TimelineFollowsATaskFromUploadToDownload)
{
    const World w = world("chain");
    // The approval rows below carry no task id. They are reached through this request id, so it
    // must be the same text in all of them.
    const qint64 pk = task(w, "chain-1",
                           {{"subject", "合同"}, {"approval_request_id", "AR-chain-1"}, {"finished_at", kBase + 600}});
    const qint64 filePk = file(pk, "F000001", {{"finished_at", kBase + 60}});
    insert("task_security_processing", {{"task_pk", pk}, {"file_pk", filePk}, {"step_key", "hash"}, {"status", "done"},
                                        {"provider", "sha256"}, {"started_at", kBase + 61}, {"finished_at", kBase + 62},
                                        {"updated_at", kBase + 62}});
    insert("task_security_processing", {{"task_pk", pk}, {"file_pk", filePk}, {"step_key", "virus"}, {"status", "done"},
                                        {"provider", "clamd"}, {"started_at", kBase + 62}, {"finished_at", kBase + 63},
                                        {"updated_at", kBase + 63}});
    // The request is created at 70 seconds and last updated at 100. The expected order puts it
    // among the entries of second 100, after approval-event-9, so its update time is what places
    // it.
    insert("approval_request", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"request_id", "AR-chain-1"},
                                {"approval_type", "task.send"}, {"approval_scenario", "outbound"}, {"status", "approved"},
                                {"created_at", kBase + 70}, {"updated_at", kBase + 100}});
    insert("approval_step", {{"request_id", "AR-chain-1"}, {"level", 1}, {"actor_ref", "appr1"},
                             {"actor_display_snapshot", "审批人甲"}, {"status", "approved"}, {"decided_at", kBase + 100},
                             {"comment", "同意"}});
    // A step still pending has no decision time, so it belongs in the untimed tail of the list.
    insert("approval_step", {{"request_id", "AR-chain-1"}, {"level", 2}, {"actor_ref", "appr2"}, {"status", "pending"}});
    insert("approval_event", {{"request_id", "AR-chain-1"}, {"event_type", "approve"}, {"comment", "同意"},
                              {"actor_display_snapshot", "审批人甲"}, {"created_at", kBase + 100}});
    // A stored negative time reads as no time.
    insert("task_event", {{"task_pk", pk}, {"tenant_id", w.tenant}, {"task_id", "chain-1"}, {"event_type", "legacy"},
                          {"created_at", -5}});
    insert("task_event", {{"task_pk", pk}, {"tenant_id", w.tenant}, {"task_id", "chain-1"},
                          {"event_type", "task.transfer.delivered"}, {"to_state", "F"}, {"created_at", kBase + 200}});
    // Both audit rows have the same time, leaving their order to the key. They are tied to the
    // task by its text id within the tenant, and the denied download is stored as a failure, which
    // the timeline is expected to show as 异常.
    for (const char *type : {"file.download", "file.download.denied"})
        insert("audit_event", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"task_id", "chain-1"},
                               {"file_id", "F000001"}, {"event_type", QLatin1String(type)}, {"event_category", "transfer"},
                               {"severity", "info"}, {"username", "bob"}, {"source_ip", "10.0.0.2"},
                               {"status", QLatin1String(type).endsWith(QLatin1String("denied")) ? "failure" : "success"},
                               {"created_at", kBase + 300}});

    const JsonAnswer a = post(w.tokAdmin, kLogSrh, {{"corpId", w.corp}, {"kw", "chain-1"}});
    ASSERT_EQ(a.status, 200) << a.text();
    const QJsonObject chain = rowNamed(a, "taskId", "chain-1").value("fullChainLog").toObject();
    QStringList keys;
    for (const QJsonValue &v : chain.value("timeline").toArray())
        keys << v.toObject().value("key").toString();
    // Timed events by time, equal times by key, events without a time last.
    EXPECT_EQ(keys, (QStringList{"task-created", "file-F000001", "security-hash", "security-virus", "approval-event-9",
                                 "approval-request", "approval-step-1", "task-event-11", "audit-12", "audit-13",
                                 "task-finished", "approval-step-2", "task-event-10"}));
    // Indexed by key for the checks below. Looking up an unknown key yields an empty object, so
    // the checks for an empty time mean something only because the key list above has shown that
    // those entries exist.
    QHash<QString, QJsonObject> byKey;
    for (const QJsonValue &v : chain.value("timeline").toArray())
        byKey.insert(v.toObject().value("key").toString(), v.toObject());
    EXPECT_EQ(byKey["task-created"].value("actor").toString(), "alice");
    // The time is given as local time without a zone.
    EXPECT_EQ(byKey["task-created"].value("time").toString(),
              QDateTime::fromSecsSinceEpoch(kBase).toString("yyyy-MM-dd'T'HH:mm:ss"));
    EXPECT_EQ(byKey["security-virus"].value("message").toString(), QStringLiteral("处理方：clamd"));
    EXPECT_EQ(byKey["security-virus"].value("count").toInt(), 1);
    EXPECT_EQ(byKey["approval-step-1"].value("status").toString(), QStringLiteral("已通过"));
    EXPECT_EQ(byKey["approval-step-2"].value("time").toString(), QString());
    EXPECT_EQ(byKey["task-event-10"].value("time").toString(), QString());
    EXPECT_EQ(byKey["task-event-11"].value("status").toString(), QStringLiteral("已完成"));
    EXPECT_EQ(byKey["audit-12"].value("title").toString(), QStringLiteral("下载授权记录"));
    EXPECT_EQ(byKey["audit-12"].value("category").toString(), QStringLiteral("用户行为记录"));
    // The message joins the user name and the source address of the audit row.
    EXPECT_EQ(byKey["audit-12"].value("message").toString(), QStringLiteral("bob 10.0.0.2"));
    EXPECT_EQ(byKey["audit-13"].value("title").toString(), QStringLiteral("下载拒绝记录"));
    EXPECT_EQ(byKey["audit-13"].value("status").toString(), QStringLiteral("异常"));
    QStringList sources;
    for (const QJsonValue &v : chain.value("sources").toArray())
        sources << v.toString();
    // The approval label is expected three times: repeated sources are kept, and the setup fills
    // three approval tables.
    EXPECT_EQ(sources, (QStringList{"任务状态", "文件清单", "安全处理记录", "审批记录", "审批记录", "审批记录", "任务事件",
                                    "操作审计"}));
    QStringList coverage;
    for (const QJsonValue &v : chain.value("coverage").toArray())
        coverage << v.toObject().value("status").toString();
    EXPECT_EQ(coverage, QStringList(5, QStringLiteral("有记录")));

    // A task without records but its row: only the row's groups are covered.
    task(w, "chain-2");
    // Without approval rows the third group must say that it has no records while still naming the
    // source it would draw on. The source text of the last group names archive records as well as
    // task events.
    const QJsonArray bare = rowNamed(post(w.tokAdmin, kLogSrh, {{"corpId", w.corp}, {"kw", "chain-2"}}), "taskId", "chain-2")
                                .value("fullChainLog").toObject().value("coverage").toArray();
    ASSERT_EQ(bare.size(), 5);
    EXPECT_EQ(bare.at(0).toObject().value("status").toString(), QStringLiteral("有记录"));
    EXPECT_EQ(bare.at(2).toObject().value("status").toString(), QStringLiteral("暂无记录"));
    EXPECT_EQ(bare.at(2).toObject().value("sourceText").toString(), QStringLiteral("审批记录"));
    EXPECT_EQ(bare.at(4).toObject().value("sourceText").toString(), QStringLiteral("归档记录、任务事件"));
}

// Compares one task that has a diagnostic row with one that has none, so the values can be traced
// either to the task or to the diagnostic. A local task serves as the row that must not appear.
TEST_F(AdminSearchE2e, TransferSearchFiltersAndDiagnostics)
{
    const World w = world("xfer");
    // This task carries its own retry data and gets no diagnostic row, so the answer has to fall
    // back on these columns.
    const qint64 x1 = task(w, "x-1", {{"stage", "X"}, {"status", "R"}, {"dst_node", "east"}, {"retry_count", 2},
                                      {"next_retry_at", kBase + 50}, {"error_code", "peer_unreachable"}});
    const qint64 x2 = task(w, "x-2", {{"stage", "X"}, {"status", "R"}, {"dst_node", "west"}, {"dst_user", "carol"},
                                      {"created_at", kBase + 3600}, {"error_code", "peer_busy"}});
    // The newest task of the three, so it would head the list if the search let it through. Its
    // stage differs and it has no destination node.
    task(w, "x-local", {{"stage", "U"}, {"created_at", kBase + 7200}});
    file(x1, "F-x-1", {{"sha256_client", digestOf('e')}});
    // The values differ from those on the task itself: 4 retries, another next attempt and another
    // error code. The checks below can therefore tell which source was used.
    insert("xfer_diagnostic", {{"task_pk", x2}, {"peer_node", "west"}, {"worker_state", "retry_wait"},
                               {"last_error_code", "tls_handshake_failed"}, {"retry_count", 4},
                               {"next_retry_at", kBase + 9000}, {"updated_at", kBase + 10}});
    const QString node = s_fx->config().nodeId;

    // Names of the form user@node are matched in both parts on the same task: carol is on x-2 and
    // east on x-1, so carol@east finds neither. With nothing after the @ the text is not split,
    // and no user is called "alice@".
    struct Case {
        const char *name;
        QJsonObject body;
        QStringList expected;
    } cases[] = {
        {"only cross-node tasks", {}, {"x-2", "x-1"}},
        {"keyword recipient on a node", {{"kw", "bob@east"}}, {"x-1"}},
        {"digest keyword in upper case", {{"kw", digestOf('E')}}, {"x-1"}},
        {"recipient user and node", {{"dst", "carol@west"}}, {"x-2"}},
        {"recipient on another node", {{"dst", "carol@east"}}, {}},
        {"sender with its node", {{"src", "alice@" + node}}, {"x-2", "x-1"}},
        {"sender ending in @ is a whole name", {{"src", "alice@"}}, {}},
        {"keyword of the local task", {{"kw", "x-local"}}, {}},
    };
    for (const Case &c : cases) {
        QJsonObject body = c.body;
        body.insert("corpId", w.corp);
        const JsonAnswer a = post(w.tokAdmin, kXferSrh, body);
        ASSERT_EQ(a.status, 200) << c.name << a.text();
        EXPECT_EQ(column(a, "taskId"), c.expected) << c.name;
    }
    const JsonAnswer all = post(w.tokAdmin, kXferSrh, {{"corpId", w.corp}});
    const QJsonObject plain = rowNamed(all, "taskId", "x-1");
    EXPECT_EQ(plain.value("retryCount").toInt(), 2);
    EXPECT_EQ(plain.value("nextRetryAt").toInteger(), kBase + 50);
    // Without a diagnostic the failure reason is the task's own error code.
    EXPECT_EQ(plain.value("failureReason").toString(), "peer_unreachable");
    EXPECT_FALSE(plain.value("diagnostic").toObject().contains("workerState"));
    EXPECT_EQ(plain.value("receiverParty").toString(), "east");
    const QJsonObject diagnosed = rowNamed(all, "taskId", "x-2");
    // Where a diagnostic exists, its retry count, next attempt and error take precedence. The
    // task's own code stays visible in errorCode, so both causes can be read from the row.
    EXPECT_EQ(diagnosed.value("retryCount").toInt(), 4);
    EXPECT_EQ(diagnosed.value("nextRetryAt").toInteger(), kBase + 9000);
    EXPECT_EQ(diagnosed.value("errorCode").toString(), "peer_busy");
    EXPECT_EQ(diagnosed.value("failureReason").toString(), "tls_handshake_failed");
    EXPECT_EQ(diagnosed.value("diagnostic").toObject().value("workerState").toString(), "retry_wait");
    EXPECT_EQ(diagnosed.value("diagnostic").toObject().value("peerNode").toString(), "west");

    // The cross-node list hides nothing.
    EXPECT_EQ(post(w.tokAlice, kXferDel, {{"taskId", "x-1"}, {"corpId", w.corp}}).code(), "task_list_side_unsupported");
    // The local task is not part of the cross-node list, so it is reported as not found, even
    // though alice created it.
    EXPECT_EQ(post(w.tokAlice, kXferDel, {{"taskId", "x-local"}, {"corpId", w.corp}}).code(), "not_found");
    // Counted in the database to show that the refused request did not hide the task before
    // answering.
    EXPECT_EQ(exec("SELECT COUNT(*) FROM task_user_visibility WHERE task_pk=?", {x1}).toInt(), 0);
    EXPECT_EQ(post(w.tokAlice, kXferSrh, {{"corpId", w.corp}}).code(), "permission_denied");
}

// The second half depends on the first: the tasks and files found here are searched again after
// one of them has been hidden.
TEST_F(AdminSearchE2e, FileSearchAndHiddenTasks)
{
    const World w = world("files");
    const qint64 t1 = task(w, "fs-1", {{"subject", "预算"}});
    const qint64 t2 = task(w, "fs-2", {{"subject", "其他"}, {"created_at", kBase + 10}});
    // This name and the next differ as in the operation log test: "50%" must find the first file
    // and not "plan 500.xlsx".
    file(t1, "F-fs-1", {{"name", "plan 50%.xlsx"}});
    file(t1, "F-fs-2", {{"name", "plan 500.xlsx"}, {"created_at", kBase + 5}});
    file(t2, "F-fs-3", {{"name", "notes.txt"}, {"created_at", kBase + 20}});

    // The subject belongs to the task, so a keyword found there returns both files of that task.
    // No task is called fs-3, so that keyword can match through the file id alone.
    struct Case {
        const char *name;
        QJsonObject body;
        QStringList expected;
    } cases[] = {
        {"every file, newest first", {}, {"F-fs-3", "F-fs-2", "F-fs-1"}},
        {"percent sign matched literally", {{"kw", "50%"}}, {"F-fs-1"}},
        {"keyword in the subject", {{"kw", "预算"}}, {"F-fs-2", "F-fs-1"}},
        {"keyword in the file id", {{"kw", "fs-3"}}, {"F-fs-3"}},
    };
    for (const Case &c : cases) {
        QJsonObject body = c.body;
        body.insert("corpId", w.corp);
        const JsonAnswer a = post(w.tokAdmin, kFileSrh, body);
        ASSERT_EQ(a.status, 200) << c.name << a.text();
        EXPECT_EQ(column(a, "fileId"), c.expected) << c.name;
    }
    // The other tenant's administrator searches their own corporation, which has no files: the
    // answer succeeds and reports zero pages, not one empty page.
    const JsonAnswer none = post(w.tokOther, kFileSrh, {{"corpId", "other-files"}});
    ASSERT_EQ(none.status, 200) << none.text();
    EXPECT_EQ(none.data().value("total").toInt(), 0);
    EXPECT_EQ(none.data().value("pageCnt").toInt(), 0);

    // A hidden task leaves the sender's list but stays in the administrators' searches.
    ASSERT_EQ(post(w.tokAlice, kHideSend, {{"taskId", "fs-1"}, {"corpId", w.corp}}).status, 200);
    // Hiding the same task again succeeds and leaves a single visibility row, as the count below
    // confirms.
    ASSERT_EQ(post(w.tokAlice, kHideSend, {{"taskId", "fs-1"}, {"corpId", w.corp}}).status, 200);
    EXPECT_EQ(exec("SELECT COUNT(*) FROM task_user_visibility WHERE task_pk=? AND visible=0", {t1}).toInt(), 1);
    EXPECT_FALSE(column(post(w.tokAlice, kSendSrh, {}), "taskId").contains("fs-1"));
    // Finding the second task shows that the list was really returned; without it, an empty or
    // failed answer would also lack fs-1.
    EXPECT_TRUE(column(post(w.tokAlice, kSendSrh, {}), "taskId").contains("fs-2"));
    EXPECT_TRUE(column(post(w.tokAdmin, kLogSrh, {{"corpId", w.corp}}), "taskId").contains("fs-1"));
    // Both files named "plan" belong to the hidden task, so a total of 2 shows that hiding it
    // removed neither from the file search.
    EXPECT_EQ(post(w.tokAdmin, kFileSrh, {{"corpId", w.corp}, {"kw", "plan"}}).data().value("total").toInt(), 2);
}

} // namespace
