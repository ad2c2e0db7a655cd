/*
 * Cuts a named shell example out of README.md, adapts it to the test server and runs it through
 * bash. On success the trimmed standard output comes back split into lines; when the run fails,
 * err holds the script and what bash wrote to standard error.
 */
#include "support/kivs_readme_example.h"

#include "support/kivs_test_support.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

namespace kivstest {

bool runReadmeExample(const QString &name, quint16 port, const QString &token, QList<QByteArray> *lines,
                      QString *err, const QList<QPair<QString, QString>> &env,
                      const std::function<void(const QString &workDir)> &workDir)
{
    const QString text = readText(sourceDir() + QStringLiteral("/README.md"));
    const qsizetype begin = text.indexOf(QStringLiteral("<!-- %1:begin -->").arg(name));
    const qsizetype end = text.indexOf(QStringLiteral("<!-- %1:end -->").arg(name));
    // indexOf() gives -1 for a missing marker, so end < begin also covers an absent end marker.
    if (begin < 0 || end < begin) {
        *err = QStringLiteral("README has no example %1").arg(name);
        return false;
    }
    QString script = text.mid(begin, end - begin).section(QLatin1Char('\n'), 1);
    // Only four spaces go from each line: one indented by six keeps two.
    script.replace(QRegularExpression(QStringLiteral("(^|\\n)    ")), QStringLiteral("\\1"));
    script.replace(QStringLiteral("http://127.0.0.1:18080"), QStringLiteral("http://127.0.0.1:%1").arg(port));
    QProcess bash;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TOKEN"), token);
    // Inserted after TOKEN, so an entry of that name in env replaces the token.
    for (const auto &[key, value] : env)
        environment.insert(key, value);
    bash.setProcessEnvironment(environment);
    // What an example writes stays in a directory of its own.
    const TempDir dir;
    bash.setWorkingDirectory(dir.path());
    // With -e the script stops at the first failing command, and with -u an unset variable is an
    // error.
    bash.start(QStringLiteral("bash"), {QStringLiteral("-euc"), script});
    if (!bash.waitForFinished(60000) || bash.exitCode() != 0) {
        *err = script + QStringLiteral("\n") + QString::fromUtf8(bash.readAllStandardError());
        return false;
    }
    *lines = bash.readAllStandardOutput().trimmed().split('\n');
    // Called while dir still exists; its files are removed on return.
    if (workDir)
        workDir(dir.path());
    return true;
}

} // namespace kivstest
