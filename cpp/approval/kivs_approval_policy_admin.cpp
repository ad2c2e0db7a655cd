// The approval policy routes beside the read: a preview of the approvers a request would get (any
// user of the tenant, nothing saved) and the update of the tenant's enterprise policy of one
// scenario (administrators; one upsert into approval_workflow_policy after every check).
#include "approval/kivs_approval_policy_service.h"

#include "approval/kivs_approval.h"
#include "approval/kivs_approval_access.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db_sql.h"

#include <QDateTime>

using namespace kivsapproval;

namespace {

// Built once, on the first call, and handed out by const reference. The policy update tests a
// level's type with contains(), which is exact and case-sensitive: "role" passes, "Role" does not.
// A type added here also needs a look at the rule on empty refs in approvalPolicyMod and at the
// branches of createSteps.
const QStringList &policyActorTypes()
{
    static const QStringList types{QStringLiteral("role"),
                                   QStringLiteral("user"),
                                   QStringLiteral("admin"),
                                   QStringLiteral("department_leader"),
                                   QStringLiteral("specified_department_leader"),
                                   QStringLiteral("approval_level_title"),
                                   QStringLiteral("initiator_candidate")};
    return types;
}

// "enabled": a JSON boolean as it is; a number, or a text holding a decimal integer, is enabled
// when not zero; anything else, or nothing, is enabled.
bool policyEnabled(const QJsonObject &body)
{
    // A missing key gives an undefined value, which fails the three type tests below and reaches
    // the final true, as null, an array or an object does.
    const QJsonValue v = body.value(QStringLiteral("enabled"));
    if (v.isBool())
        return v.toBool();
    if (v.isDouble())
        return v.toDouble() != 0;
    if (v.isString()) {
        bool ok = false;
        // The text must be a whole decimal number once trimmed: " 0 " and "00" give 0 and disable
        // the policy, "2" enables it. "0.0", an empty text or a number too large for 64 bits fails
        // the conversion, so ok is false and the policy is enabled.
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return !ok || n != 0;
    }
    return true;
}

} // namespace

