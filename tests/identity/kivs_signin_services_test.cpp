// Sign-in under access rules, the captcha, the one-time-code challenges with the development
// provider, the SMS text helpers and the password replacement, on a real database without HTTP.
#include "identity/kivs_auth_session_service.h"
#include "identity/kivs_captcha.h"
#include "identity/kivs_mfa_service.h"
#include "kivs_identity_fixture.h"
#include "support/kivs_message_capture.h"
#include "support/kivs_test_db.h"
#include "policy/kivs_user_ip_whitelist.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

using kivsidtest::IdentityDb;

// Solves the captcha as a user would, from the prompt text: "12 + 34 = ?" gives "46". If the
// prompt has another form, the expectation fails and the empty captures count as 0, so the caller
// carries on with "0".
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
    // Without a corp id there is no tenant to bind the challenge to, so the service returns an
    // empty object and reports the reason through the outputs.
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
    // The same code as for a wrong answer, so the other tenant does not learn that the challenge
    // exists.
    EXPECT_EQ(err, QStringLiteral("captcha_invalid"));
    // Spaces around the answer are ignored. The success also proves that the other tenant's
    // attempt left the challenge open.
    EXPECT_TRUE(captcha.verify(QStringLiteral("corp-a"), id, QStringLiteral(" %1 ").arg(answer), &err, &status));
    // The answer is still right; it is refused only because the line before used the challenge up.
    EXPECT_FALSE(captcha.verify(QStringLiteral("corp-a"), id, answer, &err, &status));
    EXPECT_EQ(err, QStringLiteral("captcha_consumed"));

    // A wrong answer uses the challenge up as well.
    const QJsonObject c2 = captcha.challenge(QJsonObject{{QStringLiteral("corpId"), QStringLiteral("corp-a")}}, &err, &status);
    const QString id2 = c2.value(QStringLiteral("challengeId")).toString();
    // A leading zero makes the answer wrong whatever the sum is: "046" is not accepted for "46",
    // so answers are compared as text and not as numbers.
    EXPECT_FALSE(captcha.verify(QStringLiteral("corp-a"), id2, QStringLiteral("0") + answerOf(c2), &err, &status));
    EXPECT_EQ(err, QStringLiteral("captcha_invalid"));
    // The right answer comes too late here, which shows that there is one attempt per challenge
    // and not one success.
    EXPECT_FALSE(captcha.verify(QStringLiteral("corp-a"), id2, answerOf(c2), &err, &status));
    EXPECT_EQ(err, QStringLiteral("captcha_consumed"));
    EXPECT_EQ(status, 400);
}

TEST(KivsSmsText, MaskEncodeAndSnippet)
{
    // The number is trimmed first, then the first three and last four characters stay visible
    // around four stars.
    EXPECT_EQ(maskMobile(QStringLiteral(" 13800138000 ")), QStringLiteral("138****8000"));
    // The number of stars is fixed: seven characters are hidden here, against four in the case
    // before, so the mask does not show how long the number is.
    EXPECT_EQ(maskMobile(QStringLiteral("+8613800138000")), QStringLiteral("+86****8000"));
    // With seven characters, three in front and four behind would show the whole number, so
    // nothing of it is kept.
    EXPECT_EQ(maskMobile(QStringLiteral("1234567")), QStringLiteral("***"));
    EXPECT_EQ(maskMobile(QStringLiteral("   ")), QString());
    // A space becomes %20 and not "+", and the star and slash are encoded too, while "~", "-", "_"
    // and "." stay as they are.
    EXPECT_EQ(percentEncode(QStringLiteral("a b*/~-_.")), QStringLiteral("a%20b%2A%2F~-_."));
    // Characters outside ASCII are encoded byte by byte from their UTF-8 form, so this single
    // character yields three escapes.
    EXPECT_EQ(percentEncode(QStringLiteral("签")), QStringLiteral("%E7%AD%BE"));
    const QString snippet = responseSnippet(QByteArray(600, 'x'));
    // 600 bytes are cut to 512 characters and the three dots are added: 512 + 3 = 515.
    EXPECT_EQ(snippet.size(), 515);
    EXPECT_TRUE(snippet.endsWith(QStringLiteral("...")));
    // Runs of spaces, tabs and line breaks shrink to one space and the ends are trimmed, which
    // keeps a provider's answer on one line.
    EXPECT_EQ(responseSnippet("  a \n\t b  "), QStringLiteral("a b"));
}

