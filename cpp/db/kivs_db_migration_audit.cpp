/*
 * Finds the corp and tenant scopes that hold retired object-storage backends and files one audit
 * record for a scope. The scopes are read before the rows are blanked, because the filter looks at
 * the columns that the blanking clears. Both functions use the caller's connection and begin no
 * transaction, so the records stand or fall with the caller's own changes.
 */
#include "db/kivs_db_migration_audit.h"

#include "base/kivs_error.h"
#include "db/kivs_db_audit.h"
#include "db/kivs_db_migration_support.h"
#include "db/kivs_db_tenant.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QtGlobal>

namespace kivsmig {

bool readRetiredBackendScopes(QSqlDatabase db, bool configuredOnly, QList<RetiredBackendScope> *scopes,
                              QString *driverErr)
{
    // A set flag alone makes a row count, and a NULL flag reads as 0. The rollback sanitiser's
    // UPDATE repeats this condition, and the two must stay equal for the counts to match the rows
    // cleared.
    const QString filter = configuredOnly
        ? QStringLiteral(" WHERE backend.endpoint IS NOT NULL OR backend.bucket IS NOT NULL OR backend.region IS NOT "
                         "NULL OR backend.access_key IS NOT NULL OR backend.secret_key IS NOT NULL OR "
                         "COALESCE(backend.secret_key_set, 0)<>0 OR COALESCE(backend.enabled, 0)<>0")
        : QString();
    QSqlQuery q(db);
    // The left join keeps rows whose corp has no tenant. Two rows naming tenant 5 and one with no
    // tenant, in a corp whose tenant is 5, form one scope with count 3.
    if (!q.prepare(QStringLiteral("SELECT backend.corp_id, COALESCE(backend.tenant_id, tenant.id) AS scope_tenant, "
                                  "COUNT(*) FROM object_storage_backend backend LEFT JOIN tenant_corp tenant ON "
                                  "tenant.corp_id=backend.corp_id%1 GROUP BY backend.corp_id, scope_tenant ORDER BY "
                                  "backend.corp_id")
                       .arg(filter))
        || !q.exec()) {
        kivsSetErr(driverErr, q.lastError().text());
        return false;
    }
    while (q.next()) {
        RetiredBackendScope s;
        s.corpId = q.value(0).toString();
        s.tenantId = q.value(1).isNull() ? 0 : q.value(1).toLongLong();
        s.count = q.value(2).toLongLong();
        scopes->append(s);
    }
    return true;
}

namespace {

void warnUnfiled(const RetiredBackendScope &scope)
{
    qWarning().noquote() << QStringLiteral("retired object-storage backend of corp \"%1\" has no tenant to file its "
                                           "audit record under; %2 backend row(s) cleared without one")
                                .arg(scope.corpId)
                                .arg(scope.count);
}

} // namespace

bool writeRetiredBackendAudit(QSqlDatabase db, const KivsConfig &config, const RetiredBackendScope &scope,
                              const QString &eventType, const QString &nodeId, QString *err)
{
    // Success is returned without a record, so that a row with no corp does not stop the caller
    // from clearing it.
    if (scope.corpId.trimmed().isEmpty()) {
        warnUnfiled(scope);
        return true;
    }
    // The record is complete as written here, in the form the audit writer gives such a record:
    // the migration runs below the audit service and must not depend on it.
    AuditEvent event;
    event.eventType = eventType.trimmed();
    event.eventCategory = QStringLiteral("system");
    event.actionKey = QStringLiteral("storage.backend.retire");
    event.severity = QStringLiteral("info");
    event.sensitivityLevel = QStringLiteral("restricted");
    event.corpId = scope.corpId.trimmed();
    event.tenantId = scope.tenantId;
    // A blank argument falls back to the configured node, so the check below fails only when that
    // is empty too.
    event.nodeId = nodeId.trimmed().isEmpty() ? config.nodeId : nodeId.trimmed();
    event.status = QStringLiteral("success");
    event.details.insert(QStringLiteral("retiredBackendCount"), scope.count);
    if (event.eventType.isEmpty()) {
        kivsSetErr(err, QStringLiteral("missing_event_type"));
        return false;
    }
    if (event.nodeId.isEmpty()) {
        kivsSetErr(err, QStringLiteral("missing_node_id"));
        return false;
    }
    // A tenant named by the scope is used as it stands. Only 0 leads to the lookup, whose result
    // is negative on failure, 0 when nothing is found and otherwise the id.
    if (event.tenantId <= 0) {
        QString dbErr;
        event.tenantId = kivsActiveTenantId(db, event.corpId, &dbErr);
        if (event.tenantId < 0) {
            kivsSetErr(err, QStringLiteral("tenant_lookup_failed:%1").arg(dbErr));
            return false;
        }
        if (event.tenantId == 0) {
            warnUnfiled(scope);
            return true;
        }
    }
    return kivsDbInsertAuditEvent(db, event, QDateTime::currentSecsSinceEpoch(), err);
}

} // namespace kivsmig
