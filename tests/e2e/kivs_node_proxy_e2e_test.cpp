// Inbound node authentication through the real front proxy: nginx (the test launcher, with the
// node-facing server of deploy/nginx/node-server.conf.in beside the front server) in front of the
// started program's node listener, and curl plays the peer nodes with certificates of a test
// authority.
// A good peer reaches the transfer-request route and is audited; an unknown subject, a revoked
// certificate, a request that does not come from the trusted proxy and node headers a client sent
// itself are refused.
#include "base/kivs_config.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "nodetrust/kivs_tls_control.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_node_pair.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_pki.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QUuid>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

using namespace kivstest;

namespace {

using Answer = kivstest::NodeAnswer;

class NodeProxyE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!proxy.available())
            GTEST_SKIP() << NginxLauncher::missingMessage().toStdString();
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
            GTEST_SKIP() << "curl is needed";
        self = pki.leaf({.cn = "node-a", .dns = {"node-a.test"}, .ips = {"127.0.0.1"}});
        peer = pki.leaf({.cn = "node-b", .dns = {"node-b.test"}, .organization = "Kivs"});
        stranger = pki.leaf({.cn = "node-z", .dns = {"node-z.test"}});
        revoked = pki.leaf({.cn = "node-b", .dns = {"node-b.test"}, .organization = "Kivs"});
        pki.revoke(revoked);
        const QString d = server.dir().path();
        const auto put = [&](const char *name, const QByteArray &bytes) {
            writeBytes(d + QLatin1Char('/') + QLatin1String(name), bytes);
            return d + QLatin1Char('/') + QLatin1String(name);
        };
        put("node.pem", self.pem());
        put("node.key", self.keyPem());
        put("ca.pem", pki.chainPem());
        put("crl.pem", pki.crlPem());
        const std::pair<const char *, const TestCertificate *> clients[] = {
            {"peer", &peer}, {"stranger", &stranger}, {"revoked", &revoked}};
        for (const auto &[name, cert] : clients) {
            put((std::string(name) + ".pem").c_str(), cert->pem());
            put((std::string(name) + ".key").c_str(), cert->keyPem());
        }
        nodePort = freeLocalPort();

        QJsonObject &cfg = server.config();
        cfg.insert("nodeId", "node-a");
        cfg.insert("listen", QJsonObject{{"host", "127.0.0.1"}, {"port", 18080}});
        cfg.insert("nodeAuth", QJsonObject{
                                   {"mode", "mtls"},
                                   {"trustedCaPath", d + "/ca.pem"},
                                   {"clientCertificatePath", d + "/node.pem"},
                                   {"clientPrivateKeyPath", d + "/node.key"},
                                   {"clientCrlPath", d + "/crl.pem"},
                                   {"nodeListenerHost", "127.0.0.1"},
                                   {"nodeListenerPort", int(nodePort)},
                                   {"trustedProxyIps", QJsonArray{"127.0.0.1"}},
                                   {"allowedPeers", QJsonArray{"node-b"}},
                                   {"peerCertificateSubjects", QJsonObject{{"node-b", peer.subjectRfc2253()}}},
                               });
    }

    // Starts nginx in front of the started server, with the node-facing server on `nodePort`
    // trusting `ca` and `crl`.
    void startProxy(const QString &ca, const QString &crl)
    {
        const QString d = server.dir().path();
        NodeProxySettings s;
        s.nodePort = nodePort;
        s.serverPort = server.port();
        s.certificate = d + "/node.pem";
        s.privateKey = d + "/node.key";
        s.trustedCa = ca;
        s.crl = crl;
        s.dataRoot = d + "/data";
        QString err;
        ASSERT_TRUE(startNodeFacingProxy(proxy, s, &err)) << err.toStdString();
    }

    void startStatic()
    {
        const QString d = server.dir().path();
        QString err;
        ASSERT_TRUE(server.start(&err)) << err.toStdString();
        addTenant();
        startProxy(d + "/ca.pem", d + "/crl.pem");
    }

    // The trust files of the managed peer source.
    struct ManagedTrust {
        QString trustedCa, crl, state;
    };

    // Switches the configuration to managed peer trust: the local authority is the test one, and
    // before the first sync the outputs hold it alone.
    ManagedTrust useManagedTrust()
    {
        const QString localCa = put("local/ca.pem", pki.chainPem());
        const QString localCrl = put("local/crl.pem", pki.crlPem());
        const ManagedTrust trust{put("trust/ca.pem", pki.chainPem()), put("trust/crl.pem", pki.crlPem()),
                                 put("trust/peers.json", R"({"schema": 1, "peers": []})")};
        QJsonObject nodeAuth = server.config().value("nodeAuth").toObject();
        nodeAuth.remove("allowedPeers");
        nodeAuth.remove("peerCertificateSubjects");
        nodeAuth.insert("peerAuthorizationSource", "managedState");
        nodeAuth.insert("trustedCaPath", trust.trustedCa);
        nodeAuth.insert("clientCrlPath", trust.crl);
        nodeAuth.insert("peerStatePath", trust.state);
        nodeAuth.insert("localCaPath", localCa);
        nodeAuth.insert("localCrlPath", localCrl);
        nodeAuth.insert("identityBundlePath", server.dir().path() + "/node.pem");
        nodeAuth.insert("applyProgram", kivstest::tlsControlStandin());
        nodeAuth.insert("applyArguments", QJsonArray{"succeed"});
        server.config().insert("nodeAuth", nodeAuth);
        return trust;
    }

    QString put(const QString &name, const QByteArray &bytes)
    {
        const QString path = server.dir().path() + QLatin1Char('/') + name;
        writeBytes(path, bytes);
        return path;
    }

    // curl as a peer: `cert` names the client certificate files ("peer", "stranger", ...; empty:
    // none), `url` the target, `extra` further arguments.
    Answer curl(const QString &cert, const QString &url, const QByteArray &body, const QStringList &extra = {})
    {
        const QString d = server.dir().path() + "/";
        return kivstest::curlAsNode("POST", url, body.isNull() ? QByteArray("") : body,
                                    cert.isEmpty() ? QString() : d + cert + ".pem",
                                    cert.isEmpty() ? QString() : d + cert + ".key", extra);
    }

    QString viaProxy(const char *route) const
    {
        return QStringLiteral("https://127.0.0.1:%1/api/v2/nodes-routing/node-transfer-requests/%2")
            .arg(nodePort)
            .arg(QLatin1String(route));
    }

    // One statement on the started server's database.
    void sql(const QString &statement)
    {
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(server.dbPath());
            ASSERT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(statement)) << q.lastError().text().toStdString();
        }
        QSqlDatabase::removeDatabase(name);
    }

    // The tenant of the configured corp, which the audit records are filed under.
    void addTenant()
    {
        sql(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                           "VALUES('corp-test', 'Test', 0, 1, 1)"));
    }

    // Runs `statement` on the started server's database and hands each row to `row`.
    void eachRow(const QString &statement, const std::function<void(const QSqlQuery &)> &row)
    {
        const QString name = QUuid::createUuid().toString();
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            db.setDatabaseName(server.dbPath());
            EXPECT_TRUE(db.open());
            QSqlQuery q(db);
            EXPECT_TRUE(q.exec(statement)) << q.lastError().text().toStdString();
            while (q.next())
                row(q);
        }
        QSqlDatabase::removeDatabase(name);
    }

    // The first column of the first row of `statement`.
    QVariant value(const QString &statement)
    {
        QVariant v;
        eachRow(statement, [&](const QSqlQuery &q) {
            if (!v.isValid())
                v = q.value(0);
        });
        return v;
    }

    // Audit records of the transfer routes, oldest first, as "type peer srcNode error".
    QStringList transferAudit()
    {
        QStringList rows;
        eachRow(QStringLiteral("SELECT event_type, details_json, src_node, dst_node, error_code, source_ip "
                               "FROM audit_event WHERE event_type LIKE 'xfer.%' ORDER BY id"),
                [&](const QSqlQuery &q) {
                    const QJsonObject details = QJsonDocument::fromJson(q.value(1).toByteArray()).object();
                    rows << QStringLiteral("%1 %2 %3>%4 %5 %6")
                                .arg(q.value(0).toString(), details.value("peerNodeId").toString(),
                                     q.value(2).toString(), q.value(3).toString(), q.value(4).toString(),
                                     q.value(5).toString());
                });
        return rows;
    }

    ServerLauncher server;
    NginxLauncher proxy;
    TestPki pki;
    TestCertificate self, peer, stranger, revoked;
    quint16 nodePort = 0;
};

} // namespace