TEST(KivsSmsSend, UnconfiguredCloudProviderSendsNothing)
{
    IdentityDb f;
    // Enabled, with provider, key and signature name set, but without the template code. Compared
    // with useAliyunAt this shows that a partly filled configuration is refused with its own error
    // instead of being tried.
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

// A challenge lives 180 seconds: before its expiry it takes its answer, after it the answer is
// refused as expired (and the challenge is not used up by that refusal).
TEST(KivsCaptcha, ChallengeExpires)
{
    IdentityDb f;
    KivsCaptchaService captcha(f.config, f.db());
    QString err;
    int status = 0;
    const QJsonObject corp{{QStringLiteral("corpId"), QStringLiteral("corp-a")}};
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QJsonObject c = captcha.challenge(corp, &err, &status);
    const qint64 expiresAt = c.value(QStringLiteral("expiresAt")).toInteger();
    // The expiry must lie between two clock readings, one before the call and one after it, each
    // plus the lifetime. That holds even if the second changes while the challenge is created.
    EXPECT_GE(expiresAt, before + KivsCaptchaService::kLifetimeSeconds);
    EXPECT_LE(expiresAt, QDateTime::currentSecsSinceEpoch() + KivsCaptchaService::kLifetimeSeconds);
    const QString id = c.value(QStringLiteral("challengeId")).toString();
    // Moves the stored expiry instead of waiting for the lifetime to pass. This works because
    // verify reads the expiry from the table.
    const auto expireAt = [&](const QString &challengeId, qint64 at) {
        kivsidtest::exec(f.db(), QStringLiteral("UPDATE auth_captcha_challenge SET expires_at=? WHERE challenge_id=?"),
                         {at, challengeId});
    };
    expireAt(id, QDateTime::currentSecsSinceEpoch() - 1);
    // The answer is the right one, so expiry is the only possible reason for the refusal.
    EXPECT_FALSE(captcha.verify(QStringLiteral("corp-a"), id, answerOf(c), &err, &status));
    EXPECT_EQ(err, QStringLiteral("captcha_expired"));
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(kivsidtest::queryValue(f.db(), QStringLiteral("SELECT consumed_at IS NULL FROM auth_captcha_challenge"
                                                              " WHERE challenge_id=?"), {id}).toBool());

    // A second challenge is needed for the other side of the limit, since the first one is now
    // past its expiry.
    const QJsonObject live = captcha.challenge(corp, &err, &status);
    const QString liveId = live.value(QStringLiteral("challengeId")).toString();
    // The 60 seconds leave ample room for the verify call, so a slow run does not turn this into
    // another expired case.
    expireAt(liveId, QDateTime::currentSecsSinceEpoch() + 60);
    EXPECT_TRUE(captcha.verify(QStringLiteral("corp-a"), liveId, answerOf(live), &err, &status)) << err.toStdString();
}

// SMS through the cloud provider, at a local endpoint standing in for it.
void useAliyunAt(KivsConfig &config, quint16 port, const QString &accessKeyId = QStringLiteral("id"))
{
    config.auth.sms.enabled = true;
    config.auth.sms.provider = QStringLiteral("aliyun");
    config.auth.sms.aliyun.accessKeyId = accessKeyId;
    config.auth.sms.aliyun.accessKeySecret = QStringLiteral("secret");
    config.auth.sms.aliyun.signName = QStringLiteral("sign");
    config.auth.sms.aliyun.templateCode = QStringLiteral("SMS_1");
    config.auth.sms.aliyun.endpoint = QStringLiteral("http://127.0.0.1:%1/").arg(port);
}

// A provider that accepts the connection and never answers: the send gives up with
// "sms_provider_timeout" after its time-out instead of hanging the sign-in.
TEST(KivsSmsSend, ProviderThatNeverAnswersTimesOut)
{
    // Listening is enough for the client to connect, because the system completes the connection.
    // Nothing here ever reads from it or writes to it, so the sender waits for an answer that
    // never comes.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    IdentityDb f;
    useAliyunAt(f.config, silent.serverPort());
    KivsMfaService mfa(f.config, f.db());
    QElapsedTimer timer;
    // Started right before the send, so that setting up the database does not count towards the
    // measured time.
    timer.start();
    QString err;
    EXPECT_FALSE(mfa.sendSmsCode(QStringLiteral("13800138000"), QStringLiteral("123456"), QStringLiteral("c"), &err));
    EXPECT_EQ(err, QStringLiteral("sms_provider_timeout"));
    // The lower bound shows that the send really waited and did not fail at once for another
    // reason. The upper bound is wide, so a loaded machine does not fail the test, but a send that
    // hangs does.
    EXPECT_GE(timer.elapsed(), 9000);
    EXPECT_LT(timer.elapsed(), 30000);
    EXPECT_TRUE(silent.hasPendingConnections() || silent.isListening());
}

// A provider that refuses the request: the warning says how, and leaves out the request's query,
// which holds the signature, the access key id, the whole mobile number and the code.
TEST(KivsSmsSend, AProviderRefusalIsLoggedWithoutTheRequestsSecrets)
{
    // Each status gets its own server, database and message capture, so the one log line found
    // below belongs to that status.
    for (const QByteArray &status : {QByteArray("400 Bad Request"), QByteArray("403 Forbidden"),
                                    QByteArray("404 Not Found")}) {
        QTcpServer refusing;
        ASSERT_TRUE(refusing.listen(QHostAddress::LocalHost));
        // These handlers run on the test's own thread, so the answer is written only while
        // sendSmsCode processes events as it waits. The status is captured by value because the
        // handler runs later than this statement.
        QObject::connect(&refusing, &QTcpServer::newConnection, [&refusing, status] {
            QTcpSocket *socket = refusing.nextPendingConnection();
            // The socket is also the context object, so the connection ends with it. The socket
            // itself belongs to the server, which deletes it when the iteration ends.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, status] {
                socket->readAll();
                // The Content-Length must match the body: {"Code":"Nope"} is 15 bytes long. Change
                // both together, or the client waits for more bytes or cuts the body short.
                socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
                              "Connection: close\r\n\r\n{\"Code\":\"Nope\"}");
                // Closes only after the pending answer has been written, so the client gets the
                // whole response.
                socket->disconnectFromHost();
            });
        });
        IdentityDb f;
        useAliyunAt(f.config, refusing.serverPort(), QStringLiteral("KEYID4711"));
        // Must exist before the send, or the warning would be missed.
        kivstest::MessageCapture capture;
        QString err;
        EXPECT_FALSE(KivsMfaService(f.config, f.db())
                         .sendSmsCode(QStringLiteral("13812345678"), QStringLiteral("815493"), QStringLiteral("c"), &err));
        // Only the prefix is fixed; the text after the colon may differ with the status.
        EXPECT_TRUE(err.startsWith(QStringLiteral("sms_provider_failed:"))) << err.toStdString();
        const QStringList lines = capture.matching({QStringLiteral("sms aliyun request failed")});
        // Exactly one line is expected. The ASSERT also protects the first() calls below, which
        // need a list that is not empty.
        ASSERT_EQ(lines.size(), 1) << status.toStdString();
        // The first three characters of the status text are the number, so "400 Bad Request" is
        // looked for as "httpStatus=400".
        EXPECT_TRUE(lines.first().contains(QStringLiteral("httpStatus=") + QString::fromLatin1(status.left(3))))
            << lines.first().toStdString();
        // The signature's value is not known in advance, so its parameter name stands for it. The
        // key id, the number and the code are searched for by the values this test supplied.
        for (const char *secret : {"Signature=", "KEYID4711", "13812345678", "815493"})
            EXPECT_FALSE(lines.first().contains(QLatin1String(secret))) << secret << ": " << lines.first().toStdString();
    }
}

