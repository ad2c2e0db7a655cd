// The audit-reporting area: audit searches, alert policies and alert events, the administrators'
// operation log (a bearer session; the service admits tenant administrators only), audit retention
// rules, legal holds and retention runs, the audit and operation-log export jobs with their
// files, and the tenant dashboard's six views (holders of "audit:read"). The two filtered exports answer with their service's own response and the download with
// the file itself: those three are raw rows that pass the request gate here.
#include "admin/kivs_admin_searches.h"
#include "audit/kivs_alert.h"
#include "audit/kivs_audit.h"
#include "db/kivs_db_thread.h"
#include "org/kivs_dashboard.h"
#include "identity/kivs_request_gate.h"
#include "retention/kivs_retention.h"
#include "routes/kivs_drogon_route_tables.h"

#include <QUrl>
#include <QUrlQuery>

namespace {

// The caller admitted by the request gate and the thread's connection; else the refusal to send.
bool admitExportCall(const KivsConfig &config, const KivsDrogonRequest &request, AuthUser *user, KivsDb **db,
                     KivsDrogonResponse *refusal)
{
    QString err;
    int status = 200;
    if (!kivsAuthorizeRequest(config, kivsDrogonRequestMeta(request), user, &err, &status)) {
        *refusal = kivsDrogonJsonErr(err.isEmpty() ? QStringLiteral("unauthorized") : err, status);
        return false;
    }
    *db = kivsThreadDb(config, &err);
    if (!*db) {
        *refusal = kivsDrogonJsonErr(err, 500);
        return false;
    }
    return true;
}

// The query as the operations read it: a plus sign means a space (a literal one arrives as %2B).
QUrlQuery queryForRequest(const KivsDrogonRequest &request)
{
    return QUrlQuery(QString::fromUtf8(request.query).replace(QLatin1Char('+'), QStringLiteral("%20")));
}

// A filtered export: the operation decides its whole answer.
KivsRouteTarget exportRoute(KivsHttpResponse (KivsRetentionService::*operation)(const AuthUser &, const QUrlQuery &)
                                const)
{
    return kivsRaw([operation](const KivsConfig &config, const KivsDrogonRequest &request) {
        AuthUser user;
        KivsDb *db = nullptr;
        KivsDrogonResponse refusal;
        if (!admitExportCall(config, request, &user, &db, &refusal))
            return refusal;
        return kivsDrogonResponse((KivsRetentionService(config, db->db()).*operation)(user, queryForRequest(request)));
    });
}

// The download: the verified file, streamed from the disk as an attachment.
KivsDrogonResponse exportDownload(const KivsConfig &config, const KivsDrogonRequest &request)
{
    AuthUser user;
    KivsDb *db = nullptr;
    KivsDrogonResponse refusal;
    if (!admitExportCall(config, request, &user, &db, &refusal))
        return refusal;
    const QUrlQuery query = queryForRequest(request);
    const QString corpId = query.queryItemValue(QStringLiteral("corpId"), QUrl::FullyDecoded);
    const QString jobId = query.queryItemValue(QStringLiteral("jobId"), QUrl::FullyDecoded);
    KivsExportDownload download;
    QString err;
    int status = 200;
    if (!KivsRetentionService(config, db->db()).exportJobDownload(user, corpId, jobId, &download, &err, &status))
        return kivsDrogonJsonErr(err, status);
    KivsDrogonResponse r;
    r.status = 200;
    r.contentType = "text/csv; charset=utf-8";
    r.bodyFile = download.filePath;
    r.headers = {{"Content-Disposition", "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(download.fileName)},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"}};
    return r;
}

} // namespace

KivsRouteTable kivsAuditReportingRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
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
         exportRoute(&KivsRetentionService::auditExport)},
        {"/api/v2/audit-reporting/export-jobs/audit-export-job", getPost,
         kivsBind(&KivsRetentionService::auditExportJob)},
        {"/api/v2/audit-reporting/export-jobs/update-audit-export-job-mod", getPost,
         kivsBind(&KivsRetentionService::auditExportJobMod)},
        {"/api/v2/audit-reporting/export-jobs/run-audit-export-run", getPost,
         kivsBind(&KivsRetentionService::auditExportRun)},
        {"/api/v2/audit-reporting/export-jobs/export-log-export", getPost,
         exportRoute(&KivsRetentionService::logExport)},
        {"/api/v2/audit-reporting/export-jobs/result/read", getPost, kivsBind(&KivsRetentionService::exportJobResult)},
        {"/api/v2/audit-reporting/export-jobs/download", KivsDrogonGet, kivsRaw(&exportDownload)},
        {"/api/v2/audit-reporting/export-jobs/log-export-job", getPost, kivsBind(&KivsRetentionService::logExportJob)},
        {"/api/v2/audit-reporting/export-jobs/update-log-export-job-mod", getPost,
         kivsBind(&KivsRetentionService::logExportJobMod)},
        {"/api/v2/audit-reporting/export-jobs/run-log-export-run", getPost,
         kivsBind(&KivsRetentionService::logExportRun)},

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
