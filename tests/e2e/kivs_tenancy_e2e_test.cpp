// Tenants, tenant-node bindings, destination nodes and peer nodes administered over real HTTP
// against the started server: a multi-tenant node with managed peer trust (certificate files, the
// rebuilt trust files and the stand-in apply program), and a single-tenant node where no tenant
// operation is open and the corp's administrator keeps the node.
#include "identity/kivs_account_housekeeping.h"
#include "identity/kivs_account_policy.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_pki.h"
#include "support/kivs_small_volume.h"
#include "support/kivs_test_support.h"

#include <QCryptographicHash>
#include <QDateTime>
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
    // Everything the suite's certificates hang on comes from this one authority, so the node's own
    // leaf and the peer leaves made later chain to the same trust and revocation list.
    TestPki pki;
    kivstest::TempDir dir;
    // Only builds a path. The file need not exist yet, which lets a test name a file such as
    // apply-fails in the configuration and create it much later.
    QString file(const char *name) const { return dir.file(QLatin1String(name)); }
    // Makes a fresh certificate on each call, even for the same host. The rotation tests call it
    // twice with one host and rely on the two results having different fingerprints.
    TestCertificate peerLeaf(const QString &host)
    {
        return pki.leaf({.cn = QStringLiteral("peer-one"), .dns = {host}});
    }
};

// An error answer without rows gives an empty array, so a comparison on it fails with the answer's
// text instead of crashing. The order of the rows is kept.
QJsonArray rowsOf(const Answer &a)
{
    return a.data().value(QStringLiteral("rows")).toArray();
}

// Goes through QVariant so that ids sent as numbers and ids sent as text compare alike. A row
// lacking the key adds an empty string rather than being skipped, so the result has as many
// entries as there are rows, in answer order, and comparing it also checks sorting.
QStringList column(const QJsonArray &rows, const char *key)
{
    QStringList out;
    for (const QJsonValue &v : rows)
        out << v.toObject().value(QLatin1String(key)).toVariant().toString();
    return out;
}

// Fixture for the multi-tenant node. One server and one database serve the whole suite, so what a
// test writes stays for the later ones. Tests therefore use corp ids and node ids of their own,
// and filter their searches by them.
class TenancyE2e : public kivstest::StartedServerTest<TenancyE2e> {
public:
    static void configure(QJsonObject &c)
    {
        // Allocated here rather than in SetUpTestSuite because the paths must exist as files by
        // the time the configuration is handed over. TearDownTestSuite frees it.
        s_m = new Material;
        Material &m = *s_m;
        // The one leaf serves twice: as the client certificate with its key, and inside the
        // identity bundle. Both therefore present the same node.
        const TestCertificate self = m.pki.leaf({.cn = "node-self", .dns = {"node-self.test"}});
        // The CA and CRL files are written twice with equal content, since the configuration takes
        // separate paths for the trusted pair and the local pair.
        writeBytes(m.file("ca.pem"), m.pki.chainPem());
        writeBytes(m.file("crl.pem"), m.pki.crlPem());
        writeBytes(m.file("local-ca.pem"), m.pki.chainPem());
        writeBytes(m.file("local-crl.pem"), m.pki.crlPem());
        writeBytes(m.file("client.pem"), self.pem());
        writeBytes(m.file("client.key"), self.keyPem());
        // Starts with no peers, so an entry found here later was put there by a request of this
        // suite. statePeers() reads this same file.
        writeBytes(m.file("peers.json"), R"({"peers":[]})");
        writeBytes(m.file("identity.pem"), m.pki.bundle(self));
        c.insert("nodeId", "node-self");
        c.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        // managedState makes peers.json the source of peer trust. The arguments give the apply
        // program a log to record to and the path apply-fails. That file is absent at the start,
        // so applying succeeds until a test writes it.
        c.insert("nodeAuth",
                 QJsonObject{{"mode", "mtls"},
                             {"trustedCaPath", m.file("ca.pem")},
                             {"clientCertificatePath", m.file("client.pem")},
                             {"clientPrivateKeyPath", m.file("client.key")},
                             {"clientCrlPath", m.file("crl.pem")},
                             {"trustedProxyIps", QJsonArray{"127.0.0.1"}},
                             {"peerAuthorizationSource", "managedState"},
                             {"peerStatePath", m.file("peers.json")},
                             {"localCaPath", m.file("local-ca.pem")},
                             {"localCrlPath", m.file("local-crl.pem")},
                             {"identityBundlePath", m.file("identity.pem")},
                             {"applyProgram", kivstest::tlsControlStandin()},
                             {"applyArguments", QJsonArray{"--record", m.file("apply.log"), "fail-once",
                                                           m.file("apply-fails")}}});
    }

    static void SetUpTestSuite()
    {
        // The base comes first because it provides s_suite, s_fx and s_server, which the lines
        // below use.
        StartedServerTest::SetUpTestSuite();
        // Without a running server there is nothing to open sessions on, so the tokens stay empty
        // and the set-up ends here.
        if (!s_suite->started())
            return;
        // This session is the default token of post() and get(), so a call that names no token
        // acts as the platform administrator.
        s_platform = s_fx->platformSessionFor(s_fx->addPlatformAccount(QStringLiteral("platform_admin")));
        s_tenantA = s_fx->addTenant(QStringLiteral("corp-a"));
        // The tenant row must exist first, since its id goes into the user. The two users differ
        // in role: this one is given admin, the next takes the fixture's default.
        s_adminA = s_fx->sessionFor(
            s_fx->addUser(s_tenantA, QStringLiteral("corp-a"), QStringLiteral("a_admin"), QStringLiteral("admin")));
        s_userA = s_fx->sessionFor(s_fx->addUser(s_tenantA, QStringLiteral("corp-a"), QStringLiteral("a_user")));
    }
    static void TearDownTestSuite()
    {
        // The server goes down before the material is deleted, because its configuration points
        // into the temporary folder that belongs to the material.
        StartedServerTest::TearDownTestSuite();
        delete s_m;
        // The pointer is static and outlives the suite, so it is cleared to keep a later set-up
        // from meeting a dangling one.
        s_m = nullptr;
    }

protected:
    // The default token is read at the time of the call, not when the class is defined, so it
    // picks up the session opened in SetUpTestSuite. Passing QString() sends the call without a
    // session.
    static Answer post(const QString &path, const QJsonObject &body, const QString &token = s_platform)
    {
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body));
    }
    // Sends no body. Parameters have to be in the query string, already escaped by the caller.
    static Answer get(const QString &pathAndQuery, const QString &token = s_platform)
    {
        return kivstest::callJson(*s_server, token, pathAndQuery, QByteArray(), "GET");
    }
    // Reads the column directly, so a test sees what was stored and not what the answer claims. 0
    // is enabled and 1 disabled. A tenant that does not exist also reads as 0, so use it only for
    // one known to exist.
    static int tenantStatus(const QString &corpId)
    {
        return s_fx->exec(QStringLiteral("SELECT status FROM tenant_corp WHERE corp_id=?"), {corpId}).toInt();
    }
    // Reads the file anew on every call, so calling it before and after a request shows what the
    // request changed. A missing or malformed file reads as an empty array.
    static QJsonArray statePeers()
    {
        return QJsonDocument::fromJson(readBytes(s_m->file("peers.json"))).object().value("peers").toArray();
    }
    // Writes the row past the HTTP route, so the node gets no certificate file and no entry in the
    // trust state. That is enough for listing and binding tests, but an enabled row of this kind
    // must not be in the table when a later request rebuilds the trust.
    static void addPeerRow(const QString &nodeId, int enabled, const QString &addr = QStringLiteral("https://x.test:1"))
    {
        s_fx->exec(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, enabled, overseas, created_at, "
                                  "updated_at) VALUES(?, ?, ?, ?, 0, 1, 1)"),
                   {nodeId, addr, addr, enabled});
    }

    // Static because configure() and the suite's set-up run without a test object. It is owned by
    // this class and valid from configure() to TearDownTestSuite().
    static inline Material *s_m = nullptr;
    // Session tokens for the platform administrator, the administrator of corp-a and a plain user
    // of corp-a, shared by the tests.
    static inline QString s_platform, s_adminA, s_userA;
    static inline qint64 s_tenantA = 0;
};

