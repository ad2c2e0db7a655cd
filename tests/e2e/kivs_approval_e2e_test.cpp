// Approval requests over real HTTP against the started server: send tasks whose files are all
// final get their request from the finalize worker and are released only after their approvers
// approve (local and cross-node, two levels), or at once when no level applies; rejection and
// withdrawal close the task; the refusals of a decision as a table; group, membership, extract and
// account outcomes; account requests keep no clear password and an administrator account needs an
// administrator's request; the attachment storage preflight.
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>

namespace {

using Answer = kivstest::JsonAnswer;

const QString kCreate = QStringLiteral("/api/v2/transfers/outbound-transfers/create");
const QString kSubmit = QStringLiteral("/api/v2/approvals/approval-requests/submit");
const QString kApprove = QStringLiteral("/api/v2/approvals/approval-requests/approve");
const QString kReject = QStringLiteral("/api/v2/approvals/approval-requests/reject");
const QString kCancel = QStringLiteral("/api/v2/approvals/approval-requests/cancel");
const QString kAction = QStringLiteral("/api/v2/approvals/approval-requests/route-action");
const QString kDetail = QStringLiteral("/api/v2/approvals/approval-requests/read-detail");
const QString kPreflight = QStringLiteral("/api/v2/storage/approval-attachments/preflight");
const QString kLogin = QStringLiteral("/api/public/v2/identity-session/sessions/login");

QString sha(char c) { return QString(64, QLatin1Char(c)); }

struct World {
    QString corp, peer;
    qint64 tenant = 0;
    qint64 alice = 0, bob = 0, appr1 = 0, appr2 = 0, appr3 = 0, admin = 0, mallory = 0;
    QString tokAlice, tokAppr1, tokAppr2, tokAppr3, tokAdmin, tokMallory;
};

class ApprovalE2e : public kivstest::StartedServerTest<ApprovalE2e> {
public:
    static void configure(QJsonObject &c)
    {
        c.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        c.insert("storage", QJsonObject{{"admissionEnabled", true}});
        c.insert("transfer", QJsonObject{{"chunkSize", 1024}, {"maxChunkCount", 100}});
        c.insert("xfer", QJsonObject{{"pollIntervalMs", 100}});
    }

protected:
    static Answer post(const QString &token, const QString &path, const QJsonObject &body)
    {
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body));
    }
    static qint64 count(const QString &sql, const QVariantList &binds = {})
    {
        return kivstest::scalar(s_fx->db(), sql, binds);
    }
    static QString text(const QString &sql, const QVariantList &binds = {})
    {
        return kivstest::queryValue(s_fx->db(), sql, binds).toString();
    }
    static qint64 insert(const QString &table, const QVariantMap &values)
    {
        return kivstest::insertRow(s_fx->db(), table, values);
    }

    static World makeWorld(const QString &s)
    {
        World w;
        w.corp = "corp-" + s;
        w.peer = "peer-" + s;
        w.tenant = s_fx->addTenant(w.corp);
        w.alice = s_fx->addUser(w.tenant, w.corp, "alice");
        w.bob = s_fx->addUser(w.tenant, w.corp, "bob");
        w.mallory = s_fx->addUser(w.tenant, w.corp, "mallory");
        w.appr1 = s_fx->addApprover(w.tenant, w.corp, "appr1");
        w.appr2 = s_fx->addApprover(w.tenant, w.corp, "appr2");
        w.appr3 = s_fx->addApprover(w.tenant, w.corp, "appr3");
        w.admin = s_fx->addUser(w.tenant, w.corp, "admin-" + s, "admin");
        insert("node_peer", {{"node_id", w.peer}, {"api_base", "https://" + w.peer}, {"file_base", "https://" + w.peer},
                             {"enabled", 1}, {"overseas", 0}, {"created_at", 1}, {"updated_at", 1}});
        insert("tenant_node_visibility", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"node_id", w.peer},
                                          {"visible", 1}, {"created_at", 1}, {"updated_at", 1}});
        w.tokAlice = s_fx->sessionFor(w.alice);
        w.tokAppr1 = s_fx->sessionFor(w.appr1);
        w.tokAppr2 = s_fx->sessionFor(w.appr2);
        w.tokAppr3 = s_fx->sessionFor(w.appr3);
        w.tokAdmin = s_fx->sessionFor(w.admin);
        w.tokMallory = s_fx->sessionFor(w.mallory);
        return w;
    }

    // A send task of one file to a local recipient (one level) or to a peer's user (two levels).
    static QString createTask(const World &w, bool crossNode, const QJsonArray &approvers)
    {
        QJsonObject body{{"subject", "报告"},
                         {"approverUsernames", approvers},
                         {"fileList", QJsonObject{{"fileCnt", 1},
                                                  {"totalSize", 10},
                                                  {"fileList", QJsonArray{QJsonObject{{"name", "a.txt"},
                                                                                      {"size", 10},
                                                                                      {"sha256", sha('a')}}}}}}};
        if (crossNode) {
            body.insert("recipients", QJsonArray{"xuser@" + w.peer});
            body.insert("recipientSnapshots",
                        QJsonArray{QJsonObject{{"username", "xuser"}, {"dstNode", w.peer}, {"displayText", "远端用户"},
                                               {"department", "远端部门"}, {"title", "远端职务"}}});
        } else {
            body.insert("recipients", QJsonArray{"bob"});
        }
        const Answer a = post(w.tokAlice, kCreate, body);
        EXPECT_EQ(a.status, 200) << a.text();
        return a.data().value("taskId").toString();
    }

    // Finalisation as the finalize worker leaves it: every file final with its server digest. The
    // worker's pending-send-approval step then submits the task; waits until it did.
    static QString finishFilesAndAwaitRequest(const QString &taskId)
    {
        s_fx->exec("UPDATE task_file SET status='F', sha256_server=? WHERE task_pk=(SELECT id FROM task WHERE task_id=?)",
                   {sha('b'), taskId});
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            const QString id = text("SELECT COALESCE(approval_request_id, '') FROM task WHERE task_id=?", {taskId});
            if (!id.isEmpty())
                return id;
            QThread::msleep(50);
        }
        ADD_FAILURE() << "no approval request for task " << taskId.toStdString();
        return QString();
    }

    static QString steps(const QString &requestId)
    {
        return text("SELECT group_concat(level || ':' || status, ',') FROM (SELECT level, status FROM approval_step "
                    "WHERE request_id=? ORDER BY level)",
                    {requestId});
    }
    static QString events(const QString &requestId)
    {
        return text("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM approval_event WHERE request_id=? "
                    "ORDER BY created_at, id)",
                    {requestId});
    }
    static QString taskState(const QString &taskId)
    {
        return text("SELECT COALESCE(approval_status, 'NULL') || '|' || stage || status || '|' || "
                    "(activated_at IS NOT NULL) FROM task WHERE task_id=?",
                    {taskId});
    }
    static QJsonObject decide(const QString &token, const QString &route, const QString &requestId, int expect,
                              const char *code = nullptr)
    {
        const Answer a = post(token, route, {{"requestId", requestId}, {"comment", "ok"}});
        EXPECT_EQ(a.status, expect) << route.toStdString() << " " << a.text();
        if (code) {
            EXPECT_EQ(a.code(), QLatin1String(code)) << a.text();
        }
        return a.data();
    }
    // A request submitted through the submission route; its id.
    static QString submit(const QString &token, const QJsonObject &body, int expect = 200, const char *code = nullptr)
    {
        const Answer a = post(token, kSubmit, body);
        EXPECT_EQ(a.status, expect) << a.text();
        if (code) {
            EXPECT_EQ(a.code(), QLatin1String(code)) << a.text();
        }
        return a.data().value("requestId").toString();
    }
};