TEST_F(NodeProxyE2e, AGoodPeerIsAuthenticatedAndAudited)
{
    startStatic();
    ASSERT_FALSE(HasFatalFailure());
    const Answer empty = curl("peer", viaProxy("mutate"), "");
    EXPECT_EQ(empty.status, 400) << empty.raw.toStdString();
    EXPECT_EQ(empty.body.value("err").toString(), "bad_json");
    EXPECT_TRUE(transferAudit().isEmpty()) << "an unreadable body is not audited";

    const Answer request = curl("peer", viaProxy("mutate"), R"({"taskId":"T1","srcUser":"alice"})");
    // The peer got past authentication; the receiving side refuses the incomplete descriptor.
    EXPECT_EQ(request.status, 400) << request.raw.toStdString();
    EXPECT_EQ(request.body.value("err").toString(), "bad_xfer_req");
    // The acknowledgement of a task this node sent to node-b finishes it.
    sql(QStringLiteral("INSERT INTO task(task_id, tenant_id, corp_id, local_node, src_node, dst_node, stage, status, "
                       "created_at, updated_at) SELECT 'T0', id, corp_id, 'node-a', 'node-a', 'node-b', 'X', 'W', 1, 1 "
                       "FROM tenant_corp WHERE corp_id='corp-test'"));
    const Answer ack = curl("peer", viaProxy("acknowledge"), R"({"corpId":"corp-test","taskId":"T0","status":"F"})");
    EXPECT_EQ(ack.status, 200) << ack.raw.toStdString();
    EXPECT_EQ(ack.body.value("data").toObject(), QJsonObject({{"taskId", "T0"}, {"existing", false}}));
    const Answer unknown = curl("peer", viaProxy("acknowledge"), R"({"corpId":"corp-test","taskId":"T9","status":"F"})");
    EXPECT_EQ(unknown.status, 404) << unknown.raw.toStdString();

    // The peer node id comes from the certificate, the source address from the proxy.
    EXPECT_EQ(transferAudit(),
              QStringList({"xfer.request.failure node-b node-b>node-a bad_xfer_req 127.0.0.1",
                           "xfer.ack node-b node-a>node-b  127.0.0.1",
                           "xfer.failure node-b node-a>node-b not_found 127.0.0.1"}));
}

