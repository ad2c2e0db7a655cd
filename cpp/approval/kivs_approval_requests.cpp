// Approval requests as stored and as shown: the write transaction every approval write runs in,
// the step and event rows of a request, the payload snapshots of people and groups and their read
// forms, the recipients of a send task, and the view of one request with its steps, events,
// materials and the caller's actions.
#include "approval/kivs_approval.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db_sql.h"

#include <QDateTime>
#include <QStringList>
#include <QSqlError>
#include <QSqlQuery>

#include <algorithm>

namespace {

// A level value: the camel-case key, else the snake-case key; a string trimmed, a number as the
// decimal text of its integer part; anything else counts as absent.
QString levelValue(const QJsonObject &level, const char *camel, const char *snake, const QString &fallback)
{
    for (const char *key : {camel, snake}) {
        const QJsonValue v = level.value(QLatin1String(key));
        if (v.isString() || v.isDouble())
            return kivsReqString(level, QLatin1String(key));
    }
    return fallback;
}

QVariant nullIfEmpty(const QString &text)
{
    return kivsSqlNullIfEmpty(text);
}

bool isSnapshot(const QString &source)
{
    return source.trimmed() == QLatin1String("snapshot");
}

} // namespace

namespace kivsapproval {

// ---- Write transactions ----

bool beginApprovalWriteTransaction(QSqlDatabase db, const QString &prefix, QString *err, int *status)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return true;
    return kivsFailed(err, status, QStringLiteral("%1:%2").arg(prefix, q.lastError().text()), 500);
}

bool commitApprovalWriteTransaction(QSqlDatabase db, const QString &prefix, QString *err, int *status)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("COMMIT")))
        return true;
    const QString text = q.lastError().text();
    QSqlQuery rollback(db);
    rollback.exec(QStringLiteral("ROLLBACK"));
    return kivsFailed(err, status, QStringLiteral("%1:%2").arg(prefix, text), 500);
}

void rollbackApprovalWriteTransaction(QSqlDatabase db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("ROLLBACK"));
}

// ---- Payload snapshots and read forms ----

QString userRefFromPayload(const QJsonObject &payload, const QString &prefix)
{
    const QString id = kivsReqStringChain(payload, prefix + QStringLiteral("UserId"), prefix + QStringLiteral("_user_id"));
    if (!id.isEmpty())
        return id;
    return kivsReqStringChain(payload, prefix + QStringLiteral("Username"), prefix + QStringLiteral("_username"));
}

bool userSummaryAtSubmission(QSqlDatabase db, qint64 tenantId, qint64 userId, QJsonObject *summary, QString *err,
                             int *status)
{
    if (userId <= 0)
        return kivsFailed(err, status, QStringLiteral("approval_payload_user_snapshot_missing"), 400);
    KivsSql q(db,
              QStringLiteral("SELECT COALESCE(u.username, ''), COALESCE(u.display_name, ''), COALESCE(d.name, ''), "
                             "COALESCE(p.title_name, '') FROM app_user u "
                             "LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 "
                             "LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id "
                             "AND d.status=0 WHERE u.tenant_id=? AND u.id=? LIMIT 1"),
              {tenantId, userId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_payload_user_snapshot_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("approval_payload_user_snapshot_not_found"), 409);
    const QString username = q.value(0).toString().trimmed();
    const QString name = q.value(1).toString().trimmed();
    if (summary)
        *summary = QJsonObject{{QStringLiteral("userId"), QString::number(userId)},
                               {QStringLiteral("username"), username},
                               {QStringLiteral("name"), name},
                               {QStringLiteral("displayText"), userDisplayText(userId, username, name)},
                               {QStringLiteral("department"), q.value(2).toString().trimmed()},
                               {QStringLiteral("title"), q.value(3).toString().trimmed()}};
    return true;
}

QJsonObject organizationInfoSnapshot(const QString &department, const QString &title)
{
    return QJsonObject{{QStringLiteral("department"), department},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("source"), QStringLiteral("snapshot")},
                       {QStringLiteral("status"), QStringLiteral("available")}};
}

namespace {
const char *const kSummaryKeys[][2] = {{"userId", "UserId"},         {"username", "Username"},
                                       {"name", "Name"},             {"displayText", "DisplayText"},
                                       {"department", "Department"}, {"title", "Title"}};
} // namespace

void appendUserSnapshotFields(QJsonObject *payload, const QString &prefix, const QJsonObject &summary)
{
    for (const auto &pair : kSummaryKeys)
        payload->insert(prefix + QLatin1String(pair[1]), summary.value(QLatin1String(pair[0])));
    payload->insert(prefix + QStringLiteral("OrganizationInfo"),
                    organizationInfoSnapshot(summary.value(QStringLiteral("department")).toString(),
                                             summary.value(QStringLiteral("title")).toString()));
}