// ---- tenants ---------------------------------------------------------------------------------

TEST_F(TenancyE2e, TenantLifecycleCreatesChangesDisablesAndLists)
{
    const QString create = QStringLiteral("/api/v2/organization-access/tenants/create");
    // The quota is 5 * 1024^3, which does not fit 32 bits, so a narrowing anywhere between
    // request, database and answer would show. It is sent as text, and the answer must return it
    // as text too.
    Answer a = post(create, {{"corpId", "corp-life"}, {"name", "Life"}, {"storageQuotaBytes", "5368709120"}});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data().value("enabled").toBool(), true);
    EXPECT_EQ(a.data().value("storageQuotaBytes").toString(), "5368709120");
    const QString tenantId = a.data().value("tenantId").toString();
    // toLongLong() gives 0 for text that is no number, so this checks both the form of the id and
    // its sign.
    EXPECT_GT(tenantId.toLongLong(), 0) << a.text();
    EXPECT_EQ(s_fx->exec("SELECT quota_bytes FROM tenant_storage_policy WHERE tenant_id=?", {tenantId}).toLongLong(),
              5368709120LL);
    // The corp id is what must be unique. This second request is otherwise valid, with the quota
    // given as a number, so the refusal can only come from the duplicate.
    EXPECT_EQ(post(create, {{"corpId", "corp-life"}, {"storageQuotaBytes", 1}}).code(), "tenant_exists");

    // A tenant's own administrator administers no tenant.
    EXPECT_EQ(post(create, {{"corpId", "corp-x"}, {"storageQuotaBytes", 1}}, s_adminA).status, 403);

    // Renaming alone keeps the status and the quota.
    a = post("/api/v2/organization-access/tenants/update", {{"corpId", "corp-life"}, {"name", "Life Two"}});
    ASSERT_EQ(a.status, 200) << a.text();
    // The answer reports the quota only when the request set one, so its absence here shows that
    // the rename did not touch it.
    EXPECT_FALSE(a.data().contains("storageQuotaBytes"));
    EXPECT_EQ(s_fx->exec("SELECT name FROM tenant_corp WHERE corp_id='corp-life'").toString(), "Life Two");

    // Deleting disables; the users of a disabled tenant are shut out; deleting again answers alike.
    const qint64 id = tenantId.toLongLong();
    // The session is opened while the tenant is still enabled and used once successfully. The
    // refusal after the delete is then due to the disabling and not to a bad token or a missing
    // permission.
    const QString member = s_fx->sessionFor(s_fx->addUser(id, "corp-life", "life_user"));
    EXPECT_EQ(post("/api/v2/nodes-routing/nodes/search-destination-node-srh", {}, member).status, 200);
    // Two rounds show that the delete can be repeated: the second finds status 1 already and still
    // answers 200. The request also names the tenant by "id" instead of "corpId", which is
    // accepted for the same value.
    for (int i = 0; i < 2; ++i) {
        a = post("/api/v2/organization-access/tenants/delete", {{"id", "corp-life"}});
        ASSERT_EQ(a.status, 200) << a.text();
        EXPECT_EQ(a.data().value("status").toInt(), 1);
    }
    // The same token and request as before the delete. Only the failure matters here, so the exact
    // status is left open.
    EXPECT_NE(post("/api/v2/nodes-routing/nodes/search-destination-node-srh", {}, member).status, 200);
    EXPECT_EQ(post("/api/v2/organization-access/tenants/delete", {{"corpId", "corp-none"}}).code(), "tenant_not_found");

    // The list: active tenants only unless asked, texts for ids and quotas.
    a = post("/api/v2/organization-access/tenants/search", {{"kw", "corp-life"}});
    EXPECT_EQ(a.data().value("total").toInt(), 0) << a.text();
    // Reads the same list by GET, with the keyword and the flag in the query, so both ways of
    // passing parameters are covered.
    a = get("/api/v2/organization-access/tenants/search?kw=corp-life&includeDisabled=true");
    ASSERT_EQ(a.data().value("total").toInt(), 1) << a.text();
    const QJsonObject row = rowsOf(a).at(0).toObject();
    EXPECT_EQ(row.value("tenantId").toString(), tenantId);
    EXPECT_EQ(row.value("storageQuotaBytes").toString(), "5368709120");
    EXPECT_FALSE(row.value("enabled").toBool());
}

