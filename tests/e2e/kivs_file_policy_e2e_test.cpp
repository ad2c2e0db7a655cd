// Outbound file-access policies and extract links over real HTTP against the started server: the
// policy lifecycle (set, update, revoke, search) with who may do what, the bounded guessing of
// extract codes (public and signed-in), per-file download counts spent once per counted download
// while an extract grant stays reusable until the policy ends, and public opens that show only the
// files a link covers.
#include "support/kivs_suite_server.h"
#include "support/kivs_test_support.h"
#include "task/kivs_download_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace {

using kivstest::JsonAnswer;

const QString kSet = QStringLiteral("/api/v2/policies/file-access-policies/set");
const QString kSearch = QStringLiteral("/api/v2/policies/file-access-policies/search");
const QString kUpdate = QStringLiteral("/api/v2/policies/file-access-policies/update");
const QString kRevoke = QStringLiteral("/api/v2/policies/file-access-policies/revoke");
const QString kOpen = QStringLiteral("/api/v2/extract-links/extract-access/extract-open");
const QString kVerify = QStringLiteral("/api/v2/extract-links/extract-access/extract-verify-code");
const QString kPublicOpen = QStringLiteral("/api/public/v2/extract-links/extract-access/public-extract-open");
const QString kPublicVerify = QStringLiteral("/api/public/v2/extract-links/extract-access/public-extract-verify-code");
const QString kPublicDownload = QStringLiteral("/api/public/v2/file-access/task-extract/download");

// A task of alice's with finished, stored files.
struct SentTask {
    QString taskId;
    QStringList fileIds;
};

class FilePolicyE2e : public kivstest::StartedServerTest<FilePolicyE2e> {
public:
    static void configure(QJsonObject &config)
    {
        config.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        const QString keyPath = QFileInfo(config.value("dataRoot").toString()).dir().filePath("master.key");
        config.insert("crypto", QJsonObject{{"enabled", true}, {"bulkProvider", "openssl"}, {"masterKeyPath", keyPath}});
    }

protected:
    static void SetUpTestSuite()
    {
        StartedServerTest::SetUpTestSuite();
        if (!s_suite->started())
            return;
        ASSERT_TRUE(s_fx->waitForStartUpContentPass());
        const qint64 tenant = s_fx->addTenant("corp-pol");
        s_fx->addApprover(tenant, "corp-pol", "appr1");
        s_tenant = tenant;
        s_aliceId = s_fx->addUser(tenant, "corp-pol", "alice");
        s_alice = s_fx->sessionFor(s_aliceId);
        s_bobId = s_fx->addUser(tenant, "corp-pol", "bob");
        s_bob = s_fx->sessionFor(s_bobId);
        s_root = s_fx->sessionFor(s_fx->addUser(tenant, "corp-pol", "root", "admin"));
    }

    static JsonAnswer call(const QString &token, const QString &path, const QJsonObject &body)
    {
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body));
    }

    // A task from alice to bob whose `count` files are finished and stored (plain, or encrypted).
    static SentTask sendTask(int count, bool encrypted = false)
    {
        QJsonArray files;
        QList<QByteArray> contents;
        qint64 total = 0;
        for (int i = 0; i < count; ++i) {
            contents << kivsdownloadtest::patternBytes(1000 + i, 7 + i);
            total += contents.last().size();
            files.append(QJsonObject{{"name", QStringLiteral("part-%1.bin").arg(i)},
                                     {"size", contents.last().size()},
                                     {"sha256", kivsdownloadtest::sha256Hex(contents.last())}});
        }
        const JsonAnswer created =
            call(s_alice, "/api/v2/transfers/outbound-transfers/create",
                 {{"recipients", QJsonArray{"bob"}},
                  {"subject", "policies"},
                  {"approverUsernames", QJsonArray{"appr1"}},
                  {"fileList", QJsonObject{{"fileCnt", count}, {"totalSize", total}, {"fileList", files}}}});
        EXPECT_EQ(created.status, 200) << created.text();
        SentTask task;
        task.taskId = created.data().value("taskId").toString();
        s_fx->exec("UPDATE task SET status='F', approval_status='approved' WHERE task_id=?", {task.taskId});
        const qint64 taskPk = s_fx->exec("SELECT id FROM task WHERE task_id=?", {task.taskId}).toLongLong();
        for (int i = 0; i < count; ++i) {
            const QString fileId = created.data().value("files").toArray().at(i).toObject().value("fileId").toString();
            const qint64 filePk =
                s_fx->exec("SELECT id FROM task_file WHERE task_pk=? AND file_id=?", {taskPk, fileId}).toLongLong();
            kivsdownloadtest::storeTaskFile(s_fx->config(), s_fx->db(), taskPk, filePk, contents.at(i), encrypted);
            task.fileIds << fileId;
        }
        return task;
    }

    // A policy of alice's on the task (and file, when given); its id.
    static QString setPolicy(const SentTask &task, const QJsonObject &extra = {}, const QString &fileId = {})
    {
        QJsonObject body = extra;
        body.insert("taskId", task.taskId);
        if (!fileId.isEmpty())
            body.insert("fileId", fileId);
        const JsonAnswer a = call(s_alice, kSet, body);
        EXPECT_EQ(a.status, 200) << a.text();
        return a.data().value("policyId").toString();
    }

    // The policy as alice's search shows it.
    static QJsonObject searchedPolicy(const QString &policyId)
    {
        const JsonAnswer a = call(s_alice, kSearch, {{"pageRow", 500}});
        for (const QJsonValue &row : a.data().value("rows").toArray()) {
            if (row.toObject().value("policyId").toString() == policyId)
                return row.toObject();
        }
        return {};
    }

    static QJsonObject fileEntry(const QJsonObject &view, const QString &fileId)
    {
        for (const QJsonValue &f : view.value("files").toArray()) {
            if (f.toObject().value("fileId").toString() == fileId)
                return f.toObject();
        }
        return {};
    }

    // Attempts are counted in minutes aligned to the epoch: a run of attempts starts early enough
    // in a minute to end in it.
    static void startEarlyInAMinute()
    {
        ASSERT_TRUE(kivstest::waitUntil([] { return QDateTime::currentSecsSinceEpoch() % 60 < 40; }, 30000, 200));
    }

    static inline qint64 s_tenant = 0;
    static inline qint64 s_aliceId = 0;
    static inline QString s_alice;
    static inline qint64 s_bobId = 0;
    static inline QString s_bob;
    static inline QString s_root;
};

