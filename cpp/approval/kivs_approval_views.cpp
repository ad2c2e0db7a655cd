// The view of approval requests as a caller sees them: steps with their people and candidates,
// events, the (redacted) payload with the task's current recipients, materials, original files,
// the outbound policy and the caller's actions.
//
// Views are read for a list of requests at once with a fixed number of statements whatever the
// list's length (the request rows, their steps, the caller's rights, role names and candidates,
// the tasks and their recipients, materials, outbound policies and events), all in one read
// snapshot, so that a search page of 500 rows costs the same number of round trips as one detail
// view. `requestRow` is the list of one.
//
// The views are written straight as JSON text from the database's UTF-8: a page of 500 requests
// holds some 1,000 steps, 1,000 events and 3,000 organisation objects, and building each as a Qt
// JSON tree, then walking the trees again to serialise them, cost several times the statements
// that read them. Only the payloads, whose members are the submitter's, are still read as trees.
#include "approval/kivs_approval_view_service.h"

#include "approval/kivs_approval.h"
#include "approval/kivs_approval_access.h"

#include "base/kivs_error.h"
#include "base/kivs_file_preview.h"
#include "base/kivs_http.h"
#include "base/kivs_json_writer.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_sql.h"

#include <QHash>
#include <QJsonDocument>
#include <QSet>

#include <string>
#include <string_view>

using namespace kivsapproval;

namespace {

// Appends one encoded value to the inside of a JSON list ("a,b,c" without the brackets).
void appendItem(std::string *items, std::string_view json)
{
    if (!items->empty())
        items->push_back(',');
    items->append(json);
}

std::string bracketed(std::string_view items)
{
    std::string list;
    list.reserve(items.size() + 2);
    list.push_back('[');
    list.append(items);
    list.push_back(']');
    return list;
}

std::string decimal(qint64 value)
{
    return std::to_string(value);
}

// Whether a stored organisation source names a snapshot: exactly "snapshot" once trimmed.
bool isSnapshot(std::string_view source)
{
    if (source == "snapshot")
        return true;
    if (source.empty() || source == "not_retained")
        return false;
    return kivsRawText(source).trimmed() == QLatin1String("snapshot");
}

// Appends text as QString::trimmed leaves it. Text that starts and ends with printable ASCII is
// already its trimmed form and is written as it is.
void appendTrimmed(std::string *out, std::string_view utf8)
{
    const auto plain = [](char c) { return c > 0x20 && c < 0x7f; };
    if (utf8.empty() || (plain(utf8.front()) && plain(utf8.back()))) {
        kivsJsonAppendString(out, utf8);
    } else {
        const QString trimmed = kivsRawText(utf8).trimmed();
        kivsJsonAppendString(out, QStringView(trimmed));
    }
}

// The organisation object of a person, as approvalOrganizationInfo builds it: the texts trimmed,
// "snapshot"/"available" only where a snapshot kept them. A page holds thousands of them, so
// they are written without an object writer, the members in their key order.
std::string organizationInfoJson(std::string_view department, std::string_view title, bool snapshot)
{
    std::string json = "{\"department\":";
    appendTrimmed(&json, department);
    json += snapshot ? R"(,"source":"snapshot","status":"available","title":)"
                     : R"(,"source":"not_retained","status":"not_retained","title":)";
    appendTrimmed(&json, title);
    json += '}';
    return json;
}

// A JSON object stored as text (a payload, a policy snapshot), read as an object: an empty one
// for text that is no object. Text that parses as it is holds valid UTF-8 and is parsed without a
// detour through QString; other text goes through QString::fromUtf8 first, which replaces bytes
// that are not UTF-8 as the view's other texts have them replaced.
QJsonObject storedObject(std::string_view text)
{
    QJsonParseError error;
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray::fromRawData(text.data(), qsizetype(text.size())), &error);
    if (error.error == QJsonParseError::NoError)
        return doc.object();
    return kivsapproval::parseObject(kivsRawText(text));
}

// The same object written in its compact form.
std::string storedObjectJson(std::string_view text)
{
    if (text.empty() || text == "{}")
        return "{}";
    std::string json;
    kivsJsonAppendValue(&json, storedObject(text));
    return json;
}

// One request row, with what its view shows of it.
struct RequestRecord {
    std::string requestId;
    QString approvalType, targetType, targetId, status;
    qint64 requesterId = 0;
    std::string requesterUsername, requesterName, requesterDisplayText, requesterDepartment, requesterTitle;
    bool requesterSnapshot = false;
    std::string scenario, policySnapshot, payloadText;
    qint64 createdAt = 0, updatedAt = 0;
    // Written once the other kinds are read; the same for every caller.
    std::string payload, materials, originalFiles, outbound;
};

