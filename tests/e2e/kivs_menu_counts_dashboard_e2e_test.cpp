// Menu badge counts and the tenant dashboard over real HTTP against one started server: what each
// menu counts after the events of its kind and after a clear, the administrators' audit-alert
// cursor following the alerts' high water, the storage-wait list, the clear's menu keys, the six
// dashboard views on an empty and on a prepared tenant with who may read them.
#include "base/kivs_storage_error.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"

#include <QDateTime>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

using Answer = kivstest::JsonAnswer;

const QString kRead = QStringLiteral("/api/v2/notifications/menu-counts/read");
const QString kClear = QStringLiteral("/api/v2/notifications/menu-counts/clear");
const QString kDashboard = QStringLiteral("/api/v2/audit-reporting/dashboards/dashboard-");
// The node id the server launcher configures.
const QString kNode = QStringLiteral("node-test");
const QStringList kMenus = {"send", "receive", "drafts", "files", "extract", "groups", "review", "audit-alerts"};

qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

struct World {
    QString corp;
    qint64 tenant = 0;
    qint64 alice = 0, bob = 0, admin = 0;
    QString tokAlice, tokBob, tokAdmin;
};

class MenuCountsE2e : public kivstest::StartedServerTest<MenuCountsE2e> {
public:
    // The tasks here are old and their uploads unfinished: no maintenance pass may end them while
    // a test counts them, so only the start-up pass runs, before any test writes.
    static void configure(QJsonObject &c) { c.insert("maintenance", QJsonObject{{"intervalSeconds", 3600}}); }
    void SetUp() override
    {
        StartedServerTest<MenuCountsE2e>::SetUp();
        ASSERT_TRUE(s_fx->waitForStartUpContentPass());
    }

protected:
    static Answer post(const QString &token, const QString &path, const QJsonObject &body = {})
    {
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body));
    }
    static QVariant value(const QString &sql, const QVariantList &binds = {})
    {
        return kivstest::queryValue(s_fx->db(), sql, binds);
    }
    static qint64 insert(const QString &table, const QVariantMap &values)
    {
        return kivstest::insertRow(s_fx->db(), table, values);
    }
    static World makeWorld(const QString &s)
    {
        World w;
        w.corp = "corp-" + s;
        w.tenant = s_fx->addTenant(w.corp);
        w.alice = s_fx->addUser(w.tenant, w.corp, "alice");
        w.bob = s_fx->addUser(w.tenant, w.corp, "bob");
        w.admin = s_fx->addUser(w.tenant, w.corp, "admin1", QStringLiteral("admin"));
        w.tokAlice = s_fx->sessionFor(w.alice);
        w.tokBob = s_fx->sessionFor(w.bob);
        w.tokAdmin = s_fx->sessionFor(w.admin);
        return w;
    }
    static qint64 task(const World &w, const QString &taskId, const QVariantMap &columns)
    {
        QVariantMap row{{"local_node", kNode}, {"src_node", kNode},   {"dst_node", kNode},   {"corp_id", w.corp},
                        {"tenant_id", w.tenant}, {"task_id", taskId}, {"src_user", "alice"}, {"dst_user", "bob"},
                        {"creator_user_id", w.alice}, {"dst_type", "user"}, {"stage", "U"}, {"status", "R"},
                        {"created_at", 100}, {"updated_at", 100}};
        for (auto it = columns.begin(); it != columns.end(); ++it)
            row.insert(it.key(), it.value());
        return insert("task", row);
    }
    static void file(qint64 taskPk, const QString &fileId, const QVariantMap &columns)
    {
        QVariantMap row{{"task_pk", taskPk}, {"file_id", fileId}, {"name", fileId + ".txt"}, {"size", 10},
                        {"chunk_size", 1024}, {"chunk_cnt", 1}, {"chunk_fin_cnt", 1},
                        {"chunk_bitmap", QByteArray(1, '\1')}, {"stage", "done"}, {"status", "F"}, {"created_at", 1},
                        {"updated_at", 1}};
        for (auto it = columns.begin(); it != columns.end(); ++it)
            row.insert(it.key(), it.value());
        insert("task_file", row);
    }
    static void recipient(const World &w, qint64 taskPk, const QString &taskId, const QString &user)
    {
        insert("task_recipient", {{"task_pk", taskPk}, {"corp_id", w.corp}, {"tenant_id", w.tenant},
                                  {"task_id", taskId}, {"username", user}, {"dst_node", kNode}, {"created_at", 1}});
    }
    static QJsonObject rowOf(const Answer &a, const QString &menu)
    {
        for (const QJsonValue &v : a.data().value("rows").toArray()) {
            if (v.toObject().value("menuKey").toString() == menu)
                return v.toObject();
        }
        return {};
    }
};

