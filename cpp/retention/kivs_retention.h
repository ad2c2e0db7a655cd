// KivsRetentionService: the one service class of audit retention, legal holds and the audit and
// operation-log export jobs, and of the content-lifecycle operations an administrator calls (tenant
// storage policy and status, content clean-up control, user cache). An object lives for one
// request, one maintenance pass or one export run, on the caller's connection; it holds a
// reference to the configuration and the handle and nothing else.
//
// This file holds the class and its three access checks (kivs_retention.cpp); the operations are
// grouped below by the file that holds them. Tables written are named with each group.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsRetentionService {
public:
    KivsRetentionService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsRetentionService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- access checks (kivs_retention.cpp) -------------------------------------------------
    // A tenant's administrator: tenant id above 0 and role exactly "admin"; else 403
    // "permission_denied". Reads no table.
    bool requireAdmin(const AuthUser &user, QString *err, int *status) const;
    // The permission test of the permission service; every refusal is 403 with its reason (or
    // "permission_denied" when it gives none).
    bool requirePermission(const AuthUser &user, const QString &permissionKey, QString *err, int *status) const;
    // The corp a request names (trimmed; empty falls back to the user's, then the configured one)
    // must be the caller's own, the configured one in single-tenant mode, and the caller must have
    // a tenant. 400 "missing_corp_id" when no corp is known, else 403 "permission_denied".
    bool validateTenantScope(const AuthUser &user, const QString &requestedCorpId, QString *corpId,
                             qint64 *tenantId, QString *err, int *status) const;

    // ---- content lifecycle: storage policy, clean-up control, user cache ----------------------
    // Tenant storage policy and status (kivs_retention_storage.cpp): tenant_storage_policy.
    // A caller who may drive storage and clean-up: a tenant's "admin", or a platform "admin" when
    // the node serves several tenants; else 403 "permission_denied".
    bool requireCleanupAdmin(const AuthUser &user, QString *err, int *status) const;
    // The tenant a storage or clean-up request acts for: a platform administrator of a
    // multi-tenant node names an active tenant by "corpId"; everyone else acts for their own.
    bool resolveStorageTenant(const AuthUser &user, const QString &requestedCorpId, QString *corpId,
                              qint64 *tenantId, QString *err, int *status) const;
    QJsonObject storagePolicy(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject storagePolicyMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject storageStatus(const AuthUser &user, QString *err, int *status) const;

    // Content clean-up control (kivs_retention_cleanup.cpp): plans through KivsContentLifecycle.
    // A dry run runs the expiry sweep and builds (or resumes) the tenant's manual plan; an execute
    // releases a ready plan after the confirmation phrase. Both hold the content-lifecycle mutex.
    QJsonObject contentCleanupDryRun(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject contentCleanupExecute(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject contentCleanupStatus(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // The scheduled pass (kivs_retention_lifecycle_pass.cpp): the expiry sweep, then one
    // background plan per tenant, built and executed. 0 when switched off, else the number of
    // tenants whose plan was built; -1 when that is 0 and the pass failed.
    int runScheduledContentLifecycleCleanup(QString *err) const;

    // User cache (kivs_retention_user_cache.cpp): the caller's prepared, plain and preview copies.
    QJsonObject userCacheSummary(const AuthUser &user, QString *err, int *status) const;
    QJsonObject userCacheClear(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // There is no scheduled user-cache clean-up: answers 0 and touches nothing.
    int runScheduledFileCacheCleanup(QString *err) const;


    // ---- audit retention policies, legal holds and retention runs ---------------------------


    // ---- audit and operation-log export jobs -----------------------------------------------


private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
