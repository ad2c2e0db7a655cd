// The database holds every account's password hash and the audit trail: whatever left its files
// open to others (a restore copied with cp under umask 022, another tool), the server makes each
// existing one owner-only when it opens the database and logs the path, before SQLite makes a
// -wal or -shm with the database file's mode. A link at any of them is refused, and its target is
// neither written nor changed.
#include "db/kivs_db.h"
#include "support/kivs_message_capture.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

int modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool writeRow(const QSqlDatabase &db)
{
    QSqlQuery q(db);
    return q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS t(x)")) && q.exec(QStringLiteral("INSERT INTO t VALUES(1)"));
}

// How the server reaches the file: the plain connection every thread opens, or the start's gate,
// which reads the recorded version on a read-only connection first.
enum class Opener { Open, CheckVersion };

bool openAs(KivsDb &db, Opener opener, QString *err)
{
    if (opener == Opener::Open)
        return db.open(err);
    return db.checkVersion(err);
}

class DbOwnerOnly : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(cfg.dbPath).absolutePath()));
    }
    // A database of this program's schema, closed, owner-only as the server makes it.
    void makeDatabase()
    {
        KivsDb db(cfg);
        QString err;
        ASSERT_TRUE(db.init(&err)) << err.toStdString();
    }
    kivstest::TempDir dir;
    KivsConfig cfg;
};

} // namespace

TEST_F(DbOwnerOnly, AnExistingDatabaseOpenToOthersIsMadeOwnerOnlyAtOpenAndTheLogSaysSo)
{
    const struct {
        const char *name;
        Opener opener;
        int mode;
    } cases[] = {
        {"a restored copy 0644, opened", Opener::Open, 0644},
        {"a restored copy 0644, through the start's gate", Opener::CheckVersion, 0644},
        {"a copy open to everyone, opened", Opener::Open, 0666},
        {"group read only, through the start's gate", Opener::CheckVersion, 0640},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(cfg.dbPath);
        makeDatabase();
        ASSERT_EQ(::chmod(QFile::encodeName(cfg.dbPath).constData(), c.mode), 0);
        ASSERT_FALSE(QFile::exists(cfg.dbPath + QStringLiteral("-wal")));
        kivstest::MessageCapture log;
        {
            KivsDb db(cfg);
            QString err;
            ASSERT_TRUE(openAs(db, c.opener, &err)) << err.toStdString();
            EXPECT_EQ(modeOf(cfg.dbPath), 0600);
            // The -wal and -shm SQLite makes from here on take the database file's mode.
            ASSERT_TRUE(writeRow(db.db()));
            EXPECT_EQ(modeOf(cfg.dbPath + QStringLiteral("-wal")), 0600);
            EXPECT_EQ(modeOf(cfg.dbPath + QStringLiteral("-shm")), 0600);
        }
        EXPECT_EQ(log.matching({cfg.dbPath, QStringLiteral("open to others"), QStringLiteral("owner-only now")}).size(), 1)
            << log.messages().join(QLatin1Char('\n')).toStdString();
    }
}

TEST_F(DbOwnerOnly, ExistingWalAndSharedMemoryFilesOpenToOthersAreMadeOwnerOnlyEachNamed)
{
    makeDatabase();
    // Another connection keeps the -wal and -shm in place, as a server that stopped uncleanly
    // leaves them; something made them readable by others meanwhile.
    QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("keeps-wal"));
    raw.setDatabaseName(cfg.dbPath);
    ASSERT_TRUE(raw.open());
    ASSERT_TRUE(writeRow(raw));
    const QString wal = cfg.dbPath + QStringLiteral("-wal");
    const QString shm = cfg.dbPath + QStringLiteral("-shm");
    ASSERT_EQ(::chmod(QFile::encodeName(wal).constData(), 0644), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(shm).constData(), 0644), 0);
    {
        kivstest::MessageCapture log;
        KivsDb db(cfg);
        QString err;
        ASSERT_TRUE(db.open(&err)) << err.toStdString();
        EXPECT_EQ(modeOf(cfg.dbPath), 0600);
        EXPECT_EQ(modeOf(wal), 0600);
        EXPECT_EQ(modeOf(shm), 0600);
        for (const QString &file : {wal, shm})
            EXPECT_EQ(log.matching({file, QStringLiteral("owner-only now")}).size(), 1)
                << file.toStdString() << "\n" << log.messages().join(QLatin1Char('\n')).toStdString();
        // The database file itself was owner-only already and is not named.
        EXPECT_EQ(log.matching({cfg.dbPath + QStringLiteral(" ")}).size(), 0)
            << log.messages().join(QLatin1Char('\n')).toStdString();
    }
    raw.close();
    raw = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("keeps-wal"));
}

TEST_F(DbOwnerOnly, AnOwnerOnlyDatabaseOpensWithoutALine)
{
    makeDatabase();
    kivstest::MessageCapture log;
    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.checkVersion(&err)) << err.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("owner-only now")), 0) << log.messages().join(QLatin1Char('\n')).toStdString();
}

