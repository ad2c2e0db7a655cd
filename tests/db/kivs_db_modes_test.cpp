// The database modes of the program, run as a subprocess against a configuration file.
#include "db/kivs_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>

namespace {

const QString kPassword = QStringLiteral("Bootstrap-Pass-4711");

class DbModes : public ::testing::Test {
protected:
    void SetUp() override
    {
        dbPath = dir.file(QStringLiteral("db/kivs.db"));
        const QJsonObject config{
            {QStringLiteral("nodeId"), QStringLiteral("node-a")},
            {QStringLiteral("dataRoot"), dir.file(QStringLiteral("data"))},
            {QStringLiteral("dbPath"), dbPath},
            {QStringLiteral("listen"), QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")}, {QStringLiteral("port"), 18080}}},
            {QStringLiteral("tenant"), QJsonObject{{QStringLiteral("mode"), QStringLiteral("single")}, {QStringLiteral("corpId"), QStringLiteral("acme")}}},
            {QStringLiteral("auth"), QJsonObject{{QStringLiteral("sessionPepper"), QStringLiteral("sp")}, {QStringLiteral("passwordPepper"), QStringLiteral("pp")}}},
            {QStringLiteral("bootstrap"), QJsonObject{{QStringLiteral("enabled"), true}, {QStringLiteral("corpId"), QStringLiteral("acme")},
                                                       {QStringLiteral("username"), QStringLiteral("admin")}, {QStringLiteral("password"), kPassword}}},
        };
        configPath = dir.file(QStringLiteral("kivs.json"));
        QFile f(configPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(config).toJson());
    }
    // Runs the program with the configuration and `mode` (none: the server itself).
    int run(const QString &mode)
    {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        QStringList args{QStringLiteral("--config"), configPath};
        if (!mode.isEmpty())
            args << mode;
        p.start(kivstest::programPath(), args);
        if (!p.waitForFinished(120000))
            return -1;
        output += p.readAllStandardOutput() + p.readAllStandardError();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    QByteArray digest() const
    {
        QFile f(dbPath);
        return f.open(QIODevice::ReadOnly) ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256) : QByteArray();
    }
    KivsConfig config() const
    {
        KivsConfig c;
        c.dbPath = dbPath;
        return c;
    }

    kivstest::TempDir dir;
    QString dbPath, configPath;
    QByteArray output;
};

} // namespace

TEST_F(DbModes, InitCreatesACheckedDatabaseWithSeedsAndMigrateKeepsIt)
{
    ASSERT_EQ(run(QStringLiteral("--init-db")), 0) << output.toStdString();
    {
        KivsDb db(config());
        QString err;
        ASSERT_TRUE(db.checkVersion(&err)) << err.toStdString();
        QSqlQuery q(db.db());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE username='admin' AND role='admin'")) && q.next());
        EXPECT_EQ(q.value(0).toInt(), 1);
    }
    EXPECT_EQ(run(QStringLiteral("--migrate-db")), 0) << output.toStdString();
    EXPECT_EQ(run(QStringLiteral("--init-db")), 0) << output.toStdString();

    // The bootstrap password appears nowhere but in the configuration file.
    EXPECT_FALSE(output.contains(kPassword.toUtf8()));
    QDirIterator it(dir.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path == configPath)
            continue;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_FALSE(f.readAll().contains(kPassword.toUtf8())) << path.toStdString();
    }
}

