// The end of a send task's approval records when the task ends without its approval.
#include "approval/kivs_approval_task_close.h"

#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_task_approval_records.h"

// Ends approval records with UPDATEs guarded by the current status, so rows that are already
// settled keep their outcome. The functions run on the caller's connection and neither begin nor
// commit a transaction. Each returns false at its first failed statement, and the caller must then
// roll back, or the changes made before the failure would stay. A cancel goes through steps,
// request, event and task approval rows in that order, and an empty request id succeeds without
// touching anything.
bool closePendingApprovalForCanceledTask(QSqlDatabase db, qint64 tenantId, const QString &requestId,
                                         qint64 actorUserId, qint64 now, QString *err)
{
    if (requestId.isEmpty())
        return true;
    {
        KivsSql q(db,
                  QStringLiteral("UPDATE approval_step SET status='skipped' WHERE request_id=? AND "
                                 "status IN ('pending','waiting')"),
                  {requestId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("approval_step_cancel_failed:%1").arg(q.error()));
            return false;
        }
    }
    int closed = 0;
    {
        KivsSql q(db,
                  QStringLiteral("UPDATE approval_request SET status='canceled', updated_at=? WHERE tenant_id=? AND "
                                 "request_id=? AND status='pending'"),
                  {now, tenantId, requestId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("approval_request_cancel_failed:%1").arg(q.error()));
            return false;
        }
        // The row count tells whether this call did the closing. A request that is no longer
        // pending gives 0, so a repeated cancel adds no second event.
        closed = q.rows();
    }
    if (closed > 0) {
        KivsSql q(db,
                  QStringLiteral("INSERT INTO approval_event(request_id, event_type, actor_user_id, comment, created_at) "
                                 "VALUES(?, 'canceled', ?, 'task canceled', ?)"),
                  {requestId, actorUserId, now});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("approval_cancel_event_failed:%1").arg(q.error()));
            return false;
        }
    }
    QString dbErr;
    // Runs even when `closed` is 0, so the task side is handled for a request that was settled
    // earlier too.
    if (!KivsTaskApprovalRecords(db).cancelWaitingForRequest(tenantId, requestId, now, &dbErr)) {
        kivsSetErr(err, QStringLiteral("task_approval_cancel_failed:%1").arg(dbErr));
        return false;
    }
    return true;
}

bool limitApprovalAttachmentsOfCanceledTask(QSqlDatabase db, qint64 tenantId, const QString &taskId,
                                            qint64 lifeSeconds, qint64 now, QString *err)
{
    // The limit counts from `created_at`, not `now`, so a repeat with the same `lifeSeconds` moves
    // nothing further. With `created_at` 1000 and `lifeSeconds` 600, an expiry of 5000 or NULL
    // becomes 1600, while 1200 stays. NULL needs its own test because a comparison with it is
    // never true. Notes still get the new `updated_at`.
    KivsSql q(db,
              QStringLiteral("UPDATE approval_material SET material_expires_at=CASE WHEN material_kind='attachment' "
                             "AND (material_expires_at IS NULL OR material_expires_at>created_at+?) "
                             "THEN created_at+? ELSE material_expires_at END, updated_at=? "
                             "WHERE tenant_id=? AND target_type='task' AND target_id=?"),
              {lifeSeconds, lifeSeconds, now, tenantId, taskId});
    if (q.ok())
        return true;
    kivsSetErr(err, QStringLiteral("task_cancel_approval_material_cleanup_failed:%1").arg(q.error()));
    return false;
}

bool expirePendingApprovalRequest(QSqlDatabase db, const QString &requestId, qint64 now, QString *dbErr)
{
    KivsSql request(db,
                    QStringLiteral("UPDATE approval_request SET status='canceled', updated_at=? WHERE "
                                   "request_id=? AND status='pending'"),
                    {now, requestId});
    if (!request.ok()) {
        kivsSetErr(dbErr, request.error());
        return false;
    }
    // COALESCE fills only NULLs, so a time or comment already on an open step survives.
    KivsSql steps(db,
                  QStringLiteral("UPDATE approval_step SET status='canceled', decided_at=COALESCE(decided_at, "
                                 "?), comment=COALESCE(comment, 'pending_approval_retention_expired') WHERE "
                                 "request_id=? AND status IN ('pending','waiting')"),
                  {now, requestId});
    if (!steps.ok()) {
        kivsSetErr(dbErr, steps.error());
        return false;
    }
    return true;
}
