// The one-time-code sign-in over real HTTP, with the SMS provider played by a local HTTPS server
// started by the test (certificate made with the openssl command line, trusted through the
// configuration): the code reaches the provider, never the log, and a verified code opens a
// session once.
#include "kivs_signin_e2e_fixture.h"
#include "support/kivs_test_support.h"

#include <QEventLoop>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QThread>
#include <QUrlQuery>

#include <atomic>

namespace {

using namespace kivstest;

// A login whose password is right but which still needs a code answers with a challengeId; the
// other challenge routes take that id, so the challenge is the state that ties the calls together.
const QByteArray kLogin = "/api/public/v2/identity-session/sessions/login";
const QByteArray kVerify = "/api/public/v2/identity-session/auth-challenges/verify-mfa-challenge";
// Both verify routes work on the same challenges: the test sends the wrong and the repeated code
// to kVerify, and the right one here.
const QByteArray kVerifyAuth = "/api/public/v2/identity-session/auth-challenges/verify-auth-challenge";
const QByteArray kResend = "/api/public/v2/identity-session/auth-challenges/create-mfa-challenge";
const QByteArray kCurrentUser = "/api/v2/identity-session/sessions/read-current-user";

// Answers every HTTPS request with {"Code": "OK"} and remembers the query parameters it got.
class ProviderThread : public QThread {
public:
    ProviderThread(const QString &certFile, const QString &keyFile)
        : m_certFile(certFile), m_keyFile(keyFile)
    {
    }
    // Zero until run() has a listening socket. It is read on the test's thread and written on this
    // one, hence the atomic.
    quint16 port() const { return m_port.load(); }
    QList<QUrlQuery> requests() const
    {
        // The list is returned as a copy made under the lock, so the test can walk it while the
        // provider's thread appends.
        QMutexLocker lock(&m_mutex);
        return m_requests;
    }
    bool waitListening()
    {
        // A failed listen() is not reported in any other way: the port stays 0 and the wait gives
        // false.
        return kivstest::waitUntil([this] { return m_port.load() != 0; }, 5000, 10);
    }
    void stop()
    {
        // quit() ends exec() in run(), and wait() blocks until run() has returned and destroyed
        // its server. A QThread must not be destroyed while it still runs, so this has to come
        // before the object goes.
        quit();
        wait();
    }

protected:
    void run() override
    {
        // The server and its sockets are created inside run() so that they belong to this thread,
        // whose event loop delivers their signals.
        QFile cert(m_certFile);
        QFile key(m_keyFile);
        cert.open(QIODevice::ReadOnly);
        key.open(QIODevice::ReadOnly);
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(&cert, QSsl::Pem));
        // The algorithm must match the rsa:2048 key made in SetUp(). No passphrase is given
        // because -nodes leaves that key unencrypted.
        tls.setPrivateKey(QSslKey(&key, QSsl::Rsa, QSsl::Pem));
        // This is about client certificates only. The client's own check of this server's
        // certificate still takes place, against the configured caFile.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        QSslServer server;
        server.setSslConfiguration(tls);
        QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [&server, this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                // A request can arrive in several pieces, so each connection gathers its bytes in
                // a buffer of its own that lives until the socket disconnects.
                auto *buffer = new QByteArray;
                // The socket is inside its own signal here, so it is released with deleteLater()
                // rather than deleted.
                QObject::connect(s, &QTcpSocket::disconnected, s, [s, buffer] {
                    delete buffer;
                    s->deleteLater();
                });
                QObject::connect(s, &QIODevice::readyRead, s, [s, buffer, this] {
                    buffer->append(s->readAll());
                    // The answer is sent once the headers are complete. A request body would be
                    // ignored: parameters are taken from the query string only.
                    if (!buffer->contains("\r\n\r\n"))
                        return;
                    // From "GET /?Action=SendSms&PhoneNumbers=13800138000 HTTP/1.1" the second
                    // word is the target, and what follows its '?' is the query. Without a '?',
                    // indexOf() gives -1 and the whole target is parsed.
                    const QByteArray line = buffer->left(buffer->indexOf("\r\n"));
                    const QByteArray target = line.split(' ').value(1);
                    {
                        QMutexLocker lock(&m_mutex);
                        // The request is recorded before the answer is written, so whoever has
                        // seen the answer can count on finding the entry.
                        m_requests.append(QUrlQuery(QString::fromLatin1(target.mid(target.indexOf('?') + 1))));
                    }
                    const QByteArray body = R"({"Code":"OK","Message":"OK","RequestId":"test"})";
                    s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
                             + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    // Keep this last: the disconnected handler frees the buffer. Bytes already
                    // written are still sent before the socket closes.
                    s->disconnectFromHost();
                });
            }
        });
        // Port 0 lets the system choose a free one, so parallel runs do not collide.
        if (!server.listen(QHostAddress::LocalHost, 0))
            return;
        // Published only after listen() succeeded, because SetUp() builds the provider's endpoint
        // from it.
        m_port.store(server.serverPort());
        exec();
    }

