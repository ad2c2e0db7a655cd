// The twelve organisation-access routes: the permission catalogue, roles and their grants, user
// roles, users' IP whitelists and the users themselves. Each passes the gate, opens the request's
// connection, reads its body, calls one service operation and answers the JSON envelope.
#include "admin/kivs_admin_service.h"
#include "server/kivs_drogon_registrar.h"
#include "server/kivs_drogon_route_tables.h"
#include "server/kivs_drogon_service_dispatch.h"
#include "identity/kivs_permission_service.h"

namespace {

using IdentityNoBodyCall = QJsonObject (KivsPermissionService::*)(const AuthUser &, QString *, int *) const;
using IdentityPermissionBodyCall = std::function<QJsonObject(KivsPermissionService &, const AuthUser &,
                                                             const QJsonObject &, QString *, int *)>;
using IdentityAdminBodyCall = QJsonObject (KivsAdminService::*)(const AuthUser &, const QJsonObject &, QString *, int *);

void registerIdentityNoBodyRoute(const KivsConfig &config, const QString &path, IdentityNoBodyCall call)
{
    kivsDrogonRegisterDeclaredHandler(
        path,
        [config, call](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            QString err;
            int status = 200;
            AuthUser user;
            KivsDb *db = kivsDrogonAuthorizeAndThreadDb(config, *request, &user, &err, &status);
            if (!db) {
                callback(kivsDrogonJsonErr(err, status));
                return;
            }
            const KivsPermissionService service(config, db->db());
            const QJsonObject result = (service.*call)(user, &err, &status);
            callback(err.isEmpty() ? kivsDrogonJsonData(result, status) : kivsDrogonJsonErr(err, status));
        },
        KivsDrogonGet | KivsDrogonPost);
}

void registerIdentityBodyRoute(const KivsConfig &config, const QString &path, IdentityPermissionBodyCall call)
{
    kivsDrogonRegisterDeclaredHandler(
        path,
        [config, call](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            kivsDrogonCallBodyService<KivsPermissionService>(config, request, std::move(callback), call);
        },
        KivsDrogonGet | KivsDrogonPost);
}

void registerIdentityPostBodyRoute(const KivsConfig &config, const QString &path, IdentityPermissionBodyCall call)
{
    kivsDrogonRegisterDeclaredHandler(
        path,
        [config, call](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            kivsDrogonCallRequiredBodyService<KivsPermissionService>(config, request, std::move(callback), call);
        },
        KivsDrogonPost);
}

void registerIdentityRequiredBodyRoute(const KivsConfig &config, const QString &path, IdentityAdminBodyCall call)
{
    kivsDrogonRegisterDeclaredHandler(
        path,
        [config, call](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            kivsDrogonCallRequiredBodyService<KivsAdminService>(
                config, request, std::move(callback),
                [call](KivsAdminService &s, const AuthUser &u, const QJsonObject &b, QString *e, int *st) {
                    return (s.*call)(u, b, e, st);
                });
        },
        KivsDrogonGet | KivsDrogonPost);
}

// Adapts a permission-service member (const or not) to the dispatch's call shape.
template <class Member>
IdentityPermissionBodyCall permissionCall(Member member)
{
    return [member](KivsPermissionService &s, const AuthUser &u, const QJsonObject &b, QString *e, int *st) {
        return (s.*member)(u, b, e, st);
    };
}

} // namespace

void registerKivsDrogonIdentityAccessRoutes(const KivsConfig &config)
{
    const QString base = QStringLiteral("/api/v2/organization-access/");
    registerIdentityNoBodyRoute(config, base + QLatin1String("permissions/read"), &KivsPermissionService::permissions);
    registerIdentityBodyRoute(config, base + QLatin1String("roles/read"), permissionCall(&KivsPermissionService::roles));
    registerIdentityBodyRoute(config, base + QLatin1String("roles/create"), permissionCall(&KivsPermissionService::roleAdd));
    registerIdentityBodyRoute(config, base + QLatin1String("roles/update"), permissionCall(&KivsPermissionService::roleMod));
    registerIdentityBodyRoute(config, base + QLatin1String("roles/delete"), permissionCall(&KivsPermissionService::roleDel));
    registerIdentityBodyRoute(config, base + QLatin1String("roles/set"),
                              permissionCall(&KivsPermissionService::rolePermissionSet));
    registerIdentityBodyRoute(config, base + QLatin1String("users/set"), permissionCall(&KivsPermissionService::userRoleSet));
    registerIdentityPostBodyRoute(config, base + QLatin1String("user-ip-whitelists/update"),
                                  permissionCall(&KivsPermissionService::userIpWhitelistUpdate));
    registerIdentityRequiredBodyRoute(config, base + QLatin1String("users/create"), &KivsAdminService::userAddWithPolicy);
    registerIdentityRequiredBodyRoute(config, base + QLatin1String("users/delete"), &KivsAdminService::userDel);
    registerIdentityRequiredBodyRoute(config, base + QLatin1String("users/update"), &KivsAdminService::userMod);
    registerIdentityRequiredBodyRoute(config, base + QLatin1String("users/search"), &KivsAdminService::userSrh);
}
