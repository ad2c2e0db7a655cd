// Legacy cleanup runs: one resumable pass over a scope's artifacts without a sealed plan, which
// records what it found and, in "execute" mode, releases each eligible artifact at once. Writes
// maintenance_cleanup_run, maintenance_cleanup_item (through markCleanupItem) and the scope's
// cursor in maintenance_scan_cursor. Nothing in the server calls it; the plans are the clean-up
// the server runs.
#include "content/kivs_content_internal.h"
#include "content/kivs_content_lifecycle.h"
#include "content/kivs_content_paths.h"
#include "content/kivs_content_plan_internal.h"
#include "db/kivs_db.h"

#include <QJsonObject>

using namespace kivscontent;

namespace {

// A run still "running" with a heartbeat older than this was abandoned.
constexpr qint64 kAbandonedAfterSeconds = 900;

struct Cursor {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    qint64 artifactId = 0;
    qint64 wrapped = 0;
};

struct Counters {
    int pages = 0;
    qint64 rows = 0;
    qint64 candidates = 0;
    qint64 candidateBytes = 0;
    qint64 protectedCount = 0;
    qint64 protectedBytes = 0;
    qint64 releasedBytes = 0;
    QJsonObject reasons;
    bool complete = false;
};

void rollback(QSqlDatabase db)
{
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
}

bool writeCursor(QSqlDatabase db, const QString &jobKey, const Cursor &c, QString *err)
{
    Sql q(db,
          QStringLiteral("INSERT INTO maintenance_scan_cursor(job_key, task_pk, file_pk, artifact_id, wrapped_count, "
                         "updated_at) VALUES(?,?,?,?,?,?) ON CONFLICT(job_key) DO UPDATE SET "
                         "task_pk=excluded.task_pk, file_pk=excluded.file_pk, artifact_id=excluded.artifact_id, "
                         "wrapped_count=excluded.wrapped_count, updated_at=excluded.updated_at"),
          {jobKey, c.taskPk, c.filePk, c.artifactId, c.wrapped, kivsNowSecs()});
    if (q.ok())
        return true;
    kivsSetErr(err, QStringLiteral("cleanup_cursor_update_failed:%1").arg(q.error()));
    return false;
}

} // namespace

