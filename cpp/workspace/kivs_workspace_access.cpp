// The rules every group operation shares: the caller's corp and tenant, the user and approver a
// request names, who may read and who may manage a group, paging, and the small helpers of the
// application's approval payload.
#include "workspace/kivs_workspace.h"
#include "workspace/kivs_workspace_internal.h"

#include "approval/kivs_approval.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "base/kivs_time.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_storage_capacity.h"
#include "task/kivs_task.h"

#include <QJsonArray>
#include <QSet>

#include <cmath>
#include <limits>

namespace kivsworkspace {

namespace {

// A whole JSON number that fits an int, or a trimmed string holding a decimal integer.
bool pageNumber(const QJsonValue &v, int *out)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        // The range test must come before the cast, because converting an out-of-range double to
        // int is undefined. 3.0 passes as 3, while 2.5 and 3000000000 are refused.
        if (d != std::trunc(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max())
            return false;
        *out = int(d);
        return true;
    }
    if (v.isString()) {
        bool ok = false;
        // Blank text, "2.5" and values too large for an int all fail here. As on every failing
        // path, *out stays untouched, so a default the caller put there survives.
        const int n = v.toString().trimmed().toInt(&ok, 10);
        if (ok)
            *out = n;
        return ok;
    }
    return false;
}

// Gives an id as text whether the client sent a string or a number. A fraction is cut toward zero,
// so 12.9 becomes "12"; null, booleans, arrays and objects give an empty string, which callers
// treat as no id.
QString idText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString().trimmed();
    if (v.isDouble())
        return QString::number(qint64(std::trunc(v.toDouble())));
    return QString();
}

} // namespace

QString groupIdFromReq(const QJsonObject &body)
{
    const QJsonValue g = body.value(QStringLiteral("groupId"));
    // The type decides here, not the content: a blank "groupId" string still wins over "id" and
    // yields an empty id. Only a missing, null or otherwise typed "groupId" falls through to "id".
    if (g.isString() || g.isDouble())
        return idText(g);
    return idText(body.value(QStringLiteral("id")));
}

bool groupStart(const KivsWorkspaceService &service, const AuthUser &user, const QJsonObject &body,
                GroupAccess access, QString *corpId, qint64 *tenantId, QString *groupId, QString *err, int *status)
{
    // The tenant has to be settled first, since both permission checks below look the group up
    // within it. The out values are already filled when a later check fails, so callers must go by
    // the return value.
    if (!service.validateCorp(user, body, corpId, tenantId, err, status))
        return false;
    *groupId = groupIdFromReq(body);
    if (groupId->isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_workspace_id"), 400);
    return access == GroupAccess::Manage ? service.canManageWorkspace(user, *tenantId, *groupId, err, status)
                                         : service.canReadWorkspace(user, *tenantId, *groupId, err, status);
}

namespace {

int groupPageIdxFrom(const QJsonObject &body, QString *err)
{
    int idx = 0;
    // A missing, fractional or unparsable index quietly means 0, whereas a readable negative one
    // is an error. Both return 0, so only the error text tells them apart.
    if (!pageNumber(body.value(QStringLiteral("pageIdx")), &idx))
        return 0;
    if (idx < 0) {
        kivsSetErr(err, QStringLiteral("bad_page_idx"));
        return 0;
    }
    return idx;
}

int groupPageRowFrom(const QJsonObject &body, QString *err)
{
    int row = 25;
    // The result is ignored on purpose: an unreadable value leaves the default of 25 in place.
    // "abc" therefore gives 25 rows, while 0 or 501 is read and then refused.
    pageNumber(body.value(QStringLiteral("pageRow")), &row);
    if (row < 1 || row > 500) {
        kivsSetErr(err, QStringLiteral("bad_page_row"));
        return 0;
    }
    return row;
}

} // namespace

bool readGroupPage(const QJsonObject &body, int *pageIdx, int *pageRow, QString *err, int *status)
{
    // The helpers report into this local string, so the test below sees only paging errors and not
    // text the caller's err may already hold. Both out values are written even when the call
    // fails.
    QString pageErr;
    *pageIdx = groupPageIdxFrom(body, &pageErr);
    *pageRow = groupPageRowFrom(body, &pageErr);
    if (!pageErr.isEmpty())
        return kivsFailed(err, status, pageErr, 400);
    return true;
}

QString displayText(qint64 userId, const QString &username, const QString &name)
{
    // With no id and no names there is nobody to show, so the text stays empty and the shared
    // formatter is not asked.
    if (userId < 1 && username.trimmed().isEmpty() && name.trimmed().isEmpty())
        return QString();
    return kivsapproval::userDisplayText(userId, username, name);
}

void copyGroupApprovalPayloadField(QJsonObject *payload, const QString &key, const QJsonValue &value)
{
    // Fields the server fills from its own rows: a client must not be able to overwrite who owns,
    // leads or joins the group, or which scenario and levels decide it.
    static const QSet<QString> serverOwned{
        "approvalscenario", "approvaltype", "approvallevel", "approvallevels", "auditlevel",
        "approverusernames", "approverusername", "approver", "groupid", "workspaceid", "name", "groupname",
        "description", "owneruserid", "ownerusername", "ownername", "ownerdisplaytext", "ownerdepartment",
        "ownertitle", "ownerorganizationinfo", "leaderuserid", "leaderusername", "leadername",
        "leaderdisplaytext", "leaderdepartment", "leadertitle", "leaderorganizationinfo", "memberuserid",
        "memberusername", "membername", "memberdisplaytext", "memberdepartment", "membertitle",
        "memberorganizationinfo", "memberrole", "memberuserids", "memberusernames", "membernames",
        "memberdisplaytexts", "members"};
    // Case and underscores are folded away so that "owner_user_id", "ownerUserId" and
    // "OWNERUSERID" all meet the entry "owneruserid". New entries in the set must be lower case
    // without underscores or they will not match. A refused field is dropped without an error.
    QString folded = key.toLower();
    folded.remove(QLatin1Char('_'));
    if (!serverOwned.contains(folded))
        payload->insert(key, value);
}

// Gives the reserved storage back on every exit that did not reach consume(), such as a failed
// scan preparation or commit. fileGroupApproval declares the capacity object before the guard, so
// it is still alive here, and its rollback has already run by then. An empty id means there is
// nothing to release.
WorkspaceReservationGuard::~WorkspaceReservationGuard()
{
    if (!m_consumed && !m_reservationId.isEmpty() && m_capacity)
        m_capacity->releaseReservation(m_reservationId, QStringLiteral("approval_operation_rolled_back"));
}

} // namespace kivsworkspace