void appendMemberSnapshotFields(QJsonObject *member, const QJsonObject &summary, const QString &memberRole)
{
    for (const auto &pair : kSummaryKeys)
        member->insert(QLatin1String(pair[0]), summary.value(QLatin1String(pair[0])));
    member->insert(QStringLiteral("memberRole"), memberRole);
    member->insert(QStringLiteral("memberOrganizationInfo"),
                   organizationInfoSnapshot(summary.value(QStringLiteral("department")).toString(),
                                            summary.value(QStringLiteral("title")).toString()));
}

bool snapshotGroupMemberAddPayload(QSqlDatabase db, qint64 tenantId, QJsonObject *payload, QString *err, int *status)
{
    QJsonObject copy = *payload;
    const QString workspaceId = kivsReqStringChain(copy, QStringLiteral("groupId"), QStringLiteral("workspaceId"));
    if (workspaceId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_workspace_target"), 400);
    QString groupName;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT COALESCE(name, '') FROM project_workspace WHERE tenant_id=? AND workspace_id=? "
                                 "LIMIT 1"),
                  {tenantId, workspaceId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("approval_group_snapshot_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("workspace_not_found"), 404);
        groupName = q.value(0).toString();
    }
    copy.insert(QStringLiteral("groupId"), workspaceId);
    copy.insert(QStringLiteral("groupName"), groupName);
    qint64 memberId = jsonUserId(copy.value(QStringLiteral("memberUserId")));
    if (memberId < 1)
        memberId = userIdByRef(db, tenantId, userRefFromPayload(copy, QStringLiteral("member")));
    if (memberId < 1)
        memberId = userIdByRef(db, tenantId,
                               kivsReqStringChain(copy, QStringLiteral("userId"), QStringLiteral("username")));
    QJsonObject summary;
    if (!userSummaryAtSubmission(db, tenantId, memberId, &summary, err, status))
        return false;
    for (const auto &pair : kSummaryKeys)
        copy.insert(QStringLiteral("member") + QLatin1String(pair[1]), summary.value(QLatin1String(pair[0])));
    copy.insert(QStringLiteral("memberOrganizationInfo"),
                organizationInfoSnapshot(summary.value(QStringLiteral("department")).toString(),
                                         summary.value(QStringLiteral("title")).toString()));
    *payload = copy;
    return true;
}

void ensureStoredOrganizationInfo(QJsonObject *object, const QString &key, const QString &department,
                                  const QString &title)
{
    if (object->value(key).isObject())
        return;
    const QString d = department.trimmed();
    const QString t = title.trimmed();
    if (!d.isEmpty() || !t.isEmpty()) {
        object->insert(key, organizationInfoSnapshot(d, t));
        return;
    }
    object->insert(key, QJsonObject{{QStringLiteral("department"), QString()},
                                    {QStringLiteral("title"), QString()},
                                    {QStringLiteral("source"), QStringLiteral("not_retained")},
                                    {QStringLiteral("status"), QStringLiteral("not_retained")}});
}

QJsonObject groupMemberAddPayloadForRead(QJsonObject payload)
{
    ensureStoredOrganizationInfo(&payload, QStringLiteral("memberOrganizationInfo"),
                                 kivsReqString(payload, QStringLiteral("memberDepartment")),
                                 kivsReqString(payload, QStringLiteral("memberTitle")));
    if (kivsReqString(payload, QStringLiteral("memberDisplayText")).isEmpty()) {
        const QString id = kivsReqStringChain(payload, QStringLiteral("memberUserId"), QStringLiteral("userId"));
        if (!id.isEmpty())
            payload.insert(QStringLiteral("memberDisplayText"), QStringLiteral("历史成员：%1").arg(id));
    }
    return payload;
}

QJsonObject groupCreatePayloadForRead(QJsonObject payload)
{
    for (const char *prefix : {"owner", "leader"}) {
        const QString p = QLatin1String(prefix);
        ensureStoredOrganizationInfo(&payload, p + QStringLiteral("OrganizationInfo"),
                                     kivsReqString(payload, p + QStringLiteral("Department")),
                                     kivsReqString(payload, p + QStringLiteral("Title")));
    }
    QJsonArray members = payload.value(QStringLiteral("members")).toArray();
    if (members.isEmpty()) {
        const QJsonArray ids = payload.value(QStringLiteral("memberUserIds")).toArray();
        const QJsonArray names = payload.value(QStringLiteral("memberUsernames")).toArray();
        const QJsonArray displayNames = payload.value(QStringLiteral("memberNames")).toArray();
        const QJsonArray texts = payload.value(QStringLiteral("memberDisplayTexts")).toArray();
        const qsizetype count = std::max({ids.size(), names.size(), displayNames.size(), texts.size()});
        for (qsizetype i = 0; i < count; ++i) {
            QJsonObject entry;
            if (i < ids.size())
                entry.insert(QStringLiteral("userId"), ids.at(i));
            if (i < names.size())
                entry.insert(QStringLiteral("username"), names.at(i));
            if (i < displayNames.size())
                entry.insert(QStringLiteral("name"), displayNames.at(i));
            if (i < texts.size())
                entry.insert(QStringLiteral("displayText"), texts.at(i));
            const QJsonValue display = entry.value(QStringLiteral("displayText"));
            const QJsonValue userId = entry.value(QStringLiteral("userId"));
            if (!(display.isString() && !display.toString().isEmpty()) && userId.isString()
                && !userId.toString().isEmpty())
                entry.insert(QStringLiteral("displayText"), QStringLiteral("历史成员：%1").arg(userId.toString()));
            ensureStoredOrganizationInfo(&entry, QStringLiteral("memberOrganizationInfo"), QString(), QString());
            members.append(entry);
        }
    } else {
        for (qsizetype i = 0; i < members.size(); ++i) {
            QJsonObject entry = members.at(i).toObject();
            ensureStoredOrganizationInfo(&entry, QStringLiteral("memberOrganizationInfo"),
                                         kivsReqString(entry, QStringLiteral("department")),
                                         kivsReqString(entry, QStringLiteral("title")));
            members.replace(i, entry);
        }
    }
    if (!members.isEmpty())
        payload.insert(QStringLiteral("members"), members);
    return payload;
}

QJsonObject approvalOrganizationInfo(const QString &department, const QString &title, const QString &source)
{
    const bool snapshot = isSnapshot(source);
    return QJsonObject{{QStringLiteral("department"), department.trimmed()},
                       {QStringLiteral("title"), title.trimmed()},
                       {QStringLiteral("source"), snapshot ? QStringLiteral("snapshot") : QStringLiteral("not_retained")},
                       {QStringLiteral("status"), snapshot ? QStringLiteral("available") : QStringLiteral("not_retained")}};
}

QJsonObject redactedPayload(QJsonObject payload)
{
    for (const char *key : {"passwd", "password", "confirmPassword", "password_hash", "salt",
                            kAccountPasswordRecordKey}) {
        if (payload.contains(QLatin1String(key)))
            payload.insert(QLatin1String(key), QStringLiteral("***"));
    }
    return payload;
}

// ---- Target views ----

QString receiverAddressText(const QString &dstType, const QString &dstAddress, const QString &username,
                            const QString &dstNode)
{
    if (!dstAddress.isEmpty())
        return dstAddress;
    if (dstType == QLatin1String("user") && !username.isEmpty() && !dstNode.isEmpty())
        return QStringLiteral("%1@%2").arg(username, dstNode);
    return username;
}

QString recipientSummaryText(const QJsonArray &recipients)
{
    QStringList parts;
    for (const QJsonValue &v : recipients) {
        const QJsonObject r = v.toObject();
        QString text = r.value(QStringLiteral("displayText")).toString().trimmed();
        if (text.isEmpty())
            text = r.value(QStringLiteral("dstAddress")).toString().trimmed();
        if (text.isEmpty())
            text = r.value(QStringLiteral("username")).toString().trimmed();
        parts.append(text);
    }
    return parts.join(QStringLiteral("、"));
}

QJsonArray taskRecipientsForApproval(QSqlDatabase db, qint64 taskPk, qint64 tenantId, QString *err)
{
    KivsSql q(db,
              QStringLiteral("SELECT COALESCE(username, ''), COALESCE(dst_node, ''), COALESCE(NULLIF(dst_type, ''), 'user'), "
                             "COALESCE(dst_address, ''), COALESCE(display_text, ''), COALESCE(department_snapshot, ''), "
                             "COALESCE(title_snapshot, ''), COALESCE(organization_info_source, 'not_retained'), "
                             "COALESCE(ordinal, 0) FROM task_recipient WHERE task_pk=? AND tenant_id=? "
                             "ORDER BY ordinal, id"),
              {taskPk, tenantId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("task_recipient_query_failed:%1").arg(q.error()));
        return QJsonArray();
    }
    QJsonArray out;
    while (q.next()) {
        const QString username = q.value(0).toString();
        const QString node = q.value(1).toString();
        const QString type = q.value(2).toString();
        const QString address = receiverAddressText(type, q.value(3).toString(), username, node);
        QString display = q.value(4).toString();
        if (display.isEmpty())
            display = username.isEmpty() ? address : username;
        const QString department = q.value(5).toString().trimmed();
        const QString title = q.value(6).toString().trimmed();
        const bool kept = q.value(7).toString().trimmed() == QLatin1String("snapshot") || !department.isEmpty()
                          || !title.isEmpty();
        const QJsonObject info =
            kept ? organizationInfoSnapshot(department, title)
                 : QJsonObject{{QStringLiteral("department"), QString()},
                               {QStringLiteral("title"), QString()},
                               {QStringLiteral("source"), QStringLiteral("not_retained")},
                               {QStringLiteral("status"), QStringLiteral("not_retained")}};
        out.append(QJsonObject{{QStringLiteral("username"), username},
                               {QStringLiteral("dstUser"), username},
                               {QStringLiteral("dstNode"), node},
                               {QStringLiteral("dstType"), type},
                               {QStringLiteral("dstAddress"), address},
                               {QStringLiteral("displayText"), display},
                               {QStringLiteral("department"), info.value(QStringLiteral("department"))},
                               {QStringLiteral("title"), info.value(QStringLiteral("title"))},
                               {QStringLiteral("organizationInfo"), info},
                               {QStringLiteral("ordinal"), q.value(8).toInt()}});
    }
    return out;
}

} // namespace kivsapproval

