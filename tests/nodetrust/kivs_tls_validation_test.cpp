// Certificate validation over a test authority made here: every outcome of the three validators
// as a table, the facts they report, and the size bounds.
#include "nodetrust/kivs_tls_control_internal.h"

#include "support/kivs_test_pki.h"
#include "support/kivs_test_support.h"

#include <QFile>
#include <QJsonArray>

#include <functional>

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace kivstest;

namespace {

// Certificates that the tables share, issued by one test authority and differing from the good one
// mainly in the property a row is about. A row's error code can therefore be put down to that
// property, so a change to one of these leaves can alter the outcome of rows in several tests.
struct Material {
    TestPki pki;
    TestCertificate good;       // node-b.test, 127.0.0.1
    TestCertificate expired;
    TestCertificate expiresNow;
    TestCertificate notYet;
    TestCertificate revoked;
    TestCertificate cnOnly;     // no alternative names
    TestCertificate selfSigned; // a CA certificate of its own, as "openssl req -x509" makes
    TestCertificate otherKeyHolder;

    Material()
    {
        // The organization shows up later as the O part of the expected distinguished name, and
        // the IP name serves the row that passes an address with blanks around it.
        good = pki.leaf({.cn = "node-b", .dns = {"node-b.test"}, .ips = {"127.0.0.1"}, .organization = "Kivs"});
        // Valid from two days ago until one day ago, so the window lies wholly in the past.
        expired = pki.leaf({.cn = "old", .dns = {"node-b.test"}, .notBeforeOffset = -2 * 86400, .notAfterOffset = -86400});
        // Validators run in the same second as the issue or later. Both must give "expired", so
        // the end second itself already counts as past.
        expiresNow = pki.leaf({.cn = "now", .dns = {"node-b.test"}, .notBeforeOffset = -86400, .notAfterOffset = 0});
        // Becomes valid 3600 seconds after issue, so the row that expects "not yet valid" holds
        // for an hour after this object is built.
        notYet = pki.leaf({.cn = "later", .dns = {"node-b.test"}, .notBeforeOffset = 3600, .notAfterOffset = 86400});
        revoked = pki.leaf({.cn = "gone", .dns = {"node-b.test"}});
        // Revoked here, before a test asks the authority for a bundle or CRL, so that the lists
        // the tests use can name this leaf.
        pki.revoke(revoked);
        // The peer validator falls back to the common name for this one, while the server
        // validator refuses it for lack of alternative names.
        cnOnly = pki.leaf({.cn = "cn-only.test"});
        // The null second argument means no issuer. The peer validator accepts this certificate as
        // one to pin; the server validator refuses it even with its own key.
        selfSigned = makeTestCertificate({.cn = "self", .dns = {"self.test"}, .ca = true}, nullptr);
        // Only its key is used: paired with the good certificate it gives a well-formed key that
        // does not match.
        otherKeyHolder = pki.leaf({.cn = "other", .dns = {"other.test"}});
    }
};

// Built on first use and kept for the whole run, so the tests share one authority and do not
// depend on their order. The reference is mutable because tests issue further leaves from it;
// revoking a shared leaf in a test would leak into the others.
Material &m()
{
    static Material material;
    return material;
}

struct Case {
    const char *name;
    // The lambdas capture locals by reference. That holds because runTable calls them before the
    // test's scope ends.
    std::function<bool(QString *err)> run;
    const char *expected;  // "" for success
};

void runTable(const std::vector<Case> &cases)
{
    // EXPECT rather than ASSERT in the loop, so a failing row does not hide the rows after it.
    for (const Case &c : cases) {
        // A sentinel that serves both branches: success must leave it as it is, and a validator
        // that returns false without setting an error fails the comparison with the expected code.
        QString err = QStringLiteral("untouched");
        const bool ok = c.run(&err);
        if (*c.expected == '\0') {
            EXPECT_TRUE(ok) << c.name << ": " << err.toStdString();
            EXPECT_EQ(err, "untouched") << c.name << ": success leaves the error alone";
        } else {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(err, QString::fromLatin1(c.expected)) << c.name;
        }
    }
}

bool peer(const QByteArray &pem, const char *host, QString *err)
{
    // The null info pointer also makes these rows check that the facts are optional to the caller.
    return KivsTlsControl::validatePeerCertificate(pem, QString::fromLatin1(host), nullptr, err);
}

bool server(const QByteArray &pem, const QByteArray &key, QString *err)
{
    return KivsTlsControl::validateServerIdentity(pem, key, nullptr, err);
}

bool bundle(const QByteArray &pem, const char *host, QString *err)
{
    return KivsTlsControl::validateNodePeerBundle(pem, QString::fromLatin1(host), nullptr, err);
}

// The certificate written as a "TRUSTED CERTIFICATE" block (what "openssl x509 -trustout" writes).
QByteArray trustedPem(const QByteArray &pem)
{
    // The memory BIO reads the caller's bytes in place, without copying them, so pem must outlive
    // it.
    BIO *in = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    // Null when no certificate can be read; the write is then skipped and the function returns an
    // empty array.
    X509 *cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    BIO *out = BIO_new(BIO_s_mem());
    QByteArray text;
    if (cert && PEM_write_bio_X509_AUX(out, cert) == 1) {
        char *data = nullptr;
        // The pointer leads into memory owned by the BIO, so the bytes are copied into text before
        // the BIO is freed.
        const long size = BIO_get_mem_data(out, &data);
        text = QByteArray(data, size);
    }
    BIO_free(out);
    X509_free(cert);
    return text;
}

// A PEM padded with trailing line feeds to exactly `size` bytes.
QByteArray padded(QByteArray pem, qsizetype size)
{
    // Exact only if pem is no longer than size. A PEM of 1,200 bytes padded to 524288 gets 523,088
    // line feeds. They come after the END line, so the length changes but the certificate or key
    // does not.
    pem.append(QByteArray(size - pem.size(), '\n'));
    return pem;
}

} // namespace

