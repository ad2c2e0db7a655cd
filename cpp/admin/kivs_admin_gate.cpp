// The administration's request gates and the tenant scope of an administration request.
#include "admin/kivs_admin_gate.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db_tenant.h"
#include "identity/kivs_permission_service.h"

#include <cmath>

KivsAdminGate::KivsAdminGate(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Status is set to 200 up front and overwritten by a refusal. A "corpId" that is not a JSON string
// counts as not sent, and the text is compared exactly as received, without trimming.
bool KivsAdminGate::validateCorpRequest(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                        QString *err, int *status) const
{
    if (status)
        *status = 200;
    const QJsonValue v = body.value(QStringLiteral("corpId"));
    QString corp = v.isString() ? v.toString() : QString();
    if (kivsIsPlatformActor(m_config, user)) {
        if (corp.isEmpty()) {
            kivsFail(err, status, QStringLiteral("missing_corp_id"), 400);
            return false;
        }
    } else {
        const bool single = m_config.tenant.mode == KivsTenantMode::Single;
        if (corp.isEmpty() && single)
            corp = m_config.tenant.corpId;
        if (corp.isEmpty()) {
            kivsFail(err, status, QStringLiteral("missing_corp_id"), 400);
            return false;
        }
        // In mode "single" both tests matter. With corp A configured, an account of corp B is
        // refused whichever it names: B fails the first test, while A, or nothing (which defaults
        // to A), fails the second.
        if ((single && corp != m_config.tenant.corpId) || corp != user.corpId) {
            kivsFail(err, status, QStringLiteral("forbidden"), 403);
            return false;
        }
    }
    // Written only once the corp is accepted, so a refusal here leaves the caller's variable as it
    // was.
    if (corpId)
        *corpId = corp;
    return true;
}

bool KivsAdminGate::validateAdminRequest(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                         QString *err, int *status) const
{
    if (!validateCorpRequest(user, body, corpId, err, status))
        return false;
    // The role is judged after the corp, so a caller naming a foreign corp gets "forbidden" rather
    // than "permission_denied".
    if (kivsIsPlatformActor(m_config, user) || kivsIsTenantAdminActor(user))
        return true;
    kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    return false;
}

bool KivsAdminGate::validateSuperAdmin(const AuthUser &user, QString *err, int *status) const
{
    KivsRequestContext ctx;
    return kivsRequirePlatformContext(m_config, user, &ctx, err, status);
}

bool KivsAdminGate::validateSystemAdmin(const AuthUser &user, const QJsonObject &body, QString *err,
                                        int *status) const
{
    if (m_config.tenant.mode == KivsTenantMode::Multi)
        return validateSuperAdmin(user, err, status);
    // The corp still has to pass the check, but this gate answers only yes or no, so the resolved
    // value is dropped.
    QString ignored;
    return validateAdminRequest(user, body, &ignored, err, status);
}

bool KivsAdminGate::validateUserManagerRequest(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                               QString *err, int *status) const
{
    if (!validateCorpRequest(user, body, corpId, err, status))
        return false;
    QString permErr;
    if (KivsPermissionService(m_config, m_db).hasPermission(user, QStringLiteral("user:manage"), &permErr))
        return true;
    // An error reported by the permission lookup replaces the general code, yet the status stays
    // 403 either way.
    kivsFail(err, status, permErr.isEmpty() ? QStringLiteral("permission_denied") : permErr, 403);
    return false;
}

// Outside mode "multi" the body's "corpId" is not read at all: the configured corp is used and
// then compared with the caller's own. `corpId` must not be null, and it is already filled when
// the tenant lookup that follows refuses.
bool KivsAdminGate::resolveSenderScope(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                       qint64 *tenantId, QString *err, int *status) const
{
    const QString corp = m_config.tenant.mode == KivsTenantMode::Multi
                             ? kivsReqString(body, QStringLiteral("corpId"), user.corpId)
                             : m_config.tenant.corpId;
    if (corp.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_corp_id"), 400);
    if (!kivsIsPlatformActor(m_config, user) && corp != user.corpId)
        return kivsFailed(err, status, QStringLiteral("forbidden"), 403);
    *corpId = corp;
    return resolveAdminTenantScope(m_db, m_config, user, corp, tenantId, err, status);
}

bool resolveAdminTenantScope(QSqlDatabase db, const KivsConfig &config, const AuthUser &user, const QString &corpId,
                             qint64 *tenantId, QString *err, int *status)
{
    QString lookupErr;
    int lookupStatus = 200;
    // Only a platform actor costs a database lookup; everyone else brings the tenant id along.
    // `lookupErr` therefore stays empty for them, which is how the end of the function tells a
    // refused lookup from an account without a tenant.
    const qint64 id = kivsIsPlatformActor(config, user) ? kivsActiveTenantIdOrRefuse(db, corpId, &lookupErr, &lookupStatus)
                                                         : user.tenantId;
    if (id > 0) {
        if (tenantId)
            *tenantId = id;
        return true;
    }
    if (!err)
        return false;
    if (!lookupErr.isEmpty())
        kivsFail(err, status, lookupErr, lookupStatus);
    else
        kivsFail(err, status, QStringLiteral("missing_tenant_id"), 403);
    return false;
}

QString primaryId(const QJsonObject &body)
{
    // The first key that yields text wins. {"id": 12.9} gives "12", {"id": 0} gives "0", and
    // {"id": "  ", "username": "kim"} gives "kim" because a blank string counts as absent.
    for (const char *key : {"id", "username"}) {
        const QJsonValue v = body.value(QLatin1String(key));
        QString text;
        if (v.isString())
            text = v.toString().trimmed();
        else if (v.isDouble())
            text = QString::number(static_cast<qint64>(std::trunc(v.toDouble())));
        if (!text.isEmpty())
            return text;
    }
    return kivsReqString(body, QStringLiteral("userId"));
}

