// Extract codes of outbound file-access policies in their two stored forms.
//
// The code hash (file_outbound_policy.extract_code_hash) is what a presented code is checked
// against: HMAC-SHA-256 under the server key (the session pepper) over the code, the same for the
// same code everywhere. The sealed display code (extract_code_display) lets the policy's creator
// or an administrator see the code again: the code XOR an HMAC keystream bound to the tenant, the
// policy id and a fresh nonce, with a MAC over the same binding, as "v1.<nonce>.<cipher>.<mac>"
// (base64url without padding). It opens only for the tenant and policy it was sealed for and only
// under the key it was sealed with. Nothing here stores key material.
#pragma once
#include "base/kivs_config.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The stored hash of an extract code (32 raw bytes).
QByteArray policyCodeHash(const KivsConfig &config, const QString &code);

class KivsExtractCode {
public:
    // The sealed display form of `code` for the tenant and policy; empty for an empty code.
    static QString seal(const KivsConfig &config, qint64 tenantId, const QString &policyId, const QString &code);
    // The code a sealed text holds, or empty on any failure (format, binding, MAC, key).
    static QString open(const KivsConfig &config, qint64 tenantId, const QString &policyId, const QString &sealed);
    // `data` XOR the keystream of the binding; serves both directions.
    static QByteArray crypt(const KivsConfig &config, qint64 tenantId, const QString &policyId,
                            const QByteArray &nonce, const QByteArray &data);
    // The bytes the keystream and the MAC are keyed over for one binding and role.
    static QByteArray context(qint64 tenantId, const QString &policyId, const QByteArray &nonce,
                              const QByteArray &roleLabel);
    // Lenient base64url: characters outside the URL-safe alphabet ("=" too) are skipped.
    static QByteArray base64UrlDecode(const QString &text, bool *ok = nullptr);
};
