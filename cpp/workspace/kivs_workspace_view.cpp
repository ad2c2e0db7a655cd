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
#include "base/kivs_json_writer.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_sql.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <string>
#include <unordered_map>

using namespace kivsworkspace;

namespace {

// An id of zero or below stands for no user and becomes an empty text: 42 gives "42", 0 gives "".
QString userIdText(qint64 id)
{
    return id > 0 ? QString::number(id) : QString();
}

// The organisation object of a person or a step's actor: the texts only where a snapshot kept them.
template <typename Text>
std::string organizationInfoJson(const Text &department, const Text &title, bool snapshot)
{
    // Works for Qt text and UTF-8 text alike. Without a snapshot the two texts are written empty
    // whatever the caller passed, so they cannot contradict the "not_retained" marks beside them.
    KivsJsonObjectWriter o;
    o.text("department", snapshot ? department : Text());
    o.text("title", snapshot ? title : Text());
    o.text("source", snapshot ? "snapshot" : "not_retained");
    o.text("status", snapshot ? "available" : "not_retained");
    return o.finishText();
}

// A person's texts, as they are read.
struct Person {
    // Plain texts, still to be encoded; personJson turns them into the form the rows use.
    qint64 userId = 0;
    QString username, name, displayText, department, title;
    // Held as finished JSON because a payload may have stored its own object, which is passed on
    // whole and not rebuilt from department and title.
    std::string organizationInfo; // the organisation object, written
};

// A person as rows show them, every value already written as JSON: as an object of its own (a
// member) or flattened into the row under a prefix (the owner and the leader). A page shows the
// same people in many groups, so a current person is written once per page.
struct PersonJson {
    // Each field is a complete JSON value, quotes included, so it has to go out through raw();
    // text() would encode it a second time.
    std::string userId, username, name, displayText, department, title, organizationInfo;
};

// Gives the encoded JSON string for one text, ready for raw().
std::string jsonText(QStringView text)
{
    std::string json;
    kivsJsonAppendString(&json, text);
    return json;
}

// The values follow the declaration order of PersonJson. All of its fields are strings, so a
// swapped pair would still compile and show up only in the output.
PersonJson personJson(const Person &p)
{
    return {jsonText(userIdText(p.userId)), jsonText(p.username), jsonText(p.name), jsonText(p.displayText),
            jsonText(p.department), jsonText(p.title), p.organizationInfo};
}

// The nested form, used for members. Unlike the flattened form it carries the user id.
void writePerson(KivsJsonObjectWriter *o, const PersonJson &p)
{
    o->raw("userId", p.userId);
    o->raw("username", p.username);
    o->raw("name", p.name);
    o->raw("displayText", p.displayText);
    o->raw("department", p.department);
    o->raw("title", p.title);
    o->raw("organizationInfo", p.organizationInfo);
}

// Writes no user id: the row takes ownerUserId and leaderUserId from the group record, so they are
// there whatever the person lookup found.
void putPerson(KivsJsonObjectWriter *row, std::string_view prefix, const PersonJson &p)
{
    std::string key(prefix);
    // One buffer serves all keys: each call cuts it back to the prefix and adds the suffix, as
    // "owner" and "Name" give "ownerName". The returned view lasts only until the next call, so a
    // key has to be used before the next is made.
    const auto named = [&](const char *suffix) -> std::string_view {
        key.resize(prefix.size());
        key += suffix;
        return key;
    };
    row->raw(named("Username"), p.username);
    row->raw(named("Name"), p.name);
    row->raw(named("DisplayText"), p.displayText);
    row->raw(named("Department"), p.department);
    row->raw(named("Title"), p.title);
    row->raw(named("OrganizationInfo"), p.organizationInfo);
}

// A person from a payload's snapshot fields "<prefix>Username", ... ("" prefix: a member snapshot).
// An organisation object the payload stored is shown as it was stored.
Person historicalPerson(const QJsonObject &payload, const QString &prefix, const QString &infoKey, qint64 fallbackId)
{
    // Builds the payload field name. With the prefix "owner", "DisplayText" becomes
    // "ownerDisplayText"; with an empty prefix the first letter is lowered, giving "displayText",
    // the spelling member snapshots use.
    auto key = [&](const char *name) {
        QString k = prefix + QLatin1String(name);
        if (prefix.isEmpty())
            k[0] = k[0].toLower();
        return k;
    };
    Person p;
    p.username = kivsReqString(payload, key("Username"));
    p.name = kivsReqString(payload, key("Name"));
    const QJsonValue stored = payload.value(infoKey);
    // An empty stored object counts as none, so the separate department and title fields still get
    // their chance below.
    if (stored.isObject() && !stored.toObject().isEmpty()) {
        const QJsonObject info = stored.toObject();
        p.department = info.value(QStringLiteral("department")).toString();
        p.title = info.value(QStringLiteral("title")).toString();
        // The stored value is encoded as a whole, so keys other than department and title are kept
        // too.
        kivsJsonAppendValue(&p.organizationInfo, stored);
    } else {
        // The department may be stored as a string, which is trimmed, or as a number, which is
        // written as an integer: 12 gives "12". Other JSON types give an empty text.
        const QJsonValue d = payload.value(key("Department"));
        p.department = d.isString() ? d.toString().trimmed()
                       : d.isDouble() ? QString::number(qint64(d.toDouble()))
                                      : QString();
        p.title = kivsReqString(payload, key("Title"));
        // One of the two texts is enough to mark the information as a snapshot; with both empty
        // the object says "not_retained".
        p.organizationInfo = organizationInfoJson(p.department, p.title, !p.department.isEmpty() || !p.title.isEmpty());
    }
    // The id in the payload wins when it is positive. Otherwise the caller's id is used, so a
    // person without a snapshot still has an identity.
    const qint64 storedId = kivsapproval::jsonUserId(payload.value(key("UserId")));
    p.userId = storedId > 0 ? storedId : fallbackId;
    p.displayText = kivsReqString(payload, key("DisplayText"));
    // Three choices in order: the stored display text, one made from name and username, and last a
    // label with the id. An empty payload with fallback id 42 therefore shows "历史成员：42".
    if (p.displayText.isEmpty())
        p.displayText = !p.name.isEmpty() || !p.username.isEmpty() ? displayText(p.userId, p.username, p.name)
                                                                   : QStringLiteral("历史成员：%1").arg(p.userId);
    return p;
}

PersonJson historicalWorkspacePerson(const QJsonObject &payload, const QString &prefix, qint64 fallbackId)
{
    return personJson(historicalPerson(payload, prefix, prefix + QStringLiteral("OrganizationInfo"), fallbackId));
}

// A member object: the person with their role and membership status.
std::string memberJson(const PersonJson &p, std::string_view role, std::string_view memberStatus)
{
    // Role and status are parameters because they belong to the membership, not to the person: the
    // same person can be leader in one group and member in another.
    KivsJsonObjectWriter o;
    writePerson(&o, p);
    o.text("memberRole", role);
    o.text("status", memberStatus);
    return o.finishText();
}

// Texts read from the database stay UTF-8 as SQLite gives them and are written as they are.
struct GroupRecord {
    // One row of the group table. NULL owners, leaders, approval times and closing times are read
    // as 0, so 0 means unset in those fields.
    std::string id, name, description, status;
    qint64 owner = 0, leader = 0, createdAt = 0, updatedAt = 0, approvedAt = 0, closedAt = 0;
    // This test chooses between the two views of a group. Each status other than exactly "active"
    // gets the snapshot view.
    bool active() const { return status == "active"; }
};

// One membership row; the person's texts are looked up separately by userId.
struct MemberRecord {
    qint64 userId = 0;
    std::string role, status;
};

// The approver display rule of a step.
QString actorDisplayText(const QString &actorType, const QString &actorRef, qint64 actorUserId, bool snapshot,
                         const QString &display, const QString &username, const QString &name)
{
    // A snapshot of a named user comes before the rules by actor type. Its display text is used if
    // it is not blank, otherwise one is built from the id, username and name.
    if (snapshot && actorUserId > 0)
        return !display.trimmed().isEmpty() ? display : displayText(actorUserId, username, name);
    // From here on no snapshot of a named user exists, so the text depends on the type and the
    // trimmed reference. A "user" step with reference "17" shows "历史审批人：17".
    const QString ref = actorRef.trimmed();
    if (actorType == QLatin1String("approval_level_title"))
        return ref.isEmpty() ? QStringLiteral("职务审批人") : ref;
    if (actorType == QLatin1String("role"))
        return QStringLiteral("固定角色审批");
    if (actorType == QLatin1String("admin"))
        return QStringLiteral("企业管理员");
    if (actorType == QLatin1String("user"))
        return QStringLiteral("历史审批人：%1").arg(ref);
    // An unknown type shows its reference, or the type itself when the reference is blank.
    return ref.isEmpty() ? actorType : ref;
}

QString deciderDisplayText(qint64 decidedBy, bool snapshot, const QString &display, const QString &username)
{
    // No decider gives no text. For user 9, a snapshot with a display text shows that text, one
    // with only the username "li" shows "历史审批人：li", and without a snapshot the id is shown:
    // "历史审批人：9".
    if (decidedBy <= 0)
        return QString();
    if (snapshot && !display.isEmpty())
        return display;
    if (snapshot)
        return QStringLiteral("历史审批人：%1").arg(username.isEmpty() ? QString::number(decidedBy) : username);
    return QStringLiteral("历史审批人：%1").arg(decidedBy);
}

// One approval step as the row shows it, read from the 20 columns of a step row. The display
// texts follow rules written for Qt text; the other texts stay UTF-8.
struct StepRecord {
    int level = 0;
    std::string actorType, actorRef, actorUsername, actorName, actorDepartment, actorTitle;
    QString actorDisplayText;
    qint64 actorUserId = 0;
    // Also true for a title step without a snapshot, since its title is known from actorRef.
    bool actorInfoRetained = false;
    std::string status;
    qint64 decidedBy = 0;
    std::string decidedByUsername, decidedByName, decidedByDepartment, decidedByTitle;
    QString decidedByDisplayText;
    // Says whether the decider texts come from a snapshot; when false they stay empty and only the
    // id and a label made from it are shown.
    bool deciderSnapshot = false;
    // Kept apart from decidedAt so that a NULL time can be written as null and not as 0.
    bool decided = false;
    qint64 decidedAt = 0;
    std::string comment;

