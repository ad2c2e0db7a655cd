/*
 * Builds X.509 certificates, keys and revocation lists in memory with OpenSSL, for a small
 * two-level authority. makeTestCertificate creates a key and a certificate signed by the given
 * issuer or by itself; TestPki uses it for the root, then for the intermediate that signs the
 * leaves. Revoking just records a serial number, and a CRL is signed afresh from the recorded
 * serials when it is asked for, so a bundle taken before a revocation does not show it.
 */
#include "support/kivs_test_pki.h"

#include <QHostAddress>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace kivstest {
namespace {

// Takes ownership of `bio`. `data` points into the BIO's own memory, so the bytes are copied out
// before the BIO is freed.
QByteArray bioText(BIO *bio)
{
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    QByteArray out(data, int(n));
    BIO_free(bio);
    return out;
}

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    // No configuration database is attached, so `value` must spell out the whole extension and
    // cannot refer to a named section.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy at the end of the list (-1), which is why `ext` is still freed
    // here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Hashes the DER encoding; hex doubles the length, so SHA-256 gives 64 characters and SHA-1 gives
// 40.
QString digestOf(X509 *cert, const EVP_MD *md)
{
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, md, buf, &len);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(buf), int(len)).toHex());
}

} // namespace

// Copies of a TestCertificate share one X509 and one key; OpenSSL's free functions run when the
// last copy goes.
TestCertificate::TestCertificate(X509 *cert, EVP_PKEY *key) : m_cert(cert, X509_free), m_key(key, EVP_PKEY_free) {}

long TestCertificate::serial() const
{
    return ASN1_INTEGER_get(X509_get0_serialNumber(m_cert.get()));
}

QByteArray TestCertificate::pem() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, m_cert.get());
    return bioText(bio);
}

QByteArray TestCertificate::keyPem() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, m_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio);
}

QByteArray TestCertificate::encryptedKeyPem() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    static char pass[] = "test-pass-phrase";
    // sizeof counts the terminating zero, so 17 - 1 passes the 16 characters of the phrase.
    PEM_write_bio_PKCS8PrivateKey(bio, m_key.get(), EVP_aes_256_cbc(), pass, int(sizeof(pass) - 1), nullptr, nullptr);
    return bioText(bio);
}

QString TestCertificate::sha256() const
{
    return digestOf(m_cert.get(), EVP_sha256());
}

QString TestCertificate::sha1() const
{
    return digestOf(m_cert.get(), EVP_sha1());
}

// RFC 2253 prints the name parts in reverse: O is added before CN, so organization "Org" with cn
// "node-b" reads "CN=node-b,O=Org".
QString TestCertificate::subjectRfc2253() const
{
    BIO *bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, X509_get_subject_name(m_cert.get()), 0, XN_FLAG_RFC2253);
    return QString::fromUtf8(bioText(bio)).trimmed();
}

EVP_PKEY *newTestKey()
{
    return EVP_EC_gen("P-256");
}

