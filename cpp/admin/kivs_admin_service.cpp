#include "admin/kivs_admin_service.h"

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

void setFail(QString *err, int *status, const QString &code, int httpStatus)
{
    if (err)
        *err = code;
    if (status)
        *status = httpStatus;
}

// A JSON number that is an integer fitting 32 bits; otherwise absent.
bool int32From(const QJsonObject &body, const char *key, int *out)
{
    const QJsonValue v = body.value(QLatin1String(key));
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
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
    if (kivsIsPlatformActor(m_config, user)) {
        if (corp.isEmpty()) {
            setFail(err, status, QStringLiteral("missing_corp_id"), 400);
            return false;
        }
    } else {
        const bool single = kivsTenantModeName(m_config) == QLatin1String("single");
        if (corp.isEmpty() && single)
            corp = m_config.tenant.corpId;
        if (corp.isEmpty()) {
            setFail(err, status, QStringLiteral("missing_corp_id"), 400);
            return false;
        }
        if ((single && corp != m_config.tenant.corpId) || corp != user.corpId) {
            setFail(err, status, QStringLiteral("forbidden"), 403);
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
    if (!validateCorpRequest(user, body, corpId, err, status))
        return false;
    if (kivsIsPlatformActor(m_config, user) || kivsIsTenantAdminActor(user))
        return true;
    setFail(err, status, QStringLiteral("permission_denied"), 403);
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
    setFail(err, status, permErr.isEmpty() ? QStringLiteral("permission_denied") : permErr, 403);
    return false;
}

qint64 tenantIdForCorp(QSqlDatabase db, const QString &corpId, QString *err, int *status)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0"));
    q.addBindValue(corpId);
    if (!q.exec()) {
        setFail(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(q.lastError().text()), 500);
        return 0;
    }
    if (!q.next()) {
        setFail(err, status, QStringLiteral("corp_not_found"), 404);
        return 0;
    }
    return q.value(0).toLongLong();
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
    if (!lookupErr.isEmpty())
        setFail(err, status, lookupErr, lookupStatus);
    else
        setFail(err, status, QStringLiteral("missing_tenant_id"), 403);
    return false;
}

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
        if (!(d < 9223372036854775808.0) || !(d >= -9223372036854775808.0))
            return -1;
        const QVariant var = v.toVariant();
        return var.typeId() == QMetaType::LongLong ? var.toLongLong() : static_cast<qint64>(d);
    }
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : -1;
    }
    return -1;
}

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

QString likePattern(const QString &text)
{
    QString s = text;
    s.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    s.replace(QLatin1Char('%'), QLatin1String("\\%"));
    s.replace(QLatin1Char('_'), QLatin1String("\\_"));
    return QLatin1Char('%') + s + QLatin1Char('%');
}

qint64 parseTime(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return 0;
    for (const char *format : {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-ddTHH:mm:ss", "yyyy-MM-ddTHH:mm"}) {
        const QDateTime dt = QDateTime::fromString(t, QLatin1String(format));
        if (dt.isValid())
            return dt.toSecsSinceEpoch();
    }
    const QDateTime iso = QDateTime::fromString(t, Qt::ISODate);
    return iso.isValid() ? iso.toSecsSinceEpoch() : 0;
}
