#include "support/kivs_server_launcher.h"

#include "support/kivs_http_client.h"

#include "base/kivs_config.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kivstest {

namespace {

bool canListenOn(const QHostAddress &address, quint16 port)
{
    QTcpServer s;
    return s.listen(address, port);
}

} // namespace

// The port is bound later by another process (the server, nginx, clamd), so a port the system
// picked and let go could be handed to a parallel test in between, whose server would then answer
// for ours. Ports come from below the system's ephemeral range, which binding port 0 and outgoing
// connections never take, and each is held for this process by a lock on a file of its own that
// the system lets go when the process ends.
quint16 freeLocalPort()
{
    static std::mutex mutex;
    static std::vector<int> held;
    constexpr int kFirst = 20000;
    constexpr int kCount = 12000;
    const std::lock_guard<std::mutex> lock(mutex);
    const QString dir = QDir::tempPath() + QStringLiteral("/kivs-test-ports-%1").arg(::geteuid());
    // Owner-only: the lock files are this user's test runs' alone.
    const QByteArray dirPath = QFile::encodeName(dir);
    if ((::mkdir(dirPath.constData(), 0700) != 0 && errno != EEXIST) || ::chmod(dirPath.constData(), 0700) != 0)
        return 0;
    const int start = QRandomGenerator::global()->bounded(kCount);
    for (int i = 0; i < kCount; ++i) {
        const quint16 port = quint16(kFirst + (start + i) % kCount);
        const QByteArray path = QFile::encodeName(dir + QStringLiteral("/%1").arg(port));
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            continue;
        // The server listens on 127.0.0.2 beside 127.0.0.1, on the same port.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !canListenOn(QHostAddress::LocalHost, port)
            || !canListenOn(QHostAddress(QStringLiteral("127.0.0.2")), port)) {
            ::close(fd);
            continue;
        }
        held.push_back(fd);
        return port;
    }
    return 0;
}

namespace {

// The stop lines a node derives from its volume (the larger of 10 GiB and 5 % of the disk for
// data) would refuse every upload of a test run on a machine with less room than that to spare:
// a test server stops at 256 MiB unless its test names the lines itself.
QJsonObject withTestStopLines(QJsonObject config)
{
    QJsonObject storage = config.value(QStringLiteral("storage")).toObject();
    for (const char *key : {"dataStopLineBytes", "systemStopLineBytes"})
        if (!storage.contains(QLatin1String(key)))
            storage.insert(QLatin1String(key), qint64(256) << 20);
    if (!storage.contains(QLatin1String("recoveryHysteresisBytes")))
        storage.insert(QStringLiteral("recoveryHysteresisBytes"), qint64(64) << 20);
    config.insert(QStringLiteral("storage"), storage);
    return config;
}

} // namespace

ServerLauncher::ServerLauncher()
{
    m_config = QJsonObject{
        {QStringLiteral("nodeId"), QStringLiteral("node-test")},
        {QStringLiteral("dataRoot"), m_dir.file(QStringLiteral("data"))},
        {QStringLiteral("dbPath"), dbPath()},
        {QStringLiteral("listen"), QJsonObject{{QStringLiteral("port"), 18080}}},
        {QStringLiteral("tenant"), QJsonObject{{QStringLiteral("mode"), QStringLiteral("single")},
                                               {QStringLiteral("corpId"), QStringLiteral("corp-test")}}},
        {QStringLiteral("auth"), QJsonObject{{QStringLiteral("sessionPepper"), QStringLiteral("test-session-pepper")},
                                             {QStringLiteral("passwordPepper"), QStringLiteral("test-password-pepper")}}},
        {QStringLiteral("archive"), QJsonObject{{QStringLiteral("rootDir"), m_dir.file(QStringLiteral("archive"))}}},
    };
}

// A server still running at the end is stopped here, and must end as cleanly as one a test stops
// itself: a crash, a sanitizer report or a hang at shutdown fails the test.
ServerLauncher::~ServerLauncher()
{
    if (!isRunning())
        return;
    const int rc = stop();
    if (rc != 0)
        ADD_FAILURE() << "the server ended with status " << rc << " when stopped\n" << m_output.toStdString();
}

QProcessEnvironment ServerLauncher::environment() const
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("J5KIV_LOG_DIR"), m_dir.file(QStringLiteral("log")));
    e.remove(QStringLiteral("J5KIV_LOG_STDERR"));
    for (const QString &item : m_env)
        e.insert(item.section(QLatin1Char('='), 0, 0), item.section(QLatin1Char('='), 1));
    return e;
}

