/*
 * Answers the menu badges with fixed count queries and keeps one clear cursor per user and menu. A
 * request for all badges walks the menu table: for each menu the cursor is read first, because the
 * normal count compares against it, and then the abnormal count runs without it. A clear moves the
 * cursor and then goes through the same counting path, so both requests build their records alike.
 * Failure travels upward as -1 or an empty object together with an error text, which the two
 * request handlers turn into a 500. The waits for storage are read separately and do not enter the
 * badge total.
 */
#include "org/kivs_notification.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_storage_error.h"
#include "base/kivs_task_state.h"
#include "base/kivs_time.h"
#include "db/kivs_db_statement.h"

#include <limits>

namespace {

// Drives both the walk of notificationCounts and the key lookup of menuFromKey: a menu left out
// here would be neither counted nor clearable, even with its key and queries in place.
constexpr KivsNotificationMenu kMenus[] = {
    KivsNotificationMenu::Send,    KivsNotificationMenu::Receive, KivsNotificationMenu::Drafts,
    KivsNotificationMenu::Files,   KivsNotificationMenu::Extract, KivsNotificationMenu::Groups,
    KivsNotificationMenu::Review,  KivsNotificationMenu::AuditAlerts,
};

// A library upload is a task of the caller too, but it belongs to the library's own menu.
#define KIVS_TASK_ABNORMAL                                                                                  \
    "COALESCE(t.approval_status, '') IN ('awaiting_files','pending') OR COALESCE(t.status, '')='E' OR "    \
    "COALESCE(t.error_code, '')<>'' OR COALESCE(f.status, '')='E' OR COALESCE(f.error_code, '')<>''"
// Addressed to the caller on this node. Written as a list of the caller's recipient rows rather
// than a probe per task: the tenant's tasks are many and the caller's recipient rows few, so the
// count reads those rows from their index and reaches each task by its key (same rows as an
// EXISTS over task_recipient with tr.tenant_id=t.tenant_id, since t.tenant_id is the caller's).
#define KIVS_RECIPIENT_IS_CALLER                                                                            \
    "t.id IN (SELECT tr.task_pk FROM task_recipient tr WHERE tr.tenant_id=? AND tr.username=? AND "         \
    "tr.dst_node=?)"
// Used with NOT IN by the normal group count and with IN by the abnormal one, so the two split
// workspaces by one list. A NULL status is read as '' and falls on the normal side.
#define KIVS_GROUP_PENDING "('pendingApproval','pending','pending_approval')"

// Sent from this node: a task received from a peer names its recipient as creator, and belongs to
// the receive menu only, as it does to the inbound list.
const char *const kSendNormal =
    "SELECT COUNT(*) FROM task t WHERE t.tenant_id=? AND t.creator_user_id=? AND t.src_node=? AND " KIVS_SQL_TRANSFER_TASK("t.")
    " AND t.updated_at>? AND (t.finished_at IS NOT NULL OR COALESCE(t.approval_status, '') IN "
    "('approved','rejected'))";
// The join yields one row per file, hence DISTINCT; being a LEFT JOIN it keeps tasks without
// files, which can still qualify by their own status or error. The last clause adds files whose
// chunks are incomplete: 4 of 10 counts unless the file status is F or C, while a chunk count of 0
// or NULL does not.
const char *const kSendAbnormal =
    "SELECT COUNT(DISTINCT t.id) FROM task t LEFT JOIN task_file f ON f.task_pk=t.id WHERE t.tenant_id=? AND "
    "t.creator_user_id=? AND t.src_node=? AND " KIVS_SQL_TRANSFER_TASK("t.") " AND t.cancelled_at IS NULL AND (" KIVS_TASK_ABNORMAL
    " OR (COALESCE(f.chunk_cnt, 0)>0 AND COALESCE(f.chunk_fin_cnt, 0)<COALESCE(f.chunk_cnt, 0) AND "
    "COALESCE(f.status, '') NOT IN ('F','C')))";
// The tenant is bound twice, for the task and for the recipient rows inside the macro. An
// activated task counts here even before it is finished or decided.
const char *const kReceiveNormal =
    "SELECT COUNT(*) FROM task t WHERE t.tenant_id=? AND " KIVS_RECIPIENT_IS_CALLER " AND " KIVS_SQL_TRANSFER_TASK("t.")
    " AND t.updated_at>? AND (t.finished_at IS NOT NULL OR COALESCE(t.approval_status, '')='approved' OR "
    "COALESCE(t.approval_status, '')='rejected' OR t.activated_at IS NOT NULL)";
// Has no clause for incomplete chunks, unlike the send side: a file still arriving without an
// error or a pending approval does not raise the receiver's abnormal count.
const char *const kReceiveAbnormal =
    "SELECT COUNT(DISTINCT t.id) FROM task t LEFT JOIN task_file f ON f.task_pk=t.id WHERE t.tenant_id=? AND "
    KIVS_RECIPIENT_IS_CALLER " AND " KIVS_SQL_TRANSFER_TASK("t.") " AND t.cancelled_at IS NULL AND (" KIVS_TASK_ABNORMAL ")";
// The comparison is strict, as in the other normal counts: with a cursor of 1000, a draft updated
// at 1000 is left out and one updated at 1001 counts.
const char *const kDraftsNormal =
    "SELECT COUNT(*) FROM outbound_draft WHERE tenant_id=? AND user_id=? AND updated_at>?";
const char *const kFilesNormal =
    "SELECT COUNT(*) FROM file_library WHERE tenant_id=? AND owner_user_id=? AND updated_at>?";
// No time bound, so a file in one of these states stays on the badge after a clear, until its
// status changes or the row goes.
const char *const kFilesAbnormal =
    "SELECT COUNT(*) FROM file_library WHERE tenant_id=? AND owner_user_id=? AND COALESCE(status, '') IN "
    "('scan_failed','blocked','error')";
// A library link without an approval status counts as approved.
const char *const kExtractNormal =
    "SELECT COUNT(*) FROM file_outbound_policy WHERE tenant_id=? AND created_by=? AND updated_at>? AND "
    "task_id='__library__' AND revoked_at IS NULL AND COALESCE(approval_status, 'approved')<>'pending'";
// A NULL approval status does not equal 'pending', which agrees with the normal query reading NULL
// as approved. An unrevoked library link therefore never counts in both queries.
const char *const kExtractAbnormal =
    "SELECT COUNT(*) FROM file_outbound_policy WHERE tenant_id=? AND created_by=? AND task_id='__library__' AND "
    "revoked_at IS NULL AND approval_status='pending'";
// A change of the group or of the caller's own membership row.
const char *const kGroupsNormal =
    "SELECT COUNT(DISTINCT w.id) FROM project_workspace w LEFT JOIN project_workspace_member m ON "
    "m.tenant_id=w.tenant_id AND m.workspace_id=w.workspace_id AND m.user_id=? WHERE w.tenant_id=? AND "
    "(w.owner_user_id=? OR m.user_id=?) AND COALESCE(w.status, '') NOT IN " KIVS_GROUP_PENDING
    " AND MAX(w.updated_at, COALESCE(m.updated_at, 0))>?";
// A group that is both pending and requested counts once.
const char *const kGroupsAbnormal =
    "SELECT COUNT(DISTINCT item_key) FROM (SELECT w.workspace_id AS item_key FROM project_workspace w WHERE "
    "w.tenant_id=? AND w.owner_user_id=? AND COALESCE(w.status, '') IN " KIVS_GROUP_PENDING
    " UNION SELECT COALESCE(ar.target_id, ar.request_id) AS item_key FROM approval_request ar WHERE "
    "ar.tenant_id=? AND ar.requester_user_id=? AND ar.status='pending' AND ar.approval_type IN "
    "('group.create','group.member.add'))";
// The request itself must be decided: a caller who approved one step of a request that is still
// pending gets nothing here yet. DISTINCT makes a request whose steps the caller decided twice
// count once.
const char *const kReviewNormal =
    "SELECT COUNT(DISTINCT ar.id) FROM approval_request ar JOIN approval_step s ON s.request_id=ar.request_id "
    "WHERE ar.tenant_id=? AND ar.updated_at>? AND ar.status IN ('approved','rejected') AND s.decided_by=?";
// A pending step the caller may decide: named directly, through a role they hold (by the session's
// role text or an active role of that key), or as the leader of their active department whose
// trimmed title the step names. Never the caller's own request: its requester does not decide it.
const char *const kReviewAbnormal =
    "SELECT COUNT(DISTINCT ar.id) FROM approval_request ar JOIN approval_step s ON s.request_id=ar.request_id "
    "WHERE ar.tenant_id=? AND COALESCE(ar.requester_user_id, 0)<>? AND ar.status='pending' AND s.status='pending' AND ("
    "(s.actor_type='user' AND s.actor_user_id=?) OR "
    "(s.actor_type='role' AND (s.actor_ref=? OR EXISTS(SELECT 1 FROM user_role ur JOIN role r ON "
    "r.id=ur.role_id AND r.status=0 WHERE ur.user_id=? AND r.role_key=s.actor_ref))) OR "
    "(s.actor_type='approval_level_title' AND EXISTS(SELECT 1 FROM user_org_profile profile JOIN org_department "
    "dept ON dept.tenant_id=profile.tenant_id AND dept.department_id=profile.department_id AND dept.status=0 AND "
    "dept.leader_user_id=profile.user_id WHERE profile.tenant_id=ar.tenant_id AND profile.user_id=? AND "
    "profile.status=0 AND TRIM(COALESCE(profile.title_name, ''))=s.actor_ref)))";
// The cursor here is an audit event id, not a time.
const char *const kAuditAlertsNormal =
    "SELECT COUNT(*) FROM audit_alert_event WHERE tenant_id=? AND last_audit_event_id>?";
// MAX over no rows is NULL; turning it into 0 lets a tenant without alerts be told apart from a
// failed query, which gives -1.
const char *const kAuditHighWater =
    "SELECT COALESCE(MAX(last_audit_event_id), 0) FROM audit_alert_event WHERE tenant_id=?";

// Shared by the count and the list so that the total and the rows follow one condition; both take
// the tenant and then the user. The first-blocked time must be present because it orders the list
// and forms part of each row's identity.
#define KIVS_STORAGE_WAITING                                                                                \
    "FROM task t WHERE t.tenant_id=? AND t.creator_user_id=? AND t.status='W' AND "                        \
    "COALESCE(t.storage_block_code, '')<>'' AND t.storage_first_blocked_at IS NOT NULL"
const char *const kStorageCount = "SELECT COUNT(*) " KIVS_STORAGE_WAITING;
// storageBlocksForUser reads these columns by position, so a reordered or inserted column must be
// followed there. The id settles ties between tasks blocked in the same second, and the limit has
// to agree with kStorageBlockRows in the header.
const char *const kStorageList =
    "SELECT t.task_id, t.display_no, t.storage_block_code, t.storage_block_volume_role, t.storage_required_bytes, "
    "t.storage_available_bytes, t.storage_first_blocked_at, t.storage_next_retry_at, t.storage_wait_deadline_at "
    KIVS_STORAGE_WAITING " ORDER BY t.storage_first_blocked_at DESC, t.id DESC LIMIT 100";

const char *const kCursorRead =
    "SELECT cleared_at FROM user_notification_cursor WHERE tenant_id=? AND user_id=? AND menu_key=? LIMIT 1";
const char *const kCursorInit =
    "INSERT OR IGNORE INTO user_notification_cursor(corp_id, tenant_id, user_id, menu_key, cleared_at, "
    "created_at, updated_at) VALUES(?,?,?,?,?,?,?)";
// The menu key is fixed in the text, so this statement cannot lower a cursor that holds a time. It
// has to match the spelling menuKey gives.
const char *const kCursorRepair =
    "UPDATE user_notification_cursor SET cleared_at=?, updated_at=? WHERE tenant_id=? AND user_id=? AND "
    "menu_key='audit-alerts'";
// Needs a unique key over tenant, user and menu for the conflict target. On a conflict created_at
// is left alone, so the row keeps the time it was first made.
const char *const kCursorClear =
    "INSERT INTO user_notification_cursor(corp_id, tenant_id, user_id, menu_key, cleared_at, created_at, "
    "updated_at) VALUES(?,?,?,?,?,?,?) ON CONFLICT(tenant_id, user_id, menu_key) DO UPDATE SET "
    "cleared_at=excluded.cleared_at, updated_at=excluded.updated_at";

// The first column of the first row of one count query; 0 without a row, -1 with `err` on failure.
qint64 scalarCount(QSqlDatabase db, const char *sql, const QVariantList &binds, QString *err)
{
    KivsCachedSql q(db, sql, binds);
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("notification_count_failed:") + q.error());
        // A count cannot be negative, so callers test for a value below 0 instead of looking at
        // the error text.
        return -1;
    }
    return q.next() ? q.value(0).toLongLong() : 0;
}

