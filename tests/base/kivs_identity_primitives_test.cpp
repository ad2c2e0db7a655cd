// Actor classification, tenant scope resolution and the shared cryptographic helpers.
#include "base/kivs_request_context.h"
#include "base/kivs_security.h"

#include <QJsonDocument>
#include <gtest/gtest.h>

namespace {

// The actor type is left at its default, which the scope checks accept as a tenant's own user once
// a tenant id and corp id are present.
AuthUser tenantActor(const QString &corp = QStringLiteral("100"), const QString &role = QStringLiteral("user"))
{
    AuthUser u;
    u.userId = 7;
    u.tenantId = 3;
    u.corpId = corp;
    u.username = QStringLiteral("alice");
    u.role = role;
    return u;
}

// Carries no tenant id, which is why the table below expects "missing_tenant_id" when it asks for
// a tenant context.
AuthUser platformActor(const QString &role = QStringLiteral("admin"))
{
    AuthUser u;
    u.userId = 1;
    u.actorType = KivsActorType::Platform;
    u.role = role;
    return u;
}

// The mode goes through the real parser, so a word such as "saas" is tested with whatever mode the
// parser makes of it.
KivsConfig configWith(const char *mode, const char *corp)
{
    KivsConfig c;
    c.tenant.mode = kivsParseTenantMode(QLatin1String(mode));
    c.tenant.corpId = QLatin1String(corp);
    return c;
}

} // namespace

// Each row runs one request through the tenant check or its admin variant. A corp id in the body
// may only repeat the actor's own: absent or null means the own one, text is trimmed, a number is
// cut to its whole part (100.7 reads as "100"), and blank text is a bad request with 400 and not a
// fallback.
TEST(KivsRequestContext, TenantScopeTable)
{
    struct Case {
        const char *name;
        const char *mode;
        AuthUser user;
        const char *body;
        bool admin;
        const char *err;
        int status;
        const char *corp;
    };
    // Has a valid tenant and corp id, so the refusal can come only from its actor type.
    AuthUser publicActor;
    publicActor.actorType = KivsActorType::Public;
    publicActor.tenantId = 3;
    publicActor.corpId = QStringLiteral("100");
    const Case cases[] = {
        {"default actor", "multi", AuthUser(), "{}", false, "missing_tenant_id", 403, ""},
        {"platform actor", "multi", platformActor(), "{}", false, "missing_tenant_id", 403, ""},
        {"public actor", "multi", publicActor, "{}", false, "public_actor_forbidden", 403, ""},
        {"own corp by default", "multi", tenantActor(), "{}", false, "", 200, "100"},
        {"null corp is own corp", "multi", tenantActor(), "{\"corpId\":null}", false, "", 200, "100"},
        {"blank corp", "multi", tenantActor(), "{\"corpId\":\"  \"}", false, "missing_corp_id", 400, ""},
        {"padded own corp", "multi", tenantActor(), "{\"corpId\":\" 100 \"}", false, "", 200, "100"},
        {"numeric corp", "multi", tenantActor(), "{\"corpId\":100}", false, "", 200, "100"},
        {"fractional corp", "multi", tenantActor(), "{\"corpId\":100.7}", false, "", 200, "100"},
        {"other corp", "multi", tenantActor(), "{\"corpId\":\"200\"}", false, "forbidden", 403, ""},
        {"single mode other configured corp", "single", tenantActor(), "{}", false, "forbidden", 403, ""},
        // Only single mode pins every request to the configured corp; sign-in applies no such
        // rule in any other mode, so a request may not either.
        {"other mode own corp", "saas", tenantActor(), "{}", false, "", 200, "100"},
        {"other mode other corp", "saas", tenantActor(), "{\"corpId\":\"200\"}", false, "forbidden", 403, ""},
        {"admin context for a user", "multi", tenantActor(), "{}", true, "permission_denied", 403, "100"},
        {"admin context for an admin", "multi", tenantActor(QStringLiteral("100"), QStringLiteral("admin")), "{}", true,
         "", 200, "100"},
    };
    for (const Case &c : cases) {
        // The configured corp "999" differs from the actor's "100" on purpose: single mode must
        // refuse the actor, and the other modes must pay no attention to the setting.
        const KivsConfig config = configWith(c.mode, "999");
        const QJsonObject body = QJsonDocument::fromJson(c.body).object();
        KivsRequestContext ctx;
        QString err;
        // Starts at 0 so that the expected 200 proves the status is written on success as well.
        int status = 0;
        const bool ok = c.admin ? kivsRequireTenantAdminContext(config, c.user, body, &ctx, &err, &status)
                                : kivsRequireTenantContext(config, c.user, body, &ctx, &err, &status);
        EXPECT_EQ(ok, QString::fromLatin1(c.err).isEmpty()) << c.name;
        EXPECT_EQ(err.toStdString(), c.err) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        // Checked after failures too. Most refusals leave the corp empty, but the admin variant
        // resolves the tenant scope before it looks at the role, so "permission_denied" comes with
        // "100" already filled in.
        EXPECT_EQ(ctx.corpId.toStdString(), c.corp) << c.name;
        if (ok) {
            EXPECT_EQ(ctx.plane, KivsRequestPlane::Tenant) << c.name;
            EXPECT_EQ(ctx.tenantId, 3) << c.name;
        }
    }
}

