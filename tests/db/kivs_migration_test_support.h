// Shared fixture of the migration tests: a temporary data root with a database loaded from the
// version-40 fixture, the fresh-schema file in reach of the step to 72, and small query helpers.
#pragma once
#include "db/kivs_db.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>

#include <memory>

#include <ostream>

namespace kivstest {

inline QString fixturePath(const QString &name)
{
    return sourceDir() + QStringLiteral("/tests/db/fixtures/") + name;
}

// Runs every ";"-separated statement of `sql`; returns the first error or an empty text.
inline QString runScript(QSqlDatabase db, const QString &sql)
{
    for (const QString &fragment : sql.split(QLatin1Char(';'))) {
        const QString s = fragment.trimmed();
        if (s.isEmpty())
            continue;
        QSqlQuery q(db);
        if (!q.exec(s))
            return q.lastError().text() + QStringLiteral(" in: ") + s.left(120);
    }
    return QString();
}

class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_oldCwd = QDir::currentPath();
        QDir().mkpath(m_dir.file(QStringLiteral("sql")));
        QDir().mkpath(m_dir.file(QStringLiteral("archive")));
        // The step to 72 finds the fresh-schema file relative to the working directory.
        ASSERT_TRUE(QFile::copy(sourceDir() + QStringLiteral("/sql/j5kivs.sql"), m_dir.file(QStringLiteral("sql/j5kivs.sql"))));
        QDir::setCurrent(m_dir.path());
        m_config = configIn(m_dir);
        m_config.archive.rootDir = m_dir.file(QStringLiteral("archive"));
        m_config.antivirus.enabled = false;
        QDir().mkpath(QFileInfo(m_config.dbPath).absolutePath());
    }
    void TearDown() override
    {
        m_db.reset();
        QDir::setCurrent(m_oldCwd);
    }

    KivsDb &openDb()
    {
        m_db = std::make_unique<KivsDb>(m_config);
        QString err;
        EXPECT_TRUE(m_db->open(&err)) << err.toStdString();
        return *m_db;
    }

    // Opens the database and fills it from the version-40 fixture.
    KivsDb &loadFixture40()
    {
        KivsDb &db = openDb();
        const QString err = runScript(db.db(), readText(fixturePath(QStringLiteral("kivs_schema40.sql"))));
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return db;
    }

    QVariant scalar(const QString &sql)
    {
        QSqlQuery q(m_db->db());
        if (!q.exec(sql) || !q.next()) {
            ADD_FAILURE() << "query failed: " << sql.toStdString() << " " << q.lastError().text().toStdString();
            return QVariant();
        }
        return q.value(0);
    }

    QStringList column(const QString &sql)
    {
        QStringList out;
        QSqlQuery q(m_db->db());
        if (!q.exec(sql))
            ADD_FAILURE() << "query failed: " << sql.toStdString() << " " << q.lastError().text().toStdString();
        while (q.next())
            out << q.value(0).toString();
        return out;
    }

    void exec(const QString &sql)
    {
        QSqlQuery q(m_db->db());
        ASSERT_TRUE(q.exec(sql)) << sql.toStdString() << " " << q.lastError().text().toStdString();
    }

    TempDir m_dir;
    KivsConfig m_config;
    std::unique_ptr<KivsDb> m_db;
    QString m_oldCwd;
};

} // namespace kivstest
