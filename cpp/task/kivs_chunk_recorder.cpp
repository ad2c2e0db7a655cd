// The chunk recorder: where the server first looks at an uploaded chunk's bytes.
#include "task/kivs_chunk_recorder.h"

#include "base/kivs_task_state.h"
#include "task/kivs_task.h"
#include "task/kivs_task_finalizer.h"

#include "antivirus/kivs_antivirus_scans.h"
#include "antivirus/kivs_security_pipeline.h"
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "content/kivs_content_artifact_book.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_storage_capacity.h"
#include "upload/kivs_upload_manifest.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

// What the recorder reads of a task file before it looks at the disk.
struct KivsChunkRecordTarget {
    QString srcNode;
    qint64 tenantId = 0;
    QString taskId;
    KivsTaskStatus taskStatus = KivsTaskStatus::Other;
    bool cancelled = false;
    QString fileId;
    qint64 size = 0;
    qint64 chunkSize = 0;
    qint64 chunkCount = 0;
    KivsTaskStatus fileStatus = KivsTaskStatus::Other;
    QString reservationId;
    // Whether the chunk's bit was set when read.
    bool chunkRecorded = false;
    // Set by the write: the file's counter after it, and whether every chunk is in.
    int finCount = 0;
    bool allReceived = false;
};

namespace {

const QString kTransferStage = QStringLiteral("transfer");

// The state of file and task inside the write transaction.
struct ChunkState {
    qint64 finCount = 0;
    QByteArray bitmap;
    KivsTaskStatus fileStatus = KivsTaskStatus::Other;
    KivsTaskStatus taskStatus = KivsTaskStatus::Other;
    bool cancelled = false;
};

// One complete write: begin, re-read, record, commit. A failure rolls everything back, so the
// bitmap, counter, manifest entry, reservation and artifact change together or not at all.
class ChunkWrite {
public:
    ChunkWrite(const KivsConfig &config, QSqlDatabase db, qint64 taskPk, qint64 filePk, qint32 chunkIdx,
               const KivsUploadChunkInspection &inspection, KivsChunkRecordTarget &target)
        : m_config(config)
        , m_db(db)
        , m_taskPk(taskPk)
        , m_filePk(filePk)
        , m_chunkIdx(chunkIdx)
        , m_inspection(inspection)
        , m_t(target)
        , m_capacity(config, db)
        , m_manifest(db, m_capacity.enabled())
    {
    }

