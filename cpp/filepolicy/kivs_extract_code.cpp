/*
 * Hashes extract codes for checking and seals them for showing again, all keyed with the session
 * pepper. Sealing draws a nonce, encrypts the code with an HMAC keystream and then computes a MAC
 * over the ciphertext; opening checks the MAC first and decrypts only when it matches. Both
 * directions build their HMAC input through one context function, which is what ties a sealed text
 * to its tenant, policy and nonce.
 */
#include "filepolicy/kivs_extract_code.h"

#include "base/kivs_security.h"

#include <QStringList>

namespace {

// Fixed for the life of the stored data: changing any of them makes every sealed code unreadable.
const QByteArray kDomainLabel = QByteArrayLiteral("kivs-extract-code-1:");
// The two labels keep the HMAC inputs of keystream and MAC apart, so the MAC stored beside a
// cipher is not computed over the input of any keystream block.
const QByteArray kKeystreamLabel = QByteArrayLiteral("stream");
const QByteArray kMacLabel = QByteArrayLiteral("mac");
const QString kVersion = QStringLiteral("v1");
constexpr int kNonceBytes = 16;

QByteArray macOver(const KivsConfig &config, qint64 tenantId, const QString &policyId, const QByteArray &nonce,
                   const QByteArray &cipher)
{
    return hmacSha256(config.auth.sessionPepper,
                      KivsExtractCode::context(tenantId, policyId, nonce, kMacLabel) + ':' + cipher);
}

} // namespace

QByteArray policyCodeHash(const KivsConfig &config, const QString &code)
{
    return hmacSha256(config.auth.sessionPepper, code.toUtf8());
}

QByteArray KivsExtractCode::context(qint64 tenantId, const QString &policyId, const QByteArray &nonce,
                                    const QByteArray &roleLabel)
{
    // The domain label brings its own colon: tenant 7 and policy p1 give
    // kivs-extract-code-1:stream:7:p1: followed by the raw nonce bytes.
    return kDomainLabel + roleLabel + ':' + QByteArray::number(tenantId) + ':' + policyId.toUtf8() + ':' + nonce;
}

QByteArray KivsExtractCode::crypt(const KivsConfig &config, qint64 tenantId, const QString &policyId,
                                  const QByteArray &nonce, const QByteArray &data)
{
    const QByteArray streamContext = context(tenantId, policyId, nonce, kKeystreamLabel);
    QByteArray out = data;
    QByteArray block;
    for (qsizetype n = 0; n < out.size(); ++n) {
        // One HMAC yields 32 bytes, so a new block is derived from the block counter at every 32nd
        // byte; byte 40 is XORed with index 8 of block 1.
        if (n % 32 == 0)
            block = hmacSha256(config.auth.sessionPepper, streamContext + ':' + QByteArray::number(n / 32));
        out[n] = char(out[n] ^ block[n % 32]);
    }
    return out;
}

QByteArray KivsExtractCode::base64UrlDecode(const QString &text, bool *ok)
{
    QByteArray clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_')
            clean.append(char(u));
    }
    const auto decoded = QByteArray::fromBase64Encoding(clean, QByteArray::Base64UrlEncoding);
    if (ok)
        *ok = decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok;
    return decoded.decoded;
}

QString KivsExtractCode::seal(const KivsConfig &config, qint64 tenantId, const QString &policyId, const QString &code)
{
    if (code.isEmpty())
        return {};
    const QByteArray nonce = randomBytes(kNonceBytes);
    const QByteArray cipher = crypt(config, tenantId, policyId, nonce, code.toUtf8());
    return QStringLiteral("%1.%2.%3.%4")
        .arg(kVersion, base64Url(nonce), base64Url(cipher), base64Url(macOver(config, tenantId, policyId, nonce, cipher)));
}

QString KivsExtractCode::open(const KivsConfig &config, qint64 tenantId, const QString &policyId, const QString &sealed)
{
    if (sealed.isEmpty())
        return {};
    const QStringList parts = sealed.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    // The base64url alphabet has no dot, so a sealed text splits into exactly four parts.
    if (parts.size() != 4 || parts.at(0) != kVersion)
        return {};
    const QByteArray nonce = base64UrlDecode(parts.at(1));
    if (nonce.size() != kNonceBytes)
        return {};
    const QByteArray cipher = base64UrlDecode(parts.at(2));
    const QByteArray presented = base64UrlDecode(parts.at(3));
    // The decoder skips stray characters, so this comparison is what refuses an altered text or
    // one sealed for another policy. It has to come before the decryption, because XOR turns any
    // cipher bytes into some output without an error.
    if (!constantTimeEquals(macOver(config, tenantId, policyId, nonce, cipher), presented))
        return {};
    return QString::fromUtf8(crypt(config, tenantId, policyId, nonce, cipher));
}
