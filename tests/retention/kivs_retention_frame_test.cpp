// The retention service's shared rules: the access checks that decide whose corp and tenant an
// operation works on, and the request readers whose defaults the operations rely on.
#include "retention/kivs_retention_access.h"
#include "retention/kivs_retention_request.h"
#include "support/kivs_test_support.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

using namespace kivs_retention;

// Text that doesn't parse, or isn't an object, gives an empty object, so a typo in a test's JSON
// shows up as every reader answering its default.
QJsonObject body(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

AuthUser user(qint64 tenantId, const QString &corpId, const QString &role)
{
    AuthUser u;
    u.userId = 7;
    u.tenantId = tenantId;
    u.corpId = corpId;
    u.role = role;
    return u;
}

TEST(RetentionAccess, RequireAdminWantsATenantAndTheExactRole)
{
    const KivsConfig cfg;
    // The default-constructed database handle has no connection, so the answer has to come from
    // the user passed in.
    const KivsRetentionAccess svc(cfg, QSqlDatabase());
    // Each refused case differs from the allowed one in a single respect that matters: the role's
    // letter case, a tenant of 0, or another role.
    struct Case { qint64 tenant; const char *role; bool allowed; } cases[] = {
        {1, "admin", true}, {1, "Admin", false}, {0, "admin", false}, {3, "user", false}};
    for (const Case &c : cases) {
        QString err;
        // Starting at 0 rather than 200 shows that requireAdmin sets the status on success too.
        int status = 0;
        EXPECT_EQ(svc.requireAdmin(user(c.tenant, "corp-a", c.role), &err, &status), c.allowed) << c.role;
        EXPECT_EQ(status, c.allowed ? 200 : 403);
        EXPECT_EQ(err, c.allowed ? QString() : QStringLiteral("permission_denied"));
    }
}

TEST(RetentionAccess, TenantScopeIsAlwaysTheCallersOwn)
{
    // The two cases without a user or requested corp differ only in the configured one: with
    // "corp-a" configured the answer is 403, with nothing configured it is 400. The two "corp-x"
    // cases differ only in the mode: a configured corp other than the user's own refuses the call
    // in single mode and is ignored in multi mode.
    struct Case {
        const char *name;
        KivsTenantMode mode;
        const char *configuredCorp;
        qint64 tenant;
        const char *userCorp;
        const char *requested;
        const char *err; // empty: allowed
        int status;
    } cases[] = {
        {"padded own corp", KivsTenantMode::Single, "corp-a", 1, "corp-a", "  corp-a ", "", 200},
        {"empty falls back to the user's", KivsTenantMode::Single, "corp-a", 1, "corp-a", "", "", 200},
        {"another corp", KivsTenantMode::Multi, "corp-a", 1, "corp-a", "corp-b", "permission_denied", 403},
        {"no user corp, configured one is not the user's", KivsTenantMode::Single, "corp-a", 1, "", "",
         "permission_denied", 403},
        {"no corp anywhere", KivsTenantMode::Single, "", 1, "", "", "missing_corp_id", 400},
        {"multi mode, own corp beside the configured one", KivsTenantMode::Multi, "corp-x", 1, "corp-a", "corp-a",
         "", 200},
        {"single mode, own corp not the configured one", KivsTenantMode::Single, "corp-x", 1, "corp-a", "corp-a",
         "permission_denied", 403},
        {"no tenant", KivsTenantMode::Single, "corp-a", 0, "corp-a", "corp-a", "permission_denied", 403},
    };
    for (const Case &c : cases) {
        KivsConfig cfg;
        cfg.tenant.mode = c.mode;
        cfg.tenant.corpId = QString::fromLatin1(c.configuredCorp);
        const KivsRetentionAccess svc(cfg, QSqlDatabase());
        QString err, corp;
        // The -1 is no case's tenant, so an allowed call that left the tenant unset would fail the
        // comparison below.
        qint64 tenant = -1;
        int status = 200;
        const bool ok = svc.validateTenantScope(user(c.tenant, QString::fromLatin1(c.userCorp), "admin"),
                                                QString::fromLatin1(c.requested), &corp, &tenant, &err, &status);
        EXPECT_EQ(ok, QString::fromLatin1(c.err).isEmpty()) << c.name;
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        if (ok) {
            // Compared with the user's corp, not the requested text: "  corp-a " has to come back
            // as "corp-a", and an empty request as the user's own corp.
            EXPECT_EQ(corp, QString::fromLatin1(c.userCorp)) << c.name;
            EXPECT_EQ(tenant, c.tenant) << c.name;
        }
    }
}

TEST(RetentionRequest, ReadersFallBackToTheDefaultOnUnusableValues)
{
    const QJsonObject b = body(R"({"n":7.9,"flag":true,"s":" 42 ","f":"4.2","hex":"0x10","big":3000000000,
        "neg":"-5","negNum":-5,"yes":"  YES ","no":"No","word":"maybe","two":2,"half":0.5,"nul":null})");
    // A JSON number is read as text without its fraction, 7.9 as "7".
    EXPECT_EQ(reqString(b, "n", "d"), "7");
    // A boolean isn't turned into text, and the default comes back with its spaces untouched.
    EXPECT_EQ(reqString(b, "flag", " d "), " d ");
    EXPECT_EQ(reqInt(b, "s", -1), 42);
    // Text has to be a whole decimal number: "4.2" isn't cut to 4, although the JSON number 7.9
    // reads as 7 below.
    EXPECT_EQ(reqInt(b, "f", -1), -1);
    EXPECT_EQ(reqInt(b, "hex", -1), -1);
    // 3000000000 is above the int maximum of 2147483647 and gives the default instead of a wrapped
    // value.
    EXPECT_EQ(reqInt(b, "big", -1), -1);
    EXPECT_EQ(reqInt64(b, "neg", 9), -5);
    // The sign is treated differently by type: the text "-5" reads as -5, while the JSON number -5
    // gives the default 9.
    EXPECT_EQ(reqInt64(b, "negNum", 9), 9);
    EXPECT_EQ(reqInt64(b, "n", 9), 7);
    EXPECT_TRUE(reqBool(b, "yes", false));
    EXPECT_FALSE(reqBool(b, "no", true));
    EXPECT_TRUE(reqBool(b, "word", true));
    EXPECT_FALSE(reqBool(b, "nul", false));
    EXPECT_TRUE(reqBool(b, "two", false));
    // 0.5 counts as false instead of falling back to the default true, unlike the unknown word
    // "maybe" above.
    EXPECT_FALSE(reqBool(b, "half", true));
}

