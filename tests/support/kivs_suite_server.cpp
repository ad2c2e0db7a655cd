#include "support/kivs_suite_server.h"

namespace kivstest {

JsonAnswer callJson(const ServerLauncher &server, const QString &token, const QString &path, const QByteArray &body,
                    const QByteArray &method, const QList<QPair<QByteArray, QByteArray>> &extraHeaders)
{
    // Generous: a password hash in a sanitizer build on a busy machine can take seconds, and only
    // a missing answer ends the wait.
    HttpClient client(server.host(), server.port(), 60000);
    QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
    if (!token.isEmpty())
        headers.append({"Authorization", "Bearer " + token.toUtf8()});
    headers.append(extraHeaders);
    const HttpReply reply = client.request(method, path.toUtf8(), headers, body);
    // A cut-off answer is no answer, whatever its status line said.
    if (!reply.ok) {
        ADD_FAILURE() << path.toStdString() << ": " << reply.error.toStdString();
        return JsonAnswer{0, QJsonObject()};
    }
    return JsonAnswer{reply.status, QJsonDocument::fromJson(reply.body).object()};
}

SuiteServer::SuiteServer() : m_server(std::make_unique<ServerLauncher>()), m_fx(std::make_unique<SessionFixture>()) {}

// The fixture's connection closes before the server stops.
SuiteServer::~SuiteServer()
{
    m_fx.reset();
    m_server.reset();
}

bool SuiteServer::start(const std::function<void(QJsonObject &)> &configure)
{
    if (configure)
        configure(m_server->config());
    QString err;
    m_started = m_server->start(&err);
    if (!m_started) {
        m_error = err + m_server->output();
        return false;
    }
    m_started = m_fx->open(m_server->configPath(), &err);
    if (!m_started)
        m_error = err;
    return m_started;
}

} // namespace kivstest