KivsWorkspaceService::KivsWorkspaceService(const KivsConfig &config, QSqlDatabase db) : m_config(config), m_db(db) {}

bool KivsWorkspaceService::validateCorp(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                        qint64 *tenantId, QString *err, int *status) const
{
    KivsRequestContext ctx;
    // The ids handed out are those of the checked context, not values copied from the body. They
    // are written only on success.
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return false;
    *corpId = ctx.corpId;
    *tenantId = ctx.tenantId;
    return true;
}

// Returns 0 with err and status set on failure, so callers test for an id below 1. workspaceApply
// also uses it for each listed member by wrapping the text in a small object as "userId". With
// anyStatus, users whose status is not 0 are found too.
qint64 KivsWorkspaceService::userIdFromReq(qint64 tenantId, const QJsonObject &body, QString *err, int *status,
                                           bool anyStatus) const
{
    QString text;
    // The first key holding a string or number decides, even if its text turns out empty; later
    // keys are then not tried. A null "userId" is passed over in favour of "username".
    for (const char *key : {"userId", "username", "memberUsername"}) {
        const QJsonValue v = body.value(QLatin1String(key));
        if (v.isString() || v.isDouble()) {
            text = kivsReqString(body, QLatin1String(key));
            break;
        }
    }
    if (text.isEmpty()) {
        kivsFailed(err, status, QStringLiteral("missing_user_id"), 400);
        return 0;
    }
    bool numeric = false;
    // Text that parses as a 64-bit integer is looked up only as an id, so a user named "1234"
    // cannot be found by name here. A 20-digit number overflows, fails to parse and is tried as a
    // username.
    const qint64 id = text.toLongLong(&numeric, 10);
    const QString statusCondition = anyStatus ? QString() : QStringLiteral(" AND status=0");
    // Only the fixed status condition is spliced into the SQL; the tenant and the id or username
    // are bound. The id is bound as a number to match the column it is compared with.
    KivsSql q(m_db,
              (numeric ? QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND id=?%1 LIMIT 1")
                       : QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=?%1 LIMIT 1"))
                  .arg(statusCondition),
              {tenantId, numeric ? QVariant(id) : QVariant(text)});
    if (!q.ok()) {
        kivsFailed(err, status, QStringLiteral("user_lookup_failed:%1").arg(q.error()), 500);
        return 0;
    }
    if (!q.next()) {
        kivsFailed(err, status, QStringLiteral("user_not_found"), 404);
        return 0;
    }
    return q.value(0).toLongLong();
}

bool KivsWorkspaceService::approvalCapableUserExists(qint64 tenantId, const QString &approver, QString *err,
                                                     int *status) const
{
    const QString text = approver.trimmed();
    if (text.isEmpty())
        return kivsFailed(err, status, QStringLiteral("approval_invalid_approver"), 400);
    // The lookup fills an identity that is not needed here; only its yes or no and its error reach
    // the caller.
    ApprovalActorIdentity identity;
    return kivsapproval::approvalCapableUserRef(m_db, tenantId, text, &identity, err, status);
}

bool KivsWorkspaceService::canReadWorkspace(const AuthUser &user, qint64 tenantId, const QString &groupId,
                                            QString *err, int *status) const
{
    // Admins pass without a query, so for them success does not prove that the group exists.
    if (user.role == QLatin1String("admin"))
        return true;
    // The owner may read the group in any status, for instance before it is active; the leader and
    // active members only while it is active. The user id is bound three times, for owner, leader
    // and member in that order.
    KivsSql q(m_db,
              QStringLiteral("SELECT 1 FROM project_workspace w WHERE w.tenant_id=? AND w.workspace_id=? AND "
                             "(w.owner_user_id=? OR (w.status='active' AND (w.leader_user_id=? OR EXISTS(SELECT 1 "
                             "FROM project_workspace_member m WHERE m.tenant_id=w.tenant_id AND "
                             "m.workspace_id=w.workspace_id AND m.user_id=? AND m.status='active')))) LIMIT 1"),
              {tenantId, groupId, user.userId, user.userId, user.userId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("workspace_access_failed:%1").arg(q.error()), 500);
    // A group that does not exist and one the user may not see give the same 403, unlike
    // canManageWorkspace, which answers 404 for a missing group.
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    return true;
}

// Only the leader or the owner passes: there is no exception for admins, and plain membership is
// not enough. A missing group is reported first, then an inactive one, then a lack of rights.
bool KivsWorkspaceService::canManageWorkspace(const AuthUser &user, qint64 tenantId, const QString &groupId,
                                              QString *err, int *status) const
{
    KivsSql q(m_db,
              QStringLiteral("SELECT status, COALESCE(leader_user_id, 0), COALESCE(owner_user_id, 0) FROM "
                             "project_workspace WHERE tenant_id=? AND workspace_id=? LIMIT 1"),
              {tenantId, groupId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("workspace_permission_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("not_found"), 404);
    const QString groupStatus = q.value(0).toString();
    if (groupStatus != QLatin1String("active"))
        return kivsFailed(err, status, kivsWorkspaceInactiveErrCode(groupStatus), 409);
    // A missing leader or owner was read as 0, so a user id of 0 would match it; the test for ids
    // below 1 prevents that.
    if (user.userId < 1 || (user.userId != q.value(1).toLongLong() && user.userId != q.value(2).toLongLong()))
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    return true;
}

bool KivsWorkspaceService::ensureApprovalPolicy(const QString &corpId, qint64 tenantId, QString *err,
                                                int *status) const
{
    // The search goes by corp alone, without the tenant, so a row belonging to another tenant is
    // found and reported as a mismatch below instead of gaining a second row beside it.
    KivsSql probe(m_db,
                  QStringLiteral("SELECT tenant_id FROM approval_policy WHERE corp_id=? AND approval_type='group.create' "
                                 "LIMIT 1"),
                  {corpId});
    if (!probe.ok())
        return kivsFailed(err, status, QStringLiteral("approval_policy_probe_failed:%1").arg(probe.error()), 500);
    if (!probe.next()) {
        // A corp without a policy gets an enabled one with a single level, decided by the admin
        // role.
        const QJsonArray levels{QJsonObject{{"actorType", "role"}, {"actorRef", "admin"}}};
        KivsSql insert(m_db,
                       QStringLiteral("INSERT INTO approval_policy(corp_id, tenant_id, policy_id, approval_type, enabled, "
                                      "levels_json, options_json, updated_at) VALUES(?,?,'group.create','group.create',1,"
                                      "?,'{}',?)"),
                       {corpId, tenantId, kivsapproval::jsonCompact(levels), kivsNowSecs()});
        if (!insert.ok())
            return kivsFailed(err, status, QStringLiteral("approval_policy_insert_failed:%1").arg(insert.error()), 500);
        return true;
    }
    // NULL has to be handled before the comparison below, where it would read as 0 and be reported
    // as a mismatch. The update repeats the NULL condition so that it cannot replace a tenant that
    // is already set.
    if (probe.value(0).isNull()) {
        KivsSql fill(m_db,
                     QStringLiteral("UPDATE approval_policy SET tenant_id=? WHERE corp_id=? AND "
                                    "approval_type='group.create' AND tenant_id IS NULL"),
                     {tenantId, corpId});
        if (!fill.ok())
            return kivsFailed(err, status,
                              QStringLiteral("approval_policy_tenant_backfill_failed:%1").arg(fill.error()), 500);
        return true;
    }
    // A policy that already names a different tenant is left as it is and the call fails.
    if (probe.value(0).toLongLong() != tenantId)
        return kivsFailed(err, status, QStringLiteral("approval_policy_tenant_mismatch"), 409);
    return true;
}
