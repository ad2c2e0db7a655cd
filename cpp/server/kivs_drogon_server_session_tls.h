// A TLS connection of the host (the node listener, where peers present their certificates). Over
// the TLS stream its reading, routing and writing make a large body of code, compiled in parts
// (kivs_drogon_server_session_tls_*.cpp) so that no one file takes long; the handshake and the
// close are in kivs_drogon_server_session_tls.cpp.
#pragma once
#include "server/kivs_drogon_server_session.h"

#include <boost/beast/ssl.hpp>

namespace kivshost {

class TlsSession : public SessionBase<TlsSession>, public std::enable_shared_from_this<TlsSession> {
public:
    TlsSession(tcp::socket &&socket, ssl::context &ctx, const KivsDrogonApp::Impl &app,
               const KivsDrogonApp &router);

    void run();

    beast::ssl_stream<beast::tcp_stream> &stream() { return m_stream; }
    QString peerFingerprint() const { return m_fingerprint; }
    void shutdown();
    void closeSocket();
    // No orderly TLS close: the body is cut, and the client must see it broken. Reset, so that
    // what the socket still holds for the peer is dropped rather than delivered first.
    void cutConnection()
    {
        beast::error_code ec;
        beast::get_lowest_layer(m_stream).socket().set_option(tcp::socket::linger(true, 0), ec);
        closeSocket();
    }
    // TLS has no half close: its close_notify ends both directions, so a refused body is not
    // drained here and the connection closes as it always did.
    bool halfClose() { return false; }

private:
    beast::ssl_stream<beast::tcp_stream> m_stream;
    QString m_fingerprint;
};

} // namespace kivshost
