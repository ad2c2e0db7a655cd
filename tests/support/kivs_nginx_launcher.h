// Starts nginx with the project's front-proxy configuration (deploy/nginx/) in a temporary
// prefix on a free port in front of a started server, waits until it answers, and stops it with
// SIGQUIT. A test that needs it skips when no nginx program is installed:
//
//     kivstest::NginxLauncher nginx;
//     if (!nginx.available()) GTEST_SKIP() << nginx.missingMessage();
//     ASSERT_TRUE(nginx.start(server.port(), dataRoot, &err)) << err;
#pragma once
#include "support/kivs_test_support.h"

#include <QMap>
#include <QProcess>
#include <QString>

#include <memory>

namespace kivstest {

class NginxLauncher {
public:
    NginxLauncher();
    ~NginxLauncher();
    NginxLauncher(const NginxLauncher &) = delete;
    NginxLauncher &operator=(const NginxLauncher &) = delete;

    // The nginx program (KIVS_NGINX, else the one on PATH, else /usr/sbin/nginx); empty when none.
    static QString program();
    bool available() const { return !program().isEmpty(); }
    static QString missingMessage();

    // Renders deploy/nginx/ into the prefix for the server at 127.0.0.1:`upstreamPort` and
    // `dataRoot`, starts nginx in the foreground and waits up to `timeoutMs` until it accepts.
    bool start(quint16 upstreamPort, const QString &dataRoot, QString *err, int timeoutMs = 15000);
    int stop(int timeoutMs = 15000);

    // A template of deploy/nginx/ rendered as scripts/run-node.sh renders it: each line
    // "include kivs_NAME.conf;" replaced by that fragment, so that the result includes nothing, and
    // each placeholder "@NAME@" replaced by values[NAME] in one pass (a value is never searched for
    // placeholders), with its backslashes and double quotes escaped as nginx reads them inside the
    // double quotes the templates put each path in. Empty, with `err` naming it, for a placeholder
    // without a value or an include of anything else.
    static QString render(const QString &templateText, const QMap<QString, QString> &values, QString *err);

    // A server block added to the rendered configuration before start(), with "@PORT@" standing for
    // a second free port (extraPort()); for comparisons against plain nginx in benchmarks.
    void setExtraServer(const QString &block) { m_extraServer = block; }
    quint16 extraPort() const { return m_extraPort; }

    // nginx's prefix (its conf/ and runtime/) is the folder `name` inside the launcher's temporary
    // folder, folder(), rather than that folder itself; set before start().
    void setPrefixName(const QString &name) { m_prefixName = name; }
    QString folder() const { return m_dir.path(); }
    QString prefix() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    // The master process (it runs in the foreground); 0 when not started.
    qint64 pid() const;
    // nginx's error log so far.
    QString errorLog() const;
    // nginx's access log so far: one line per request, written once the request and its
    // post_action (a download's completion report to the server) are done.
    QString accessLog() const;

private:
    TempDir m_dir;
    QString m_prefixName;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_extraServer;
    quint16 m_extraPort = 0;
};

} // namespace kivstest