TEST_F(TenancyE2e, TenantCreateRefusesBadInputAndSearchMatchesLiterally)
{
    // Each row breaks a single rule and is valid otherwise, so a 400 points at that rule. The last
    // row has 129 characters, one more than the longest id accepted; the next test uses 128.
    const struct {
        QJsonObject body;
        const char *why;
    } bad[] = {
        {{{"corpId", "corp-q"}}, "no quota"},
        {{{"corpId", "corp-q"}, {"storageQuotaBytes", 0}}, "zero quota"},
        {{{"corpId", "corp-q"}, {"storageQuotaBytes", "-5"}}, "negative quota"},
        {{{"corpId", "corp-q"}, {"storageQuotaBytes", "12x"}}, "quota not a number"},
        {{{"corpId", "corp-q"}, {"name", "   "}, {"storageQuotaBytes", 1}}, "blank name"},
        {{{"name", "Q"}, {"storageQuotaBytes", 1}}, "no corp id"},
        {{{"corpId", "acme.cn"}, {"storageQuotaBytes", 1}}, "a corp id the file channel's paths cannot carry"},
        {{{"corpId", "corp q"}, {"storageQuotaBytes", 1}}, "a corp id with a blank"},
        {{{"corpId", QString(129, QLatin1Char('c'))}, {"storageQuotaBytes", 1}}, "a corp id longer than sign-in takes"},
    };
    for (const auto &c : bad) {
        const Answer a = post("/api/v2/organization-access/tenants/create", c.body);
        EXPECT_EQ(a.status, 400) << c.why << a.text();
        EXPECT_EQ(a.code(), "bad_tenant_request") << c.why;
    }
    // The rows with a bad quota or a blank name use corp-q, which would be a valid id. Its absence
    // shows that the refusal came before anything was written.
    EXPECT_FALSE(s_fx->exec("SELECT 1 FROM tenant_corp WHERE corp_id='corp-q'").isValid());

    // A number as the id, the name falling back to it; the keyword's underscore is literal.
    ASSERT_EQ(post("/api/v2/organization-access/tenants/create", {{"id", 4711}, {"storageQuotaBytes", 2048}}).status,
              200);
    EXPECT_EQ(s_fx->exec("SELECT name FROM tenant_corp WHERE corp_id='4711'").toString(), "4711");
    // In an SQL LIKE pattern an underscore matches any one character, so "t_a" would find "txa" in
    // litxab as well as "t_a" in lit_ab. Both tenants are needed: with the keyword escaped, only
    // lit_ab is found.
    ASSERT_EQ(post("/api/v2/organization-access/tenants/create", {{"corpId", "lit_ab"}, {"storageQuotaBytes", 1}}).status,
              200);
    ASSERT_EQ(post("/api/v2/organization-access/tenants/create", {{"corpId", "litxab"}, {"storageQuotaBytes", 1}}).status,
              200);
    const Answer found = post("/api/v2/organization-access/tenants/search", {{"keyword", "t_a"}});
    EXPECT_EQ(column(rowsOf(found), "corpId"), QStringList{"lit_ab"}) << found.text();
}

// The longest corp id a tenant may have is one its users can sign in with.
TEST_F(TenancyE2e, ATenantWithTheLongestCorpIdCanBeSignedInto)
{
    // 128 characters, the upper limit itself. If tenant creation and sign-in used different
    // limits, a tenant could be made whose users are locked out.
    const QString corp(128, QLatin1Char('l'));
    ASSERT_EQ(post("/api/v2/organization-access/tenants/create", {{"corpId", corp}, {"storageQuotaBytes", 1024}}).status,
              200);
    // Creates the user over HTTP rather than through the fixture, so the long corp id passes that
    // route's own checks too.
    const Answer user = post("/api/v2/organization-access/users/create",
                             {{"corpId", corp}, {"username", "longcorp"}, {"passwd", "Correct-horse-1"}});
    ASSERT_EQ(user.status, 200) << user.text();
    // The empty token matters: the default would send the platform session along, and sign-in has
    // to work without one.
    const Answer in = post("/api/public/v2/identity-session/sessions/login",
                           {{"corpId", corp}, {"username", "longcorp"}, {"passwd", "Correct-horse-1"}}, QString());
    EXPECT_EQ(in.status, 200) << in.text();
}

// "enabled" and "includeDisabled" act by their meaning, from a body or the query; without
// "enabled" the status stays; a value that is no flag is refused.
TEST_F(TenancyE2e, TenantFlagsActByTheirMeaningAndUnknownValuesAreRefused)
{
    ASSERT_EQ(post("/api/v2/organization-access/tenants/create", {{"corpId", "corp-flag"}, {"storageQuotaBytes", 1}}).status,
              200);
    const QString update = QStringLiteral("/api/v2/organization-access/tenants/update");
    // The rows build on each other and must keep their order. Each starts from the status the
    // previous one left: "disabled" leaves 1, so "maybe" must fail and still leave 1, and
    // "sometimes" must fail and leave the 0 set by "enabled=enabled".
    const struct {
        QString query;         // sent as the URL query when the body is empty
        QJsonObject body;
        int expectedHttp;
        int expectedStatus;    // tenant_corp.status afterwards
    } cases[] = {
        {"", {{"corpId", "corp-flag"}, {"enabled", false}}, 200, 1},
        {"", {{"corpId", "corp-flag"}}, 200, 1},                          // absent: stays disabled
        {"", {{"corpId", "corp-flag"}, {"name", "Renamed"}}, 200, 1},
        {"", {{"corpId", "corp-flag"}, {"enabled", "yes"}}, 200, 0},
        {"", {{"corpId", "corp-flag"}, {"enabled", "false"}}, 200, 1},   // the text disables
        {"", {{"corpId", "corp-flag"}, {"enabled", 1}}, 200, 0},
        {"", {{"corpId", "corp-flag"}, {"enabled", "disabled"}}, 200, 1},
        {"", {{"corpId", "corp-flag"}, {"enabled", "maybe"}}, 400, 1},
        {"", {{"corpId", "corp-flag"}, {"enabled", QJsonValue::Null}}, 400, 1},
        {"?corpId=corp-flag&enabled=true", {}, 200, 0},
        {"?corpId=corp-flag&enabled=0", {}, 200, 1},
        {"?corpId=corp-flag&enabled=enabled", {}, 200, 0},
        {"?corpId=corp-flag&enabled=sometimes", {}, 400, 0},
    };
    for (const auto &c : cases) {
        // An empty query selects POST with the body, a filled one GET with the query, so the same
        // flag rules are checked on both routes in.
        const Answer a = c.query.isEmpty() ? post(update, c.body) : get(update + c.query);
        // Joins query and body into the failure message, since the rows are otherwise hard to tell
        // apart.
        const std::string what = (c.query + QString::fromUtf8(kivstest::jsonBody(c.body))).toStdString();
        EXPECT_EQ(a.status, c.expectedHttp) << what << a.text();
        if (c.expectedHttp == 400) {
            EXPECT_EQ(a.code(), "bad_tenant_request") << what;
        }
        // Checked after refusals too: a 400 that had already changed the status would be caught
        // here.
        EXPECT_EQ(tenantStatus("corp-flag"), c.expectedStatus) << what;
    }
    // The table ends with the tenant enabled, when includeDisabled would make no difference.
    // Disabled again, "yes" must find one tenant and "no" none.
    ASSERT_EQ(post(update, {{"corpId", "corp-flag"}, {"enabled", false}}).status, 200);
    const QString search = QStringLiteral("/api/v2/organization-access/tenants/search?kw=corp-flag&includeDisabled=");
    EXPECT_EQ(get(search + "yes").data().value("total").toInt(), 1);
    EXPECT_EQ(get(search + "no").data().value("total").toInt(), 0);
    EXPECT_EQ(get(search + "perhaps").code(), "bad_tenant_request");
    EXPECT_EQ(post("/api/v2/organization-access/tenants/search", {{"kw", "corp-flag"}, {"includeDisabled", true}})
                  .data()
                  .value("total")
                  .toInt(),
              1);
    // A quota change alone leaves the status; a quota below 1 is refused.
    EXPECT_EQ(post(update, {{"corpId", "corp-flag"}, {"storageQuotaBytes", 0}}).code(), "bad_tenant_request");
    ASSERT_EQ(post(update, {{"corpId", "corp-flag"}, {"storageQuotaBytes", "4096"}}).status, 200);
    // Still 1 from the disabling above, so neither the refused quota nor the accepted one enabled
    // the tenant on the way.
    EXPECT_EQ(tenantStatus("corp-flag"), 1);
    EXPECT_EQ(post(update, {{"corpId", "corp-none"}}).code(), "tenant_not_found");
}

