// Small cryptographic helpers shared by bearer sessions, password records, captcha answers,
// one-time codes and other subsystems' extract codes.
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
