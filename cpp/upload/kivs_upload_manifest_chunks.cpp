// Stored chunks: the on-disk inspection of an acknowledged chunk, the record of its verified
// digest, and the question whether a chunk is verified already.
#include "upload/kivs_upload_manifest.h"
#include "upload/kivs_upload_manifest_internal.h"

#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

#include <QFileInfo>

using namespace kivs_upload_manifest;

namespace kivs_upload_manifest {

// An empty return is the failure signal. Only a failure to open becomes "chunk_not_found", which
// covers a file that disappears after inspectChunkOnDisk has looked at it; any other failure
// becomes "chunk_read_failed".
QString sha256File(const QString &path, QString *err)
{
    QString hashErr;
    const QString hex = kivsSha256HexFile(path, &hashErr);
    if (hex.isEmpty()) {
        kivsSetErr(err, hashErr.startsWith(QLatin1String("crypto_sha256_open_failed")) ? QStringLiteral("chunk_not_found")
                                                                                        : QStringLiteral("chunk_read_failed"));
    }
    return hex;
}

} // namespace kivs_upload_manifest

namespace {

struct ManifestRow {
    bool exists = false;
    qint64 length = 0;
    QString clientSha256;
    QString verifiedSha256;  // empty when NULL
};

// A missing row is a success with `exists` false, because the two callers treat that case
// differently: the inspection accepts it and the recording inserts the row. False is returned only
// when the query itself fails.
bool readManifestRow(QSqlDatabase db, qint64 filePk, qint32 chunkIdx, ManifestRow *row, QString *err)
{
    KivsCachedSql q(db,
                    "SELECT chunk_length, client_sha256, COALESCE(verified_sha256, '') FROM "
                    "task_file_chunk_hash WHERE file_pk=? AND chunk_idx=?",
                    {filePk, chunkIdx});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("chunk_hash_query_failed:%1").arg(q.error()));
        return false;
    }
    *row = ManifestRow();
    if (q.next()) {
        row->exists = true;
        row->length = q.value(0).toLongLong();
        row->clientSha256 = q.value(1).toString();
        row->verifiedSha256 = q.value(2).toString();
    }
    return true;
}

} // namespace

// Checks run from cheap to costly: layout, declared values, file size, then the hash, and last the
// manifest row. Nothing is locked or written here, so the row can change before the result is
// recorded; recordVerifiedChunk reads it again for that reason.
bool KivsUploadManifestService::inspectChunkOnDisk(qint64 filePk, qint32 chunkIdx, qint64 declaredLength,
                                                   const QString &declaredSha256, const QString &chunkPath,
                                                   KivsUploadChunkInspection *inspection, QString *err) const
{
    if (inspection)
        *inspection = KivsUploadChunkInspection();
    FileLayout f;
    if (!readFileLayout(m_db, filePk, &f, err, QStringLiteral("upload_manifest_file_query_failed")))
        return false;
    if (chunkIdx < 0 || chunkIdx >= f.chunkCount) {
        kivsSetErr(err, QStringLiteral("not_found"));
        return false;
    }
    const qint64 expected = kivsExpectedChunkLength(f.size, f.chunkSize, f.chunkCount, chunkIdx);
    // A layout whose count does not fit its size can give zero or less: size 4 in 3 chunks of 4
    // leaves 4 - 8 = -4 for the last one. It is refused before any file is compared with it.
    if (expected < 1) {
        kivsSetErr(err, QStringLiteral("chunk_length_mismatch"));
        return false;
    }
    const bool merkle = f.hashScheme == QLatin1String(kChunkMerkle);
    if (merkle) {
        if (f.manifestState == QLatin1String("legacy")) {
            kivsSetErr(err, QStringLiteral("hash_scheme_fields_conflict"));
            return false;
        }
        // Since the expected length is at least 1 here, a negative length, meaning nothing was
        // declared, fails this test as well.
        if (declaredLength != expected) {
            kivsSetErr(err, QStringLiteral("chunk_length_mismatch"));
            return false;
        }
        if (!isLowerSha256(declaredSha256)) {
            kivsSetErr(err, QStringLiteral("bad_chunk_sha256"));
            return false;
        }
    } else if (f.hashScheme == QLatin1String(kWholeSha256)) {
        // A declared length of 0 still counts as declared, so callers must pass a negative one for
        // this scheme.
        if (declaredLength >= 0 || !declaredSha256.isEmpty()) {
            kivsSetErr(err, QStringLiteral("hash_scheme_fields_conflict"));
            return false;
        }
    } else {
        kivsSetErr(err, QStringLiteral("hash_scheme_unsupported"));
        return false;
    }

    const QFileInfo info(chunkPath);
    if (chunkPath.isEmpty() || !info.exists() || !info.isFile()) {
        kivsSetErr(err, QStringLiteral("not_found"));
        return false;
    }
    // Comparing sizes first spares reading and hashing a file that cannot match. The error code
    // depends on the scheme.
    if (info.size() != expected) {
        kivsSetErr(err, merkle ? QStringLiteral("chunk_length_mismatch") : QStringLiteral("bad_chunk_size"));
        return false;
    }
    // hashVerified stays false and the digest empty, which makes a later recordVerifiedChunk
    // return without touching the manifest.
    if (!merkle) {
        if (inspection)
            inspection->chunkLength = expected;
        return true;
    }

    const QString computed = sha256File(chunkPath, err);
    if (computed.isEmpty())
        return false;
    if (computed != declaredSha256) {
        kivsSetErr(err, QStringLiteral("chunk_hash_mismatch"));
        return false;
    }
    // The file now matches what this request declared, but an earlier batch or acknowledgement may
    // have fixed another length or digest for the chunk. The stored entry wins, and the request is
    // refused.
    ManifestRow row;
    if (!readManifestRow(m_db, filePk, chunkIdx, &row, err))
        return false;
    // No entry yet is fine: the client's batch naming this chunk may come later.
    if (row.exists
        && (row.length != expected || row.clientSha256 != declaredSha256
            || (!row.verifiedSha256.isEmpty() && row.verifiedSha256 != computed))) {
        kivsSetErr(err, QStringLiteral("chunk_hash_conflict"));
        return false;
    }
    if (inspection) {
        inspection->hashVerified = true;
        inspection->chunkLength = expected;
        inspection->sha256 = computed;
    }
    return true;
}

