#include "crypto/kivs_rado_provider.h"

#include "base/kivs_error.h"

#include <QLibrary>

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace {

// The algorithms are fetched once per process and kept: fetching by name on every 4 KiB frame
// would cost more than the cipher work itself.
struct OpensslAlgorithms {
    EVP_CIPHER *sm4Cbc = nullptr;
    EVP_MD *sm3 = nullptr;
    EVP_MAC *hmac = nullptr;
    bool available() const { return sm4Cbc && sm3 && hmac; }
};

const OpensslAlgorithms &opensslAlgorithms()
{
    static const OpensslAlgorithms algorithms = [] {
        OpensslAlgorithms a;
        a.sm4Cbc = EVP_CIPHER_fetch(nullptr, "SM4-CBC", nullptr);
        a.sm3 = EVP_MD_fetch(nullptr, "SM3", nullptr);
        a.hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        return a;
    }();
    return algorithms;
}

unsigned char *ucharData(QByteArray &a)
{
    return reinterpret_cast<unsigned char *>(a.data());
}

// A private, writable copy of an input for the outside library, which may write to what it is
// given; wiped when dropped, since keys and content keys pass through here.
class PrivateCopy {
public:
    explicit PrivateCopy(const QByteArray &in) : m_bytes(in.constData(), in.size()) {}
    ~PrivateCopy() { OPENSSL_cleanse(m_bytes.data(), static_cast<size_t>(m_bytes.size())); }
    PrivateCopy(const PrivateCopy &) = delete;
    PrivateCopy &operator=(const PrivateCopy &) = delete;
    unsigned char *data() { return ucharData(m_bytes); }
    unsigned int size() const { return static_cast<unsigned int>(m_bytes.size()); }

private:
    QByteArray m_bytes;
};

} // namespace

struct RadoCryptoProvider::OpensslState {
    EVP_CIPHER_CTX *cipher = nullptr;
    EVP_MAC_CTX *mac = nullptr;
    bool macDigestSet = false;
    // A run of frames: the decryption context keyed once, and the MAC context keyed once and
    // reset to its keyed state per frame.
    EVP_CIPHER_CTX *frameCipher = nullptr;
    EVP_MAC_CTX *frameMac = nullptr;
    ~OpensslState()
    {
        EVP_CIPHER_CTX_free(cipher);
        EVP_MAC_CTX_free(mac);
        EVP_CIPHER_CTX_free(frameCipher);
        EVP_MAC_CTX_free(frameMac);
    }
    // Drops the keyed frame state; freeing the contexts wipes their key schedules.
    void endFrames()
    {
        EVP_CIPHER_CTX_free(frameCipher);
        frameCipher = nullptr;
        EVP_MAC_CTX_free(frameMac);
        frameMac = nullptr;
    }
};

RadoCryptoProvider::RadoCryptoProvider() = default;

RadoCryptoProvider::~RadoCryptoProvider()
{
    // The library handle is dropped without unloading: the library stays mapped for the process.
    delete m_library;
}

void RadoCryptoProvider::clearEntryPoints()
{
    m_getRandom = nullptr;
    m_sm4Enc = nullptr;
    m_sm4Dec = nullptr;
    m_sm3Hmac = nullptr;
    m_sm3Hash = nullptr;
}

void RadoCryptoProvider::releaseOpensslState()
{
    m_openssl.reset();
}

bool RadoCryptoProvider::load(const CryptoConfig &config, QString *err)
{
    m_useOpenssl = false;
    if (config.bulkProvider == QLatin1String("rado"))
        return load(config.libPath, err);
    if (config.bulkProvider == QLatin1String("openssl")) {
        if (m_library) {
            m_library->unload();
            delete m_library;
            m_library = nullptr;
        }
        m_libraryLoaded = false;
        clearEntryPoints();
        if (!opensslAlgorithms().available()) {
            kivsSetErr(err, QStringLiteral("openssl_sm4_sm3_unavailable"));
            return false;
        }
        m_useOpenssl = true;
        return true;
    }
    kivsSetErr(err, QStringLiteral("crypto_bulk_provider_unsupported"));
    return false;
}

bool RadoCryptoProvider::load(const QString &libraryPath, QString *err)
{
    m_useOpenssl = false;
    if (m_library) {
        m_library->unload();
        delete m_library;
        m_library = nullptr;
    }
    m_libraryLoaded = false;
    clearEntryPoints();
    releaseOpensslState();
    m_library = new QLibrary(libraryPath);
    // Never unmapped: other providers and threads of the process may still use it.
    m_library->setLoadHints(QLibrary::PreventUnloadHint);
    if (!m_library->load()) {
        kivsSetErr(err, QStringLiteral("rado_load_failed:%1").arg(m_library->errorString()));
        return false;
    }
    m_libraryLoaded = true;
    return resolve(err);
}