TEST(RetentionRequest, QueryValueReadsTheFirstOccurrenceDecoded)
{
    // The first value decodes to " +1 ", so the spaces can only be trimmed after decoding; a
    // literal plus stays a plus and doesn't become a space.
    const QUrlQuery q(QStringLiteral("k=%20%2B1%20&k=second&plus=a+b"));
    EXPECT_EQ(queryValue(q, "k"), "+1");
    EXPECT_EQ(queryValue(q, "plus"), "a+b");
    EXPECT_EQ(queryValue(q, "absent"), QString());
}

TEST(RetentionRequest, ValueChecksCompareExactly)
{
    // The second argument decides whether "*" passes as a category; it doesn't loosen the letter
    // case or let an empty value through.
    EXPECT_FALSE(validAuditCategory("*", false));
    EXPECT_TRUE(validAuditCategory("*", true));
    EXPECT_FALSE(validAuditCategory("System", true));
    EXPECT_TRUE(validAuditCategory("transfer", false));
    EXPECT_TRUE(validAuditSeverity("*"));
    EXPECT_TRUE(validAuditSensitivity("*"));
    EXPECT_FALSE(validAuditCategory("", true));
    EXPECT_FALSE(validAuditSeverity(""));
    EXPECT_FALSE(validAuditSensitivity(""));
    EXPECT_FALSE(validAuditSeverity("Info"));
}

} // namespace
