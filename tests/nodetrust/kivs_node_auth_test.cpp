// Inbound node authentication: every refusal and both peer sources as tables over the request
// facts the front proxy hands on; the managed peer state reader; peer authorisation.
#include "nodetrust/kivs_node_auth.h"

#include "support/kivs_test_pki.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <functional>

#include <gtest/gtest.h>

using namespace kivstest;

namespace {

// "node-a" (this node) with its own certificate, and a peer "node-b" known by subject.
class NodeAuthTest : public ::testing::Test {
protected:
    // Builds the baseline in which good() passes under the static source, so a table row has to
    // spoil just the fact it is about. node-x has a subject in the map but no place in
    // allowedPeers; without that gap the "mapped but not allowed" row would stop at the subject
    // lookup with 401 instead of reaching the 403.
    void SetUp() override
    {
        self = pki.leaf({.cn = "node-a", .dns = {"node-a.test"}});
        peer = pki.leaf({.cn = "node-b", .dns = {"node-b.test"}, .organization = "Kivs"});
        cfg = configIn(dir);
        cfg.nodeId = QStringLiteral("node-a");
        NodeAuthConfig &n = cfg.nodeAuth;
        n.mode = KivsNodeAuthMode::Mtls;
        n.trustedCaPath = dir.file("trust/ca.pem");
        n.clientCertificatePath = dir.file("self/cert.pem");
        n.peerStatePath = dir.file("trust/peers.json");
        n.trustedProxyIps = {QStringLiteral(" 127.0.0.1 "), QStringLiteral("localhost")};
        n.allowedPeers = {QStringLiteral("node-b")};
        // The text has to equal peer.subjectRfc2253() exactly, attribute order and letter case
        // included: the row with "cn=node-b,o=Kivs" is refused.
        n.peerCertificateSubjects = {{QStringLiteral("node-b"), QStringLiteral("CN=node-b,O=Kivs")},
                                     {QStringLiteral("node-x"), QStringLiteral("CN=node-x")}};
        writeBytes(n.trustedCaPath, pki.chainPem());
        // This node's certificate file holds its chain too; the first certificate counts.
        writeBytes(n.clientCertificatePath, self.pem() + pki.chainPem());
    }

    // A request as the proxy forwards a good peer's.
    NodeAuthRequestContext good() const
    {
        // Two digests are in play: the client certificate is given by its SHA-1, the certificate
        // on the proxy connection by its SHA-256. The latter is this node's own certificate, not
        // the peer's.
        NodeAuthRequestContext c;
        c.clientSubject = peer.subjectRfc2253();
        c.clientVerify = QStringLiteral("SUCCESS");
        c.clientFingerprint = peer.sha1();
        c.proxyCertificateFingerprint = self.sha256();
        c.peerAddress = QHostAddress(QStringLiteral("127.0.0.1"));
        return c;
    }

    // The array is written as given, so a test can pass malformed elements. Schema 1 is the value
    // the reader accepts; 2 makes the file invalid.
    void writeState(const QJsonArray &peers, int schema = 1)
    {
        writeBytes(cfg.nodeAuth.peerStatePath,
                   QJsonDocument(QJsonObject{{"schema", schema}, {"peers", peers}}).toJson());
    }

    // Both digests are needed because the two entry points look at different ones: authenticate()
    // matches the subject with the SHA-1, peerAuthorized() matches the node id with the SHA-256.
    QJsonObject identity(const TestCertificate &c, const QString &nodeId) const
    {
        return QJsonObject{{"nodeId", nodeId},
                           {"subject", c.subjectRfc2253()},
                           {"fingerprintSha1", c.sha1()},
                           {"fingerprintSha256", c.sha256()},
                           {"transitionRole", "current"}};
    }

    // A row changes its own copies of the configuration and the request. peerNodeId has a default
    // because it counts in success rows alone.
    struct Case {
        const char *name;
        std::function<void(KivsConfig &, NodeAuthRequestContext &)> change;
        const char *error;  // "" for success
        int status;
        const char *peerNodeId = "node-b";
    };

