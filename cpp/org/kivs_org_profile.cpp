/*
 * Turns the placement part of a JSON request (department, title, level, leader flag) into rows of
 * user_org_profile and the leader column of org_department. The stored row is loaded first, the
 * keys present in the request are laid over it, the merged result is checked, and only then is
 * anything written. Presence of a key and its value are judged separately, so an absent key keeps
 * the stored value while an empty one clears it. The statements at the end create, retire or
 * unlead an account without a request body, and report the bare driver error instead of a status
 * code.
 */
#include "org/kivs_org_profile.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_time.h"
#include "db/kivs_db_sql.h"

#include <QStringList>

#include <initializer_list>

namespace {

// These arrays only decide whether a field was sent; the value is read through the separate lists
// passed to firstText, firstInt and firstBool. A spelling added here but not there would count as
// sent, read as empty and wipe the stored value.
const char *const kDepartmentKeys[] = {"deptCode", "dept_code", "departmentCode", "departmentId", "department_id"};
const char *const kTitleIdKeys[] = {"titleId", "title_id"};
const char *const kTitleNameKeys[] = {"titleName", "title_name", "title"};
const char *const kLevelKeys[] = {"userLevel", "user_level"};
const char *const kLeaderKeys[] = {"departmentLeader", "leader"};

// Tests presence, not content: a key holding null still counts, which is how a request can clear a
// field.
template <std::size_t N>
bool containsAny(const QJsonObject &body, const char *const (&keys)[N])
{
    for (const char *key : keys)
        if (body.contains(QLatin1String(key)))
            return true;
    return false;
}

// The first of `keys` holding a string or a number, read as kivsReqString reads it; else "".
QString firstText(const QJsonObject &body, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QJsonValue v = body.value(QLatin1String(key));
        // A null, boolean, array or object is passed over so that a later spelling can answer:
        // titleId null with title_id "A1" gives "A1". An empty string does end the search.
        if (v.isString() || v.isDouble())
            return kivsReqString(body, QLatin1String(key));
    }
    return QString();
}

// The first of `keys` that reads as an integer; else 0.
int firstInt(const QJsonObject &body, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        // Reading twice with different fallbacks tells a real value from a fallback. An unreadable
        // key gives -1 and then -2, so the search goes on; a genuine -1 gives -1 both times and is
        // returned.
        const int a = kivsReqInt(body, QLatin1String(key), -1);
        if (a == kivsReqInt(body, QLatin1String(key), -2))
            return a;
    }
    return 0;
}

// The first of `keys` that reads as a boolean (true/1/yes/enabled, false/0/no/disabled); else false.
bool firstBool(const QJsonObject &body, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QJsonValue v = body.value(QLatin1String(key));
        // Same two-fallback test as firstInt: a readable value gives one answer twice, an
        // unreadable one gives false and then true.
        const bool a = kivs_http_detail::readBool(v, true, false);
        if (a == kivs_http_detail::readBool(v, true, true))
            return a;
    }
    return false;
}

// The active department of the tenant with that code (or id); "" with `found` false when none.
bool activeDepartment(QSqlDatabase db, qint64 tenantId, const char *column, const QString &value, QString *departmentId,
                      QString *err, int *status)
{
    // A column name cannot be bound as a parameter, so it is put into the SQL text; pass only
    // fixed literals, as the callers here do. The value itself is bound.
    KivsSql q(db,
              QStringLiteral("SELECT department_id FROM org_department WHERE tenant_id=? AND %1=? AND status=0 LIMIT 1")
                  .arg(QLatin1String(column)),
              {tenantId, value});
    if (!q.ok()) {
        kivsFail(err, status, QStringLiteral("department_lookup_failed:%1").arg(q.error()), 500);
        return false;
    }
    if (!q.next()) {
        kivsFail(err, status, QStringLiteral("department_not_found"), 404);
        return false;
    }
    *departmentId = q.value(0).toString();
    return true;
}

} // namespace

