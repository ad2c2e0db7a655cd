// The captcha, the one-time-code challenges with the development provider, the SMS text helpers
// and the password replacement, on a real database without HTTP.
#include "identity/kivs_captcha.h"
#include "identity/kivs_one_time_code.h"
#include "kivs_identity_fixture.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

using kivsidtest::IdentityDb;

QString answerOf(const QJsonObject &challenge)
{
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^(\\d\\d) \\+ (\\d\\d) = \\?$"))
                                          .match(challenge.value(QStringLiteral("prompt")).toString());
    EXPECT_TRUE(m.hasMatch());
    return QString::number(m.captured(1).toInt() + m.captured(2).toInt());
}

TEST(KivsCaptcha, ChallengeIsTenantBoundAndSingleUse)
{
    IdentityDb f;
    KivsCaptchaService captcha(f.config, f.db());
    QString err;
    int status = 0;
    const QJsonObject missing = captcha.challenge(QJsonObject{}, &err, &status);
    EXPECT_TRUE(missing.isEmpty());
    EXPECT_EQ(err, QStringLiteral("missing_corp_id"));
    EXPECT_EQ(status, 400);

    const QJsonObject c = captcha.challenge(QJsonObject{{QStringLiteral("corpId"), QStringLiteral("corp-a")}}, &err, &status);
    const QString id = c.value(QStringLiteral("challengeId")).toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{22}$")).match(id).hasMatch());
    const QString answer = answerOf(c);

    // Another tenant does not know the challenge; that look-up does not use it up.
    EXPECT_FALSE(captcha.verify(QStringLiteral("corp-b"), id, answer, &err, &status));
    EXPECT_EQ(err, QStringLiteral("captcha_invalid"));
    EXPECT_TRUE(captcha.verify(QStringLiteral("corp-a"), id, QStringLiteral(" %1 ").arg(answer), &err, &status));
    EXPECT_FALSE(captcha.verify(QStringLiteral("corp-a"), id, answer, &err, &status));
    EXPECT_EQ(err, QStringLiteral("captcha_consumed"));

    // A wrong answer uses the challenge up as well.
    const QJsonObject c2 = captcha.challenge(QJsonObject{{QStringLiteral("corpId"), QStringLiteral("corp-a")}}, &err, &status);
    const QString id2 = c2.value(QStringLiteral("challengeId")).toString();
    EXPECT_FALSE(captcha.verify(QStringLiteral("corp-a"), id2, QStringLiteral("0") + answerOf(c2), &err, &status));
    EXPECT_EQ(err, QStringLiteral("captcha_invalid"));
    EXPECT_FALSE(captcha.verify(QStringLiteral("corp-a"), id2, answerOf(c2), &err, &status));
    EXPECT_EQ(err, QStringLiteral("captcha_consumed"));
    EXPECT_EQ(status, 400);
}

TEST(KivsSmsText, MaskEncodeAndSnippet)
{
    EXPECT_EQ(maskMobile(QStringLiteral(" 13800138000 ")), QStringLiteral("138****8000"));
    EXPECT_EQ(maskMobile(QStringLiteral("+8613800138000")), QStringLiteral("+86****8000"));
    EXPECT_EQ(maskMobile(QStringLiteral("1234567")), QStringLiteral("***"));
    EXPECT_EQ(maskMobile(QStringLiteral("   ")), QString());
    EXPECT_EQ(percentEncode(QStringLiteral("a b*/~-_.")), QStringLiteral("a%20b%2A%2F~-_."));
    EXPECT_EQ(percentEncode(QStringLiteral("签")), QStringLiteral("%E7%AD%BE"));
    const QString snippet = responseSnippet(QByteArray(600, 'x'));
    EXPECT_EQ(snippet.size(), 515);
    EXPECT_TRUE(snippet.endsWith(QStringLiteral("...")));
    EXPECT_EQ(responseSnippet("  a \n\t b  "), QStringLiteral("a b"));
}

