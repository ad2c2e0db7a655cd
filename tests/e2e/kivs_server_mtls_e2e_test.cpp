// The node mTLS listener of the started program: 127.0.0.2 on the web port, TLS, and a client
// certificate signed by the trusted CA required. Certificates are made here with the openssl
// command line; the support's curl client (kivstest::curlAsNode) is the TLS client.
#include "support/kivs_http_client.h"
#include "support/kivs_node_pair.h"
#include "support/kivs_server_launcher.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

using kivstest::ServerLauncher;

// Succeeds only when the program ends normally with exit code 0 inside `timeoutMs`. On a timeout
// or a failed start `out` is left untouched, so a caller can't rely on it holding text after every
// failure.
bool run(const QString &program, const QStringList &args, QString *out = nullptr, int timeoutMs = 30000)
{
    QProcess p;
    // Standard error is folded into standard output, so the single `readAll()` below also picks up
    // error messages.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // This wait also returns false when the program could not be started. After the kill, the
    // second wait lets the child end before `p` is destroyed.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    // Filled before the exit code is judged, so a program that ran and failed still hands back its
    // output.
    if (out)
        *out = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A CA, or a certificate with `cn` signed by the CA named `ca`.
bool makeCa(const QString &dir, const QString &name)
{
    // `-x509` makes the certificate self-signed, and `-nodes` leaves the key unencrypted so
    // openssl never stops to ask for a passphrase. `name` serves as both file name and subject:
    // "ca" gives ca.key, ca.pem and CN=ca.
    return run(QStringLiteral("openssl"),
               {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                QStringLiteral("-keyout"), dir + QLatin1Char('/') + name + QStringLiteral(".key"),
                QStringLiteral("-out"), dir + QLatin1Char('/') + name + QStringLiteral(".pem"),
                QStringLiteral("-subj"), QStringLiteral("/CN=") + name, QStringLiteral("-days"), QStringLiteral("2")});
}

// `name` picks the files and `cn` the subject, independently, so two certificates can carry the
// same subject under different issuers. The CA's .pem and .key must already be in `dir`.
bool makeSigned(const QString &dir, const QString &name, const QString &cn, const QString &ca)
{
    const QString base = dir + QLatin1Char('/') + name;
    const QString caBase = dir + QLatin1Char('/') + ca;
    // First a key and a signing request, then the CA's signature over that request; `&&` skips the
    // signing when the request failed. `-CAcreateserial` creates the CA's serial number file if
    // there is none yet.
    return run(QStringLiteral("openssl"),
               {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                base + QStringLiteral(".key"), QStringLiteral("-out"), base + QStringLiteral(".csr"),
                QStringLiteral("-subj"), QStringLiteral("/CN=") + cn})
           && run(QStringLiteral("openssl"),
                  {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), base + QStringLiteral(".csr"),
                   QStringLiteral("-CA"), caBase + QStringLiteral(".pem"), QStringLiteral("-CAkey"),
                   caBase + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                   base + QStringLiteral(".pem"), QStringLiteral("-days"), QStringLiteral("2")});
}

