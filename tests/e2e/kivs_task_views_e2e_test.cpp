// Task views and control over real HTTP against the started server: the outbound and inbound
// searches with their filters as a table of cases, the security pipeline of finalised, scanning and
// failed files, list hiding, cancel and retry with their conflicts and the reservation handed over,
// and the finalize worker releasing what a cancelled task still holds.
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

using kivstest::JsonAnswer;

// Calls the running server's routes as different users and checks the answers against rows read
// straight from its database. Each test builds a World under its own suffix, makes tasks through
// the create route, and then writes by SQL the states that would otherwise need real uploads,
// scans, peers or elapsed time. The search, cancel and retry routes are then judged by status,
// error code and JSON, and by what they left in the task, reservation, approval, event and audit
// tables. The server and the fixture are statics, and background work goes on while a test runs,
// so rows are set up in an order that work cannot disturb.
constexpr int kChunkSize = 1024;
const QString kCreate = QStringLiteral("/api/v2/transfers/outbound-transfers/create");
const QString kSendSrh = QStringLiteral("/api/v2/transfers/outbound-transfers/search");
const QString kRecvSrh = QStringLiteral("/api/v2/transfers/inbound-transfers/search");
const QString kCancel = QStringLiteral("/api/v2/transfers/outbound-transfers/cancel");
const QString kRetry = QStringLiteral("/api/v2/transfers/outbound-transfers/retry");
const QString kHideSend = QStringLiteral("/api/v2/transfers/outbound-transfers/delete");
const QString kSkeleton = QStringLiteral("/api/v2/transfers/outbound-transfers/security-pipeline-skeleton");

// The digest is one character repeated 64 times, so it should be a lower-case hex digit. Two calls
// with the same character describe the same content, while different characters let a search by
// digest pick out one task.
QJsonObject file(const QString &name, qint64 size, char digest)
{
    return QJsonObject{{"name", name}, {"size", size}, {"sha256", QString(64, QLatin1Char(digest))}};
}

// The class passes itself to its base as the template argument, which is how the base can reach
// the static configure() below.
class TaskViewsE2e : public kivstest::StartedServerTest<TaskViewsE2e> {
public:
    static void configure(QJsonObject &c)
    {
        // Multi-tenant mode is what makes the hide routes ask for a corpId, which the cancel test
        // checks with missing_corp_id.
        c.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        // The cancel, retry and sweep tests follow a task's storage reservation, so a created task
        // has to get one.
        c.insert("storage", QJsonObject{{"admissionEnabled", true}});
        // With 1024-byte chunks a 10-byte file takes one chunk, the number that the chunkCnt and
        // missingChunkCnt checks expect.
        c.insert("transfer", QJsonObject{{"chunkSize", kChunkSize}, {"maxChunkCount", 100}});
        c.insert("xfer", QJsonObject{{"pollIntervalMs", 200}});
    }

protected:
    // One corp and its tenant with three ordinary users, plus tokens for an administrator of that
    // tenant and for a user of another one. Ids are kept for the users whose rows the tests write
    // or check by SQL; the administrator and the stranger act through their tokens alone.
    struct World {
        QString corp;
        qint64 tenant = 0, alice = 0, bob = 0, carol = 0;
        QString tokAlice, tokBob, tokCarol, tokAdmin, tokStranger;
    };

    // The token alone decides who is asking, so the same path and body can be tried as sender,
    // recipient, administrator or stranger.
    static JsonAnswer post(const QString &token, const QString &path, const QJsonObject &body)
    {
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body));
    }
    // Reads past the server, straight from its database, so a test can tell what a route stored
    // from what it answered.
    static qint64 num(const QString &sql, const QVariantList &binds = {})
    {
        return kivstest::scalar(s_fx->db(), sql, binds);
    }
    // Several columns are often joined with || into one string to check them together. One NULL
    // makes the whole joined value NULL, which arrives here as an empty string, so nullable
    // columns are wrapped in COALESCE in the query.
    static QString text(const QString &sql, const QVariantList &binds = {})
    {
        return kivstest::queryValue(s_fx->db(), sql, binds).toString();
    }
    // Writes directly to the running server's database and so skips the checks of its routes. The
    // next request, or the next pass of a worker, sees the change.
    static void exec(const QString &sql, const QVariantList &binds = {}) { s_fx->exec(sql, binds); }

    // The suffix goes into the corp names, so tests that share a database do not meet each other's
    // rows. It has to differ from test to test.
    static World world(const QString &s)
    {
        World w;
        w.corp = "corp-" + s;
        w.tenant = s_fx->addTenant(w.corp);
        w.alice = s_fx->addUser(w.tenant, w.corp, "alice");
        w.bob = s_fx->addUser(w.tenant, w.corp, "bob");
        w.carol = s_fx->addUser(w.tenant, w.corp, "carol");
        // create() names appr1 as the approver of its tasks, so this user must exist before the
        // first create.
        s_fx->addApprover(w.tenant, w.corp, "appr1");
        const qint64 admin = s_fx->addUser(w.tenant, w.corp, "admin-" + s, "admin");
        // The stranger is also called alice. A lookup that went by user name without the tenant
        // would show her the first alice's tasks, which the search, cancel and retry tests would
        // notice.
        const qint64 otherTenant = s_fx->addTenant("other-" + s);
        const qint64 stranger = s_fx->addUser(otherTenant, "other-" + s, "alice");
        w.tokAlice = s_fx->sessionFor(w.alice);
        w.tokBob = s_fx->sessionFor(w.bob);
        w.tokCarol = s_fx->sessionFor(w.carol);
        w.tokAdmin = s_fx->sessionFor(admin);
        w.tokStranger = s_fx->sessionFor(stranger);
        return w;
    }

    // A task of alice through the create route; its task id.
    static QString create(const World &w, const QJsonArray &recipients, const QString &subject, const QJsonArray &files)
    {
        // The request states the count and the total size beside the list, so both are derived
        // from the list to agree with it: three files of 10 bytes give fileCnt 3 and totalSize 30.
        qint64 total = 0;
        for (const QJsonValue &f : files)
            total += f.toObject().value("size").toInteger();
        // The sender is always alice. No chunk is uploaded afterwards, so the task stays open,
        // with status W and approval status awaiting_files, until a test changes it.
        const JsonAnswer a = post(w.tokAlice, kCreate,
                                  {{"recipients", recipients},
                                   {"subject", subject},
                                   {"approverUsernames", QJsonArray{"appr1"}},
                                   {"fileList", QJsonObject{{"fileCnt", static_cast<int>(files.size())},
                                                            {"totalSize", total},
                                                            {"fileList", files}}}});
        // An EXPECT, because the ASSERT macros return without a value and cannot stand in a
        // function that returns a string. After a failure the test runs on with whatever task id
        // the answer held.
        EXPECT_EQ(a.status, 200) << a.text();
        return a.data().value("taskId").toString();
    }
    // Routes and the approval tables name a task by its text task_id, while task_file, task_event
    // and xfer_diagnostic refer to this numeric key.
    static qint64 taskPk(const QString &taskId) { return num("SELECT id FROM task WHERE task_id=?", {taskId}); }
    // A task of alice made over into bob's copy of one received from another node, in `status`: its
    // recipient is recorded as creator. Its next pull is a day off, so the worker leaves it alone.
    static QString received(const World &w, const QString &subject, const QString &status)
    {
        const QString taskId = create(w, {"bob"}, subject, {file("a", 10, 'a')});
        // The row comes from the real create route, so its files and its reservation exist
        // already; direction, stage, status and creator are then rewritten. The new status and bob
        // as creator go in by one statement, so no reader sees a half-converted task.
        exec("UPDATE task SET src_node='node-peer', dst_node=local_node, stage='X', status=?, creator_user_id=?, "
             "next_retry_at=CAST(strftime('%s','now') AS INTEGER) + 86400 WHERE task_id=?",
             {status, w.bob, taskId});
        // The file rows follow the task's new stage and status, so that the two levels agree.
        exec("UPDATE task_file SET stage='X', status=? WHERE task_pk=?", {status, taskPk(taskId)});
        return taskId;
    }

    // Waits until `sql` yields a non-zero count (the worker's tick is asynchronous).
    static bool eventually(const QString &sql, const QVariantList &binds, int timeoutMs = 15000)
    {
        // Tries again every 50 ms and gives up with false after the timeout, so the caller has to
        // assert the result. The query should count rows, since any positive number ends the wait.
        return kivstest::waitUntil([&] { return num(sql, binds) > 0; }, timeoutMs, 50);
    }
};

