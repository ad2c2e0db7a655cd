/*
 * Chooses between an external key service and a wrap under the node's master key for protecting a
 * content key, then carries out the wrap or the unwrap. Wrapping makes the local wrap first,
 * unless policy rules it out, and then tries the service; unwrapping tries the service first and
 * the local wrap second. Both reach the service through one admission step and carry its error
 * text along, to be reported or recorded if the local wrap takes over. The node id must be set
 * beforehand, because it is stamped into local wraps and later decides whether one may be opened
 * here.
 */
#include "crypto/kivs_envelope_key.h"

#include "base/kivs_error.h"
#include "crypto/kivs_local_key_store.h"
#include "crypto/kivs_rado_provider.h"
#include "crypto/kivs_zvl.h"

using namespace kivscrypto;

namespace {

// Either field is enough. A provider of "zvlPreferred" counts only when actualProvider names the
// service, and a record written after a fallback has "rado" in both, so it does not count.
bool carriesZvlProvider(const KivsCryptoFileMeta &meta)
{
    return meta.actualProvider == kProviderZvlClient || meta.provider == kProviderZvlClient;
}

} // namespace

KivsEnvelopeKeyService::KivsEnvelopeKeyService(RadoCryptoProvider *provider, KivsLocalKeyStore *localKeyStore,
                                               const CryptoConfig *cryptoConfig)
    : m_provider(provider), m_localKeyStore(localKeyStore), m_config(cryptoConfig)
{
}

// Call this before wrapping or unwrapping. With an empty node id, localPathAllowed accepts any
// record, whichever node made its wrap.
void KivsEnvelopeKeyService::setContext(const QString &nodeId, const QString &taskId, const QString &fileId)
{
    m_nodeId = nodeId;
    m_taskId = taskId;
    m_fileId = fileId;
}

QString KivsEnvelopeKeyService::configuredProvider() const
{
    return m_config ? m_config->provider : kProviderRado;
}

bool KivsEnvelopeKeyService::keyServiceEnabled() const
{
    return m_config && m_config->zvl.enabled;
}

// The value returned without a configuration never times a call: both callers of
// admitKeyServiceCall first check keyServiceEnabled, which is false then.
int KivsEnvelopeKeyService::zvlTimeoutMs() const
{
    return m_config ? m_config->zvl.timeoutMs : 1;
}

int KivsEnvelopeKeyService::zvlCircuitSeconds() const
{
    return m_config ? m_config->zvl.circuitOpenSeconds : 1;
}

// Needs a configuration, since it reads m_config directly. Null means either that the call was not
// admitted or that the provider could not be loaded; callers treat both like a failed service
// call.
ZvlSessionKeyProvider *KivsEnvelopeKeyService::admitKeyServiceCall(bool mayWait, QString *reason)
{
    const bool admitted = mayWait ? zvlBeginCallWaiting(zvlTimeoutMs(), reason) : zvlBeginCall(reason);
    if (!admitted)
        return nullptr;
    // The process provider is obtained only after admission: its first use runs the SDK's
    // initialisation, which must not overlap another SDK call.
    QString loadErr;
    ZvlSessionKeyProvider *zvl = zvlProcessProvider(m_config->zvl, &loadErr);
    if (!zvl) {
        // The caller gets null and has no provider to call, so the admitted call has to be ended
        // here.
        zvlFinishCall(true, zvlCircuitSeconds());
        *reason = loadErr;
    }
    return zvl;
}