    bool run(QString *e)
    {
        if (!kivsBeginWriteTransaction(m_db, e, QStringLiteral("tx_begin_immediate_failed"), 1))
            return false;
        const auto abort = [&](const QString &code) {
            rollbackSql(m_db);
            *e = code;
            return false;
        };
        ChunkState s;
        QString stepErr;
        if (!readState(&s, &stepErr))
            return abort(stepErr);
        const int byteIndex = m_chunkIdx / 8;
        const unsigned char bit = static_cast<unsigned char>(1u << (m_chunkIdx % 8));
        if (byteIndex >= s.bitmap.size())
            return abort(QStringLiteral("bad_chunk_bitmap"));
        if (s.taskStatus == KivsTaskStatus::Cancelled || s.cancelled || s.fileStatus == KivsTaskStatus::Cancelled)
            return abort(QStringLiteral("state_conflict"));
        if (s.fileStatus == KivsTaskStatus::Failed)
            return abort(QStringLiteral("file_error"));
        m_t.allReceived = s.finCount == m_t.chunkCount;
        m_t.finCount = static_cast<int>(s.finCount);
        const bool recorded = static_cast<unsigned char>(s.bitmap.at(byteIndex)) & bit;
        if (recorded) {
            // A repeated acknowledgement: at most the verified digest of an entry is filled in.
            if (!m_manifest.recordVerifiedChunk(m_filePk, m_chunkIdx, m_inspection, &stepErr))
                return abort(stepErr);
            return kivsCommitOrRollback(m_db, e, QStringLiteral("tx_commit_failed"));
        }
        if (s.fileStatus == KivsTaskStatus::Finished)
            return abort(QStringLiteral("state_conflict"));
        if (!m_manifest.recordVerifiedChunk(m_filePk, m_chunkIdx, m_inspection, &stepErr))
            return abort(stepErr);
        s.bitmap[byteIndex] = static_cast<char>(static_cast<unsigned char>(s.bitmap.at(byteIndex)) | bit);
        m_t.finCount = static_cast<int>(s.finCount + 1);
        m_t.allReceived = m_t.finCount == m_t.chunkCount;
        if (!KivsLifecycleService(m_db).markChunkProgress(m_taskPk, m_filePk, s.bitmap, m_t.finCount, m_t.allReceived,
                                                          &stepErr))
            return abort(stepErr);
        if (m_capacity.enabled() && !bookBytes(e))
            return false;
        return kivsCommitOrRollback(m_db, e, QStringLiteral("tx_commit_failed"));
    }

private:
    bool readState(ChunkState *s, QString *err) const
    {
        KivsCachedSql q(m_db,
                        "SELECT tf.chunk_fin_cnt, tf.chunk_bitmap, tf.status, t.status, t.cancelled_at IS "
                        "NOT NULL FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE tf.id=?",
                        {m_filePk});
        if (!q.ok() || !q.next()) {
            *err = QStringLiteral("mark_chunk_current_query_failed:%1").arg(q.ok() ? QString() : q.error());
            return false;
        }
        s->finCount = q.value(0).toLongLong();
        s->bitmap = q.value(1).toByteArray();
        s->fileStatus = kivsParseTaskStatus(q.value(2).toString());
        s->taskStatus = kivsParseTaskStatus(q.value(3).toString());
        s->cancelled = q.value(4).toInt() == 1;
        return true;
    }

    // The chunk's bytes against the task's reservation and on the file's chunk artifact; rolls
    // back on failure.
    bool bookBytes(QString *e)
    {
        QString stepErr;
        if (!m_capacity.consumeReservation(m_t.reservationId, QStringLiteral("data"), m_inspection.chunkLength,
                                           &stepErr)) {
            rollbackSql(m_db);
            // Only a failing metadata write says something about the volume; a reservation that
            // does not cover the chunk, or a lock another writer holds, does not.
            if (baseErrorCode(stepErr) == QLatin1String("storage_reservation_consume_failed")
                && !kivsIsSqliteLockedError(stepErr))
                m_capacity.volumes().reportIoFailure(QStringLiteral("data"), QStringLiteral("storage_metadata_unavailable"));
            *e = stepErr;
            return false;
        }
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 rows = KivsContentArtifactBook::addChunkArtifactBytes(m_db, m_filePk, m_inspection.chunkLength,
                                                                           m_t.allReceived, now, &stepErr);
        if (rows < 1) {
            rollbackSql(m_db);
            *e = rows < 0 ? QStringLiteral("chunk_artifact_update_failed:%1").arg(stepErr)
                          : QStringLiteral("chunk_artifact_missing");
            return false;
        }
        return true;
    }

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    qint64 m_taskPk;
    qint64 m_filePk;
    qint32 m_chunkIdx;
    const KivsUploadChunkInspection &m_inspection;
    KivsChunkRecordTarget &m_t;
    KivsStorageCapacity m_capacity;
    const KivsUploadManifestService m_manifest;
};

} // namespace

