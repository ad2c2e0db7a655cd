// KivsChunkRecorder: the one place that records an uploaded chunk, for browser acknowledgements,
// library uploads and chunks pulled from a peer. The chunk is checked on disk against what the
// client claims (outside any lock), then recorded in one write under the upload-control mutex:
// bitmap and counter (through the lifecycle service, which makes a complete file ready), the
// verified digest in the upload manifest and, with storage admission on, its bytes against the
// task's reservation and the file's chunk artifact (through the content ledger). A chunk
// acknowledged but gone from disk fails its file at once, since it can no longer be scanned.
// Nothing here assembles or finalises a file.
//
// Tables written here: through the services it calls, task_file (bitmap, counter, status), the
// upload manifest, storage_reservation, content_artifact, the security facts and, for a missing
// chunk, the antivirus record and the file's error.
#pragma once
#include "base/kivs_config.h"

#include <QSqlDatabase>
#include <QString>

struct KivsChunkRecordTarget;

class KivsChunkRecorder {
public:
    KivsChunkRecorder(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsChunkRecorder(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Records one uploaded chunk (no claim: length -1 and an empty digest). True: the chunk is on
    // disk, verified, counted and booked (a repeat changes nothing but a missing verified digest).
    // A chunk not yet recorded is first synced, its bytes and its folder: the acknowledgement tells
    // the client the chunk is kept, and the client never sends it again. False: nothing of the
    // chunk was recorded; a chunk missing on disk has in addition failed its file
    // ("virus_scan_pre_scan_content_unavailable"). Errors: "mark_chunk_query_failed:",
    // "state_conflict", "not_found", "file_error", the inspection's and manifest's codes
    // ("chunk_length_mismatch", "bad_chunk_size", "chunk_hash_mismatch", ...),
    // "chunk_sync_failed:<path>:<errno text>", "tx_begin_immediate_failed:",
    // "mark_chunk_current_query_failed:", "bad_chunk_bitmap", the lifecycle's and reservation's
    // codes, "chunk_artifact_update_failed:", "chunk_artifact_missing", "tx_commit_failed:".
    bool recordChunk(qint64 taskPk, qint64 filePk, qint32 chunkIdx, QString *err, qint64 claimedLength = -1,
                     const QString &claimedSha256 = QString()) const;
    // Records a chunk pulled from a peer, which its caller has synced already: as recordChunk
    // without a claim and without syncing again.
    bool recordSyncedChunk(qint64 taskPk, qint64 filePk, qint32 chunkIdx, QString *err) const;

private:
    bool record(qint64 taskPk, qint64 filePk, qint32 chunkIdx, qint64 claimedLength, const QString &claimedSha256,
                bool synced, QString *err) const;
    // The task and file as the recorder reads them before it looks at the disk.
    bool loadTarget(qint64 taskPk, qint64 filePk, qint32 chunkIdx, KivsChunkRecordTarget *target, QString *err) const;
    // An acknowledged chunk missing on disk: its pre-scan antivirus record, the failed "virus"
    // stage and the file error; always false, with the code in `err`.
    bool failMissingChunk(qint64 taskPk, qint64 filePk, qint32 chunkIdx, qint64 expectedLength,
                          const QString &claimedSha256, QString *err) const;
    // The best-effort "transfer" stage fact after a recorded chunk.
    void recordTransferFact(qint64 taskPk, qint64 filePk, qint32 chunkIdx, const KivsChunkRecordTarget &target) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