    // An open step that names no one: the users who could decide it are listed with it.
    bool listsCandidates() const { return (status == "pending" || status == "waiting") && actorUserId <= 0; }
};

StepRecord stepRecord(const KivsRawStatement &q, int c)
{
    // `c` is the column of the level; the other offsets count from there and must match the column
    // order of kStepsOfRequests. With c = 1, c + 9 is column 10, the actor's information source,
    // and c + 19 is column 20, the comment.
    StepRecord s;
    s.level = int(q.int64(c));
    s.actorType = q.utf8(c + 1);
    s.actorRef = q.utf8(c + 2);
    s.actorUserId = q.int64(c + 3);
    // Only the source column decides whether the actor's texts count. With another value they stay
    // empty even if the snapshot columns hold something.
    const bool actorSnapshot = q.utf8(c + 9) == "snapshot";
    if (actorSnapshot) {
        s.actorUsername = q.utf8(c + 4);
        s.actorName = q.utf8(c + 5);
        s.actorDepartment = q.utf8(c + 7);
    }
    // A title step takes its title from the reference it was defined with, even when a snapshot
    // holds a title of its own.
    const bool titleStep = s.actorType == "approval_level_title";
    if (titleStep)
        s.actorTitle = s.actorRef;
    else if (actorSnapshot)
        s.actorTitle = q.utf8(c + 8);
    s.actorInfoRetained = actorSnapshot || titleStep;
    // The snapshot columns are passed in regardless of their source; actorDisplayText looks at
    // them only when actorSnapshot is true.
    s.actorDisplayText = actorDisplayText(kivsRawText(s.actorType), kivsRawText(s.actorRef), s.actorUserId, actorSnapshot,
                                          kivsRawText(q.utf8(c + 6)), kivsRawText(q.utf8(c + 4)), kivsRawText(q.utf8(c + 5)));
    s.status = q.utf8(c + 10);
    s.decidedBy = q.int64(c + 11);
    // The decider has a source column of their own, so a step can keep a snapshot of one of the
    // two people and not of the other.
    s.deciderSnapshot = q.utf8(c + 17) == "snapshot";
    if (s.deciderSnapshot) {
        s.decidedByUsername = q.utf8(c + 12);
        s.decidedByName = q.utf8(c + 13);
        s.decidedByDepartment = q.utf8(c + 15);
        s.decidedByTitle = q.utf8(c + 16);
    }
    if (s.decidedBy > 0)
        s.decidedByDisplayText = deciderDisplayText(s.decidedBy, s.deciderSnapshot, kivsRawText(q.utf8(c + 14)),
                                                    kivsRawText(q.utf8(c + 12)));
    // The NULL test has to be made on the column itself, because the integer alone cannot tell an
    // undecided step from a time of 0.
    s.decided = !q.isNull(c + 18);
    s.decidedAt = q.int64(c + 18);
    s.comment = q.utf8(c + 19);
    return s;
}

// `candidates`: the encoded list of users who could decide the step, or empty for none.
void writeStep(KivsJsonObjectWriter *o, const StepRecord &s, std::string_view candidates)
{
    // Ids go out as text through userIdText, so a step with no named actor or no decider has ""
    // there and not "0".
    o->integer("level", s.level);
    o->text("actorType", s.actorType);
    o->text("actorRef", s.actorRef);
    o->text("actorUserId", userIdText(s.actorUserId));
    o->text("actorUsername", s.actorUsername);
    o->text("actorName", s.actorName);
    o->text("actorDisplayText", s.actorDisplayText);
    o->text("actorDepartment", s.actorDepartment);
    o->text("actorTitle", s.actorTitle);
    o->raw("actorOrganizationInfo", organizationInfoJson(s.actorDepartment, s.actorTitle, s.actorInfoRetained));
    // With no candidates the key is left out entirely; no empty list is written.
    if (!candidates.empty())
        o->raw("actorCandidates", candidates);
    o->text("status", s.status);
    o->text("decidedBy", userIdText(s.decidedBy));
    o->text("decidedByUsername", s.decidedByUsername);
    o->text("decidedByName", s.decidedByName);
    o->text("decidedByDisplayText", s.decidedByDisplayText);
    o->text("decidedByDepartment", s.decidedByDepartment);
    o->text("decidedByTitle", s.decidedByTitle);
    o->raw("decidedByOrganizationInfo",
           organizationInfoJson(s.decidedByDepartment, s.decidedByTitle, s.deciderSnapshot));
    if (s.decided)
        o->integer("decidedAt", s.decidedAt);
    else
        o->null("decidedAt");
    o->text("comment", s.comment);
}

// The latest approval request of a group, with its steps already written.
struct ApprovalSummary {
    // requestId, type and status are kept beside the finished JSON because writeRow still needs
    // them for approvalRequestId and the cancel rule.
    std::string requestId, type, status;
    qint64 createdAt = 0, updatedAt = 0;
    // Starts as an empty array so that a request without step rows still gives valid JSON.
    std::string steps = "[]";
    std::string json; // the whole summary object
};

// The steps of several requests, by request and level.
const char kStepsOfRequests[] =
    "SELECT s.request_id, s.level, COALESCE(s.actor_type, ''), COALESCE(s.actor_ref, ''), COALESCE(s.actor_user_id, 0), "
    "COALESCE(s.actor_username_snapshot, ''), COALESCE(s.actor_name_snapshot, ''), "
    "COALESCE(s.actor_display_snapshot, ''), COALESCE(s.actor_department_snapshot, ''), "
    "COALESCE(s.actor_title_snapshot, ''), COALESCE(s.actor_organization_info_source, 'not_retained'), s.status, "
    "COALESCE(s.decided_by, 0), COALESCE(s.decided_by_username_snapshot, ''), "
    "COALESCE(s.decided_by_name_snapshot, ''), COALESCE(s.decided_by_display_snapshot, ''), "
    "COALESCE(s.decided_by_department_snapshot, ''), COALESCE(s.decided_by_title_snapshot, ''), "
    "COALESCE(s.decided_by_organization_info_source, 'not_retained'), s.decided_at, COALESCE(s.comment, '') FROM "
    "approval_step s WHERE s.request_id IN (SELECT value FROM json_each(?)) ORDER BY s.request_id, s.level";

// Everything the rows of one list need, read kind by kind. Rows are written straight as JSON text:
// a page of 500 groups holds some 3,000 people and 750 steps, and building each as a Qt JSON tree
// cost several times the statements that read them.
class RowBatch {
public:
    // err and status are kept as pointers and written by a failing read, so both must outlive the
    // batch.
    RowBatch(QSqlDatabase db, qint64 tenantId, QString *err, int *status) : m_db(db), m_tenantId(tenantId), m_err(err), m_status(status) {}