// The peer validator takes a leaf without its chain, so trust comes from pinning; what it judges
// here is dates, host name, form and size.
TEST(KivsTlsValidation, PeerCertificateOutcomes)
{
    Material &x = m();
    // The last two rows enclose the limit: 512 * 1024 = 524288 bytes pass and 524289 do not. Empty
    // input is reported as a size error, not as an invalid certificate.
    runTable({
        {"CA-issued, DNS name", [&](QString *e) { return peer(x.good.pem(), "node-b.test", e); }, ""},
        {"DNS name in other case", [&](QString *e) { return peer(x.good.pem(), "NODE-B.test", e); }, ""},
        {"IPv4 literal with blanks", [&](QString *e) { return peer(x.good.pem(), "  127.0.0.1  ", e); }, ""},
        {"no host check", [&](QString *e) { return peer(x.good.pem(), "", e); }, ""},
        {"self-signed is pinned, not refused", [&](QString *e) { return peer(x.selfSigned.pem(), "self.test", e); }, ""},
        {"common-name fallback", [&](QString *e) { return peer(x.cnOnly.pem(), "cn-only.test", e); }, ""},
        {"other host", [&](QString *e) { return peer(x.good.pem(), "node-c.test", e); }, "tls_certificate_host_mismatch"},
        {"IP not among IP names", [&](QString *e) { return peer(x.good.pem(), "10.1.2.3", e); },
         "tls_certificate_host_mismatch"},
        {"expired", [&](QString *e) { return peer(x.expired.pem(), "node-b.test", e); }, "tls_certificate_expired"},
        {"notAfter is now", [&](QString *e) { return peer(x.expiresNow.pem(), "node-b.test", e); },
         "tls_certificate_expired"},
        {"not yet valid", [&](QString *e) { return peer(x.notYet.pem(), "node-b.test", e); },
         "tls_certificate_not_yet_valid"},
        {"not PEM", [&](QString *e) { return peer("hello", "node-b.test", e); }, "tls_certificate_invalid"},
        {"empty", [&](QString *e) { return peer(QByteArray(), "node-b.test", e); }, "tls_certificate_size_invalid"},
        {"exactly 512 KiB", [&](QString *e) { return peer(padded(x.good.pem(), 524288), "node-b.test", e); }, ""},
        {"one byte over 512 KiB", [&](QString *e) { return peer(padded(x.good.pem(), 524289), "node-b.test", e); },
         "tls_certificate_size_invalid"},
    });
}

