// Approval requests over real HTTP against the started server: send tasks whose files are all
// final get their request from the finalize worker and are released only after their approvers
// approve (local and cross-node, two levels), or at once when no level applies; rejection and
// withdrawal close the task; the refusals of a decision as a table; group, membership, extract and
// account outcomes; account requests keep no clear password and an administrator account needs an
// administrator's request; the attachment storage preflight.
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>
#include <QSqlRecord>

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

// Repeats one character to 64 places, the length of a SHA-256 digest in hex. Two letters keep two
// digests apart: createTask() declares sha('a') for the file, finishFilesAndAwaitRequest() stores
// sha('b') as the server's digest, so a test can tell which one it got back.
QString sha(char c) { return QString(64, QLatin1Char(c)); }

// One tenant with its users and their session tokens. Tests share the server and the database
// through the fixture's static members, so each test builds its own World and limits its counts to
// that tenant, corp or object.
struct World {
    QString corp, peer;
    qint64 tenant = 0;
    // User ids. bob has no token below because he acts in no test: he is a recipient, a new group
    // member, or a user refused as approver.
    qint64 alice = 0, bob = 0, appr1 = 0, appr2 = 0, appr3 = 0, admin = 0, mallory = 0;
    QString tokAlice, tokAppr1, tokAppr2, tokAppr3, tokAdmin, tokMallory;
};

// The helpers work on two sides: post(), decide() and submit() go through HTTP as a caller would,
// while count(), text() and insert() read and write the server's database directly. Tests use the
// second way to set up states and to check what a call stored, beyond what its answer says.
class ApprovalE2e : public kivstest::StartedServerTest<ApprovalE2e> {
public:
    // Settings for the started server. Multi-tenant mode is needed because makeWorld() adds a
    // tenant per test, with corp ids such as corp-cross beside the configured corp-root.
    static void configure(QJsonObject &c)
    {
        c.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        c.insert("storage", QJsonObject{{"admissionEnabled", true}});
        c.insert("transfer", QJsonObject{{"chunkSize", 1024}, {"maxChunkCount", 100}});
        c.insert("xfer", QJsonObject{{"pollIntervalMs", 100}});
    }

protected:
    // Sends the body and returns the answer unchecked, so the status and code are left to the
    // caller. The account test passes an empty token to sign in without a session.
    static Answer post(const QString &token, const QString &path, const QJsonObject &body)
    {
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body));
    }
    // Reads one number. The SQL may be an expression as well as a COUNT: tests use it for the
    // difference of two times, for an IS NULL test that gives 1 or 0, and for a row id.
    static qint64 count(const QString &sql, const QVariantList &binds = {})
    {
        return kivstest::scalar(s_fx->db(), sql, binds);
    }
    // Reads one value as text. A SQL NULL comes out as an empty string, which is how steps() shows
    // a request that has no step rows.
    static QString text(const QString &sql, const QVariantList &binds = {})
    {
        return kivstest::queryValue(s_fx->db(), sql, binds).toString();
    }
    // Returns the id of the new row; tests use it as a foreign key, for instance as role_id of
    // user_role and content_object_id of approval_material.
    static qint64 insert(const QString &table, const QVariantMap &values)
    {
        return kivstest::insertRow(s_fx->db(), table, values);
    }

    // The suffix must differ from test to test, because the corp id, the peer's node id and the
    // administrator's name are built from it: "cross" gives corp-cross, peer-cross and
    // admin-cross. The order matters too: users need the tenant's id, and sessions need the users'
    // ids.
    static World makeWorld(const QString &s)
    {
        World w;
        w.corp = "corp-" + s;
        w.peer = "peer-" + s;
        w.tenant = s_fx->addTenant(w.corp);
        w.alice = s_fx->addUser(w.tenant, w.corp, "alice");
        w.bob = s_fx->addUser(w.tenant, w.corp, "bob");
        w.mallory = s_fx->addUser(w.tenant, w.corp, "mallory");
        // Approvers are made by a helper of their own because an ordinary user cannot decide. The
        // policy test relies on this when it names bob in a level and expects
        // approval_invalid_approver, and the search test when alice is refused but appr1 is not.
        w.appr1 = s_fx->addApprover(w.tenant, w.corp, "appr1");
        w.appr2 = s_fx->addApprover(w.tenant, w.corp, "appr2");
        w.appr3 = s_fx->addApprover(w.tenant, w.corp, "appr3");
        w.admin = s_fx->addUser(w.tenant, w.corp, "admin-" + s, "admin");
        // The peer that cross-node sends address as xuser@ plus its node id. It is enabled here
        // and made visible to this tenant by the next insert.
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
        // The count and the total agree with the list: one file of 10 bytes, so fileCnt is 1 and
        // totalSize 10. The preview test later writes exactly ten bytes as this file's content.
        QJsonObject body{{"subject", "报告"},
                         {"approverUsernames", approvers},
                         {"fileList", QJsonObject{{"fileCnt", 1},
                                                  {"totalSize", 10},
                                                  {"fileList", QJsonArray{QJsonObject{{"name", "a.txt"},
                                                                                      {"size", 10},
                                                                                      {"sha256", sha('a')}}}}}}};
        // The remote user has no row in this database, so the request brings a snapshot of the
        // user's name, node and department along. The cross-node test reads dstNode back from the
        // approval's payload.
        if (crossNode) {
            body.insert("recipients", QJsonArray{"xuser@" + w.peer});
            body.insert("recipientSnapshots",
                        QJsonArray{QJsonObject{{"username", "xuser"}, {"dstNode", w.peer}, {"displayText", "远端用户"},
                                               {"department", "远端部门"}, {"title", "远端职务"}}});
        } else {
            body.insert("recipients", QJsonArray{"bob"});
        }
        const Answer a = post(w.tokAlice, kCreate, body);
        // A plain expectation, because the fatal ASSERT macros need a function that returns void.
        // When the creation fails, the returned id is empty and the caller has to stop on it.
        EXPECT_EQ(a.status, 200) << a.text();
        return a.data().value("taskId").toString();
    }

    // Finalisation as the finalize worker leaves it: every file final with its server digest. The
    // worker's pending-send-approval step then submits the task; waits until it did.
    static QString finishFilesAndAwaitRequest(const QString &taskId)
    {
        // Marks all files of the task at once. The digest stored here differs from the one
        // declared at creation, so the approver's view can be shown to carry the server's value.
        s_fx->exec("UPDATE task_file SET status='F', sha256_server=? WHERE task_pk=(SELECT id FROM task WHERE task_id=?)",
                   {sha('b'), taskId});
        QString id;
        // Looks every 50 ms for up to 20 seconds, since the worker runs in the server at its own
        // pace. COALESCE makes a NULL request id look like an empty one, so both mean "not yet".
        // On a timeout the failure is recorded and an empty id returned, which the callers'
        // ASSERT_FALSE turns into the end of the test.
        if (!kivstest::waitUntil(
                [&] {
                    id = text("SELECT COALESCE(approval_request_id, '') FROM task WHERE task_id=?", {taskId});
                    return !id.isEmpty();
                },
                20000, 50))
            ADD_FAILURE() << "no approval request for task " << taskId.toStdString();
        return id;
    }

    // Gives the steps as one string, such as "1:approved,2:pending". The inner query sorts by
    // level because group_concat has no order of its own here; without it the comparison could
    // depend on how the rows were stored.
    static QString steps(const QString &requestId)
    {
        return text("SELECT group_concat(level || ':' || status, ',') FROM (SELECT level, status FROM approval_step "
                    "WHERE request_id=? ORDER BY level)",
                    {requestId});
    }
    // Gives the event types in the order they were written, such as "submitted,approved". The id
    // decides between events with the same time, which is common when a test runs through several
    // of them at once.
    static QString events(const QString &requestId)
    {
        return text("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM approval_event WHERE request_id=? "
                    "ORDER BY created_at, id)",
                    {requestId});
    }
    // Packs three facts into one string: the approval status, the stage and status columns run
    // together, and 1 or 0 for whether activated_at is set. "pending|UW|0" is a task awaiting its
    // approval, not released. COALESCE is needed because joining a NULL with || would make the
    // whole string NULL.
    static QString taskState(const QString &taskId)
    {
        return text("SELECT COALESCE(approval_status, 'NULL') || '|' || stage || status || '|' || "
                    "(activated_at IS NOT NULL) FROM task WHERE task_id=?",
                    {taskId});
    }
    // Sends one decision and checks its status, and its error code when one is given. It returns
    // the data of the answer, so a test can read the request's new status and the actions left to
    // this caller.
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
        // Refusals go through here as well: the test passes the expected status and code, and the
        // returned id is then empty, which the refusal tables check.
        const Answer a = post(token, kSubmit, body);
        EXPECT_EQ(a.status, expect) << a.text();
        if (code) {
            EXPECT_EQ(a.code(), QLatin1String(code)) << a.text();
        }
        return a.data().value("requestId").toString();
    }
};

