// The file archive against the started server: the policy routes behind the archive module gate,
// the record search as a table of filters, a retry that the server's archive worker carries to a
// verified copy, permanent deletion, and a server killed in the middle of an archive copy whose job
// is claimed again once its lease has run out.
#include "archive/kivs_archive.h"
#include "support/kivs_http_client.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"
#include "task/kivs_download_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>

#include <csignal>
#include <functional>

namespace {

using kivstest::callJson;
using kivstest::jsonBody;
using kivstest::JsonAnswer;

// Whole seconds, the same unit as the claim_expires_at column, so `now() + 3600` further down
// means one hour ahead.
qint64 now()
{
    return QDateTime::currentSecsSinceEpoch();
}

using kivstest::filesBelow;
using kivstest::waitUntil;


// A finished task of the tenant with one plain file, stored as finalisation leaves it.
struct TaskMaker {
    // Its node id goes into the local, source and destination node of a made task, which makes
    // that task a send within this node.
    KivsConfig cfg;
    QSqlDatabase db;
    qint64 tenant = 0;
    // Raised before use, so a maker that starts at 0 numbers its first task 1. The task id, the
    // display number and the file id are derived from it.
    int seq = 0;

    // The task and its file row come first because storeTaskFile is handed both keys along with
    // the bytes. The result carries the ids and keys from which callers build the archive record.
    kivsdownloadtest::StoredFile make(const QByteArray &bytes, const QString &name = QStringLiteral("plan.pdf"))
    {
        ++seq;
        // The id has 26 characters: the prefix, five digits from the clock and the sequence number
        // padded to sixteen. With seq 101 it ends in 0000000000000101. It holds no dash, which
        // matters because insertRecord cuts an archive id at its first dash to get the task id.
        const qint64 taskPk = kivstest::insertRow(
            db, "task",
            {{"task_id", QStringLiteral("01E2E%1%2").arg(now() % 100000, 5, 10, QLatin1Char('0')).arg(seq, 16, 10, QLatin1Char('0'))},
             {"tenant_id", tenant}, {"corp_id", "corp-ar"}, {"stage", "D"}, {"status", "F"},
             {"local_node", cfg.nodeId}, {"src_node", cfg.nodeId}, {"dst_node", cfg.nodeId}, {"src_user", "alice"},
             {"dst_user", "bob"}, {"display_no", QStringLiteral("%1").arg(seq, 6, 10, QLatin1Char('0'))},
             {"approval_status", "approved"}, {"creator_user_id", 1}, {"created_at", now()}, {"updated_at", now()}});
        // The row starts with size 0 whatever the content; the bytes are passed only to
        // storeTaskFile, together with this row's key.
        const qint64 filePk = kivstest::insertRow(
            db, "task_file",
            {{"task_pk", taskPk}, {"file_id", QStringLiteral("F%1").arg(seq, 6, 10, QLatin1Char('0'))}, {"name", name},
             {"size", 0}, {"status", "R"}, {"stage", "U"}, {"chunk_size", 4}, {"chunk_cnt", 1}, {"chunk_fin_cnt", 1},
             {"created_at", now()}, {"updated_at", now()}});
        return kivsdownloadtest::storeTaskFile(cfg, db, taskPk, filePk, bytes, false);
    }
};

// The ends of an archive record's task that differ from a local send of alice's to bob.
struct RecordEnds {
    // Filled by position: source node, recipient, destination node. Naming a destination node
    // therefore means giving the recipient too, as in {{}, "carol", "node-b"}, where the empty
    // source node becomes this node in insertRecord.
    QString srcNode, dstUser = QStringLiteral("bob"), dstNode;
};

// Fixture for the tests that need a working archive. They share one server, one tenant and three
// sessions through static members, so policy changes and rows made by one test are still there for
// the next. Tests therefore derive their ids from s_seq and switch the policy on themselves when
// they need it.
class ArchiveE2e : public kivstest::StartedServerTest<ArchiveE2e> {
public:
    // The directory is created here because its path has to be in the configuration the server is
    // started with. It is kept in a static pointer so that it lasts for the whole suite.
    static void configure(QJsonObject &config)
    {
        s_archiveDir = new kivstest::TempDir;
        config.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        config.insert("archive", QJsonObject{{"rootDir", s_archiveDir->file("volume")}});
    }
    // The order matters: first the proxy, which forwards to the server and reads its data
    // directory, then the base's own tear-down, and last the directory that holds the archive
    // volume. The pointers are cleared so that nginx() would not hand out a deleted launcher.
    static void TearDownTestSuite()
    {
        delete s_nginx;
        s_nginx = nullptr;
        StartedServerTest<ArchiveE2e>::TearDownTestSuite();
        delete s_archiveDir;
        s_archiveDir = nullptr;
    }

protected:
    void SetUp() override
    {
        StartedServerTest<ArchiveE2e>::SetUp();
        // GoogleTest builds a new fixture object for each test, so the tenant and its sessions
        // live in static members and are made by the first test alone. Only root is given the
        // admin role; alice and carol are ordinary users.
        if (s_tenant == 0) {
            s_tenant = s_fx->addTenant("corp-ar");
            s_adminToken = s_fx->sessionFor(s_fx->addUser(s_tenant, "corp-ar", "root", "admin"));
            s_aliceToken = s_fx->sessionFor(s_fx->addUser(s_tenant, "corp-ar", "alice"));
            s_carolToken = s_fx->sessionFor(s_fx->addUser(s_tenant, "corp-ar", "carol"));
        }
        // The maker belongs to the fixture object and starts empty in each test, so it is filled
        // again here.
        maker.cfg = s_fx->config();
        maker.db = s_fx->db();
        maker.tenant = s_tenant;
        // Gives each test a range of its own: the first starts at 100 and makes tasks 101, 102 and
        // so on, the second starts at 200. Up to 100 tasks per test keep their file ids and
        // display numbers apart.
        maker.seq = ++s_seq * 100;
    }
    // Takes a JSON object, so it cannot send a missing or malformed body; the test that needs one
    // calls callJson with raw bytes.
    JsonAnswer call(const QString &token, const QString &path, const QJsonObject &body) const
    {
        return callJson(*s_server, token, path, jsonBody(body));
    }
    // Reads the row from the database instead of asking a route, so a test sees the state the
    // worker has stored, whatever the search would show.
    QString recordStatus(const QString &archiveId) const
    {
        return s_fx->exec("SELECT status FROM file_archive_record WHERE archive_id=?", {archiveId}).toString();
    }
    // A record of a task sent by `srcUser` to bob, both of this node unless a node is named.
    void insertRecord(const QString &archiveId, const QString &status, const QString &srcUser, const QString &fileName,
                      qint64 updatedAt, const RecordEnds &ends = {}) const
    {
        // The archive id is cut at its first dash: "01SRCH…1-F000001" gives the task id before it
        // and F000001 as the file id. The row gets no task or file key and points to a root
        // without a copy, so by itself it serves searches and refusals only. updatedAt fills both
        // time columns and so decides the place in a newest-first list.
        const QString here = s_fx->config().nodeId;
        kivstest::insertRow(s_fx->db(), "file_archive_record",
                            {{"archive_id", archiveId}, {"corp_id", "corp-ar"}, {"tenant_id", s_tenant},
                             {"task_id", archiveId.section('-', 0, 0)}, {"file_id", archiveId.section('-', 1)},
                             {"display_no", "000777"}, {"file_name", fileName},
                             {"src_node", ends.srcNode.isEmpty() ? here : ends.srcNode}, {"src_user", srcUser},
                             {"dst_user", ends.dstUser}, {"dst_node", ends.dstNode.isEmpty() ? here : ends.dstNode},
                             {"archive_root", "/nowhere"}, {"status", status}, {"created_at", updatedAt},
                             {"updated_at", updatedAt}});
    }

