// The crypto health check of the command line, run as the real program.
#include "kivs_crypto_fixture.h"
#include "support/kivs_main_run.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace cryptotest;

namespace {

// A node whose master key file already exists (made the way the server makes it).
QString existingMasterKey(const kivstest::TempDir &dir)
{
    // This path has to match the masterKeyPath that writeNodeConfig derives from the node name
    // "node-a", or the program would look for its key elsewhere and report it missing.
    const QString path = dir.file(QStringLiteral("node-a/keys/master.key"));
    Bulk b;
    SecureBytes key;
    // An EXPECT, since the ASSERT macros return without a value and do not compile in a function
    // that returns one. The path is handed back even after a failed creation.
    EXPECT_TRUE(b.store.loadOrCreate(path, &key));
    return path;
}

// Writes a new node-a.json and runs the program once over it. The entries of crypto and zvl
// replace defaults key by key, so an empty zvl object leaves the key service enabled with its
// usual settings; env is appended after the SDK entries.
kivstest::ProgramRun healthcheck(const kivstest::TempDir &dir, const QJsonObject &crypto, const QJsonObject &zvl,
                                 const QStringList &env = {})
{
    const QString config = writeNodeConfig(dir, QStringLiteral("node-a"), QStringLiteral("nodeA"),
                                           QStringLiteral("nodeB"), crypto, zvl);
    return kivstest::runProgram({QStringLiteral("--config"), config, QStringLiteral("--crypto-healthcheck")},
                                dir.file(QStringLiteral("logs")), sdkEnvironment(dir) + env);
}

// Overrides the provider only. The bulk provider "openssl" and the fallback "rado" still come from
// writeNodeConfig, which is why the expected verdicts show them.
const QJsonObject kLocalOnly{{"provider", "rado"}};
// Flips one flag; the library path, accounts and other key-service settings stay in the
// configuration file.
const QJsonObject kNoKeyService{{"enabled", false}};

} // namespace

// A fallback still counts as a pass: in the hanging case timeoutMs drops from 3000 to 500, the
// local provider does the wrapping, and the verdict differs from a normal pass only in
// actualProvider and fallbackReason.
TEST(KivsCryptoHealthcheck, PassesWithEachProviderPolicy)
{
    struct Case {
        const char *name;
        QJsonObject crypto;
        QJsonObject zvl;
        QStringList env;
        // The complete standard output without its newline. It is compared as text, so a field
        // that is added, renamed or moved breaks the case; the keys stand in alphabetical order,
        // as QJsonObject writes them.
        const char *verdict;
    } cases[] = {
        {"local wrap, OpenSSL", kLocalOnly, kNoKeyService, {},
         R"({"actualProvider":"rado","bulkProvider":"openssl","fallbackProvider":"rado","fallbackReason":"","provider":"rado","roundTrip":true,"status":"pass"})"},
        {"local wrap, bulk library", QJsonObject{{"provider", "rado"}, {"bulkProvider", "rado"}, {"libPath", KIVS_RADO_LIB}},
         kNoKeyService, {},
         R"({"actualProvider":"rado","bulkProvider":"rado","fallbackProvider":"rado","fallbackReason":"","provider":"rado","roundTrip":true,"status":"pass"})"},
        {"key service preferred", QJsonObject{{"provider", "zvlPreferred"}}, {}, {},
         R"({"actualProvider":"zvl-client","bulkProvider":"openssl","fallbackProvider":"rado","fallbackReason":"","provider":"zvlPreferred","roundTrip":true,"status":"pass"})"},
        {"key service required", QJsonObject{{"provider", "zvlRequired"}, {"fallbackProvider", "none"}}, {}, {},
         R"({"actualProvider":"zvl-client","bulkProvider":"openssl","fallbackProvider":"none","fallbackReason":"","provider":"zvlRequired","roundTrip":true,"status":"pass"})"},
        {"key service preferred, its call hangs", QJsonObject{{"provider", "zvlPreferred"}}, QJsonObject{{"timeoutMs", 500}},
         {"PEMKO_SAF_FAULTS=SAF_QcEncrypt:hang:8000:1"},
         R"({"actualProvider":"rado","bulkProvider":"openssl","fallbackProvider":"rado","fallbackReason":"zvl_timeout","provider":"zvlPreferred","roundTrip":true,"status":"pass"})"},
    };
    for (const Case &c : cases) {
        // A new directory for each case keeps the key, the configuration and the SDK's store of
        // one policy from influencing the next.
        kivstest::TempDir dir;
        const QString key = existingMasterKey(dir);
        // Taken before the run, so that the last check of the loop can show that the program left
        // an existing key file byte for byte as it was.
        const QByteArray before = readFile(key);
        const kivstest::ProgramRun r = healthcheck(dir, c.crypto, c.zvl, c.env);
        EXPECT_EQ(r.status, 0) << c.name << qPrintable(r.err);
        EXPECT_EQ(r.out, QLatin1String(c.verdict) + QLatin1Char('\n')) << c.name << ": exactly one line";
        EXPECT_EQ(readFile(key), before) << c.name;
    }
}

