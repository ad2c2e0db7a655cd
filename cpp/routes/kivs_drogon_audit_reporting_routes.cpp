// The audit-reporting area: audit searches, alert policies and alert events, the administrators'
// operation log (a bearer session; the service admits tenant administrators only), audit retention
// rules, legal holds and retention runs, the audit and operation-log export jobs with their
// files, and the tenant dashboard's six views (holders of "audit:read"). The two filtered exports
// and the download read only their query, a plus sign as a space; the download is a download row
// that answers the verified file itself.
#include "admin/kivs_admin_searches.h"
#include "audit/kivs_alert.h"
#include "audit/kivs_audit.h"
#include "org/kivs_dashboard.h"
#include "retention/kivs_audit_export.h"
#include "retention/kivs_retention.h"
#include "routes/kivs_drogon_route_tables.h"

// Builds the area's rows afresh and returns them by value; no handler runs here. A row holds the
// path, the mask of accepted methods, the bound handler and, where the default does not fit, flags
// on how the request's input is read. Handlers are pointers to members, so a renamed service
// method stops the build, while a path is plain text the compiler cannot check: clients depend on
// its exact spelling.
KivsRouteTable kivsAuditReportingRoutes()
{
    // The method constants are bits, so they combine with | into one mask. Most rows take this
    // pair, and two spell it out in place. The exceptions are deliberate to keep when editing: the
    // audit-log search, both alert-policy rows and the alert-event search accept POST alone, and
    // the export download accepts GET alone.
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    // The fourth value decides where a handler's input comes from. The operation-log search
    // demands a body, even though it also accepts GET. The retention policy read and the six
    // dashboard views ignore one. The two filtered exports and the download carry the query-only
    // flag. The download is also the one row bound with kivsBindDownload, since it answers a file
    // and not JSON. Audit and operation-log exports have parallel rows for export, job, change and
    // run, but share one result row and one download row.
    return {
        {"/api/v2/audit-reporting/audit-logs/search", KivsDrogonPost, kivsBind(&KivsAuditService::auditSrh)},
        {"/api/v2/audit-reporting/audit-logs/read", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsAuditService::auditEventTypes)},
        {"/api/v2/audit-reporting/alert-policies/read", KivsDrogonPost, kivsBind(&KivsAlertService::policiesRead)},
        {"/api/v2/audit-reporting/alert-policies/update", KivsDrogonPost, kivsBind(&KivsAlertService::policiesUpdate)},
        {"/api/v2/audit-reporting/alert-events/search", KivsDrogonPost, kivsBind(&KivsAlertService::eventsSearch)},
        {"/api/v2/audit-reporting/operation-logs/search", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsAdminTaskSearchService::logSrh), KivsRouteBodyRequired},

        {"/api/v2/audit-reporting/retention-policies/read", getPost, kivsBind(&KivsRetentionService::retentionPolicy),
         KivsRouteBodyIgnored},
        {"/api/v2/audit-reporting/retention-policies/update", getPost,
         kivsBind(&KivsRetentionService::retentionPolicyMod)},
        {"/api/v2/audit-reporting/legal-holds/create", getPost, kivsBind(&KivsRetentionService::auditLegalHoldCreate)},
        {"/api/v2/audit-reporting/legal-holds/release", getPost,
         kivsBind(&KivsRetentionService::auditLegalHoldRelease)},
        {"/api/v2/audit-reporting/legal-holds/search", getPost, kivsBind(&KivsRetentionService::auditLegalHoldSearch)},
        {"/api/v2/audit-reporting/retention-runs/dry-run", getPost,
         kivsBind(&KivsRetentionService::auditRetentionDryRun)},
        {"/api/v2/audit-reporting/retention-runs/status", getPost,
         kivsBind(&KivsRetentionService::auditRetentionStatus)},

        {"/api/v2/audit-reporting/export-jobs/export-audit-export", getPost,
         kivsBind(&KivsAuditExportService::auditExport), KivsRouteQueryOnly},
        {"/api/v2/audit-reporting/export-jobs/audit-export-job", getPost,
         kivsBind(&KivsAuditExportService::auditExportJob)},
        {"/api/v2/audit-reporting/export-jobs/update-audit-export-job-mod", getPost,
         kivsBind(&KivsAuditExportService::auditExportJobMod)},
        {"/api/v2/audit-reporting/export-jobs/run-audit-export-run", getPost,
         kivsBind(&KivsAuditExportService::auditExportRun)},
        {"/api/v2/audit-reporting/export-jobs/export-log-export", getPost,
         kivsBind(&KivsAuditExportService::logExport), KivsRouteQueryOnly},
        {"/api/v2/audit-reporting/export-jobs/result/read", getPost, kivsBind(&KivsAuditExportService::exportJobResult)},
        {"/api/v2/audit-reporting/export-jobs/download", KivsDrogonGet,
         kivsBindDownload(&KivsAuditExportService::exportJobDownload), KivsRouteQueryOnly},
        {"/api/v2/audit-reporting/export-jobs/log-export-job", getPost, kivsBind(&KivsAuditExportService::logExportJob)},
        {"/api/v2/audit-reporting/export-jobs/update-log-export-job-mod", getPost,
         kivsBind(&KivsAuditExportService::logExportJobMod)},
        {"/api/v2/audit-reporting/export-jobs/run-log-export-run", getPost,
         kivsBind(&KivsAuditExportService::logExportRun)},

        {"/api/v2/audit-reporting/dashboards/dashboard-summary", getPost, kivsBind(&KivsDashboardService::summary),
         KivsRouteBodyIgnored},
        {"/api/v2/audit-reporting/dashboards/dashboard-flow", getPost, kivsBind(&KivsDashboardService::flow),
         KivsRouteBodyIgnored},
        {"/api/v2/audit-reporting/dashboards/dashboard-risk", getPost, kivsBind(&KivsDashboardService::risk),
         KivsRouteBodyIgnored},
        {"/api/v2/audit-reporting/dashboards/dashboard-compliance", getPost,
         kivsBind(&KivsDashboardService::compliance), KivsRouteBodyIgnored},
        {"/api/v2/audit-reporting/dashboards/dashboard-remediation", getPost,
         kivsBind(&KivsDashboardService::remediation), KivsRouteBodyIgnored},
        {"/api/v2/audit-reporting/dashboards/dashboard-reports", getPost, kivsBind(&KivsDashboardService::reports),
         KivsRouteBodyIgnored},
    };
}
