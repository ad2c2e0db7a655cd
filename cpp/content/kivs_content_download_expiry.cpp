// The download expiry test of a task file.
#include "content/kivs_content_lifecycle.h"

#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"

#include <QDateTime>

bool kivsFileCacheDownloadExpired(QSqlDatabase db, qint64 filePk, QString *err)
{
    KivsSql q(db, QStringLiteral("SELECT expires_at FROM task_file WHERE id=?"), {filePk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("file_cache_expiry_lookup_failed:") + q.error());
        return false;
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("file_not_found"));
        return false;
    }
    if (!q.value(0).isNull())
        return QDateTime::currentSecsSinceEpoch() >= q.value(0).toLongLong();
    KivsSql e(db,
              QStringLiteral("SELECT 1 FROM task_event WHERE file_pk=? AND event_type='file.cache.download_expired' "
                             "LIMIT 1"),
              {filePk});
    if (!e.ok()) {
        kivsSetErr(err, QStringLiteral("file_cache_expiry_lookup_failed:") + e.error());
        return false;
    }
    return e.next();
}
