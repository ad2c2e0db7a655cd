// Approval requests as stored and as shown: the write transaction every approval write runs in,
// the step and event rows of a request, the payload snapshots of people and groups and their read
// forms and the recipients of a send task.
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
    // The value's type decides whether a key counts as present, not its content. A null
    // "actorType" moves on to "actor_type", but an empty text is taken as it is and the fallback
    // is not used, which lets createSteps refuse {"actorType":""} instead of turning it into
    // "role".
    for (const char *key : {camel, snake}) {
        const QJsonValue v = level.value(QLatin1String(key));
        if (v.isString() || v.isDouble())
            return kivsReqString(level, QLatin1String(key));
    }
    return fallback;
}

QVariant nullIfEmpty(const QString &text)
{
    // Used by the step and event inserts, so that an identity field nobody filled is stored as
    // NULL and not as an empty text.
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
    // In SQLite, IMMEDIATE takes the write lock at once, so a database held by another writer
    // fails here, before the caller has read or changed anything. After true the caller must end
    // the transaction with the commit or the rollback below, because a second BEGIN on the same
    // connection fails while one is open.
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
    // The error text is taken before the rollback runs, so the commit's own reason is reported. A
    // failed COMMIT can leave the SQLite transaction open, and the ROLLBACK ends it so that the
    // next BEGIN on this connection can work.
    const QString text = q.lastError().text();
    QSqlQuery rollback(db);
    rollback.exec(QStringLiteral("ROLLBACK"));
    return kivsFailed(err, status, QStringLiteral("%1:%2").arg(prefix, text), 500);
}

void rollbackApprovalWriteTransaction(QSqlDatabase db)
{
    // The result is ignored and there is no error parameter, so the error that made the caller
    // roll back stays as it was.
    QSqlQuery q(db);
    q.exec(QStringLiteral("ROLLBACK"));
}

// ---- Payload snapshots and read forms ----

QString userRefFromPayload(const QJsonObject &payload, const QString &prefix)
{
    // An id wins over a username. For the prefix "member" the keys are tried in the order
    // memberUserId, member_user_id, memberUsername, member_username; with none of them the result
    // is empty.
    const QString id = kivsReqStringChain(payload, prefix + QStringLiteral("UserId"), prefix + QStringLiteral("_user_id"));
    if (!id.isEmpty())
        return id;
    return kivsReqStringChain(payload, prefix + QStringLiteral("Username"), prefix + QStringLiteral("_username"));
}

// Reads a person as they are now, for copying into a payload that must keep showing those values
// later. An unusable id is refused with 400, while a good id with no user in this tenant gives
// 409.
bool userSummaryAtSubmission(QSqlDatabase db, qint64 tenantId, qint64 userId, QJsonObject *summary, QString *err,
                             int *status)
{
    if (userId <= 0)
        return kivsFailed(err, status, QStringLiteral("approval_payload_user_snapshot_missing"), 400);
    // The status tests on profile and department stand in the joins, not in the WHERE. A user
    // without an active profile or department therefore still gives a row, with empty texts;
    // moving the tests to the WHERE would turn that user into "not found".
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
    // The summary pointer may be null, in which case the call only checks that the user exists in
    // the tenant.
    if (summary)
        *summary = QJsonObject{{QStringLiteral("userId"), QString::number(userId)},
                               {QStringLiteral("username"), username},
                               {QStringLiteral("name"), name},
                               {QStringLiteral("displayText"), userDisplayText(userId, username, name)},
                               {QStringLiteral("department"), q.value(2).toString().trimmed()},
                               {QStringLiteral("title"), q.value(3).toString().trimmed()}};
    return true;
}

// Marks the two texts as captured at the time, even when both are empty: "available" says the
// values were recorded, not that the person had any.
QJsonObject organizationInfoSnapshot(const QString &department, const QString &title)
{
    return QJsonObject{{QStringLiteral("department"), department},
                       {QStringLiteral("title"), title},
                       {QStringLiteral("source"), QStringLiteral("snapshot")},
                       {QStringLiteral("status"), QStringLiteral("available")}};
}