// Walks one request through both levels and compares steps, events and task after each decision,
// so a release that comes too early or a level skipped shows at the step where it happens.
TEST_F(ApprovalE2e, CrossNodeSendNeedsBothLevelsBeforeItIsReleased)
{
    const World w = makeWorld("cross");
    const QString taskId = createTask(w, true, {"appr1", "appr2"});
    ASSERT_FALSE(taskId.isEmpty());
    // Before its files are final the task has no request; awaiting_files is a status of its own,
    // distinct from pending.
    EXPECT_EQ(taskState(taskId), QStringLiteral("awaiting_files|UW|0"));
    const QString requestId = finishFilesAndAwaitRequest(taskId);
    ASSERT_FALSE(requestId.isEmpty());
    // Just the first level is open at the start. The second is "waiting", a state apart from
    // "pending", and opens when level 1 is approved.
    EXPECT_EQ(steps(requestId), QStringLiteral("1:pending,2:waiting"));
    EXPECT_EQ(events(requestId), QStringLiteral("submitted"));
    EXPECT_EQ(taskState(taskId), QStringLiteral("pending|UW|0"));
    // Seven days in seconds, 604800, counted from the submission and not from the creation of the
    // task.
    EXPECT_EQ(count("SELECT approval_expires_at - approval_submitted_at FROM task WHERE task_id=?", {taskId}), 7 * 86400);

    // The view: steps by level with their people, the file with its digest, the recipient.
    const Answer view = post(w.tokAppr1, kDetail, {{"requestId", requestId}});
    ASSERT_EQ(view.status, 200) << view.text();
    const QJsonObject v = view.data();
    EXPECT_EQ(v.value("approvalType").toString(), QStringLiteral("task.send"));
    EXPECT_EQ(v.value("approvalScenario").toString(), QStringLiteral("send.cross_node"));
    EXPECT_EQ(v.value("requesterUsername").toString(), QStringLiteral("alice"));
    // The actions depend on who asks: appr1 may decide now and gets both, while appr2 gets an
    // empty list for the same request further down.
    EXPECT_EQ(v.value("actions").toArray(), (QJsonArray{"approve", "reject"}));
    // Index 1 is level 2, because the steps come sorted by level.
    EXPECT_EQ(v.value("steps").toArray().at(1).toObject().value("actorUsername").toString(), QStringLiteral("appr2"));
    // The view must show the digest the server stored, the b's, and not the a's the sender
    // declared.
    EXPECT_EQ(v.value("originalFiles").toArray().at(0).toObject().value("sha256").toString(), sha('b'));
    EXPECT_EQ(v.value("payload").toObject().value("recipients").toArray().at(0).toObject().value("dstNode").toString(),
              w.peer);
    // The second approver sees the request but may not act before level 1 is decided.
    EXPECT_EQ(post(w.tokAppr2, kDetail, {{"requestId", requestId}}).data().value("actions").toArray(), QJsonArray{});
    // The refusal is 403 and not 409: the request is pending and can be decided, but not by this
    // user at this level.
    decide(w.tokAppr2, kApprove, requestId, 403, "permission_denied");

    // Approving a level that is not the last leaves the request pending and moves the work on:
    // step 1 becomes approved and step 2 goes from waiting to pending.
    const QJsonObject first = decide(w.tokAppr1, kApprove, requestId, 200);
    EXPECT_EQ(first.value("status").toString(), QStringLiteral("pending"));
    EXPECT_EQ(steps(requestId), QStringLiteral("1:approved,2:pending"));
    EXPECT_EQ(taskState(taskId), QStringLiteral("pending|UW|0")) << "nothing is released before the last level";
    // The approver's name is copied into the step when it is decided, besides the user named for
    // it.
    EXPECT_EQ(text("SELECT decided_by_username_snapshot FROM approval_step WHERE request_id=? AND level=1", {requestId}),
              QStringLiteral("appr1"));

    // The last level's approval finishes the request and releases the task in the same call; the
    // checks below read the result without waiting for a worker.
    const QJsonObject second = decide(w.tokAppr2, kApprove, requestId, 200);
    EXPECT_EQ(second.value("status").toString(), QStringLiteral("approved"));
    EXPECT_EQ(second.value("actions").toArray(), QJsonArray{});
    EXPECT_EQ(steps(requestId), QStringLiteral("1:approved,2:approved"));
    // One "approved" event per decided level. The end of the request adds no further event, so two
    // levels give two.
    EXPECT_EQ(events(requestId), QStringLiteral("submitted,approved,approved"));
    EXPECT_EQ(taskState(taskId), QStringLiteral("approved|XW|1")) << "a cross-node task waits for its transfer";
}

// Covers the two ways a local send is released: by its single approver, and without any person
// when the policy leaves no level. Both must end in the same task state, approved|UF|1.
TEST_F(ApprovalE2e, LocalSendIsReleasedOnApprovalOrAtOnceWithoutLevels)
{
    const World w = makeWorld("local");
    const QString taskId = createTask(w, false, {"appr1"});
    const QString requestId = finishFilesAndAwaitRequest(taskId);
    ASSERT_FALSE(requestId.isEmpty());
    // A local send has one level where the cross-node send has two.
    EXPECT_EQ(steps(requestId), QStringLiteral("1:pending"));
    decide(w.tokAppr1, kApprove, requestId, 200);
    // UF and not the XW of a cross-node send: a local task has no transfer to wait for and is
    // ready as soon as it is approved.
    EXPECT_EQ(taskState(taskId), QStringLiteral("approved|UF|1"));
    // The server says so once, naming the request and its task.
    const QStringList approvedLines =
        s_server->output().split('\n').filter(QStringLiteral("approval request approved request=%1 ").arg(requestId));
    // The text searched for ends with a space after the id, so a longer id that begins the same
    // way would not match. Exactly one line also means the approval is not logged twice.
    ASSERT_EQ(approvedLines.size(), 1) << s_server->output().toStdString();
    EXPECT_TRUE(approvedLines.first().contains(QStringLiteral("target=%1").arg(taskId))) << approvedLines.first().toStdString();
    // Both columns must be set on the task's one file: first_downloadable_at begins the window and
    // expires_at ends it.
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
    // Puts alice into department D1, which she leads, with a title that differs from the one the
    // policy asks for. Nobody in this tenant has that title, so the level finds no one.
    insert("user_org_profile", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"user_id", w.alice},
                                {"department_id", "D1"}, {"title_name", "经理"}, {"status", 0}, {"created_at", 1},
                                {"updated_at", 1}});
    // Once this row exists, it decides the levels for local sends of the tenant. The next task
    // still names appr1, yet ends without steps, so the stored policy outranks the requester's
    // choice. It has to be inserted after the first half, which relies on appr1's level.
    insert("approval_workflow_policy",
           {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"policy_id", "P-title"}, {"scope_type", "enterprise"},
            {"scenario_key", "send.local_directory"}, {"enabled", 1},
            {"levels_json", R"([{"actorType":"approval_level_title","actorRef":"董事长"}])"}, {"options_json", "{}"},
            {"mandatory", 0}, {"updated_at", 1}});
    const QString exempt = createTask(w, false, {"appr1"});
    const QString exemptRequest = finishFilesAndAwaitRequest(exempt);
    ASSERT_FALSE(exemptRequest.isEmpty());
    EXPECT_EQ(text("SELECT status FROM approval_request WHERE request_id=?", {exemptRequest}), QStringLiteral("approved"));
    // Empty because there are no step rows at all, rather than steps marked as skipped.
    EXPECT_EQ(steps(exemptRequest), QString());
    // An approved event is written even though nobody decided, and its comment,
    // approval_auto_exempted, tells it apart from a person's approval.
    EXPECT_EQ(events(exemptRequest), QStringLiteral("submitted,approved"));
    EXPECT_EQ(text("SELECT comment FROM approval_event WHERE request_id=? AND event_type='approved'", {exemptRequest}),
              QStringLiteral("approval_auto_exempted"));
    EXPECT_EQ(taskState(exempt), QStringLiteral("approved|UF|1"));
    // The query returns 1 when the column is NULL: a request approved at once has no time limit,
    // unlike the pending one with its seven days.
    EXPECT_EQ(count("SELECT approval_expires_at IS NULL FROM task WHERE task_id=?", {exempt}), 1);
}

