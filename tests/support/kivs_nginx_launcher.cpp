/*
 * Runs a real nginx on a configuration rendered from the template in deploy/nginx/. start()
 * expands the fragments and placeholders, writes the result below prefix(), launches nginx as a
 * child process and polls until it is ready. stop() ends that process, and the log readers open
 * files in the same runtime folder, so they also work after nginx has ended. Failures while
 * rendering or starting are reported through err.
 */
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

// A non-empty KIVS_NGINX is final: if it names nothing executable, the result is empty instead of
// falling back to an nginx on the PATH.
QString NginxLauncher::program()
{
    const QString fromEnv = qEnvironmentVariable("KIVS_NGINX");
    if (!fromEnv.isEmpty())
        return QFileInfo(fromEnv).isExecutable() ? fromEnv : QString();
    QString found = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    // /usr/sbin is often not on the PATH of an ordinary account.
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")});
    return found;
}

QString NginxLauncher::missingMessage()
{
    return QStringLiteral("nginx is not installed (scripts/install-deps.sh installs it); the front-proxy tests "
                          "need the real program");
}

namespace {

// `text` with each line "include kivs_NAME.conf;" replaced by that fragment of deploy/nginx/ (its
// own includes likewise), indented as the line was; empty, with `err` saying why, for an include of
// anything else. The rendered configuration includes nothing, as scripts/run-node.sh renders it:
// nginx reads an include's name as a file pattern, relative to the configuration's folder.
QString withFragments(const QString &text, const QString &indent, QString *err)
{
    // Captures the indentation and the file name. The name allows lower-case letters and
    // underscores but no slash, so it cannot lead out of the fragment folder.
    static const QRegularExpression fragment(QStringLiteral("^(\\s*)include\\s+(kivs_[a-z_]+\\.conf);\\s*$"));
    static const QRegularExpression anyInclude(QStringLiteral("^\\s*include\\s"));
    QStringList lines;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = fragment.match(line);
        if (m.hasMatch()) {
            QFile f(sourceDir() + QStringLiteral("/deploy/nginx/") + m.captured(2));
            if (!f.open(QIODevice::ReadOnly)) {
                *err = QStringLiteral("cannot read the fragment %1").arg(m.captured(2));
                return QString();
            }
            QString inner = QString::fromUtf8(f.readAll());
            // Without this, split() would turn the final line feed into an extra empty line.
            if (inner.endsWith(QLatin1Char('\n')))
                inner.chop(1);
            // Indentation adds up: an include indented by 4 inside a fragment that was itself
            // included at 4 yields lines indented by 8.
            inner = withFragments(inner, indent + m.captured(1), err);
            if (inner.isEmpty())
                return QString();
            lines << inner;
        } else if (anyInclude.match(line).hasMatch()) {
            *err = QStringLiteral("the template includes what is not a fragment of deploy/nginx/: %1").arg(line);
            return QString();
        } else {
            lines << (line.isEmpty() ? line : indent + line);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

// Fragments are expanded first, so placeholders inside them are filled as well. An empty result
// means failure.
QString NginxLauncher::render(const QString &templateText, const QMap<QString, QString> &values, QString *err)
{
    static const QRegularExpression placeholder(QStringLiteral("@([A-Z][A-Z0-9_]*)@"));
    const QString text = withFragments(templateText, QString(), err);
    if (text.isEmpty())
        return QString();
    QString rendered;
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = placeholder.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const auto value = values.constFind(m.captured(1));
        // An unknown placeholder stops the rendering, so it does not reach nginx as literal text.
        if (value == values.cend()) {
            *err = QStringLiteral("the template has the placeholder %1, which the test does not fill").arg(m.captured(0));
            return QString();
        }
        QString escaped = *value;
        // Backslashes must go first: a"b becomes a\"b, whereas the reverse order would double the
        // backslash just added before the quote.
        escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        // Values go to a separate string that is not searched again, so one that happens to
        // contain @NAME@ stays as it is, and the match offsets remain valid for text.
        rendered += text.mid(from, m.capturedStart() - from) + escaped;
        from = m.capturedEnd();
    }
    return rendered + text.mid(from);
}

// Returns true once nginx accepts connections on its main port and has written its pid file;
// timeoutMs covers this wait and not the launch before it.
bool NginxLauncher::start(quint16 upstreamPort, const QString &dataRoot, QString *err, int timeoutMs)
{
    const QString nginx = program();
    if (nginx.isEmpty()) {
        *err = missingMessage();
        return false;
    }
    const QString conf = prefix() + QStringLiteral("/conf");
    const QString runtime = prefix() + QStringLiteral("/runtime");
    QDir().mkpath(conf);
    QDir().mkpath(runtime);
    const QDir deploy(sourceDir() + QStringLiteral("/deploy/nginx"));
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
    // When the user line was removed above, the USER value simply goes unused. cleanPath() drops a
    // trailing slash from the data root, so "/data/" becomes "/data".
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
        // This block joins after render(), so @PORT@ is filled here, and other placeholders in it
        // would stay unfilled.
        block.replace(QStringLiteral("@PORT@"), QString::number(m_extraPort));
        // Inserting before the last closing brace puts the server inside the block that ends there
        // rather than after it.
        const qsizetype end = text.lastIndexOf(QLatin1Char('}'));
        text.insert(end, block + QLatin1Char('\n'));
    }
    QFile out(conf + QStringLiteral("/nginx.conf"));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text.toUtf8()) < 0) {
        *err = QStringLiteral("cannot write nginx.conf");
        return false;
    }
    // Closing flushes QFile's buffer, so nginx finds the complete file.
    out.close();

    // nginx writes its pid file only once every listener is bound; while it retries a port held by
    // someone else, the ports it did bind already accept, so a probe alone would pass.
    const QString pidFile = runtime + QStringLiteral("/nginx.pid");
    // A pid file left by an earlier run in the same folder would pass the readiness check below
    // too early.
    QFile::remove(pidFile);
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    // "daemon off;" keeps nginx in the foreground, so the QProcess is the master itself: its state
    // shows an early end and stop() signals the right process. With -e, errors from before the
    // configuration is read reach the same log.
    m_process->start(nginx, {QStringLiteral("-p"), prefix(), QStringLiteral("-c"), out.fileName(),
                             QStringLiteral("-e"), runtime + QStringLiteral("/error.log"), QStringLiteral("-g"),
                             QStringLiteral("daemon off;")});
    if (!m_process->waitForStarted(5000)) {
        *err = QStringLiteral("nginx did not start: %1").arg(m_process->errorString());
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        // An nginx that rejects its configuration exits at once; its own output then says more
        // than a time-out would.
        if (m_process->state() != QProcess::Running) {
            *err = QStringLiteral("nginx ended: %1 %2").arg(QString::fromUtf8(m_process->readAll()), errorLog());
            return false;
        }
        QTcpSocket probe;
        probe.connectToHost(host(), m_port);
        // QFileInfo caches what it reads, so a new one is made in each round to see the file grow.
        if (probe.waitForConnected(200) && QFileInfo(pidFile).size() > 0)
            return true;
        // Serves as the pause between probes, ends early when nginx exits, and lets QProcess
        // update its state without an event loop.
        m_process->waitForFinished(50);
    }
    *err = QStringLiteral("nginx did not listen on %1: %2").arg(m_port).arg(errorLog());
    // The process may still be running here; it stays in m_process until stop() or the destructor
    // ends it.
    return false;
}

// SIGQUIT asks nginx to finish its open requests before it exits. The result is its exit code, -1
// when it had to be killed, and 0 when nothing was running, including an nginx that had already
// ended by itself.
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

// Empty when the file cannot be opened, for instance before the first start.
QString NginxLauncher::errorLog() const
{
    QFile f(prefix() + QStringLiteral("/runtime/error.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QString NginxLauncher::accessLog() const
{
    QFile f(prefix() + QStringLiteral("/runtime/access.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// start() and the log readers each work out the folder from here, so the name must not change
// between them.
QString NginxLauncher::prefix() const
{
    return m_prefixName.isEmpty() ? m_dir.path() : m_dir.file(m_prefixName);
}

qint64 NginxLauncher::pid() const
{
    return m_process ? m_process->processId() : 0;
}

} // namespace kivstest