namespace {
// Each pair holds a key of the summary and the suffix that follows a prefix in a payload, so
// "userId" is stored as "ownerUserId" for the prefix "owner". The three functions below that copy
// a summary all walk this table, so a field added here reaches each of them.
const char *const kSummaryKeys[][2] = {{"userId", "UserId"},         {"username", "Username"},
                                       {"name", "Name"},             {"displayText", "DisplayText"},
                                       {"department", "Department"}, {"title", "Title"}};
} // namespace

// Writes the person flat into the payload under the prefix and overwrites fields of the same name.
// groupCreatePayloadForRead looks for the same "<prefix>OrganizationInfo" key for the prefixes
// "owner" and "leader".
void appendUserSnapshotFields(QJsonObject *payload, const QString &prefix, const QJsonObject &summary)
{
    for (const auto &pair : kSummaryKeys)
        payload->insert(prefix + QLatin1String(pair[1]), summary.value(QLatin1String(pair[0])));
    payload->insert(prefix + QStringLiteral("OrganizationInfo"),
                    organizationInfoSnapshot(summary.value(QStringLiteral("department")).toString(),
                                             summary.value(QStringLiteral("title")).toString()));
}

// For a person who is an object of their own in a list: the keys carry no prefix, except that the
// organization info is stored as "memberOrganizationInfo", the key the read forms look for.
void appendMemberSnapshotFields(QJsonObject *member, const QJsonObject &summary, const QString &memberRole)
{
    for (const auto &pair : kSummaryKeys)
        member->insert(QLatin1String(pair[0]), summary.value(QLatin1String(pair[0])));
    member->insert(QStringLiteral("memberRole"), memberRole);
    member->insert(QStringLiteral("memberOrganizationInfo"),
                   organizationInfoSnapshot(summary.value(QStringLiteral("department")).toString(),
                                            summary.value(QStringLiteral("title")).toString()));
}

