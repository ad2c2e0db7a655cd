// KivsXferSender: what the transfer worker sends to peer nodes: the transfer request of each
// released cross-node task to its destination (kivs_xfer_send.cpp) and the acknowledgement of
// each finished mirror to its source (kivs_xfer_ack_send.cpp), with the peer lookup and the JSON
// POST both use (kivs_xfer_peer.cpp). The outcome of each goes to the task's retry state through
// KivsXferRetries; the sender itself writes nothing else.
#pragma once
#include "xfer/kivs_xfer.h"

class KivsXferSender {
public:
    KivsXferSender(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsXferSender(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    bool peerForNode(const QString &nodeId, PeerNodeConfig *peer = nullptr) const;
    // POSTs `body` to the peer's transfer request route (or to its acknowledgement route when
    // `apiBase` already ends with it); true when the peer answered 2xx with a JSON object without
    // "err". `reply` gets the answer's object (empty when it was none).
    bool postJsonToPeer(const PeerNodeConfig &peer, const QJsonObject &body, QJsonObject *reply, QString *err) const;

    // ---- worker passes: the number of tasks handled, -1 with `err` when the pass stopped ----
    int requestPendingXfers(QString *err) const;
    int ackFinishedReceiveTasks(QString *err) const;

    // The worker's kept managers; without one each call makes its own manager.
    void setNetwork(KivsXferNetwork *network) { m_network = network; }

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsXferNetwork *m_network = nullptr;
};
