// KivsDashboardService: six small read-only views of the caller's tenant for its auditors and
// administrators (the routes require "audit:read"): a summary, the flow by target type, risk
// indicators, compliance settings, items waiting for remediation and report volumes. Each view is
// a handful of counts over the tables of other subsystems (task, task_file, audit_event,
// xfer_diagnostic, access_policy, file_outbound_policy, audit_retention_policy), computed when
// asked for and wrapped in an envelope that says whether there is anything to show. Writes
// nothing. Built per request from the configuration and the request's connection.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <cstddef>

class KivsDashboardService {
public:
    KivsDashboardService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsDashboardService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // The only scope of every view.
    static qint64 tenantIdFor(const AuthUser &user);
    // A caller of a tenant; else "permission_denied" 403.
    static bool validate(const AuthUser &user, QString *err, int *status);
    // {"status": "ready" when the data holds a non-zero number or a non-empty array or object,
    // else "empty"; "generatedAt"; "data"}.
    static QJsonObject envelope(const QJsonObject &data);

    // "SELECT COUNT(*) FROM table WHERE condition" bound in order; 0 with
    // "dashboard_count_failed:<table>:<database text>" when it fails or yields no row. The table
    // and the condition are constants of this service, never input.
    qint64 countWhere(const char *table, const char *condition, const QVariantList &binds, QString *err) const;

    QJsonObject summary(const AuthUser &user, QString *err, int *status) const;
    // {"rows": one per target type of the tenant's tasks, the most tasks first}.
    QJsonObject flow(const AuthUser &user, QString *err, int *status) const;
    QJsonObject risk(const AuthUser &user, QString *err, int *status) const;
    QJsonObject compliance(const AuthUser &user, QString *err, int *status) const;
    QJsonObject remediation(const AuthUser &user, QString *err, int *status) const;
    QJsonObject reports(const AuthUser &user, QString *err, int *status) const;

private:
    struct Count;
    template <std::size_t N>
    QJsonObject countView(const AuthUser &user, const Count (&counts)[N], QString *err, int *status) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
