// The provider probes and the module health check against a fresh database, with a scanner of
// our own in place of clamd (the real daemon, key service and bulk library are exercised by
// tests/e2e/kivs_modules_e2e_test.cpp).
#include "kivs_module_fixture.h"
#include "modules/kivs_antivirus_sample_scanner.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <sys/stat.h>
#include <unistd.h>

using namespace kivsmodules;

namespace {

// Answers "clean" for the clean sample and `threat` for the EICAR sample, and keeps what it saw.
class SampleScanner : public KivsAntivirusSampleScanner {
public:
    // Set by a test to play other daemons: "clean" is one that finds nothing, "timeout" one that
    // gives no answer in time.
    QString threat = QStringLiteral("infected");
    // Mutable because scanSample is const in the interface but has to record its calls.
    mutable QStringList names;
    mutable QList<QByteArray> samples;

    QString scanSample(const AntivirusConfig &, const QByteArray &bytes, const QString &fileName) const override
    {
        // Name and bytes are appended together, so the same index in both lists belongs to the
        // same call.
        names << fileName;
        samples << bytes;
        // The answer depends on the file name and not on the bytes. The tests therefore check the
        // bytes separately.
        return fileName.contains(QLatin1String("eicar")) ? threat : QStringLiteral("clean");
    }
};

// Builds the complete answer that a probe should give. The message is derived from the code
// through reasonText, so a changed wording does not break these tests. The comparisons use the
// whole object, so an extra or missing detail fails too.
QJsonObject result(const char *status, const char *code, const QJsonObject &details)
{
    return QJsonObject{{"healthStatus", status},
                       {"reasonCode", code},
                       {"message", reasonText(QString::fromUtf8(code))},
                       {"details", details}};
}

// Offers two ways in: probe() asks one provider directly, and check() runs the health check that
// also stores records. Both read cfg at the time of the call, so a test changes cfg first and then
// calls.
class ModuleHealth : public ModuleDb {
protected:
    QJsonObject probe(const QString &module) { return providerHealthProbe(cfg, conn->db(), module, &scanner); }

    // Runs as the admin "boss" of tenant 7. Error and status go to local variables first, so a
    // test may leave them out, and both are overwritten on each call that passes them: an error
    // from an earlier call does not linger.
    QJsonObject check(const QJsonObject &body, QString *err = nullptr, int *status = nullptr)
    {
        QString e;
        int s = 0;
        const QJsonObject answer = KivsModuleCapabilityService(cfg, conn->db(), &scanner)
                                       .healthCheck(kivstest::tenantAdmin(1, 7, "corp7", "boss"), body, &e, &s);
        if (err)
            *err = e;
        if (status)
            *status = s;
        return answer;
    }

    qint64 records() { return kivstest::scalar(conn->db(), QStringLiteral("SELECT COUNT(*) FROM module_health_record")); }

    // The file holds one byte and is no real socket or library. It serves where a probe has to
    // find something at a path.
    QString existingFile(const char *name)
    {
        const QString path = dir.file(QString::fromUtf8(name));
        kivstest::writeBytes(path, "x");
        return path;
    }