TEST_F(ApprovalE2e, CrossNodeSendNeedsBothLevelsBeforeItIsReleased)
{
    const World w = makeWorld("cross");
    const QString taskId = createTask(w, true, {"appr1", "appr2"});
    ASSERT_FALSE(taskId.isEmpty());
    EXPECT_EQ(taskState(taskId), QStringLiteral("awaiting_files|UW|0"));
    const QString requestId = finishFilesAndAwaitRequest(taskId);
    ASSERT_FALSE(requestId.isEmpty());
    EXPECT_EQ(steps(requestId), QStringLiteral("1:pending,2:waiting"));
    EXPECT_EQ(events(requestId), QStringLiteral("submitted"));
    EXPECT_EQ(taskState(taskId), QStringLiteral("pending|UW|0"));
    EXPECT_EQ(count("SELECT approval_expires_at - approval_submitted_at FROM task WHERE task_id=?", {taskId}), 7 * 86400);

    // The view: steps by level with their people, the file with its digest, the recipient.
    const Answer view = post(w.tokAppr1, kDetail, {{"requestId", requestId}});
    ASSERT_EQ(view.status, 200) << view.text();
    const QJsonObject v = view.data();
    EXPECT_EQ(v.value("approvalType").toString(), QStringLiteral("task.send"));
    EXPECT_EQ(v.value("approvalScenario").toString(), QStringLiteral("send.cross_node"));
    EXPECT_EQ(v.value("requesterUsername").toString(), QStringLiteral("alice"));
    EXPECT_EQ(v.value("actions").toArray(), (QJsonArray{"approve", "reject"}));
    EXPECT_EQ(v.value("steps").toArray().at(1).toObject().value("actorUsername").toString(), QStringLiteral("appr2"));
    EXPECT_EQ(v.value("originalFiles").toArray().at(0).toObject().value("sha256").toString(), sha('b'));
    EXPECT_EQ(v.value("payload").toObject().value("recipients").toArray().at(0).toObject().value("dstNode").toString(),
              w.peer);
    // The second approver sees the request but may not act before level 1 is decided.
    EXPECT_EQ(post(w.tokAppr2, kDetail, {{"requestId", requestId}}).data().value("actions").toArray(), QJsonArray{});
    decide(w.tokAppr2, kApprove, requestId, 403, "permission_denied");

    const QJsonObject first = decide(w.tokAppr1, kApprove, requestId, 200);
    EXPECT_EQ(first.value("status").toString(), QStringLiteral("pending"));
    EXPECT_EQ(steps(requestId), QStringLiteral("1:approved,2:pending"));
    EXPECT_EQ(taskState(taskId), QStringLiteral("pending|UW|0")) << "nothing is released before the last level";
    EXPECT_EQ(text("SELECT decided_by_username_snapshot FROM approval_step WHERE request_id=? AND level=1", {requestId}),
              QStringLiteral("appr1"));

    const QJsonObject second = decide(w.tokAppr2, kApprove, requestId, 200);
    EXPECT_EQ(second.value("status").toString(), QStringLiteral("approved"));
    EXPECT_EQ(second.value("actions").toArray(), QJsonArray{});
    EXPECT_EQ(steps(requestId), QStringLiteral("1:approved,2:approved"));
    EXPECT_EQ(events(requestId), QStringLiteral("submitted,approved,approved"));
    EXPECT_EQ(taskState(taskId), QStringLiteral("approved|XW|1")) << "a cross-node task waits for its transfer";
}

