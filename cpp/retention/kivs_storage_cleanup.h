// KivsStorageCleanupService: the content-lifecycle operations an administrator calls, and the
// scheduled pass that runs them unattended. Tenant storage policy and status
// (kivs_retention_storage.cpp; the policy row is the administration's, written through
// kivsWriteTenantStoragePolicy); content clean-up control (kivs_retention_cleanup.cpp: plans
// through KivsContentCleanup, which writes maintenance_cleanup_plan and its items); the scheduled
// pass (kivs_retention_lifecycle_pass.cpp: the expiry sweep, then one background plan per tenant);
// a user's cache of prepared, plain and preview copies (kivs_retention_user_cache.cpp: released
// through the content ledger). Access is checked here (requireCleanupAdmin, resolveStorageTenant)
// and through KivsRetentionAccess. An object lives for one request or one maintenance pass, on the
// caller's connection.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "retention/kivs_retention_access.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsStorageCleanupService {
public:
    KivsStorageCleanupService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsStorageCleanupService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- Tenant storage policy and status (kivs_retention_storage.cpp) ----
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

    // ---- Content clean-up control (kivs_retention_cleanup.cpp) ----
    // A dry run runs the expiry sweep and builds (or resumes) the tenant's manual plan; an execute
    // releases a ready plan after the confirmation phrase. Both hold the content-lifecycle mutex.
    QJsonObject contentCleanupDryRun(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject contentCleanupExecute(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject contentCleanupStatus(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // The scheduled pass (kivs_retention_lifecycle_pass.cpp): the expiry sweep, then one
    // background plan per tenant, built and executed. 0 when switched off, else the number of
    // tenants whose plan was built; -1 when that is 0 and the pass failed.
    int runScheduledContentLifecycleCleanup(QString *err) const;

    // ---- User cache (kivs_retention_user_cache.cpp) ----
    // The caller's prepared, plain and preview copies.
    QJsonObject userCacheSummary(const AuthUser &user, QString *err, int *status) const;
    QJsonObject userCacheClear(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // There is no scheduled user-cache clean-up: answers 0 and touches nothing.
    int runScheduledFileCacheCleanup(QString *err) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsRetentionAccess m_access;
};