// Each step of a policy's life, in order, by whoever takes it: what it answers. Only the creator
// or an administrator changes a policy; ids are the server's own; a given id must exist.
TEST_F(FilePolicyE2e, PolicyLifecycleFollowsItsRules)
{
    const SentTask task = sendTask(2);
    const QString policyId = setPolicy(task, {{"extractCode", " 4711 "}, {"extractCountLimit", 3}});
    ASSERT_TRUE(policyId.startsWith("FOP")) << policyId.toStdString();
    // A library share of alice's: a task policy never takes its place.
    const QString share = QStringLiteral("EX-") + task.taskId;
    s_fx->exec("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, permission_mode, "
               "created_by, approval_status, created_at, updated_at) VALUES('corp-pol', ?, ?, '__library__', 'FL1', "
               "'download', ?, 'pending', 1, 1)",
               {s_tenant, share, s_aliceId});
    // A task bob received from another node: its sender's rule, recorded under bob's name as its
    // recipient, binds bob.
    const QString received = QStringLiteral("01JRECEIVED000000000000000");
    const QString mirrored = QStringLiteral("FOPRECEIVED") + task.taskId;
    s_fx->exec("INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, creator_user_id, src_user, "
               "dst_user, stage, status, approval_status, created_at, updated_at) SELECT local_node, 'peer-x', "
               "local_node, corp_id, tenant_id, ?, ?, 'carol', 'bob', 'X', 'F', 'approved', 1, 1 FROM task WHERE "
               "task_id=?",
               {received, s_bobId, task.taskId});
    s_fx->exec("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, permission_mode, "
               "created_by, approval_status, created_at, updated_at, valid_until) VALUES('corp-pol', ?, ?, ?, NULL, "
               "'previewOnly', ?, 'approved', 1, 1, ?)",
               {s_tenant, mirrored, received, s_bobId, QDateTime::currentSecsSinceEpoch() + 86400});
    struct Step {
        const char *name;
        QString token;
        QString path;
        QJsonObject body;
        int status;
        const char *code; // "" for success
    };
    const std::vector<Step> steps{
        {"the recipient of a received task sets no rule on it", s_bob, kSet, {{"taskId", received}}, 403,
         "permission_denied"},
        {"nor replaces its sender's rule", s_bob, kSet, {{"taskId", received}, {"policyId", mirrored}}, 403,
         "permission_denied"},
        {"nor updates it", s_bob, kUpdate, {{"policyId", mirrored}, {"permissionMode", "download"}}, 403,
         "permission_denied"},
        {"nor revokes it", s_bob, kRevoke, {{"policyId", mirrored}}, 403, "permission_denied"},
        {"a caller-chosen new id is refused", s_alice, kSet, {{"taskId", task.taskId}, {"policyId", "FOPMINE1"}}, 404,
         "policy_not_found"},
        {"another user sets no policy on alice's task", s_bob, kSet, {{"taskId", task.taskId}}, 403,
         "permission_denied"},
        {"another user does not replace alice's policy", s_bob, kSet,
         {{"taskId", task.taskId}, {"policyId", policyId}}, 403, "permission_denied"},
        {"another user does not update alice's policy", s_bob, kUpdate, {{"policyId", policyId}}, 403,
         "permission_denied"},
        {"another user does not revoke alice's policy", s_bob, kRevoke, {{"policyId", policyId}}, 403,
         "permission_denied"},
        {"a library share is not replaced by a task policy", s_alice, kSet,
         {{"taskId", task.taskId}, {"policyId", share}}, 404, "policy_not_found"},
        {"a library share is not updated", s_alice, kUpdate, {{"policyId", share}}, 404, "task_not_found"},
        {"another user does not revoke alice's library share", s_bob, kRevoke, {{"policyId", share}}, 403,
         "permission_denied"},
        {"alice revokes her library share", s_alice, kRevoke, {{"policyId", share}}, 200, ""},
        {"another corp is refused", s_alice, kSet, {{"taskId", task.taskId}, {"corpId", "corp-root"}}, 403,
         "permission_denied"},
        {"an unknown mode is refused", s_alice, kSet, {{"taskId", task.taskId}, {"permissionMode", "PREVIEWONLY"}}, 400,
         "bad_permission_mode"},
        {"an end beyond thirty days is refused", s_alice, kSet,
         {{"taskId", task.taskId}, {"validUntil", QDateTime::currentSecsSinceEpoch() + 2592000 + 60}}, 400,
         "bad_policy_validity"},
        {"a file the task does not hold has no content", s_alice, kSet, {{"taskId", task.taskId}, {"fileId", "F999999"}},
         409, "file_policy_content_missing"},
        {"the creator updates the policy", s_alice, kUpdate,
         {{"policyId", policyId}, {"extractCode", "4711"}, {"extractCountLimit", 2}}, 200, ""},
        {"the creator revokes it", s_alice, kRevoke, {{"policyId", policyId}}, 200, ""},
        {"an unknown id is not revoked", s_alice, kRevoke, {{"policyId", "FOPNOSUCHPOLICY"}}, 404, "policy_not_found"},
        {"an administrator brings the revoked policy back", s_root, kSet,
         {{"taskId", task.taskId}, {"policyId", policyId}, {"extractCode", "4711"}}, 200, ""},
    };
    for (const Step &step : steps) {
        const JsonAnswer a = call(step.token, step.path, step.body);
        EXPECT_EQ(a.status, step.status) << step.name << ": " << a.text();
        EXPECT_EQ(a.code(), QString::fromUtf8(step.code)) << step.name << ": " << a.text();
    }
    EXPECT_EQ(s_fx->exec("SELECT permission_mode || '|' || (revoked_at IS NULL) FROM file_outbound_policy WHERE "
                         "policy_id=?",
                         {mirrored})
                  .toString(),
              "previewOnly|1");
    s_fx->exec("DELETE FROM file_outbound_policy WHERE policy_id=?", {mirrored});
    s_fx->exec("DELETE FROM task WHERE task_id=?", {received});

    const QJsonObject view = searchedPolicy(policyId);
    EXPECT_FALSE(view.value("revoked").toBool()) << kivstest::jsonBody(view).toStdString();
    EXPECT_EQ(view.value("extractCountLimit").toInt(), 0); // the replacement named no limit
    EXPECT_EQ(view.value("extractCode").toString(), "4711"); // the creator sees the code
    EXPECT_EQ(view.value("files").toArray().size(), 2);
    const JsonAnswer bobs = call(s_bob, kSearch, {});
    EXPECT_EQ(bobs.data().value("total").toInt(), 0) << bobs.text();

    // Revoked: the creator no longer sees the code, and the link stops answering.
    ASSERT_EQ(call(s_alice, kRevoke, {{"policyId", policyId}}).status, 200);
    EXPECT_FALSE(searchedPolicy(policyId).contains("extractCode"));
    const JsonAnswer open = call({}, kPublicOpen, {{"policyId", policyId}});
    EXPECT_EQ(open.status, 403);
    EXPECT_EQ(open.code(), "policy_revoked");
}

