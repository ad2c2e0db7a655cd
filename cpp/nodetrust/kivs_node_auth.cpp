// Inbound node authentication behind the trusted front proxy, and the trust functions both
// directions share: the fingerprint form, the revocation list and the managed peer state.
#include "nodetrust/kivs_node_auth.h"

#include "base/kivs_error.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>

namespace kivs_node_auth {

// Only the exact, case-sensitive text selects the managed state. With any other value, an empty
// one included, peers are judged by allowedPeers and peerCertificateSubjects instead.
bool isManaged(const NodeAuthConfig &n)
{
    return n.peerAuthorizationSource == QLatin1String("managedState");
}

namespace {

// SHA-256 of this node's own certificate (the first of its file), the one the proxy presents on
// the node listener; empty when the file cannot be read or holds none.
QString ownCertificateFingerprint(const QString &path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    const QList<QSslCertificate> certs = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certs.isEmpty() || certs.first().isNull())
        return {};
    // Lower-case hex without colons, the same form normalizedFingerprint gives, so authenticate
    // can compare the two as plain text.
    return QString::fromLatin1(certs.first().digest(QCryptographicHash::Sha256).toHex());
}

bool fromTrustedProxy(const NodeAuthConfig &n, const QHostAddress &peer)
{
    for (const QString &entry : n.trustedProxyIps) {
        QHostAddress address;
        // Strict: 127.0.0.1 and ::ffff:127.0.0.1 are different addresses here.
        if (address.setAddress(entry.trimmed()) && address == peer)
            return true;
    }
    return false;
}

NodeAuthResult refused(const char *code, int status)
{
    NodeAuthResult r;
    r.error = QString::fromLatin1(code);
    r.status = status;
    return r;
}

} // namespace

// Brings the usual spellings of a digest to one form, so " AB:CD:01" becomes "abcd01". Length and
// hex digits are not checked here; loadManagedPeerIdentities checks the length itself.
QString normalizedFingerprint(const QString &fingerprint)
{
    return fingerprint.trimmed().toLower().remove(QLatin1Char(':'));
}

// The comparison is between texts, so an entry matches only a fingerprint made with the same
// digest. The outbound checks pass a SHA-256, while authenticate passes the client fingerprint as
// the request context holds it.
bool isRevoked(const NodeAuthConfig &nodeAuth, const QString &fingerprint)
{
    const QString n = normalizedFingerprint(fingerprint);
    // Without this return a blank list entry would equal a missing fingerprint and report it as
    // revoked.
    if (n.isEmpty())
        return false;
    for (const QString &entry : nodeAuth.revokedPeerFingerprints) {
        if (normalizedFingerprint(entry) == n)
            return true;
    }
    return false;
}

