// The rules a loaded configuration must satisfy before anything starts. They run in a fixed
// order and the first failing rule decides the error code; nothing here changes the record.
#include "base/kivs_config.h"
#include "base/kivs_ids.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// A loaded configuration is judged here from the node id down to the archive folder, and the
// caller gets one verdict plus, on failure, one short error code. KivsConfig::validate drives the
// run and hands two groups to helpers: node mTLS only when that mode is on, and crypto only when
// it is enabled. Crypto passes on to the key service for two of its three providers. Each helper
// writes its own code through fail and returns false, which validate passes straight up. Some
// rules read the disk, so the same record can pass or fail depending on which files exist and can
// be opened at that moment.
bool fail(QString *err, const QString &code)
{
    // A caller that passes null gets the verdict without the code.
    if (err)
        *err = code;
    // The constant result lets a rule report and leave in one statement, as in return fail(err,
    // code).
    return false;
}

// The largest chunk size: the largest integer a JSON reader keeps exact (2^53 - 1).
constexpr qint64 kMaxChunkSize = (qint64(1) << 53) - 1;

// Both ends are allowed. Port 0 is refused because binding to it asks the system for some free
// port rather than a fixed one.
bool validPort(int port)
{
    return port >= 1 && port <= 65535;
}

// An existing regular file; a symbolic link to one counts.
bool usableFile(const QString &path)
{
    // Nothing is opened here, so a file this process may not read still passes. For the
    // certificate and key, clientIdentityMatches finds that out when it reads them. A folder or a
    // dangling link fails.
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return info.exists() && info.isFile();
}

// A test of the text alone. The empty string counts as relative, so callers test for emptiness
// first wherever an empty path is allowed or has its own code.
bool isRelative(const QString &path)
{
    return !path.startsWith(QLatin1Char('/'));
}

// Exact text match with no name lookup: "localhost" and the long spelling of the IPv6 loopback
// address both fail.
bool isLoopback(const QString &host)
{
    return host == QLatin1String("127.0.0.1") || host == QLatin1String("::1");
}

// Both bounds belong to the range: with 1024 and 4096, the value 4096 is accepted and 4097 is out.
bool outOfRange(int v, int lo, int hi)
{
    return v < lo || v > hi;
}

// These deleters let unique_ptr give each OpenSSL object back to its own free function, so the
// many early returns in clientIdentityMatches release whatever was already built.
struct BioDeleter {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Deleter {
    void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// No pass phrase is ever asked for: an encrypted key simply does not load.
int noPassphrase(char *, int, int, void *)
{
    // The callback has to be passed even though it supplies nothing: with a null one, OpenSSL
    // falls back to prompting on the terminal, which would hold up the start.
    return 0;
}

// When the file cannot be opened, the output stays as it was. An empty file counts as read and is
// refused later, when no PEM block is found in it.
bool readAll(const QString &path, QByteArray *out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    *out = f.readAll();
    return true;
}

// This node's certificate must name the node, and the private key beside it must be the key of
// that very certificate: comparing the public keys themselves, not only their algorithm and
// size, keeps a stray key of the same kind from passing.
bool clientIdentityMatches(const QString &certPath, const QString &keyPath, const QString &nodeId)
{
    // These buffers must outlive the BIOs below, which read from them in place without copying.
    // Declaring them first ensures that, since locals are destroyed in reverse order.
    QByteArray certPem, keyPem;
    if (!readAll(certPath, &certPem) || !readAll(keyPath, &keyPem))
        return false;

    std::unique_ptr<BIO, BioDeleter> certBio(BIO_new_mem_buf(certPem.constData(), int(certPem.size())));
    if (!certBio)
        return false;
    // Only the first certificate in the file is read, so in a file holding a chain the node's own
    // certificate must come first.
    std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
    if (!cert)
        return false;

    X509_NAME *subject = X509_get_subject_name(cert.get());
    // Starting at -1 searches from the beginning, so the first common name counts when there are
    // several. A subject without one gives a negative index and fails.
    const int idx = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (idx < 0)
        return false;
    // The subject, the entry and its data all belong to the certificate and must not be freed
    // here.
    const ASN1_STRING *cnData = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char *utf8 = nullptr;
    // Converting to UTF-8 makes the comparison independent of the string type the certificate
    // uses. On success OpenSSL allocates the buffer, which this function must free; a negative
    // length means there is none.
    const int len = ASN1_STRING_to_UTF8(&utf8, cnData);
    if (len < 0)
        return false;
    // The QString takes its own copy, so the OpenSSL buffer can be freed before the comparison and
    // its early return.
    const QString commonName = QString::fromUtf8(reinterpret_cast<const char *>(utf8), len).trimmed();
    OPENSSL_free(utf8);
    // Letter case counts, but blanks around either name do not.
    if (commonName != nodeId.trimmed())
        return false;

    std::unique_ptr<BIO, BioDeleter> keyBio(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())));
    if (!keyBio)
        return false;
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
    if (!key)
        return false;
    // Only these three key types are accepted: an Ed25519 key is refused even when it belongs to
    // the certificate.
    const int keyType = EVP_PKEY_get_base_id(key.get());
    if (keyType != EVP_PKEY_RSA && keyType != EVP_PKEY_EC && keyType != EVP_PKEY_DSA)
        return false;

