// The encrypted file format and the only service that writes and reads it.
//
// Cipher file (integers unsigned, big-endian):
//   magic "J5KIVQTEE1\n" (11 bytes), then frames 0, 1, … (none for an empty plain file):
//   index (4) | plain length (4) | cipher length (4) | IV (16) | MAC (32) | cipher text
// The cipher text is SM4-CBC/PKCS#7 of up to frameSize (1-4096) plain bytes under content key
// bytes 0-15 and the frame's own random IV; the MAC is SM3-HMAC under content key bytes 16-47
// over magic, index, plain length, cipher length, IV and cipher text exactly as stored.
//
// Frames are independent (each has its own IV and MAC), so one file is encrypted and decrypted
// on several cores: a reader streams frames in order, workers encrypt or verify-then-decrypt
// them in small batches, and the calling thread writes the cipher results in order (decryption:
// each worker writes its batch at its place in the temporary plain file, and the calling thread
// takes the plain bytes in order for the digest). Memory stays at a few batches per worker; the
// whole-file SHA-256 digests are computed as the bytes stream by.
// Decryption reports the earliest failing frame, never decrypts a frame before its MAC matched,
// and publishes the plain file (by rename of a completed temporary file) only after its size and
// digest were checked. Results appear under their final names only complete; a failure leaves
// no temporary file behind.
//
// A service is built for one file operation (one finalisation, one decrypt job, one archive
// recovery) on a loaded bulk provider and a local key store, and dropped afterwards. It keeps no
// key material between calls. Two operations on the same output path would share a temporary
// name; callers exclude that through their leases and job claims.
#pragma once
#include "base/kivs_config.h"
#include "crypto/kivs_crypto_types.h"

#include <QByteArray>
#include <QString>

#include <functional>

class QIODevice;

class RadoCryptoProvider;
class KivsLocalKeyStore;

// The 11-byte magic that opens every cipher file.
extern const QByteArray CryptoMagic;

// Progress of a decryption: (done bytes, total bytes, phase "initializing" / "decrypting" /
// "verifying", message out). Returning false stops the operation; the message (or
// "crypto_progress_rejected") becomes its error.
using KivsCryptoProgress = std::function<bool(qint64 done, qint64 total, const QString &phase, QString *message)>;

// Whoever reads the plain bytes of an encryption besides the cipher work (a digest, a scanner):
// `bytes` sees every block read, in file order, on the thread that reads the file; returning false
// stops the encryption with its message (or "crypto_plain_tap_stopped"). When `digest` is set it
// gives the plain SHA-256 (hex) at the end, which the service then need not compute itself.
struct KivsPlainTap {
    std::function<bool(const char *data, qint64 size, QString *message)> bytes;
    std::function<QString()> digest;
};

class KivsCryptoFileService {
public:
    // `cryptoConfig` may be null (local wraps only).
    KivsCryptoFileService(RadoCryptoProvider *provider, KivsLocalKeyStore *localKeyStore,
                          const CryptoConfig *cryptoConfig);

    // This node's id and the task and file being protected; written into new metadata as the
    // provider node, task and file ids, and used by the receiver rules of unwrapping.
    void setEnvelopeContext(const QString &nodeId, const QString &taskId, const QString &fileId);
    // Threads that encrypt or decrypt frames of one file (default: defaultWorkerThreads(), at most
    // kMaxWorkerThreads either way); 1 runs everything on the calling thread. Small files always
    // run there.
    void setWorkerThreads(int threads);
    // One thread per core the calling thread may run on (its CPU affinity, as a container or
    // taskset grants it), at most kMaxWorkerThreads: a file's frames then take every core a small
    // node has, and on a large node leave cores to the requests and the other files being worked on.
    static int defaultWorkerThreads();
    static constexpr int kMaxWorkerThreads = 8;
    // Every encryption that follows hands its plain bytes to `tap` as they are read.
    void setPlainTap(const KivsPlainTap &tap);
    // Encryptions read their plain bytes from `source` (open, read from its start in order, `size`
    // bytes) instead of opening the plain path, which then only names the bytes in errors: a file
    // still being written, whose reader waits for each byte. A source that ends short of `size`
    // fails the encryption with "crypto_plain_read_failed:<path>". A source is read once: an
    // encryption after the one that began reading it fails with "crypto_plain_source_spent"
    // rather than read from where the first stopped (null clears it).
    void setPlainSource(QIODevice *source, qint64 size);
    // With `deferred`, an encryption leaves its cipher file complete but not yet flushed under the
    // temporary name (cipherTemporaryPath); the caller then makes it the cipher file with
    // commitCipherFile or removes it with discardCipherFile. Without it (the default) the cipher
    // file is flushed and renamed into place before the encryption returns.
    void setDeferredCommit(bool deferred);
    static QString cipherTemporaryPath(const QString &cipherPath);
    // The temporary cipher file flushed to the disk and renamed over `cipherPath` (the rename
    // flushed too); removed when that fails. Errors: "crypto_cipher_close_failed:<path>:<errno>",
    // "crypto_cipher_rename_failed:<path>".
    static bool commitCipherFile(const QString &cipherPath, QString *err = nullptr);
    static void discardCipherFile(const QString &cipherPath);

