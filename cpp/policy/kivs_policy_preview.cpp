// Trying the access decision on an administrator's own request context, and the vocabulary the
// rule editor offers.
#include "audit/kivs_audit.h"
#include "base/kivs_drogon_api_declarations.h"
#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"
#include "policy/kivs_policy.h"
#include "policy/kivs_policy_rules.h"

#include <QHash>
#include <QJsonArray>
#include <QStringList>

#include <algorithm>

using namespace kivspolicy;

namespace {

// Falls back to the key itself when the table has no label, so an action added elsewhere still
// appears in the editor, only under its raw key.
QString actionLabel(const QString &key)
{
    // The table is turned into a hash on the first call. C++ runs this initialisation once even
    // when threads race, and later calls only read it.
    static const QHash<QString, QString> labels = [] {
        static const char *const table[][2] = {
            {"alert.policy.update", "修改告警规则"},
            {"approval.cancel", "取消审批申请"},
            {"approval.decide", "作出审批决定"},
            {"archive.delete", "永久删除归档"},
            {"archive.retry", "重试归档"},
            {"audit.legal_hold.create", "创建审计保留"},
            {"audit.legal_hold.release", "解除审计保留"},
            {"audit.retention.update", "修改审计保留期限"},
            {"directory.mutate", "修改组织目录"},
            {"file.group.delete", "删除群组文件"},
            {"file.library.delete", "删除文件库文件"},
            {"file.library.save", "保存任务文件到文件库"},
            {"file.library.upload", "上传文件库文件"},
            {"file.library.upload.cancel", "取消文件库上传"},
            {"group.member.add", "添加群组成员"},
            {"group.member.remove", "移除群组成员"},
            {"api.read", "读取产品数据"},
            {"identity.login", "登录"},
            {"file.upload", "上传文件分片"},
            {"file.download", "下载文件"},
            {"transfer.cross_node", "跨节点传输"},
            {"policy.create", "创建访问或限速策略"},
            {"policy.delete", "删除访问或限速策略"},
            {"policy.enable", "启用或停用访问或限速策略"},
            {"policy.preview", "预览访问策略结果"},
            {"policy.read", "查看访问与限速策略"},
            {"policy.reorder", "调整访问或限速策略顺序"},
            {"policy.update", "修改访问或限速策略"},
            {"role.create", "创建角色"},
            {"role.delete", "删除角色"},
            {"role.permissions.set", "设置角色权限"},
            {"role.update", "修改角色"},
            {"share.create", "创建分享"},
            {"share.revoke", "撤销分享"},
            {"transfer.cancel", "取消传输"},
            {"transfer.retry", "重试传输"},
            {"transfer.send", "创建发送任务"},
            {"user.create", "创建用户"},
            {"user.delete", "删除用户"},
            {"user.ip_whitelist.update", "修改用户 IP 白名单"},
            {"user.roles.set", "设置用户角色"},
            {"user.update", "修改用户"},
        };
        QHash<QString, QString> h;
        // Both columns are decoded as UTF-8, which the Chinese labels need. If a key stood in the
        // table twice, the later row would replace the earlier one.
        for (const auto &row : table)
            h.insert(QString::fromUtf8(row[0]), QString::fromUtf8(row[1]));
        return h;
    }();
    return labels.value(key, key);
}

} // namespace

// Runs evaluateAccess on a context the administrator supplies, within the tenant that
// validateAdminRequest yields. The result is the decision marked as a preview, or an empty object
// if the request check, the user lookup or the evaluation fails.
QJsonObject KivsPolicyService::policyPreview(const AuthUser &user, const QJsonObject &request, QString *err,
                                             int *status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!validateAdminRequest(user, request, &corpId, &tenantId, err, status))
        return {};
    // A missing or non-object context becomes an empty one, and the decision is then made without
    // facts. The edits below touch this copy, not the request.
    QJsonObject context = request.value(QStringLiteral("context")).toObject();
    // The preview judges people of this tenant. Roles and groups are read by user id, and built-in
    // roles are shared by all tenants: another tenant's user is judged as an unknown one, so the
    // answer never tells whether that person holds a built-in role.
    for (const QString &key : {QStringLiteral("userId"), QStringLiteral("uid")}) {
        const QJsonValue v = context.value(key);
        // Ids may come as a number or as text, so 42 and " 42 " both give "42". A number with a
        // fraction gives 0, the default of toInteger().
        const QString text = v.isDouble() ? QString::number(v.toInteger()) : v.toString().trimmed();
        bool numeric = false;
        const qint64 id = text.toLongLong(&numeric, 10);
        // An absent key ends up here too, because empty text does not parse as a number.
        if (!numeric)
            continue;
        KivsSql q(m_db, QStringLiteral("SELECT 1 FROM app_user WHERE id=? AND tenant_id=?"), {id, tenantId});
        // A failed lookup must not pass for "no such user": the preview would then drop the person
        // and show a decision made on other facts.
        if (!q.ok()) {
            kivsSetStatus(status, 500);
            kivsSetErr(err, QStringLiteral("policy_preview_user_lookup_failed:%1").arg(q.error()));
            return {};
        }
        // The key is removed without an error, so an id from another tenant and an id that does
        // not exist lead to the same answer. userId and uid are checked separately, and one can
        // stay while the other goes.
        if (!q.next())
            context.remove(key);
    }
    QJsonObject decision;
    if (!evaluateAccess(tenantId, context, &decision, err)) {
        if (status)
            *status = 500;
        return {};
    }
    // The mark also reaches the audit log, since policyPreviewRecorded stores the whole answer as
    // the event details.
    decision.insert(QStringLiteral("preview"), true);
    return decision;
}

