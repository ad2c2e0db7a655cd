// The personal file library over the started server behind the real front proxy, with a real
// clamd: uploads whose chunks nginx writes, resumed after an interruption and finished by the
// finalize worker (scanned, encrypted); an infected upload blocked; cancellation; search and
// deletion within the owner rule; a received task file saved into the library without a second
// copy of its bytes and previewed by its saver alone.
#include "e2e/kivs_library_proxy_fixture.h"

namespace {

using kivstest::HttpReply;
using kivstest::JsonAnswer;

// Passes itself as the template argument, so the fixture's static state belongs to this suite. Its
// tests share one server, tenant and database; each therefore uses user names with a prefix of its
// own (res-, fail-, cancel-, srh-, save-), which keeps one test's files out of another's owner
// searches.
class LibraryE2e : public kivstest::LibraryProxyTest<LibraryE2e> {};

TEST_F(LibraryE2e, UploadResumedAfterAnInterruptionBecomesReadyScannedAndEncrypted)
{
    const QString token = userToken("res-alice");
    QByteArray content;
    // 2600 bytes at 1024 a chunk make chunks of 1024, 1024 and 552. The alphabet does not divide
    // 1024, so the chunks start at different letters ('a', 'k', 'u') and swapping two of them
    // would change the digest.
    for (int i = 0; i < 2600; ++i)
        content.append(char('a' + i % 26));
    const Upload u = start(token, "minutes.txt", content);
    ASSERT_FALSE(u.taskId().isEmpty());
    EXPECT_EQ(u.started.value("status").toString(), QStringLiteral("uploading"));
    EXPECT_EQ(u.started.value("chunkCnt").toInt(), 3);
    EXPECT_EQ(u.started.value("uploadAckPath").toString(), kSessions + "acknowledge-library-upload");
    // Compared as a whole array, so the order of the indexes counts as well as their values.
    EXPECT_EQ(u.started.value("missingChunks").toArray(), (QJsonArray{0, 1, 2}));
    // The library file itself is the destination of the upload's task, and the task is approved
    // from the start: no approver has to act before the file can be finished.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task WHERE task_id=? AND dst_type='library' AND dst_address=? "
                    "AND approval_status='approved'",
                    {u.taskId(), "library:" + u.fileId()}),
              1);

    // Leaves the upload one chunk into three, which is the state the resume below has to report.
    const JsonAnswer first = sendChunk(u, 0);
    ASSERT_EQ(first.status, 200) << first.text();
    EXPECT_EQ(first.data().value("chunkFinCnt").toInt(), 1);
    EXPECT_FALSE(first.data().value("chunksVerified").toBool());

    // The client lost track: the resume, checked against the file it names, says what is missing.
    const JsonAnswer wrong = api(token, kSessions + "resume-library-upload",
                                 {{"taskId", u.taskId()}, {"fileId", u.fileId()}, {"name", "minutes.txt"},
                                  {"size", content.size() + 1}, {"sha256", kivstest::sha256Hex(content)}});
    // Name and digest are right and only the size is off by one (2601 for 2600), so the mismatch
    // can come from nothing else.
    EXPECT_EQ(wrong.status, 409);
    EXPECT_EQ(wrong.code(), QStringLiteral("resume_file_mismatch"));
    // Name and size match here, yet without a digest the resume is refused under a code of its
    // own.
    const JsonAnswer noDigest = api(token, kSessions + "resume-library-upload",
                                    {{"taskId", u.taskId()}, {"fileId", u.fileId()}, {"name", "minutes.txt"},
                                     {"size", content.size()}});
    EXPECT_EQ(noDigest.code(), QStringLiteral("resume_content_sha256_required"));
    // The accepted form: the file's description sits in a list nested under "fileList" instead of
    // beside the ids. Chunk 0 was acknowledged above, so 1 and 2 are what remains.
    const JsonAnswer resumed = api(
        token, kSessions + "resume-library-upload",
        {{"taskId", u.taskId()},
         {"fileId", u.fileId()},
         {"fileList", QJsonObject{{"fileList", QJsonArray{QJsonObject{{"name", "minutes.txt"},
                                                                     {"size", content.size()},
                                                                     {"sha256", kivstest::sha256Hex(content)}}}}}}});
    ASSERT_EQ(resumed.status, 200) << resumed.text();
    EXPECT_TRUE(resumed.data().value("uploadResumable").toBool());
    EXPECT_EQ(resumed.data().value("missingChunks").toArray(), (QJsonArray{1, 2}));
    // The answer must name a reservation, but the chunks sent below still carry the one from the
    // start answer, because sendChunk() reads it from `u.started`.
    EXPECT_FALSE(resumed.data().value("storageReservationId").toString().isEmpty());
    // Another user of the tenant may not go on with it.
    EXPECT_EQ(api(userToken("res-mallory"), kSessions + "acknowledge-library-upload",
                  {{"taskId", u.taskId()}, {"fileId", u.fileId()}, {"chunkIdx", 1}})
                  .status,
              403);

    // Sends what the server listed, not a fixed range, and keeps the last acknowledgement alone:
    // chunksVerified may turn true only once all three chunks are there.
    JsonAnswer last;
    for (const QJsonValue &idx : resumed.data().value("missingChunks").toArray())
        last = sendChunk(u, idx.toInt());
    ASSERT_EQ(last.status, 200) << last.text();
    EXPECT_TRUE(last.data().value("chunksVerified").toBool());

    // The last acknowledgement does not mean the file is ready; scanning and encryption go on in
    // the background. The view is read again after the wait so that its fields belong to the ready
    // state.
    ASSERT_TRUE(waitForStatus(token, u.fileId(), "ready")) << QJsonDocument(listed(token, u.fileId())).toJson().toStdString();
    const QJsonObject view = listed(token, u.fileId());
    EXPECT_TRUE(view.value("contentReady").toBool());
    EXPECT_TRUE(view.value("uploadComplete").toBool());
    EXPECT_FALSE(view.value("uploadResumable").toBool());
    EXPECT_EQ(view.value("sha256").toString(), kivstest::sha256Hex(content));
    EXPECT_FALSE(view.value("hash").toString().isEmpty());
    EXPECT_EQ(view.value("securityStatus").toString(), QStringLiteral("clean"));
    EXPECT_EQ(view.value("mimeType").toString(), QStringLiteral("application/octet-stream"));
    // Kept encrypted: the cipher file stays, the plain one is gone.
    const QString fileDir = s_server->dir().file(
        QStringLiteral("data/task/node-test/tenant-%1/%2/%3").arg(s_tenant).arg(u.taskId(), u.fileId()));
    // The plain file may outlive the change to "ready" for a while, so its removal is waited for.
    // Checking the cipher file only afterwards shows that it survives that removal.
    ASSERT_TRUE(kivstest::waitUntil([&] { return !QFileInfo::exists(fileDir + "/final"); }, 20000));
    EXPECT_TRUE(QFileInfo::exists(fileDir + "/cipher/final.rado"));
    // A finished upload is deleted, not cancelled.
    EXPECT_EQ(api(token, kSessions + "cancel-library-upload", {{"taskId", u.taskId()}, {"fileId", u.fileId()}}).code(),
              QStringLiteral("state_conflict"));
}