    // Rows cannot influence one another, since each starts from a fresh copy of cfg and a new
    // good() request. What a test changes in cfg before the call holds for the whole table. EXPECT
    // lets the remaining rows run after a failure, with the name telling which one failed.
    void runTable(const std::vector<Case> &cases)
    {
        for (const Case &c : cases) {
            KivsConfig config = cfg;
            NodeAuthRequestContext context = good();
            c.change(config, context);
            const NodeAuthResult r = KivsNodeAuth(config).authenticate(context);
            EXPECT_EQ(r.error, QString::fromLatin1(c.error)) << c.name;
            EXPECT_EQ(r.status, c.status) << c.name;
            // The first character of error is the terminator for "", which marks success. A
            // refused result must carry no node id, so that a caller cannot take an identity from
            // it.
            EXPECT_EQ(r.peerNodeId, *c.error ? QString() : QString::fromLatin1(c.peerNodeId)) << c.name;
        }
    }

    TempDir dir;
    TestPki pki;
    TestCertificate self;
    TestCertificate peer;
    KivsConfig cfg;
};

} // namespace

// The statuses fall into groups: 503 for a disabled or incomplete setup, 500 for an unknown mode,
// 401 when the client certificate gives no known identity, and 403 for a proxy that fails its
// checks, a revoked certificate or a peer outside the allow list.
TEST_F(NodeAuthTest, StaticSourceOutcomes)
{
    using C = KivsConfig;
    using R = NodeAuthRequestContext;
    runTable({
        {"good peer", [](C &, R &) {}, "", 200},
        {"disabled mode, perfect headers", [](C &c, R &) { c.nodeAuth.mode = KivsNodeAuthMode::Disabled; },
         "node_auth_disabled", 503},
        {"unknown mode", [](C &c, R &) { c.nodeAuth.mode = KivsNodeAuthMode::Other; }, "bad_node_auth_mode", 500},
        {"no trusted CA path", [](C &c, R &) { c.nodeAuth.trustedCaPath.clear(); }, "node_mtls_not_configured", 503},
        {"no trusted proxies", [](C &c, R &) { c.nodeAuth.trustedProxyIps.clear(); }, "node_mtls_not_configured", 503},
        {"no allowed peers", [](C &c, R &) { c.nodeAuth.allowedPeers.clear(); }, "node_mtls_not_configured", 503},
        {"no subject map", [](C &c, R &) { c.nodeAuth.peerCertificateSubjects.clear(); }, "node_mtls_not_configured",
         503},
        {"request not from the proxy", [](C &, R &r) { r.peerAddress = QHostAddress("127.0.0.2"); },
         "node_proxy_not_trusted", 403},
        {"IPv4-mapped form of the proxy", [](C &, R &r) { r.peerAddress = QHostAddress("::ffff:127.0.0.1"); },
         "node_proxy_not_trusted", 403},
        {"host-name entry never matches",
         [](C &c, R &) { c.nodeAuth.trustedProxyIps = {QStringLiteral("localhost")}; }, "node_proxy_not_trusted", 403},
        {"::1 proxy", [](C &c, R &r) {
             c.nodeAuth.trustedProxyIps = {QStringLiteral("::1")};
             r.peerAddress = QHostAddress("::1");
         }, "", 200},
        {"no certificate on the connection", [](C &, R &r) { r.proxyCertificateFingerprint.clear(); },
         "node_proxy_tls_certificate_required", 403},
        {"another certificate on the connection",
         [this](C &, R &r) { r.proxyCertificateFingerprint = peer.sha256(); }, "node_proxy_tls_certificate_mismatch",
         403},
        {"own certificate unreadable", [](C &c, R &) { c.nodeAuth.clientCertificatePath = "/nonexistent"; },
         "node_proxy_tls_certificate_mismatch", 403},
        {"proxy fingerprint in capitals with colons",
         [this](C &, R &r) {
             QString fp = self.sha256().toUpper();
             // Working from the end keeps the positions still to come valid. For 64 digits the
             // colons go in at 62, 60 and so on down to 2, and stopping above 0 avoids a leading
             // colon.
             for (int i = fp.size() - 2; i > 0; i -= 2)
                 fp.insert(i, QLatin1Char(':'));
             r.proxyCertificateFingerprint = fp;
         },
         "", 200},
        {"verify in small letters", [](C &, R &r) { r.clientVerify = "success"; }, "", 200},
        {"verify failed", [](C &, R &r) { r.clientVerify = "FAILED:certificate revoked"; },
         "node_client_certificate_not_verified", 401},
        {"no verify header", [](C &, R &r) { r.clientVerify.clear(); }, "node_client_certificate_not_verified", 401},
        {"no subject", [](C &, R &r) { r.clientSubject.clear(); }, "missing_node_client_certificate_subject", 401},
        {"revoked fingerprint listed with colons, unknown subject",
         [this](C &c, R &r) {
             // The request is wrong in two ways, revoked and of unknown subject. The expected 403
             // shows that revocation is decided before the subject lookup, which would have
             // answered 401. The list holds the normal form because that is what isRevoked()
             // compares with.
             QString fp = peer.sha1().toUpper();
             fp.insert(2, QLatin1Char(':'));
             c.nodeAuth.revokedPeerFingerprints = {kivs_node_auth::normalizedFingerprint(fp)};
             r.clientSubject = "CN=nobody";
         },
         "node_client_certificate_revoked", 403},
        {"unknown subject", [](C &, R &r) { r.clientSubject = "CN=node-z"; }, "node_client_certificate_not_allowed",
         401},
        {"subject differs in case", [](C &, R &r) { r.clientSubject = "cn=node-b,o=Kivs"; },
         "node_client_certificate_not_allowed", 401},
        {"mapped but not allowed", [](C &, R &r) { r.clientSubject = "CN=node-x"; }, "node_peer_not_allowed", 403},
    });
}

