// Outbound node TLS: this node's client certificate on every request to a peer, and the peer's
// certificate pinned, checked against the revocation list and its chain verified with the CRLs.
#include "nodetrust/kivs_node_auth.h"

#include "base/kivs_error.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QUrl>

#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

using namespace kivs_node_auth;

namespace {

// These two dynamic properties carry the verdict from checkHandshake, which runs inside the
// manager's signal, to verifyOutboundTls, which runs once the reply has finished. A property that
// was not set reads as empty text, which means the hook gave no verdict.
constexpr char kVerifiedProperty[] = "kivOutboundTlsVerifiedFingerprint";
constexpr char kErrorProperty[] = "kivOutboundTlsError";

// Returns false so that a refusal fits in one return statement.
bool fail(QString *err, const char *code)
{
    kivsSetErr(err, QString::fromLatin1(code));
    return false;
}

// The output is already in the form of normalizedFingerprint, so it can be looked up in the
// accepted set directly.
QString sha256Of(const QSslCertificate &cert)
{
    return QString::fromLatin1(cert.digest(QCryptographicHash::Sha256).toHex());
}

// The pinned fingerprint, and under the managed source every current or previous certificate the
// state file accepts for the peer (so a peer in rotation is reached with either).
QSet<QString> acceptedPeerFingerprints(const NodeAuthConfig &n, const QString &nodeId, const QString &pinned)
{
    QSet<QString> accepted;
    const QString pin = normalizedFingerprint(pinned);
    if (!pin.isEmpty())
        accepted.insert(pin);
    if (n.peerAuthorizationSource == QLatin1String("managedState")) {
        QList<ManagedPeerIdentity> identities;
        // When the state file cannot be loaded, the set holds the pin alone. A pin that also
        // stands in the file is stored once.
        if (loadManagedPeerIdentities(n, &identities, nullptr)) {
            for (const ManagedPeerIdentity &id : identities) {
                if (id.nodeId == nodeId && !id.fingerprintSha256.isEmpty())
                    accepted.insert(id.fingerprintSha256);
            }
        }
    }
    // An empty set means there is nothing to compare a peer with: armOutboundTlsVerification then
    // installs no hook, and verifyOutboundTls refuses.
    return accepted;
}

// These deleters let unique_ptr release the OpenSSL objects on each early return of the chain
// check.
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct StoreFree {
    void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX *c) const { X509_STORE_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
// Frees the stack but not the certificates in it. They belong to the certs vector, and
// sk_X509_pop_free here would free them twice.
struct StackFree {
    void operator()(STACK_OF(X509) *s) const { sk_X509_free(s); }
};

// The presented chain (leaf first) against the trusted CAs, with a current CRL required for every
// certificate of the path.
bool verifyCertificateChainWithCrl(const NodeAuthConfig &n, const QList<QSslCertificate> &chain, QString *err)
{
    if (chain.isEmpty())
        return fail(err, "peer_tls_certificate_missing");
    const char *invalid = "peer_tls_certificate_crl_validation_failed";
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store)
        return fail(err, invalid);
    const QByteArray caPath = QFile::encodeName(n.trustedCaPath);
    // Certificates from this file become the trust anchors. What the peer presents only helps to
    // build a path to one of them.
    if (caPath.isEmpty() || X509_STORE_load_file(store.get(), caPath.constData()) != 1)
        return fail(err, invalid);
    const QByteArray crlPath = QFile::encodeName(n.clientCrlPath);
    // An empty path and a file that cannot be opened both leave this null and refuse, so
    // verification does not go ahead without revocation lists.
    std::unique_ptr<BIO, BioFree> crlFile(crlPath.isEmpty() ? nullptr : BIO_new_file(crlPath.constData(), "r"));
    if (!crlFile)
        return fail(err, invalid);
    int crls = 0;
    while (X509_CRL *crl = PEM_read_bio_X509_CRL(crlFile.get(), nullptr, nullptr, nullptr)) {
        // The store takes its own reference, so the local one is released at once, whether or not
        // the add succeeded.
        const int added = X509_STORE_add_crl(store.get(), crl);
        X509_CRL_free(crl);
        if (added != 1)
            return fail(err, invalid);
        ++crls;
    }
    // OpenSSL's error queue belongs to the thread. An entry left behind could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();  // the parse error that ended the loop
    if (crls == 0)
        return fail(err, invalid);
    // CRL_CHECK alone covers the leaf; CRL_CHECK_ALL extends it to the whole path. For a leaf
    // issued by an intermediate under a root, the file needs the intermediate's CRL for the leaf
    // and the root's CRL for the intermediate and the root itself. A missing or outdated one fails
    // the verification.
    if (X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL) != 1)
        return fail(err, invalid);

