// Effective module states, the module switch, the text functions and the module event writer,
// against a freshly initialised database.
#include "kivs_module_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace kivsmodules;

namespace {

// Checks how a module's shown state and its on/off answer come out of three sources: the
// configuration, the health records and the stored provider rows. The TEST cases call the
// catalogue and text functions directly; the TEST_F cases take a database with tenant 7 from
// ModuleDb. A database case changes a configuration copy or a table first, and then asks a newly
// built service. effectiveModuleState gives the JSON for display, isModuleEnabled the switch, and
// both must report the same reason code. The last case covers the write side, the audit events.
// Tables drive the longer cases, with the row name printed on failure.
TEST(ModuleCatalog, FiveModulesInTheirOrderFoundByExactKey)
{
    QStringList keys;
    for (const ModuleDef &def : moduleCatalog())
        keys << def.key;
    // The order is part of the contract: the health check answers and writes its records in this
    // same sequence.
    EXPECT_EQ(keys, (QStringList{"antivirus", "quantum_crypto", "blockchain_log", "archive", "watermark_preview"}));
    // ASSERT and not EXPECT, because the next check dereferences the pointer and a null has to end
    // the test here.
    ASSERT_NE(moduleByKey(QStringLiteral("antivirus")), nullptr);
    EXPECT_EQ(moduleByKey(QStringLiteral("antivirus"))->securityStepKey, QStringLiteral("virus"));
    // Keys match by exact letter case. A key that is not found gives a null pointer, so callers
    // must test the result before they use it.
    EXPECT_EQ(moduleByKey(QStringLiteral("Antivirus")), nullptr);
    // An entry may have an empty securityStepKey, so code that reads the field has to cope with an
    // empty string.
    EXPECT_TRUE(moduleByKey(QStringLiteral("watermark_preview"))->securityStepKey.isEmpty());
}

TEST(ModuleText, SensitiveWordsInAnyLetterCase)
{
    // The words match anywhere inside a text, as in "masterKeyPath" and "accessKeyId". "api_key"
    // and "APIKEY" count, while "api-key" with a hyphen does not. The mask text itself is not
    // sensitive, so masking a value a second time leaves it unchanged.
    const struct {
        const char *text;
        bool sensitive;
    } cases[] = {{"my SECRET", true},   {"ToKeN", true},       {"Password1", true},     {"credentials", true},
                 {"authcode", true},    {"ORGKEY", true},      {"masterKeyPath", true}, {"privatekey", true},
                 {"accessKeyId", true}, {"x-api_key", true},   {"APIKEY", true},        {"clamav", false},
                 {"api-key", false},    {"已隐藏敏感信息", false}, {"", false}};
    for (const auto &c : cases)
        EXPECT_EQ(isSensitiveText(QString::fromUtf8(c.text)), c.sensitive) << c.text;
}

TEST(ModuleText, DisplayAndReasonTexts)
{
    // The text is trimmed first. The fallback is used when nothing is left or when the rest holds
    // a sensitive word. If the fallback is empty too, a sensitive text becomes the mask, so the
    // reader still sees that something was held back.
    EXPECT_EQ(safeDisplayText(QStringLiteral("  clamav "), QStringLiteral("fb")), QStringLiteral("clamav"));
    EXPECT_EQ(safeDisplayText(QStringLiteral("   "), QStringLiteral("fb")), QStringLiteral("fb"));
    EXPECT_EQ(safeDisplayText(QStringLiteral("my token"), QStringLiteral("fb")), QStringLiteral("fb"));
    EXPECT_EQ(safeDisplayText(QStringLiteral("my token"), QString()), QStringLiteral("已隐藏敏感信息"));

    // A known code gives its Chinese text, an unknown code comes back as it is and an empty one
    // stays empty. The result can therefore be a raw code; safeReasonText below is the function
    // that replaces it with a general sentence.
    EXPECT_EQ(reasonText(QStringLiteral("module_ready")), QStringLiteral("模块已启用"));
    EXPECT_EQ(reasonText(QStringLiteral("no_such_code")), QStringLiteral("no_such_code"));
    EXPECT_EQ(reasonText(QString()), QString());

    // Two conditions must hold together: the text has Chinese characters and it has no sensitive
    // word. "service down" fails the first, "password 错误" the second.
    EXPECT_TRUE(isSafeChineseText(QStringLiteral("服务正常")));
    EXPECT_FALSE(isSafeChineseText(QStringLiteral("service down")));
    EXPECT_FALSE(isSafeChineseText(QStringLiteral("password 错误")));

    // Sources are tried in order: the message if it passes isSafeChineseText, then the text of the
    // code, then a general sentence. Here the message wins although the code "x" is unknown. "all
    // fine" below is refused as English, so "provider_ready" supplies its own text and "no_text"
    // ends at the general sentence.
    EXPECT_EQ(safeReasonText(QStringLiteral("x"), QStringLiteral("  服务正常  ")), QStringLiteral("服务正常"));
    EXPECT_EQ(safeReasonText(QStringLiteral("provider_ready"), QStringLiteral("all fine")), QStringLiteral("模块服务可用"));
    EXPECT_EQ(safeReasonText(QStringLiteral("no_text"), QStringLiteral("all fine")),
              QStringLiteral("模块状态已记录，请联系管理员查看详情"));
    EXPECT_EQ(safeReasonText(QString(), QString()), QStringLiteral("模块状态已记录，请联系管理员查看详情"));
}

TEST(ModuleText, SanitiserCleansEveryDepth)
{
    // Names and values are treated differently. A member with a sensitive name is dropped with its
    // value, even where the value is a number, as with "token": 1. A string value with a sensitive
    // word is masked and its member stays.
    const QJsonObject in = QJsonDocument::fromJson(R"({
        "apiKey": "k", "host": "h", "note": "a secret here", "n": 3, "ok": true, "none": null,
        "nested": {"Password": "p", "list": [{"token": 1, "keep": "x"}, "authCode value", 5, ["orgKey"]]}
    })").object();
    // The nested list keeps its four elements: the object loses "token", the two strings become
    // the mask, and 5 passes unchanged. Array elements have no name, so they are judged by value
    // and positions do not shift.
    const QJsonObject expected = QJsonDocument::fromJson(R"({
        "host": "h", "note": "已隐藏敏感信息", "n": 3, "ok": true, "none": null,
        "nested": {"list": [{"keep": "x"}, "已隐藏敏感信息", 5, ["已隐藏敏感信息"]]}
    })").object();
    EXPECT_EQ(sanitizeModuleJson(in), expected);
    // Valid JSON that is not an object and text that does not parse both give an empty object. A
    // caller can't tell either from a stored "{}".
    EXPECT_EQ(parseJsonObject(QStringLiteral("[1,2]")), QJsonObject());
    EXPECT_EQ(parseJsonObject(QStringLiteral("{bad")), QJsonObject());
    // The members went in as b, a and come out as a, b, because QJsonObject keeps its keys sorted.
    // Equal objects therefore give equal text.
    EXPECT_EQ(compactJson(QJsonObject{{"b", 1}, {"a", "x"}}), QStringLiteral(R"({"a":"x","b":1})"));
}

