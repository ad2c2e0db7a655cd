// The view of approval requests as a caller sees them: steps with their people and candidates,
// events, the (redacted) payload with the task's current recipients, materials, original files,
// the outbound policy and the caller's actions.
//
// Views are read for a list of requests at once with a fixed number of statements whatever the
// list's length (the request rows, their steps, the caller's rights, role names and candidates,
// the tasks and their recipients, materials, outbound policies and events), so that a search page
// of 500 rows costs the same number of round trips as one detail view. `requestRow` is the list
// of one.
#include "approval/kivs_approval.h"

#include "base/kivs_error.h"
#include "base/kivs_file_preview.h"
#include "base/kivs_http.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

#include <QHash>
#include <QSet>

using namespace kivsapproval;

namespace {

bool isSnapshot(const QString &source)
{
    return source.trimmed() == QLatin1String("snapshot");
}

QString idList(const QStringList &ids)
{
    return jsonCompact(QJsonArray::fromStringList(ids));
}

struct StoredRequest {
    QJsonObject view;
    qint64 requesterId = 0;
    QString approvalType, targetType, targetId, status, payloadText;
};

struct StoredStep {
    QString actorType, actorRef, status;
    qint64 actorUserId = 0, decidedBy = 0;
    QJsonObject view; // without the candidates
};

QJsonObject materialEntry(const QString &materialId, const QString &kind, const QString &text, const QString &name,
                          const QString &mime, qint64 size, bool publicVisible, qint64 createdAt)
{
    QJsonObject entry{{QStringLiteral("materialId"), materialId},
                      {QStringLiteral("kind"), kind},
                      {QStringLiteral("materialKind"), kind},
                      {QStringLiteral("publicShareVisible"), publicVisible},
                      {QStringLiteral("createdAt"), createdAt}};
    if (kind == QLatin1String("note")) {
        entry.insert(QStringLiteral("text"), text);
    } else {
        entry.insert(QStringLiteral("name"), name);
        entry.insert(QStringLiteral("mimeType"), mime);
        entry.insert(QStringLiteral("size"), size);
        entry.insert(QStringLiteral("previewAvailable"), kivsPreviewSupport(name, mime).supported);
    }
    return entry;
}

// The stored material rows of several requests, by request id, notes first, each kind in row
// order. False with "approval_material_query_failed:<db>" (500).
bool materialRowsByRequest(QSqlDatabase db, qint64 tenantId, const QStringList &requestIds,
                           QHash<QString, QJsonArray> *out, QString *err, int *status)
{
    KivsCachedSql q(db,
                    "SELECT material_id, material_kind, COALESCE(text_value, ''), COALESCE(name, ''), "
                    "COALESCE(mime_type, ''), size, public_share_visible, created_at, request_id FROM "
                    "approval_material WHERE tenant_id=? AND request_id IN (SELECT value FROM json_each(?)) "
                    "ORDER BY request_id, CASE material_kind WHEN 'note' THEN 0 ELSE 1 END, id",
                    {tenantId, idList(requestIds)});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_material_query_failed:%1").arg(q.error()), 500);
    while (q.next())
        (*out)[q.value(8).toString()].append(materialEntry(q.value(0).toString(), q.value(1).toString(),
                                                           q.value(2).toString(), q.value(3).toString(),
                                                           q.value(4).toString(), q.value(5).toLongLong(),
                                                           q.value(6).toInt() != 0, q.value(7).toLongLong()));
    return true;
}

// The list shown for one request: its rows, with the payload's note in front when no row is a note.
QJsonArray materialListFor(QJsonArray rows, const QJsonObject &payload)
{
    bool noteRow = false;
    for (const QJsonValue &v : rows)
        noteRow = noteRow || v.toObject().value(QStringLiteral("kind")).toString() == QLatin1String("note");
    const QString note = kivsReqStringChain(payload, QStringLiteral("approvalNote"), QStringLiteral("approval_note"));
    if (!noteRow && !note.isEmpty())
        rows.prepend(QJsonObject{{QStringLiteral("materialId"), QStringLiteral("payload-approval-note")},
                                 {QStringLiteral("kind"), QStringLiteral("note")},
                                 {QStringLiteral("materialKind"), QStringLiteral("note")},
                                 {QStringLiteral("text"), note},
                                 {QStringLiteral("publicShareVisible"), false},
                                 {QStringLiteral("historicalPayloadFallback"), true}});
    return rows;
}

// Which outbound policies a request shows: the extract's policy id or the send task's id.
struct OutboundKey {
    bool byPolicy = false;
    QString key;
    QString policyId; // the view's "policyId"
};

OutboundKey outboundKeyFor(const QString &approvalType, const QString &targetId, const QJsonObject &payload)
{
    OutboundKey k;
    if (approvalType == QLatin1String("file.extract")) {
        k.byPolicy = true;
        k.key = kivsReqString(payload, QStringLiteral("policyId"), targetId);
        k.policyId = k.key;
    } else if (approvalType == QLatin1String("task.send")) {
        k.key = kivsReqString(payload, QStringLiteral("taskId"), targetId);
        k.policyId = targetId;
    }
    return k;
}

// The outbound policy rows of several policy ids and task ids in one query. A failure leaves both
// maps empty: the view hides it.
void outboundRows(QSqlDatabase db, qint64 tenantId, const QStringList &policyIds, const QStringList &taskIds,
                  QHash<QString, QJsonArray> *byPolicy, QHash<QString, QJsonArray> *byTask)
{
    if (policyIds.isEmpty() && taskIds.isEmpty())
        return;
    KivsCachedSql q(db,
                    "SELECT COALESCE(policy_id, ''), COALESCE(task_id, ''), COALESCE(file_id, ''), "
                    "COALESCE(permission_mode, ''), COALESCE(extract_count_limit, 0), "
                    "COALESCE(extract_count_used, 0), valid_until, revoked_at, COALESCE(approval_status, ''), "
                    "COALESCE(approval_request_id, ''), policy_id IN (SELECT value FROM json_each(?)), "
                    "task_id IN (SELECT value FROM json_each(?)) FROM file_outbound_policy WHERE tenant_id=? "
                    "AND (policy_id IN (SELECT value FROM json_each(?)) OR task_id IN (SELECT value FROM "
                    "json_each(?))) ORDER BY id",
                    {idList(policyIds), idList(taskIds), tenantId, idList(policyIds), idList(taskIds)});
    if (!q.ok())
        return;
    QHash<QString, QJsonArray> policies, tasks;
    while (q.next()) {
        const QJsonObject row{
            {QStringLiteral("policyId"), q.value(0).toString()},
            {QStringLiteral("taskId"), q.value(1).toString()},
            {QStringLiteral("fileId"), q.value(2).toString()},
            {QStringLiteral("permissionMode"), q.value(3).toString()},
            {QStringLiteral("extractCountLimit"), q.value(4).toLongLong()},
            {QStringLiteral("extractCountUsed"), q.value(5).toLongLong()},
            {QStringLiteral("validUntil"), q.value(6).isNull() ? QJsonValue() : QJsonValue(q.value(6).toLongLong())},
            {QStringLiteral("revokedAt"), q.value(7).isNull() ? QJsonValue() : QJsonValue(q.value(7).toLongLong())},
            {QStringLiteral("approvalStatus"), q.value(8).toString()},
            {QStringLiteral("approvalRequestId"), q.value(9).toString()}};
        if (q.value(10).toInt() != 0)
            policies[q.value(0).toString()].append(row);
        if (q.value(11).toInt() != 0)
            tasks[q.value(1).toString()].append(row);
    }
    *byPolicy = policies;
    *byTask = tasks;
}

QJsonObject outboundViewFor(const OutboundKey &k, const QHash<QString, QJsonArray> &byPolicy,
                            const QHash<QString, QJsonArray> &byTask)
{
    const QJsonArray rows = (k.byPolicy ? byPolicy : byTask).value(k.key);
    if (rows.isEmpty())
        return QJsonObject();
    return QJsonObject{{QStringLiteral("rows"), rows}, {QStringLiteral("policyId"), k.policyId}};
}

// 1. The request rows (the first row of an id when it repeats).
bool readRequests(QSqlDatabase db, qint64 tenantId, const QString &corpId, const QString &ids,
                  QHash<QString, StoredRequest> *requests, QString *err, int *status)
{
    KivsCachedSql q(db,
                    "SELECT request_id, approval_type, COALESCE(target_type, ''), COALESCE(target_id, ''), "
                    "COALESCE(requester_user_id, 0), COALESCE(requester_username_snapshot, ''), "
                    "COALESCE(requester_name_snapshot, ''), COALESCE(requester_display_snapshot, ''), "
                    "COALESCE(requester_department_snapshot, ''), COALESCE(requester_title_snapshot, ''), "
                    "COALESCE(requester_organization_info_source, 'not_retained'), "
                    "COALESCE(approval_scenario, ''), COALESCE(policy_snapshot_json, ''), status, "
                    "COALESCE(payload_json, ''), created_at, updated_at FROM approval_request "
                    "WHERE tenant_id=? AND request_id IN (SELECT value FROM json_each(?)) ORDER BY id",
                    {tenantId, ids});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_row_failed:%1").arg(q.error()), 500);
    while (q.next()) {
        const QString id = q.value(0).toString();
        if (requests->contains(id))
            continue;
        StoredRequest r;
        r.approvalType = q.value(1).toString();
        r.targetType = q.value(2).toString();
        r.targetId = q.value(3).toString();
        r.requesterId = q.value(4).toLongLong();
        const bool snap = isSnapshot(q.value(10).toString());
        const QString rUsername = snap ? q.value(5).toString() : QString();
        const QString rName = snap ? q.value(6).toString() : QString();
        QString rDisplay = snap ? q.value(7).toString() : QString();
        if (rDisplay.isEmpty())
            rDisplay = !rUsername.isEmpty() ? rUsername : QStringLiteral("历史申请人：%1").arg(r.requesterId);
        const QString rDepartment = snap ? q.value(8).toString() : QString();
        const QString rTitle = snap ? q.value(9).toString() : QString();
        r.status = q.value(13).toString();
        r.payloadText = q.value(14).toString();
        r.view = QJsonObject{
            {QStringLiteral("requestId"), id},
            {QStringLiteral("corpId"), corpId},
            {QStringLiteral("tenantId"), QString::number(tenantId)},
            {QStringLiteral("approvalType"), r.approvalType},
            {QStringLiteral("targetType"), r.targetType},
            {QStringLiteral("targetId"), r.targetId},
            {QStringLiteral("requesterUserId"), QString::number(r.requesterId)},
            {QStringLiteral("requesterUsername"), rUsername},
            {QStringLiteral("requesterName"), rName},
            {QStringLiteral("requesterDisplayText"), rDisplay},
            {QStringLiteral("requesterDepartment"), rDepartment},
            {QStringLiteral("requesterTitle"), rTitle},
            {QStringLiteral("requesterOrganizationInfo"),
             approvalOrganizationInfo(rDepartment, rTitle, snap ? QStringLiteral("snapshot") : QString())},
            {QStringLiteral("approvalScenario"), q.value(11).toString()},
            {QStringLiteral("policySnapshot"), parseObject(q.value(12).toString())},
            {QStringLiteral("status"), r.status},
            {QStringLiteral("createdAt"), q.value(15).toLongLong()},
            {QStringLiteral("updatedAt"), q.value(16).toLongLong()}};
        requests->insert(id, r);
    }
    return true;
}

// 2. The steps of the requests, and the role keys and whether administrator candidates their open
// steps need.
bool readSteps(QSqlDatabase db, const QString &ids, QHash<QString, QList<StoredStep>> *steps, QStringList *roleKeys,
               bool *adminCandidates, QString *err, int *status)
{
    QSet<QString> roleKeySet;
    KivsCachedSql q(db,
                    "SELECT id, level, COALESCE(actor_type, ''), COALESCE(actor_ref, ''), status, "
                    "COALESCE(decided_by, 0), decided_at, COALESCE(comment, ''), COALESCE(actor_user_id, 0), "
                    "COALESCE(actor_username_snapshot, ''), COALESCE(actor_name_snapshot, ''), "
                    "COALESCE(actor_display_snapshot, ''), COALESCE(actor_department_snapshot, ''), "
                    "COALESCE(actor_title_snapshot, ''), COALESCE(actor_organization_info_source, 'not_retained'), "
                    "COALESCE(decided_by_username_snapshot, ''), COALESCE(decided_by_name_snapshot, ''), "
                    "COALESCE(decided_by_display_snapshot, ''), COALESCE(decided_by_department_snapshot, ''), "
                    "COALESCE(decided_by_title_snapshot, ''), "
                    "COALESCE(decided_by_organization_info_source, 'not_retained'), request_id "
                    "FROM approval_step WHERE request_id IN (SELECT value FROM json_each(?)) "
                    "ORDER BY request_id, level, id",
                    {ids});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_steps_failed:%1").arg(q.error()), 500);
    while (q.next()) {
        StoredStep s;
        s.actorType = q.value(2).toString();
        s.actorRef = q.value(3).toString();
        s.status = q.value(4).toString();
        s.decidedBy = q.value(5).toLongLong();
        s.actorUserId = q.value(8).toLongLong();
        const bool snap = isSnapshot(q.value(14).toString());
        const bool decSnap = isSnapshot(q.value(20).toString());
        const QString aUsername = snap ? q.value(9).toString() : QString();
        const QString aName = snap ? q.value(10).toString() : QString();
        QString aDisplay;
        if (s.actorUserId > 0 && snap) {
            aDisplay = q.value(11).toString();
            if (aDisplay.isEmpty())
                aDisplay = userDisplayText(s.actorUserId, aUsername, aName);
        } else if (s.actorType == QLatin1String("approval_level_title")) {
            aDisplay = approvalTitleDisplayText(s.actorRef);
        } else if (s.actorType == QLatin1String("user")) {
            aDisplay = QStringLiteral("历史审批人：%1").arg(s.actorRef);
        } else if (s.actorType == QLatin1String("role") || s.actorType == QLatin1String("admin")) {
            aDisplay = QString(); // from the role names read below
        } else {
            aDisplay = s.actorRef;
        }
        const QString aDepartment = snap ? q.value(12).toString() : QString();
        const QString aTitle = s.actorType == QLatin1String("approval_level_title") ? s.actorRef
                               : snap                                               ? q.value(13).toString()
                                                                                    : QString();
        const QString dUsername = decSnap ? q.value(15).toString() : QString();
        const QString dName = decSnap ? q.value(16).toString() : QString();
        QString dDisplay;
        if (s.decidedBy >= 1) {
            if (!decSnap)
                dDisplay = QStringLiteral("历史审批人：%1").arg(s.decidedBy);
            else if (!q.value(17).toString().isEmpty())
                dDisplay = q.value(17).toString();
            else
                dDisplay = QStringLiteral("历史审批人：%1")
                               .arg(dUsername.isEmpty() ? QString::number(s.decidedBy) : dUsername);
        }
        const QString dDepartment = decSnap ? q.value(18).toString() : QString();
        const QString dTitle = decSnap ? q.value(19).toString() : QString();
        const bool roleLike = !(s.actorUserId > 0 && snap) && (s.actorType == QLatin1String("role")
                                                                || s.actorType == QLatin1String("admin"));
        const bool open = s.status == QLatin1String("pending") || s.status == QLatin1String("waiting");
        if (roleLike && s.actorType == QLatin1String("role") && !roleKeySet.contains(s.actorRef.trimmed())) {
            roleKeySet.insert(s.actorRef.trimmed());
            roleKeys->append(s.actorRef.trimmed());
        }
        if (s.actorUserId < 1 && open) {
            if (s.actorType == QLatin1String("admin"))
                *adminCandidates = true;
            else if (s.actorType == QLatin1String("role") && !roleKeySet.contains(s.actorRef.trimmed())) {
                roleKeySet.insert(s.actorRef.trimmed());
                roleKeys->append(s.actorRef.trimmed());
            }
        }
        s.view = QJsonObject{
            {QStringLiteral("id"), QString::number(q.value(0).toLongLong())},
            {QStringLiteral("level"), q.value(1).toInt()},
            {QStringLiteral("actorType"), s.actorType},
            {QStringLiteral("actorRef"), s.actorRef},
            {QStringLiteral("actorUserId"), s.actorUserId > 0 ? QString::number(s.actorUserId) : QString()},
            {QStringLiteral("actorUsername"), aUsername},
            {QStringLiteral("actorName"), aName},
            {QStringLiteral("actorDisplayText"), aDisplay},
            {QStringLiteral("actorDepartment"), aDepartment},
            {QStringLiteral("actorTitle"), aTitle},
            {QStringLiteral("actorOrganizationInfo"),
             approvalOrganizationInfo(aDepartment, aTitle, q.value(14).toString())},
            {QStringLiteral("status"), s.status},
            {QStringLiteral("decidedBy"), QString::number(s.decidedBy)},
            {QStringLiteral("decidedByUsername"), dUsername},
            {QStringLiteral("decidedByName"), dName},
            {QStringLiteral("decidedByDisplayText"), dDisplay},
            {QStringLiteral("decidedByDepartment"), dDepartment},
            {QStringLiteral("decidedByTitle"), dTitle},
            {QStringLiteral("decidedByOrganizationInfo"),
             approvalOrganizationInfo(dDepartment, dTitle, q.value(20).toString())},
            {QStringLiteral("decidedAt"), q.value(6).isNull() ? QJsonValue() : QJsonValue(q.value(6).toLongLong())},
            {QStringLiteral("comment"), q.value(7).toString()}};
        if (roleLike)
            s.view.insert(QStringLiteral("roleDisplayPending"), true);
        (*steps)[q.value(21).toString()].append(s);
    }
    return true;
}

// 3. The tasks of send requests and their recipients.
bool readSendRecipients(QSqlDatabase db, qint64 tenantId, const QStringList &requestIds,
                        const QHash<QString, StoredRequest> &requests, QHash<QString, qint64> *taskPkById,
                        QHash<qint64, QJsonArray> *recipientsByTask, QString *err, int *status)
{
    QStringList taskIds;
    for (const QString &id : requestIds) {
        const StoredRequest &r = requests.value(id);
        if (r.approvalType == QLatin1String("task.send") && r.targetType == QLatin1String("task"))
            taskIds.append(r.targetId);
    }
    if (!taskIds.isEmpty()) {
        KivsCachedSql q(db,
                        "SELECT task_id, MAX(id) FROM task WHERE tenant_id=? AND task_id IN (SELECT value "
                        "FROM json_each(?)) GROUP BY task_id",
                        {tenantId, idList(taskIds)});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("approval_task_recipient_lookup_failed:%1").arg(q.error()), 500);
        QList<qint64> pks;
        while (q.next()) {
            taskPkById->insert(q.value(0).toString(), q.value(1).toLongLong());
            pks.append(q.value(1).toLongLong());
        }
        QString recipientErr;
        *recipientsByTask = taskRecipientsForApprovalByTask(db, pks, tenantId, &recipientErr);
        if (!recipientErr.isEmpty())
            return kivsFailed(err, status, recipientErr, 500);
    }
    return true;
}