// One step row, as its view shows it. The texts stay UTF-8 as SQLite gives them; display texts
// made by rules are UTF-8 as well.
struct StepRecord {
    qint64 id = 0;
    int level = 0;
    QString actorType, actorRef; // for the caller's rights and the role names
    qint64 actorUserId = 0;
    std::string actorUsername, actorName, actorDisplayText, actorDepartment, actorTitle;
    bool actorSnapshot = false;
    bool roleLike = false; // the display text is the role's name, read for the whole list
    std::string status;
    qint64 decidedBy = 0;
    std::string decidedByUsername, decidedByName, decidedByDisplayText, decidedByDepartment, decidedByTitle;
    bool deciderSnapshot = false;
    bool decided = false;
    qint64 decidedAt = 0;
    std::string comment;

    bool open() const { return status == "pending" || status == "waiting"; }
};

StepRecord stepRecord(const KivsRawStatement &q)
{
    StepRecord s;
    s.id = q.int64(0);
    s.level = int(q.int64(1));
    const std::string_view actorType = q.utf8(2), actorRef = q.utf8(3);
    s.actorType = kivsRawText(actorType);
    s.actorRef = kivsRawText(actorRef);
    s.status = q.utf8(4);
    s.decidedBy = q.int64(5);
    s.decided = !q.isNull(6);
    s.decidedAt = q.int64(6);
    s.comment = q.utf8(7);
    s.actorUserId = q.int64(8);
    s.actorSnapshot = isSnapshot(q.utf8(14));
    s.deciderSnapshot = isSnapshot(q.utf8(20));
    const bool snap = s.actorSnapshot;
    if (snap) {
        s.actorUsername = q.utf8(9);
        s.actorName = q.utf8(10);
        s.actorDepartment = q.utf8(12);
    }
    const bool titleStep = actorType == "approval_level_title";
    if (titleStep)
        s.actorTitle = actorRef;
    else if (snap)
        s.actorTitle = q.utf8(13);
    if (s.actorUserId > 0 && snap) {
        s.actorDisplayText = q.utf8(11);
        if (s.actorDisplayText.empty())
            s.actorDisplayText =
                userDisplayText(s.actorUserId, kivsRawText(s.actorUsername), kivsRawText(s.actorName)).toStdString();
    } else if (titleStep) {
        s.actorDisplayText = approvalTitleDisplayText(s.actorRef).toStdString();
    } else if (actorType == "user") {
        s.actorDisplayText = QStringLiteral("历史审批人：%1").arg(s.actorRef).toStdString();
    } else if (actorType == "role" || actorType == "admin") {
        s.roleLike = true; // from the role names read for the whole list
    } else {
        s.actorDisplayText = actorRef;
    }
    if (s.deciderSnapshot) {
        s.decidedByUsername = q.utf8(15);
        s.decidedByName = q.utf8(16);
        s.decidedByDepartment = q.utf8(18);
        s.decidedByTitle = q.utf8(19);
    }
    if (s.decidedBy >= 1) {
        if (!s.deciderSnapshot)
            s.decidedByDisplayText = QStringLiteral("历史审批人：%1").arg(s.decidedBy).toStdString();
        else if (!q.utf8(17).empty())
            s.decidedByDisplayText = q.utf8(17);
        else
            s.decidedByDisplayText =
                "历史审批人：" + (s.decidedByUsername.empty() ? decimal(s.decidedBy) : s.decidedByUsername);
    }
    return s;
}

// `candidates`: the encoded list of users who could decide the step, or empty for none.
std::string stepJson(const StepRecord &s, std::string_view roleDisplayText, std::string_view candidates)
{
    KivsJsonObjectWriter o;
    o.text("id", decimal(s.id));
    o.integer("level", s.level);
    o.text("actorType", s.actorType);
    o.text("actorRef", s.actorRef);
    o.text("actorUserId", s.actorUserId > 0 ? decimal(s.actorUserId) : std::string());
    o.text("actorUsername", s.actorUsername);
    o.text("actorName", s.actorName);
    o.text("actorDisplayText", s.roleLike ? roleDisplayText : std::string_view(s.actorDisplayText));
    o.text("actorDepartment", s.actorDepartment);
    o.text("actorTitle", s.actorTitle);
    o.raw("actorOrganizationInfo", organizationInfoJson(s.actorDepartment, s.actorTitle, s.actorSnapshot));
    if (!candidates.empty())
        o.raw("actorCandidates", candidates);
    o.text("status", s.status);
    o.text("decidedBy", decimal(s.decidedBy));
    o.text("decidedByUsername", s.decidedByUsername);
    o.text("decidedByName", s.decidedByName);
    o.text("decidedByDisplayText", s.decidedByDisplayText);
    o.text("decidedByDepartment", s.decidedByDepartment);
    o.text("decidedByTitle", s.decidedByTitle);
    o.raw("decidedByOrganizationInfo",
          organizationInfoJson(s.decidedByDepartment, s.decidedByTitle, s.deciderSnapshot));
    if (s.decided)
        o.integer("decidedAt", s.decidedAt);
    else
        o.null("decidedAt");
    o.text("comment", s.comment);
    return o.finishText();
}

