// The fresh-schema file on its own: it loads on an empty database, creates exactly the tables of
// the current schema, and can run again on a database that already has them.
#include "kivs_db_schema_tables.h"
#include "support/kivs_test_support.h"

#include <QFile>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>
#include <gtest/gtest.h>

namespace {

// These tests split the text of the schema file into statements and run them on a new SQLite
// database for each test, without going through KivsDb. SetUp opens the connection and loads the
// text, and runFile then executes it. The tests inspect the result through sqlite_master or
// through inserts that succeed only if the right defaults and unique keys exist. The database
// starts out empty, so a test that needs tables calls runFile first. The semicolon test reads only
// the text.
class SchemaFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt keeps connections in a process-wide registry, and adding one under a name already in
        // use replaces the old one, so each test takes a random name.
        m_name = QUuid::createUuid().toString(QUuid::Id128);
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        m_db.setDatabaseName(m_dir.file(QStringLiteral("schema.db")));
        ASSERT_TRUE(m_db.open());
        // SQLite keeps this setting per connection, so it has to be set on this handle before the
        // statements run.
        QSqlQuery(m_db).exec(QStringLiteral("PRAGMA foreign_keys = ON"));
        QSqlQuery(m_db).exec(QStringLiteral("PRAGMA synchronous = OFF"));
        QFile f(kivstest::sourceDir() + QStringLiteral("/sql/j5kivs.sql"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        m_text = QString::fromUtf8(f.readAll());
    }
    void TearDown() override
    {
        m_db.close();
        // removeDatabase expects no live handle on the connection. The member must therefore let
        // go of its copy first, or Qt warns that the connection is still in use.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    // Runs the file the way the program reads it: split at ";", empty fragments dropped.
    void runFile()
    {
        // The split knows nothing of SQL: a semicolon in a string, a comment or a trigger body
        // would also cut there. "CREATE TABLE a(x);" followed by a newline gives two fragments,
        // and the second trims to nothing and is skipped.
        for (const QString &fragment : m_text.split(QLatin1Char(';'))) {
            const QString stmt = fragment.trimmed();
            if (stmt.isEmpty())
                continue;
            QSqlQuery q(m_db);
            // A failed assertion here leaves only runFile, not the test that called it, so later
            // checks in that test can fail as a consequence.
            ASSERT_TRUE(q.exec(stmt)) << q.lastError().text().toStdString() << "\n" << stmt.left(200).toStdString();
        }
    }
    // Returns the names of one sqlite_master type, such as "table" or "index". SQLite's own
    // objects, such as sqlite_sequence and the automatic indexes, are left out because the schema
    // text does not name them. The last percent sign is a LIKE wildcard; arg() replaces only
    // markers with a digit.
    QSet<QString> names(const char *type)
    {
        QSet<QString> out;
        QSqlQuery q(m_db);
        q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='%1' AND name NOT LIKE 'sqlite_%'")
                   .arg(QLatin1String(type)));
        while (q.next())
            out.insert(q.value(0).toString());
        return out;
    }

    kivstest::TempDir m_dir;
    QString m_name;
    QSqlDatabase m_db;
    QString m_text;
};

} // namespace

TEST_F(SchemaFile, CreatesExactlyTheTablesOfTheSchemaIndex)
{
    runFile();
    QSet<QString> expected;
    for (const char *t : kivstest::kVersion81Tables)
        expected.insert(QLatin1String(t));
    // The set drops duplicates, so a name listed twice makes this fail just as a missing one does.
    // A table added to or removed from the list needs this number changed too.
    ASSERT_EQ(expected.size(), 97);
    const QSet<QString> actual = names("table");
    // Taking the difference in both directions reports each wrong table by name instead of two
    // unequal sets.
    for (const QString &t : expected - actual)
        ADD_FAILURE() << "missing table " << t.toStdString();
    for (const QString &t : actual - expected)
        ADD_FAILURE() << "unexpected table " << t.toStdString();
    // Retired tables must never come back with the file.
    EXPECT_FALSE(actual.contains(QStringLiteral("node_trust")));
    // This holds even if someone adds the name to both the file and the expected list, when the
    // comparison above would pass.
    EXPECT_FALSE(actual.contains(QStringLiteral("object_storage_backend")));
}

TEST_F(SchemaFile, RunsAgainWithoutChange)
{
    runFile();
    const QSet<QString> tables = names("table"), indexes = names("index");
    // runFile asserts every statement, so a CREATE that does not tolerate an existing object fails
    // here. The comparisons after it cover names, not column definitions.
    runFile();
    EXPECT_EQ(names("table"), tables);
    EXPECT_EQ(names("index"), indexes);
    EXPECT_TRUE(names("trigger").isEmpty()); // triggers are installed by the program
}

TEST_F(SchemaFile, NoSemicolonHidesInsideAStatementAndNoCommentHidesATable)
{
    // Every statement that mentions CREATE TABLE must begin with it, or the create-tables-only mode
    // would skip it.
    for (const QString &fragment : m_text.split(QLatin1Char(';'))) {
        // A comment written before a statement lands at the front of that statement's fragment.
        // "-- note", a newline and "CREATE TABLE a(x)" would thus begin with the dashes and fail
        // the check.
        const QString stmt = fragment.trimmed();
        if (stmt.contains(QLatin1String("CREATE TABLE"), Qt::CaseInsensitive)) {
            EXPECT_TRUE(stmt.startsWith(QLatin1String("CREATE TABLE"), Qt::CaseInsensitive)) << stmt.left(80).toStdString();
        }
    }
}

