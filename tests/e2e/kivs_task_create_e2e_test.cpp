// Outbound task creation, overseas filing records and the approval policy read over real HTTP
// against the started server: local and cross-node tasks with their rows, frozen plans, waiting
// facts, chunk directories and storage reservations; every refusal as a table of cases, each
// leaving no task, no directory and no active reservation behind.
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using kivstest::ServerLauncher;
using kivstest::SessionFixture;

// These limits go into the server's configuration through configure() and are kept small so that
// boundary cases need only small numbers: the largest file allowed is 1024 * 100 = 102400 bytes.
// No content is uploaded, so sizes are only declared.
constexpr int kChunkSize = 1024;
constexpr int kMaxChunks = 100;
constexpr int kMaxFiles = 4;
const QString kCreate = QStringLiteral("/api/v2/transfers/outbound-transfers/create");
const QString kFiling = QStringLiteral("/api/v2/files/filing-records/");
// The id of the node under test. It is part of the task directories, and "bob@node-test" is
// therefore a local address.
const QString kNode = QStringLiteral("node-test");

using Answer = kivstest::JsonAnswer;

Answer call(const ServerLauncher &server, const QString &token, const QString &path, const QJsonObject &body)
{
    return kivstest::callJson(server, token, path, kivstest::jsonBody(body));
}

// Gives a digest of the right form, 64 times the same character. Creation has no content to
// compare it with, so any lower-case hex digit will do.
QString sha(char c) { return QString(64, QLatin1Char(c)); }

QJsonObject wholeFile(const QString &name, qint64 size, char digest = 'a')
{
    return QJsonObject{{"name", name}, {"size", size}, {"sha256", sha(digest)}};
}

// The blanks around the scheme check that it is trimmed wherever this helper is used. There is no
// sha256, because a digest beside this scheme is refused.
QJsonObject merkleFile(const QString &name, qint64 size)
{
    return QJsonObject{{"name", name}, {"size", size}, {"hashScheme", " chunk-merkle-v1 "}};
}

// Count and total are computed from the entries, so the list always agrees with itself. Refusal
// cases that need a mismatch overwrite one field afterwards.
QJsonObject fileList(const QJsonArray &files)
{
    qint64 total = 0;
    for (const QJsonValue &f : files)
        total += f.toObject().value("size").toInteger();
    return QJsonObject{{"fileCnt", static_cast<int>(files.size())}, {"totalSize", total}, {"fileList", files}};
}

// The defaults make a valid local send. One approver fits a local send; a cross-node send needs
// two, so those tests pass their own list. The blanks in the subject are deliberate: the task row
// is expected to keep them.
QJsonObject sendBody(const QJsonArray &recipients, const QJsonArray &files = {wholeFile("a.txt", 100)},
                     const QJsonArray &approvers = {"appr1"})
{
    QJsonObject body{{"recipients", recipients}, {"subject", " 季度报告 "}, {"fileList", fileList(files)}};
    // An empty list leaves the key out altogether, which is how the "no approver named" case is
    // made.
    if (!approvers.isEmpty())
        body.insert("approverUsernames", approvers);
    return body;
}

// A complete snapshot, with the keys "department" and "title". The cross-node test sends
// "departmentPath" and "titleName" instead, so both spellings are covered.
QJsonObject snapshotOf(const QString &user, const QString &node)
{
    return QJsonObject{{"username", user}, {"dstNode", node}, {"displayText", "远端用户"}, {"department", "远端部门"},
                       {"title", "远端职务"}};
}

// One tenant world: users, nodes and visibility of tenant A, a user of tenant B.
struct World {
    // Node names, each standing for one situation: peer is enabled and visible, abroad is also
    // overseas, hidden is enabled but not visible, off is visible but disabled, and ghost is
    // visible without having a peer row.
    QString corpA, corpB, peer, abroad, hidden, off, ghost;
    qint64 tenantA = 0, tenantB = 0;
    // User ids. The namesake is a local account called "xuser", the same name as the remote
    // recipient in the cross-node test.
    qint64 alice = 0, bob = 0, carol = 0, namesake = 0;
    QString tokAlice, tokAdmin, tokUserB;
};

// The server and the fixture are static members, so tests do not rely on an empty database: each
// makes its own tenants through makeWorld() and counts rows by tenant or by task.
class TaskCreateE2e : public kivstest::StartedServerTest<TaskCreateE2e> {
public:
    static void configure(QJsonObject &c)
    {
        c.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        c.insert("storage", QJsonObject{{"admissionEnabled", true}});
        c.insert("transfer",
                 QJsonObject{{"chunkSize", kChunkSize}, {"maxChunkCount", kMaxChunks}, {"maxFileCount", kMaxFiles}});
    }

protected:
    static Answer post(const QString &token, const QString &path, const QJsonObject &body)
    {
        return call(*s_server, token, path, body);
    }
    static qint64 insert(const QString &table, const QVariantMap &values)
    {
        return kivstest::insertRow(s_fx->db(), table, values);
    }
    // Also used to fetch a single number such as a row id, not only for counts.
    static qint64 count(const QString &sql, const QVariantList &binds = {})
    {
        return kivstest::scalar(s_fx->db(), sql, binds);
    }
    // A NULL would come back as an empty text, and one NULL operand makes a whole || chain NULL.
    // Queries here therefore wrap nullable columns in COALESCE.
    static QString text(const QString &sql, const QVariantList &binds = {})
    {
        return kivstest::queryValue(s_fx->db(), sql, binds).toString();
    }
    // The tenant's part of the task tree. Below it each file has its directory
    // <taskId>/<fileId>/chunk.
    static QString tenantDir(qint64 tenantId)
    {
        return s_server->dir().file(QStringLiteral("data/task/%1/tenant-%2").arg(kNode).arg(tenantId));
    }

