// The crypto envelope of a received file: the metadata the source keeps beside its cipher file,
// checked for completeness, admitted only where this tenant may use the key service, made usable
// with this node's keys, and stored as the file's own metadata. The cipher bytes arrive later with
// the chunk pulls; nothing here touches them.
#include "xfer/kivs_xfer.h"

#include "base/kivs_error.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "crypto/kivs_crypto.h"
#include "modules/kivs_module_capability.h"
#include "task/kivs_task.h"
#include "task/kivs_task_file_crypto.h"
#include "task/kivs_task_crypto_meta.h"

#include <QDir>

namespace {

const QString kZvl = QStringLiteral("zvl-client");

QString textOr(const QJsonObject &json, const char *key, const QString &otherwise = QString())
{
    const QJsonValue v = json.value(QLatin1String(key));
    return v.isString() ? v.toString() : otherwise;
}

bool usesKeyService(const KivsCryptoFileMeta &meta)
{
    return meta.actualProvider == kZvl || meta.provider == kZvl;
}

} // namespace

bool cryptoMetaFromXferEnvelope(const QJsonObject &envelope, KivsCryptoFileMeta *meta, QString *cipherRelPath)
{
    // The envelope is the sidecar's own JSON form with the cipher path added: the sidecar reader
    // holds every rule of the record; the path is what the descriptor adds.
    KivsCryptoFileMeta m;
    if (!cryptoMetaFromJson(envelope, &m))
        return false;
    const QString rel = textOr(envelope, "cipherRelPath");
    if (rel.isEmpty())
        return false;
    *meta = m;
    *cipherRelPath = rel;
    return true;
}

bool rewrapCryptoMetaForReceiver(const KivsConfig &config, const QString &taskId, const QString &fileId,
                                 KivsCryptoFileMeta *meta, QString *err)
{
    if (!usesKeyService(*meta))
        return true; // wrapped only locally: nothing the key service could add
    const bool required = config.crypto.provider == QLatin1String("zvlRequired");
    if (meta->zvlEnvelope.isEmpty()) {
        meta->providerStatus = required ? QStringLiteral("zvl_required_pending")
                                        : QStringLiteral("receiver_fallback_pending");
        meta->fallbackReason = required ? QStringLiteral("zvl_bad_envelope")
                                        : QStringLiteral("receiver_fallback_envelope_missing");
        return true;
    }
    RadoCryptoProvider provider;
    if (!provider.load(config.crypto, err))
        return false;
    KivsLocalKeyStore keyStore(&provider);
    SecureBytes masterKey;
    if (!required && !keyStore.loadOrCreate(config.crypto.masterKeyPath, &masterKey, err))
        return false;
    KivsEnvelopeKeyService envelope(&provider, &keyStore, &config.crypto);
    envelope.setContext(config.nodeId, taskId, fileId);
    SecureBytes contentKey;
    QString unwrapErr;
    if (!envelope.unwrapContentKey(masterKey, *meta, &contentKey, &unwrapErr)) {
        // The file is still received; its metadata records what remains to be done.
        if (required) {
            meta->providerStatus = QStringLiteral("zvl_required_pending");
            meta->fallbackReason = unwrapErr.isEmpty() ? QStringLiteral("zvl_unavailable") : unwrapErr;
        } else {
            meta->providerStatus = QStringLiteral("receiver_fallback_pending");
            meta->fallbackReason = unwrapErr.isEmpty()
                                       ? QStringLiteral("receiver_zvl_unavailable")
                                       : QStringLiteral("receiver_fallback_envelope_pending:%1").arg(unwrapErr);
        }
        return true;
    }
    if (required) {
        meta->fallbackProvider = QStringLiteral("none");
        meta->fallbackReason.clear();
        meta->providerStatus = QStringLiteral("zvl");
        meta->wrapIv.clear();
        meta->wrappedKey.clear();
        meta->wrappedKeyMac.clear();
        meta->localWrapNodeId.clear();
        return true;
    }
    if (!envelope.rewrapLocalFallback(masterKey, contentKey, meta, err))
        return false;
    meta->providerStatus = QStringLiteral("receiver_fallback_envelope");
    return true;
}

bool importXferCryptoEnvelope(const KivsConfig &config, QSqlDatabase db, const QString &srcNode, qint64 tenantId,
                              const QString &taskId, qint64 filePk, const QJsonObject &fileEntry, QString *err,
                              int *status)
{
    const QJsonValue version = fileEntry.value(QStringLiteral("cryptoEnvelopeVersion"));
    KivsCryptoFileMeta meta;
    QString cipherRel;
    if (!version.isDouble() || version.toDouble() != 1.0
        || !cryptoMetaFromXferEnvelope(fileEntry.value(QStringLiteral("cryptoEnvelope")).toObject(), &meta,
                                       &cipherRel)) {
        kivsFail(err, status, QStringLiteral("bad_xfer_crypto_envelope"), 400);
        return false;
    }
    if (usesKeyService(meta)
        && !KivsModuleCapabilityService(config, db).isModuleEnabled(tenantId, QStringLiteral("quantum_crypto"))) {
        kivsFail(err, status, QStringLiteral("receiver_quantum_crypto_not_authorized"), 409);
        return false;
    }
    const QString fileId = fileEntry.value(QStringLiteral("fileId")).toString();
    const QString localCipher = cipherPath(config, srcNode, tenantStorageSegment(tenantId), taskId, fileId);
    if (localCipher.isEmpty()) {
        kivsFail(err, status, QStringLiteral("bad_xfer_crypto_envelope"), 400);
        return false;
    }
    cipherRel = QDir(config.dataRoot).relativeFilePath(localCipher);
    QString stepErr;
    if (!rewrapCryptoMetaForReceiver(config, taskId, fileId, &meta, &stepErr)) {
        kivsFail(err, status, stepErr, 500);
        return false;
    }
    const QString expected = meta.fallbackProvider == QLatin1String("none") ? QStringLiteral("zvl")
                                                                             : QStringLiteral("receiver_fallback_envelope");
    if (meta.providerStatus != expected && meta.fallbackReason.isEmpty())
        meta.fallbackReason = QStringLiteral("receiver_fallback_envelope_pending");
    // The cipher file is not here yet: the row is stored without a cipher artifact.
    if (!KivsTaskFileCrypto(config, db).insertCryptoMeta(filePk, cipherRel, meta, &stepErr, false)) {
        kivsFail(err, status, stepErr, 500);
        return false;
    }
    return true;
}