// 4. A request's payload as it is read: group payloads in their read form, a send request's
// recipients from its task.
QJsonObject payloadForRead(const StoredRequest &r, const QHash<QString, qint64> &taskPkById,
                           const QHash<qint64, QJsonArray> &recipientsByTask)
{
    QJsonObject payload = parseObject(r.payloadText);
    if (r.approvalType == QLatin1String("group.create"))
        return groupCreatePayloadForRead(payload);
    if (r.approvalType == QLatin1String("group.member.add"))
        return groupMemberAddPayloadForRead(payload);
    if (r.approvalType == QLatin1String("task.send") && r.targetType == QLatin1String("task")
        && taskPkById.contains(r.targetId)) {
        const QJsonArray recipients = recipientsByTask.value(taskPkById.value(r.targetId));
        if (!recipients.isEmpty()) {
            payload.insert(QStringLiteral("recipients"), recipients);
            payload.insert(QStringLiteral("dstDisplayText"), recipientSummaryText(recipients));
        }
    }
    return payload;
}

// 5. The events of the requests.
bool readEvents(QSqlDatabase db, const QString &ids, QHash<QString, QJsonArray> *events, QString *err, int *status)
{
    KivsCachedSql q(db,
                    "SELECT event_type, COALESCE(comment, ''), created_at, COALESCE(actor_user_id, 0), "
                    "COALESCE(actor_username_snapshot, ''), COALESCE(actor_name_snapshot, ''), "
                    "COALESCE(actor_display_snapshot, ''), COALESCE(actor_department_snapshot, ''), "
                    "COALESCE(actor_title_snapshot, ''), COALESCE(actor_organization_info_source, 'not_retained'), "
                    "request_id FROM approval_event WHERE request_id IN (SELECT value FROM json_each(?)) "
                    "ORDER BY request_id, created_at, id",
                    {ids});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_events_failed:%1").arg(q.error()), 500);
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
        (*events)[q.value(10).toString()].append(QJsonObject{
            {QStringLiteral("eventType"), q.value(0).toString()},
            {QStringLiteral("comment"), q.value(1).toString()},
            {QStringLiteral("createdAt"), q.value(2).toLongLong()},
            {QStringLiteral("actorUserId"), QString::number(actorId)},
            {QStringLiteral("actorUsername"), username},
            {QStringLiteral("actorName"), snap ? q.value(5).toString() : QString()},
            {QStringLiteral("actorDisplayText"), display},
            {QStringLiteral("actorDepartment"), department},
            {QStringLiteral("actorTitle"), title},
            {QStringLiteral("actorOrganizationInfo"),
             approvalOrganizationInfo(department, title, q.value(9).toString())}});
    }
    return true;
}

} // namespace

