// The nodes-routing area's node-internal routes: a peer node posts transfer requests and
// acknowledgements here. They do not pass the bearer-session gate: the front proxy's node-facing
// server forwards them to the node listener, and node authentication (KivsNodeAuth) names the peer
// from the proxy's client-certificate headers; that peer node id is what the service receives.
// Each answered request leaves one audit record; a refused caller or an unreadable body leaves
// none.
#include "routes/kivs_drogon_route_tables.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "db/kivs_db_thread.h"
#include "nodetrust/kivs_node_auth.h"
#include "xfer/kivs_xfer.h"

namespace {

// Which audit form a node body route writes.
enum class NodeRouteAudit { TransferRequest, Acknowledgement };

using NodeBodyOperation = QJsonObject (KivsXferService::*)(const QString &, const QJsonObject &, QString *, int *);

QString textMember(const QJsonObject &body, const char *key, const QString &otherwise = QString())
{
    const QJsonValue v = body.value(QLatin1String(key));
    return v.isString() ? v.toString() : otherwise;
}

AuditEvent nodeRouteAuditEvent(const KivsConfig &config, NodeRouteAudit form, const QString &peer,
                               const QJsonObject &body, const QJsonObject &result, const QString &err,
                               const KivsDrogonRequest &request)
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
    e.sourceIp = kivsDrogonRequestMeta(request).sourceIp;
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

KivsDrogonResponse nodeBodyRoute(const KivsConfig &config, const KivsDrogonRequest &request,
                                 NodeBodyOperation operation, NodeRouteAudit form)
{
    QString err;
    KivsDb *db = kivsThreadDb(config, &err);
    if (!db)
        return kivsDrogonJsonErr(err, 500);
    const NodeAuthResult auth = KivsNodeAuth(config).authenticate(kivsDrogonNodeAuthRequestContext(request));
    if (!auth.error.isEmpty())
        return kivsDrogonJsonErr(auth.error, auth.status);
    int status = 200;
    const QJsonObject body = kivsDrogonParseJsonBody(request, &err);
    if (!err.isEmpty())
        return kivsDrogonJsonErr(QStringLiteral("bad_json"), 400);
    KivsXferService service(config, db->db());
    const QJsonObject result = (service.*operation)(auth.peerNodeId, body, &err, &status);
    // On the thread's connection, or on a connection of its own when the operation left a
    // transaction open; a failure is only logged.
    kivsWriteAuditEventBestEffort(config, nodeRouteAuditEvent(config, form, auth.peerNodeId, body, result, err, request));
    return err.isEmpty() ? kivsDrogonJsonData(result, status) : kivsDrogonJsonErr(err, status);
}

KivsRouteTarget nodeBody(NodeBodyOperation operation, NodeRouteAudit form)
{
    return kivsRaw([operation, form](const KivsConfig &config, const KivsDrogonRequest &request) {
        return nodeBodyRoute(config, request, operation, form);
    });
}

} // namespace

KivsRouteTable kivsNodesRoutingRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/v2/nodes-routing/node-transfer-requests/acknowledge", getPost,
         nodeBody(&KivsXferService::xferAck, NodeRouteAudit::Acknowledgement)},
        {"/api/v2/nodes-routing/node-transfer-requests/mutate", getPost,
         nodeBody(&KivsXferService::xferReq, NodeRouteAudit::TransferRequest)},
    };
}