// Wrong codes are answered until the budget of five per minute is spent, then refused with 429
// before the code is looked at: publicly whatever "grantId" the guesser rotates, signed-in per
// user and only for failures, so a recipient verifying the right code is never held back.
TEST_F(FilePolicyE2e, CodeGuessingIsBounded)
{
    const SentTask task = sendTask(1);
    const QString publicPolicy = setPolicy(task, {{"extractCode", "right-code"}});
    const QString signedInPolicy = setPolicy(task, {{"extractCode", "right-code"}});
    startEarlyInAMinute();
    for (int i = 0; i < 5; ++i) {
        const JsonAnswer a = call({}, kPublicVerify,
                                  {{"policyId", publicPolicy}, {"code", "wrong"}, {"grantId", QString::number(i)}});
        EXPECT_EQ(a.status, 403) << i << " " << a.text();
        EXPECT_EQ(a.code(), "extract_code_required");
    }
    const JsonAnswer publicLimited =
        call({}, kPublicVerify, {{"policyId", publicPolicy}, {"code", "right-code"}, {"grantId", "fresh"}});
    EXPECT_EQ(publicLimited.status, 429) << publicLimited.text();
    EXPECT_EQ(publicLimited.code(), "rate_limited");

    for (int i = 0; i < 7; ++i) {
        const JsonAnswer right = call(s_bob, kVerify, {{"policyId", signedInPolicy}, {"code", "right-code"}});
        EXPECT_EQ(right.status, 200) << "successes are not counted: " << right.text();
    }
    for (int i = 0; i < 5; ++i) {
        const JsonAnswer wrong =
            call(s_bob, kVerify, {{"policyId", signedInPolicy}, {"code", "wrong"}, {"grantId", QString::number(i)}});
        EXPECT_EQ(wrong.status, 403) << i << " " << wrong.text();
    }
    const JsonAnswer limited = call(s_bob, kVerify, {{"policyId", signedInPolicy}, {"code", "right-code"}});
    EXPECT_EQ(limited.status, 429) << limited.text();
    EXPECT_EQ(limited.code(), "rate_limited");
    const JsonAnswer other = call(s_alice, kVerify, {{"policyId", signedInPolicy}, {"code", "right-code"}});
    EXPECT_EQ(other.status, 200) << "another user has a budget of his own: " << other.text();
    EXPECT_EQ(s_fx->exec("SELECT COUNT(*) FROM audit_event WHERE event_type='file.extract.code.failure' AND "
                         "details_json LIKE ?",
                         {QStringLiteral("%") + signedInPolicy + QStringLiteral("%")})
                  .toInt(),
              5)
        << "refusals of the limit are not audited";
}

