// The log module: rotation with the newest eight rotated files kept (in process, with a small
// rotation size), the standard-error echo rule (through the real program), and what stands at
// the live file's name when it is no file of the node's own (at a start and after a rotation).
#include "base/log.h"
#include "support/kivs_main_run.h"
#include "support/kivs_server_launcher.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kOtherAccount = 65534;

// What may stand at the live file's name in place of a file of the node's own with one link.
enum class Plant { SymbolicLink, SecondName, ForeignFile, ForeignSecondName, Fifo, Folder };

struct PlantCase {
    const char *name;
    Plant plant;
    const char *what; // how the new log's first line describes it
};

bool needsRoot(Plant plant)
{
    return plant == Plant::ForeignFile || plant == Plant::ForeignSecondName;
}

const QByteArray kTheirLines = "lines of their own\n";

// Puts `plant` at `live`; a file it links to, or another account's file, is `elsewhere`, holding
// kTheirLines. The planted thing as lstat sees it.
struct stat plantAt(Plant plant, const QString &live, const QString &elsewhere)
{
    const QByteArray name = QFile::encodeName(live);
    const QByteArray target = QFile::encodeName(elsewhere);
    const bool inPlace = plant == Plant::ForeignFile;
    if (plant != Plant::Fifo && plant != Plant::Folder) {
        EXPECT_TRUE(kivstest::writeBytes(inPlace ? live : elsewhere, kTheirLines));
        EXPECT_EQ(::chmod(inPlace ? name.constData() : target.constData(), 0644), 0);
    }
    if (needsRoot(plant)) {
        EXPECT_EQ(::chown(inPlace ? name.constData() : target.constData(), kOtherAccount, kOtherAccount), 0);
    }
    switch (plant) {
    case Plant::SymbolicLink:
        EXPECT_EQ(::symlink(target.constData(), name.constData()), 0);
        break;
    case Plant::SecondName:
    case Plant::ForeignSecondName:
        EXPECT_EQ(::link(target.constData(), name.constData()), 0);
        break;
    case Plant::Fifo:
        EXPECT_EQ(::mkfifo(name.constData(), 0600), 0);
        break;
    case Plant::Folder:
        EXPECT_TRUE(kivstest::writeBytes(live + QStringLiteral("/inside"), kTheirLines));
        break;
    case Plant::ForeignFile:
        break;
    }
    struct stat st {};
    EXPECT_EQ(::lstat(name.constData(), &st), 0);
    return st;
}

// The new log at `live` is a file of the node's own, owner-only, with one link; its first line
// names where what was planted there went (the same message went to the standard error the
// program wrote to `console`, when given), and `laterLine` follows. The planted thing is at the
// place named, as it was, and no line went into it or through it.
void expectMovedAsideAndANewLog(const PlantCase &c, const struct stat &planted, const QString &live,
                                const QString &elsewhere, const QString &laterLine, const QString *console)
{
    // Judged before it is read: a named pipe left there would hold the read.
    struct stat fresh {};
    ASSERT_EQ(::lstat(QFile::encodeName(live).constData(), &fresh), 0);
    ASSERT_TRUE(S_ISREG(fresh.st_mode));
    EXPECT_EQ(fresh.st_mode & 07777, mode_t(0600));
    EXPECT_EQ(fresh.st_uid, ::geteuid());
    EXPECT_EQ(fresh.st_nlink, nlink_t(1));

    const QString text = kivstest::readText(live);
    const QRegularExpression notice(
        QStringLiteral("^\\d{8} \\S+ +\\d+ (log file %1 was %2, which the server never writes to; it was moved to "
                       "(\\S+), untouched, and a new log made in its place)\n")
            .arg(QRegularExpression::escape(live), QRegularExpression::escape(QString::fromUtf8(c.what))));
    const QRegularExpressionMatch m = notice.match(text);
    ASSERT_TRUE(m.hasMatch()) << text.toStdString();
    EXPECT_TRUE(text.mid(m.capturedEnd()).contains(laterLine)) << text.toStdString();
    const QString aside = m.captured(2);
    EXPECT_TRUE(aside.startsWith(live + QStringLiteral(".moved-"))) << aside.toStdString();
    if (console) {
        EXPECT_TRUE(console->contains(m.captured(1))) << console->toStdString();
    }

    struct stat moved {};
    ASSERT_EQ(::lstat(QFile::encodeName(aside).constData(), &moved), 0);
    EXPECT_EQ(moved.st_ino, planted.st_ino);
    EXPECT_EQ(moved.st_mode, planted.st_mode);
    EXPECT_EQ(moved.st_uid, planted.st_uid);
    switch (c.plant) {
    case Plant::SymbolicLink:
        EXPECT_EQ(QFileInfo(aside).symLinkTarget(), elsewhere);
        EXPECT_EQ(kivstest::readBytes(elsewhere), kTheirLines) << "no line went through the link";
        break;
    case Plant::SecondName:
    case Plant::ForeignSecondName:
        EXPECT_EQ(kivstest::readBytes(elsewhere), kTheirLines) << "no line went to the other name's file";
        break;
    case Plant::ForeignFile:
        EXPECT_EQ(kivstest::readBytes(aside), kTheirLines) << "no line went to another account's file";
        break;
    case Plant::Folder:
        EXPECT_EQ(kivstest::readBytes(aside + QStringLiteral("/inside")), kTheirLines);
        break;
    case Plant::Fifo:
        break;
    }
}

