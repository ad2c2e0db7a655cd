// The expiry sweep of the content lifecycle: set-based statements that end lapsed leases and
// references and mark unowned artifacts "reclaimable", then the expired-task sweep behind its
// cursor, one short write transaction per task followed by the release of its content.
#include "retention/kivs_retention_lifecycle.h"

#include "approval/kivs_approval_task_close.h"
#include "base/kivs_error.h"
#include "base/kivs_time.h"
#include "content/kivs_content_cleanup.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_reclaim.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_task_ends.h"

#include <QDebug>
#include <QList>
#include <QSqlQuery>
#include <QThread>

namespace {

const QString kCursorKey = QStringLiteral("content_lifecycle_expired_tasks");

// Conditions over a task row "t" and the parameter row "p" (p.now), so each statement binds the
// time once however often its conditions name it.
const QString kParams = QStringLiteral("WITH p(now, cursor) AS (SELECT ?, ?) ");

const QString kUploadStalled = QStringLiteral(
    "(t.stage='U' AND EXISTS(SELECT 1 FROM task_file f WHERE f.task_pk=t.id AND f.status IN ('W','R') AND "
    "f.chunk_fin_cnt<f.chunk_cnt) AND NOT EXISTS(SELECT 1 FROM task_file f WHERE f.task_pk=t.id AND "
    "f.status IN ('W','R') AND f.chunk_fin_cnt<f.chunk_cnt AND "
    "COALESCE(f.last_chunk_activity_at, f.updated_at, f.created_at)>p.now - f.incomplete_upload_days * 86400))");
const QString kFailedUpload = QStringLiteral(
    "(t.status='E' AND EXISTS(SELECT 1 FROM task_file f WHERE f.task_pk=t.id AND f.status='E' AND "
    "COALESCE(f.last_chunk_activity_at, f.updated_at, f.created_at)<=p.now - f.incomplete_upload_days * 86400))");
const QString kApprovalExpired = QStringLiteral(
    "(COALESCE(t.approval_status, '') IN ('awaiting_files','pending') AND t.approval_expires_at IS NOT NULL AND "
    "t.approval_expires_at<=p.now)");
const QString kStorageWaitExpired = QStringLiteral(
    "(COALESCE(t.storage_block_code, '')<>'' AND t.storage_wait_deadline_at IS NOT NULL AND "
    "t.storage_wait_deadline_at<=p.now)");
// A task the sweep already ended for its storage wait and whose content is wholly released: no
// live sender or receiver reference, no active reservation, no task-file artifact still held.
// Until then the sweep comes back to it, which is also the retry of a release that failed after
// its commit.
const QString kStorageWaitSettled = QStringLiteral(
    "(t.status='E' AND COALESCE(t.error_code, '')='storage_wait_expired' AND NOT EXISTS(SELECT 1 FROM "
    "content_reference r WHERE r.task_pk=t.id AND r.active=1 AND r.reference_type IN ('sender','receiver')) AND "
    "NOT EXISTS(SELECT 1 FROM storage_reservation s WHERE s.reservation_id=t.storage_reservation_id AND "
    "s.state='active') AND NOT EXISTS(SELECT 1 FROM content_artifact a JOIN task_file f ON f.id=a.file_pk WHERE "
    "f.task_pk=t.id AND a.artifact_type IN ('chunk','final','cipher','prepared','plain','capture') AND "
    "a.state NOT IN "
    "('reclaimable','deleting','deleted')))");
const QString kLeased = QStringLiteral(
    "EXISTS(SELECT 1 FROM task_file f JOIN processing_lease l ON l.content_object_id=f.content_object_id WHERE "
    "f.task_pk=t.id AND l.state='active' AND l.expires_at>p.now)");

void rollback(QSqlDatabase db)
{
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
}

// Whether task "t" is due for the sweep: lapsed, not finished, not leased unless its approval
// lapsed, and not already ended and released for its storage wait.
QString expiryCandidate()
{
    return QStringLiteral("t.status NOT IN ('F','C') AND (%1 OR %2 OR %3 OR %4) AND (%3 OR NOT %5) AND NOT %6")
        .arg(kUploadStalled, kFailedUpload, kApprovalExpired, kStorageWaitExpired, kLeased, kStorageWaitSettled);
}

// Ends one candidate task in one write transaction, then releases its content. The task is judged
// again inside that transaction: an approval, a retry or an upload that came since it was picked
// keeps it out.
bool expireTask(const KivsConfig &config, QSqlDatabase db, qint64 taskPk, qint64 now, QString *err)
{
    QString e;
    if (!beginImmediateWithRetry(db, &e)) {
        kivsSetErr(err, QStringLiteral("content_lifecycle_expire_begin_failed:%1").arg(e));
        return false;
    }
    QString reason;
    QString approvalRequestId;
    {
        KivsSql q(db,
                  kParams + QStringLiteral("SELECT CASE WHEN %1 THEN 'storage_wait_expired' WHEN "
                                           "COALESCE(t.approval_status, '') IN ('awaiting_files','pending') THEN "
                                           "'pending_approval_retention_expired' ELSE 'upload_retention_expired' END, "
                                           "COALESCE(t.approval_request_id, '') FROM task t, p WHERE t.id=? AND %2")
                                .arg(kStorageWaitExpired, expiryCandidate()),
                  {now, 0, taskPk});
        if (!q.ok()) {
            const QString text = q.error();
            rollback(db);
            kivsSetErr(err, QStringLiteral("content_lifecycle_task_classify_failed:%1").arg(text));
            return false;
        }
        if (!q.next()) {
            rollback(db);
            return true;
        }
        reason = q.value(0).toString();
        approvalRequestId = q.value(1).toString();
    }
    const QString to = reason == QLatin1String("storage_wait_expired") ? QStringLiteral("E") : QStringLiteral("C");
    if (reason == QLatin1String("pending_approval_retention_expired") && !approvalRequestId.isEmpty()) {
        QString text;
        if (!expirePendingApprovalRequest(db, approvalRequestId, now, &text)) {
            rollback(db);
            kivsSetErr(err, QStringLiteral("content_lifecycle_approval_expire_failed:%1").arg(text));
            return false;
        }
    }
    if (!KivsTaskEnds(db).expireForRetention(taskPk, to, reason, now, err)) {
        rollback(db);
        return false;
    }
    QSqlQuery commit(db);
    if (!commit.exec(QStringLiteral("COMMIT"))) {
        const QString text = commit.lastError().text();
        rollback(db);
        kivsSetErr(err, QStringLiteral("content_lifecycle_expire_commit_failed:%1").arg(text));
        return false;
    }
    qInfo("content lifecycle task expired task_pk=%lld reason=%s", taskPk, qUtf8Printable(reason));
    return KivsContentTaskFiles(config, db).releaseTerminalTask(taskPk, reason, err);
}

bool sweepExpiredTasks(const KivsConfig &config, QSqlDatabase db, qint64 now, QString *err)
{
    KivsScanCursor cursor;
    {
        QString dbErr;
        if (!KivsContentCleanup::readScanCursor(db, kCursorKey, &cursor, &dbErr)) {
            kivsSetErr(err, QStringLiteral("content_lifecycle_expiry_cursor_query_failed:%1").arg(dbErr));
            return false;
        }
    }
    QList<qint64> ids;
    {
        KivsSql q(db,
                  kParams
                      + QStringLiteral("SELECT DISTINCT t.id FROM task t, p WHERE %1 "
                                       "ORDER BY CASE WHEN t.id>p.cursor THEN 0 ELSE 1 END, t.id LIMIT 1000")
                            .arg(expiryCandidate()),
                  {now, cursor.taskPk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("content_lifecycle_expired_task_query_failed:%1").arg(q.error()));
            return false;
        }
        while (q.next())
            ids << q.value(0).toLongLong();
    }
    for (qint64 id : ids) {
        if (!expireTask(config, db, id, now, err))
            return false;
    }
    if (ids.isEmpty()) {
        if (cursor.taskPk > 0)
            ++cursor.wrapped;
        cursor.taskPk = 0;
    } else {
        cursor.taskPk = ids.last();
    }
    QString dbErr;
    if (!KivsContentCleanup::writeScanCursor(db, kCursorKey, cursor, now, &dbErr)) {
        kivsSetErr(err, QStringLiteral("content_lifecycle_expiry_cursor_update_failed:%1").arg(dbErr));
        return false;
    }
    return true;
}

} // namespace