QJsonObject KivsContentLifecycle::scan(const QString &mode, int pageSize, int pageCount, const QString &actor,
                                       qint64 tenantId, const QString &corpId, QString *err) const
{
    const bool execute = mode == QLatin1String("execute");
    if (!execute && mode != QLatin1String("dry_run")) {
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
    const QString runId = newLedgerId("MC");
    const qint64 start = kivsNowSecs();
    const auto failStart = [&](const QString &code) {
        rollback(m_db);
        kivsSetErr(err, code);
        return QJsonObject();
    };

    Cursor cursor;
    {
        QString e;
        if (!beginImmediateWithRetry(m_db, &e)) {
            kivsSetErr(err, QStringLiteral("cleanup_run_lock_failed:%1").arg(e));
            return {};
        }
        Sql stale(m_db,
                  QStringLiteral("UPDATE maintenance_cleanup_run SET status='failed', "
                                 "error_code='cleanup_run_interrupted', updated_at=?, finished_at=? WHERE "
                                 "status='running' AND updated_at<?"),
                  {start, start, start - kAbandonedAfterSeconds});
        if (!stale.ok())
            return failStart(QStringLiteral("cleanup_stale_run_recovery_failed:%1").arg(stale.error()));
        Sql running(m_db,
                    QStringLiteral("SELECT run_id FROM maintenance_cleanup_run WHERE status='running' ORDER BY "
                                   "created_at, id LIMIT 1"));
        if (!running.ok())
            return failStart(QStringLiteral("cleanup_active_run_query_failed:%1").arg(running.error()));
        if (running.next())
            return failStart(QStringLiteral("cleanup_already_running"));
        running.finish();
        Sql c(m_db,
              QStringLiteral("SELECT COALESCE(task_pk, 0), COALESCE(file_pk, 0), COALESCE(artifact_id, 0), "
                             "wrapped_count FROM maintenance_scan_cursor WHERE job_key=?"),
              {scope.jobKey});
        if (!c.ok())
            return failStart(QStringLiteral("cleanup_cursor_query_failed:%1").arg(c.error()));
        if (c.next())
            cursor = {c.value(0).toLongLong(), c.value(1).toLongLong(), c.value(2).toLongLong(),
                      c.value(3).toLongLong()};
        c.finish();
        const QJsonObject before{{QStringLiteral("taskPk"), cursor.taskPk},
                                 {QStringLiteral("filePk"), cursor.filePk},
                                 {QStringLiteral("artifactId"), cursor.artifactId},
                                 {QStringLiteral("jobKey"), scope.jobKey},
                                 {QStringLiteral("corpId"), scope.corpId},
                                 {QStringLiteral("tenantId"), QString::number(scope.tenantId)},
                                 {QStringLiteral("actor"), actor}};
        Sql insert(m_db,
                   QStringLiteral("INSERT INTO maintenance_cleanup_run(run_id, job_key, corp_id, tenant_id, mode, "
                                  "status, cursor_before, created_at, updated_at) VALUES(?,?,?,?,?,'running',?,?,?)"),
                   {runId, scope.jobKey, scope.corpId, scope.tenantId, mode, compactJson(before), start, start});
        if (!insert.ok())
            return failStart(QStringLiteral("cleanup_run_insert_failed:%1").arg(insert.error()));
        QSqlQuery commit(m_db);
        if (!commit.exec(QStringLiteral("COMMIT")))
            return failStart(QStringLiteral("cleanup_run_commit_failed:%1").arg(commit.lastError().text()));
    }

    QString runErr;
    Counters n;
    while (runErr.isEmpty()) {
        struct Row {
            qint64 taskPk, filePk, artifactId;
        };
        QList<Row> page;
        {
            Sql q(m_db,
                  QStringLiteral("SELECT COALESCE(tf.task_pk, 0), COALESCE(ca.file_pk, 0), ca.id FROM "
                                 "content_artifact ca LEFT JOIN task_file tf ON tf.id=ca.file_pk WHERE "
                                 "ca.state<>'deleted' AND (?=0 OR ca.tenant_id=?) AND (COALESCE(tf.task_pk, 0), "
                                 "COALESCE(ca.file_pk, 0), ca.id)>(?, ?, ?) ORDER BY 1, 2, 3 LIMIT ?"),
                  {scope.tenantId, scope.tenantId, cursor.taskPk, cursor.filePk, cursor.artifactId, pageSize});
            if (!q.ok()) {
                runErr = QStringLiteral("cleanup_page_query_failed:%1").arg(q.error());
                break;
            }
            while (q.next())
                page.append({q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toLongLong()});
        }
        if (page.isEmpty()) {
            ++cursor.wrapped;
            cursor.taskPk = cursor.filePk = cursor.artifactId = 0;
            n.complete = true;
            break;
        }
        ++n.pages;
        for (const Row &r : page) {
            cursor.taskPk = r.taskPk;
            cursor.filePk = r.filePk;
            cursor.artifactId = r.artifactId;
            ++n.rows;
            KivsArtifactEligibility rec = evaluateArtifact(r.artifactId);
            if (rec.eligible) {
                ++n.candidates;
                n.candidateBytes += rec.candidateBytes;
            } else {
                ++n.protectedCount;
                n.protectedBytes += rec.candidateBytes;
                for (const QString &reason : rec.protectedReasons)
                    n.reasons[reason] = n.reasons.value(reason).toInt() + 1;
            }
            if (execute && rec.eligible) {
                KivsArtifactEligibility released = rec;
                QString e;
                if (!reclaimArtifact(r.artifactId, runId, &released, &e, scope.tenantId)) {
                    runErr = e;
                    break;
                }
                if (released.eligible)
                    n.releasedBytes += rec.candidateBytes;
                continue;
            }
            const QString status = rec.eligible ? QStringLiteral("pending") : QStringLiteral("protected");
            if (!markCleanupItem(runId, rec, status, QString(), &runErr))
                break;
        }
        if (!runErr.isEmpty())
            break;
        if (!writeCursor(m_db, scope.jobKey, cursor, &runErr))
            break;
        Sql beat(m_db,
                 QStringLiteral("UPDATE maintenance_cleanup_run SET updated_at=? WHERE run_id=? AND "
                                "status='running'"),
                 {kivsNowSecs(), runId});
        if (!beat.ok()) {
            runErr = QStringLiteral("cleanup_run_heartbeat_failed:%1").arg(beat.error());
            break;
        }
        if (n.pages >= pageCount)
            break;
    }
    if (runErr.isEmpty())
        writeCursor(m_db, scope.jobKey, cursor, &runErr);

    const QJsonObject after{{QStringLiteral("taskPk"), cursor.taskPk},
                            {QStringLiteral("filePk"), cursor.filePk},
                            {QStringLiteral("artifactId"), cursor.artifactId},
                            {QStringLiteral("wrappedCount"), cursor.wrapped},
                            {QStringLiteral("scanComplete"), n.complete},
                            {QStringLiteral("jobKey"), scope.jobKey},
                            {QStringLiteral("corpId"), scope.corpId},
                            {QStringLiteral("tenantId"), QString::number(scope.tenantId)}};
    const qint64 end = kivsNowSecs();
    Sql finish(m_db,
               QStringLiteral("UPDATE maintenance_cleanup_run SET status=?, cursor_after=?, pages_scanned=?, "
                              "rows_scanned=?, candidate_count=?, protected_count=?, candidate_bytes=?, "
                              "protected_bytes=?, released_bytes=?, protected_reasons_json=?, error_code=?, "
                              "updated_at=?, finished_at=? WHERE run_id=?"),
               {runErr.isEmpty() ? QStringLiteral("done") : QStringLiteral("failed"), compactJson(after), n.pages,
                n.rows, n.candidates, n.protectedCount, n.candidateBytes, n.protectedBytes, n.releasedBytes,
                compactJson(n.reasons), kivsSqlNullIfEmpty(runErr), end, end, runId});
    if (!finish.ok() && runErr.isEmpty())
        runErr = QStringLiteral("cleanup_run_finish_failed:%1").arg(finish.error());
    kivsSetErr(err, runErr);
    return {
        {QStringLiteral("runId"), runId},
        {QStringLiteral("jobKey"), scope.jobKey},
        {QStringLiteral("corpId"), scope.corpId},
        {QStringLiteral("tenantId"), QString::number(scope.tenantId)},
        {QStringLiteral("mode"), mode},
        {QStringLiteral("status"), runErr.isEmpty() ? QStringLiteral("done") : QStringLiteral("failed")},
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