TEST_F(ModuleDb, TenantWithoutRowsTakesItsStatesFromConfigurationAlone)
{
    const QMap<QString, QJsonObject> states = service().effectiveModuleStates(7);
    // The lookups below use value(), which gives an empty object for a missing key, so the size is
    // settled first.
    ASSERT_EQ(states.size(), 5);
    const struct {
        const char *key;
        const char *state;
        const char *reason;
    } expected[] = {{"antivirus", "enabled", "module_ready"},
                    {"quantum_crypto", "misconfigured", "external_integration_not_connected"},
                    {"blockchain_log", "enabled", "module_ready"},
                    {"archive", "enabled", "module_ready"},
                    {"watermark_preview", "enabled", "module_ready"}};
    // The one misconfigured row is quantum_crypto, whose settings are incomplete in the fixture's
    // configuration. The other four are ready on configuration alone, as no health record exists
    // yet.
    for (const auto &e : expected) {
        const QJsonObject s = states.value(QLatin1String(e.key));
        EXPECT_EQ(s.value("effectiveState").toString(), QLatin1String(e.state)) << e.key;
        EXPECT_EQ(s.value("effectiveReason").toString(), QLatin1String(e.reason)) << e.key;
        // Without a health record the status is "unknown", and message and time are absent, not
        // empty. Readers have to test for them with contains().
        EXPECT_EQ(s.value("healthStatus").toString(), QStringLiteral("unknown")) << e.key;
        EXPECT_FALSE(s.contains("healthMessage")) << e.key;
        EXPECT_FALSE(s.contains("healthCheckedAt")) << e.key;
        // Compared as QJsonValue so that the type counts as well: the id is the string "7", and a
        // number 7 would fail.
        EXPECT_EQ(s.value("tenantId"), QJsonValue(QStringLiteral("7"))) << e.key;
        EXPECT_EQ(s.value("corpId").toString(), QStringLiteral("corp7")) << e.key;
        // "enabled" is a separate member from effectiveState. It is true for quantum_crypto as
        // well, whose state is misconfigured, so it can't be used as the answer to whether the
        // module works.
        EXPECT_TRUE(s.value("enabled").toBool()) << e.key;
    }
    const QJsonObject av = states.value("antivirus");
    EXPECT_EQ(av.value("label").toString(), QStringLiteral("病毒查杀"));
    EXPECT_EQ(av.value("providerKey").toString(), QStringLiteral("clamav"));
    EXPECT_EQ(av.value("providerStatus").toString(), QStringLiteral("configured"));
    EXPECT_EQ(av.value("blockingMode").toString(), QStringLiteral("fail_closed"));
    EXPECT_EQ(av.value("reasonText").toString(), QStringLiteral("模块已启用"));
    // The summary tells whether an address is set and leaves its value out. Socket and tcp are
    // both true here although the mode is localSocket: the flags describe the settings, not the
    // chosen route. maxFileBytes is a string.
    EXPECT_EQ(av.value("configSummary").toObject(),
              (QJsonObject{{"provider", "clamav"}, {"mode", "localSocket"}, {"socketConfigured", true},
                           {"tcpConfigured", true}, {"maxFileBytes", "0"}}));
    // Tenant 99 has no row in tenant_corp, so its corp id comes from cfg.tenant.corpId. The state
    // below has to take the same fallback.
    EXPECT_EQ(service().tenantCorpId(99), QStringLiteral("corp-config"));
    EXPECT_EQ(service().effectiveModuleState(99, "archive").value("corpId").toString(), QStringLiteral("corp-config"));
}

