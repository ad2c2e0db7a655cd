// A peer's transfer request on the receiving node, against a real database with storage admission
// on: the refusals as one table (each leaving no row and no active reservation), the mirror task
// with its rows, bitmaps, policies, chunk directories and reservation, repeats answered from the
// stored task, failures of the write phase rolled back with the reservation released, and the
// overlapping request that loses the race to the same task's mirror.
#include "xfer/kivs_xfer.h"

#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "task/kivs_task_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <functional>
#include <limits>
#include <vector>

namespace {

// The case of the digits matters: the same digest in capitals is refused with bad_xfer_file. The
// letter a is one that toUpper() changes, so that case really differs from this value.
const QString kSha = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
// Its last six characters, VWXYZ0, are the display number a task gets when the sender names none.
const QString kTask = QStringLiteral("01JABCDEFGHJKMNPQRSTVWXYZ0");

// Every test starts from a state in which descriptor() is accepted as it stands, then alters one
// thing in the configuration, the rows or the descriptor. A new gate on reception needs its
// passing state set up here, or the refusals below would all come from that gate.
class XferReception : public kivstasktest::TaskDb {
protected:
    // The base set-up runs first because the lines after it use what it prepares: the directory,
    // the tenant and the database that take the user and the visibility row.
    void SetUp() override
    {
        TaskDb::SetUp();
        cfg.nodeId = QStringLiteral("node-a");
        cfg.tenant.mode = KivsTenantMode::Multi;
        cfg.storage.admissionEnabled = true;
        cfg.storage.systemRootPath = dir.path();
        bob = addUser(QStringLiteral("bob"));
        // In multi-tenant mode the sending node must be visible to the tenant: with visible=0 in
        // this row the same request is refused with tenant_node_not_visible.
        insert(QStringLiteral("tenant_node_visibility"),
               {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"node_id", "node-b"}, {"visible", 1},
                {"created_at", now()}, {"updated_at", now()}});
    }

    // Builds one file entry whose chunk count agrees with its size, rounding up for a short last
    // chunk: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3. Cases that want a wrong count replace
    // the field afterwards.
    static QJsonObject file(const QString &fileId, qint64 size, qint64 chunkSize)
    {
        return QJsonObject{{"fileId", fileId},   {"name", fileId + ".bin"}, {"size", size},
                           {"chunkSize", chunkSize}, {"chunkCnt", (size + chunkSize - 1) / chunkSize},
                           {"sha256", kSha}};
    }

    // A well-formed descriptor from node-b for bob on this node.
    static QJsonObject descriptor(const QString &taskId = kTask)
    {
        // The recipient entry is written BOB and Node-A while dstUser is bob and this node is
        // node-a. The request is accepted all the same, so user and node of a recipient are
        // matched without regard to case, unlike srcNode, which must equal the peer's id exactly.
        return QJsonObject{
            {"capabilities", QJsonArray{"storage_admission_v1"}},
            {"srcNode", "node-b"},
            {"corpId", "corp-a"},
            {"taskId", taskId},
            {"displayNo", "000042"},
            {"srcUser", "alice"},
            {"dstUser", "bob"},
            {"srcDisplayText", "Alice"},
            {"subject", "quarterly"},
            {"recipients", QJsonArray{QJsonObject{{"username", "BOB"},
                                                  {"dstNode", "Node-A"},
                                                  {"displayText", "Bob B."},
                                                  {"organizationInfo", QJsonObject{{"source", "snapshot"},
                                                                                   {"department", "Sales"},
                                                                                   {"title", "Lead"}}}}}},
            {"fileList", QJsonArray{file("F000001", 10, 4)}},
        };
    }

    // Both outputs are reset first, so a value left by an earlier call cannot pass for this one's
    // answer. The service is built anew for each call, and so a test may change cfg between two
    // requests and see the change take effect.
    QJsonObject request(const QJsonObject &body, QString *err, int *status, const QString &peer = QStringLiteral("node-b"))
    {
        err->clear();
        *status = 0;
        return KivsXferService(cfg, db()).xferReq(peer, body, err, status);
    }

