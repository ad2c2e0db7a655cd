// KivsAdminGate: who may use the administration, shared by every administration service. Each
// check reads the request's "corpId" against the caller and the tenant mode and answers false with
// the refusal's code and status ("missing_corp_id" 400, "forbidden" / "permission_denied" /
// "missing_tenant_id" 403, the tenant lookup's refusal). Reads only; writes nothing.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsAdminGate {
public:
    KivsAdminGate(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAdminGate(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // The corp the request names: a platform actor must name one; anyone else works in its own
    // (the configured one in mode "single" when none is named).
    bool validateCorpRequest(const AuthUser &user, const QJsonObject &body, QString *corpId, QString *err,
                             int *status) const;
    // The same, and the caller is a platform actor or an administrator of its tenant.
    bool validateAdminRequest(const AuthUser &user, const QJsonObject &body, QString *corpId, QString *err,
                              int *status) const;
    bool validateSuperAdmin(const AuthUser &user, QString *err, int *status) const;
    // In tenant mode "multi" a platform administrator, otherwise an administrator of the corp.
    bool validateSystemAdmin(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // The corp of the request, and the caller holds "user:manage".
    bool validateUserManagerRequest(const AuthUser &user, const QJsonObject &body, QString *corpId, QString *err,
                                    int *status) const;
    // The corp a sender works in ("corpId", else the caller's; the configured one in mode
    // "single"; only its own unless a platform administrator) and its tenant.
    bool resolveSenderScope(const AuthUser &user, const QJsonObject &body, QString *corpId, qint64 *tenantId,
                            QString *err, int *status) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// A platform actor works in the tenant of the corp it named, everyone else in its own tenant.
bool resolveAdminTenantScope(QSqlDatabase db, const KivsConfig &config, const AuthUser &user, const QString &corpId,
                             qint64 *tenantId, QString *err, int *status);

// The account or node a request addresses: "id", else "username" (a string, or a number read as a
// whole number), else "userId".
QString primaryId(const QJsonObject &body);