// One menu's expected figures after its events: normal rows changed since the (moved back)
// cursor and abnormal rows that stay after a clear.
struct MenuCase {
    const char *menu;
    qint64 normal;
    qint64 abnormal;
};

TEST_F(MenuCountsE2e, EachMenuCountsItsEventsAndAClearKeepsOnlyTheAbnormalRows)
{
    const World w = makeWorld("menus");
    const qint64 t = now();
    // Old activity before the first look never counts.
    task(w, "OLD", {{"finished_at", t - 5000}, {"status", "F"}, {"updated_at", t - 5000}});

    const Answer first = post(w.tokAlice, kRead);
    ASSERT_EQ(first.status, 200) << first.text();
    for (const QString &menu : kMenus)
        EXPECT_EQ(rowOf(first, menu).value("count").toInteger(), 0) << menu.toStdString();
    EXPECT_EQ(first.data().value("rows").toArray().size(), 8);
    EXPECT_EQ(rowOf(first, "audit-alerts").value("cursor").toString(), QStringLiteral("0"));
    // A non-administrator's read leaves no audit-alert cursor behind.
    EXPECT_EQ(value("SELECT COUNT(*) FROM user_notification_cursor WHERE user_id=? AND menu_key='audit-alerts'",
                    {w.alice})
                  .toInt(),
              0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM user_notification_cursor WHERE user_id=?", {w.alice}).toInt(), 7);
    // As if alice last looked a while ago; the events below happened since.
    s_fx->exec("UPDATE user_notification_cursor SET cleared_at=cleared_at-1000 WHERE user_id=?", {w.alice});
    const qint64 since = t - 10;

    // send: a finished task and a rejected one (normal); a task in error with two failed files
    // (once), an unfinished upload (abnormal); a cancelled failure and a library upload never count.
    task(w, "S-FIN", {{"finished_at", since}, {"status", "F"}, {"updated_at", since}});
    task(w, "S-REJ", {{"approval_status", "rejected"}, {"updated_at", since}});
    const qint64 failed = task(w, "S-ERR", {{"status", "E"}});
    file(failed, "F1", {{"status", "E"}});
    file(failed, "F2", {{"status", "E"}, {"error_code", "scan_failed"}});
    file(task(w, "S-UPL", {}), "F1", {{"chunk_cnt", 3}, {"chunk_fin_cnt", 1}, {"status", "U"}});
    task(w, "S-CAN", {{"status", "E"}, {"cancelled_at", since}});
    task(w, "S-LIB", {{"status", "E"}, {"dst_type", "library"}, {"finished_at", since}, {"updated_at", since}});
    // A task received from a peer names alice, its recipient here, as creator: it is hers to receive
    // (finished: normal), never one she sent, finished or still being pulled.
    const qint64 pulled = task(w, "R-PEER", {{"src_node", "node-other"}, {"stage", "X"}, {"status", "F"},
                                            {"finished_at", since}, {"updated_at", since}});
    recipient(w, pulled, "R-PEER", "alice");
    const qint64 pulling = task(w, "R-PULL", {{"src_node", "node-other"}, {"stage", "X"}, {"status", "W"}});
    recipient(w, pulling, "R-PULL", "alice");
    file(pulling, "F1", {{"chunk_cnt", 3}, {"chunk_fin_cnt", 1}, {"status", "W"}});
    // receive: bob's tasks to alice on this node: one activated (normal), one pending approval
    // (abnormal); one to alice on another node does not count.
    const qint64 got = task(w, "R-ACT", {{"creator_user_id", w.bob}, {"activated_at", since}, {"updated_at", since}});
    recipient(w, got, "R-ACT", "alice");
    const qint64 waiting = task(w, "R-PEND", {{"creator_user_id", w.bob}, {"approval_status", "pending"}});
    recipient(w, waiting, "R-PEND", "alice");
    const qint64 elsewhere = task(w, "R-ELSE", {{"creator_user_id", w.bob}, {"approval_status", "pending"}});
    insert("task_recipient", {{"task_pk", elsewhere}, {"corp_id", w.corp}, {"tenant_id", w.tenant},
                              {"task_id", "R-ELSE"}, {"username", "alice"}, {"dst_node", "node-other"},
                              {"created_at", 1}});
    // drafts, files, extract.
    insert("outbound_draft", {{"local_node", kNode}, {"corp_id", w.corp}, {"tenant_id", w.tenant},
                              {"user_id", w.alice}, {"username", "alice"}, {"draft_id", "D1"}, {"created_at", since},
                              {"updated_at", since}});
    insert("file_library", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"file_id", "L1"}, {"owner_user_id", w.alice},
                            {"owner_username", "alice"}, {"name", "a.txt"}, {"size", 1}, {"status", "clean"},
                            {"created_at", since}, {"updated_at", since}});
    insert("file_library", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"file_id", "L2"}, {"owner_user_id", w.alice},
                            {"owner_username", "alice"}, {"name", "b.txt"}, {"size", 1}, {"status", "scan_failed"},
                            {"created_at", 1}, {"updated_at", 1}});
    insert("file_outbound_policy", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"policy_id", "P1"},
                                    {"task_id", "__library__"}, {"created_by", w.alice}, {"created_at", since},
                                    {"updated_at", since}});
    insert("file_outbound_policy", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"policy_id", "P2"},
                                    {"task_id", "__library__"}, {"created_by", w.alice}, {"approval_status", "pending"},
                                    {"created_at", 1}, {"updated_at", 1}});
    // groups: an active group alice owns changed (normal); her pending group, also requested, counts once.
    insert("project_workspace", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", "G-ACT"},
                                 {"name", "g"}, {"status", "active"}, {"owner_user_id", w.alice},
                                 {"created_at", since}, {"updated_at", since}});
    insert("project_workspace", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", "G-PEND"},
                                 {"name", "p"}, {"status", "pendingApproval"}, {"owner_user_id", w.alice},
                                 {"created_at", 1}, {"updated_at", 1}});
    insert("approval_request", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"request_id", "AR-G"},
                                {"approval_type", "group.create"}, {"target_id", "G-PEND"}, {"status", "pending"},
                                {"requester_user_id", w.alice}, {"created_at", 1}, {"updated_at", 1}});
    // review: a request alice decided a step of, since concluded (normal); a pending step that
    // names her (abnormal).
    insert("approval_request", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"request_id", "AR-DONE"},
                                {"approval_type", "task.send"}, {"status", "approved"}, {"requester_user_id", w.bob},
                                {"created_at", 1}, {"updated_at", since}});
    insert("approval_step", {{"request_id", "AR-DONE"}, {"status", "approved"}, {"decided_by", w.alice},
                             {"actor_type", "user"}, {"actor_user_id", w.alice}});
    insert("approval_request", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"request_id", "AR-TODO"},
                                {"approval_type", "task.send"}, {"status", "pending"}, {"requester_user_id", w.bob},
                                {"created_at", 1}, {"updated_at", 1}});
    insert("approval_step", {{"request_id", "AR-TODO"}, {"status", "pending"}, {"actor_type", "user"},
                             {"actor_user_id", w.alice}});
    // Her own request on a level of a role she holds is for the others of that role to decide.
    const qint64 reviewers = s_fx->grant(w.alice, w.tenant, w.corp, "reviewers", "audit:read");
    s_fx->exec("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)", {w.bob, reviewers});
    insert("approval_request", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"request_id", "AR-OWN"},
                                {"approval_type", "task.send"}, {"status", "pending"}, {"requester_user_id", w.alice},
                                {"created_at", 1}, {"updated_at", 1}});
    insert("approval_step", {{"request_id", "AR-OWN"}, {"status", "pending"}, {"actor_type", "role"},
                             {"actor_ref", "reviewers"}});

    const MenuCase cases[] = {{"send", 2, 2},    {"receive", 2, 1}, {"drafts", 1, 0}, {"files", 1, 1},
                              {"extract", 1, 1}, {"groups", 1, 1},  {"review", 1, 1}, {"audit-alerts", 0, 0}};
    const Answer after = post(w.tokAlice, kRead);
    ASSERT_EQ(after.status, 200) << after.text();
    qint64 total = 0;
    for (const MenuCase &c : cases) {
        const QJsonObject row = rowOf(after, c.menu);
        EXPECT_EQ(row.value("normalCount").toInteger(), c.normal) << c.menu << " " << after.text();
        EXPECT_EQ(row.value("abnormalCount").toInteger(), c.abnormal) << c.menu;
        EXPECT_EQ(row.value("hasAbnormal").toBool(), c.abnormal > 0) << c.menu;
        EXPECT_EQ(after.data().value("counts").toObject().value(c.menu).toInteger(), c.normal + c.abnormal) << c.menu;
        total += c.normal + c.abnormal;
    }
    EXPECT_EQ(after.data().value("total").toInteger(), total);

    // A clear moves only the menu's cursor: the normal rows go, the abnormal ones stay.
    for (const MenuCase &c : cases) {
        const Answer cleared = post(w.tokAlice, kClear, {{"menuKey", c.menu}});
        ASSERT_EQ(cleared.status, 200) << c.menu << " " << cleared.text();
        EXPECT_EQ(cleared.data().value("normalCount").toInteger(), 0) << c.menu;
        EXPECT_EQ(cleared.data().value("count").toInteger(), c.abnormal) << c.menu;
    }
    const Answer reread = post(w.tokAlice, kRead);
    for (const MenuCase &c : cases)
        EXPECT_EQ(rowOf(reread, c.menu).value("count").toInteger(), c.abnormal) << c.menu;

    // The approver of the pending step is alice, not bob; alice's own request is bob's to decide.
    EXPECT_EQ(rowOf(post(w.tokBob, kRead), "review").value("abnormalCount").toInteger(), 1);
}

