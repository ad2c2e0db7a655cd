// The registry of prepared decrypted copies (prepared_file_artifact): lookup, stale marking, and
// the publish that registers a copy and completes its job in one transaction.
#include "job/kivs_job.h"

#include "base/kivs_error.h"
#include "base/kivs_time.h"
#include "content/kivs_content_artifact_book.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

#include <QDateTime>
#include <QSqlError>
#include <QUuid>

namespace {

// A hit refreshes last_accessed_at only when it is older than this, so polls do not write.
constexpr qint64 kTouchIntervalSeconds = 60;

} // namespace

// Returns true for a miss as well as a hit, so the caller must look at artifact->found; false
// means a database error. A hit needs the exact content version and status 'ready', which makes a
// copy marked stale read as a miss.
bool KivsJobService::findPreparedArtifact(qint64 filePk, const QString &contentVersion,
                                          KivsPreparedFileArtifact *artifact, QString *err) const
{
    // With a null artifact the results go to a local, so the code below can write through one
    // reference. The reset keeps a reused struct from carrying an earlier hit into a miss.
    KivsPreparedFileArtifact local;
    KivsPreparedFileArtifact &a = artifact ? *artifact : local;
    a = KivsPreparedFileArtifact();
    qint64 lastAccessed = 0;
    qint64 rowId = 0;
    {
        // The LEFT JOIN keeps a copy whose content artifact row is absent, and its missing ids
        // then read as 0. The enclosing block ends this statement before the UPDATE below runs on
        // the same connection.
        KivsCachedSql q(m_db,
                  "SELECT p.artifact_id, COALESCE(p.content_artifact_id, 0), "
                                 "COALESCE(ca.content_object_id, 0), p.content_version, p.claim_token, "
                                 "p.relative_path, p.sha256, p.size, p.last_accessed_at, p.id "
                                 "FROM prepared_file_artifact p LEFT JOIN content_artifact ca ON ca.id=p.content_artifact_id "
                                 "WHERE p.file_pk=? AND p.content_version=? AND p.artifact_type='decrypted_plain' "
                                 "AND p.status='ready' LIMIT 1",
                  {filePk, contentVersion});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("prepared_artifact_lookup_failed:") + q.error());
            return false;
        }
        if (!q.next())
            return true;
        a.artifactId = q.value(0).toString();
        a.contentArtifactId = q.value(1).toLongLong();
        a.contentObjectId = q.value(2).toLongLong();
        a.contentVersion = q.value(3).toString();
        a.claimToken = q.value(4).toString();
        a.relativePath = q.value(5).toString();
        a.sha256 = q.value(6).toString();
        a.size = q.value(7).toLongLong();
        lastAccessed = q.value(8).toLongLong();
        rowId = q.value(9).toLongLong();
        a.found = true;
    }
    // With now at 1000 the limit is 940: a row last read at 941 returns here without a write, one
    // at 940 goes on to the UPDATE. A NULL last_accessed_at reads as 0 and is therefore refreshed.
    if (lastAccessed > kivsNowSecs() - kTouchIntervalSeconds)
        return true;
    // The status is tested again because the row may have gone stale since the SELECT. Matching no
    // row is not an error, and the values already read are still returned.
    KivsSql t(m_db,
              QStringLiteral("UPDATE prepared_file_artifact SET last_accessed_at=CAST(strftime('%s','now') AS INTEGER) "
                             "WHERE id=? AND status='ready'"),
              {rowId});
    // By now the artifact is filled in and found is true, so a caller has to test the return value
    // before it trusts found.
    if (!t.ok()) {
        kivsSetErr(err, QStringLiteral("prepared_artifact_touch_failed:") + t.error());
        return false;
    }
    return true;
}