// ---- tenant-node bindings and destinations ----------------------------------------------------

TEST_F(TenancyE2e, BindingsDecideWhatATenantSeesAndVisibleReadsAsAFlag)
{
    // Inserted with b before a, so the lists expected in order below cannot come out right by
    // insertion order alone.
    addPeerRow("bind-b", 1);
    addPeerRow("bind-a", 1);
    // A disabled node can still be bound and listed as a binding, but it is no destination. The
    // lists below depend on that difference.
    addPeerRow("bind-off", 0);
    const QString bind = QStringLiteral("/api/v2/nodes-routing/tenant-node-bindings/update");
    // Returns the raw value, not a bool: a node without a binding gives an invalid QVariant, which
    // is distinct from a binding whose flag is 0.
    const auto visible = [](const char *node) {
        return s_fx->exec("SELECT visible FROM tenant_node_visibility WHERE corp_id='corp-a' AND node_id=?",
                          {QString::fromLatin1(node)});
    };
    // The platform's writes, as a table: "visible" absent keeps the flag (a new binding is
    // visible), a value that is no flag is refused and changes nothing.
    const struct {
        const char *node;
        QJsonValue visibleValue;  // undefined: not sent
        int expectedHttp;
        QVariant expectedVisible;
    } writes[] = {
        {"bind-b", QJsonValue::Undefined, 200, 1},
        {"bind-b", false, 200, 0},
        {"bind-b", QJsonValue::Undefined, 200, 0},   // an alias-only write keeps it hidden
        {"bind-b", "yes", 200, 1},
        {"bind-b", "no", 200, 0},
        {"bind-b", "sometimes", 400, 0},
        {"bind-b", 1, 200, 1},
        {"bind-b", "0", 200, 0},
        {"bind-a", "false", 200, 0},
        {"bind-a", true, 200, 1},
        {"bind-off", true, 200, 1},
    };
    for (const auto &w : writes) {
        // The alias goes along in every row, so a row without a flag is still a real write that
        // could reset the flag by mistake.
        QJsonObject body{{"corpId", "corp-a"}, {"nodeId", w.node}, {"alias", QStringLiteral("alias-%1").arg(w.node)}};
        // An undefined value stands for a key that is left out. It differs from JSON null, which
        // would be sent as a value.
        if (!w.visibleValue.isUndefined())
            body.insert("visible", w.visibleValue);
        const Answer a = post(bind, body);
        const std::string what = kivstest::jsonBody(body).toStdString();
        EXPECT_EQ(a.status, w.expectedHttp) << what << a.text();
        if (w.expectedHttp == 200)
            EXPECT_EQ(a.data().value("visible").toBool(), w.expectedVisible.toInt() == 1) << what;
        else
            EXPECT_EQ(a.code(), "bad_tenant_node_request") << what;
        // Reads the database after refused writes as well, so a flag stored before the refusal
        // would be noticed.
        EXPECT_EQ(visible(w.node), w.expectedVisible) << what;
    }
    // The tenant's administrator only renames visible nodes; its "visible" is ignored.
    ASSERT_EQ(post(bind, {{"corpId", "corp-a"}, {"nodeId", "bind-a"}, {"alias", "Zeta"}, {"visible", false}}, s_adminA)
                  .status,
              200);
    EXPECT_EQ(visible("bind-a").toInt(), 1);
    // Gives the hidden node its alias without sending a flag. bind-b therefore stays out of the
    // tenant's lists until it is made visible further down.
    ASSERT_EQ(post(bind, {{"corpId", "corp-a"}, {"nodeId", "bind-b"}, {"alias", "Alpha"}}).status, 200);
    // No binding for bind-x exists, and the tenant's administrator cannot create one by naming it;
    // only the platform's write does that.
    EXPECT_EQ(post(bind, {{"corpId", "corp-a"}, {"nodeId", "bind-x"}, {"alias", "X"}}, s_adminA).code(), "tenant_node_not_visible");
    // The tenant's administrator is held to its own corp, even for a node that exists.
    EXPECT_EQ(post(bind, {{"corpId", "corp-other"}, {"nodeId", "bind-b"}}, s_adminA).status, 403);

    // What each caller lists: the platform every node with the tenant's binding state, the
    // tenant's administrator the visible ones; destinations are enabled and visible, by alias.
    const Answer all = post("/api/v2/nodes-routing/tenant-node-bindings/search", {{"corpId", "corp-a"}, {"kw", "bind-"}});
    EXPECT_EQ(column(rowsOf(all), "nodeId"), (QStringList{"bind-a", "bind-b", "bind-off"})) << all.text();
    // bind-b is missing because it is hidden, while bind-off is present although its node is
    // disabled: for bindings, visibility alone decides.
    const Answer mine = get("/api/v2/nodes-routing/tenant-node-bindings/search?corpId=corp-a&kw=bind-", s_adminA);
    EXPECT_EQ(column(rowsOf(mine), "nodeId"), (QStringList{"bind-a", "bind-off"})) << mine.text();
    EXPECT_EQ(column(rowsOf(mine), "displayName"), (QStringList{"Zeta", "alias-bind-off"}));
    // Destinations need both conditions. bind-b drops out as hidden and bind-off as disabled,
    // which leaves bind-a. The user names no corp and gets the list of its own.
    const Answer dest = post("/api/v2/nodes-routing/nodes/search-destination-node-srh", {{"kw", "bind-"}}, s_userA);
    EXPECT_EQ(column(rowsOf(dest), "nodeId"), QStringList{"bind-a"}) << dest.text();
    // With bind-b visible there are two destinations whose aliases run against their ids: bind-b
    // is Alpha and bind-a is Zeta. The expected order Alpha, Zeta is therefore by alias and not by
    // node id.
    ASSERT_EQ(post(bind, {{"corpId", "corp-a"}, {"nodeId", "bind-b"}, {"alias", "Alpha"}, {"visible", true}}).status,
              200);
    const Answer sorted = post("/api/v2/nodes-routing/nodes/search-destination-node-srh",
                               {{"corpId", "corp-a"}, {"kw", "bind-"}});
    EXPECT_EQ(column(rowsOf(sorted), "displayName"), (QStringList{"Alpha", "Zeta"})) << sorted.text();
    // A plain user may not ask for the destinations of another corp by naming it.
    EXPECT_EQ(post("/api/v2/nodes-routing/nodes/search-destination-node-srh", {{"corpId", "corp-other"}}, s_userA).code(),
              "forbidden");
    // Enabled peers without pinned material would stop every later rebuild of the managed trust.
    s_fx->exec("DELETE FROM node_peer WHERE node_id LIKE 'bind-%'");
}