    // The suffix goes into every corp and node name and must differ between tests, or their rows
    // would mix.
    static World makeWorld(const QString &s)
    {
        World w;
        w.corpA = "corp-a-" + s;
        w.corpB = "corp-b-" + s;
        w.peer = "peer-" + s;
        w.abroad = "abroad-" + s;
        w.hidden = "hidden-" + s;
        w.off = "off-" + s;
        w.ghost = "ghost-" + s;
        w.tenantA = s_fx->addTenant(w.corpA);
        w.tenantB = s_fx->addTenant(w.corpB);
        w.alice = s_fx->addUser(w.tenantA, w.corpA, "alice");
        w.bob = s_fx->addUser(w.tenantA, w.corpA, "bob");
        w.carol = s_fx->addUser(w.tenantA, w.corpA, "carol");
        // Carol gets a display name and bob does not, so both forms of the frozen text appear:
        // "卡罗（carol）" and plain "bob".
        s_fx->exec("UPDATE app_user SET display_name='卡罗' WHERE id=?", {w.carol});
        // The department comes before the profile that refers to it. Carol is the only one with a
        // profile, so bob's department and title stay empty in his snapshot.
        insert("org_department", {{"corp_id", w.corpA}, {"tenant_id", w.tenantA}, {"department_id", "D1"},
                                  {"dept_code", "D1"}, {"name", "研发部"}, {"status", 0}, {"created_at", 1},
                                  {"updated_at", 1}});
        insert("user_org_profile", {{"corp_id", w.corpA}, {"tenant_id", w.tenantA}, {"user_id", w.carol},
                                    {"department_id", "D1"}, {"title_name", "工程师"}, {"status", 0}, {"created_at", 1},
                                    {"updated_at", 1}});
        // Two approvers are needed because a cross-node send has two approval levels.
        s_fx->addApprover(w.tenantA, w.corpA, "appr1");
        s_fx->addApprover(w.tenantA, w.corpA, "appr2");
        // The last argument makes dave a disabled account, for the refusal that treats him like an
        // unknown user.
        s_fx->addUser(w.tenantA, w.corpA, "dave", "user", 1);
        w.namesake = s_fx->addUser(w.tenantA, w.corpA, "xuser");
        const qint64 admin = s_fx->addUser(w.tenantA, w.corpA, "admin-a", "admin");
        const qint64 userB = s_fx->addUser(w.tenantB, w.corpB, "erin");
        // Each tuple is node, enabled, overseas. The ghost node is missing on purpose: it is
        // visible to the tenant but has no peer row, which leads to "peer_not_found".
        for (const auto &[node, enabled, overseas] :
             {std::tuple{w.peer, 1, 0}, std::tuple{w.abroad, 1, 1}, std::tuple{w.hidden, 1, 0}, std::tuple{w.off, 0, 0}})
            insert("node_peer", {{"node_id", node}, {"api_base", "https://" + node}, {"file_base", "https://" + node},
                                 {"enabled", enabled}, {"overseas", overseas}, {"created_at", 1}, {"updated_at", 1}});
        // The hidden node is missing here on purpose: it is a working peer that this tenant may
        // not use, which leads to "tenant_node_not_visible".
        for (const QString &node : {w.peer, w.abroad, w.off, w.ghost})
            insert("tenant_node_visibility", {{"corp_id", w.corpA}, {"tenant_id", w.tenantA}, {"node_id", node},
                                              {"visible", 1}, {"created_at", 1}, {"updated_at", 1}});
        w.tokAlice = s_fx->sessionFor(w.alice);
        w.tokAdmin = s_fx->sessionFor(admin);
        w.tokUserB = s_fx->sessionFor(userB);
        return w;
    }

    // Nothing of a refused creation may remain: no task, no chunk directory, no live reservation.
    static void expectNothingLeft(const World &w, const std::string &name)
    {
        // These checks cover the whole tenant, so this can be called only before the tenant's
        // first accepted task; after that the task's own rows and directory would make it fail.
        EXPECT_EQ(count("SELECT COUNT(*) FROM task WHERE tenant_id=?", {w.tenantA}), 0) << name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM task_file f JOIN task t ON t.id=f.task_pk WHERE t.tenant_id=?", {w.tenantA}),
                  0)
            << name;
        // Released reservations may stay as history; only an active one would still hold space.
        EXPECT_EQ(count("SELECT COUNT(*) FROM storage_reservation WHERE tenant_id=? AND state='active'", {w.tenantA}), 0)
            << name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM content_object WHERE tenant_id=?", {w.tenantA}), 0) << name;
        // Even the tenant's own directory must be absent, not just the directory of the refused
        // task.
        EXPECT_FALSE(QFileInfo::exists(tenantDir(w.tenantA))) << name;
    }
};