// A user with a mobile number, and the matching AuthUser that the services expect after a verified
// password. Each test gets a new instance and so a database of its own; challenges, send counts
// and sessions never carry over.
class MfaFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        userId = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("alice"), QStringLiteral("user"), 0,
                           QStringLiteral("13800138000"));
        // These fields must agree with the row just inserted. The credential version in particular
        // ties a challenge to the password it followed, and the replacement test relies on it
        // being 1.
        user.userId = userId;
        user.tenantId = 1;
        user.corpId = QStringLiteral("corp-a");
        user.username = QStringLiteral("alice");
        user.credentialVersion = 1;
    }
    // Answers a challenge through a newly built service each time, so attempts and consumption
    // have to be kept in the database and not in the service object. On success it returns the
    // session with its token; otherwise err and status tell the reason.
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
    // The code is random, so a fixed wrong guess could happen to be right. If it is 111111, the
    // test guesses 222222 instead.
    const QString wrong = code == QLatin1String("111111") ? QStringLiteral("222222") : QStringLiteral("111111");
    int status = 0;
    // Wrong codes 1 to 4 leave the challenge open for another try. The fifth, after the loop,
    // closes it and answers with a different error.
    for (int i = 1; i <= 4; ++i) {
        verify(id, wrong, &err, &status);
        EXPECT_EQ(err, QStringLiteral("invalid_challenge_code")) << i;
    }
    verify(id, wrong, &err, &status);
    EXPECT_EQ(err, QStringLiteral("challenge_attempts_exceeded"));
    // Even the right code cannot reopen a closed challenge, so guessing has to start over with a
    // new one.
    verify(id, code, &err, &status);
    EXPECT_EQ(err, QStringLiteral("challenge_failed"));
    EXPECT_EQ(status, 401);

    // A new challenge starts with its own attempts; the failures of the closed one do not count
    // against it.
    ASSERT_TRUE(mfa.createChallengeForUser(user, &id, &code, &err));
    const QJsonObject session = verify(id, code, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(session.value(QStringLiteral("token")).toString().size(), 64);
    // The id is sent as a string, not as a JSON number, so it is compared in that form.
    EXPECT_EQ(session.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString(),
              QString::number(userId));
    // A code that has opened a session cannot open another one, and the error differs from that of
    // a challenge closed by failures.
    verify(id, code, &err, &status);
    EXPECT_EQ(err, QStringLiteral("challenge_consumed"));
}