// ---- peer nodes ------------------------------------------------------------------------------

TEST_F(TenancyE2e, PeerNodeAddRotateRetireAndDeleteKeepFilesAndTrustTogether)
{
    // Two certificates for one host, so the second can replace the first without an address
    // change.
    const TestCertificate first = s_m->peerLeaf("peer-one.test");
    const TestCertificate second = s_m->peerLeaf("peer-one.test");
    // A bundle's CRLs are signed as it is made: each is made once and compared as made.
    const QByteArray firstBundle = s_m->pki.bundle(first);
    const QByteArray secondBundle = s_m->pki.bundle(second);
    const QString dataRoot = s_fx->config().dataRoot;
    // Reduces the trust state to "role:fingerprint" texts for peer-one, in file order. Other peers
    // in the file are left out, so peers of other tests do not disturb the comparisons.
    const auto stateRoles = [] {
        QStringList roles;
        for (const QJsonValue &v : statePeers()) {
            const QJsonObject p = v.toObject();
            if (p.value("nodeId").toString() == "peer-one")
                roles << p.value("transitionRole").toString() + ":" + p.value("fingerprintSha256").toString();
        }
        return roles;
    };

    // The address is sent with a trailing slash and comes back without it, so the stored form is
    // the normalised one. "overseas" is sent as text to show that it is read as a flag.
    Answer a = post("/api/v2/nodes-routing/nodes/create",
                    {{"id", "peer-one"},
                     {"addr", "https://peer-one.test:9443/"},
                     {"tlsCertificatePem", QString::fromLatin1(firstBundle)},
                     {"enabled", true},
                     {"overseas", "yes"}});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data().value("addr").toString(), "https://peer-one.test:9443");
    EXPECT_TRUE(a.data().value("routeReady").toBool()) << a.text();
    EXPECT_EQ(a.data().value("certFingerprint").toString(), first.sha256());
    EXPECT_EQ(stateRoles(), QStringList{"current:" + first.sha256()});
    // The pinned bundle is the peer's file, owner-only.
    const QString current = QDir(dataRoot).filePath(
        "tls/peers/" + QString::fromLatin1(QCryptographicHash::hash("peer-one", QCryptographicHash::Sha256).toHex())
        + ".pem");
    const QFileInfo file(current);
    ASSERT_TRUE(file.exists()) << current.toStdString();
    // No bit for group or others may be set, since the check below requires the whole mask to come
    // out as 0.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
                                      | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(int(file.permissions() & others), 0);
    EXPECT_TRUE(file.permissions() & QFile::ReadOwner);
    // The repeated create carries the second bundle on purpose. If the file were written before
    // the duplicate is noticed, the pinned certificate would be replaced although the answer is an
    // error; the comparison with the first bundle afterwards excludes that.
    EXPECT_EQ(post("/api/v2/nodes-routing/nodes/create",
                   {{"id", "peer-one"},
                    {"addr", "https://peer-one.test:9443"},
                    {"tlsCertificatePem", QString::fromLatin1(secondBundle)}})
                  .code(),
              "node_exists");
    // The bundle is stored without surrounding white space, so the expected bytes are trimmed
    // before comparing.
    EXPECT_EQ(readBytes(current), firstBundle.trimmed());

    // A new certificate opens a rotation: both are trusted until the previous one is retired.
    a = post("/api/v2/nodes-routing/nodes/update", {{"id", "peer-one"},
                                                    {"addr", "https://peer-one.test:9443"},
                                                    {"tlsCertificatePem", QString::fromLatin1(secondBundle)}});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_TRUE(a.data().value("hasPreviousCertificate").toBool()) << a.text();
    EXPECT_EQ(a.data().value("previousCertFingerprint").toString(), first.sha256());
    // The new certificate takes the current role and the old one moves to previous, in that order
    // in the file. A peer still presenting the first certificate is accepted meanwhile.
    EXPECT_EQ(stateRoles(), (QStringList{"current:" + second.sha256(), "previous:" + first.sha256()}));
    // An address-only update keeps the overseas flag and the pinned certificate.
    a = post("/api/v2/nodes-routing/nodes/update", {{"id", "peer-one"}, {"addr", "https://peer-one.test:9444"}});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_TRUE(a.data().value("overseas").toBool()) << a.text();
    EXPECT_EQ(a.data().value("certFingerprint").toString(), second.sha256());
    // A new host is different: the pinned certificate does not name it, so the update is refused
    // unless a matching certificate comes with it.
    EXPECT_EQ(post("/api/v2/nodes-routing/nodes/update", {{"id", "peer-one"}, {"addr", "https://elsewhere.test:9444"}})
                  .code(),
              "peer_tls_certificate_required");

    const Answer listed = post("/api/v2/nodes-routing/nodes/search-node-srh", {{"kw", "peer-one"}});
    ASSERT_EQ(listed.data().value("total").toInt(), 1) << listed.text();
    EXPECT_TRUE(rowsOf(listed).at(0).toObject().value("hasPreviousCertificate").toBool());
    // The keyword is "kw", else "keyword", as in the other lists.
    for (const auto &[body, total] : {std::pair<QJsonObject, int>{{{"keyword", "peer-one"}}, 1},
                                      std::pair<QJsonObject, int>{{{"keyword", "no-such-node"}}, 0},
                                      std::pair<QJsonObject, int>{{{"kw", "no-such-node"}, {"keyword", "peer-one"}}, 0}}) {
        const Answer found = post("/api/v2/nodes-routing/nodes/search-node-srh", body);
        EXPECT_EQ(found.data().value("total").toInt(), total) << found.text();
    }

    // Ends the rotation: the trust state drops the previous entry and keeps the current one.
    // Retiring once more has nothing to act on and is answered with an error, unlike a repeated
    // tenant delete.
    a = post("/api/v2/nodes-routing/nodes/retire-previous-certificate", {{"id", "peer-one"}});
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(stateRoles(), QStringList{"current:" + second.sha256()});
    EXPECT_EQ(post("/api/v2/nodes-routing/nodes/retire-previous-certificate", {{"id", "peer-one"}}).code(),
              "node_mtls_peer_transition_not_found");

    // Deleting removes the row, the files and the trust; the tenants' bindings stay.
    ASSERT_EQ(post("/api/v2/nodes-routing/tenant-node-bindings/update", {{"corpId", "corp-a"}, {"nodeId", "peer-one"}})
                  .status,
              200);
    ASSERT_EQ(post("/api/v2/nodes-routing/nodes/delete", {{"id", "peer-one"}}).status, 200);
    EXPECT_FALSE(QFileInfo::exists(current));
    // chopped(4) takes off ".pem", which gives the name of the file holding the previous
    // certificate.
    EXPECT_FALSE(QFileInfo::exists(current.chopped(4) + ".previous.pem"));
    EXPECT_TRUE(stateRoles().isEmpty());
    EXPECT_TRUE(s_fx->exec("SELECT 1 FROM tenant_node_visibility WHERE node_id='peer-one'").isValid());
    // Here a repeated delete is an error, because the row is really gone and not just marked.
    EXPECT_EQ(post("/api/v2/nodes-routing/nodes/delete", {{"id", "peer-one"}}).code(), "not_found");
}