// Replaces what the caller wrote about the group and the new member with values read from the
// database. The work is done on a copy that is assigned at the very end, so on failure the
// caller's payload is unchanged.
bool snapshotGroupMemberAddPayload(QSqlDatabase db, qint64 tenantId, QJsonObject *payload, QString *err, int *status)
{
    QJsonObject copy = *payload;
    // Either key may name the group, with "groupId" first; the id is stored back as "groupId" in
    // both cases.
    const QString workspaceId = kivsReqStringChain(copy, QStringLiteral("groupId"), QStringLiteral("workspaceId"));
    if (workspaceId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_workspace_target"), 400);
    QString groupName;
    {
        // The inner block ends this query before the member lookups below start their own.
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
    // The member is looked for in three steps, each tried only while no positive id was found:
    // memberUserId as an id, then the member-prefixed refs, then plain userId or username. If all
    // fail, the id stays below 1 and userSummaryAtSubmission refuses it with 400.
    qint64 memberId = jsonUserId(copy.value(QStringLiteral("memberUserId")));
    if (memberId < 1)
        memberId = userIdByRef(db, tenantId, userRefFromPayload(copy, QStringLiteral("member")));
    if (memberId < 1)
        memberId = userIdByRef(db, tenantId,
                               kivsReqStringChain(copy, QStringLiteral("userId"), QStringLiteral("username")));
    QJsonObject summary;
    if (!userSummaryAtSubmission(db, tenantId, memberId, &summary, err, status))
        return false;
    // These inserts overwrite fields sent with the request, so a memberName that differs from the
    // database does not survive into the stored payload.
    for (const auto &pair : kSummaryKeys)
        copy.insert(QStringLiteral("member") + QLatin1String(pair[1]), summary.value(QLatin1String(pair[0])));
    copy.insert(QStringLiteral("memberOrganizationInfo"),
                organizationInfoSnapshot(summary.value(QStringLiteral("department")).toString(),
                                         summary.value(QStringLiteral("title")).toString()));
    *payload = copy;
    return true;
}

// Makes sure a payload being read has an organization info object under the key, from the best
// source at hand: the stored object, else the separate department and title texts, else a
// "not_retained" marker.
void ensureStoredOrganizationInfo(QJsonObject *object, const QString &key, const QString &department,
                                  const QString &title)
{
    // Only an object counts as stored; null or a text under the key is replaced.
    if (object->value(key).isObject())
        return;
    const QString d = department.trimmed();
    const QString t = title.trimmed();
    // One text is enough to count as a snapshot. A department "Sales" with an empty title gives
    // source "snapshot" and an empty title.
    if (!d.isEmpty() || !t.isEmpty()) {
        object->insert(key, organizationInfoSnapshot(d, t));
        return;
    }
    // Says that nothing was kept, which readers can tell apart from a snapshot whose two texts
    // happen to be empty.
    object->insert(key, QJsonObject{{QStringLiteral("department"), QString()},
                                    {QStringLiteral("title"), QString()},
                                    {QStringLiteral("source"), QStringLiteral("not_retained")},
                                    {QStringLiteral("status"), QStringLiteral("not_retained")}});
}

// Takes the payload by value and returns the completed copy, so the stored form is not touched.
// Fields already there are kept, and only gaps are filled.
QJsonObject groupMemberAddPayloadForRead(QJsonObject payload)
{
    ensureStoredOrganizationInfo(&payload, QStringLiteral("memberOrganizationInfo"),
                                 kivsReqString(payload, QStringLiteral("memberDepartment")),
                                 kivsReqString(payload, QStringLiteral("memberTitle")));
    if (kivsReqString(payload, QStringLiteral("memberDisplayText")).isEmpty()) {
        // Without a display text the member is shown by id: 42 becomes "历史成员：42". With no id
        // either, the key is left as it was.
        const QString id = kivsReqStringChain(payload, QStringLiteral("memberUserId"), QStringLiteral("userId"));
        if (!id.isEmpty())
            payload.insert(QStringLiteral("memberDisplayText"), QStringLiteral("历史成员：%1").arg(id));
    }
    return payload;
}

// Gives payloads of two shapes one read form: a "members" list of objects is completed entry by
// entry, and separate lists of ids and names are first joined into such a list. Like the member
// read form, it works on its own copy.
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
        // The four lists run in parallel, one index for each person, but may differ in length. The
        // longest sets the count and each entry takes only what its index offers: three ids and
        // two usernames give three entries, the last without a username.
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
            // The id stands in for a display text only when that text is missing or empty and the
            // id is a non-empty text; a numeric id leaves the entry as it is.
            const QJsonValue display = entry.value(QStringLiteral("displayText"));
            const QJsonValue userId = entry.value(QStringLiteral("userId"));
            if (!(display.isString() && !display.toString().isEmpty()) && userId.isString()
                && !userId.toString().isEmpty())
                entry.insert(QStringLiteral("displayText"), QStringLiteral("历史成员：%1").arg(userId.toString()));
            // The parallel lists hold no department or title, so these entries come out as
            // "not_retained".
            ensureStoredOrganizationInfo(&entry, QStringLiteral("memberOrganizationInfo"), QString(), QString());
            members.append(entry);
        }
    } else {
        for (qsizetype i = 0; i < members.size(); ++i) {
            // The entry is a copy, so it has to be put back with replace() below. Existing
            // organization info is kept; otherwise it is built from the entry's own department and
            // title.
            QJsonObject entry = members.at(i).toObject();
            ensureStoredOrganizationInfo(&entry, QStringLiteral("memberOrganizationInfo"),
                                         kivsReqString(entry, QStringLiteral("department")),
                                         kivsReqString(entry, QStringLiteral("title")));
            members.replace(i, entry);
        }
    }
    // With no members in either shape the key is not written, so reading does not add an empty
    // list to the payload.
    if (!members.isEmpty())
        payload.insert(QStringLiteral("members"), members);
    return payload;
}

// The source text alone decides how the values are marked: anything but "snapshot" gives
// "not_retained", yet the department and title are still returned. This differs from
// ensureStoredOrganizationInfo, where a non-empty text is enough to make a snapshot.
QJsonObject approvalOrganizationInfo(const QString &department, const QString &title, const QString &source)
{
    const bool snapshot = isSnapshot(source);
    return QJsonObject{{QStringLiteral("department"), department.trimmed()},
                       {QStringLiteral("title"), title.trimmed()},
                       {QStringLiteral("source"), snapshot ? QStringLiteral("snapshot") : QStringLiteral("not_retained")},
                       {QStringLiteral("status"), snapshot ? QStringLiteral("available") : QStringLiteral("not_retained")}};
}