TEST_F(ModuleDb, ConfiguredTestPerModule)
{
    // Makes the key service settings complete, so that a case can clear one field and show that a
    // single gap decides the outcome.
    const auto zvlComplete = [](KivsConfig &c) {
        c.crypto.enabled = true;
        c.crypto.libPath = QStringLiteral("/lib/rado.so");
        // The reset discards what the configuration held before. It has to come before enabled is
        // set, or it would overwrite that flag.
        c.crypto.zvl = {};
        c.crypto.zvl.enabled = true;
        // The list holds pointers to the members, so the loop writes into the configuration passed
        // in and not into copies.
        for (QString *s : {&c.crypto.zvl.libPath, &c.crypto.zvl.qdnsUrl, &c.crypto.zvl.orgCode, &c.crypto.zvl.orgKey,
                           &c.crypto.zvl.account, &c.crypto.zvl.appID, &c.crypto.zvl.pin, &c.crypto.zvl.authCode,
                           &c.crypto.zvl.peerAccount})
            *s = QStringLiteral("set");
    };
    // The antivirus rows need an address that fits the mode: a path for localSocket, a port for
    // tcp. "bypass" counts as configured. Modes match by exact letter case, so "LocalSocket" is an
    // unknown mode and fails. The crypto rows follow the provider policy, with their own reason
    // code for a gap.
    const struct {
        const char *name;
        const char *module;
        // A std::function, as some rows capture zvlComplete by reference. That lambda must outlive
        // the table, which it does by being declared before it.
        std::function<void(KivsConfig &)> change;
        bool configured;
        const char *reason;
    } cases[] = {
        {"antivirus off", "antivirus", [](KivsConfig &c) { c.antivirus.enabled = false; }, false, "module_config_missing"},
        {"local socket without path", "antivirus", [](KivsConfig &c) { c.antivirus.socketPath.clear(); }, false,
         "module_config_missing"},
        {"tcp", "antivirus",
         [](KivsConfig &c) {
             c.antivirus.mode = QStringLiteral("tcp");
             // The path is cleared to show that tcp mode does not need one.
             c.antivirus.socketPath.clear();
         },
         true, "module_ready"},
        {"tcp without port", "antivirus",
         [](KivsConfig &c) {
             c.antivirus.mode = QStringLiteral("tcp");
             // Port 0 counts as not set, even though the mode itself is valid.
             c.antivirus.port = 0;
         },
         false, "module_config_missing"},
        {"bypass", "antivirus", [](KivsConfig &c) { c.antivirus.mode = QStringLiteral("bypass"); }, true, "module_ready"},
        {"mode in other letter case", "antivirus", [](KivsConfig &c) { c.antivirus.mode = QStringLiteral("LocalSocket"); },
         false, "module_config_missing"},
        {"zvl required and complete", "quantum_crypto",
         [&](KivsConfig &c) {
             zvlComplete(c);
             // Set after zvlComplete, which fills the key service fields but leaves the policy
             // alone.
             c.crypto.provider = QStringLiteral("zvlRequired");
         },
         true, "module_ready"},
        {"zvl required, pin empty", "quantum_crypto",
         [&](KivsConfig &c) {
             zvlComplete(c);
             c.crypto.provider = QStringLiteral("zvlRequired");
             // Under zvlRequired nothing takes the place of the key service, so one empty field
             // makes the whole module misconfigured.
             c.crypto.zvl.pin.clear();
         },
         false, "external_integration_not_connected"},
        {"zvl preferred, pin empty, master key set", "quantum_crypto",
         [&](KivsConfig &c) {
             zvlComplete(c);
             c.crypto.provider = QStringLiteral("zvlPreferred");
             c.crypto.zvl.pin.clear();
             // The same empty pin is accepted under zvlPreferred, because the local library and
             // this master key path can do the work instead.
             c.crypto.masterKeyPath = QStringLiteral("/keys/master");
         },
         true, "module_ready"},
        {"rado without master key", "quantum_crypto",
         [](KivsConfig &c) {
             c.crypto.enabled = true;
             // The library alone is not enough for the local provider: it needs a master key path
             // too, which this row leaves unset.
             c.crypto.libPath = QStringLiteral("/lib/rado.so");
         },
         false, "external_integration_not_connected"},
        {"openssl bulk provider without library", "quantum_crypto",
         [](KivsConfig &c) {
             c.crypto.enabled = true;
             // With openssl as the bulk provider no libPath is needed, and the master key path is
             // what completes the settings.
             c.crypto.bulkProvider = QStringLiteral("openssl");
             c.crypto.masterKeyPath = QStringLiteral("/keys/master");
         },
         true, "module_ready"},
        {"archive without root", "archive", [](KivsConfig &c) { c.archive.rootDir.clear(); }, false,
         "module_config_missing"},
    };
    for (const auto &c : cases) {
        // A new copy for each row, so that a change made for one row can't reach the next.
        KivsConfig changed = cfg;
        c.change(changed);
        KivsModuleCapabilityService s(changed, conn->db());
        const QJsonObject state = s.effectiveModuleState(7, QLatin1String(c.module));
        EXPECT_EQ(state.value("configured").toBool(), c.configured) << c.name;
        EXPECT_EQ(state.value("effectiveReason").toString(), QLatin1String(c.reason)) << c.name;
        // The switch is asked separately from the state and must agree with it. It fills the
        // reason on success as well, with "module_ready".
        QString reason;
        EXPECT_EQ(s.isModuleEnabled(7, QLatin1String(c.module), &reason), c.configured) << c.name;
        EXPECT_EQ(reason, QLatin1String(c.reason)) << c.name;
    }
}

