// This node's TLS identities administered over real HTTP against the started server, with the
// stand-in identity controller and apply programs: a full mTLS identity rotation, a rotation step
// whose trust apply fails and is undone so the previous identity stays, phase and input refusals;
// a web certificate import refused by validation or by a failing apply that leaves the earlier
// identity in place, and enabling HTTPS; the apply program holds no socket of the server.
#include "support/kivs_suite_server.h"
#include "support/kivs_test_pki.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <gtest/gtest.h>

namespace {

using Answer = kivstest::JsonAnswer;
using kivstest::TestCertificate;
using kivstest::TestPki;
using kivstest::readBytes;
using kivstest::writeBytes;

// Made before the server starts: its configuration names these files.
struct Material {
    Material()
    {
        current = pki.leaf({.cn = "node-test", .dns = {"node-test.example"}});
        next = pki.leaf({.cn = "node-test", .dns = {"node-test.example", "node-test2.example"}});
        webFirst = pki.leaf({.cn = "web", .dns = {"files.example"}});
        webSecond = pki.leaf({.cn = "web2", .dns = {"files2.example"}});
    }
    TestPki pki;
    TestCertificate current, next, webFirst, webSecond;
    QByteArray currentBundle, nextBundle;  // their CRLs are signed when made: compared as made
    kivstest::TempDir dir;
    QString file(const char *name) const { return dir.file(QLatin1String(name)); }
};

class TlsIdentityE2e : public kivstest::StartedServerTest<TlsIdentityE2e> {
public:
    static void configure(QJsonObject &c)
    {
        s_m = new Material;
        Material &m = *s_m;
        writeBytes(m.file("ca.pem"), m.pki.chainPem());
        writeBytes(m.file("crl.pem"), m.pki.crlPem());
        writeBytes(m.file("client.pem"), m.current.pem());
        writeBytes(m.file("client.key"), m.current.keyPem());
        writeBytes(m.file("peers.json"), R"({"peers":[]})");
        m.currentBundle = m.pki.bundle(m.current);
        m.nextBundle = m.pki.bundle(m.next);
        writeBytes(m.file("identity.pem"), m.currentBundle);
        writeBytes(m.file("control/next.pem"), m.nextBundle);
        // Node administration is the platform administrators' ("node:manage" is a platform permission).
        c.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        c.insert("listen", QJsonObject{{"host", "127.0.0.1"}, {"port", 18080}});
        c.insert("nodeAuth",
                 QJsonObject{{"mode", "mtls"},
                             {"trustedCaPath", m.file("ca.pem")},
                             {"clientCertificatePath", m.file("client.pem")},
                             {"clientPrivateKeyPath", m.file("client.key")},
                             {"clientCrlPath", m.file("crl.pem")},
                             {"trustedProxyIps", QJsonArray{"127.0.0.1"}},
                             {"peerAuthorizationSource", "managedState"},
                             {"peerStatePath", m.file("peers.json")},
                             {"localCaPath", m.file("ca.pem")},
                             {"localCrlPath", m.file("crl.pem")},
                             {"identityBundlePath", m.file("identity.pem")},
                             {"applyProgram", kivstest::tlsControlStandin()},
                             {"applyArguments", QJsonArray{"--record", m.file("node-apply.log"), "fail-once",
                                                           m.file("node-apply-fails")}},
                             {"identityControlProgram", kivstest::tlsControlStandin()},
                             {"identityControlArguments",
                              QJsonArray{"controller", m.file("control"), m.file("identity.pem")}}});
        c.insert("web", QJsonObject{{"port", 19080},
                                    {"tls", QJsonObject{{"statePath", m.file("web/state.json")},
                                                        {"certificatePath", m.file("web/cert.pem")},
                                                        {"privateKeyPath", m.file("web/key.pem")},
                                                        {"applyProgram", kivstest::tlsControlStandin()},
                                                        {"applyArguments",
                                                         QJsonArray{"--record", m.file("web-apply.log"), "--fds",
                                                                    m.file("web-apply-fds"), "fail-once",
                                                                    m.file("web-apply-fails")}}}}});
    }