// Works in three steps: the content artifacts are retired, the ready registry row is turned stale,
// and the reason is noted on the decrypt job. It issues no BEGIN or COMMIT of its own, and each
// failing step returns at once with its own error prefix.
bool KivsJobService::markPreparedArtifactStale(qint64 filePk, const QString &contentVersion,
                                               const QString &reasonCode, QString *err) const
{
    const qint64 now = kivsNowSecs();
    {
        QString artifactErr;
        // A negative result is the failure signal; zero means there was nothing to retire and is
        // accepted.
        if (KivsContentArtifactBook::retirePreparedArtifacts(m_db, filePk, contentVersion, true, now, &artifactErr) < 0) {
            kivsSetErr(err, QStringLiteral("prepared_content_artifact_stale_failed:") + artifactErr);
            return false;
        }
    }
    {
        // The row is kept rather than deleted, and publishPreparedArtifact can turn it ready again
        // through its conflict clause. Because of the status test, a repeated call leaves
        // updated_at of a stale row alone.
        KivsSql q(m_db,
                  QStringLiteral("UPDATE prepared_file_artifact SET status='stale', updated_at=? WHERE file_pk=? AND "
                                 "content_version=? AND artifact_type='decrypted_plain' AND status='ready'"),
                  {now, filePk, contentVersion});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("prepared_artifact_stale_failed:") + q.error());
            return false;
        }
    }
    // The reason is cut to 128 characters. An empty one is bound below as a non-null empty string,
    // since Qt SQL would write a null QString as NULL.
    const QString reason = reasonCode.left(128);
    // The job names its file as "task_id:file_id", so the subquery builds that key from the row
    // id: task T1 with file F2 gives "T1:F2". If the file row is gone the subquery is NULL,
    // nothing matches, and the call still succeeds. The job's status is not touched.
    KivsSql q(m_db,
              QStringLiteral("UPDATE backend_job SET reason_code=?, updated_at=? WHERE job_type='decrypt_on_download' "
                             "AND subject_type='task_file' AND content_version=? AND subject_id=(SELECT t.task_id || "
                             "':' || tf.file_id FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE tf.id=?)"),
              {reason.isEmpty() ? QStringLiteral("") : reason, now, contentVersion, filePk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("prepared_artifact_stale_job_failed:") + q.error());
        return false;
    }
    return true;
}