// Failure has three marks that callers can rely on: exit status 1, nothing on standard output, and
// a message on the error output that names the stage (bulk provider, random or envelope) before
// the detailed code.
TEST(KivsCryptoHealthcheck, FailsWithAClearMessage)
{
    struct Case {
        const char *name;
        QJsonObject crypto;
        QJsonObject zvl;
        QStringList env;
        // When false, not even the folder node-a/keys exists: writeNodeConfig only names the key
        // path and puts node-a.json beside the node's folder, not in it.
        bool withKey;
        // Searched for as a part of the error output. The text for the missing key stops at the
        // colon because the path after it depends on the temporary directory; it is checked
        // separately below.
        QString message;
    } cases[] = {
        {"crypto disabled", QJsonObject{{"enabled", false}}, kNoKeyService, {}, true,
         QStringLiteral("crypto healthcheck requires crypto.enabled=true")},
        {"bulk library lacks an entry point",
         QJsonObject{{"provider", "rado"}, {"bulkProvider", "rado"}, {"libPath", KIVS_RADO_MISSING_SYMBOL_LIB}},
         kNoKeyService, {}, true, QStringLiteral("crypto bulk provider healthcheck failed: rado_missing_symbol")},
        {"bulk library gives no random bytes",
         QJsonObject{{"provider", "rado"}, {"bulkProvider", "rado"}, {"libPath", KIVS_RADO_FAILING_LIB}}, kNoKeyService,
         {}, true, QStringLiteral("crypto random healthcheck failed: rado_random_failed:7")},
        {"master key file missing", kLocalOnly, kNoKeyService, {}, false,
         QStringLiteral("crypto envelope healthcheck failed: crypto_master_key_missing:")},
        {"key service required, its call hangs", QJsonObject{{"provider", "zvlRequired"}, {"fallbackProvider", "none"}},
         QJsonObject{{"timeoutMs", 500}}, {"PEMKO_SAF_FAULTS=SAF_QcEncrypt:hang:8000:1"}, true,
         QStringLiteral("crypto envelope healthcheck failed: zvl_timeout")},
    };
    for (const Case &c : cases) {
        kivstest::TempDir dir;
        if (c.withKey)
            existingMasterKey(dir);
        const kivstest::ProgramRun r = healthcheck(dir, c.crypto, c.zvl, c.env);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_TRUE(r.out.isEmpty()) << c.name << ": no verdict";
        EXPECT_TRUE(r.err.contains(c.message)) << c.name << ": " << qPrintable(r.err);
        if (!c.withKey) {
            const QString key = dir.file(QStringLiteral("node-a/keys/master.key"));
            EXPECT_TRUE(r.err.contains(key)) << "the message names the file";
            EXPECT_FALSE(QFileInfo::exists(key)) << "the check never creates the key";
            // The parent folder counts too: a check that prepared the folder before finding the
            // key absent would already have changed the node.
            EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("node-a/keys"))));
        }
    }
}

