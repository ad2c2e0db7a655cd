// Legacy cleanup runs: one resumable pass over a scope's artifacts without a sealed plan, which
// records what it found and, in "execute" mode, releases each eligible artifact at once. Writes
// maintenance_cleanup_run, maintenance_cleanup_item (through KivsContentReclaim::markCleanupItem)
// and the scope's cursor in maintenance_scan_cursor. Nothing in the server calls it; the plans are
// the clean-up the server runs.
#include "content/kivs_content_cleanup.h"
#include "content/kivs_content_internal.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_paths.h"
#include "content/kivs_content_plan_internal.h"
#include "content/kivs_content_reclaim.h"
#include "db/kivs_db.h"

#include <QJsonObject>

using namespace kivscontent;

namespace {

// A run still "running" with a heartbeat older than this was abandoned.
constexpr qint64 kAbandonedAfterSeconds = 900;

// Starts at zero with each run, so the counts cover the pages of this run only and not the whole
// pass, which may take several runs to get round.
struct Counters {
    int pages = 0;
    qint64 rows = 0;
    qint64 candidates = 0;
    qint64 candidateBytes = 0;
    qint64 protectedCount = 0;
    qint64 protectedBytes = 0;
    qint64 releasedBytes = 0;
    QJsonObject reasons;
    // Set only when a page query comes back empty. A run that stops at its page limit leaves it
    // false even if it has just handled the last artifact.
    bool complete = false;
};

// The result is ignored on purpose: the caller already reports the failure that led here.
void rollback(QSqlDatabase db)
{
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
}

// One legacy run of a scope: its row opened at the scope's cursor, its pages scanned, and the
// row closed with the counts.
class CleanupRun {
public:
    // Scope and mode are kept as references, so both must outlive the run; in scan() they are a
    // local and a parameter of the same call.
    CleanupRun(const KivsConfig &config, QSqlDatabase db, const CleanupScope &scope, const QString &mode)
        : m_db(db)
        , m_reclaim(config, db)
        , m_scope(scope)
        , m_mode(mode)
        , m_execute(mode == QLatin1String("execute"))
        , m_runId(newLedgerId("MC"))
    {
    }

    // Recovers runs abandoned long ago, refuses while another runs, and opens this one.
    bool open(const QString &actor, QString *err);
    // One page of artifacts after the cursor. False once the pass is complete or failed.
    bool scanPage(int pageSize);
    int pagesScanned() const { return m_counts.pages; }
    // Stores the cursor and closes the run row; the run's summary.
    QJsonObject finish(QString *err);

private:
    bool failOpen(const QString &code, QString *err);
    bool insertRun(const QString &actor, qint64 start, QString *err);
    bool scanArtifact(qint64 artifactId);
    bool saveProgress();
    QJsonObject cursorJson(bool after) const;

