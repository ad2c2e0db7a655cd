// Feeds raw bytes to the server's request reader as a connection would: Beast's request parser
// armed by the connection's guard (bounded read buffer, no trailer fields, body budget), read
// through http::read in small pieces; a complete request then goes through the head checks and
// the adapter's conversions. An exception escaping, a crash or a memory error is a finding.
#include "server/kivs_drogon_adapter_beast.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A blocking stream over the input that hands out at most `step` bytes per read, so the parser
// sees the request arrive in pieces.
class PieceStream {
public:
    PieceStream(const uint8_t *data, size_t size, size_t step) : m_data(data), m_size(size), m_step(step) {}

    template <class MutableBuffers>
    size_t read_some(const MutableBuffers &buffers, beast::error_code &ec)
    {
        if (m_at >= m_size) {
            ec = asio::error::eof;
            return 0;
        }
        const size_t n = asio::buffer_copy(buffers, asio::buffer(m_data + m_at, std::min(m_step, m_size - m_at)));
        m_at += n;
        ec = {};
        return n;
    }
    template <class MutableBuffers>
    size_t read_some(const MutableBuffers &buffers)
    {
        beast::error_code ec;
        const size_t n = read_some(buffers, ec);
        if (ec)
            throw beast::system_error(ec);
        return n;
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_step;
    size_t m_at = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks the size of the pieces the request arrives in.
    if (size < 1)
        return 0;
    const size_t step = size_t(data[0] % 64) * 97 + 1;
    PieceStream stream(data + 1, size - 1, step);

    // The cap is small so the fuzzer reaches the budget refusals too.
    auto budget = std::make_shared<KivsBodyBudget>(1 << 16);
    beast::flat_buffer buffer;
    // Keep-alive: requests are read one after another from the same bytes.
    for (int i = 0; i < 4; ++i) {
        KivsBodyBudgetShare share(budget);
        KivsBeastRequestParser parser;
        KivsBeastRequestGuard guard;
        guard.arm(parser, buffer, 64 * 1024, 16 * 1024 * 1024, &share);
        beast::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        if (ec)
            return 0;
        if (kivsBeastHeadRefusal(parser.get()).status != 0)
            return 0;
        if (const auto length = parser.content_length(); length && !share.take(*length))
            return 0;
        http::read(stream, buffer, parser, ec);
        if (ec)
            return 0;
        KivsBeastRequest request = parser.release();
        for (const char *peer : {"127.0.0.1", "192.0.2.1"}) {
            const KivsDrogonConnectionFacts facts{QString::fromLatin1(peer), QString()};
            const KivsDrogonRequest r = kivsDrogonRequestFromBeast(request, facts);
            const KivsHttpRequestMeta meta = kivsDrogonRequestMeta(r);
            const KivsHttpRequest record = kivsDrogonHttpRequest(r);
            // The front proxy's original-request headers count only for its own sub-requests from
            // this host.
            if (!kivsDrogonHonoursOriginalRequestHeaders(r)
                && (!meta.originalUri.isEmpty() || !record.originalUri.isEmpty() || !record.originalMethod.isEmpty()))
                std::abort();
        }
    }
    if (budget->held() != 0)
        std::abort();
    return 0;
}