    // Counts only rows still in the active state. A released reservation keeps its row, with a
    // release_reason, so a count of the whole table would not tell whether space is still held.
    qint64 activeReservations() const
    {
        return count("SELECT COUNT(*) FROM storage_reservation WHERE state='active'");
    }

    // Row id of the recipient. The mirror task and its outbound policies are recorded under this
    // user, not under the sender's alice, who is no user of this node.
    qint64 bob = 0;
};

// One change of the descriptor and the refusal it gives.
struct Refusal {
    // The peer comes last and has a default, so a case names it only when the request is to arrive
    // from a node other than the one in srcNode.
    const char *name;
    std::function<void(QJsonObject &)> change;
    const char *error;
    int status;
    QString peer = QStringLiteral("node-b");
};

// Works on its own copy and returns it. The caller must store the result back, as QJsonObject
// values are not shared between the copy and the original.
QJsonObject with(QJsonObject o, const char *key, const QJsonValue &value)
{
    o.insert(QLatin1String(key), value);
    return o;
}

} // namespace

// Status 400 stands for a malformed descriptor, 404 for a corp or user this node does not know,
// and 409 for a well-formed request it cannot honour. A new case belongs here when it must be
// refused before anything is written.
TEST_F(XferReception, RefusalsAsATableLeaveNothingBehind)
{
    // Returns a change of one field in the first file entry. toArray() and toObject() hand out
    // copies, so the altered object goes back into the array and the array back into the
    // descriptor; without both steps the case would send the unaltered list.
    const auto setFile = [](const char *key, const QJsonValue &v) {
        return [key, v](QJsonObject &d) {
            QJsonArray files = d.value("fileList").toArray();
            files[0] = with(files[0].toObject(), key, v);
            d.insert("fileList", files);
        };
    };
    // The array is captured by value because the returned change runs later, in the loop, when the
    // argument passed here no longer exists.
    const auto setPolicies = [](const QJsonArray &policies) {
        return [policies](QJsonObject &d) { d.insert("fileOutboundPolicies", policies); };
    };
    // Replaces the whole list, so the descriptor's good entry for bob on this node is gone and
    // only the given one can supply the snapshot.
    const auto setRecipient = [](const QJsonObject &entry) {
        return [entry](QJsonObject &d) { d.insert("recipients", QJsonArray{entry}); };
    };
    // Each entry names a file the descriptor does have, and one such entry has nothing else to
    // object to, so the number of entries is what gets refused.
    QJsonArray tooMany;
    for (int i = 0; i < 201; ++i)
        tooMany.append(QJsonObject{{"fileId", "F000001"}});
    const std::vector<Refusal> cases = {
        {"source node differs in case", [](QJsonObject &d) { d.insert("srcNode", "Node-B"); }, "bad_xfer_req", 400},
        {"source node is not the peer", [](QJsonObject &) {}, "bad_xfer_req", 400, QStringLiteral("node-c")},
        {"no recipient", [](QJsonObject &d) { d.remove("dstUser"); }, "bad_xfer_req", 400},
        {"empty file list", [](QJsonObject &d) { d.insert("fileList", QJsonArray()); }, "bad_xfer_req", 400},
        {"task id not safe", [](QJsonObject &d) { d.insert("taskId", "../x"); }, "bad_xfer_req", 400},
        // Its rules would be stored as share links over another user's library file.
        {"task id of the library's share links",
         [](QJsonObject &d) {
             d.insert("taskId", "__library__");
             d.insert("fileOutboundPolicies",
                      QJsonArray{QJsonObject{{"permissionMode", "download"},
                                             {"recipientScope", R"({"libraryFileIds":["FL1"]})"}}});
         },
         "bad_xfer_req", 400},
        // The storage inventory would charge the received files to tenant 7.
        {"task id shaped as a tenant's folder", [](QJsonObject &d) { d.insert("taskId", "tenant-7"); },
         "bad_xfer_req", 400},
        {"file id shaped as a tenant's folder", setFile("fileId", "tenant-7"), "bad_xfer_file", 400},
        {"capability in capitals",
         [](QJsonObject &d) { d.insert("capabilities", QJsonArray{"STORAGE_ADMISSION_V1"}); },
         "peer_storage_admission_unsupported", 409},
        {"capability nested",
         [](QJsonObject &d) { d.insert("capabilities", QJsonArray{QJsonArray{"storage_admission_v1"}}); },
         "peer_storage_admission_unsupported", 409},
        {"empty destination type", [](QJsonObject &d) { d.insert("dstType", ""); }, "unsupported_dst_type", 409},
        {"unknown corp", [](QJsonObject &d) { d.insert("corpId", "corp-z"); }, "tenant_not_found", 404},
        {"unknown recipient", [](QJsonObject &d) { d.insert("dstUser", "carol"); }, "dst_user_not_found", 404},
        {"no snapshot for the recipient",
         setRecipient(QJsonObject{{"username", "bob"}, {"dstNode", "node-c"}, {"displayText", "Bob"}}),
         "xfer_recipient_snapshot_required", 409},
        {"snapshot without a title",
         setRecipient(QJsonObject{{"username", "bob"}, {"dstNode", "node-a"}, {"displayText", "Bob"},
                                  {"department", "Sales"}}),
         "xfer_recipient_snapshot_required", 409},
        {"snapshot of an unknown source",
         setRecipient(QJsonObject{{"username", "bob"}, {"dstNode", "node-a"}, {"displayText", "Bob"},
                                  {"organizationInfo", QJsonObject{{"source", "guess"}}}}),
         "xfer_recipient_snapshot_source_invalid", 409},
        {"digest in capitals", setFile("sha256", kSha.toUpper()), "bad_xfer_file", 400},
        {"chunk count as text", setFile("chunkCnt", "3"), "bad_xfer_file", 400},
        {"chunk count too small for the size", setFile("chunkCnt", 2), "bad_xfer_file", 400},
        {"chunk count too large for the size", setFile("chunkCnt", 4), "bad_xfer_file", 400},
        {"more chunks than six-digit names",
         [](QJsonObject &d) {
             // The count agrees with the size, so only the limit can refuse it. Chunk names count
             // from 000000, and the last of 1000001 chunks would have index 1000000, which needs
             // seven digits.
             QJsonObject f = file("F000001", 1000001, 1);
             d.insert("fileList", QJsonArray{f});
         },
         "bad_xfer_file", 400},
        {"sizes beyond 64 bits",
         [](QJsonObject &d) {
             d.insert("fileList", QJsonArray{file("F000001", std::numeric_limits<qint64>::max(), 1LL << 44),
                                             file("F000002", 1, 1)});
         },
         "bad_xfer_file", 400},
        {"201 policies", setPolicies(tooMany), "bad_xfer_policy", 400},
        {"policy of an unknown file", setPolicies({QJsonObject{{"fileId", "F000009"}}}), "bad_xfer_policy", 400},
        {"policy mode in other case", setPolicies({QJsonObject{{"permissionMode", "Download"}}}), "bad_xfer_policy",
         400},
        {"odd extract code hash", setPolicies({QJsonObject{{"extractCodeHashHex", "abc"}}}), "bad_xfer_policy", 400},
        {"extract code not a text", setPolicies({QJsonObject{{"extractCode", 2468}}}), "bad_xfer_policy", 400},
        {"extract code too long", setPolicies({QJsonObject{{"extractCode", QString(1025, 'x')}}}), "bad_xfer_policy",
         400},
        {"negative validity", setPolicies({QJsonObject{{"validUntil", -1}}}), "bad_xfer_policy", 400},
    };
    for (const Refusal &c : cases) {
        // A new descriptor for each case keeps the changes from adding up; otherwise a case could
        // be refused for the fault of the one before it.
        QJsonObject d = descriptor();
        c.change(d);
        QString err;
        int status = 0;
        const QJsonObject reply = request(d, &err, &status, c.peer);
        EXPECT_EQ(err, QString::fromLatin1(c.error)) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_TRUE(reply.isEmpty()) << c.name;
    }
    // Checked once after all the cases: none of them deletes anything, so a row or an active
    // reservation left by any one of them would still be there.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_outbound_policy"), 0);
    EXPECT_EQ(activeReservations(), 0);
    // Chunk directories are made only for an accepted request, so after nothing but refusals not
    // even their common parent exists.
    EXPECT_FALSE(QFileInfo::exists(cfg.dataRoot + "/task"));
}