    // The front proxy, started by the first test that downloads through it.
    static kivstest::NginxLauncher *nginx(QString *err)
    {
        // Returns null when the proxy does not start, with the reason and the proxy's error log in
        // err. The log is read before the launcher is deleted, and the pointer is cleared so that
        // a later call tries again instead of returning a dead proxy.
        if (!s_nginx) {
            s_nginx = new kivstest::NginxLauncher;
            if (!s_nginx->start(s_server->port(), s_server->dir().file(QStringLiteral("data")), err)) {
                *err += s_nginx->errorLog();
                delete s_nginx;
                s_nginx = nullptr;
            }
        }
        return s_nginx;
    }
    // A failed record of a stored task file, which the admin's retry hands to the archive worker;
    // its archive id once the worker has copied it.
    QString archivedRecord(const kivsdownloadtest::StoredFile &f)
    {
        // Returns as soon as the row is written. The copy is made only after the caller has sent
        // the retry as admin and waited for the status "success".
        const QString archiveId = f.taskId + "-" + f.fileId;
        insertRecord(archiveId, "failed", "alice", "plan.pdf", now());
        // insertRecord sets no keys, so the row is tied to the stored task file here. The error
        // code completes the picture of a copy that failed earlier.
        s_fx->exec("UPDATE file_archive_record SET task_pk=?, file_pk=?, error_code='archive_copy_failed' WHERE "
                   "archive_id=?",
                   {f.taskPk, f.filePk, archiveId});
        return archiveId;
    }

    // A pointer and not a plain static object, so that TearDownTestSuite decides when the
    // directory goes; a static object would last until the program ends.
    static inline kivstest::TempDir *s_archiveDir = nullptr;
    static inline kivstest::NginxLauncher *s_nginx = nullptr;
    // 0 means that the tenant and the sessions have not been made yet; SetUp tests for it.
    static inline qint64 s_tenant = 0;
    // Counts the tests set up so far. It spaces the maker's numbers and goes into the id prefixes
    // of the tests that insert records directly.
    static inline int s_seq = 0;
    static inline QString s_adminToken;
    static inline QString s_aliceToken;
    static inline QString s_carolToken;
    TaskMaker maker;
};

// Each accepted update is checked through a separate read, so the test proves what was stored and
// not merely what the update answered.
TEST_F(ArchiveE2e, AdministratorsReadAndChangeThePolicy)
{
    JsonAnswer a = call(s_adminToken, "/api/v2/files/archive-policies/read", {});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data().value("tenantId").toString(), QString::number(s_tenant));
    EXPECT_TRUE(a.data().value("archiveRootConfigured").toBool());

