// The module administration of a tenant: the management scope, the capabilities view and the
// module event search.
#include "modules/kivs_module_capability.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_tenant.h"
#include "permission/kivs_permission_check.h"

#include <QJsonArray>

#include <algorithm>

using namespace kivsmodules;

namespace {

// Answers the two read-only module administration requests and holds the gate they share.
// `capabilities` and `eventsSearch` both start with `resolveTenantScope`, which checks the
// permission, settles the corp and yields the tenant id that the later reads are bound to. When it
// refuses, they return an empty object and leave its error and status in the out-parameters. After
// that, `capabilities` collects the effective states, while `eventsSearch` runs a count and a page
// query built on one shared condition.
const QString kModuleManage = QStringLiteral("module:manage");

// The corp a module request names: the body's "corpId" as a string (trimmed) or a number (its
// integer digits), else the caller's own, else the configured one; never empty.
QString requestedCorpId(const KivsConfig &config, const AuthUser &user, const QJsonObject &body)
{
    const QString own = user.corpId.isEmpty() ? kivsConfiguredCorpId(config) : user.corpId;
    const QString corp = kivsReqString(body, QStringLiteral("corpId"), own);
    // Covers a body read that comes out empty, so the scope check never compares an empty corp
    // with the caller's own.
    return corp.isEmpty() ? kivsConfiguredCorpId(config) : corp;
}

// The event page's "pageRow": a readable whole number clamped to 1..200, else 20.
int eventPageRow(const QJsonObject &body)
{
    constexpr int kDefault = 20;
    // An explicit 0 becomes 1 and 1000 becomes 200. The lower bound matters because SQLite takes a
    // negative LIMIT as no limit at all.
    return std::clamp(kivsReqInt(body, QStringLiteral("pageRow"), kDefault), 1, 200);
}

// Reads the columns by position, so the order 0 to 6 must match the SELECT list in `eventsSearch`,
// and the query must already stand on a row.
QJsonObject eventRow(KivsSql &q)
{
    const QString moduleKey = q.value(0).toString();
    const ModuleDef *def = moduleByKey(moduleKey);
    const QString reasonCode = q.value(3).toString();
    // A key that is not in the catalogue serves as its own label. Details are sanitised here as
    // well as on writing, so the answer does not depend on how the row was stored.
    return QJsonObject{
        {QStringLiteral("moduleKey"), moduleKey},
        {QStringLiteral("moduleLabel"), def ? def->label : moduleKey},
        {QStringLiteral("eventType"), safeDisplayText(q.value(1).toString(), QStringLiteral("module.event"))},
        {QStringLiteral("status"), safeDisplayText(q.value(2).toString(), QStringLiteral("unknown"))},
        {QStringLiteral("reasonCode"), reasonCode},
        {QStringLiteral("reasonText"), safeReasonText(reasonCode, QString())},
        {QStringLiteral("actorUsername"), q.value(4).toString()},
        {QStringLiteral("details"), sanitizeModuleJson(parseJsonObject(q.value(5).toString()))},
        {QStringLiteral("createdAt"), q.value(6).toLongLong()},
    };
}

} // namespace

