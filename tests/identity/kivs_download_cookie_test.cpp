// The browser download credential: which cookie piece counts, how its value is decoded, and that
// an Authorization header always wins over it.
#include "identity/kivs_request_gate.h"

#include <gtest/gtest.h>

// Checks the two steps that let a cookie stand in for an Authorization header. kivsCookieValue
// picks one piece out of a Cookie header and decodes it, giving an empty result when no piece
// fits; kivsTakeDownloadCookie writes the value into the request's authorization as a bearer
// token, but only where none is present.
TEST(DownloadCookie, ReadsTheFirstExactlyNamedPieceDecoded)
{
    struct Case {
        const char *header;
        const char *expected;
    } cases[] = {
        {"theme=dark; kiv_download_token=a%2Bb+c; kiv_download_token=second", "a+b+c"},
        {" kiv_download_token = tok ", "tok"},
        {"Kiv_Download_Token=upper", ""},
        {"=kiv_download_token; kiv_download_token; other=1", ""},
        {"=x; noequals; kiv_download_token=after", "after"},
        {"kiv_download_token=", ""},
        {"", ""},
        {"kiv_download_token=%E6%8A%A5", "\xE6\x8A\xA5"},
    };
    // The first row also shows the decoding: a%2Bb+c gives a+b+c, so escapes are decoded but a
    // plain + is not turned into a space.
    for (const Case &c : cases)
        EXPECT_EQ(kivsCookieValue(c.header, "kiv_download_token"), QByteArray(c.expected)) << c.header;
}

TEST(DownloadCookie, StandsForAMissingAuthorizationOnly)
{
    KivsHttpRequestMeta withHeader;
    withHeader.authorization = "Bearer header-token";
    kivsTakeDownloadCookie("kiv_download_token=cookie-token", &withHeader);
    EXPECT_EQ(withHeader.authorization, QByteArray("Bearer header-token"));

    KivsHttpRequestMeta bare;
    kivsTakeDownloadCookie("kiv_download_token=cookie-token", &bare);
    EXPECT_EQ(bare.authorization, QByteArray("Bearer cookie-token"));

    // An empty cookie must leave the header empty, not turn it into "Bearer " without a token.
    KivsHttpRequestMeta emptyCookie;
    kivsTakeDownloadCookie("kiv_download_token=", &emptyCookie);
    EXPECT_TRUE(emptyCookie.authorization.isEmpty());
}
