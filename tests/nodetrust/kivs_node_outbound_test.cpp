// Outbound node TLS against a real TLS server (openssl s_server, requiring a client certificate):
// the right pin passes; a wrong pin, a certificate revoked by the CRL or by the configured list,
// and a missing CRL abort the reply with their codes; the checks before anything is sent.
#include "nodetrust/kivs_node_auth.h"

#include "support/kivs_server_launcher.h"
#include "support/kivs_test_pki.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTimer>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

using namespace kivstest;

namespace {

// With sent false, applyOutboundAuth() refused and the other fields but error keep their defaults.
// sent true means that the request was handed on, not that the handshake succeeded.
struct Outcome {
    bool sent = false;
    bool verified = false;
    QString error;
    int status = 0;
    QByteArray body;
};

// The peer "node-b" serves HTTPS with its CA-issued certificate and requires a client certificate
// of the same authority; "node-a" (this node) calls it.
class OutboundTls : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share one server and one set of certificates. Without
    // the openssl program s stays null, which SetUp() takes as the sign to skip.
    static void SetUpTestSuite()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty())
            return;
        s = new Shared;
        Shared &x = *s;
        x.serverCert = x.pki.leaf({.cn = "node-b", .dns = {"node-b.test"}, .ips = {"127.0.0.1"}});
        x.clientCert = x.pki.leaf({.cn = "node-a", .dns = {"node-a.test"}});
        // The revocation is made in a copy, so crl.pem does not list the server's certificate
        // while revoked-crl.pem from the same authority does. A test changes the verdict by
        // choosing the file.
        x.revokedPki = std::make_unique<TestPki>(x.pki);
        x.revokedPki->revoke(x.serverCert);
        const auto put = [&](const char *name, const QByteArray &bytes) {
            writeBytes(x.dir.file(name), bytes);
            return x.dir.file(name);
        };
        const QString cert = put("server.pem", x.serverCert.pem());
        const QString key = put("server.key", x.serverCert.keyPem());
        const QString chain = put("chain.pem", x.pki.chainPem());
        put("crl.pem", x.pki.crlPem());
        put("revoked-crl.pem", x.revokedPki->crlPem());
        // Readable text with no PEM block in it. It serves twice: as a CRL file without a CRL and
        // as a CA bundle without a certificate.
        put("empty-crl.pem", "no revocation list here\n");
        put("client.pem", x.clientCert.pem());
        put("client.key", x.clientCert.keyPem());
        put("client-encrypted.key", x.clientCert.encryptedKeyPem());
        x.port = freeLocalPort();
        // Error output joins the normal output, so the readAll() in SetUp() can show why the
        // server did not come up.
        x.server.setProcessChannelMode(QProcess::MergedChannels);
        // The capital in -Verify makes the client certificate mandatory, where -verify would
        // merely ask for one. -CAfile gives the authority it is checked against, and -www answers
        // a request with a status page about the session.
        x.server.start(QStringLiteral("openssl"),
                       {"s_server", "-quiet", "-www", "-accept", QStringLiteral("127.0.0.1:%1").arg(x.port), "-cert", cert,
                        "-key", key, "-cert_chain", chain, "-CAfile", chain, "-Verify", "2"});
        x.server.waitForStarted(10000);
        // A started process need not be listening yet, so plain TCP connections are tried until
        // one is accepted. waitForFinished(0) lets QProcess notice an exit without an event loop;
        // it returns false for a process that has already ended, hence the state check too.
        kivstest::waitUntil(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QStringLiteral("127.0.0.1"), x.port);
                x.ready = probe.waitForConnected(200);
                // A server that ended will not answer: no need to wait on.
                return x.ready || x.server.waitForFinished(0) || x.server.state() != QProcess::Running;
            },
            15000, 50);
    }

    static void TearDownTestSuite()
    {
        // Deleting runs ~Shared(), which stops the server. A skipped suite has a null pointer
        // here, and deleting null does nothing.
        delete s;
        s = nullptr;
    }

    void SetUp() override
    {
        if (!s)
            GTEST_SKIP() << "the openssl program is needed";
        // A fatal failure in SetUp() keeps Google Test from running the test body, so no test
        // waits on a dead server.
        ASSERT_TRUE(s->ready) << s->server.readAll().toStdString();
        cfg = configIn(dir);
        cfg.nodeId = QStringLiteral("node-a");
        NodeAuthConfig &n = cfg.nodeAuth;
        n.mode = KivsNodeAuthMode::Mtls;
        n.trustedCaPath = s->dir.file("chain.pem");
        n.clientCrlPath = s->dir.file("crl.pem");
        n.clientCertificatePath = s->dir.file("client.pem");
        n.clientPrivateKeyPath = s->dir.file("client.key");
        n.trustedProxyIps = {QStringLiteral("127.0.0.1")};
        n.allowedPeers = {QStringLiteral("node-b")};
        n.peerCertificateSubjects = {{QStringLiteral("node-b"), QStringLiteral("CN=node-b")}};
        peer.nodeId = QStringLiteral("node-b");
        // The URL holds the address while tlsPeerName holds the DNS name; the server certificate
        // was issued for both.
        peer.apiBase = QStringLiteral("https://127.0.0.1:%1").arg(s->port);
        peer.tlsPeerName = QStringLiteral("node-b.test");
        peer.certFingerprint = s->serverCert.sha256();
    }

    // The calling order of every outbound node request.
    Outcome call(const QString &url) const
    {
        // Works on the fixture's cfg and peer, so tests change those members before calling. On a
        // refusal by applyOutboundAuth() it returns before a network manager exists, and no
        // connection is opened.
        Outcome o;
        KivsNodeAuth auth(cfg);
        QNetworkRequest request{QUrl(url)};
        if (!auth.applyOutboundAuth(peer, &request, &o.error))
            return o;
        o.sent = true;
        QNetworkAccessManager manager;
        KivsNodeAuth::configureOutboundTransport(&manager);
        // Arming has to come before get(): the handshake belongs to the request, and a check
        // attached later could miss it.
        auth.armOutboundTlsVerification(peer, &manager);
        // The manager is the parent of its replies. Declared after it, the reply is destroyed
        // first; the other way round the manager would delete it and the unique_ptr would delete
        // it again.
        std::unique_ptr<QNetworkReply> reply(manager.get(request));
        QEventLoop loop;
        QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // s_server -www keeps the connection open after its page; the page's end is the answer's.
        QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, [&] {
            // The page may arrive in pieces, with the closing tag split between two of them, so
            // the search covers the text collected so far.
            o.body += reply->readAll();
            if (o.body.contains("</HTML>"))
                loop.quit();
        });
        // Bounds the wait at 15 seconds if neither the end of the page nor finished arrives.
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        // A reply that has already finished will not emit the signal again, and the loop would
        // then sit until the timer fires.
        if (!reply->isFinished())
            loop.exec();
        o.verified = auth.verifyOutboundTls(peer, reply.get(), &o.error);
        // With no HTTP answer the attribute is an invalid QVariant, which toInt() turns into 0.
        o.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // An aborted reply is closed, and reading a closed device yields nothing but a Qt warning.
        if (reply->isOpen())
            o.body += reply->readAll();
        return o;
    }

    QString url() const { return peer.apiBase + QStringLiteral("/"); }

    struct Shared {
        TempDir dir;
        TestPki pki;
        std::unique_ptr<TestPki> revokedPki;
        TestCertificate serverCert;
        TestCertificate clientCert;
        QProcess server;
        quint16 port = 0;
        bool ready = false;
        // A destructor's body runs before the members are destroyed, so the process is stopped
        // while server and dir still exist. The wait reaps it, for at most 5 seconds.
        ~Shared()
        {
            server.kill();
            server.waitForFinished(5000);
        }
    };
    static Shared *s;

    TempDir dir;
    KivsConfig cfg;
    PeerNodeConfig peer;
};