// All or nothing: the output is cleared first and filled only after the last entry has passed, so
// one bad entry refuses the whole file and no caller works with half a list. The "unavailable"
// code stands for a file that cannot be read or is too large, the "invalid" code for content that
// does not fit.
bool loadManagedPeerIdentities(const NodeAuthConfig &nodeAuth, QList<ManagedPeerIdentity> *identities, QString *err)
{
    identities->clear();
    QFile file(nodeAuth.peerStatePath);
    if (nodeAuth.peerStatePath.isEmpty() || !file.open(QIODevice::ReadOnly) || file.size() > kMaxPeerStateBytes) {
        kivsSetErr(err, QStringLiteral("node_mtls_peer_state_unavailable"));
        return false;
    }
    // Asks for one byte more than allowed, since the file may have grown after size() was read. A
    // result of 1048577 bytes shows that and is refused.
    const QByteArray bytes = file.read(kMaxPeerStateBytes + 1);
    if (bytes.size() > kMaxPeerStateBytes || file.error() != QFileDevice::NoError) {
        kivsSetErr(err, QStringLiteral("node_mtls_peer_state_unavailable"));
        return false;
    }
    const QString invalid = QStringLiteral("node_mtls_peer_state_invalid");
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject()) {
        kivsSetErr(err, invalid);
        return false;
    }
    const QJsonObject root = doc.object();
    // A missing or non-numeric schema reads as 0 and fails like any other number but 1. An empty
    // peers array passes and gives an empty list, which authorises no one.
    if (root.value(QStringLiteral("schema")).toInteger(0) != 1 || !root.value(QStringLiteral("peers")).isArray()) {
        kivsSetErr(err, invalid);
        return false;
    }
    QList<ManagedPeerIdentity> read;
    for (const QJsonValue &value : root.value(QStringLiteral("peers")).toArray()) {
        if (!value.isObject()) {
            kivsSetErr(err, invalid);
            return false;
        }
        const QJsonObject o = value.toObject();
        ManagedPeerIdentity id;
        id.nodeId = o.value(QStringLiteral("nodeId")).toString().trimmed();
        id.subject = o.value(QStringLiteral("subject")).toString().trimmed();
        id.fingerprintSha1 = normalizedFingerprint(o.value(QStringLiteral("fingerprintSha1")).toString());
        id.fingerprintSha256 = normalizedFingerprint(o.value(QStringLiteral("fingerprintSha256")).toString());
        // Sizes are taken after normalising: a SHA-1 is 20 bytes, so 40 hex digits, and its
        // 59-character form with colons also ends up at 40. A SHA-256 is 32 bytes, so 64 digits.
        if (id.nodeId.isEmpty() || id.subject.isEmpty() || id.fingerprintSha1.size() != 40
            || id.fingerprintSha256.size() != 64) {
            kivsSetErr(err, invalid);
            return false;
        }
        // Entries with the same nodeId are all kept, which lets one peer hold two certificates
        // during a change.
        read.append(id);
    }
    *identities = read;
    return true;
}

} // namespace kivs_node_auth

using namespace kivs_node_auth;

