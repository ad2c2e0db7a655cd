// KivsRetentionService: audit retention. Rules per (category, severity, sensitivity) slot of a
// corp (kivs_retention_policies.cpp, writes audit_retention_policy); legal holds that keep
// matching records past their expiry (same file, writes audit_legal_hold); runs that count and
// delete expired audit and alert records of a tenant (kivs_retention_runs.cpp, writes
// audit_retention_run and audit_retention_cursor; the expired audit_event and audit_alert_event
// rows are deleted through their owners, the database layer's audit writer and the alert service).
// Each change writes its own audit record in the same transaction.
//
// The folder's other services: KivsAuditExportService (kivs_audit_export.h, the audit and
// operation-log exports) and KivsStorageCleanupService (kivs_storage_cleanup.h, tenant storage
// policy, content clean-up control, user cache); all three check access through
// KivsRetentionAccess (kivs_retention_access.h). An object lives for one request or one
// maintenance pass, on the caller's connection; it holds a reference to the configuration and the
// handle and nothing else.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "retention/kivs_retention_access.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsRetentionService {
public:
    KivsRetentionService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsRetentionService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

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

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsRetentionAccess m_access;
};