// An infected file is blocked by the scan; a file whose bytes are not the declared ones fails its
// digest check. Neither becomes ready.
TEST_F(LibraryE2e, InfectedOrMismatchedUploadsNeverBecomeReady)
{
    const QString token = userToken("fail-alice");
    const struct {
        const char *name;
        QByteArray content;
        // Empty means that the true digest of `content` is declared. The first case does so,
        // leaving the scan as the only ground for refusal; the second declares the digest of other
        // bytes and so fails on the digest.
        QString declared;
        const char *status;
    } cases[] = {
        {"eicar.com", kivstest::eicarTestBytes(), {}, "blocked"},
        {"altered.txt", QByteArray("these are not the declared bytes"), kivstest::sha256Hex("other"), "error"},
    };
    for (const auto &c : cases) {
        // Built by hand because start() always declares the true digest. `started` has to be
        // filled from the answer before sendChunk(), which takes the ids and the reservation from
        // it.
        Upload u{token, c.content, {}};
        const JsonAnswer a = api(token, kSessions + "create-library-upload-session",
                                 {{"name", c.name}, {"size", c.content.size()},
                                  {"sha256", c.declared.isEmpty() ? kivstest::sha256Hex(c.content) : c.declared}});
        ASSERT_EQ(a.status, 200) << a.text();
        u.started = a.data();
        // Both contents fit in chunk 0, so this one call completes the upload. The acknowledgement
        // still answers 200: the refusal shows up later, in the file's status.
        ASSERT_EQ(sendChunk(u, 0).status, 200) << c.name;
        ASSERT_TRUE(waitForStatus(token, u.fileId(), c.status))
            << c.name << QJsonDocument(listed(token, u.fileId())).toJson().toStdString();
        const QJsonObject view = listed(token, u.fileId());
        EXPECT_FALSE(view.value("contentReady").toBool()) << c.name;
        // Blocked and mismatched files differ in `status` but share this task status, and neither
        // offers a resume.
        EXPECT_EQ(view.value("fileTaskStatus").toString(), QStringLiteral("E")) << c.name;
        EXPECT_FALSE(view.value("uploadResumable").toBool()) << c.name;
    }
    // Finds the first case by its name. Were nothing found, at(0) would give an empty object and
    // the reason code check would fail, so the "not clean" check cannot pass on a missing row
    // unnoticed.
    const QJsonObject infected = search(token, {{"kw", "eicar"}}).data().value("rows").toArray().at(0).toObject();
    EXPECT_FALSE(infected.value("securityReasonCode").toString().isEmpty());
    EXPECT_NE(infected.value("securityStatus").toString(), QStringLiteral("clean"));
}