// Wrong codes sent all at once by one signed-in user are compared no more often than the limit
// allows: exactly five are answered as wrong, the rest refused with 429 before their code is
// looked at, and the right code sent after them within the window is refused too.
TEST_F(FilePolicyE2e, ParallelGuessesOfASignedInUserAreBoundedExactly)
{
    const SentTask task = sendTask(1);
    const QString policyId = setPolicy(task, {{"extractCode", "right-code"}});
    constexpr int kGuesses = 60;
    startEarlyInAMinute();
    std::vector<JsonAnswer> answers(kGuesses);
    std::vector<std::thread> guessers;
    for (int i = 0; i < kGuesses; ++i)
        guessers.emplace_back([&, i] {
            answers[size_t(i)] =
                call(s_bob, kVerify, {{"policyId", policyId}, {"code", QStringLiteral("wrong-%1").arg(i)}});
        });
    for (std::thread &t : guessers)
        t.join();
    int wrong = 0;
    int limited = 0;
    for (const JsonAnswer &a : answers) {
        if (a.status == 403 && a.code() == "extract_code_required")
            ++wrong;
        else if (a.status == 429 && a.code() == "rate_limited")
            ++limited;
        else
            ADD_FAILURE() << a.status << " " << a.text();
    }
    EXPECT_EQ(wrong, 5);
    EXPECT_EQ(limited, kGuesses - 5);
    EXPECT_EQ(s_fx->exec("SELECT COUNT(*) FROM audit_event WHERE event_type='file.extract.code.failure' AND "
                         "details_json LIKE ?",
                         {QStringLiteral("%") + policyId + QStringLiteral("%")})
                  .toInt(),
              5);
    const JsonAnswer right = call(s_bob, kVerify, {{"policyId", policyId}, {"code", "right-code"}});
    EXPECT_EQ(right.status, 429) << right.text();
    EXPECT_EQ(right.code(), "rate_limited");
    EXPECT_EQ(s_fx->exec("SELECT COUNT(*) FROM file_extract_grant WHERE policy_id=?", {policyId}).toInt(), 0);
}

// A grant proves its holder knew the link's code when it was given. A new code shuts out the
// holders of earlier grants; the same code set again does not.
TEST_F(FilePolicyE2e, ANewExtractCodeShutsOutEarlierGrants)
{
    const SentTask task = sendTask(1);
    const QString fileId = task.fileIds.at(0);
    struct Case {
        const char *name;
        const char *newCode;
        int status;
    } cases[] = {{"the code changed", "2222", 403}, {"the same code set again", "1111", 200}};
    for (const Case &c : cases) {
        const QString policyId = setPolicy(task, {{"extractCode", "1111"}}, fileId);
        const JsonAnswer verified = call({}, kPublicVerify, {{"policyId", policyId}, {"code", "1111"}});
        ASSERT_EQ(verified.status, 200) << verified.text();
        const QString grantId = verified.data().value("grantId").toString();
        const JsonAnswer updated =
            call(s_alice, kUpdate, {{"policyId", policyId}, {"taskId", task.taskId}, {"extractCode", c.newCode}});
        ASSERT_EQ(updated.status, 200) << c.name << ": " << updated.text();
        const JsonAnswer download =
            call({}, kPublicDownload, {{"policyId", policyId}, {"fileId", fileId}, {"grantId", grantId}});
        EXPECT_EQ(download.status, c.status) << c.name << ": " << download.text();
        if (c.status != 200) {
            EXPECT_EQ(download.code(), "extract_code_required") << c.name;
        }
    }
}

