#include "server/kivs_drogon_adapter_beast.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <cstring>
#include <stdexcept>

namespace http = boost::beast::http;

namespace {

QByteArray bytes(boost::beast::string_view text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// A dual-stack listener reports IPv4 clients as ::ffff:a.b.c.d; the loopback test and the
// audit want the plain IPv4 form.
QString plainPeerAddress(const QString &peer)
{
    QHostAddress address;
    if (!address.setAddress(peer))
        return peer.trimmed();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4 && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(v4).toString();
    return address.toString();
}

// Header text must not be able to start another header or end the head early.
bool safeHeaderText(const QByteArray &text)
{
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

bool safeHeaderName(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == ':')
            return false;
    }
    return true;
}

// These answers carry no body; Beast refuses to frame one.
bool bodyless(unsigned status)
{
    return status < 200 || status == 204 || status == 304;
}

// HTTP forbids any Content-Length on an informational or a 204 answer (RFC 9110 section 8.6).
bool withoutLength(unsigned status)
{
    return status < 200 || status == 204;
}

} // namespace

KivsDrogonRequest kivsDrogonRequestFromBeast(const KivsBeastRequest &request,
                                             const KivsDrogonConnectionFacts &connection)
{
    KivsDrogonRequest r;
    r.method = bytes(request.method_string());
    QByteArray target = bytes(request.target());
    const qsizetype hash = target.indexOf('#');
    if (hash >= 0)
        target.truncate(hash);
    const qsizetype question = target.indexOf('?');
    const QByteArray rawPath = question < 0 ? target : target.left(question);
    r.query = question < 0 ? QByteArray() : target.mid(question + 1);
    // Routes match the path as sent: decoding first would let "%2F" pose as a segment boundary.
    r.path = QString::fromUtf8(rawPath);
    for (const auto &field : request) {
        const QByteArray name = bytes(field.name_string());
        const QByteArray value = bytes(field.value());
        r.headers.append({name, value});
        if (name.compare("Cookie", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &item : value.split(';')) {
            const QByteArray cookie = item.trimmed();
            const qsizetype eq = cookie.indexOf('=');
            if (eq <= 0)
                continue;
            r.cookies.append({cookie.left(eq).trimmed(), cookie.mid(eq + 1).trimmed()});
        }
    }
    r.body = QByteArray(request.body().data(), static_cast<qsizetype>(request.body().size()));
    r.peerAddress = plainPeerAddress(connection.peerAddress);
    r.tlsPeerFingerprint = connection.tlsPeerFingerprint;
    return r;
}

KivsHttpRequestMeta kivsDrogonRequestMeta(const KivsBeastRequest &request,
                                          const KivsDrogonConnectionFacts &connection)
{
    return kivsDrogonRequestMeta(kivsDrogonRequestFromBeast(request, connection));
}

KivsHttpRequest kivsDrogonHttpRequest(const KivsBeastRequest &request,
                                      const KivsDrogonConnectionFacts &connection)
{
    return kivsDrogonHttpRequest(kivsDrogonRequestFromBeast(request, connection));
}

namespace {

// The head of `response` in `out`; false when a header does not fit one (Beast holds no name or
// value over 64 KiB and throws for one), and `out` is then to be thrown away.
bool fillBeastResponse(const KivsDrogonResponse &response, unsigned version, bool keepAlive, KivsBeastResponse &out)
{
    out.version(version);
    const bool validStatus = response.status >= 100 && response.status <= 999;
    out.result(static_cast<unsigned>(validStatus ? response.status : 500));
    try {
        if (!response.contentType.isEmpty() && safeHeaderText(response.contentType))
            out.set(http::field::content_type,
                    boost::beast::string_view(response.contentType.constData(),
                                              static_cast<size_t>(response.contentType.size())));
        for (const auto &[name, value] : response.headers) {
            // The body is sent whole, so its framing is the server's to set.
            if (!safeHeaderName(name) || !safeHeaderText(value)
                || name.compare("Content-Length", Qt::CaseInsensitive) == 0
                || name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
                continue;
            out.insert(boost::beast::string_view(name.constData(), static_cast<size_t>(name.size())),
                       boost::beast::string_view(value.constData(), static_cast<size_t>(value.size())));
        }
    } catch (const std::length_error &e) {
        qCritical("answer %d not sent: a header does not fit (%s)", response.status, e.what());
        return false;
    }
    if (!bodyless(out.result_int()))
        out.body().assign(response.body.constData(), static_cast<size_t>(response.body.size()));
    out.keep_alive(keepAlive);
    if (withoutLength(out.result_int())) {
        out.erase(http::field::content_length);
        out.erase(http::field::transfer_encoding);
    } else {
        out.prepare_payload();
    }
    return true;
}

} // namespace

KivsBeastResponse kivsDrogonBeastResponse(const KivsDrogonResponse &response, unsigned version,
                                          bool keepAlive)
{
    KivsBeastResponse out;
    if (fillBeastResponse(response, version, keepAlive, out))
        return out;
    KivsBeastResponse failed;
    fillBeastResponse(kivsDrogonJsonErr(QStringLiteral("internal_error"), 500), version, keepAlive, failed);
    return failed;
}

std::optional<KivsBeastStreamResponse> kivsDrogonBeastStreamHead(const KivsDrogonResponse &response,
                                                                 unsigned version)
{
    KivsDrogonResponse headersOnly = response;
    headersOnly.body.clear();
    headersOnly.bodyFile.clear();
    headersOnly.bodyStream.reset();
    KivsBeastResponse head;
    if (!fillBeastResponse(headersOnly, version, false, head))
        return std::nullopt;
    KivsBeastStreamResponse out;
    out.version(version);
    out.result(head.result_int());
    for (const auto &field : head) {
        if (field.name() != http::field::content_length && field.name() != http::field::connection)
            out.insert(field.name_string(), field.value());
    }
    out.keep_alive(false);
    if (response.bodyLength >= 0)
        out.content_length(static_cast<std::uint64_t>(response.bodyLength));
    else
        out.chunked(true);
    out.body().data = nullptr;
    out.body().more = true;
    return out;
}

KivsBeastResponse kivsDrogonBeastResponse(const KivsHttpResponse &response, unsigned version,
                                          bool keepAlive)
{
    return kivsDrogonBeastResponse(kivsDrogonResponse(response), version, keepAlive);
}

// ---- reading requests ----------------------------------------------------------------------

bool KivsBodyBudget::take(std::uint64_t bytes)
{
    std::uint64_t held = m_held.load();
    do {
        if (bytes > m_cap || held > m_cap - bytes)
            return false;
    } while (!m_held.compare_exchange_weak(held, held + bytes));
    return true;
}

void KivsBodyBudget::give(std::uint64_t bytes)
{
    m_held.fetch_sub(bytes);
}

KivsBodyBudgetShare::~KivsBodyBudgetShare()
{
    if (m_budget && m_taken > 0)
        m_budget->give(m_taken);
}

bool KivsBodyBudgetShare::take(std::uint64_t bytes)
{
    if (!m_budget || bytes == 0)
        return true;
    if (!m_budget->take(bytes))
        return false;
    m_taken += bytes;
    return true;
}

void KivsBeastRequestGuard::arm(KivsBeastRequestParser &parser, boost::beast::flat_buffer &buffer,
                                std::size_t headerBytes, std::uint64_t bodyBytes, KivsBodyBudgetShare *share)
{
    m_buffer = &buffer;
    m_share = share;
    m_refusal = Refusal::None;
    // A buffer never holds more than it has to: a request head, a chunk's framing line, or a
    // part of a body on its way into the request. Keep what pipelined bytes it already holds.
    buffer.max_size(std::max<std::size_t>(headerBytes, buffer.size()));
    parser.header_limit(static_cast<std::uint32_t>(headerBytes));
    parser.body_limit(bodyBytes);
    if (!m_onChunkHeader) {
        m_onChunkHeader = [this](std::uint64_t size, boost::beast::string_view extensions,
                                 boost::beast::error_code &ec) { onChunkHeader(size, extensions, ec); };
    }
    // Beast keeps a reference to the callable, which lives as long as this guard.
    parser.on_chunk_header(m_onChunkHeader);
}

void KivsBeastRequestGuard::onChunkHeader(std::uint64_t size, boost::beast::string_view extensions,
                                          boost::beast::error_code &ec)
{
    if (size > 0) {
        if (m_share && !m_share->take(size)) {
            m_refusal = Refusal::Budget;
            ec = http::error::body_limit;
        }
        return;
    }
    // The last chunk. Beast calls this once the whole trailer section is in the buffer, before it
    // parses the fields, with the extensions pointing into the buffer: the last-chunk line ends
    // with CRLF right after them, and an empty trailer section is one more CRLF.
    const auto data = m_buffer ? m_buffer->data() : boost::asio::const_buffer();
    const char *begin = static_cast<const char *>(data.data());
    const char *end = begin ? begin + data.size() : nullptr;
    const char *at = extensions.data() + extensions.size();
    const bool inBuffer = begin && at >= begin && at <= end;
    if (!inBuffer || end - at < 4 || std::memcmp(at, "\r\n\r\n", 4) != 0) {
        m_refusal = Refusal::Trailer;
        ec = http::error::bad_chunk;
    }
}

KivsBeastHeadRefusal kivsBeastHeadRefusal(const boost::beast::http::request_header<> &head)
{
    // Every coding named by every Transfer-Encoding field, in order.
    QList<QByteArray> codings;
    bool framed = false;
    bool lengthToo = false;
    for (const auto &field : head) {
        if (field.name() == http::field::content_length)
            lengthToo = true;
        if (field.name() != http::field::transfer_encoding)
            continue;
        framed = true;
        for (const QByteArray &item : bytes(field.value()).split(',')) {
            const qsizetype semicolon = item.indexOf(';');
            const QByteArray coding = (semicolon < 0 ? item : item.left(semicolon)).trimmed().toLower();
            if (!coding.isEmpty())
                codings << coding;
        }
    }
    if (framed) {
        const bool chunkedLastOnly = !codings.isEmpty() && codings.last() == "chunked" && codings.count("chunked") == 1;
        if (!chunkedLastOnly && codings.contains("chunked"))
            return {400, "bad_request"};  // chunked not last, or twice: the framing is unclear
        if (codings.isEmpty() || lengthToo)
            return {400, "bad_request"};
        if (codings.size() != 1 || !chunkedLastOnly)
            return {501, "unsupported_transfer_coding"};
    }

    QByteArray target = bytes(head.target());
    const qsizetype query = target.indexOf('?');
    if (query >= 0)
        target.truncate(query);
    const QByteArray lower = target.toLower();
    if (lower.contains("%2f") || lower.contains("%00"))
        return {400, "bad_request"};
    return {};
}
