// The module administration routes over real HTTP against the started server, with a real clamd,
// the bulk-crypto stand-in library and the key-service library over the stand-in security
// library: who may manage modules, each provider probe healthy and failing, the event pages of
// the caller's tenant, and a key-service call that hangs while the server keeps answering.
#include "support/kivs_clamd_launcher.h"
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using kivstest::ClamdLauncher;
using kivstest::HttpClient;
using kivstest::ServerLauncher;
using kivstest::SuiteServer;
using Answer = kivstest::JsonAnswer;

// The routes are kept bare, so a test that wants query parameters appends them itself, as with
// ?moduleKey=archive or ?pageRow=5&pageIdx=1.
const QString kCapabilities = QStringLiteral("/api/v2/admin/modules/capabilities");
const QString kHealthCheck = QStringLiteral("/api/v2/admin/modules/health-check");
const QString kEvents = QStringLiteral("/api/v2/admin/modules/events/search");
const QString kCorp = QStringLiteral("corp-test");  // the launcher's single-tenant corp

// The crypto section: bulk crypto from the stand-in library, content keys wrapped only by the key
// service (libZvlApi over the stand-in security library).
QJsonObject keyServiceCrypto(const QString &dir, int timeoutMs)
{
    // The orgCode and orgKey given here must stay the same pair that keyServiceEnvironment
    // registers through PEMKO_SAF_ORGS. Only the time-out differs between callers: 10000 for the
    // shared suite, where the round trip has to succeed, and 4000 for the test whose key service
    // hangs.
    return QJsonObject{{"enabled", true},
                       {"provider", "zvlRequired"},
                       {"fallbackProvider", "none"},
                       {"bulkProvider", "rado"},
                       {"libPath", KIVS_RADO_LIB},
                       {"masterKeyPath", dir + QStringLiteral("/keys/master.key")},
                       {"zvl", QJsonObject{{"enabled", true},
                                           {"libPath", KIVS_ZVL_LIB},
                                           {"qdnsUrl", "http://127.0.0.1:8552"},
                                           {"orgCode", "100000001"},
                                           {"orgKey", "00112233445566778899AABBCCDDEEFF"},
                                           {"account", "nodeA"},
                                           {"appID", "kivsmodules"},
                                           {"pin", "unused-pin"},
                                           {"authCode", "auth-code-of-the-test"},
                                           {"peerAccount", "nodeB"},
                                           {"timeoutMs", timeoutMs},
                                           {"circuitOpenSeconds", 1}}}};
}

// What the key-service library needs of its process: a private HOME and key store, and the
// organisation registered with the stand-in security library.
QStringList keyServiceEnvironment(const kivstest::TempDir &dir)
{
    // The HOME folder is created here because an environment entry only names it. The list has to
    // reach the launcher before the server starts, since a running process keeps the environment
    // it was started with.
    QDir().mkpath(dir.file(QStringLiteral("home")));
    return {QStringLiteral("HOME=") + dir.file(QStringLiteral("home")),
            QStringLiteral("PEMKO_SAF_STORE_DIR=") + dir.file(QStringLiteral("saf-store")),
            QStringLiteral("PEMKO_SAF_ORGS=100000001:00112233445566778899AABBCCDDEEFF")};
}

// The search path without any folder that holds an office converter, after `first`.
QString searchPathWithout(const QString &first)
{
    // The folder given as the first argument is not examined, so a converter planted there stays
    // visible. A folder that holds a converter is dropped whole, along with its other programs:
    // with soffice in /usr/bin, a PATH of /usr/bin:/opt/tools becomes first:/opt/tools. Empty PATH
    // entries are skipped.
    QStringList dirs{first};
    for (const QString &d : qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        // Both names are looked for because the preview probe accepts either one; a folder left in
        // with only libreoffice would still make the module healthy.
        if (!QFileInfo::exists(d + QStringLiteral("/soffice")) && !QFileInfo::exists(d + QStringLiteral("/libreoffice")))
            dirs << d;
    }
    return dirs.join(QLatin1Char(':'));
}

