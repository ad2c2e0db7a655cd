// The twelve identity-session routes. The four that derive password hashes (sign-in, administrator
// sign-in, password change, completion of a required change) run on the authentication pool: the
// I/O thread only takes a permit and queues the job, and the pool thread answers through the
// connection's callback, which hands the response to the connection's own I/O strand and keeps the
// connection alive until the job has ended.
#include "server/kivs_auth_pool.h"
#include "server/kivs_drogon_registrar.h"
#include "server/kivs_drogon_route_tables.h"
#include "identity/kivs_request_gate.h"
#include "identity/kivs_signin.h"

#include <QJsonDocument>

#include <functional>
#include <memory>

using AuthPublicSourceCall
    = std::function<QJsonObject(KivsAuthSessionService &, const QJsonObject &, const QString &, QString *, int *)>;
using AuthPublicBodyCall = std::function<QJsonObject(KivsAuthSessionService &, const QJsonObject &, QString *, int *)>;
using AuthUserBodyCall
    = std::function<QJsonObject(KivsAuthSessionService &, const AuthUser &, const QJsonObject &, QString *, int *)>;
using AuthUserNoBodyCall = std::function<QJsonObject(KivsAuthSessionService &, const AuthUser &, QString *, int *)>;

namespace {

constexpr unsigned kMethods = KivsDrogonGet | KivsDrogonPost;

KivsDrogonResponse answer(const QJsonObject &result, const QString &err, int status)
{
    return err.isEmpty() ? kivsDrogonJsonData(result, status) : kivsDrogonJsonErr(err, status);
}

// Runs `work` on the pool, or refuses at once when the pool has no free permit.
void onPool(std::function<void(KivsDrogonCallback &&)> work, KivsDrogonCallback &&callback)
{
    AuthenticationWorkPool &pool = authenticationWorkPool();
    if (!pool.tryAdmit()) {
        callback(kivsDrogonJsonErr(QStringLiteral("authentication_temporarily_unavailable"), 503));
        return;
    }
    auto cb = std::make_shared<KivsDrogonCallback>(std::move(callback));
    pool.startAcquired([work = std::move(work), cb]() { work(std::move(*cb)); });
}

// Password members are taken from the body alone, never from the query string, so a password
// does not travel in a URL (and into proxy and access logs).
bool parseBodyPasswordsFromBodyOnly(const KivsDrogonRequest &request, QJsonObject *out, QString *err)
{
    QJsonObject merged = kivsDrogonParseJsonBodyOrEmpty(request, err);
    if (err && !err->isEmpty())
        return false;
    QJsonObject bodyOnly;
    if (!request.body.trimmed().isEmpty())
        bodyOnly = QJsonDocument::fromJson(request.body).object();
    for (const char *key : {"passwd", "oldPasswd", "newPasswd", "confirmPasswd"}) {
        const QString k = QString::fromLatin1(key);
        if (bodyOnly.contains(k))
            merged.insert(k, bodyOnly.value(k));
        else
            merged.remove(k);
    }
    *out = merged;
    return true;
}

bool gate(const KivsConfig &config, const KivsDrogonRequest &request, AuthUser *user, KivsDrogonCallback &callback)
{
    QString err;
    int status = 200;
    if (!kivsAuthorizeRequest(config, kivsDrogonRequestMeta(request), user, &err, &status)) {
        callback(kivsDrogonJsonErr(err.isEmpty() ? QStringLiteral("unauthorized") : err, status));
        return false;
    }
    return true;
}

void registerAuthPublicSourceRoute(const KivsConfig &config, const QString &path, AuthPublicSourceCall call)
{
    kivsDrogonRegisterDeclaredHandler(
        path,
        [config, call](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            onPool(
                [config, call, request](KivsDrogonCallback &&cb) {
                    KivsAuthSessionService service(config);
                    QString err;
                    int status = 200;
                    const KivsHttpRequestMeta meta = kivsDrogonRequestMeta(*request);
                    const QJsonObject body = kivsDrogonParseJsonBodyLenient(*request);
                    const QJsonObject result = call(service, body, meta.sourceIp, &err, &status);
                    cb(answer(result, err, status));
                },
                std::move(callback));
        },
        kMethods);
}

void registerAuthPublicBodyRoute(const KivsConfig &config, const QString &path, AuthPublicBodyCall call, bool pool,
                                 bool passwordsFromBodyOnly = false)
{
    auto work = [config, call, passwordsFromBodyOnly](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&cb) {
        QString err;
        QJsonObject body;
        bool ok = true;
        if (passwordsFromBodyOnly) {
            ok = parseBodyPasswordsFromBodyOnly(*request, &body, &err);
        } else {
            body = kivsDrogonParseJsonBodyOrEmpty(*request, &err);
            ok = err.isEmpty();
        }
        if (!ok) {
            cb(kivsDrogonJsonErr(err.isEmpty() ? QStringLiteral("bad_json") : err, 400));
            return;
        }
        KivsAuthSessionService service(config);
        int status = 200;
        const QJsonObject result = call(service, body, &err, &status);
        cb(answer(result, err, status));
    };
    kivsDrogonRegisterDeclaredHandler(
        path,
        [work, pool](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            if (!pool) {
                work(request, std::move(callback));
                return;
            }
            onPool([work, request](KivsDrogonCallback &&cb) { work(request, std::move(cb)); }, std::move(callback));
        },
        kMethods);
}

void registerAuthUserBodyRoute(const KivsConfig &config, const QString &path, AuthUserBodyCall call, bool pool)
{
    auto work = [config, call](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&cb) {
        AuthUser user;
        if (!gate(config, *request, &user, cb))
            return;
        QString err;
        QJsonObject body;
        if (!parseBodyPasswordsFromBodyOnly(*request, &body, &err)) {
            cb(kivsDrogonJsonErr(err.isEmpty() ? QStringLiteral("bad_json") : err, 400));
            return;
        }
        KivsAuthSessionService service(config);
        int status = 200;
        const QJsonObject result = call(service, user, body, &err, &status);
        cb(answer(result, err, status));
    };
    kivsDrogonRegisterDeclaredHandler(
        path,
        [work, pool](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            if (!pool) {
                work(request, std::move(callback));
                return;
            }
            onPool([work, request](KivsDrogonCallback &&cb) { work(request, std::move(cb)); }, std::move(callback));
        },
        kMethods);
}

void registerAuthUserNoBodyRoute(const KivsConfig &config, const QString &path, AuthUserNoBodyCall call)
{
    kivsDrogonRegisterDeclaredHandler(
        path,
        [config, call](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            AuthUser user;
            if (!gate(config, *request, &user, callback))
                return;
            KivsAuthSessionService service(config);
            QString err;
            int status = 200;
            const QJsonObject result = call(service, user, &err, &status);
            callback(answer(result, err, status));
        },
        kMethods);
}

void registerAuthLogoutRoute(const KivsConfig &config, const QString &path)
{
    kivsDrogonRegisterDeclaredHandler(
        path,
        [config](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            AuthUser user;
            if (!gate(config, *request, &user, callback))
                return;
            const KivsHttpRequestMeta meta = kivsDrogonRequestMeta(*request);
            KivsAuthSessionService service(config);
            QString err;
            int status = 200;
            const QJsonObject result = service.logout(user, meta.authorization, meta.sourceIp, &err, &status);
            callback(answer(result, err, status));
        },
        kMethods);
}

} // namespace

