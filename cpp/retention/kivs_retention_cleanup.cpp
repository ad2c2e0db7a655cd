// Content clean-up control: an administrator's dry run (expiry sweep, then the tenant's manual
// plan), the execution of a ready plan behind a confirmation phrase, and the status of the
// tenant's plans and inventory. The plans themselves are KivsContentCleanup's; the dry run and
// the execution hold the content-lifecycle mutex, so they never overlap the scheduled pass.
#include "retention/kivs_storage_cleanup.h"
#include "retention/kivs_retention_lifecycle.h"
#include "retention/kivs_retention_request.h"

#include "base/kivs_error.h"
#include "content/kivs_content_cleanup.h"
#include "db/kivs_db_sql.h"

#include <QJsonArray>
#include <QMutexLocker>

#include <algorithm>

using namespace kivs_retention;

namespace {

const QString kConfirmation = QStringLiteral("SSKQSMR_AFODGAPW_HRIDXEE_EDLVLWJ");

QString actorOf(const AuthUser &user)
{
    return QStringLiteral("%1:%2").arg(user.username, kivsActorTypeName(user.actorType));
}

int pages(const QJsonObject &body)
{
    return reqInt(body, QStringLiteral("maxPages"), 5);
}

int pageSize(const QJsonObject &body)
{
    return reqInt(body, QStringLiteral("pageSize"), 1000);
}

} // namespace

QJsonObject KivsStorageCleanupService::contentCleanupDryRun(const AuthUser &user, const QJsonObject &body, QString *err,
                                                       int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!requireCleanupAdmin(user, err, status)
        || !resolveStorageTenant(user, reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId, err,
                                 status))
        return {};
    QMutexLocker lock(&contentLifecycleMutationMutex());
    QString e;
    if (!prepareContentLifecycleScanWithRetry(m_config, m_db, &e))
        return kivsFail(err, status, e, 500);
    const QJsonObject plan = KivsContentCleanup(m_config, m_db)
                                 .prepareCleanupPlan(QStringLiteral("manual"), pageSize(body), pages(body),
                                                     actorOf(user), tenantId, corpId, &e);
    if (!e.isEmpty())
        return kivsFail(err, status, e, e == QLatin1String("cleanup_plan_already_running") ? 409 : 500);
    kivsSetStatus(status, 200);
    return plan;
}

QJsonObject KivsStorageCleanupService::contentCleanupExecute(const AuthUser &user, const QJsonObject &body, QString *err,
                                                        int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!requireCleanupAdmin(user, err, status)
        || !resolveStorageTenant(user, reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId, err,
                                 status))
        return {};
    QMutexLocker lock(&contentLifecycleMutationMutex());
    if (reqString(body, QStringLiteral("confirmation"), QString()) != kConfirmation)
        return kivsFail(err, status, QStringLiteral("cleanup_confirmation_required"), 400);
    const QString planId = reqString(body, QStringLiteral("planId"), QString());
    if (planId.isEmpty())
        return kivsFail(err, status, QStringLiteral("cleanup_plan_id_required"), 400);
    QString e;
    const QJsonObject result = KivsContentCleanup(m_config, m_db)
                                   .executeCleanupPlan(planId, pageSize(body), pages(body), actorOf(user), tenantId,
                                                       corpId, &e);
    if (!e.isEmpty()) {
        int code = 500;
        if (e == QLatin1String("cleanup_plan_not_found"))
            code = 404;
        else if (e == QLatin1String("cleanup_plan_tenant_mismatch"))
            code = 403;
        else if (e == QLatin1String("cleanup_plan_not_ready") || e == QLatin1String("cleanup_plan_not_executable"))
            code = 409;
        return kivsFail(err, status, e, code);
    }
    kivsSetStatus(status, 200);
    return result;
}

QJsonObject KivsStorageCleanupService::contentCleanupStatus(const AuthUser &user, const QJsonObject &body, QString *err,
                                                       int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!requireCleanupAdmin(user, err, status)
        || !resolveStorageTenant(user, reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId, err,
                                 status))
        return {};
    const int limit = std::clamp(reqInt(body, QStringLiteral("limit"), 20), 1, 100);
    const QString jobKey = QStringLiteral("content_lifecycle:tenant:%1").arg(tenantId);
    QStringList planIds;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT plan_id FROM maintenance_cleanup_plan WHERE job_key=? AND tenant_id=? AND "
                                 "corp_id=? ORDER BY id DESC LIMIT ?"),
                  {jobKey, tenantId, corpId, limit});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("cleanup_status_query_failed:%1").arg(q.error()), 500);
        while (q.next())
            planIds << q.value(0).toString();
    }
    const KivsContentCleanup content(m_config, m_db);
    QJsonArray rows;
    for (const QString &planId : planIds) {
        QString e;
        const QJsonObject plan = content.cleanupPlanStatus(planId, tenantId, corpId, &e);
        if (!e.isEmpty())
            return kivsFail(err, status, e, 500);
        rows.append(plan);
    }
    QJsonObject inventory;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT scan_id, state, rows_scanned, tracked_bytes, untracked_protected_bytes, "
                                 "conflict_bytes, COALESCE(error_code, ''), created_at, updated_at, "
                                 "COALESCE(finished_at, 0) FROM storage_inventory_scan WHERE tenant_id=? AND corp_id=? "
                                 "ORDER BY id DESC LIMIT 1"),
                  {tenantId, corpId});
        if (q.ok() && q.next()) {
            inventory = {
                {QStringLiteral("scanId"), q.value(0).toString()},
                {QStringLiteral("state"), q.value(1).toString()},
                {QStringLiteral("rowsScanned"), q.value(2).toInt()},
                {QStringLiteral("trackedBytes"), QString::number(q.value(3).toLongLong())},
                {QStringLiteral("untrackedProtectedBytes"), QString::number(q.value(4).toLongLong())},
                {QStringLiteral("conflictBytes"), QString::number(q.value(5).toLongLong())},
                {QStringLiteral("errorCode"), q.value(6).toString()},
                {QStringLiteral("createdAt"), q.value(7).toLongLong()},
                {QStringLiteral("updatedAt"), q.value(8).toLongLong()},
                {QStringLiteral("finishedAt"), q.value(9).toLongLong()},
            };
        }
    }
    const QString scanState = inventory.value(QStringLiteral("state")).toString();
    QString lifecycleState = QStringLiteral("reconciling");
    if (!inventory.isEmpty())
        lifecycleState = scanState == QLatin1String("ready") ? QStringLiteral("active") : scanState;
    kivsSetStatus(status, 200);
    return {
        {QStringLiteral("enabled"), contentLifecycleServiceEnabled(m_config, m_db)},
        {QStringLiteral("legacyCleanupEnabled"), false},
        {QStringLiteral("jobKey"), jobKey},
        {QStringLiteral("corpId"), corpId},
        {QStringLiteral("tenantId"), QString::number(tenantId)},
        {QStringLiteral("lifecycleState"), lifecycleState},
        {QStringLiteral("inventory"), inventory},
        {QStringLiteral("currentPlan"), rows.isEmpty() ? QJsonObject() : rows.first().toObject()},
        {QStringLiteral("rows"), rows},
        {QStringLiteral("total"), rows.size()},
    };
}