// Writes a shell script that does nothing and exits with success, then sets its mode to owner
// read, write and execute. Returns false when either step fails.
bool writeExecutable(const QString &path)
{
    if (!kivstest::writeBytes(path, "#!/bin/sh\nexit 0\n"))
        return false;
    return QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Scans the answer's modules and returns the first entry with the key. An error answer or a
// missing module gives an empty object, whose members read as empty strings, so the caller's
// comparison fails with a message instead of crashing.
QJsonObject moduleOf(const Answer &a, const QString &key)
{
    for (const QJsonValue &m : a.data().value(QStringLiteral("modules")).toArray()) {
        if (m.toObject().value(QStringLiteral("moduleKey")).toString() == key)
            return m.toObject();
    }
    return {};
}

// All tests of this fixture share one server, one clamd and one database. A test that stops the
// daemon, locks the archive root or swaps the converter therefore puts it back before it ends,
// because the other tests expect every provider to be healthy.
class ModulesE2e : public kivstest::StartedServerTest<ModulesE2e> {
public:
    // Starts clamd first, because its connection settings go into the server's configuration, then
    // prepares folders and environment, starts the server and adds the accounts. A clamd failure
    // is only recorded here; SetUp turns it into a failure of each test.
    static void SetUpTestSuite()
    {
        s_clamd = new ClamdLauncher;
        QString err;
        s_suite = new SuiteServer;
        if (!s_clamd->start(&err)) {
            // On this early return the server is never started and no account exists, so SetUp
            // must look at s_clamdError before anything touches s_server or s_fx.
            s_clamdError = QStringLiteral("clamd: ") + err;
            return;
        }
        // The launcher's folder can be used before the start, which lets the archive root and the
        // planted converter be in place when the server comes up.
        ServerLauncher &server = s_suite->server();
        QDir().mkpath(server.dir().file(QStringLiteral("archive")));
        s_bin = server.dir().file(QStringLiteral("bin"));
        writeExecutable(s_bin + QStringLiteral("/soffice"));
        // The planted bin folder leads the server's PATH and the folders of installed converters
        // are left out, so which converter the server can find depends only on what the tests put
        // into s_bin.
        server.setEnvironment(keyServiceEnvironment(server.dir())
                              << QStringLiteral("PATH=") + searchPathWithout(s_bin));
        // The callback edits the configuration before the server reads it; the antivirus settings
        // come from the clamd instance started above.
        s_suite->start([&](QJsonObject &c) {
            c.insert("antivirus", s_clamd->antivirusJson());
            c.insert("crypto", keyServiceCrypto(server.dir().path(), 10000));
        });
        s_server = &s_suite->server();
        s_fx = &s_suite->fx();
        if (s_suite->started()) {
            // Three accounts in one tenant: an administrator, a plain user without any grant, and
            // a plain user whose only extra is a role with module:manage. The access test tells
            // the three apart.
            const qint64 tenant = s_fx->addTenant(kCorp);
            s_tenant = tenant;
            s_admin = s_fx->sessionFor(s_fx->addUser(tenant, kCorp, QStringLiteral("mod-admin"), QStringLiteral("admin")));
            s_user = s_fx->sessionFor(s_fx->addUser(tenant, kCorp, QStringLiteral("mod-user")));
            const qint64 manager = s_fx->addUser(tenant, kCorp, QStringLiteral("mod-manager"));
            s_fx->grant(manager, tenant, kCorp, QStringLiteral("module-managers"), QStringLiteral("module:manage"));
            s_manager = s_fx->sessionFor(manager);
        }
    }
    // The base class is torn down first and clamd is deleted last, so the daemon is still there
    // while the suite's server is being taken down.
    static void TearDownTestSuite()
    {
        StartedServerTest<ModulesE2e>::TearDownTestSuite();
        delete s_clamd;
        s_clamd = nullptr;
    }
    // The clamd check comes before the base class's own SetUp, so a missing daemon is reported by
    // its own message. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(s_clamdError.isEmpty()) << s_clamdError.toStdString();
        StartedServerTest<ModulesE2e>::SetUp();
    }

protected:
    // An empty object sends no body at all.
    static Answer call(const QString &token, const QString &path, const QJsonObject &body = {},
                       const QByteArray &method = "POST")
    {
        // An empty object cannot be told apart from no argument, so this helper never sends a
        // literal {}. Tests that need an unusual body, such as an array, call kivstest::callJson
        // directly.
        return kivstest::callJson(*s_server, token, path, body.isEmpty() ? QByteArray() : kivstest::jsonBody(body),
                                  method);
    }

    static Answer check(const QString &moduleKey)
    {
        return call(s_admin, kHealthCheck, QJsonObject{{"moduleKey", moduleKey}});
    }

    // The details stored by the latest check of a module.
    static QJsonObject latestDetails(const QString &moduleKey)
    {
        // Newest is decided by the record's id, not by its time, so two checks within one second
        // still come in order. The query names no tenant: it reads the last check of the module by
        // anyone on this server. The pointer from constData refers to a temporary, so the
        // conversion has to stay inside one statement.
        const QVariant json = s_fx->exec(QStringLiteral("SELECT details_json FROM module_health_record WHERE "
                                                        "module_key=? ORDER BY id DESC LIMIT 1"),
                                         {moduleKey});
        return kivstest::obj(json.toString().toUtf8().constData());
    }

    // Runs a fresh check as the administrator and returns the entry from its answer. It uses
    // EXPECT because ASSERT needs a function that returns void; a failed check is recorded and the
    // calling test goes on.
    static QJsonObject checkedModule(const QString &moduleKey)
    {
        const Answer a = check(moduleKey);
        EXPECT_EQ(a.status, 200) << a.text();
        return moduleOf(a, moduleKey);
    }

    static inline ClamdLauncher *s_clamd = nullptr;
    static inline QString s_clamdError;
    static inline QString s_bin;
    static inline qint64 s_tenant = 0;
    static inline QString s_admin, s_user, s_manager;
};

