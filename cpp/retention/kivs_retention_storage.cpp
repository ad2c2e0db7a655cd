// Tenant storage policy (quota and the four day counts copied onto new tasks) and the storage
// status that shows how a tenant's bytes are accounted for. The policy row is the
// administration's: a change is written through kivsWriteTenantStoragePolicy.
#include "retention/kivs_storage_cleanup.h"
#include "retention/kivs_retention_request.h"

#include "admin/kivs_admin_tenants.h"
#include "base/kivs_error.h"
#include "base/kivs_time.h"
#include "content/kivs_content_cleanup.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_tenant.h"
#include "storage/kivs_storage_capacity.h"

using namespace kivs_retention;

namespace {

// The match is exact and case-sensitive, and says nothing about the kind of actor. Each caller
// therefore pairs it with an actor type or a tenant id, because a platform administrator and a
// tenant administrator both carry the role "admin".
bool isAdmin(const AuthUser &user)
{
    return user.role == QLatin1String("admin");
}

bool platformAdmin(const AuthUser &user)
{
    return user.actorType == KivsActorType::Platform && isAdmin(user);
}

// Byte counts travel through these JSON objects as decimal strings, because a JSON number held as
// a double is exact only up to 2^53. Both forms are read here: "1500" and 1500 each give 1500. A
// missing member or a string that is not a number gives 0.
qint64 int64Of(const QJsonValue &v)
{
    return v.isString() ? v.toString().toLongLong() : static_cast<qint64>(v.toDouble());
}

// One policy row, held as read and again as it should become. Both are filled by position, so the
// order of the fields must match the SELECT in storagePolicyMod. The four day counts are all int,
// and the compiler would not notice two of them swapped.
struct Policy {
    qint64 quota = 0;
    int incompleteUploadDays = 0;
    int pendingApprovalFileDays = 0;
    int completedFileDays = 0;
    int crossNodeCapacityWaitDays = 0;
};

} // namespace

// The configuration is held by reference and must outlive the service. m_db is a QSqlDatabase
// handle, so its copy works on the caller's connection and does not open another.
KivsStorageCleanupService::KivsStorageCleanupService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config), m_db(db), m_access(config, db)
{
}

bool KivsStorageCleanupService::requireCleanupAdmin(const AuthUser &user, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    // Platform actors are excluded even if they carry a tenant id. On a single-tenant node a
    // platform "admin" therefore fails both tests and gets 403.
    if (user.actorType != KivsActorType::Platform && user.tenantId > 0 && isAdmin(user))
        return true;
    if (platformAdmin(user) && m_config.tenant.mode == KivsTenantMode::Multi)
        return true;
    return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
}