    // Kept in the fixture so that a test can look at the recorded calls after the probe has
    // returned.
    SampleScanner scanner;
};

TEST_F(ModuleHealth, AntivirusProbeScansBothSamplesThroughTheDaemon)
{
    // A plain file is enough here: the scanner above takes the place of the connection, so the
    // probe just has to find the path.
    const QString socket = existingFile("clamd.sock");
    // The rows show the order of decisions. Bypass is answered at once, even with a socket in
    // place. Then the address for the mode must be usable, and after that the two samples are
    // sent. Health needs both results, the first sample passed and the second blocked; a daemon
    // that passes everything is unavailable.
    const struct {
        const char *name;
        const char *mode;
        QString socketPath;
        const char *host;
        int port;
        const char *threat;
        QJsonObject expected;
        // Tells whether the samples should have reached the scanner, which separates a failed
        // self-test from a refusal before it.
        bool scanned;
        // True by default, so that just the two rows without the section name it. Without a
        // section the default socket still counts: a daemon there is healthy, and a missing one
        // gets its own code in place of "clamav_socket_unavailable".
        bool sectionInFile = true;
    } cases[] = {
        {"bypass", "bypass", socket, "127.0.0.1", 3310, "infected",
         result("degraded", "antivirus_bypass_mode", {{"mode", "bypass"}, {"provider", "clamav"}}), false},
        {"no socket configured", "localSocket", QString(), "", 0, "infected",
         result("unavailable", "clamav_socket_unavailable", {{"socketConfigured", false}, {"provider", "clamav"}}), false},
        {"socket missing", "localSocket", dir.file("none.sock"), "", 0, "infected",
         result("unavailable", "clamav_socket_unavailable", {{"socketConfigured", true}, {"provider", "clamav"}}), false},
        {"no antivirus section, the default socket missing", "localSocket", dir.file("none.sock"), "", 0, "infected",
         result("unavailable", "antivirus_not_configured:antivirus", {{"socketConfigured", true}, {"provider", "clamav"}}),
         false, false},
        {"no antivirus section, a daemon at the default socket", "localSocket", socket, "", 0, "infected",
         result("healthy", "provider_ready",
                {{"mode", "localSocket"}, {"cleanProbe", "clean"}, {"threatProbe", "blocked"}, {"provider", "clamav"}}),
         true, false},
        {"tcp without host", "tcp", QString(), "", 3310, "infected",
         result("unavailable", "clamav_tcp_unavailable", {{"tcpConfigured", false}, {"provider", "clamav"}}), false},
        {"tcp without port", "tcp", QString(), "127.0.0.1", 0, "infected",
         result("unavailable", "clamav_tcp_unavailable", {{"tcpConfigured", false}, {"provider", "clamav"}}), false},
        {"clean passes, threat blocked", "localSocket", socket, "", 0, "infected",
         result("healthy", "provider_ready",
                {{"mode", "localSocket"}, {"cleanProbe", "clean"}, {"threatProbe", "blocked"}, {"provider", "clamav"}}),
         true},
        {"a daemon that finds nothing", "tcp", QString(), "127.0.0.1", 3310, "clean",
         result("unavailable", "clamav_self_test_failed",
                {{"mode", "tcp"}, {"cleanProbe", "clean"}, {"threatProbe", "clean"}, {"provider", "clamav"}}),
         true},
        {"a daemon that times out", "localSocket", socket, "", 0, "timeout",
         result("unavailable", "clamav_self_test_failed",
                {{"mode", "localSocket"}, {"cleanProbe", "clean"}, {"threatProbe", "timeout"}, {"provider", "clamav"}}),
         true},
    };
    for (const auto &c : cases) {
        // The configuration is shared by the rows, so each field the table varies is set again for
        // each row.
        cfg.antivirus.mode = QString::fromUtf8(c.mode);
        cfg.antivirus.socketPath = c.socketPath;
        cfg.antivirus.host = QString::fromUtf8(c.host);
        cfg.antivirus.port = c.port;
        cfg.antivirus.sectionInFile = c.sectionInFile;
        scanner.threat = QString::fromUtf8(c.threat);
        // The scanner is shared as well. Names left from an earlier row would make the "not
        // scanned" check below fail.
        scanner.names.clear();
        scanner.samples.clear();
        EXPECT_EQ(probe(QStringLiteral("antivirus")), c.expected) << c.name;
        // These rows end before the scan, so the daemon must not have been asked at all.
        if (!c.scanned) {
            EXPECT_TRUE(scanner.names.isEmpty()) << c.name;
            continue;
        }
        // The harmless sample goes first and the EICAR sample second. The checks by index below
        // depend on this order.
        EXPECT_EQ(scanner.names, (QStringList{"j5kiv-health-clean.txt", "j5kiv-health-eicar.txt"})) << c.name;
        // Ends the test on a wrong count, as the next lines index into the list.
        ASSERT_EQ(scanner.samples.size(), 2) << c.name;
        EXPECT_EQ(scanner.samples[0], QByteArrayLiteral("J5KIV antivirus health probe")) << c.name;
        // The EICAR test string has 68 characters. The beginning compared below covers 63 of them,
        // so the length is the check on the last five.
        EXPECT_EQ(scanner.samples[1].size(), 68) << c.name;
        EXPECT_TRUE(scanner.samples[1].startsWith("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!"))
            << c.name;
    }

    // Without a scanner the self-test cannot pass.
    cfg.antivirus.sectionInFile = true;
    cfg.antivirus.mode = QStringLiteral("localSocket");
    // The path exists, so the probe gets past the address check and the missing scanner is what it
    // reports, for both samples.
    cfg.antivirus.socketPath = socket;
    EXPECT_EQ(providerHealthProbe(cfg, conn->db(), QStringLiteral("antivirus"), nullptr),
              result("unavailable", "clamav_self_test_failed",
                     {{"mode", "localSocket"},
                      {"cleanProbe", "service_unavailable"},
                      {"threatProbe", "service_unavailable"},
                      {"provider", "clamav"}}));
}

TEST_F(ModuleHealth, BypassModeIsRecordedDegradedAndStaysSwitchedOn)
{
    cfg.antivirus.mode = QStringLiteral("bypass");
    // A body with a module key limits the run to that module, so one state comes back.
    const QJsonObject answer = check({{"moduleKey", "antivirus"}});
    const QJsonArray modules = answer.value("modules").toArray();
    ASSERT_EQ(modules.size(), 1);
    const QJsonObject state = modules[0].toObject();
    EXPECT_EQ(state.value("healthStatus").toString(), QStringLiteral("degraded"));
    EXPECT_EQ(state.value("healthReason").toString(), QStringLiteral("antivirus_bypass_mode"));
    // The stored code is turned into its Chinese text for display; the code itself stays available
    // in healthReason.
    EXPECT_EQ(state.value("healthMessage").toString(), reasonText(QStringLiteral("antivirus_bypass_mode")));
    // The answer mixes two times: reasonText already follows the new health result, while
    // effectiveState below is still the one from before the run.
    EXPECT_EQ(state.value("reasonText"), state.value("healthMessage"));
    // One time stands for the whole run, and the module's state repeats it.
    EXPECT_EQ(state.value("healthCheckedAt"), answer.value("checkedAt"));
    // The answer keeps the state from before the run; the record counts from the next read.
    EXPECT_EQ(state.value("effectiveState").toString(), QStringLiteral("enabled"));
    EXPECT_EQ(service().effectiveModuleState(7, QStringLiteral("antivirus")).value("effectiveState").toString(),
              QStringLiteral("degraded"));
    QString reason;
    // Degraded health changes the reason but does not switch the module off, so scanning steps
    // that ask the switch still get a yes.
    EXPECT_TRUE(service().isModuleEnabled(7, QStringLiteral("antivirus"), &reason));
    EXPECT_EQ(reason, QStringLiteral("module_degraded"));
}

TEST_F(ModuleHealth, ModulesThatAreNotConfiguredAreRecordedWithoutAProbe)
{
    // With these two switched off, the check should take their result from the configuration and
    // not ask a provider.
    cfg.antivirus.enabled = false;
    cfg.crypto.enabled = false;
    // An empty body means all five modules, in catalogue order; the indexes below rely on that.
    const QJsonObject answer = check({});
    // The antivirus was left unprobed: had the daemon been asked, the scanner would have kept the
    // names.
    EXPECT_TRUE(scanner.names.isEmpty());
    const QJsonArray modules = answer.value("modules").toArray();
    ASSERT_EQ(modules.size(), 5);
    // The reason is the one the configuration gives. Crypto keeps its own code,
    // "external_integration_not_connected", and does not get the general one.
    EXPECT_EQ(modules[0].toObject().value("healthStatus").toString(), QStringLiteral("misconfigured"));
    EXPECT_EQ(modules[0].toObject().value("healthReason").toString(), QStringLiteral("module_config_missing"));
    EXPECT_EQ(modules[1].toObject().value("healthReason").toString(),
              QStringLiteral("external_integration_not_connected"));

    // Reads the rows back in the order of their ids, which shows the order in which the run wrote
    // them.
    QSqlQuery q(conn->db());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT module_key, corp_id, tenant_id, provider_key, health_status, message, "
                                      "details_json, checked_at, created_at FROM module_health_record ORDER BY id")));
    QStringList keys;
    while (q.next()) {
        keys << q.value(0).toString();
        EXPECT_EQ(q.value(1).toString(), QStringLiteral("corp7"));
        EXPECT_EQ(q.value(2).toLongLong(), 7);
        // Holds for the unconfigured modules too: provider key and message are filled in for them,
        // so the record can be read by itself.
        EXPECT_FALSE(q.value(3).toString().isEmpty());
        EXPECT_FALSE(q.value(5).toString().isEmpty());
        // The username of the caller is stored in the details, so a record tells who started the
        // check.
        EXPECT_EQ(QJsonDocument::fromJson(q.value(6).toString().toUtf8()).object().value("checkedBy").toString(),
                  QStringLiteral("boss"));
        // The five rows share the time given in the answer, although they are written one after
        // the other. That lets rows of one run be matched to it.
        EXPECT_EQ(q.value(7).toLongLong(), answer.value("checkedAt").toInteger());
        EXPECT_EQ(q.value(8), q.value(7));
    }
    EXPECT_EQ(keys, (QStringList{"antivirus", "quantum_crypto", "blockchain_log", "archive", "watermark_preview"}));
    // From the next read on, the stored result replaces "unknown" as the health status.
    EXPECT_EQ(service().effectiveModuleState(7, QStringLiteral("antivirus")).value("healthStatus").toString(),
              QStringLiteral("misconfigured"));
}