TEST_F(TenancyE2e, AFailedTrustSyncLeavesTheRowAndFilesAsTheyWere)
{
    const TestCertificate first = s_m->peerLeaf("peer-two.test");
    const TestCertificate second = s_m->peerLeaf("peer-two.test");
    ASSERT_EQ(post("/api/v2/nodes-routing/nodes/create", {{"id", "peer-two"},
                                                          {"addr", "https://peer-two.test:9443"},
                                                          {"tlsCertificatePem", QString::fromLatin1(s_m->pki.bundle(first))},
                                                          {"enabled", true}})
                  .status,
              200);
    // Taken after the create, so it holds the first certificate as current. The failed update must
    // leave exactly this.
    const QJsonArray stateBefore = statePeers();
    // The apply program was started with "fail-once" and this path, so creating the file makes the
    // next apply fail. The request itself is valid, and the failure comes only at the step that
    // puts the trust into effect.
    writeBytes(s_m->file("apply-fails"), "1");
    const Answer a = post("/api/v2/nodes-routing/nodes/update",
                          {{"id", "peer-two"},
                           {"addr", "https://peer-two.test:9443"},
                           {"tlsCertificatePem", QString::fromLatin1(s_m->pki.bundle(second))}});
    EXPECT_EQ(a.status, 500) << a.text();
    // The new certificate must be absent in three places: the row still has the first fingerprint,
    // the list reports no previous certificate, and the trust file equals the copy taken before.
    EXPECT_EQ(s_fx->exec("SELECT cert_fingerprint FROM node_peer WHERE node_id='peer-two'").toString(), first.sha256());
    const Answer listed = post("/api/v2/nodes-routing/nodes/search-node-srh", {{"kw", "peer-two"}});
    EXPECT_FALSE(rowsOf(listed).at(0).toObject().value("hasPreviousCertificate").toBool()) << listed.text();
    EXPECT_EQ(statePeers(), stateBefore);
    // The failure was for one run only, so this delete gets through. It also shows that the failed
    // update left the node in a state that can still be managed.
    EXPECT_EQ(post("/api/v2/nodes-routing/nodes/delete", {{"id", "peer-two"}}).status, 200);
}

