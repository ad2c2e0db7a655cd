// The workflow plan of a request: scenario, policy, levels and the approvers the payload names.
#include "approval/kivs_approval.h"

#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"

namespace {

const QString kInitiatorCandidate = QStringLiteral("initiator_candidate");

bool badLevel(QString *err, int *status)
{
    kivsSetErr(err, QStringLiteral("bad_approval_policy_level"));
    kivsSetStatus(status, 400);
    return false;
}

bool isKnownActorType(const QString &type)
{
    static const QStringList known{QStringLiteral("role"),
                                   QStringLiteral("admin"),
                                   QStringLiteral("user"),
                                   QStringLiteral("department_leader"),
                                   QStringLiteral("specified_department_leader"),
                                   QStringLiteral("approval_level_title"),
                                   kInitiatorCandidate};
    return known.contains(type);
}

QString levelText(const QJsonObject &level, const char *camel, const char *snake, const QString &fallback)
{
    QJsonValue v = level.value(QLatin1String(camel));
    if (!v.isString())
        v = level.value(QLatin1String(snake));
    const QString text = v.toString().trimmed();
    return text.isEmpty() ? fallback : text;
}

// The legacy policy of an approval type: {"policyId", "levels", "options"} or unchanged.
bool loadLegacyPolicy(QSqlDatabase db, const QString &corpId, qint64 tenantId, const QString &approvalType,
                      QJsonObject *policy, QString *err, int *status)
{
    KivsSql q(db,
              QStringLiteral("SELECT policy_id, levels_json, options_json FROM approval_policy WHERE tenant_id=? "
                             "AND corp_id=? AND approval_type=? AND enabled=1 LIMIT 1"),
              {tenantId, corpId, approvalType});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("approval_policy_query_failed:%1").arg(q.error()));
        kivsSetStatus(status, 500);
        return false;
    }
    if (q.next())
        *policy = QJsonObject{{QStringLiteral("policyId"), q.value(0).toString()},
                              {QStringLiteral("levels"), kivsapproval::parseArray(q.value(1).toString())},
                              {QStringLiteral("options"), kivsapproval::parseObject(q.value(2).toString())}};
    return true;
}

} // namespace

