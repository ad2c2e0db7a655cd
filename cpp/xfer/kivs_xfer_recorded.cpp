// The node-internal routes' operations: a peer's transfer request and acknowledgement, each
// answered by the service and then recorded in the audit log, refusals by the service included.
#include "xfer/kivs_xfer.h"

#include "audit/kivs_audit.h"

namespace {

// Which audit form an operation writes.
enum class NodeRouteAudit { TransferRequest, Acknowledgement };

QString textMember(const QJsonObject &body, const char *key, const QString &otherwise = QString())
{
    const QJsonValue v = body.value(QLatin1String(key));
    return v.isString() ? v.toString() : otherwise;
}

AuditEvent nodeRouteAuditEvent(const KivsConfig &config, NodeRouteAudit form, const QString &peer,
                               const QJsonObject &body, const QJsonObject &result, const QString &err,
                               const QString &sourceIp)
{
    const bool failed = !err.isEmpty();
    const bool transferRequest = form == NodeRouteAudit::TransferRequest;
    AuditEvent e;
    if (transferRequest)
        e.eventType = failed ? QStringLiteral("xfer.request.failure") : QStringLiteral("xfer.request");
    else
        e.eventType = failed ? QStringLiteral("xfer.failure") : QStringLiteral("xfer.ack");
    e.severity = failed ? QStringLiteral("warning") : QStringLiteral("info");
    e.status = failed ? QStringLiteral("failure") : QStringLiteral("success");
    e.errorCode = err;
    e.corpId = textMember(body, "corpId", config.tenant.corpId);
    e.nodeId = config.nodeId;
    e.sourceIp = sourceIp;
    e.taskId = textMember(body, "taskId");
    if (transferRequest) {
        const QString srcUser = textMember(body, "srcUser");
        e.username = srcUser;
        e.srcNode = textMember(body, "srcNode", peer);
        e.dstNode = config.nodeId;
        e.srcAddress = QStringLiteral("%1@%2").arg(srcUser, e.srcNode);
        e.dstAddress = textMember(body, "dstAddress");
        e.details = QJsonObject{
            {QStringLiteral("peerNodeId"), peer},
            {QStringLiteral("displayNo"), textMember(result, "displayNo")},
            {QStringLiteral("existing"), result.value(QStringLiteral("existing")).toBool(false)},
        };
    } else {
        e.srcNode = config.nodeId;
        e.dstNode = peer;
        e.details = QJsonObject{
            {QStringLiteral("peerNodeId"), peer},
            {QStringLiteral("remoteStatus"), textMember(body, "status")},
            {QStringLiteral("taskStatus"), textMember(result, "status")},
        };
    }
    return e;
}

// Runs one node-route operation and records it in the audit log, a refusal included. The audit
// record keeps the whole error text; the peer gets only its code (the text before the first ":"),
// as what follows is this node's own detail (database wording, paths under the data root) that the
// sender would otherwise store and show to its users.
template <class Operation>
QJsonObject runRecorded(const KivsConfig &config, NodeRouteAudit form, const KivsPeerNode &peer,
                        const QJsonObject &body, const QString &sourceIp, QString *err, Operation operation)
{
    QString opErr;
    const QJsonObject result = operation(&opErr);
    // On the thread's connection, or on a connection of its own when the operation left a
    // transaction open.
    kivsWriteAuditEventBestEffort(config,
                                  nodeRouteAuditEvent(config, form, peer.nodeId, body, result, opErr, sourceIp));
    if (err)
        *err = opErr.section(QLatin1Char(':'), 0, 0);
    return result;
}

} // namespace

QJsonObject KivsXferService::xferReqRecorded(const KivsPeerNode &peer, const QJsonObject &body,
                                             const QString &sourceIp, QString *err, int *status)
{
    return runRecorded(m_config, NodeRouteAudit::TransferRequest, peer, body, sourceIp, err,
                       [&](QString *opErr) { return xferReq(peer.nodeId, body, opErr, status); });
}

QJsonObject KivsXferService::xferAckRecorded(const KivsPeerNode &peer, const QJsonObject &body,
                                             const QString &sourceIp, QString *err, int *status)
{
    return runRecorded(m_config, NodeRouteAudit::Acknowledgement, peer, body, sourceIp, err,
                       [&](QString *opErr) { return xferAck(peer.nodeId, body, opErr, status); });
}