TEST_F(MenuCountsE2e, AuditAlertsCountForAdministratorsUntilClearedAndFollowTheHighWater)
{
    const World w = makeWorld("alerts");
    const auto alert = [&](const QString &id, const QVariant &auditEvent) {
        return insert("audit_alert_event", {{"alert_id", id}, {"corp_id", w.corp}, {"tenant_id", w.tenant},
                                            {"rule_key", "repeated_operation"}, {"first_seen_at", 1},
                                            {"last_seen_at", 1}, {"cooldown_until", 1}, {"created_at", 1},
                                            {"updated_at", 1}, {"last_audit_event_id", auditEvent}});
    };
    const auto auditEvent = [&] {
        return insert("audit_event", {{"tenant_id", w.tenant}, {"corp_id", w.corp}, {"event_type", "user.operation"},
                                      {"created_at", now()}});
    };
    const qint64 e1 = auditEvent();
    const qint64 e2 = auditEvent();
    alert("A1-" + w.corp, e1);
    alert("A2-" + w.corp, e2);

    // Every existing alert counts on an administrator's first look.
    Answer a = post(w.tokAdmin, kRead);
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(rowOf(a, "audit-alerts").value("normalCount").toInteger(), 2);
    EXPECT_EQ(rowOf(a, "audit-alerts").value("cursor").toString(), QStringLiteral("0"));

    // Cleared: the cursor is the newest audit event behind an alert, whoever clears it.
    a = post(w.tokAdmin, kClear, {{"menu", "audit-alerts"}});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data().value("count").toInteger(), 0);
    EXPECT_EQ(a.data().value("cursor").toString(), QString::number(e2));
    const qint64 e3 = auditEvent();
    alert("A3-" + w.corp, e3);
    EXPECT_EQ(rowOf(post(w.tokAdmin, kRead), "audit-alerts").value("normalCount").toInteger(), 1);
    EXPECT_EQ(post(w.tokAdmin, kClear, {{"menuKey", "audit-alerts"}}).data().value("cursor").toString(),
              QString::number(e3));

    // The newest alerts went away: the stored cursor comes down to the new high water, so the
    // next alert is not hidden behind it.
    s_fx->exec("DELETE FROM audit_alert_event WHERE alert_id IN (?, ?)", {"A3-" + w.corp, "A2-" + w.corp});
    a = post(w.tokAdmin, kRead);
    EXPECT_EQ(rowOf(a, "audit-alerts").value("cursor").toString(), QString::number(e1));
    EXPECT_EQ(value("SELECT cleared_at FROM user_notification_cursor WHERE user_id=? AND menu_key='audit-alerts'",
                    {w.admin})
                  .toLongLong(),
              e1);
    // A plain user clearing the menu is answered, with zeros.
    a = post(w.tokAlice, kClear, {{"menuKey", "audit-alerts"}});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data().value("count").toInteger(), 0);
}