// No transaction is opened or rolled back here; on false the caller has to undo its own. The
// inspection must come from inspectChunkOnDisk for the same file and index, since nothing in it
// names the chunk.
bool KivsUploadManifestService::recordVerifiedChunk(qint64 filePk, qint32 chunkIdx,
                                                    const KivsUploadChunkInspection &inspection, QString *err) const
{
    if (!inspection.hashVerified)
        return true;
    ManifestRow row;
    if (!readManifestRow(m_db, filePk, chunkIdx, &row, err))
        return false;
    // The inspection found the computed and declared digests equal, so one value fills both
    // columns. When the client's batch arrives later, appendBatchOnce finds this row and skips a
    // matching entry or reports a conflict. The file's leaf count is left alone; the next batch
    // recounts it while the manifest is building.
    if (!row.exists) {
        KivsCachedSql q(m_db,
                        "INSERT INTO task_file_chunk_hash(file_pk, chunk_idx, chunk_length, client_sha256, "
                        "verified_sha256, verified_at, created_at, updated_at) VALUES(?,?,?,?,?,"
                        "CAST(strftime('%s','now') AS INTEGER), CAST(strftime('%s','now') AS INTEGER), "
                        "CAST(strftime('%s','now') AS INTEGER))",
                        {filePk, chunkIdx, inspection.chunkLength, inspection.sha256, inspection.sha256});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("chunk_hash_verify_insert_failed:%1").arg(q.error()));
            return false;
        }
        return true;
    }
    if (row.length != inspection.chunkLength || row.clientSha256 != inspection.sha256) {
        kivsSetErr(err, QStringLiteral("chunk_hash_conflict"));
        return false;
    }
    // A repeated acknowledgement succeeds without a write, so verified_at keeps the time of the
    // first one.
    if (row.verifiedSha256 == inspection.sha256)
        return true;
    if (!row.verifiedSha256.isEmpty()) {
        kivsSetErr(err, QStringLiteral("chunk_hash_conflict"));
        return false;
    }
    // Guarded by "still unverified", so of two acknowledgements of one chunk only the first writes.
    KivsCachedSql q(m_db,
                    "UPDATE task_file_chunk_hash SET verified_sha256=?, verified_at=CAST(strftime('%s','now') "
                    "AS INTEGER), updated_at=CAST(strftime('%s','now') AS INTEGER) WHERE file_pk=? AND "
                    "chunk_idx=? AND verified_sha256 IS NULL",
                    {inspection.sha256, filePk, chunkIdx});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("chunk_hash_verify_update_failed:%1").arg(q.error()));
        return false;
    }
    // Zero rows means the entry was verified or removed after it was read above. That is reported
    // as a conflict rather than taken as success, because the digest now stored is unknown here.
    if (q.rows() != 1) {
        kivsSetErr(err, QStringLiteral("chunk_hash_conflict"));
        return false;
    }
    return true;
}

// The outer SELECT yields a row whenever the file exists, so no row means "not_found", while a
// chunk without an entry gives 0 and a successful false. An index beyond the file's chunks is
// likewise just unverified.
bool KivsUploadManifestService::isChunkVerified(qint64 filePk, qint32 chunkIdx, bool *verified, QString *err) const
{
    if (verified)
        *verified = false;
    // Asked before every chunk is written: straight through SQLite.
    KivsRawStatement q(m_db,
                       "SELECT f.hash_scheme, EXISTS(SELECT 1 FROM task_file_chunk_hash h WHERE h.chunk_idx=? "
                       "AND h.file_pk=f.id AND h.verified_sha256 IS NOT NULL) FROM task_file f WHERE f.id=?");
    // Parameters count from 1 in the order of the text, so the chunk index inside the subquery
    // comes before the file id.
    q.bind(1, chunkIdx);
    q.bind(2, filePk);
    if (!q.next()) {
        kivsSetErr(err, q.ok() ? QStringLiteral("not_found")
                               : QStringLiteral("chunk_verified_query_failed:%1").arg(q.error()));
        return false;
    }
    // The scheme is part of the answer: a file under another scheme reports false even if a
    // verified row exists for it.
    if (verified)
        *verified = q.utf8(0) == kChunkMerkle && q.int64(1) == 1;
    return true;
}