// Supervision logs name the subjects, parties and files of every tenant of the node: an
// enterprise answers a pull only from the parents its configuration names, and with no list (or an
// empty one) from none, whichever peers it exchanges files with. The start-up line says which.
TEST_F(NodeProxyE2e, SupervisionLogsAnswerOnlyTheNamedParents)
{
    const QString base = QStringLiteral("https://node-b.test:9443");
    server.config().insert("peers", QJsonArray{QJsonObject{{"nodeId", "node-b"},
                                                           {"apiBase", base},
                                                           {"fileBase", base},
                                                           {"tlsPeerName", "node-b.test"},
                                                           {"certFingerprint", peer.sha256()},
                                                           {"enabled", true}}});
    const QString pull =
        QStringLiteral("https://127.0.0.1:%1/api/v2/supervision/supervision-logs/supervision-log-pull").arg(nodePort);
    const struct {
        const char *name;
        QJsonValue parents; // undefined: no key
        int status;
        const char *err;
        const char *logged;
    } cases[] = {
        {"no list", QJsonValue(QJsonValue::Undefined), 403, "node_not_allowed",
         "with no supervision.parentNodeIds: no node may pull"},
        {"an empty list", QJsonArray{}, 403, "node_not_allowed",
         "with an empty supervision.parentNodeIds: no node may pull"},
        {"another parent", QJsonArray{"node-c"}, 403, "node_not_allowed", "only the parent nodes node-c "},
        {"the peer is the parent", QJsonArray{"node-c", "node-b"}, 200, "", "only the parent nodes node-c, node-b "},
    };
    bool tenantAdded = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject supervision{{"role", "enterprise"}};
        if (!c.parents.isUndefined())
            supervision.insert("parentNodeIds", c.parents);
        server.config().insert("supervision", supervision);
        QString err;
        ASSERT_TRUE(server.start(&err)) << err.toStdString();
        if (!std::exchange(tenantAdded, true))
            addTenant();
        startProxy(server.dir().path() + "/ca.pem", server.dir().path() + "/crl.pem");
        ASSERT_FALSE(HasFatalFailure());
        const Answer answer = curl("peer", pull, R"({"corpId":"corp-test"})");
        EXPECT_EQ(answer.status, c.status) << answer.raw.toStdString();
        EXPECT_EQ(answer.body.value("err").toString(), QLatin1String(c.err));
        if (c.status == 200) {
            EXPECT_EQ(answer.body.value("data").toObject().value("total").toInt(-1), 0) << answer.raw.toStdString();
        }
        proxy.stop();
        ASSERT_EQ(server.stop(), 0);
        EXPECT_TRUE(server.output().contains(QLatin1String(c.logged))) << server.output().toStdString();
    }
}

