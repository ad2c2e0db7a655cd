// The group row every group operation answers with, and the detail operation. People of an
// active group come from current data (account, placement, department); in every other status
// from the snapshots the approval payloads keep. The latest approval request shows its steps with
// approver and decider snapshots and, for open role steps, the users who could decide them.
//
// Rows are built for a list of groups at once: each kind of data (groups, requests, steps,
// candidates, people, members, member-addition snapshots) is read with one statement for the
// whole list, so a search page costs the same number of statements for 1 group as for 500.
#include "workspace/kivs_workspace.h"
#include "workspace/kivs_workspace_internal.h"

#include "approval/kivs_approval.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db_statement.h"

#include <QHash>
#include <QJsonArray>
#include <QSet>

using namespace kivsworkspace;

namespace {

QString userIdText(qint64 id)
{
    return id > 0 ? QString::number(id) : QString();
}

QString jsonIdList(const QStringList &ids)
{
    return kivsapproval::jsonCompact(QJsonArray::fromStringList(ids));
}

QJsonObject workspaceOrganizationInfo(const QString &department, const QString &title, const QString &source)
{
    const bool snapshot = source.trimmed() == QLatin1String("snapshot");
    return QJsonObject{{"department", snapshot ? department : QString()},
                       {"title", snapshot ? title : QString()},
                       {"source", snapshot ? "snapshot" : "not_retained"},
                       {"status", snapshot ? "available" : "not_retained"}};
}

QJsonObject storedPersonOrganizationInfo(const QJsonObject &payload, const QString &objectKey,
                                         const QString &departmentKey, const QString &titleKey)
{
    const QJsonValue stored = payload.value(objectKey);
    if (stored.isObject() && !stored.toObject().isEmpty())
        return stored.toObject();
    const QJsonValue d = payload.value(departmentKey);
    const QString department = d.isString() ? d.toString().trimmed()
                               : d.isDouble() ? QString::number(qint64(d.toDouble()))
                                              : QString();
    const QString title = kivsReqString(payload, titleKey);
    const bool any = !department.isEmpty() || !title.isEmpty();
    return workspaceOrganizationInfo(department, title, any ? QStringLiteral("snapshot") : QStringLiteral("not_retained"));
}

// A person from a payload's snapshot fields "<prefix>Username", ... ("" prefix: a member snapshot).
QJsonObject historicalPerson(const QJsonObject &payload, const QString &prefix, const QString &infoKey,
                             qint64 fallbackId)
{
    auto key = [&](const char *name) {
        QString k = prefix + QLatin1String(name);
        if (prefix.isEmpty())
            k[0] = k[0].toLower();
        return k;
    };
    const QString username = kivsReqString(payload, key("Username"));
    const QString name = kivsReqString(payload, key("Name"));
    const QString display = kivsReqString(payload, key("DisplayText"));
    const QJsonObject info = storedPersonOrganizationInfo(payload, infoKey, key("Department"), key("Title"));
    const qint64 stored = kivsapproval::jsonUserId(payload.value(key("UserId")));
    const qint64 id = stored > 0 ? stored : fallbackId;
    QString text = display;
    if (text.isEmpty())
        text = !name.isEmpty() || !username.isEmpty() ? displayText(id, username, name)
                                                       : QStringLiteral("历史成员：%1").arg(id);
    return QJsonObject{{"userId", userIdText(id)},
                       {"username", username},
                       {"name", name},
                       {"displayText", text},
                       {"department", info.value(QStringLiteral("department")).toString()},
                       {"title", info.value(QStringLiteral("title")).toString()},
                       {"organizationInfo", info}};
}

QJsonObject historicalWorkspacePerson(const QJsonObject &payload, const QString &prefix, qint64 fallbackId)
{
    return historicalPerson(payload, prefix, prefix + QStringLiteral("OrganizationInfo"), fallbackId);
}

QJsonObject historicalWorkspaceMember(const QJsonObject &snapshot, qint64 fallbackId, const QString &role,
                                      const QString &memberStatus)
{
    QJsonObject m = historicalPerson(snapshot, QString(), QStringLiteral("memberOrganizationInfo"), fallbackId);
    m.insert(QStringLiteral("memberRole"), role);
    m.insert(QStringLiteral("status"), memberStatus);
    return m;
}

struct GroupRecord {
    QString id, name, description, status;
    qint64 owner = 0, leader = 0, createdAt = 0, updatedAt = 0, approvedAt = 0, closedAt = 0;
    bool active() const { return status == QLatin1String("active"); }
};

struct MemberRecord {
    qint64 userId = 0;
    QString role, status;
};

// The approver display rule of a step.
QString actorDisplayText(const QString &actorType, const QString &actorRef, qint64 actorUserId, bool snapshot,
                         const QString &display, const QString &username, const QString &name)
{
    if (snapshot && actorUserId > 0)
        return !display.trimmed().isEmpty() ? display : displayText(actorUserId, username, name);
    const QString ref = actorRef.trimmed();
    if (actorType == QLatin1String("approval_level_title"))
        return ref.isEmpty() ? QStringLiteral("职务审批人") : ref;
    if (actorType == QLatin1String("role"))
        return QStringLiteral("固定角色审批");
    if (actorType == QLatin1String("admin"))
        return QStringLiteral("企业管理员");
    if (actorType == QLatin1String("user"))
        return QStringLiteral("历史审批人：%1").arg(ref);
    return ref.isEmpty() ? actorType : ref;
}

QString deciderDisplayText(qint64 decidedBy, bool snapshot, const QString &display, const QString &username)
{
    if (decidedBy <= 0)
        return QString();
    if (snapshot && !display.isEmpty())
        return display;
    if (snapshot)
        return QStringLiteral("历史审批人：%1").arg(username.isEmpty() ? QString::number(decidedBy) : username);
    return QStringLiteral("历史审批人：%1").arg(decidedBy);
}

// One step object from the 20 columns of a step row, starting at column `c`.
QJsonObject stepObject(const KivsCachedSql &q, int c)
{
    const int level = q.value(c).toInt();
    const QString actorType = q.value(c + 1).toString();
    const QString actorRef = q.value(c + 2).toString();
    const qint64 actorUserId = q.value(c + 3).toLongLong();
    const bool actorSnapshot = q.value(c + 9).toString() == QLatin1String("snapshot");
    const QString actorUsername = actorSnapshot ? q.value(c + 4).toString() : QString();
    const QString actorName = actorSnapshot ? q.value(c + 5).toString() : QString();
    const QString actorDepartment = actorSnapshot ? q.value(c + 7).toString() : QString();
    const bool titleStep = actorType == QLatin1String("approval_level_title");
    const QString actorTitle = titleStep ? actorRef : actorSnapshot ? q.value(c + 8).toString() : QString();
    const qint64 decidedBy = q.value(c + 11).toLongLong();
    const bool deciderSnapshot = q.value(c + 17).toString() == QLatin1String("snapshot");
    auto decider = [&](int i) { return deciderSnapshot ? q.value(c + i).toString() : QString(); };
    const QVariant decidedAt = q.value(c + 18);
    return QJsonObject{
        {"level", level},
        {"actorType", actorType},
        {"actorRef", actorRef},
        {"actorUserId", userIdText(actorUserId)},
        {"actorUsername", actorUsername},
        {"actorName", actorName},
        {"actorDisplayText", actorDisplayText(actorType, actorRef, actorUserId, actorSnapshot, q.value(c + 6).toString(),
                                              q.value(c + 4).toString(), q.value(c + 5).toString())},
        {"actorDepartment", actorDepartment},
        {"actorTitle", actorTitle},
        {"actorOrganizationInfo",
         workspaceOrganizationInfo(actorDepartment, actorTitle,
                                   actorSnapshot || titleStep ? QStringLiteral("snapshot") : QStringLiteral("not_retained"))},
        {"status", q.value(c + 10).toString()},
        {"decidedBy", userIdText(decidedBy)},
        {"decidedByUsername", decider(12)},
        {"decidedByName", decider(13)},
        {"decidedByDisplayText",
         deciderDisplayText(decidedBy, deciderSnapshot, q.value(c + 14).toString(), q.value(c + 12).toString())},
        {"decidedByDepartment", decider(15)},
        {"decidedByTitle", decider(16)},
        {"decidedByOrganizationInfo",
         workspaceOrganizationInfo(decider(15), decider(16),
                                   deciderSnapshot ? QStringLiteral("snapshot") : QStringLiteral("not_retained"))},
        {"decidedAt", decidedAt.isNull() ? QJsonValue() : QJsonValue(decidedAt.toLongLong())},
        {"comment", q.value(c + 19).toString()},
    };
}

const char kStepColumns[] =
    "s.level, COALESCE(s.actor_type, ''), COALESCE(s.actor_ref, ''), COALESCE(s.actor_user_id, 0), "
    "COALESCE(s.actor_username_snapshot, ''), COALESCE(s.actor_name_snapshot, ''), "
    "COALESCE(s.actor_display_snapshot, ''), COALESCE(s.actor_department_snapshot, ''), "
    "COALESCE(s.actor_title_snapshot, ''), COALESCE(s.actor_organization_info_source, 'not_retained'), s.status, "
    "COALESCE(s.decided_by, 0), COALESCE(s.decided_by_username_snapshot, ''), "
    "COALESCE(s.decided_by_name_snapshot, ''), COALESCE(s.decided_by_display_snapshot, ''), "
    "COALESCE(s.decided_by_department_snapshot, ''), COALESCE(s.decided_by_title_snapshot, ''), "
    "COALESCE(s.decided_by_organization_info_source, 'not_retained'), s.decided_at, COALESCE(s.comment, '')";

// Everything the rows of one list need, read kind by kind.
class RowBatch {
public:
    RowBatch(QSqlDatabase db, qint64 tenantId, QString *err, int *status) : m_db(db), m_tenantId(tenantId), m_err(err), m_status(status) {}

