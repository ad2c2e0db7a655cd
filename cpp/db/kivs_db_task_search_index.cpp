#include "db/kivs_db_task_search_index.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

bool run(QSqlDatabase db, const QString &sql, QString *err)
{
    return kivsSchemaExec(db, sql, QStringLiteral("task_search_index"), err);
}

bool digestIndexesExist(QSqlDatabase db, bool *exist, QString *err)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                               "('idx_task_file_sha256_client', 'idx_task_file_sha256_server')"))
        || !q.next()) {
        kivsSetErr(err, QStringLiteral("task_search_index_failed:%1").arg(q.lastError().text()));
        return false;
    }
    *exist = q.value(0).toInt() == 2;
    return true;
}

bool ensureInTransaction(QSqlDatabase db, QString *err)
{
    bool exist = false;
    if (!digestIndexesExist(db, &exist, err))
        return false;
    if (!exist
        && (!run(db, QStringLiteral("UPDATE task_file SET sha256_client=lower(sha256_client) "
                                    "WHERE sha256_client<>lower(sha256_client)"), err)
            || !run(db, QStringLiteral("UPDATE task_file SET sha256_server=lower(sha256_server) "
                                       "WHERE sha256_server<>lower(sha256_server)"), err)))
        return false;
    return run(db, QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_sha256_client ON task_file(sha256_client)"),
               err)
        && run(db, QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_sha256_server ON task_file(sha256_server)"),
               err)
        && run(db, QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_event_tenant_task ON task_event(tenant_id, "
                                  "task_id, created_at, id)"), err)
        && run(db, QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_event_tenant_task ON audit_event(tenant_id, "
                                  "task_id, created_at, id)"), err);
}

} // namespace

bool kivsEnsureTaskSearchIndexes(QSqlDatabase db, QString *err, bool ownTransaction)
{
    return kivsRunSchemaWork(
        db, ownTransaction, QStringLiteral("task_search_index"), [&] { return ensureInTransaction(db, err); }, err);
}

QString kivsTaskFileDigestTest(const QString &taskIdColumn)
{
    // Two index lookups, one per digest column, give the matching tasks; the task row is then
    // tested by its primary key instead of probing its files.
    return QStringLiteral("%1 IN (SELECT task_pk FROM task_file WHERE sha256_client=? UNION SELECT task_pk FROM "
                          "task_file WHERE sha256_server=?)")
        .arg(taskIdColumn);
}
