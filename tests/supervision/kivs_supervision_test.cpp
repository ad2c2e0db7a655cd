// The supervision service on a database of its own: the child registry and its peer rows (a
// refused registration or change leaves the peer as it was), the log cache writer, the park's
// cached search that keeps a user of an enterprise's corp to that corp's rows, and a busy child's
// catch-up, pulled over node TLS from a child that fails now and then.
#include "supervision/kivs_supervision.h"
#include "base/kivs_time.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_mtls_client.h"
#include "support/kivs_test_pki.h"
#include "support/kivs_test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

// Text that does not parse gives an empty object and no error, so a slip in one of the JSON
// literals below shows up as a missing field in the service's answer.
QJsonObject body(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// Nothing here looks the values up, so they have to agree with the rows that SetUp() inserts: user
// 11 belongs to tenant 1, "park-own", and user 12 to tenant 2, "corp-e1".
AuthUser tenantUser(qint64 userId, qint64 tenantId, const char *corpId)
{
    AuthUser u;
    u.userId = userId;
    u.tenantId = tenantId;
    u.corpId = QLatin1String(corpId);
    u.role = QStringLiteral("user");
    return u;
}

// Each test starts with its own directory, configuration and database, seeded with three corps and
// two users. Between two service() calls of a test the state is carried by the database, as each
// call builds a new service object.
class SupervisionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The node id, tenant mode and role are set before freshDb() gets the configuration, so it
        // already sees those of the park.
        cfg = kivstest::configIn(dir);
        cfg.nodeId = QStringLiteral("park-1");
        cfg.tenant.mode = KivsTenantMode::Multi;
        cfg.tenant.corpId = QStringLiteral("park-own");
        cfg.supervision.role = QStringLiteral("park");
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        // A failed ASSERT ends SetUp(), and GoogleTest then skips the test body, so no test runs
        // with a null conn.
        ASSERT_TRUE(conn) << err.toStdString();
        const char *corps[] = {"park-own", "corp-e1", "corp-e2"};
        // i + 1 gives fixed ids: "park-own" is tenant 1, "corp-e1" tenant 2 and "corp-e2" tenant
        // 3. The role and user rows below name tenants 1 and 2 by number, so the order of the
        // array matters.
        for (int i = 0; i < 3; ++i)
            exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                "VALUES(?, ?, ?, 0, 1, 1)"),
                 {i + 1, QLatin1String(corps[i]), QLatin1String(corps[i])});
        // A supervisor in each of the park's own tenant and the first enterprise's corp.
        exec(QStringLiteral("INSERT INTO role(id, role_key, name, scope, corp_id, tenant_id, created_at, updated_at) "
                            "VALUES(90, 'sup', 'Sup', 'tenant', 'park-own', 1, 1, 1), "
                            "(91, 'sup', 'Sup', 'tenant', 'corp-e1', 2, 1, 1)"));
        // Role 90 may read and manage, role 91 may just read. The tests that register or change
        // children therefore act as user 11, who gets role 90.
        exec(QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(90, 'supervision:read'), "
                            "(90, 'supervision:manage'), (91, 'supervision:read')"));
        exec(QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, created_at, updated_at) "
                            "VALUES(11, 'park-own', 1, 'sup', 1, 1), (12, 'corp-e1', 2, 'ent-user', 1, 1)"));
        exec(QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(11, 90), (12, 91)"));
    }

    void exec(const QString &sql, const QVariantList &binds = {}) { kivstest::exec(conn->db(), sql, binds); }
    QVariant value(const QString &sql) { return kivstest::queryValue(conn->db(), sql); }
    // Built from cfg as it stands at the call, so a test can change the configuration after
    // SetUp() and have the next call work with it.
    KivsSupervisionService service() { return KivsSupervisionService(cfg, conn->db()); }

    const AuthUser supervisor = tenantUser(11, 1, "park-own");
    KivsConfig cfg;
    kivstest::TempDir dir;
    // Declared last and so destroyed first: the connection goes before the temporary directory and
    // the configuration it was opened with.
    std::unique_ptr<KivsDb> conn;
};