TEST_F(TaskCreateE2e, CreatesALocalTaskForItsRecipients)
{
    const World w = makeWorld("local");
    // The recipients check trimming and folding: " carol " becomes carol, and "bob@node-test" is
    // bob again because it names this node, which leaves two. The sizes check the rounding of
    // chunks: 1024 bytes give 1 chunk, 1025 give 2 and 9216 give 9.
    QJsonObject body = sendBody({"bob", " carol ", "bob@node-test"},
                                {wholeFile("a.txt", kChunkSize), merkleFile("b.bin", kChunkSize + 1),
                                 wholeFile("c.bin", 9 * kChunkSize, 'c')});
    // A local send needs no filing record, so this id, which does not exist, must be ignored
    // rather than looked up and refused.
    body.insert("filingId", "FR-ignored-for-local");
    body.insert("approvalNote", " 请审批 ");
    const Answer a = post(w.tokAlice, kCreate, body);
    ASSERT_EQ(a.status, 200) << a.text();
    const QJsonObject d = a.data();
    const QString taskId = d.value("taskId").toString();
    // 26 characters from the digits and upper-case letters without I, L, O and U.
    EXPECT_TRUE(QRegularExpression("^[0-9A-HJKMNP-TV-Z]{26}$").match(taskId).hasMatch()) << taskId.toStdString();
    // Numbers are counted per tenant and this tenant is new, so the first is 1, padded to six
    // digits.
    EXPECT_EQ(d.value("displayNo").toString(), QStringLiteral("000001"));
    EXPECT_EQ(d.value("chunkSize").toInt(), kChunkSize);
    EXPECT_EQ(d.value("approvalStatus").toString(), QStringLiteral("awaiting_files"));
    EXPECT_EQ(d.value("approvalScenario").toString(), QStringLiteral("send.local_directory"));
    EXPECT_EQ(d.value("approvalLevel").toString(), QStringLiteral("level1"));
    EXPECT_EQ(d.value("recipientCount").toInt(), 2) << "bob@node-test is bob again";
    EXPECT_FALSE(d.contains("filingId"));
    EXPECT_FALSE(d.contains("groupId"));
    const QJsonArray files = d.value("files").toArray();
    ASSERT_EQ(files.size(), 3);
    struct FileCase {
        const char *id;
        int chunks;
        const char *scheme;
        const char *manifest;
        int bitmapBytes;
    };
    // The bitmap has one bit per chunk, rounded up to whole bytes: 1 and 2 chunks fit in 1 byte, 9
    // chunks need 2. The Merkle file has no digest yet, so its manifest is still being built.
    const FileCase fileCases[] = {{"F000001", 1, "whole-sha256-v0", "legacy", 1},
                                  {"F000002", 2, "chunk-merkle-v1", "building", 1},
                                  {"F000003", 9, "whole-sha256-v0", "legacy", 2}};
    for (int i = 0; i < 3; ++i) {
        const QJsonObject f = files.at(i).toObject();
        const FileCase &c = fileCases[i];
        EXPECT_EQ(f.value("fileId").toString(), QLatin1String(c.id));
        EXPECT_EQ(f.value("chunkCnt").toInt(), c.chunks) << c.id;
        EXPECT_EQ(f.value("hashScheme").toString(), QLatin1String(c.scheme)) << c.id;
        EXPECT_EQ(f.value("manifestState").toString(), QLatin1String(c.manifest)) << c.id;
        // The other expectations sit in the WHERE clause: no finished chunk, stage U, status W and
        // a linked content object. If one does not hold, no row is found and the length does not
        // match.
        EXPECT_EQ(count("SELECT length(chunk_bitmap) FROM task_file f JOIN task t ON t.id=f.task_pk WHERE t.task_id=? "
                        "AND f.file_id=? AND f.chunk_fin_cnt=0 AND f.stage='U' AND f.status='W' AND "
                        "f.content_object_id IS NOT NULL",
                        {taskId, c.id}),
                  c.bitmapBytes)
            << c.id;
        // The chunk directories must exist by the time the answer arrives.
        const QString dir = tenantDir(w.tenantA) + QStringLiteral("/%1/%2/chunk").arg(taskId, QLatin1String(c.id));
        EXPECT_TRUE(QFileInfo(dir).isDir()) << dir.toStdString();
    }
    // The file was declared without a digest, and the column must be NULL rather than an empty
    // text.
    EXPECT_EQ(text("SELECT COALESCE(sha256_client, 'NULL') FROM task_file f JOIN task t ON t.id=f.task_pk WHERE "
                   "t.task_id=? AND f.file_id='F000002'",
                   {taskId}),
              QStringLiteral("NULL"));

    // The task row, its approval payload and its reservation.
    const qint64 taskPk = count("SELECT id FROM task WHERE task_id=?", {taskId});
    // One text compares the whole row. Although the task has two recipients, the destination
    // columns hold the first, bob. "UW" is stage U followed by status W. The total is 1024 + 1025
    // + 9216 = 11265, and the subject keeps its blanks.
    EXPECT_EQ(text("SELECT local_node || '|' || src_node || '|' || dst_node || '|' || dst_user || '|' || dst_address || "
                   "'|' || stage || status || '|' || approval_status || '|' || approval_level || '|' || "
                   "COALESCE(filing_id, 'NULL') || '|' || file_cnt || '|' || total_size || '|' || subject "
                   "FROM task WHERE id=?",
                   {taskPk}),
              QStringLiteral("node-test|node-test|node-test|bob|bob@node-test|UW|awaiting_files|level1|NULL|3|%1| 季度报告 ")
                  .arg(11 * kChunkSize + 1));
    // The payload is what approval works from later, so it is read from the row and not from the
    // answer.
    const QJsonObject payload =
        QJsonDocument::fromJson(text("SELECT approval_payload_json FROM task WHERE id=?", {taskPk}).toUtf8()).object();
    EXPECT_EQ(payload.value("approvalScenario").toString(), QStringLiteral("send.local_directory"));
    // The note is trimmed, unlike the subject.
    EXPECT_EQ(payload.value("approvalNote").toString(), QStringLiteral("请审批"));
    EXPECT_EQ(payload.value("approverUsernames").toArray(), QJsonArray{"appr1"});
    EXPECT_EQ(payload.value("dstDisplayText").toString(), QStringLiteral("bob、卡罗（carol）"));
    EXPECT_EQ(payload.value("srcUsername").toString(), QStringLiteral("alice"));
    // Index 1 is the Merkle file; the key must be absent, not empty.
    EXPECT_FALSE(payload.value("files").toArray().at(1).toObject().contains("sha256"));
    const QString reservationId = d.value("storageReservation").toObject().value("reservationId").toString();
    EXPECT_FALSE(reservationId.isEmpty());
    EXPECT_EQ(text("SELECT storage_reservation_id FROM task WHERE id=?", {taskPk}), reservationId);
    // At least one row, because several rows may share a reservation id. The owner key and the
    // idempotency key are both built from the task id, which ties the reservation to this task.
    EXPECT_GE(count("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id=? AND state='active' AND "
                    "owner_type='task' AND owner_key=? AND idempotency_key=?",
                    {reservationId, taskId, "send:" + taskId}),
              1);

    // Recipients with their frozen profile, and who sees the task.
    EXPECT_EQ(text("SELECT group_concat(username || '/' || dst_node || '/' || display_text || '/' || "
                   "COALESCE(department_snapshot, '') || '/' || COALESCE(title_snapshot, '') || '/' || "
                   "organization_info_source, ';') FROM (SELECT * FROM task_recipient WHERE task_pk=? ORDER BY ordinal)",
                   {taskPk}),
              QStringLiteral("bob/node-test/bob///snapshot;carol/node-test/卡罗（carol）/研发部/工程师/snapshot"));
    // The expected text lists alice, bob, carol because makeWorld() adds them in that order and
    // their ids rise accordingly. Adding users in another order would break it.
    EXPECT_EQ(text("SELECT group_concat(user_id || side, ',') FROM (SELECT * FROM task_user_visibility WHERE task_pk=? "
                   "AND visible=1 ORDER BY user_id, side)",
                   {taskPk}),
              QStringLiteral("%1sender,%2receiver,%3receiver").arg(w.alice).arg(w.bob).arg(w.carol));

    // Each file's frozen plan: seven stages, a waiting fact for each applicable one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_security_processing_plan_stage s JOIN file_security_processing_plan p ON "
                    "p.id=s.plan_pk WHERE p.task_pk=?",
                    {taskPk}),
              21);
    // How many stages apply depends on the configuration, so the two counts are compared with each
    // other instead of with a fixed number.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_security_processing WHERE task_pk=? AND status='waiting'", {taskPk}),
              count("SELECT COUNT(*) FROM file_security_processing_plan_stage s JOIN file_security_processing_plan p ON "
                    "p.id=s.plan_pk WHERE p.task_pk=? AND s.applicable=1",
                    {taskPk}));
    // One reference for each file and recipient: 3 * 2 = 6.
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_reference WHERE task_pk=? AND reference_type='receiver'", {taskPk}), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_event WHERE event_type='send.add' AND task_id=?", {taskId}), 1);

    // The next task of the tenant on this node gets the next number.
    const Answer second = post(w.tokAlice, kCreate, sendBody({"bob"}));
    ASSERT_EQ(second.status, 200) << second.text();
    EXPECT_EQ(second.data().value("displayNo").toString(), QStringLiteral("000002"));
}