QMutex &contentLifecycleMutationMutex()
{
    static QMutex mutex;
    return mutex;
}

bool contentLifecycleServiceEnabled(const KivsConfig &config, QSqlDatabase db)
{
    if (config.maintenance.contentLifecycleCleanupEnabled)
        return true;
    KivsSql q(db, QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
    return q.ok() && q.next() && q.value(0).toLongLong() > 77;
}

bool prepareContentLifecycleScan(const KivsConfig &config, QSqlDatabase db, QString *err)
{
    const qint64 now = kivsNowSecs();
    return KivsContentReclaim(config, db).expireLapsedOwnership(now, err)
           && sweepExpiredTasks(config, db, now, err);
}

bool prepareContentLifecycleScanWithRetry(const KivsConfig &config, QSqlDatabase db, QString *err)
{
    QString last;
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt > 0)
            QThread::msleep(50 * attempt);
        last.clear();
        if (prepareContentLifecycleScan(config, db, &last)) {
            kivsSetErr(err, QString());
            return true;
        }
        const QString lower = last.toLower();
        if (!lower.contains(QLatin1String("database is locked")) && !lower.contains(QLatin1String("database table is locked"))
            && !lower.contains(QLatin1String("sqlite_busy")))
            break;
    }
    kivsSetErr(err, last);
    return false;
}