// GoogleTest builds a new fixture for each test, so each has its own launcher and makes its own
// certificates.
class NodeMtlsListener : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A missing tool skips the test instead of failing it; the macro also returns from SetUp,
        // so nothing below runs.
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
            GTEST_SKIP() << "openssl and curl are needed";
        const QString d = server.dir().path();
        ASSERT_TRUE(makeCa(d, QStringLiteral("ca")));
        ASSERT_TRUE(makeCa(d, QStringLiteral("rogue-ca")));
        ASSERT_TRUE(makeSigned(d, QStringLiteral("node"), QStringLiteral("node-test"), QStringLiteral("ca")));
        ASSERT_TRUE(makeSigned(d, QStringLiteral("peer"), QStringLiteral("peer-a"), QStringLiteral("ca")));
        // Same subject as "peer" but signed by the other CA, so a refusal of this one comes from
        // the issuer and not from the name.
        ASSERT_TRUE(makeSigned(d, QStringLiteral("rogue"), QStringLiteral("peer-a"), QStringLiteral("rogue-ca")));
        // The file holds one line of text and no revocation entries, so these tests don't exercise
        // revocation.
        QFile crl(d + QStringLiteral("/crl.pem"));
        ASSERT_TRUE(crl.open(QIODevice::WriteOnly));
        crl.write("crl\n");
        crl.close();

        // A reference into the launcher: the inserts below change its configuration directly, and
        // must come before a test starts the server or writes the file.
        QJsonObject &cfg = server.config();
        cfg.insert(QStringLiteral("listen"), QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                                          {QStringLiteral("port"), 18080}});
        // Only ca.pem is trusted; rogue-ca appears nowhere here. The subject "CN=peer-a" matches
        // what openssl was given as "/CN=peer-a" for the peer certificate.
        cfg.insert(QStringLiteral("nodeAuth"),
                   QJsonObject{
                       {QStringLiteral("mode"), QStringLiteral("mtls")},
                       {QStringLiteral("trustedCaPath"), d + QStringLiteral("/ca.pem")},
                       {QStringLiteral("clientCertificatePath"), d + QStringLiteral("/node.pem")},
                       {QStringLiteral("clientPrivateKeyPath"), d + QStringLiteral("/node.key")},
                       {QStringLiteral("clientCrlPath"), d + QStringLiteral("/crl.pem")},
                       {QStringLiteral("trustedProxyIps"), QJsonArray{QStringLiteral("127.0.0.1")}},
                       {QStringLiteral("allowedPeers"), QJsonArray{QStringLiteral("peer-a")}},
                       {QStringLiteral("peerCertificateSubjects"),
                        QJsonObject{{QStringLiteral("peer-a"), QStringLiteral("CN=peer-a")}}},
                   });
    }

    // The node listener's status for "/health" with the client certificate `name` (its .pem and
    // .key files; none when empty); 0 when the handshake gave no HTTP answer.
    int nodeHealthStatus(const QString &name = QString())
    {
        const QString base = name.isEmpty() ? QString() : server.dir().path() + QLatin1Char('/') + name;
        return kivstest::curlAsNode(QStringLiteral("GET"), QStringLiteral("https://127.0.0.2:%1/health").arg(server.port()),
                                    QByteArray(), name.isEmpty() ? QString() : base + QStringLiteral(".pem"),
                                    name.isEmpty() ? QString() : base + QStringLiteral(".key"))
            .status;
    }

    // Its directory also holds the keys and certificates, whose paths are in the configuration.
    ServerLauncher server;
};

TEST_F(NodeMtlsListener, RequiresAClientCertificateFromTheTrustedCa)
{
    QString err;
    ASSERT_TRUE(server.start(&err)) << err.toStdString();
    // With TLS 1.3 the refusal of a missing certificate shows at the first read.
    EXPECT_EQ(nodeHealthStatus(), 0);
    // Presenting a certificate is not enough: this one names an allowed peer but its issuer is not
    // trusted.
    EXPECT_EQ(nodeHealthStatus(QStringLiteral("rogue")), 0);
    // Also gives the two zeros above their meaning: the listener is up and answers, so they were
    // refusals and not a dead port.
    EXPECT_EQ(nodeHealthStatus(QStringLiteral("peer")), 200);

    // The web listener on 127.0.0.1 stays plain HTTP.
    kivstest::HttpClient web(server.host(), server.port());
    // No client certificate and no TLS are used here, on the same port number as the node
    // listener.
    EXPECT_EQ(web.get("/health").status, 200);
    EXPECT_EQ(server.stop(), 0) << server.output().toStdString();
}

TEST_F(NodeMtlsListener, RefusedUnlessTheWebListenerIsOn127001)
{
    // The configuration accepts ::1 as a loopback host; the node listener needs 127.0.0.1.
    QString err;
    // This test never calls `start()`, so it writes the configuration file itself before passing
    // its path to the program.
    ASSERT_TRUE(server.writeConfig(&err));
    QString out;
    // The database is set up in a separate run that has to succeed, so the failure expected next
    // isn't down to a missing database.
    ASSERT_EQ(server.runOnce({QStringLiteral("--config"), server.configPath(), QStringLiteral("--init-db")}, &out), 0)
        << out.toStdString();
    const int rc = server.runOnce({QStringLiteral("--config"), server.configPath(), QStringLiteral("--host"),
                                   QStringLiteral("::1"), QStringLiteral("--port"),
                                   QString::number(kivstest::freeLocalPort())},
                                  &out);
    // Exit code 1 alone could stem from another startup error; the message checked next ties it to
    // the listener address.
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(out.contains(QLatin1String("node mTLS backend must listen on 127.0.0.1"))) << out.toStdString();
}

} // namespace
