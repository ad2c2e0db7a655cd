// SHA-256 digest helpers and the upload Merkle commitment.
//
// Digests are stored as 64 lower-case hexadecimal digits and shown in Base58 (Bitcoin alphabet);
// search filters accept either form. The Merkle root binds a chunked upload ("chunk-merkle-v1")
// to one 32-byte value and is a wire contract with the web client, which computes it the same
// way byte for byte: change nothing here without changing the client.
//
// Everything here is pure and may be called from any thread, except kivsSha256HexFile, which
// reads a file.
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>

// True when the trimmed text is exactly 64 hexadecimal digits (either case).
bool kivIsSha256Hex(const QString &text);

// Base58 of the 32 digest bytes (each leading zero byte becomes '1'); empty when the text is no
// hexadecimal digest.
QString kivSha256HexToBase58(const QString &text);

// A digest search filter typed as hexadecimal or Base58, as 64 lower-case hexadecimal digits;
// empty when it is neither (Base58 must decode to exactly 32 bytes).
QString kivHashFilterToSha256Hex(const QString &text);

// One leaf of the upload Merkle tree: the chunk's 0-based index, its length in bytes and the raw
// 32-byte SHA-256 of its bytes.
struct KivUploadMerkleChunk {
    qint64 index = 0;
    qint64 length = 0;
    QByteArray sha256;
};

// SHA-256 over 0x00, index and length (8 bytes big-endian each) and the chunk digest.
// Empty with "bad_upload_merkle_leaf" for a negative index or length or a digest that is not 32
// bytes. `err` is written only on failure.
QByteArray kivUploadMerkleLeafHash(const KivUploadMerkleChunk &chunk, QString *err = nullptr);

// The upload Merkle root of a file of `totalSize` bytes cut into chunks of `chunkSize`, given
// its leaves in index order, as 64 lower-case hexadecimal digits. Empty on error, with
// "bad_upload_merkle_layout", "bad_upload_merkle_chunk_count", "bad_upload_merkle_chunk_layout"
// or "bad_upload_merkle_leaf" (checked in that order). `err` is cleared first.
QString kivUploadMerkleRootHex(qint64 totalSize, qint64 chunkSize, const QList<KivUploadMerkleChunk> &chunks,
                               QString *err = nullptr);

// Streaming SHA-256 over OpenSSL (which uses the CPU's SHA instructions where present), for
// digests of whole files. One object belongs to one thread.
class KivsSha256 {
public:
    KivsSha256();
    ~KivsSha256();
    KivsSha256(const KivsSha256 &) = delete;
    KivsSha256 &operator=(const KivsSha256 &) = delete;
    void addData(const char *data, qsizetype size);
    void addData(const QByteArray &data) { addData(data.constData(), data.size()); }
    // The 32-byte digest; the object then starts over.
    QByteArray result();
    QString resultHex() { return QString::fromLatin1(result().toHex()); }

private:
    void *m_ctx = nullptr;
};

// Lower-case hexadecimal SHA-256 of a whole file read in 1 MiB blocks; empty with
// "crypto_sha256_open_failed:<path>" or "crypto_sha256_read_failed:<path>".
QString kivsSha256HexFile(const QString &path, QString *err = nullptr);