// Builds the editor's choices from fixed lists and the declared action keys. The strings are
// compared literally by the validators in kivs_policy_rules.cpp, so a value changed on one side
// must be changed on the other.
QJsonObject KivsPolicyService::policyCatalog(const AuthUser &user, const QJsonObject &request, QString *err,
                                             int *status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!validateAdminRequest(user, request, &corpId, &tenantId, err, status))
        return {};
    // These ids and table names are the pairs that tableForCategory returns.
    const QJsonArray categories{
        QJsonObject{{QStringLiteral("id"), QStringLiteral("access")},
                    {QStringLiteral("name"), QStringLiteral("访问控制")},
                    {QStringLiteral("table"), QStringLiteral("access_policy")}},
        QJsonObject{{QStringLiteral("id"), QStringLiteral("rateLimit")},
                    {QStringLiteral("name"), QStringLiteral("传输限速")},
                    {QStringLiteral("table"), QStringLiteral("rate_limit_policy")}}};
    const QJsonObject conditions{
        {QStringLiteral("subjectTypes"), stringArray({QStringLiteral("user"), QStringLiteral("role"),
                                                      QStringLiteral("group"), QStringLiteral("all")})},
        {QStringLiteral("directions"),
         stringArray({QStringLiteral("upload"), QStringLiteral("download"), QStringLiteral("crossNode")})},
        {QStringLiteral("metrics"), stringArray({QStringLiteral("requests"), QStringLiteral("bytes")})},
        {QStringLiteral("matchFields"),
         stringArray({QStringLiteral("actionKey"), QStringLiteral("sourceIp"), QStringLiteral("timeRange")})}};
    // The access effects are the three that validEffect accepts; "limit" is the constant policyRow
    // reports for rate limit rows.
    const QJsonObject effects{
        {QStringLiteral("access"),
         stringArray({QStringLiteral("allow"), QStringLiteral("deny"), QStringLiteral("audit")})},
        {QStringLiteral("rateLimit"), stringArray({QStringLiteral("limit")})}};
    // The five keys added here are also listed in validActionKey. A key offered here but neither
    // declared nor listed there would be refused on saving.
    QStringList keys = kivsDrogonApiActionKeys();
    keys << QStringLiteral("api.read") << QStringLiteral("identity.login") << QStringLiteral("file.upload")
         << QStringLiteral("file.download") << QStringLiteral("transfer.cross_node");
    // A key that is both declared and added above is offered once.
    keys.removeDuplicates();
    std::stable_sort(keys.begin(), keys.end(),
                     [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    // The wildcard is placed before the loop so that it heads the list whatever the sorting gave.
    QJsonArray actions{QJsonObject{{QStringLiteral("key"), QStringLiteral("*")},
                                   {QStringLiteral("label"), QStringLiteral("全部操作")}}};
    for (const QString &key : keys)
        actions.append(QJsonObject{{QStringLiteral("key"), key}, {QStringLiteral("label"), actionLabel(key)}});
    return QJsonObject{{QStringLiteral("categories"), categories},
                       {QStringLiteral("conditions"), conditions},
                       {QStringLiteral("effects"), effects},
                       {QStringLiteral("actions"), actions}};
}

// Wraps policyPreview and writes an audit event for each preview that produced a decision. A
// failed preview returns early and leaves no event here.
QJsonObject KivsPolicyService::policyPreviewRecorded(const AuthUser &user, const QJsonObject &request,
                                                     const QString &sourceIp, QString *err, int *status)
{
    // A local text is used because err may be null, and because text already in the caller's err
    // must not be taken for a failure of this call.
    QString previewErr;
    const QJsonObject answer = policyPreview(user, request, &previewErr, status);
    // Failure is recognised by the error text alone, so a failing path in policyPreview has to
    // fill it; an empty text would be recorded as a decision.
    if (!previewErr.isEmpty()) {
        if (err)
            *err = previewErr;
        return answer;
    }
    const QString effect = answer.value(QStringLiteral("effect")).toString();
    const bool deny = effect == QLatin1String("deny");
    AuditEvent ev;
    ev.eventType = QStringLiteral("policy.preview");
    // A deny or an audit-only result is logged as a warning, a plain allow as info.
    ev.severity = (deny || answer.value(QStringLiteral("auditOnly")).toBool()) ? QStringLiteral("warning")
                                                                              : QStringLiteral("info");
    // Status and error code describe the decision, not the call: a preview that ran well and ended
    // in deny is stored with permission_denied.
    ev.status = effect;
    ev.errorCode = deny ? QStringLiteral("permission_denied") : QString();
    ev.details = answer;
    // The event names the administrator who asked. The person being judged comes from the request
    // context and is not copied into these fields.
    ev.corpId = user.corpId;
    ev.tenantId = user.tenantId;
    ev.userId = user.userId;
    ev.username = user.username;
    ev.nodeId = m_config.nodeId;
    ev.sourceIp = sourceIp;
    QString auditErr;
    // The decision is already made at this point, so a failed audit write is logged and the answer
    // still goes back.
    if (!KivsAuditService(m_config, m_db).writeAuditEvent(ev, &auditErr))
        qWarning("policy preview audit failed err=%s", qUtf8Printable(auditErr));
    return answer;
}
