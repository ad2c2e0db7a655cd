// Sign-in over real HTTP against the started program: success and each refusal, the captcha,
// forced and signed-in password changes, platform sign-in, sign-out and the authentication pool's
// admission limit.
#include "kivs_signin_e2e_fixture.h"

#include <QRegularExpression>
#include <QSqlRecord>

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kivstest;

// Routes under /api/public/ are called without a token. The other three, for the current user,
// sign-out and the signed-in password change, are called with the bearer token of a session.
const QByteArray kLogin = "/api/public/v2/identity-session/sessions/login";
const QByteArray kAdminLogin = "/api/public/v2/identity-session/sessions/admin-login";
const QByteArray kCurrentUser = "/api/v2/identity-session/sessions/read-current-user";
const QByteArray kLogout = "/api/v2/identity-session/sessions/logout";
const QByteArray kCaptcha = "/api/public/v2/identity-session/auth-challenges/create-captcha-challenge";
const QByteArray kChangePassword = "/api/v2/identity-session/password-flows/change-password";
const QByteArray kRequiredChange = "/api/public/v2/identity-session/password-flows/complete-required-password-change";
const QByteArray kLoginContext = "/api/public/v2/identity-session/login-context/read";
// An address's share of the sign-in pool's places.
constexpr int kPermitsPerSource = 4;

