// Certificate validation: the checks over certificate, key and bundle bytes.
#include "nodetrust/kivs_tls_control_internal.h"

#include "base/kivs_error.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QSslCertificate>

#include <memory>
#include <vector>

#include <ctime>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace kivs_tls {
namespace {

// Deleters for unique_ptr, so that each early return in the checks below releases what OpenSSL
// allocated.
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
// Frees the items together with the certificates and CRLs in them. Pointers taken out of the stack
// are borrowed and end with it.
struct InfoStackFree {
    void operator()(STACK_OF(X509_INFO) *s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};
struct StoreFree {
    void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX *c) const { X509_STORE_CTX_free(c); }
};
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES *n) const { GENERAL_NAMES_free(n); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place, so they must outlive it. Callers check the size
// against kMaxPemBytes first, which also keeps the conversion to int in range.
BioPtr memoryBio(const QByteArray &bytes)
{
    return BioPtr(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
}

bool fail(QString *err, const char *code)
{
    kivsSetErr(err, QString::fromLatin1(code));
    return false;
}

// No pass phrase is ever asked for: an encrypted key or item does not load.
int noPassphrase(char *, int, int, void *)
{
    // Without a callback OpenSSL would prompt on the terminal and hold up the process.
    return 0;
}

// Gives 0 for a missing or unreadable time. The null test is needed because ASN1_TIME_to_tm takes
// null to mean the current time. timegm reads the fields as UTC, where mktime would shift them by
// the local zone: midnight on 2 January 1970 gives 86400.
qint64 epochSeconds(const ASN1_TIME *time)
{
    struct tm tm {};
    if (!time || ASN1_TIME_to_tm(time, &tm) != 1)
        return 0;
    return qint64(timegm(&tm));
}

// DNS and IP alternative names in certificate order, trimmed, without empty values or values equal
// (ignoring case) to an earlier one. Qt's name map would lose the order between the two kinds.
QStringList alternativeNames(X509 *cert)
{
    QStringList names;
    // The decoded list is a new object owned here. It is null when the certificate has no such
    // extension, and the empty result is what validateServerIdentity refuses.
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> sans(
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!sans)
        return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(sans.get(), i);
        QString value;
        if (name->type == GEN_DNS) {
            const ASN1_IA5STRING *s = name->d.dNSName;
            // The length is passed because an ASN.1 string is counted and need not end in a zero
            // byte.
            value = QString::fromLatin1(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING *s = name->d.iPAddress;
            const unsigned char *data = ASN1_STRING_get0_data(s);
            const int len = ASN1_STRING_length(s);
            if (len == 4) {
                // The bytes are in network order: 127, 0, 0, 1 become 0x7F000001 and print as
                // 127.0.0.1. Each is widened before the shift, since a first byte of 128 or more
                // would overflow a signed int.
                value = QHostAddress(quint32(data[0]) << 24 | quint32(data[1]) << 16 | quint32(data[2]) << 8 | data[3])
                            .toString();
            } else if (len == 16) {
                // This constructor reads exactly 16 bytes, hence the length test. An address of
                // any other length leaves value empty and is dropped below.
                value = QHostAddress(data).toString();
            }
        } else {
            // Other kinds of name, such as mail addresses and URIs, do not name a host to connect
            // to.
            continue;
        }
        value = value.trimmed();
        if (value.isEmpty())
            continue;
        // The first spelling stays: "Node-A" followed by "node-a" gives only "Node-A".
        bool duplicate = false;
        for (const QString &earlier : names)
            duplicate = duplicate || earlier.compare(value, Qt::CaseInsensitive) == 0;
        if (!duplicate)
            names.append(value);
    }
    return names;
}

// ok is written on both outcomes, so the bundle loop can stop on a failed write instead of storing
// a chain with a certificate left out.
QByteArray pemOfCertificate(X509 *cert, bool *ok)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    *ok = bio && PEM_write_bio_X509(bio.get(), cert) == 1;
    return *ok ? bioBytes(bio.get()) : QByteArray();
}

QByteArray pemOfCrl(X509_CRL *crl, bool *ok)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    *ok = bio && PEM_write_bio_X509_CRL(bio.get(), crl) == 1;
    return *ok ? bioBytes(bio.get()) : QByteArray();
}