// A resend waits for the challenge's cooldown (the second it ends is free again), and the sends
// of one user are counted in fixed windows: over the limit is refused with its audit record, and a
// new window counts from nothing.
TEST_F(MfaFixture, ResendCooldownAndSendWindows)
{
    f.config.auth.sms.enabled = true;
    f.config.auth.sms.provider = QStringLiteral("devLog");
    f.config.auth.sms.resendCooldownSeconds = 60;
    // The challenge's own message already counts as one send, so this limit leaves room for a
    // single resend in the window.
    f.config.auth.sms.rateLimitMaxPerUser = 2;
    // A window far longer than the test, so the clock does not cross into the next one meanwhile.
    f.config.auth.sms.rateLimitWindowSeconds = 1000000;
    KivsMfaService mfa(f.config, f.db());
    QJsonObject descriptor;
    QString err;
    int status = 0;
    ASSERT_TRUE(mfa.createSmsChallengeForUser(user, QStringLiteral("13800138000"), QStringLiteral("10.0.0.5"), &descriptor,
                                              &err, &status))
        << err.toStdString();
    const QString id = descriptor.value(QStringLiteral("challengeId")).toString();
    const qint64 created = QDateTime::currentSecsSinceEpoch();
    // The clock is read after the call and may already be one second further than the time the
    // service used, hence the minus one.
    EXPECT_GE(descriptor.value(QStringLiteral("nextResendAt")).toInteger(), created - 1 + 60);
    const QJsonObject body{{QStringLiteral("challengeId"), id}};
    // Sets the end of the cooldown directly. Each step below can then choose which side of it the
    // resend falls on, without waiting.
    const auto cooldownEndsAt = [&](qint64 at) {
        kivsidtest::exec(f.db(), QStringLiteral("UPDATE auth_mfa_challenge SET next_resend_at=? WHERE challenge_id=?"), {at, id});
    };

    // Right after creation the challenge is still inside its 60 seconds, so a resend is refused
    // although the window has a send left.
    mfa.resend(body, &err, &status);
    EXPECT_EQ(err, QStringLiteral("mfa_resend_cooldown"));
    EXPECT_EQ(status, 429);
    cooldownEndsAt(QDateTime::currentSecsSinceEpoch() + 30);
    mfa.resend(body, &err, &status);
    EXPECT_EQ(err, QStringLiteral("mfa_resend_cooldown"));

    // The second send of the window (the first was the challenge's own).
    cooldownEndsAt(QDateTime::currentSecsSinceEpoch());
    // The cooldown ends at this very second and the resend is allowed, so the end itself counts as
    // free. This uses up the second and last send of the window.
    const QJsonObject again = mfa.resend(body, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // A successful resend starts a new cooldown, again allowing for one second between the two
    // clock readings.
    EXPECT_GE(again.value(QStringLiteral("nextResendAt")).toInteger(), QDateTime::currentSecsSinceEpoch() - 1 + 60);

    // The third is over the user's limit. Its refusal's record is written with no read left open.
    cooldownEndsAt(QDateTime::currentSecsSinceEpoch());
    {
        // Watches only the one resend in this block. It is meant to count writes made while a
        // query on the same connection is still open.
        const kivstest::WritesOverOpenReads overReads(f.db());
        // Without the hook the count would stay 0 and the check below would pass without having
        // tested anything.
        ASSERT_TRUE(overReads.installed());
        mfa.resend(body, &err, &status);
        EXPECT_EQ(overReads.count(), 0) << overReads.statements().join('\n').toStdString();
    }
    EXPECT_EQ(err, QStringLiteral("mfa_rate_limited"));
    EXPECT_EQ(status, 429);
    // Filtered by user, since the limit is counted per user; the one refused resend must leave
    // exactly one record.
    EXPECT_EQ(kivsidtest::queryValue(f.db(), QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='mfa.sms.rate_limited'"
                                                            " AND user_id=?"), {userId}).toInt(),
              1);

    // The window the counts belong to has passed: the next send starts a new count.
    kivsidtest::exec(f.db(), QStringLiteral("UPDATE auth_mfa_rate_limit SET window_start=window_start-1000000"));
    // Ends the cooldown once more, so that the window alone decides the result. Had the count of
    // two still applied, the answer would be 429.
    cooldownEndsAt(QDateTime::currentSecsSinceEpoch());
    mfa.resend(body, &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
}

TEST_F(MfaFixture, PasswordReplacementEndsSessionsAndOpenChallenges)
{
    KivsMfaService mfa(f.config, f.db());
    QString id, code, err;
    // One open challenge and one live session are created first, so that the replacement has
    // exactly one of each to end.
    ASSERT_TRUE(mfa.createChallengeForUser(user, &id, &code, &err));
    KivsAuth auth(f.config, f.db());
    SessionResult session;
    ASSERT_TRUE(auth.issueSession(user, &session, &err)) << err.toStdString();

    KivsPasswordService passwords(f.config, f.db());
    CredentialPasswordMaterial material;
    int status = 0;
    // The new password is checked and turned into its stored material before the replacement is
    // attempted; replaceUserPassword receives only that material, not the password.
    ASSERT_TRUE(
        passwords.prepareNewPassword(QStringLiteral("corp-a"), QStringLiteral("New-passw0rd"), &material, &err, &status));
    CredentialPasswordReplacement replacement;
    replacement.userId = userId;
    replacement.tenantId = 1;
    replacement.corpId = QStringLiteral("corp-a");
    // The version the caller believes to be current. The replacement goes through only while the
    // stored one still equals it, and raises it from 1 to 2. The same request sent again therefore
    // finds 2 instead of 1 and answers with a conflict.
    replacement.expectedCredentialVersion = 1;
    replacement.material = material;
    replacement.actor = user;
    CredentialChangeResult result;
    ASSERT_TRUE(passwords.replaceUserPassword(replacement, &result, &err, &status)) << err.toStdString();
    EXPECT_EQ(result.revokedSessionCount, 1);
    EXPECT_EQ(result.invalidatedChallengeCount, 1);
    EXPECT_EQ(result.credentialVersion, 2);
    // A second replacement from the same stale version loses and leaves no trace.
    EXPECT_FALSE(passwords.replaceUserPassword(replacement, &result, &err, &status));
    EXPECT_EQ(err, QStringLiteral("credential_changed_concurrently"));
    EXPECT_EQ(status, 409);
    // The code itself is right and was never used, but the challenge was issued under version 1 of
    // the credentials, so it can no longer open a session.
    verify(id, code, &err, &status);
    EXPECT_EQ(err, QStringLiteral("session_credentials_changed"));
}

} // namespace

