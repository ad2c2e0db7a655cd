// The resolved scope of one request and the small tests that classify an actor. These are the one
// place that decides which corp a request may act on: a tenant actor only ever acts on its own.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QString>

// Whether a request acts on one tenant or on the platform as a whole.
enum class KivsRequestPlane { Tenant, Platform };

struct KivsRequestContext {
    AuthUser user;
    KivsRequestPlane plane = KivsRequestPlane::Tenant;
    QString corpId;    // tenant plane only
    qint64 tenantId = 0;
};

// True in multi tenant mode for a platform actor whose role is exactly "admin".
bool kivsIsPlatformActor(const KivsConfig &config, const AuthUser &user);
// A tenant actor with a tenant id of 1 or more and a corp id.
bool kivsIsTenantActor(const AuthUser &user);
bool kivsIsTenantAdminActor(const AuthUser &user);

// The anonymous holder of a public extract link of one tenant. False with
// "missing_public_grant_context" (403) for a tenant id below 1 or an empty corp id.
bool kivsMakePublicGrantActor(qint64 tenantId, const QString &corpId, AuthUser *user, QString *err, int *status);

// A platform-plane context for a platform administrator; otherwise "permission_denied" (403).
bool kivsRequirePlatformContext(const KivsConfig &config, const AuthUser &user, KivsRequestContext *ctx,
                                QString *err, int *status);
// A tenant-plane context for the actor's own corp, optionally named by the body member "corpId".
// Refusals: "public_actor_forbidden" 403, "missing_tenant_id" 403, "missing_corp_id" 400,
// "forbidden" 403.
bool kivsRequireTenantContext(const KivsConfig &config, const AuthUser &user, const QJsonObject &body,
                              KivsRequestContext *ctx, QString *err, int *status);
// As the tenant context, and "permission_denied" (403) when the role is not "admin".
bool kivsRequireTenantAdminContext(const KivsConfig &config, const AuthUser &user, const QJsonObject &body,
                                   KivsRequestContext *ctx, QString *err, int *status);

// The configured corp ("tenant.corpId"): the corp of a single tenant deployment, and the corp an
// audit record or rate-limit count without an actor corp is filed under.
inline QString kivsConfiguredCorpId(const KivsConfig &config)
{
    return config.tenant.corpId;
}
