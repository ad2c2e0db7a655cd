/*
 * Provides comparison, random bytes, URL-safe Base64, HMAC-SHA256, PBKDF2 and the making of
 * salted, peppered password records. A new record draws its salt from randomBytes and its hash
 * from pbkdf2Sha256. HMAC reuses one OpenSSL context per thread and falls back to the one-shot
 * call when that context fails. The hash functions report failure as an empty array.
 */
#include "base/kivs_security.h"

#include <QRandomGenerator>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Gathers the differing bits of every byte pair instead of stopping at the first, so the time
    // taken does not tell how many leading bytes match. For 0x41 against 0x43 the XOR is 0x02,
    // which stays set in acc to the end.
    unsigned char acc = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        acc |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return acc == 0;
}

QByteArray randomBytes(int n)
{
    if (n <= 0)
        return QByteArray();
    QByteArray out;
    out.reserve(n);
    // QRandomGenerator::system() reads the operating system's secure source, never a seeded PRNG.
    QRandomGenerator *gen = QRandomGenerator::system();
    while (out.size() < n) {
        const quint32 word = gen->generate();
        // Takes a word's bytes lowest first and drops what is left over: n = 6 uses one full word
        // and two bytes of a second.
        for (int i = 0; i < 4 && out.size() < n; ++i)
            out.append(static_cast<char>((word >> (8 * i)) & 0xFF));
    }
    return out;
}

QString base64Url(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

namespace {

// One HMAC-SHA256 context per thread, its digest fetched once: the one-shot HMAC() looks the MAC
// and the digest up by name on every call, under OpenSSL's global method-store lock, and every
// bearer request hashes its token.
class ThreadHmacSha256 {
public:
    ThreadHmacSha256()
    {
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        m_ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        EVP_MAC_free(mac); // the context holds its own reference
        m_digestSet = false;
    }
    ~ThreadHmacSha256() { EVP_MAC_CTX_free(m_ctx); }
    ThreadHmacSha256(const ThreadHmacSha256 &) = delete;
    ThreadHmacSha256 &operator=(const ThreadHmacSha256 &) = delete;

    // False when the context cannot be used; the caller then takes the one-shot path.
    bool compute(const unsigned char *key, size_t keyLength, const unsigned char *message, size_t messageLength,
                 unsigned char *out, size_t *outLength)
    {
        if (!m_ctx)
            return false;
        bool ok;
        // The context keeps its digest, so only the first init names it; later ones just set the
        // key and start a new message.
        if (!m_digestSet) {
            char digest[] = "SHA256";
            const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                         OSSL_PARAM_construct_end()};
            ok = EVP_MAC_init(m_ctx, key, keyLength, params) == 1;
            m_digestSet = ok;
        } else {
            ok = EVP_MAC_init(m_ctx, key, keyLength, nullptr) == 1;
        }
        ok = ok && EVP_MAC_update(m_ctx, message, messageLength) == 1
            && EVP_MAC_final(m_ctx, out, outLength, EVP_MAX_MD_SIZE) == 1;
        if (!ok) {
            // A context left half-used is not trusted again.
            EVP_MAC_CTX_free(m_ctx);
            // The context is built once per thread, so from here on this thread uses the one-shot
            // path.
            m_ctx = nullptr;
        }
        return ok;
    }

private:
    EVP_MAC_CTX *m_ctx = nullptr;
    bool m_digestSet = false;
};

} // namespace

QByteArray hmacSha256(const QByteArray &key, const QByteArray &message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    static const unsigned char empty = 0;
    // Points at a real byte even for length 0, because a null key tells a reused OpenSSL context
    // to keep the key of an earlier call.
    const unsigned char *k = key.isEmpty() ? &empty : reinterpret_cast<const unsigned char *>(key.constData());
    const unsigned char *m
        = message.isEmpty() ? &empty : reinterpret_cast<const unsigned char *>(message.constData());
    thread_local ThreadHmacSha256 context;
    size_t length = 0;
    if (context.compute(k, static_cast<size_t>(key.size()), m, static_cast<size_t>(message.size()), out, &length))
        return QByteArray(reinterpret_cast<const char *>(out), static_cast<qsizetype>(length));
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, static_cast<size_t>(message.size()), out, &len))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(out), static_cast<int>(len));
}

QByteArray pbkdf2Sha256(const QByteArray &password, const QByteArray &salt, int iterations, int keyLength)
{
    if (iterations < 1 || keyLength < 1)
        return QByteArray();
    QByteArray out(keyLength, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(password.constData(), static_cast<int>(password.size()),
                                     reinterpret_cast<const unsigned char *>(salt.constData()),
                                     static_cast<int>(salt.size()), iterations, EVP_sha256(), keyLength,
                                     reinterpret_cast<unsigned char *>(out.data()));
    // After a failure the buffer does not hold a valid key, so the caller gets an empty array,
    // which can't match a keyLength of at least 1.
    return ok == 1 ? out : QByteArray();
}

// Hashes the pepper followed by the UTF-8 password, so checking a password later needs the same
// order, salt and iteration count. Each output pointer may be null. An empty password leaves salt,
// hash and iterations untouched, but on "password_hash_failed" they have already been written, the
// hash as an empty array, so use them only after a true return.
bool kivsCreatePasswordRecord(const QByteArray &pepper, const QString &password, QByteArray *salt, QByteArray *hash,
                              int *iterations, QString *err)
{
    if (password.isEmpty()) {
        if (err)
            *err = QStringLiteral("empty_password");
        return false;
    }
    if (iterations)
        *iterations = kKivsPasswordIterations;
    const QByteArray s = randomBytes(kKivsPasswordSaltBytes);
    if (salt)
        *salt = s;
    // A salt that is not random would make equal passwords visible; treat it as a failed hash.
    const QByteArray derived = s.size() == kKivsPasswordSaltBytes
        ? pbkdf2Sha256(pepper + password.toUtf8(), s, kKivsPasswordIterations, kKivsPasswordHashBytes)
        : QByteArray();
    if (hash)
        *hash = derived;
    // Catches a short salt as well as a failed derivation, since both leave derived empty.
    if (derived.size() != kKivsPasswordHashBytes) {
        if (err)
            *err = QStringLiteral("password_hash_failed");
        return false;
    }
    return true;
}