TEST_F(TaskCreateE2e, CreatesACrossNodeTaskFromTheRecipientSnapshot)
{
    const World w = makeWorld("cross");
    // Archived are cross-node sends only: the frozen plans of a local and a cross-node task differ.
    insert("file_archive_policy", {{"corp_id", w.corpA}, {"tenant_id", w.tenantA}, {"enabled", 1},
                                   {"archive_local_sends", 0}, {"archive_cross_node_sends", 1}, {"created_at", 1},
                                   {"updated_at", 1}});
    QJsonObject body = sendBody({"xuser@" + w.peer}, {wholeFile("x.bin", 10)}, {"appr1", "appr2"});
    // The first snapshot belongs to another user and must be passed over. The second must match
    // although its name has blanks and both name and node are in upper case. Its title is present
    // but empty, which is accepted; a snapshot without the keys is refused in the table of
    // refusals.
    body.insert("recipientSnapshots", QJsonArray{QJsonObject{{"username", "someone"}, {"dstNode", w.peer}},
                                                 QJsonObject{{"username", " XUSER "},
                                                             {"dstNode", w.peer.toUpper()},
                                                             {"displayText", "X 用户"},
                                                             {"departmentPath", "远端/研发"},
                                                             {"titleName", ""}}});
    const Answer a = post(w.tokAlice, kCreate, body);
    ASSERT_EQ(a.status, 200) << a.text();
    const QJsonObject d = a.data();
    EXPECT_EQ(d.value("approvalScenario").toString(), QStringLiteral("send.cross_node"));
    EXPECT_EQ(d.value("approvalLevel").toString(), QStringLiteral("level2"));
    const QJsonObject recipient = d.value("recipients").toArray().at(0).toObject();
    // The answer shows the node as it is registered, not in the upper case of the snapshot.
    EXPECT_EQ(recipient.value("dstNode").toString(), w.peer);
    EXPECT_EQ(recipient.value("dstAddress").toString(), "xuser@" + w.peer);
    EXPECT_EQ(recipient.value("displayText").toString(), QStringLiteral("X 用户"));
    EXPECT_EQ(recipient.value("department").toString(), QStringLiteral("远端/研发"));
    const qint64 crossPk = count("SELECT id FROM task WHERE task_id=?", {d.value("taskId").toString()});
    EXPECT_EQ(text("SELECT dst_node || '|' || dst_user FROM task WHERE id=?", {crossPk}), w.peer + "|xuser");
    // The local account that bears the remote recipient's name does not see the task.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_user_visibility WHERE task_pk=? AND side='receiver'", {crossPk}), 0);
    // The same name on this node is another person: xuser's local account must have no row on
    // either side.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_user_visibility WHERE task_pk=? AND user_id=?", {crossPk, w.namesake}), 0);

    const Answer local = post(w.tokAlice, kCreate, sendBody({"bob"}));
    ASSERT_EQ(local.status, 200) << local.text();
    const qint64 localPk = count("SELECT id FROM task WHERE task_id=?", {local.data().value("taskId").toString()});
    // Each of the two tasks has a single file, so the query finds one row and gives its applicable
    // flag, 1 or 0.
    const auto archiveStage = [](qint64 taskPk) {
        return count("SELECT s.applicable FROM file_security_processing_plan_stage s JOIN file_security_processing_plan p "
                     "ON p.id=s.plan_pk WHERE p.task_pk=? AND s.step_key='archive'",
                     {taskPk});
    };
    EXPECT_EQ(archiveStage(crossPk), 1);
    EXPECT_EQ(archiveStage(localPk), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_security_processing WHERE task_pk=? AND step_key='archive' AND "
                    "status='waiting'",
                    {crossPk}),
              1);
    // There is no status in this query: a stage that does not apply gets no fact at all, not one
    // marked as skipped.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_security_processing WHERE task_pk=? AND step_key='archive'", {localPk}), 0);
    // The policy rows did not change between the two creations, so the epoch must also reflect
    // which rules apply to the kind of send.
    EXPECT_NE(text("SELECT configuration_epoch FROM file_security_processing_plan WHERE task_pk=?", {crossPk}),
              text("SELECT configuration_epoch FROM file_security_processing_plan WHERE task_pk=?", {localPk}));
}

TEST_F(TaskCreateE2e, OverseasSendsRestOnAFilingRecordInForce)
{
    const World w = makeWorld("abroad");
    // An empty id leaves the key out, which asks the server to choose the record itself; any other
    // text names a record.
    const auto send = [&](const QString &filingId) {
        QJsonObject body = sendBody({"far@" + w.abroad}, {wholeFile("f.bin", 10)}, {"appr1", "appr2"});
        body.insert("recipientSnapshots", QJsonArray{snapshotOf("far", w.abroad)});
        if (!filingId.isEmpty())
            body.insert("filingId", filingId);
        return post(w.tokAlice, kCreate, body);
    };
    const auto addFiling = [&](const QJsonObject &record) {
        const Answer a = post(w.tokAdmin, kFiling + "create", record);
        EXPECT_EQ(a.status, 200) << a.text();
    };
    // Taken once, so that all validity periods are relative to the same moment.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The first record ended ten seconds ago; the second has no time limits and fails by its
    // status alone. Neither may carry a send.
    addFiling({{"filingId", "FR-old"}, {"filingNo", "N-old"}, {"validFrom", now - 1000}, {"validUntil", now - 10}});
    addFiling({{"filingId", "FR-off"}, {"filingNo", "N-off"}, {"status", "suspended"}});

    struct Case {
        const char *name;
        const char *filing;
        int status;
        const char *code;
    };
    // Without a name the answer is 409 and asks for a record. A named record that is expired,
    // suspended or unknown gives the same 404, so the answer does not tell which it was.
    const Case refused[] = {
        {"no record in force", "", 409, "overseas_filing_required"},
        {"named record past its validity", "FR-old", 404, "filing_not_found"},
        {"named record not active", "FR-off", 404, "filing_not_found"},
        {"named record unknown", "FR-none", 404, "filing_not_found"},
    };
    // This loop has to come before the first accepted send, because expectNothingLeft() looks at
    // the whole tenant.
    for (const Case &c : refused) {
        const Answer a = send(QLatin1String(c.filing));
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name;
        expectNothingLeft(w, c.name);
    }

    // Now exactly one record is in force, so it is chosen without being named, and the choice is
    // stored with the task.
    addFiling({{"filingId", "FR-now"}, {"filingNo", "N-now"}, {"validFrom", now - 100}, {"validUntil", now + 3600}});
    const Answer chosen = send(QString());
    ASSERT_EQ(chosen.status, 200) << chosen.text();
    EXPECT_EQ(chosen.data().value("approvalScenario").toString(), QStringLiteral("send.cross_node.overseas"));
    EXPECT_EQ(chosen.data().value("filingId").toString(), QStringLiteral("FR-now"));
    EXPECT_EQ(text("SELECT filing_id FROM task WHERE task_id=?", {chosen.data().value("taskId").toString()}),
              QStringLiteral("FR-now"));

    // A record without dates counts as in force. With two to choose from the server does not pick
    // one; naming either settles it.
    addFiling({{"filingId", "FR-also"}, {"filingNo", "N-also"}});
    const Answer ambiguous = send(QString());
    EXPECT_EQ(ambiguous.status, 409);
    EXPECT_EQ(ambiguous.code(), QStringLiteral("overseas_filing_selection_required"));
    const Answer named = send(QStringLiteral("FR-also"));
    EXPECT_EQ(named.status, 200) << named.text();
    EXPECT_EQ(named.data().value("filingId").toString(), QStringLiteral("FR-also"));

    // A node that is not overseas takes no filing id, even a named one.
    QJsonObject home = sendBody({"near@" + w.peer}, {wholeFile("n.bin", 10)}, {"appr1", "appr2"});
    home.insert("recipientSnapshots", QJsonArray{snapshotOf("near", w.peer)});
    // The id is valid and in force, and sent in the snake-case spelling, yet the domestic node
    // makes it irrelevant.
    home.insert("filing_id", "FR-now");
    const Answer domestic = post(w.tokAlice, kCreate, home);
    ASSERT_EQ(domestic.status, 200) << domestic.text();
    EXPECT_EQ(domestic.data().value("approvalScenario").toString(), QStringLiteral("send.cross_node"));
    EXPECT_FALSE(domestic.data().contains("filingId"));
}