TEST_F(NodeAuthTest, ManagedSourceOutcomes)
{
    cfg.nodeAuth.peerAuthorizationSource = QStringLiteral("managedState");
    // Under the static source these two empty lists mean node_mtls_not_configured. Success here
    // shows that the state file stands in for both.
    cfg.nodeAuth.allowedPeers.clear();
    cfg.nodeAuth.peerCertificateSubjects.clear();
    writeState({identity(peer, "node-b")});
    using C = KivsConfig;
    using R = NodeAuthRequestContext;
    runTable({
        {"good peer by subject and SHA-1", [](C &, R &) {}, "", 200},
        {"SHA-1 in capitals with colons",
         [this](C &, R &r) { r.clientFingerprint = peer.sha1().toUpper().insert(4, QLatin1Char(':')); }, "", 200},
        {"SHA-256 instead of SHA-1", [this](C &, R &r) { r.clientFingerprint = peer.sha256(); },
         "node_client_certificate_not_allowed", 401},
        {"right subject, other certificate",
         [this](C &, R &r) { r.clientFingerprint = self.sha1(); }, "node_client_certificate_not_allowed", 401},
        {"state file missing", [](C &c, R &) { c.nodeAuth.peerStatePath = "/nonexistent/peers.json"; },
         "node_mtls_peer_state_unavailable", 503},
    });

    const auto check = [this](const char *name, const char *error, int status) {
        const NodeAuthResult r = KivsNodeAuth(cfg).authenticate(good());
        EXPECT_EQ(r.error, QString::fromLatin1(error)) << name;
        EXPECT_EQ(r.status, status) << name;
    };
    // A SHA-1 has 40 hex digits, so this one is a digit short. The entry beside it is sound, yet
    // the whole file is refused: skipping just the bad entry would give 401 for an unknown peer,
    // not 503.
    QJsonObject shortSha1 = identity(peer, "node-b");
    shortSha1.insert("fingerprintSha1", peer.sha1().left(39));
    writeState({identity(self, "node-a"), shortSha1});
    check("one entry with a 39-character SHA-1", "node_mtls_peer_state_invalid", 503);
    writeState({identity(peer, "node-b")}, 2);
    check("schema 2", "node_mtls_peer_state_invalid", 503);
    // The caller's own entry is valid and comes first, so the reader must check the elements after
    // it before it answers.
    writeState({identity(peer, "node-b"), QJsonValue("text")});
    check("element not an object", "node_mtls_peer_state_invalid", 503);
    // An empty list is a valid file that knows no peer, so the refusal concerns the certificate
    // (401) and not the file (503).
    writeState({});
    check("empty peers", "node_client_certificate_not_allowed", 401);
    writeBytes(cfg.nodeAuth.peerStatePath, "[]");
    check("not an object", "node_mtls_peer_state_invalid", 503);
    // 1048577 bytes is 1 MiB plus one. Blanks are no JSON document either, so "unavailable" in
    // place of "invalid" shows that the size is judged before parsing.
    writeBytes(cfg.nodeAuth.peerStatePath, QByteArray(1048577, ' '));
    check("over 1 MiB", "node_mtls_peer_state_unavailable", 503);
}