bool RadoCryptoProvider::resolve(QString *err)
{
    clearEntryPoints();
    if (!m_library || !m_libraryLoaded) {
        kivsSetErr(err, QStringLiteral("rado_missing_symbol"));
        return false;
    }
    auto getRandom = reinterpret_cast<GetRandomFn>(m_library->resolve("get_random"));
    auto enc = reinterpret_cast<Sm4CbcFn>(m_library->resolve("sm4_cbc_enc_func_inter_pkcs7"));
    auto dec = reinterpret_cast<Sm4CbcFn>(m_library->resolve("sm4_cbc_dec_func_inter_pkcs7"));
    auto hmac = reinterpret_cast<Sm3HmacFn>(m_library->resolve("sm3_hmac_func_inter"));
    auto hash = reinterpret_cast<Sm3HashFn>(m_library->resolve("sm3_hash_func_inter"));
    if (!getRandom || !enc || !dec || !hmac || !hash) {
        kivsSetErr(err, QStringLiteral("rado_missing_symbol"));
        return false;
    }
    m_getRandom = getRandom;
    m_sm4Enc = enc;
    m_sm4Dec = dec;
    m_sm3Hmac = hmac;
    m_sm3Hash = hash;
    return true;
}

bool RadoCryptoProvider::isLoaded() const
{
    return m_useOpenssl || m_libraryLoaded;
}

std::unique_ptr<RadoCryptoProvider> RadoCryptoProvider::cloneForThread() const
{
    if (!isLoaded())
        return nullptr;
    auto copy = std::make_unique<RadoCryptoProvider>();
    copy->m_useOpenssl = m_useOpenssl;
    copy->m_libraryLoaded = m_libraryLoaded;
    copy->m_getRandom = m_getRandom;
    copy->m_sm4Enc = m_sm4Enc;
    copy->m_sm4Dec = m_sm4Dec;
    copy->m_sm3Hmac = m_sm3Hmac;
    copy->m_sm3Hash = m_sm3Hash;
    return copy;
}

bool RadoCryptoProvider::randomBytes(int n, QByteArray *out, QString *err)
{
    if (!isLoaded() || n <= 0 || !out) {
        kivsSetErr(err, QStringLiteral("rado_bad_random_request"));
        return false;
    }
    QByteArray buf(n, '\0');
    if (m_useOpenssl) {
        if (RAND_bytes(ucharData(buf), n) != 1) {
            kivsSetErr(err, QStringLiteral("openssl_random_failed"));
            return false;
        }
    } else {
        if (!m_getRandom) {
            kivsSetErr(err, QStringLiteral("rado_missing_symbol"));
            return false;
        }
        const int r = m_getRandom(ucharData(buf), static_cast<unsigned int>(n));
        if (r != 0) {
            kivsSetErr(err, QStringLiteral("rado_random_failed:%1").arg(r));
            return false;
        }
    }
    *out = std::move(buf);
    return true;
}

bool RadoCryptoProvider::sm3Hmac(const QByteArray &data, const QByteArray &key, QByteArray *out, QString *err)
{
    if (!isLoaded() || data.isEmpty() || key.size() != 32 || !out) {
        kivsSetErr(err, QStringLiteral("rado_bad_hmac_request"));
        return false;
    }
    QByteArray mac(32, '\0');
    if (m_useOpenssl) {
        if (!m_openssl)
            m_openssl = std::make_unique<OpensslState>();
        OpensslState &s = *m_openssl;
        if (!s.mac)
            s.mac = EVP_MAC_CTX_new(opensslAlgorithms().hmac);
        bool ok = s.mac != nullptr;
        if (ok) {
            const auto *k = reinterpret_cast<const unsigned char *>(key.constData());
            if (!s.macDigestSet) {
                char digest[] = "SM3";
                OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                       OSSL_PARAM_construct_end()};
                ok = EVP_MAC_init(s.mac, k, 32, params) == 1;
                s.macDigestSet = ok;
            } else {
                ok = EVP_MAC_init(s.mac, k, 32, nullptr) == 1;
            }
        }
        size_t len = 0;
        ok = ok
            && EVP_MAC_update(s.mac, reinterpret_cast<const unsigned char *>(data.constData()),
                              static_cast<size_t>(data.size()))
                == 1
            && EVP_MAC_final(s.mac, ucharData(mac), &len, 32) == 1 && len == 32;
        if (!ok) {
            // A context left half-used is not trusted again.
            EVP_MAC_CTX_free(s.mac);
            s.mac = nullptr;
            s.macDigestSet = false;
            kivsSetErr(err, QStringLiteral("openssl_sm3_hmac_failed"));
            return false;
        }
    } else {
        if (!m_sm3Hmac) {
            kivsSetErr(err, QStringLiteral("rado_missing_symbol"));
            return false;
        }
        PrivateCopy in(data);
        PrivateCopy k(key);
        const int r = m_sm3Hmac(in.data(), in.size(), k.data(), 32, ucharData(mac));
        if (r != 0) {
            kivsSetErr(err, QStringLiteral("rado_hmac_failed:%1").arg(r));
            return false;
        }
    }
    *out = std::move(mac);
    return true;
}

