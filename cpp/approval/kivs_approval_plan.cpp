// The workflow plan of a request: scenario, policy, levels, and the people who approve each level.
#include "approval/kivs_approval.h"
#include "approval/kivs_approval_policy_service.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db_sql.h"
#include "org/kivs_org_directory.h"

#include <algorithm>

namespace {

// Marks a level whose approver the sender names in the payload. Resolving swaps it for the next
// named entry; it stays in the result only as an open slot of a preview.
const QString kInitiatorCandidate = QStringLiteral("initiator_candidate");

bool badLevel(QString *err, int *status)
{
    kivsSetErr(err, QStringLiteral("bad_approval_policy_level"));
    kivsSetStatus(status, 400);
    return false;
}

// The camel-case key wins whenever it holds a string (trimmed) or a number (its integer text).
QString levelText(const QJsonObject &level, const char *camel, const char *snake, const QString &fallback)
{
    const QString text = kivsReqStringChain(level, QLatin1String(camel), QLatin1String(snake));
    // Empty text counts as absent. With the defaults that resolveWorkflowLevelActors passes, a
    // level {} therefore reads as type "role" with reference "admin".
    return text.isEmpty() ? fallback : text;
}

bool failWith(QString *err, int *status, const QString &code, int httpStatus)
{
    kivsSetErr(err, code);
    kivsSetStatus(status, httpStatus);
    return false;
}

// Reported when a level is configured properly but leaves nobody except the requester to decide
// it, as distinct from the codes for a leader or title that is missing.
const QString kUnavailable = QStringLiteral("approval_approver_unavailable");

// The active leader of the one active department whose code, else id, equals the reference.
struct ConfiguredDepartmentLeader {
    qint64 userId = 0;
    QString username;
    // Kept because the reference may have been a department id, while readDepartmentChain starts
    // from a code.
    QString deptCode;
};

bool configuredDepartmentLeader(QSqlDatabase db, qint64 tenantId, const QString &department,
                                ConfiguredDepartmentLeader *leader, QString *err, int *status)
{
    if (department.trimmed().isEmpty())
        return failWith(err, status, QStringLiteral("approval_department_leader_missing"), 409);
    // LIMIT 2 is enough to notice a second match: if one department has the code "12" and another
    // the id "12", both with active leaders, the reference is refused with 409 instead of picking
    // one. The inner join drops a department without an active leader, so that case is reported as
    // missing.
    KivsSql q(db,
              QStringLiteral("SELECT u.id, u.username, d.dept_code FROM org_department d JOIN app_user u ON "
                             "u.id=d.leader_user_id AND u.tenant_id=d.tenant_id AND u.status=0 WHERE d.tenant_id=? AND "
                             "d.status=0 AND (d.dept_code=? OR d.department_id=?) ORDER BY CASE WHEN d.dept_code=? "
                             "THEN 0 ELSE 1 END, d.id LIMIT 2"),
              {tenantId, department, department, department});
    if (!q.ok())
        return failWith(err, status, QStringLiteral("approval_department_leader_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return failWith(err, status, QStringLiteral("approval_department_leader_missing"), 409);
    ConfiguredDepartmentLeader found{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString()};
    // The first row is already copied, since this step moves the cursor. *leader is written only
    // once the match is known to be the only one.
    if (q.next())
        return failWith(err, status, QStringLiteral("approval_department_leader_ambiguous"), 409);
    *leader = found;
    return true;
}

// One department of a chain walked upward, with its leader when that is an active account of the
// tenant (leaderId 0 otherwise).
struct ChainRow {
    // 0 is the start department, 1 its parent, and so on. A department without a usable leader
    // keeps its row, so the depths of a chain have no gaps.
    int depth = 0;
    QString departmentName;
    qint64 leaderId = 0;
    QString leaderUsername;
    QString leaderName;
    QString leaderTitle;          // the leader's title in this department's placement
    bool leaderPlacedHere = false; // the leader's active placement lies in this department
    bool leaderCapable = false;    // the leader holds the active "auditor" role
};

// The choice must agree with the lookup that came before the walk. leaderLevel takes
// RequesterPlacement because departmentLeaderForRequester ignores the placement's status as well;
// titleLevel asks for the active placement.
enum class ChainStart {
    RequesterActivePlacement, // the department of the requester's active placement
    RequesterPlacement,       // the department of the requester's placement, active or not
    DepartmentCode,           // the active department with this code
};

// The chain from the start department upward through parent codes, in one recursive query. Parent
// codes written by other means may form a cycle: the walk stops at a department already on the
// chain and never goes beyond the deepest level the directory allows.
bool readDepartmentChain(QSqlDatabase db, qint64 tenantId, ChainStart start, qint64 requesterUserId,
                         const QString &deptCode, QList<ChainRow> *rows, QString *dbError)
{
    QString base;
    QVariantList binds;
    // These columns must line up with the chain(...) list and with the recursive half. The last
    // one is the path of codes seen so far, each enclosed in the control character 31, so that a
    // search for "A1" does not hit inside "A10".
    const QString columns = QStringLiteral("SELECT 0, d.department_id, d.dept_code, COALESCE(d.parent_dept_code, ''), "
                                           "d.name, d.leader_user_id, char(31) || d.dept_code || char(31) ");
    if (start == ChainStart::DepartmentCode) {
        base = columns + QStringLiteral("FROM org_department d WHERE d.tenant_id=? AND d.dept_code=? AND d.status=0");
        binds << tenantId << deptCode;
    } else {
        base = columns
            + QStringLiteral("FROM user_org_profile p JOIN org_department d ON d.tenant_id=p.tenant_id AND "
                             "d.department_id=p.department_id AND d.status=0 WHERE p.tenant_id=? AND p.user_id=?");
        if (start == ChainStart::RequesterActivePlacement)
            base += QStringLiteral(" AND p.status=0");
        binds << tenantId << requesterUserId;
    }
    // Positional binds follow the order of the placeholders in the text: the two of the start
    // query, then tenant and level limit of the recursive half, then the tenant for the leader's
    // account and the tenant for the leader's placement. Moving a condition in the SQL means
    // moving its bind.
    binds << tenantId << kivsorg::kMaxDepartmentLevel << tenantId << tenantId;
    // Each step joins the active department whose code is the parent code of the last one. The
    // walk ends at a blank parent code, at an inactive or unknown parent, at a code already in the
    // path, or at the limit: as depth starts at 0 and depth + 1 must stay below it, a limit of 5
    // gives at most five departments. The leader's title comes only from an active placement in
    // that same department.
    KivsSql q(db,
              QStringLiteral("WITH RECURSIVE chain(depth, department_id, dept_code, parent_code, name, leader_user_id, "
                             "path) AS (")
                  + base
                  + QStringLiteral(" UNION ALL SELECT c.depth + 1, d.department_id, d.dept_code, "
                                   "COALESCE(d.parent_dept_code, ''), d.name, d.leader_user_id, c.path || d.dept_code || "
                                   "char(31) FROM chain c JOIN org_department d ON d.tenant_id=? AND d.status=0 AND "
                                   "d.dept_code=c.parent_code WHERE TRIM(c.parent_code)<>'' AND c.depth + 1 < ? AND "
                                   "instr(c.path, char(31) || d.dept_code || char(31))=0) "
                                   "SELECT c.depth, c.name, COALESCE(u.id, 0), COALESCE(u.username, ''), "
                                   "COALESCE(u.display_name, ''), COALESCE(lp.title_name, ''), "
                                   "CASE WHEN lp.id IS NULL THEN 0 ELSE 1 END, "
                                   "CASE WHEN u.id IS NOT NULL AND EXISTS(SELECT 1 FROM user_role ur JOIN role r ON "
                                   "r.id=ur.role_id WHERE ur.user_id=u.id AND r.role_key='auditor' AND r.status=0) "
                                   "THEN 1 ELSE 0 END "
                                   "FROM chain c LEFT JOIN app_user u ON u.id=c.leader_user_id AND u.tenant_id=? AND "
                                   "u.status=0 LEFT JOIN user_org_profile lp ON lp.tenant_id=? AND lp.user_id=u.id AND "
                                   "lp.status=0 AND lp.department_id=c.department_id ORDER BY c.depth"),
              binds);
    // The raw database text goes back to the caller, because leader levels and title levels wrap
    // it in different error codes.
    if (!q.ok()) {
        *dbError = q.error();
        return false;
    }
    // A start department that is not found is no error: the call succeeds with an empty list, and
    // the callers treat that as nobody found.
    rows->clear();
    while (q.next()) {
        ChainRow r;
        r.depth = q.value(0).toInt();
        r.departmentName = q.value(1).toString();
        r.leaderId = q.value(2).toLongLong();
        r.leaderUsername = q.value(3).toString();
        r.leaderName = q.value(4).toString();
        r.leaderTitle = q.value(5).toString();
        r.leaderPlacedHere = q.value(6).toInt() != 0;
        r.leaderCapable = q.value(7).toInt() != 0;
        rows->append(r);
    }
    return true;
}

// Failed means that err and status are already set. Placeholder occurs only in a preview. Skipped
// comes from titleLevel alone and says that the level needs no approver. titleLevel appends its
// own results and placeholder to the output, while leaderLevel only hands back a name and leaves
// the appending to its caller.
enum class LevelOutcome { Resolved, Skipped, Placeholder, Failed };

// The per-level lookups of one resolution: the tenant, the requester and the mode.
struct LevelResolver {
    // The resolver is built with a braced list in resolveWorkflowLevelActors, so the order of
    // these fields matters: tenantId and requesterUserId share a type, and swapping them would
    // still compile.
    QSqlDatabase db;
    qint64 tenantId = 0;
    qint64 requesterUserId = 0;
    bool preview = false;
    QString *err = nullptr;
    int *status = nullptr;

    bool fail(const QString &code, int httpStatus) const { return failWith(err, status, code, httpStatus); }

    // A "user" level: one approval-capable user, never the requester.
    bool userLevel(const QString &ref, ApprovalActorIdentity *person, bool byName = false) const
    {
        if (!(byName ? kivsapproval::approvalCapableUserName(db, tenantId, ref, person, err, status)
                     : kivsapproval::approvalCapableUserRef(db, tenantId, ref, person, err, status)))
            return false;
        // Ids are compared, not names. A requester id below 1 means that no requester is known,
        // and the check is left out. It applies in a preview as well.
        if (requesterUserId >= 1 && person->userId == requesterUserId)
            return fail(kUnavailable, 409);
        return true;
    }

    // Strict mode refuses a role or admin level that only the requester could decide.
    bool roleLevelHasOtherDecider(const QString &type, const QString &ref) const
    {
        if (preview || requesterUserId < 1)
            return true;
        const bool admin = type == QLatin1String("admin");
        // One query counts two groups among the active holders: the requester, 0 or 1, and
        // everybody else. SUM over no rows is NULL, which COALESCE turns into 0.
        KivsSql q(db,
                  QStringLiteral("SELECT COALESCE(SUM(CASE WHEN u.id=? THEN 1 ELSE 0 END), 0), "
                                 "COALESCE(SUM(CASE WHEN u.id<>? THEN 1 ELSE 0 END), 0) FROM app_user u WHERE "
                                 "u.tenant_id=? AND u.status=0 AND ")
                      + (admin ? QStringLiteral("u.role='admin'")
                               : QStringLiteral("(u.role=? OR EXISTS(SELECT 1 FROM user_role ur JOIN role r ON "
                                                "r.id=ur.role_id WHERE ur.user_id=u.id AND r.role_key=? AND "
                                                "r.status=0))")),
                  admin ? QVariantList{requesterUserId, requesterUserId, tenantId}
                        : QVariantList{requesterUserId, requesterUserId, tenantId, ref, ref});
        if (!q.ok())
            return fail(QStringLiteral("approval_approver_lookup_failed:%1").arg(q.error()), 500);
        // An aggregate without GROUP BY yields exactly one row, so there is no empty result to
        // handle.
        q.next();
        // Counts of 1 and 0 mean that the requester is the sole holder, and the level is refused.
        // With 1 and 2 somebody else can decide. With 0 and 0 it passes, since this check is only
        // about the requester.
        if (q.value(0).toLongLong() > 0 && q.value(1).toLongLong() == 0)
            return fail(kUnavailable, 409);
        return true;
    }

    // A department-leader level: the user name of its leader, or of the next leader up the chain
    // when the leader is the requester. Preview mode turns a missing leader into a placeholder.
    LevelOutcome leaderLevel(const QString &type, const QString &ref, QString *leader) const
    {
        const bool own = type == QLatin1String("department_leader");
        QString code;
        QString lookupErr;
        int lookupStatus = 200;
        if (own) {
            // Lookup errors go into local variables first, so that missingOrFailed can still turn
            // a missing leader into a placeholder without leaving an error behind for the caller.
            if (!kivsapproval::departmentLeaderForRequester(db, tenantId, requesterUserId, leader, &lookupErr,
                                                            &lookupStatus))
                return missingOrFailed(lookupErr, lookupStatus);
            // The lookup above returns a username only, so the requester's own username is read to
            // see whether they are the same person. If this read fails, the leader stands as
            // found; userLevel compares ids afterwards and still refuses the requester.
            KivsSql q(db, QStringLiteral("SELECT username FROM app_user WHERE id=? AND tenant_id=?"),
                      {requesterUserId, tenantId});
            if (!(q.ok() && q.next() && q.value(0).toString() == *leader))
                return LevelOutcome::Resolved;
        } else {
            ConfiguredDepartmentLeader found;
            if (!configuredDepartmentLeader(db, tenantId, ref, &found, &lookupErr, &lookupStatus))
                return missingOrFailed(lookupErr, lookupStatus);
            *leader = found.username;
            if (requesterUserId < 1 || found.userId != requesterUserId)
                return LevelOutcome::Resolved;
            // The walk starts from the code of the department found, since ref may have been its
            // id.
            code = found.deptCode;
        }
        // The leader is the requester: the next leader above decides instead.
        QList<ChainRow> rows;
        QString dbError;
        if (!readDepartmentChain(db, tenantId, own ? ChainStart::RequesterPlacement : ChainStart::DepartmentCode,
                                 requesterUserId, code, &rows, &dbError)) {
            fail(QStringLiteral("approval_department_leader_lookup_failed:%1").arg(dbError), 500);
            return LevelOutcome::Failed;
        }
        for (const ChainRow &r : rows) {
            // Depth 0 is the department just examined. A requester who also leads the parent is
            // passed over again: with requester 7 and leaders 7, 7 and 9 at depths 0, 1 and 2, the
            // level goes to 9. Departments without an active leader are passed over in the same
            // way.
            if (r.depth >= 1 && r.leaderId > 0 && r.leaderId != requesterUserId) {
                *leader = r.leaderUsername;
                return LevelOutcome::Resolved;
            }
        }
        // A preview reports success with an open level, so the error text is cleared and the
        // status put back to 200.
        if (preview) {
            kivsSetErr(err, QString());
            kivsSetStatus(status, 200);
            return LevelOutcome::Placeholder;
        }
        fail(kUnavailable, 409);
        return LevelOutcome::Failed;
    }

    LevelOutcome missingOrFailed(const QString &lookupErr, int lookupStatus) const
    {
        // Only the "missing" code may become a placeholder. An ambiguous department or a failed
        // query fails in a preview too.
        if (preview && lookupErr == QLatin1String("approval_department_leader_missing")) {
            kivsSetErr(err, QString());
            kivsSetStatus(status, 200);
            return LevelOutcome::Placeholder;
        }
        fail(lookupErr, lookupStatus);
        return LevelOutcome::Failed;
    }

    // An "approval_level_title" level: every leader from the requester's department up to the first
    // one holding the title, without the requester, each as a person level.
    LevelOutcome titleLevel(QJsonObject level, const QString &ref, bool fromRequester, QJsonArray *out,
                            QList<kivsapproval::ResolvedWorkflowActorMarker> *markers) const
    {
        // Collects the leaders along the requester's chain, finds the depth of the first with the
        // title, and adds a user level for each of them up to that depth. The level is taken by
        // value, because the changes made here must not reach the caller's copy.
        const QString title = ref.trimmed();
        level.insert(QStringLiteral("actorRef"), title);
        bool missing = tenantId < 1 || requesterUserId < 1 || title.isEmpty();
        if (!missing) {
            QList<ChainRow> rows;
            QString dbError;
            if (!readDepartmentChain(db, tenantId, ChainStart::RequesterActivePlacement, requesterUserId, QString(),
                                     &rows, &dbError)) {
                fail(QStringLiteral("approval_level_title_lookup_failed:%1").arg(dbError), 500);
                return LevelOutcome::Failed;
            }
            QList<ChainRow> leaders;
            for (const ChainRow &r : rows)
                if (r.leaderId > 0 && r.leaderPlacedHere)
                    leaders.append(r);
            // True only if the requester leads the very department they are placed in; leading one
            // further up does not count.
            const bool requesterLeadsOwn =
                !leaders.isEmpty() && leaders.first().depth == 0 && leaders.first().leaderId == requesterUserId;
            int match = -1;
            for (const ChainRow &r : leaders) {
                if (r.leaderTitle.trimmed() == title) {
                    // The depth is kept, not the list index, because the filtered list may have
                    // gaps. With leaders at depths 0, 1 and 3 and the title held at 3, match is 3
                    // and all three are considered.
                    match = r.depth;
                    break;
                }
            }
            if (match < 0) {
                // Nobody in the chain holds the title. A requester who leads their own department
                // may go on without this level; for anybody else the title counts as missing.
                if (requesterLeadsOwn)
                    return LevelOutcome::Skipped;
                missing = true;
            } else {
                bool placed = false;
                for (const ChainRow &r : leaders) {
                    // Leaders above the match are not needed. The requester is left out even when
                    // they are the one who holds the title.
                    if (r.depth > match || r.leaderId == requesterUserId)
                        continue;
                    // A leader without the auditor role could not decide, so the whole level fails
                    // instead of losing one step silently. This holds in a preview too.
                    if (!r.leaderCapable) {
                        fail(QStringLiteral("approval_department_leader_missing"), 409);
                        return LevelOutcome::Failed;
                    }
                    ApprovalActorIdentity person;
                    person.userId = r.leaderId;
                    person.username = r.leaderUsername;
                    person.name = r.leaderName;
                    person.department = r.departmentName;
                    person.title = r.leaderTitle;
                    person.displayText = kivsapproval::userDisplayText(r.leaderId, r.leaderUsername, r.leaderName);
                    QJsonObject copy = level;
                    copy.insert(QStringLiteral("actorRef"), r.leaderUsername);
                    // Every leader becomes a level of their own, so one configured level can add
                    // several to the output. A leader who already approves another level is merged
                    // or refused by this call.
                    if (!kivsapproval::appendResolvedWorkflowUserLevel(out, markers, copy, person, fromRequester, err,
                                                                       status))
                        return LevelOutcome::Failed;
                    placed = true;
                }
                // Nothing is placed when the requester is the only leader up to the match, for
                // example a department head who holds the title. That counts as skipped, not as an
                // error.
                return placed ? LevelOutcome::Resolved : LevelOutcome::Skipped;
            }
        }
        if (!preview) {
            fail(QStringLiteral("approval_level_title_missing"), 409);
            return LevelOutcome::Failed;
        }
        // The preview keeps the level under its title and attaches the leaders of the whole tenant
        // who hold it, so a reader can see who might have been meant although none was found in
        // the requester's chain.
        kivsSetErr(err, QString());
        kivsSetStatus(status, 200);
        level.insert(QStringLiteral("actorType"), QStringLiteral("approval_level_title"));
        level.insert(QStringLiteral("actorDisplayText"), kivsapproval::approvalTitleDisplayText(title));
        level.insert(QStringLiteral("actorCandidates"), kivsapproval::approvalLevelTitleCandidates(db, tenantId, title));
        level.insert(QStringLiteral("resolutionStatus"), QStringLiteral("missing"));
        out->append(level);
        return LevelOutcome::Placeholder;
    }
};

// The legacy policy of an approval type: {"policyId", "levels", "options"} or unchanged.
bool loadLegacyPolicy(QSqlDatabase db, const QString &corpId, qint64 tenantId, const QString &approvalType,
                      QJsonObject *policy, QString *err, int *status)
{
    KivsSql q(db,
              QStringLiteral("SELECT policy_id, levels_json, options_json FROM approval_policy WHERE tenant_id=? "
                             "AND corp_id=? AND approval_type=? AND enabled=1 LIMIT 1"),
              {tenantId, corpId, approvalType});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("approval_policy_query_failed:%1").arg(q.error()));
        kivsSetStatus(status, 500);
        return false;
    }
    // A row found gives an object with three keys, so it is not empty even if its levels are. The
    // caller can therefore use isEmpty() as the sign that no legacy policy exists.
    if (q.next())
        *policy = QJsonObject{{QStringLiteral("policyId"), q.value(0).toString()},
                              {QStringLiteral("levels"), kivsapproval::parseArray(q.value(1).toString())},
                              {QStringLiteral("options"), kivsapproval::parseObject(q.value(2).toString())}};
    return true;
}

} // namespace