// Either the copy becomes ready and the job succeeded together, or neither change stays. The claim
// and the version are checked inside the write transaction, so no other connection can write
// between the checks and the two statements that depend on them.
bool KivsJobService::publishPreparedArtifact(const KivsJobClaim &claim, const KivsPreparedCopy &copy,
                                             const QString &resultJson,
                                             const std::function<bool(QString *)> &revalidate, QString *err) const
{
    const qint64 tenantId = copy.tenantId;
    const QString &corpId = copy.corpId;
    const qint64 filePk = copy.filePk;
    const QString &contentVersion = copy.contentVersion;
    const QString &relativePath = copy.relativePath;
    const QString &sha256 = copy.sha256;
    const qint64 size = copy.size;
    const qint64 contentArtifactId = copy.contentArtifactId;
    // A size of 0 is accepted, for an empty file; the ids must be positive. This runs before the
    // transaction begins, so the exit has nothing to roll back.
    if (tenantId <= 0 || corpId.isEmpty() || filePk <= 0 || contentVersion.isEmpty() || relativePath.isEmpty()
        || sha256.isEmpty() || size < 0 || contentArtifactId <= 0) {
        kivsSetErr(err, QStringLiteral("bad_prepared_artifact"));
        return false;
    }
    // BEGIN IMMEDIATE: the transaction reads and then writes, and a deferred one could not wait
    // for the write lock once another connection committed after its first read.
    QString beginErr;
    if (!kivsBeginWriteTransaction(m_db, &beginErr, QStringLiteral("prepared_artifact_publish_begin_failed"), 1)) {
        kivsSetErr(err, beginErr);
        return false;
    }
    // Once the transaction is open, an exit before the commit has to go through here, or the
    // connection would stay inside it. Callers build the code from q.error() before the ROLLBACK
    // runs, so the text belongs to the statement that failed.
    const auto fail = [&](const QString &code) {
        KivsSql(m_db, QStringLiteral("ROLLBACK"));
        kivsSetErr(err, code);
        return false;
    };
    QString checkErr;
    if (!claimIsValid(claim, contentVersion, &checkErr))
        return fail(checkErr.isEmpty() ? QStringLiteral("prepared_artifact_claim_invalid") : checkErr);
    QString staleErr;
    // A missing callback counts as a stale version, so nothing is published unverified. The
    // callback runs inside this transaction and must not begin, commit or roll back one itself.
    if (!revalidate || !revalidate(&staleErr))
        return fail(staleErr.isEmpty() ? QStringLiteral("prepared_artifact_version_stale") : staleErr);

    // One reading of the clock serves the timestamps of both rows and the expiry test of the
    // claim.
    const qint64 now = kivsNowSecs();
    {
        // A second publish for the same file and version reuses the row with a new artifact_id. A
        // copy created at 100, marked stale and published again at 500 keeps created_at 100,
        // because the conflict clause leaves that column out, and gets updated_at 500 and status
        // 'ready'.
        KivsSql q(m_db,
                  QStringLiteral("INSERT INTO prepared_file_artifact (artifact_id, tenant_id, corp_id, file_pk, "
                                 "content_artifact_id, artifact_type, content_version, claim_token, relative_path, "
                                 "sha256, size, status, created_at, updated_at, last_accessed_at) "
                                 "VALUES (?,?,?,?,?,'decrypted_plain',?,?,?,?,?,'ready',?,?,?) "
                                 "ON CONFLICT(file_pk, artifact_type, content_version) DO UPDATE SET "
                                 "artifact_id=excluded.artifact_id, tenant_id=excluded.tenant_id, "
                                 "corp_id=excluded.corp_id, content_artifact_id=excluded.content_artifact_id, "
                                 "claim_token=excluded.claim_token, relative_path=excluded.relative_path, "
                                 "sha256=excluded.sha256, size=excluded.size, status='ready', "
                                 "updated_at=excluded.updated_at, last_accessed_at=excluded.last_accessed_at"),
                  {QUuid::createUuid().toString(QUuid::WithoutBraces), tenantId, corpId, filePk, contentArtifactId,
                   contentVersion, claim.claimToken, relativePath, sha256, size, now, now, now});
        if (!q.ok())
            return fail(QStringLiteral("prepared_artifact_publish_insert_failed:") + q.error());
    }
    {
        // The WHERE clause tests owner, token, version, status and expiry again, and a claim
        // expiring exactly at now no longer matches. Progress is filled up only when a total is
        // known: 7 of 10 becomes 10, while a total of 0 leaves current and mode as they were.
        KivsSql q(m_db,
                  QStringLiteral("UPDATE backend_job SET status='succeeded', "
                                 "progress_current=CASE WHEN progress_total>0 THEN progress_total ELSE progress_current "
                                 "END, progress_mode=CASE WHEN progress_total>0 THEN 'determinate' ELSE progress_mode "
                                 "END, phase='ready', reason_code='', failure_retryable=0, claim_owner=NULL, "
                                 "claim_token=NULL, claim_started_at=NULL, claim_expires_at=NULL, last_error=NULL, "
                                 "result_json=?, finished_at=?, updated_at=? WHERE job_id=? AND claim_owner=? AND "
                                 "claim_token=? AND content_version=? AND status='running' AND claim_expires_at>?"),
                  {resultJson.isEmpty() ? QStringLiteral("{}") : resultJson, now, now, claim.jobId, claim.claimOwner,
                   claim.claimToken, contentVersion, now});
        if (!q.ok())
            return fail(QStringLiteral("prepared_artifact_publish_job_failed:") + q.error());
        // An UPDATE that matches no row is no SQL error, so the count is what reveals a lost
        // claim. The rollback also takes back the artifact row written above.
        if (q.rows() != 1)
            return fail(QStringLiteral("prepared_artifact_publish_claim_lost"));
    }
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("prepared_artifact_publish_commit_failed")))
        return false;
    return true;
}