TEST_F(ModuleDb, LatestHealthRecordDecidesConfiguredModules)
{
    struct Record {
        const char *status;
        qint64 checkedAt;
    };
    // Configuration is judged first and health second. Among records the latest checkedAt wins,
    // and on equal times the higher id. A "misconfigured" record does not pull down a module whose
    // configuration is complete now, so a repaired setting takes effect without a new health
    // check.
    const struct {
        const char *name;
        std::vector<Record> records;  // inserted in this order (ids ascending)
        bool configured;
        const char *state;
        const char *reason;
        // Differs from the state on purpose: unavailable and degraded modules stay switched on,
        // and it is a missing configuration that switches a module off here.
        bool switchedOn;
    } cases[] = {
        {"unavailable", {{"unavailable", 100}}, true, "unavailable", "module_unavailable", true},
        {"degraded", {{"degraded", 100}}, true, "degraded", "module_degraded", true},
        {"healthy after unavailable", {{"unavailable", 100}, {"healthy", 200}}, true, "enabled", "module_ready", true},
        {"older healthy inserted later", {{"unavailable", 200}, {"healthy", 100}}, true, "unavailable",
         "module_unavailable", true},
        {"same time: higher id wins", {{"healthy", 100}, {"degraded", 100}}, true, "degraded", "module_degraded", true},
        {"misconfigured record on configured module", {{"misconfigured", 100}}, true, "enabled", "module_ready", true},
        {"not configured beats health", {{"healthy", 100}}, false, "misconfigured", "module_config_missing", false},
        {"not configured and unavailable", {{"unavailable", 100}}, false, "misconfigured", "module_config_missing", false},
    };
    for (const auto &c : cases) {
        // Records of the row before must go. The "unavailable" record at time 200 would otherwise
        // outrank the two records at time 100 in the row after it, which expects "degraded".
        exec(QStringLiteral("DELETE FROM module_health_record"));
        for (const Record &r : c.records)
            health(QStringLiteral("antivirus"), QLatin1String(r.status), r.checkedAt);
        KivsConfig changed = cfg;
        // The one setting that the table varies. Switching the antivirus off in the configuration
        // gives "module_config_missing", whatever the record says.
        changed.antivirus.enabled = c.configured;
        KivsModuleCapabilityService s(changed, conn->db());
        const QJsonObject state = s.effectiveModuleState(7, QStringLiteral("antivirus"));
        EXPECT_EQ(state.value("effectiveState").toString(), QLatin1String(c.state)) << c.name;
        EXPECT_EQ(state.value("effectiveReason").toString(), QLatin1String(c.reason)) << c.name;
        QString reason;
        EXPECT_EQ(s.isModuleEnabled(7, QStringLiteral("antivirus"), &reason), c.switchedOn) << c.name;
        // Compared with the state's own reason and not with the table, which ties the two methods
        // to each other.
        EXPECT_EQ(reason, state.value("effectiveReason").toString()) << c.name;
        // Another tenant's records never count.
        EXPECT_EQ(s.effectiveModuleState(8, QStringLiteral("antivirus")).value("healthStatus").toString(),
                  QStringLiteral("unknown"))
            << c.name;
    }
}