bool KivsEnvelopeKeyService::wrapContentKey(const SecureBytes &masterKey, const SecureBytes &contentKey,
                                            KivsCryptoFileMeta *meta, QString *err)
{
    if (!m_provider || !m_localKeyStore || !meta) {
        kivsSetErr(err, QStringLiteral("crypto_bad_envelope_service"));
        return false;
    }
    const QString configured = configuredProvider();
    meta->preferredProvider = configured;
    meta->providerNodeId = m_nodeId;
    meta->providerTaskId = m_taskId;
    meta->providerFileId = m_fileId;
    const bool required = configured == kProviderZvlRequired;
    if (required) {
        // This value travels with the record: unwrapContentKey and rewrapLocalFallback both read
        // it and refuse the local path.
        meta->fallbackProvider = kFallbackNone;
        if (!keyServiceEnabled()) {
            kivsSetErr(err, QStringLiteral("zvl_config_incomplete"));
            return false;
        }
    } else {
        // Made before the service is tried, so a service failure further down needs no more key
        // work. If this wrap fails, the whole operation fails without asking the service.
        if (!localWrap(masterKey, contentKey, meta, err))
            return false;
        meta->fallbackProvider = kProviderRado;
        if (!(configured == kProviderZvlPreferred && keyServiceEnabled())) {
            meta->provider = kProviderRado;
            meta->actualProvider = kProviderRado;
            // Replaces the policy noted above: "zvlPreferred" with the service disabled is
            // recorded as "rado", just like a purely local setup.
            meta->preferredProvider = kProviderRado;
            meta->providerStatus = kStatusLocal;
            return true;
        }
    }

    // Under "zvlRequired" nothing can stand in for the key service, so the caller waits for a
    // call in flight instead of failing because of it.
    QString reason;
    if (ZvlSessionKeyProvider *zvl = admitKeyServiceCall(required, &reason)) {
        // Results go into locals first, so a failed call leaves the record's key id and envelope
        // as they were.
        QJsonObject envelope;
        QString keyId;
        const bool wrapped = zvl->wrapContentKeyWithZvl(contentKey, &envelope, &keyId, &reason);
        zvlDiagnosticStage("wrap.output.return");
        if (wrapped) {
            meta->provider = kProviderZvlClient;
            meta->actualProvider = kProviderZvlClient;
            meta->providerStatus = kStatusZvl;
            meta->zvlKeyId = keyId;
            meta->zvlEnvelope = envelope;
            return true;
        }
    }
    if (reason.isEmpty())
        reason = QStringLiteral("zvl_unavailable");
    if (required) {
        kivsSetErr(err, reason);
        return false;
    }
    // The local wrap is already in the record, so only the labels change. With "rado" in both
    // provider fields, a later unwrap goes straight to the local wrap.
    meta->provider = kProviderRado;
    meta->actualProvider = kProviderRado;
    meta->providerStatus = kStatusFallback;
    meta->fallbackReason = reason;
    return true;
}

// The wrap's own node id decides when present: a wrap from node A is refused on node B. Without
// one, refusal needs a known origin that differs from this node and a record naming the key
// service. So origin A on node B is refused for "zvl-client" but allowed for "rado", where the MAC
// check in the key store decides.
bool KivsEnvelopeKeyService::localPathAllowed(const KivsCryptoFileMeta &meta) const
{
    const QString wrapNode = meta.localWrapNodeId.trimmed();
    const QString origin = meta.providerNodeId.trimmed();
    const QString self = m_nodeId;
    if (!wrapNode.isEmpty())
        return self.isEmpty() || self == wrapNode;
    return origin.isEmpty() || self.isEmpty() || self == origin || !carriesZvlProvider(meta);
}