// One good registration is followed by four attempts that must leave the peer row as it was: an
// accepted change that repeats the address, and three refusals.
TEST_F(SupervisionTest, RegistryWritesThePeerOnlyWithItsChild)
{
    QString err;
    int status = 200;
    // A new child without an address has no way to be reached.
    service().nodeAdd(supervisor, body(R"({"nodeId":"ent-1","corpId":"corp-e1"})"), &err, &status);
    EXPECT_EQ(err, QStringLiteral("missing_node_address"));
    // The refusal has to leave nothing behind, not even a child row without its peer.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM supervision_node")).toInt(), 0);

    // err is shared by the calls, so the code of the refusal above must be cleared before the next
    // outcome is read.
    err.clear();
    service().nodeAdd(supervisor, body(R"({"nodeId":"ent-1","corpId":"corp-e1","addr":"https://ent-1:9443"})"), &err,
                      &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // The trailing 0 is `enabled`: registering a child records its address but does not switch the
    // peer on.
    EXPECT_EQ(value(QStringLiteral("SELECT api_base || ' ' || enabled FROM node_peer WHERE node_id='ent-1'")).toString(),
              QStringLiteral("https://ent-1:9443 0"));
    // Marks the peer with a time that a real write would not give. An update that put the same
    // address back would leave api_base equal but move updated_at off 5, and the checks in the
    // loop would see it.
    exec(QStringLiteral("UPDATE node_peer SET updated_at=5 WHERE node_id='ent-1'"));

    // `add` chooses nodeAdd() over nodeMod(). An empty err with status 200 stands for an accepted
    // call.
    struct Case {
        const char *name;
        bool add;
        const char *json;
        const char *err;
        int status;
    } cases[] = {
        {"same address again", false, R"({"nodeId":"ent-1","corpId":"corp-e1","addr":"https://ent-1:9443"})", "", 200},
        {"another address", false, R"({"nodeId":"ent-1","corpId":"corp-e1","addr":"https://evil:1"})",
         "supervision_peer_address_conflict", 409},
        {"second registration elsewhere", true, R"({"nodeId":"ent-1","corpId":"corp-e1","addr":"https://evil:1"})",
         "supervision_node_exists", 409},
        {"absent child", false, R"({"nodeId":"ent-9","corpId":"corp-e1","addr":"https://ent-9:1"})",
         "supervision_node_not_found", 404},
    };
    for (const Case &c : cases) {
        // Both are set anew for each case, so a code or a 409 seen afterwards comes from this call
        // and not from the case before.
        err.clear();
        status = 200;
        if (c.add)
            service().nodeAdd(supervisor, body(c.json), &err, &status);
        else
            service().nodeMod(supervisor, body(c.json), &err, &status);
        EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        // This holds for the accepted case too: naming the stored address again is no change, so
        // the row keeps its stamp of 5.
        EXPECT_EQ(value(QStringLiteral("SELECT api_base || ' ' || updated_at FROM node_peer WHERE node_id='ent-1'"))
                      .toString(),
                  QStringLiteral("https://ent-1:9443 5"))
            << c.name;
        // A change to an unregistered child must not create a peer for it on the way to its 404.
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM node_peer WHERE node_id='ent-9'")).toInt(), 0) << c.name;
    }
}

TEST_F(SupervisionTest, CacheKeepsOneRowAndOneSetOfFilesPerTask)
{
    // These are 64 digits, the length of a SHA-256 in hex, in upper case; the cache is expected to
    // hold them in lower case.
    const QString hex = QStringLiteral("AB").repeated(32);
    // Of the three files F1 is complete, the second has no fileId and is dropped, and F2 has a
    // digest that is not hex and is kept with its digest left blank.
    const QJsonObject row{{"taskId", "T1"},
                          {"createdAt", 1700000000},
                          {"fileList", QJsonArray{QJsonObject{{"fileId", "F1"}, {"sha256", hex}},
                                                  QJsonObject{{"name", "no id"}},
                                                  QJsonObject{{"fileId", "F2"}, {"sha256", "not a digest"}}}}};
    QString err;
    int status = 200;
    // The same row goes in twice, as happens when pulls overlap. The second call must replace what
    // the first stored: one task row, and a file list that does not grow to F1,F2,F1,F2.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(service().upsertCachedLogRow(row, {}, {}, QStringLiteral("ent-1"), {}, QStringLiteral("corp-e1"),
                                                 &err, &status))
            << err.toStdString();
    // No park is passed in, and the column then holds NULL and not an empty string; COALESCE makes
    // the two look different in the result.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) || ' ' || COALESCE(source_park_node_id, 'null') FROM "
                                   "supervision_log_cache"))
                  .toString(),
              QStringLiteral("1 null"));
    // The last part of each entry is 1 when hash_base58 is filled. F1 gives its 64 lower-case
    // digits and a 1, while F2 gives no digest and a 0, hence "F2::0".
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(source_file_id || ':' || sha256_hex || ':' || "
                                   "(hash_base58 <> ''), ',') FROM supervision_log_file_cache"))
                  .toString(),
              QStringLiteral("F1:%1:1,F2::0").arg(hex.toLower()));

    err.clear();
    // A row without a taskId cannot be matched to a task, so the call is refused with a code
    // instead of storing it.
    EXPECT_FALSE(service().upsertCachedLogRow(QJsonObject{{"subject", "no id"}}, {}, {}, QStringLiteral("ent-1"), {},
                                              QStringLiteral("corp-e1"), &err, &status));
    EXPECT_EQ(err, QStringLiteral("bad_supervision_cache_row"));
}