TEST_F(ApprovalE2e, LocalSendIsReleasedOnApprovalOrAtOnceWithoutLevels)
{
    const World w = makeWorld("local");
    const QString taskId = createTask(w, false, {"appr1"});
    const QString requestId = finishFilesAndAwaitRequest(taskId);
    ASSERT_FALSE(requestId.isEmpty());
    EXPECT_EQ(steps(requestId), QStringLiteral("1:pending"));
    decide(w.tokAppr1, kApprove, requestId, 200);
    EXPECT_EQ(taskState(taskId), QStringLiteral("approved|UF|1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_file WHERE task_pk=(SELECT id FROM task WHERE task_id=?) AND "
                    "first_downloadable_at IS NOT NULL AND expires_at IS NOT NULL",
                    {taskId}),
              1)
        << "the file's download window starts on release";

    // A policy whose only level is a title nobody above alice holds, while alice leads her own
    // department, leaves no level: the request is approved at once and the task released.
    insert("org_department", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"department_id", "D1"}, {"dept_code", "D1"},
                              {"name", "研发部"}, {"status", 0}, {"leader_user_id", w.alice}, {"created_at", 1},
                              {"updated_at", 1}});
    insert("user_org_profile", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"user_id", w.alice},
                                {"department_id", "D1"}, {"title_name", "经理"}, {"status", 0}, {"created_at", 1},
                                {"updated_at", 1}});
    insert("approval_workflow_policy",
           {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"policy_id", "P-title"}, {"scope_type", "enterprise"},
            {"scenario_key", "send.local_directory"}, {"enabled", 1},
            {"levels_json", R"([{"actorType":"approval_level_title","actorRef":"董事长"}])"}, {"options_json", "{}"},
            {"mandatory", 0}, {"updated_at", 1}});
    const QString exempt = createTask(w, false, {"appr1"});
    const QString exemptRequest = finishFilesAndAwaitRequest(exempt);
    ASSERT_FALSE(exemptRequest.isEmpty());
    EXPECT_EQ(text("SELECT status FROM approval_request WHERE request_id=?", {exemptRequest}), QStringLiteral("approved"));
    EXPECT_EQ(steps(exemptRequest), QString());
    EXPECT_EQ(events(exemptRequest), QStringLiteral("submitted,approved"));
    EXPECT_EQ(text("SELECT comment FROM approval_event WHERE request_id=? AND event_type='approved'", {exemptRequest}),
              QStringLiteral("approval_auto_exempted"));
    EXPECT_EQ(taskState(exempt), QStringLiteral("approved|UF|1"));
    EXPECT_EQ(count("SELECT approval_expires_at IS NULL FROM task WHERE task_id=?", {exempt}), 1);
}