    // Encrypts `plainPath` into `cipherPath` under a new content key wrapped by the configured
    // provider policy, and fills `*meta` completely (left unchanged on failure). The master key
    // file is created on first use unless the policy is "zvlRequired".
    bool encryptFile(const QString &plainPath, const QString &cipherPath, const QString &masterKeyPath, int frameSize,
                     KivsCryptoFileMeta *meta, QString *err = nullptr);
    // Encrypts again under the content key that `*meta` already wraps; updates mode, algorithm,
    // frame size and digests (and the receiver status) only after the cipher file is in place.
    bool encryptFileWithExistingMeta(const QString &plainPath, const QString &cipherPath,
                                     const QString &masterKeyPath, int frameSize, KivsCryptoFileMeta *meta,
                                     QString *err = nullptr);
    // Unwraps the content key of `meta` (reading or creating the master key file unless
    // fallbackProvider is "none").
    bool contentKeyFromMeta(const QString &masterKeyPath, const KivsCryptoFileMeta &meta, SecureBytes *key,
                            QString *err = nullptr);
    // Verifies and decrypts `cipherPath` into `plainPath`. `expectedPlainSize` < 0 when unknown.
    bool decryptFile(const QString &cipherPath, const QString &plainPath, const QString &masterKeyPath,
                     const KivsCryptoFileMeta &meta, qint64 expectedPlainSize, const KivsCryptoProgress &progress,
                     QString *err = nullptr);
    bool decryptFile(const QString &cipherPath, const QString &plainPath, const QString &masterKeyPath,
                     const KivsCryptoFileMeta &meta, QString *err = nullptr);

    // How the last successful contentKeyFromMeta got its key ("zvl-client" or "rado") and the
    // key service's error when the local wrap stood in; cleared when a new one starts.
    QString lastUnwrapProvider() const { return m_lastUnwrapProvider; }
    QString lastFallbackReason() const { return m_lastFallbackReason; }

    // What an encryption does besides its cipher work: the plain bytes' other reader, and whether
    // the cipher file is left under its temporary name for the caller to commit.
    struct SideJobs {
        const KivsPlainTap *tap = nullptr;
        bool deferred = false;
        QIODevice *source = nullptr;
        qint64 sourceSize = 0;
    };

private:
    int threads() const;
    // The side jobs of the encryption about to read its plain bytes; false when its source is spent.
    bool takeSideJobs(SideJobs *side, QString *err);

    RadoCryptoProvider *m_provider = nullptr;
    KivsLocalKeyStore *m_localKeyStore = nullptr;
    const CryptoConfig *m_config = nullptr;
    QString m_nodeId;
    QString m_taskId;
    QString m_fileId;
    QString m_lastUnwrapProvider;
    QString m_lastFallbackReason;
    int m_threads = 0; // 0: defaultWorkerThreads()
    KivsPlainTap m_tap;
    bool m_deferred = false;
    QIODevice *m_source = nullptr;
    qint64 m_sourceSize = 0;
    bool m_sourceSpent = false;
};