// A counted download spends one per-file count, a description of the file spends nothing, and
// one grant carries every download of the link until the file's limit is reached or the policy
// ends.
TEST_F(FilePolicyE2e, CountsAreSpentOncePerCountedDownloadAndGrantsLastUntilThePolicyEnds)
{
    const SentTask task = sendTask(2);
    const QString policyId = setPolicy(task, {{"extractCode", "0815"}, {"extractCountLimit", 2}});
    const JsonAnswer verified = call({}, kPublicVerify, {{"policyId", policyId}, {"code", "0815"}});
    ASSERT_EQ(verified.status, 200) << verified.text();
    const QString grantId = verified.data().value("grantId").toString();
    ASSERT_TRUE(grantId.startsWith("FEG"));
    // The creator opens his link and sees its code; neither that code nor the grant, each of
    // which opens the file, is kept in the audit log that other readers search.
    const JsonAnswer opened = call(s_alice, kOpen, {{"policyId", policyId}});
    ASSERT_EQ(opened.status, 200) << opened.text();
    EXPECT_EQ(opened.data().value("extractCode").toString(), QStringLiteral("0815"));
    EXPECT_EQ(s_fx->exec("SELECT COUNT(*) FROM audit_event WHERE event_type IN ('file.extract.open', "
                         "'file.extract.code.success') AND details_json LIKE ?",
                         {QStringLiteral("%") + policyId + QStringLiteral("%")})
                  .toInt(),
              2);
    EXPECT_EQ(s_fx->exec("SELECT COUNT(*) FROM audit_event WHERE details_json LIKE ? OR details_json LIKE "
                         "'%\"extractCode\"%'",
                         {QStringLiteral("%") + grantId + QStringLiteral("%")})
                  .toInt(),
              0);
    const auto download = [&](const QString &fileId, bool consume) {
        QJsonObject body{{"policyId", policyId}, {"fileId", fileId}, {"grantId", grantId}};
        if (consume)
            body.insert("consume", true);
        return call({}, kPublicDownload, body);
    };
    const QString first = task.fileIds.at(0);
    const QString second = task.fileIds.at(1);

    const JsonAnswer described = download(first, false);
    ASSERT_EQ(described.status, 200) << described.text();
    EXPECT_EQ(described.data().value("downloadUrl").toString(),
              QStringLiteral("/public/extract/task/%1/%2?grantId=%3").arg(policyId, first, grantId));
    EXPECT_EQ(fileEntry(searchedPolicy(policyId), first).value("downloadCountUsed").toInt(), 0);

    EXPECT_EQ(download(first, true).status, 200);
    EXPECT_EQ(fileEntry(searchedPolicy(policyId), first).value("downloadCountUsed").toInt(), 1);
    EXPECT_EQ(download(first, true).status, 200);
    const JsonAnswer exhausted = download(first, true);
    EXPECT_EQ(exhausted.status, 403) << exhausted.text();
    EXPECT_EQ(exhausted.code(), "extract_count_exhausted");
    EXPECT_EQ(download(first, false).code(), "extract_count_exhausted");
    const QJsonObject view = searchedPolicy(policyId);
    EXPECT_EQ(fileEntry(view, first).value("downloadCountUsed").toInt(), 2);
    EXPECT_TRUE(fileEntry(view, first).value("countExhausted").toBool());
    EXPECT_EQ(fileEntry(view, second).value("downloadCountRemaining").toInt(), 2);

    // The same grant still serves the other file; without a grant nothing is served.
    EXPECT_EQ(download(second, true).status, 200) << "the grant is reusable";
    const JsonAnswer noGrant = call({}, kPublicDownload, {{"policyId", policyId}, {"fileId", second}});
    EXPECT_EQ(noGrant.code(), "missing_extract_download_id") << noGrant.text();

    // The browser byte route of the link: an exhausted file is refused with the page, the other is
    // served and counted once.
    const auto byteRoute = [&](const QString &fileId) {
        kivstest::HttpClient client(QStringLiteral("127.0.0.1"), s_server->port());
        return client.get(QStringLiteral("/public/extract/task/%1/%2?grantId=%3").arg(policyId, fileId, grantId).toUtf8());
    };
    const kivstest::HttpReply refused = byteRoute(first);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.header("Content-Type"), QByteArray("text/html; charset=utf-8"));
    const kivstest::HttpReply served = byteRoute(second);
    EXPECT_EQ(served.status, 200) << served.body.toStdString();
    EXPECT_EQ(served.header("Accept-Ranges"), QByteArray("none"));
    EXPECT_FALSE(served.body.isEmpty());
    EXPECT_EQ(fileEntry(searchedPolicy(policyId), second).value("downloadCountUsed").toInt(), 2);

    ASSERT_EQ(call(s_alice, kRevoke, {{"policyId", policyId}}).status, 200);
    const JsonAnswer revoked = download(second, true);
    EXPECT_EQ(revoked.status, 403) << revoked.text();
    EXPECT_EQ(revoked.code(), "policy_revoked");
    EXPECT_EQ(fileEntry(searchedPolicy(policyId), second).value("downloadCountUsed").toInt(), 2);
}

