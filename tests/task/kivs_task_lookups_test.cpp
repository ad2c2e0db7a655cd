// Recipient, user and node lookups, profile snapshots, visibility rows, the overseas filing check
// and display numbering, against a real database.
#include "kivs_task_fixture.h"

#include <QJsonDocument>

namespace {

using kivstasktest::TaskDb;

// Runs the lookup helpers of the task service against real rows and compares complete results,
// error codes and statuses. Each test inserts its own users, peers, filings or tasks through the
// TaskDb helpers, and most then walk a table of cases over them. Several tests depend on the order
// of their steps: rows are added between calls to show how the answer changes, and an error text
// is cleared where the next call has to set it afresh.
class TaskLookups : public TaskDb {};

TEST_F(TaskLookups, ProfileSnapshotsAndDisplayTexts)
{
    // Three accounts cover the name rules: carol has a display name, plain has none, and gone is
    // disabled by the third argument.
    const qint64 carol = addUser(QStringLiteral("carol"), QStringLiteral("卡罗"));
    addUser(QStringLiteral("plain"));
    const qint64 gone = addUser(QStringLiteral("gone"), QStringLiteral("离开"), 1);
    insert(QStringLiteral("org_department"), {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"department_id", "D1"},
                                              {"dept_code", "D1"}, {"name", "研发部"}, {"status", 0}, {"created_at", now()},
                                              {"updated_at", now()}});
    insert(QStringLiteral("org_department"), {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"department_id", "D2"},
                                              {"dept_code", "D2"}, {"name", "旧部门"}, {"status", 1}, {"created_at", now()},
                                              {"updated_at", now()}});
    insert(QStringLiteral("user_org_profile"), {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"user_id", carol},
                                                {"department_id", "D1"}, {"title_name", "工程师"}, {"status", 0},
                                                {"created_at", now()}, {"updated_at", now()}});
    // Profile and department of this user are both inactive, so the snapshot must show an empty
    // title and department although the rows exist.
    insert(QStringLiteral("user_org_profile"), {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"user_id", gone},
                                                {"department_id", "D2"}, {"title_name", "经理"}, {"status", 1},
                                                {"created_at", now()}, {"updated_at", now()}});

    struct Case {
        const char *name;
        QString username;
        QJsonObject snapshot;
        QString display;
    };
    // The objects are compared whole, so absent keys matter as much as empty ones. A blank name
    // yields just "username", an unknown account adds "displayText", and a found account has all
    // five keys even when some are empty.
    const Case cases[] = {
        {"blank name", QStringLiteral("  "), QJsonObject{{"username", ""}}, QString()},
        {"profile and department", QStringLiteral(" carol "),
         QJsonObject{{"username", "carol"}, {"name", "卡罗"}, {"displayText", "卡罗（carol）"}, {"department", "研发部"},
                     {"title", "工程师"}},
         QStringLiteral("卡罗（carol）")},
        {"no display name", QStringLiteral("plain"),
         QJsonObject{{"username", "plain"}, {"name", ""}, {"displayText", "plain"}, {"department", ""}, {"title", ""}},
         QStringLiteral("plain")},
        {"disabled account, inactive profile", QStringLiteral("gone"),
         QJsonObject{{"username", "gone"}, {"name", "离开"}, {"displayText", "离开（gone）"}, {"department", ""},
                     {"title", ""}},
         QStringLiteral("离开（gone）")},
        {"no such account", QStringLiteral(" nobody "), QJsonObject{{"username", "nobody"}, {"displayText", "nobody"}},
         QStringLiteral("nobody")},
    };
    for (const Case &c : cases) {
        // The username is passed with its blanks: " carol " must be trimmed before the lookup and
        // in the result.
        EXPECT_EQ(userProfileSnapshotForUsername(db(), tenant, c.username), c.snapshot) << c.name;
        EXPECT_EQ(userDisplayForUsername(db(), tenant, c.username), c.display) << c.name;
    }
    // Only active accounts are recipients; a failed lookup is told apart from a missing user.
    QString err;
    EXPECT_TRUE(svc().activeUserExists(tenant, QStringLiteral("carol"), &err));
    // The snapshot above still shows the name of this disabled account, but it cannot receive
    // anything new.
    EXPECT_FALSE(svc().activeUserExists(tenant, QStringLiteral("gone"), &err));
    EXPECT_EQ(err, QStringLiteral("dst_user_not_found"));
    // The same username under another tenant id is not found, so the lookup is bound to the
    // tenant.
    EXPECT_FALSE(svc().activeUserExists(tenant + 1, QStringLiteral("carol"), &err));
}

