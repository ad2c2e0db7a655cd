#include "db/kivs_db_tenant.h"

#include "base/kivs_error.h"
#include "db/kivs_db_statement.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

qint64 kivsActiveTenantId(QSqlDatabase db, const QString &corpId, QString *dbErr)
{
    KivsStatement q(db, "SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1");
    q->addBindValue(corpId);
    if (!q->exec()) {
        if (dbErr)
            *dbErr = q->lastError().text();
        return -1;
    }
    return q->next() ? q->value(0).toLongLong() : 0;
}

qint64 kivsAnyTenantId(QSqlDatabase db, const QString &corpId, QString *dbErr)
{
    KivsStatement q(db, "SELECT id FROM tenant_corp WHERE corp_id=? ORDER BY status, id LIMIT 1");
    q->addBindValue(corpId);
    if (!q->exec()) {
        if (dbErr)
            *dbErr = q->lastError().text();
        return -1;
    }
    return q->next() ? q->value(0).toLongLong() : 0;
}

qint64 kivsActiveTenantIdOrRefuse(QSqlDatabase db, const QString &corpId, QString *err, int *status)
{
    QString dbErr;
    const qint64 id = kivsActiveTenantId(db, corpId, &dbErr);
    if (id < 0) {
        kivsFail(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(dbErr), 500);
        return 0;
    }
    if (id == 0)
        kivsFail(err, status, QStringLiteral("corp_not_found"), 404);
    return id;
}

bool kivsTenantCorpId(QSqlDatabase db, qint64 tenantId, QString *corpId, QString *dbErr)
{
    corpId->clear();
    KivsStatement q(db, "SELECT corp_id FROM tenant_corp WHERE id=? LIMIT 1");
    q->addBindValue(tenantId);
    if (!q->exec()) {
        if (dbErr)
            *dbErr = q->lastError().text();
        return false;
    }
    if (q->next())
        *corpId = q->value(0).toString();
    return true;
}