using namespace kivsapproval;

// ---- Steps and events ----

bool KivsApprovalService::createSteps(qint64 tenantId, const QString &requestId, const QJsonArray &levels,
                                      QString *err, int *status) const
{
    if (levels.isEmpty())
        return kivsFailed(err, status, QStringLiteral("bad_approval_policy_level"), 400);
    KivsSqlStatement insert(m_db,
                            QStringLiteral("INSERT INTO approval_step(request_id, level, actor_type, actor_ref, "
                                           "actor_user_id, actor_username_snapshot, actor_name_snapshot, "
                                           "actor_display_snapshot, actor_department_snapshot, actor_title_snapshot, "
                                           "actor_organization_info_source, status) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"));
    for (qsizetype i = 0; i < levels.size(); ++i) {
        const QJsonObject level = levels.at(i).toObject();
        const QString actorType = levelValue(level, "actorType", "actor_type", QStringLiteral("role"));
        QString actorRef = levelValue(level, "actorRef", "actor_ref", QStringLiteral("admin"));
        if (actorType.isEmpty() || actorRef.isEmpty())
            return kivsFailed(err, status, QStringLiteral("bad_approval_policy_level"), 400);
        qint64 userId = 0;
        QString username, name, display, department, title;
        QString source = QStringLiteral("not_retained");
        if (actorType == QLatin1String("user")) {
            bool ok = false;
            userId = levelValue(level, "actorUserId", "actor_user_id", QString()).toLongLong(&ok, 10);
            if (!ok)
                userId = 0;
            const QString fallbackUsername = levelValue(level, "actorUsername", "actor_username", actorRef);
            if (userId < 1) {
                ApprovalActorIdentity found;
                if (!approvalCapableUserRef(m_db, tenantId, actorRef, &found, err, status))
                    return false;
                userId = found.userId;
                actorRef = found.username;
            }
            ApprovalActorIdentity snap;
            if (!approvalUserSnapshotById(m_db, tenantId, userId, fallbackUsername, &snap, err, status))
                return false;
            username = snap.username;
            name = snap.name;
            display = snap.displayText;
            department = snap.department;
            title = snap.title;
            source = QStringLiteral("snapshot");
            actorRef = snap.username;
        } else if (actorType == QLatin1String("approval_level_title")) {
            actorRef = actorRef.trimmed();
            if (!approvalLevelTitleExists(m_db, tenantId, actorRef, err, status))
                return false;
            display = approvalTitleDisplayText(actorRef);
        }
        if (display.isEmpty())
            display = actorRef;
        if (!insert.run({requestId, static_cast<qint64>(i + 1), actorType, actorRef, kivsSqlNullIfNotPositive(userId),
                         nullIfEmpty(username), nullIfEmpty(name), nullIfEmpty(display), nullIfEmpty(department),
                         nullIfEmpty(title), source, i == 0 ? QStringLiteral("pending") : QStringLiteral("waiting")}))
            return kivsFailed(err, status, QStringLiteral("approval_step_insert_failed:%1").arg(insert.error()), 500);
    }
    return true;
}