TEST(KivsRequestContext, PlatformActorAndPublicGrant)
{
    // Three things must hold together: platform actor type, multi mode, and the role "admin" in
    // exactly that case.
    EXPECT_TRUE(kivsIsPlatformActor(configWith("multi", ""), platformActor()));
    EXPECT_FALSE(kivsIsPlatformActor(configWith("single", ""), platformActor()));
    EXPECT_FALSE(kivsIsPlatformActor(configWith("multi", ""), platformActor(QStringLiteral("Admin"))));
    EXPECT_TRUE(kivsIsTenantAdminActor(tenantActor(QStringLiteral("1"), QStringLiteral("admin"))));

    KivsRequestContext ctx;
    QString err;
    int status = 0;
    EXPECT_FALSE(kivsRequirePlatformContext(configWith("single", ""), platformActor(), &ctx, &err, &status));
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);
    EXPECT_TRUE(kivsRequirePlatformContext(configWith("multi", ""), platformActor(), &ctx, &err, &status));
    EXPECT_EQ(ctx.plane, KivsRequestPlane::Platform);

    AuthUser grant;
    // Set beforehand to show that a successful call fills in the grant's identity but leaves the
    // display name as it was.
    grant.displayName = QStringLiteral("kept");
    // The text still holds "permission_denied" from the platform check, which would blur what the
    // next call writes.
    err.clear();
    // Both a tenant id above 0 and a non-empty corp id are needed; the next calls leave out one at
    // a time.
    EXPECT_FALSE(kivsMakePublicGrantActor(0, QStringLiteral("c"), &grant, &err, &status));
    EXPECT_EQ(err, QStringLiteral("missing_public_grant_context"));
    EXPECT_EQ(status, 403);
    EXPECT_FALSE(kivsMakePublicGrantActor(5, QString(), &grant, &err, &status));
    // The output actor is optional, so a caller can use this purely as a check of the two values.
    EXPECT_TRUE(kivsMakePublicGrantActor(5, QStringLiteral("c"), nullptr, &err, &status));
    EXPECT_TRUE(kivsMakePublicGrantActor(5, QStringLiteral("c"), &grant, &err, &status));
    EXPECT_EQ(grant.actorType, KivsActorType::Public);
    EXPECT_EQ(grant.username, QStringLiteral("public-extract"));
    EXPECT_EQ(grant.displayName, QStringLiteral("kept"));
}

