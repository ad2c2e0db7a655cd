// The two account-security-policy routes: read and change the caller's tenant policy. They call
// one KivsAuth operation each and write no user-operation record.
#include "identity/kivs_auth.h"
#include "server/kivs_drogon_registrar.h"
#include "server/kivs_drogon_route_tables.h"
#include "server/kivs_drogon_service_dispatch.h"

namespace {

using AccountSecurityNoBodyCall = QJsonObject (KivsAuth::*)(const AuthUser &, QString *, int *) const;
using AccountSecurityBodyCall = QJsonObject (KivsAuth::*)(const AuthUser &, const QJsonObject &, QString *, int *);

// On false, `err` and `status` already describe the refusal, and both handlers send them on
// unchanged.
bool authorizeAndOpenDb(const KivsConfig &config, const KivsDrogonRequest &request, AuthUser *user, KivsDb &db,
                        QString *err, int *status)
{
    return kivsDrogonAuthorizeAndOpenDb(config, request, user, db, err, status);
}

void registerAccountSecurityNoBodyRoute(const KivsConfig &config, const QString &path, AccountSecurityNoBodyCall call)
{
    // The lambda copies `config` although the parameter is a reference, so a later request does
    // not depend on the caller's object still existing.
    kivsDrogonRegisterDeclaredHandler(
        path,
        [config, call](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            QString err;
            int status = 200;
            AuthUser user;
            KivsDb db(config);
            if (!authorizeAndOpenDb(config, *request, &user, db, &err, &status)) {
                callback(kivsDrogonJsonErr(err, status));
                return;
            }
            // `auth` works on this request's own connection; `db` is declared earlier and so is
            // destroyed after it.
            KivsAuth auth(config, db.db());
            const QJsonObject result = (auth.*call)(user, &err, &status);
            // The error text alone decides the outcome: while `err` is empty the result goes out
            // with `status`, 200 unless a call changed it; otherwise the result is dropped.
            callback(err.isEmpty() ? kivsDrogonJsonData(result, status) : kivsDrogonJsonErr(err, status));
        },
        KivsDrogonPost);
}

void registerAccountSecurityBodyRoute(const KivsConfig &config, const QString &path, AccountSecurityBodyCall call)
{
    kivsDrogonRegisterDeclaredHandler(
        path,
        [config, call](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            QString err;
            int status = 200;
            AuthUser user;
            KivsDb db(config);
            // Authorization comes before the body is parsed, so a refused caller who also sends
            // malformed JSON gets the authorization error, not the 400 below.
            if (!authorizeAndOpenDb(config, *request, &user, db, &err, &status)) {
                callback(kivsDrogonJsonErr(err, status));
                return;
            }
            QString bodyErr;
            const QJsonObject body = kivsDrogonParseJsonBodyOrEmpty(*request, &bodyErr);
            // Returning here keeps an unparsable body from reaching the operation, which could
            // otherwise change the policy from incomplete input.
            if (!bodyErr.isEmpty()) {
                callback(kivsDrogonJsonErr(bodyErr, 400));
                return;
            }
            KivsAuth auth(config, db.db());
            const QJsonObject result = (auth.*call)(user, body, &err, &status);
            callback(err.isEmpty() ? kivsDrogonJsonData(result, status) : kivsDrogonJsonErr(err, status));
        },
        KivsDrogonPost);
}

} // namespace

void registerKivsDrogonAccountSecurityRoutes(const KivsConfig &config)
{
    // Reading is a POST route too. The two helpers take different member pointer types, so passing
    // an operation with the other signature does not compile.
    registerAccountSecurityNoBodyRoute(config, QStringLiteral("/api/v2/organization-access/account-security-policy/read"),
                                       &KivsAuth::accountPolicy);
    registerAccountSecurityBodyRoute(config, QStringLiteral("/api/v2/organization-access/account-security-policy/update"),
                                     &KivsAuth::accountPolicyMod);
}