TEST_F(ApprovalE2e, RejectionAndWithdrawalCloseTheTask)
{
    const World w = makeWorld("close");
    struct Case {
        const char *name;
        bool requesterWithdraws;
        QString expectRequest;
        QString expectSteps;
        QString expectEvents;
        QString expectTask;
    };
    const Case cases[] = {
        {"rejected by the approver", false, "rejected", "1:rejected", "submitted,rejected", "rejected|UC|0"},
        {"withdrawn by the requester", true, "canceled", "1:skipped", "submitted,canceled", "canceled|UC|0"},
    };
    for (const Case &c : cases) {
        const QString taskId = createTask(w, false, {"appr1"});
        const QString requestId = finishFilesAndAwaitRequest(taskId);
        ASSERT_FALSE(requestId.isEmpty()) << c.name;
        const QJsonObject after = c.requesterWithdraws ? decide(w.tokAlice, kCancel, requestId, 200)
                                                       : decide(w.tokAppr1, kReject, requestId, 200);
        EXPECT_EQ(after.value("status").toString(), c.expectRequest) << c.name;
        EXPECT_EQ(steps(requestId), c.expectSteps) << c.name;
        EXPECT_EQ(events(requestId), c.expectEvents) << c.name;
        EXPECT_EQ(taskState(taskId), c.expectTask) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM audit_event WHERE event_type='approval.cancel' AND task_id=?", {taskId}),
                  c.requesterWithdraws ? 1 : 0)
            << c.name;
    }
}

