/*
 * Finds, configures and runs a clamd daemon for tests and supplies the bytes they scan. start()
 * goes through a fixed order: program, signature database, empty run directory, configuration,
 * process, then pings until a PONG comes, the process ends or time runs out. The database and the
 * directives last over restarts, while the run directory and the configuration are made anew each
 * time. output() moves what the process printed into a buffer that also outlives a restart, and a
 * start that gets no PONG quotes it in its error.
 */
#include "support/kivs_clamd_launcher.h"

#include "support/kivs_test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QStandardPaths>

namespace kivstest {

QString clamdProgram()
{
    // PATH is tried first; the sbin directories come second because an ordinary user's PATH often
    // lacks them.
    QString path = QStandardPaths::findExecutable(QStringLiteral("clamd"));
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(QStringLiteral("clamd"), {QStringLiteral("/usr/sbin"),
                                                                       QStringLiteral("/usr/local/sbin")});
    return path;
}

QByteArray eicarTestBytes()
{
    return QByteArray::fromBase64(QByteArrayLiteral(
        "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNULUZJTEUhJEgrSCo="));
}

QByteArray okFoundMarkerBytes()
{
    // clamd ends its verdicts with the words OK or FOUND, so a reader that looks for them anywhere
    // in the reply would trip over this signature's name.
    return QByteArrayLiteral("kivs antivirus marker: a signature name with OK and FOUND inside");
}

ClamdLauncher::ClamdLauncher() = default;

ClamdLauncher::~ClamdLauncher()
{
    // Ends the daemon by SIGTERM while its directory still exists; destroying a running QProcess
    // would kill it outright.
    if (isRunning())
        stop();
}

AntivirusConfig ClamdLauncher::antivirusConfig() const
{
    AntivirusConfig a;
    a.enabled = true;
    a.mode = QStringLiteral("localSocket");
    a.socketPath = socketPath();
    return a;
}

QJsonObject ClamdLauncher::antivirusJson() const
{
    // Has to name the same keys and values as antivirusConfig().
    return QJsonObject{{QStringLiteral("enabled"), true},
                       {QStringLiteral("mode"), QStringLiteral("localSocket")},
                       {QStringLiteral("socketPath"), socketPath()}};
}

bool ClamdLauncher::buildDatabase(QString *err)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("bash"), {sourceDir() + QStringLiteral("/scripts/clamav-db.sh"), databaseDir()});
    // waitForFinished() is also false when bash could not be started, so that case ends here too.
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *err = QStringLiteral("scripts/clamav-db.sh failed: ") + QString::fromUtf8(p.readAll());
        return false;
    }
    // Set on success alone, so a failed build is tried again at the next start().
    m_databaseBuilt = true;
    return true;
}

bool ClamdLauncher::writeConfig(QString *err)
{
    QFile source(sourceDir() + QStringLiteral("/deploy/clamav/clamd.conf"));
    if (!source.open(QIODevice::ReadOnly)) {
        *err = QStringLiteral("cannot read deploy/clamav/clamd.conf");
        return false;
    }
    QString text = QString::fromUtf8(source.readAll());
    text.replace(QStringLiteral("@CLAMD_DIR@"), m_dir.file(QStringLiteral("run")));
    text.replace(QStringLiteral("@CLAMD_DB@"), databaseDir());
    for (auto it = m_directives.cbegin(); it != m_directives.cend(); ++it) {
        // The name must open the line and be followed by a space, so a commented-out directive or
        // a longer name does not match. With "MaxFileSize" set to "1M", a line "MaxFileSize 25M"
        // becomes "MaxFileSize 1M".
        const QRegularExpression line(QStringLiteral("^%1 .*$").arg(QRegularExpression::escape(it.key())),
                                      QRegularExpression::MultilineOption);
        const QString replacement = it.key() + QLatin1Char(' ') + it.value();
        // A directive that the template lacks is appended, with a line break in front in case the
        // text does not end in one.
        if (text.contains(line))
            text.replace(line, replacement);
        else
            text += QLatin1Char('\n') + replacement + QLatin1Char('\n');
    }
    QFile out(m_dir.file(QStringLiteral("clamd.conf")));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(text.toUtf8()) < 0) {
        *err = QStringLiteral("cannot write the clamd configuration");
        return false;
    }
    return true;
}

bool ClamdLauncher::start(QString *err, int timeoutMs)
{
    const QString program = clamdProgram();
    if (program.isEmpty()) {
        *err = QStringLiteral("clamd not found: run scripts/install-deps.sh");
        return false;
    }
    if (!m_databaseBuilt && !buildDatabase(err))
        return false;
    // Clears the socket left by an earlier run. The database lies outside this directory and
    // survives.
    QDir(m_dir.file(QStringLiteral("run"))).removeRecursively();
    if (!QDir().mkpath(m_dir.file(QStringLiteral("run")))) {
        *err = QStringLiteral("cannot create the clamd runtime directory");
        return false;
    }
    if (!writeConfig(err))
        return false;

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(program, {QStringLiteral("--config-file=") + m_dir.file(QStringLiteral("clamd.conf"))});
    if (!m_process->waitForStarted(10000)) {
        *err = QStringLiteral("clamd did not start: ") + m_process->errorString();
        return false;
    }
    bool answered = false;
    // The wait ends on a PONG or on the death of the process, so `answered`, not the end of the
    // wait, decides the result.
    waitUntil(
        [&] {
            answered = m_process->state() == QProcess::Running && ping(socketPath(), 1000);
            return answered || m_process->state() != QProcess::Running;
        },
        timeoutMs);
    if (answered)
        return true;
    *err = m_process->state() != QProcess::Running ? QStringLiteral("clamd exited: ") + output()
                                                    : QStringLiteral("clamd did not answer PING in time: ") + output();
    return false;
}

int ClamdLauncher::stop(int timeoutMs)
{
    if (!m_process)
        return -1;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(timeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(5000);
            // Keeps the last words of the killed process for a later output().
            output();
            return -1;
        }
    }
    output();
    // The exit code means something only after a normal exit.
    return m_process->exitStatus() == QProcess::NormalExit ? m_process->exitCode() : -1;
}

bool ClamdLauncher::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

QString ClamdLauncher::output()
{
    // readAll() empties the process's buffer, so the text is gathered in m_output and each call
    // returns all of it.
    if (m_process)
        m_output += QString::fromUtf8(m_process->readAll());
    return m_output;
}

bool ClamdLauncher::ping(const QString &socketPath, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    // The z form makes clamd end its reply with a zero byte too, which the read loop waits for.
    socket.write("zPING", 6);  // with its terminating zero byte
    // A false return with nothing left to write means the bytes are already out, so it is not a
    // failure.
    if (!socket.waitForBytesWritten(timeoutMs) && socket.bytesToWrite() > 0)
        return false;
    QByteArray reply;
    // One deadline covers all reads, so a reply that trickles in cannot stretch the wait.
    const QDeadlineTimer deadline(timeoutMs);
    while (!reply.contains('\0') && socket.waitForReadyRead(int(deadline.remainingTime())))
        reply += socket.readAll();
    reply += socket.readAll();
    return reply.startsWith("PONG");
}

} // namespace kivstest