// Compares the session's role text exactly; roles held through user_role, which the review query
// does consult, do not open the audit alerts here.
bool isAdmin(const AuthUser &user)
{
    return user.role == QLatin1String("admin");
}

// NULL and a stored 0 both come out as 0, so the answer does not tell an unrecorded size or time
// from a zero one.
qint64 nullableInt(const QVariant &v)
{
    return v.isNull() ? 0 : v.toLongLong();
}

} // namespace

// The configuration is held by reference and must outlive the service. The database object is a
// handle, so the queries run on the caller's own connection and inside whatever transaction it has
// open.
KivsNotificationService::KivsNotificationService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(std::move(db))
{
}

// Searches through menuKey so that the spellings live in one switch. An empty key or one in other
// letter case, such as "Send", matches nothing.
std::optional<KivsNotificationMenu> KivsNotificationService::menuFromKey(const QString &key)
{
    for (KivsNotificationMenu menu : kMenus) {
        if (menuKey(menu) == key)
            return menu;
    }
    return std::nullopt;
}

// These texts are also stored as menu_key in the cursor table. Changing one strands the existing
// rows under the old spelling, and the menu starts over as if looked at for the first time.
QString KivsNotificationService::menuKey(KivsNotificationMenu menu)
{
    switch (menu) {
    case KivsNotificationMenu::Send: return QStringLiteral("send");
    case KivsNotificationMenu::Receive: return QStringLiteral("receive");
    case KivsNotificationMenu::Drafts: return QStringLiteral("drafts");
    case KivsNotificationMenu::Files: return QStringLiteral("files");
    case KivsNotificationMenu::Extract: return QStringLiteral("extract");
    case KivsNotificationMenu::Groups: return QStringLiteral("groups");
    case KivsNotificationMenu::Review: return QStringLiteral("review");
    case KivsNotificationMenu::AuditAlerts: return QStringLiteral("audit-alerts");
    }
    return QString();
}