TEST_F(ApprovalE2e, DecisionRefusals)
{
    const World w = makeWorld("refuse");
    const QString twoLevel = finishFilesAndAwaitRequest(createTask(w, true, {"appr1", "appr2"}));
    const QString decided = finishFilesAndAwaitRequest(createTask(w, false, {"appr1"}));
    // A request of a type nothing acts on, whose steps are then lost (a send request would be
    // repaired by the finalize worker).
    const QString stepless = submit(w.tokAlice, {{"approvalType", "doc.review"}, {"targetType", "doc"},
                                                 {"targetId", "D-1"},
                                                 {"payload", QJsonObject{{"approverUsernames", QJsonArray{"appr1"}}}}});
    ASSERT_FALSE(twoLevel.isEmpty() || decided.isEmpty() || stepless.isEmpty());
    decide(w.tokAppr1, kApprove, decided, 200);
    decide(w.tokAppr1, kApprove, twoLevel, 200); // level 1 decided; level 2 names appr2
    s_fx->exec("DELETE FROM approval_step WHERE request_id=?", {stepless});

    struct Case {
        const char *name;
        QString token;
        QString route;
        QJsonObject body;
        int status;
        const char *code;
    };
    const Case cases[] = {
        {"not an approver", w.tokMallory, kApprove, {{"requestId", twoLevel}}, 403, "permission_denied"},
        {"the requester approves", w.tokAlice, kApprove, {{"requestId", twoLevel}}, 403, "permission_denied"},
        {"an earlier level's approver again", w.tokAppr1, kApprove, {{"requestId", twoLevel}}, 403, "permission_denied"},
        {"an approver withdraws", w.tokAppr2, kCancel, {{"requestId", twoLevel}}, 403, "forbidden"},
        {"approve an approved request", w.tokAppr1, kApprove, {{"requestId", decided}}, 409, "approval_not_pending"},
        {"reject an approved request", w.tokAppr1, kReject, {{"requestId", decided}}, 409, "approval_not_pending"},
        {"withdraw an approved request", w.tokAlice, kCancel, {{"requestId", decided}}, 409, "approval_not_pending"},
        {"no pending step", w.tokAdmin, kApprove, {{"requestId", stepless}}, 409, "approval_not_pending"},
        {"no pending step, reject", w.tokAdmin, kReject, {{"requestId", stepless}}, 409, "approval_not_pending"},
        {"unknown request", w.tokAppr1, kApprove, {{"requestId", "NOPE"}}, 404, "not_found"},
        {"no request id", w.tokAppr1, kApprove, QJsonObject{{"comment", "x"}}, 400, "missing_request_id"},
        {"unknown route action", w.tokAppr2, kAction, {{"requestId", twoLevel}, {"action", "escalate"}}, 400,
         "bad_approval_action"},
    };
    for (const Case &c : cases) {
        const Answer a = post(c.token, c.route, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name << " " << a.text();
    }
    EXPECT_EQ(steps(twoLevel), QStringLiteral("1:approved,2:pending")) << "no refusal changed anything";
    EXPECT_EQ(events(twoLevel), QStringLiteral("submitted,approved"));
    // The route action reaches the decision.
    const Answer viaAction = post(w.tokAppr2, kAction, {{"requestId", twoLevel}, {"action", " APPROVE "}});
    EXPECT_EQ(viaAction.status, 200) << viaAction.text();
    EXPECT_EQ(viaAction.data().value("status").toString(), QStringLiteral("approved"));
}

TEST_F(ApprovalE2e, RequestWhoseTaskIsGoneIsClosed)
{
    const World w = makeWorld("orphan");
    const QString taskId = createTask(w, false, {"appr1"});
    const QString requestId = finishFilesAndAwaitRequest(taskId);
    ASSERT_FALSE(requestId.isEmpty());
    s_fx->exec("DELETE FROM task WHERE task_id=?", {taskId});
    decide(w.tokAppr1, kApprove, requestId, 404, "send_task_not_found");
    EXPECT_EQ(text("SELECT status FROM approval_request WHERE request_id=?", {requestId}), QStringLiteral("canceled"));
    EXPECT_EQ(steps(requestId), QStringLiteral("1:skipped"));
    EXPECT_EQ(events(requestId), QStringLiteral("submitted,canceled"));
    EXPECT_EQ(post(w.tokAppr1, kDetail, {{"requestId", requestId}}).data().value("actions").toArray(), QJsonArray{});
}

TEST_F(ApprovalE2e, GroupMembershipAndExtractOutcomes)
{
    const World w = makeWorld("targets");
    insert("project_workspace", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", "W-new"},
                                 {"name", "新组"}, {"owner_user_id", w.alice}, {"status", "pendingApproval"},
                                 {"created_at", 1}, {"updated_at", 1}});
    insert("project_workspace_member", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", "W-new"},
                                        {"user_id", w.alice}, {"member_role", "leader"}, {"status", "pending"},
                                        {"created_at", 1}, {"updated_at", 1}});
    insert("project_workspace", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", "W-live"},
                                 {"name", "老组"}, {"owner_user_id", w.alice}, {"status", "active"}, {"created_at", 1},
                                 {"updated_at", 1}});
    insert("file_outbound_policy", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"policy_id", "EP-1"},
                                    {"task_id", "__library__"}, {"file_id", "L1"}, {"approval_status", "pending"},
                                    {"created_at", 1}, {"updated_at", 1}});

    const QString group = submit(w.tokAlice, {{"approvalType", "group.create"}, {"targetType", "group"},
                                              {"targetId", "W-new"}, {"payload", QJsonObject{{"approverUsernames", QJsonArray{"appr1"}}}}});
    const QString member = submit(w.tokAlice, {{"approvalType", "group.member.add"}, {"targetType", "group"},
                                               {"payload", QJsonObject{{"groupId", "W-live"}, {"memberUsername", "bob"},
                                                                       {"approverUsernames", QJsonArray{"appr1"}}}}});
    const QString extract = submit(w.tokAlice, {{"approvalType", "file.extract"}, {"targetType", "file_extract"},
                                                {"targetId", "EP-1"},
                                                {"payload", QJsonObject{{"fileIds", QJsonArray{"L1"}},
                                                                        {"approverUsernames", QJsonArray{"appr1", "appr2", "appr3"}}}}});
    ASSERT_FALSE(group.isEmpty() || member.isEmpty() || extract.isEmpty());
    // The group's people are frozen into the payload at submission.
    const QJsonObject groupView = post(w.tokAppr1, kDetail, {{"requestId", group}}).data();
    EXPECT_EQ(groupView.value("payload").toObject().value("ownerUsername").toString(), QStringLiteral("alice"));
    EXPECT_EQ(groupView.value("payload").toObject().value("members").toArray().size(), 1);
    EXPECT_EQ(text("SELECT target_id FROM approval_request WHERE request_id=?", {member}), QStringLiteral("W-live"));
    // Only the owner or leader of a group asks for a new member.
    submit(w.tokMallory, {{"approvalType", "group.member.add"}, {"targetType", "group"},
                          {"payload", QJsonObject{{"groupId", "W-live"}, {"memberUsername", "bob"}}}},
           403, "permission_denied");

    decide(w.tokAppr1, kApprove, group, 200);
    EXPECT_EQ(text("SELECT status FROM project_workspace WHERE workspace_id='W-new'"), QStringLiteral("active"));
    EXPECT_EQ(text("SELECT status FROM project_workspace_member WHERE workspace_id='W-new'"), QStringLiteral("active"));
    decide(w.tokAppr1, kApprove, member, 200);
    EXPECT_EQ(text("SELECT member_role || '/' || status FROM project_workspace_member WHERE workspace_id='W-live' AND "
                   "user_id=?",
                   {w.bob}),
              QStringLiteral("member/active"));
    for (const QString &token : {w.tokAppr1, w.tokAppr2})
        decide(token, kApprove, extract, 200);
    EXPECT_EQ(text("SELECT approval_status FROM file_outbound_policy WHERE policy_id='EP-1'"), QStringLiteral("pending"));
    decide(w.tokAppr3, kApprove, extract, 200);
    EXPECT_EQ(text("SELECT approval_status FROM file_outbound_policy WHERE policy_id='EP-1'"), QStringLiteral("approved"));
}