QJsonArray KivsApprovalService::approvalMaterialsForRequest(qint64 tenantId, const QString &requestId,
                                                            const QJsonObject &payload, QString *err,
                                                            int *status) const
{
    QHash<QString, QJsonArray> rows;
    if (!materialRowsByRequest(m_db, tenantId, {requestId}, &rows, err, status))
        return QJsonArray();
    return materialListFor(rows.value(requestId), payload);
}

QJsonObject KivsApprovalService::outboundPolicyForApproval(qint64 tenantId, const QString &approvalType,
                                                           const QString &targetId, const QJsonObject &payload) const
{
    if (approvalType != QLatin1String("file.extract") && approvalType != QLatin1String("task.send"))
        return QJsonObject();
    const OutboundKey k = outboundKeyFor(approvalType, targetId, payload);
    QHash<QString, QJsonArray> byPolicy, byTask;
    outboundRows(m_db, tenantId, k.byPolicy ? QStringList{k.key} : QStringList(),
                 k.byPolicy ? QStringList() : QStringList{k.key}, &byPolicy, &byTask);
    return outboundViewFor(k, byPolicy, byTask);
}

QJsonObject KivsApprovalService::requestRow(const AuthUser &user, qint64 tenantId, const QString &corpId,
                                            const QString &requestId, QString *err, int *status,
                                            bool fullPayload) const
{
    const QList<QJsonObject> rows = requestRows(user, tenantId, corpId, {requestId}, err, status, fullPayload);
    return rows.isEmpty() ? QJsonObject() : rows.first();
}