// A certificate file that cannot be removed (its folder made read-only) fails the retirement and the
// delete with the reason: the row, both certificate files and the trust stay as they were, so the
// previous certificate is not trusted on while the answer says it was retired. Once the folder can
// be written again both succeed.
TEST_F(TenancyE2e, PeerCertificateFilesThatCannotBeRemovedKeepTheNodeAsItWas)
{
    const TestCertificate first = s_m->peerLeaf("peer-three.test");
    const TestCertificate second = s_m->peerLeaf("peer-three.test");
    // The first pass creates the node with the first certificate and the second updates it with
    // the other. That leaves a rotation open, so both certificate files exist and the retirement
    // has something to remove.
    for (const TestCertificate *c : {&first, &second}) {
        const char *route = c == &first ? "create" : "update";
        const Answer a = post(QStringLiteral("/api/v2/nodes-routing/nodes/") + QLatin1String(route),
                              {{"id", "peer-three"},
                               {"addr", "https://peer-three.test:9443"},
                               {"tlsCertificatePem", QString::fromLatin1(s_m->pki.bundle(*c))},
                               {"enabled", true}});
        ASSERT_EQ(a.status, 200) << route << a.text();
    }
    const QString current = QDir(s_fx->config().dataRoot)
                                .filePath("tls/peers/"
                                          + QString::fromLatin1(
                                              QCryptographicHash::hash("peer-three", QCryptographicHash::Sha256).toHex())
                                          + ".pem");
    const QString previous = current.chopped(4) + ".previous.pem";
    const QByteArray currentBefore = readBytes(current);
    const QByteArray previousBefore = readBytes(previous);
    // Without this check a missing file would read as empty both before and after, and the
    // comparisons below would pass without proving anything.
    ASSERT_FALSE(previousBefore.isEmpty());
    const QJsonArray stateBefore = statePeers();
    {
        // Removing a file needs write permission on its folder, not on the file, so this blocks
        // the removal while the files stay readable for the comparisons. The enclosing block
        // limits how long the folder is read-only.
        const kivstest::ReadOnlyDirectory readOnly(QFileInfo(current).absolutePath());
        // If the folder were still writable, the requests below would really remove the files, so
        // the test stops here instead.
        ASSERT_TRUE(readOnly.active());
        // Both requests run against the same untouched node. The delete can only meet a previous
        // certificate if the failed retirement before it changed nothing.
        for (const char *route : {"retire-previous-certificate", "delete"}) {
            const Answer a = post(QStringLiteral("/api/v2/nodes-routing/nodes/") + QLatin1String(route),
                                  {{"id", "peer-three"}});
            EXPECT_EQ(a.status, 500) << route << a.text();
            // The code names the storage as the cause, which tells this failure from one of the
            // apply step, also answered with 500.
            EXPECT_EQ(a.code(), "tls_storage_remove_failed") << route;
            EXPECT_EQ(readBytes(current), currentBefore) << route;
            EXPECT_EQ(readBytes(previous), previousBefore) << route;
            EXPECT_EQ(statePeers(), stateBefore) << route;
            EXPECT_EQ(s_fx->exec("SELECT cert_fingerprint FROM node_peer WHERE node_id='peer-three'").toString(),
                      second.sha256())
                << route;
        }
    }
    // The retirement comes first so that each file is seen to go at its own step: the previous one
    // here, the current one with the delete.
    const Answer retired = post("/api/v2/nodes-routing/nodes/retire-previous-certificate", {{"id", "peer-three"}});
    EXPECT_EQ(retired.status, 200) << retired.text();
    EXPECT_FALSE(QFileInfo::exists(previous));
    EXPECT_EQ(post("/api/v2/nodes-routing/nodes/delete", {{"id", "peer-three"}}).status, 200);
    EXPECT_FALSE(QFileInfo::exists(current));
}

TEST_F(TenancyE2e, PeerNodeRefusalsNameTheirCause)
{
    // The certificate names peer-bad.test, so in the rows using that host the certificate fits and
    // the refusal has to come from the part that was altered.
    const TestCertificate leaf = s_m->peerLeaf("peer-bad.test");
    const QString bundle = QString::fromLatin1(s_m->pki.bundle(leaf));
    // The first four rows add a path, a wrong scheme, a user or a query to the address. The others
    // lack a port, name another host, send the leaf without chain and CRL, or send no certificate.
    const struct {
        QString addr;
        QString pem;
        const char *code;
    } cases[] = {
        {"https://peer-bad.test:9443/path", bundle, "bad_node_https_endpoint"},
        {"http://peer-bad.test:9443", bundle, "bad_node_https_endpoint"},
        {"https://user@peer-bad.test:9443", bundle, "bad_node_https_endpoint"},
        {"https://peer-bad.test:9443?x=1", bundle, "bad_node_https_endpoint"},
        {"https://peer-bad.test", bundle, "node_mtls_listener_port_required"},
        {"https://other.test:9443", bundle, "tls_certificate_host_mismatch"},
        {"https://peer-bad.test:9443", QString::fromLatin1(leaf.pem()), "node_mtls_bundle_chain_or_crl_required"},
        {"https://peer-bad.test:9443", QString(), "bad_node_request"},
    };
    for (const auto &c : cases) {
        const Answer a = post("/api/v2/nodes-routing/nodes/create",
                              {{"id", "peer-bad"}, {"addr", c.addr}, {"tlsCertificatePem", c.pem}});
        EXPECT_EQ(a.status, 400) << c.addr.toStdString() << a.text();
        EXPECT_EQ(a.code(), c.code) << c.addr.toStdString();
    }
    // The same id is used in every row, so one query shows that none of the refused requests left
    // a node behind.
    EXPECT_FALSE(s_fx->exec("SELECT 1 FROM node_peer WHERE node_id='peer-bad'").isValid());
    // "node:manage" is the platform's in a multi-tenant node; a GET without a body is no object.
    EXPECT_EQ(post("/api/v2/nodes-routing/nodes/search-node-srh", {}, s_adminA).status, 403);
    EXPECT_EQ(get("/api/v2/nodes-routing/nodes/search-node-srh").code(), "bad_json");
}

// A platform administrator creates a tenant with its quota, shows it a peer node under an alias
// and finds that node, under the alias, among the tenant's destinations.
TEST_F(TenancyE2e, NewTenantSeesTheNodeShownToItUnderItsAlias)
{
    // This row stays in the table, enabled and without a certificate, so the test stands after
    // those that rebuild the peer trust.
    addPeerRow("node-b", 1);
    // 10 * 1024^3 bytes as text, again beyond 32 bits.
    const Answer created = post("/api/v2/organization-access/tenants/create",
                                {{"corpId", "corp-east"}, {"name", "East Corp"}, {"storageQuotaBytes", "10737418240"}});
    ASSERT_EQ(created.status, 200) << created.text();
    EXPECT_EQ(s_fx->exec("SELECT quota_bytes FROM tenant_storage_policy WHERE corp_id='corp-east'").toLongLong(),
              10737418240LL);
    const Answer bound = post("/api/v2/nodes-routing/tenant-node-bindings/update",
                              {{"corpId", "corp-east"}, {"nodeId", "node-b"}, {"alias", "East hub"}, {"visible", true}});
    ASSERT_EQ(bound.status, 200) << bound.text();
    // The platform administrator belongs to no tenant, so the query names the corp whose
    // destinations are wanted. The single expected row also shows that a new tenant starts without
    // other nodes.
    const Answer listed = get("/api/v2/nodes-routing/nodes/search-destination-node-srh?corpId=corp-east");
    ASSERT_EQ(listed.status, 200) << listed.text();
    EXPECT_EQ(column(rowsOf(listed), "displayName"), QStringList{"East hub"}) << listed.text();
}

// ---- a single-tenant node ----------------------------------------------------------------------