// A library upload task carries a library file, which leaves only through a share link that waits
// for approval: no task policy is set on such a task, by its owner or an administrator, and a link
// set on it before (as an older version allowed) serves none of its bytes.
TEST_F(FilePolicyE2e, LibraryUploadTaskTakesNoTaskPolicy)
{
    const SentTask task = sendTask(1);
    const QString older = setPolicy(task);
    s_fx->exec("UPDATE task SET dst_type='library', dst_address='library:' || ? WHERE task_id=?",
               {task.fileIds.at(0), task.taskId});
    for (const QString &token : {s_alice, s_root}) {
        const JsonAnswer set = call(token, kSet, {{"taskId", task.taskId}});
        EXPECT_EQ(set.status, 404) << set.text();
        EXPECT_EQ(set.code(), "task_not_found");
    }
    const JsonAnswer described = call({}, kPublicDownload, {{"policyId", older}, {"fileId", task.fileIds.at(0)}});
    EXPECT_EQ(described.status, 404) << described.text();
    EXPECT_EQ(described.code(), "file_not_found");
    kivstest::HttpClient client(QStringLiteral("127.0.0.1"), s_server->port());
    const kivstest::HttpReply bytes =
        client.get(QStringLiteral("/public/extract/task/%1/%2").arg(older, task.fileIds.at(0)).toUtf8());
    EXPECT_EQ(bytes.status, 404) << bytes.body.toStdString();
    // Nor is it previewed through the link.
    const JsonAnswer preview = call({}, QStringLiteral("/api/public/v2/file-access/preview/open"),
                                    {{"policyId", older}, {"fileId", task.fileIds.at(0)}});
    EXPECT_EQ(preview.status, 404) << preview.text();
    EXPECT_EQ(preview.code(), "file_not_found");
}