// A transfer request that fails while this node writes the mirror: the peer, which stores the
// answer and shows it to its users, gets only the code; the database's wording and this node's
// paths stay in the audit record.
TEST_F(NodeProxyE2e, AFailedMirrorAnswersThePeerWithTheCodeAndAuditsTheWholeText)
{
    server.config().insert("storage", QJsonObject{{"admissionEnabled", true}});
    startStatic();
    ASSERT_FALSE(HasFatalFailure());
    const qint64 tenant = value("SELECT id FROM tenant_corp WHERE corp_id='corp-test'").toLongLong();
    sql(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, updated_at) "
                       "VALUES('corp-test', %1, 'bob', 'user', 0, 1, 1)")
            .arg(tenant));
    QString err;
    const KivsConfig config = KivsConfig::fromJsonFile(server.configPath(), &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();

    const auto file = [](const char *fileId) {
        return QJsonObject{{"fileId", fileId}, {"name", "a.bin"}, {"size", 4}, {"chunkSize", 4}, {"chunkCnt", 1},
                           {"sha256", QString(64, 'a')}};
    };
    struct Case {
        const char *name;
        const char *taskId;
        QJsonArray files;
        bool blockChunkDir;
        const char *code;
    } cases[] = {
        {"two files of one id", "01JABCDEFGHJKMNPQRSTVWXYZ1", QJsonArray{file("F000001"), file("F000001")}, false,
         "xfer_file_insert_failed"},
        {"a file where the chunk directory goes", "01JABCDEFGHJKMNPQRSTVWXYZ2", QJsonArray{file("F000001")}, true,
         "xfer_chunk_dir_create_failed"},
    };
    for (const Case &c : cases) {
        const QString taskDirectory = taskDir(config, "node-b", tenantStorageSegment(tenant), c.taskId);
        if (c.blockChunkDir) {
            ASSERT_TRUE(QDir().mkpath(taskDirectory));
            writeBytes(taskDirectory + "/F000001", "x");
        }
        const QJsonObject descriptor{
            {"capabilities", QJsonArray{"storage_admission_v1"}},
            {"srcNode", "node-b"},
            {"corpId", "corp-test"},
            {"taskId", c.taskId},
            {"srcUser", "alice"},
            {"dstUser", "bob"},
            {"recipients", QJsonArray{QJsonObject{{"username", "bob"},
                                                  {"dstNode", "node-a"},
                                                  {"displayText", "Bob"},
                                                  {"organizationInfo", QJsonObject{{"source", "snapshot"},
                                                                                   {"department", "Sales"},
                                                                                   {"title", "Lead"}}}}}},
            {"fileList", c.files},
        };
        const Answer answer =
            curl("peer", viaProxy("mutate"), QJsonDocument(descriptor).toJson(QJsonDocument::Compact));
        EXPECT_EQ(answer.status, 500) << c.name << ": " << answer.raw.toStdString();
        EXPECT_EQ(answer.body.value("err").toString(), c.code) << c.name << ": " << answer.raw.toStdString();
        const QString audited =
            value(QStringLiteral("SELECT error_code FROM audit_event WHERE event_type='xfer.request.failure' "
                                 "AND task_id='%1'")
                      .arg(c.taskId))
                .toString();
        const QString detail =
            c.blockChunkDir ? taskDirectory + "/F000001/chunk" : QStringLiteral("UNIQUE constraint failed");
        EXPECT_TRUE(audited.startsWith(QLatin1String(c.code) + ":" + detail))
            << c.name << ": " << audited.toStdString();
    }
}

