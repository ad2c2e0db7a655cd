// The switch of an existing database file to incremental auto-vacuum through a verified copy.
#include "db/kivs_db.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace kivstest;

namespace {

// Small SQLite files are built through plain connections, handed to kivsPrepareIncrementalVacuum
// and then judged from outside: by their auto_vacuum value, rows, file modes and error text, and
// by the rollback copies in the db folder. The helpers open and close a connection of their own
// for each use, so they leave no handle on the file while the function under test works on it. Log
// text passes through this global list, which captureMessage fills. A test clears it before
// installing the handler, so the count afterwards covers that one call.
QStringList g_messages;

// Qt takes a plain function pointer as its handler, which cannot carry test state, hence the
// global list. Messages of every type are taken, so one extra log line makes the size checks fail.
void captureMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    g_messages << text;
}

// Runs `statements` on a plain connection (no auto-vacuum setting), then closes it.
void makeDatabase(const QString &path, const QStringList &statements)
{
    // A random name keeps this connection apart from others; Qt drops an existing connection when
    // its name is added again.
    const QString name = QUuid::createUuid().toString();
    {
        // The handle and its queries live in an inner block, because removeDatabase must run after
        // the last of them is gone; otherwise Qt warns that the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        for (const QString &s : statements) {
            QSqlQuery q(db);
            ASSERT_TRUE(q.exec(s)) << s.toStdString() << q.lastError().text().toStdString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// Returns the first column of the first row. If opening or the query fails, or there is no row,
// the result is an invalid QVariant, which reads as 0 or as an empty text.
QVariant queryOne(const QString &path, const QString &sql)
{
    const QString name = QUuid::createUuid().toString();
    QVariant v;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql) && q.next())
                v = q.value(0);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return v;
}

// Returns bare file names without the folder, so a caller that opens a copy has to put "db/" in
// front.
QStringList rollbackCopies(const TempDir &dir)
{
    return QDir(dir.file(QStringLiteral("db"))).entryList({QStringLiteral("*.before-incremental-vacuum-*.bak")});
}

// Each test gets a new object and so a new temporary folder. SetUp makes the db folder but no
// database file; the refusal test relies on starting without one.
class VacuumPrepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // rollbackCopies looks in "db", so the tests count on this configuration placing dbPath in
        // that folder.
        m_config = configIn(m_dir);
        QDir().mkpath(m_dir.file(QStringLiteral("db")));
    }
    TempDir m_dir;
    KivsConfig m_config;
};