TEST_F(ModuleHealth, CryptoProbeFollowsTheProviderPolicy)
{
    // Not a loadable library, so the rows that use it must be decided before the file would be
    // loaded, or without loading it.
    const QString library = existingFile("lib/libsome.so");
    // The path is named but the file is not made. A configured path without a file is enough for a
    // healthy local provider, as the last two rows show.
    const QString masterKey = dir.file(QStringLiteral("keys/master.key"));
    // The policy decides how much a key service problem weighs. Under zvlRequired a missing pin, a
    // missing library and a service switched off are "unavailable" with one shared code. Under
    // zvlPreferred, with a master key path set, the same three are "degraded", each with its own
    // code, because local wrapping can take over. A bulk provider that can't be used is
    // unavailable in both rado rows with a library problem.
    const struct {
        const char *name;
        const char *provider;
        const char *bulk;
        QString libPath;
        QString masterKeyPath;
        // Switches the key service itself on or off. Under the policy "rado" it does not matter:
        // the last row has it on, and actualProvider is still rado.
        bool zvl;
        QString zvlLib;
        const char *pin;
        QJsonObject expected;
    } cases[] = {
        {"bulk library not configured", "rado", "rado", QString(), masterKey, false, QString(), "p",
         result("unavailable", "rado_library_unavailable", {{"provider", "rado"}, {"libraryConfigured", false}})},
        {"bulk library missing", "rado", "rado", dir.file("none.so"), masterKey, false, QString(), "p",
         result("unavailable", "rado_library_unavailable", {{"provider", "rado"}, {"libraryConfigured", true}})},
        {"required, key service without pin", "zvlRequired", "openssl", QString(), QString(), true, library, "",
         result("unavailable", "zvl_required_unavailable", {{"provider", "zvlRequired"}, {"fallbackProvider", "rado"}})},
        {"required, key-service library missing", "zvlRequired", "openssl", QString(), QString(), true,
         dir.file("none.so"), "p",
         result("unavailable", "zvl_required_unavailable", {{"provider", "zvlRequired"}, {"fallbackProvider", "rado"}})},
        {"required, key service switched off", "zvlRequired", "openssl", QString(), QString(), false, QString(), "p",
         result("unavailable", "zvl_required_unavailable",
                {{"provider", "zvlRequired"}, {"fallbackProvider", "rado"}, {"actualProvider", "unavailable"}})},
        {"no master key path", "rado", "openssl", QString(), QString(), false, QString(), "p",
         result("unavailable", "rado_master_key_unavailable", {{"provider", "rado"}})},
        {"preferred, key-service library missing", "zvlPreferred", "openssl", QString(), masterKey, true,
         dir.file("none.so"), "p",
         result("degraded", "zvl_library_unavailable", {{"provider", "zvlPreferred"}, {"fallbackProvider", "rado"}})},
        {"preferred, key service without pin", "zvlPreferred", "openssl", QString(), masterKey, true, library, "",
         result("degraded", "zvl_config_incomplete", {{"provider", "zvlPreferred"}, {"fallbackProvider", "rado"}})},
        {"preferred, key service switched off", "zvlPreferred", "openssl", QString(), masterKey, false, QString(), "p",
         result("degraded", "zvl_client_failed",
                {{"provider", "zvlPreferred"}, {"fallbackProvider", "rado"}, {"actualProvider", "unavailable"}})},
        {"unknown bulk provider", "rado", "quantum", QString(), masterKey, false, QString(), "p",
         result("unavailable", "crypto_bulk_provider_unavailable", {{"provider", "rado"}, {"bulkProvider", "quantum"}})},
        {"local provider", "rado", "openssl", QString(), masterKey, false, QString(), "p",
         result("healthy", "provider_ready",
                {{"provider", "rado"}, {"bulkProvider", "openssl"}, {"actualProvider", "rado"}, {"zvlRoundTrip", false}})},
        {"local provider, key service configured but not used", "rado", "openssl", QString(), masterKey, true, library,
         "p",
         result("healthy", "provider_ready",
                {{"provider", "rado"}, {"bulkProvider", "openssl"}, {"actualProvider", "rado"}, {"zvlRoundTrip", false}})},
    };
    for (const auto &c : cases) {
        // A reference to the fixture's configuration: what one row sets is still there in the
        // next, so the fields that the table varies are assigned without exception.
        CryptoConfig &crypto = cfg.crypto;
        crypto.enabled = true;
        crypto.provider = QString::fromUtf8(c.provider);
        crypto.bulkProvider = QString::fromUtf8(c.bulk);
        crypto.libPath = c.libPath;
        crypto.masterKeyPath = c.masterKeyPath;
        crypto.zvl.enabled = c.zvl;
        crypto.zvl.libPath = c.zvlLib;
        // These fields are fixed and non-empty, so that a gap in the key service settings can come
        // from the pin or the library path alone.
        crypto.zvl.qdnsUrl = QStringLiteral("http://127.0.0.1:8552");
        crypto.zvl.orgCode = QStringLiteral("100000001");
        crypto.zvl.orgKey = QStringLiteral("org-key");
        crypto.zvl.account = QStringLiteral("nodeA");
        crypto.zvl.appID = QStringLiteral("app");
        crypto.zvl.pin = QString::fromUtf8(c.pin);
        crypto.zvl.authCode = QStringLiteral("auth");
        EXPECT_EQ(probe(QStringLiteral("quantum_crypto")), c.expected) << c.name;
        // A probe never makes the node's master key.
        EXPECT_FALSE(QFileInfo::exists(masterKey)) << c.name;
    }
}

