// How an exchange with a peer reads a reply that ended before the peer showed who it is, and
// what of a pulled chunk's reply reaches the chunk's path.
#include "xfer/kivs_xfer_exchange.h"
#include "xfer/kivs_xfer_puller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "support/kivs_mtls_client.h"
#include "support/kivs_test_pki.h"
#include "support/kivs_test_support.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

#include <gtest/gtest.h>

using namespace kivstest;

namespace {

class XferExchangeReplies : public ::testing::Test {
protected:
    void SetUp() override
    {
        const TestCertificate self = pki.leaf({.cn = "node-a", .ips = {"127.0.0.1"}});
        peerCert = pki.leaf({.cn = "node-b", .ips = {"127.0.0.1"}});
        cfg = configIn(dir);
        cfg.nodeId = QStringLiteral("node-a");
        configureMtlsClient(cfg, dir, pki, self, QStringLiteral("node-b"), peerCert);
    }

    // One GET to a local listener that treats each connection with `answer`.
    XferExchangeResult exchangeWith(const std::function<void(QTcpSocket *)> &answer)
    {
        QTcpServer server;
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, answer] {
            while (QTcpSocket *s = server.nextPendingConnection())
                answer(s);
        });
        return exchangeOn(server);
    }

    XferExchangeResult exchangeOn(QTcpServer &server)
    {
        PeerNodeConfig peer;
        peer.nodeId = QStringLiteral("node-b");
        peer.apiBase = QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort());
        peer.fileBase = peer.apiBase;
        peer.certFingerprint = peerCert.sha256();
        XferExchange exchange(cfg, nullptr, peer);
        QNetworkRequest request(QUrl(peer.apiBase + QStringLiteral("/health")));
        QString err;
        EXPECT_TRUE(exchange.prepare(&request, &err)) << err.toStdString();
        QNetworkReply *reply = exchange.manager()->get(request);
        EXPECT_TRUE(kivsXferWaitForReplies({reply}, 10000));
        return exchange.finish(reply, false, "test_timeout");
    }

    // A TLS listener with the pinned peer's certificate.
    void listenAsPeer(QSslServer *server) const
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(peerCert.pem(), QSsl::Pem));
        tls.setPrivateKey(QSslKey(peerCert.keyPem(), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        server->setSslConfiguration(tls);
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost));
    }

    TempDir dir;
    TestPki pki;
    TestCertificate peerCert;
    KivsConfig cfg;
};

