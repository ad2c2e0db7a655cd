#include "base/kivs_request_context.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"

#include <QJsonValue>

namespace {

// The corp a body names: a trimmed string, a number truncated to a 64-bit integer, or the actor's
// own corp for every other member type (and when absent).
QString requestedCorp(const QJsonObject &body, const QString &own)
{
    const QJsonValue v = body.value(QStringLiteral("corpId"));
    if (v.isString())
        return v.toString().trimmed();
    if (v.isDouble())
        return kivsReqString(body, QStringLiteral("corpId"));
    return own;
}

} // namespace

bool kivsIsPlatformActor(const KivsConfig &config, const AuthUser &user)
{
    return config.tenant.mode == KivsTenantMode::Multi && user.actorType == KivsActorType::Platform
        && user.role == QLatin1String("admin");
}

bool kivsIsTenantActor(const AuthUser &user)
{
    return user.actorType == KivsActorType::Tenant && user.tenantId >= 1 && !user.corpId.isEmpty();
}

bool kivsIsTenantAdminActor(const AuthUser &user)
{
    return kivsIsTenantActor(user) && user.role == QLatin1String("admin");
}

bool kivsMakePublicGrantActor(qint64 tenantId, const QString &corpId, AuthUser *user, QString *err, int *status)
{
    if (status)
        *status = 200;
    if (tenantId < 1 || corpId.isEmpty()) {
        kivsFail(err, status, QStringLiteral("missing_public_grant_context"), 403);
        return false;
    }
    if (user) {
        user->tenantId = tenantId;
        user->userId = 0;
        user->corpId = corpId;
        user->username = QStringLiteral("public-extract");
        user->role = QStringLiteral("public");
        user->actorType = KivsActorType::Public;
        user->status = 0;
    }
    return true;
}

bool kivsRequirePlatformContext(const KivsConfig &config, const AuthUser &user, KivsRequestContext *ctx,
                                QString *err, int *status)
{
    if (status)
        *status = 200;
    if (!kivsIsPlatformActor(config, user)) {
        kivsFail(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    if (ctx) {
        ctx->user = user;
        ctx->plane = KivsRequestPlane::Platform;
        ctx->corpId.clear();
        ctx->tenantId = 0;
    }
    return true;
}

bool kivsRequireTenantContext(const KivsConfig &config, const AuthUser &user, const QJsonObject &body,
                              KivsRequestContext *ctx, QString *err, int *status)
{
    if (status)
        *status = 200;
    if (user.actorType == KivsActorType::Public) {
        kivsFail(err, status, QStringLiteral("public_actor_forbidden"), 403);
        return false;
    }
    if (!kivsIsTenantActor(user)) {
        kivsFail(err, status, QStringLiteral("missing_tenant_id"), 403);
        return false;
    }
    const QString corp = requestedCorp(body, user.corpId);
    if (corp.isEmpty()) {
        kivsFail(err, status, QStringLiteral("missing_corp_id"), 400);
        return false;
    }
    if (config.tenant.mode == KivsTenantMode::Single && corp != config.tenant.corpId) {
        kivsFail(err, status, QStringLiteral("forbidden"), 403);
        return false;
    }
    if (corp != user.corpId) {
        kivsFail(err, status, QStringLiteral("forbidden"), 403);
        return false;
    }
    if (ctx) {
        ctx->user = user;
        ctx->plane = KivsRequestPlane::Tenant;
        ctx->corpId = corp;
        ctx->tenantId = user.tenantId;
    }
    return true;
}

bool kivsRequireTenantAdminContext(const KivsConfig &config, const AuthUser &user, const QJsonObject &body,
                                   KivsRequestContext *ctx, QString *err, int *status)
{
    if (!kivsRequireTenantContext(config, user, body, ctx, err, status))
        return false;
    if (user.role != QLatin1String("admin")) {
        kivsFail(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    return true;
}
