// The manifest frame (upload-control mutex, the locked-database retry, layout helpers) and the
// batch append through which a client declares its chunk digests.
#include "upload/kivs_upload_manifest.h"
#include "upload/kivs_upload_manifest_internal.h"

#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "base/kivs_http.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "storage/kivs_manifest_records.h"

#include <QThread>

#include <algorithm>

using namespace kivs_upload_manifest;

// The pointer is handed out as a reference, so every caller in the process locks the same object.
// C++ runs the static initialiser once even when two threads make the first call together.
std::mutex &kivsUploadControlWriteMutex()
{
    // Never destroyed: a thread may still hold it while the process exits.
    static std::mutex *mutex = new std::mutex;
    return *mutex;
}

// Errors reach this test with a code in front, such as "manifest_count_failed:database is locked",
// so the text is searched rather than compared. A failure that drops the database text, or a plain
// refusal such as "chunk_hash_conflict", does not match and ends the retry at once.
bool kivsIsSqliteLockedError(const QString &text)
{
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("database is locked")) || lower.contains(QLatin1String("database table is locked"))
        || lower.contains(QLatin1String("sqlite_busy"));
}

// Another thread may take the mutex and write during the sleep, so whatever was read before it can
// be stale afterwards. An attempt therefore has to read its state anew, as appendBatchOnce does
// with the file layout.
void KivsUploadControlLock::backOff(int ms)
{
    m_lock.unlock();
    QThread::msleep(static_cast<unsigned long>(ms));
    m_lock.lock();
}

bool KivsUploadControlLock::retryWhileLocked(const std::function<bool(QString *)> &attempt, QString *err)
{
    return kivs_upload_manifest::retryWhileLocked(attempt, err, [this](int ms) { backOff(ms); });
}

namespace kivs_upload_manifest {

bool retryWhileLocked(const std::function<bool(QString *)> &attempt, QString *err,
                      const std::function<void(int)> &sleep)
{
    for (int backoff = 50;; backoff += 50) {
        QString attemptErr;
        if (attempt(&attemptErr))
            return true;
        // Fourteen attempts: the last failure ends the retry without a sleep that nothing follows.
        if (!kivsIsSqliteLockedError(attemptErr) || backoff >= kLastBackoffMs) {
            kivsSetErr(err, attemptErr);
            return false;
        }
        // The pause grows by 50 ms per failure and stops growing at 500: the tenth failure gives
        // 500, the eleventh min(550, 500) = 500.
        const int ms = std::min(backoff, 500);
        if (sleep)
            sleep(ms);
        else
            QThread::msleep(static_cast<unsigned long>(ms));
    }
}

// The outcome of ROLLBACK is ignored, because callers are already reporting another failure. The
// handle is a copy, but copies of a QSqlDatabase share one connection, so this ends the caller's
// transaction.
void rollbackSql(QSqlDatabase db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("ROLLBACK"));
}

// Digests are compared with plain string equality throughout, so upper-case hex must be refused
// here; otherwise one digest in two spellings would look like a conflict.
bool isLowerSha256(const QString &text)
{
    return kivIsSha256Hex(text) && text == text.toLower() && text.size() == 64;
}

// The caller supplies the code for a failed query, and the database text stays behind it so that a
// lock is still recognised. A root that is NULL reads as an empty string. `f` is written only once
// a row has been found.
bool readFileLayout(QSqlDatabase db, qint64 filePk, FileLayout *f, QString *err, const QString &queryFailedCode)
{
    KivsCachedSql q(db,
                    "SELECT size, chunk_size, chunk_cnt, hash_scheme, manifest_state, manifest_leaf_count, "
                    "COALESCE(merkle_root_client, ''), COALESCE(merkle_root_server, '') "
                    "FROM task_file WHERE id=?",
                    {filePk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("%1:%2").arg(queryFailedCode, q.error()));
        return false;
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("not_found"));
        return false;
    }
    f->size = q.value(0).toLongLong();
    f->chunkSize = q.value(1).toLongLong();
    f->chunkCount = q.value(2).toLongLong();
    f->hashScheme = q.value(3).toString();
    f->manifestState = q.value(4).toString();
    f->leafCount = q.value(5).toLongLong();
    f->rootClient = q.value(6).toString();
    f->rootServer = q.value(7).toString();
    return true;
}

} // namespace kivs_upload_manifest