TEST_F(ModulesE2e, ModuleManagementNeedsModuleManage)
{
    // A null code means that only the status is compared. Bodies are raw bytes so that one case
    // can send a JSON array. The unknown module is "Archive" with a capital, which shows that
    // module keys are matched by case.
    const struct {
        const char *name;
        QString token;
        QString path;
        QByteArray body;
        QByteArray method;
        int status;
        const char *code;
    } cases[] = {
        {"no session", QString(), kCapabilities, {}, "GET", 401, nullptr},
        {"user without module:manage, capabilities", s_user, kCapabilities, {}, "GET", 403, "permission_denied"},
        {"user without module:manage, health check", s_user, kHealthCheck, {}, "POST", 403, "permission_denied"},
        {"user without module:manage, events", s_user, kEvents, {}, "POST", 403, "permission_denied"},
        {"role granting module:manage", s_manager, kCapabilities, {}, "GET", 200, nullptr},
        {"tenant administrator", s_admin, kEvents, {}, "GET", 200, nullptr},
        {"another corp", s_admin, kCapabilities, R"({"corpId":"corp-other"})", "POST", 403, "permission_denied"},
        {"a body that is an array", s_admin, kCapabilities, "[1]", "POST", 400, "bad_json"},
        {"unknown module", s_admin, kHealthCheck, R"({"moduleKey":"Archive"})", "POST", 400, "unknown_module"},
    };
    for (const auto &c : cases) {
        const Answer a = kivstest::callJson(*s_server, c.token, c.path, c.body, c.method);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        if (c.code) {
            EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name;
        }
    }
    // The PUT carries the administrator's valid token, so the 405 is caused by the method and not
    // by a missing session or permission.
    HttpClient client(s_server->host(), s_server->port());
    const kivstest::HttpReply put =
        client.request("PUT", kCapabilities.toUtf8(), {{"Authorization", "Bearer " + s_admin.toUtf8()}});
    EXPECT_EQ(put.status, 405) << "PUT is not a method of the module routes";
    EXPECT_EQ(kivstest::errOf(put), QStringLiteral("method_not_allowed"));
}

TEST_F(ModulesE2e, CapabilitiesAnswerTheOwnCorpAndItsFiveModules)
{
    const Answer a = call(s_admin, kCapabilities, {}, "GET");
    ASSERT_EQ(a.status, 200) << a.text();
    EXPECT_EQ(a.data().value("corpId").toString(), kCorp);
    // QJsonValue compares the type as well as the content: the tenant id has to arrive as a
    // string, and the same id sent as a JSON number would fail here.
    EXPECT_EQ(a.data().value("tenantId"), QJsonValue(QString::number(s_tenant)));
    QStringList keys;
    for (const QJsonValue &m : a.data().value("modules").toArray())
        keys << m.toObject().value("moduleKey").toString();
    // The list comparison covers the order too, so a module that is added, removed or moved has to
    // be changed here as well.
    EXPECT_EQ(keys, (QStringList{"antivirus", "quantum_crypto", "blockchain_log", "archive", "watermark_preview"}));
}

