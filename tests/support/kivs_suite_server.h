// One server program started for a whole test suite, with a session fixture on its database, and
// the JSON call the end-to-end suites make against it.
#pragma once
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace kivstest {

// A JSON answer of the server: its status and body object.
struct JsonAnswer {
    int status = 0;
    QJsonObject json;
    // The error code: the "err" text up to its first ":".
    QString code() const { return json.value(QStringLiteral("err")).toString().section(QLatin1Char(':'), 0, 0); }
    QJsonObject data() const { return json.value(QStringLiteral("data")).toObject(); }
    std::string text() const { return QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString(); }
};

inline QByteArray jsonBody(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// One request on a new connection with "Content-Type: application/json" and, when `token` is not
// empty, the bearer token; `body` is sent as it is (empty: no body).
JsonAnswer callJson(const ServerLauncher &server, const QString &token, const QString &path, const QByteArray &body,
                    const QByteArray &method = "POST", const QList<QPair<QByteArray, QByteArray>> &extraHeaders = {});

class SuiteServer {
public:
    SuiteServer();
    ~SuiteServer();

    // Lets `configure` edit the configuration, starts the server and opens the session fixture on
    // its database; false with error() when either failed.
    bool start(const std::function<void(QJsonObject &)> &configure = {});
    bool started() const { return m_started; }
    const QString &error() const { return m_error; }

    ServerLauncher &server() { return *m_server; }
    SessionFixture &fx() { return *m_fx; }

private:
    std::unique_ptr<ServerLauncher> m_server;
    std::unique_ptr<SessionFixture> m_fx;
    bool m_started = false;
    QString m_error;
};

// A test suite that shares one started server: `Suite` derives from StartedServerTest<Suite> and
// may define `static void configure(QJsonObject &config)` to change the configuration first.
template <class Suite>
class StartedServerTest : public ::testing::Test {
protected:
    static void configure(QJsonObject &) {}

    static void SetUpTestSuite()
    {
        s_suite = new SuiteServer;
        s_suite->start(&Suite::configure);
        s_server = &s_suite->server();
        s_fx = &s_suite->fx();
    }
    static void TearDownTestSuite()
    {
        delete s_suite;
        s_suite = nullptr;
        s_server = nullptr;
        s_fx = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_suite->started()) << s_suite->error().toStdString(); }

    static inline SuiteServer *s_suite = nullptr;
    static inline ServerLauncher *s_server = nullptr;
    static inline SessionFixture *s_fx = nullptr;
};

} // namespace kivstest