    // This is a borrowed pointer into the certificate, so it is not wrapped in a PkeyDeleter;
    // freeing it here would lead to a double free.
    EVP_PKEY *certKey = X509_get0_pubkey(cert.get());
    // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative value when they
    // cannot be compared. A plain truth test would take the negative values for a match.
    return certKey && EVP_PKEY_eq(certKey, key.get()) == 1;
}

// The port must be written out: QUrl::port() gives -1 when the address has none, so a base that
// relies on the https default of 443 fails.
bool peerHttpsListener(const QString &base)
{
    const QUrl url(base.trimmed(), QUrl::TolerantMode);
    return url.isValid() && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && !url.host().trimmed().isEmpty() && url.port() >= 1;
}

// Reached for zvlRequired and zvlPreferred alike, so a provider that has a fallback still needs
// the complete key service settings, switched on.
bool validateKeyService(const CryptoConfig::Zvl &z, QString *err)
{
    if (!z.enabled)
        return fail(err, QStringLiteral("zvl_provider_disabled"));
    if (z.libPath.isEmpty())
        return fail(err, QStringLiteral("missing_zvl_lib_path"));
    if (z.qdnsUrl.isEmpty())
        return fail(err, QStringLiteral("missing_zvl_qdns_url"));
    // Six settings share this code, so it does not say which one is empty.
    if (z.orgCode.isEmpty() || z.orgKey.isEmpty() || z.account.isEmpty() || z.appID.isEmpty() || z.pin.isEmpty()
        || z.authCode.isEmpty())
        return fail(err, QStringLiteral("missing_zvl_credentials"));
    if (z.peerAccount.isEmpty())
        return fail(err, QStringLiteral("missing_zvl_peer_account"));
    if (z.spmType != 6)
        return fail(err, QStringLiteral("bad_zvl_spm_type"));
    if (z.timeoutMs < 1 || z.circuitOpenSeconds < 1)
        return fail(err, QStringLiteral("bad_zvl_runtime_config"));
    return true;
}

