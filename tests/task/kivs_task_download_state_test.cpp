// The task read rule, the outbound-policy summary, the one-shot download state and the download
// operations at the service level: readers and namesakes, policy counts, a state that follows
// the decrypt job, a reused operation that meets changed content, and the delivery URL.
#include "task/kivs_download_fixture.h"
#include "task/kivs_task_fixture.h"

#include <QFile>

namespace {

using kivsdownloadtest::StoredFile;

// Base for the tests below. store() puts a task and its file in place, body() turns them into a
// request, and the test passes that to downloads() as bob. Bob may read the task because his
// username equals the dst_user that store() writes by default; a test that overrides dst_user
// takes that right away from him.
class DownloadState : public kivstasktest::TaskDb {
public:
    // The base set-up has to run first, because the steps after it work on what the base class
    // provides: cfg, dir, tenant and addUser().
    void SetUp() override
    {
        TaskDb::SetUp();
        kivsdownloadtest::useLocalCrypto(cfg, dir.path());
        cfg.tenant.mode = KivsTenantMode::Multi;
        bobId = addUser("bob");
        bob.userId = bobId;
        bob.tenantId = tenant;
        bob.corpId = "corp-a";
        bob.username = "bob";
        bob.role = "user";
        bob.sessionId = "sess-b";
    }
    // The caller's values are laid over three defaults, so a key given in `task` wins and the
    // others stay. For example {{"task_id", "A B+C"}} still yields a finished, approved task for
    // bob. The task row goes in before the file row, which needs its key.
    StoredFile store(const QByteArray &plain, bool encrypted, const QVariantMap &task = {})
    {
        QVariantMap over{{"status", "F"}, {"approval_status", "approved"}, {"dst_user", "bob"}};
        for (auto it = task.cbegin(); it != task.cend(); ++it)
            over[it.key()] = it.value();
        const qint64 taskPk = addTask(over);
        return kivsdownloadtest::storeTaskFile(cfg, db(), taskPk, addFile(taskPk), plain, encrypted);
    }
    // Without `op` the request names just the file. With it, the operation id and generation are
    // copied out of an earlier answer, so a whole answer can be passed back in and its other
    // fields are ignored.
    QJsonObject body(const StoredFile &f, const QJsonObject &op = {}) const
    {
        QJsonObject b{{"taskId", f.taskId}, {"fileId", f.fileId}, {"platform", "Browser"}};
        if (!op.isEmpty()) {
            b.insert("operationId", op.value("operationId"));
            b.insert("generation", op.value("generation"));
        }
        return b;
    }
    // The error text is dropped here, so a failing run shows only through the returned number,
    // which the state test compares with the one job it expects.
    int runWorker() const
    {
        QString err;
        return downloads().processPendingDownloadDecryptJobs("w", 5, &err);
    }
    qint64 bobId = 0;
    AuthUser bob;
};

TEST_F(DownloadState, ReadersOfATask)
{
    // Creator 7 and dst_user bob on this node are repeated as arguments of userCanReadTask()
    // below, so the row and the call have to be changed together.
    const qint64 taskPk = addTask({{"dst_user", "bob"}, {"dst_node", cfg.nodeId}, {"creator_user_id", 7}});
    // Both recipient rows hang on the task through task_pk. They differ in user name and node:
    // carol's node is this one, dave's is not.
    insert("task_recipient", {{"task_pk", taskPk}, {"corp_id", "corp-a"}, {"tenant_id", tenant}, {"task_id", "x"},
                              {"username", "carol"}, {"dst_node", cfg.nodeId}, {"created_at", now()}});
    insert("task_recipient", {{"task_pk", taskPk}, {"corp_id", "corp-a"}, {"tenant_id", tenant}, {"task_id", "x"},
                              {"username", "dave"}, {"dst_node", "node-far"}, {"created_at", now()}});
    // The defaults describe a plain user with no claim of his own: id 50 is not the creator's 7. A
    // zero tenant stands for the fixture's tenant and an empty dstNode for this node, so a call
    // spells out just what it varies.
    const auto reader = [&](const char *name, const char *role = "user", qint64 id = 50, qint64 t = 0,
                            const QString &dstNode = QString()) {
        AuthUser u;
        u.userId = id;
        u.tenantId = t ? t : tenant;
        u.username = QLatin1String(name);
        u.role = QLatin1String(role);
        return userCanReadTask(db(), taskPk, tenant, 7, "bob", dstNode.isEmpty() ? cfg.nodeId : dstNode, cfg.nodeId, u);
    };
    // These two names occur nowhere in the task, so the first passes by role alone and the second
    // by the creator's id alone.
    EXPECT_TRUE(reader("anyone", "admin"));
    EXPECT_TRUE(reader("creator", "user", 7));
    EXPECT_TRUE(reader("bob"));
    EXPECT_TRUE(reader("carol"));
    EXPECT_FALSE(reader("dave"));                        // a recipient of another node
    EXPECT_FALSE(reader("eve"));
    EXPECT_FALSE(reader("bob", "user", 50, 0, "node-far")); // the task's bob lives on another node
    EXPECT_FALSE(reader("bob", "user", 50, tenant + 1));     // a bob of another tenant
}

TEST_F(DownloadState, PolicySummaryCountsDownloadsOfTheFile)
{
    const qint64 taskPk = addTask();
    const QString taskId = value("SELECT task_id FROM task WHERE id=?", {taskPk}).toString();
    // A null file id makes a policy for the whole task, while a file id ties it to one file. No
    // valid_from is inserted, which the check on validFrom below relies on.
    const auto policy = [&](const char *id, const QVariant &fileId, int limit, int used, qint64 updated) {
        insert("file_outbound_policy", {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"policy_id", id},
                                        {"task_id", taskId}, {"file_id", fileId}, {"permission_mode", "download"},
                                        {"extract_count_limit", limit}, {"extract_count_used", used},
                                        {"valid_until", 1700000000}, {"created_at", 1}, {"updated_at", updated}});
    };
    QString err;
    // With no policy in the table the answer is an empty object.
    EXPECT_TRUE(outboundPolicyForTaskFile(db(), taskPk, "F1", &err).isEmpty());
    // A limit of 0 means no limit: the remaining count reads -1 and the policy is not exhausted,
    // although four extractions are already counted.
    policy("P-wide", QVariant(), 0, 4, 100);
    QJsonObject o = outboundPolicyForTaskFile(db(), taskPk, "F1", &err);
    EXPECT_EQ(o.value("policyId").toString(), "P-wide");
    EXPECT_EQ(o.value("downloadCountRemaining").toInt(), -1);
    EXPECT_EQ(o.value("extractCountUsed").toInt(), 4);
    EXPECT_FALSE(o.value("countExhausted").toBool());
    // A time that is not set is left out of the answer rather than sent as zero. A set one comes
    // back as text of 19 characters, as long as a date and time to the second.
    EXPECT_FALSE(o.contains("validFrom"));
    EXPECT_EQ(o.value("validUntil").toString().size(), 19);
    policy("P-file", "F1", 3, 0, 1); // older, but file-specific
    // The download count comes from this table and not from the policy's extract_count_used, which
    // is 0 here. Five used against a limit of 3 gives a remaining count of 0, not -2; a negative
    // number would be confused with the -1 for "no limit".
    insert("file_extract_download_usage", {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"policy_id", "P-file"},
                                           {"file_id", "F1"}, {"used_count", 5}, {"created_at", 1}, {"updated_at", 1}});
    o = outboundPolicyForTaskFile(db(), taskPk, "F1", &err);
    EXPECT_EQ(o.value("policyId").toString(), "P-file");
    EXPECT_EQ(o.value("downloadCountUsed").toInt(), 5);
    EXPECT_EQ(o.value("downloadCountRemaining").toInt(), 0);
    EXPECT_TRUE(o.value("countExhausted").toBool());
    EXPECT_EQ(o.value("approvalStatus").toString(), "approved");
}