TEST_F(TaskCreateE2e, RefusalsLeaveNothingBehind)
{
    const World w = makeWorld("refusals");
    // The body is taken by value, so a case changes its own copy and the shared base stays valid
    // for the others.
    const auto with = [](QJsonObject body, const char *key, const QJsonValue &value) {
        body.insert(QLatin1String(key), value);
        return body;
    };
    const auto withFiles = [](QJsonObject body, const QJsonObject &list) {
        body.insert("fileList", list);
        return body;
    };
    const QJsonObject base = sendBody({"bob"});
    QJsonObject crossNoSnapshot = sendBody({"far@" + w.peer}, {wholeFile("f", 1)}, {"appr1", "appr2"});
    QJsonObject crossIncomplete = crossNoSnapshot;
    // The department and the title are missing, which counts the same as having no snapshot.
    crossIncomplete.insert("recipientSnapshots",
                           QJsonArray{QJsonObject{{"username", "far"}, {"dstNode", w.peer}, {"displayText", "远端"}}});
    // The snapshot is complete and the approvers are right, so the node is the only thing wrong
    // with these sends.
    const auto snapshotFor = [&](const QString &node) {
        QJsonObject body = sendBody({"far@" + node}, {wholeFile("f", 1)}, {"appr1", "appr2"});
        body.insert("recipientSnapshots", QJsonArray{snapshotOf("far", node)});
        return body;
    };
    // The second file is one byte over the limit: 102401 bytes need 101 chunks where 100 are
    // allowed. The first is fine, so the check has to go past the first entry.
    QJsonArray tooMany;
    tooMany << wholeFile("ok", 1) << wholeFile("big", qint64(kChunkSize) * kMaxChunks + 1);
    QJsonArray tooManyFiles;
    // The <= is deliberate: it makes five files, one more than allowed.
    for (int i = 0; i <= kMaxFiles; ++i)
        tooManyFiles << wholeFile(QStringLiteral("f%1").arg(i), 1);
    const auto named = [&](const QString &name) { return withFiles(base, fileList({wholeFile(name, 1)})); };

    struct Case {
        const char *name;
        QString token;
        QJsonObject body;
        int status;
        const char *code;
        // True for a refusal that comes after space was reserved, so that the reservation must
        // have been rolled back. False means that the refusal came before that point and left no
        // such trace.
        bool reservedThenReleased = false;
        // Changes shared state for one case; after() has to put it back for the cases that follow.
        std::function<void()> before = {};
        std::function<void()> after = {};
    };
    // Each body has one fault unless it tests precedence: the unnamed file is also empty and must
    // fail by its name, so names are checked before sizes. The long name is 85 characters of 3
    // bytes plus one letter, 256 bytes. Erin exists, but in tenant B, and "BOB" shows that local
    // names are case-sensitive. A null code means that only the status is checked.
    const Case cases[] = {
        {"no session", QString(), base, 401, nullptr},
        {"no recipient", w.tokAlice, sendBody({" ", ""}), 400, "bad_dst"},
        {"recipient that does not parse", w.tokAlice, sendBody({"not a name!"}), 400, "bad_dst"},
        {"unknown local user", w.tokAlice, sendBody({"nobody"}), 404, "dst_user_not_found"},
        {"disabled local user", w.tokAlice, sendBody({"dave"}), 404, "dst_user_not_found"},
        {"user of another tenant", w.tokAlice, sendBody({"erin"}), 404, "dst_user_not_found"},
        {"name in another letter case", w.tokAlice, sendBody({"BOB"}), 404, "dst_user_not_found"},
        {"mail address of no known node", w.tokAlice, sendBody({"bob@mail.example.com"}), 409, "email_dst_not_supported"},
        {"several entries with a cross-node one", w.tokAlice, sendBody({"bob", "far@" + w.peer}), 409,
         "multi_recipient_local_user_only"},
        {"node not visible to the tenant", w.tokAlice, snapshotFor(w.hidden), 403, "tenant_node_not_visible"},
        {"visible node that is no peer", w.tokAlice, snapshotFor(w.ghost), 404, "peer_not_found"},
        {"disabled peer", w.tokAlice, snapshotFor(w.off), 404, "peer_not_found"},
        {"cross-node recipient without snapshot", w.tokAlice, crossNoSnapshot, 409, "xfer_recipient_snapshot_required"},
        {"incomplete snapshot", w.tokAlice, crossIncomplete, 409, "xfer_recipient_snapshot_required"},
        {"empty file list", w.tokAlice, withFiles(base, fileList({})), 400, "empty_file_list"},
        {"file count as text", w.tokAlice, withFiles(base, with(fileList({wholeFile("a", 1)}), "fileCnt", "1")), 400,
         "empty_file_list"},
        {"file count differs", w.tokAlice, withFiles(base, with(fileList({wholeFile("a", 1)}), "fileCnt", 2)), 400,
         "bad_file_count"},
        {"more files than allowed", w.tokAlice, withFiles(base, fileList(tooManyFiles)), 400, "bad_file_count"},
        {"file without name", w.tokAlice, withFiles(base, fileList({wholeFile("", 0)})), 400, "bad_file_name"},
        {"name with a slash", w.tokAlice, named("dir/a.txt"), 400, "bad_file_name"},
        {"name with a backslash", w.tokAlice, named("dir\\a.txt"), 400, "bad_file_name"},
        {"name with NUL", w.tokAlice, named(QStringLiteral("a") + QChar(0) + QStringLiteral(".txt")), 400, "bad_file_name"},
        {"name with CR", w.tokAlice, named("a\r.txt"), 400, "bad_file_name"},
        {"name with LF", w.tokAlice, named("a\n.txt"), 400, "bad_file_name"},
        {"name with a tab", w.tokAlice, named("a\t.txt"), 400, "bad_file_name"},
        {"name with unit separator", w.tokAlice, named("a\x1f.txt"), 400, "bad_file_name"},
        {"name with DEL", w.tokAlice, named("a\x7f.txt"), 400, "bad_file_name"},
        {"name of 256 UTF-8 bytes", w.tokAlice, named(QString(85, QChar(0x6863)) + QStringLiteral("a")), 400,
         "bad_file_name"},
        {"empty file", w.tokAlice, withFiles(base, fileList({wholeFile("a", 0)})), 400, "bad_file_size"},
        {"upper-case digest", w.tokAlice,
         withFiles(base, fileList({QJsonObject{{"name", "a"}, {"size", 1}, {"sha256", QString(64, 'A')}}})), 400,
         "bad_file_sha256"},
        {"Merkle root with a whole-file digest", w.tokAlice,
         withFiles(base, fileList({with(wholeFile("a", 1), "merkleRoot", QJsonValue::Null)})), 400,
         "hash_scheme_fields_conflict"},
        {"digest with a Merkle upload", w.tokAlice,
         withFiles(base, fileList({with(merkleFile("a", 1), "sha256", sha('a'))})), 400, "hash_scheme_fields_conflict"},
        {"unknown hash scheme", w.tokAlice, withFiles(base, fileList({with(wholeFile("a", 1), "hashScheme", "md5")})), 400,
         "hash_scheme_unsupported"},
        {"more chunks than allowed", w.tokAlice, withFiles(base, fileList(tooMany)), 400, "bad_chunk_count"},
        {"sizes do not add up", w.tokAlice, withFiles(base, with(fileList({wholeFile("a", 5)}), "totalSize", 6)), 400,
         "bad_total_size"},
        {"approval attachment that cannot be scanned", w.tokAlice,
         with(base, "approvalAttachments", QJsonArray{QJsonObject{{"name", "n.txt"}, {"contentBase64", "aGk="}}}), 409,
         "virus_scan_service_unavailable", true},
        {"unknown attachment reservation", w.tokAlice,
         with(with(base, "approvalAttachments", QJsonArray{QJsonObject{{"name", "n.txt"}, {"contentBase64", "aGk="}}}),
              "approvalStorageReservationId", "SR-1"),
         507, "storage_reservation_not_found"},
        {"unknown workspace", w.tokAlice, with(base, "groupId", "G-none"), 404, "workspace_not_found"},
        {"tenant quota", w.tokAlice, base, 507, "tenant_quota_exceeded", false,
         [&] { s_fx->exec("UPDATE tenant_storage_policy SET quota_bytes=10 WHERE tenant_id=?", {w.tenantA}); },
         [&] { s_fx->exec("UPDATE tenant_storage_policy SET quota_bytes=1073741824 WHERE tenant_id=?", {w.tenantA}); }},
        {"no approver named", w.tokAlice, sendBody({"bob"}, {wholeFile("a", 1)}, {}), 400, "missing_approver", true},
        {"more approvers than levels", w.tokAlice, sendBody({"bob"}, {wholeFile("a", 1)}, {"appr1", "appr2"}), 400,
         "approval_approver_count_mismatch", true},
        {"other tenant's corp", w.tokAlice, with(base, "corpId", w.corpB), 403, "forbidden"},
    };
    for (const Case &c : cases) {
        if (c.before)
            c.before();
        // Rolled-back reservations stay in the table from case to case, so only the growth since
        // this point tells what the present case did.
        const qint64 releasedBefore =
            count("SELECT COUNT(*) FROM storage_reservation WHERE tenant_id=? AND release_reason='operation_rolled_back'",
                  {w.tenantA});
        const Answer a = post(c.token, kCreate, c.body);
        // Runs before the checks, so the quota is restored before the tenant is inspected and
        // before the next case.
        if (c.after)
            c.after();
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        if (c.code) {
            EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name << " " << a.text();
        }
        expectNothingLeft(w, c.name);
        const qint64 released =
            count("SELECT COUNT(*) FROM storage_reservation WHERE tenant_id=? AND release_reason='operation_rolled_back'",
                  {w.tenantA});
        // Works in both directions: a missing rollback fails, and so does a reservation made by a
        // request that should have been refused earlier.
        EXPECT_EQ(released > releasedBefore, c.reservedThenReleased) << c.name;
    }
    // A refusal answered with the storage error body.
    s_fx->exec("UPDATE tenant_storage_policy SET quota_bytes=10 WHERE tenant_id=?", {w.tenantA});
    const Answer quota = post(w.tokAlice, kCreate, base);
    s_fx->exec("UPDATE tenant_storage_policy SET quota_bytes=1073741824 WHERE tenant_id=?", {w.tenantA});
    EXPECT_EQ(quota.status, 507);
    // The storage error is read from the top level of the answer and carries details, such as the
    // bytes needed, beside its code and message.
    EXPECT_EQ(quota.json.value("code").toString(), QStringLiteral("tenant_quota_exceeded"));
    EXPECT_FALSE(quota.json.value("message").toString().isEmpty());
    EXPECT_TRUE(quota.json.contains("requiredBytes"));
    EXPECT_TRUE(quota.json.contains("retryable"));

    // The refusals after numbering gave their numbers back.
    const Answer first = post(w.tokAlice, kCreate, base);
    ASSERT_EQ(first.status, 200) << first.text();
    EXPECT_EQ(first.data().value("displayNo").toString(), QStringLiteral("000001"));
    // The unauthenticated case writes no event and the extra quota call writes one, so the total
    // equals the number of cases. A new case is counted by itself; another refused call outside
    // the table would need adding here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_event WHERE event_type='send.add.failure' AND tenant_id=?", {w.tenantA}),
              static_cast<qint64>(std::size(cases)))
        << "every refusal that reached the service (all but the unauthenticated one), and the extra quota call";
}