TEST_F(LibraryE2e, CancelledUploadIsGoneAndTakesNoMoreChunks)
{
    const QString token = userToken("cancel-alice");
    // 3000 bytes are three chunks (1024, 1024, 952). Only one is sent, so the upload is still open
    // when it is cancelled.
    const Upload u = start(token, "draft.bin", QByteArray(3000, 'd'));
    ASSERT_EQ(sendChunk(u, 0).status, 200);
    const QJsonObject ids{{"taskId", u.taskId()}, {"fileId", u.fileId()}};
    const JsonAnswer cancelled = api(token, kSessions + "cancel-library-upload", ids);
    ASSERT_EQ(cancelled.status, 200) << cancelled.text();
    // The whole object is compared: a field added to this answer fails the test just as a missing
    // one does.
    EXPECT_EQ(cancelled.data(), (QJsonObject{{"fileId", u.fileId()}, {"taskId", u.taskId()}, {"canceled", true},
                                             {"deleted", true}}));
    // Cancelling keeps the task row and marks it 'C', while the library side records a single
    // deletion event.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task WHERE task_id=? AND status='C'", {u.taskId()}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_library_event WHERE file_id=? AND event_type='file_library.deleted'",
                    {u.fileId()}),
              1);
    EXPECT_TRUE(listed(token, u.fileId()).isEmpty());
    // A second cancel finds no file, unlike the cancel of a finished upload, which answers
    // state_conflict.
    EXPECT_EQ(api(token, kSessions + "cancel-library-upload", ids).code(), QStringLiteral("file_not_found"));
    QJsonObject ack = ids;
    // Chunk 1 would have been the next one due, so its index gives no reason to refuse the
    // acknowledgement.
    ack.insert("chunkIdx", 1);
    EXPECT_EQ(api(token, kSessions + "acknowledge-library-upload", ack).code(), QStringLiteral("file_not_found"));
    // The file channel refuses the cancelled task's chunks too.
    const QByteArray uri =
        QStringLiteral("/file-channel/v1/task-upload/%1/%2/%3/chunk/000001").arg(kCorp, u.taskId(), u.fileId()).toUtf8();
    EXPECT_EQ(viaNginx("PUT", uri, token, QByteArray(kChunk, 'd')).status, 409);
}

