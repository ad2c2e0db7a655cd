/*
 * Pins the SHA-256 helpers to known results: the Merkle root over an upload's chunks, the hex and
 * Base58 forms of a digest, and hashing in pieces. Test data is cut into leaves here, with digests
 * from QCryptographicHash, and the code under test folds them into a root that is compared with
 * fixed values or with other roots. Refused input comes back as an empty result, with a code in
 * the error text where one is passed. Hex and Base58 are converted there and back, so each
 * direction checks the other.
 */
#include "base/kivs_hash.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

namespace {

// Returns the 32 raw bytes, not hex; the leaves need them in this form, and callers that want text
// add toHex() themselves.
QByteArray sha(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// The leaves of `data` cut into chunks of `chunkSize`, as the web client builds them.
QList<KivUploadMerkleChunk> leaves(const QByteArray &data, qint64 chunkSize)
{
    QList<KivUploadMerkleChunk> out;
    // Empty data gives no leaf at all, which is the layout expected for a total of 0. Otherwise
    // the last chunk takes what is left: 10 bytes in chunks of 4 give lengths 4, 4 and 2.
    for (qint64 i = 0; i * chunkSize < data.size(); ++i) {
        // mid() stops at the end of the data, so chunk.size() below is the true length of a short
        // last chunk.
        const QByteArray chunk = data.mid(i * chunkSize, chunkSize);
        out.append({i, chunk.size(), sha(chunk)});
    }
    return out;
}

const QString kZeros = QString(64, QLatin1Char('0'));

} // namespace

TEST(KivsHash, MerkleRootMatchesTheClientVectors)
{
    // The roots are fixed values shared with the client, so a change to the hashing that breaks
    // one breaks agreement with it. The cases cover no leaf, one short leaf, three leaves (4, 4,
    // 2) and five (4, 4, 4, 4, 1).
    struct Case {
        const char *bytes;
        qint64 chunkSize;
        const char *root;
    } cases[] = {
        {"", 8388608, "86398487864c2e7201d3f929579ab585ff8a81be091eae4387355821bf4f9549"},
        {"hello", 8388608, "4345502798cff7b5e507858d51440a12c063da2004f8e22c37af82032b64aaea"},
        {"abcdefghij", 4, "efc790e76b7a847f2e89c0609140f57f0c358b106b768eeacd1796b6b778fa67"},
        {"abcdefghijklmnopq", 4, "e79b76fb56e6dc021e9fa68f34bd44f1b21a8b5985a8fa00bf72e574c0a43809"},
    };
    for (const Case &c : cases) {
        const QByteArray data(c.bytes);
        // Filled beforehand so that the check below can tell a cleared text from one that was
        // never touched.
        QString err = QStringLiteral("stale");
        EXPECT_EQ(kivUploadMerkleRootHex(data.size(), c.chunkSize, leaves(data, c.chunkSize), &err),
                  QLatin1String(c.root))
            << c.bytes;
        EXPECT_TRUE(err.isEmpty()) << "the error text is cleared";
    }
}

TEST(KivsHash, MerkleRootRefusesBadLayouts)
{
    const QByteArray data("abcdefghijklmnop"); // 16 bytes: four full chunks of 4
    QList<KivUploadMerkleChunk> good = leaves(data, 4);
    QList<KivUploadMerkleChunk> swapped = good;
    swapped.swapItemsAt(1, 2);
    QList<KivUploadMerkleChunk> gap = good;
    // The indexes become 0, 1, 3, 3: the count is still right, so only the check of each position
    // can refuse it.
    gap[2].index = 3;
    QList<KivUploadMerkleChunk> duplicate = good;
    // The indexes become 0, 1, 2, 2, again with the right count.
    duplicate[3].index = 2;
    QList<KivUploadMerkleChunk> shortLast = good;
    shortLast[3].length = 3; // an exact multiple expects the last chunk at full length
    QList<KivUploadMerkleChunk> shortDigest = good;
    shortDigest[1].sha256.chop(1);
    QList<KivUploadMerkleChunk> negative = good;
    negative[0].length = -1;

    // Each row breaks one thing, and the code tells which check refused it: the sizes themselves,
    // the number of leaves, a leaf's index or length, or its digest. For 16 bytes in chunks of 4
    // exactly four leaves are expected, for an empty file none.
    struct Case {
        const char *name;
        qint64 total;
        qint64 chunkSize;
        QList<KivUploadMerkleChunk> chunks;
        const char *err;
    } cases[] = {
        {"chunk size 0", 16, 0, good, "bad_upload_merkle_layout"},
        {"negative total", -1, 4, good, "bad_upload_merkle_layout"},
        {"empty file with a leaf", 0, 4, {good.first()}, "bad_upload_merkle_chunk_count"},
        {"one leaf missing", 16, 4, good.mid(0, 3), "bad_upload_merkle_chunk_count"},
        {"wrong order", 16, 4, swapped, "bad_upload_merkle_chunk_layout"},
        {"gap", 16, 4, gap, "bad_upload_merkle_chunk_layout"},
        {"duplicated index", 16, 4, duplicate, "bad_upload_merkle_chunk_layout"},
        {"short last chunk", 16, 4, shortLast, "bad_upload_merkle_chunk_layout"},
        {"31-byte digest", 16, 4, shortDigest, "bad_upload_merkle_leaf"},
        {"negative length", 16, 4, negative, "bad_upload_merkle_chunk_layout"},
    };
    for (const Case &c : cases) {
        QString err;
        EXPECT_TRUE(kivUploadMerkleRootHex(c.total, c.chunkSize, c.chunks, &err).isEmpty()) << c.name;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
    }
    EXPECT_FALSE(kivUploadMerkleRootHex(16, 4, good).isEmpty()) << "no error text needed";
}

TEST(KivsHash, MerkleRootCoversTheLayoutAndEveryLevel)
{
    // One to five leaves: single-leaf top, a full pair, a self-paired third leaf, two full
    // levels, a self-paired node on an upper level; all distinct.
    const QByteArray data("0123456789abcdefghij");
    QStringList roots;
    // Each round takes n whole chunks of 4 bytes, so n is also the number of leaves.
    for (int n = 1; n <= 5; ++n) {
        const QByteArray part = data.left(n * 4);
        const QString root = kivUploadMerkleRootHex(part.size(), 4, leaves(part, 4));
        ASSERT_EQ(root.size(), 64) << n;
        EXPECT_FALSE(roots.contains(root)) << n;
        roots << root;
    }
    // Only the chunk size differs: the root differs.
    const QByteArray same("abcdefgh");
    // Eight bytes make two leaves of 4 on one side and a single leaf of 8 on the other.
    EXPECT_NE(kivUploadMerkleRootHex(8, 4, leaves(same, 4)), kivUploadMerkleRootHex(8, 8, leaves(same, 8)));

    // A single leaf's top node is the leaf itself (nothing is paired).
    const KivUploadMerkleChunk leaf{0, 5, sha("hello")};
    // The hashed message is 49 bytes: a zero byte, the index and the length as 8 bytes each with
    // the highest first, then the 32-byte digest. The length 5 therefore ends in 05. QByteArray(1,
    // '\0') is needed because a "\0" literal would be read as an empty string.
    QByteArray leafMsg = QByteArray(1, '\0') + QByteArray::fromHex("0000000000000000") + QByteArray::fromHex("0000000000000005")
        + leaf.sha256;
    EXPECT_EQ(kivUploadMerkleLeafHash(leaf), sha(leafMsg));
    QString err;
    EXPECT_TRUE(kivUploadMerkleLeafHash({-1, 5, sha("hello")}, &err).isEmpty());
    EXPECT_EQ(err, QLatin1String("bad_upload_merkle_leaf"));
}

TEST(KivsHash, DigestTextsInHexAndBase58)
{
    const QString digest = QString::fromLatin1(sha("hello").toHex());
    // A digest whose first byte is zero.
    const QString leadingZero = QStringLiteral("00") + digest.mid(2);

    // Blanks and tabs around the digest are trimmed and upper case is accepted; the three refusals
    // below are one digit short, one too long, and a letter outside hex.
    EXPECT_TRUE(kivIsSha256Hex(QStringLiteral(" \t") + digest.toUpper() + QStringLiteral("\t ")));
    EXPECT_FALSE(kivIsSha256Hex(digest.left(63)));
    EXPECT_FALSE(kivIsSha256Hex(digest + QLatin1Char('0')));
    EXPECT_FALSE(kivIsSha256Hex(digest.left(63) + QLatin1Char('g')));

    const QString b58 = kivSha256HexToBase58(QStringLiteral("  ") + digest);
    // 58^44 exceeds 2^256, so 32 bytes never need more than 44 digits; the exact length depends on
    // the value.
    EXPECT_TRUE(b58.size() == 43 || b58.size() == 44) << qPrintable(b58);
    EXPECT_EQ(kivHashFilterToSha256Hex(b58), digest);
    EXPECT_EQ(kivHashFilterToSha256Hex(QStringLiteral(" ") + b58 + QStringLiteral("\t")), digest);
    // The filter also takes hex, and answers in lower case whatever the input's case, so results
    // can be compared as text.
    EXPECT_EQ(kivHashFilterToSha256Hex(digest.toUpper()), digest);
    EXPECT_TRUE(kivSha256HexToBase58(QStringLiteral("xyz")).isEmpty());

    const QString zeroB58 = kivSha256HexToBase58(leadingZero);
    // A leading zero byte adds nothing to the number, so Base58 keeps it as a "1" in front;
    // without that the way back would yield 31 bytes.
    EXPECT_TRUE(zeroB58.startsWith(QLatin1Char('1')));
    EXPECT_EQ(kivHashFilterToSha256Hex(zeroB58), leadingZero);

    // Each of the 32 zero bytes gets its own "1", with no further digit for the value zero.
    EXPECT_EQ(kivSha256HexToBase58(kZeros), QString(32, QLatin1Char('1')));
    EXPECT_EQ(kivHashFilterToSha256Hex(QString(32, QLatin1Char('1'))), kZeros);

    // The well-known Base58 of the all-0xFF digest.
    EXPECT_EQ(kivSha256HexToBase58(QString(64, QLatin1Char('f'))),
              QLatin1String("JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"));
}

TEST(KivsHash, DigestFilterRefusesWhatIsNoDigest)
{
    const QString b58 = kivSha256HexToBase58(QString::fromLatin1(sha("x").toHex()));
    const char *refused[] = {
        "",
        "   ",
        "1111",                              // only '1's, shorter than 32
        "0OIl",                              // outside the alphabet
        "2NEpo7TZRRrLZSi2U",                 // decodes to fewer than 32 bytes
    };
    for (const char *text : refused)
        EXPECT_TRUE(kivHashFilterToSha256Hex(QLatin1String(text)).isEmpty()) << text;
    // Only blanks at the ends are trimmed; one inside the text makes it invalid.
    EXPECT_TRUE(kivHashFilterToSha256Hex(b58.left(10) + QLatin1Char(' ') + b58.mid(10)).isEmpty()) << "inner space";
    EXPECT_TRUE(kivHashFilterToSha256Hex(b58 + QChar(0x00E9)).isEmpty()) << "non-ASCII";
    EXPECT_TRUE(kivHashFilterToSha256Hex(QString(31, QLatin1Char('1'))).isEmpty()) << "31 zero bytes";
    EXPECT_TRUE(kivHashFilterToSha256Hex(QString(33, QLatin1Char('1'))).isEmpty()) << "33 zero bytes";
    // The digit "2" stands for 1, so in front of a 44-digit text it adds 58^44, which no longer
    // fits in 32 bytes.
    EXPECT_TRUE(kivHashFilterToSha256Hex(QLatin1Char('2') + b58).isEmpty()) << "33 bytes";
}

// A file that cannot be opened gives an empty digest and an error made of the code, a ":" and the
// path.
TEST(KivsHash, FileDigestStreamsAndNamesTheMissingFile)
{
    QString err;
    EXPECT_TRUE(kivsSha256HexFile(QStringLiteral("/nonexistent/kivs-file"), &err).isEmpty());
    EXPECT_EQ(err, QLatin1String("crypto_sha256_open_failed:/nonexistent/kivs-file"));

    KivsSha256 h;
    h.addData(QByteArray("hel"));
    h.addData(QByteArray("lo"));
    EXPECT_EQ(h.result(), sha("hello"));
    // result() also resets the hasher, so a caller that needs the digest twice must keep the first
    // one: a second call returns the digest of empty input.
    EXPECT_EQ(h.result(), sha(QByteArray())) << "starts over after a result";
}