// Expects validate to have checked the node id and the peer authorization source already. For the
// CA, certificate and key, an unset path and a missing file get separate codes.
bool validateNodeMtls(const KivsConfig &c, QString *err)
{
    const NodeAuthConfig &n = c.nodeAuth;
    if (n.trustedCaPath.isEmpty())
        return fail(err, QStringLiteral("missing_node_auth_trusted_ca_path"));
    if (!usableFile(n.trustedCaPath))
        return fail(err, QStringLiteral("node_auth_trusted_ca_not_found:%1").arg(n.trustedCaPath));
    if (n.clientCertificatePath.isEmpty())
        return fail(err, QStringLiteral("missing_node_auth_client_certificate_path"));
    if (!usableFile(n.clientCertificatePath))
        return fail(err, QStringLiteral("node_auth_client_certificate_not_found:%1").arg(n.clientCertificatePath));
    if (n.clientPrivateKeyPath.isEmpty())
        return fail(err, QStringLiteral("missing_node_auth_client_private_key_path"));
    if (!usableFile(n.clientPrivateKeyPath))
        return fail(err, QStringLiteral("node_auth_client_private_key_not_found:%1").arg(n.clientPrivateKeyPath));
    // usableFile refuses an empty path too, so one code covers both an unset and a missing
    // revocation list.
    if (!usableFile(n.clientCrlPath))
        return fail(err, QStringLiteral("missing_node_auth_client_crl_path"));
    // Runs once both files are known to exist. A file that cannot be read or parsed is therefore
    // reported as a mismatch too.
    if (!clientIdentityMatches(n.clientCertificatePath, n.clientPrivateKeyPath, c.nodeId))
        return fail(err, QStringLiteral("node_auth_client_identity_mismatch"));
    // The node listener needs a port of its own: with listen on 8080 and web on 8443, either
    // number here is refused.
    if (n.nodeListenerHost.isEmpty() || !validPort(n.nodeListenerPort) || n.nodeListenerPort == c.listen.port
        || n.nodeListenerPort == c.web.port)
        return fail(err, QStringLiteral("bad_node_auth_listener"));
    if (n.trustedProxyIps.isEmpty())
        return fail(err, QStringLiteral("missing_node_auth_trusted_proxy_ips"));
    // While mTLS is on, the backend may not listen on a wildcard or outside address, and the loop
    // below holds each trusted proxy to the same two loopback addresses.
    if (!isLoopback(c.listen.host))
        return fail(err, QStringLiteral("node_mtls_backend_must_be_loopback_only"));
    for (const QString &ip : n.trustedProxyIps) {
        if (!isLoopback(ip))
            return fail(err, QStringLiteral("node_mtls_trusted_proxy_must_be_loopback"));
    }

    // No final else is needed: validate lets only these two sources through before it calls this
    // function.
    if (n.peerAuthorizationSource == QLatin1String("configuration")) {
        if (n.allowedPeers.isEmpty())
            return fail(err, QStringLiteral("missing_node_auth_allowed_peers"));
        // Each allowed peer needs a certificate subject, and the code names the first one without.
        // Subjects kept for peers outside the list are not looked at.
        for (const QString &peer : n.allowedPeers) {
            if (!n.peerCertificateSubjects.contains(peer))
                return fail(err, QStringLiteral("missing_node_auth_peer_certificate_subject:%1").arg(peer));
        }
    } else if (n.peerAuthorizationSource == QLatin1String("managedState")) {
        // All five files must already exist at start. When a path is unset, the code ends right
        // after its colon.
        for (const QString &path : {n.peerStatePath, n.localCaPath, n.localCrlPath, n.identityBundlePath, n.applyProgram}) {
            if (path.isEmpty() || isRelative(path) || !usableFile(path))
                return fail(err, QStringLiteral("managed_node_mtls_control_file_unavailable:%1").arg(path));
        }
        if (outOfRange(n.applyTimeoutMs, 1, 120000))
            return fail(err, QStringLiteral("bad_node_mtls_apply_timeout"));
        // This control is optional. Without a program its timeout is not looked at, but arguments
        // left on their own are refused as half a setting.
        if (!n.identityControlProgram.isEmpty()) {
            if (isRelative(n.identityControlProgram) || !usableFile(n.identityControlProgram))
                return fail(err,
                            QStringLiteral("node_mtls_identity_control_unavailable:%1").arg(n.identityControlProgram));
            if (outOfRange(n.identityControlTimeoutMs, 1, 120000))
                return fail(err, QStringLiteral("bad_node_mtls_identity_control_timeout"));
        } else if (!n.identityControlArguments.isEmpty()) {
            return fail(err, QStringLiteral("incomplete_node_mtls_identity_control"));
        }
    }
    return true;
}