    // The three flags are the values a read must return after the body has been sent as an update.
    struct Case {
        const char *name;
        QJsonObject body;
        bool enabled;
        bool local;
        bool cross;
    };
    // An update replaces the whole policy: a key left out returns to its default, which is off for
    // enabled and on for both kinds of send. The second case turns cross-node sends off, and the
    // third, which doesn't mention them, reads them as on again. The cases run in order against
    // the same tenant, so a value carried over from the case before would show.
    const Case cases[] = {
        {"yes enables", {{"enabled", "yes"}, {"archiveLocalSends", false}}, true, false, true},
        {"the state word does not enable", {{"enabled", "enabled"}, {"archiveCrossNodeSends", "disabled"}}, false,
         true, false},
        {"camel case wins", {{"enabled", true}, {"archiveLocalSends", false}, {"archive_local_sends", true}}, true,
         false, true},
        {"snake case alone", {{"enabled", true}, {"archive_cross_node_sends", 0}}, true, true, false},
        {"empty body resets", {}, false, true, true},
    };
    for (const Case &c : cases) {
        a = call(s_adminToken, "/api/v2/files/archive-policies/update", c.body);
        ASSERT_EQ(a.status, 200) << c.name << a.text();
        a = call(s_adminToken, "/api/v2/files/archive-policies/read", {});
        EXPECT_EQ(a.data().value("enabled").toBool(), c.enabled) << c.name;
        EXPECT_EQ(a.data().value("archiveLocalSends").toBool(), c.local) << c.name;
        EXPECT_EQ(a.data().value("archiveCrossNodeSends").toBool(), c.cross) << c.name;
        EXPECT_GT(a.data().value("updatedAt").toInteger(), 0) << c.name;
    }
    // An administrator's reach ends at his own corp. A corp id of blanks is an error of its own
    // and does not fall back to the session's corp, as a body without the key does in the first
    // read above.
    const struct {
        const char *name;
        QString token;
        QJsonObject body;
        int status;
        const char *code;
    } refusals[] = {
        {"not an administrator", s_aliceToken, {}, 403, "permission_denied"},
        {"another corp", s_adminToken, {{"corpId", "corp-other"}}, 403, "permission_denied"},
        {"blank corp", s_adminToken, {{"corpId", "  "}}, 400, "missing_corp_id"},
    };
    for (const auto &r : refusals) {
        // Both routes must give the same refusal, so reading is guarded as strictly as changing.
        for (const char *path : {"/api/v2/files/archive-policies/read", "/api/v2/files/archive-policies/update"}) {
            a = call(r.token, path, r.body);
            EXPECT_EQ(a.status, r.status) << r.name << path << a.text();
            EXPECT_EQ(a.code(), QString::fromUtf8(r.code)) << r.name << path;
        }
    }
}

TEST_F(ArchiveE2e, SearchFiltersAsATable)
{
    // Used as the keyword, this prefix limits a search to the three records below, whatever other
    // tests have left in the tenant.
    const QString p = QStringLiteral("01SRCH%1").arg(s_seq, 20, 10, QLatin1Char('0'));
    // The times 1000 to 1002 fix the newest-first order as F000003, F000002, F000001. Only the
    // first name contains "50%_" literally. If percent and underscore acted as SQL wildcards,
    // "budget 50 final.xlsx" would match as well, so the two names tell the readings apart.
    insertRecord(p + "-F000001", "success", "alice", "budget 50%_final.xlsx", 1000);
    insertRecord(p + "-F000002", "failed", "alice", "budget 50 final.xlsx", 1001);
    insertRecord(p + "-F000003", "deleted", "dave", "notes.txt", 1002);
    struct Case {
        const char *name;
        QString token;
        QJsonObject body;
        QStringList ids; // newest first
    };
    // Three records at two per page leave F000001 alone on page two, and the page number may come
    // as text. With "abc" under the camel key the first page is returned, although page_idx asks
    // for the second. Alice misses F000003 because dave sent it to bob.
    const Case cases[] = {
        {"administrator sees every record", s_adminToken, {{"keyword", p}}, {"F000003", "F000002", "F000001"}},
        {"a user sees the tasks he sent or received", s_aliceToken, {{"keyword", p}}, {"F000002", "F000001"}},
        {"a stranger sees none", s_carolToken, {{"keyword", p}}, {}},
        {"status filter", s_adminToken, {{"keyword", p}, {"status", "failed"}}, {"F000002"}},
        {"percent and underscore match literally", s_adminToken, {{"keyword", "50%_"}}, {"F000001"}},
        {"archive id in snake case", s_adminToken, {{"archive_id", p + "-F000003"}}, {"F000003"}},
        {"page two of two rows", s_adminToken, {{"keyword", p}, {"pageRow", 2}, {"pageIdx", "2"}}, {"F000001"}},
        {"camel page key wins even when not a number", s_adminToken,
         {{"keyword", p}, {"pageIdx", "abc"}, {"page_idx", 2}, {"pageRow", 2}}, {"F000003", "F000002"}},
    };
    for (const Case &c : cases) {
        const JsonAnswer a = call(c.token, "/api/v2/files/archive-records/search", c.body);
        ASSERT_EQ(a.status, 200) << c.name << a.text();
        QStringList ids;
        for (const QJsonValue &row : a.data().value("rows").toArray())
            ids << row.toObject().value("fileId").toString();
        // The lists are compared in sequence, so a wrong sort order fails as surely as a wrong
        // filter.
        EXPECT_EQ(ids, c.ids) << c.name << a.text();
    }
    // F000003 is the deleted record: the administrator still finds it, but it must not be offered
    // for download.
    const JsonAnswer one = call(s_adminToken, "/api/v2/files/archive-records/search", {{"archiveId", p + "-F000003"}});
    const QJsonObject row = one.data().value("rows").toArray().first().toObject();
    EXPECT_FALSE(row.value("downloadable").toBool());
    EXPECT_EQ(row.value("displayNo").toString(), QStringLiteral("000777"));
    // The request named no page size, so this is the default of 20. The next call asks for 500
    // rows and gets the upper limit of 200.
    EXPECT_EQ(one.data().value("pageRow").toInt(), 20);
    EXPECT_EQ(call(s_adminToken, "/api/v2/files/archive-records/search", {{"pageRow", 500}}).data().value("pageRow").toInt(),
              200);
}