TestCertificate makeTestCertificate(const CertificateOptions &options, const TestCertificate *issuer)
{
    EVP_PKEY *key = newTestKey();
    X509 *x = X509_new();
    // Versions count from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), options.serial > 0 ? options.serial : 1);
    // Offsets are seconds from now, so a negative notAfterOffset gives an expired certificate and
    // a positive notBeforeOffset one that is not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(x), long(options.notBeforeOffset));
    X509_gmtime_adj(X509_getm_notAfter(x), long(options.notAfterOffset));
    X509_set_pubkey(x, key);
    X509_NAME *name = X509_get_subject_name(x);
    if (!options.organization.isEmpty())
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(options.organization.toUtf8().constData()), -1,
                                   -1, 0);
    const QByteArray cn = options.cn.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.constData()), -1,
                               -1, 0);
    // A self-signed certificate is its own issuer, so its subject has to be complete before it is
    // copied as the issuer name below.
    const bool selfSigned = !issuer || issuer->isNull();
    X509 *issuerCert = selfSigned ? x : issuer->x509();
    X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
    if (options.ca) {
        addExtension(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        // cRLSign is needed beside keyCertSign because the root and the intermediate both sign
        // CRLs.
        addExtension(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(x, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(x, issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        // With both usages one leaf can stand on either side of a mutual TLS connection.
        addExtension(x, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
    }
    // "hash" derives the identifier from the public key, so X509_set_pubkey must have run by now.
    addExtension(x, issuerCert, NID_subject_key_identifier, "hash");
    QStringList alt;
    for (const QString &d : options.dns)
        alt.append(QStringLiteral("DNS:") + d);
    for (const QString &ip : options.ips)
        alt.append(QStringLiteral("IP:") + ip);
    if (!alt.isEmpty())
        addExtension(x, issuerCert, NID_subject_alt_name, alt.join(QLatin1Char(',')).toUtf8().constData());
    // The signature covers the fields and extensions set above, so signing comes last; a later
    // change would invalidate it.
    X509_sign(x, selfSigned ? key : issuer->key(), EVP_sha256());
    return TestCertificate(x, key);
}

QByteArray makeTestCrl(const TestCertificate &issuer, const QList<long> &revokedSerials, qint64 lastUpdateOffset,
                       qint64 nextUpdateOffset)
{
    X509_CRL *crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.x509()));
    // Given a null time, X509_gmtime_adj allocates a new one. The set1 calls and the revocation
    // date copy it, so both times stay owned here and are freed after the loop.
    ASN1_TIME *last = X509_gmtime_adj(nullptr, long(lastUpdateOffset));
    ASN1_TIME *next = X509_gmtime_adj(nullptr, long(nextUpdateOffset));
    X509_CRL_set1_lastUpdate(crl, last);
    X509_CRL_set1_nextUpdate(crl, next);
    for (long serial : revokedSerials) {
        X509_REVOKED *r = X509_REVOKED_new();
        ASN1_INTEGER *s = ASN1_INTEGER_new();
        ASN1_INTEGER_set(s, serial);
        X509_REVOKED_set_serialNumber(r, s);
        X509_REVOKED_set_revocationDate(r, last);
        // add0 hands `r` over to the CRL, while the serial was copied into `r`, so just `s` is
        // freed.
        X509_CRL_add0_revoked(crl, r);
        ASN1_INTEGER_free(s);
    }
    ASN1_TIME_free(last);
    ASN1_TIME_free(next);
    // Sorting reorders the revoked entries by serial, so it has to come before the signature over
    // them.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, issuer.key(), EVP_sha256());
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(bio, crl);
    X509_CRL_free(crl);
    return bioText(bio);
}

// The root comes first because the intermediate needs its name and key. Both last 30 days
// (2,592,000 seconds), well past a leaf's default of one day.
TestPki::TestPki(const QString &name) : m_name(name)
{
    CertificateOptions r;
    r.cn = name + QStringLiteral(" Root CA");
    r.ca = true;
    r.serial = 1;
    r.notAfterOffset = 30 * 86400;
    root = makeTestCertificate(r, nullptr);
    CertificateOptions i;
    i.cn = name + QStringLiteral(" Intermediate CA");
    i.ca = true;
    i.serial = 2;
    i.notAfterOffset = 30 * 86400;
    intermediate = makeTestCertificate(i, &root);
}

// Automatic serials run 100, 101 and so on, clear of the authorities' 1 and 2. A serial set by the
// caller is used as it is and does not advance the counter.
TestCertificate TestPki::leaf(CertificateOptions options)
{
    if (options.serial <= 0)
        options.serial = m_nextSerial++;
    return makeTestCertificate(options, &intermediate);
}

// The list is chosen by issuer name alone (X509_NAME_cmp gives 0 for equal names): the
// intermediate goes to the root's list, and a certificate with another issuer name to the
// intermediate's. `certificate` must not be null.
void TestPki::revoke(const TestCertificate &certificate)
{
    if (X509_NAME_cmp(X509_get_issuer_name(certificate.x509()), X509_get_subject_name(root.x509())) == 0)
        m_revokedByRoot.append(certificate.serial());
    else
        m_revokedByIntermediate.append(certificate.serial());
}

// With nothing revoked this is still a signed CRL, with an empty list.
QByteArray TestPki::rootCrl() const
{
    return makeTestCrl(root, m_revokedByRoot);
}

QByteArray TestPki::intermediateCrl() const
{
    return makeTestCrl(intermediate, m_revokedByIntermediate);
}

QByteArray TestPki::chainPem() const
{
    return intermediate.pem() + root.pem();
}

QByteArray TestPki::crlPem() const
{
    return intermediateCrl() + rootCrl();
}

QByteArray TestPki::bundle(const TestCertificate &leaf) const
{
    return leaf.pem() + chainPem() + crlPem();
}

} // namespace kivstest