// Every value of every row of every table, as text.
static QString databaseText(QSqlDatabase db)
{
    QStringList tables;
    {
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table'"));
        while (q.next())
            tables << q.value(0).toString();
    }
    QString all;
    for (const QString &table : std::as_const(tables)) {
        QSqlQuery q(db);
        q.exec(QStringLiteral("SELECT * FROM \"%1\"").arg(table));
        while (q.next())
            for (int i = 0; i < q.record().count(); ++i)
                all += q.value(i).toString() + QLatin1Char('\n');
    }
    return all;
}

TEST_F(ApprovalE2e, AccountRequestsKeepNoPasswordAndRespectTheRoleScope)
{
    const World w = makeWorld("account");
    const QString password = QStringLiteral("Sturdy-Horse-42");
    const auto body = [&](const QString &username, const QString &role, const QString &pw) {
        return QJsonObject{{"approvalType", "account.user"},
                           {"targetType", "user"},
                           {"targetId", username},
                           {"payload", QJsonObject{{"username", username},
                                                   {"passwd", pw},
                                                   {"confirmPassword", pw},
                                                   {"role", role},
                                                   {"approverUsernames", QJsonArray{"appr1"}}}}};
    };
    // A plain user may not ask for an administrator; a weak password is refused at submission.
    submit(w.tokMallory, body("boss", "admin", password), 403, "role_scope_forbidden");
    submit(w.tokMallory, body("weak", "user", "1"), 400);
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_request WHERE tenant_id=?", {w.tenant}), 0);

    const QString plain = submit(w.tokMallory, body("newbie", "user", password));
    const QString boss = submit(w.tokAdmin, body("boss", "admin", password));
    const QString lost = submit(w.tokAdmin, body("boss2", "admin", password));
    ASSERT_FALSE(plain.isEmpty() || boss.isEmpty() || lost.isEmpty());
    const QJsonObject payload = post(w.tokAppr1, kDetail, {{"requestId", boss}}).data().value("payload").toObject();
    EXPECT_FALSE(payload.contains("passwd"));
    EXPECT_EQ(payload.value("passwordRecord").toString(), QStringLiteral("***"));
    EXPECT_FALSE(databaseText(s_fx->db()).contains(password)) << "no clear password anywhere";

    decide(w.tokAppr1, kApprove, plain, 200);
    decide(w.tokAppr1, kApprove, boss, 200);
    EXPECT_EQ(text("SELECT role FROM app_user WHERE tenant_id=? AND username='newbie'", {w.tenant}), QStringLiteral("user"));
    EXPECT_EQ(text("SELECT role FROM app_user WHERE tenant_id=? AND username='boss'", {w.tenant}), QStringLiteral("admin"));
    // The new account signs in with the password given at submission.
    const Answer in = post(QString(), kLogin, {{"corpId", w.corp}, {"username", "boss"}, {"passwd", password}});
    EXPECT_EQ(in.status, 200) << in.text();

    // A requester who is no longer an administrator when the request is approved creates none.
    s_fx->exec("UPDATE app_user SET role='user' WHERE id=?", {w.admin});
    decide(w.tokAppr1, kApprove, lost, 403, "role_scope_forbidden");
    EXPECT_EQ(text("SELECT status FROM approval_request WHERE request_id=?", {lost}), QStringLiteral("pending"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_user WHERE tenant_id=? AND username='boss2'", {w.tenant}), 0);
    EXPECT_FALSE(databaseText(s_fx->db()).contains(password));
}

TEST_F(ApprovalE2e, AttachmentPreflightReservesRoomOnce)
{
    const World w = makeWorld("preflight");
    const auto att = [](const QString &name, const QJsonValue &size) {
        return QJsonObject{{"name", name}, {"mimeType", "application/pdf"}, {"size", size}};
    };
    const QJsonObject ok{{"idempotencyKey", "k1"}, {"approvalAttachments", QJsonArray{att("a/b\\c.pdf", 3)}}};
    const Answer first = post(w.tokAlice, kPreflight, ok);
    ASSERT_EQ(first.status, 200) << first.text();
    const QString reservation = first.data().value("storageReservationId").toString();
    EXPECT_FALSE(reservation.isEmpty());
    EXPECT_EQ(first.data().value("requiredBytes").toInteger(), 4104);
    EXPECT_EQ(post(w.tokAlice, kPreflight, ok).data().value("storageReservationId").toString(), reservation)
        << "the same key and metadata give the same reservation";
    QJsonObject bigger = ok;
    bigger.insert("approvalAttachments", QJsonArray{att("a/b\\c.pdf", 4)});
    EXPECT_NE(post(w.tokAlice, kPreflight, bigger).data().value("storageReservationId").toString(), reservation);
    EXPECT_EQ(text("SELECT owner_type FROM storage_reservation WHERE reservation_id=? LIMIT 1", {reservation}),
              QStringLiteral("approval_attachment_batch"));

    QJsonArray six, threeFull, overTotal;
    for (int i = 0; i < 6; ++i)
        six.append(att(QStringLiteral("f%1.pdf").arg(i), 1));
    for (int i = 0; i < 3; ++i)
        threeFull.append(att(QStringLiteral("f%1.pdf").arg(i), 2097152));
    overTotal = threeFull;
    overTotal.append(att("x.pdf", 1));
    struct Case {
        const char *name;
        QJsonObject body;
        int status;
        const char *code;
    };
    const Case cases[] = {
        {"three attachments of 2 MiB", {{"idempotencyKey", "k2"}, {"approvalAttachments", threeFull}}, 200, ""},
        {"one byte more in all", {{"idempotencyKey", "k3"}, {"approvalAttachments", overTotal}}, 413,
         "approval_attachment_payload_too_large"},
        {"one attachment too large", {{"idempotencyKey", "k4"}, {"attachments", QJsonArray{att("x.pdf", 2097153)}}}, 413,
         "approval_attachment_too_large"},
        {"six attachments", {{"idempotencyKey", "k5"}, {"approvalAttachments", six}}, 400,
         "approval_attachment_count_exceeded"},
        {"none", {{"idempotencyKey", "k6"}, {"approvalAttachments", QJsonArray{}}}, 400, "missing_approval_attachments"},
        {"size 0 and no content", {{"idempotencyKey", "k7"}, {"approvalAttachments", QJsonArray{att("x.pdf", 0)}}}, 400,
         "bad_approval_attachment"},
        {"not previewable",
         {{"idempotencyKey", "k8"},
          {"approvalAttachments", QJsonArray{QJsonObject{{"name", "x.exe"}, {"size", 1}}}}},
         400, "approval_attachment_not_previewable"},
        {"key too long", {{"idempotencyKey", QString(161, 'k')}, {"approvalAttachments", QJsonArray{att("x.pdf", 1)}}},
         400, "bad_storage_preflight_idempotency_key"},
        {"another corp", {{"corpId", "corp-other"}, {"idempotencyKey", "k9"}, {"approvalAttachments", QJsonArray{att("x.pdf", 1)}}},
         403, "tenant_mismatch"},
    };
    for (const Case &c : cases) {
        const Answer a = post(w.tokAlice, kPreflight, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name << " " << a.text();
    }

    // A send whose attachments differ from the preflight's metadata is refused with a storage error.
    QJsonObject send{{"recipients", QJsonArray{"bob"}},
                     {"approverUsernames", QJsonArray{"appr1"}},
                     {"approvalStorageReservationId", reservation},
                     {"approvalAttachments",
                      QJsonArray{QJsonObject{{"name", "other.pdf"}, {"mimeType", "application/pdf"}, {"contentBase64", "aGk="}}}},
                     {"fileList", QJsonObject{{"fileCnt", 1},
                                              {"totalSize", 1},
                                              {"fileList", QJsonArray{QJsonObject{{"name", "a"}, {"size", 1}, {"sha256", sha('a')}}}}}}};
    const Answer refused = post(w.tokAlice, kCreate, send);
    EXPECT_EQ(refused.status, 507) << refused.text();
    EXPECT_EQ(count("SELECT COUNT(*) FROM task WHERE tenant_id=?", {w.tenant}), 0);
}

} // namespace
