/*
 * Decides whether a request passes its tenant's access rules, and checks who may administer those
 * rules. evaluateAccess takes the tenant's compiled rules from keptAccessRules, which fills a
 * per-thread cache through readAccessRules, then walks them in query order and stops at the first
 * rule that matches the request context. Role and group subjects are queried during the walk
 * through userHoldsRole and userInGroup, so membership is not part of the kept rules. Failure and
 * refusal are separate results: false means no decision was reached, while a deny is a true return
 * with its effect in the decision object.
 */
#include "policy/kivs_policy.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db_rule_cache.h"
#include "db/kivs_db_statement.h"
#include "permission/kivs_permission_check.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

using namespace kivspolicy;

namespace {

// One enabled access rule with its patterns, schedule and conditions compiled.
struct AccessRule {
    QString policyId;
    QString name;
    QString subjectType;
    // Kept raw beside the compiled pattern: role and group subjects compare it for equality in
    // SQL, while user subjects go through subjectPattern.
    QString subjectKey;
    Pattern subjectPattern;
    Pattern action;
    Pattern sourceIp;
    Schedule schedule;
    Conditions conditions;
    // False when compile() refused the stored text. The rule stays in the set so that
    // evaluateAccess can fail on it instead of silently passing it over.
    bool conditionsReadable = true;
    QString effect;
};

// A tenant's enabled access rules in evaluation order, compiled.
using AccessRuleSet = QList<AccessRule>;

bool readAccessRules(QSqlDatabase db, qint64 tenantId, AccessRuleSet *rules, QString *err)
{
    // The order here is the evaluation order, so it decides which rule wins: "USER-IP-" ids first,
    // then the lower priority number, with policy_id and id as tie-breaks that keep it repeatable.
    // Among ordinary rules, priority 10 is tried before 1000. COALESCE gives the compile steps
    // below an empty string where a column is NULL.
    KivsStatement q(db, "SELECT policy_id, name, subject_type, COALESCE(subject_key,''), COALESCE(action_key,''),"
                        " COALESCE(source_ip,''), COALESCE(timezone,''), COALESCE(schedule_json,''), effect,"
                        " COALESCE(conditions_json,'')"
                        " FROM access_policy WHERE tenant_id=? AND enabled=1"
                        " ORDER BY CASE WHEN policy_id LIKE 'USER-IP-%' THEN 0 ELSE 1 END, priority ASC,"
                        " policy_id ASC, id ASC");
    q->addBindValue(tenantId);
    if (!q->exec()) {
        kivsSetErr(err, QStringLiteral("policy_eval_failed:%1").arg(q->lastError().text()));
        return false;
    }
    while (q->next()) {
        AccessRule r;
        r.policyId = q->value(0).toString();
        r.name = q->value(1).toString();
        r.subjectType = q->value(2).toString();
        r.subjectKey = q->value(3).toString();
        r.subjectPattern = Pattern(r.subjectKey);
        r.action = Pattern(q->value(4).toString());
        r.sourceIp = Pattern(q->value(5).toString());
        // Column 7 holds the schedule and column 6 its time zone; the positions follow the SELECT
        // list, so both must change together.
        r.schedule = Schedule(jsonObjectFromText(q->value(7).toString()), q->value(6).toString());
        r.effect = q->value(8).toString();
        r.conditionsReadable = r.conditions.compile(q->value(9).toString());
        rules->append(std::move(r));
    }
    return true;
}

// The tenant's rule set, read and compiled once and kept until a rule table changes.
std::shared_ptr<const AccessRuleSet> keptAccessRules(QSqlDatabase db, qint64 tenantId, QString *err)
{
    // Each thread has its own cache, keyed by the tenant id. The lambda is what the cache calls to
    // read a tenant's rules; callers take a null result as a failed read.
    thread_local KivsRuleCache<AccessRuleSet> kept;
    return kept.get(
        db, QString::number(tenantId),
        [&](AccessRuleSet *out, QString *readErr) { return readAccessRules(db, tenantId, out, readErr); }, err);
}

} // namespace