// Decides which combinations of provider, bulk provider and fallback fit together, and which key
// material each needs. The key service comes last, so mistakes in the local settings are reported
// first.
bool validateCrypto(const CryptoConfig &c, QString *err)
{
    const QString &p = c.provider;
    const bool rado = p == QLatin1String("rado");
    const bool required = p == QLatin1String("zvlRequired");
    const bool preferred = p == QLatin1String("zvlPreferred");
    if (!rado && !required && !preferred)
        return fail(err, QStringLiteral("bad_crypto_provider"));
    if (c.bulkProvider != QLatin1String("rado") && c.bulkProvider != QLatin1String("openssl"))
        return fail(err, QStringLiteral("bad_crypto_bulk_provider"));
    // zvlRequired must have no fallback, written as empty or "none". The other two must name
    // "rado": zvlPreferred with an empty fallback fails.
    const bool fallbackOk = required ? (c.fallbackProvider.isEmpty() || c.fallbackProvider == QLatin1String("none"))
                                     : c.fallbackProvider == QLatin1String("rado");
    if (!fallbackOk)
        return fail(err, QStringLiteral("bad_crypto_fallback_provider"));
    if (c.mode != QLatin1String("localSoftwareKey"))
        return fail(err, QStringLiteral("bad_crypto_mode"));
    // The library path depends on the bulk provider alone, so provider "rado" with bulk "openssl"
    // passes without one.
    if (c.bulkProvider == QLatin1String("rado") && c.libPath.isEmpty())
        return fail(err, QStringLiteral("missing_crypto_lib_path"));
    // Only zvlRequired can do without a local master key file; zvlPreferred needs both that and
    // the key service.
    if (!required && c.masterKeyPath.isEmpty())
        return fail(err, QStringLiteral("missing_crypto_master_key_path"));
    if (outOfRange(c.frameSize, 1024, 4096))
        return fail(err, QStringLiteral("bad_crypto_frame_size"));
    if (required || preferred)
        return validateKeyService(c.zvl, err);
    return true;
}

// Whether the folder `inner` is the folder `outer` or lies below it (through links too, where
// both exist).
bool folderWithin(const QString &inner, const QString &outer)
{
    // canonicalFilePath follows links but gives an empty string for a path that does not exist.
    // The fallback then only makes the path absolute and removes "." and ".." from the text.
    const auto resolved = [](const QString &path) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        return canonical.isEmpty() ? QDir::cleanPath(QDir(path).absolutePath()) : canonical;
    };
    const QString in = resolved(inner);
    const QString out = resolved(outer);
    // The added slash keeps neighbours apart: "/data/arch2" starts with "/data/arch" but not with
    // "/data/arch/". The root already ends in a slash, and a second one would match nothing.
    return in == out || in.startsWith(out.endsWith(QLatin1Char('/')) ? out : out + QLatin1Char('/'));
}

} // namespace