TEST_F(TaskLookups, PeersAndNodeVisibility)
{
    PeerNodeConfig configured;
    configured.nodeId = QStringLiteral("cfg-peer");
    cfg.peers.append(configured);
    // This node is switched off in the configuration but enabled in the table below. It is
    // expected to exist, so one enabled source is enough.
    PeerNodeConfig configuredOff;
    configuredOff.nodeId = QStringLiteral("db-peer");
    configuredOff.enabled = false;
    cfg.peers.append(configuredOff);
    addPeer(QStringLiteral("db-peer"), 1);
    addPeer(QStringLiteral("off-peer"), 0);
    struct Case {
        const char *node;
        bool exists;
    };
    // The capital spelling of a configured id does not match: node ids are compared with case.
    for (const Case &c : {Case{"cfg-peer", true}, Case{"db-peer", true}, Case{"off-peer", false}, Case{"CFG-PEER", false},
                          Case{"none", false}}) {
        QString err;
        EXPECT_EQ(peerExists(cfg, db(), QLatin1String(c.node), &err), c.exists) << c.node;
        // An unknown peer is a plain "no" without error text, so callers can tell it from a lookup
        // that failed.
        EXPECT_TRUE(err.isEmpty()) << c.node;
    }

    cfg.tenant.mode = KivsTenantMode::Single;
    // Checked before any visibility row is inserted: in single-tenant mode the node is visible
    // without one.
    EXPECT_TRUE(destinationNodeVisibleForTenant(db(), cfg, tenant, QStringLiteral("db-peer")));
    cfg.tenant.mode = KivsTenantMode::Multi;
    insert(QStringLiteral("tenant_node_visibility"), {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"node_id", "db-peer"},
                                                      {"visible", 1}, {"created_at", now()}, {"updated_at", now()}});
    insert(QStringLiteral("tenant_node_visibility"), {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"node_id", "hidden"},
                                                      {"visible", 0}, {"created_at", now()}, {"updated_at", now()}});
    QString err;
    // The own node needs no visibility row even in multi-tenant mode.
    EXPECT_TRUE(destinationNodeVisibleForTenant(db(), cfg, tenant, cfg.nodeId, &err));
    EXPECT_TRUE(destinationNodeVisibleForTenant(db(), cfg, tenant, QStringLiteral("db-peer"), &err));
    EXPECT_FALSE(destinationNodeVisibleForTenant(db(), cfg, tenant, QStringLiteral("hidden"), &err));
    EXPECT_EQ(err, QStringLiteral("tenant_node_not_visible"));
    // Without this the text of the previous refusal would satisfy the next check even if the call
    // set nothing.
    err.clear();
    // The db-peer row belongs to the first tenant. For another tenant no row exists, and that is
    // refused just like a row with visible=0.
    EXPECT_FALSE(destinationNodeVisibleForTenant(db(), cfg, tenant + 1, QStringLiteral("db-peer"), &err));
    EXPECT_EQ(err, QStringLiteral("tenant_node_not_visible"));
}

