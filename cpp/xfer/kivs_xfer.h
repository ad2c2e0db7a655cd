// KivsXferService: the cross-node transfer service. On the receiving side it answers a peer's
// transfer request and a peer's acknowledgement; the peer node id is the one node authentication
// established for the request (routes/kivs_drogon_nodes_routing_routes.cpp), never a body member.
#pragma once
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsXferService {
public:
    KivsXferService(const KivsConfig &config, QSqlDatabase db);

    // A peer's transfer request: the descriptor of a released cross-node task for this node.
    QJsonObject xferReq(const QString &peerNodeId, const QJsonObject &body, QString *err, int *status);
    // A peer's acknowledgement that it finished the mirror of a task this node sent.
    QJsonObject xferAck(const QString &peerNodeId, const QJsonObject &body, QString *err, int *status);

private:
    KivsConfig m_config;
    QSqlDatabase m_db;
};