// One event row from its 10 columns.
std::string eventJson(const KivsRawStatement &q)
{
    const qint64 actorId = q.int64(3);
    const bool snap = isSnapshot(q.utf8(9));
    const std::string_view username = snap ? q.utf8(4) : std::string_view();
    std::string display;
    if (snap) {
        if (actorId >= 1) {
            display = q.utf8(6);
            if (display.empty())
                display = "历史操作人：" + (username.empty() ? decimal(actorId) : std::string(username));
        }
    } else if (actorId > 0) {
        display = "历史操作人：" + decimal(actorId);
    }
    const std::string_view department = snap ? q.utf8(7) : std::string_view();
    const std::string_view title = snap ? q.utf8(8) : std::string_view();
    KivsJsonObjectWriter o;
    o.text("eventType", q.utf8(0));
    o.text("comment", q.utf8(1));
    o.integer("createdAt", q.int64(2));
    o.text("actorUserId", decimal(actorId));
    o.text("actorUsername", username);
    o.text("actorName", snap ? q.utf8(5) : std::string_view());
    o.text("actorDisplayText", display);
    o.text("actorDepartment", department);
    o.text("actorTitle", title);
    o.raw("actorOrganizationInfo", organizationInfoJson(department, title, snap));
    return o.finishText();
}

// One material row from its 8 columns: a note with its text, an attachment with its file.
std::string materialJson(const KivsRawStatement &q)
{
    const std::string_view kind = q.utf8(1);
    KivsJsonObjectWriter o;
    o.text("materialId", q.utf8(0));
    o.text("kind", kind);
    o.text("materialKind", kind);
    o.boolean("publicShareVisible", q.int64(6) != 0);
    o.integer("createdAt", q.int64(7));
    if (kind == "note") {
        o.text("text", q.utf8(2));
    } else {
        const QString name = q.text(3), mime = q.text(4);
        o.text("name", name);
        o.text("mimeType", mime);
        o.integer("size", q.int64(5));
        o.boolean("previewAvailable", kivsPreviewSupport(name, mime).supported);
    }
    return o.finishText();
}

// The material rows of one request, written, and whether one of them is a note.
struct MaterialRows {
    std::string items;
    bool noteRow = false;
};

// The materials shown for one request: its rows, with the payload's note in front when no row is a
// note.
std::string materialListJson(const MaterialRows &rows, const QJsonObject &payload)
{
    const QString note = kivsReqStringChain(payload, QStringLiteral("approvalNote"), QStringLiteral("approval_note"));
    if (rows.noteRow || note.isEmpty())
        return bracketed(rows.items);
    KivsJsonObjectWriter o;
    o.text("materialId", "payload-approval-note");
    o.text("kind", "note");
    o.text("materialKind", "note");
    o.text("text", note);
    o.boolean("publicShareVisible", false);
    o.boolean("historicalPayloadFallback", true);
    std::string items = o.finishText();
    if (!rows.items.empty())
        appendItem(&items, rows.items);
    return bracketed(items);
}

// The stored material rows of several requests, by request id, notes first, each kind in row
// order. False with "approval_material_query_failed:<db>" (500).
bool readMaterials(QSqlDatabase db, qint64 tenantId, const QString &ids, QHash<QString, MaterialRows> *out,
                   QString *err, int *status)
{
    KivsRawStatement q(db,
                       "SELECT material_id, material_kind, COALESCE(text_value, ''), COALESCE(name, ''), "
                       "COALESCE(mime_type, ''), size, public_share_visible, created_at, request_id FROM "
                       "approval_material WHERE tenant_id=? AND request_id IN (SELECT value FROM json_each(?)) "
                       "ORDER BY request_id, CASE material_kind WHEN 'note' THEN 0 ELSE 1 END, id");
    q.bind(1, tenantId);
    q.bind(2, ids);
    std::string requestId;
    MaterialRows *rows = nullptr;
    while (q.next()) {
        // Rows come request by request.
        if (!rows || q.utf8(8) != requestId) {
            requestId = q.utf8(8);
            rows = &(*out)[kivsRawText(requestId)];
        }
        appendItem(&rows->items, materialJson(q));
        rows->noteRow = rows->noteRow || q.utf8(1) == "note";
    }
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_material_query_failed:%1").arg(q.error()), 500);
    return true;
}