    std::vector<std::unique_ptr<X509, X509Free>> certs;
    for (const QSslCertificate &c : chain) {
        const QByteArray der = c.toDer();
        // d2i_X509 moves this pointer forward as it reads, so it gets a copy, and der has to stay
        // alive until the call returns.
        const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
        std::unique_ptr<X509, X509Free> x(der.isEmpty() ? nullptr : d2i_X509(nullptr, &p, long(der.size())));
        if (!x)
            return fail(err, invalid);
        certs.push_back(std::move(x));
    }
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!untrusted)
        return fail(err, invalid);
    // Starts at 1 because the certificate at 0 is the leaf, the one being verified. A chain of
    // leaf and intermediate puts just the intermediate here.
    for (size_t i = 1; i < certs.size(); ++i) {
        if (!sk_X509_push(untrusted.get(), certs[i].get()))
            return fail(err, invalid);
    }
    // The context borrows the store, the leaf and the stack without copying them. Declared last,
    // it is destroyed first, so keep this order of declarations.
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), certs.front().get(), untrusted.get()) != 1)
        return fail(err, invalid);
    // Only revocation has a code of its own. An expired certificate, an unknown issuer and a
    // missing CRL all share the general one. The host name is not part of this check; Qt compares
    // it during the handshake with the name applyOutboundAuth sets.
    if (X509_verify_cert(ctx.get()) != 1)
        return fail(err, X509_STORE_CTX_get_error(ctx.get()) == X509_V_ERR_CERT_REVOKED
                             ? "peer_tls_certificate_revoked"
                             : invalid);
    return true;
}

// An unreadable file and a file without certificates both give an empty list, which
// applyOutboundAuth refuses as invalid credentials.
QList<QSslCertificate> certificatesIn(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QSslCertificate::fromData(file.readAll(), QSsl::Pem);
}

QSslKey privateKeyIn(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray pem = file.readAll();
    // QSslKey has to be told the algorithm, so each is tried in turn: for an EC key the RSA
    // attempt gives a null key and the second succeeds. A key that needs a pass phrase loads under
    // none of them, and the result is null.
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa}) {
        QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey, QByteArray());
        if (!key.isNull())
            return key;
    }
    return {};
}

// Checks the peer certificate of a reply whose handshake completed; marks the reply verified or
// records the first failure and aborts it.
void checkHandshake(const NodeAuthConfig &n, const QSet<QString> &accepted, QNetworkReply *reply)
{
    if (!reply)
        return;
    // Qt emits the signal behind this call after the handshake and before any request data is
    // sent, so an abort here keeps the request from reaching the wrong peer.
    const QSslConfiguration tls = reply->sslConfiguration();
    const QSslCertificate peer = tls.peerCertificate();
    const auto refuse = [reply](const char *code) {
        // The code goes on the reply before the abort, so the caller reports it and not the
        // cancellation the abort causes.
        reply->setProperty(kErrorProperty, QString::fromLatin1(code));
        reply->abort();
    };
    if (peer.isNull())
        return refuse("peer_tls_certificate_missing");
    const QString fp = sha256Of(peer);
    // The pin comes first since it costs only a lookup; the chain check, which reads the CA and
    // CRL files, comes last. A valid chain alone is not enough, because the same CA may have
    // issued other nodes' certificates.
    if (!accepted.contains(fp))
        return refuse("peer_tls_certificate_mismatch");
    if (isRevoked(n, fp))
        return refuse("peer_tls_certificate_revoked");
    QString chainErr;
    if (!verifyCertificateChainWithCrl(n, tls.peerCertificateChain(), &chainErr)) {
        // Done by hand because refuse takes a literal and this code is chosen at run time. As
        // there, the property is set before the abort.
        reply->setProperty(kErrorProperty, chainErr);
        reply->abort();
        return;
    }
    // Stores the fingerprint and not just a flag, so verifyOutboundTls can compare it with the
    // accepted set as it stands by then.
    reply->setProperty(kVerifiedProperty, fp);
}

} // namespace