private:
    QString m_certFile;
    QString m_keyFile;
    std::atomic<quint16> m_port{0};
    mutable QMutex m_mutex;
    QList<QUrlQuery> m_requests;
};

class SigninOtpE2e : public ::testing::Test {
protected:
    // The order matters: the provider needs the certificate files, the configuration needs the
    // provider's port, and the server reads the configuration when it starts.
    void SetUp() override
    {
        const QString cert = m_server.dir().file(QStringLiteral("provider-cert.pem"));
        const QString key = m_server.dir().file(QStringLiteral("provider-key.pem"));
        QProcess openssl;
        // The certificate is self-signed and names the IP address as a subject alternative name,
        // so it can serve as its own CA file and still pass the host check for 127.0.0.1. The
        // openssl program must be on the path.
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                       QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
                       QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                       QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
        ASSERT_TRUE(openssl.waitForFinished(60000));
        ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();

        m_provider = std::make_unique<ProviderThread>(cert, key);
        m_provider->start();
        ASSERT_TRUE(m_provider->waitListening());

        QJsonObject config = multiTenantConfig(m_server.config());
        // toObject() gives a copy: the sms section is added to it and the whole is put back, which
        // keeps the other auth settings.
        QJsonObject auth = config.value(QStringLiteral("auth")).toObject();
        // A cooldown of 0 lets the test resend at once. The access key secret is a recognisable
        // text because the test later searches the log for it.
        auth.insert(QStringLiteral("sms"),
                    QJsonObject{{QStringLiteral("enabled"), true},
                                {QStringLiteral("provider"), QStringLiteral("aliyun")},
                                {QStringLiteral("resendCooldownSeconds"), 0},
                                {QStringLiteral("aliyun"),
                                 QJsonObject{{QStringLiteral("accessKeyId"), QStringLiteral("test-key-id")},
                                             {QStringLiteral("accessKeySecret"), QStringLiteral("provider-secret-value")},
                                             {QStringLiteral("signName"), QStringLiteral("签名")},
                                             {QStringLiteral("templateCode"), QStringLiteral("SMS_1")},
                                             {QStringLiteral("endpoint"),
                                              QStringLiteral("https://127.0.0.1:%1/").arg(m_provider->port())},
                                             {QStringLiteral("caFile"), cert}}}});
        config.insert(QStringLiteral("auth"), auth);
        m_server.config() = config;
        QString err;
        ASSERT_TRUE(m_server.start(&err)) << err.toStdString();
    }
    void TearDown() override
    {
        // The server stops first, so it cannot call a provider that is already gone. The provider
        // is null when SetUp() failed before making it, since TearDown() runs even then.
        m_server.stop();
        if (m_provider)
            m_provider->stop();
    }

    QString lastCode() const
    {
        // With no request yet the index is -1 and value() gives an empty query, so the result is
        // an empty code rather than a crash.
        const QUrlQuery q = m_provider->requests().value(m_provider->requests().size() - 1);
        // TemplateParam holds JSON, percent-encoded in the URL; it must be fully decoded before it
        // can be parsed.
        const QJsonObject param = QJsonDocument::fromJson(q.queryItemValue(QStringLiteral("TemplateParam"),
                                                                           QUrl::FullyDecoded)
                                                              .toUtf8())
                                      .object();
        return param.value(QStringLiteral("code")).toString();
    }

    ServerLauncher m_server;
    std::unique_ptr<ProviderThread> m_provider;
};