// Keeps the order of the rows, so comparing the result with a list checks the sorting as well as
// the selection. An answer without rows gives an empty list.
QStringList taskIds(const JsonAnswer &a)
{
    QStringList out;
    for (const QJsonValue &v : a.data().value("rows").toArray())
        out << v.toObject().value("taskId").toString();
    return out;
}

// Three tasks that differ in recipients, digest, subject and creation time go through the table of
// filters. Then follow paging, the fields of one row, storage and transfer diagnostics written by
// SQL, and two smaller routes.
TEST_F(TaskViewsE2e, SearchFiltersAsATableOfCases)
{
    const World w = world("search");
    // The recipients overlap on purpose: bob is on t1 and t3, carol on t2 and t3. A filter on
    // either name therefore gives a different pair, and t3 shows that a task with two recipients
    // is found by each of them.
    const QString t1 = create(w, {"bob"}, "季度报告", {file("a.txt", 10, 'a')});
    const QString t2 = create(w, {"carol"}, "abc 合x同", {file("b.txt", 10, 'b')});
    const QString t3 = create(w, {"bob", "carol"}, "周报", {file("c.txt", 10, 'c')});
    // Fixed creation times: t1 oldest.
    exec("UPDATE task SET created_at=? WHERE task_id=?", {1700000000, t1});
    // The steps are an hour each. Tasks created in quick succession could share a second, which
    // would leave newest-first order undecided, and the bounds below need a clear gap on both
    // sides of t2.
    exec("UPDATE task SET created_at=? WHERE task_id=?", {1700003600, t2});
    exec("UPDATE task SET created_at=? WHERE task_id=?", {1700007200, t3});
    // Dropping the seconds moves the bound 20 seconds before t2, since 1700003600 is 20 seconds
    // past a full minute. So t2 and t3 stay in and t1, an hour older, falls out. The text is in
    // local time, so the server has to read it in the same zone.
    const QString begin2 = QDateTime::fromSecsSinceEpoch(1700003600).toString("yyyy-MM-dd HH:mm");
    // This bound names t2's own second. The case expects t2 in the result, so the end bound is
    // inclusive.
    const QString endDate = QDateTime::fromSecsSinceEpoch(1700003600).toString("yyyy-MM-ddTHH:mm:ss");

    // One search and what must come of it. The expected list counts when the status is 200, the
    // error code when it is not.
    struct Case {
        const char *name;
        // Who asks: the same outbound search gives alice three tasks, and gives bob and the other
        // tenant's alice none.
        QString token;
        QString path;
        // An empty object is a search without filters. Values of an unusable form, such as the
        // begin text "soon" or a pageRow of 2.5, are treated as not given, while a whole number
        // out of range (pageRow 0 or 201, pageIdx -1) is refused with 400.
        QJsonObject body;
        int status;
        QStringList expected; // task ids in order (when status is 200)
        const char *error;
    } cases[] = {
        {"all, newest first", w.tokAlice, kSendSrh, {}, 200, {t3, t2, t1}, ""},
        {"keyword in subject", w.tokAlice, kSendSrh, {{"kw", "季度"}}, 200, {t1}, ""},
        // Task ids never hold these characters, so only the subject can match.
        {"underscore keeps its pattern meaning", w.tokAlice, kSendSrh, {{"kw", "合_同"}}, 200, {t2}, ""},
        {"keyword as an upper-case file digest", w.tokAlice, kSendSrh, {{"kw", QString(64, 'B')}}, 200, {t2}, ""},
        {"keyword on a recipient's name", w.tokAlice, kSendSrh, {{"kw", "carol"}}, 200, {t3, t2}, ""},
        {"recipient by name", w.tokAlice, kSendSrh, {{"dst", "carol"}}, 200, {t3, t2}, ""},
        {"recipient by user@node", w.tokAlice, kSendSrh, {{"dst", "bob@node-test"}}, 200, {t3, t1}, ""},
        {"begin bound with minutes only", w.tokAlice, kSendSrh, {{"begin", begin2}}, 200, {t3, t2}, ""},
        {"end bound with T and seconds", w.tokAlice, kSendSrh, {{"end", endDate}}, 200, {t2, t1}, ""},
        {"unparsable begin is ignored", w.tokAlice, kSendSrh, {{"begin", "soon"}}, 200, {t3, t2, t1}, ""},
        {"unknown group", w.tokAlice, kSendSrh, {{"groupId", "G-none"}}, 200, {}, ""},
        {"second page", w.tokAlice, kSendSrh, {{"pageRow", 2}, {"pageIdx", 1}}, 200, {t1}, ""},
        {"fractional page size is absent", w.tokAlice, kSendSrh, {{"pageRow", 2.5}}, 200, {t3, t2, t1}, ""},
        {"page size 0", w.tokAlice, kSendSrh, {{"pageRow", 0}}, 400, {}, "bad_page_row"},
        {"page size 201", w.tokAlice, kSendSrh, {{"pageRow", 201}}, 400, {}, "bad_page_row"},
        {"negative page", w.tokAlice, kSendSrh, {{"pageIdx", -1}}, 400, {}, "bad_page_idx"},
        {"another corp", w.tokAlice, kSendSrh, {{"corpId", "corp-nope"}}, 403, {}, "forbidden"},
        {"bob's inbound", w.tokBob, kRecvSrh, {}, 200, {t3, t1}, ""},
        {"inbound by sender user@node", w.tokBob, kRecvSrh, {{"src", "alice@node-test"}}, 200, {t3, t1}, ""},
        {"inbound sender ending in @", w.tokBob, kRecvSrh, {{"src", "alice@"}}, 200, {}, ""},
        {"bob sent nothing", w.tokBob, kSendSrh, {}, 200, {}, ""},
        {"another tenant's alice", w.tokStranger, kSendSrh, {}, 200, {}, ""},
    };
    for (const Case &c : cases) {
        const JsonAnswer a = post(c.token, c.path, c.body);
        // A wrong status ends the test here, because the checks after it would read an answer of
        // another shape.
        ASSERT_EQ(a.status, c.status) << c.name << " " << a.text();
        if (c.status != 200) {
            EXPECT_EQ(a.code(), QLatin1String(c.error)) << c.name;
            continue;
        }
        // The comparison is exact, so a missing, extra, repeated or misplaced task fails the case.
        EXPECT_EQ(taskIds(a), c.expected) << c.name << " " << a.text();
    }

    // Three tasks at two a page make two pages. The total counts the matches, not the rows on this
    // page; pages are numbered from 0, so page 1 in the table holds t1 alone.
    const JsonAnswer page = post(w.tokAlice, kSendSrh, {{"pageRow", 2}});
    EXPECT_EQ(page.data().value("total").toInt(), 3);
    EXPECT_EQ(page.data().value("pageCnt").toInt(), 2);
    // A page past the end is answered with no rows and the true total, unlike a negative index,
    // which is an error.
    const JsonAnswer beyond = post(w.tokAlice, kSendSrh, {{"pageIdx", 9}});
    EXPECT_TRUE(beyond.data().value("rows").toArray().isEmpty());
    EXPECT_EQ(beyond.data().value("total").toInt(), 3);

    // One row in full: texts, recipients, progress, diagnostics.
    const QJsonObject row = post(w.tokAlice, kSendSrh, {{"kw", "周报"}}).data().value("rows").toArray().at(0).toObject();
    // Only t3 has this subject, so the row is t3: two recipients and one file of 10 bytes.
    // Addresses are written as user@node, with node-test as the local node.
    EXPECT_EQ(row.value("src").toString(), "alice@node-test");
    EXPECT_EQ(row.value("dstDisplayText").toString(), "bob、carol");
    EXPECT_EQ(row.value("recipientCount").toInt(), 2);
    // The recipients come in the order in which the request named them, so index 1 is carol.
    EXPECT_EQ(row.value("recipients").toArray().at(1).toObject().value("dstAddress").toString(), "carol@node-test");
    EXPECT_EQ(row.value("receiverParty").toString(), "node-test");
    EXPECT_EQ(row.value("approvalStatus").toString(), "awaiting_files");
    EXPECT_EQ(row.value("tenantId").toString(), QString::number(w.tenant));
    // The file's single chunk has not been uploaded, so it counts as missing too, and the upload
    // can go on without a restart.
    EXPECT_EQ(row.value("chunkCnt").toInt(), 1);
    EXPECT_EQ(row.value("missingChunkCnt").toInt(), 1);
    EXPECT_TRUE(row.value("uploadResumable").toBool());
    EXPECT_FALSE(row.value("uploadRestartRequired").toBool());
    EXPECT_EQ(row.value("fileList").toArray().at(0).toObject().value("fileAvailability").toString(), "pending");
    EXPECT_EQ(row.value("diagnostic").toObject().value("retryCount").toInt(), 0);
    // Without a storage block the key is left out altogether rather than sent as false. The t2 row
    // further down shows it once a block code is set.
    EXPECT_FALSE(row.contains("storageBlocked"));
    EXPECT_EQ(row.value("time").toString(), QDateTime::fromSecsSinceEpoch(1700007200).toString("yyyy-MM-dd HH:mm:ss"));
    // The inbound view never shows the sender's upload flags.
    const QJsonObject inbound = post(w.tokBob, kRecvSrh, {}).data().value("rows").toArray().at(0).toObject();
    // The first inbound row of bob is t3 again, the task for which alice was just told that the
    // upload can be resumed.
    EXPECT_FALSE(inbound.value("uploadResumable").toBool());
    EXPECT_EQ(inbound.value("receivedAt").toString(), inbound.value("time").toString());

    // A storage wait and a hidden key-service code.
    exec("UPDATE task SET storage_block_code='target_storage_space_insufficient', storage_wait_deadline_at=1, "
         "storage_next_retry_at=1700009999 WHERE task_id=?",
         {t2});
    // The stored code has blanks around it and mixed case. The view must still replace it with the
    // general file_processing_unavailable, in the diagnostic and as the failure reason.
    exec("INSERT INTO xfer_diagnostic(task_pk, peer_node, worker_state, last_error_code, retry_count, updated_at) "
         "VALUES(?, 'peer-x', 'failed', ' ZVL_unwrap_failed ', 2, 5)",
         {taskPk(t1)});
    const JsonAnswer diag = post(w.tokAlice, kSendSrh, {});
    for (const QJsonValue &v : diag.data().value("rows").toArray()) {
        const QJsonObject r = v.toObject();
        if (r.value("taskId").toString() == t2) {
            EXPECT_TRUE(r.value("storageBlocked").toBool());
            // The deadline was set to 1, one second after the epoch, so the wait has expired. The
            // code itself is one that a retry can wake, as the "woken" case of the retry test
            // shows.
            EXPECT_FALSE(r.value("storageRetryable").toBool()) << "deadline passed";
            EXPECT_EQ(r.value("errorCode").toString(), "target_storage_space_insufficient");
            EXPECT_EQ(r.value("nextRetryAt").toInteger(), 1700009999);
            // The test writes no xfer_diagnostic row for t2, so this worker state has to follow
            // from the block on the task.
            EXPECT_EQ(r.value("diagnostic").toObject().value("workerState").toString(), "waiting_for_storage");
        }
        if (r.value("taskId").toString() == t1) {
            EXPECT_EQ(r.value("diagnostic").toObject().value("lastErrorCode").toString(), "file_processing_unavailable");
            EXPECT_EQ(r.value("failureReason").toString(), "file_processing_unavailable");
            EXPECT_EQ(r.value("diagnostic").toObject().value("peerNode").toString(), "peer-x");
        }
    }

    // The scan diagnostics route: administrators search their tenant's records, users are refused.
    const JsonAnswer scans = post(w.tokAdmin, "/api/v2/files/virus-scan-diagnostics/search", {{"pageRow", 5}});
    ASSERT_EQ(scans.status, 200) << scans.text();
    EXPECT_EQ(scans.data().value("pageRow").toInt(), 5);
    EXPECT_EQ(post(w.tokAlice, "/api/v2/files/virus-scan-diagnostics/search", {}).status, 403);

    // The skeleton.
    const JsonAnswer skeleton = post(w.tokAlice, kSkeleton, {});
    ASSERT_EQ(skeleton.status, 200) << skeleton.text();
    // The request names no file. That is answered with 200 and a pipeline whose source says what
    // was lacking, not with an error.
    EXPECT_EQ(skeleton.data().value("securityPipeline").toObject().value("source").toString(), "missing_file_identity");
}

