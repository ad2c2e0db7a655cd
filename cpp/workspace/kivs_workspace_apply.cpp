// Group application and member addition: both file an approval request ("group.create",
// "group.member.add") with the requester's note and attachments. Storage for the attachments is
// reserved and the attachments are scanned before the write transaction opens, so no clamd
// exchange runs while the write lock is held; the group's own rows (application only), the
// request with its steps and the stored materials are then written in one transaction.
#include "workspace/kivs_workspace.h"
#include "workspace/kivs_workspace_internal.h"

#include "approval/kivs_approval.h"
#include "approval/kivs_approval_material_service.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_workspace_records.h"

#include <QJsonArray>

#include <functional>

using namespace kivsworkspace;

namespace {

constexpr int kWriteAttempts = 5;

// The note, the attachments and the client's own payload fields: the part of an approval payload
// that comes from the request. Fields the server owns are dropped.
QJsonObject clientPayloadPart(const QJsonObject &body)
{
    QJsonObject part;
    const QString note = kivsReqStringChain(body, QStringLiteral("approvalNote"), QStringLiteral("approval_note"));
    if (!note.isEmpty())
        part.insert(QStringLiteral("approvalNote"), note);
    if (body.contains(QStringLiteral("approvalAttachments")))
        part.insert(QStringLiteral("approvalAttachments"), body.value(QStringLiteral("approvalAttachments")).toArray());
    const QJsonObject extra = body.value(QStringLiteral("payload")).toObject();
    for (auto it = extra.begin(); it != extra.end(); ++it)
        copyGroupApprovalPayloadField(&part, it.key(), it.value());
    return part;
}

// The group's name and description an application gives hold no control character, and the name
// no bidirectional control either; the note the approvers read (the one the payload ends up with)
// may run over several lines and holds no other control character.
bool textsFit(const QString &name, const QString &description, const QJsonObject &clientPart, QString *err,
              int *status)
{
    const QString note =
        kivsReqStringChain(clientPart, QStringLiteral("approvalNote"), QStringLiteral("approval_note"));
    if (hasControlOrBidiCharacter(name) || hasControlCharacter(description)
        || hasControlCharacterBesidesLineBreaks(note))
        return kivsFailed(err, status, QStringLiteral("bad_workspace_request"), 400);
    return true;
}

// The storage reservation the request brings: the body's, else its "payload" object's.
QString givenReservationId(const QJsonObject &body)
{
    QString id = kivsReqString(body, QStringLiteral("approvalStorageReservationId"));
    if (id.isEmpty())
        id = kivsReqString(body.value(QStringLiteral("payload")).toObject(), QStringLiteral("approvalStorageReservationId"));
    return id;
}

// What the storage reservation is made for: the attachments (the "payload" object's array wins)
// and the reservation the request brings.
QJsonObject attachmentMaterials(const QJsonObject &body)
{
    QJsonObject materials;
    const QJsonObject extra = body.value(QStringLiteral("payload")).toObject();
    if (extra.contains(QStringLiteral("approvalAttachments")))
        materials.insert(QStringLiteral("approvalAttachments"), extra.value(QStringLiteral("approvalAttachments")).toArray());
    else if (body.contains(QStringLiteral("approvalAttachments")))
        materials.insert(QStringLiteral("approvalAttachments"), body.value(QStringLiteral("approvalAttachments")).toArray());
    const QString reservation = givenReservationId(body);
    if (!reservation.isEmpty())
        materials.insert(QStringLiteral("approvalStorageReservationId"), reservation);
    return materials;
}

// The approvers a request names: every non-blank string of "approverUsernames", else the single
// "approverUsername" (else "approver"); each must be able to decide.
bool readApprovers(const KivsWorkspaceService &service, qint64 tenantId, const QJsonObject &body,
                   QJsonArray *approvers, QString *err, int *status)
{
    for (const QJsonValue &v : body.value(QStringLiteral("approverUsernames")).toArray()) {
        if (!v.isString() || v.toString().trimmed().isEmpty())
            continue;
        const QString text = v.toString().trimmed();
        if (!service.approvalCapableUserExists(tenantId, text, err, status))
            return false;
        approvers->append(text);
    }
    if (approvers->isEmpty()) {
        const QString one = kivsReqStringChain(body, QStringLiteral("approverUsername"), QStringLiteral("approver"));
        if (!one.isEmpty()) {
            if (!service.approvalCapableUserExists(tenantId, one, err, status))
                return false;
            approvers->append(one);
        }
    }
    return true;
}

// The member texts of an application: "memberUsernames", else "members" (strings, or objects
// with "username" else "userId"); other elements and blank texts are skipped.
QStringList memberTexts(const QJsonObject &body)
{
    QJsonArray list = body.value(QStringLiteral("memberUsernames")).toArray();
    if (list.isEmpty())
        list = body.value(QStringLiteral("members")).toArray();
    QStringList out;
    for (const QJsonValue &v : std::as_const(list)) {
        QString text;
        if (v.isString())
            text = v.toString().trimmed();
        else if (v.isObject())
            text = kivsReqStringChain(v.toObject(), QStringLiteral("username"), QStringLiteral("userId"));
        if (!text.isEmpty())
            out.append(text);
    }
    return out;
}

} // namespace

