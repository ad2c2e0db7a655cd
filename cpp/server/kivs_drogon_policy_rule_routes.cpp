/*
 * Turns HTTP requests for policy rules into calls on KivsPolicyService and puts the handlers on
 * their paths. Seven routes share one generic handler that differs only in the service method it
 * is bound to; the preview route has its own, because it writes an audit event after the service
 * has answered. Both kinds run through kivsDrogonCallBodyService, and errors travel back through
 * the error string and status the service method fills.
 */
#include "server/kivs_drogon_policy_rule_routes.h"

#include "audit/kivs_audit.h"
#include "server/kivs_drogon_registrar.h"
#include "server/kivs_drogon_service_dispatch.h"
#include "policy/kivs_policy.h"

namespace {

using Op = QJsonObject (KivsPolicyService::*)(const AuthUser &, const QJsonObject &, QString *, int *);

// Binds one service method to a handler, so a new plain route needs only a row in the table below,
// provided its method has the Op signature.
KivsDrogonHandler policyHandler(const KivsConfig &config, Op op)
{
    // Captured by value: the handler is called long after registration has returned, when
    // references to these parameters would dangle.
    return [config, op](const KivsDrogonRequestPtr &req, KivsDrogonCallback &&cb) {
        kivsDrogonCallBodyService<KivsPolicyService>(
            config, req, std::move(cb),
            [op](KivsPolicyService &s, const AuthUser &u, const QJsonObject &b, QString *e, int *st) {
                return (s.*op)(u, b, e, st);
            });
    };
}

// A successful preview is also recorded as its own audit event, so the decision an administrator
// tried out can be traced.
KivsDrogonHandler previewHandler(const KivsConfig &config)
{
    return [config](const KivsDrogonRequestPtr &req, KivsDrogonCallback &&cb) {
        kivsDrogonCallBodyService<KivsPolicyService>(
            config, req, std::move(cb),
            [config, req](KivsPolicyService &s, const AuthUser &u, const QJsonObject &b, QString *e, int *st) {
                const QJsonObject answer = s.policyPreview(u, b, e, st);
                // An error set by the service ends the preview here, so a refused or failed
                // preview leaves no policy.preview event.
                if (!e->isEmpty())
                    return answer;
                const QString effect = answer.value(QStringLiteral("effect")).toString();
                const bool deny = effect == QLatin1String("deny");
                AuditEvent ev;
                ev.eventType = QStringLiteral("policy.preview");
                // The severity follows the outcome, not only a denial: effect "deny" gives warning
                // with permission_denied, while another effect with auditOnly true gives warning
                // with an empty error code.
                ev.severity = (deny || answer.value(QStringLiteral("auditOnly")).toBool()) ? QStringLiteral("warning")
                                                                                          : QStringLiteral("info");
                ev.status = effect;
                ev.errorCode = deny ? QStringLiteral("permission_denied") : QString();
                ev.details = answer;
                ev.corpId = u.corpId;
                ev.tenantId = u.tenantId;
                ev.userId = u.userId;
                ev.username = u.username;
                ev.nodeId = config.nodeId;
                ev.sourceIp = kivsDrogonSourceIp(*req);
                // The audit step keeps its own error strings. Writing to e instead would turn a
                // preview that succeeded into an error because its audit record failed.
                QString dbErr;
                KivsDb *db = kivsDrogonThreadDb(config, &dbErr);
                QString auditErr;
                // The null check must come first, as db is dereferenced right after it. The log
                // then takes dbErr when there was no database and auditErr when the write failed.
                if (!db || !KivsAuditService(config, db->db()).writeAuditEvent(ev, &auditErr))
                    qWarning("policy preview audit failed err=%s", qUtf8Printable(db ? auditErr : dbErr));
                return answer;
            });
    };
}

} // namespace

void registerKivsDrogonPolicyRuleRoutes(const KivsConfig &config)
{
    const unsigned methods = KivsDrogonGet | KivsDrogonPost;
    const struct {
        const char *path;
        Op op;
    } routes[] = {
        {"/api/v2/policies/policy-rules/search", &KivsPolicyService::policySrh},
        {"/api/v2/policies/policy-rules/create", &KivsPolicyService::policyAdd},
        {"/api/v2/policies/policy-rules/update", &KivsPolicyService::policyMod},
        {"/api/v2/policies/policy-rules/delete", &KivsPolicyService::policyDel},
        {"/api/v2/policies/policy-rules/enable", &KivsPolicyService::policyEnable},
        {"/api/v2/policies/policy-rules/reorder", &KivsPolicyService::policyReorder},
        {"/api/v2/policies/policy-rules/read-catalog", &KivsPolicyService::policyCatalog},
    };
    for (const auto &r : routes)
        kivsDrogonRegisterDeclaredHandler(QString::fromLatin1(r.path), policyHandler(config, r.op), methods);
    // Kept out of the table because its handler is not a bare Op; listing policyPreview there
    // would drop the audit event.
    kivsDrogonRegisterDeclaredHandler(QStringLiteral("/api/v2/policies/policy-rules/preview"), previewHandler(config),
                                      methods);
}
