// The committed resume: once a manifest is committed the server knows every chunk's length and
// digest, so an upload whose stored chunks were lost or damaged is reopened for exactly those.
//
// Phase 1 reads without a transaction: the file, its manifest rows, and every chunk marked
// received is read from disk and hashed. Phase 2 (only when something is missing) re-reads the
// file's state in one ordinary transaction and reopens the missing chunks with guarded updates,
// so a file finished, cancelled or reopened meanwhile is refused instead of reopened twice. Lock
// errors are not retried here: the client asks again.
//
// Errors: "resume_manifest_file_query_failed:", "not_found", "hash_scheme_fields_conflict",
// "resume_manifest_not_committed", "state_conflict", "bad_chunk_bitmap",
// "resume_manifest_chunks_query_failed:", "manifest_incomplete", "resume_manifest_tx_begin_failed:",
// "resume_manifest_state_query_failed:", "resume_manifest_reservation_query_failed:",
// "storage_metadata_unavailable", "resume_manifest_reservation_restore_failed:",
// "storage_reservation_insufficient", "resume_manifest_artifact_restore_failed:",
// "resume_manifest_hash_reset_failed:", "resume_manifest_file_reset_failed:",
// "resume_manifest_task_reset_failed:", "resume_manifest_tx_commit_failed:".
#include "upload/kivs_upload_manifest.h"
#include "upload/kivs_upload_manifest_internal.h"

#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_artifact_book.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_manifest_records.h"

#include <QFileInfo>
#include <QList>

using namespace kivs_upload_manifest;

namespace {

// One entry of the committed manifest as the resume sees it.
struct ExpectedChunk {
    qint32 chunkIdx = 0;
    qint64 chunkLength = 0;
    QString sha256;            // the manifest's client digest
    bool knownMissing = false; // neither received nor verified: missing without looking at the disk
};

struct ResumeFile {
    qint64 taskPk = 0;
    qint64 size = 0;
    qint64 chunkSize = 0;
    qint64 chunkCount = 0;
    QByteArray bitmap;
    QString hashScheme;
    QString manifestState;
    KivsTaskStatus status = KivsTaskStatus::Other;
    bool finalizeStarted = false;
    bool finished = false;
};

bool bitmapLongEnough(const QByteArray &bitmap, qint64 chunkCount)
{
    return bitmap.size() >= (chunkCount + 7) / 8;
}

// The status rules of a resumable file: waiting or ready, not finished and (finalisation not started
// or the caller allows it); failed and not finished.
bool statusAllowsResume(KivsTaskStatus status, bool finalizeStarted, bool finished, bool allowFinalizeStarted)
{
    if (finished)
        return false;
    if (status == KivsTaskStatus::Waiting || status == KivsTaskStatus::Ready)
        return !finalizeStarted || allowFinalizeStarted;
    return status == KivsTaskStatus::Failed;
}

// Whether a chunk the manifest counts as stored is still intact on disk.
bool chunkIntact(const QString &path, const ExpectedChunk &chunk)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists() || !info.isFile() || info.size() != chunk.chunkLength)
        return false;
    QString ignored;
    return sha256File(path, &ignored) == chunk.sha256;
}