// Runs the same send twice and ends it once by each side. Both close the task in the same stage,
// UC, and not released; what differs is who acts, the names of the states, and the audit record.
TEST_F(ApprovalE2e, RejectionAndWithdrawalCloseTheTask)
{
    const World w = makeWorld("close");
    struct Case {
        const char *name;
        // Chooses who ends the request: true lets alice cancel her own, false lets appr1 reject
        // it.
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
        // A fresh task per case, since a closed one cannot be used again.
        const QString taskId = createTask(w, false, {"appr1"});
        const QString requestId = finishFilesAndAwaitRequest(taskId);
        ASSERT_FALSE(requestId.isEmpty()) << c.name;
        const QJsonObject after = c.requesterWithdraws ? decide(w.tokAlice, kCancel, requestId, 200)
                                                       : decide(w.tokAppr1, kReject, requestId, 200);
        EXPECT_EQ(after.value("status").toString(), c.expectRequest) << c.name;
        EXPECT_EQ(steps(requestId), c.expectSteps) << c.name;
        // Compares with the format of events(). The withdrawal marks its open step as "skipped"
        // and not as rejected, because no approver decided it.
        EXPECT_EQ(events(requestId), c.expectEvents) << c.name;
        EXPECT_EQ(taskState(taskId), c.expectTask) << c.name;
        // The audit entry approval.cancel belongs to the withdrawal alone, so the count for a
        // rejected task must be 0.
        EXPECT_EQ(count("SELECT COUNT(*) FROM audit_event WHERE event_type='approval.cancel' AND task_id=?", {taskId}),
                  c.requesterWithdraws ? 1 : 0)
            << c.name;
    }
}

// Sets up three requests in different states and sends each refusal against one of them: twoLevel
// is halfway through, decided is finished, and stepless is pending but has no steps. After the
// table, twoLevel must still be open for the one decision that is allowed.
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
    // Fails if any of the three ids is empty, before an empty id could make a case in the table
    // fail for the wrong reason.
    ASSERT_FALSE(twoLevel.isEmpty() || decided.isEmpty() || stepless.isEmpty());
    decide(w.tokAppr1, kApprove, decided, 200);
    decide(w.tokAppr1, kApprove, twoLevel, 200); // level 1 decided; level 2 names appr2
    // The steps go after the submission, so the request itself stays pending while no step is left
    // to decide. That separates "no pending step" from "request already decided", though both
    // answer approval_not_pending.
    s_fx->exec("DELETE FROM approval_step WHERE request_id=?", {stepless});

    struct Case {
        const char *name;
        QString token;
        QString route;
        QJsonObject body;
        int status;
        const char *code;
    };
    // Against twoLevel, the first four cases fail on who asks, as only appr2 may decide now, and
    // give 403. Against decided and stepless the state fails and gives 409, even for the former
    // approver, the requester or an administrator. A withdrawal by someone other than the
    // requester has its own code, forbidden. The last case names twoLevel's rightful approver, so
    // nothing but the unknown action can be the cause.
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
    // Checked on twoLevel after the whole table: its level 1 approval from the set-up is still the
    // last thing that happened to it.
    EXPECT_EQ(steps(twoLevel), QStringLiteral("1:approved,2:pending")) << "no refusal changed anything";
    EXPECT_EQ(events(twoLevel), QStringLiteral("submitted,approved"));
    // The route action reaches the decision.
    const Answer viaAction = post(w.tokAppr2, kAction, {{"requestId", twoLevel}, {"action", " APPROVE "}});
    // The action was sent as " APPROVE ", with spaces and in capitals, and still counts as
    // approve. As level 2 was the last one open, the request is now approved.
    EXPECT_EQ(viaAction.status, 200) << viaAction.text();
    EXPECT_EQ(viaAction.data().value("status").toString(), QStringLiteral("approved"));
}

// Deletes the task behind a waiting request. The approval is refused, yet it has a lasting effect:
// the request is closed in the same call, so it does not stay in the approver's list with nothing
// to act on.
TEST_F(ApprovalE2e, RequestWhoseTaskIsGoneIsClosed)
{
    const World w = makeWorld("orphan");
    const QString taskId = createTask(w, false, {"appr1"});
    const QString requestId = finishFilesAndAwaitRequest(taskId);
    ASSERT_FALSE(requestId.isEmpty());
    s_fx->exec("DELETE FROM task WHERE task_id=?", {taskId});
    decide(w.tokAppr1, kApprove, requestId, 404, "send_task_not_found");
    // The 404 answer does not undo the closing. The request ends as it would after a withdrawal:
    // canceled, its step skipped, and a canceled event written.
    EXPECT_EQ(text("SELECT status FROM approval_request WHERE request_id=?", {requestId}), QStringLiteral("canceled"));
    EXPECT_EQ(steps(requestId), QStringLiteral("1:skipped"));
    EXPECT_EQ(events(requestId), QStringLiteral("submitted,canceled"));
    EXPECT_EQ(post(w.tokAppr1, kDetail, {{"requestId", requestId}}).data().value("actions").toArray(), QJsonArray{});
}

// Covers three kinds of target whose own state follows the approval: a new group, a new member and
// a share link. It goes from refused submissions, through accepted ones and second requests for
// the same target, to the approvals and what they change in the target's tables.
TEST_F(ApprovalE2e, GroupMembershipAndExtractOutcomes)
{
    const World w = makeWorld("targets");
    // W-new waits for its approval, with alice as its one member, also pending. W-live is active
    // already and has no member rows, so a member found there later was added by an approval.
    insert("project_workspace", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", "W-new"},
                                 {"name", "新组"}, {"owner_user_id", w.alice}, {"status", "pendingApproval"},
                                 {"created_at", 1}, {"updated_at", 1}});
    insert("project_workspace_member", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", "W-new"},
                                        {"user_id", w.alice}, {"member_role", "leader"}, {"status", "pending"},
                                        {"created_at", 1}, {"updated_at", 1}});
    insert("project_workspace", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"workspace_id", "W-live"},
                                 {"name", "老组"}, {"owner_user_id", w.alice}, {"status", "active"}, {"created_at", 1},
                                 {"updated_at", 1}});
    // EP-1 has no request yet and is alice's to submit. EP-2 below names one already, AR-OWN, and
    // must be refused even to her.
    insert("file_outbound_policy", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"policy_id", "EP-1"},
                                    {"task_id", "__library__"}, {"file_id", "L1"}, {"approval_status", "pending"},
                                    {"created_by", w.alice}, {"created_at", 1}, {"updated_at", 1}});
    // A share link created as the library creates them: already linked to its own request.
    insert("file_outbound_policy", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"policy_id", "EP-2"},
                                    {"task_id", "__library__"}, {"file_id", "L1"}, {"approval_status", "pending"},
                                    {"created_by", w.alice}, {"approval_request_id", "AR-OWN"}, {"created_at", 1},
                                    {"updated_at", 1}});

    // Only whoever may ask for a target files a request for it: whoever else's request could end
    // the target by being withdrawn, or release it with approvers of his own choosing.
    const QJsonObject anyApprover{{"approverUsernames", QJsonArray{"appr1", "appr2", "appr3"}}};
    // Three approvers are named because an extract has three levels; with fewer, a case could fail
    // on its approvers instead of its target. The case of type x.any shows that the check follows
    // the target and not the approval type: another type name gives no way to file for a link of
    // someone else. A target that does not exist gives 404 rather than 403.
    const struct {
        const char *name;
        QString token;
        QJsonObject body;
        int status;
        const char *code;
    } refused[] = {
        {"another user's group", w.tokMallory,
         {{"approvalType", "group.create"}, {"targetType", "group"}, {"targetId", "W-new"}, {"payload", anyApprover}},
         403, "permission_denied"},
        {"another user's share link", w.tokMallory,
         {{"approvalType", "file.extract"}, {"targetType", "file_extract"}, {"targetId", "EP-1"}, {"payload", anyApprover}},
         403, "permission_denied"},
        {"another user's share link under another type", w.tokMallory,
         {{"approvalType", "x.any"}, {"targetType", "file_extract"}, {"targetId", "EP-1"}, {"payload", anyApprover}},
         403, "permission_denied"},
        {"a second request for a linked share link", w.tokAlice,
         {{"approvalType", "file.extract"}, {"targetType", "file_extract"}, {"targetId", "EP-2"}, {"payload", anyApprover}},
         403, "permission_denied"},
        {"no such share link", w.tokAlice,
         {{"approvalType", "file.extract"}, {"targetType", "file_extract"}, {"targetId", "EP-9"}, {"payload", anyApprover}},
         404, "policy_not_found"},
        {"no such group", w.tokAlice,
         {{"approvalType", "group.create"}, {"targetType", "group"}, {"targetId", "W-none"}, {"payload", anyApprover}},
         404, "workspace_not_found"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(submit(c.token, c.body, c.status, c.code).isEmpty());
    }

    // The requests that must succeed come after the refusals, which also shows that no refused
    // attempt took the place of the target's one open request.
    const QString group = submit(w.tokAlice, {{"approvalType", "group.create"}, {"targetType", "group"},
                                              {"targetId", "W-new"}, {"payload", QJsonObject{{"approverUsernames", QJsonArray{"appr1"}}}}});
    // This one has no targetId. The group comes from groupId in the payload, and the stored
    // target_id is checked further down.
    const QString member = submit(w.tokAlice, {{"approvalType", "group.member.add"}, {"targetType", "group"},
                                               {"payload", QJsonObject{{"groupId", "W-live"}, {"memberUsername", "bob"},
                                                                       {"approverUsernames", QJsonArray{"appr1"}}}}});
    // The same link mallory was refused for. The requester names one approver for each of the
    // three levels.
    const QString extract = submit(w.tokAlice, {{"approvalType", "file.extract"}, {"targetType", "file_extract"},
                                                {"targetId", "EP-1"},
                                                {"payload", QJsonObject{{"fileIds", QJsonArray{"L1"}},
                                                                        {"approverUsernames", QJsonArray{"appr1", "appr2", "appr3"}}}}});
    ASSERT_FALSE(group.isEmpty() || member.isEmpty() || extract.isEmpty());
    // One open request per target: a second could never be decided once the first moved the
    // target on. An active group is applied for no more.
    const struct {
        const char *name;
        QJsonObject body;
    } again[] = {
        {"a second application for a waiting group",
         {{"approvalType", "group.create"}, {"targetType", "group"}, {"targetId", "W-new"}, {"payload", anyApprover}}},
        {"an application for an active group",
         {{"approvalType", "group.create"}, {"targetType", "group"}, {"targetId", "W-live"}, {"payload", anyApprover}}},
        {"a second request for a share link",
         {{"approvalType", "file.extract"}, {"targetType", "file_extract"}, {"targetId", "EP-1"}, {"payload", anyApprover}}},
    };
    // alice may ask for all of these targets, so what stands in the way is the target's state, and
    // the answer is 409 where the earlier table gave 403.
    for (const auto &c : again) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(submit(w.tokAlice, c.body, 409, "state_conflict").isEmpty());
    }
    // A member request joins the group it names as its target, whatever group its payload names.
    const QString targeted = submit(w.tokAlice, {{"approvalType", "group.member.add"}, {"targetType", "group"},
                                                 {"targetId", "W-live"},
                                                 {"payload", QJsonObject{{"groupId", "W-new"}, {"memberUsername", "mallory"},
                                                                         {"approverUsernames", QJsonArray{"appr1"}}}}});
    ASSERT_FALSE(targeted.isEmpty());
    // The request was sent with target W-live and groupId W-new. The stored payload must carry the
    // target's group, so the approver sees the same group that the approval will change.
    EXPECT_EQ(post(w.tokAppr1, kDetail, {{"requestId", targeted}}).data().value("payload").toObject().value("groupId"),
              QJsonValue("W-live"));
    // The group's people are frozen into the payload at submission.
    const QJsonObject groupView = post(w.tokAppr1, kDetail, {{"requestId", group}}).data();
    EXPECT_EQ(groupView.value("payload").toObject().value("ownerUsername").toString(), QStringLiteral("alice"));
    // One member: alice's row from the set-up, stored with the request although it is still
    // pending.
    EXPECT_EQ(groupView.value("payload").toObject().value("members").toArray().size(), 1);
    EXPECT_EQ(text("SELECT target_id FROM approval_request WHERE request_id=?", {member}), QStringLiteral("W-live"));
    // Only the owner or leader of a group asks for a new member.
    submit(w.tokMallory, {{"approvalType", "group.member.add"}, {"targetType", "group"},
                          {"payload", QJsonObject{{"groupId", "W-live"}, {"memberUsername", "bob"}}}},
           403, "permission_denied");

    decide(w.tokAppr1, kApprove, group, 200);
    // One approval changes two tables: the group leaves pendingApproval, and its leader's pending
    // membership becomes active with it.
    EXPECT_EQ(text("SELECT status FROM project_workspace WHERE workspace_id='W-new'"), QStringLiteral("active"));
    EXPECT_EQ(text("SELECT status FROM project_workspace_member WHERE workspace_id='W-new'"), QStringLiteral("active"));
    decide(w.tokAppr1, kApprove, member, 200);
    // bob had no row in W-live before, so the approval both created it and gave it the plain
    // member role.
    EXPECT_EQ(text("SELECT member_role || '/' || status FROM project_workspace_member WHERE workspace_id='W-live' AND "
                   "user_id=?",
                   {w.bob}),
              QStringLiteral("member/active"));
    // Two of three approvals. The link must still be pending after them and change with the third,
    // which shows that the target follows the end of the request and not a single step.
    for (const QString &token : {w.tokAppr1, w.tokAppr2})
        decide(token, kApprove, extract, 200);
    EXPECT_EQ(text("SELECT approval_status FROM file_outbound_policy WHERE policy_id='EP-1'"), QStringLiteral("pending"));
    decide(w.tokAppr3, kApprove, extract, 200);
    EXPECT_EQ(text("SELECT approval_status FROM file_outbound_policy WHERE policy_id='EP-1'"), QStringLiteral("approved"));
}