// Qt's view of a certificate OpenSSL read. Qt's PEM reader knows only "CERTIFICATE" blocks and
// would skip a leading "TRUSTED CERTIFICATE" to the next one: the facts told and pinned must be
// those of the certificate that was checked.
QSslCertificate qtCertificate(X509 *cert)
{
    // Must start as null: i2d_X509 then allocates the buffer itself, while for a non-null pointer
    // it would write to that place.
    unsigned char *der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (length <= 0)
        return QSslCertificate();
    QSslCertificate out(QByteArray(reinterpret_cast<const char *>(der), length), QSsl::Der);
    // QByteArray has made its own copy by now, so OpenSSL's buffer can go.
    OPENSSL_free(der);
    return out;
}

// The whole distinguished name with the most specific part first, such as CN=node-a,O=Example.
// Bytes outside ASCII come out escaped as a backslash and hex digits.
QString subjectRfc2253(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return {};
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    return QString::fromUtf8(bioBytes(bio.get())).trimmed();
}

} // namespace

// Copies the content out, because the pointer OpenSSL hands back belongs to the BIO and ends with
// it. A null BIO and an empty one both give an empty array.
QByteArray bioBytes(BIO *bio)
{
    if (!bio)
        return {};
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 && data ? QByteArray(data, int(n)) : QByteArray();
}

// An absent, empty, oversized or unreadable file gives the same code, and out is written only on
// success.
bool readBoundedFile(const QString &path, QByteArray *out, QString *err)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(err, "node_mtls_storage_unavailable");
    const qint64 size = file.size();
    if (size <= 0 || size > kMaxPemBytes)
        return fail(err, "node_mtls_storage_unavailable");
    // One byte more than the bound shows a file that grew after its size was read.
    const QByteArray bytes = file.read(kMaxPemBytes + 1);
    if (file.error() != QFileDevice::NoError || bytes.isEmpty() || bytes.size() > kMaxPemBytes)
        return fail(err, "node_mtls_storage_unavailable");
    *out = bytes;
    return true;
}

// Checks the first certificate in the PEM text and ignores what follows, which is why a whole
// bundle can be passed to have its leaf checked. An empty hostName skips the name check and a null
// privateKey the key check. info is filled only after every check has passed.
bool certificateInfo(const QByteArray &pem, const QString &hostName, bool rejectSelfSigned, EVP_PKEY *privateKey,
                     KivsTlsCertificateInfo *info, QString *err)
{
    if (pem.isEmpty() || pem.size() > kMaxPemBytes)
        return fail(err, "tls_certificate_size_invalid");
    BioPtr bio = memoryBio(pem);
    if (!bio)
        return fail(err, "tls_certificate_invalid");
    // The AUX reader also accepts "TRUSTED CERTIFICATE" blocks, which is why the facts below are
    // taken from this object and not read from the text again.
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr));
    if (!cert)
        return fail(err, "tls_certificate_invalid");
    // X509_cmp_current_time: -1 for a time at or before now, 1 for a later one, 0 when unreadable.
    const int notBefore = X509_cmp_current_time(X509_get0_notBefore(cert.get()));
    if (notBefore >= 0)
        return fail(err, notBefore == 0 ? "tls_certificate_invalid" : "tls_certificate_not_yet_valid");
    // An unreadable end date gives 0 and is refused here along with a past one.
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0)
        return fail(err, "tls_certificate_expired");
    // Borrowed from the certificate, so it must not be freed.
    EVP_PKEY *publicKey = X509_get0_pubkey(cert.get());
    if (!publicKey)
        return fail(err, "tls_certificate_invalid");
    // X509_check_issued compares names and key identifiers but not the signature. Only when the
    // certificate's own key also verifies its signature is it called self-signed.
    if (rejectSelfSigned && X509_check_issued(cert.get(), cert.get()) == X509_V_OK
        && X509_verify(cert.get(), publicKey) == 1)
        return fail(err, "tls_certificate_self_signed");
    // Compares the public halves, so a key that belongs to another certificate is found before the
    // pair is put to use.
    if (privateKey && X509_check_private_key(cert.get(), privateKey) != 1)
        return fail(err, "tls_private_key_mismatch");
    if (!hostName.isEmpty()) {
        const QByteArray host = hostName.toUtf8();
        QHostAddress address;
        // An IP literal has to match an IP entry of the certificate and a name a DNS entry, and
        // OpenSSL has a separate function for each. The flag lets a wildcard stand for a whole
        // label only: *.example.com can match, node*.example.com cannot.
        const bool literal = address.setAddress(hostName);
        const bool matched = literal ? X509_check_ip_asc(cert.get(), host.constData(), 0) == 1
                                     : X509_check_host(cert.get(), host.constData(), size_t(host.size()),
                                                       X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr)
                                           == 1;
        if (!matched)
            return fail(err, "tls_certificate_host_mismatch");
    }
    if (info) {
        const QSslCertificate first = qtCertificate(cert.get());
        if (first.isNull())
            return fail(err, "tls_certificate_invalid");
        KivsTlsCertificateInfo facts;
        facts.fingerprintSha256 = QString::fromLatin1(first.digest(QCryptographicHash::Sha256).toHex());
        // Only the common names, joined when there are several; subjectRfc2253 gives the full
        // name.
        facts.subject = first.subjectInfo(QSslCertificate::CommonName).join(QStringLiteral(", "));
        facts.hostNames = alternativeNames(cert.get());
        facts.effectiveAt = epochSeconds(X509_get0_notBefore(cert.get()));
        facts.expiresAt = epochSeconds(X509_get0_notAfter(cert.get()));
        *info = facts;
    }
    return true;
}

