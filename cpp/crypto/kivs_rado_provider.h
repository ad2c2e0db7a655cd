// The bulk crypto provider: random bytes, SM4-CBC with PKCS#7 padding, SM3 and SM3-HMAC.
//
// Two back-ends, chosen by crypto.bulkProvider: "rado", the outside bulk-crypto library loaded at
// run time from crypto.libPath, and "openssl", OpenSSL 3's SM4 and SM3. The local key store and
// the cipher file format do all their cryptography through it. Every operation that needs one
// builds and loads its own; a provider belongs to one thread at a time and holds no key
// material outside a run of frames (beginFrames … endFrames). Dropping it never unmaps the
// outside library, which later providers share.
//
// Every operation returns a success flag; on failure it sets `err` (which may be null) and
// leaves its outputs unchanged.
#pragma once
#include "base/kivs_config.h"

#include "crypto/kivs_crypto_types.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <initializer_list>
#include <memory>

class QLibrary;

class RadoCryptoProvider {
public:
    // The outside library's entry points as this provider calls them; every pointer refers to a
    // private array of the provider, lengths are unsigned 32-bit.
    using GetRandomFn = int (*)(unsigned char *buf, unsigned int len);
    using Sm4CbcFn = int (*)(unsigned char *in, unsigned int inLen, unsigned char *key, unsigned char *iv,
                             unsigned char *out, unsigned int *outLen);
    using Sm3HmacFn = int (*)(unsigned char *data, unsigned int len, unsigned char *key, unsigned int keyLen,
                              unsigned char *out);
    using Sm3HashFn = int (*)(unsigned char *data, unsigned int len, unsigned char *out);

    RadoCryptoProvider();
    ~RadoCryptoProvider();
    RadoCryptoProvider(const RadoCryptoProvider &) = delete;
    RadoCryptoProvider &operator=(const RadoCryptoProvider &) = delete;

    // Selects the back-end of crypto.bulkProvider (exact, case-sensitive): "rado" loads
    // crypto.libPath; "openssl" needs SM4-CBC and SM3 in libcrypto
    // ("openssl_sm4_sm3_unavailable"); anything else: "crypto_bulk_provider_unsupported".
    bool load(const CryptoConfig &config, QString *err = nullptr);
    // Loads the outside library ("rado_load_failed:<loader text>") and resolves its five entry
    // points ("rado_missing_symbol").
    bool load(const QString &libraryPath, QString *err = nullptr);
    bool resolve(QString *err = nullptr);
    // OpenSSL selected, or the outside library loaded (even when an entry point was missing: the
    // operations then refuse rather than call it).
    bool isLoaded() const;

    bool randomBytes(int n, QByteArray *out, QString *err = nullptr);
    // 32-byte SM3-HMAC of non-empty data under a 32-byte key.
    bool sm3Hmac(const QByteArray &data, const QByteArray &key, QByteArray *out, QString *err = nullptr);
    // 32-byte SM3 digest of non-empty data.
    bool sm3Hash(const QByteArray &data, QByteArray *out, QString *err = nullptr);
    // SM4-CBC with PKCS#7 padding of non-empty plain text under a 16-byte key and IV; the output
    // is the plain length rounded up to the next multiple of 16 (a whole block when aligned).
    bool sm4CbcPkcs7Encrypt(const QByteArray &plain, const QByteArray &key, const QByteArray &iv, QByteArray *out,
                            QString *err = nullptr);
    // The inverse; the cipher text must be a non-empty multiple of 16 bytes.
    bool sm4CbcPkcs7Decrypt(const QByteArray &cipher, const QByteArray &key, const QByteArray &iv, QByteArray *out,
                            QString *err = nullptr);

    // A run of frames of the cipher file: many short messages under one key pair, on this
    // provider's thread. Between beginFrames and endFrames the keys stay set up (in OpenSSL's
    // contexts, or as private copies for the outside library), so a frame costs no key set-up, no
    // context rebuilt and no copy of its bytes; endFrames wipes them. beginFrames takes a 16-byte
    // SM4 key and a 32-byte MAC key ("rado_bad_frame_keys"); a run either decrypts (frameDecrypt)
    // or, with `encrypt`, encrypts (frameEncrypt).
    bool beginFrames(const QByteArray &encKey, const QByteArray &macKey, QString *err = nullptr,
                     bool encrypt = false);
    // The 32-byte SM3-HMAC of the non-empty parts one after another, as if joined, into `mac`.
    bool frameMac(std::initializer_list<QByteArrayView> parts, char *mac, QString *err = nullptr);
    // SM4-CBC/PKCS#7 decryption of a non-empty multiple of 16 bytes under a 16-byte IV into `out`,
    // which has room for cipher.size() bytes; the plain length in `*written`. A failure wipes what
    // it wrote.
    bool frameDecrypt(QByteArrayView cipher, QByteArrayView iv, char *out, qsizetype *written,
                      QString *err = nullptr);
    // SM4-CBC/PKCS#7 encryption of non-empty plain text under a 16-byte IV into `out`, which has
    // room for frameCipherLength(plain.size()) bytes; the cipher length in `*written`.
    bool frameEncrypt(QByteArrayView plain, QByteArrayView iv, char *out, qsizetype *written,
                      QString *err = nullptr);
    static qsizetype frameCipherLength(qsizetype plainLength) { return (plainLength / 16 + 1) * 16; }
    void endFrames();

    // A provider on the same loaded back-end for another thread (the cipher file service runs
    // frames on several cores). It shares the resolved entry points of the outside library,
    // which stays mapped, and has OpenSSL contexts of its own. Null when this one is not loaded.
    std::unique_ptr<RadoCryptoProvider> cloneForThread() const;

private:
    void clearEntryPoints();
    void releaseOpensslState();
    // One frame through the run's keyed context in the run's direction (frameEncrypt, frameDecrypt
    // check the request first).
    bool frameCipher(QByteArrayView in, QByteArrayView iv, char *out, qsizetype *written, QString *err);
    bool opensslSm4Cbc(bool encrypt, const QByteArray &in, const QByteArray &key, const QByteArray &iv,
                       QByteArray *out, QString *err);
    struct OpensslState;

    QLibrary *m_library = nullptr;
    bool m_libraryLoaded = false;
    bool m_useOpenssl = false;
    GetRandomFn m_getRandom = nullptr;
    Sm4CbcFn m_sm4Enc = nullptr;
    Sm4CbcFn m_sm4Dec = nullptr;
    Sm3HmacFn m_sm3Hmac = nullptr;
    Sm3HashFn m_sm3Hash = nullptr;
    // Cipher and MAC contexts reused across calls of this provider's one thread.
    std::unique_ptr<OpensslState> m_openssl;
    // The outside library's keys of a run of frames (it takes them on every call).
    SecureBytes m_frameEncKey;
    SecureBytes m_frameMacKey;
    bool m_inFrames = false;
    bool m_framesEncrypt = false;
};

// Standard Base64 with padding.
QString b64Encode(const QByteArray &bytes);
// The 4-byte big-endian form of a 32-bit value.
QByteArray u32be(quint32 value);