// A node whose master key the key store refuses (a link, another account's, a second name) or
// cannot load (a named pipe, a folder, a file that does not parse) encrypts nothing under a policy
// that wraps locally: the probe says so, with the key store's code, instead of "healthy", and
// leaves the file as it was. A missing key is still healthy, as the first encryption makes it;
// the node's own key that others may read is healthy and made owner-only.
TEST_F(ModuleHealth, CryptoProbeReportsAMasterKeyTheKeyStoreRefuses)
{
    // An account other than the one running the test. Giving a file to it takes root, which is why
    // its row can be left out below.
    constexpr uid_t kOtherAccount = 65534;
    const QString masterKey = dir.file(QStringLiteral("keys/master.key"));
    const QString elsewhere = dir.file(QStringLiteral("elsewhere.key"));
    // The file system calls below need the path as bytes. Holding them in variables keeps the
    // pointers from constData() valid for the whole loop.
    const QByteArray name = QFile::encodeName(masterKey);
    const QByteArray target = QFile::encodeName(elsewhere);
    // A well-formed key file, with 16 and 32 bytes in Base64. As its content is accepted, a
    // refusal in the rows that use it comes from the owner or from the links and not from what the
    // file says.
    const QByteArray valid = "{\"version\":1,\"mode\":\"localSoftwareKey\",\"wrapEncKey\":\""
                             + QByteArray(16, 'e').toBase64() + "\",\"wrapMacKey\":\"" + QByteArray(32, 'm').toBase64()
                             + "\"}";
    enum class Plant { Nothing, OwnFile, OpenToOthers, Link, ForeignOwner, SecondLink, Fifo, Folder, Damaged };
    const struct {
        const char *name;
        Plant plant;
        // Null means that the probe should be healthy; otherwise the code that the key store gives
        // and the probe passes on in keyFileRefusal.
        const char *refusal;
    } cases[] = {
        {"no key yet", Plant::Nothing, nullptr},
        {"the node's own key", Plant::OwnFile, nullptr},
        {"the node's own key others may read", Plant::OpenToOthers, nullptr},
        {"a link to a key file", Plant::Link, "crypto_master_key_is_link"},
        {"a key another account owns", Plant::ForeignOwner, "crypto_master_key_foreign_owner"},
        {"a key with a second link", Plant::SecondLink, "crypto_master_key_has_links"},
        {"a named pipe", Plant::Fifo, "crypto_master_key_open_failed"},
        {"a folder", Plant::Folder, "crypto_master_key_open_failed"},
        {"a key file that does not parse", Plant::Damaged, "crypto_master_key_invalid"},
    };
    const QJsonObject healthy{{"provider", "rado"}, {"bulkProvider", "openssl"}, {"actualProvider", "rado"},
                              {"zvlRoundTrip", false}};
    // Just noted here and reported at the end: GTEST_SKIP returns from the test, so calling it
    // inside the loop would drop the rows that follow.
    bool skipped = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.plant == Plant::ForeignOwner && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        ::unlink(name.constData());
        ::rmdir(name.constData());
        // The calls above free the key path whatever the last row left there: unlink takes a file,
        // link or pipe, rmdir an empty folder, and the one that does not fit simply fails. This
        // file goes separately, because removing a link or one of two names leaves the other end
        // in place.
        QFile::remove(elsewhere);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(masterKey).absolutePath()));
        // Says where the real file lies: at the key path itself, or for the two link rows at the
        // other path, with the key path pointing to it.
        const bool inPlace = c.plant == Plant::OwnFile || c.plant == Plant::OpenToOthers
            || c.plant == Plant::ForeignOwner || c.plant == Plant::Damaged;
        const QByteArray content = c.plant == Plant::Damaged ? QByteArray("a key file") : valid;
        if (inPlace || c.plant == Plant::Link || c.plant == Plant::SecondLink) {
            ASSERT_TRUE(kivstest::writeBytes(inPlace ? masterKey : elsewhere, content));
            // The mode is set explicitly so that the umask of the test run plays no part. All
            // files except the node's own 0600 key start as 0644, which shows later whether the
            // probe touched them.
            ASSERT_EQ(::chmod(inPlace ? name.constData() : target.constData(),
                              c.plant == Plant::OwnFile ? 0600 : 0644),
                      0);
        }
        switch (c.plant) {
        case Plant::Link:
            ASSERT_EQ(::symlink(target.constData(), name.constData()), 0);
            break;
        case Plant::SecondLink:
            // A hard link makes two names for one file. Neither is a symbolic link, so the key
            // store has to notice this by the link count.
            ASSERT_EQ(::link(target.constData(), name.constData()), 0);
            break;
        case Plant::ForeignOwner:
            ASSERT_EQ(::chown(name.constData(), kOtherAccount, kOtherAccount), 0);
            break;
        case Plant::Fifo:
            // Opening a pipe for reading normally waits until a writer comes. This row therefore
            // also shows that the probe returns at all.
            ASSERT_EQ(::mkfifo(name.constData(), 0600), 0);
            break;
        case Plant::Folder:
            ASSERT_TRUE(QDir().mkpath(masterKey));
            break;
        // The remaining kinds need no more than the file written above, or no file.
        default:
            break;
        }
        cfg.crypto.enabled = true;
        cfg.crypto.provider = QStringLiteral("rado");
        cfg.crypto.bulkProvider = QStringLiteral("openssl");
        cfg.crypto.masterKeyPath = masterKey;
        cfg.crypto.zvl.enabled = false;
        // Refused and broken keys share one reason code and differ in keyFileRefusal. Both are
        // unavailable and not degraded, since the policy "rado" has nothing else to wrap keys
        // with.
        EXPECT_EQ(probe(QStringLiteral("quantum_crypto")),
                  c.refusal ? result("unavailable", "rado_master_key_unavailable",
                                     {{"provider", "rado"}, {"keyFileRefusal", c.refusal}})
                            : result("healthy", "provider_ready", healthy));
        if (c.plant == Plant::Nothing) {
            EXPECT_FALSE(QFileInfo::exists(masterKey)) << "a probe never makes the node's master key";
        } else if (inPlace || c.plant == Plant::Link || c.plant == Plant::SecondLink) {
            const QString file = inPlace ? masterKey : elsewhere;
            // Bytes are compared for the refused files as well as the accepted ones, so a damaged
            // key must not be replaced by a new one.
            EXPECT_EQ(kivstest::readBytes(file), content);
            // The key that was open to others goes from 0644 to 0600. The refused files keep 0644,
            // including the target behind a link: the probe must not change a file it does not
            // accept.
            EXPECT_EQ(kivstest::modeOf(file),
                      mode_t(c.plant == Plant::OwnFile || c.plant == Plant::OpenToOthers ? 0600 : 0644));
        } else {
            struct stat st {};
            // lstat looks at the name itself and opens nothing, so it can't wait on the pipe. The
            // type must be the one planted, which shows that the probe put no key file in its
            // place.
            ASSERT_EQ(::lstat(name.constData(), &st), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, mode_t(c.plant == Plant::Fifo ? S_IFIFO : S_IFDIR));
        }
    }
    // Reached after the other rows have run, so their failures are still reported when this one is
    // left out.
    if (skipped)
        GTEST_SKIP() << "the case of a key another account owns takes root";
}

