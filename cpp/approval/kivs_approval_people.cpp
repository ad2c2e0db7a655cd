// People of an approval: the lookups that turn a level's actor type and reference into accounts of
// the tenant, their snapshots and display texts, the candidate lists, and the access checks of a
// decision. Every function reads only, on the caller's connection.
#include "approval/kivs_approval.h"
#include "approval/kivs_approval_access.h"

#include "base/kivs_error.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

namespace {

// Department name and title of a person's active placement and its active department, over the
// aliases u (app_user), p (user_org_profile) and d (org_department).
const char *const kPlacementJoins = " LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id "
                                    "AND p.status=0 LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND "
                                    "d.department_id=p.department_id AND d.status=0 ";

// A leader holding a title: active account u whose active placement p has the trimmed title and
// lies in the active department d that u leads.
const char *const kTitleLeaderFrom = " FROM user_org_profile p JOIN org_department d ON d.tenant_id=p.tenant_id AND "
                                     "d.department_id=p.department_id AND d.status=0 AND d.leader_user_id=p.user_id "
                                     "JOIN app_user u ON u.id=p.user_id AND u.tenant_id=p.tenant_id AND u.status=0 "
                                     "WHERE p.tenant_id=? AND p.status=0 AND TRIM(COALESCE(p.title_name, ''))=? ";

// An id below 1 gives an empty actorUserId instead of "0". The id is written as a decimal string,
// so a reader that holds JSON numbers as doubles cannot round it above 2^53. The display text is
// derived here from the same three values, so the callers need not select it.
QJsonObject candidateObject(qint64 id, const QString &username, const QString &name, const QString &department,
                            const QString &title)
{
    return QJsonObject{{QStringLiteral("actorUserId"), id >= 1 ? QString::number(id) : QString()},
                       {QStringLiteral("actorUsername"), username},
                       {QStringLiteral("actorName"), name},
                       {QStringLiteral("actorDepartment"), department},
                       {QStringLiteral("actorTitle"), title},
                       {QStringLiteral("actorDisplayText"), kivsapproval::userDisplayText(id, username, name)}};
}

// Rows of (id, username, display name, department, title) as candidate objects.
QJsonArray candidatesFrom(KivsSql &q)
{
    // Columns are read by position, so a SELECT handed in must yield id, username, display name,
    // department and title in that order. The callers test q.ok() first; a query without rows
    // gives an empty array.
    QJsonArray out;
    while (q.next())
        out.append(candidateObject(q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(),
                                   q.value(3).toString(), q.value(4).toString()));
    return out;
}

} // namespace

namespace kivsapproval {

// Both texts are trimmed before they are compared. Name "Li Wei" with username "lw" gives "Li Wei
// (lw)"; when both are "lw" the text is just "lw"; without a name the username stands alone, and
// without either the id is shown, so the result is not blank. The two-argument arg() fills both
// places in one pass, so a "%2" inside a name stays as typed.
QString userDisplayText(qint64 userId, const QString &username, const QString &name)
{
    const QString u = username.trimmed();
    const QString n = name.trimmed();
    if (!n.isEmpty())
        return u.isEmpty() || u == n ? n : QStringLiteral("%1 (%2)").arg(n, u);
    return u.isEmpty() ? QString::number(userId) : u;
}

QString approvalTitleDisplayText(const QString &title)
{
    return QStringLiteral("审批层级：%1").arg(title.trimmed());
}

QString approvalRoleDisplayText(QSqlDatabase db, const QString &actorType, const QString &actorRef)
{
    // Only a "role" reference costs a query. The other types pass an empty map, which is enough
    // because approvalRoleDisplayTextFrom reads the map for "role" alone. A caller with many rows
    // can load the names once through activeRoleNames and call that variant for each row.
    const QHash<QString, QString> names =
        actorType == QLatin1String("role") ? activeRoleNames(db, {actorRef.trimmed()}) : QHash<QString, QString>();
    return approvalRoleDisplayTextFrom(actorType, actorRef, names);
}

QString approvalRoleDisplayTextFrom(const QString &actorType, const QString &actorRef,
                                    const QHash<QString, QString> &roleNames)
{
    if (actorType == QLatin1String("admin"))
        return QStringLiteral("企业管理员");
    if (actorType == QLatin1String("role")) {
        // The key is trimmed here just as approvalRoleDisplayText trims it for the lookup;
        // otherwise " auditor " would be loaded as "auditor" and then not found. A deactivated
        // role, an unknown key and a blank name end in the same generic text, since
        // activeRoleNames returns active roles only.
        const QString name = roleNames.value(actorRef.trimmed()).trimmed();
        return name.isEmpty() ? QStringLiteral("固定角色审批") : QStringLiteral("固定角色：%1").arg(name);
    }
    return actorRef.trimmed();
}

QHash<QString, QString> activeRoleNames(QSqlDatabase db, const QStringList &roleKeys)
{
    QHash<QString, QString> names;
    if (roleKeys.isEmpty())
        return names;
    // The keys travel as one JSON array in a single parameter, so the SQL text is the same for one
    // key or fifty and the cached statement can be used again.
    KivsCachedSql q(db,
                    "SELECT role_key, COALESCE(name, '') FROM role WHERE status=0 AND role_key IN "
                    "(SELECT value FROM json_each(?)) ORDER BY id",
                    {jsonCompact(QJsonArray::fromStringList(roleKeys))});
    while (q.ok() && q.next()) {
        const QString key = q.value(0).toString();
        // Rows come in id order and the first one wins. If roles 4 and 9 were both active under
        // one key, the name of role 4 would be kept; a plain insert would let the last row
        // overwrite it. A failed query leaves the map empty, which callers read as "no names".
        if (!names.contains(key))
            names.insert(key, q.value(1).toString());
    }
    return names;
}

// Accepts an id as a decimal string or as a number and answers 0 for anything else: "12" gives 12,
// 12.9 gives 12, "12a" and null give 0. A negative value passes through unchanged, so a caller
// must test for id >= 1 and not only for 0.
qint64 jsonUserId(const QJsonValue &value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 id = value.toString().toLongLong(&ok, 10);
        return ok ? id : 0;
    }
    if (value.isDouble()) {
        const double d = value.toDouble();
        // The test is written as a negated range so that NaN, for which both comparisons are
        // false, is refused too. Converting a double outside the 64-bit range is undefined
        // behaviour in C++; 9.2e18 lies just inside the limit of about 9.223e18.
        if (!(d < 9.2e18 && d > -9.2e18))
            return 0;
        return static_cast<qint64>(d);
    }
    return 0;
}

