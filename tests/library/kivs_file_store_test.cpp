// The file store on a real database: what an upload start refuses and writes, the upload flags of
// the file view, the lookups of save-from-task (display numbers, expiry, the policy of recipients),
// the references a deletion counts and the upload chunks a deletion takes with it; saves and
// deletions that race a writer holding the lock.
#include "content/kivs_content_cleanup.h"
#include "content/kivs_content_download_access.h"
#include "content/kivs_content_leases.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_reclaim.h"
#include "db/kivs_db.h"
#include "library/kivs_file_store.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace {

// Runs KivsFileStoreService on a database and data root set up anew for each test: upload starts,
// the file view, saves from a task and deletions. The fixture holds the configuration and the main
// connection and makes a new service for each call, so what one call leaves for the next is found
// in the tables and on disk. Tests write rows directly to reach a state, call the service, then
// compare its JSON with the tables. In the racing tests one connection holds the write lock while
// RacingCall threads run into it on their own, and its release lets them go on.
constexpr qint64 kTenant = 7;
// Has the accepted form of a digest, 64 lower-case hex digits; the refusal cases below spoil it by
// upper case and by cutting it to 63.
const QString kSha = QString(64, QLatin1Char('a'));

// Makes the missing parent folders first, as QFile makes none. A failed assertion leaves only this
// function, and the calling test goes on. The file is closed on return, so its bytes can be read
// by then.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
    f.write(bytes);
}

class FileStoreDb : public ::testing::Test {
protected:
    // Chunks of 1024 bytes and at most 10 of them set the largest upload to 10240 bytes: the view
    // test uses exactly that, the refusal test one byte more. `now` is taken once, so the times of
    // one test's rows, such as now - 1 and now + 3600, are relative to the same second.
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        cfg.tenant.corpId = QStringLiteral("corp");
        cfg.transfer.chunkSize = 1024;
        cfg.transfer.maxChunkCount = 10;
        conn = std::make_unique<KivsDb>(cfg);
        QString err;
        ASSERT_TRUE(conn->init(&err)) << err.toStdString();
        ASSERT_TRUE(conn->open(&err)) << err.toStdString();
        kivstest::insertRow(db(), QStringLiteral("tenant_corp"), {{"id", kTenant}, {"corp_id", "corp"}});
        alice = userOf(21, "alice");
        bob = userOf(22, "bob");
        now = QDateTime::currentSecsSinceEpoch();
    }

    // The name counts as much as the id: finishedTask records the recipient by the name "bob"
    // alone, so a user meant to match that row must carry it.
    static AuthUser userOf(qint64 id, const QString &name, const QString &role = QStringLiteral("user"))
    {
        AuthUser u;
        u.userId = id;
        u.tenantId = kTenant;
        u.corpId = QStringLiteral("corp");
        u.username = name;
        u.role = role;
        return u;
    }
    QSqlDatabase db() const { return conn->db(); }
    KivsFileStoreService store() const { return KivsFileStoreService(cfg, db()); }
    qint64 value(const QString &sql, const QVariantList &binds = {}) const { return kivstest::scalar(db(), sql, binds); }
    QString text(const QString &sql, const QVariantList &binds = {}) const
    {
        return kivstest::queryValue(db(), sql, binds).toString();
    }

    // Starts the upload as alice. The status begins at 0, which no test expects, so a 200 seen by
    // a test was really set by the service.
    QJsonObject add(const QJsonObject &body, QString *err = nullptr, int *status = nullptr) const
    {
        QString e;
        int s = 0;
        const QJsonObject r = store().fileAdd(alice, body, &e, &s);
        if (err)
            *err = e;
        if (status)
            *status = s;
        return r;
    }

    // A finished, approved task of alice to bob with one finished file on content object `object`.
    qint64 finishedTask(const QString &taskId, const QString &displayNo, qint64 object, const QVariantMap &fileOver = {},
                        const QVariantMap &recipientOver = {})
    {
        // Lets several tasks share one content object: its row is added by the first and left
        // alone by the next.
        if (value("SELECT COUNT(*) FROM content_object WHERE id=?", {object}) == 0)
            kivstest::insertRow(db(), "content_object", {{"id", object}, {"corp_id", "corp"}, {"tenant_id", kTenant},
                                                         {"created_at", now}, {"updated_at", now}});
        // Source, destination and local node are all this node, so the task counts as one sent
        // from here until a test changes src_node. The returned row id links the file, the
        // recipient and the scan record to the task.
        const qint64 task = kivstest::insertRow(
            db(), "task",
            {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"task_id", taskId}, {"display_no", displayNo},
             {"local_node", cfg.nodeId}, {"src_node", cfg.nodeId}, {"dst_node", cfg.nodeId}, {"src_user", "alice"},
             {"dst_user", "bob"}, {"creator_user_id", alice.userId}, {"stage", "U"}, {"status", "F"},
             {"approval_status", "approved"}, {"file_cnt", 1}, {"total_size", 5}, {"created_at", now},
             {"updated_at", now}});
        QVariantMap file{{"task_pk", task}, {"file_id", "F000001"}, {"name", "r.bin"}, {"size", 5},
                         {"sha256_server", kSha}, {"chunk_size", 1024}, {"chunk_cnt", 1}, {"chunk_fin_cnt", 1},
                         {"stage", "U"}, {"status", "F"}, {"content_object_id", object}, {"created_at", now},
                         {"updated_at", now}};
        // Replaces a default or adds a column, by key, before the row is written. The recipient's
        // values are merged in the same way below.
        for (auto it = fileOver.cbegin(); it != fileOver.cend(); ++it)
            file[it.key()] = it.value();
        kivstest::insertRow(db(), "task_file", file);
        QVariantMap recipient{{"task_pk", task}, {"corp_id", "corp"}, {"tenant_id", kTenant}, {"task_id", taskId},
                              {"username", "bob"}, {"dst_node", cfg.nodeId}, {"created_at", now}};
        for (auto it = recipientOver.cbegin(); it != recipientOver.cend(); ++it)
            recipient[it.key()] = it.value();
        kivstest::insertRow(db(), "task_recipient", recipient);
        // Finds one row because the task was made just now with a single file. The row id is
        // needed for the scan record, since every task made here calls its file "F000001".
        const qint64 filePk = value("SELECT id FROM task_file WHERE task_pk=?", {task});
        kivstest::insertRow(db(), "antivirus_scan_record",
                            {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"target_type", "task_file"},
                             {"target_id", QString::number(filePk)}, {"task_pk", task}, {"file_pk", filePk},
                             {"status", "clean"}, {"updated_at", 1}, {"engine_version", "1"},
                             {"signature_version", "1"}, {"signature_db_updated_at", 1}});
        return task;
    }
    QJsonObject save(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
    {
        return store().fileSaveFromTask(user, body, err, status);
    }

    // Declared before conn and so destroyed after it: the folder object outlives the connection.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    AuthUser alice;
    AuthUser bob;
    qint64 now = 0;
};