KivsChunkRecorder::KivsChunkRecorder(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

bool KivsChunkRecorder::recordChunk(qint64 taskPk, qint64 filePk, qint32 chunkIdx, QString *err,
                                    qint64 claimedLength, const QString &claimedSha256) const
{
    return record(taskPk, filePk, chunkIdx, claimedLength, claimedSha256, false, err);
}

bool KivsChunkRecorder::recordSyncedChunk(qint64 taskPk, qint64 filePk, qint32 chunkIdx, QString *err) const
{
    return record(taskPk, filePk, chunkIdx, -1, QString(), true, err);
}

bool KivsChunkRecorder::record(qint64 taskPk, qint64 filePk, qint32 chunkIdx, qint64 claimedLength,
                               const QString &claimedSha256, bool synced, QString *err) const
{
    KivsChunkRecordTarget t;
    if (!loadTarget(taskPk, filePk, chunkIdx, &t, err))
        return false;

    const QString path = chunkPath(m_config, t.srcNode, tenantStorageSegment(t.tenantId), t.taskId, t.fileId, chunkIdx);
    const qint64 expectedLength = kivsExpectedChunkLength(t.size, t.chunkSize, t.chunkCount, chunkIdx);

    const KivsUploadManifestService manifest(m_db, KivsStorageCapacity(m_config, m_db).enabled());
    KivsUploadChunkInspection inspection;
    QString inspectErr;
    if (!manifest.inspectChunkOnDisk(filePk, chunkIdx, claimedLength, claimedSha256, path, &inspection, &inspectErr)) {
        const QString base = baseErrorCode(inspectErr);
        const bool missing = base == QLatin1String("not_found") || base == QLatin1String("chunk_not_found");
        // A finished file was assembled, scanned and stored: its chunks may be gone by design, and
        // a late repeat of an acknowledgement must not record an unscannable chunk over its verdict.
        if (missing && t.fileStatus == KivsTaskStatus::Finished) {
            kivsSetErr(err, QStringLiteral("state_conflict"));
            return false;
        }
        if (missing && expectedLength > 0)
            return failMissingChunk(taskPk, filePk, chunkIdx, expectedLength, claimedSha256, err);
        kivsSetErr(err, inspectErr);
        return false;
    }

    // The front proxy wrote the chunk without syncing it. Once acknowledged it is never sent
    // again, so its bytes and its name go to the disk first, every time: a chunk sent again
    // replaces the recorded file with a new one. Bytes the disk did not take are removed, so that
    // a later acknowledgement (the page cache still holds them, and a second sync reports nothing)
    // cannot record them: the chunk must be sent again.
    if (!synced) {
        const QString folder = QFileInfo(path).absolutePath();
        QString syncErr = kivsSyncFileData(path);
        if (syncErr.isEmpty())
            syncErr = kivsSyncFolder(folder);
        if (!syncErr.isEmpty()) {
            QFile::remove(path);
            kivsSyncFolder(folder);
            kivsSetErr(err, QStringLiteral("chunk_sync_failed:%1:%2").arg(path, syncErr));
            return false;
        }
    }

    ChunkWrite write(m_config, m_db, taskPk, filePk, chunkIdx, inspection, t);
    QString writeErr;
    {
        KivsUploadControlLock lock;
        if (!lock.retryWhileLocked([&](QString *e) { return write.run(e); }, &writeErr)) {
            kivsSetErr(err, writeErr);
            return false;
        }
    }
    recordTransferFact(taskPk, filePk, chunkIdx, t);
    return true;
}

bool KivsChunkRecorder::loadTarget(qint64 taskPk, qint64 filePk, qint32 chunkIdx, KivsChunkRecordTarget *target,
                                   QString *err) const
{
    KivsChunkRecordTarget &t = *target;
    {
        KivsCachedSql q(m_db,
                        "SELECT t.src_node, t.tenant_id, t.corp_id, t.task_id, t.status, t.cancelled_at IS NOT "
                        "NULL, tf.file_id, tf.size, tf.chunk_size, tf.chunk_cnt, tf.status, "
                        "COALESCE(t.storage_reservation_id, ''), tf.chunk_bitmap FROM task t JOIN task_file tf ON "
                        "tf.task_pk=t.id WHERE t.id=? AND tf.id=?",
                        {taskPk, filePk});
        if (!q.ok() || !q.next()) {
            kivsSetErr(err, QStringLiteral("mark_chunk_query_failed:%1").arg(q.ok() ? QString() : q.error()));
            return false;
        }
        t.srcNode = q.value(0).toString();
        t.tenantId = q.value(1).toLongLong();
        t.taskId = q.value(3).toString();
        t.taskStatus = kivsParseTaskStatus(q.value(4).toString());
        t.cancelled = q.value(5).toInt() == 1;
        t.fileId = q.value(6).toString();
        t.size = q.value(7).toLongLong();
        t.chunkSize = q.value(8).toLongLong();
        t.chunkCount = q.value(9).toLongLong();
        t.fileStatus = kivsParseTaskStatus(q.value(10).toString());
        t.reservationId = q.value(11).toString();
        const QByteArray bitmap = q.value(12).toByteArray();
        const qsizetype byteIndex = chunkIdx / 8;
        t.chunkRecorded = chunkIdx >= 0 && byteIndex < bitmap.size()
                          && (static_cast<unsigned char>(bitmap.at(byteIndex)) & (1u << (chunkIdx % 8)));
    }
    if (t.taskStatus == KivsTaskStatus::Cancelled || t.cancelled || t.fileStatus == KivsTaskStatus::Cancelled) {
        kivsSetErr(err, QStringLiteral("state_conflict"));
        return false;
    }
    if (chunkIdx < 0 || chunkIdx >= t.chunkCount) {
        kivsSetErr(err, QStringLiteral("not_found"));
        return false;
    }
    if (t.fileStatus == KivsTaskStatus::Failed) {
        kivsSetErr(err, QStringLiteral("file_error"));
        return false;
    }
    return true;
}

void KivsChunkRecorder::recordTransferFact(qint64 taskPk, qint64 filePk, qint32 chunkIdx,
                                           const KivsChunkRecordTarget &t) const
{
    // The stage fact is best effort and has its own lock retry; recorded after the mutex is let go
    // so its back-off never holds up the node's other uploads (a done or failed fact is never moved
    // back, so the order of two recordings does not matter).
    const QJsonObject details{{QStringLiteral("chunkIdx"), chunkIdx},
                              {QStringLiteral("chunkFinCnt"), t.finCount},
                              {QStringLiteral("chunkCnt"), t.chunkCount}};
    KivsSecurityPipelineService pipeline(m_config, m_db);
    if (t.allReceived)
        pipeline.recordStepDone(taskPk, filePk, kTransferStage, QStringLiteral("all_chunks_received"), details);
    else
        pipeline.recordStepStarted(taskPk, filePk, kTransferStage, QStringLiteral("chunk_received"), details);
}

bool KivsChunkRecorder::failMissingChunk(qint64 taskPk, qint64 filePk, qint32 chunkIdx, qint64 expectedLength,
                                         const QString &claimedSha256, QString *err) const
{
    const QString reason = QStringLiteral("virus_scan_pre_scan_content_unavailable");
    const QJsonObject details{{QStringLiteral("phase"), QStringLiteral("ack_before_scan")},
                              {QStringLiteral("contentAvailable"), false},
                              {QStringLiteral("scanExecuted"), false},
                              {QStringLiteral("chunkIdx"), chunkIdx},
                              {QStringLiteral("expectedChunkLength"), expectedLength},
                              {QStringLiteral("publicReasonCode"), reason},
                              {QStringLiteral("adminReasonCode"), QStringLiteral("pre_scan_content_unavailable")}};
    KivsSecurityPipelineService pipeline(m_config, m_db);
    const KivsTaskFinalizer finalizer(m_config, m_db);
    QString recordErr;
    if (KivsAntivirusScans(m_config, m_db)
            .recordPreScanContentUnavailable(taskPk, filePk, chunkIdx, expectedLength, claimedSha256, &recordErr)) {
        pipeline.recordStepFailed(taskPk, filePk, QStringLiteral("virus"), reason, details);
        QString markErr;
        kivsSetErr(err, finalizer.markFileError(taskPk, filePk, reason, &markErr) ? reason : markErr);
        return false;
    }
    QString code = baseErrorCode(recordErr);
    if (code.isEmpty())
        code = QStringLiteral("antivirus_scan_record_failed");
    pipeline.recordStepFailed(taskPk, filePk, QStringLiteral("virus"), code, details);
    QString ignored;
    finalizer.markFileError(taskPk, filePk, code, &ignored);
    kivsSetErr(err, code);
    return false;
}