QList<QJsonObject> KivsApprovalService::requestRows(const AuthUser &user, qint64 tenantId, const QString &corpId,
                                                    const QStringList &requestIds, QString *err, int *status,
                                                    bool fullPayload) const
{
    kivsSetStatus(status, 200);
    auto fail = [&](const QString &code, int httpStatus) {
        kivsFailed(err, status, code, httpStatus);
        return QList<QJsonObject>();
    };
    if (requestIds.isEmpty())
        return {};
    const QString ids = idList(requestIds);

    // 1. The request rows (the first row of an id when it repeats).
    QHash<QString, StoredRequest> requests;
    if (!readRequests(m_db, tenantId, corpId, ids, &requests, err, status))
        return {};
    for (const QString &id : requestIds) {
        if (!requests.contains(id))
            return fail(QStringLiteral("not_found"), 404);
    }

    // 2. Steps, the caller's rights, and the role names and candidates the steps need.
    QHash<QString, QList<StoredStep>> steps;
    QStringList roleKeys;
    bool adminCandidates = false;
    if (!readSteps(m_db, ids, &steps, &roleKeys, &adminCandidates, err, status))
        return {};
    const ApprovalCallerRights rights = ApprovalCallerRights::load(m_db, user);
    const QHash<QString, QString> roleNames = activeRoleNames(m_db, roleKeys);
    const QHash<QString, QJsonArray> roleCandidates = approvalRoleCandidatesByKey(m_db, tenantId, roleKeys);
    const QJsonArray adminList =
        adminCandidates ? approvalRoleCandidates(m_db, tenantId, QStringLiteral("admin"), QString()) : QJsonArray();

    // 3. The tasks of send requests and their recipients.
    QHash<QString, qint64> taskPkById;
    QHash<qint64, QJsonArray> recipientsByTask;
    if (!readSendRecipients(m_db, tenantId, requestIds, requests, &taskPkById, &recipientsByTask, err, status))
        return {};

    // 4. Payloads, materials and outbound policies.
    QHash<QString, QJsonObject> payloads;
    QStringList policyKeys, taskKeys;
    QHash<QString, OutboundKey> outboundKeys;
    for (const QString &id : requestIds) {
        const StoredRequest &r = requests[id];
        const QJsonObject payload = payloadForRead(r, taskPkById, recipientsByTask);
        payloads.insert(id, payload);
        const OutboundKey k = outboundKeyFor(r.approvalType, r.targetId, payload);
        if (r.approvalType == QLatin1String("file.extract") || r.approvalType == QLatin1String("task.send")) {
            (k.byPolicy ? policyKeys : taskKeys).append(k.key);
            outboundKeys.insert(id, k);
        }
    }
    QHash<QString, QJsonArray> materialRows;
    if (!materialRowsByRequest(m_db, tenantId, requestIds, &materialRows, err, status))
        return {};
    QHash<QString, QJsonArray> policiesById, policiesByTask;
    outboundRows(m_db, tenantId, policyKeys, taskKeys, &policiesById, &policiesByTask);

    // 5. Events.
    QHash<QString, QJsonArray> events;
    if (!readEvents(m_db, ids, &events, err, status))
        return {};

    // 6. The views, in the order asked.
    const bool admin = user.role == QLatin1String("admin");
    QList<QJsonObject> out;
    out.reserve(requestIds.size());
    for (const QString &id : requestIds) {
        const StoredRequest &r = requests[id];
        QJsonArray stepViews;
        bool involved = false;
        bool canActPending = false;
        for (const StoredStep &s : steps.value(id)) {
            const bool may = rights.canAct(s.actorType, s.actorRef, s.actorUserId, r.requesterId);
            if (may || (s.decidedBy > 0 && s.decidedBy == user.userId))
                involved = true;
            if (may && s.status == QLatin1String("pending"))
                canActPending = true;
            QJsonObject view = s.view;
            if (view.take(QStringLiteral("roleDisplayPending")).toBool())
                view.insert(QStringLiteral("actorDisplayText"),
                            approvalRoleDisplayTextFrom(s.actorType, s.actorRef, roleNames));
            if (s.actorUserId < 1
                && (s.status == QLatin1String("pending") || s.status == QLatin1String("waiting"))) {
                const QJsonArray candidates = s.actorType == QLatin1String("admin")  ? adminList
                                              : s.actorType == QLatin1String("role") ? roleCandidates.value(
                                                                                           s.actorRef.trimmed())
                                                                                     : QJsonArray();
                if (!candidates.isEmpty())
                    view.insert(QStringLiteral("actorCandidates"), candidates);
            }
            stepViews.append(view);
        }
        const bool requester = r.requesterId == user.userId;
        if (!admin && !requester && !involved)
            return fail(QStringLiteral("permission_denied"), 403);
        QJsonArray actions;
        if (r.status == QLatin1String("pending")) {
            if (canActPending) {
                actions.append(QStringLiteral("approve"));
                actions.append(QStringLiteral("reject"));
            }
            if (requester || admin)
                actions.append(QStringLiteral("cancel"));
        }
        const QJsonObject payload = payloads.value(id);
        QJsonObject view = r.view;
        view.insert(QStringLiteral("payload"), fullPayload ? payload : redactedPayload(payload));
        view.insert(QStringLiteral("approvalMaterials"), materialListFor(materialRows.value(id), payload));
        view.insert(QStringLiteral("originalFiles"), originalFilesForApproval(tenantId, r.approvalType, r.targetId, payload));
        view.insert(QStringLiteral("outboundPolicy"),
                    outboundKeys.contains(id) ? outboundViewFor(outboundKeys.value(id), policiesById, policiesByTask)
                                              : QJsonObject());
        view.insert(QStringLiteral("steps"), stepViews);
        view.insert(QStringLiteral("actions"), actions);
        view.insert(QStringLiteral("events"), events.value(id));
        out.append(view);
    }
    return out;
}