// A peer names the id of a task that is not its own: one this node sent, or another peer's copy.
// The tenant's task id would then name two tasks, and the sender's cancel, previews and rules
// would find the peer's.
TEST_F(XferReception, ATaskIdThatNamesAnotherTaskOfTheTenantIsRefused)
{
    // The two rows differ in who owns the task id: the first has only the id set over the
    // fixture's values, the second names node-c as its source. The request comes from node-b, so
    // neither row may be taken for its own repeat.
    struct Case {
        const char *name;
        QVariantMap task;
    } cases[] = {
        {"a task this node sent", {{"task_id", kTask}}},
        {"another peer's copy", {{"task_id", kTask}, {"src_node", "node-c"}, {"stage", "X"}}},
    };
    for (const Case &c : cases) {
        // The row id is kept so that the row can be removed at the end of the round; the next case
        // inserts the same task id and expects to find one task only.
        const qint64 own = addTask(c.task);
        QJsonObject d = descriptor();
        // A rule travels with the request so that the count of policies below means something:
        // they are stored by task id, and one written here would apply to the task that already
        // holds the id.
        d.insert("fileOutboundPolicies", QJsonArray{QJsonObject{{"permissionMode", "download"}}});
        QString err;
        int status = 0;
        EXPECT_TRUE(request(d, &err, &status).isEmpty()) << c.name;
        EXPECT_EQ(err, "xfer_task_id_conflict") << c.name;
        EXPECT_EQ(status, 409) << c.name;
        // The one task is the row inserted above; the refused request added none beside it.
        EXPECT_EQ(count("SELECT COUNT(*) FROM task"), 1) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM file_outbound_policy"), 0) << c.name;
        EXPECT_EQ(activeReservations(), 0) << c.name;
        kivstest::exec(db(), "DELETE FROM task WHERE id=?", {own});
    }
}