qint64 userIdByRef(QSqlDatabase db, qint64 tenantId, const QString &reference)
{
    const QString ref = reference.trimmed();
    if (ref.isEmpty())
        return 0;
    bool numeric = false;
    // A reference that parses as a whole number is looked up as an id only: "1001" finds account
    // 1001 and not an account named "1001". Digits too long for 64 bits fail to parse and are
    // tried as a username.
    const qint64 id = ref.toLongLong(&numeric, 10);
    KivsSql q = numeric ? KivsSql(db, QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND id=? AND status=0 LIMIT 1"),
                                  {tenantId, id})
                        : KivsSql(db,
                                  QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status=0 "
                                                 "LIMIT 1"),
                                  {tenantId, ref});
    // A blank reference, a failed query, an inactive account and an unknown one all come back as
    // 0; the caller cannot tell them apart.
    return q.ok() && q.next() ? q.value(0).toLongLong() : 0;
}

namespace {

// Shared body of approvalCapableUserRef and approvalCapableUserName. The flag byIdToo is bound as
// 1 or 0 inside the OR, so one statement serves both: with 0 the id half is false for every row.
// The id is compared as text, so "007" does not match account 7. An unknown account, an inactive
// one and one without the active auditor role share the 400 answer.
bool approvalCapableUser(QSqlDatabase db, qint64 tenantId, const QString &reference, bool byIdToo,
                         ApprovalActorIdentity *identity, QString *err, int *status)
{
    KivsSql q(db,
              QStringLiteral("SELECT u.id, u.username, COALESCE(u.display_name, ''), COALESCE(d.name, ''), "
                             "COALESCE(p.title_name, '') FROM app_user u")
                  + QLatin1String(kPlacementJoins)
                  + QStringLiteral("WHERE u.tenant_id=? AND u.status=0 AND (u.username=? OR (? AND CAST(u.id AS TEXT)=?)) "
                                   "AND EXISTS(SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE "
                                   "ur.user_id=u.id AND r.role_key='auditor' AND r.status=0) ORDER BY u.id"),
              {tenantId, reference, byIdToo ? 1 : 0, reference});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_approver_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("approval_invalid_approver"), 400);
    ApprovalActorIdentity found;
    // The values are copied out before the next q.next(), which moves the cursor off this row.
    found.userId = q.value(0).toLongLong();
    found.username = q.value(1).toString();
    found.name = q.value(2).toString();
    found.department = q.value(3).toString();
    found.title = q.value(4).toString();
    found.displayText = userDisplayText(found.userId, found.username, found.name);
    // A second row means the reference does not name one person. With byIdToo, "42" may be the
    // username of one account and the id of another; choosing either could hand the decision to
    // the wrong auditor. This check is why the query has no LIMIT 1, and *identity is written only
    // after it has passed.
    if (q.next())
        return kivsFailed(err, status, QStringLiteral("approval_ambiguous_approver"), 400);
    if (identity)
        *identity = found;
    return true;
}

} // namespace

