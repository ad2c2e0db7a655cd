// The account security policy: creation with defaults, reading, changing by a tenant
// administrator, refusal of malformed settings, and the SMS readiness rules.
#include "kivs_identity_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace kivsidtest;

using kivstest::obj;

namespace {

} // namespace

// Empties the policy table first, then checks both what a first read returns for a known corp and
// that a corp without a usable tenant gets an error instead of defaults.
TEST(KivsAccountPolicy, FirstReadCreatesDefaults)
{
    IdentityDb f;
    // With no row left for corp-a, the values checked below can only come from the defaults that
    // the read itself supplies.
    exec(f.db(), QStringLiteral("DELETE FROM account_policy"));
    KivsAccountPolicy auth(f.config, f.db());
    QString err;
    int status = 0;
    const QJsonObject doc = auth.accountPolicyRow(QStringLiteral("corp-a"), &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    // toInt() gives 0 for a missing key and for a number sent as a string, so these checks also
    // pin the JSON type: "8" in quotes would fail here.
    EXPECT_EQ(doc.value(QStringLiteral("passwordMinLen")).toInt(), 8);
    EXPECT_EQ(doc.value(QStringLiteral("passwordComplexity")).toString(), QStringLiteral("basic"));
    EXPECT_EQ(doc.value(QStringLiteral("failedLoginLimit")).toInt(), 5);
    EXPECT_EQ(doc.value(QStringLiteral("lockoutSeconds")).toInt(), 900);
    EXPECT_FALSE(doc.value(QStringLiteral("smsEnabled")).toBool());
    // An exact size, so adding or dropping an enforcement entry means changing this number too.
    EXPECT_EQ(doc.value(QStringLiteral("enforcement")).toObject().size(), 10);
    EXPECT_TRUE(doc.value(QStringLiteral("smsReadiness")).isObject());

    // err is still empty here because of the assertion above, so the text checked next was written
    // by this call. A refusal shows as an empty object together with err and status.
    EXPECT_TRUE(auth.accountPolicyRow(QStringLiteral("corp-off"), &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("tenant_not_found"));
    EXPECT_EQ(status, 404);
}

// Sends each body as corp-a's administrator against the same starting policy. An accepted body is
// checked through the column it should have changed, a refused one through a column that must have
// kept its value.
TEST(KivsAccountPolicy, ChangeRulesTable)
{
    struct Case {
        const char *body;
        const char *err;
        int status;
        // Null marks a refused body and selects the other branch of the check below; value is then
        // null as well and is not read.
        const char *column;  // checked when the change succeeds
        const char *value;
    };
    // Text is trimmed before it is judged, so " 12 " stores 12, but case counts: "Strong" is
    // refused. When both spellings of a key are present the camelCase one wins, so 10 and 11 store
    // 11. Null is refused for the numeric settings, yet for passwordComplexity it stores basic.
    // Flags are lenient: "yes" stores 1 and "maybe" stores 0 without an error.
    const Case cases[] = {
        {"{\"passwordMinLen\":7}", "bad_passwordMinLen", 400, nullptr, nullptr},
        {"{\"passwordMinLen\":\"129\"}", "bad_passwordMinLen", 400, nullptr, nullptr},
        {"{\"passwordMinLen\":\" 12 \"}", "", 200, "password_min_len", "12"},
        {"{\"password_min_len\":10,\"passwordMinLen\":11}", "", 200, "password_min_len", "11"},
        // Malformed values are refused instead of silently taking the range's minimum.
        {"{\"passwordMinLen\":\"abc\"}", "bad_passwordMinLen", 400, nullptr, nullptr},
        {"{\"passwordMinLen\":null}", "bad_passwordMinLen", 400, nullptr, nullptr},
        {"{\"passwordMinLen\":8.5}", "bad_passwordMinLen", 400, nullptr, nullptr},
        {"{\"passwordMinLen\":\"99999999999\"}", "bad_passwordMinLen", 400, nullptr, nullptr},
        {"{\"failedLoginLimit\":false}", "bad_failedLoginLimit", 400, nullptr, nullptr},
        {"{\"lockoutSeconds\":null}", "bad_lockoutSeconds", 400, nullptr, nullptr},
        {"{\"concurrentSessionLimit\":[1]}", "bad_concurrentSessionLimit", 400, nullptr, nullptr},
        {"{\"failedLoginLimit\":3,\"lockoutSeconds\":90000}", "bad_lockoutSeconds", 400, nullptr, nullptr},
        {"{\"idleSessionTimeoutSeconds\":300}", "", 200, "idle_session_timeout_seconds", "300"},
        {"{\"passwordComplexity\":\" strong \"}", "", 200, "password_complexity", "strong"},
        {"{\"passwordComplexity\":\"Strong\"}", "bad_passwordComplexity", 400, nullptr, nullptr},
        {"{\"passwordComplexity\":null}", "", 200, "password_complexity", "basic"},
        {"{\"captchaEnabled\":\"maybe\"}", "", 200, "captcha_enabled", "0"},
        {"{\"captcha_enabled\":\"yes\"}", "", 200, "captcha_enabled", "1"},
        {"{\"smsEnabled\":false}", "", 200, "sms_enabled", "0"},
        {"{\"smsEnabled\":true,\"passwordMinLen\":12}", "sms_provider_not_ready", 409, nullptr, nullptr},
        {"{\"passwordHistoryCount\":3,\"passwordMinLen\":12}", "unsupported_password_history_policy", 400, nullptr, nullptr},
        {"{\"corpId\":\"corp-a\"}", "no_policy_changes", 400, nullptr, nullptr},
        {"{\"corpId\":\"corp-b\",\"passwordMinLen\":9}", "permission_denied", 403, nullptr, nullptr},
    };
    IdentityDb f;
    for (const Case &c : cases) {
        // Puts the length back to 8 before each case. Otherwise the 12 or 11 stored by an earlier
        // accepted body would still be there when a later refusal is checked against 8.
        f.setPolicy(QStringLiteral("corp-a"), QStringLiteral("password_min_len=8, password_complexity='basic',"
                                                             " failed_login_limit=5, lockout_seconds=900"));
        KivsAccountPolicy auth(f.config, f.db());
        QString err;
        int status = 0;
        const QJsonObject out = auth.accountPolicyMod(kivstest::tenantAdmin(1, 1, "corp-a", "root"), obj(c.body), &err, &status);
        // Converted to std::string so that the comparison with the table's C string is by content,
        // not by pointer.
        EXPECT_EQ(err.toStdString(), c.err) << c.body;
        EXPECT_EQ(status, c.status) << c.body;
        if (c.column) {
            EXPECT_TRUE(out.value(QStringLiteral("updated")).toBool()) << c.body;
            EXPECT_EQ(queryValue(f.db(), QStringLiteral("SELECT %1 FROM account_policy WHERE corp_id='corp-a'")
                                         .arg(QLatin1String(c.column)))
                          .toString()
                          .toStdString(),
                      c.value)
                << c.body;
        } else {
            // Some refused bodies also carry a valid passwordMinLen. With smsEnabled true and a
            // length of 12, the answer is 409 and the column must still read 8, so one bad setting
            // holds back the good one beside it.
            EXPECT_EQ(queryValue(f.db(), QStringLiteral("SELECT password_min_len FROM account_policy WHERE corp_id='corp-a'"))
                          .toInt(),
                      8)
                << c.body << ": nothing written";
        }
    }
}

TEST(KivsAccountPolicy, OnlyTheOwnTenantAdministratorMayReadOrChange)
{
    IdentityDb f(QStringLiteral("single"));
    KivsAccountPolicy auth(f.config, f.db());
    QString err;
    int status = 0;
    AuthUser user = kivstest::tenantAdmin(1, 1, "corp-a", "root");
    // Only the role differs from the administrator accepted further down, so the refusal can be
    // put down to the role alone.
    user.role = QStringLiteral("user");
    EXPECT_TRUE(auth.accountPolicy(user, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);
    AuthUser other = kivstest::tenantAdmin(1, 1, "corp-a", "root");
    other.corpId = QStringLiteral("corp-b");
    other.tenantId = 2;
    // Cleared so that any error text printed by a later failure belongs to the call being checked.
    err.clear();
    EXPECT_TRUE(auth.accountPolicy(other, &err, &status).isEmpty()) << "single mode: not the configured corp";
    EXPECT_EQ(status, 403);
    err.clear();
    EXPECT_FALSE(auth.accountPolicy(kivstest::tenantAdmin(1, 1, "corp-a", "root"), &err, &status).isEmpty()) << err.toStdString();

    // Only single mode pins the administrator to the configured corp: in any other mode the
    // administrator of another corp reads that corp's own policy.
    IdentityDb otherMode(QStringLiteral("saas"));
    KivsAccountPolicy otherAuth(otherMode.config, otherMode.db());
    err.clear();
    EXPECT_FALSE(otherAuth.accountPolicy(other, &err, &status).isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
}

// Covers the rule for a single user's mobile first, then the report that applies it to a corp's
// accounts, then the same accounts with the provider switched off.
TEST(KivsSmsReadiness, MobileRulesAndReport)
{
    IdentityDb f;
    f.config.auth.sms.enabled = true;
    f.config.auth.sms.provider = QStringLiteral("devLog");
    // The corp's own switch, apart from the provider settings above. The mobile rule applies where
    // it is on, which is why corp-b passes below with an empty number.
    f.setPolicy(QStringLiteral("corp-a"), QStringLiteral("sms_enabled=1"));
    KivsAccountPolicy auth(f.config, f.db());
    struct Case {
        const char *mobile;
        int userStatus;
        bool ok;
    };
    // Outer blanks and a +86 prefix are accepted, blanks or dashes inside the number are not.
    // Eleven digits are not enough: 138... passes and 128... fails. The last row has no number but
    // passes because its user status is 1, not 0.
    const Case cases[] = {
        {"13812345678", 0, true},   {" 13812345678 ", 0, true}, {"+8613812345678", 0, true},
        {"12812345678", 0, false},  {"138 1234 5678", 0, false}, {"138-1234-5678", 0, false},
        {"+0123456789", 0, false},  {"", 0, false},             {"", 1, true},
    };
    for (const Case &c : cases) {
        QString err;
        int status = 0;
        EXPECT_EQ(auth.validateSmsUserState(QStringLiteral("corp-a"), QLatin1String(c.mobile), c.userStatus, &err,
                                            &status),
                  c.ok)
            << c.mobile;
        if (!c.ok) {
            EXPECT_EQ(err, QStringLiteral("sms_active_user_mobile_missing"));
            EXPECT_EQ(status, 409);
        }
    }
    QString err;
    int status = 0;
    EXPECT_TRUE(auth.validateSmsUserState(QStringLiteral("corp-b"), QString(), 0, &err, &status))
        << "SMS off for corp-b";

    // With no active accounts there is no number to object to, so SMS can be enabled.
    QJsonObject r = auth.smsReadiness(QStringLiteral("corp-a"), &err, &status);
    EXPECT_EQ(r.value(QStringLiteral("activeAccountCount")).toInt(), 0);
    EXPECT_TRUE(r.value(QStringLiteral("canEnable")).toBool());
    f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("u1"), QStringLiteral("user"), 0, QStringLiteral("13812345678"));
    f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("u2"));
    f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("u3"), QStringLiteral("user"), 0, QStringLiteral("123"));
    f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("u4"), QStringLiteral("user"), 1);
    // u1, u2 and u3 are active, u4 has status 1 and is left out: 3 accounts. u2 counts as missing
    // and u3, with "123", as invalid; neither is counted twice, and either count being above zero
    // fits canEnable being false.
    r = auth.smsReadiness(QStringLiteral("corp-a"), &err, &status);
    EXPECT_EQ(r.value(QStringLiteral("activeAccountCount")).toInt(), 3);
    EXPECT_EQ(r.value(QStringLiteral("missingMobileCount")).toInt(), 1);
    EXPECT_EQ(r.value(QStringLiteral("invalidMobileCount")).toInt(), 1);
    EXPECT_FALSE(r.value(QStringLiteral("canEnable")).toBool());

    f.config.auth.sms.enabled = false;
    // A new policy object is built after the setting changes, so the result doesn't depend on when
    // the earlier one reads its configuration.
    KivsAccountPolicy off(f.config, f.db());
    r = off.smsReadiness(QStringLiteral("corp-a"), &err, &status);
    // Array equality includes order: the provider reason comes before the mobile one. The second
    // is still reported because the users added above remain in the database.
    EXPECT_EQ(r.value(QStringLiteral("reasons")).toArray(),
              (QJsonArray{QStringLiteral("sms_provider_not_ready"), QStringLiteral("sms_active_user_mobile_missing")}));
    EXPECT_TRUE(off.smsReadiness(QStringLiteral("corp-off"), &err, &status).isEmpty());
    EXPECT_EQ(status, 404);
}

TEST(KivsAccountPolicy, AuthConfigListsMethodsAndCopiesThePolicy)
{
    IdentityDb f;
    KivsAccountPolicy auth(f.config, f.db());
    QString err;
    int status = 0;
    QJsonObject c = auth.authConfig(kivstest::tenantAdmin(1, 1, "corp-a", "root"), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // A missing key yields an empty object or array here, so a renamed section fails as a mismatch
    // and not as a crash.
    EXPECT_EQ(c.value(QStringLiteral("mfa")).toObject().value(QStringLiteral("methods")).toArray(),
              QJsonArray{QStringLiteral("devLog")});
    EXPECT_EQ(c.value(QStringLiteral("accountSecurity")).toObject().value(QStringLiteral("lockoutSeconds")).toInt(), 900);
    EXPECT_EQ(c.value(QStringLiteral("states")).toArray().size(), 10);
    // This user is given no corp, and the call has no other argument to name one, so the answer is
    // a 400 for the missing id, not a 403.
    AuthUser platform;
    platform.actorType = KivsActorType::Platform;
    EXPECT_TRUE(auth.authConfig(platform, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("missing_corp_id"));
    EXPECT_EQ(status, 400);
}