// The committed "chunk-merkle-v1" file as a resume reads it; refused unless it can be resumed.
bool loadResumeFile(QSqlDatabase db, qint64 filePk, const QStringList &chunkPaths, bool allowFinalizeStarted,
                    ResumeFile *f, QString *err)
{
    {
        KivsSql q(db,
                  QStringLiteral("SELECT task_pk, size, chunk_size, chunk_cnt, chunk_bitmap, hash_scheme, manifest_state, "
                                 "status, finalize_started_at IS NOT NULL, finished_at IS NOT NULL FROM task_file "
                                 "WHERE id=?"),
                  {filePk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("resume_manifest_file_query_failed:%1").arg(q.error()));
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("not_found"));
            return false;
        }
        f->taskPk = q.value(0).toLongLong();
        f->size = q.value(1).toLongLong();
        f->chunkSize = q.value(2).toLongLong();
        f->chunkCount = q.value(3).toLongLong();
        f->bitmap = q.value(4).toByteArray();
        f->hashScheme = q.value(5).toString();
        f->manifestState = q.value(6).toString();
        f->status = kivsParseTaskStatus(q.value(7).toString());
        f->finalizeStarted = q.value(8).toInt() == 1;
        f->finished = q.value(9).toInt() == 1;
    }
    if (f->hashScheme != QLatin1String(kChunkMerkle)) {
        kivsSetErr(err, QStringLiteral("hash_scheme_fields_conflict"));
        return false;
    }
    if (f->manifestState == QLatin1String("building")) {
        kivsSetErr(err, QStringLiteral("resume_manifest_not_committed"));
        return false;
    }
    if (f->manifestState != QLatin1String("committed")) {
        kivsSetErr(err, QStringLiteral("state_conflict"));
        return false;
    }
    if (chunkPaths.size() != f->chunkCount || !bitmapLongEnough(f->bitmap, f->chunkCount)) {
        kivsSetErr(err, QStringLiteral("bad_chunk_bitmap"));
        return false;
    }
    if (!statusAllowsResume(f->status, f->finalizeStarted, f->finished, allowFinalizeStarted)) {
        kivsSetErr(err, QStringLiteral("state_conflict"));
        return false;
    }

    return true;
}

// The manifest's entries in chunk order, each marked known missing when it was never received;
// refused when the marks disagree.
bool loadExpectedChunks(QSqlDatabase db, qint64 filePk, const ResumeFile &f, QList<ExpectedChunk> *expected,
                        QString *err)
{
    {
        KivsSql q(db,
                  QStringLiteral("SELECT chunk_idx, chunk_length, client_sha256, COALESCE(verified_sha256, '') FROM "
                                 "task_file_chunk_hash WHERE file_pk=? ORDER BY chunk_idx"),
                  {filePk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("resume_manifest_chunks_query_failed:%1").arg(q.error()));
            return false;
        }
        for (qint64 n = 0; q.next(); ++n) {
            ExpectedChunk c;
            c.chunkIdx = q.value(0).toInt();
            c.chunkLength = q.value(1).toLongLong();
            c.sha256 = q.value(2).toString();
            const QString verified = q.value(3).toString();
            if (q.value(0).toLongLong() != n
                || c.chunkLength != kivsExpectedChunkLength(f.size, f.chunkSize, f.chunkCount, n)
                || !kivIsSha256Hex(c.sha256)) {
                kivsSetErr(err, QStringLiteral("manifest_incomplete"));
                return false;
            }
            const bool received = kivsChunkBitSet(f.bitmap, n);
            if (!received && verified.isEmpty()) {
                c.knownMissing = true;
            } else if (!received || verified != c.sha256) {
                // Received but unverified (or verified otherwise), or verified but not received:
                // the marks disagree and no safe reopening can be worked out.
                kivsSetErr(err, QStringLiteral("manifest_incomplete"));
                return false;
            }
            expected->append(c);
        }
    }
    if (expected->size() != f.chunkCount) {
        kivsSetErr(err, QStringLiteral("manifest_incomplete"));
        return false;
    }

    return true;
}