bool KivsApprovalService::writeEvent(const QString &requestId, const QString &eventType, qint64 actorUserId,
                                     const QString &comment, QString *err, int *status) const
{
    ApprovalActorIdentity actor;
    if (actorUserId > 0) {
        qint64 tenantId = 0;
        {
            KivsSql q(m_db, QStringLiteral("SELECT tenant_id FROM approval_request WHERE request_id=? LIMIT 1"),
                      {requestId});
            if (!q.ok())
                return kivsFailed(err, status, QStringLiteral("approval_event_request_lookup_failed:%1").arg(q.error()), 500);
            if (!q.next())
                return kivsFailed(err, status, QStringLiteral("approval_event_request_not_found"), 404);
            tenantId = q.value(0).toLongLong();
        }
        if (!approvalUserSnapshotById(m_db, tenantId, actorUserId, QString(), &actor, err, status))
            return false;
    }
    const bool person = actorUserId > 0;
    KivsSql q(m_db,
              QStringLiteral("INSERT INTO approval_event(request_id, event_type, actor_user_id, actor_username_snapshot, "
                             "actor_name_snapshot, actor_display_snapshot, actor_department_snapshot, actor_title_snapshot, "
                             "actor_organization_info_source, comment, created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?)"),
              {requestId, eventType, kivsSqlNullIfNotPositive(actorUserId), nullIfEmpty(actor.username),
               nullIfEmpty(actor.name), nullIfEmpty(actor.displayText), nullIfEmpty(actor.department),
               nullIfEmpty(actor.title), person ? QStringLiteral("snapshot") : QStringLiteral("not_retained"), comment,
               QDateTime::currentSecsSinceEpoch()});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_event_insert_failed:%1").arg(q.error()), 500);
    return true;
}