// Which outbound policies a request shows: the extract's policy id or the send task's id.
struct OutboundKey {
    bool byPolicy = false;
    QString key;
    QString policyId; // the view's "policyId"
};

bool showsOutboundPolicy(const QString &approvalType)
{
    return approvalType == QLatin1String("file.extract") || approvalType == QLatin1String("task.send");
}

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

// The outbound policy rows of several policy ids and task ids in one query, written, each list
// without its brackets. A failure leaves both maps empty: the view hides it.
void readOutboundRows(QSqlDatabase db, qint64 tenantId, const QStringList &policyIds, const QStringList &taskIds,
                      QHash<QString, std::string> *byPolicy, QHash<QString, std::string> *byTask)
{
    if (policyIds.isEmpty() && taskIds.isEmpty())
        return;
    KivsRawStatement q(db,
                       "SELECT COALESCE(policy_id, ''), COALESCE(task_id, ''), COALESCE(file_id, ''), "
                       "COALESCE(permission_mode, ''), COALESCE(extract_count_limit, 0), "
                       "COALESCE(extract_count_used, 0), valid_until, revoked_at, COALESCE(approval_status, ''), "
                       "COALESCE(approval_request_id, ''), policy_id IN (SELECT value FROM json_each(?)), "
                       "task_id IN (SELECT value FROM json_each(?)) FROM file_outbound_policy WHERE tenant_id=? "
                       "AND (policy_id IN (SELECT value FROM json_each(?)) OR task_id IN (SELECT value FROM "
                       "json_each(?))) ORDER BY id");
    const QString policies = kivsSqlJsonList(policyIds), tasks = kivsSqlJsonList(taskIds);
    q.bind(1, policies);
    q.bind(2, tasks);
    q.bind(3, tenantId);
    q.bind(4, policies);
    q.bind(5, tasks);
    QHash<QString, std::string> policyRows, taskRows;
    KivsJsonObjectWriter o;
    std::string json;
    while (q.next()) {
        o.text("policyId", q.utf8(0));
        o.text("taskId", q.utf8(1));
        o.text("fileId", q.utf8(2));
        o.text("permissionMode", q.utf8(3));
        o.integer("extractCountLimit", q.int64(4));
        o.integer("extractCountUsed", q.int64(5));
        if (q.isNull(6))
            o.null("validUntil");
        else
            o.integer("validUntil", q.int64(6));
        if (q.isNull(7))
            o.null("revokedAt");
        else
            o.integer("revokedAt", q.int64(7));
        o.text("approvalStatus", q.utf8(8));
        o.text("approvalRequestId", q.utf8(9));
        json.clear();
        o.finishInto(&json);
        if (q.int64(10) != 0)
            appendItem(&policyRows[q.text(0)], json);
        if (q.int64(11) != 0)
            appendItem(&taskRows[q.text(1)], json);
    }
    if (!q.ok())
        return;
    *byPolicy = std::move(policyRows);
    *byTask = std::move(taskRows);
}

std::string outboundViewJson(const OutboundKey &k, const QHash<QString, std::string> &byPolicy,
                             const QHash<QString, std::string> &byTask)
{
    const QHash<QString, std::string> &rows = k.byPolicy ? byPolicy : byTask;
    const auto it = rows.constFind(k.key);
    if (it == rows.constEnd() || it->empty())
        return "{}";
    KivsJsonObjectWriter o;
    o.raw("rows", bracketed(*it));
    o.text("policyId", k.policyId);
    return o.finishText();
}

// Everything the views of one list need, read kind by kind.
class ViewBatch {
public:
    ViewBatch(const KivsApprovalViewService &service, QSqlDatabase db, qint64 tenantId, QString *err, int *status)
        : m_service(service), m_db(db), m_tenantId(tenantId), m_err(err), m_status(status)
    {
    }

    bool readRequests(const QStringList &requestIds);
    bool readSteps();
    void readStepPeople();
    bool readSendRecipients();
    bool readPayloadsMaterialsAndPolicies(bool fullPayload);
    bool readEvents();
    // The caller's actions on each request, in order; false with "permission_denied" (403) when
    // a request is hidden from the caller.
    bool actionsFor(const AuthUser &user, QList<std::string_view> *actions);
    void writeView(KivsJsonObjectWriter *row, const QString &corpId, const QString &requestId,
                   std::string_view actions) const;

private:
    bool fail(const QString &code, int httpStatus) { return kivsFailed(m_err, m_status, code, httpStatus); }

