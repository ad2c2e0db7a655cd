// KivsTaskFileCrypto: the crypto metadata of task files (task_file_crypto): encrypting a plain
// final into its cipher file, storing and loading the metadata row, and the receiver's own local
// wrap of a file wrapped on another node. Finalisation, downloads, the transfer descriptor and
// cross-node reception use it. Built per unit of work from the configuration and that unit's
// connection.
//
// Tables written here: task_file_crypto, and through the content ledger the cipher artifact and
// through storage admission its growth on the task's reservation; the audit event
// "zvl.crypto.fallback".
#pragma once
#include "base/kivs_config.h"
#include "crypto/kivs_crypto_file.h"
#include "crypto/kivs_crypto_types.h"

#include <QSqlDatabase>
#include <QString>

class KivsTaskFileCrypto {
public:
    KivsTaskFileCrypto(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsTaskFileCrypto(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Encrypts the plain final into "cipher/final.rado", stores and binds its metadata row, removes
    // the plain final. Reuses an existing key (another node's key-service wrap) or adopts a cipher
    // file and sidecar a stopped run left; `reused` then becomes true.
    bool encryptFinalIfConfigured(qint64 filePk, const QString &srcNode, const QString &tenantSegment,
                                  const QString &taskId, const QString &fileId, const QString &plainFinalPath,
                                  const QString &expectedPlainSha256, bool *reused, QString *err) const;
    // Upserts the row; with `bindArtifact` also registers the cipher artifact, binds it and books
    // its growth on the task's reservation, all in one savepoint.
    bool insertCryptoMeta(qint64 filePk, const QString &cipherRelPath, const KivsCryptoFileMeta &meta, QString *err,
                          bool bindArtifact) const;
    // False only when the query failed; `found` tells whether a row exists.
    bool loadOptionalCryptoMeta(qint64 filePk, KivsCryptoFileMeta *meta, QString *cipherRelPath, bool *found,
                                QString *err) const;
    // As above; a missing row is "crypto_meta_not_found".
    bool loadCryptoMeta(qint64 filePk, KivsCryptoFileMeta *meta, QString *cipherRelPath, QString *err) const;
    // Before a received file is decrypted: while the key service can open the content key of a
    // file wrapped on another node, adds this node's own local wrap ("receiver_fallback_envelope"),
    // so later decrypts work without the key service. Nothing to do (the row returned as it is)
    // for a file wrapped here, with local fallback disabled, or already wrapped for this node.
    // When the key service cannot unwrap, the row records "receiver_fallback_pending" with the
    // reason and the call fails with "key_service_unavailable". On success `meta` and
    // `cipherRelPath` (both may be null) hold the file's current metadata and cipher path.
    bool ensureReceiverFallbackEnvelope(qint64 filePk, const QString &taskId, const QString &fileId,
                                        KivsCryptoFileMeta *meta, QString *cipherRelPath, QString *err) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// The encryption of one plain final in three steps, so that it can share the reading of the final
// with other work and be kept or dropped after that work: prepare decides how (on the caller's
// connection), run writes the cipher file under its temporary name without flushing it (no
// connection used: any thread), commit makes it the cipher file and records it. Dropped without
// commit, it removes what run wrote.
class KivsFinalEncryption {
public:
    KivsFinalEncryption(const KivsConfig &config, QSqlDatabase db);
    ~KivsFinalEncryption();
    KivsFinalEncryption(const KivsFinalEncryption &) = delete;
    KivsFinalEncryption &operator=(const KivsFinalEncryption &) = delete;

    // How the final will be encrypted: under the key another node's key service wrapped, by
    // adopting the cipher file and sidecar a stopped run left for `expectedPlainSha256`, or under
    // a new key. Errors: "crypto_runtime_disabled".
    bool prepare(qint64 filePk, const QString &srcNode, const QString &tenantSegment, const QString &taskId,
                 const QString &fileId, const QString &plainFinalPath, const QString &expectedPlainSha256,
                 QString *err);
    // Whether run reads the plain final (not when a left cipher file is adopted).
    bool readsPlain() const;
    // Encrypts the plain final; every plain block read goes to `tap` as well. With `source`, the
    // plain bytes are read from there (the final as its assembly writes it, `size` bytes) rather
    // than from the final's path. Uses no database connection, so it may run on another thread.
    bool run(const KivsPlainTap &tap, QString *err, QIODevice *source = nullptr, qint64 size = 0);
    // The cipher file flushed and put in place, its metadata row stored and bound, the plain final
    // removed. `reused` (may be null): the key or the cipher file was not new.
    bool commit(bool *reused, QString *err);

private:
    enum class How { NewKey, ExistingKey, Adopt };
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    How m_how = How::NewKey;
    bool m_newKeyFallback = false;
    bool m_encrypted = false;
    bool m_committed = false;
    qint64 m_filePk = 0;
    QString m_taskId;
    QString m_fileId;
    QString m_plain;
    QString m_cipher;
    QString m_cipherRel;
    KivsCryptoFileMeta m_meta;
};
