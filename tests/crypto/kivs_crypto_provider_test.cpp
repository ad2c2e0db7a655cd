#include "kivs_crypto_fixture.h"

#include <functional>

using namespace cryptotest;

// Follows one key through construction, move, self-move, assignment and clearing. Variables are
// read after being moved from on purpose: an empty source is part of what the type promises.
TEST(SecureBytes, TakesKeyBytesByMoveAndWipesOnlyItsOwnStorage)
{
    QByteArray raw("0123456789");
    SecureBytes key(std::move(raw));
    EXPECT_TRUE(raw.isEmpty()) << "the source array no longer holds the key";
    EXPECT_EQ(key.size(), 10);

    SecureBytes moved(std::move(key));
    EXPECT_TRUE(key.isEmpty());
    EXPECT_EQ(moved.bytes(), QByteArray("0123456789"));
    // Going through a reference makes source and target the same object. An assignment that
    // cleared its target before taking the bytes would lose the key here.
    SecureBytes &alias = moved;
    moved = std::move(alias);
    EXPECT_EQ(moved.bytes(), QByteArray("0123456789")) << "self-assignment keeps the bytes";

    // Starts out holding "abc", so the assignment has to replace existing content and not merely
    // fill an empty object.
    SecureBytes other(QByteArray("abc"));
    other = std::move(moved);
    EXPECT_EQ(other.bytes(), QByteArray("0123456789"));
    other.clear();
    EXPECT_TRUE(other.isEmpty());
    EXPECT_EQ(other.size(), 0);

    // An array that shares the storage keeps its bytes; only the private copy is wiped.
    QByteArray shared("secret-bytes");
    // Copying a QByteArray only shares its storage, so holder and shared now point at the same
    // bytes. Wiping them in place would turn holder into zeros as well.
    const QByteArray holder = shared;
    {
        // The inner scope ends the object's life before the check, so the wipe of the destructor
        // is covered too.
        SecureBytes s(std::move(shared));
    }
    EXPECT_EQ(holder, QByteArray("secret-bytes"));
}

TEST(KivsCryptoFileMeta, DefaultsAreEmptyWithTheDefaultFrameSize)
{
    // A const object without an initializer compiles only if no member would be left
    // uninitialised, so a new plain member needs a default value or the type a constructor.
    const KivsCryptoFileMeta m;
    EXPECT_EQ(m.frameSize, 4096);
    EXPECT_TRUE(m.zvlEnvelope.isEmpty());
    EXPECT_TRUE(m.provider.isEmpty() && m.fallbackProvider.isEmpty() && m.plainSha256.isEmpty());
    EXPECT_TRUE(m.wrapIv.isEmpty() && m.wrappedKey.isEmpty() && m.wrappedKeyMac.isEmpty());
}