class TenancySingleE2e : public kivstest::StartedServerTest<TenancySingleE2e> {
public:
    static void configure(QJsonObject &c)
    {
        // The corp id fixed here is the one the fixture's tenant must carry. Single mode needs
        // none of the certificate files of the other fixture.
        c.insert("tenant", QJsonObject{{"mode", "single"}, {"corpId", "corp-solo"}});
    }
    static void SetUpTestSuite()
    {
        StartedServerTest::SetUpTestSuite();
        if (!s_suite->started())
            return;
        // Uses the configured corp id, so the two users belong to the corp this node is for.
        const qint64 tenant = s_fx->addTenant(QStringLiteral("corp-solo"));
        s_admin = s_fx->sessionFor(s_fx->addUser(tenant, "corp-solo", "solo_admin", "admin"));
        s_user = s_fx->sessionFor(s_fx->addUser(tenant, "corp-solo", "solo_user"));
    }

protected:
    static inline QString s_admin, s_user;
};

TEST_F(TenancySingleE2e, NoTenantOperationIsOpenAndTheCorpAdministratorKeepsTheNode)
{
    for (const char *op : {"create", "update", "delete", "search"}) {
        // The call goes out as the corp's administrator, the highest role in this suite. A refusal
        // for it therefore means that the operation is closed and not that the role is too low.
        const Answer a = kivstest::callJson(*s_server, s_admin, QStringLiteral("/api/v2/organization-access/tenants/%1").arg(op),
                                            kivstest::jsonBody({{"corpId", "corp-new"}, {"storageQuotaBytes", 1}}));
        EXPECT_EQ(a.status, 403) << op << a.text();
        EXPECT_EQ(a.code(), "permission_denied") << op;
    }
    // With no platform administrator, "node:manage" is the corp administrator's.
    for (const char *path : {"/api/v2/admin/security/node-mtls/read", "/api/v2/admin/security/web-tls/read"}) {
        // The administrator is let in and the plain user turned away on the same route, so the
        // permission is tied to the role and not opened to everyone.
        EXPECT_EQ(kivstest::callJson(*s_server, s_admin, path, QByteArray(), "GET").status, 200) << path;
        EXPECT_EQ(kivstest::callJson(*s_server, s_user, path, QByteArray(), "GET").status, 403) << path;
    }
    // In the multi-tenant suite a tenant's administrator gets 403 on this route; here the same
    // role is answered with 200.
    const Answer nodes = kivstest::callJson(*s_server, s_admin, "/api/v2/nodes-routing/nodes/search-node-srh", "{}");
    EXPECT_EQ(nodes.status, 200) << nodes.text();

    // Every enabled node is a destination here, whatever the bindings say.
    s_fx->exec("INSERT INTO node_peer(node_id, api_base, file_base, enabled, overseas, created_at, updated_at) "
               "VALUES('solo-peer', 'https://p.test:1', 'https://p.test:1', 1, 0, 1, 1)");
    // No corp id is sent, and the request is still accepted. The binding is written as hidden,
    // which would remove the node from the destinations on a multi-tenant node.
    ASSERT_EQ(kivstest::callJson(*s_server, s_admin, "/api/v2/nodes-routing/tenant-node-bindings/update",
                                 kivstest::jsonBody({{"nodeId", "solo-peer"}, {"visible", false}}))
                  .status,
              200);
    // Asked as the plain user, so the result does not come from administrator rights.
    const Answer dest = kivstest::callJson(*s_server, s_user, "/api/v2/nodes-routing/nodes/search-destination-node-srh",
                                           QByteArray());
    EXPECT_EQ(column(rowsOf(dest), "nodeId"), QStringList{"solo-peer"}) << dest.text();
}

} // namespace

namespace {

// Nobody of a disabled tenant can sign in: when it is enabled again, its accounts' idle time
// starts again, or the next inactivity pass would disable every one of them, its administrators
// included. Enabling a tenant that is already enabled changes nothing.
TEST_F(TenancyE2e, ATenantEnabledAgainGivesItsAccountsAFreshIdleTime)
{
    ASSERT_EQ(post("/api/v2/organization-access/tenants/create", {{"corpId", "corp-back"}, {"storageQuotaBytes", 1}}).status,
              200);
    const qint64 tenant = s_fx->exec(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id='corp-back'")).toLongLong();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The last argument is a time 40 days back, past the 30 days set below. Without the fresh
    // start the account would be disabled by the first pass.
    const qint64 user = s_fx->addUser(tenant, QStringLiteral("corp-back"), QStringLiteral("back-admin"),
                                      QStringLiteral("admin"), 0, now - 40 * 86400);
    const QString update = QStringLiteral("/api/v2/organization-access/tenants/update");
    // The status has to go to disabled and back: it is this change, and not the word "enabled" in
    // a request, that restarts the idle time.
    ASSERT_EQ(post(update, {{"corpId", "corp-back"}, {"enabled", false}}).status, 200);
    ASSERT_EQ(post(update, {{"corpId", "corp-back"}, {"enabled", true}}).status, 200);

    // The inactivity pass is run directly in the test on the fixture's database, so its moment is
    // chosen here. The configuration repeats the server's node id and mode.
    KivsConfig config;
    config.nodeId = QStringLiteral("node-self");
    config.tenant.mode = KivsTenantMode::Multi;
    KivsAccountHousekeeping auth(config, s_fx->db());
    QString err;
    // The policy row has to exist before the UPDATE below, which would otherwise match nothing and
    // leave the 30 days unset.
    ASSERT_TRUE(KivsAccountPolicy(config, s_fx->db()).ensureAccountPolicy(QStringLiteral("corp-back"), nullptr, &err)) << err.toStdString();
    s_fx->exec(QStringLiteral("UPDATE account_policy SET inactive_account_days=30 WHERE corp_id='corp-back'"));
    // A negative result means failure. The count is left open, because accounts of other tests in
    // the same database may be affected too.
    EXPECT_GE(auth.disableInactiveAccounts(&err), 0) << err.toStdString();
    const auto statusOf = [&] { return s_fx->exec(QStringLiteral("SELECT status FROM app_user WHERE id=?"), {user}).toInt(); };
    EXPECT_EQ(statusOf(), 0);

    // Takes the fresh start away, so the account is 40 days idle again against a limit of 30.
    s_fx->exec(QStringLiteral("UPDATE app_user SET enabled_at=NULL WHERE id=?"), {user});
    // The tenant is enabled already. If this request wrote a new start time all the same, the
    // account would survive the next pass and the final check would fail.
    ASSERT_EQ(post(update, {{"corpId", "corp-back"}, {"enabled", true}}).status, 200);
    EXPECT_GE(auth.disableInactiveAccounts(&err), 0) << err.toStdString();
    EXPECT_EQ(statusOf(), 1);
}

} // namespace