// On a regulator each park reports its own enterprises: a second park naming an enterprise's task
// that the first park delivered changes neither the row nor its files, and the first park's later
// reports still land.
TEST_F(SupervisionTest, ARegulatorsCachedTaskStaysWithTheParkThatDeliveredIt)
{
    // Reports task T1 with one file as the given park. The call must succeed even when the cache
    // ignores the report, so its return value does not tell whether the row was taken; cached()
    // does.
    const auto report = [&](const char *park, const char *subject, const char *fileId) {
        QString err;
        int status = 200;
        const QJsonObject row{{"taskId", "T1"},
                              {"subject", subject},
                              {"fileList", QJsonArray{QJsonObject{{"fileId", fileId}}}}};
        EXPECT_TRUE(service().upsertCachedLogRow(row, QLatin1String(park), QLatin1String(park), QStringLiteral("ent-1"),
                                                 {}, QStringLiteral("corp-e1"), &err, &status))
            << err.toStdString();
    };
    // Folds the state into one string: delivering park, subject, file, and the total of task rows.
    // In "park-a first F1 1" the closing 1 shows that no second row was added for T1. If the files
    // were lost the join would find nothing, and the empty string would fail the check.
    const auto cached = [&] {
        return value(QStringLiteral("SELECT c.source_park_node_id || ' ' || c.subject || ' ' || f.source_file_id || ' ' "
                                    "|| (SELECT COUNT(*) FROM supervision_log_cache) FROM supervision_log_cache c "
                                    "JOIN supervision_log_file_cache f ON f.task_cache_id = c.id"))
            .toString();
    };
    // Both parks start out enabled and under this node, because who may write a cached row depends
    // on whether the park that delivered it is still listed and enabled.
    exec(QStringLiteral("INSERT INTO supervision_node(node_id, node_type, parent_node_id, display_name, enabled, "
                        "created_at, updated_at) VALUES('park-a', 'park', ?, 'A', 1, 1, 1), "
                        "('park-b', 'park', ?, 'B', 1, 1, 1)"),
         {cfg.nodeId, cfg.nodeId});
    // The steps build on each other: each expected string rests on the rows left by the steps
    // before it, so they cannot be reordered or run alone.
    const struct {
        const char *step;
        const char *change; // applied to supervision_node first, when given
        const char *park;
        const char *subject;
        const char *fileId;
        const char *cached;
    } steps[] = {
        {"the first report", nullptr, "park-a", "first", "F1", "park-a first F1 1"},
        {"another enabled park's report is not taken", nullptr, "park-b", "forged", "F9", "park-a first F1 1"},
        {"the delivering park's next report is", nullptr, "park-a", "second", "F2", "park-a second F2 1"},
        {"once the first park is disabled, the park reporting the enterprise now takes the row over",
         "UPDATE supervision_node SET enabled=0 WHERE node_id='park-a'", "park-b", "moved", "F3", "park-b moved F3 1"},
        {"and keeps it against the old park enabled again", "UPDATE supervision_node SET enabled=1 WHERE node_id='park-a'",
         "park-a", "stale", "F4", "park-b moved F3 1"},
        {"a park removed altogether lets go of its rows too", "DELETE FROM supervision_node WHERE node_id='park-b'",
         "park-a", "back", "F5", "park-a back F5 1"},
    };
    // F9 from park-b is ignored while park-a is enabled. With park-a disabled, F3 from park-b is
    // taken, and from then on park-a is the outsider, even when enabled again, until park-b's node
    // row is deleted and F5 goes in.
    for (const auto &s : steps) {
        if (s.change)
            exec(QString::fromLatin1(s.change));
        report(s.park, s.subject, s.fileId);
        EXPECT_EQ(cached(), QString::fromLatin1(s.cached)) << s.step;
    }
}