TEST_F(LibraryE2e, SearchPagesTheOwnersFilesAndDeleteKeepsToTheOwnerRule)
{
    const QString alice = userToken("srh-alice");
    const QString bob = userToken("srh-bob");
    const QString admin = userToken("srh-admin", "admin");
    QStringList ids;
    // The order matters below: ids[1] is "plan-a.txt", the file that gets deleted, and ids.last()
    // is "notes.txt", the newest. No chunk is sent, so the searches also cover uploads still
    // waiting for their bytes.
    for (const QString &name : {QStringLiteral("plan_100%.txt"), QStringLiteral("plan-a.txt"), QStringLiteral("notes.txt")})
        ids << start(alice, name, QByteArray(100, 'p')).fileId();
    // Also matches "plan", so that Alice's total of 2 shows that other owners' files are left out
    // of her search.
    start(bob, "plan-bob.txt", QByteArray(10, 'b'));

    // The keyword matches literally: "_" and "%" are no wildcards.
    struct Case {
        QJsonObject body;
        // `total` counts the matches on all pages, `rows` those on the page asked for. Pages count
        // from 0: with 3 files and pageRow 2 there are 2 pages, page 1 holds the one file left,
        // and page 5 is empty but still reports a total of 3.
        int total;
        int rows;
        int pageCnt;
    } cases[] = {
        {{{"kw", "plan"}}, 2, 2, 1},
        {{{"kw", "plan_100%"}}, 1, 1, 1},
        {{{"kw", "an-"}}, 1, 1, 1},
        {{{"kw", "   "}}, 3, 3, 1},
        {{{"pageRow", 2}}, 3, 2, 2},
        {{{"pageRow", 2}, {"pageIdx", 1}}, 3, 1, 2},
        {{{"pageRow", 2}, {"pageIdx", 5}}, 3, 0, 2},
        {{{"pageRow", "2"}}, 3, 3, 1},
    };
    // Three cases hold less obvious rules: "an-" matches in the middle of "plan-a.txt", a keyword
    // of blanks filters nothing, and a pageRow given as the string "2" is not taken as a page
    // size, so all three rows come on one page.
    for (const Case &c : cases) {
        const JsonAnswer a = search(alice, c.body);
        ASSERT_EQ(a.status, 200) << a.text();
        EXPECT_EQ(a.data().value("total").toInt(), c.total) << QJsonDocument(c.body).toJson().toStdString();
        EXPECT_EQ(a.data().value("rows").toArray().size(), c.rows) << QJsonDocument(c.body).toJson().toStdString();
        EXPECT_EQ(a.data().value("pageCnt").toInt(), c.pageCnt) << QJsonDocument(c.body).toJson().toStdString();
    }
    // Newest first; an administrator sees the tenant's files.
    EXPECT_EQ(search(alice, {}).data().value("rows").toArray().at(0).toObject().value("fileId").toString(), ids.last());
    // Two files of Alice's and one of Bob's. The count covers the tenant that all tests of the
    // suite share, so another test that puts "plan" into a library file name could change it.
    EXPECT_EQ(search(admin, {{"kw", "plan"}}).data().value("total").toInt(), 3);

    // Bob belongs to the same tenant, and he is told that the deletion is forbidden, not that the
    // file is missing.
    EXPECT_EQ(api(bob, kFiles + "delete", {{"fileId", ids.at(1)}}).code(), QStringLiteral("forbidden"));
    // A "fileId" that is present but empty is not replaced by "id": the request is refused
    // although "id" names a file Alice owns. The next request leaves "fileId" out, and then "id"
    // is accepted.
    EXPECT_EQ(api(alice, kFiles + "delete", {{"fileId", ""}, {"id", ids.at(1)}}).code(), QStringLiteral("missing_file_id"));
    const JsonAnswer deleted = api(alice, kFiles + "delete", {{"id", ids.at(1)}});
    ASSERT_EQ(deleted.status, 200) << deleted.text();
    EXPECT_TRUE(deleted.data().value("deleted").toBool());
    EXPECT_EQ(deleted.data().value("shareLinksRevoked").toInt(), 0);
    EXPECT_EQ(deleted.data().value("cleanupStatus").toString(), QStringLiteral("done"));
    // Of Alice's two matches only "plan_100%.txt" is left.
    EXPECT_EQ(search(alice, {{"kw", "plan"}}).data().value("total").toInt(), 1);
    const JsonAnswer again = api(alice, kFiles + "delete", {{"fileId", ids.at(1)}});
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.code(), QStringLiteral("file_not_found"));
    // Every deletion request is a user operation on record, refused or not.
    EXPECT_EQ(s_fx->exec("SELECT group_concat(status, ',') FROM (SELECT status FROM audit_event WHERE "
                         "event_type='user.operation' AND action_key='file.library.delete' AND username='srh-alice' "
                         "ORDER BY id)")
                  .toString(),
              QStringLiteral("denied,success,denied"));
}