qint64 KivsNotificationService::alertAuditHighWater(qint64 tenantId, QString *err)
{
    return scalarCount(m_db, kAuditHighWater, {tenantId}, err);
}

// A read that may write: it creates a missing row, and for audit alerts it lowers a cursor that
// stands above the tenant's highest event id.
qint64 KivsNotificationService::cursorForMenu(const AuthUser &user, KivsNotificationMenu menu, QString *err)
{
    const QString key = menuKey(menu);
    const qint64 now = kivsNowSecs();
    qint64 stored = 0;
    // Kept apart from the value because 0 is a valid stored cursor for audit alerts; taking 0 for
    // a missing row would attempt the insert again on each read.
    bool found = false;
    {
        // The block ends this query's life before the insert into the same table.
        KivsCachedSql q(m_db, kCursorRead, {user.tenantId, user.userId, key});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("notification_cursor_read_failed:") + q.error());
            return -1;
        }
        if (q.next()) {
            found = true;
            stored = q.value(0).toLongLong();
        }
    }
    if (!found) {
        // Old activity never counts in a menu first looked at now; every alert that exists does
        // until the first clear.
        const qint64 initial = menu == KivsNotificationMenu::AuditAlerts ? 0 : now;
        // One clock reading serves as the initial cursor of the time-based menus and as both row
        // times, so they agree on a new row.
        KivsCachedSql ins(m_db, kCursorInit, {user.corpId, user.tenantId, user.userId, key, initial, now, now});
        if (!ins.ok()) {
            kivsSetErr(err, QStringLiteral("notification_cursor_init_failed:") + ins.error());
            return -1;
        }
        return initial;
    }
    if (menu != KivsNotificationMenu::AuditAlerts)
        return stored;
    // Alerts (or the audit events they point to) may have been removed, so the tenant's maximum can
    // go down; a cursor above it would hide the next alerts.
    const qint64 highWater = alertAuditHighWater(user.tenantId, err);
    // The error text was already set by the high water query.
    if (highWater < 0)
        return -1;
    // With a stored cursor of 120 and a high water of 150, 120 stays and alerts above it count.
    // With a high water of 90 the cursor drops to 90, so an alert at event 91 counts; left at 120
    // it would hide events 91 to 120.
    if (highWater >= stored)
        return stored;
    KivsCachedSql up(m_db, kCursorRepair, {highWater, now, user.tenantId, user.userId});
    if (!up.ok()) {
        kivsSetErr(err, QStringLiteral("notification_cursor_repair_failed:") + up.error());
        return -1;
    }
    return highWater;
}