// The sender or recipient of a cross-node send on the other node is an account of that node: a
// local user of the same name neither finds its record nor downloads its file; the local side of
// the same record does.
TEST_F(ArchiveE2e, ALocalNamesakeOfAnotherNodesUserDoesNotReachItsRecord)
{
    const QString p = QStringLiteral("01NAME%1").arg(s_seq, 20, 10, QLatin1Char('0'));
    // The first record goes from alice here to carol on node-b, the second from carol on node-b to
    // alice here, and the third from dave to carol, both here. Only the third has the local carol
    // at one of its ends.
    insertRecord(p + "-F000001", "failed", "alice", "to-remote-carol.txt", 1000, {{}, "carol", "node-b"});
    insertRecord(p + "-F000002", "failed", "carol", "from-remote-carol.txt", 1001, {"node-b", "alice", {}});
    insertRecord(p + "-F000003", "failed", "dave", "to-local-carol.txt", 1002, {{}, "carol", {}});
    // The name alone must not decide: carol is named in all three records but reaches one, while
    // alice reaches the first as its sender and the second as its recipient.
    const struct {
        const char *name;
        QString token;
        QString fileId;
        bool reaches;
    } cases[] = {
        {"local carol, remote recipient carol", s_carolToken, "F000001", false},
        {"local carol, remote sender carol", s_carolToken, "F000002", false},
        {"local carol, local recipient carol", s_carolToken, "F000003", true},
        {"local alice, sender of the first", s_aliceToken, "F000001", true},
        {"local alice, local recipient of the second", s_aliceToken, "F000002", true},
    };
    for (const auto &c : cases) {
        // A record out of reach is not an error for the search: the answer is 200 with no rows, so
        // the number of rows is what tells the cases apart.
        const JsonAnswer found = call(c.token, "/api/v2/files/archive-records/search", {{"archiveId", p + "-" + c.fileId}});
        ASSERT_EQ(found.status, 200) << c.name << found.text();
        EXPECT_EQ(found.data().value("rows").toArray().size(), c.reaches ? 1 : 0) << c.name << found.text();
        // Goes straight to the server and not through the proxy, because neither outcome sends any
        // bytes of a copy. It also lets this test run where nginx is not installed.
        kivstest::HttpClient client(QStringLiteral("127.0.0.1"), s_server->port());
        const kivstest::HttpReply bytes =
            client.request("GET", ("/api/v2/files/archive-records/download/" + p + "-" + c.fileId).toUtf8(),
                           {{"Authorization", "Bearer " + c.token.toUtf8()}});
        // A record it reaches is refused only because it holds no archived copy.
        EXPECT_EQ(bytes.status, c.reaches ? 409 : 404) << c.name << bytes.body.toStdString();
    }
}