// The order of the checks matters. The client certificate values in the context mean something
// only if the front proxy set them, so the sender's address and the proxy's certificate are
// checked before any of them is used. Setup problems answer 503 or 500, a refused caller 401 or
// 403.
NodeAuthResult KivsNodeAuth::authenticate(const NodeAuthRequestContext &context) const
{
    const NodeAuthConfig &n = m_config.nodeAuth;
    if (n.mode != KivsNodeAuthMode::Mtls)
        return n.mode == KivsNodeAuthMode::Disabled ? refused("node_auth_disabled", 503)
                                                    : refused("bad_node_auth_mode", 500);
    // The CA path only has to be set; the file is not opened here, because the proxy has already
    // verified the client's chain and reports the outcome in clientVerify.
    if (n.trustedCaPath.isEmpty() || n.trustedProxyIps.isEmpty())
        return refused("node_mtls_not_configured", 503);
    const bool managed = isManaged(n);
    // Under the managed source the state file supplies both ids and subjects, so the two
    // configured collections may be empty.
    if (!managed && (n.allowedPeers.isEmpty() || n.peerCertificateSubjects.isEmpty()))
        return refused("node_mtls_not_configured", 503);
    if (!fromTrustedProxy(n, context.peerAddress))
        return refused("node_proxy_not_trusted", 403);

    const QString presented = normalizedFingerprint(context.proxyCertificateFingerprint);
    if (presented.isEmpty())
        return refused("node_proxy_tls_certificate_required", 403);
    const QString expected = ownCertificateFingerprint(n.clientCertificatePath);
    // An unreadable own certificate gives an empty expected value, which has to refuse as well:
    // there is nothing to compare the proxy's certificate with.
    if (expected.isEmpty() || presented != expected)
        return refused("node_proxy_tls_certificate_mismatch", 403);

    // nginx reports SUCCESS, NONE or FAILED with a reason. The whole text is compared, so anything
    // but SUCCESS is refused.
    if (context.clientVerify.compare(QLatin1String("SUCCESS"), Qt::CaseInsensitive) != 0)
        return refused("node_client_certificate_not_verified", 401);
    if (context.clientSubject.isEmpty())
        return refused("missing_node_client_certificate_subject", 401);
    if (isRevoked(n, context.clientFingerprint))
        return refused("node_client_certificate_revoked", 403);

    QString nodeId;
    if (managed) {
        QList<ManagedPeerIdentity> identities;
        QString err;
        if (!loadManagedPeerIdentities(n, &identities, &err)) {
            // Built by hand because refused takes a literal, while the code here comes from the
            // loader and tells an unreadable file from an invalid one.
            NodeAuthResult r;
            r.error = err;
            r.status = 503;
            return r;
        }
        const QString sha1 = normalizedFingerprint(context.clientFingerprint);
        for (const ManagedPeerIdentity &id : identities) {
            // Subject and fingerprint must match within the same entry. A renewed certificate with
            // an unchanged subject is therefore refused until the state file lists its
            // fingerprint.
            if (id.subject == context.clientSubject && id.fingerprintSha1 == sha1) {
                nodeId = id.nodeId;
                break;
            }
        }
    } else {
        // Several ids mapped to one subject: the smallest id wins, so the answer does not depend
        // on the map's order.
        for (auto it = n.peerCertificateSubjects.cbegin(); it != n.peerCertificateSubjects.cend(); ++it) {
            // Ids compare as text, so of "node2" and "node10" the second is the smaller and wins.
            if (it.value().trimmed() == context.clientSubject && (nodeId.isEmpty() || it.key() < nodeId))
                nodeId = it.key();
        }
    }
    if (nodeId.isEmpty()) {
        // What was seen against what would have been let in, so the peer's configuration can be
        // put right from the log: nginx's subject text must equal an expected one exactly.
        QStringList expected;
        if (!managed) {
            for (auto it = n.peerCertificateSubjects.cbegin(); it != n.peerCertificateSubjects.cend(); ++it)
                expected.append(QStringLiteral("%1=\"%2\"").arg(it.key(), it.value().trimmed()));
        }
        qWarning("node_client_certificate_not_allowed subject=\"%s\" sha256=%s expected=[%s] source=%s",
                 qUtf8Printable(context.clientSubject), qUtf8Printable(normalizedFingerprint(context.clientFingerprint)),
                 qUtf8Printable(expected.join(QStringLiteral(", "))),
                 managed ? "managedState (peer state file)" : "nodeAuth.peerCertificateSubjects");
        return refused("node_client_certificate_not_allowed", 401);
    }
    // Only the id chosen above is tested: if the smallest id for a subject is not allowed, another
    // allowed id with that subject does not help. Under the managed source, being listed in the
    // state file is itself the permission.
    if (!managed && !n.allowedPeers.contains(nodeId))
        return refused("node_peer_not_allowed", 403);

    NodeAuthResult ok;
    ok.peerNodeId = nodeId;
    return ok;
}

// The outbound counterpart of authenticate, asked by applyOutboundAuth before anything is sent.
// Under the managed source the id and the SHA-256 must stand in one entry. Under the configured
// source the fingerprint is not looked at, and the pin is enforced later on the TLS connection.
bool KivsNodeAuth::peerAuthorized(const KivsConfig &config, const QString &nodeId, const QString &certFingerprint,
                                  QString *err)
{
    const NodeAuthConfig &n = config.nodeAuth;
    if (n.mode != KivsNodeAuthMode::Mtls || nodeId.trimmed().isEmpty()) {
        kivsSetErr(err, QStringLiteral("node_mtls_not_configured"));
        return false;
    }
    if (!isManaged(n)) {
        // Both are needed: an allowed id without a subject mapping could not be recognised inbound
        // either.
        if (n.allowedPeers.contains(nodeId) && n.peerCertificateSubjects.contains(nodeId))
            return true;
        kivsSetErr(err, QStringLiteral("node_peer_not_allowed"));
        return false;
    }
    QList<ManagedPeerIdentity> identities;
    if (!loadManagedPeerIdentities(n, &identities, err))
        return false;
    const QString pin = normalizedFingerprint(certFingerprint);
    for (const ManagedPeerIdentity &id : identities) {
        // The loader admits only 64-character values, so an empty pin matches no entry.
        if (id.nodeId == nodeId && id.fingerprintSha256 == pin)
            return true;
    }
    kivsSetErr(err, QStringLiteral("node_peer_not_allowed"));
    return false;
}