TEST_F(VacuumPrepTest, OlderFileIsRebuiltIncrementalWithARollbackCopy)
{
    // WAL mode is stored in the file, so the preparation meets a WAL database. The version row 80
    // is what brings the sanitising hint into the log; the quote test has no such table and
    // expects no hint.
    makeDatabase(m_config.dbPath, {QStringLiteral("PRAGMA journal_mode=WAL"),
                                   QStringLiteral("CREATE TABLE schema_version(version INTEGER PRIMARY KEY, applied_at INTEGER)"),
                                   QStringLiteral("INSERT INTO schema_version VALUES (80, 1)"),
                                   QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"),
                                   QStringLiteral("INSERT INTO t(v) VALUES ('a'), ('b')")});
    // Mode 640 differs from the owner-only mode of the copies, so finding it again below shows
    // that the rebuilt file took over the old file's permissions.
    QFile::setPermissions(m_config.dbPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    // SQLite answers 0 for no auto-vacuum, 1 for full and 2 for incremental. The expected change
    // is therefore from 0 to 2.
    ASSERT_EQ(queryOne(m_config.dbPath, QStringLiteral("PRAGMA auto_vacuum")).toInt(), 0);

    QString err;
    g_messages.clear();
    // The handler surrounds just this call and is put back before the ASSERT, since a failing
    // ASSERT leaves the test at once and would keep the capture installed.
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    const bool prepared = kivsPrepareIncrementalVacuum(m_config, &err);
    qInstallMessageHandler(previous);
    ASSERT_TRUE(prepared) << err.toStdString();
    // The copy of a schema-80 database still holds retired credentials: the log line says how to clear them.
    ASSERT_EQ(g_messages.size(), 1);
    EXPECT_TRUE(g_messages.first().contains(QLatin1String("rollback database retained at")));
    EXPECT_TRUE(g_messages.first().contains(QLatin1String("--sanitize-schema80-object-storage-rollback")));
    EXPECT_EQ(queryOne(m_config.dbPath, QStringLiteral("PRAGMA auto_vacuum")).toInt(), 2);
    EXPECT_EQ(queryOne(m_config.dbPath, QStringLiteral("SELECT group_concat(v) FROM t")).toString(), QStringLiteral("a,b"));
    // Qt also reports what the current user may do, in the bits 0x0700. The mask 0x7077 drops
    // those and keeps owner, group and other; the expected value is 0x4000 + 0x2000 + 0x0040 =
    // 0x6040.
    const auto ownerGroupOther = [](QFile::Permissions p) { return p.toInt() & 0x7077; };
    EXPECT_EQ(ownerGroupOther(QFile::permissions(m_config.dbPath)),
              (QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup).toInt());
    const QStringList copies = rollbackCopies(m_dir);
    ASSERT_EQ(copies.size(), 1);
    // The copy keeps the old file's secrets: readable by the owner only.
    const QString copy = m_dir.file(QStringLiteral("db/")) + copies.first();
    EXPECT_EQ(QFile::permissions(copy) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
    // The copy must still open as a database with both rows, otherwise it would be no use for
    // going back.
    EXPECT_EQ(queryOne(copy, QStringLiteral("SELECT COUNT(*) FROM t")).toInt(), 2);

    // Already incremental now: the checks run and nothing else happens.
    ASSERT_TRUE(kivsPrepareIncrementalVacuum(m_config, &err)) << err.toStdString();
    EXPECT_EQ(rollbackCopies(m_dir).size(), 1);
}

TEST_F(VacuumPrepTest, DatabaseCreatedIncrementalIsLeftAlone)
{
    {
        // The block ends the KivsDb before the folder is listed, so side files that SQLite keeps
        // beside an open database do not disturb the comparison of file counts.
        KivsDb db(m_config);
        QString err;
        ASSERT_TRUE(db.open(&err)) << err.toStdString();
        QSqlQuery q(db.db());
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY)")));
    }
    const QStringList before = QDir(m_dir.file(QStringLiteral("db"))).entryList(QDir::Files);
    QString err;
    ASSERT_TRUE(kivsPrepareIncrementalVacuum(m_config, &err)) << err.toStdString();
    EXPECT_EQ(QDir(m_dir.file(QStringLiteral("db"))).entryList(QDir::Files).size(), before.size());
    EXPECT_TRUE(rollbackCopies(m_dir).isEmpty());
}

TEST_F(VacuumPrepTest, RefusesMissingEmptyAndBrokenFilesWithoutChangingThem)
{
    QString err;
    // Opening a path with SQLite normally creates the file, so the check after this call makes
    // sure that the refusal left nothing behind.
    EXPECT_FALSE(kivsPrepareIncrementalVacuum(m_config, &err));
    EXPECT_EQ(err, QStringLiteral("db_incremental_vacuum_source_missing"));
    EXPECT_FALSE(QFile::exists(m_config.dbPath));

    // SQLite accepts a file of zero bytes as an empty database, yet here it must get the same
    // error as an absent one. The temporary QFile closes at the end of the statement.
    QFile(m_config.dbPath).open(QIODevice::WriteOnly);
    EXPECT_FALSE(kivsPrepareIncrementalVacuum(m_config, &err));
    EXPECT_EQ(err, QStringLiteral("db_incremental_vacuum_source_missing"));
    QFile::remove(m_config.dbPath);

    // SQLite leaves foreign keys unenforced on a connection by default, so the child row can point
    // to parent 99, which does not exist. The error then names the table and the row: "child:1".
    makeDatabase(m_config.dbPath, {QStringLiteral("CREATE TABLE parent(id INTEGER PRIMARY KEY)"),
                                   QStringLiteral("CREATE TABLE child(id INTEGER PRIMARY KEY, p INTEGER REFERENCES parent(id))"),
                                   QStringLiteral("INSERT INTO child VALUES (1, 99)")});
    EXPECT_FALSE(kivsPrepareIncrementalVacuum(m_config, &err));
    EXPECT_EQ(err, QStringLiteral("db_incremental_vacuum_foreign_key_violation:child:1"));
    EXPECT_EQ(queryOne(m_config.dbPath, QStringLiteral("PRAGMA auto_vacuum")).toInt(), 0);
    EXPECT_TRUE(rollbackCopies(m_dir).isEmpty());
}

TEST_F(VacuumPrepTest, PathWithAQuoteIsCopied)
{
    // A quote in the path would end an SQL text literal early if the path were put into a
    // statement unescaped.
    m_config.dbPath = m_dir.file(QStringLiteral("db/o'neil.db"));
    makeDatabase(m_config.dbPath, {QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY)"),
                                   QStringLiteral("INSERT INTO t VALUES (1)")});
    QString err;
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    const bool prepared = kivsPrepareIncrementalVacuum(m_config, &err);
    qInstallMessageHandler(previous);
    ASSERT_TRUE(prepared) << err.toStdString();
    ASSERT_EQ(g_messages.size(), 1);
    EXPECT_FALSE(g_messages.first().contains(QLatin1String("sanitize")));
    EXPECT_EQ(queryOne(m_config.dbPath, QStringLiteral("PRAGMA auto_vacuum")).toInt(), 2);
    EXPECT_EQ(queryOne(m_config.dbPath, QStringLiteral("SELECT COUNT(*) FROM t")).toInt(), 1);
}