TEST_F(SigninOtpE2e, CodeSentByProviderOpensOneSession)
{
    SigninDb db(m_server);
    const QString corp = QStringLiteral("corp-sms");
    SigninDb::User u{corp, QStringLiteral("gina"), QStringLiteral("Passw0rd!")};
    u.mobile = QStringLiteral("13800138000");
    db.addUser(u);
    // The policy is set per corp and must be in place before the login, which then asks for the
    // code.
    db.setPolicy(corp, QStringLiteral("sms_enabled=1"));

    const QJsonObject creds{{QStringLiteral("corpId"), corp},
                            {QStringLiteral("username"), QStringLiteral("gina")},
                            {QStringLiteral("passwd"), QStringLiteral("Passw0rd!")}};
    const HttpReply pending = postJson(m_server, kLogin, creds);
    ASSERT_EQ(pending.status, 200) << pending.body.toStdString();
    const QJsonObject descriptor = dataOf(pending);
    EXPECT_EQ(descriptor.value(QStringLiteral("state")).toString(), QStringLiteral("mfaRequired"));
    EXPECT_EQ(descriptor.value(QStringLiteral("maskedMobile")).toString(), QStringLiteral("138****8000"));
    // The password alone must not yield a token.
    EXPECT_FALSE(descriptor.contains(QStringLiteral("token")));
    const QString challengeId = descriptor.value(QStringLiteral("challengeId")).toString();

    // No waiting is needed: the login answers after the provider has been called.
    ASSERT_EQ(m_provider->requests().size(), 1);
    const QUrlQuery sent = m_provider->requests().first();
    EXPECT_EQ(sent.queryItemValue(QStringLiteral("Action")), QStringLiteral("SendSms"));
    EXPECT_EQ(sent.queryItemValue(QStringLiteral("PhoneNumbers")), QStringLiteral("13800138000"));
    EXPECT_FALSE(sent.queryItemValue(QStringLiteral("Signature")).isEmpty());
    const QString code = lastCode();
    ASSERT_EQ(code.size(), 6);

    // The guess has to differ from the real code: "000001" is used only when the code happens to
    // be "000000".
    const QString wrong = code == QLatin1String("000000") ? QStringLiteral("000001") : QStringLiteral("000000");
    const HttpReply bad = postJson(m_server, kVerify,
                                   QJsonObject{{QStringLiteral("challengeId"), challengeId}, {QStringLiteral("code"), wrong}});
    // A wrong code does not use up the challenge; the resend and the later success use the same
    // challengeId.
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(errOf(bad), QStringLiteral("invalid_challenge_code"));

    // A resend replaces the code; the old one no longer matches.
    const HttpReply resent = postJson(m_server, kResend, QJsonObject{{QStringLiteral("challengeId"), challengeId}});
    ASSERT_EQ(resent.status, 200) << resent.body.toStdString();
    ASSERT_EQ(m_provider->requests().size(), 2);
    const QString newCode = lastCode();

    // The blanks around the code check that it is trimmed before it is compared.
    const HttpReply ok = postJson(m_server, kVerifyAuth,
                                  QJsonObject{{QStringLiteral("challengeId"), challengeId},
                                              {QStringLiteral("code"), QStringLiteral(" %1 ").arg(newCode)}});
    ASSERT_EQ(ok.status, 200) << ok.body.toStdString();
    const QByteArray token = dataOf(ok).value(QStringLiteral("token")).toString().toUtf8();
    // The token is tried on a route that needs a session, which shows that it is more than a
    // string in the answer.
    EXPECT_EQ(postJson(m_server, kCurrentUser, {}, token).status, 200);

    // The code is still the right one, so the refusal comes from the challenge having been used,
    // and the error code says so.
    const HttpReply twice = postJson(m_server, kVerify,
                                     QJsonObject{{QStringLiteral("challengeId"), challengeId}, {QStringLiteral("code"), newCode}});
    EXPECT_EQ(twice.status, 401);
    EXPECT_EQ(errOf(twice), QStringLiteral("challenge_consumed"));

    // The real provider's path logs neither the codes nor the secret.
    const QString log = m_server.output();
    EXPECT_FALSE(log.contains(code));
    EXPECT_FALSE(log.contains(newCode));
    EXPECT_FALSE(log.contains(QStringLiteral("provider-secret-value")));
    // The provider got two requests, yet one event of this type is expected.
    EXPECT_EQ(db.scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='mfa.sms.send'")), 1);
}

TEST_F(SigninOtpE2e, UserWithoutMobileIsRefused)
{
    SigninDb db(m_server);
    const QString corp = QStringLiteral("corp-sms2");
    // The mobile is left unset; everything else is as in the successful login, so the missing
    // number is the only cause of the refusal.
    db.addUser({corp, QStringLiteral("hank"), QStringLiteral("Passw0rd!")});
    db.setPolicy(corp, QStringLiteral("sms_enabled=1"));
    const HttpReply r = postJson(m_server, kLogin,
                                 QJsonObject{{QStringLiteral("corpId"), corp},
                                             {QStringLiteral("username"), QStringLiteral("hank")},
                                             {QStringLiteral("passwd"), QStringLiteral("Passw0rd!")}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("sms_mobile_missing"));
    // The refusal must come before the provider is called.
    EXPECT_TRUE(m_provider->requests().isEmpty());
}

} // namespace
