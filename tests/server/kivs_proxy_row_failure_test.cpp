// A front-proxy bridge row that cannot decide (its work queue is full, it failed, or its gate
// refused) answers in the proxy's form, its real status and code in "X-Kiv-Status" and
// "X-Kiv-Error": the proxy's error page renders from those, and without them it would show a
// refusal ("forbidden", 403).
#include "base/kivs_config.h"
#include "server/kivs_drogon_service_dispatch.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

QByteArray header(const KivsDrogonResponse &r, const QByteArray &name)
{
    for (const auto &[key, value] : r.headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

TEST(ProxyRowFailure, AnswersInTheProxysFormWithTheRealStatus)
{
    const KivsConfig config;
    const struct {
        const char *name;
        unsigned attributes;
        int status;
        const char *code;
    } cases[] = {
        // The host's workers are not running here: the queue refuses every job, as a full one does.
        {"work queue full", 0, 503, "server_busy"},
        {"operation failed", KivsRouteOnIoThread | KivsRoutePublic, 500, "internal_error"},
        // A bridge row passes the request gate unless it is public; its refusal is the proxy's form too.
        {"gate refused", KivsRouteOnIoThread, 401, "missing_bearer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KivsRouteRow row{"/internal/nginx/v1/auth/test", KivsDrogonGet, {}, c.attributes};
        row.target.proxy = [](KivsRouteCall &) -> KivsHttpResponse { throw std::runtime_error("broken"); };
        const KivsDrogonHandler handler = kivsDrogonRouteHandler(config, row);
        auto request = std::make_shared<KivsDrogonRequest>();
        request->method = "GET";
        request->path = QStringLiteral("/internal/nginx/v1/auth/test");
        KivsDrogonResponse answer;
        bool answered = false;
        handler(request, [&](const KivsDrogonResponse &r) {
            answer = r;
            answered = true;
        });
        ASSERT_TRUE(answered);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(header(answer, "X-Kiv-Status"), QByteArray::number(c.status));
        EXPECT_EQ(header(answer, "X-Kiv-Error"), QByteArray(c.code));
    }
}

} // namespace