TEST(KivsTlsValidation, ServerIdentityOutcomes)
{
    Material &x = m();
    // The self-signed and common-name rows pass the matching key, so the key cannot be the cause
    // of the refusal. A missing or oversized key gives a size error, while one that is not PEM or
    // is encrypted gives "invalid".
    runTable({
        {"CA-issued with its key", [&](QString *e) { return server(x.good.pem(), x.good.keyPem(), e); }, ""},
        {"self-signed with its key", [&](QString *e) { return server(x.selfSigned.pem(), x.selfSigned.keyPem(), e); },
         "tls_certificate_self_signed"},
        {"another certificate's key", [&](QString *e) { return server(x.good.pem(), x.otherKeyHolder.keyPem(), e); },
         "tls_private_key_mismatch"},
        {"names only in the common name", [&](QString *e) { return server(x.cnOnly.pem(), x.cnOnly.keyPem(), e); },
         "tls_certificate_san_required"},
        {"expired", [&](QString *e) { return server(x.expired.pem(), x.expired.keyPem(), e); }, "tls_certificate_expired"},
        {"no key", [&](QString *e) { return server(x.good.pem(), QByteArray(), e); }, "tls_private_key_size_invalid"},
        {"key over 512 KiB", [&](QString *e) { return server(x.good.pem(), padded(x.good.keyPem(), 524289), e); },
         "tls_private_key_size_invalid"},
        {"key not PEM", [&](QString *e) { return server(x.good.pem(), "nope", e); }, "tls_private_key_invalid"},
        {"encrypted key", [&](QString *e) { return server(x.good.pem(), x.good.encryptedKeyPem(), e); },
         "tls_private_key_invalid"},
    });
}

TEST(KivsTlsValidation, NodePeerBundleOutcomes)
{
    Material &x = m();
    TestPki &pki = x.pki;
    // Issued by the same authority but not a CA, so its place among the chain certificates is what
    // gets the bundle refused. It must live until runTable returns.
    const TestCertificate stray = pki.leaf({.cn = "stray", .dns = {"stray.test"}});
    // Two codes are easy to confuse. "chain_or_crl_required" covers a bundle lacking the chain or
    // the CRLs, and also one that starts with a CA; "validation_failed" means the parts are there
    // but do not verify, as when the root or the root's CRL is absent. Expiry, revocation and a
    // wrong host keep codes of their own.
    runTable({
        {"leaf, chain, CRLs", [&](QString *e) { return bundle(pki.bundle(x.good), "node-b.test", e); }, ""},
        {"no host check", [&](QString *e) { return bundle(pki.bundle(x.good), "", e); }, ""},
        {"encrypted key inside",
         [&](QString *e) { return bundle(pki.bundle(x.good) + x.good.encryptedKeyPem(), "node-b.test", e); },
         "node_mtls_bundle_private_key_forbidden"},
        {"plain key inside", [&](QString *e) { return bundle(pki.bundle(x.good) + x.good.keyPem(), "", e); },
         "node_mtls_bundle_private_key_forbidden"},
        {"leaf and CRL, no chain", [&](QString *e) { return bundle(x.good.pem() + pki.crlPem(), "", e); },
         "node_mtls_bundle_chain_or_crl_required"},
        {"leaf and chain, no CRL", [&](QString *e) { return bundle(x.good.pem() + pki.chainPem(), "", e); },
         "node_mtls_bundle_chain_or_crl_required"},
        {"CA as the leaf",
         [&](QString *e) { return bundle(pki.intermediate.pem() + pki.root.pem() + pki.crlPem(), "", e); },
         "node_mtls_bundle_chain_or_crl_required"},
        {"non-CA after the leaf",
         [&](QString *e) { return bundle(x.good.pem() + stray.pem() + pki.chainPem() + pki.crlPem(), "", e); },
         "node_mtls_bundle_non_ca_chain_certificate"},
        {"chain ends at the intermediate",
         [&](QString *e) { return bundle(x.good.pem() + pki.intermediate.pem() + pki.crlPem(), "", e); },
         "node_mtls_bundle_validation_failed"},
        {"no CRL of the root",
         [&](QString *e) { return bundle(x.good.pem() + pki.chainPem() + pki.intermediateCrl(), "", e); },
         "node_mtls_bundle_validation_failed"},
        {"another authority's chain",
         [&](QString *e) {
             TestPki other(QStringLiteral("Other"));
             return bundle(x.good.pem() + other.chainPem() + other.crlPem(), "", e);
         },
         "node_mtls_bundle_validation_failed"},
        {"revoked leaf", [&](QString *e) { return bundle(pki.bundle(x.revoked), "node-b.test", e); },
         "peer_tls_certificate_revoked"},
        {"wrong host", [&](QString *e) { return bundle(pki.bundle(x.good), "node-c.test", e); },
         "tls_certificate_host_mismatch"},
        {"expired leaf", [&](QString *e) { return bundle(pki.bundle(x.expired), "", e); }, "tls_certificate_expired"},
        {"empty", [&](QString *e) { return bundle(QByteArray(), "", e); }, "node_mtls_bundle_size_invalid"},
        {"over 512 KiB", [&](QString *e) { return bundle(padded(pki.bundle(x.good), 524289), "", e); },
         "node_mtls_bundle_size_invalid"},
    });
}