TEST_F(SupervisionTest, EnterpriseCorpUserOnAParkSeesOnlyItsCorp)
{
    exec(QStringLiteral("INSERT INTO supervision_node(node_id, node_type, parent_node_id, corp_id, display_name, "
                        "enabled, created_at, updated_at) VALUES('ent-1', 'enterprise', 'park-1', 'corp-e1', 'E1', 1, "
                        "1, 1), ('ent-2', 'enterprise', 'park-1', 'corp-e2', 'E2', 1, 1, 1)"));
    QString err;
    int status = 200;
    // Caches one task per enterprise, T-ent-1 and T-ent-2, each with the corp that belongs to its
    // node.
    for (const char *ent : {"ent-1", "ent-2"})
        ASSERT_TRUE(service().upsertCachedLogRow(QJsonObject{{"taskId", QStringLiteral("T-%1").arg(ent)}}, {}, {},
                                                 QLatin1String(ent), {},
                                                 QString::fromLatin1(qstrcmp(ent, "ent-1") == 0 ? "corp-e1" : "corp-e2"),
                                                 &err, &status));
    // Runs one search and returns the task ids it found, sorted so that the checks do not depend
    // on row order. An error code fails the test, so an empty string means a search that worked
    // and found nothing.
    const auto seen = [&](const AuthUser &user, const char *json) {
        QString e;
        int s = 200;
        const QJsonObject page = service().logSrh(user, body(json), &e, &s);
        EXPECT_TRUE(e.isEmpty()) << e.toStdString();
        QStringList ids;
        for (const QJsonValue &r : page.value(QStringLiteral("rows")).toArray())
            ids << r.toObject().value(QStringLiteral("taskId")).toString();
        ids.sort();
        return ids.join(QLatin1Char(','));
    };
    // User 11 sits in the park's own corp, which has no task here, and sees the rows of both
    // enterprises.
    EXPECT_EQ(seen(supervisor, "{}"), QStringLiteral("T-ent-1,T-ent-2"));
    // User 12 gets the corp-e1 task without asking for a corp. In the check after this one the
    // requested corp-e2 is applied on top of the user's own corp-e1, which leaves no row and
    // raises no error.
    EXPECT_EQ(seen(tenantUser(12, 2, "corp-e1"), "{}"), QStringLiteral("T-ent-1"));
    // Naming the other corp does not widen the view.
    EXPECT_EQ(seen(tenantUser(12, 2, "corp-e1"), R"({"corpId":"corp-e2"})"), QString());
}