namespace kivsorg {

// Names the first field over its limit, titleId before titleName, or gives "" when both fit. A
// text of exactly the maximum length passes, and the caller appends the name to its error code.
QString overlongPlacementText(const QString &titleId, const QString &titleName)
{
    if (titleId.size() > kMaxTitleIdLength)
        return QStringLiteral("titleId");
    if (titleName.size() > kMaxTitleNameLength)
        return QStringLiteral("titleName");
    return QString();
}

// True even when every placement key sent holds null, since that is a request to clear.
bool userOrgProfileTouched(const QJsonObject &body)
{
    return containsAny(body, kDepartmentKeys) || containsAny(body, kTitleIdKeys) || containsAny(body, kTitleNameKeys)
        || containsAny(body, kLevelKeys) || containsAny(body, kLeaderKeys);
}

bool placementTextsFit(const QJsonObject &body)
{
    return !(containsAny(body, kTitleIdKeys) && hasControlCharacter(firstText(body, {"titleId", "title_id"})))
        && !(containsAny(body, kTitleNameKeys)
             && hasControlCharacter(firstText(body, {"titleName", "title_name", "title"})));
}

// Without placement keys an existing row is left alone, and a missing one is created only when
// `creating` is set. No transaction is opened here, so a failure after the profile write leaves
// that write to the caller to keep or roll back.
bool syncUserOrgProfile(QSqlDatabase db, qint64 tenantId, const QString &corpId, qint64 accountId,
                        const QJsonObject &body, bool creating, QString *err, int *status)
{
    const bool touched = userOrgProfileTouched(body);
    QString department, titleId, titleName, oldDepartment;
    int level = 0;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT COALESCE(department_id, ''), COALESCE(title_id, ''), COALESCE(title_name, ''), "
                                 "COALESCE(user_level, 0) FROM user_org_profile WHERE tenant_id=? AND user_id=? LIMIT 1"),
                  {tenantId, accountId});
        if (!q.ok()) {
            kivsFail(err, status, QStringLiteral("user_org_profile_lookup_failed:%1").arg(q.error()), 500);
            return false;
        }
        if (q.next()) {
            if (!touched)
                return true;
            department = oldDepartment = q.value(0).toString();
            titleId = q.value(1).toString();
            titleName = q.value(2).toString();
            level = q.value(3).toInt();
        } else if (!touched && !creating) {
            return true;
        }
    }
    if (containsAny(body, kDepartmentKeys)) {
        // A code decides over an id; both present but empty take the account out of its department.
        const QString code = firstText(body, {"deptCode", "dept_code", "departmentCode"});
        const QString id = firstText(body, {"departmentId", "department_id"});
        // Cleared before the lookups so that an empty code and id leave no department. With code
        // "D1" and id "77" only D1 is looked up, and a miss fails the request without trying the
        // id.
        department.clear();
        if (!code.isEmpty() && !activeDepartment(db, tenantId, "dept_code", code, &department, err, status))
            return false;
        if (code.isEmpty() && !id.isEmpty() && !activeDepartment(db, tenantId, "department_id", id, &department, err, status))
            return false;
    }
    if (containsAny(body, kTitleIdKeys))
        titleId = firstText(body, {"titleId", "title_id"});
    if (containsAny(body, kTitleNameKeys))
        titleName = firstText(body, {"titleName", "title_name", "title"});
    // Only the texts the request sets: a placement written before the limits keeps its own.
    const QString overlong = overlongPlacementText(containsAny(body, kTitleIdKeys) ? titleId : QString(),
                                                   containsAny(body, kTitleNameKeys) ? titleName : QString());
    if (!overlong.isEmpty()) {
        kivsFail(err, status, QStringLiteral("user_field_too_long:") + overlong, 400);
        return false;
    }
    if (containsAny(body, kLevelKeys)) {
        // The range 0 to 12 is checked only for a level that was sent. A sent -1 is refused, while
        // a null falls through to 0 and resets the level.
        level = firstInt(body, {"userLevel", "user_level"});
        if (level < 0 || level > 12) {
            kivsFail(err, status, QStringLiteral("bad_user_level"), 400);
            return false;
        }
    }
    // Kept apart from wantLeader because an absent key must leave the lead as it is, while a false
    // one gives it up.
    const bool leaderKeys = containsAny(body, kLeaderKeys);
    const bool wantLeader = firstBool(body, {"departmentLeader", "leader"});
    // Tests the merged department, so a stored one is enough when the request names none, but a
    // request that clears it cannot also ask for the lead.
    if (wantLeader && department.isEmpty()) {
        kivsFail(err, status, QStringLiteral("department_required_for_leader"), 400);
        return false;
    }
    // The title code and title stand beside the person's name in every contact list and recipient
    // row: no control character in either (only the texts the request sets). Checked last, so
    // that every refusal of the placement itself keeps its code.
    if (!placementTextsFit(body)) {
        kivsFail(err, status, QStringLiteral("bad_user_request"), 400);
        return false;
    }
    // One timestamp serves all the writes below.
    const qint64 now = kivsNowSecs();
    {
        // On conflict, corp_id, sort_order and created_at keep their stored values, while status=0
        // brings a retired row back into use. The clause needs (tenant_id, user_id) to be unique.
        KivsSql q(db,
                  QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_id, "
                                 "title_name, user_level, sort_order, status, created_at, updated_at) "
                                 "VALUES(?, ?, ?, ?, ?, ?, ?, 0, 0, ?, ?) ON CONFLICT(tenant_id, user_id) DO UPDATE SET "
                                 "department_id=excluded.department_id, title_id=excluded.title_id, "
                                 "title_name=excluded.title_name, user_level=excluded.user_level, status=0, "
                                 "updated_at=excluded.updated_at"),
                  {corpId, tenantId, accountId, kivsSqlNullIfEmpty(department), kivsSqlNullIfEmpty(titleId), kivsSqlNullIfEmpty(titleName),
                   level, now, now});
        if (!q.ok()) {
            kivsFail(err, status, QStringLiteral("user_org_profile_update_failed:%1").arg(q.error()), 500);
            return false;
        }
    }
    // An account that moves away stops leading the department it left.
    if (!oldDepartment.isEmpty() && oldDepartment != department) {
        // Runs whether or not a leader key was sent, and also when the new department is empty.
        // Matching on leader_user_id leaves the old department alone if someone else leads it.
        KivsSql q(db,
                  QStringLiteral("UPDATE org_department SET leader_user_id=NULL, updated_at=? WHERE tenant_id=? AND "
                                 "department_id=? AND leader_user_id=?"),
                  {now, tenantId, oldDepartment, accountId});
        if (!q.ok()) {
            kivsFail(err, status, QStringLiteral("user_org_profile_old_leader_clear_failed:%1").arg(q.error()), 500);
            return false;
        }
    }
    // An empty department can only mean giving up the lead here, as asking for it was refused
    // above, and the department left behind has already been handled.
    if (leaderKeys && !department.isEmpty()) {
        // Taking the lead replaces the previous leader; giving it up never touches another's lead.
        const QString sql = wantLeader
            ? QStringLiteral("UPDATE org_department SET leader_user_id=?, updated_at=? WHERE tenant_id=? AND "
                             "department_id=? AND status=0")
            : QStringLiteral("UPDATE org_department SET leader_user_id=NULL, updated_at=? WHERE tenant_id=? AND "
                             "department_id=? AND leader_user_id=?");
        // The bind order differs with the statement: the account comes first when taking the lead
        // and last when giving it up.
        KivsSql q(db, sql,
                  wantLeader ? QVariantList{accountId, now, tenantId, department}
                             : QVariantList{now, tenantId, department, accountId});
        if (!q.ok()) {
            kivsFail(err, status, QStringLiteral("user_org_profile_leader_update_failed:%1").arg(q.error()), 500);
            return false;
        }
    }
    return true;
}

