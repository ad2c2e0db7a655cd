// The log module: rotation with the newest eight rotated files kept (in process, with a small
// rotation size) and the standard-error echo rule (through the real program).
#include "base/log.h"
#include "support/kivs_main_run.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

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