bool RadoCryptoProvider::sm3Hash(const QByteArray &data, QByteArray *out, QString *err)
{
    if (!isLoaded() || data.isEmpty() || !out) {
        kivsSetErr(err, QStringLiteral("rado_bad_hash_request"));
        return false;
    }
    QByteArray digest(32, '\0');
    if (m_useOpenssl) {
        unsigned int len = 0;
        if (EVP_Digest(data.constData(), static_cast<size_t>(data.size()), ucharData(digest), &len,
                       opensslAlgorithms().sm3, nullptr)
                != 1
            || len != 32) {
            kivsSetErr(err, QStringLiteral("openssl_sm3_hash_failed"));
            return false;
        }
    } else {
        if (!m_sm3Hash) {
            kivsSetErr(err, QStringLiteral("rado_missing_symbol"));
            return false;
        }
        PrivateCopy in(data);
        const int r = m_sm3Hash(in.data(), in.size(), ucharData(digest));
        if (r != 0) {
            kivsSetErr(err, QStringLiteral("rado_hash_failed:%1").arg(r));
            return false;
        }
    }
    *out = std::move(digest);
    return true;
}

// One SM4-CBC pass with PKCS#7 padding through the thread's reused OpenSSL context; `out` is sized
// by the caller and truncated to what OpenSSL wrote. A failed decryption wipes what it wrote.
bool RadoCryptoProvider::opensslSm4Cbc(bool encrypt, const QByteArray &in, const QByteArray &key, const QByteArray &iv,
                                       QByteArray *out, QString *err)
{
    if (!m_openssl)
        m_openssl = std::make_unique<OpensslState>();
    if (!m_openssl->cipher)
        m_openssl->cipher = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX *ctx = m_openssl->cipher;
    if (!ctx) {
        kivsSetErr(err, encrypt ? QStringLiteral("openssl_encrypt_context_failed")
                                : QStringLiteral("openssl_decrypt_context_failed"));
        return false;
    }
    int n1 = 0;
    int n2 = 0;
    const bool ok = EVP_CipherInit_ex2(ctx, opensslAlgorithms().sm4Cbc,
                                       reinterpret_cast<const unsigned char *>(key.constData()),
                                       reinterpret_cast<const unsigned char *>(iv.constData()), encrypt ? 1 : 0, nullptr)
            == 1
        && EVP_CipherUpdate(ctx, ucharData(*out), &n1, reinterpret_cast<const unsigned char *>(in.constData()),
                            static_cast<int>(in.size()))
            == 1
        && EVP_CipherFinal_ex(ctx, ucharData(*out) + n1, &n2) == 1;
    if (!ok) {
        if (!encrypt)
            OPENSSL_cleanse(out->data(), static_cast<size_t>(out->size()));
        kivsSetErr(err, encrypt ? QStringLiteral("openssl_sm4_encrypt_failed")
                                : QStringLiteral("openssl_sm4_decrypt_failed"));
        return false;
    }
    out->truncate(n1 + n2);
    return true;
}

