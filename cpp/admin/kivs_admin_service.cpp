/*
 * Decides whether an administration request may go ahead and in which corp and tenant, and reads
 * ids and page sizes from its JSON body. The admin and user-manager gates both run the corp gate
 * first and add a role or permission check. On refusal a gate returns false with an error code and
 * HTTP status; on success the corp gate hands back the corp to work in. That corp then feeds the
 * tenant lookup, which platform actors go through while other users keep the tenant of their own
 * account. Nothing here writes to the database.
 */
#include "admin/kivs_admin_service.h"

#include "db/kivs_db_tenant.h"

#include "base/kivs_error.h"

#include "base/kivs_http.h"
#include "identity/kivs_permission_service.h"
#include "base/kivs_request_context.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QVariant>

#include <cmath>

namespace {

// A JSON number that is an integer fitting 32 bits; otherwise absent.
bool int32From(const QJsonObject &body, const char *key, int *out)
{
    const QJsonValue v = body.value(QLatin1String(key));
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // The range is tested before the cast because converting an out-of-range double to int is
    // undefined. 3.0 passes as 3; 3.5 and 2147483648 fail and leave `out` as it was.
    if (d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0)
        return false;
    *out = static_cast<int>(d);
    return true;
}

} // namespace

KivsAdminService::KivsAdminService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

bool KivsAdminService::validateCorpRequest(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                           QString *err, int *status) const
{
    if (status)
        *status = 200;
    const QJsonValue v = body.value(QStringLiteral("corpId"));
    QString corp = v.isString() ? v.toString() : QString();
    // A platform actor may work in any corp but must name it, since no default applies. A "corpId"
    // that is not a string counts as missing.
    if (kivsIsPlatformActor(m_config, user)) {
        if (corp.isEmpty()) {
            kivsFail(err, status, QStringLiteral("missing_corp_id"), 400);
            return false;
        }
    } else {
        // Only in mode "single" does a missing corp fall back to the configured one; otherwise it
        // is a 400.
        const bool single = kivsTenantModeName(m_config) == QLatin1String("single");
        if (corp.isEmpty() && single)
            corp = m_config.tenant.corpId;
        if (corp.isEmpty()) {
            kivsFail(err, status, QStringLiteral("missing_corp_id"), 400);
            return false;
        }
        // In mode "single" the corp must equal both the configured one and the user's own, so a
        // user of another corp is refused even when "corpId" is left out.
        if ((single && corp != m_config.tenant.corpId) || corp != user.corpId) {
            kivsFail(err, status, QStringLiteral("forbidden"), 403);
            return false;
        }
    }
    if (corpId)
        *corpId = corp;
    return true;
}

bool KivsAdminService::validateAdminRequest(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                            QString *err, int *status) const
{
    // The corp check comes first, so a wrong corp answers "forbidden" before the role is looked
    // at. `corpId` is already filled when the role check fails; use it only after true.
    if (!validateCorpRequest(user, body, corpId, err, status))
        return false;
    if (kivsIsPlatformActor(m_config, user) || kivsIsTenantAdminActor(user))
        return true;
    kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    return false;
}

bool KivsAdminService::validateSuperAdmin(const AuthUser &user, QString *err, int *status) const
{
    KivsRequestContext ctx;
    return kivsRequirePlatformContext(m_config, user, &ctx, err, status);
}

bool KivsAdminService::validateSystemAdmin(const AuthUser &user, const QJsonObject &body, QString *err,
                                           int *status) const
{
    // In mode "multi" the body plays no part; otherwise its corp must pass the corp gate too.
    if (kivsTenantModeIsMulti(m_config))
        return validateSuperAdmin(user, err, status);
    QString ignored;
    return validateAdminRequest(user, body, &ignored, err, status);
}

bool KivsAdminService::validateUserManagerRequest(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                                  QString *err, int *status) const
{
    if (!validateCorpRequest(user, body, corpId, err, status))
        return false;
    QString permErr;
    if (KivsPermissionService(m_config, m_db).hasPermission(user, QStringLiteral("user:manage"), &permErr))
        return true;
    // The permission check's own error text, if it left one, replaces "permission_denied"; the
    // status is 403 either way.
    kivsFail(err, status, permErr.isEmpty() ? QStringLiteral("permission_denied") : permErr, 403);
    return false;
}

// Returns 0 both for a failed lookup (500) and for an unknown corp (404), so callers test for an
// id above 0 and read the reason from `err` and `status`.
qint64 tenantIdForCorp(QSqlDatabase db, const QString &corpId, QString *err, int *status)
{
    QString dbErr;
    const qint64 id = kivsActiveTenantId(db, corpId, &dbErr);
    if (id < 0) {
        kivsFail(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(dbErr), 500);
        return 0;
    }
    if (id == 0)
        kivsFail(err, status, QStringLiteral("corp_not_found"), 404);
    return id;
}

bool resolveAdminTenantScope(QSqlDatabase db, const KivsConfig &config, const AuthUser &user, const QString &corpId,
                             qint64 *tenantId, QString *err, int *status)
{
    QString lookupErr;
    int lookupStatus = 200;
    const qint64 id = kivsIsPlatformActor(config, user) ? tenantIdForCorp(db, corpId, &lookupErr, &lookupStatus)
                                                         : user.tenantId;
    if (id > 0) {
        if (tenantId)
            *tenantId = id;
        return true;
    }
    if (!err)
        return false;
    // A lookup error can only come from the platform actor's branch; an empty one means the user's
    // own account has no tenant.
    if (!lookupErr.isEmpty())
        kivsFail(err, status, lookupErr, lookupStatus);
    else
        kivsFail(err, status, QStringLiteral("missing_tenant_id"), 403);
    return false;
}

// A missing, non-numeric or fractional "pageRow" gives 25, while an integer outside 1 to 500 gives
// 0 with "bad_page_row". 0 is never a valid size, so callers can test for it.
int pageRowFrom(const QJsonObject &body, QString *err)
{
    int v = 25;
    if (!int32From(body, "pageRow", &v))
        return 25;
    if (v < 1 || v > 500) {
        if (err)
            *err = QStringLiteral("bad_page_row");
        return 0;
    }
    return v;
}

qint64 requestInt64(const QJsonObject &body, const QString &key)
{
    const QJsonValue v = body.value(key);
    if (v.isDouble()) {
        const double d = std::trunc(v.toDouble());
        // 9223372036854775808.0 is 2^63, the first value past qint64, so the upper bound is
        // strict. Written as negations, the tests also reject NaN.
        if (!(d < 9223372036854775808.0) || !(d >= -9223372036854775808.0))
            return -1;
        // A double holds integers exactly only up to 2^53, so 9007199254740993 would become
        // 9007199254740992. The variant keeps the exact value when the JSON stored an integer.
        const QVariant var = v.toVariant();
        return var.typeId() == QMetaType::LongLong ? var.toLongLong() : static_cast<qint64>(d);
    }
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        // Strings must be whole decimal numbers: " 42 " gives 42 but "2.9" gives -1, although the
        // JSON number 2.9 is cut to 2.
        return ok ? n : -1;
    }
    return -1;
}

// Takes the first non-empty of "id", "username" and "userId". A blank "id" does not stop the
// search: {"id": " ", "username": "amy"} gives "amy", and a numeric id 42 gives "42".
QString primaryId(const QJsonObject &body)
{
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

