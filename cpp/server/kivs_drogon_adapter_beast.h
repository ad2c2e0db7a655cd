// The framework side of the adapter: the server host hands a parsed Beast request and the facts
// of its connection in, and writes the Beast response it gets back. Include this only where the
// framework is needed (each file that includes Beast is slow to compile).
#pragma once
#include "base/kivs_drogon_adapter.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

using KivsBeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using KivsBeastResponse = boost::beast::http::response<boost::beast::http::string_body>;
using KivsBeastStreamResponse = boost::beast::http::response<boost::beast::http::buffer_body>;
using KivsBeastRequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// ---- reading requests ----------------------------------------------------------------------

// The request-body bytes held in memory by all connections together, against one cap, so that
// many slow uploads cannot take the process's memory between them. Thread-safe.
class KivsBodyBudget {
public:
    explicit KivsBodyBudget(std::uint64_t cap) : m_cap(cap) {}
    // Takes `bytes` when they fit under the cap; false (nothing taken) otherwise.
    bool take(std::uint64_t bytes);
    void give(std::uint64_t bytes);
    std::uint64_t held() const { return m_held.load(); }
    std::uint64_t cap() const { return m_cap; }

private:
    const std::uint64_t m_cap;
    std::atomic<std::uint64_t> m_held{0};
};

// One request's share of the budget; given back when the share is destroyed.
class KivsBodyBudgetShare {
public:
    explicit KivsBodyBudgetShare(std::shared_ptr<KivsBodyBudget> budget) : m_budget(std::move(budget)) {}
    ~KivsBodyBudgetShare();
    KivsBodyBudgetShare(const KivsBodyBudgetShare &) = delete;
    KivsBodyBudgetShare &operator=(const KivsBodyBudgetShare &) = delete;
    bool take(std::uint64_t bytes);

private:
    std::shared_ptr<KivsBodyBudget> m_budget;
    std::uint64_t m_taken = 0;
};

// What a request's reader enforces beyond Beast's header and body limits, for one request at a
// time (arm() again for the next one; the guard must outlive the parser it armed):
// - the read buffer holds at most `headerBytes`, so neither a header nor any chunk framing can
//   grow without bound;
// - a chunked body's trailer section must be empty: Beast would add trailer fields to the headers
//   after the head was checked, and throws on one too long for its field table;
// - the bytes of every chunk are first taken from the body budget.
class KivsBeastRequestGuard {
public:
    enum class Refusal { None, Trailer, Budget };

    KivsBeastRequestGuard() = default;
    KivsBeastRequestGuard(const KivsBeastRequestGuard &) = delete;
    KivsBeastRequestGuard &operator=(const KivsBeastRequestGuard &) = delete;

    // `parser` is read from `buffer`; `share` (may be null: no budget) receives the chunk bytes.
    void arm(KivsBeastRequestParser &parser, boost::beast::flat_buffer &buffer, std::size_t headerBytes,
             std::uint64_t bodyBytes, KivsBodyBudgetShare *share);
    // Why the parser stopped with an error, when it was this guard.
    Refusal refusal() const { return m_refusal; }

private:
    void onChunkHeader(std::uint64_t size, boost::beast::string_view extensions, boost::beast::error_code &ec);

    std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code &)> m_onChunkHeader;
    const boost::beast::flat_buffer *m_buffer = nullptr;
    KivsBodyBudgetShare *m_share = nullptr;
    Refusal m_refusal = Refusal::None;
};

// A refusal decided on the request head before any of its body is read.
struct KivsBeastHeadRefusal {
    int status = 0;  // 0: the request may go on
    const char *err = "";
};

// - "Transfer-Encoding" other than exactly one final "chunked": 400 when "chunked" is not the
//   last coding (or is repeated), or comes with "Content-Length"; 501 for any other coding (the
//   server decodes none), so a body is never read as the next request.
// - A path holding an encoded slash ("%2F") or NUL ("%00"): 400. Routes match the path as sent,
//   so an encoded slash could only smuggle a segment boundary past them.
KivsBeastHeadRefusal kivsBeastHeadRefusal(const boost::beast::http::request_header<> &head);

// Facts of the connection the request arrived on.
struct KivsDrogonConnectionFacts {
    QString peerAddress;         // direct TCP peer, e.g. endpoint.address().to_string()
    QString tlsPeerFingerprint;  // hex SHA-256 of the peer certificate; empty without one
};

KivsDrogonRequest kivsDrogonRequestFromBeast(const KivsBeastRequest &request,
                                             const KivsDrogonConnectionFacts &connection);

// Shorthands for handlers that only need the records.
KivsHttpRequestMeta kivsDrogonRequestMeta(const KivsBeastRequest &request,
                                          const KivsDrogonConnectionFacts &connection);
KivsHttpRequest kivsDrogonHttpRequest(const KivsBeastRequest &request,
                                      const KivsDrogonConnectionFacts &connection);

// The Beast response for `response`, answering a request of HTTP `version` (11 for 1.1), with
// Content-Length set from the body. A header that does not fit a head (over 64 KiB) turns the
// whole answer into 500 "internal_error": a part of it cannot be sent.
KivsBeastResponse kivsDrogonBeastResponse(const KivsDrogonResponse &response, unsigned version,
                                          bool keepAlive);
// The head of a response whose body is pulled from a stream (KivsDrogonResponse::bodyStream): its
// headers as kivsDrogonBeastResponse sets them, "Content-Length" from `bodyLength` (chunked when
// it is -1) and the connection closed after it. The host fills the body block by block. Empty when
// a header does not fit: the host then answers 500 and sends none of the body.
std::optional<KivsBeastStreamResponse> kivsDrogonBeastStreamHead(const KivsDrogonResponse &response,
                                                                 unsigned version);
// The same for a response record (through kivsDrogonResponse, so its Content-Type rule holds).
KivsBeastResponse kivsDrogonBeastResponse(const KivsHttpResponse &response, unsigned version,
                                          bool keepAlive);