TEST_F(ModuleDb, UnknownKeyIsDisabled)
{
    const QJsonObject state = service().effectiveModuleState(7, QStringLiteral("Antivirus"));
    // The whole object is compared: an unknown key gets these four members and no tenant, corp id
    // or health. The key is returned just as it was given.
    EXPECT_EQ(state, (QJsonObject{{"moduleKey", "Antivirus"},
                                  {"effectiveState", "disabled"},
                                  {"effectiveReason", "module_unknown"},
                                  {"reasonText", "未知模块"}}));
    QString reason;
    EXPECT_FALSE(service().isModuleEnabled(7, QStringLiteral("Antivirus"), &reason));
    EXPECT_EQ(reason, QStringLiteral("module_unknown"));
    EXPECT_FALSE(service().isModuleEnabled(7, QStringLiteral("Antivirus")));  // a null reason is allowed
}

TEST_F(ModuleDb, HealthTextsAreShownOnlyWhenSafe)
{
    // The shown text is chosen in the order that safeReasonText keeps: message, then text of the
    // reason, then the general sentence. A stored message with a sensitive word or without Chinese
    // is passed over, and its content does not reach the state.
    const struct {
        const char *name;
        // QVariant so that a row can store a real NULL; an empty QVariant is bound as one.
        QVariant reason;
        QVariant message;
        qint64 checkedAt;
        const char *healthMessage;
        bool hasReason;
    } cases[] = {
        {"chinese message shown trimmed", QStringLiteral("clamav_socket_unavailable"), QStringLiteral("  套接字不存在 "), 50,
         "套接字不存在", true},
        {"password in message", QStringLiteral("clamav_socket_unavailable"), QStringLiteral("password 错误"), 50,
         "ClamAV 本地服务不可用", true},
        {"english message", QStringLiteral("clamav_socket_unavailable"), QStringLiteral("socket missing"), 50,
         "ClamAV 本地服务不可用", true},
        {"code without text", QStringLiteral("weird_code"), QStringLiteral("socket missing"), 50,
         "模块状态已记录，请联系管理员查看详情", true},
        {"no reason, no message, no time", QVariant(), QVariant(), 0, "模块状态已记录，请联系管理员查看详情", false},
    };
    for (const auto &c : cases) {
        // Needed for the last row above all: its record has time 0 and would lose to an earlier
        // one at time 50.
        exec(QStringLiteral("DELETE FROM module_health_record"));
        health(QStringLiteral("antivirus"), QStringLiteral("unavailable"), c.checkedAt, c.reason, c.message);
        const QJsonObject state = service().effectiveModuleState(7, QStringLiteral("antivirus"));
        EXPECT_EQ(state.value("healthMessage").toString(), QString::fromUtf8(c.healthMessage)) << c.name;
        // A NULL reason leaves the member out altogether, although healthMessage still carries the
        // general sentence.
        EXPECT_EQ(state.contains("healthReason"), c.hasReason) << c.name;
        // Time 0 means that no time is known and is left out, so a reader does not show it as a
        // date.
        EXPECT_EQ(state.contains("healthCheckedAt"), c.checkedAt > 0) << c.name;
        if (c.checkedAt > 0) {
            EXPECT_EQ(state.value("healthCheckedAt").toInteger(), c.checkedAt) << c.name;
        }
    }
}

