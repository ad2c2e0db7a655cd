// KivsUploadManifestService: the upload manifest of chunked task files. Under the hash scheme
// "chunk-merkle-v1" the client declares the SHA-256 of every chunk and finally a Merkle root over
// them; this service keeps those declarations (task_file_chunk_hash, one row per chunk), checks
// every stored chunk against them, commits the manifest against the recomputed root, recomputes
// the root over the assembled file at finalisation, and reopens a committed upload whose stored
// chunks were lost or damaged. Files of the older scheme "whole-sha256-v0" have no manifest
// (state "legacy"); their chunks are only checked for length.
//
// After a file row is created (with its scheme and first manifest state), this service alone
// changes task_file.manifest_state, manifest_leaf_count, merkle_root_client, merkle_root_server
// and the rows of task_file_chunk_hash; the committed resume also resets the file's chunk bitmap,
// counter and status, the task's status, and gives bytes back to storage_reservation and the
// file's chunk artifact in content_artifact.
//
// The service holds only the connection it is given: build one per operation on the connection
// of the request or worker tick. Every operation returns true on success and otherwise writes an
// error code (lower snake case, ":" and the database text for database failures) into `err`,
// which may be null; result objects are cleared first.
//
// Manifest states of a "chunk-merkle-v1" file: "building" (entries may be added), "committed"
// (complete and its root confirmed; entries are final), "verified" (finalisation found the same
// root over the stored file).
#pragma once
#include "base/kivs_hash.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

// What one chunk inspection found; reset at the start of every inspection, filled only on success.
struct KivsUploadChunkInspection {
    bool hashVerified = false;  // "chunk-merkle-v1": the stored bytes hash to the declared digest
    qint64 chunkLength = 0;     // the chunk's expected (and actual) length
    QString sha256;             // the computed digest in lower-case hex; empty for "whole-sha256-v0"
};

// The process-wide mutex that makes chunk recording, manifest batches and manifest commits of
// this process take turns. Created on first use, never destroyed before exit, not recursive.
std::mutex &kivsUploadControlWriteMutex();

// True when an error text reports a locked or busy SQLite database.
bool kivsIsSqliteLockedError(const QString &text);

// Holds the upload-control mutex for a scope. The writes it serialises are retried while the
// database is locked, and a retry's back-off sleep must never keep the node's other uploads
// waiting: backOff() lets the mutex go for the sleep and takes it again afterwards.
class KivsUploadControlLock {
public:
    KivsUploadControlLock()
        : m_lock(kivsUploadControlWriteMutex())
    {
    }
    KivsUploadControlLock(const KivsUploadControlLock &) = delete;
    KivsUploadControlLock &operator=(const KivsUploadControlLock &) = delete;

    void backOff(int ms);
    void unlock() { m_lock.unlock(); }

    // Runs `attempt` (one complete write that leaves no transaction open when it fails) under the
    // mutex, repeating it while it fails with a locked-database error: at most 14 attempts, with
    // back-off sleeps of 50, 100, ... 500 ms (then 500 ms) taken without the mutex. `err` receives
    // the last failure's text.
    bool retryWhileLocked(const std::function<bool(QString *)> &attempt, QString *err);

private:
    std::unique_lock<std::mutex> m_lock;
};

// The layout a final is hashed by: its scheme, size and chunks, and for "chunk-merkle-v1" the
// committed roots the recomputed one must equal.
struct KivsFinalHashLayout {
    bool merkle = false;
    qint64 size = 0;
    qint64 chunkSize = 0;
    qint64 chunkCount = 0;
    QString rootClient;
    QString rootServer;
};

