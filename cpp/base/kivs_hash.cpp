/*
 * Computes SHA-256 over data fed in pieces, converts digests between hex and base 58, and folds
 * the digests of an upload's chunks into one Merkle root. For a root, each chunk is checked
 * against the layout that the two sizes imply and hashed to a leaf; the leaves are paired level by
 * level up to one node, which is hashed once more together with the sizes. The first hashed byte
 * is 0 for a leaf, 1 for an inner node, 2 for the root and 3 for an empty upload, so inputs of
 * different kinds never coincide.
 */
#include "base/kivs_hash.h"

#include "base/kivs_error.h"
#include "base/kivs_mapped_bytes.h"

#include <QFile>

#include <openssl/evp.h>

#include <array>
#include <vector>

namespace {

const char kBase58Alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

QByteArray sha256(const QByteArray &data)
{
    KivsSha256 h;
    h.addData(data);
    return h.result();
}

QByteArray uint64BigEndian(qint64 value)
{
    // Most significant byte first on every machine: 258 ends in the bytes 01 02.
    const quint64 v = static_cast<quint64>(value);
    QByteArray out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<char>((v >> (56 - 8 * i)) & 0xFF);
    return out;
}

QByteArray base58ToBytes(const QString &text, bool *ok)
{
    *ok = false;
    static const std::array<int, 128> reverse = [] {
        std::array<int, 128> r{};
        r.fill(-1);
        for (int i = 0; i < 58; ++i)
            r[static_cast<unsigned char>(kBase58Alphabet[i])] = i;
        return r;
    }();
    const QString t = text.trimmed();
    if (t.isEmpty())
        return {};
    // Each leading '1' stands for a zero byte, which the number alone could not show: "112"
    // becomes 00 00 01.
    int zeros = 0;
    while (zeros < t.size() && t.at(zeros) == QLatin1Char('1'))
        ++zeros;
    std::vector<unsigned char> magnitude{0}; // little-endian
    for (int i = zeros; i < t.size(); ++i) {
        const char16_t c = t.at(i).unicode();
        // The range test must come first, as it guards the index into the 128 entries.
        if (c > 0x7F || reverse[c] < 0)
            return {};
        // Multiplies the number so far by 58 and adds the digit: "21" has the digits 1 and 0 and
        // gives 58, the byte 3A.
        unsigned int carry = static_cast<unsigned int>(reverse[c]);
        for (unsigned char &b : magnitude) {
            carry += static_cast<unsigned int>(b) * 58;
            b = static_cast<unsigned char>(carry & 0xFF);
            carry >>= 8;
        }
        while (carry > 0) {
            magnitude.push_back(static_cast<unsigned char>(carry & 0xFF));
            carry >>= 8;
        }
    }
    QByteArray out(zeros, '\0');
    // A text of '1's alone leaves the starting 0 in place, which must not add a byte to the zeros
    // already written.
    if (!(magnitude.size() == 1 && magnitude[0] == 0)) {
        for (auto it = magnitude.rbegin(); it != magnitude.rend(); ++it)
            out.append(static_cast<char>(*it));
    }
    *ok = true;
    return out;
}

} // namespace

KivsSha256::KivsSha256()
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    m_ctx = ctx;
}

KivsSha256::~KivsSha256()
{
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(m_ctx));
}

void KivsSha256::addData(const char *data, qsizetype size)
{
    if (size > 0)
        EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(m_ctx), data, static_cast<size_t>(size));
}

QByteArray KivsSha256::result()
{
    auto *ctx = static_cast<EVP_MD_CTX *>(m_ctx);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    // A finished context takes no more data; starting it again lets the same object hash a next
    // message.
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char *>(md), static_cast<int>(len));
}