TEST_F(ModuleHealth, LedgerProbeNeedsItsTableAndReproducibleHashes)
{
    // Health rests on two checks together, the table and the hash.
    EXPECT_EQ(probe(QStringLiteral("blockchain_log")),
              result("healthy", "local_provider_ready",
                     {{"provider", "local-verifiable-ledger"}, {"schemaReady", true}, {"evidenceHashVerified", true}}));
    // Renaming takes the table out of reach for the probe. The database belongs to this test
    // alone, so the name need not be put back.
    exec(QStringLiteral("ALTER TABLE task_security_processing RENAME TO task_security_processing_moved"));
    // The hash check still succeeds, which shows that the two are carried out independently, and
    // one failure is enough for "unavailable". The provider is not named in this answer.
    EXPECT_EQ(probe(QStringLiteral("blockchain_log")),
              result("unavailable", "ledger_probe_failed", {{"schemaReady", false}, {"evidenceHashVerified", true}}));
}

TEST_F(ModuleHealth, ArchiveProbeWritesReadsAndRemovesItsFile)
{
    const QString root = dir.file(QStringLiteral("archive-root"));
    // The folder has to be made here, because the probe does not create a missing root: the
    // "missing root" row expects a refusal.
    ASSERT_TRUE(QDir().mkpath(root));
    // rootConfigured just says that a path is set. It is true for a missing folder and for a plain
    // file too, so the reason code is what tells whether the root can be used.
    const struct {
        const char *name;
        QString root;
        QJsonObject expected;
    } cases[] = {
        {"writable root", root,
         result("healthy", "provider_ready",
                {{"rootConfigured", true}, {"writeReadVerified", true}, {"cleanupVerified", true}})},
        {"no root", QString(), result("unavailable", "archive_root_unavailable", {{"rootConfigured", false}})},
        {"missing root", dir.file("absent"), result("unavailable", "archive_root_unavailable", {{"rootConfigured", true}})},
        {"root is a file", existingFile("plain-file"),
         result("unavailable", "archive_root_unavailable", {{"rootConfigured", true}})},
    };
    for (const auto &c : cases) {
        cfg.archive.rootDir = c.root;
        EXPECT_EQ(probe(QStringLiteral("archive")), c.expected) << c.name;
    }
    // Hidden entries are listed as well, so a probe file whose name starts with a dot would be
    // found.
    EXPECT_TRUE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
        << "the probe leaves nothing behind";
}