// Takes one record through its whole life: failed, queued by a retry, copied by the worker,
// deleted for good, and left alone by a later enqueue.
TEST_F(ArchiveE2e, ARetriedRecordIsArchivedByTheWorkerAndCanBeDeletedForGood)
{
    // The policy is shared by the suite, and the policy test's last accepted update resets it to
    // off, so it is switched on here.
    ASSERT_EQ(call(s_adminToken, "/api/v2/files/archive-policies/update", {{"enabled", true}}).status, 200);
    const QByteArray bytes = kivsdownloadtest::patternBytes(700000, 9);
    const auto f = maker.make(bytes);
    const QString archiveId = archivedRecord(f);

    // Alice is the sender of the task and may see the record, yet starting a retry is reserved for
    // administrators.
    JsonAnswer a = call(s_aliceToken, "/api/v2/files/archive-records/retry", {{"archiveId", archiveId}});
    EXPECT_EQ(a.status, 403) << a.text();
    a = call(s_adminToken, "/api/v2/files/archive-records/retry", {{"archiveId", archiveId}});
    ASSERT_EQ(a.status, 200) << a.text();
    const QJsonObject row = a.data().value("rows").toArray().first().toObject();
    EXPECT_EQ(row.value("status").toString(), QStringLiteral("queued"));
    EXPECT_EQ(row.value("retryCount").toInt(), 1);
    // Nothing waits between the two retries, so the worker may or may not have taken the job by
    // now. The refusal must be the same either way, because the record is no longer failed.
    a = call(s_adminToken, "/api/v2/files/archive-records/retry", {{"archiveId", archiveId}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.code(), QStringLiteral("archive_record_not_retryable"));
    EXPECT_EQ(call(s_adminToken, "/api/v2/files/archive-records/retry", {}).code(), QStringLiteral("missing_archive_id"));

    // The server's archive worker takes the job and ends with a verified copy.
    ASSERT_TRUE(waitUntil([&] { return recordStatus(archiveId) == QLatin1String("success"); }, 60000))
        << recordStatus(archiveId).toStdString() << s_server->output().toStdString();
    // The record stores a path relative to the archive root, so the two are joined to reach the
    // file on disk.
    const QString archived = s_fx->config().archive.rootDir + "/" +
        s_fx->exec("SELECT archive_rel_path FROM file_archive_record WHERE archive_id=?", {archiveId}).toString();
    EXPECT_EQ(kivsdownloadtest::readAll(archived), bytes);
    KivsArchiveDownload download;
    QString err;
    int status = 200;
    // Calls the service inside the test process, on the same configuration and database as the
    // server. This checks which size and file name a download would use without streaming
    // anything.
    ASSERT_TRUE(KivsArchiveService(s_fx->config(), s_fx->db())
                    .resolveArchiveDownload(kivstest::tenantAdmin(1, s_tenant, "corp-ar", "root"),
                                            {{"archiveId", archiveId}}, &download, &err, &status))
        << err.toStdString();
    EXPECT_EQ(download.size, bytes.size());
    EXPECT_EQ(download.fileName, QStringLiteral("plan.pdf"));

    // Permanent deletion.
    const struct {
        const char *name;
        QByteArray body;
        int status;
        const char *code;
    } refusals[] = {
        {"no body", "", 400, "bad_json"},
        {"no id", "{}", 400, "missing_archive_id"},
        {"unknown id", "{\"archiveId\":\"none-F1\"}", 404, "archive_record_not_found"},
    };
    // The bodies are sent as raw bytes since the first is no JSON at all. The three codes separate
    // an unreadable body, a missing id and an id without a record.
    for (const auto &r : refusals) {
        a = callJson(*s_server, s_adminToken, "/api/v2/files/archive-records/permanent-delete", r.body);
        EXPECT_EQ(a.status, r.status) << r.name << a.text();
        EXPECT_EQ(a.code(), QString::fromUtf8(r.code)) << r.name;
    }
    // Uses the snake-case key and a reason of 600 characters, of which the record must keep 512.
    // The request still succeeds, so a long reason is shortened and not refused.
    a = call(s_adminToken, "/api/v2/files/archive-records/permanent-delete",
             {{"archive_id", archiveId}, {"reason", QString(600, 'r')}});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_FALSE(a.data().value("alreadyDeleted").toBool());
    EXPECT_EQ(a.data().value("releasedBytes").toInteger(), bytes.size());
    EXPECT_FALSE(QFileInfo::exists(archived));
    EXPECT_EQ(recordStatus(archiveId), QStringLiteral("deleted"));
    EXPECT_EQ(s_fx->exec("SELECT length(delete_reason) FROM file_archive_record WHERE archive_id=?", {archiveId}).toInt(),
              512);
    // The file id is unique to this test's task, so the count covers this deletion alone; exactly
    // one audit event is expected at this point.
    EXPECT_EQ(s_fx->exec("SELECT COUNT(*) FROM audit_event WHERE event_type='archive_permanently_deleted' AND "
                         "file_id=?",
                         {f.fileId})
                  .toInt(),
              1);
    // Deleting again is not an error. The answer says that the record was already deleted and
    // reports 0 released bytes, so the space is not counted twice.
    a = call(s_adminToken, "/api/v2/files/archive-records/permanent-delete", {{"archiveId", archiveId}});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_TRUE(a.data().value("alreadyDeleted").toBool());
    EXPECT_EQ(a.data().value("releasedBytes").toInteger(), 0);
    // A deleted record never changes again.
    ASSERT_TRUE(KivsArchiveService(s_fx->config(), s_fx->db()).enqueueArchiveTask(f.taskPk, "retry", &err, true));
    // The enqueue reports success here, so only the stored status shows that the record was left
    // as it was.
    EXPECT_EQ(recordStatus(archiveId), QStringLiteral("deleted"));
}

// The archived copy through the front proxy: whole, or one byte range (206 with Content-Range),
// 416 for a range that cannot be served, HEAD without a lease; and while a download runs, its
// lease holds off the copy's permanent deletion.
TEST_F(ArchiveE2e, ArchivedCopyDownloadsWholeOrOneRangeAndHoldsOffDeletion)
{
    if (kivstest::NginxLauncher::program().isEmpty())
        GTEST_SKIP() << kivstest::NginxLauncher::missingMessage().toStdString();
    QString err;
    kivstest::NginxLauncher *proxy = nginx(&err);
    ASSERT_TRUE(proxy) << err.toStdString();
    ASSERT_EQ(call(s_adminToken, "/api/v2/files/archive-policies/update", {{"enabled", true}}).status, 200);
    // Far more than the proxy and the sockets between server and client can hold.
    const qint64 size = 48ll * 1024 * 1024;
    // The patterned content lets a range cut from the wrong offset show up in the byte comparison
    // below.
    const QByteArray bytes = kivsdownloadtest::patternBytes(size, 21);
    const QString archiveId = archivedRecord(maker.make(bytes));
    ASSERT_EQ(call(s_adminToken, "/api/v2/files/archive-records/retry", {{"archiveId", archiveId}}).status, 200);
    ASSERT_TRUE(waitUntil([&] { return recordStatus(archiveId) == QLatin1String("success"); }, 60000))
        << recordStatus(archiveId).toStdString();
    const QByteArray url = "/api/v2/files/archive-records/download/" + archiveId.toUtf8();
    const QByteArray bearer = "Bearer " + s_aliceToken.toUtf8();
    // Opens a new connection for each request, so no case depends on what the one before left on
    // its socket.
    const auto get = [&](const QByteArray &method, const QList<QPair<QByteArray, QByteArray>> &headers) {
        kivstest::HttpClient client(proxy->host(), proxy->port(), 30000);
        return client.request(method, url, headers);
    };
    // Counts the leases of every archive stream in the database, not those of one record. The
    // exact numbers below hold only as long as no other test of this fixture streams a copy.
    const auto leases = [&](const char *state) {
        return s_fx->exec("SELECT COUNT(*) FROM processing_lease WHERE owner_type='archive_stream' AND state=?",
                          {QLatin1String(state)})
            .toInt();
    };

    const QByteArray last = QByteArray::number(size - 1);
    // start and length describe the slice of the file that must come back, and both are 0 where
    // nothing is served. "bytes=-3" means the last three bytes, so it starts at size - 3. An end
    // past the file is cut to its last byte: from size - 2 to size + 100 leaves 2 bytes.
    const struct {
        const char *what;
        QByteArray range;
        int status;
        qint64 start, length;
    } cases[] = {
        {"whole", "", 200, 0, size},
        {"first byte", "bytes=0-0", 206, 0, 1},
        {"a middle part", "bytes=1000-1999", 206, 1000, 1000},
        {"a suffix", "bytes=-3", 206, size - 3, 3},
        {"the unit in capitals, the end past the file", "BYTES=" + QByteArray::number(size - 2) + "-" +
                                                            QByteArray::number(size + 100), 206, size - 2, 2},
        {"two ranges", "bytes=1-2,4-5", 416, 0, 0},
        {"a start past the end", "bytes=" + QByteArray::number(size) + "-", 416, 0, 0},
        {"an end before the start", "bytes=3-2", 416, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QList<QPair<QByteArray, QByteArray>> headers{{"Authorization", bearer}};
        if (!c.range.isEmpty())
            headers.append({"Range", c.range});
        const kivstest::HttpReply r = get("GET", headers);
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        ASSERT_EQ(r.status, c.status) << r.body.left(300).toStdString();
        EXPECT_EQ(r.header("Accept-Ranges"), QByteArray("bytes"));
        EXPECT_EQ(r.header("Cache-Control"), QByteArray("no-store"));
        if (c.status == 416) {
            EXPECT_EQ(r.header("Content-Range"), "bytes */" + QByteArray::number(size));
            continue;
        }
        EXPECT_EQ(r.header("Content-Length").toLongLong(), c.length);
        // Compared inside EXPECT_TRUE so that a mismatch prints only the body's size and not up to
        // 48 MB of content.
        EXPECT_TRUE(r.body == bytes.mid(c.start, c.length)) << r.body.size();
        EXPECT_EQ(r.header("Content-Disposition"), QByteArray("attachment; filename*=UTF-8''plan.pdf"));
        // The end in Content-Range is inclusive, hence the minus one: start 1000 and length 1000
        // give "bytes 1000-1999/50331648". A whole answer must not carry the header.
        if (c.status == 206)
            EXPECT_EQ(r.header("Content-Range"), "bytes " + QByteArray::number(c.start) + "-" +
                                                     QByteArray::number(c.start + c.length - 1) + "/" +
                                                     QByteArray::number(size));
        else
            EXPECT_FALSE(r.hasHeader("Content-Range"));
    }
    // The client may have its last byte before the server has released the lease, so the test
    // waits until none is active before it counts.
    EXPECT_TRUE(waitUntil([&] { return leases("active") == 0; }, 10000));
    // The five are the whole file and the four ranges served with 206. The three requests answered
    // with 416 must not take a lease.
    const int taken = leases("released");
    EXPECT_EQ(taken, 5);  // one per GET that sent bytes

    // HEAD: the same headers, no body and no lease; the browser form through the cookie; refusals.
    const kivstest::HttpReply head = get("HEAD", {{"Authorization", bearer}, {"Range", "bytes=0-" + last}});
    // The range covers the whole file and is still answered with 206, because a range was asked
    // for. Content-Length gives the size although no body follows.
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Length").toLongLong(), size);
    // Both states are added up, so a lease that HEAD had taken but not yet released would be
    // noticed too.
    EXPECT_EQ(leases("released") + leases("active"), taken);
    // A plain browser link cannot set an Authorization header, so the same session token is
    // accepted from a cookie.
    const kivstest::HttpReply cookie =
        get("GET", {{"Cookie", "kiv_download_token=" + s_aliceToken.toUtf8()}, {"Range", "bytes=0-9"}});
    EXPECT_EQ(cookie.status, 206);
    EXPECT_EQ(cookie.body, bytes.left(10));
    EXPECT_EQ(get("GET", {}).status, 401);
    // Carol is signed in but has no part in the task. She gets 404 and not 403, the same answer as
    // in the search test for records out of reach, so the status does not tell her that the record
    // exists.
    const kivstest::HttpReply outsider = get("GET", {{"Authorization", "Bearer " + s_carolToken.toUtf8()}});
    EXPECT_EQ(outsider.status, 404);
    EXPECT_EQ(outsider.header("Content-Type"), QByteArray("text/html; charset=utf-8"));

    // The first kilobyte, as a client asks for the head of a large copy.
    const kivstest::HttpReply head1k = get("GET", {{"Authorization", bearer}, {"Range", "bytes=0-1023"}});
    EXPECT_EQ(head1k.status, 206);
    EXPECT_EQ(head1k.body.size(), 1024);
    EXPECT_TRUE(head1k.body == bytes.left(1024));

    // The leases of the finished downloads above are released after their streams end.
    ASSERT_TRUE(waitUntil([&] { return leases("active") == 0; }, 10000));
    // A download in progress: the client has the head and a little, then stalls.
    kivstest::HttpClient slow(proxy->host(), proxy->port(), 30000);
    // With a 16 KB receive buffer and only about 4 KB read, the rest of the 48 MB cannot drain to
    // the client. The stream is therefore still running when the deletion is tried.
    slow.setReceiveBufferBytes(16 * 1024);
    ASSERT_TRUE(slow.sendRaw("GET " + url + " HTTP/1.1\r\nHost: kivs\r\nAuthorization: " + bearer + "\r\n\r\n"));
    const kivstest::HttpReply started = slow.readHead();
    ASSERT_TRUE(started.ok) << started.error.toStdString();
    ASSERT_EQ(started.status, 200);
    const QByteArray first = slow.readSome(4096);
    EXPECT_FALSE(first.isEmpty());
    EXPECT_TRUE(bytes.startsWith(first));
    // Exactly one, because the wait above brought the number of active leases to zero before this
    // download began.
    EXPECT_EQ(leases("active"), 1);
    // The same request succeeds further down once the lease is gone, so the lease is the only
    // thing that stops it here.
    JsonAnswer refused = call(s_adminToken, "/api/v2/files/archive-records/permanent-delete", {{"archiveId", archiveId}});
    EXPECT_EQ(refused.status, 409) << refused.text();
    EXPECT_EQ(refused.code(), QStringLiteral("archive_download_in_progress"));
    // A refused deletion must leave the record as it was, not half way to deleted.
    EXPECT_EQ(recordStatus(archiveId), QStringLiteral("success"));
    // The client goes away: the lease goes with its stream, and the deletion goes ahead.
    slow.close();
    // The wait is much longer than the earlier ones because the server learns only through the
    // proxy that the client has gone.
    ASSERT_TRUE(waitUntil([&] { return leases("active") == 0; }, 90000));
    const JsonAnswer deleted =
        call(s_adminToken, "/api/v2/files/archive-records/permanent-delete", {{"archiveId", archiveId}});
    EXPECT_EQ(deleted.status, 200) << deleted.text();
    EXPECT_EQ(recordStatus(archiveId), QStringLiteral("deleted"));
}

// The archive settings are fixed when a server starts, so the case without a usable archive root
// needs a server of its own. Passing the class itself as the template argument gives it a base
// separate from that of ArchiveE2e.
class ArchiveModuleOffE2e : public kivstest::StartedServerTest<ArchiveModuleOffE2e> {
public:
    static void configure(QJsonObject &config) { config.insert("archive", QJsonObject{{"rootDir", ""}}); }
};

// The session is an administrator's, so a refusal cannot come from a missing role.
TEST_F(ArchiveModuleOffE2e, EveryArchiveRouteWaitsBehindTheModuleGate)
{
    const qint64 tenant = s_fx->addTenant("corp-test");
    const QString token = s_fx->sessionFor(s_fx->addUser(tenant, "corp-test", "root", "admin"));
    for (const char *path : {"/api/v2/files/archive-policies/read", "/api/v2/files/archive-policies/update",
                             "/api/v2/files/archive-records/search", "/api/v2/files/archive-records/retry",
                             "/api/v2/files/archive-records/permanent-delete"}) {
        // The body names a well-formed archive id, so no route can stop at a missing id first.
        // Status 403 is also what a missing permission gives; the code is what proves that the
        // module gate answered.
        const JsonAnswer a = callJson(*s_server, token, path, "{\"archiveId\":\"x-F1\"}");
        EXPECT_EQ(a.status, 403) << path << a.text();
        EXPECT_EQ(a.code(), QStringLiteral("module_config_missing")) << path;
    }
}

// The server is killed while the archive worker copies a large file; the next server takes over
// its earlier process's claim at once (not after the two hours of its lease), clears the stopped
// attempt's temporaries and ends with a verified copy.
TEST(ArchiveReliabilityE2e, AKilledRunIsTakenOverAtOnceByTheRestartedServer)
{
    // Uses a launcher of its own instead of the shared fixture, because this server is killed and
    // then started again with the same configuration.
    kivstest::ServerLauncher server;
    kivstest::TempDir archiveDir;
    // The settings go in before start, and the same root serves both runs, so the second server
    // finds what the first one left.
    server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
    server.config().insert("archive", QJsonObject{{"rootDir", archiveDir.file("volume")}});
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString() << server.output().toStdString();
    kivstest::SessionFixture fx;
    ASSERT_TRUE(fx.open(server.configPath(), &err)) << err.toStdString();
    // The server's start-up pass writes first: this test's own writes come after it, not against it.
    ASSERT_TRUE(fx.waitForStartUpContentPass());
    const qint64 tenant = fx.addTenant("corp-ar");
    // The policy is written straight to its table, so the test needs no administrator session. It
    // must exist before the enqueue below, which acts under the tenant's policy.
    kivstest::insertRow(fx.db(), "file_archive_policy",
                        {{"corp_id", "corp-ar"}, {"tenant_id", tenant}, {"enabled", 1}, {"created_at", now()},
                         {"updated_at", now()}});
    TaskMaker maker{fx.config(), fx.db(), tenant, 0};
    QByteArray bytes;
    // Ninety-six blocks of 1 MiB plus "tail" make 100663300 bytes. The size keeps the copy busy
    // long enough to be caught in the middle, and the four extra bytes keep it from being a whole
    // number of blocks.
    const QByteArray block = kivsdownloadtest::patternBytes(1048576, 3);
    for (int i = 0; i < 96; ++i)
        bytes += block;
    bytes += "tail";
    const auto f = maker.make(bytes);
    const QString archiveId = f.taskId + "-" + f.fileId;
    const QString root = fx.config().archive.rootDir;
    // A leftover placed by hand under the recovery path of the same task and file. The last check
    // of the test allows one file below the root, so it also proves that this one was cleared
    // away.
    const QString recoveryLeft =
        root + QStringLiteral("/_recovery/task/%1/tenant-%2/%3/%4/0000.final").arg(f.srcNode).arg(tenant).arg(f.taskId, f.fileId);
    ASSERT_TRUE(kivsdownloadtest::writeAll(recoveryLeft, "left by an earlier stopped recovery"));
    // Only puts the job into the database from the test process; the copying is left to the worker
    // of the running server.
    ASSERT_TRUE(KivsArchiveService(fx.config(), fx.db()).enqueueArchiveTask(f.taskPk, "finalize", &err)) << err.toStdString();

    // Kill the server while the copy's temporary is being written.
    const auto copying = [&] {
        // The copy is written under a temporary name with this marker, so a file of that name
        // shows that the worker is in the middle of it.
        for (const QString &name : filesBelow(root))
            if (name.contains(".final.archive-part-"))
                return true;
        return false;
    };
    // Looks every 5 ms, since the temporary exists only while the copy runs and a slow poll could
    // miss it.
    ASSERT_TRUE(waitUntil(copying, 60000, 5)) << server.output().toStdString();
    // SIGKILL cannot be caught, so the server has no chance to remove its temporary or give back
    // its claim. An orderly stop would not produce the state this test is about.
    ASSERT_EQ(::kill(static_cast<pid_t>(server.pid()), SIGKILL), 0);
    server.stop();
    // Stops the test if the copy was finished before the signal arrived, because the restart would
    // then have nothing to take over.
    ASSERT_NE(fx.exec("SELECT status FROM file_archive_record WHERE archive_id=?", {archiveId}).toString(),
              QStringLiteral("success"));
    // The dead process still holds the job as far as the database knows; the next server has to
    // deal with this claim.
    EXPECT_EQ(fx.exec("SELECT status FROM backend_job WHERE job_type='archive_task'").toString(), QStringLiteral("running"));
    // The final name must not exist yet: a partial copy may be found only under its temporary
    // name.
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/task/%1/tenant-%2/%3/%4/final")
                                              .arg(f.srcNode)
                                              .arg(tenant)
                                              .arg(f.taskId, f.fileId)));

    // The claim has more than an hour left, while the wait after the restart lasts 120 seconds at
    // most. A job that succeeds within that time cannot have waited for its lease to run out.
    EXPECT_GT(fx.exec("SELECT claim_expires_at FROM backend_job WHERE job_type='archive_task'").toLongLong(), now() + 3600);
    ASSERT_TRUE(server.start(&err)) << err.toStdString() << server.output().toStdString();
    ASSERT_TRUE(waitUntil(
        [&] {
            return fx.exec("SELECT status FROM backend_job WHERE job_type='archive_task'").toString() == "succeeded";
        },
        120000))
        << server.output().toStdString();
    // One attempt by the killed server and one by its successor: the takeover continues the same
    // job, and a third attempt would mean that it had stumbled again.
    EXPECT_EQ(fx.exec("SELECT attempt_count FROM backend_job WHERE job_type='archive_task'").toInt(), 2);
    EXPECT_EQ(fx.exec("SELECT status FROM file_archive_record WHERE archive_id=?", {archiveId}).toString(),
              QStringLiteral("success"));
    const QString archived = root + QStringLiteral("/task/%1/tenant-%2/%3/%4/final").arg(f.srcNode).arg(tenant).arg(f.taskId, f.fileId);
    // Compares digests, so a mismatch prints two short strings and not 96 MB of content.
    EXPECT_EQ(kivsdownloadtest::sha256Hex(kivsdownloadtest::readAll(archived)), kivsdownloadtest::sha256Hex(bytes));
    // The archived copy must be the only file left below the root. The killed attempt's temporary
    // and the planted recovery leftover would each add an entry and fail the comparison.
    EXPECT_EQ(filesBelow(root), QStringList{QDir(root).relativeFilePath(archived)});
}

} // namespace
