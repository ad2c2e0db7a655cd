// The archive's write discipline: a whole write repeated while SQLite reports the database
// locked, named savepoints instead of "BEGIN IMMEDIATE" (so archive writes nest inside a caller's
// transaction), and the archive's audit events.
#include "archive/kivs_archive.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"

#include <QThread>

namespace {

// If every attempt meets a lock, the sleeps add up to 10,450 ms for the first 19 and 101,000 ms
// for the other 101, so the calling thread can block for about 111 seconds plus the writes
// themselves.
constexpr int kLockAttempts = 120;

bool isLockText(const QString &text)
{
    // Errors arrive as text, often behind a code prefix, so the search is for a substring and
    // ignores case.
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("database is locked")) || lower.contains(QLatin1String("database table is locked"))
        || lower.contains(QLatin1String("database is busy"));
}

} // namespace

namespace kivsarchive {

int archiveLockRetrySleepMs(int attempt)
{
    // Attempt 1 gives 100 ms, attempt 2 gives 150, and from attempt 19 on it stays at 1000.
    return std::min(100 + 50 * (attempt - 1), 1000);
}

bool runLockedDbWriteWithRetry(const QString &label, const std::function<bool(QString *)> &write, QString *err)
{
    QString last;
    for (int attempt = 1; attempt <= kLockAttempts; ++attempt) {
        QString attemptErr;
        // The callback runs again from its start each time, so it has to be repeatable as a whole
        // after a locked attempt.
        if (write(&attemptErr))
            return true;
        // A failure without text is judged by its label and, unless that reads like a lock error,
        // is not repeated.
        last = attemptErr.isEmpty() ? label : attemptErr;
        if (!isLockText(last)) {
            kivsSetErr(err, last);
            return false;
        }
        QThread::msleep(archiveLockRetrySleepMs(attempt));
    }
    kivsSetErr(err, last);
    return false;
}

} // namespace kivsarchive

bool insertArchiveAuditEvent(const KivsConfig &config, QSqlDatabase db, const AuditEvent &archiveEvent, QString *err)
{
    AuditEvent event = archiveEvent;
    event.eventCategory = QStringLiteral("transfer");
    QString writeErr;
    if (KivsAuditService(config, db).writeAuditEvent(event, &writeErr))
        return true;
    // The prefix is added only when absent, so it does not appear twice.
    if (!writeErr.startsWith(QLatin1String("archive_audit_insert_failed:")))
        writeErr.prepend(QStringLiteral("archive_audit_insert_failed:"));
    kivsSetErr(err, writeErr);
    return false;
}

bool loadArchiveRecordSource(QSqlDatabase db, qint64 tenantId, const QString &taskId, const QString &fileId,
                             ArchiveRecordSourceRow *row, QString *err)
{
    *row = ArchiveRecordSourceRow();
    KivsSql q(db,
              QStringLiteral("SELECT COALESCE(capture_rel_path, ''), COALESCE(capture_sha256, ''), "
                             "COALESCE(capture_artifact_id, 0), COALESCE(captured_at, 0), COALESCE(error_code, '') "
                             "FROM file_archive_record WHERE tenant_id=? AND task_id=? AND file_id=? LIMIT 1"),
              {tenantId, taskId, fileId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("archive_record_source_query_failed:%1").arg(q.error()));
        return false;
    }
    // A missing record also returns true; callers tell it apart by `found`, with the other fields
    // left at their defaults.
    if (q.next()) {
        row->found = true;
        row->captureRelPath = q.value(0).toString();
        row->captureSha256 = q.value(1).toString();
        row->captureArtifactId = q.value(2).toLongLong();
        row->capturedAt = q.value(3).toLongLong();
        row->errorCode = q.value(4).toString();
    }
    return true;
}