// Every value of every row of every table, as text.
static QString databaseText(QSqlDatabase db)
{
    // The names are collected first and the tables read afterwards, so the query on sqlite_master
    // has ended before the others begin.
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
        // A table name cannot be bound as a parameter, so it is put into the text in quotes. The
        // newline after each value below keeps two neighbouring values from joining into a match
        // that is in neither.
        q.exec(QStringLiteral("SELECT * FROM \"%1\"").arg(table));
        while (q.next())
            for (int i = 0; i < q.record().count(); ++i)
                all += q.value(i).toString() + QLatin1Char('\n');
    }
    return all;
}

// Follows a password from the submission to the first sign-in, and checks the requester's right to
// ask for a role twice: when the request is sent and again when it is approved.
TEST_F(ApprovalE2e, AccountRequestsKeepNoPasswordAndRespectTheRoleScope)
{
    const World w = makeWorld("account");
    const QString password = QStringLiteral("Sturdy-Horse-42");
    // The password goes into both fields, so a case never fails because the two differ; what
    // varies is the name, the role and the password itself.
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
    // Neither refusal may leave a request behind. The count is limited to this tenant, since other
    // tests add requests to the same table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_request WHERE tenant_id=?", {w.tenant}), 0);

    // mallory may ask for an ordinary account, though not for an administrator; the two
    // administrator requests come from the administrator.
    const QString plain = submit(w.tokMallory, body("newbie", "user", password));
    const QString boss = submit(w.tokAdmin, body("boss", "admin", password));
    const QString lost = submit(w.tokAdmin, body("boss2", "admin", password));
    // The submission accepts this name. It is checked when the account is to be made, so the
    // refusal reaches the approver and not the requester.
    const QString badName = submit(w.tokMallory, body("Zhang San@hq", "user", password));
    ASSERT_FALSE(plain.isEmpty() || boss.isEmpty() || lost.isEmpty() || badName.isEmpty());
    // A name the direct creation refuses is refused by the approval's completion as well.
    decide(w.tokAppr1, kApprove, badName, 400, "bad_username");
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_user WHERE tenant_id=? AND username='Zhang San@hq'", {w.tenant}), 0);
    // Looks at the payload as the approver gets it: the password field is gone, and the record
    // kept in its place is shown as "***" and not with its content.
    const QJsonObject payload = post(w.tokAppr1, kDetail, {{"requestId", boss}}).data().value("payload").toObject();
    EXPECT_FALSE(payload.contains("passwd"));
    EXPECT_EQ(payload.value("passwordRecord").toString(), QStringLiteral("***"));
    // Searched while the requests are still open, when the password is most likely to be lying in
    // a stored payload. The same search is repeated at the end, after accounts have been created.
    EXPECT_FALSE(databaseText(s_fx->db()).contains(password)) << "no clear password anywhere";

    decide(w.tokAppr1, kApprove, plain, 200);
    decide(w.tokAppr1, kApprove, boss, 200);
    EXPECT_EQ(text("SELECT role FROM app_user WHERE tenant_id=? AND username='newbie'", {w.tenant}), QStringLiteral("user"));
    EXPECT_EQ(text("SELECT role FROM app_user WHERE tenant_id=? AND username='boss'", {w.tenant}), QStringLiteral("admin"));
    // The new account signs in with the password given at submission.
    const Answer in = post(QString(), kLogin, {{"corpId", w.corp}, {"username", "boss"}, {"passwd", password}});
    // Signing in proves that the record kept with the request was made from the password that was
    // sent, which the masked view cannot show.
    EXPECT_EQ(in.status, 200) << in.text();

    // A requester who is no longer an administrator when the request is approved creates none.
    s_fx->exec("UPDATE app_user SET role='user' WHERE id=?", {w.admin});
    // The requester's role is read again at the approval, so a right lost since the submission
    // counts. Here admin asked for boss2 as an administrator and is an ordinary user by now.
    decide(w.tokAppr1, kApprove, lost, 403, "role_scope_forbidden");
    // Unlike the request whose task is gone, this one is not closed by the refusal: it stays
    // pending and no account is made.
    EXPECT_EQ(text("SELECT status FROM approval_request WHERE request_id=?", {lost}), QStringLiteral("pending"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_user WHERE tenant_id=? AND username='boss2'", {w.tenant}), 0);
    EXPECT_FALSE(databaseText(s_fx->db()).contains(password));
}

// Checks that a repeated preflight gives the same reservation, then the limits on number, size and
// kind of attachments, and last that a send cannot use a reservation made for other attachments.
TEST_F(ApprovalE2e, AttachmentPreflightReservesRoomOnce)
{
    const World w = makeWorld("preflight");
    const auto att = [](const QString &name, const QJsonValue &size) {
        return QJsonObject{{"name", name}, {"mimeType", "application/pdf"}, {"size", size}};
    };
    // The name holds both kinds of path separator, and the preflight is still accepted.
    const QJsonObject ok{{"idempotencyKey", "k1"}, {"approvalAttachments", QJsonArray{att("a/b\\c.pdf", 3)}}};
    const Answer first = post(w.tokAlice, kPreflight, ok);
    ASSERT_EQ(first.status, 200) << first.text();
    const QString reservation = first.data().value("storageReservationId").toString();
    EXPECT_FALSE(reservation.isEmpty());
    EXPECT_EQ(first.data().value("requiredBytes").toInteger(), 4104);
    EXPECT_EQ(post(w.tokAlice, kPreflight, ok).data().value("storageReservationId").toString(), reservation)
        << "the same key and metadata give the same reservation";
    // The same key k1 with a size of 4 instead of 3. The key alone does not identify a
    // reservation; changed metadata must give another one.
    QJsonObject bigger = ok;
    bigger.insert("approvalAttachments", QJsonArray{att("a/b\\c.pdf", 4)});
    EXPECT_NE(post(w.tokAlice, kPreflight, bigger).data().value("storageReservationId").toString(), reservation);
    EXPECT_EQ(text("SELECT owner_type FROM storage_reservation WHERE reservation_id=? LIMIT 1", {reservation}),
              QStringLiteral("approval_attachment_batch"));

    // Three lists around the limits. six goes over the number with tiny files; threeFull has 3
    // times 2097152 bytes, 6291456 in all, and is accepted; overTotal adds a single byte, to
    // 6291457.
    QJsonArray six, threeFull, overTotal;
    for (int i = 0; i < 6; ++i)
        six.append(att(QStringLiteral("f%1.pdf").arg(i), 1));
    for (int i = 0; i < 3; ++i)
        threeFull.append(att(QStringLiteral("f%1.pdf").arg(i), 2097152));
    overTotal = threeFull;
    // With four attachments the list stays within the allowed number, so the total size is the
    // reason for the refusal.
    overTotal.append(att("x.pdf", 1));
    struct Case {
        const char *name;
        QJsonObject body;
        int status;
        const char *code;
    };
    // The cases have keys of their own, k2 to k9 and one of 161 characters, so none can be
    // answered from an earlier reservation. The empty code in the first case stands for success.
    // The file of 2097153 bytes is one over the limit for a single attachment, and it is sent
    // under "attachments", the other accepted name of the list.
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
    // The reservation was made for one PDF of 3 bytes, while this send brings other.pdf with the
    // two bytes "hi", so neither name nor size fits.
    const Answer refused = post(w.tokAlice, kCreate, send);
    EXPECT_EQ(refused.status, 507) << refused.text();
    // The refusal comes before a task exists: this tenant has sent nothing else, so the count must
    // be 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task WHERE tenant_id=?", {w.tenant}), 0);
}

// ---- Policy preview and update, search, previews ----

const QString kPolicyRead = QStringLiteral("/api/v2/approvals/approval-policies/read");
const QString kPolicyPreview = QStringLiteral("/api/v2/approvals/approval-policies/preview");
const QString kPolicyUpdate = QStringLiteral("/api/v2/approvals/approval-policies/update");
const QString kSearch = QStringLiteral("/api/v2/approvals/approval-requests/search");
const QString kFilePreview = QStringLiteral("/api/v2/approvals/approval-files/preview");
const QString kMaterialPreview = QStringLiteral("/api/v2/approvals/approval-materials/preview");

// Builds one level as a policy lists it: the kind of approver and whom it names. The reference may
// be empty, which is valid for department_leader and refused for role.
QJsonObject level(const QString &type, const QString &ref)
{
    return QJsonObject{{"actorType", type}, {"actorRef", ref}};
}

// First sends updates that must store nothing, then valid ones whose stored form is compared with
// what was sent, and last previews, which must resolve the levels without saving a policy or a
// request.
TEST_F(ApprovalE2e, PolicyUpdateStoresCheckedLevelsAndPreviewResolvesThem)
{
    const World w = makeWorld("policy");
    // Counts by corp as well as by scenario, because scenario keys such as group.create are the
    // same for every tenant.
    const auto policyRows = [&](const QString &scenario) {
        return count("SELECT COUNT(*) FROM approval_workflow_policy WHERE corp_id=? AND scenario_key=?",
                     {w.corp, scenario});
    };

    // Refusals store nothing.
    struct Refusal {
        const char *name;
        QString token;
        QJsonObject body;
        int status;
        const char *code;
    };
    // A user level may name its user by name or by id. The duplicate case uses one of each for
    // appr1, so comparing the references as text would not find it.
    const QString appr1Id = QString::number(w.appr1);
    // The four levels are valid one by one, so their number is what is refused. A title that
    // nobody holds gives 409 and not 400: the level is well formed, but the tenant has no one to
    // fill it.
    const Refusal refusals[] = {
        {"not an administrator", w.tokAppr1, {{"scenarioKey", "doc.x"}}, 403, "permission_denied"},
        {"four valid levels", w.tokAdmin,
         {{"scenarioKey", "doc.x"},
          {"levels", QJsonArray{level("admin", "admin"), level("admin", "admin"), level("admin", "admin"),
                                level("admin", "admin")}}},
         400, "too_many_approval_levels"},
        {"role without reference", w.tokAdmin, {{"scenarioKey", "doc.x"}, {"levels", QJsonArray{level("role", "")}}},
         400, "bad_approval_policy_level"},
        {"unknown actor type", w.tokAdmin, {{"scenarioKey", "doc.x"}, {"levels", QJsonArray{level("boss", "x")}}}, 400,
         "bad_approval_policy_level"},
        {"a level that is no object", w.tokAdmin, {{"scenarioKey", "doc.x"}, {"levels", QJsonArray{"admin"}}}, 400,
         "bad_approval_policy_level"},
        {"same user by name and by id", w.tokAdmin,
         {{"scenarioKey", "doc.x"}, {"levels", QJsonArray{level("user", "appr1"), level("user", appr1Id)}}}, 400,
         "approval_duplicate_approver"},
        {"user who may not approve", w.tokAdmin, {{"scenarioKey", "doc.x"}, {"levels", QJsonArray{level("user", "bob")}}},
         400, "approval_invalid_approver"},
        {"title nobody holds", w.tokAdmin,
         {{"scenarioKey", "doc.x"}, {"levels", QJsonArray{level("approval_level_title", "总监")}}}, 409,
         "approval_level_title_missing"},
    };
    for (const Refusal &c : refusals) {
        const Answer a = post(c.token, kPolicyUpdate, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name;
    }
    EXPECT_EQ(policyRows("doc.x"), 0);

    // Without levels the scenario's built-in requester-choice levels are stored.
    struct BuiltIn {
        const char *scenario;
        int levels;
    };
    // The bodies have no levels, so what comes back is the built-in set: three for an extract and
    // two for a cross-node send, of type initiator_candidate, which means the requester chooses.
    // The policy's id equals its scenario key.
    for (const BuiltIn &b : {BuiltIn{"file.extract", 3}, BuiltIn{"send.cross_node", 2}}) {
        const Answer a = post(w.tokAdmin, kPolicyUpdate, {{"scenarioKey", b.scenario}});
        ASSERT_EQ(a.status, 200) << a.text();
        const QJsonArray levels = a.data().value("levels").toArray();
        EXPECT_EQ(levels.size(), b.levels) << b.scenario;
        EXPECT_EQ(levels.at(0).toObject().value("actorType").toString(), QStringLiteral("initiator_candidate"));
        EXPECT_EQ(a.data().value("policyId").toString(), QLatin1String(b.scenario));
    }

    // Named users are stored with their identity; a department leader needs no reference; the
    // options are kept; "enabled" in its accepted forms.
    const Answer stored = post(w.tokAdmin, kPolicyUpdate,
                               {{"approvalType", "doc.review"},
                                {"scenarioKey", "doc.x"},
                                {"levels", QJsonArray{level("user", appr1Id), level("department_leader", ""),
                                                      QJsonObject{{"actor_type", "admin"}, {"actor_ref", "admin"},
                                                                  {"note", "kept"}}}},
                                {"options", QJsonObject{{"expireDays", 3}}},
                                {"enabled", "0"}});
    ASSERT_EQ(stored.status, 200) << stored.text();
    const QJsonObject p = stored.data();
    // "enabled" was sent as the text "0" and must be read as false; any non-empty text taken as
    // true would fail here.
    EXPECT_FALSE(p.value("enabled").toBool());
    EXPECT_EQ(p.value("policyId").toString(), QStringLiteral("doc.x"));
    EXPECT_EQ(p.value("options").toObject().value("expireDays").toInt(), 3);
    const QJsonObject userLevel = p.value("levels").toArray().at(0).toObject();
    // The level was sent with the id as its reference. It is stored with the user name as
    // reference and the id in a field of its own, so a reader finds the same form whichever way it
    // was sent.
    EXPECT_EQ(userLevel.value("actorRef").toString(), QStringLiteral("appr1"));
    EXPECT_EQ(userLevel.value("actorUserId").toString(), appr1Id);
    EXPECT_EQ(userLevel.value("actorUsername").toString(), QStringLiteral("appr1"));
    // The third level was sent with actor_type and actor_ref in place of the usual names and with
    // an extra field. The spelling is accepted and the extra field kept.
    EXPECT_EQ(p.value("levels").toArray().at(2).toObject().value("note").toString(), QStringLiteral("kept"));
    struct Enabled {
        QJsonValue value;
        bool enabled;
    };
    // The null value stands for leaving the field out, as the check below inserts only values that
    // are not null; without the field a policy is enabled. The others are false, the text "1" and
    // the number 0.
    for (const Enabled &e : {Enabled{false, false}, Enabled{QJsonValue(), true}, Enabled{"1", true}, Enabled{0, false}}) {
        QJsonObject body{{"scenarioKey", "doc.x"}, {"levels", QJsonArray{level("admin", "admin")}}};
        if (!e.value.isNull())
            body.insert("enabled", e.value);
        const Answer a = post(w.tokAdmin, kPolicyUpdate, body);
        ASSERT_EQ(a.status, 200) << a.text();
        EXPECT_EQ(a.data().value("enabled").toBool(), e.enabled) << QJsonDocument(body).toJson().constData();
        EXPECT_EQ(a.data().value("levels").toArray().size(), 1);
        EXPECT_TRUE(a.data().value("options").toObject().isEmpty()) << "replaced by the later update";
    }
    EXPECT_EQ(policyRows("doc.x"), 1) << "one row per scenario, overwritten";
    // Reading is open to alice, an ordinary user, although updating was refused even to an
    // approver.
    EXPECT_EQ(post(w.tokAlice, kPolicyRead, {{"scenarioKey", "doc.x"}}).data().value("levels").toArray().size(), 1);

    // Preview, by any user of the tenant, saves nothing.
    ASSERT_EQ(post(w.tokAdmin, kPolicyUpdate,
                   {{"scenarioKey", "group.create"},
                    {"levels", QJsonArray{level("user", "appr2"), level("department_leader", "")}}})
                  .status,
              200);
    // Counted over all tenants before the previews and compared after them, so a policy saved
    // under any corp would show.
    const qint64 policiesBefore = count("SELECT COUNT(*) FROM approval_workflow_policy");
    const Answer preview = post(w.tokAlice, kPolicyPreview, {{"approvalType", "group.create"}});
    ASSERT_EQ(preview.status, 200) << preview.text();
    const QJsonObject plan = preview.data();
    EXPECT_EQ(plan.value("scenarioKey").toString(), QStringLiteral("group.create"));
    EXPECT_EQ(plan.value("approvalScenario").toString(), QStringLiteral("group.create"));
    // The plan names where its levels come from: here the policy stored just above for this
    // scenario.
    EXPECT_EQ(plan.value("policySource").toString(), QStringLiteral("enterprise_scenario"));
    const QJsonArray levels = plan.value("levels").toArray();
    ASSERT_EQ(levels.size(), 2) << preview.text();
    EXPECT_EQ(levels.at(0).toObject().value("actorUsername").toString(), QStringLiteral("appr2"));
    EXPECT_EQ(levels.at(1).toObject().value("resolutionStatus").toString(), QStringLiteral("missing"))
        << "alice has no department: a placeholder, no error";
    // Fewer named approvers than requester-choice levels: the rest stay open placeholders.
    const Answer choice = post(w.tokAlice, kPolicyPreview,
                               {{"approvalType", "file.extract"}, {"approverUsernames", QJsonArray{"appr1"}}});
    ASSERT_EQ(choice.status, 200) << choice.text();
    const QJsonArray chosen = choice.data().value("levels").toArray();
    // The extract policy stored earlier in this test has three levels, but the preview names one
    // approver. appr1 fills the first, and the remaining ones keep the type initiator_candidate
    // with an empty reference, so a form can show them as still to be chosen.
    ASSERT_EQ(chosen.size(), 3) << choice.text();
    EXPECT_EQ(chosen.at(0).toObject().value("actorUsername").toString(), QStringLiteral("appr1"));
    EXPECT_EQ(chosen.at(2).toObject().value("actorType").toString(), QStringLiteral("initiator_candidate"));
    EXPECT_EQ(chosen.at(2).toObject().value("actorRef").toString(), QString());
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_workflow_policy"), policiesBefore);
    // A preview files no request either. The test has submitted none, so the tenant's count is
    // still 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_request WHERE tenant_id=?", {w.tenant}), 0);
}

// Builds five requests that differ in type, approver and state, then compares the exact list of
// ids for each filter and caller. An administrator searches the whole tenant; an approver finds
// those he can act on now or has decided.
TEST_F(ApprovalE2e, SearchFiltersForAdministratorsAndAuditors)
{
    const World w = makeWorld("search");
    // A role that a "role" level names, bound to appr2 and appr3.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 reviewer = insert("role", {{"role_key", "reviewer"}, {"name", "复核"}, {"scope", "tenant"},
                                            {"corp_id", w.corp}, {"tenant_id", w.tenant}, {"builtin", 0},
                                            {"status", 0}, {"created_at", now}, {"updated_at", now}});
    // Both hold the role, so a step naming it is open to either until one of them decides it.
    for (qint64 user : {w.appr2, w.appr3})
        insert("user_role", {{"user_id", user}, {"role_id", reviewer}});
    // The title goes into the payload and, with "T-" before it, into the target id, so a keyword
    // can be aimed at either: "alpha" or "T-beta". The extra fields are merged in to name the
    // approvers.
    const auto doc = [](const QString &type, const QString &title, const QJsonObject &extra) {
        QJsonObject payload{{"title", title}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            payload.insert(it.key(), it.value());
        return QJsonObject{{"approvalType", type}, {"targetType", "doc"}, {"targetId", "T-" + title},
                           {"payload", payload}};
    };
    const QJsonObject byAppr1{{"approverUsernames", QJsonArray{"appr1"}}};
    // The order of the submissions matters: the expected lists are newest first, so account comes
    // first and alpha last.
    const QString alpha = submit(w.tokAlice, doc("doc.review", "alpha", byAppr1));
    const QString beta = submit(w.tokAlice, doc("doc.review", "beta", {{"approverUsernames", QJsonArray{"appr2"}}}));
    const QString gone = submit(w.tokAlice, doc("doc.audit", "gamma", byAppr1));
    const QString byRole =
        submit(w.tokAlice, doc("doc.review", "delta", {{"approvalLevels", QJsonArray{level("role", "reviewer")}}}));
    const QString account = submit(w.tokAdmin, {{"approvalType", "account.user"}, {"targetType", "user"},
                                                {"targetId", "carol"},
                                                {"payload", QJsonObject{{"username", "carol"},
                                                                        {"passwd", "Sturdy-Horse-42"},
                                                                        {"role", "user"},
                                                                        {"approverUsernames", QJsonArray{"appr3"}}}}});
    ASSERT_FALSE(alpha.isEmpty() || beta.isEmpty() || gone.isEmpty() || byRole.isEmpty() || account.isEmpty());
    // Gives the set one approved and one cancelled request before the search; the other three stay
    // pending.
    decide(w.tokAppr2, kApprove, beta, 200);
    decide(w.tokAlice, kCancel, gone, 200);
    // Same second for all of them: newest first is by row id.
    s_fx->exec("UPDATE approval_request SET created_at=1000 WHERE tenant_id=?", {w.tenant});
    // A piece of the stored password hash: no keyword may find it.
    const QString hashPart =
        QJsonDocument::fromJson(text("SELECT payload_json FROM approval_request WHERE request_id=?", {account}).toUtf8())
            .object().value("passwordRecord").toObject().value("passwordHash").toString().mid(4, 16);
    // Guards the keyword cases below. If the stored record had another form, the piece would be
    // empty, and searching for it would say nothing about the hash.
    ASSERT_EQ(hashPart.size(), 16);

    // Keeps the order of the rows, so comparing the lists checks the sorting as well as the
    // choice.
    const auto ids = [](const QJsonObject &page) {
        QStringList out;
        for (const QJsonValue &row : page.value("rows").toArray())
            out << row.toObject().value("requestId").toString();
        return out;
    };
    struct Case {
        const char *name;
        QString token;
        QJsonObject body;
        QStringList expected; // newest first
    };
    const QStringList allLive{account, byRole, beta, alpha};
    // Cancelled requests are left out even when asked for by status, in either spelling. The
    // underscore in "d_lt" matches any one character and so finds delta. "alice" finds her three
    // live requests, but not the account request, which the administrator sent. appr2 sees beta
    // because he decided it and byRole through the role; appr1 does not see the cancelled one that
    // named him.
    const Case cases[] = {
        {"administrator, no filter: cancelled left out", w.tokAdmin, {}, allLive},
        {"status canceled", w.tokAdmin, {{"approvalStatus", "canceled"}}, {}},
        {"status cancelled", w.tokAdmin, {{"status", "cancelled"}}, {}},
        {"status approved", w.tokAdmin, {{"approvalStatus", "approved"}}, {beta}},
        {"type", w.tokAdmin, {{"approvalType", "doc.review"}}, {byRole, beta, alpha}},
        {"type alias", w.tokAdmin, {{"approval_type", "account.user"}}, {account}},
        {"keyword in the payload", w.tokAdmin, {{"kw", "alpha"}}, {alpha}},
        {"keyword wildcard", w.tokAdmin, {{"kw", "d_lt"}}, {byRole}},
        {"keyword in the target id", w.tokAdmin, {{"kw", "T-beta"}}, {beta}},
        {"keyword is the requester", w.tokAdmin, {{"kw", "alice"}}, {byRole, beta, alpha}},
        {"keyword from the password hash", w.tokAdmin, {{"kw", hashPart}}, {}},
        {"keyword is the hash algorithm", w.tokAdmin, {{"kw", "pbkdf2"}}, {}},
        {"auditor named by a pending user step", w.tokAppr1, {}, {alpha}},
        {"auditor who decided", w.tokAppr2, {}, {byRole, beta}},
        {"auditor by a bound role and a user step", w.tokAppr3, {}, {account, byRole}},
        {"auditor with a type filter", w.tokAppr3, {{"approvalType", "account.user"}}, {account}},
    };
    for (const Case &c : cases) {
        const Answer a = post(c.token, kSearch, c.body);
        ASSERT_EQ(a.status, 200) << c.name << " " << a.text();
        EXPECT_EQ(ids(a.data()), c.expected) << c.name;
        EXPECT_EQ(a.data().value("total").toInt(), c.expected.size()) << c.name;
    }

    // Once someone else decides the role step, appr3 no longer finds it; appr2 does.
    decide(w.tokAppr2, kApprove, byRole, 200);
    // appr3 saw byRole only through the open role step, which is now decided. appr2 keeps it, as
    // the one who decided it.
    EXPECT_EQ(ids(post(w.tokAppr3, kSearch, {}).data()), QStringList{account});
    EXPECT_EQ(ids(post(w.tokAppr2, kSearch, {}).data()), (QStringList{byRole, beta}));

    // Each row is the request's own view for that caller, the password record shown as "***".
    const QJsonObject page = post(w.tokAdmin, kSearch, {{"pageRow", 500}}).data();
    // Compares whole objects with the detail route under the same token. The token has to be the
    // same because the view depends on the caller, for instance in its actions.
    for (const QJsonValue &row : page.value("rows").toArray()) {
        const QString id = row.toObject().value("requestId").toString();
        EXPECT_EQ(row.toObject(), post(w.tokAdmin, kDetail, {{"requestId", id}}).data()) << id.toStdString();
    }
    EXPECT_EQ(page.value("rows").toArray().at(0).toObject().value("payload").toObject().value("passwordRecord").toString(),
              QStringLiteral("***"));
    const QJsonObject auditorRow = post(w.tokAppr2, kSearch, {}).data().value("rows").toArray().at(0).toObject();
    EXPECT_EQ(auditorRow, post(w.tokAppr2, kDetail, {{"requestId", byRole}}).data());

    // Paging.
    const QJsonObject second = post(w.tokAdmin, kSearch, {{"pageRow", 1}, {"pageIdx", 1}}).data();
    // Pages count from 0: with one row per page, page 1 holds the second newest request. Four live
    // requests then make 4 pages; with three rows per page they make 2, the last one partly
    // filled.
    EXPECT_EQ(ids(second), QStringList{byRole});
    EXPECT_EQ(second.value("total").toInt(), 4);
    EXPECT_EQ(second.value("pageCnt").toInt(), 4);
    EXPECT_EQ(post(w.tokAdmin, kSearch, {{"pageRow", 3}, {"pageIdx", 1}}).data().value("pageCnt").toInt(), 2);

    struct Refusal {
        const char *name;
        QString token;
        QJsonObject body;
        int status;
        const char *code;
    };
    // Rows per page go from 1 to 500, and 500 itself is accepted above. When both values are wrong
    // the row count is reported, so it is checked first. alice is refused although the requests
    // are her own: having sent them does not allow a search.
    const Refusal refusals[] = {
        {"neither administrator nor auditor", w.tokMallory, {}, 403, "permission_denied"},
        {"the requester without the auditor role", w.tokAlice, {}, 403, "permission_denied"},
        {"page row 0", w.tokAdmin, {{"pageRow", 0}}, 400, "bad_page_row"},
        {"page row 501", w.tokAdmin, {{"pageRow", 501}}, 400, "bad_page_row"},
        {"negative page", w.tokAdmin, {{"pageIdx", -1}}, 400, "bad_page_idx"},
        {"both wrong", w.tokAdmin, {{"pageIdx", -1}, {"pageRow", 0}}, 400, "bad_page_row"},
    };
    for (const Refusal &c : refusals) {
        const Answer a = post(c.token, kSearch, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name;
    }
}

// Asks for previews of things that were not scanned, so nobody gets one. What differs is the
// answer: those involved in the request get a 200 that says "unavailable", others get an error and
// learn nothing about the file.
TEST_F(ApprovalE2e, PreviewsOnlyForThoseWhoMaySeeTheRequest)
{
    const World w = makeWorld("preview");
    const QString taskId = createTask(w, false, {"appr1"});
    const QString send = finishFilesAndAwaitRequest(taskId);
    ASSERT_FALSE(send.isEmpty());
    // The server gives the file its id at creation, so it has to be read back before a preview can
    // name it.
    const QString fileId = text("SELECT f.file_id FROM task_file f JOIN task t ON t.id=f.task_pk WHERE t.task_id=?", {taskId});
    insert("file_outbound_policy", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"policy_id", "EP-9"},
                                    {"task_id", "__library__"}, {"file_id", "L1"}, {"approval_status", "pending"},
                                    {"created_by", w.alice}, {"created_at", 1}, {"updated_at", 1}});
    // The list holds the text "L1" and the number 7. An id counts when it is listed as text, so a
    // request for "7" must not find the number.
    const QString extract = submit(w.tokAlice, {{"approvalType", "file.extract"}, {"targetType", "file_extract"},
                                                {"targetId", "EP-9"},
                                                {"payload", QJsonObject{{"fileIds", QJsonArray{"L1", 7}},
                                                                        {"approverUsernames",
                                                                         QJsonArray{"appr1", "appr2", "appr3"}}}}});
    const QString other = submit(w.tokAlice, {{"approvalType", "doc.review"}, {"targetType", "doc"}, {"targetId", "D"},
                                              {"payload", QJsonObject{{"approverUsernames", QJsonArray{"appr1"}}}}});
    ASSERT_FALSE(extract.isEmpty() || other.isEmpty());
    // An attachment of the send request that was never scanned, and a note.
    for (const auto &[id, kind] : {std::pair{"M-att", "attachment"}, std::pair{"M-note", "note"}})
        insert("approval_material", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"material_id", id},
                                     {"request_id", send}, {"approval_type", "task.send"}, {"target_type", "task"},
                                     {"target_id", taskId}, {"material_kind", kind}, {"name", "n.txt"},
                                     {"mime_type", "text/plain"}, {"size", 2}, {"content_b64", "aGk="},
                                     {"created_by", w.alice}, {"created_at", 1}, {"updated_at", 1}});

    struct Case {
        const char *name;
        QString token;
        QString route;
        QJsonObject body;
        int status;
        const char *code; // error code, or the manifest's reason on 200
    };
    // In the cases with 200, nullptr means that no exact reason is expected, just that there is
    // one. appr2 is refused although he approves the extract request: the right belongs to one
    // request and does not carry over to another. "F-x" is asked for by a rightful approver, so
    // the missing file is the cause there.
    const Case cases[] = {
        // The file was never scanned: entitled callers see it unavailable with the scan gate's reason.
        {"approver, task file", w.tokAppr1, kFilePreview, {{"requestId", send}, {"fileId", fileId}}, 200, nullptr},
        {"requester, aliases", w.tokAlice, kFilePreview, {{"id", send}, {"file_id", fileId}}, 200, nullptr},
        {"administrator", w.tokAdmin, kFilePreview, {{"requestId", send}, {"fileId", fileId}}, 200, nullptr},
        {"not involved", w.tokMallory, kFilePreview, {{"requestId", send}, {"fileId", fileId}}, 403,
         "permission_denied"},
        {"an approver of other requests", w.tokAppr2, kFilePreview, {{"requestId", send}, {"fileId", fileId}}, 403,
         "permission_denied"},
        {"no file id", w.tokAppr1, kFilePreview, {{"requestId", send}}, 400, "missing_approval_file_preview_params"},
        {"no request id", w.tokAppr1, kFilePreview, {{"fileId", fileId}}, 400, "missing_approval_file_preview_params"},
        {"unknown request", w.tokAppr1, kFilePreview, {{"requestId", "NOPE"}, {"fileId", fileId}}, 404, "not_found"},
        {"file not in the task", w.tokAppr1, kFilePreview, {{"requestId", send}, {"fileId", "F-x"}}, 404,
         "file_not_found"},
        {"extract file not listed", w.tokAppr1, kFilePreview, {{"requestId", extract}, {"fileId", "L2"}}, 404,
         "file_not_found"},
        {"extract id listed only as a number", w.tokAppr1, kFilePreview, {{"requestId", extract}, {"fileId", "7"}},
         404, "file_not_found"},
        {"other types", w.tokAppr1, kFilePreview, {{"requestId", other}, {"fileId", "x"}}, 400,
         "unsupported_approval_file_preview"},
        {"attachment never scanned", w.tokAppr1, kMaterialPreview, {{"materialId", "M-att"}}, 200, nullptr},
        {"attachment, not involved", w.tokMallory, kMaterialPreview, {{"id", "M-att"}}, 403, "permission_denied"},
        {"a note is no attachment", w.tokAppr1, kMaterialPreview, {{"materialId", "M-note"}}, 404,
         "approval_material_not_found"},
        {"no material id", w.tokAppr1, kMaterialPreview, {}, 400, "missing_material_id"},
    };
    for (const Case &c : cases) {
        const Answer a = post(c.token, c.route, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        if (c.status != 200) {
            EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name;
            // A refusal has no manifest, so the checks below are for the 200 answers.
            continue;
        }
        const QJsonObject m = a.data();
        EXPECT_EQ(m.value("state").toString(), QStringLiteral("unavailable")) << c.name;
        // Without an id the caller has nothing to fetch, so "unavailable" is more than a word in
        // the answer.
        EXPECT_FALSE(m.contains("previewId")) << c.name;
        if (c.code) {
            EXPECT_EQ(m.value("reason").toString(), QLatin1String(c.code)) << c.name;
        } else {
            EXPECT_FALSE(m.value("reason").toString().isEmpty()) << c.name;
            // preview_not_ready would suggest that waiting helps; the reason here has to be
            // another one, as the file was not scanned.
            EXPECT_NE(m.value("reason").toString(), QStringLiteral("preview_not_ready")) << c.name;
        }
        if (c.route == kFilePreview) {
            EXPECT_EQ(m.value("fileName").toString(), QStringLiteral("a.txt")) << c.name;
            // The preview type is settled only for a file that passed its scan.
            EXPECT_EQ(m.value("previewType").toString(), QString()) << c.name;
        }
    }
}