// A plain UNIQUE constraint in SQLite treats NULLs as distinct and would let the task-level row in
// twice. OR IGNORE makes a skipped insert succeed as well, so only the final count shows what was
// stored. The five inserts leave (1, NULL), (1, 7) and (2, NULL), which is 3 rows; with distinct
// NULLs it would be 4.
TEST_F(SchemaFile, TransferUnitIsClaimedOncePerTaskAndFile)
{
    runFile();
    QSqlQuery q(m_db);
    const QString ins = QStringLiteral(
        "INSERT OR IGNORE INTO xfer_diagnostic(task_pk, file_pk, peer_node, worker_state, updated_at) VALUES(%1, %2, 'p', 'w', 1)");
    // A NULL file (the task-level unit) counts as one value: the second insert is a no-op.
    ASSERT_TRUE(q.exec(ins.arg(1).arg(QStringLiteral("NULL"))));
    ASSERT_TRUE(q.exec(ins.arg(1).arg(QStringLiteral("NULL"))));
    ASSERT_TRUE(q.exec(ins.arg(1).arg(7)));
    ASSERT_TRUE(q.exec(ins.arg(1).arg(7)));
    ASSERT_TRUE(q.exec(ins.arg(2).arg(QStringLiteral("NULL"))));
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM xfer_diagnostic")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 3);
}

// Each insert names only some columns and the SELECT reads back what the schema filled in. The
// SELECTs need no WHERE because each table holds just the row inserted here. A changed default in
// the schema file must be changed here too.
TEST_F(SchemaFile, DefaultsOfColumnsThatInsertsLeaveOut)
{
    runFile();
    QSqlQuery q(m_db);
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO account_policy(corp_id, tenant_id, updated_at) VALUES('c1', NULL, 1)")));
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT password_min_len, password_complexity, failed_login_limit, lockout_seconds, "
                                      "captcha_enabled FROM account_policy")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 8);
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("basic"));
    EXPECT_EQ(q.value(2).toInt(), 5);
    EXPECT_EQ(q.value(3).toInt(), 900);
    EXPECT_EQ(q.value(4).toInt(), 0);

    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO audit_event(event_type, created_at) VALUES('x.y', 1)")));
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT event_category, sensitivity_level FROM audit_event")) && q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("system"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("normal"));

    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO maintenance_cleanup_run(run_id, mode, status, created_at, updated_at) "
                                      "VALUES('r', 'dry', 'running', 1, 1)")));
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT job_key, corp_id, tenant_id FROM maintenance_cleanup_run")) && q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("content_lifecycle"));
    EXPECT_EQ(q.value(1).toString(), QString(""));
    EXPECT_EQ(q.value(2).toInt(), 0);

    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO task(local_node, src_node, dst_node, corp_id, task_id, created_at, updated_at) "
                                      "VALUES('n', 'n', 'n', '', 't1', 1, 1)")));
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT storage_wait_attempt, incomplete_upload_days, completed_file_days FROM task")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
    EXPECT_EQ(q.value(1).toInt(), 1);
    EXPECT_EQ(q.value(2).toInt(), 7);
}

// SQLite rejects an ON CONFLICT target that matches no unique index or primary key when it
// prepares the statement, so a missing key already fails the first run. The second run takes the
// conflict branch. The content_artifact insert leaves out relative_path and external_path, so
// their defaults must not be NULL: NULLs never conflict with each other.
TEST_F(SchemaFile, UpsertTargetsExist)
{
    runFile();
    QSqlQuery q(m_db);
    const char *const twice[] = {
        "INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, idempotency_key, status, created_at, updated_at) "
        "VALUES('j', 'tenant', '1', 'archive_task', 'k', 'queued', 1, 1) ON CONFLICT(scope_type, scope_key, job_type, "
        "idempotency_key) DO UPDATE SET updated_at=2",
        "INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, artifact_type, state, created_at, updated_at) "
        "VALUES('a', 1, 'c', 'final', 'durable', 1, 1) ON CONFLICT(content_object_id, artifact_type, relative_path, "
        "external_path) DO UPDATE SET updated_at=2",
        "INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES('c', 'c', 0, 1, 1) "
        "ON CONFLICT(corp_id) DO NOTHING",
    };
    for (const char *sql : twice) {
        ASSERT_TRUE(q.exec(QLatin1String(sql))) << q.lastError().text().toStdString();
        ASSERT_TRUE(q.exec(QLatin1String(sql))) << q.lastError().text().toStdString();
    }
    for (const char *table : {"backend_job", "content_artifact", "tenant_corp"}) {
        // One row after two runs shows that the second insert met the first row instead of adding
        // another.
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))) && q.next());
        EXPECT_EQ(q.value(0).toInt(), 1) << table;
    }
}