TEST_F(FileStoreDb, StartRefusesMalformedRequestsBeforeWritingAnything)
{
    // contentBase64 is refused for being there at all, even with a null value. The field for the
    // digest depends on the scheme: sha256 without a scheme, expectedContentSha256 with
    // chunk-merkle-v1, and a digest in the other's field is a conflict. The last body needs 11
    // chunks, as 10 * 1024 + 1 bytes leave one byte over after ten, and the limit is 10.
    const struct {
        QJsonObject body;
        const char *code;
    } cases[] = {
        {{{"size", 5}, {"sha256", kSha}}, "bad_file_name"},
        {{{"name", "a/b"}, {"size", 5}, {"sha256", kSha}}, "bad_file_name"},
        {{{"name", "a\\b"}, {"size", 5}, {"sha256", kSha}}, "bad_file_name"},
        {{{"name", "a\nb"}, {"size", 5}, {"sha256", kSha}}, "bad_file_name"},
        {{{"name", "a"}, {"size", 5}, {"sha256", kSha}, {"contentBase64", QJsonValue()}},
         "file_content_must_use_data_plane"},
        {{{"name", "a"}, {"size", 0}, {"sha256", kSha}}, "bad_file_metadata"},
        {{{"name", "a"}, {"size", "x5"}, {"sha256", kSha}}, "bad_file_metadata"},
        {{{"name", "a"}, {"size", 5}, {"sha256", kSha}, {"expectedContentSha256", kSha}}, "hash_scheme_fields_conflict"},
        {{{"name", "a"}, {"size", 5}, {"sha256", kSha.toUpper()}}, "bad_file_sha256"},
        {{{"name", "a"}, {"size", 5}, {"sha256", kSha.left(63)}}, "bad_file_sha256"},
        {{{"name", "a"}, {"size", 5}}, "bad_file_sha256"},
        {{{"name", "a"}, {"size", 5}, {"hashScheme", "chunk-merkle-v1"}, {"sha256", kSha}}, "hash_scheme_fields_conflict"},
        {{{"name", "a"}, {"size", 5}, {"hashScheme", "chunk-merkle-v1"}, {"expectedContentSha256", "xyz"}},
         "bad_file_sha256"},
        {{{"name", "a"}, {"size", 5}, {"hashScheme", "WHOLE-SHA256-V0"}, {"sha256", kSha}}, "hash_scheme_unsupported"},
        {{{"name", "a"}, {"size", 10 * 1024 + 1}, {"sha256", kSha}}, "bad_chunk_count"},
    };
    for (const auto &c : cases) {
        QString err;
        int status = 0;
        EXPECT_TRUE(add(c.body, &err, &status).isEmpty());
        EXPECT_EQ(err, QLatin1String(c.code)) << QJsonDocument(c.body).toJson().toStdString();
        EXPECT_EQ(status, 400) << c.code;
    }
    // Counted after all the cases, so a row left behind by any one refused start shows up here.
    EXPECT_EQ(value("SELECT COUNT(*) FROM file_library"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM task"), 0);
}

TEST_F(FileStoreDb, StartWritesTheLibraryRowAndItsUploadTask)
{
    // The sequence holds the number to be given next: 42 becomes the display number "000042",
    // filled up to six digits.
    kivstest::insertRow(db(), "task_display_seq",
                        {{"src_node", cfg.nodeId}, {"tenant_id", kTenant}, {"next_seq", 42}, {"updated_at", now}});
    QString err;
    int status = 0;
    // Blanks and the newline around the name are trimmed and do not count as a bad name, unlike
    // the newline inside "a\nb" above. The size may come as text with blanks around it. 1025 bytes
    // are one full chunk of 1024 and one byte more, hence two chunks.
    const QJsonObject r = add({{"name", "  report.pdf\n"}, {"size", " 1025 "}, {"sha256", kSha}, {"mime_type", "x/y"}},
                              &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    const QString fileId = r.value("fileId").toString();
    const QString taskId = r.value("taskId").toString();
    EXPECT_TRUE(fileId.startsWith("FL"));
    EXPECT_EQ(r.value("name").toString(), QStringLiteral("report.pdf"));
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("uploading"));
    EXPECT_EQ(r.value("mimeType").toString(), QStringLiteral("x/y"));
    EXPECT_EQ(r.value("chunkCnt").toInt(), 2);
    EXPECT_EQ(r.value("uploadBasePath").toString(), QStringLiteral("/upload"));
    EXPECT_FALSE(r.contains("storageReservation")) << "admission is off";
    EXPECT_TRUE(r.value("uploadResumable").toBool());
    EXPECT_EQ(r.value("missingChunks").toArray(), (QJsonArray{0, 1}));
    // The upload task continues the tenant's numbering and carries no reservation.
    EXPECT_EQ(text("SELECT display_no || '|' || dst_type || '|' || dst_address || '|' || approval_status || '|' || "
                   "COALESCE(storage_reservation_id, 'NULL') || '|' || subject FROM task WHERE task_id=?",
                   {taskId}),
              QStringLiteral("000042|library|library:%1|approved|NULL|file-library:report.pdf").arg(fileId));
    // Two chunks need two bits, which fit in one byte.
    EXPECT_EQ(value("SELECT length(chunk_bitmap) FROM task_file WHERE file_id=?", {fileId}), 1);
    // The library row and the file of the upload task share both the file id and the content
    // object, so either leads to the other.
    EXPECT_EQ(value("SELECT COUNT(*) FROM file_library f JOIN task_file tf ON tf.content_object_id=f.content_object_id "
                    "WHERE f.file_id=? AND tf.file_id=?",
                    {fileId, fileId}),
              1);
    // The library's hold on the content has no end date; it stays active until a deletion ends it.
    EXPECT_EQ(value("SELECT COUNT(*) FROM content_reference WHERE reference_type='library' AND reference_key=? "
                    "AND active=1 AND expires_at IS NULL",
                    {fileId}),
              1);
    // The chunk folder is there as soon as the start has answered, before any chunk is sent.
    EXPECT_TRUE(QFileInfo(QStringLiteral("%1/task/%2/tenant-%3/%4/%5/chunk")
                              .arg(cfg.dataRoot, cfg.nodeId)
                              .arg(kTenant)
                              .arg(taskId, fileId))
                    .isDir());

    // A chunk-Merkle upload without an expected digest stores none, and must restart until its
    // manifest is committed.
    const QJsonObject m = add({{"name", "m.bin"}, {"size", 10}, {"hashScheme", "chunk-merkle-v1"}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(value("SELECT COUNT(*) FROM file_library WHERE file_id=? AND sha256 IS NULL", {m.value("fileId")}), 1);
    EXPECT_TRUE(m.value("uploadRestartRequired").toBool());
    EXPECT_FALSE(m.value("uploadResumable").toBool());
}

TEST_F(FileStoreDb, ViewFlagsFollowTheBitmapAndTheRowStatus)
{
    QString err;
    int status = 0;
    // Exactly ten chunks, the most allowed. Their bitmap takes two bytes: eight bits in the first
    // and two in the second.
    const QJsonObject r = add({{"name", "big.bin"}, {"size", 10 * 1024}, {"sha256", kSha}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    const QString fileId = r.value("fileId").toString();
    const qint64 row = value("SELECT id FROM file_library WHERE file_id=?", {fileId});
    // The lowest bit of the first byte stands for chunk 0. In the second case 0x05 has bits 0 and
    // 2 set and 0x02 in the second byte is chunk 9, so chunks 1 and 3 to 8 are missing and three
    // are finished. Ten finished chunks give 0xff and 0x03. The lengths are passed explicitly
    // because a zero byte would otherwise end the array, leaving "\x00" empty.
    const struct {
        QByteArray bitmap;
        int finished;
        const char *status;
        QJsonArray missing;
        bool complete;
        bool resumable;
        bool ready;
    } cases[] = {
        // A bitmap shorter than the chunk count leaves its tail missing.
        {QByteArray("\xff", 1), 8, "uploading", {8, 9}, false, true, false},
        {QByteArray("\x05\x02", 2), 3, "uploading", {1, 3, 4, 5, 6, 7, 8}, false, true, false},
        {QByteArray("\xff\x03", 2), 10, "processing", {}, true, false, false},
        {QByteArray("\xff\x03", 2), 10, "ready", {}, true, false, true},
        {QByteArray("\x00", 1), 0, "deleted", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false, false, false},
    };
    for (const auto &c : cases) {
        // No chunk is uploaded here; the row is set to the state directly. In each case the count
        // equals the number of set bits, so the test does not tell which of the two the view goes
        // by for completeness.
        kivstest::exec(db(), "UPDATE task_file SET chunk_bitmap=?, chunk_fin_cnt=? WHERE file_id=?",
                       {c.bitmap, c.finished, fileId});
        kivstest::exec(db(), "UPDATE file_library SET status=? WHERE id=?", {QString::fromLatin1(c.status), row});
        const QJsonObject v = store().fileRow(row, &err, &status);
        ASSERT_FALSE(v.isEmpty()) << err.toStdString();
        EXPECT_EQ(v.value("missingChunks").toArray(), c.missing) << c.status << c.finished;
        EXPECT_EQ(v.value("missingChunkCnt").toInt(), c.missing.size());
        EXPECT_EQ(v.value("uploadComplete").toBool(), c.complete) << c.status;
        // Missing chunks alone do not make an upload resumable: the deleted row misses all ten and
        // is not.
        EXPECT_EQ(v.value("uploadResumable").toBool(), c.resumable) << c.status;
        EXPECT_FALSE(v.value("uploadRestartRequired").toBool());
        EXPECT_EQ(v.value("contentReady").toBool(), c.ready) << c.status;
    }
    // The test made one library row, so an id 100 above it belongs to none.
    EXPECT_TRUE(store().fileRow(row + 100, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("file_not_found"));
    EXPECT_EQ(status, 404);
}

TEST_F(FileStoreDb, SaveFromTaskFindsTheTaskAndChecksReadinessExpiryAndPolicy)
{
    // Each task has its own id, display number and content object but the same file id, so a
    // request finds its file only through the task.
    finishedTask("T-OK", "123456", 1);
    finishedTask("T-PENDING", "000124", 2, {}, {});
    // finishedTask writes approved tasks, so the approval is taken back afterwards; the file
    // itself stays finished.
    kivstest::exec(db(), "UPDATE task SET approval_status='pending' WHERE task_id='T-PENDING'");
    // The expiry, one second past, goes on bob's recipient row; the file's own row gets none.
    finishedTask("T-EXPIRED", "000125", 3, {}, {{"file_expires_at", now - 1}});
    finishedTask("T-DISABLED", "000126", 4);
    // The policy is approved and valid for another hour, so it is in force, and its mode is what
    // refuses the save.
    kivstest::insertRow(db(), "file_outbound_policy",
                        {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"policy_id", "FOP1"}, {"task_id", "T-DISABLED"},
                         {"file_id", ""}, {"permission_mode", "disabled"}, {"valid_until", now + 3600},
                         {"approval_status", "approved"}, {"created_at", now}, {"updated_at", now}});
    // Received from another node: the recipient is recorded as its creator, the rules are the sender's.
    finishedTask("T-RECEIVED", "000127", 5);
    // Makes bob the creator on record. He is still refused below, while alice, who created
    // T-DISABLED on this node, is let through: being the creator does not lift the policy on a
    // task that came from another node.
    kivstest::exec(db(), QStringLiteral("UPDATE task SET src_node='node-far', creator_user_id=%1 WHERE task_id='T-RECEIVED'")
                             .arg(bob.userId));
    kivstest::insertRow(db(), "file_outbound_policy",
                        {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"policy_id", "FOP2"}, {"task_id", "T-RECEIVED"},
                         {"file_id", ""}, {"permission_mode", "disabled"}, {"valid_until", now + 3600},
                         {"approval_status", "approved"}, {"created_at", now}, {"updated_at", now}});
    const AuthUser carol = userOf(23, "carol");
    // In the first case the empty taskId is taken as given, and task_id is not used in its place.
    // carol, who has no part in T-OK, gets the same answer as for a task that does not exist, so
    // she cannot learn from it that the task is there. The last two cases differ in who is on
    // record as creator and where the task came from, and both end at the policy.
    const struct {
        AuthUser user;
        QJsonObject body;
        const char *code;
        int status;
    } cases[] = {
        {bob, {{"taskId", ""}, {"task_id", "T-OK"}, {"fileId", "F000001"}}, "missing_task_file_id", 400},
        {bob, {{"taskId", "T-NONE"}, {"fileId", "F000001"}}, "file_not_found", 404},
        {carol, {{"taskId", "T-OK"}, {"fileId", "F000001"}}, "file_not_found", 404},
        {bob, {{"taskId", "T-PENDING"}, {"fileId", "F000001"}}, "file_not_ready", 409},
        {bob, {{"taskId", "T-EXPIRED"}, {"fileId", "F000001"}}, "download_cache_expired", 410},
        {bob, {{"taskId", "T-DISABLED"}, {"fileId", "F000001"}}, "permission_denied", 403},
        {bob, {{"taskId", "T-RECEIVED"}, {"fileId", "F000001"}}, "permission_denied", 403},
    };
    for (const auto &c : cases) {
        QString err;
        int status = 0;
        EXPECT_TRUE(save(c.user, c.body, &err, &status).isEmpty()) << c.code;
        // An error may carry details after a colon; this compares the part before the first one,
        // or the whole text when there is none.
        EXPECT_EQ(err.section(':', 0, 0), QLatin1String(c.code));
        EXPECT_EQ(status, c.status) << c.code;
    }
    QString err;
    int status = 0;
    // The creator is judged by the file's own expiry and not asked about the policy.
    EXPECT_FALSE(save(alice, {{"taskId", "T-DISABLED"}, {"fileId", "F000001"}}, &err, &status).isEmpty())
        << err.toStdString();
    // Works because the lapsed date stands on bob's recipient row alone; the same request from bob
    // was answered with 410 above.
    EXPECT_FALSE(save(alice, {{"taskId", "T-EXPIRED"}, {"fileId", "F000001"}}, &err, &status).isEmpty())
        << err.toStdString();
    // By display number, given as a number: the stored task id is answered.
    const QJsonObject v = save(bob, {{"taskId", 123456}, {"fileId", "F000001"}}, &err, &status);
    ASSERT_FALSE(v.isEmpty()) << err.toStdString();
    EXPECT_EQ(v.value("sourceTaskId").toString(), QStringLiteral("T-OK"));
    // The key leads into the folder of the task, under its stored id and not the display number,
    // so the library entry points at the task's own final file.
    EXPECT_EQ(v.value("storageKey").toString(),
              QStringLiteral("task/%1/tenant-%2/T-OK/F000001/final").arg(cfg.nodeId).arg(kTenant));
    EXPECT_EQ(v.value("mimeType").toString(), QString());
    // Saving it again answers the same row; after deleting it, a new one.
    EXPECT_TRUE(save(bob, {{"taskId", "T-OK"}, {"fileId", "F000001"}}, &err, &status).value("existing").toBool());
    ASSERT_FALSE(store().fileDel(bob, {{"fileId", v.value("fileId")}}, &err, &status).isEmpty()) << err.toStdString();
    const QJsonObject again = save(bob, {{"taskId", "T-OK"}, {"fileId", "F000001"}}, &err, &status);
    EXPECT_FALSE(again.value("existing").toBool());
    EXPECT_NE(again.value("fileId"), v.value("fileId"));
}

TEST_F(FileStoreDb, DeletionCountsLiveShareLinksAndGroupReferences)
{
    finishedTask("T-OK", "123456", 1);
    QString err;
    int status = 0;
    // bob becomes the owner of the library entry, although alice sent the task. The deletion
    // attempts below rest on this.
    const QString fileId = save(bob, {{"taskId", "T-OK"}, {"fileId", "F000001"}}, &err, &status).value("fileId").toString();
    ASSERT_FALSE(fileId.isEmpty()) << err.toStdString();
    // Adds a share link, which can name its files in two ways: one in file_id, or a list in the
    // JSON of recipient_scope. An empty QVariant for revokedAt makes a live link, a time makes a
    // revoked one.
    const auto share = [&](const QString &id, const QString &file, const QString &scope, const QVariant &revokedAt) {
        kivstest::insertRow(db(), "file_outbound_policy",
                            {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"policy_id", id}, {"task_id", "__library__"},
                             {"file_id", file}, {"recipient_scope", scope}, {"permission_mode", "download"},
                             {"valid_until", now + 3600}, {"approval_status", "approved"}, {"revoked_at", revokedAt},
                             {"created_at", now}, {"updated_at", now}});
    };
    // EX1 names the file in its column and EX2 in its list, next to another file; these are the
    // two the deletion must count. EX3 names it too but is revoked already. The scope of EX4
    // cannot be parsed and must neither count nor make the deletion fail.
    share("EX1", fileId, "{}", QVariant());
    share("EX2", "", QStringLiteral("{\"libraryFileIds\":[\"FLother\",\"%1\"]}").arg(fileId), QVariant());
    share("EX3", fileId, "{}", now);
    share("EX4", "", "not json", QVariant());
    kivstest::insertRow(db(), "project_workspace_resource",
                        {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"workspace_id", "G1"},
                         {"resource_type", "libraryFile"}, {"file_id", fileId}, {"created_at", now}});

    // Sending the task gives alice no right over bob's entry. The refusal must come before any
    // change, because the next deletion still has to find both links live.
    EXPECT_TRUE(store().fileDel(alice, {{"fileId", fileId}}, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("forbidden"));
    const QJsonObject r = store().fileDel(userOf(99, "root", "admin"), {{"fileId", fileId}}, &err, &status);
    // Judged by the result and not by err, which was set to "forbidden" by the call before.
    ASSERT_FALSE(r.isEmpty()) << err.toStdString();
    EXPECT_EQ(r.value("shareLinksRevoked").toInt(), 2);
    EXPECT_EQ(r.value("groupReferencesRemoved").toInt(), 1);
    EXPECT_EQ(r.value("cleanupStatus").toString(), QStringLiteral("done"));
    // The links are looked up by revoked_at, as a deletion revokes them; the group's reference is
    // removed as a row.
    EXPECT_EQ(value("SELECT COUNT(*) FROM file_outbound_policy WHERE revoked_at IS NULL AND policy_id IN ('EX1','EX2')"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM project_workspace_resource"), 0);
    EXPECT_EQ(value("SELECT COUNT(*) FROM content_reference WHERE reference_type='library' AND active=1"), 0);
}

// A library file deleted before a maintenance pass let go of its upload takes the upload's chunk
// directory with it: at once when nothing reads the file, or with the first pass after the last
// download that read it while it was deleted. Its encrypted copy goes as well.
TEST_F(FileStoreDb, ADeletedFileTakesItsUploadChunksWithIt)
{
    const struct {
        const char *name;
        bool finished; // uploaded, assembled and encrypted
        bool read;     // a download holds the file while it is deleted
    } cases[] = {
        {"finished and encrypted", true, false},
        {"still uploading", false, false},
        {"being downloaded when deleted", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString err;
        int status = 0;
        // Each pass starts an upload of its own with a new file id and task, so the rows left by
        // earlier passes do not disturb it.
        const QJsonObject r = add({{"name", "a.bin"}, {"size", 5}, {"sha256", kSha}}, &err, &status);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        const QString fileId = r.value("fileId").toString();
        const qint64 filePk = value("SELECT id FROM task_file WHERE file_id=?", {fileId});
        const qint64 object = value("SELECT content_object_id FROM task_file WHERE id=?", {filePk});
        // The folder of the upload relative to the data root. The ledger takes paths in this form,
        // while the file checks put the data root in front.
        const QString rel =
            QStringLiteral("task/%1/tenant-%2/%3/%4").arg(cfg.nodeId).arg(kTenant).arg(r.value("taskId").toString(), fileId);
        const QString chunkDir = cfg.dataRoot + QStringLiteral("/") + rel + QStringLiteral("/chunk");
        const QString cipher = cfg.dataRoot + QStringLiteral("/") + rel + QStringLiteral("/cipher/final.rado");
        // Five bytes, the same as the size given to the start and the physical size recorded
        // further down.
        writeFile(chunkDir + QStringLiteral("/000000"), "bytes");
        if (c.finished) {
            // Nothing is assembled or encrypted here: the rows and the cipher file are set
            // directly to the state such work would leave.
            kivstest::exec(db(), "UPDATE task_file SET status='F', chunk_fin_cnt=1 WHERE id=?", {filePk});
            kivstest::exec(db(), "UPDATE task SET status='F' WHERE id=(SELECT task_pk FROM task_file WHERE id=?)",
                           {filePk});
            kivstest::exec(db(), "UPDATE file_library SET status='ready' WHERE file_id=?", {fileId});
            // Changes a row that has to exist already, while the cipher copy gets its row from
            // registerArtifact below.
            kivstest::exec(db(),
                           "UPDATE content_artifact SET state='durable', manifest_state='committed', physical_size=5 "
                           "WHERE file_pk=? AND artifact_type='chunk'",
                           {filePk});
            writeFile(cipher, "cipher");
            KivsArtifactRegistration form;
            form.filePk = filePk;
            form.type = KivsArtifactType::Cipher;
            form.relativePath = rel + QStringLiteral("/cipher/final.rado");
            // The length of the text "cipher" just written to the file.
            form.physicalSize = 6;
            form.manifestState = KivsManifestState::Committed;
            form.state = KivsArtifactState::Durable;
            ASSERT_TRUE(KivsContentLedger(cfg, db()).registerArtifact(form, nullptr, &err)) << err.toStdString();
        }
        const KivsContentLeases leases(db());
        // Has to be taken before the deletion, and on the content object rather than on the
        // library row. The other cases keep an empty string and release nothing.
        const QString lease = c.read ? leases.acquireLease(object, 0, kTenant, QStringLiteral("corp"),
                                                           KivsLeaseType::Download, QStringLiteral("library_stream"),
                                                           fileId, 300, &err)
                                     : QString();
        // The deletion must succeed even while a download reads the file: the entry goes at once,
        // and just the removal of the bytes waits.
        ASSERT_FALSE(store().fileDel(alice, {{"fileId", fileId}}, &err, &status).isEmpty()) << err.toStdString();
        if (c.read) {
            EXPECT_TRUE(QFileInfo::exists(chunkDir)) << "nothing goes while a download reads the file";
            // The lease must end before the maintenance pass, for the chunks stay as long as
            // something reads them.
            ASSERT_TRUE(leases.releaseLease(lease, QStringLiteral("stream_closed"), &err)) << err.toStdString();
            // The next maintenance pass: the expiry of what nothing owns, then a plan built and executed.
            ASSERT_TRUE(KivsContentReclaim(cfg, db()).expireLapsedOwnership(QDateTime::currentSecsSinceEpoch(), &err))
                << err.toStdString();
            const KivsContentCleanup cleanup(cfg, db());
            const QJsonObject plan = cleanup.prepareCleanupPlan(QStringLiteral("background"), 1000, 5,
                                                                QStringLiteral("test"), kTenant,
                                                                QStringLiteral("corp"), &err);
            // Stops the test without a plan, since its planId is what the execution is called
            // with.
            ASSERT_FALSE(plan.isEmpty()) << err.toStdString();
            // The returned value is dropped and err is judged instead, so the calls before it must
            // have left err empty as well.
            cleanup.executeCleanupPlan(plan.value("planId").toString(), 100, 5, QStringLiteral("test"), kTenant,
                                       QStringLiteral("corp"), &err);
            ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        }
        EXPECT_FALSE(QFileInfo::exists(chunkDir));
        // The artifact's row outlives its files and tells by its state that they are gone.
        EXPECT_EQ(text("SELECT state FROM content_artifact WHERE file_pk=? AND artifact_type='chunk'", {filePk}),
                  QStringLiteral("deleted"));
        if (c.finished) {
            EXPECT_FALSE(QFileInfo::exists(cipher));
            EXPECT_EQ(text("SELECT state FROM content_artifact WHERE file_pk=? AND artifact_type='cipher'", {filePk}),
                      QStringLiteral("deleted"));
        }
    }
}

// A service call on a connection of its own, run in its own thread, that waits out any write lock
// it meets (counted in `met`), as a concurrent request's worker would.
class RacingCall {
public:
    // The thread gets copies of the configuration and of the call, but `met` is a pointer and the
    // call may hold references. What these point to must live until the thread has been joined.
    RacingCall(const KivsConfig &cfg, std::atomic<int> *met,
               std::function<QJsonObject(const KivsFileStoreService &, QString *, int *)> call)
        : m_thread([this, cfg, met, call = std::move(call)] {
            // Opened and closed inside the thread, because a Qt database connection belongs to the
            // thread that made it.
            KivsDb own(cfg);
            QString openErr;
            // Comes before the service call, so that a lock met by the call is waited for and
            // counted. On failure err says so, the status stays 0 and the result stays empty.
            if (!own.open(&openErr) || !kivstest::waitOnLocksCounting(own.db(), met)) {
                err = QStringLiteral("racing connection not opened: ") + openErr;
                return;
            }
            result = call(KivsFileStoreService(cfg, own.db()), &err, &status);
        })
    {
    }
    // Destroying a std::thread that is still joinable ends the program, so this joins even when a
    // failed assertion leaves the test early. It blocks for as long as the call does.
    ~RacingCall() { join(); }
    void join()
    {
        // Lets join() be called twice, by the test and then by the destructor.
        if (m_thread.joinable())
            m_thread.join();
    }

    // These three are written by the thread without a lock, so they may be read only after join().
    QJsonObject result;
    QString err;
    int status = 0;

private:
    // Must stay the last member: members are initialised in the order of declaration, and the
    // thread starts at once and writes to the ones above.
    std::thread m_thread;
};

// Two saves of one task file that both looked before either wrote: the library lists the file
// once, and the second save answers the first one's row.
TEST_F(FileStoreDb, SavesOfOneFileAtOnceListItOnce)
{
    finishedTask("T-OK", "123456", 1);
    KivsDb holder(cfg);
    QString err;
    ASSERT_TRUE(holder.open(&err)) << err.toStdString();
    QSqlQuery lock(holder.db());
    // Takes the write lock at once and not at the first write. Other connections can still read,
    // so both saves can get through their lookups and stop where they want to write.
    ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE"));
    // Declared before the two calls, so it is destroyed after their threads have ended.
    std::atomic<int> met{0};
    const QJsonObject body{{"taskId", "T-OK"}, {"fileId", "F000001"}};
    // Used by both threads at once, with `bob` and `body` held by reference; this works because
    // neither is changed while they run.
    const auto saveAsBob = [&](const KivsFileStoreService &s, QString *e, int *st) {
        return s.fileSaveFromTask(bob, body, e, st);
    };
    RacingCall first(cfg, &met, saveAsBob);
    RacingCall second(cfg, &met, saveAsBob);
    // Not asserted on the spot: leaving the test here would run the destructors of the two calls,
    // which join threads still waiting for the lock that this test holds. The outcome is kept and
    // checked once the lock is released and both threads are joined.
    const bool bothWaiting = kivstest::waitUntil([&] { return met.load() >= 2; }, 10000, 2);
    lock.exec("ROLLBACK");
    first.join();
    second.join();
    ASSERT_TRUE(bothWaiting);
    ASSERT_TRUE(first.err.isEmpty()) << first.err.toStdString();
    ASSERT_TRUE(second.err.isEmpty()) << second.err.toStdString();
    EXPECT_EQ(value("SELECT COUNT(*) FROM file_library WHERE owner_user_id=? AND status!='deleted'", {bob.userId}), 1);
    EXPECT_EQ(first.result.value("fileId").toString(), second.result.value("fileId").toString());
    // Either call may get the lock first, so the test asks only that exactly one of them reports
    // an existing row.
    EXPECT_NE(first.result.value("existing").toBool(), second.result.value("existing").toBool());
    // The save that came second must not add a reference of its own to the content.
    EXPECT_EQ(value("SELECT COUNT(*) FROM content_reference WHERE reference_type='library' AND active=1"), 1);
}

// A share link over the file and another one, made while the deletion waited for the write lock:
// the deletion revokes it with the file, and so cuts the downloads open through it.
TEST_F(FileStoreDb, DeletionCutsTheDownloadsOfAShareLinkMadeWhileItWaited)
{
    finishedTask("T-OK", "123456", 1);
    QString err;
    int status = 0;
    const QString fileId = save(bob, {{"taskId", "T-OK"}, {"fileId", "F000001"}}, &err, &status).value("fileId").toString();
    ASSERT_FALSE(fileId.isEmpty()) << err.toStdString();
    KivsDb holder(cfg);
    ASSERT_TRUE(holder.open(&err)) << err.toStdString();
    QSqlQuery lock(holder.db());
    ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE"));
    std::atomic<int> met{0};
    RacingCall deletion(cfg, &met, [&](const KivsFileStoreService &s, QString *e, int *st) {
        return s.fileDel(bob, {{"fileId", fileId}}, e, st);
    });
    // Once the deletion has met the lock, whatever it looked up earlier cannot include the link
    // added next. As in the test above, the outcome is asserted only after the lock is released.
    const bool waiting = kivstest::waitUntil([&] { return met.load() >= 1; }, 10000, 2);
    // Written on the connection that holds the lock, within its open transaction, so others see
    // the link only after the COMMIT. The deleted file stands in the list alone, second to
    // FL-OTHER, which is also the file in the column.
    kivstest::insertRow(holder.db(), "file_outbound_policy",
                        {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"policy_id", "EX-LATE"},
                         {"task_id", "__library__"}, {"file_id", "FL-OTHER"},
                         {"recipient_scope", QStringLiteral("{\"libraryFileIds\":[\"FL-OTHER\",\"%1\"]}").arg(fileId)},
                         {"permission_mode", "download"}, {"valid_until", now + 3600}, {"approval_status", "approved"},
                         {"created_at", now}, {"updated_at", now}});
    // The link's download of its other file is open.
    std::atomic<bool> cut{false};
    // The stream is registered under the other file and the link's policy id, so a deletion that
    // cut only the streams of its own file would miss it. The callback may run in the deletion's
    // thread, which is why the flag is atomic.
    KivsDownloadAccessRegistry::registerDownloadStream(kTenant, QStringLiteral("FL-OTHER"),
                                                       QStringLiteral("share:EX-LATE"), QStringLiteral("stream-1"),
                                                       [&cut] { cut = true; });
    // A commit and not a rollback, as the link has to be in the table when the deletion gets its
    // turn.
    lock.exec("COMMIT");
    deletion.join();
    // Done before the assertions, which may leave the test: the registry is shared by the whole
    // process, and the callback refers to `cut`, a local variable of this test.
    KivsDownloadAccessRegistry::unregisterDownloadStream(kTenant, QStringLiteral("FL-OTHER"),
                                                         QStringLiteral("share:EX-LATE"), QStringLiteral("stream-1"));
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(deletion.err.isEmpty()) << deletion.err.toStdString();
    EXPECT_EQ(deletion.result.value("shareLinksRevoked").toInt(), 1);
    EXPECT_EQ(value("SELECT COUNT(*) FROM file_outbound_policy WHERE policy_id='EX-LATE' AND revoked_at IS NOT NULL"),
              1);
    EXPECT_TRUE(cut.load()) << "the link is revoked, its open download goes on";
}

} // namespace