TEST(RadoCryptoProvider, LoadsTheConfiguredBackend)
{
    // Return value, error text and loaded state are judged separately, because they do not always
    // move together: the library with a missing symbol fails to load() yet reports isLoaded(). The
    // name of the back-end is matched with its letter case, so "OpenSSL" is refused.
    struct Case {
        const char *name;
        QString bulk;
        QString libPath;
        bool ok;
        const char *err; // prefix
        bool loadedAfter;
    } cases[] = {
        {"openssl", QStringLiteral("openssl"), QString(), true, "", true},
        {"stand-in library", QStringLiteral("rado"), QStringLiteral(KIVS_RADO_LIB), true, "", true},
        {"other letter case", QStringLiteral("OpenSSL"), QString(), false, "crypto_bulk_provider_unsupported", false},
        {"unknown", QStringLiteral("hsm"), QString(), false, "crypto_bulk_provider_unsupported", false},
        {"missing file", QStringLiteral("rado"), QStringLiteral("/nonexistent/librado.so"), false, "rado_load_failed:",
         false},
        {"missing symbol", QStringLiteral("rado"), QStringLiteral(KIVS_RADO_MISSING_SYMBOL_LIB), false,
         "rado_missing_symbol", true},
    };
    for (const Case &c : cases) {
        CryptoConfig config;
        config.bulkProvider = c.bulk;
        config.libPath = c.libPath;
        // A new provider for each case, since a second load() on the same object would start from
        // the state the first one left.
        RadoCryptoProvider p;
        QString err;
        EXPECT_EQ(p.load(config, &err), c.ok) << c.name;
        // An empty prefix needs its own branch: startsWith would accept every text for it, whereas
        // the case demands that no error was written.
        EXPECT_TRUE(*c.err ? err.startsWith(QLatin1String(c.err)) : err.isEmpty()) << c.name << ": " << qPrintable(err);
        EXPECT_EQ(p.isLoaded(), c.loadedAfter) << c.name;
    }

    // A library whose entry points did not resolve stays loaded, but its operations refuse
    // rather than call what is missing.
    CryptoConfig broken;
    // The bulk provider stays at its default, and the code rado_missing_symbol below shows that
    // this default selects the library back-end. Later tests that set only libPath depend on the
    // same default.
    broken.libPath = QStringLiteral(KIVS_RADO_MISSING_SYMBOL_LIB);
    RadoCryptoProvider p;
    // Also covers a call without an error pointer.
    ASSERT_FALSE(p.load(broken));
    QByteArray out("untouched");
    QString err;
    EXPECT_FALSE(p.randomBytes(16, &out, &err));
    EXPECT_EQ(err, QLatin1String("rado_missing_symbol"));
    EXPECT_EQ(out, QByteArray("untouched"));

    // Selecting OpenSSL after a library leaves the library's entry points behind.
    CryptoConfig openssl;
    // The same provider object is loaded again. Random bytes coming back afterwards show that the
    // earlier missing entry point no longer blocks its operations.
    openssl.bulkProvider = QStringLiteral("openssl");
    EXPECT_TRUE(p.load(openssl, &err));
    EXPECT_TRUE(p.randomBytes(16, &out, &err));
}

