// KivsAuditExportService: the audit and operation-log exports of a tenant. Settings per corp and
// kind (writes audit_export_job, log_export_job), export jobs in the job queue (backend_job, types
// "audit_export" and "log_export") whose payload freezes the source tables' high-water ids, their
// runs on the background thread that write the CSV files below the kind's export root
// (dataRoot/audit-export, dataRoot/log-export) with an audit record of the outcome, and the
// verified download. Files: kivs_export_settings.cpp (settings, enqueue, result, download),
// kivs_export_files.cpp (the CSV writers), kivs_export_runs.cpp (runs). Access is checked through
// KivsRetentionAccess ("audit:read" and the tenant scope). An object lives for one request or one
// export run, on the caller's connection.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "content/kivs_download_grant.h"
#include "retention/kivs_retention_access.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsAuditExportService {
public:
    KivsAuditExportService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAuditExportService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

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
    KivsRetentionAccess m_access;
};