TEST_F(NodeProxyE2e, RefusesWhatIsNotAnAllowedPeerBehindTheProxy)
{
    startStatic();
    ASSERT_FALSE(HasFatalFailure());
    // A certificate of the trusted authority whose subject no peer has.
    const Answer unknown = curl("stranger", viaProxy("mutate"), "{}");
    EXPECT_EQ(unknown.status, 401) << unknown.raw.toStdString();
    EXPECT_EQ(unknown.body.value("err").toString(), "node_client_certificate_not_allowed");

    // The same, claiming the good peer's identity in the node headers: nginx replaces them.
    const Answer forged = curl("stranger", viaProxy("mutate"), "{}",
                               {"-H", "X-Kiv-Node-Client-Subject: " + peer.subjectRfc2253(), "-H",
                                "X-Kiv-Node-Client-Fingerprint: " + peer.sha1(), "-H",
                                "X-Kiv-Node-Client-Verify: SUCCESS"});
    EXPECT_EQ(forged.status, 401) << forged.raw.toStdString();
    EXPECT_EQ(forged.body.value("err").toString(), "node_client_certificate_not_allowed");

    // A revoked certificate (same subject as the good peer) ends at nginx's CRL check.
    const Answer gone = curl("revoked", viaProxy("mutate"), "{}");
    EXPECT_EQ(gone.status, 400) << gone.raw.toStdString();
    // No certificate at all, likewise.
    EXPECT_EQ(curl("", viaProxy("mutate"), "{}").status, 400);
    // Only the node-internal routes are served there.
    EXPECT_EQ(curl("peer", QStringLiteral("https://127.0.0.1:%1/api/v2/transfers/outbound-transfers/create").arg(nodePort),
                   "{}").status,
              404);

    // Straight to the node listener from an address that is not the trusted proxy, even with
    // this node's own certificate and the good peer's headers.
    const QStringList goodHeaders{"-H", "X-Kiv-Node-Client-Subject: " + peer.subjectRfc2253(), "-H",
                                  "X-Kiv-Node-Client-Fingerprint: " + peer.sha1(), "-H",
                                  "X-Kiv-Node-Client-Verify: SUCCESS"};
    const QString direct =
        QStringLiteral("https://127.0.0.2:%1/api/v2/nodes-routing/node-transfer-requests/mutate").arg(server.port());
    const Answer elsewhere = curl("node", direct, "{}", QStringList{"--interface", "127.0.0.3"} + goodHeaders);
    EXPECT_EQ(elsewhere.status, 403) << elsewhere.raw.toStdString();
    EXPECT_EQ(elsewhere.body.value("err").toString(), "node_proxy_not_trusted");
    // From the proxy's address but with a peer's certificate on the connection.
    const Answer notProxyCert = curl("peer", direct, "{}", goodHeaders);
    EXPECT_EQ(notProxyCert.status, 403) << notProxyCert.raw.toStdString();
    EXPECT_EQ(notProxyCert.body.value("err").toString(), "node_proxy_tls_certificate_mismatch");
    // On the plain web listener there is no connection certificate at all.
    const Answer plain = curl("", QStringLiteral("http://127.0.0.1:%1/api/v2/nodes-routing/node-transfer-requests/mutate")
                                      .arg(server.port()),
                              "{}", goodHeaders);
    EXPECT_EQ(plain.status, 403) << plain.raw.toStdString();
    EXPECT_EQ(plain.body.value("err").toString(), "node_proxy_tls_certificate_required");

    EXPECT_TRUE(transferAudit().isEmpty()) << "refused callers leave no audit record";
}