void registerKivsDrogonAuthSessionRoutes(const KivsConfig &config)
{
    const QString pub = QStringLiteral("/api/public/v2/identity-session/");
    const QString auth = QStringLiteral("/api/v2/identity-session/");
    registerAuthPublicSourceRoute(config, pub + QStringLiteral("sessions/login"),
                                  [](KivsAuthSessionService &s, const QJsonObject &b, const QString &ip, QString *e,
                                     int *st) { return s.login(b, ip, e, st); });
    registerAuthPublicSourceRoute(config, pub + QStringLiteral("sessions/admin-login"),
                                  [](KivsAuthSessionService &s, const QJsonObject &b, const QString &ip, QString *e,
                                     int *st) { return s.adminLogin(b, ip, e, st); });
    registerAuthPublicBodyRoute(
        config, pub + QStringLiteral("login-context/read"),
        [](KivsAuthSessionService &s, const QJsonObject &b, QString *e, int *st) { return s.loginContext(b, e, st); },
        false);
    registerAuthLogoutRoute(config, auth + QStringLiteral("sessions/logout"));
    registerAuthUserNoBodyRoute(
        config, auth + QStringLiteral("sessions/read-current-user"),
        [](KivsAuthSessionService &s, const AuthUser &u, QString *e, int *st) { return s.currentUser(u, e, st); });
    registerAuthUserNoBodyRoute(
        config, auth + QStringLiteral("sessions/read-auth-config"),
        [](KivsAuthSessionService &s, const AuthUser &u, QString *e, int *st) { return s.authConfig(u, e, st); });
    registerAuthUserBodyRoute(config, auth + QStringLiteral("password-flows/change-password"),
                              [](KivsAuthSessionService &s, const AuthUser &u, const QJsonObject &b, QString *e,
                                 int *st) { return s.changePassword(u, b, e, st); },
                              true);
    registerAuthPublicBodyRoute(
        config, pub + QStringLiteral("password-flows/complete-required-password-change"),
        [](KivsAuthSessionService &s, const QJsonObject &b, QString *e, int *st) {
            return s.requiredPasswordChange(b, e, st);
        },
        true, true);
    registerAuthPublicBodyRoute(
        config, pub + QStringLiteral("auth-challenges/create-captcha-challenge"),
        [](KivsAuthSessionService &s, const QJsonObject &b, QString *e, int *st) {
            return s.captchaChallenge(b, e, st);
        },
        false);
    registerAuthPublicBodyRoute(
        config, pub + QStringLiteral("auth-challenges/create-mfa-challenge"),
        [](KivsAuthSessionService &s, const QJsonObject &b, QString *e, int *st) { return s.mfaChallenge(b, e, st); },
        false);
    for (const char *p : {"auth-challenges/verify-mfa-challenge", "auth-challenges/verify-auth-challenge"}) {
        registerAuthPublicBodyRoute(
            config, pub + QString::fromLatin1(p),
            [](KivsAuthSessionService &s, const QJsonObject &b, QString *e, int *st) { return s.mfaVerify(b, e, st); },
            false);
    }
    // Admitted jobs end before the I/O loops stop, so their answers are written.
    KivsDrogonApp::instance().registerStopStep([] { authenticationWorkPool().drain(); });
}