// Sign-in runs the request gate's access-policy check as the action "identity.login" before any
// password is verified: a deny rule refuses even the right password, an audit-only rule lets it
// through with its event, and a rule for another action does not apply.
TEST(KivsSignIn, AccessRulesJudgeTheSignInBeforeThePassword)
{
    // The three counters are the expected audit events of one sign-in. sessionIssued also decides
    // whether the answer must contain a token.
    struct Case {
        const char *name;
        const char *effect;
        const char *action;
        const char *password;
        const char *err;
        int status;
        int policyDenied;
        int policyAudit;
        int sessionIssued;
    };
    // The first two rows differ only in the password and must give the same answer, so a refused
    // caller cannot learn whether the password was right. The last row has a deny rule for alice
    // as well, but for another action, so it must have no effect at all.
    const Case cases[] = {
        {"deny rule, right password", "deny", "identity.login", IdentityDb::kPassword, "permission_denied", 403, 1, 0, 0},
        {"deny rule, wrong password", "deny", "identity.login", "wrong", "permission_denied", 403, 1, 0, 0},
        {"audit-only rule", "audit", "identity.login", IdentityDb::kPassword, "", 200, 0, 1, 1},
        {"rule of another action", "deny", "file.upload", IdentityDb::kPassword, "", 200, 0, 0, 1},
    };
    for (const Case &c : cases) {
        IdentityDb f;
        f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("alice"));
        // Only the action and the effect vary. The subject is always alice, and the empty schedule
        // and conditions leave nothing else that could keep the rule from matching.
        kivsidtest::exec(f.db(),
                         QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type,"
                                        " subject_key, action_key, timezone, schedule_json, effect, conditions_json,"
                                        " enabled, priority, created_at, updated_at)"
                                        " VALUES('corp-a',1,'R','rule','user','alice',?,'UTC','{}',?,'{}',1,1,0,0)"),
                         {QLatin1String(c.action), QLatin1String(c.effect)});
        const QJsonObject body{{QStringLiteral("corpId"), QStringLiteral("corp-a")},
                               {QStringLiteral("username"), QStringLiteral("alice")},
                               {QStringLiteral("passwd"), QLatin1String(c.password)}};
        QString err;
        int status = 0;
        // The service is given only the configuration and no connection, so the rule inserted
        // through f.db() must be found by way of the database the configuration names.
        const QJsonObject answer = KivsAuthSessionService(f.config).login(body, QStringLiteral("10.0.0.5"), &err, &status);
        EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(answer.contains(QStringLiteral("token")), c.sessionIssued == 1) << c.name;
        // A column name cannot be bound as a parameter and is put into the statement as text; the
        // type and the value are bound.
        const auto events = [&](const char *type, const char *column, const char *value) {
            return kivsidtest::queryValue(f.db(),
                                          QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type=? AND %1=?")
                                              .arg(QLatin1String(column)),
                                          {QLatin1String(type), QLatin1String(value)})
                .toInt();
        };
        // Filtering by address also checks that the event carries the client address passed to
        // login.
        EXPECT_EQ(events("policy.denied", "source_ip", "10.0.0.5"), c.policyDenied) << c.name;
        EXPECT_EQ(events("policy.audit", "source_ip", "10.0.0.5"), c.policyAudit) << c.name;
        EXPECT_EQ(events("login.session_issued", "username", "alice"), c.sessionIssued) << c.name;
        // A denial leaves two records, the rule's own and a failed sign-in with the same error
        // code, so one expected count serves for both.
        EXPECT_EQ(events("login.failure", "error_code", "permission_denied"), c.policyDenied) << c.name;
    }
}