// Builds a payload as a submitted request would carry it, then lets resolveApprovalWorkflowPlan
// turn it into levels. Each failing step returns an empty object, with the error and status left
// by the call that failed.
QJsonObject KivsApprovalPolicyService::approvalPolicyPreview(const AuthUser &user, const QJsonObject &body,
                                                             QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    QString corpId;
    qint64 tenantId = 0;
    if (!KivsApprovalAccess(m_config, m_db).validateCorp(user, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString approvalType =
        kivsReqStringChain(body, QStringLiteral("approvalType"), QStringLiteral("approval_type"), QStringLiteral("task.send"));
    // With neither scenario key in the body the approval type serves as the scenario, so a body
    // without type and scenario previews "task.send" for both.
    const QString scenario =
        kivsReqStringChain(body, QStringLiteral("scenarioKey"), QStringLiteral("approvalScenario"), approvalType);
    // A payload that is absent or not an object becomes an empty one. The two inserts then
    // overwrite the type and scenario the payload may carry itself, so the plan is resolved for
    // the same values as chosen above.
    QJsonObject payload = body.value(QStringLiteral("payload")).toObject();
    payload.insert(QStringLiteral("approvalType"), approvalType);
    if (!scenario.isEmpty())
        payload.insert(QStringLiteral("approvalScenario"), scenario);
    // Approver choices may stand beside the payload instead of in it. They are copied only for
    // keys the payload lacks, so the payload wins; a key that is present with a null value counts
    // as present and blocks the copy.
    for (const char *key : {"approvalLevels", "approval_levels", "approverUsernames", "approverUsername", "approver"}) {
        const QString k = QLatin1String(key);
        if (!payload.contains(k) && body.contains(k))
            payload.insert(k, body.value(k));
    }
    ApprovalWorkflowPlan plan;
    // The final true selects preview mode, in which missing people come back as placeholders
    // instead of failing the plan.
    if (!resolveApprovalWorkflowPlan(m_db, {corpId, tenantId, user.userId}, approvalType, payload, &plan, err,
                                     status, true))
        return QJsonObject();
    // The scenario answered is the one in the resolved plan, not the one asked for, and it is
    // given under both key names.
    return QJsonObject{{QStringLiteral("corpId"), corpId},
                       {QStringLiteral("approvalType"), approvalType},
                       {QStringLiteral("approvalScenario"), plan.scenario},
                       {QStringLiteral("scenarioKey"), plan.scenario},
                       {QStringLiteral("policySource"), plan.policySource},
                       {QStringLiteral("policyId"), plan.policyId},
                       {QStringLiteral("levels"), plan.levels},
                       {QStringLiteral("options"), plan.options}};
}

// Checks the caller, then rewrites each level into the form that will be stored, and only then
// runs the single upsert. All returns before the upsert leave the stored policy as it was.
QJsonObject KivsApprovalPolicyService::approvalPolicyMod(const AuthUser &user, const QJsonObject &body, QString *err,
                                                         int *status) const
{
    kivsSetStatus(status, 200);
    QString corpId;
    qint64 tenantId = 0;
    const KivsApprovalAccess access(m_config, m_db);
    // This must come before requireAdmin, which takes the corpId and tenantId filled in here.
    if (!access.validateCorp(user, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    if (!access.requireAdmin(user, corpId, tenantId, err, status))
        return QJsonObject();
    // The default type here is "group.create", whereas the preview falls back to "task.send". A
    // body that names neither type nor scenario therefore updates the "group.create" policy.
    const QString approvalType =
        kivsReqStringChain(body, QStringLiteral("approvalType"), QStringLiteral("approval_type"), QStringLiteral("group.create"));
    const QString scenario =
        kivsReqStringChain(body, QStringLiteral("scenarioKey"), QStringLiteral("approvalScenario"), approvalType);
    // Levels that are absent, not an array or empty are replaced by the built-in ones for the
    // scenario. The replacements go through the same size limit and loop as levels sent by the
    // caller.
    QJsonArray levels = body.value(QStringLiteral("levels")).toArray();
    if (levels.isEmpty())
        levels = repeatedInitiatorCandidateLevels(builtInRequiredApprovalLevelForScenario(scenario));
    if (levels.size() > 3)
        return kivsFail(err, status, QStringLiteral("too_many_approval_levels"), 400);

    // Holds the usernames the "user" levels resolved to, not the refs as written, so two different
    // refs that lead to one person are still found as a duplicate.
    QStringList namedUsers;
    for (qsizetype i = 0; i < levels.size(); ++i) {
        // An entry that is not an object turns into an empty one here; its type is then empty,
        // which the list of types refuses.
        QJsonObject level = levels.at(i).toObject();
        const QString type = kivsReqStringChain(level, QStringLiteral("actorType"), QStringLiteral("actor_type"));
        const QString ref = kivsReqStringChain(level, QStringLiteral("actorRef"), QStringLiteral("actor_ref"));
        if (!policyActorTypes().contains(type))
            return kivsFail(err, status, QStringLiteral("bad_approval_policy_level"), 400);
        // Only these two types may come without a ref. For example {"actorType":"role"} alone is
        // refused with 400, while {"actorType":"department_leader"} alone goes on.
        if (ref.isEmpty() && type != QLatin1String("department_leader")
            && type != QLatin1String("initiator_candidate"))
            return kivsFail(err, status, QStringLiteral("bad_approval_policy_level"), 400);
        if (type == QLatin1String("approval_level_title")) {
            if (!approvalLevelTitleExists(m_db, tenantId, ref, err, status))
                return QJsonObject();
            level.insert(QStringLiteral("actorRef"), ref.trimmed());
            level.insert(QStringLiteral("actorDisplayText"), approvalTitleDisplayText(ref));
        } else if (type == QLatin1String("user")) {
            // The level is stored with the resolved identity in place of the ref as sent. The id
            // is kept as decimal text, which createSteps parses back with toLongLong when it reads
            // actorUserId.
            ApprovalActorIdentity identity;
            if (!approvalCapableUserRef(m_db, tenantId, ref, &identity, err, status))
                return QJsonObject();
            if (namedUsers.contains(identity.username))
                return kivsFail(err, status, QStringLiteral("approval_duplicate_approver"), 400);
            namedUsers.append(identity.username);
            level.insert(QStringLiteral("actorRef"), identity.username);
            level.insert(QStringLiteral("actorUserId"), QString::number(identity.userId));
            level.insert(QStringLiteral("actorUsername"), identity.username);
            level.insert(QStringLiteral("actorName"), identity.name);
            level.insert(QStringLiteral("actorDisplayText"), identity.displayText);
        }
        // `level` is a copy of the array entry, so without this the resolved fields would be lost.
        levels.replace(i, level);
    }

    const QJsonObject options = body.value(QStringLiteral("options")).toObject();
    // The conflict key is corp, scope type and scenario, so a corp holds one enterprise row for
    // each scenario and a second update replaces the first. The tenant is not part of that key and
    // is rewritten like the other columns. The scenario is bound twice, as policy_id and as
    // scenario_key.
    KivsSql q(m_db,
              QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, scenario_key, "
                             "enabled, mandatory, levels_json, options_json, updated_by, updated_at) "
                             "VALUES(?,?,?,'enterprise',?,?,0,?,?,?,?) ON CONFLICT(corp_id, scope_type, scenario_key) "
                             "DO UPDATE SET tenant_id=excluded.tenant_id, policy_id=excluded.policy_id, "
                             "enabled=excluded.enabled, mandatory=0, levels_json=excluded.levels_json, "
                             "options_json=excluded.options_json, updated_by=excluded.updated_by, "
                             "updated_at=excluded.updated_at"),
              {corpId, tenantId, scenario, scenario, policyEnabled(body) ? 1 : 0, jsonCompact(levels),
               jsonCompact(options), user.userId, QDateTime::currentSecsSinceEpoch()});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("approval_policy_update_failed:%1").arg(q.error()), 500);
    // The answer comes from the read route, so it shows the row as stored. The upsert has run by
    // then, and an error from this read does not take it back.
    return approvalPolicy(user,
                          QJsonObject{{QStringLiteral("corpId"), corpId},
                                      {QStringLiteral("approvalType"), approvalType},
                                      {QStringLiteral("scenarioKey"), scenario}},
                          err, status);
}
