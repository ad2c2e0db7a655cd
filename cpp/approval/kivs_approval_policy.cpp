// Scenarios, built-in levels, stored workflow policies, payload levels and the policy read route.
#include "approval/kivs_approval_policy_service.h"

#include "approval/kivs_approval.h"
#include "approval/kivs_approval_access.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db_sql.h"

#include <QJsonDocument>

#include <algorithm>

namespace {

QJsonObject userLevel(const QString &name)
{
    return QJsonObject{{QStringLiteral("actorType"), QStringLiteral("user")}, {QStringLiteral("actorRef"), name}};
}

} // namespace

namespace kivsapproval {

bool canonicalWorkflowScenario(const QString &scenario)
{
    static const QStringList canonical{
        QStringLiteral("send.local_directory"), QStringLiteral("send.cross_node"),
        QStringLiteral("send.cross_node.overseas"), QStringLiteral("file.extract"), QStringLiteral("group.create"),
        QStringLiteral("group.member.add"), QStringLiteral("file.outbound_policy"), QStringLiteral("account.user")};
    return canonical.contains(scenario);
}

int builtInRequiredApprovalLevelForScenario(const QString &scenario)
{
    if (scenario == QLatin1String("send.cross_node") || scenario == QLatin1String("send.cross_node.overseas")
        || scenario == QLatin1String("task.send.cross_node") || scenario == QLatin1String("task.send.cross_node.overseas"))
        return 2;
    if (scenario == QLatin1String("file.extract") || scenario == QLatin1String("file.extract.share"))
        return 3;
    if (canonicalWorkflowScenario(scenario))
        return 1;
    QString rest = scenario;
    rest.remove(QStringLiteral("level"), Qt::CaseInsensitive);
    bool ok = false;
    const int n = rest.toInt(&ok, 10);
    return ok && n >= 1 && n <= 3 ? n : 1;
}

bool loadWorkflowPolicy(QSqlDatabase db, const QString &corpId, qint64 tenantId, const QString &scopeType,
                        const QString &scenario, QJsonObject *policy, QString *err, int *status)
{
    const bool system = scopeType == QLatin1String("system");
    const QString columns = QStringLiteral("SELECT policy_id, levels_json, options_json, mandatory FROM "
                                           "approval_workflow_policy WHERE ");
    KivsSql q = system
        ? KivsSql(db,
                  columns + QStringLiteral("corp_id='' AND tenant_id IS NULL AND scope_type='system' AND scenario_key=? "
                                           "AND enabled=1 ORDER BY id DESC LIMIT 1"),
                  {scenario})
        : KivsSql(db,
                  columns + QStringLiteral("corp_id=? AND tenant_id=? AND scope_type=? AND scenario_key=? AND enabled=1 "
                                           "ORDER BY id DESC LIMIT 1"),
                  {corpId, tenantId, scopeType, scenario});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("approval_workflow_policy_query_failed:%1").arg(q.error()));
        kivsSetStatus(status, 500);
        return false;
    }
    if (q.next() && policy) {
        *policy = QJsonObject{{QStringLiteral("policyId"), q.value(0).toString()},
                              {QStringLiteral("levels"), parseArray(q.value(1).toString())},
                              {QStringLiteral("options"), parseObject(q.value(2).toString())},
                              {QStringLiteral("mandatory"), q.value(3).toLongLong() != 0}};
    }
    return true;
}

QJsonArray payloadLevels(const QJsonObject &payload)
{
    for (const char *key : {"approvalLevels", "approval_levels"}) {
        const QJsonArray levels = payload.value(QLatin1String(key)).toArray();
        if (!levels.isEmpty())
            return levels;
    }
    QJsonArray named;
    for (const QJsonValue &v : payload.value(QStringLiteral("approverUsernames")).toArray()) {
        const QString name = v.toString().trimmed();
        if (v.isString() && !name.isEmpty())
            named.append(userLevel(name));
    }
    if (!named.isEmpty())
        return named;
    const QString single = kivsReqStringChain(payload, QStringLiteral("approverUsername"), QStringLiteral("approver"));
    if (!single.isEmpty())
        named.append(userLevel(single));
    return named;
}

QJsonArray repeatedInitiatorCandidateLevels(int count)
{
    QJsonArray levels;
    for (int i = 0; i < std::clamp(count, 1, 3); ++i)
        levels.append(QJsonObject{{QStringLiteral("actorType"), QStringLiteral("initiator_candidate")},
                                  {QStringLiteral("actorRef"), QString()}});
    return levels;
}