    static void SetUpTestSuite()
    {
        StartedServerTest::SetUpTestSuite();
        if (!s_suite->started())
            return;
        s_admin = s_fx->platformSessionFor(s_fx->addPlatformAccount(QStringLiteral("platform_admin")));
        // A tenant's own administrator administers no node.
        const qint64 tenant = s_fx->addTenant(QStringLiteral("corp-tls"));
        s_user = s_fx->sessionFor(s_fx->addUser(tenant, QStringLiteral("corp-tls"), QStringLiteral("tls_user"),
                                                QStringLiteral("admin")));
    }
    static void TearDownTestSuite()
    {
        StartedServerTest::TearDownTestSuite();
        delete s_m;
        s_m = nullptr;
    }

protected:
    static Answer post(const QString &path, const QJsonObject &body, const QString &token = s_admin)
    {
        return kivstest::callJson(*s_server, token, "/api/v2/admin/security/" + path, kivstest::jsonBody(body));
    }
    static Answer get(const QString &path)
    {
        return kivstest::callJson(*s_server, s_admin, "/api/v2/admin/security/" + path, QByteArray(), "GET");
    }
    static QString phase() { return get("node-mtls/read").data().value("identityLifecycle").toObject().value("phase").toString(); }
    static QString activeFingerprint()
    {
        return get("node-mtls/read").data().value("certificate").toObject().value("fingerprintSha256").toString();
    }

    static inline Material *s_m = nullptr;
    static inline QString s_admin, s_user;
};

TEST_F(TlsIdentityE2e, NodeIdentityRotationUndoesAFailedApply)
{
    const Answer read = get("node-mtls/read");
    ASSERT_EQ(read.status, 200) << read.text();
    EXPECT_TRUE(read.data().value("identityAvailable").toBool());
    EXPECT_EQ(phase(), "idle");
    EXPECT_EQ(activeFingerprint(), s_m->current.sha256());

    // Refusals before anything runs.
    EXPECT_EQ(post("node-mtls/rotation/prepare", {{"sans", "node-test.example"}}).code(), "node_mtls_sans_required");
    EXPECT_EQ(post("node-mtls/rotation/prepare", {{"sans", QJsonArray{"*.example"}}}).code(), "node_mtls_san_invalid");
    const Answer conflict = post("node-mtls/rotation/activate", {});
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(conflict.code(), "node_mtls_identity_state_conflict");
    EXPECT_EQ(kivstest::callJson(*s_server, s_admin, "/api/v2/admin/security/node-mtls/rotation/cancel", "").code(),
              "bad_json");
    EXPECT_EQ(post("node-mtls/rotation/prepare", {{"sans", QJsonArray{"a.example"}}}, s_user).status, 403);

    // prepare -> activate whose trust apply fails: the controller is told to roll back and the
    // trust is applied again, so the previous identity stays in force.
    const Answer prepared = post("node-mtls/rotation/prepare", {{"sans", QJsonArray{"Node-Test2.Example."}}});
    ASSERT_EQ(prepared.status, 200) << prepared.text();
    EXPECT_EQ(prepared.data().value("identityLifecycle").toObject().value("pendingCertificate").toObject()
                  .value("fingerprintSha256").toString(),
              s_m->next.sha256());
    EXPECT_EQ(readBytes(s_m->file("control/sans")), R"(["node-test2.example"])");
    writeBytes(s_m->file("node-apply-fails"), "once");
    const Answer failed = post("node-mtls/rotation/activate", {});
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.code(), "node_mtls_apply_failed");
    EXPECT_EQ(readBytes(s_m->file("identity.pem")), s_m->currentBundle);
    EXPECT_EQ(phase(), "idle");
    EXPECT_EQ(activeFingerprint(), s_m->current.sha256());
    EXPECT_TRUE(readBytes(s_m->file("control/ops")).contains("activate\nrollback\n"));