namespace kivsapproval {

bool appendResolvedWorkflowUserLevel(QJsonArray *resolved, QList<ResolvedWorkflowActorMarker> *markers,
                                     QJsonObject level, const ApprovalActorIdentity &identity, bool fromRequester,
                                     QString *err, int *status)
{
    // The resolved person replaces the type and reference of the level. What the policy asked for
    // survives in configuredActorType and configuredActorRef, which the caller has set before and
    // the merge below reads.
    level.insert(QStringLiteral("actorType"), QStringLiteral("user"));
    level.insert(QStringLiteral("actorRef"), identity.username);
    level.insert(QStringLiteral("actorUserId"), QString::number(identity.userId));
    level.insert(QStringLiteral("actorUsername"), identity.username);
    level.insert(QStringLiteral("actorName"), identity.name);
    level.insert(QStringLiteral("actorDepartment"), identity.department);
    level.insert(QStringLiteral("actorTitle"), identity.title);
    level.insert(QStringLiteral("actorDisplayText"), userDisplayText(identity.userId, identity.username, identity.name));

    const QString userId = QString::number(identity.userId);
    for (const ResolvedWorkflowActorMarker &m : *markers) {
        if (m.userId != userId)
            continue;
        // A person named by the sender may not appear twice, whether the other entry was named as
        // well or comes from the policy: the sender could have chosen somebody else. Only two
        // levels that both come from the policy are merged.
        if (fromRequester || m.fromRequester) {
            kivsSetErr(err, QStringLiteral("approval_duplicate_approver"));
            kivsSetStatus(status, 400);
            return false;
        }
        const QJsonObject earlier = resolved->at(m.index).toObject();
        const bool laterLeads = configuredActorIsDepartmentLeader(level.value(QStringLiteral("configuredActorType")).toString());
        const bool earlierLeads =
            configuredActorIsDepartmentLeader(earlier.value(QStringLiteral("configuredActorType")).toString());
        // The merged level keeps the earlier position. If level 0 names a user and level 1 finds
        // the same person as department leader, the object of level 1 moves to position 0 and the
        // length stays 1. In all other combinations the earlier object stays.
        QJsonObject winner = laterLeads && !earlierLeads ? level : earlier;
        winner.insert(QStringLiteral("dedupedApprovalActor"), true);
        resolved->replace(m.index, winner);
        return true;
    }
    // size() is read before the append and is thus the index the level is about to get. Role
    // levels and placeholders are in the same array without a marker, so a marker's own position
    // says nothing about the index. A merge replaces in place, which keeps the stored indexes
    // valid.
    markers->append(ResolvedWorkflowActorMarker{userId, int(resolved->size()), fromRequester});
    resolved->append(level);
    return true;
}

bool departmentLeaderForConfiguredDepartment(QSqlDatabase db, qint64 tenantId, const QString &department,
                                             QString *leaderUsername, QString *err, int *status)
{
    // Returns the configured leader as it is; stepping up when that leader is the requester
    // happens only in leaderLevel.
    ConfiguredDepartmentLeader leader;
    if (!configuredDepartmentLeader(db, tenantId, department, &leader, err, status))
        return false;
    if (leaderUsername)
        *leaderUsername = leader.username;
    return true;
}

// How many approvers the sender must name for the workflow, against how many came: the log tells
// the sender's administrator what the request lacks (a cross-node send has two levels).
static void logMissingApprover(const QJsonArray &levels, qsizetype named)
{
    int needed = 0;
    // Uses the same limit of three and the same default type as resolveWorkflowLevelActors, so the
    // logged count agrees with what the resolution asks for.
    for (int i = 0; i < levels.size() && i < 3; ++i) {
        if (levelText(levels.at(i).toObject(), "actorType", "actor_type", QStringLiteral("role")) == kInitiatorCandidate)
            ++needed;
    }
    qWarning("approval plan missing_approver: the workflow has %d level(s), %d of them with an approver the sender "
             "names (approverUsernames), and %lld were named",
             int(std::min<qsizetype>(levels.size(), 3)), needed, qlonglong(named));
}

bool resolveWorkflowLevelActors(QSqlDatabase db, qint64 tenantId, qint64 requesterUserId, const QJsonArray &levels,
                                const QJsonObject &payload, QJsonArray *resolved, QString *err, int *status,
                                bool preview)
{
    const QJsonArray named = payloadLevels(payload);
    int cursor = 0;
    int skippedTitles = 0;
    QJsonArray out;
    QList<ResolvedWorkflowActorMarker> markers;
    LevelResolver resolver{db, tenantId, requesterUserId, preview, err, status};

    // The limit applies to configured levels, not to results, since a title level may expand into
    // several.
    for (int i = 0; i < levels.size() && i < 3; ++i) {
        QJsonObject level = levels.at(i).toObject();
        QString type = levelText(level, "actorType", "actor_type", QStringLiteral("role"));
        QString ref = levelText(level, "actorRef", "actor_ref", QStringLiteral("admin"));
        level.insert(QStringLiteral("configuredActorType"), type);
        level.insert(QStringLiteral("configuredActorRef"), ref);
        bool fromRequester = false;
        bool leaderByName = false;
        if (type == kInitiatorCandidate) {
            // Named entries are used up in order. With levels initiator, role, initiator and names
            // a and b, level 0 takes a and level 2 takes b. When the names run out, a real request
            // fails, while a preview keeps the slot open with no reference.
            if (cursor >= named.size()) {
                if (!preview) {
                    logMissingApprover(levels, named.size());
                    kivsSetErr(err, QStringLiteral("missing_approver"));
                    kivsSetStatus(status, 400);
                    return false;
                }
                level.insert(QStringLiteral("actorType"), kInitiatorCandidate);
                level.insert(QStringLiteral("actorRef"), QString());
                out.append(level);
                continue;
            }
            const QJsonObject chosen = named.at(cursor++).toObject();
            type = levelText(chosen, "actorType", "actor_type", QStringLiteral("user"));
            ref = levelText(chosen, "actorRef", "actor_ref", QString());
            fromRequester = true;
            // An entry that is itself an initiator slot names nobody, and no further list exists
            // to fill it from.
            if (type == kInitiatorCandidate)
                return badLevel(err, status);
        }

        if (type == QLatin1String("approval_level_title")) {
            const LevelOutcome o = resolver.titleLevel(level, ref, fromRequester, &out, &markers);
            if (o == LevelOutcome::Failed)
                return false;
            // Counted because a workflow whose title levels all fell away may rightly end without
            // any level.
            if (o == LevelOutcome::Skipped)
                ++skippedTitles;
            continue;
        }
        if (type == QLatin1String("role") || type == QLatin1String("admin")) {
            if (ref.isEmpty())
                return badLevel(err, status);
            // The level stays a role or admin level in the output, and no single person is fixed;
            // this only checks that someone besides the requester can take it.
            if (!resolver.roleLevelHasOtherDecider(type, ref))
                return false;
            level.insert(QStringLiteral("actorType"), type);
            level.insert(QStringLiteral("actorRef"), ref);
            out.append(level);
            continue;
        }
        if (type == QLatin1String("department_leader") || type == QLatin1String("specified_department_leader")) {
            QString leader;
            const LevelOutcome o = resolver.leaderLevel(type, ref, &leader);
            if (o == LevelOutcome::Failed)
                return false;
            if (o == LevelOutcome::Placeholder) {
                const bool own = type == QLatin1String("department_leader");
                level.insert(QStringLiteral("actorType"), type);
                level.insert(QStringLiteral("actorRef"), own ? QString() : ref);
                level.insert(QStringLiteral("actorDisplayText"),
                             own ? QStringLiteral("部门负责人未配置") : QStringLiteral("指定部门负责人未配置"));
                level.insert(QStringLiteral("resolutionStatus"), QStringLiteral("missing"));
                out.append(level);
                continue;
            }
            // A leader that was found continues as an ordinary user level, so the auditor role,
            // the requester check and the duplicate check below apply to leaders too. The flag
            // keeps an all-digit leader name from being read as an id.
            type = QStringLiteral("user");
            ref = leader;
            leaderByName = true;
        }
        if (type != QLatin1String("user"))
            return badLevel(err, status);
        // A level the policy update checked holds the person's user name, with their id beside it:
        // that name is looked up as a name only, so an all-digit name is never taken for another
        // auditor's id.
        const bool storedPerson = !fromRequester && !levelText(level, "actorUserId", "actor_user_id", QString()).isEmpty();
        ApprovalActorIdentity person;
        if (!resolver.userLevel(ref, &person, leaderByName || storedPerson))
            return false;
        if (!appendResolvedWorkflowUserLevel(&out, &markers, level, person, fromRequester, err, status))
            return false;
    }
    // An empty result is accepted only if title levels were skipped. A policy without any level
    // ends here as a bad one.
    if (out.isEmpty() && skippedTitles == 0)
        return badLevel(err, status);
    // Surplus names are refused, so the sender does not believe that somebody approves who was
    // never asked: two names for one initiator level give 400. When no level took a name, cursor
    // is 0 and the names are not compared.
    if (!preview && cursor > 0 && cursor != named.size()) {
        kivsSetErr(err, QStringLiteral("approval_approver_count_mismatch"));
        kivsSetStatus(status, 400);
        return false;
    }
    if (resolved)
        *resolved = out;
    return true;
}

bool resolveApprovalWorkflowPlan(QSqlDatabase db, const ApprovalRequester &requester, const QString &approvalType,
                                 const QJsonObject &payload, ApprovalWorkflowPlan *plan, QString *err, int *status,
                                 bool preview)
{
    const QString &corpId = requester.corpId;
    const qint64 tenantId = requester.tenantId;
    const qint64 requesterUserId = requester.userId;
    const QString scenario = workflowScenarioFor(approvalType, payload);
    const bool canonical = canonicalWorkflowScenario(scenario);

    QJsonObject base;
    QString source;
    struct Source {
        const char *scope;
        QString scenario;
        const char *name;
    };
    const Source sources[] = {{"enterprise", scenario, "enterprise_scenario"},
                              {"enterprise", QStringLiteral("default"), "enterprise_default"},
                              {"system", QStringLiteral("default"), "system_default"}};
    // The sources run from the most specific to the most general, and the first policy found wins
    // as a whole; levels of two sources are not mixed. A failed read ends the resolution, because
    // going on to the next source would treat a database error as an absent policy.
    for (const Source &s : sources) {
        if (!loadWorkflowPolicy(db, corpId, tenantId, QLatin1String(s.scope), s.scenario, &base, err, status))
            return false;
        if (!base.isEmpty()) {
            source = QLatin1String(s.name);
            break;
        }
    }
    // The older policy table is asked only for scenarios outside the canonical set, and only when
    // none of the three sources had a policy.
    if (base.isEmpty() && !canonical) {
        if (!loadLegacyPolicy(db, corpId, tenantId, approvalType, &base, err, status))
            return false;
        if (!base.isEmpty())
            source = QStringLiteral("legacy_approval_policy");
    }

    QJsonArray levels = base.value(QStringLiteral("levels")).toArray();
    if (source == QLatin1String("legacy_approval_policy") && !canonical) {
        const QJsonArray own = payloadLevels(payload);
        // Under a legacy policy, levels carried by the payload replace those of the policy, while
        // its id and options still come from base.
        if (!own.isEmpty()) {
            levels = own;
            source = QStringLiteral("legacy_payload");
        }
    }
    // Reached without any policy and also with one that has no levels. The built-in rule then asks
    // the sender to name every approver, as many as the scenario requires.
    if (levels.isEmpty()) {
        levels = repeatedInitiatorCandidateLevels(builtInRequiredApprovalLevelForScenario(scenario));
        source = QStringLiteral("built_in");
    }

    QJsonObject mandatory;
    if (!loadWorkflowPolicy(db, QString(), 0, QStringLiteral("system"), scenario, &mandatory, err, status))
        return false;
    if (mandatory.value(QStringLiteral("mandatory")).toBool()) {
        for (const QJsonValue &level : mandatory.value(QStringLiteral("levels")).toArray()) {
            // Mandatory levels go after the others and stop at three, the number that
            // resolveWorkflowLevelActors reads. One level of the policy and two mandatory ones
            // give exactly three.
            if (levels.size() >= 3)
                break;
            levels.append(level);
        }
        source += QStringLiteral("+system_mandatory");
    }

    QJsonArray resolved;
    if (!resolveWorkflowLevelActors(db, tenantId, requesterUserId, levels, payload, &resolved, err, status, preview))
        return false;

    // A null plan makes the call a pure check: all lookups and rules run, and only the verdict,
    // err and status come back.
    if (plan) {
        plan->scenario = scenario;
        plan->policySource = source;
        plan->policyId = base.value(QStringLiteral("policyId")).toString();
        plan->levels = resolved;
        plan->options = base.value(QStringLiteral("options")).toObject();
        // The snapshot holds the resolved levels with their people, not the configured ones, and
        // each level still carries its configured type and reference. A later change of the policy
        // does not alter it.
        plan->policySnapshot = QJsonObject{{QStringLiteral("approvalScenario"), plan->scenario},
                                           {QStringLiteral("approvalType"), approvalType},
                                           {QStringLiteral("policySource"), plan->policySource},
                                           {QStringLiteral("policyId"), plan->policyId},
                                           {QStringLiteral("levels"), plan->levels},
                                           {QStringLiteral("options"), plan->options}};
    }
    return true;
}

} // namespace kivsapproval

bool KivsApprovalPolicyService::validateTaskSendApprovalWorkflow(const QString &corpId, qint64 tenantId,
                                                                 qint64 requesterUserId, const QJsonObject &payload,
                                                                 QString *err, int *status) const
{
    // Runs the complete resolution and drops the plan, so this check applies the same rules as the
    // resolution that produces one.
    return kivsapproval::resolveApprovalWorkflowPlan(m_db, {corpId, tenantId, requesterUserId},
                                                     QStringLiteral("task.send"), payload, nullptr, err, status);
}