    QSqlDatabase m_db;
    const KivsContentReclaim m_reclaim;
    const CleanupScope &m_scope;
    const QString &m_mode;
    const bool m_execute;
    const QString m_runId;
    KivsScanCursor m_cursor;
    Counters m_counts;
    // Empty means no failure so far. It stops finish() from storing the cursor, and it decides the
    // final status and error code.
    QString m_runErr;
};

// Ends the transaction that open() began. The callers build the code, with the statement's error
// text in it, before the call, so the rollback cannot disturb that text.
bool CleanupRun::failOpen(const QString &code, QString *err)
{
    rollback(m_db);
    kivsSetErr(err, code);
    return false;
}

// The write transaction begun here is closed on every path: by the COMMIT in insertRun or by the
// rollback in failOpen. Recovery, check and insert share it, so two callers cannot both find no
// running row and both start.
bool CleanupRun::open(const QString &actor, QString *err)
{
    const qint64 start = kivsNowSecs();
    QString e;
    if (!beginImmediateWithRetry(m_db, &e)) {
        kivsSetErr(err, QStringLiteral("cleanup_run_lock_failed:%1").arg(e));
        return false;
    }
    // Must come before the check below, or an abandoned row would block every later run. With
    // start = 10000, a heartbeat of 9099 is recovered, while one of 9100 still counts as running.
    Sql stale(m_db,
              QStringLiteral("UPDATE maintenance_cleanup_run SET status='failed', "
                             "error_code='cleanup_run_interrupted', updated_at=?, finished_at=? WHERE "
                             "status='running' AND updated_at<?"),
              {start, start, start - kAbandonedAfterSeconds});
    if (!stale.ok())
        return failOpen(QStringLiteral("cleanup_stale_run_recovery_failed:%1").arg(stale.error()), err);
    // Not limited to this scope: a running run of one tenant also holds back the runs of the
    // others and of the node.
    Sql running(m_db,
                QStringLiteral("SELECT run_id FROM maintenance_cleanup_run WHERE status='running' ORDER BY "
                               "created_at, id LIMIT 1"));
    if (!running.ok())
        return failOpen(QStringLiteral("cleanup_active_run_query_failed:%1").arg(running.error()), err);
    if (running.next())
        return failOpen(QStringLiteral("cleanup_already_running"), err);
    // Ends the SELECT so that it is not still active when insertRun commits.
    running.finish();
    if (!KivsContentCleanup::readScanCursor(m_db, m_scope.jobKey, &m_cursor, &e))
        return failOpen(QStringLiteral("cleanup_cursor_query_failed:%1").arg(e), err);
    return insertRun(actor, start, err);
}

// Commits the transaction that open() began. From then on the 'running' row is visible to other
// connections and keeps them out while the pages are scanned.
bool CleanupRun::insertRun(const QString &actor, qint64 start, QString *err)
{
    QJsonObject before = cursorJson(false);
    // The insert below has no column for the actor, so the name is kept inside the cursor_before
    // JSON.
    before.insert(QStringLiteral("actor"), actor);
    Sql insert(m_db,
               QStringLiteral("INSERT INTO maintenance_cleanup_run(run_id, job_key, corp_id, tenant_id, mode, "
                              "status, cursor_before, created_at, updated_at) VALUES(?,?,?,?,?,'running',?,?,?)"),
               {m_runId, m_scope.jobKey, m_scope.corpId, m_scope.tenantId, m_mode, compactJson(before), start, start});
    if (!insert.ok())
        return failOpen(QStringLiteral("cleanup_run_insert_failed:%1").arg(insert.error()), err);
    QSqlQuery commit(m_db);
    if (!commit.exec(QStringLiteral("COMMIT")))
        return failOpen(QStringLiteral("cleanup_run_commit_failed:%1").arg(commit.lastError().text()), err);
    return true;
}

// With `after` false this is the starting point for cursor_before; with true it adds how often the
// scope went round and whether this run reached the end.
QJsonObject CleanupRun::cursorJson(bool after) const
{
    QJsonObject o{{QStringLiteral("taskPk"), m_cursor.taskPk},
                  {QStringLiteral("filePk"), m_cursor.filePk},
                  {QStringLiteral("artifactId"), m_cursor.artifactId},
                  {QStringLiteral("jobKey"), m_scope.jobKey},
                  {QStringLiteral("corpId"), m_scope.corpId},
                  {QStringLiteral("tenantId"), QString::number(m_scope.tenantId)}};
    if (after) {
        o.insert(QStringLiteral("wrappedCount"), m_cursor.wrapped);
        o.insert(QStringLiteral("scanComplete"), m_counts.complete);
    }
    return o;
}

// Works by keyset: it takes the rows that sort after the cursor's triple rather than an offset, so
// artifacts deleted between pages do not shift the position. After (5, 2, 40) come (5, 2, 41) and
// (5, 3, 1), but not (5, 2, 40) itself. Artifacts with no file, or whose file row is gone, get
// task 0 and so sort first. Tenant 0 switches the tenant filter off.
bool CleanupRun::scanPage(int pageSize)
{
    struct Row {
        qint64 taskPk, filePk, artifactId;
    };
    QList<Row> page;
    {
        // The rows are copied out and the query leaves its scope before any artifact is evaluated
        // or released, so no read stays open across those writes.
        Sql q(m_db,
              QStringLiteral("SELECT COALESCE(tf.task_pk, 0), COALESCE(ca.file_pk, 0), ca.id FROM "
                             "content_artifact ca LEFT JOIN task_file tf ON tf.id=ca.file_pk WHERE "
                             "ca.state<>'deleted' AND (?=0 OR ca.tenant_id=?) AND (COALESCE(tf.task_pk, 0), "
                             "COALESCE(ca.file_pk, 0), ca.id)>(?, ?, ?) ORDER BY 1, 2, 3 LIMIT ?"),
              {m_scope.tenantId, m_scope.tenantId, m_cursor.taskPk, m_cursor.filePk, m_cursor.artifactId, pageSize});
        if (!q.ok()) {
            m_runErr = QStringLiteral("cleanup_page_query_failed:%1").arg(q.error());
            return false;
        }
        while (q.next())
            page.append({q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toLongLong()});
    }
    if (page.isEmpty()) {
        // The end of the pass: the cursor returns to zero so that the next run starts over.
        // Because this returns before saveProgress, it is finish() that stores the reset cursor.
        ++m_cursor.wrapped;
        m_cursor.taskPk = m_cursor.filePk = m_cursor.artifactId = 0;
        m_counts.complete = true;
        return false;
    }
    ++m_counts.pages;
    for (const Row &r : page) {
        // The cursor in memory moves before the artifact is handled, so after a failure
        // cursor_after names the artifact that failed. The stored cursor still stands at the last
        // completed page, and the next run repeats the failed page from its start.
        m_cursor.taskPk = r.taskPk;
        m_cursor.filePk = r.filePk;
        m_cursor.artifactId = r.artifactId;
        if (!scanArtifact(r.artifactId))
            return false;
    }
    return saveProgress();
}

// Evaluates and counts one artifact, then either releases it or records it as an item of the run.
// False ends the run with m_runErr as its reason.
bool CleanupRun::scanArtifact(qint64 artifactId)
{
    ++m_counts.rows;
    const KivsArtifactEligibility rec = m_reclaim.evaluateArtifact(artifactId);
    if (rec.eligible) {
        ++m_counts.candidates;
        m_counts.candidateBytes += rec.candidateBytes;
    } else {
        ++m_counts.protectedCount;
        m_counts.protectedBytes += rec.candidateBytes;
        // Each reason is counted, so an artifact protected for two reasons adds 1 to both, and the
        // sum over the reasons can exceed protectedCount.
        for (const QString &reason : rec.protectedReasons)
            m_counts.reasons[reason] = m_counts.reasons.value(reason).toInt() + 1;
    }
    if (m_execute && rec.eligible) {
        // A copy goes into the release, because the call may change it, while the bytes first
        // evaluated are still needed below.
        KivsArtifactEligibility released = rec;
        QString e;
        if (!m_reclaim.reclaimArtifact(artifactId, m_runId, &released, &e, m_scope.tenantId)) {
            m_runErr = e;
            return false;
        }
        // The flag is read again after the call: an artifact that is no longer eligible by then
        // adds nothing to releasedBytes, though it stays counted as a candidate.
        if (released.eligible)
            m_counts.releasedBytes += rec.candidateBytes;
        return true;
    }
    const QString status = rec.eligible ? QStringLiteral("pending") : QStringLiteral("protected");
    return m_reclaim.markCleanupItem(m_runId, rec, status, QString(), &m_runErr);
}

// Runs once after each full page, which makes the page the unit of resumption.
bool CleanupRun::saveProgress()
{
    QString e;
    if (!KivsContentCleanup::writeScanCursor(m_db, m_scope.jobKey, m_cursor, kivsNowSecs(), &e)) {
        m_runErr = QStringLiteral("cleanup_cursor_update_failed:%1").arg(e);
        return false;
    }
    // Refreshes the timestamp that open() compares with the abandonment limit, so a long run is
    // not taken for an abandoned one as long as its pages keep completing.
    Sql beat(m_db, QStringLiteral("UPDATE maintenance_cleanup_run SET updated_at=? WHERE run_id=? AND status='running'"),
             {kivsNowSecs(), m_runId});
    if (!beat.ok()) {
        m_runErr = QStringLiteral("cleanup_run_heartbeat_failed:%1").arg(beat.error());
        return false;
    }
    return true;
}

QJsonObject CleanupRun::finish(QString *err)
{
    QString e;
    // Skipped after a failure, since storing the cursor would step over the artifacts that were
    // not handled.
    if (m_runErr.isEmpty() && !KivsContentCleanup::writeScanCursor(m_db, m_scope.jobKey, m_cursor, kivsNowSecs(), &e))
        m_runErr = QStringLiteral("cleanup_cursor_update_failed:%1").arg(e);
    const QString status = m_runErr.isEmpty() ? QStringLiteral("done") : QStringLiteral("failed");
    const Counters &n = m_counts;
    const qint64 end = kivsNowSecs();
    Sql finish(m_db,
               QStringLiteral("UPDATE maintenance_cleanup_run SET status=?, cursor_after=?, pages_scanned=?, "
                              "rows_scanned=?, candidate_count=?, protected_count=?, candidate_bytes=?, "
                              "protected_bytes=?, released_bytes=?, protected_reasons_json=?, error_code=?, "
                              "updated_at=?, finished_at=? WHERE run_id=?"),
               {status, compactJson(cursorJson(true)), n.pages, n.rows, n.candidates, n.protectedCount,
                n.candidateBytes, n.protectedBytes, n.releasedBytes, compactJson(n.reasons),
                kivsSqlNullIfEmpty(m_runErr), end, end, m_runId});
    // An earlier error is kept, as it is the cause. If this update fails, the row stays 'running'
    // and blocks new runs until its heartbeat is old enough for the recovery in open().
    if (!finish.ok() && m_runErr.isEmpty())
        m_runErr = QStringLiteral("cleanup_run_finish_failed:%1").arg(finish.error());
    kivsSetErr(err, m_runErr);
    // The summary is returned for a failed run too, with the code in `err`. The status is worked
    // out again here because the closing update may itself have failed after `status` was set.
    return {
        {QStringLiteral("runId"), m_runId},
        {QStringLiteral("jobKey"), m_scope.jobKey},
        {QStringLiteral("corpId"), m_scope.corpId},
        {QStringLiteral("tenantId"), QString::number(m_scope.tenantId)},
        {QStringLiteral("mode"), m_mode},
        {QStringLiteral("status"), m_runErr.isEmpty() ? QStringLiteral("done") : QStringLiteral("failed")},
        {QStringLiteral("scanComplete"), n.complete},
        {QStringLiteral("pagesScanned"), n.pages},
        {QStringLiteral("rowsScanned"), n.rows},
        {QStringLiteral("candidateCount"), n.candidates},
        {QStringLiteral("protectedCount"), n.protectedCount},
        {QStringLiteral("candidateBytes"), n.candidateBytes},
        {QStringLiteral("protectedBytes"), n.protectedBytes},
        {QStringLiteral("releasedBytes"), n.releasedBytes},
        {QStringLiteral("protectedReasons"), n.reasons},
    };
}

} // namespace