// The whole-file SHA-256 of a final and, for a Merkle upload, its chunk digests and root, fed the
// bytes in file order in blocks of any size. finish checks the length ("final_size_mismatch") and
// the root ("merkle_root_mismatch"). Used on one thread at a time.
class KivsFinalHasher {
public:
    explicit KivsFinalHasher(const KivsFinalHashLayout &layout);
    void add(const char *data, qint64 size);
    qint64 bytesAdded() const { return m_total; }
    // The whole-file digest of what was added so far; nothing may be added after.
    QString wholeSha256();
    bool finish(QString *sha256Hex, QString *rootHex, QString *err);

private:
    KivsFinalHashLayout m_layout;
    KivsSha256 m_whole;
    KivsSha256 m_chunkSha;
    QList<KivUploadMerkleChunk> m_leaves;
    qint64 m_total = 0;
    qint64 m_chunk = 0;
    qint64 m_chunkLeft = 0;
    bool m_overrun = false;
    bool m_wholeDone = false;
    QString m_wholeHex;
};

class KivsUploadManifestService {
public:
    // `storageAdmission`: whether storage admission (storage.admissionEnabled) is on. Only then
    // does a recorded chunk book its bytes against the task's reservation and the chunk artifact,
    // so only then does the committed resume give bytes back.
    explicit KivsUploadManifestService(QSqlDatabase db, bool storageAdmission = true);

    // ---- Batches of declared chunk digests ----
    // Records 1..128 entries {"chunkIdx", "chunkLength", "chunkSha256"} of one file in one
    // transaction, under the upload-control mutex, retried while the database is locked. An entry
    // already recorded with the same length and digest is skipped (in every manifest state); a new
    // one is taken only while building. Result: {"manifestState", "manifestLeafCount", "chunkCnt"}.
    // Errors: "bad_manifest_batch", "hash_scheme_fields_conflict", "state_conflict",
    // "bad_manifest_chunk", "chunk_length_mismatch", "chunk_hash_conflict", "not_found",
    // "manifest_leaf_count_mismatch", the database failures "manifest_batch_tx_begin_failed:",
    // "upload_manifest_file_query_failed:", "manifest_chunk_query_failed:",
    // "manifest_chunk_insert_failed:", "manifest_count_failed:", "manifest_count_update_failed:",
    // "manifest_batch_tx_commit_failed:", and after fourteen locked attempts the last locked text
    // (or "manifest_batch_write_failed:database is locked").
    bool appendBatch(qint64 filePk, const QJsonArray &entries, QJsonObject *result, QString *err) const;
    // One attempt of appendBatch, all or nothing; the caller holds the mutex.
    bool appendBatchOnce(qint64 filePk, const QJsonArray &entries, QJsonObject *result, QString *err) const;

    // ---- Commit and final hashes ----
    // Closes a building manifest whose every chunk 0..n-1 carries a verified digest equal to its
    // declared one, when the Merkle roots over the declared and over the verified digests both
    // equal `merkleRoot`; a committed or verified manifest with the same count and root is
    // accepted again unchanged. Result: {"manifestState", "manifestLeafCount", "merkleRoot"}.
    // The caller holds the upload-control mutex; pass its lock as `held` so that the write's
    // locked-database back-off lets it go while sleeping. Errors: "bad_merkle_root", "not_found",
    // "hash_scheme_fields_conflict", "manifest_leaf_count_mismatch", "merkle_root_mismatch",
    // "state_conflict", "manifest_incomplete", "chunk_hash_mismatch",
    // "upload_manifest_file_query_failed:", "manifest_chunks_query_failed:",
    // "manifest_commit_tx_begin_failed:", "manifest_commit_update_failed:",
    // "manifest_commit_tx_commit_failed:".
    bool commit(qint64 filePk, int leafCount, const QString &merkleRoot, QJsonObject *result, QString *err,
                KivsUploadControlLock *held = nullptr) const;
    // Reads the assembled final file once, chunk by chunk: its whole-file SHA-256 and, for
    // "chunk-merkle-v1", the Merkle root over its bytes, which must equal both committed roots.
    // `rootHex` is empty for "whole-sha256-v0". Writes nothing. Errors: "final_hash_file_query_failed:",
    // "not_found", "manifest_not_committed", "hash_scheme_unsupported", "hash_open_failed",
    // "final_size_mismatch", "hash_read_failed", "merkle_root_mismatch".
    bool finalHashes(qint64 filePk, const QString &finalPath, QString *sha256Hex, QString *rootHex,
                     QString *err) const;
    // What hashing the final needs to know of the file, for a caller that reads the final itself
    // (KivsFinalHasher). Writes nothing. Errors: those of finalHashes before the file is opened.
    bool finalHashLayout(qint64 filePk, KivsFinalHashLayout *layout, QString *err) const;
    // committed -> verified when `serverRoot` equals the committed server root; runs inside the
    // caller's transaction. A "whole-sha256-v0" file or a verified manifest: success, no change.
    // Errors: "manifest_verify_query_failed:", "not_found", "merkle_root_mismatch",
    // "manifest_verify_update_failed:", "state_conflict".
    bool markVerified(qint64 filePk, const QString &serverRoot, QString *err) const;