// The bundle is the peer's own certificate first, then at least one CA certificate and one CRL,
// whose order is free. The text is read twice: certificateInfo judges the leaf, then the loop
// sorts all the items for a path check with CRLs. info is cleared at the start and filled at the
// end, so after a failure it is blank.
bool parseAndValidateNodePeerBundle(const QByteArray &bundlePem, const QString &hostName, NodePeerBundleInfo *info,
                                    QString *err)
{
    *info = NodePeerBundleInfo();
    if (bundlePem.isEmpty() || bundlePem.size() > kMaxPemBytes)
        return fail(err, "node_mtls_bundle_size_invalid");
    // Refuses plain, RSA, EC and encrypted key blocks before anything is parsed.
    if (bundlePem.contains("PRIVATE KEY-----"))
        return fail(err, "node_mtls_bundle_private_key_forbidden");
    KivsTlsCertificateInfo leafFacts;
    // Self-signed leaves are not singled out here, because the leaf must verify through the
    // bundle's chain further down anyway.
    if (!certificateInfo(bundlePem, hostName, false, nullptr, &leafFacts, err))
        return false;

    BioPtr bio = memoryBio(bundlePem);
    if (!bio)
        return fail(err, "node_mtls_bundle_invalid");
    std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> items(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, noPassphrase, nullptr));
    if (!items)
        return fail(err, "node_mtls_bundle_invalid");

    // These raw pointers are borrowed from items, which has to stay alive to the end of the
    // function.
    X509 *leaf = nullptr;
    std::vector<X509 *> chain;
    std::vector<X509_CRL *> crls;
    QByteArray chainPem, crlPem;
    for (int i = 0; i < sk_X509_INFO_num(items.get()); ++i) {
        X509_INFO *item = sk_X509_INFO_value(items.get(), i);
        bool ok = true;
        if (item->x509) {
            if (!leaf) {
                leaf = item->x509;
            } else {
                // X509_check_ca gives 0 for a certificate that is not a CA and a positive number
                // for the kinds it accepts, so a second leaf in the bundle is refused.
                if (X509_check_ca(item->x509) <= 0)
                    return fail(err, "node_mtls_bundle_non_ca_chain_certificate");
                chain.push_back(item->x509);
                chainPem += pemOfCertificate(item->x509, &ok);
            }
        }
        // Not an else: OpenSSL puts a CRL into the same item as the certificate before it. A
        // bundle of leaf, CA and CRL comes as two items, the second holding both the CA and the
        // CRL.
        if (ok && item->crl) {
            crls.push_back(item->crl);
            crlPem += pemOfCrl(item->crl, &ok);
        }
        if (!ok)
            return fail(err, "node_mtls_bundle_invalid");
    }
    // A first certificate that is itself a CA is refused too, so a bundle that starts with its
    // chain does not get the CA pinned as the peer.
    if (!leaf || X509_check_ca(leaf) > 0 || chain.empty() || crls.empty())
        return fail(err, "node_mtls_bundle_chain_or_crl_required");

    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!store || !ctx)
        return fail(err, "node_mtls_bundle_validation_failed");
    // The bundle's own CAs serve as trust anchors, so success means that its parts fit together.
    // Whether this node's trusted CAs cover the peer is decided on connection, in
    // verifyCertificateChainWithCrl.
    for (X509 *ca : chain) {
        if (X509_STORE_add_cert(store.get(), ca) != 1)
            return fail(err, "node_mtls_bundle_validation_failed");
    }
    for (X509_CRL *crl : crls) {
        if (X509_STORE_add_crl(store.get(), crl) != 1)
            return fail(err, "node_mtls_bundle_validation_failed");
    }
    // No untrusted stack is passed because every CA is already in the store. The flags demand a
    // current CRL for each certificate of the path, so a CRL for the leaf's issuer alone is not
    // enough when there is an intermediate.
    if (X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL) != 1
        || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr) != 1)
        return fail(err, "node_mtls_bundle_validation_failed");
    if (X509_verify_cert(ctx.get()) != 1) {
        // Uses the outbound check's code for revocation, so callers meet one code for it in both
        // places.
        return fail(err, X509_STORE_CTX_get_error(ctx.get()) == X509_V_ERR_CERT_REVOKED
                             ? "peer_tls_certificate_revoked"
                             : "node_mtls_bundle_validation_failed");
    }

    const QSslCertificate leafCertificate = qtCertificate(leaf);
    if (leafCertificate.isNull())
        return fail(err, "node_mtls_bundle_invalid");
    info->fingerprintSha256 = leafFacts.fingerprintSha256;
    info->subject = leafFacts.subject;
    info->hostNames = leafFacts.hostNames;
    info->effectiveAt = leafFacts.effectiveAt;
    info->expiresAt = leafFacts.expiresAt;
    info->subjectDn = subjectRfc2253(leaf);
    info->fingerprintSha1 = QString::fromLatin1(leafCertificate.digest(QCryptographicHash::Sha1).toHex());
    info->chainPem = chainPem;
    info->crlPem = crlPem;
    return true;
}

} // namespace kivs_tls