    const KivsApprovalViewService &m_service;
    QSqlDatabase m_db;
    qint64 m_tenantId;
    QString *m_err;
    int *m_status;
    QStringList m_order;  // as asked, repeats included
    QString m_ids;        // the ids as a JSON list, for the statements
    QHash<QString, RequestRecord> m_requests;
    QHash<QString, QList<StepRecord>> m_steps;
    QStringList m_roleKeys;
    bool m_adminCandidates = false;
    QHash<QString, std::string> m_stepsJson; // request -> its written steps
    QHash<QString, qint64> m_taskPkById;
    QHash<qint64, QJsonArray> m_recipientsByTask;
    QHash<QString, std::string> m_events; // request -> its written events, without brackets
};

// 1. The request rows (the first row of an id when it repeats).
bool ViewBatch::readRequests(const QStringList &requestIds)
{
    m_order = requestIds;
    m_ids = kivsSqlJsonList(requestIds);
    KivsRawStatement q(m_db,
                       "SELECT request_id, approval_type, COALESCE(target_type, ''), COALESCE(target_id, ''), "
                       "COALESCE(requester_user_id, 0), COALESCE(requester_username_snapshot, ''), "
                       "COALESCE(requester_name_snapshot, ''), COALESCE(requester_display_snapshot, ''), "
                       "COALESCE(requester_department_snapshot, ''), COALESCE(requester_title_snapshot, ''), "
                       "COALESCE(requester_organization_info_source, 'not_retained'), "
                       "COALESCE(approval_scenario, ''), COALESCE(policy_snapshot_json, ''), status, "
                       "COALESCE(payload_json, ''), created_at, updated_at FROM approval_request "
                       "WHERE tenant_id=? AND request_id IN (SELECT value FROM json_each(?)) ORDER BY id");
    q.bind(1, m_tenantId);
    q.bind(2, m_ids);
    while (q.next()) {
        const QString id = q.text(0);
        if (m_requests.contains(id))
            continue;
        RequestRecord r;
        r.requestId = q.utf8(0);
        r.approvalType = q.text(1);
        r.targetType = q.text(2);
        r.targetId = q.text(3);
        r.requesterId = q.int64(4);
        r.requesterSnapshot = isSnapshot(q.utf8(10));
        if (r.requesterSnapshot) {
            r.requesterUsername = q.utf8(5);
            r.requesterName = q.utf8(6);
            r.requesterDisplayText = q.utf8(7);
            r.requesterDepartment = q.utf8(8);
            r.requesterTitle = q.utf8(9);
        }
        if (r.requesterDisplayText.empty())
            r.requesterDisplayText = !r.requesterUsername.empty()
                                         ? r.requesterUsername
                                         : "历史申请人：" + decimal(r.requesterId);
        r.scenario = q.utf8(11);
        r.policySnapshot = storedObjectJson(q.utf8(12));
        r.status = q.text(13);
        r.payloadText = q.utf8(14);
        r.createdAt = q.int64(15);
        r.updatedAt = q.int64(16);
        m_requests.insert(id, std::move(r));
    }
    if (!q.ok())
        return fail(QStringLiteral("approval_row_failed:%1").arg(q.error()), 500);
    for (const QString &id : requestIds) {
        if (!m_requests.contains(id))
            return fail(QStringLiteral("not_found"), 404);
    }
    return true;
}

// 2. The steps of the requests, and the role keys and whether administrator candidates their
// steps need.
bool ViewBatch::readSteps()
{
    KivsRawStatement q(m_db,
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
                       "ORDER BY request_id, level, id");
    q.bind(1, m_ids);
    QSet<QString> roleKeySet;
    std::string requestId;
    QList<StepRecord> *steps = nullptr;
    while (q.next()) {
        // Rows come request by request.
        if (!steps || q.utf8(21) != requestId) {
            requestId = q.utf8(21);
            steps = &m_steps[kivsRawText(requestId)];
        }
        const StepRecord &s = steps->emplaceBack(stepRecord(q));
        // Role names for the display texts of role steps; candidates for open steps naming no one.
        const bool candidates = s.actorUserId < 1 && s.open();
        if ((s.roleLike || candidates) && s.actorType == QLatin1String("role")) {
            const QString key = s.actorRef.trimmed();
            if (!roleKeySet.contains(key)) {
                roleKeySet.insert(key);
                m_roleKeys.append(key);
            }
        } else if (candidates && s.actorType == QLatin1String("admin")) {
            m_adminCandidates = true;
        }
    }
    if (!q.ok())
        return fail(QStringLiteral("approval_steps_failed:%1").arg(q.error()), 500);
    return true;
}