// The user's IP whitelist is keyed by the user's id, which only the credentials reveal: it judges
// the sign-in after the password and before a one-time code or a session. A wrong password still
// answers "invalid_credentials", so the refusal tells nothing to someone without the password.
TEST(KivsSignIn, TheUsersIpWhitelistJudgesTheSignInAfterThePassword)
{
    struct Case {
        const char *name;
        const char *allowed;   // the whitelist's one entry
        const char *password;
        bool enrolled;         // a second factor would follow the password
        const char *err;
        int status;
        int policyDenied;
        int challenges;
        bool token;
        const char *account;   // afterwards: whether a sign-in is recorded, and the count of failures
    };
    // The account starts with two failures and no sign-in. A right password from outside the list
    // leaves "none/2", a wrong one adds a failure for "none/3", and an accepted password gives
    // "signed in/0", even while a one-time code is still due. The entry "10.0.0.*" covers the
    // whole last part of the address and so matches 10.0.0.5.
    const Case cases[] = {
        {"outside the list, right password", "192.0.2.10", IdentityDb::kPassword, false, "permission_denied", 403, 1, 0, false, "none/2"},
        {"outside the list, wrong password", "192.0.2.10", "wrong", false, "invalid_credentials", 401, 0, 0, false, "none/3"},
        {"outside the list, before a one-time code", "192.0.2.10", IdentityDb::kPassword, true, "permission_denied", 403, 1, 0, false, "none/2"},
        {"inside the list", "10.0.0.5", IdentityDb::kPassword, false, "", 200, 0, 0, true, "signed in/0"},
        {"inside the list, one-time code follows", "10.0.0.*", IdentityDb::kPassword, true, "", 200, 0, 1, false, "signed in/0"},
    };
    for (const Case &c : cases) {
        IdentityDb f;
        const qint64 alice = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("alice"));
        QString err;
        // Written for alice's id, so the user must exist first. An ASSERT, because without the
        // entry the cases outside the list would test an unrestricted account.
        ASSERT_TRUE(KivsUserIpWhitelist::write(f.db(), 1, QStringLiteral("corp-a"), alice, QStringLiteral("alice"),
                                               {QLatin1String(c.allowed)}, &err))
            << err.toStdString();
        // The enrollment makes the password alone insufficient. In the case outside the list it
        // shows that the refusal comes first: no challenge may be created for it.
        if (c.enrolled)
            kivsidtest::exec(f.db(), QStringLiteral("INSERT INTO auth_mfa_enrollment(corp_id, tenant_id, user_id, enabled)"
                                                    " VALUES('corp-a', 1, ?, 1)"),
                             {alice});
        // Gives every case the same known start. With a count of two, an unchanged, an increased
        // and a cleared counter can all be told apart.
        kivsidtest::exec(f.db(), QStringLiteral("UPDATE app_user SET failed_login_count=2, last_login_at=NULL WHERE id=?"),
                         {alice});
        const QJsonObject body{{QStringLiteral("corpId"), QStringLiteral("corp-a")},
                               {QStringLiteral("username"), QStringLiteral("alice")},
                               {QStringLiteral("passwd"), QLatin1String(c.password)}};
        int status = 0;
        const QJsonObject answer = KivsAuthSessionService(f.config).login(body, QStringLiteral("10.0.0.5"), &err, &status);
        // A sign-in the list refuses is no sign-in: it neither counts as activity nor clears failures.
        EXPECT_EQ(kivsidtest::queryValue(f.db(),
                                         QStringLiteral("SELECT CASE WHEN last_login_at IS NULL THEN 'none' ELSE "
                                                        "'signed in' END || '/' || failed_login_count FROM app_user "
                                                        "WHERE id=?"),
                                         {alice})
                      .toString(),
                  QLatin1String(c.account))
            << c.name;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(answer.contains(QStringLiteral("token")), c.token) << c.name;
        const auto count = [&](const QString &sql, const QVariantList &binds) {
            return kivsidtest::queryValue(f.db(), sql, binds).toInt();
        };
        // The refusal is recorded twice, as the rule's denial under the user and as a failed sign-in.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='policy.denied' AND user_id=?"
                                       " AND source_ip='10.0.0.5' AND error_code='permission_denied'"),
                        {alice}),
                  c.policyDenied)
            << c.name;
        // The error code is part of the filter, so the ordinary failure of a wrong password is not
        // counted here and that case expects 0.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='login.failure'"
                                       " AND error_code='permission_denied' AND user_id=?"),
                        {alice}),
                  c.policyDenied)
            << c.name;
        // One challenge only where an enrolled user passes the list; a refused sign-in must not
        // leave a challenge behind.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_challenge WHERE user_id=?"), {alice}), c.challenges)
            << c.name;
        // Checks the table as well as the answer: a sign-in without a token in its answer must not
        // have stored a session either.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE user_id=?"), {alice}), c.token ? 1 : 0)
            << c.name;
    }
}