using namespace kivs_tls;

// The key is loaded first because the certificate check needs it to compare the pair. A
// self-signed certificate is refused, and no host name is compared: it is only required that the
// certificate lists at least one.
bool KivsTlsControl::validateServerIdentity(const QByteArray &certificatePem, const QByteArray &privateKeyPem,
                                            KivsTlsCertificateInfo *info, QString *err)
{
    if (privateKeyPem.isEmpty() || privateKeyPem.size() > kMaxPemBytes)
        return fail(err, "tls_private_key_size_invalid");
    BioPtr bio = memoryBio(privateKeyPem);
    std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr)
                                                : nullptr);
    if (!key)
        return fail(err, "tls_private_key_invalid");
    KivsTlsCertificateInfo scratch;
    // The names are needed below even when the caller wants no facts, so a local takes the place
    // of a null info.
    KivsTlsCertificateInfo *facts = info ? info : &scratch;
    if (!certificateInfo(certificatePem, QString(), true, key.get(), facts, err))
        return false;
    // By now a caller's info is already filled, so on this refusal it holds the facts of a
    // certificate that was not accepted.
    if (facts->hostNames.isEmpty())
        return fail(err, "tls_certificate_san_required");
    return true;
}

// Accepts a self-signed certificate, unlike validateServerIdentity. A blank hostName becomes empty
// by trimming and so skips the name check.
bool KivsTlsControl::validatePeerCertificate(const QByteArray &certificatePem, const QString &hostName,
                                             KivsTlsCertificateInfo *info, QString *err)
{
    return certificateInfo(certificatePem, hostName.trimmed(), false, nullptr, info, err);
}

// Runs the full bundle check but passes on only the facts that a single certificate also has; the
// chain, the CRLs, the full subject and the SHA-1 are dropped. On failure info keeps its earlier
// content.
bool KivsTlsControl::validateNodePeerBundle(const QByteArray &bundlePem, const QString &hostName,
                                            KivsTlsCertificateInfo *info, QString *err)
{
    NodePeerBundleInfo bundle;
    if (!parseAndValidateNodePeerBundle(bundlePem, hostName.trimmed(), &bundle, err))
        return false;
    if (info) {
        info->fingerprintSha256 = bundle.fingerprintSha256;
        info->subject = bundle.subject;
        info->hostNames = bundle.hostNames;
        info->effectiveAt = bundle.effectiveAt;
        info->expiresAt = bundle.expiresAt;
    }
    return true;
}

QJsonObject KivsTlsControl::certificateJson(const KivsTlsCertificateInfo &info)
{
    // The times go out as JSON numbers. A double holds whole numbers exactly up to 2^53, far
    // beyond any date in seconds.
    return QJsonObject{
        {QStringLiteral("fingerprintSha256"), info.fingerprintSha256},
        {QStringLiteral("subject"), info.subject},
        {QStringLiteral("hostNames"), QJsonArray::fromStringList(info.hostNames)},
        {QStringLiteral("effectiveAt"), double(info.effectiveAt)},
        {QStringLiteral("expiresAt"), double(info.expiresAt)},
    };
}
