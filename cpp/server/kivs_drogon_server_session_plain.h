// A plain TCP connection of the host (the front proxy's and other local clients'). Its reading and
// routing (kivs_drogon_server_session_plain.cpp) and its streamed bodies
// (kivs_drogon_server_session_plain_stream.cpp) are compiled apart.
#pragma once
#include "server/kivs_drogon_server_session.h"

namespace kivshost {

class PlainSession : public SessionBase<PlainSession>, public std::enable_shared_from_this<PlainSession> {
public:
    PlainSession(tcp::socket &&socket, const KivsDrogonApp::Impl &app, const KivsDrogonApp &router)
        : SessionBase(app, router), m_stream(std::move(socket))
    {
        beast::error_code ec;
        const auto ep = m_stream.socket().remote_endpoint(ec);
        if (!ec)
            m_peerAddress = QString::fromStdString(ep.address().to_string());
    }

    void run() { readNext(); }
    beast::tcp_stream &stream() { return m_stream; }
    QString peerFingerprint() const { return {}; }
    void shutdown()
    {
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        m_stream.socket().close(ec);
    }
    // A cut body is reset, not closed in order: what the socket still holds for the peer is
    // dropped instead of delivered, so through the front proxy the client is cut at once rather
    // than after the megabytes already buffered between the server and the proxy.
    void cutConnection()
    {
        beast::error_code ec;
        m_stream.socket().set_option(tcp::socket::linger(true, 0), ec);
        m_stream.socket().close(ec);
    }
    // Ends the sending side only; false when the socket is gone.
    bool halfClose()
    {
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        return !ec;
    }

private:
    beast::tcp_stream m_stream;
};

} // namespace kivshost