// Every provider is real here: clamd passes the clean sample and blocks EICAR, the key service
// wraps and unwraps a content key over the stand-in libraries, the archive root takes a file.
TEST_F(ModulesE2e, HealthCheckProbesEveryProviderForReal)
{
    // No body is sent, and without a moduleKey the check covers all five modules.
    const Answer a = call(s_admin, kHealthCheck);
    ASSERT_EQ(a.status, 200) << a.text() << s_server->output().toStdString();
    const QJsonArray modules = a.data().value("modules").toArray();
    ASSERT_EQ(modules.size(), 5);
    // One time stamp belongs to the whole check: every module must carry exactly the answer's
    // checkedAt, not a time of its own.
    const qint64 checkedAt = a.data().value("checkedAt").toInteger();
    for (const QJsonValue &v : modules) {
        const QJsonObject m = v.toObject();
        EXPECT_EQ(m.value("healthStatus").toString(), QStringLiteral("healthy"))
            << m.value("moduleKey").toString().toStdString() << " " << a.text();
        EXPECT_EQ(m.value("healthCheckedAt").toInteger(), checkedAt);
    }
    // Reads the record stored by the check just made. The whole object is compared, so an extra
    // member in the details fails as surely as a wrong value.
    const QJsonObject crypto = latestDetails(QStringLiteral("quantum_crypto"));
    EXPECT_EQ(crypto, (QJsonObject{{"provider", "zvlRequired"},
                                   {"bulkProvider", "rado"},
                                   {"actualProvider", "zvl-client"},
                                   {"zvlRoundTrip", true},
                                   {"checkedBy", "mod-admin"}}));
    EXPECT_EQ(moduleOf(a, QStringLiteral("antivirus")).value("healthReason").toString(), QStringLiteral("provider_ready"));
    EXPECT_EQ(moduleOf(a, QStringLiteral("watermark_preview")).value("healthReason").toString(),
              QStringLiteral("local_provider_ready"));
    // The archive probe has to remove what it writes. Hidden entries are listed too, so a leftover
    // whose name starts with a dot would also be found.
    const QString archive = s_server->dir().file(QStringLiteral("archive"));
    EXPECT_TRUE(QDir(archive).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(ModulesE2e, AntivirusIsUnavailableWhileClamdIsStopped)
{
    // The shared daemon really stops here, so the restart further down is part of the test and not
    // just tidying.
    s_clamd->stop();
    ASSERT_FALSE(s_clamd->isRunning());
    const QJsonObject down = checkedModule(QStringLiteral("antivirus"));
    EXPECT_EQ(down.value("healthStatus").toString(), QStringLiteral("unavailable"));
    // Either reason is accepted, because the test does not fix at which step the probe notices
    // that the daemon is gone.
    EXPECT_TRUE(QStringList({"clamav_socket_unavailable", "clamav_self_test_failed"})
                    .contains(down.value("healthReason").toString()))
        << down.value("healthReason").toString().toStdString();
    // The module stays switched on, now unavailable.
    const QJsonObject state = moduleOf(call(s_admin, kCapabilities), QStringLiteral("antivirus"));
    EXPECT_EQ(state.value("effectiveState").toString(), QStringLiteral("unavailable"));
    EXPECT_EQ(state.value("effectiveReason").toString(), QStringLiteral("module_unavailable"));

    QString err;
    ASSERT_TRUE(s_clamd->start(&err)) << err.toStdString();
    // A new check is made before the capabilities are read again, so the last assertion sees the
    // state after a healthy result: unavailable turns back into enabled.
    EXPECT_EQ(checkedModule(QStringLiteral("antivirus")).value("healthStatus").toString(), QStringLiteral("healthy"));
    EXPECT_EQ(moduleOf(call(s_admin, kCapabilities), QStringLiteral("antivirus")).value("effectiveState").toString(),
              QStringLiteral("enabled"));
}

TEST_F(ModulesE2e, ArchiveProbeRefusesAnUnwritableRoot)
{
    const QString archive = s_server->dir().file(QStringLiteral("archive"));
    const QByteArray path = QFile::encodeName(archive);
    // The superuser writes through any mode bits: a read-only file system stands in for them.
    bool mounted = false;
    // As root the archive root is covered by an empty read-only tmpfs, which refuses writes
    // whatever the mode bits say. Mounting can be forbidden even to root, in a container for
    // example; then the test is skipped with the output of mount, which the merged channels
    // include.
    if (::geteuid() == 0) {
        QProcess mount;
        mount.setProcessChannelMode(QProcess::MergedChannels);
        mount.start(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", archive});
        if (!mount.waitForFinished(30000) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
            GTEST_SKIP() << "a read-only mount is not permitted here: " << mount.readAll().trimmed().toStdString();
        mounted = true;
    } else {
        // Mode 0500 lets the owner list and enter the folder but not create a file in it.
        ASSERT_EQ(::chmod(path.constData(), 0500), 0);
    }
    // The answer is only stored here and judged after the root is writable again. An ASSERT
    // between the two would leave the test early and keep the shared archive root locked for the
    // tests that follow.
    const QJsonObject refused = checkedModule(QStringLiteral("archive"));
    // Detached at once even while a background pass of the server (the storage inventory, which
    // walks the archive root, say) has a directory of it open: a plain unmount then fails as busy
    // and leaves the root read-only for the check below.
    if (mounted)
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), archive});
    else
        ::chmod(path.constData(), 0700);
    EXPECT_EQ(refused.value("healthStatus").toString(), QStringLiteral("unavailable"));
    EXPECT_EQ(refused.value("healthReason").toString(), QStringLiteral("archive_root_not_writable"));
    // The second check shows both that the root was restored and that the earlier refusal does not
    // stick.
    EXPECT_EQ(checkedModule(QStringLiteral("archive")).value("healthStatus").toString(), QStringLiteral("healthy"));
}

TEST_F(ModulesE2e, PreviewProbeLooksForAnOfficeConverterOnTheSearchPath)
{
    const QString soffice = s_bin + QStringLiteral("/soffice");
    const QString libreoffice = s_bin + QStringLiteral("/libreoffice");
    const auto stored = [] { return latestDetails(QStringLiteral("watermark_preview")); };

    // The server is not restarted between the three stages, so the probe has to search the path
    // anew each time. A remembered first result would still name soffice in the second stage.
    QJsonObject m = checkedModule(QStringLiteral("watermark_preview"));
    EXPECT_EQ(m.value("healthStatus").toString(), QStringLiteral("healthy"));
    EXPECT_EQ(stored().value("converter").toString(), QStringLiteral("soffice"));

    ASSERT_TRUE(QFile::remove(soffice));
    ASSERT_TRUE(writeExecutable(libreoffice));
    m = checkedModule(QStringLiteral("watermark_preview"));
    EXPECT_EQ(m.value("healthStatus").toString(), QStringLiteral("healthy"));
    EXPECT_EQ(stored().value("converter").toString(), QStringLiteral("libreoffice"));

    // Now neither name is left in s_bin, and searchPathWithout removed the folders of installed
    // converters from the server's PATH, so the probe has nothing to find.
    ASSERT_TRUE(QFile::remove(libreoffice));
    m = checkedModule(QStringLiteral("watermark_preview"));
    EXPECT_EQ(m.value("healthStatus").toString(), QStringLiteral("unavailable"));
    EXPECT_EQ(m.value("healthReason").toString(), QStringLiteral("preview_converter_unavailable"));
    // The details have no converter member at all in this case, and the exact comparison would
    // reject an empty one.
    EXPECT_EQ(stored(), (QJsonObject{{"officeFormatRecognized", true},
                                         {"converterAvailable", false},
                                         {"checkedBy", "mod-admin"}}));
    // The shared suite gets its converter back; without it the check of all providers would fail
    // if it ran after this test.
    ASSERT_TRUE(writeExecutable(soffice));
}

TEST_F(ModulesE2e, EventsArePagedWithinTheCallersTenant)
{
    const qint64 other = s_fx->addTenant(QStringLiteral("corp-events-other"));
    // Every third event belongs to antivirus (t = 3, 6, 9, 12), which makes 4 antivirus and 8
    // archive rows, created at 1001 to 1012. The totals below are exact, so no other test of this
    // suite may leave module events for this tenant.
    for (int t = 1; t <= 12; ++t) {
        s_fx->exec(QStringLiteral("INSERT INTO module_audit_event(corp_id, tenant_id, module_key, event_type, status, "
                                  "details_json, created_at) VALUES(?, ?, ?, 'archive.enqueue.skipped', 'skipped', "
                                  "'{}', ?)"),
                   {kCorp, s_tenant, t % 3 ? QStringLiteral("archive") : QStringLiteral("antivirus"), 1000 + t});
    }
    // The other tenant's event is the newest of all. If it leaked in, the total would be 13 and
    // every row would move down by one place.
    s_fx->exec(QStringLiteral("INSERT INTO module_audit_event(corp_id, tenant_id, module_key, event_type, status, "
                              "details_json, created_at) VALUES('corp-events-other', ?, 'archive', 'x', 'y', '{}', 5000)"),
               {other});

    // GET with the query string, as a POST with the same members.
    const Answer byQuery = call(s_admin, kEvents + QStringLiteral("?pageRow=5&pageIdx=1"), {}, "GET");
    ASSERT_EQ(byQuery.status, 200) << byQuery.text();
    const Answer byBody = call(s_admin, kEvents, QJsonObject{{"pageRow", 5}, {"pageIdx", 1}});
    // The entire answers are compared, so page numbers given as text in the query and as JSON
    // numbers in the body must lead to the same result.
    EXPECT_EQ(byQuery.json, byBody.json);
    const QJsonObject page = byQuery.data();
    EXPECT_EQ(page.value("total").toInt(), 12);
    // Twelve rows at five a page make three pages, the last with two rows.
    EXPECT_EQ(page.value("pageCnt").toInt(), 3);
    const QJsonArray rows = page.value("rows").toArray();
    ASSERT_EQ(rows.size(), 5);
    // Pages count from zero and the newest event comes first: page 0 holds 1012 to 1008, so page 1
    // runs from 1007 down to 1003.
    EXPECT_EQ(rows[0].toObject().value("createdAt").toInteger(), 1007);
    EXPECT_EQ(rows[4].toObject().value("createdAt").toInteger(), 1003);

    // Body members win over the query string.
    const Answer filtered = call(s_admin, kEvents + QStringLiteral("?moduleKey=archive&pageRow=2"),
                                 QJsonObject{{"moduleKey", "antivirus"}});
    // The query asks for archive, which would give 8, and the body for antivirus, which gives 4.
    // The page size is only in the query and still applies, so the two sources are merged member
    // by member.
    EXPECT_EQ(filtered.data().value("total").toInt(), 4);
    EXPECT_EQ(filtered.data().value("pageRow").toInt(), 2);
    for (const QJsonValue &r : filtered.data().value("rows").toArray())
        EXPECT_EQ(r.toObject().value("moduleKey").toString(), QStringLiteral("antivirus"));
}

// A health check of one module, asked with a GET and its query, answers that module alone.
TEST_F(ModulesE2e, HealthCheckOfOneModuleAnswersThatModule)
{
    const Answer a = call(s_admin, kHealthCheck + QStringLiteral("?moduleKey=archive"), {}, "GET");
    ASSERT_EQ(a.status, 200) << a.text();
    const QJsonArray modules = a.data().value("modules").toArray();
    ASSERT_EQ(modules.size(), 1);
    EXPECT_EQ(modules[0].toObject().value("moduleKey").toString(), QStringLiteral("archive"));
    // This needs the archive root to be writable, which holds because the test that locks the root
    // opens it again.
    EXPECT_EQ(modules[0].toObject().value("healthStatus").toString(), QStringLiteral("healthy"));
}

// Under a policy that wraps locally, a master key the node does not hold alone is reported over
// the health route as unavailable, with the refusal by its code (no path) and a line in the
// server's log saying what to do; done as the line says, the module is healthy again. So is one
// the key store cannot load (a named pipe, a folder, a file that does not parse), by the key
// store's code. The probe never makes the key, so a node without one yet is healthy; it makes the
// node's own key owner-only when others may read it, and says so.
TEST(ModulesLocalKeyE2e, AMasterKeyTheNodeDoesNotHoldAloneIsReportedUnavailable)
{
    // This test has a server of its own because it needs another crypto policy than the shared
    // suite, and because it keeps replacing the node's master key.
    SuiteServer suite;
    ServerLauncher &server = suite.server();
    const QString key = server.dir().file(QStringLiteral("keys/master.key"));
    ASSERT_TRUE(suite.start([&](QJsonObject &c) {
        c.insert("crypto", QJsonObject{{"enabled", true}, {"provider", "rado"}, {"bulkProvider", "openssl"},
                                       {"masterKeyPath", key}});
    })) << suite.error().toStdString();
    const qint64 tenant = suite.fx().addTenant(kCorp);
    const QString admin =
        suite.fx().sessionFor(suite.fx().addUser(tenant, kCorp, QStringLiteral("mod-admin"), QStringLiteral("admin")));
    const auto checked = [&] {
        const Answer a = kivstest::callJson(server, admin, kHealthCheck,
                                            kivstest::jsonBody(QJsonObject{{"moduleKey", "quantum_crypto"}}));
        EXPECT_EQ(a.status, 200) << a.text();
        return moduleOf(a, QStringLiteral("quantum_crypto"));
    };
    const auto stored = [&] {
        return kivstest::obj(suite.fx()
                                 .exec(QStringLiteral("SELECT details_json FROM module_health_record WHERE "
                                                      "module_key='quantum_crypto' ORDER BY id DESC LIMIT 1"))
                                 .toString()
                                 .toUtf8()
                                 .constData());
    };
    // The answer carries the same general reason for each refusal; the particular code is found
    // only in the stored details. With an advice text, the server's log must also name the key
    // file and contain that advice.
    const auto expectRefused = [&](const char *code, const char *advice) {
        const QJsonObject m = checked();
        EXPECT_EQ(m.value("healthStatus").toString(), QStringLiteral("unavailable")) << code;
        EXPECT_EQ(m.value("healthReason").toString(), QStringLiteral("rado_master_key_unavailable")) << code;
        EXPECT_EQ(stored(), (QJsonObject{{"provider", "rado"}, {"keyFileRefusal", code}, {"checkedBy", "mod-admin"}}));
        if (!advice)
            return;
        // The log comes from another process and may lag behind the HTTP answer, so it is polled.
        // The output is not cleared between cases, so each advice text has to be specific to its
        // refusal.
        EXPECT_TRUE(kivstest::waitUntil(
            [&] {
                return server.output().contains(QStringLiteral("master key file %1 ").arg(key))
                       && server.output().contains(QLatin1String(advice));
            },
            10000))
            << server.output().toStdString();
    };
    EXPECT_EQ(checked().value("healthStatus").toString(), QStringLiteral("healthy")) << "no key yet";
    // The healthy result must come without side effects: the probe has not created the key file.
    EXPECT_FALSE(QFileInfo::exists(key));

    // A key file planted elsewhere, linked at the key's name.
    const QString elsewhere = server.dir().file(QStringLiteral("elsewhere.key"));
    // A complete key file made by hand: a 16-byte encryption key and a 32-byte MAC key, both in
    // Base64. It has to be loadable, so that the refusal below is due to the link and not to the
    // contents.
    const QByteArray keyFile = "{\"version\":1,\"mode\":\"localSoftwareKey\",\"wrapEncKey\":\""
                               + QByteArray(16, 'e').toBase64() + "\",\"wrapMacKey\":\""
                               + QByteArray(32, 'm').toBase64() + "\"}";
    ASSERT_TRUE(kivstest::writeBytes(elsewhere, keyFile));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(key).absolutePath()));
    // On Unix this creates a symbolic link at the key's path that points to the other file.
    ASSERT_TRUE(QFile::link(elsewhere, key));
    expectRefused("crypto_master_key_is_link", "replace the link with a copy of the file it points to");
    // The refusal leaves the file behind the link untouched.
    EXPECT_EQ(kivstest::readBytes(elsewhere), keyFile);

    // Replaced as the line says: a copy under a new name, moved over the link.
    const QString copy = key + QStringLiteral(".copy");
    // The copy needs a name of its own because QFile::copy does not overwrite an existing file.
    // The rename then replaces the link itself and not the file it points to.
    ASSERT_TRUE(QFile::copy(elsewhere, copy));
    ASSERT_EQ(::rename(QFile::encodeName(copy).constData(), QFile::encodeName(key).constData()), 0);
    EXPECT_EQ(checked().value("healthStatus").toString(), QStringLiteral("healthy"));

    // In the key's place, what the key store cannot load; the key is put back after each.
    const QByteArray keyName = QFile::encodeName(key);
    const QByteArray keptName = QFile::encodeName(key + QStringLiteral(".kept"));
    enum class Plant { Fifo, Folder, Damaged };
    const struct {
        const char *name;
        Plant plant;
        const char *code;
    } unloadable[] = {
        {"a named pipe", Plant::Fifo, "crypto_master_key_open_failed"},
        {"a folder", Plant::Folder, "crypto_master_key_open_failed"},
        {"a key file that does not parse", Plant::Damaged, "crypto_master_key_invalid"},
    };
    // Each round starts and ends with the good key in place: it is set aside by a rename,
    // something unloadable takes its name, and it is moved back. The healthy check at the end
    // shows that no refusal carries over into the next round.
    for (const auto &c : unloadable) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::rename(keyName.constData(), keptName.constData()), 0);
        switch (c.plant) {
        case Plant::Fifo:
            // Opening a named pipe for reading normally waits for a writer, and none comes here,
            // so the probe has to return a refusal without getting stuck on it.
            ASSERT_EQ(::mkfifo(keyName.constData(), 0600), 0);
            break;
        case Plant::Folder:
            ASSERT_EQ(::mkdir(keyName.constData(), 0700), 0);
            break;
        case Plant::Damaged:
            // This file opens and is valid JSON but holds no keys, so it is refused for its
            // contents and has a different code from the two that fail to open.
            ASSERT_TRUE(kivstest::writeBytes(key, "{\"version\":1}"));
            break;
        }
        expectRefused(c.code, nullptr);
        // A folder needs rmdir, since unlink does not remove directories. The name has to be free
        // before the next step, because a file cannot be renamed onto a folder.
        ASSERT_EQ(c.plant == Plant::Folder ? ::rmdir(keyName.constData()) : ::unlink(keyName.constData()), 0);
        ASSERT_EQ(::rename(keptName.constData(), keyName.constData()), 0);
        EXPECT_EQ(checked().value("healthStatus").toString(), QStringLiteral("healthy"));
    }

    // Mode 0644 lets group and others read the key. Unlike the cases above this is repaired and
    // not refused: the module stays healthy, the file ends at 0600 and the log reports the change.
    ASSERT_EQ(::chmod(keyName.constData(), 0644), 0);
    EXPECT_EQ(checked().value("healthStatus").toString(), QStringLiteral("healthy")) << "a key others may read";
    EXPECT_EQ(kivstest::modeOf(key), mode_t(0600));
    const QString narrowed =
        QStringLiteral("master key file %1 was open to others (mode 644); it is owner-only now (mode 600)").arg(key);
    EXPECT_TRUE(kivstest::waitUntil([&] { return server.output().contains(narrowed); }, 10000))
        << server.output().toStdString();

    // Changing a file's owner takes root. This case stays last because the skip leaves the test,
    // and everything above has been checked by then.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the case of a key another account owns takes root";
    ASSERT_EQ(::chown(QFile::encodeName(key).constData(), 65534, 65534), 0);
    expectRefused("crypto_master_key_foreign_owner", "chown it to that account");
    // Doing what the advice says, giving the key back to the account that runs the server, makes
    // the module healthy again.
    ASSERT_EQ(::chown(QFile::encodeName(key).constData(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(checked().value("healthStatus").toString(), QStringLiteral("healthy"));
}

// The key-service library blocks in its encryption. The health check waits on its own worker for
// the client's time-out while the liveness probe and other routes keep answering, then reports
// the module unavailable. (The timed-out call leaves the process refusing key-service calls, so
// this runs on a server of its own.)
TEST(ModulesKeyServiceE2e, AHangingKeyServiceHoldsOnlyItsOwnRequest)
{
    SuiteServer suite;
    ServerLauncher &server = suite.server();
    server.setEnvironment(keyServiceEnvironment(server.dir())
                          << QStringLiteral("PEMKO_SAF_FAULTS=SAF_QcEncrypt:hang:15000:1")
                          << QStringLiteral("J5KIV_ZVL_DIAG_STAGE=1"));
    // The shorter client time-out of 4000 limits how long the hanging request is held before it is
    // answered.
    ASSERT_TRUE(suite.start([&](QJsonObject &c) { c.insert("crypto", keyServiceCrypto(server.dir().path(), 4000)); }))
        << suite.error().toStdString();
    const qint64 tenant = suite.fx().addTenant(kCorp);
    const QString admin =
        suite.fx().sessionFor(suite.fx().addUser(tenant, kCorp, QStringLiteral("mod-admin"), QStringLiteral("admin")));

    HttpClient pending(server.host(), server.port(), 60000);
    const QByteArray body = R"({"moduleKey":"quantum_crypto"})";
    // The request is written by hand so that sending and reading are separate steps: the test can
    // go on while the answer is outstanding. Content-Length has to equal the number of body bytes.
    ASSERT_TRUE(pending.sendRaw("POST " + kHealthCheck.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nAuthorization: Bearer " + admin.toUtf8()
                                + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body));
    // Waits until the server has entered the encryption. Without this the calls below could be
    // answered before the hang begins and would prove nothing.
    ASSERT_TRUE(kivstest::waitUntil([&] { return server.output().contains(QLatin1String("KIV_ZVL_STAGE:encrypt.begin")); },
                                    20000))
        << server.output().toStdString();

    // The probes use other connections, since the pending one is still owed its reply.
    HttpClient probe(server.host(), server.port());
    EXPECT_EQ(probe.get("/health").status, 200);
    const Answer capabilities = kivstest::callJson(server, admin, kCapabilities, QByteArray(), "GET");
    EXPECT_EQ(capabilities.status, 200) << capabilities.text();
    // This has to be tested before the pending reply is read: the failure line must not be in the
    // log yet, which shows that both calls were answered during the wait and not after it.
    EXPECT_FALSE(server.output().contains(QLatin1String("module health key-service round trip failed")))
        << "the health check was still waiting while the others answered";

    const kivstest::HttpReply reply = pending.readReply();
    ASSERT_TRUE(reply.ok) << reply.error.toStdString();
    // The route itself succeeds with 200; the failure of the provider is told only in the module's
    // entry.
    EXPECT_EQ(reply.status, 200);
    // One module was asked for, so its entry is the first in the list.
    const QJsonObject crypto = kivstest::jsonOf(reply)
                                   .value("data")
                                   .toObject()
                                   .value("modules")
                                   .toArray()
                                   .at(0)
                                   .toObject();
    EXPECT_EQ(crypto.value("healthStatus").toString(), QStringLiteral("unavailable"));
    EXPECT_EQ(crypto.value("healthReason").toString(), QStringLiteral("zvl_required_unavailable"));
    EXPECT_TRUE(server.output().contains(QLatin1String("module health key-service round trip failed")));
}

} // namespace