TEST_F(NodeAuthTest, PeerAuthorization)
{
    QString err;
    EXPECT_TRUE(KivsNodeAuth::peerAuthorized(cfg, "node-b", "ignored under the static source", &err));
    // The id is compared as it stands, so padding makes it a different peer. An id of blanks alone
    // counts as missing and gets the configuration code further down.
    EXPECT_FALSE(KivsNodeAuth::peerAuthorized(cfg, " node-b ", "", &err));
    EXPECT_EQ(err, "node_peer_not_allowed");
    EXPECT_FALSE(KivsNodeAuth::peerAuthorized(cfg, "node-x", "", &err));
    EXPECT_EQ(err, "node_peer_not_allowed");
    EXPECT_FALSE(KivsNodeAuth::peerAuthorized(cfg, "  ", "", &err));
    EXPECT_EQ(err, "node_mtls_not_configured");
    KivsConfig disabled = cfg;
    disabled.nodeAuth.mode = KivsNodeAuthMode::Disabled;
    EXPECT_FALSE(KivsNodeAuth::peerAuthorized(disabled, "node-b", "", &err));
    EXPECT_EQ(err, "node_mtls_not_configured");

    // The static allow list still names node-b from here on, so the refusals for node-b below show
    // that it no longer counts.
    cfg.nodeAuth.peerAuthorizationSource = QStringLiteral("managedState");
    writeState({identity(peer, "node-b")});
    EXPECT_TRUE(KivsNodeAuth::peerAuthorized(cfg, "node-b", peer.sha256().toUpper(), &err));
    // The SHA-1 that authenticate() asks for is refused here; this check wants the SHA-256, in
    // either letter case.
    EXPECT_FALSE(KivsNodeAuth::peerAuthorized(cfg, "node-b", peer.sha1(), &err));
    EXPECT_EQ(err, "node_peer_not_allowed");
    EXPECT_FALSE(KivsNodeAuth::peerAuthorized(cfg, "node-c", peer.sha256(), &err));
    // The same call succeeded while the file was there, so an earlier reading is not kept and used
    // again.
    QFile::remove(cfg.nodeAuth.peerStatePath);
    EXPECT_FALSE(KivsNodeAuth::peerAuthorized(cfg, "node-b", peer.sha256(), &err));
    EXPECT_EQ(err, "node_mtls_peer_state_unavailable");
}

TEST(KivsNodeAuthRevocation, ComparesInTheNormalForm)
{
    // The argument is brought to the normal form, so " AB:CD " becomes "abcd" and matches. The
    // comparison covers the whole value: "abcd00" merely begins like an entry. A blank argument is
    // not revoked.
    NodeAuthConfig n;
    n.revokedPeerFingerprints = {QStringLiteral("abcd"), QStringLiteral("0011")};
    EXPECT_TRUE(kivs_node_auth::isRevoked(n, " AB:CD "));
    EXPECT_FALSE(kivs_node_auth::isRevoked(n, "abcd00"));
    EXPECT_FALSE(kivs_node_auth::isRevoked(n, "  "));
}
