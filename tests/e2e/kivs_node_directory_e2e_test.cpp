// The directory search between two nodes on this machine, each behind its own front proxy with the
// node-facing TLS server (tests/support/kivs_node_pair.h), both multi-tenant: a user on node A
// reads its tenant's accounts on node B with their recipient keys, or on A itself without any
// network call; B answers only for tenants visible to A; A asks only nodes visible to the tenant;
// a peer that never answers times out.
#include "support/kivs_node_pair.h"
#include "support/kivs_session_fixture.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_pki.h"
#include "support/kivs_test_support.h"

#include <QJsonArray>
#include <QStandardPaths>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace kivstest;

const QString kSearch = QStringLiteral("/api/v2/nodes-routing/target-node-directory/search");

QStringList column(const QJsonObject &page, const char *key)
{
    QStringList out;
    for (const QJsonValue &v : page.value(QStringLiteral("rows")).toArray())
        out << v.toObject().value(QLatin1String(key)).toVariant().toString();
    return out;
}

class NodeDirectoryTwoNodes : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s = new Shared;
        if (!s->a.proxy().available()) {
            s->skip = NginxLauncher::missingMessage();
            return;
        }
        if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
            s->skip = QStringLiteral("curl is needed");
            return;
        }
        TransferNode::pair(s->pki, s->a, s->b);
        for (TransferNode *node : {&s->a, &s->b})
            node->server().config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        // A peer of A that accepts connections and never answers: the kernel completes the TCP
        // handshake on the listening socket, nothing reads the TLS greeting.
        if (!s->silent.listen(QHostAddress::LocalHost)) {
            s->error = QStringLiteral("no port for the silent peer");
            return;
        }
        const QString silentBase = QStringLiteral("https://127.0.0.1:%1").arg(s->silent.serverPort());
        QJsonObject &cfg = s->a.server().config();
        QJsonArray peers = cfg.value("peers").toArray();
        peers.append(QJsonObject{{"nodeId", "node-silent"},
                                 {"apiBase", silentBase},
                                 {"fileBase", silentBase},
                                 {"certFingerprint", s->b.certificate().sha256()},
                                 {"enabled", true}});
        cfg.insert("peers", peers);
        QJsonObject nodeAuth = cfg.value("nodeAuth").toObject();
        QJsonArray allowed = nodeAuth.value("allowedPeers").toArray();
        allowed.append("node-silent");
        nodeAuth.insert("allowedPeers", allowed);
        QJsonObject subjects = nodeAuth.value("peerCertificateSubjects").toObject();
        subjects.insert("node-silent", "CN=node-silent");
        nodeAuth.insert("peerCertificateSubjects", subjects);
        cfg.insert("nodeAuth", nodeAuth);

        QString err;
        if (!s->a.start(&err) || !s->b.start(&err) || !s->fxA.open(s->a.server().configPath(), &err)
            || !s->fxB.open(s->b.server().configPath(), &err)) {
            s->error = err;
            return;
        }
        seed();
    }
    static void TearDownTestSuite()
    {
        if (s) {
            s->a.stop();
            s->b.stop();
        }
        delete s;
        s = nullptr;
    }
    void SetUp() override
    {
        if (!s->skip.isEmpty())
            GTEST_SKIP() << s->skip.toStdString();
        ASSERT_TRUE(s->error.isEmpty()) << s->error.toStdString();
    }

    // corp-dir sees B on A and A on B; corp-hidden sees B on A, but B shows it no node; corp-blind
    // sees nothing on A.
    static void seed()
    {
        const auto bind = [](SessionFixture &fx, qint64 tenant, const QString &corp, const QString &node) {
            fx.exec(QStringLiteral("INSERT INTO tenant_node_visibility(corp_id, tenant_id, node_id, alias, visible, "
                                   "created_at, updated_at) VALUES(?, ?, ?, '', 1, 1, 1)"),
                    {corp, tenant, node});
        };
        for (const char *corp : {"corp-dir", "corp-hidden", "corp-blind"}) {
            const QString c = QString::fromLatin1(corp);
            const qint64 tenant = s->fxA.addTenant(c);
            s->tokens.insert(c, s->fxA.sessionFor(s->fxA.addUser(tenant, c, QStringLiteral("asker_") + c.mid(5))));
            if (c != QLatin1String("corp-blind")) {
                bind(s->fxA, tenant, c, QStringLiteral("node-b"));
                bind(s->fxA, tenant, c, QStringLiteral("node-silent"));
            }
        }
        const qint64 dirB = s->fxB.addTenant(QStringLiteral("corp-dir"));
        s->fxB.addUser(dirB, "corp-dir", "alice");
        s->fxB.addUser(dirB, "corp-dir", "bob.dot");
        s->fxB.addUser(dirB, "corp-dir", "dave", "user", 1);  // disabled: never listed
        bind(s->fxB, dirB, QStringLiteral("corp-dir"), QStringLiteral("node-a"));
        const qint64 hiddenB = s->fxB.addTenant(QStringLiteral("corp-hidden"));
        s->fxB.addUser(hiddenB, "corp-hidden", "eve");
    }

    static JsonAnswer search(const QString &corp, const QJsonObject &body)
    {
        return callJson(s->a.server(), s->tokens.value(corp), kSearch, jsonBody(body));
    }

    struct Shared {
        TestPki pki;
        TransferNode a{QStringLiteral("node-a")};
        TransferNode b{QStringLiteral("node-b")};
        QTcpServer silent;
        SessionFixture fxA, fxB;
        QHash<QString, QString> tokens;  // corp id -> a user's token on A
        QString skip, error;
    };
    static inline Shared *s = nullptr;
};