// The place of a rule matters: later rules rely on earlier ones, and moving one changes which code
// a configuration with several mistakes reports. On success err is left as it was, so callers must
// go by the return value.
bool KivsConfig::validate(QString *err) const
{
    if (nodeId.isEmpty())
        return fail(err, QStringLiteral("missing_node_id"));
    if (tenant.corpId.isEmpty())
        return fail(err, QStringLiteral("missing_tenant_corp_id"));
    // The bootstrap creates its tenant from this name as it stands, under the rule every new
    // tenant's corp id follows.
    if (bootstrap.enabled && !bootstrap.corpId.isEmpty() && !isValidCorpId(bootstrap.corpId))
        return fail(err, QStringLiteral("bad_bootstrap_corp_id"));
    if (dataRoot.isEmpty())
        return fail(err, QStringLiteral("missing_data_root"));
    if (dbPath.isEmpty())
        return fail(err, QStringLiteral("missing_db_path"));
    if (auth.sessionPepper.isEmpty())
        return fail(err, QStringLiteral("missing_session_pepper"));
    if (auth.passwordPepper.isEmpty())
        return fail(err, QStringLiteral("missing_password_pepper"));
    // A session that ends as it begins would answer every sign-in with a token already expired.
    if (auth.sessionTtlSec < 1)
        return fail(err, QStringLiteral("bad_session_ttl"));

    const AuthConfig::Sms &sms = auth.sms;
    if (sms.provider.isEmpty())
        return fail(err, QStringLiteral("missing_sms_provider"));
    if (sms.provider != QLatin1String("devLog") && sms.provider != QLatin1String("aliyun"))
        return fail(err, QStringLiteral("bad_sms_provider"));
    // The resend cooldown is the one number here that may be zero.
    if (sms.challengeTtlSeconds < 1 || sms.resendCooldownSeconds < 0 || sms.maxAttempts < 1
        || sms.rateLimitWindowSeconds < 1 || sms.rateLimitMaxPerUser < 1 || sms.rateLimitMaxPerMobile < 1
        || sms.rateLimitMaxPerIp < 1)
        return fail(err, QStringLiteral("bad_sms_config"));

    // No upper bound here: the process listens on its command-line port, not on this one.
    if (listen.port < 1)
        return fail(err, QStringLiteral("bad_listen_port"));

    const WebTlsConfig &tls = web.tls;
    // Worked out once for both branches below. When no web TLS setting is filled in, neither
    // branch runs and this result is not reported.
    const bool webPortBad = !validPort(web.port) || web.port == listen.port;
    // The state path switches web TLS control on. Without it, any other setting of the group
    // counts as an incomplete setup.
    if (!tls.statePath.isEmpty()) {
        if (webPortBad)
            return fail(err, QStringLiteral("bad_web_port"));
        // Must come before the test for absolute paths, since isRelative takes an empty path for a
        // relative one and would report the wrong code.
        if (tls.certificatePath.isEmpty() || tls.privateKeyPath.isEmpty() || tls.applyProgram.isEmpty())
            return fail(err, QStringLiteral("incomplete_web_tls_control"));
        // Only the form of the paths is checked; unlike the managed node files, they need not
        // exist yet.
        for (const QString &path : {tls.statePath, tls.certificatePath, tls.privateKeyPath, tls.applyProgram}) {
            if (isRelative(path))
                return fail(err, QStringLiteral("web_tls_control_path_not_absolute"));
        }
        if (outOfRange(tls.applyTimeoutMs, 1, 120000))
            return fail(err, QStringLiteral("bad_web_tls_apply_timeout"));
    } else if (!tls.certificatePath.isEmpty() || !tls.privateKeyPath.isEmpty() || !tls.applyProgram.isEmpty()
               || !tls.applyArguments.isEmpty()) {
        return fail(err, webPortBad ? QStringLiteral("bad_web_port") : QStringLiteral("incomplete_web_tls_control"));
    }

    static const QStringList roles = {QStringLiteral("none"), QStringLiteral("regulator"), QStringLiteral("park"),
                                      QStringLiteral("enterprise")};
    if (!roles.contains(supervision.role))
        return fail(err, QStringLiteral("bad_supervision_role"));
    const Supervision::Sync &sync = supervision.sync;
    if (sync.intervalSeconds < 1 || sync.firstSyncDays < 1 || outOfRange(sync.pageRow, 1, 500)
        || outOfRange(sync.maxPages, 1, 1000))
        return fail(err, QStringLiteral("bad_supervision_sync_config"));
    // The list was judged before this point, and only the verdict arrives here as a flag.
    if (!supervision.parentNodeIdsValid)
        return fail(err, QStringLiteral("bad_supervision_parent_node_ids"));

    if (maintenance.intervalSeconds < 1)
        return fail(err, QStringLiteral("bad_maintenance_interval"));

    // Zero is accepted for all five values; only the inode reserve has an upper limit.
    if (storage.dataStopLineBytes < 0 || storage.systemStopLineBytes < 0 || storage.recoveryHysteresisBytes < 0
        || storage.recoveryReserveBytes < 0 || outOfRange(storage.inodeReserveCount, 0, 65536))
        return fail(err, QStringLiteral("bad_storage_capacity_config"));
    // An empty path is allowed here and for the two system paths below; only a filled-in one must
    // be absolute.
    if (!storage.controlStatePath.isEmpty() && isRelative(storage.controlStatePath))
        return fail(err, QStringLiteral("storage_control_state_path_not_absolute"));
    if ((!storage.systemRootPath.isEmpty() && isRelative(storage.systemRootPath))
        || (!storage.systemControlRootPath.isEmpty() && isRelative(storage.systemControlRootPath)))
        return fail(err, QStringLiteral("storage_system_control_path_not_absolute"));

    // scripts/run-node.sh raises nginx's body limit to a chunk size above 64 MiB, read through jq:
    // jq keeps an integer exact only up to 2^53 - 1, and writes a larger one rounded or with an
    // exponent, which nginx cannot take.
    if (transfer.chunkSize < 1 || transfer.chunkSize > kMaxChunkSize)
        return fail(err, QStringLiteral("bad_chunk_size"));
    // A chunk beyond the six-digit names could never be uploaded or pulled.
    if (transfer.maxChunkCount < 1 || transfer.maxChunkCount > kMaxChunkNames)
        return fail(err, QStringLiteral("bad_max_chunk_count"));
    if (transfer.maxFileCount < 1)
        return fail(err, QStringLiteral("bad_max_file_count"));

    if (nodeAuth.mode == KivsNodeAuthMode::Other)
        return fail(err, QStringLiteral("bad_node_auth_mode"));
    const bool mtls = nodeAuth.mode == KivsNodeAuthMode::Mtls;
    // Checked even when mTLS is off, so a misspelt source fails in every mode.
    if (nodeAuth.peerAuthorizationSource != QLatin1String("configuration")
        && nodeAuth.peerAuthorizationSource != QLatin1String("managedState"))
        return fail(err, QStringLiteral("bad_node_peer_authorization_source"));
    // The helper has already written its code, so a second call to fail would overwrite it.
    if (mtls && !validateNodeMtls(*this, err))
        return false;

    // Only the retry count and the retry delay may be zero.
    if (xfer.pollIntervalMs < 1 || xfer.maxRetryCount < 0 || xfer.retryDelaySec < 0 || xfer.retryBackoffMultiplier < 1
        || xfer.uploadConcurrency < 1 || xfer.xferConcurrency < 1 || xfer.globalConcurrentChunks < 1
        || xfer.perPeerConcurrentChunks < 1 || xfer.perFileConcurrentChunks < 1 || xfer.finalizeStaleSec < 1
        || xfer.finalizeCommandTimeoutMs < 1)
        return fail(err, QStringLiteral("bad_xfer_config"));

    const AntivirusConfig &av = antivirus;
    if (av.provider != QLatin1String("clamav"))
        return fail(err, QStringLiteral("bad_antivirus_provider"));
    if (av.mode != QLatin1String("localSocket") && av.mode != QLatin1String("tcp") && av.mode != QLatin1String("bypass"))
        return fail(err, QStringLiteral("bad_antivirus_mode"));
    // Applies even when scanning is switched off, and to the port in every mode: a local socket
    // setup with port 0 still fails.
    if (av.timeoutMs < 1 || av.streamChunkBytes < 1 || av.maxFileBytes < 0 || !validPort(av.port))
        return fail(err, QStringLiteral("bad_antivirus_config"));
    // Only an enabled scanner needs its endpoint, and only the one its mode uses; "bypass" needs
    // neither.
    if (av.enabled) {
        if (av.mode == QLatin1String("localSocket") && av.socketPath.isEmpty())
            return fail(err, QStringLiteral("missing_antivirus_socket_path"));
        if (av.mode == QLatin1String("tcp") && av.host.isEmpty())
            return fail(err, QStringLiteral("missing_antivirus_tcp_host"));
    }

    // With crypto switched off, none of its settings are looked at, not even the provider name.
    if (crypto.enabled && !validateCrypto(crypto, err))
        return false;

    // A disabled peer must still have an id different from this node's and both base addresses;
    // the rules after the enabled test do not apply to it.
    for (const PeerNodeConfig &p : peers) {
        if (p.nodeId.isEmpty() || p.nodeId == nodeId)
            return fail(err, QStringLiteral("bad_peer_node_id"));
        if (p.apiBase.isEmpty() || p.fileBase.isEmpty())
            return fail(err, QStringLiteral("bad_peer_base"));
        if (!p.enabled)
            continue;
        if (nodeAuth.mode == KivsNodeAuthMode::Disabled)
            return fail(err, QStringLiteral("node_auth_disabled_with_enabled_peer:%1").arg(p.nodeId));
        if (mtls) {
            if (p.certFingerprint.trimmed().isEmpty())
                return fail(err, QStringLiteral("missing_peer_mtls_certificate_fingerprint:%1").arg(p.nodeId));
            // The allowed list counts only when the configuration is the source; under
            // managedState a peer outside it passes.
            if (nodeAuth.peerAuthorizationSource == QLatin1String("configuration")
                && !nodeAuth.allowedPeers.contains(p.nodeId))
                return fail(err, QStringLiteral("peer_not_in_node_auth_allowed_peers:%1").arg(p.nodeId));
            if (!peerHttpsListener(p.apiBase) || !peerHttpsListener(p.fileBase))
                return fail(err, QStringLiteral("node_mtls_peer_https_listener_required:%1").arg(p.nodeId));
        }
    }

    // An archive kept in the data folder itself would be the data files: an archive run would take
    // the file at its path for its copy, and the clean-up removing the data file would remove it.
    // Data below the archive would be filed and reclaimed as archive content. (An archive folder
    // below the data folder is fine: data paths never reach into it.)
    if (!archive.rootDir.isEmpty() && folderWithin(dataRoot, archive.rootDir))
        return fail(err, QStringLiteral("bad_archive_root"));
    return true;
}
