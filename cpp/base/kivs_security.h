// Small cryptographic helpers shared by bearer sessions, password records, captcha answers,
// one-time codes and other subsystems' extract codes, and the password hash of stored accounts
// (the account service and the bootstrap administrator's seed both make records with it).
#pragma once
#include <QByteArray>
#include <QString>

// Equal lengths are compared without an early exit; different lengths are unequal at once.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b);
// n bytes from the operating system's secure generator; empty for n <= 0.
QByteArray randomBytes(int n);
// RFC 4648 URL-safe Base64 without padding.
QString base64Url(const QByteArray &bytes);
// HMAC-SHA256 (32 raw bytes).
QByteArray hmacSha256(const QByteArray &key, const QByteArray &message);

// Derives `keyLength` bytes with PBKDF2-HMAC-SHA256. Empty when iterations or the key length are
// below 1, or when the derivation fails.
QByteArray pbkdf2Sha256(const QByteArray &password, const QByteArray &salt, int iterations, int keyLength);

// The stored password record's parameters ("pbkdf2_sha256").
constexpr int kKivsPasswordIterations = 310000;
constexpr int kKivsPasswordHashBytes = 32;
constexpr int kKivsPasswordSaltBytes = 16;

// A new stored password record for `password` keyed with `pepper`: 16 random salt bytes, the
// 32-byte derived key and the iteration count. "empty_password" for an empty password,
// "password_hash_failed" when the derivation did not give 32 bytes.
bool kivsCreatePasswordRecord(const QByteArray &pepper, const QString &password, QByteArray *salt, QByteArray *hash,
                              int *iterations, QString *err);