// Puts the three files of one task into three different scan states by rewriting their stored
// steps, then checks the status and message the outbound view derives for each file and the
// completion figure for the whole task.
TEST_F(TaskViewsE2e, PipelineOfFinalisedScanningAndFailedFiles)
{
    const World w = world("pipeline");
    const QString t = create(w, {"bob"}, "三个文件", {file("a", 10, 'a'), file("b", 10, 'd'), file("c", 10, 'e')});
    const qint64 pk = taskPk(t);
    // The keys are collected in ascending id order. The checks below match files by position, so
    // the view has to list the files in this order as well.
    QList<qint64> filePks;
    for (int i = 0; i < 3; ++i)
        filePks << num("SELECT id FROM task_file WHERE task_pk=? ORDER BY id LIMIT 1 OFFSET ?", {pk, i});
    // The create route has already written the steps of each file. The updates below change
    // existing rows and would touch nothing without them, so this has to hold first.
    ASSERT_EQ(num("SELECT COUNT(*) FROM task_security_processing WHERE task_pk=? AND step_key='virus'", {pk}), 3);
    // Finalised: every stage done.
    exec("UPDATE task_security_processing SET status='done', reason_code=NULL, updated_at=100 WHERE file_pk=?",
         {filePks[0]});
    // The file row is finished too, besides its steps; the availability check below expects this
    // file to be available.
    exec("UPDATE task_file SET status='F', stage='D' WHERE id=?", {filePks[0]});
    // Scanning: transfer and hash done, the virus stage active, the rest waiting.
    exec("UPDATE task_security_processing SET status=CASE WHEN step_key IN ('transfer','hash') THEN 'done' WHEN "
         "step_key='virus' THEN 'active' ELSE 'waiting' END, reason_code=NULL, details_json=CASE step_key WHEN 'virus' "
         "THEN '{\"scanStatus\":\"scanning\",\"scanId\":9}' ELSE details_json END, updated_at=100 WHERE file_pk=?",
         {filePks[1]});
    // Failed: the scan found a signature.
    exec("UPDATE task_security_processing SET status=CASE WHEN step_key IN ('transfer','hash') THEN 'done' WHEN "
         "step_key='virus' THEN 'failed' ELSE 'waiting' END, reason_code=CASE step_key WHEN 'virus' THEN "
         "'virus_signature_detected' ELSE NULL END, details_json=CASE step_key WHEN 'virus' THEN "
         "'{\"scanStatus\":\"infected\",\"engineVersion\":\"x\"}' ELSE details_json END, updated_at=100 "
         "WHERE file_pk=?",
         {filePks[2]});

    // The keyword also matches a task id, which gives exactly this task.
    const QJsonObject row = post(w.tokAlice, kSendSrh, {{"kw", t}}).data().value("rows").toArray().at(0).toObject();
    const QJsonArray files = row.value("fileList").toArray();
    // The loop below reads three positions, so a shorter list ends the test here and prints the
    // row.
    ASSERT_EQ(files.size(), 3) << QJsonDocument(row).toJson().toStdString();
    // The entries stand in the order of filePks: finalised, scanning, failed.
    struct Expect {
        const char *status;
        const char *message;
    } expected[] = {{"done", "全部适用安全处理阶段已完成"},
                    {"processing", "正在扫描威胁特征"},
                    {"failed", "检测到风险文件，已阻止使用"}};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject p = files.at(i).toObject().value("securityPipeline").toObject();
        EXPECT_TRUE(p.value("ready").toBool()) << i << QJsonDocument(p).toJson().toStdString();
        EXPECT_EQ(p.value("status").toString(), expected[i].status) << i;
        EXPECT_EQ(p.value("message").toString(), expected[i].message) << i;
        // The pipeline is read from the steps stored for the file, unlike the skeleton answer,
        // which had no file to go by.
        EXPECT_EQ(p.value("source").toString(), "file_frozen_plan");
    }
    EXPECT_EQ(files.at(0).toObject().value("fileAvailability").toString(), "available");
    // The steps run transfer, hash, virus, so the virus step is at index 2; the next check
    // confirms its key.
    const QJsonObject virus = files.at(2).toObject().value("securityPipeline").toObject().value("steps").toArray().at(2).toObject();
    EXPECT_EQ(virus.value("key").toString(), "virus");
    EXPECT_EQ(virus.value("scanStatus").toString(), "infected");
    // The stored details also hold an engineVersion. The view lifts scanStatus out of them and
    // must not pass the raw details on.
    EXPECT_FALSE(virus.contains("details"));
    const QJsonObject flow = row.value("securityFlowCompletion").toObject();
    EXPECT_TRUE(flow.value("ready").toBool()) << QJsonDocument(flow).toJson().toStdString();
    EXPECT_EQ(flow.value("coveredFileCount").toInt(), 3);
    const qint64 total = flow.value("totalStageCount").toInteger();
    // The total is the divisor below, so it must not be zero.
    EXPECT_GT(total, 0);
    // The number of steps in a plan is not fixed here, so the percentage is worked out again from
    // the two counts in the same answer. For example, 9 completed stages of 15 must give 60.
    EXPECT_DOUBLE_EQ(flow.value("percent").toDouble(),
                     double(flow.value("completedStageCount").toInteger()) / double(total) * 100.0);
}

