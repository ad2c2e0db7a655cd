// The rows of the personal library: uploads, files saved from tasks and the finalisation's
// state of an upload.
#include "storage/kivs_library_records.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db_sql.h"

#include <QDateTime>
#include <QJsonObject>

// Writes the rows of library files and, for a file saved from a task, the event that goes with it.
// An upload row starts as 'uploading' without a content object, gets one through bindUploadContent
// and takes its later status, hash and key from followUploadTask; a reference row has its content
// from the start and is inserted as 'ready'. No transaction is opened or rolled back here, so
// after a false return the caller has to undo what earlier statements wrote. Both updates expect
// to hit exactly one row and report anything else as a conflict.
KivsLibraryRecords::KivsLibraryRecords(QSqlDatabase db)
    : m_db(std::move(db))
{
}

bool KivsLibraryRecords::insertUpload(const KivsNewLibraryUpload &row, qint64 *libraryPk, QString *err) const
{
    // Fourteen columns take twelve bound values, since 'local' and 'uploading' are literals
    // between the markers; a new column needs its value at the same place in the list. libraryPk
    // must not be null and is set only when the insert succeeded.
    KivsCachedSql q(m_db,
                    "INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, "
                    "size, sha256, mime_type, storage_backend, storage_key, status, created_at, updated_at) "
                    "VALUES(?,?,?,?,?,?,?,?,?,'local',?,'uploading',?,?)",
                    {row.corpId, row.tenantId, row.fileId, row.ownerUserId, row.ownerUsername, row.name, row.size,
                     kivsSqlNullIfEmpty(row.sha256), kivsSqlNullIfEmpty(row.mimeType), row.storageKey, row.now,
                     row.now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("file_library_insert_failed:%1").arg(q.error()));
        return false;
    }
    *libraryPk = q.lastInsertId().toLongLong();
    return true;
}

bool KivsLibraryRecords::bindUploadContent(qint64 libraryPk, qint64 filePk, qint64 now, QString *err) const
{
    // The content id is read and stored in one statement. The row count speaks for the library row
    // only, not for the task file the subselect reads.
    KivsCachedSql bind(m_db,
                       "UPDATE file_library SET content_object_id=(SELECT content_object_id FROM task_file WHERE id=?), "
                       "updated_at=? WHERE id=?",
                       {filePk, now, libraryPk});
    if (bind.ok() && bind.rows() == 1)
        return true;
    // A statement that ran but did not change exactly one row is a conflict; one that did not run
    // carries the database's text.
    kivsSetErr(err, bind.ok() ? QStringLiteral("file_library_content_bind_state_conflict")
                              : QStringLiteral("file_library_content_bind_failed:%1").arg(bind.error()));
    return false;
}

bool KivsLibraryRecords::insertReference(const KivsNewLibraryReference &row, qint64 *libraryPk, QString *err) const
{
    {
        // The MIME type is stored as NULL because the reference row structure has no field for it.
        KivsCachedSql q(m_db,
                        "INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, "
                        "size, sha256, mime_type, storage_backend, storage_key, content_object_id, status, created_at, "
                        "updated_at) VALUES(?,?,?,?,?,?,?,?,NULL,'reference',?,?,'ready',?,?)",
                        {row.corpId, row.tenantId, row.fileId, row.ownerUserId, row.ownerUsername, row.name, row.size,
                         kivsSqlNullIfEmpty(row.sha256), row.storageKey, row.contentObjectId, row.now, row.now});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("task_file_save_insert_failed:%1").arg(q.error()));
            return false;
        }
        *libraryPk = q.lastInsertId().toLongLong();
    }
    // Here tenant_id comes before corp_id, the reverse of the insert above, and the bound values
    // follow that order. If this insert fails, libraryPk is already set but belongs to a row the
    // caller is about to roll back.
    KivsCachedSql q(m_db,
                    "INSERT INTO file_library_event(tenant_id, corp_id, file_id, actor_type, actor_id, event_type, "
                    "from_state, to_state, reason_code, message, details_json, created_at) "
                    "VALUES(?,?,?,'user',?,'file.saved_from_task',NULL,'ready','task_reference_created',?,?,?)",
                    {row.tenantId, row.corpId, row.fileId, QString::number(row.ownerUserId),
                     QStringLiteral("saved from task without copying content"),
                     kivsCompactJsonText(QJsonObject{
                         {QStringLiteral("sourceTaskPk"), QString::number(row.sourceTaskPk)},
                         {QStringLiteral("sourceTaskId"), row.sourceTaskId},
                         {QStringLiteral("sourceFileId"), row.sourceFileId},
                         {QStringLiteral("contentObjectId"), QString::number(row.contentObjectId)}}),
                     row.now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("task_file_save_event_failed:%1").arg(q.error()));
        return false;
    }
    return true;
}

bool KivsLibraryRecords::followUploadTask(qint64 taskPk, const QString &fileId, const QString &status,
                                          const QString &sha256, const QString &storageKey, QString *err) const
{
    qint64 tenantId = 0;
    {
        KivsSql q(m_db, QStringLiteral("SELECT tenant_id, dst_type FROM task WHERE id=? LIMIT 1"), {taskPk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("library_task_status_lookup_failed:%1").arg(q.error()));
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("task_not_found"));
            return false;
        }
        // This return comes before any write, so callers can pass a task of any destination type.
        if (q.value(1).toString() != QLatin1String("library"))
            return true;
        tenantId = q.value(0).toLongLong();
    }
    // The hash and the key are each bound twice, once for the test and once for the value. An
    // empty string fails the test, and so does NULL, because a comparison with NULL is not true;
    // both keep the stored value. The tenant is part of the match, so an equal file id of another
    // tenant is not touched.
    KivsSql u(m_db,
              QStringLiteral("UPDATE file_library SET status=?, sha256=CASE WHEN ?<>'' THEN ? ELSE sha256 END, "
                             "storage_key=CASE WHEN ?<>'' THEN ? ELSE storage_key END, updated_at=? "
                             "WHERE tenant_id=? AND file_id=? AND status<>'deleted'"),
              {status, sha256, sha256, storageKey, storageKey, QDateTime::currentSecsSinceEpoch(), tenantId, fileId});
    if (!u.ok()) {
        kivsSetErr(err, QStringLiteral("library_file_status_update_failed:%1").arg(u.error()));
        return false;
    }
    if (u.rows() == 1)
        return true;
    // A library file deleted while its upload was being finalised never comes back: its upload
    // ends there, where a conflict would be tried again and again.
    KivsSql gone(m_db,
                 QStringLiteral("SELECT COUNT(*) FROM file_library WHERE tenant_id=? AND file_id=? AND "
                                "status<>'deleted'"),
                 {tenantId, fileId});
    // A count of 0 also covers a file id that never had a row. If the lookup itself fails, or live
    // rows remain (two rows sharing the id would give 2), the answer is the conflict instead.
    const bool deleted = gone.ok() && gone.next() && gone.value(0).toLongLong() == 0;
    kivsSetErr(err, deleted ? QStringLiteral("library_file_deleted")
                            : QStringLiteral("library_file_status_update_conflict"));
    return false;
}
