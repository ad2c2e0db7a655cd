// Nodes of a cross-node test on one machine: each a started server process with its own
// configuration, data root, database, node id and port, behind its own nginx with the node-facing
// TLS server (deploy/nginx/node-server.conf.in) that forwards to the server's node listener on
// 127.0.0.2, with certificates of a test authority and its CRL. Two nodes that list each other
// as pinned peers exchange transfers through each other's proxies.
//
//     kivstest::TestPki pki;
//     kivstest::TransferNode a("node-a"), b("node-b");
//     kivstest::TransferNode::pair(pki, a, b);   // certificates, node auth, peers
//     a.start(); b.start();
#pragma once
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_test_pki.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

namespace kivstest {

// What the node-facing server of one node is rendered with.
struct NodeProxySettings {
    quint16 nodePort = 0;       // where peers connect (127.0.0.1)
    quint16 serverPort = 0;     // the server's port; its node listener is 127.0.0.2 at it
    QString certificate, privateKey, trustedCa, crl, dataRoot;
};

// Renders the node-facing server into `proxy`, starts nginx in front of the server and waits
// until the node port accepts too.
bool startNodeFacingProxy(NginxLauncher &proxy, const NodeProxySettings &s, QString *err);

struct NodeAnswer {
    int status = 0;
    QJsonObject body;
    QByteArray raw;
};

// curl as a node, the test's TLS client with a client certificate: `method` to `url` with the
// certificate and key files `certFile` and `keyFile` (none when empty), `body` as JSON unless it
// is null, then the `extra` arguments. The server certificate is not checked (the test PKI's
// names are not the host's); the status is 0 when curl got no HTTP answer.
NodeAnswer curlAsNode(const QString &method, const QString &url, const QByteArray &body, const QString &certFile,
                      const QString &keyFile, const QStringList &extra = {});

class TransferNode {
public:
    explicit TransferNode(const QString &id) : m_id(id) {}

    const QString &id() const { return m_id; }
    ServerLauncher &server() { return m_server; }
    NginxLauncher &proxy() { return m_proxy; }
    quint16 nodePort() const { return m_nodePort; }
    QString file(const QString &name) const { return m_server.dir().path() + QLatin1Char('/') + name; }
    QString dataRoot() const { return file(QStringLiteral("data")); }
    const TestCertificate &certificate() const { return m_cert; }

    // This node's certificate (issued by `pki` for 127.0.0.1), trust files, storage admission on and
    // node authentication in mTLS mode allowing `peerId` with `peerCert`'s subject.
    void configure(const TestPki &pki, const TestCertificate &self, const QString &peerId,
                   const TestCertificate &peer);
    // Lists `peer` (configured) among this node's peers, pinned to its certificate.
    void addPeer(const TransferNode &peer);
    // Both nodes configured for each other.
    static void pair(TestPki &pki, TransferNode &a, TransferNode &b);

    // Server, then proxy; false with `err`.
    bool start(QString *err);
    // Proxy, then server (SIGTERM).
    void stop();

    QString url(const QString &path) const;
    // One statement on this node's database; the first column of the first row.
    QVariant sql(const QString &statement, const QVariantList &binds = {}) const;
    // Waits (up to 60 s) until this node's start-up content pass has swept, as
    // SessionFixture::waitForStartUpContentPass does; on a busy machine that pass may still be
    // going well after the server answers.
    bool waitForStartUpContentPass() const;
    // curl with this node's client certificate.
    NodeAnswer curl(const QString &method, const QString &url, const QByteArray &body,
                    const QStringList &extra = {}) const;

private:
    QString m_id;
    ServerLauncher m_server;
    NginxLauncher m_proxy;
    quint16 m_nodePort = 0;
    TestCertificate m_cert;
};

} // namespace kivstest
