#include "db/kivs_db_tenant.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

qint64 kivsActiveTenantId(QSqlDatabase db, const QString &corpId, QString *dbErr)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1"));
    q.addBindValue(corpId);
    if (!q.exec()) {
        if (dbErr)
            *dbErr = q.lastError().text();
        return -1;
    }
    return q.next() ? q.value(0).toLongLong() : 0;
}