bool KivsEnvelopeKeyService::unwrapContentKey(const SecureBytes &masterKey, const KivsCryptoFileMeta &meta,
                                              SecureBytes *contentKey, QString *err)
{
    // Cleared before any check, so a failed unwrap cannot show the result of an earlier one.
    m_lastUnwrapProvider.clear();
    m_lastFallbackReason.clear();
    if (!m_provider || !m_localKeyStore || !contentKey) {
        kivsSetErr(err, QStringLiteral("crypto_bad_envelope_service"));
        return false;
    }
    const bool fallbackAllowed = meta.fallbackProvider != kFallbackNone;
    const bool hasEnvelope = carriesZvlProvider(meta) && !meta.zvlEnvelope.isEmpty();
    bool attempted = false;
    QString reason;

    bool useKeyService = hasEnvelope;
    if (!hasEnvelope) {
        if (!fallbackAllowed) {
            kivsSetErr(err, QStringLiteral("zvl_bad_envelope"));
            return false;
        }
    } else if (!keyServiceEnabled()) {
        if (!fallbackAllowed) {
            kivsSetErr(err, QStringLiteral("zvl_config_incomplete"));
            return false;
        }
        // A disabled service does not count as an attempt, so lastFallbackReason stays empty even
        // though the record has an envelope.
        useKeyService = false;
    }

    if (useKeyService) {
        attempted = true;
        // Only a caller with no usable local wrap waits for a call in flight.
        const bool localFallback = fallbackAllowed && localPathAllowed(meta);
        if (ZvlSessionKeyProvider *zvl = admitKeyServiceCall(!localFallback, &reason)) {
            const bool unwrapped = zvl->unwrapContentKeyWithZvl(meta.zvlEnvelope, contentKey, &reason);
            zvlDiagnosticStage("unwrap.output.return");
            if (unwrapped) {
                m_lastUnwrapProvider = kProviderZvlClient;
                return true;
            }
        }
        // A record that permits fallback continues even when its local wrap belongs to another
        // node; the check below then fails and appends the service's reason to the error code.
        if (!fallbackAllowed) {
            kivsSetErr(err, reason.isEmpty() ? QStringLiteral("zvl_unavailable") : reason);
            return false;
        }
    }

    // The local path: only a local wrap made by this node can be used here.
    if (!localPathAllowed(meta)) {
        if (attempted)
            kivsSetErr(err, QStringLiteral("receiver_fallback_envelope_missing:%1")
                            .arg(reason.isEmpty() ? QStringLiteral("receiver_zvl_unavailable") : reason));
        else
            kivsSetErr(err, QStringLiteral("receiver_fallback_envelope_missing"));
        return false;
    }
    if (!localUnwrap(masterKey, meta, contentKey, err))
        return false;
    m_lastUnwrapProvider = kProviderRado;
    if (attempted && !reason.isEmpty())
        m_lastFallbackReason = reason;
    return true;
}

// Expects a content key already recovered, usually by unwrapContentKey. The provider fields stay,
// so the service is still tried first where the record has an envelope.
bool KivsEnvelopeKeyService::rewrapLocalFallback(const SecureBytes &masterKey, const SecureBytes &contentKey,
                                                 KivsCryptoFileMeta *meta, QString *err)
{
    if (!m_provider || !m_localKeyStore || !meta) {
        kivsSetErr(err, QStringLiteral("crypto_bad_envelope_service"));
        return false;
    }
    if ((m_config && m_config->provider == kProviderZvlRequired) || meta->fallbackProvider == kFallbackNone) {
        kivsSetErr(err, QStringLiteral("local_fallback_disabled"));
        return false;
    }
    return localWrap(masterKey, contentKey, meta, err);
}

bool KivsEnvelopeKeyService::localWrap(const SecureBytes &masterKey, const SecureBytes &contentKey,
                                       KivsCryptoFileMeta *meta, QString *err)
{
    if (!meta || !m_localKeyStore) {
        kivsSetErr(err, QStringLiteral("crypto_bad_local_wrap_request"));
        return false;
    }
    // Written into the record only when complete, so a local wrap is never half replaced.
    QByteArray iv;
    QByteArray wrapped;
    QByteArray mac;
    if (!m_localKeyStore->wrapContentKey(masterKey, contentKey, &iv, &wrapped, &mac, err))
        return false;
    // These four fields belong together: the node id must name the node whose master key made the
    // other three, or localPathAllowed would judge the wrap wrongly.
    meta->wrapIv = iv;
    meta->wrappedKey = wrapped;
    meta->wrappedKeyMac = mac;
    meta->localWrapNodeId = m_nodeId;
    return true;
}

// Does not check which node made the wrap; unwrapContentKey does that first. A wrap made under a
// different master key fails the key store's MAC check before anything is decrypted, and
// contentKey is left untouched.
bool KivsEnvelopeKeyService::localUnwrap(const SecureBytes &masterKey, const KivsCryptoFileMeta &meta,
                                         SecureBytes *contentKey, QString *err)
{
    if (!m_localKeyStore) {
        kivsSetErr(err, QStringLiteral("crypto_bad_local_wrap_request"));
        return false;
    }
    return m_localKeyStore->unwrapContentKey(masterKey, meta.wrapIv, meta.wrappedKey, meta.wrappedKeyMac, contentKey,
                                             err);
}
