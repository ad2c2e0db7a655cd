// Reading a request on a connection: the part of SessionBase that reads a request's head and
// body under the limits and refuses what breaks them. Included only by the files that
// instantiate it for a kind of stream.
#pragma once
#include "server/kivs_drogon_server_session.h"

namespace kivshost {

template <class Derived>
void SessionBase<Derived>::readNext()
{
    m_parser.emplace();
    m_budgetShare = std::make_shared<KivsBodyBudgetShare>(m_app.bodyBudget);
    m_guard.arm(*m_parser, m_buffer, m_app.settings.maxHeaderBytes, bodyLimit(), m_budgetShare.get());
    // Waiting for the next request of a kept-alive connection is idle time.
    beast::get_lowest_layer(self().stream())
        .expires_after(std::chrono::seconds(m_app.settings.idleTimeoutSeconds));
    http::async_read_header(self().stream(), m_buffer, *m_parser,
                            [sp = self().shared_from_this()](beast::error_code ec, std::size_t) {
                                sp->onHeader(ec);
                            });
}

template <class Derived>
void SessionBase<Derived>::onHeader(beast::error_code ec)
{
    if (ec)
        return failRead(ec);
    auto &req = m_parser->get();
    const KivsBeastHeadRefusal refusal = kivsBeastHeadRefusal(req);
    if (refusal.status != 0)
        return answerAndClose(refusal.status, refusal.err, req.version());
    // A declared body is refused before any of it is read: over the per-request limit, or
    // more than the bodies all connections hold together may still grow by.
    const auto length = m_parser->content_length();
    if (length && *length > bodyLimit())
        return answerAndClose(413, "body_too_large", req.version());
    if (length && !m_budgetShare->take(*length))
        return answerBusy(req.version());
    // Tell a client that waits for it to send the body.
    if (beast::iequals(req[http::field::expect], "100-continue")) {
        auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                       req.version());
        beast::get_lowest_layer(self().stream())
            .expires_after(std::chrono::seconds(m_app.settings.writeTimeoutSeconds));
        http::async_write(self().stream(), *cont,
                          [sp = self().shared_from_this(), cont](beast::error_code wec, std::size_t) {
                              if (wec)
                                  return sp->close();
                              sp->readBody();
                          });
        return;
    }
    readBody();
}

template <class Derived>
void SessionBase<Derived>::readBody()
{
    if (m_parser->is_done())
        return onRequest();
    beast::get_lowest_layer(self().stream())
        .expires_after(std::chrono::seconds(m_app.settings.requestReadTimeoutSeconds));
    http::async_read(self().stream(), m_buffer, *m_parser,
                     [sp = self().shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec)
                             return sp->failRead(ec);
                         sp->onRequest();
                     });
}

template <class Derived>
void SessionBase<Derived>::failRead(beast::error_code ec)
{
    const unsigned version = m_parser && m_parser->is_header_done() ? m_parser->get().version() : 11;
    switch (m_guard.refusal()) {
    case KivsBeastRequestGuard::Refusal::Budget:
        return answerBusy(version);
    case KivsBeastRequestGuard::Refusal::Trailer:
        return answerAndClose(400, "bad_request", version);
    case KivsBeastRequestGuard::Refusal::None:
        break;
    }
    if (ec == http::error::body_limit)
        return answerAndClose(413, "body_too_large", version);
    // A head, or a chunk's framing, that does not fit the read buffer.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return answerAndClose(431, "header_too_large", version);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout
        || ec == asio::error::operation_aborted || ec == asio::error::eof
        || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated) {
        return close();
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
        // Malformed request line, header or body framing.
        return answerAndClose(400, "bad_request", version);
    }
    close();
}

template <class Derived>
void SessionBase<Derived>::answerAndClose(int status, const char *err, unsigned version, bool restUnread)
{
    m_budgetShare.reset();
    m_drainAfterAnswer = restUnread;
    KivsDrogonResponse r = kivsDrogonJsonErr(QString::fromLatin1(err), status);
    write(kivsDrogonBeastResponse(r, version, false), false, true);
}

template <class Derived>
void SessionBase<Derived>::drainThenClose()
{
    // Closing a socket with unread bytes resets the connection, and the reset can overtake the
    // answer: a peer still sending the body (the front proxy streams request bodies through)
    // then loses the answer and reports 502 instead. So what the peer still sends is read and
    // dropped, for a bounded time, as a lingering close does; the peer's own close ends it sooner.
    // The answer's end is sent at once, so the peer sees the connection end as before.
    if (!self().halfClose())
        return close();
    m_drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(kDrainSeconds);
    drainSome(std::make_shared<DrainBuffer>());
}

template <class Derived>
void SessionBase<Derived>::drainSome(const std::shared_ptr<DrainBuffer> &buffer)
{
    const auto left = m_drainUntil - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return close();
    beast::get_lowest_layer(self().stream())
        .expires_after(std::min<std::chrono::steady_clock::duration>(left, std::chrono::seconds(kDrainIdleSeconds)));
    self().stream().async_read_some(asio::buffer(*buffer),
                                    [sp = self().shared_from_this(), buffer](beast::error_code ec, std::size_t) {
                                        if (ec)
                                            return sp->close();
                                        sp->drainSome(buffer);
                                    });
}

template <class Derived>
void SessionBase<Derived>::answerBusy(unsigned version)
{
    if (!m_app.budgetLogged.exchange(true))
        qWarning("request bodies held in memory reached %llu bytes; refusing bodies with 503 until some end",
                 static_cast<unsigned long long>(m_app.bodyBudget->cap()));
    answerAndClose(503, "server_busy", version);
}

} // namespace kivshost