// Each gate is opened again before the next one is closed, so every refusal comes from the single
// gate that is shut at that moment.
TEST_F(XferReception, TenantAndAdmissionGates)
{
    QString err;
    int status = 0;
    cfg.storage.admissionEnabled = false;
    request(descriptor(), &err, &status);
    EXPECT_EQ(err, "peer_storage_admission_unsupported");
    EXPECT_EQ(status, 409);

    // Admission is back on, or the request would still be refused with 409 before the tenant is
    // looked at.
    cfg.storage.admissionEnabled = true;
    cfg.tenant.mode = KivsTenantMode::Single;
    // In single-tenant mode the descriptor's corp must be the configured one. corp-a exists here,
    // yet it gets 403 forbidden, whereas an unknown corp in multi-tenant mode gets 404.
    cfg.tenant.corpId = QStringLiteral("corp-other");
    request(descriptor(), &err, &status);
    EXPECT_EQ(err, "forbidden");
    EXPECT_EQ(status, 403);

    cfg.tenant.mode = KivsTenantMode::Multi;
    // The row stays and only its flag changes, so the flag itself must be read; looking for the
    // row's existence would let the request through.
    kivstest::exec(db(), "UPDATE tenant_node_visibility SET visible=0");
    request(descriptor(), &err, &status);
    EXPECT_EQ(err, "tenant_node_not_visible");
    EXPECT_EQ(status, 403);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task"), 0);
}

