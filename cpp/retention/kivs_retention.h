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
#include "base/kivs_http.h"
#include "content/kivs_download_grant.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QUrlQuery>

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
    // The permission, then the tenant scope of the corp the request names: what an operation on the
    // caller's own tenant checks before its first statement.
    bool requireScopedPermission(const AuthUser &user, const QString &permissionKey, const QString &requestedCorpId,
                                 QString *corpId, qint64 *tenantId, QString *err, int *status) const;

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

    // Content clean-up control (kivs_retention_cleanup.cpp): plans through KivsContentCleanup.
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
    // Rules per (category, severity, sensitivity) slot of a corp (kivs_retention_policies.cpp,
    // writes audit_retention_policy); legal holds that keep matching records past their expiry
    // (same file, writes audit_legal_hold); runs that count and delete expired audit and alert
    // records of a tenant (kivs_retention_runs.cpp, writes audit_retention_run and
    // audit_retention_cursor, deletes audit_event and audit_alert_event rows). Each change writes
    // its own audit record in the same transaction.
    QJsonObject retentionPolicy(const AuthUser &user, QString *err, int *status) const;
    QJsonObject retentionPolicyMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject auditLegalHoldCreate(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject auditLegalHoldRelease(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject auditLegalHoldSearch(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // One run for one tenant: a dry run counts only (reads in bounded read-only batches, then
    // writes its "ready" run row); an executing run deletes up to `batchLimit` (100..5000) rows
    // per table from the tenant's cursor on, in one write transaction. Empty with `err` on failure.
    QJsonObject auditRetentionRun(qint64 tenantId, const QString &corpId, bool manual, qint64 actingUserId,
                                  bool execute, int batchLimit, QString *err) const;
    QJsonObject auditRetentionDryRun(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject auditRetentionStatus(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // An executing run (batch 1000) for every active tenant; the number that succeeded, -1 when
    // none did or the tenants cannot be listed. Failures are recorded on the tenant's cursor.
    int runScheduledAuditRetention(QString *err) const;


    // ---- audit and operation-log export jobs -----------------------------------------------
    // Settings per corp and kind (writes audit_export_job, log_export_job), export jobs in the job
    // queue (backend_job, types "audit_export" and "log_export") whose payload freezes the source
    // tables' high-water ids, their runs on the background thread that write the CSV files below
    // the kind's export root (dataRoot/audit-export, dataRoot/log-export) with an audit record of
    // the outcome, and the verified download. Files: kivs_export_settings.cpp (settings, enqueue,
    // result, download), kivs_export_files.cpp (the CSV writers), kivs_export_runs.cpp (runs).
    QJsonObject auditExportJob(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject logExportJob(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject auditExportJobMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject logExportJobMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject auditExportRun(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject logExportRun(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // The filtered exports of the query's filter (the row reads only the query, a plus sign as a
    // space): the queued job's state with "directExport" true.
    QJsonObject auditExport(const AuthUser &user, const QJsonObject &query, QString *err, int *status) const;
    QJsonObject logExport(const AuthUser &user, const QJsonObject &query, QString *err, int *status) const;
    QJsonObject exportJobResult(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/audit-reporting/export-jobs/download?jobId=...&corpId=...": a succeeded job's file,
    // after re-checking its place, size and digest, as a whole CSV attachment.
    KivsDownloadGrant exportJobDownload(const AuthUser &user, const QJsonObject &query) const;
    // The pending-export timer: every due job of both kinds (at most `limit` each). The number run,
    // -1 with `err` when anything failed.
    int processPendingExports(const QString &owner, int limit, QString *err) const;
    // The maintenance pass: due jobs of the kind, then the scheduled export of each enabled tenant
    // that is due. -1 only when the jobs or tenants cannot be listed.
    int runScheduledAuditExports(QString *err) const;
    int runScheduledLogExports(QString *err) const;


private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