    bool readGroups(const QStringList &ids);
    bool readApprovals();
    bool readPeople();
    bool readMembers();
    bool readMemberAdditions();
    QJsonObject row(const AuthUser &user, const QString &corpId, const QString &groupId) const;

private:
    bool fail(const QString &code, int httpStatus) { return kivsFailed(m_err, m_status, code, httpStatus); }
    QJsonObject currentPerson(qint64 userId) const;
    void addCandidates(QJsonObject *step) const;

    QSqlDatabase m_db;
    qint64 m_tenantId;
    QString *m_err;
    int *m_status;
    QStringList m_order;
    QHash<QString, GroupRecord> m_groups;
    QStringList m_activeIds, m_endedIds;
    QHash<QString, QJsonObject> m_summary;              // group -> approval summary
    QHash<QString, QJsonObject> m_payloads;             // group not active -> its request's payload
    QHash<QString, QJsonArray> m_roleCandidates;         // role key -> candidates
    QJsonArray m_adminCandidates;
    QHash<qint64, QJsonObject> m_people;                // user id -> current person
    QHash<QString, QList<MemberRecord>> m_members;
    QHash<QString, QJsonArray> m_additions;              // group -> member-addition snapshots
};

bool RowBatch::readGroups(const QStringList &ids)
{
    m_order = ids;
    KivsCachedSql q(m_db,
                    "SELECT w.workspace_id, w.name, COALESCE(w.description, ''), COALESCE(w.owner_user_id, 0), "
                    "COALESCE(w.leader_user_id, 0), w.status, w.created_at, w.updated_at, COALESCE(w.approved_at, 0), "
                    "COALESCE(w.closed_at, 0) FROM project_workspace w WHERE w.tenant_id=? AND w.workspace_id IN "
                    "(SELECT value FROM json_each(?)) ORDER BY w.id",
                    {m_tenantId, jsonIdList(ids)});
    if (!q.ok())
        return fail(QStringLiteral("workspace_row_failed:%1").arg(q.error()), 500);
    while (q.next()) {
        const QString id = q.value(0).toString();
        if (m_groups.contains(id))
            continue;
        GroupRecord g;
        g.id = id;
        g.name = q.value(1).toString();
        g.description = q.value(2).toString();
        g.owner = q.value(3).toLongLong();
        g.leader = q.value(4).toLongLong();
        g.status = q.value(5).toString();
        g.createdAt = q.value(6).toLongLong();
        g.updatedAt = q.value(7).toLongLong();
        g.approvedAt = q.value(8).toLongLong();
        g.closedAt = q.value(9).toLongLong();
        m_groups.insert(id, g);
        (g.active() ? m_activeIds : m_endedIds).append(id);
    }
    for (const QString &id : ids)
        if (!m_groups.contains(id))
            return fail(QStringLiteral("not_found"), 404);
    return true;
}

bool RowBatch::readApprovals()
{
    // The latest request per group: of any type for an active group, else its "group.create".
    KivsCachedSql q(m_db,
                    "SELECT target_id, request_id, approval_type, status, created_at, updated_at, payload FROM (SELECT "
                    "ar.target_id, ar.request_id, ar.approval_type, ar.status, ar.created_at, ar.updated_at, "
                    "COALESCE(ar.payload_json, '{}') AS payload, ROW_NUMBER() OVER (PARTITION BY ar.target_id ORDER BY "
                    "ar.updated_at DESC, ar.id DESC) AS n FROM approval_request ar WHERE ar.tenant_id=? AND "
                    "ar.target_type='group' AND ar.target_id IN (SELECT value FROM json_each(?)) AND "
                    "(ar.approval_type='group.create' OR ar.target_id IN (SELECT value FROM json_each(?)))) WHERE n=1",
                    {m_tenantId, jsonIdList(m_order), jsonIdList(m_activeIds)});
    if (!q.ok())
        return fail(QStringLiteral("workspace_approval_lookup_failed:%1").arg(q.error()), 500);
    QHash<QString, QString> groupOfRequest;
    while (q.next()) {
        const QString requestId = q.value(1).toString();
        groupOfRequest.insert(requestId, q.value(0).toString());
        m_summary.insert(q.value(0).toString(),
                         QJsonObject{{"requestId", requestId},
                                     {"approvalRequestId", requestId},
                                     {"approvalType", q.value(2).toString()},
                                     {"status", q.value(3).toString()},
                                     {"createdAt", q.value(4).toLongLong()},
                                     {"updatedAt", q.value(5).toLongLong()},
                                     {"steps", QJsonArray()}});
        // Only the snapshot view of a group that is not active reads the payload.
        if (!m_groups.value(q.value(0).toString()).active())
            m_payloads.insert(q.value(0).toString(), kivsapproval::parseObject(q.value(6).toString()));
    }
    if (groupOfRequest.isEmpty())
        return true;
    KivsCachedSql steps(m_db,
                        QStringLiteral("SELECT s.request_id, %1 FROM approval_step s WHERE s.request_id IN (SELECT value "
                                       "FROM json_each(?)) ORDER BY s.request_id, s.level")
                            .arg(QLatin1String(kStepColumns)),
                        {jsonIdList(groupOfRequest.keys())});
    if (!steps.ok())
        return fail(QStringLiteral("workspace_approval_steps_failed:%1").arg(steps.error()), 500);
    QHash<QString, QJsonArray> stepsOf;
    QSet<QString> roleKeys;
    bool adminSteps = false;
    while (steps.next()) {
        QJsonObject step = stepObject(steps, 1);
        stepsOf[steps.value(0).toString()].append(step);
        const QString st = step.value(QStringLiteral("status")).toString();
        const bool open = st == QLatin1String("pending") || st == QLatin1String("waiting");
        if (!open || step.value(QStringLiteral("actorUserId")).toString().toLongLong() > 0)
            continue;
        const QString type = step.value(QStringLiteral("actorType")).toString();
        if (type == QLatin1String("role"))
            roleKeys.insert(step.value(QStringLiteral("actorRef")).toString().trimmed());
        else if (type == QLatin1String("admin"))
            adminSteps = true;
    }
    // Candidates: one statement for every role key on the page, one for the administrators.
    if (!roleKeys.isEmpty())
        m_roleCandidates = kivsapproval::approvalRoleCandidatesByKey(m_db, m_tenantId, QStringList(roleKeys.begin(), roleKeys.end()));
    if (adminSteps)
        m_adminCandidates = kivsapproval::approvalRoleCandidates(m_db, m_tenantId, QStringLiteral("admin"), QString());
    for (auto it = stepsOf.begin(); it != stepsOf.end(); ++it) {
        QJsonArray list;
        for (const QJsonValue &v : std::as_const(it.value())) {
            QJsonObject step = v.toObject();
            addCandidates(&step);
            list.append(step);
        }
        QJsonObject &summary = m_summary[groupOfRequest.value(it.key())];
        summary.insert(QStringLiteral("steps"), list);
    }
    return true;
}

void RowBatch::addCandidates(QJsonObject *step) const
{
    const QString st = step->value(QStringLiteral("status")).toString();
    if (m_tenantId <= 0 || (st != QLatin1String("pending") && st != QLatin1String("waiting"))
        || step->value(QStringLiteral("actorUserId")).toString().toLongLong() > 0)
        return;
    const QString type = step->value(QStringLiteral("actorType")).toString();
    QJsonArray candidates;
    if (type == QLatin1String("role"))
        candidates = m_roleCandidates.value(step->value(QStringLiteral("actorRef")).toString().trimmed());
    else if (type == QLatin1String("admin"))
        candidates = m_adminCandidates;
    if (!candidates.isEmpty())
        step->insert(QStringLiteral("actorCandidates"), candidates);
}

bool RowBatch::readMembers()
{
    KivsCachedSql q(m_db,
                    "SELECT m.workspace_id, m.user_id, COALESCE(m.member_role, 'member'), COALESCE(m.status, '') FROM "
                    "project_workspace_member m WHERE m.tenant_id=? AND m.workspace_id IN (SELECT value FROM "
                    "json_each(?)) AND m.status IN ('active', 'pending') ORDER BY m.workspace_id, CASE m.member_role "
                    "WHEN 'leader' THEN 0 ELSE 1 END, m.id",
                    {m_tenantId, jsonIdList(m_order)});
    if (!q.ok())
        return fail(QStringLiteral("workspace_member_row_failed:%1").arg(q.error()), 500);
    while (q.next())
        m_members[q.value(0).toString()].append({q.value(1).toLongLong(), q.value(2).toString(), q.value(3).toString()});
    // An active group lists its active members before its pending ones within each role.
    for (const QString &id : std::as_const(m_activeIds)) {
        QList<MemberRecord> &list = m_members[id];
        std::stable_sort(list.begin(), list.end(), [](const MemberRecord &a, const MemberRecord &b) {
            const int ra = a.role == QLatin1String("leader") ? 0 : 1, rb = b.role == QLatin1String("leader") ? 0 : 1;
            if (ra != rb)
                return ra < rb;
            return (a.status == QLatin1String("active") ? 0 : 1) < (b.status == QLatin1String("active") ? 0 : 1);
        });
    }
    return true;
}

bool RowBatch::readPeople()
{
    QSet<qint64> ids;
    for (const QString &id : std::as_const(m_activeIds)) {
        const GroupRecord &g = m_groups[id];
        ids << g.owner << g.leader;
        for (const MemberRecord &m : m_members.value(id))
            ids << m.userId;
    }
    if (ids.isEmpty())
        return true;
    QJsonArray list;
    for (qint64 id : std::as_const(ids))
        list.append(id);
    KivsCachedSql q(m_db,
                    "SELECT u.id, COALESCE(u.username, ''), COALESCE(u.display_name, ''), COALESCE(department.name, ''), "
                    "COALESCE(profile.title_name, '') FROM app_user u LEFT JOIN user_org_profile profile ON "
                    "profile.tenant_id=u.tenant_id AND profile.user_id=u.id AND profile.status=0 LEFT JOIN "
                    "org_department department ON department.tenant_id=profile.tenant_id AND "
                    "department.department_id=profile.department_id AND department.status=0 WHERE u.tenant_id=? AND "
                    "u.id IN (SELECT value FROM json_each(?)) ORDER BY u.id, profile.id",
                    {m_tenantId, kivsapproval::jsonCompact(list)});
    if (!q.ok())
        return fail(QStringLiteral("workspace_current_person_lookup_failed:%1").arg(q.error()), 500);
    while (q.next()) {
        const qint64 id = q.value(0).toLongLong();
        if (m_people.contains(id))
            continue;
        const QString username = q.value(1).toString(), name = q.value(2).toString();
        const QString department = q.value(3).toString(), title = q.value(4).toString();
        // Built once per person: a page shows the same people in many groups.
        m_people.insert(id, QJsonObject{{"userId", userIdText(id)},
                                        {"username", username},
                                        {"name", name},
                                        {"displayText", displayText(id, username, name)},
                                        {"department", department},
                                        {"title", title},
                                        {"organizationInfo",
                                         workspaceOrganizationInfo(department, title, QStringLiteral("snapshot"))}});
    }
    return true;
}

bool RowBatch::readMemberAdditions()
{
    if (m_endedIds.isEmpty())
        return true;
    KivsCachedSql q(m_db,
                    "SELECT target_id, COALESCE(payload_json, '{}') FROM approval_request WHERE tenant_id=? AND "
                    "target_type='group' AND target_id IN (SELECT value FROM json_each(?)) AND "
                    "approval_type='group.member.add' AND status='approved' ORDER BY created_at, id",
                    {m_tenantId, jsonIdList(m_endedIds)});
    if (!q.ok())
        return fail(QStringLiteral("workspace_member_snapshot_lookup_failed:%1").arg(q.error()), 500);
    static const char *const kFields[][2] = {
        {"memberUserId", "userId"},         {"memberUsername", "username"},
        {"memberName", "name"},             {"memberDisplayText", "displayText"},
        {"memberDepartment", "department"}, {"memberTitle", "title"},
        {"memberOrganizationInfo", "memberOrganizationInfo"}, {"memberRole", "memberRole"}};
    while (q.next()) {
        const QJsonObject payload = kivsapproval::parseObject(q.value(1).toString());
        QJsonObject snapshot;
        for (const auto &f : kFields)
            if (payload.contains(QLatin1String(f[0])))
                snapshot.insert(QLatin1String(f[1]), payload.value(QLatin1String(f[0])));
        m_additions[q.value(0).toString()].append(snapshot);
    }
    return true;
}

QJsonObject RowBatch::currentPerson(qint64 userId) const
{
    const auto it = m_people.constFind(userId);
    if (it == m_people.constEnd())
        return historicalWorkspacePerson(QJsonObject(), QString(), userId);
    return it.value();
}

void putPerson(QJsonObject *row, const QString &prefix, const QJsonObject &person)
{
    static const char *const kKeys[][2] = {{"Username", "username"}, {"Name", "name"}, {"DisplayText", "displayText"},
                                           {"Department", "department"}, {"Title", "title"}};
    for (const auto &k : kKeys)
        row->insert(prefix + QLatin1String(k[0]), person.value(QLatin1String(k[1])).toString());
    row->insert(prefix + QStringLiteral("OrganizationInfo"), person.value(QStringLiteral("organizationInfo")));
}

QJsonObject RowBatch::row(const AuthUser &user, const QString &corpId, const QString &groupId) const
{
    const GroupRecord g = m_groups.value(groupId);
    const bool manages = g.active() && user.userId >= 1 && (user.userId == g.owner || user.userId == g.leader);
    QJsonArray actions;
    if (manages)
        actions = QJsonArray{"mod", "close", "memberAdd", "memberDel", "resourceShare", "resourceDelete"};
    QJsonObject row{{"id", g.id},
                    {"groupId", g.id},
                    {"corpId", corpId},
                    {"name", g.name},
                    {"description", g.description},
                    {"ownerUserId", QString::number(g.owner)},
                    {"leaderUserId", QString::number(g.leader)},
                    {"status", g.status},
                    {"createdAt", g.createdAt},
                    {"updatedAt", g.updatedAt},
                    {"approvedAt", g.approvedAt},
                    {"closedAt", g.closedAt},
                    {"actions", actions}};
    const QJsonObject summary = m_summary.value(groupId);
    const QJsonObject payload = m_payloads.value(groupId);
    QJsonObject owner, leader;
    QJsonArray members;
    if (g.active()) {
        owner = currentPerson(g.owner);
        leader = currentPerson(g.leader);
        for (const MemberRecord &m : m_members.value(groupId)) {
            QJsonObject member = currentPerson(m.userId);
            member.insert(QStringLiteral("memberRole"), m.role);
            member.insert(QStringLiteral("status"), m.status);
            members.append(member);
        }
    } else {
        owner = historicalWorkspacePerson(payload, QStringLiteral("owner"), g.owner);
        leader = historicalWorkspacePerson(payload, QStringLiteral("leader"), g.leader);
        QJsonArray snapshots = payload.value(QStringLiteral("members")).toArray();
        for (const QJsonValue &v : m_additions.value(groupId))
            snapshots.append(v);
        for (const MemberRecord &m : m_members.value(groupId)) {
            QJsonObject snapshot;
            for (const QJsonValue &s : std::as_const(snapshots)) {
                if (kivsapproval::jsonUserId(s.toObject().value(QStringLiteral("userId"))) == m.userId) {
                    snapshot = s.toObject();
                    break;
                }
            }
            members.append(historicalWorkspaceMember(snapshot, m.userId, m.role, m.status));
        }
    }
    putPerson(&row, QStringLiteral("owner"), owner);
    putPerson(&row, QStringLiteral("leader"), leader);
    row.insert(QStringLiteral("members"), members);
    if (!summary.isEmpty()) {
        row.insert(QStringLiteral("approvalRequest"), summary);
        row.insert(QStringLiteral("approvalRequestId"), summary.value(QStringLiteral("approvalRequestId")));
        row.insert(QStringLiteral("approvalSteps"), summary.value(QStringLiteral("steps")));
        const bool cancel = summary.value(QStringLiteral("status")).toString() == QLatin1String("pending")
            && summary.value(QStringLiteral("approvalType")).toString() == QLatin1String("group.create")
            && (user.role == QLatin1String("admin") || user.userId == g.owner);
        row.insert(QStringLiteral("canCancelApproval"), cancel);
    }
    return row;
}

} // namespace