// One accepted request is followed through everything it writes, then sent again. The repeat must
// return the same reservation, because a sender whose first answer was lost would otherwise make
// this node set space aside twice.
TEST_F(XferReception, CreatesTheMirrorTaskAndAnswersRepeatsFromIt)
{
    QJsonObject d = descriptor();
    // Sizes 4, 32 and 33 in chunks of 4 give 1, 8 and 9 chunks, which lie on both sides of a full
    // bitmap byte. Together they are the 69 bytes expected in total_size.
    d.insert("fileList", QJsonArray{file("F000001", 4, 4), file("F000002", 32, 4), file("F000003", 33, 4)});
    // The first policy sets nearly every field, the second only an unreadable validFrom. Text with
    // spaces around a number is read as the number, while 0 and "soon" both end up as no limit in
    // time. This is milder than the treatment of a negative time, which refuses the whole request.
    d.insert("fileOutboundPolicies",
             QJsonArray{QJsonObject{{"fileId", "F000002"},
                                    {"permissionMode", "previewOnly"},
                                    {"extractCodeHashHex", "00ff"},
                                    {"extractCountLimit", 3},
                                    {"validFrom", 0},
                                    {"validUntil", " 1900000000 "},
                                    {"approvalStatus", ""},
                                    {"encryptionRequired", true}},
                        QJsonObject{{"validFrom", "soon"}}});
    QString err;
    int status = 0;
    const QJsonObject reply = request(d, &err, &status);
    ASSERT_EQ(err, "");
    EXPECT_EQ(status, 200);
    // The id is made during the request, so it is read from the answer and then used to build the
    // expected values.
    const QString reservation = reply.value("storageReservationId").toString();
    EXPECT_FALSE(reservation.isEmpty());
    // The whole object is compared, so a field added to the answer fails here as well as one that
    // is missing or wrong.
    EXPECT_EQ(reply, (QJsonObject{{"taskId", kTask},
                                  {"displayNo", "000042"},
                                  {"existing", false},
                                  {"capabilities", QJsonArray{"storage_admission_v1"}},
                                  {"storageReservationId", reservation}}));

    // Child rows refer to this row id, while the policies and directories go by the textual task
    // id; the checks below need both.
    const qint64 taskPk = count("SELECT id FROM task WHERE task_id=?", {kTask});
    // The columns are joined in SQL, where a single NULL makes the whole result NULL. An unset
    // column therefore fails the comparison instead of slipping through as an empty field.
    EXPECT_EQ(value("SELECT local_node||'|'||src_node||'|'||dst_node||'|'||stage||'|'||status||'|'||file_cnt||'|'||"
                    "total_size||'|'||creator_user_id||'|'||dst_address||'|'||storage_reservation_id FROM task "
                    "WHERE id=?",
                    {taskPk})
                  .toString(),
              QStringLiteral("node-a|node-b|node-a|X|W|3|69|%1|bob@node-a|%2").arg(bob).arg(reservation));
    // The payload keeps the recipients just as they were sent, BOB and Node-A included. The
    // recipient row checked next holds the matched forms bob and node-a, so the two must not be
    // compared with each other.
    const QJsonObject payload =
        QJsonDocument::fromJson(value("SELECT approval_payload_json FROM task WHERE id=?", {taskPk}).toByteArray())
            .object();
    EXPECT_EQ(payload.value("dstDisplayText").toString(), "Bob B.");
    EXPECT_EQ(payload.value("recipients"), d.value("recipients"));
    EXPECT_EQ(value("SELECT username||'|'||dst_node||'|'||display_text||'|'||department_snapshot||'|'||title_snapshot||"
                    "'|'||organization_info_source FROM task_recipient WHERE task_pk=?",
                    {taskPk})
                  .toString(),
              "bob|node-a|Bob B.|Sales|Lead|snapshot");
    // Bitmaps of 1, 8 and 9 chunks.
    EXPECT_EQ(value("SELECT group_concat(file_id||':'||chunk_cnt||':'||length(chunk_bitmap)||':'||stage||status, ' ') "
                    "FROM (SELECT * FROM task_file WHERE task_pk=? ORDER BY id)",
                    {taskPk})
                  .toString(),
              "F000001:1:1:XW F000002:8:1:XW F000003:9:2:XW");
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_security_processing_plan WHERE task_pk=?", {taskPk}), 3);
    // All three entries carry the same digest with different sizes. The check is that each file
    // row has a content object, not that the objects differ.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_file WHERE task_pk=? AND content_object_id IS NOT NULL", {taskPk}), 3);
    // Rows are ordered by id, which gives the order in the descriptor. The hash was sent as hex
    // text and is stored as bytes, so hex() returns 00FF for 00ff. The second row shows the
    // defaults: no file id, download, no code, limit 0, approved. Only the prefix of policy_id is
    // compared, as the rest is generated.
    EXPECT_EQ(value("SELECT group_concat(COALESCE(file_id,'')||'|'||permission_mode||'|'||hex(extract_code_hash)||'|'||"
                    "extract_count_limit||'|'||COALESCE(valid_from,'null')||'|'||COALESCE(valid_until,'null')||'|'||"
                    "approval_status||'|'||encryption_required||'|'||created_by||'|'||substr(policy_id,1,3), ' ') "
                    "FROM (SELECT * FROM file_outbound_policy WHERE task_id=? ORDER BY id)",
                    {kTask})
                  .toString(),
              QStringLiteral("F000002|previewOnly|00FF|3|null|1900000000|approved|1|%1|FOP "
                             "|download||0|null|null|approved|0|%1|FOP")
                  .arg(bob));
    // The directories must exist once the request is answered, before any chunk has arrived. Their
    // path contains the source node and the tenant's segment, so equal task ids from two peers do
    // not share a directory.
    for (const char *fileId : {"F000001", "F000002", "F000003"})
        EXPECT_TRUE(QFileInfo(fileDir(cfg, "node-b", tenantStorageSegment(tenant), kTask, fileId) + "/chunk").isDir())
            << fileId;
    EXPECT_EQ(value("SELECT state FROM storage_reservation WHERE reservation_id=? LIMIT 1", {reservation}).toString(),
              "active");

    // A repeat, even with a file list that has become invalid, is answered from the stored task.
    QJsonObject repeat = d;
    repeat.insert("fileList", QJsonArray{QJsonObject{{"fileId", "bad id"}}});
    // The look-up of the stored task comes before the file list is checked. In the other order
    // this entry, which has no size or digest, would be refused with bad_xfer_file.
    const QJsonObject again = request(repeat, &err, &status);
    EXPECT_EQ(err, "");
    EXPECT_EQ(again.value("existing").toBool(), true);
    EXPECT_EQ(again.value("displayNo").toString(), "000042");
    EXPECT_EQ(again.value("storageReservationId").toString(), reservation);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task"), 1);

    // A stored task without a reservation cannot be answered.
    kivstest::exec(db(), "UPDATE task SET storage_reservation_id=NULL");
    // The stored task is found, but its answer needs a reservation id. The error is the one for a
    // peer without storage admission, and no new reservation is made to fill the gap.
    request(d, &err, &status);
    EXPECT_EQ(err, "peer_storage_admission_unsupported");
    EXPECT_EQ(status, 409);
}