TEST_F(DbOwnerOnly, ALinkAtTheDatabaseOrItsWalIsRefusedAndItsTargetLeftAsItWas)
{
    const QString elsewhere = dir.file(QStringLiteral("elsewhere"));
    const struct {
        const char *name;
        QString link;
        bool targetExists;
    } cases[] = {
        {"the database, to a file open to others", cfg.dbPath, true},
        {"the database, to a missing file", cfg.dbPath, false},
        {"its -wal", cfg.dbPath + QStringLiteral("-wal"), true},
        {"its -shm", cfg.dbPath + QStringLiteral("-shm"), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &f : {cfg.dbPath, cfg.dbPath + QStringLiteral("-wal"), cfg.dbPath + QStringLiteral("-shm"), elsewhere})
            QFile::remove(f);
        if (c.link != cfg.dbPath)
            makeDatabase();
        if (c.targetExists) {
            QFile target(elsewhere);
            ASSERT_TRUE(target.open(QIODevice::WriteOnly));
            target.write("another account's file");
            target.close();
            ASSERT_EQ(::chmod(QFile::encodeName(elsewhere).constData(), 0644), 0);
        }
        ASSERT_TRUE(QFile::link(elsewhere, c.link));
        for (const Opener opener : {Opener::Open, Opener::CheckVersion}) {
            KivsDb db(cfg);
            QString err;
            EXPECT_FALSE(openAs(db, opener, &err));
            EXPECT_EQ(err, QStringLiteral("db_file_is_link:%1").arg(c.link));
        }
        if (c.targetExists) {
            EXPECT_EQ(modeOf(elsewhere), 0644);
            QFile target(elsewhere);
            ASSERT_TRUE(target.open(QIODevice::ReadOnly));
            EXPECT_EQ(target.readAll(), QByteArray("another account's file"));
        } else {
            EXPECT_FALSE(QFile::exists(elsewhere));
        }
        QFile::remove(c.link);
    }
}

// A file of the database another account owns, or one with a second name, is not this node's
// alone: a chmod would leave the other account its access, or change the other name's file too.
// Each is refused by name, left exactly as it was, and the log says what to do.
TEST_F(DbOwnerOnly, AFileAnotherAccountOwnsOrWithASecondLinkIsRefusedAndLeftAsItWas)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a file another account's takes root";
    constexpr uid_t kOtherAccount = 65534;
    const QString elsewhere = dir.file(QStringLiteral("elsewhere"));
    enum class Share { ForeignOwner, SecondLink };
    const struct {
        const char *name;
        QString file;
        Share share;
        int mode;
    } cases[] = {
        {"the database, another account's, open to others", cfg.dbPath, Share::ForeignOwner, 0644},
        {"the database, another account's, owner-only", cfg.dbPath, Share::ForeignOwner, 0600},
        {"its -wal, another account's", cfg.dbPath + QStringLiteral("-wal"), Share::ForeignOwner, 0644},
        {"its -shm, another account's", cfg.dbPath + QStringLiteral("-shm"), Share::ForeignOwner, 0600},
        {"the database, a second name of a file open to others", cfg.dbPath, Share::SecondLink, 0644},
        {"its -wal, a second name of an owner-only file", cfg.dbPath + QStringLiteral("-wal"), Share::SecondLink, 0600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &f : {cfg.dbPath, cfg.dbPath + QStringLiteral("-wal"), cfg.dbPath + QStringLiteral("-shm"), elsewhere})
            QFile::remove(f);
        makeDatabase();
        const QByteArray name = QFile::encodeName(c.file);
        QByteArray before;
        if (c.share == Share::SecondLink) {
            QFile target(elsewhere);
            ASSERT_TRUE(target.open(QIODevice::WriteOnly));
            target.write("another account's file");
            target.close();
            QFile::remove(c.file);
            ASSERT_EQ(::link(QFile::encodeName(elsewhere).constData(), name.constData()), 0);
        } else if (c.file != cfg.dbPath) {
            QFile f(c.file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        ASSERT_EQ(::chmod(name.constData(), c.mode), 0);
        if (c.share == Share::ForeignOwner) {
            ASSERT_EQ(::chown(name.constData(), kOtherAccount, kOtherAccount), 0);
        }
        {
            QFile f(c.file);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            before = f.readAll();
        }
        const QString code = c.share == Share::ForeignOwner ? QStringLiteral("db_file_foreign_owner:%1").arg(c.file)
                                                            : QStringLiteral("db_file_has_links:%1").arg(c.file);
        const QString advice = c.share == Share::ForeignOwner ? QStringLiteral("the node's own account must own it")
                                                              : QStringLiteral("copy it to a file of its own");
        for (const Opener opener : {Opener::Open, Opener::CheckVersion}) {
            kivstest::MessageCapture log;
            KivsDb db(cfg);
            QString err;
            EXPECT_FALSE(openAs(db, opener, &err));
            EXPECT_EQ(err, code);
            EXPECT_EQ(log.matching({c.file, advice}).size(), 1) << log.messages().join(QLatin1Char('\n')).toStdString();
            EXPECT_EQ(log.count(QStringLiteral("owner-only now")), 0) << log.messages().join(QLatin1Char('\n')).toStdString();
        }
        struct stat st {};
        ASSERT_EQ(::lstat(name.constData(), &st), 0);
        EXPECT_EQ(int(st.st_mode & 07777), c.mode);
        EXPECT_EQ(st.st_uid, c.share == Share::ForeignOwner ? kOtherAccount : ::geteuid());
        QFile f(c.file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), before);
        QFile::remove(c.file);
    }
}