TEST_F(TaskLookups, ApproversAndRequestedSnapshotsFromTheBody)
{
    struct Approvers {
        const char *body;
        QJsonArray names;
    };
    // The list wins if a name is left after trimming; otherwise approverUsername is read, then
    // approver. An empty approverUsername string still ends the search, so "c" is not used there,
    // while the value true is passed over and " c " is taken. A number is accepted as text, 42
    // giving "42".
    const Approvers approvers[] = {
        {R"({"approverUsernames":[" a ",""],"approverUsername":"b"})", QJsonArray{"a"}},
        {R"({"approverUsernames":["  ",""],"approverUsername":"b"})", QJsonArray{"b"}},
        {R"({"approver":42})", QJsonArray{"42"}},
        {R"({"approverUsername":"","approver":"c"})", QJsonArray{}},
        {R"({"approverUsername":true,"approver":" c "})", QJsonArray{"c"}},
        {R"({})", QJsonArray{}},
    };
    for (const Approvers &c : approvers)
        EXPECT_EQ(approverUsernamesFor(kivstest::obj(c.body)), c.names) << c.body;

    // The order of the entries matters. The first two must be skipped for bob at n1, and the next
    // two both match, so the tag shows which one was taken.
    const QJsonObject body = kivstest::obj(R"({"recipientSnapshots":[
        "not an object",
        {"username":"","dstUser":"bob","dstNode":"n1","tag":"blank username does not fall back"},
        {"username":"  BOB ","dstNode":"N1","tag":"first"},
        {"dstUser":"bob","node":"n1","tag":"second"},
        {"username":"eve","node":"n2","dstNode":7,"tag":"numeric node"}]})");
    // "  BOB " and "N1" match after trimming and without regard to case, and the earlier of two
    // matches wins.
    EXPECT_EQ(requestedRecipientSnapshot(body, QStringLiteral("bob"), QStringLiteral("n1")).value("tag").toString(),
              QStringLiteral("first"));
    // dstNode takes precedence over node and may be a number: eve is found under "7" and, in the
    // next check, not under "n2".
    EXPECT_EQ(requestedRecipientSnapshot(body, QStringLiteral("eve"), QStringLiteral("7")).value("tag").toString(),
              QStringLiteral("numeric node"));
    EXPECT_TRUE(requestedRecipientSnapshot(body, QStringLiteral("eve"), QStringLiteral("n2")).isEmpty());
}

TEST_F(TaskLookups, VisibilityRowsAreWrittenOnceAndKeepAHiddenRow)
{
    const qint64 task = addTask();
    QString err;
    EXPECT_TRUE(ensureTaskUserVisibility(db(), QStringLiteral("corp-a"), tenant, task, 5, QStringLiteral("sender"), 100, &err));
    EXPECT_TRUE(ensureTaskUserVisibility(db(), QStringLiteral("corp-a"), tenant, task, 6, QStringLiteral("receiver"), 100, &err));
    // Simulates the receiver removing the task from view; the later call for the same user must
    // not bring it back.
    kivstest::exec(db(), QStringLiteral("UPDATE task_user_visibility SET visible=0, removed_at=150 WHERE user_id=6"));
    EXPECT_TRUE(ensureTaskUserVisibility(db(), QStringLiteral("corp-a"), tenant, task, 6, QStringLiteral("receiver"), 200, &err));
    // User id 0 and, in the next line, the role "owner" are accepted without writing a row. Both
    // report success, so the row count below is what shows it.
    EXPECT_TRUE(ensureTaskUserVisibility(db(), QStringLiteral("corp-a"), tenant, task, 0, QStringLiteral("sender"), 200, &err));
    EXPECT_TRUE(ensureTaskUserVisibility(db(), QStringLiteral("corp-a"), tenant, task, 7, QStringLiteral("owner"), 200, &err));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_user_visibility WHERE task_pk=?"), {task}), 2);
    // Neither the flag nor the time of the first write has changed, although the repeated call
    // passed 200.
    EXPECT_EQ(value(QStringLiteral("SELECT visible || '/' || updated_at FROM task_user_visibility WHERE user_id=6")).toString(),
              QStringLiteral("0/100"));
}