// Masks a copy for showing, so the stored payload keeps its values. It works on top-level keys and
// replaces only those present, so a payload without such a key does not gain one. A new secret
// field in a payload has to be added to this list.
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

QJsonArray taskRecipientsForApproval(QSqlDatabase db, qint64 taskPk, qint64 tenantId, QString *err)
{
    // Runs the batch form for a single task. An empty array means either no recipients or a failed
    // query; only the error text tells them apart.
    return taskRecipientsForApprovalByTask(db, {taskPk}, tenantId, err).value(taskPk);
}

// Loads the recipients of many tasks in one query, grouped by task key. A task without recipients
// has no entry in the result, so read it with value(), which then gives an empty array.
QHash<qint64, QJsonArray> taskRecipientsForApprovalByTask(QSqlDatabase db, const QList<qint64> &taskPks,
                                                          qint64 tenantId, QString *err)
{
    QHash<qint64, QJsonArray> out;
    if (taskPks.isEmpty())
        return out;
    QJsonArray pks;
    for (qint64 pk : taskPks)
        pks.append(pk);
    // The keys are bound as one JSON text that json_each expands, so the statement stays the same
    // for any number of tasks: keys 5 and 9 are bound as [5,9]. The order puts each task's
    // recipients by ordinal, with the row id settling ties, and the arrays below keep that order.
    KivsSql q(db,
              QStringLiteral("SELECT COALESCE(username, ''), COALESCE(dst_node, ''), COALESCE(NULLIF(dst_type, ''), 'user'), "
                             "COALESCE(dst_address, ''), COALESCE(display_text, ''), COALESCE(department_snapshot, ''), "
                             "COALESCE(title_snapshot, ''), COALESCE(organization_info_source, 'not_retained'), "
                             "COALESCE(ordinal, 0), task_pk FROM task_recipient WHERE task_pk IN (SELECT value FROM "
                             "json_each(?)) AND tenant_id=? ORDER BY task_pk, ordinal, id"),
              {jsonCompact(pks), tenantId});
    // There is no status to set here, so a caller has to look at the error text to notice the
    // failure.
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("task_recipient_query_failed:%1").arg(q.error()));
        return out;
    }
    while (q.next()) {
        const QString username = q.value(0).toString();
        const QString node = q.value(1).toString();
        const QString type = q.value(2).toString();
        const QString address = receiverAddressText(type, q.value(3).toString(), username, node);
        // The stored display text comes first, then the username, then the address. A recipient
        // with no username is thus shown by the address worked out above.
        QString display = q.value(4).toString();
        if (display.isEmpty())
            display = username.isEmpty() ? address : username;
        const QString department = q.value(5).toString().trimmed();
        const QString title = q.value(6).toString().trimmed();
        // A row counts as a snapshot when its source column says so or when it holds a department
        // or a title. A row marked "not_retained" that still has the title "Manager" is therefore
        // shown as a snapshot.
        const bool kept = q.value(7).toString().trimmed() == QLatin1String("snapshot") || !department.isEmpty()
                          || !title.isEmpty();
        const QJsonObject info =
            kept ? organizationInfoSnapshot(department, title)
                 : QJsonObject{{QStringLiteral("department"), QString()},
                               {QStringLiteral("title"), QString()},
                               {QStringLiteral("source"), QStringLiteral("not_retained")},
                               {QStringLiteral("status"), QStringLiteral("not_retained")}};
        // operator[] creates the task's array at its first row. Column 9 is the task key, so
        // adding a column before it in the SELECT means changing this index as well.
        out[q.value(9).toLongLong()].append(QJsonObject{{QStringLiteral("username"), username},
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
    // Prepared once and run for each level. The values in run() must stay in the order of these
    // columns.
    KivsSqlStatement insert(m_db,
                            QStringLiteral("INSERT INTO approval_step(request_id, level, actor_type, actor_ref, "
                                           "actor_user_id, actor_username_snapshot, actor_name_snapshot, "
                                           "actor_display_snapshot, actor_department_snapshot, actor_title_snapshot, "
                                           "actor_organization_info_source, status) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"));
    for (qsizetype i = 0; i < levels.size(); ++i) {
        const QJsonObject level = levels.at(i).toObject();
        // A level that names neither type nor ref falls back to the role "admin". A key present
        // with an empty text does not use these defaults and is refused below.
        const QString actorType = levelValue(level, "actorType", "actor_type", QStringLiteral("role"));
        QString actorRef = levelValue(level, "actorRef", "actor_ref", QStringLiteral("admin"));
        if (actorType.isEmpty() || actorRef.isEmpty())
            return kivsFailed(err, status, QStringLiteral("bad_approval_policy_level"), 400);
        qint64 userId = 0;
        QString username, name, display, department, title;
        QString source = QStringLiteral("not_retained");
        if (actorType == QLatin1String("user")) {
            bool ok = false;
            // Policies saved by approvalPolicyMod carry this id as text. Text that is missing or
            // not a decimal number leaves 0, which leads to the lookup by ref below.
            userId = levelValue(level, "actorUserId", "actor_user_id", QString()).toLongLong(&ok, 10);
            if (!ok)
                userId = 0;
            // Read before the lookup below can change actorRef, so without an actorUsername this
            // is the ref as the level wrote it.
            const QString fallbackUsername = levelValue(level, "actorUsername", "actor_username", actorRef);
            if (userId < 1) {
                ApprovalActorIdentity found;
                if (!approvalCapableUserRef(m_db, tenantId, actorRef, &found, err, status))
                    return false;
                userId = found.userId;
                actorRef = found.username;
            }
            // Also run when the level came with an id, so the name, department and title are read
            // for this request and not taken from the level. The step's ref becomes the username
            // found here.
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
            // The title is checked again for this request, since a policy may have been stored
            // long before and the tenant's titles can have changed since.
            actorRef = actorRef.trimmed();
            if (!approvalLevelTitleExists(m_db, tenantId, actorRef, err, status))
                return false;
            display = approvalTitleDisplayText(actorRef);
        }
        // Types without a branch above, such as "role" or "department_leader", have no person to
        // copy: they are shown by their ref, with a NULL user id and the source "not_retained".
        if (display.isEmpty())
            display = actorRef;
        // Levels count from 1 and only the first starts as "pending". A plan of three gives level
        // 1 "pending" and levels 2 and 3 "waiting".
        if (!insert.run({requestId, static_cast<qint64>(i + 1), actorType, actorRef, kivsSqlNullIfNotPositive(userId),
                         nullIfEmpty(username), nullIfEmpty(name), nullIfEmpty(display), nullIfEmpty(department),
                         nullIfEmpty(title), source, i == 0 ? QStringLiteral("pending") : QStringLiteral("waiting")}))
            return kivsFailed(err, status, QStringLiteral("approval_step_insert_failed:%1").arg(insert.error()), 500);
    }
    return true;
}

// Adds one row to the request's history. With a positive actorUserId the person is copied into the
// row, so the event keeps the name, department and title of that moment.
bool KivsApprovalService::writeEvent(const QString &requestId, const QString &eventType, qint64 actorUserId,
                                     const QString &comment, QString *err, int *status) const
{
    ApprovalActorIdentity actor;
    // An id of 0 or less means an event without a person. The identity then stays empty, its
    // columns become NULL and the source is "not_retained"; the request is not looked up in that
    // case.
    if (actorUserId > 0) {
        qint64 tenantId = 0;
        {
            // The tenant is taken from the request itself, so the request row must be inserted
            // before its first event by a person; otherwise this answers 404.
            KivsSql q(m_db, QStringLiteral("SELECT tenant_id FROM approval_request WHERE request_id=? LIMIT 1"),
                      {requestId});
            if (!q.ok())
                return kivsFailed(err, status, QStringLiteral("approval_event_request_lookup_failed:%1").arg(q.error()), 500);
            if (!q.next())
                return kivsFailed(err, status, QStringLiteral("approval_event_request_not_found"), 404);
            tenantId = q.value(0).toLongLong();
        }
        // The snapshot is read within the request's tenant, and if it fails no event is written.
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
