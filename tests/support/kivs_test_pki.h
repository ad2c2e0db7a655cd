// A test certificate authority made in memory with OpenSSL: a self-signed root, an intermediate
// CA under it, leaves issued by the intermediate (valid, expired, not yet valid, revoked, for
// other host names) and current CRLs of both authorities. Keys are P-256, so a whole authority
// takes milliseconds.
//
//     kivstest::TestPki pki;
//     kivstest::TestCertificate leaf = pki.leaf({.cn = "node-b", .dns = {"node-b.test"}});
//     pki.revoke(leaf);
//     QByteArray bundle = pki.bundle(leaf);  // leaf, intermediate, root, both CRLs
#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace kivstest {

struct CertificateOptions {
    QString cn{};
    QStringList dns{};          // DNS alternative names, in order
    QStringList ips{};          // IP alternative names, after the DNS names
    QString organization{};     // optional O= attribute
    bool ca = false;
    qint64 notBeforeOffset = -3600;  // seconds from now
    qint64 notAfterOffset = 86400;
    long serial = 0;                 // 0: the authority picks the next one
};

class TestCertificate {
public:
    TestCertificate() = default;
    TestCertificate(X509 *cert, EVP_PKEY *key);  // takes both

    X509 *x509() const { return m_cert.get(); }
    EVP_PKEY *key() const { return m_key.get(); }
    bool isNull() const { return !m_cert; }
    long serial() const;

    QByteArray pem() const;
    QByteArray keyPem() const;
    // A PEM private key block encrypted with a pass phrase (to test that keys are refused).
    QByteArray encryptedKeyPem() const;
    QString sha256() const;  // lower-case hex of the DER form
    QString sha1() const;
    QString subjectRfc2253() const;

private:
    std::shared_ptr<X509> m_cert;
    std::shared_ptr<EVP_PKEY> m_key;
};

// A new P-256 key; the caller owns it.
EVP_PKEY *newTestKey();
// Self-signed when `issuer` is null or empty.
TestCertificate makeTestCertificate(const CertificateOptions &options, const TestCertificate *issuer);
// A CRL of `issuer` listing `revokedSerials`, valid from `lastUpdateOffset` to `nextUpdateOffset`.
QByteArray makeTestCrl(const TestCertificate &issuer, const QList<long> &revokedSerials,
                       qint64 lastUpdateOffset = -60, qint64 nextUpdateOffset = 86400);

class TestPki {
public:
    explicit TestPki(const QString &name = QStringLiteral("Kivs Test"));

    TestCertificate root;
    TestCertificate intermediate;

    // A leaf issued by the intermediate (a serial of its own unless the options set one).
    TestCertificate leaf(CertificateOptions options);
    // Lists the certificate in the intermediate's CRL (or the root's, for the intermediate).
    void revoke(const TestCertificate &certificate);

    QByteArray rootCrl() const;
    QByteArray intermediateCrl() const;
    QByteArray chainPem() const;  // intermediate, root
    QByteArray crlPem() const;    // intermediate CRL, root CRL
    // Leaf, chain and CRLs: what a peer uploads for managed peer trust.
    QByteArray bundle(const TestCertificate &leaf) const;

private:
    QString m_name;
    long m_nextSerial = 100;
    QList<long> m_revokedByRoot;
    QList<long> m_revokedByIntermediate;
};

} // namespace kivstest