QString jsonCompact(const QJsonObject &object)
{
    return kivsCompactJsonText(object);
}

QString jsonCompact(const QJsonArray &array)
{
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QJsonObject parseObject(const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

QJsonArray parseArray(const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isArray() ? doc.array() : QJsonArray();
}

QString workflowScenarioFor(const QString &approvalType, const QJsonObject &payload)
{
    static const QStringList ownScenario{QStringLiteral("file.extract"), QStringLiteral("group.create"),
                                         QStringLiteral("group.member.add"), QStringLiteral("file.outbound_policy"),
                                         QStringLiteral("account.user")};
    if (ownScenario.contains(approvalType))
        return approvalType;
    const QString named = kivsReqStringChain(payload, QStringLiteral("approvalScenario"), QStringLiteral("approval_scenario"));
    if (approvalType == QLatin1String("task.send")) {
        if (!named.isEmpty())
            return named;
        return kivsReqStringChain(payload, QStringLiteral("dstType"), QStringLiteral("dst_type")) == QLatin1String("xferUser")
            ? QStringLiteral("send.cross_node")
            : QStringLiteral("send.local_directory");
    }
    return named.isEmpty() ? approvalType : named;
}

} // namespace kivsapproval

using namespace kivsapproval;

KivsApprovalPolicyService::KivsApprovalPolicyService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

int KivsApprovalPolicyService::builtInRequiredApprovalLevel(const QString &scenario)
{
    return builtInRequiredApprovalLevelForScenario(scenario);
}

QJsonObject KivsApprovalPolicyService::approvalPolicy(const AuthUser &user, const QJsonObject &body, QString *err,
                                                      int *status) const
{
    kivsSetStatus(status, 200);
    QString corpId;
    qint64 tenantId = 0;
    if (!KivsApprovalAccess(m_config, m_db).validateCorp(user, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString approvalType =
        kivsReqStringChain(body, QStringLiteral("approvalType"), QStringLiteral("approval_type"), QStringLiteral("group.create"));
    const QString scenario = kivsReqStringChain(body, QStringLiteral("scenarioKey"), QStringLiteral("approvalScenario"), approvalType);

    QJsonObject answer{{QStringLiteral("corpId"), corpId},
                       {QStringLiteral("approvalType"), approvalType},
                       {QStringLiteral("approvalScenario"), scenario},
                       {QStringLiteral("scenarioKey"), scenario},
                       {QStringLiteral("scopeType"), QStringLiteral("enterprise")},
                       {QStringLiteral("actions"), user.role == QLatin1String("admin")
                                                       ? QJsonArray{QStringLiteral("mod")}
                                                       : QJsonArray()}};
    KivsSql q(m_db,
              QStringLiteral("SELECT policy_id, enabled, mandatory, levels_json, options_json, COALESCE(updated_by, 0), "
                             "updated_at FROM approval_workflow_policy WHERE tenant_id=? AND corp_id=? "
                             "AND scope_type='enterprise' AND scenario_key=? ORDER BY id LIMIT 1"),
              {tenantId, corpId, scenario});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("approval_workflow_policy_row_failed:%1").arg(q.error()), 500);
    if (q.next()) {
        answer.insert(QStringLiteral("id"), q.value(0).toString());
        answer.insert(QStringLiteral("policyId"), q.value(0).toString());
        answer.insert(QStringLiteral("enabled"), q.value(1).toLongLong() != 0);
        answer.insert(QStringLiteral("mandatory"), q.value(2).toLongLong() != 0);
        answer.insert(QStringLiteral("levels"), parseArray(q.value(3).toString()));
        answer.insert(QStringLiteral("options"), parseObject(q.value(4).toString()));
        answer.insert(QStringLiteral("updatedBy"), QString::number(q.value(5).toLongLong()));
        answer.insert(QStringLiteral("updatedAt"), q.value(6).toLongLong());
    } else {
        answer.insert(QStringLiteral("id"), scenario);
        answer.insert(QStringLiteral("policyId"), scenario);
        answer.insert(QStringLiteral("enabled"), true);
        answer.insert(QStringLiteral("mandatory"), false);
        answer.insert(QStringLiteral("levels"),
                      repeatedInitiatorCandidateLevels(builtInRequiredApprovalLevelForScenario(scenario)));
        answer.insert(QStringLiteral("options"), QJsonObject());
        answer.insert(QStringLiteral("updatedBy"), QString());
        answer.insert(QStringLiteral("updatedAt"), 0);
    }
    return answer;
}