// The binds are positional and must follow the question marks of each text. The cursor is not last
// everywhere: the review query takes it before the user.
qint64 KivsNotificationService::normalCountAfterCursor(const AuthUser &user, KivsNotificationMenu menu, qint64 cursor,
                                                       QString *err)
{
    const qint64 t = user.tenantId;
    const qint64 u = user.userId;
    switch (menu) {
    case KivsNotificationMenu::Send: return scalarCount(m_db, kSendNormal, {t, u, m_config.nodeId, cursor}, err);
    case KivsNotificationMenu::Receive:
        // Recipients are matched by username and node, not by user id, because that is what the
        // recipient rows are filtered on.
        return scalarCount(m_db, kReceiveNormal, {t, t, user.username, m_config.nodeId, cursor}, err);
    case KivsNotificationMenu::Drafts: return scalarCount(m_db, kDraftsNormal, {t, u, cursor}, err);
    case KivsNotificationMenu::Files: return scalarCount(m_db, kFilesNormal, {t, u, cursor}, err);
    case KivsNotificationMenu::Extract: return scalarCount(m_db, kExtractNormal, {t, u, cursor}, err);
    // The user comes first because the membership join stands before the WHERE clause; the next
    // two user binds test ownership and membership.
    case KivsNotificationMenu::Groups: return scalarCount(m_db, kGroupsNormal, {u, t, u, u, cursor}, err);
    case KivsNotificationMenu::Review: return scalarCount(m_db, kReviewNormal, {t, cursor, u}, err);
    case KivsNotificationMenu::AuditAlerts: return scalarCount(m_db, kAuditAlertsNormal, {t, cursor}, err);
    }
    // Reached only by a value outside the enumeration.
    return 0;
}