// Managed peer trust end to end: node administration's part (the peer's row and stored bundle)
// done here, the sync writes the trust files, nginx verifies peers with the CA and CRL bundles it
// wrote, and the server finds the peer in the state file it wrote.
TEST_F(NodeProxyE2e, AManagedPeerIsAuthenticatedFromTheSyncedTrustFiles)
{
    TestPki peerPki(QStringLiteral("Peer"));
    const TestCertificate remote = peerPki.leaf({.cn = "node-c", .dns = {"node-c.test"}, .organization = "Kivs"});
    const TestCertificate other = peerPki.leaf({.cn = "node-y", .dns = {"node-y.test"}});
    put("remote.pem", remote.pem());
    put("remote.key", remote.keyPem());
    put("other.pem", other.pem());
    put("other.key", other.keyPem());
    const ManagedTrust trust = useManagedTrust();
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();

    addTenant();
    const KivsConfig config = KivsConfig::fromJsonFile(server.configPath(), &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    ASSERT_TRUE(KivsTlsControl::storePeerCertificate(config, "node-c", peerPki.bundle(remote), &err));
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(server.dbPath());
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, cert_fingerprint, "
                                          "enabled, created_at, updated_at) VALUES('node-c', "
                                          "'https://node-c.test:8443', 'https://node-c.test:8443', '%1', 1, 1, 1)")
                               .arg(remote.sha256())));
        const bool synced = KivsTlsControl::syncManagedNodePeerTrust(config, db, &err);
        EXPECT_TRUE(synced) << err.toStdString();
    }
    QSqlDatabase::removeDatabase(name);
    startProxy(trust.trustedCa, trust.crl);
    ASSERT_FALSE(HasFatalFailure());

    const Answer good = curl("remote", viaProxy("mutate"), R"({"taskId":"T2"})");
    EXPECT_EQ(good.status, 400) << good.raw.toStdString();
    EXPECT_EQ(good.body.value("err").toString(), "bad_xfer_req");
    // Trusted by the bundles (so nginx lets it through) but not a certificate of any peer.
    const Answer notInState = curl("other", viaProxy("mutate"), "{}");
    EXPECT_EQ(notInState.status, 401) << notInState.raw.toStdString();
    EXPECT_EQ(notInState.body.value("err").toString(), "node_client_certificate_not_allowed");
    EXPECT_EQ(curl("peer", viaProxy("mutate"), "{}").body.value("err").toString(),
              "node_client_certificate_not_allowed");
    EXPECT_EQ(transferAudit(),
              QStringList({"xfer.request.failure node-c node-c>node-a bad_xfer_req 127.0.0.1"}));
}

