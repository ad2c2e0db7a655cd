// One connection of the host, for either kind of stream: the reading, routing and writing that a
// plain and a TLS connection share. The member functions are defined in three headers by what they
// do (kivs_drogon_server_session_read.h, _answer.h, _stream.h) and instantiated for each kind of
// stream in parts (kivs_drogon_server_session_plain*.cpp, kivs_drogon_server_session_tls_*.cpp),
// each part naming the member functions it compiles: over Beast and a TLS stream these are large
// pieces of code, and no one file may take long to compile.
#pragma once
#include "base/kivs_mapped_bytes.h"
#include "server/kivs_drogon_server_app_impl.h"

#include <QtGlobal>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kivshost {

// A response whose body the host pulls from a stream (KivsDrogonResponse::bodyStream).
struct StreamedBody {
    StreamedBody(KivsBeastStreamResponse &&head, std::shared_ptr<KivsResponseStream> s, qint64 bodyLength)
        : response(std::move(head)), stream(std::move(s)), length(bodyLength), serializer(response)
    {
    }
    KivsBeastStreamResponse response;
    std::shared_ptr<KivsResponseStream> stream;
    qint64 length = -1;  // announced; -1: chunked
    qint64 sent = 0;
    bool ended = false;  // the stream ended itself, or was told to stop
    std::shared_ptr<void> answer; // the answer's token, released with the body
    KivsMappedBytes block{KivsFileRange::kBlock};
    http::response_serializer<http::buffer_body> serializer;
};

// One connection: reads requests one after another (HTTP/1.1 keep-alive), hands each to the
// router and writes its answer before reading the next. Every step runs on the connection's
// own I/O loop, so a handler runs start to finish on one thread.
template <class Derived>
class SessionBase {
public:
    SessionBase(const KivsDrogonApp::Impl &app, const KivsDrogonApp &router)
        : m_app(app), m_router(router)
    {
    }

protected:
    Derived &self() { return static_cast<Derived &>(*this); }

    std::uint64_t bodyLimit() const
    {
        return std::min(m_app.settings.clientMaxBodySize, m_app.settings.clientMaxMemoryBodySize);
    }

    // Reading a request (kivs_drogon_server_session_read.h).
    void readNext();
    void onHeader(beast::error_code ec);
    void readBody();
    void failRead(beast::error_code ec);
    // A refusal that ends the connection. `restUnread`: the request was refused before all of it
    // was read; what the peer still sends is then read and dropped after the answer, for at most
    // kDrainSeconds (kDrainIdleSeconds without a byte), before the connection closes.
    void answerAndClose(int status, const char *err, unsigned version, bool restUnread = true);
    static constexpr int kDrainSeconds = 30;
    static constexpr int kDrainIdleSeconds = 5;
    using DrainBuffer = std::array<char, 16384>;
    void drainThenClose();
    void drainSome(const std::shared_ptr<DrainBuffer> &buffer);
    // The bodies of all connections already take all the memory they may: this one goes away.
    void answerBusy(unsigned version);

    // Routing it and writing a whole answer (kivs_drogon_server_session_answer.h).
    void onRequest();
    void write(KivsBeastResponse &&response, bool head, bool closeAfter, std::shared_ptr<void> token = {});
    void writeHead(const std::shared_ptr<KivsBeastResponse> &res, bool closeAfter, std::shared_ptr<void> token);
    void afterWrite(beast::error_code ec, bool closeAfter);

    // Writing a streamed body (kivs_drogon_server_session_stream.h).
    // A streamed body: the head, then one block at a time as the stream gives it, each with a
    // fresh write time-out, so a long body to a slow but steady client is not cut by the time-out
    // of a whole answer. The connection closes after the body; a cut of the stream closes it at
    // once from whichever thread cut it, through this connection's own strand.
    void writeStream(const std::shared_ptr<StreamedBody> &body, bool head);
    void writeStreamBlock(const std::shared_ptr<StreamedBody> &body);
    // The stream gave its last block: the body's end, or the connection's close when it ended short.
    void writeStreamEnd(const std::shared_ptr<StreamedBody> &body);
    void endStream(const std::shared_ptr<StreamedBody> &body);

    void close() { self().shutdown(); }

    const KivsDrogonApp::Impl &m_app;
    const KivsDrogonApp &m_router;
    beast::flat_buffer m_buffer;
    std::optional<KivsBeastRequestParser> m_parser;
    KivsBeastRequestGuard m_guard;
    std::shared_ptr<KivsBodyBudgetShare> m_budgetShare;
    bool m_drainAfterAnswer = false;
    std::chrono::steady_clock::time_point m_drainUntil;
    QString m_peerAddress;
};

} // namespace kivshost
