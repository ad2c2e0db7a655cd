// The chunk manifest's columns of task files and the reopening of lost chunks.
#include "storage/kivs_manifest_records.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_storage_capacity.h"

namespace {

// "state_conflict" when the statement ran but changed no row (or more than one), else the
// failure with its driver text.
bool failedOrConflict(const KivsSql &q, const char *failedCode, QString *err)
{
    // Call this just after the success test has failed. With q.ok() true, the remaining cause is
    // the row count. The two-argument arg() fills both places in one pass, so a "%1" inside the
    // driver text stays as it is.
    kivsSetErr(err, q.ok() ? QStringLiteral("state_conflict")
                           : QStringLiteral("%1:%2").arg(QLatin1String(failedCode), q.error()));
    return false;
}

} // namespace

KivsManifestRecords::KivsManifestRecords(QSqlDatabase db)
    : m_db(std::move(db))
{
}

// The leaf count can be changed here just while the manifest is 'building'; after commitManifest
// the same call returns state_conflict.
bool KivsManifestRecords::setLeafCount(qint64 filePk, qint64 leafCount, QString *err) const
{
    KivsSql q(m_db,
              QStringLiteral("UPDATE task_file SET manifest_leaf_count=?, updated_at=CAST(strftime('%s','now') AS "
                             "INTEGER) WHERE id=? AND hash_scheme='chunk-merkle-v1' AND manifest_state='building'"),
              {leafCount, filePk});
    return (q.ok() && q.rows() == 1) || failedOrConflict(q, "manifest_count_update_failed", err);
}

// Moves the manifest from 'building' to 'committed' in a write transaction of its own. Both roots
// are stored as given and are not compared here. The file's status stays untouched;
// KivsLifecycleService::markManifestCommitted makes that move afterwards.
bool KivsManifestRecords::commitManifest(qint64 filePk, qint64 leafCount, const QString &clientRoot,
                                         const QString &serverRoot, QString *err) const
{
    if (!kivsBeginWriteTransaction(m_db, err, QStringLiteral("manifest_commit_tx_begin_failed"), 1))
        return false;
    KivsSql q(m_db,
              QStringLiteral("UPDATE task_file SET manifest_state='committed', manifest_leaf_count=?, "
                             "merkle_root_client=?, merkle_root_server=?, updated_at=CAST(strftime('%s','now') AS "
                             "INTEGER) WHERE id=? AND hash_scheme='chunk-merkle-v1' AND manifest_state='building'"),
              {leafCount, clientRoot, serverRoot, filePk});
    if (!q.ok() || q.rows() != 1) {
        // The error text is taken from the query before the rollback runs on the same connection.
        failedOrConflict(q, "manifest_commit_update_failed", err);
        kivs_storage::rollbackSql(m_db);
        return false;
    }
    return kivsCommitOrRollback(m_db, err, QStringLiteral("manifest_commit_tx_commit_failed"));
}

// The root must equal the one stored at commit, so a check made against another manifest cannot
// verify this one. A repeated call finds 'verified' and returns state_conflict.
bool KivsManifestRecords::markVerified(qint64 filePk, const QString &serverRoot, QString *err) const
{
    KivsSql q(m_db,
              QStringLiteral("UPDATE task_file SET manifest_state='verified', updated_at=CAST(strftime('%s','now') AS "
                             "INTEGER) WHERE id=? AND hash_scheme='chunk-merkle-v1' AND manifest_state='committed' AND "
                             "merkle_root_server=?"),
              {filePk, serverRoot});
    return (q.ok() && q.rows() == 1) || failedOrConflict(q, "manifest_verify_update_failed", err);
}

// Moves bytes from consumed back to reserved, at most as many as were consumed. SQLite computes
// the SET expressions from the old row, so both MIN calls see the same consumed_bytes. With 30
// consumed, 10 reserved and 40 asked for, 30 move and reserved becomes 40; a grant of 35 would
// refuse this. Pass zero or more, as a negative amount would move the other way.
bool KivsManifestRecords::restoreReservedBytes(const QString &reservationId, qint64 bytes, QString *err) const
{
    KivsSql q(m_db,
              QStringLiteral("UPDATE storage_reservation SET consumed_bytes=consumed_bytes-MIN(?, consumed_bytes), "
                             "reserved_bytes=reserved_bytes+MIN(?, consumed_bytes), "
                             "updated_at=CAST(strftime('%s','now') AS INTEGER) "
                             "WHERE reservation_id=? AND volume_role='data' AND state='active' AND "
                             "reserved_bytes+MIN(?, consumed_bytes)<=granted_bytes"),
              {bytes, bytes, reservationId, bytes});
    if (q.ok() && q.rows() == 1)
        return true;
    kivsSetErr(err, q.ok() ? QStringLiteral("storage_reservation_insufficient")
                           : QStringLiteral("resume_manifest_reservation_restore_failed:%1").arg(q.error()));
    return false;
}

// Opens no transaction, so the caller must hold one for the file and task updates to stand or fall
// together. The manifest stays 'committed', so markChunkProgress can set the file to R as soon as
// the lost chunks are back.
bool KivsManifestRecords::reopenChunks(qint64 taskPk, qint64 filePk, const QByteArray &bitmap, qint64 finishedChunks,
                                       QString *err) const
{
    {
        // Clearing finalize_started_at drops the old claim; without that, tryBeginFinalize could
        // never claim the file again.
        KivsSql q(m_db,
                  QStringLiteral("UPDATE task_file SET chunk_bitmap=?, chunk_fin_cnt=?, status='W', error_code=NULL, "
                                 "finalize_started_at=NULL, updated_at=CAST(strftime('%s','now') AS INTEGER) WHERE id=? "
                                 "AND manifest_state='committed' AND finished_at IS NULL"),
                  {bitmap, finishedChunks, filePk});
        if (!q.ok() || q.rows() != 1)
            return failedOrConflict(q, "resume_manifest_file_reset_failed", err);
    }
    // The reopened file is left out of the search for failures. If another file is in E, the task
    // keeps its status and code; otherwise it goes to W, and the CASE without ELSE sets error_code
    // to NULL.
    KivsSql q(m_db,
              // A task failed by another of its files keeps that failure and its code: only its
              // manual retry brings it back.
              QStringLiteral("WITH other(failed) AS (SELECT EXISTS(SELECT 1 FROM task_file o WHERE o.task_pk=? AND "
                             "o.id<>? AND o.status='E')) UPDATE task SET status=CASE WHEN (SELECT failed FROM "
                             "other) THEN status ELSE 'W' END, error_code=CASE WHEN (SELECT failed FROM other) THEN "
                             "error_code END, updated_at=CAST(strftime('%s','now') AS INTEGER) WHERE id=? AND "
                             "status<>'C' AND cancelled_at IS NULL"),
              {taskPk, filePk, taskPk});
    return (q.ok() && q.rows() == 1) || failedOrConflict(q, "resume_manifest_task_reset_failed", err);
}