// The start refreshes the configured peers' rows, and the trust files follow them before the first
// request: a pinned peer that the configuration disables is refused from the next start on. A
// rebuild that fails at start (the configuration pins another certificate than the one stored, or
// moves the peer to an address its certificate does not carry) does not stop the start: the log
// names the cause and the peer, and the files of the last successful sync stay in force.
TEST_F(NodeProxyE2e, APeerTheConfigurationDisablesIsRefusedFromTheNextStart)
{
    TestPki peerPki(QStringLiteral("Peer"));
    const TestCertificate nodeB = peerPki.leaf({.cn = "node-b", .dns = {"node-b.test"}, .organization = "Kivs"});
    const TestCertificate nodeC = peerPki.leaf({.cn = "node-c", .dns = {"node-c.test"}, .organization = "Kivs"});
    put("node-b.pem", nodeB.pem());
    put("node-b.key", nodeB.keyPem());
    put("node-c.pem", nodeC.pem());
    put("node-c.key", nodeC.keyPem());
    const ManagedTrust trust = useManagedTrust();
    const auto statePeers = [&] {
        QStringList ids;
        const QJsonArray peers =
            QJsonDocument::fromJson(readBytes(trust.state)).object().value("peers").toArray();
        for (const QJsonValue &p : peers)
            ids << p.toObject().value("nodeId").toString();
        return ids;
    };
    const auto configuredPeerB = [](const QString &host, const QString &fingerprint, bool enabled) {
        const QString base = "https://" + host + ":9443";
        return QJsonArray{QJsonObject{{"nodeId", "node-b"},
                                      {"apiBase", base},
                                      {"fileBase", base},
                                      {"tlsPeerName", host},
                                      {"certFingerprint", fingerprint},
                                      {"enabled", enabled}}};
    };

    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    {
        SessionFixture fx;
        ASSERT_TRUE(fx.open(server.configPath(), &err)) << err.toStdString();
        const qint64 tenant = fx.addTenant("corp-test");
        const QString admin = fx.sessionFor(fx.addUser(tenant, "corp-test", "node_admin", "admin"), &err);
        ASSERT_FALSE(admin.isEmpty()) << err.toStdString();
        for (const auto &[id, cert] : {std::pair<QString, const TestCertificate *>{"node-b", &nodeB},
                                       std::pair<QString, const TestCertificate *>{"node-c", &nodeC}}) {
            const kivstest::JsonAnswer added = kivstest::callJson(
                server, admin, "/api/v2/nodes-routing/nodes/create",
                kivstest::jsonBody({{"id", id},
                                    {"addr", "https://" + id + ".test:9443"},
                                    {"tlsCertificatePem", QString::fromLatin1(peerPki.bundle(*cert))},
                                    {"enabled", true}}));
            ASSERT_EQ(added.status, 200) << added.text();
        }
    }
    EXPECT_EQ(statePeers(), (QStringList{"node-b", "node-c"}));
    ASSERT_EQ(server.stop(), 0) << server.output().toStdString();

    server.config().insert("peers", configuredPeerB("node-b.test", nodeB.sha256(), false));
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    EXPECT_EQ(statePeers(), QStringList{"node-c"});
    startProxy(trust.trustedCa, trust.crl);
    ASSERT_FALSE(HasFatalFailure());
    const Answer disabled = curl("node-b", viaProxy("mutate"), R"({"taskId":"T3"})");
    EXPECT_EQ(disabled.status, 401) << disabled.raw.toStdString();
    EXPECT_EQ(disabled.body.value("err").toString(), "node_client_certificate_not_allowed");
    const Answer enabled = curl("node-c", viaProxy("mutate"), R"({"taskId":"T4"})");
    EXPECT_EQ(enabled.status, 400) << enabled.raw.toStdString();
    EXPECT_EQ(enabled.body.value("err").toString(), "bad_xfer_req");
    proxy.stop();
    ASSERT_EQ(server.stop(), 0) << server.output().toStdString();

    const QByteArray lastSynced = readBytes(trust.state);
    const struct {
        const char *host;
        QString fingerprint;
        const char *logged;
    } refusedAtStart[] = {
        {"node-b.test", nodeC.sha256(), "stay in force: node_mtls_peer_fingerprint_mismatch:node-b"},
        {"node-x.test", nodeB.sha256(), "bundle of peer node-b is refused: tls_certificate_host_mismatch"},
    };
    for (const auto &c : refusedAtStart) {
        server.config().insert("peers", configuredPeerB(c.host, c.fingerprint, true));
        ASSERT_TRUE(server.start(&err)) << c.logged << ": " << err.toStdString();
        EXPECT_TRUE(server.output().contains(c.logged)) << server.output().toStdString();
        EXPECT_EQ(readBytes(trust.state), lastSynced) << c.logged;
        ASSERT_EQ(server.stop(), 0) << server.output().toStdString();
    }
}
