#include "support/kivs_nginx_launcher.h"

#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <csignal>
#include <pwd.h>
#include <unistd.h>

namespace kivstest {

NginxLauncher::NginxLauncher() = default;

NginxLauncher::~NginxLauncher() { stop(); }

QString NginxLauncher::program()
{
    const QString fromEnv = qEnvironmentVariable("KIVS_NGINX");
    if (!fromEnv.isEmpty())
        return QFileInfo(fromEnv).isExecutable() ? fromEnv : QString();
    QString found = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")});
    return found;
}

QString NginxLauncher::missingMessage()
{
    return QStringLiteral("nginx is not installed (scripts/install-deps.sh installs it); the front-proxy tests "
                          "need the real program");
}

QString NginxLauncher::render(const QString &text, const QMap<QString, QString> &values, QString *err)
{
    static const QRegularExpression placeholder(QStringLiteral("@([A-Z][A-Z0-9_]*)@"));
    QString rendered;
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = placeholder.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const auto value = values.constFind(m.captured(1));
        if (value == values.cend()) {
            *err = QStringLiteral("the template has the placeholder %1, which the test does not fill").arg(m.captured(0));
            return QString();
        }
        QString escaped = *value;
        escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        rendered += text.mid(from, m.capturedStart() - from) + escaped;
        from = m.capturedEnd();
    }
    return rendered + text.mid(from);
}

bool NginxLauncher::start(quint16 upstreamPort, const QString &dataRoot, QString *err, int timeoutMs)
{
    const QString nginx = program();
    if (nginx.isEmpty()) {
        *err = missingMessage();
        return false;
    }
    const QString conf = m_dir.file(QStringLiteral("conf"));
    const QString runtime = m_dir.file(QStringLiteral("runtime"));
    QDir().mkpath(conf);
    QDir().mkpath(runtime);
    const QDir deploy(sourceDir() + QStringLiteral("/deploy/nginx"));
    for (const QString &name : deploy.entryList({QStringLiteral("kivs_*.conf")}, QDir::Files)) {
        QFile::remove(conf + QLatin1Char('/') + name);
        if (!QFile::copy(deploy.filePath(name), conf + QLatin1Char('/') + name)) {
            *err = QStringLiteral("cannot copy %1").arg(name);
            return false;
        }
    }
    QFile in(deploy.filePath(QStringLiteral("nginx.conf.in")));
    if (!in.open(QIODevice::ReadOnly)) {
        *err = QStringLiteral("cannot read deploy/nginx/nginx.conf.in");
        return false;
    }
    m_port = freeLocalPort();
    const struct passwd *pw = getpwuid(geteuid());
    QString text = QString::fromUtf8(in.readAll());
    // Only a master started by root changes its workers' account; nginx warns at every start
    // that names one otherwise.
    if (geteuid() != 0)
        text.remove(QStringLiteral("user @USER@;\n"));
    text = render(text,
                  {{QStringLiteral("USER"), pw ? QString::fromLocal8Bit(pw->pw_name) : QStringLiteral("nobody")},
                   {QStringLiteral("RUNTIME"), runtime},
                   {QStringLiteral("LISTEN"), QStringLiteral("127.0.0.1:%1").arg(m_port)},
                   {QStringLiteral("UPSTREAM"), QStringLiteral("127.0.0.1:%1").arg(upstreamPort)},
                   {QStringLiteral("DATA_ROOT"), QDir::cleanPath(dataRoot)},
                   {QStringLiteral("MAX_BODY"), QStringLiteral("64m")}},
                  err);
    if (text.isEmpty())
        return false;
    if (!m_extraServer.isEmpty()) {
        // Neither port is bound yet, so the system may hand out the same one twice; two servers
        // on one port would make nginx merge them (and refuse the plain one beside a TLS one).
        do {
            m_extraPort = freeLocalPort();
        } while (m_extraPort == m_port);
        QString block = m_extraServer;
        block.replace(QStringLiteral("@PORT@"), QString::number(m_extraPort));
        const qsizetype end = text.lastIndexOf(QLatin1Char('}'));
        text.insert(end, block + QLatin1Char('\n'));
    }
    QFile out(conf + QStringLiteral("/nginx.conf"));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text.toUtf8()) < 0) {
        *err = QStringLiteral("cannot write nginx.conf");
        return false;
    }
    out.close();

    // nginx writes its pid file only once every listener is bound; while it retries a port held by
    // someone else, the ports it did bind already accept, so a probe alone would pass.
    const QString pidFile = runtime + QStringLiteral("/nginx.pid");
    QFile::remove(pidFile);
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(nginx, {QStringLiteral("-p"), m_dir.path(), QStringLiteral("-c"), out.fileName(),
                             QStringLiteral("-e"), runtime + QStringLiteral("/error.log"), QStringLiteral("-g"),
                             QStringLiteral("daemon off;")});
    if (!m_process->waitForStarted(5000)) {
        *err = QStringLiteral("nginx did not start: %1").arg(m_process->errorString());
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (m_process->state() != QProcess::Running) {
            *err = QStringLiteral("nginx ended: %1 %2").arg(QString::fromUtf8(m_process->readAll()), errorLog());
            return false;
        }
        QTcpSocket probe;
        probe.connectToHost(host(), m_port);
        if (probe.waitForConnected(200) && QFileInfo(pidFile).size() > 0)
            return true;
        m_process->waitForFinished(50);
    }
    *err = QStringLiteral("nginx did not listen on %1: %2").arg(m_port).arg(errorLog());
    return false;
}

int NginxLauncher::stop(int timeoutMs)
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return 0;
    ::kill(static_cast<pid_t>(m_process->processId()), SIGQUIT);
    if (!m_process->waitForFinished(timeoutMs)) {
        m_process->kill();
        m_process->waitForFinished(5000);
        return -1;
    }
    return m_process->exitCode();
}

QString NginxLauncher::errorLog() const
{
    QFile f(m_dir.file(QStringLiteral("runtime/error.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QString NginxLauncher::accessLog() const
{
    QFile f(m_dir.file(QStringLiteral("runtime/access.log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

qint64 NginxLauncher::pid() const
{
    return m_process ? m_process->processId() : 0;
}

} // namespace kivstest