bool ServerLauncher::writeConfig(QString *err)
{
    const QJsonObject config = withTestStopLines(m_config);
    // A key the server does not read tests nothing: the default it leaves in force would pass
    // for what the test meant to set.
    if (const QStringList unknown = KivsConfig::unknownKeys(config); !unknown.isEmpty() && !m_unknownKeysMeant) {
        *err = QStringLiteral("the test's configuration holds keys the server does not read: %1")
                   .arg(unknown.join(QStringLiteral(", ")));
        return false;
    }
    QDir().mkpath(m_dir.file(QStringLiteral("log")));
    QFile f(configPath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *err = QStringLiteral("cannot write configuration");
        return false;
    }
    f.write(QJsonDocument(config).toJson());
    return true;
}

int ServerLauncher::runOnce(const QStringList &args, QString *output, int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(environment());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(programPath(), args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool ServerLauncher::start(QString *err, int timeoutMs)
{
    if (!writeConfig(err))
        return false;
    if (!QFileInfo::exists(dbPath())) {
        QString out;
        const int rc = runOnce({QStringLiteral("--config"), configPath(), QStringLiteral("--init-db")}, &out);
        if (rc != 0) {
            *err = QStringLiteral("init-db failed (%1): %2").arg(rc).arg(out);
            return false;
        }
    }
    // The port is free when picked but another process may take it first; try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freeLocalPort();
        m_output.clear();
        m_outputRead = 0;
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(environment());
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        // Into a file, not a pipe: a pipe nobody drains while the test waits for something else (a
        // long download, another program) fills up, and every server thread that logs then stops.
        m_process->setStandardOutputFile(outputPath(), QIODevice::Truncate);
        m_process->start(programPath(), {QStringLiteral("--config"), configPath(), QStringLiteral("--host"),
                                         host(), QStringLiteral("--port"), QString::number(m_port)});
        if (!m_process->waitForStarted(10000)) {
            *err = QStringLiteral("program did not start");
            return false;
        }
        // Ready once this process says it serves the port (another test's server may hold the
        // same port for a moment and answer the probe) and the port answers.
        const QString serving = QStringLiteral("serving on %1:%2").arg(host()).arg(m_port);
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            if (m_process->state() != QProcess::Running)
                break;
            if (output().contains(serving)) {
                HttpClient probe(host(), m_port, 1000);
                const HttpReply r = probe.get("/health");
                if (r.ok && r.status == 200)
                    return true;
            }
            m_process->waitForFinished(50);
        }
        m_process->waitForFinished(100);
        const QString out = output();
        if (m_process->state() == QProcess::Running) {
            stop();
            *err = QStringLiteral("server did not become ready: ") + out;
            return false;
        }
        if (!out.contains(QLatin1String("listen_failed"))) {
            *err = QStringLiteral("server exited (%1): %2").arg(m_process->exitCode()).arg(out);
            return false;
        }
    }
    *err = QStringLiteral("no free port");
    return false;
}

bool ServerLauncher::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

qint64 ServerLauncher::pid() const
{
    return m_process ? m_process->processId() : 0;
}

QString ServerLauncher::output()
{
    if (m_process) {
        QFile file(outputPath());
        if (file.open(QIODevice::ReadOnly) && file.seek(m_outputRead)) {
            const QByteArray more = file.readAll();
            m_outputRead += more.size();
            m_output += QString::fromLocal8Bit(more);
        }
    }
    return m_output;
}

int ServerLauncher::stop(int timeoutMs)
{
    if (!m_process)
        return -1;
    if (m_process->state() == QProcess::Running) {
        m_process->terminate();  // SIGTERM
        if (!m_process->waitForFinished(timeoutMs)) {
            m_process->kill();
            m_process->waitForFinished();
            output();
            m_output += QStringLiteral("\n[launcher] no exit %1 ms after SIGTERM; killed\n").arg(timeoutMs);
            return -1;
        }
    }
    output();
    if (m_process->exitStatus() != QProcess::NormalExit) {
        m_output += QStringLiteral("\n[launcher] ended by a signal: %1\n").arg(m_process->errorString());
        return -1;
    }
    return m_process->exitCode();
}

QString takeoverLine(const QString &output)
{
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const qsizetype at = line.indexOf(QLatin1String("boot "));
        if (at >= 0 && line.contains(QLatin1String("earlier process left")))
            return line.mid(at);
    }
    return QString();
}

} // namespace kivstest