TEST_F(MenuCountsE2e, StorageWaitsListTheNewestHundredWithTheirMessages)
{
    const World w = makeWorld("storage");
    const QString code = QStringLiteral("target_storage_space_insufficient:volume full");
    for (int i = 0; i < 150; ++i) {
        task(w, QStringLiteral("W%1").arg(i, 3, 10, QLatin1Char('0')),
             {{"status", "W"}, {"storage_block_code", code}, {"storage_first_blocked_at", 1000 + i / 2},
              {"storage_required_bytes", 500}, {"storage_block_volume_role", "target"}});
    }
    // Waiting without a code, or another user's wait, is not listed.
    task(w, "W-NOCODE", {{"status", "W"}, {"storage_first_blocked_at", 5000}});
    task(w, "W-BOB", {{"status", "W"}, {"creator_user_id", w.bob}, {"storage_block_code", code},
                      {"storage_first_blocked_at", 5000}});

    const Answer a = post(w.tokAlice, kRead);
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data().value("storageBlockTotal").toInt(), 150);
    const QJsonArray blocks = a.data().value("storageBlocks").toArray();
    ASSERT_EQ(blocks.size(), 100);
    // Newest first-blocked time first, then the newest task.
    const QJsonObject top = blocks.at(0).toObject();
    EXPECT_EQ(top.value("taskId").toString(), QStringLiteral("W149"));
    EXPECT_EQ(blocks.at(1).toObject().value("taskId").toString(), QStringLiteral("W148"));
    EXPECT_EQ(top.value("identity").toString(), QStringLiteral("W149:1074"));
    EXPECT_EQ(top.value("message").toString(), KivsStorageErrors::messageForCode("target_storage_space_insufficient"));
    EXPECT_NE(top.value("message").toString(), KivsStorageErrors::messageForCode("unknown_code"));
    EXPECT_EQ(top.value("requiredBytes").toInteger(), 500);
    EXPECT_EQ(top.value("availableBytes").toInteger(), 0);
    EXPECT_EQ(top.value("volumeRole").toString(), QStringLiteral("target"));
}