// Data written with one back-end has to be readable with the other, so equal output is a
// requirement and not a convenience.
TEST(RadoCryptoProvider, BothBackendsComputeTheSameSm3AndSm4)
{
    Bulk openssl(QStringLiteral("openssl"));
    Bulk rado(QStringLiteral("rado"));
    ASSERT_TRUE(openssl.loaded && rado.loaded);
    const QByteArray key = QByteArray::fromHex("0123456789abcdeffedcba9876543210");
    const QByteArray iv(16, '\x07');
    // The MAC key takes 32 bytes, unlike the 16 of the cipher key; sm3Hmac refuses a 16-byte key.
    const QByteArray macKey(32, '\x11');
    for (RadoCryptoProvider *p : {&openssl.provider, &rado.provider}) {
        QByteArray digest;
        ASSERT_TRUE(p->sm3Hash("abc", &digest));
        // The SM3 example of its standard.
        EXPECT_EQ(digest.toHex(), QByteArray("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
        QByteArray random;
        ASSERT_TRUE(p->randomBytes(33, &random));
        EXPECT_EQ(random.size(), 33);
    }
    // The sizes lie around the 16-byte block boundary: one byte, one short of a block, exactly
    // one, one over, several whole blocks, and a full frame of the default size.
    for (const int size : {1, 15, 16, 17, 48, 4096}) {
        // Seeding with the size gives the same bytes on every run, so a failing size can be
        // repeated.
        const QByteArray plain = randomBytes(size, quint32(size));
        QByteArray a;
        QByteArray b;
        ASSERT_TRUE(openssl.provider.sm4CbcPkcs7Encrypt(plain, key, iv, &a)) << size;
        ASSERT_TRUE(rado.provider.sm4CbcPkcs7Encrypt(plain, key, iv, &b)) << size;
        EXPECT_EQ(a, b) << size;
        // Worked out: 15 bytes give (0+1)*16 = 16, 16 bytes give (1+1)*16 = 32, 17 bytes also 32,
        // and 4096 bytes give 4112.
        EXPECT_EQ(a.size(), (size / 16 + 1) * 16) << "padding always adds, a whole block when aligned";
        QByteArray back;
        // Each back-end decrypts what the other one encrypted.
        ASSERT_TRUE(rado.provider.sm4CbcPkcs7Decrypt(a, key, iv, &back)) << size;
        EXPECT_EQ(back, plain) << size;
        ASSERT_TRUE(openssl.provider.sm4CbcPkcs7Decrypt(b, key, iv, &back)) << size;
        EXPECT_EQ(back, plain) << size;
        QByteArray macA;
        QByteArray macB;
        ASSERT_TRUE(openssl.provider.sm3Hmac(plain, macKey, &macA));
        ASSERT_TRUE(rado.provider.sm3Hmac(plain, macKey, &macB));
        EXPECT_EQ(macA, macB) << size;
        EXPECT_EQ(macA.size(), 32);
    }
    // A wrong key breaks the padding check of the OpenSSL back-end.
    QByteArray cipher;
    ASSERT_TRUE(openssl.provider.sm4CbcPkcs7Encrypt(QByteArray(48, 'p'), key, iv, &cipher));
    QByteArray plain("untouched");
    QString err;
    // The padding check is no integrity check: roughly one wrong key in 256 leaves a last block
    // that happens to look padded. These inputs are fixed, so the outcome is the same on each run,
    // but changing the key, iv or text may need another choice.
    EXPECT_FALSE(openssl.provider.sm4CbcPkcs7Decrypt(cipher, QByteArray(16, '\x01'), iv, &plain, &err));
    EXPECT_EQ(err, QLatin1String("openssl_sm4_decrypt_failed"));
    EXPECT_EQ(plain, QByteArray("untouched"));
}

// A run of frames keys its contexts once and reuses them frame after frame: each frame's MAC,
// plain text and cipher text must still be exactly what the single calls give, on both back-ends, whatever the
// frame before it was; outside a run, or with keys of the wrong size, nothing is computed.
TEST(RadoCryptoProvider, FrameRunsGiveWhatTheSingleCallsGive)
{
    const QByteArray key = QByteArray::fromHex("0123456789abcdeffedcba9876543210");
    const QByteArray macKey(32, '\x11');
    for (const QString &backend : {QStringLiteral("openssl"), QStringLiteral("rado")}) {
        Bulk b(backend);
        ASSERT_TRUE(b.loaded);
        RadoCryptoProvider &p = b.provider;
        QString err;
        // Raw digest bytes without a terminator, hence the explicit length wherever the buffer is
        // turned into a QByteArray.
        char mac[32];
        EXPECT_FALSE(p.frameMac({QByteArrayView("x")}, mac, &err)) << qPrintable(backend) << " before a run";
        EXPECT_EQ(err, QLatin1String("rado_bad_hmac_request"));
        // Sizes are refused, not padded or cut: first a cipher key one byte short, then a MAC key
        // of half the length. The valid beginFrames after them must still succeed.
        EXPECT_FALSE(p.beginFrames(key.left(15), macKey, &err)) << qPrintable(backend);
        EXPECT_EQ(err, QLatin1String("rado_bad_frame_keys"));
        EXPECT_FALSE(p.beginFrames(key, macKey.left(16), &err)) << qPrintable(backend);
        EXPECT_EQ(err, QLatin1String("rado_bad_frame_keys"));
        ASSERT_TRUE(p.beginFrames(key, macKey, &err)) << qPrintable(backend) << qPrintable(err);
        // A long frame comes first and last with short ones between, so bytes, lengths or padding
        // left over from the previous frame would show in the next one.
        for (const int size : {4096, 1, 15, 16, 17, 4096}) {
            const QByteArray plain = randomBytes(size, quint32(size) * 7);
            // Each frame has its own iv. A reused context has to take it up; carrying on the CBC
            // chain of the previous frame would garble the first block.
            const QByteArray iv = randomBytes(16, quint32(size));
            QByteArray cipher;
            ASSERT_TRUE(p.sm4CbcPkcs7Encrypt(plain, key, iv, &cipher));
            const QByteArray head("head-of-frame");
            QByteArray single;
            // The reference is one MAC over the joined bytes. frameMac gets the same three pieces
            // as separate views, in the same order, and must arrive at the same value.
            ASSERT_TRUE(p.sm3Hmac(head + iv + cipher, macKey, &single));
            ASSERT_TRUE(p.frameMac({QByteArrayView(head), QByteArrayView(iv), QByteArrayView(cipher)}, mac, &err))
                << qPrintable(backend) << " " << size << qPrintable(err);
            EXPECT_EQ(QByteArray(mac, 32), single) << qPrintable(backend) << " " << size;
            // Room for the whole cipher text, although the plain text is 1 to 16 bytes shorter;
            // the length actually valid comes back in written.
            QByteArray out(cipher.size(), 'x');
            qsizetype written = -1;
            ASSERT_TRUE(p.frameDecrypt(cipher, iv, out.data(), &written, &err))
                << qPrintable(backend) << " " << size << qPrintable(err);
            EXPECT_EQ(out.left(written), plain) << qPrintable(backend) << " " << size;
        }
        // Checked for OpenSSL only, the back-end whose padding check this file relies on to reject
        // a wrong key.
        if (backend == QLatin1String("openssl")) {
            // Cipher text of another key fails its padding check; what was written is wiped.
            QByteArray foreign;
            const QByteArray iv(16, '\x07');
            ASSERT_TRUE(p.sm4CbcPkcs7Encrypt(QByteArray(48, 'p'), QByteArray(16, '\x01'), iv, &foreign));
            QByteArray out(foreign.size(), 'x');
            qsizetype written = -1;
            EXPECT_FALSE(p.frameDecrypt(foreign, iv, out.data(), &written, &err));
            EXPECT_EQ(err, QLatin1String("openssl_sm4_decrypt_failed"));
            // All 64 bytes must be zero, so neither partly decrypted text nor the earlier 'x'
            // filling remains.
            EXPECT_EQ(out, QByteArray(foreign.size(), '\0'));
        }
        p.endFrames();
        // Once the run has ended, the provider answers with the same code as before its start; the
        // keys of the run can no longer be used.
        EXPECT_FALSE(p.frameMac({QByteArrayView("x")}, mac, &err)) << qPrintable(backend) << " after the run";
        EXPECT_EQ(err, QLatin1String("rado_bad_hmac_request"));
        QByteArray out(16, 'x');
        qsizetype written = -1;
        EXPECT_FALSE(p.frameDecrypt(QByteArray(16, 'c'), QByteArray(16, 'i'), out.data(), &written, &err));
        EXPECT_EQ(err, QLatin1String("rado_bad_decrypt_request"));

        // An encrypting run gives the single call's cipher text frame after frame, and takes no
        // decryption; a decrypting run takes no encryption.
        EXPECT_FALSE(p.frameEncrypt(QByteArray(16, 'p'), QByteArray(16, 'i'), out.data(), &written, &err));
        EXPECT_EQ(err, QLatin1String("rado_bad_encrypt_request"));
        // The last argument selects an encrypting run; the calls that leave it out get a
        // decrypting one.
        ASSERT_TRUE(p.beginFrames(key, macKey, &err, true)) << qPrintable(backend) << qPrintable(err);
        for (const int size : {4096, 1, 15, 16, 17, 4096}) {
            const QByteArray plain = randomBytes(size, quint32(size) * 5);
            const QByteArray iv = randomBytes(16, quint32(size) + 1);
            QByteArray single;
            ASSERT_TRUE(p.sm4CbcPkcs7Encrypt(plain, key, iv, &single));
            // The buffer has exactly the padded length, for example 4112 bytes for a frame of
            // 4096. Comparing written with its size checks frameCipherLength against the real
            // output as well.
            QByteArray cipher(RadoCryptoProvider::frameCipherLength(size), 'x');
            ASSERT_TRUE(p.frameEncrypt(plain, iv, cipher.data(), &written, &err))
                << qPrintable(backend) << " " << size << qPrintable(err);
            EXPECT_EQ(written, cipher.size()) << qPrintable(backend) << " " << size;
            EXPECT_EQ(cipher, single) << qPrintable(backend) << " " << size;
        }
        EXPECT_FALSE(p.frameDecrypt(QByteArray(16, 'c'), QByteArray(16, 'i'), out.data(), &written, &err));
        EXPECT_EQ(err, QLatin1String("rado_bad_decrypt_request"));
        // Starts a new run without endFrames in between. The new direction has to replace the old
        // one, which the refused frameEncrypt then confirms.
        ASSERT_TRUE(p.beginFrames(key, macKey, &err)) << qPrintable(backend) << qPrintable(err);
        EXPECT_FALSE(p.frameEncrypt(QByteArray(16, 'p'), QByteArray(16, 'i'), out.data(), &written, &err));
        EXPECT_EQ(err, QLatin1String("rado_bad_encrypt_request"));
        p.endFrames();
    }
}

TEST(RadoCryptoProvider, RefusesBadRequestsBeforeAnyLibraryCall)
{
    for (const QString &backend : {QStringLiteral("openssl"), QStringLiteral("rado")}) {
        Bulk b(backend);
        RadoCryptoProvider &p = b.provider;
        // Inputs of valid size. Each case departs from a good request in one respect, so a refusal
        // points to a single rule.
        const QByteArray k16(16, 'k');
        const QByteArray k32(32, 'k');
        QByteArray out;
        struct Case {
            const char *name;
            // The lambdas capture the provider, the keys and the output by reference; all of these
            // live in the loop body, as long as the table itself.
            std::function<bool(QString *)> call;
            const char *err;
        } cases[] = {
            {"random n=0", [&](QString *e) { return p.randomBytes(0, &out, e); }, "rado_bad_random_request"},
            {"random without output", [&](QString *e) { return p.randomBytes(4, nullptr, e); }, "rado_bad_random_request"},
            {"hmac 16-byte key", [&](QString *e) { return p.sm3Hmac("x", k16, &out, e); }, "rado_bad_hmac_request"},
            {"hmac empty data", [&](QString *e) { return p.sm3Hmac(QByteArray(), k32, &out, e); }, "rado_bad_hmac_request"},
            {"hash empty data", [&](QString *e) { return p.sm3Hash(QByteArray(), &out, e); }, "rado_bad_hash_request"},
            {"encrypt 0 bytes", [&](QString *e) { return p.sm4CbcPkcs7Encrypt(QByteArray(), k16, k16, &out, e); },
             "rado_bad_encrypt_request"},
            {"encrypt 15-byte key", [&](QString *e) { return p.sm4CbcPkcs7Encrypt("x", k16.left(15), k16, &out, e); },
             "rado_bad_encrypt_request"},
            {"encrypt 17-byte iv", [&](QString *e) { return p.sm4CbcPkcs7Encrypt("x", k16, k16 + "x", &out, e); },
             "rado_bad_encrypt_request"},
            {"decrypt 20 bytes", [&](QString *e) { return p.sm4CbcPkcs7Decrypt(QByteArray(20, 'c'), k16, k16, &out, e); },
             "rado_bad_decrypt_request"},
            {"decrypt empty", [&](QString *e) { return p.sm4CbcPkcs7Decrypt(QByteArray(), k16, k16, &out, e); },
             "rado_bad_decrypt_request"},
        };
        for (const Case &c : cases) {
            // Cleared for each case, so a code left by the previous call cannot pass for this
            // one's.
            QString err;
            EXPECT_FALSE(c.call(&err)) << qPrintable(backend) << " " << c.name;
            EXPECT_EQ(err, QLatin1String(c.err)) << qPrintable(backend) << " " << c.name;
        }
    }
    // A provider that was never loaded rejects a sound request with the bad-request code, whereas
    // one with an unresolved library answers rado_missing_symbol.
    RadoCryptoProvider unloaded;
    QByteArray out;
    QString err;
    EXPECT_FALSE(unloaded.randomBytes(4, &out, &err));
    EXPECT_EQ(err, QLatin1String("rado_bad_random_request"));
}

// A frame is encrypted straight into the cipher file's record, which has room for the padded
// length only: a library that reports a longer (one-shot acceptable) length is refused before
// anything is written past that room.
TEST(RadoCryptoProvider, AFrameLongerThanItsRoomIsRefusedBeforeItIsWritten)
{
    CryptoConfig config;
    config.libPath = QStringLiteral(KIVS_RADO_LONG_CIPHER_LIB);
    RadoCryptoProvider provider;
    QString err;
    ASSERT_TRUE(provider.load(config, &err)) << qPrintable(err);
    ASSERT_TRUE(provider.beginFrames(QByteArray(16, 'k'), QByteArray(32, 'm'), &err, true)) << qPrintable(err);
    // Room for 4001 bytes is (250+1)*16 = 4016, and for 15 bytes it is 16.
    for (const qsizetype plain : {qsizetype(4001), qsizetype(15)}) {
        const qsizetype room = RadoCryptoProvider::frameCipherLength(plain);
        // The 16 bytes beyond the room are a guard: they lie inside the allocation, so an overrun
        // changes the pattern, which the last check detects, instead of corrupting memory.
        QByteArray buffer(room + 16, '\x5a');
        qsizetype written = -1;
        // err still holds the text of the previous round, which expects the same code.
        err.clear();
        EXPECT_FALSE(provider.frameEncrypt(QByteArray(plain, 'p'), QByteArray(16, 'i'), buffer.data(), &written, &err))
            << plain;
        EXPECT_EQ(err, QLatin1String("rado_encrypt_bad_length")) << plain;
        EXPECT_EQ(buffer.mid(room), QByteArray(16, '\x5a')) << plain << ": written past the room";
    }
    provider.endFrames();
}

// Two libraries load without complaint and misbehave only when called, so load() proves that the
// entry points exist, not that they work.
TEST(RadoCryptoProvider, JudgesTheLibraryByItsOutputLengthsAndResults)
{
    const QByteArray k16(16, 'k');
    // Shared by the calls that follow; it must keep its first value through every refusal up to
    // the check.
    QByteArray out("untouched");
    QString err;

    CryptoConfig badLength;
    badLength.libPath = QStringLiteral(KIVS_RADO_BAD_LENGTH_LIB);
    RadoCryptoProvider lengths;
    ASSERT_TRUE(lengths.load(badLength, &err)) << qPrintable(err);
    EXPECT_FALSE(lengths.sm4CbcPkcs7Encrypt(QByteArray(48, 'p'), k16, k16, &out, &err));
    EXPECT_EQ(err, QLatin1String("rado_encrypt_bad_length"));
    // 64 bytes are four whole blocks, so the request passes the provider's own size check and the
    // library's answer is what gets judged.
    EXPECT_FALSE(lengths.sm4CbcPkcs7Decrypt(QByteArray(64, 'c'), k16, k16, &out, &err));
    EXPECT_EQ(err, QLatin1String("rado_decrypt_bad_length"));
    EXPECT_EQ(out, QByteArray("untouched")) << "outputs change only on success";

    CryptoConfig failing;
    failing.libPath = QStringLiteral(KIVS_RADO_FAILING_LIB);
    RadoCryptoProvider results;
    ASSERT_TRUE(results.load(failing, &err)) << qPrintable(err);
    EXPECT_FALSE(results.randomBytes(16, &out, &err));
    // The number after the colon differs between the three operations (7, 8 and 9), so a code
    // taken from the wrong call would be noticed.
    EXPECT_EQ(err, QLatin1String("rado_random_failed:7"));
    EXPECT_FALSE(results.sm3Hmac("data", QByteArray(32, 'm'), &out, &err));
    EXPECT_EQ(err, QLatin1String("rado_hmac_failed:8"));
    EXPECT_FALSE(results.sm3Hash("data", &out, &err));
    EXPECT_EQ(err, QLatin1String("rado_hash_failed:9"));
}

TEST(RadoCryptoProvider, ThreadCopiesShareTheBackend)
{
    for (const QString &backend : {QStringLiteral("openssl"), QStringLiteral("rado")}) {
        Bulk b(backend);
        // The caller owns the copy. It has to be usable as it is, without a load() of its own, and
        // give the same digest as the original.
        std::unique_ptr<RadoCryptoProvider> copy = b.provider.cloneForThread();
        ASSERT_TRUE(copy && copy->isLoaded());
        QByteArray viaCopy;
        QByteArray viaOriginal;
        ASSERT_TRUE(copy->sm3Hash("abc", &viaCopy));
        ASSERT_TRUE(b.provider.sm3Hash("abc", &viaOriginal));
        EXPECT_EQ(viaCopy, viaOriginal);
    }
    RadoCryptoProvider unloaded;
    // With no back-end to share the result is null, so callers have to test the pointer before
    // using it.
    EXPECT_EQ(unloaded.cloneForThread(), nullptr);
    // The most significant byte comes first, whatever the byte order of the machine.
    EXPECT_EQ(u32be(0x01020304u), QByteArray::fromHex("01020304"));
    // Two bytes are 16 bits, which fill three Base64 characters; one '=' completes the group of
    // four.
    EXPECT_EQ(b64Encode(QByteArray("ab")), QLatin1String("YWI="));
}
