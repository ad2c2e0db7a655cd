// KivsManifestRecords: the chunk manifest's columns of a "chunk-merkle-v1" task file
// (manifest_state, manifest_leaf_count, the two Merkle roots) and the reopening of a committed
// upload whose stored chunks were lost: the file and its task wait for the upload again and the
// bytes booked for the lost chunks go back to the task's reservation. Tables written: task_file,
// task, storage_reservation. Every call but commitManifest runs inside the caller's open
// transaction; failures are "<code>:<db text>" or "state_conflict" when the row is no longer in
// the state the call expects.
#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

class KivsManifestRecords {
public:
    explicit KivsManifestRecords(QSqlDatabase db);

    // The number of declared chunks of a manifest still being built.
    // "manifest_count_update_failed:<db>".
    bool setLeafCount(qint64 filePk, qint64 leafCount, QString *err) const;
    // Closes the manifest with both roots in a write transaction of its own (one attempt; the
    // caller retries a locked database). "manifest_commit_tx_begin_failed:<db>",
    // "manifest_commit_update_failed:<db>", "manifest_commit_tx_commit_failed:<db>".
    bool commitManifest(qint64 filePk, qint64 leafCount, const QString &clientRoot, const QString &serverRoot,
                        QString *err) const;
    // The assembled file hashed to the committed root. "manifest_verify_update_failed:<db>".
    bool markVerified(qint64 filePk, const QString &serverRoot, QString *err) const;
    // The lost chunks' bytes go back from consumed to reserved on the task's reservation, within
    // its grant. "resume_manifest_reservation_restore_failed:<db>", and
    // "storage_reservation_insufficient" when the reservation is not active or has no room.
    bool restoreReservedBytes(const QString &reservationId, qint64 bytes, QString *err) const;
    // The file takes the bitmap without the lost chunks and waits for them; its task waits too
    // unless another of its files failed it. "resume_manifest_file_reset_failed:<db>",
    // "resume_manifest_task_reset_failed:<db>".
    bool reopenChunks(qint64 taskPk, qint64 filePk, const QByteArray &bitmap, qint64 finishedChunks,
                      QString *err) const;

private:
    QSqlDatabase m_db;
};