bool KivsModuleCapabilityService::resolveTenantScope(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                                     qint64 *tenantId, QString *err, int *status) const
{
    // Status starts at 200 and each refusal below overwrites it, so a successful caller has
    // nothing to set.
    kivsSetStatus(status, 200);
    QString permissionErr;
    if (!kivsHasPermission(m_config, m_db, user, kModuleManage, &permissionErr))
        return kivsFailed(err, status, permissionErr.isEmpty() ? QStringLiteral("permission_denied") : permissionErr,
                          403);
    const QString corp = requestedCorpId(m_config, user, body);

    qint64 scopedTenant = 0;
    // Both conditions must hold. A platform actor on a node in another tenant mode takes the other
    // branch and is bound to the own corp like everybody else.
    if (user.actorType == KivsActorType::Platform && m_config.tenant.mode == KivsTenantMode::Multi) {
        QString dbErr;
        scopedTenant = kivsActiveTenantId(m_db, corp, &dbErr);
        // A negative id means the lookup itself failed, 0 that no active tenant has this corp; the
        // two stay apart as 500 and 404.
        if (scopedTenant < 0)
            return kivsFailed(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(dbErr), 500);
        if (scopedTenant == 0)
            return kivsFailed(err, status, QStringLiteral("tenant_not_found"), 404);
    } else {
        // A tenant administrator only ever speaks for the own corp.
        if (corp != user.corpId || user.tenantId <= 0)
            return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
        scopedTenant = user.tenantId;
    }
    // Written only after every check has passed, so a refused caller's variables keep their
    // earlier values.
    if (corpId)
        *corpId = corp;
    if (tenantId)
        *tenantId = scopedTenant;
    return true;
}

QJsonObject KivsModuleCapabilityService::capabilities(const AuthUser &user, const QJsonObject &body, QString *err,
                                                      int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveTenantScope(user, body, &corpId, &tenantId, err, status))
        return {};
    const QMap<QString, QJsonObject> states = effectiveModuleStates(tenantId);
    // The map is sorted by key, so the loop walks the catalogue to give the modules their fixed
    // order.
    QJsonArray modules;
    for (const ModuleDef &def : moduleCatalog())
        modules.append(states.value(def.key));
    // Decimal text keeps every digit of a 64-bit id for JSON readers that hold numbers as doubles.
    return QJsonObject{{QStringLiteral("corpId"), corpId},
                       {QStringLiteral("tenantId"), QString::number(tenantId)},
                       {QStringLiteral("modules"), modules}};
}

QJsonObject KivsModuleCapabilityService::eventsSearch(const AuthUser &user, const QJsonObject &body, QString *err,
                                                      int *status) const
{
    qint64 tenantId = 0;
    if (!resolveTenantScope(user, body, nullptr, &tenantId, err, status))
        return {};
    const QString moduleKey = kivsReqString(body, QStringLiteral("moduleKey"));
    // A negative index is kept in the answer; SQLite reads a negative OFFSET as 0 (the first page).
    const int pageIdx = kivsReqInt(body, QStringLiteral("pageIdx"), 0);
    const int pageRow = eventPageRow(body);

    // The count and the page query share this text and `binds`, so the total always has the same
    // filter as the rows. A condition added here needs its bind value in the same position.
    QString where = QStringLiteral(" FROM module_audit_event WHERE tenant_id=?");
    QVariantList binds{tenantId};
    if (!moduleKey.isEmpty()) {
        where += QStringLiteral(" AND module_key=?");
        binds << moduleKey;
    }
    KivsSql count(m_db, QStringLiteral("SELECT COUNT(*)") + where, binds);
    if (!count.ok() || !count.next())
        return kivsFail(err, status, QStringLiteral("module_event_count_failed:%1").arg(count.error()), 500);
    const int total = count.value(0).toInt();
    count.finish();

    // `created_at` holds whole seconds, so `id` orders events of the same second and keeps pages
    // stable. With `pageRow` 20 and `pageIdx` 2 the offset is 40. The product is taken in 64 bits,
    // since 200 rows times index 20000000 exceeds an int.
    KivsSql page(m_db,
                 QStringLiteral("SELECT module_key, event_type, status, COALESCE(reason_code,''), "
                                "COALESCE(actor_username,''), COALESCE(details_json,'{}'), created_at")
                     + where + QStringLiteral(" ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?"),
                 binds + QVariantList{pageRow, qint64(pageRow) * pageIdx});
    if (!page.ok())
        return kivsFail(err, status, QStringLiteral("module_event_query_failed:%1").arg(page.error()), 500);
    QJsonArray rows;
    while (page.next())
        rows.append(eventRow(page));
    return kivsPageData(total, pageIdx, pageRow, rows);
}