// ---- Outbound policy view ----

QJsonObject KivsApprovalService::outboundPolicyForApproval(qint64 tenantId, const QString &approvalType,
                                                           const QString &targetId, const QJsonObject &payload) const
{
    QString column;
    QString key;
    QString policyId;
    if (approvalType == QLatin1String("file.extract")) {
        column = QStringLiteral("policy_id");
        key = kivsReqString(payload, QStringLiteral("policyId"), targetId);
        policyId = key;
    } else if (approvalType == QLatin1String("task.send")) {
        column = QStringLiteral("task_id");
        key = kivsReqString(payload, QStringLiteral("taskId"), targetId);
        policyId = targetId;
    } else {
        return QJsonObject();
    }
    // The column is one of two fixed names chosen above, never taken from input.
    KivsSql q(m_db,
              QStringLiteral("SELECT COALESCE(policy_id, ''), COALESCE(task_id, ''), COALESCE(file_id, ''), "
                             "COALESCE(permission_mode, ''), COALESCE(extract_count_limit, 0), "
                             "COALESCE(extract_count_used, 0), valid_until, revoked_at, COALESCE(approval_status, ''), "
                             "COALESCE(approval_request_id, '') FROM file_outbound_policy WHERE tenant_id=? AND %1=? "
                             "ORDER BY id")
                  .arg(column),
              {tenantId, key});
    if (!q.ok())
        return QJsonObject();
    QJsonArray rows;
    while (q.next()) {
        rows.append(QJsonObject{
            {QStringLiteral("policyId"), q.value(0).toString()},
            {QStringLiteral("taskId"), q.value(1).toString()},
            {QStringLiteral("fileId"), q.value(2).toString()},
            {QStringLiteral("permissionMode"), q.value(3).toString()},
            {QStringLiteral("extractCountLimit"), q.value(4).toLongLong()},
            {QStringLiteral("extractCountUsed"), q.value(5).toLongLong()},
            {QStringLiteral("validUntil"), q.value(6).isNull() ? QJsonValue() : QJsonValue(q.value(6).toLongLong())},
            {QStringLiteral("revokedAt"), q.value(7).isNull() ? QJsonValue() : QJsonValue(q.value(7).toLongLong())},
            {QStringLiteral("approvalStatus"), q.value(8).toString()},
            {QStringLiteral("approvalRequestId"), q.value(9).toString()}});
    }
    if (rows.isEmpty())
        return QJsonObject();
    return QJsonObject{{QStringLiteral("rows"), rows}, {QStringLiteral("policyId"), policyId}};
}

// ---- Request view ----