// An enterprise child behind node TLS with its certificate: it answers each pull from its tasks
// (id and creation time), newest first, within the pull's window, a page at a time; while `down` it
// answers 500. It notes the upper bound of every pull it is asked (0 for none).
class PulledChild {
public:
    PulledChild(const kivstest::TestCertificate &certificate, const QList<QPair<QString, qint64>> &tasks)
        : m_tasks(tasks)
    {
        // answer() relies on this order: it cuts its pages by walking the list from the front.
        std::sort(m_tasks.begin(), m_tasks.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(certificate.pem(), QSsl::Pem));
        tls.setPrivateKey(QSslKey(certificate.keyPem(), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey));
        // This side does not verify the caller's certificate, so what the tests exercise is the
        // pulling side's check of the child.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server.setSslConfiguration(tls);
        // QSslServer queues a socket once its TLS handshake is done, so serve() deals in plain
        // HTTP. The server lives in the test's own thread, and its handlers run while that thread
        // processes events. With m_server as the context object the connection ends with the
        // server, so `this` is not used after it.
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, &m_server, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }
    // No port is given, so the system picks a free one; address() is useful once this has returned
    // true.
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QString address() const { return QStringLiteral("https://127.0.0.1:%1").arg(m_server.serverPort()); }

    bool down = false;
    QList<qint64> ends;

private:
    void serve(QTcpSocket *socket)
    {
        // A request can arrive in pieces. The readyRead lambda shares ownership of this buffer, so
        // the bytes outlive serve() and are kept per connection.
        auto received = std::make_shared<QByteArray>();
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, received] {
            received->append(socket->readAll());
            const qsizetype headerEnd = received->indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            static const QRegularExpression lengthHeader(QStringLiteral("content-length:\\s*(\\d+)"),
                                                         QRegularExpression::CaseInsensitiveOption);
            const QRegularExpressionMatch m = lengthHeader.match(QString::fromLatin1(received->left(headerEnd)));
            // A request without the header counts as one without a body, and the pull then reads
            // as an empty object.
            const qsizetype length = m.hasMatch() ? m.captured(1).toLongLong() : 0;
            // The 4 is the length of the separator after the headers. With headerEnd at 200 and a
            // length of 50, nothing is answered before 254 bytes have come.
            if (received->size() < headerEnd + 4 + length)
                return;
            const QJsonObject pull = QJsonDocument::fromJson(received->mid(headerEnd + 4, length)).object();
            // Emptied so that a later readyRead cannot answer the same request twice.
            received->clear();
            socket->write(answer(pull));
            // The socket closes after the pending bytes are written, so the answer is not cut
            // short.
            socket->disconnectFromHost();
        });
    }

    QByteArray answer(const QJsonObject &pull)
    {
        const qint64 begin = kivsParseLocalTime(pull.value(QStringLiteral("begin")).toString());
        const qint64 end = kivsParseLocalTime(pull.value(QStringLiteral("end")).toString());
        // Noted before `down` is looked at, so a pull that is answered with 500 counts too. A
        // result below 0 is noted as 0, and the window test below also treats both as no bound.
        ends << std::max<qint64>(end, 0);
        if (down)
            return QByteArrayLiteral("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        const int pageRow = pull.value(QStringLiteral("pageRow")).toInt();
        // Pages are counted from 0: pageIdx 1 with pageRow 2 skips the first two matches.
        const int skip = pull.value(QStringLiteral("pageIdx")).toInt() * pageRow;
        QJsonArray rows;
        int matched = 0;
        for (const auto &[taskId, createdAt] : m_tasks) {
            // Both bounds are inclusive. The || stops at the first true part, so `matched` goes up
            // just for tasks within the window. With a skip of 2 the comparisons are 0 < 2, 1 < 2
            // and 2 < 2, and the third match is the first one taken.
            if ((begin > 0 && createdAt < begin) || (end > 0 && createdAt > end) || matched++ < skip)
                continue;
            // Tasks beyond a full page are passed over, and the answer gives no sign that there
            // are more.
            if (rows.size() < pageRow)
                rows.append(QJsonObject{{QStringLiteral("taskId"), taskId}, {QStringLiteral("createdAt"), createdAt}});
        }
        const QByteArray body = QJsonDocument(QJsonObject{{QStringLiteral("data"), QJsonObject{{"rows", rows}}}})
                                    .toJson(QJsonDocument::Compact);
        return QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n")
               + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    QSslServer m_server;
    QList<QPair<QString, qint64>> m_tasks;
};

// A busy child is caught up pass by pass (two tasks per pass; every other pass pulls the newest):
// a pass that fails, over the newest tasks or over older ones, leaves the catch-up where it stood,
// so the pass after it does not walk again from the newest tasks, and the history is walked to
// its end.
TEST_F(SupervisionTest, AFailedPassKeepsTheCatchUpPosition)
{
    kivstest::TestPki pki;
    const kivstest::TestCertificate self = pki.leaf({.cn = "park-1", .ips = {"127.0.0.1"}});
    const kivstest::TestCertificate childCertificate = pki.leaf({.cn = "ent-1", .ips = {"127.0.0.1"}});
    kivstest::configureMtlsClient(cfg, dir, pki, self, QStringLiteral("ent-1"), childCertificate);
    ASSERT_TRUE(kivstest::writeBytes(dir.file("crl.pem"), pki.crlPem()));
    cfg.nodeAuth.clientCrlPath = dir.file("crl.pem");
    // Two tasks per page and one page per pass make each pass a single request for at most two
    // tasks, which is why the loop can demand exactly one noted bound.
    cfg.supervision.sync.pageRow = 2;
    cfg.supervision.sync.maxPages = 1;
    // A day back keeps all six tasks in the past. T1 is at base + 100 and T6 at base + 600, so
    // each time names one task.
    const qint64 base = kivsNowSecs() - 86400;
    QList<QPair<QString, qint64>> tasks;
    for (int i = 1; i <= 6; ++i)
        tasks << qMakePair(QStringLiteral("T%1").arg(i), base + i * 100);
    // Turns a bound back into a name: base + 500 becomes "T5" and 0 becomes "newest". A bound that
    // fits no task comes out as its number, so a failed check shows it.
    const auto taskAt = [&](qint64 end) {
        for (const auto &[taskId, createdAt] : tasks) {
            if (createdAt == end)
                return taskId;
        }
        return end == 0 ? QStringLiteral("newest") : QString::number(end);
    };
    PulledChild child(childCertificate, tasks);
    // Must come before the node_peer row is written, since address() needs the port.
    ASSERT_TRUE(child.listen());
    exec(QStringLiteral("INSERT INTO supervision_node(node_id, node_type, parent_node_id, corp_id, display_name, "
                        "enabled, created_at, updated_at) VALUES('ent-1', 'enterprise', 'park-1', 'corp-e1', 'E1', 1, "
                        "1, 1)"));
    // The peer is entered as enabled and pinned to the fingerprint of the very certificate the
    // child shows.
    exec(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, tls_peer_name, cert_fingerprint, enabled, "
                        "created_at, updated_at) VALUES('ent-1', ?, ?, '127.0.0.1', ?, 1, 1, 1)"),
         {child.address(), child.address(), childCertificate.sha256()});

    // The upper bound is inclusive, so an older pass begins with the task the last one ended on.
    // Pass 1 gets T6 and T5 and leaves the catch-up at T5; pass 2 gets T5 and T4 and leaves it at
    // T4; passes 4, 6 and 10 move it to T3, T2 and T1. Pass 5 fails over the newest tasks, yet
    // pass 6 asks from T3. Pass 8 fails at T2, and pass 10 asks for T2 again. Pass 12 gets T1
    // alone, less than a full page, and the history is done.
    const struct {
        bool down;
        const char *asked; // the pull's upper bound: the task the catch-up stands at, or "newest"
        const char *error; // the status's last error after the pass
    } passes[] = {
        {false, "newest", "supervision_sync_partial"},
        {false, "T5", "supervision_sync_partial"},
        {false, "newest", "supervision_sync_partial"},
        {false, "T4", "supervision_sync_partial"},
        {true, "newest", "supervision_pull_http_500"},
        {false, "T3", "supervision_sync_partial"},
        {false, "newest", "supervision_sync_partial"},
        {true, "T2", "supervision_pull_http_500"},
        {false, "newest", "supervision_sync_partial"},
        {false, "T2", "supervision_sync_partial"},
        {false, "newest", "supervision_sync_partial"},
        {false, "T1", ""},
    };
    int n = 0;
    for (const auto &pass : passes) {
        ++n;
        child.down = pass.down;
        // Cleared so that the list holds the bounds of this pass alone.
        child.ends.clear();
        QString err;
        int status = 200;
        // A child that fails is not an error of the call: err stays empty, and the failure is
        // found in the child's row of supervision_sync_status.
        const QJsonObject result = service().syncFromChildren(QJsonObject(), false, &err, &status);
        ASSERT_TRUE(err.isEmpty()) << "pass " << n << ": " << err.toStdString();
        // This is an ASSERT because at(0) below needs an entry.
        ASSERT_EQ(child.ends.size(), 1) << "pass " << n << ": " << QJsonDocument(result).toJson().toStdString();
        EXPECT_EQ(taskAt(child.ends.at(0)), QLatin1String(pass.asked)) << "pass " << n;
        EXPECT_EQ(value(QStringLiteral("SELECT last_error FROM supervision_sync_status WHERE child_node_id='ent-1'"))
                      .toString(),
                  QLatin1String(pass.error))
            << "pass " << n;
    }
    // The passes overlap, with T6 and T5 coming again in each later newest pull that succeeds, yet
    // each task has one row.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM supervision_log_cache")).toInt(), 6);
    EXPECT_EQ(value(QStringLiteral("SELECT stale FROM supervision_sync_status WHERE child_node_id='ent-1'")).toInt(), 0);
}