// With admission on, the bytes of chunks that had been counted as stored go back to the task's
// reservation and off the file's chunk artifact.
bool giveBackBookedBytes(QSqlDatabase db, qint64 taskPk, qint64 filePk, qint64 giveBack, QString *code)
{
    QString reservationId;
    {
        KivsSql q(db, QStringLiteral("SELECT COALESCE(storage_reservation_id, '') FROM task WHERE id=?"), {taskPk});
        if (!q.ok()) {
            *code = QStringLiteral("resume_manifest_reservation_query_failed:%1").arg(q.error());
            return false;
        }
        if (!q.next()) {
            *code = QStringLiteral("storage_metadata_unavailable");
            return false;
        }
        reservationId = q.value(0).toString();
    }
    if (reservationId.isEmpty()) {
        *code = QStringLiteral("storage_metadata_unavailable");
        return false;
    }
    if (reservationId != QLatin1String("admission-disabled")) {
        // The chunks' bytes were booked on the reservation the task held when they were stored. A
        // reservation that replaced it since (the old one ran out, or a retry) started from what
        // was left, with none of those bytes booked on it: it gets back only what it booked, so
        // its grant still bounds it and the resume is not refused for bytes it never held.
        QString restoreErr;
        if (!KivsManifestRecords(db).restoreReservedBytes(reservationId, giveBack, &restoreErr)) {
            *code = restoreErr;
            return false;
        }
    }
    QString artifactErr;
    const qint64 rows = KivsContentArtifactBook::giveBackChunkArtifactBytes(db, filePk, giveBack, &artifactErr);
    if (rows != 1) {
        *code = rows >= 0 ? QStringLiteral("storage_metadata_unavailable")
                          : QStringLiteral("resume_manifest_artifact_restore_failed:%1").arg(artifactErr);
        return false;
    }
    return true;
}

// What the resume answers: the manifest facts and the chunks to send again.
QJsonObject resumeAnswer(const ResumeFile &f, const QList<ExpectedChunk> &missing)
{
    QJsonArray missingIdx;
    QJsonArray expectedOut;
    for (const ExpectedChunk &c : missing) {
        missingIdx.append(c.chunkIdx);
        expectedOut.append(QJsonObject{{QStringLiteral("chunkIdx"), c.chunkIdx},
                                       {QStringLiteral("chunkLength"), c.chunkLength},
                                       {QStringLiteral("chunkSha256"), c.sha256}});
    }
    return QJsonObject{{QStringLiteral("hashScheme"), QLatin1String(kChunkMerkle)},
                       {QStringLiteral("manifestState"), QStringLiteral("committed")},
                       {QStringLiteral("chunkSize"), f.chunkSize},
                       {QStringLiteral("chunkCnt"), f.chunkCount},
                       {QStringLiteral("chunkFinCnt"), f.chunkCount - missing.size()},
                       {QStringLiteral("missingChunks"), missingIdx},
                       {QStringLiteral("expectedChunks"), expectedOut}};
}