TEST(KivsTlsValidation, ReportsTheFactsOfTheLeaf)
{
    Material &x = m();
    // Two DNS names differing in case, an e-mail name and an IP: the second DNS name and the
    // e-mail name are dropped, the order kept.
    const TestCertificate mixed =
        x.pki.leaf({.cn = "mixed", .dns = {"Peer.Example", "peer.example", "b.example"}, .ips = {"10.0.0.7"}});
    KivsTlsCertificateInfo info;
    ASSERT_TRUE(KivsTlsControl::validatePeerCertificate(mixed.pem(), QString(), &info, nullptr));
    // "peer.example" equals the first name apart from case, so it is dropped and the first
    // spelling stays. IP names follow the DNS names.
    EXPECT_EQ(info.hostNames, QStringList({"Peer.Example", "b.example", "10.0.0.7"}));
    // The common name alone, unlike subjectDn of the bundle below, which is the full distinguished
    // name.
    EXPECT_EQ(info.subject, "mixed");
    EXPECT_EQ(info.fingerprintSha256, mixed.sha256());
    // The default lifetime is 86400 + 3600 = 90000, in seconds; times kept in milliseconds would
    // miss it by a factor of 1000.
    EXPECT_NEAR(double(info.expiresAt - info.effectiveAt), 86400.0 + 3600.0, 2.0);

    const QJsonObject json = KivsTlsControl::certificateJson(info);
    // QJsonObject returns its keys sorted, so this exact list also fails when a key is added.
    EXPECT_EQ(json.keys(), QStringList({"effectiveAt", "expiresAt", "fingerprintSha256", "hostNames", "subject"}));
    EXPECT_EQ(json.value("hostNames").toArray().size(), 3);

    kivs_tls::NodePeerBundleInfo b;
    ASSERT_TRUE(kivs_tls::parseAndValidateNodePeerBundle(x.pki.bundle(x.good), "node-b.test", &b, nullptr));
    EXPECT_EQ(b.subjectDn, "CN=node-b,O=Kivs");
    EXPECT_EQ(b.subjectDn, x.good.subjectRfc2253());
    EXPECT_EQ(b.fingerprintSha1, x.good.sha1());
    EXPECT_EQ(b.fingerprintSha256, x.good.sha256());
    // Compared as text: the leaf is left out, and the order and encoding of the chain are
    // unchanged.
    EXPECT_EQ(b.chainPem, x.pki.chainPem());
    EXPECT_EQ(b.crlPem.count("-----BEGIN X509 CRL-----"), 2);

    // Blanks are trimmed, colons removed and letters lowered, so fingerprints written in different
    // styles can be compared as strings.
    EXPECT_EQ(kivs_tls::normalizedFingerprint(" AB:CD:0F "), "abcd0f");
}