OutboundTls::Shared *OutboundTls::s = nullptr;

} // namespace

TEST_F(OutboundTls, TheRightPinPassesWithTheClientCertificate)
{
    // The pin in capitals with colons is the same pin.
    QString pin = s->serverCert.sha256().toUpper();
    // Goes from the end so that the insertions do not shift the positions still to be visited.
    for (int i = pin.size() - 2; i > 0; i -= 2)
        pin.insert(i, QLatin1Char(':'));
    peer.certFingerprint = pin;
    const Outcome o = call(url());
    EXPECT_TRUE(o.verified) << o.error.toStdString();
    EXPECT_EQ(o.status, 200);
    // s_server -www echoes the session, which names the client certificate it verified.
    EXPECT_TRUE(o.body.contains("node-a")) << o.body.left(2000).toStdString();
}

// The server is the same in every row and only this node's settings differ, so the refusal comes
// from the calling side. sent must be true: these faults pass applyOutboundAuth() and show up
// during the handshake.
TEST_F(OutboundTls, RefusedHandshakesReportTheirCode)
{
    struct Case {
        const char *name;
        std::function<void(KivsConfig &, PeerNodeConfig &)> change;
        const char *error;
    };
    const std::vector<Case> cases = {
        {"wrong pin", [](KivsConfig &, PeerNodeConfig &p) { p.certFingerprint = s->clientCert.sha256(); },
         "peer_tls_certificate_mismatch"},
        {"revoked by the CRL",
         [](KivsConfig &c, PeerNodeConfig &) { c.nodeAuth.clientCrlPath = s->dir.file("revoked-crl.pem"); },
         "peer_tls_certificate_revoked"},
        {"revoked by the configured list",
         [](KivsConfig &c, PeerNodeConfig &) { c.nodeAuth.revokedPeerFingerprints = {s->serverCert.sha256()}; },
         "peer_tls_certificate_revoked"},
        {"no CRL in the CRL file",
         [](KivsConfig &c, PeerNodeConfig &) { c.nodeAuth.clientCrlPath = s->dir.file("empty-crl.pem"); },
         "peer_tls_certificate_crl_validation_failed"},
        {"intermediate without its CRL",
         [](KivsConfig &c, PeerNodeConfig &) {
             // The root's CRL alone does not pass, although the file is readable and holds a CRL.
             // A CRL file for this chain needs the intermediate's list as well.
             writeBytes(s->dir.file("root-crl-only.pem"), s->pki.rootCrl());
             c.nodeAuth.clientCrlPath = s->dir.file("root-crl-only.pem");
         },
         "peer_tls_certificate_crl_validation_failed"},
    };
    for (const Case &c : cases) {
        // call() reads the members, so a row has to change them in place and they are put back
        // afterwards; otherwise the wrong pin of the first row would spoil the rows after it.
        // EXPECT, unlike ASSERT, lets the loop go on to that restore.
        const KivsConfig saved = cfg;
        const PeerNodeConfig savedPeer = peer;
        c.change(cfg, peer);
        const Outcome o = call(url());
        EXPECT_TRUE(o.sent) << c.name;
        EXPECT_FALSE(o.verified) << c.name;
        EXPECT_EQ(o.error, QString::fromLatin1(c.error)) << c.name;
        EXPECT_TRUE(o.body.isEmpty()) << c.name << ": nothing of the answer is read";
        cfg = saved;
        peer = savedPeer;
    }
}

