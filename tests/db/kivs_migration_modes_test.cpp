// The program's migration and rollback-sanitiser modes on the version-40 fixture.
#include "db/kivs_db_migration_steps.h"
#include "kivs_migration_test_support.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>

using namespace kivstest;

namespace {

// Starts the real program as a child process on the fixture's database file, so the command line,
// exit code and printed output are tested along with the steps. Test and program share that file,
// so a test that holds m_db releases it before the next run.
class MigrationModesTest : public MigrationTest {
protected:
    // Takes dataRoot and dbPath from m_config, so the test can afterwards open the very database
    // the program migrated. The text reaches the disk when f is destroyed on return, before a
    // caller can pass the path on.
    QString writeConfig()
    {
        const QJsonObject config{
            {QStringLiteral("nodeId"), QStringLiteral("node-a")},
            {QStringLiteral("dataRoot"), m_config.dataRoot},
            {QStringLiteral("dbPath"), m_config.dbPath},
            {QStringLiteral("listen"), QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                                   {QStringLiteral("port"), 18080}}},
            {QStringLiteral("tenant"), QJsonObject{{QStringLiteral("mode"), QStringLiteral("single")},
                                                   {QStringLiteral("corpId"), QStringLiteral("acme")}}},
            {QStringLiteral("auth"), QJsonObject{{QStringLiteral("sessionPepper"), QStringLiteral("sp")},
                                                 {QStringLiteral("passwordPepper"), QStringLiteral("pp")}}},
            {QStringLiteral("archive"), QJsonObject{{QStringLiteral("rootDir"), m_dir.file(QStringLiteral("archive"))}}},
        };
        const QString path = m_dir.file(QStringLiteral("kivs.json"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(config).toJson());
        return path;
    }

    // Gives the program's exit code, or -1 when it does not start, is still running after 120000
    // ms (two minutes) or crashes, so a comparison with 0 catches these cases too.
    int run(const QStringList &args)
    {
        QProcess p;
        p.setWorkingDirectory(m_dir.path());
        p.start(programPath(), args);
        if (!p.waitForFinished(120000))
            return -1;
        // Output of successive runs adds up, so the failure message of a second run also shows the
        // first.
        m_output += p.readAllStandardOutput() + p.readAllStandardError();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    QByteArray m_output;
};

TEST_F(MigrationModesTest, MigrateModeBringsAFortyDatabaseToEightyOne)
{
    // Written through a plain connection, as an old program left it: no incremental auto-vacuum.
    const QString name = QUuid::createUuid().toString();
    {
        QSqlDatabase plain = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        plain.setDatabaseName(m_config.dbPath);
        ASSERT_TRUE(plain.open());
        ASSERT_EQ(runScript(plain, readText(fixturePath(QStringLiteral("kivs_schema40.sql")))), QString());
        plain.close();
    }
    // Qt expects no QSqlDatabase handle to be left on a connection being removed; the inner block
    // ends the life of plain first.
    QSqlDatabase::removeDatabase(name);
    const QString config = writeConfig();

    ASSERT_EQ(run({QStringLiteral("--config"), config, QStringLiteral("--migrate-db")}), 0) << m_output.toStdString();
    openDb();
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 89);
    // 2 is SQLite's incremental mode. The switch must also leave exactly one backup copy beside
    // the database.
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA auto_vacuum")).toInt(), 2);
    const QStringList copies = QDir(QFileInfo(m_config.dbPath).absolutePath())
                                   .entryList({QStringLiteral("*.before-incremental-vacuum-*.bak")});
    ASSERT_EQ(copies.size(), 1);
    m_db.reset();

    // A second run finds 89, runs no step and re-applies the closing part.
    ASSERT_EQ(run({QStringLiteral("--config"), config, QStringLiteral("--migrate-db")}), 0) << m_output.toStdString();
}

TEST_F(MigrationModesTest, SanitiseModeClearsASchema80Copy)
{
    KivsDb &db = loadFixture40();
    // Runs steps 40 to 79 inside the test, which leaves the file at version 80, the version the
    // sanitiser mode expects.
    for (int v = 40; v < 80; ++v) {
        QString err;
        ASSERT_TRUE(kivsmig::stepFor(v)(db, &err)) << v << " " << err.toStdString();
    }
    m_db.reset();
    ASSERT_EQ(run({QStringLiteral("--sanitize-schema80-object-storage-rollback"), m_config.dbPath}), 0)
        << m_output.toStdString();
    EXPECT_TRUE(m_output.contains("tenants=3 records=4")) << m_output.toStdString();
    EXPECT_FALSE(m_output.contains("SECRET")) << m_output.toStdString();
}

} // namespace