TEST(KivsTlsValidation, BoundedFileRead)
{
    TempDir dir;
    const auto write = [&](const char *name, const QByteArray &bytes) {
        QFile f(dir.file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // The file closes as the lambda returns, so its bytes are flushed before readBoundedFile
        // opens it.
        return dir.file(name);
    };
    // A sentinel: the failed reads below must leave the caller's buffer alone.
    QByteArray out = "kept";
    QString err;
    // An empty file is a failure, not a successful read of zero bytes.
    EXPECT_FALSE(kivs_tls::readBoundedFile(write("empty", {}), &out, &err));
    EXPECT_EQ(err, "node_mtls_storage_unavailable");
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(kivs_tls::readBoundedFile(write("big", QByteArray(524289, 'x')), &out, &err));
    EXPECT_FALSE(kivs_tls::readBoundedFile(dir.file("missing"), &out, &err));
    EXPECT_EQ(out, "kept");
    // The limit is inclusive: 524288 bytes are read whole, one more is refused above.
    ASSERT_TRUE(kivs_tls::readBoundedFile(write("max", QByteArray(524288, 'x')), &out, &err));
    EXPECT_EQ(out.size(), 524288);
}

// A leaf in a "TRUSTED CERTIFICATE" block is the certificate checked, so its facts are the ones
// told and pinned, not those of the next plain certificate of the bundle (its issuer), which the
// peer never shows: a pin of the issuer would refuse the peer for good after a successful upload.
TEST(KivsTlsValidation, FactsAreThoseOfTheCheckedCertificateWhateverItsLabel)
{
    Material &x = m();
    const QByteArray leaf = trustedPem(x.good.pem());
    // Guards the test itself: with an empty result or a plain label, the checks below would not
    // exercise the other label.
    ASSERT_TRUE(leaf.startsWith("-----BEGIN TRUSTED CERTIFICATE-----"));
    KivsTlsCertificateInfo peerInfo;
    QString err;
    // The first plain certificate here belongs to the chain, so facts taken from it would give
    // another fingerprint and subject.
    ASSERT_TRUE(KivsTlsControl::validatePeerCertificate(leaf + x.pki.chainPem(), QString(), &peerInfo, &err))
        << err.toStdString();
    EXPECT_EQ(peerInfo.fingerprintSha256, x.good.sha256());
    EXPECT_EQ(peerInfo.subject, "node-b");
    kivs_tls::NodePeerBundleInfo bundleFacts;
    ASSERT_TRUE(kivs_tls::parseAndValidateNodePeerBundle(leaf + x.pki.chainPem() + x.pki.crlPem(), QString(),
                                                         &bundleFacts, &err))
        << err.toStdString();
    EXPECT_EQ(bundleFacts.fingerprintSha256, x.good.sha256());
    EXPECT_EQ(bundleFacts.subjectDn, x.good.subjectRfc2253());
    // SHA-1 has 20 bytes, hence 40 hex digits with no colons.
    EXPECT_EQ(bundleFacts.fingerprintSha1.size(), 40);
    ASSERT_TRUE(KivsTlsControl::validatePeerCertificate(x.good.pem(), QString(), &peerInfo, &err));
    kivs_tls::NodePeerBundleInfo plainFacts;
    ASSERT_TRUE(kivs_tls::parseAndValidateNodePeerBundle(x.pki.bundle(x.good), QString(), &plainFacts, &err));
    // The label is not part of the encoded certificate, so both forms of the leaf must give the
    // same digest.
    EXPECT_EQ(bundleFacts.fingerprintSha1, plainFacts.fingerprintSha1);
}

