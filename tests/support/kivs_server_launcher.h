// Starts the real server program on a free port with a temporary configuration and database,
// waits until "/health" answers, and stops it with SIGTERM.
#pragma once
#include "support/kivs_test_support.h"

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

namespace kivstest {

class ServerLauncher {
public:
    ServerLauncher();
    ~ServerLauncher();
    ServerLauncher(const ServerLauncher &) = delete;
    ServerLauncher &operator=(const ServerLauncher &) = delete;

    // The configuration written before start: a valid single-tenant node whose data root and
    // database live in the temporary directory. Change it before start().
    QJsonObject &config() { return m_config; }
    const TempDir &dir() const { return m_dir; }
    // Lets config() hold keys the server does not read, for a test of how it names them;
    // otherwise writeConfig() refuses such a configuration.
    void setUnknownKeysMeant() { m_unknownKeysMeant = true; }
    // Extra environment entries "NAME=value" for the program.
    void setEnvironment(const QStringList &env) { m_env = env; }

    // Creates the database (--init-db) unless it exists, starts the server on 127.0.0.1 and a
    // free port, and waits up to `timeoutMs` for "/health" to answer 200.
    bool start(QString *err, int timeoutMs = 30000);
    // Sends SIGTERM and waits; the exit status, or -1 when it crashed or did not end in time.
    int stop(int timeoutMs = 30000);
    bool isRunning() const;
    qint64 pid() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return m_port; }
    QString configPath() const { return m_dir.file(QStringLiteral("kivs.json")); }
    QString dbPath() const { return m_dir.file(QStringLiteral("kivs.db")); }
    // Everything the program wrote to standard error so far.
    QString output();

    // Runs the program once with `args` (for --init-db and the like); its exit status.
    int runOnce(const QStringList &args, QString *output, int timeoutMs = 60000);

    // Writes config() to configPath() (start() does this itself).
    bool writeConfig(QString *err);

private:
    QProcessEnvironment environment() const;

    TempDir m_dir;
    QJsonObject m_config;
    QStringList m_env;
    bool m_unknownKeysMeant = false;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    // Where the program's standard output and error go, and how much of it output() has taken.
    QString outputPath() const { return m_dir.file(QStringLiteral("server-output.log")); }
    QString m_output;
    qint64 m_outputRead = 0;
};

// A port on 127.0.0.1 (and 127.0.0.2) that is free and that no other test process is handed while
// this one runs.
quint16 freeLocalPort();

// The start-up line about the work an earlier process of the server left, from "boot ", in
// `output` (a server's output since its start); empty when there is none.
QString takeoverLine(const QString &output);

} // namespace kivstest