// First come the refusals, which must change nothing, then one real cancel with its traces in the
// tables. After that the test covers a repeated cancel, hiding, a finished task and two tasks with
// a send approval.
TEST_F(TaskViewsE2e, CancelWithItsConflictsAndTheReleasedReservation)
{
    const World w = world("cancel");
    const QString t = create(w, {"bob"}, "取消", {file("a", 10, 'a')});
    const qint64 pk = taskPk(t);
    // Read before the cancel, so that the release can be checked by this id whatever the cancel
    // does to the task row.
    const QString reservation = text("SELECT storage_reservation_id FROM task WHERE id=?", {pk});
    // With an empty id the later count of active rows would be zero without showing anything.
    ASSERT_FALSE(reservation.isEmpty());
    const QString pulling = received(w, "接收中", "R");
    // Three materials on the same task: M1 is an attachment without an expiry, M2 an attachment
    // that already expires at 2000, M3 a note without an expiry. The cancel may set an expiry on
    // M1 alone.
    exec("INSERT INTO approval_material(corp_id, tenant_id, material_id, approval_type, target_type, target_id, "
         "material_kind, created_by, created_at, updated_at, material_expires_at) VALUES(?, ?, 'M1', 'send', 'task', ?, "
         "'attachment', ?, 1000, 1000, NULL), (?, ?, 'M2', 'send', 'task', ?, 'attachment', ?, 1000, 1000, 2000), "
         "(?, ?, 'M3', 'send', 'task', ?, 'note', ?, 1000, 1000, NULL)",
         {w.corp, w.tenant, t, w.alice, w.corp, w.tenant, t, w.alice, w.corp, w.tenant, t, w.alice});

    // A task of another tenant gets the same 404 as one that does not exist, so the answer does
    // not reveal it. Users of the same tenant who are not the sender get 403, the administrator
    // included.
    struct Refusal {
        const char *name;
        QString token;
        QJsonObject body;
        int status;
        const char *error;
    } refusals[] = {
        {"no task id", w.tokAlice, {}, 400, "bad_task_cancel_request"},
        {"task id not a string", w.tokAlice, {{"taskId", 5}}, 400, "bad_task_cancel_request"},
        {"unknown task", w.tokAlice, {{"taskId", "NOPE"}}, 404, "not_found"},
        {"another tenant", w.tokStranger, {{"taskId", t}}, 404, "not_found"},
        {"a recipient", w.tokBob, {{"taskId", t}}, 403, "only_sender_can_cancel"},
        {"an administrator who did not create it", w.tokAdmin, {{"taskId", t}}, 403, "only_sender_can_cancel"},
        // Its sender's task would wait for ever for the pull the cancel stops.
        {"the recipient of a task received from another node", w.tokBob, {{"taskId", pulling}}, 403,
         "only_sender_can_cancel"},
    };
    for (const Refusal &r : refusals) {
        const JsonAnswer a = post(r.token, kCancel, r.body);
        EXPECT_EQ(a.status, r.status) << r.name << " " << a.text();
        EXPECT_EQ(a.code(), QLatin1String(r.error)) << r.name;
    }
    // None of the refusals may have written anything: the task is still W.
    EXPECT_EQ(text("SELECT status FROM task WHERE id=?", {pk}), "W");
    // The received task must keep both its status and its space. text() reads a single value, so
    // the join is narrowed to the reservation's data volume.
    EXPECT_EQ(text("SELECT t.status || '|' || r.state FROM task t JOIN storage_reservation r ON "
                   "r.reservation_id=t.storage_reservation_id WHERE t.task_id=? AND r.volume_role='data'",
                   {pulling}),
              "R|active");

    const JsonAnswer a = post(w.tokAlice, kCancel, {{"taskId", t}});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data().value("status").toString(), "C");
    EXPECT_FALSE(a.data().value("existing").toBool());
    // The clean-up is already finished when the answer arrives, so the release can be checked at
    // once without waiting for a worker.
    EXPECT_EQ(a.data().value("cleanupStatus").toString(), "done");
    EXPECT_EQ(a.data().value("cleanupTaskCount").toInt(), 1);
    EXPECT_EQ(text("SELECT status || '|' || approval_status FROM task WHERE id=?", {pk}), "C|canceled");
    EXPECT_EQ(num("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id=? AND state='active'", {reservation}), 0);
    // The count above shows that nothing is active any more; this one shows that the rows still
    // exist and give the cancel as their reason.
    EXPECT_GE(num("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id=? AND release_reason='task_cancelled'",
                  {reservation}),
              1);
    EXPECT_EQ(num("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='cleanup.requested'", {pk}), 1);
    // The inner query fixes the order, and COALESCE keeps M3 in the list, since group_concat
    // leaves out NULL values. M1 gets seven days on top of its timestamps of 1000, so 1000 +
    // 604800 = 605800, while M2 keeps 2000.
    EXPECT_EQ(text("SELECT group_concat(material_id || ':' || COALESCE(material_expires_at, 'NULL'), ',') FROM "
                   "(SELECT * FROM approval_material WHERE target_id=? ORDER BY material_id)",
                   {t}),
              QStringLiteral("M1:%1,M2:2000,M3:NULL").arg(1000 + 7 * 86400));
    EXPECT_EQ(num("SELECT COUNT(*) FROM audit_event WHERE event_type='task.cancel' AND task_id=?", {t}), 1);
    // This count is not tied to a task or a tenant, so it can only be a lower bound; the refusals
    // above supply the rows.
    EXPECT_GE(num("SELECT COUNT(*) FROM audit_event WHERE event_type='task.cancel.failure'"), 1);
    // The recipient no longer sees it; the sender still does.
    EXPECT_FALSE(taskIds(post(w.tokBob, kRecvSrh, {})).contains(t));
    EXPECT_TRUE(taskIds(post(w.tokAlice, kSendSrh, {})).contains(t));

    // A second cancel is no error and writes no second clean-up event.
    const JsonAnswer again = post(w.tokAlice, kCancel, {{"taskId", t}});
    ASSERT_EQ(again.status, 200) << again.text();
    EXPECT_TRUE(again.data().value("existing").toBool());
    EXPECT_EQ(num("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='cleanup.requested'", {pk}), 1);

    // Hiding it from the outbound list (the administration gate wants the corp named in a
    // multi-tenant deployment).
    EXPECT_EQ(post(w.tokAlice, kHideSend, {{"taskId", t}}).code(), "missing_corp_id");
    const JsonAnswer hide = post(w.tokAlice, kHideSend, {{"taskId", t}, {"corpId", w.corp}});
    ASSERT_EQ(hide.status, 200) << hide.text();
    // The list just above still held this cancelled task for its sender, so the hiding is what
    // removed it.
    EXPECT_FALSE(taskIds(post(w.tokAlice, kSendSrh, {})).contains(t));

    // A finished task cannot be cancelled and stays as it was.
    const QString done = create(w, {"bob"}, "完成", {file("a", 10, 'a')});
    exec("UPDATE task SET status='F' WHERE task_id=?", {done});
    const JsonAnswer finished = post(w.tokAlice, kCancel, {{"taskId", done}});
    EXPECT_EQ(finished.status, 409) << finished.text();
    EXPECT_EQ(finished.code(), "state_conflict");
    // The conflict must leave the finished status in place, not merely report an error.
    EXPECT_EQ(text("SELECT status FROM task WHERE task_id=?", {done}), "F");
    // A task whose send approval waits: the request closes with the cancel, once.
    const QString waiting = create(w, {"bob"}, "审批中", {file("a", 10, 'a')});
    const QString requestId = "REQ-" + waiting;
    // The request names the task in target_id, and the update below names the request on the task,
    // so the two point at each other as a filed approval does.
    exec("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, target_id, status, "
         "created_at, updated_at) VALUES(?, ?, ?, 'send', 'task', ?, 'pending', 1, 1)",
         {w.corp, w.tenant, requestId, waiting});
    // Two levels, one open and one not yet reached. The cancel has to close both, hence the
    // expected "skipped,skipped".
    exec("INSERT INTO approval_step(request_id, level, status) VALUES(?, 1, 'pending'), (?, 2, 'waiting')",
         {requestId, requestId});
    exec("UPDATE task SET approval_status='pending', approval_request_id=? WHERE task_id=?", {requestId, waiting});
    ASSERT_EQ(post(w.tokAlice, kCancel, {{"taskId", waiting}}).status, 200);
    EXPECT_EQ(text("SELECT status FROM approval_request WHERE request_id=?", {requestId}), "canceled");
    EXPECT_EQ(text("SELECT group_concat(status, ',') FROM approval_step WHERE request_id=?", {requestId}), "skipped,skipped");
    // The event names alice, who cancelled, as the actor.
    EXPECT_EQ(num("SELECT COUNT(*) FROM approval_event WHERE request_id=? AND event_type='canceled' AND "
                  "comment='task canceled' AND actor_user_id=?",
                  {requestId, w.alice}),
              1);
    EXPECT_EQ(text("SELECT approval_status FROM task WHERE task_id=?", {waiting}), "canceled");
    ASSERT_EQ(post(w.tokAlice, kCancel, {{"taskId", waiting}}).status, 200);
    // Counted without an event type, so the second cancel may not add an approval event of any
    // kind.
    EXPECT_EQ(num("SELECT COUNT(*) FROM approval_event WHERE request_id=?", {requestId}), 1);
    // The finalisation files the send approval while the cancel is on its way (here: as the
    // cancel's write lands); the request still closes with the task.
    const QString filing = create(w, {"bob"}, "提交中", {file("a", 10, 'a')});
    const QString filed = "REQ-" + filing;
    exec("UPDATE task SET approval_status='awaiting_files' WHERE task_id=?", {filing});
    // The trigger fires inside the cancel's own insert of its task.cancelled event. Before that
    // moment no request exists, so the test passes only if the cancel looks for an open request
    // after this write. The values are put into the text because SQLite allows no bound parameters
    // in a trigger. The first arg() call fills %1 and %2, the next two fill %3 and %4.
    exec(QStringLiteral("CREATE TRIGGER file_send_approval AFTER INSERT ON task_event WHEN "
                        "NEW.event_type='task.cancelled' AND NEW.task_id='%1' BEGIN "
                        "INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, "
                        "target_id, status, created_at, updated_at) VALUES('%2', %3, '%4', 'send', 'task', '%1', "
                        "'pending', 1, 1); "
                        "INSERT INTO approval_step(request_id, level, status) VALUES('%4', 1, 'pending'); "
                        "UPDATE task SET approval_status='pending', approval_request_id='%4' WHERE task_id='%1'; END")
             .arg(filing, w.corp)
             .arg(w.tenant)
             .arg(filed));
    ASSERT_EQ(post(w.tokAlice, kCancel, {{"taskId", filing}}).status, 200);
    // A trigger stays in the database until it is dropped, so it goes as soon as the one cancel it
    // serves is over.
    exec("DROP TRIGGER file_send_approval");
    EXPECT_EQ(text("SELECT status FROM approval_request WHERE request_id=?", {filed}), "canceled");
    EXPECT_EQ(text("SELECT group_concat(status, ',') FROM approval_step WHERE request_id=?", {filed}), "skipped");
    EXPECT_EQ(text("SELECT approval_status FROM task WHERE task_id=?", {filing}), "canceled");

    const JsonAnswer hideOpen =
        post(w.tokAlice, kHideSend, {{"taskId", create(w, {"bob"}, "x", {file("a", 1, 'a')})}, {"corpId", w.corp}});
    // This task was created a moment ago and is still open; a task has to be over before its
    // sender can hide it.
    EXPECT_EQ(hideOpen.status, 409);
    EXPECT_EQ(hideOpen.code(), "state_conflict");
    // The recipient hides the cancelled task from the inbound side only.
    const JsonAnswer hideRecv =
        post(w.tokBob, "/api/v2/transfers/inbound-transfers/delete", {{"taskId", t}, {"corpId", w.corp}});
    EXPECT_EQ(hideRecv.status, 200) << hideRecv.text();
    EXPECT_EQ(hideRecv.data().value("side").toString(), "recv");
    // One row from alice's hiding above and one from bob's: each user hides the task for himself,
    // and neither row replaces the other.
    EXPECT_EQ(num("SELECT COUNT(*) FROM task_user_visibility WHERE task_pk=? AND visible=0", {pk}), 2);
}