// 2b. The role names and candidates the steps need, and the steps written: they are the same for
// every caller.
void ViewBatch::readStepPeople()
{
    const QHash<QString, QString> roleNames = activeRoleNames(m_db, m_roleKeys);
    QHash<QString, std::string> roleCandidates;
    const QHash<QString, QJsonArray> byKey = approvalRoleCandidatesByKey(m_db, m_tenantId, m_roleKeys);
    for (auto it = byKey.begin(); it != byKey.end(); ++it)
        if (!it.value().isEmpty())
            kivsJsonAppendValue(&roleCandidates[it.key()], it.value());
    std::string adminCandidates;
    if (m_adminCandidates) {
        const QJsonArray admins = approvalRoleCandidates(m_db, m_tenantId, QStringLiteral("admin"), QString());
        if (!admins.isEmpty())
            kivsJsonAppendValue(&adminCandidates, admins);
    }
    std::string roleDisplayText, items;
    for (auto it = m_steps.begin(); it != m_steps.end(); ++it) {
        items.clear();
        for (const StepRecord &s : std::as_const(it.value())) {
            std::string_view candidates;
            if (s.actorUserId < 1 && s.open()) {
                if (s.actorType == QLatin1String("admin")) {
                    candidates = adminCandidates;
                } else if (s.actorType == QLatin1String("role")) {
                    const auto c = roleCandidates.constFind(s.actorRef.trimmed());
                    if (c != roleCandidates.constEnd())
                        candidates = *c;
                }
            }
            if (s.roleLike)
                roleDisplayText = approvalRoleDisplayTextFrom(s.actorType, s.actorRef, roleNames).toStdString();
            appendItem(&items, stepJson(s, roleDisplayText, candidates));
        }
        m_stepsJson.insert(it.key(), bracketed(items));
    }
}

// 3. The tasks of send requests and their recipients.
bool ViewBatch::readSendRecipients()
{
    QStringList taskIds;
    for (const QString &id : std::as_const(m_order)) {
        const RequestRecord &r = *m_requests.constFind(id);
        if (r.approvalType == QLatin1String("task.send") && r.targetType == QLatin1String("task"))
            taskIds.append(r.targetId);
    }
    if (taskIds.isEmpty())
        return true;
    KivsRawStatement q(m_db,
                       "SELECT task_id, MAX(id) FROM task WHERE tenant_id=? AND task_id IN (SELECT value "
                       "FROM json_each(?)) GROUP BY task_id");
    q.bind(1, m_tenantId);
    q.bind(2, kivsSqlJsonList(taskIds));
    QList<qint64> pks;
    while (q.next()) {
        m_taskPkById.insert(q.text(0), q.int64(1));
        pks.append(q.int64(1));
    }
    if (!q.ok())
        return fail(QStringLiteral("approval_task_recipient_lookup_failed:%1").arg(q.error()), 500);
    q.finish();
    QString recipientErr;
    m_recipientsByTask = taskRecipientsForApprovalByTask(m_db, pks, m_tenantId, &recipientErr);
    if (!recipientErr.isEmpty())
        return fail(recipientErr, 500);
    return true;
}

// 4. Payloads as they are read (group payloads in their read form, a send request's recipients
// from its task), materials, original files and outbound policies.
bool ViewBatch::readPayloadsMaterialsAndPolicies(bool fullPayload)
{
    QHash<QString, QJsonObject> payloads;
    QStringList policyKeys, taskKeys;
    QHash<QString, OutboundKey> outboundKeys;
    for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
        RequestRecord &r = it.value();
        QJsonObject payload = storedObject(r.payloadText);
        if (r.approvalType == QLatin1String("group.create")) {
            payload = groupCreatePayloadForRead(payload);
        } else if (r.approvalType == QLatin1String("group.member.add")) {
            payload = groupMemberAddPayloadForRead(payload);
        } else if (r.approvalType == QLatin1String("task.send") && r.targetType == QLatin1String("task")
                   && m_taskPkById.contains(r.targetId)) {
            const QJsonArray recipients = m_recipientsByTask.value(m_taskPkById.value(r.targetId));
            if (!recipients.isEmpty()) {
                payload.insert(QStringLiteral("recipients"), recipients);
                payload.insert(QStringLiteral("dstDisplayText"), recipientSummaryText(recipients));
            }
        }
        kivsJsonAppendValue(&r.payload, fullPayload ? payload : redactedPayload(payload));
        kivsJsonAppendValue(&r.originalFiles,
                            m_service.originalFilesForApproval(m_tenantId, r.approvalType, r.targetId, payload));
        if (showsOutboundPolicy(r.approvalType)) {
            const OutboundKey k = outboundKeyFor(r.approvalType, r.targetId, payload);
            (k.byPolicy ? policyKeys : taskKeys).append(k.key);
            outboundKeys.insert(it.key(), k);
        }
        payloads.insert(it.key(), std::move(payload));
    }
    QHash<QString, MaterialRows> materials;
    if (!readMaterials(m_db, m_tenantId, m_ids, &materials, m_err, m_status))
        return false;
    QHash<QString, std::string> policiesById, policiesByTask;
    readOutboundRows(m_db, m_tenantId, policyKeys, taskKeys, &policiesById, &policiesByTask);
    for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
        RequestRecord &r = it.value();
        r.materials = materialListJson(materials.value(it.key()), payloads.value(it.key()));
        const auto k = outboundKeys.constFind(it.key());
        r.outbound = k == outboundKeys.constEnd() ? std::string("{}") : outboundViewJson(*k, policiesById, policiesByTask);
    }
    return true;
}