TEST_F(XferReception, DisplayNumberFromTheTaskIdWhenTheSenderGaveNone)
{
    // The second id is shorter than six characters. right(6) then returns the whole text, so the
    // display number is T12, without padding.
    for (const QString &taskId : {kTask, QStringLiteral("T12")}) {
        QJsonObject d = descriptor(taskId);
        d.remove("displayNo");
        QString err;
        int status = 0;
        EXPECT_EQ(request(d, &err, &status).value("displayNo").toString(), taskId.right(6)) << err.toStdString();
    }
}

// The two failures strike at different depths: the first while rows are being written, the second
// while directories are made. The second request uses the same task id and still gets as far as
// its directories, which it could not do if the first had left its task row.
TEST_F(XferReception, AFailedWritePhaseRollsBackAndReleasesTheReservation)
{
    // Two files of one id pass the checks and fail on the file row.
    QJsonObject d = descriptor();
    d.insert("fileList", QJsonArray{file("F000001", 4, 4), file("F000001", 4, 4)});
    QString err;
    int status = 0;
    request(d, &err, &status);
    // Only the start is compared, since the text after the colon describes the particular failure.
    EXPECT_TRUE(err.startsWith("xfer_file_insert_failed:")) << err.toStdString();
    EXPECT_EQ(status, 500);

    // A file where the chunk directory must go.
    const QString taskDirectory = taskDir(cfg, "node-b", tenantStorageSegment(tenant), kTask);
    // The parent is made here because the blocking file needs a place to lie, whether or not the
    // failed request before it got as far as creating directories.
    QDir().mkpath(taskDirectory);
    QFile blocker(taskDirectory + "/F000001");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    request(descriptor(), &err, &status);
    // The error names the full path, so whoever reads it can find what stands in the way.
    EXPECT_EQ(err, "xfer_chunk_dir_create_failed:" + taskDirectory + "/F000001/chunk");
    EXPECT_EQ(status, 500);

    // Checked after both failures, so these counts cover a rollback at either point.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_file"), 0);
    EXPECT_EQ(activeReservations(), 0);
    // A lower bound, as both requests are for the same task and the test leaves open whether the
    // second one adds a reservation row of its own.
    EXPECT_GE(count("SELECT COUNT(*) FROM storage_reservation WHERE release_reason='cross_node_request_not_committed'"),
              1);
}