struct KivsWorkspaceService::ApprovalFiling {
    QString approvalType;   // "group.create" or "group.member.add"
    QString corpId;
    qint64 tenantId = 0;
    QString groupId;
    QString idempotencyKey;
    QJsonObject body;
    QString txLabel;        // "workspace_tx" or "workspace_member_add_tx"
    // The group's name and description an application gives: members, approvers and every group
    // list show them, so neither holds a control character.
    QString name, description;
    // Inside the transaction: writes the group's own rows (if any) and fills the payload's
    // server-owned fields.
    std::function<bool(QJsonObject *payload, QString *err, int *status)> write;
};

QJsonObject KivsWorkspaceService::fileGroupApproval(const AuthUser &user, ApprovalFiling &f, QString *err,
                                                    int *status) const
{
    const KivsApprovalService approvals(m_config, m_db);
    const KivsApprovalMaterialService materials(m_config, m_db);
    const QJsonObject clientPart = clientPayloadPart(f.body);
    // Last of the checks before anything is reserved or written, so that every refusal the request
    // gets before keeps its code.
    if (!textsFit(f.name, f.description, clientPart, err, status))
        return QJsonObject();
    QString reservationId;
    if (!materials.reserveApprovalMaterialStorage(user, QStringLiteral("group"), f.groupId, f.idempotencyKey,
                                                  attachmentMaterials(f.body), &reservationId, err, status))
        return QJsonObject();
    KivsStorageCapacity capacity(m_config, m_db);
    WorkspaceReservationGuard guard(&capacity, reservationId);
    const ApprovalTarget target{f.approvalType, QStringLiteral("group"), f.groupId};
    ApprovalMaterialBatch batch;
    if (!materials.prepareApprovalMaterials(user, f.approvalType, target.targetType, f.groupId, clientPart, &batch, err,
                                            status))
        return QJsonObject();

    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, f.txLabel + QStringLiteral("_begin_failed"), kWriteAttempts))
        return kivsFail(err, status, txErr, 500);
    auto rollback = [&]() {
        kivsapproval::rollbackApprovalWriteTransaction(m_db);
        return QJsonObject();
    };
    QJsonObject payload;
    if (!f.write(&payload, err, status))
        return rollback();
    for (auto it = clientPart.begin(); it != clientPart.end(); ++it)
        payload.insert(it.key(), it.value());
    const QJsonObject request = approvals.submitRequest(user, f.corpId, f.tenantId, target, payload, true, err, status);
    if (err && !err->isEmpty())
        return rollback();
    QJsonObject stored = payload;
    const QString givenReservation = givenReservationId(f.body);
    if (!givenReservation.isEmpty())
        stored.insert(QStringLiteral("approvalStorageReservationId"), givenReservation);
    QList<KivsAntivirusDeferredScan> deferred;
    const QString requestId = request.value(QStringLiteral("requestId")).toString();
    bool ok = materials.storeApprovalMaterialsForTarget(user, target, requestId, stored, reservationId, err, status,
                                                        &deferred, &batch);
    if (!ok)
        rollback();
    else if (!kivsCommitOrRollback(m_db, &txErr, f.txLabel + QStringLiteral("_commit_failed"))) {
        ok = kivsFailed(err, status, txErr, 500);
    }
    if (!ok) {
        // Scans that ran inside the rolled-back transaction are recorded again outside it (with a
        // prepared batch there are none: its records were committed before the transaction).
        if (!deferred.isEmpty()) {
            QString scanErr;
            int scanStatus = 200;
            if (!materials.persistDeferredAntivirusScans(user, f.approvalType, target.targetType, f.groupId, deferred,
                                                         &scanErr, &scanStatus))
                kivsFailed(err, status,
                           scanErr.isEmpty() ? QStringLiteral("antivirus_deferred_scan_persist_failed") : scanErr,
                           scanStatus >= 400 ? scanStatus : 500);
        }
        return QJsonObject();
    }
    guard.consume();
    return request;
}