// The cursor is reset first, so it holds zeros both for an unknown key and after a failed lookup;
// only the return value tells the two apart. `cursor` must not be null.
bool KivsContentCleanup::readScanCursor(QSqlDatabase db, const QString &jobKey, KivsScanCursor *cursor, QString *dbErr)
{
    *cursor = KivsScanCursor();
    Sql q(db,
          QStringLiteral("SELECT COALESCE(task_pk, 0), COALESCE(file_pk, 0), COALESCE(artifact_id, 0), "
                         "wrapped_count FROM maintenance_scan_cursor WHERE job_key=?"),
          {jobKey});
    if (!q.ok()) {
        kivsSetErr(dbErr, q.error());
        return false;
    }
    if (q.next())
        *cursor = {q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toLongLong(), q.value(3).toLongLong()};
    return true;
}

// An upsert on job_key keeps one row per pass, so a first run needs no separate insert. It
// overwrites whatever is stored, backwards moves included, which is how the reset to zero gets
// through.
bool KivsContentCleanup::writeScanCursor(QSqlDatabase db, const QString &jobKey, const KivsScanCursor &c, qint64 now,
                                         QString *dbErr)
{
    Sql q(db,
          QStringLiteral("INSERT INTO maintenance_scan_cursor(job_key, task_pk, file_pk, artifact_id, wrapped_count, "
                         "updated_at) VALUES(?,?,?,?,?,?) ON CONFLICT(job_key) DO UPDATE SET "
                         "task_pk=excluded.task_pk, file_pk=excluded.file_pk, artifact_id=excluded.artifact_id, "
                         "wrapped_count=excluded.wrapped_count, updated_at=excluded.updated_at"),
          {jobKey, c.taskPk, c.filePk, c.artifactId, c.wrapped, now});
    if (q.ok())
        return true;
    kivsSetErr(dbErr, q.error());
    return false;
}