TEST_F(DownloadState, StateFollowsTheDecryptJobAndTheTask)
{
    // An encrypted file has no servable copy until the worker has decrypted one, which gives the
    // test a waiting phase to look at.
    const StoredFile f = store("some secret", true);
    QString err;
    int status = 0;
    // A file that is not ready yet is still a successful answer: the status is 200, and the wait
    // is told by ready, state and reason.
    QJsonObject s = downloads().taskFileDownloadState(bob, body(f), &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
    EXPECT_FALSE(s.value("ready").toBool());
    EXPECT_EQ(s.value("state").toString(), "queued");
    EXPECT_EQ(s.value("reason").toString(), "decrypt_pending");
    // An ASSERT, since the rest of the test needs the prepared copy that this run makes.
    ASSERT_EQ(runWorker(), 1);
    s = downloads().taskFileDownloadState(bob, body(f), &err, &status);
    EXPECT_TRUE(s.value("ready").toBool());
    EXPECT_EQ(s.value("progressMode").toString(), "determinate");

    // A ready copy the content ledger does not hold cannot be served: the preparation fails, and
    // the state says so instead of "ready".
    const QVariant held =
        kivstest::queryValue(db(), "SELECT content_artifact_id FROM prepared_file_artifact WHERE file_pk=?", {f.filePk});
    kivstest::exec(db(), "UPDATE prepared_file_artifact SET content_artifact_id=NULL WHERE file_pk=?", {f.filePk});
    s = downloads().taskFileDownloadState(bob, body(f), &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
    EXPECT_FALSE(s.value("ready").toBool());
    EXPECT_EQ(s.value("state").toString(), "unavailable") << QJsonDocument(s).toJson().toStdString();
    // The link is put back because the last check of this test asks for the same file again and
    // expects it to be ready.
    kivstest::exec(db(), "UPDATE prepared_file_artifact SET content_artifact_id=? WHERE file_pk=?", {held, f.filePk});

    // An unencrypted file is ready at the first question, with no worker run in between.
    const StoredFile plain = store("plain", false);
    EXPECT_TRUE(downloads().taskFileDownloadState(bob, body(plain), &err, &status).value("ready").toBool());
    // The file goes from the disk while its database rows stay, so the loss can be noticed only by
    // looking at the disk.
    ASSERT_TRUE(QFile::remove(plain.storedPath));
    // The preparation itself finds the final file gone and says so.
    s = downloads().taskFileDownloadState(bob, body(plain), &err, &status);
    EXPECT_EQ(s.value("state").toString(), "failed");
    EXPECT_EQ(s.value("reason").toString(), "file_content_unavailable");
    EXPECT_TRUE(s.value("terminal").toBool());
    EXPECT_EQ(status, 200);
    // The file is still missing, yet the reason changes: the task's own state is now reported
    // ahead of the lost content.
    kivstest::exec(db(), "UPDATE task SET status='C' WHERE id=?", {plain.taskPk});
    s = downloads().taskFileDownloadState(bob, body(plain), &err, &status);
    EXPECT_EQ(s.value("state").toString(), "unavailable");
    EXPECT_EQ(s.value("reason").toString(), "state_conflict");

    // Eve keeps bob's tenant, role and session and differs in name and id alone, so the 403 comes
    // from the read rule.
    AuthUser eve = bob;
    eve.username = "eve";
    eve.userId = addUser("eve");
    EXPECT_TRUE(downloads().taskFileDownloadState(eve, body(f), &err, &status).isEmpty());
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, "forbidden");
    EXPECT_TRUE(downloads().taskFileDownloadState(bob, {{"id", f.taskId}}, &err, &status).isEmpty());
    EXPECT_EQ(err, "missing_file_id");
    // "id" stands in for "taskId".
    err.clear();
    EXPECT_TRUE(downloads().taskFileDownloadState(bob, {{"id", f.taskId}, {"fileId", f.fileId}}, &err, &status)
                    .value("ready")
                    .toBool());
}

TEST_F(DownloadState, ReusedOperationMeetingChangedContentMovesToTheNextGeneration)
{
    // Encrypted, and no worker is run in this test, so the operation stays queued while the
    // content changes under it.
    const StoredFile f = store("version one", true);
    QString err;
    int status = 0;
    const QJsonObject first = downloads().taskFileDownloadOperationCreate(bob, body(f), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(first.value("state").toString(), "queued");
    EXPECT_EQ(first.value("identity").toObject().value("platform").toString(), "web");
    EXPECT_EQ(first.value("allowedActions").toArray(), (QJsonArray{"poll", "cancel"}));
    // The second request carries no operation id. The running operation is found again from the
    // user and the file, and `reused` tells the caller so.
    QJsonObject again = downloads().taskFileDownloadOperationCreate(bob, body(f), &err, &status);
    EXPECT_EQ(again.value("operationId"), first.value("operationId"));
    EXPECT_TRUE(again.value("reused").toBool());
    // Authorising before the copy is ready answers the operation without a URL.
    const QJsonObject early = downloads().taskFileDownloadOperationAuthorize(bob, body(f, first), &err, &status);
    EXPECT_FALSE(early.contains("deliveryUrl"));
    EXPECT_EQ(early.value("state").toString(), "queued");

    // Changing the recorded digest is enough to count as changed content; the bytes on the disk
    // are not touched.
    kivstest::exec(db(), "UPDATE task_file SET sha256_server='changed' WHERE id=?", {f.filePk});
    again = downloads().taskFileDownloadOperationCreate(bob, body(f), &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(again.value("generation").toInt(), 2);
    EXPECT_FALSE(again.value("reused").toBool());
    // The request carries the generation of the first answer, so it asks about the replaced one.
    // That one does not follow the new generation but turns stale, and a restart is all it allows.
    QJsonObject old = downloads().taskFileDownloadOperationState(bob, body(f, first), &err, &status);
    EXPECT_EQ(old.value("state").toString(), "stale");
    EXPECT_EQ(old.value("reasonCode").toString(), "prepared_content_changed");
    EXPECT_EQ(old.value("allowedActions").toArray(), (QJsonArray{"restart"}));

    // Cancel twice answers the cancelled operation; the ended one cannot be cancelled.
    EXPECT_EQ(downloads().taskFileDownloadOperationCancel(bob, body(f, again), &err, &status).value("state").toString(),
              "cancelled");
    EXPECT_EQ(downloads().taskFileDownloadOperationCancel(bob, body(f, again), &err, &status).value("state").toString(),
              "cancelled");
    // Repeating a cancel is harmless, but an operation that ended in another way, here as stale,
    // is refused with 409 and an empty answer.
    EXPECT_TRUE(downloads().taskFileDownloadOperationCancel(bob, body(f, first), &err, &status).isEmpty());
    EXPECT_EQ(status, 409);
    EXPECT_EQ(err, "download_operation_terminal");
}

TEST_F(DownloadState, TheDeliveryUrlIsPercentEncoded)
{
    // The id holds a blank and a plus, two characters that must not reach the URL as they are. The
    // file is unencrypted, so the operation is ready without a worker run.
    const StoredFile f = store("plain bytes", false, {{"task_id", "A B+C"}});
    QString err;
    int status = 0;
    const QJsonObject op = downloads().taskFileDownloadOperationCreate(bob, body(f), &err, &status);
    ASSERT_EQ(op.value("state").toString(), "ready") << err.toStdString() << QJsonDocument(op).toJson().toStdString();
    const QJsonObject done = downloads().taskFileDownloadOperationAuthorize(bob, body(f, op), &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(done.value("state").toString(), "authorized");
    // arg() replaces the lowest-numbered marker, here %1. The %20 and %2B also look like markers,
    // numbers 20 and 2, and survive because there is just one arg() call; a second one would
    // overwrite %2B.
    EXPECT_EQ(done.value("deliveryUrl").toString(),
              QStringLiteral("/file-channel/v1/task-download/corp-a/A%20B%2BC/%1").arg(f.fileId));
    EXPECT_EQ(done.value("authorization").toObject().value("ready").toBool(), true);
    // Authorising leaves exactly one lease for the nginx download behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_lease WHERE owner_type='nginx_download'"), 1);
}

} // namespace

namespace {

// The outbound policy is checked on every evaluation: a disabled file fails the operation for
// good, while a demanded extract code is asked for only at authorisation, and may be retried.
TEST_F(DownloadState, OutboundPolicyRefusalsEndTheOperation)
{
    const StoredFile f = store("policy bytes", false);
    // A null codeHash makes a policy that demands no extract code.
    const auto policy = [&](const char *id, const char *mode, const QVariant &codeHash) {
        insert("file_outbound_policy", {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"policy_id", id},
                                        {"task_id", f.taskId}, {"file_id", f.fileId}, {"permission_mode", mode},
                                        {"extract_code_hash", codeHash}, {"approval_status", "approved"},
                                        {"created_at", 1}, {"updated_at", now()}});
    };
    QString err;
    int status = 0;
    policy("P1", "download", QStringLiteral("hash-of-a-code"));
    // The demand for a code does not show yet: creation answers "ready", and the refusal comes
    // with the authorisation below.
    QJsonObject op = downloads().taskFileDownloadOperationCreate(bob, body(f), &err, &status);
    ASSERT_EQ(op.value("state").toString(), "ready") << err.toStdString();
    const QJsonObject refused = downloads().taskFileDownloadOperationAuthorize(bob, body(f, op), &err, &status);
    // A refusal by policy is told in the operation's state, not in the status, which stays 200.
    // The request sent no code, so a later one that does may still succeed; hence retryable.
    EXPECT_EQ(status, 200);
    EXPECT_EQ(refused.value("state").toString(), "failed");
    EXPECT_EQ(refused.value("reasonCode").toString(), "extract_code_required");
    EXPECT_TRUE(refused.value("retryable").toBool());
    EXPECT_FALSE(refused.contains("deliveryUrl"));

    // P1 covers the same file, so it is removed to leave P2 as the one policy that can apply.
    kivstest::exec(db(), "DELETE FROM file_outbound_policy");
    policy("P2", "disabled", QVariant());
    op = downloads().taskFileDownloadOperationCreate(bob, body(f), &err, &status);
    EXPECT_EQ(op.value("state").toString(), "failed");
    EXPECT_EQ(op.value("reasonCode").toString(), "permission_denied");
    EXPECT_FALSE(op.value("retryable").toBool());
    // No action is offered, not even a restart, since the policy would refuse the file again.
    EXPECT_EQ(op.value("allowedActions").toArray(), QJsonArray());
}

} // namespace