// The counterpart to the test above: with the bytes in place and clean scan records, the same two
// routes give a preview, and the content is fetched and compared byte for byte while the request
// is still undecided.
TEST_F(ApprovalE2e, ApproverPreviewsTheTaskFileAndAnAttachmentBeforeDeciding)
{
    // Comes first, so the file and the rows made below are added after the start-up pass over the
    // content has ended.
    ASSERT_TRUE(s_fx->waitForStartUpContentPass());
    const World w = makeWorld("preview-bytes");
    const QString taskId = createTask(w, false, {"appr1"});
    const QString send = finishFilesAndAwaitRequest(taskId);
    ASSERT_FALSE(send.isEmpty());
    // The file's bytes where finalisation leaves them, scanned clean.
    const QByteArray content("0123456789");
    const qint64 filePk = count("SELECT f.id FROM task_file f JOIN task t ON t.id=f.task_pk WHERE t.task_id=?", {taskId});
    const QString fileId = text("SELECT file_id FROM task_file WHERE id=?", {filePk});
    // Built with the same path functions and configuration as the server's, from the node stored
    // in the task, the tenant's segment, the task and the file. A path that differs in any part
    // would leave the server without the bytes.
    const QString final = finalPath(s_fx->config(), text("SELECT src_node FROM task WHERE task_id=?", {taskId}),
                                    tenantStorageSegment(w.tenant), taskId, fileId);
    // Opening a file for writing does not create missing directories, so they are made first.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(final).absolutePath()));
    QFile f(final);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    // The record takes its corp, tenant and keys from the task and file rows, so it cannot
    // disagree with them. target_id is a text column value, so the file's numeric id is cast to
    // text.
    s_fx->exec("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, status, "
               "updated_at, engine_version, signature_version, signature_db_updated_at) SELECT t.corp_id, t.tenant_id, "
               "'task_file', CAST(f.id AS TEXT), t.id, f.id, 'clean', 1, '1.4.6', '1', 1 FROM task_file f JOIN task t "
               "ON t.id=f.task_pk WHERE f.id=?",
               {filePk});
    // An attachment of the request, with its content object, scanned clean.
    const qint64 object = insert("content_object", {{"object_id", "CO-att-" + send}, {"corp_id", w.corp},
                                                    {"tenant_id", w.tenant}, {"logical_size", 2}, {"created_at", 1},
                                                    {"updated_at", 1}});
    // Linked to the content object through content_object_id. The attachment claims to be
    // text/html although its name ends in .txt, which the Content-Type check below relies on. The
    // encoded content is "hi", two bytes, as in size and logical_size.
    insert("approval_material", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"material_id", "M-clean"},
                                 {"request_id", send}, {"approval_type", "task.send"}, {"target_type", "task"},
                                 {"target_id", taskId}, {"material_kind", "attachment"}, {"name", "memo.txt"},
                                 {"mime_type", "text/html"}, {"size", 2}, {"content_b64", "aGk="},
                                 {"created_by", w.alice}, {"created_at", 1}, {"updated_at", 1},
                                 {"content_object_id", object}});
    insert("antivirus_scan_record", {{"corp_id", w.corp}, {"tenant_id", w.tenant}, {"target_type", "approval_material"},
                                     {"target_id", "M-clean"}, {"material_id", "M-clean"}, {"status", "clean"},
                                     {"updated_at", 2}, {"engine_version", "1.4.6"}, {"signature_version", "1"},
                                     {"signature_db_updated_at", 1}});

    struct Case {
        const char *name;
        QString route;
        QJsonObject body;
        QByteArray bytes;
    };
    // Both previews are asked for by appr1, the approver of the request, and differ in route, key
    // and bytes.
    const Case cases[] = {
        {"the task file", kFilePreview, {{"requestId", send}, {"fileId", fileId}}, content},
        {"the attachment", kMaterialPreview, {{"materialId", "M-clean"}}, "hi"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = post(w.tokAppr1, c.route, c.body);
        ASSERT_EQ(a.status, 200) << a.text();
        const QJsonObject m = a.data();
        // "ready" must hold before the URL is used; without a preview there would be nothing to
        // fetch.
        ASSERT_EQ(m.value("state").toString(), QStringLiteral("ready")) << a.text();
        // Limits the check to the task file: it may be looked at before the decision, but not
        // downloaded. For the attachment the value is left open.
        EXPECT_FALSE(m.value("downloadAllowed").toBool() && c.route == kFilePreview) << "not approved yet";
        kivstest::HttpClient client(s_server->host(), s_server->port(), 60000);
        // Fetches the address that the manifest gave, with the approver's token, because the
        // content is not part of the JSON answer.
        const kivstest::HttpReply r = client.request("GET", m.value("resourceUrl").toString().toUtf8(),
                                                     {{"Authorization", "Bearer " + w.tokAppr1.toUtf8()}}, QByteArray());
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
        EXPECT_EQ(r.body, c.bytes);
        // The type comes from the server's own choice and not from the stored one: the attachment
        // was saved as text/html and must still arrive as plain text.
        EXPECT_EQ(r.header("Content-Type"), QByteArray("text/plain; charset=utf-8")) << "never served as HTML";
        // Someone who may not see the request gets no bytes with the same id.
        const kivstest::HttpReply refused =
            kivstest::HttpClient(s_server->host(), s_server->port(), 60000)
                .request("GET", m.value("resourceUrl").toString().toUtf8(),
                         {{"Authorization", "Bearer " + w.tokMallory.toUtf8()}}, QByteArray());
        // Any error status will do here; what matters is that mallory, using the very same
        // address, does not receive the content. The body is compared as well, in case an error
        // answer carried the bytes.
        EXPECT_GE(refused.status, 400);
        EXPECT_NE(refused.body, c.bytes);
    }
    // The attachment was written once as a preview source and registered in the content ledger.
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_artifact WHERE artifact_type='preview' AND content_object_id=?",
                    {object}),
              1);
    // Still undecided: the previews changed nothing of the request.
    EXPECT_EQ(text("SELECT status FROM approval_request WHERE request_id=?", {send}), QStringLiteral("pending"));
}

} // namespace
