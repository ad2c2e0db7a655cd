// Password records and the rules new passwords must meet under each policy.
#include "base/kivs_security.h"
#include "identity/kivs_account_store.h"
#include "kivs_identity_fixture.h"

#include <QSet>

using namespace kivsidtest;

// Checks which new passwords a policy accepts, how a password becomes a stored record and when
// such a record verifies. The rule tests write a policy row for corp-a and then ask
// KivsPasswordService, comparing the verdict, the error text and the HTTP-like status. The record
// tests derive PBKDF2 hashes themselves from the pepper, password and salt, so they check the
// stored format independently of the service. Length, complexity and policy lookup belong to
// validation, while prepareNewPassword adds refusals of its own.
TEST(KivsPasswordRules, PerPolicyTable)
{
    struct Case {
        int minLen;
        const char *complexity;
        const char16_t *password;
        const char *err;
    };
    // In "basic" a letter and a digit are enough and upper case counts as well, but Chinese
    // characters don't count as letters while é does. In "strong" an underscore or emoji serves as
    // the symbol, and a plain or no-break space does not. The last row shows that names are
    // case-sensitive: "Basic" is not taken as "basic", and it doesn't fall back to no rule either.
    const Case cases[] = {
        {8, "basic", u"abcdefg1", ""},
        {8, "basic", u"abcdefgh", "password_complexity_failed"},
        {8, "basic", u"abc1", "password_too_short"},
        {8, "basic", u"ABCDEFG1", ""},
        {8, "basic", u"\u5bc6\u7801\u5bc6\u7801\u5bc6\u780112", "password_complexity_failed"},
        {8, "basic", u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e91", ""},
        {8, "strong", u"Abcdefg1!", ""},
        {8, "strong", u"Abcdefg1 ", "password_complexity_failed"},
        {8, "strong", u"Abcdefg1_", ""},
        {8, "strong", u"Abcdefg1\u00a0", "password_complexity_failed"},
        {8, "strong", u"abcdefg1!", "password_complexity_failed"},
        {8, "strong", u"Abcdefg1\U0001F600", ""},
        {10, "none", u"aaaaaaaaaa", ""},
        {10, "none", u"aaaaaaaaa", "password_too_short"},
        {8, "Basic", u"abcdefg1", "password_complexity_failed"},
    };
    IdentityDb f;
    for (const Case &c : cases) {
        // The minimum of 8 is enforced by the policy change; the rule itself takes the stored value.
        f.setPolicy(QStringLiteral("corp-a"), QStringLiteral("password_min_len=%1, password_complexity='%2'")
                                                  .arg(c.minLen)
                                                  .arg(QLatin1String(c.complexity)));
        KivsPasswordService auth(f.config, f.db());
        QString err;
        // Starts at 0 so that the 200 expected on success has to come from the call.
        int status = 0;
        const QString password = QString::fromUtf16(c.password);
        const bool ok = auth.validateNewPassword(QStringLiteral("corp-a"), password, &err, &status);
        EXPECT_EQ(ok, QString::fromLatin1(c.err).isEmpty()) << password.toStdString();
        EXPECT_EQ(err.toStdString(), c.err) << password.toStdString();
        EXPECT_EQ(status, ok ? 200 : 400) << password.toStdString();
    }
}

TEST(KivsPasswordRules, ANewPasswordTakesAtMostTheAccountsBound)
{
    IdentityDb f;
    f.setPolicy(QStringLiteral("corp-a"), QStringLiteral("password_min_len=8, password_complexity='basic'"));
    KivsPasswordService auth(f.config, f.db());
    // The bound is inclusive: a password of exactly kMaxPasswordLength passes and one character
    // more is refused.
    const struct {
        int length;
        const char *err;
    } cases[] = {{KivsAccountStore::kMaxPasswordLength, ""}, {KivsAccountStore::kMaxPasswordLength + 1, "password_too_long"}};
    for (const auto &c : cases) {
        QString err;
        int status = 0;
        // The "a1" prefix satisfies the basic rule, so only length can decide. The filler is two
        // shorter to make up for it.
        const QString password = QStringLiteral("a1") + QString(c.length - 2, QLatin1Char('b'));
        EXPECT_EQ(auth.validateNewPassword(QStringLiteral("corp-a"), password, &err, &status), !*c.err) << c.length;
        EXPECT_EQ(err.toStdString(), c.err) << c.length;
    }
}

TEST(KivsPasswordRules, PolicyReadFailuresAndEmptyPasswords)
{
    IdentityDb f;
    KivsPasswordService auth(f.config, f.db());
    QString err;
    int status = 0;
    EXPECT_FALSE(auth.validateNewPassword(QStringLiteral("corp-off"), QStringLiteral("abcdefg1"), &err, &status));
    EXPECT_EQ(err, QStringLiteral("tenant_not_found"));
    EXPECT_EQ(status, 404);

    // With no minimum and no complexity, validation lets even an empty password through. The
    // refusal has to come from prepareNewPassword, which must also leave the material unfilled.
    f.setPolicy(QStringLiteral("corp-a"), QStringLiteral("password_min_len=0, password_complexity='none'"));
    err.clear();
    EXPECT_TRUE(auth.validateNewPassword(QStringLiteral("corp-a"), QString(), &err, &status));
    CredentialPasswordMaterial m;
    EXPECT_FALSE(auth.prepareNewPassword(QStringLiteral("corp-a"), QString(), &m, &err, &status));
    EXPECT_EQ(err, QStringLiteral("empty_password"));
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(m.salt.isEmpty());
    // "x" passes this policy, so the missing output is the only reason left. It is reported as
    // 500, a caller's mistake, not as 400 for bad input.
    EXPECT_FALSE(auth.prepareNewPassword(QStringLiteral("corp-a"), QStringLiteral("x"), nullptr, &err, &status));
    EXPECT_EQ(err, QStringLiteral("credential_password_material_missing"));
    EXPECT_EQ(status, 500);
}

TEST(KivsPasswordRecord, VerificationRules)
{
    IdentityDb f;
    KivsPasswordService auth(f.config, f.db());
    const qint64 id = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("alice"));
    const QString good = QString::fromLatin1(IdentityDb::kPassword);
    QString err;
    EXPECT_TRUE(auth.verifyPassword(id, good, &err)) << err.toStdString();
    EXPECT_FALSE(auth.verifyPassword(id, good + QStringLiteral("x"), &err));
    EXPECT_EQ(err, QStringLiteral("invalid_credentials"));
    // An id without a row gets the same answer as a wrong password.
    EXPECT_FALSE(auth.verifyPassword(9999, good, &err));
    EXPECT_EQ(err, QStringLiteral("invalid_credentials"));

    // A record made with fewer iterations still verifies with its own count.
    const QByteArray salt = randomBytes(16);
    // Mirrors the stored format: the pepper followed by the UTF-8 password, a 16-byte salt and a
    // 32-byte result. Any change to that order or size breaks verification of existing records.
    const QByteArray hash = pbkdf2Sha256(f.config.auth.passwordPepper + good.toUtf8(), salt, 1000, 32);
    exec(f.db(), QStringLiteral("UPDATE app_user SET salt=?, password_hash=?, iterations=1000 WHERE id=?"), {salt, hash, id});
    EXPECT_TRUE(auth.verifyPassword(id, good, &err));

    // The pepper is part of the derivation input but not of the row, so the same record fails
    // under another pepper.
    KivsConfig otherPepper = f.config;
    otherPepper.auth.passwordPepper = QByteArray("other");
    EXPECT_FALSE(KivsPasswordService(otherPepper, f.db()).verifyPassword(id, good, &err));

    struct Case {
        const char *assignments;
        const char *err;
    };
    // The right password is used throughout, so the altered column alone causes the refusal. An
    // empty hash must not match, and a status of 9 counts as disabled just as 1 does.
    const Case cases[] = {
        {"iterations=0", "unsupported_password_algo"},
        {"algo='PBKDF2_SHA256'", "unsupported_password_algo"},
        {"password_hash=x''", "invalid_credentials"},
        {"status=9", "user_disabled"},
    };
    for (const Case &c : cases) {
        // Puts a valid record back first, so damage from the previous case can't cause this one's
        // refusal.
        exec(f.db(), QStringLiteral("UPDATE app_user SET salt=?, password_hash=?, iterations=1000, algo='pbkdf2_sha256',"
                                    " status=0 WHERE id=?"),
             {salt, hash, id});
        exec(f.db(), QStringLiteral("UPDATE app_user SET %1 WHERE id=?").arg(QLatin1String(c.assignments)), {id});
        err.clear();
        EXPECT_FALSE(auth.verifyPassword(id, good, &err)) << c.assignments;
        EXPECT_EQ(err.toStdString(), c.err) << c.assignments;
    }
}

