// The clamd client against a stand-in daemon: what it sends byte by byte, how it classifies
// answers (garbled, late, missing ones included), its refusals and its version query.
#include "antivirus/kivs_antivirus.h"
#include "support/kivs_fake_clamd.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <memory>

using kivsavtest::FakeClamd;
using namespace kivsantivirus;

namespace {

// clamd reads every chunk length as four bytes, most significant first. Shifting gives that order
// on any host, and each char() keeps just the low eight bits: 4096 (0x1000) becomes 00 00 10 00.
QByteArray bigEndian(quint32 n)
{
    QByteArray out(4, '\0');
    out[0] = char(n >> 24);
    out[1] = char(n >> 16);
    out[2] = char(n >> 8);
    out[3] = char(n);
    return out;
}

// Each test gets a new temporary folder, a fake daemon listening in it and a configuration
// pointing at that daemon. Tests change av first and then build a KivsClamAvProvider from it, so a
// change made afterwards must go with a new client.
class ClamAvClient : public ::testing::Test {
protected:
    // A failed ASSERT here makes googletest skip the test body, so no test runs against a fake
    // that never came up.
    void SetUp() override
    {
        fake = std::make_unique<FakeClamd>(socketPath());
        ASSERT_TRUE(fake->listening());
        av.enabled = true;
        av.mode = QStringLiteral("localSocket");
        av.socketPath = socketPath();
        // Upper bound for exchanges that are expected to succeed. The tests that wait for silence
        // lower it to 300 or 200 so that they end quickly.
        av.timeoutMs = 2000;
    }

    QString socketPath() const { return dir.file(QStringLiteral("fake.sock")); }