bool kivIsSha256Hex(const QString &text)
{
    // Blanks around the text are tolerated but stay in the caller's string, so the converters
    // below trim their own copy.
    const QString t = text.trimmed();
    if (t.size() != 64)
        return false;
    for (const QChar c : t) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

QString kivSha256HexToBase58(const QString &text)
{
    const QString t = text.trimmed();
    if (!kivIsSha256Hex(t))
        return QString();
    const QByteArray bytes = QByteArray::fromHex(t.toLatin1());
    // Each byte multiplies the number by 256 and adds itself: after 01 02 it is 258 = 4 * 58 + 26,
    // held as 26, 4 and written "5T".
    std::vector<unsigned int> digits{0}; // little-endian base-58 digits
    for (const char ch : bytes) {
        // Without the cast, a byte above 7F could be negative where char is signed.
        unsigned int carry = static_cast<unsigned char>(ch);
        for (unsigned int &d : digits) {
            const unsigned int v = d * 256 + carry;
            d = v % 58;
            carry = v / 58;
        }
        while (carry != 0) {
            digits.push_back(carry % 58);
            carry /= 58;
        }
    }
    QString out;
    for (const char ch : bytes) {
        if (ch != 0)
            break;
        out.append(QLatin1Char('1'));
    }
    // A digest of 32 zero bytes is already complete as 32 '1's; the lone 0 digit would add one
    // more.
    if (!(digits.size() == 1 && digits[0] == 0)) {
        for (auto it = digits.rbegin(); it != digits.rend(); ++it)
            out.append(QLatin1Char(kBase58Alphabet[*it]));
    }
    return out;
}

// The two forms cannot be confused: 32 bytes take at most 44 base-58 digits, hex takes 64. A blank
// text and an unusable one both give an empty answer.
QString kivHashFilterToSha256Hex(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return QString();
    if (kivIsSha256Hex(t))
        return t.toLower();
    bool ok = false;
    const QByteArray bytes = base58ToBytes(t, &ok);
    if (!ok || bytes.size() != 32)
        return QString();
    return QString::fromLatin1(bytes.toHex());
}

QByteArray kivUploadMerkleLeafHash(const KivUploadMerkleChunk &chunk, QString *err)
{
    if (chunk.index < 0 || chunk.length < 0 || chunk.sha256.size() != 32) {
        kivsSetErr(err, QStringLiteral("bad_upload_merkle_leaf"));
        return QByteArray();
    }
    QByteArray msg;
    // 1 tag byte, two numbers of 8 bytes and the 32-byte digest. The index is hashed too, so equal
    // chunks at different places get different leaves.
    msg.reserve(49);
    msg.append('\x00');
    msg.append(uint64BigEndian(chunk.index));
    msg.append(uint64BigEndian(chunk.length));
    msg.append(chunk.sha256);
    return sha256(msg);
}

QString kivUploadMerkleRootHex(qint64 totalSize, qint64 chunkSize, const QList<KivUploadMerkleChunk> &chunks,
                               QString *err)
{
    if (err)
        err->clear();
    if (totalSize < 0 || chunkSize <= 0) {
        kivsSetErr(err, QStringLiteral("bad_upload_merkle_layout"));
        return QString();
    }
    // (T + C - 1) div C without overflowing for totals near the 64-bit limit.
    const qint64 n = totalSize == 0 ? 0 : totalSize / chunkSize + (totalSize % chunkSize != 0 ? 1 : 0);
    if (qint64(chunks.size()) != n) {
        kivsSetErr(err, QStringLiteral("bad_upload_merkle_chunk_count"));
        return QString();
    }
    QList<QByteArray> level;
    level.reserve(chunks.size());
    for (qint64 i = 0; i < n; ++i) {
        const KivUploadMerkleChunk &c = chunks.at(i);
        // The last chunk takes what remains: a total of 10 in chunks of 4 needs the lengths 4, 4,
        // 2, and a total of 8 needs 4, 4.
        const qint64 expected = i == n - 1 ? totalSize - chunkSize * (n - 1) : chunkSize;
        if (c.index != i || c.length != expected) {
            kivsSetErr(err, QStringLiteral("bad_upload_merkle_chunk_layout"));
            return QString();
        }
        QByteArray leaf = kivUploadMerkleLeafHash(c, err);
        if (leaf.isEmpty())
            return QString();
        level.append(leaf);
    }
    QByteArray top;
    if (level.isEmpty()) {
        // Without chunks there is no node to take, so a fixed text stands in for the top.
        top = sha256(QByteArray("\x03", 1) + QByteArray("KIV-UPLOAD-MERKLE-V1-EMPTY"));
    } else {
        // Each round halves the level, rounding up: 5 leaves become 3, then 2, then 1. A single
        // leaf skips the loop and is the top itself.
        while (level.size() > 1) {
            QList<QByteArray> next;
            next.reserve((level.size() + 1) / 2);
            for (qsizetype i = 0; i < level.size(); i += 2) {
                // A last node without a partner is paired with itself, not promoted.
                const QByteArray &left = level.at(i);
                const QByteArray &right = i + 1 < level.size() ? level.at(i + 1) : left;
                next.append(sha256(QByteArray("\x01", 1) + left + right));
            }
            level = next;
        }
        top = level.first();
    }
    QByteArray root;
    // 1 tag byte, 20 of text, three numbers of 8 and the 32-byte top. Hashing the sizes and the
    // count ties the root to this layout.
    root.reserve(77);
    root.append('\x02');
    root.append("KIV-UPLOAD-MERKLE-V1");
    root.append(uint64BigEndian(totalSize));
    root.append(uint64BigEndian(chunkSize));
    root.append(uint64BigEndian(n));
    root.append(top);
    return QString::fromLatin1(sha256(root).toHex());
}

QString kivsSha256HexFile(const QString &path, QString *err)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        kivsSetErr(err, QStringLiteral("crypto_sha256_open_failed:%1").arg(path));
        return QString();
    }
    KivsSha256 h;
    // One block of 1 MiB is reused for the whole file, so memory use does not grow with its size.
    KivsMappedBytes block(1 << 20);
    for (;;) {
        const qint64 got = f.read(block.data(), block.size());
        if (got < 0) {
            kivsSetErr(err, QStringLiteral("crypto_sha256_read_failed:%1").arg(path));
            return QString();
        }
        // The end of the file. An empty file thus gets the digest of no data; an empty answer
        // means failure.
        if (got == 0)
            break;
        h.addData(block.constData(), got);
    }
    return h.resultHex();
}