TEST_F(DbModes, RefusedDatabasesExitWithFailureAndStayUnchanged)
{
    // Not a database at all.
    QDir().mkpath(dir.file(QStringLiteral("db")));
    {
        QFile f(dbPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'z'));
    }
    QByteArray before = digest();
    EXPECT_NE(run(QStringLiteral("--init-db")), 0);
    EXPECT_NE(run(QStringLiteral("--migrate-db")), 0);
    EXPECT_EQ(digest(), before);

    // Databases as an older or a newer program leaves them (rollback journal, no incremental
    // auto-vacuum): each mode that refuses them leaves every byte and adds no file beside them.
    const struct {
        int version;
        const char *mode;
    } cases[] = {{39, "--init-db"}, {39, "--migrate-db"}, {39, ""}, {90, "--init-db"}, {90, "--migrate-db"}, {90, ""}};
    const QDir folder = QFileInfo(dbPath).absoluteDir();
    for (const auto &c : cases) {
        const std::string name = std::to_string(c.version) + " " + c.mode;
        QFile::remove(dbPath);
        ASSERT_EQ(run(QStringLiteral("--init-db")), 0) << output.toStdString();
        {
            kivstest::DbFile file(dbPath);
            for (const QString &sql : {QStringLiteral("PRAGMA journal_mode=DELETE"), QStringLiteral("PRAGMA auto_vacuum=NONE"),
                                       QStringLiteral("VACUUM"), QStringLiteral("DELETE FROM schema_version"),
                                       QStringLiteral("INSERT INTO schema_version(version, applied_at) VALUES(%1, 0)").arg(c.version)})
                ASSERT_TRUE(kivstest::exec(file.db(), sql)) << name;
        }
        // The instance lock beside the database is the process's, not the database's.
        const auto databaseFiles = [&folder] {
            QStringList out = folder.entryList(QDir::Files | QDir::Hidden);
            out.removeAll(QStringLiteral("kivs.db.lock"));
            return out;
        };
        const QStringList files = databaseFiles();
        ASSERT_EQ(files, QStringList{QStringLiteral("kivs.db")}) << name;
        before = digest();
        EXPECT_NE(run(QString::fromLatin1(c.mode)), 0) << name;
        EXPECT_EQ(digest(), before) << name;
        EXPECT_EQ(databaseFiles(), files) << name;
    }
}

// The program finds its schema beside its own directory. A copy of the program next to a crafted
// schema file shows how the file is split and how a failing statement is reported.
TEST_F(DbModes, SchemaFileSplittingAndFailureReport)
{
    const QString bin = dir.file(QStringLiteral("inst/bin"));
    QDir().mkpath(bin);
    QDir().mkpath(dir.file(QStringLiteral("inst/sql")));
    const QString program = bin + QStringLiteral("/j5kivs-drogon");
    ASSERT_TRUE(QFile::copy(kivstest::programPath(), program));
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const auto runCopy = [&](QByteArray *out) {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(program, {QStringLiteral("--config"), configPath, QStringLiteral("--init-db")});
        EXPECT_TRUE(p.waitForFinished(120000));
        *out = p.readAllStandardOutput() + p.readAllStandardError();
        return p.exitCode();
    };
    QByteArray out;

    // No schema anywhere: refused, and nothing is left in the database.
    EXPECT_NE(runCopy(&out), 0);
    EXPECT_TRUE(out.contains("schema_not_found")) << out.toStdString();

    // An empty statement between two ";" is not counted: the failing statement is the third.
    QFile schema(dir.file(QStringLiteral("inst/sql/j5kivs.sql")));
    ASSERT_TRUE(schema.open(QIODevice::WriteOnly));
    schema.write("CREATE TABLE IF NOT EXISTS a(x INTEGER);\n ; \nCREATE TABLE IF NOT EXISTS b(y INTEGER);\n"
                 "CREATE   TABLE\n  broken(;\nCREATE TABLE IF NOT EXISTS c(z INTEGER);\n");
    schema.close();
    EXPECT_NE(runCopy(&out), 0);
    const QString path = QFileInfo(schema.fileName()).absoluteFilePath();
    EXPECT_TRUE(out.contains(QStringLiteral("schema_exec_failed:%1:2:").arg(path).toUtf8())) << out.toStdString();
    EXPECT_TRUE(out.contains(":CREATE TABLE broken(")) << out.toStdString();

    // The failed initialisation was rolled back as a whole.
    KivsDb db(config());
    QString err;
    ASSERT_TRUE(db.open(&err));
    QSqlQuery q(db.db());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='table'")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
}
