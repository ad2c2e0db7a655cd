// KivsLibraryRecords: the writer of the personal library's rows, file_library and
// file_library_event, beside the lifecycle's deletion of a library file. The library service
// makes its rows here (an upload's row with its upload task, a file saved from a task), and the
// finalisation of a library upload moves the row through its states here, so the task layer,
// which sits below the library, never writes the library's table itself. Every call runs in the
// caller's connection and open transaction and reports failures as "<code>:<db text>".
#pragma once

#include <QSqlDatabase>
#include <QString>

// A library row as an upload starts it ("uploading", stored locally under `storageKey`).
struct KivsNewLibraryUpload {
    QString corpId;
    qint64 tenantId = 0;
    QString fileId;
    qint64 ownerUserId = 0;
    QString ownerUsername;
    QString name;
    qint64 size = 0;
    QString sha256;   // empty: NULL until the upload is finalised
    QString mimeType; // empty: NULL
    QString storageKey;
    qint64 now = 0;
};

// A library row that refers to a finished task file's content ("ready" at once), with the event
// that records where it came from.
struct KivsNewLibraryReference {
    QString corpId;
    qint64 tenantId = 0;
    QString fileId;
    qint64 ownerUserId = 0;
    QString ownerUsername;
    QString name;
    qint64 size = 0;
    QString sha256;
    QString storageKey;
    qint64 contentObjectId = 0;
    qint64 sourceTaskPk = 0;
    QString sourceTaskId;
    QString sourceFileId;
    qint64 now = 0;
};

class KivsLibraryRecords {
public:
    explicit KivsLibraryRecords(QSqlDatabase db);

    // "file_library_insert_failed:<db>".
    bool insertUpload(const KivsNewLibraryUpload &row, qint64 *libraryPk, QString *err) const;
    // The library row takes the content object its upload task's file entered the ledger with.
    // "file_library_content_bind_failed:<db>", "file_library_content_bind_state_conflict".
    bool bindUploadContent(qint64 libraryPk, qint64 filePk, qint64 now, QString *err) const;
    // "task_file_save_insert_failed:<db>", "task_file_save_event_failed:<db>".
    bool insertReference(const KivsNewLibraryReference &row, qint64 *libraryPk, QString *err) const;
    // For a library upload task: the library row of the file follows the file's finalisation
    // ("processing", "blocked", "scan_failed", "error", "ready"); an empty hash or key keeps the
    // stored one. Any other task: nothing, true. Errors: "library_task_status_lookup_failed:<db>",
    // "task_not_found", "library_file_status_update_failed:<db>", "library_file_deleted" (the
    // row was deleted meanwhile), "library_file_status_update_conflict".
    bool followUploadTask(qint64 taskPk, const QString &fileId, const QString &status, const QString &sha256,
                          const QString &storageKey, QString *err) const;

private:
    QSqlDatabase m_db;
};