TEST_F(NodeDirectoryTwoNodes, AUserReadsItsTenantsAccountsOnThePeerWithRecipientKeys)
{
    const JsonAnswer a = search("corp-dir", {{"targetNodeId", "node-b"}});
    ASSERT_EQ(a.status, 200) << a.text();
    const QJsonObject page = a.data();
    EXPECT_EQ(page.value("total").toInt(), 2) << a.text();
    EXPECT_EQ(column(page, "recipientKey"), (QStringList{"alice@node-b", "bob.dot@node-b"}));
    EXPECT_EQ(column(page, "remoteNodeId"), (QStringList{"node-b", "node-b"}));
    EXPECT_EQ(column(page, "selectable"), (QStringList{"true", "false"}));
    EXPECT_TRUE(page.value("departments").isArray());

    const JsonAnswer filtered = search("corp-dir", {{"nodeId", "node-b"}, {"keyword", "ali"}, {"pageRow", "10"}});
    EXPECT_EQ(column(filtered.data(), "username"), QStringList{"alice"}) << filtered.text();
}

TEST_F(NodeDirectoryTwoNodes, EachSideServesOnlyTheNodesATenantMaySee)
{
    // B shows corp-hidden no node: it answers A as for an unknown tenant.
    const JsonAnswer hidden = search("corp-hidden", {{"targetNodeId", "node-b"}});
    EXPECT_EQ(hidden.status, 502) << hidden.text();
    EXPECT_EQ(hidden.code(), "target_directory_http_404");
    // A asks no node its tenant may not see.
    const JsonAnswer blind = search("corp-blind", {{"targetNodeId", "node-b"}});
    EXPECT_EQ(blind.status, 403) << blind.text();
    EXPECT_EQ(blind.code(), "target_node_not_visible");
    EXPECT_EQ(search("corp-dir", {{"targetNodeId", "node-nowhere"}}).code(), "target_node_not_found");
    EXPECT_EQ(search("corp-dir", {{"corpId", "corp-hidden"}, {"targetNodeId", "node-b"}}).code(), "forbidden");
    EXPECT_EQ(search("corp-dir", {}).code(), "missing_target_node");
    // The node route itself admits only authenticated peers.
    const JsonAnswer direct = callJson(s->b.server(), QString(), "/api/v2/nodes-routing/node-directory/search",
                                       jsonBody({{"corpId", "corp-dir"}}));
    EXPECT_GE(direct.status, 400) << direct.text();
    EXPECT_FALSE(direct.json.contains("data"));
}

TEST_F(NodeDirectoryTwoNodes, ThisNodeAnswersFromItsOwnDirectoryAndPagingErrorsKeepTheirPlace)
{
    const JsonAnswer local = search("corp-dir", {{"targetNodeId", "node-a"}});
    ASSERT_EQ(local.status, 200) << local.text();
    EXPECT_EQ(column(local.data(), "recipientKey"), QStringList{"asker_dir@node-a"});
    const JsonAnswer localBad = search("corp-dir", {{"targetNodeId", "node-a"}, {"pageRow", 0}});
    EXPECT_EQ(localBad.status, 400) << localBad.text();
    EXPECT_EQ(localBad.code(), "bad_page_row");
    const JsonAnswer remoteBad = search("corp-dir", {{"targetNodeId", "node-b"}, {"pageRow", 0}});
    EXPECT_EQ(remoteBad.status, 502) << remoteBad.text();
    EXPECT_EQ(remoteBad.code(), "target_directory_http_400");
}

TEST_F(NodeDirectoryTwoNodes, APeerThatNeverAnswersTimesOut)
{
    const JsonAnswer a = search("corp-dir", {{"targetNodeId", "node-silent"}});
    EXPECT_EQ(a.status, 502) << a.text();
    EXPECT_EQ(a.code(), "target_directory_timeout");
}

} // namespace