// Takes no cursor, so a clear cannot lower these numbers; they fall when the rows themselves
// change.
qint64 KivsNotificationService::abnormalCountIgnoringCursor(const AuthUser &user, KivsNotificationMenu menu,
                                                            QString *err)
{
    const qint64 t = user.tenantId;
    const qint64 u = user.userId;
    switch (menu) {
    case KivsNotificationMenu::Send: return scalarCount(m_db, kSendAbnormal, {t, u, m_config.nodeId}, err);
    case KivsNotificationMenu::Receive:
        return scalarCount(m_db, kReceiveAbnormal, {t, t, user.username, m_config.nodeId}, err);
    case KivsNotificationMenu::Files: return scalarCount(m_db, kFilesAbnormal, {t, u}, err);
    case KivsNotificationMenu::Extract: return scalarCount(m_db, kExtractAbnormal, {t, u}, err);
    // One tenant and user pair for each half of the UNION.
    case KivsNotificationMenu::Groups: return scalarCount(m_db, kGroupsAbnormal, {t, u, t, u}, err);
    // After the tenant, the user binds stand for the excluded requester, the directly named actor,
    // the role holder and the department leader; the session's role text sits between the second
    // and the third.
    case KivsNotificationMenu::Review: return scalarCount(m_db, kReviewAbnormal, {t, u, u, user.role, u, u}, err);
    // Neither menu has an abnormal state, so their count equals the normal one.
    case KivsNotificationMenu::Drafts:
    case KivsNotificationMenu::AuditAlerts: return 0;
    }
    return 0;
}