namespace kivsapproval {

bool resolveWorkflowLevelActors(const QJsonArray &levels, const QJsonObject &payload, bool preview,
                                QJsonArray *resolved, QString *err, int *status)
{
    const QJsonArray named = payloadLevels(payload);
    int cursor = 0;
    QJsonArray out;
    for (int i = 0; i < levels.size() && i < 3; ++i) {
        QJsonObject level = levels.at(i).toObject();
        QString type = levelText(level, "actorType", "actor_type", QStringLiteral("role"));
        QString ref = levelText(level, "actorRef", "actor_ref", QStringLiteral("admin"));
        level.insert(QStringLiteral("configuredActorType"), type);
        level.insert(QStringLiteral("configuredActorRef"), ref);
        if (type == kInitiatorCandidate) {
            if (cursor >= named.size()) {
                if (!preview) {
                    kivsSetErr(err, QStringLiteral("missing_approver"));
                    kivsSetStatus(status, 400);
                    return false;
                }
                level.insert(QStringLiteral("actorType"), kInitiatorCandidate);
                level.insert(QStringLiteral("actorRef"), QString());
                out.append(level);
                continue;
            }
            const QJsonObject chosen = named.at(cursor++).toObject();
            type = levelText(chosen, "actorType", "actor_type", QStringLiteral("user"));
            ref = levelText(chosen, "actorRef", "actor_ref", QString());
            if (type == kInitiatorCandidate)
                return badLevel(err, status);
        }
        if (!isKnownActorType(type))
            return badLevel(err, status);
        if ((type == QLatin1String("role") || type == QLatin1String("admin")) && ref.isEmpty())
            return badLevel(err, status);
        level.insert(QStringLiteral("actorType"), type);
        level.insert(QStringLiteral("actorRef"), ref);
        out.append(level);
    }
    if (out.isEmpty())
        return badLevel(err, status);
    if (!preview && cursor > 0 && cursor != named.size()) {
        kivsSetErr(err, QStringLiteral("approval_approver_count_mismatch"));
        kivsSetStatus(status, 400);
        return false;
    }
    if (resolved)
        *resolved = out;
    return true;
}

bool resolveApprovalWorkflowPlan(QSqlDatabase db, const QString &corpId, qint64 tenantId, qint64 requesterUserId,
                                 const QString &approvalType, const QJsonObject &payload, ApprovalWorkflowPlan *plan,
                                 QString *err, int *status, bool preview)
{
    Q_UNUSED(requesterUserId);
    const QString scenario = workflowScenarioFor(approvalType, payload);
    const bool canonical = canonicalWorkflowScenario(scenario);

    QJsonObject base;
    QString source;
    struct Source {
        const char *scope;
        QString scenario;
        const char *name;
    };
    const Source sources[] = {{"enterprise", scenario, "enterprise_scenario"},
                              {"enterprise", QStringLiteral("default"), "enterprise_default"},
                              {"system", QStringLiteral("default"), "system_default"}};
    for (const Source &s : sources) {
        if (!loadWorkflowPolicy(db, corpId, tenantId, QLatin1String(s.scope), s.scenario, &base, err, status))
            return false;
        if (!base.isEmpty()) {
            source = QLatin1String(s.name);
            break;
        }
    }
    if (base.isEmpty() && !canonical) {
        if (!loadLegacyPolicy(db, corpId, tenantId, approvalType, &base, err, status))
            return false;
        if (!base.isEmpty())
            source = QStringLiteral("legacy_approval_policy");
    }

    QJsonArray levels = base.value(QStringLiteral("levels")).toArray();
    if (source == QLatin1String("legacy_approval_policy") && !canonical) {
        const QJsonArray own = payloadLevels(payload);
        if (!own.isEmpty()) {
            levels = own;
            source = QStringLiteral("legacy_payload");
        }
    }
    if (levels.isEmpty()) {
        levels = repeatedInitiatorCandidateLevels(builtInRequiredApprovalLevelForScenario(scenario));
        source = QStringLiteral("built_in");
    }

    QJsonObject mandatory;
    if (!loadWorkflowPolicy(db, QString(), 0, QStringLiteral("system"), scenario, &mandatory, err, status))
        return false;
    if (mandatory.value(QStringLiteral("mandatory")).toBool()) {
        for (const QJsonValue &level : mandatory.value(QStringLiteral("levels")).toArray()) {
            if (levels.size() >= 3)
                break;
            levels.append(level);
        }
        source += QStringLiteral("+system_mandatory");
    }

    QJsonArray resolved;
    if (!resolveWorkflowLevelActors(levels, payload, preview, &resolved, err, status))
        return false;

    if (plan) {
        plan->scenario = scenario;
        plan->policySource = source;
        plan->policyId = base.value(QStringLiteral("policyId")).toString();
        plan->levels = resolved;
        plan->options = base.value(QStringLiteral("options")).toObject();
        plan->policySnapshot = QJsonObject{{QStringLiteral("approvalScenario"), plan->scenario},
                                           {QStringLiteral("approvalType"), approvalType},
                                           {QStringLiteral("policySource"), plan->policySource},
                                           {QStringLiteral("policyId"), plan->policyId},
                                           {QStringLiteral("levels"), plan->levels},
                                           {QStringLiteral("options"), plan->options}};
    }
    return true;
}

} // namespace kivsapproval

bool KivsApprovalService::validateTaskSendApprovalWorkflow(const QString &corpId, qint64 tenantId,
                                                           qint64 requesterUserId, const QJsonObject &payload,
                                                           QString *err, int *status) const
{
    return kivsapproval::resolveApprovalWorkflowPlan(m_db, corpId, tenantId, requesterUserId,
                                                     QStringLiteral("task.send"), payload, nullptr, err, status);
}