    // ---- Stored chunks ----
    // Checks one stored chunk file against the file's layout and, for "chunk-merkle-v1", hashes it
    // and compares with the declared digest and any manifest entry. Reads only. `declaredLength`
    // is negative and `declaredSha256` empty when nothing is declared. Errors: "not_found" (no
    // file row, index out of range, chunk file missing), "chunk_length_mismatch", "bad_chunk_size",
    // "hash_scheme_fields_conflict", "hash_scheme_unsupported", "bad_chunk_sha256",
    // "chunk_not_found", "chunk_read_failed", "chunk_hash_mismatch", "chunk_hash_conflict",
    // "upload_manifest_file_query_failed:", "chunk_hash_query_failed:".
    bool inspectChunkOnDisk(qint64 filePk, qint32 chunkIdx, qint64 declaredLength, const QString &declaredSha256,
                            const QString &chunkPath, KivsUploadChunkInspection *inspection, QString *err) const;
    // Records an inspection's verified digest on the chunk's manifest entry (inserting the entry
    // when the client's batch has not named the chunk yet); inside the caller's transaction.
    // Errors: "chunk_hash_query_failed:", "chunk_hash_verify_insert_failed:",
    // "chunk_hash_verify_update_failed:", "chunk_hash_conflict".
    bool recordVerifiedChunk(qint64 filePk, qint32 chunkIdx, const KivsUploadChunkInspection &inspection,
                             QString *err) const;
    // Whether a "chunk-merkle-v1" chunk already carries a verified digest (a verified chunk is
    // never written again). Errors: "chunk_verified_query_failed:", "not_found".
    bool isChunkVerified(qint64 filePk, qint32 chunkIdx, bool *verified, QString *err) const;

    // ---- Committed resume ----
    // Compares a committed manifest with the chunk files (`chunkPaths`, one per index) and, when
    // chunks are missing or damaged, reopens exactly those in one transaction: bits, counter and
    // verified digests cleared, their bytes given back to the task's reservation and taken off the
    // chunk artifact, file and task back to "W". Every chunk marked received is read and hashed,
    // so call it off the HTTP I/O threads. Result: {"hashScheme", "manifestState", "chunkSize",
    // "chunkCnt", "chunkFinCnt", "missingChunks", "expectedChunks"}. `allowFinalizeStarted` lets a
    // finalisation probe reopen a file whose finalisation has started. Errors: see
    // kivs_upload_manifest_resume.cpp.
    bool prepareCommittedResume(qint64 filePk, const QStringList &chunkPaths, QJsonObject *result, QString *err,
                                bool allowFinalizeStarted) const;

private:
    QSqlDatabase m_db;
    bool m_storageAdmission = true;
};

// The expected length of chunk `index` of a file of `size` bytes in chunks of `chunkSize`:
// chunkSize, except for the last chunk, which holds the rest.
qint64 kivsExpectedChunkLength(qint64 size, qint64 chunkSize, qint64 chunkCount, qint64 index);

// Whether chunk `index` is marked received in a chunk bitmap (bit index mod 8 of byte index div 8,
// least significant first); an index beyond the bitmap is not.
bool kivsChunkBitSet(const QByteArray &bitmap, qint64 index);
