// How a file's 48-byte content key is protected and recovered.
//
// Wrapping follows crypto.provider:
//   "zvlRequired"  key-service envelope only (fallbackProvider "none"); needs crypto.zvl.enabled
//                  ("zvl_config_incomplete"); a key-service failure fails the wrap.
//   "zvlPreferred" with the key service enabled: local wrap first, then the key service; when it
//                  fails the wrap still succeeds on the local wrap with providerStatus
//                  "fallback" and fallbackReason the key service's error.
//   otherwise      local wrap only (providerStatus "local").
// Unwrapping prefers the key service when the metadata carries an envelope and falls back to the
// local wrap only where the metadata allows it (fallbackProvider not "none") and the local wrap
// belongs to this node (receiver rule). Everything decided is written into the metadata.
//
// Key-service calls pass the process-wide call gate. A caller that has a local fallback is
// refused at once while another call is in flight and falls back; one without a fallback waits
// for the gate up to crypto.zvl.timeoutMs.
//
// A service belongs to one operation on one thread.
#pragma once
#include "base/kivs_config.h"
#include "crypto/kivs_crypto_types.h"

#include <QString>

class RadoCryptoProvider;
class KivsLocalKeyStore;
class ZvlSessionKeyProvider;

class KivsEnvelopeKeyService {
public:
    // `cryptoConfig` may be null: local wraps only.
    KivsEnvelopeKeyService(RadoCryptoProvider *provider, KivsLocalKeyStore *localKeyStore,
                           const CryptoConfig *cryptoConfig);

    // This node's id (the configuration's nodeId) and the task and file being protected.
    void setContext(const QString &nodeId, const QString &taskId, const QString &fileId);

    // Protects a new content key and fills the provider fields of `meta`. The master key may be
    // empty under "zvlRequired". A failed wrap may leave `meta` partly written: wrap into a
    // scratch record.
    bool wrapContentKey(const SecureBytes &masterKey, const SecureBytes &contentKey, KivsCryptoFileMeta *meta,
                        QString *err = nullptr);
    // Recovers the content key; lastUnwrapProvider and lastFallbackReason say how.
    bool unwrapContentKey(const SecureBytes &masterKey, const KivsCryptoFileMeta &meta, SecureBytes *contentKey,
                          QString *err = nullptr);
    // Adds this node's local wrap to metadata received from another node ("local_fallback_disabled"
    // under "zvlRequired" or for fallbackProvider "none"); every other field stays.
    bool rewrapLocalFallback(const SecureBytes &masterKey, const SecureBytes &contentKey, KivsCryptoFileMeta *meta,
                             QString *err = nullptr);
    bool localWrap(const SecureBytes &masterKey, const SecureBytes &contentKey, KivsCryptoFileMeta *meta,
                   QString *err = nullptr);
    bool localUnwrap(const SecureBytes &masterKey, const KivsCryptoFileMeta &meta, SecureBytes *contentKey,
                     QString *err = nullptr);

    // "zvl-client" or "rado" after a successful unwrap, else empty.
    QString lastUnwrapProvider() const { return m_lastUnwrapProvider; }
    // The key service's error when a successful unwrap had to use the local wrap after trying it.
    QString lastFallbackReason() const { return m_lastFallbackReason; }

private:
    QString configuredProvider() const;
    bool keyServiceEnabled() const;
    int zvlTimeoutMs() const;
    int zvlCircuitSeconds() const;
    // Admits a key-service call (waiting for the gate when `mayWait`) and obtains the process
    // provider; false with the reason, the call already ended when the provider could not be had.
    ZvlSessionKeyProvider *admitKeyServiceCall(bool mayWait, QString *reason);
    bool localPathAllowed(const KivsCryptoFileMeta &meta) const;

    RadoCryptoProvider *m_provider = nullptr;
    KivsLocalKeyStore *m_localKeyStore = nullptr;
    const CryptoConfig *m_config = nullptr;
    QString m_nodeId;
    QString m_taskId;
    QString m_fileId;
    QString m_lastUnwrapProvider;
    QString m_lastFallbackReason;
};
