/*
 * Handles raw secrets: comparing them, drawing them at random, turning them into text and keying a
 * hash with them. The functions share no state and can be called in any order. A failed HMAC comes
 * back as an empty array, and two empty arrays compare equal, so callers rule out an empty result
 * before comparing.
 */
#include "kivs_auth_crypto.h"

#include <QRandomGenerator>

#include <openssl/evp.h>
#include <openssl/hmac.h>

bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char acc = 0;
    // XOR leaves bits set where bytes differ and OR keeps them: 0x41 against 0x43 puts 0x02 in acc
    // for good, yet the loop runs on.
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
    // Each word yields up to four bytes, lowest first; for n = 6 the second word gives two.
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
    // Gives empty input a valid, non-null address; the length passed with it is 0, so the byte is
    // not read.
    static const unsigned char empty = 0;
    const unsigned char *k = key.isEmpty() ? &empty : reinterpret_cast<const unsigned char *>(key.constData());
    const unsigned char *m
        = message.isEmpty() ? &empty : reinterpret_cast<const unsigned char *>(message.constData());
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, static_cast<size_t>(message.size()), out, &len))
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(out), static_cast<int>(len));
}