// Overrides an application-wide proxy for this manager, so the TLS connection goes straight to the
// peer.
void KivsNodeAuth::configureOutboundTransport(QNetworkAccessManager *manager)
{
    if (manager)
        manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

// The request is changed only after every check has passed, so a false return leaves it as it was.
// The files are read here, which means a bad certificate or key is reported before a connection is
// opened.
bool KivsNodeAuth::applyOutboundAuth(const PeerNodeConfig &peer, QNetworkRequest *request, QString *err) const
{
    const NodeAuthConfig &n = m_config.nodeAuth;
    if (!request)
        return fail(err, "bad_node_auth_request");
    if (!peer.enabled || peer.nodeId.isEmpty())
        return fail(err, "peer_not_found");
    if (n.mode != KivsNodeAuthMode::Mtls || n.clientCertificatePath.isEmpty() || n.clientPrivateKeyPath.isEmpty()
        || n.trustedCaPath.isEmpty())
        return fail(err, "node_mtls_outbound_not_configured");
    if (m_config.nodeId.trimmed().isEmpty() || peer.certFingerprint.trimmed().isEmpty())
        return fail(err, "node_mtls_outbound_not_configured");
    // On refusal err already holds the precise code from peerAuthorized and must not be
    // overwritten.
    if (!peerAuthorized(m_config, peer.nodeId, peer.certFingerprint, err))
        return false;
    const QUrl url = request->url();
    // QUrl::port() gives -1 when the URL names no port, so an https URL that relies on the default
    // 443 is refused; the port has to be written out.
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || url.port() < 1)
        return fail(err, "node_https_listener_required");
    // Opened here and not through certificatesIn, so that an unreadable CA file gets its own code.
    QFile caFile(n.trustedCaPath);
    if (!caFile.open(QIODevice::ReadOnly))
        return fail(err, "node_mtls_trusted_ca_unavailable");
    const QList<QSslCertificate> cas = QSslCertificate::fromData(caFile.readAll(), QSsl::Pem);
    const QList<QSslCertificate> chain = certificatesIn(n.clientCertificatePath);
    const QSslKey key = privateKeyIn(n.clientPrivateKeyPath);
    if (cas.isEmpty() || chain.isEmpty() || key.isNull())
        return fail(err, "node_mtls_client_credentials_invalid");

    QSslConfiguration tls = request->sslConfiguration();
    // Replaces the list instead of adding to it, so for this request the system's own CAs do not
    // count.
    tls.setCaCertificates(cas);
    tls.setLocalCertificateChain(chain);
    tls.setPrivateKey(key);
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request->setSslConfiguration(tls);
    const QString name = peer.tlsPeerName.trimmed();
    // The configured TLS name takes precedence, for a peer reached by an address or alias its
    // certificate does not carry. Otherwise the URL's host is compared.
    request->setPeerVerifyName(name.isEmpty() ? url.host(QUrl::FullyDecoded) : name);
    return true;
}

// Has to run before the request is sent, or the signal may pass with no one listening.
void KivsNodeAuth::armOutboundTlsVerification(const PeerNodeConfig &peer, QNetworkAccessManager *manager) const
{
    const QSet<QString> accepted = acceptedPeerFingerprints(m_config.nodeAuth, peer.nodeId, peer.certFingerprint);
    if (!manager || accepted.isEmpty())
        return;
    const NodeAuthConfig n = m_config.nodeAuth;
    // The lambda holds copies, so it depends neither on this object nor on the configuration it
    // refers to, and the connection ends with the manager. Qt emits encrypted for a new connection
    // and not for a reused one, hence the need for a new manager for each request.
    QObject::connect(manager, &QNetworkAccessManager::encrypted, manager,
                     [n, accepted](QNetworkReply *reply) { checkHandshake(n, accepted, reply); });
}

bool KivsNodeAuth::verifyOutboundTls(const PeerNodeConfig &peer, QNetworkReply *reply, QString *err) const
{
    const NodeAuthConfig &n = m_config.nodeAuth;
    // Worked out again instead of being taken from the hook, so a state file replaced during the
    // request already counts.
    const QSet<QString> accepted = acceptedPeerFingerprints(n, peer.nodeId, peer.certFingerprint);
    if (accepted.isEmpty())
        return fail(err, "missing_peer_mtls_certificate_fingerprint");
    if (!reply || reply->url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return fail(err, "node_https_required");
    // Looked at before anything else on the reply: after the hook's abort, Qt's own error only
    // says that the operation was cancelled.
    const QString hookError = reply->property(kErrorProperty).toString();
    if (!hookError.isEmpty()) {
        kivsSetErr(err, hookError);
        return false;
    }
    const QString verified = normalizedFingerprint(reply->property(kVerifiedProperty).toString());
    // The hook has already done the revocation and chain checks for this certificate, so only its
    // membership in the current set is tested again.
    if (!verified.isEmpty())
        return accepted.contains(verified) || fail(err, "peer_tls_certificate_mismatch");

    // The hook did not run for this reply (the handshake did not complete): judge what the reply
    // holds.
    const QSslConfiguration tls = reply->sslConfiguration();
    const QSslCertificate cert = tls.peerCertificate();
    if (cert.isNull())
        return fail(err, "peer_tls_certificate_missing");
    const QString fp = sha256Of(cert);
    // The same steps in the same order as checkHandshake, so a given certificate gets the same
    // code on either route.
    if (!accepted.contains(fp))
        return fail(err, "peer_tls_certificate_mismatch");
    if (isRevoked(n, fp))
        return fail(err, "peer_tls_certificate_revoked");
    return verifyCertificateChainWithCrl(n, tls.peerCertificateChain(), err);
}

bool KivsNodeAuth::verifyReachedPeerTls(const PeerNodeConfig &peer, QNetworkReply *reply, int httpStatus,
                                        QString *err) const
{
    QString tlsErr;
    // With status 0, a missing certificate passes but a mismatch still fails; with status 200, a
    // missing certificate fails too. The code is kept in a local until then, so a tolerated
    // failure leaves the caller's err untouched.
    if (verifyOutboundTls(peer, reply, &tlsErr)
        || (httpStatus == 0 && tlsErr == QLatin1String("peer_tls_certificate_missing")))
        return true;
    kivsSetErr(err, tlsErr);
    return false;
}