TEST_F(XferReception, ALosingOverlappingRequestIsAnsweredFromTheWinnersTask)
{
    // The winner's mirror is committed between this request's look-up and its own insert: the
    // reservation (shared through the idempotency key) commits it here, as an overlapping request
    // on another connection would.
    kivstest::exec(db(),
                   "CREATE TRIGGER winner AFTER INSERT ON storage_reservation WHEN NEW.owner_key='" + kTask +
                       "' BEGIN INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, "
                       "display_no, stage, status, storage_reservation_id, created_at, updated_at) SELECT 'node-a', "
                       "'node-b', 'node-a', 'corp-a', NEW.tenant_id, NEW.owner_key, 'WIN001', 'X', 'W', "
                       "NEW.reservation_id, 1, 1 WHERE NOT EXISTS (SELECT 1 FROM task WHERE task_id=NEW.owner_key); "
                       "END");
    QString err;
    int status = 0;
    // The first look-up finds no task, the reservation then fires the trigger, and this request's
    // own insert meets the row it made. WHERE NOT EXISTS in the trigger keeps a further
    // reservation row for the same task from adding a second winner.
    const QJsonObject reply = request(descriptor(), &err, &status);
    EXPECT_EQ(err, "");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply.value("existing").toBool(), true);
    // The descriptor asks for 000042, so WIN001 can only have come from the stored row.
    EXPECT_EQ(reply.value("displayNo").toString(), "WIN001");
    const QString reservation = reply.value("storageReservationId").toString();
    // The failed insert is the one case in which a failure of the write phase must not release the
    // reservation: both requests hold the same one, and releasing it would take the space away
    // from the task that was committed.
    EXPECT_EQ(value("SELECT state FROM storage_reservation WHERE reservation_id=? LIMIT 1", {reservation}).toString(),
              "active")
        << "the winner's reservation stays";
    EXPECT_EQ(count("SELECT COUNT(*) FROM task"), 1);
}