    // The whole rotation once more, now with a working apply.
    ASSERT_EQ(post("node-mtls/rotation/prepare", {{"sans", QJsonArray{"node-test2.example"}}}).status, 200);
    const Answer active = post("node-mtls/rotation/activate", {{"sans", "ignored"}});
    ASSERT_EQ(active.status, 200) << active.text();
    EXPECT_EQ(active.data().value("certificate").toObject().value("fingerprintSha256").toString(), s_m->next.sha256());
    EXPECT_EQ(phase(), "active");
    ASSERT_EQ(post("node-mtls/rotation/finalize", {}).status, 200);
    EXPECT_EQ(phase(), "idle");
    EXPECT_EQ(readBytes(s_m->file("identity.pem")), s_m->nextBundle);
}

TEST_F(TlsIdentityE2e, WebIdentityImportFailuresKeepTheEarlierOne)
{
    Answer a = get("web-tls/read");
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_TRUE(a.data().value("configured").toBool());
    EXPECT_EQ(a.data().value("reason").toString(), "web_tls_identity_not_imported");
    EXPECT_EQ(post("web-tls/enable", {}).code(), "web_tls_identity_not_imported");
    EXPECT_EQ(post("web-tls/enable", {}).status, 409);

    const auto import = [](const TestCertificate &c) {
        return post("web-tls/import", {{"certificatePem", QString::fromUtf8(c.pem())},
                                       {"privateKeyPem", QString::fromUtf8(c.keyPem())}});
    };
    a = import(s_m->webFirst);
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_FALSE(a.data().value("enabled").toBool(true));
    a = post("web-tls/enable", {});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data().value("scheme").toString(), "https");
    const auto stored = [] {
        return readBytes(s_m->file("web/cert.pem")) + readBytes(s_m->file("web/key.pem"))
            + readBytes(s_m->file("web/state.json"));
    };
    const QByteArray before = stored();

    // Refused by validation: nothing is touched.
    const TestCertificate self = kivstest::makeTestCertificate({.cn = "self", .dns = {"self.example"}, .ca = true}, nullptr);
    a = import(self);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.code(), "tls_certificate_self_signed");
    a = post("web-tls/import", {{"certificatePem", QString::fromUtf8(s_m->webSecond.pem())}, {"privateKeyPem", " "}});
    EXPECT_EQ(a.code(), "web_tls_identity_required");
    EXPECT_EQ(stored(), before);

    // Refused by the apply program (HTTPS is on, so an import applies at once): the earlier files
    // come back and are applied again.
    writeBytes(s_m->file("web-apply-fails"), "once");
    a = import(s_m->webSecond);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.code(), "web_tls_apply_failed");
    EXPECT_EQ(stored(), before);
    const QJsonObject status = get("web-tls/read").data();
    EXPECT_TRUE(status.value("enabled").toBool());
    EXPECT_EQ(status.value("fingerprintSha256").toString(), s_m->webFirst.sha256());

    a = import(s_m->webSecond);
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data().value("fingerprintSha256").toString(), s_m->webSecond.sha256());
    EXPECT_TRUE(a.data().value("enabled").toBool());

    // No run of the apply program was started holding the server's listening socket or the
    // connection of the request: an apply that starts the front proxy would leave it holding the
    // server's port, and the server could not listen there again after a restart.
    const QStringList runs = QString::fromUtf8(readBytes(s_m->file("web-apply-fds"))).split("--\n", Qt::SkipEmptyParts);
    EXPECT_EQ(runs.size(), readBytes(s_m->file("web-apply.log")).count('\n'));
    for (const QString &run : runs) {
        EXPECT_TRUE(run.contains(" /dev/null\n")) << run.toStdString();
        EXPECT_FALSE(run.contains(" socket:")) << run.toStdString();
    }
}

} // namespace
