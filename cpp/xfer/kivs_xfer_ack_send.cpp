// The destination's acknowledgement: each finished mirror task not yet acknowledged is claimed and
// reported to its source node once; the source then finishes its own task. A failed
// acknowledgement waits a capped back-off and is tried again until the source takes it; the
// source answers a repeat as already done, so an acknowledgement whose local stamp failed is
// simply sent again.
#include "xfer/kivs_xfer_retries.h"
#include "xfer/kivs_xfer_sender.h"

#include "base/kivs_error.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_reclaim.h"
#include "db/kivs_db_durable.h"
#include "db/kivs_db_sql.h"

namespace {

struct AckTask {
    qint64 taskPk = 0;
    QString srcNode;
    QString corpId;
    QString taskId;
};

} // namespace

int KivsXferSender::ackFinishedReceiveTasks(QString *err) const
{
    const KivsXferRetries retries(m_config, m_db);
    QList<AckTask> tasks;
    {
        // Every tick reads through the partial index of the rows waiting for this pass. Left to
        // itself, the planner may scan the whole task history once ANALYZE has run.
        KivsSql q(m_db,
                  QStringLiteral("SELECT id, src_node, corp_id, task_id FROM task INDEXED BY idx_task_xfer_ack_wait WHERE "
                                 "local_node=? AND src_node<>? AND "
                                 "stage='X' AND status='F' AND xfer_ack_at IS NULL AND cancelled_at IS NULL AND "
                                 "(next_retry_at IS NULL OR next_retry_at<=CAST(strftime('%s','now') AS INTEGER)) AND "
                                 "retry_count<? ORDER BY id LIMIT 20"),
                  {m_config.nodeId, m_config.nodeId, m_config.xfer.maxRetryCount});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("finished_ack_query_failed:%1").arg(q.error()));
            return -1;
        }
        while (q.next())
            tasks.append(AckTask{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(),
                                 q.value(3).toString()});
    }
    const QString owner = xferClaimOwner(m_config);
    int count = 0;
    for (const AckTask &t : std::as_const(tasks)) {
        bool claimed = false;
        {
            // Once acknowledged, the source lets go of its copy of the task: the claim's commit is
            // made durable, and with it every commit before it (the last chunks, the
            // finalisation), before the acknowledgement can go.
            const KivsDurableCommitScope durable(m_db);
            if (!claimXferWork(m_db, t.taskPk, 0, t.srcNode, QStringLiteral("ack_claimed"), owner, &claimed, err))
                return -1;
        }
        if (!claimed)
            continue;
        PeerNodeConfig peer;
        if (!peerForNode(t.srcNode, &peer)) {
            if (!retries.scheduleAckRetry(t.taskPk, QStringLiteral("peer_not_found"), err))
                return -1;
            continue;
        }
        const QJsonObject body{{QStringLiteral("corpId"), t.corpId},
                               {QStringLiteral("taskId"), t.taskId},
                               {QStringLiteral("status"), kivsTaskStatusName(KivsTaskStatus::Finished)}};
        PeerNodeConfig ackPeer = peer;
        ackPeer.apiBase = peerApiEndpoint(peer.apiBase, XferAckRoute);
        QString postErr;
        if (!postJsonToPeer(ackPeer, body, nullptr, &postErr)) {
            if (!retries.scheduleAckRetry(t.taskPk, postErr.isEmpty() ? QStringLiteral("xfer_ack_failed") : postErr, err))
                return -1;
            continue;
        }
        if (!retries.markReceiveAckOk(t.taskPk, err))
            return -1;
        QString convergeErr;
        if (!KivsContentReclaim(m_config, m_db).convergeTask(t.taskPk, &convergeErr))
            qWarning("content convergence after receive ack failed %s %s", qUtf8Printable(t.taskId),
                     qUtf8Printable(convergeErr));
        ++count;
    }
    return count;
}