QList<QJsonObject> KivsWorkspaceService::workspaceRows(const AuthUser &user, const QString &corpId, qint64 tenantId,
                                                       const QStringList &groupIds, QString *err, int *status) const
{
    QList<QJsonObject> rows;
    if (groupIds.isEmpty())
        return rows;
    RowBatch batch(m_db, tenantId, err, status);
    if (!batch.readGroups(groupIds) || !batch.readApprovals() || !batch.readMembers() || !batch.readPeople()
        || !batch.readMemberAdditions())
        return rows;
    rows.reserve(groupIds.size());
    for (const QString &id : groupIds)
        rows.append(batch.row(user, corpId, id));
    return rows;
}

QJsonObject KivsWorkspaceService::workspaceRow(const AuthUser &user, const QString &corpId, qint64 tenantId,
                                               const QString &groupId, QString *err, int *status) const
{
    const QList<QJsonObject> rows = workspaceRows(user, corpId, tenantId, {groupId}, err, status);
    return rows.isEmpty() ? QJsonObject() : rows.first();
}

QJsonObject KivsWorkspaceService::workspaceDetail(const AuthUser &user, const QJsonObject &body, QString *err,
                                                  int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    QString groupId;
    if (!groupStart(*this, user, body, GroupAccess::Read, &corpId, &tenantId, &groupId, err, status))
        return QJsonObject();
    return workspaceRow(user, corpId, tenantId, groupId, err, status);
}