    // The reads depend on each other. readGroups comes first, since it sorts the ids into active
    // and ended; readMembers must run before readPeople, which collects user ids from the member
    // lists. writeRow comes after all of them and issues no statement.
    bool readGroups(const QStringList &ids);
    bool readApprovals();
    bool readPeople();
    bool readMembers();
    bool readMemberAdditions();
    void writeRow(KivsJsonObjectWriter *row, const AuthUser &user, const QString &corpId, const QString &groupId);

private:
    bool fail(const QString &code, int httpStatus) { return kivsFailed(m_err, m_status, code, httpStatus); }
    const PersonJson &currentPerson(qint64 userId);
    std::string_view currentMember(const MemberRecord &m);
    // The returned view points into the batch's own strings, so it holds only while the candidate
    // fields stay unchanged.
    std::string_view candidatesOf(const StepRecord &step) const;

    QSqlDatabase m_db;
    qint64 m_tenantId;
    QString *m_err;
    int *m_status;
    // The ids as the caller gave them, used to select approvals and members for active and ended
    // groups alike.
    QStringList m_order;
    QHash<QString, GroupRecord> m_groups;
    // Together these hold each group found, once: the active ones, and those in all other
    // statuses.
    QStringList m_activeIds, m_endedIds;
    QHash<QString, ApprovalSummary> m_summary;          // group -> its latest request
    QHash<QString, QJsonObject> m_payloads;             // group not active -> its request's payload
    // Keys are trimmed role references. Roles without candidates have no entry.
    QHash<QString, std::string> m_roleCandidates;        // role key -> encoded candidates
    std::string m_adminCandidates;
    // Filled by readPeople and, for ids without a row, by currentPerson with a historical
    // placeholder.
    QHash<qint64, PersonJson> m_people;                  // user id -> current person
    std::unordered_map<std::string, std::string> m_memberJson; // "<id> <role> <status>" -> member object
    // Holds active and pending memberships only; readMembers leaves out all other statuses.
    QHash<QString, QList<MemberRecord>> m_members;
    QHash<QString, QJsonArray> m_additions;              // group -> member-addition snapshots
};

bool RowBatch::readGroups(const QStringList &ids)
{
    m_order = ids;
    KivsRawStatement q(m_db,
                       "SELECT w.workspace_id, w.name, COALESCE(w.description, ''), COALESCE(w.owner_user_id, 0), "
                       "COALESCE(w.leader_user_id, 0), w.status, w.created_at, w.updated_at, COALESCE(w.approved_at, 0), "
                       "COALESCE(w.closed_at, 0) FROM project_workspace w WHERE w.tenant_id=? AND w.workspace_id IN "
                       "(SELECT value FROM json_each(?)) ORDER BY w.id");
    // The tenant is part of the condition, so a group id belonging to another tenant is not found
    // and ends in the 404 below.
    q.bind(1, m_tenantId);
    q.bind(2, kivsSqlJsonList(ids));
    while (q.next()) {
        const QString id = q.text(0);
        // Should one workspace id have several rows, the first in w.id order is kept. Skipping the
        // rest also keeps the id from entering the active or ended list twice.
        if (m_groups.contains(id))
            continue;
        GroupRecord g;
        g.id = q.utf8(0);
        g.name = q.utf8(1);
        g.description = q.utf8(2);
        g.owner = q.int64(3);
        g.leader = q.int64(4);
        g.status = q.utf8(5);
        g.createdAt = q.int64(6);
        g.updatedAt = q.int64(7);
        g.approvedAt = q.int64(8);
        g.closedAt = q.int64(9);
        (g.active() ? m_activeIds : m_endedIds).append(id);
        m_groups.insert(id, std::move(g));
    }
    if (!q.ok())
        return fail(QStringLiteral("workspace_row_failed:%1").arg(q.error()), 500);
    // One missing id fails the whole list, so no row is dropped silently. This also guarantees
    // that writeRow finds a record for each requested id.
    for (const QString &id : ids)
        if (!m_groups.contains(id))
            return fail(QStringLiteral("not_found"), 404);
    return true;
}

bool RowBatch::readApprovals()
{
    // The latest request per group: of any type for an active group, else its "group.create".
    KivsRawStatement q(m_db,
                       "SELECT target_id, request_id, approval_type, status, created_at, updated_at, payload FROM (SELECT "
                       "ar.target_id, ar.request_id, ar.approval_type, ar.status, ar.created_at, ar.updated_at, "
                       "COALESCE(ar.payload_json, '{}') AS payload, ROW_NUMBER() OVER (PARTITION BY ar.target_id ORDER BY "
                       "ar.updated_at DESC, ar.id DESC) AS n FROM approval_request ar WHERE ar.tenant_id=? AND "
                       "ar.target_type='group' AND ar.target_id IN (SELECT value FROM json_each(?)) AND "
                       "(ar.approval_type='group.create' OR ar.target_id IN (SELECT value FROM json_each(?)))) WHERE n=1");
    q.bind(1, m_tenantId);
    q.bind(2, kivsSqlJsonList(m_order));
    // Active groups are bound a second time to lift the restriction to "group.create". A group
    // with a create request updated at 100 and a member request updated at 200 shows the second
    // while active and the first otherwise. Equal times are settled by the higher id.
    q.bind(3, kivsSqlJsonList(m_activeIds));
    QHash<QString, QString> groupOfRequest;
    while (q.next()) {
        const QString groupId = q.text(0);
        ApprovalSummary summary;
        summary.requestId = q.utf8(1);
        summary.type = q.utf8(2);
        summary.status = q.utf8(3);
        summary.createdAt = q.int64(4);
        summary.updatedAt = q.int64(5);
        // The step rows name only their request, so this map leads them back to the group.
        groupOfRequest.insert(q.text(1), groupId);
        m_summary.insert(groupId, std::move(summary));
        // Only the snapshot view of a group that is not active reads the payload.
        const auto group = m_groups.constFind(groupId);
        // Parsing is skipped for active groups, whose people come from current data.
        if (group != m_groups.constEnd() && !group->active())
            m_payloads.insert(groupId, kivsapproval::parseObject(q.text(6)));
    }
    if (!q.ok())
        return fail(QStringLiteral("workspace_approval_lookup_failed:%1").arg(q.error()), 500);
    q.finish();
    if (!groupOfRequest.isEmpty()) {
        KivsRawStatement steps(m_db, kStepsOfRequests);
        steps.bind(1, kivsSqlJsonList(groupOfRequest.keys()));
        QHash<QString, QList<StepRecord>> stepsOf;
        QSet<QString> roleKeys;
        bool adminSteps = false;
        while (steps.next()) {
            // Column 0 is the request id, so the step's own columns start at 1. The reference
            // points to the record just stored in the list.
            StepRecord &step = stepsOf[steps.text(0)].emplaceBack(stepRecord(steps, 1));
            if (!step.listsCandidates())
                continue;
            // The reference is trimmed here just as candidatesOf trims it on lookup; otherwise "
            // hr " would be collected under one key and searched under another. The set asks for
            // each key once.
            if (step.actorType == "role")
                roleKeys.insert(kivsRawText(step.actorRef).trimmed());
            else if (step.actorType == "admin")
                adminSteps = true;
        }
        if (!steps.ok())
            return fail(QStringLiteral("workspace_approval_steps_failed:%1").arg(steps.error()), 500);
        steps.finish();
        // Candidates: one statement for every role key on the page, one for the administrators;
        // each list is written once however many steps show it.
        if (!roleKeys.isEmpty()) {
            const QHash<QString, QJsonArray> byKey =
                kivsapproval::approvalRoleCandidatesByKey(m_db, m_tenantId, QStringList(roleKeys.begin(), roleKeys.end()));
            // Empty lists are not stored, so such steps are written without the candidates key.
            for (auto it = byKey.begin(); it != byKey.end(); ++it)
                if (!it.value().isEmpty())
                    kivsJsonAppendValue(&m_roleCandidates[it.key()], it.value());
        }
        if (adminSteps)
            kivsJsonAppendValue(&m_adminCandidates,
                                kivsapproval::approvalRoleCandidates(m_db, m_tenantId, QStringLiteral("admin"), QString()));
        // An encoded empty list is turned into an empty string, which is how writeStep recognises
        // that there are no candidates.
        if (m_adminCandidates == "[]")
            m_adminCandidates.clear();
        // The two writers and the buffer are reused for all steps of all requests, which saves
        // setting them up again for each one.
        KivsJsonArrayWriter list;
        KivsJsonObjectWriter step;
        std::string json;
        // The hash gives requests in no fixed order, which does not matter as each has its own
        // summary. Steps within a request keep the level order of the statement.
        for (auto it = stepsOf.begin(); it != stepsOf.end(); ++it) {
            for (const StepRecord &s : std::as_const(it.value())) {
                writeStep(&step, s, candidatesOf(s));
                json.clear();
                step.finishInto(&json);
                list.raw(json);
            }
            ApprovalSummary &summary = m_summary[groupOfRequest.value(it.key())];
            // finishInto appends to its target, so the initial "[]" has to go first or it would
            // stay in front of the real list.
            summary.steps.clear();
            list.finishInto(&summary.steps);
        }
    }
    // Runs only after the step lists are final, because each summary object embeds a copy of its
    // list. The request id is written under two names with the same value.
    for (ApprovalSummary &summary : m_summary) {
        KivsJsonObjectWriter o;
        o.text("requestId", summary.requestId);
        o.text("approvalRequestId", summary.requestId);
        o.text("approvalType", summary.type);
        o.text("status", summary.status);
        o.integer("createdAt", summary.createdAt);
        o.integer("updatedAt", summary.updatedAt);
        o.raw("steps", summary.steps);
        o.finishInto(&summary.json);
    }
    return true;
}

std::string_view RowBatch::candidatesOf(const StepRecord &step) const
{
    // Closed steps, steps with a named user and calls without a valid tenant have no candidates;
    // only the types "role" and "admin" can have some.
    if (m_tenantId <= 0 || !step.listsCandidates())
        return {};
    if (step.actorType == "role") {
        const auto it = m_roleCandidates.constFind(kivsRawText(step.actorRef).trimmed());
        return it == m_roleCandidates.constEnd() ? std::string_view() : std::string_view(it.value());
    }
    if (step.actorType == "admin")
        return m_adminCandidates;
    return {};
}

bool RowBatch::readMembers()
{
    KivsRawStatement q(m_db,
                       "SELECT m.workspace_id, m.user_id, COALESCE(m.member_role, 'member'), COALESCE(m.status, '') FROM "
                       "project_workspace_member m WHERE m.tenant_id=? AND m.workspace_id IN (SELECT value FROM "
                       "json_each(?)) AND m.status IN ('active', 'pending') ORDER BY m.workspace_id, CASE m.member_role "
                       "WHEN 'leader' THEN 0 ELSE 1 END, m.id");
    // Both active and ended groups are read here. The statement puts leaders first and then
    // follows m.id, an order that ended groups keep as it is.
    q.bind(1, m_tenantId);
    q.bind(2, kivsSqlJsonList(m_order));
    std::string groupId;
    // Points to the list of the group being read. Inserting into the hash may move its values, so
    // the pointer is fetched anew with each new group and used only between insertions.
    QList<MemberRecord> *list = nullptr;
    while (q.next()) {
        // Rows come group by group.
        if (!list || q.utf8(0) != groupId) {
            groupId = q.utf8(0);
            list = &m_members[kivsRawText(groupId)];
        }
        list->append({q.int64(1), std::string(q.utf8(2)), std::string(q.utf8(3))});
    }
    if (!q.ok())
        return fail(QStringLiteral("workspace_member_row_failed:%1").arg(q.error()), 500);
    // An active group lists its active members before its pending ones within each role.
    for (const QString &id : std::as_const(m_activeIds)) {
        QList<MemberRecord> &members = m_members[id];
        // The sort must be stable so that members equal in role and status keep their m.id order.
        // A pending leader, a pending member with id 3 and an active member with id 5 come out as
        // leader, 5, 3: role counts before status.
        std::stable_sort(members.begin(), members.end(), [](const MemberRecord &a, const MemberRecord &b) {
            const int ra = a.role == "leader" ? 0 : 1, rb = b.role == "leader" ? 0 : 1;
            if (ra != rb)
                return ra < rb;
            return (a.status == "active" ? 0 : 1) < (b.status == "active" ? 0 : 1);
        });
    }
    return true;
}

bool RowBatch::readPeople()
{
    // Collects owners, leaders and members of active groups as a set, so a person in many groups
    // is asked for once. An unset owner or leader enters as 0; an id without a row is left to
    // currentPerson.
    QSet<qint64> ids;
    for (const QString &id : std::as_const(m_activeIds)) {
        const GroupRecord &g = m_groups[id];
        ids << g.owner << g.leader;
        for (const MemberRecord &m : m_members.value(id))
            ids << m.userId;
    }
    // With no active group on the page there is nobody to look up and the statement is skipped.
    if (ids.isEmpty())
        return true;
    QJsonArray list;
    for (qint64 id : std::as_const(ids))
        list.append(id);
    KivsRawStatement q(m_db,
                       "SELECT u.id, COALESCE(u.username, ''), COALESCE(u.display_name, ''), COALESCE(department.name, ''), "
                       "COALESCE(profile.title_name, '') FROM app_user u LEFT JOIN user_org_profile profile ON "
                       "profile.tenant_id=u.tenant_id AND profile.user_id=u.id AND profile.status=0 LEFT JOIN "
                       "org_department department ON department.tenant_id=profile.tenant_id AND "
                       "department.department_id=profile.department_id AND department.status=0 WHERE u.tenant_id=? AND "
                       "u.id IN (SELECT value FROM json_each(?)) ORDER BY u.id, profile.id");
    q.bind(1, m_tenantId);
    q.bind(2, kivsapproval::jsonCompact(list));
    while (q.next()) {
        const qint64 id = q.int64(0);
        // The join can give several rows for a user with more than one active profile. The rows
        // are ordered by profile.id, so the lowest one supplies department and title.
        if (m_people.contains(id))
            continue;
        Person p;
        p.userId = id;
        p.username = q.text(1);
        p.name = q.text(2);
        p.displayText = displayText(id, p.username, p.name);
        p.department = q.text(3);
        p.title = q.text(4);
        // Passing true marks the information as available even for a person without department or
        // title.
        p.organizationInfo = organizationInfoJson(p.department, p.title, true);
        m_people.insert(id, personJson(p));
    }
    if (!q.ok())
        return fail(QStringLiteral("workspace_current_person_lookup_failed:%1").arg(q.error()), 500);
    return true;
}

bool RowBatch::readMemberAdditions()
{
    // Active groups take their members from current data, so the statement runs only when some
    // group is not active.
    if (m_endedIds.isEmpty())
        return true;
    KivsRawStatement q(m_db,
                       "SELECT target_id, COALESCE(payload_json, '{}') FROM approval_request WHERE tenant_id=? AND "
                       "target_type='group' AND target_id IN (SELECT value FROM json_each(?)) AND "
                       "approval_type='group.member.add' AND status='approved' ORDER BY created_at, id");
    q.bind(1, m_tenantId);
    q.bind(2, kivsSqlJsonList(m_endedIds));
    // Payload field on the left, snapshot field on the right. The renaming gives additions the
    // same shape as the payload's "members" entries. The organisation object keeps its name
    // because writeRow asks historicalPerson for it under "memberOrganizationInfo".
    static const char *const kFields[][2] = {
        {"memberUserId", "userId"},         {"memberUsername", "username"},
        {"memberName", "name"},             {"memberDisplayText", "displayText"},
        {"memberDepartment", "department"}, {"memberTitle", "title"},
        {"memberOrganizationInfo", "memberOrganizationInfo"}, {"memberRole", "memberRole"}};
    while (q.next()) {
        const QJsonObject payload = kivsapproval::parseObject(q.text(1));
        QJsonObject snapshot;
        // Fields the payload lacks are left out and not added as null, so historicalPerson applies
        // its own fallbacks to them.
        for (const auto &f : kFields)
            if (payload.contains(QLatin1String(f[0])))
                snapshot.insert(QLatin1String(f[1]), payload.value(QLatin1String(f[0])));
        // Snapshots are appended oldest request first; writeRow relies on this order, as it takes
        // the first match.
        m_additions[q.text(0)].append(snapshot);
    }
    if (!q.ok())
        return fail(QStringLiteral("workspace_member_snapshot_lookup_failed:%1").arg(q.error()), 500);
    return true;
}

// A user no current row names (removed since) shows as a historical member of that id.
const PersonJson &RowBatch::currentPerson(qint64 userId)
{
    // The placeholder is stored, so a missing person is also encoded once per page. A later
    // insertion may move the hash's values, so the returned reference must be used before the next
    // call.
    auto it = m_people.find(userId);
    if (it == m_people.end())
        it = m_people.insert(userId, historicalWorkspacePerson(QJsonObject(), QString(), userId));
    return it.value();
}

// A member of an active group, written once per page for each person, role and status.
std::string_view RowBatch::currentMember(const MemberRecord &m)
{
    // The key joins the three things the object depends on, for example "42 leader active". The
    // same person with another role or status gets an entry of its own.
    std::string key = std::to_string(m.userId);
    key += ' ';
    key += m.role;
    key += ' ';
    key += m.status;
    auto it = m_memberJson.find(key);
    if (it == m_memberJson.end())
        it = m_memberJson.emplace(std::move(key), memberJson(currentPerson(m.userId), m.role, m.status)).first;
    // The view stays valid while further members are added, because an unordered_map does not move
    // its elements when it grows.
    return it->second;
}

void RowBatch::writeRow(KivsJsonObjectWriter *rowOut, const AuthUser &user, const QString &corpId,
                        const QString &groupId)
{
    KivsJsonObjectWriter &row = *rowOut;
    // Dereferenced without a test: groupId must be one that readGroups has loaded.
    const GroupRecord &g = *m_groups.constFind(groupId);
    // The lower bound keeps a user id of 0 from matching an unset owner or leader, which is also
    // 0. The admin role plays no part here; only owner and leader of an active group get actions.
    const bool manages = g.active() && user.userId >= 1 && (user.userId == g.owner || user.userId == g.leader);
    row.text("id", g.id);
    row.text("groupId", g.id);
    row.text("corpId", corpId);
    row.text("name", g.name);
    row.text("description", g.description);
    // Written with QString::number and not userIdText, so an unset owner or leader appears as "0"
    // here.
    row.text("ownerUserId", QString::number(g.owner));
    row.text("leaderUserId", QString::number(g.leader));
    row.text("status", g.status);
    row.integer("createdAt", g.createdAt);
    row.integer("updatedAt", g.updatedAt);
    row.integer("approvedAt", g.approvedAt);
    row.integer("closedAt", g.closedAt);
    row.raw("actions", manages ? std::string_view(R"(["mod","close","memberAdd","memberDel","resourceShare","resourceDelete"])")
                               : std::string_view("[]"));
    KivsJsonArrayWriter members;
    std::string scratch;
    if (g.active()) {
        putPerson(&row, "owner", currentPerson(g.owner));
        putPerson(&row, "leader", currentPerson(g.leader));
        for (const MemberRecord &m : m_members.value(groupId))
            members.raw(currentMember(m));
    } else {
        // Without a create request the payload is an empty object; owner and leader then show as
        // historical members with the ids of the group record.
        const QJsonObject payload = m_payloads.value(groupId);
        putPerson(&row, "owner", historicalWorkspacePerson(payload, QStringLiteral("owner"), g.owner));
        putPerson(&row, "leader", historicalWorkspacePerson(payload, QStringLiteral("leader"), g.leader));
        // Members named at creation come first and later additions follow. For someone in both,
        // the search below stops at the creation snapshot.
        QJsonArray snapshots = payload.value(QStringLiteral("members")).toArray();
        for (const QJsonValue &v : m_additions.value(groupId))
            snapshots.append(v);
        // The membership rows decide who is listed and with which role and status; snapshots
        // supply only the person's texts. A snapshot without a membership row is not shown.
        for (const MemberRecord &m : m_members.value(groupId)) {
            // Stays empty when no snapshot matches, in which case historicalPerson falls back to
            // the label with the id.
            QJsonObject snapshot;
            for (const QJsonValue &s : std::as_const(snapshots)) {
                if (kivsapproval::jsonUserId(s.toObject().value(QStringLiteral("userId"))) == m.userId) {
                    snapshot = s.toObject();
                    break;
                }
            }
            members.raw(memberJson(
                personJson(historicalPerson(snapshot, QString(), QStringLiteral("memberOrganizationInfo"), m.userId)),
                m.role, m.status));
        }
    }
    scratch.clear();
    members.finishInto(&scratch);
    row.raw("members", scratch);
    const auto summary = m_summary.constFind(groupId);
    // A group without a matching request gets none of these four keys, so readers of the row must
    // expect them to be absent.
    if (summary != m_summary.constEnd()) {
        row.raw("approvalRequest", summary->json);
        row.text("approvalRequestId", summary->requestId);
        row.raw("approvalSteps", summary->steps);
        // Cancelling is offered only for a pending "group.create", and only to an admin or the
        // owner; the leader alone does not qualify.
        row.boolean("canCancelApproval", summary->status == "pending" && summary->type == "group.create"
                                             && (user.role == QLatin1String("admin") || user.userId == g.owner));
    }
}

} // namespace