// The copy holds the whole database, password hashes and sealed secrets included, from the moment
// it is made: under a umask of 022 it is the owner's alone when it appears in the folder. A copy
// that a killed migration left behind is removed by the next one.
TEST_F(VacuumPrepTest, TheCopyIsOwnerOnlyFromItsCreationAndLeftoverCopiesAreRemoved)
{
    // Under this umask a file created with the usual 666 would appear as 644, so a mode of 600 has
    // to come from the creation itself.
    const Umask umask(022);
    // Large enough that writing and checking the copy lasts well beyond the look at its mode.
    makeDatabase(m_config.dbPath,
                 {QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)"),
                  QStringLiteral("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000) "
                                 "INSERT INTO t(v) SELECT randomblob(1000) FROM n")});
    // The name carries the same ".incremental-vacuum-" and ".tmp" parts by which the watcher
    // recognises a new copy.
    const QString leftover = m_config.dbPath + QStringLiteral(".incremental-vacuum-0123456789abcdef0123456789abcdef.tmp");
    ASSERT_TRUE(writeBytes(leftover, "copy of a killed migration"));

    const QString folder = m_dir.file(QStringLiteral("db"));
    const int events = ::inotify_init1(IN_CLOEXEC);
    // The watch starts after the leftover was written, so that file is not reported, and before
    // the preparation, so the new copy cannot appear unseen.
    ASSERT_GE(::inotify_add_watch(events, QFile::encodeName(folder).constData(), IN_CREATE), 0);
    std::atomic<bool> stop{false};
    QStringList seen; // the mode of each copy as it appeared, in octal; read once the watcher is joined
    std::thread watcher([&] {
        // The kernel writes event structures into this buffer and they are read in place through a
        // cast, so it needs their alignment.
        alignas(struct inotify_event) char buffer[4096];
        while (!stop) {
            pollfd ready{events, POLLIN, 0};
            // The wait ends after 50 ms without an event, so the loop gets to look at the stop
            // flag again.
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(events, buffer, sizeof buffer);
            // One read can return several records of different length, each a header plus
            // event->len bytes of name. A failed read gives -1 and the loop is skipped.
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
                const QString name = QString::fromLocal8Bit(event->name);
                if (event->len > 0 && name.contains(QLatin1String(".incremental-vacuum-"))
                    && name.endsWith(QLatin1String(".tmp"))) {
                    // The event carries only the name, so the mode is read from the file itself,
                    // which must still be there under that name.
                    seen << QString::number(modeOf(folder + QLatin1Char('/') + name), 8);
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    });
    QString err;
    const bool prepared = kivsPrepareIncrementalVacuum(m_config, &err);
    // The thread is stopped and joined before the descriptor is closed and before the ASSERT,
    // because leaving the test with a joinable std::thread would terminate the program.
    stop = true;
    watcher.join();
    ::close(events);
    ASSERT_TRUE(prepared) << err.toStdString();

    // Comparing the whole list also demands that exactly one copy appeared.
    EXPECT_EQ(seen, QStringList{QStringLiteral("600")});
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_EQ(queryOne(m_config.dbPath, QStringLiteral("SELECT COUNT(*) FROM t")).toInt(), 20000);
}

} // namespace
