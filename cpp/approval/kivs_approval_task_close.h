// How the approval records of a send task end when the task ends without its approval: a cancel
// by its sender or the expiry of a task whose approval outlived its retention. The task side calls
// these inside its own transaction; the approval tables (approval_request, approval_step,
// approval_event, approval_material) are written here and nowhere in the task layer.
#pragma once

#include <QSqlDatabase>
#include <QString>

// Closes the pending approval request of a cancelled task: steps skipped, request "canceled", one
// "canceled" event, the waiting tasks' approval status. Errors: "approval_step_cancel_failed:",
// "approval_request_cancel_failed:", "approval_cancel_event_failed:", "task_approval_cancel_failed:".
bool closePendingApprovalForCanceledTask(QSqlDatabase db, qint64 tenantId, const QString &requestId,
                                         qint64 actorUserId, qint64 now, QString *err);

// The attachments filed for a cancelled task live at most `lifeSeconds` from their filing; notes
// keep their expiry. "task_cancel_approval_material_cleanup_failed:<db>".
bool limitApprovalAttachmentsOfCanceledTask(QSqlDatabase db, qint64 tenantId, const QString &taskId,
                                            qint64 lifeSeconds, qint64 now, QString *err);

// A pending request whose task's approval retention ran out: the request and its open steps are
// "canceled". The driver's text on failure.
bool expirePendingApprovalRequest(QSqlDatabase db, const QString &requestId, qint64 now, QString *dbErr);
