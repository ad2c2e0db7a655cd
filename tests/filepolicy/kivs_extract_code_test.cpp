// The two stored forms of extract codes: the code hash and the sealed display code, which opens
// only for the tenant and policy it was sealed for and refuses every altered text.
#include "filepolicy/kivs_extract_code.h"

#include "base/kivs_security.h"
#include "support/kivs_test_support.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace {

// Sets the pepper and leaves the other members at their defaults, so two configurations made here
// differ in nothing but the key material.
KivsConfig keyed(const QByteArray &pepper)
{
    KivsConfig cfg;
    cfg.auth.sessionPepper = pepper;
    return cfg;
}

TEST(KivsExtractCode, SealedCodeOpensOnlyForItsTenantAndPolicy)
{
    const KivsConfig cfg = keyed("pepper-one");
    // The second code has 10 characters but 21 UTF-8 bytes, so the size check below tells a count
    // of bytes from a count of characters.
    for (const QString &code : {QStringLiteral("4711"), QStringLiteral("密码-κωδικός"), QString(40, QLatin1Char('x'))}) {
        const QString a = KivsExtractCode::seal(cfg, 7, "FOP1", code);
        const QString b = KivsExtractCode::seal(cfg, 7, "FOP1", code);
        EXPECT_NE(a, b) << "a fresh nonce each time";
        EXPECT_EQ(KivsExtractCode::open(cfg, 7, "FOP1", a), code);
        EXPECT_EQ(KivsExtractCode::open(cfg, 7, "FOP1", b), code);
        // The third of the dot-separated parts holds the encrypted code. It is exactly as long as
        // the UTF-8 text, so the sealed form reveals the code's length: 4 bytes for "4711".
        EXPECT_EQ(KivsExtractCode::base64UrlDecode(a.split('.').at(2)).size(), code.toUtf8().size());
        EXPECT_NE(KivsExtractCode::base64UrlDecode(a.split('.').at(2)), code.toUtf8()) << "the code is not kept in clear";
        EXPECT_TRUE(KivsExtractCode::open(cfg, 8, "FOP1", a).isEmpty());
        EXPECT_TRUE(KivsExtractCode::open(cfg, 7, "FOP2", a).isEmpty());
        EXPECT_TRUE(KivsExtractCode::open(keyed("pepper-two"), 7, "FOP1", a).isEmpty());
    }
    // An empty code is not sealed at all; the result is empty text, the same value open gives for
    // a refusal.
    EXPECT_TRUE(KivsExtractCode::seal(cfg, 7, "FOP1", QString()).isEmpty());
}

TEST(KivsExtractCode, AlteredTextsDoNotOpen)
{
    const KivsConfig cfg = keyed("pepper-one");
    const QString sealed = KivsExtractCode::seal(cfg, 7, "FOP1", "4711");
    const QStringList parts = sealed.split('.');
    ASSERT_EQ(parts.size(), 4);
    // Unpadded base64url needs 22 characters for 16 bytes (128 / 6, rounded up) and 43 for 32
    // bytes, so these sizes fix a 16-byte nonce and a 32-byte MAC.
    ASSERT_EQ(parts.at(1).size(), 22);
    ASSERT_EQ(parts.at(3).size(), 43);
    QString flippedMac = parts.at(3);
    // The first character carries six full bits of the MAC, so changing it surely changes the
    // decoded bytes. The last of 43 characters carries only four, and a change there could decode
    // to the same MAC.
    flippedMac[0] = flippedMac.at(0) == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    const QString shortNonce = base64Url(QByteArray(15, 'n'));
    const QString longNonce = base64Url(QByteArray(17, 'n'));
    struct Case {
        const char *name;
        QString text;
        bool opens;
    };
    const Case cases[] = {
        {"as sealed", sealed, true},
        {"padding is ignored", QStringList{parts.at(0), parts.at(1) + "==", parts.at(2), parts.at(3)}.join('.'), true},
        {"upper-case version", "V1." + parts.mid(1).join('.'), false},
        {"three parts", parts.mid(0, 3).join('.'), false},
        {"five parts", sealed + ".x", false},
        {"changed MAC", QStringList{parts.at(0), parts.at(1), parts.at(2), flippedMac}.join('.'), false},
        {"15-byte nonce", QStringList{parts.at(0), shortNonce, parts.at(2), parts.at(3)}.join('.'), false},
        {"17-byte nonce", QStringList{parts.at(0), longNonce, parts.at(2), parts.at(3)}.join('.'), false},
        {"empty", QString(), false},
    };
    // open reports a refusal through its result alone, so a case counts as opened when the text
    // equals the sealed code.
    for (const Case &c : cases)
        EXPECT_EQ(KivsExtractCode::open(cfg, 7, "FOP1", c.text) == QLatin1String("4711"), c.opens) << c.name;
}

TEST(KivsExtractCode, CodeHashDependsOnlyOnKeyAndCode)
{
    const KivsConfig cfg = keyed("pepper-one");
    // The hash is the raw 32-byte digest, not its 64-character hex text.
    EXPECT_EQ(policyCodeHash(cfg, "4711").size(), 32);
    EXPECT_EQ(policyCodeHash(cfg, "4711"), policyCodeHash(cfg, "4711"));
    EXPECT_NE(policyCodeHash(cfg, "4711"), policyCodeHash(cfg, "4712"));
    EXPECT_NE(policyCodeHash(cfg, "4711"), policyCodeHash(keyed("pepper-two"), "4711"));
}

} // namespace
