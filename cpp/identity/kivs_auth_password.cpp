/*
 * Derives password hashes with PBKDF2 and produces the salt, hash and iteration count of a new
 * password record. createPasswordHash draws the salt, then runs pbkdf2Sha256 over the configured
 * pepper followed by the UTF-8 password. A later check has to use the same order, salt and
 * iteration count to reach the same bytes.
 */
#include "kivs_auth_password.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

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

KivsAuth::KivsAuth(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Each output pointer may be null. An empty password is refused before salt, hash or iterations
// are written; a later failure still writes them, so go by the return value.
bool KivsAuth::createPasswordHash(const QString &password, QByteArray *salt, QByteArray *hash, int *iterations,
                                  QString *err) const
{
    if (password.isEmpty()) {
        if (err)
            *err = QStringLiteral("empty_password");
        return false;
    }
    if (iterations)
        *iterations = kPasswordIterations;
    QByteArray s(kPasswordSaltBytes, '\0');
    // A salt that is not random would make equal passwords visible; treat it as a failed hash.
    const bool random = RAND_bytes(reinterpret_cast<unsigned char *>(s.data()), kPasswordSaltBytes) == 1;
    if (salt)
        *salt = s;
    const QByteArray derived = random
        ? pbkdf2Sha256(m_config.auth.passwordPepper + password.toUtf8(), s, kPasswordIterations, kPasswordHashBytes)
        : QByteArray();
    if (hash)
        *hash = derived;
    // One size check catches both a failed salt draw and a failed derivation, as each leaves
    // derived empty.
    if (derived.size() != kPasswordHashBytes) {
        if (err)
            *err = QStringLiteral("password_hash_failed");
        return false;
    }
    return true;
}
