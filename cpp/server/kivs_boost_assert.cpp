// Where Boost's assertions end in builds that keep them (debug and sanitizer builds, the fuzz
// targets): every failed assertion aborts as the standard one would, except one known-wrong
// check in Beast's chunked-body parser.
#include <boost/assert.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Beast (1.81) re-enters the final chunk of a chunked body asserting that at least five bytes are
// buffered, but a final chunk "0\r\n" whose trailer is still arriving can be re-entered with four
// ("0\r\n\r"); the code after the check handles that by asking for more bytes. A client that
// splits its last chunk there must not abort a debug or sanitizer build of the server.
bool knownWrongBeastCheck(const char *expr, const char *file)
{
    return std::strcmp(expr, "n >= 5") == 0 && std::strstr(file, "beast/http/impl/basic_parser.ipp") != nullptr;
}

} // namespace

namespace boost {

void assertion_failed(char const *expr, char const *function, char const *file, long line)
{
    if (knownWrongBeastCheck(expr, file))
        return;
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
    std::abort();
}

void assertion_failed_msg(char const *expr, char const *msg, char const *function, char const *file, long line)
{
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
    std::abort();
}

} // namespace boost