TEST_F(TaskLookups, OverseasFilingCheck)
{
    // The second argument enables the peer, the third marks it as overseas.
    addPeer(QStringLiteral("home"), 1, 0);
    addPeer(QStringLiteral("abroad"), 1, 1);
    addPeer(QStringLiteral("abroad-off"), 0, 1);
    // Read once, so that the validity limits of all filings are offsets from the same moment.
    const qint64 t = now();
    addFiling(QStringLiteral("FR-expired"), QStringLiteral("active"), QVariant(), t - 10);
    addFiling(QStringLiteral("FR-future"), QStringLiteral("active"), t + 1000, QVariant());
    addFiling(QStringLiteral("FR-revoked"), QStringLiteral("revoked"));

    struct Case {
        const char *name;
        const char *node;
        const char *filing;
        bool ok;
        const char *result; // the filing id afterwards, or the error
        int status;
    };
    // The filing id goes in as the caller's choice and comes out as the one to use, so a success
    // is judged by it and a failure by the error text.
    const auto run = [&](const Case &c) {
        QString filing = QLatin1String(c.filing);
        QString err;
        int status = 200;
        const bool ok = filingForOverseasTargetNode(db(), tenant, QLatin1String(c.node), &filing, &err, &status);
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_EQ(ok ? filing : err, QLatin1String(c.result)) << c.name;
        if (!ok) {
            EXPECT_EQ(status, c.status) << c.name;
        }
    };
    // These cases need a state in which no filing is in force. A blank choice then gives 409
    // because a filing is required, while naming one that is expired, not yet valid or revoked
    // gives 404. Where no filing is needed, the id passed in is emptied.
    const Case before[] = {
        {"no node", "", "FR-x", true, "", 200},
        {"home node drops the filing id", "home", "FR-x", true, "", 200},
        {"unknown node", "elsewhere", "", false, "target_node_not_found", 404},
        {"disabled overseas node", "abroad-off", "", false, "target_node_not_found", 404},
        {"no record in force", "abroad", "", false, "overseas_filing_required", 409},
        {"named record expired", "abroad", "FR-expired", false, "filing_not_found", 404},
        {"named record not yet valid", "abroad", "FR-future", false, "filing_not_found", 404},
        {"named record not active", "abroad", "FR-revoked", false, "filing_not_found", 404},
    };
    for (const Case &c : before)
        run(c);
    // Added only now, because the case "no record in force" above would otherwise pick this
    // filing.
    addFiling(QStringLiteral("FR-one"), QStringLiteral("active"), t - 100, t + 100);
    const Case one[] = {
        {"the one record in force is chosen", "abroad", "", true, "FR-one", 200},
        {"named record in force", "abroad", "FR-one", true, "FR-one", 200},
    };
    for (const Case &c : one)
        run(c);
    // With two filings in force a blank choice is ambiguous and is refused rather than settled by
    // picking one.
    addFiling(QStringLiteral("FR-two"), QStringLiteral("active"));
    run({"two records in force", "abroad", "", false, "overseas_filing_selection_required", 409});
}

TEST_F(TaskLookups, DisplayNumbersCountPerNodeAndTenantInsideTheTransaction)
{
    QString err;
    // 0 is the failure value, so real display numbers start at 1. An empty node and, below, a
    // tenant id of 0 are both refused.
    EXPECT_EQ(svc().nextDisplaySeq(QString(), tenant, &err), 0);
    EXPECT_EQ(err, QStringLiteral("bad_display_scope"));
    EXPECT_EQ(svc().nextDisplaySeq(QStringLiteral("n1"), 0, &err), 0);

    EXPECT_EQ(svc().nextDisplaySeq(QStringLiteral("n1"), tenant, &err), 1);
    // The number 2 taken inside the transaction is given back by the rollback, so the next call
    // returns 2 again and no gap remains.
    ASSERT_TRUE(db().transaction());
    EXPECT_EQ(svc().nextDisplaySeq(QStringLiteral("n1"), tenant, &err), 2);
    ASSERT_TRUE(db().rollback());
    EXPECT_EQ(svc().nextDisplaySeq(QStringLiteral("n1"), tenant, &err), 2);
    // Another node starts at 1, and so does another tenant on the same node: the counter belongs
    // to the pair.
    EXPECT_EQ(svc().nextDisplaySeq(QStringLiteral("n2"), tenant, &err), 1);
    EXPECT_EQ(svc().nextDisplaySeq(QStringLiteral("n1"), addTenant(QStringLiteral("corp-b")), &err), 1);
}

} // namespace
