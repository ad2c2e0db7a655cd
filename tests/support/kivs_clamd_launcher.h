// Starts the project's own clamd (deploy/clamav/clamd.conf) in a temporary directory with the
// local signature database that scripts/clamav-db.sh builds, waits until it answers PING with PONG
// on its local socket, and stops it with SIGTERM. For every test that scans through a real daemon:
//
//     kivstest::ClamdLauncher clamd;
//     clamd.setDirective("MaxFileSize", "1M");       // optional, before start()
//     ASSERT_TRUE(clamd.start(&err)) << err;
//     config.antivirus = clamd.antivirusConfig();    // or server.config()["antivirus"] = clamd.antivirusJson()
//
// The database knows two signatures: the EICAR test file (eicarTestBytes(), reported as
// "Kivs.Test.Eicar.UNOFFICIAL") and a marker whose signature name holds "OK" and "FOUND"
// (okFoundMarkerBytes(), "Kivs.Test.OK-FOUND.Marker.UNOFFICIAL").
#pragma once
#include "base/kivs_config.h"
#include "support/kivs_test_support.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>

#include <memory>

namespace kivstest {

class ClamdLauncher {
public:
    ClamdLauncher();
    ~ClamdLauncher();
    ClamdLauncher(const ClamdLauncher &) = delete;
    ClamdLauncher &operator=(const ClamdLauncher &) = delete;

    // Replaces a directive of the project configuration ("MaxFileSize" -> "1M") from the next
    // start() on.
    void setDirective(const QString &name, const QString &value) { m_directives.insert(name, value); }

    // Builds the signature database (first start only), writes the configuration into a fresh
    // runtime directory, starts clamd and waits up to `timeoutMs` for PONG. A stopped daemon can be
    // started again; it then listens on the same socket path.
    bool start(QString *err, int timeoutMs = 30000);
    // SIGTERM and wait; the exit status, or -1 when it crashed or did not end in time.
    int stop(int timeoutMs = 30000);
    bool isRunning() const;

    QString socketPath() const { return m_dir.file(QStringLiteral("run/clamd.sock")); }
    QString databaseDir() const { return m_dir.file(QStringLiteral("db")); }
    // An enabled "localSocket" antivirus section pointing at this daemon (other keys default).
    AntivirusConfig antivirusConfig() const;
    // The same as the configuration file's "antivirus" object.
    QJsonObject antivirusJson() const;
    // Everything clamd wrote so far.
    QString output();

    // Sends "zPING" to a clamd socket: true when it answers "PONG" within `timeoutMs`.
    static bool ping(const QString &socketPath, int timeoutMs);

private:
    bool buildDatabase(QString *err);
    bool writeConfig(QString *err);

    TempDir m_dir;
    QMap<QString, QString> m_directives;
    std::unique_ptr<QProcess> m_process;
    bool m_databaseBuilt = false;
    QString m_output;
};

// The clamd program (found on PATH or in /usr/sbin), or empty.
QString clamdProgram();
// The 68 bytes of the EICAR antivirus test file (kept encoded in the source tree).
QByteArray eicarTestBytes();
// Content whose signature name in the test database contains "OK" and "FOUND".
QByteArray okFoundMarkerBytes();

} // namespace kivstest
