#include "kivs_db_migration_audit.h"

#include "kivs_db_migration_support.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QtGlobal>

#if __has_include("kivs_audit.h")
#include "kivs_audit.h"
#define KIVS_MIGRATION_AUDIT_WRITER 1
#endif

namespace kivsmig {

bool readRetiredBackendScopes(QSqlDatabase db, bool configuredOnly, QList<RetiredBackendScope> *scopes,
                              QString *driverErr)
{
    const QString filter = configuredOnly
        ? QStringLiteral(" WHERE backend.endpoint IS NOT NULL OR backend.bucket IS NOT NULL OR backend.region IS NOT "
                         "NULL OR backend.access_key IS NOT NULL OR backend.secret_key IS NOT NULL OR "
                         "COALESCE(backend.secret_key_set, 0)<>0 OR COALESCE(backend.enabled, 0)<>0")
        : QString();
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("SELECT backend.corp_id, COALESCE(backend.tenant_id, tenant.id) AS scope_tenant, "
                                  "COUNT(*) FROM object_storage_backend backend LEFT JOIN tenant_corp tenant ON "
                                  "tenant.corp_id=backend.corp_id%1 GROUP BY backend.corp_id, scope_tenant ORDER BY "
                                  "backend.corp_id")
                       .arg(filter))
        || !q.exec()) {
        setErr(driverErr, q.lastError().text());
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

#ifdef KIVS_MIGRATION_AUDIT_WRITER

bool writeRetiredBackendAudit(QSqlDatabase db, const KivsConfig &config, const RetiredBackendScope &scope,
                              const QString &eventType, const QString &nodeId, QString *err)
{
    AuditEvent event;
    event.eventType = eventType;
    event.eventCategory = QStringLiteral("system");
    event.actionKey = QStringLiteral("storage.backend.retire");
    event.severity = QStringLiteral("info");
    event.sensitivityLevel = QStringLiteral("restricted");
    event.corpId = scope.corpId;
    event.tenantId = scope.tenantId;
    event.nodeId = nodeId;
    event.status = QStringLiteral("success");
    event.details.insert(QStringLiteral("retiredBackendCount"), scope.count);
    if (scope.corpId.trimmed().isEmpty()) {
        warnUnfiled(scope);
        return true;
    }
    KivsAuditService writer(config, db);
    QString e;
    if (writer.writeAuditEvent(event, &e))
        return true;
    if (e == QLatin1String("corp_not_found")) {
        warnUnfiled(scope);
        return true;
    }
    setErr(err, e);
    return false;
}

#else

bool writeRetiredBackendAudit(QSqlDatabase db, const KivsConfig &, const RetiredBackendScope &scope,
                              const QString &eventType, const QString &nodeId, QString *err)
{
    qint64 tenant = scope.tenantId;
    if (tenant <= 0 && !scope.corpId.trimmed().isEmpty()) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1"));
        q.addBindValue(scope.corpId);
        if (!q.exec()) {
            setErr(err, QStringLiteral("tenant_lookup_failed:%1").arg(q.lastError().text()));
            return false;
        }
        if (q.next())
            tenant = q.value(0).toLongLong();
    }
    if (tenant <= 0) {
        warnUnfiled(scope);
        return true;
    }
    QString e;
    if (!execBound(db,
                   QStringLiteral("INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, status, "
                                  "event_category, sensitivity_level, action_key, details_json, created_at) VALUES(?, "
                                  "'info', ?, ?, ?, 'success', 'system', 'restricted', 'storage.backend.retire', ?, ?)"),
                   {eventType, scope.corpId, tenant, nodeId,
                    QStringLiteral("{\"retiredBackendCount\":%1}").arg(scope.count),
                    QDateTime::currentSecsSinceEpoch()},
                   &e)) {
        setErr(err, QStringLiteral("audit_insert_failed:%1").arg(e));
        return false;
    }
    return true;
}

#endif

} // namespace kivsmig
