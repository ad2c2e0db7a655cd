// The sender's transfer request: each released cross-node task of this node is claimed, its
// descriptor built and posted to the destination, and the outcome booked: accepted (the task
// runs), refused for storage (a storage wait), refused for what the request names (failed at
// once), or failed (a counted retry).
#include "xfer/kivs_xfer_retries.h"
#include "xfer/kivs_xfer_sender.h"

#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_storage_capacity.h"
#include "task/kivs_task.h"

#include <QSet>

namespace {

// The peer's refusals that name the request itself: its recipient or tenant unknown there, or a
// descriptor it cannot take. The same request is refused alike however often it is sent; a peer
// that is down, busy or short of room answers otherwise.
bool permanentRefusal(const QString &code)
{
    static const QSet<QString> refusals{QStringLiteral("dst_user_not_found"),
                                        QStringLiteral("tenant_not_found"),
                                        QStringLiteral("unsupported_dst_type"),
                                        QStringLiteral("bad_xfer_req"),
                                        QStringLiteral("bad_xfer_file"),
                                        QStringLiteral("bad_xfer_policy"),
                                        QStringLiteral("xfer_recipient_snapshot_required"),
                                        QStringLiteral("xfer_recipient_snapshot_source_invalid")};
    return refusals.contains(code.section(QLatin1Char(':'), 0, 0));
}

} // namespace

int KivsXferSender::requestPendingXfers(QString *err) const
{
    const KivsXferRetries retries(m_config, m_db);
    struct Pending {
        qint64 taskPk = 0;
        qint64 tenantId = 0;
        QString dstNode;
    };
    QList<Pending> tasks;
    {
        // Every tick reads through the partial index of the rows waiting for this pass. Left to
        // itself, the planner may scan the whole task history once ANALYZE has run.
        KivsSql q(m_db,
                  QStringLiteral("SELECT id, dst_node, tenant_id FROM task INDEXED BY idx_task_xfer_request_wait WHERE local_node=? AND "
                                 "src_node=? AND dst_node IS NOT "
                                 "NULL AND dst_node<>? AND stage='X' AND status='W' AND xfer_req_at IS NULL AND "
                                 "(next_retry_at IS NULL OR next_retry_at<=CAST(strftime('%s','now') AS INTEGER)) "
                                 "AND retry_count<? AND cancelled_at IS NULL ORDER BY id LIMIT 20"),
                  {m_config.nodeId, m_config.nodeId, m_config.nodeId, m_config.xfer.maxRetryCount});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("pending_xfer_query_failed:%1").arg(q.error()));
            return -1;
        }
        while (q.next())
            tasks.append({q.value(0).toLongLong(), q.value(2).toLongLong(), q.value(1).toString()});
    }
    const QString owner = xferClaimOwner(m_config);
    const KivsTaskService taskService(m_config, m_db);
    int count = 0;
    for (const auto &[taskPk, tenantId, dstNode] : std::as_const(tasks)) {
        bool claimed = false;
        if (!claimXferWork(m_db, taskPk, 0, dstNode, QStringLiteral("xfer_req_claimed"), owner, &claimed, err))
            return -1;
        if (!claimed)
            continue;
        PeerNodeConfig peer;
        if (!peerForNode(dstNode, &peer)) {
            if (!retries.markXferRequestFailed(taskPk, QStringLiteral("peer_not_found"), err))
                return -1;
            continue;
        }
        // The platform may have withdrawn the node from the tenant since the task was sent; the
        // files then stay here like those of a peer that is gone.
        QString visibilityErr;
        if (!destinationNodeVisibleForTenant(m_db, m_config, tenantId, dstNode, &visibilityErr)) {
            qWarning("xfer request refused task=%lld node=%s err=%s", taskPk, qUtf8Printable(dstNode),
                     qUtf8Printable(visibilityErr));
            if (!retries.markXferRequestFailed(taskPk, visibilityErr, err))
                return -1;
            continue;
        }
        // A task whose descriptor cannot be built (a file not clean, a digest missing, a read
        // failure) counts a failure of its own, so it neither stalls the node's other transfers
        // nor is tried for ever.
        QString descriptorErr;
        const QJsonObject descriptor = taskService.xferPayloadForTask(taskPk, &descriptorErr);
        if (!descriptorErr.isEmpty()) {
            qWarning("xfer descriptor failed task=%lld err=%s", taskPk, qUtf8Printable(descriptorErr));
            if (!retries.markXferRequestFailed(taskPk, descriptorErr, err))
                return -1;
            continue;
        }
        QJsonObject reply;
        QString requestErr;
        if (postJsonToPeer(peer, descriptor, &reply, &requestErr)) {
            if (hasStorageAdmissionCapability(reply.value(QStringLiteral("data")).toObject().value(
                    QStringLiteral("capabilities")))) {
                if (!retries.markXferRequestOk(taskPk, err))
                    return -1;
                ++count;
                continue;
            }
            const QString code = QStringLiteral("peer_storage_admission_unsupported");
            KivsStorageError unsupported;
            unsupported.code = code;
            unsupported.message = KivsStorageCapacity::messageForCode(code);
            unsupported.volumeRole = QStringLiteral("peer");
            unsupported.retryable = false;
            if (!retries.scheduleStorageWait(taskPk, unsupported, err))
                return -1;
            continue;
        }
        const KivsStorageError refusal = xferStorageErrorFromReply(reply);
        if (KivsStorageCapacity::isStorageErrorCode(refusal.code)) {
            if (!retries.scheduleStorageWait(taskPk, refusal, err))
                return -1;
            continue;
        }
        const QString code = requestErr.isEmpty() ? QStringLiteral("xfer_req_failed") : requestErr;
        if (!(permanentRefusal(code) ? retries.failXferRequest(taskPk, code, err)
                                     : retries.markXferRequestFailed(taskPk, code, err)))
            return -1;
    }
    return count;
}
