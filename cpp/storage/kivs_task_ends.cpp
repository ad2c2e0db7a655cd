// Cancels after a failed preparation, retention expiry and the clean-up record of tasks.
#include "storage/kivs_task_ends.h"

#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"

#include <QList>
#include <QVariantList>

#include <utility>

KivsTaskEnds::KivsTaskEnds(QSqlDatabase db)
    : m_db(std::move(db))
{
}

bool KivsTaskEnds::cancelUnprepared(qint64 taskPk, const QString &errorCode, qint64 now, QString *dbErr) const
{
    KivsSql q(m_db,
              QStringLiteral("UPDATE task SET status='C', error_code=?, cancelled_at=?, updated_at=? WHERE id=?"),
              {errorCode, now, now, taskPk});
    if (q.ok())
        return true;
    kivsSetErr(dbErr, q.error());
    return false;
}

bool KivsTaskEnds::expireForRetention(qint64 taskPk, const QString &to, const QString &reason, qint64 now,
                                      QString *err) const
{
    const QList<std::pair<QString, QVariantList>> writes = {
        {QStringLiteral("INSERT INTO task_event(task_pk, tenant_id, task_id, actor_type, event_type, from_state, "
                        "to_state, reason_code, message, details_json, created_at) SELECT t.id, t.tenant_id, "
                        "t.task_id, 'system', 'task.retention_expired', t.status, ?, ?, 'task retention expired', "
                        "'{}', ? FROM task t WHERE t.id=? AND NOT EXISTS(SELECT 1 FROM task_event e WHERE "
                        "e.task_pk=t.id AND e.event_type='task.retention_expired' AND e.reason_code=?)"),
         {to, reason, now, taskPk, reason}},
        {QStringLiteral("UPDATE task_file SET status=CASE WHEN status='F' THEN status ELSE ? END, "
                        "error_code=CASE WHEN status='F' THEN error_code ELSE ? END, updated_at=? WHERE task_pk=? AND "
                        "status<>'C'"),
         {to, reason, now, taskPk}},
        {QStringLiteral("UPDATE task SET status=?, cancelled_at=CASE WHEN ?='C' THEN COALESCE(cancelled_at, ?) ELSE "
                        "cancelled_at END, finished_at=CASE WHEN ?='E' THEN COALESCE(finished_at, ?) ELSE "
                        "finished_at END, approval_status=CASE WHEN ?='pending_approval_retention_expired' THEN "
                        "'canceled' ELSE approval_status END, error_code=?, updated_at=? WHERE id=? AND status NOT "
                        "IN ('F','C')"),
         {to, to, now, to, now, reason, reason, now, taskPk}},
        {QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, reserved_inodes=0, "
                        "released_at=COALESCE(released_at, ?), release_reason=COALESCE(release_reason, ?), "
                        "updated_at=? WHERE reservation_id=(SELECT storage_reservation_id FROM task WHERE id=?) AND "
                        "state='active'"),
         {now, reason, now, taskPk}},
    };
    for (const auto &[sql, binds] : writes) {
        KivsSql q(m_db, sql, binds);
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("content_lifecycle_expire_update_failed:%1").arg(q.error()));
            return false;
        }
    }
    return true;
}

bool KivsTaskEnds::recordCleanupRequested(qint64 taskPk, QString *err) const
{
    KivsSql q(m_db,
              QStringLiteral("INSERT INTO task_event(task_pk, tenant_id, task_id, event_type, message, created_at) "
                             "SELECT id, tenant_id, task_id, 'cleanup.requested', "
                             "'cancelled task content convergence requested', CAST(strftime('%s','now') AS INTEGER) "
                             "FROM task WHERE id=? AND NOT EXISTS (SELECT 1 FROM task_event e WHERE e.task_pk=? AND "
                             "e.event_type='cleanup.requested')"),
              {taskPk, taskPk});
    if (q.ok())
        return true;
    kivsSetErr(err, QStringLiteral("cancel_cleanup_event_failed:%1").arg(q.error()));
    return false;
}