// The order of the three steps matters: the cursor must exist and be repaired before it bounds the
// normal count. The first failure ends the work with an empty object and leaves the error text to
// the caller.
QJsonObject KivsNotificationService::countForMenu(const AuthUser &user, KivsNotificationMenu menu, QString *err)
{
    qint64 cursor = 0, normal = 0, abnormal = 0;
    if (menu != KivsNotificationMenu::AuditAlerts || isAdmin(user)) {
        cursor = cursorForMenu(user, menu, err);
        if (cursor < 0)
            return QJsonObject();
        normal = normalCountAfterCursor(user, menu, cursor, err);
        if (normal < 0)
            return QJsonObject();
        abnormal = abnormalCountIgnoringCursor(user, menu, err);
        if (abnormal < 0)
            return QJsonObject();
    }
    // The parts are added without removing overlap: a library file updated after the cursor and in
    // status 'blocked' adds one to each, giving a count of 2. The cursor goes out as text, so a
    // client that reads JSON numbers as doubles still gets it exactly.
    return QJsonObject{
        {QStringLiteral("menuKey"), menuKey(menu)},
        {QStringLiteral("normalCount"), normal},
        {QStringLiteral("abnormalCount"), abnormal},
        {QStringLiteral("count"), normal + abnormal},
        {QStringLiteral("hasAbnormal"), abnormal > 0},
        {QStringLiteral("cursor"), QString::number(cursor)},
    };
}

// The total pointer must not be null, as it is written before anything else. If the list query
// fails after the count succeeded, the total keeps its value while the array is empty, so callers
// must judge by the error text; an empty array alone also means that nothing waits.
QJsonArray KivsNotificationService::storageBlocksForUser(const AuthUser &user, qint64 *total, QString *err)
{
    *total = 0;
    {
        KivsCachedSql count(m_db, kStorageCount, {user.tenantId, user.userId});
        if (!count.ok()) {
            kivsSetErr(err, QStringLiteral("storage_block_notification_count_failed:") + count.error());
            return QJsonArray();
        }
        *total = count.next() ? count.value(0).toLongLong() : 0;
    }
    // With 130 waiting tasks the total says 130 and this list holds the 100 most recently first
    // blocked.
    KivsCachedSql q(m_db, kStorageList, {user.tenantId, user.userId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("storage_block_notification_query_failed:") + q.error());
        return QJsonArray();
    }
    QJsonArray rows;
    while (q.next()) {
        const QString taskId = q.value(0).toString();
        const QString code = q.value(2).toString();
        const qint64 firstBlockedAt = q.value(6).toLongLong();
        // The identity joins the task and the start of its wait, for instance "T7:1000". It stays
        // the same over repeated calls while that start time stands, and differs once the task
        // carries a new one.
        rows.append(QJsonObject{
            {QStringLiteral("identity"), QStringLiteral("%1:%2").arg(taskId).arg(firstBlockedAt)},
            {QStringLiteral("taskId"), taskId},
            {QStringLiteral("displayNo"), q.value(1).toString()},
            {QStringLiteral("code"), code},
            {QStringLiteral("message"), KivsStorageErrors::messageForCode(code)},
            {QStringLiteral("volumeRole"), q.value(3).toString()},
            {QStringLiteral("requiredBytes"), nullableInt(q.value(4))},
            {QStringLiteral("availableBytes"), nullableInt(q.value(5))},
            {QStringLiteral("firstBlockedAt"), firstBlockedAt},
            {QStringLiteral("nextRetryAt"), nullableInt(q.value(7))},
            {QStringLiteral("deadlineAt"), nullableInt(q.value(8))},
        });
    }
    return rows;
}