    // The QFile closes when the function returns, so the bytes are on disk before the scanner
    // opens the path. Writing a name again truncates the earlier file, which lets loops reuse one
    // name. EXPECT is used because ASSERT cannot return from a function with a result.
    QString writeFile(const QString &name, const QByteArray &bytes) const
    {
        QFile f(dir.file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }

    // Declared before fake, so it is destroyed after it: the folder outlives the daemon whose
    // socket lies inside.
    kivstest::TempDir dir;
    // Held by pointer so that ConnectFailures can end the daemon in the middle of a test.
    std::unique_ptr<FakeClamd> fake;
    AntivirusConfig av;
};

TEST_F(ClamAvClient, EmptyContentSendsCommandAndTerminatorOnly)
{
    const KivsAntivirusScanResult r = KivsClamAvProvider(av).scanBytes(QByteArray(), QStringLiteral("empty.txt"));
    EXPECT_EQ(r.status, QStringLiteral("clean"));
    // Ten bytes of command with its NUL, then the four zero bytes of a zero length, make 14. The
    // length is spelled out because a QByteArray built from a plain literal would stop at the
    // first NUL.
    EXPECT_EQ(fake->received(), QByteArray("zINSTREAM\0\0\0\0\0", 14));
    // The whole object is compared, so an additional key fails as well as a wrong one. Byte counts
    // are stored as strings, not numbers.
    EXPECT_EQ(r.details, (QJsonObject{{"provider", "clamav"}, {"mode", "localSocket"}, {"bytes", "0"},
                                      {"scanner", "clamd"}, {"fileName", "empty.txt"}}));
}

// A relative socket path names a file below the working directory, as the run script's
// configuration names it, not one in the temporary folder.
TEST_F(ClamAvClient, RelativeSocketPathIsTakenAgainstTheWorkingDirectory)
{
    // The working directory belongs to the whole process, so it is kept here and put back before
    // the result is checked.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    av.socketPath = QStringLiteral("fake.sock");
    const KivsAntivirusScanResult r = KivsClamAvProvider(av).scanBytes(QByteArray("x"), QStringLiteral("x.txt"));
    QDir::setCurrent(before);
    EXPECT_EQ(r.status, QStringLiteral("clean")) << qPrintable(r.reasonCode);
    // 10 bytes of command, 4 of length (1), the single x and 4 of terminator make 19. The octal
    // escape \1 ends at the x, which is no octal digit.
    EXPECT_EQ(fake->received(), QByteArray("zINSTREAM\0\0\0\0\1x\0\0\0\0", 19));
}

TEST_F(ClamAvClient, ChunksAreClampedAndLengthPrefixed)
{
    // The configured chunk size is held between 4096 and 1048576. A setting of 1 therefore cuts
    // 10000 bytes into 4096 + 4096 + 1808, and 16777216 cuts 1572864 bytes into 1048576 + 524288.
    // Content of exactly one chunk must not be followed by an empty one, since a zero length
    // already means the end of the stream.
    const struct {
        int streamChunkBytes;
        int size;
        QList<int> chunks;
    } cases[] = {{1, 10000, {4096, 4096, 1808}},
                 {4096, 10000, {4096, 4096, 1808}},
                 {16777216, 1572864, {1048576, 524288}},
                 {131072, 131072, {131072}}};
    for (const auto &c : cases) {
        av.streamChunkBytes = c.streamChunkBytes;
        QByteArray content(c.size, Qt::Uninitialized);
        // The alphabet does not divide the chunk sizes evenly, so a repeated or swapped chunk
        // shows up: 4096 % 26 is 14, and the second chunk starts with 'o' instead of 'a'.
        for (int i = 0; i < c.size; ++i)
            content[i] = char('a' + i % 26);
        const KivsAntivirusScanResult r = KivsClamAvProvider(av).scanFile(writeFile(QStringLiteral("f.bin"), content));
        EXPECT_EQ(r.status, QStringLiteral("clean")) << c.streamChunkBytes;
        EXPECT_EQ(fake->chunkLengths(), c.chunks) << c.streamChunkBytes;
        // The stream is the command, each chunk behind its big-endian length, and the terminator.
        QByteArray expected("zINSTREAM\0", 10);
        int offset = 0;
        for (int n : c.chunks) {
            expected += bigEndian(quint32(n)) + content.mid(offset, n);
            offset += n;
        }
        expected += QByteArray(4, '\0');
        // Comparing inside EXPECT_TRUE keeps a failure from printing up to 1.5 MB of content.
        EXPECT_TRUE(fake->received() == expected) << c.streamChunkBytes;
    }
}

TEST_F(ClamAvClient, AnswersAreClassified)
{
    // The verdict hangs on the closing word after a space, not on OK or FOUND turning up
    // somewhere: "Win.OK.FOUNDER.BOOK FOUND" is infected and "stream:OK" is a bad response.
    // Whatever fits neither verdict nor a scan error must end as an error, never as clean. Answers
    // holding a NUL give their length explicitly so that the NUL is sent too.
    const struct {
        const char *name;
        QList<QByteArray> pieces;
        const char *status;
        const char *reason;
        const char *signature;
    } cases[] = {
        {"infected with NUL", {QByteArray("stream: Eicar-Test-Signature FOUND\0", 35)}, "infected",
         "virus_signature_detected", "Eicar-Test-Signature"},
        {"FOUND before OK; OK and FOUND inside the name stay", {"stream: Win.OK.FOUNDER.BOOK FOUND\n"}, "infected",
         "virus_signature_detected", "Win.OK.FOUNDER.BOOK"},
        {"name ending in FOUND", {"stream: PartFOUND FOUND"}, "infected", "virus_signature_detected", "PartFOUND"},
        {"no colon", {"Eicar FOUND"}, "infected", "virus_signature_detected", "Eicar"},
        {"clean", {QByteArray("stream: OK\0", 11)}, "clean", "virus_scan_clean", ""},
        {"answer in two pieces", {"stream: Split.Sig", " FOUND\n"}, "infected", "virus_signature_detected",
         "Split.Sig"},
        {"scan error", {"INSTREAM size limit exceeded. ERROR\n"}, "error", "clamav_scan_error", ""},
        {"only NUL and line ends", {QByteArray("\0\r\n\0", 4)}, "error", "clamav_bad_response", ""},
        {"garbled", {QByteArray("\x01\xfe\x7fgarbage", 10)}, "error", "clamav_bad_response", ""},
        {"OK without a space", {"stream:OK"}, "error", "clamav_bad_response", ""},
    };
    for (const auto &c : cases) {
        // The split answer proves that the client reads on after the first piece: "stream:
        // Split.Sig" alone carries no verdict.
        fake->answer(c.pieces, c.pieces.size() > 1 ? 10 : 0);
        const KivsAntivirusScanResult r = KivsClamAvProvider(av).scanBytes(QByteArrayLiteral("data"), "d.txt");
        EXPECT_EQ(r.status, QLatin1String(c.status)) << c.name;
        EXPECT_EQ(r.reasonCode, QLatin1String(c.reason)) << c.name;
        // Once clamd has answered, the admin reason repeats the reason code. Timeouts and failed
        // connections leave it empty instead.
        EXPECT_EQ(r.adminReasonCode, QLatin1String(c.reason)) << c.name;
        EXPECT_EQ(r.signature, QLatin1String(c.signature)) << c.name;
        // The expected text is derived from the result's own status and reason, so this checks
        // that the fields agree, not the wording.
        EXPECT_EQ(r.safeUserReason, KivsAntivirusService::safeUserReason(r.status, r.reasonCode)) << c.name;
        EXPECT_EQ(r.details.value("scanner").toString(), QStringLiteral("clamd")) << c.name;
        EXPECT_TRUE(r.publicReasonCode.isEmpty()) << c.name;
    }
}

// clamd gives a stream up part way with a last word and a closed connection. Only its length limit
// is a verdict on the content; a failing temporary folder, or no word at all, is the daemon's
// trouble, waited out like an unreachable scanner.
TEST_F(ClamAvClient, AStreamGivenUpPartWayIsJudgedOnlyByTheLengthLimit)
{
    // Two of the last words end in ERROR, so that word alone cannot decide. The size limit gives
    // clamav_scan_error, while the temporary file message and silence both give
    // clamav_stream_write_failed.
    const struct {
        const char *name;
        QByteArray last;
        const char *status;
        const char *reason;
    } cases[] = {
        {"length limit", "INSTREAM size limit exceeded. ERROR\n", "error", "clamav_scan_error"},
        {"temporary folder failing", "Error writing to temporary file ERROR\n", "error",
         "clamav_stream_write_failed"},
        {"nothing said", QByteArray(), "error", "clamav_stream_write_failed"},
    };
    // 16 MiB is 256 times the 64 KiB after which the fake gives up, so the client still has most
    // of the content to send when the connection closes.
    const QByteArray content(16 * 1024 * 1024, 'z');
    for (const auto &c : cases) {
        fake->closeMidStream(64 * 1024, c.last);
        const KivsAntivirusScanResult r = KivsClamAvProvider(av).scanBytes(content, "long.bin");
        EXPECT_EQ(r.status, QLatin1String(c.status)) << c.name;
        EXPECT_EQ(r.reasonCode, QLatin1String(c.reason)) << c.name;
    }
}

TEST_F(ClamAvClient, LateOrMissingAnswerTimesOut)
{
    av.timeoutMs = 300;
    fake->staySilent();
    KivsAntivirusScanResult r = KivsClamAvProvider(av).scanBytes(QByteArrayLiteral("data"), "d.txt");
    // Frees the fake from its silence so that it can serve the second half of the test.
    fake->release();
    EXPECT_EQ(r.status, QStringLiteral("timeout"));
    EXPECT_EQ(r.reasonCode, QStringLiteral("clamav_response_timeout"));
    EXPECT_TRUE(r.adminReasonCode.isEmpty());
    EXPECT_EQ(r.safeUserReason, QStringLiteral("virus_scan_timeout"));
    // Without an answer the details lack scanner and fileName, which a finished scan carries. The
    // byte count is there all the same.
    EXPECT_EQ(r.details, (QJsonObject{{"provider", "clamav"}, {"mode", "localSocket"}, {"bytes", "4"}}));

    // The first connection must be dealt with before the fake's behaviour changes, or the new
    // setting could reach the old exchange.
    ASSERT_TRUE(fake->waitHandled(1));
    fake->closeWithoutAnswer();
    r = KivsClamAvProvider(av).scanBytes(QByteArrayLiteral("data"), "d.txt");
    // A connection closed after the complete stream counts as a missing answer and shares the
    // timeout's reason. Closed part way through the stream, it would be
    // clamav_stream_write_failed.
    EXPECT_EQ(r.reasonCode, QStringLiteral("clamav_response_timeout"));
}

TEST_F(ClamAvClient, LeaseCheckRunsFiveTimesAndStopsTheScan)
{
    // The callback is asked repeatedly during one scan, and a single false ends it. The count of
    // five matters to callers that renew a lease in it; the daemon tests expect the same number
    // for 50000 bytes and for the short EICAR content.
    int calls = 0;
    KivsAntivirusScanResult r = KivsClamAvProvider(av).scanBytes(QByteArray(20000, 'x'), "x", [&] {
        ++calls;
        return true;
    });
    EXPECT_EQ(r.status, QStringLiteral("clean"));
    EXPECT_EQ(calls, 5);

    // Refused at the first check: nothing is connected, even to a socket that does not exist.
    av.socketPath = dir.file(QStringLiteral("missing.sock"));
    r = KivsClamAvProvider(av).scanBytes(QByteArrayLiteral("data"), "d", [] { return false; });
    EXPECT_EQ(r.status, QStringLiteral("error"));
    EXPECT_EQ(r.reasonCode, QStringLiteral("antivirus_scan_lease_lost"));
    EXPECT_EQ(r.adminReasonCode, QStringLiteral("antivirus_scan_lease_lost"));
    // Still the one connection of the first scan. The lease is checked before the socket is looked
    // at, otherwise the absent socket would have given clamav_socket_unavailable.
    EXPECT_EQ(fake->connections(), 1);

    // Refused after the command: the connection is dropped and no verdict is taken.
    av.socketPath = socketPath();
    calls = 0;
    // True for calls 1 and 2 and false for call 3, which is why the counter is set back to zero
    // first.
    r = KivsClamAvProvider(av).scanBytes(QByteArrayLiteral("data"), "d", [&] { return ++calls < 3; });
    EXPECT_EQ(r.reasonCode, QStringLiteral("antivirus_scan_lease_lost"));
    // The scanner key appears with clamd's answer, so its absence shows that none was used.
    EXPECT_FALSE(r.details.contains("scanner"));
}

TEST_F(ClamAvClient, RefusalsBeforeAnyExchange)
{
    // Each row spoils one aspect of a working configuration and lists the refusal it must cause.
    // Mode names are case-sensitive: "LocalSocket" is unsupported and comes back in scanMode as
    // written. Bypass is the one row with status error, with an admin reason differing from the
    // reason code and with an empty scanMode.
    const struct {
        const char *name;
        std::function<void(AntivirusConfig &)> change;
        const char *status;
        const char *reason;
        const char *admin;
        const char *scanMode;
    } cases[] = {
        {"disabled", [](AntivirusConfig &a) { a.enabled = false; }, "service_unavailable", "antivirus_disabled",
         "antivirus_disabled", "localSocket"},
        {"socket path empty", [](AntivirusConfig &a) { a.socketPath.clear(); }, "service_unavailable",
         "clamav_socket_unavailable", "clamav_socket_unavailable", "localSocket"},
        {"socket missing", [](AntivirusConfig &a) { a.socketPath += QStringLiteral(".gone"); }, "service_unavailable",
         "clamav_socket_unavailable", "clamav_socket_unavailable", "localSocket"},
        {"no antivirus section, the default socket missing",
         [](AntivirusConfig &a) {
             // Only this flag differs from the "socket missing" row. With no section in the file,
             // the reason names the absent configuration rather than the socket.
             a.sectionInFile = false;
             a.socketPath += QStringLiteral(".gone");
         },
         "service_unavailable", "antivirus_not_configured:antivirus", "antivirus_not_configured:antivirus",
         "localSocket"},
        {"tcp without host",
         [](AntivirusConfig &a) {
             a.mode = QStringLiteral("tcp");
             a.host.clear();
         },
         "service_unavailable", "clamav_tcp_unavailable", "clamav_tcp_unavailable", "tcp"},
        {"tcp port out of range",
         [](AntivirusConfig &a) {
             a.mode = QStringLiteral("tcp");
             // Above 65535, the highest TCP port.
             a.port = 70000;
         },
         "service_unavailable", "clamav_tcp_unavailable", "clamav_tcp_unavailable", "tcp"},
        {"unknown mode", [](AntivirusConfig &a) { a.mode = QStringLiteral("LocalSocket"); }, "service_unavailable",
         "clamav_transport_unsupported", "clamav_transport_unsupported", "LocalSocket"},
        {"bypass", [](AntivirusConfig &a) { a.mode = QStringLiteral("bypass"); }, "error", "virus_scan_bypassed",
         "virus_scan_bypass_not_allowed", ""},
    };
    for (const auto &c : cases) {
        // A fresh copy for each row, so one row's change does not carry over into the next.
        AntivirusConfig changed = av;
        c.change(changed);
        const KivsClamAvProvider client(changed);
        const QString file = writeFile(QStringLiteral("r.txt"), QByteArrayLiteral("hello"));
        // Both entry points must refuse in the same way. The two scans run before the first check,
        // as the list is built in full when the loop starts.
        for (const KivsAntivirusScanResult &r :
             {client.scanBytes(QByteArrayLiteral("hello"), QStringLiteral("r.txt")), client.scanFile(file)}) {
            EXPECT_EQ(r.status, QLatin1String(c.status)) << c.name;
            EXPECT_EQ(r.reasonCode, QLatin1String(c.reason)) << c.name;
            EXPECT_EQ(r.adminReasonCode, QLatin1String(c.admin)) << c.name;
            EXPECT_EQ(r.scanMode, QLatin1String(c.scanMode)) << c.name;
            EXPECT_EQ(r.safeUserReason, KivsAntivirusService::safeUserReason(r.status, r.reasonCode)) << c.name;
        }
    }
    // Covers all rows at once: no refusal may have reached the daemon, although it was listening
    // throughout.
    EXPECT_EQ(fake->connections(), 0);

    // The bypass refusal says what was bypassed; scanDevice itself knows no such mode.
    AntivirusConfig bypass = av;
    bypass.mode = QStringLiteral("bypass");
    EXPECT_EQ(KivsClamAvProvider(bypass).scanBytes(QByteArrayLiteral("hello"), "b.txt").details,
              (QJsonObject{{"provider", "clamav"}, {"mode", "bypass"}, {"bypassed", true},
                           {"adminReasonCode", "virus_scan_bypass_not_allowed"}, {"bytes", "5"},
                           {"fileName", "b.txt"}}));
    // scanDevice gets a device that the caller has already opened, together with the size to
    // announce.
    QFile file(writeFile(QStringLiteral("d.txt"), QByteArrayLiteral("hello")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(KivsClamAvProvider(bypass).scanDevice(&file, 5, "d.txt").reasonCode,
              QStringLiteral("clamav_transport_unsupported"));
}

TEST_F(ClamAvClient, FileThatCannotBeReadIsAnError)
{
    // The path lies in the test's own folder, where nothing has created it.
    KivsAntivirusScanResult r = KivsClamAvProvider(av).scanFile(dir.file(QStringLiteral("nope.bin")));
    EXPECT_EQ(r.status, QStringLiteral("error"));
    EXPECT_EQ(r.reasonCode, QStringLiteral("scan_source_open_failed"));
    EXPECT_EQ(r.safeUserReason, QStringLiteral("virus_scan_error"));

    // A device that ends before the announced size.
    QFile file(writeFile(QStringLiteral("short.bin"), QByteArrayLiteral("abc")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Three bytes are there and ten are announced. The announced size decides how much must be
    // read, so an early end is an error and not a shorter scan.
    r = KivsClamAvProvider(av).scanDevice(&file, 10, "short.bin");
    EXPECT_EQ(r.reasonCode, QStringLiteral("scan_source_short_read"));
}

TEST_F(ClamAvClient, SizeLimitIsInclusive)
{
    av.maxFileBytes = 100;
    const KivsClamAvProvider client(av);
    // With a limit of 100, exactly 100 bytes pass and 101 are refused.
    EXPECT_EQ(client.scanFile(writeFile("a", QByteArray(100, 'a'))).status, QStringLiteral("clean"));
    const KivsAntivirusScanResult file = client.scanFile(writeFile("b", QByteArray(101, 'a')));
    EXPECT_EQ(file.status, QStringLiteral("error"));
    EXPECT_EQ(file.reasonCode, QStringLiteral("virus_scan_size_limit"));
    EXPECT_EQ(file.adminReasonCode, QStringLiteral("virus_scan_size_limit"));
    // scanFile adds the limit to the details of its refusal; the scanBytes refusal below carries
    // only the byte count.
    EXPECT_EQ(file.details, (QJsonObject{{"provider", "clamav"}, {"mode", "localSocket"}, {"bytes", "101"},
                                         {"maxFileBytes", "100"}}));
    const KivsAntivirusScanResult bytes = client.scanBytes(QByteArray(101, 'a'), "b");
    EXPECT_EQ(bytes.reasonCode, QStringLiteral("virus_scan_size_limit"));
    EXPECT_EQ(bytes.details, (QJsonObject{{"provider", "clamav"}, {"mode", "localSocket"}, {"bytes", "101"}}));
    // Only the 100-byte file was streamed. Both oversized scans were refused before connecting.
    EXPECT_EQ(fake->connections(), 1);

    // Zero switches the limit off rather than refusing everything.
    av.maxFileBytes = 0;
    EXPECT_EQ(KivsClamAvProvider(av).scanBytes(QByteArray(5000, 'a'), "c").status, QStringLiteral("clean"));
}

TEST_F(ClamAvClient, ConnectFailures)
{
    // A socket file nobody listens on (a daemon that died without cleaning up).
    fake.reset();
    // With the fake gone, an ordinary file takes the place of its socket. Because the path exists,
    // the scan gets as far as connecting and fails with clamav_connect_failed, where an absent
    // path gives clamav_socket_unavailable.
    QFile stale(socketPath());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    KivsAntivirusScanResult r = KivsClamAvProvider(av).scanBytes(QByteArrayLiteral("x"), "x");
    EXPECT_EQ(r.status, QStringLiteral("service_unavailable"));
    EXPECT_EQ(r.reasonCode, QStringLiteral("clamav_connect_failed"));
    EXPECT_TRUE(r.adminReasonCode.isEmpty());
    EXPECT_EQ(r.details.value("bytes").toString(), QStringLiteral("1"));

    // A TCP port nobody listens on.
    av.mode = QStringLiteral("tcp");
    av.host = QStringLiteral("127.0.0.1");
    av.port = int(kivstest::freeLocalPort());
    r = KivsClamAvProvider(av).scanBytes(QByteArrayLiteral("x"), "x");
    EXPECT_EQ(r.reasonCode, QStringLiteral("clamav_connect_failed"));
}

TEST_F(ClamAvClient, TcpTransport)
{
    // An empty path makes the fake listen on TCP. The braces matter: with parentheses this would
    // declare a function.
    FakeClamd tcp{QString()};
    ASSERT_TRUE(tcp.listening());
    tcp.answer(QByteArray("stream: Tcp.Sig FOUND\0", 22));
    av.mode = QStringLiteral("tcp");
    av.host = QStringLiteral("localhost");
    av.port = tcp.port();
    const KivsAntivirusScanResult r = KivsClamAvProvider(av).scanBytes(QByteArrayLiteral("data"), "d");
    EXPECT_EQ(r.status, QStringLiteral("infected"));
    EXPECT_EQ(r.signature, QStringLiteral("Tcp.Sig"));
    EXPECT_EQ(r.scanMode, QStringLiteral("tcp"));
}

TEST_F(ClamAvClient, VersionQuery)
{
    // clamd's own date format names no time zone and is read as local time. The RFC 2822 row
    // carries an offset and is therefore expected in UTC.
    const qint64 localDate = QDateTime(QDate(2026, 12, 14), QTime(0, 42, 27), Qt::LocalTime).toSecsSinceEpoch();
    // The query succeeds only when engine, signature version and date are all usable, yet it fills
    // in what it could read even when it returns false. A date that is present but unreadable
    // becomes 0, while an absent part leaves its output alone. The product name matches in any
    // case, but the lower-case date does not parse.
    const struct {
        const char *name;
        QByteArray reply;
        bool answer;
        const char *engine;     // "-" leaves the output untouched
        const char *signatures;
        qint64 date;            // -1 leaves the output untouched
    } cases[] = {
        {"complete", QByteArray("ClamAV 1.4.6/27500/Mon Dec 14 00:42:27 2026\n"), true, "1.4.6", "27500", localDate},
        {"engine only", QByteArray("ClamAV 1.4.6\n"), false, "1.4.6", "-", -1},
        {"lower-case product and month", QByteArray("clamav 1.0.0/1/mon dec 14 00:42:27 2026"), false, "1.0.0", "1", 0},
        {"RFC 2822 date", QByteArray("ClamAV 1.4.6/2/Mon, 14 Dec 2026 00:42:27 +0000"), true, "1.4.6", "2",
         QDateTime(QDate(2026, 12, 14), QTime(0, 42, 27), Qt::UTC).toSecsSinceEpoch()},
        {"invalid day", QByteArray("ClamAV 1.4.6/3/Mon Feb 31 00:42:27 2026"), false, "1.4.6", "3", 0},
        {"empty signature version", QByteArray("ClamAV 1.4.6//Mon Dec 14 00:42:27 2026"), false, "1.4.6", "", localDate},
        {"not clamd", QByteArray("Hello 1/2/3"), false, "-", "-", -1},
        {"nothing but NUL", QByteArray("\0\0", 2), false, "-", "-", -1},
    };
    for (const auto &c : cases) {
        fake->answer(c.reply);
        // Markers that no reply contains, so an output left untouched can be told from one set to
        // empty or 0.
        QString engine = QStringLiteral("-");
        QString signatures = QStringLiteral("-");
        qint64 date = -1;
        EXPECT_EQ(KivsClamAvProvider(av).queryVersion(&engine, &signatures, &date), c.answer) << c.name;
        EXPECT_EQ(engine, QLatin1String(c.engine)) << c.name;
        EXPECT_EQ(signatures, QLatin1String(c.signatures)) << c.name;
        EXPECT_EQ(date, c.date) << c.name;
        EXPECT_EQ(fake->received(), QByteArray("VERSION\n")) << c.name;
    }

    fake->staySilent();
    av.timeoutMs = 200;
    QString engine;
    // Outputs that are not wanted may be null.
    EXPECT_FALSE(KivsClamAvProvider(av).queryVersion(&engine, nullptr, nullptr));
    fake->release();
    av.mode = QStringLiteral("bypass");
    EXPECT_FALSE(KivsClamAvProvider(av).queryVersion(&engine, nullptr, nullptr));
    // Neither the silent daemon nor the bypass mode has written to the output.
    EXPECT_TRUE(engine.isEmpty());
}

TEST(ClamAvText, NormalisedAnswerAndDatabaseDate)
{
    // Spaces, line ends and NUL are stripped from both ends. The 15 bytes are two spaces, ten of
    // text, CR, LF and NUL.
    EXPECT_EQ(normalizedClamAvResponse(QByteArray("  stream: OK\r\n\0", 15)), QStringLiteral("stream: OK"));
    EXPECT_EQ(normalizedClamAvResponse(QByteArray("\0\n\r", 3)), QString());
    // Only the leading "stream: " and the final " FOUND" are cut away; OK and FOUND within the
    // name survive.
    EXPECT_EQ(clamAvSignatureName(QStringLiteral("stream: Kivs.Test.OK-FOUND.Marker FOUND")),
              QStringLiteral("Kivs.Test.OK-FOUND.Marker"));
    EXPECT_EQ(parseClamAvDatabaseTimestamp(QString()), 0);
    EXPECT_EQ(parseClamAvDatabaseTimestamp(QStringLiteral("yesterday")), 0);
    // clamd pads a one-digit day with a second space, which the parser has to accept.
    EXPECT_EQ(parseClamAvDatabaseTimestamp(QStringLiteral("Sun Feb  1 09:05:07 2026")),
              QDateTime(QDate(2026, 2, 1), QTime(9, 5, 7), Qt::LocalTime).toSecsSinceEpoch());
}

} // namespace