// With size 10, chunkSize 4 and chunkCount 3, indexes 0 and 1 give 4 and index 2 gives 10 - 4 * 2
// = 2; with size 8 in two chunks the last is a full 4. The index is not checked: one past the end
// gets the last chunk's length, so callers test the range first.
qint64 kivsExpectedChunkLength(qint64 size, qint64 chunkSize, qint64 chunkCount, qint64 index)
{
    if (index + 1 < chunkCount)
        return chunkSize;
    return size - chunkSize * (chunkCount - 1);
}

bool kivsChunkBitSet(const QByteArray &bitmap, qint64 index)
{
    // The range test must come before at(), which requires a valid position. Index 10 lies in byte
    // 1, bit 2, so a bitmap of one byte answers false for it.
    if (index < 0 || index / 8 >= bitmap.size())
        return false;
    return (static_cast<unsigned char>(bitmap.at(static_cast<qsizetype>(index / 8))) >> (index % 8)) & 1u;
}

KivsUploadManifestService::KivsUploadManifestService(QSqlDatabase db, bool storageAdmission)
    : m_db(db)
    , m_storageAdmission(storageAdmission)
{
}

bool KivsUploadManifestService::appendBatch(qint64 filePk, const QJsonArray &entries, QJsonObject *result,
                                            QString *err) const
{
    if (result)
        *result = QJsonObject();
    if (entries.isEmpty() || entries.size() > kManifestBatchLimit) {
        kivsSetErr(err, QStringLiteral("bad_manifest_batch"));
        return false;
    }
    KivsUploadControlLock lock;
    // Each attempt fills this local object, and the caller's result receives it only after a
    // committed attempt, so a failed batch leaves that result empty.
    QJsonObject attemptResult;
    QString lastErr;
    const bool ok = lock.retryWhileLocked(
        [&](QString *attemptErr) {
            attemptResult = QJsonObject();
            return appendBatchOnce(filePk, entries, &attemptResult, attemptErr);
        },
        &lastErr);
    if (ok) {
        if (result)
            *result = attemptResult;
        return true;
    }
    kivsSetErr(err, lastErr.isEmpty() ? QStringLiteral("manifest_batch_write_failed:database is locked") : lastErr);
    return false;
}