namespace kivspolicy {

bool userHoldsRole(QSqlDatabase db, qint64 tenantId, qint64 userId, const QString &roleKey, bool *holds, QString *err)
{
    *holds = false;
    // Besides being assigned, the role must have status 0 and be built-in or owned by this tenant,
    // so an assignment to another tenant's role does not count. On a failed query *holds stays
    // false, and only the return value tells that from "not held".
    KivsStatement q(db, "SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id AND r.status=0"
                        " WHERE ur.user_id=? AND r.role_key=?"
                        " AND (r.scope='builtin' OR (r.scope='tenant' AND r.tenant_id=?)) LIMIT 1");
    q->addBindValue(userId);
    q->addBindValue(roleKey);
    q->addBindValue(tenantId);
    if (!q->exec()) {
        kivsSetErr(err, q->lastError().text());
        return false;
    }
    *holds = q->next();
    return true;
}

bool userInGroup(QSqlDatabase db, qint64 tenantId, qint64 userId, const QString &workspaceId, bool *member,
                 QString *err)
{
    *member = false;
    // A membership counts only while its status is 'active' and within this tenant; the workspace
    // id is compared exactly, not as a pattern.
    KivsStatement q(db, "SELECT 1 FROM project_workspace_member WHERE tenant_id=? AND user_id=?"
                        " AND workspace_id=? AND status='active' LIMIT 1");
    q->addBindValue(tenantId);
    q->addBindValue(userId);
    q->addBindValue(workspaceId);
    if (!q->exec()) {
        kivsSetErr(err, q->lastError().text());
        return false;
    }
    *member = q->next();
    return true;
}

} // namespace kivspolicy

KivsPolicyService::KivsPolicyService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

bool KivsPolicyService::resolveTenantIdForCorpId(const QString &corpId, qint64 *tenantId, QString *err) const
{
    // One tenant lookup for every service: the audit writer's.
    return KivsAuditService(m_config, m_db).resolveTenantIdForCorpId(corpId, tenantId, err);
}

bool KivsPolicyService::validateAdminRequest(const AuthUser &user, const QJsonObject &request, QString *corpIdOut,
                                             qint64 *tenantIdOut, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    const QString configuredCorp = kivsConfiguredCorpId(m_config);
    // The corp comes from the request, else from the caller, else from the configuration. Only
    // when all three are empty is the request refused with 400, before any permission is looked
    // up.
    QString corpId = reqString(request, QStringLiteral("corpId"), QString());
    if (corpId.isEmpty())
        corpId = user.corpId;
    if (corpId.isEmpty())
        corpId = configuredCorp;
    if (corpId.isEmpty()) {
        kivsSetErr(err, QStringLiteral("missing_corp_id"));
        kivsSetStatus(status, 400);
        return false;
    }
    QString permErr;
    if (!kivsHasPermission(m_config, m_db, user, QStringLiteral("policy:manage"), &permErr)) {
        kivsSetErr(err, permErr.isEmpty() ? QStringLiteral("permission_denied") : permErr);
        kivsSetStatus(status, 403);
        return false;
    }
    const KivsTenantMode mode = m_config.tenant.mode;
    qint64 tenantId = 0;
    // Only a platform user on a multi-tenant node may name another corp, so only here is the
    // tenant looked up from the corp. Everyone else gets the tenant of their own account.
    if (mode == KivsTenantMode::Multi && user.actorType == KivsActorType::Platform) {
        if (!resolveTenantIdForCorpId(corpId, &tenantId, err)) {
            kivsSetStatus(status, 404);
            return false;
        }
    } else {
        tenantId = user.tenantId;
        // A user of corp "a" who sends corpId "b" is refused here even with the permission. A
        // single-tenant node also requires the configured corp, and a tenant id below 1 is never
        // accepted.
        const bool ok = (mode != KivsTenantMode::Single || corpId == configuredCorp) && corpId == user.corpId
            && user.tenantId >= 1;
        if (!ok) {
            kivsSetErr(err, QStringLiteral("permission_denied"));
            kivsSetStatus(status, 403);
            return false;
        }
    }
    if (corpIdOut)
        *corpIdOut = corpId;
    if (tenantIdOut)
        *tenantIdOut = tenantId;
    return true;
}

bool KivsPolicyService::evaluateAccessForCorpId(const QString &corpId, const QJsonObject &context,
                                                QJsonObject *decision, QString *err) const
{
    qint64 tenantId = 0;
    if (!resolveTenantIdForCorpId(corpId, &tenantId, err))
        return false;
    return evaluateAccess(tenantId, context, decision, err);
}

bool KivsPolicyService::tenantHasNoAccessRules(qint64 tenantId) const
{
    if (tenantId < 1)
        return false;
    QString err;
    // The error text is dropped on purpose: a failed read gives null and so false, which sends the
    // caller on to evaluateAccess, where the failure is reported.
    const std::shared_ptr<const AccessRuleSet> rules = keptAccessRules(m_db, tenantId, &err);
    return rules && rules->isEmpty();
}