bool approvalCapableUserRef(QSqlDatabase db, qint64 tenantId, const QString &reference,
                            ApprovalActorIdentity *identity, QString *err, int *status)
{
    return approvalCapableUser(db, tenantId, reference, true, identity, err, status);
}

bool approvalCapableUserName(QSqlDatabase db, qint64 tenantId, const QString &username,
                             ApprovalActorIdentity *identity, QString *err, int *status)
{
    // Matches the username only, so an all-digit name such as "42" cannot reach the account with
    // id 42. The plan uses this for names it has already obtained from an account.
    return approvalCapableUser(db, tenantId, username, false, identity, err, status);
}

bool approvalUserSnapshotById(QSqlDatabase db, qint64 tenantId, qint64 userId, const QString &fallbackUsername,
                              ApprovalActorIdentity *identity, QString *err, int *status)
{
    // Unlike the approver lookups, this one sets no condition on the account's status, so a
    // deactivated person can still be described. The placement and the department must be active;
    // if they are not, the left joins leave both texts empty.
    KivsSql q(db,
              QStringLiteral("SELECT u.id, COALESCE(u.username, ''), COALESCE(u.display_name, ''), COALESCE(d.name, ''), "
                             "COALESCE(p.title_name, '') FROM app_user u")
                  + QLatin1String(kPlacementJoins) + QStringLiteral("WHERE u.tenant_id=? AND u.id=? LIMIT 1"),
              {tenantId, userId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_user_snapshot_query_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("approval_user_snapshot_not_found"), 409);
    ApprovalActorIdentity found;
    found.userId = q.value(0).toLongLong();
    found.username = q.value(1).toString().trimmed();
    // The fallback must be applied before the display text is built. With no stored username, no
    // name and the fallback "lw", the text becomes "lw"; in the other order it would be the bare
    // id.
    if (found.username.isEmpty())
        found.username = fallbackUsername.trimmed();
    found.name = q.value(2).toString().trimmed();
    found.department = q.value(3).toString().trimmed();
    found.title = q.value(4).toString().trimmed();
    found.displayText = userDisplayText(found.userId, found.username, found.name);
    if (identity)
        *identity = found;
    return true;
}

bool departmentLeaderForRequester(QSqlDatabase db, qint64 tenantId, qint64 requesterUserId, QString *username,
                                  QString *err, int *status)
{
    // The requester's placement counts whatever its status, while the department and its leader
    // must be active. The leader found may be the requester; leaderLevel in the plan deals with
    // that case.
    KivsSql q(db,
              QStringLiteral("SELECT u.username FROM user_org_profile p JOIN org_department d ON "
                             "d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0 JOIN app_user u "
                             "ON u.id=d.leader_user_id AND u.tenant_id=p.tenant_id AND u.status=0 WHERE p.tenant_id=? "
                             "AND p.user_id=? LIMIT 1"),
              {tenantId, requesterUserId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_department_leader_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("approval_department_leader_missing"), 409);
    if (username)
        *username = q.value(0).toString();
    return true;
}

bool approvalLevelTitleExists(QSqlDatabase db, qint64 tenantId, const QString &title, QString *err, int *status)
{
    const QString t = title.trimmed();
    // A blank title is refused before the query, because the shared condition turns a missing
    // title into '' and would then match any leader who has none.
    if (t.isEmpty())
        return kivsFailed(err, status, QStringLiteral("bad_approval_policy_level"), 400);
    KivsSql q(db, QStringLiteral("SELECT 1") + QLatin1String(kTitleLeaderFrom) + QStringLiteral("LIMIT 1"),
              {tenantId, t});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("approval_level_title_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("approval_level_title_missing"), 409);
    return true;
}

bool departmentLeaderForApprovalTitle(QSqlDatabase db, qint64 tenantId, qint64 userId, const QString &title)
{
    const QString t = title.trimmed();
    if (tenantId < 1 || userId < 1 || t.isEmpty())
        return false;
    // The id condition is appended after the shared fragment, so its value is bound last, behind
    // tenant and title. A failed query answers false, the same as not holding the title.
    KivsSql q(db, QStringLiteral("SELECT 1") + QLatin1String(kTitleLeaderFrom) + QStringLiteral("AND u.id=? LIMIT 1"),
              {tenantId, t, userId});
    return q.ok() && q.next();
}

QJsonArray approvalLevelTitleCandidates(QSqlDatabase db, qint64 tenantId, const QString &title)
{
    const QString t = title.trimmed();
    if (tenantId < 1 || t.isEmpty())
        return QJsonArray();
    // The joins to department and account are inner joins here, so d.name needs no COALESCE. The
    // department's sort order comes first, then names, with the id as the last tie-breaker, which
    // keeps the cut at 200 the same from call to call.
    KivsSql q(db,
              QStringLiteral("SELECT u.id, u.username, COALESCE(u.display_name, ''), d.name, COALESCE(p.title_name, '')")
                  + QLatin1String(kTitleLeaderFrom)
                  + QStringLiteral("ORDER BY d.sort_order, d.name, u.username, u.id LIMIT 200"),
              {tenantId, t});
    return q.ok() ? candidatesFrom(q) : QJsonArray();
}

bool userHasBoundRole(QSqlDatabase db, qint64 userId, const QString &roleKey)
{
    const QString key = roleKey.trimmed();
    if (key.isEmpty())
        return false;
    // Looks at role bindings alone. The role text stored on the account itself is not consulted,
    // whereas canAct and approvalRoleCandidatesByKey accept either.
    KivsCachedSql q(db,
                    "SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=? AND "
                    "r.role_key=? AND r.status=0 LIMIT 1",
                    {userId, key});
    return q.ok() && q.next();
}

QJsonArray approvalRoleCandidates(QSqlDatabase db, qint64 tenantId, const QString &actorType, const QString &actorRef)
{
    if (tenantId < 1)
        return QJsonArray();
    // Administrators are found by the account's own role column; the reference plays no part.
    if (actorType == QLatin1String("admin")) {
        KivsSql q(db,
                  QStringLiteral("SELECT u.id, u.username, COALESCE(u.display_name, ''), COALESCE(d.name, ''), "
                                 "COALESCE(p.title_name, '') FROM app_user u")
                      + QLatin1String(kPlacementJoins)
                      + QStringLiteral("WHERE u.tenant_id=? AND u.status=0 AND u.role='admin' ORDER BY u.username, "
                                       "u.id LIMIT 200"),
                  {tenantId});
        return q.ok() ? candidatesFrom(q) : QJsonArray();
    }
    if (actorType == QLatin1String("role")) {
        const QString key = actorRef.trimmed();
        // The batch lookup is used with a single key, and value() gives an empty array when nobody
        // holds the role.
        return approvalRoleCandidatesByKey(db, tenantId, {key}).value(key);
    }
    return QJsonArray();
}

QHash<QString, QJsonArray> approvalRoleCandidatesByKey(QSqlDatabase db, qint64 tenantId, const QStringList &roleKeys)
{
    QHash<QString, QJsonArray> out;
    // A user who holds two of the keys is listed under both. A key given twice would fall into one
    // partition and list its holders twice, so the keys should be distinct.
    if (tenantId < 1 || roleKeys.isEmpty())
        return out;
    // The first 200 holders of each key in one statement: numbered per key, cut after 200.
    KivsCachedSql q(db,
                    QStringLiteral("SELECT k, id, username, name, department, title FROM (SELECT k.value AS k, "
                                   "u.id AS id, u.username AS username, COALESCE(u.display_name, '') AS name, "
                                   "COALESCE(d.name, '') AS department, COALESCE(p.title_name, '') AS title, "
                                   "ROW_NUMBER() OVER (PARTITION BY k.value ORDER BY u.username, u.id) AS n FROM "
                                   "json_each(?) k JOIN app_user u ON u.tenant_id=? AND u.status=0 AND "
                                   "(u.role=k.value OR EXISTS(SELECT 1 FROM user_role ur JOIN role r ON "
                                   "r.id=ur.role_id WHERE ur.user_id=u.id AND r.role_key=k.value AND r.status=0))")
                        + QLatin1String(kPlacementJoins) + QStringLiteral(") WHERE n<=200 ORDER BY k, n"),
                    {jsonCompact(QJsonArray::fromStringList(roleKeys)), tenantId});
    while (q.ok() && q.next()) {
        // operator[] creates the list at a key's first row. A key without holders is therefore
        // absent from the result, not present with an empty list.
        QJsonArray &list = out[q.value(0).toString()];
        list.append(candidateObject(q.value(1).toLongLong(), q.value(2).toString(), q.value(3).toString(),
                                    q.value(4).toString(), q.value(5).toString()));
    }
    return out;
}

ApprovalCallerRights ApprovalCallerRights::load(QSqlDatabase db, const AuthUser &user)
{
    // Reads the caller's roles and titles once, so that canAct can judge any number of steps
    // without touching the database. A failed read leaves its set empty, which withholds the
    // rights that depend on it.
    ApprovalCallerRights rights;
    rights.user = user;
    KivsCachedSql roles(db,
                        "SELECT DISTINCT r.role_key FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE "
                        "ur.user_id=? AND r.status=0",
                        {user.userId});
    while (roles.ok() && roles.next())
        rights.boundRoles.insert(roles.value(0).toString());
    if (user.tenantId >= 1 && user.userId >= 1) {
        KivsCachedSql titles(db,
                             "SELECT DISTINCT TRIM(COALESCE(p.title_name, '')) FROM user_org_profile p JOIN "
                             "org_department d ON d.tenant_id=p.tenant_id AND d.department_id=p.department_id "
                             "AND d.status=0 AND d.leader_user_id=p.user_id JOIN app_user u ON u.id=p.user_id "
                             "AND u.tenant_id=p.tenant_id AND u.status=0 WHERE p.tenant_id=? AND p.status=0 "
                             "AND u.id=?",
                             {user.tenantId, user.userId});
        while (titles.ok() && titles.next())
            rights.leaderTitles.insert(titles.value(0).toString());
    }
    return rights;
}

bool ApprovalCallerRights::canAct(const QString &actorType, const QString &actorRef, qint64 actorUserId,
                                  qint64 requesterUserId) const
{
    // The requester never decides their own request, whatever role or title they hold.
    if (requesterUserId >= 1 && user.userId == requesterUserId)
        return false;
    if (actorType == QLatin1String("role")) {
        const QString key = actorRef.trimmed();
        return user.role == actorRef || (!key.isEmpty() && boundRoles.contains(key));
    }
    // The person is matched by id, not by username. An actorUserId of 0 is refused first, so a
    // step without a resolved person cannot match a caller whose own id is 0.
    if (actorType == QLatin1String("user"))
        return actorUserId >= 1 && actorUserId == user.userId;
    // Only the account's own role counts here; a bound role with the key "admin" does not satisfy
    // an admin step.
    if (actorType == QLatin1String("admin"))
        return user.role == QLatin1String("admin");
    if (actorType == QLatin1String("approval_level_title")) {
        const QString title = actorRef.trimmed();
        return !title.isEmpty() && leaderTitles.contains(title);
    }
    // Types such as "department_leader" and "initiator_candidate" end here: nobody can act on them
    // until the plan has turned them into a concrete user level.
    return false;
}

bool configuredActorIsDepartmentLeader(const QString &actorType)
{
    // These types reach a person through department leadership. appendResolvedWorkflowUserLevel
    // applies the test to configuredActorType when two levels name the same person, to choose
    // which level survives.
    return actorType == QLatin1String("department_leader") || actorType == QLatin1String("specified_department_leader")
        || actorType == QLatin1String("approval_level_title");
}

} // namespace kivsapproval

KivsApprovalAccess::KivsApprovalAccess(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

bool KivsApprovalAccess::validateCorp(const AuthUser &user, const QJsonObject &body, QString *corpId, qint64 *tenantId,
                                      QString *err, int *status) const
{
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return false;
    // The corp id handed out is the one in the checked context, not the raw text of the body, and
    // the tenant id comes from the user. Both outputs are optional and stay untouched on failure.
    if (corpId)
        *corpId = ctx.corpId;
    if (tenantId)
        *tenantId = user.tenantId;
    return true;
}

bool KivsApprovalAccess::canActStep(const AuthUser &user, const QString &actorType, const QString &actorRef,
                                    qint64 actorUserId, qint64 requesterUserId) const
{
    // Each call loads the rights anew. Code that judges many steps for one user can keep one
    // ApprovalCallerRights and call canAct on it.
    return kivsapproval::ApprovalCallerRights::load(m_db, user).canAct(actorType, actorRef, actorUserId,
                                                                         requesterUserId);
}

bool KivsApprovalAccess::requireAdmin(const AuthUser &user, const QString &corpId, qint64 tenantId, QString *err,
                                      int *status) const
{
    KivsRequestContext ctx;
    if (!kivsRequireTenantAdminContext(m_config, user, QJsonObject{{QStringLiteral("corpId"), corpId}}, &ctx, err,
                                       status))
        return false;
    // The context proves that the user administers their own tenant, not that the tenant passed in
    // is that one. With context tenant 3 and tenantId 5 the call ends in 403.
    if (ctx.tenantId != tenantId)
        return kivsFailed(err, status, QStringLiteral("missing_tenant_id"), 403);
    return true;
}