const PlantCase kPlants[] = {
    {"a symbolic link to a file", Plant::SymbolicLink, "a symbolic link"},
    {"a second name of a file", Plant::SecondName, "a file with 2 links"},
    {"a file another account owns", Plant::ForeignFile, "a file of uid 65534, not of this node's account (uid 0)"},
    {"a second name of another account's file", Plant::ForeignSecondName,
     "a file of uid 65534, not of this node's account (uid 0)"},
    {"a named pipe", Plant::Fifo, "a named pipe"},
    {"a folder", Plant::Folder, "a folder"},
};

// Runs `row` under its trace for each of kPlants this account can make (another account's file
// takes root); whether any was left out.
bool forEachPlant(const std::function<void(const PlantCase &)> &row)
{
    bool skipped = false;
    for (const PlantCase &c : kPlants) {
        if (needsRoot(c.plant) && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        SCOPED_TRACE(c.name);
        row(c);
    }
    return skipped;
}

// A start whose live log name holds something else goes on: what was there is moved aside,
// never written through (a named pipe would otherwise hold the start before it serves, and a
// second name or another account's file would get the server's lines), and a new log is made.
TEST(KivsLog, AStartMovesAsideWhatStandsAtTheLiveNameAndMakesANewLog)
{
    const bool skipped = forEachPlant([](const PlantCase &c) {
        kivstest::ServerLauncher server;
        QString err;
        QString output;
        ASSERT_TRUE(server.writeConfig(&err)) << err.toStdString();
        ASSERT_EQ(server.runOnce({QStringLiteral("--config"), server.configPath(), QStringLiteral("--init-db")}, &output), 0)
            << output.toStdString();
        const QString live = server.dir().file(QStringLiteral("log/j5kivs-drogon.log"));
        const QString elsewhere = server.dir().file(QStringLiteral("elsewhere.log"));
        ASSERT_TRUE(QFile::remove(live));
        const struct stat planted = plantAt(c.plant, live, elsewhere);
        ASSERT_TRUE(server.start(&err)) << err.toStdString();
        const QString console = server.output();
        expectMovedAsideAndANewLog(c, planted, live, elsewhere, QStringLiteral("serving on "), &console);
    });
    if (skipped)
        GTEST_SKIP() << "the cases of another account's file take root";
}

// The live file reopened after a rotation is judged as at a start: what was put at its name
// meanwhile is moved aside and a new log made, before the next line is written. The test holds a
// named pipe open for reading, so that no open of it waits; it gets no byte.
TEST(KivsLog, AfterARotationWhatStandsAtTheLiveNameIsMovedAsideToo)
{
    qputenv("J5KIV_LOG_STDERR", "0");
    const bool skipped = forEachPlant([](const PlantCase &c) {
        kivstest::TempDir dir;
        qputenv("J5KIV_LOG_DIR", dir.path().toLocal8Bit());
        j5log::init(QStringLiteral("reopen"), 1024);
        const QString live = dir.file(QStringLiteral("reopen.log"));
        const QString elsewhere = dir.file(QStringLiteral("elsewhere"));
        // Lines of 100 bytes: the eleventh crosses 1024 bytes and rotates the live file away.
        for (int i = 0; i < 11; ++i)
            qInfo("%s", qPrintable(QString(66, QLatin1Char('x'))));
        ASSERT_FALSE(QFileInfo::exists(live));
        const struct stat planted = plantAt(c.plant, live, elsewhere);
        const int reader =
            c.plant == Plant::Fifo ? ::open(QFile::encodeName(live).constData(), O_RDONLY | O_NONBLOCK) : -1;
        qInfo("after the rotation");
        qInstallMessageHandler(nullptr);
        if (c.plant == Plant::Fifo) {
            ASSERT_GE(reader, 0);
            char byte = 0;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "a line went into the named pipe";
            ::close(reader);
        }
        expectMovedAsideAndANewLog(c, planted, live, elsewhere, QStringLiteral(" after the rotation\n"), nullptr);
    });
    qunsetenv("J5KIV_LOG_DIR");
    qunsetenv("J5KIV_LOG_STDERR");
    if (skipped)
        GTEST_SKIP() << "the cases of another account's file take root";
}

TEST(KivsLog, RotatesAtTheLimitAndKeepsTheNewestEight)
{
    kivstest::TempDir dir;
    qputenv("J5KIV_LOG_DIR", dir.path().toLocal8Bit());
    qputenv("J5KIV_LOG_STDERR", "0");
    j5log::init(QStringLiteral("rot"), 1024);

    // A file line is the 21-character time, the 10-place seconds, the message and three
    // separators: 66 characters of message make lines of exactly 100 bytes.
    const QString msg(66, QLatin1Char('x'));
    const QString live = dir.file(QStringLiteral("rot.log"));
    const auto rotated = [&] {
        return QDir(dir.path()).entryList({QStringLiteral("rot-*.log")}, QDir::Files);
    };
    for (int i = 0; i < 10; ++i)
        qInfo("%s", qPrintable(msg));
    EXPECT_EQ(QFileInfo(live).size(), 1000);
    EXPECT_TRUE(rotated().isEmpty());

    qInfo("%s", qPrintable(msg)); // the eleventh line crosses 1024 bytes
    EXPECT_FALSE(QFileInfo::exists(live));
    ASSERT_EQ(rotated().size(), 1);
    EXPECT_EQ(QFileInfo(dir.file(rotated().first())).size(), 1100);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^rot-\\d{8}-\\d{6}-\\d{3}-\\d+\\.log$")).match(rotated().first()).hasMatch());

    for (int i = 0; i < 11 * 11; ++i) // eleven more rotations, many within one millisecond
        qInfo("%s", qPrintable(msg));
    qInfo("after");
    qInstallMessageHandler(nullptr);
    qunsetenv("J5KIV_LOG_DIR");
    qunsetenv("J5KIV_LOG_STDERR");

    EXPECT_EQ(rotated().size(), 8);
    QFile f(live);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{8} \\d\\d:\\d\\d:\\d\\d\\.\\d{3} {10}\\d after\\n$"))
                    .match(QString::fromLocal8Bit(f.readAll()))
                    .hasMatch());
}

