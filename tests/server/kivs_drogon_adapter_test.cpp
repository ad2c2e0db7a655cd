// The adapter over real Beast request and response objects.
#include "base/kivs_storage_error.h"
#include "server/kivs_drogon_adapter_beast.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <optional>

namespace http = boost::beast::http;

namespace {

// Headers come as a list of pairs, not a map, and go in with insert, which adds a line beside one
// of the same name instead of replacing it. The cookie test needs this: it sends two Cookie lines
// in a fixed order.
KivsBeastRequest beastRequest(http::verb verb, const std::string &target,
                              std::initializer_list<std::pair<std::string, std::string>> headers,
                              const std::string &body = {})
{
    // 11 is how Beast writes HTTP/1.1; the response tests pass the same number.
    KivsBeastRequest req{verb, target, 11};
    for (const auto &[name, value] : headers)
        req.insert(name, value);
    req.body() = body;
    // Must follow the body: it sets Content-Length from the body's size at this moment, so a body
    // assigned later would leave the header wrong.
    req.prepare_payload();
    return req;
}

// The default peer is not loopback, so a test that wants X-Real-IP or the X-Original headers to
// count has to name a loopback peer itself.
KivsDrogonRequest adapt(const KivsBeastRequest &req, const QString &peer = "10.0.0.9",
                        const QString &fingerprint = {})
{
    // The peer address and certificate fingerprint are facts of the connection, handed in beside
    // the message, so no header can set them.
    return kivsDrogonRequestFromBeast(req, KivsDrogonConnectionFacts{peer, fingerprint});
}

TEST(KivsDrogonAdapter, SourceAddressTrustsXRealIpOnlyFromLoopback)
{
    struct Case {
        const char *peer;
        const char *realIp;  // nullptr: no header
        const char *expected;
    } cases[] = {
        {"10.0.0.5", "192.0.2.7", "10.0.0.5"},
        {"127.0.0.1", "2001:db8::1", "2001:db8::1"},
        {"127.0.0.1", " 192.0.2.7 ", "192.0.2.7"},
        {"127.0.0.1", "not-an-ip", "127.0.0.1"},
        {"127.0.0.1", nullptr, "127.0.0.1"},
        {"::1", "2001:DB8:0:0::1", "2001:db8::1"},
        {"::ffff:127.0.0.1", "192.0.2.7", "192.0.2.7"},  // dual-stack form of loopback
        {"127.0.0.2", "192.0.2.7", "127.0.0.2"},
        {"", nullptr, "unknown"},
    };
    for (const auto &c : cases) {
        // Every case also carries X-Forwarded-For, and no expected value is its address: that
        // header has no say, even from loopback.
        auto req = beastRequest(http::verb::get, "/x", {{"X-Forwarded-For", "198.51.100.1"}});
        if (c.realIp)
            req.insert("X-Real-IP", c.realIp);
        const KivsDrogonRequest r = adapt(req, c.peer);
        // The meta and the full record are built by separate calls, and both must name the same
        // source; otherwise two parts of the server could judge one request by different
        // addresses.
        EXPECT_EQ(kivsDrogonRequestMeta(r).sourceIp, c.expected) << c.peer;
        EXPECT_EQ(kivsDrogonHttpRequest(r).sourceIp, c.expected) << c.peer;
    }
}

// The front proxy's "X-Original-Method" and "X-Original-URI" count only on its authorisation
// routes and only from this host; anywhere else (and from any other peer) the request's own
// method counts and the original URI is empty, so a client cannot pick the action its access
// rules judge.
TEST(KivsDrogonAdapter, OriginalRequestHeadersCountOnlyOnProxyAuthorisationFromLoopback)
{
    // The last row guards the route prefix: "/internal/nginx/v1/authx" begins with the same
    // letters as the authorisation routes but has no slash after "auth", so a plain prefix test
    // without the slash would wrongly honour it, peer and headers being otherwise in order.
    struct Case {
        const char *path;
        const char *peer;
        bool honoured;
    } cases[] = {
        {"/internal/nginx/v1/auth/download", "127.0.0.1", true},
        {"/internal/nginx/v1/auth/upload", "::1", true},
        {"/internal/nginx/v1/auth/download", "::ffff:127.0.0.1", true},
        {"/internal/nginx/v1/auth/download", "10.0.0.9", false},
        {"/api/v2/organization-access/users/create", "127.0.0.1", false},
        {"/api/v2/organization-access/users/create", "10.0.0.9", false},
        {"/internal/nginx/v1/authx", "127.0.0.1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " from " + c.peer);
        // The query is added only to the target, while the path is expected without it below. The
        // mixed spelling of the two header names shows that they are found whatever their case.
        auto req = beastRequest(http::verb::post, std::string(c.path) + "?q=1",
                                {{"x-original-method", "  get "}, {"X-Original-URI", " /a?b "},
                                 {"Authorization", "Bearer abc"}},
                                "body");
        const KivsDrogonRequest r = adapt(req, QString::fromLatin1(c.peer));
        const KivsHttpRequestMeta meta = kivsDrogonRequestMeta(r);
        const KivsHttpRequest rec = kivsDrogonHttpRequest(r);
        EXPECT_EQ(meta.path, QLatin1String(c.path));
        EXPECT_EQ(meta.authorization, "Bearer abc");
        EXPECT_EQ(meta.body, "body");
        // The record keeps both methods apart, its own in method and the proxy's in
        // originalMethod, whereas the meta has a single method field that the proxy's value
        // replaces when honoured.
        EXPECT_EQ(rec.method, "POST");
        if (c.honoured) {
            EXPECT_EQ(meta.method, "GET");
            EXPECT_EQ(meta.originalUri, "/a?b");  // Beast drops the blanks around field values
            EXPECT_EQ(rec.originalMethod, "GET");
            EXPECT_EQ(rec.originalUri, "/a?b");
            EXPECT_EQ(rec.headers.value("X-Original-URI"), "/a?b");
        } else {
            EXPECT_EQ(meta.method, "POST");
            EXPECT_TRUE(meta.originalUri.isEmpty());
            EXPECT_TRUE(rec.originalMethod.isEmpty());
            EXPECT_TRUE(rec.originalUri.isEmpty());
            // Headers that do not count are left out of the header map as well, so code reading
            // the map instead of the originalMethod and originalUri fields cannot pick them up by
            // mistake.
            EXPECT_FALSE(rec.headers.contains("X-Original-URI"));
            EXPECT_FALSE(rec.headers.contains("X-Original-Method"));
        }
    }

    // The record keeps the proxy's method untrimmed (upper-cased only).
    KivsDrogonRequest direct;
    // Filled in by hand because a request built through Beast would already have lost the blanks
    // around its header values, and the difference between trimming and keeping them could not be
    // seen.
    direct.method = "put";
    direct.path = QStringLiteral("/internal/nginx/v1/auth/download");
    direct.peerAddress = QStringLiteral("127.0.0.1");
    direct.headers = {{"X-Original-Method", " get "}, {"X-Original-URI", " /u "}};
    const KivsHttpRequest rec = kivsDrogonHttpRequest(direct);
    EXPECT_EQ(rec.method, "PUT");
    EXPECT_EQ(rec.originalMethod, " GET ");
    EXPECT_EQ(rec.originalUri, " /u ");

    // An ordinary request without any of the proxy's headers: the meta takes its method from the
    // Beast verb.
    const auto plain = beastRequest(http::verb::patch, "/p", {});
    EXPECT_EQ(kivsDrogonRequestMeta(adapt(plain)).method, "PATCH");
}

// A client's request identity is kept when it has 1 to 128 characters after trimming; otherwise a
// new UUID takes its place. An overlong one is replaced whole, not cut, since a cut value would
// match neither the client's records nor a fresh identity.
TEST(KivsDrogonAdapter, RequestIdentityLengths)
{
    const std::string exact(128, 'a');
    const std::string tooLong(129, 'b');
    struct Case {
        std::string value;
        bool kept;
    } cases[] = {{exact, true}, {tooLong, false}, {"   ", false}, {" id-1 ", true}};
    for (const auto &c : cases) {
        const auto req = beastRequest(http::verb::get, "/", {{"X-Kiv-Request-Identity", c.value}});
        const QString identity = kivsDrogonRequestMeta(adapt(req)).requestIdentity;
        if (c.kept) {
            EXPECT_EQ(identity, QString::fromStdString(c.value).trimmed());
        } else {
            // 36 characters is a UUID of 32 hex digits and four hyphens, without the braces QUuid
            // writes by default.
            EXPECT_EQ(identity.size(), 36) << c.value;
            EXPECT_FALSE(QUuid::fromString(identity).isNull()) << identity.toStdString();
            EXPECT_EQ(identity, identity.toLower());
        }
    }
    // Without the header, adapting the same Beast request twice gives two identities. The value
    // cannot be worked out again later, so code that needs it in several places must hold on to
    // the first meta.
    const auto none = beastRequest(http::verb::get, "/", {});
    EXPECT_NE(kivsDrogonRequestMeta(adapt(none)).requestIdentity,
              kivsDrogonRequestMeta(adapt(none)).requestIdentity);
}

TEST(KivsDrogonAdapter, HeaderMapHoldsOnlySelectedHeadersUnderTheirSpelling)
{
    // Names are sent in lower case and read back below in the map's own spelling: the lookup in
    // the request ignores case, but the key stored is the fixed one. A new header that handlers
    // should see has to be among the selected ones, or it vanishes here as X-Other does.
    const auto req = beastRequest(http::verb::get, "/",
                                  {{"authorization", "Bearer t"}, {"x-kiv-content-length", "9"},
                                   {"X-Other", "no"}, {"Host", "h"}, {"X-Kiv-Download-Probe", ""}});
    const KivsHttpRequest rec = kivsDrogonHttpRequest(adapt(req));
    EXPECT_EQ(rec.headers.value("Authorization"), "Bearer t");
    EXPECT_EQ(rec.headers.value("X-Kiv-Content-Length"), "9");
    EXPECT_EQ(rec.headers.value("Host"), "h");
    EXPECT_FALSE(rec.headers.contains("X-Other"));
    EXPECT_FALSE(rec.headers.contains("X-Kiv-Download-Probe"));  // empty values are left out
}

TEST(KivsDrogonAdapter, CookieHeaderRebuiltFromParsedCookies)
{
    // The first Cookie line is empty; the cookies parsed from the second still reach the map.
    auto req = beastRequest(http::verb::get, "/", {{"Cookie", ""}, {"Cookie", "sid=1; lang=zh"}});
    KivsHttpRequest rec = kivsDrogonHttpRequest(adapt(req));
    EXPECT_EQ(rec.headers.value("Cookie"), "sid=1; lang=zh");

    // This request has cookies but no Cookie header at all, which proves that the map's value is
    // joined from the parsed list, name=value pairs in list order with "; " between them.
    KivsDrogonRequest direct;
    direct.method = "GET";
    direct.cookies = {{"a", "1"}, {"b", "2"}};
    EXPECT_EQ(kivsDrogonHttpRequest(direct).headers.value("Cookie"), "a=1; b=2");
}

// The three readers differ in what they make of a missing or bad body. The "OrEmpty" one accepts
// no body and merges the query parameters in, the plain one calls an empty body "bad_json", and
// the lenient one returns an empty object and has no way to report an error.
TEST(KivsDrogonAdapter, JsonBodyReaders)
{
    QString err;
    auto empty = adapt(beastRequest(http::verb::post, "/p?a=1&b=2", {}));
    QJsonObject o = kivsDrogonParseJsonBodyOrEmpty(empty, &err);
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(o, QJsonObject({{"a", "1"}, {"b", "2"}}));

    // On a clash the body wins: "a" is the number 5 from the body, not "1" from the query. "b" is
    // only in the query, so it is added, and as a string, because query values carry no type.
    auto withBody = adapt(beastRequest(http::verb::post, "/p?a=1&b=2", {}, R"({"a":5})"));
    o = kivsDrogonParseJsonBodyOrEmpty(withBody, &err);
    EXPECT_EQ(o.value("a").toInt(), 5);
    EXPECT_EQ(o.value("b").toString(), "2");

    // One query with several edge cases: "%20" becomes a space but "+" stays a plus, the first "n"
    // beats the second, "x" without "=" is an empty string, and the pair without a name is
    // dropped. A body of only blanks counts as no body rather than as bad JSON.
    auto encoded = adapt(beastRequest(http::verb::get, "/p?n=a%20b+c&n=second&x&=v", {}, " \n"));
    o = kivsDrogonParseJsonBodyOrEmpty(encoded, &err);
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(o, QJsonObject({{"n", "a b+c"}, {"x", ""}}));

    // Valid JSON that is not an object is an error too, and the query is not returned in its
    // place: "a" is missing from the result although the URL has it.
    auto array = adapt(beastRequest(http::verb::post, "/p?a=1", {}, "[1,2]"));
    EXPECT_TRUE(kivsDrogonParseJsonBodyOrEmpty(array, &err).isEmpty());
    EXPECT_EQ(err, "bad_json");
    EXPECT_TRUE(kivsDrogonParseJsonBodyLenient(array).isEmpty());

    auto none = adapt(beastRequest(http::verb::post, "/p", {}));
    // Seeded with old text to show that success clears the error string, so a caller may reuse one
    // variable and test it after each call.
    err = "stale";
    EXPECT_TRUE(kivsDrogonParseJsonBodyOrEmpty(none, &err).isEmpty());
    EXPECT_TRUE(err.isEmpty());
    EXPECT_TRUE(kivsDrogonParseJsonBody(none, &err).isEmpty());
    EXPECT_EQ(err, "bad_json");

    auto good = adapt(beastRequest(http::verb::post, "/p", {}, R"({"u":"x"})"));
    EXPECT_EQ(kivsDrogonParseJsonBody(good, &err).value("u").toString(), "x");
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(kivsDrogonParseJsonBodyLenient(good).value("u").toString(), "x");
}

// Node authentication looks at the machine really connected. The peer is loopback, where sourceIp
// would take X-Real-IP, yet peerAddress stays 127.0.0.1.
TEST(KivsDrogonAdapter, NodeAuthContextUsesDirectPeerOnly)
{
    const auto req = beastRequest(http::verb::post, "/n",
                                  {{"X-Kiv-Node-Client-Subject", " CN=node-b "},
                                   {"x-kiv-node-client-verify", "SUCCESS"},
                                   {"X-Kiv-Node-Client-Fingerprint", " ab:cd "},
                                   {"X-Real-IP", "192.0.2.1"}});
    // The fingerprint handed in here belongs to the connection's own certificate and stays apart
    // from the one in the header, which speaks for the node behind the proxy. Both are trimmed and
    // keep their letter case; Beast trims only the header, so " AA11 " shows the adapter trimming
    // by itself.
    const NodeAuthRequestContext c =
        kivsDrogonNodeAuthRequestContext(adapt(req, "127.0.0.1", " AA11 "));
    EXPECT_EQ(c.clientSubject, "CN=node-b");
    EXPECT_EQ(c.clientVerify, "SUCCESS");
    EXPECT_EQ(c.clientFingerprint, "ab:cd");
    EXPECT_EQ(c.proxyCertificateFingerprint, "AA11");
    EXPECT_EQ(c.peerAddress, QHostAddress("127.0.0.1"));
}

// The response's own contentType and real body size override what its header list says about them,
// and headers that cannot be sent as one valid line are dropped while the rest still go out.
TEST(KivsDrogonAdapter, ResponsesCarryOneContentTypeAndSafeHeaders)
{
    KivsHttpResponse rec;
    rec.status = 200;
    rec.contentType = "text/plain";
    rec.body = "hello";
    // "content-type" competes with the contentType field and loses, whatever its case. X-Bad holds
    // a line break that would start a second header on the wire, so it is dropped whole rather
    // than shortened. The stated length 99 gives way to 5, the size of "hello"; a wrong length
    // would make the client wait for bytes that do not come.
    rec.headers = {{"content-type", "text/html"}, {"X-Kiv-A", "1"},
                   {"X-Bad", "a\r\nSet-Cookie: x=1"}, {"Content-Length", "99"}};
    const KivsBeastResponse out = kivsDrogonBeastResponse(rec, 11, true);
    EXPECT_EQ(out.result_int(), 200);
    EXPECT_EQ(std::distance(out.find(http::field::content_type), out.end()) > 0, true);
    EXPECT_EQ(out.count(http::field::content_type), 1u);
    EXPECT_EQ(out[http::field::content_type], "text/plain");
    EXPECT_EQ(out["X-Kiv-A"], "1");
    EXPECT_EQ(out.count("X-Bad"), 0u);
    EXPECT_EQ(out.count(http::field::set_cookie), 0u);
    EXPECT_EQ(out[http::field::content_length], "5");
    EXPECT_EQ(out.body(), "hello");
    EXPECT_TRUE(out.keep_alive());

    // HTTP allows a 204 neither a body nor a Content-Length, so both are left out even though a
    // body was set. "Bad Name" is dropped because a header name may not contain a space.
    KivsDrogonResponse noContent;
    noContent.status = 204;
    noContent.body = "ignored";
    noContent.headers = {{"Bad Name", "x"}, {"X-Ok", "y"}};
    const KivsBeastResponse empty = kivsDrogonBeastResponse(noContent, 11, false);
    EXPECT_EQ(empty.result_int(), 204);
    EXPECT_TRUE(empty.body().empty());
    EXPECT_EQ(empty.count(http::field::content_length), 0u);
    EXPECT_EQ(empty.count("Bad Name"), 0u);
    EXPECT_EQ(empty["X-Ok"], "y");
    // A status outside the valid range becomes 500 instead of being sent as it stands; 42 has only
    // two digits, and an HTTP status has three.
    KivsDrogonResponse badStatus;
    badStatus.status = 42;
    EXPECT_EQ(kivsDrogonBeastResponse(badStatus, 11, true).result_int(), 500);

    KivsHttpResponse noType;
    noType.status = 302;
    noType.headers = {{"Content-Type", "text/html"}, {"Location", "/x"}};
    // This is the step before Beast, from the server's record to the adapter's response. The type
    // header is set aside only in favour of a contentType field; here that is empty, so both
    // headers remain and the redirect keeps its type.
    const KivsDrogonResponse fw = kivsDrogonResponse(noType);
    EXPECT_TRUE(fw.contentType.isEmpty());
    EXPECT_EQ(fw.headers.size(), 2);  // without a type of its own the header passes through
}

// Beast holds no header value over 65,533 bytes. A longer one (a stored file name or type nobody
// bounded) must not escape as an exception, which would drop the connection with nothing sent:
// the whole answer becomes 500 "internal_error", and a streamed answer gets no head at all.
TEST(KivsDrogonAdapter, AHeaderTooLongForAHeadAnswers500)
{
    // The cases lie on either side of the limit, 65,533 fitting and 65,534 not, once in the
    // content type and once in another header, because both end up as header values in Beast.
    const struct {
        const char *what;
        qsizetype typeBytes;
        qsizetype headerBytes;
        bool fits;
    } cases[] = {
        {"both at the largest value", 65533, 65533, true},
        {"type one byte over", 65534, 10, false},
        {"header one byte over", 10, 65534, false},
        {"header of 70,000 bytes", 10, 70000, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        KivsDrogonResponse r;
        r.status = 200;
        // "text/" already takes five bytes, so typeBytes is the size of the whole value: 65,533
        // means 65,528 times "p".
        r.contentType = "text/" + QByteArray(c.typeBytes - 5, 'p');
        r.body = "bytes";
        r.headers = {{"Content-Disposition", QByteArray(c.headerBytes, 'd')}, {"Cache-Control", "no-store"}};
        KivsBeastResponse whole;
        ASSERT_NO_THROW(whole = kivsDrogonBeastResponse(r, 11, true));
        std::optional<KivsBeastStreamResponse> head;
        // A streamed head goes out before its body, so the length has to be declared in
        // bodyLength. The whole answer must be built first, since the same response object is
        // changed here.
        r.body.clear();
        r.bodyLength = 5;
        ASSERT_NO_THROW(head = kivsDrogonBeastStreamHead(r, 11));
        if (c.fits) {
            EXPECT_EQ(whole.result_int(), 200);
            EXPECT_EQ(whole.body(), "bytes");
            EXPECT_EQ(whole[http::field::content_disposition].size(), size_t(c.headerBytes));
            ASSERT_TRUE(head.has_value());
            EXPECT_EQ((*head)[http::field::content_type].size(), size_t(c.typeBytes));
            continue;
        }
        EXPECT_EQ(whole.result_int(), 500);
        EXPECT_EQ(whole.body(), R"({"err":"internal_error"})");
        EXPECT_EQ(whole[http::field::content_type], "application/json");
        EXPECT_EQ(whole.count(http::field::content_disposition), 0u);
        // Cache-Control would have fitted, yet it is gone: the error answer is built afresh and
        // takes nothing from the failed response except the connection's keep-alive choice.
        EXPECT_EQ(whole.count(http::field::cache_control), 0u);
        EXPECT_TRUE(whole.keep_alive());
        EXPECT_FALSE(head.has_value());
    }
}

// The envelopes as a client reads them off the wire: data under "data"; an error as {"err": text}
// with the whole text; a rate limit with its wait; a storage refusal in the storage error's form.
TEST(KivsDrogonAdapter, JsonEnvelopesAsSentOnTheWire)
{
    // The status is the caller's and is not fixed at 200; the body is compact JSON without blanks,
    // so it can be compared as text.
    const KivsDrogonResponse data = kivsDrogonJsonData(QJsonObject{{"k", "v"}, {"n", 2}}, 201);
    const KivsBeastResponse wire = kivsDrogonBeastResponse(data, 11, true);
    EXPECT_EQ(wire.result_int(), 201);
    EXPECT_EQ(wire[http::field::content_type], "application/json");
    EXPECT_EQ(wire.body(), R"({"data":{"k":"v","n":2}})");

    // What follows a colon depends on the code before it. For policy_rate_limited it is the wait
    // in milliseconds: ":9" gives 9, and no suffix gives 1000. For the storage error the detail
    // "disk gone" does not reach the client. In the database error the colon means nothing special
    // and the text is sent whole.
    const struct {
        const char *error;
        int status;
        const char *body;  // the whole JSON body
    } cases[] = {
        {"bad_json", 400, R"({"err":"bad_json"})"},
        {"user_role_tx_begin_failed:database is locked", 500, R"({"err":"user_role_tx_begin_failed:database is locked"})"},
        {"policy_rate_limited:9", 429,
         R"({"err":"policy_rate_limited","code":"policy_rate_limited","message":"当前传输已达到限速，请稍后继续","retryAfterMs":9})"},
        {"policy_rate_limited", 429,
         R"({"err":"policy_rate_limited","code":"policy_rate_limited","message":"当前传输已达到限速，请稍后继续","retryAfterMs":1000})"},
        {"storage_volume_unavailable:disk gone", 507,
         R"({"err":"storage_volume_unavailable","code":"storage_volume_unavailable","message":"服务器数据盘不可用，请联系管理员",)"
         R"("volumeRole":"","requiredBytes":0,"availableBytes":0,"retryable":true,"retryAfterSeconds":0})"},
    };
    for (const auto &c : cases) {
        const KivsDrogonResponse err = kivsDrogonJsonErr(QString::fromUtf8(c.error), c.status);
        const KivsBeastResponse out = kivsDrogonBeastResponse(err, 11, true);
        EXPECT_EQ(out.result_int(), c.status) << c.error;
        EXPECT_EQ(out[http::field::content_type], "application/json") << c.error;
        // Both sides are parsed before comparing, so the order of keys does not matter, only their
        // names and values.
        EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(out.body())).object(),
                  QJsonDocument::fromJson(QByteArray(c.body)).object())
            << c.error << " sent " << out.body();
        // The length counts bytes, not characters: the Chinese messages take three bytes for each
        // character in UTF-8, so a count taken from the QString would cut the body short.
        EXPECT_EQ(out[http::field::content_length], std::to_string(out.body().size())) << c.error;
    }
}

// An object already written as compact JSON goes out as the same answer as the object would:
// status, type, length and body; no text is the empty object.
TEST(KivsDrogonAdapter, DataWrittenAsBytesAnswersAsTheObject)
{
    // The bodies are compared byte for byte, and QJsonObject writes its keys in sorted order, so
    // the samples list theirs sorted. The lowest 64-bit integer, a fraction, an escaped line break
    // and non-ASCII text are the values most likely to be written differently on the two paths.
    const char *objects[] = {
        "{}",
        R"({"k":"v","n":2})",
        R"({"a":[1,2.5,null,{"b":true}],"z":-9223372036854775808,"名称":"文件\n"})",
        "",
    };
    for (const char *json : objects) {
        SCOPED_TRACE(json);
        const QByteArray bytes(json);
        const KivsBeastResponse fromObject =
            kivsDrogonBeastResponse(kivsDrogonJsonData(QJsonDocument::fromJson(bytes).object(), 202), 11, true);
        const KivsBeastResponse fromBytes = kivsDrogonBeastResponse(kivsDrogonJsonDataBytes(bytes, 202), 11, true);
        EXPECT_EQ(fromBytes.result_int(), 202);
        EXPECT_EQ(fromBytes.body(), fromObject.body());
        EXPECT_EQ(fromBytes[http::field::content_type], fromObject[http::field::content_type]);
        EXPECT_EQ(fromBytes[http::field::content_length], fromObject[http::field::content_length]);
        // Checked against the literal text as well, since the two paths could agree with each
        // other and both be wrong.
        EXPECT_EQ(fromBytes.body(), "{\"data\":" + std::string(bytes.isEmpty() ? "{}" : json) + "}");
    }
}

// Routes match the path as sent: decoding it first would let "%2F" pose as a segment boundary.
TEST(KivsDrogonAdapter, PathIsKeptAsSentAndQueryKeptRaw)
{
    // The fragment is cut off and the query is kept without its "?". Decoding happens only in
    // queryParameters(), where "%41" becomes "A".
    const KivsDrogonRequest r =
        adapt(beastRequest(http::verb::get, "/api/v2/a%20b?x=%41&y#frag", {}));
    EXPECT_EQ(r.path, "/api/v2/a%20b");
    EXPECT_EQ(r.query, "x=%41&y");
    EXPECT_EQ(r.queryParameters().value(0).second, "A");
    EXPECT_EQ(r.method, "GET");
}

// The same rules on a request that Beast parsed from raw bytes, rather than one assembled field by
// field as in most of the tests above.
TEST(KivsDrogonAdapter, RequestParsedFromTheWire)
{
    const std::string wire = "POST /api/v2/files/x?a=1&a=2 HTTP/1.1\r\n"
                             "Host: kiv.example\r\n"
                             "cookie: sid=abc; theme=dark\r\n"
                             "X-Real-IP: 192.0.2.44\r\n"
                             "Content-Length: 8\r\n"
                             "\r\n"
                             "{\"b\":[]}";
    http::request_parser<http::string_body> parser;
    // Without eager, put stops once the header is complete, and is_done() below would fail
    // although the body is in the same buffer.
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(wire), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(parser.is_done());
    const KivsDrogonRequest r = adapt(parser.get(), "::1");
    EXPECT_EQ(r.cookies.size(), 2);
    QString err;
    // The body's "b" and the query's "a" are merged, and of the repeated "a" the first value, "1",
    // counts.
    const QJsonObject o = kivsDrogonParseJsonBodyOrEmpty(r, &err);
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(o, QJsonObject({{"b", QJsonArray()}, {"a", "1"}}));
    // The peer is "::1", so X-Real-IP is believed, and the lower-case "cookie" line appears in the
    // map as "Cookie".
    const KivsHttpRequest rec = kivsDrogonHttpRequest(r);
    EXPECT_EQ(rec.sourceIp, "192.0.2.44");
    EXPECT_EQ(rec.headers.value("Cookie"), "sid=abc; theme=dark");
    EXPECT_EQ(rec.headers.value("Host"), "kiv.example");
    EXPECT_EQ(rec.path, "/api/v2/files/x");
}

} // namespace