bool KivsStorageCleanupService::resolveStorageTenant(const AuthUser &user, const QString &requestedCorpId,
                                                QString *corpId, qint64 *tenantId, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    // Only a platform administrator on a multi-tenant node may choose a tenant. Anyone else,
    // including a platform administrator on a single-tenant node, falls through to the own-tenant
    // rules below and needs a tenant id of at least 1.
    if (m_config.tenant.mode == KivsTenantMode::Multi && platformAdmin(user)) {
        // There is no default tenant in this branch: a corpId that is absent or only blanks is a
        // 400, so a platform request cannot land on a tenant nobody named.
        const QString corp = requestedCorpId.trimmed();
        if (corp.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_corp_id"), 400);
        QString dbErr;
        // The result has three meanings: below 0 the lookup itself failed (500), 0 means no such
        // active tenant (404), and a positive value is the tenant id. The outputs are set only in
        // the last case.
        const qint64 id = kivsActiveTenantId(m_db, corp, &dbErr);
        if (id < 0)
            return kivsFailed(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(dbErr), 500);
        if (id == 0)
            return kivsFailed(err, status, QStringLiteral("tenant_not_found"), 404);
        *corpId = corp;
        *tenantId = id;
        return true;
    }
    if (!isAdmin(user) || user.tenantId < 1)
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    // A caller without a corpId takes the one configured for the node.
    const QString own = user.corpId.isEmpty() ? m_config.tenant.corpId : user.corpId;
    // An empty request means the caller's own tenant. A different corpId is refused rather than
    // ignored, so nobody receives their own tenant's data in the belief that it is another's.
    if (!requestedCorpId.isEmpty() && requestedCorpId != own)
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    *corpId = own;
    *tenantId = user.tenantId;
    return true;
}

// Reads the policy row of the tenant that resolveStorageTenant settles on. An empty object means
// failure, with the reason in err and status. storagePolicyMod also uses this method to build its
// answer.
QJsonObject KivsStorageCleanupService::storagePolicy(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveStorageTenant(user, reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId, err,
                              status))
        return {};
    // The row must match both the tenant id and the corpId. A pair that disagrees finds nothing
    // and ends as a 404.
    KivsSql q(m_db,
              QStringLiteral("SELECT corp_id, tenant_id, quota_bytes, incomplete_upload_days, "
                             "pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days, "
                             "created_at, updated_at FROM tenant_storage_policy WHERE tenant_id=? AND corp_id=? LIMIT 1"),
              {tenantId, corpId});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("storage_policy_query_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFail(err, status, QStringLiteral("storage_policy_not_found"), 404);
    kivsSetStatus(status, 200);
    // The 64-bit id and quota go out as strings to keep their exact value. The day counts and
    // timestamps are small enough for plain JSON numbers.
    return {
        {QStringLiteral("corpId"), q.value(0).toString()},
        {QStringLiteral("tenantId"), QString::number(q.value(1).toLongLong())},
        {QStringLiteral("storageQuotaBytes"), QString::number(q.value(2).toLongLong())},
        {QStringLiteral("incompleteUploadDays"), q.value(3).toInt()},
        {QStringLiteral("pendingApprovalFileDays"), q.value(4).toInt()},
        {QStringLiteral("completedFileDays"), q.value(5).toInt()},
        {QStringLiteral("crossNodeCapacityWaitDays"), q.value(6).toInt()},
        {QStringLiteral("createdAt"), q.value(7).toLongLong()},
        {QStringLiteral("updatedAt"), q.value(8).toLongLong()},
    };
}

// Changes the policy in steps: read the current row, lay the request over it, check the merged
// result, write it, and read it back. A request may name just the members it wants to change.
QJsonObject KivsStorageCleanupService::storagePolicyMod(const AuthUser &user, const QJsonObject &body, QString *err,
                                                   int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveStorageTenant(user, reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId, err,
                              status))
        return {};
    const bool multi = m_config.tenant.mode == KivsTenantMode::Multi;
    // The quota belongs to whoever runs the node: the platform administrator when it serves
    // several tenants, the tenant's own administrator when it serves one. A tenant administrator
    // on a multi-tenant node can still change the day counts.
    const bool mayChangeQuota = (multi && platformAdmin(user))
        || (!multi && user.actorType == KivsActorType::Tenant && user.tenantId > 0 && isAdmin(user));
    Policy now;
    {
        // The inner scope destroys this query before the write below uses the same connection.
        KivsSql q(m_db,
                  QStringLiteral("SELECT quota_bytes, incomplete_upload_days, pending_approval_file_days, "
                                 "completed_file_days, cross_node_capacity_wait_days FROM tenant_storage_policy WHERE "
                                 "tenant_id=? AND corp_id=? LIMIT 1"),
                  {tenantId, corpId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("storage_policy_query_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("storage_policy_not_found"), 404);
        now = {q.value(0).toLongLong(), q.value(1).toInt(), q.value(2).toInt(), q.value(3).toInt(),
               q.value(4).toInt()};
    }
    // A member absent from the body keeps its stored value. With stored days 3, 7, 5 and 14, a
    // body holding only completedFileDays 10 gives 3, 7, 10 and 14.
    const Policy next{reqInt64(body, QStringLiteral("storageQuotaBytes"), now.quota),
                      reqInt(body, QStringLiteral("incompleteUploadDays"), now.incompleteUploadDays),
                      reqInt(body, QStringLiteral("pendingApprovalFileDays"), now.pendingApprovalFileDays),
                      reqInt(body, QStringLiteral("completedFileDays"), now.completedFileDays),
                      reqInt(body, QStringLiteral("crossNodeCapacityWaitDays"), now.crossNodeCapacityWaitDays)};
    const auto within = [](int v, int hi) { return v >= 1 && v <= hi; };
    // The merged values are checked, not just those sent, so a stored value out of range also
    // blocks a change to another member. Both bounds are inclusive: incompleteUploadDays accepts 1
    // and 7 but refuses 0 and 8.
    if (!within(next.incompleteUploadDays, 7) || !within(next.pendingApprovalFileDays, 30)
        || !within(next.completedFileDays, 30) || !within(next.crossNodeCapacityWaitDays, 30) || next.quota <= 0)
        return kivsFail(err, status, QStringLiteral("bad_storage_policy"), 400);
    // Sending the unchanged quota is accepted, so a tenant administrator can return a whole policy
    // with only its day counts edited.
    if (!mayChangeQuota && body.contains(QStringLiteral("storageQuotaBytes")) && next.quota != now.quota)
        return kivsFail(err, status, QStringLiteral("storage_quota_requires_node_admin"), 403);
    const KivsTenantStoragePolicy written{mayChangeQuota ? next.quota : now.quota, next.incompleteUploadDays,
                                          next.pendingApprovalFileDays, next.completedFileDays,
                                          next.crossNodeCapacityWaitDays};
    int rows = 0;
    QString dbErr;
    if (!kivsWriteTenantStoragePolicy(m_db, tenantId, corpId, written, kivsNowSecs(), &rows, &dbErr))
        return kivsFail(err, status, QStringLiteral("storage_policy_update_failed:%1").arg(dbErr), 500);
    // A write that reports no row gets the same 404 as a row missing at the first read.
    if (rows < 1)
        return kivsFail(err, status, QStringLiteral("storage_policy_not_found"), 404);
    // The answer is read back from the table, so it shows what was stored, including the
    // timestamps. The resolved corpId is passed on, so a platform administrator's second lookup
    // names the same tenant.
    return storagePolicy(user, QJsonObject{{QStringLiteral("corpId"), corpId}}, err, status);
}

// Works for the caller's own tenant only and takes no corpId. The answer is built up in one
// object: capacity figures first, then the last plan, then the newest inventory scan and the
// accounting derived from all three.
QJsonObject KivsStorageCleanupService::storageStatus(const AuthUser &user, QString *err, int *status) const
{
    if (!m_access.requireAdmin(user, err, status))
        return {};
    QString capacityErr;
    QJsonObject out = KivsStorageCapacity(m_config, m_db).statusForTenant(user.tenantId, &capacityErr);
    if (!capacityErr.isEmpty())
        return kivsFail(err, status, capacityErr, 500);
    const QString corpId = user.corpId.isEmpty() ? m_config.tenant.corpId : user.corpId;
    out[QStringLiteral("corpId")] = corpId;

    QString planErr;
    const QJsonObject plan = KivsContentCleanup(m_config, m_db).cleanupPlanStatus(QString(), user.tenantId, corpId,
                                                                                  &planErr);
    // Having no plan yet is a normal state, not an error. The plan object then stays empty and its
    // byte counts read as 0 in the accounting below.
    if (!planErr.isEmpty() && planErr != QLatin1String("cleanup_plan_not_found"))
        return kivsFail(err, status, planErr, 500);
    if (!plan.isEmpty())
        out[QStringLiteral("lastCleanupPlan")] = plan;

    // The status is set before the inventory query because both returns below it are successful
    // answers.
    kivsSetStatus(status, 200);
    KivsSql q(m_db,
              QStringLiteral("SELECT scan_id, state, tracked_bytes, untracked_protected_bytes, conflict_bytes, "
                             "rows_scanned, updated_at, finished_at FROM storage_inventory_scan WHERE tenant_id=? AND "
                             "corp_id=? ORDER BY id DESC LIMIT 1"),
              {user.tenantId, corpId});
    // Without a scan row the answer leaves out storageInventory and storageAccounting, so a reader
    // must treat both as optional.
    if (!q.ok() || !q.next())
        return out;
    const QString scanState = q.value(1).toString();
    out[QStringLiteral("storageInventory")] = QJsonObject{
        {QStringLiteral("scanId"), q.value(0).toString()},
        {QStringLiteral("state"), scanState},
        {QStringLiteral("registeredBytes"), QString::number(q.value(2).toLongLong())},
        {QStringLiteral("untrackedProtectedBytes"), QString::number(q.value(3).toLongLong())},
        {QStringLiteral("conflictBytes"), QString::number(q.value(4).toLongLong())},
        {QStringLiteral("rowsScanned"), q.value(5).toInt()},
        {QStringLiteral("updatedAt"), q.value(6).toLongLong()},
        {QStringLiteral("finishedAt"), q.value(7).toLongLong()},
    };
    // These three come from the capacity figures already in the object, not from the scan row. The
    // untrackedProtectedBytes of storageAccounting can therefore differ from the member of the
    // same name in storageInventory.
    const qint64 registered = int64Of(out.value(QStringLiteral("registeredArtifactBytes")));
    const qint64 inventoryProtected = int64Of(out.value(QStringLiteral("inventoryProtectedBytes")));
    const qint64 used = int64Of(out.value(QStringLiteral("usedBytes")));
    // completeScan needs a "ready" inventory and no plan still "building"; a missing plan does not
    // hold it back. otherBytes is what the known parts leave over: used 1000, registered 700 and
    // protected 200 give 100. With used 800 the difference is -100 and is reported as 0, since the
    // figures need not add up.
    out[QStringLiteral("storageAccounting")] = QJsonObject{
        {QStringLiteral("completeScan"), scanState == QLatin1String("ready")
                                             && plan.value(QStringLiteral("state")).toString() != QLatin1String("building")},
        {QStringLiteral("registeredBytes"), QString::number(registered)},
        {QStringLiteral("reclaimableBytes"), QString::number(int64Of(plan.value(QStringLiteral("candidateBytes"))))},
        {QStringLiteral("businessProtectedBytes"),
         QString::number(int64Of(plan.value(QStringLiteral("protectedBytes"))))},
        {QStringLiteral("untrackedProtectedBytes"), QString::number(inventoryProtected)},
        {QStringLiteral("otherBytes"), QString::number(std::max<qint64>(0, used - registered - inventoryProtected))},
    };
    return out;
}