TEST_F(MenuCountsE2e, ClearTakesOnlyTheEightMenuKeysAsWritten)
{
    const World w = makeWorld("clear");
    const struct {
        QJsonObject body;
        int status;
        const char *menu;
    } cases[] = {
        {{{"menuKey", "Send"}}, 400, nullptr},
        {{{"menuKey", "unknown"}}, 400, nullptr},
        {{}, 400, nullptr},
        {{{"menu", "files"}}, 200, "files"},
        {{{"menuKey", " drafts "}, {"menu", "files"}}, 200, "drafts"},
        {{{"menuKey", true}, {"menu", "groups"}}, 200, "groups"},
    };
    for (const auto &c : cases) {
        const Answer a = post(w.tokAlice, kClear, c.body);
        EXPECT_EQ(a.status, c.status) << a.text();
        if (c.menu)
            EXPECT_EQ(a.data().value("menuKey").toString(), QLatin1String(c.menu)) << a.text();
        else
            EXPECT_EQ(a.code(), QStringLiteral("bad_notification_menu"));
    }
    // The query string reaches the clear as a body does; no session, no answer.
    const Answer byQuery = kivstest::callJson(*s_server, w.tokAlice, kClear + "?menuKey=review", {}, "GET");
    EXPECT_EQ(byQuery.status, 200) << byQuery.text();
    EXPECT_EQ(byQuery.data().value("menuKey").toString(), QStringLiteral("review"));
    EXPECT_EQ(post(QString(), kRead).status, 401);
}