// A child's answer over TLS: a certificate that the child showed and this node refused keeps its own
// code, so the sync status says why; only a connection that ended before any certificate is the
// transport failure.
TEST(SupervisionPeerTls, ARefusedCertificateIsReportedAsSuch)
{
    kivstest::TempDir dir;
    kivstest::TestPki pki;
    const kivstest::TestCertificate self = pki.leaf({.cn = "park-1", .ips = {"127.0.0.1"}});
    const kivstest::TestCertificate child = pki.leaf({.cn = "ent-1", .ips = {"127.0.0.1"}});
    const kivstest::TestCertificate other = pki.leaf({.cn = "ent-9", .ips = {"127.0.0.1"}});
    KivsConfig cfg = kivstest::configIn(dir);
    cfg.nodeId = QStringLiteral("park-1");
    kivstest::configureMtlsClient(cfg, dir, pki, self, QStringLiteral("ent-1"), child);
    QString err;
    auto conn = kivstest::freshDb(cfg, &err);
    ASSERT_TRUE(conn) << err.toStdString();
    // No corps, users or child rows are set up here, as the peer is handed straight to
    // postJsonToPeer().
    const KivsSupervisionService svc(cfg, conn->db());
    // Posts to whatever listens on the server's port as if it were ent-1 and returns the error
    // code. The pinned fingerprint is that of `child` for both servers, and the call is expected
    // to fail for both.
    const auto post = [&](const QTcpServer &server) {
        PeerNodeConfig peer;
        peer.nodeId = QStringLiteral("ent-1");
        peer.apiBase = QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort());
        peer.certFingerprint = child.sha256();
        QString postErr;
        QJsonObject data;
        EXPECT_FALSE(svc.postJsonToPeer(peer, QStringLiteral("/api/v2/x"), QJsonObject{}, &data, &postErr));
        return postErr.toStdString();
    };

    // A certificate of the trusted authority that is not the child's pinned one.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(other.pem(), QSsl::Pem));
    tls.setPrivateKey(QSslKey(other.keyPem(), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    QSslServer impostor;
    impostor.setSslConfiguration(tls);
    ASSERT_TRUE(impostor.listen(QHostAddress::LocalHost));
    EXPECT_EQ(post(impostor), "peer_tls_certificate_mismatch");

    // A child that closes the connection before its handshake.
    QTcpServer closing;
    // A plain TCP server: the connection is accepted, but no certificate is sent before it closes.
    ASSERT_TRUE(closing.listen(QHostAddress::LocalHost));
    QObject::connect(&closing, &QTcpServer::newConnection, &closing, [&closing] {
        while (QTcpSocket *s = closing.nextPendingConnection())
            s->close();
    });
    // The number at the end is the HTTP status, as in "supervision_pull_http_500" above; 0 means
    // that no HTTP answer came.
    EXPECT_EQ(post(closing), "supervision_pull_http_0");
}

} // namespace