// First takes an outbound transfer all the way through (create, two chunks, approval, finished
// task), then saves its file as the recipient, previews it and deletes it. Each stage needs the
// one before, so most checks on the way are fatal.
TEST_F(LibraryE2e, ReceivedTaskFileIsSavedWithoutASecondCopy)
{
    const QString alice = userToken("save-alice");
    const QString bob = userToken("save-bob");
    const QString carol = userToken("save-carol");
    const QString approver = s_fx->sessionFor(s_fx->addApprover(s_tenant, kCorp, "save-appr"));
    // Two chunks: 1024 and 476 bytes.
    const QByteArray content(1500, 'r');
    const JsonAnswer created = api(
        alice, "/api/v2/transfers/outbound-transfers/create",
        {{"recipients", QJsonArray{"save-bob"}},
         {"subject", "report"},
         {"approverUsernames", QJsonArray{"save-appr"}},
         {"fileList", kivstest::oneFileList("report.txt", content)}});
    ASSERT_EQ(created.status, 200) << created.text();
    const QString taskId = created.data().value("taskId").toString();
    const QString fileId = created.data().value("files").toArray().at(0).toObject().value("fileId").toString();
    // Does by hand what sendChunk() does for library uploads, because a transfer is acknowledged
    // on another path and its file id comes from the "files" list of the answer. The index is
    // padded to six digits, so 1 becomes 000001.
    for (int i = 0; i < 2; ++i) {
        const HttpReply put = viaNginx("PUT",
                                       QStringLiteral("/file-channel/v1/task-upload/%1/%2/%3/chunk/%4")
                                           .arg(kCorp, taskId, fileId)
                                           .arg(i, 6, 10, QLatin1Char('0'))
                                           .toUtf8(),
                                       alice, content.mid(i * kChunk, kChunk),
                                       {{"X-Kiv-Storage-Reservation",
                                         created.data().value("storageReservation").toObject().value("reservationId").toString().toUtf8()}});
        ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status;
        ASSERT_EQ(api(alice, "/api/v2/transfers/outbound-transfers/acknowledge",
                      {{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", i}})
                      .status,
                  200);
    }
    // The request id appears on the task some time after the last chunk. COALESCE turns a NULL
    // into an empty string, which keeps the poll going.
    QString requestId;
    ASSERT_TRUE(kivstest::waitUntil(
        [&] {
            requestId = s_fx->exec("SELECT COALESCE(approval_request_id, '') FROM task WHERE task_id=?", {taskId}).toString();
            return !requestId.isEmpty();
        },
        60000, 100));
    const QJsonObject ids{{"taskId", taskId}, {"fileId", fileId}};
    // Has to run before the approval: the recipient is known by now but the file is not released,
    // which is a different answer from the one a stranger gets below.
    EXPECT_EQ(api(bob, kFiles + "save-from-task", ids).code(), QStringLiteral("file_not_ready"));
    ASSERT_EQ(api(approver, "/api/v2/approvals/approval-requests/approve", {{"requestId", requestId}, {"comment", "ok"}})
                  .status,
              200);
    // Approving does not finish the task at once; the save is tried only when the task has reached
    // 'F'.
    ASSERT_TRUE(kivstest::waitUntil(
        [&] { return s_fx->exec("SELECT status FROM task WHERE task_id=?", {taskId}).toString() == "F"; }, 20000));

    // task_file points to the task's numeric key (task_pk to task.id), not to the public task id,
    // hence the join. The object found here is what the library row must refer to later.
    const qint64 object = s_fx->exec("SELECT f.content_object_id FROM task_file f JOIN task t ON t.id=f.task_pk "
                                     "WHERE t.task_id=?",
                                     {taskId})
                              .toLongLong();
    // The content pass may remove the upload's chunks at any time now (the file is finished and
    // its cipher durable): only what is new after the save counts, never what is gone.
    const qint64 lastObject = count("SELECT COALESCE(MAX(id), 0) FROM content_object");
    const qint64 lastArtifact = count("SELECT COALESCE(MAX(id), 0) FROM content_artifact");
    // Taken just before the save, so that files written by the upload and the approval are not
    // counted as added by it.
    const QStringList filesBefore = kivstest::filesBelow(dataRoot());

    // Carol is no party to the task and gets the answer for a file that does not exist, not
    // "forbidden".
    EXPECT_EQ(api(carol, kFiles + "save-from-task", ids).code(), QStringLiteral("file_not_found"));
    const JsonAnswer saved = api(bob, kFiles + "save-from-task", ids);
    ASSERT_EQ(saved.status, 200) << saved.text();
    const QJsonObject view = saved.data();
    EXPECT_TRUE(view.value("saved").toBool());
    EXPECT_FALSE(view.value("existing").toBool());
    EXPECT_EQ(view.value("sourceTaskId").toString(), taskId);
    EXPECT_EQ(view.value("storageBackend").toString(), QStringLiteral("reference"));
    EXPECT_EQ(view.value("status").toString(), QStringLiteral("ready"));
    EXPECT_EQ(view.value("sha256").toString(), kivstest::sha256Hex(content));
    EXPECT_FALSE(view.contains("taskId")) << "a saved file has no upload";
    const QString libraryId = view.value("fileId").toString();

    // The same bytes: no object, artifact or file was added, only a reference that keeps them.
    EXPECT_EQ(count("SELECT content_object_id FROM file_library WHERE file_id=?", {libraryId}), object);
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_object WHERE id>?", {lastObject}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_artifact WHERE id>?", {lastArtifact}), 0);
    EXPECT_EQ(kivstest::filesAddedBelow(dataRoot(), filesBefore), QStringList());
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_reference WHERE content_object_id=? AND reference_type='library' "
                    "AND reference_key=? AND active=1",
                    {object, libraryId}),
              1);

    // Saving again answers the same row and writes nothing.
    const JsonAnswer twice = api(bob, kFiles + "save-from-task", ids);
    // `existing` was false on the first save. Together with the unchanged file id and the single
    // event, this shows that a repeated save is harmless.
    EXPECT_TRUE(twice.data().value("existing").toBool());
    EXPECT_EQ(twice.data().value("fileId").toString(), libraryId);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_library_event WHERE file_id=? AND event_type='file.saved_from_task'",
                    {libraryId}),
              1);

    // The saver previews the saved file. Its task keeps it encrypted only, so the first answer is
    // a decryption under way, then its bytes. Nobody else without a share link or group is let in,
    // as for its downloads: not the task's sender, not another user of the tenant.
    const QString taskFileDir = s_server->dir().file(
        QStringLiteral("data/task/node-test/tenant-%1/%2/%3").arg(s_tenant).arg(taskId, fileId));
    // The "decrypt_pending" answer expected below depends on the plain copy being gone; without
    // this wait the test would race its removal.
    ASSERT_TRUE(kivstest::waitUntil([&] { return !QFileInfo::exists(taskFileDir + "/final"); }, 20000));
    const QJsonObject previewBody{{"sourceType", "library"}, {"fileId", libraryId}};
    for (const auto &[who, token] : {std::pair{"sender", alice}, std::pair{"another user", carol}}) {
        const JsonAnswer refused = api(token, "/api/v2/file-access/preview/open", previewBody);
        EXPECT_EQ(refused.status, 403) << who << " " << refused.text();
        EXPECT_EQ(refused.code(), QStringLiteral("forbidden")) << who;
    }
    JsonAnswer opened = api(bob, "/api/v2/file-access/preview/open", previewBody);
    ASSERT_EQ(opened.status, 200) << opened.text();
    EXPECT_EQ(opened.data().value("state").toString(), QStringLiteral("processing")) << opened.text();
    EXPECT_EQ(opened.data().value("reason").toString(), QStringLiteral("decrypt_pending")) << opened.text();
    ASSERT_TRUE(kivstest::waitUntil(
        [&] {
            // `opened` is overwritten on each round and the next round takes the preview id from
            // it, so every status answer has to repeat the id, not just the opening one.
            opened = api(bob, "/api/v2/file-access/preview/status",
                         {{"previewId", opened.data().value("previewId").toString()}});
            return opened.data().value("state").toString() != QLatin1String("processing");
        },
        20000, 100));
    ASSERT_EQ(opened.data().value("state").toString(), QStringLiteral("ready")) << opened.text();
    // The address comes from the ready answer and is fetched through the proxy with Bob's own
    // token. Equal bytes show that the decryption gave back the original content.
    const HttpReply bytes = viaNginx("GET", opened.data().value("resourceUrl").toString().toUtf8(), bob, {});
    EXPECT_EQ(bytes.status, 200);
    EXPECT_EQ(bytes.body, content);

    // Deleting the library copy leaves the task's file, still held by the task, in place, and the
    // decrypted copy its recipients download keeps the lease that keeps it ready.
    const QString readyCopyLeases = QStringLiteral(
        "SELECT COUNT(*) FROM processing_lease WHERE owner_type='prepared_ready' AND state='active' AND "
        "content_object_id=?");
    // At least one lease must exist before the deletion; otherwise the comparison after it could
    // hold as 0 == 0.
    ASSERT_GE(count(readyCopyLeases, {object}), 1);
    const qint64 leasesBefore = count(readyCopyLeases, {object});
    ASSERT_EQ(api(bob, kFiles + "delete", {{"fileId", libraryId}}).status, 200);
    EXPECT_EQ(count(readyCopyLeases, {object}), leasesBefore);
    // If all active references equal those of sender and receiver, the library's reference is no
    // longer active. The check after it rules out that both counts are zero.
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_reference WHERE content_object_id=? AND active=1", {object}),
              count("SELECT COUNT(*) FROM content_reference WHERE content_object_id=? AND active=1 AND "
                    "reference_type IN ('sender','receiver')",
                    {object}));
    EXPECT_GE(count("SELECT COUNT(*) FROM content_reference WHERE content_object_id=? AND active=1", {object}), 1);
    EXPECT_TRUE(QFileInfo::exists(s_server->dir().file(
        QStringLiteral("data/task/node-test/tenant-%1/%2/%3/cipher/final.rado").arg(s_tenant).arg(taskId, fileId))));
}

} // namespace
