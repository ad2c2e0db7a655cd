// The clamd client and the scan records against the real daemon, started from the project's own
// configuration and signature database.
#include "kivs_antivirus_fixture.h"
#include "support/kivs_clamd_launcher.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <memory>

using namespace kivsantivirus;
using kivstest::ClamdLauncher;

namespace {

// The file is closed on return, so the path can be scanned at once. A name used again is
// overwritten.
QString writeFile(const kivstest::TempDir &dir, const QString &name, const QByteArray &bytes)
{
    QFile f(dir.file(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return f.fileName();
}

// Each test starts its own daemon (a test program runs one test per process under CTest).
class RealClamd : public ::testing::Test {
protected:
    // The launcher's error text goes into the failure message, and the test body is skipped when
    // the daemon does not start.
    void SetUp() override
    {
        QString err;
        ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
    }

    ClamdLauncher clamd;
    kivstest::TempDir dir;
};

// Joins the scan record database fixture with a running daemon, so that real verdicts can be
// followed into stored rows.
class RealClamdRecords : public kivsavtest::ScanRecordDb {
protected:
    // This override hides the base SetUp, which therefore has to be called by hand. If the daemon
    // fails to start, the function returns before the database is set up.
    void SetUp() override
    {
        QString err;
        ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
        kivsavtest::ScanRecordDb::SetUp();
        cfg.antivirus = clamd.antivirusConfig();
        // The real clock, because the database date in the evidence is a real one too.
        now = QDateTime::currentSecsSinceEpoch();
    }

    ClamdLauncher clamd;
};

TEST_F(RealClamd, VersionAnswerCarriesTheDatabaseVersionAndDate)
{
    QString engine;
    QString signatures;
    qint64 date = 0;
    ASSERT_TRUE(KivsClamAvProvider(clamd.antivirusConfig()).queryVersion(&engine, &signatures, &date));
    // Only the leading major.minor form is checked, so the test does not depend on the installed
    // engine release.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d+")).match(engine).hasMatch()) << engine.toStdString();
    EXPECT_EQ(signatures, QStringLiteral("1"));
    // The database was built when this test program started.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The date travels as text without a zone. The window of one hour back and one minute ahead is
    // narrow enough that a time zone mistake of an hour in either direction fails.
    EXPECT_GT(date, now - 3600);
    EXPECT_LE(date, now + 60);
}

TEST_F(RealClamd, VerdictsOnBuffersAndFiles)
{
    // clamd appends .UNOFFICIAL to the names of signatures from databases that ClamAV has not
    // signed, so the expected names end in it.
    const struct {
        const char *name;
        QByteArray content;
        const char *status;
        const char *signature;
    } cases[] = {
        {"clean text", QByteArrayLiteral("just a harmless text file\n"), "clean", ""},
        {"empty", QByteArray(), "clean", ""},
        {"EICAR", kivstest::eicarTestBytes(), "infected", "Kivs.Test.Eicar.UNOFFICIAL"},
        {"OK and FOUND inside the signature name", kivstest::okFoundMarkerBytes(), "infected",
         "Kivs.Test.OK-FOUND.Marker.UNOFFICIAL"},
        {"clean, several chunks", QByteArray(300000, 'k'), "clean", ""},
    };
    AntivirusConfig av = clamd.antivirusConfig();
    // Cuts the 300000 bytes into five chunks, four of 65536 and one of 37856, so a real daemon
    // also puts a divided stream together.
    av.streamChunkBytes = 65536;
    const KivsClamAvProvider client(av);
    for (const auto &c : cases) {
        const KivsAntivirusScanResult fromBuffer = client.scanBytes(c.content, QStringLiteral("buffer.bin"));
        const KivsAntivirusScanResult fromFile = client.scanFile(writeFile(dir, QStringLiteral("file.bin"), c.content));
        // Buffer and file must lead to the same verdict, byte count and scanner for the same
        // content.
        for (const KivsAntivirusScanResult &r : {fromBuffer, fromFile}) {
            EXPECT_EQ(r.status, QLatin1String(c.status)) << c.name;
            EXPECT_EQ(r.signature, QLatin1String(c.signature)) << c.name;
            EXPECT_EQ(r.details.value("bytes").toString(), QString::number(c.content.size())) << c.name;
            EXPECT_EQ(r.details.value("scanner").toString(), QStringLiteral("clamd")) << c.name;
        }
        // scanFile was given a full path, but only the name without its folder appears in the
        // details.
        EXPECT_EQ(fromFile.details.value("fileName").toString(), QStringLiteral("file.bin")) << c.name;
    }
}

// A scan under a lease, as the task file scan runs it: claim, scanning, the client renewing the
// lease while it streams, and the verdict stored with its version evidence.
TEST_F(RealClamdRecords, ScansUnderALeaseAreStoredWithTheirEvidence)
{
    // The order of calls is the point here: query the version, claim the record, mark it as
    // scanning, scan while renewing, attach the evidence, finish. Each step works on the id that
    // the claim returned.
    const KivsScanRecordStore service = nodeA();
    const KivsClamAvProvider client(cfg.antivirus);
    const struct {
        const char *name;
        QByteArray content;
        const char *status;
        const char *signature;
    } cases[] = {{"clean", QByteArray(50000, 'c'), "clean", ""},
                 {"EICAR", kivstest::eicarTestBytes(), "infected", "Kivs.Test.Eicar.UNOFFICIAL"}};
    for (const auto &c : cases) {
        QString engine;
        QString signatures;
        qint64 date = 0;
        const bool evidence = client.queryVersion(&engine, &signatures, &date);
        ASSERT_TRUE(evidence) << c.name;
        // The record is claimed under the SHA-256 of the content in hex, and the same value is
        // expected in the stored row at the end.
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(c.content, QCryptographicHash::Sha256).toHex());
        qint64 id = 0;
        QString err;
        ASSERT_TRUE(claim(service, sha, c.content.size(), &id, &err)) << err.toStdString();
        ASSERT_TRUE(service.markScanScanning(id, &err)) << err.toStdString();
        int renewals = 0;
        // The renewal's result is passed straight back to the client, so a lease that cannot be
        // renewed stops the scan instead of yielding a verdict nobody may store.
        KivsAntivirusScanResult r = client.scanFile(writeFile(dir, QStringLiteral("c.bin"), c.content), [&] {
            ++renewals;
            return service.renewScanLease(id, &err);
        });
        // The same five checks for 50000 bytes as for the short EICAR content.
        EXPECT_EQ(renewals, 5) << c.name;
        // The version comes from the separate query and not from the scan, so it is copied into
        // the result before the record is finished.
        r.engineVersion = engine;
        r.signatureVersion = signatures;
        r.signatureDatabaseUpdatedAt = date;
        requireVersionEvidence(&r, evidence, engine, signatures, date);
        ASSERT_TRUE(service.finishScan(id, r, &err, &r)) << err.toStdString();
        // Read back from the database, so the checks cover what was stored and not just the result
        // in memory.
        const QVariantMap stored = row(id);
        EXPECT_EQ(stored.value("status").toString(), QLatin1String(c.status)) << c.name;
        EXPECT_EQ(stored.value("signature").toString(), QLatin1String(c.signature)) << c.name;
        EXPECT_EQ(stored.value("engine_version").toString(), engine) << c.name;
        EXPECT_EQ(stored.value("signature_version").toString(), QStringLiteral("1")) << c.name;
        EXPECT_EQ(stored.value("signature_db_updated_at").toLongLong(), date) << c.name;
        EXPECT_EQ(stored.value("sha256").toString(), sha) << c.name;
    }
}

TEST_F(RealClamd, FileOverTheClientLimitIsRefusedBeforeScanning)
{
    AntivirusConfig av = clamd.antivirusConfig();
    // One byte decides: 1025 bytes are refused by the client itself, and 1024 reach the daemon.
    av.maxFileBytes = 1024;
    const KivsAntivirusScanResult r =
        KivsClamAvProvider(av).scanFile(writeFile(dir, QStringLiteral("big.bin"), QByteArray(1025, 'b')));
    EXPECT_EQ(r.status, QStringLiteral("error"));
    EXPECT_EQ(r.reasonCode, QStringLiteral("virus_scan_size_limit"));
    EXPECT_EQ(r.details.value("maxFileBytes").toString(), QStringLiteral("1024"));
    // A scan error maps to 409, while an infected verdict maps to 403 in the limits test below.
    EXPECT_EQ(scanRefusalHttpStatus(canonicalStatus(r.status)), 409);
    // Exactly at the limit it is scanned.
    EXPECT_EQ(KivsClamAvProvider(av)
                  .scanFile(writeFile(dir, QStringLiteral("edge.bin"), QByteArray(1024, 'b')))
                  .status,
              QStringLiteral("clean"));
}

// Content the daemon cannot scan whole is reported by clamd's own limits and blocked, never clean.
TEST(RealClamdLimits, ContentOverTheDaemonLimitIsBlocked)
{
    ClamdLauncher clamd;
    // Directives are set before start() so that the daemon comes up with them. The three limits
    // are staggered: 2 MiB passes the client's 4 MiB and the stream's 8M, and exceeds only
    // MaxFileSize.
    clamd.setDirective(QStringLiteral("MaxFileSize"), QStringLiteral("1M"));
    clamd.setDirective(QStringLiteral("StreamMaxLength"), QStringLiteral("8M"));
    QString err;
    ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
    AntivirusConfig av = clamd.antivirusConfig();
    av.maxFileBytes = 4 * 1024 * 1024;
    const KivsAntivirusScanResult r = KivsClamAvProvider(av).scanBytes(QByteArray(2 * 1024 * 1024, 'z'), "large.bin");
    EXPECT_EQ(r.status, QStringLiteral("infected"));
    // clamd reports the exceeded limit as a FOUND answer under this heuristic name, so the client
    // handles it as an infection and the user sees a blocked file.
    EXPECT_TRUE(r.signature.startsWith(QStringLiteral("Heuristics.Limits.Exceeded"))) << r.signature.toStdString();
    EXPECT_EQ(r.safeUserReason, QStringLiteral("virus_scan_blocked"));
    EXPECT_EQ(scanRefusalHttpStatus(canonicalStatus(r.status)), 403);
    // 512 KiB is below the 1M file limit, which shows that the block above came from the size.
    EXPECT_EQ(KivsClamAvProvider(av).scanBytes(QByteArray(512 * 1024, 'z'), "small.bin").status,
              QStringLiteral("clean"));
}

// With the server's own limit off, a stream longer than the daemon takes is cut off by clamd with
// an answer: that is the daemon's verdict, final, not an outage to be waited out and streamed again.
TEST(RealClamdLimits, AStreamOverTheDaemonLengthIsItsVerdictNotAnOutage)
{
    ClamdLauncher clamd;
    clamd.setDirective(QStringLiteral("StreamMaxLength"), QStringLiteral("1M"));
    QString err;
    ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
    AntivirusConfig av = clamd.antivirusConfig();
    // Zero turns off the client's own limit; otherwise its refusal could come before the daemon
    // sees a byte.
    av.maxFileBytes = 0;
    const KivsAntivirusScanResult r =
        KivsClamAvProvider(av).scanBytes(QByteArray(24 * 1024 * 1024, 'z'), "long.bin");
    EXPECT_EQ(r.status, QStringLiteral("error"));
    EXPECT_EQ(r.reasonCode, QStringLiteral("clamav_scan_error"));
    EXPECT_EQ(r.adminReasonCode, QStringLiteral("clamav_scan_error"));
    // The scanner key shows that clamd's last word was read even though the 24 MiB stream was cut
    // off at 1M.
    EXPECT_EQ(r.details.value("scanner").toString(), QStringLiteral("clamd"));
}

TEST(RealClamdLifecycle, StoppedDaemonIsUnavailableUntilRestarted)
{
    ClamdLauncher clamd;
    QString err;
    ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
    // One client is used across the stop and the restart, so it must connect anew for each call
    // and recover without being rebuilt.
    const KivsClamAvProvider client(clamd.antivirusConfig());
    EXPECT_EQ(client.scanBytes(QByteArrayLiteral("hello"), "h").status, QStringLiteral("clean"));

    EXPECT_EQ(clamd.stop(), 0);
    KivsAntivirusScanResult r = client.scanBytes(QByteArrayLiteral("hello"), "h");
    EXPECT_EQ(r.status, QStringLiteral("service_unavailable"));
    // The stopped daemon's socket is gone, hence this reason and not clamav_connect_failed, which
    // a leftover socket file would give.
    EXPECT_EQ(r.reasonCode, QStringLiteral("clamav_socket_unavailable"));
    EXPECT_EQ(r.safeUserReason, QStringLiteral("virus_scan_service_unavailable"));
    QString engine;
    EXPECT_FALSE(client.queryVersion(&engine, nullptr, nullptr));

    // The client still holds the configuration from the first start, so the restarted daemon has
    // to be reachable at the same place.
    ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
    EXPECT_EQ(client.scanBytes(QByteArrayLiteral("hello"), "h").status, QStringLiteral("clean"));
    EXPECT_EQ(client.scanBytes(kivstest::eicarTestBytes(), "e").status, QStringLiteral("infected"));
    EXPECT_TRUE(client.queryVersion(&engine, nullptr, nullptr));
}

} // namespace