// The scope, and with it the cursor's job key, does not depend on the mode. A dry run therefore
// moves the same cursor, and an "execute" run after it goes on behind the pages the dry run
// covered. Failures before the run is open give an empty object.
QJsonObject KivsContentCleanup::scan(const QString &mode, int pageSize, int pageCount, const QString &actor,
                                     qint64 tenantId, const QString &corpId, QString *err) const
{
    if (mode != QLatin1String("execute") && mode != QLatin1String("dry_run")) {
        kivsSetErr(err, QStringLiteral("bad_cleanup_mode"));
        return {};
    }
    CleanupScope scope;
    if (!cleanupScope(tenantId, corpId, &scope)) {
        kivsSetErr(err, QStringLiteral("bad_cleanup_scope"));
        return {};
    }
    pageSize = clampPages(pageSize, 1, 1000);
    pageCount = clampPages(pageCount, 1, 5);
    CleanupRun run(m_config, m_db, scope, mode);
    if (!run.open(actor, err))
        return {};
    // The page is scanned before the limit is tested. With 250 artifacts from a zero cursor and a
    // page size of 100, a limit of 5 scans 100, 100 and 50, then finds an empty page and completes
    // with 3 pages counted. A limit of 3 stops after the 50 with scanComplete false, and the next
    // run only finds the empty page and wraps.
    while (run.scanPage(pageSize) && run.pagesScanned() < pageCount) {
    }
    return run.finish(err);
}