// Fixed answers from outside catch an error that a comparison of the function with itself would
// hide. The 131-byte key is longer than the 64-byte block of SHA-256, the case in which HMAC
// replaces the key by its digest.
TEST(KivsAuthCrypto, HmacMatchesRfc4231AndLongKeysAreDigested)
{
    // RFC 4231 test case 2.
    EXPECT_EQ(hmacSha256("Jefe", "what do ya want for nothing?").toHex(),
              QByteArray("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    // Test case 6: a 131-byte key is hashed first.
    EXPECT_EQ(hmacSha256(QByteArray(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First").toHex(),
              QByteArray("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
    // An empty key and message, and the same thread's context used again with another key.
    EXPECT_EQ(hmacSha256(QByteArray(), QByteArray()).toHex(),
              QByteArray("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
    EXPECT_EQ(hmacSha256("Jefe", "what do ya want for nothing?").toHex(),
              QByteArray("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST(KivsAuthCrypto, RandomBytesEncodingAndComparison)
{
    EXPECT_EQ(randomBytes(16).size(), 16);
    EXPECT_TRUE(randomBytes(0).isEmpty());
    // A length of zero or below gives an empty array, so callers must check the size where they
    // depend on it.
    EXPECT_TRUE(randomBytes(-3).isEmpty());
    EXPECT_NE(randomBytes(32), randomBytes(32));
    // Without padding, n bytes need 4n/3 characters, rounded up: 16 bytes give 22, 32 give 43 and
    // 48 give 64.
    for (const auto &[bytes, chars] : {std::pair{16, 22}, std::pair{32, 43}, std::pair{48, 64}}) {
        // Repeated because a single random value may happen to need neither of the two characters
        // that the URL alphabet replaces.
        for (int i = 0; i < 20; ++i) {
            const QString text = base64Url(randomBytes(bytes));
            EXPECT_EQ(text.size(), chars);
            EXPECT_FALSE(text.contains(QLatin1Char('+')) || text.contains(QLatin1Char('/'))
                         || text.contains(QLatin1Char('=')));
        }
    }
    // Only the results are tested here, not the timing. Different lengths are simply unequal, and
    // two empty values are equal.
    EXPECT_TRUE(constantTimeEquals(QByteArray(), QByteArray()));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
}

TEST(KivsAuthPassword, DerivationAndRecord)
{
    // Published PBKDF2-HMAC-SHA256 vector: "password", "salt", one iteration.
    EXPECT_EQ(pbkdf2Sha256("password", "salt", 1, 32).toHex(),
              QByteArrayLiteral("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"));
    // Zero iterations or a zero length give an empty result, which a caller must not take for a
    // hash.
    EXPECT_TRUE(pbkdf2Sha256("password", "salt", 0, 32).isEmpty());
    EXPECT_TRUE(pbkdf2Sha256("password", "salt", 1, 0).isEmpty());

    const QByteArray pepper = QByteArrayLiteral("pep");
    QByteArray salt1, hash1, salt2, hash2;
    int iterations = 0;
    QString err;
    ASSERT_TRUE(kivsCreatePasswordRecord(pepper, QStringLiteral("pässword"), &salt1, &hash1, &iterations, &err));
    ASSERT_TRUE(kivsCreatePasswordRecord(pepper, QStringLiteral("pässword"), &salt2, &hash2, &iterations, &err));
    // The count is handed back because a hash can be derived again only with the same number of
    // iterations.
    EXPECT_EQ(iterations, 310000);
    EXPECT_NE(salt1, salt2); // a fresh salt every time
    // Derives the hash by hand to fix the recipe: the pepper bytes, directly followed by the
    // password in UTF-8, as the input. A change of order or encoding would make every stored
    // record fail to match; the "ä", two bytes in UTF-8, exposes a wrong encoding.
    EXPECT_EQ(pbkdf2Sha256(QByteArrayLiteral("pep") + QStringLiteral("pässword").toUtf8(), salt1, 310000, 32), hash1);

    QByteArray untouched("keep");
    // An empty password is refused before any output is written, so the salt keeps its old bytes
    // and the null pointers do no harm.
    EXPECT_FALSE(kivsCreatePasswordRecord(pepper, QString(), &untouched, nullptr, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("empty_password"));
    EXPECT_EQ(untouched, QByteArrayLiteral("keep"));
}