TEST_F(ModuleDb, ProviderRowAndOverrideAreShownSanitisedAndChangeNothing)
{
    // This older row has to lose: the next one has updated_at 20 against 10 here.
    exec(QStringLiteral("INSERT INTO module_provider_config(corp_id, tenant_id, module_key, provider_key, status, "
                         "config_summary_json, created_at, updated_at) VALUES('corp7', 7, 'archive', 'old-store', "
                         "'configured', '{}', 1, 10)"));
    // One row for three rules: the provider key holds a sensitive word, the status has spaces
    // around it and the summary has a secret member. What comes out is the fallback key
    // "archive-store", the trimmed "ready" and a summary with just the region.
    exec(QStringLiteral("INSERT INTO module_provider_config(corp_id, tenant_id, module_key, provider_key, status, "
                         "config_summary_json, created_at, updated_at) VALUES('corp7', 7, 'archive', 'my-TOKEN-store', "
                         "'  ready ', '{\"region\":\"east\",\"secretKey\":\"s\"}', 1, 20)"));
    const struct {
        const char *name;
        const char *configJson;
        QJsonValue override;  // undefined: no member
    } cases[] = {
        {"array", "[1,2]", QJsonValue(QJsonValue::Undefined)},
        {"invalid", "{nope", QJsonValue(QJsonValue::Undefined)},
        {"empty", "{}", QJsonValue(QJsonValue::Undefined)},
        {"apiKey member dropped, nested cleaned", R"({"apiKey":"k","bucket":"b","inner":{"token":"t","x":["my secret",1]}})",
         QJsonObject{{"bucket", "b"}, {"inner", QJsonObject{{"x", QJsonArray{"已隐藏敏感信息", 1}}}}}},
    };
    for (const auto &c : cases) {
        // The test inserts no row of its own in tenant_module_capability. By the last case this
        // update must find one, or its override could not appear in the state.
        exec(QStringLiteral("UPDATE tenant_module_capability SET config_json=? WHERE tenant_id=7 AND module_key='archive'"),
             {QString::fromUtf8(c.configJson)});
        const QJsonObject state = service().effectiveModuleState(7, QStringLiteral("archive"));
        EXPECT_EQ(state.value("providerKey").toString(), QStringLiteral("archive-store")) << c.name;
        EXPECT_EQ(state.value("providerStatus").toString(), QStringLiteral("ready")) << c.name;
        // Provider row and override are there for display. The state still comes from
        // configuration and health, so neither "ready" nor broken JSON moves it.
        EXPECT_EQ(state.value("effectiveState").toString(), QStringLiteral("enabled")) << c.name;
        const QJsonObject summary = state.value("configSummary").toObject();
        EXPECT_EQ(summary.value("providerSummary").toObject(), (QJsonObject{{"region", "east"}})) << c.name;
        // The stored summaries are added beside the module's own members and must not replace
        // them.
        EXPECT_EQ(summary.value("rootConfigured").toBool(), true) << c.name;
        // value() gives Undefined for a member that is absent, so the first three rows also fail
        // if an empty override object is shown.
        EXPECT_EQ(summary.value("providerOverride"), c.override) << c.name;
    }
}

