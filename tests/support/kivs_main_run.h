// Runs the built server program as a real subprocess and collects its exit status and output.
#pragma once
#include "support/kivs_test_support.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gtest/gtest.h>

namespace kivstest {

struct ProgramRun {
    int status = -1;
    QString out;
    QString err;
};

// Runs `program` with `args`: `logDir` becomes J5KIV_LOG_DIR; `env` entries "NAME=value" are
// added, "-NAME" removed.
inline ProgramRun runCommand(const QString &program, const QStringList &args, const QString &logDir,
                             const QStringList &env = {}, const QString &workDir = {})
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("J5KIV_LOG_DIR"), logDir);
    e.remove(QStringLiteral("J5KIV_LOG_STDERR"));
    for (const QString &item : env) {
        if (item.startsWith(QLatin1Char('-')))
            e.remove(item.mid(1));
        else
            e.insert(item.section(QLatin1Char('='), 0, 0), item.section(QLatin1Char('='), 1));
    }
    p.setProcessEnvironment(e);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(program, args);
    ProgramRun r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "program did not finish";
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// The built server program, as runCommand runs it.
inline ProgramRun runProgram(const QStringList &args, const QString &logDir, const QStringList &env = {},
                             const QString &workDir = {})
{
    return runCommand(programPath(), args, logDir, env, workDir);
}

} // namespace kivstest