TEST(KivsSmsSend, UnconfiguredCloudProviderSendsNothing)
{
    IdentityDb f;
    f.config.auth.sms.enabled = true;
    f.config.auth.sms.provider = QStringLiteral("aliyun");
    f.config.auth.sms.aliyun.accessKeyId = QStringLiteral("id");
    f.config.auth.sms.aliyun.accessKeySecret = QStringLiteral("secret");
    f.config.auth.sms.aliyun.signName = QStringLiteral("sign");
    KivsMfaService mfa(f.config, f.db());
    QString err;
    EXPECT_FALSE(mfa.sendSmsCode(QStringLiteral("13800138000"), QStringLiteral("123456"), QStringLiteral("c"), &err));
    EXPECT_EQ(err, QStringLiteral("sms_provider_unconfigured"));
}

class MfaFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        userId = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("alice"), QStringLiteral("user"), 0,
                           QStringLiteral("13800138000"));
        user.userId = userId;
        user.tenantId = 1;
        user.corpId = QStringLiteral("corp-a");
        user.username = QStringLiteral("alice");
        user.credentialVersion = 1;
    }
    QJsonObject verify(const QString &id, const QString &code, QString *err, int *status)
    {
        KivsMfaService mfa(f.config, f.db());
        return mfa.challenge(QJsonObject{{QStringLiteral("challengeId"), id}, {QStringLiteral("code"), code}}, err,
                             status);
    }
    IdentityDb f;
    qint64 userId = 0;
    AuthUser user;
};

TEST_F(MfaFixture, WrongCodesBurnTheChallengeAndTheRightOneOpensOneSession)
{
    KivsMfaService mfa(f.config, f.db());
    QString id, code, err;
    ASSERT_TRUE(mfa.createChallengeForUser(user, &id, &code, &err)) << err.toStdString();
    ASSERT_EQ(code.size(), 6);
    const QString wrong = code == QLatin1String("111111") ? QStringLiteral("222222") : QStringLiteral("111111");
    int status = 0;
    for (int i = 1; i <= 4; ++i) {
        verify(id, wrong, &err, &status);
        EXPECT_EQ(err, QStringLiteral("invalid_challenge_code")) << i;
    }
    verify(id, wrong, &err, &status);
    EXPECT_EQ(err, QStringLiteral("challenge_attempts_exceeded"));
    verify(id, code, &err, &status);
    EXPECT_EQ(err, QStringLiteral("challenge_failed"));
    EXPECT_EQ(status, 401);

    ASSERT_TRUE(mfa.createChallengeForUser(user, &id, &code, &err));
    const QJsonObject session = verify(id, code, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(session.value(QStringLiteral("token")).toString().size(), 64);
    EXPECT_EQ(session.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString(),
              QString::number(userId));
    verify(id, code, &err, &status);
    EXPECT_EQ(err, QStringLiteral("challenge_consumed"));
}

TEST_F(MfaFixture, PasswordReplacementEndsSessionsAndOpenChallenges)
{
    KivsMfaService mfa(f.config, f.db());
    QString id, code, err;
    ASSERT_TRUE(mfa.createChallengeForUser(user, &id, &code, &err));
    KivsAuth auth(f.config, f.db());
    SessionResult session;
    ASSERT_TRUE(auth.issueSession(user, &session, &err)) << err.toStdString();

    CredentialPasswordMaterial material;
    int status = 0;
    ASSERT_TRUE(auth.preparePasswordReplacement(QStringLiteral("corp-a"), QStringLiteral("New-passw0rd"), &material,
                                                &err, &status));
    CredentialChangeResult result;
    ASSERT_TRUE(auth.replaceUserPassword(userId, 1, QStringLiteral("corp-a"), 1, material, false, user,
                                         QString(), &result, &err, &status, false))
        << err.toStdString();
    EXPECT_EQ(result.revokedSessionCount, 1);
    EXPECT_EQ(result.invalidatedChallengeCount, 1);
    EXPECT_EQ(result.credentialVersion, 2);
    // A second replacement from the same stale version loses and leaves no trace.
    EXPECT_FALSE(auth.replaceUserPassword(userId, 1, QStringLiteral("corp-a"), 1, material, false, user, QString(),
                                          &result, &err, &status, false));
    EXPECT_EQ(err, QStringLiteral("credential_changed_concurrently"));
    EXPECT_EQ(status, 409);
    verify(id, code, &err, &status);
    EXPECT_EQ(err, QStringLiteral("session_credentials_changed"));
}

} // namespace