// A public open shows the files the link covers and nothing of the task's others, and never the
// code; a link to one file serves only that file.
TEST_F(FilePolicyE2e, PublicOpenShowsOnlyCoveredFiles)
{
    const SentTask task = sendTask(3);
    const QString one = setPolicy(task, {{"extractCode", "1234"}}, task.fileIds.at(1));
    const QString all = setPolicy(task);
    const JsonAnswer openOne = call({}, kPublicOpen, {{"policyId", one}});
    ASSERT_EQ(openOne.status, 200) << openOne.text();
    const QJsonArray files = openOne.data().value("files").toArray();
    ASSERT_EQ(files.size(), 1) << openOne.text();
    EXPECT_EQ(files.at(0).toObject().value("fileId").toString(), task.fileIds.at(1));
    EXPECT_TRUE(openOne.data().value("extractCodeRequired").toBool());
    EXPECT_FALSE(openOne.data().contains("extractCode"));
    const JsonAnswer bobOpen = call(s_bob, kOpen, {{"policyId", one}});
    EXPECT_EQ(bobOpen.data().value("files").toArray().size(), 1) << bobOpen.text();

    const JsonAnswer openAll = call({}, kPublicOpen, {{"policyId", all}});
    EXPECT_EQ(openAll.data().value("files").toArray().size(), 3) << openAll.text();
    const JsonAnswer other = call({}, kPublicDownload, {{"policyId", all}, {"fileId", task.fileIds.at(2)}});
    EXPECT_EQ(other.status, 200) << other.text();

    const JsonAnswer verified = call({}, kPublicVerify, {{"policyId", one}, {"code", "1234"}});
    ASSERT_EQ(verified.status, 200) << verified.text();
    const JsonAnswer outside = call({}, kPublicDownload,
                                    {{"policyId", one},
                                     {"fileId", task.fileIds.at(0)},
                                     {"grantId", verified.data().value("grantId").toString()}});
    EXPECT_EQ(outside.status, 403) << outside.text();
    EXPECT_EQ(outside.code(), "file_not_in_extract_policy");
    const JsonAnswer unknown = call({}, kPublicOpen, {{"policyId", "FOPNOSUCHPOLICY"}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.code(), "policy_not_found");

    // A deleted (disabled) tenant's links lead nowhere while it stays disabled.
    const QString tenantOf = QStringLiteral(
        "UPDATE tenant_corp SET status=? WHERE id=(SELECT tenant_id FROM file_outbound_policy WHERE policy_id=?)");
    s_fx->exec(tenantOf, {1, all});
    const JsonAnswer disabledOpen = call({}, kPublicOpen, {{"policyId", all}});
    const JsonAnswer disabledDownload = call({}, kPublicDownload, {{"policyId", all}, {"fileId", task.fileIds.at(2)}});
    s_fx->exec(tenantOf, {0, all});
    for (const JsonAnswer &refused : {disabledOpen, disabledDownload}) {
        EXPECT_EQ(refused.status, 404) << refused.text();
        EXPECT_EQ(refused.code(), "policy_not_found");
    }
    EXPECT_EQ(call({}, kPublicOpen, {{"policyId", all}}).status, 200);

    // A file whose download period has ended is no longer served through a link still valid.
    const QString period = QStringLiteral(
        "UPDATE task_file SET expires_at=? WHERE file_id=? AND task_pk=(SELECT id FROM task WHERE task_id=?)");
    s_fx->exec(period, {QDateTime::currentSecsSinceEpoch() - 60, task.fileIds.at(2), task.taskId});
    const JsonAnswer ended = call({}, kPublicDownload, {{"policyId", all}, {"fileId", task.fileIds.at(2)}});
    s_fx->exec(period, {QVariant(), task.fileIds.at(2), task.taskId});
    EXPECT_EQ(ended.status, 410) << ended.text();
    EXPECT_EQ(ended.code(), "download_cache_expired");
}

// A "previewOnly" task link lets nobody download its files: a request that calls itself a
// preview, in any spelling, is refused a download URL like any other.
TEST_F(FilePolicyE2e, APreviewOnlyTaskLinkAuthorisesNoDownloadWhateverTheRequestClaims)
{
    const SentTask task = sendTask(1);
    const QString policyId = setPolicy(task, {{"permissionMode", "previewOnly"}});
    const QJsonObject claims[] = {{}, {{"preview", true}}, {{"previewOnly", 1}}, {{"preview_only", "yes"}}};
    for (const QJsonObject &claim : claims) {
        QJsonObject body = claim;
        body.insert("policyId", policyId);
        body.insert("fileId", task.fileIds.at(0));
        const JsonAnswer a = call({}, kPublicDownload, body);
        EXPECT_EQ(a.status, 403) << kivstest::jsonBody(claim).toStdString() << " " << a.text();
        EXPECT_EQ(a.code(), "preview_only_download_denied") << kivstest::jsonBody(claim).toStdString();
        EXPECT_FALSE(a.data().contains("downloadUrl")) << kivstest::jsonBody(claim).toStdString();
    }
}

// What anyone holding a link reads: the policy view and nothing beside it, the sharer's id, the
// approval's id and time and the scope as stored included, the extract code never, for a task
// link as for a library share.
TEST_F(FilePolicyE2e, PublicOpenAnswersThePolicyViewAndNeverTheCode)
{
    const SentTask task = sendTask(1);
    const QString taskLink = setPolicy(task, {{"extractCode", "5150"}});
    const QString share = QStringLiteral("EX-VIEW-") + task.taskId;
    const QString scope = QStringLiteral("{\"libraryFileIds\":[\"FL-V1\"],\"fileNames\":[\"v1.txt\"]}");
    s_fx->exec("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, permission_mode, "
               "extract_code_hash, recipient_scope, created_by, approval_status, approval_request_id, approved_at, "
               "created_at, updated_at) VALUES('corp-pol', ?, ?, '__library__', 'FL-V1', 'download', X'01', ?, ?, "
               "'approved', 'AR-VIEW', 7, 1, 1)",
               {s_tenant, share, scope, s_aliceId});
    const QStringList view{"id", "policyId", "taskId", "fileId", "permissionMode", "extractCodeRequired",
                           "extractCountLimit", "extractCountUsed", "validFrom", "validUntil", "recipientScope",
                           "encryptionRequired", "createdBy", "createdAt", "updatedAt", "revokedAt", "revoked",
                           "approvalStatus", "approvalRequestId", "approvedAt", "rejectedAt", "files",
                           "extractCountUsageMode", "extractCountUsedTotal", "extractCountUsedMax",
                           "anyFileCountExhausted"};
    const struct {
        const char *name;
        QString policyId;
        QStringList scopeMembers;
        QString recipientScope;
        QString approvalRequestId;
    } cases[] = {
        {"task link", taskLink, {},
         s_fx->exec("SELECT recipient_scope FROM file_outbound_policy WHERE policy_id=?", {taskLink}).toString(),
         QString()},
        {"library share", share, {"fileIds", "fileNames"}, scope, QStringLiteral("AR-VIEW")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const JsonAnswer open = call({}, kPublicOpen, {{"policyId", c.policyId}});
        ASSERT_EQ(open.status, 200) << open.text();
        QStringList expected = view + c.scopeMembers;
        QStringList members = open.data().keys();
        expected.sort();
        members.sort();
        EXPECT_EQ(members, expected) << open.text();
        EXPECT_TRUE(open.data().value("extractCodeRequired").toBool());
        EXPECT_EQ(open.data().value("createdBy").toInteger(), s_aliceId);
        EXPECT_EQ(open.data().value("recipientScope").toString(), c.recipientScope);
        EXPECT_EQ(open.data().value("approvalRequestId").toString(), c.approvalRequestId);
    }
}

// A file stored encrypted is served from a decrypted copy prepared on demand: the link answers 409
// with the preparation's reason until the copy is ready, then describes the file.
TEST_F(FilePolicyE2e, EncryptedFileIsServedOnceItsDecryptedCopyIsReady)
{
    const SentTask task = sendTask(1, true);
    const QString policyId = setPolicy(task);
    const QJsonObject body{{"policyId", policyId}, {"fileId", task.fileIds.at(0)}};
    JsonAnswer last = call({}, kPublicDownload, body);
    if (last.status != 200) {
        EXPECT_EQ(last.status, 409) << last.text();
        EXPECT_FALSE(last.code().isEmpty());
    }
    EXPECT_TRUE(kivstest::waitUntil(
        [&] {
            last = call({}, kPublicDownload, body);
            return last.status == 200;
        },
        20000, 100))
        << last.text();
    EXPECT_EQ(last.data().value("size").toInt(), 1000);
    EXPECT_EQ(last.data().value("sha256").toString(),
              kivsdownloadtest::sha256Hex(kivsdownloadtest::patternBytes(1000, 7)));
}

// A library file whose bytes are kept only encrypted, shared by a link: while its decrypted copy
// is prepared its content is not available yet, with a hint of when to ask again, so the visitor
// asks again, and is then served.
TEST_F(FilePolicyE2e, ALibraryShareOfAnEncryptedFileSaysItsCopyIsBeingPrepared)
{
    const SentTask task = sendTask(1, true);
    const QString fileId = QStringLiteral("FL-ENC-") + task.taskId;
    const QString share = QStringLiteral("EX-ENC-") + task.taskId;
    s_fx->exec("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, size, "
               "storage_key, status, content_object_id, created_at, updated_at) SELECT 'corp-pol', ?, ?, ?, 'alice', "
               "'enc.bin', tf.size, 'library/none/' || ?, 'ready', tf.content_object_id, 1, 1 FROM task_file tf JOIN "
               "task t ON t.id=tf.task_pk WHERE t.task_id=?",
               {s_tenant, fileId, s_aliceId, fileId, task.taskId});
    s_fx->exec("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, status, reason_code, "
               "updated_at, engine_version, signature_version, signature_db_updated_at) VALUES('corp-pol', ?, "
               "'library_file', ?, 'clean', 'virus_scan_clean', 2, '1.4.6', '1', 1)",
               {s_tenant, fileId});
    s_fx->exec("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, permission_mode, "
               "recipient_scope, created_by, approval_status, created_at, updated_at) VALUES('corp-pol', ?, ?, "
               "'__library__', ?, 'download', ?, ?, 'approved', 1, 1)",
               {s_tenant, share, fileId, QStringLiteral("{\"libraryFileIds\":[\"%1\"]}").arg(fileId), s_aliceId});
    const QString route = QStringLiteral("/api/public/v2/file-access/library-extract/download");
    const QJsonObject body{{"policyId", share}, {"fileId", fileId}};
    const kivstest::HttpReply first =
        kivstest::HttpClient(s_server->host(), s_server->port())
            .request("POST", route.toUtf8(), {{"Content-Type", "application/json"}}, kivstest::jsonBody(body));
    EXPECT_EQ(first.status, 409) << first.body.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(first.body).object().value("err").toString(),
              QStringLiteral("file_content_unavailable"))
        << first.body.toStdString();
    EXPECT_EQ(first.header("Retry-After"), QByteArray("1"));
    JsonAnswer last;
    EXPECT_TRUE(kivstest::waitUntil(
        [&] {
            last = call({}, route, body);
            return last.status == 200;
        },
        20000, 100))
        << last.text();
    EXPECT_EQ(last.data().value("size").toInt(), 1000) << last.text();
}

} // namespace