bool RadoCryptoProvider::sm4CbcPkcs7Encrypt(const QByteArray &plain, const QByteArray &key, const QByteArray &iv,
                                            QByteArray *out, QString *err)
{
    if (!isLoaded() || plain.isEmpty() || key.size() != 16 || iv.size() != 16 || !out) {
        kivsSetErr(err, QStringLiteral("rado_bad_encrypt_request"));
        return false;
    }
    const qsizetype capacity = plain.size() + 16;
    QByteArray cipher(capacity, '\0');
    if (m_useOpenssl) {
        if (!opensslSm4Cbc(true, plain, key, iv, &cipher, err))
            return false;
    } else {
        if (!m_sm4Enc) {
            kivsSetErr(err, QStringLiteral("rado_missing_symbol"));
            return false;
        }
        PrivateCopy in(plain);
        PrivateCopy k(key);
        PrivateCopy v(iv);
        unsigned int outLen = 0;
        // Success is judged by the output length alone.
        m_sm4Enc(in.data(), in.size(), k.data(), v.data(), ucharData(cipher), &outLen);
        if (outLen == 0 || qsizetype(outLen) > capacity) {
            kivsSetErr(err, QStringLiteral("rado_encrypt_bad_length"));
            return false;
        }
        cipher.truncate(static_cast<qsizetype>(outLen));
    }
    *out = std::move(cipher);
    return true;
}

bool RadoCryptoProvider::sm4CbcPkcs7Decrypt(const QByteArray &cipher, const QByteArray &key, const QByteArray &iv,
                                            QByteArray *out, QString *err)
{
    if (!isLoaded() || cipher.isEmpty() || cipher.size() % 16 != 0 || key.size() != 16 || iv.size() != 16 || !out) {
        kivsSetErr(err, QStringLiteral("rado_bad_decrypt_request"));
        return false;
    }
    QByteArray plain(cipher.size(), '\0');
    if (m_useOpenssl) {
        if (!opensslSm4Cbc(false, cipher, key, iv, &plain, err))
            return false;
    } else {
        if (!m_sm4Dec) {
            kivsSetErr(err, QStringLiteral("rado_missing_symbol"));
            return false;
        }
        PrivateCopy in(cipher);
        PrivateCopy k(key);
        PrivateCopy v(iv);
        unsigned int outLen = 0;
        m_sm4Dec(in.data(), in.size(), k.data(), v.data(), ucharData(plain), &outLen);
        if (qsizetype(outLen) > cipher.size()) {
            OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
            kivsSetErr(err, QStringLiteral("rado_decrypt_bad_length"));
            return false;
        }
        plain.truncate(static_cast<qsizetype>(outLen));
    }
    *out = std::move(plain);
    return true;
}

bool RadoCryptoProvider::beginFrames(const QByteArray &encKey, const QByteArray &macKey, QString *err, bool encrypt)
{
    endFrames();
    m_framesEncrypt = encrypt;
    if (!isLoaded() || encKey.size() != 16 || macKey.size() != 32) {
        kivsSetErr(err, QStringLiteral("rado_bad_frame_keys"));
        return false;
    }
    if (!m_useOpenssl) {
        m_frameEncKey = SecureBytes(QByteArray(encKey.constData(), encKey.size()));
        m_frameMacKey = SecureBytes(QByteArray(macKey.constData(), macKey.size()));
        m_inFrames = true;
        return true;
    }
    if (!m_openssl)
        m_openssl = std::make_unique<OpensslState>();
    OpensslState &s = *m_openssl;
    s.frameCipher = EVP_CIPHER_CTX_new();
    s.frameMac = EVP_MAC_CTX_new(opensslAlgorithms().hmac);
    char digest[] = "SM3";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    const bool ok = s.frameCipher && s.frameMac
        && EVP_CipherInit_ex2(s.frameCipher, opensslAlgorithms().sm4Cbc,
                              reinterpret_cast<const unsigned char *>(encKey.constData()), nullptr,
                              encrypt ? 1 : 0, nullptr)
            == 1
        && EVP_MAC_init(s.frameMac, reinterpret_cast<const unsigned char *>(macKey.constData()), 32, params) == 1;
    if (!ok) {
        s.endFrames();
        kivsSetErr(err, QStringLiteral("openssl_frame_keys_failed"));
        return false;
    }
    m_inFrames = true;
    return true;
}

bool RadoCryptoProvider::frameMac(std::initializer_list<QByteArrayView> parts, char *mac, QString *err)
{
    qsizetype total = 0;
    for (const QByteArrayView part : parts)
        total += part.size();
    if (!m_inFrames || total == 0 || !mac) {
        kivsSetErr(err, QStringLiteral("rado_bad_hmac_request"));
        return false;
    }
    if (!m_useOpenssl) {
        QByteArray joined;
        joined.reserve(total);
        for (const QByteArrayView part : parts)
            joined.append(part);
        QByteArray out;
        if (!sm3Hmac(joined, m_frameMacKey.bytes(), &out, err))
            return false;
        std::memcpy(mac, out.constData(), 32);
        return true;
    }
    EVP_MAC_CTX *ctx = m_openssl->frameMac;
    // Without a key, init returns the context to its keyed starting state.
    bool ok = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;
    for (const QByteArrayView part : parts)
        ok = ok
            && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(part.data()), size_t(part.size())) == 1;
    size_t len = 0;
    ok = ok && EVP_MAC_final(ctx, reinterpret_cast<unsigned char *>(mac), &len, 32) == 1 && len == 32;
    if (!ok) {
        // A context left half-used is not trusted again.
        m_openssl->endFrames();
        m_inFrames = false;
        kivsSetErr(err, QStringLiteral("openssl_sm3_hmac_failed"));
        return false;
    }
    return true;
}