// Takes one task through the kinds of retry in turn: restarting it after a failure, waking a
// storage wait, and waking a send to another node. Each part writes the task's state anew by SQL,
// since the retry before it has changed it.
TEST_F(TaskViewsE2e, RetryRestartsWithAFreshReservationOrWakesAStorageWait)
{
    const World w = world("retry");
    const QString t = create(w, {"bob"}, "重试", {file("a", 10, 'a')});
    const qint64 pk = taskPk(t);
    const QString oldReservation = text("SELECT storage_reservation_id FROM task WHERE id=?", {pk});
    // What the old reservation had granted but not yet used. The fresh reservation is later
    // expected to grant exactly this amount.
    const qint64 oldGranted = num("SELECT SUM(granted_bytes - consumed_bytes) FROM storage_reservation WHERE "
                                  "reservation_id=? AND volume_role='data'",
                                  {oldReservation});

    // Open task: nothing to retry.
    JsonAnswer a = post(w.tokAlice, kRetry, {{"taskId", t}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), "state_conflict");

    // A download still reads the content: leased before the task fails.
    const qint64 objectId = num("SELECT content_object_id FROM task_file WHERE task_pk=?", {pk});
    // The lease has no expiry time, so it holds until the test itself marks it released further
    // down.
    exec("INSERT INTO processing_lease(lease_id, content_object_id, corp_id, tenant_id, lease_type, state, expires_at, "
         "created_at, updated_at) VALUES('L-retry', ?, ?, ?, 'download', 'active', NULL, 1, 1)",
         {objectId, w.corp, w.tenant});
    exec("UPDATE task SET status='E', error_code='xfer_failed' WHERE id=?", {pk});
    exec("UPDATE task_file SET status='E' WHERE task_pk=?", {pk});
    // The counters are deliberately not zero (4 failures, next attempt at 99), so that the reset
    // made by a successful retry shows.
    exec("INSERT INTO xfer_diagnostic(task_pk, worker_state, last_error_code, retry_count, next_retry_at, updated_at) "
         "VALUES(?, 'failed', 'peer_down', 4, 99, 5)",
         {pk});
    // A recipient may read the task but not retry it, nor retry the pull of a task received from
    // another node, which records its recipient as creator.
    const QString failedPull = received(w, "接收失败", "E");
    // On the second task bob is the recorded creator, so a check that compared the user with the
    // creator alone would let him through.
    for (const QString &task : {t, failedPull}) {
        a = post(w.tokBob, kRetry, {{"taskId", task}});
        EXPECT_EQ(a.status, 403) << task.toStdString() << " " << a.text();
        EXPECT_EQ(a.code(), "only_sender_can_retry") << task.toStdString();
    }
    EXPECT_EQ(text("SELECT status FROM task WHERE task_id=?", {failedPull}), "E");
    a = post(w.tokStranger, kRetry, {{"taskId", t}});
    EXPECT_EQ(a.status, 404);
    a = post(w.tokAlice, kRetry, {});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), "bad_task_retry_request");

    // Content still leased: refused, the old reservation kept (the live lease also keeps the
    // storage refresh from letting the failed task's reservation go).
    a = post(w.tokAlice, kRetry, {{"taskId", t}});
    EXPECT_EQ(a.status, 409) << a.text();
    EXPECT_EQ(a.code(), "task_retry_active_processing_lease");
    // The refusal leaves the failed status and the reservation id as they were, so the same task
    // can be retried once the lease is gone.
    EXPECT_EQ(text("SELECT status || '|' || storage_reservation_id FROM task WHERE id=?", {pk}), "E|" + oldReservation);
    exec("UPDATE processing_lease SET state='released' WHERE lease_id='L-retry'");

    // The administrator restarts it: a new reservation for what the old one still lacked.
    a = post(w.tokAdmin, kRetry, {{"taskId", t}});
    // An administrator may retry a task that is not his own, although the cancel test refuses him
    // the cancel.
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data().value("status").toString(), "W");
    const QString newReservation = text("SELECT storage_reservation_id FROM task WHERE id=?", {pk});
    EXPECT_NE(newReservation, oldReservation);
    EXPECT_EQ(text("SELECT status || '|' || COALESCE(error_code, '') FROM task WHERE id=?", {pk}), "W|");
    EXPECT_EQ(num("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id=? AND state='active'", {oldReservation}), 0);
    // Released by the retry ("task_retry_replaced"), or just before it by the storage refresh,
    // which lets a failed task's reservation go once no lease holds its content.
    EXPECT_GE(num("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id=? AND release_reason IS NOT NULL",
                  {oldReservation}),
              1);
    // The count of rows that are active and owned by this task must equal the count of rows under
    // the new id, so no part of the reservation may be inactive or belong to another owner.
    EXPECT_EQ(num("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id=? AND state='active' AND owner_type='task' "
                  "AND owner_key=?",
                  {newReservation, t}),
              num("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id=?", {newReservation}));
    EXPECT_EQ(num("SELECT granted_bytes FROM storage_reservation WHERE reservation_id=? AND volume_role='data'",
                  {newReservation}),
              oldGranted);
    EXPECT_GE(num("SELECT reserved_inodes FROM storage_reservation WHERE reservation_id=? AND volume_role='data'",
                  {newReservation}),
              4 + 1);
    // The old failure is wiped: the count goes from 4 to 0, and the error code and the next
    // attempt become NULL. COALESCE keeps those two visible in the joined text.
    EXPECT_EQ(text("SELECT worker_state || '|' || retry_count || '|' || COALESCE(last_error_code, 'NULL') || '|' || "
                   "COALESCE(next_retry_at, 'NULL') FROM xfer_diagnostic WHERE task_pk=?",
                   {pk}),
              "manual_retry|0|NULL|NULL");
    EXPECT_EQ(text("SELECT status FROM task_file WHERE task_pk=?", {pk}), "W");
    // Exactly one, although several retries were refused before: a refusal must not be recorded
    // under task.retry.
    EXPECT_EQ(num("SELECT COUNT(*) FROM audit_event WHERE event_type='task.retry' AND task_id=?", {t}), 1);

    // A storage wait is woken; one past its deadline or blocked by a peer is not.
    struct Wait {
        // In the rows below a deadline of 0 stands for none and is stored as NULL, while 1 is long
        // past. The second case has no deadline and counts as expired because the task has already
        // failed.
        const char *name;
        const char *status;
        const char *code;
        qint64 deadline;
        int httpStatus;
        const char *error;
    } waits[] = {
        {"past its deadline", "W", "target_storage_space_insufficient", 1, 409, "storage_wait_expired"},
        {"failed while waiting", "E", "target_storage_space_insufficient", 0, 409, "storage_wait_expired"},
        {"peer without admission", "W", "peer_storage_admission_unsupported", 0, 409, "storage_wait_not_retryable"},
        {"not a storage code", "W", "something_else", 0, 409, "storage_wait_not_retryable"},
        {"woken", "W", "target_storage_space_insufficient", 0, 200, ""},
    };
    // The successful case has to stay last: the checks after the loop read the answer it leaves in
    // a.
    for (const Wait &c : waits) {
        exec("UPDATE task SET status=?, storage_block_code=?, storage_wait_deadline_at=?, next_retry_at=NULL WHERE id=?",
             {c.status, c.code, c.deadline > 0 ? QVariant(c.deadline) : QVariant(), pk});
        a = post(w.tokAlice, kRetry, {{"taskId", t}});
        EXPECT_EQ(a.status, c.httpStatus) << c.name << " " << a.text();
        EXPECT_EQ(a.code(), QLatin1String(c.error)) << c.name;
    }
    EXPECT_EQ(a.data().value("storageWaitState").toString(), "waiting_for_storage");
    EXPECT_EQ(a.data().value("storageBlockCode").toString(), "target_storage_space_insufficient");
    // The time given in the answer must be the one stored on the task, so the caller is told when
    // the next attempt is really due.
    EXPECT_EQ(num("SELECT next_retry_at FROM task WHERE id=?", {pk}), a.data().value("storageNextRetryAt").toInteger());
    EXPECT_EQ(text("SELECT worker_state FROM xfer_diagnostic WHERE task_pk=?", {pk}), "manual_storage_retry");
    // One event for five requests: the four refused ones leave none.
    EXPECT_EQ(num("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='task.storage_manual_retry' AND "
                  "reason_code='target_storage_space_insufficient'",
                  {pk}),
              1);

    // A send to another node, parked because the peer refused it (no storage admission there) or
    // waiting for its next counted attempt, is woken at once by its sender and by an
    // administrator: the peer may have been mended meanwhile. Its count of failures stays.
    const qint64 later = QDateTime::currentSecsSinceEpoch() + 3000;
    // The block code is a QVariant so that an empty one is stored as NULL. The token is a pointer
    // into w, which outlives the loop.
    struct Parked {
        const char *name;
        QVariant blockCode;
        const QString *token;
    } parked[] = {
        {"peer without admission", "peer_storage_admission_unsupported", &w.tokAlice},
        {"counted retry wait, sender", QVariant(), &w.tokAlice},
        {"counted retry wait, administrator", QVariant(), &w.tokAdmin},
    };
    for (const Parked &c : parked) {
        // The far destination makes the difference: the same peer code was refused as not
        // retryable in the table above, where the task still had a local recipient. The state is
        // written again for each case, because the previous wake has moved next_retry_at.
        exec("UPDATE task SET dst_node='node-far', status='W', retry_count=2, storage_block_code=?, "
             "storage_wait_deadline_at=NULL, next_retry_at=? WHERE id=?",
             {c.blockCode, later, pk});
        a = post(*c.token, kRetry, {{"taskId", t}});
        EXPECT_EQ(a.status, 200) << c.name << " " << a.text();
        // The stored time was 3000 seconds ahead, so a value no later than now can only come from
        // the wake.
        EXPECT_LE(num("SELECT next_retry_at FROM task WHERE id=?", {pk}), QDateTime::currentSecsSinceEpoch()) << c.name;
        EXPECT_EQ(num("SELECT retry_count FROM task WHERE id=?", {pk}), 2) << c.name;
    }
    // Two events for three wakes, which matches the two cases that carry no block code.
    EXPECT_EQ(num("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='task.xfer_manual_retry'", {pk}), 2);
    // Due already: nothing to wake.
    a = post(w.tokAlice, kRetry, {{"taskId", t}});
    // The last wake left next_retry_at at or before now, so the task is due and there is no wait
    // left to shorten.
    EXPECT_EQ(a.status, 409) << a.text();
    EXPECT_EQ(a.code(), "state_conflict");
}

