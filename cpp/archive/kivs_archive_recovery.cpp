// Rebuilding a lost plain source from the file's cipher file, into a temporary on the archive
// volume, checked against the file's hash. A failed recovery never leaves a partial plain file.
#include "archive/kivs_archive_internal.h"
#include "archive/kivs_archive_volume.h"

#include "base/kivs_error.h"
#include "base/kivs_storage_paths.h"
#include "crypto/kivs_crypto.h"
#include "db/kivs_db_sql.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace kivsarchive {

// Loads the crypto metadata stored for one file, picks its cipher file, decrypts it to the target
// path and hashes what was written. The checks that need no decryption come first, so missing
// metadata, a conflicting hash, a missing cipher or an incomplete configuration ends the call
// before anything at the target is touched. outPath and outSha256 must not be null, and they are
// set only after the last check has passed.
bool recoverHistoricalArchiveSource(const KivsConfig &config, QSqlDatabase db, const ArchiveSourceRecovery &source,
                                    QString *outPath, QString *outSha256, QString *err,
                                    const std::function<void(const QString &)> &progress)
{
    const qint64 filePk = source.filePk;
    const QString &srcNode = source.srcNode;
    const QString &tenantSegment = source.tenantSegment;
    const QString &taskId = source.taskId;
    const QString &fileId = source.fileId;
    const QString &targetPath = source.targetPath;
    const QString &expectedPlainSha256 = source.expectedPlainSha256;
    KivsCryptoFileMeta meta;
    QString cipherRelPath;
    {
        // The column order is tied to the numbered q.value() reads below, 0 to 20: a column added
        // in the middle shifts all reads after it. Rows with null preferred_provider or
        // actual_provider take the value of provider.
        KivsSql q(db,
                  QStringLiteral("SELECT provider, mode, algorithm, frame_size, plain_sha256, cipher_sha256, wrap_iv, "
                                 "wrapped_key, wrapped_key_mac, COALESCE(preferred_provider, provider), "
                                 "COALESCE(actual_provider, provider), COALESCE(fallback_provider, 'rado'), "
                                 "COALESCE(fallback_reason, ''), COALESCE(provider_status, ''), "
                                 "COALESCE(local_wrap_node_id, ''), COALESCE(zvl_key_id, ''), "
                                 "COALESCE(zvl_envelope_json, '{}'), COALESCE(provider_node_id, ''), "
                                 "COALESCE(provider_task_id, ''), COALESCE(provider_file_id, ''), "
                                 "COALESCE(cipher_rel_path, '') FROM task_file_crypto WHERE file_pk=? LIMIT 1"),
                  {filePk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("archive_recovery_crypto_query_failed:%1").arg(q.error()));
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("archive_recovery_crypto_missing"));
            return false;
        }
        meta.provider = q.value(0).toString();
        meta.mode = q.value(1).toString();
        meta.algorithm = q.value(2).toString();
        // A NULL frame size keeps the default of the meta struct, where toInt() would have put 0.
        if (!q.value(3).isNull())
            meta.frameSize = q.value(3).toInt();
        meta.plainSha256 = q.value(4).toString();
        meta.cipherSha256 = q.value(5).toString();
        meta.wrapIv = q.value(6).toByteArray();
        meta.wrappedKey = q.value(7).toByteArray();
        meta.wrappedKeyMac = q.value(8).toByteArray();
        meta.preferredProvider = q.value(9).toString();
        meta.actualProvider = q.value(10).toString();
        meta.fallbackProvider = q.value(11).toString();
        meta.fallbackReason = q.value(12).toString();
        meta.providerStatus = q.value(13).toString();
        meta.localWrapNodeId = q.value(14).toString();
        meta.zvlKeyId = q.value(15).toString();
        QJsonParseError parseError;
        const QJsonDocument envelope = QJsonDocument::fromJson(q.value(16).toString().toUtf8(), &parseError);
        // An envelope that does not parse, or is not an object, is left out here without ending
        // the recovery.
        if (parseError.error == QJsonParseError::NoError && envelope.isObject())
            meta.zvlEnvelope = envelope.object();
        meta.providerNodeId = q.value(17).toString();
        meta.providerTaskId = q.value(18).toString();
        meta.providerFileId = q.value(19).toString();
        cipherRelPath = q.value(20).toString();
    }
    // An early test that spares a decrypt. It needs both hashes, so if either is empty the
    // decision is left to the measured hash at the end. The comparison is exact, letter case
    // included.
    if (!expectedPlainSha256.isEmpty() && !meta.plainSha256.isEmpty() && expectedPlainSha256 != meta.plainSha256) {
        kivsSetErr(err, QStringLiteral("archive_recovery_hash_mismatch"));
        return false;
    }
    const QString defaultCipher = cipherPath(config, srcNode, tenantSegment, taskId, fileId);
    QString cipher;
    // A stored relative path is taken only while it stays below the data root.
    if (!cipherRelPath.isEmpty()) {
        const QString root = QDir::cleanPath(config.dataRoot);
        // cleanPath folds ".." before the root test: with root /data, a stored "a/../../x" becomes
        // /x and is then refused as outside the root.
        const QString stored = QDir::cleanPath(root + QLatin1Char('/') + cipherRelPath);
        if (isCanonicalFileInsideRoot(root, stored) && QFileInfo(stored).isFile())
            cipher = stored;
    }
    // The computed path also serves when the stored one lies outside the root or no longer names a
    // file.
    if (cipher.isEmpty() && !defaultCipher.isEmpty() && QFileInfo(defaultCipher).isFile())
        cipher = defaultCipher;
    if (cipher.isEmpty()) {
        kivsSetErr(err, QStringLiteral("archive_recovery_cipher_missing"));
        return false;
    }
    const CryptoConfig &crypto = config.crypto;
    // The library path is needed for the "rado" bulk provider, the master key path for every
    // provider setting except "zvlRequired".
    if ((crypto.bulkProvider == QLatin1String("rado") && crypto.libPath.isEmpty())
        || (crypto.provider != QLatin1String("zvlRequired") && crypto.masterKeyPath.isEmpty())) {
        kivsSetErr(err, QStringLiteral("archive_recovery_crypto_not_configured"));
        return false;
    }
    RadoCryptoProvider provider;
    if (!provider.load(crypto, err))
        return false;
    // The key store and the file service are given pointers to the objects declared before them,
    // so this order of declaration keeps those alive longest.
    KivsLocalKeyStore keyStore(&provider);
    KivsCryptoFileService files(&provider, &keyStore, &crypto);
    files.setEnvelopeContext(config.nodeId, taskId, fileId);
    if (!ensureParentDir(targetPath, err))
        return false;
    // Whatever an earlier attempt left at the target goes first, and it stays gone even if the
    // decrypt fails.
    QFile::remove(targetPath);
    QString decryptErr;
    // A long decrypt keeps reporting, as the copy does.
    const KivsCryptoProgress report = [&progress](qint64, qint64, const QString &, QString *) {
        if (progress)
            progress(QStringLiteral("copying"));
        return true;
    };
    if (!files.decryptFile(cipher, targetPath, crypto.masterKeyPath, meta, -1, report, &decryptErr)) {
        QFile::remove(targetPath);
        kivsSetErr(err, decryptErr);
        return false;
    }
    QString hashErr;
    // The hash is read back from the finished file, so it covers what reached the disk. An empty
    // result means that the file could not be hashed.
    const QString measured = sha256FileHex(targetPath, &hashErr);
    if (measured.isEmpty()) {
        QFile::remove(targetPath);
        kivsSetErr(err, hashErr);
        return false;
    }
    // Same error code as the early test, but here the target has been written and must be removed.
    // With no expected hash, the caller just gets the measured one.
    if (!expectedPlainSha256.isEmpty() && expectedPlainSha256 != measured) {
        QFile::remove(targetPath);
        kivsSetErr(err, QStringLiteral("archive_recovery_hash_mismatch"));
        return false;
    }
    *outPath = targetPath;
    *outSha256 = measured;
    return true;
}

} // namespace kivsarchive