QJsonObject KivsApprovalService::requestRow(const AuthUser &user, qint64 tenantId, const QString &corpId,
                                            const QString &requestId, QString *err, int *status,
                                            bool fullPayload) const
{
    kivsSetStatus(status, 200);
    QJsonObject view;
    qint64 requesterId = 0;
    QString approvalType, targetType, targetId, requestStatus, payloadText;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT request_id, approval_type, COALESCE(target_type, ''), COALESCE(target_id, ''), "
                                 "COALESCE(requester_user_id, 0), COALESCE(requester_username_snapshot, ''), "
                                 "COALESCE(requester_name_snapshot, ''), COALESCE(requester_display_snapshot, ''), "
                                 "COALESCE(requester_department_snapshot, ''), COALESCE(requester_title_snapshot, ''), "
                                 "COALESCE(requester_organization_info_source, 'not_retained'), "
                                 "COALESCE(approval_scenario, ''), COALESCE(policy_snapshot_json, ''), status, "
                                 "COALESCE(payload_json, ''), created_at, updated_at FROM approval_request "
                                 "WHERE tenant_id=? AND request_id=? LIMIT 1"),
                  {tenantId, requestId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("approval_row_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("not_found"), 404);
        approvalType = q.value(1).toString();
        targetType = q.value(2).toString();
        targetId = q.value(3).toString();
        requesterId = q.value(4).toLongLong();
        const bool snap = isSnapshot(q.value(10).toString());
        const QString rUsername = snap ? q.value(5).toString() : QString();
        const QString rName = snap ? q.value(6).toString() : QString();
        QString rDisplay = snap ? q.value(7).toString() : QString();
        if (rDisplay.isEmpty())
            rDisplay = !rUsername.isEmpty() ? rUsername : QStringLiteral("历史申请人：%1").arg(requesterId);
        const QString rDepartment = snap ? q.value(8).toString() : QString();
        const QString rTitle = snap ? q.value(9).toString() : QString();
        requestStatus = q.value(13).toString();
        payloadText = q.value(14).toString();
        view = QJsonObject{
            {QStringLiteral("requestId"), q.value(0).toString()},
            {QStringLiteral("corpId"), corpId},
            {QStringLiteral("tenantId"), QString::number(tenantId)},
            {QStringLiteral("approvalType"), approvalType},
            {QStringLiteral("targetType"), targetType},
            {QStringLiteral("targetId"), targetId},
            {QStringLiteral("requesterUserId"), QString::number(requesterId)},
            {QStringLiteral("requesterUsername"), rUsername},
            {QStringLiteral("requesterName"), rName},
            {QStringLiteral("requesterDisplayText"), rDisplay},
            {QStringLiteral("requesterDepartment"), rDepartment},
            {QStringLiteral("requesterTitle"), rTitle},
            {QStringLiteral("requesterOrganizationInfo"),
             approvalOrganizationInfo(rDepartment, rTitle, snap ? QStringLiteral("snapshot") : QString())},
            {QStringLiteral("approvalScenario"), q.value(11).toString()},
            {QStringLiteral("policySnapshot"), parseObject(q.value(12).toString())},
            {QStringLiteral("status"), requestStatus},
            {QStringLiteral("createdAt"), q.value(15).toLongLong()},
            {QStringLiteral("updatedAt"), q.value(16).toLongLong()}};
    }

    QJsonArray steps;
    bool involved = false;
    bool canActPending = false;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT id, level, COALESCE(actor_type, ''), COALESCE(actor_ref, ''), status, "
                                 "COALESCE(decided_by, 0), decided_at, COALESCE(comment, ''), COALESCE(actor_user_id, 0), "
                                 "COALESCE(actor_username_snapshot, ''), COALESCE(actor_name_snapshot, ''), "
                                 "COALESCE(actor_display_snapshot, ''), COALESCE(actor_department_snapshot, ''), "
                                 "COALESCE(actor_title_snapshot, ''), COALESCE(actor_organization_info_source, 'not_retained'), "
                                 "COALESCE(decided_by_username_snapshot, ''), COALESCE(decided_by_name_snapshot, ''), "
                                 "COALESCE(decided_by_display_snapshot, ''), COALESCE(decided_by_department_snapshot, ''), "
                                 "COALESCE(decided_by_title_snapshot, ''), "
                                 "COALESCE(decided_by_organization_info_source, 'not_retained') "
                                 "FROM approval_step WHERE request_id=? ORDER BY level, id"),
                  {requestId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("approval_steps_failed:%1").arg(q.error()), 500);
        while (q.next()) {
            const QString actorType = q.value(2).toString();
            const QString actorRef = q.value(3).toString();
            const QString stepStatus = q.value(4).toString();
            const qint64 decidedBy = q.value(5).toLongLong();
            const qint64 actorUserId = q.value(8).toLongLong();
            const bool may = canActStep(user, actorType, actorRef, actorUserId, requesterId);
            if (may || (decidedBy > 0 && decidedBy == user.userId))
                involved = true;
            if (may && stepStatus == QLatin1String("pending"))
                canActPending = true;
            const bool snap = isSnapshot(q.value(14).toString());
            const bool decSnap = isSnapshot(q.value(20).toString());
            const QString aUsername = snap ? q.value(9).toString() : QString();
            const QString aName = snap ? q.value(10).toString() : QString();
            QString aDisplay;
            if (actorUserId > 0 && snap) {
                aDisplay = q.value(11).toString();
                if (aDisplay.isEmpty())
                    aDisplay = userDisplayText(actorUserId, aUsername, aName);
            } else if (actorType == QLatin1String("approval_level_title")) {
                aDisplay = approvalTitleDisplayText(actorRef);
            } else if (actorType == QLatin1String("user")) {
                aDisplay = QStringLiteral("历史审批人：%1").arg(actorRef);
            } else if (actorType == QLatin1String("role") || actorType == QLatin1String("admin")) {
                aDisplay = approvalRoleDisplayText(m_db, actorType, actorRef);
            } else {
                aDisplay = actorRef;
            }
            const QString aDepartment = snap ? q.value(12).toString() : QString();
            const QString aTitle = actorType == QLatin1String("approval_level_title") ? actorRef
                                   : snap                                             ? q.value(13).toString()
                                                                                      : QString();
            const QString dUsername = decSnap ? q.value(15).toString() : QString();
            const QString dName = decSnap ? q.value(16).toString() : QString();
            QString dDisplay;
            if (decidedBy >= 1) {
                if (!decSnap)
                    dDisplay = QStringLiteral("历史审批人：%1").arg(decidedBy);
                else if (!q.value(17).toString().isEmpty())
                    dDisplay = q.value(17).toString();
                else
                    dDisplay = QStringLiteral("历史审批人：%1").arg(dUsername.isEmpty() ? QString::number(decidedBy) : dUsername);
            }
            const QString dDepartment = decSnap ? q.value(18).toString() : QString();
            const QString dTitle = decSnap ? q.value(19).toString() : QString();
            QJsonObject step{
                {QStringLiteral("id"), QString::number(q.value(0).toLongLong())},
                {QStringLiteral("level"), q.value(1).toInt()},
                {QStringLiteral("actorType"), actorType},
                {QStringLiteral("actorRef"), actorRef},
                {QStringLiteral("actorUserId"), actorUserId > 0 ? QString::number(actorUserId) : QString()},
                {QStringLiteral("actorUsername"), aUsername},
                {QStringLiteral("actorName"), aName},
                {QStringLiteral("actorDisplayText"), aDisplay},
                {QStringLiteral("actorDepartment"), aDepartment},
                {QStringLiteral("actorTitle"), aTitle},
                {QStringLiteral("actorOrganizationInfo"), approvalOrganizationInfo(aDepartment, aTitle, q.value(14).toString())},
                {QStringLiteral("status"), stepStatus},
                {QStringLiteral("decidedBy"), QString::number(decidedBy)},
                {QStringLiteral("decidedByUsername"), dUsername},
                {QStringLiteral("decidedByName"), dName},
                {QStringLiteral("decidedByDisplayText"), dDisplay},
                {QStringLiteral("decidedByDepartment"), dDepartment},
                {QStringLiteral("decidedByTitle"), dTitle},
                {QStringLiteral("decidedByOrganizationInfo"),
                 approvalOrganizationInfo(dDepartment, dTitle, q.value(20).toString())},
                {QStringLiteral("decidedAt"), q.value(6).isNull() ? QJsonValue() : QJsonValue(q.value(6).toLongLong())},
                {QStringLiteral("comment"), q.value(7).toString()}};
            if (actorUserId < 1
                && (stepStatus == QLatin1String("pending") || stepStatus == QLatin1String("waiting"))
                && (actorType == QLatin1String("role") || actorType == QLatin1String("admin"))) {
                const QJsonArray candidates = approvalRoleCandidates(m_db, tenantId, actorType, actorRef);
                if (!candidates.isEmpty())
                    step.insert(QStringLiteral("actorCandidates"), candidates);
            }
            steps.append(step);
        }
    }
    const bool admin = user.role == QLatin1String("admin");
    const bool requester = requesterId == user.userId;
    if (!admin && !requester && !involved)
        return kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    QJsonArray actions;
    if (requestStatus == QLatin1String("pending")) {
        if (canActPending) {
            actions.append(QStringLiteral("approve"));
            actions.append(QStringLiteral("reject"));
        }
        if (requester || admin)
            actions.append(QStringLiteral("cancel"));
    }

    QJsonObject payload = parseObject(payloadText);
    if (approvalType == QLatin1String("group.create")) {
        payload = groupCreatePayloadForRead(payload);
    } else if (approvalType == QLatin1String("group.member.add")) {
        payload = groupMemberAddPayloadForRead(payload);
    } else if (approvalType == QLatin1String("task.send") && targetType == QLatin1String("task")) {
        KivsSql q(m_db, QStringLiteral("SELECT id FROM task WHERE tenant_id=? AND task_id=? ORDER BY id DESC LIMIT 1"),
                  {tenantId, targetId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("approval_task_recipient_lookup_failed:%1").arg(q.error()), 500);
        if (q.next()) {
            const qint64 taskPk = q.value(0).toLongLong();
            q.finish();
            QString recipientErr;
            const QJsonArray recipients = taskRecipientsForApproval(m_db, taskPk, tenantId, &recipientErr);
            if (!recipientErr.isEmpty())
                return kivsFail(err, status, recipientErr, 500);
            if (!recipients.isEmpty()) {
                payload.insert(QStringLiteral("recipients"), recipients);
                payload.insert(QStringLiteral("dstDisplayText"), recipientSummaryText(recipients));
            }
        }
    }
    view.insert(QStringLiteral("payload"), fullPayload ? payload : redactedPayload(payload));
    QString materialErr;
    int materialStatus = 200;
    const QJsonArray materials = approvalMaterialsForRequest(tenantId, requestId, payload, &materialErr, &materialStatus);
    if (!materialErr.isEmpty())
        return kivsFail(err, status, materialErr, materialStatus);
    view.insert(QStringLiteral("approvalMaterials"), materials);
    view.insert(QStringLiteral("originalFiles"), originalFilesForApproval(tenantId, approvalType, targetId, payload));
    view.insert(QStringLiteral("outboundPolicy"), outboundPolicyForApproval(tenantId, approvalType, targetId, payload));
    view.insert(QStringLiteral("steps"), steps);
    view.insert(QStringLiteral("actions"), actions);

    QJsonArray events;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT event_type, COALESCE(comment, ''), created_at, COALESCE(actor_user_id, 0), "
                                 "COALESCE(actor_username_snapshot, ''), COALESCE(actor_name_snapshot, ''), "
                                 "COALESCE(actor_display_snapshot, ''), COALESCE(actor_department_snapshot, ''), "
                                 "COALESCE(actor_title_snapshot, ''), COALESCE(actor_organization_info_source, 'not_retained') "
                                 "FROM approval_event WHERE request_id=? ORDER BY created_at, id"),
                  {requestId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("approval_events_failed:%1").arg(q.error()), 500);
        while (q.next()) {
            const qint64 actorId = q.value(3).toLongLong();
            const bool snap = isSnapshot(q.value(9).toString());
            const QString username = snap ? q.value(4).toString() : QString();
            QString display;
            if (snap) {
                if (actorId >= 1) {
                    display = q.value(6).toString();
                    if (display.isEmpty())
                        display = QStringLiteral("历史操作人：%1").arg(username.isEmpty() ? QString::number(actorId) : username);
                }
            } else if (actorId > 0) {
                display = QStringLiteral("历史操作人：%1").arg(actorId);
            }
            const QString department = snap ? q.value(7).toString() : QString();
            const QString title = snap ? q.value(8).toString() : QString();
            events.append(QJsonObject{
                {QStringLiteral("eventType"), q.value(0).toString()},
                {QStringLiteral("comment"), q.value(1).toString()},
                {QStringLiteral("createdAt"), q.value(2).toLongLong()},
                {QStringLiteral("actorUserId"), QString::number(actorId)},
                {QStringLiteral("actorUsername"), username},
                {QStringLiteral("actorName"), snap ? q.value(5).toString() : QString()},
                {QStringLiteral("actorDisplayText"), display},
                {QStringLiteral("actorDepartment"), department},
                {QStringLiteral("actorTitle"), title},
                {QStringLiteral("actorOrganizationInfo"), approvalOrganizationInfo(department, title, q.value(9).toString())}});
        }
    }
    view.insert(QStringLiteral("events"), events);
    return view;
}

QJsonObject KivsApprovalService::approvalDetail(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status) const
{
    kivsSetStatus(status, 200);
    QString corpId;
    qint64 tenantId = 0;
    if (!validateCorp(user, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString requestId = kivsReqStringChain(body, QStringLiteral("requestId"), QStringLiteral("id"));
    if (requestId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_request_id"), 400);
    return requestRow(user, tenantId, corpId, requestId, err, status, false);
}