// A peer going down can end a connection before or during the handshake: no certificate was
// shown, so nothing was refused; the caller sees a transport failure (status 0) and tries again.
TEST_F(XferExchangeReplies, AConnectionEndedBeforeAnyCertificateIsATransportFailure)
{
    const struct {
        const char *name;
        std::function<void(QTcpSocket *)> answer;
    } cases[] = {
        {"closed at once", [](QTcpSocket *s) { s->close(); }},
        {"plain text instead of TLS",
         [](QTcpSocket *s) {
             s->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
             s->disconnectFromHost();
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const XferExchangeResult r = exchangeWith(c.answer);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.networkError);
        EXPECT_EQ(r.error.toStdString(), "");
    }
}

// The same exchange with a peer that completes the handshake with a certificate of the right
// authority that is not the pinned one is still a refused identity.
TEST_F(XferExchangeReplies, AnUnpinnedCertificateIsStillRefused)
{
    const TestCertificate other = pki.leaf({.cn = "node-c", .ips = {"127.0.0.1"}});
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(other.pem(), QSsl::Pem));
    tls.setPrivateKey(QSslKey(other.keyPem(), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey));
    tls.setCaCertificates(QSslCertificate::fromData(pki.chainPem(), QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    QSslServer server;
    server.setSslConfiguration(tls);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    const XferExchangeResult r = exchangeOn(server);
    EXPECT_EQ(r.error.toStdString(), "peer_tls_certificate_mismatch");
}

} // namespace

// One manager opens at most six connections to a host and queues the rest, so pulls with more
// chunks in flight use several managers of the same peer ("lanes"); each lane is kept and reused,
// and a transport failure lets go of all of them.
TEST_F(XferExchangeReplies, EachLaneOfAPeerIsAManagerOfItsOwnKeptUntilForgotten)
{
    PeerNodeConfig peer;
    peer.nodeId = QStringLiteral("node-b");
    peer.apiBase = peer.fileBase = QStringLiteral("https://127.0.0.1:1");
    peer.certFingerprint = peerCert.sha256();
    KivsXferNetwork network;
    QNetworkAccessManager *first = network.managerFor(cfg, peer, 0);
    QNetworkAccessManager *second = network.managerFor(cfg, peer, 1);
    EXPECT_NE(first, second);
    EXPECT_EQ(network.managerFor(cfg, peer, 0), first);
    EXPECT_EQ(network.managerFor(cfg, peer), first);
    EXPECT_EQ(network.managerFor(cfg, peer, 1), second);
    network.forget(peer);
    QNetworkAccessManager *fresh = network.managerFor(cfg, peer, 1);
    EXPECT_NE(fresh, second) << "a forgotten peer's lanes are made anew";
    network.releaseRetired();
}

// The worker keeps a cursor per pulled file for as long as the process runs; the files it pulled
// long ago do not pile up.
TEST(XferChunkCursors, StayBoundedAndKeepTheLatest)
{
    KivsXferNetwork network;
    for (qint64 file = 1; file <= KivsXferNetwork::kMaxChunkCursors; ++file)
        network.setChunkCursor(file, 7);
    network.setChunkCursor(1, 8); // a known file changes its cursor without forgetting the others
    EXPECT_EQ(network.chunkCursor(KivsXferNetwork::kMaxChunkCursors), 7);
    network.setChunkCursor(KivsXferNetwork::kMaxChunkCursors + 1, 9);
    EXPECT_EQ(network.chunkCursor(KivsXferNetwork::kMaxChunkCursors + 1), 9);
    EXPECT_EQ(network.chunkCursor(1), 0);
    EXPECT_EQ(network.chunkCursor(KivsXferNetwork::kMaxChunkCursors), 0);
}

// A chunk's body is written to disk as it arrives: whatever the peer sends, the chunk's path gets
// the whole body of a successful answer of exactly the chunk's length, byte for byte in its
// place, or nothing at all, and no temporary is left beside it.
TEST_F(XferExchangeReplies, APulledChunkStandsAtItsPathOnlyWhenTheWholeSuccessfulBodyArrived)
{
    ASSERT_TRUE(writeBytes(dir.file("crl.pem"), pki.crlPem()));
    cfg.nodeAuth.clientCrlPath = dir.file("crl.pem");
    // Several MiB, so the body comes in many pieces; every offset holds a different byte pattern.
    const qint64 length = (3 << 20) + 12345;
    QByteArray chunk(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i)
        chunk[i] = char((i * 2654435761u) >> 13);
    const struct {
        const char *name;
        const char *status;
        qint64 declared; // Content-Length
        qint64 sent;     // bytes of the body sent before the connection closes
        const char *error;
    } cases[] = {
        {"the whole chunk", "200 OK", length, length, ""},
        {"cut off mid-body", "200 OK", length, length / 3, "chunk_pull_http_200"},
        {"longer than the chunk", "200 OK", length + 10, length + 10, "chunk_pull_bad_size"},
        {"shorter than the chunk", "200 OK", length - 10, length - 10, "chunk_pull_bad_size"},
        {"a refusal of the chunk's length", "403 Forbidden", length, length, "chunk_pull_http_403"},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QSslServer server;
        listenAsPeer(&server);
        QByteArray answer = QByteArray("HTTP/1.1 ") + c.status + "\r\nContent-Length: "
                            + QByteArray::number(c.declared) + "\r\nConnection: close\r\n\r\n";
        QByteArray body = chunk;
        body.append(QByteArray(std::max<qint64>(0, c.sent - length), 'x'));
        answer.append(body.left(c.sent));
        const auto serve = [&server, answer] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [s, answer] {
                    if (!s->property("answered").toBool() && s->readAll().contains("\r\n\r\n")) {
                        s->setProperty("answered", true);
                        s->write(answer);
                        s->disconnectFromHost();
                    }
                });
            }
        };
        QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, serve);

        PeerNodeConfig peer;
        peer.nodeId = QStringLiteral("node-b");
        peer.fileBase = QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort());
        peer.certFingerprint = peerCert.sha256();
        const QString folder = dir.file(QStringLiteral("chunks-%1").arg(round++));
        const QString path = folder + QStringLiteral("/000000");
        QString err;
        const bool stored = KivsXferPuller(cfg, QSqlDatabase())
                                .downloadChunkFromPeer(peer, QStringLiteral("corp7"), QStringLiteral("T1"),
                                                       QStringLiteral("F1"), 0, length, path, &err);
        EXPECT_EQ(err.toStdString(), c.error);
        EXPECT_EQ(stored, QByteArray(c.error).isEmpty());
        QFile file(path);
        if (stored) {
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_TRUE(file.readAll() == chunk) << "the bytes at the path differ from the peer's";
        } else {
            EXPECT_FALSE(file.exists()) << "a chunk that failed is at its path";
        }
        const QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
        EXPECT_EQ(left.size(), stored ? 1 : 0) << left.join(QLatin1Char(' ')).toStdString();
    }
}