bool RadoCryptoProvider::frameDecrypt(QByteArrayView cipher, QByteArrayView iv, char *out, qsizetype *written,
                                      QString *err)
{
    if (!m_inFrames || m_framesEncrypt || cipher.isEmpty() || cipher.size() % 16 != 0 || iv.size() != 16 || !out
        || !written) {
        kivsSetErr(err, QStringLiteral("rado_bad_decrypt_request"));
        return false;
    }
    return frameCipher(cipher, iv, out, written, err);
}

bool RadoCryptoProvider::frameEncrypt(QByteArrayView plain, QByteArrayView iv, char *out, qsizetype *written,
                                      QString *err)
{
    if (!m_inFrames || !m_framesEncrypt || plain.isEmpty() || iv.size() != 16 || !out || !written) {
        kivsSetErr(err, QStringLiteral("rado_bad_encrypt_request"));
        return false;
    }
    return frameCipher(plain, iv, out, written, err);
}

bool RadoCryptoProvider::frameCipher(QByteArrayView in, QByteArrayView iv, char *out, qsizetype *written,
                                     QString *err)
{
    const bool encrypt = m_framesEncrypt;
    if (!m_useOpenssl) {
        QByteArray result;
        const bool ok = encrypt
            ? sm4CbcPkcs7Encrypt(in.toByteArray(), m_frameEncKey.bytes(), iv.toByteArray(), &result, err)
            : sm4CbcPkcs7Decrypt(in.toByteArray(), m_frameEncKey.bytes(), iv.toByteArray(), &result, err);
        if (!ok)
            return false;
        // The library's length is only known to lie within the one-shot bounds; the caller left
        // room for exactly the padded cipher text (or, decrypting, the cipher text's length).
        const qsizetype room = encrypt ? frameCipherLength(in.size()) : in.size();
        if (result.size() > room) {
            if (!encrypt)
                OPENSSL_cleanse(result.data(), size_t(result.size()));
            kivsSetErr(err, encrypt ? QStringLiteral("rado_encrypt_bad_length") : QStringLiteral("rado_decrypt_bad_length"));
            return false;
        }
        std::memcpy(out, result.constData(), size_t(result.size()));
        if (!encrypt)
            OPENSSL_cleanse(result.data(), size_t(result.size()));
        *written = result.size();
        return true;
    }
    EVP_CIPHER_CTX *ctx = m_openssl->frameCipher;
    auto *dst = reinterpret_cast<unsigned char *>(out);
    int n1 = 0;
    int n2 = 0;
    // Only the IV changes: the cipher, its direction and its key schedule stay as beginFrames set them.
    const bool ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char *>(iv.data()),
                                       encrypt ? 1 : 0, nullptr)
            == 1
        && EVP_CipherUpdate(ctx, dst, &n1, reinterpret_cast<const unsigned char *>(in.data()),
                            static_cast<int>(in.size()))
            == 1
        && EVP_CipherFinal_ex(ctx, dst + n1, &n2) == 1;
    if (!ok) {
        if (!encrypt)
            OPENSSL_cleanse(out, size_t(in.size())); // no half-decrypted frame is left behind
        kivsSetErr(err, encrypt ? QStringLiteral("openssl_sm4_encrypt_failed")
                                : QStringLiteral("openssl_sm4_decrypt_failed"));
        return false;
    }
    *written = n1 + n2;
    return true;
}

void RadoCryptoProvider::endFrames()
{
    if (m_openssl)
        m_openssl->endFrames();
    m_frameEncKey.clear();
    m_frameMacKey.clear();
    m_inFrames = false;
    m_framesEncrypt = false;
}

QString b64Encode(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray u32be(quint32 value)
{
    QByteArray out(4, '\0');
    out[0] = static_cast<char>((value >> 24) & 0xFF);
    out[1] = static_cast<char>((value >> 16) & 0xFF);
    out[2] = static_cast<char>((value >> 8) & 0xFF);
    out[3] = static_cast<char>(value & 0xFF);
    return out;
}