// The file list at its limits is taken: as many files as transfer.maxFileCount allows, a name of
// exactly 255 UTF-8 bytes, names with blanks, dots and other scripts; each keeps its name.
TEST_F(TaskCreateE2e, FileListsAtTheirLimitsAreTaken)
{
    const World w = makeWorld("limits");
    // The first name is 85 characters of three UTF-8 bytes each, exactly 255. The second has
    // blanks at both ends, which must be kept, unlike those around recipients or ids.
    const QStringList names{QString(85, QChar(0x6863)), QStringLiteral(" a b (1).tar.gz "), QStringLiteral(".hidden"),
                            QStringLiteral("Ünïcødé — 报告.pdf")};
    // The list must fill the limit exactly; changing kMaxFiles means changing the names too.
    ASSERT_EQ(names.size(), kMaxFiles);
    ASSERT_EQ(names.first().toUtf8().size(), 255);
    QJsonArray files;
    for (const QString &name : names)
        files << wholeFile(name, 10);
    const Answer a = post(w.tokAlice, kCreate, sendBody({"bob"}, files));
    ASSERT_EQ(a.status, 200) << a.text();
    const QJsonArray answered = a.data().value("files").toArray();
    ASSERT_EQ(answered.size(), kMaxFiles);
    // The name is checked in the answer and in the stored row, since either could have been
    // altered alone.
    for (int i = 0; i < kMaxFiles; ++i) {
        EXPECT_EQ(answered.at(i).toObject().value("name").toString(), names.at(i));
        EXPECT_EQ(text("SELECT name FROM task_file f JOIN task t ON t.id=f.task_pk WHERE t.task_id=? AND f.file_id=?",
                       {a.data().value("taskId").toString(), answered.at(i).toObject().value("fileId").toString()}),
                  names.at(i));
    }
}

TEST_F(TaskCreateE2e, ConcurrentCreationsGetConsecutiveNumbers)
{
    const World w = makeWorld("concurrent");
    constexpr int kSenders = 8;
    // Sized before the threads start, so each writes to its own element and no lock is needed.
    std::vector<Answer> answers(kSenders);
    std::vector<std::thread> threads;
    for (int i = 0; i < kSenders; ++i)
        threads.emplace_back([&, i] {
            // The threads only make HTTP calls. The fixture's database connection stays with the
            // main thread, because a Qt SQL connection belongs to the thread that made it.
            answers[i] = post(w.tokAlice, kCreate, sendBody({"bob"}, {wholeFile(QStringLiteral("f%1").arg(i), 10 + i)}));
        });
    for (std::thread &t : threads)
        t.join();
    QStringList numbers;
    for (const Answer &a : answers) {
        EXPECT_EQ(a.status, 200) << a.text();
        numbers << a.data().value("displayNo").toString();
    }
    // The order of arrival is open, so the numbers are sorted. Sorting them as text is right
    // because all have six digits.
    numbers.sort();
    QStringList expected;
    for (int i = 1; i <= kSenders; ++i)
        expected << QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0'));
    // Equality with 000001 to 000008 rules out duplicates and gaps alike.
    EXPECT_EQ(numbers, expected);
    // Each task must hold a reservation of its own; a shared one would lower the distinct count
    // below eight.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT storage_reservation_id) FROM task WHERE tenant_id=?", {w.tenantA}), kSenders);
}