// Runs one statement of a placement's upkeep; its driver error goes to dbErr.
static bool runPlacementStatement(QSqlDatabase db, const QString &sql, const QVariantList &binds, QString *dbErr)
{
    // Success means the statement ran, not that it changed a row; dbErr is written only on
    // failure.
    KivsSql q(db, sql, binds);
    if (q.ok())
        return true;
    kivsSetErr(dbErr, q.error());
    return false;
}

// A plain INSERT with no conflict clause, unlike syncUserOrgProfile, so it is meant for an account
// that has no row yet, not even a retired one.
bool insertBlankPlacement(QSqlDatabase db, const QString &corpId, qint64 tenantId, qint64 accountId, qint64 now,
                          QString *dbErr)
{
    return runPlacementStatement(
        db,
        QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, status, created_at, updated_at) "
                       "VALUES(?,?,?,0,?,?)"),
        {corpId, tenantId, accountId, now, now}, dbErr);
}

// The row stays with its department and title, and a later sync that carries placement keys
// reactivates it. Skipping rows already at 9 keeps their first retirement time. Leadership is not
// touched; clearLeadership does that.
bool retirePlacement(QSqlDatabase db, qint64 tenantId, qint64 accountId, qint64 now, QString *dbErr)
{
    return runPlacementStatement(
        db,
        QStringLiteral("UPDATE user_org_profile SET status=9, updated_at=? WHERE tenant_id=? AND user_id=? AND "
                       "status!=9"),
        {now, tenantId, accountId}, dbErr);
}

// Covers every department of the tenant the account leads, whatever the department's status, where
// syncUserOrgProfile clears one department at a time.
bool clearLeadership(QSqlDatabase db, qint64 tenantId, qint64 accountId, qint64 now, QString *dbErr)
{
    return runPlacementStatement(
        db,
        QStringLiteral("UPDATE org_department SET leader_user_id=NULL, updated_at=? WHERE tenant_id=? AND "
                       "leader_user_id=?"),
        {now, tenantId, accountId}, dbErr);
}

} // namespace kivsorg
