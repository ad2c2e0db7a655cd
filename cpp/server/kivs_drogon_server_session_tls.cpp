// A TLS connection's handshake and close, and the server context a TLS listener accepts with.
#include "server/kivs_drogon_server_session_tls.h"

#include <QFile>

#include <boost/asio/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// Runs connections on which both sides show a certificate, from handshake to close, and builds the
// context that demands the client's. The handshake comes first; its success stores the client
// certificate's SHA-256 as hex, and then the shared request loop starts. Closing goes through a
// TLS shutdown before the socket is closed, except after a failed handshake.
QString sha256Fingerprint(SSL *ssl)
{
    if (!ssl)
        return {};
    // This call adds a reference to the certificate, so the path below must free it.
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (!cert)
        return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    QString out;
    // 32 digest bytes become 64 lowercase hex characters; a failed digest leaves the result empty.
    if (X509_digest(cert, EVP_sha256(), md, &len) == 1)
        out = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md), int(len)).toHex());
    X509_free(cert);
    return out;
}

} // namespace

namespace kivshost {

TlsSession::TlsSession(tcp::socket &&socket, ssl::context &ctx, const KivsDrogonApp::Impl &app,
                       const KivsDrogonApp &router)
    : SessionBase(app, router), m_stream(std::move(socket), ctx)
{
    beast::error_code ec;
    // With an error code this does not throw when the peer has already gone; the address then
    // stays empty.
    const auto ep = beast::get_lowest_layer(m_stream).socket().remote_endpoint(ec);
    if (!ec)
        m_peerAddress = QString::fromStdString(ep.address().to_string());
}

void TlsSession::run()
{
    // Bounds a peer that connects and never finishes the handshake; readNext() later replaces this
    // deadline with the idle one.
    beast::get_lowest_layer(m_stream)
        .expires_after(std::chrono::seconds(m_app.settings.tlsHandshakeTimeoutSeconds));
    m_stream.async_handshake(ssl::stream_base::server,
                             [sp = shared_from_this()](beast::error_code ec) {
                                 // Without a finished handshake there is no TLS session to end, so
                                 // the socket is closed directly.
                                 if (ec)
                                     return sp->closeSocket();
                                 // Stored before the first read, because onRequest() puts the
                                 // peer's fingerprint into the facts of each request.
                                 sp->m_fingerprint = sha256Fingerprint(sp->m_stream.native_handle());
                                 sp->readNext();
                             });
}

void TlsSession::shutdown()
{
    beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(5));
    // Sends the closing alert and waits for the peer's; the five seconds end that wait if the peer
    // stays silent. The socket is closed whatever the result, and the handler keeps the session
    // alive until then.
    m_stream.async_shutdown([sp = shared_from_this()](beast::error_code) { sp->closeSocket(); });
}

void TlsSession::closeSocket()
{
    beast::error_code ec;
    beast::get_lowest_layer(m_stream).socket().close(ec);
}

} // namespace kivshost

void kivshost::startTlsSession(tcp::socket &&socket, ssl::context &tls, const KivsDrogonApp::Impl &app,
                               const KivsDrogonApp &router)
{
    std::make_shared<kivshost::TlsSession>(std::move(socket), tls, app, router)->run();
}

namespace kivshost {

// Returns null with the reason in *err at the first file that fails to load, so err must point to
// a string.
std::shared_ptr<ssl::context> makeTlsContext(const KivsDrogonListener &l, QString *err)
{
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    // No old TLS: 1.2 and later only.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2
                     | ssl::context::no_sslv3 | ssl::context::single_dh_use);
    const std::string cert = QFile::encodeName(l.certificateFile).toStdString();
    const std::string key = QFile::encodeName(l.privateKeyFile).toStdString();
    const std::string ca = QFile::encodeName(l.clientCaFile).toStdString();
    ctx->use_certificate_chain_file(cert, ec);
    if (ec) {
        *err = QStringLiteral("tls_certificate_load_failed:%1").arg(QString::fromStdString(ec.message()));
        return nullptr;
    }
    // Loaded after the certificate, so OpenSSL also checks that the two match: a key of another
    // certificate fails here, not at the first handshake.
    ctx->use_private_key_file(key, ssl::context::pem, ec);
    if (ec) {
        *err = QStringLiteral("tls_private_key_load_failed:%1").arg(QString::fromStdString(ec.message()));
        return nullptr;
    }
    // The trusted CA both verifies client certificates and is named to clients as acceptable.
    STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca.c_str());
    if (!names) {
        *err = QStringLiteral("tls_client_ca_load_failed");
        return nullptr;
    }
    // The context takes ownership of the names, so they are not freed here, even if a later step
    // fails.
    SSL_CTX_set_client_CA_list(ctx->native_handle(), names);
    // The list above is just what clients are told; this fills the store their certificates are
    // checked against.
    ctx->load_verify_file(ca, ec);
    if (ec) {
        *err = QStringLiteral("tls_verify_ca_load_failed:%1").arg(QString::fromStdString(ec.message()));
        return nullptr;
    }
    // verify_peer alone would still accept a client that sends no certificate; the second flag
    // makes that handshake fail.
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    ctx->set_verify_depth(l.verifyDepth);
    // The front proxy resumes its sessions to this listener (a new upstream connection of another
    // location); with client certificates OpenSSL refuses a resumption without a session id
    // context, and the proxy's handshake fails with an internal error alert.
    static const unsigned char kSessionContext[] = "kivs-node-listener";
    // The size leaves out the closing NUL: 19 - 1 = 18 bytes, within OpenSSL's limit of 32.
    SSL_CTX_set_session_id_context(ctx->native_handle(), kSessionContext, sizeof(kSessionContext) - 1);
    return ctx;
}

} // namespace kivshost
