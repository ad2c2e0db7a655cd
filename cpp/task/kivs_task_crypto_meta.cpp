// The crypto metadata of a stored task file as the task service reads it back (task_file_crypto),
// and the receiver's check that this node can unwrap the file's content key.
#include "task/kivs_task.h"

#include "base/kivs_error.h"
#include "crypto/kivs_crypto_types.h"
#include "db/kivs_db_sql.h"

#include <QJsonDocument>

bool KivsTaskService::loadOptionalCryptoMeta(qint64 filePk, KivsCryptoFileMeta *meta, QString *cipherRelPath,
                                             bool *found, QString *err) const
{
    if (found)
        *found = false;
    KivsSql q(m_db,
              QStringLiteral("SELECT COALESCE(provider, ''), preferred_provider, actual_provider, fallback_provider, "
                             "fallback_reason, provider_status, COALESCE(mode, ''), COALESCE(algorithm, ''), "
                             "frame_size, COALESCE(cipher_rel_path, ''), COALESCE(plain_sha256, ''), "
                             "COALESCE(cipher_sha256, ''), wrap_iv, wrapped_key, wrapped_key_mac, "
                             "COALESCE(local_wrap_node_id, ''), COALESCE(zvl_key_id, ''), zvl_envelope_json, "
                             "COALESCE(provider_node_id, ''), COALESCE(provider_task_id, ''), "
                             "COALESCE(provider_file_id, '') FROM task_file_crypto WHERE file_pk=? LIMIT 1"),
              {filePk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("crypto_meta_query_failed:") + q.error());
        return false;
    }
    if (!q.next())
        return true;
    if (found)
        *found = true;
    if (cipherRelPath)
        *cipherRelPath = q.value(9).toString();
    if (!meta)
        return true;
    KivsCryptoFileMeta m;
    m.provider = q.value(0).toString();
    m.preferredProvider = q.value(1).toString();
    m.actualProvider = q.value(2).toString();
    m.fallbackProvider = q.value(3).toString();
    m.fallbackReason = q.value(4).toString();
    m.providerStatus = q.value(5).toString();
    m.mode = q.value(6).toString();
    m.algorithm = q.value(7).toString();
    m.frameSize = q.value(8).isNull() ? kKivsCryptoDefaultFrameSize : q.value(8).toInt();
    m.plainSha256 = q.value(10).toString();
    m.cipherSha256 = q.value(11).toString();
    m.wrapIv = q.value(12).toByteArray();
    m.wrappedKey = q.value(13).toByteArray();
    m.wrappedKeyMac = q.value(14).toByteArray();
    m.localWrapNodeId = q.value(15).toString();
    m.zvlKeyId = q.value(16).toString();
    m.zvlEnvelope = QJsonDocument::fromJson(q.value(17).toString().toUtf8()).object();
    m.providerNodeId = q.value(18).toString();
    m.providerTaskId = q.value(19).toString();
    m.providerFileId = q.value(20).toString();
    *meta = m;
    return true;
}

bool KivsTaskService::ensureReceiverFallbackEnvelope(qint64 filePk, const QString &taskId, const QString &fileId,
                                                     KivsCryptoFileMeta *meta, QString *text, QString *err) const
{
    Q_UNUSED(filePk);
    Q_UNUSED(taskId);
    Q_UNUSED(fileId);
    kivsSetErr(text, QString());
    if (!meta) {
        kivsSetErr(err, QStringLiteral("crypto_bad_decrypt_file_request"));
        return false;
    }
    // A local wrap (or a key-service wrap this node's key service can open) unwraps here as it
    // stands. Rewrapping a key-service-only envelope under this node's local key, for a file received
    // from a node whose key service this node cannot reach, belongs to cross-node reception; until it
    // exists such a file fails its decrypt with the key service's own error, classified retryable.
    return true;
}