// Reopens the missing chunks in one transaction: bitmap bits and verified digests cleared, booked
// bytes given back, file and task waiting for the upload again.
bool reopenMissingChunks(QSqlDatabase db, bool storageAdmission, qint64 filePk, const ResumeFile &f,
                         const QList<ExpectedChunk> &missing, qint64 giveBack, bool allowFinalizeStarted, QString *err)
{
    if (!kivsBeginWriteTransaction(db, err, QStringLiteral("resume_manifest_tx_begin_failed"), 5))
        return false;
    const auto fail = [&](const QString &code) {
        db.rollback();
        kivsSetErr(err, code);
        return false;
    };

    QByteArray bitmap;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT chunk_bitmap, manifest_state, status, finalize_started_at IS NOT NULL, "
                                 "finished_at IS NOT NULL FROM task_file WHERE id=?"),
                  {filePk});
        if (!q.ok())
            return fail(QStringLiteral("resume_manifest_state_query_failed:%1").arg(q.error()));
        if (!q.next())
            return fail(QStringLiteral("state_conflict"));
        bitmap = q.value(0).toByteArray();
        const QString state = q.value(1).toString();
        const KivsTaskStatus status = kivsParseTaskStatus(q.value(2).toString());
        const bool started = q.value(3).toInt() == 1;
        const bool finished = q.value(4).toInt() == 1;
        const bool statusOk = status == KivsTaskStatus::Waiting || status == KivsTaskStatus::Ready
            || status == KivsTaskStatus::Failed;
        const bool startOk = !started || status == KivsTaskStatus::Failed || allowFinalizeStarted;
        if (state != QLatin1String("committed") || !statusOk || !startOk || finished
            || !bitmapLongEnough(bitmap, f.chunkCount))
            return fail(QStringLiteral("state_conflict"));
    }
    // The chunks must still stand as the hashing pass saw them: one acknowledged since (its bytes
    // booked) or reopened by another resume (its bytes given back) would be counted wrong.
    for (const ExpectedChunk &c : std::as_const(missing)) {
        if (kivsChunkBitSet(bitmap, c.chunkIdx) == c.knownMissing)
            return fail(QStringLiteral("state_conflict"));
    }

    // With admission off the recorded chunks booked nothing (no reservation, no artifact bytes),
    // so there is nothing to give back either.
    if (giveBack >= 1 && storageAdmission) {
        QString code;
        if (!giveBackBookedBytes(db, f.taskPk, filePk, giveBack, &code))
            return fail(code);
    }

    {
        QSqlQuery reset(db);
        reset.prepare(QStringLiteral("UPDATE task_file_chunk_hash SET verified_sha256=NULL, verified_at=NULL, "
                                     "updated_at=CAST(strftime('%s','now') AS INTEGER) WHERE file_pk=? AND chunk_idx=? "
                                     "AND client_sha256=?"));
        for (const ExpectedChunk &c : std::as_const(missing)) {
            const int byte = c.chunkIdx / 8;
            bitmap[byte] = static_cast<char>(static_cast<unsigned char>(bitmap.at(byte)) & ~(1u << (c.chunkIdx % 8)));
            reset.bindValue(0, filePk);
            reset.bindValue(1, c.chunkIdx);
            reset.bindValue(2, c.sha256);
            if (!reset.exec())
                return fail(QStringLiteral("resume_manifest_hash_reset_failed:%1").arg(reset.lastError().text()));
            if (reset.numRowsAffected() != 1)
                return fail(QStringLiteral("state_conflict"));
        }
    }
    {
        QString reopenErr;
        if (!KivsManifestRecords(db).reopenChunks(f.taskPk, filePk, bitmap, f.chunkCount - missing.size(), &reopenErr))
            return fail(reopenErr);
    }
    if (!db.commit()) {
        const QString text = db.lastError().text();
        db.rollback();
        kivsSetErr(err, QStringLiteral("resume_manifest_tx_commit_failed:%1").arg(text));
        return false;
    }
    return true;
}

} // namespace

bool KivsUploadManifestService::prepareCommittedResume(qint64 filePk, const QStringList &chunkPaths,
                                                       QJsonObject *result, QString *err,
                                                       bool allowFinalizeStarted) const
{
    if (result)
        *result = QJsonObject();
    ResumeFile f;
    QList<ExpectedChunk> expected;
    if (!loadResumeFile(m_db, filePk, chunkPaths, allowFinalizeStarted, &f, err)
        || !loadExpectedChunks(m_db, filePk, f, &expected, err))
        return false;

    QList<ExpectedChunk> missing;
    qint64 giveBack = 0;
    for (const ExpectedChunk &c : std::as_const(expected)) {
        if (!c.knownMissing && chunkIntact(chunkPaths.at(c.chunkIdx), c))
            continue;
        missing.append(c);
        // Only a chunk that had been counted as stored has bytes booked to give back.
        if (!c.knownMissing)
            giveBack += c.chunkLength;
    }
    const QJsonObject out = resumeAnswer(f, missing);
    if (missing.isEmpty() && f.status == KivsTaskStatus::Failed) {
        // A failed file with every chunk intact has nothing to reopen.
        kivsSetErr(err, QStringLiteral("state_conflict"));
        return false;
    }
    if (!missing.isEmpty()
        && !reopenMissingChunks(m_db, m_storageAdmission, filePk, f, missing, giveBack, allowFinalizeStarted, err))
        return false;
    if (result)
        *result = out;
    return true;
}
