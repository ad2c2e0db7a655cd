// KivsContentTaskFiles: a task file's life in the content ledger.
//
// Every task file enters the ledger here (its content_object, its chunk artifact, the sender and
// receiver content_reference rows), and the ledger follows its task through downloadability,
// storage waits, cancellation and failure. Writes content_object, content_reference and the states
// of content_artifact, stamps the retention columns of task_file and task_recipient, releases a
// terminal task's storage_reservation and skips its pending file_archive_record rows.
//
// Built per unit of work from the configuration (the node id, the data root) and the caller's
// connection. No operation opens a transaction: the statements run inside the caller's when one
// is open. markFileReferencesExpired removes bytes (through KivsContentReclaim): call it outside a
// write transaction. Failures are values: false with "<code>:<database text>" in the optional
// `err`.
#pragma once

#include "base/kivs_config.h"

#include <QSqlDatabase>
#include <QString>

class KivsContentTaskFiles {
public:
    KivsContentTaskFiles(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsContentTaskFiles(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Entry of a task file into the ledger: its object, chunk artifact ("staging"/"building"),
    // the sender reference (on the source node) and one receiver reference per recipient. A
    // repeated call only refreshes the references.
    bool registerTaskFile(qint64 taskPk, qint64 filePk, QString *err = nullptr) const;
    // Starts the completed-file retention of an approved task's finished files and this node's
    // recipients; the first call fixes the start. `from` 0 or less means now.
    bool markTaskFilesDownloadable(qint64 taskPk, qint64 from, QString *err = nullptr) const;
    // Starts the clock again, with markTaskFilesDownloadable, for up to `limit` finished, approved
    // tasks of this node whose start was lost (the process ended after the finishing commit, or the
    // start failed and was only logged): a finished file, its sender reference or a recipient of
    // this node still without one, the task finished at least `graceSeconds` ago. The start used is
    // the latest of the files' finish and the task's release. Tasks started, or -1 when the lookup
    // failed; one task's failure is logged and the others still get theirs. The pass takes the
    // tasks after `*cursor` and leaves it at the last one taken, or back at 0 after the last batch.
    int startMissedDownloadableClocks(qint64 graceSeconds, int limit, qint64 *cursor, QString *err = nullptr) const;
    // The same clock for the recipients of one destination node (after its acknowledgement).
    bool markTaskRecipientsDownloadable(qint64 taskPk, const QString &dstNode, qint64 from,
                                        QString *err = nullptr) const;
    // Revokes the file's sender and receiver references, marks its unpinned artifacts
    // "reclaimable" and converges the file.
    bool markFileReferencesExpired(qint64 filePk, const QString &reason, QString *err = nullptr) const;
    // A cancelled ("C") or failed ("E") task lets go of its references, artifacts and reservation.
    bool releaseTerminalTask(qint64 taskPk, const QString &reason, QString *err = nullptr) const;
    // Lets go of a file's archive capture (the plain copy taken before encryption) once its
    // archive will never read it: reclaimable, abandoned, no longer a retry source. Errors:
    // "capture_release_failed:<db>".
    static bool releaseFileCapture(QSqlDatabase db, qint64 filePk, QString *err = nullptr);
    // Abandons the half-made outputs of a failed file of a failed task.
    bool abandonFailedTaskFileOutputs(qint64 taskPk, qint64 filePk, const QString &errorCode,
                                      QString *err = nullptr) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// Whether a task file's download period has ended. With the file's expires_at set, the period ends
// once the current time reaches it; without one, it has ended exactly when a task_event of type
// "file.cache.download_expired" exists for the file. A false answer with `err` written is a failed
// lookup: "file_not_found" (no such task_file row) or "file_cache_expiry_lookup_failed:<text>".
bool kivsFileCacheDownloadExpired(QSqlDatabase db, qint64 taskFilePk, QString *err);