bool KivsWorkspaceService::workspaceRows(const AuthUser &user, const QString &corpId, qint64 tenantId,
                                         const QStringList &groupIds,
                                         const std::function<void(std::string_view row)> &emit, QString *err,
                                         int *status) const
{
    // An empty list is a success: nothing is read and emit is not called.
    if (groupIds.isEmpty())
        return true;
    // Every kind of data in one snapshot, so the rows agree with each other.
    KivsReadTransaction snapshot(m_db);
    RowBatch batch(m_db, tenantId, err, status);
    // The chain stops at the first failing read, which has already filled err and status. Since no
    // row is written before all reads succeed, the caller gets either all rows or none.
    if (!batch.readGroups(groupIds) || !batch.readApprovals() || !batch.readMembers() || !batch.readPeople()
        || !batch.readMemberAdditions())
        return false;
    // Everything needed is in memory by now, so the read transaction need not stay open while rows
    // are written and emitted.
    snapshot.end();
    KivsJsonObjectWriter row;
    std::string json;
    // Rows follow the caller's order, not that of the statements, and an id given twice is written
    // twice.
    for (const QString &id : groupIds) {
        batch.writeRow(&row, user, corpId, id);
        json.clear();
        row.finishInto(&json);
        // The view points into a buffer reused for the next row, so emit must copy or finish with
        // it before returning.
        emit(json);
    }
    return true;
}