// 5. The events of the requests.
bool ViewBatch::readEvents()
{
    KivsRawStatement q(m_db,
                       "SELECT event_type, COALESCE(comment, ''), created_at, COALESCE(actor_user_id, 0), "
                       "COALESCE(actor_username_snapshot, ''), COALESCE(actor_name_snapshot, ''), "
                       "COALESCE(actor_display_snapshot, ''), COALESCE(actor_department_snapshot, ''), "
                       "COALESCE(actor_title_snapshot, ''), COALESCE(actor_organization_info_source, 'not_retained'), "
                       "request_id FROM approval_event WHERE request_id IN (SELECT value FROM json_each(?)) "
                       "ORDER BY request_id, created_at, id");
    q.bind(1, m_ids);
    std::string requestId;
    std::string *events = nullptr;
    while (q.next()) {
        if (!events || q.utf8(10) != requestId) {
            requestId = q.utf8(10);
            events = &m_events[kivsRawText(requestId)];
        }
        appendItem(events, eventJson(q));
    }
    if (!q.ok())
        return fail(QStringLiteral("approval_events_failed:%1").arg(q.error()), 500);
    return true;
}

bool ViewBatch::actionsFor(const AuthUser &user, QList<std::string_view> *actions)
{
    static constexpr std::string_view kNone = "[]", kCancel = R"(["cancel"])", kDecide = R"(["approve","reject"])",
                                      kAll = R"(["approve","reject","cancel"])";
    const ApprovalCallerRights rights = ApprovalCallerRights::load(m_db, user);
    const bool admin = user.role == QLatin1String("admin");
    for (const QString &id : std::as_const(m_order)) {
        const RequestRecord &r = *m_requests.constFind(id);
        bool involved = false;
        bool canActPending = false;
        for (const StepRecord &s : m_steps.value(id)) {
            const bool may = rights.canAct(s.actorType, s.actorRef, s.actorUserId, r.requesterId);
            if (may || (s.decidedBy > 0 && s.decidedBy == user.userId))
                involved = true;
            if (may && s.status == "pending")
                canActPending = true;
        }
        const bool requester = r.requesterId == user.userId;
        if (!admin && !requester && !involved)
            return fail(QStringLiteral("permission_denied"), 403);
        const bool cancel = requester || admin;
        if (r.status != QLatin1String("pending"))
            actions->append(kNone);
        else if (canActPending)
            actions->append(cancel ? kAll : kDecide);
        else
            actions->append(cancel ? kCancel : kNone);
    }
    return true;
}

void ViewBatch::writeView(KivsJsonObjectWriter *row, const QString &corpId, const QString &requestId,
                          std::string_view actions) const
{
    const RequestRecord &r = *m_requests.constFind(requestId);
    row->text("requestId", r.requestId);
    row->text("corpId", corpId);
    row->text("tenantId", decimal(m_tenantId));
    row->text("approvalType", r.approvalType);
    row->text("targetType", r.targetType);
    row->text("targetId", r.targetId);
    row->text("requesterUserId", decimal(r.requesterId));
    row->text("requesterUsername", r.requesterUsername);
    row->text("requesterName", r.requesterName);
    row->text("requesterDisplayText", r.requesterDisplayText);
    row->text("requesterDepartment", r.requesterDepartment);
    row->text("requesterTitle", r.requesterTitle);
    row->raw("requesterOrganizationInfo",
             organizationInfoJson(r.requesterDepartment, r.requesterTitle, r.requesterSnapshot));
    row->text("approvalScenario", r.scenario);
    row->raw("policySnapshot", r.policySnapshot);
    row->text("status", r.status);
    row->integer("createdAt", r.createdAt);
    row->integer("updatedAt", r.updatedAt);
    row->raw("payload", r.payload);
    row->raw("approvalMaterials", r.materials);
    row->raw("originalFiles", r.originalFiles);
    row->raw("outboundPolicy", r.outbound);
    const auto steps = m_stepsJson.constFind(requestId);
    row->raw("steps", steps == m_stepsJson.constEnd() ? std::string_view("[]") : std::string_view(*steps));
    row->raw("actions", actions);
    const auto events = m_events.constFind(requestId);
    row->raw("events", events == m_events.constEnd() ? std::string("[]") : bracketed(*events));
}