// Brings two cancelled tasks back to the state of holding an active reservation, one at the end of
// its grace hour and one well within it, and waits for the worker to release the first and spare
// the second.
TEST_F(TaskViewsE2e, FinalizeWorkerReleasesWhatACancelledTaskStillHolds)
{
    const World w = world("sweep");
    // Two cancelled tasks whose release at cancel time is undone (as if it had failed): one whose
    // grace hour ends now, one cancelled a moment ago. (The worker read every cancelled task when
    // it started; after that it reads those whose grace hour ends, so the older one is dated to
    // the end of its hour, as a real one would reach it, not further back.)
    const QString old = create(w, {"bob"}, "清理", {file("a", 10, 'a')});
    const QString recent = create(w, {"bob"}, "刚取消", {file("a", 10, 'a')});
    const qint64 oldPk = taskPk(old);
    // Filled in the order of the loop, so index 0 belongs to the old task and index 1 to the
    // recent one.
    QStringList reservations;
    for (const QString &t : {old, recent}) {
        reservations << text("SELECT storage_reservation_id FROM task WHERE task_id=?", {t});
        ASSERT_EQ(post(w.tokAlice, kCancel, {{"taskId", t}}).status, 200);
    }
    // Both undone in one statement, so the worker's next pass sees both or neither.
    exec("UPDATE storage_reservation SET state='active', released_at=NULL, release_reason=NULL WHERE reservation_id IN "
         "(?, ?)",
         {reservations[0], reservations[1]});
    // The cancel has already written this event. Left in place it would end the wait below at
    // once, before the worker had done anything.
    exec("DELETE FROM task_event WHERE task_pk=? AND event_type='cleanup.requested'", {oldPk});
    // This comes last because it is what puts the task within the worker's reach. By now the
    // reservation is active again and the old event is gone, so the next such event must come from
    // the worker.
    exec("UPDATE task SET cancelled_at=CAST(strftime('%s','now') AS INTEGER)-3600 WHERE id=?", {oldPk});
    ASSERT_TRUE(eventually("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='cleanup.requested'", {oldPk}));
    // Read right after the event is seen, without a further wait, so the release has to be visible
    // no later than the event.
    EXPECT_EQ(num("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id=? AND state='active'", {reservations[0]}),
              0);
    // The pass that released the old task left the recent one alone: it is within its hour.
    EXPECT_GE(num("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id=? AND state='active'", {reservations[1]}),
              1);
}

} // namespace