QJsonObject KivsWorkspaceService::workspaceApply(const AuthUser &user, const QJsonObject &body, QString *err,
                                                 int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!validateCorp(user, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString name = kivsReqString(body, QStringLiteral("name"));
    const QString description = kivsReqString(body, QStringLiteral("description"));
    if (name.isEmpty() || user.userId < 1)
        return kivsFail(err, status, QStringLiteral("bad_workspace_request"), 400);
    QString groupId = groupIdFromReq(body);
    if (groupId.isEmpty())
        groupId = makeTaskId();
    if (!isSafeId(groupId))
        return kivsFail(err, status, QStringLiteral("bad_workspace_id"), 400);
    QJsonArray approvers;
    if (!readApprovers(*this, tenantId, body, &approvers, err, status))
        return QJsonObject();

    ApprovalFiling f;
    f.approvalType = QStringLiteral("group.create");
    f.corpId = corpId;
    f.tenantId = tenantId;
    f.groupId = groupId;
    f.idempotencyKey = QStringLiteral("group.create:%1").arg(groupId);
    f.body = body;
    f.txLabel = QStringLiteral("workspace_tx");
    f.name = name;
    f.description = description;
    f.write = [&](QJsonObject *payload, QString *werr, int *wstatus) {
        const qint64 now = kivsNowSecs();
        // The schema has no uniqueness on the group id; the write lock held since BEGIN IMMEDIATE
        // makes this check and the insert one step, so no other application can slip in between.
        {
            KivsSql taken(m_db, QStringLiteral("SELECT 1 FROM project_workspace WHERE corp_id=? AND workspace_id=? LIMIT 1"),
                          {corpId, groupId});
            if (!taken.ok())
                return kivsFailed(werr, wstatus, QStringLiteral("workspace_insert_failed:%1").arg(taken.error()), 500);
            if (taken.next())
                return kivsFailed(werr, wstatus, QStringLiteral("workspace_exists"), 409);
        }
        // The applicant leads; the first role a user gets wins.
        KivsNewWorkspace w{corpId, tenantId, groupId, name, description, user.userId,
                           {{user.userId, QStringLiteral("leader")}}, now};
        auto listed = [&](qint64 id) {
            for (const auto &m : std::as_const(w.members))
                if (m.first == id)
                    return true;
            return false;
        };
        for (const QString &text : memberTexts(body)) {
            const qint64 id = userIdFromReq(tenantId, QJsonObject{{"userId", text}}, werr, wstatus);
            if (id < 1)
                return false;
            if (!listed(id))
                w.members.append({id, QStringLiteral("member")});
        }
        bool duplicate = false;
        QString insertErr;
        if (!KivsWorkspaceRecords(m_db).insertWorkspace(w, &duplicate, &insertErr))
            return duplicate ? kivsFailed(werr, wstatus, QStringLiteral("workspace_exists"), 409)
                             : kivsFailed(werr, wstatus, insertErr, 500);
        QJsonArray memberIds;
        for (const auto &m : std::as_const(w.members))
            memberIds.append(QString::number(m.first));
        // The owner, leader and member snapshots are frozen by the approval service from the
        // rows just written.
        payload->insert(QStringLiteral("groupId"), groupId);
        payload->insert(QStringLiteral("name"), name);
        payload->insert(QStringLiteral("description"), description);
        payload->insert(QStringLiteral("ownerUserId"), QString::number(user.userId));
        payload->insert(QStringLiteral("leaderUserId"), QString::number(user.userId));
        payload->insert(QStringLiteral("approverUsernames"), approvers);
        payload->insert(QStringLiteral("memberUserIds"), memberIds);
        return true;
    };
    const QJsonObject request = fileGroupApproval(user, f, err, status);
    if (err && !err->isEmpty())
        return QJsonObject();
    QJsonObject row = workspaceRow(user, corpId, tenantId, groupId, err, status);
    if (row.isEmpty())
        return row;
    row.insert(QStringLiteral("approvalRequestId"), request.value(QStringLiteral("requestId")));
    return row;
}

QJsonObject KivsWorkspaceService::workspaceMemberAdd(const AuthUser &user, const QJsonObject &body, QString *err,
                                                     int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    QString groupId;
    if (!groupStart(*this, user, body, GroupAccess::Manage, &corpId, &tenantId, &groupId, err, status))
        return QJsonObject();
    const qint64 memberId = userIdFromReq(tenantId, body, err, status);
    if (memberId < 1)
        return QJsonObject();
    QJsonArray approvers;
    if (!readApprovers(*this, tenantId, body, &approvers, err, status))
        return QJsonObject();
    QJsonObject fixed;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT w.name, u.username, COALESCE(u.display_name, ''), COALESCE(d.name, ''), "
                                 "COALESCE(p.title_name, '') FROM project_workspace w JOIN app_user u ON "
                                 "u.tenant_id=w.tenant_id AND u.id=? LEFT JOIN user_org_profile p ON "
                                 "p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 LEFT JOIN org_department d ON "
                                 "d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0 WHERE "
                                 "w.tenant_id=? AND w.workspace_id=? LIMIT 1"),
                  {memberId, tenantId, groupId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("workspace_member_add_detail_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("workspace_member_add_detail_missing"), 404);
        const QString username = q.value(1).toString(), name = q.value(2).toString();
        fixed = QJsonObject{{"groupId", groupId},
                            {"groupName", q.value(0).toString()},
                            {"memberUserId", QString::number(memberId)},
                            {"memberUsername", username},
                            {"memberName", name},
                            {"memberDisplayText", displayText(memberId, username, name)},
                            {"memberDepartment", q.value(3).toString()},
                            {"memberTitle", q.value(4).toString()},
                            {"memberRole", "member"},
                            {"approverUsernames", approvers}};
    }
    ApprovalFiling f;
    f.approvalType = QStringLiteral("group.member.add");
    f.corpId = corpId;
    f.tenantId = tenantId;
    f.groupId = groupId;
    f.idempotencyKey = QStringLiteral("group.member.add:%1:%2").arg(groupId).arg(memberId);
    f.body = body;
    f.txLabel = QStringLiteral("workspace_member_add_tx");
    f.write = [&](QJsonObject *payload, QString *, int *) {
        *payload = fixed;
        return true;
    };
    return fileGroupApproval(user, f, err, status);
}
