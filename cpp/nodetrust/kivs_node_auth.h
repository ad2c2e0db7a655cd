// Node authentication in both directions. Inbound: a request a peer node sent through this node's
// front proxy is mapped to the peer's node id, from the proxy's client-certificate headers, the
// TCP peer and the certificate of the connection itself. Outbound: every request to a peer node
// carries this node's client certificate and accepts only the peer's pinned certificate, whose
// chain must verify with the node's revocation lists.
//
// A KivsNodeAuth holds a copy of the configuration and nothing else; it is made for one request
// or one outbound call. Files (this node's certificate, the managed peer state, the trust bundles)
// are read anew on every call, so a replaced file applies to the next request.
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_drogon_adapter.h"

#include <QList>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// The outcome of one inbound authentication.
struct NodeAuthResult {
    QString peerNodeId;  // on success only
    QString error;       // empty on success
    int status = 200;
};

// One accepted certificate of the managed peer state; fingerprints in normal form.
struct ManagedPeerIdentity {
    QString nodeId;
    QString subject;
    QString fingerprintSha1;
    QString fingerprintSha256;
};

class KivsNodeAuth {
public:
    explicit KivsNodeAuth(const KivsConfig &config) : m_config(config) {}
    template <typename... Rest>
    explicit KivsNodeAuth(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Never throws, logs or audits; every refusal is in the result.
    NodeAuthResult authenticate(const NodeAuthRequestContext &context) const;
    // Whether `nodeId` with the SHA-256 `certFingerprint` is an authorised peer.
    static bool peerAuthorized(const KivsConfig &config, const QString &nodeId, const QString &certFingerprint,
                               QString *err = nullptr);

    // ---- outbound: the same calling order everywhere ----
    // 1. build the request; 2. applyOutboundAuth (false: nothing is sent); 3. a new manager for this
    // one request with configureOutboundTransport and armOutboundTlsVerification; 4. send and wait;
    // 5. verifyOutboundTls on the finished reply before its status or body is read.
    static void configureOutboundTransport(QNetworkAccessManager *manager);
    bool applyOutboundAuth(const PeerNodeConfig &peer, QNetworkRequest *request, QString *err = nullptr) const;
    void armOutboundTlsVerification(const PeerNodeConfig &peer, QNetworkAccessManager *manager) const;
    bool verifyOutboundTls(const PeerNodeConfig &peer, QNetworkReply *reply, QString *err = nullptr) const;
    // verifyOutboundTls, except that a connection that ended before its certificate could be read
    // (HTTP status 0 and "peer_tls_certificate_missing": the peer was never reached, or went down
    // during the handshake) passes: no identity was judged, and the caller reports the transport
    // failure it is. Any certificate that was seen and refused keeps its own code.
    bool verifyReachedPeerTls(const PeerNodeConfig &peer, QNetworkReply *reply, int httpStatus,
                              QString *err = nullptr) const;

private:
    const KivsConfig &m_config;
};

// The unit's shared trust functions (also used by the outbound part and tests).
namespace kivs_node_auth {
// The managed peer state file is read whole; a larger file is refused rather than cut short.
inline constexpr qint64 kMaxPeerStateBytes = 1048576;
// Whether peers are authorised by the managed peer state (administered peers with their
// certificate files) rather than by the configuration's allowed peers.
bool isManaged(const NodeAuthConfig &nodeAuth);
QString normalizedFingerprint(const QString &fingerprint);
bool isRevoked(const NodeAuthConfig &nodeAuth, const QString &fingerprint);
bool loadManagedPeerIdentities(const NodeAuthConfig &nodeAuth, QList<ManagedPeerIdentity> *identities,
                               QString *err = nullptr);
} // namespace kivs_node_auth