// Many records derived at once on the derivation threads: each is the record of the password at its
// own position (a record given to another row would let that row's user in with a stranger's
// password), every salt is its own, and a password that cannot be derived leaves only its own
// position empty.
TEST(KivsPasswordRecord, ManyDerivedAtOnceEachBelongToTheirOwnPassword)
{
    IdentityDb f;
    KivsPasswordService auth(f.config, f.db());
    QStringList passwords;
    // More passwords than threads, so threads have to take several each and a mix-up of positions
    // can show.
    for (int i = 0; i < 2 * KivsPasswordService::derivationThreads() + 3; ++i)
        passwords << QStringLiteral("Batch-pass-%1").arg(i);
    // The one password that can't be derived sits between valid ones, so a result list that
    // dropped it would shift the later rows.
    passwords[1] = QString();
    const QList<CredentialPasswordMaterial> records = auth.createPasswordHashes(passwords);
    ASSERT_EQ(records.size(), passwords.size());
    QSet<QByteArray> salts;
    for (qsizetype i = 0; i < passwords.size(); ++i) {
        const CredentialPasswordMaterial &m = records.at(i);
        if (passwords.at(i).isEmpty()) {
            EXPECT_TRUE(m.passwordHash.isEmpty() && m.salt.isEmpty() && m.iterations == 0) << i;
            continue;
        }
        // Derives again with the record's own salt and iteration count, as a later verification
        // would.
        const auto derived = [&](const QString &password) {
            return pbkdf2Sha256(f.config.auth.passwordPepper + password.toUtf8(), m.salt, m.iterations, 32);
        };
        EXPECT_EQ(m.iterations, kKivsPasswordIterations) << i;
        EXPECT_EQ(derived(passwords.at(i)), m.passwordHash) << i;
        // The record must not fit another row's password. The index wraps, so the last row is
        // compared with position 1, the empty password.
        EXPECT_NE(derived(passwords.at((i + 2) % passwords.size())), m.passwordHash) << i;
        salts.insert(m.salt);
    }
    // One fewer than the passwords, since the empty one has no salt. A repeated salt would make
    // the set smaller still.
    EXPECT_EQ(salts.size(), passwords.size() - 1);
    EXPECT_TRUE(auth.createPasswordHashes({}).isEmpty());
}
