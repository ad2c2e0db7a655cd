// KivsSystemDiagnosticsService: the administrators' health view of a node. Everyone holding
// "system:diagnostics" sees job queues, tasks, modules and sign-in activity; a node administrator
// (a platform administrator, or any holder on a single-tenant node) also the node's identity, the
// database file and schema, the workers with the server's readiness flags, the main switches and
// the storage volumes; a tenant administrator the tenant's own storage status, without server
// paths or internal error texts. Reads only; one object per request.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsSystemDiagnosticsService {
public:
    KivsSystemDiagnosticsService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsSystemDiagnosticsService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // 403 without the permission (or, in tenant scope, without a tenant); 500
    // "system_diagnostics_unavailable" when a summary's query fails (the detail goes to the log).
    QJsonObject read(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
