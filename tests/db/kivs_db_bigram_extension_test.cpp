// The standard sqlite3 shell on the server's database: with the bigram tokenizer loaded from
// build/lib/libkivs_bigram.so it reads the index of pairs, adds and removes audit records and
// renames a column, and what it writes into the index is what the server's own tokenizer reads;
// without it every one of those statements fails on the missing tokenizer.
#include "db/kivs_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>
#include <gtest/gtest.h>

using kivstest::scalar;

namespace {

// The module is built beside the program: <build>/bin/j5kivs-drogon and <build>/lib/.
QString extensionPath()
{
    return QFileInfo(kivstest::programPath()).dir().absoluteFilePath(QStringLiteral("../lib/libkivs_bigram.so"));
}

struct ShellRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs `sql` in the sqlite3 shell on `dbPath`, after `.load` of the extension when `load`.
ShellRun shell(const QString &dbPath, const QString &sql, bool load)
{
    QStringList args;
    if (load) {
        // The shell splits a dot-command at blanks: the path goes in double quotes, in which it
        // reads a backslash escape.
        QString path = extensionPath();
        path.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
        args << QStringLiteral("-cmd") << QStringLiteral(".load \"%1\"").arg(path);
    }
    args << dbPath << sql;
    QProcess p;
    p.start(QStringLiteral("sqlite3"), args);
    ShellRun r;
    if (!p.waitForFinished(60000)) {
        r.err = QStringLiteral("sqlite3 did not finish");
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    r.err = QString::fromUtf8(p.readAllStandardError()).trimmed();
    return r;
}

class BigramShellExtension : public ::testing::Test {
protected:
    BigramShellExtension()
        : cfg(kivstest::configIn(dir))
    {
    }
    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty())
            GTEST_SKIP() << "the sqlite3 shell is not installed";
        ASSERT_TRUE(QFile::exists(extensionPath())) << extensionPath().toStdString();
        KivsDb db(cfg);
        QString err;
        ASSERT_TRUE(db.init(&err)) << err.toStdString();
        QSqlQuery q(db.db());
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO audit_event(id, event_type, username, created_at) "
                                          "VALUES(7, 'login.failure', '韩梅', 1)")))
            << q.lastError().text().toStdString();
    }
    // The server's own connection: the index the shell left is whole and holds what `text` finds.
    qint64 serverFinds(const QString &dbPath, const QString &text)
    {
        KivsConfig other = cfg;
        other.dbPath = dbPath;
        KivsDb db(other);
        QString err;
        EXPECT_TRUE(db.open(&err)) << err.toStdString();
        QSqlQuery check(db.db());
        EXPECT_TRUE(check.exec(QStringLiteral(
            "INSERT INTO audit_event_bigram(audit_event_bigram, rank) VALUES('integrity-check', 1)")))
            << check.lastError().text().toStdString();
        QSqlQuery q(db.db());
        q.prepare(QStringLiteral("SELECT COUNT(*) FROM audit_event_bigram WHERE audit_event_bigram MATCH ?"));
        q.addBindValue(QStringLiteral("\"%1\"").arg(text));
        EXPECT_TRUE(q.exec() && q.next()) << q.lastError().text().toStdString();
        return q.value(0).toLongLong();
    }
    kivstest::TempDir dir;
    KivsConfig cfg;
};

TEST_F(BigramShellExtension, ShellReadsAndChangesAuditRecordsOnlyWithTheTokenizerLoaded)
{
    struct Case {
        const char *name;
        const char *sql;
        const char *out;     // the shell's output with the extension loaded
        const char *wanted;  // a two-character text the server finds afterwards
        qint64 found;
    };
    const Case cases[] = {
        {"reads the index of pairs", "SELECT rowid FROM audit_event_bigram WHERE audit_event_bigram MATCH '\"韩梅\"'",
         "7", "韩梅", 1},
        {"adds a record",
         "INSERT INTO audit_event(event_type, username, created_at) VALUES('login.failure', '李雷', 2);"
         " SELECT COUNT(*) FROM audit_event_bigram WHERE audit_event_bigram MATCH '\"李雷\"'",
         "1", "李雷", 1},
        {"removes a record", "DELETE FROM audit_event WHERE id = 7; SELECT changes()", "1", "韩梅", 0},
        {"renames a column", "ALTER TABLE audit_event RENAME COLUMN request_identity TO request_key; SELECT 'renamed'",
         "renamed", "韩梅", 1},
    };
    for (const Case &c : cases) {
        // Each case on a copy of its own, as an operator tries a change on a copy first.
        const QString copy = dir.file(QStringLiteral("copy-%1.db").arg(&c - cases));
        for (const bool load : {false, true}) {
            QFile::remove(copy);
            ASSERT_TRUE(QFile::copy(cfg.dbPath, copy)) << c.name;
            const ShellRun r = shell(copy, QString::fromUtf8(c.sql), load);
            if (!load) {
                EXPECT_NE(r.exitCode, 0) << c.name << ": " << r.out.toStdString();
                EXPECT_TRUE(r.err.contains(QStringLiteral("no such tokenizer: kivs_bigram")))
                    << c.name << ": " << r.err.toStdString();
                continue;
            }
            EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err.toStdString();
            EXPECT_EQ(r.out, QString::fromUtf8(c.out)) << c.name;
            EXPECT_EQ(serverFinds(copy, QString::fromUtf8(c.wanted)), c.found) << c.name;
        }
    }
}

} // namespace