TEST_F(ModuleHealth, OneModuleOrAnUnknownOne)
{
    cfg.archive.rootDir = dir.path();
    QString err;
    int status = 0;
    const QJsonObject one = check({{"moduleKey", "archive"}}, &err, &status);
    EXPECT_TRUE(err.isEmpty());
    ASSERT_EQ(one.value("modules").toArray().size(), 1);
    EXPECT_EQ(one.value("modules").toArray()[0].toObject().value("moduleKey").toString(), QStringLiteral("archive"));
    EXPECT_EQ(records(), 1);

    // The key must match in letter case here too. An error gives an empty object, and the error
    // code and the status tell why.
    EXPECT_EQ(check({{"moduleKey", "Archive"}}, &err, &status), QJsonObject());
    EXPECT_EQ(err, QStringLiteral("unknown_module"));
    EXPECT_EQ(status, 400);
    EXPECT_EQ(records(), 1) << "nothing is written for an unknown module";

    // The caller belongs to corp7, so a body that names another corp is refused with 403. The
    // count below shows that this happens before a record is written.
    EXPECT_EQ(check({{"corpId", "corp-other"}}, &err, &status), QJsonObject());
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(records(), 1);
}

TEST_F(ModuleHealth, AFailedRecordEndsTheRunAndKeepsTheEarlierRows)
{
    cfg.antivirus.enabled = false;
    // Makes the fourth insert of the run fail. ABORT undoes the failing statement alone, so what
    // happens to the earlier rows depends on how the health check writes them.
    exec(QStringLiteral("CREATE TRIGGER refuse_archive_health BEFORE INSERT ON module_health_record "
                        "WHEN NEW.module_key='archive' BEGIN SELECT RAISE(ABORT, 'archive refused'); END"));
    QString err;
    int status = 0;
    // The caller gets no partial answer, although three modules were finished by then.
    EXPECT_EQ(check({}, &err, &status), QJsonObject());
    // Just the beginning is compared, because the database driver may add its own words after the
    // trigger's message.
    EXPECT_TRUE(err.startsWith(QStringLiteral("module_health_record_failed:archive refused"))) << err.toStdString();
    EXPECT_EQ(status, 500);
    // Three rows remain, so the run is not one transaction: a record counts as soon as it is
    // written. The modules after the failed one are not recorded.
    EXPECT_EQ(records(), 3) << "antivirus, quantum crypto and the ledger were recorded before";
}

} // namespace