TEST_F(TaskCreateE2e, WorkspaceTasksNeedAnActiveWorkspaceTheSenderRuns)
{
    const World w = makeWorld("workspace");
    // A leader id of 0 stands for no leader. The id doubles as the name, since the name plays no
    // part here.
    const auto workspace = [&](const char *id, const char *status, qint64 owner, qint64 leader) {
        insert("project_workspace", {{"corp_id", w.corpA}, {"tenant_id", w.tenantA}, {"workspace_id", id},
                                     {"name", id}, {"owner_user_id", owner}, {"leader_user_id", leader},
                                     {"status", status}, {"created_at", 1}, {"updated_at", 1}});
    };
    // Alice owns the closed and the pending workspace, so only their status can refuse her. In
    // G-other the status is fine, but she neither owns nor leads it. In G-led she is the leader
    // without being the owner, which is enough.
    workspace("G-closed", "closed", w.alice, 0);
    workspace("G-pending", "pending", w.alice, 0);
    workspace("G-other", "active", w.bob, w.carol);
    workspace("G-led", "active", w.bob, w.alice);
    struct Case {
        const char *group;
        int status;
        const char *code;
    };
    for (const Case &c : {Case{"G-closed", 409, "workspace_closed"}, Case{"G-pending", 409, "workspace_not_active"},
                          Case{"G-other", 403, "permission_denied"}}) {
        QJsonObject body = sendBody({"bob"});
        // The refusals use the snake-case key and the success below the camel-case one with
        // blanks, so both spellings and the trimming are covered.
        body.insert("group_id", QLatin1String(c.group));
        const Answer a = post(w.tokAlice, kCreate, body);
        EXPECT_EQ(a.status, c.status) << c.group;
        EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.group;
        expectNothingLeft(w, c.group);
    }
    QJsonObject body = sendBody({"bob"});
    body.insert("groupId", " G-led ");
    const Answer led = post(w.tokAlice, kCreate, body);
    ASSERT_EQ(led.status, 200) << led.text();
    EXPECT_EQ(led.data().value("groupId").toString(), QStringLiteral("G-led"));
    // The task is also entered as a resource of the workspace, readable, with the sender as its
    // creator.
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_workspace_resource WHERE workspace_id='G-led' AND task_id=? AND "
                    "resource_type='task' AND permission_mode='read' AND created_by=?",
                    {led.data().value("taskId").toString(), w.alice}),
              1);
}

TEST_F(TaskCreateE2e, ChunkDirectoryFailureCancelsTheCommittedTask)
{
    const World w = makeWorld("chunkdir");
    // A file where the tenant's directory should be: no chunk directory can be made below it.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(tenantDir(w.tenantA)).path()));
    QFile blocker(tenantDir(w.tenantA));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    const Answer a = post(w.tokAlice, kCreate, sendBody({"bob"}));
    // The directories are made after the task is committed, so this failure cannot be undone by a
    // rollback. That is why expectNothingLeft() is not used here.
    EXPECT_EQ(a.status, 500) << a.text();
    EXPECT_EQ(a.code(), QStringLiteral("chunk_dir_create_failed"));
    // The row stays as a record of the failure: status C, the error code, and a cancellation time,
    // for which the last part of the text is 1.
    EXPECT_EQ(text("SELECT status || '|' || error_code || '|' || (cancelled_at IS NOT NULL) FROM task WHERE tenant_id=?",
                   {w.tenantA}),
              QStringLiteral("C|chunk_dir_create_failed|1"));
    const QString reservation = text("SELECT storage_reservation_id FROM task WHERE tenant_id=?", {w.tenantA});
    EXPECT_EQ(count("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id=? AND state='active'", {reservation}),
              0);
    // The release carries the reason of this failure, not the "operation_rolled_back" of the
    // refusals before the commit.
    EXPECT_GE(count("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id=? AND "
                    "release_reason='chunk_dir_create_failed'",
                    {reservation}),
              1);
    // Removes the blocker so that the path is free again on the server the tests share.
    QFile::remove(tenantDir(w.tenantA));
}

