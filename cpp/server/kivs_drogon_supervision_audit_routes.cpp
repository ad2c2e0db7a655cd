// The supervision and audit-reporting route table: audit searches, alert policies and alerts,
// and the crypto provider diagnostics.
#include "audit/kivs_alert.h"
#include "audit/kivs_audit.h"
#include "server/kivs_drogon_registrar.h"
#include "server/kivs_drogon_route_tables.h"
#include "server/kivs_drogon_service_dispatch.h"

namespace {

// Service has to be named at each use because no argument carries it, while Call is deduced from
// the lambda passed in.
template <class Service, class Call>
KivsDrogonHandler bodyHandler(const KivsConfig &config, Call call)
{
    // Both captures are copies, although config arrives as a reference. Each handler therefore
    // keeps its own configuration and does not depend on the caller's object staying alive, but it
    // also won't see a later change to it.
    return [config, call](const KivsDrogonRequestPtr &req, KivsDrogonCallback &&cb) {
        // The callback is moved on here, so nothing after this call may answer through cb.
        kivsDrogonCallBodyService<Service>(config, req, std::move(cb), call);
    };
}

} // namespace

// Since bodyHandler copies config, the reference needs to be valid only while this function runs.
void registerKivsDrogonBatch13SupervisionAuditRoutes(const KivsConfig &config)
{
    // The lambda's parameter order is the contract with kivsDrogonCallBodyService: service, user,
    // body, then the two out-pointers, which the service method fills itself.
    kivsDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/audit-reporting/audit-logs/search"),
        bodyHandler<KivsAuditService>(config, [](KivsAuditService &s, const AuthUser &u, const QJsonObject &b,
                                                 QString *e, int *st) { return s.auditSrh(u, b, e, st); }),
        KivsDrogonPost);
    // The body parameter is unnamed and dropped, so nothing a client sends in it reaches
    // auditEventTypes. This is also the one path here that accepts GET as well as POST.
    kivsDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/audit-reporting/audit-logs/read"),
        bodyHandler<KivsAuditService>(config, [](KivsAuditService &s, const AuthUser &u, const QJsonObject &,
                                                 QString *e, int *st) { return s.auditEventTypes(u, e, st); }),
        KivsDrogonGet | KivsDrogonPost);
    kivsDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/admin/crypto/provider-diagnostics/search"),
        bodyHandler<KivsAuditService>(config, [](KivsAuditService &s, const AuthUser &u, const QJsonObject &b,
                                                 QString *e, int *st) {
            return s.cryptoProviderDiagnostics(u, b, e, st);
        }),
        KivsDrogonPost);
    kivsDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/audit-reporting/alert-policies/read"),
        bodyHandler<KivsAlertService>(config, [](KivsAlertService &s, const AuthUser &u, const QJsonObject &b,
                                                 QString *e, int *st) { return s.policiesRead(u, b, e, st); }),
        KivsDrogonPost);
    // Reading and updating policies both use POST, so the path alone, not the HTTP method, selects
    // policiesUpdate over policiesRead.
    kivsDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/audit-reporting/alert-policies/update"),
        bodyHandler<KivsAlertService>(config, [](KivsAlertService &s, const AuthUser &u, const QJsonObject &b,
                                                 QString *e, int *st) { return s.policiesUpdate(u, b, e, st); }),
        KivsDrogonPost);
    kivsDrogonRegisterDeclaredHandler(
        QStringLiteral("/api/v2/audit-reporting/alert-events/search"),
        bodyHandler<KivsAlertService>(config, [](KivsAlertService &s, const AuthUser &u, const QJsonObject &b,
                                                 QString *e, int *st) { return s.eventsSearch(u, b, e, st); }),
        KivsDrogonPost);
}
