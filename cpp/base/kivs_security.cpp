#include "base/kivs_security.h"

#include <QRandomGenerator>

#include <openssl/evp.h>
#include <openssl/hmac.h>

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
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
        for (int i = 0; i < 4 && out.size() < n; ++i)
            out.append(static_cast<char>((word >> (8 * i)) & 0xFF));
    }
    return out;
}

QString base64Url(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray hmacSha256(const QByteArray &key, const QByteArray &message)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    static const unsigned char empty = 0;
    const unsigned char *k = key.isEmpty() ? &empty : reinterpret_cast<const unsigned char *>(key.constData());
    const unsigned char *m
        = message.isEmpty() ? &empty : reinterpret_cast<const unsigned char *>(message.constData());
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
    return ok == 1 ? out : QByteArray();
}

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
    if (derived.size() != kKivsPasswordHashBytes) {
        if (err)
            *err = QStringLiteral("password_hash_failed");
        return false;
    }
    return true;
}
