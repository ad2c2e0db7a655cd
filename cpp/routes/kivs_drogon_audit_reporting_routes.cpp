// The audit-reporting area: audit searches, alert policies and alert events, and the
// administrators' operation log (a bearer session; the service admits tenant administrators only).
#include "admin/kivs_admin_service.h"
#include "audit/kivs_alert.h"
#include "audit/kivs_audit.h"
#include "routes/kivs_drogon_route_tables.h"

KivsRouteTable kivsAuditReportingRoutes()
{
    return {
        {"/api/v2/audit-reporting/audit-logs/search", KivsDrogonPost, kivsBind(&KivsAuditService::auditSrh)},
        {"/api/v2/audit-reporting/audit-logs/read", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsAuditService::auditEventTypes)},
        {"/api/v2/audit-reporting/alert-policies/read", KivsDrogonPost, kivsBind(&KivsAlertService::policiesRead)},
        {"/api/v2/audit-reporting/alert-policies/update", KivsDrogonPost, kivsBind(&KivsAlertService::policiesUpdate)},
        {"/api/v2/audit-reporting/alert-events/search", KivsDrogonPost, kivsBind(&KivsAlertService::eventsSearch)},
        {"/api/v2/audit-reporting/operation-logs/search", KivsDrogonGet | KivsDrogonPost,
         kivsBind(&KivsAdminService::logSrh), KivsRouteBodyRequired},
    };
}
