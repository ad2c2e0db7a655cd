// KivsAdminTenantService: the tenants of the platform (tenant_corp, with the quota of
// tenant_storage_policy) and the tenants' bindings to peer nodes (tenant_node_visibility): who may
// see a peer node and under which alias, and the list of destination nodes a sender picks from. A
// tenant is never removed, only disabled; a binding is never removed, so it applies again when a
// deleted node comes back under the same id. Tenants are the platform administrators' (tenant
// mode "multi"); a tenant's administrator names the nodes the platform shows it. Writes
// tenant_corp, tenant_storage_policy.quota_bytes and tenant_node_visibility, and through the
// identity layer the idle time of a re-enabled tenant's accounts.
//
// The administration owns tenant_storage_policy: the retention settings change the rest of a
// tenant's row through kivsWriteTenantStoragePolicy.
#pragma once
#include "admin/kivs_admin_gate.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsAdminTenantService {
public:
    KivsAdminTenantService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAdminTenantService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Platform administrators only: create, change, disable and list tenants.
    QJsonObject tenantAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject tenantMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject tenantDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject tenantSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // A tenant's binding to a peer node (alias, visible) and the tenant's view of the peer nodes.
    QJsonObject tenantNodeMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject tenantNodeSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // The enabled peer nodes a user of the tenant may send to (in "multi" mode only visible ones).
    QJsonObject destinationNodeSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsAdminGate m_gate;
};

// The storage policy of one tenant: its quota and the day counts new tasks copy.
struct KivsTenantStoragePolicy {
    qint64 quotaBytes = 0;
    int incompleteUploadDays = 0;
    int pendingApprovalFileDays = 0;
    int completedFileDays = 0;
    int crossNodeCapacityWaitDays = 0;
};
// Writes the whole policy of the tenant's row inside the caller's transaction, if any; `rows`
// receives the number of rows changed (0: the tenant has no row). False with the database's text.
bool kivsWriteTenantStoragePolicy(QSqlDatabase db, qint64 tenantId, const QString &corpId,
                                  const KivsTenantStoragePolicy &policy, qint64 now, int *rows, QString *dbErr);
