// KivsAdminNodeService: the peer nodes this node exchanges transfers with, as the node
// administration keeps them (tenant mode "multi": platform administrators; else the corp's
// administrators). Each peer is a node_peer row, its pinned certificate file (with the previous
// one kept while a rotation is open) and the managed peer trust that the TLS control derives from
// both. Every change writes the files first, then the row and the trust inside one write
// transaction; a failed step puts the files back and rebuilds the trust from the unchanged table,
// so the three never disagree after a call.
//
// The administration owns node_peer: the supervision registry records the address of a child
// node it registers through kivsRegisterPeerNodeAddress. Writes node_peer, the peer certificate
// files and the managed trust files.
#pragma once
#include "admin/kivs_admin_gate.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsAdminNodeService {
public:
    KivsAdminNodeService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAdminNodeService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    QJsonObject nodeAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject nodeSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject nodeMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject nodeRetirePreviousCertificate(const AuthUser &user, const QJsonObject &body, QString *err,
                                              int *status);
    QJsonObject nodeDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status);

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsAdminGate m_gate;
};

// Records the address of a peer node that has no node_peer row yet, disabled and without a pinned
// certificate: the node administration enables it once it has one. Inside the caller's write
// transaction; false with the database's text.
bool kivsRegisterPeerNodeAddress(QSqlDatabase db, const QString &nodeId, const QString &address, qint64 now,
                                 QString *dbErr);
