// A destination's acknowledgement of a cross-node task this node sent: the task is finished, the
// destination's recipients become able to download, and the task's content converges. A repeated
// acknowledgement of a finished task only refreshes the ledger.
#include "xfer/kivs_xfer.h"

#include "archive/kivs_archive.h"
#include "base/kivs_error.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_reclaim.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_durable.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_tenant.h"
#include "storage/kivs_lifecycle.h"

#include <QDateTime>

// Resolves the tenant and then the sent task from the corp and task ids in the body plus the
// authenticated peer id, and lets the status found in that row choose the path. A finished task
// takes the repeat branch, a waiting or ready one is finished first, and any other status is
// refused. Both paths share one lambda for the recipients' download state, whose failure is
// answered with 500, while failed convergence or archiving is only logged. The sender in
// kivs_xfer_ack_send.cpp repeats a failed post, so each step must tolerate running again.
QJsonObject KivsXferService::xferAck(const QString &peerNodeId, const QJsonObject &body, QString *err, int *status)
{
    kivsSetStatus(status, 200);
    const QString corpId = body.value(QStringLiteral("corpId")).toString();
    const QString taskId = body.value(QStringLiteral("taskId")).toString();
    const KivsTaskStatus reported = kivsParseTaskStatus(body.value(QStringLiteral("status")).toString());
    // An absent or non-text member reads as empty text, so it ends in the same 400 as a status
    // other than finished.
    if (corpId.isEmpty() || taskId.isEmpty() || reported != KivsTaskStatus::Finished)
        return kivsFail(err, status, QStringLiteral("bad_xfer_ack"), 400);

    QString dbErr;
    const qint64 tenantId = kivsActiveTenantId(m_db, corpId, &dbErr);
    if (tenantId < 0)
        return kivsFail(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(dbErr), 500);
    if (tenantId == 0)
        return kivsFail(err, status, QStringLiteral("tenant_not_found"), 404);

    qint64 taskPk = 0;
    KivsTaskStatus taskStatus = KivsTaskStatus::Other;
    {
        // Binding the peer id to dst_node means a node can acknowledge only tasks addressed to it;
        // another node's task gives the same 404 as an unknown one.
        KivsSql q(m_db,
                  QStringLiteral("SELECT id, status FROM task WHERE local_node=? AND src_node=? AND dst_node=? "
                                 "AND tenant_id=? AND task_id=? AND stage='X' LIMIT 1"),
                  {m_config.nodeId, m_config.nodeId, peerNodeId, tenantId, taskId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("xfer_ack_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("not_found"), 404);
        taskPk = q.value(0).toLongLong();
        taskStatus = kivsParseTaskStatus(q.value(1).toString());
    }

    const KivsContentTaskFiles content(m_config, m_db);
    const KivsContentReclaim reclaim(m_config, m_db);
    // Captures by reference, so it must run after taskPk is filled; the time is read at each call.
    const auto downloadable = [&](QString *why) {
        return content.markTaskRecipientsDownloadable(taskPk, peerNodeId, QDateTime::currentSecsSinceEpoch(), why);
    };
    QString stepErr;
    // Setting the recipients again here completes an acknowledgement that finished the task but
    // failed at that step.
    if (taskStatus == KivsTaskStatus::Finished) {
        if (!downloadable(&stepErr))
            return kivsFail(err, status, stepErr, 500);
        if (!reclaim.convergeTask(taskPk, &stepErr))
            qWarning("content convergence after repeated xfer ack failed %s %s", qUtf8Printable(taskId),
                     qUtf8Printable(stepErr));
        return QJsonObject{{QStringLiteral("taskId"), taskId}, {QStringLiteral("existing"), true}};
    }
    if (taskStatus != KivsTaskStatus::Waiting && taskStatus != KivsTaskStatus::Ready)
        return kivsFail(err, status, QStringLiteral("state_conflict"), 409);

    // The destination sends its acknowledgement until it is answered, and never again after: the
    // task's finish reaches the disk before the answer goes.
    const KivsDurableCommitScope durable(m_db);
    if (!KivsLifecycleService(m_db).markXferAckFinished(taskPk, &stepErr)) {
        kivsSetErr(err, stepErr);
        kivsSetLifecycleHttpStatus(&stepErr, status, 500);
        return QJsonObject();
    }
    // The finish is already recorded, so after this 500 the next attempt enters the repeat branch
    // instead of meeting a state conflict.
    if (!downloadable(&stepErr))
        return kivsFail(err, status, stepErr, 500);
    if (!reclaim.convergeTask(taskPk, &stepErr))
        qWarning("content convergence after xfer ack failed %s %s", qUtf8Printable(taskId), qUtf8Printable(stepErr));
    {
        QString archiveErr;
        // Reached only by the acknowledgement that finishes the task, since the repeat branch has
        // returned before it.
        if (!KivsArchiveService(m_config, m_db).enqueueArchiveTask(taskPk, QStringLiteral("xfer_ack"), &archiveErr, false))
            qWarning("archive xfer_ack trigger failed %s", qUtf8Printable(archiveErr));
    }
    return QJsonObject{{QStringLiteral("taskId"), taskId}, {QStringLiteral("existing"), false}};
}