// Here applyOutboundAuth() must refuse by itself, which sent being false proves. The rows also
// receive the target URL, as two of the faults lie in it and not in the settings.
TEST_F(OutboundTls, ChecksBeforeAnythingIsSent)
{
    struct Case {
        const char *name;
        std::function<void(KivsConfig &, PeerNodeConfig &, QString &)> change;
        const char *error;
    };
    // Mode, key path, own node id and pin share one code, and values made of blanks count as
    // missing. For files the codes differ: a CA bundle that cannot be read is unavailable, while
    // one without a certificate, or a key that is encrypted, is invalid credentials.
    const std::vector<Case> cases = {
        {"disabled peer", [](KivsConfig &, PeerNodeConfig &p, QString &) { p.enabled = false; }, "peer_not_found"},
        {"mode disabled", [](KivsConfig &c, PeerNodeConfig &, QString &) { c.nodeAuth.mode = KivsNodeAuthMode::Disabled; },
         "node_mtls_outbound_not_configured"},
        {"no key path", [](KivsConfig &c, PeerNodeConfig &, QString &) { c.nodeAuth.clientPrivateKeyPath.clear(); },
         "node_mtls_outbound_not_configured"},
        {"no own node id", [](KivsConfig &c, PeerNodeConfig &, QString &) { c.nodeId = "  "; },
         "node_mtls_outbound_not_configured"},
        {"no pin", [](KivsConfig &, PeerNodeConfig &p, QString &) { p.certFingerprint = " "; },
         "node_mtls_outbound_not_configured"},
        {"peer not allowed", [](KivsConfig &c, PeerNodeConfig &, QString &) { c.nodeAuth.allowedPeers = {"node-z"}; },
         "node_peer_not_allowed"},
        {"plain HTTP", [](KivsConfig &, PeerNodeConfig &, QString &u) { u.replace("https:", "http:"); },
         "node_https_listener_required"},
        {"no explicit port, before any file is read",
         [](KivsConfig &c, PeerNodeConfig &, QString &u) {
             // Two faults at once settle the order: the URL lacks a port and the CA file does not
             // exist. The listener code shows that the URL is judged first; the next row has the
             // missing file alone and gets the other code.
             u = QStringLiteral("https://node-b.test/x");
             c.nodeAuth.trustedCaPath = "/nonexistent/ca.pem";
         },
         "node_https_listener_required"},
        {"CA bundle missing", [](KivsConfig &c, PeerNodeConfig &, QString &) { c.nodeAuth.trustedCaPath = "/nonexistent/ca.pem"; },
         "node_mtls_trusted_ca_unavailable"},
        {"CA bundle without a certificate",
         [](KivsConfig &c, PeerNodeConfig &, QString &) { c.nodeAuth.trustedCaPath = s->dir.file("empty-crl.pem"); },
         "node_mtls_client_credentials_invalid"},
        {"encrypted client key",
         [](KivsConfig &c, PeerNodeConfig &, QString &) { c.nodeAuth.clientPrivateKeyPath = s->dir.file("client-encrypted.key"); },
         "node_mtls_client_credentials_invalid"},
    };
    for (const Case &c : cases) {
        const KivsConfig saved = cfg;
        const PeerNodeConfig savedPeer = peer;
        // Taken before the change, so a row that leaves the URL alone calls the real server's
        // address.
        QString target = url();
        c.change(cfg, peer, target);
        const Outcome o = call(target);
        EXPECT_FALSE(o.sent) << c.name;
        EXPECT_EQ(o.error, QString::fromLatin1(c.error)) << c.name;
        cfg = saved;
        peer = savedPeer;
    }

    // A reply never armed: no accepted fingerprint means no verdict but a refusal.
    PeerNodeConfig unpinned = peer;
    // The pin is removed from a copy, because the last check needs peer with its pin intact.
    unpinned.certFingerprint.clear();
    QString err;
    // The reply is null as well, so the fingerprint code shows that the pin is checked before the
    // reply.
    EXPECT_FALSE(KivsNodeAuth(cfg).verifyOutboundTls(unpinned, nullptr, &err));
    EXPECT_EQ(err, "missing_peer_mtls_certificate_fingerprint");
    // With a pin present the null reply itself is the reason, and it yields a refusal with a code.
    EXPECT_FALSE(KivsNodeAuth(cfg).verifyOutboundTls(peer, nullptr, &err));
    EXPECT_EQ(err, "node_https_required");
}