// One server and one database serve the whole suite, so rows and audit records left by a test stay
// visible to the next. Tests therefore keep to their own user names, and several queries select by
// user name alone. A new test that reuses a name such as 'locked' or 'carol' would disturb them.
class SigninE2e : public ::testing::Test {
protected:
    // The mode has to be set before start(), so that the server comes up with it. The outcome is
    // kept in static members for SetUp to assert.
    static void SetUpTestSuite()
    {
        s_server = new ServerLauncher;
        s_server->config() = multiTenantConfig(s_server->config());
        QString err;
        s_started = s_server->start(&err);
        s_startError = err;
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    // A fatal failure here keeps GoogleTest from running the test body, so a server that did not
    // start is reported with its own error instead of as a string of failed requests.
    void SetUp() override { ASSERT_TRUE(s_started) << s_startError.toStdString(); }

    // An empty argument is still sent, as a member holding "". The "missing password" and "missing
    // corp" cases therefore send empty fields, not absent ones.
    static QJsonObject credentials(const QString &corp, const QString &user, const QString &password)
    {
        return QJsonObject{{QStringLiteral("corpId"), corp},
                           {QStringLiteral("username"), user},
                           {QStringLiteral("passwd"), password}};
    }
    static HttpReply login(const QJsonObject &body) { return postJson(*s_server, kLogin, body); }
    // Empty when the reply carries no token, which some tests check for.
    static QByteArray tokenOf(const HttpReply &r) { return dataOf(r).value(QStringLiteral("token")).toString().toUtf8(); }

    static ServerLauncher *s_server;
    static bool s_started;
    static QString s_startError;
};

ServerLauncher *SigninE2e::s_server = nullptr;
bool SigninE2e::s_started = false;
QString SigninE2e::s_startError;

// Follows one session from sign-in to sign-out with the same token throughout. The sign-in is
// asserted, because the later requests mean nothing without a token.
TEST_F(SigninE2e, UserSignsInReadsItselfAndSignsOut)
{
    SigninDb db(*s_server);
    db.addUser({QStringLiteral("corp-a"), QStringLiteral("alice"), QStringLiteral("Passw0rd!")});
    const HttpReply in = login(credentials(QStringLiteral("corp-a"), QStringLiteral("alice"), QStringLiteral("Passw0rd!")));
    ASSERT_EQ(in.status, 200) << in.body.toStdString();
    const QJsonObject data = dataOf(in);
    const QByteArray token = tokenOf(in);
    // The same 64-character token is delivered under two names, `token` and `jwt`, and both have
    // to stay equal.
    EXPECT_EQ(token.size(), 64);
    EXPECT_EQ(data.value(QStringLiteral("jwt")).toString().toUtf8(), token);
    EXPECT_EQ(data.value(QStringLiteral("actorType")).toString(), QStringLiteral("tenant"));
    EXPECT_EQ(data.value(QStringLiteral("tenantMode")).toString(), QStringLiteral("multi"));
    EXPECT_TRUE(data.value(QStringLiteral("permissions")).isArray());

    const HttpReply me = postJson(*s_server, kCurrentUser, {}, token);
    EXPECT_EQ(me.status, 200) << me.body.toStdString();

    const HttpReply out = postJson(*s_server, kLogout, {}, token);
    EXPECT_EQ(out.status, 200) << out.body.toStdString();
    // The old token is sent once more: a 401 shows that the session ended on the server and was
    // not merely dropped by the client.
    const HttpReply after = postJson(*s_server, kCurrentUser, {}, token);
    EXPECT_EQ(after.status, 401);
    // Counts over the whole audit log, so the exact 1 holds only while this is the one test in the
    // suite that signs out.
    EXPECT_EQ(db.scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='logout'")), 1);
}

TEST_F(SigninE2e, RefusalsTellNoMoreThanTheyMay)
{
    SigninDb db(*s_server);
    // Three accounts cover three states: bob is active, off has status 1, and locked gets a lock
    // time written directly, with no need for repeated failures.
    db.addUser({QStringLiteral("corp-r"), QStringLiteral("bob"), QStringLiteral("Passw0rd!")});
    db.addUser({QStringLiteral("corp-r"), QStringLiteral("off"), QStringLiteral("Passw0rd!"), 1});
    db.addUser({QStringLiteral("corp-r"), QStringLiteral("locked"), QStringLiteral("Passw0rd!")});
    // Ten minutes ahead, so that the lock does not run out while the cases are being tried.
    db.exec(QStringLiteral("UPDATE app_user SET locked_until=? WHERE username='locked'"),
            {QDateTime::currentSecsSinceEpoch() + 600});
    struct Case {
        const char *name;
        QJsonObject body;
        int status;
        const char *err;
    };
    const QString corp = QStringLiteral("corp-r");
    // A wrong password and an unknown user must give the same status and the same code, so the
    // reply does not tell whether the name exists. Empty fields are a malformed request (400), and
    // an unknown corp has its own answer (404).
    const Case cases[] = {
        {"wrong password", credentials(corp, QStringLiteral("bob"), QStringLiteral("nope")), 401, "invalid_credentials"},
        {"unknown user", credentials(corp, QStringLiteral("nobody"), QStringLiteral("nope")), 401, "invalid_credentials"},
        // A disabled account is told only to whoever knows its password.
        {"disabled, wrong password", credentials(corp, QStringLiteral("off"), QStringLiteral("nope")), 401,
         "invalid_credentials"},
        {"disabled, right password", credentials(corp, QStringLiteral("off"), QStringLiteral("Passw0rd!")), 401,
         "user_disabled"},
        {"locked, any password", credentials(corp, QStringLiteral("locked"), QStringLiteral("nope")), 401,
         "account_locked"},
        {"password with blanks is another password",
         credentials(corp, QStringLiteral("bob"), QStringLiteral(" Passw0rd! ")), 401, "invalid_credentials"},
        {"missing password", credentials(corp, QStringLiteral("bob"), QString()), 400, "bad_login_request"},
        {"missing corp", credentials(QString(), QStringLiteral("bob"), QStringLiteral("x")), 400, "missing_corp_id"},
        {"unknown corp", credentials(QStringLiteral("corp-none"), QStringLiteral("bob"), QStringLiteral("x")), 404,
         "corp_not_found"},
    };
    // Expectations rather than assertions, so one failing case does not hide the ones after it.
    // The case name in the message tells which one failed.
    for (const Case &c : cases) {
        const HttpReply r = login(c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.toStdString();
        EXPECT_EQ(errOf(r), QString::fromLatin1(c.err)) << c.name;
    }
    // An empty object has neither user name nor password, so it is refused as a malformed request
    // (400) and not as wrong credentials (401).
    EXPECT_EQ(postJson(*s_server, kAdminLogin, QJsonObject{}).status, 400);
    // Only a lower bound, because the log is shared: failures recorded by tests that ran earlier
    // are counted too.
    EXPECT_GE(db.scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='login.failure'")), 7);
}

TEST_F(SigninE2e, CaptchaIsRequiredAndUsedUpByOneAnswer)
{
    SigninDb db(*s_server);
    const QString corp = QStringLiteral("corp-c");
    db.addUser({corp, QStringLiteral("carol"), QStringLiteral("Passw0rd!")});
    db.setPolicy(corp, QStringLiteral("captcha_enabled=1"));
    // The public login context reports the policy before anyone signs in, so a client can learn
    // that it has to ask for a captcha.
    EXPECT_TRUE(dataOf(postJson(*s_server, kLoginContext, QJsonObject{{QStringLiteral("corpId"), corp}}))
                    .value(QStringLiteral("captchaRequired"))
                    .toBool());

    const QJsonObject creds = credentials(corp, QStringLiteral("carol"), QStringLiteral("Passw0rd!"));
    // The password is right here, so the refusal comes from the absent captcha alone.
    const HttpReply bare = login(creds);
    EXPECT_EQ(bare.status, 400);
    EXPECT_EQ(errOf(bare), QStringLiteral("captcha_required"));

    // Fetches a challenge and solves it. A prompt "3 + 4 = ?" is captured as 3 and 4, so *answer
    // becomes 7, and the challenge's id is returned. A prompt of another form fails the
    // expectation and leaves an answer of 0.
    const auto newChallenge = [&](int *answer) {
        const QJsonObject c = dataOf(postJson(*s_server, kCaptcha, QJsonObject{{QStringLiteral("corpId"), corp}}));
        const QRegularExpressionMatch m
            = QRegularExpression(QStringLiteral("^(\\d+) \\+ (\\d+) = \\?$")).match(c.value(QStringLiteral("prompt")).toString());
        EXPECT_TRUE(m.hasMatch());
        *answer = m.captured(1).toInt() + m.captured(2).toInt();
        return c.value(QStringLiteral("challengeId")).toString();
    };
    int answer = 0;
    QString id = newChallenge(&answer);
    QJsonObject withCaptcha = creds;
    withCaptcha.insert(QStringLiteral("captchaId"), id);
    // The sum plus one is wrong whatever numbers were drawn: for "3 + 4 = ?" it sends "8".
    withCaptcha.insert(QStringLiteral("captchaAnswer"), QString::number(answer + 1));
    const HttpReply wrong = login(withCaptcha);
    EXPECT_EQ(errOf(wrong), QStringLiteral("captcha_invalid"));
    // One try per challenge: the right answer afterwards finds it used up.
    withCaptcha.insert(QStringLiteral("captchaAnswer"), QString::number(answer));
    const HttpReply again = login(withCaptcha);
    EXPECT_EQ(errOf(again), QStringLiteral("captcha_consumed"));
    // The three attempts so far all had the right password and failed on the captcha alone, so
    // they must not count towards locking carol's account.
    EXPECT_EQ(db.scalar(QStringLiteral("SELECT failed_login_count FROM app_user WHERE username='carol'")), 0);

    // The first challenge is spent, so success needs a new one. Its answer is sent with a blank on
    // each side, such as " 7 ", and has to be accepted: blanks around a captcha answer do not
    // matter, while those in a password do.
    id = newChallenge(&answer);
    withCaptcha.insert(QStringLiteral("captchaId"), id);
    withCaptcha.insert(QStringLiteral("captchaAnswer"), QStringLiteral(" %1 ").arg(answer));
    const HttpReply ok = login(withCaptcha);
    EXPECT_EQ(ok.status, 200) << ok.body.toStdString();
    EXPECT_FALSE(tokenOf(ok).isEmpty());
}

TEST_F(SigninE2e, ForcedPasswordChangeCompletesOnlyForAccountsThatMustChange)
{
    SigninDb db(*s_server);
    const QString corp = QStringLiteral("corp-f");
    // dave has to change his password and erin does not. Otherwise both are ordinary active users
    // of the same corp.
    SigninDb::User must{corp, QStringLiteral("dave"), QStringLiteral("Initial1x")};
    must.mustChange = true;
    db.addUser(must);
    db.addUser({corp, QStringLiteral("erin"), QStringLiteral("Current1x")});

    // The right password gives 200 but no token, only the state that asks for a change. dave
    // therefore has no session, and the change goes through the public route, which takes the old
    // password instead of a token.
    const HttpReply told = login(credentials(corp, QStringLiteral("dave"), QStringLiteral("Initial1x")));
    ASSERT_EQ(told.status, 200) << told.body.toStdString();
    EXPECT_EQ(dataOf(told).value(QStringLiteral("state")).toString(), QStringLiteral("passwordChangeRequired"));
    EXPECT_TRUE(tokenOf(told).isEmpty());

    // Passwords in the query string are not read.
    {
        // The body names the account while all three passwords stand only in the query string. If
        // those were read, dave's password would change here, and the change below, which gives
        // Initial1x as the old one, would fail.
        HttpClient c(s_server->host(), s_server->port());
        const HttpReply r = c.request("POST", kRequiredChange + "?oldPasswd=Initial1x&newPasswd=Changed2y&confirmPasswd=Changed2y",
                                      {{"Content-Type", "application/json"}},
                                      QJsonDocument(QJsonObject{{QStringLiteral("corpId"), corp},
                                                                {QStringLiteral("username"), QStringLiteral("dave")}})
                                          .toJson());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(errOf(r), QStringLiteral("missing_password_change_fields"));
    }
    // The new password has a blank at each end, so the sign-ins that follow can tell whether it
    // was stored exactly as sent.
    QJsonObject change{{QStringLiteral("corpId"), corp},
                       {QStringLiteral("username"), QStringLiteral("dave")},
                       {QStringLiteral("oldPasswd"), QStringLiteral("Initial1x")},
                       {QStringLiteral("newPasswd"), QStringLiteral(" Changed2y ")},
                       {QStringLiteral("confirmPasswd"), QStringLiteral(" Changed2y ")}};
    const HttpReply changed = postJson(*s_server, kRequiredChange, change);
    ASSERT_EQ(changed.status, 200) << changed.body.toStdString();
    EXPECT_TRUE(dataOf(changed).value(QStringLiteral("reauthenticationRequired")).toBool());
    // The blanks belong to the new password.
    EXPECT_EQ(login(credentials(corp, QStringLiteral("dave"), QStringLiteral(" Changed2y "))).status, 200);
    // Together with the line above this shows that nothing was trimmed: with the blanks the
    // password is accepted, without them it is refused.
    EXPECT_EQ(login(credentials(corp, QStringLiteral("dave"), QStringLiteral("Changed2y"))).status, 401);

    // An account that need not change cannot use the public route as a second way in.
    QJsonObject other{{QStringLiteral("corpId"), corp},
                      {QStringLiteral("username"), QStringLiteral("erin")},
                      {QStringLiteral("oldPasswd"), QStringLiteral("Current1x")},
                      {QStringLiteral("newPasswd"), QStringLiteral("Another3z")},
                      {QStringLiteral("confirmPasswd"), QStringLiteral("Another3z")}};
    // The old password is right and the two new ones agree, so the 403 comes from erin's account
    // not being marked for a change.
    const HttpReply refused = postJson(*s_server, kRequiredChange, other);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(errOf(refused), QStringLiteral("password_change_not_required"));
}

TEST_F(SigninE2e, SignedInPasswordChangeRevokesTheSessions)
{
    SigninDb db(*s_server);
    const QString corp = QStringLiteral("corp-p");
    db.addUser({corp, QStringLiteral("frank"), QStringLiteral("Before1x")});
    // Two sign-ins of one account open two sessions. The first will ask for the password change,
    // while the second stands for another device that has no part in it.
    const QByteArray first = tokenOf(login(credentials(corp, QStringLiteral("frank"), QStringLiteral("Before1x"))));
    const QByteArray second = tokenOf(login(credentials(corp, QStringLiteral("frank"), QStringLiteral("Before1x"))));
    // With an empty token postJson would leave the Authorization header out, and the change would
    // be refused for a reason this test is not about.
    ASSERT_FALSE(first.isEmpty());
    const HttpReply r = postJson(*s_server, kChangePassword,
                                 QJsonObject{{QStringLiteral("oldPasswd"), QStringLiteral("Before1x")},
                                             {QStringLiteral("newPasswd"), QStringLiteral("After2yy")},
                                             {QStringLiteral("confirmPasswd"), QStringLiteral("After2yy")}},
                                 first);
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    // Both sessions are counted, so the one that asked for the change is not spared. The two
    // checks below confirm it token by token.
    EXPECT_EQ(dataOf(r).value(QStringLiteral("revokedSessionCount")).toInt(), 2);
    EXPECT_EQ(postJson(*s_server, kCurrentUser, {}, first).status, 401);
    EXPECT_EQ(postJson(*s_server, kCurrentUser, {}, second).status, 401);
    // The account itself stays usable: signing in with the new password opens a fresh session.
    EXPECT_EQ(login(credentials(corp, QStringLiteral("frank"), QStringLiteral("After2yy"))).status, 200);
}

TEST_F(SigninE2e, PlatformAdministratorSignsIn)
{
    SigninDb db(*s_server);
    // The account lives in platform_account, so it signs in through the administrator route, and
    // the body names no corp.
    db.addPlatformAdmin(QStringLiteral("root"), QStringLiteral("Platf0rm!"));
    const HttpReply ok = postJson(*s_server, kAdminLogin,
                                  QJsonObject{{QStringLiteral("username"), QStringLiteral("root")},
                                              {QStringLiteral("passwd"), QStringLiteral("Platf0rm!")}});
    ASSERT_EQ(ok.status, 200) << ok.body.toStdString();
    EXPECT_EQ(dataOf(ok).value(QStringLiteral("actorType")).toString(), QStringLiteral("platform"));
    // A platform actor belongs to no tenant, so the member has to be absent, not just empty.
    EXPECT_FALSE(dataOf(ok).contains(QStringLiteral("tenantId")));
    const HttpReply bad = postJson(*s_server, kAdminLogin,
                                   QJsonObject{{QStringLiteral("username"), QStringLiteral("root")},
                                               {QStringLiteral("passwd"), QStringLiteral("wrong")}});
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(errOf(bad), QStringLiteral("invalid_credentials"));
}

// `raw` with an "X-Real-IP" header, which the server takes as the client address from a
// loopback peer (the front proxy).
QByteArray withRealIp(const QByteArray &raw, const QString &address)
{
    // `raw` is left unchanged, so one prepared request can be sent under many addresses.
    // Content-Length stays right, because only the header part grows.
    QByteArray out = raw;
    // The new header goes directly behind the request line: indexOf finds the first line end, and
    // + 2 steps over its two characters. In "POST /x HTTP/1.1" followed by Host, it lands ahead of
    // Host. `raw` must contain a line end, since a result of -1 would place the header at position
    // 1, inside the method name.
    out.insert(out.indexOf("\r\n") + 2, "X-Real-IP: " + address.toLatin1() + "\r\n");
    return out;
}

// Many sign-ins sent at once: the pool admits 64 (running or waiting) and refuses the rest at
// once; afterwards it admits again.
TEST_F(SigninE2e, PoolRefusesPastItsAdmissionLimit)
{
    constexpr int kRequests = 120;
    SigninDb db(*s_server);
    // The corp has to exist, or the sign-ins would end in 404. The user "nobody" does not exist,
    // so there is no account that repeated failures could lock, and an admitted request ends in a
    // plain 401.
    db.addTenant(QStringLiteral("corp-a"));
    const QByteArray body = QJsonDocument(credentials(QStringLiteral("corp-a"), QStringLiteral("nobody"),
                                                      QStringLiteral("wrong")))
                                .toJson(QJsonDocument::Compact);
    // The request is written out by hand so that sending and reading can be separate steps: all
    // requests go out before the first reply is read. Content-Length has to be the byte count of
    // the body.
    const QByteArray raw = "POST " + kLogin + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Connection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<HttpClient>> clients;
    // All connections are opened before anything is sent. The requests then follow each other
    // closely, without connection setup spreading them out and giving the pool time to empty.
    for (int i = 0; i < kRequests; ++i) {
        clients.push_back(std::make_unique<HttpClient>(s_server->host(), s_server->port(), 60000));
        ASSERT_TRUE(clients.back()->connect());
    }
    // Each from its own address (as the front proxy names it), so only the pool's own limit counts.
    for (int i = 0; i < kRequests; ++i)
        ASSERT_TRUE(clients[i]->sendRaw(withRealIp(raw, QStringLiteral("10.1.%1.%2").arg(i / 200).arg(i % 200 + 1))));
    int refused = 0;
    int answered = 0;
    // A request has one of two outcomes: 503 with the pool's own code and a Retry-After of 1, or
    // 401 from a sign-in that was admitted and judged.
    for (auto &c : clients) {
        const HttpReply r = c->readReply();
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        if (r.status == 503) {
            EXPECT_EQ(errOf(r), QStringLiteral("authentication_temporarily_unavailable"));
            EXPECT_EQ(r.header("Retry-After"), QByteArray("1"));
            ++refused;
        } else {
            EXPECT_EQ(r.status, 401);
            ++answered;
        }
    }
    // These are bounds, not exact numbers, because places freed while requests still arrive let
    // more than 64 through. At least one refusal is needed to show that the limit was reached at
    // all.
    EXPECT_GE(answered, 64);
    EXPECT_GE(refused, 1);
    // With the burst answered, a single sign-in gets its ordinary 401 and not 503, so the places
    // were given back.
    EXPECT_EQ(login(credentials(QStringLiteral("corp-a"), QStringLiteral("nobody"), QStringLiteral("x"))).status, 401);
}

// One address flooding sign-ins takes the places nobody else asks for, and gives a waiting one up
// when another address needs it: a real user from another address still signs in, and each
// refused sign-in of the flood is told when to ask again.
TEST_F(SigninE2e, OneAddressCannotTakeEveryPlaceInThePool)
{
    constexpr int kFlood = 100;
    SigninDb db(*s_server);
    // The real user is a different account from the "bogus" name used by the flood, so the
    // failures of the flood cannot lock it.
    db.addUser({QStringLiteral("corp-flood"), QStringLiteral("real"), QStringLiteral("Real-pass-1")});
    const QByteArray body = QJsonDocument(credentials(QStringLiteral("corp-flood"), QStringLiteral("bogus"),
                                                      QStringLiteral("wrong")))
                                .toJson(QJsonDocument::Compact);
    const QByteArray raw = "POST " + kLogin + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Connection: close\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    std::vector<std::unique_ptr<HttpClient>> flood;
    for (int i = 0; i < kFlood; ++i) {
        flood.push_back(std::make_unique<HttpClient>(s_server->host(), s_server->port(), 60000));
        ASSERT_TRUE(flood.back()->connect());
    }
    // All 100 requests name the same address, unlike the test above, so here the limit for one
    // address comes into play.
    for (auto &c : flood)
        ASSERT_TRUE(c->sendRaw(withRealIp(raw, QStringLiteral("10.66.0.1"))));

    const QByteArray realBody = QJsonDocument(credentials(QStringLiteral("corp-flood"), QStringLiteral("real"),
                                                          QStringLiteral("Real-pass-1")))
                                    .toJson(QJsonDocument::Compact);
    // Sent before any reply to the flood is read, so it meets a pool that the flood may still be
    // filling. Its own address sets it apart from the flood.
    HttpClient real(s_server->host(), s_server->port(), 60000);
    const HttpReply signedIn = real.request("POST", kLogin,
                                            {{"Content-Type", "application/json"}, {"X-Real-IP", "10.77.0.1"}},
                                            realBody);
    EXPECT_EQ(signedIn.status, 200) << signedIn.body.toStdString();

    int admitted = 0;
    // A 401 counts as admitted, since the sign-in was judged. Anything else has to be a 503 with
    // Retry-After, whether the request was turned away on arrival or gave its waiting place up.
    for (auto &c : flood) {
        const HttpReply r = c->readReply();
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        admitted += r.status == 401 ? 1 : 0;
        if (r.status != 401) {
            EXPECT_EQ(r.status, 503) << r.body.toStdString();
            EXPECT_EQ(r.header("Retry-After"), QByteArray("1"));
        }
    }
    // The share is not a ceiling: at least 5 of the 100 have to get through, one more than the 4
    // places an address is entitled to.
    EXPECT_GT(admitted, kPermitsPerSource) << "the flooding address took free places beyond its share";
}

// Colleagues behind one office NAT or proxy share an address: signing in together while the pool
// has room, each of them is signed in.
TEST_F(SigninE2e, ColleaguesBehindOneAddressSignInTogether)
{
    // Ten is above the share of 4 for one address and far below the pool's 64 places, so six of
    // them depend on places beyond the share.
    constexpr int kColleagues = 10;
    SigninDb db(*s_server);
    std::vector<std::unique_ptr<HttpClient>> clients;
    // Accounts and connections are prepared in a loop of their own, so that no password hashing in
    // addUser comes between the sign-ins sent below.
    for (int i = 0; i < kColleagues; ++i) {
        const QString name = QStringLiteral("colleague%1").arg(i);
        db.addUser({QStringLiteral("corp-office"), name, QStringLiteral("Office-pass-1")});
        clients.push_back(std::make_unique<HttpClient>(s_server->host(), s_server->port(), 60000));
        ASSERT_TRUE(clients.back()->connect());
    }
    for (int i = 0; i < kColleagues; ++i) {
        const QByteArray body = QJsonDocument(credentials(QStringLiteral("corp-office"),
                                                          QStringLiteral("colleague%1").arg(i),
                                                          QStringLiteral("Office-pass-1")))
                                    .toJson(QJsonDocument::Compact);
        const QByteArray raw = "POST " + kLogin + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               "Connection: close\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        ASSERT_TRUE(clients[size_t(i)]->sendRaw(withRealIp(raw, QStringLiteral("10.88.0.1"))));
    }
    // All ten have to get 200. A 503 for any of them would mean that the share was applied as a
    // cap although the pool had room.
    for (int i = 0; i < kColleagues; ++i) {
        const HttpReply r = clients[size_t(i)]->readReply();
        ASSERT_TRUE(r.ok) << r.error.toStdString();
        EXPECT_EQ(r.status, 200) << i << " " << r.body.toStdString();
    }
}

// Overlong sign-in fields are refused as unknown before they go anywhere, and no outside text
// grows an audit record past its cap: the database cannot be filled by anonymous sign-ins.
TEST_F(SigninE2e, OverlongSignInFieldsAreRefusedAndNeverStoredWhole)
{
    SigninDb db(*s_server);
    db.addUser({QStringLiteral("corp-long"), QStringLiteral("someone"), QStringLiteral("Some-pass-1")});
    const QString huge(200000, QLatin1Char('n'));
    // Remembers the newest audit id, so that the checks below look only at records made by this
    // test. COALESCE turns the NULL that MAX gives on an empty table into 0.
    const qint64 before = db.scalar(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM audit_event"));
    // Two sizes are tried: 200000 characters, and 65, the first length past the limit. An overlong
    // user name gets the answer of an unknown user, an overlong corp id that of an unknown corp,
    // so neither reply mentions the length.
    struct Case {
        const char *name;
        QByteArray target;
        QJsonObject body;
        int status;
        const char *err;
    } cases[] = {
        {"user name", kLogin, credentials(QStringLiteral("corp-long"), huge, QStringLiteral("x")), 401,
         "invalid_credentials"},
        {"user name one past the longest", kLogin,
         credentials(QStringLiteral("corp-long"), QString(65, QLatin1Char('n')), QStringLiteral("x")), 401,
         "invalid_credentials"},
        {"corp id", kLogin, credentials(huge, QStringLiteral("someone"), QStringLiteral("x")), 404, "corp_not_found"},
        {"administrator name", kAdminLogin,
         QJsonObject{{QStringLiteral("username"), huge}, {QStringLiteral("passwd"), QStringLiteral("x")}}, 401,
         "invalid_credentials"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the first 300 bytes of the body go into a failure message, which keeps the test
        // output readable if a reply repeats the long field.
        const HttpReply r = postJson(*s_server, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body.left(300).toStdString();
        EXPECT_EQ(errOf(r), QLatin1String(c.err));
    }
    // Guards the length check below: without new records there would be nothing to measure.
    EXPECT_GT(db.scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE id>?"), {before}), 0);
    // The inner MAX calls have one argument and run over the rows; the outer one has three and
    // picks the largest of the column results. COALESCE counts a NULL as empty text, since a
    // single NULL argument would make the outer MAX NULL as well.
    const qint64 longest = db.scalar(
        QStringLiteral("SELECT MAX(MAX(LENGTH(COALESCE(username,''))), MAX(LENGTH(COALESCE(corp_id,''))),"
                       " MAX(LENGTH(COALESCE(details_json,'')))) FROM audit_event WHERE id>?"),
        {before});
    // Far below the 200000 characters sent, so a field stored whole in any of the three columns
    // would break it.
    EXPECT_LT(longest, 4000);
}

// A name given at sign-in with a control character in it names no account (a NUL does not end
// it where an account's name ends), is refused as the unknown account it is, and reaches the
// audit log only escaped: the keyword indexes stay whole.
TEST_F(SigninE2e, NamesWithControlCharactersAreRefusedAndRecordedOnlyEscaped)
{
    SigninDb db(*s_server);
    const QString corp = QStringLiteral("corp-ctl");
    db.addUser({corp, QStringLiteral("carl"), QStringLiteral("Carl-pass-1")});
    db.addPlatformAdmin(QStringLiteral("ctl-root"), QStringLiteral("Root-pass-1"));
    // Platform sign-ins are recorded under the node's own tenant.
    db.addTenant(s_server->config().value(QStringLiteral("tenant")).toObject().value(QStringLiteral("corpId")).toString());
    // The cases that come close to carl's name give his right password. If the name were cut at
    // the NUL or cleaned up on the way, the sign-in would succeed with 200 and be noticed, where a
    // wrong password would give 401 either way.
    const QString right = QStringLiteral("Carl-pass-1");
    const qint64 before = db.scalar(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM audit_event"));
    // `recorded` is the escaped form as it should stand in the log: the literal "a\\x00b" is the
    // six characters a, \, x, 0, 0 and b, and the tab in "car\\tl" is a backslash followed by t.
    struct Case {
        const char *name;
        QByteArray target;
        QJsonObject body;
        int status;
        const char *err;
        const char *recorded; // the user name the failure record holds (none for an unknown corp)
    } cases[] = {
        {"NUL", kLogin, credentials(corp, QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QStringLiteral("x")),
         401, "invalid_credentials", "a\\x00b"},
        {"an account's name, a NUL and more, with its password", kLogin,
         credentials(corp, QStringLiteral("carl") + QChar(0) + QStringLiteral("x"), right), 401, "invalid_credentials",
         "carl\\x00x"},
        {"tab", kLogin, credentials(corp, QStringLiteral("car\tl"), right), 401, "invalid_credentials", "car\\tl"},
        {"DEL", kLogin, credentials(corp, QStringLiteral("carl\x7f"), right), 401, "invalid_credentials", "carl\\x7f"},
        {"NUL in the corp id", kLogin, credentials(corp + QChar(0), QStringLiteral("carl"), right), 404,
         "corp_not_found", nullptr},
        {"administrator name", kAdminLogin,
         QJsonObject{{QStringLiteral("username"), QStringLiteral("ctl-root\n")},
                     {QStringLiteral("passwd"), QStringLiteral("Root-pass-1")}},
         401, "invalid_credentials", "ctl-root\\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, so the count below covers this one attempt. `before` stays at
        // the start of the test for the scan of all its records.
        const qint64 start = db.scalar(QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM audit_event"));
        const HttpReply r = postJson(*s_server, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        EXPECT_EQ(errOf(r), QLatin1String(c.err));
        // Exactly one record is expected per refused attempt, found by its escaped name. The corp
        // id case has no name to look for and is skipped.
        if (c.recorded)
            EXPECT_EQ(db.scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE id>? AND "
                                               "event_type='login.failure' AND username=?"),
                                {start, QString::fromUtf8(c.recorded)}),
                      1);
    }
    // Checks from the account's side that none of the altered names was taken for carl: a failure
    // counted there would mean that a lookup had matched him.
    EXPECT_EQ(db.scalar(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE username='carl' AND failed_login_count>0")), 0)
        << "no attempt reached the account";
    // Goes through the records of all the cases together, whatever their event type, so a raw
    // character is found even in a record that the counts above do not select.
    QSqlQuery rows(db.db());
    ASSERT_TRUE(rows.exec(QStringLiteral("SELECT * FROM audit_event WHERE id>%1").arg(before)))
        << rows.lastError().text().toStdString();
    while (rows.next()) {
        // Looks at each column and not just the user name, since the same text might also reach
        // the details. A raw tab (0x09) or DEL (0x7f) fails here, while the escaped \t passes as
        // two printable characters.
        for (int i = 0; i < rows.record().count(); ++i) {
            const QString text = rows.value(i).toString();
            EXPECT_FALSE(std::any_of(text.cbegin(), text.cend(), [](QChar ch) { return ch < QChar(0x20) || ch == QChar(0x7f); }))
                << rows.record().fieldName(i).toStdString() << ": " << text.toStdString();
        }
    }
    // SQLite's full-text tables take commands as an insert into a column named like the table
    // itself, which is why %1 stands twice. 'integrity-check' adds no row; the statement fails if
    // the index is inconsistent.
    for (const char *index : {"audit_event_bigram", "audit_event_fts"}) {
        QSqlQuery check(db.db());
        EXPECT_TRUE(check.exec(QStringLiteral("INSERT INTO %1(%1) VALUES('integrity-check')").arg(QLatin1String(index))))
            << index << ": " << check.lastError().text().toStdString();
    }
}

// Wrong administrator passwords are counted: the fifth locks the account (for the default lock
// duration), and even the right password is then refused; other administrators are untouched.
TEST_F(SigninE2e, PlatformAdministratorIsLockedAfterRepeatedFailures)
{
    SigninDb db(*s_server);
    db.addPlatformAdmin(QStringLiteral("guarded"), QStringLiteral("Platf0rm!"));
    // Has the same password as the guarded account but gets no wrong attempts, so it shows whether
    // failures are counted per account.
    db.addPlatformAdmin(QStringLiteral("bystander"), QStringLiteral("Platf0rm!"));
    const auto adminLogin = [](const char *user, const char *password) {
        return postJson(*s_server, kAdminLogin,
                        QJsonObject{{QStringLiteral("username"), QLatin1String(user)},
                                    {QStringLiteral("passwd"), QLatin1String(password)}});
    };
    // Attempts 1 to 4 are answered as wrong credentials. The fifth sets the lock and already
    // reports it in its own reply, so the code changes at i = 5 and not with the attempt after it.
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        const HttpReply r = adminLogin("guarded", "wrong");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(errOf(r), i < 5 ? QStringLiteral("invalid_credentials") : QStringLiteral("account_locked"));
    }
    // The right password gets the same answer as the fifth wrong one, so the lock outranks the
    // password for as long as it lasts.
    const HttpReply locked = adminLogin("guarded", "Platf0rm!");
    EXPECT_EQ(locked.status, 401);
    EXPECT_EQ(errOf(locked), QStringLiteral("account_locked"));
    EXPECT_EQ(adminLogin("bystander", "Platf0rm!").status, 200);
}

} // namespace