QJsonObject parsedObject(std::string_view json)
{
    return QJsonDocument::fromJson(QByteArray::fromRawData(json.data(), qsizetype(json.size()))).object();
}

} // namespace

KivsApprovalViewService::KivsApprovalViewService(const KivsConfig &config, QSqlDatabase db,
                                                 const KivsApprovalPreviewOpener *previews)
    : m_config(config)
    , m_db(db)
    , m_previews(previews)
{
}

QJsonArray KivsApprovalViewService::originalFilesForApproval(qint64, const QString &approvalType, const QString &,
                                                         const QJsonObject &payload) const
{
    QJsonArray out;
    const QJsonArray files = payload.value(QStringLiteral("files")).toArray();
    if (!files.isEmpty()) {
        for (const QJsonValue &v : files) {
            if (!v.isObject())
                continue;
            QJsonObject entry = v.toObject();
            entry.insert(QStringLiteral("sourceType"), QStringLiteral("task"));
            out.append(entry);
        }
        return out;
    }
    if (approvalType != QLatin1String("file.extract"))
        return out;
    const QJsonArray ids = payload.value(QStringLiteral("fileIds")).toArray();
    const QJsonArray names = payload.value(QStringLiteral("fileNames")).toArray();
    for (qsizetype i = 0; i < std::max(ids.size(), names.size()); ++i) {
        QJsonObject entry{{QStringLiteral("sourceType"), QStringLiteral("library")}};
        if (i < ids.size())
            entry.insert(QStringLiteral("fileId"), ids.at(i).toString());
        if (i < names.size())
            entry.insert(QStringLiteral("name"), names.at(i).toString());
        out.append(entry);
    }
    return out;
}

QJsonObject KivsApprovalViewService::outboundPolicyForApproval(qint64 tenantId, const QString &approvalType,
                                                           const QString &targetId, const QJsonObject &payload) const
{
    if (!showsOutboundPolicy(approvalType))
        return QJsonObject();
    const OutboundKey k = outboundKeyFor(approvalType, targetId, payload);
    QHash<QString, std::string> byPolicy, byTask;
    readOutboundRows(m_db, tenantId, k.byPolicy ? QStringList{k.key} : QStringList(),
                     k.byPolicy ? QStringList() : QStringList{k.key}, &byPolicy, &byTask);
    return parsedObject(outboundViewJson(k, byPolicy, byTask));
}

QJsonObject KivsApprovalViewService::requestRow(const AuthUser &user, qint64 tenantId, const QString &corpId,
                                            const QString &requestId, QString *err, int *status,
                                            bool fullPayload) const
{
    QJsonObject row;
    requestRows(user, tenantId, corpId, {requestId}, [&](std::string_view json) { row = parsedObject(json); }, err,
                status, fullPayload);
    return row;
}

bool KivsApprovalViewService::requestRows(const AuthUser &user, qint64 tenantId, const QString &corpId,
                                      const QStringList &requestIds,
                                      const std::function<void(std::string_view row)> &emit, QString *err,
                                      int *status, bool fullPayload) const
{
    kivsSetStatus(status, 200);
    if (requestIds.isEmpty())
        return true;
    // Every kind of data in one snapshot, so the views agree with each other.
    KivsReadTransaction snapshot(m_db);
    ViewBatch batch(*this, m_db, tenantId, err, status);
    if (!batch.readRequests(requestIds) || !batch.readSteps())
        return false;
    batch.readStepPeople();
    QList<std::string_view> actions;
    if (!batch.readSendRecipients() || !batch.readPayloadsMaterialsAndPolicies(fullPayload) || !batch.readEvents()
        || !batch.actionsFor(user, &actions))
        return false;
    snapshot.end();
    KivsJsonObjectWriter row;
    std::string json;
    for (qsizetype i = 0; i < requestIds.size(); ++i) {
        batch.writeView(&row, corpId, requestIds.at(i), actions.at(i));
        json.clear();
        row.finishInto(&json);
        emit(json);
    }
    return true;
}

QJsonObject KivsApprovalViewService::approvalDetail(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status) const
{
    kivsSetStatus(status, 200);
    QString corpId;
    qint64 tenantId = 0;
    if (!KivsApprovalAccess(m_config, m_db).validateCorp(user, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    const QString requestId = kivsReqStringChain(body, QStringLiteral("requestId"), QStringLiteral("id"));
    if (requestId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_request_id"), 400);
    return requestRow(user, tenantId, corpId, requestId, err, status, false);
}