bool KivsUploadManifestService::appendBatchOnce(qint64 filePk, const QJsonArray &entries, QJsonObject *result,
                                                QString *err) const
{
    if (result)
        *result = QJsonObject();
    // One attempt: the caller repeats the whole batch while the database is locked.
    if (!kivsBeginWriteTransaction(m_db, err, QStringLiteral("manifest_batch_tx_begin_failed"), 1))
        return false;
    // Once the transaction is open, every failing exit goes through here, so the retry never
    // starts on a connection with a transaction left over. The message is built before the call,
    // hence before ROLLBACK can replace the connection's last error.
    const auto fail = [&](const QString &code) {
        rollbackSql(m_db);
        kivsSetErr(err, code);
        return false;
    };

    FileLayout f;
    QString stepErr;
    if (!readFileLayout(m_db, filePk, &f, &stepErr, QStringLiteral("upload_manifest_file_query_failed")))
        return fail(stepErr);
    if (f.hashScheme != QLatin1String(kChunkMerkle))
        return fail(QStringLiteral("hash_scheme_fields_conflict"));
    // Committed and verified manifests get past this check so that a client can repeat a batch
    // whose answer it lost; the loop then accepts only entries that are already stored.
    const bool building = f.manifestState == QLatin1String("building");
    if (!building && f.manifestState != QLatin1String("committed") && f.manifestState != QLatin1String("verified"))
        return fail(QStringLiteral("state_conflict"));

    QSqlQuery lookup(m_db);
    lookup.prepare(QStringLiteral("SELECT chunk_length, client_sha256 FROM task_file_chunk_hash "
                                  "WHERE file_pk=? AND chunk_idx=?"));
    KivsSqlStatement insert(m_db, QStringLiteral("INSERT INTO task_file_chunk_hash(file_pk, chunk_idx, chunk_length, "
                                                 "client_sha256, created_at, updated_at) VALUES(?,?,?,?,"
                                                 "CAST(strftime('%s','now') AS INTEGER),"
                                                 "CAST(strftime('%s','now') AS INTEGER))"));
    for (const QJsonValue &value : entries) {
        // A value that is not an object becomes an empty one, whose missing digest fails the check
        // below as "bad_manifest_chunk". One bad entry undoes the whole batch, including entries
        // inserted before it.
        const QJsonObject entry = value.toObject();
        const qint64 idx = kivsReqWholeNumber(entry, QStringLiteral("chunkIdx"), -1);
        const qint64 length = kivsReqInt64(entry, QStringLiteral("chunkLength"), 0);
        const QString digest = entry.value(QStringLiteral("chunkSha256")).toString().trimmed();
        if (idx < 0 || idx >= f.chunkCount || !isLowerSha256(digest))
            return fail(QStringLiteral("bad_manifest_chunk"));
        if (length != kivsExpectedChunkLength(f.size, f.chunkSize, f.chunkCount, idx))
            return fail(QStringLiteral("chunk_length_mismatch"));
        lookup.bindValue(0, filePk);
        lookup.bindValue(1, idx);
        if (!lookup.exec())
            return fail(QStringLiteral("manifest_chunk_query_failed:%1").arg(lookup.lastError().text()));
        // The lookup also sees rows inserted earlier in this transaction. A chunk named twice in
        // one batch is skipped the second time if both entries agree, and is a conflict if they
        // differ.
        if (lookup.next()) {
            // Both columns have to be read before finish(), which gives up the current row and
            // frees the statement for the next entry.
            const bool same = lookup.value(0).toLongLong() == length && lookup.value(1).toString() == digest;
            lookup.finish();
            if (!same)
                return fail(QStringLiteral("chunk_hash_conflict"));
            continue;
        }
        lookup.finish();
        if (!building)
            return fail(QStringLiteral("chunk_hash_conflict"));
        if (!insert.run({filePk, idx, length, digest}))
            return fail(QStringLiteral("manifest_chunk_insert_failed:%1").arg(insert.error()));
    }

    // Rows are counted in the table instead of tallied in the loop, since entries may have been
    // skipped and recordVerifiedChunk may have inserted rows ahead of their batch. With 3 rows
    // stored, a batch of one known and one new chunk gives 4.
    qint64 rows = 0;
    {
        KivsSql q(m_db, QStringLiteral("SELECT COUNT(*) FROM task_file_chunk_hash WHERE file_pk=?"), {filePk});
        if (!q.ok() || !q.next())
            return fail(QStringLiteral("manifest_count_failed:%1").arg(q.error()));
        rows = q.value(0).toLongLong();
    }
    // While building, the stored leaf count follows the table within the same transaction.
    // Afterwards it is fixed, and a different number of rows fails the batch.
    if (building) {
        QString countErr;
        if (!KivsManifestRecords(m_db).setLeafCount(filePk, rows, &countErr))
            return fail(countErr);
    } else if (rows != f.leafCount) {
        return fail(QStringLiteral("manifest_leaf_count_mismatch"));
    }
    // commit() is not const and m_db is const inside this method, so it is called on a copy that
    // shares the connection.
    QSqlDatabase db = m_db;
    if (!db.commit()) {
        const QString text = db.lastError().text();
        return fail(QStringLiteral("manifest_batch_tx_commit_failed:%1").arg(text));
    }
    if (result) {
        *result = QJsonObject{{QStringLiteral("manifestState"), f.manifestState},
                              {QStringLiteral("manifestLeafCount"), rows},
                              {QStringLiteral("chunkCnt"), f.chunkCount}};
    }
    return true;
}
