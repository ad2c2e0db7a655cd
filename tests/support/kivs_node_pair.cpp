/*
 * Sets up test nodes that reach each other over mutual TLS, each a server with its own nginx in
 * front. Pairing issues both certificates, writes the key and trust files into each node's folder
 * and fills in the server settings; starting then runs the server and points nginx at those same
 * files. The order matters: configure() picks the node port that addPeer() copies from the peer,
 * and the proxy needs the port of a server already started. The curl and SQL helpers let a test
 * act as a node and read its database.
 */
#include "support/kivs_node_pair.h"
#include "support/kivs_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QUuid>

namespace kivstest {

bool startNodeFacingProxy(NginxLauncher &proxy, const NodeProxySettings &s, QString *err)
{
    QString block = readText(sourceDir() + QStringLiteral("/deploy/nginx/node-server.conf.in"));
    const QMap<QString, QString> values{{"NODE_LISTEN", QStringLiteral("127.0.0.1:%1").arg(s.nodePort)},
                                        {"NODE_CERTIFICATE", s.certificate},
                                        {"NODE_PRIVATE_KEY", s.privateKey},
                                        {"NODE_TRUSTED_CA", s.trustedCa},
                                        {"NODE_CRL", s.crl},
                                        {"NODE_UPSTREAM", QStringLiteral("127.0.0.2:%1").arg(s.serverPort)},
                                        {"DATA_ROOT", s.dataRoot}};
    // An empty result means failure with the reason already in err, so the message below is put in
    // front of that text instead of replacing it.
    block = NginxLauncher::render(block, values, err);
    if (block.isEmpty()) {
        *err = QStringLiteral("node-server.conf.in not rendered: ") + *err;
        return false;
    }
    proxy.setExtraServer(block);
    if (!proxy.start(s.serverPort, s.dataRoot, err))
        return false;
    // The node-facing server listens with the front server; wait until it accepts too.
    QElapsedTimer t;
    // Each round uses a new socket and waits at most 200 ms. The limit is checked after a failed
    // probe, so there is at least one try and the loop can run slightly past 15 s.
    t.start();
    for (;;) {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), s.nodePort);
        if (probe.waitForConnected(200))
            return true;
        if (t.elapsed() > 15000) {
            *err = QStringLiteral("node port does not accept: ") + proxy.errorLog();
            return false;
        }
    }
}

void TransferNode::configure(const TestPki &pki, const TestCertificate &self, const QString &peerId,
                             const TestCertificate &peer)
{
    m_cert = self;
    writeBytes(file("node.pem"), self.pem());
    writeBytes(file("node.key"), self.keyPem());
    writeBytes(file("ca.pem"), pki.chainPem());
    writeBytes(file("crl.pem"), pki.crlPem());
    // Chosen here and not in start(), because the peer's addPeer() writes this number into its own
    // settings before either node runs.
    m_nodePort = freeLocalPort();
    QJsonObject &cfg = m_server.config();
    cfg.insert("nodeId", m_id);
    // insert() replaces the whole value under a key, so anything set earlier under storage or
    // nodeAuth is lost; change those after this call.
    cfg.insert("storage", QJsonObject{{"admissionEnabled", true}});
    cfg.insert("nodeAuth", QJsonObject{
                               {"mode", "mtls"},
                               {"trustedCaPath", file("ca.pem")},
                               {"clientCertificatePath", file("node.pem")},
                               {"clientPrivateKeyPath", file("node.key")},
                               {"clientCrlPath", file("crl.pem")},
                               {"nodeListenerHost", "127.0.0.1"},
                               {"nodeListenerPort", int(m_nodePort)},
                               {"trustedProxyIps", QJsonArray{"127.0.0.1"}},
                               {"allowedPeers", QJsonArray{peerId}},
                               {"peerCertificateSubjects", QJsonObject{{peerId, peer.subjectRfc2253()}}},
                           });
}

void TransferNode::addPeer(const TransferNode &peer)
{
    const QString base = QStringLiteral("https://127.0.0.1:%1").arg(peer.nodePort());
    // A missing list reads as an empty array. toArray() gives a copy, hence the insert() at the
    // end; adding the same peer twice lists it twice.
    QJsonArray peers = m_server.config().value("peers").toArray();
    peers.append(QJsonObject{{"nodeId", peer.id()},
                             {"apiBase", base},
                             {"fileBase", base},
                             {"certFingerprint", peer.certificate().sha256()},
                             {"enabled", true}});
    m_server.config().insert("peers", peers);
}