// A message can carry a user name or a header: its control characters are written as escapes,
// so it cannot end its line early, forge another line or drive a terminal; the file is the
// owner's alone.
TEST(KivsLog, ControlCharactersAreEscapedAndTheFileIsOwnerOnly)
{
    const struct {
        QString text;
        QString logged;
    } cases[] = {
        {QStringLiteral("plain text, ü"), QStringLiteral("plain text, ü")},
        {QStringLiteral("user\r\n20990101 00:00:00.000 forged"), QStringLiteral("user\\r\\n20990101 00:00:00.000 forged")},
        {QStringLiteral("\x1b[2Jclear"), QStringLiteral("\\x1b[2Jclear")},
        {QStringLiteral("tab\there"), QStringLiteral("tab\\there")},
        {QStringLiteral("del\x7f c1") + QChar(0x9b), QStringLiteral("del\\x7f c1\\x9b")},
        {QString(QChar(u'\0')) + QStringLiteral("nul"), QStringLiteral("\\x00nul")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(j5log::escapeControlCharacters(c.text), c.logged) << c.text.toStdString();

    kivstest::TempDir dir;
    qputenv("J5KIV_LOG_DIR", dir.path().toLocal8Bit());
    qputenv("J5KIV_LOG_STDERR", "0");
    j5log::init(QStringLiteral("esc"), 0);
    qInfo("%s", qPrintable(QStringLiteral("name=a\nforged line")));
    qInstallMessageHandler(nullptr);
    qunsetenv("J5KIV_LOG_DIR");
    qunsetenv("J5KIV_LOG_STDERR");
    QFile f(dir.file(QStringLiteral("esc.log")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_EQ(text.count('\n'), 1) << text.toStdString();
    EXPECT_TRUE(text.endsWith("name=a\\nforged line\n")) << text.toStdString();
    EXPECT_EQ(f.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                                  | QFileDevice::WriteOther),
              QFileDevice::Permissions());
}

// Whatever the umask, the folders made for the log are the owner's alone, so no other account can
// remove a log or put a link at the live name; and a link found there is not followed, so the log
// is never appended to another file (a key, the database).
TEST(KivsLog, TheFoldersMadeAreOwnerOnlyAndALinkAtTheLiveNameIsNotFollowed)
{
    kivstest::TempDir dir;
    const kivstest::Umask umask(0);
    const QString logDir = dir.file(QStringLiteral("a/b"));
    qputenv("J5KIV_LOG_DIR", logDir.toLocal8Bit());
    qputenv("J5KIV_LOG_STDERR", "0");
    j5log::init(QStringLiteral("modes"), 0);
    qInfo("first line");
    const QString secret = dir.file(QStringLiteral("secret"));
    ASSERT_TRUE(kivstest::writeBytes(secret, "key bytes"));
    ASSERT_TRUE(QFile::link(secret, logDir + QStringLiteral("/linked.log")));
    j5log::init(QStringLiteral("linked"), 0);
    qInfo("second line");
    qInstallMessageHandler(nullptr);
    qunsetenv("J5KIV_LOG_DIR");
    qunsetenv("J5KIV_LOG_STDERR");

    EXPECT_EQ(kivstest::modeOf(dir.file(QStringLiteral("a"))), mode_t(0700));
    EXPECT_EQ(kivstest::modeOf(logDir), mode_t(0700));
    EXPECT_EQ(kivstest::modeOf(logDir + QStringLiteral("/modes.log")), mode_t(0600));
    EXPECT_EQ(kivstest::readText(secret), QStringLiteral("key bytes"));
}

TEST(KivsLog, StandardErrorEchoRule)
{
    kivstest::TempDir dir;
    struct EchoCase {
        const char *name;
        QString logDir;
        QStringList env;
        bool echoed;
        bool inFile;
    };
    QFile blocker(dir.file(QStringLiteral("not-a-dir")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const std::vector<EchoCase> cases = {
        {"default echoes", dir.file(QStringLiteral("a")), {}, true, true},
        {"zero with blanks silences", dir.file(QStringLiteral("b")), {QStringLiteral("J5KIV_LOG_STDERR= 0 ")}, false, true},
        {"the word false echoes", dir.file(QStringLiteral("c")), {QStringLiteral("J5KIV_LOG_STDERR=false")}, true, true},
        {"unwritable directory echoes anyway", blocker.fileName() + QStringLiteral("/sub"),
         {QStringLiteral("J5KIV_LOG_STDERR=0")}, true, false},
    };
    for (const EchoCase &c : cases) {
        SCOPED_TRACE(c.name);
        const kivstest::ProgramRun r = kivstest::runProgram({}, c.logDir, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.contains(QStringLiteral("no config file")), c.echoed) << r.err.toStdString();
        QFile f(c.logDir + QStringLiteral("/j5kivs-drogon.log"));
        const QString text = f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
        EXPECT_EQ(text.contains(QStringLiteral("no config file")), c.inFile);
        if (c.echoed && c.inFile) {
            // coloured console line: time, seconds, thread, function, line number, message
            EXPECT_TRUE(QRegularExpression(QStringLiteral("\\x1b\\[31;1m\\d{8} \\S+ +\\d+ 0x[0-9a-f]+ +main +\\d+ +no config file\\n\\x1b\\[0m"))
                            .match(r.err)
                            .hasMatch())
                << r.err.toStdString();
        }
        if (!c.inFile) {
            EXPECT_TRUE(r.err.contains(QStringLiteral("FailCreateLogDir")));
        }
    }
}

} // namespace
