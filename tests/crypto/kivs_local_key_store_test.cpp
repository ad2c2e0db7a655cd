/*
 * Checks the store that keeps a node's 48-byte master key in a JSON file and uses it to wrap
 * content keys. The file tests create or plant something at the key's path, load it, and compare
 * the returned key, the error code and what is left on disk. The wrap tests pass the IV, wrapped
 * key and MAC from wrapContentKey to unwrapContentKey, intact, altered or built by hand. Output
 * keys are often preset to "before", so a failed call that touches them is noticed.
 */
#include "kivs_crypto_fixture.h"
#include "support/kivs_message_capture.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace cryptotest;

namespace {

// Serves as master or content key, both 48 bytes long. As a master key its two parts are alike; a
// test that must tell them apart uses different letters, as the format test does with 'E' and 'H'.
SecureBytes key48(char fill)
{
    return SecureBytes(QByteArray(48, fill));
}

// Gives the permission bits including setuid, setgid and sticky, so a match with 0600 also rules
// those out. It follows links, so for a link it reports the target's mode. When stat fails, as for
// a missing file or a dangling link, the result is -1, which equals no real mode.
int modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Lists file names without their path. Hidden files are included so that a temporary file starting
// with a dot is found too; folders are not listed.
QStringList leftovers(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

} // namespace

TEST(KivsLocalKeyStore, CreatesTheMasterKeyFileOnceOwnerOnly)
{
    kivstest::TempDir dir;
    Bulk b;
    // Neither "a" nor "a/b" exists yet, so the store has to make both levels, and the mode of each
    // is checked below.
    const QString path = dir.file(QStringLiteral("a/b/master.key"));
    SecureBytes first;
    QString err;
    ASSERT_TRUE(b.store.loadOrCreate(path, &first, &err)) << qPrintable(err);
    // 16 bytes for encryption followed by 32 bytes for the MAC.
    EXPECT_EQ(first.size(), 48);
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(modeOf(dir.file(QStringLiteral("a/b"))), 0700) << "directory is owner-only";
    EXPECT_EQ(modeOf(dir.file(QStringLiteral("a"))), 0700) << "so is every folder made for it";
    EXPECT_EQ(leftovers(dir.file(QStringLiteral("a/b"))), QStringList{QStringLiteral("master.key")})
        << "no temporary file stays";

    const QByteArray text = readFile(path);
    EXPECT_FALSE(text.contains('\n')) << "compact JSON";
    const QJsonObject o = QJsonDocument::fromJson(text).object();
    EXPECT_EQ(o.value(QStringLiteral("version")).toInt(), 1);
    EXPECT_EQ(o.value(QStringLiteral("mode")).toString(), QLatin1String("localSoftwareKey"));
    // The order matters: the key in memory is the encryption part followed by the MAC part, while
    // the file holds them as two Base64 fields.
    EXPECT_EQ(b64Decode(o, QStringLiteral("wrapEncKey")) + b64Decode(o, QStringLiteral("wrapMacKey")), first.bytes());
    // Exactly version, mode, wrapEncKey and wrapMacKey; a field added to the file format fails
    // here.
    EXPECT_EQ(o.keys().size(), 4);

    // Now that the file exists, loadOrCreate must read it and not generate a new key. Content keys
    // wrapped under the first key could not be opened with another one.
    SecureBytes second;
    ASSERT_TRUE(b.store.loadOrCreate(path, &second, &err));
    EXPECT_EQ(second.bytes(), first.bytes());
    SecureBytes third;
    ASSERT_TRUE(b.store.loadExisting(path, &third, &err));
    EXPECT_EQ(third.bytes(), first.bytes());
}

// Only a missing file may lead to a new key. Overwriting one that exists but does not parse would
// end any chance of recovering the key and the content keys wrapped under it.
TEST(KivsLocalKeyStore, NeverReplacesADamagedFile)
{
    const QByteArray enc16 = QByteArray(16, 'e').toBase64();
    const QByteArray mac32 = QByteArray(32, 'm').toBase64();
    // The accepted rows show what is not checked: "mode" may hold another value or be absent, and
    // characters outside the Base64 alphabet are skipped. The version must be the number 1, not
    // the text "1". Key lengths count after decoding: 15 bytes give 20 Base64 characters and are
    // refused, 16 give 24 and pass.
    struct Case {
        const char *name;
        QByteArray text;
        bool ok;
    } cases[] = {
        {"valid", "{\"version\":1,\"mode\":\"localSoftwareKey\",\"wrapEncKey\":\"" + enc16 + "\",\"wrapMacKey\":\"" + mac32 + "\"}", true},
        {"another mode", "{\"version\":1,\"mode\":\"hsm\",\"wrapEncKey\":\"" + enc16 + "\",\"wrapMacKey\":\"" + mac32 + "\"}", true},
        {"noise inside Base64", "{\"version\":1,\"wrapEncKey\":\"*" + enc16 + "\\n\",\"wrapMacKey\":\"" + mac32 + "\"}", true},
        {"version as text", "{\"version\":\"1\",\"wrapEncKey\":\"" + enc16 + "\",\"wrapMacKey\":\"" + mac32 + "\"}", false},
        {"version 2", "{\"version\":2,\"wrapEncKey\":\"" + enc16 + "\",\"wrapMacKey\":\"" + mac32 + "\"}", false},
        {"15-byte key", "{\"version\":1,\"wrapEncKey\":\"" + QByteArray(15, 'e').toBase64() + "\",\"wrapMacKey\":\"" + mac32 + "\"}", false},
        {"missing MAC key", "{\"version\":1,\"wrapEncKey\":\"" + enc16 + "\"}", false},
        {"not JSON", "version=1", false},
        {"an array", "[1]", false},
        {"empty", "", false},
    };
    Bulk b;
    for (const Case &c : cases) {
        kivstest::TempDir dir;
        const QString path = dir.file(QStringLiteral("master.key"));
        ASSERT_TRUE(writeFile(path, c.text));
        // A recognisable value that must survive each refused load.
        SecureBytes key(QByteArray("before"));
        QString err;
        EXPECT_EQ(b.store.loadOrCreate(path, &key, &err), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(key.bytes(), QByteArray(16, 'e') + QByteArray(32, 'm')) << c.name;
        } else {
            EXPECT_EQ(err, QLatin1String("crypto_master_key_invalid")) << c.name;
            EXPECT_EQ(key.bytes(), QByteArray("before")) << c.name;
        }
        EXPECT_EQ(readFile(path), c.text) << c.name << ": the file is never rewritten";
    }
}

TEST(KivsLocalKeyStore, ReportsWhereTheFileCannotBeHad)
{
    kivstest::TempDir dir;
    Bulk b;
    SecureBytes key;
    QString err;

    // The path is a directory: it exists but cannot be read as a file.
    QDir().mkpath(dir.file(QStringLiteral("isdir")));
    // Something stands at the path, so the store must not go on to create a key. The code is
    // followed by the path it was given.
    EXPECT_FALSE(b.store.loadOrCreate(dir.file(QStringLiteral("isdir")), &key, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_master_key_open_failed:") + dir.file(QStringLiteral("isdir")));

    // Its directory cannot be made: a regular file stands where it would go.
    writeFile(dir.file(QStringLiteral("plain")), "x");
    // Here the error names the folder that could not be made, not the key file.
    EXPECT_FALSE(b.store.loadOrCreate(dir.file(QStringLiteral("plain/sub/master.key")), &key, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_master_key_dir_failed:") + dir.file(QStringLiteral("plain/sub")));

    // Reading only: a missing file is named, and nothing is created.
    const QString missing = dir.file(QStringLiteral("keys/master.key"));
    EXPECT_FALSE(b.store.loadExisting(missing, &key, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_master_key_missing:") + missing);
    // Even the parent folder must not appear: loadExisting makes no folders on its way to
    // reporting the missing file.
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("keys"))));

    // A store without a provider can be constructed; the error comes with the first load. A null
    // output key gets the same code, and neither has a path after it.
    KivsLocalKeyStore noProvider(nullptr);
    EXPECT_FALSE(noProvider.loadOrCreate(dir.file(QStringLiteral("k")), &key, &err));
    EXPECT_EQ(err, QLatin1String("crypto_bad_key_store"));
    EXPECT_FALSE(b.store.loadOrCreate(dir.file(QStringLiteral("k")), nullptr, &err));
    EXPECT_EQ(err, QLatin1String("crypto_bad_key_store"));
}

TEST(KivsLocalKeyStore, TwoProcessesCreatingAtOnceGetOneKey)
{
    // Each round starts two real processes that call loadOrCreate on the same new path at the
    // same instant; both must end with the key that is in the file.
    kivstest::TempDir dir;
    // A new path in each round, because the two processes can only race while the file does not
    // exist.
    for (int round = 0; round < 8; ++round) {
        const QString path = dir.file(QStringLiteral("r%1/master.key").arg(round));
        // The moment lies 300 ms ahead, so that both processes can be up before it comes.
        const QString startAt = QString::number(QDateTime::currentMSecsSinceEpoch() + 300);
        QProcess a;
        QProcess c;
        a.start(QStringLiteral(KIVS_CRYPTO_PROBE), {QStringLiteral("master-key"), path, startAt});
        c.start(QStringLiteral(KIVS_CRYPTO_PROBE), {QStringLiteral("master-key"), path, startAt});
        // Both processes are already running at this point. Waiting for the first before starting
        // the second would run them one after the other and test no race.
        ASSERT_TRUE(a.waitForFinished(30000) && c.waitForFinished(30000));
        const QString lineA = QString::fromLatin1(a.readAllStandardOutput()).trimmed();
        const QString lineC = QString::fromLatin1(c.readAllStandardOutput()).trimmed();
        // Checking one line for "ok " is enough, since the next check requires the other line to
        // be equal.
        ASSERT_TRUE(lineA.startsWith(QLatin1String("ok "))) << qPrintable(lineA);
        EXPECT_EQ(lineA, lineC) << "round " << round;

        const QJsonObject o = QJsonDocument::fromJson(readFile(path)).object();
        const QByteArray onDisk = b64Decode(o, QStringLiteral("wrapEncKey")) + b64Decode(o, QStringLiteral("wrapMacKey"));
        // mid(3) drops "ok "; what remains is the hex SHA-256 of the key. The hash is taken over
        // the encryption part and then the MAC part, the order in which the store returns them.
        EXPECT_EQ(lineA.mid(3), QString::fromLatin1(QCryptographicHash::hash(onDisk, QCryptographicHash::Sha256).toHex()));
        // Holds for the process that lost the race as well: its temporary file must be gone too.
        EXPECT_EQ(leftovers(QFileInfo(path).absolutePath()), QStringList{QStringLiteral("master.key")});
    }
}

// Wraps the same content key twice under the same master key. Each wrap must get a fresh IV; the
// wrapped key and the MAC then differ as well, yet both wraps open to the same key.
TEST(KivsLocalKeyStore, WrapsAndUnwrapsContentKeys)
{
    Bulk b;
    const SecureBytes master = key48('M');
    const SecureBytes content = key48('C');
    QByteArray iv1, wrapped1, mac1, iv2, wrapped2, mac2;
    QString err;
    ASSERT_TRUE(b.store.wrapContentKey(master, content, &iv1, &wrapped1, &mac1, &err)) << qPrintable(err);
    ASSERT_TRUE(b.store.wrapContentKey(master, content, &iv2, &wrapped2, &mac2, &err));
    EXPECT_EQ(iv1.size(), 16);
    // 48 bytes plus a full block of padding make 64. The MAC is one SM3 output, 32 bytes.
    EXPECT_EQ(wrapped1.size(), 64);
    EXPECT_EQ(mac1.size(), 32);
    EXPECT_NE(iv1, iv2);
    EXPECT_NE(wrapped1, wrapped2);
    EXPECT_NE(mac1, mac2);
    SecureBytes back1, back2;
    ASSERT_TRUE(b.store.unwrapContentKey(master, iv1, wrapped1, mac1, &back1, &err));
    ASSERT_TRUE(b.store.unwrapContentKey(master, iv2, wrapped2, mac2, &back2, &err));
    EXPECT_EQ(back1.bytes(), content.bytes());
    EXPECT_EQ(back2.bytes(), content.bytes());

    // The stand-in library reads the same wraps.
    Bulk rado(QStringLiteral("rado"));
    SecureBytes viaRado;
    // Succeeds only if both libraries compute the same SM3-HMAC and the same SM4-CBC, so a wrap is
    // not tied to the library that made it.
    ASSERT_TRUE(rado.store.unwrapContentKey(master, iv1, wrapped1, mac1, &viaRado, &err)) << qPrintable(err);
    EXPECT_EQ(viaRado.bytes(), content.bytes());
}

TEST(KivsLocalKeyStore, RefusesTamperedAndMalformedWraps)
{
    Bulk b;
    const SecureBytes master = key48('M');
    QByteArray iv, wrapped, mac;
    ASSERT_TRUE(b.store.wrapContentKey(master, key48('C'), &iv, &wrapped, &mac));
    // Takes the array by value, so the genuine wrap stays intact for the other rows, and changes a
    // single bit of one byte.
    const auto flip = [](QByteArray a, int i) {
        a[i] = char(a[i] ^ 0x01);
        return a;
    };
    // Bytes 63 and 31 are the last of the wrapped key and of the MAC, which shows that both count
    // to their end. Wrong lengths get a different code, because they are refused as a bad request
    // before any MAC is compared; a 31-byte MAC must not pass by matching as a prefix.
    struct Case {
        const char *name;
        QByteArray iv, wrapped, mac;
        const char *err;
    } cases[] = {
        {"IV byte", flip(iv, 0), wrapped, mac, "crypto_wrapped_key_mac_mismatch"},
        {"wrapped key byte", iv, flip(wrapped, 63), mac, "crypto_wrapped_key_mac_mismatch"},
        {"MAC byte", iv, wrapped, flip(mac, 31), "crypto_wrapped_key_mac_mismatch"},
        {"31-byte MAC", iv, wrapped, mac.left(31), "crypto_bad_unwrap_request"},
        {"15-byte IV", iv.left(15), wrapped, mac, "crypto_bad_unwrap_request"},
        {"empty wrapped key", iv, QByteArray(), mac, "crypto_bad_unwrap_request"},
    };
    for (const Case &c : cases) {
        SecureBytes out(QByteArray("before"));
        QString err;
        EXPECT_FALSE(b.store.unwrapContentKey(master, c.iv, c.wrapped, c.mac, &out, &err)) << c.name;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
        EXPECT_EQ(out.bytes(), QByteArray("before")) << c.name;
    }
    SecureBytes out;
    QString err;
    // The MAC key is part of the master key, so a foreign master key already fails at the MAC and
    // nothing is decrypted.
    EXPECT_FALSE(b.store.unwrapContentKey(key48('X'), iv, wrapped, mac, &out, &err)) << "another node's key";
    EXPECT_EQ(err, QLatin1String("crypto_wrapped_key_mac_mismatch"));
    // These calls take iv, wrapped and mac as outputs, so they come after the last check that
    // needs the genuine wrap.
    EXPECT_FALSE(b.store.wrapContentKey(master, SecureBytes(QByteArray(47, 'c')), &iv, &wrapped, &mac, &err));
    EXPECT_EQ(err, QLatin1String("crypto_bad_wrap_request"));
    EXPECT_FALSE(b.store.wrapContentKey(SecureBytes(), key48('C'), &iv, &wrapped, &mac, &err));
    EXPECT_EQ(err, QLatin1String("crypto_bad_wrap_request"));
}

TEST(KivsLocalKeyStore, TheWrapFormatStaysReadable)
{
    // A local wrap built by hand from the format: SM4-CBC of the key under master bytes 0-15 and
    // an SM3-HMAC under bytes 16-47 over the fixed label, the IV and the wrapped key. Wraps made
    // by earlier versions must stay readable, so neither the label nor the layout may change.
    Bulk b;
    // Different letters for the two parts: if the store took the wrong bytes for either key, the
    // hand-made wrap would not open.
    const SecureBytes master(QByteArray(QByteArray(16, 'E') + QByteArray(32, 'H')));
    const QByteArray iv(16, '\x24');
    // The order is fixed: the MAC covers the wrapped key, so encryption comes first. A failing
    // ASSERT leaves only this lambda, not the test, and the lambda must return void for ASSERT to
    // compile.
    const auto handWrap = [&](const QByteArray &key, QByteArray *wrapped, QByteArray *mac) {
        ASSERT_TRUE(b.provider.sm4CbcPkcs7Encrypt(key, QByteArray(16, 'E'), iv, wrapped));
        ASSERT_TRUE(b.provider.sm3Hmac(QByteArray("J5KIV-LOCALWRAP-1") + iv + *wrapped, QByteArray(32, 'H'), mac));
    };
    QByteArray wrapped, mac;
    handWrap(QByteArray(48, 'K'), &wrapped, &mac);
    SecureBytes out;
    QString err;
    ASSERT_TRUE(b.store.unwrapContentKey(master, iv, wrapped, mac, &out, &err)) << qPrintable(err);
    EXPECT_EQ(out.bytes(), QByteArray(48, 'K'));

    // An authentic wrap of something that is no content key.
    handWrap(QByteArray(32, 'K'), &wrapped, &mac);
    // The MAC is correct here, so the refusal can only come after decryption, when 32 bytes come
    // out instead of 48. The code therefore differs from that of a tampered wrap.
    EXPECT_FALSE(b.store.unwrapContentKey(master, iv, wrapped, mac, &out, &err));
    EXPECT_EQ(err, QLatin1String("crypto_unwrapped_key_bad_length"));
}

// A folder the operator made keeps its mode: the key's parent may also hold the data root, which
// the front proxy reaches through its group. The key file is owner-only whatever its folder.
TEST(KivsLocalKeyStore, AnExistingFolderKeepsItsMode)
{
    kivstest::TempDir dir;
    Bulk b;
    const QString shared = dir.file(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkpath(shared));
    // Sets 0750 explicitly, because the mode mkpath gives depends on the umask.
    ASSERT_TRUE(QFile::setPermissions(shared, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                  | QFileDevice::ReadGroup | QFileDevice::ExeGroup));
    SecureBytes key;
    QString err;
    ASSERT_TRUE(b.store.loadOrCreate(shared + QStringLiteral("/master.key"), &key, &err)) << qPrintable(err);
    EXPECT_EQ(modeOf(shared), 0750);
    EXPECT_EQ(modeOf(shared + QStringLiteral("/master.key")), 0600);
}


// A master key file the node does not hold alone is refused by name, by both loads and by the
// check from its name, and left exactly as it was: a link (its target may be a file another
// account chose), a file another account owns (it may have planted it in the key's folder), one
// with a second name. So is what cannot be a key: a named pipe (read without waiting for a
// writer), a folder, a file that does not parse. A damaged file keeps its own code whoever owns
// it. The node's own key that others may read is used and made owner-only, with one line.
TEST(KivsLocalKeyStore, AKeyFileNotTheNodesOwnIsRefusedAndLeftAsItWas)
{
    // A user id other than the one running the test; the foreign-owner cases give the file to it.
    constexpr uid_t kOtherAccount = 65534;
    // Giving a file to another account takes root, so without it those cases cannot be set up.
    const bool root = ::geteuid() == 0;
    const QByteArray valid = "{\"version\":1,\"mode\":\"localSoftwareKey\",\"wrapEncKey\":\""
                             + QByteArray(16, 'e').toBase64() + "\",\"wrapMacKey\":\"" + QByteArray(32, 'm').toBase64()
                             + "\"}";
    // What stands at the key's path before the first load.
    enum class Plant {
        OwnFile,
        OpenToOthers,
        LinkToKey,
        LinkToNothing,
        ForeignOwner,
        ForeignDamaged,
        SecondLink,
        Fifo,
        Folder,
        Damaged
    };
    // A code ending in a colon is followed by the path, one without stands alone. For the damaged
    // foreign file the two checks differ: the loads report crypto_master_key_invalid, while the
    // check from the name reports the owner.
    const struct {
        const char *name;
        Plant plant;
        const char *code;    // the loads' refusal, followed by the path; none when accepted
        const char *advice;  // what the log line says to do
        const char *byName;  // the refusal the check from the name gives; none when it accepts
    } cases[] = {
        {"the node's own key file", Plant::OwnFile, nullptr, nullptr, nullptr},
        {"the node's own key file others may read", Plant::OpenToOthers, nullptr, nullptr, nullptr},
        {"a link to a valid key file", Plant::LinkToKey, "crypto_master_key_is_link:",
         "replace the link with a copy of the file it points to", "crypto_master_key_is_link:"},
        {"a link to nothing", Plant::LinkToNothing, "crypto_master_key_is_link:",
         "replace the link with a copy of the file it points to", "crypto_master_key_is_link:"},
        {"a key another account owns", Plant::ForeignOwner, "crypto_master_key_foreign_owner:",
         "the node's own account must own it (chown", "crypto_master_key_foreign_owner:"},
        {"a damaged key another account owns", Plant::ForeignDamaged, "crypto_master_key_invalid", nullptr,
         "crypto_master_key_foreign_owner:"},
        {"a key with a second link", Plant::SecondLink, "crypto_master_key_has_links:", "copy it to a file of its own",
         "crypto_master_key_has_links:"},
        {"a named pipe", Plant::Fifo, "crypto_master_key_open_failed:", nullptr, "crypto_master_key_open_failed:"},
        {"a folder", Plant::Folder, "crypto_master_key_open_failed:", nullptr, "crypto_master_key_open_failed:"},
        {"a key file that does not parse", Plant::Damaged, "crypto_master_key_invalid", nullptr,
         "crypto_master_key_invalid"},
    };
    Bulk b;
    // Remembers skipped cases until the end, so that the remaining ones still run and the test is
    // then reported as skipped, not as passed in full.
    bool skipped = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool foreign = c.plant == Plant::ForeignOwner || c.plant == Plant::ForeignDamaged;
        if (foreign && !root) {
            skipped = true;
            continue;
        }
        kivstest::TempDir dir;
        const QString path = dir.file(QStringLiteral("keys/master.key"));
        const QString elsewhere = dir.file(QStringLiteral("elsewhere/master.key"));
        const QByteArray encodedPath = QFile::encodeName(path);
        const QByteArray encodedElsewhere = QFile::encodeName(elsewhere);
        ASSERT_TRUE(QDir().mkpath(dir.file(QStringLiteral("keys"))));
        switch (c.plant) {
        case Plant::OwnFile:
        case Plant::OpenToOthers:
            ASSERT_TRUE(writeFile(path, valid));
            // chmod sets the exact mode whatever the umask is; 0644 is also the mode quoted in the
            // expected log line.
            ASSERT_EQ(::chmod(encodedPath.constData(), c.plant == Plant::OwnFile ? 0600 : 0644), 0);
            break;
        case Plant::LinkToKey:
            ASSERT_TRUE(writeFile(elsewhere, valid));
            ASSERT_EQ(::symlink(encodedElsewhere.constData(), encodedPath.constData()), 0);
            break;
        case Plant::LinkToNothing:
            // The target does not exist, so a store that created its key through the link would
            // leave a file at elsewhere.
            ASSERT_EQ(::symlink(encodedElsewhere.constData(), encodedPath.constData()), 0);
            break;
        case Plant::ForeignOwner:
        case Plant::ForeignDamaged:
            ASSERT_TRUE(writeFile(path, c.plant == Plant::ForeignOwner ? valid : QByteArray("{\"version\":1}")));
            // Open to others on purpose: if a load narrowed a file it has to refuse, the mode
            // check at the end would show it.
            ASSERT_EQ(::chmod(encodedPath.constData(), 0644), 0);
            ASSERT_EQ(::chown(encodedPath.constData(), kOtherAccount, kOtherAccount), 0);
            break;
        case Plant::SecondLink:
            ASSERT_TRUE(writeFile(elsewhere, valid));
            // The mode belongs to the file, not to the name, so narrowing it through path would
            // show up at elsewhere too.
            ASSERT_EQ(::chmod(encodedElsewhere.constData(), 0644), 0);
            ASSERT_EQ(::link(encodedElsewhere.constData(), encodedPath.constData()), 0);
            break;
        case Plant::Fifo:
            // No process has the other end open, so a plain blocking open for reading would hang
            // the test here.
            ASSERT_EQ(::mkfifo(encodedPath.constData(), 0600), 0);
            break;
        case Plant::Folder:
            ASSERT_TRUE(QDir().mkpath(path));
            break;
        case Plant::Damaged:
            ASSERT_TRUE(writeFile(path, "{\"version\":1,\"wrapEncKey\":\"short\"}"));
            break;
        }
        // Guards the reads below: a pipe or a folder has no content to compare, and reading the
        // pipe could block.
        const bool regular = c.plant != Plant::Fifo && c.plant != Plant::Folder;
        // The other name under which the planted file can be reached: the link's target or the
        // second hard link.
        const QString inPlace = c.plant == Plant::LinkToKey || c.plant == Plant::SecondLink ? elsewhere : path;
        const QByteArray before = regular ? readFile(inPlace) : QByteArray();
        // For the link to nothing this is -1 and is not used later; that case checks instead that
        // the target is still missing.
        const int modeBefore = modeOf(inPlace);
        struct stat planted {};
        // lstat describes the link itself where stat would follow it, so a link replaced by a
        // regular file is noticed.
        ASSERT_EQ(::lstat(encodedPath.constData(), &planted), 0);

        // The order matters for the file open to others: loadOrCreate runs first and narrows it to
        // 0600 with one log line, so loadExisting must then stay silent.
        for (const bool creating : {true, false}) {
            SCOPED_TRACE(creating ? "loadOrCreate" : "loadExisting");
            // A new capture for each load, so the messages counted below belong to that load
            // alone.
            kivstest::MessageCapture log;
            SecureBytes key(QByteArray("before"));
            QString err;
            const bool ok = creating ? b.store.loadOrCreate(path, &key, &err) : b.store.loadExisting(path, &key, &err);
            if (!c.code) {
                EXPECT_TRUE(ok) << qPrintable(err);
                EXPECT_EQ(key.bytes(), QByteArray(16, 'e') + QByteArray(32, 'm'));
                // The first load makes the key owner-only; the next one finds nothing to say.
                const QString narrowed =
                    QStringLiteral("master key file %1 was open to others (mode 644); it is owner-only now (mode 600)")
                        .arg(path);
                EXPECT_EQ(log.messages(),
                          c.plant == Plant::OpenToOthers && creating ? QStringList{narrowed} : QStringList{});
            } else {
                EXPECT_FALSE(ok);
                const QString code = QString::fromUtf8(c.code);
                // For a link this gives "crypto_master_key_is_link:" plus the path as asked for,
                // not the link's target. A damaged file gives the bare code.
                EXPECT_EQ(err, code.endsWith(QLatin1Char(':')) ? code + path : code);
                EXPECT_EQ(key.bytes(), QByteArray("before"));
                if (c.advice) {
                    // Exactly one line must hold both the path and the advice, so the operator
                    // learns which file to deal with and how.
                    EXPECT_EQ(log.matching({path, QString::fromUtf8(c.advice)}).size(), 1)
                        << qPrintable(log.messages().join(QLatin1Char('\n')));
                }
                EXPECT_EQ(log.matching({QStringLiteral("remove")}).size(), 0) << "no line advises removing the key";
            }
        }

        kivstest::MessageCapture log;
        QString byName;
        // Static, so it needs no store, and its sense is the reverse of the loads: true means
        // refused. When it accepts, byName stays empty.
        EXPECT_EQ(KivsLocalKeyStore::refusesKeyFileAt(path, &byName), c.byName != nullptr);
        const QString byNameCode = QString::fromUtf8(c.byName ? c.byName : "");
        EXPECT_EQ(byName, byNameCode.endsWith(QLatin1Char(':')) ? byNameCode + path : byNameCode);

        // Left as it was: nothing created through the link, nothing rewritten, nothing beside it;
        // only the node's own key is narrowed to its owner.
        if (c.plant == Plant::LinkToNothing) {
            EXPECT_FALSE(QFileInfo::exists(elsewhere));
        } else {
            // For a pipe or a folder both sides are empty, so there the mode, inode and type
            // checks carry the proof.
            EXPECT_EQ(regular ? readFile(inPlace) : QByteArray(), before);
            EXPECT_EQ(modeOf(inPlace), c.plant == Plant::OpenToOthers ? 0600 : modeBefore);
        }
        struct stat after {};
        ASSERT_EQ(::lstat(encodedPath.constData(), &after), 0);
        // The same inode shows that the file was not replaced. Writing a temporary file and
        // renaming it over the key would give a new inode even with equal bytes.
        EXPECT_EQ(after.st_ino, planted.st_ino);
        // Compares only the file type, since the permission bits change for the key that was open
        // to others.
        EXPECT_EQ(after.st_mode & S_IFMT, planted.st_mode & S_IFMT);
        EXPECT_EQ(after.st_uid, planted.st_uid);
        QStringList beside = leftovers(dir.file(QStringLiteral("keys")));
        // Removes the planted entry if it is listed; a folder under that name is not, as leftovers
        // lists files only. Anything that remains was put there by the store.
        beside.removeAll(QStringLiteral("master.key"));
        EXPECT_EQ(beside, QStringList{}) << "no temporary file stays";
    }
    if (skipped)
        GTEST_SKIP() << "the cases of a key another account owns take root";
}
