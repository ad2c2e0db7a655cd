// KivsAuth: the account service of one request, job run or worker tick. This file holds the one
// stored password format (PBKDF2-HMAC-SHA256 over the configured pepper and the password, with a
// random per-password salt); the identity operations extend the class.
#pragma once
#include "kivs_config.h"

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

// Derives `keyLength` bytes with PBKDF2-HMAC-SHA256. Empty when iterations or the key length are
// below 1, or when the derivation fails.
QByteArray pbkdf2Sha256(const QByteArray &password, const QByteArray &salt, int iterations, int keyLength);

class KivsAuth {
public:
    static constexpr int kPasswordIterations = 310000;
    static constexpr int kPasswordHashBytes = 32;
    static constexpr int kPasswordSaltBytes = 16;

    KivsAuth(const KivsConfig &config, QSqlDatabase db);

    // A new stored password record: 16 random salt bytes, the 32-byte derived key and the
    // iteration count. "empty_password" for an empty password (nothing written),
    // "password_hash_failed" when the derivation did not give 32 bytes.
    bool createPasswordHash(const QString &password, QByteArray *salt, QByteArray *hash, int *iterations,
                            QString *err) const;

protected:
    KivsConfig m_config;
    QSqlDatabase m_db;
};