void TransferNode::pair(TestPki &pki, TransferNode &a, TransferNode &b)
{
    const auto certFor = [&pki](const QString &id) {
        return pki.leaf({.cn = id, .dns = {id + QStringLiteral(".test")}, .ips = {QStringLiteral("127.0.0.1")}});
    };
    // Both certificates come first because each node stores the other's subject, and both nodes
    // are configured before addPeer(), which would otherwise record port 0.
    const TestCertificate certA = certFor(a.id());
    const TestCertificate certB = certFor(b.id());
    a.configure(pki, certA, b.id(), certB);
    b.configure(pki, certB, a.id(), certA);
    a.addPeer(b);
    b.addPeer(a);
}

// When only the proxy fails, the server started here is left running, and stop() still ends it.
bool TransferNode::start(QString *err)
{
    if (!m_server.start(err))
        return false;
    NodeProxySettings s;
    s.nodePort = m_nodePort;
    s.serverPort = m_server.port();
    s.certificate = file("node.pem");
    s.privateKey = file("node.key");
    s.trustedCa = file("ca.pem");
    s.crl = file("crl.pem");
    s.dataRoot = dataRoot();
    return startNodeFacingProxy(m_proxy, s, err);
}

void TransferNode::stop()
{
    // With nginx gone first, no peer request is forwarded to a server that is shutting down.
    m_proxy.stop();
    if (!m_server.isRunning())
        return;
    const int rc = m_server.stop();
    if (rc != 0)
        ADD_FAILURE() << "node server ended with status " << rc << " when stopped\n" << m_server.output().toStdString();
}

QString TransferNode::url(const QString &path) const
{
    // The path goes in last, so percent escapes in it, as in "/a%20b", are not taken for arg()
    // place markers.
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_nodePort).arg(path);
}

QVariant TransferNode::sql(const QString &statement, const QVariantList &binds) const
{
    // A fresh name per call keeps this connection from replacing another one. The inner block
    // destroys the query and the handle before removeDatabase(), which needs the connection to be
    // out of use.
    const QString name = QUuid::createUuid().toString();
    QVariant out;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(m_server.dbPath());
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        EXPECT_TRUE(db.open());
        QSqlQuery q(db);
        q.prepare(statement);
        for (const QVariant &b : binds)
            q.addBindValue(b);
        EXPECT_TRUE(q.exec()) << statement.toStdString() << " " << q.lastError().text().toStdString();
        // Without a row the result stays an invalid QVariant, which waitForStartUpContentPass()
        // relies on.
        if (q.next())
            out = q.value(0);
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

bool TransferNode::waitForStartUpContentPass() const
{
    return waitUntil(
        [this] {
            return sql(QStringLiteral("SELECT 1 FROM maintenance_scan_cursor WHERE "
                                      "job_key='content_lifecycle_expired_tasks'"))
                .isValid();
        },
        60000);
}

// The certificate is this node's but the url may be another's: a.curl() with b.url() is node a
// calling node b.
NodeAnswer TransferNode::curl(const QString &method, const QString &url, const QByteArray &body,
                              const QStringList &extra) const
{
    return curlAsNode(method, url, body, file("node.pem"), file("node.key"), extra);
}

NodeAnswer curlAsNode(const QString &method, const QString &url, const QByteArray &body, const QString &certFile,
                      const QString &keyFile, const QStringList &extra)
{
    QStringList args{"-s", "-k", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}", "-X", method};
    if (!certFile.isEmpty())
        args << "--cert" << certFile << "--key" << keyFile;
    // A null body sends no data, while an empty but non-null one sends an empty JSON request.
    if (!body.isNull())
        args << "--data-binary" << QString::fromUtf8(body) << "-H" << "Content-Type: application/json";
    args << extra << url;
    QProcess p;
    p.start("curl", args);
    // Longer than curl's own limit of 20 s, so curl normally ends by itself and still reports a
    // status.
    p.waitForFinished(30000);
    const QByteArray out = p.readAllStandardOutput();
    NodeAnswer a;
    // The status follows the last newline, so a body may contain newlines: "x\ny\n200" splits into
    // "x\ny" and 200. With no output at all, nl is -1 and the status is 0.
    const qsizetype nl = out.lastIndexOf('\n');
    a.status = out.mid(nl + 1).trimmed().toInt();
    a.raw = out.left(nl);
    a.body = QJsonDocument::fromJson(a.raw).object();
    return a;
}

} // namespace kivstest
