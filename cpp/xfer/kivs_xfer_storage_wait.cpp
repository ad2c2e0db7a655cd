// Storage waits: a cross-node task refused for want of space (by the destination, or by this
// node's own admission before a chunk pull) waits with growing, jittered delays instead of
// counting failures, until a deadline fixed in days at its first refusal; the first refusal at or
// after the deadline fails the task and expires its files' references so their content can be
// reclaimed. The same operation serves the sending and the receiving node.
#include "xfer/kivs_xfer_retries.h"

#include "base/kivs_error.h"
#include "base/kivs_time.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_task_waits.h"

#include <QDateTime>
#include <QSqlError>

#include <algorithm>

qint64 xferStorageWaitDelaySeconds(qint64 taskPk, int attempt, int retryAfterSeconds)
{
    static constexpr qint64 kSteps[] = {300, 900, 1800, 3600};
    const qint64 step = kSteps[std::clamp(attempt, 0, 3)];
    qint64 delay = retryAfterSeconds > 0 ? std::max<qint64>(step, retryAfterSeconds) : step;
    // The jitter is fixed by the task and the attempt, so a repeated computation agrees; the
    // wrap-around of the unsigned product is intended.
    const quint64 s = quint64(taskPk) * 1103515245ULL + quint64(attempt + 1) * 12345ULL;
    const qint64 percent = qint64(s % 21) - 10;
    delay += (delay * percent) / 100;
    return std::max<qint64>(delay, 60);
}

bool KivsXferRetries::scheduleStorageWait(qint64 taskPk, const KivsStorageError &error, QString *err) const
{
    const QString code = error.code.section(QLatin1Char(':'), 0, 0);
    if (!KivsStorageCapacity::isStorageErrorCode(code)) {
        kivsSetErr(err, QStringLiteral("storage_wait_invalid_error"));
        return false;
    }
    int attempt = 0;
    qint64 firstBlocked = 0;
    qint64 fixedDeadline = 0;
    int days = 0;
    QString dstNode;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT COALESCE(storage_wait_attempt, 0), COALESCE(storage_first_blocked_at, 0), "
                                 "COALESCE(storage_wait_deadline_at, 0), COALESCE(cross_node_capacity_wait_days, 0), "
                                 "dst_node FROM task WHERE id=? AND status<>'C' AND cancelled_at IS NULL"),
                  {taskPk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("storage_wait_lookup_failed:%1").arg(q.error()));
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("storage_wait_task_missing"));
            return false;
        }
        attempt = q.value(0).toInt();
        firstBlocked = q.value(1).toLongLong();
        fixedDeadline = q.value(2).toLongLong();
        days = q.value(3).toInt();
        dstNode = q.value(4).toString();
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 first = firstBlocked > 0 ? firstBlocked : now;
    const qint64 deadline = fixedDeadline > 0 ? fixedDeadline : first + qint64(std::clamp(days, 1, 30)) * 86400;
    const bool waiting = now < deadline;
    const qint64 next =
        waiting ? std::min(now + xferStorageWaitDelaySeconds(taskPk, attempt, error.retryAfterSeconds), deadline) : 0;

    KivsStoragePark park;
    park.taskPk = taskPk;
    park.waiting = waiting;
    park.code = code;
    park.volumeRole = error.volumeRole;
    park.requiredBytes = error.requiredBytes;
    park.availableBytes = error.availableBytes;
    park.firstBlockedAt = first;
    park.nextTryAt = next;
    park.deadline = deadline;
    park.now = now;
    if (!KivsTaskWaits(m_db).park(park, err))
        return false;
    // One line per refusal: why the transfer is parked and until when (the task's retry, by its
    // sender or an administrator, wakes it before that once the cause is mended).
    if (waiting)
        qWarning("xfer task parked task_pk=%lld peer=%s code=%s until=%s deadline=%s attempt=%d", taskPk,
                 qUtf8Printable(dstNode), qUtf8Printable(code),
                 qUtf8Printable(kivsLocalTimeText(next)),
                 qUtf8Printable(kivsLocalTimeText(deadline)),
                 attempt + 1);
    else
        qWarning("xfer task failed task_pk=%lld peer=%s code=%s: the storage wait passed its deadline", taskPk,
                 qUtf8Printable(dstNode), qUtf8Printable(code));
    if (!upsertXferDiagnostic(m_db, taskPk, 0, dstNode,
                              waiting ? QStringLiteral("waiting_for_storage") : QStringLiteral("failed"), code,
                              attempt + 1, next, err))
        return false;
    if (waiting)
        return true;

    QList<qint64> files;
    {
        KivsSql q(m_db, QStringLiteral("SELECT id FROM task_file WHERE task_pk=? ORDER BY id"), {taskPk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("storage_wait_file_query_failed:%1").arg(q.error()));
            return false;
        }
        while (q.next())
            files << q.value(0).toLongLong();
    }
    const KivsContentTaskFiles content(m_config, m_db);
    for (qint64 filePk : std::as_const(files)) {
        if (!content.markFileReferencesExpired(filePk, QStringLiteral("cross_node_capacity_wait_expired"), err))
            return false;
    }
    return true;
}