TEST_F(ModuleDb, ModuleEventsAreSanitisedWithTheirActor)
{
    // Reads the newest event by id. The column order fixes the indexes used below: 0 corp id, 5
    // reason code, 6 and 7 the actor, 8 the details.
    const auto lastEvent = [&]() {
        QSqlQuery q(conn->db());
        EXPECT_TRUE(q.exec(QStringLiteral("SELECT corp_id, tenant_id, module_key, event_type, status, reason_code, "
                                          "actor_user_id, actor_username, details_json FROM module_audit_event "
                                          "ORDER BY id DESC LIMIT 1")));
        // EXPECT, because a fatal ASSERT returns without a value and can't be used in a lambda
        // that returns a row.
        EXPECT_TRUE(q.next());
        QVariantList row;
        for (int i = 0; i < 9; ++i)
            row << q.value(i);
        return row;
    };
    const auto count = [&]() { return kivstest::scalar(conn->db(), QStringLiteral("SELECT COUNT(*) FROM module_audit_event")); };

    QString err;
    // The key is checked before the insert: a capital A makes it unknown, the call returns false
    // with an error code, and the count stays 0.
    EXPECT_FALSE(service().recordModuleEvent(7, QString(), QStringLiteral("Archive"), QStringLiteral("archive.x"),
                                             QStringLiteral("success"), QString(), {}, &err));
    EXPECT_EQ(err, QStringLiteral("unknown_module"));
    EXPECT_EQ(count(), 0);

    // The actor id is read from the details as a string. The number 5 and an empty string are
    // stored as NULL, "5" becomes 5, and "abc" becomes 0 because it does not convert.
    const struct {
        const char *name;
        QJsonValue actorUserId;
        QVariant storedUserId;
    } actors[] = {{"number counts as absent", 5, QVariant()},
                  {"decimal string", "5", QVariant(5)},
                  {"text", "abc", QVariant(0)},
                  {"empty string", "", QVariant()}};
    for (const auto &a : actors) {
        const QJsonObject details{{"actorUserId", a.actorUserId}, {"actorUsername", "alice"}, {"dbPassword", "p"},
                                  {"note", "a secret"}, {"file", "f1"}};
        ASSERT_TRUE(service().recordModuleEvent(7, QString(), QStringLiteral("antivirus"),
                                                QStringLiteral("antivirus.approval_material_scan.skipped"),
                                                QStringLiteral("failure"), QString(), details, &err))
            << err.toStdString();
        const QVariantList row = lastEvent();
        EXPECT_EQ(row[0].toString(), QStringLiteral("corp7")) << a.name;
        // An empty reason code is stored as NULL, not as an empty string.
        EXPECT_TRUE(row[5].isNull()) << a.name;
        // The null test comes first because toLongLong() turns NULL into 0, which would look just
        // like the stored 0 for "abc".
        EXPECT_EQ(row[6].isNull(), a.storedUserId.isNull()) << a.name;
        if (!a.storedUserId.isNull()) {
            EXPECT_EQ(row[6].toLongLong(), a.storedUserId.toLongLong()) << a.name;
        }
        EXPECT_EQ(row[7].toString(), QStringLiteral("alice")) << a.name;
        const QJsonObject stored = QJsonDocument::fromJson(row[8].toString().toUtf8()).object();
        EXPECT_FALSE(stored.contains("dbPassword")) << a.name;
        EXPECT_EQ(stored.value("note").toString(), QStringLiteral("已隐藏敏感信息")) << a.name;
        // The username is copied into its own column and also stays in the details.
        EXPECT_EQ(stored.value("actorUsername").toString(), QStringLiteral("alice")) << a.name;
    }

    // A given corp id is kept; a missing tenant falls back to the configured corp id.
    ASSERT_TRUE(service().recordModuleEvent(7, QStringLiteral("given"), QStringLiteral("archive"),
                                            QStringLiteral("archive.skipped"), QStringLiteral("success"),
                                            QStringLiteral("module_config_missing"), {}, &err));
    EXPECT_EQ(lastEvent()[0].toString(), QStringLiteral("given"));
    EXPECT_EQ(lastEvent()[5].toString(), QStringLiteral("module_config_missing"));
    ASSERT_TRUE(service().recordModuleEvent(99, QString(), QStringLiteral("archive"), QStringLiteral("archive.skipped"),
                                            QStringLiteral("success"), QString(), {}, &err));
    EXPECT_EQ(lastEvent()[0].toString(), QStringLiteral("corp-config"));

    // The insert joins the caller's transaction.
    const int before = count();
    // The service is built on this same connection, so its insert falls inside this transaction.
    // If recordModuleEvent committed by itself, the row would survive the rollback and the count
    // would differ.
    ASSERT_TRUE(conn->db().transaction());
    ASSERT_TRUE(service().recordModuleEvent(7, QString(), QStringLiteral("archive"), QStringLiteral("archive.skipped"),
                                            QStringLiteral("success"), QString(), {}, &err));
    ASSERT_TRUE(conn->db().rollback());
    EXPECT_EQ(count(), before);
}

} // namespace