// A master key the node does not hold alone fails the check by its code, with the line saying
// what to do: one another account planted in the key's folder, or a link to a key elsewhere. So
// does one the key store cannot load: a named pipe (the check ends without waiting for a writer),
// a folder, a file that does not parse.
TEST(KivsCryptoHealthcheck, FailsOnAMasterKeyTheNodeDoesNotHoldAlone)
{
    // Ways to spoil the key path. Each case starts from a valid key made by the store and then
    // changes one thing, so the expected code can only come from that change.
    enum class Plant { Link, ForeignOwner, Fifo, Folder, Damaged };
    const struct {
        const char *name;
        Plant plant;
        const char *code;    // followed by the key's path when it ends with ':'
        const char *advice;  // none where the code says it all
    } cases[] = {
        {"a link to a key file", Plant::Link, "crypto_master_key_is_link:", "replace the link with a copy"},
        {"a key another account owns", Plant::ForeignOwner, "crypto_master_key_foreign_owner:",
         "chown it to that account"},
        {"a named pipe", Plant::Fifo, "crypto_master_key_open_failed:", nullptr},
        {"a folder", Plant::Folder, "crypto_master_key_open_failed:", nullptr},
        {"a key file that does not parse", Plant::Damaged, "crypto_master_key_invalid", nullptr},
    };
    // Remembers the skip until the loop is over. GTEST_SKIP returns from the test at once, so
    // using it inside the loop would drop the pipe, folder and damaged-file cases that follow.
    bool skipped = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.plant == Plant::ForeignOwner && ::geteuid() != 0) {
            skipped = true;
            continue;
        }
        kivstest::TempDir dir;
        const QString key = existingMasterKey(dir);
        // The POSIX calls below take bytes in the file system's encoding. The array is kept in a
        // variable so that the pointers from constData() stay valid.
        const QByteArray name = QFile::encodeName(key);
        switch (c.plant) {
        case Plant::Link: {
            const QString elsewhere = dir.file(QStringLiteral("elsewhere.key"));
            // The real key is moved, not damaged, so the link leads to a key that would load;
            // being a link is the sole reason to refuse it.
            ASSERT_TRUE(QFile::rename(key, elsewhere));
            ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), name.constData()), 0);
            break;
        }
        case Plant::ForeignOwner:
            // This branch runs as root only, so owner 65534 differs from the account running the
            // test, while the content and place of the key stay valid.
            ASSERT_EQ(::chown(name.constData(), 65534, 65534), 0);
            break;
        case Plant::Fifo:
            ASSERT_TRUE(QFile::remove(key));
            // mkfifo fails on an existing path, hence the removal first. Nobody opens the writing
            // end, so a plain blocking open for reading would hang here.
            ASSERT_EQ(::mkfifo(name.constData(), 0600), 0);
            break;
        case Plant::Folder:
            ASSERT_TRUE(QFile::remove(key));
            // Creates a folder at the key's own path, not just its parent.
            ASSERT_TRUE(QDir().mkpath(key));
            break;
        case Plant::Damaged:
            // This is well-formed JSON that holds nothing but a version, so the refusal has to
            // come from looking at the fields, not from a JSON syntax error.
            ASSERT_TRUE(writeFile(key, "{\"version\":1}"));
            break;
        }
        const kivstest::ProgramRun r = healthcheck(dir, kLocalOnly, kNoKeyService);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.isEmpty()) << "no verdict";
        const QString code = QString::fromUtf8(c.code);
        // A code ending in ':' must be followed by the configured path, so
        // "crypto_master_key_is_link:" is expected with the path of the link itself and not of
        // elsewhere.key. A code without the colon, "crypto_master_key_invalid", is matched as it
        // stands.
        EXPECT_TRUE(r.err.contains(QStringLiteral("crypto envelope healthcheck failed: ")
                                   + (code.endsWith(QLatin1Char(':')) ? code + key : code)))
            << qPrintable(r.err);
        if (c.advice) {
            EXPECT_TRUE(r.err.contains(QLatin1String(c.advice))) << qPrintable(r.err);
        }
    }
    // Reached after the other cases have run; googletest still reports the test as failed if one
    // of them failed.
    if (skipped)
        GTEST_SKIP() << "the case of a key another account owns takes root";
}
