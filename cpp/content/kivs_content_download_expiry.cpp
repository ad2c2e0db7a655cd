// The end of a task file's download period, asked before a file is served or previewed.
#include "content/kivs_content_task_files.h"

#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

#include <QDateTime>

// False also comes back when the lookup fails or the row is missing, so only err tells those cases
// from a period still running.
bool kivsFileCacheDownloadExpired(QSqlDatabase db, qint64 taskFilePk, QString *err)
{
    KivsCachedSql q(db,
              "SELECT tf.expires_at, EXISTS(SELECT 1 FROM task_event e WHERE e.file_pk=tf.id AND "
                             "e.event_type='file.cache.download_expired') FROM task_file tf WHERE tf.id=? LIMIT 1",
              {taskFilePk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("file_cache_expiry_lookup_failed:%1").arg(q.error()));
        return false;
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("file_not_found"));
        return false;
    }
    // A stored expiry decides alone, and inclusively: 1000 counts as expired from second 1000. The
    // recorded event matters only when the column is NULL.
    if (!q.value(0).isNull())
        return QDateTime::currentSecsSinceEpoch() >= q.value(0).toLongLong();
    return q.value(1).toInt() == 1;
}