TEST_F(TaskCreateE2e, FilingRecordRoutes)
{
    const World w = makeWorld("filing");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char *name;
        QString token;
        const char *route;
        QJsonObject body;
        int status;
        const char *code;
    };
    // The order matters. The case without a filing number must not create FR-1, or the next one
    // would fail as a duplicate; the cases after that rely on FR-1 being there. The successful
    // body mixes both key spellings, sends the traffic limit as text and uses 0 for an open start.
    const Case cases[] = {
        {"plain user creates", w.tokAlice, "create", {{"filingNo", "N1"}}, 403, "permission_denied"},
        {"no filing number", w.tokAdmin, "create", {{"filingId", "FR-1"}}, 400, "missing_filing_no"},
        {"create", w.tokAdmin, "create",
         {{"filingId", "FR-1"}, {"filing_no", "N1"}, {"receiverCountry", "SG"}, {"receiver_endpoint", "sg.example"},
          {"trafficLimit", "1024"}, {"validFrom", 0}, {"validUntil", now + 3600}},
         200, nullptr},
        {"same id again", w.tokAdmin, "create", {{"filingId", "FR-1"}, {"filingNo", "N1b"}}, 409, "filing_exists"},
        {"update without id", w.tokAdmin, "update", {{"status", "active"}}, 400, "missing_filing_id"},
        {"update of an unknown id", w.tokAdmin, "update", {{"id", "FR-none"}}, 404, "filing_not_found"},
        {"plain user updates", w.tokAlice, "update", {{"filingId", "FR-1"}}, 403, "permission_denied"},
        {"other tenant updates", w.tokUserB, "update", {{"filingId", "FR-1"}}, 403, "permission_denied"},
        {"other corp named", w.tokAdmin, "search", {{"corpId", w.corpB}}, 403, "forbidden"},
    };
    for (const Case &c : cases) {
        const Answer a = post(c.token, kFiling + QLatin1String(c.route), c.body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        if (c.code) {
            EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name;
        }
    }
    // A plain user may search although creating and updating are refused to him. The total of 1
    // also shows that the refused duplicate "N1b" was not stored, since the keyword would have
    // found it too.
    const Answer read = post(w.tokAlice, kFiling + "search", {{"kw", "N1"}});
    ASSERT_EQ(read.status, 200) << read.text();
    ASSERT_EQ(read.data().value("total").toInt(), 1);
    const QJsonObject record = read.data().value("rows").toArray().at(0).toObject();
    EXPECT_EQ(record.value("id").toString(), QStringLiteral("FR-1"));
    EXPECT_EQ(record.value("receiverEndpoint").toString(), QStringLiteral("sg.example"));
    // Sent as the text "1024" and stored as a number.
    EXPECT_EQ(record.value("trafficLimit").toInt(), 1024);
    // A start of 0 means no limit and is read back as null.
    EXPECT_TRUE(record.value("validFrom").isNull());
    EXPECT_EQ(record.value("validUntil").toInteger(), now + 3600);
    EXPECT_EQ(record.value("status").toString(), QStringLiteral("active"));
    EXPECT_EQ(record.value("corpId").toString(), w.corpA);

    // An update rewrites every field from the body: what it leaves out is reset.
    const Answer updated = post(w.tokAdmin, kFiling + "update", {{"filingId", "FR-1"}, {"status", "suspended"}});
    ASSERT_EQ(updated.status, 200) << updated.text();
    EXPECT_EQ(updated.data().value("receiverCountry").toString(), QString());
    EXPECT_EQ(updated.data().value("trafficLimit").toInt(), 0);
    EXPECT_TRUE(updated.data().value("validUntil").isNull());
    // The filing number is the exception: the body left it out, and the old value stays.
    EXPECT_EQ(updated.data().value("filingNo").toString(), QStringLiteral("N1"));

    // Without an id the server makes one: "FR", 13 digits and up to 16 hex digits. A traffic limit
    // that is not a number, "1k", becomes 0 rather than an error.
    const Answer generated = post(w.tokAdmin, kFiling + "create", {{"filingNo", "N2"}, {"receiverEndpoint", "x50%_offy"},
                                                                   {"trafficLimit", "1k"}});
    ASSERT_EQ(generated.status, 200) << generated.text();
    EXPECT_TRUE(QRegularExpression("^FR\\d{13}[0-9a-f]{1,16}$").match(generated.data().value("filingId").toString()).hasMatch())
        << generated.text();
    EXPECT_EQ(generated.data().value("trafficLimit").toInt(), 0);
    // This endpoint would match "50%_off" if % and _ acted as SQL wildcards, so it shows whether
    // the keyword is taken literally.
    post(w.tokAdmin, kFiling + "create", {{"filingNo", "N3"}, {"receiverEndpoint", "50a_offb"}});
    // Active by status but expired ten seconds ago, which separates the status from the validity
    // in the searches below.
    post(w.tokAdmin, kFiling + "create", {{"filingNo", "N4"}, {"validUntil", now - 10}});

    struct Search {
        const char *name;
        QJsonObject body;
        int total;
        int pageRow;
    };
    // Four records exist: N1 is suspended, N2 and N3 are active without limits, N4 is active but
    // expired. Searching for "active" also asks for validity and gives 2, while "suspended" gives
    // N1 alone. A range from now + 100 misses only N4; one from now - 200 to now - 100 overlaps
    // all four. A page size of 0 becomes 1, and 500 becomes 200.
    const Search searches[] = {
        {"everything", {}, 4, 20},
        {"keyword matched literally", {{"kw", "50%_off"}}, 1, 20},
        {"receiver", {{"receiver", "_off"}}, 2, 20},
        {"active and in force", {{"status", "active"}}, 2, 20},
        {"another status compares the status only", {{"status", "suspended"}}, 1, 20},
        {"validity overlapping a range after now", {{"startTime", now + 100}, {"end", now + 200}}, 3, 20},
        {"validity overlapping a range that ended before now", {{"begin", now - 200}, {"validUntilEnd", now - 100}}, 4, 20},
        {"page size bounded", {{"pageRow", 0}, {"pageIdx", "2"}}, 4, 1},
        {"page size capped", {{"pageRow", 500}}, 4, 200},
    };
    for (const Search &s : searches) {
        const Answer a = post(w.tokAlice, kFiling + "search", s.body);
        ASSERT_EQ(a.status, 200) << s.name << " " << a.text();
        EXPECT_EQ(a.data().value("total").toInt(), s.total) << s.name;
        EXPECT_EQ(a.data().value("pageRow").toInt(), s.pageRow) << s.name;
        // Page 0 is expected each time, even for the case that sends the page index as the text
        // "2".
        EXPECT_EQ(a.data().value("pageIdx").toInt(), 0) << s.name;
    }
    // Tenant B sees none of tenant A's records.
    const Answer other = post(w.tokUserB, kFiling + "search", {});
    EXPECT_EQ(other.data().value("total").toInt(), 0);
}

TEST_F(TaskCreateE2e, ApprovalPolicyReadShowsTheBuiltInLevels)
{
    const World w = makeWorld("policy");
    const Answer a = post(w.tokAdmin, "/api/v2/approvals/approval-policies/read", {{"approvalScenario", "send.cross_node"}});
    ASSERT_EQ(a.status, 200) << a.text();
    // Two levels, in line with the two approvers that the cross-node sends above have to name.
    EXPECT_EQ(a.data().value("levels").toArray().size(), 2);
    EXPECT_EQ(a.data().value("actions").toArray(), QJsonArray{"mod"});
    // With no scenario in the body the answer falls back to "group.create". The plain user may
    // read the policy but is offered no action, where the administrator gets "mod".
    const Answer user = post(w.tokAlice, "/api/v2/approvals/approval-policies/read", {});
    ASSERT_EQ(user.status, 200) << user.text();
    EXPECT_EQ(user.data().value("scenarioKey").toString(), QStringLiteral("group.create"));
    EXPECT_TRUE(user.data().value("actions").toArray().isEmpty());
}

// A data volume below its stop line refuses every send with the storage error body.
TEST(TaskCreateStorageE2e, VolumeBelowItsStopLineRefusesTheSend)
{
    // This test starts a server of its own, because its storage settings would refuse every send
    // of the tests above.
    ServerLauncher server;
    server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
    // The stop line is 2^60 bytes, more than an ordinary disk has free, so the volume counts as
    // full without being filled.
    server.config().insert("storage", QJsonObject{{"admissionEnabled", true},
                                                  {"dataStopLineBytes", static_cast<qint64>(1) << 60}});
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString() << server.output().toStdString();
    SessionFixture fx;
    // The fixture opens the server's configuration after the start, so that it works on the same
    // database.
    ASSERT_TRUE(fx.open(server.configPath(), &err)) << err.toStdString();
    const qint64 tenant = fx.addTenant("corp-v");
    const qint64 alice = fx.addUser(tenant, "corp-v", "alice");
    fx.addUser(tenant, "corp-v", "bob");
    fx.addApprover(tenant, "corp-v", "appr1");
    const Answer a = call(server, fx.sessionFor(alice), kCreate, sendBody({"bob"}));
    EXPECT_EQ(a.status, 507) << a.text();
    // The code names the volume, not the tenant's quota, although both are answered with 507.
    EXPECT_EQ(a.json.value("code").toString(), QStringLiteral("source_storage_space_insufficient")) << a.text();
    EXPECT_FALSE(a.json.value("volumeRole").toString().isEmpty()) << a.text();
    // The server is used by this test alone, so whole tables can be counted without naming a
    // tenant.
    EXPECT_EQ(kivstest::scalar(fx.db(), "SELECT COUNT(*) FROM task"), 0);
    EXPECT_EQ(kivstest::scalar(fx.db(), "SELECT COUNT(*) FROM storage_reservation WHERE state='active'"), 0);
    // The refusal must come before any directory is made: not even the root of the task tree may
    // exist.
    EXPECT_FALSE(QFileInfo::exists(server.dir().file("data/task")));
}

} // namespace