QJsonObject KivsWorkspaceService::workspaceRow(const AuthUser &user, const QString &corpId, qint64 tenantId,
                                               const QString &groupId, QString *err, int *status) const
{
    // Stays an empty object when the read fails; the reason is then in err and status.
    QJsonObject row;
    workspaceRows(user, corpId, tenantId, {groupId}, [&](std::string_view json) {
        // fromRawData wraps the buffer without copying it, which is enough because parsing ends
        // before the callback returns.
        row = QJsonDocument::fromJson(QByteArray::fromRawData(json.data(), qsizetype(json.size()))).object();
    }, err, status);
    return row;
}

KivsJsonBytes KivsWorkspaceService::workspaceDetail(const AuthUser &user, const QJsonObject &body, QString *err,
                                                    int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    QString groupId;
    // A false result ends the operation with an empty answer before any row is read.
    if (!groupStart(*this, user, body, GroupAccess::Read, &corpId, &tenantId, &groupId, err, status))
        return KivsJsonBytes();
    KivsJsonBytes row;
    workspaceRows(user, corpId, tenantId, {groupId}, [&](std::string_view json) {
        // Here the bytes are copied, since they are returned to the caller and outlive the buffer
        // behind the view.
        row.json = QByteArray(json.data(), qsizetype(json.size()));
    }, err, status);
    return row;
}