TEST_F(MenuCountsE2e, DashboardViewsCountThePreparedTenantForAuditReaders)
{
    const World w = makeWorld("dash");
    const QStringList views = {"summary", "flow", "risk", "compliance", "remediation", "reports"};
    // An empty tenant: every view answers, and says there is nothing to show.
    for (const QString &view : views) {
        const Answer a = post(w.tokAdmin, kDashboard + view);
        ASSERT_EQ(a.status, 200) << view.toStdString() << " " << a.text();
        EXPECT_EQ(a.data().value("status").toString(), QStringLiteral("empty")) << view.toStdString();
        EXPECT_GT(a.data().value("generatedAt").toInteger(), 0);
    }

    const qint64 t = now();
    task(w, "T-W", {{"status", "W"}, {"total_size", 5}});
    task(w, "T-R", {{"status", "R"}, {"total_size", 7}, {"dst_type", QVariant()}});
    const qint64 fin = task(w, "T-F", {{"status", "F"}, {"total_size", 11}, {"dst_type", "node"}});
    file(fin, "F1", {});
    file(fin, "F2", {});
    const qint64 err = task(w, "T-E", {{"status", "E"}, {"next_retry_at", t + 60}});
    task(w, "T-C", {{"status", "C"}});
    insert("xfer_diagnostic", {{"task_pk", err}, {"last_error_code", "peer_unreachable"}, {"worker_state", "queued"},
                               {"updated_at", t}});
    insert("xfer_diagnostic", {{"task_pk", fin}, {"last_error_code", ""}, {"worker_state", "done"}, {"updated_at", t}});
    const auto audit = [&](const QString &type, const QString &severity, qint64 at) {
        insert("audit_event", {{"tenant_id", w.tenant}, {"corp_id", w.corp}, {"event_type", type},
                               {"severity", severity}, {"created_at", at}});
    };
    audit("policy.denied", "warning", t - 60);
    audit("policy.rate_limited", "info", t - 86400 + 120); // inside the last day
    audit("user.operation", "critical", t - 86400 - 120);  // outside it
    insert("access_policy", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"policy_id", "AP1"}, {"enabled", 1},
                             {"created_at", t}, {"updated_at", t}});
    insert("access_policy", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"policy_id", "AP2"}, {"enabled", 0},
                             {"created_at", t}, {"updated_at", t}});
    insert("audit_retention_policy", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"category", "security"},
                                      {"updated_at", t}});
    // Another tenant's rows never count.
    const World other = makeWorld("dash-other");
    task(other, "X-F", {{"status", "F"}});

    const QJsonObject expected[] = {
        {{"tasksTotal", 5}, {"tasksRunning", 2}, {"tasksFinished", 1}, {"tasksError", 1}, {"filesTotal", 2},
         {"auditEvents", 3}},
        {},
        {{"errorTasks", 1}, {"warningAudits", 2}, {"policyDenials", 2}, {"xferFailures", 1}},
        {{"accessPolicies", 1}, {"outboundPolicies", 0}, {"auditRetentionPolicies", 1}},
        {{"retryPending", 1}, {"cancelled", 1}, {"diagnosticsOpen", 1}},
        {{"auditRowsAvailable", 3}, {"last24hEvents", 2}},
    };
    for (int i = 0; i < views.size(); ++i) {
        const Answer a = post(w.tokAdmin, kDashboard + views.at(i));
        ASSERT_EQ(a.status, 200) << a.text();
        EXPECT_EQ(a.data().value("status").toString(), QStringLiteral("ready")) << views.at(i).toStdString();
        if (views.at(i) != "flow") {
            EXPECT_EQ(a.data().value("data").toObject(), expected[i]) << a.text();
        }
    }
    // The flow: NULL and "user" targets are one row, the most tasks first.
    const Answer flow = kivstest::callJson(*s_server, w.tokAdmin, kDashboard + "flow", {}, "GET");
    ASSERT_EQ(flow.status, 200) << flow.text();
    const QJsonArray rows = flow.data().value("data").toObject().value("rows").toArray();
    ASSERT_EQ(rows.size(), 2) << flow.text();
    EXPECT_EQ(rows.at(0).toObject(), (QJsonObject{{"targetType", "user"}, {"taskCount", 4}, {"totalSize", 12}}));
    EXPECT_EQ(rows.at(1).toObject(), (QJsonObject{{"targetType", "node"}, {"taskCount", 1}, {"totalSize", 11}}));

    // Holders of "audit:read" read the views; others are refused by the gate.
    s_fx->grant(w.bob, w.tenant, w.corp, "dash-reader", "audit:read");
    EXPECT_EQ(post(s_fx->sessionFor(w.bob), kDashboard + "summary").status, 200);
    EXPECT_EQ(post(w.tokAlice, kDashboard + "summary").status, 403);
    EXPECT_EQ(post(QString(), kDashboard + "summary").status, 401);
    EXPECT_EQ(kivstest::callJson(*s_server, w.tokAdmin, kDashboard + "summary", {}, "PUT").status, 405);
}

} // namespace
