// The scheduled content-lifecycle pass, the last step of every maintenance pass: the expiry sweep,
// then per tenant a background cleanup plan (or the administrator's plan in force), built and
// executed within bounded pages. Writes through the sweep and KivsContentCleanup
// (maintenance_cleanup_plan and its items).
#include "retention/kivs_storage_cleanup.h"
#include "retention/kivs_retention_lifecycle.h"

#include "base/kivs_error.h"
#include "content/kivs_content_cleanup.h"
#include "content/kivs_content_inventory.h"
#include "db/kivs_db_sql.h"

#include <QDebug>
#include <QMutexLocker>

namespace {

constexpr int kPageSize = 1000;
constexpr int kPageCount = 5;

struct Tenant {
    qint64 id = 0;
    QString corpId;
};

} // namespace

int KivsStorageCleanupService::runScheduledContentLifecycleCleanup(QString *err) const
{
    if (!contentLifecycleServiceEnabled(m_config, m_db))
        return 0;
    QMutexLocker lock(&contentLifecycleMutationMutex());
    if (!prepareContentLifecycleScanWithRetry(m_config, m_db, err))
        return -1;
    QList<Tenant> tenants;
    {
        KivsSql q(m_db, QStringLiteral("SELECT id, corp_id FROM tenant_corp ORDER BY id"));
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("cleanup_scheduler_tenant_query_failed:%1").arg(q.error()));
            return -1;
        }
        while (q.next())
            tenants.append({q.value(0).toLongLong(), q.value(1).toString()});
    }
    const QString actor = QStringLiteral("scheduler:%1").arg(m_config.nodeId);
    // Both volumes are walked at most once for the whole pass, when the first tenant's inventory
    // needs them; each tenant's inventory takes its share.
    const std::shared_ptr<const KivsInventoryWalk> walk = KivsStorageInventory(m_config, m_db).walkInventoryRoots();
    int count = 0;
    QString firstError;
    // One tenant's failure is logged and kept; the tenants after it still get their pass.
    const auto failed = [&](const Tenant &t, const QString &e) {
        qWarning("content lifecycle pass failed tenant_id=%lld corp_id=%s err=%s", t.id, qUtf8Printable(t.corpId),
                 qUtf8Printable(e));
        if (firstError.isEmpty())
            firstError = e;
    };
    for (const Tenant &t : tenants) {
        const KivsContentCleanup content(m_config, m_db);
        QString e;
        QJsonObject plan = content.prepareCleanupPlan(QStringLiteral("background"), kPageSize, kPageCount, actor,
                                                      t.id, t.corpId, &e, walk.get());
        if (e == QLatin1String("cleanup_plan_already_running")) {
            // The tenant's plan in force is an administrator's: a dry run nobody executed, or one
            // left building or executing. It holds the tenant's clean-up back only until it is
            // executed, so the pass carries it on as its own: the build goes on where it stopped
            // and every item is revalidated when it is released. No dry run or execution runs
            // meanwhile (the mutation mutex), so this continues that very plan.
            e.clear();
            plan = content.prepareCleanupPlan(QStringLiteral("manual"), kPageSize, kPageCount, actor, t.id, t.corpId,
                                              &e, walk.get());
            if (e.isEmpty())
                qInfo("content lifecycle pass carries on an administrator's plan tenant_id=%lld plan_id=%s state=%s",
                      t.id, qUtf8Printable(plan.value(QStringLiteral("planId")).toString()),
                      qUtf8Printable(plan.value(QStringLiteral("state")).toString()));
        }
        if (!e.isEmpty()) {
            failed(t, e);
            continue;
        }
        ++count;
        const QString state = plan.value(QStringLiteral("state")).toString();
        if (state != QLatin1String("ready") && state != QLatin1String("executing"))
            continue;
        content.executeCleanupPlan(plan.value(QStringLiteral("planId")).toString(), kPageSize, kPageCount, actor,
                                   t.id, t.corpId, &e);
        if (!e.isEmpty())
            failed(t, e);
    }
    if (!firstError.isEmpty()) {
        kivsSetErr(err, firstError);
        return count == 0 ? -1 : count;
    }
    return count;
}