bool KivsPolicyService::evaluateAccess(qint64 tenantId, const QJsonObject &context, QJsonObject *decision,
                                       QString *err) const
{
    if (tenantId < 1) {
        kivsSetErr(err, QStringLiteral("missing_tenant_id"));
        return false;
    }

    const std::shared_ptr<const AccessRuleSet> ruleSet = keptAccessRules(m_db, tenantId, err);
    if (!ruleSet)
        return false;
    const AccessRuleSet &rules = *ruleSet;

    const QString userIdText = contextString(context, {QStringLiteral("userId"), QStringLiteral("uid")});
    // The whole text must parse as a decimal number: "42" gives an id, "42x" does not. Without an
    // id, user rules can still match by name, but role and group rules cannot match.
    bool idOk = false;
    const qint64 userId = userIdText.toLongLong(&idOk, 10);
    const bool hasId = !userIdText.isEmpty() && idOk;
    const QString username = contextString(context, {QStringLiteral("username"), QStringLiteral("user"),
                                                     QStringLiteral("account")});
    const QString action = contextString(context, {QStringLiteral("action"), QStringLiteral("actionKey"),
                                                   QStringLiteral("operation")});
    const QString sourceIp = contextString(context, {QStringLiteral("sourceIp"), QStringLiteral("ip"),
                                                     QStringLiteral("clientIp")});
    // The context may supply the time to judge schedules by, as a number or as text. Text that
    // does not parse gives 0, and any value below 1 falls back to the current time.
    qint64 moment = 0;
    {
        const QJsonValue e = context.value(QLatin1String("epochSeconds"));
        if (e.isDouble())
            moment = static_cast<qint64>(e.toDouble());
        else if (e.isString())
            moment = e.toString().trimmed().toLongLong();
    }
    if (moment < 1)
        moment = QDateTime::currentSecsSinceEpoch();

    for (const AccessRule &r : rules) {
        // Stays false for an unknown subject type, and for a role or group rule with an empty key
        // or a request without a usable id; such a rule is skipped.
        bool subject = false;
        if (r.subjectType == QLatin1String("all") || r.subjectType == QLatin1String("any")) {
            subject = true;
        } else if (r.subjectType == QLatin1String("user")) {
            // For user 42 named "alice" the pattern is tried against "42", "alice" and "user:42",
            // so a rule may be written in any of these forms.
            const QString first = hasId ? QString::number(userId) : username;
            subject = r.subjectPattern.matches(first) || r.subjectPattern.matches(username)
                || (hasId && r.subjectPattern.matches(QStringLiteral("user:%1").arg(userId)));
        } else if ((r.subjectType == QLatin1String("role") || r.subjectType == QLatin1String("group")) && hasId
                   && userId >= 1 && !r.subjectKey.isEmpty()) {
            // A failed membership query fails the decision: a deny rule on a role or group must
            // not lapse because the database could not answer.
            QString qErr;
            const bool ok = r.subjectType == QLatin1String("role")
                ? userHoldsRole(m_db, tenantId, userId, r.subjectKey, &subject, &qErr)
                : userInGroup(m_db, tenantId, userId, r.subjectKey, &subject, &qErr);
            if (!ok) {
                kivsSetErr(err, QStringLiteral("policy_eval_failed:%1").arg(qErr));
                return false;
            }
        }
        // These tests come before the readability check, so a rule with unreadable conditions
        // fails only the requests it would otherwise apply to, not every request of the tenant.
        if (!subject || !r.action.matches(action) || !r.sourceIp.matches(sourceIp) || !r.schedule.matches(moment))
            continue;
        // Conditions that cannot be read would otherwise count as none and widen the rule to
        // every request of its subject.
        if (!r.conditionsReadable) {
            kivsSetErr(err, QStringLiteral("policy_eval_failed:unreadable_conditions:%1").arg(r.policyId));
            return false;
        }
        if (!r.conditions.matches(context))
            continue;
        if (decision) {
            // An "audit" rule is reported as effect "allow" with auditOnly true. It still ends the
            // search, so a later deny rule is not reached for that request.
            const bool auditOnly = r.effect == QLatin1String("audit");
            *decision = QJsonObject{
                {QStringLiteral("matched"), true},
                {QStringLiteral("policyId"), r.policyId},
                {QStringLiteral("name"), r.name},
                {QStringLiteral("subjectType"), r.subjectType},
                {QStringLiteral("subjectKey"), r.subjectKey},
                {QStringLiteral("effect"), auditOnly ? QStringLiteral("allow") : r.effect},
                {QStringLiteral("auditOnly"), auditOnly},
                {QStringLiteral("reason"),
                 r.effect == QLatin1String("deny") ? QStringLiteral("policy_denied") : QStringLiteral("policy_matched")},
                {QStringLiteral("fallbackSource"), QStringLiteral("matched_policy")},
            };
        }
        return true;
    }
    // No rule matched, which allows the request; the reason "default_allow" lets a caller tell
    // this from an explicit allow rule.
    if (decision) {
        *decision = QJsonObject{{QStringLiteral("matched"), false},
                                {QStringLiteral("effect"), QStringLiteral("allow")},
                                {QStringLiteral("auditOnly"), false},
                                {QStringLiteral("reason"), QStringLiteral("default_allow")},
                                {QStringLiteral("fallbackSource"), QStringLiteral("default_allow")}};
    }
    return true;
}