// All or nothing: one failed menu or storage query fails the whole answer, so a client does not
// mistake a failed count for a zero badge. On success the status is left as the caller set it.
QJsonObject KivsNotificationService::notificationCounts(const AuthUser &user, const QJsonObject &, QString *err,
                                                        int *status)
{
    QJsonObject counts;
    QJsonArray rows;
    qint64 total = 0;
    for (KivsNotificationMenu menu : kMenus) {
        // Fresh for each menu, since a non-empty text is what marks the failure.
        QString countErr;
        const QJsonObject record = countForMenu(user, menu, &countErr);
        if (!countErr.isEmpty())
            return kivsFail(err, status, countErr, 500);
        rows.append(record);
        // Taken from the record itself, so the short map, the rows and the total cannot disagree
        // within one answer.
        const qint64 count = record.value(QStringLiteral("count")).toInteger();
        counts.insert(menuKey(menu), count);
        total += count;
    }
    qint64 blockTotal = 0;
    QString blockErr;
    const QJsonArray blocks = storageBlocksForUser(user, &blockTotal, &blockErr);
    if (!blockErr.isEmpty())
        return kivsFail(err, status, blockErr, 500);
    // The storage total is capped at the largest 32-bit integer, 2147483647; the badge total is
    // not capped.
    return QJsonObject{
        {QStringLiteral("counts"), counts},
        {QStringLiteral("rows"), rows},
        {QStringLiteral("total"), total},
        {QStringLiteral("storageBlocks"), blocks},
        {QStringLiteral("storageBlockTotal"),
         qMin<qint64>(blockTotal, std::numeric_limits<qint32>::max())},
    };
}

QJsonObject KivsNotificationService::clearNotificationMenu(const AuthUser &user, const QJsonObject &body, QString *err,
                                                           int *status)
{
    const QString key = kivsReqStringChain(body, QStringLiteral("menuKey"), QStringLiteral("menu"));
    // Resolved before any write, so an unknown key is refused without leaving a row in the cursor
    // table.
    const std::optional<KivsNotificationMenu> menu = menuFromKey(key);
    if (!menu)
        return kivsFail(err, status, QStringLiteral("bad_notification_menu"), 400);
    const qint64 now = kivsNowSecs();
    qint64 cursor = now;
    // This menu's cursor is compared with event ids, so it takes the highest id in place of the
    // clock. With a high water of 90, alerts up to 90 are cleared and one at 91 counts again. The
    // lookup comes before the upsert, so its failure leaves the old cursor in place.
    if (*menu == KivsNotificationMenu::AuditAlerts) {
        QString highErr;
        cursor = alertAuditHighWater(user.tenantId, &highErr);
        if (cursor < 0)
            return kivsFail(err, status, highErr, 500);
    }
    {
        // The key matched exactly, so it equals the spelling cursorForMenu looks up, and the count
        // below finds this row.
        KivsCachedSql up(m_db, kCursorClear, {user.corpId, user.tenantId, user.userId, key, cursor, now, now});
        if (!up.ok())
            return kivsFail(err, status, QStringLiteral("notification_clear_failed:") + up.error(), 500);
    }
    QString countErr;
    // Must follow the upsert to see the new cursor. Abnormal rows survive a clear: with two of
    // them and nothing newer, the record answers a count of 2. If this count fails, the answer is
    // a 500, but this method does not take the cursor move back.
    const QJsonObject record = countForMenu(user, *menu, &countErr);
    if (!countErr.isEmpty())
        return kivsFail(err, status, countErr, 500);
    return record;
}
